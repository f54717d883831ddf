/*
 * Turns NMEA sentences into bytes with arrival times and hands them to the UART one at a time.
 * Script commands queue a single sentence or a file of groups, and the tick event queues one group
 * a second. All paths meet in send(), which appends to the queue, while the UART pulls from its
 * front through next_byte().
 */
#include "board/gps.h"

#include <algorithm>
#include <fstream>

namespace board {

Dx591::Dx591(soc::Soc& soc, Script& script) : soc_(soc), tick_(std::make_unique<sim::Event>()) {
  tick_->set([this] { next_group(); });
  soc_.uart().set_rx_source([this](char* c) { return next_byte(c); });
  script.add_command(
      "gps", "<time> gps play FILE | gps \"SENTENCE\" | gps stop  (NMEA from the DX591 at 9600 baud)",
      [](const Script::Args& a, std::string* e) {
        if (a.size() == 2 && a[0] == "play") {
          std::vector<std::vector<std::string>> g;
          // Reads the file into a throwaway list just to check it; the second callback reads it
          // again when the command runs.
          return read_groups(a[1], &g, e);
        }
        if (a.size() == 1 && !a[0].empty()) return true;
        *e = "play FILE, stop or one sentence expected";
        return false;
      },
      [this](const Script::Args& a) {
        if (a.size() == 2) {
          std::vector<std::vector<std::string>> g;
          std::string err;
          if (!read_groups(a[1], &g, &err)) {
            sim::report("gps", "%s", err.c_str());
            return;
          }
          play(std::move(g));
        } else if (a[0] == "stop") {
          stop();
        } else {
          send(a[0]);
        }
      });
}

// The UART's callback captures this object, so it must be detached before the object goes.
Dx591::~Dx591() { soc_.uart().set_rx_source(nullptr); }

bool Dx591::read_groups(const std::string& path, std::vector<std::vector<std::string>>* groups, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  groups->clear();
  std::vector<std::string> cur;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) {
      if (!cur.empty()) groups->push_back(std::move(cur));
      // A moved-from vector has no promised content; clearing makes it usable for the next group.
      cur.clear();
      continue;
    }
    cur.push_back(line);
  }
  if (!cur.empty()) groups->push_back(std::move(cur));
  if (groups->empty()) {
    *error = path + " holds no sentence";
    return false;
  }
  return true;
}

void Dx591::send(const std::string& sentence) {
  // Starts behind bytes still queued, so times never decrease and next_byte() need only look at
  // the front.
  sim::Time t = std::max(sim::now(), free_at_);
  for (char c : sentence + "\r\n") {
    queue_.emplace_back(t, c);
    t += kByteTime;
  }
  free_at_ = t;
}

void Dx591::play(std::vector<std::vector<std::string>> groups) {
  groups_ = std::move(groups);
  group_ = 0;
  tick_->schedule_in(0);
}

void Dx591::next_group() {
  if (group_ >= groups_.size()) return;
  for (const std::string& s : groups_[group_]) send(s);
  if (++group_ < groups_.size()) tick_->schedule_in(sim::kSec);
}

void Dx591::stop() {
  tick_->cancel();
  groups_.clear();
  group_ = 0;
  // Bytes already due stay readable; only later ones are dropped, even in mid-sentence.
  sim::Time now = sim::now();
  while (!queue_.empty() && queue_.back().first > now) queue_.pop_back();
  free_at_ = queue_.empty() ? now : queue_.back().first + kByteTime;
}

bool Dx591::next_byte(char* c) {
  if (!queue_.empty() && queue_.front().first <= sim::now()) {
    char b = queue_.front().second;
    queue_.pop_front();
    ++sent_;
    std::uint64_t baud = soc_.uart().baud();
    // The receiver samples at its own rate: more than 5 % off, the byte
    // arrives as something else.
    if (baud * 100 < kBaud * 95 || baud * 100 > kBaud * 105) {
      ++garbled_;
      // For example 'A' (0x41) arrives as 0xc0; the top bit is always set, so the result is never
      // ASCII.
      b = static_cast<char>(((static_cast<unsigned char>(b) * 37u) ^ 0xa5u) | 0x80u);
    }
    *c = b;
    return true;
  }
  // Console input gets through whenever no GPS byte is due.
  return sim::world().console().pop_input(c);
}

}  // namespace board
