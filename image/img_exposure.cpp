// Exposure, gains and pipeline filters: the setters keep what they applied
// in img_ctx for the 3A code; the aligned writer spreads one new exposure
// over the frames each sensor value needs so that all take effect together.
#include <algorithm>
#include <array>
#include <cstring>

#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/registry.h"
#include "sys/printk.h"
#include "sys/vin.h"

namespace {
// The 0xffff entries are the last written values: until a field has been written, a request for
// anything other than 0xffff counts as a change and goes out.
constexpr img_exp_latency_t kLatencyStart{1, 2, 1, 1, 0xffff, 0xffff, 0xffff, 0xffff};
constexpr img_aaa_params_t kParamsStart{{1750, 1024, 1400}, {1750, 1024, 1400}, {}, {}, 1024, 0xff, 0xffff, nullptr};
}  // namespace

img_exp_latency_t img_exp_latency = kLatencyStart;
img_aaa_params_t img_aaa_params = kParamsStart;

namespace {

// The spread of one exposure over several calls of the aligned writer. countdown starts at the
// largest latency among the changed values and falls by one per call; a value is written when
// countdown equals its own latency. pending is the number of flags still set, and both arrays are
// indexed by Field.
struct Writer {
  H countdown = 0;
  H pending = 0;
  std::array<UH, 4> flag{};  // shutter, AGC, iris, digital gain
  std::array<UH, 4> value{};
};
Writer g_writer;

struct Kept {
  UB vpp[60] = {};
  UB enc[20] = {};
  UB enc_kept = 0;
  UB enc_size[6] = {};
  UB ae_ctrl_accepted[24];
  UH ae_param[4] = {};
  W tint = 0;
  UB recorder_color[6] = {};
};
// ae_ctrl_accepted starts at 0xff so that the first AE control record differs from it, unless that
// record is itself all 0xff in the compared bytes, and counts as new in img_set_ae_ctrl.
Kept g_kept = [] {
  Kept k;
  std::memset(k.ae_ctrl_accepted, 0xff, sizeof k.ae_ctrl_accepted);
  return k;
}();

// Scratch of img_mirror_table, which builds each pass here before copying it back. Calls share it,
// so they must not overlap.
UB g_mirror[IMG_MIRROR_MAX];

bool ae_on() { return img_ctx.aaa_enable[0] != 0; }
bool still_state(int s) { return s == 4 || s == 2; }

// One value of the writer's four, in their write order.
enum Field { kShutter, kAgc, kIris, kDgain };
UB latency_of(Field f) {
  switch (f) {
    case kShutter: return img_exp_latency.shutter;
    case kAgc: return img_exp_latency.agc;
    case kIris: return img_exp_latency.iris;
    default: return img_exp_latency.dgain;
  }
}
UH& last_of(Field f) {
  switch (f) {
    case kShutter: return img_exp_latency.last_shutter;
    case kAgc: return img_exp_latency.last_agc;
    case kIris: return img_exp_latency.last_iris;
    default: return img_exp_latency.last_dgain;
  }
}
UH field_of(const img_exposure_t& e, Field f) {
  switch (f) {
    case kShutter: return e.shutter;
    case kAgc: return e.agc;
    case kIris: return e.iris;
    default: return e.dgain;
  }
}
// Sends one value and remembers it in last_of, which the aligned writer compares with the next
// request to skip values that did not change. Digital gain has no sensor register here: it is only
// kept, and img_set_wb_gain folds it into the colour gains.
void write_field(Field f, UH v) {
  switch (f) {
    case kShutter: sensor_set_shutter(0, v); break;
    case kAgc: sensor_set_agc_row(v); break;
    case kIris: lens_set_iris(v); break;
    default: img_ctx.dgain = v; break;
  }
  last_of(f) = v;
}

// The frame rate the shutter needs on the sensor's mode, or 0 for none.
int rate_for(UH shutter, bool as_unsigned) {
  sensor_status_t st{};
  sensor_get_status(&st);
  sensor_shutter_info si{};
  sensor_get_shutter_info(&si);
  const int f = st.base_fps;
  // Read as signed, a shutter of 0x8000 or more turns negative and falls below the limits, so it
  // takes the slower rate; read as unsigned it takes the faster one.
  const long s = as_unsigned ? long{shutter} : long{static_cast<H>(shutter)};
  if (f >= 60) return s < si.idx_1_60 ? 30 : 60;
  if (f >= 50) return s >= si.idx_1_50 ? 50 : 25;
  if (f >= 30) return s < si.idx_1_30 ? 15 : 30;
  if (f >= 25) return s >= si.idx_1_25 ? 25 : 12;
  return 0;
}

// The frame-rate step of the exposure setters: the request goes to the
// slow-shutter control with the sensor's mode.
int request_rate(UH shutter, bool as_unsigned) {
  int rate = rate_for(shutter, as_unsigned);
  // A base rate under 25 has no slower partner, so the slow-shutter control is left alone and the
  // caller sees 0.
  if (rate == 0) return 0;
  sensor_status_t st{};
  sensor_get_status(&st);
  img_set_slowshutter(st.mode, rate);
  return rate;
}

// The current index is kept for any state, the per-state slot only for states 0 to 5, which is the
// size the bound protects.
void keep_state_index(int state, UH index) {
  img_ctx.shutter_idx = index;
  if (state >= 0 && state < 6) img_ctx.state_shutter_idx[state] = index;
}

// Only state 4 is filed as still here; state 2, which still_state also accepts, is filed with
// video. img_get_exposure selects by the same test, so the two must change together.
void keep_exposure(int state, const img_exposure_t& e) {
  if (state == 4) {
    img_ctx.exp_still = e;
    img_aaa_params.exp_still = e;
  } else {
    img_ctx.exp_video = e;
    img_aaa_params.exp_video = e;
  }
}

// Changes one field in the video, still and applied exposures alike, leaving their other fields as
// they are, so the index setters keep the three in step.
void set_three(UH img_exposure_t::*field, UH v) {
  img_ctx.exp_video.*field = v;
  img_ctx.exp_still.*field = v;
  img_ctx.exp_applied.*field = v;
}

// A filter setter: keep, send, 0 unless the wrapper refused.
template <std::size_t N>
int keep_and_send(UB (&kept)[N], const UB* rec, int (*send)(const UB*)) {
  if (rec == nullptr) return -1;
  // Kept before sending, so the wrapper reads the kept copy and img_resend_filters can repeat it
  // later. A record the wrapper refuses stays kept as well.
  std::memcpy(kept, rec, N);
  return send(kept) < 0 ? -1 : 0;
}
// The length comes from the kept array's type, so out must have room for N bytes.
template <std::size_t N>
int copy_kept(const UB (&kept)[N], UB* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, kept, N);
  return 0;
}

}  // namespace

