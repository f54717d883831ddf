// A host program on the board's USB port: `camera --usb-host CMD` starts CMD
// through /bin/sh with one end of a socket pair as its descriptor 3 and runs
// its requests against the port, one at a time, in lock-step with the
// virtual clock: while the host is attached, time moves only through its
// requests, so a run repeats exactly.
//
// Requests are lines; each gets one reply line "STATUS TIME_NS [fields]"
// (STATUS ok, stall, timeout, babble, no-device, error, or bad for a request
// that cannot be parsed):
//   vbus 0|1                      VBUS on the cable            -> ok T
//   port                          -> ok T CONNECTED SPEED VBUS (1/0, high/full/none, 1/0)
//   reset [full]                  bus reset (full: no high-speed handshake)
//   suspend | resume
//   wait US                       the firmware runs US microseconds
//   control ADDR SETUP [OUT|-] [TIMEOUT_US]          -> S T ACTUAL [IN]
//   in bulk|int ADDR EP LEN MAXP [TIMEOUT_US]        -> S T ACTUAL [IN]
//   out bulk|int ADDR EP MAXP DATA|- [zero] [TIMEOUT_US] -> S T ACTUAL
//   iso in ADDR EP FRAMES MAXP INTERVAL   isochronous IN for FRAMES
//                                 (micro)frames, a poll every INTERVAL
//                                 -> S T ACTUAL FIRST_FRAME P...: one word a
//                                 poll, the packet's bytes, - for a 0-byte
//                                 one, ! when none came (babble, error)
//   quit                          the host is done           -> ok T
// Byte strings are hex without separators; EP is the number without the
// direction bit. Time outs default to 5 s (control 500 ms).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "board/usbport.h"
#include "sim/sim.h"

namespace board {

class UsbHostLink {
 public:
  UsbHostLink(UsbHostPort& port, std::string command);
  ~UsbHostLink();
  UsbHostLink(const UsbHostLink&) = delete;
  UsbHostLink& operator=(const UsbHostLink&) = delete;

  // Starts the program and takes its first request now; on_end runs when it
  // has ended (quit, end of its socket), with its exit status. False with a
  // message when it cannot start.
  bool start(std::function<void(int status)> on_end, std::string* error);
  // Ends a host still attached when the run stops (its socket closed, then
  // SIGTERM); answers its exit status (-1: never started).
  int stop();
  bool attached() const { return fd_ >= 0; }
  int exit_status() const { return status_; }

 private:
  // One request; false when its reply waits for the bus or the clock.
  bool handle(const std::string& line, std::string* reply);
  void serve();
  bool read_line(std::string* line);
  void write_line(const std::string& line);
  // A reply that waited: sent, then the next request taken.
  void reply_later(const std::string& line);
  void end();

  UsbHostPort& port_;
  std::string command_;
  sim::Event ev_;
  sim::Event wait_ev_;
  int fd_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string inbuf_;
  std::function<void(int)> on_end_;
};

}  // namespace board
