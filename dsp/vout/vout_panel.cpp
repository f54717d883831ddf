// The LCD panel "TOPPOLY_t15p00" (VOUT timings plus start-up and
// adjustment words over SPI) and the on-chip TV encoder with the analog-TV
// timing set of the VOUT block.
#include <array>
#include <cstring>

#include "dsp/vout_dev.h"
#include "kernel/itron.h"
#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/extdev.h"
#include "sys/printk.h"
#include "sys/spi.h"
#include "sys/vout_devices.h"
#include "vout_modes.h"

using vout_modes::Timing;

namespace {

// ---------------------------------------------------------------- LCD panel
constexpr int kSpiBus = 0, kPanelSlave = 1;
constexpr int kWord16 = 15;  // the controller's frame size code: bits - 1
constexpr RELTIM kPanelSettleMs = 50;

// The bus is configured again before each word, so a send does not depend on the settings an
// earlier transfer left behind. The result is that of spi_write; lcd_t15p00_write_reg takes 0 as
// success.
int panel_send(UH word) {
  spi_config(kSpiBus, kPanelSlave, 0, kWord16, 500000);
  return spi_write(kSpiBus, kPanelSlave, &word, 1);
}

// Sends eleven words: three wake pairs, each followed by a 50 ms wait (150 ms in all), then five
// words for the mode. dly_tsk blocks the caller, so this has to run in a task.
void panel_start_words(int mode, UH last) {
  const bool m26 = mode == VOUT_MODE_LCD_320_240;
  constexpr std::array<std::array<UH, 2>, 3> kWake = {{{0x000f, 0x0005}, {0x000f, 0x0005}, {0x000f, 0x5000}}};
  for (const auto& pair : kWake) {
    panel_send(pair[0]);
    panel_send(pair[1]);
    dly_tsk(kPanelSettleMs);
  }
  // Only the 320x240 mode takes the m26 words; the other three share 0x7040 and 0xe013. 0x7040 is
  // also what lcd_t15p00_brightness sends for 64, and 0x703d for 61, so a mode set-up sends its
  // own level over an earlier adjustment.
  const std::array<UH, 5> tail = {0x3008, static_cast<UH>(m26 ? 0x703d : 0x7040), 0xc005,
                                  static_cast<UH>(m26 ? 0xe003 : 0xe013), last};
  for (UH w : tail) panel_send(w);
}

// The 288-line modes: a BT.601 description through the custom set-up.
void panel_setup_288(int ch, std::uint32_t pixels, std::uint32_t sync1_end, std::uint32_t fmt_b,
                     std::uint32_t fmt_c) {
  rct_set_vout_freq(0x800007cdu);
  // Value initialisation leaves the fields that are not set below at 0.
  vout_digital_cfg d{};
  d.pixels_per_line = pixels;
  d.lines_field1 = d.lines_field2 = 313;
  d.sync0_end = 1;
  d.sync1_end_px = d.sync2_end_px = sync1_end;
  // Both ends are inclusive: 240 to 1679 is 1440 clocks, four for each of 360 pixels, and 24 to
  // 311 is 288 lines.
  d.first_px = 240;
  d.last_px = 1679;
  d.first_line = 24;
  d.last_line = 311;
  d.format = 2;
  d.rate = 25;
  const std::uint32_t fmt[5] = {0, 5, fmt_b, fmt_c, 0};
  std::memcpy(d.digital_format, fmt, sizeof fmt);
  d.bg_code = 0x108080u;
  vout_setup_digital(ch, &d);
}

// Programs the vout, stores the config and only then sends the panel its words. An unknown mode
// returns -1 before the vout or the panel is touched.
int lcd_t15p00_config(lcd_dev* dev, int mode, int aspect) {
  (void)aspect;
  const int ch = static_cast<int>(dev->vout_channel);
  printk("\r\n lcd mode is 0x%x", mode);
  UH last = 0;
  std::uint16_t width = 0, height = 0;
  switch (mode) {
    case VOUT_MODE_LCD_360_240:
    case VOUT_MODE_LCD_320_240: {
      const bool m24 = mode == VOUT_MODE_LCD_360_240;
      printk(m24 ? "t15p00_init_360_240" : "\r\n 320*240 enter!!!");
      vout_setup_601(ch, 2, 0);
      rct_set_vout_freq_pll(26973027);
      const std::uint32_t lines = m24 ? 262 : 263;
      vout_set_sync(ch, 0, 0, 1);
      vout_set_sync(ch, 1, 0, 1715);
      vout_set_sync(ch, 2, 0, 1715);
      vout_set_frame_size(ch, 1716, lines, lines);
      vout_set_digital_format(ch, 0, 5, m24 ? 3 : 0, m24 ? 3 : 0, 0);
      // The two regions start at different places but have the same size: 1693 - 254 + 1 and 1680
      // - 241 + 1 are both 1440 clocks, and both span 240 lines.
      if (m24)
        vout_set_active_region(ch, 254, 1693, 13, 252);
      else
        vout_set_active_region(ch, 241, 1680, 12, 251);
      vout_set_bg_color(ch, 0x10, 0x80, 0x80);
      last = m24 ? 0x6002 : 0x6001;
      width = m24 ? 360 : 320;
      height = 240;
      break;
    }
    case VOUT_MODE_LCD_360_288:
      printk("\r\n 360*288 enter, not verified!!!");
      panel_setup_288(ch, 1716, 0, 0, 0);
      last = 0x600a;
      width = 360;
      height = 288;
      break;
    case VOUT_MODE_LCD_320_288:
      printk("\r\n 320*288 enter, not verified!!!");
      panel_setup_288(ch, 1728, 1, 4, 4);
      last = 0x6009;
      width = 320;
      height = 288;
      break;
    default:
      return -1;
  }
  vout_modes::store_config(ch, mode, {width, height, height, 1, 1, 4, "TOPPOLY_t15p00"});
  panel_start_words(mode, last);
  return 0;
}

int lcd_t15p00_brightness(lcd_dev* dev, int value) {
  (void)dev;
  printk("\r\n brightness value is %d", value);
  // The level is clamped to 7 bits so that it cannot spill into the 0x7000 part of the word: 200
  // becomes 127 and is sent as 0x707f, and -5 is sent as 0x7000.
  if (value < 0) value = 0;
  if (value > 127) value = 127;
  return panel_send(static_cast<UH>(0x7000 | value));
}

int lcd_t15p00_rotate(lcd_dev* dev, int value) {
  (void)dev;
  printk("rev=%d", value);
  return panel_send(value == 1 ? 0x4000 : 0x4003);
}

int lcd_t15p00_write_reg(lcd_dev* dev, UH word) {
  (void)dev;
  printk("t15p00_wr_reg_api=0x%x", word);
  return panel_send(word) == 0 ? 0 : -1;
}

// Fills the param2 and param3 slots of the panel's record, so that calling them succeeds without
// sending a word.
int lcd_nop(lcd_dev* dev, int value) {
  (void)dev;
  (void)value;
  return 0;
}
int lcd_nop_hook(lcd_dev* dev) {
  (void)dev;
  return 0;
}

// ---------------------------------------------------------------- TV encoder
constexpr std::uint32_t kEncoderWord = 0xb8;
// Holds the last encoder word, so that dve_set_encoder_bit can change one bit and write the whole
// register without reading it back.
std::uint32_t g_encoder_shadow = 0;

struct TvMode {
  int code;
  Timing t;
  std::uint8_t csc;
  vout_modes::ConfigFields cfg;  // aspect 0: option a
};
// A set mask bit keeps the shadow's bit, a clear one drops it before the value is ORed in. The P
// mask drops bit 21, which the interlaced rows 3 and 8 set (0x0c6e against 0x0c4e), so going from
// 1080I to 720P clears it.
constexpr std::uint32_t kTvMaskP = 0xe1de7ff0u, kTvMaskI = 0xe1fe7ff0u, kTvMaskSd = 0xe1f7fff0u;

// Region ends are inclusive: row 1 has 1539 - 260 + 1 = 1280 pixels and 744 - 25 + 1 = 720 lines.
// Rows 5 and 6 count two clocks a pixel (274 to 1713 is 1440 for a width of 720), matching their
// repeat of 2. Rows 1 and 7 differ in line length, so 1650 x 750 x 60 and 1980 x 750 x 50 both
// come to 74.25 MHz.
constexpr std::array<TvMode, 8> kTv = {{
    {1, {0x0c4e0004u, kTvMaskP, 1650, 750, {{{0, 1}, {0, 1650}, {0, 0}}}, false, 260, 1539, 25, 744, false}, 1,
     {1280, 720, 720, 2, 1, 1, "Analog TV 720@60P"}},
    {2, {0x0c4e0001u, kTvMaskP, 858, 525, {{{0, 1}, {0, 858}, {0, 0}}}, false, 122, 841, 36, 518, false}, 1,
     {720, 480, 480, 0, 1, 1, "Analog TV 480P"}},
    {3, {0x0c6e0006u, kTvMaskI, 2200, 563, {{{44, 87}, {0, 1}, {0, 1}}}, true, 192, 2111, 21, 560, false}, 1,
     {1920, 1080, 540, 2, 0, 1, "Analog TV 1080I"}},
    {4, {0x0c4e0003u, kTvMaskP, 864, 625, {{{0, 1}, {0, 864}, {0, 0}}}, false, 132, 851, 44, 619, false}, 1,
     {720, 576, 576, 0, 50, 1, "Analog TV 576P"}},
    {5, {0x0c218000u, kTvMaskSd, 1716, 263, {{{0, 1}, {0, 1}, {0, 1}}}, true, 274, 1713, 22, 261, false}, 0,
     {720, 480, 240, 0, 0, 2, "NTSC TV"}},
    {6, {0x0c218002u, kTvMaskSd, 1728, 313, {{{0, 1}, {0, 1}, {0, 1}}}, true, 286, 1725, 23, 311, false}, 0,
     {720, 576, 288, 0, 25, 2, "PAL TV"}},
    {7, {0x0c4e0005u, kTvMaskP, 1980, 750, {{{0, 1}, {0, 1980}, {0, 0}}}, false, 260, 1539, 25, 744, false}, 1,
     {1280, 720, 720, 2, 50, 1, "QX4 Analog TV 720@50P"}},
    {8, {0x0c6e0007u, kTvMaskI, 2640, 563, {{{44, 87}, {0, 1}, {0, 1}}}, true, 192, 2111, 21, 560, false}, 1,
     {1920, 1080, 540, 2, 25, 1, "Analog TV 1080I"}},
}};

int dve_config(tv_dev* dev, int mode, int option_a, int option_b) {
  const int ch = static_cast<int>(dev->vout_channel);
  vout_channel* c = vout_get_channel(ch);
  if (c == nullptr) return -1;
  const TvMode* m = nullptr;
  // Rows are found by their code, not by their position. m stays null for a code the table lacks,
  // and that is refused before any clock or timing is programmed.
  for (const TvMode& t : kTv)
    if (t.code == mode) m = &t;
  // The empty volatile asm keeps the compiler from removing a loop that has no other effect.
  for (int i = 0; i < 100; ++i) asm volatile("");  // the encoder's settle time
  if (c->reg_base != 0) writel(c->reg_base + VOUT_CTRL, 0x80000000u);
  vout_set_ctrl_bit4(ch, 0);
  if (m == nullptr) {
    printk("Unsupported TVE mode");
    return -1;
  }
  vout_set_pixel_clock(0, mode);  // always the PLL path
  vout_modes::program(ch, m->t);
  vout_load_csc_preset(ch, 1, m->csc, m->csc);
  // Only the 480 and 576 line modes use the TV sync registers. Modes 2 and 4 pass a fixed 1, as
  // vout_set_tv_sync reads option_b for standards 5 and 6 alone.
  if (mode == 2 || mode == 4 || mode == 5 || mode == 6)
    vout_set_tv_sync(ch, mode, option_a, (mode == 5 || mode == 6) ? option_b : 1);
  vout_modes::ConfigFields cf = m->cfg;
  if (cf.aspect == 0) cf.aspect = static_cast<std::uint8_t>(option_a);
  vout_modes::store_config(ch, mode, cf);
  vout_config cfg = *vout_get_config(ch);
  cfg.mode = static_cast<std::uint16_t>(mode);
  // option_b is kept here because dve_set_analog_sync reads it back, with the mode, to write the
  // same sync words again later.
  cfg.reserved1 = static_cast<std::uint16_t>(option_b);
  cfg.aspect = static_cast<std::uint8_t>(option_a);
  cfg.reserved2 = 0;
  vout_set_config(ch, &cfg);
  return 0;
}

int dve_layer_hook(tv_dev* dev) {
  (void)dev;
  return 0;
}

int dve_set_encoder_bit(tv_dev* dev, int on) {
  vout_channel* c = vout_get_channel(static_cast<int>(dev->vout_channel));
  if (c == nullptr) return -1;
  // The shadow changes even when the channel has no register base; only the write is skipped then.
  g_encoder_shadow = on ? (g_encoder_shadow | 0x20u) : (g_encoder_shadow & ~0x20u);
  if (c->reg_base != 0) writel(c->reg_base + kEncoderWord, g_encoder_shadow);
  return 0;
}

// Passes `off` on as option_a, so 1 clears the TV control word and another value writes the words
// of the stored mode again. It depends on the mode and reserved1 that dve_config stored.
int dve_set_analog_sync(tv_dev* dev, int off) {
  const int ch = static_cast<int>(dev->vout_channel);
  const vout_config* cfg = vout_get_config(ch);
  if (cfg == nullptr) return -1;
  return vout_set_tv_sync(ch, cfg->mode, off, cfg->reserved1);
}

// Subcarrier increment = round(fsc / 27 MHz x 2^32), low byte first.
void program_subcarrier(tv_dev* dev, const std::array<std::uint8_t, 4>& bytes) {
  vout_channel* c = vout_get_channel(static_cast<int>(dev->vout_channel));
  if (c == nullptr || c->reg_base == 0) return;
  // One byte goes into each of four 32-bit registers, at 0x80, 0x84, 0x88 and 0x8c.
  for (std::uint32_t i = 0; i < 4; ++i) writel(c->reg_base + 0x80 + 4 * i, bytes[i]);
}
int dve_program_ntsc(tv_dev* dev) {
  // Low byte first this is 0x21f07c1f = 569408543, and 569408543 x 27 MHz / 2^32 is about 3.579545
  // MHz.
  program_subcarrier(dev, {0x1f, 0x7c, 0xf0, 0x21});
  return 0;
}
int dve_program_625(tv_dev* dev) {
  // Low byte first this is 0x2a098acb = 705268427, which gives about 4.433619 MHz.
  program_subcarrier(dev, {0xcb, 0x8a, 0x09, 0x2a});
  return 0;
}

}  // namespace

