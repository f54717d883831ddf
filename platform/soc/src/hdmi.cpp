/*
 * Models an HDMI transmitter's registers, passing one window of them to HostPort, along with
 * hot-plug, sense and CEC messaging. A CEC send starts from a write to kCecCtrl and ends in
 * tx_done; a message from a peer goes through cec_peer_send to rx_done, which fills the receive
 * registers. Both set status bits, and update_line merges these with a hot-plug change into one
 * interrupt line.
 */
#include "soc/hdmi.h"

#include "soc/hport.h"
#include "soc/vic.h"

namespace soc {

namespace {
constexpr std::uint32_t kIntEnable = 0x000, kIntStatus = 0x004, kControl = 0x008, kClock = 0x00c, kStatus = 0x014;
constexpr std::uint32_t kCecCtrl = 0x500, kCecStat = 0x504, kCecTx = 0x524, kCecRx = 0x534, kCecAddr = 0x544;
constexpr std::uint32_t kTmds = 0x600;
constexpr std::uint32_t kRx = 1u << 3, kErr = 1u << 4, kDone = 1u << 5;
bool port_offset(std::uint32_t off) { return off >= 0x018 && off < 0x100; }
}  // namespace

HdmiTx::HdmiTx(Vic* vic, HostPort* hport) : vic_(vic), hport_(hport) {
  tx_.set([this] { tx_done(); });
  rx_.set([this] { rx_done(); });
}

bool HdmiTx::active() const { return (regs_[kTmds / 4] & 0x21u) == 0x21u && (regs_[kControl / 4] & 2u); }

std::uint32_t HdmiTx::read(std::uint32_t offset, int width) {
  offset &= 0xffcu;
  if (port_offset(offset)) return hport_->read(offset, width);
  if (offset == kStatus) return (hpd_ ? 1u << 1 : 0u) | (sense_ ? 1u << 13 : 0u);
  if (offset == kCecStat) return line_free() ? 3u : 0u;
  return regs_[offset / 4];
}

void HdmiTx::write(std::uint32_t offset, std::uint32_t value, int width) {
  offset &= 0xffcu;
  if (port_offset(offset)) {
    hport_->write(offset, value, width);
    return;
  }
  std::uint32_t& r = regs_[offset / 4];
  switch (offset) {
    case kStatus:
      return;
    case kIntStatus:
      // Writing 0 clears a status bit and 1 keeps it: 0x28 written with 0x08 leaves 0x08. A write
      // here also acknowledges a hot-plug change, whatever its value.
      r = (r & ~0x38u) | (r & value & 0x38u);
      hpd_change_ = false;
      break;
    case kClock:
      r = value;
      if ((value & 1u) && sim::fault(fault_clock_)) r &= ~1u;
      break;
    case kCecCtrl:
      r = value;
      if ((value & (1u << 30)) && !tx_.pending()) {
        // The field holds the length less one, so 1 to 16 bytes. The first byte sits in the top
        // bits of the first word; index 5 comes from the second word, shifted down by 16.
        const std::uint32_t n = ((value >> 26) & 0xfu) + 1;
        tx_bytes_.clear();
        for (std::uint32_t i = 0; i < n; ++i)
          tx_bytes_.push_back(static_cast<std::uint8_t>(regs_[(kCecTx + 4 * (i / 4)) / 4] >> (24 - 8 * (i % 4))));
        tx_.schedule_in(kCecStart + kCecByte * static_cast<sim::Time>(n));
      }
      break;
    default:
      r = value;
      break;
  }
  update_line();
}

void HdmiTx::set_hot_plug(bool on) {
  if (on != hpd_) hpd_change_ = true;
  hpd_ = on;
  update_line();
}

void HdmiTx::set_sense(bool on) { sense_ = on; }

void HdmiTx::update_line() {
  // A hot-plug change bypasses the enable mask.
  const bool pending = (regs_[kIntEnable / 4] & regs_[kIntStatus / 4] & 0x38u) != 0 || hpd_change_;
  vic_->set_line(kIrq, pending);
}

void HdmiTx::tx_done() {
  const std::uint8_t dest = tx_bytes_.empty() ? 0 : tx_bytes_[0] & 0xf;
  const bool broadcast = dest == 0xf;
  // Broadcast and address 0 count as acknowledged without a lookup; other addresses need an entry
  // in occupied_.
  const bool ack = broadcast || dest == 0 || occupied_.count(dest) != 0;
  regs_[kIntStatus / 4] |= ack ? kDone : kErr;
  cec_log_.push_back({sim::now(), tx_bytes_, ack});
  if (on_frame_) on_frame_(cec_log_.back());
  update_line();
}

void HdmiTx::cec_peer_send(const std::vector<std::uint8_t>& bytes) {
  // rx_done reads byte 0 unchecked and the receive registers hold 16 bytes, hence both limits.
  if (bytes.empty() || bytes.size() > 16) return;
  rx_bytes_ = bytes;
  rx_.schedule_in(kCecStart + kCecByte * static_cast<sim::Time>(bytes.size()));
}

void HdmiTx::rx_done() {
  const std::uint8_t dest = rx_bytes_[0] & 0xf;
  const std::uint32_t own = regs_[kCecAddr / 4] & 0xfu;
  if (dest != 0xf && (dest != own || own == 0xf)) return;  // not for the camera
  for (std::uint32_t w = 0; w < 4; ++w) {
    std::uint32_t v = 0;
    for (std::uint32_t b = 0; b < 4; ++b) {
      const std::size_t i = 4 * w + b;
      v |= std::uint32_t{i < rx_bytes_.size() ? rx_bytes_[i] : std::uint8_t{0}} << (24 - 8 * b);
    }
    regs_[(kCecRx + 4 * w) / 4] = v;
  }
  std::uint32_t& c = regs_[kCecCtrl / 4];
  // Bits 25 to 22 take the length less one: 3 bytes store 2.
  c = (c & ~(0xfu << 22)) | static_cast<std::uint32_t>(rx_bytes_.size() - 1) << 22;
  regs_[kIntStatus / 4] |= kRx;
  update_line();
}

}  // namespace soc
