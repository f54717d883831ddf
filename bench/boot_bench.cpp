// The boot chain: one run flashes a fresh 2048-block NAND image file with
// the build's flashing image, then powers the board on from it until the
// main firmware's banner; both wall times are printed. Then the boot
// loader's load of the main firmware from that file (NAND driver,
// controller and chip models) against a plain read() of the same bytes
// from the file, in MB per wall second.
//
// usage: boot_bench [DIR]   (the NAND image file lives in DIR, default /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board/nand.h"
#include "boot/bld.h"
#include "boot/fwprog.h"
#include "boot/gpio.h"
#include "boot/nand.h"
#include "boot_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kChip = "adda1095";  // 2048 blocks of 64 pages of 2048 + 64 bytes

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs the board program; the wall time until `marker` showed on its console
// (or the whole run without one), and whether it showed.
bool run_camera(const std::string& args, const char* marker, double* seconds) {
  const std::string cmd = std::string(CAMERA_BIN) + " " + args + " </dev/null 2>/dev/null";
  const auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  bool seen = false;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
    if (marker != nullptr && !seen && out.find(marker) != std::string::npos) {
      seen = true;
      *seconds = seconds_since(t0);
    }
  }
  const int st = pclose(p);
  if (marker == nullptr) {
    *seconds = seconds_since(t0);
    return st == 0 && out.find("------ Report ------") != std::string::npos && out.find("FAILED") == std::string::npos;
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string nand = dir + "/boot_bench_" + std::to_string(getpid()) + ".img";
  std::remove(nand.c_str());
  int rc = 1;
  double flash_s = 0, boot_s = 0, load_s = 0, read_s = 0;
  std::uint32_t bytes = 0;
  do {
    if (!run_camera("--nand " + nand + " --nand-chip " + kChip + " --flash " + FLASHING_BIN, nullptr, &flash_s)) {
      std::fprintf(stderr, "boot_bench: flashing %s failed\n", nand.c_str());
      break;
    }
    if (!run_camera("--nand " + nand + " --nand-chip " + kChip + " --until 1s", "|_____|", &boot_s)) {
      std::fprintf(stderr, "boot_bench: no banner after power-on\n");
      break;
    }
    // The boot loader's load of the main firmware on a bare board.
    {
      boot_test::BareRig rig;
      board::NandGeometry g;
      std::string err;
      if (!board::nand_chip_by_id(kChip, &g, &err)) break;
      rig.nand = std::make_unique<board::NandChip>(g);
      if (!rig.nand->attach_file(nand, &err)) {
        std::fprintf(stderr, "boot_bench: %s\n", err.c_str());
        break;
      }
      rig.chip.fio().attach_nand(rig.nand.get());
      rig.chip.rct().set_strapping(0x420);
      boot::bld_reset_state();
      rig.start();
      ptb_t table;
      if (boot::nand_detect() != 0) break;
      boot::nand_init();
      if (boot::fwprog_get_ptb(&table) != 0) break;
      const ptb_entry_t pri = table.entry(MP_PRI);
      bytes = pri.img_len;
      const auto t0 = Clock::now();
      const int r = boot::bld_load_partition(boot::BLD_NAND, MP_PRI, pri, 0);
      load_s = seconds_since(t0);
      if (r != 0) {
        std::fprintf(stderr, "boot_bench: the boot loader's load answered %d\n", r);
        break;
      }
    }
    // The same bytes with read(), from where the main firmware's blocks lie.
    const int fd = ::open(nand.c_str(), O_RDONLY);
    if (fd < 0) break;
    std::vector<std::uint8_t> buf(bytes);
    const off_t at = 5 * 64 * 2112;  // its first block
    const auto t0 = Clock::now();
    std::size_t done = 0;
    while (done < bytes) {
      const ssize_t n = ::pread(fd, buf.data() + done, bytes - done, at + static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    read_s = seconds_since(t0);
    ::close(fd);
    if (done != bytes) break;
    rc = 0;
  } while (false);
  std::remove(nand.c_str());
  if (rc != 0) return rc;
  const double mb = bytes / 1e6;
  std::printf("flashing a fresh 2048-block image: %.2f s wall\n", flash_s);
  std::printf("power-on to the main firmware's banner: %.2f s wall\n", boot_s);
  std::printf("boot loader load of %u bytes: %.1f MB/s (read(): %.1f MB/s, ratio %.3f)\n", bytes, mb / load_s,
              mb / read_s, read_s / load_s);
  return 0;
}
