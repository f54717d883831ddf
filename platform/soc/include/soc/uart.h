// Model of the UART at 0x70005000 (channel 0, 16550 style, interrupt 9).
//
// Registers (byte wide at word offsets): 0x00 receive buffer / transmit
// holding (divisor low while LCR bit 7 is set), 0x04 interrupt enable
// (divisor high while LCR bit 7 is set), 0x08 interrupt identification (read)
// / FIFO control (write), 0x0c line control, 0x10 modem control, 0x14 line
// status, 0x18 modem status, 0x1c scratch.
//
// Bytes move at the programmed rate: baud = UART clock / (16 x divisor), one
// character = start bit, data bits, parity, stop bits. Transmitted bytes go
// to the console as they enter the transmitter; the line status shows the
// holding register (THRE, 0x20) and the whole transmitter (TEMT, 0x40)
// draining on the virtual clock. A context that polls the line status back
// to back waits there for the next change of the line, as the CPU would
// spin, at no host cost. Received bytes come from the console input, one
// character time apart; with the FIFO off (reset) one byte waits in the
// receive buffer, a further one is an overrun (line status bit 1).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vic;

class Uart : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x70005000u;
  static constexpr int kIrqLine = 9;
  static constexpr std::size_t kFifoDepth = 16;
  static constexpr sim::Time kRxPoll = 10 * sim::kMs;  // idle look at the input

  // Line status bits.
  static constexpr std::uint8_t kDataReady = 0x01;
  static constexpr std::uint8_t kOverrun = 0x02;
  static constexpr std::uint8_t kThre = 0x20;
  static constexpr std::uint8_t kTemt = 0x40;

  using Clock = std::function<std::uint64_t()>;
  using Source = std::function<bool(char* c)>;
  using Sink = std::function<void(std::string_view bytes)>;

  Uart(Vic* vic, Clock uart_clk);
  ~Uart() override;
  const char* name() const override { return "uart0"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // Where received bytes come from (default: the world's console input) and
  // where sent bytes go (default: the world's console output).
  void set_rx_source(Source s) { source_ = std::move(s); }
  void set_tx_sink(Sink s) { sink_ = std::move(s); }

  // The line as the boot loader leaves it: divisor and line control.
  void preset(std::uint16_t divisor, std::uint8_t lcr);

  // The line runs `factor` times the rate the divisor sets (1: as set), and
  // the receiver looks at an idle input as much sooner: a live peer (sx)
  // sends a large file in less wall time, while the firmware's own timings,
  // and what it reads of the line, stay as they are.
  void set_line_speedup(unsigned factor) { speedup_ = factor == 0 ? 1 : factor; }
  unsigned line_speedup() const { return speedup_; }
  // How often an idle receiver looks at its input (kRxPoll by default); a
  // live peer on the wall clock waits for each look.
  void set_idle_poll(sim::Time t) { idle_poll_ = t == 0 ? kRxPoll : t; }

  // The kernel kit's serial device: bytes out without pacing, bytes in
  // without waiting.
  void host_write(const void* buf, std::size_t n);
  std::size_t host_read(void* buf, std::size_t n);

  // Hands sent bytes still held for batching to the sink.
  void flush_output();
  // The same, leaving the batch's timer be (a console flush: the event
  // queue stays as it would be without it).
  void hand_over();

  std::uint32_t divisor() const { return std::uint32_t{dll_} | std::uint32_t{dlm_} << 8; }
  std::uint8_t lcr() const { return lcr_; }
  std::uint64_t baud() const;
  sim::Time char_time() const;  // kForever without a clock or divisor

  std::uint64_t tx_bytes() const { return tx_bytes_; }
  std::uint64_t rx_bytes() const { return rx_bytes_; }
  std::uint64_t rx_overruns() const { return rx_overruns_; }
  std::uint64_t tx_dropped() const { return tx_dropped_; }

 private:
  std::size_t depth() const { return fifo_ ? kFifoDepth : 1; }
  void purge();
  std::uint8_t lsr();
  std::uint8_t iir(bool consume);
  void update_irq();
  void send(std::uint8_t c);
  void arm_rx();
  void rx_tick();
  void tx_tick();
  void arm_tx();
  sim::Time next_change() const;

  Vic* vic_;
  Clock clk_;
  sim::Console* console_ = nullptr;  // whose flushes reach the held bytes
  Source source_;
  Sink sink_;

  std::uint8_t dll_ = 0, dlm_ = 0, ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
  bool fifo_ = false;
  bool overrun_ = false;
  bool thre_irq_ = false;
  bool last_was_lsr_ = false;
  unsigned speedup_ = 1;
  sim::Time idle_poll_ = kRxPoll;

  std::deque<std::uint8_t> rx_;
  std::deque<sim::Time> tx_;  // completion times of the bytes in the transmitter
  std::string out_;           // sent bytes not yet handed to the sink
  bool have_in_flight_ = false;
  char in_flight_ = 0;

  sim::Event rx_event_;
  sim::Event tx_event_;
  sim::Event out_event_;

  std::uint64_t tx_bytes_ = 0, rx_bytes_ = 0, rx_overruns_ = 0, tx_dropped_ = 0;
};

}  // namespace soc
