// Board start: the peripheral start list, the clock set-up and the board's
// small hooks.
#include "sys/board_start.h"

#include <array>

#include "dsp/vout.h"
#include "dsp/vout_dev.h"
#include "hw_internal.h"
#include "soc/bus.h"
#include "storage/ffmon.h"
#include "sys/adc.h"
#include "sys/bsp.h"
#include "sys/dma.h"
#include "usb/udc.h"
#include "usb/uavc.h"
#include "sys/extdev.h"
#include "sys/gpio.h"
#include "sys/gps.h"
#include "sys/gsensor.h"
#include "sys/hmi.h"
#include "sys/idc.h"
#include "sys/ir.h"
#include "sys/irq.h"
#include "sys/peri_task.h"
#include "sys/vout_devices.h"
#include "sys/pwm.h"
#include "sys/rtc.h"
#include "sys/spi.h"
#include "sys/uart.h"

namespace {

constexpr std::uint32_t kRct = 0x70170000u;
constexpr std::uint32_t rct(std::uint32_t off) { return kRct + off; }
constexpr std::uint32_t kVoutClockStatus = 0x60008400u;
constexpr std::uint32_t kVoutWord800 = 0x60008800u;
// Either of the two top status bits is enough: board_clock_init tests the register against this
// mask for non-zero, not for both bits.
constexpr UW kVoutRunning = (1u << 30) | (1u << 31);

// The video devices go through board wrappers; the third has nothing to
// register on this board.
int board_dve_register() { return dve_register(); }
// Jack 4 (HDMI) reads the HDMI device's hot-plug query.
int board_hdmi_register() {
  // The hot-plug query is installed whatever the registration answered. The result goes back to
  // the caller, and the start list drops it.
  const int r = hdmi_device_register();
  bsp_set_vout_query(hdmi_hpd_query_dev);
  return r;
}
int board_vdev3_register() { return 0; }

// The one function the applications registered for the video sink's plug.
bsp_vout_jack_fn g_vout_jack = nullptr;
// Only the value 1 counts as plugged, so 2 or -1 would reach the application as 0. The null test
// is needed because hw::board_start_reset clears the pointer without taking this listener off the
// HDMI side.
void vout_jack_listener(int plugged) {
  if (g_vout_jack != nullptr) g_vout_jack(plugged == 1 ? 1u : 0u);
}

// The name goes into the run record and run does the work. Wrapping each call in a lambda without
// captures lets functions with different result types share this one pointer type.
struct Step {
  const char* name;
  void (*run)();
};

// Results of the steps are not examined: a failing driver says so itself.
constexpr std::array<Step, PERIPHERAL_INIT_STEPS> kSteps = {{
    {"board_clock_init", [] { board_clock_init(); }},
    {"irq_mgr_init", [] { irq_mgr_init(); }},
    {"peri_task_init", [] { peri_task_init(); }},
    {"dma_init", [] { dma_init(); }},
    {"board_start_hook_early", [] { board_start_hook_early(); }},
    {"gpio_init", [] { gpio_init(); }},
    {"uart_init", [] { uart_init(); }},
    {"idc_init", [] { idc_init(); }},
    {"pwm_init", [] { pwm_init(); }},
    {"bsp_ops_init", [] {
       bsp_ops_init();
       bsp_gpio_init();
     }},
    {"gpio_i2c_init", [] { gpio_i2c_init(); }},
    {"pwm_pattern_init", [] { pwm_pattern_init(); }},
    {"spi_init", [] { spi_init(); }},
    {"adc_init", [] { adc_init(); }},
    {"ir_init", [] { ir_init(); }},
    {"pwm_init", [] { pwm_init(); }},
    {"ffmon_init", [] { ffmon_init(); }},
    {"time_init", [] { time_init(); }},
    {"auxdev_init", [] { auxdev_init(); }},
    {"vout_hw_init", [] { vout_hw_init(); }},
    {"lcd_init", [] { lcd_init(); }},
    {"video_devices", [] {
       board_dve_register();
       board_hdmi_register();
       board_vdev3_register();
     }},
    {"gps_init", [] { gps_init(); }},
    {"lis33de_init", [] { lis33de_init(); }},
    {"board_start_hook_late", [] { board_start_hook_late(); }},
}};

// Names of the started steps in order. They point to string literals, so no copies are needed.
// peripheral_init does not clear the list: a second run without hw::board_start_reset finds it
// full and records nothing, though its steps run again.
std::array<const char*, PERIPHERAL_INIT_STEPS> g_ran{};
unsigned g_ran_len = 0;

// Makes one argument-free function per code, because the entries of usb_hmi_msg_table are plain
// function pointers and carry no parameter.
template <std::uint32_t Code>
void post() {
  hmi_send_msg(Code);
}

int web_camera_hmsg(std::uint32_t code) { return hmi_send_msg(code); }

}  // namespace

