// The transport stream writers against ffmpeg: a 60-second 1920x1080 fixture
// at 12000 kbit/s with AAC (tools/iav_fixture.py) fed through IAV objects
// into tsmux (a .TS) and avchdmux (an .MTS with its .CPI and side file) on a
// 1 GiB card image on the simulated board; then `ffmpeg -c copy -f mpegts`
// and `-f mpegts -mpegts_m2ts_mode 1` of the same src.h264 and src.aac in
// the same directory. Prints frames per wall second of each, the ratio of
// each writer to its ffmpeg counterpart, the least free HEAP (pool 1) seen
// while each wrote and the deepest DTS queue of its video and audio.
//
// Then the repair after a power cut: the fixture fed ten times over (a
// 10-minute clip by default) by each writer onto a fresh card image whose
// power fails once 90% of the pictures were fed, the AVCHD clip named by
// the card's AVCHD database as the recorder names it. On the next boot the
// AVCHD editor repairs the cut clip (the camera's "need to recover" YES),
// timed against `ffmpeg -c copy` of the cut clip as the card held it; the
// repaired clip must play to within a GOP of where the repair cut it. A
// transport stream gets no repair (it plays as the cut left it): its cut
// clip is only checked to play.
//
// usage: ts_mux_bench [DIR] [--seconds S]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "avchd.h"
#include "bench_card.h"
#include "bench_movie_card.h"
#include "bench_files.h"
#include "bench_fixture.h"
#include "bench_play.h"
#include "bench_pools.h"
#include "board/board.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "test_support/python.h"
#include "ts_priv.h"

namespace {

struct Pass {
  const char* what = "";
  isofeed::Result res;
  double wall = 0, cpu = 0;
  SIZE heap_before = 0, heap_least = 0, heap_after = 0;
  unsigned vqueue = 0, aqueue = 0;
  bool ok = false;
};

// The writer's options for the clip `name`; for avchdmux as the recorder
// sets it up: the clip information `info` through a second file stream, the
// side file `side` in the card's temporary index store.
isofeed::Options writer_options(const mw_format_ops* ops, const char16_t* name, const char16_t* info = u"D:\\00001.CPI",
                                const char16_t* side = u"D:\\00001.IDX") {
  static STREAM_CONTEXT* idx_ctx = nullptr;
  isofeed::Options opt;
  opt.ops = ops;
  opt.name = name;
  if (ops == &fmt_avchdmux) {
    opt.before_open = [info, side](fmt_movie_t* m) {
      const mw_stream_ops* fio = nullptr;
      mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&fio));
      idx_ctx = mw_stream_ctx_get();
      m->p_idx = {fio, idx_ctx};
      mw_wcsncpy(m->cor_name, info, 64);
      mw_wcsncpy(m->tmp_name, side, 64);
      std::memcpy(m->extension, u"MTS", sizeof u"MTS");
      m->width = 1920;
      m->height = 1080;
    };
    opt.after_close = [] {
      if (idx_ctx != nullptr) mw_stream_ctx_release(idx_ctx);
      idx_ctx = nullptr;
    };
  }
  return opt;
}

// One writer's pass over the fixture onto the card, in the firmware body.
Pass write_on_card(const char* what, const mw_format_ops* ops, const char16_t* name, const isofeed::Fixture& fx) {
  Pass p;
  p.what = what;
  static const ctx_format_t* open_ctx = nullptr;
  isofeed::Options opt = writer_options(ops, name);
  opt.after_open = [](const ctx_format_t* ctx) { open_ctx = ctx; };
  opt.before_process = [&p](fmt_movie_t*, int) {
    p.heap_least = std::min(p.heap_least, benchpools::pools().heap);
    const ts::Temp* t = open_ctx != nullptr ? static_cast<const ts::Temp*>(open_ctx->instance) : nullptr;
    if (t == nullptr) return;
    if (t->video != nullptr) p.vqueue = std::max<unsigned>(p.vqueue, t->video->queued());
    if (t->audio != nullptr) p.aqueue = std::max<unsigned>(p.aqueue, t->audio->queued());
  };
  p.heap_before = p.heap_least = benchpools::pools().heap;
  benchfiles::Stopwatch t0;
  p.res = isofeed::record(fx, opt);
  p.wall = t0.wall();
  p.cpu = t0.cpu();
  p.heap_after = benchpools::pools().heap;
  open_ctx = nullptr;
  // The writers end at the streams' end with -6.
  p.ok = p.res.open == 0 && p.res.end == -6 && p.res.close == 0 && p.res.problem.empty();
  if (!p.ok)
    std::fprintf(stderr, "ts_mux_bench: %s on the card failed (open %d end %d close %d %s)\n", what, p.res.open,
                 p.res.end, p.res.close, p.res.problem.c_str());
  return p;
}


