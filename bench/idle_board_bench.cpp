// Wall time of one virtual hour of the whole idle camera: the firmware with
// the Host Control Manager and the APP Button Task (scanning every 10 ms) on
// a fresh card and a fresh NAND, no input, automatic power-off disabled in
// the stored preferences so that nothing ends the hour early.
//
// usage: idle_board_bench [DIR]   (DIR: where the card image goes; default
//                                  the system's temporary directory)
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/pref.h"
#include "bench_files.h"
#include "board/board.h"
#include "fw_harness.h"

int main(int argc, char** argv) {
  const std::string img = benchfiles::dir(argc, argv) + "/idle_board_bench_card.img";
  if (!benchfiles::fat_image("idle_board_bench", img, 64 * 1024)) return 1;
  board::NandGeometry g;
  std::string err;
  if (!board::nand_chip_by_id("ecdc1095", &g, &err)) {
    std::fprintf(stderr, "idle_board_bench: %s\n", err.c_str());
    return 1;
  }
  auto chip = std::make_shared<board::NandChip>(g);

  // The preference record with auto_off 0, stored before the timed boot.
  fwh::Options prep;
  prep.bootopt = "app=disable";
  prep.nand = chip;
  bool stored = false;
  fwh::boot(
      [&] {
        pref_load();
        pref_set(pref_f::auto_off, 0);
        stored = pref_save() == 0;
      },
      prep);

  fwh::Options o;
  o.nand = chip;
  o.card = img;
  o.until = 3600 * sim::kSec;
  const auto t0 = std::chrono::steady_clock::now();
  fwh::Run r = fwh::boot([] { for (;;) dly_tsk(60 * 1000); }, o);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::remove(img.c_str());
  if (!stored || r.why != sim::StopReason::Until ||
      r.console.find("App start to handle messages") == std::string::npos) {
    std::fprintf(stderr, "idle_board_bench: the run failed (%s)\n", r.detail.c_str());
    return 1;
  }
  std::printf("idle camera (manager, button task, card, NAND): 1 virtual hour in %.3f s wall, "
              "virtual/wall %.0f (goal 360 or more)\n",
              secs, 3600.0 / secs);
  return 0;
}