// ------------------------------------------------------------ aligned writer

int img_write_exposure_aligned(int kind, const img_exposure_t* e) {
  // Each call stands for one frame. Kind 1 brings a new exposure and starts a spread if none is
  // running; kind 0 only carries a running spread on. Outside a rate change the result is the
  // number of values written in this call.
  if (e == nullptr) return 0;
  Writer& w = g_writer;
  img_slowshutter_state_t ss{};
  img_get_slowshutter_state(&ss);
  if (ss.count != 0) {
    // A rate or zoom change counts frames: its own fixed order.
    sensor_mode_cfg cfg{};
    sensor_get_mode_config(&cfg);
    // For kind 33 the gain row goes out together with the shutter and only the digital gain
    // follows a count later; for the others both gains follow. With code 3, the shutter is written
    // at count 3 and the later values from count 4 on. Iris is not written on this path.
    if (cfg.cfg1 == 33) {
      if (ss.count == ss.code) {
        write_field(kAgc, e->agc);
        write_field(kShutter, e->shutter);
      }
      if (ss.count >= ss.code + 1) write_field(kDgain, e->dgain);
    } else {
      if (ss.count == ss.code) write_field(kShutter, e->shutter);
      if (ss.count >= ss.code + 1) {
        write_field(kAgc, e->agc);
        write_field(kDgain, e->dgain);
      }
    }
    // Drops a spread that was under way, so its older values cannot be written after the change.
    // Its leftover flags are cleared when the next kind 1 call starts a new spread.
    w.countdown = 0;
    img_ctx.exp_video = *e;
    return 1;
  }
  if (kind == 0 && w.countdown < 1) return 0;
  // While a spread runs, a new exposure does not reload it: the values taken at its start are
  // finished first. A later kind 1 call then compares its exposure with what was really written.
  if (kind == 1 && w.countdown <= 0) {
    w.flag = {};
    w.pending = 0;
    for (Field f : {kShutter, kAgc, kIris, kDgain}) {
      UH v = field_of(*e, f);
      if (v == last_of(f)) continue;
      w.value[f] = v;
      w.flag[f] = 1;
      ++w.pending;
      // The slowest changed value sets the length of the spread; a value that did not change adds
      // no wait.
      w.countdown = std::max<H>(w.countdown, latency_of(f));
    }
    img_ctx.exp_video = *e;
    if (w.pending == 0) return 0;
  }
  int written = 0;
  for (Field f : {kShutter, kAgc, kIris, kDgain}) {
    // A value with a longer latency leaves earlier, so all take effect in the same frame. If one
    // changed value has latency 2 and another latency 1, countdown starts at 2: this call writes
    // the first, the next call, at countdown 1, writes the second.
    if (w.flag[f] == 0 || w.countdown != latency_of(f)) continue;
    write_field(f, w.value[f]);
    w.flag[f] = 0;
    ++written;
    // With nothing left to write the spread ends at once, so the next kind 1 call can start a new
    // one.
    if (--w.pending == 0) w.countdown = 0;
  }
  if (w.countdown > 0) --w.countdown;
  img_ctx.exp_video = *e;
  return written;
}

