// Controller reset and soft disconnect, interrupt masks, the bus power
// state and the cable poll.
#include <cstdio>

#include "kernel/kit.h"
#include "soc/bus.h"
#include "sys/bsp.h"
#include "sys/clk.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "usb/stack.h"
#include "usb/udc.h"

namespace {

// Keeps the driver's options and power state in one structure and works the controller's connect,
// mask and interrupt registers. usb_init starts a periodic poll that turns changes of the cable
// line into application callbacks, and leaves the device disconnected until usb_udc_connect. The
// power state moves through usb_power_event, fed by the cable poll and the interrupt decoder, and
// also decides which interrupts usb_irq_mask opens. The setters only store options, so they take
// effect when the transfer code next reads them.
constexpr std::uint32_t kAll = 0xffffffffu;
constexpr RELTIM kCablePollMs = 300;
constexpr RELTIM kCablePhaseMs = 5;
// Start of frame in the device interrupt registers. In the mask registers a set bit blocks the
// interrupt.
constexpr std::uint32_t kDevSof = 1u << 5;

struct Driver {
  const usb_callback_fn* table = nullptr;
  // Becomes part of the device configuration register when the controller starts.
  int speed_mode = 0;
  int self_powered = 0;
  int power = USB_POWER_NONE;
  // Set once the controller has been started; it selects the path udc_hw_reset takes.
  int up = 0;
  int mode = 0;
  int buffer_fill = 0;
  // Zero means not set, and sends are then cut by packet size.
  std::uint32_t desc_bytes = 0;
  int rx_ring = 0;
  int tx_ring = 0;
  int word2 = 0;
  std::uint32_t dram_type = 0;
  std::uint32_t dram_size = 0;
  std::uint32_t dram_width = 0;
};
Driver g;

// A busy loop of n turns (two core cycles a turn).
void spin(UW turns) { kit_cpu_step(static_cast<sim::Time>(turns) * 9 * sim::kNs); }

// Compares the line with the remembered state, so a plug or unplug gives one callback and a steady
// line gives none. It runs as a cyclic handler, outside task context, and the callbacks it makes
// must therefore not block.
void cable_poll(VP_INT) {
  const int present = usb_cable_present();
  if (present && !usb_cable_inserted()) {
    if (g.table == nullptr) printk("FATAL ERROR: NOT INIT USB HMI MESSAGE !!");
    printk("usb cable is inserted");
    usb_callback(4);
    usb_cable_set_inserted(1);
  } else if (!present && usb_cable_inserted()) {
    // The power state is dropped first, so the removal callback already finds no power.
    usb_power_event(0);
    printk("usb cable is removed");
    usb_callback(5);
    usb_cable_set_inserted(0);
  }
}

// Endpoint interrupt bit of a pipe: even pipes receive (OUT bits 16-19),
// odd pipes send (IN bits 0-3).
std::uint32_t pipe_bit(int pipe) {
  // Pipe 3 is bit 1 and pipe 4 is bit 18.
  return (pipe & 1) != 0 ? 1u << (pipe / 2) : 1u << (16 + pipe / 2);
}

}  // namespace

// Only the pointer is kept, so the table has to stay in place as long as callbacks can happen.
void usb_set_callback_table(const usb_callback_fn* table) { g.table = table; }
const usb_callback_fn* usb_get_callback_table(void) { return g.table; }

void usb_callback(int slot) {
  // A missing table, a slot out of range and an empty slot are all passed over, which lets an
  // application fill in only the callbacks it wants.
  if (g.table == nullptr || slot < 0 || slot >= USB_CALLBACK_SLOTS) return;
  if (g.table[slot] != nullptr) g.table[slot]();
}

int usb_cable_present(void) { return (readl(UDC_VIC_RAW) >> UDC_CABLE_LINE) & 1u ? 1 : 0; }

