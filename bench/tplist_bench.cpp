// Text playlist edits on a 1 GiB card image: a list of CLIPS one-segment
// clips built by adding them one by one, then an open, 200 marks set, 100
// moves and 100 removals. Each kind's virtual milliseconds and wall seconds
// per operation are set against reading the list's bytes once with ff_fread
// and writing them once with ff_fwrite in the same run (the least a whole
// rewrite costs): `ratio` per kind, goal 3 or less. Pool 1's free bytes
// after the first operation and at the end, and the lowest seen between
// operations, show that the context, the table and the two caches are taken
// once.
//
// usage: tplist_bench [DIR [CLIPS]]   (DIR: where card.img goes, default the
//                                     system's temporary directory; CLIPS 200)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench_dcf.h"
#include "bench_files.h"
#include "board/board.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/fmt_isodemux.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }
int cmd(std::uint32_t id, VP_INT p1 = 0, VP_INT p2 = 0) { return mw_playlist_cmd(id, p1, p2); }

// Operations of one kind: their count, virtual ms and wall seconds, and
// the list's size in bytes after the last.
struct Kind {
  const char* name;
  int ops = 0;
  std::int64_t ms = 0;
  double wall = 0;
  std::uint32_t bytes = 0;
  std::int64_t floor_ms = 0;  // the list's bytes read and written once
  double floor_wall = 0;
};

std::uint32_t list_size(const char16_t* list) {
  ff_stat_t st{};
  return ff_stat(list, &st) < 0 ? 0 : static_cast<std::uint32_t>(st.size);
}

