// DSP image-kernel wrappers and the image-kernel state the statistics
// set-ups keep between calls.
#include "image/img_dsp.h"

#include <cstring>

#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/cmd_params.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "flash_layout.h"
#include "soc/dram.h"
#include "image/img_stat.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace {

using namespace flash_le;

// fifo_ok accepts only whole multiples of this. The largest reading, 96 * 12 + 40 * 8 + 1024 =
// 2496 bytes, fits in one unit.
constexpr UW kFifoUnit = 2560;
constexpr int kFifoRole = 6;
// Where the extended statistics record keeps what the debug command carries.
constexpr int kStatExFilter1 = 0, kStatExFv1 = 60, kStatExHThresh1 = 76;

// The set_up marks say that a caller has stored a tile layout, the enabled marks that the
// statistic was switched on. The tile counts give the sizes by which img_dsp_get_aaa_stat splits a
// reading, so they must change together with ae and af.
struct State {
  UB enables[3] = {0, 0, 0};
  UW aeawb_set_up = 0, af_set_up = 0;
  UW aeawb_enabled = 0, af_enabled = 0, hist_enabled = 0;
  UW aeawb_tiles = 96, af_tiles = 0;
  img_aeawb_setup_t ae{};
  img_af_setup_t af{};
  int fifo_obj = 0;
  // The fast 3A capture record {u16 width, u16 height, u32 start_record_id,
  // u8 start_stop}: only the size changes here.
  UH fast_w = 0, fast_h = 0;
  UW fast_record_id = 0;
  UB fast_start_stop = 0;
};
State g;

// A DSP whose boot failed never empties the command ring: the mode its boot
// recorded does not make it ready, or a writer would wait for room forever.
bool gate() {
  // Modes 0 and 5 pass when the boot succeeded. A nonzero default command mode passes by itself,
  // whatever the DSP's state.
  int m = iav_get_dsp_op_mode();
  return ((m == 0 || m == 5) && !dsp_boot_failed()) || dsp_default_cmd_mode() != 0;
}
// Narrower than gate(): mode 5 is refused here.
bool gate0() { return (iav_get_dsp_op_mode() == 0 && !dsp_boot_failed()) || dsp_default_cmd_mode() != 0; }

// The stored set-up's tile fields as the statistics commands carry them
// from +0x10: AE/AWB, then AF up to its y shift (20 fields, 46 bytes).
void pack_tiles(UB* t) {
  // The AE/AWB part fills bytes 0 to 25 and the AF part 26 to 45. Callers put their own fields
  // from byte 46 on, so a field added here would move into theirs.
  const img_aeawb_setup_t& a = g.ae;
  const UH head[6] = {a.num_col, a.num_row, a.col_start, a.row_start, a.tile_width, a.tile_height};
  for (int i = 0; i < 6; ++i) put16(t + 2 * i, head[i]);
  put32(t + 12, a.pix_min);
  put32(t + 16, a.pix_max);
  put16(t + 20, a.rgb_shift);
  put16(t + 22, a.y_shift);
  put16(t + 24, a.min_max_shift);
  const img_af_setup_t& f = g.af;
  const UH af[10] = {f.num_col,    f.num_row,     f.col_start,    f.row_start,         f.tile_width,
                     f.tile_height, f.active_width, f.active_height, f.focus_value_shift, f.y_shift};
  for (int i = 0; i < 10; ++i) put16(t + 26 + 2 * i, af[i]);
}

// One command carries both layouts and all three enables, so changing one statistic sends the
// others again as stored. g.enables is written by img_dsp_aaa_stat_enable; the set-up calls just
// repeat its last choice.
int send_stat_setup() {
  dsp_aaa_stat_param_t p{};
  pack_tiles(p.tiles);
  put16(p.tiles + 46, g.af.tile_strength);
  p.obj = static_cast<std::uint32_t>(g.fifo_obj);
  return dsp_cmd_aaa_stat_setup(&p, g.enables);
}

// Writes the fields as their 16-bit patterns, with no range check or wrapping: matrix at 0,
// offsets at 18, 20 and 22.
int send_rgb_to_yuv(const img_rgb_to_yuv_t& r) {
  UB rec[24] = {};
  for (int i = 0; i < 9; ++i) put16(rec + 2 * i, static_cast<UH>(r.matrix[i]));
  put16(rec + 18, static_cast<UH>(r.y_offset));
  put16(rec + 20, static_cast<UH>(r.u_offset));
  put16(rec + 22, static_cast<UH>(r.v_offset));
  return dsp_cmd_rgb_to_yuv_setup(rec);
}

