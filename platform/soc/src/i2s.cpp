#include "soc/i2s.h"

#include <algorithm>

#include "soc/vic.h"

namespace soc {

namespace {
constexpr std::uint32_t kTxStatus = 0x28, kRxStatus = 0x34, kRxData = 0x38, kTxCount = 0x3c, kRxCount = 0x40;
}  // namespace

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
      if (rx_count_ > 0 && !streaming_) --rx_count_;
      return static_cast<std::uint32_t>(rx_reads_);
    case kTxCount: return tx_count_;
    case kRxCount: return streaming_ ? kFifo : rx_count_;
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
    default: regs_[offset / 4] = value;
  }
}

}  // namespace soc
