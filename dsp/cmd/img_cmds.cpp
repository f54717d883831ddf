// Image-pipeline commands (class 0x2).
#include "cmd_internal.h"
#include "dsp/cmd.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace dspcmd {
namespace {

// Builds the image-pipeline commands: sensor input, gains, colour matrices, tone curves, filters,
// statistics and the second stream. Simple records go through send_plain or send_u8, while those
// with other parameter layouts are filled by hand. The vignette and gamma builders first check
// their shared buffers, then copy the caller's tables in, clean the cache and send only physical
// addresses. A refused command returns -1 and stores it as the last result without sending. Most
// commands log under the image switch, but the fade and second-stream ones use the general one.
constexpr Field k2001[] = {{"sensor_id", 4, 1},          {"field_format", 5, 1},       {"sensor_resolution", 6, 1},
                           {"sensor_pattern", 7, 1},     {"first_line_field_0", 8, 1}, {"first_line_field_1", 9, 1},
                           {"first_line_field_2", 10, 1}, {"first_line_field_3", 11, 1}, {"first_line_field_4", 12, 1},
                           {"first_line_field_5", 13, 1}, {"first_line_field_6", 14, 1}, {"first_line_field_7", 15, 1}};
constexpr Field k2002[] = {{"r_gain", 4, 4}, {"g_even_gain", 8, 4}, {"g_odd_gain", 12, 4}, {"b_gain", 16, 4}};
constexpr Field k2003[] = {{"enable", 4, 1},
                           {"tile_size", 5, 1, 1, Fmt::Dec},
                           {"num_tiles_horizontal", 6, 1},
                           {"num_tiles_vertical", 7, 1},
                           {"tile_gain_addr_red", 8, 4},
                           {"tile_gain_addr_green_even", 12, 4},
                           {"tile_gain_addr_green_odd", 16, 4},
                           {"tile_gain_addr_blue", 20, 4},
                           {"lookup_shift", 24, 1}};
// kAaaTiles supplies the entries from +0x10 to +0x3b one by one, in order, and the two fields
// after it fill the record up to 0x40.
constexpr Field k2004[] = {{"ae_awb_enb", 4, 1},      {"histogram_enb", 5, 1},    {"af_enb", 6, 1},
                           {"data_fifo_base", 8, 4},  {"data_fifo_limit", 12, 4}, kAaaTiles[0], kAaaTiles[1], kAaaTiles[2], kAaaTiles[3], kAaaTiles[4], kAaaTiles[5], kAaaTiles[6],
                           kAaaTiles[7], kAaaTiles[8], kAaaTiles[9], kAaaTiles[10], kAaaTiles[11], kAaaTiles[12],
                           kAaaTiles[13], kAaaTiles[14], kAaaTiles[15], kAaaTiles[16], kAaaTiles[17], kAaaTiles[18],
                           kAaaTiles[19],
                           {"af_tile_y_shift", 0x3c, 2}, {"af_tile_strength", 0x3e, 2}};
constexpr Field k2005[] = {{"strength", 4, 1}};
// Nine half-words from +4 to +21. copy_plain moves them as one block of 18 bytes, while the dump
// prints each with its index.
constexpr Field k2006[] = {{"matrix_values", 4, 2, 9}};
constexpr Field k2007[] = {{"matrix_values", 4, 2, 9}, {"y_offset", 0x16, 2, 1, Fmt::Hex}, {"u_offset", 0x18, 2, 1, Fmt::Hex},
                           {"v_offset", 0x1a, 2, 1, Fmt::Hex}};
constexpr Field k2008[] = {{"tone_curve_addr_red", 4, 4}, {"tone_curve_addr_green", 8, 4}, {"tone_curve_addr_blue", 12, 4}};
// The threshold array takes 32 bytes from 0x24, so the next field starts at 0x44. This table also
// drives the copy, so a wrong offset would change the command and not just the dump.
constexpr Field k200a[] = {{"dynamic_bad_pixel_enable", 4, 1},
                           {"bad_pixel_input_addr", 8, 4},
                           {"bad_pixel_buf_size", 12, 4, 1, Fmt::Dec},
                           {"bad_pixel_input_pitch", 16, 4, 1, Fmt::Dec},
                           {"window_offset_vertical", 20, 4, 1, Fmt::Dec},
                           {"window_offset_horizontal", 24, 4, 1, Fmt::Dec},
                           {"window_width", 28, 4, 1, Fmt::Dec},
                           {"window_height", 32, 4, 1, Fmt::Dec},
                           {"hot_pixel_detection_threshold", 0x24, 1, 32},
                           {"qx5s_thresh_tables_addr", 0x44, 4},
                           {"shift0_to_4", 0x48, 2},
                           {"shift5", 0x4a, 1},
                           {"mode", 0x4b, 1}};
constexpr Field k200b[] = {{"fade_in_duration", 4, 2, 1, Fmt::Dec}, {"fade_out_duration", 6, 2, 1, Fmt::Dec}};
constexpr Field k200c[] = {{"alpha_rr", 4, 1},         {"alpha_rb_duration", 5, 1}, {"alpha_br", 6, 1},
                           {"alpha_bb", 7, 1},         {"saturation_level", 8, 2},  {"threah_k0", 10, 2},
                           {"threah_k1", 12, 1}};
constexpr Field k200d[] = {{"alpha_table", 4, 1, 4}, {"threshold_1", 8, 1, 4}, {"threshold_2", 12, 1, 4},
                           {"mv_coh", 16, 1},        {"edge_1", 17, 1},        {"edge_2", 18, 1},
                           {"edge_3", 19, 1},        {"edge_4", 20, 1},        {"selection_mode", 21, 1}};
constexpr Field k200e[] = {{"slow_shutter_upsampling_rate", 4, 1}};
constexpr Field k200f[] = {{"repeat_frame", 4, 4}};
constexpr Field k2125[] = {{"primary_stream_channel", 4, 4}, {"output_width", 8, 2, 1, Fmt::Dec}, {"output_height", 10, 2, 1, Fmt::Dec},
                           {"encode_width", 12, 2, 1, Fmt::Dec},          {"encode_height", 14, 2, 1, Fmt::Dec}};

constexpr Cmd c2001{0x2001, "sensor input setup", 16, Path::D, Log::Img, k2001};
static_assert(fits(c2001));
constexpr Cmd c2002{0x2002, "RGB gain adjustment", 20, Path::D, Log::Img, k2002};
static_assert(fits(c2002));
constexpr Cmd c2003{0x2003, "vignette compensation", 28, Path::D, Log::Img, k2003};
static_assert(fits(c2003));
constexpr Cmd c2004{0x2004, "AAA statistics setup", 64, Path::D, Log::Img, k2004};
static_assert(fits(c2004));
constexpr Cmd c2005{0x2005, "luma sharpen setup", 8, Path::D, Log::Img, k2005};
static_assert(fits(c2005));
constexpr Cmd c2006{0x2006, "RGB to RGB setup", 24, Path::D, Log::Img, k2006};
static_assert(fits(c2006));
constexpr Cmd c2007{0x2007, "RGB to YUV setup", 28, Path::D, Log::Img, k2007};
static_assert(fits(c2007));
constexpr Cmd c2008{0x2008, "gamma curve lookup table setup", 16, Path::D, Log::Img, k2008};
static_assert(fits(c2008));
// Shares k2005 with the sharpen command, as both records hold a single strength byte at +4.
constexpr Cmd c2009{0x2009, "noise filter setup", 8, Path::D, Log::Img, k2005};
static_assert(fits(c2009));
constexpr Cmd c200a{0x200a, "bad pixel correct setup", 76, Path::D, Log::Img, k200a};
static_assert(fits(c200a));
constexpr Cmd c200b{0x200b, "video fin fout setup", 8, Path::D, Log::Cmd, k200b};
static_assert(fits(c200b));
constexpr Cmd c200c{0x200c, "CFA domain leakage filter setup", 16, Path::D, Log::Img, k200c};
static_assert(fits(c200c));
constexpr Cmd c200d{0x200d, "MCTF strength parameters setup", 24, Path::D, Log::Img, k200d};
static_assert(fits(c200d));
constexpr Cmd c200e{0x200e, "Set slow shutter upsampling rate", 8, Path::R, Log::Img, k200e};
static_assert(fits(c200e));
constexpr Cmd c200f{0x200f, "Set sensor repeat frame", 8, Path::R, Log::Img, k200f};
static_assert(fits(c200f));
constexpr Cmd c2125{0x2125, "enable second stream", 16, Path::D, Log::Cmd, k2125};
static_assert(fits(c2125));

// Both records the failure and returns it, so a builder can leave with a single return statement.
int missing_tables(const char* what) {
  printk("ERR: no %s table buffers, command is skipped", what);
  return state().last_result = -1;
}

}  // namespace


}  // namespace dspcmd

