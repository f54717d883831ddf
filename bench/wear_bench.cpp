// Wear of the once-a-second write-outs of a recording (the index sync and
// the clip's file write-out that keep all but the last second of a clip
// through a power cut). The whole camera boots into application 16 with a
// fresh 960 MiB FAT16 card (16 KB clusters), the record key starts a
// recording of one-minute clips (1080p30, sound from a tone), and MINUTES
// virtual minutes later the record key stops it; the same again with the
// write-outs turned off (fmt_isomux_sync_each_second), each recording in a
// process of its own. Between the start
// and the stop it counts what the board's NAND programmed and erased and
// the blocks the card wrote, and prints them per virtual second and scaled
// to a virtual hour, for both runs and their difference.
//
// usage: wear_bench [DIR] [--minutes N]
//   DIR        where the card goes (default the temporary directory)
//   --minutes  virtual minutes recorded in each run (3); the hour's figures
//              are these rates times 3600 s
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/rec_video.h"
#include "app/sys_status.h"
#include "bench_files.h"
#include "board/board.h"
#include "board/cardslots.h"
#include "board/nand.h"
#include "board/sdcard.h"
#include "fw_harness.h"
#include "kernel/itron.h"
#include "mw/fmt_iso.h"

namespace {

constexpr int kRecordKey = 12;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The card: FAT16 with 16 KB clusters, the microcode in u_code_release.
bool make_card(const std::string& dir, const std::string& img) {
  const std::string ucode = dir + "/wear_bench_ucode";
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  std::remove(img.c_str());
  const bool ok =
      sh("rm -rf " + ucode + " && mkdir -p " + ucode + " && " + UCODE_IMAGE_BIN + " --out " + ucode + " >/dev/null") &&
      sh("mkfs.fat -C -F 16 -s 32 " + img + " 983040 >/dev/null") && sh(m + "mmd -i " + img + " ::u_code_release") &&
      sh(m + "mcopy -i " + img + " " + ucode + "/code.bin " + ucode + "/memd.bin " + ucode +
         "/default_binary.1Gbit.bin ::u_code_release/");
  sh("rm -rf " + ucode);
  return ok;
}

void press(int code) {
  fwh::board().keypad().key(code, true);
  dly_tsk(300);
  fwh::board().keypad().key(code, false);
}

// Waits (virtual time, 100 ms steps) for cond; false after `ms`.
template <typename F>
bool wait_for(F cond, int ms) {
  for (int t = 0; t < ms; t += 100) {
    if (cond()) return true;
    dly_tsk(100);
  }
  return cond();
}

struct Wear {
  std::uint64_t pages = 0, erases = 0, card_blocks = 0;
  double seconds = 0;  // virtual seconds between the two counts
};

Wear counters() {
  Wear w;
  w.pages = fwh::board().nand().pages_programmed();
  w.erases = fwh::board().nand().blocks_erased();
  const board::MemoryCard* card = fwh::board().cards().card();
  w.card_blocks = card ? card->blocks_written() : 0;
  return w;
}

// One recording of `minutes` virtual minutes; false with a message.
bool record(const std::string& dir, int minutes, bool sync, Wear* out) {
  const std::string img = dir + "/wear_bench_card.img";
  if (!make_card(dir, img)) {
    std::fprintf(stderr, "wear_bench: cannot make the card (needs dosfstools and mtools)\n");
    return false;
  }
  fwh::Options o;
  o.bootopt = "ucode=disable";
  o.card = img;
  o.mic = "tone:1000";
  o.until = (static_cast<sim::Time>(minutes) * 60 + 180) * sim::kSec;
  const char* failed = "the run ended early";
  fwh::Run r = fwh::boot(
      [&] {
        fmt_isomux_sync_each_second(sync ? 1 : 0);
        failed = "application 16 did not come up ready with the card";
        if (!wait_for([] { return app_cur_id == 16 && (rec_dsc_app.flags & APP_FLAG_READY) &&
                                  sys_status.card_ready_state >= 2; },
                      90000))
          return;
        dly_tsk(2000);
        press(kRecordKey);
        failed = "the record key started no recording";
        if (!wait_for([] { return sys_status.rec_state == 3 && (rec_dsc_app.attr & REC_ST_RUN); }, 5000)) return;
        const Wear a = counters();
        const sim::Time t0 = sim::now();
        dly_tsk(static_cast<RELTIM>(minutes) * 60000);
        Wear b = counters();
        b.seconds = static_cast<double>(sim::now() - t0) / sim::kSec;
        press(kRecordKey);
        failed = "the recording did not stop";
        if (!wait_for([] { return sys_status.rec_state == 1 && !(rec_dsc_app.flags & APP_FLAG_BUSY); }, 20000))
          return;
        out->pages = b.pages - a.pages;
        out->erases = b.erases - a.erases;
        out->card_blocks = b.card_blocks - a.card_blocks;
        out->seconds = b.seconds;
        failed = nullptr;
      },
      o);
  fmt_isomux_sync_each_second(1);
  std::remove(img.c_str());
  if (failed != nullptr || !r.body_finished) {
    const std::string log = dir + "/wear_bench_console.txt";
    std::ofstream(log) << r.console;
    std::fprintf(stderr, "wear_bench: %s (%s; the console is in %s)\n", failed ? failed : "the run did not finish",
                 r.detail.c_str(), log.c_str());
    return false;
  }
  return true;
}

void print(const char* what, const Wear& w) {
  const double s = w.seconds;
  std::printf("%-34s NAND %8.2f pages/s %6.3f erases/s  card %9.1f blocks/s  | per hour: %9.0f pages %7.0f erases "
              "%11.0f card blocks (%.2f GiB)\n",
              what, w.pages / s, w.erases / s, w.card_blocks / s, w.pages / s * 3600, w.erases / s * 3600,
              w.card_blocks / s * 3600, w.card_blocks / s * 3600 * 512 / (1024.0 * 1024 * 1024));
}

}  // namespace

