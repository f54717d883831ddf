/*
 * Models an SPI master that sends one frame at a time. A data write queues a word and calls
 * kick(), which starts a frame if the shifter is idle; when the frame time is over, frame_done()
 * logs the word, passes it to the selected slaves, stores their answer and kicks again until
 * nothing is left. Register writes that could let a frame start, or change the empty flag, also
 * end in kick().
 */
#include "soc/spi.h"

namespace soc {

namespace {
constexpr std::uint32_t kCtrl = 0x00, kRxFrames = 0x04, kEnable = 0x08, kSelect = 0x10, kBaud = 0x14;
constexpr std::uint32_t kTxThr = 0x18, kTxLevel = 0x20, kRxLevel = 0x24, kStatus = 0x28, kMask = 0x2c;
constexpr std::uint32_t kIsr = 0x30, kRawIsr = 0x34, kClear = 0x48, kData = 0x60;
constexpr std::uint32_t kTxEmpty = 1u << 0, kTxOverflow = 1u << 1, kRxUnderflow = 1u << 2, kRxOverflow = 1u << 3;
constexpr std::size_t kRxFifo = 16;
}  // namespace

// Bits per frame times the baud divisor, in input clocks: 8 bits with divisor 27 at 13.5 MHz take
// 216 clocks, or 16 microseconds. The result is at least 1, so a zero divisor still moves time
// forward.
sim::Time Spi::frame_time() const {
  std::uint64_t hz = clock_hz_ ? clock_hz_() : 0;
  std::uint64_t bits = (regs_[kCtrl / 4] & 0xfu) + 1;
  std::uint64_t div = regs_[kBaud / 4] & 0xffffu;
  if (hz == 0) hz = 13500000;
  sim::Time t = static_cast<sim::Time>(bits * div * sim::kSec / hz);
  return t == 0 ? 1 : t;
}

// The empty flag follows the FIFO level and is not latched: it drops again once the level exceeds
// the threshold.
void Spi::update_raw() {
  if (tx_.size() <= (regs_[kTxThr / 4] & 0xffu)) raw_ |= kTxEmpty;
  else raw_ &= ~kTxEmpty;
}

void Spi::kick() {
  update_raw();
  if (shift_.pending() || stuck_ || !running()) return;
  if (mode() == 2) {
    // Receive only: the frame count set at selection drives the clock, and all ones go out.
    if (rx_to_clock_ == 0) return;
    --rx_to_clock_;
    current_ = 0xffffu;
  } else {
    if (tx_.empty()) return;
    current_ = tx_.front();
    tx_.pop_front();
    update_raw();
  }
  // An injected fault: the word has left the FIFO but its frame never ends. Only clearing the
  // enable bit releases stuck_.
  if (sim::fault(fault_stuck_)) {
    stuck_ = true;
    return;
  }
  shift_.schedule_in(frame_time());
}

void Spi::receive(std::uint16_t sent) {
  std::uint32_t sel = regs_[kSelect / 4];
  std::uint16_t got = 0xffffu;
  // Each selected slave sees the word; if several answer, the highest-numbered one wins. With no
  // answer the line reads as all ones.
  for (int s = 0; s < kSlaves; ++s)
    if ((sel >> s) & 1u && responder_[static_cast<std::size_t>(s)]) got = responder_[static_cast<std::size_t>(s)](sent);
  if (mode() == 1) return;  // transmit only: nothing is kept
  if (rx_.size() >= kRxFifo) {
    raw_ |= kRxOverflow;
    return;
  }
  rx_.push_back(got);
}

void Spi::frame_done() {
  // A size field of 7 means 8 bits: (1 << 8) - 1 = 0xff.
  std::uint16_t mask = static_cast<std::uint16_t>((1u << ((regs_[kCtrl / 4] & 0xfu) + 1)) - 1u);
  std::uint16_t word = static_cast<std::uint16_t>(current_ & mask);
  if (mode() != 2) log_.push_back({sim::now(), regs_[kSelect / 4], word});
  SIM_TRACE(sim::kTraceDevice, "spi: frame 0x%04x to slaves 0x%02x", word, regs_[kSelect / 4]);
  receive(word);
  kick();
}

std::uint32_t Spi::read(std::uint32_t offset, int /*width*/) {
  offset &= 0xfcu;
  switch (offset) {
    case kTxLevel: return static_cast<std::uint32_t>(tx_.size());
    case kRxLevel: return static_cast<std::uint32_t>(rx_.size());
    case kStatus: {
      std::uint32_t v = 0;
      if (busy() || (running() && !tx_.empty())) v |= 1u;
      if (tx_.size() < kFifo) v |= 2u;
      if (tx_.empty()) v |= 4u;
      if (!rx_.empty()) v |= 8u;
      return v;
    }
    case kIsr: return raw_ & regs_[kMask / 4];
    case kRawIsr: return raw_;
    case kClear: {
      // Reading acknowledges the three latched errors; the empty flag stays, since it mirrors the
      // FIFO level.
      std::uint32_t v = raw_ & (kTxOverflow | kRxUnderflow | kRxOverflow);
      raw_ &= ~(kTxOverflow | kRxUnderflow | kRxOverflow);
      return v != 0;
    }
    case kData: {
      if (rx_.empty()) {
        raw_ |= kRxUnderflow;
        return 0;
      }
      std::uint16_t w = rx_.front();
      rx_.pop_front();
      return w;
    }
    default: return reg(offset);
  }
}

void Spi::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  offset &= 0xfcu;
  switch (offset) {
    case kTxLevel:
    case kRxLevel:
    case kStatus:
    case kIsr:
    case kRawIsr:
    case kClear: return;  // read only
    case kData:
      if (tx_.size() >= kFifo) {
        raw_ |= kTxOverflow;
        return;
      }
      tx_.push_back(static_cast<std::uint16_t>(value));
      kick();
      return;
    case kEnable:
      reg(offset) = value & 1u;
      if (!(value & 1u)) {
        // Disabling ends whatever was going on and empties the FIFOs.
        tx_.clear();
        rx_.clear();
        shift_.cancel();
        stuck_ = false;
        rx_to_clock_ = 0;
      }
      kick();
      return;
    case kSelect: {
      std::uint32_t old = reg(offset);
      reg(offset) = value & 0xffu;
      if (old == 0 && value != 0) level_at_select_ = tx_.size();
      // Loaded only when the selection goes from none to some; a register value of 3 clocks in 4
      // frames.
      if (old == 0 && value != 0 && mode() == 2) rx_to_clock_ = (regs_[kRxFrames / 4] & 0xffffu) + 1;
      kick();
      return;
    }
    default:
      reg(offset) = value;
      if (offset == kBaud || offset == kCtrl || offset == kTxThr) kick();
      return;
  }
}

}  // namespace soc
