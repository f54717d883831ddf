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

}  // namespace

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
  rct_set_uart_div();
  uart_config(0, 115200, 0, 8, 1);
  irq_set_trigger(UART_IRQ, IRQ_HIGH_LEVEL);
  irq_request(UART_IRQ, 0, uart_isr, nullptr);
  irq_enable(UART_IRQ, uart_isr);
  writeb(kIer, 5);
}

void uart_isr(void*) {
  if ((readb(kIir) & 0x06) != 0 && (readb(kLsr) & kDataReady)) {
    std::uint8_t c = readb(kRbr);
    uart_ring_put(0, c);
    for (uart_cb_t cb : uart_chan[0].cb)
      if (cb) peri_task_dispatch_uart(cb, c);
    if (uart_chan[0].flag) iset_flg(uart_chan[0].flag, FLGPTN{c} | 0x1000u);
  }
  irq_ack(UART_IRQ, 1);
}