void usb_init(void) {
  // A new power-on: nothing of an earlier board's stack survives.
  usb_stack_power_on();
  if (g.table == nullptr) printk("FATAL ERROR: NOT INIT USB HMI MESSAGE !!");
  // With the flag cleared, a cable that is already plugged in at power-on is reported as an
  // insertion by the first poll.
  usb_cable_set_inserted(0);
  // TA_STA starts the handler at once: the first poll comes after 5 ms, then one each 300 ms.
  T_CCYC c{TA_HLNG | TA_STA, 0, cable_poll, kCablePollMs, kCablePhaseMs};
  const ER_ID id = acre_cyc(&c);
  if (id < 0) printk("[usb] cable poll: acre_cyc failed (%d)", static_cast<int>(id));
  else usb_cable_set_poll_id(id);
  // Controller set-up: the PHY clock and the cable line as a high level;
  // the pipes' DRAM area waits for the first stack open.
  rct_set_usb_phy_clk();
  irq_set_trigger(UDC_CABLE_LINE, IRQ_HIGH_LEVEL);
  udc_hw_reset();
}

void usb_set_speed_mode(int mode) { g.speed_mode = mode == 1 ? 1 : 0; }
int usb_get_speed_mode(void) { return g.speed_mode; }
void usb_set_self_powered(int on) { g.self_powered = on ? 1 : 0; }
int usb_get_self_powered(void) { return g.self_powered; }
void usb_set_transfer_mode(int mode) { g.mode = mode; }
int usb_get_transfer_mode(void) { return g.mode; }
void usb_set_buffer_fill(int on) { g.buffer_fill = on ? 1 : 0; }
int usb_get_buffer_fill(void) { return g.buffer_fill; }
void usb_set_desc_bytes(std::uint32_t bytes) {
  // Zero is ignored and the earlier size stays.
  if (bytes != 0) g.desc_bytes = bytes;
}
std::uint32_t usb_get_desc_bytes(void) { return g.desc_bytes; }
void usb_set_rx_ring(int on) { g.rx_ring = on ? 1 : 0; }
int usb_get_rx_ring(void) { return g.rx_ring; }
void usb_set_tx_ring(int on) { g.tx_ring = on ? 1 : 0; }
int usb_get_tx_ring(void) { return g.tx_ring; }
void usb_set_option_word2(int on) { g.word2 = on ? 1 : 0; }
int usb_get_option_word2(void) { return g.word2; }
void usb_set_dram_config(std::uint32_t type, std::uint32_t size, std::uint32_t width) {
  g.dram_type = type;
  g.dram_size = size;
  g.dram_width = width;
}
int usb_get_quirk(void) {
  // Type 7 counts with any size, type 5 only with size 1 or 5: type 5 with size 2 gives 0.
  return (g.dram_type == 5 && (g.dram_size == 1 || g.dram_size == 5)) || g.dram_type == 7 ? 1 : 0;
}

void udc_hw_reset(void) {
  if (g.up) {
    // Both masks close before the pending bits are cleared, so that an event arriving in between
    // cannot interrupt a controller that is going down.
    writel(UDC_DEV_INT_MASK, kAll);
    writel(UDC_EP_INT_MASK, kAll);
    writel(UDC_DEV_INT, kAll);
    writel(UDC_EP_INT, kAll);
    spin(256);
    writel(UDC_DEV_CTL, UDC_DEV_CTL_SOFT_DISCONNECT);
    writel(UDC_DEV_CFG, 4);
    // 65536 turns of 9 ns hold the disconnect for about 0.59 ms.
    spin(65536);
    // A second call in a row takes the shorter path below, which turns on the PHY clock again.
    g.up = 0;
    return;
  }
  rct_set_usb_phy_clk();
  writel(UDC_DEV_CTL, UDC_DEV_CTL_SOFT_DISCONNECT);
  writel(UDC_DEV_CFG, 4);
  spin(65536);
}

// Zero resets the controller and leaves it off the bus; another value connects it.
void usb_udc_disconnect(int on) {
  if (on == 0) udc_hw_reset();
  else usb_udc_connect();
}

void usb_udc_connect(void) {
  const std::uint32_t v = readl(UDC_DEV_CTL);
  if ((v & UDC_DEV_CTL_SOFT_DISCONNECT) != 0) writel(UDC_DEV_CTL, v & ~UDC_DEV_CTL_SOFT_DISCONNECT);
}

int usb_udc_is_disconnected(void) { return (readl(UDC_DEV_CTL) & UDC_DEV_CTL_SOFT_DISCONNECT) != 0 ? 1 : 0; }
int udc_is_initialized(void) { return g.up; }
void udc_set_initialized(int up) { g.up = up ? 1 : 0; }

