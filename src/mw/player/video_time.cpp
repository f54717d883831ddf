// Where the video decoder is: the DSP's 31-bit presentation time extended
// to a 64-bit decoder time, the pictures one shown picture advances at a
// scan speed, and the wait for the picture a start asked for.
#include <algorithm>
#include <cstdint>

#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/mode_api.h"
#include "mw/deps.h"
#include "mw/registry.h"
#include "plyr_cavlc.h"
#include "video.h"

namespace {

// Turns short decoder timestamps into long ones with a base and a 2-bit epoch kept in g_ext, which
// every read through plyr_video_get_cur_vpts shares. That state needs seeding with plyr_vpts_start
// before extended times mean anything. The waits poll without storing into it, while a stop reads
// with update on and saves the result as the resume point. Scan speed becomes a picture count,
// then a span of ticks, then a window that the polled time is tested against.
constexpr std::uint32_t kEpochSpan = 0x20000000u;
constexpr std::uint32_t kLow29 = kEpochSpan - 1;
constexpr std::uint32_t kTime31 = 0x7fffffffu;
constexpr int kWaitPolls = 5000;

plyr_vpts_ext g_ext{};
// Equal reads of the paused decoder's time, over every pause so far.
int g_settle_count = 0;

// Bits 29 and 30 of a time, so 0 to 3: 0x20000000 gives 1, and 0x80000000 gives 0 again.
std::uint32_t epoch_of(std::uint64_t t) { return static_cast<std::uint32_t>(t >> 29) & 3u; }

}  // namespace

plyr_vpts_ext& plyr_video_vpts_ext(void) { return g_ext; }

// Leaves the low 29 bits of base zero, so adding the low bits of a later read can never carry into
// the epoch.
void plyr_vpts_start(plyr_vpts_ext& x, std::uint64_t t) {
  x.epoch = epoch_of(t);
  x.base = t & ~std::uint64_t{kLow29};
}

// Moves at most one epoch per call, so updating reads must come more often than the time crosses a
// span of 0x20000000. Forward from epoch 3 with base 0x60000000, a read of 5 gives epoch 0, base
// 0x80000000 and the result 0x80000005.
std::uint64_t plyr_vpts_extend(plyr_vpts_ext& x, std::uint32_t t, bool update, std::uint32_t direction) {
  if (update && epoch_of(t) != x.epoch) {
    if (direction == 0) {
      x.base += kEpochSpan;
      x.epoch = (x.epoch + 1) & 3u;
    } else {
      x.base -= kEpochSpan;
      // Adding 3 modulo 4 steps back by one without going negative: epoch 0 becomes 3.
      x.epoch = (x.epoch + 3) & 3u;
    }
  }
  return x.base + (t & kLow29);
}

std::uint64_t plyr_video_get_cur_vpts(int no_update, void* ctx) {
  const std::uint32_t state = plyr_video_get_state(ctx);
  if (state == 0 || state == 2) return PLYR_NO_TIME;
  const std::uint32_t t = get_latest_pts();
  if (t == 0xffffffffu) return PLYR_NO_TIME;
  return plyr_vpts_extend(g_ext, t, no_update == 0, plyr_video_get_direction(ctx));
}

// Speed has 8 fraction bits, so 0x100 is normal speed and the fraction is dropped. With m 3, n 15
// and ni 30, speed 2 gives 3 because 2 does not divide 3, speed 8 gives 15 because it is below 9,
// and speed 16 gives 30.
std::uint32_t plyr_video_frames_per_step(std::uint32_t m, std::uint32_t n, std::uint32_t ni, std::uint32_t speed,
                                         void*) {
  if (speed <= 0x100) return 1;
  const std::uint32_t s = speed >> 8;
  if (s <= m) return m % s == 0 ? s : m;
  if (n * 3 / 5 > s) return n;
  // A clip without an IDR interval: every picture of the step is decoded.
  if (ni == 0) return s;
  if (s < ni) return ni;
  // Goes to the next multiple strictly above s, even when s is itself a multiple: with ni 30, both
  // 30 and 32 give 60.
  return (s / ni + 1) * ni;
}

