// The video player's demultiplexer: joins a clip, its split files or a
// playlist's clips into one timeline of segments, feeds the decoder's
// bitstream buffer through the clip's demuxer when the DSP asks for data,
// crosses segments both ways and tells the flow-control task about the end
// of the stream, the end of a playlist item and decoder errors.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/cavlc.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/fmt_conv.h"
#include "mw/registry.h"
#include "pipes.h"
#include "plyr_cavlc.h"
#include "video.h"

namespace {

// Length in UTF-16 units of the names handed to the playlist and split-file calls; the local
// buffers have two units more, zeroed, so a full name still ends.
constexpr int kNameChars = 64;

// Feeding stops while the pipeline's generation is ahead of the accepted one.
std::uint32_t g_generation = 1;
// Starts one behind g_generation, so feed() does nothing until plyr_video_demux_sync has been
// handled.
std::uint32_t g_accepted = 0;
// Result of the latest explicit_feed, read through plyr_video_demux_last_feed. The feeds the DSP
// asks for do not touch it.
int g_last_feed = 0;

template <typename T>
VP_INT w(T* p) {
  return reinterpret_cast<VP_INT>(p);
}

plyr_video_demux_part& dmx(void* ctx) { return plyr_video_of(ctx).dmx; }
std::int32_t player_of(void* ctx) { return static_cast<plyr_pipe_ctx*>(ctx)->head.player; }

// Converts the index of the last of the given pictures. The zero check keeps frames - 1 from
// wrapping.
std::uint64_t frames_time(const fmt_movie_t* m, std::uint32_t frames) {
  if (m == nullptr || frames == 0 || m->rate == 0) return 0;
  return fmt_video_frames_to_pts(m, frames - 1);
}
// n counts from 1 and the segment must exist, as its movie record is read without a check.
std::uint64_t seg_end(const plyr_video_demux_part& d, int n) {
  return d.vstart[static_cast<std::size_t>(n - 1)] + frames_time(d.seg[static_cast<std::size_t>(n - 1)],
                                                                  d.seg[static_cast<std::size_t>(n - 1)]->vcfno);
}

// Length of one audio frame in 90 kHz ticks. The numerators are samples per frame times 90000, for
// 1536, 2041 and 1024 samples; at 48000 Hz the last gives 1920. No audio gives 0, an unknown
// sample rate 1.
std::uint64_t audio_frame_ticks(const fmt_movie_t* m) {
  if (m->audio_fmt == 0) return 0;
  if (m->sample_rate == 0) return 1;
  if (m->audio_fmt == 0x2000u) return 138240000u / m->sample_rate;
  if (m->audio_fmt == 0x11u) return 183690000u / m->sample_rate;
  return 92160000u / m->sample_rate;
}

// The two words travel in a pool block that passes to the receiver once the post succeeds; it is
// released here only when the post fails. With the pool empty the message still goes out, with a
// null parameter.
void post_flow(void* ctx, std::uint32_t code, std::uint32_t w0, std::uint32_t w1) {
  auto* p = static_cast<std::uint32_t*>(plyr_mpl_get(8));
  if (p != nullptr) {
    p[0] = w0;
    p[1] = w1;
  }
  if (plyr_post_msg(code, player_of(ctx), w(p)) != 0 && p != nullptr) plyr_mpl_rel(p);
}

void report_if_flagged(void* ctx) {
  const fmt_movie_t* m = dmx(ctx).movie;
  if (m != nullptr && (m->err == 1 || m->valid == 0)) plyr_post_msg(0xc0000423u, player_of(ctx), 0);
}

// Wakes the task that waits on PLYR_EV_DEMUX_DONE, as plyr_video_demux_sync does. A command whose
// sender waits must reach this on its failure paths too.
void ack() { plyr_set_flag(PLYR_EV_DEMUX_DONE); }

// Answers -1 while no segment is open, so callers need not check for one.
int process(plyr_video_demux_part& d, std::uint32_t cmd, VP_INT a, VP_INT b) {
  if (d.fmt == nullptr || d.fctx == nullptr) return -1;
  return d.fmt->process(d.fctx, cmd, a, b);
}

// Passes on the size of an average picture in 4096 byte units, at least 6. With brate 24000000,
// scale 1001 and rate 30000 a picture takes 100100 bytes, which gives 24 units.
void cluster_link(plyr_video_demux_part& d, bool on) {
  if (d.file == 0) return;
  if (!on) {
    AMP_system_cmd(0xb0000086u, static_cast<VP_INT>(d.file), 0);
    return;
  }
  const fmt_movie_t* m = d.movie;
  std::uint32_t units = 0;
  if (m->rate != 0) {
    const double frame = std::trunc(static_cast<double>(m->brate) / 8.0 * m->scale / m->rate);
    units = static_cast<std::uint32_t>(std::trunc(frame / 4096.0));
  }
  AMP_system_cmd(0xb0000085u, static_cast<VP_INT>(d.file), static_cast<VP_INT>(std::max(6u, units)));
}

// Opens d.movie, so enter_segment has to come first. The movie gets two fresh streams, one for the
// data and one for the file's tables, both living in d.
int open_segment(void* ctx) {
  plyr_video_ctx& v = plyr_video_of(ctx);
  plyr_video_demux_part& d = v.dmx;
  fmt_movie_t* m = d.movie;
  d.stream = STREAM_CONTEXT{};
  m->p_source.ops = d.stream_ops;
  m->p_source.handle = &d.stream;
  d.idx_stream = STREAM_CONTEXT{};
  m->p_idx.ops = d.stream_ops;
  m->p_idx.handle = &d.idx_stream;
  d.fctx = fmt_alloc_context();
  if (d.fctx == nullptr) return -1;
  d.fctx->kind = FMT_KIND_MOVIE;
  d.fctx->record = m;
  d.fctx->instance = nullptr;
  const int r = d.fmt->open(d.fctx);
  if (r < 0) {
    printk("plyr_video_demux_open_segment cannot open fmt");
    // A failed open is closed and released as well, and the cleared fctx turns later process and
    // close_segment calls into no-ops.
    d.fmt->close(d.fctx);
    fmt_release_context(d.fctx);
    d.fctx = nullptr;
    return r;
  }
  if (m->parsed == 0) d.fmt->process(d.fctx, 1, 0, 0);
  // Cleared first, so a stream that cannot name its file leaves 0 and cluster_link does nothing.
  d.file = 0;
  if (d.stream_ops != nullptr && d.stream_ops->get_param != nullptr)
    d.stream_ops->get_param(&d.stream, MW_STREAM_FILE_HANDLE, &d.file);
  cluster_link(d, true);
  // Lets feeding go on after a crossing: check_eos has set eos to 1 before it moves to the next
  // segment.
  d.eos = 0;
  return 0;
}

// The link is undone while the file handle is still known and before the format closes the file. A
// second call finds no context and returns.
void close_segment(plyr_video_demux_part& d) {
  if (d.fctx == nullptr) return;
  cluster_link(d, false);
  d.file = 0;
  d.fmt->close(d.fctx);
  fmt_release_context(d.fctx);
  d.fctx = nullptr;
}

// Makes segment n (1-based) current with its place on the timeline.
void enter_segment(plyr_video_demux_part& d, int n) {
  const auto i = static_cast<std::size_t>(n - 1);
  fmt_movie_t* m = d.seg[i];
  d.cur_seg = n;
  d.movie = m;
  // These offsets put the clip's own times on the joined timeline and must be set before
  // open_segment opens the clip.
  m->vdts_off = static_cast<std::int64_t>(d.vstart[i]);
  m->apts_start = d.astart[i];
  for (std::uint8_t k = 0; k < m->misc_count && k < 2; ++k) m->misc[k].dts = static_cast<std::int64_t>(d.vstart[i]);
  m->feed_mode = static_cast<std::uint32_t>(d.link[static_cast<std::size_t>(n)]);
}

// Picks the last segment that starts at least 100 ticks before the target and returns 1 only if
// that meant a change. With starts 0 and 900000, target 900050 stays in segment 1 and 900100 goes
// to segment 2.
int seek_segment(void* ctx, std::uint64_t target) {
  plyr_video_demux_part& d = dmx(ctx);
  if (d.seg_count <= 1) return 0;
  int n = 1;
  for (int k = 1; k <= d.seg_count; ++k)
    if (d.vstart[static_cast<std::size_t>(k - 1)] + 100 <= target) n = k;
  if (n == d.cur_seg) return 0;
  // The old segment must be closed before enter_segment replaces d.movie, because its context
  // still refers to that record.
  close_segment(d);
  enter_segment(d, n);
  open_segment(ctx);
  return 1;
}

bool remembered(const plyr_video_demux_part& d) {
  return d.rem_vdts_off != 0 || d.rem_vno != 0 || d.rem_ano != 0 || d.rem_acfno != 0;
}
void forget(plyr_video_demux_part& d) {
  d.rem_vdts_off = 0;
  d.rem_vno = 0;
  d.rem_ano = 0;
  d.rem_acfno = 0;
  d.rem_trick = 0;
}

// Used on resume, when video may have been fed further than the target. If the target lies in
// another segment, the feed counters are kept here and check_eos puts them back once feeding
// crosses into the segment they belong to.
void remember_position(void* ctx, std::uint64_t target) {
  plyr_video_demux_part& d = dmx(ctx);
  // A position still waiting to be restored is kept; the present counters would not show how far
  // the video really got.
  if (remembered(d) || d.movie == nullptr) {
    seek_segment(ctx, target);
    return;
  }
  // Copied before the seek, since seek_segment changes d.movie.
  const fmt_movie_t* m = d.movie;
  const std::int64_t off = m->vdts_off;
  const auto vno = static_cast<std::int32_t>(m->vno);
  const std::uint32_t ano = m->ano, acfno = m->acfno, trick = m->trick_state;
  if (seek_segment(ctx, target) == 1) {
    // Marks this segment's video as finished, so that its pictures are not fed a second time and
    // the audio alone decides when to cross.
    d.movie->vdts = PLYR_NO_TIME;
    d.rem_vdts_off = off;
    d.rem_vno = vno;
    d.rem_ano = ano;
    d.rem_acfno = acfno;
    d.rem_trick = trick;
  }
}

// Moves without a range check; check_eos tests for the first and last segment before it calls.
void cross_to(void* ctx, int n) {
  plyr_video_demux_part& d = dmx(ctx);
  close_segment(d);
  enter_segment(d, n);
  open_segment(ctx);
}

// Runs after a feed or resume and acts once both video and audio have run out in the current
// segment. It then either reports the end of the stream or crosses to the neighbouring segment in
// the playing direction.
void check_eos(void* ctx, std::uint32_t step, std::uint32_t cmd) {
  plyr_video_ctx& v = plyr_video_of(ctx);
  plyr_video_demux_part& d = v.dmx;
  fmt_movie_t* m = d.movie;
  if (m == nullptr || m->vdts != PLYR_NO_TIME || m->adts != PLYR_NO_TIME || m->err != 0) return;
  d.eos = 1;
  // A movie no longer valid ends at the present decoder time, whatever segments follow.
  if (m->valid == 0) {
    post_flow(ctx, 0xc0000421u, static_cast<std::uint32_t>(v.dec_time), cmd);
    printk("DMGR: demux eos %lld", static_cast<long long>(v.dec_time));
    return;
  }
  if (plyr_video_get_direction(ctx) == 0) {
    const std::uint64_t end = seg_end(d, d.cur_seg);
    if (d.cur_seg >= d.seg_count) {
      post_flow(ctx, 0xc0000421u, static_cast<std::uint32_t>(end), cmd);
      printk("DMGR: demux eos %lld", static_cast<long long>(end));
      return;
    }
    printk("DMGR: demux cross split files -- %lld", static_cast<long long>(end));
    // Feed mode 2 means that the next segment starts a new playlist item. It is read before the
    // crossing, after which m is no longer the current movie.
    if (m->feed_mode == 2) {
      printk("DMGR: snd PMSG_VIDEO_PLIST_EOS to pbmgr");
      post_flow(ctx, 0xc0000422u, static_cast<std::uint32_t>(end), cmd);
    }
    cross_to(ctx, d.cur_seg + 1);
    if (remembered(d)) {
      fmt_movie_t* nm = d.movie;
      // The remembered segment is recognised by its place on the timeline. Until it is reached,
      // the else branch marks the video of the segments between as finished and leaves their audio
      // to be fed.
      if (nm->vdts_off == d.rem_vdts_off) {
        printk("DMGR: plyr_video_demux_check_eos, assign vno as %d, cur vdts_off %lld", d.rem_vno,
               static_cast<long long>(nm->vdts_off));
        nm->vno = static_cast<std::uint32_t>(d.rem_vno);
        nm->ano = d.rem_ano;
        nm->acfno = d.rem_acfno;
        // Fed on from the middle of its group: without the feed state a
        // freshly opened clip skips P and B pictures until its next I.
        nm->trick_state = d.rem_trick;
        forget(d);
        // The remembered feed had already taken the last picture, so no video is left in this
        // segment either.
        if (nm->vno == nm->vcfno) {
          printk("DMGR: vno = vcfno, assign vdts as MAX_TIMESTAMP");
          nm->vdts = PLYR_NO_TIME;
        }
      } else {
        printk("DMGR: cur vdts_off %lld != %lld, assign vdts as MAX_TIMESTAMP", static_cast<long long>(nm->vdts_off),
               static_cast<long long>(d.rem_vdts_off));
        nm->vdts = PLYR_NO_TIME;
      }
    }
    return;
  }
  // Going backward, the stream ends at the first picture of the first segment.
  if (d.cur_seg <= 1) {
    const std::uint64_t end = d.vstart[0] + frames_time(d.seg[0], 1);
    post_flow(ctx, 0xc0000421u, static_cast<std::uint32_t>(end), cmd);
    printk("DMGR: demux eos %lld", static_cast<long long>(end));
    return;
  }
  printk("DMGR: demux cross split files -- %lld", static_cast<long long>(seg_end(d, d.cur_seg)));
  cross_to(ctx, d.cur_seg - 1);
  // Backward, the earlier segment is entered from its end: 14 sets the position and 0x0c follows
  // with the step, the same pair that seek uses for command 0xc000080b.
  process(d, 14, static_cast<VP_INT>(seg_end(d, d.cur_seg)), 0);
  process(d, 0x0c, static_cast<VP_INT>(step), 0);
}

// Number of split files of a recording (at least one).
int segments_of(const char16_t* name) { return std::max(1, dmf_get_segment_num(2, name)); }

// Takes the movie record of segment n and places it after segment n - 1.
bool add_segment(void* ctx, int n, const char16_t* name, std::int32_t link) {
  plyr_video_demux_part& d = dmx(ctx);
  // n is 2 or more here, because the first record and the one before n are both read. The caller
  // raises seg_count; this function leaves it alone.
  if (n > PLYR_MAX_SEGMENTS) return false;
  fmt_movie_t* m = fmt_cache_movie(name);
  if (m == nullptr) return false;
  const fmt_movie_t* first = d.seg[0];
  // The link belongs to the segment before n and tells how playback gets from there to n.
  d.link[static_cast<std::size_t>(n - 1)] = link;
  // The segments share the decoder buffers of the first one, so a crossing goes on writing into
  // the same bitstream.
  m->vobj_id = first->vobj_id;
  m->vbits_base = first->vbits_base;
  m->vbits_limit = first->vbits_limit;
  m->aobj_id = first->aobj_id;
  m->abits_base = first->abits_base;
  m->abits_limit = first->abits_limit;
  for (std::uint8_t k = 0; k < first->misc_count && k < 2; ++k) {
    m->misc[k].obj_id = first->misc[k].obj_id;
    m->misc[k].bits_base = first->misc[k].bits_base;
    m->misc[k].bits_limit = first->misc[k].bits_limit;
  }
  if (m->parsed == 0) {
    fmt_movie_t* f = d.seg[0];
    const VP_INT sid = plyr_video_of(ctx).stream_id;
    // The first clip's information must be there before it is handed on as the reference for
    // parsing this one.
    if (f->parsed == 0) fmt_get_media_info(d.fmt, f, sid, sid);
    fmt_demux_run_on_file(d.fmt, m, w(f), sid);
  }
  const auto i = static_cast<std::size_t>(n - 1);
  const fmt_movie_t* prev = d.seg[i - 1];
  d.seg[i] = m;
  // The new segment starts where the previous one's pictures end; its audio starts one audio frame
  // later, 1920 ticks for 1024 samples at 48000 Hz.
  d.vstart[i] = d.vstart[i - 1] + frames_time(prev, prev->vcfno);
  d.astart[i] = d.vstart[i] + audio_frame_ticks(first);
  return true;
}

void drop_fmt(plyr_video_demux_part& d) {
  if (d.fmt != nullptr) mw_format_cmd(MW_FMT_RELEASE_IMPL, w(&d.fmt), 0);
  d.fmt = nullptr;
}

// Finds the first file, its format and its stream, then lists the split parts and further playlist
// items as segments and opens segment 1. Failure returns -1 with seg_count 0 or with the format
// released, and the DSP's feeds then find no movie to work on.
int open_clip(void* ctx, const char16_t* name) {
  plyr_video_ctx& v = plyr_video_of(ctx);
  plyr_video_demux_part& d = v.dmx;
  if (name == nullptr) return -1;
  // A second open without a close: the first clip's file goes first.
  close_segment(d);
  // Comes after close_segment, which still calls the format's close.
  drop_fmt(d);
  d.movie = nullptr;
  d.seg_count = 0;
  const bool playlist = fmt_get_file_type(name) == 0x11;
  char16_t item[kNameChars + 2] = {};
  int items = 1;
  if (playlist) {
    std::int32_t pos = 0;
    VP_INT req[3] = {w(item), kNameChars, w(&pos)};
    if (mw_playlist_cmd(0xbd000027u, w(name), 0) < 0 || mw_playlist_cmd(0xbd00001au, w(req), 0) < 0) {
      mw_playlist_cmd(0xbd000028u, w(name), 1);
      return -1;
    }
    items = mw_playlist_cmd(0xbd00002eu, 0, 0);
  } else {
    for (int i = 0; i < kNameChars && name[i] != 0; ++i) item[i] = name[i];
  }
  // Any exit from here until the timeline is built has to call this, or the playlist stays open.
  auto close_list = [&] {
    if (playlist) mw_playlist_cmd(0xbd000028u, w(name), 1);
  };
  if (items < 1) {
    close_list();
    return -1;
  }
  d.item_count = items;
  const mw_format_ops* fmt = nullptr;
  if (plyr_find_format(item, v.pipe.format_count, v.pipe.formats.data(), &fmt) != 1 || fmt == nullptr) {
    printk("plyr_video_demux_handler: Can not get registered format");
    close_list();
    d.fmt = nullptr;
    return -1;
  }
  d.fmt = fmt;
  // Fetched once and kept for later clips until command 0xc0000800 gives it back.
  if (d.stream_ops == nullptr) mw_stream_cmd(MW_STREAM_GET_OPS, v.stream_id, w(&d.stream_ops));
  if (d.stream_ops == nullptr) {
    printk("plyr_video_demux_open: no stream %d to read the clip", static_cast<int>(v.stream_id));
    close_list();
    drop_fmt(d);
    return -1;
  }
  d.cur_seg = 1;
  int segs = segments_of(item);
  d.seg_count = segs;
  fmt_movie_t* first = fmt_cache_movie(item);
  bool ok = first != nullptr;
  if (ok) {
    d.seg[0] = first;
    d.vstart[0] = 0;
    d.astart[0] = 0;
    d.link.fill(0);
    // Part 0 is the first file itself, so part j becomes segment j + 1, joined with link 1.
    for (int j = 1; ok && j < segs; ++j) {
      char16_t part[kNameChars + 2] = {};
      ok = dmf_get_split_file(2, item, part, j, kNameChars) >= 0 && add_segment(ctx, j + 1, part, 1);
    }
    for (int i = 1; ok && i < items; ++i) {
      std::int32_t pos = 0;
      VP_INT req[3] = {w(item), kNameChars, w(&pos)};
      ok = mw_playlist_cmd(0xbd00001eu, w(req), 0) >= 0;
      const int n = ok ? segments_of(item) : 0;
      // The room for the whole item is checked before its first part goes in. seg_count rises only
      // after the last part, so with 3 segments present a two-part item takes 4 and 5.
      ok = ok && d.seg_count + n <= PLYR_MAX_SEGMENTS && add_segment(ctx, d.seg_count + 1, item, 2);
      for (int j = 1; ok && j < n; ++j) {
        char16_t part[kNameChars + 2] = {};
        ok = dmf_get_split_file(2, item, part, j, kNameChars) >= 0 && add_segment(ctx, d.seg_count + j + 1, part, 1);
      }
      if (ok) d.seg_count += n;
    }
    ok = ok && d.seg_count <= PLYR_MAX_SEGMENTS;
  }
  close_list();
  if (!ok) {
    printk("plyr_video_demux_open: the timeline has more than %d segments or a part cannot be read",
           PLYR_MAX_SEGMENTS);
    drop_fmt(d);
    d.seg_count = 0;
    return -1;
  }
  // The last segment is marked as the end only when there are several; a single clip has link 0.
  d.link[static_cast<std::size_t>(d.seg_count)] = d.seg_count > 1 ? 3 : 0;
  d.movie = first;
  first->vdts_off = 0;
  first->apts_start = 0;
  for (std::uint8_t k = 0; k < first->misc_count && k < 2; ++k) first->misc[k].dts = 0;
  // Tells the demuxer what follows the first segment: 0 nothing, 2 a new playlist item, 1 a split
  // part.
  first->feed_mode = d.seg_count == 1 ? 0u : (d.link[1] == 2 ? 2u : 1u);
  if (open_segment(ctx) < 0) {
    drop_fmt(d);
    d.movie = nullptr;
    d.seg_count = 0;
    return -1;
  }
  return 0;
}

// Takes ownership of the two-word block, high word first, and releases it, so the message argument
// must not be used again. No block means time 0.
std::uint64_t position_of(VP_INT arg) {
  const auto* p = reinterpret_cast<const std::uint32_t*>(arg);
  if (p == nullptr) return 0;
  const std::uint64_t t = static_cast<std::uint64_t>(p[0]) << 32 | p[1];
  plyr_mpl_rel(const_cast<std::uint32_t*>(p));
  return t;
}

// Answers the DSP's request for up to budget pictures. It writes them into the bitstream, tells
// the DSP about the new range and then looks for the end of the segment.
void feed(void* ctx, std::uint32_t budget) {
  plyr_video_ctx& v = plyr_video_of(ctx);
  plyr_video_demux_part& d = v.dmx;
  fmt_movie_t* m = d.movie;
  // The generation test keeps requests from before a plyr_video_demux_stop_feed from writing into
  // a stopped or restarting decoder.
  if (g_generation != g_accepted || d.eos != 0 || m == nullptr || m->err != 0 || d.fmt == nullptr) return;
  // Pictures for the software decoder wait until its job ring has room.
  if (m->cabac == 0 && cavld_job_space() < static_cast<int>(budget)) return;
  const auto obj = static_cast<int>(m->vobj_id);
  // Kept from before the feed, as the start of the new range and to see whether anything was
  // written.
  const std::uint32_t wp = iavobj_get_bits_wp(obj);
  std::uint32_t cmd = 0;
  // Play uses a fixed command that depends on whether the clip has audio. Pause and the scans
  // combine the step with a direction bit, 0x10000 forward and 0x20000 backward; in other states
  // nothing is fed.
  switch (plyr_video_get_state(ctx)) {
    case 3: cmd = m->audio_fmt == 0 ? 0x10001u : 5u; break;
    case 4: cmd = d.feed_step | (plyr_video_get_direction(ctx) == 0 ? 0x10000u : 0x20000u); break;
    case 5: cmd = d.feed_step | 0x10000u; break;
    case 6: cmd = d.feed_step | 0x20000u; break;
    default: return;
  }
  std::uint32_t now[2] = {static_cast<std::uint32_t>(v.dec_time >> 32), static_cast<std::uint32_t>(v.dec_time)};
  const int fed = process(d, cmd, static_cast<VP_INT>(budget), w(now));
  // A feed that reached the end with no picture (the last one torn, or the
  // last feed ended on a picture) still wrote the end of sequence: the
  // decoder must see it to give out the pictures it holds back.
  const bool eos_only = fed == 0 && m->vdts == PLYR_NO_TIME && iavobj_get_bits_wp(obj) != wp;
  if (fed > 0 || eos_only) {
    if (iav_get_decode_state() != 1) printk("update bits fifo in wrong dsp state %d", iav_get_decode_state());
    // New data should begin right behind the last byte handed over; a gap is logged and feeding
    // goes on.
    if (d.fed_end + 1 != wp) printk("0x5006 start %x != end %x + 1 ", wp, d.fed_end);
    // The end of sequence goes as the range's one unit.
    if (m->cabac != 0) iavobj_copy_bits(obj, wp, static_cast<std::uint32_t>(std::max(fed, 1)));
    d.fed_end = iavobj_get_bits_wp(obj) - 1;
  }
  report_if_flagged(ctx);
  // Last, because it may cross to another segment and change d.movie.
  check_eos(ctx, d.feed_step, cmd);
}

// A feed the pipeline asks for itself. It skips the generation, state and end tests of feed(),
// stores its result for plyr_video_demux_last_feed and then wakes the waiting caller.
void explicit_feed(void* ctx, std::uint32_t cmd, VP_INT arg) {
  plyr_video_ctx& v = plyr_video_of(ctx);
  plyr_video_demux_part& d = v.dmx;
  std::uint32_t now[2] = {static_cast<std::uint32_t>(v.dec_time >> 32), static_cast<std::uint32_t>(v.dec_time)};
  g_last_feed = process(d, cmd, arg, w(now));
  report_if_flagged(ctx);
  // The end is reported with the feed that reached it: a scan's prefeed
  // that runs to the end must still be taken for the scan's own end.
  check_eos(ctx, d.feed_step, cmd);
  // Sets the end that the next feed() expects to continue from.
  if (d.movie != nullptr) d.fed_end = iavobj_get_bits_wp(static_cast<int>(d.movie->vobj_id)) - 1;
  ack();
}

// Statuses 0x1c and 1 are tolerated up to the limits; other ones are reported at once. With the
// limits from demux_init, the 11th counted error or a decoder total above 100 stops playback.
void decoder_error(void* ctx, std::uint32_t status) {
  plyr_video_demux_part& d = dmx(ctx);
  const bool mb = status == 0x1c;
  if (!mb && status != 1) {
    printk("DMGR: Detected run time error status 0x%x from ucode, send DSP_RUN_TIME_ERROR msg", status);
    plyr_post_msg(0xc0000423u, player_of(ctx), 0);
    return;
  }
  // One report is enough: later errors of the tolerated kinds are dropped once it has gone out.
  if (d.err_reported) return;
  ++d.err_count;
  // A picture the software path refused is one of the decoder's errors too.
  const std::uint32_t total =
      d.movie != nullptr && d.movie->cabac == 0 ? plyr_cavlc_error_total() : iav_get_total_error_count();
  if (total > d.err_total_limit || d.err_count > d.err_count_limit) {
    printk(mb ? "DMGR: Detected MB error from ucode, send DSP_RUN_TIME_ERROR msg"
              : "DMGR: Detected NO_4BYTEHEADER error from ucode, send DSP_RUN_TIME_ERROR msg");
    plyr_post_msg(0xc0000423u, player_of(ctx), 0);
    d.err_reported = 1;
    return;
  }
  printk(mb ? "DMGR: Detected MB error from ucode, count %d, total errors %d"
            : "DMGR: Detected NO_4BYTEHEADER error from ucode, count %d, total errors %d",
         d.err_count, total);
}

// Continues at the time in arg while pictures fed beyond it stay with the decoder. With audio,
// command 10 moves the sound to that time; without it, the audio is marked finished so that it
// cannot hold up the end test.
void resume(void* ctx, VP_INT arg, bool audio) {
  plyr_video_demux_part& d = dmx(ctx);
  const std::uint64_t t = position_of(arg);
  d.eos = 0;
  remember_position(ctx, t);
  fmt_movie_t* m = d.movie;
  if (m != nullptr) {
    if (!audio) m->adts = PLYR_NO_TIME;
    else if (m->audio_fmt != 0) process(d, 10, static_cast<VP_INT>(t), 0);
    else m->adts = PLYR_NO_TIME;
  }
  printk(audio ? "DMGR: RESUNE A, rem vno as %d, vdts off as %lld"
               : "DMGR: Fake RESUNE A, rem vno as %d, vdts off as %lld",
         d.rem_vno, static_cast<long long>(d.rem_vdts_off));
  report_if_flagged(ctx);
  // Needed because remember_position may have marked the video finished: with no audio left
  // either, the segment must be crossed now.
  check_eos(ctx, 0x100, 5);
  ack();
}

// Goes to the segment that holds the time and positions its demuxer with cmd. The scans add a
// second command with the step and drop any remembered position, which no longer fits the new
// feed.
void seek(void* ctx, VP_INT arg, std::uint32_t cmd, std::uint32_t after) {
  plyr_video_demux_part& d = dmx(ctx);
  const std::uint64_t t = position_of(arg);
  d.eos = 0;
  seek_segment(ctx, t);
  process(d, cmd, static_cast<VP_INT>(t), 0);
  if (after != 0) {
    process(d, after, static_cast<VP_INT>(d.feed_step), 0);
    report_if_flagged(ctx);
    forget(d);
  }
  ack();
}

// Clears the state without closing anything, so no clip may be open.
int demux_init(void* ctx) {
  plyr_video_demux_part& d = dmx(ctx);
  d = plyr_video_demux_part{};
  T_CMTX cm{TA_TFIFO, 0};
  const ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("plyr_video_demux_init: can't create mutex");
    return -1;
  }
  d.mutex = static_cast<std::int16_t>(m);
  d.err_total_limit = 100;
  d.err_count_limit = 10;
  printk("DeMux manager ready");
  d.inited = 1;
  // Set last, since demux_handler waits for this flag before it touches the state.
  plyr_set_flag(PLYR_EV_DEMUX);
  return 0;
}