// Bit 0 of mode reverses the order of the rows, bit 1 the order within each row, and 3 does both,
// one pass after the other. For a 3 x 2 table 1 2 3 / 4 5 6, mode 1 gives 4 5 6 / 1 2 3, mode 2
// gives 3 2 1 / 6 5 4 and mode 3 gives 6 5 4 / 3 2 1.
int img_mirror_table(int width, int height, UB* table, int mode) {
  if (mode < 0 || mode > 3) return -1;
  if (mode == 0) return 0;
  // Mode 0 has already returned, so a null table is accepted there. The product check keeps both
  // passes inside the scratch buffer.
  if (table == nullptr || width <= 0 || height <= 0 || width * height > IMG_MIRROR_MAX) return -1;
  const int n = width * height;
  for (int pass = 0; pass < 2; ++pass) {
    const bool rows = pass == 0 && (mode & 1) != 0;
    const bool cols = pass == 1 && (mode & 2) != 0;
    if (!rows && !cols) continue;
    for (int r = 0; r < height; ++r) {
      const UB* src = table + (rows ? height - 1 - r : r) * width;
      UB* dst = g_mirror + r * width;
      if (cols) std::reverse_copy(src, src + width, dst);
      else std::memcpy(dst, src, width);
    }
    // Copied back after each pass, because the column pass must start from the rows already
    // reversed.
    std::memcpy(table, g_mirror, n);
  }
  return 0;
}

int img_keep_vpp_param(const void* rec) {
  if (rec != nullptr) std::memcpy(g_kept.vpp, rec, sizeof g_kept.vpp);
  return 0;
}
const UB* img_kept_vpp_param(void) { return g_kept.vpp; }
// The mark set here lets img_enc_config_kept tell a kept record of zeros from none at all. A null
// record changes nothing and still answers 0.
int img_keep_enc_config(const void* rec) {
  if (rec == nullptr) return 0;
  std::memcpy(g_kept.enc, rec, sizeof g_kept.enc);
  g_kept.enc_kept = 1;
  return 0;
}
int img_get_enc_config(void* out) {
  if (out != nullptr) std::memcpy(out, g_kept.enc, sizeof g_kept.enc);
  return 0;
}
bool img_enc_config_kept(void) { return g_kept.enc_kept != 0; }
int img_setup_enc_size(const void* rec) {
  if (rec != nullptr) std::memcpy(g_kept.enc_size, rec, sizeof g_kept.enc_size);
  return 0;
}
int img_setup_enc_config(const void* rec) { return img_keep_enc_config(rec); }
void img_get_enc_size(UB* out6) {
  if (out6 != nullptr) std::memcpy(out6, g_kept.enc_size, sizeof g_kept.enc_size);
}

// ------------------------------------------------------------ exposure

int img_set_exposure(int state, const img_exposure_t* e) {
  // Applies the whole exposure in this call, with no regard to the latencies the aligned writer
  // uses. With AE disabled nothing is written or kept.
  if (!ae_on() || e == nullptr) return -1;
  int mode = 0;
  if (still_state(state)) {
    // The sensor's shutter mode is 0 for video and 1 or 2 for a still, chosen by bit 4 of the
    // capture flags. Still states also skip the frame-rate request and the kept index.
    mode = (img_ctx.capture_flags & 0x10) != 0 ? 2 : 1;
  } else {
    keep_state_index(state, e->index);
    request_rate(e->shutter, false);
  }
  sensor_set_shutter(mode, e->shutter);
  sensor_set_agc_row(e->agc);
  lens_set_iris(e->iris);
  img_ctx.dgain = e->dgain;
  keep_exposure(state, *e);
  img_ctx.exp_applied = *e;
  return 0;
}

