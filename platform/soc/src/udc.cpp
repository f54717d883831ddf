/*
 * Models a USB device controller between a simulated host and the firmware. Host calls (setup,
 * out, in, iso_in) return the bus answer at once, while firmware works through registers and
 * descriptor chains in memory. Received packets wait in one FIFO until drain_rx() copies them out
 * by DMA or firmware reads them from a register; IN data is taken from the chain when the host
 * asks. Events collect in endpoint and device status bits, and update_irq() turns the unmasked
 * ones into an interrupt level. Host traffic needs reset_begin(), then reset_end(), on an attached
 * bus.
 */
#include "soc/udc.h"

#include <algorithm>
#include <cstring>

#include "soc/busmaster.h"
#include "soc/dram.h"
#include "soc/vic.h"

namespace soc {

namespace {
// The top two bits of a descriptor's first word are its state, tested below as st >> 30: 0 ready,
// 1 busy, 2 done. The buffer address is at +8 and the next descriptor at +12.
constexpr std::uint32_t kDescReady = 0x00000000u;
constexpr std::uint32_t kDescBusy = 0x40000000u;
constexpr std::uint32_t kDescDone = 0x80000000u;
constexpr std::uint32_t kDescLast = 0x08000000u;
constexpr std::uint32_t kDescCount = 0x0000ffffu;

constexpr std::uint32_t kStOutData = 0x10u;
constexpr std::uint32_t kStSetup = 0x20u;
constexpr std::uint32_t kStInToken = 0x40u;
constexpr std::uint32_t kStBna = 0x80u;
constexpr std::uint32_t kStHostError = 0x200u;
constexpr std::uint32_t kStInDone = 0x400u;
constexpr std::uint32_t kStIsoMissed = 0x800u;

// The microframe number fills bits 16 to 26, just below the last-descriptor flag in bit 27.
constexpr std::uint32_t kIsoFrameShift = 16;
constexpr std::uint32_t kIsoFrameMask = 0x7ffu;
constexpr std::uint32_t kIsoCount = 0x3fffu;  // bits 15-14: packets per frame
// Descriptors looked at in one poll: a ring of late ones ends there.
constexpr int kIsoWalk = 64;

constexpr std::uint32_t kCtlStall = 1u << 0;
constexpr std::uint32_t kCtlFlush = 1u << 1;
constexpr std::uint32_t kCtlStart = 1u << 3;
constexpr std::uint32_t kCtlNak = 1u << 6;
constexpr std::uint32_t kCtlSetNak = 1u << 7;
constexpr std::uint32_t kCtlClearNak = 1u << 8;
// These bits are commands or live state, so they are kept out of ctrl_kept; ep_ctrl_read()
// rebuilds the readable ones from the endpoint.
constexpr std::uint32_t kCtlActions = kCtlStall | kCtlFlush | kCtlStart | kCtlNak | kCtlSetNak | kCtlClearNak;

constexpr std::uint32_t kIntSetConfig = 1u << 0;
constexpr std::uint32_t kIntSetInterface = 1u << 1;
constexpr std::uint32_t kIntIdle = 1u << 2;
constexpr std::uint32_t kIntReset = 1u << 3;
constexpr std::uint32_t kIntSuspend = 1u << 4;
constexpr std::uint32_t kIntSof = 1u << 5;
constexpr std::uint32_t kIntEnum = 1u << 6;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
}  // namespace

Udc::Udc(Vic* vic) : vic_(vic) {
  // Each start of frame schedules the next, until schedule_sof() finds a reason to stop.
  sof_.set([this] {
    raise(kIntSof);
    schedule_sof();
  });
}

// Time since the end of bus reset, in microframes at both speeds. At full speed it moves in steps
// of eight: 2.5 frames in, the result is 2 << 3 = 16.
std::uint64_t Udc::uframes() const {
  if (!enumerated_) return 0;
  const sim::Time t = sim::now() - sof0_;
  return speed_hs_ ? t / kMicroframe : (t / kFrame) << 3;
}

std::uint32_t Udc::frame_field() const { return static_cast<std::uint32_t>(uframes() & 0x3fffu); }

std::uint32_t Udc::ep_ctrl_read(const Endpoint& e) const {
  return e.ctrl_kept | (e.stall ? kCtlStall : 0) | (e.active ? kCtlStart : 0) | (e.nak ? kCtlNak : 0);
}

// IN endpoints use bits 0 to 3 of ep_intr_ and OUT endpoints bits 16 to 19, so OUT 2 is bit 18.
// This does not touch the interrupt line: the caller must run update_irq() afterwards.
void Udc::ep_event(int n, bool is_in, std::uint32_t bits) {
  (is_in ? in_ep(n) : out_ep(n)).status |= bits;
  ep_intr_ |= is_in ? 1u << n : 1u << (16 + n);
}

void Udc::ep_ctrl_write(Endpoint& e, int n, bool is_in, std::uint32_t v) {
  const bool stall = (v & kCtlStall) != 0;
  // Ending a halt restarts the data toggle at DATA0.
  if (e.stall && !stall) e.toggle = 0;
  e.stall = stall;
  if ((v & kCtlSetNak) != 0) e.nak = true;
  if ((v & kCtlClearNak) != 0) e.nak = false;
  // A flush hands the current descriptor back as done, with its count unchanged. It precedes the
  // start test, so one write with both bits drops the old chain and begins again at desc_ptr.
  if (is_in && (v & kCtlFlush) != 0 && e.active) {
    std::uint32_t st = 0;
    if (bus_master_read32(e.cur, &st)) bus_master_write32(e.cur, kDescDone | (st & (kDescLast | kDescCount)));
    e.active = false;
  }
  // Start applies to IN endpoints and is ignored while a chain is active. The first descriptor
  // must be ready: an unreadable one raises a host error, any other state raises
  // buffer-not-available, and neither activates the endpoint.
  if (is_in && (v & kCtlStart) != 0 && !e.active) {
    std::uint32_t st = 0;
    if (!bus_master_read32(e.desc_ptr, &st)) {
      ep_event(n, true, kStHostError);
    } else if ((st >> 30) != 0) {
      ep_event(n, true, kStBna);
    } else {
      e.active = true;
      e.cur = e.desc_ptr;
      e.offset = 0;
      // iso_in() uses this as the reference for the descriptors' short frame numbers.
      e.started = uframes();
    }
  }
  e.ctrl_kept = v & ~kCtlActions;
}

std::uint32_t Udc::read(std::uint32_t offset, int /*width*/) {
  offset &= ~3u;
  // IN endpoints start at 0x00 and OUT endpoints at 0x200, with 0x20 bytes each: 0x234 is OUT
  // endpoint 1, register 0x14.
  if (offset < 0x80 || (offset >= 0x200 && offset < 0x280)) {
    const bool is_in = offset < 0x200;
    const int n = static_cast<int>((offset & 0x7f) / 0x20);
    const Endpoint& e = is_in ? in_ep(n) : out_ep(n);
    switch (offset & 0x1f) {
      case 0x00: return ep_ctrl_read(e);
      case 0x04: return e.status;
      case 0x08: return e.size;
      case 0x0c: return e.maxpkt;
      case 0x10: return is_in ? 0 : e.setup_ptr;
      case 0x14: return e.desc_ptr;
      default: return 0;
    }
  }
  switch (offset) {
    case 0x400: return dev_cfg_;
    case 0x404: return dev_ctrl_;
    case 0x408: {
      const std::uint32_t speed = enumerated_ && !speed_hs_ ? 1u : 0u;
      return static_cast<std::uint32_t>(config_) | static_cast<std::uint32_t>(interface_) << 4 |
             static_cast<std::uint32_t>(alt_) << 8 | speed << 13 | (fifo_.empty() ? 1u << 15 : 0u) |
             frame_field() << 18;
    }
    case 0x40c: return dev_intr_;
    case 0x410: return dev_mask_;
    case 0x414: return ep_intr_;
    case 0x418: return ep_mask_;
    // Takes the front packet four bytes at a time and pads the tail with zeros: 6 bytes need two
    // reads. The packet leaves the FIFO with its last byte; an empty packet needs one read to
    // remove it.
    case 0x800: {
      if (fifo_.empty()) return 0;
      Packet& p = fifo_.front();
      std::uint8_t b[4] = {};
      for (std::uint32_t i = 0; i < 4 && p.read + i < p.data.size(); ++i) b[i] = p.data[p.read + i];
      p.read += 4;
      if (p.read >= p.data.size()) {
        fifo_bytes_ -= static_cast<std::uint32_t>(p.data.size());
        fifo_.pop_front();
      }
      return le32(b);
    }
    default:
      if (offset >= 0x504 && offset < 0x504 + 4 * info_.size()) return info_[(offset - 0x504) / 4];
      return 0;
  }
}

void Udc::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  offset &= ~3u;
  if (offset < 0x80 || (offset >= 0x200 && offset < 0x280)) {
    const bool is_in = offset < 0x200;
    const int n = static_cast<int>((offset & 0x7f) / 0x20);
    Endpoint& e = is_in ? in_ep(n) : out_ep(n);
    switch (offset & 0x1f) {
      case 0x00: ep_ctrl_write(e, n, is_in, value); break;
      // Status bits are cleared by writing ones, here and in the two interrupt registers below.
      case 0x04: e.status &= ~value; break;
      case 0x08: e.size = value; break;
      case 0x0c: e.maxpkt = value; break;
      case 0x10:
        if (!is_in && n == 0) e.setup_ptr = value;
        break;
      case 0x14:
        e.desc_ptr = value;
        // An active IN chain keeps its place; the new pointer counts from the next start.
        if (!e.active) e.cur = value;
        if (!is_in) {
          // A new chain: an OUT transfer begins again at its first descriptor.
          e.active = false;
          e.offset = 0;
        }
        break;
      default: break;
    }
  } else {
    switch (offset) {
      case 0x400: dev_cfg_ = value; break;
      case 0x404: {
        const bool was_attached = attached();
        dev_ctrl_ = value;
        // Detaching ends the session just as loss of VBUS does: address, configuration and queued
        // packets all go.
        if (was_attached && !attached()) {
          bus_clear();
          enumerated_ = false;
          suspended_ = false;
        }
        break;
      }
      case 0x40c: dev_intr_ &= ~value; break;
      case 0x410:
        dev_mask_ = value;
        // Frame events are scheduled only while unmasked, so a mask change can start or stop them.
        schedule_sof();
        break;
      case 0x414: ep_intr_ &= ~value; break;
      case 0x418: ep_mask_ = value; break;
      default:
        if (offset >= 0x504 && offset < 0x504 + 4 * info_.size()) info_[(offset - 0x504) / 4] = value;
        break;
    }
  }
  // A write may have enabled DMA or followed the release of a descriptor, so a held packet is
  // tried again here. Making a descriptor ready in memory alone does not trigger this.
  drain_rx();
  update_irq();
}