using namespace dspcmd;

int dsp_cmd_sensor_input_setup(const void* p) { return send_plain(c2001, p); }
int dsp_cmd_rgb_gain_adjust(const void* p) { return send_plain(c2002, p); }

int dsp_cmd_vignette_compensation(const dsp_vignette_param_t* p) {
  auto& s = state();
  // The sets swap only when the command goes out: a refusal keeps the DSP's set.
  const std::uint8_t next = s.vignette_toggle ? 0 : 1;
  // The toggle starts at 1, so the first command fills set A, the second B and the third A again.
  // The tables named by the previous command stay untouched while the DSP may still be reading
  // them.
  auto& set = next ? s.vignette_b : s.vignette_a;
  // All four buffers are checked before the toggle or any table changes, so a refusal leaves the
  // state as it was.
  for (int i = 0; i < 4; ++i)
    if (set[i] == nullptr) return missing_tables("vignette");
  s.vignette_toggle = next;
  Rec r(c2003.code);
  r.u8(4, p->enable);
  r.u8(5, p->tile_size);
  r.u8(6, p->num_tiles_horizontal);
  r.u8(7, p->num_tiles_vertical);
  for (int i = 0; i < 4; ++i) {
    // Each caller table must provide 2048 bytes, the size allocated for each buffer.
    std::memcpy(set[i], p->tables[i], 2048);
    // The addresses follow the order of the set: red at +8, green even at +12, green odd at +16
    // and blue at +20.
    r.u32(8 + 4 * i, iav::phys(dram_addr(set[i])));
    // Cleaning comes after the copy and before the send; otherwise the DSP could fetch gains that
    // are still only in the cache.
    clean_d_cache_region(set[i], 2048);
  }
  r.u8(24, p->lookup_shift);
  return send(c2003, r);
}

