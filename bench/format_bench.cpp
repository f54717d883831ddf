// The format application on a large card: a sparse image of S GiB (MBR,
// FAT32 of 4 KB clusters at sector 2048, made by mkfs.fat) formatted by the
// firmware through application 11, from the second YES to the middleware's
// 0x40060000, in wall seconds, against `mkfs.fat -F 32 -s 64` of an image of
// the same size in the same run; the ratio's goal is 2 or less and the two
// cluster sizes must be equal. The free sizes of the memory pools after 5
// formats (each opened, answered and left) and 50 menu cycles (the menu
// opened, its list and an item's value entered, and left) must equal those
// at the start.
//
// usage: format_bench [DIR] [--size GiB]   (DIR: where the images go,
//                                          default the system's temporary
//                                          directory; 32 GiB)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/card.h"
#include "app/format_app.h"
#include "app/keys.h"
#include "app/menus.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/sys_status.h"
#include "bench_card.h"
#include "bench_files.h"
#include "bench_pools.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "sys/extdev.h"
#include "sys/hmi.h"

namespace {

constexpr int kFormats = 5;
constexpr int kMenuCycles = 50;
constexpr UW kFormatDone = 0x40060000u;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// minfo's cluster size of the volume at offset, 0 when unreadable.
unsigned cluster_sectors(const std::string& img, const std::string& offset) {
  const std::string info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + img + offset + " :: 2>/dev/null");
  const std::size_t at = info.find("cluster size: ");
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(info.c_str() + at + 14));
}

bool make_card(const std::string& img, unsigned gib) {
  if (!sh("rm -f " + img + " && truncate -s " + std::to_string(gib) + "G " + img + " && mkfs.fat -F 32 -s 8 --offset 2048 " +
          img + " >/dev/null")) {
    std::fprintf(stderr, "format_bench: mkfs.fat failed (install dosfstools)\n");
    return false;
  }
  const std::string mbr = "python3 -S -c \"import struct,sys\n"
                          "f=open(sys.argv[1],'r+b'); f.seek(0,2); n=f.tell()//512\n"
                          "f.seek(446); f.write(struct.pack('<B3sB3sII',0,bytes(3),12,bytes(3),2048,n-2048))\n"
                          "f.seek(510); f.write(bytes([0x55,0xaa]))\" " + img;
  return sh(mbr);
}

// The main loop's share for the application: ticks to the timer handlers,
// everything else to it, until `code` has been handled (or 10 virtual
// minutes pass).
bool pump_until(UW code) {
  for (int i = 0; i < 6000; ++i) {
    std::uint32_t m = 0;
    if (hmi_trcv_msg(&m, 100) != E_OK) continue;
    if ((m & 0xffff0000u) == 0x000a0000u) app_timer_tick(m & 0xffffu);
    else format_app_on_message(m);
    if (m == code) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned gib = 32;
  int dir_argc = argc;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      gib = static_cast<unsigned>(std::atoi(argv[i + 1]));
      dir_argc = i;  // DIR comes before the option
      break;
    }
  }
  if (gib == 0) {
    std::fprintf(stderr, "format_bench: --size wants a whole number of GiB\n");
    return 1;
  }
  const std::string dir = benchfiles::dir(dir_argc, argv);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string img = dir + "/format_bench.img";
  if (!make_card(img, gib)) return 1;

  double first_wall = 0;
  benchpools::Pools start{}, after{};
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
        dly_tsk(2000);
        // No camera-mode application to return to: each format ends on the
        // root, as the bench leaves it.
        pref_set(pref_f::dsc_type, 2);
        app_timer_init();
        failed = "a format did not finish";
        for (int n = 0; n < kFormats; ++n) {
          std::uint32_t m = 0;
          while (hmi_trcv_msg(&m, 0) == E_OK) {
          }
          app_root.child = 0;
          app_cur_id = 0;
          app_format.flags = app_format.attr = 0;
          if (n == 0) start = benchpools::pools();
          app_switch_to(APP_ID_FORMAT);
          format_q1_yes();
          benchfiles::Stopwatch sw;
          if (format_q2_yes() != 0 || !pump_until(kFormatDone)) return;
          if (n == 0) first_wall = sw.wall();
          if (!(app_format.attr & FORMAT_DONE_UP)) return;
          format_done_ok();
          app_switch_to(0);
          dly_tsk(2000);
        }
        failed = "a menu cycle did not open the menu";
        sensor_dev_board_init();
        sensor_dev_init_modes();
        for (int n = 0; n < kMenuCycles; ++n) {
          app_root.child = 0;
          app_cur_id = 0;
          app_switch_to(3);
          if (app_cur_id != 3) return;
          // The list, the next row, its value edited and confirmed, back to
          // the tabs, the other page.
          for (UW key : {0xfffe0011u, 0xfffe0001u, 0xfffe0011u, 0xfffe0003u, 0xfffe0011u, 0xfffe000bu, 0xfffe0003u})
            menu_app_on_message(key);
          app_switch_to(0);
          app_timer_reset();
          std::uint32_t m = 0;
          while (hmi_trcv_msg(&m, 0) == E_OK) {
          }
        }
        after = benchpools::pools();
        failed = nullptr;
      },
      o);
  if (failed != nullptr || !r.body_finished) {
    std::fprintf(stderr, "format_bench: %s (%s)\n", failed ? failed : "the run did not finish", r.detail.c_str());
    return 1;
  }
  const unsigned ours = cluster_sectors(img, "@@" + std::to_string(63 * 512));
  const unsigned ours_any = ours != 0 ? ours : cluster_sectors(img, "@@1M");

  const std::string ref = dir + "/format_bench_mkfs.img";
  benchfiles::Stopwatch sw;
  if (!sh("rm -f " + ref + " && truncate -s " + std::to_string(gib) + "G " + ref + " && mkfs.fat -F 32 -s 64 " + ref +
          " >/dev/null")) {
    std::fprintf(stderr, "format_bench: mkfs.fat failed\n");
    return 1;
  }
  const double mkfs_wall = sw.wall();
  const unsigned theirs = cluster_sectors(ref, "");
  std::remove(ref.c_str());

  const double ratio = mkfs_wall > 0 ? first_wall / mkfs_wall : 0.0;
  std::printf("card image %s, %u GiB\n", img.c_str(), gib);
  std::printf("application 11: %.3f s wall; mkfs.fat -F 32 -s 64: %.3f s; ratio %.2f (goal 2 or less)\n", first_wall,
              mkfs_wall, ratio);
  std::printf("sectors per cluster: %u (mkfs.fat %u)%s\n", ours_any, theirs, ours_any == theirs ? "" : " DIFFER");
  std::printf("pools after %d formats and %d menu cycles: heap %u, non-heap %u free (start %u, %u)%s\n", kFormats,
              kMenuCycles,
              static_cast<unsigned>(after.heap), static_cast<unsigned>(after.nonheap),
              static_cast<unsigned>(start.heap), static_cast<unsigned>(start.nonheap),
              after == start ? "" : " NOT BACK");
  std::remove(img.c_str());
  return ours_any == theirs && after == start ? 0 : 1;
}