int img_set_exposure_staged(int state, const img_exposure_t* e) {
  if (!ae_on() || e == nullptr) return -1;
  int mode = 1;
  if (!still_state(state)) {
    keep_state_index(state, e->index);
    mode = 0;
  }
  img_slowshutter_state_t ss{};
  img_get_slowshutter_state(&ss);
  // During a rate change the shutter waits until count reaches code and the gains one count more.
  // With code 3, counts 1 and 2 write only the iris, count 3 adds the shutter and count 4 the
  // gains; count 0, no change running, writes everything. This version does not set exp_applied.
  if (ss.count == 0 || ss.count >= ss.code) sensor_set_shutter(mode, e->shutter);
  if (ss.count == 0 || ss.count >= ss.code + 1) {
    sensor_set_agc_row(e->agc);
    img_ctx.dgain = e->dgain;
  }
  lens_set_iris(e->iris);
  keep_exposure(state, *e);
  return 0;
}

int img_update_slow_shutter_level(int state, const img_exposure_t* e) {
  if (!ae_on() || e == nullptr) return -1;
  int f = 0;
  if (!still_state(state)) {
    keep_state_index(state, e->index);
    // Without an AE table, or in a still state, f stays 0 and neither rate branch below is taken,
    // so only the index limit can still move the level.
    if (img_aaa_params.ae_table_addr != nullptr) f = request_rate(e->shutter, false);
  }
  // A level of -2 is held: not even the index limit below replaces it.
  if (img_ctx.slow_level == -2) return 0;
  sensor_shutter_info si{};
  sensor_get_shutter_info(&si);
  const long s = static_cast<H>(e->shutter);
  // The level is relative to the rate just requested, not the sensor's base rate. At a base of 60,
  // a shutter between idx_1_15 and idx_1_30 makes request_rate return 30, and the second branch
  // then gives level 1. A rate under 30 matches neither branch and leaves the level as it was.
  if (f >= 60) {
    if (s >= si.idx_1_60) img_ctx.slow_level = 0;
    else if (s >= si.idx_1_30) img_ctx.slow_level = 1;
    else if (s >= si.idx_1_15) img_ctx.slow_level = 2;
  } else if (f >= 30) {
    if (s >= si.idx_1_30) img_ctx.slow_level = 0;
    else if (s >= si.idx_1_15) img_ctx.slow_level = 1;
  }
  // Comes last so that it overrides the level chosen above. It tests the exposure index, not the
  // shutter index.
  if (e->index > img_aaa_params.exp_index_limit) img_ctx.slow_level = 0xff;
  return 0;
}

namespace {
// Exposure and gains set aside without touching the sensor or the pipeline. The video halves carry
// a mark that one was set; the still halves have none and are read through img_get_still_pending.
struct Pending {
  UB wb_video_pending = 0, exp_video_pending = 0;
  UH wb_video[3] = {}, wb_still[3] = {};
  img_exposure_t exp_video{}, exp_still{};
};
Pending g_pending;
}  // namespace

// States 2 and 4 both go to the still half here, unlike in keep_exposure, and the AE enable is not
// asked.
int img_set_exposure_pending(int state, const img_exposure_t* e) {
  if (e == nullptr) return -1;
  if (still_state(state)) {
    g_pending.exp_still = *e;
    img_aaa_params.exp_still = *e;
  } else {
    g_pending.exp_video_pending = 1;
    g_pending.exp_video = *e;
    img_aaa_params.exp_video = *e;
  }
  return 0;
}

// Either output may be null when the caller wants only the other; gains3 needs room for three
// values. If nothing was set since the reset, zeros come back.
int img_get_still_pending(img_exposure_t* e, UH* gains3) {
  if (e != nullptr) *e = g_pending.exp_still;
  if (gains3 != nullptr) std::memcpy(gains3, g_pending.wb_still, sizeof g_pending.wb_still);
  return 0;
}

int img_get_exposure(int state, img_exposure_t* out) {
  if (out == nullptr) return -1;
  *out = state == 4 ? img_ctx.exp_still : img_ctx.exp_video;
  return 0;
}

