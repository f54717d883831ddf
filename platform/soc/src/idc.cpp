/*
 * Models an I2C controller with two buses, along with a small DDC EEPROM that sits on one of them.
 * A register write reaches step() for single-byte commands or empties the queue for whole
 * messages, and both paths go through start(), send(), receive() and stop(). The bytes change
 * hands at once during the register write; finish() then schedules done_, which pulses the
 * interrupt after the time the wire would have taken. cur_ holds the addressed slave from start()
 * to stop(), and log_ keeps a text trace of the traffic.
 */
#include "soc/idc.h"

#include <cstdio>

#include "soc/ov2710.h"
#include "soc/vic.h"

namespace soc {

// ---------------------------------------------------------------- slaves

DdcEeprom::DdcEeprom() : data(256, 0) {
  // A minimal base block: the fixed header, then zeros and its checksum.
  const std::uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  for (int i = 0; i < 8; ++i) data[static_cast<std::size_t>(i)] = header[i];
  unsigned sum = 0;
  // The last byte makes all 128 bytes sum to 0 modulo 256. Here the header adds up to 6 * 0xff =
  // 0x5fa, so the checksum is 0x100 - 0xfa = 0x06.
  for (int i = 0; i < 127; ++i) sum += data[static_cast<std::size_t>(i)];
  data[127] = static_cast<std::uint8_t>(0x100 - (sum & 0xff));
}

// A write transfer expects a new offset as its first byte. A read start leaves offset_ alone, so
// writing an offset and then restarting for a read continues from that offset.
bool DdcEeprom::Mem::start(bool read) {
  if (!read) have_offset = false;
  return true;
}
bool DdcEeprom::Mem::write(std::uint8_t byte) {
  if (!have_offset) {
    d->offset_ = byte;
    have_offset = true;
  }
  return true;  // the EEPROM is read-only: later bytes are acknowledged and dropped
}
std::uint8_t DdcEeprom::Mem::read() {
  // The offset wraps within its segment, from 0xff to 0. With 256 bytes of data, segment 1 offset
  // 0 is index 256 and reads as 0xff.
  std::size_t at = std::size_t{d->segment_} * 256 + d->offset_;
  d->offset_ = static_cast<std::uint8_t>(d->offset_ + 1);
  return at < d->data.size() ? d->data[at] : 0xff;
}
void DdcEeprom::Mem::stop() { d->segment_ = 0; }  // E-DDC: the segment lasts one transaction
bool DdcEeprom::Seg::write(std::uint8_t byte) {
  d->segment_ = byte;
  return true;
}

// ------------------------------------------------------------ controller

Idc::Idc(Vic* vic, std::function<int()> bus, std::function<std::uint64_t()> apb_hz)
    : vic_(vic), bus_(std::move(bus)), apb_(std::move(apb_hz)) {
  done_.set([this] {
    if (vic_ != nullptr) vic_->pulse(kIrq);
  });
  sensor_ = std::make_unique<Ov2710>();
  attach(0, 0x36, sensor_.get());
  attach(1, 0x50, ddc_.eeprom());
  attach(1, 0x30, ddc_.segment());
}

Idc::~Idc() = default;

void Idc::attach(int bus, std::uint8_t addr7, I2cSlave* slave) {
  slaves_[static_cast<std::size_t>(bus & 1)][addr7] = slave;
}

void Idc::add(const char* fmt, unsigned v, char ack) {
  char line[32];
  std::snprintf(line, sizeof line, fmt, v);
  std::string s(line);
  if (ack != 0) s += ack;
  log_.push_back(std::move(s));
}

void Idc::finish(int bytes) {
  std::uint64_t apb = apb_ ? apb_() : 108000000u;
  // The two prescaler bytes form one number, and a bit takes 4 * (n + 1) bus clocks. At 108 MHz
  // with n = 269 that is 108000000 / 1080 = 100 kHz, so one byte of 9 clocks, acknowledge
  // included, takes 90 us.
  std::uint64_t pre = (pre_hi_ << 8 | pre_lo_) + 1;
  std::uint64_t scl = apb == 0 ? 100000 : apb / (4 * pre);
  if (scl == 0) scl = 1;
  done_.schedule_in(static_cast<sim::Time>(bytes) * 9 * sim::kSec / scl);
}

// The bus is sampled here and holds until the next start. Address byte 0x6c selects slave 0x36 for
// writing, 0x6d the same slave for reading.
void Idc::start(std::uint8_t addr) {
  int bus = bus_ ? bus_() : 0;
  in_xfer_ = true;
  reading_ = (addr & 1u) != 0;
  auto& map = slaves_[static_cast<std::size_t>(bus & 1)];
  auto it = map.find(static_cast<std::uint8_t>(addr >> 1));
  cur_ = it == map.end() ? nullptr : it->second;
  bool ack = cur_ != nullptr && cur_->start(reading_);
  nack_ = !ack;
  char fmt[16];
  // The doubled percent sign survives this print, so add() gets a format such as "S0 %02x" and
  // fills in the address.
  std::snprintf(fmt, sizeof fmt, "S%d %%02x", bus & 1);
  add(fmt, addr, ack ? '+' : '-');
}

void Idc::send(std::uint8_t byte) {
  bool ack = cur_ != nullptr && cur_->write(byte);
  nack_ = !ack;
  add("W %02x", byte, ack ? '+' : '-');
}

void Idc::receive(bool ack) {
  std::uint8_t b = cur_ != nullptr ? cur_->read() : 0xff;
  data_ = b;
  add("R %02x", b, ack ? '+' : '-');
}

void Idc::stop() {
  if (cur_ != nullptr) cur_->stop();
  cur_ = nullptr;
  in_xfer_ = false;
  reading_ = false;
  log_.push_back("P");
}

void Idc::step(std::uint32_t cmd) {
  if ((enable_ & 1u) == 0 || stuck_) return;
  switch (cmd) {
    case 4:
      fifo_mode_ = false;
      start(static_cast<std::uint8_t>(data_));
      break;
    case 0:
      if (fifo_mode_) return;
      // The direction comes from the last address byte. Commands 0 and 1 differ just in the
      // acknowledge recorded for a read.
      if (reading_) receive(true);
      else send(static_cast<std::uint8_t>(data_));
      break;
    case 1:
      if (fifo_mode_) return;
      if (reading_) receive(false);
      else send(static_cast<std::uint8_t>(data_));
      break;
    case 8:
      if (fifo_mode_) return;
      stop();
      break;
    // An unknown command returns before finish(), so it raises no interrupt.
    default: return;
  }
  finish(1);
}

std::uint32_t Idc::read(std::uint32_t offset, int) {
  switch (offset) {
    case 0x00: return enable_;
    case 0x08: return data_;
    case 0x0c: return nack_ ? 1u : 0u;
    case 0x10: return pre_lo_;
    case 0x14: return pre_hi_;
    case 0x18: return fifo_ctl_;
    default: return 0;
  }
}

void Idc::write(std::uint32_t offset, std::uint32_t value, int) {
  switch (offset) {
    case 0x00: enable_ = value & 1u; break;
    case 0x04: step(value); break;
    case 0x08: data_ = value & 0xffu; break;
    case 0x10: pre_lo_ = value & 0xffu; break;
    case 0x14: pre_hi_ = value & 0xffu; break;
    case 0x18: {
      fifo_ctl_ = value;
      if (value == 4) {
        fifo_.clear();
        fifo_mode_ = true;
        return;
      }
      // Both values send the queue; 0x0a also ends the transfer. After 2 the transfer stays open,
      // so the next batch starts with data rather than an address.
      if ((value != 2 && value != 0x0a) || (enable_ & 1u) == 0 || stuck_) return;
      int bytes = static_cast<int>(fifo_.size());
      bool any_nack = false;
      while (!fifo_.empty()) {
        std::uint8_t b = fifo_.front();
        fifo_.pop_front();
        if (!in_xfer_) start(b);
        else send(b);
        // start() and send() overwrite nack_ per byte, so a refusal in the middle is gathered here
        // and stored after the loop.
        any_nack = any_nack || nack_;
      }
      nack_ = any_nack;
      if (value == 0x0a) stop();
      finish(bytes + 1);
      break;
    }
    case 0x1c:
      if (fifo_.size() < 64) fifo_.push_back(static_cast<std::uint8_t>(value));
      break;
    default: break;
  }
}

}  // namespace soc
