// Board operations of this camera: GPIO set-up, LEDs (steady, blinking and
// per system state), power key, jacks and their messages.
#include <array>
#include <cstdint>

#include "sys/bootopt.h"
#include "sys/bsp.h"
#include "sys/gpio.h"
#include "sys/hmi.h"
#include "sys/printk.h"
#include "sys/pwm.h"
#include "sys/start.h"
#include "../src/hw_internal.h"

namespace {

// Runs the board's lines, lamps, power key and jacks behind a table of function pointers.
// bsp_ops_init fills that table with the board functions, and the bsp_ wrappers call through it or
// fall back when an entry is empty. board_gpio_setup gives the lines their starting levels, then
// board_indicator_start clears the lamp and jack records and starts a cyclic handler. From then on
// board_indicator_poll debounces the jacks, sends their messages and times the blinking, while the
// set calls step lamps directly through update_led. The records live in one shared BoardState.
struct GpioSetup {
  UH line;
  UB func;
  UB level;
};
constexpr std::array<GpioSetup, 24> kGpioTable = {{
    {51, GPIO_FUNC_OUT, 0}, {46, GPIO_FUNC_OUT, 0}, {29, GPIO_FUNC_IN, 0}, {48, GPIO_FUNC_OUT, 1},
    {53, GPIO_FUNC_OUT, 0}, {50, GPIO_FUNC_OUT, 0}, {52, GPIO_FUNC_IN, 0}, {38, GPIO_FUNC_IN, 0},
    {40, GPIO_FUNC_OUT, 1}, {73, GPIO_FUNC_OUT, 1}, {72, GPIO_FUNC_OUT, 1}, {44, GPIO_FUNC_IN, 0},
    {42, GPIO_FUNC_OUT, 0}, {54, GPIO_FUNC_OUT, 0}, {47, GPIO_FUNC_IN, 0}, {43, GPIO_FUNC_OUT, 1},
    {71, GPIO_FUNC_IN, 0}, {69, GPIO_FUNC_IN, 0}, {70, GPIO_FUNC_IN, 0}, {65, GPIO_FUNC_HW, 0},
    {66, GPIO_FUNC_HW, 0}, {67, GPIO_FUNC_HW, 0}, {68, GPIO_FUNC_HW, 0}, {4, GPIO_FUNC_OUT, 0},
}};

constexpr UB kKindPwm = 3;
// An endless blink: update_led counts down only from 1 to 254, so this value stays put.
constexpr UB kForever = 255;

struct Led {
  UH id;
  UH line;  // GPIO line, or PWM channel for kind 3
  UB enabled;
  UB mode;
  UB state;
  UW on_ms;
  UW off_ms;
  // Time of the last update; 0 makes a blinking lamp due at the next poll.
  UW stime;
  UB kind;
  UB count;
  // Line level that turns the lamp off; with 1, the lamp lights when the line is low.
  UB off_level;
};
constexpr std::array<Led, 5> kLeds = {{
    {1, 73, 1, IND_OFF, 0, 0, 0, 0, 0, 0, 1},
    {32, 72, 1, IND_OFF, 0, 0, 0, 0, 0, 0, 1},
    {8, 50, 1, IND_ON, 1, 0, 0, 0, 0, 0, 0},
    {0, 40, 1, IND_OFF, 0, 0, 0, 0, 0, 0, 1},
    {5, 1, 1, IND_OFF, 0, 0, 0, 0, kKindPwm, 0, 0},
}};

// A level must differ from stable for debounce polls in a row before it is accepted; idle then
// decides which of the two messages is sent.
struct Jack {
  UH line;
  UW msg_high;
  UW msg_low;
  UB sampled, stable, count, idle, debounce;
};
constexpr std::array<Jack, 3> kJacks = {{
    {69, 0x00150006u, 0x00150007u, 0, 0, 0, 0, 2},
    {70, 0x00150008u, 0x00150009u, 0, 0, 0, 0, 2},
    {47, 0x00120004u, 0x00120005u, 0, 0, 0, 0, 2},
}};

struct Pattern {
  UH id;
  UB mode;
  UW on_ms, off_ms;
  UB count;
};
constexpr int kMaxPatterns = 4;
struct StatePatterns {
  UB state;
  // Number of valid entries in p. The rest are zero-filled and would name lamp 0 if they were
  // read.
  UB n;
  std::array<Pattern, kMaxPatterns> p;
};
constexpr Pattern on(UH id) { return {id, IND_ON, 0, 0, 0}; }
constexpr Pattern off(UH id) { return {id, IND_OFF, 0, 0, 0}; }
constexpr Pattern blink(UH id, UW on_ms, UW off_ms, UB count) { return {id, IND_BLINK, on_ms, off_ms, count}; }
// Searched front to back by state value, so the order is free as long as each state appears once.
constexpr std::array<StatePatterns, 18> kStates = {{
    {0, 1, {on(0)}},
    {1, 1, {off(0)}},
    {3, 3, {on(0), off(1), off(5)}},
    {4, 2, {on(0), off(1)}},
    {6, 1, {on(0)}},
    {7, 2, {blink(1, 500, 500, kForever), off(0)}},
    {9, 3, {off(1), on(0), off(5)}},
    {12, 2, {blink(0, 500, 500, kForever), off(1)}},
    {13, 2, {blink(0, 500, 500, kForever), on(1)}},
    {14, 2, {off(0), on(1)}},
    {2, 2, {on(0), off(1)}},
    {15, 2, {off(0), on(1)}},
    {16, 2, {off(0), on(1)}},
    {36, 3, {blink(1, 100, 100, 100), blink(0, 100, 100, 100), blink(8, 100, 100, 100)}},
    {49, 1, {blink(32, 300, 300, kForever)}},
    {50, 1, {on(32)}},
    {51, 1, {blink(5, 400, 100, 5)}},
    {25, 1, {blink(5, 400, 100, 2)}},
}};

constexpr RELTIM kPollMs = 100;
constexpr UW kPowerKeyWindowMs = 1000;
constexpr int kPowerKeyLine = 38;

struct BoardState {
  bsp_gpio_ops_t ops{};
  std::array<Led, 5> leds = kLeds;
  std::array<Jack, 3> jacks = kJacks;
  std::array<StatePatterns, 18> states = kStates;
  // Saved per pattern entry, so each LED keeps its own copy.
  std::array<std::array<UB, kMaxPatterns>, 18> shadow{};
  std::array<std::array<bool, kMaxPatterns>, 18> saved{};
  ID cyc = 0;
  int (*vout_query)(int) = nullptr;
  int cable = 0;
  ID cable_poll = 0;
};
BoardState g;

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// A failed read gives 0, which callers cannot tell from a low line.
int level_of(int line) {
  UH v = 0;
  return gpio_get(line, &v) == 0 ? v : 0;
}

void drive(const Led& led, UB state) {
  if (led.kind == kKindPwm) {
    printk_color(1, "## set pwm %d", led.line);
    if (led.line == 1) {
      if (state) pwm_enable(1);
      else pwm_disable(1);
    }
    return;
  }
  bool high = state ? led.off_level == 0 : led.off_level != 0;
  if (high) gpio_set(led.line);
  else gpio_clr(led.line);
}

// Moves the lamp one step according to its mode and drives the line only if the state changes. A
// blink with count 2 that starts dark runs on (1 left), off, on (0 left), off, and that final off
// switches the mode to IND_OFF.
void update_led(Led& led) {
  UB next = led.state;
  switch (led.mode) {
    case IND_OFF: next = 0; led.count = 0; break;
    case IND_ON: next = 1; led.count = 0; break;
    case IND_BLINK:
      if (led.state == 0) {
        next = 1;
        if (led.count >= 1 && led.count <= 254) --led.count;
      } else {
        next = 0;
        if (led.count == 0) led.mode = IND_OFF;  // the blinking ends after this off
      }
      break;
    case IND_TOGGLE:
      next = led.state ? 0 : 1;
      led.mode = next;
      led.count = 0;
      break;
    case IND_DELAY_TOGGLE:
      // With a non-zero on_ms a dark lamp lights here; the poll waits that time and then toggles
      // it back off.
      if (led.state == 0) {
        if (led.on_ms != 0) next = 1;
      } else if (led.off_ms != 0) {
        next = 0;
      }
      break;
    default:
      next = 0;
      led.mode = IND_OFF;
      break;
  }
  led.stime = now_ms();
  if (next != led.state) drive(led, next);
  led.state = next;
}

int board_op_hook_f() { return 0; }
void board_op_nop() {}
void board_op_nop_value(UW) {}

}  // namespace

