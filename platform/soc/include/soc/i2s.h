// Model of the I2S controller at 0x6000a000 (interrupt lines 7 transmit and
// 8 receive, high level).
//
// A file of 32-bit registers except: 0x28 transmit status and 0x34 receive
// status (reading one clears it and lowers its line), 0x38 receive data
// (reading pops the receive FIFO), 0x3c and 0x40 the transmit and receive
// FIFO counts (read only). The samples themselves move by DMA, outside
// this model; the board (or a test) fills the receive FIFO, makes it keep
// filling, and raises status bits. Every write is traced.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vic;

class I2s : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x6000a000u;
  static constexpr int kTxLine = 7;
  static constexpr int kRxLine = 8;
  static constexpr std::uint32_t kFifo = 64;

  struct Write {
    sim::Time at;
    std::uint32_t offset;
    std::uint32_t value;
  };

  explicit I2s(Vic* vic) : vic_(vic) {}
  const char* name() const override { return "i2s"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // n more words in the receive FIFO (it holds kFifo at most).
  void fill_rx(std::uint32_t n);
  // A receive FIFO that refills as fast as it is read.
  void set_rx_streaming(bool on) { streaming_ = on; }
  void set_tx_count(std::uint32_t n) { tx_count_ = n; }
  void raise_tx_status(std::uint32_t bits);
  void raise_rx_status(std::uint32_t bits);
  std::uint32_t rx_count() const { return rx_count_; }
  std::uint64_t rx_reads() const { return rx_reads_; }
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xff) / 4]; }
  const std::vector<Write>& trace() const { return trace_; }

 private:
  Vic* vic_;
  std::array<std::uint32_t, 0x100 / 4> regs_{};
  std::uint32_t tx_status_ = 0;
  std::uint32_t rx_status_ = 0;
  std::uint32_t tx_count_ = 0;
  std::uint32_t rx_count_ = 0;
  std::uint64_t rx_reads_ = 0;
  bool streaming_ = false;
  std::vector<Write> trace_;
};

}  // namespace soc