// The separate test for zero is needed because a length of 0 also passes the modulo.
bool fifo_ok(int obj) { return obj > 0 && iavobj_get_bits_len(obj) % kFifoUnit == 0 && iavobj_get_bits_len(obj) != 0; }

}  // namespace

int img_stat_fifo_obj(void) { return g.fifo_obj; }
void img_set_stat_fifo_obj(int id) { g.fifo_obj = id; }

img_dsp_stat_marks img_dsp_get_marks(void) {
  return {g.aeawb_enabled, g.af_enabled, g.hist_enabled, g.aeawb_set_up, g.af_set_up, g.aeawb_tiles, g.af_tiles};
}

// Clears the set-up and enabled marks as well. Default layouts are loaded, but AE/AWB and AF still
// cannot be enabled until their set-up calls have run.
void img_dsp_aaa_init(void) {
  // The FIFO object outlives the reset: it is held here while the state is cleared, then put back
  // in the state and in both default layouts.
  int fifo = g.fifo_obj;
  g = State{};
  g.fifo_obj = fifo;
  // The default layouts of the tile setters, tile strength 1.
  const aaa_tile_cfg& a = img_default_aeawb_tiles;
  const aaa_tile_cfg& f = img_default_af_tiles;
  g.ae = {a.num_col, a.num_row, a.col_start, a.row_start, a.tile_width, a.tile_height, a.pix_min, a.pix_max,
          a.rgb_shift, a.y_shift, a.min_max_shift, fifo};
  g.af = {f.num_col, f.num_row, f.col_start, f.row_start, f.tile_width, f.tile_height, f.pix_max, f.pix_min,
          f.rgb_shift, f.y_shift, 1, fifo};
  g.aeawb_tiles = 96;
}

int img_dsp_rgb_to_yuv(const img_rgb_to_yuv_t* rec) {
  if (!gate() || rec == nullptr) return -1;
  img_rgb_to_yuv_t c = *rec;  // the caller's record stays as it is
  for (H& v : c.matrix) {
    // Both limits are excluded, so -4095 to 4095 pass.
    if (v <= -4096 || v >= 4096) {
      printk("Exceed rgb to yuv matrix_value range, please check it's value");
      return -1;
    }
    // Wraps a negative into 13-bit two's complement: -1 becomes 8191.
    if (v < 0) v = static_cast<H>(v + 8192);
  }
  if (c.y_offset <= -1024 || c.y_offset >= 1024) {
    printk("Exceed rgb to yuv y_offset value, please check it's value");
    return -1;
  }
  if (c.u_offset <= -256 || c.u_offset >= 256) {
    printk("Exceed rgb to yuv u_offset value, please check it's value");
    return -1;
  }
  if (c.v_offset <= -256 || c.v_offset >= 256) {
    printk("Exceed rgb to yuv v_offset value, please check it's value");
    return -1;
  }
  // The offsets wrap to their own widths, 11 bits for y and 9 for u and v: y -16 becomes 2032, u
  // -1 becomes 511. This comes after the range checks, which need the signed values.
  if (c.y_offset < 0) c.y_offset = static_cast<H>(c.y_offset + 2048);
  if (c.u_offset < 0) c.u_offset = static_cast<H>(c.u_offset + 512);
  if (c.v_offset < 0) c.v_offset = static_cast<H>(c.v_offset + 512);
  return send_rgb_to_yuv(c);
}

// Sends without the gate, the range checks or the wrapping, so the caller must supply values
// already in the form img_dsp_rgb_to_yuv produces.
int img_dsp_rgb_to_yuv_direct(const img_rgb_to_yuv_t* rec) {
  if (rec == nullptr) return -1;
  return send_rgb_to_yuv(*rec);
}

int img_dsp_rgb_to_rgb(const void* matrix18) {
  if (!gate() || matrix18 == nullptr) return -1;
  return dsp_cmd_rgb_to_rgb_setup(matrix18);
}

int img_dsp_sensor_input(const UB* rec12) { return rec12 != nullptr ? dsp_cmd_sensor_input_setup(rec12) : -1; }

int img_dsp_vignette(const dsp_vignette_param_t* rec) {
  if (!gate() || rec == nullptr) return -1;
  for (const std::uint8_t* t : rec->tables)
    if (t == nullptr) return -1;
  return dsp_cmd_vignette_compensation(rec);
}

