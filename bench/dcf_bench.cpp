// Card scan of the DCF implementation: FILES movies named, written and
// entered through the firmware on a fresh 1 GiB card image formatted by
// ff_format, then MW_DMF_REFRESH of "D:". Prints the first-scan and
// whole-scan times (virtual and wall) against mdir listing the same image
// in the same run. The image is kept.
//
// usage: dcf_bench [DIR [FILES]]   (DIR: where card.img goes, default the
//                                  system's temporary directory; FILES 2000)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_dcf.h"
#include "bench_files.h"
#include "dcf.h"
#include "board/board.h"
#include "fw_harness.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"

namespace {

std::int64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<std::int64_t>(t.utime) << 32 | t.ltime;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
  const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string img = dir + "/card.img";
  if (files <= 0) {
    std::fprintf(stderr, "dcf_bench: FILES must be positive\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::remove(img.c_str());
  int fd = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, 1ll << 30) != 0) {
    std::fprintf(stderr, "dcf_bench: cannot make %s\n", img.c_str());
    return 1;
  }
  ::close(fd);

  int amount = -1, dirs = -1;
  std::int64_t first_ms = 0, whole_ms = 0;
  double wall_s = 0;
  const char* failed = "the card did not come up";
  fwh::Options o;
  o.bootopt = "app=disable";  // the bench configures DCF itself
  o.until = 24 * 3600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        failed = benchcard::dcf_card(img);
        if (failed != nullptr) return;
        const int id = dmf_get_impl_id(dmf_active_drive, 2);
        static std::uint8_t data[4096];
        char16_t name[64];
        failed = "a movie could not be made";
        for (int i = 0; i < files; ++i) {
          if (dmf_create_file(2, u"MP4", name, 64, 0) != 0) return;
          ff_file_t* f = ff_fopen(name, u"w");
          if (f == nullptr) return;
          const bool ok = ff_fwrite(data, 1, sizeof data, f) == sizeof data;
          if (ff_fclose(f) < 0 || !ok || dmf_add_obj(2, name) < 0) return;
        }
        // The first scan alone: the activation returns once it is done.
        failed = "the scan failed";
        std::int64_t t0 = now_ms();
        if (mw_dmf_cmd(MW_DMF_SET_ACTIVE_DRIVE, id, reinterpret_cast<VP_INT>(u"D:")) != 0) return;
        first_ms = now_ms() - t0;
        // The whole scan: the refresh returns when the task is done.
        benchfiles::Stopwatch sw;
        t0 = now_ms();
        if (mw_dmf_cmd(MW_DMF_REFRESH, id, reinterpret_cast<VP_INT>(u"D:")) != 0) return;
        whole_ms = now_ms() - t0;
        wall_s = sw.wall();
        amount = mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, id, 3);
        dirs = mw_dmf_cmd(MW_DMF_GET_DIR_AMOUNT, id, 3);
        failed = nullptr;
      },
      o);
  if (failed != nullptr || !r.body_finished) {
    std::fprintf(stderr, "dcf_bench: %s (%s)\n", failed ? failed : "the run did not finish", r.detail.c_str());
    return 1;
  }
  // The firmware's format writes a partition table: mdir reads the volume
  // at the first partition's start.
  std::uint64_t offset = 0;
  if (FILE* f = std::fopen(img.c_str(), "rb")) {
    unsigned char mbr[512];
    if (std::fread(mbr, 1, sizeof mbr, f) == sizeof mbr && mbr[510] == 0x55 && mbr[511] == 0xaa && mbr[450] != 0)
      offset = 512ull * (mbr[454] | mbr[455] << 8 | mbr[456] << 16 | static_cast<std::uint32_t>(mbr[457]) << 24);
    std::fclose(f);
  }
  benchfiles::Stopwatch sw;
  const std::string mdir =
      "MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + img + "@@" + std::to_string(offset) + " :: >/dev/null";
  if (std::system(mdir.c_str()) != 0) {
    std::fprintf(stderr, "dcf_bench: mdir failed (install mtools)\n");
    return 1;
  }
  const double mdir_s = sw.wall();
  std::printf("card image %s, %d movies of 4 KiB\n", img.c_str(), files);
  std::printf("refresh: %d files in %d directories, first scan %lld ms, whole scan %lld ms virtual, %.3f s wall; "
              "mdir %.3f s; ratio %.2f\n",
              amount, dirs, static_cast<long long>(first_ms), static_cast<long long>(whole_ms), wall_s, mdir_s,
              mdir_s > 0 ? wall_s / mdir_s : 0.0);
  return amount == files ? 0 : 1;
}
