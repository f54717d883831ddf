/*
 * Drives a NAND flash controller and its DMA channel through memory-mapped registers. nand_detect
 * reads the chip id, picks a row of the chip table and fills the shared g_info; nand_init then
 * writes that state to the controller. The page, spare, erase and raw operations take address,
 * length and control word from g_info, so it must be filled before they run. Data moves either by
 * register-mode DMA, split into a start and a finish step, or by one descriptor in DRAM.
 * Operations return 0 on success and -1 on an error or timeout.
 */
#include "boot/nand.h"

#include "boot/console.h"
#include "boot/gpio.h"
#include "boot/memmap.h"
#include "boot/rct.h"
#include "boot/wait.h"
#include "soc/bus.h"
#include "soc/dram.h"

namespace boot {

namespace {
constexpr std::uint32_t kFio = 0x60001000u;
constexpr std::uint32_t kFioCtrl = kFio + 0x000;
constexpr std::uint32_t kFsDmaCtrl = kFio + 0x080;
constexpr std::uint32_t kFsDmaAddr = kFio + 0x084;
constexpr std::uint32_t kFsDmaStatus = kFio + 0x08c;
constexpr std::uint32_t kNandCtrl = kFio + 0x120;
constexpr std::uint32_t kNandCmd = kFio + 0x124;
constexpr std::uint32_t kNandTiming = kFio + 0x128;
constexpr std::uint32_t kNandStatus = kFio + 0x140;
constexpr std::uint32_t kNandId = kFio + 0x144;
constexpr std::uint32_t kNandInt = kFio + 0x150;
constexpr std::uint32_t kFifo = 0x60000000u;

constexpr std::uint32_t kDma = 0x60005000u;
constexpr std::uint32_t kChCtrl = kDma + 0x300;
constexpr std::uint32_t kChSrc = kDma + 0x304;
constexpr std::uint32_t kChDst = kDma + 0x308;
constexpr std::uint32_t kChStatus = kDma + 0x30c;
constexpr std::uint32_t kChDesc = kDma + 0x380;
constexpr std::uint32_t kChInt = kDma + 0x3f0;

constexpr std::uint32_t kPinCfg = 0x6000b04cu;
constexpr int kWpLine = 39;
constexpr int kCeLines[3] = {47, 52, 53};

constexpr std::uint32_t kDmaError = 0x06000000u;
// These codes share a register word with the page address. Page sizes are 512 or 2048, so the low
// bits of an address are zero and an OR joins the two.
constexpr std::uint32_t kCmdId1 = 0x2, kCmdReadId = 0xa, kCmdErase = 0x9, kCmdStatus = 0xc;

// Every controller wait is bounded: a controller that never answers makes
// the operation fail instead of hanging the program.
constexpr int kWaitPolls = 2000000;

nand_info_t g_info{};

template <class Done>
bool wait_until(Done done) {
  return poll_until(kWaitPolls, done);
}

// Bit 0 is cleared once seen, so that the next command's wait cannot be satisfied by this one's
// completion. On a timeout the register is left as it is.
bool wait_cmd_done() {
  if (!wait_until([] { return (readl(kNandInt) & 1u) != 0; })) return false;
  writel(kNandInt, 0);
  return true;
}

// Read status after a program or erase: -1 when the chip reports a failure.
int check_status() {
  writel(kNandCmd, kCmdStatus);
  if (!wait_cmd_done()) return -1;
  return (readl(kNandStatus) & 1u) ? -1 : 0;
}

std::uint32_t ceil_blocks(std::uint32_t bytes, std::uint32_t block) { return (bytes + block - 1) / block; }

// Rounds a time in nanoseconds up to whole clock periods, at least one: 12 ns at a 9 ns period
// gives 2, and 0 ns gives 1. The result must fit in a byte.
std::uint8_t cycles(std::uint32_t t, std::uint32_t period) {
  std::uint32_t n = (t + period - 1) / period;
  return n == 0 ? 1 : static_cast<std::uint8_t>(n);
}
// Takes one off the rounded-up count, except that a single cycle stays 1: 100 ns at 9 ns is 12
// cycles, so 11, and 10 ns is 2 cycles, so 1. t must be nonzero, as it is in the six timing
// entries that come through here.
std::uint8_t cycles_less_one(std::uint32_t t, std::uint32_t period) {
  std::uint32_t n = (t + period - 1) / period;
  return n == 1 ? 1 : static_cast<std::uint8_t>(n - 1);
}

// Keeps a transfer inside one block: with 64 pages, page 60 takes a count of 4 but not 5. Page and
// count are bounded first, so their sum cannot wrap.
bool args_ok(std::uint32_t page, std::uint32_t count, std::uint32_t buf) {
  std::uint32_t ppb = g_info.pages_per_block;
  return page < ppb && count >= 1 && count <= ppb && buf != 0 && page + count <= ppb;
}

// Register-mode DMA between the flash FIFO and DRAM.
void start_register_dma(bool program, std::uint32_t addr, std::uint32_t len, std::uint32_t buf) {
  writel(kChStatus, 0);
  writel(kChSrc, program ? buf : kFifo);
  writel(kChDst, program ? kFifo : buf);
  // The channel is armed before the flash side, so it is ready when the FIFO starts to move. Bit
  // 31 is set in both control words, and finish_register_program waits for both to drop.
  writel(kChCtrl, len | (program ? 0x9e800000u : 0xae800000u));
  writel(kFsDmaAddr, addr);
  writel(kFsDmaCtrl, len | (program ? 0xc6800000u : 0x86800000u));
}

int finish_register_read() {
  if (!wait_until([] { return (readl(kChInt) & 1u) != 0; })) return -1;
  writel(kChInt, 0);
  // The channel may drain the FIFO before the controller posts its status.
  if (!wait_until([] { return readl(kFsDmaStatus) != 0; })) return -1;
  std::uint32_t st = readl(kFsDmaStatus);
  writel(kFsDmaStatus, 0);
  if (st & kDmaError) return -1;
  return wait_cmd_done() ? 0 : -1;
}

// One poll waits for five conditions together: both interrupt bits, status bit 24 and bit 31 gone
// from both DMA control words. The steps after it run on a timeout too, so kWpLine goes low in
// either case.
int finish_register_program() {
  bool done = wait_until([] {
    return (readl(kNandInt) & 1u) && (readl(kChInt) & 1u) && !(readl(kChCtrl) & 0x80000000u) &&
           (readl(kFsDmaStatus) & (1u << 24)) && !(readl(kFsDmaCtrl) & 0x80000000u);
  });
  std::uint32_t st = readl(kFsDmaStatus);
  writel(kNandInt, 0);
  writel(kFsDmaStatus, 0);
  writel(kChInt, 0);
  gpio_drive_low(kWpLine);
  if (!done || (st & kDmaError)) return -1;
  return check_status();
}

// Descriptor-mode DMA: the driver's one descriptor in the boot data area.
int descriptor_transfer(bool program, std::uint32_t addr, std::uint32_t len, std::uint32_t buf,
                        std::uint32_t fio_ctrl, std::uint32_t nand_ctrl) {
  if (bare_clock_stopped()) return -1;  // nothing would ever complete
  auto* d = static_cast<std::uint8_t*>(dram_span(kNandDescAddr, 0x24));
  const std::uint32_t report = kNandDescAddr + 0x20;
  using W = std::uint32_t;
  // Source, destination, a zero word, the report address, the length and the control word. They
  // are stored byte by byte, low byte first, whatever the byte order of the host.
  const W words[6] = {program ? buf : kFifo, program ? kFifo : buf, 0, report, len, program ? 0x01760003u : 0x01b60003u};
  for (int i = 0; i < 6; ++i)
    for (int b = 0; b < 4; ++b) d[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  // A report left from the last transfer could still have bit 22 set and satisfy its part of the
  // poll below.
  for (int b = 0; b < 4; ++b) d[0x20 + b] = 0;
  if (program) gpio_drive_high(kWpLine);
  writel(kFioCtrl, fio_ctrl);
  writel(kNandCtrl, nand_ctrl);
  // The descriptor must be complete in DRAM before its address is handed over and the channel
  // started; the flash DMA starts last.
  writel(kChDesc, kNandDescAddr);
  writel(kChCtrl, 0xc0000000u);
  writel(kFsDmaAddr, addr);
  writel(kFsDmaCtrl, len | (program ? 0xc6800000u : 0x86800000u));
  bool done = wait_until([&] {
    std::uint32_t rep = static_cast<std::uint32_t>(d[0x20]) | d[0x21] << 8 | d[0x22] << 16 |
                        static_cast<std::uint32_t>(d[0x23]) << 24;
    return (readl(kNandInt) & 1u) && readl(kFsDmaStatus) != 0 && (rep & (1u << 22)) && (readl(kChInt) & 1u);
  });
  std::uint32_t st = readl(kFsDmaStatus);
  writel(kNandInt, 0);
  writel(kFsDmaStatus, 0);
  writel(kChInt, 0);
  writel(kChStatus, 0);
  if (program) gpio_drive_low(kWpLine);
  if (!done || (st & kDmaError)) return -1;
  return program ? check_status() : 0;
}

void select_chip_pins(std::uint32_t chips) {
  for (std::uint32_t i = 0; i + 1 < chips && i < 3; ++i) gpio_set_hw_func(kCeLines[i]);
}
}  // namespace

nand_info_t& nand_info() { return g_info; }

void nand_reset_state() { g_info = nand_info_t{}; }

// An exact id match beats a match on the upper 16 bits, and the default row serves ids that match
// neither. chip_count is called only for 0xecd35195, whose rows are told apart by their number of
// chips.
const nand_chip_desc_t* nand_select_desc(std::uint32_t id, std::uint32_t (*chip_count)(const nand_chip_desc_t*)) {
  const nand_chip_desc_t* def = &nand_default_desc();
  if (id == 0xecdc1095u || (id >> 16) == 0xecdcu) return def;
  const nand_chip_desc_t* first = nullptr;
  for (int r = 0; r < kNandChipRows && first == nullptr; ++r)
    if (nand_chip_row(r)->id_word() == id) first = nand_chip_row(r);
  if (first != nullptr) {
    if (id != 0xecd35195u) return first;
    std::uint32_t n = chip_count(first);
    // Three rows share this id, with 1, 4 and 2 chips. A count that none of them has, such as 3,
    // falls back to the single-chip row.
    for (std::uint32_t want : {n, 1u})
      for (int r = 0; r < kNandChipRows; ++r)
        if (nand_chip_row(r)->id_word() == id && nand_chip_row(r)->chips == want) return nand_chip_row(r);
    return def;
  }
  for (int r = 0; r < kNandChipRows; ++r)
    if ((nand_chip_row(r)->id_word() >> 16) == (id >> 16)) return nand_chip_row(r);
  return def;
}

std::array<std::uint32_t, 6> nand_timing_words(const nand_chip_desc_t& d, std::uint32_t nand_hz) {
  std::uint32_t p = nand_hz ? 1000000000u / nand_hz : 1;
  if (p == 0) p = 1;
  auto k = [&](int w) { return static_cast<std::uint32_t>(cycles(d.timing[static_cast<std::size_t>(w - 29)], p)); };
  auto k1 = [&](int w) {
    return static_cast<std::uint32_t>(cycles_less_one(d.timing[static_cast<std::size_t>(w - 29)], p));
  };
  // Four byte-wide cycle counts go into each register, three into the last. Times of 12, 12, 20
  // and 12 ns at a 9 ns period make 2, 2, 3 and 2, so 0x02020302.
  return {k(29) << 24 | k(30) << 16 | k(31) << 8 | k(32),
          k(33) << 24 | k(34) << 16 | k(35) << 8 | k(36),
          k(37) << 24 | k(38) << 16 | k1(39) << 8 | k(40),
          k(41) << 24 | k(42) << 16 | k1(43) << 8 | k1(44),
          k1(45) << 24 | k(46) << 16 | k(47) << 8 | k(48),
          k(49) << 16 | k1(50) << 8 | k1(51)};
}

void nand_default_layout(nand_info_t* in) {
  // With blocks of 0x20000 bytes, entry 0 is block 0, entry 1 blocks 1 and 2, entry 2 blocks 3 and
  // 4; entry 4 starts at 5 with 48 blocks, entry 7 at 53 with 40 and entry 8 at 93 with 16.
  const std::uint32_t b = in->block_bytes();
  auto& p = in->part;
  p[0] = {0, ceil_blocks(2048, b)};
  p[1] = {p[0].count, ceil_blocks(0x40000, b)};
  p[2] = {p[0].count + p[1].count, ceil_blocks(0x40000, b)};
  p[3] = {p[0].count + p[1].count + p[2].count, 0};
  p[4] = {p[3].first, ceil_blocks(0x600000, b)};
  p[5] = {0, 0};
  p[6] = {0, 0};
  p[7] = {p[4].first + p[4].count, ceil_blocks(0x500000, b)};
  p[8] = {p[7].first + p[7].count, ceil_blocks(0x200000, b)};
  for (int i : {4, 7, 8})
    if (p[static_cast<std::size_t>(i)].count == 0) p[static_cast<std::size_t>(i)].first = 0;
}

// Reads the id at the address where each chip would begin and counts matches up to the first miss.
// The chip-enable pins are borrowed for this, so two registers of their bank are saved first and
// restored at the end.
std::uint32_t nand_count_chips(std::uint32_t id, const nand_chip_desc_t* d) {
  const std::uint32_t bank1 = gpio_bank_base(32);
  const std::uint32_t func = readl(bank1 + 0x18), mask = readl(bank1 + 0x28);
  writel(kPinCfg, readl(kPinCfg) | 4u);
  gpio_set_hw_func(kCeLines[0]);
  if (d->chips > 2) {
    gpio_set_hw_func(kCeLines[1]);
    gpio_set_hw_func(kCeLines[2]);
  }
  std::uint32_t n = 0;
  for (std::uint32_t pos = 0; pos < 4; ++pos) {
    std::uint32_t a = pos * d->blocks_per_chip() * d->pages_per_block * d->page_size;
    // Bits 2 and 3 are forced to 2, the code nand_init uses for more than two chips, whatever the
    // row says.
    std::uint32_t ctrl = (d->control & 0x0ffffff3u) | 0x00800008u;
    if (a & 0x80000000u) ctrl |= 0xf0000000u;
    writel(kNandCtrl, ctrl);
    writel(kNandCmd, a | kCmdReadId);
    if (!wait_cmd_done() || readl(kNandId) != id) break;
    ++n;
  }
  writel(bank1 + 0x18, func);
  writel(bank1 + 0x28, mask);
  return n;
}

namespace {
// nand_select_desc hands its callback only a row, so the id to probe for travels through this
// variable.
std::uint32_t g_detect_id = 0;
std::uint32_t count_for_detect(const nand_chip_desc_t* d) { return nand_count_chips(g_detect_id, d); }
}  // namespace

int nand_detect() {
  writel(kNandCtrl, readl(kNandCtrl) | (1u << 23));
  writel(kNandCmd, kCmdId1);
  wait_cmd_done();
  std::uint32_t id = 0;
  for (int tries = 0; tries < 5 && id == 0; ++tries) {
    writel(kNandCmd, kCmdReadId);
    wait_cmd_done();
    id = readl(kNandId);
  }
  g_detect_id = id;
  const nand_chip_desc_t* d = nand_select_desc(id, count_for_detect);
  // The default row is recognised by its address and taken as one chip without probing. When a
  // probe counts no chip, g_info is still filled but the call returns -1.
  std::uint32_t chips = d == &nand_default_desc() ? 1 : nand_count_chips(id, d);
  nand_info_t& in = g_info;
  in.control = d->control;
  in.timing = nand_timing_words(*d, get_nand_clk_freq());
  in.chips = chips;
  in.blocks_per_chip = d->blocks_per_chip();
  in.page_size = d->page_size;
  in.spare_size = d->spare_size;
  in.pages_per_block = d->pages_per_block;
  in.addr_mode = d->addr_mode;
  nand_default_layout(&in);
  return chips == 0 ? -1 : 0;
}

void nand_init() {
  nand_info_t& in = g_info;
  writel(kFsDmaStatus, 0);
  writel(kFsDmaCtrl, 0x800000u);
  std::uint32_t code = in.chips <= 1 ? 0 : in.chips == 2 ? 1 : 2;
  if (in.chips <= 1) writel(kPinCfg, readl(kPinCfg) & ~4u);
  else writel(kPinCfg, readl(kPinCfg) | 4u);
  select_chip_pins(in.chips);
  in.control = (in.control & ~0xcu) | (code << 2);
  std::uint32_t f = readl(kFioCtrl);
  if (f & 2u) writel(kFioCtrl, (f & ~2u) | 1u);
  gpio_set_output(kWpLine);
  gpio_drive_low(kWpLine);
  writel(kNandCtrl, in.control);
  writel(kNandInt, 0);
  for (int i = 0; i < 6; ++i) writel(kNandTiming + 4u * static_cast<std::uint32_t>(i), in.timing[static_cast<std::size_t>(i)]);
}

std::uint32_t nand_page_addr(std::uint32_t block, std::uint32_t page) {
  const nand_info_t& in = g_info;
  // In mode 1 the block's low two bits stay lowest and its other bits start at bit 3: block 5,
  // page 1 gives 1 | 8 | 4, so page 13. The plain form with 64 pages per block gives 5 * 64 + 1 =
  // 321.
  if (in.addr_mode == 1) return ((block & 3u) | ((block >> 2) << 3) | (page << 2)) * in.page_size;
  return (block * in.pages_per_block + page) * in.page_size;
}

int nand_read_pages(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf) {
  if (bare_clock_stopped()) return -1;  // nothing would ever complete
  if (!args_ok(page, count, buf)) {
    uart_puts("ERR: parameter error in nand_read_pages()\r\n");
    return -1;
  }
  writel(kFioCtrl, 0x15);
  writel(kNandCtrl, g_info.control | 0x04080400u);
  start_register_dma(false, nand_page_addr(block, page), count * g_info.page_size, buf);
  return finish_register_read();
}

int nand_prog_pages(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf) {
  if (bare_clock_stopped()) return -1;  // nothing would ever complete
  if (!args_ok(page, count, buf)) {
    uart_puts("ERR: parameter error in nand_prog_pages()\r\n");
    return -1;
  }
  // Raised only after the arguments pass, since the early returns above do not lower it again.
  gpio_drive_high(kWpLine);
  writel(kFioCtrl, 0x11);
  writel(kNandCtrl, g_info.control | 0x04020000u);
  start_register_dma(true, nand_page_addr(block, page), count * g_info.page_size, buf);
  return finish_register_program();
}

int nand_read_spare(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf) {
  return descriptor_transfer(false, nand_page_addr(block, page), count * g_info.spare_size, buf, 0x10,
                             g_info.control | 0x0c000000u);
}

int nand_prog_spare(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf) {
  return descriptor_transfer(true, nand_page_addr(block, page), count * g_info.spare_size, buf, 0x10,
                             g_info.control | 0x0c000000u);
}

int nand_erase_block(std::uint32_t block) {
  if (bare_clock_stopped()) return -1;  // nothing would ever complete
  gpio_drive_high(kWpLine);
  writel(kFioCtrl, 0x01);
  writel(kNandCtrl, g_info.control);
  // An interrupt bit left over would end the wait below before the erase has finished.
  writel(kNandInt, 0);
  writel(kNandCmd, nand_page_addr(block, 0) | kCmdErase);
  bool done = wait_cmd_done();
  std::uint32_t st = readl(kFsDmaStatus);
  writel(kFsDmaStatus, 0);
  writel(kNandInt, 0);
  gpio_drive_low(kWpLine);
  if (!done || (st & kDmaError)) return -1;
  return check_status();
}

int nand_read_page_desc(std::uint32_t block, std::uint32_t page, std::uint32_t buf) {
  return descriptor_transfer(false, nand_page_addr(block, page), g_info.page_size, buf, 0x15,
                             g_info.control | 0x04080000u);
}

int nand_read_pages_desc(std::uint32_t block, std::uint32_t page, std::uint32_t count, std::uint32_t buf) {
  // Nothing to do counts as success here, unlike in nand_read_pages, which refuses both cases.
  if (count == 0 || buf == 0) return 0;
  return descriptor_transfer(false, nand_page_addr(block, page), count * g_info.page_size, buf, 0x15,
                             g_info.control | 0x04080000u);
}

int nand_prog_page_desc(std::uint32_t block, std::uint32_t page, std::uint32_t buf) {
  return descriptor_transfer(true, nand_page_addr(block, page), g_info.page_size, buf, 0x11,
                             g_info.control | 0x04020000u);
}

int nand_read_block_raw(std::uint32_t block, std::uint32_t bytes, std::uint32_t buf, int ecc) {
  writel(kFioCtrl, ecc ? 0x15 : 0x01);
  writel(kNandCtrl, ecc ? g_info.control | 0x04080000u : g_info.control);
  start_register_dma(false, nand_page_addr(block, 0), bytes, buf);
  if (finish_register_read() < 0) return -1;
  return check_status();
}

int nand_prog_block_raw(std::uint32_t block, std::uint32_t bytes, std::uint32_t buf, int ecc) {
  gpio_drive_high(kWpLine);
  writel(kFioCtrl, ecc ? 0x11 : 0x01);
  writel(kNandCtrl, ecc ? g_info.control | 0x04020000u : g_info.control);
  start_register_dma(true, nand_page_addr(block, 0), bytes, buf);
  return finish_register_program();
}

int nand_verify_bad_mark(std::uint32_t block) {
  const nand_info_t& in = g_info;
  const std::uint32_t s = in.pages_per_block * in.spare_size;
  const std::uint32_t zeros = 0xc0100000u + 2 * in.block_bytes();
  const std::uint32_t back = zeros + s;
  mem_zero(dram_span(zeros, s), s);
  for (std::uint32_t p = 0; p < in.pages_per_block; ++p) nand_prog_spare(block, p, 1, zeros);
  // Each page is read to the same address, so the byte tested below is the marker of the last page
  // read.
  for (std::uint32_t p = 0; p < in.pages_per_block; ++p) nand_read_spare(block, p, 1, back);
  if (*static_cast<std::uint8_t*>(dram_ptr(back + in.marker_offset())) != 0xff) return 0;
  uart_puts("\r\nmask bad block verify failed at block ");
  uart_putdec(block);
  uart_puts("\r\n");
  return -1;
}

}  // namespace boot