// One index picks an analog and digital gain pair from the two tables, so the two change together.
int img_set_gain_idx(int idx) {
  if (idx < 0 || idx >= 64) return -1;
  img_exp_tables_t& t = img_ctx.exp_tables;
  t.gain_idx = static_cast<UH>(idx);
  const UH a = t.agc[idx], d = t.dgain[idx];
  sensor_set_agc_row(a);
  img_ctx.dgain = d;
  // The digital gain reaches the pipeline only inside the white balance gains, so the video gains
  // are sent again. This must follow the assignment to dgain, or the old gain would go out.
  img_set_wb_gain(1, img_ctx.wb_video);
  set_three(&img_exposure_t::agc, a);
  set_three(&img_exposure_t::dgain, d);
  return 0;
}

int img_set_shutter_idx(int idx) {
  img_exp_tables_t& t = img_ctx.exp_tables;
  const int cur = t.shutter_idx;
  // Moves at most 8 entries per call: from 20, a request for 40 gives 28 and one for 5 gives 12.
  // Near the start, where 8 down would pass entry 0, the request is taken as it is. An index
  // outside the table after this is refused and the current one stays.
  if (idx > cur + 8) idx = cur + 8;
  else if (idx < cur - 8 && cur - 8 >= 0) idx = cur - 8;
  if (idx < 0 || idx >= static_cast<int>(std::size(t.shutter))) return -1;
  t.shutter_idx = static_cast<UH>(idx);
  const UH s = t.shutter[idx];
  set_three(&img_exposure_t::shutter, s);
  request_rate(s, true);
  sensor_set_shutter(0, s);
  return 0;
}

// Unlike the shutter index, the iris index has no step limit and may jump across the table.
int img_set_iris_idx(int idx) {
  img_exp_tables_t& t = img_ctx.exp_tables;
  if (idx < 0 || idx >= static_cast<int>(std::size(t.iris))) return -1;
  t.iris_idx = static_cast<UH>(idx);
  const UH v = t.iris[idx];
  set_three(&img_exposure_t::iris, v);
  lens_set_iris(v);
  return 0;
}

// These three pass the value straight on and store nothing in the kept exposures themselves, so a
// caller who needs those in step uses the index setters.
int img_set_shutter(int v) { return sensor_set_shutter(0, v); }
int img_set_agc(int v) { return sensor_set_agc_row(v); }
int img_set_iris(int v) { return lens_set_iris(static_cast<UH>(v)); }

// Scales v by 2 to the power n/16, so 16 steps make one stop. Whole stops are shifts, the
// remainder a table factor in 1/1024: with v = 100 and n = 24, one doubling gives 200 and 200 *
// 1448 / 1024 gives 282; with n = -24, 50 * 724 / 1024 gives 35.
UH img_ev_scale(int n, UH v) {
  static constexpr UW kUp[16] = {1024, 1069, 1117, 1166, 1218, 1272, 1328, 1387,
                                 1448, 1512, 1579, 1649, 1722, 1798, 1878, 1961};
  static constexpr UW kDown[16] = {1024, 981, 939, 899, 861, 825, 790, 756, 724, 693, 664, 636, 609, 583, 558, 535};
  if (n == 0) return v;
  UW x = v;
  const int m = n > 0 ? n : -n;
  // Doubling wraps at 16 bits and does not saturate: 40000 with n = 16 gives 80000 & 0xffff =
  // 14464. Callers must keep the scaled result under 65536.
  for (int i = 0; i < m / 16; ++i) x = n > 0 ? (x << 1) & 0xffffu : x >> 1;
  return static_cast<UH>(x * (n > 0 ? kUp[m % 16] : kDown[m % 16]) / 1024);
}

// ------------------------------------------------------------ white balance

int img_set_wb_gain(int state, const UH* g) {
  if (g == nullptr) return -1;
  const UH scale = img_aaa_params.wb_scale;
  // A refusal comes before anything is sent or kept, so the earlier gains stay in force.
  if (g[0] == 0 || g[1] == 0 || img_ctx.dgain == 0 || scale == 0) {
    printk("\n------Set wb gain zero!!-------\n");
    return -1;
  }
  // Products in 64 bits; each result then kept to 16 bits.
  const auto f = static_cast<UH>((std::uint64_t{img_ctx.dgain} * scale) >> 10);
  // Gains, digital gain and scale all count 1024 as 1.0. With dgain 2048, scale 1024 and gains
  // 1750, 1024, 1400, f is 2048 and the results are 3500, 2048 and 2800.
  auto q10 = [f](UH c) { return static_cast<UH>((std::int64_t{f} * c) / 1024); };
  const UH r = q10(g[0]), gr = q10(g[1]), b = q10(g[2]);
  // The one green gain serves both green sites. The shift by 6 makes 1.0 equal to 65536 in the
  // words sent.
  const UW dsp[4] = {UW{r} << 6, UW{gr} << 6, UW{gr} << 6, UW{b} << 6};
  if (state == 4) img_dsp_rgb_gain(dsp);
  else img_dsp_wb_gain_nodelay(dsp);
  // The gains are kept as given, before digital gain and scale, so sending them again after a gain
  // change does not multiply those in twice. Six bytes are the three 16-bit values.
  std::memcpy(img_ctx.wb_applied, g, 6);
  if (state == 4) {
    std::memcpy(img_ctx.wb_still, g, 6);
    std::memcpy(img_aaa_params.wb_still, g, 6);
  } else {
    std::memcpy(img_ctx.wb_video, g, 6);
    std::memcpy(img_aaa_params.wb_video, g, 6);
  }
  return 0;
}

