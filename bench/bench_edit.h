// What the benchmarks of a movie format's reading side share: a DCF card
// with numbered movies, play through a demuxer into a task that drains the
// decode IAV objects, the editor's finished message after a command, host
// copies of card files, and the middleware pools watched over each pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "bench_card.h"
#include "bench_files.h"
#include "bench_pools.h"
#include "board/board.h"
#include "dcf.h"
#include "fw_harness.h"
#include "iso_decoder.h"
#include "iso_feeder.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"

namespace benchedit {

// Free bytes of the HEAP pool (the middleware's pool 1), its largest free
// block and the NON-HEAP pool: at the start, the least seen while the pass
// ran, and at the end.
struct Pools {
  std::uint32_t heap[3] = {}, block[3] = {}, nonheap[3] = {};
  void now(std::uint32_t* h, std::uint32_t* b, std::uint32_t* n) const {
    const benchpools::Pools p = benchpools::pools();
    *h = static_cast<std::uint32_t>(p.heap);
    *n = static_cast<std::uint32_t>(p.nonheap);
    *b = mw_mpl_chk(MW_MPL_HEAP);
  }
  void begin() {
    now(&heap[0], &block[0], &nonheap[0]);
    heap[1] = heap[0];
    block[1] = block[0];
    nonheap[1] = nonheap[0];
  }
  void sample() {
    std::uint32_t h, b, n;
    now(&h, &b, &n);
    heap[1] = std::min(heap[1], h);
    block[1] = std::min(block[1], b);
    nonheap[1] = std::min(nonheap[1], n);
  }
  void end() {
    sample();
    now(&heap[2], &block[2], &nonheap[2]);
  }
  bool same() const { return heap[0] == heap[2] && block[0] == block[2] && nonheap[0] == nonheap[2]; }
  void print(const char* what) const {
    std::printf("  %-9s HEAP (pool 1) free %u, least %u, after %u; its largest block %u, least %u, after %u; "
                "NON-HEAP free %u, least %u, after %u%s\n",
                what, heap[0], heap[1], heap[2], block[0], block[1], block[2], nonheap[0], nonheap[1], nonheap[2],
                same() ? "" : " (CHANGED)");
  }
};

inline volatile bool g_sd_ready = false;
inline void sd_event(INT slot, INT event) {
  if (slot == SCM_SLOT_SD && event == SCM_EV_READY) g_sd_ready = true;
}

// In a body: the card in, the DCF configured with numbered names, its scan
// done, the temporary index store. Every boot is a fresh firmware: the
// card manager learns of the bench's callback anew.
inline bool card_ready(const std::string& img) {
  static const dcf_cfg0_t cfg{nullptr, u"DCIM", u"MEDIA", u"MOVI"};
  ff_set_own_task_mode(1);
  g_sd_ready = false;
  if (scardmgr_register_callback(sd_event) != 0) return false;
  std::string err;
  if (!fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) return false;
  for (int waited = 0; waited < 30000 && !g_sd_ready; waited += 10) dly_tsk(10);
  if (!g_sd_ready) return false;
  std::uint32_t slot = 3;
  if (AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0) != 0) return false;
  G_dcf->cfg.flags &= ~0x10000u;
  if (AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&cfg)) != 0) return false;
  dcf_wait_refresh(50);
  return AMP_index_setup(0) == 0;
}

// A new DCF movie's name with the extension `ext`, entered in the DMF.
inline std::u16string new_movie(const char16_t* ext) {
  static std::uint8_t data[512];
  char16_t out[DCF_NAME_OUT];
  if (dmf_create_file(2, ext, out, DCF_NAME_OUT, 0) != 0) return u"";
  ff_file_t* f = ff_fopen(out, u"w");
  if (f == nullptr) return u"";
  ff_fwrite(data, 1, sizeof data, f);
  ff_fclose(f);
  if (dmf_add_obj(2, out) < 0) return u"";
  return out;
}

// The editor's finished message (0x4009xxxx) after `cmd` to the editor
// instance, the pools sampled every millisecond while it runs (the
// editor's blocks live that long at least); 0 when none came.
inline std::uint32_t editor_wait(Pools* pools) {
  std::uint32_t code = 0;
  for (int waited = 0; waited < 3600000; ++waited) {
    pools->sample();
    while (hmi_trcv_msg(&code, 1) == E_OK)
      if ((code & 0xffff0000u) == 0x40090000u) return code;
  }
  return 0;
}

