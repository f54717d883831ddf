// Loop-recording space on a full card: a 4 GiB image (MBR, FAT32 at sector
// 2048) holding CLIPS 64 KiB clips copied by mcopy, the first 200 of them
// protected (read-only, DCIM\100MEDIA), the rest loop clips in 200-clip
// directories from 101MEDIA on. In the firmware: the writable space
// recomputed from the DMF's clips, then 500 clips freed by deleting the
// oldest unprotected ones; each in virtual ms and wall s, against the same
// work by the tools on the same image: mdir -/ -b, and the long listing
// with a python3 size sum,
// and mdel of the same 500 names on a copy. The free sizes of the memory
// pools are read before and after each service: they must come back to
// their start level. The image is kept.
//
// usage: loop_space_bench [DIR [CLIPS]]   (DIR: where the images go, default
//                                         the system's temporary directory;
//                                         CLIPS 2000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/card.h"
#include "app/loop_space.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "bench_card.h"
#include "bench_files.h"
#include "bench_pools.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "sys/hmi.h"

namespace {

constexpr int kProtected = 200;
constexpr int kPerDir = 200;
constexpr int kFreed = 500;
constexpr unsigned kClipBytes = 64 * 1024;
constexpr const char* kOffset = "@@1M";

std::int64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<std::int64_t>(t.utime) << 32 | t.ltime;
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Loop clip k (0-based) of the card: its directory and name.
std::string loop_clip(int k) {
  char b[64];
  std::snprintf(b, sizeof b, "DCIM/%dMEDIA/MOVI%04d.MP4", 101 + k / kPerDir, k % kPerDir + 1);
  return b;
}

bool make_card(const std::string& img, const std::string& dir, int clips) {
  const std::string clip = dir + "/loop_space_clip.bin";
  if (!sh("rm -f " + img + " && truncate -s 4G " + img + " && mkfs.fat -F 32 -s 64 --offset 2048 " + img +
          " >/dev/null && truncate -s " + std::to_string(kClipBytes) + " " + clip)) {
    std::fprintf(stderr, "loop_space_bench: mkfs.fat failed (install dosfstools)\n");
    return false;
  }
  const std::string mbr = "python3 -S -c \"import struct,sys\n"
                          "f=open(sys.argv[1],'r+b'); f.seek(0,2); n=f.tell()//512\n"
                          "f.seek(446); f.write(struct.pack('<B3sB3sII',0,bytes(3),12,bytes(3),2048,n-2048))\n"
                          "f.seek(510); f.write(bytes([0x55,0xaa]))\" " + img;
  if (!sh(mbr)) return false;
  // One mcopy per directory: the host names are the card's names.
  const std::string stage = dir + "/loop_space_stage";
  const int loop = clips - kProtected;
  const int dirs = 1 + (loop + kPerDir - 1) / kPerDir;
  std::string mmd = "MTOOLS_SKIP_CHECK=1 mmd -i " + img + kOffset + " ::DCIM";
  for (int d = 0; d < dirs; ++d) mmd += " ::DCIM/" + std::to_string(100 + d) + "MEDIA";
  if (!sh(mmd)) return false;
  for (int d = 0; d < dirs; ++d) {
    const int first = d == 0 ? 0 : kProtected + (d - 1) * kPerDir;
    const int count = d == 0 ? kProtected : std::min(kPerDir, clips - first);
    std::string links = "rm -rf " + stage + " && mkdir -p " + stage;
    for (int i = 1; i <= count; ++i) {
      char n[32];
      std::snprintf(n, sizeof n, "MOVI%04d.MP4", i);
      links += " && ln " + clip + " " + stage + "/" + n;
    }
    const std::string to = "::DCIM/" + std::to_string(100 + d) + "MEDIA/";
    if (!sh(links) || !sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + kOffset + " " + stage + "/* " + to)) return false;
  }
  return sh("MTOOLS_SKIP_CHECK=1 mattrib -i " + img + kOffset + " +r '::DCIM/100MEDIA/*.MP4'");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = benchfiles::dir(argc, argv);
  const int clips = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (clips < kProtected + kFreed) {
    std::fprintf(stderr, "loop_space_bench: CLIPS must be at least %d\n", kProtected + kFreed);
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string img = dir + "/loop_space.img";
  if (!make_card(img, dir, clips)) {
    std::fprintf(stderr, "loop_space_bench: the card image could not be made (mtools, python3)\n");
    return 1;
  }

  std::int64_t space_ms = 0, free_ms = 0;
  double space_wall = 0, free_wall = 0;
  UW writable = 0, locked = 0;
  INT freed_result = -1;
  benchpools::Pools pools_start, after_space, after_free;
  const char* failed = "the card did not come up";
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 24 * 3600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        benchcard::settle_nand();
        if (pref_load() != 0) return;
        if (app_dmf_config_type2() != 0) return;
        if (!benchcard::load(img)) return;
        failed = "the insertion sequence failed";
        app_card_notify_insert(3);
        if (app_card_insert_task_ctl(1, 3) != 0) return;
        std::uint32_t code = 0;
        for (int i = 0; i < 600 && code != 0x40060012u; ++i)
          if (hmi_trcv_msg(&code, 1000) != E_OK) code = 0;
        app_card_insert_task_ctl(0);
        if (app_card_last_result() != 0 || app_card_act() != 4) return;
        dly_tsk(60000);  // the DMF's scan of the clips

        const benchpools::Pools start = benchpools::pools();
        benchfiles::Stopwatch sw;
        std::int64_t t0 = now_ms();
        sys_status.overwritable_need_to_update = 1;
        app_check_writable_space_attribute_minus_method();
        space_ms = now_ms() - t0;
        space_wall = sw.wall();
        after_space = benchpools::pools();
        writable = sys_status.writable_space;
        locked = sys_status.locked_files_number;

        // Just above what kFreed - 1 deletions free, in units of 1000 K.
        const INT free0 = AMP_sys_get_free_space(u"D:\\");
        const UW need = static_cast<UW>((free0 + (kFreed - 1) * (kClipBytes / 1024)) / 1000 + 1);
        benchfiles::Stopwatch sw2;
        t0 = now_ms();
        freed_result = app_free_space_by_deleting_oldest(need);
        free_ms = now_ms() - t0;
        free_wall = sw2.wall();
        after_free = benchpools::pools();
        pools_start = start;
        failed = nullptr;
      },
      o);
  if (failed != nullptr || !r.body_finished) {
    std::fprintf(stderr, "loop_space_bench: %s (%s)\n", failed ? failed : "the run did not finish", r.detail.c_str());
    return 1;
  }

  // The tools on the same image: every clip listed and the sizes summed.
  benchfiles::Stopwatch sw;
  const std::string sum = "MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + img + kOffset +
                          " :: >/dev/null && MTOOLS_SKIP_CHECK=1 mdir -/ -i " + img + kOffset +
                          " :: | python3 -S -c \"import re,sys\n"
                          "print(sum(int(m.group(1)) for m in (re.match(r'^\\S+\\s+\\S*\\s+(\\d+)\\s+\\d', l) "
                          "for l in sys.stdin) if m))\" >/dev/null";
  if (!sh(sum)) {
    std::fprintf(stderr, "loop_space_bench: mdir failed (install mtools)\n");
    return 1;
  }
  const double mdir_s = sw.wall();
  // The same 500 oldest loop clips deleted by mdel on a copy of the card as
  // it was (the firmware's run changed this one).
  const std::string copy = dir + "/loop_space_mdel.img";
  if (!make_card(copy, dir, clips)) return 1;
  std::string names;
  for (int k = 0; k < kFreed; ++k) names += " ::" + loop_clip(k);
  benchfiles::Stopwatch sw3;
  if (!sh("MTOOLS_SKIP_CHECK=1 mdel -i " + copy + kOffset + names)) {
    std::fprintf(stderr, "loop_space_bench: mdel failed\n");
    return 1;
  }
  const double mdel_s = sw3.wall();
  std::remove(copy.c_str());

  std::printf("card image %s, %d clips of 64 KiB, %d protected\n", img.c_str(), clips, kProtected);
  std::printf("writable space %u K, %u protected: %lld ms virtual, %.3f s wall; mdir and size sum %.3f s; ratio %.2f\n",
              writable, locked, static_cast<long long>(space_ms), space_wall, mdir_s,
              mdir_s > 0 ? space_wall / mdir_s : 0.0);
  std::printf("freeing %d clips (result %d): %lld ms virtual, %.3f s wall; mdel %.3f s; ratio %.2f\n", kFreed,
              static_cast<int>(freed_result), static_cast<long long>(free_ms), free_wall, mdel_s,
              mdel_s > 0 ? free_wall / mdel_s : 0.0);
  const auto pools_line = [&](const char* what, const benchpools::Pools& p) {
    std::printf("pools after %s: heap %u, non-heap %u free (start %u, %u)%s\n", what, static_cast<unsigned>(p.heap),
                static_cast<unsigned>(p.nonheap), static_cast<unsigned>(pools_start.heap),
                static_cast<unsigned>(pools_start.nonheap), p == pools_start ? "" : " NOT BACK");
  };
  pools_line("the writable space", after_space);
  pools_line("freeing", after_free);
  const bool pools_back = after_space == pools_start && after_free == pools_start;
  return locked == static_cast<UW>(kProtected) && freed_result == 0 && pools_back ? 0 : 1;
}
