// The boot loader's downloads. XMODEM: lrzsz's `sx -k` sends 256 KiB in 1 KB
// blocks through the relay into `xmdl 0xc0100000` on a live console
// (--realtime, the line at its 115200 baud, 8N1: 11520 bytes a second); the
// rate from the boot loader's start line to its "successfully received" line
// is printed against the line rate. USB: `usbdl fwprog` of the flashing image
// from tools/usbhost/usbdl.py at high speed: the data's virtual rate against
// the port model's high-speed bulk rate (512-byte packets), and its wall rate
// against read() of the same file. The network download joins this program
// with its command.
//
// usage: bootdl_bench [DIR]   (the NAND image and the sent file live in DIR, default /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kChip = "adda1095";
constexpr std::size_t kBytes = 256 * 1024;
constexpr double kLineBytesPerSecond = 115200.0 / 10;  // a start bit, 8 data bits, a stop bit
// The port model's cost of a high-speed packet: payload and 200 bits of
// token, handshake and gaps at 480 Mb/s.
constexpr double kHsPacketNs = (8.0 * 512 + 200) * 25 / 12;
constexpr double kHsBulkBytesPerSecond = 512 / (kHsPacketNs * 1e-9);

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool flash(const std::string& nand) {
  const std::string cmd = std::string(CAMERA_BIN) + " --nand " + nand + " --nand-chip " + kChip + " --flash " +
                          FLASHING_BIN + " </dev/null >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs the relay; the wall times at which the console showed `start` and
// then `end` (false when either never came).
bool timed_relay(const std::string& cmd, const std::string& start, const std::string& end, Clock::time_point* t_start,
                 Clock::time_point* t_end, std::string* console) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  const int fd = fileno(p);
  bool seen_start = false, seen_end = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    const auto now = Clock::now();
    console->append(buf, static_cast<std::size_t>(n));
    if (!seen_start && console->find(start) != std::string::npos) {
      seen_start = true;
      *t_start = now;
    }
    if (seen_start && !seen_end && console->find(end) != std::string::npos) {
      seen_end = true;
      *t_end = now;
    }
  }
  const int st = pclose(p);
  return st == 0 && seen_start && seen_end;
}

// Wall bytes per second of read() of a file into memory (best of three).
double read_rate(const std::string& path) {
  double best = 0;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < 3; ++i) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    const auto t0 = Clock::now();
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    const double s = seconds(t0, Clock::now());
    ::close(fd);
    if (s > 0 && total / s > best) best = total / s;
  }
  return best;
}

struct UsbTiming {
  double virt_s = 0, wall_s = 0, bytes = 0;
};

// `usbdl fwprog` with the download host; false when the data did not go.
bool usb_fwprog(const std::string& nand, const std::string& script, const std::string& timing, UsbTiming* t) {
  std::remove(timing.c_str());
  std::ofstream(script) << "0s console \"\\r\"\n1s console \"usbdl fwprog\\r\"\n";
  const std::string cmd = std::string(CAMERA_BIN) + " --nand " + nand + " --nand-chip " + kChip + " --script " +
                          script + " --until 60s --usb-host 'exec python3 " + USBDL_PY + " --timing " + timing +
                          " send " + FLASHING_BIN + " >/dev/null' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(timing);
  double v0 = 0, v1 = 0, w0 = 0, w1 = 0;
  if (!(in >> v0 >> v1 >> w0 >> w1 >> t->bytes)) return false;
  t->virt_s = (v1 - v0) * 1e-9;
  t->wall_s = w1 - w0;
  return t->virt_s > 0 && t->wall_s > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string tag = std::to_string(getpid());
  const std::string nand = dir + "/bootdl_bench_" + tag + ".img", file = dir + "/bootdl_bench_" + tag + ".bin",
                    script = dir + "/bootdl_bench_" + tag + ".script";
  const std::string timing = dir + "/bootdl_bench_" + tag + ".timing";
  int rc = 1;
  double xm_s = 0, file_rate = 0;
  UsbTiming usb;
  do {
    if (!flash(nand)) {
      std::fprintf(stderr, "bootdl_bench: flashing %s failed\n", nand.c_str());
      break;
    }
    if (!usb_fwprog(nand, script, timing, &usb)) {
      std::fprintf(stderr, "bootdl_bench: usbdl fwprog did not complete\n");
      break;
    }
    file_rate = read_rate(FLASHING_BIN);
    std::vector<char> data(kBytes);
    std::uint32_t seed = 1;
    for (char& c : data) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::ofstream(script) << "0s console \"\\r\"\n";
    const std::string cmd = "python3 " + std::string(XMODEM_RELAY_PY) + " --command 'xmdl 0xc0100000' --sx-option -k " +
                            file + " -- " + CAMERA_BIN + " --nand " + nand + " --nand-chip " + kChip +
                            " --realtime --until 900s --script " + script + " 2>/dev/null";
    Clock::time_point t0, t1;
    std::string console;
    if (!timed_relay(cmd, "  press ^X to quit\r\n", "successfully received " + std::to_string(kBytes) + " bytes.",
                     &t0, &t1, &console)) {
      std::fprintf(stderr, "bootdl_bench: the XMODEM download did not complete; the console's end:\n%s\n",
                   console.substr(console.size() > 2000 ? console.size() - 2000 : 0).c_str());
      break;
    }
    xm_s = seconds(t0, t1);
    rc = 0;
  } while (false);
  std::remove(nand.c_str());
  std::remove(file.c_str());
  std::remove(script.c_str());
  std::remove(timing.c_str());
  if (rc != 0) return rc;
  const double usb_virt = usb.bytes / usb.virt_s, usb_wall = usb.bytes / usb.wall_s;
  std::printf("usbdl fwprog of %.0f bytes at high speed: %.2f MB/s virtual (bulk %.2f MB/s, ratio %.3f), "
              "%.2f MB/s wall (read() %.0f MB/s, ratio %.4f)\n",
              usb.bytes, usb_virt / 1e6, kHsBulkBytesPerSecond / 1e6, usb_virt / kHsBulkBytesPerSecond, usb_wall / 1e6,
              file_rate / 1e6, file_rate > 0 ? usb_wall / file_rate : 0.0);
  const double rate = kBytes / xm_s;
  std::printf("xmdl of %zu bytes by sx -k at 115200 baud: %.2f s wall, %.0f bytes/s (line %.0f bytes/s, ratio %.3f)\n",
              kBytes, xm_s, rate, kLineBytesPerSecond, rate / kLineBytesPerSecond);
  return 0;
}