namespace hw {
void bsp_reset() { g = BoardState{}; }
}  // namespace hw

// ---------------------------------------------------------------- record

int bsp_ops_register(const bsp_gpio_ops_t* ops) {
  if (ops == nullptr) return -1;
  // Copied, so the caller's table may be a local, as it is in bsp_ops_init.
  g.ops = *ops;
  return 0;
}

void bsp_ops_clear(void) { g.ops = bsp_gpio_ops_t{}; }

int bsp_ops_init(void) {
  // Entries not assigned below stay null, so bsp_hook_a, bsp_hook_e and bsp_aux_hook do nothing
  // with this table.
  bsp_gpio_ops_t ops{};
  ops.gpio_init = board_gpio_setup;
  ops.indicator_start = board_indicator_start;
  ops.power_key = board_power_key;
  ops.jack_state = board_jack_state;
  ops.set_indicator = board_set_indicator;
  ops.get_indicator = board_get_indicator;
  ops.enable_indicator = board_enable_indicator;
  ops.hook_b = board_op_nop;
  ops.hook_c = board_op_nop_value;
  ops.hook_d = board_op_nop;
  ops.system_indicator = board_system_indicator;
  ops.set_jack_msg = board_set_jack_msg;
  ops.hook_f = board_op_hook_f;
  ops.change_indicator_state = gpio_indicator_change_indicator_state;
  return bsp_ops_register(&ops);
}

