// Plug cycles of the HDMI output on the board's sink: the hot-plug line
// debounced, the block-map EDID (three extensions, through segment 1) read
// over DDC and parsed, 720P set up with 48 kHz audio and its InfoFrames,
// the CEC address claimed, then the unplug. Prints the wall time of one
// cycle against one `edid-decode --check` of the same blob, both run PLUGS
// times in this run, their ratio, and the memory pools' free sizes before
// and after.
//
// usage: hdmi_bench [DIR] [--plugs N]   (DIR: where the fixtures go, default
//                                       the system's temporary directory; N 200)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_pools.h"
#include "dsp/hdmi.h"
#include "dsp/vout.h"
#include "dsp/vout_dev.h"
#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/idc.h"
#include "sys/memmap.h"
#include "sys/printk.h"

extern char** environ;

namespace {

constexpr const char* kFixture = "blockmap";

int g_reports = 0;
int g_last = -1;
void on_report(int plugged) {
  ++g_reports;
  g_last = plugged;
}

// Waits (virtual time) until the detector has reported `plugged`; false
// when it never does.
bool wait_report(int plugged) {
  for (int i = 0; i < 400; ++i) {
    if (g_last == plugged) return true;
    dly_tsk(10);
  }
  return false;
}

// The claimed address's broadcast Report Physical Address is on the bus.
bool reported(soc::HdmiTx& tx) {
  const int a = cec_get_logical_addr();
  for (const auto& f : tx.cec_log())
    if (a != 0xf && f.bytes.size() == 5 && f.bytes[0] == (a << 4 | 0xf) && f.bytes[1] == 0x84) return true;
  return false;
}

using benchpools::Pools;
using benchpools::pools;

// One `edid-decode --check FILE` with its output discarded; its exit code.
int edid_decode(const std::string& file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = "edid-decode", a1 = "--check";
  std::string a2 = file;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "edid-decode", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int plugs = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plugs") == 0 && i + 1 < argc) {
      plugs = std::atoi(argv[++i]);
    } else if (dir.empty()) {
      dir = argv[i];
    } else {
      std::fprintf(stderr, "usage: hdmi_bench [DIR] [--plugs N]\n");
      return 1;
    }
  }
  if (dir.empty()) dir = benchfiles::dir(1, argv);
  if (plugs <= 0) {
    std::fprintf(stderr, "hdmi_bench: N must be positive\n");
    return 1;
  }
  dir += "/hdmi_bench";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string make = "python3 " + std::string(LUMORA_TOOLS_DIR) + "/edid_make.py " + dir + " >/dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "hdmi_bench: edid_make.py failed (install python3)\n");
    return 1;
  }
  const std::string blob_path = dir + "/" + kFixture + ".bin";
  std::ifstream in(blob_path, std::ios::binary);
  const std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (blob.size() != 4 * 128) {
    std::fprintf(stderr, "hdmi_bench: %s is %zu bytes, not four blocks\n", blob_path.c_str(), blob.size());
    return 1;
  }

  const char* failed = "the run did not start";
  int done = 0, addr = 0xf;
  std::uint32_t caps = 0;
  Pools start{}, end{};
  double wall_s = 0;
  fwh::Options o;
  o.until = 24 * 3600 * sim::kSec;
  fwh::Run r = fwh::run_bare(
      fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kBootopt,
      [&] {
        printk("hdmi bench");
        idc_init();
        vout_hw_init();
        failed = "the transmitter did not register";
        if (vout_hw_reset(0) != 0 || hdmi_device_register() != 0) return;
        hdmi_add_listener(0, on_report);
        auto& ddc = soc::current().idc().ddc();
        auto& tx = soc::current().hdmi();
        start = pools();
        benchfiles::Stopwatch sw;
        for (; done < plugs; ++done) {
          tx.clear_cec_log();
          ddc.data = blob;
          ddc.absent = false;
          tx.set_hot_plug(true);
          tx.set_sense(true);
          failed = "the plug-in was not reported";
          if (!wait_report(1)) return;
          failed = "the plug handling failed";
          if (hdmi_plug(0) != 0) return;
          failed = "720P did not set up";
          if (vout_setup_hdmi_mode(0, 1, 2) != 0 || hdmi_set_audio(0, 0, 48000) != 0 || !tx.active())
            return;
          failed = "no CEC address was claimed";
          // Claimed once the physical address report has gone out.
          for (int i = 0; i < 300 && !reported(tx); ++i) dly_tsk(10);
          addr = cec_get_logical_addr();
          if (addr == 0xf || !reported(tx)) return;
          caps = hdmi_caps();
          tx.set_hot_plug(false);
          tx.set_sense(false);
          ddc.absent = true;
          failed = "the unplug was not reported";
          if (!wait_report(0)) return;
          hdmi_dev_shutdown(0);
        }
        wall_s = sw.wall();
        end = pools();
        failed = nullptr;
      },
      o);
  if (failed != nullptr || !r.body_finished) {
    std::fprintf(stderr, "hdmi_bench: %s after %d cycles (%s)\n", failed ? failed : "the run did not finish", done,
                 r.detail.c_str());
    return 1;
  }

  benchfiles::Stopwatch sw;
  for (int i = 0; i < plugs; ++i) {
    if (edid_decode(blob_path) != 0) {
      std::fprintf(stderr, "hdmi_bench: edid-decode --check %s failed (install edid-decode)\n", blob_path.c_str());
      return 1;
    }
  }
  const double decode_s = sw.wall();
  const double per_cycle = wall_s / plugs, per_decode = decode_s / plugs;
  std::printf("fixture %s (%zu bytes), %d plug cycles, CEC address %d, capability mask 0x%x\n", blob_path.c_str(),
              blob.size(), plugs, addr, caps);
  std::printf("plug cycle: %.3f ms wall; edid-decode --check: %.3f ms; ratio %.2f (goal 2 or less)\n",
              per_cycle * 1e3, per_decode * 1e3, per_decode > 0 ? per_cycle / per_decode : 0.0);
  const bool level = start == end;
  std::printf("pools: HEAP %lu -> %lu, NON-HEAP %lu -> %lu free bytes: %s\n", static_cast<unsigned long>(start.heap),
              static_cast<unsigned long>(end.heap), static_cast<unsigned long>(start.nonheap),
              static_cast<unsigned long>(end.nonheap), level ? "at the start level" : "NOT at the start level");
  return level ? 0 : 1;
}
