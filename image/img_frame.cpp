// The frame driver of image control: the pipeline mode and state changes,
// the per-frame step that tells the recorder about each state and commits
// requested ones, and the statistics step that runs the 3A algorithm and
// applies what it asked for.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/mode_api.h"
#include "aaa/aaa.h"
#include "image/img_aaa.h"
#include "image/img_access.h"
#include "image/img_badpix.h"
#include "image/img_dsp.h"
#include "image/img_dzoom.h"
#include "image/img_stat.h"
#include "image/img_still.h"
#include "image/img_tables.h"
#include "image/img_vignette.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/pending.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "sys/clk.h"
#include "soc/bus.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/vin.h"

img_aaa_result_t img_aaa_result{};
img_hook_table_t img_hooks{};

namespace {

// The statistics frame record (the fields this build uses).
struct FrameRecord {
  UB running = 0, setup_done = 0;
  UB done = 0, stop_checked = 0, burst_running = 0, loaded = 0;
  UB stat_switch = 0, hist_dump = 0;
  UB aaa_inited = 0, still_inited = 0;
  UB last_mode = 0;
  UB exit_armed = 0;  // state-5 exit: armed, and the frame it counts from
  // Another state asked for while a capture ran (it is to end), then a
  // capture asked for again before the first one ended, with its flags.
  UB left = 0, again = 0;
  UH again_flags = 0;
  UB detect = 0;  // the capture's bad-pixel kind, judged at its first frame
  UW exit_target = 0;
  alignas(4) UB block[IMG_STAT_BLOCK_SIZE] = {};
  alignas(4) UB preflash[IMG_STAT_BLOCK_SIZE] = {};
  // The preflash: the video exposure before it, its shutter and AGC, and
  // the 96 tiles of the flashed frame.
  img_exposure_t preflash_exp{};
  UH kept_shutter = 0, kept_agc = 0;
  alignas(4) UB preflash_tiles[IMG_PREFLASH_TILES * 12] = {};
};
FrameRecord g_frame;

// Vignette gain buffers: eight of unity gain (two records of four
// channels) and the grid tables of pool 1, per size and channel.
struct VigBuffers {
  UB gains[8][IMG_VIG_GAIN_BYTES];
  std::array<std::array<UB*, 4>, 3> grid{};
  std::array<int, 3> grid_bytes{};  // per level; 0 on the unity buffers
  alignas(4) UB in_use[IMG_STAT_BLOCK_SIZE] = {};
};
VigBuffers g_vig;

struct ModeState {
  UB mode = 0;
  UB byte1 = 0, byte2 = 0;
};
ModeState g_mode;

// Whether the pipeline's states follow the frames: only in a camera mode
// (1 to 19), where the image manager steps each VDSP frame. Without one
// (no mode chosen, or a playback mode) a requested state is taken at once
// and nothing steps.
bool frames_stepped() { return g_mode.mode >= 1 && g_mode.mode <= 19; }

// Scripted 3A: the records a test queued, one a frame.
std::deque<img_aaa_result_t> g_script;

// Each request byte of the result record, cleared at every frame.
constexpr UB img_aaa_result_t::*kRequests[] = {
    &img_aaa_result_t::wb_req,        &img_aaa_result_t::exp_req,           &img_aaa_result_t::lens_req,
    &img_aaa_result_t::tone_req,      &img_aaa_result_t::cc_req,            &img_aaa_result_t::adj_req,
    &img_aaa_result_t::aeawb_req,     &img_aaa_result_t::af_req,            &img_aaa_result_t::blc_req,
    &img_aaa_result_t::bpc_req,       &img_aaa_result_t::cfa_noise_req,     &img_aaa_result_t::dgain_sat_req,
    &img_aaa_result_t::chroma_median_req, &img_aaa_result_t::luma_dir_req, &img_aaa_result_t::luma_sharp_req,
    &img_aaa_result_t::resampler_req, &img_aaa_result_t::final_req};

// ------------------------------------------------------------ default hooks
// Slots 0 and 1 are the 3A frame control; slot 4 a recorded placeholder.

}  // namespace

// The scripted 3A the image tests install in slot 1: the records queued, one
// a frame, else a result every frame with the kept video exposure.
int img_aaa_script_run(img_ctx_t* ctx, img_aaa_result_t* r) {
  if (r == nullptr) return 0;
  if (!g_script.empty()) {
    *r = g_script.front();
    g_script.pop_front();
    return 0;
  }
  r->new_result = 1;
  if (ctx != nullptr) r->exp_video = ctx->exp_video;
  return 0;
}

