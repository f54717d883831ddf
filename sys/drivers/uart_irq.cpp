// UART start-up and receive interrupt.
#include <cstring>

#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/irq.h"
#include "sys/peri_task.h"
#include "uart_internal.h"

namespace {

constexpr std::uint32_t kRbr = UART0_BASE + 0x00;
constexpr std::uint32_t kIer = UART0_BASE + 0x04;
constexpr std::uint32_t kIir = UART0_BASE + 0x08;
constexpr std::uint32_t kLsr = UART0_BASE + 0x14;
constexpr std::uint8_t kDataReady = 0x01;
constexpr std::uint8_t kThre = 0x20;
constexpr std::uint8_t kIerRx = 0x05;  // received data and line status
constexpr std::uint8_t kIerTx = 0x02;  // transmit holding register empty

// What the interrupt enable register holds: written only under the CPU
// lock in tasks, and by the handler.
std::uint8_t g_ier = 0;

void set_ier(std::uint8_t v) {
  g_ier = v;
  writeb(kIer, v);
}

}  // namespace

ID uart_tx_flag = 0;

void uart_tx_irq_arm(void) {
  if (!(g_ier & kIerTx)) set_ier(static_cast<std::uint8_t>(g_ier | kIerTx));
}

void uart_init(void) {
  std::memset(uart_chan, 0, sizeof uart_chan);
  gpio_config(14, 2);
  gpio_config(15, 2);
  for (auto& ch : uart_chan) {
    T_CFLG cf{TA_CLR, 0};
    ER_ID flag = acre_flg(&cf);
    ch.flag = static_cast<std::uint16_t>(flag > 0 ? flag : 0);
    T_CMTX cm{TA_TFIFO, 0};
    ER_ID mtx = acre_mtx(&cm);
    ch.mutex = static_cast<std::uint16_t>(mtx > 0 ? mtx : 0);
  }
  // Several writers may sleep on the line at once; the writers clear it.
  T_CFLG tf{TA_WMUL, 0};
  ER_ID tx = acre_flg(&tf);
  uart_tx_flag = tx > 0 ? tx : 0;
  rct_set_uart_div();
  uart_config(0, 115200, 0, 8, 1);
  irq_set_trigger(UART_IRQ, IRQ_HIGH_LEVEL);
  irq_request(UART_IRQ, 0, uart_isr, nullptr);
  irq_enable(UART_IRQ, uart_isr);
  set_ier(kIerRx);
}

void uart_isr(void*) {
  if ((readb(kIir) & 0x06) != 0) {
    const std::uint8_t lsr = readb(kLsr);
    if (lsr & kDataReady) {
      std::uint8_t c = readb(kRbr);
      uart_ring_put(0, c);
      for (uart_cb_t cb : uart_chan[0].cb)
        if (cb) peri_task_dispatch_uart(cb, c);
      if (uart_chan[0].flag) iset_flg(uart_chan[0].flag, FLGPTN{c} | 0x1000u);
    }
    // The writer's wait is over: the holding register is free. The
    // interrupt stays off until the next wait arms it.
    if ((g_ier & kIerTx) && (lsr & kThre)) {
      set_ier(static_cast<std::uint8_t>(g_ier & ~kIerTx));
      if (uart_tx_flag) iset_flg(uart_tx_flag, UART_TX_READY);
    }
  }
  irq_ack(UART_IRQ, 1);
}
