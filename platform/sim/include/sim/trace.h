// Trace of what the firmware and the models did, for debugging and for the
// determinism checks: every line carries the virtual time, so two runs of the
// same program and inputs give byte-identical traces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sim {

enum TraceCat : std::uint32_t {
  kTraceKernel = 1u << 0,  // dispatches, waits, releases
  kTraceIrq = 1u << 1,     // interrupt entry and exit
  kTraceBus = 1u << 2,     // register accesses
  kTraceDevice = 1u << 3,  // device model activity
  kTraceHost = 1u << 4,    // board program (script, console)
  kTraceAll = ~0u,
};

class Trace {
 public:
  using Sink = std::function<void(std::string_view line)>;
  void enable(std::uint32_t mask, Sink sink) { mask_ = mask; sink_ = std::move(sink); }
  void disable() { mask_ = 0; sink_ = nullptr; }
  bool on(std::uint32_t cat) const { return (mask_ & cat) != 0; }
  void emit(std::uint32_t cat, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

 private:
  std::uint32_t mask_ = 0;
  Sink sink_;
};

// "kernel,irq" or "all" to a mask; 0 on an unknown name.
std::uint32_t parse_trace_mask(const std::string& text);

}  // namespace sim