// A set mask bit blocks its event. The line is a level: it stays up until the status bits are
// cleared or masked.
void Udc::update_irq() {
  const bool dev = ((dev_intr_ & ~dev_mask_) & 0x7fu) != 0;
  const bool ep = ((ep_intr_ & ~ep_mask_) & 0x000f000fu) != 0;
  if (vic_ != nullptr) vic_->set_line(kIrqLine, dev || ep);
}

void Udc::raise(std::uint32_t bits) {
  dev_intr_ |= bits;
  update_irq();
}

void Udc::schedule_sof() {
  if ((dev_mask_ & kIntSof) != 0 || !attached() || !enumerated_ || suspended_) {
    sof_.cancel();
    return;
  }
  if (sof_.pending()) return;
  const sim::Time step = speed_hs_ ? kMicroframe : kFrame;
  const sim::Time now = sim::now();
  // The next boundary strictly after now, counted from sof0_ so that the grid does not drift: 2.5
  // steps in, and also exactly 2 steps in, the result is step 3.
  sof_.schedule_at(sof0_ + ((now - sof0_) / step + 1) * step);
}

// Shared by detach, VBUS loss and bus reset. It leaves enumerated_ and suspended_ to the caller,
// and endpoint halts as they were. Endpoints come out refusing data until firmware clears NAK.
void Udc::bus_clear() {
  address_ = 0;
  pending_address_ = 0;
  config_ = interface_ = alt_ = 0;
  handled_ = Handled::None;
  for (auto* set : {&in_, &out_}) {
    for (auto& e : *set) {
      e.toggle = 0;
      e.active = false;
      e.offset = 0;
      e.nak = true;
    }
  }
  fifo_.clear();
  fifo_bytes_ = 0;
  sof_.cancel();
}