// ---- The repair of a clip cut by a power loss

constexpr int kClipRepeats = 10;  // the cut clip: the fixture ten times over
constexpr double kCutShare = 0.9;

fwh::Options cut_options() {
  fwh::Options o;
  o.bootopt = "app=disable";  // the bench reads the middleware's messages itself
  o.until = 36000 * sim::kSec;
  return o;
}

// In the firmware body: the card the root drive with its index store and,
// for AVCHD, the database serving movies with its scan done.
bool cut_card(const std::string& img, bool avchd) {
  static const avchd_create_cfg_t kCfg{u"BDMV", u"VLTAA", 0};
  if (!benchcard::movie_card(img)) return false;
  if (!avchd) return true;
  AMP_config_dmf(1, 2, reinterpret_cast<VP_INT>(&kCfg));
  return benchplay::wait_for(HMSG_AVCHD_SCAN_DONE, 10000, [] {});
}

// The span of a clip information file's first STC sequence in seconds
// (tools/avchd_reader.py), -1 when it has none.
double clip_info_span(const std::string& file) {
  long long start = -1, end = -1;
  const std::string cmd = tsup::python3() + " " + LUMORA_TOOLS_DIR + "/avchd_reader.py " + file;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      std::sscanf(line, "stc.0.start=%lld", &start);
      std::sscanf(line, "stc.0.end=%lld", &end);
    }
    if (pclose(p) != 0) return -1;
  }
  return start >= 0 && end >= start ? (end - start) / 45000.0 : -1;
}

// ffprobe's duration of a file in seconds, -1 when it reads none.
double probe_seconds(const std::string& file) {
  double d = -1;
  const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 " + file;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &d) != 1) d = -1;
    pclose(p);
  }
  return d;
}

struct Cut {
  const char* what = "";
  std::u16string name, info;             // the clip and its clip information on the card
  std::uint32_t frames = 0, fed = 0;     // pictures of the clip, fed when the power went
  std::uint64_t cut_bytes = 0;           // the clip as the card held it
  double cut_s = -1;                     // ffprobe's duration of that
  double repair_wall = 0, repair_cpu = 0;
  std::uint32_t message = 0;             // the editor's answer
  std::uint64_t repaired_bytes = 0;
  double repaired_s = -1, span_s = -1;   // ffprobe's duration, the clip information's span
  double ff = -1;                        // ffmpeg -c copy of the cut clip
  SIZE heap_before = 0, heap_after = 0;
  bool ok = false;
};

// `clip` through `ops` onto a fresh image at `img`, the card's power cut
// while it programs a block once `cut_at` pictures were fed: the run ends
// as at a power loss, leaving what the writer had put on the card.
fwh::Run record_cut(const mw_format_ops* ops, const isofeed::Fixture& clip, std::uint32_t cut_at,
                    const std::string& img, Cut* c) {
  const bool avchd = ops == &fmt_avchdmux;
  return fwh::boot(
      [&] {
        if (!cut_card(img, avchd)) return;
        char16_t name[64] = u"D:\\CLIP0001.TS", info[64] = {}, side[64] = {};
        if (avchd) {
          // Named by the database as the recorder names a 1080p clip.
          fmt_movie_t like{};
          like.mode = 1;
          like.height = 1080;
          const auto format = static_cast<std::uint32_t>(avchd_video_format_code(&like)) << 16;
          if (dmf_create_file(2, u"MTS", name, 64, format) == -1 || AMP_dmf_get_cor_file(2, name, 2, info, 64, 0) == -1 ||
              dmf_get_tmp_file(side, 64, name) == -1)
            return;
        }
        c->name = name;
        c->info = info;
        isofeed::Options opt = writer_options(ops, c->name.c_str(), info, side);
        opt.before_process = [&](fmt_movie_t* m, int) {
          if (c->fed == 0 && m->vcfno >= cut_at) {
            c->fed = m->vcfno;
            fwh::board().world().faults().arm("card.power_cut", 1, 1);
          }
        };
        isofeed::record(clip, opt);
      },
      cut_options());
}