// Only kept: the pipeline sees it with the next img_set_wb_gain. A value of 0 would make that call
// refuse.
int img_set_dgain(UH v) {
  img_ctx.dgain = v;
  return 0;
}

int img_set_wb_gain_pending(int state, const UH* g) {
  if (g == nullptr) return -1;
  if (still_state(state)) {
    std::memcpy(g_pending.wb_still, g, 6);
  } else {
    g_pending.wb_video_pending = 1;
    std::memcpy(g_pending.wb_video, g, 6);
  }
  return 0;
}

int img_get_wb_gain(UH* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, img_ctx.wb_applied, 6);
  return 0;
}

// Takes effect with the next img_set_wb_gain, where 1024 leaves the gains unscaled and 0 is
// refused.
int img_set_wb_scale(UH v) {
  img_aaa_params.wb_scale = v;
  return 0;
}
int img_get_wb_scale(UH* out) {
  if (out == nullptr) return -1;
  *out = img_aaa_params.wb_scale;
  return 0;
}

// ------------------------------------------------------------ black level

int img_get_black_level(UB* out) {
  if (out == nullptr) return -1;
  UH s[4] = {};
  vin_get_black_level(&s[0], &s[1], &s[2], &s[3]);
  // R, Gr, Gb, B out of the 2 x 2 positions by the Bayer pattern.
  static constexpr int kOrder[4][4] = {{3, 2, 1, 0}, {0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}};
  for (int i = 0; i < 4; ++i) {
    // With pattern 0, R is read from the fourth position and B from the first. A pattern outside 0
    // to 3 gives four zeros instead of indexing past the table. Each value is stored low byte
    // first, so out needs 8 bytes.
    const UH v = img_ctx.bayer < 4 ? s[kOrder[img_ctx.bayer][i]] : 0;
    out[2 * i] = static_cast<UB>(v);
    out[2 * i + 1] = static_cast<UB>(v >> 8);
  }
  return 0;
}

// ------------------------------------------------------------ 3A parameters

int img_set_aaa_enable(UW packed) {
  // The low byte is the switch ae_on tests and the second the one img_set_awb_mode tests: 0x000101
  // enables both and clears the third. The top byte is ignored.
  img_ctx.aaa_enable[0] = static_cast<UB>(packed);
  img_ctx.aaa_enable[1] = static_cast<UB>(packed >> 8);
  img_ctx.aaa_enable[2] = static_cast<UB>(packed >> 16);
  return 0;
}

int img_set_ae_ctrl(const UB* r) {
  if (r == nullptr) return -1;
  std::memcpy(img_ctx.ae_ctrl, r, 24);
  sensor_status_t st{};
  sensor_get_status(&st);
  // Changes only the working copy; the comparison below uses the caller's record, so this does not
  // make an unchanged record look new.
  if (st.cur_fps == 15) img_ctx.ae_ctrl[20] = 15;
  // The record holds eight 16-bit words, low byte first, from byte 4 to byte 19.
  auto get = [](const UB* p, int i) { return static_cast<UH>(p[4 + 2 * i] | p[5 + 2 * i] << 8); };
  auto put = [](UB* p, int i, UH v) {
    p[4 + 2 * i] = static_cast<UB>(v);
    p[5 + 2 * i] = static_cast<UB>(v >> 8);
  };
  UB* c = img_ctx.ae_ctrl;
  for (int i = 0; i < 4; ++i) put(c, i, std::clamp<UH>(get(c, i), 9, 36));
  for (int i = 4; i < 8; ++i) put(c, i, std::min<UH>(get(c, i), 24));
  // Keeps words 0, 1 and 2 from falling. Word 1 must be raised first, since word 2 is compared
  // with the result: 30, 20, 25 becomes 30, 30, 30.
  put(c, 1, std::max(get(c, 1), get(c, 0)));
  put(c, 2, std::max(get(c, 2), get(c, 1)));
  // Compares the record as received, not the clamped copy; otherwise a record with a clamped word
  // would restart the 3A code each time it is sent. The last byte is left out, so a change there
  // alone does not restart it.
  if (std::memcmp(r, g_kept.ae_ctrl_accepted, 23) != 0 && img_ctx.aaa_enable[0] == 1 && img_hooks.aaa_init != nullptr)
    img_hooks.aaa_init(0);
  std::memcpy(g_kept.ae_ctrl_accepted, r, 24);
  return 0;
}

