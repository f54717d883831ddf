// Test applications standing in for the camera's applications: records for
// the slots the tests use that log every start, stop and message with its
// virtual time, and can be made busy or ready on demand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"

namespace testapps {

struct Event {
  UW app;
  char what;  // 's' start, 'p' stop, 'm' message
  UW msg;
  std::uint64_t at;  // virtual milliseconds
};

extern std::vector<Event> g_log;

// Puts the test records into the table (slots 1, 3, 13, 16, 17, 18, 20, 27,
// 36, 37, 44, 56), resets the chain to the root alone and clears the log; the
// destructor restores the table as it was.
class Installed {
 public:
  Installed();
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  app_info_t* saved_[APP_SLOTS];
  UW saved_cur_;
};

app_info_t& rec(UW id);
// The application calls app_handle_pending_requests when it gets this
// message (as a recorder does on a leave request once it has stopped).
void handle_pending_on(UW id, UW msg);
// The log as text: "17p 3s ..." (messages as "17m:f0020001").
std::string trace();

}  // namespace testapps