int bsp_gpio_init(void) { return g.ops.gpio_init ? g.ops.gpio_init() : -1; }
int bsp_indicator_start(void) { return g.ops.indicator_start ? g.ops.indicator_start() : -1; }
int bsp_get_power_key(UW start_ms) { return g.ops.power_key ? g.ops.power_key(start_ms) : -1; }
int bsp_get_jack_state(int jack) { return g.ops.jack_state ? g.ops.jack_state(jack) : 0; }
void bsp_set_indicator(int id, int mode) {
  if (g.ops.set_indicator) g.ops.set_indicator(id, mode);
}
void bsp_get_indicator(int id, UB* out) {
  if (g.ops.get_indicator) g.ops.get_indicator(id, out);
  else if (out != nullptr) *out = 0xff;
}
void bsp_enable_indicator(int id, int flag) {
  if (g.ops.enable_indicator) g.ops.enable_indicator(id, flag);
}
void bsp_hook_a(void) {
  if (g.ops.hook_a) g.ops.hook_a();
}
void bsp_hook_b(void) {
  if (g.ops.hook_b) g.ops.hook_b();
}
void bsp_hook_c(UW value) {
  if (g.ops.hook_c) g.ops.hook_c(value);
}
void bsp_hook_d(void) {
  if (g.ops.hook_d) g.ops.hook_d();
}
void bsp_set_system_indicator(int state) {
  if (g.ops.system_indicator) g.ops.system_indicator(state);
}
void bsp_set_jack_msg(int line, UW msg) {
  if (g.ops.set_jack_msg) g.ops.set_jack_msg(line, msg);
}
void bsp_hook_e(void) {
  if (g.ops.hook_e) g.ops.hook_e();
}
void bsp_hook_f(void) {
  if (g.ops.hook_f) g.ops.hook_f();
}
void bsp_aux_hook(void) {
  if (g.ops.aux_hook) g.ops.aux_hook();
}
void bsp_change_indicator_state(int id, int state) {
  if (g.ops.change_indicator_state) g.ops.change_indicator_state(id, state);
}

// ------------------------------------------------------------- this board

void board_start_hook_early(void) {}
void board_start_hook_late(void) {}

int board_gpio_setup(void) {
  for (const GpioSetup& e : kGpioTable) {
    gpio_config(e.line, e.func);
    if (e.func != GPIO_FUNC_OUT) continue;
    if (e.level) gpio_set(e.line);
    else gpio_clr(e.line);
  }
  hw::sleep_ms(1);
  pwm_cfg_t led{420, 604, 1024, 30, 30, 0, 0};
  pwm_config(1, &led);
  printk_color(1, "gpio config finished!!");
  return 0;
}

int board_indicator_start(void) {
  for (Led& l : g.leds) {
    l.state = 0;
    l.mode = IND_OFF;
    l.on_ms = l.off_ms = l.stime = 0;
    l.count = 0;
  }
  for (Jack& j : g.jacks) j.sampled = j.stable = j.count = 0;
  // The handler is created once; a repeated start resets the records and keeps the running one.
  if (g.cyc <= 0) {
    T_CCYC cc{TA_HLNG | TA_STA, 0, board_indicator_poll, kPollMs, 0};
    ER_ID id = acre_cyc(&cc);
    if (id < 0) return id;
    g.cyc = id;
  }
  return 0;
}