int img_get_ae_ctrl(UB* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, img_ctx.ae_ctrl, 24);
  return 0;
}

// ------------------------------------------------------------ AWB and colour

int img_set_awb_param(const UB* rec) {
  if (rec == nullptr) return -1;
  std::memcpy(img_aaa_params.awb_param, rec, IMG_AWB_PARAM_SIZE);
  return 0;
}

int img_set_awb_mode(UB mode) {
  img_aaa_params.awb_param[4] = mode;
  // Starts AWB again only when the mode differs from the last one set through this function and
  // AWB is enabled. The getter reads awb_param[4] instead, so it also shows a mode that came in
  // with a whole parameter record.
  if (mode != img_aaa_params.awb_mode && img_ctx.aaa_enable[1] == 1) img_rest_call("aaa_awb_init", 0, 0);
  img_aaa_params.awb_mode = mode;
  return 0;
}

int img_get_awb_mode(UB* out) {
  if (out == nullptr) return -1;
  *out = img_aaa_params.awb_param[4];
  return 0;
}

int img_set_color_tint(W k) {
  if (k < -IMG_TINT_MAX || k > IMG_TINT_MAX) return -1;
  g_kept.tint = k;
  // Nine s16 coefficients, row-major, little-endian; the rest of the record
  // travels unchanged.
  UB m[18];
  // Works on a copy of the current matrix, so each tint starts from the same coefficients and
  // repeated calls do not add up. A tint of 0 sends the matrix unscaled.
  std::memcpy(m, img_ctx.cc_cur, sizeof m);
  auto scale = [&m](int i, int factor) {
    const int v = static_cast<H>(m[2 * i] | m[2 * i + 1] << 8);
    const int r = std::clamp((v * factor) >> 10, -32768, 32767);
    m[2 * i] = static_cast<UB>(r);
    m[2 * i + 1] = static_cast<UB>(r >> 8);
  };
  // The first column grows by 10/1024 per step of k and the third shrinks by as much, while the
  // middle one stays. With k = 10 the factors are 1124 and 924, so a coefficient of 1000 becomes
  // 1097 in the first column and 902 in the third.
  for (int i : {0, 3, 6}) scale(i, 1024 + 10 * k);
  for (int i : {2, 5, 8}) scale(i, 1024 - 10 * k);
  return img_dsp_rgb_to_rgb(m) < 0 ? -1 : 0;
}

int img_get_color_tint(UB* out) {
  if (out == nullptr) return -1;
  // Goes through unsigned so that a negative tint is stored in two's complement, low byte first:
  // -1 gives four bytes of 0xff.
  const UW k = static_cast<UW>(g_kept.tint);
  const UB b[4] = {static_cast<UB>(k), static_cast<UB>(k >> 8), static_cast<UB>(k >> 16), static_cast<UB>(k >> 24)};
  std::memcpy(out, b, sizeof b);
  return 0;
}

int img_set_recorder_color(const UB* rec) {
  if (rec == nullptr) return -1;
  // The record is kept with its first byte as received, so the getter returns the requested count
  // even where the limit below lowers it.
  std::memcpy(g_kept.recorder_color, rec, sizeof g_kept.recorder_color);
  // The first byte counts the pictures of a burst (the bracketed shots):
  // the still sequence takes that many, and the recorder counts its still
  // requests down from the same number before it goes back to preview. One
  // count for both sides, at most the five still exposures of the 3A
  // result: a recorder told more would wait in its capture state for
  // pictures the sequence never asks for.
  const UB count = std::min<UB>(rec[0], IMG_STILL_MAX_BURST);
  img_ctx.burst_total = count;
  return mw_recorder_cmd(0xba000005u, static_cast<VP_INT>(0xba008006u), count) < 0 ? -1 : 0;
}

