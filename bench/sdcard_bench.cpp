// Host cost of the SD card path: 512 KiB SDMA writes and reads through the
// controller model and an SDHC card on a sparse image, as the block driver
// issues them. Prints host time per simulated MiB and the virtual rate.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_files.h"
#include "board/board.h"

namespace {

constexpr std::uint32_t kSd = 0x60002000u;

// Runs device events until a status of mask or an error shows.
std::uint32_t wait(std::uint32_t mask) {
  // Simulated time moves only here, by jumping straight to the next device event. With no event
  // left the last status is returned as it is, so the loop cannot spin forever.
  for (;;) {
    std::uint32_t st = readl(kSd + 0x30);
    if ((st & mask) || (st & 0xffff0000u) || !sim::world().has_events()) return st;
    sim::world().advance_to(sim::world().next_event_time());
  }
}

// The write at 0x0e issues the command, so the argument must be in place first. CMD8 with flags
// 0x1a is written as 0x081a.
std::uint32_t cmd(unsigned index, std::uint32_t arg, std::uint16_t flags) {
  writel(kSd + 0x08, arg);
  writew(kSd + 0x0e, static_cast<std::uint16_t>(index << 8 | flags));
  std::uint32_t st = wait(1);
  // Response type 3 means a reply with busy, as for CMD7 (0x1b), which also raises transfer
  // complete when the card lets go.
  if ((flags & 3) == 3) st |= wait(2);
  // Status bits clear by writing ones; a stale bit would end the next wait at once.
  writel(kSd + 0x30, 0xffffffffu);
  return st;
}

// The divisor is 2n: by the 24 MHz that main prints for n = 1, n = 64 gives 375 kHz, below the 400
// kHz limit for card identification. The card clock (bit 2) is turned on only once the internal
// clock reports stable.
void clock(unsigned n) {
  writew(kSd + 0x2c, static_cast<std::uint16_t>(n << 8 | 1));
  while (!(readw(kSd + 0x2c) & 2)) {
  }
  writew(kSd + 0x2c, static_cast<std::uint16_t>(n << 8 | 5));
}

bool init() {
  writel(0x70170000u + 0x0c, 0x01000009u);
  writeb(kSd + 0x2f, 1);
  while (readb(kSd + 0x2f)) {
  }
  writeb(kSd + 0x29, 0x0f);
  writeb(kSd + 0x2e, 0x0e);
  writew(kSd + 0x34, 0x1cf);
  writew(kSd + 0x36, 0x1ff);
  clock(64);
  cmd(0, 0, 0);
  if (cmd(8, 0x1aa, 0x1a) >> 16) return false;
  std::uint32_t ocr = 0;
  // Bit 31 reports the card powered up. Each try advances 1 ms, so the card gets about 3 simulated
  // seconds.
  for (int i = 0; i < 3000 && !(ocr & 0x80000000u); ++i) {
    cmd(55, 0, 0x1a);
    cmd(41, 0x40ff8000u, 0x02);
    ocr = readl(kSd + 0x10);
    sim::world().advance(sim::kMs);
  }
  cmd(2, 0, 0x09);
  cmd(3, 0, 0x1a);
  std::uint32_t rca = readl(kSd + 0x10) & 0xffff0000u;
  cmd(7, rca, 0x1b);
  cmd(55, rca, 0x1a);
  // The card switches to 4-bit first, then the host.
  cmd(6, 2, 0x1a);
  writeb(kSd + 0x28, 0x02);
  clock(1);
  return (ocr & 0x80000000u) != 0;
}

std::uint32_t transfer(bool read, std::uint32_t block, std::uint32_t buf, unsigned count) {
  writel(kSd + 0x00, buf);
  // 512-byte blocks with a 512 KiB SDMA boundary. 1024 blocks from the aligned 0xc1000000 end
  // exactly on it, so no address reload is needed midway.
  writew(kSd + 0x04, 0x7200);
  writew(kSd + 0x06, static_cast<std::uint16_t>(count));
  // SDHC cards are addressed by block, not by byte.
  writel(kSd + 0x08, block);
  writew(kSd + 0x0c, static_cast<std::uint16_t>(read ? 0x37 : 0x27));
  writew(kSd + 0x0e, static_cast<std::uint16_t>((read ? 18 : 25) << 8 | 0x3a));
  std::uint32_t st = wait(2);
  writel(kSd + 0x30, 0xffffffffu);
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = benchfiles::dir(argc, argv);
  std::string path = dir + "/lumora_sdcard_bench_" + std::to_string(getpid()) + ".img";
  board::Config cfg;
  cfg.console_stdio = false;
  cfg.card = path;
  int status = 0;
  {
    board::Board b(cfg);
    std::string err;
    if (!b.load_card(&err) || !init()) {
      std::fprintf(stderr, "sdcard_bench: card set-up failed %s\n", err.c_str());
      status = 1;
    } else {
      constexpr unsigned kChunk = 1024;  // blocks: 512 KiB
      constexpr unsigned kChunks = 256;  // 128 MiB
      // Writing goes first, so the reads cover blocks already written.
      for (bool read : {false, true}) {
        auto t0 = std::chrono::steady_clock::now();
        sim::Time v0 = sim::now();
        for (unsigned i = 0; i < kChunks; ++i) {
          if (transfer(read, i * kChunk, 0xc1000000u, kChunk) >> 16) {
            std::fprintf(stderr, "sdcard_bench: transfer error\n");
            status = 1;
            break;
          }
        }
        double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double virt = static_cast<double>(sim::now() - v0) / 1e9;
        double mib = kChunks * kChunk / 2048.0;
        std::printf("%-5s %6.0f MiB: host %7.2f ms/MiB, virtual %5.2f MB/s (24 MHz, 4-bit)\n",
                    read ? "read" : "write", mib, host * 1000 / mib, mib * 1.048576 / virt);
      }
    }
  }
  std::remove(path.c_str());
  return status;
}
