// The noise rows of the image-quality tables: interpolated by the AGC index
// and sent to the pipeline, each frame for video (only what changed) and
// once per still.
#include <algorithm>
#include <array>
#include <cstring>

#include "aaa/iq.h"
#include "image/img_badpix.h"
#include "image/img_tables.h"
#include "sys/le.h"

namespace {

using Table = std::array<UB, IQ_TABLE_SIZE>;

// Ten rows, one per EV of sensor gain. The values are this board's tuning:
// the CFA filter weighs the centre less and its thresholds rise with the
// gain, sharpening eases off, the bad-pixel correction grows from strength
// 3 to 5 (never off: the calibrated maps always apply), and the black level
// is the sensor's black in its 12-bit samples (64), as the black-level
// calibration measures it.
constexpr Table make_table(bool still) {
  Table t{};
  t[IQ_NOISE_COUNT_AT] = IQ_NOISE_ROWS;
  for (int i = 0; i < IQ_NOISE_ROWS; ++i) {
    UB* r = t.data() + IQ_NOISE_ROWS_AT + IQ_ROW_BYTES * i;
    const int k = still ? std::min(i + 1, IQ_NOISE_ROWS - 1) : i;  // stills filter one step harder
    r[0] = r[1] = r[2] = static_cast<UB>(200 - 16 * k);
    const int cfa_level = 16 + 24 * k, sharp_level = 8 + 6 * k;
    r[3] = static_cast<UB>(cfa_level), r[4] = static_cast<UB>(cfa_level >> 8);
    r[5] = r[6] = static_cast<UB>(40 - 3 * k);
    r[7] = static_cast<UB>(sharp_level), r[8] = static_cast<UB>(sharp_level >> 8);
    r[9] = 8, r[10] = static_cast<UB>(8 + k / 3);
    r[11] = static_cast<UB>(i < 5 ? 3 : i < 8 ? 4 : 5);
    constexpr H kBlack = -64;
    r[12] = static_cast<UB>(kBlack), r[13] = static_cast<UB>(static_cast<UH>(kBlack) >> 8);
    r[14] = 128, r[15] = 0;
  }
  return t;
}
constexpr Table kVideoDefault = make_table(false), kStillDefault = make_table(true);

struct Sent {
  UB cfa[10], sharp[11], resampler[2], bpc;
  H black;
};

struct State {
  std::array<Table, IQ_VIDEO_TABLES + 1> tables{kVideoDefault, kVideoDefault, kVideoDefault, kStillDefault};
  UB force = 1;
  int cached_table = -1;
  // Q10 scale factors of CFA a-c, CFA level, sharpening a, b and level:
  // unity for every frame rate and binning mode of this sensor.
  std::array<UH, 4> scale{1024, 1024, 1024, 1024};
  Sent sent{};
};
State g;

iq_noise_row parse(const UB* r) {
  iq_noise_row o{};
  std::memcpy(o.cfa, r, 3);
  o.cfa_level = static_cast<UH>(le::get16(r + 3));
  std::memcpy(o.sharp, r + 5, 2);
  o.sharp_level = static_cast<UH>(le::get16(r + 7));
  std::memcpy(o.resampler, r + 9, 2);
  o.bpc = r[11];
  o.black = static_cast<H>(le::get16(r + 12));
  std::memcpy(o.colour, r + 14, 2);
  return o;
}

int blend(int lo, int hi, int x, int i) { return (lo * (IQ_ROW_STEP * (i + 1) - x) + hi * (x - IQ_ROW_STEP * i)) / IQ_ROW_STEP; }

// The CFA noise filter record {enable, centre weights R, G, B, thresholds
// R, G, B (u16)} and the luma sharpening record {lp coefficients (7),
// alpha max positive, negative, gradient threshold (u16)} with the row's
// values over the kept ones.
void cfa_record(const iq_noise_row& r, const UB* kept, UB* out, const std::array<UH, 4>& s) {
  std::memcpy(out, kept, 10);
  for (int c = 0; c < 3; ++c) {
    out[1 + c] = static_cast<UB>(std::min<UW>(255, UW{r.cfa[c]} * s[0] >> 10));
    le::put16(out + 4 + 2 * c, UW{r.cfa_level} * s[1] >> 10);
  }
}
void sharp_record(const iq_noise_row& r, const UB* kept, UB* out, const std::array<UH, 4>& s) {
  std::memcpy(out, kept, 11);
  out[7] = static_cast<UB>(std::min<UW>(255, UW{r.sharp[0]} * s[2] >> 10));
  out[8] = static_cast<UB>(std::min<UW>(255, UW{r.sharp[1]} * s[2] >> 10));
  le::put16(out + 9, UW{r.sharp_level} * s[3] >> 10);
}

}  // namespace