// Reading the list's bytes once and writing them once to another file:
// virtual ms and wall seconds.
bool copy_once(const char16_t* list, std::int64_t* ms, double* wall) {
  const std::uint32_t n = list_size(list);
  void* buf = nullptr;
  if (n == 0 || mw_mpl_get(MW_MPL_HEAP, &buf, MW_MPL_NO_RAW, n) < 0 || buf == nullptr) return false;
  benchfiles::Stopwatch sw;
  const std::int64_t t0 = benchcard::virtual_ms();
  ff_file_t* in = ff_fopen(list, u"r");
  ff_file_t* out = ff_fopen(u"D:\\MISC\\COPY.BIN", u"w+");
  bool ok = in != nullptr && out != nullptr && ff_fread(buf, 1, n, in) == n && ff_fwrite(buf, 1, n, out) == n;
  if (in != nullptr) ff_fclose(in);
  if (out != nullptr) ok = ff_fclose(out) >= 0 && ok;
  *ms = benchcard::virtual_ms() - t0;
  *wall = sw.wall();
  ff_remove(u"D:\\MISC\\COPY.BIN");
  mw_mpl_rel(MW_MPL_HEAP, buf);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
  const int clips = argc > 2 ? std::atoi(argv[2]) : 200;
  if (clips < 2 || clips > 999) {
    std::fprintf(stderr, "tplist_bench: CLIPS must be 2 to 999\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string img = dir + "/card.img";
  const std::string mp4 = dir + "/tplist_bench.mp4";
  // A clip as the player tests make them: what the ISO reader takes.
  const std::string make =
      "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=1280x720:rate=30 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t 1 -vf setsar=1 -c:v libx264 -bf 0 -g 15 -keyint_min 15 -sc_threshold 0 "
      "-pix_fmt yuv420p -video_track_timescale 30000 -bsf:v setts=pts=PTS+2 -c:a aac -ac 2 -b:a 128k "
      "-fflags +bitexact " + mp4;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "tplist_bench: ffmpeg failed (install ffmpeg)\n");
    return 1;
  }
  std::ifstream f(mp4, std::ios::binary);
  const std::vector<std::uint8_t> clip((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(img.c_str());
  if (clip.empty()) return 1;
  {
    std::ofstream make_img(img, std::ios::binary);
  }
  std::filesystem::resize_file(img, 1ull << 30, ec);
  if (ec) {
    std::fprintf(stderr, "tplist_bench: cannot make %s\n", img.c_str());
    return 1;
  }

  std::vector<Kind> kinds = {{"add"}, {"open"}, {"set mark"}, {"move"}, {"remove"}};
  std::uint32_t free_first = 0, free_end = 0, free_low = 0xffffffffu;
  const char* failed = "the card did not come up";
  fwh::Options o;
  o.bootopt = "app=disable";  // the bench configures the middleware itself
  o.until = 24 * 3600 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        failed = benchcard::dcf_card(img);
        if (failed != nullptr) return;
        // What the camera registers for a foreign clip at 30/s.
        const std::uint16_t info[10] = {0xffff, 0xffff, 1000, 0, 30000, 0, 1, 15, 0, 1};
        if (fmt_isodemux_set(nullptr, ISODEMUX_SET_UDTA_INFO, w(info)) != 0) return;
        failed = "a clip could not be made";
        std::vector<std::u16string> names;
        for (int i = 0; i < clips; ++i) {
          char16_t name[64];
          if (dmf_create_file(2, u"MP4", name, 64, 0) != 0) return;
          ff_file_t* out = ff_fopen(name, u"w");
          if (out == nullptr) return;
          const bool ok = ff_fwrite(clip.data(), 1, static_cast<std::uint32_t>(clip.size()), out) == clip.size();
          if (ff_fclose(out) < 0 || !ok || dmf_add_obj(2, name) < 0) return;
          names.emplace_back(name);
        }
        failed = "the playlist did not start";
        if (AMP_plist_setup(0, w(u"MISC"), w(u"pPist"), w(u"pls"), 4) != 0 || cmd(0xbd000011u) < 0) return;
        char16_t list[64] = {};
        if (cmd(0xbd000022u, w(list)) != 0 || cmd(0xbd000027u, w(list)) != 0) return;
        auto timed = [&](Kind& k, const std::function<int()>& op) {
          benchfiles::Stopwatch sw;
          const std::int64_t t0 = benchcard::virtual_ms();
          const int res = op();
          k.ms += benchcard::virtual_ms() - t0;
          k.wall += sw.wall();
          k.ops += 1;
          k.bytes = list_size(list);
          const std::uint32_t fr = mw_mpl_chk(MW_MPL_HEAP);
          if (free_first == 0) free_first = fr;
          if (fr < free_low) free_low = fr;
          return res == 0;
        };
        // The least a rewrite of the list as it is now costs: its bytes read
        // once and written once (the list closed for it, opened again).
        auto floor_of = [&](Kind& k) {
          failed = "the copy of the list failed";
          cmd(0xbd000028u);
          const bool ok = copy_once(list, &k.floor_ms, &k.floor_wall);
          return cmd(0xbd000027u, w(list)) == 0 && ok;
        };
        failed = "an add failed";
        for (int i = 0; i < clips; ++i) {
          VP_INT rec[3] = {w(list), 0, w(names[static_cast<std::size_t>(i)].c_str())};
          if (!timed(kinds[0], [&] { return cmd(0xbd000030u, w(rec)); })) return;
        }
        failed = "the open failed";
        cmd(0xbd000028u);
        if (!timed(kinds[1], [&] { return cmd(0xbd000027u, w(list)); })) return;
        if (!floor_of(kinds[0]) || !floor_of(kinds[1])) return;
        // A mark after each clip's last one, clip after clip.
        failed = "a mark could not be set";
        std::vector<int> marks(static_cast<std::size_t>(clips), 1);
        for (int i = 0; i < 200; ++i) {
          const auto c = static_cast<std::size_t>(i % clips);
          int m = 0;
          for (std::size_t k = 0; k <= c; ++k) m += marks[k];
          std::uint32_t mark[2] = {0, 900u * static_cast<std::uint32_t>(marks[c])};
          VP_INT rec[3] = {w(names[c].c_str()), m - 1, w(mark)};
          if (!timed(kinds[2], [&] { return cmd(0xbd000039u, w(rec)); })) return;
          marks[c] += 1;
        }
        if (!floor_of(kinds[2])) return;
        failed = "a move failed";
        for (int i = 0; i < 100; ++i) {
          VP_INT mv[3] = {0, (i * 7) % clips, (i * 13 + 1) % clips};
          if (mv[1] == mv[2]) mv[2] = (mv[2] + 1) % clips;
          if (!timed(kinds[3], [&] { return cmd(0xbd000035u, w(mv)); })) return;
        }
        if (!floor_of(kinds[3])) return;
        // A mark, then the clip with its last mark, and so on.
        failed = "a removal failed";
        for (int i = 0; i < 100 && cmd(0xbd00002eu) > 0; ++i)
          if (!timed(kinds[4], [&] { return cmd(0xbd000031u, w(list), 0); })) return;
        if (!floor_of(kinds[4])) return;
        cmd(0xbd000028u);
        free_end = mw_mpl_chk(MW_MPL_HEAP);
        failed = nullptr;
      },
      o);
  std::remove(mp4.c_str());
  if (failed != nullptr || !r.body_finished) {
    std::fprintf(stderr, "tplist_bench: %s (%s)\n%s\n", failed ? failed : "the run did not finish", r.detail.c_str(),
                 r.console.substr(r.console.size() > 2000 ? r.console.size() - 2000 : 0).c_str());
    return 1;
  }
  std::printf("card image %s, %d clips of %zu bytes\n", img.c_str(), clips, clip.size());
  for (const Kind& k : kinds) {
    if (k.ops == 0) continue;
    const double ms = static_cast<double>(k.ms) / k.ops, wall = k.wall / k.ops;
    std::printf("%-9s %4d ops: %8.2f ms virtual, %.5f s wall per operation; list %u bytes, read and written once "
                "%lld ms virtual, %.5f s wall; ratio %.2f (wall %.2f)\n",
                k.name, k.ops, ms, wall, k.bytes, static_cast<long long>(k.floor_ms), k.floor_wall,
                k.floor_ms > 0 ? ms / static_cast<double>(k.floor_ms) : 0.0, k.floor_wall > 0 ? wall / k.floor_wall : 0.0);
  }
  std::printf("pool 1 free: %u after the first operation, %u at the end, lowest between operations %u\n", free_first,
              free_end, free_low);
  return 0;
}
