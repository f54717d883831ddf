/*
 * Models an I2S port whose audio is worked out from simulated time rather than from per-sample
 * events. For sending, play_to_now catches up by draining the FIFO to the sink up to the current
 * frame. For receiving, the words waiting are the frames sampled so far, two words each, less the
 * words taken. A DMA port that isn't ready sets a timer, if its clock runs, for the moment it
 * should be, and the timer makes the DMA ask again.
 */
#include "soc/i2s.h"

#include <algorithm>

#include "soc/vic.h"

namespace soc {

namespace {
constexpr std::uint32_t kTxStatus = 0x28, kRxStatus = 0x34, kRxData = 0x38, kTxCount = 0x3c, kRxCount = 0x40;
constexpr std::uint64_t kMclkPerFrame = 256;

// Whole frames of a sample clock at hz / 256 in dt (no overflow for hours).
std::uint64_t frames_in(sim::Time dt, std::uint64_t hz) {
  // Whole seconds and the remainder are multiplied apart to keep the products small: 1.5 s at
  // 12288000 Hz gives 18432000 clocks, or 72000 frames.
  std::uint64_t q = dt / sim::kSec, r = dt % sim::kSec;
  return (q * hz + r * hz / sim::kSec) / kMclkPerFrame;
}

// The time from the clock's start at which frame k (1-based count) is in.
sim::Time time_of(std::uint64_t k, std::uint64_t hz) {
  // Rounds up, so that frames_in has reached k at the returned time; rounding down could wake the
  // DMA a tick early.
  std::uint64_t s = k * kMclkPerFrame;
  return (s / hz) * sim::kSec + ((s % hz) * sim::kSec + hz - 1) / hz;
}
}  // namespace

I2s::I2s(Vic* vic, Dma* dma, Clock mclk) : vic_(vic), dma_(dma), mclk_(std::move(mclk)) {
  if (dma_ != nullptr) dma_->attach_port(kRxPort, &rx_port_);
  if (dma_ != nullptr) dma_->attach_port(kTxPort, &tx_port_);
  auto wake = [this] {
    if (dma_ != nullptr) dma_->port_changed();
  };
  wake_.set(wake);
  tx_wake_.set(wake);
  tx_base_time_ = sim::now();
  tx_base_hz_ = this->mclk();
}

std::uint64_t I2s::tx_clock_frames() const {
  return tx_base_hz_ == 0 ? tx_base_frame_ : tx_base_frame_ + frames_in(sim::now() - tx_base_time_, tx_base_hz_);
}

void I2s::play_to_now() {
  // The span since the last call is played at the old rate, tx_base_hz_; a new clock takes over
  // only at the end.
  std::uint64_t hz = mclk();
  std::uint64_t upto = tx_clock_frames();
  // A transfer under way owns the frames from its place in the stream on:
  // they play once its words are in.
  if (tx_on_ && tx_pending_at_ != kNone) upto = std::min(upto, std::max(tx_played_, tx_pending_at_));
  if (upto > tx_played_) {
    auto rate = static_cast<std::uint32_t>(tx_base_hz_ / kMclkPerFrame);
    constexpr std::uint64_t kBatch = 4096;
    while (tx_played_ < upto) {
      std::uint64_t n = std::min(kBatch, upto - tx_played_);
      // Starts as silence, so frames that pass with the port off or the FIFO empty reach the sink
      // as zeros.
      tx_batch_.assign(2 * n, 0);
      for (std::uint64_t k = 0; k < n && tx_on_ && !tx_fifo_.empty(); ++k) {
        std::uint32_t w = tx_fifo_.front();
        tx_fifo_.pop_front();
        tx_batch_[2 * k] = static_cast<std::int16_t>(w & 0xffffu);
        tx_batch_[2 * k + 1] = static_cast<std::int16_t>(w >> 16);
      }
      if (sink_) sink_(tx_played_, rate, tx_batch_.data(), n);
      tx_played_ += n;
    }
  }
  // Off, the FIFO keeps its words while the clock runs on: a transfer
  // waiting for room stands behind them from now, not from when it asked.
  if (!tx_on_ && tx_pending_at_ != kNone) tx_pending_at_ = tx_played_ + tx_fifo_.size();
  if (hz != tx_base_hz_) {  // a new clock counts on from here
    // Must come before the base time and rate change, as it still counts with the old ones.
    tx_base_frame_ = tx_clock_frames();
    tx_base_time_ = sim::now();
    tx_base_hz_ = hz;
  }
}

bool I2s::TxPort::dma_ready(std::uint32_t n) {
  I2s& s = *i_;
  s.play_to_now();
  std::uint64_t need = (n + 3) / 4;
  // The place in the stream is fixed at the first ask and kept over retries while sending is on,
  // until dma_write clears it.
  if (s.tx_pending_at_ == kNone) s.tx_pending_at_ = s.tx_played_ + s.tx_fifo_.size();
  // The transfer ends once its last word has gone into the FIFO: when the
  // frames ahead of it and all but a FIFO of its own have played.
  std::uint64_t done_at = need > kFifo ? s.tx_pending_at_ + need - kFifo : 0;
  // Needs both room and elapsed time. With a FIFO of F words, a transfer of F + 100 words placed
  // at frame 1000 is done at frame 1100.
  if (s.tx_fifo_.size() + std::min<std::uint64_t>(need, kFifo) <= kFifo && s.tx_clock_frames() >= done_at) return true;
  if (s.tx_on_ && s.tx_base_hz_ != 0) {
    // The + 1 keeps the wake-up at a frame still to come.
    std::uint64_t frame = std::max(done_at, s.tx_clock_frames() + 1);
    if (s.tx_fifo_.size() + std::min<std::uint64_t>(need, kFifo) > kFifo)
      frame = std::max(frame, s.tx_played_ + s.tx_fifo_.size() + need - kFifo);
    s.tx_wake_.schedule_at(s.tx_base_time_ + time_of(frame - s.tx_base_frame_, s.tx_base_hz_));
  }
  return false;
}

bool I2s::TxPort::dma_write(const std::uint8_t* src, std::uint32_t n) {
  I2s& s = *i_;
  for (std::uint32_t k = 0; k + 4 <= n; k += 4)
    s.tx_fifo_.push_back(static_cast<std::uint32_t>(src[k]) | static_cast<std::uint32_t>(src[k + 1]) << 8 |
                         static_cast<std::uint32_t>(src[k + 2]) << 16 | static_cast<std::uint32_t>(src[k + 3]) << 24);
  // Cleared first, so that play_to_now no longer holds back the frames these words belong to.
  s.tx_pending_at_ = kNone;
  s.play_to_now();
  return true;
}

std::uint64_t I2s::rx_frames_sampled() {
  if (!rx_on_) return base_frame_;
  std::uint64_t hz = mclk();
  sim::Time t = sim::now();
  if (hz != base_hz_) {  // the clock changed: count on from here
    if (base_hz_ != 0) base_frame_ += frames_in(t - base_time_, base_hz_);
    base_time_ = t;
    base_hz_ = hz;
  }
  return hz == 0 ? base_frame_ : base_frame_ + frames_in(t - base_time_, hz);
}

std::uint64_t I2s::rx_waiting() {
  std::uint64_t words = 2 * rx_frames_sampled() - taken_words_;
  if (!draining_ && words > kFifo) {
    // Rounded up to an even count to keep the two channels paired: 3 words too many drop 4, that
    // is 2 frames.
    std::uint64_t drop = (words - kFifo + 1) & ~std::uint64_t{1};
    taken_words_ += drop;
    lost_frames_ += drop / 2;
    words -= drop;
  }
  return words;
}

std::uint32_t I2s::next_rx_word() {
  std::uint64_t frame = taken_words_ / 2;
  // The source is asked once per frame; the second word comes from the cache.
  if (frame != cached_frame_) {
    cached_lr_[0] = cached_lr_[1] = 0;
    std::uint64_t hz = mclk();
    if (source_) source_(frame, static_cast<std::uint32_t>(hz / kMclkPerFrame), cached_lr_);
    cached_frame_ = frame;
  }
  std::int16_t v = cached_lr_[taken_words_++ % 2];
  // Goes through 16 unsigned bits, so -1 reads as 0x0000ffff and isn't sign-extended.
  return static_cast<std::uint16_t>(v);
}

bool I2s::RxPort::dma_ready(std::uint32_t n) {
  I2s& s = *i_;
  if (!s.rx_on_) return false;
  std::uint64_t need = (n + 3) / 4;
  std::uint64_t have = s.rx_waiting();
  // Set after rx_waiting, so the first ask still drops overflow up to now; from here until
  // dma_read the FIFO limit is lifted.
  s.draining_ = true;
  if (have >= need) return true;
  std::uint64_t hz = s.mclk();
  if (hz != 0) {
    // With 10 words taken and 5 needed, word 15 arrives with frame 8.
    std::uint64_t frame = (s.taken_words_ + need + 1) / 2;  // the frame that completes it
    s.wake_.schedule_at(s.base_time_ + time_of(frame - s.base_frame_, hz));
  }
  return false;
}

bool I2s::RxPort::dma_read(std::uint8_t* dst, std::uint32_t n) {
  I2s& s = *i_;
  if (!s.rx_on_ || s.rx_waiting() < n / 4) return false;
  for (std::uint32_t k = 0; k + 4 <= n; k += 4) {
    std::uint32_t w = s.next_rx_word();
    for (int b = 0; b < 4; ++b) dst[k + static_cast<std::uint32_t>(b)] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  s.draining_ = false;
  return true;
}

void I2s::control_changed(std::uint32_t old_value, std::uint32_t value) {
  if (((old_value ^ value) & kTxOn) != 0) {
    // Plays the time up to now under the old on or off state, before tx_on_ changes.
    play_to_now();
    tx_on_ = (value & kTxOn) != 0;
    if (!tx_on_) tx_wake_.cancel();
    else if (dma_ != nullptr) dma_->port_changed();
  }
  bool was = (old_value & kRxOn) != 0, on = (value & kRxOn) != 0;
  if (on && !was) {
    rx_on_ = true;
    draining_ = false;
    base_time_ = sim::now();
    base_hz_ = mclk();
    base_frame_ = taken_words_ = lost_frames_ = 0;
    cached_frame_ = ~std::uint64_t{0};
    rx_count_ = 0;
    if (dma_ != nullptr) dma_->port_changed();
  } else if (was && !on) {
    // What was sampled stays in the FIFO for the firmware to drain.
    rx_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(kFifo, rx_count_ + rx_waiting()));
    // Must precede clearing rx_on_: once that is false, rx_frames_sampled just returns
    // base_frame_.
    base_frame_ = rx_frames_sampled();
    rx_on_ = false;
    wake_.cancel();
  }
}

void I2s::fill_rx(std::uint32_t n) { rx_count_ = std::min(kFifo, rx_count_ + n); }

void I2s::raise_tx_status(std::uint32_t bits) {
  tx_status_ |= bits;
  if (vic_ && tx_status_) vic_->set_line(kTxLine, true);
}

void I2s::raise_rx_status(std::uint32_t bits) {
  rx_status_ |= bits;
  if (vic_ && rx_status_) vic_->set_line(kRxLine, true);
}

std::uint32_t I2s::read(std::uint32_t offset, int /*width*/) {
  offset &= 0xfcu;
  switch (offset) {
    case kTxStatus: {
      play_to_now();
      // Bit 0 shows the FIFO as it is now; it isn't latched and doesn't raise the line. The
      // latched bits are cleared by this read, which also lowers the line.
      std::uint32_t v = tx_status_ | (tx_fifo_.empty() ? 1u : 0u);
      tx_status_ = 0;
      if (vic_) vic_->set_line(kTxLine, false);
      return v;
    }
    case kRxStatus: {
      std::uint32_t v = rx_status_;
      rx_status_ = 0;
      if (vic_) vic_->set_line(kRxLine, false);
      return v;
    }
    case kRxData:
      ++rx_reads_;
      if (rx_on_) return rx_waiting() > 0 ? next_rx_word() : 0;
      // With receiving off, the data returned is the running read count, and a read uses up one
      // word of rx_count_ unless streaming_ is set.
      if (rx_count_ > 0 && !streaming_) --rx_count_;
      return static_cast<std::uint32_t>(rx_reads_);
    case kTxCount:
      play_to_now();
      return tx_fifo_.empty() ? tx_count_ : static_cast<std::uint32_t>(tx_fifo_.size());
    case kRxCount:
      if (rx_on_) return static_cast<std::uint32_t>(std::min<std::uint64_t>(kFifo, rx_waiting()));
      return streaming_ ? kFifo : rx_count_;
    default: return regs_[offset / 4];
  }
}

void I2s::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  offset &= 0xfcu;
  // Logged before the offset is looked at, so writes to read-only registers appear in the trace
  // too.
  trace_.push_back({sim::now(), offset, value});
  SIM_TRACE(sim::kTraceDevice, "i2s: register 0x%02x = 0x%08x", offset, value);
  switch (offset) {
    case kTxStatus:
    case kRxStatus:
    case kRxData:
    case kTxCount:
    case kRxCount: return;  // read only
    case kControl: {
      std::uint32_t old = regs_[offset / 4];
      regs_[offset / 4] = value;
      control_changed(old, value);
      return;
    }
    default: regs_[offset / 4] = value;
  }
}

}  // namespace soc