int none() { return -1; }

int demux_param(std::uint32_t, VP_INT, void* ctx) {
  const ID m = dmx(ctx).mutex;
  if (m > 0) {
    loc_mtx(m);
    unl_mtx(m);
  }
  return -1;
}

int demux_handler(std::uint32_t cmd, VP_INT arg, void* ctx) {
  plyr_video_demux_part& d = dmx(ctx);
  // Keeps commands and plyr_video_demux_stop_feed apart. Cases leave by break so that the flag is
  // set again below; a return would skip that.
  plyr_wait_flag(PLYR_EV_DEMUX);
  switch (cmd) {
    case 0xc0000800u:
      // Marked closed before anything is released, and the stream is given back after
      // close_segment, whose format may still be reading from it.
      d.eos = 2;
      close_segment(d);
      if (d.stream_ops != nullptr) mw_stream_cmd(MW_STREAM_PUT_OPS, w(&d.stream_ops), 0);
      drop_fmt(d);
      d.movie = nullptr;
      ack();
      break;
    case 0xc0000801u: explicit_feed(ctx, 5, arg); break;
    case 0xc0000802u: explicit_feed(ctx, d.feed_step | 0x10000u, arg); break;
    case 0xc0000803u: explicit_feed(ctx, d.feed_step | 0x20000u, arg); break;
    case 0xc0000804u: resume(ctx, arg, false); break;
    case 0xc0000805u: resume(ctx, arg, true); break;
    case 0xc0000806u:
      printk("DMGR: Detected run time error from audio...");
      plyr_post_msg(0xc0000424u, player_of(ctx), 0);
      break;
    case 0xc0000807u:
      // Takes the current generation whatever its value, so one sync is enough after several
      // stops.
      g_accepted = g_generation;
      ack();
      break;
    case 0xc0000808u:
      if (open_clip(ctx, reinterpret_cast<const char16_t*>(arg)) != 0) {
        // Nothing to play: the pipeline hears of it instead of waiting for pictures.
        plyr_post_msg(0xc0000423u, player_of(ctx), 0);
      }
      printk("DMGR: Reset resume a related values.");
      forget(d);
      report_if_flagged(ctx);
      ack();
      break;
    case 0xc0000809u:
      // The step used by later scan feeds, so it has to be set before they are asked for.
      d.feed_step = static_cast<std::uint32_t>(arg);
      ack();
      break;
    case 0xc000080au: seek(ctx, arg, 13, 0x0b); break;
    case 0xc000080bu: seek(ctx, arg, 14, 0x0c); break;
    case 0xc0000814u: seek(ctx, arg, 0x19, 0); break;
    case 0x50000000u: feed(ctx, static_cast<std::uint32_t>(arg)); break;
    case 0x5000000du: feed(ctx, 4); break;
    // Time 0 tells the flow-control task that the decoder itself reached the end, unlike the end
    // times check_eos sends when feeding runs out.
    case 0x50000022u: post_flow(ctx, 0xc0000421u, 0, 0); break;
    case 0x50000023u: post_flow(ctx, 0xc0000422u, 0, 0); break;
    case 0x50000050u: decoder_error(ctx, static_cast<std::uint32_t>(arg)); break;
    default: break;
  }
  plyr_set_flag(PLYR_EV_DEMUX);
  return 0;
}

