// Model of the flash I/O controller's register block at 0x60001000.
//
// Shared pins: module select 3 with control bit 0 clear routes them to SD
// slot 0, with bit 0 set to slot 1 (SDIO); any other selection leaves the SD
// host without a slot.
//
// NAND side (module select 0), with the chip behind it a NandDevice:
//   0x000 FIO control: bit 4 ECC on, bit 2 spare on reads (cleared by the
//         firmware at command done)
//   0x004 FIO status: bit 0 NAND command done (line 16 high while set)
//   0x080 FIO DMA control: bit 31 starts a NAND transfer when bits 28-29 are
//         0; bit 30 program (else read); bits 21-0 the byte count
//   0x084 FIO DMA address (low word of the flash byte address)
//   0x08c FIO DMA status: bit 24 done, bit 26 uncorrectable (line 17 high
//         while bits 24-26 are set; the firmware writes 0)
//   0x120 NAND control: bits 28-29 the bank (high word of the address), bits
//         26-27 ECC (01 main with ECC, 11 spare only), bits 18-19 / 16-17
//         spare mode of a read / program
//   0x124 NAND command: address OR command (2 reset, 7 copy-back, 9 erase,
//         10 read ID, 12 read status) starts it
//   0x140 NAND status: bit 6 ready, bit 0 the last program or erase failed
//   0x144 NAND ID, first byte in bits 31-24; 0x148 copy-back destination;
//   0x150 NAND interrupt: bit 0 command done, written 0 by the firmware
// Data moves through the DMA port at 0x60000000: the DMA channel reads a
// page run the controller fetched, or writes the bytes it programs.
//
// ECC: three bytes per 512-byte sector, at bytes 6-8 of the sector's 16-byte
// spare slice, written by programs in ECC mode and checked by reads in ECC
// mode. One flipped bit is corrected; more is uncorrectable (DMA status bit
// 26). An all-0xff sector has all-0xff ECC, so programming 0xff over a sector
// leaves it and its ECC as they are.
//
// Timing: 25 us per page read, 200 us per page program, 2 ms per erase, plus
// 25 ns per byte on the bus. Programs, erases and copy-backs fail while the
// write-protect line (GPIO 39) is low.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/sim.h"
#include "soc/bus.h"
#include "soc/dma.h"

namespace soc {

class Vic;

// The NAND chips on the controller: pages addressed linearly over all banks.
class NandDevice {
 public:
  virtual ~NandDevice() = default;
  virtual std::uint32_t page_size() const = 0;
  virtual std::uint32_t spare_size() const = 0;
  virtual std::uint32_t pages_per_block() const = 0;
  virtual std::uint64_t total_pages() const = 0;
  // The ID a read-ID command at this byte address answers; 0 where no chip
  // enable answers.
  virtual std::uint32_t read_id(std::uint64_t addr) = 0;
  // Main and spare bytes of a page; *uncorrectable set by an armed fault.
  virtual void read_page(std::uint64_t page, std::uint8_t* main, std::uint8_t* spare, bool* uncorrectable) = 0;
  // ANDs the bytes into the cells; false when the chip reports a failure.
  virtual bool program_page(std::uint64_t page, const std::uint8_t* main, const std::uint8_t* spare) = 0;
  virtual bool erase_block(std::uint64_t block) = 0;
};

// The controller's ECC of one 512-byte sector (24 bits; 0 for all 0xff).
std::uint32_t nand_ecc(const std::uint8_t* sector);
// Checks and corrects a sector against its stored (inverted) ECC bytes:
// 0 clean, 1 corrected, -1 uncorrectable.
int nand_ecc_check(std::uint8_t* sector, const std::uint8_t* stored);
// Writes the inverted ECC of a sector into bytes 6-8 of its slice.
void nand_ecc_store(const std::uint8_t* sector, std::uint8_t* slice);

class Fio : public Block, public Dma::Port {
 public:
  static constexpr std::uint32_t kBase = 0x60001000u;
  static constexpr std::uint32_t kDataPort = 0x60000000u;
  static constexpr int kCmdIrq = 16;
  static constexpr int kDmaIrq = 17;
  static constexpr sim::Time kReadTime = 25 * sim::kUs;
  static constexpr sim::Time kProgramTime = 200 * sim::kUs;
  static constexpr sim::Time kEraseTime = 2 * sim::kMs;
  static constexpr sim::Time kCmdTime = 5 * sim::kUs;
  static constexpr sim::Time kBusPerByte = 25 * sim::kNs;

  // write_enabled reads the write-protect line (GPIO 39).
  Fio(Vic* vic, std::function<bool()> write_enabled);
  const char* name() const override { return "fio"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xfff) / 4]; }
  // Module select of the DMA control register (0 NAND, 3 SD slot...).
  std::uint32_t module_select() const { return (peek(0x080) >> 28) & 3u; }
  // The SD slot the pins lead to now: 0, 1, or -1 for none.
  int sd_slot() const;
  // Called with the new SD slot whenever the selection changes.
  void on_route(std::function<void(int slot)> fn) { on_route_ = std::move(fn); }

  // The NAND chips fitted (none: commands complete, IDs read 0, transfers
  // move 0xff and programs fail).
  void attach_nand(NandDevice* dev) { nand_ = dev; }
  NandDevice* nand() const { return nand_; }

  // The DMA port at 0x60000000.
  bool dma_read(std::uint8_t* dst, std::uint32_t n) override;
  bool dma_write(const std::uint8_t* src, std::uint32_t n) override;

 private:
  enum class Area { kMain, kMainEcc, kSpare };
  void nand_command(std::uint32_t value);
  void nand_dma_start(std::uint32_t value);
  void run_program();
  void finish_command(std::uint32_t status);
  void finish_dma(std::uint32_t dma_status);
  void update_lines();
  Area area() const;
  std::uint64_t linear(std::uint32_t low) const;

  Vic* vic_;
  std::function<bool()> write_enabled_;
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
  std::function<void(int)> on_route_;
  int slot_ = 0;  // the pins lead to SD slot 0 out of reset
  NandDevice* nand_ = nullptr;

  // DMA transfer in progress.
  bool xfer_busy_ = false;
  bool xfer_program_ = false;
  Area xfer_area_ = Area::kMain;
  std::uint64_t xfer_addr_ = 0;
  std::uint32_t xfer_len_ = 0;
  std::vector<std::uint8_t> fifo_;
  std::uint32_t fifo_pos_ = 0;
  // One page and its spare as a transfer moves them, kept between
  // transfers (a boot reads thousands of pages).
  std::vector<std::uint8_t> page_buf_, spare_buf_;
  bool data_in_ = false;  // a program's bytes have arrived
  sim::Event cmd_done_;
  sim::Event dma_done_;
  std::uint32_t pending_status_ = 0;
  std::uint32_t pending_dma_status_ = 0;
};

}  // namespace soc
