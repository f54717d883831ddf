// Runs kernel scenarios on a bare simulated CPU: a 1 ms tick on interrupt
// line 12 and test interrupt lines that tests raise at chosen times.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "kernel/kit.h"

namespace kt {

constexpr INHNO kTickLine = 12;

struct Options {
  sim::Time until = 60 * sim::kSec;
  PRI main_pri = 10;
  bool tick = true;
  // Give the kernel a pending-interrupt word, as the board's interrupt
  // controller does (register accesses then take the quiet path).
  bool irq_summary = true;
};

// Runs body as task 1 until the world stops; the tick starts at time 0.
sim::StopReason run(std::function<void()> body, Options opt = {});

// Interrupt lines for tests (not the tick): raised at a virtual time, cleared
// by the handler with clear_irq.
void raise_irq_at(INHNO line, sim::Time at);
void raise_irq_now(INHNO line);
void clear_irq(INHNO line);

// A trace of what happened, with the kernel time of each note.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const std::vector<std::string>& notes();
std::string joined();

// Creates a task running fn (captured), TA_ACT, at priority pri. Answers its id.
ID spawn(PRI pri, std::function<void()> fn, bool start = true);

std::uint64_t now_ms();  // kernel time

}  // namespace kt
