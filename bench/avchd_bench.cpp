// The AVCHD database filled to its limits and scanned: on a fresh 4 GiB
// card image, clips of one 192-byte packet each are named and entered
// through 0xbd00002f as the movie muxer does, one chapter each, until the
// fourth playlist is past the mark threshold and a fifth is refused. Then
// (a) MW_DMF_REFRESH of "D:" (wall time) against `bd_list_titles -a` of the
// same tree copied out by mcopy in the same run: `ratio` (goal 2 or less);
// (b) one more append into the last playlist: card bytes written against
// the .MPL's size (goal 1.2 or less: one copy of the file), virtual and wall
// milliseconds; (c) pool 1 free after each scan and after an append as it
// was before (the bench fails otherwise), and the least free seen between
// appends.
//
// usage: avchd_bench [DIR]   (where card.img goes, default the system's
//                            temporary directory)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "avchd.h"
#include "avchd_clip.h"
#include "bench_card.h"
#include "bench_files.h"
#include "bench_pools.h"
#include "board/board.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"

namespace {

const avchd_create_cfg_t kCfg{u"BDMV", u"VLTAA", 0};

std::int64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<std::int64_t>(t.utime) << 32 | t.ltime;
}

// One clip named, its stream written and entered; 0xbd00002f's result, or
// -9 when the naming refused (no playlist takes it) or a step before the
// entry failed.
int append(std::uint32_t in, bool force) {
  fmt_movie_t m{};
  char16_t list[64] = {};
  if (!avchd_name_clip(in, in + 45000, &m, list, 6u << 16 | (force ? 1u : 0u))) return -9;
  return AMP_plist_cmd_2f(reinterpret_cast<VP_INT>(list), 1, 1, reinterpret_cast<VP_INT>(&m), 0);
}

std::uint64_t card_bytes() { return fwh::board().cards().card()->blocks_written() * 512; }

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
  const std::string img = dir + "/card.img";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!benchfiles::fat_image("avchd_bench", img, 4u * 1024 * 1024)) return 1;

  const char* failed = "the card did not come up";
  int clips = 0, plists = 0;
  std::int64_t refresh_ms = 0, append_ms = 0;
  double refresh_wall = 0, append_wall = 0;
  std::uint64_t append_bytes = 0, mpl_size = 0;
  SIZE least = ~static_cast<SIZE>(0), scan1 = 0, scan2 = 0, before_append = 0, after_append = 0;
  fwh::Options o;
  o.bootopt = "app=disable";  // the bench configures the database itself
  o.until = 24 * 3600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        if (!benchcard::card_is_root(img)) return;
        failed = "AVCHD configuration failed";
        AMP_config_dmf(1, 2, reinterpret_cast<VP_INT>(&kCfg));
        mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&plist_avchd_ops), 0);
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        failed = "a clip was refused before the limits";
        std::uint32_t in = 1000;
        // Past the threshold the database starts the next playlist; past
        // the fourth the naming refuses.
        for (;; in += 45000) {
          const int got = append(in, false);
          if (got == -9) break;
          if (got != 0) return;
          ++clips;
          const SIZE heap = benchpools::pools().heap;
          if (heap < least) least = heap;
        }
        const avchd_drive_t* d = avchd_drive_of_slot(3);
        plists = d != nullptr ? d->plist_count : 0;
        failed = "the scan failed";
        benchfiles::Stopwatch sw;
        std::int64_t t0 = now_ms();
        if (mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")) != 0) return;
        refresh_ms = now_ms() - t0;
        refresh_wall = sw.wall();
        scan1 = benchpools::pools().heap;
        if (mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")) != 0) return;
        scan2 = benchpools::pools().heap;
        // The last append: forced into the full last playlist.
        failed = "the last append failed";
        before_append = benchpools::pools().heap;
        const std::uint64_t b0 = card_bytes();
        benchfiles::Stopwatch sa;
        t0 = now_ms();
        if (append(in, true) != 0) return;
        append_ms = now_ms() - t0;
        append_wall = sa.wall();
        append_bytes = card_bytes() - b0;
        after_append = benchpools::pools().heap;
        char16_t list[64] = {};
        mw_playlist_cmd(0xbd000037u, reinterpret_cast<VP_INT>(list), 64);
        ff_stat_t st{};
        if (ff_stat(list, &st) == 0) mpl_size = st.size;
        failed = nullptr;
      },
      o);
  if (failed != nullptr || !r.body_finished) {
    std::fprintf(stderr, "avchd_bench: %s (%s)\n", failed ? failed : "the run did not finish", r.detail.c_str());
    return 1;
  }
  const std::string out = dir + "/avchd_bench_tree";
  std::filesystem::remove_all(out, ec);
  std::filesystem::create_directories(out, ec);
  if (std::system(("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + img + " ::/PRIVATE/AVCHD " + out + "/").c_str()) != 0) {
    std::fprintf(stderr, "avchd_bench: mcopy failed (install mtools)\n");
    return 1;
  }
  benchfiles::Stopwatch sw;
  if (std::system(("bd_list_titles -a " + out + "/AVCHD >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "avchd_bench: bd_list_titles failed (install libbluray-bin)\n");
    return 1;
  }
  const double bd_s = sw.wall();
  std::printf("card image %s: %d clips in %d playlists\n", img.c_str(), clips, plists);
  std::printf("refresh: %lld ms virtual, %.3f s wall; bd_list_titles -a %.3f s; ratio %.2f (goal 2 or less)\n",
              static_cast<long long>(refresh_ms), refresh_wall, bd_s, bd_s > 0 ? refresh_wall / bd_s : 0.0);
  std::printf("last append: %llu bytes written for a %llu-byte playlist, %.2f times (goal 1.2 or less); "
              "%lld ms virtual, %.3f s wall\n",
              static_cast<unsigned long long>(append_bytes), static_cast<unsigned long long>(mpl_size),
              mpl_size > 0 ? static_cast<double>(append_bytes) / static_cast<double>(mpl_size) : 0.0,
              static_cast<long long>(append_ms), append_wall);
  std::printf("pool 1 free: after the scans %lu and %lu, before and after the append %lu and %lu; least %lu\n",
              static_cast<unsigned long>(scan1), static_cast<unsigned long>(scan2),
              static_cast<unsigned long>(before_append), static_cast<unsigned long>(after_append),
              static_cast<unsigned long>(least));
  const bool pools_ok = scan1 == scan2 && before_append == after_append;
  if (!pools_ok) std::fprintf(stderr, "avchd_bench: pool 1 did not come back\n");
  return pools_ok ? 0 : 1;
}