int img_dsp_gamma(const UH* curves768) {
  if (!gate0() || curves768 == nullptr) return -1;
  dsp_gamma_param_t p{};
  // The input holds three curves of 256 entries one after another, red, green, blue, each 512
  // bytes.
  std::memcpy(p.red, curves768, 512);
  std::memcpy(p.green, curves768 + 256, 512);
  std::memcpy(p.blue, curves768 + 512, 512);
  return dsp_cmd_gamma_curve_setup(&p);
}

int img_dsp_noise_filter(int strength) {
  if (!gate() || strength < 0 || strength > 10) return -1;
  return dsp_cmd_noise_filter_setup(static_cast<std::uint8_t>(strength));
}

int img_dsp_luma_sharpen(int strength) {
  if (!gate() || strength < 0 || strength > 5) return -1;
  return dsp_cmd_luma_sharpen_setup(static_cast<std::uint8_t>(strength));
}

int img_dsp_rgb_gain(const UW* gains4) {
  if (!gate() || gains4 == nullptr) return -1;
  UB p[16];
  for (int i = 0; i < 4; ++i) put32(p + 4 * i, gains4[i]);
  return dsp_cmd_rgb_gain_adjust(p);
}


bool img_dsp_timer_mode(void) { return iav_get_encode_op_mode() == TIMER_MODE; }

int img_dsp_nodelay_enable(UW kinds) { return gate0() ? dsp_nodelay_enable(kinds) : -1; }
int img_dsp_nodelay_disable(UW kinds) { return gate0() ? dsp_nodelay_disable(kinds) : -1; }

int img_dsp_cfa_noise(const UB* rec) { return gate() && rec != nullptr ? dsp_cmd_cfa_noise_filter(rec) : -1; }
int img_dsp_dgain_sat_level(const UB* rec) {
  return gate() && rec != nullptr ? dsp_cmd_digital_gain_sat_level(rec) : -1;
}
int img_dsp_chroma_median(const UB* rec) { return gate() && rec != nullptr ? dsp_cmd_chroma_median_filter(rec) : -1; }
int img_dsp_luma_direction(const UB* rec) {
  return gate() && rec != nullptr ? dsp_cmd_luma_direction_filter(rec) : -1;
}
int img_dsp_luma_sharpness(const UB* rec) { return gate() && rec != nullptr ? dsp_cmd_luma_sharpness_setup(rec) : -1; }
int img_dsp_main_resampler(int luma, int chroma) {
  if (!gate()) return -1;
  if (luma < 0 || luma > 20 || chroma < 0 || chroma > 20) {
    printk("Legal value is 0 - 20");
    return -1;
  }
  return dsp_cmd_main_resampler_bw(static_cast<std::uint8_t>(luma), static_cast<std::uint8_t>(chroma));
}
int img_dsp_cfa_leakage(const UB* rec) { return gate() && rec != nullptr ? dsp_cmd_cfa_leakage_filter_setup(rec) : -1; }

// Decides which statistics run and sends the result in one command. A request for a statistic that
// has no set-up is dropped, and the others still go out.
int img_dsp_aaa_stat_enable(int ae_awb, int af, int hist) {
  if (g.aeawb_set_up == 0) ae_awb = 0;
  // Set here and cleared only by img_dsp_aaa_init; the current request travels in enables[0].
  if (ae_awb != 0) g.aeawb_enabled = 1;
  if (af == 0) {
    g.af_enabled = 0;
  } else if (g.af_set_up != 0) {
    g.af_enabled = 1;
  } else {
    printk("ERR: af statistics info is not setup, so af can not be enabled");
  }
  g.hist_enabled = hist != 0 ? 1 : 0;
  g.enables[0] = static_cast<UB>(ae_awb != 0 ? 1 : 0);
  g.enables[1] = static_cast<UB>(g.af_enabled);
  g.enables[2] = static_cast<UB>(g.hist_enabled);
  return send_stat_setup();
}

