// TLV320AIC31 driver: register sequences on page 0 of the chip.
#include <array>

#include "audio/adda.h"
#include "sys/bsp.h"
#include "sys/printk.h"

namespace {

constexpr UW kWriteAddr = 0x30;
constexpr UW kReadAddr = 0x31;
constexpr int kBusMode = 2;  // one register byte, one data byte
// Gain level 0 to 7 to the chip's four-bit code: a higher level has a smaller code, and level 0
// maps to 15, the same value as kNotConnected.
constexpr std::array<UB, 8> kGainCode = {15, 8, 6, 4, 3, 2, 1, 0};
constexpr UH kNotConnected = 15;

// What the driver remembers between calls. tlv320aic31_init writes the chip but leaves these
// values alone; tlv320aic31_reset restores the defaults but writes nothing to the chip.
struct Chip {
  UB adc_enable = 1;
  tlv320aic31_input input{};
  UW rate = 48000;
};
Chip g;

UB rd(UB reg) {
  UH v = 0;
  tlv320aic31_read(reg, &v);
  return static_cast<UB>(v);
}

// This is a read and a write as two bus transfers, so the caller must hold the ADDA flag across
// both or another sequence could change the register in between.
void rmw(UB reg, UB clear, UB set) { tlv320aic31_write(reg, static_cast<UB>((rd(reg) & ~clear) | set)); }
// reg = (reg & keep) + add, as the power-on set writes it.
void keep_add(UB reg, UB keep, UB add) { tlv320aic31_write(reg, static_cast<UB>((rd(reg) & keep) + add)); }

void input_a_path(bool on) {
  // The gain code sits in bits 3 to 6: code 2 becomes 0x10, and 0x90 with the on bit. The off
  // value 0x78 is code 15 in the same place.
  UB a = static_cast<UB>(g.input.gain_a << 3);
  if (on) {
    tlv320aic31_write(21, static_cast<UB>(a + 0x80));
    // The low three bits are kept because bit 2 is the ADC power bit that tlv320aic31_adc_power
    // controls.
    tlv320aic31_write(22, static_cast<UB>((rd(22) & 7) + a + 0x80));
  } else {
    tlv320aic31_write(21, 0x78);
    tlv320aic31_write(22, static_cast<UB>((rd(22) & 7) + 0x78));
  }
}

void input_c_path(bool on) {
  UB c = static_cast<UB>(g.input.gain_c << 3);
  if (on) {
    // Here register 19 carries the ADC power bit, so it is the one whose low bits are kept.
    tlv320aic31_write(19, static_cast<UB>((rd(19) & 7) + c + 0x80));
    tlv320aic31_write(24, static_cast<UB>(c + 0x80));
  } else {
    tlv320aic31_write(19, static_cast<UB>((rd(19) & 7) + 0x78));
    tlv320aic31_write(24, 0x78);
  }
}

// ADC power as the record path wants it: off when the first selected input
// (in the order A, C, B) is not connected.
void adc_power_for_input() {
  int on = 1;
  if (g.input.active) {
    // Starts at 16, which no gain code equals, so an active input with none of the three mask bits
    // set leaves the ADC on.
    UH code = kNotConnected + 1;
    if (g.input.mask & 1u) code = g.input.gain_a;
    else if (g.input.mask & 4u) code = g.input.gain_c;
    else if (g.input.mask & 2u) code = g.input.gain_b;
    if (code == kNotConnected) on = 0;
  }
  // Even a request for on gives off while adc_enable is 0.
  tlv320aic31_adc_power(on);
}

void set_rate_bit() {
  // Only 44100 sets bit 7; every other stored rate clears it.
  rmw(7, 0x80, g.rate == 44100 ? 0x80 : 0x00);
  tlv320aic31_write(2, 0);
}

}  // namespace

void tlv320aic31_reset(void) { g = Chip{}; }
tlv320aic31_input* tlv320aic31_get_input(void) { return &g.input; }
UB tlv320aic31_adc_enable(void) { return g.adc_enable; }
UW tlv320aic31_sample_rate(void) { return g.rate; }
// Only stores the rate. The chip sees it at the next tlv320aic31_set_rate or tlv320aic31_init.
void tlv320aic31_set_sample_rate(UW rate) { g.rate = rate; }