namespace {

int still_misc_default(void) { return mw_pending_answer("img_still_step", 0, 0, 0, 0); }

// The bad-pixel detection's raw frames, by the capture flags the recorder
// hands over with the still state: the still capture (0x21 without the
// mechanical shutter, first statistics off) or the video one (0x20 with
// neither bit 0 nor the raw encode bit).
enum class DetectCapture { none, still, video };
DetectCapture detect_capture(UH flags) {
  if ((flags & 0x21) == 0x21 && (flags & 0x10) == 0 && img_ctx.stat_enables[0] == 0) return DetectCapture::still;
  if ((flags & 1) == 0 && (flags & 2) != 0) return DetectCapture::none;
  if ((flags & 0x21) == 0x20) return DetectCapture::video;
  return DetectCapture::none;
}

// A detection's capture takes the raw picture frame by frame in a camera
// mode (the still one with the still mode and either its given exposure or
// the 3A's first still exposure, the video one on the running exposure
// unless given its own). Where nothing steps the frames the recorder is
// asked for the picture at once.
int raw_detect_step(bool still, UW n, UB stop_checked) {
  if (!frames_stepped()) return 1;
  return still ? bpc_still_raw_step(n) : bpc_video_raw_step(n, stop_checked);
}

// A new capture in state 4, or in the preflash first: the last one's end
// and its requests are not this one's.
void start_capture() {
  FrameRecord& f = g_frame;
  f.done = 0;
  f.loaded = 0;
  f.left = f.again = 0;
  if (img_ctx.preflash_req == 0) {
    img_ctx.pipeline_state = 4;
  } else {
    img_ctx.pipeline_state = 3;
    img_ctx.pipeline_substate = 3;
  }
  img_ctx.step_counter = 0;
}

bool dzoom_busy() {
  UB st[4] = {};
  img_get_dzoom_status(st);
  return st[1] != 0;
}

void notice(UW code) { mw_recorder_cmd(code, 0, 0); }

// A requested still becomes a preflash first when the flash asks for one.
void preflash_first() {
  if (img_ctx.pipeline_substate == 4 && img_ctx.preflash_req != 0) img_ctx.pipeline_substate = 3;
}

// The lens request: an absolute move of the motor to the position
// ({kind 0, -, u16 motor 0, u32 position}).
void lens_move_to(UW pos) {
  const UB rec[8] = {0, 0, 0, 0, static_cast<UB>(pos), static_cast<UB>(pos >> 8), static_cast<UB>(pos >> 16),
                     static_cast<UB>(pos >> 24)};
  img_lens_move(rec);
}

void apply_requests(const img_aaa_result_t& r) {
  const int st = img_ctx.pipeline_state;
  if (r.tone_req == 1) img_set_tone_curve(st, r.tone);
  if (r.cc_req == 1) img_dsp_rgb_to_rgb(r.cc);
  if (r.adj_req == 1) img_apply_color_adjust(st, r.adj);
  if (r.aeawb_req == 1) {
    aaa_tile_cfg c = r.aeawb;  // the setter may fit it to the window
    img_set_aeawb_tiles(static_cast<UB>(st), &c);
  }
  if (r.af_req == 1) {
    aaa_tile_cfg c = r.af;
    img_set_af_tiles(static_cast<UB>(st), &c);
  }
  if (r.blc_req == 1) img_set_black_level(r.blc);
  if (r.bpc_req == 1) img_set_bad_pixel_correction_strength(st, r.bpc_strength);
  if (r.cfa_noise_req == 1) img_set_cfa_noise_filter(r.cfa_noise);
  if (r.luma_sharp_req == 1) img_set_luma_sharpening(r.luma_sharp);
  if (r.dgain_sat_req == 1) img_set_dgain_sat_level(r.dgain_sat);
  if (r.chroma_median_req == 1) img_set_chroma_median(r.chroma_median);
  if (r.luma_dir_req == 1) img_set_luma_direction(r.luma_dir);
  if (r.resampler_req == 1) img_set_resampler_strength(r.resampler[0], r.resampler[1]);
}

// ------------------------------------------------------------ states

void still_frame() {
  FrameRecord& f = g_frame;
  if (f.done != 0) {
    f.loaded = 0;
    // Asked for again while the last capture was ending: the new one starts
    // now that the last one has put back what it changed. Committing the
    // state would find nothing to commit and hold the pipeline here.
    if (f.again != 0) {
      img_ctx.capture_flags = f.again_flags;
      start_capture();
      return;
    }
    img_commit_state();
    return;
  }
  const UW n = ++img_ctx.step_counter;
  const UH flags = img_ctx.capture_flags;
  if (n == 1) {
    img_dsp_aaa_stat_enable(0, 0, 0);
    f.done = f.stop_checked = f.burst_running = 0;
    if (img_ctx.pictures_taken == 0) img_ctx.pictures_taken = 1;
  }
  if (f.loaded == 0) {
    f.loaded = 1;
    img_ctx.burst_flag = static_cast<UB>((flags >> 3) & 1);
    img_ctx.pics_left = img_ctx.burst_total;
    img_ctx.burst_idx = 0;
    // The kind holds for the whole capture: the detection puts the
    // statistics enables back as soon as its capture is refused, and the
    // capture must still end as the bad-pixel capture it began as.
    f.detect = static_cast<UB>(detect_capture(flags));
  }
  const auto detect = static_cast<DetectCapture>(f.detect);
  if (detect == DetectCapture::still) {
    f.done = static_cast<UB>(raw_detect_step(true, n, f.stop_checked));
  } else if ((flags & 1) == 0 && (flags & 2) != 0) {
    f.done = static_cast<UB>(img_raw_encode_step(n) != 0);
  } else if (detect == DetectCapture::video) {
    f.done = static_cast<UB>(raw_detect_step(false, n, f.stop_checked));
  } else if (!frames_stepped()) {
    // A still the recorder took when it was asked for (no frames stepped):
    // nothing to step here.
    f.done = 1;
  } else {
    // The recorder asks for its stills with the burst bit alone: they run
    // the still sequence of slot 3 as bit 0 does.
    if (n == 1) {
      if (!img_dsp_timer_mode()) {
        const dsp_timer_mode_param_t timer{};
        // A DSP that refuses timer mode (no video pre-processing has run,
        // as in a photo preview started straight away) cannot take the
        // still through the sequence, and asking again would hold the
        // capture for ever: the recorder is asked for the picture at once
        // and the still ends, so the recorder's capture still finishes.
        if (set_video_timer_mode(&timer) != 0) {
          img_raw_capture_start(0);
          f.done = 1;
        }
        img_ctx.step_counter = 0;
        return;
      }
      notice(0xba000045u);
    }
    if (img_hooks.still_step != nullptr)
      f.done = static_cast<UB>(img_hooks.still_step(&img_ctx, &img_aaa_result) != 0);
  }
  // The preview asked for, or kept though a capture was asked for again
  // before this frame: the burst is stopped either way, else the retry
  // hides the stop and the burst runs on.
  const bool stop_asked = img_ctx.pipeline_substate == 1 || (img_ctx.pipeline_substate == 4 && f.left != 0);
  if (stop_asked && (flags & 1) != 0) {
    f.burst_running = 1;
    // The JPEG picture count as the still's raw poll reads it.
    img_raw_reading_t d{};
    img_raw_read(&d);
    const UW p = d.jpeg_pics;
    if (img_ctx.pictures_taken > p / 2 || f.stop_checked != 1) {
      if (p > 2) {
        notice(0xba000048u);
        f.done = 1;
      }
      f.stop_checked = 1;
    }
  }
}

void stopped_frame() {
  const UW n = ++img_ctx.step_counter;
  if (n == 2) img_dsp_nodelay_disable(DSP_NODELAY_WB);
  if (n <= 2) return;
  if (n == 3) img_vdsp_callback_enable(0);
  img_commit_state();
}

void video_frame() {
  static constexpr UH kDefaultWb[3] = {1750, 1024, 1400};
  const UW n = ++img_ctx.step_counter;
  if (n == 1) {
    img_dsp_nodelay_enable(DSP_NODELAY_WB);
    img_set_wb_gain(1, kDefaultWb);
    img_resend_filters();
    return;
  }
  if (img_ctx.aaa_any_enabled == 0) {
    img_wait_vdsp_sync();
  } else if (!img_dsp_timer_mode()) {
    img_stat_step();
    if (img_aaa_result.new_result == 1) {
      if (img_ctx.pipeline_substate == 2) {
        notice(0xba000044u);
        rec_stm_send(0xba00008du, 0, 0);
      }
      preflash_first();
    }
  }
  img_commit_state();
}

void capture_frame() {
  if (++img_ctx.step_counter == 1) notice(0xba000044u);
  preflash_first();
  img_commit_state();
}

void timer_frame() {
  const UW n = ++img_ctx.step_counter;
  if (img_ctx.still_detect != 0) {
    if (img_ctx.pipeline_state != img_ctx.pipeline_substate) {
      img_state5_exit_step(1);
      return;
    }
    img_state5_exit_step(0);
    if (img_ctx.aaa_any_enabled != 0 && n >= 10) img_stat_step();
    img_commit_state();
    return;
  }
  (void)n;
  img_commit_state();
  if (img_ctx.aaa_any_enabled != 0) {
    img_stat_step();
    if (img_aaa_result.new_result == 1) img_commit_state();
  }
}

}  // namespace

