/*
 * Models an Ethernet controller: MAC registers, a PHY behind a management interface, and a DMA
 * engine that works through descriptor rings in guest memory. Sending runs from tx_kick, which
 * copies one frame and starts a timer, to tx_finish, which writes the descriptor back, hands the
 * frame on and kicks again until a descriptor isn't owned by the engine. Receiving has no timer
 * and completes within receive. Both report through set_status, which works out the summary bits
 * and drives the interrupt line. A failed bus access sets stopped_, which reset clears.
 */
#include "soc/eth.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "soc/busmaster.h"
#include "soc/vic.h"

namespace soc {

namespace {
constexpr std::uint32_t kOwn = 1u << 31;
constexpr std::uint32_t kTxIntOnDone = 1u << 31;
constexpr std::uint32_t kEndOfRing = 1u << 25;
constexpr std::uint32_t kChained = 1u << 24;
constexpr std::uint32_t kSizeMask = 0x7ffu;
constexpr std::uint32_t kDescError = 1u << 14;
constexpr std::uint32_t kErrorSummary = 1u << 15;
constexpr std::uint32_t kNoCarrier = 1u << 10;
constexpr std::uint32_t kFirst = 1u << 9;
constexpr std::uint32_t kLast = 1u << 8;

constexpr std::uint32_t kStTxDone = 1u << 0;
constexpr std::uint32_t kStTxUnavail = 1u << 2;
constexpr std::uint32_t kStRxDone = 1u << 6;
constexpr std::uint32_t kStRxUnavail = 1u << 7;
constexpr std::uint32_t kStFatal = 1u << 13;
constexpr std::uint32_t kStAbnormal = 1u << 15;
constexpr std::uint32_t kStNormal = 1u << 16;
// Causes that feed the two summary bits: 0x4045 is bits 0, 2, 6 and 14, and 0x27ba is bits 1, 3,
// 4, 5, 7 to 10 and 13. A missing transmit descriptor thus counts as normal, a missing receive
// descriptor as abnormal.
constexpr std::uint32_t kNormalBits = 0x4045u;
constexpr std::uint32_t kAbnormalBits = 0x27bau;
constexpr std::uint32_t kStatusBits = 0x1ffffu;
constexpr std::uint32_t kStTxStopped = 1u << 1;
constexpr std::uint32_t kStRxStopped = 1u << 8;

constexpr std::uint32_t kMdioBusy = 1u << 0;
constexpr std::uint32_t kMdioWrite = 1u << 1;
constexpr std::uint16_t kPhyStatusDown = 0x7809;
constexpr std::uint16_t kPhyLinkUp = 1u << 2;
constexpr std::uint16_t kPhyAnegDone = 1u << 5;

constexpr std::size_t kMinFrame = 60;  // without the frame check
constexpr std::uint32_t kWireOverhead = 8 + 4 + 12;  // preamble, check, gap
}  // namespace

Eth::Eth(Vic* vic) : vic_(vic) {
  mdio_.set([this] { mdio_done(); });
  tx_done_.set([this] { tx_finish(); });
  reset();
}

void Eth::reset() {
  // Timers go first, so that no completion from before the reset touches a descriptor or register
  // afterwards.
  mdio_.cancel();
  tx_done_.cancel();
  mac_cfg_ = 0;
  mdio_cmd_ = mdio_data_ = 0;
  addr_hi_ = 0x0000ffffu;
  addr_lo_ = 0xffffffffu;
  bus_mode_ = 0;
  rx_list_ = tx_list_ = rx_cur_ = tx_cur_ = 0;
  status_ = op_mode_ = int_enable_ = missed_ = 0;
  stopped_ = false;
  // Holds tx_kick back until a poll demand or the start bit's rising edge lifts it.
  tx_suspended_ = true;
  phy_.fill(0);
  phy_[0] = 0x3100;  // auto-negotiation on, 100 Mbit/s, full duplex
  phy_[2] = 0x0181;
  phy_[3] = 0xb8a0;
  phy_[4] = 0x01e1;
  // The link is outside state and survives a reset; this call rebuilds PHY registers 1 and 5,
  // which fill has just zeroed.
  set_link(link_);
}

void Eth::set_link(bool up) {
  link_ = up;
  phy_[1] = up ? kPhyStatusDown | kPhyLinkUp | kPhyAnegDone : kPhyStatusDown;
  phy_[5] = up ? 0x45e1 : 0;
}

std::array<std::uint8_t, 6> Eth::station_address() const {
  // The first octet on the wire is the low byte of addr_lo_: 0x33221100 with addr_hi_ 0x5544 gives
  // 00 11 22 33 44 55.
  return {static_cast<std::uint8_t>(addr_lo_), static_cast<std::uint8_t>(addr_lo_ >> 8),
          static_cast<std::uint8_t>(addr_lo_ >> 16), static_cast<std::uint8_t>(addr_lo_ >> 24),
          static_cast<std::uint8_t>(addr_hi_), static_cast<std::uint8_t>(addr_hi_ >> 8)};
}

std::uint32_t Eth::Regs::read(std::uint32_t offset, int) {
  return is_dma ? eth->dma_read(offset) : eth->mac_read(offset);
}

void Eth::Regs::write(std::uint32_t offset, std::uint32_t value, int) {
  if (is_dma) eth->dma_write(offset, value);
  else eth->mac_write(offset, value);
}

std::uint32_t Eth::mac_read(std::uint32_t offset) {
  switch (offset) {
    case 0x00: return mac_cfg_;
    case 0x10: return mdio_cmd_;
    case 0x14: return mdio_data_;
    case 0x40: return addr_hi_;
    case 0x44: return addr_lo_;
    default: return 0;
  }
}

void Eth::mac_write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case 0x00: mac_cfg_ = value; break;
    case 0x10:
      if (mdio_cmd_ & kMdioBusy) break;  // a frame is under way
      mdio_cmd_ = value;
      if (value & kMdioBusy) mdio_.schedule_in(kMdioTime);
      break;
    case 0x14: mdio_data_ = value & 0xffffu; break;
    case 0x40: addr_hi_ = value & 0xffffu; break;
    case 0x44: addr_lo_ = value; break;
    default: break;
  }
}

