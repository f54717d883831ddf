// A test-side driver of the SD host controller: the register sequences a
// firmware driver makes, polled, with the virtual clock moved on to the next
// device event while it waits. Not firmware: it exists to walk the models.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "test_support/card_image.h"
#include "test_support/pattern.h"

namespace sdtest {

constexpr std::uint32_t kBase = 0x60002000u;
constexpr std::uint32_t kRct = 0x70170000u;

// Command register flags: response kinds as a driver sets them.
constexpr std::uint16_t kNoResp = 0x00;
constexpr std::uint16_t kR1 = 0x1a;   // 48 bits, CRC and index checked
constexpr std::uint16_t kR1b = 0x1b;  // the same with busy
constexpr std::uint16_t kR2 = 0x09;   // 136 bits, CRC checked
constexpr std::uint16_t kR3 = 0x02;   // 48 bits, no checks
constexpr std::uint16_t kData = 0x20;

// Normal and error status as one word (error << 16 | normal), as a 32-bit
// read of 0x30 gives them.
constexpr std::uint32_t kCmdComplete = 1u << 0;
constexpr std::uint32_t kXferComplete = 1u << 1;
constexpr std::uint32_t kDmaInt = 1u << 3;
constexpr std::uint32_t kCardInsertion = 1u << 6;
constexpr std::uint32_t kCardRemoval = 1u << 7;
constexpr std::uint32_t kErrCmdTimeout = 1u << 16;
constexpr std::uint32_t kErrCmdCrc = 1u << 17;
constexpr std::uint32_t kErrCmdEndBit = 1u << 18;
constexpr std::uint32_t kErrCmdIndex = 1u << 19;
constexpr std::uint32_t kErrDataTimeout = 1u << 20;
constexpr std::uint32_t kErrDataCrc = 1u << 21;
constexpr std::uint32_t kErrDataEndBit = 1u << 22;
constexpr std::uint32_t kErrAutoCmd12 = 1u << 24;
constexpr std::uint32_t kErrors = 0xffff0000u;
// Returned by wait() when nothing happened before the deadline.
constexpr std::uint32_t kStuck = 0x80000000u >> 16;

// A name of this process and test in the temporary directory.
inline std::string temp_path(const std::string& name) {
  return tsup::temp_path(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name);
}

// Makes a sparse image of `size` bytes (all zeros).
inline void make_image(const std::string& path, std::uint64_t size) {
  std::remove(path.c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(size)), 0);
  std::fclose(f);
}

inline std::vector<std::uint8_t> read_file(const std::string& path, std::uint64_t off, std::size_t len) {
  std::vector<std::uint8_t> v(len, 0);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return v;
  std::fseek(f, static_cast<long>(off), SEEK_SET);
  std::size_t n = std::fread(v.data(), 1, len, f);
  (void)n;
  std::fclose(f);
  return v;
}

inline void write_file(const std::string& path, std::uint64_t off, const std::vector<std::uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(off), SEEK_SET);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

using tsup::pattern;

inline void dram_put(std::uint32_t addr, const std::vector<std::uint8_t>& data) {
  std::memcpy(dram_span(addr, static_cast<std::uint32_t>(data.size())), data.data(), data.size());
}

inline std::vector<std::uint8_t> dram_get(std::uint32_t addr, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(dram_span(addr, static_cast<std::uint32_t>(len)));
  return std::vector<std::uint8_t>(p, p + len);
}

struct CardInfo {
  std::uint16_t rca = 0;
  std::uint32_t ocr = 0;
  std::uint32_t cid[4] = {};
  std::uint32_t csd[4] = {};
  std::uint64_t capacity = 0;
  bool block_addressed = false;
  bool mmc = false;
};

class Driver {
 public:
  Driver() = default;

  static std::uint32_t r32(std::uint32_t off) { return readl(kBase + off); }
  static std::uint16_t r16(std::uint32_t off) { return readw(kBase + off); }
  static std::uint8_t r8(std::uint32_t off) { return readb(kBase + off); }
  static void w32(std::uint32_t off, std::uint32_t v) { writel(kBase + off, v); }
  static void w16(std::uint32_t off, std::uint16_t v) { writew(kBase + off, v); }
  static void w8(std::uint32_t off, std::uint8_t v) { writeb(kBase + off, v); }