void Udc::set_vbus(bool on) {
  vbus_ = on;
  if (vic_ != nullptr) vic_->set_line(kVbusLine, on);
  if (!on) {
    bus_clear();
    enumerated_ = false;
    suspended_ = false;
  }
}

void Udc::reset_begin() {
  if (!attached()) return;
  bus_clear();
  enumerated_ = false;
  suspended_ = false;
  dev_ctrl_ &= ~kRequestDone;
  raise(kIntReset);
}

// The second half of a bus reset. High speed needs both a capable host and a zero speed field in
// dev_cfg_. sof0_ must be set before schedule_sof(), which places frames relative to it;
// microframe counting restarts from zero here.
void Udc::reset_end(bool host_high_speed) {
  if (!attached()) return;
  speed_hs_ = host_high_speed && (dev_cfg_ & 3u) == 0;
  enumerated_ = true;
  sof0_ = sim::now();
  dev_ctrl_ &= ~kRequestDone;
  raise(kIntEnum);
  schedule_sof();
}

void Udc::suspend() {
  if (!attached() || !enumerated_ || suspended_) return;
  suspended_ = true;
  sof_.cancel();
  raise(kIntIdle | kIntSuspend);
}

void Udc::resume() {
  if (!suspended_) return;
  suspended_ = false;
  // sof0_ is unchanged, so frames resume on the same grid as before the suspend.
  schedule_sof();
}