void Eth::mdio_done() {
  // Bits 15 to 11 select the PHY and bits 10 to 6 the register: 0x0841 reads register 1 of PHY 1.
  const std::uint32_t phy = (mdio_cmd_ >> 11) & 0x1fu;
  const std::uint32_t reg = (mdio_cmd_ >> 6) & 0x1fu;
  if (mdio_cmd_ & kMdioWrite) {
    // Only registers 0 and 4 take writes. Bit 15 is masked off, so a PHY reset request in register
    // 0 reads back as already finished.
    if (phy == kPhyAddress && (reg == 0 || reg == 4)) phy_[reg] = static_cast<std::uint16_t>(mdio_data_ & 0x7fffu);
  } else {
    // No other PHY answers: the data line stays pulled up.
    mdio_data_ = phy == kPhyAddress ? phy_[reg] : 0xffffu;
  }
  mdio_cmd_ &= ~kMdioBusy;
}

std::uint32_t Eth::dma_read(std::uint32_t offset) {
  switch (offset) {
    case 0x00: return bus_mode_;
    case 0x0c: return rx_list_;
    case 0x10: return tx_list_;
    case 0x14: return status_;
    case 0x18: return op_mode_;
    case 0x1c: return int_enable_;
    case 0x20: {
      const std::uint32_t m = std::min<std::uint32_t>(missed_, 0xffffu);
      missed_ = 0;
      return m;
    }
    case 0x48: return tx_cur_;
    case 0x4c: return rx_cur_;
    default: return 0;
  }
}

void Eth::dma_write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case 0x00:
      if (value & 1u) {
        reset();  // done within the write: bit 0 reads back 0
        update_irq();
      } else {
        bus_mode_ = value;
      }
      break;
    case 0x04:
      tx_suspended_ = false;
      tx_kick();
      break;
    case 0x08:
      // The engine looks at its descriptor when the next frame comes.
      break;
    case 0x0c: rx_list_ = rx_cur_ = value; break;
    case 0x10: tx_list_ = tx_cur_ = value; break;
    case 0x14:
      // Writing 1 clears a bit. The summaries are then worked out anew and can't be cleared while
      // a cause remains: status 0x10041 written with 0x10001 leaves 0x10040.
      status_ &= ~(value & kStatusBits);
      set_status(0);
      break;
    case 0x18: {
      // Only a rising start bit lifts the suspension; rewriting the register with the bit already
      // set doesn't restart a suspended engine.
      const bool was_tx = (op_mode_ & kStartTx) != 0;
      op_mode_ = value;
      if (!was_tx && (op_mode_ & kStartTx)) {
        tx_suspended_ = false;
        tx_kick();
      }
      break;
    }
    case 0x1c:
      int_enable_ = value & kStatusBits;
      update_irq();
      break;
    default: break;
  }
}

void Eth::set_status(std::uint32_t bits) {
  status_ |= bits;
  status_ &= ~(kStNormal | kStAbnormal);
  if (status_ & kNormalBits) status_ |= kStNormal;
  if (status_ & kAbnormalBits) status_ |= kStAbnormal;
  update_irq();
}

void Eth::update_irq() { vic_->set_line(kIrqLine, (status_ & int_enable_ & kStatusBits) != 0); }

void Eth::bus_error() {
  stopped_ = true;
  // A frame in flight gets no write-back, so its descriptor still carries kOwn.
  tx_done_.cancel();
  set_status(kStFatal | kStTxStopped | kStRxStopped);
}

