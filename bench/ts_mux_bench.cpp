// The transport stream writers against ffmpeg: a 60-second 1920x1080 fixture
// at 12000 kbit/s with AAC (tools/iav_fixture.py) fed through IAV objects
// into tsmux (a .TS) and avchdmux (an .MTS with its .CPI and side file) on a
// 1 GiB card image on the simulated board; then `ffmpeg -c copy -f mpegts`
// and `-f mpegts -mpegts_m2ts_mode 1` of the same src.h264 and src.aac in
// the same directory. Prints frames per wall second of each, the ratio of
// each writer to its ffmpeg counterpart, the least free HEAP (pool 1) seen
// while each wrote and the deepest DTS queue of its video and audio.
//
// usage: ts_mux_bench [DIR] [--seconds S]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_card.h"
#include "bench_movie_card.h"
#include "bench_files.h"
#include "bench_fixture.h"
#include "bench_pools.h"
#include "board/board.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "storage/ff.h"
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

// One writer's pass over the fixture onto the card, in the firmware body.
Pass write_on_card(const char* what, const mw_format_ops* ops, const char16_t* name, const isofeed::Fixture& fx) {
  Pass p;
  p.what = what;
  static STREAM_CONTEXT* idx_ctx = nullptr;
  static const ctx_format_t* open_ctx = nullptr;
  isofeed::Options opt;
  opt.ops = ops;
  opt.name = name;
  if (ops == &fmt_avchdmux) {
    // As the recorder does it: the clip information through a second file
    // stream, the side file in the card's temporary index store.
    opt.before_open = [](fmt_movie_t* m) {
      const mw_stream_ops* fio = nullptr;
      mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&fio));
      idx_ctx = mw_stream_ctx_get();
      m->p_idx = {fio, idx_ctx};
      std::memcpy(m->cor_name, u"D:\\00001.CPI", sizeof(u"D:\\00001.CPI"));
      std::memcpy(m->tmp_name, u"D:\\00001.IDX", sizeof(u"D:\\00001.IDX"));
      m->width = 1920;
      m->height = 1080;
    };
    opt.after_close = [] {
      if (idx_ctx != nullptr) mw_stream_ctx_release(idx_ctx);
      idx_ctx = nullptr;
    };
  }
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
  std::filesystem::remove_all(run.work);
  return 0;
}