std::uint32_t plyr_video_step_span(void* ctx) {
  const plyr_video_ctx& v = plyr_video_of(ctx);
  const fmt_movie_t* m = v.dmx.movie;
  if (m == nullptr) return v.frame_period;
  const plyr_speed_hdlr_t rule = v.get_demux_speed_hdlr ? v.get_demux_speed_hdlr : plyr_video_frames_per_step;
  // A registered rule replaces the default one entirely. Its third argument is the IDR distance in
  // pictures, not in groups.
  return v.frame_period * rule(m->M, m->N, m->N * m->idr_interval, v.speed, ctx);
}

// The list can only widen the span, never narrow it. Codes 0 and 1 stand for 29 and 59, rounded
// down so that the period comes out long: 3104 and 1526 ticks.
std::uint32_t plyr_video_target_span(std::uint32_t frame_period, std::uint32_t step, const std::uint8_t* rates,
                                     int n_rates) {
  std::uint32_t span = frame_period * step;
  for (int i = 0; i < n_rates; ++i) {
    const std::uint32_t fps = rates[i] == 0 ? 29u : rates[i] == 1 ? 59u : rates[i];
    span = std::max(span, 90000u / fps + 1u);
  }
  return span;
}

// The span lies on the side the scan moves towards, with half a period of slack at both ends. For
// target 9000, period 3003 and span 3003, forward gives 7499 to 13504 and reverse gives 4496 to
// 10501.
plyr_target_window plyr_video_target_window(std::uint32_t target, std::uint32_t frame_period, std::uint32_t span,
                                            std::uint32_t direction) {
  const std::uint32_t t = target & kTime31;
  const std::uint32_t h = frame_period / 2;
  plyr_target_window w{};
  // Short-period clips may jump past the exact window: only the near edge counts.
  w.lower_only = frame_period < 1501;
  if (direction == 0) {
    // The low edge would wrap below zero here, so any time is accepted instead.
    w.any = t < h;
    w.lo = w.any ? 0 : t - h;
    w.hi = t + span + h;
  } else {
    w.any = t < span + h;
    w.lo = w.any ? 0 : t - span - h;
    w.hi = t + h;
  }
  return w;
}

bool plyr_video_target_hit(const plyr_target_window& w, std::uint32_t cur, std::uint32_t direction) {
  if (w.any) return true;
  if (w.lower_only) return direction == 0 ? cur >= w.lo : cur <= w.hi;
  return cur >= w.lo && cur <= w.hi;
}

// Here ex is a time that must not count as a hit. The last time read is returned on a miss too, so
// the result alone does not tell the two apart.
std::uint32_t plyr_video_wait_target_vpts(std::uint32_t ex, std::uint64_t target, std::uint32_t span, void* ctx) {
  plyr_video_ctx& v = plyr_video_of(ctx);
  const std::uint32_t t = static_cast<std::uint32_t>(target) & kTime31;
  const std::uint32_t h = v.frame_period / 2;
  const std::uint32_t gap = ex > t ? ex - t : t - ex;
  // When ex is within half a period of the target, excluding it could reject the very picture
  // waited for, so the exclusion is lifted.
  if (gap <= h) ex = 0xffffffffu;
  const std::uint32_t dir = plyr_video_get_direction(ctx);
  const plyr_target_window w = plyr_video_target_window(t, v.frame_period, span, dir);
  std::uint32_t cur = 0;
  for (int i = 0; i < kWaitPolls; ++i) {
    const std::uint64_t now = plyr_video_get_cur_vpts(1, ctx);
    cur = static_cast<std::uint32_t>(now) & kTime31;
    if (now != PLYR_NO_TIME && plyr_video_target_hit(w, cur, dir) && (cur & kLow29) != (ex & kLow29)) {
      printk(
          "PLYR_VIDEO: hit target vpts %lld (range is %lld ~ %lld), cur "
          "vpts is %lld. ex %d",
          static_cast<long long>(t), static_cast<long long>(w.lo), static_cast<long long>(w.hi),
          static_cast<long long>(cur), static_cast<int>(ex & kTime31));
      return cur;
    }
    dly_tsk(1);
  }
  printk(
      "PLYR_VIDEO: miss target vpts %lld (range is %lld ~ %lld), cur vpts "
      "is %lld. ex %d",
      static_cast<long long>(t), static_cast<long long>(w.lo), static_cast<long long>(w.hi),
      static_cast<long long>(cur), static_cast<int>(ex & kTime31));
  mw_player_cmd(0xc0000423u, static_cast<plyr_pipe_ctx*>(ctx)->head.player, 0);
  return cur;
}