int img_state5_exit_step(UW leaving) {
  FrameRecord& f = g_frame;
  const UW n = img_ctx.step_counter;
  if (n == 2) {
    const dsp_timer_mode_param_t timer{};
    set_video_timer_mode(&timer);
  }
  if (n == 5) {
    set_sensor_mode(16);
    if (const sensor_zoom_row* r = sensor_get_current_row())
      vin_set_window(r->window_x, r->window_y, r->window_x + r->window_width - 1u,
                     r->window_y + r->window_height - 1u);
  }
  if (n == 10) mw_recorder_cmd(0xba002038u, 0, 0);
  if (n >= 12 && leaving != 0 && f.exit_armed == 0) {
    f.exit_armed = 1;
    f.exit_target = n + 6;
  }
  if (f.exit_armed == 0) return 0;
  const UW t = f.exit_target;
  if (n == t) {
    const dsp_timer_mode_param_t timer{};
    set_video_timer_mode(&timer);
  }
  if (n == t + 3) img_restore_video_window();
  if (n == t + 10) {
    // The default layouts, on copies: the setters fit them to the window.
    aaa_tile_cfg ae = img_default_aeawb_tiles, af = img_default_af_tiles;
    img_set_aeawb_tiles(0xff, &ae);
    img_set_af_tiles(0xff, &af);
    mw_recorder_cmd(0xba00200bu, 0, 0);
    img_commit_state();
    f.exit_armed = 0;
  }
  return 0;
}

