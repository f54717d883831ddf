// Digital video outputs: the standard HD and SD formats of the digital
// output (also the first step of the HDMI set-up) and custom BT.601 timings
// described by a record, with the pixel clock of each mode.
#include <array>
#include <cstring>
#include <optional>

#include "dsp/vout_dev.h"
#include "sys/clk.h"
#include "sys/printk.h"
#include "vout_modes.h"

namespace vout_modes {

// Turns a mode number or a timing record into the settings of one output channel, through the
// setters of the channel driver. For a table mode the pixel clock comes first, then the control
// word, frame size, syncs and active region, then the colour conversion, and last the stored
// config that describes the picture. A custom record starts from such a base set-up and then
// overwrites its timings. The control word is merged with the channel's shadow copy, so bits
// outside the mode's mask survive a mode change. The helpers here dereference the channel
// unchecked; the set-up functions test it first.
void apply_ctrl(int ch, std::uint32_t mask, std::uint32_t value, bool shadow_only) {
  std::uint32_t image = (vout_get_ctrl_shadow(ch) & mask) | value;
  if (!shadow_only) {
    vout_set_ctrl(ch, image);
    return;
  }
  // Held in the shadow until the next control write.
  constexpr std::uint32_t kFromImage = 0x3fff983fu;
  vout_channel* c = vout_get_channel(ch);
  c->ctrl = (c->ctrl & ~kFromImage) | (image & kFromImage);
}

// Starts from a copy of the current config, so fields not set here keep their values. The name
// buffer is zeroed and at most its size less one is copied, so a long name is cut but still ends
// in a zero.
void store_config(int ch, int mode, const ConfigFields& f) {
  vout_config cfg = *vout_get_config(ch);
  cfg.mode = static_cast<std::uint16_t>(mode & 0x7fff);
  cfg.width = f.width;
  cfg.height = f.height;
  cfg.field_height = f.field;
  cfg.aspect = f.aspect;
  cfg.rate = f.rate;
  cfg.repeat = f.repeat;
  std::memset(cfg.name, 0, sizeof cfg.name);
  std::strncpy(cfg.name, f.name, sizeof cfg.name - 1);
  vout_set_config(ch, &cfg);
}

// Sync 1 and 2 positions are line times pixels per line plus pixel. 525I starts sync 1 at 2590,
// which is 3 lines of 858 plus 16, and sync 2 at 3019, half a line (429) later. Without has_sync2
// the old sync 2 setting stays.
void program(int ch, const Timing& t) {
  apply_ctrl(ch, t.mask, t.ctrl, t.shadow_only);
  vout_set_frame_size(ch, t.pixels, t.lines, t.lines);
  vout_set_sync(ch, 0, t.sync[0].start, t.sync[0].end);
  vout_set_sync(ch, 1, t.sync[1].start, t.sync[1].end);
  if (t.has_sync2) vout_set_sync(ch, 2, t.sync[2].start, t.sync[2].end);
  vout_set_active_region(ch, t.x0, t.x1, t.y0, t.y1);
}

}  // namespace vout_modes

