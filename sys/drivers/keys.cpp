// Keys and the button task.
#include "sys/keys.h"

#include <array>

#include "sys/adc.h"
#include "sys/gpio.h"
#include "sys/ir.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "../src/hw_internal.h"

namespace {

// Turns ADC levels, GPIO lines and IR codes into key events and hands them to a callback from a
// single task. Two cyclic handlers debounce the ADC and GPIO readings and post to a data queue, as
// does ir_key_cb for IR codes; button_task takes the words off the queue and calls the callback.
// Scan state is kept in g_keys, and the queue, task and callback in g_button. Events sent before
// button_task_init has created the queue are dropped.
struct AdcKey {
  int key;
  int channel;
  UW low;
  UW high;
};
// Bands share their bounds: a later entry wins, so 390 is key 0, 650 key 15
// and 983 no key (the no-key band comes last for that).
constexpr std::array<AdcKey, 5> kAdcKeys = {{
    {1, 0, 0, 390},
    {0, 0, 390, 650},
    {15, 0, 650, 983},
    {KEY_NONE, 0, 983, 1023},
    {-1, 0, 0, 0},
}};

// candidate is this scan's key, last the one it is compared with, and held the key whose press was
// sent, or -1. count is the number of scans that confirmed last.
struct AdcKeyState {
  int candidate = -1;
  int last = -1;
  int held = -1;
  UW count = 0;
};

struct GpioKey {
  UH line;
  int key;
  int held;
  UB sampled;
  UB stable;
  UB count;
  UB idle;
};
constexpr std::array<GpioKey, 2> kGpioKeys = {{
    {38, KEY_POWER, -1, 0, 0, 0, 0},
    {52, 17, -1, 0, 0, 0, 1},
}};
constexpr UH kJackLine = 47;
constexpr UH kPowerLine = 38;
constexpr UH kSuppressScans = 20;

struct IrKey {
  int key;
  UW code;
};
constexpr std::array<IrKey, 4> kIrKeys = {{
    {45, 0x807f38c7u},
    {56, 0x807ffa05u},
    {12, 0x807fb847u},
    {-1, 0},
}};

// The task's stack and the queue's storage are inside this object, so it must not be cleared while
// the kernel is using them.
struct ButtonContext {
  std::array<UB, BUTTON_TASK_STACK> stack{};
  UW running = 0;
  std::array<button_cb_t, 1> cb{};
  UH task = 0;
  UH queue = 0;
  std::array<VP_INT, BUTTON_QUEUE_WORDS> queue_area{};
  UW repeat_ms = 0;
};

struct KeyState {
  std::array<AdcKeyState, ADC_CHANNELS> adc{};
  std::array<GpioKey, 2> gpio = kGpioKeys;
  UH jack_prev = 0;
  UH suppress = 0;
  int last_ir = -1;
};

ButtonContext g_button;
KeyState g_keys;

bool valid_word(UW word, int* key, int* event) {
  *key = static_cast<std::int16_t>(word >> 16);
  *event = static_cast<int>(word & 0xfffu);
  return *key >= 0 && *key < KEY_CODES && *event <= KEY_PASS;
}

void button_task(VP_INT) {
  VP_INT last = 0;
  bool have_last = false;
  while (g_button.running != 0) {
    VP_INT word = 0;
    // Read again before each wait, so a new period applies from the next wait on. Zero means
    // waiting without a timeout.
    UW period = g_button.repeat_ms;
    ER e = period == 0 ? rcv_dtq(g_button.queue, &word) : trcv_dtq(g_button.queue, &word, static_cast<TMO>(period));
    if (e == E_TMOUT) {
      if (!have_last) continue;
      word = last;  // key repeat: the held key's press again
    } else if (e != E_OK) {
      dly_tsk(1);  // never spin on a broken queue
      continue;
    } else {
      last = word;
      have_last = true;
    }
    int key = 0, event = 0;
    if (!valid_word(static_cast<UW>(word), &key, &event)) continue;
    if (g_button.cb[0] != nullptr) g_button.cb[0](key, event);
    // Without this, the timeouts that follow would deliver the release over and over.
    if (g_button.repeat_ms != 0 && event == KEY_RELEASE) have_last = false;
  }
  ext_tsk();
}

void make_cyclic(void (*handler)(VP_INT)) {
  T_CCYC c{TA_HLNG | TA_STA, 0, handler, KEY_SCAN_MS, 0};
  ER_ID id = acre_cyc(&c);
  if (id < 0) printk("key scan: acre_cyc failed (%d)", static_cast<int>(id));
}

void gpio_keys_reset_state() {
  for (GpioKey& k : g_keys.gpio) {
    UH level = 0;
    gpio_config(k.line, GPIO_FUNC_IN);
    gpio_get(k.line, &level);
    // Starting from the present level means a key already down at start sends no press, and
    // letting it go sends no release because held is -1.
    k.sampled = k.stable = static_cast<UB>(level);
    k.held = -1;
    k.count = 0;
  }
}

// The power key is not a press while a jack was just plugged: line 47's
// rising edge and up to 19 scans after it while it stays high.
bool power_key_suppressed() {
  // Steps its counter on each call, so it must run exactly once per scan.
  UH jack = 0;
  gpio_get(kJackLine, &jack);
  bool suppress = false;
  if (jack == 1 && g_keys.jack_prev == 0) {
    g_keys.suppress = 1;
    suppress = true;
  } else if (jack == 1 && g_keys.suppress >= 1) {
    // The edge sets the counter to 1, so the next 19 scans bring it to 20 and are suppressed. The
    // one after clears it, and only a new rising edge starts it again.
    ++g_keys.suppress;
    if (g_keys.suppress <= kSuppressScans) suppress = true;
    else g_keys.suppress = 0;
  }
  g_keys.jack_prev = jack;
  return suppress;
}

}  // namespace