  // Moves the virtual clock by dt, firing device events.
  static void sleep(sim::Time dt) { sim::world().advance(dt); }

  // Waits until a status bit of mask (normal | error << 16) is set or any
  // error; answers the status word (kStuck << 16 when the deadline passed).
  std::uint32_t wait(std::uint32_t mask, sim::Time limit = 10 * sim::kSec) {
    sim::Time deadline = sim::now() + limit;
    for (;;) {
      std::uint32_t st = r32(0x30);
      if ((st & mask) || (st & kErrors)) return st;
      if (!sim::world().has_events() || sim::world().next_event_time() > deadline) return kStuck << 16;
      sim::world().advance_to(sim::world().next_event_time());
    }
  }

  void ack_all() { w32(0x30, 0xffffffffu); }

  // Controller reset and set-up as a firmware driver does it.
  void reset(std::uint8_t power = 0x0f) {
    writel(kRct + 0x0c, 0x01000009u);  // 48 MHz base clock at 216 MHz core
    w8(0x2f, 1);
    while (r8(0x2f) != 0) {
    }
    w8(0x2e, 0x0e);
    w16(0x34, 0x1cf);
    w16(0x38, 0x1cf);
    w16(0x36, 0x1ff);
    w16(0x3a, 0x1ff);
    w8(0x29, power);
    set_clock(400);
  }

  // The divider search of the firmware: d = 0, 1, 2, 4 ... 128.
  std::uint32_t set_clock(std::uint32_t khz) {
    std::uint64_t base = 48000000;
    unsigned d = 0;
    std::uint64_t actual = base;
    while (std::uint64_t{khz} * 1000 < actual && d < 128) {
      d = d == 0 ? 1 : d * 2;
      actual = base / (2 * d);
    }
    w16(0x2c, static_cast<std::uint16_t>(d << 8 | 1));
    while (!(r16(0x2c) & 2)) {
    }
    w16(0x2c, static_cast<std::uint16_t>(r16(0x2c) | 4));
    return static_cast<std::uint32_t>(actual);
  }

  void set_width(int width) {
    std::uint8_t hc = r8(0x28) & static_cast<std::uint8_t>(~0x0au);
    if (width == 4) hc |= 0x02;
    if (width == 8) hc |= 0x08;
    w8(0x28, hc);
  }

  // One command without data; answers the status word after it ended
  // (command complete, and for R1b the busy end).
  std::uint32_t cmd(unsigned index, std::uint32_t arg, std::uint16_t flags) {
    ack_all();
    w32(0x08, arg);
    w16(0x0e, static_cast<std::uint16_t>(index << 8 | flags));
    std::uint32_t st = wait(kCmdComplete);
    if ((flags & 3) == 3 && !(st & kErrors)) st |= wait(kXferComplete);
    ack_all();
    return st;
  }

  std::uint32_t resp(int i) { return r32(0x10 + 4 * static_cast<std::uint32_t>(i)); }

  std::uint32_t acmd(unsigned index, std::uint32_t arg, std::uint16_t flags) {
    std::uint32_t st = cmd(55, std::uint32_t{info.rca} << 16, kR1);
    if (st & kErrors) return st;
    return cmd(index, arg, flags);
  }

  // A data command by SDMA from DRAM address buf. Multiple blocks use auto
  // CMD12 unless told not to. DMA boundary stops are resumed with the address the controller
  // gives back (or `relocate` when set: the next buffer to continue in).
  std::uint32_t data(unsigned index, std::uint32_t arg, bool read, std::uint32_t buf, unsigned blksz,
                     unsigned count, bool multi, unsigned boundary_code = 7, std::uint8_t tmo = 0x0e,
                     bool auto12 = true) {
    ack_all();
    w32(0x00, buf);
    w16(0x04, static_cast<std::uint16_t>(boundary_code << 12 | blksz));
    w16(0x06, static_cast<std::uint16_t>(multi ? count : 0));
    w8(0x2e, tmo);
    w32(0x08, arg);
    std::uint16_t mode = 0x01;  // DMA
    if (read) mode |= 0x10;
    if (multi) mode |= auto12 ? 0x26 : 0x22;  // multiple blocks, counted, auto CMD12
    w16(0x0c, mode);
    w16(0x0e, static_cast<std::uint16_t>(index << 8 | kData | kR1));
    std::uint32_t all = 0;
    for (;;) {
      std::uint32_t st = wait(kXferComplete | kDmaInt);
      all |= st;
      if (st & kDmaInt) {
        ++boundary_stops;
        w16(0x30, static_cast<std::uint16_t>(kDmaInt));
        std::uint32_t next = relocate ? relocate : r32(0x00);
        relocate = 0;
        w32(0x00, next);
        continue;
      }
      break;
    }
    ack_all();
    return all;
  }

