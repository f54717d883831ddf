/*
 * Hands output bytes straight to the plain sinks and keeps them for the line sinks until a newline
 * or a flush. Typed bytes wait in a queue under a mutex, and taking one flushes the output first.
 */
#include "sim/console.h"

namespace sim {

void Console::write(std::string_view bytes) {
  if (capture_) captured_.append(bytes);
  for (auto& s : sinks_) s(bytes);
  if (line_sinks_.empty()) return;
  pending_.append(bytes);
  std::size_t nl = bytes.rfind('\n');
  // With "a" pending, writing "b\ncd" makes 5 pending bytes; 5 - (4 - 1 - 1) = 3 go out and "cd"
  // stays.
  if (nl != std::string_view::npos) deliver(pending_.size() - (bytes.size() - nl - 1));
}

void Console::deliver(std::size_t n) {
  std::string_view out(pending_.data(), n);
  for (auto& s : line_sinks_) s(out);
  pending_.erase(0, n);
}

void Console::on_flush(const void* owner, std::function<void()> fn) {
  remove_flush_hook(owner);
  flush_hooks_.emplace_back(owner, std::move(fn));
}

void Console::remove_flush_hook(const void* owner) {
  std::erase_if(flush_hooks_, [owner](const auto& h) { return h.first == owner; });
}

void Console::push_input(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(in_mu_);
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

bool Console::pop_input(char* c) {
  flush();
  std::lock_guard<std::mutex> lock(in_mu_);
  if (input_.empty()) return false;
  *c = input_.front();
  input_.pop_front();
  return true;
}

bool Console::has_input() {
  std::lock_guard<std::mutex> lock(in_mu_);
  return !input_.empty();
}

}  // namespace sim
