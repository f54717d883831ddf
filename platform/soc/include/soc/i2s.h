// Model of the I2S controller at 0x6000a000 (interrupt lines 7 transmit and
// 8 receive, high level).
//
// A file of 32-bit registers except: 0x28 transmit status and 0x34 receive
// status (reading one clears it and lowers its line), 0x38 receive data
// (reading pops the receive FIFO), 0x3c and 0x40 the transmit and receive
// FIFO counts (read only), 0x24 control (bit 1 receive, bit 2 transmit).
// Every write is traced.
//
// Receive: while control bit 1 is set, the sample clock (audio master
// clock / 256) samples one frame of the source each period into the
// receive FIFO, two words a frame (left, then right), the 16-bit sample in
// the low half. The FIFO is the DMA port kRxPort: a transfer from it ends
// once its frames have been sampled. Frames that find the FIFO full (64
// words) while nothing drains it are lost. While receive is off the FIFO
// keeps what it held; the board (or a test) may fill it by hand.
//
// Transmit: the sample clock runs from power-on. Each period the speaker
// gets one frame: while control bit 2 is set, the next word of the
// transmit FIFO (one word a frame, left in the low half), else (or when the
// FIFO is empty) silence. The FIFO (64 words) is the DMA port kTxPort: a
// transfer into it waits for room. 0x28 bit 0 reads 1 while it is empty.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/sim.h"
#include "soc/bus.h"
#include "soc/dma.h"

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

  static constexpr std::uint32_t kRxPort = 0x6000a080u;
  static constexpr std::uint32_t kControl = 0x24;
  static constexpr std::uint32_t kTxPort = 0x6000a0c0u;
  static constexpr std::uint32_t kRxOn = 1u << 1;
  static constexpr std::uint32_t kTxOn = 1u << 2;

  // The frame of the microphone at sample-clock frame `frame` of a capture
  // (0 at the receive enable), sampled at `rate` Hz: left and right.
  using Source = std::function<void(std::uint64_t frame, std::uint32_t rate, std::int16_t lr[2])>;
  using Clock = std::function<std::uint64_t()>;  // master clock in Hz, 0 stopped
  // Frames played at `rate` Hz from the sample clock's frame `first` on
  // (counted from power-on), left and right interleaved.
  using Sink = std::function<void(std::uint64_t first, std::uint32_t rate, const std::int16_t* lr, std::size_t frames)>;

  explicit I2s(Vic* vic, Dma* dma = nullptr, Clock mclk = {});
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
  // Default: silence.
  void set_source(Source src) { source_ = std::move(src); }
  // Frames sampled since the receive enable, and those lost to a full FIFO.
  std::uint64_t rx_frames_sampled();
  std::uint64_t rx_frames_lost() const { return lost_frames_; }
  // Default: played frames go nowhere.
  void set_sink(Sink sink) { sink_ = std::move(sink); }
  // Plays every frame up to now into the sink.
  void play_to_now();
  std::uint32_t tx_fifo_words() const { return static_cast<std::uint32_t>(tx_fifo_.size()); }
  const std::vector<Write>& trace() const { return trace_; }

 private:
  class RxPort : public Dma::Port {
   public:
    explicit RxPort(I2s* i) : i_(i) {}
    bool dma_read(std::uint8_t* dst, std::uint32_t n) override;
    bool dma_write(const std::uint8_t*, std::uint32_t) override { return false; }
    bool dma_ready(std::uint32_t n) override;

   private:
    I2s* i_;
  };

  class TxPort : public Dma::Port {
   public:
    explicit TxPort(I2s* i) : i_(i) {}
    bool dma_read(std::uint8_t*, std::uint32_t) override { return false; }
    bool dma_write(const std::uint8_t* src, std::uint32_t n) override;
    bool dma_ready(std::uint32_t n) override;

   private:
    I2s* i_;
  };

  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t tx_clock_frames() const;
  void control_changed(std::uint32_t old_value, std::uint32_t value);
  std::uint64_t mclk() const { return mclk_ ? mclk_() : 0; }
  // Receive FIFO words waiting; frames past the FIFO's room are dropped
  // unless a transfer is draining it.
  std::uint64_t rx_waiting();
  std::uint32_t next_rx_word();

  Vic* vic_;
  Dma* dma_;
  Clock mclk_;
  Source source_;
  RxPort rx_port_{this};
  bool rx_on_ = false;
  bool draining_ = false;  // a transfer waits on the FIFO
  sim::Time base_time_ = 0;
  std::uint64_t base_frame_ = 0;  // frames sampled up to base_time_
  std::uint64_t base_hz_ = 0;
  std::uint64_t taken_words_ = 0;
  std::uint64_t lost_frames_ = 0;
  std::uint64_t cached_frame_ = ~std::uint64_t{0};
  std::int16_t cached_lr_[2] = {0, 0};
  sim::Event wake_;

  Sink sink_;
  TxPort tx_port_{this};
  bool tx_on_ = false;
  std::deque<std::uint32_t> tx_fifo_;
  sim::Time tx_base_time_ = 0;
  std::uint64_t tx_base_frame_ = 0;  // frames played up to tx_base_time_
  std::uint64_t tx_base_hz_ = 0;
  std::uint64_t tx_played_ = 0;      // frames handed to the sink
  std::uint64_t tx_pending_at_ = kNone;  // stream place of a transfer under way
  std::vector<std::int16_t> tx_batch_;
  sim::Event tx_wake_;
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
