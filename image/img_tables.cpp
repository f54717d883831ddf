// Tone curves, colour matrices and black level of the image pipeline.
#include "image/img_tables.h"

#include <array>
#include <cmath>
#include <cstring>

#include "dsp/iavobj.h"
#include "image/img_dsp.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "image/img_stat.h"
#include "sys/clk.h"
#include "sys/vin.h"

namespace {

// Entry k holds the sine or cosine of (k - 15) * 2 degrees, scaled so that 2048 stands for 1.0.
// Entry 15 is zero degrees (cosine 2048, sine 0) and entry 30 is +30 degrees (cosine 1774, sine
// 1024).
std::array<H, 31> make_tab(bool sine) {
  std::array<H, 31> t{};
  for (int k = 0; k < 31; ++k) {
    double a = 2.0 * (k - 15) * 3.14159265358979323846 / 180.0;
    t[static_cast<std::size_t>(k)] = static_cast<H>(std::lround(2048.0 * (sine ? std::sin(a) : std::cos(a))));
  }
  return t;
}

// The level that calibration offsets are measured from: img_set_blc_cal subtracts it and
// img_get_blc_cal adds it back, so both must use the same values.
constexpr H kBlackBase[4] = {-33, -33, -33, -33};
H g_video_offset[4] = {};
H g_still_offset[4] = {};

template <typename T>
T clamp(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

bool is_still(int mode) { return mode == IMG_MODE_STILL; }

// The effect's change of the chroma rows (1 and 5 scale them, 2 and 4 clear
// them, 3 negates the matrix); the tone-curve side of an effect is apart.
void apply_effect(H* m, int effect) {
  // num is in 64ths, so 80 means 1.25 times and 96 means 1.5 times. The division truncates toward
  // zero.
  auto scale_chroma = [m](int num) {
    for (int i = 3; i < 9; ++i) m[i] = static_cast<H>(m[i] * num / 64);
  };
  switch (effect) {
    case 1: scale_chroma(80); break;
    case 2:
      for (int i = 3; i < 9; ++i) m[i] = 0;
      // With both chroma rows cleared, chroma no longer depends on the input, and these two
      // offsets alone set the tint.
      m[10] = static_cast<H>(m[10] - 25);
      m[11] = static_cast<H>(m[11] + 25);
      break;
    case 3: {
      // The luma row has to be summed before the loop below negates it. A sum of 256 raises the
      // luma offset by 256 * 145 >> 10 = 36.
      int y = m[0] + m[1] + m[2];
      for (int i = 0; i < 9; ++i) m[i] = static_cast<H>(-m[i]);
      m[9] = static_cast<H>(m[9] + ((y * 145) >> 10));
      break;
    }
    case 4:
      for (int i = 3; i < 9; ++i) m[i] = 0;
      break;
    case 5: scale_chroma(96); break;
    default: break;
  }
}

// Brightness, contrast, saturation and hue applied to a matrix.
void adjust(H* m) {
  int bright = img_ctx.tone[0], contrast = img_ctx.tone[1], sat = img_ctx.tone[2], hue = img_ctx.tone[3];
  // The statistics-driven factor is in 64ths and scales the user's saturation before the neutral
  // test, so a factor other than 64 can make the matrix change even with neutral settings.
  if (img_ctx.stat_enables[3] != 0) sat = sat * img_ctx.sat_factor / 64;
  if (bright == 0 && contrast == 64 && sat == 64 && hue == 0) return;
  bright = clamp(bright, -255, 255);
  contrast = clamp(contrast, 0, 255);
  sat = clamp(sat, 0, 255);
  // The limit of 15 steps either way keeps hue + 15 within the 31 table entries.
  hue = clamp(hue, -15, 15);
  int c = img_cos_tab[static_cast<std::size_t>(hue + 15)], s = img_sin_tab[static_cast<std::size_t>(hue + 15)];
  // Dividing by 2048 removes the table scale and leaves products in 64ths, which the shift by 6
  // below takes out. At saturation 64, hue 0 gives cs 64 and ss 0, so chroma is unchanged; hue 15
  // gives cs 55 and ss 32.
  int cs = c * sat / 2048, ss = s * sat / 2048;
  for (int i = 0; i < 3; ++i) m[i] = static_cast<H>((m[i] * contrast) >> 6);
  for (int i = 0; i < 3; ++i) {
    // Both old values are read before either row is written, because each result of the rotation
    // needs both. With cs 55 and ss 32, the pair (100, 0) becomes (85, -50).
    int u = m[3 + i], v = m[6 + i];
    m[3 + i] = static_cast<H>((u * cs + v * ss) >> 6);
    m[6 + i] = static_cast<H>((u * -ss + v * cs) >> 6);
  }
  // Brightness goes into the luma offset, which the contrast step does not scale.
  m[9] = static_cast<H>(m[9] + bright);
}

// Entries k + 1 to k + 3 take the value of entry k, which turns the curve into steps four entries
// wide. Running it again on its own result changes nothing.
void posterize(UH* curves) {
  for (int k = 0; k < 768; k += 4)
    for (int j = 1; j < 4; ++j) curves[k + j] = curves[k];
}

// The 24 bytes are the twelve 16-bit matrix values. The current copy is replaced whichever mode
// the matrix belongs to.
void keep_matrix(int mode, const H* m) {
  std::memcpy(is_still(mode) ? img_ctx.yuv_still : img_ctx.yuv_video, m, 24);
  std::memcpy(img_ctx.yuv_cur, m, 24);
}

}  // namespace

const std::array<H, 31> img_cos_tab = make_tab(false);
const std::array<H, 31> img_sin_tab = make_tab(true);

// The input is 1540 bytes: 768 16-bit entries, then 4 bytes that are stored without being
// interpreted. The context copies are written before the DSP call, so they hold the new curve even
// if that call reports an error.
int img_set_tone_curve(int mode, const void* curve1540) {
  if (curve1540 == nullptr) return -1;
  UH in[768];
  std::memcpy(in, curve1540, sizeof in);
  UH out[768];
  std::memcpy(out, in, sizeof out);
  int b = img_ctx.blend;
  // A blend of 128 means the given curve unchanged. Below that the dark curve is mixed in, above
  // it the bright one: 96 gives (dark * 32 + in * 96) / 128, and 192 gives equal parts of the
  // input and the bright curve.
  if (img_ctx.stat_enables[3] != 0 && b != 128) {
    for (int i = 0; i < 768; ++i) {
      if (b == 0) out[i] = img_ctx.curve_dark[i];
      else if (b >= 255) out[i] = img_ctx.curve_bright[i];
      else if (b < 128) out[i] = static_cast<UH>((img_ctx.curve_dark[i] * (128 - b) + in[i] * b) / 128);
      else out[i] = static_cast<UH>((in[i] * (256 - b) + img_ctx.curve_bright[i] * (b - 128)) / 128);
    }
  }
  // Stepping comes after blending, as blending afterwards would break up the flat steps.
  if (img_ctx.color_select == 1) posterize(out);
  std::memcpy(is_still(mode) ? img_ctx.curve_still : img_ctx.curve_video, out, sizeof out);
  std::memcpy(img_ctx.curve_cur, out, sizeof out);
  std::memcpy(img_ctx.curve_tail[is_still(mode) ? 1 : 0], static_cast<const UB*>(curve1540) + 1536, 4);
  return img_dsp_gamma(out);
}

int img_apply_color_adjust(int mode, const H* matrix12) {
  if (matrix12 == nullptr) return -1;
  // The work is done on a copy, so a caller can pass the stored source matrix again and again
  // without the adjustments piling up.
  H m[12];
  std::memcpy(m, matrix12, sizeof m);
  adjust(m);
  apply_effect(m, img_ctx.color_select);
  keep_matrix(mode, m);
  img_rgb_to_yuv_t r{};
  std::memcpy(&r, m, sizeof m);
  return img_dsp_rgb_to_yuv(&r);
}

int img_set_rgb_to_yuv(int mode, const H* record12) {
  if (record12 == nullptr) return -1;
  // The matrix is stored before any adjustment, so that later tone or effect changes can start
  // from it.
  std::memcpy(is_still(mode) ? img_ctx.yuv_src_still : img_ctx.yuv_src_video, record12, 24);
  H m[12];
  std::memcpy(m, record12, sizeof m);
  adjust(m);
  // The effect goes with the current tone curve.
  UH curve[768];
  std::memcpy(curve, img_ctx.curve_cur, sizeof curve);
  int effect = img_ctx.color_select;
  // A local copy is stepped, which leaves the stored current curve as it was.
  if (effect == 1) posterize(curve);
  img_dsp_gamma(curve);
  // On this path effect 1 acts through the curve alone, while effects 2 to 5 change the matrix.
  if (effect >= 2 && effect <= 5) apply_effect(m, effect);
  keep_matrix(mode, m);
  // The test compares still against not still, so all non-still modes count as one. A matrix for
  // the other side is stored but not sent to the DSP.
  bool current = is_still(mode) == (img_ctx.pipeline_state == IMG_MODE_STILL);
  if (!current) return 0;
  img_rgb_to_yuv_t r{};
  std::memcpy(&r, m, sizeof m);
  return img_dsp_rgb_to_yuv(&r);
}

int img_set_rgb_to_yuv_raw(const H* record12) {
  if (record12 == nullptr) return -1;
  std::memcpy(img_ctx.yuv_raw, record12, sizeof img_ctx.yuv_raw);
  // The matrix is stored in every case, but it becomes current and reaches the DSP only in modes
  // above 19. No tone settings or effects are applied to it.
  if (img_get_cur_mode() <= 19) return 0;
  std::memcpy(img_ctx.yuv_cur, record12, sizeof img_ctx.yuv_cur);
  img_rgb_to_yuv_t r{};
  std::memcpy(&r, record12, sizeof r);
  return img_dsp_rgb_to_yuv_direct(&r);
}

namespace {
// The matrix and the curve of a mode applied again; the curve travels as a
// whole table, its four trailing bytes with it.
int reapply(bool still, const H* yuv12, const UH* curve768, const UB* tail4) {
  // img_set_tone_curve expects the entries and the trailing bytes in one block, whereas the
  // context keeps them in separate arrays, so they are joined here.
  UB table[IMG_TONE_CURVE_BYTES];
  std::memcpy(table, curve768, 1536);
  std::memcpy(table + 1536, tail4, 4);
  // Mode 1 stands for all non-still modes, as the setters only ask whether a mode is still.
  const int mode = still ? IMG_MODE_STILL : 1;
  img_apply_color_adjust(mode, yuv12);
  return img_set_tone_curve(mode, table);
}
bool still_now() { return img_ctx.pipeline_state == IMG_MODE_STILL; }
}  // namespace

int img_apply_tone_params(const H* params4) {
  if (params4 == nullptr) return -1;
  // The order is brightness, contrast, saturation, hue. Values are stored as given, and adjust
  // limits them when it uses them.
  std::memcpy(img_ctx.tone, params4, sizeof img_ctx.tone);
  if (still_now()) return reapply(true, img_ctx.yuv_src_still, img_ctx.curve_still, img_ctx.curve_tail[1]);
  return reapply(false, img_ctx.yuv_src_video, img_ctx.curve_video, img_ctx.curve_tail[0]);
}

// Replaces one of the four settings and reapplies the whole set, so a single change also sends the
// matrix and the curve again.
int img_set_tone_param(int i, H v) {
  if (i < 0 || i > 3) return -1;
  H p[4];
  std::memcpy(p, img_ctx.tone, sizeof p);
  p[i] = v;
  return img_apply_tone_params(p);
}
int img_set_tone_param0(H brightness) { return img_set_tone_param(0, brightness); }
int img_set_tone_param1(UH contrast) { return img_set_tone_param(1, static_cast<H>(contrast)); }
int img_set_tone_param2(UH saturation) { return img_set_tone_param(2, static_cast<H>(saturation)); }
int img_set_tone_param3(H hue) { return img_set_tone_param(3, hue); }

int img_set_black_level(const H* levels4) {
  if (levels4 == nullptr) return -1;
  const H* off = img_ctx.pipeline_state == IMG_MODE_STILL ? g_still_offset : g_video_offset;
  // The levels are stored without the calibration offsets, which are added below for the sensor
  // input block alone.
  std::memcpy(img_ctx.black_level, levels4, sizeof img_ctx.black_level);
  H v[4];
  for (int i = 0; i < 4; ++i) {
    // The registers hold 15-bit signed levels.
    int l = levels4[i] + off[i];
    v[i] = static_cast<H>(clamp(l, -16384, 16383));
  }
  // Maps the four levels to the register order of each Bayer pattern: pattern 1 keeps a, b, c, d,
  // while pattern 2 sends c, d, a, b. For a pattern value of 4 or more, zeros are sent.
  static constexpr int kOrder[4][4] = {{3, 2, 1, 0}, {0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}};
  H o[4] = {0, 0, 0, 0};
  if (img_ctx.bayer < 4)
    for (int i = 0; i < 4; ++i) o[i] = v[kOrder[img_ctx.bayer][i]];
  vin_set_black_level(static_cast<UH>(o[0]), static_cast<UH>(o[1]), static_cast<UH>(o[2]), static_cast<UH>(o[3]));
  return 0;
}

// Reads two little-endian signed levels, video at byte 4 and still at byte 24. A video level of 0
// means no calibration and clears both sets of offsets, whatever the still level is. A level of
// -30 gives an offset of 3. The offsets take effect at the next img_set_black_level.
int img_set_blc_cal(const UB* record) {
  if (record == nullptr) return -1;
  H video = static_cast<H>(record[4] | record[5] << 8), still = static_cast<H>(record[24] | record[25] << 8);
  for (int i = 0; i < 4; ++i) {
    g_video_offset[i] = video == 0 ? H{0} : static_cast<H>(video - kBlackBase[i]);
    g_still_offset[i] = video == 0 ? H{0} : static_cast<H>(still - kBlackBase[i]);
  }
  return 0;
}

int img_get_blc_cal(UB* record) {
  if (record == nullptr) return -1;
  // One element is enough because the four offsets of a set are equal. With offsets of zero this
  // reports -33, not 0. Just four bytes of the record are written.
  H video = static_cast<H>(g_video_offset[3] + kBlackBase[3]), still = static_cast<H>(g_still_offset[3] + kBlackBase[3]);
  record[4] = static_cast<UB>(video);
  record[5] = static_cast<UB>(static_cast<UH>(video) >> 8);
  record[24] = static_cast<UB>(still);
  record[25] = static_cast<UB>(static_cast<UH>(still) >> 8);
  return 0;
}

namespace {

// The tuning tables' fixed areas and their load flags.
struct Tuning {
  std::array<UB, 6768> style{};
  std::array<UB, 2520> adj{};
  std::array<UB, 11355> aaa{};
  std::array<UB, 3785> noise{};
  // Indexed by the numeric value of img_tuning, as the sizes in IMG_TUNING_SIZE are.
  UW loaded[4] = {};
};
Tuning g_tuning;

UB* area(img_tuning t) {
  switch (t) {
    case img_tuning::style: return g_tuning.style.data();
    case img_tuning::adj: return g_tuning.adj.data();
    case img_tuning::aaa: return g_tuning.aaa.data();
    case img_tuning::noise: return g_tuning.noise.data();
  }
  return nullptr;
}

int load(img_tuning t, const UB* block) {
  const int i = static_cast<int>(t);
  // A table is accepted once; later loads return -1 until img_tables_reset, so values edited in
  // place are not overwritten. The block must hold the full size for its kind.
  if (g_tuning.loaded[i] != 0 || block == nullptr) return -1;
  std::memcpy(area(t), block, IMG_TUNING_SIZE[i]);
  g_tuning.loaded[i] = 1;
  return 0;
}

}  // namespace

namespace {

UH rd16(const UB* p) { return static_cast<UH>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before its shift, which keeps it out of the sign bit of an
// int.
UW rd32(const UB* p) { return static_cast<UW>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<UW>(p[3]) << 24; }

void rd16s(const UB* p, UH* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = rd16(p + 2 * i);
}

// A tone curve of the table: 768 entries and the 4 bytes that go with it.
void take_curve(const UB* p, UH* curve, UB* tail) {
  rd16s(p, curve, 768);
  std::memcpy(tail, p + 1536, 4);
}

// The pair of AE records the pipeline mode runs with ({0, 0} for none).
// Modes 4 and 9 use mode 1's pair when the core clock carries the sensor's rate.
struct AePair {
  // Byte offsets of 20-byte records in the style table.
  UW first, second;
};
AePair ae_pair(int mode) {
  constexpr AePair kFast{0x1914, 0x193c}, kSlow{0x1964, 0x1978};
  switch (mode) {
    case 1: case 6: return kFast;
    case 4: case 9: {
      sensor_mode_cfg cfg{};
      sensor_get_mode_config(&cfg);
      const UW core = get_core_freq();
      // Both comparisons are strict, so the slow pair is used at exactly the limit. At 170 MHz,
      // cfg1 0x20 gets the fast pair and cfg1 0x1b the slow one.
      const bool fast = (cfg.cfg1 == 0x1b && core > 180000000u) || (cfg.cfg1 == 0x20 && core > 162000000u);
      return fast ? kFast : kSlow;
    }
    case 3: case 8: return kSlow;
    case 5: case 10: return {0x198c, 0x19a0};
    case 11: case 12: return {0x19b4, 0x19c8};
    case 13: case 14: return {0x1a04, 0x1a18};
    case 16: return {0x1a2c, 0x1a40};
    // Offset 0 can serve as "none" because the style table begins with the black levels, not an AE
    // record.
    default: return {0, 0};
  }
}

}  // namespace

// Copies style table values into the context and sends nothing to the DSP or the sensor. With keep
// equal to 1, the AE records for the current mode are the sole change.
int img_apply_style_presets(const UB* t, int keep) {
  if (t == nullptr) return -1;
  if (const AePair p = ae_pair(img_get_cur_mode()); p.first != 0) {
    // The first record fills slots 0 and 1, the second fills slots 2 and 3.
    std::memcpy(img_ctx.ae_mode_rec[0], t + p.first, 20);
    std::memcpy(img_ctx.ae_mode_rec[1], t + p.first, 20);
    std::memcpy(img_ctx.ae_mode_rec[2], t + p.second, 20);
    std::memcpy(img_ctx.ae_mode_rec[3], t + p.second, 20);
  }
  if (keep == 1) return 0;
  rd16s(t, reinterpret_cast<UH*>(img_ctx.black_level), 4);
  for (int k = 0; k < 3; ++k) rd16s(t + 0x1a, img_ctx.gain_rec + 3 * k, 3);
  std::memcpy(img_ctx.wb_cal, t + 0x20, sizeof img_ctx.wb_cal);
  std::memcpy(img_ctx.cc_video, t + 0x38, IMG_CC_BYTES);
  std::memcpy(img_ctx.cc_cur, t + 0x38, IMG_CC_BYTES);
  std::memcpy(img_ctx.cc_still, t + 0x6e, IMG_CC_BYTES);
  take_curve(t + 0x80, img_ctx.curve_video, img_ctx.curve_tail[0]);
  // Four curves of 1540 bytes lie in a row from 0x80, so the fourth, the still one, is at 0x80 + 3
  // * 1540 = 0x128c. The colour and YUV matrices follow the same pattern of three entries and then
  // the still one.
  take_curve(t + 0x128c, img_ctx.curve_still, img_ctx.curve_tail[1]);
  rd16s(t + 0x1890, reinterpret_cast<UH*>(img_ctx.yuv_src_video), 12);
  rd16s(t + 0x18d8, reinterpret_cast<UH*>(img_ctx.yuv_src_still), 12);
  std::memcpy(img_ctx.cfa_noise, t + 0x18f0, sizeof img_ctx.cfa_noise);
  img_ctx.dgain_sat = rd16(t + 0x18fa);
  img_ctx.chroma_median = t[0x18fc];
  img_ctx.luma_dir = t[0x18fd];
  std::memcpy(img_ctx.luma_sharp, t + 0x18fe, sizeof img_ctx.luma_sharp);
  img_ctx.resampler[0] = t[0x1909];
  img_ctx.resampler[1] = t[0x190a];
  std::memcpy(img_ctx.cfa_leak, t + 0x190b, sizeof img_ctx.cfa_leak);
  // 0x1950 and 0x19f0 appear twice because two slots share the same record.
  constexpr UW kFixed[6] = {0x1928, 0x1950, 0x1950, 0x19dc, 0x19f0, 0x19f0};
  for (int i = 0; i < 6; ++i) std::memcpy(img_ctx.ae_fixed_rec[i], t + kFixed[i], 20);
  img_ctx.exp_video = img_exposure_t{};
  img_ctx.exp_still = img_exposure_t{};
  img_ctx.preset_state[0] = img_ctx.preset_state[1] = 0;
  img_ctx.presets_applied = 1;
  return 0;
}

int img_apply_adj_params(const UB* t) {
  if (t == nullptr) return -1;
  auto& a = img_ctx.adj;
  std::memcpy(a.head, t, sizeof a.head);
  std::memcpy(img_ctx.record_j, t + 0xc, sizeof img_ctx.record_j);
  img_set_ae_zone_cfg(t + 0x46c);
  a.w53e = rd16(t + 0x53e);
  a.w540 = rd16(t + 0x540);
  // A zero in the table keeps the value already held.
  if (const UW d = rd32(t + 0x544); d != 0) a.d544 = d;
  a.w548 = rd16(t + 0x548);
  img_set_af_zone_cfg(t + 0x96e);
  a.b72 = t[0x72];
  a.b73 = t[0x73];
  a.b846 = t[0x846];
  a.w848 = rd16(t + 0x848);
  a.w84a = rd16(t + 0x84a);
  a.w84c = rd16(t + 0x84c);
  a.w70 = rd16(t + 0x70);
  return 0;
}

// The manager takes in the per-mode records of the style presets and the
// adjustment parameters before they are kept.
int img_load_style_presets(const UB* block) {
  // This has to run before load, which sets the flag tested here. The AE records depend on the
  // current pipeline mode, so that mode should be set before the table is loaded.
  if (g_tuning.loaded[0] == 0 && block != nullptr) img_apply_style_presets(block, 1);
  return load(img_tuning::style, block);
}
int img_load_adj_params(const UB* block) {
  if (g_tuning.loaded[1] == 0 && block != nullptr) {
    img_apply_adj_params(block);
    std::memcpy(img_ctx.adj.rec446, block + 1094, sizeof img_ctx.adj.rec446);
    sensor_status_t st{};
    // The frame rate changes only when the sensor answers and its base rate is 15; otherwise the
    // earlier value stays.
    if (sensor_get_status(&st) == 0 && st.base_fps == 15) img_ctx.frame_rate = 15;
  }
  return load(img_tuning::adj, block);
}
int img_load_aaa_params(const UB* block) {
  const int r = load(img_tuning::aaa, block);
  if (r == 0 && block != nullptr) img_rest_call("aaa_params_loaded", 0, 0);
  return r;
}
int img_load_noise_params(const UB* block) { return load(img_tuning::noise, block); }
const UB* img_tuning_table(img_tuning t) { return area(t); }

int img_set_tuning_u16(img_tuning t, int at, UH v) {
  // Both bytes must lie inside the table, so the last valid offset is its size minus 2. Odd
  // offsets work too, as the value is written byte by byte, low byte first.
  if (at < 0 || static_cast<UW>(at) + 2 > IMG_TUNING_SIZE[static_cast<int>(t)]) return -1;
  UB* a = area(t) + at;
  a[0] = static_cast<UB>(v);
  a[1] = static_cast<UB>(v >> 8);
  return 0;
}

int img_tables_alloc(void) {
  // Two 2560-byte statistics entries.
  const int fifo = iavobj_create(2 * IMG_STAT_BLOCK_SIZE, 0);
  // On failure 0 is stored, so no error code is kept as an object id.
  img_set_stat_fifo_obj(fifo > 0 ? fifo : 0);
  return fifo > 0 ? 0 : -1;
}

int img_set_color_correction(int mode, const UB* record18) {
  if (record18 == nullptr) return -1;
  std::memcpy(is_still(mode) ? img_ctx.cc_still : img_ctx.cc_video, record18, IMG_CC_BYTES);
  // The matrix becomes current and is sent to the DSP whichever mode it is for.
  std::memcpy(img_ctx.cc_cur, record18, IMG_CC_BYTES);
  return img_dsp_rgb_to_rgb(img_ctx.cc_cur);
}

int img_select_style(int k) {
  // An unknown style falls back to style 0 instead of failing.
  if (k < 0 || k > 2) k = 0;
  img_ctx.style = static_cast<UB>(k);
  // The values come from the stored style table, so img_load_style_presets has to come first.
  const UB* t = g_tuning.style.data();
  const UB* cc = t + IMG_STYLE_CC + IMG_CC_BYTES * k;
  std::memcpy(img_ctx.cc_still, cc, IMG_CC_BYTES);
  std::memcpy(img_ctx.cc_video, cc, IMG_CC_BYTES);
  std::memcpy(img_ctx.cc_cur, cc, IMG_CC_BYTES);
  img_dsp_rgb_to_rgb(img_ctx.cc_cur);
  // The curve whole (its four trailing bytes too) as the video curve.
  UB curve[IMG_TONE_CURVE_BYTES];
  std::memcpy(curve, t + IMG_STYLE_CURVE + IMG_TONE_CURVE_BYTES * k, sizeof curve);
  std::memcpy(img_ctx.curve_video, curve, sizeof img_ctx.curve_video);
  std::memcpy(img_ctx.yuv_src_video, t + IMG_STYLE_YUV + 24 * k, sizeof img_ctx.yuv_src_video);
  img_apply_color_adjust(1, img_ctx.yuv_src_video);
  return img_set_tone_curve(1, curve);
}

int img_set_color_select(UB effect) {
  if (effect > IMG_EFFECT_MAX) return -1;
  // Must be set before reapply, because both the matrix and the curve steps read it.
  img_ctx.color_select = effect;
  if (!still_now()) return reapply(false, img_ctx.yuv_src_video, img_ctx.curve_video, img_ctx.curve_tail[0]);
  // A still takes the style table's still set afresh.
  const UB* t = g_tuning.style.data() + IMG_STYLE_CURVE + IMG_TONE_CURVE_BYTES * 3;
  UH curve[768];
  rd16s(t, curve, 768);
  H yuv[12];
  rd16s(g_tuning.style.data() + IMG_STYLE_YUV + 24 * 3, reinterpret_cast<UH*>(yuv), 12);
  return reapply(true, yuv, curve, t + 1536);
}

int img_get_color_select(UB* out) {
  if (out == nullptr) return -1;
  *out = img_ctx.color_select;
  return 0;
}

int img_get_style(UB* out) {
  if (out == nullptr) return -1;
  *out = img_ctx.style;
  return 0;
}

namespace {

// The noise table's sharpening (bytes 6 and 7, the level at 8) and CFA
// (bytes 1..3, the level at 4) values as loaded, kept at the first level set.
struct NoiseRows {
  bool saved = false;
  std::array<std::array<UB, 10>, IMG_NOISE_ROWS> row{};  // bytes 1..9 of each row
};
NoiseRows g_noise_loaded;

}  // namespace

int img_set_noise_level(int level) {
  static constexpr int kFactor[6] = {0, 16, 24, 32, 48, 64};
  if (level == 0) return -1;
  // Levels 1 to 5 select a factor in 32nds, so level 3 keeps the loaded strengths. Any other
  // non-zero value is used as the factor itself: 40 means 40/32.
  const int factor = level >= 1 && level <= 5 ? kFactor[level] : level;
  img_ctx.noise_factor = static_cast<UH>(factor);
  UB* t = g_tuning.noise.data();
  // The first call saves the loaded rows and later calls scale from that copy, so repeated
  // settings do not compound. The noise table must therefore be loaded before the first level is
  // set.
  if (!g_noise_loaded.saved) {
    for (int i = 0; i < IMG_NOISE_ROWS; ++i)
      std::memcpy(g_noise_loaded.row[static_cast<std::size_t>(i)].data(), t + IMG_NOISE_ROW_BYTES * i + 1, 9);
    g_noise_loaded.saved = true;
  }
  for (int i = 0; i < IMG_NOISE_ROWS; ++i) {
    const auto& was = g_noise_loaded.row[static_cast<std::size_t>(i)];  // was[k - 1] is byte k
    UB* row = t + IMG_NOISE_ROW_BYTES * i;
    for (int k : {6, 7}) {
      // A strength byte holds at most 255 whatever the factor.
      const long v = static_cast<long>(factor) * was[static_cast<std::size_t>(k - 1)] / 32;
      row[k] = static_cast<UB>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    // Above 32 the level is half as much again; a lower factor later gives
    // back the loaded level rather than keeping the raised one.
    UW lvl = static_cast<UW>(was[7] | was[8] << 8);
    // A loaded level of 1000 becomes 1500, and 50000 would become 75000 and is held at 65535.
    if (factor > 32) lvl = lvl * 3 / 2;
    const UH v = static_cast<UH>(lvl > 0xffff ? 0xffff : lvl);
    row[8] = static_cast<UB>(v);
    row[9] = static_cast<UB>(v >> 8);
  }
  return 0;
}

int img_set_noise_filter(UB strength) {
  img_ctx.noise_strength[0] = img_ctx.noise_strength[1] = strength;
  return img_dsp_noise_filter(strength);
}

void img_tables_reset(void) {
  std::memset(g_video_offset, 0, sizeof g_video_offset);
  std::memset(g_still_offset, 0, sizeof g_still_offset);
  // Clearing the load flags lets the tables be loaded again. The saved noise rows must go with
  // them, or the next level would be scaled from the old table. The image context is not touched.
  g_tuning = Tuning{};
  g_noise_loaded = NoiseRows{};
}