// arg points to an item number followed by the address for the answer. For the start time that
// address may be 0, and an unknown item gives -1.
int demux_func(std::uint32_t cmd, VP_INT arg, void* ctx) {
  const auto* req = reinterpret_cast<const VP_INT*>(arg);
  if (req == nullptr) return -1;
  const int n = static_cast<int>(req[0]);
  switch (cmd) {
    case 0xc0000206u: {
      const std::uint64_t t = plyr_video_item_start_time(ctx, n);
      if (req[1] != 0) *reinterpret_cast<std::uint64_t*>(req[1]) = t;
      return t == PLYR_NO_TIME ? -1 : 0;
    }
    case 0xc0000207u: return plyr_video_item_name(ctx, n, reinterpret_cast<char16_t*>(req[1]));
    default: return -1;
  }
}

// First segment of playlist item n (1-based), 0 when there is none.
int item_segment(const plyr_video_demux_part& d, int n) {
  // Items count from 0 here, while the segment returned counts from 1.
  if (n < 0 || n >= d.item_count) return 0;
  int item = 0;
  for (int k = 1; k <= d.seg_count; ++k) {
    // Link 2 begins a new item and split parts stay in theirs: with links 1, 2, 1 segments 1 and 2
    // are item 0, and 3 and 4 are item 1.
    if (k > 1 && d.link[static_cast<std::size_t>(k - 1)] == 2) ++item;
    if (item == n) return k;
  }
  return 0;
}

}  // namespace