void img_hooks_set_defaults(void) {
  img_hooks = {aaa_algo_init, aaa_algo_run, img_still_capture_init, img_still_capture_step, still_misc_default};
}

// ------------------------------------------------------------ mode and state

int img_set_cur_mode(int mode) {
  g_mode.mode = static_cast<UB>(mode);
  const bool camera = mode == 1 || (mode >= 3 && mode <= 6) || (mode >= 8 && mode <= 14) || mode == 16;
  if (camera) {
    img_vdsp_callback_enable(1);
    img_apply_style_presets(img_tuning_table(img_tuning::style), 1);  // the mode's AE records
    // The sensor now runs the new mode: the zoom takes that mode's table,
    // its last step and its Bayer/extra kind.
    img_dzoom_load_tables();
    return 0;
  }
  if (mode == 0) return 0;
  if (mode >= 100 && mode <= 131) {
    img_vdsp_callback_enable(0);
    g_mode.byte1 = g_mode.byte2 = 0;
    return 0;
  }
  return -1;
}

int img_get_cur_mode(void) { return g_mode.mode; }

// The image context's pipeline state, its requested sub-state and the
// capture flags: a caller that started a capture waits on the sub-state
// for the recorder's request back to preview.
int img_get_mode_info(UB* mode, UB* second, UH* word) {
  if (mode != nullptr) *mode = img_ctx.pipeline_state;
  if (second != nullptr) *second = img_ctx.pipeline_substate;
  if (word != nullptr) *word = img_ctx.capture_flags;
  return 0;
}

int img_set_pipeline_state(int a, int b) {
  const UB st = static_cast<UB>(a);
  img_ctx.pipeline_substate = st;
  g_mode.byte1 = static_cast<UB>(b);
  if (st == 5) g_mode.byte2 = static_cast<UB>(b);
  // A request for another state during a capture is kept: the request that
  // follows it (the recorder refused the picture and its owner asks again)
  // must not hide that this capture is to end.
  FrameRecord& f = g_frame;
  const bool capturing = img_ctx.pipeline_state == 4 && frames_stepped();
  if (capturing && st != 4) {
    f.left = 1;
    f.again = 0;  // the last request holds
  }
  if (st == 4 && capturing && f.left != 0) {
    // The running capture keeps its flags to its end; the new one takes
    // these when it starts.
    f.again = 1;
    f.again_flags = static_cast<UH>(b);
  } else if (st == 4) {
    img_ctx.capture_flags = static_cast<UH>(b);
    if (img_ctx.pipeline_state == 1 || img_ctx.pipeline_state == 2) start_capture();
  }
  // The recorder hears of the state when it is asked for: its waits for
  // each state are timed from the request, not from the frame that takes it.
  static constexpr UW kNotice[6] = {0xba000041u, 0xba000042u, 0xba000043u, 0, 0xba000045u, 0xba000046u};
  if (st <= 5 && kNotice[st] != 0) notice(kNotice[st]);
  // A capture nothing steps here is asked for now (raw capture, kind 0): any still or bad-pixel
  // detection picture while no camera mode steps the frames (no video
  // source chosen yet; the camera's recorders run in the mode of the source
  // the application chose, where captures are stepped). A raw encode takes
  // the DSP's raw picture and asks for none.
  const bool raw_encode = (b & 3) == 2;
  if (st == 4 && !raw_encode && !frames_stepped()) img_raw_capture_start(0);
  if (frames_stepped()) {
    if (img_ctx.pipeline_state == 0 && st != 0) {
      img_ctx.pipeline_state = st;
      img_ctx.step_counter = 0;
      g_frame.left = g_frame.again = 0;
      img_vdsp_callback_enable(1);
    }
    return 0;
  }
  img_ctx.pipeline_state = st;
  return 0;
}

int img_commit_state(void) {
  if (img_ctx.pipeline_substate != img_ctx.pipeline_state && !dzoom_busy()) {
    img_ctx.pipeline_state = img_ctx.pipeline_substate;
    img_ctx.step_counter = 0;
    g_frame.left = g_frame.again = 0;  // a request kept for the last state
  }
  return 0;
}