std::uint32_t Eth::next_desc(std::uint32_t addr, std::uint32_t ctrl, std::uint32_t list) const {
  // End of ring wins over chaining. Otherwise the chain address is the fourth word, or the next
  // descriptor follows 16 bytes on. A chain word that can't be read yields 0xffffffff here, not a
  // bus error.
  if (ctrl & kEndOfRing) return list;
  if (ctrl & kChained) {
    std::uint32_t next = 0;
    return bus_master_read32(addr + 12, &next) ? next : 0xffffffffu;
  }
  return addr + 16;
}

void Eth::tx_kick() {
  // One frame at a time: while the timer is pending, the descriptor at tx_cur_ is still being sent
  // and must not be started again. tx_finish calls back here for the next one.
  if (!tx_on() || tx_suspended_ || tx_done_.pending()) return;
  std::uint32_t st = 0, ctrl = 0, buf = 0;
  if (!bus_master_read32(tx_cur_, &st) || !bus_master_read32(tx_cur_ + 4, &ctrl) ||
      !bus_master_read32(tx_cur_ + 8, &buf)) {
    bus_error();
    return;
  }
  if ((st & kOwn) == 0) {
    tx_suspended_ = true;
    set_status(kStTxUnavail);
    return;
  }
  const std::uint32_t n = ctrl & kSizeMask;
  const std::uint8_t* p = bus_master_at(buf, n);
  if (p == nullptr) {
    bus_error();
    return;
  }
  tx_frame_.assign(p, p + n);
  tx_desc_ = tx_cur_;
  // A 42-byte frame takes 60 + 24 = 84 byte times; tx_frame_ itself isn't padded, so the sink gets
  // 42 bytes.
  const std::uint32_t wire = std::max<std::uint32_t>(n, kMinFrame) + kWireOverhead;
  tx_done_.schedule_in(wire * kByteTime);
}

void Eth::tx_finish() {
  std::uint32_t ctrl = 0;
  if (!bus_master_read32(tx_desc_ + 4, &ctrl)) {
    bus_error();
    return;
  }
  const std::uint32_t st = link_ ? 0u : kNoCarrier | kErrorSummary;
  // With no kOwn in the value, this hands the descriptor back. It precedes the interrupt, so a
  // handler finds the descriptor finished. With the link down the frame is dropped but still
  // completes, with status 0x8400.
  bus_master_write32(tx_desc_, st);
  if (link_) {
    ++sent_;
    if (sink_) sink_(tx_frame_);
  }
  tx_cur_ = next_desc(tx_desc_, ctrl, tx_list_);
  if (ctrl & kTxIntOnDone) set_status(kStTxDone);
  tx_kick();
}

bool Eth::accepts(std::span<const std::uint8_t> frame) const {
  if (frame.size() < 14) return false;
  static constexpr std::array<std::uint8_t, 6> kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const auto own = station_address();
  return std::equal(kBroadcast.begin(), kBroadcast.end(), frame.begin()) ||
         std::equal(own.begin(), own.end(), frame.begin());
}

void Eth::receive(std::span<const std::uint8_t> frame) {
  if (!link_ || !rx_on() || !accepts(frame)) return;
  // On the wire: padded to the minimum, then the frame check.
  std::vector<std::uint8_t> wire(frame.begin(), frame.end());
  if (wire.size() < kMinFrame) wire.resize(kMinFrame, 0);
  const auto crc = static_cast<std::uint32_t>(crc32(0L, wire.data(), static_cast<uInt>(wire.size())));
  for (int i = 0; i < 4; ++i) wire.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));

  std::uint32_t st = 0, ctrl = 0, buf = 0;
  if (!bus_master_read32(rx_cur_, &st) || !bus_master_read32(rx_cur_ + 4, &ctrl) ||
      !bus_master_read32(rx_cur_ + 8, &buf)) {
    bus_error();
    return;
  }
  // rx_cur_ doesn't move, so the next frame tries the same descriptor. Frames turned away at the
  // top aren't counted as missed.
  if ((st & kOwn) == 0) {
    ++missed_;
    ++missed_total_;
    set_status(kStRxUnavail);
    return;
  }
  const std::uint32_t size = ctrl & kSizeMask;
  // The frame is cut to the buffer, yet the length field keeps the full size: 1518 bytes into a
  // 1024-byte buffer report 1518 and set both error bits.
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(wire.size(), size));
  std::uint8_t* p = bus_master_at(buf, n);
  if (p == nullptr) {
    bus_error();
    return;
  }
  std::memcpy(p, wire.data(), n);
  // A frame uses one descriptor, hence first and last together; 60 bytes plus the check give
  // 0x00400300.
  std::uint32_t out = (static_cast<std::uint32_t>(wire.size()) & 0x3fffu) << 16 | kFirst | kLast;
  if (wire.size() > size) out |= kDescError | kErrorSummary;
  bus_master_write32(rx_cur_, out);
  ++received_;
  rx_cur_ = next_desc(rx_cur_, ctrl, rx_list_);
  set_status(kStRxDone);
}

}  // namespace soc
