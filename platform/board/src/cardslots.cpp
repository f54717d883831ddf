/*
 * Simulates the two SD slots of the board and lets a script drive the memory card. The SDIO card
 * goes in at construction; load builds a memory card from an image file and puts it in the other
 * slot. insert and remove both go through contacts and step_bounce, which play a list of switch
 * levels over virtual time. The "card" script command works in two halves: check refuses malformed
 * words, and action then uses them untested. card_ stays owned here after a removal, so a later
 * insert brings the same card back.
 */
#include "board/cardslots.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "soc/soc.h"

namespace board {

namespace {

// Contact chatter of the card-detect switch: one level every 400 us.
constexpr sim::Time kBounceStep = 400 * sim::kUs;

// Accepts decimal digits and nothing else; strtoull alone would also take a sign and turn "-1"
// into a huge number. A value beyond 64 bits comes out as the largest one.
bool parse_count(const std::string& text, std::uint64_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Starts at the highest byte, so the bytes 00 02 give 0x0200 = 512. The result holds at most four
// bytes.
std::uint32_t le(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A FAT boot sector: the jump, a power-of-two sector and cluster size, a
// FAT count and the closing signature.
bool fat_boot_sector(const std::uint8_t* s) {
  const std::uint32_t bytes = le(s + 11, 2), cluster = s[13];
  // x & (x - 1) is 0 for a power of two (512 & 511) and not for others (768 & 767 = 512). It is
  // also 0 for x = 0, hence the separate test of cluster.
  return (s[0] == 0xeb || s[0] == 0xe9) && bytes >= 512 && bytes <= 4096 && (bytes & (bytes - 1)) == 0 &&
         cluster != 0 && (cluster & (cluster - 1)) == 0 && s[16] != 0 && s[510] == 0x55 && s[511] == 0xaa;
}

bool read_sector(std::ifstream& f, std::uint64_t lba, std::uint8_t* s) {
  // A read past the end leaves the stream failed, and a failed stream does not seek. Clearing it
  // lets the search go on with the next partition.
  f.clear();
  f.seekg(static_cast<std::streamoff>(lba * 512));
  return static_cast<bool>(f.read(reinterpret_cast<char*>(s), 512));
}

}  // namespace

// Finds a FAT volume that starts at sector 0 or in one of the four primary MBR partitions. A
// missing file or one shorter than a sector gives false.
bool card_image_has_fat(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::uint8_t s[512];
  if (!read_sector(f, 0, s)) return false;
  if (fat_boot_sector(s)) return true;
  if (s[510] != 0x55 || s[511] != 0xaa) return false;
  std::uint8_t mbr[512];
  // The table needs its own copy, because s is overwritten by the first sector of each partition
  // tried.
  std::copy(s, s + 512, mbr);
  for (int i = 0; i < 4; ++i) {
    // Entry i = 2 lies at 446 + 32 = 478. Byte 4 is the partition type, 0 for an unused entry;
    // bytes 8 to 11 are its first sector.
    const std::uint8_t* e = mbr + 446 + 16 * i;
    const std::uint32_t first = le(e + 8, 4);
    if (e[4] != 0 && first != 0 && read_sector(f, first, s) && fat_boot_sector(s)) return true;
  }
  return false;
}

CardSlots::CardSlots(soc::SdHost& host, Script& script) : host_(host) {
  bounce_ev_.set([this] { step_bounce(); });
  self_remove_ev_.set([this] { remove(); });
  host_.insert(kSdioSlot, &sdio_);
  add_commands(script);
}

CardSlots::~CardSlots() {
  // host_ is a plain reference, so it is used only while the SoC is still there.
  if (soc::present()) {
    host_.eject(kCardSlot);
    host_.eject(kSdioSlot);
  }
}

const std::vector<std::string>& CardSlots::fault_names() {
  static const std::vector<std::string> names = {
      "cmd_timeout", "cmd_crc", "cmd_end_bit", "cmd_index", "data_timeout", "data_crc", "data_end_bit",
      "auto_stop", "write_busy", "remove", "power_cut", "power_cut_torn", "init_busy", "cmd8_echo",
      "switch_busy", "bus_test"};
  return names;
}

// The new card is complete before the slot is touched: on failure the old card stays and error
// says why.
bool CardSlots::load(const std::string& path, CardKind kind, std::string* error) {
  auto image = std::make_unique<CardImage>();
  if (!image->open(path, CardImage::kDefaultSize, error)) return false;
  auto card = std::make_unique<MemoryCard>(kind, std::move(image));
  if (card->capacity() == 0) {
    *error = "card image " + path + " is too small for a " + card_kind_name(kind) + " card";
    return false;
  }
  // The host holds a raw pointer to the old card, which the next assignment destroys.
  host_.eject(kCardSlot);
  card_ = std::move(card);
  // The card pulls itself out (fault card.remove) right after the block.
  card_->on_self_remove([this] { self_remove_ev_.schedule_in(0); });
  host_.insert(kCardSlot, card_.get());
  return true;
}

void CardSlots::insert(bool bounce) {
  if (!card_) return;
  // The first level applies at once and the fifth after 4 * 400 us = 1.6 ms. The list ends in
  // true, so the card stays in.
  if (bounce) contacts({true, false, true, false, true});
  else contacts({true});
}

void CardSlots::remove(bool bounce) {
  if (bounce) contacts({false, true, false, true, false});
  else contacts({false});
}

void CardSlots::contacts(std::vector<bool> levels) {
  // A step still pending from an earlier sequence would otherwise advance the new list too early.
  bounce_ev_.cancel();
  bounce_ = std::move(levels);
  bounce_pos_ = 0;
  step_bounce();
}

void CardSlots::step_bounce() {
  if (bounce_pos_ >= bounce_.size()) return;
  bool in = bounce_[bounce_pos_++];
  if (in && card_) host_.insert(kCardSlot, card_.get());
  else host_.eject(kCardSlot);
  if (bounce_pos_ < bounce_.size()) bounce_ev_.schedule_in(kBounceStep);
}

void CardSlots::add_commands(Script& script) {
  auto check = [this](const Script::Args& a, std::string* e) -> bool {
    if (a.empty()) {
      *e = "insert, remove, wp, fault, powercut or busy expected";
      return false;
    }
    const std::string& what = a[0];
    if (what == "insert" || what == "remove") {
      if (a.size() > 2 || (a.size() == 2 && a[1] != "bounce")) {
        *e = what + " takes only \"bounce\"";
        return false;
      }
      // This looks at card_ at the time of the check, so the image must be loaded before the line
      // is checked.
      if (what == "insert" && !card_) {
        *e = "there is no card image (--card)";
        return false;
      }
      return true;
    }
    if (what == "wp") {
      if (a.size() != 2 || (a[1] != "on" && a[1] != "off")) {
        *e = "wp on|off expected";
        return false;
      }
      return true;
    }
    if (what == "fault") {
      const auto& names = fault_names();
      if (a.size() < 2 || std::find(names.begin(), names.end(), a[1]) == names.end()) {
        *e = "unknown fault \"" + (a.size() < 2 ? std::string() : a[1]) + "\"";
        return false;
      }
      if (a.size() == 3 && a[2] == "off") return true;
      std::uint64_t n;
      if (a.size() >= 3 && a[2] == "random") {
        // n serves both numbers: PPM is held against its limit before SEED overwrites it.
        if (a.size() < 4 || a.size() > 5 || !parse_count(a[3], &n) || n > 1000000 ||
            (a.size() == 5 && !parse_count(a[4], &n))) {
          *e = "fault NAME random PPM [SEED] expected";
          return false;
        }
        return true;
      }
      for (std::size_t i = 2; i < a.size(); i += 2) {
        if ((a[i] != "after" && a[i] != "times") || i + 1 >= a.size() || !parse_count(a[i + 1], &n)) {
          *e = "fault NAME [after N] [times N] expected";
          return false;
        }
      }
      return true;
    }
    if (what == "powercut") {
      std::uint64_t n;
      if (a.size() < 2 || a.size() > 3 || !parse_count(a[1], &n) || n == 0 || (a.size() == 3 && a[2] != "torn")) {
        *e = "powercut N [torn] expected (N from 1)";
        return false;
      }
      return true;
    }
    if (what == "busy") {
      sim::Time t;
      if (a.size() != 2 || !sim::parse_time(a[1], &t)) {
        *e = "busy TIME expected";
        return false;
      }
      return true;
    }
    *e = "unknown card command \"" + what + "\"";
    return false;
  };
  auto action = [this](const Script::Args& a) {
    const std::string& what = a[0];
    sim::Faults& f = sim::world().faults();
    if (what == "insert") {
      insert(a.size() == 2);
    } else if (what == "remove") {
      remove(a.size() == 2);
    } else if (what == "wp") {
      set_write_protect(a[1] == "on");
    } else if (what == "fault") {
      std::string point = "card." + a[1];
      if (a.size() == 3 && a[2] == "off") {
        f.disarm(point);
      } else if (a.size() >= 3 && a[2] == "random") {
        std::uint64_t seed = a.size() == 5 ? std::strtoull(a[4].c_str(), nullptr, 10) : 1;
        f.arm_random(point, static_cast<std::uint32_t>(std::strtoul(a[3].c_str(), nullptr, 10)), seed);
      } else {
        // "fault NAME" alone arms with after 0 and times 1; "after 3 times 2" gives 3 and 2. Of a
        // repeated keyword the last value counts.
        std::uint64_t after = 0, times = 1;
        for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
          std::uint64_t v = std::strtoull(a[i + 1].c_str(), nullptr, 10);
          if (a[i] == "after") after = v;
          else times = v;
        }
        f.arm(point, after, times);
      }
    } else if (what == "powercut") {
      std::uint64_t n = std::strtoull(a[1].c_str(), nullptr, 10);
      // N counts from 1, so powercut 5 passes 4. check refuses 0, where n - 1 would wrap around.
      f.arm(a.size() == 3 ? "card.power_cut_torn" : "card.power_cut", n - 1, 1);
    } else if (what == "busy") {
      sim::Time t = 0;
      sim::parse_time(a[1], &t);
      if (card_) card_->set_long_busy(t);
    }
  };
  script.add_command("card",
                     "<time> card insert|remove [bounce] | wp on|off | fault NAME [after N] [times N] | "
                     "fault NAME random PPM [SEED] | fault NAME off | powercut N [torn] | busy TIME",
                     check, action);
}

}  // namespace board