// ------------------------------------------------------------ buffers

img_vig_grids_t img_vig_grid_sizes(UH w, UH h) {
  img_vig_grids_t g{};
  g.cols[0] = static_cast<UH>(w / 64 + 1 + (w % 64 != 0 ? 1 : 0));
  g.rows[0] = static_cast<UH>(h / 64 + 1 + (h % 64 != 0 ? 1 : 0));
  for (int k = 1; k < 3; ++k) {
    g.cols[k] = static_cast<UH>((g.cols[k - 1] + 1) / 2 + 1);
    g.rows[k] = static_cast<UH>((g.rows[k - 1] + 1) / 2 + 1);
  }
  return g;
}

int img_stat_buffers_init(void) {
  img_ctx.color_select = 0;
  // Once a run: whatever a board before this one left is not ours.
  bpc_reset();
  img_bad_pixel_alloc();
  std::memset(g_vig.gains, 0x80, sizeof g_vig.gains);
  std::memset(g_vig.in_use, 0, sizeof g_vig.in_use);
  sensor_mode_info cal{};
  sensor_get_mode_info(0, &cal);
  const img_vig_grids_t g = img_vig_grid_sizes(static_cast<UH>(cal.window_width), static_cast<UH>(cal.window_height));
  for (int k = 0; k < 3; ++k) {
    const int n = g.cols[k] * g.rows[k];
    g_vig.grid_bytes[static_cast<std::size_t>(k)] = n <= IMG_VIG_GAIN_BYTES ? n : 0;
    for (int ch = 0; ch < 4; ++ch) {
      // Once a run, at the manager start; a table the pool cannot give
      // stays on a unity buffer.
      VP b = nullptr;
      UB*& t = g_vig.grid[k][ch];
      t = n <= IMG_VIG_GAIN_BYTES && pget_mpl(HEAP_MPLID, n, &b) == E_OK && b != nullptr ? static_cast<UB*>(b)
                                                                                         : g_vig.gains[ch];
      std::memset(t, 0x80, std::min(n, IMG_VIG_GAIN_BYTES));
      // A shared unity buffer takes no table.
      if (t == g_vig.gains[ch]) g_vig.grid_bytes[static_cast<std::size_t>(k)] = 0;
    }
  }
  // The sensor kind and its two input bytes (resolution, Bayer pattern);
  // the main sensor's progressive input is what a mode entry sends.
  sensor_mode_cfg cfg{};
  if (sensor_get_mode_config(&cfg) == 0) {
    img_ctx.sensor_kind = cfg.cfg1;
    img_ctx.sensor_bytes[0] = cfg.cfg2;
    img_ctx.sensor_bytes[1] = cfg.cfg3;
  }
  std::memset(img_ctx.sensor_input, 0, sizeof img_ctx.sensor_input);
  img_ctx.sensor_input[1] = 1;
  img_ctx.sensor_input[2] = img_ctx.sensor_bytes[0];
  img_ctx.sensor_input[3] = img_ctx.sensor_bytes[1];
  if (img_ctx.stat_enables[0] != 0 || img_ctx.stat_enables[1] != 0 || img_ctx.stat_enables[2] != 0)
    img_ctx.aaa_any_enabled = 1;
  return 0;
}

void* img_stat_block(void) { return g_vig.in_use; }

UB* img_vig_grid_buffer(int size, int channel, int* bytes) {
  if (size < 0 || size > 2 || channel < 0 || channel > 3) return nullptr;
  if (bytes != nullptr) *bytes = g_vig.grid_bytes[static_cast<std::size_t>(size)];
  return g_vig.grid[static_cast<std::size_t>(size)][static_cast<std::size_t>(channel)];
}

const UB* img_vig_grid_table(int size, int channel) {
  if (size < 0 || size > 2 || channel < 0 || channel > 3) return nullptr;
  return g_vig.grid[size][channel];
}

// ------------------------------------------------------------ statistics

