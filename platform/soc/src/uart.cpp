#include "soc/uart.h"

#include <algorithm>

#include "soc/vic.h"

namespace soc {

namespace {
constexpr std::uint8_t kLcrDlab = 0x80;
constexpr std::uint8_t kIerRx = 0x01, kIerThre = 0x02, kIerLine = 0x04;
constexpr std::uint8_t kIirNone = 0x01, kIirThre = 0x02, kIirRx = 0x04, kIirLine = 0x06, kIirFifo = 0xc0;
constexpr std::size_t kOutBatch = 256;
// A poll of the line status never waits longer than this for the line.
constexpr sim::Time kMaxStall = 100 * sim::kMs;
}  // namespace

Uart::Uart(Vic* vic, Clock uart_clk) : vic_(vic), clk_(std::move(uart_clk)) {
  rx_event_.set([this] { rx_tick(); });
  tx_event_.set([this] { tx_tick(); });
  out_event_.set([this] { flush_output(); });
  // A console flush (before a diagnostic, input, a fatal stop) takes the
  // part line held here too, so nothing the firmware sent comes out late.
  if (sim::has_world()) {
    console_ = &sim::world().console();
    console_->on_flush(this, [this] { hand_over(); });
  }
}

Uart::~Uart() {
  flush_output();
  if (console_ != nullptr && sim::has_world() && &sim::world().console() == console_) console_->remove_flush_hook(this);
}

std::uint64_t Uart::baud() const {
  std::uint64_t hz = clk_ ? clk_() : 0;
  std::uint32_t div = divisor();
  return hz == 0 || div == 0 ? 0 : hz / (16ull * div);
}

sim::Time Uart::char_time() const {
  std::uint64_t hz = clk_ ? clk_() : 0;
  std::uint32_t div = divisor();
  if (hz == 0 || div == 0) return sim::kForever;
  // In half bits: start, data, parity, stop (1.5 for five data bits).
  unsigned data = 5 + (lcr_ & 3u);
  unsigned half = 2 + 2 * data + ((lcr_ & 0x08) ? 2 : 0);
  half += (lcr_ & 0x04) ? (data == 5 ? 3 : 4) : 2;
  // One bit lasts 16 x divisor clock periods. A 16-bit divisor keeps the
  // product in 64 bits: the 128-bit division only for what does not fit.
  // A sped-up line divides the whole by its factor.
  std::uint64_t num, den;
  if (!__builtin_mul_overflow(std::uint64_t{half} * 16u * div, sim::kSec, &num) &&
      !__builtin_mul_overflow(hz, std::uint64_t{speedup_}, &den) && num / 2 <= ~den)
    return (num / 2 + den - 1) / den;
  auto wide = static_cast<unsigned __int128>(half) * 16u * div * sim::kSec;
  auto wden = static_cast<unsigned __int128>(hz) * speedup_;
  return static_cast<sim::Time>((wide / 2 + wden - 1) / wden);
}

void Uart::purge() {
  sim::Time now = sim::now();
  while (!tx_.empty() && tx_.front() <= now) tx_.pop_front();
}

std::uint8_t Uart::lsr() {
  purge();
  std::uint8_t v = 0;
  if (!rx_.empty()) v |= kDataReady;
  if (overrun_) v |= kOverrun;
  if (tx_.size() <= 1) v |= kThre;  // the holding register (or FIFO) is empty
  if (tx_.empty()) v |= kTemt;
  return v;
}

std::uint8_t Uart::iir(bool consume) {
  purge();
  std::uint8_t fifo = fifo_ ? kIirFifo : 0;
  if ((ier_ & kIerLine) && overrun_) return kIirLine | fifo;
  if ((ier_ & kIerRx) && !rx_.empty()) return kIirRx | fifo;
  if ((ier_ & kIerThre) && thre_irq_) {
    if (consume) thre_irq_ = false;
    return kIirThre | fifo;
  }
  return kIirNone | fifo;
}

void Uart::update_irq() {
  if (vic_ != nullptr) vic_->set_line(kIrqLine, (iir(false) & 0x0f) != kIirNone);
}

sim::Time Uart::next_change() const {
  sim::Time t = tx_.empty() ? sim::kForever : tx_.front();
  if (have_in_flight_ && rx_event_.pending()) t = std::min(t, rx_event_.when());
  return t;
}

std::uint32_t Uart::read(std::uint32_t offset, int) {
  bool polled = last_was_lsr_;
  last_was_lsr_ = false;
  switch (offset) {
    case 0x00: {
      if (lcr_ & kLcrDlab) return dll_;
      if (rx_.empty()) return 0;
      std::uint8_t c = rx_.front();
      rx_.pop_front();
      update_irq();
      return c;
    }
    case 0x04: return (lcr_ & kLcrDlab) ? dlm_ : ier_;
    case 0x08: {
      std::uint8_t v = iir(true);
      update_irq();
      return v;
    }
    case 0x0c: return lcr_;
    case 0x10: return mcr_;
    case 0x14: {
      // Read back to back, the status is being polled: the CPU would spin
      // until the line changes, so let the clock run to that change.
      if (polled) {
        sim::Time now = sim::now(), t = next_change();
        if (t != sim::kForever && t > now) sim::cpu_step(std::min(t - now, kMaxStall));
      }
      std::uint8_t v = lsr();
      if (overrun_) {
        overrun_ = false;  // reading the status clears the error bits
        update_irq();
      }
      last_was_lsr_ = true;
      return v;
    }
    case 0x18: return 0xb0;  // CTS, DSR and DCD asserted
    case 0x1c: return scr_;
    default: return 0;
  }
}

void Uart::write(std::uint32_t offset, std::uint32_t value, int) {
  last_was_lsr_ = false;
  auto v = static_cast<std::uint8_t>(value);
  switch (offset) {
    case 0x00:
      if (lcr_ & kLcrDlab) {
        dll_ = v;
        arm_rx();
      } else {
        send(v);
      }
      break;
    case 0x04:
      if (lcr_ & kLcrDlab) {
        dlm_ = v;
        arm_rx();
      } else {
        bool thre_on = !(ier_ & kIerThre) && (v & kIerThre);
        ier_ = v & 0x0f;
        if (thre_on && (lsr() & kThre)) thre_irq_ = true;
        arm_tx();
        update_irq();
      }
      break;
    case 0x08:
      fifo_ = (v & 0x01) != 0;
      if (v & 0x02) rx_.clear();
      if (v & 0x04) {
        // Bytes still queued are dropped; the one on the wire finishes.
        purge();
        while (tx_.size() > 1) tx_.pop_back();
      }
      update_irq();
      break;
    case 0x0c: lcr_ = v; break;
    case 0x10: mcr_ = v; break;
    case 0x1c: scr_ = v; break;
    default: break;
  }
}

void Uart::send(std::uint8_t c) {
  purge();
  thre_irq_ = false;
  std::size_t capacity = depth() + 1;  // holding register or FIFO, and the shift register
  if (tx_.size() >= capacity) {
    ++tx_dropped_;  // written into a full transmitter: the byte is lost
    SIM_TRACE(sim::kTraceDevice, "uart0: byte 0x%02x written to a full transmitter", c);
    update_irq();
    return;
  }
  sim::Time ct = char_time();
  sim::Time start = tx_.empty() ? sim::now() : std::max(sim::now(), tx_.back());
  tx_.push_back(ct == sim::kForever ? sim::kForever : start + ct);
  ++tx_bytes_;
  out_.push_back(static_cast<char>(c));
  if (c == '\n' || out_.size() >= kOutBatch) flush_output();
  else if (!out_event_.pending()) out_event_.schedule_in(ct == sim::kForever ? sim::kMs : ct);
  arm_tx();
  update_irq();
}

void Uart::flush_output() {
  out_event_.cancel();
  hand_over();
}

void Uart::hand_over() {
  if (out_.empty()) return;
  std::string bytes;
  bytes.swap(out_);
  if (sink_) sink_(bytes);
  else if (sim::has_world()) sim::world().console().write(bytes);
}

void Uart::arm_tx() {
  if (!(ier_ & kIerThre)) {
    tx_event_.cancel();
    return;
  }
  purge();
  if (tx_.empty() || tx_.front() == sim::kForever) return;
  tx_event_.schedule_at(tx_.front());
}

void Uart::tx_tick() {
  purge();
  if ((ier_ & kIerThre) && tx_.size() <= 1) thre_irq_ = true;
  update_irq();
  arm_tx();
}

void Uart::arm_rx() {
  if (divisor() == 0 || rx_event_.pending()) return;
  rx_event_.schedule_in(idle_poll_ / speedup_);
}

void Uart::rx_tick() {
  if (have_in_flight_) {
    have_in_flight_ = false;
    ++rx_bytes_;
    if (rx_.size() >= depth()) {
      overrun_ = true;
      ++rx_overruns_;
      SIM_TRACE(sim::kTraceDevice, "uart0: receive overrun, byte 0x%02x lost", static_cast<unsigned char>(in_flight_));
    } else {
      rx_.push_back(static_cast<std::uint8_t>(in_flight_));
    }
    update_irq();
  }
  sim::Time ct = char_time();
  if (ct == sim::kForever) return;  // no line rate: the receiver stands still
  char c;
  bool got = source_ ? source_(&c) : sim::world().console().pop_input(&c);
  if (got) {
    in_flight_ = c;
    have_in_flight_ = true;
    rx_event_.schedule_in(ct);
  } else {
    rx_event_.schedule_in(idle_poll_ / speedup_);
  }
}

void Uart::preset(std::uint16_t divisor, std::uint8_t lcr) {
  dll_ = static_cast<std::uint8_t>(divisor);
  dlm_ = static_cast<std::uint8_t>(divisor >> 8);
  lcr_ = lcr;
  arm_rx();
}

void Uart::host_write(const void* buf, std::size_t n) {
  if (buf == nullptr || n == 0) return;
  out_.append(static_cast<const char*>(buf), n);
  tx_bytes_ += n;
  flush_output();
}

std::size_t Uart::host_read(void* buf, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n && !rx_.empty()) {
    out[got++] = rx_.front();
    rx_.pop_front();
  }
  if (got) update_irq();
  return got;
}

}  // namespace soc