// Maps a bus endpoint number to a controller slot through info_, where slot n has its OUT entry at
// 2n - 1 and its IN entry at 2n. A match needs the same number, direction and configuration and a
// type other than control; k = 3 and k = 4 both give slot 2. Returns -1 if nothing matches or no
// configuration is set.
int Udc::find_ep(int ep, bool is_in) const {
  if (config_ == 0) return -1;
  for (std::size_t k = is_in ? 2 : 1; k < info_.size(); k += 2) {
    const std::uint32_t w = info_[k];
    if (static_cast<int>(w & 0xfu) == ep && ((w >> 4) & 1u) == (is_in ? 1u : 0u) && ((w >> 5) & 3u) != 0 &&
        static_cast<int>((w >> 7) & 0xfu) == config_)
      return static_cast<int>((k + 1) / 2);
  }
  return -1;
}

bool Udc::is_iso(int n, bool is_in) const {
  if (n <= 0) return false;
  const std::uint32_t w = info_[static_cast<std::size_t>(2 * n - (is_in ? 0 : 1))];
  return ((w >> 5) & 3u) == 1u;
}

sim::Time Udc::next_frame_start() const {
  if (!attached() || !enumerated_ || suspended_) return sim::kForever;
  const sim::Time step = speed_hs_ ? kMicroframe : kFrame;
  return sof0_ + ((sim::now() - sof0_) / step + 1) * step;
}

// The endpoint register wins, then the size field of the info_ entry, then 64. Endpoint 0 has no
// entry, so it returns before the lookup.
std::uint32_t Udc::maxpkt(const Endpoint& e, int n, bool is_in) const {
  if (e.maxpkt != 0) return e.maxpkt & 0x7ffu;
  if (n == 0) return 64;
  const std::uint32_t w = info_[static_cast<std::size_t>(2 * n - (is_in ? 0 : 1))];
  const std::uint32_t m = (w >> 19) & 0x7ffu;
  return m != 0 ? m : 64;
}