// Each recording runs in a process of its own (a fresh board and firmware):
// `wear_bench --run on|off --minutes N DIR` prints one line of counts.
bool child(const char* self, const std::string& dir, int minutes, bool sync, Wear* out) {
  const std::string cmd = std::string(self) + " --run " + (sync ? "on" : "off") + " --minutes " +
                          std::to_string(minutes) + " " + dir;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  unsigned long long pages = 0, erases = 0, blocks = 0;
  double secs = 0;
  const bool got = std::fscanf(p, "wear %llu %llu %llu %lf", &pages, &erases, &blocks, &secs) == 4;
  const bool ok = pclose(p) == 0 && got && secs > 0;
  out->pages = pages;
  out->erases = erases;
  out->card_blocks = blocks;
  out->seconds = secs;
  return ok;
}

int main(int argc, char** argv) {
  int minutes = 3;
  const char* run = nullptr;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutes = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--run") == 0 && i + 1 < argc) run = argv[++i];
    else rest.push_back(argv[i]);
  }
  if (minutes < 1) {
    std::fprintf(stderr, "wear_bench: --minutes needs at least 1\n");
    return 2;
  }
  const std::string dir = benchfiles::dir(static_cast<int>(rest.size()), rest.data());
  if (run != nullptr) {
    Wear w;
    if (!record(dir, minutes, std::strcmp(run, "on") == 0, &w)) return 1;
    std::printf("wear %llu %llu %llu %.6f\n", static_cast<unsigned long long>(w.pages),
                static_cast<unsigned long long>(w.erases), static_cast<unsigned long long>(w.card_blocks), w.seconds);
    return 0;
  }
  Wear with, without;
  if (!child(argv[0], dir, minutes, true, &with) || !child(argv[0], dir, minutes, false, &without)) {
    std::fprintf(stderr, "wear_bench: a recording failed\n");
    return 1;
  }
  std::printf("%d virtual minutes of 1080p30 recording in each run (one-minute clips), scaled to a virtual hour\n",
              minutes);
  print("with the once-a-second write-outs:", with);
  print("without them:", without);
  // The difference per second, from each run's own rate.
  auto rate = [](std::uint64_t n, double s) { return static_cast<double>(n) / s; };
  const double dp = rate(with.pages, with.seconds) - rate(without.pages, without.seconds);
  const double de = rate(with.erases, with.seconds) - rate(without.erases, without.seconds);
  const double dc = rate(with.card_blocks, with.seconds) - rate(without.card_blocks, without.seconds);
  std::printf("%-34s NAND %8.2f pages/s %6.3f erases/s  card %9.1f blocks/s  | per hour: %9.0f pages %7.0f erases "
              "%11.0f card blocks\n",
              "the write-outs' own share:", dp, de, dc, dp * 3600, de * 3600, dc * 3600);
  return 0;
}
