// A bare board for the boot drivers: the world, the SoC, the bare CPU with
// a tick-timer IRQ entry, and optionally a NAND chip on the controller.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "board/nand.h"
#include "boot/console.h"
#include "boot/gpio.h"
#include "boot/nand.h"
#include "soc/barecpu.h"
#include "soc/soc.h"

namespace boot_test {

inline void tick_irq() {
  std::uint32_t s = boot::irq_pending();
  if (s & (1u << boot::kIrqTimer1)) boot::tick_isr_1();
  else if (s & (1u << boot::kIrqTimer2)) boot::tick_isr_2();
  else if (s & (1u << boot::kIrqTimer3)) boot::tick_isr_3();
}

struct BareRig {
  sim::World world;
  soc::Soc chip;
  soc::BareCpu cpu;
  std::unique_ptr<board::NandChip> nand;
  std::string out;
  std::deque<char> keys;
  sim::Time next_key = 0;

  BareRig() {
    world.console().add_sink([this](std::string_view s) { out.append(s); });
    boot::gpio_reset_state();
    boot::nand_reset_state();
    bare_set_irq_entry(tick_irq);
    // Keys come at a typist's pace, as they would on the serial line: the
    // receiver holds one byte, the program echoes between two keys.
    chip.uart().set_rx_source([this](char* c) {
      if (keys.empty() || world.now() < next_key) return false;
      *c = keys.front();
      keys.pop_front();
      next_key = world.now() + 2 * sim::kMs;
      return true;
    });
  }
  ~BareRig() {
    if (nand) chip.fio().attach_nand(nullptr);
  }
  void fit_nand(const std::string& id) {
    board::NandGeometry g;
    std::string err;
    if (!board::nand_chip_by_id(id, &g, &err)) throw std::runtime_error(err);
    nand = std::make_unique<board::NandChip>(g);
    chip.fio().attach_nand(nand.get());
  }
  // The start-up the programs share before they use the console and NAND.
  void start() {
    boot::gpio_start_state();
    boot::irq_init();
    boot::uart_init();
    boot::tick_timer_init();
  }
  void type(std::string_view k) { keys.insert(keys.end(), k.begin(), k.end()); }
  // Lets the transmitter empty, so that every byte written reached the console.
  void drain() {
    while (!(readb(boot::kUartBase + 0x14) & 0x40)) {
    }
  }
  std::string take() {
    drain();
    std::string s;
    s.swap(out);
    return s;
  }
};

}  // namespace boot_test
