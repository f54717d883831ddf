/*
 * Runs SD and MMC cards through a memory-mapped host controller and keeps a partition table of the
 * medium on top. sm_init calls sdmmc_init, which resets the host and repeats the card
 * identification until two trial reads succeed or the retries run out, and then lays out the
 * table. Byte-wise calls go down through split, walk and transfer, which cut the work to what one
 * DMA command can carry. g_card holds the addressing mode and card address in use, so
 * identification must come first. Command and transfer timeouts share timer 1.
 */
#include "boot/sdmmc.h"

#include "boot/console.h"
#include "boot/gpio.h"
#include "boot/memmap.h"
#include "boot/rct.h"
#include "boot/wait.h"
#include "soc/bus.h"
#include "soc/dram.h"

namespace boot {

namespace {
constexpr std::uint32_t kHost = kSdHostBase;
constexpr std::uint32_t kWindow = 512 * 1024;
constexpr std::uint32_t kT1Count = kTimerBase + 0x00, kT1Reload = kTimerBase + 0x04;
// Bounded waits on the host's own state bits (reset, clock, inhibit).
constexpr int kPolls = 1000000;

sdmmc_card_t g_card{};
std::uint32_t g_mmc_rca = 1;
sm_table_t g_sm{};

std::uint8_t* dram(std::uint32_t a, std::uint32_t n) { return static_cast<std::uint8_t*>(dram_span(a, n)); }

// Timer 1 as a free-running down counter for time-outs.
std::uint32_t g_t_start = 0xffffffffu;
void timer_restart() {
  writel(kTimerCtrl, readl(kTimerCtrl) & ~0xfu);
  writel(kT1Count, 0xffffffffu);
  writel(kTimerCtrl, readl(kTimerCtrl) | 1u);
  g_t_start = 0xffffffffu;
}
std::uint32_t elapsed_ms() {
  // Takes the counter to run at half the core clock: 216 MHz gives 108,000 ticks per millisecond.
  // It counts down, hence start minus now, and at that rate wraps after about 39 seconds, well
  // past the longest timeout used here.
  std::uint32_t per_ms = get_core_freq() / 2000;
  return per_ms ? (g_t_start - readl(kT1Count)) / per_ms : 0;
}

template <class F>
bool wait_until(F f) {
  return poll_until(kPolls, f);
}

void host_reset() {
  writeb(kHost + 0x2f, 1);
  wait_until([] { return readb(kHost + 0x2f) == 0; });
  writeb(kHost + 0x29, 0x0f);
  writeb(kHost + 0x2e, 0x0e);
  writew(kHost + 0x2c, 0x8005);
  wait_until([] { return (readw(kHost + 0x2c) & 2u) != 0; });
  writew(kHost + 0x34, 0x01cf);
  writew(kHost + 0x38, 0x01cf);
  writew(kHost + 0x36, 0x01ff);
  writew(kHost + 0x3a, 0x01ff);
}

std::uint32_t resp(int i) { return readl(kHost + 0x10 + 4u * static_cast<std::uint32_t>(i)); }

// Compares the windows of the first and last byte: 512 bytes from offset 0x7fe00 fit, 1024 do not.
// bytes must be at least 1.
bool in_one_window(std::uint32_t b, std::uint32_t bytes) { return b / kWindow == (b + bytes - 1) / kWindow; }

int transfer(bool write, std::uint32_t s, std::uint32_t n, std::uint32_t b) {
  if (!in_one_window(b, n * 512)) {
    uart_puts("WARNING: crosses 512KB DMA boundary!\r\n");
    return -1;
  }
  wait_until([] { return (readl(kHost + 0x24) & 3u) == 0; });
  writel(kHost + 0x00, b);
  writew(kHost + 0x06, static_cast<std::uint16_t>(n == 1 ? 0 : n));
  // High-capacity cards are addressed by sector, others by byte: sector 8 becomes 4096.
  writel(kHost + 0x08, g_card.high_capacity ? s : s * 512);
  std::uint16_t mode, cmd;
  if (write) {
    mode = n == 1 ? 0x01 : 0x27;
    cmd = n == 1 ? sdcmd::kCmd24 : sdcmd::kCmd25;
  } else {
    mode = n == 1 ? 0x11 : 0x37;
    cmd = n == 1 ? sdcmd::kCmd17 : sdcmd::kCmd18;
  }
  writew(kHost + 0x0c, mode);
  // Writing the command register starts the command, so the DMA address, count, argument and mode
  // have to be in place by now.
  writew(kHost + 0x0e, cmd);
  std::uint16_t err = 0;
  timer_restart();
  bool cmd_done = false;
  while (!cmd_done && elapsed_ms() < 5000) {
    err = readw(kHost + 0x32);
    cmd_done = err != 0 || (readw(kHost + 0x30) & 1u);
  }
  bool done = false;
  if (err == 0) {
    timer_restart();
    // The status alone is polled (the error register only once bit 15 says
    // so), and the clock looked at every 256 polls: a long wait costs the
    // host little.
    for (std::uint32_t polls = 1;; ++polls) {
      std::uint16_t st = readw(kHost + 0x30);
      if (st & 0x8000u) err = readw(kHost + 0x32);
      if (err != 0 || (st & 2u)) {
        done = (st & 2u) != 0;
        break;
      }
      if (st != 0) writew(kHost + 0x30, st);
      if (st & 8u) {
        // A DMA boundary: acknowledge and resume from where the DMA stopped.
        writew(kHost + 0x30, 8);
        writel(kHost + 0x00, readl(kHost + 0x00));
      }
      if (polls % 256 == 0 && elapsed_ms() > 4999) break;
    }
  }
  writew(kHost + 0x30, readw(kHost + 0x30));
  writew(kHost + 0x32, err);
  // A transfer that neither completed nor failed in time has not moved the
  // data: it fails like an error.
  if (err == 0 && done) return 0;
  uart_puts(write ? "sdmmc_write_sector() failed (0x" : "sdmmc_read_sector() failed (0x");
  uart_puthex(err);
  uart_puts(")\r\n");
  return -1;
}

int app23(std::uint32_t n) {
  // CMD55 announces that the next command is an application command, so the two must stay
  // adjacent.
  if (sdmmc_command(sdcmd::kCmd55, g_card.rca << 16, 1000) < 0) return -1;
  return sdmmc_command(sdcmd::kAcmd23, n, 1000);
}

// Takes the longest run of sectors that stays in one window: from offset 0x7fc00, five sectors go
// as 2 and then 3. A sector that itself straddles a boundary, possible when b is not a multiple of
// 512, goes alone through kSdBounce.
int walk(bool write, std::uint32_t s, std::uint32_t n, std::uint32_t b) {
  std::uint32_t i = 0;
  while (i < n) {
    const std::uint32_t at = b + i * 512;
    std::uint32_t run = 1;
    bool bounce = !in_one_window(at, 512);
    if (!bounce)
      while (i + run < n && in_one_window(at, (run + 1) * 512)) ++run;
    // SD cards are told the run's length; MMC cards know no ACMD23.
    if (write && !g_card.mmc && app23(run) < 0) return -1;
    int r;
    if (bounce) {
      if (write) mem_copy(dram(kSdBounce, 512), dram(at, 512), 512);
      r = transfer(write, s + i, 1, kSdBounce);
      if (!write && r == 0) mem_copy(dram(at, 512), dram(kSdBounce, 512), 512);
    } else {
      r = transfer(write, s + i, run, at);
    }
    if (r < 0) return r;
    i += run;
  }
  return 0;
}

int split(bool write, std::uint32_t s, std::uint32_t n, std::uint32_t b) {
  while (n > 1024) {
    int r = walk(write, s, 1024, b);
    if (r < 0) return r;
    s += 1024;
    n -= 1024;
    b += kWindow;
  }
  return walk(write, s, n, b);
}

// Makes one full identification. A kind of 1 goes straight to the ACMD41 loop, 3 and 4 straight to
// MMC, and other values probe: a card that fails CMD55 or ACMD41 is then treated as MMC. clock_div
// and retries are not reset here, since they carry over from one attempt to the next.
int attempt(int media, int kind) {
  sdmmc_card_t& c = g_card;
  c.ocr = 0x00ff0000u;
  c.hcs = 0;
  c.rca = 0;
  c.mmc = false;
  if (sdmmc_command(sdcmd::kCmd0, 0, 1000) < 0) return -1;
  bool mmc = false, loop41 = false;
  switch (kind) {
    case 1: c.high_capacity = 0; loop41 = true; break;
    case 2: c.high_capacity = 1; c.hcs = 1; break;
    case 3: c.high_capacity = 0; mmc = true; break;
    case 4: c.high_capacity = 1; c.ocr = 0x40ff0000u; mmc = true; break;
    default: break;
  }
  if (!mmc && !loop41) {
    // A card that does not accept CMD8 is put back to idle with CMD0 before the probe goes on.
    if (sdmmc_command(sdcmd::kCmd8, 0x1aa, 1000) == 0) {
      c.high_capacity = 1;
      c.hcs = 1;
    } else if (sdmmc_command(sdcmd::kCmd0, 0, 1000) < 0) {
      return -1;
    }
    if (sdmmc_command(sdcmd::kCmd55, c.rca << 16, 1000) < 0) {
      mmc = true;
    } else if (sdmmc_command(sdcmd::kAcmd41, c.ocr | c.hcs << 30, 1000) < 0) {
      mmc = true;
    } else {
      // The loop asks with the voltage window the card answered.
      c.ocr = resp(0) & 0x00ff8000u;
      if (c.ocr == 0) c.ocr = 0x00ff0000u;
      loop41 = true;
    }
  }
  if (loop41) {
    std::uint32_t r = 0;
    int tries = 0;
    // Bit 31 of the answer says the card has finished powering up; bit 30 then tells whether it is
    // addressed by sector.
    do {
      if (sdmmc_command(sdcmd::kCmd55, c.rca << 16, 1000) < 0) return -1;
      if (sdmmc_command(sdcmd::kAcmd41, c.ocr | c.hcs << 30, 1000) < 0) return -1;
      r = resp(0);
    } while (!(r & 0x80000000u) && ++tries < 3000);
    if (!(r & 0x80000000u)) return -1;
    c.high_capacity = (r >> 30) & 1u;
  } else if (mmc) {
    if (sdmmc_command(sdcmd::kCmd0, 0, 12288) < 0) return -1;
    c.ocr = 0x40ff0000u;
    std::uint32_t r = 0;
    int tries = 0;
    do {
      if (sdmmc_command(sdcmd::kCmd1, c.ocr, 12288) < 0) return -1;
      r = resp(0);
    } while (!(r & 0x80000000u) && ++tries < 1000);
    if (!(r & 0x80000000u)) return -1;
    c.high_capacity = (r >> 30) & 1u;
    c.mmc = true;
  }
  if (sdmmc_command(sdcmd::kCmd2, 0, 1000) < 0) return -1;
  // An MMC card is given its address by the host, a new one each time; an SD card chooses its own,
  // taken below from the upper half of the reply.
  if (c.mmc) c.rca = g_mmc_rca++;
  if (sdmmc_command(sdcmd::kCmd3, c.rca << 16, 1000) < 0) return -1;
  if (c.rca == 0) c.rca = resp(0) >> 16;
  if (sdmmc_command(sdcmd::kCmd9, c.rca << 16, 1000) < 0) return -1;
  const std::uint32_t r0 = resp(0), r1 = resp(1), r2 = resp(2), r3 = resp(3);
  // The host leaves out the CRC byte of the reply, so the words are moved up by 8 bits to make bit
  // numbers match the CSD's own.
  c.csd = {r3 << 8 | r2 >> 24, r2 << 8 | r1 >> 24, r1 << 8 | r0 >> 24, r0 << 8};
  c.mmc_version = static_cast<std::uint8_t>(csd_bits(c.csd, 125, 122));
  c.read_bl_len = static_cast<std::uint8_t>(csd_bits(c.csd, 83, 80));
  c.c_size = c.high_capacity ? csd_bits(c.csd, 69, 48) : csd_bits(c.csd, 73, 62);
  c.c_size_mult = static_cast<std::uint8_t>(csd_bits(c.csd, 49, 47));
  c.capacity = sdmmc_csd_capacity(c.csd, c.high_capacity != 0);

  writeb(kHost + 0x28, 0);
  // From here to CMD16 the results are not looked at; the trial reads at the end decide.
  sdmmc_command(sdcmd::kCmd13, c.rca << 16, 1000);
  sdmmc_command(sdcmd::kCmd7, c.rca << 16, 1000);
  if (!c.mmc) {
    sdmmc_command(sdcmd::kCmd55, c.rca << 16, 1000);
    sdmmc_command(sdcmd::kAcmd42, 0, 12288);
    sdmmc_command(sdcmd::kCmd55, c.rca << 16, 1000);
    // Card first, then host: both sides must agree on the four-bit bus before data moves.
    sdmmc_command(sdcmd::kAcmd6, 2, 12288);
    writeb(kHost + 0x28, 2);
  }
  sdmmc_command(sdcmd::kCmd16, 512, 1000);
  // The card clock is stopped before the divider changes, then started again with the new one.
  writew(kHost + 0x2c, static_cast<std::uint16_t>(readw(kHost + 0x2c) & ~5u));
  writew(kHost + 0x2c, static_cast<std::uint16_t>(c.clock_div | 5u));
  wait_until([] { return (readw(kHost + 0x2c) & 2u) != 0; });
  // Blocks of 512 bytes with a DMA boundary of 512 KB, matching kWindow.
  writew(kHost + 0x04, 0x7200);
  // One sector and then two, so that both the single and the multiple read command are tried. A
  // failure doubles the divider for the next attempt: 0x100, 0x200, 0x400.
  int r = sdmmc_read_sector(0, 1, kSdBounce);
  if (r == 0) r = sdmmc_read_sector(0, 2, kSdBounce);
  if (r < 0) {
    c.clock_div = c.clock_div * 2 & 0xffff;
    if (c.clock_div == 0) c.clock_div = 0x100;
  }
  (void)media;
  return r;
}
}  // namespace

std::uint32_t csd_bits(const std::array<std::uint32_t, 4>& csd, int hi, int lo) {
  std::uint32_t v = 0;
  for (int bit = hi; bit >= lo; --bit) {
    // Word 0 holds bits 127 to 96, so bits 69 to 48 take six bits from word 1 and sixteen from
    // word 2. The result has room for 32 bits.
    std::uint32_t w = csd[static_cast<std::size_t>(3 - bit / 32)];
    v = v << 1 | ((w >> (bit % 32)) & 1u);
  }
  return v;
}

std::uint64_t sdmmc_csd_capacity(const std::array<std::uint32_t, 4>& csd, bool high_capacity) {
  if (high_capacity) return (std::uint64_t{csd_bits(csd, 69, 48)} + 1) * 512 * 1024;
  // A c_size of 3839, mult 7 and bl 9 give 3840 << 9 << 9, or 1,006,632,960 bytes.
  std::uint64_t c_size = csd_bits(csd, 73, 62), mult = csd_bits(csd, 49, 47), bl = csd_bits(csd, 83, 80);
  return ((c_size + 1) << (mult + 2)) << bl;
}

int sdmmc_command(std::uint16_t cmd, std::uint32_t arg, std::uint32_t timeout_ms) {
  writel(kHost + 0x08, arg);
  writew(kHost + 0x0e, cmd);
  timer_restart();
  std::uint16_t st = 0, err = 0;
  bool timed_out = true;
  while (elapsed_ms() < timeout_ms) {
    st = readw(kHost + 0x30);
    err = readw(kHost + 0x32);
    // Ends on command complete (bit 0), the error summary (bit 15) or any error bit; success needs
    // bit 0 with neither of the others.
    if (err != 0 || (st & 0x8001u)) {
      timed_out = false;
      break;
    }
  }
  writew(kHost + 0x30, st);
  writew(kHost + 0x32, err);
  if (!timed_out && err == 0 && !(st & 0x8000u)) return 0;
  uart_puts("sdmmc_command( 0x");
  uart_puthex(cmd);
  uart_puts(" ) timeout\r\n");
  if (err != 0) {
    // Resets only the command side of the host, so that its inhibit bit drops and the next command
    // can go out.
    writeb(kHost + 0x2f, 2);
    wait_until([] { return (readl(kHost + 0x24) & 1u) == 0; });
    uart_puts("sdmmc_command( 0x");
    uart_puthex(cmd);
    uart_puts(" ) failed\r\n");
  }
  return -1;
}

int sdmmc_init(int media, int kind) {
  writel(kTimerCtrl, readl(kTimerCtrl) & ~0xfu);
  writel(kT1Reload, 0xffffffffu);
  writel(kTimerBase + 0x08, 0);
  writel(kTimerBase + 0x0c, 0);
  if (media == 3) {
    writel(0x7000e018u, 0x1f);
    writel(0x7000e02cu, 0x1f);
    writel(0x60001000u, readl(0x60001000u) & ~1u);
  } else if (media == 11) {
    writel(0x7000e018u, 0x7e1);
    writel(0x7000e02cu, 0x1fe1);
    writel(0x60001000u, readl(0x60001000u) | 1u);
  }
  timer_restart();
  while (elapsed_ms() < 3) {
  }
  writel(0x60001080u, readl(0x60001080u) | 0x30000000u);
  host_reset();
  if (media != 3 && media != 11) return -13;
  if (media == 3 && !(readl(kHost + 0x24) & (1u << 16))) {
    uart_puts("No card present.\r\n");
    return -13;
  }
  g_card = sdmmc_card_t{};
  g_card.clock_div = 0x100;
  int r = -1;
  for (;;) {
    r = attempt(media, kind);
    if (r == 0) return 0;
    // With retries starting at 0 this allows four attempts in all.
    if (g_card.retries > 2) {
      uart_puts("sdmmc init fail\r\n");
      return r;
    }
    ++g_card.retries;
    host_reset();
  }
}

// These two issue a single DMA command, so the buffer must lie in one window; the calls below them
// cut the work at window boundaries.
int sdmmc_read_sector(std::uint32_t s, std::uint32_t n, std::uint32_t b) { return transfer(false, s, n, b); }
int sdmmc_write_sector(std::uint32_t s, std::uint32_t n, std::uint32_t b) { return transfer(true, s, n, b); }
int sdmmc_read_sectors(std::uint32_t s, std::uint32_t n, std::uint32_t b) { return walk(false, s, n, b); }
int sdmmc_write_sectors(std::uint32_t s, std::uint32_t n, std::uint32_t b) { return walk(true, s, n, b); }
int sdmmc_read(std::uint32_t s, std::uint32_t n, std::uint32_t b) { return split(false, s, n, b); }
int sdmmc_write(std::uint32_t s, std::uint32_t n, std::uint32_t b) { return split(true, s, n, b); }
std::uint32_t sdmmc_get_total_sectors() { return static_cast<std::uint32_t>(g_card.capacity / 512); }
const sdmmc_card_t& sdmmc_card() { return g_card; }

int sm_init(int media) {
  g_sm = sm_table_t{};
  g_sm.sector_size = 512;
  g_sm.media = static_cast<std::uint32_t>(media);
  int r = -1;
  if (media < 0) return media;
  if (media == 3 || media == 11) {
    r = sdmmc_init(media, 0);
    g_sm.total = r == 0 ? sdmmc_get_total_sectors() : 0;
  }
  const std::uint32_t t = g_sm.total;
  if (r == 0 && t != 0) {
    auto& p = g_sm.part;
    p[12] = {t - 512, 512};
    p[11] = {t - 1536, 1024};
    // Each filled area starts where the one before it ends: 4 + 512 = 516, 516 + 512 = 1028, and
    // so on up to 27652 + 10240 = 37892.
    p[0] = {0, 4};
    p[1] = {4, 512};
    p[2] = {516, 512};
    p[3] = {0, 0};
    p[4] = {1028, 12288};
    p[5] = {0, 0};
    p[6] = {0, 0};
    p[7] = {13316, 10240};
    p[8] = {23556, 4096};
    p[9] = {27652, 10240};
    const bool aligned = media == 3 || media == 11 || media == 4;
    const std::uint32_t f = aligned ? 40960 : 37892;
    p[13] = {f, 10240};
    // A card smaller than the areas kept at its end must not wrap the check.
    if (t <= 1536 || f + 10240 >= t - 1536) {
      r = -1;
    } else {
      // With f at 40960, c is 2048 and entry 10 starts at 57344, a multiple of 8192. Its length of
      // t - 58880 ends it at t - 1536, where entry 11 begins.
      const std::uint32_t c = (f + 2048) & 0x1fffu;
      if (aligned && c != 0) p[10] = {f + 0x4800 - c, t - 512 - f + c - 0x4c00};
      else p[10] = {f + 10240, t - 512 - f - 0x2c00};
      g_sm.initialised = 1;
      return 0;
    }
  }
  uart_puts("Secotr-Media initial failure: ");
  uart_putdec(static_cast<std::uint32_t>(media));
  uart_puts("\r\n");
  return r;
}

const sm_table_t& sm_get_table() { return g_sm; }
const sm_part_t* sm_get_part(int id) { return id >= 0 && id < kSmParts ? &g_sm.part[static_cast<std::size_t>(id)] : nullptr; }

// A failed run of whole sectors stands: a good tail transfer after it must
// not make the bytes look complete.
int sm_read_bytes(std::uint32_t s, std::uint32_t buf, std::uint32_t len) {
  const std::uint32_t n = len / 512, tail = len % 512;
  // A len of 1300 makes two whole sectors and a tail of 276 bytes; a len of 0 moves nothing and
  // returns -1.
  int r = n ? sdmmc_read(s, n, buf) : -1;
  if (n && r < 0) return r;
  if (tail) {
    // The tail goes through a sector of its own, since reading straight into buf would overwrite
    // the bytes after len.
    r = sdmmc_read(s + n, 1, kSmSector);
    if (r == 0) mem_copy(dram(buf + n * 512, tail), dram(kSmSector, tail), tail);
  }
  return r;
}

int sm_write_bytes(std::uint32_t s, std::uint32_t buf, std::uint32_t len) {
  const std::uint32_t n = len / 512, tail = len % 512;
  int r = n ? sdmmc_write(s, n, buf) : -1;
  if (n && r < 0) return r;
  if (tail) {
    // The rest of the last sector is zeros, not whatever the buffer held.
    mem_zero(dram(kSmSector, 512), 512);
    mem_copy(dram(kSmSector, tail), dram(buf + n * 512, tail), tail);
    r = sdmmc_write(s + n, 1, kSmSector);
  }
  return r;
}

int sm_clear_sectors(std::uint32_t s, std::uint32_t count) {
  mem_zero(dram(kSmSector, 512), 512);
  int sum = 0;
  // Goes on after a failure; the sum is 0 only if every write succeeded.
  for (std::uint32_t i = 0; i < count; ++i) sum += sdmmc_write(s + i, 1, kSmSector);
  return sum;
}

int sm_fill_boot_param(int kind, std::uint32_t params) {
  std::uint8_t* p = dram(params, 128);
  // Cleared before kind is judged, so an unknown kind leaves 128 zero bytes and returns -1. The
  // partition values below come from g_sm, which sm_init fills.
  mem_zero(p, 128);
  std::uint32_t load;
  switch (kind) {
    case 2: load = 0xc0000000u; break;
    case 3:
    case 4: load = 0xc0100000u; break;
    default: return -1;
  }
  const sm_part_t& e = g_sm.part[static_cast<std::size_t>(kind)];
  auto put = [&](std::uint32_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[off + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0x00, 0x90abc314u);
  put(0x08, 256);
  put(0x70, e.first);
  put(0x74, e.count);
  put(0x78, load);
  return 0;
}

// Clears the state in memory only; no host register is written.
void sdmmc_reset_state() {
  g_card = sdmmc_card_t{};
  g_mmc_rca = 1;
  g_sm = sm_table_t{};
}

}  // namespace boot
