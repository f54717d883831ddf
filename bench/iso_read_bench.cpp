// Reading ISO movies back against ffmpeg: a 10-minute 1080p29.97 clip
// (a 60 s tools/iav_fixture.py fixture at 12 Mbit/s with AAC, fed ten times
// over) recorded by mp4mux into a DCF movie on a 1 GiB card image, then
// - play through the ISO demuxer into a decoder task that drains the decode
//   IAV objects, against `ffmpeg -c copy -bsf:v h264_mp4toannexb` of the
//   same file (frames per wall second);
// - a divide at 5 minutes through the editor, and the recovery of a second
//   recording cut off by a power loss at 9 minutes, each against
//   `ffmpeg -c copy` of the clip (wall seconds);
// with the middleware pool 1 and the HEAP pool free before, least free
// during and free after each pass. Fails unless every pass succeeded and
// both pools end each pass as they began.
//
// usage: iso_read_bench [DIR] [--fixture FXDIR] [--seconds S] [--keep]
//   FXDIR: a 60 s fixture iav_fixture.py made earlier (with --size
//   1920x1080 --kbps 12000), else one is made in DIR; S: the clip's
//   length (600), a whole number of minutes; --keep leaves DIR/iso_read_bench
//   (card images, the clip, ffmpeg's outputs).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_card.h"
#include "bench_files.h"
#include "bench_fixture.h"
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
#include "mw/fmt_isodemux.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"