int img_get_recorder_color(UB* out) {
  if (out == nullptr) return -1;
  std::memcpy(out, g_kept.recorder_color, sizeof g_kept.recorder_color);
  return 0;
}

// ------------------------------------------------------------ filters

int img_set_luma_sharpening(const UB* rec) { return keep_and_send(img_ctx.luma_sharp, rec, img_dsp_luma_sharpness); }
int img_get_luma_sharpening(UB* out) { return copy_kept(img_ctx.luma_sharp, out); }
int img_set_cfa_noise_filter(const UB* rec) { return keep_and_send(img_ctx.cfa_noise, rec, img_dsp_cfa_noise); }
int img_get_cfa_noise_filter(UB* out) { return copy_kept(img_ctx.cfa_noise, out); }
int img_set_cfa_leakage(const UB* rec) { return keep_and_send(img_ctx.cfa_leak, rec, img_dsp_cfa_leakage); }
int img_get_cfa_leakage(UB* out) { return copy_kept(img_ctx.cfa_leak, out); }

int img_set_dgain_sat_level(UH level) {
  img_ctx.dgain_sat = level;
  const UB rec[2] = {static_cast<UB>(level), static_cast<UB>(level >> 8)};
  return img_dsp_dgain_sat_level(rec) < 0 ? -1 : 0;
}
int img_get_dgain_sat_level(UH* out) {
  if (out == nullptr) return -1;
  *out = img_ctx.dgain_sat;
  return 0;
}
int img_set_chroma_median(UB enable) {
  // Kept before sending, so a refused value is still returned by the getter and repeated by
  // img_resend_filters.
  img_ctx.chroma_median = enable;
  return img_dsp_chroma_median(&img_ctx.chroma_median) < 0 ? -1 : 0;
}
int img_get_chroma_median(UB* out) {
  if (out == nullptr) return -1;
  *out = img_ctx.chroma_median;
  return 0;
}
int img_set_luma_direction(UB strength) {
  img_ctx.luma_dir = strength;
  return img_dsp_luma_direction(&img_ctx.luma_dir) < 0 ? -1 : 0;
}
int img_get_luma_direction(UB* out) {
  if (out == nullptr) return -1;
  *out = img_ctx.luma_dir;
  return 0;
}
int img_set_resampler_strength(UB luma, UB chroma) {
  img_ctx.resampler[0] = luma;
  img_ctx.resampler[1] = chroma;
  return img_dsp_main_resampler(luma, chroma) < 0 ? -1 : 0;
}
int img_get_resampler_strength(UB* out) { return copy_kept(img_ctx.resampler, out); }

// Sends the kept settings to the pipeline once more and ignores refusals. A filter added above
// needs its line here too, or its setting will not be repeated.
void img_resend_filters(void) {
  img_dsp_cfa_noise(img_ctx.cfa_noise);
  img_dsp_luma_sharpness(img_ctx.luma_sharp);
  img_dsp_luma_direction(&img_ctx.luma_dir);
  img_dsp_chroma_median(&img_ctx.chroma_median);
  const UB sat[2] = {static_cast<UB>(img_ctx.dgain_sat), static_cast<UB>(img_ctx.dgain_sat >> 8)};
  img_dsp_dgain_sat_level(sat);
  img_dsp_main_resampler(img_ctx.resampler[0], img_ctx.resampler[1]);
  img_dsp_cfa_leakage(img_ctx.cfa_leak);
}

// Puts this module's own state back to its start values; img_ctx is not touched, so the exposures,
// gains and filters kept there survive. The mirror scratch needs no clearing, since each pass
// fills it before reading it.
void img_exposure_reset(void) {
  img_exp_latency = kLatencyStart;
  img_aaa_params = kParamsStart;
  g_writer = Writer{};
  g_pending = Pending{};
  std::memset(g_kept.vpp, 0, sizeof g_kept.vpp);
  std::memset(g_kept.enc, 0, sizeof g_kept.enc);
  g_kept.enc_kept = 0;
  std::memset(g_kept.enc_size, 0, sizeof g_kept.enc_size);
  // Back to 0xff, not 0, so that the next AE control record again counts as new.
  std::memset(g_kept.ae_ctrl_accepted, 0xff, sizeof g_kept.ae_ctrl_accepted);
  std::memset(g_kept.ae_param, 0, sizeof g_kept.ae_param);
  g_kept.tint = 0;
  std::memset(g_kept.recorder_color, 0, sizeof g_kept.recorder_color);
}