Udc::Answer Udc::setup(int addr, int ep, const std::array<std::uint8_t, 8>& pk) {
  if (!for_us(addr) || ep != 0) return Answer::None;
  ++packets_;
  Endpoint& ei = in_ep(0);
  Endpoint& eo = out_ep(0);
  // A SETUP ends whatever the control pipe was doing and clears its halt.
  ei.stall = eo.stall = false;
  // The data or status stage after a SETUP begins with DATA1.
  ei.toggle = eo.toggle = 1;
  ei.active = false;
  eo.active = false;
  eo.offset = 0;
  handled_ = Handled::None;
  const std::uint16_t value = static_cast<std::uint16_t>(pk[2] | pk[3] << 8);
  const std::uint16_t index = static_cast<std::uint16_t>(pk[4] | pk[5] << 8);
  // Set address is finished by the controller itself. The new address only waits here, because the
  // status stage still arrives at the old one; in() applies it then.
  if (pk[0] == 0x00 && pk[1] == 5) {
    pending_address_ = value & 0x7f;
    handled_ = Handled::Address;
    return Answer::Ack;
  }
  // Set configuration and set interface are decoded here and never enter the FIFO. Firmware learns
  // of them by interrupt, and in() holds the status stage until it sets kRequestDone, which is why
  // that bit is cleared first.
  if ((pk[0] == 0x00 && pk[1] == 9) || (pk[0] == 0x01 && pk[1] == 11)) {
    const bool cfg = pk[1] == 9;
    if (cfg) {
      config_ = value & 0xf;
      interface_ = alt_ = 0;
    } else {
      interface_ = index & 0xf;
      alt_ = value & 0xf;
    }
    for (int n = 1; n < 4; ++n) in_ep(n).toggle = out_ep(n).toggle = 0;
    dev_ctrl_ &= ~kRequestDone;
    handled_ = cfg ? Handled::Config : Handled::Interface;
    raise(cfg ? kIntSetConfig : kIntSetInterface);
    return Answer::Ack;
  }
  // Any other request belongs to firmware: both directions of endpoint 0 refuse data until it
  // clears NAK. The packet is queued without a test for space, since a SETUP is not refused.
  ei.nak = eo.nak = true;
  Packet p;
  p.setup = true;
  p.data.assign(pk.begin(), pk.end());
  fifo_bytes_ += 8;
  fifo_.push_back(std::move(p));
  drain_rx();
  update_irq();
  return Answer::Ack;
}

Udc::Answer Udc::out(int addr, int ep, int pid, std::span<const std::uint8_t> data) {
  if (!for_us(addr)) return Answer::None;
  const int n = ep == 0 ? 0 : find_ep(ep, false);
  if (n < 0) return Answer::Stall;
  ++packets_;
  Endpoint& e = out_ep(n);
  if (e.stall) return Answer::Stall;
  if (data.size() > maxpkt(e, n, false)) return Answer::None;  // babble: no handshake
  // Requests the controller handles itself have no OUT data stage.
  if (n == 0 && handled_ != Handled::None) return Answer::Stall;
  if (e.nak) return Answer::Nak;
  // Only one data packet may wait at a time; a further one is refused and the host must repeat it.
  const bool data_waiting = std::any_of(fifo_.begin(), fifo_.end(), [](const Packet& q) { return !q.setup; });
  if (data_waiting || fifo_bytes_ + data.size() > kFifoBytes) return Answer::Nak;
  // The repeat is acknowledged but dropped: the host missed the earlier handshake, and storing the
  // data again would duplicate it.
  if (pid != e.toggle) return Answer::Ack;  // a repeat of a packet already taken
  e.toggle ^= 1;
  Packet p;
  p.ep = n;
  p.data.assign(data.begin(), data.end());
  fifo_bytes_ += static_cast<std::uint32_t>(data.size());
  fifo_.push_back(std::move(p));
  drain_rx();
  update_irq();
  return Answer::Ack;
}

// Strictly in arrival order: a front packet without a ready descriptor holds back those behind it,
// even for other endpoints. With DMA off, packets stay for the FIFO register.
void Udc::drain_rx() {
  while (!fifo_.empty() && (dev_ctrl_ & kRxDmaEnable) != 0) {
    if (!deliver(fifo_.front())) break;
    fifo_bytes_ -= static_cast<std::uint32_t>(fifo_.front().data.size());
    fifo_.pop_front();
  }
}