int dsp_cmd_aaa_stat_setup(const dsp_aaa_stat_param_t* p, const std::uint8_t enables[3]) {
  Rec r(c2004.code);
  r.u8(4, enables[0]);
  r.u8(5, enables[2]);  // histogram before AF in the record
  r.u8(6, enables[1]);
  r.u32(8, obj_bits_base(p->obj));
  r.u32(12, obj_bits_limit(p->obj));
  // sizeof sets the length, so tiles has to remain an array member and not become a pointer. The
  // record has 0x40 - 0x10 = 48 bytes left for it.
  std::memcpy(r.b.data() + 0x10, p->tiles, sizeof p->tiles);
  return send(c2004, r);
}

int dsp_cmd_luma_sharpen_setup(std::uint8_t strength) { return send_u8(c2005, strength); }
int dsp_cmd_rgb_to_rgb_setup(const void* p) { return send_plain(c2006, p); }
int dsp_cmd_rgb_to_yuv_setup(const void* p) { return send_plain(c2007, p); }

int dsp_cmd_gamma_curve_setup(const dsp_gamma_param_t* p) {
  auto& s = state();
  std::uint8_t* const tables[3] = {s.tone_curve_r, s.tone_curve_g, s.tone_curve_b};
  // One missing buffer refuses the whole command before any curve is written, so the three curves
  // aren't left partly updated.
  for (auto* t : tables)
    if (t == nullptr) return missing_tables("tone curve");
  const std::uint16_t* curves[3] = {p->red, p->green, p->blue};
  Rec r(c2008.code);
  for (int c = 0; c < 3; ++c) {
    // 256 entries of two bytes fill the 512-byte buffer exactly.
    for (int i = 0; i < 256; ++i) iav::put16(tables[c] + 2 * i, curves[c][i]);
    clean_d_cache_region(tables[c], 512);
    // Red, green and blue go to +4, +8 and +12, matching the order of both arrays above.
    r.u32(4 + 4 * c, iav::phys(dram_addr(tables[c])));
  }
  return send(c2008, r);
}