// Copies the latest reading into a block with fixed places: AE/AWB at 0, AF at 0x480, the last
// 1024 bytes at 0x5c0. blk must hold 2496 bytes.
int img_dsp_get_aaa_stat(UB* blk) {
  const UW entry = iav_get_aaa_stat_entry();
  if (blk == nullptr || entry == 0 || g.fifo_obj <= 0) return -1;
  // An AE/AWB tile takes 12 bytes and an AF tile 8. With AF off its part is absent from the
  // reading, and the last part follows AE/AWB directly.
  const UW ae = g.aeawb_tiles * 12, af = g.af_enabled != 0 ? g.af_tiles * 8 : 0;
  const UW need = ae + af + 1024;
  // Compared at the physical alias: the entry comes uncached.
  constexpr UW kPhys = 0x0fffffffu;
  const UW base = iavobj_get_bits_base(g.fifo_obj) & kPhys, len = iavobj_get_bits_len(g.fifo_obj);
  const UW at = entry & kPhys;
  // The order matters with unsigned values: at >= base keeps at - base from wrapping, and the
  // second test does the same for the remaining length. The reading has to lie wholly inside the
  // FIFO.
  if (at < base || at - base > len || len - (at - base) < need) return -1;
  const auto* src = static_cast<const UB*>(dram_span(entry, need));
  if (src == nullptr) return -1;
  std::memcpy(blk, src, ae);
  // The source is packed while the target is not: with 24 AE/AWB tiles the AF data is read at byte
  // 288 yet still stored at 0x480. Places not filled keep what the caller had there.
  if (af != 0) std::memcpy(blk + 0x480, src + ae, af);
  std::memcpy(blk + 0x5c0, src + ae + af, 1024);
  return 0;
}

int img_dsp_bad_pixel_setup(const UB* rec) {
  if (!gate() || rec == nullptr) return -1;
  return dsp_cmd_bad_pixel_correct_setup(rec);
}

int img_dsp_bad_pixel_crop(const UB* rec6) {
  return gate() && rec6 != nullptr ? dsp_cmd_bad_pixel_mask_crop(rec6) : -1;
}

int img_dsp_slow_shutter_rate(UB rate) {
  if (!gate()) return -1;
  // The rate is the first byte of a four-byte record; the others go as zero.
  const UB rec[4] = {rate, 0, 0, 0};
  return dsp_cmd_slow_shutter_upsampling(rec);
}

int img_dsp_cfa_resampler(int strength) {
  if (!gate()) return -1;
  if (strength < 0 || strength > 20) {
    printk("Legal value is 0 - 20");
    return -1;
  }
  return dsp_cmd_cfa_resampler_bw(static_cast<std::uint8_t>(strength));
}

int img_dsp_debug0(UW addr) {
  const std::uint32_t word = addr;
  return dsp_cmd_debug0(&word);
}
int img_dsp_debug1(UW addr) {
  const std::uint32_t word = addr;
  return dsp_cmd_debug1(&word);
}

int img_dsp_special(const UW* words3) {
  if (words3 == nullptr) return -1;
  UB rec[12];
  for (int i = 0; i < 3; ++i) put32(rec + 4 * i, words3[i]);
  return dsp_cmd_special(rec);
}

int img_dsp_fast_aaa_capture(UH width, UH height) {
  if (!gate()) return -1;
  g.fast_w = width;
  g.fast_h = height;
  UB rec[12] = {};
  put16(rec, g.fast_w);
  put16(rec + 2, g.fast_h);
  put32(rec + 4, g.fast_record_id);
  rec[8] = g.fast_start_stop;
  return dsp_cmd_fast_aaa_capture(rec);
}

int img_dsp_eis_vout_switch(UB v) {
  // Only to a running DSP: never into the boot-time default list.
  const int m = iav_get_dsp_op_mode();
  if ((m != 0 && m != 5) || dsp_boot_failed()) return -1;
  return dsp_cmd_eis_vout_switch(v);
}

// Only query 1 has an answer, 0 or 1 for the AE/AWB set-up; other queries give -1.
int img_dsp_state_query(int which) { return which == 1 ? static_cast<int>(g.aeawb_set_up) : -1; }

int img_dsp_unsupported(int which) {
  (void)which;
  return -1;
}

namespace {
// The no-delay commands go only while the DSP encodes.
bool nodelay_gate() { return iav_get_dsp_op_mode() == 0; }
// N is the number of words the command takes, and the caller's array must hold that many. They are
// copied into a local array of the type the sender expects.
template <int N>
int send_nodelay(const UW* words, int (*send)(const std::uint32_t*)) {
  if (!nodelay_gate() || words == nullptr) return -1;
  std::uint32_t w[N];
  for (int i = 0; i < N; ++i) w[i] = words[i];
  return send(w);
}
}  // namespace

int img_dsp_wb_gain_nodelay(const UW* gains4) { return send_nodelay<4>(gains4, dsp_nodelay_wb_gain); }
// The pattern comes by value, so its own address serves as the one-word array and is never null.
int img_dsp_bayer_pattern_nodelay(UW pattern) { return send_nodelay<1>(&pattern, dsp_nodelay_bayer_pattern); }
int img_dsp_eis_crop_nodelay(const UW* words6) { return send_nodelay<6>(words6, dsp_nodelay_eis_bad_crop); }
int img_dsp_bad_pixel_nodelay(const UW* words4) { return send_nodelay<4>(words4, dsp_nodelay_bad_pixel); }