  // SD initialisation as the card layer runs it. Answers false with a
  // message when a step fails.
  bool init_sd(std::string* why, bool four_bit = true) {
    info = CardInfo{};
    cmd(0, 0, kNoResp);
    std::uint32_t st = cmd(8, 0x1aa, kR1);
    bool v2 = !(st & kErrors);
    if (v2 && (resp(0) & 0xfff) != 0x1aa) return fail(why, "CMD8 echo");
    if (!v2) cmd(0, 0, kNoResp);
    st = acmd(41, 0, kR3);
    if (st & kErrors) return fail(why, "ACMD41 inquiry");
    std::uint32_t ocr = resp(0) & 0x00ffffffu;
    for (int i = 0; i < 3000; ++i) {
      st = acmd(41, ocr | (v2 ? 0x40000000u : 0), kR3);
      if (st & kErrors) return fail(why, "ACMD41");
      if (resp(0) & 0x80000000u) break;
      sleep(sim::kMs);
    }
    info.ocr = resp(0);
    if (!(info.ocr & 0x80000000u)) return fail(why, "ACMD41 never ready");
    if (cmd(2, 0, kR2) & kErrors) return fail(why, "CMD2");
    for (int i = 0; i < 4; ++i) info.cid[i] = resp(i);
    if (cmd(3, 0, kR1) & kErrors) return fail(why, "CMD3");
    info.rca = static_cast<std::uint16_t>(resp(0) >> 16);
    if (cmd(9, std::uint32_t{info.rca} << 16, kR2) & kErrors) return fail(why, "CMD9");
    for (int i = 0; i < 4; ++i) info.csd[i] = resp(i);
    decode_csd();
    if (cmd(7, std::uint32_t{info.rca} << 16, kR1b) & kErrors) return fail(why, "CMD7");
    if (acmd(42, 0, kR1) & kErrors) return fail(why, "ACMD42");
    if (four_bit) {
      if (acmd(6, 2, kR1) & kErrors) return fail(why, "ACMD6");
      set_width(4);
    }
    if (cmd(16, 512, kR1) & kErrors) return fail(why, "CMD16");
    set_clock(25000);
    return true;
  }