int dsp_cmd_noise_filter_setup(std::uint8_t strength) { return send_u8(c2009, strength); }

int dsp_cmd_bad_pixel_correct_setup(const void* p) {
  Rec r(c200a.code);
  // The copy also puts the caller's raw mask address at +8; it is overwritten with the physical
  // one just before the send.
  copy_plain(r, c200a, p);
  // Parameter offsets are the wire offsets minus 4, so the address at +8 is read from 4 and the
  // size at +12 from 8.
  std::uint32_t addr = rd32(p, 4);
  std::uint32_t size = rd32(p, 8);
  // With a zero address or size there is no mask to check or clean, but the command still goes out
  // with its other settings.
  if (addr != 0 && size != 0) {
    // Written with subtractions because addr + size could wrap past 32 bits and look small. The
    // order of the tests matters too: each one makes sure that the subtraction after it can't go
    // below zero.
    const bool in_dram = addr >= soc::kDramBase && addr - soc::kDramBase < soc::kDramSize &&
                         size <= soc::kDramSize - (addr - soc::kDramBase);
    if (!in_dram) {
      printk("ERR: bad pixel mask 0x%x size 0x%x is outside DRAM", static_cast<unsigned>(addr),
             static_cast<unsigned>(size));
      return state().last_result = -1;
    }
    // Writes the caller's mask back to memory so the DSP sees its current contents. This must
    // follow the range check, which ensures that the span lies in DRAM.
    clean_d_cache_region(dram_span(addr, size), size);
  }
  r.u32(8, iav::phys(addr));
  return send(c200a, r);
}

int dsp_cmd_video_fade_setup(const void* p) {
  Rec r(c200b.code);
  // The durations sit at 2 and 4 in the parameter record, only two bytes below their wire offsets,
  // so send_plain with its base of 4 would read the wrong half-words.
  r.u16(4, rd16(p, 2));
  r.u16(6, rd16(p, 4));
  return send(c200b, r);
}

int dsp_cmd_cfa_leakage_filter_setup(const void* p) { return send_plain(c200c, p); }
int dsp_cmd_mctf_setup(const void* p) { return send_plain(c200d, p); }
int dsp_cmd_slow_shutter_upsampling(const void* p) { return send_plain(c200e, p); }

int dsp_cmd_sensor_repeat_frame(std::uint32_t repeat) { return send_u32(c200f, repeat); }

int dsp_cmd_enable_second_stream(const void* p) {
  Rec r(c2125.code);
  r.u32(4, rd32(p, 0));
  // The sizes start at parameter byte 6, so bytes 4 and 5 are skipped: 6, 8, 10 and 12 go to +8,
  // +10, +12 and +14.
  for (unsigned i = 0; i < 4; ++i) r.u16(8 + 2 * i, rd16(p, 6 + 2 * i));
  return send(c2125, r);
}