plyr_video_ctx& plyr_video_of(void* ctx) { return *static_cast<plyr_video_ctx*>(plyr_ctx_body(ctx)); }

std::uint64_t plyr_video_item_start_time(void* ctx, int n) {
  const plyr_video_demux_part& d = dmx(ctx);
  const int k = item_segment(d, n);
  return k == 0 ? PLYR_NO_TIME : d.vstart[static_cast<std::size_t>(k - 1)];
}

std::uint64_t plyr_video_total_time(void* ctx) {
  const plyr_video_demux_part& d = dmx(ctx);
  return d.seg_count < 1 ? 0 : seg_end(d, d.seg_count);
}

// Item starts rise along the timeline, so the first one after t is the nearest. Past the last item
// the total time is returned.
std::uint64_t plyr_video_next_item_time(void* ctx, std::uint64_t t) {
  const plyr_video_demux_part& d = dmx(ctx);
  for (int n = 0; n < d.item_count; ++n) {
    const std::uint64_t s = plyr_video_item_start_time(ctx, n);
    if (s != PLYR_NO_TIME && s > t) return s;
  }
  return plyr_video_total_time(ctx);
}

// The buffer must hold 64 UTF-16 units, as that many are copied whatever the name's length. An
// unknown item leaves an empty name and returns -1.
int plyr_video_item_name(void* ctx, int n, char16_t* name) {
  const plyr_video_demux_part& d = dmx(ctx);
  const int k = item_segment(d, n);
  if (name == nullptr) return -1;
  name[0] = 0;
  if (k == 0) return -1;
  std::memcpy(name, d.seg[static_cast<std::size_t>(k - 1)]->name, sizeof(char16_t) * kNameChars);
  return 0;
}