int usb_get_speed(void) {
  // Returns 1 for high speed, the case in which bulk pipes get 512-byte packets, 0 for status code
  // 1 and 2 for the rest.
  switch ((readl(UDC_DEV_STS) >> 13) & 3u) {
    case 0: return 1;
    case 1: return 0;
    default: return 2;
  }
}

void usb_irq_mask(int kind) {
  switch (kind) {
    case 0:
      writel(UDC_DEV_INT_MASK, kAll);
      writel(UDC_EP_INT_MASK, kAll);
      writel(UDC_DEV_INT, kAll);
      writel(UDC_EP_INT, kAll);
      break;
    case 1:
      if (g.mode == 2) {
        // In transfer mode 2 device bits 0, 1, 3, 5 and 6 open, with all four endpoints in both
        // directions.
        writel(UDC_DEV_INT_MASK, 0xffffff94u);
        writel(UDC_EP_INT_MASK, 0xfff0fff0u);
      } else {
        // Start of frame opens only in power state 2, where it is the event that leads back to
        // state 1; otherwise it would interrupt for nothing.
        writel(UDC_DEV_INT_MASK, g.power == 2 ? 0xffffff80u : 0xffffffa0u);
        writel(UDC_EP_INT_MASK, 0xfff8fff8u);
      }
      break;
    case 2:
      writel(UDC_DEV_INT, kAll);
      writel(UDC_EP_INT, kAll);
      break;
    default: break;
  }
}

void usb_irq_select(std::uint32_t sel, int action) {
  std::uint32_t dev = 0, ep = 0;
  if (sel == 0xfff00000u) {
    dev = 0x4bu;  // set configuration, set interface, bus reset, enumeration done
    ep = pipe_bit(0) | pipe_bit(1) | pipe_bit(2) | pipe_bit(3);
  } else if (sel == 0xffe00000u) {
    dev = 0x7fu;
    ep = 0x000f000fu;
  } else {
    // Bits 2 to 8 select device interrupts 0 to 6, bits 11 to 16 pipes 0 to 5, and bits 18 and 19
    // pipes 6 and 7. So 0x80 is start of frame and 0x2000 is pipe 2.
    dev = (sel >> 2) & 0x7fu;
    for (int pipe = 0; pipe < 6; ++pipe)
      if ((sel & (0x800u << pipe)) != 0) ep |= pipe_bit(pipe);
    if ((sel & 0x40000u) != 0) ep |= pipe_bit(6);
    if ((sel & 0x80000u) != 0) ep |= pipe_bit(7);
  }
  // Action 0 masks the selection, 1 unmasks it, and 2 clears what is pending without touching the
  // masks.
  switch (action) {
    case 0:
      writel(UDC_DEV_INT_MASK, readl(UDC_DEV_INT_MASK) | dev);
      writel(UDC_EP_INT_MASK, readl(UDC_EP_INT_MASK) | ep);
      break;
    case 1:
      writel(UDC_DEV_INT_MASK, readl(UDC_DEV_INT_MASK) & ~dev);
      writel(UDC_EP_INT_MASK, readl(UDC_EP_INT_MASK) & ~ep);
      break;
    case 2:
      if (dev != 0) writel(UDC_DEV_INT, dev);
      if (ep != 0) writel(UDC_EP_INT, ep);
      break;
    default: break;
  }
}

void usb_power_event(int event) {
  switch (event) {
    case 0: g.power = 0; break;
    case 1:
      // Only a start from state 0 counts, so this event does not end state 2.
      if (g.power == 0) g.power = 1;
      break;
    case 2:
      // State 2 is entered from state 1 alone, which keeps a repeated event from calling the
      // application twice. Opening start of frame gives the decoder a way to notice when the bus
      // runs again.
      if (g.power == 1) {
        writel(UDC_DEV_INT_MASK, readl(UDC_DEV_INT_MASK) & ~kDevSof);
        usb_callback(0);
        g.power = 2;
      }
      break;
    case 3:
      // Start of frame is closed again at once, since it would otherwise interrupt in each frame.
      writel(UDC_DEV_INT_MASK, readl(UDC_DEV_INT_MASK) | kDevSof);
      usb_callback(1);
      g.power = 1;
      break;
    case 4: g.power = 1; break;
    default: break;
  }
}

int usb_power_state(void) { return g.power; }

void udc_driver_reset(void) {
  // The callback table goes too, so it has to be set again before usb_init.
  g = Driver{};
  udc_dma_reset();
}
