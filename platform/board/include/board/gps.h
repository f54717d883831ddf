// The DX591 GPS receiver: NMEA sentences into UART 0's receive line at 9600
// baud 8N1, merged with the console input as on the board. A byte that
// arrives while the UART runs at another rate is received garbled (with
// bit 7 set, so it never reads as '$' or a line end).
//
//   gps play FILE        sentences of FILE sent with CR LF, one group a
//                        second; groups are parted by an empty line
//   gps "SENTENCE"       one sentence (CR LF added)
//   gps stop             ends a play and drops what is not sent yet
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "board/script.h"
#include "sim/sim.h"
#include "soc/soc.h"

namespace board {

class Dx591 {
 public:
  static constexpr std::uint32_t kBaud = 9600;
  static constexpr sim::Time kByteTime = 10 * sim::kSec / kBaud;  // start, 8 data, stop bits

  Dx591(soc::Soc& soc, Script& script);
  ~Dx591();
  Dx591(const Dx591&) = delete;
  Dx591& operator=(const Dx591&) = delete;
  // Sends one sentence (CR LF added) after what is queued.
  void send(const std::string& sentence);
  // Plays groups of sentences, one group a second from now.
  void play(std::vector<std::vector<std::string>> groups);
  void stop();
  // Reads a play file into its groups; false with a message.
  static bool read_groups(const std::string& path, std::vector<std::vector<std::string>>* groups, std::string* error);

  std::uint64_t sent() const { return sent_; }
  std::uint64_t garbled() const { return garbled_; }

 private:
  bool next_byte(char* c);
  void next_group();

  soc::Soc& soc_;
  std::deque<std::pair<sim::Time, char>> queue_;
  sim::Time free_at_ = 0;
  std::vector<std::vector<std::string>> groups_;
  std::size_t group_ = 0;
  std::unique_ptr<sim::Event> tick_;
  std::uint64_t sent_ = 0, garbled_ = 0;
};

}  // namespace board