// Returns true when the packet is finished with, including one dropped on a host error, and false
// when it must stay queued until a descriptor is ready.
bool Udc::deliver(Packet& p) {
  if (p.setup) {
    Endpoint& e = out_ep(0);
    std::uint32_t st = 0;
    if (!bus_master_read32(e.setup_ptr, &st) || bus_master_at(e.setup_ptr, 16) == nullptr) {
      ep_event(0, false, kStHostError);
      return true;
    }
    if ((st >> 30) != 0) return false;
    bus_master_write32(e.setup_ptr + 8, le32(p.data.data()));
    bus_master_write32(e.setup_ptr + 12, le32(p.data.data() + 4));
    // The done mark goes last, after both data words are in place.
    bus_master_write32(e.setup_ptr, kDescDone);
    ep_event(0, false, kStSetup);
    return true;
  }
  const int n = p.ep;
  Endpoint& e = out_ep(n);
  if (!e.active) {
    e.cur = e.desc_ptr;
    e.offset = 0;
  }
  std::uint32_t st = 0, buf = 0;
  if (!bus_master_read32(e.cur, &st) || !bus_master_read32(e.cur + 8, &buf)) {
    ep_event(n, false, kStHostError);
    e.active = false;
    return true;
  }
  // A busy descriptor is acceptable only if this endpoint is itself partway through filling it.
  const bool ready = (st >> 30) == 0 || ((st >> 30) == 1 && e.active && e.offset > 0);
  if (!ready) {
    // Delivery is retried after every register write. Without this test, a write that clears the
    // interrupt bit would find it set again before it returned.
    if ((e.status & kStBna) == 0) ep_event(n, false, kStBna);
    return false;
  }
  const auto len = static_cast<std::uint32_t>(p.data.size());
  const std::uint32_t mps = maxpkt(e, n, false);
  // In buffer-fill mode the descriptor's count is its capacity and can hold several packets;
  // otherwise each descriptor takes one packet.
  const bool fill = (dev_ctrl_ & kBufferFill) != 0 && (st & kDescCount) != 0;
  const std::uint32_t cap = fill ? (st & kDescCount) : mps;
  std::uint8_t* dst = bus_master_at(buf + e.offset, len);
  if (dst == nullptr || e.offset + len > std::max(cap, mps)) {
    ep_event(n, false, kStHostError);
    e.active = false;
    return true;
  }
  if (len != 0) std::memcpy(dst, p.data.data(), len);
  const std::uint32_t count = e.offset + len;
  const bool last = (st & kDescLast) != 0;
  const bool full = !fill || count >= cap;
  // A short packet ends the transfer, as does filling the last descriptor. With 512-byte packets
  // and a last buffer of 1024, the first packet leaves it busy at offset 512; a second of 100
  // bytes ends it with count 612.
  const bool end = len < mps || (last && full);
  if (end) {
    bus_master_write32(e.cur, kDescDone | kDescLast | count);
    e.active = false;
    e.offset = 0;
    // Further data is refused until firmware clears NAK, so it has time to set up the next chain.
    e.nak = true;
    ep_event(n, false, kStOutData);
  } else if (full) {
    bus_master_write32(e.cur, kDescDone | count);
    std::uint32_t next = 0;
    bus_master_read32(e.cur + 12, &next);
    e.cur = next;
    e.offset = 0;
    e.active = true;
  } else {
    bus_master_write32(e.cur, kDescBusy | (st & (kDescLast | kDescCount)));
    e.offset = count;
    e.active = true;
  }
  return true;
}