int img_dump_aaa_stat(const UB* blk) {
  if (blk == nullptr) return -1;
  const aaa_tile_cfg& c = img_ctx.aeawb_video;
  const int rows = c.num_row & 0xff, cols = c.num_col & 0xff;
  printk("width = %d, height = %d, rows = %d, columns = %d y-shift=%d", c.tile_width, c.tile_height, rows, cols,
         c.y_shift);
  aaa_histogram hist{};
  std::memcpy(&hist, blk + AAA_HISTOGRAM_OFFSET, sizeof hist);
  const UW* const bins[4] = {hist.y, hist.r, hist.g, hist.b};
  const int n = std::min(rows * cols, IMG_MAX_TILES);
  auto y = [blk](int t) { return static_cast<unsigned>(blk[12 * t + 4]); };  // taken as a byte
  printk("y sum");
  int t = 0;
  for (; t + 8 <= n; t += 8)
    printk("%4x %4x %4x %4x %4x %4x %4x %4x", y(t), y(t + 1), y(t + 2), y(t + 3), y(t + 4), y(t + 5), y(t + 6),
           y(t + 7));
  for (; t < n; ++t) printk("%4x ", y(t));
  static constexpr const char* kNames[4] = {"y_histogram \n", "r_histogram \n", "g_histogram \n", "b_histogram \n"};
  for (int h = 0; h < 4; ++h) {
    printk("%s", kNames[h]);
    const UW* b = bins[h];
    for (int i = 0; i < 64; i += 8)
      printk("%8x %8x %8x %8x %8x %8x %8x %8x", static_cast<unsigned>(b[i]), static_cast<unsigned>(b[i + 1]),
             static_cast<unsigned>(b[i + 2]), static_cast<unsigned>(b[i + 3]), static_cast<unsigned>(b[i + 4]),
             static_cast<unsigned>(b[i + 5]), static_cast<unsigned>(b[i + 6]), static_cast<unsigned>(b[i + 7]));
  }
  return 0;
}

void img_set_hist_dump(int on) { g_frame.hist_dump = static_cast<UB>(on != 0); }

int img_stat_step(void) {
  img_aaa_result_t& r = img_aaa_result;
  for (auto m : kRequests) r.*m = 0;
  FrameRecord& f = g_frame;
  if (img_ctx.aaa_any_enabled != f.stat_switch) {
    f.stat_switch = img_ctx.aaa_any_enabled;
    img_set_aaa_stat_on(f.stat_switch);
  }
  if (f.still_inited == 0) {
    // The still tasks and handlers, once, before the first statistics.
    f.still_inited = 1;
    if (img_hooks.still_init != nullptr) img_hooks.still_init();
  }
  if (f.stat_switch == 0) return 0;
  img_fetch_aaa_stat(f.block);
  if (img_ctx.pipeline_state == 3) std::memcpy(f.preflash, f.block, sizeof f.preflash);
  if (f.hist_dump != 0) img_dump_aaa_stat(f.block);
  if (img_hooks.aaa_run != nullptr) img_hooks.aaa_run(&img_ctx, &r);
  if (img_wait_vdsp_sync() != 1) return 0;
  if (r.lens_req == 1) lens_move_to(r.lens_pos);
  img_update_slow_shutter_level(img_ctx.pipeline_state, &r.exp_video);
  img_slowshutter_step();
  if (img_write_exposure_aligned(r.exp_req, &r.exp_video) != 0) r.wb_req = 1;
  if (r.wb_req == 1 || r.exp_req == 1) img_set_wb_gain(1, r.wb_video);
  apply_requests(r);
  return 0;
}

namespace {

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<UW>(t.ltime);
}

// Pipeline state 3: the exposure of the preflash at its first frame, the
// video exposure back once the flash was measured, then the still.
void preflash_frame() {
  FrameRecord& f = g_frame;
  ++img_ctx.step_counter;
  if (img_ctx.step_counter == 1) {
    img_ctx.preflash_state = 1;
    sensor_agc_limits lim{};
    sensor_get_agc_range(&lim);
    sensor_shutter_info si{};
    sensor_get_shutter_info(&si);
    img_exposure_t e{};
    img_get_exposure(1, &e);
    f.preflash_exp = e;
    f.kept_shutter = e.shutter;
    f.kept_agc = e.agc;
    // The preflash runs at 1/60 s; the AGC makes up the shutter's change
    // (shutter steps per gain row; none when the constants give 0).
    const W q = lim.rows_per_doubling != 0 ? si.index_per_ev / lim.rows_per_doubling : 0;
    const UH shutter = si.idx_1_60;
    if (q != 0) {
      const W agc = W{e.agc} + (W{f.kept_shutter} - W{shutter}) / q;
      e.agc = static_cast<UH>(std::clamp<W>(agc, 0, 0xffff));
    }
    e.shutter = shutter;
    img_set_exposure(1, &e);
    printk("preflash time start %d", static_cast<int>(now_ms()));
  } else if (img_ctx.preflash_state == 6) {
    img_stat_step();
    img_ctx.pipeline_substate = 4;
    img_ctx.preflash_state = 0;
    printk("preflash time end %d", static_cast<int>(now_ms()));
    img_exposure_t e = f.preflash_exp;
    e.shutter = f.kept_shutter;
    e.agc = f.kept_agc;
    img_set_exposure(1, &e);
  }
  img_commit_state();
}

// The AE flash parameters' preflash pulse (loop turns / 100) of the 3A
// code's shipped table.
constexpr UW kPreflashPulse = 8;
constexpr std::uint32_t kGpioBank0 = 0x70009000u;

// A busy wait of n turns, each one read of GPIO bank 0's data register.
void spin(UW n) {
  for (UW i = 0; i < n; ++i) (void)readl(kGpioBank0);
}

