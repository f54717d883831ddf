/*
 * Turns scripted user input into levels on the SoC's ADC and GPIO inputs and into infrared pulse
 * trains. The ir_* functions build a frame as durations in microseconds that start with a mark and
 * then alternate between space and mark. The Keypad constructor puts the inputs at idle, then
 * registers the key, ir and adc script commands, each as a check and an action. The actions index
 * their arguments without testing them, so they rely on the check having accepted the same
 * arguments.
 */
#include "board/keypad.h"

#include <cstdlib>

namespace board {

namespace {

constexpr std::uint32_t kNecRepeatPeriodUs = 108000;

// Base 0 takes decimal, 0x hexadecimal and leading-0 octal. strtoull negates a number with a minus
// sign instead of failing, hence the test of s[0]; on overflow it returns the largest 64-bit
// value, which the range test refuses. out is written only on success.
bool parse_u32(const std::string& s, std::uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (*end != '\0' || v > 0xffffffffull || s[0] == '-') return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Sends the low n bits, highest first, each as a fixed mark and then a space whose length tells 0
// from 1. The train ends in a space, so the callers append a last mark to close it.
void pulse_distance(std::vector<std::uint32_t>& out, std::uint64_t bits, int n, std::uint32_t mark,
                    std::uint32_t zero, std::uint32_t one) {
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(mark);
    out.push_back((bits >> i) & 1u ? one : zero);
  }
}

std::uint32_t train_us(const std::vector<std::uint32_t>& t) {
  std::uint32_t sum = 0;
  for (std::uint32_t d : t) sum += d;
  return sum;
}

}  // namespace

std::vector<std::uint32_t> ir_nec(std::uint32_t code) {
  std::vector<std::uint32_t> t = {9000, 4500};
  pulse_distance(t, code, 32, 560, 560, 1690);
  t.push_back(560);
  return t;
}

std::vector<std::uint32_t> ir_nec_repeat() { return {9000, 2250, 560}; }

// vendor fills bits 47 to 32 and code the 32 bits below, so the vendor goes out first.
std::vector<std::uint32_t> ir_kaseikyo(std::uint32_t code, std::uint16_t vendor) {
  constexpr std::uint32_t t = 432;
  std::vector<std::uint32_t> out = {8 * t, 4 * t};
  pulse_distance(out, static_cast<std::uint64_t>(vendor) << 32 | code, 48, t, t, 3 * t);
  out.push_back(t);
  return out;
}

// Here the mark length carries the bit and the lowest bit goes first, so pulse_distance does not
// fit. Bits 0-6 of code come first, then bits 16-20: 0x10015 packs to 0x95.
std::vector<std::uint32_t> ir_sirc(std::uint32_t code) {
  std::uint32_t bits = (code & 0x7fu) | ((code >> 16) & 0x1fu) << 7;
  std::vector<std::uint32_t> out = {2400};
  for (int i = 0; i < 12; ++i) {
    out.push_back(600);
    out.push_back((bits >> i) & 1u ? 1200 : 600);
  }
  return out;
}

std::vector<std::uint32_t> ir_rc5(std::uint32_t code, bool toggle) {
  constexpr std::uint32_t half = 889;
  std::uint32_t bits = 0x3u << 12 | (toggle ? 1u : 0u) << 11 | ((code >> 16) & 0x1fu) << 6 | (code & 0x3fu);
  // Manchester halves (true = mark): 1 is space then mark, 0 mark then space.
  std::vector<bool> halves;
  for (int i = 13; i >= 0; --i) {
    bool b = (bits >> i) & 1u;
    halves.push_back(!b);
    halves.push_back(b);
  }
  std::vector<std::uint32_t> out;
  bool level = false;  // idle
  for (bool h : halves) {
    // Equal neighbouring halves become one longer duration. For code 0 without toggle, the second
    // start bit ends in a mark and the toggle bit begins with one, which gives 1778. The space
    // that opens the first start bit is dropped, as out is still empty then.
    if (h == level && !out.empty()) out.back() += half;
    else if (h) out.push_back(half);  // a mark after idle or a space
    else if (!out.empty()) out.push_back(half);
    level = h;
  }
  if (!level && !out.empty()) out.pop_back();  // the trailing space is idle
  return out;
}

int Keypad::adc_key_level(int code) {
  switch (code) {
    case 1: return 200;
    case 0: return 520;
    case 15: return 816;
    default: return -1;
  }
}

int Keypad::gpio_key_line(int code, bool* active) {
  switch (code) {
    case 12: *active = true; return 38;
    case 17: *active = false; return 52;
    default: return -1;
  }
}

// The ladder keys share ADC channel 0, so the latest call decides its level and a release puts it
// back to kMax. A code in neither table does nothing.
void Keypad::key(int code, bool down) {
  bool active = false;
  int line = gpio_key_line(code, &active);
  if (line >= 0) {
    soc_.set_gpio_input(line, down ? active : !active);
    return;
  }
  int level = adc_key_level(code);
  if (level >= 0) soc_.adc().set_level(0, down ? static_cast<std::uint32_t>(level) : soc::Adc::kMax);
}

void Keypad::at(sim::Time delay, std::function<void()> fn) {
  auto e = std::make_unique<sim::Event>(std::move(fn));
  e->schedule_in(delay);
  // later_ takes ownership, so the event outlives this call.
  later_.push_back(std::move(e));
}

Keypad::Keypad(soc::Soc& soc, Script& script) : soc_(soc) {
  // Idle inputs: no ladder key, power key low, key 17 high.
  soc_.adc().set_level(0, soc::Adc::kMax);
  soc_.set_gpio_input(38, false);
  soc_.set_gpio_input(52, true);

  script.add_command(
      "key", "<time> key CODE down|up | key CODE hold TIME  (ADC keys 1 0 15, GPIO keys 12 17)",
      [](const Script::Args& a, std::string* e) {
        std::uint32_t code = 0;
        bool active = false;
        if (a.empty() || !parse_u32(a[0], &code) ||
            (adc_key_level(static_cast<int>(code)) < 0 && gpio_key_line(static_cast<int>(code), &active) < 0)) {
          *e = "a key code 0, 1, 15, 12 or 17 expected";
          return false;
        }
        sim::Time t = 0;
        bool ok = (a.size() == 2 && (a[1] == "down" || a[1] == "up")) ||
                  (a.size() == 3 && a[1] == "hold" && sim::parse_time(a[2], &t));
        if (!ok) *e = "down, up or hold TIME expected";
        return ok;
      },
      [this](const Script::Args& a) {
        int code = static_cast<int>(std::strtoul(a[0].c_str(), nullptr, 0));
        if (a[1] != "hold") {
          key(code, a[1] == "down");
          return;
        }
        sim::Time t = 0;
        sim::parse_time(a[2], &t);
        key(code, true);
        at(t, [this, code] { key(code, false); });
      });
  script.add_command(
      "ir", "<time> ir CODE [repeat N] | ir rc5|sirc|kaseikyo CODE  (IR remote frames)",
      [](const Script::Args& a, std::string* e) {
        std::uint32_t v = 0;
        bool ok = false;
        if (a.size() == 2) ok = (a[0] == "rc5" || a[0] == "sirc" || a[0] == "kaseikyo") && parse_u32(a[1], &v);
        else if (a.size() == 1 || a.size() == 3) ok = parse_u32(a[0], &v) && (a.size() == 1 || (a[1] == "repeat" && parse_u32(a[2], &v)));
        if (!ok) *e = "CODE [repeat N] or rc5|sirc|kaseikyo CODE expected";
        return ok;
      },
      [this](const Script::Args& a) {
        std::uint32_t code = 0;
        if (a.size() == 2) {
          parse_u32(a[1], &code);
          soc_.ir().play(a[0] == "rc5" ? ir_rc5(code) : a[0] == "sirc" ? ir_sirc(code) : ir_kaseikyo(code));
          return;
        }
        parse_u32(a[0], &code);
        std::uint32_t repeats = 0;
        if (a.size() == 3) parse_u32(a[2], &repeats);
        std::vector<std::uint32_t> frame = ir_nec(code);
        soc_.ir().play(frame);
        // The gap is what the train before leaves of the 108000 us period. Code 0 lasts 49900, so
        // its first repeat waits 58100; a repeat lasts 11810, so later ones wait 96190. The
        // longest NEC frame lasts 86060, so the subtraction cannot wrap.
        std::uint32_t gap = kNecRepeatPeriodUs - train_us(frame);
        std::vector<std::uint32_t> rep = ir_nec_repeat();
        for (std::uint32_t i = 0; i < repeats; ++i) {
          soc_.ir().play(rep, gap);
          gap = kNecRepeatPeriodUs - train_us(rep);
        }
      });
  script.add_command(
      "adc", "<time> adc CHANNEL VALUE  (level 0-1023 on ADC channel 0-3)",
      [](const Script::Args& a, std::string* e) {
        std::uint32_t ch = 0, v = 0;
        bool ok = a.size() == 2 && parse_u32(a[0], &ch) && ch <= 3 && parse_u32(a[1], &v) && v <= 1023;
        if (!ok) *e = "a channel 0-3 and a value 0-1023 expected";
        return ok;
      },
      [this](const Script::Args& a) {
        soc_.adc().set_level(std::atoi(a[0].c_str()), static_cast<std::uint32_t>(std::atoi(a[1].c_str())));
      });
}

}  // namespace board