// The AVCHD editor's repair of the cut clip on the next boot, as the
// camera's recovery runs it: the clip on the edit list, its recover
// command, its finished message.
void repair(const std::string& img, Cut* c) {
  fwh::boot(
      [&] {
        if (!cut_card(img, true)) return;
        c->heap_before = benchpools::pools().heap;
        benchfiles::Stopwatch t;
        VP_INT rec[3] = {reinterpret_cast<VP_INT>(c->name.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
        if (mw_editor_cmd(0xbb000011u, amp_ids.edit_fmt[1], reinterpret_cast<VP_INT>(rec)) != 0) return;
        mw_editor_cmd(0xbb000027u, amp_ids.edit_fmt[1], 0);
        std::uint32_t code = 0;
        for (int waited = 0; c->message == 0 && waited < 3600000; ++waited)
          while (c->message == 0 && hmi_trcv_msg(&code, 1) == E_OK)
            if ((code & 0xffff0000u) == 0x40090000u) c->message = code;
        c->repair_wall = t.wall();
        c->repair_cpu = t.cpu();
        dly_tsk(500);
        c->heap_after = benchpools::pools().heap;
      },
      cut_options());
}

// The cut and, for AVCHD, repaired clip of `clip` by `ops` against ffmpeg
// copying the cut clip; the images and host copies in `work`.
Cut cut_pass(const char* what, const mw_format_ops* ops, const isofeed::Fixture& clip, const std::string& work) {
  Cut c;
  c.what = what;
  const bool avchd = ops == &fmt_avchdmux;
  const std::string img = work + "/cut.img", cut = work + (avchd ? "/cut.m2ts" : "/cut.ts"),
                    fixed = work + "/repaired.m2ts", fixed_info = work + "/repaired.cpi",
                    copy = work + (avchd ? "/ffmpeg_cut.m2ts" : "/ffmpeg_cut.ts");
  c.frames = static_cast<std::uint32_t>(clip.video_frames());
  if (!benchfiles::fat_image("ts_mux_bench", img, 2 * 1024 * 1024)) return c;
  const fwh::Run r = record_cut(ops, clip, static_cast<std::uint32_t>(c.frames * kCutShare), img, &c);
  // The cut clip as the card holds it, for ffmpeg and the check (not timed).
  if (c.fed == 0 || !benchfiles::copy_out(img, c.name, cut)) {
    std::fprintf(stderr, "ts_mux_bench: %s: no cut clip on the card (%s)\n%s\n", what, r.detail.c_str(),
                 r.console.substr(r.console.size() > 3000 ? r.console.size() - 3000 : 0).c_str());
    return c;
  }
  c.cut_bytes = std::filesystem::file_size(cut);
  c.cut_s = probe_seconds(cut);
  if (avchd) {
    repair(img, &c);
    if (c.message == 0x40090000u && benchfiles::copy_out(img, c.name, fixed)) {
      c.repaired_bytes = std::filesystem::file_size(fixed);
      c.repaired_s = probe_seconds(fixed);
      if (benchfiles::copy_out(img, c.info, fixed_info)) c.span_s = clip_info_span(fixed_info);
    }
  }
  c.ff = benchplay::timed("ffmpeg -v error -y -i " + cut + " -c copy " + copy);
  for (const std::string& f : {img, cut, fixed, fixed_info, copy}) std::remove(f.c_str());
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  benchfixture::Run run;
  if (int r = benchfixture::make("ts_mux_bench", argc, argv, &run); r != 0) return r;
  const isofeed::Fixture& fx = run.fx;
  Pass ts, m2ts, again;
  fwh::Options o;
  o.until = 7200 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        if (!benchcard::movie_card(run.img)) return;
        ts = write_on_card("tsmux", &fmt_tsmux, u"D:\\CLIP0001.TS", fx);
        m2ts = write_on_card("avchdmux", &fmt_avchdmux, u"D:\\00001.MTS", fx);
        // What the first pass kept of pool 1 (the file stream's buffer, a
        // leak): a second tsmux pass shows which.
        again = write_on_card("tsmux", &fmt_tsmux, u"D:\\CLIP0002.TS", fx);
      },
      o);
  if (!ts.ok || !m2ts.ok) std::fprintf(stderr, "ts_mux_bench: the card run: %s\n", r.detail.c_str());
  std::printf("tsmux again: HEAP (pool 1) free %lu, least %lu, after %lu\n",
              static_cast<unsigned long>(again.heap_before), static_cast<unsigned long>(again.heap_least),
              static_cast<unsigned long>(again.heap_after));
  const double ff_ts = benchfixture::ffmpeg_copy(fx, "-f mpegts", run.work + "/ffmpeg.ts");
  const double ff_m2ts = benchfixture::ffmpeg_copy(fx, "-f mpegts -mpegts_m2ts_mode 1", run.work + "/ffmpeg.m2ts");
  if (!ts.ok || !m2ts.ok || ff_ts < 0 || ff_m2ts < 0) {
    if (ff_ts < 0 || ff_m2ts < 0) std::fprintf(stderr, "ts_mux_bench: ffmpeg failed\n");
    std::filesystem::remove_all(run.work);
    return 1;
  }
  const double mb = static_cast<double>(fx.h264.size() + fx.audio.size()) / 1e6;
  std::printf("%.0f s fixture 1920x1080 at 12000 kbit/s: %u video and %u audio frames, %.1f MB of media\n", run.seconds,
              ts.res.vcfno, ts.res.acfno, mb);
  for (const auto& [p, ff, how] : {std::tuple{&ts, ff_ts, "-f mpegts"},
                                   std::tuple{&m2ts, ff_m2ts, "-f mpegts -mpegts_m2ts_mode 1"}}) {
    const double frames = p->res.vcfno;
    std::printf("%-9s on the card: %8.1f frames/s %6.2f MB/s wall (%.2f s, %.2f s CPU)\n", p->what,
                frames / p->wall, mb / p->wall, p->wall, p->cpu);
    std::printf("ffmpeg -c copy %s: %8.1f frames/s (%.2f s)\n", how, frames / ff, ff);
    std::printf("  ratio %.3f (firmware / ffmpeg frames per second, goal 1.0 or more)\n", ff / p->wall);
    std::printf("  HEAP (pool 1) free %lu, least %lu while writing (high-water %lu bytes), after %lu\n",
                static_cast<unsigned long>(p->heap_before), static_cast<unsigned long>(p->heap_least),
                static_cast<unsigned long>(p->heap_before - p->heap_least), static_cast<unsigned long>(p->heap_after));
    std::printf("  deepest DTS queue: video %u, audio %u of %d\n", p->vqueue, p->aqueue, ts::kQueue - 1);
  }

  // The repair after a power cut, of a clip ten times the fixture.
  const isofeed::Fixture clip = benchfixture::repeated(fx, kClipRepeats);
  const double frame_s = static_cast<double>(fx.scale) / fx.rate, gop_s = 15 * frame_s;
  std::printf("clip of %.0f s cut by a power loss at %.0f%% of its pictures:\n", clip.video_frames() * frame_s,
              kCutShare * 100);
  bool cut_ok = true;
  for (const mw_format_ops* ops : {&fmt_avchdmux, &fmt_tsmux}) {
    Cut c = cut_pass(ops == &fmt_tsmux ? "tsmux" : "avchdmux", ops, clip, run.work);
    std::printf("%-9s power cut at picture %u of %u: the card kept %.1f MB, %.2f s (ffprobe)\n", c.what, c.fed,
                c.frames, c.cut_bytes / 1e6, c.cut_s);
    std::printf("ffmpeg -c copy of the cut clip: %.2f s\n", c.ff);
    if (ops == &fmt_tsmux) {
      // Nothing to repair: the clip plays up to its last whole packet.
      c.ok = c.cut_s > 0 && c.ff > 0;
      std::printf("  no repair (a transport stream plays as the power cut left it)%s\n", c.ok ? "" : ": it does not play");
    } else {
      // The repair cuts back to the newest I picture the side file names
      // (its snapshots come every 128 pictures): the clip plays over its
      // clip information's span, to within a GOP, and ends at most that
      // much and a GOP before the cut clip did.
      const double lost = c.cut_s - c.repaired_s, off = c.repaired_s - c.span_s;
      const double most = 128 * frame_s + gop_s;
      c.ok = c.message == 0x40090000u && c.repaired_s > 0 && c.span_s > 0 && c.repaired_bytes % 6144 == 0 &&
             c.ff > 0 && off >= -gop_s && off <= gop_s && lost >= -frame_s && lost <= most;
      std::printf("  repair (AVCHD editor): message 0x%08x, %.3f s wall (%.3f s CPU)\n", c.message, c.repair_wall,
                  c.repair_cpu);
      std::printf("  repaired clip: %.1f MB, %.2f s (ffprobe), clip information span %.2f s (a GOP is %.2f s), "
                  "%.2f s short of the cut clip (at most %.2f s)%s\n",
                  c.repaired_bytes / 1e6, c.repaired_s, c.span_s, gop_s, lost, most, c.ok ? "" : " FAILED");
      std::printf("  repair_ratio %.3f (repair / ffmpeg wall seconds, goal 0.25 or less)\n", c.repair_wall / c.ff);
      std::printf("  HEAP (pool 1) free %lu before the repair, %lu after\n", static_cast<unsigned long>(c.heap_before),
                  static_cast<unsigned long>(c.heap_after));
    }
    cut_ok = cut_ok && c.ok;
  }
  std::filesystem::remove_all(run.work);
  return cut_ok ? 0 : 1;
}