  // MMC initialisation with EXT_CSD, high speed and the bus-width tests.
  bool init_mmc(std::string* why, int width = 8) {
    info = CardInfo{};
    info.mmc = true;
    cmd(0, 0, kNoResp);
    std::uint32_t st = 0;
    for (int i = 0; i < 1000; ++i) {
      st = cmd(1, 0x40ff0000u, kR3);
      if (st & kErrors) return fail(why, "CMD1");
      if (resp(0) & 0x80000000u) break;
      sleep(sim::kMs);
    }
    info.ocr = resp(0);
    if (!(info.ocr & 0x80000000u)) return fail(why, "CMD1 never ready");
    if (cmd(2, 0, kR2) & kErrors) return fail(why, "CMD2");
    for (int i = 0; i < 4; ++i) info.cid[i] = resp(i);
    info.rca = 1;
    if (cmd(3, 1u << 16, kR1) & kErrors) return fail(why, "CMD3");
    if (cmd(9, 1u << 16, kR2) & kErrors) return fail(why, "CMD9");
    for (int i = 0; i < 4; ++i) info.csd[i] = resp(i);
    decode_csd();
    if (cmd(7, 1u << 16, kR1b) & kErrors) return fail(why, "CMD7");
    st = data(8, 0, true, kExtCsdBuf, 512, 1, false);
    if (st & kErrors) return fail(why, "CMD8 EXT_CSD");
    ext_csd = dram_get(kExtCsdBuf, 512);
    if (info.block_addressed)
      info.capacity = (std::uint64_t{ext_csd[212]} | std::uint64_t{ext_csd[213]} << 8 |
                       std::uint64_t{ext_csd[214]} << 16 | std::uint64_t{ext_csd[215]} << 24) * 512;
    if (cmd(16, 512, kR1) & kErrors) return fail(why, "CMD16");
    if (cmd(6, 0x03b90100u, kR1b) & kErrors) return fail(why, "SWITCH HS_TIMING");  // 185 := 1
    set_clock(52000);
    if (width > 1) {
      set_width(width);
      std::vector<std::uint8_t> blk(512, 0);
      blk[0] = 0x5a;
      blk[1] = 0x5a;
      dram_put(kTestBuf, blk);
      if (data(19, 0, false, kTestBuf, 512, 1, false, 7, 7) & kErrors) return fail(why, "CMD19");
      dram_put(kTestBuf, std::vector<std::uint8_t>(512, 0));
      if (data(14, 0, true, kTestBuf, 512, 1, false, 7, 7) & kErrors) return fail(why, "CMD14");
      auto back = dram_get(kTestBuf, 2);
      if (back[0] != 0xa5 || (width == 8 && back[1] != 0xa5)) return fail(why, "bus test pattern");
      std::uint32_t sw = width == 8 ? 0x03b70200u : 0x03b70100u;  // 183 := 2 / 1
      if (cmd(6, sw, kR1b) & kErrors) return fail(why, "SWITCH BUS_WIDTH");
    }
    return true;
  }

  void decode_csd() {
    // Response words: bits 127..8 of the CSD, word 0 = bits 39..8.
    auto bits = [this](unsigned hi, unsigned lo) {
      std::uint64_t v = 0;
      for (unsigned b = hi + 1; b-- > lo;) {
        unsigned r = b - 8;
        v = v << 1 | ((info.csd[r / 32] >> (r % 32)) & 1u);
      }
      return v;
    };
    unsigned structure = static_cast<unsigned>(bits(127, 126));
    if (!info.mmc && structure == 1) {
      info.capacity = (bits(69, 48) + 1) * 512 * 1024;
      info.block_addressed = true;
    } else {
      std::uint64_t c_size = bits(73, 62), mult = bits(49, 47), bl = bits(83, 80);
      info.capacity = ((c_size + 1) << (mult + 2)) << bl;
      info.block_addressed = info.mmc && (info.ocr & 0x40000000u);
    }
  }

  std::uint32_t card_status() {
    cmd(13, std::uint32_t{info.rca} << 16, kR1);
    return resp(0);
  }

  std::uint32_t address(std::uint64_t block) const {
    return static_cast<std::uint32_t>(info.block_addressed ? block : block * 512);
  }

  static constexpr std::uint32_t kExtCsdBuf = 0xc0f00000u;
  static constexpr std::uint32_t kTestBuf = 0xc0f01000u;

  CardInfo info;
  std::vector<std::uint8_t> ext_csd;
  unsigned boundary_stops = 0;
  std::uint32_t relocate = 0;

 private:
  static bool fail(std::string* why, const char* what) {
    *why = what;
    return false;
  }
};

// A board with a card made from a fresh sparse image.
struct CardBoard {
  explicit CardBoard(const std::string& image, board::CardKind kind = board::CardKind::Sdhc,
                     std::uint64_t size = 64ull << 20, bool make = true) {
    if (make) make_image(image, size);
    board::Config cfg;
    cfg.console_stdio = false;
    cfg.card = image;
    cfg.card_type = board::card_kind_name(kind);
    b = std::make_unique<board::Board>(cfg);
    std::string err;
    ok = b->load_card(&err);
    error = err;
    path = image;
  }
  ~CardBoard() {
    b.reset();
    std::remove(path.c_str());
  }
  soc::SdHost& host() { return b->soc().sd_host(); }
  board::MemoryCard& card() { return *b->cards().card(); }

  std::unique_ptr<board::Board> b;
  bool ok = false;
  std::string error;
  std::string path;
};

}  // namespace sdtest