UB* iq_table(int i) { return i >= 0 && i <= IQ_STILL_TABLE ? g.tables[static_cast<std::size_t>(i)].data() : nullptr; }

void iq_row_interpolate(int x, const UB* table, iq_noise_row* out) {
  if (table == nullptr || out == nullptr) return;
  const int n = std::clamp<int>(table[IQ_NOISE_COUNT_AT], 1, IQ_NOISE_ROWS);
  const UB* rows = table + IQ_NOISE_ROWS_AT;
  if (x <= 0) {
    *out = parse(rows);
    return;
  }
  if (x >= IQ_ROW_STEP * (n - 1)) {
    *out = parse(rows + IQ_ROW_BYTES * (n - 1));
    return;
  }
  const int i = x / IQ_ROW_STEP;
  const iq_noise_row lo = parse(rows + IQ_ROW_BYTES * i), hi = parse(rows + IQ_ROW_BYTES * (i + 1));
  iq_noise_row o = lo;  // the resampler bytes stay the lower row's
  for (int c = 0; c < 3; ++c) o.cfa[c] = static_cast<UB>(blend(lo.cfa[c], hi.cfa[c], x, i));
  o.cfa_level = static_cast<UH>(blend(lo.cfa_level, hi.cfa_level, x, i));
  for (int c = 0; c < 2; ++c) o.sharp[c] = static_cast<UB>(blend(lo.sharp[c], hi.sharp[c], x, i));
  o.sharp_level = static_cast<UH>(blend(lo.sharp_level, hi.sharp_level, x, i));
  o.bpc = static_cast<UB>(blend(lo.bpc, hi.bpc, x, i));
  o.black = static_cast<H>(blend(lo.black, hi.black, x, i));
  for (int c = 0; c < 2; ++c) o.colour[c] = static_cast<UB>(blend(lo.colour[c], hi.colour[c], x, i));
  *out = o;
}

void iq_video_noise_update(int agc_index, int table, img_aaa_result_t* res) {
  if (res == nullptr) return;
  if (table < 0 || table >= IQ_VIDEO_TABLES) table = 0;
  bool all = g.force != 0;
  if (table != g.cached_table) {
    g.cached_table = table;
    all = true;
  }
  iq_noise_row r{};
  iq_row_interpolate(agc_index, iq_table(table), &r);
  UB cfa[10], sharp[11];
  cfa_record(r, all ? img_ctx.cfa_noise : g.sent.cfa, cfa, g.scale);
  sharp_record(r, all ? img_ctx.luma_sharp : g.sent.sharp, sharp, g.scale);
  if (all || std::memcmp(cfa, g.sent.cfa, sizeof cfa) != 0) {
    res->cfa_noise_req = 1;
    std::memcpy(res->cfa_noise, cfa, sizeof cfa);
    std::memcpy(g.sent.cfa, cfa, sizeof cfa);
  }
  if (all || std::memcmp(sharp, g.sent.sharp, sizeof sharp) != 0) {
    res->luma_sharp_req = 1;
    std::memcpy(res->luma_sharp, sharp, sizeof sharp);
    std::memcpy(g.sent.sharp, sharp, sizeof sharp);
  }
  if (all || std::memcmp(r.resampler, g.sent.resampler, 2) != 0) {
    res->resampler_req = 1;
    std::memcpy(res->resampler, r.resampler, 2);
    std::memcpy(g.sent.resampler, r.resampler, 2);
  }
  if (all || r.bpc != g.sent.bpc) {
    res->bpc_req = 1;
    res->bpc_strength = g.sent.bpc = r.bpc;
  }
  if (all || r.black != g.sent.black) {
    res->blc_req = 1;
    for (H& b : res->blc) b = r.black;
    g.sent.black = r.black;
  }
  g.force = 0;
}

int adj_still_iq_setup(UH agc_index) {
  iq_noise_row r{};
  iq_row_interpolate(agc_index, iq_table(IQ_STILL_TABLE), &r);
  constexpr std::array<UH, 4> kUnity{1024, 1024, 1024, 1024};
  UB cfa[10], sharp[11];
  cfa_record(r, img_ctx.cfa_noise, cfa, kUnity);
  sharp_record(r, img_ctx.luma_sharp, sharp, kUnity);
  img_set_cfa_noise_filter(cfa);
  img_set_luma_sharpening(sharp);
  img_set_resampler_strength(r.resampler[0], r.resampler[1]);
  img_set_bad_pixel_correction_strength(IMG_MODE_STILL, r.bpc);
  const H black[4] = {r.black, r.black, r.black, r.black};
  img_set_black_level(black);
  return 0;
}

void iq_force_update(void) { g.force = 1; }

void iq_reset(void) { g = State{}; }