// Returns 0 for a low line, 2 when a second sample 2 ms later is also high, and 1 when the line is
// high but the window has passed. With start_ms 5000, a high line at 5600 gets the second sample,
// while at 6500 the result is 1 straight away. The unsigned difference stays right when the clock
// wraps.
int board_power_key(UW start_ms) {
  int level = level_of(kPowerKeyLine);
  UW now = now_ms();
  bool confirmed = false;
  if (now - start_ms <= kPowerKeyWindowMs && level == 1) {
    hw::sleep_ms(2);
    level = level_of(kPowerKeyLine);
    confirmed = level == 1;
    now = now_ms();
  }
  if (level != 1) return 0;
  printk("---get power key is %d at time %d,start=%d", 1, static_cast<int>(now), static_cast<int>(start_ms));
  return confirmed ? 2 : 1;
}

int board_jack_state(int jack) {
  switch (jack) {
    case 4: return g.vout_query != nullptr && g.vout_query(0) == 1 ? 1 : 0;
    case 5: return bootopt_has("yuv", "enable") ? 1 : 0;
    case 6: return level_of(47) == 1 ? 1 : 0;
    case 15:
    case 20: return 1;
    // Packs two lines into two bits: 69 high and 70 low gives 2.
    case 16: return level_of(69) << 1 | level_of(70);
    case 22: return level_of(kPowerKeyLine) == 0 ? 1 : 0;
    case 23: {
      // The line is the SD socket's card detect: read it as an input, then
      // give it back to the card host.
      gpio_config(67, GPIO_FUNC_IN);
      int lv = level_of(67);
      gpio_config(67, GPIO_FUNC_HW);
      return lv == 0 ? 1 : 0;
    }
    case 0:
    case 2:
    case 3:
    case 8: printk("There is no this Jack :%d.", jack); return 0;
    default: return 0;
  }
}

void board_indicator_update(int id) {
  for (Led& l : g.leds)
    if (l.id == id) update_led(l);
}

void board_set_indicator(int id, int mode) {
  for (Led& l : g.leds) {
    if (l.id != id) continue;
    l.mode = static_cast<UB>(mode);
    // A mode equal to the lamp state needs no step, which relies on the off and on modes sharing
    // the numbers of the states. Count and times are not set here, so a blink uses the values the
    // lamp already holds.
    if (mode != l.state) {
      printk("set ind_id=%d,cur=%d,prev=%d", id, mode, l.state);
      update_led(l);
    }
  }
}

// An unknown id yields 0xff. An endless blink reports the lamp's present state, while a counted
// one reports IND_BLINK.
void board_get_indicator(int id, UB* out) {
  if (out == nullptr) return;
  *out = 0xff;
  for (const Led& l : g.leds) {
    if (l.id != id) continue;
    *out = (l.mode == IND_BLINK && l.count == kForever) ? l.state : l.mode;
  }
}

// Stores the flag only; the next poll turns a disabled lamp off.
void board_enable_indicator(int id, int flag) {
  for (Led& l : g.leds)
    if (l.id == id) l.enabled = static_cast<UB>(flag);
}

void board_system_indicator(int state) {
  printk_color(1, "Set indicator in system state:%d", state);
  for (const StatePatterns& s : g.states) {
    if (s.state != state) continue;
    for (int i = 0; i < s.n; ++i) {
      const Pattern& p = s.p[static_cast<std::size_t>(i)];
      for (Led& l : g.leds) {
        if (l.id != p.id) continue;
        // An unchanged steady mode is left alone, but a lamp that is blinking takes the new times
        // and count even if it is to blink again.
        if (l.mode != IND_BLINK && l.mode == p.mode) continue;
        l.mode = p.mode;
        l.on_ms = p.on_ms;
        l.off_ms = p.off_ms;
        l.count = p.count;
        if (l.enabled) update_led(l);
      }
    }
    return;
  }
}

void board_set_jack_msg(int line, UW msg) {
  for (Jack& j : g.jacks) {
    if (j.line != line) continue;
    j.msg_high = msg;
    j.msg_low = msg + 1;
  }
}

// Edits the state table and not the lamp, so the effect shows when board_system_indicator next
// applies a state.
void gpio_indicator_change_indicator_state(int id, int state) {
  printk("gpio_indicator_change_indicator_state:ind_id=%d,state=%d", id, state);
  // Only the first "off" of an entry saves its mode, so a second one cannot
  // overwrite it with the zero it wrote; the restore consumes the copy.
  for (std::size_t s = 0; s < g.states.size(); ++s) {
    for (int i = 0; i < g.states[s].n; ++i) {
      auto at = static_cast<std::size_t>(i);
      Pattern& p = g.states[s].p[at];
      if (p.id != id) continue;
      bool& saved = g.saved[s][at];
      if (state == 0) {
        if (!saved) g.shadow[s][at] = p.mode;
        saved = true;
        p.mode = IND_OFF;
      } else if (saved) {
        p.mode = g.shadow[s][at];
        saved = false;
      }
    }
  }
}