void vout_drivers_power_on(void) { g_encoder_shadow = 0; }

// Standards other than 2, 4, 5 and 6 write nothing and still return 0, unless option_a is 1, which
// clears the control word for any standard.
int vout_set_tv_sync(int ch, int standard, int option_a, int option_b) {
  vout_channel* c = vout_get_channel(ch);
  if (c == nullptr) return -1;
  auto set_ctrl = [&](std::uint32_t v) {
    // Bit 24 is carried over from the shadow, since none of the words passed in here has it set.
    // The option_a path below is the one that clears it.
    c->tv_ctrl = (c->tv_ctrl & (1u << 24)) | v;
    vout_write_reg(ch, VOUT_TV_CTRL, c->tv_ctrl);
  };
  auto set_lines = [&](std::uint32_t v) {
    c->tv_lines = v & 0xfffu;
    vout_write_reg(ch, VOUT_TV_LINES, c->tv_lines);
  };
  if (option_a == 1) {
    c->tv_ctrl = 0;
    return vout_write_reg(ch, VOUT_TV_CTRL, 0);
  }
  if (standard == 2 || standard == 5) {
    set_ctrl(0x3404d822u);
    if (standard == 5) {
      // The two words differ in bit 23 alone, as do the two for standard 6, so option_b switches
      // that one bit.
      set_ctrl(option_b == 1 ? 0x788bb814u : 0x780bb814u);
      set_lines(option_b == 1 ? 0x6a5u : 0u);
    }
    vout_write_reg(ch, 0x478, 0x180005u);
  } else if (standard == 4 || standard == 6) {
    set_ctrl(0x0204a02au);
    if (standard == 6) {
      set_ctrl(option_b == 1 ? 0x048b781au : 0x040b781au);
      set_lines(0x458u);
    }
    static constexpr std::array<std::uint32_t, 9> kFirst = {0x3fc03fffu, 0x3fc03fc0u, 0xffc03fc0u,
                                                           0x000ffe01u, 0x00fffffcu, 0x00ff00ffu,
                                                           0xff00ff00u, 0xff00ff00u, 0xff00ff00u};
    // The nine words fill 0x478 to 0x498 and the three after them 0x4a0 to 0x4a8. 0x49c is not
    // written, which is why there are two tables.
    for (std::uint32_t i = 0; i < kFirst.size(); ++i) vout_write_reg(ch, 0x478 + 4 * i, kFirst[i]);
    static constexpr std::array<std::uint32_t, 3> kLast = {0xfc03fc00u, 0xfc03fc03u, 0x0003fc03u};
    for (std::uint32_t i = 0; i < kLast.size(); ++i) vout_write_reg(ch, 0x4a0 + 4 * i, kLast[i]);
  }
  return 0;
}

int lcd_t15p00_register(void) {
  lcd_dev rec{};
  // rec starts zeroed and the copy stops one byte short of the array, so the name stays terminated
  // even if it is cut.
  std::strncpy(rec.name, "TOPPOLY_t15p00", sizeof rec.name - 1);
  rec.vout_channel = 0;
  rec.config = lcd_t15p00_config;
  rec.brightness = lcd_t15p00_brightness;
  rec.param2 = lcd_nop;
  rec.param3 = lcd_nop;
  rec.layer_hook = lcd_nop_hook;
  rec.rotate = lcd_t15p00_rotate;
  rec.write_reg = lcd_t15p00_write_reg;
  return lcd_dev_register(0, &rec);
}

int dve_register(void) {
  tv_dev rec{};
  std::strncpy(rec.name, "VELTORA ON-CHIP DVE", sizeof rec.name - 1);
  rec.vout_channel = 0;
  rec.config = dve_config;
  rec.layer_hook = dve_layer_hook;
  rec.encoder_bit = dve_set_encoder_bit;
  rec.analog_sync = dve_set_analog_sync;
  rec.program_525 = dve_program_ntsc;
  rec.program_625 = dve_program_625;
  return tv_dev_register(0, &rec);
}
