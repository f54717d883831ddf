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
#include <utility>
#include <vector>

namespace sim {

class Console {
 public:
  using Sink = std::function<void(std::string_view bytes)>;

  // Output: every sink gets every byte, in order.
  void add_sink(Sink s) { sinks_.push_back(std::move(s)); }
  // A sink that gets whole lines (up to the last newline of a write), and what
  // is left of a line at flush(): a terminal costs one write per line.
  void add_line_sink(Sink s) { line_sinks_.push_back(std::move(s)); }
  void clear_sinks() {
    sinks_.clear();
    line_sinks_.clear();
    pending_.clear();
  }
  void write(std::string_view bytes);
  // Hands the part line to the line sinks. Called before input is read and
  // before the platform writes a diagnostic, so the streams stay in order.
  // The flush hooks run first: a device that holds output back (the UART
  // batches up to a character time) writes it here.
  void flush() {
    for (auto& h : flush_hooks_) h.second();
    if (!pending_.empty()) deliver(pending_.size());
  }
  // One hook per owner.
  void on_flush(const void* owner, std::function<void()> fn);
  void remove_flush_hook(const void* owner);
  // Everything written so far, when capture is on (tests).
  void capture(bool on) { capture_ = on; }
  const std::string& captured() const { return captured_; }

  // Input. push may be called from any host thread.
  void push_input(std::string_view bytes);
  bool pop_input(char* c);
  bool has_input();

 private:
  void deliver(std::size_t n);

  std::vector<Sink> sinks_;
  std::vector<Sink> line_sinks_;
  std::vector<std::pair<const void*, std::function<void()>>> flush_hooks_;
  std::string pending_;  // bytes after the last newline, for the line sinks
  bool capture_ = false;
  std::string captured_;
  std::mutex in_mu_;
  std::deque<char> input_;
};

}  // namespace sim