void bsp_set_vout_query(int (*query)(int device)) { g.vout_query = query; }

void board_indicator_poll(VP_INT) {
  for (Jack& j : g.jacks) {
    UB lv = static_cast<UB>(level_of(j.line));
    j.sampled = lv;
    if (lv == j.stable) {
      j.count = 0;
      continue;
    }
    // With debounce 2, a line going high counts 1 on the first poll and 2 on the next, about 100
    // ms later, and then msg_high is sent. A return to the stable level in between resets the
    // count.
    if (++j.count >= j.debounce) {
      hmi_send_msg(lv != j.idle ? j.msg_high : j.msg_low);
      j.count = 0;
      j.stable = lv;
    }
  }
  UW now = now_ms();
  for (Led& l : g.leds) {
    if (!l.enabled) {
      if (l.mode != IND_OFF) {
        l.mode = IND_OFF;
        update_led(l);
      }
      continue;
    }
    UW since = now - l.stime;
    switch (l.mode) {
      case IND_BLINK: {
        UW phase = l.state ? l.on_ms : l.off_ms;
        // The 3 ms margin keeps a poll that comes slightly early from stretching the phase by a
        // whole poll period. The signed compare matters for phases under 3 ms, where an unsigned
        // subtraction would wrap.
        if (l.stime == 0 || static_cast<std::int64_t>(since) > static_cast<std::int64_t>(phase) - 3) update_led(l);
        break;
      }
      case IND_DELAY_TOGGLE: {
        UW wait = l.on_ms != 0 ? l.on_ms : l.off_ms;
        if (since > wait) {
          // The delay is over; update_led turns this mode into a steady on or off.
          l.mode = IND_TOGGLE;
          printk_color(1, "delay dtime=%d,period=%d,G_gpio_indicator[i].Stime=%d", static_cast<int>(since),
                       static_cast<int>(wait), static_cast<int>(l.stime));
          update_led(l);
        }
        break;
      }
      default:
        if (l.mode != l.state) {
          update_led(l);
          l.stime = 0;
        }
        break;
    }
  }
}

// ------------------------------------------------------------ small parts

UW osd_rgb_to_ycbcr(const UB rgb[3], UW alpha, int raw) {
  // Just the low four bits of alpha are used, placed in bits 31 to 28.
  UW a = (alpha & 0xfu) << 28;
  if (raw) return a | UW{rgb[0]} << 16 | UW{rgb[1]} << 8 | rgb[2];
  std::int64_t r = rgb[0], gr = rgb[1], b = rgb[2];
  // The weights are scaled by 2^24 and add up to exactly 1, so white gives 255 before the clamp to
  // 235. Pure red gives y = 76, cb = 85 and cr = 255, which the clamp lowers to 240, so the packed
  // colour is 0x4c55f0.
  std::int64_t y = (0x4c8b43 * r + 2 * 0x4b22d1 * gr + 0x1d2f1b * b) >> 24;
  // The added 0x80000000 is 128 in this scale, the midpoint that stands for no colour difference.
  std::int64_t cb = ((b - y) * 0x90a3d7 + 0x80000000LL) >> 24;
  std::int64_t cr = ((r - y) * 0xb6872b + 0x80000000LL) >> 24;
  auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
  return a | static_cast<UW>(clamp(y, 16, 235)) << 16 | static_cast<UW>(clamp(cb, 16, 240)) << 8 |
         static_cast<UW>(clamp(cr, 16, 240));
}

void bsp_version_info(const char** text, UW* date, UW* tag) {
  if (text != nullptr) *text = verinfo_table.stamp;
  if (date != nullptr) *date = 20100811u;
  if (tag != nullptr) *tag = UW{'9'} | UW{'d'} << 8 | UW{'b'} << 16 | UW{'L'} << 24;
}

int usb_cable_inserted(void) { return g.cable; }
ID usb_cable_poll_id(void) { return g.cable_poll; }
void usb_cable_set_inserted(int inserted) { g.cable = inserted ? 1 : 0; }
void usb_cable_set_poll_id(ID id) { g.cable_poll = id; }