void tlv320aic31_write(UB reg, UB value) {
  UH w = value;
  gpio_i2c_write(kBusMode, kWriteAddr, reg, &w, 1);
}

void tlv320aic31_read(UB reg, UH* out) {
  if (out == nullptr) return;
  *out = 0;
  gpio_i2c_read(kBusMode, kReadAddr, reg, out, 1);
}

void tlv320aic31_init(void) {
  tlv320aic31_write(0, 0);
  tlv320aic31_write(1, 0x80);  // software reset
  dly_tsk(5);
  tlv320aic31_write(0, 0);
  set_rate_bit();
  // The keep mask 0xe1 includes bit 7, so the rate choice just made by set_rate_bit survives.
  keep_add(7, 0xe1, 0x0a);
  keep_add(9, 0xcf, 0x08);
  struct W {
    UB reg, value;
  };
  // Registers 19 and 22 get their ADC power bit set here; the playback path at the end of the
  // sequence clears it again.
  static constexpr W kFirst[] = {{12, 0x3a}, {14, 0x80}, {15, 0x50}, {16, 0x50}, {17, 0xff},
                                 {18, 0xff}, {19, 0x7c}, {24, 0x78}, {21, 0x80}, {22, 0x84}};
  for (const W& w : kFirst) tlv320aic31_write(w.reg, w.value);
  keep_add(25, 0x3f, 0x40);
  static constexpr W kSecond[] = {{26, 0}, {29, 0}, {27, 0x70}, {30, 0x70}, {32, 0x16}, {33, 0x16}};
  for (const W& w : kSecond) tlv320aic31_write(w.reg, w.value);
  (void)rd(36);
  static constexpr W kThird[] = {{37, 0xc0}, {40, 0x80}, {42, 0x20}, {43, 0},    {44, 0},    {47, 0x80}, {64, 0x80},
                                 {51, 0x9d}, {65, 0x5f}, {82, 0x80}, {92, 0x80}, {86, 0x0d}, {93, 0x0d}};
  for (const W& w : kThird) tlv320aic31_write(w.reg, w.value);
  tlv320aic31_playback_path();
  tlv320aic31_dac_unmute();
  (void)rd(94);
}

void tlv320aic31_set_rate(void) {
  tlv320aic31_write(0, 0);
  set_rate_bit();
}

void tlv320aic31_adc_power(int on) {
  // The stored enable overrules the caller, so switching to the record path cannot undo an ADC
  // mute.
  if (on != 0 && g.adc_enable != 0) {
    rmw(19, 0, 0x04);
    rmw(22, 0, 0x04);
    printk("ADC power on");
  } else {
    rmw(19, 0x04, 0);
    rmw(22, 0x04, 0);
    printk("ADC power off");
  }
}

void tlv320aic31_adc_off(void) { tlv320aic31_adc_power(0); }
void tlv320aic31_adc_on(void) { tlv320aic31_adc_power(1); }

void tlv320aic31_set_adc_mute(UB mute) {
  // 0 enables and 1 mutes. Larger values also mute; without the test, 1 - 2 would wrap to 255 and
  // count as enabled.
  g.adc_enable = mute <= 1 ? static_cast<UB>(1 - mute) : 0;
  tlv320aic31_adc_power(g.adc_enable);
}

void tlv320aic31_dac_mute(void) {
  (void)rd(37);
  // Bit 7 is the mute and the low seven bits hold the volume, so muting and unmuting keep the
  // level.
  rmw(43, 0, 0x80);
  rmw(44, 0, 0x80);
}

void tlv320aic31_dac_unmute(void) {
  (void)rd(37);
  rmw(43, 0x80, 0);
  rmw(44, 0x80, 0);
}

void tlv320aic31_volume_control(UW vol) {
  if (vol > 0x7f) vol = 0x7f;  // louder than full level is full level
  // The register counts downwards: volume 0x70 writes 0x0f and volume 0 writes 0x7f. Bit 7 is
  // written as 0, so setting a volume also ends a DAC mute.
  UB r = static_cast<UB>(0x7f - vol);
  tlv320aic31_write(43, r);
  tlv320aic31_write(44, r);
  printk("[TLV320aic3101] tlv320aic31_volume_control(): set to %d.volume=%d", r, static_cast<int>(vol));
}