int bsp_vout_jack_register(bsp_vout_jack_fn fn) {
  // One function is held at a time. Null is refused, the same function again answers 0 with no
  // change, and a different one replaces the former. The HDMI listener is added only while none is
  // held, so a replacement adds no second one; if adding it fails, nothing is stored.
  if (fn == nullptr) return -1;
  if (g_vout_jack == fn) return 0;
  if (g_vout_jack == nullptr && hdmi_add_listener(0, vout_jack_listener) != 0) return -1;
  g_vout_jack = fn;
  return 0;
}

void hw::board_start_reset() {
  g_vout_jack = nullptr;
  g_ran_len = 0;
  ffmon_reset();
}

void peripheral_init(void) {
  for (const Step& s : kSteps) {
    // The name is recorded before the step runs, so if a step never returns, the last name in the
    // list is the one that hangs.
    if (g_ran_len < g_ran.size()) g_ran[g_ran_len++] = s.name;
    s.run();
  }
}

unsigned peripheral_init_steps(const char** out, unsigned max) {
  // The result is the number recorded, not the number copied: with 25 names and max 3, three are
  // written and 25 is returned. A null out just asks for the count.
  for (unsigned i = 0; i < g_ran_len && i < max && out; ++i) out[i] = g_ran[i];
  return g_ran_len;
}

int board_clock_init(void) {
  // 0x68300 leaves bit 6 of register 0x104 clear. get_core_freq in clk.cpp adds that bit to its
  // multiplier, so changing it here shifts every clock derived from the core frequency.
  for (std::uint32_t off : {0x104u, 0x120u, 0x134u}) writel(rct(off), 0x68300u);
  writel(rct(0x12c), 0x69300u);
  for (std::uint32_t off : {0x100u, 0x11cu}) writel(rct(off), 0x3f710000u);
  for (std::uint32_t off : {0x130u, 0x124u}) writel(rct(off), 0x3f770000u);
  // A video output the boot loader started keeps running: its PLL is
  // brought over to the firmware's settings.
  if (readl(kVoutClockStatus) & kVoutRunning) {
    writel(rct(0x1c), 0x10002u);
    writel(rct(0x1c), 0x10004u);
    // The same control word is written first with bit 0 clear and, 1 ms later, with it set;
    // register 0x24 below gets the same treatment.
    writel(rct(0x14), 0x0a130104u);
    hw::sleep_ms(1);
    writel(rct(0x14), 0x0a130105u);
    hw::sleep_ms(1);
    writel(rct(0xa0), 0x10002u);
    writel(rct(0xa0), 0x10001u);
    (void)readl(kVoutWord800);
  }
  writel(rct(0x4c), 0x10003u);
  writel(rct(0x4c), 0x10002u);
  writel(rct(0x30), 0x10003u);
  writel(rct(0x30), 0x10002u);
  writel(rct(0x24), 0x0b031100u);
  hw::sleep_ms(1);
  writel(rct(0x24), 0x0b031101u);
  hw::sleep_ms(1);
  // The SD clock getters in clk.cpp divide by these low 16 bits, so with 1 here they answer twice
  // the core frequency until a setter writes a real divider.
  for (std::uint32_t off : {0x0cu, 0x1ccu}) writel(rct(off), (readl(rct(off)) & 0xffff0000u) | 1u);
  writel(rct(0x1c8), 0);
  return 0;
}

// Must keep the same order as usb_hmi_msg_table: entry i of that table posts code i of this one.
const std::uint32_t usb_hmi_msg_codes[USB_HMI_MSG_ENTRIES] = {0x00030003u, 0x00030004u, 0x00092005u, 0x00092004u,
                                                              0x00030001u, 0x00030000u, 0x00092000u, 0x00092001u,
                                                              0x00092002u, 0x00092003u, 0x00030002u};

const usb_hmi_msg_fn usb_hmi_msg_table[USB_HMI_MSG_ENTRIES] = {
    post<0x00030003u>, post<0x00030004u>, post<0x00092005u>, post<0x00092004u>, post<0x00030001u>, post<0x00030000u>,
    post<0x00092000u>, post<0x00092001u>, post<0x00092002u>, post<0x00092003u>, post<0x00030002u>};

int usb_start(void) {
  // The table is handed over before usb_init, so the callbacks are in place when the USB code
  // starts.
  usb_set_callback_table(usb_hmi_msg_table);
  usb_init();
  // The web camera's state record, and where its controls' codes go.
  uavc_init();
  uavc_set_hmsg_sink(web_camera_hmsg);
  return 0;
}

int bsp_flashlight_ctrl(int on) { return on; }
int bsp_hook_zero(void) { return 0; }

int dtq_rcv_msg(ID dtqid, VP_INT* out, VP_INT* work) {
  // The received word always lands in *w, which is the caller's work word or, when that is null,
  // the local one. If the receive fails the answer is -1 and out stays untouched.
  VP_INT scratch = 0;
  VP_INT* w = work ? work : &scratch;
  if (rcv_dtq(dtqid, w) != E_OK) return -1;
  if (out) *out = *w;
  return 0;
}