// The editor's message after cmd on the edit list {movie} with the mark a
// (90 kHz).
inline std::uint32_t editor_run(VP_INT editor, const std::u16string& movie, std::uint32_t cmd, VP_INT arg,
                                std::uint32_t a, Pools* pools) {
  VP_INT rec[3] = {reinterpret_cast<VP_INT>(movie.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
  if (mw_editor_cmd(0xbb000011u, editor, reinterpret_cast<VP_INT>(rec)) != 0) return 0;
  mw_editor_inst_t* in = mw_editor_instance(editor);
  in->start = a;
  in->end = 0;
  mw_editor_cmd(cmd, editor, arg);
  return editor_wait(pools);
}

inline std::string narrow(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) s += c == u'\\' ? '/' : static_cast<char>(c);
  return s;
}

using benchfiles::copy_out;

// Wall seconds of a shell command; -1 (and a word on stderr) when it fails.
inline double timed(const char* bench, const std::string& cmd) {
  benchfiles::Stopwatch t;
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "%s: failed: %s\n", bench, cmd.c_str());
    return -1;
  }
  return t.wall();
}

// Play at 1x of a movie through a demuxer, as the player's demux task
// would, into a decoder task that drains (and counts) what it is fed.
// `segment` readies the movie record before the open (0 or more).
struct Play {
  int last = 0;
  double wall = 0, cpu = 0;
  Pools pools;
  isodec::Decoder drain;
  Play() { drain.count_only(); }
};
inline bool play(const mw_format_ops& demux, const std::u16string& name, Play* p,
                 const std::function<int(fmt_movie_t*)>& segment = nullptr) {
  p->pools.begin();
  if (!p->drain.start()) return false;
  benchfiles::Stopwatch t;
  fmt_movie_t m{};
  m.type = FMT_KIND_MOVIE;
  std::copy(name.begin(), name.end(), m.name);
  STREAM_CONTEXT src{}, idx{};
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_source.ops));
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_idx.ops));
  m.p_source.handle = &src;
  m.p_idx.handle = &idx;
  bool ok = false;
  if (!segment || segment(&m) >= 0) {
    p->drain.attach(&m);
    ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
    if (demux.open(&ctx) == 0) {
      ok = true;
      for (;;) {
        p->last = demux.process(&ctx, 5, 8, 0);
        p->pools.sample();
        if (p->last < 0 || (m.vdts == MAX_TIMESTAMP && m.adts == MAX_TIMESTAMP)) break;
        if (p->last == 0) dly_tsk(1);
      }
    }
    demux.close(&ctx);
  }
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_source.ops), 0);
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_idx.ops), 0);
  p->drain.finish();
  p->wall = t.wall();
  p->cpu = t.cpu();
  // The tasks that drained the play give their blocks back.
  dly_tsk(500);
  p->pools.end();
  return ok;
}

// In a body on a ready card: a new movie (extension `ext`, its name in
// *name before it is written: the body ends with the power) recorded by
// `mux` until the card loses its power after `cut_at` video frames.
inline void record_cut(const isofeed::Fixture& fx, const mw_format_ops* mux, const char16_t* ext,
                       std::uint32_t cut_at, std::u16string* name) {
  *name = new_movie(ext);
  if (name->empty()) return;
  isofeed::Options opt;
  opt.ops = mux;
  opt.name = name->c_str();
  bool armed = false;
  opt.before_process = [&](fmt_movie_t* mv, int) {
    if (!armed && mv->vcfno >= cut_at) {
      fwh::board().world().faults().arm("card.power_cut", 1, 1);
      armed = true;
    }
  };
  isofeed::record(fx, opt);
}

// The editor's recovery (0x27) of a movie a power cut stopped; its message.
inline std::uint32_t recover(VP_INT editor, const std::u16string& name, Pools* pools, double* wall) {
  pools->begin();
  benchfiles::Stopwatch t;
  VP_INT rec[3] = {reinterpret_cast<VP_INT>(name.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
  std::uint32_t code = 0;
  if (mw_editor_cmd(0xbb000011u, editor, reinterpret_cast<VP_INT>(rec)) == 0) {
    mw_editor_cmd(0xbb010027u, editor, 0);
    code = editor_wait(pools);
  }
  *wall = t.wall();
  dly_tsk(500);
  pools->end();
  return code;
}

// Video frames ffprobe counts in a host file (its index's), 0 when it cannot.
inline std::uint32_t probed_frames(const std::string& file) {
  std::uint32_t n = 0;
  const std::string probe = "ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 " + file;
  if (FILE* p = popen(probe.c_str(), "r")) {
    if (std::fscanf(p, "%u", &n) != 1) n = 0;
    pclose(p);
  }
  return n;
}

}  // namespace benchedit
