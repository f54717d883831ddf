// Firmware test harness: boots the firmware on a simulated board and runs a
// test body as a task.
//
//   fwh::Run r = fwh::boot([] { ...checks in task context... }, {.bootopt = "iav=disable"});
//   EXPECT_EQ(r.why, sim::StopReason::ScriptEnd);
//   EXPECT_NE(r.console.find("Branch: SDK20101007"), std::string::npos);
//
// boot() runs the real start-up (reset_entry, init_task, main_task with every
// subsystem its options allow) and starts the body once main_task has
// finished. run_bare() runs the body as the only static task on a bare
// kernel and SoC, with only the services the test names. Either way the run
// stops when the body returns (StopReason::ScriptEnd) or at Options::until.
// GoogleTest assertions work inside the body; a fatal one ends the body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "board/board.h"
#include "kernel/itron.h"
#include "kernel/kit.h"
#include "sim/sim.h"

namespace fwh {

struct Options {
  std::string bootopt;                   // boot-option string of the tag list
  sim::Time until = 120 * sim::kSec;     // the run never goes past this
  PRI body_pri = 120;                    // priority of the body task
  bool echo = false;                     // copy the console to stderr as well
  std::string card;                      // SD card image in the slot (none when empty)
  std::string mic;                       // the microphone (board::Config::mic)
  std::string speaker;                   // the speaker's WAV (board::Config::speaker)
  std::shared_ptr<board::NandChip> nand; // the NAND chip fitted (none: a blank one in memory)
  std::uint32_t trace = 0;               // sim::TraceCat mask captured into Run::trace
  std::string scene;                     // Y4M video before the image sensor (none when empty)
  bool ext_power = true;                 // external power on GPIO 47 from power-on, as the board has it
  std::string usb_host;                  // a host program on the USB port (board::Config::usb_host)
};

struct Run {
  sim::StopReason why = sim::StopReason::None;
  std::string detail;          // the stop's detail text
  bool body_finished = false;  // the body returned
  std::string console;         // everything the console received
  sim::Time end = 0;           // virtual time of the stop
  std::string trace;           // the trace lines Options::trace asked for
  KIT_STATS stats{};           // the kit's counts at the stop
};

Run boot(const std::function<void()>& body, const Options& opt = {});

// Services of a bare run, started in this order before the body runs.
enum Service : unsigned {
  kBootopt = 1u << 0,  // the tag list's command line copied (queries parse it once pools exist)
  kPools = 1u << 1,    // memory map, pools "HEAP" and "NON-HEAP"
  kIrq = 1u << 2,      // interrupt controller hooks of the kit and the interrupt manager
  kTick = 1u << 3,     // the 1 ms kernel tick (needs kIrq)
  kLog = 1u << 4,      // log console switch on
  kHmi = 1u << 5,      // HMI queue (needs kPools)
  kMqueue = 1u << 6,   // message queues (needs kPools)
  kAll = 0x7fu,
};
Run run_bare(unsigned services, const std::function<void()>& body, const Options& opt = {});

// ---- inside a body (or a task it made)

board::Board& board();
// Console output so far, bytes still batched in the UART model included.
std::string console();
// Sleeps until the print daemon has drained the log ring (at most max_ms).
bool drain_log(int max_ms = 5000);
// Sleeps until the board's NAND has seen no program or erase for quiet_ms,
// so that the operations counted after are the caller's own.
void wait_nand_quiet(int quiet_ms = 500);
// Bytes typed at the console (they reach the UART at its line rate).
void type(std::string_view bytes);
// A task running fn at priority pri, started at once; its id.
ID spawn(PRI pri, std::function<void()> fn);
// Stops the run now with the given reason (never returns).
[[noreturn]] void stop(sim::StopReason why, const char* detail);

}  // namespace fwh