Udc::InPacket Udc::in(int addr, int ep, std::uint32_t max) {
  InPacket r;
  if (!for_us(addr)) return r;
  const int n = ep == 0 ? 0 : find_ep(ep, true);
  if (n < 0) {
    r.answer = Answer::Stall;
    return r;
  }
  ++packets_;
  Endpoint& e = in_ep(n);
  // The token is reported before any decision, so firmware hears of a request even if the answer
  // is a stall or NAK.
  ep_event(n, true, kStInToken);
  update_irq();
  if (e.stall) {
    r.answer = Answer::Stall;
    return r;
  }
  if (is_iso(n, true)) {
    // An isochronous endpoint is polled through iso_in: here it is silent.
    r.answer = Answer::None;
    return r;
  }
  if (n == 0 && handled_ != Handled::None) {
    // The status stage waits for firmware's kRequestDone, except for an address change, which
    // needs no firmware.
    if (handled_ != Handled::Address && (dev_ctrl_ & kRequestDone) == 0) {
      r.answer = Answer::Nak;
      return r;
    }
    if (handled_ == Handled::Address) address_ = pending_address_;
    handled_ = Handled::None;
    r.answer = Answer::Ack;
    // The status stage is an empty DATA1 packet.
    r.pid = 1;
    return r;
  }
  if (e.nak || !e.active) {
    r.answer = Answer::Nak;
    return r;
  }
  // Plan the packet without touching the descriptors: babble leaves them.
  struct Step {
    std::uint32_t desc, st, offset;
    bool finished;
  };
  std::vector<Step> steps;
  const std::uint32_t mps = maxpkt(e, n, true);
  const bool fill = (dev_ctrl_ & kBufferFill) != 0;
  std::uint32_t desc = e.cur, offset = e.offset;
  for (;;) {
    std::uint32_t st = 0, buf = 0;
    // A done descriptor means the chain ran out, which is reported as buffer-not-available; a
    // failed read is a host error. Busy is allowed, since a descriptor sent in part is marked that
    // way.
    if (!bus_master_read32(desc, &st) || !bus_master_read32(desc + 8, &buf) || (st >> 30) > 1) {
      e.active = false;
      ep_event(n, true, (st >> 30) > 1 ? kStBna : kStHostError);
      update_irq();
      r.answer = Answer::Nak;
      return r;
    }
    const std::uint32_t count = st & kDescCount;
    // The lesser of what the descriptor still holds and what the packet has room for. With
    // 512-byte packets in fill mode, descriptors of 300 and 400 bytes give 300 + 212, and the
    // second stays busy at offset 212. The inner min keeps the subtraction from wrapping if offset
    // exceeds count.
    const std::uint32_t take = std::min(count - std::min(offset, count), mps - static_cast<std::uint32_t>(r.data.size()));
    const std::uint8_t* src = bus_master_at(buf + offset, take);
    if (take != 0 && src == nullptr) {
      e.active = false;
      ep_event(n, true, kStHostError);
      update_irq();
      r.answer = Answer::Nak;
      return r;
    }
    r.data.insert(r.data.end(), src, src + take);
    offset += take;
    const bool finished = offset >= count;
    steps.push_back({desc, st, offset, finished});
    // Only fill mode lets a packet continue into the next descriptor, and never past the last one.
    if (!finished || !fill || (st & kDescLast) != 0 || r.data.size() >= mps) break;
    std::uint32_t next = 0;
    if (!bus_master_read32(desc + 12, &next)) break;
    std::uint32_t nst = 0;
    // The packet goes out short if the next descriptor is not ready.
    if (!bus_master_read32(next, &nst) || (nst >> 30) != 0) break;
    desc = next;
    offset = 0;
  }
  if (r.data.size() > max) {
    r.answer = Answer::Babble;
    return r;
  }
  // The packet fits, so the plan is now written back. The order matters: e.cur must end at the
  // descriptor where the next packet begins.
  for (const Step& s : steps) {
    if (!s.finished) {
      bus_master_write32(s.desc, kDescBusy | (s.st & (kDescLast | kDescCount)));
      e.cur = s.desc;
      e.offset = s.offset;
      continue;
    }
    bus_master_write32(s.desc, kDescDone | (s.st & (kDescLast | kDescCount)));
    if ((s.st & kDescLast) != 0) {
      e.active = false;
      ep_event(n, true, kStInDone);
      break;
    }
    std::uint32_t next = 0, nst = 0;
    // The data already taken is still sent; the endpoint stops because it has nowhere to go next.
    if (!bus_master_read32(s.desc + 12, &next) || !bus_master_read32(next, &nst) || (nst >> 30) != 0) {
      e.active = false;
      ep_event(n, true, kStBna);
      break;
    }
    e.cur = next;
    e.offset = 0;
  }
  update_irq();
  r.answer = Answer::Ack;
  r.pid = e.toggle;
  // The packet counts as received as soon as it is returned, so the next one carries the other
  // toggle.
  e.toggle ^= 1;
  return r;
}

