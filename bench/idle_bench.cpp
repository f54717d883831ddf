// Wall time of one virtual hour of the idle firmware with a card in the
// slot: the full start-up, the card detected and mounted, then nothing but
// the 1 ms tick and the firmware's own periodic work until the hour is up.
//
// usage: idle_bench [DIR]   (DIR: where the card image goes; default the
//                            system's temporary directory)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_files.h"
#include "board/board.h"
#include "fw_harness.h"
#include "kernel/kit.h"

int main(int argc, char** argv) {
  std::string img = benchfiles::dir(argc, argv) + "/idle_bench_card.img";
  if (!benchfiles::fat_image("idle_bench", img, 64 * 1024)) return 1;
  bool loaded = false;
  fwh::Options o;
  o.until = 3600 * sim::kSec;
  auto t0 = std::chrono::steady_clock::now();
  fwh::Run r = fwh::boot(
      [&] {
        std::string err;
        loaded = fwh::board().cards().load(img, board::CardKind::Sdhc, &err);
        if (!loaded) return;
        for (;;) dly_tsk(60 * 1000);
      },
      o);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::remove(img.c_str());
  if (!loaded || r.why != sim::StopReason::Until) {
    std::fprintf(stderr, "idle_bench: the run failed (%s)\n", r.detail.c_str());
    return 1;
  }
  KIT_STATS st{};
  kit_get_stats(&st);
  std::printf("idle firmware with a card: 1 virtual hour in %.3f s wall (%llu ticks, %llu interrupts, "
              "%llu dispatches)\n",
              secs, static_cast<unsigned long long>(st.ticks), static_cast<unsigned long long>(st.interrupts),
              static_cast<unsigned long long>(st.dispatches));
  return 0;
}
