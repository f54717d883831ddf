#include "test_apps.h"

#include <cstdio>
#include <map>

namespace testapps {

std::vector<Event> g_log;

namespace {

std::map<UW, UW> g_handle_on;  // app -> message that makes it serve pending requests

void note(UW id, char what, UW msg = 0) {
  SYSTIM t{};
  get_tim(&t);
  g_log.push_back({id, what, msg, static_cast<std::uint64_t>(t.utime) << 32 | t.ltime});
}

// The callbacks receive no application id, so each Id needs its own instantiation with its own
// static record.
template <UW Id>
struct App {
  static app_info_t r;
  static INT on_message(UW msg) {
    note(Id, 'm', msg);
    auto it = g_handle_on.find(Id);
    if (it != g_handle_on.end() && it->second == msg) {
      // Cleared before the call, so that pending requests are handled with this application no
      // longer marked busy.
      r.flags &= ~(APP_FLAG_BUSY | APP_FLAG_BUSY2);
      app_handle_pending_requests();
    }
    return 0;
  }
  static INT start() {
    note(Id, 's');
    r.flags |= APP_FLAG_STARTED | APP_FLAG_READY;
    return 0;
  }
  static INT stop() {
    note(Id, 'p');
    return 0;
  }
};
template <UW Id>
app_info_t App<Id>::r;

template <UW Id>
app_info_t* make(UW tier, UW flags) {
  // Assigning the whole record drops flags that start or a test set during an earlier install.
  App<Id>::r = {Id, tier, 0, 0, 0, flags, 0, App<Id>::on_message, app_request, App<Id>::start, App<Id>::stop};
  return &App<Id>::r;
}

}  // namespace

Installed::Installed() {
  for (UW i = 0; i < APP_SLOTS; ++i) saved_[i] = app_table[i];
  saved_cur_ = app_cur_id;
  // Starts at 1: slot 0 keeps its entry.
  for (UW i = 1; i < APP_SLOTS; ++i) app_table[i] = nullptr;
  app_table[1] = make<1>(1, 0);
  app_table[3] = make<3>(2, APP_FLAG_COVERING);
  app_table[13] = make<13>(1, 0);
  app_table[16] = make<16>(1, 0);
  app_table[17] = make<17>(1, 0);
  app_table[18] = make<18>(1, 0);
  app_table[20] = make<20>(1, 0);
  app_table[27] = make<27>(1, 0);
  app_table[36] = make<36>(1, 0);
  app_table[37] = make<37>(1, 0);
  app_table[44] = make<44>(1, 0);
  app_table[56] = make<56>(2, 0x10c);
  app_root.flags = 0x106;
  app_root.child = 0;
  app_cur_id = 0;
  g_log.clear();
  g_handle_on.clear();
}

Installed::~Installed() {
  for (UW i = 0; i < APP_SLOTS; ++i) app_table[i] = saved_[i];
  app_cur_id = saved_cur_;
  app_root.child = 0;
}

app_info_t& rec(UW id) { return *app_table[id]; }

void handle_pending_on(UW id, UW msg) { g_handle_on[id] = msg; }

std::string trace() {
  std::string s;
  for (const Event& e : g_log) {
    char b[32];
    if (e.what == 'm')
      std::snprintf(b, sizeof b, "%um:%x", static_cast<unsigned>(e.app), static_cast<unsigned>(e.msg));
    else
      std::snprintf(b, sizeof b, "%u%c", static_cast<unsigned>(e.app), e.what);
    if (!s.empty()) s += ' ';
    s += b;
  }
  return s;
}

}  // namespace testapps