// Stores the layout and takes over the FIFO, which AF shares: whichever set-up ran last decides
// the object for both. Nothing is sent until AE/AWB has been enabled once; from then on each new
// layout goes out at once.
int img_dsp_aeawb_setup(const img_aeawb_setup_t* rec) {
  if (rec == nullptr || !fifo_ok(rec->fifo_obj) || !gate0()) return -1;
  // Every range is checked before anything is stored.
  if (rec->num_col == 0 || rec->num_row == 0 || rec->num_col > 12 || rec->num_row > 8) return -1;
  g.aeawb_set_up = 1;
  g.ae = *rec;
  // At most 12 * 8 = 96 tiles, whose 1152 bytes just fill the space before the AF data at 0x480. A
  // higher limit would overrun it in img_dsp_get_aaa_stat.
  g.aeawb_tiles = UW{rec->num_col} * rec->num_row;
  g.fifo_obj = rec->fifo_obj;
  iavobj_set_role(kFifoRole, rec->fifo_obj);
  return g.aeawb_enabled != 0 ? send_stat_setup() : 0;
}

int img_dsp_af_setup(const img_af_setup_t* rec) {
  if (rec == nullptr || !fifo_ok(rec->fifo_obj) || !gate0()) return -1;
  // At most 8 * 5 = 40 tiles of 8 bytes, 320 in all, exactly the room between 0x480 and 0x5c0 in
  // the block img_dsp_get_aaa_stat fills.
  if (rec->num_col == 0 || rec->num_row == 0 || rec->num_col > 8 || rec->num_row > 5) return -1;
  g.af_set_up = 1;
  g.af = *rec;
  g.af_tiles = UW{rec->num_col} * rec->num_row;
  g.fifo_obj = rec->fifo_obj;
  iavobj_set_role(kFifoRole, rec->fifo_obj);
  return g.af_enabled != 0 ? send_stat_setup() : 0;
}

// Sends the stored layouts with filter settings from rec. AF follows the argument rather than the
// stored mark, and no mark changes, so a later plain set-up command returns to the kept choice.
int img_dsp_aaa_stat_ex(const UB* rec, int af_enable) {
  if (rec == nullptr || !gate0()) return -1;
  dsp_aaa_debug1_param_t p{};
  p.ae_awb_enb = static_cast<UB>(g.aeawb_enabled != 0);
  p.histogram_enb = static_cast<UB>(g.hist_enabled != 0);
  p.af_enb = static_cast<UB>(af_enable != 0);
  pack_tiles(p.tiles);
  // After the tile fields (+0x3e): the first AF filter (30 bytes), the fv1
  // shifts and weights (8) and the first filter's horizontal threshold (2);
  // the second filter's fields stay in the kept record.
  std::memcpy(p.tiles + 46, rec + kStatExFilter1, 30);
  // The three pieces are apart in rec but adjacent in the command: 46 to 75, 76 to 83 and 84 to
  // 85.
  std::memcpy(p.tiles + 76, rec + kStatExFv1, 8);
  std::memcpy(p.tiles + 84, rec + kStatExHThresh1, 2);
  p.obj = static_cast<std::uint32_t>(g.fifo_obj);
  return dsp_cmd_aaa_stat_debug1(&p);
}

int img_set_aaa_stat_on(int on) {
  // Recorded before the command is sent, so the mark holds the request even when the command
  // fails.
  img_ctx.aaa_any_enabled = static_cast<UB>(on);
  if (on == 0) return img_dsp_aaa_stat_enable(0, 0, 0);
  lens_info_t lens{};
  lens_get_info(&lens);
  UB zoom[4] = {};
  img_get_dzoom_status(zoom);
  // Joins bytes 2 and 3 with the low byte first: 0x34 and 0x12 give 0x1234.
  UH zoom_field = static_cast<UH>(zoom[2] | zoom[3] << 8);
  // AF is requested only when the lens has flag 0x04 and either the core clock is above 180 MHz or
  // the zoom field is 0. At exactly 180 MHz with a nonzero zoom field it stays off, while AE/AWB
  // and the histogram are still requested.
  int f = (lens.flags & 0x04u) != 0 && (get_core_freq() > 180000000u || zoom_field == 0) ? 1 : 0;
  return img_dsp_aaa_stat_enable(1, f, 1);
}