bool clock_fast() {
  const UW hz = get_core_freq();
  return hz == 180000000u || hz == 135000000u;
}

UW preflash_luma(UB* copy_tiles) {
  img_fetch_aaa_stat(g_frame.block);
  if (copy_tiles != nullptr) std::memcpy(copy_tiles, g_frame.block, IMG_PREFLASH_TILES * 12);
  img_refresh_tile_stat();
  UH mx = 0, mn = 0, mean = 0;
  img_get_tile_y_range(&mx, &mn, &mean);
  return mean;
}

}  // namespace

void preflash_step(void) {
  if (img_ctx.pipeline_state != 3) return;
  const bool fast = clock_fast();
  switch (img_ctx.preflash_state) {
    case 1:
      sensor_strobe_config(1);
      sensor_strobe_enable(0);
      img_ctx.preflash_state = 2;
      break;
    case 2: img_ctx.preflash_state = 3; break;
    case 3: {
      if (!fast) {
        UW hw = 0;
        AMP_system_cmd(0xb0000002u, reinterpret_cast<VP_INT>(&hw), 0);
        UW wait = 29;
        if (hw == 0x303u && img_ctx.strobe_sel == 1) wait = 30;
        if (hw == 0x303u && img_ctx.strobe_sel == 2) wait = 35;
        dly_tsk(wait);
        sensor_strobe_enable(1);
        spin(kPreflashPulse * 100);
        sensor_strobe_enable(0);
      }
      img_ctx.preflash_state = 4;
      printk("------------------------------------------------------------------1 Y value before preflash %d",
             static_cast<int>(preflash_luma(nullptr)));
      break;
    }
    case 4: {
      sensor_board_wiring wr{};
      sensor_get_board_wiring(&wr);
      const UB line = wr.entry[0][1];
      // Without a strobe line there is nothing to pulse.
      if (fast && (line == 9 || line == 10)) {
        const std::uint32_t bit = line == 10 ? 0x400u : 0x200u;
        loc_cpu();
        const std::uint32_t data = readl(kGpioBank0);
        writel(kGpioBank0 + 0x28, readl(kGpioBank0 + 0x28) | bit);
        writel(kGpioBank0, data | bit);
        spin(kPreflashPulse * 100);
        writel(kGpioBank0, data);
        unl_cpu();
      }
      img_ctx.preflash_state = 5;
      printk("------------------------------------------------------------------2 Y value before preflash %d",
             static_cast<int>(preflash_luma(nullptr)));
      break;
    }
    case 5:
      sensor_strobe_config(1);
      sensor_strobe_enable(0);
      dly_tsk(5);
      {
        const UW y = preflash_luma(g_frame.preflash_tiles);
        printk("------------------------------------------------------------------3 Y value of preflash %d",
               static_cast<int>(y));
      }
      img_ctx.preflash_state = 6;
      break;
    default: break;
  }
}

const UB* img_preflash_tiles(void) { return g_frame.preflash_tiles; }

int img_frame_step(UW tag) {
  const bool late_still = img_ctx.pipeline_state == 4 && img_ctx.step_counter >= 3;
  if (tag != img_ctx.frame_tag && !late_still) return 0;
  switch (img_ctx.pipeline_state) {
    case 0: stopped_frame(); break;
    case 1: video_frame(); break;
    case 2: capture_frame(); break;
    case 3: preflash_frame(); break;
    case 4: still_frame(); break;
    case 5: timer_frame(); break;
    default: break;
  }
  return 0;
}

UB img_frame_burst_running(void) { return g_frame.burst_running; }

UB img_frame_capture_left(void) { return g_frame.left; }

void img_aaa_script_push(const img_aaa_result_t& r) { g_script.push_back(r); }
void img_aaa_script_clear(void) { g_script.clear(); }

void img_frame_reset(void) {
  g_frame = FrameRecord{};
  for (auto& size : g_vig.grid) size.fill(nullptr);
  g_vig.grid_bytes.fill(0);
  g_mode = ModeState{};
  g_script.clear();
  img_aaa_result = img_aaa_result_t{};
  img_hooks_set_defaults();
}

// ------------------------------------------------------------ mode entry