namespace hw {
void keys_reset() {
  g_button = ButtonContext{};
  g_keys = KeyState{};
}
}  // namespace hw

int button_task_init(void) {
  // Drops any callback and repeat period, so both have to be set after this call.
  g_button = ButtonContext{};
  // Set before the task exists: TA_ACT makes it ready at creation, and it would exit at once on
  // finding 0.
  g_button.running = 1;
  // The queue first: a caller less urgent than the task would otherwise let
  // it run into a queue that does not exist yet.
  T_CDTQ q{TA_TFIFO, BUTTON_QUEUE_WORDS, g_button.queue_area.data()};
  ER_ID qid = acre_dtq(&q);
  if (qid < 0) return qid;
  g_button.queue = static_cast<UH>(qid);
  T_CTSK t{TA_HLNG | TA_ACT, 0, button_task, BUTTON_TASK_PRI, BUTTON_TASK_STACK, g_button.stack.data()};
  ER_ID tid = acre_tsk(&t);
  if (tid < 0) return tid;
  g_button.task = static_cast<UH>(tid);
  task_set_name(tid, "button_task");
  return 0;
}

void button_register_cb(button_cb_t fn) {
  if (fn == nullptr) return;
  // There is a single slot, so a second callback is ignored until the first is unregistered.
  for (button_cb_t& c : g_button.cb) {
    if (c != nullptr) continue;
    c = fn;
    return;
  }
}

void button_unregister_cb(button_cb_t fn) {
  if (fn == nullptr) return;
  for (button_cb_t& c : g_button.cb)
    if (c == fn) c = nullptr;
}

// For task context; button_isend_event is the form for handlers. Both force the word in, so a full
// queue loses its oldest entry instead of making the sender wait.
void button_send_event(int key, int event) {
  if (g_button.queue != 0) fsnd_dtq(g_button.queue, static_cast<VP_INT>(key_event_word(key, event)));
}

void button_isend_event(int key, int event) {
  if (g_button.queue != 0) ifsnd_dtq(g_button.queue, static_cast<VP_INT>(key_event_word(key, event)));
}

void button_set_repeat(UW ms) { g_button.repeat_ms = ms; }