namespace {

using vout_modes::Timing;

struct DigitalMode {
  int code;
  Timing t;
  std::uint8_t csc_matrix, csc_offset;
  bool bt656_format;  // vout_set_digital_format (1, 0, 0, 3, 0)
  vout_modes::ConfigFields cfg;  // aspect 0: the caller's
};

// Set bits are kept from the old control word. The mode's value is only ORed in, so a bit that
// must become 0 has to be clear in the mask. The wider masks may keep bit 21, and kMaskSd also bit
// 23, because the words used with them set those bits anyway.
constexpr std::uint32_t kMaskP = 0xe15e7ff0u, kMaskI = 0xe17e7ff0u, kMaskSd = 0xe1fe7ff0u;

constexpr std::array<DigitalMode, 10> kDigital = {{
    {1, {0x040e0004u, kMaskP, 1650, 750, {{{0, 1}, {0, 1649}, {0, 0}}}, false, 300, 1579, 25, 744, false}, 4, 2, false,
     {1280, 720, 720, 2, 1, 1, "Digital HDTV 720P"}},
    {2, {0x040e0001u, kMaskP, 858, 525, {{{0, 1}, {0, 857}, {0, 0}}}, false, 122, 841, 36, 518, false}, 4, 2, false,
     {720, 480, 480, 0, 1, 1, "Digital TV 480P"}},
    {3, {0x042e0006u, kMaskI, 2200, 563, {{{0, 1}, {0, 2199}, {0, 2199}}}, true, 234, 2153, 21, 560, false}, 4, 2,
     false, {1920, 1080, 540, 2, 0, 1, "Digital HDTV 1080I"}},
    {4, {0x040e0003u, kMaskP, 864, 625, {{{0, 1}, {0, 863}, {0, 0}}}, false, 132, 851, 44, 619, false}, 4, 2, false,
     {720, 576, 576, 0, 50, 1, "Digital TV 576P"}},
    {5, {0x04ae0000u, kMaskSd, 858, 263, {{{16, 17}, {2590, 2594}, {3019, 3023}}}, true, 138, 857, 22, 261, false}, 1,
     3, true, {720, 480, 240, 1, 0, 1, "Digital TV 525I"}},
    {6, {0x04ae0002u, kMaskSd, 864, 313, {{{12, 13}, {2604, 2608}, {3036, 3040}}}, true, 144, 863, 22, 309, false}, 1,
     3, true, {720, 576, 288, 1, 25, 1, "Digital TV 625I"}},
    {7, {0x040e0005u, kMaskP, 1980, 750, {{{0, 1}, {0, 1979}, {0, 0}}}, false, 300, 1579, 25, 744, false}, 4, 2, false,
     {1280, 720, 720, 2, 50, 1, "Digital HDTV 720P"}},
    {8, {0x042e0007u, kMaskI, 2640, 563, {{{0, 1}, {0, 2639}, {1320, 3959}}}, true, 234, 2153, 21, 560, false}, 4, 2,
     false, {1920, 1080, 540, 2, 25, 1, "Digital HDTV 1080I"}},
    {11, {0x040e000cu, kMaskP, 2640, 1125, {{{0, 1}, {0, 2639}, {0, 0}}}, false, 720, 2639, 41, 1120, true}, 4, 2,
     false, {1920, 1080, 1080, 2, 25, 1, "Digital HDTV 1080P25"}},
    {12, {0x040e000du, kMaskP, 2200, 1125, {{{0, 1}, {0, 2199}, {0, 0}}}, false, 280, 2199, 41, 1120, true}, 4, 2,
     false, {1920, 1080, 1080, 2, 30, 1, "Digital HDTV 1080P30"}},
}};

const DigitalMode* find_mode(int code) {
  for (const DigitalMode& m : kDigital)
    if (m.code == code) return &m;
  return nullptr;
}

// The masks above all clear this bit, so a table mode ends up with it set only when the 8-bit path
// adds it.
constexpr std::uint32_t kBit25 = 1u << 25;

}  // namespace

int vout_set_pixel_clock(int ch, int mode) {
  // SD modes and unlisted numbers run at 27 MHz. The others follow from total pixels, total lines
  // and frame rate: mode 7 is 1980 * 750 * 50 = 74250000, and mode 1 is 1650 * 750 * 60 / 1.001 =
  // 74175824.
  UW hz = 27000000;
  switch (mode) {
    case 1: case 3: case 12: hz = 74175824; break;
    case 7: case 8: case 11: hz = 74250000; break;
    case 0: hz = 148351648; break;
    case 9: case 10: case 13: hz = 148500000; break;
    default: break;
  }
  return ch == 0 ? rct_set_vout_freq_pll(hz) : rct_set_vout_pll(ch, hz);
}

int vout_setup_digital_mode(int ch, int mode, int aspect, int skip) {
  // These modes report success with nothing programmed and no config stored.
  if (mode == 0 || mode == 9 || mode == 10 || mode == 13 || mode == 14) return 0;
  // The 8-bit BT.656 variants program the SD timings with control bit 25.
  const bool bt656_8 = mode == 18 || mode == 20 || mode == 21 || mode == 22;
  // The 8-bit variants share the row 0x10 below them: 18 uses row 2, and 21 uses row 5.
  const DigitalMode* m = find_mode(bt656_8 ? mode - 0x10 : mode);
  if (m == nullptr || vout_get_channel(ch) == nullptr) {
    printk("Format %d is not supported", mode);
    return -1;
  }
  // Tested after the lookup, so an unknown mode still fails; a known one returns 0 before any
  // clock or register changes.
  if (skip != 0) {
    if (mode == 18) printk("Not available for 480p bt656 8bits mode");
    if (mode == 20) printk("Not available for 576p bt656 8bits mode");
    return 0;
  }
  vout_set_pixel_clock(ch, m->code);
  Timing t = m->t;
  if (bt656_8) t.ctrl |= kBit25;
  vout_modes::program(ch, t);
  if (m->bt656_format) vout_set_digital_format(ch, 1, 0, 0, 3, 0);
  vout_load_csc_preset(ch, 0, m->csc_matrix, m->csc_offset);
  vout_modes::ConfigFields cfg = m->cfg;
  if (cfg.aspect == 0) cfg.aspect = static_cast<std::uint8_t>(aspect);
  // Stores the caller's mode, not the row's code, so an 8-bit variant stays recognisable: 18 is
  // kept as 18.
  vout_modes::store_config(ch, mode, cfg);
  return 0;
}