int img_pipeline_mode_setup(void) {
  FrameRecord& f = g_frame;
  const bool zoom_step = dzoom_busy();
  if (f.still_inited == 0) {
    f.still_inited = 1;
    if (img_hooks.still_init != nullptr) img_hooks.still_init();
  }
  const int mode = img_get_cur_mode();
  if (mode != f.last_mode && img_ctx.aaa_enable[0] == 1) f.aaa_inited = 0;
  f.last_mode = static_cast<UB>(mode);
  if (mode >= 1 && mode <= 19) {
    if (f.aaa_inited == 0) {
      f.aaa_inited = 1;
      if (img_hooks.aaa_init != nullptr) img_hooks.aaa_init(0);
      img_ctx.dgain = 0x400;
      img_select_style(img_ctx.style);
    }
    f.running = 1;
    const bool given = bpc_use_given_exposure();
    if (!given) img_set_black_level(img_ctx.black_level);
    if (!zoom_step) img_unpack_bad_pixel_map(img_ctx.pipeline_state);
    img_dsp_sensor_input(img_ctx.sensor_input);
    img_dsp_nodelay_enable(DSP_NODELAY_WB);
    img_set_wb_gain(1, img_ctx.wb_video);
    if (img_ctx.vig_enable[0] != 0) {
      if (img_ctx.vig_enable[2] != 0) img_vig_extract_cal();
      img_set_vignette_compensation(1, nullptr);
    }
    if (!zoom_step && !given) img_set_exposure(1, &img_ctx.exp_video);
    img_dsp_rgb_to_rgb(img_ctx.cc_cur);
    img_rgb_to_yuv_t yuv{};
    static_assert(sizeof yuv == sizeof img_ctx.yuv_cur);
    std::memcpy(&yuv, img_ctx.yuv_cur, sizeof yuv);
    img_dsp_rgb_to_yuv(&yuv);
    // The setters check a layout in place: they work on copies.
    const UB st = img_ctx.pipeline_state;
    aaa_tile_cfg ae = st == 4 ? img_ctx.aeawb_still : img_ctx.aeawb_cur;
    aaa_tile_cfg af = img_ctx.af_video;
    img_set_aeawb_tiles(st, &ae);
    img_set_af_tiles(st, &af);
    img_dsp_gamma(img_ctx.curve_cur);
    if (img_ctx.aaa_any_enabled != 0) img_set_aaa_stat_on(1);
    f.stat_switch = img_ctx.aaa_any_enabled;
    if (iav_get_dsp_op_mode() == 0) img_resend_filters();
    f.setup_done = 1;
  }
  img_rest_call("aaa_params_loaded", 0, 0);
  return 0;
}

// ------------------------------------------------------------ raw encode

namespace {
img_raw_enc_param_t g_raw_enc{};
}  // namespace

img_raw_enc_param_t& img_raw_enc_param(void) { return g_raw_enc; }

int img_raw_encode_step(UW n) {
  std::uint32_t raw = 0, raw_pitch = 0, raw_w = 0, raw_h = 0;
  iav_get_raw_pic_info(&raw, &raw_pitch, &raw_w, &raw_h);
  int done = 0;
  if (n == 1) {
    printk("=== raw encode 1st vsync ===");
    const UB input[12] = {4, 1, img_ctx.sensor_bytes[0], img_ctx.sensor_bytes[1], 0, 0, 0, 0, 0, 0, 0, 0};
    img_dsp_sensor_input(input);
    img_dsp_rgb_to_rgb(img_ctx.cc_cur);
    img_ctx.raw_seen = 1;
    const int st = img_ctx.pipeline_state;
    img_set_rgb_to_yuv(st, st == 4 ? img_ctx.yuv_src_still : img_ctx.yuv_src_video);
    UB sat[2] = {static_cast<UB>(img_ctx.dgain_sat), static_cast<UB>(img_ctx.dgain_sat >> 8)};
    img_dsp_dgain_sat_level(sat);
    img_dsp_luma_sharpness(img_ctx.luma_sharp);
    img_dsp_luma_direction(&img_ctx.luma_dir);
    img_dsp_chroma_median(&img_ctx.chroma_median);
    img_dsp_cfa_noise(img_ctx.cfa_noise);
    img_dsp_gamma(img_ctx.curve_cur);
  } else if (n == 3) {
    // The DSP's raw picture is what gets encoded: the record follows it.
    img_raw_enc_param_t& p = g_raw_enc;
    p.luma = raw;
    p.chroma = 0;
    p.pitch = p.chroma_pitch = static_cast<UH>(raw_pitch);
    p.width = static_cast<UH>(raw_w);
    p.height = static_cast<UH>(raw_h);
    mw_recorder_cmd(0xba002032u, 0, reinterpret_cast<VP_INT>(&p));
    notice(0xba000045u);
  } else if (n >= 5) {
    // A capture that came in past its frames ends rather than running on.
    done = 1;
  }
  printk("VD: %d RAW addr: 0x%08x", static_cast<int>(n), static_cast<unsigned>(raw));
  printk("DSP_ENC_OP_Mode is %d, DSP_ENC_STATE is %d", iav_get_encode_op_mode(), iav_get_encode_state(0));
  std::uint32_t y = 0, uv = 0, pitch = 0;
  iav_get_encode_pic_info(&y, &uv, &pitch);
  printk("Y addr: 0x%08x", static_cast<unsigned>(y));
  printk("UV addr: 0x%08x", static_cast<unsigned>(uv));
  printk("YUV pitch: 0x%08x", static_cast<unsigned>(pitch));
  return done;
}