void tlv320aic31_playback_path(void) {
  // The DAC stays muted while the path registers change. It is unmuted at the end whether or not
  // it was muted before the call.
  tlv320aic31_dac_mute();
  tlv320aic31_write(0, 0);
  tlv320aic31_write(107, 0);
  tlv320aic31_write(12, 0);
  tlv320aic31_write(37, 0xc0);
  tlv320aic31_adc_off();
  tlv320aic31_dac_unmute();
}

void tlv320aic31_record_path(void) {
  tlv320aic31_dac_mute();
  tlv320aic31_write(0, 0);
  tlv320aic31_write(37, 0);
  tlv320aic31_write(107, 8);
  tlv320aic31_write(0, 0);
  tlv320aic31_write(12, 0x0a);
  (void)rd(19);
  // Unlike playback, which always turns the ADC off, recording decides by the stored input
  // selection and gains.
  adc_power_for_input();
  tlv320aic31_dac_unmute();
}

void tlv320aic31_set_output(UB mask) {
  rmw(65, 0x09, (mask & 1u) ? 0x09 : 0);
  // Bit 2 of the mask drives registers 86 and 93 together; bit 0 drives 65. Other mask bits have
  // no effect here.
  UB b = (mask & 4u) ? 0x09 : 0;
  rmw(86, 0x09, b);
  rmw(93, 0x09, b);
}

void tlv320aic31_select_input(UB mask) {
  g.input.mask = mask;
  input_a_path((mask & 1u) != 0);
  if (mask & 2u) {
    // This input's code goes in the high half of register 17 and the low half of 18, with the
    // other half filled with 15. Code 2 gives 0x2f and 0xf2.
    tlv320aic31_write(17, static_cast<UB>((g.input.gain_b << 4) + 0x0f));
    tlv320aic31_write(18, static_cast<UB>(g.input.gain_b + 0xf0));
  } else {
    tlv320aic31_write(17, 0xff);
    tlv320aic31_write(18, 0xff);
  }
  input_c_path((mask & 4u) != 0);
  if (g.input.active) adc_power_for_input();
}

void tlv320aic31_set_input_gain(UB arg) {
  // The low four bits are the level and bits 4, 5 and 6 pick inputs A, B and C. With 0x35, level 5
  // becomes code 2 for A and B. Levels from 7 to 15 all act as 7.
  unsigned level = arg & 0x0fu;
  if (level > 6) level = 7;
  UB code = kGainCode[level];
  UB field = static_cast<UB>(code << 3);
  if (arg & 0x10u) {
    // The code is remembered because tlv320aic31_select_input rebuilds the whole gain field from
    // it.
    g.input.gain_a = code;
    rmw(21, 0x78, field);
    rmw(22, 0x78, field);
  }
  if (arg & 0x40u) {
    g.input.gain_c = code;
    rmw(19, 0x78, field);
    rmw(24, 0x78, field);
  }
  if (arg & 0x20u) {
    g.input.gain_b = code;
    rmw(17, 0xf0, static_cast<UB>(code << 4));
    rmw(18, 0x0f, code);
  }
}

void tlv320aic31_set_bypass(UB on) {
  if (on > 1) {
    printk("tlv320aic31_set_bypass has wrong parameter !!!");
    return;
  }
  UB v = on ? 0x80 : 0;
  for (UB r : {88, 91, 63, 67}) tlv320aic31_write(r, v);
}

void tlv320aic31_rate_code(UW rate, UB out[2]) {
  struct R {
    UW rate;
    UB code;
  };
  static constexpr R kCodes[] = {{8000, 14},  {11025, 13}, {12000, 12}, {16000, 11}, {22050, 8},
                                 {24000, 7},  {32000, 6},  {44100, 3},  {48000, 2}};
  // An unlisted rate leaves both bytes at 0xff; a listed one gives its code and 1, so 48000 yields
  // {2, 1}.
  out[0] = out[1] = 0xff;
  for (const R& r : kCodes) {
    if (r.rate == rate) {
      out[0] = r.code;
      out[1] = 1;
      return;
    }
  }
}