namespace {

constexpr std::uint32_t kDone = 0x40090000u;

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

volatile bool g_sd_ready = false;
void sd_event(INT slot, INT event) {
  if (slot == SCM_SLOT_SD && event == SCM_EV_READY) g_sd_ready = true;
}

// In a body: the card in, the DCF configured with numbered names, its scan
// done, the temporary index store. Every boot is a fresh firmware: the
// card manager learns of the bench's callback anew.
bool card_ready(const std::string& img) {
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

// A new DCF movie's name, entered in the DMF.
std::u16string new_movie() {
  static std::uint8_t data[512];
  char16_t out[DCF_NAME_OUT];
  if (dmf_create_file(2, u"MP4", out, DCF_NAME_OUT, 0) != 0) return u"";
  ff_file_t* f = ff_fopen(out, u"w");
  if (f == nullptr) return u"";
  ff_fwrite(data, 1, sizeof data, f);
  ff_fclose(f);
  if (dmf_add_obj(2, out) < 0) return u"";
  return out;
}

// The editor's finished message after cmd on the edit list {movie}, the
// pools sampled while it runs.
std::uint32_t editor_run(const std::u16string& movie, std::uint32_t cmd, VP_INT arg, std::uint32_t a, Pools* pools) {
  VP_INT rec[3] = {reinterpret_cast<VP_INT>(movie.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
  if (mw_editor_cmd(0xbb000011u, amp_ids.editor_iso, reinterpret_cast<VP_INT>(rec)) != 0) return 0;
  mw_editor_inst_t* in = mw_editor_instance(amp_ids.editor_iso);
  in->start = a;
  in->end = 0;
  mw_editor_cmd(cmd, amp_ids.editor_iso, arg);
  std::uint32_t code = 0;
  // Sampled every millisecond of the run: the editor's blocks live that
  // long at least.
  for (int waited = 0; waited < 3600000; ++waited) {
    pools->sample();
    while (hmi_trcv_msg(&code, 1) == E_OK)
      if ((code & 0xffff0000u) == 0x40090000u) return code;
  }
  return 0;
}

double timed(const std::string& cmd) {
  benchfiles::Stopwatch t;
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "iso_read_bench: failed: %s\n", cmd.c_str());
    return -1;
  }
  return t.wall();
}

// One NAND chip for every boot: formatted once, in the first.
std::shared_ptr<board::NandChip> g_chip;

fwh::Options options() {
  fwh::Options o;
  o.nand = g_chip;
  o.bootopt = "app=disable";  // the bench reads the middleware's messages itself
  o.until = 36000 * sim::kSec;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string(), fxdir;
  double seconds = 600;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep")
      keep = true;
    else if (a == "--fixture" && i + 1 < argc)
      fxdir = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else
      dir = a;
  }
  const std::string work = dir + "/iso_read_bench";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  if (fxdir.empty()) {
    fxdir = work + "/fixture";
    char args[96];
    std::snprintf(args, sizeof args, " --seconds 60 --size 1920x1080 --kbps 12000");
    const std::string cmd = "python3 " + std::string(LUMORA_TOOLS_DIR) + "/iav_fixture.py " + fxdir + args;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "iso_read_bench: iav_fixture.py failed\n");
      return 1;
    }
  }
  isofeed::Fixture one;
  if (!isofeed::load_fixture(fxdir, 30000, 1001, false, &one)) {
    std::fprintf(stderr, "iso_read_bench: no fixture in %s\n", fxdir.c_str());
    return 1;
  }
  const int reps = std::max(1, static_cast<int>(seconds / 60 + 0.5));
  const isofeed::Fixture fx = benchfixture::repeated(one, reps);
  const std::uint32_t frames = static_cast<std::uint32_t>(fx.video_frames());
  const std::uint32_t cut_at = static_cast<std::uint32_t>(frames * 0.9);
  // The middle of the clip, in 90 kHz ticks.
  const std::uint32_t divide_at = frames / 2 * static_cast<std::uint32_t>(90000ull * fx.scale / fx.rate);
  std::printf("clip of %.1f s: %u video frames, %.1f MB of media (the fixture %d times)\n",
              frames * static_cast<double>(fx.scale) / fx.rate, frames,
              static_cast<double>(fx.h264.size() + fx.audio.size()) * reps / 1e6, reps);

  board::NandGeometry g;
  std::string nerr;
  if (!board::nand_chip_by_id("ecdc1095", &g, &nerr)) {
    std::fprintf(stderr, "iso_read_bench: %s\n", nerr.c_str());
    return 1;
  }
  g_chip = std::make_shared<board::NandChip>(g);

  // The clip: recorded and played; then divided on the next boot.
  const std::string img = work + "/card.img";
  if (!benchfiles::fat_image("iso_read_bench", img, 1024 * 1024)) return 1;
  std::u16string clip;
  isofeed::Result rec;
  fmt_movie_t m{};
  isodec::Decoder drain;  // counts what it takes
  drain.count_only();
  Pools play_pools, divide_pools;
  double play_s = 0, play_cpu = 0, divide_s = 0;
  int play_last = 0;
  std::uint32_t divided = 0;
  const std::string host_clip = work + "/clip.mp4";
  fwh::Run r1 = fwh::boot(
      [&] {
        benchcard::settle_nand();
        if (!card_ready(img)) return;
        clip = new_movie();
        if (clip.empty()) return;
        isofeed::Options opt;
        opt.ops = &fmt_mp4mux;
        opt.name = clip.c_str();
        rec = isofeed::record(fx, opt);
        if (rec.open != 0 || rec.close != 0 || !rec.problem.empty()) return;
        // Play, as the player's demux task would.
        play_pools.begin();
        if (!drain.start()) return;
        benchfiles::Stopwatch t;
        m.type = FMT_KIND_MOVIE;
        STREAM_CONTEXT src{}, idx{};
        mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_source.ops));
        mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_idx.ops));
        m.p_source.handle = &src;
        m.p_idx.handle = &idx;
        if (fmt_isodemux_segment(&m, clip.c_str(), 0, amp_ids.stream_fio) >= 0) {
          drain.attach(&m);
          ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
          if (fmt_isodemux.open(&ctx) == 0) {
            for (;;) {
              play_last = fmt_isodemux.process(&ctx, 5, 8, 0);
              play_pools.sample();
              if (play_last < 0 || (m.vdts == MAX_TIMESTAMP && m.adts == MAX_TIMESTAMP)) break;
              if (play_last == 0) dly_tsk(1);
            }
          }
          fmt_isodemux.close(&ctx);
        }
        mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_source.ops), 0);
        mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_idx.ops), 0);
        drain.finish();
        play_s = t.wall();
        play_cpu = t.cpu();
        play_pools.end();
      },
      options());
  if (rec.open != 0 || rec.close != 0 || !rec.problem.empty() || clip.empty() || play_s == 0) {
    std::fprintf(stderr, "iso_read_bench: the recording or play failed (%s; open %d close %d %s)\n",
                 r1.detail.c_str(), rec.open, rec.close, rec.problem.c_str());
    return 1;
  }
  // The host's copy of the clip, before it is divided (not timed).
  if (!benchfiles::copy_out(img, clip, host_clip)) {
    std::fprintf(stderr, "iso_read_bench: the clip could not be copied out\n");
    return 1;
  }
  fwh::Run r2 = fwh::boot(
      [&] {
        if (!card_ready(img)) return;
        divide_pools.begin();
        benchfiles::Stopwatch d;
        divided = editor_run(clip, 0xbb010022u, 0, divide_at, &divide_pools);
        divide_s = d.wall();
        dly_tsk(500);
        divide_pools.end();
      },
      options());
  if (divided == 0) std::printf("  (the divide boot: %s)\n", r2.detail.c_str());

  // The second recording, cut off at 9 minutes, then recovered on the next
  // boot.
  const std::string img2 = work + "/cut.img";
  if (!benchfiles::fat_image("iso_read_bench", img2, 1024 * 1024)) return 1;
  std::filesystem::remove(img);
  std::u16string cut_name;
  isofeed::Result cut_rec;
  const fwh::Options o = options();
  {
    isofeed::Options opt;
    opt.ops = &fmt_mp4mux;
    bool armed = false;
    opt.before_process = [&](fmt_movie_t* mv, int) {
      if (!armed && mv->vcfno >= cut_at) {
        fwh::board().world().faults().arm("card.power_cut", 1, 1);
        armed = true;
      }
    };
    fwh::boot(
        [&] {
            if (!card_ready(img2)) return;
          cut_name = new_movie();
          if (cut_name.empty()) return;
          opt.name = cut_name.c_str();
          cut_rec = isofeed::record(fx, opt);
        },
        o);
  }
  Pools recover_pools;
  double recover_s = 0;
  std::uint32_t recovered = 0;
  fwh::Run r3 = fwh::boot(
      [&] {
        if (!card_ready(img2)) return;
        recover_pools.begin();
        benchfiles::Stopwatch t;
        VP_INT rec3[3] = {reinterpret_cast<VP_INT>(cut_name.c_str()), amp_ids.stream_fio, amp_ids.stream_fio};
        if (mw_editor_cmd(0xbb000011u, amp_ids.editor_iso, reinterpret_cast<VP_INT>(rec3)) != 0) return;
        mw_editor_cmd(0xbb010027u, amp_ids.editor_iso, 0);
        std::uint32_t code = 0;
        for (int waited = 0; recovered == 0 && waited < 3600000; ++waited) {
          recover_pools.sample();
          while (recovered == 0 && hmi_trcv_msg(&code, 1) == E_OK)
            if ((code & 0xffff0000u) == 0x40090000u) recovered = code;
        }
        recover_s = t.wall();
        dly_tsk(500);
        recover_pools.end();
      },
      o);
  std::uint32_t recovered_frames = 0;
  if (recovered == kDone) {
    const std::string out = work + "/recovered.mp4";
    if (benchfiles::copy_out(img2, cut_name, out)) {
      const std::string probe = "ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 " + out;
      if (FILE* p = popen(probe.c_str(), "r")) {
        if (std::fscanf(p, "%u", &recovered_frames) != 1) recovered_frames = 0;
        pclose(p);
      }
      std::remove(out.c_str());
    }
  }

  // ffmpeg on the host copy of the clip, in the same run. Its Annex B
  // filter refuses a sample that carries bytes past its last NAL unit: the
  // count of refusals is printed beside its time (0 for a sound clip).
  const std::string ff_v = work + "/ff.h264", ff_a = work + "/ff.aac", ff_mp4 = work + "/ff.mp4";
  std::uint32_t refused = 0;
  {
    const std::string cmd = "ffmpeg -v error -y -i " + host_clip + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f null - 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, p)) {
        unsigned n = 0;
        if (std::strstr(line, "Error applying bitstream filters")) refused += 1;
        if (std::sscanf(line, " Last message repeated %u times", &n) == 1) refused += n;
      }
      pclose(p);
    }
  }
  const double ff_play = timed("ffmpeg -v error -y -i " + host_clip + " -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 " +
                               ff_v + " -map 0:a -c copy -f adts " + ff_a);
  const double ff_copy = timed("ffmpeg -v error -y -i " + host_clip + " -c copy " + ff_mp4);
  if (!keep)
    for (const std::string& f : {ff_v, ff_a, ff_mp4, host_clip}) std::remove(f.c_str());

  std::printf("clip: %u video and %u audio frames recorded\n", rec.vcfno, rec.acfno);
  std::printf("play through the demuxer: %u video bytes fed, %u audio frames (%u end flags), last result %d\n",
              static_cast<unsigned>(drain.video_bytes), drain.audio_frames, drain.audio_ends, play_last);
  std::printf("  demuxer: %8.1f frames/s wall (%.2f s, %.2f s CPU)\n", rec.vcfno / play_s, play_s, play_cpu);
  std::printf("  ffmpeg -c copy -bsf:v h264_mp4toannexb: %8.1f frames/s wall (%.2f s; its filter refused %u of "
              "the %u pictures)\n",
              rec.vcfno / ff_play, ff_play, refused, rec.vcfno);
  std::printf("  ratio %.3f (demuxer / ffmpeg frames per second; goal 0.5 or more)\n", ff_play / play_s);
  play_pools.print("play");
  std::printf("divide at %.0f s: message 0x%08x, %.2f s wall; ffmpeg -c copy %.2f s; ratio %.3f (goal 0.25 or less)\n",
              divide_at / 90000.0, divided, divide_s, ff_copy, divide_s / ff_copy);
  divide_pools.print("divide");
  std::printf("recovery after a cut at %u of %u frames: message 0x%08x, %u frames kept, %.2f s wall; ratio %.3f "
              "(goal 0.25 or less)\n",
              cut_at, frames, recovered, recovered_frames, recover_s, recover_s / ff_copy);
  recover_pools.print("recovery");
  if (!r3.body_finished) std::printf("  (the recovery boot: %s)\n", r3.detail.c_str());
  if (!keep) std::filesystem::remove_all(work);
  // Every pass must give back what it took.
  const bool ok = divided == kDone && recovered == kDone && play_last >= 0 && drain.audio_ends == 1 &&
                  play_pools.same() && divide_pools.same() && recover_pools.same();
  return ok ? 0 : 1;
}