void adc_key_scan(VP_INT) {
  UW value = 0;
  // A failed reading leaves the debounce state as it was.
  if (adc_read_ch0(&value) != 0) return;
  for (AdcKeyState& s : g_keys.adc) s.candidate = -1;
  for (const AdcKey& e : kAdcKeys) {
    if (e.key < 0) break;
    UW v = e.channel == 0 ? value : 0;
    if (e.channel == 0 && v >= e.low && v <= e.high) g_keys.adc[static_cast<std::size_t>(e.channel)].candidate = e.key;
  }
  AdcKeyState& s = g_keys.adc[0];
  // A value above 1023 fits no band and changes nothing.
  if (s.candidate == -1) return;
  if (s.candidate != s.last) {
    s.count = 0;
    s.last = s.candidate;
    return;
  }
  // The first sighting sets the count to 0 and three equal scans raise it to 3, so a key is
  // accepted on its fourth scan. Testing for exactly 3 makes it act once however long the key
  // stays down.
  if (++s.count != 3) return;
  // The old key is released before the new one is pressed, which covers sliding from one band
  // straight into another.
  if (s.held != -1) {
    if (!(s.held == 13 && s.candidate == 14)) {
      button_isend_event(s.held, KEY_RELEASE);
      printk("key : %x up", s.held);
    }
    s.held = -1;
  }
  if (s.candidate != KEY_NONE) {
    s.held = s.candidate;
    button_isend_event(s.held, KEY_PRESS);
    printk("key : %x down", s.held);
  }
}

void gpio_key_scan(VP_INT) {
  for (GpioKey& k : g_keys.gpio) {
    // While suppressed the count stays at 0, so a press needs three full scans afterwards.
    if (k.line == kPowerLine && power_key_suppressed()) {
      k.count = 0;
      k.held = -1;
      continue;
    }
    UH level = 0;
    gpio_get(k.line, &level);
    k.sampled = static_cast<UB>(level);
    if (k.sampled == k.stable) {
      k.count = 0;
      continue;
    }
    ++k.count;
    if (k.sampled == k.idle) {
      if (k.held != -1) {
        printk("gpio key : (%d),key=0x%x up", k.line, k.held);
        button_isend_event(k.held, KEY_RELEASE);
        k.held = -1;
      }
      k.count = 0;
      k.stable = k.sampled;
    } else if (k.count >= 3) {
      k.held = k.key;
      button_isend_event(k.key, KEY_PRESS);
      printk("gpio key : (%d),key=0x%x down,cur_status=%d", k.line, k.key, k.sampled);
      k.count = 0;
      k.stable = k.sampled;
    }
  }
}

void ir_key_cb(std::uint32_t code) {
  // Code 0 is the NEC repeat frame. It is passed on only if the last recognised key was
  // KEY_IR_REPEAT; unknown codes leave last_ir alone.
  if (code == 0) {
    if (g_keys.last_ir == KEY_IR_REPEAT) button_send_event(KEY_IR_REPEAT, KEY_PRESS);
    return;
  }
  for (const IrKey& e : kIrKeys) {
    if (e.key < 0) break;
    if (e.code != code) continue;
    button_send_event(e.key, KEY_PRESS);
    g_keys.last_ir = e.key;
    return;
  }
}

int adc_key_start(void) {
  g_keys.adc = {};
  make_cyclic(adc_key_scan);
  return 0;
}

int ir_key_start(void) {
  // This and the registration take effect only after a successful ir_init. Each further call would
  // add ir_key_cb again.
  ir_restart();
  ir_register_cb(ir_key_cb);
  return 0;
}

int gpio_key_start(void) {
  // Must precede the cyclic handler, which compares its first reading with these levels.
  gpio_keys_reset_state();
  make_cyclic(gpio_key_scan);
  return 0;
}

int key_scan_init(void) {
  // Comes first because the ADC scan starts reading as soon as its cyclic handler is created.
  adc_resume();
  adc_key_start();
  ir_key_start();
  gpio_key_start();
  return 0;
}