const fmt_movie_t* plyr_video_item_movie(void* ctx, int n) {
  const plyr_video_demux_part& d = dmx(ctx);
  const int k = item_segment(d, n);
  return k == 0 ? nullptr : d.seg[static_cast<std::size_t>(k - 1)];
}

std::uint64_t plyr_video_frame_time(void* ctx) {
  const plyr_video_demux_part& d = dmx(ctx);
  return d.seg_count < 1 ? 0 : frames_time(d.seg[0], 1);
}

std::uint32_t plyr_video_demux_eos_state(void* ctx) { return dmx(ctx).eos; }
int plyr_video_demux_last_feed(void) { return g_last_feed; }

// Raising the generation while holding the flag means that no command is half done; from then on
// feed() refuses requests until plyr_video_demux_sync.
void plyr_video_demux_stop_feed(void*) {
  plyr_wait_flag(PLYR_EV_DEMUX);
  ++g_generation;
  plyr_set_flag(PLYR_EV_DEMUX);
  dly_tsk(17);
}

// Waits for an acknowledgement that demux_handler gives, so calling it from inside a demuxer
// command would block.
void plyr_video_demux_sync(void* ctx) {
  plyr_post_demux_msg(0xc0000807u, player_of(ctx), 0);
  plyr_wait_flag(PLYR_EV_DEMUX_DONE);
}

// Reads the state while holding its flag; a caller that already holds that flag would wait on
// itself.
std::uint32_t plyr_video_get_state(void* ctx) {
  plyr_wait_flag(PLYR_EV_VSTATE);
  const std::uint32_t s = plyr_video_of(ctx).state;
  plyr_set_flag(PLYR_EV_VSTATE);
  return s;
}

std::uint32_t plyr_video_get_direction(void* ctx) {
  plyr_wait_flag(PLYR_EV_VDIR);
  const std::uint32_t s = plyr_video_of(ctx).direction;
  plyr_set_flag(PLYR_EV_VDIR);
  return s;
}

// Restores the starting values, which differ, so feeding is held back again until the next sync.
void plyr_video_demux_reset(void) {
  g_generation = 1;
  g_accepted = 0;
  g_last_feed = 0;
}

const plyr_demux_ops plyr_video_demux{demux_init,    none,          none,       demux_param,
                                      demux_param,   demux_handler, demux_func, none};