int vout_setup_601(int ch, int kind, int rate) {
  (void)rate;
  if (vout_get_channel(ch) == nullptr) return -1;
  rct_set_vout_freq_pll(27000000);
  std::uint32_t img = vout_get_ctrl_shadow(ch);
  // Clears each field that is rebuilt below, as those steps mostly OR bits in. Bits 25 to 28 and
  // 23 stay 0.
  img &= ~((1u << 23) | (0xfu << 25) | (3u << 15) | 0xfu);
  if (kind == 2)
    img &= ~(1u << 21);
  else
    img |= 1u << 21;
  img |= 3u << 18;
  img |= (kind == 0 || kind == 2) ? 0u : 2u;
  vout_set_ctrl(ch, img);
  vout_load_csc_preset(ch, 0, 2, 3);
  return 0;
}

int vout_setup_656(void) {
  printk("The 656 format is not supported");
  return -1;
}

int vout_setup_digital(int ch, const vout_digital_cfg* d) {
  if (d == nullptr || vout_get_channel(ch) == nullptr) return -1;
  vout_set_ctrl_bits15_16(ch, static_cast<int>(d->ctrl_15_16));
  if (d->embedded_sync == 0) {
    if (d->interface == 0)
      vout_setup_601(ch, static_cast<int>(d->format), static_cast<int>(d->rate));
    else
      vout_setup_656();
  } else if (d->format == 0 || d->format == 1) {
    // The record's interface is passed as skip: a non-zero value leaves the table set-up out, and
    // only the record's own timings below are applied.
    vout_setup_digital_mode(ch, d->format == 0 ? 5 : 6, 1, static_cast<int>(d->interface));
  } else {
    printk("The format %d is not supported", d->format);
    return -1;
  }
  // Must follow the mode set-up, which writes the same frame, sync and region registers; in the
  // other order the table values would replace the record's.
  vout_set_frame_size(ch, d->pixels_per_line, d->lines_field1, d->lines_field2);
  vout_set_sync(ch, 0, d->sync0_start, d->sync0_end);
  const std::uint32_t ppl = d->pixels_per_line;
  vout_set_sync(ch, 1, d->sync1_start_line * ppl + d->sync1_start_px, d->sync1_end_line * ppl + d->sync1_end_px);
  if (d->format != 2)
    vout_set_sync(ch, 2, d->sync2_start_line * ppl + d->sync2_start_px, d->sync2_end_line * ppl + d->sync2_end_px);
  // With embedded sync the digital format is left as the table row set it.
  if (d->embedded_sync == 0)
    vout_set_digital_format(ch, static_cast<int>(d->digital_format[0]), d->digital_format[1], d->digital_format[2],
                            d->digital_format[3], d->digital_format[4]);
  vout_set_active_region(ch, static_cast<std::uint16_t>(d->first_px), static_cast<std::uint16_t>(d->last_px),
                         static_cast<std::uint16_t>(d->first_line), static_cast<std::uint16_t>(d->last_line));
  static constexpr std::array<std::uint32_t, 7> kColours = {0xeb8080u, 0xd21092u, 0xaaa610u, 0x913622u,
                                                            0x6acadeu, 0x515af0u, 0x29f06eu};
  // Fallback for a code not in the list: Y 0x10 with both chroma values at 0x80, which is
  // video-range black.
  std::uint32_t yuv = 0x108080u;
  for (std::uint32_t c : kColours)
    if (c == d->bg_code) yuv = c;
  vout_set_bg_color(ch, static_cast<std::uint8_t>(yuv >> 16), static_cast<std::uint8_t>(yuv >> 8),
                    static_cast<std::uint8_t>(yuv));
  return 0;
}
