// The board's console as the host sees it: bytes the firmware sends to the
// serial console or the kit's console device, and bytes typed at the host.
// The board program connects the output to standard output (and a log file)
// and feeds the input from standard input and the script; tests capture both.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace sim {

class Console {
 public:
  using Sink = std::function<void(std::string_view bytes)>;

  // Output: every sink gets every byte, in order.
  void add_sink(Sink s) { sinks_.push_back(std::move(s)); }
  void clear_sinks() { sinks_.clear(); }
  void write(std::string_view bytes);
  // Everything written so far, when capture is on (tests).
  void capture(bool on) { capture_ = on; }
  const std::string& captured() const { return captured_; }

  // Input. push may be called from any host thread.
  void push_input(std::string_view bytes);
  bool pop_input(char* c);
  bool has_input();

 private:
  std::vector<Sink> sinks_;
  bool capture_ = false;
  std::string captured_;
  std::mutex in_mu_;
  std::deque<char> input_;
};

}  // namespace sim
