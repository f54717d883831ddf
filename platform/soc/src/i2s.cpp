#include "soc/i2s.h"

#include <algorithm>

#include "soc/vic.h"

namespace soc {

namespace {
constexpr std::uint32_t kTxStatus = 0x28, kRxStatus = 0x34, kRxData = 0x38, kTxCount = 0x3c, kRxCount = 0x40;
constexpr std::uint64_t kMclkPerFrame = 256;

// Whole frames of a sample clock at hz / 256 in dt (no overflow for hours).
std::uint64_t frames_in(sim::Time dt, std::uint64_t hz) {
  std::uint64_t q = dt / sim::kSec, r = dt % sim::kSec;
  return (q * hz + r * hz / sim::kSec) / kMclkPerFrame;
}

// The time from the clock's start at which frame k (1-based count) is in.
sim::Time time_of(std::uint64_t k, std::uint64_t hz) {
  std::uint64_t s = k * kMclkPerFrame;
  return (s / hz) * sim::kSec + ((s % hz) * sim::kSec + hz - 1) / hz;
}
}  // namespace

I2s::I2s(Vic* vic, Dma* dma, Clock mclk) : vic_(vic), dma_(dma), mclk_(std::move(mclk)) {
  if (dma_ != nullptr) dma_->attach_port(kRxPort, &rx_port_);
  wake_.set([this] {
    if (dma_ != nullptr) dma_->port_changed();
  });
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
    std::uint64_t drop = (words - kFifo + 1) & ~std::uint64_t{1};
    taken_words_ += drop;
    lost_frames_ += drop / 2;
    words -= drop;
  }
  return words;
}

std::uint32_t I2s::next_rx_word() {
  std::uint64_t frame = taken_words_ / 2;
  if (frame != cached_frame_) {
    cached_lr_[0] = cached_lr_[1] = 0;
    std::uint64_t hz = mclk();
    if (source_) source_(frame, static_cast<std::uint32_t>(hz / kMclkPerFrame), cached_lr_);
    cached_frame_ = frame;
  }
  std::int16_t v = cached_lr_[taken_words_++ % 2];
  return static_cast<std::uint16_t>(v);
}

bool I2s::RxPort::dma_ready(std::uint32_t n) {
  I2s& s = *i_;
  if (!s.rx_on_) return false;
  std::uint64_t need = (n + 3) / 4;
  std::uint64_t have = s.rx_waiting();
  s.draining_ = true;
  if (have >= need) return true;
  std::uint64_t hz = s.mclk();
  if (hz != 0) {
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
      std::uint32_t v = tx_status_;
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
      if (rx_count_ > 0 && !streaming_) --rx_count_;
      return static_cast<std::uint32_t>(rx_reads_);
    case kTxCount: return tx_count_;
    case kRxCount:
      if (rx_on_) return static_cast<std::uint32_t>(std::min<std::uint64_t>(kFifo, rx_waiting()));
      return streaming_ ? kFifo : rx_count_;
    default: return regs_[offset / 4];
  }
}

void I2s::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  offset &= 0xfcu;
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