int plyr_video_stop_decode(int flag, void* ctx) {
  plyr_video_ctx& v = plyr_video_of(ctx);
  const std::uint32_t state = plyr_video_get_state(ctx);
  if (state == 0 || state == 2) return 0;
  // A decoder with no time yet showed nothing: the old resume point stays.
  const std::uint64_t now = plyr_video_get_cur_vpts(0, ctx);
  // The time is read before the feed and the decoder are stopped, and the demuxer is synchronised
  // only after the idle wait.
  if (now != PLYR_NO_TIME) v.resume_vpts = now;
  plyr_video_demux_stop_feed(ctx);
  if (v.sw_decode != 0) plyr_cavlc_worker_stop();
  if (flag == 0) {
    stop_h264_decode(0);
    plyr_wait_dsp_idle();
  } else {
    stop_h264_decode(1);
    plyr_wait_dec_idle();
  }
  plyr_video_demux_sync(ctx);
  return 0;
}

void plyr_video_wait_dsp_run(void) {
  for (int i = 0; i < kWaitPolls; ++i) {
    if (iav_get_decode_state() == DEC_H264DEC_STATE) return;
    dly_tsk(1);
  }
  printk("PLYR_VIDEO: Cannot wait dsp start!!");
}

void plyr_video_wait_pause_settle(void) {
  std::uint32_t prev = 0;
  for (int i = 0; i < kWaitPolls; ++i) {
    const std::uint32_t t = get_latest_pts();
    if (t == prev) ++g_settle_count;
    prev = t;
    if (g_settle_count >= 2) return;
    dly_tsk(17);
  }
  printk("PLYR_VIDEO: Cannot wait dsp pause!!");
}

// Tries a short wait of 200 polls around the target first, and falls back to posting a demux
// message and the longer target wait.
std::uint32_t plyr_video_wait_resume_vpts(std::uint32_t ex, std::uint64_t target, void* ctx) {
  plyr_video_ctx& v = plyr_video_of(ctx);
  const std::uint32_t t = static_cast<std::uint32_t>(target) & kTime31;
  const std::uint32_t gap = ex > t ? ex - t : t - ex;
  if (gap <= 100) ex = 0xffffffffu;
  // For target 9000 and period 3003 the window is 8900 to 105196.
  const std::uint32_t hi = t + 32 * v.frame_period + 100;
  const std::uint32_t lo = t < 100 ? 0 : t - 100;
  std::uint32_t cur = 0;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t now = plyr_video_get_cur_vpts(1, ctx);
    cur = static_cast<std::uint32_t>(now) & kTime31;
    if (now != PLYR_NO_TIME && cur >= lo && cur <= hi && cur != ex) {
      printk("PLYR_VIDEO: hit resume vpts %lld (range is %lld ~ %lld), cur vpts is %lld.", static_cast<long long>(t),
             static_cast<long long>(lo), static_cast<long long>(hi), static_cast<long long>(cur));
      return cur;
    }
    dly_tsk(1);
  }
  printk("PLYR_VIDEO: miss resume vpts %lld (range is %lld ~ %lld), cur vpts is %lld. feed video",
         static_cast<long long>(t), static_cast<long long>(lo), static_cast<long long>(hi),
         static_cast<long long>(cur));
  plyr_post_demux_msg(0x50000000u, 0x18, 0);
  // The speed is raised to 16 times only so that plyr_video_step_span yields a wide window. It
  // must be put back after the wait, since the context keeps it.
  const std::uint32_t saved = v.speed;
  v.speed = 0x1000;
  cur = plyr_video_wait_target_vpts(ex, target, plyr_video_step_span(ctx), ctx);
  v.speed = saved;
  return cur;
}

// A null handler is refused and the earlier one stays, so the built-in rule cannot be restored
// through this call.
int plyr_video_register_get_demux_speed_hdlr(plyr_speed_hdlr_t hdlr, void* ctx) {
  if (hdlr == nullptr) {
    printk("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL");
    return -1;
  }
  plyr_video_of(ctx).get_demux_speed_hdlr = hdlr;
  return 0;
}