// Serves one microframe's poll of an isochronous endpoint. Late descriptors are retired as missed
// until one due now or later turns up. With nothing due the answer is an empty packet, and a wrong
// address or endpoint gets no answer.
Udc::InPacket Udc::iso_in(int addr, int ep, std::uint32_t max) {
  InPacket r;
  if (!for_us(addr)) return r;
  const int n = ep == 0 ? -1 : find_ep(ep, true);
  if (n < 0 || !is_iso(n, true)) return r;
  ++packets_;
  Endpoint& e = in_ep(n);
  ep_event(n, true, kStInToken);
  r.answer = Answer::Ack;  // no handshake: the host takes what comes
  // The 11-bit microframe a descriptor names is the one nearest the DMA's
  // start: a descriptor whose time passed while nobody polled is late, not
  // 2048 microframes early.
  // Signed: a descriptor named before the bus's first microframe is late too.
  const auto now = static_cast<std::int64_t>(uframes());
  const auto named = [&](std::uint32_t st) {
    const auto base = static_cast<std::int64_t>(e.started);
    const std::uint32_t diff =
        (((st >> kIsoFrameShift) & kIsoFrameMask) - static_cast<std::uint32_t>(base)) & kIsoFrameMask;
    // Distances of 1024 and more count as past. From base 2040, frame 5 has distance 13 and is due
    // at 2053; frame 2030 has distance 2038 and becomes 2040 + 2038 - 2048 = 2030, which is late.
    return base + diff - (diff < (kIsoFrameMask + 1) / 2 ? 0 : static_cast<std::int64_t>(kIsoFrameMask + 1));
  };
  for (int walked = 0; e.active && walked < kIsoWalk; ++walked) {
    std::uint32_t st = 0, buf = 0;
    if (!bus_master_read32(e.cur, &st) || !bus_master_read32(e.cur + 8, &buf)) {
      e.active = false;
      ep_event(n, true, kStHostError);
      break;
    }
    if ((st >> 30) != 0) {
      e.active = false;
      ep_event(n, true, kStBna);
      break;
    }
    const std::int64_t due = named(st);
    // The descriptor is left untouched, so a later poll can still send it.
    if (due > now) break;  // for a later microframe
    const std::uint32_t count = st & kIsoCount;
    const bool late = due != now;
    bool sent = false;
    if (!late) {
      const std::uint8_t* src = bus_master_at(buf, count);
      // A descriptor that is due but too large or unreadable raises a host error and sends
      // nothing, yet is retired below, because its microframe will not come again.
      if (count > maxpkt(e, n, true) || (count != 0 && src == nullptr)) {
        ep_event(n, true, kStHostError);
      } else if (count > max) {
        r.answer = Answer::Babble;
        ep_event(n, true, kStHostError);
      } else {
        if (count != 0) r.data.assign(src, src + count);
        sent = true;
      }
    } else {
      ep_event(n, true, kStIsoMissed);
    }
    // Only the state bits change; the frame number, count and last flag stay readable for
    // firmware.
    bus_master_write32(e.cur, kDescDone | (st & ~0xc0000000u));
    if ((st & kDescLast) != 0) {
      e.active = false;
      ep_event(n, true, kStInDone);
      break;
    }
    std::uint32_t next = 0;
    if (!bus_master_read32(e.cur + 12, &next)) {
      e.active = false;
      ep_event(n, true, kStHostError);
      break;
    }
    e.cur = next;
    // One descriptor per microframe, whether it was sent or failed; only late ones let the walk go
    // on.
    if (sent || !late) break;
  }
  update_irq();
  return r;
}

}  // namespace soc
