// The boot loader's downloads. XMODEM: lrzsz's `sx -k` sends 256 KiB in 1 KB
// blocks through the relay into `xmdl 0xc0100000` on a live console
// (--realtime, the line at its 115200 baud, 8N1: 11520 bytes a second); the
// rate from the boot loader's start line to its "successfully received" line
// is printed against the line rate. USB: `usbdl fwprog` of the flashing image
// from tools/usbhost/usbdl.py at high speed: the data's virtual rate against
// the port model's high-speed bulk rate (512-byte packets), and its wall rate
// against read() of the same file. Network: `netboot` of an 8 MiB main
// firmware file from libslirp's TFTP server on the board's Ethernet port
// (--eth slirp:DIR), from "downloading rtos" to its "got" line, against
// tftp-hpa's client fetching the same file from tools/eth/tftp_server.py on
// 127.0.0.1 in the same run: the wall-time ratio (theirs over ours).
//
// usage: bootdl_bench [DIR]   (the NAND image and the sent file live in DIR, default /tmp)
#include <signal.h>
#include <sys/wait.h>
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
                 Clock::time_point* t_end, std::string* console, bool need_status = true) {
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
  return (st == 0 || !need_status) && seen_start && seen_end;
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

constexpr std::size_t kNetBytes = 8u << 20;

// Wall seconds of tftp-hpa fetching dir/name from the python3 server on
// 127.0.0.1; 0 when it failed.
double tftp_hpa_fetch(const std::string& dir, const std::string& name, const std::string& out) {
  const std::string port_file = dir + "/port";
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(port_file.c_str(), "w", stdout);
    if (f == nullptr) _exit(127);
    execlp("python3", "python3", TFTP_SERVER_PY, dir.c_str(), "127.0.0.1", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return 0;
  std::string port;
  for (int i = 0; i < 200 && port.empty(); ++i) {
    usleep(50000);
    std::ifstream(port_file) >> port;
  }
  double s = 0;
  if (!port.empty()) {
    const auto t0 = Clock::now();
    const std::string cmd = "tftp -m binary 127.0.0.1 " + port + " -c get " + name + " " + out + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) s = seconds(t0, Clock::now());
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::remove(port_file.c_str());
  return s;
}

// Wall seconds of `netboot` downloading an 8 MiB rtos file; 0 when it did
// not come whole. The file is no firmware: the board refuses the jump.
double netboot_fetch(const std::string& nand, const std::string& dir, const std::string& script) {
  std::ofstream(script) << "0s console \"\\r\"\n1s console \"setenv eth_mac 02:4c:55:4d:00:07\\r\"\n"
                           "2s console \"setenv lan_ip 10.0.2.15\\r\"\n3s console \"setenv lan_mask 255.255.255.0\\r\"\n"
                           "4s console \"setenv tftpd 10.0.2.2\\r\"\n5s console \"setenv pri_addr 0xc0100000\\r\"\n"
                           "6s console \"setenv pri_file rtos.bin\\r\"\n7s console \"netboot\\r\"\n";
  const std::string cmd = std::string(CAMERA_BIN) + " --nand " + nand + " --nand-chip " + kChip + " --eth slirp:" + dir +
                          " --until 600s --script " + script + " </dev/null 2>/dev/null";
  Clock::time_point t0, t1;
  std::string console;
  if (!timed_relay(cmd, "downloading rtos ...", " got " + std::to_string(kNetBytes) + " bytes", &t0, &t1, &console,
                   false))
    return 0;
  return seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string tag = std::to_string(getpid());
  const std::string nand = dir + "/bootdl_bench_" + tag + ".img", file = dir + "/bootdl_bench_" + tag + ".bin",
                    script = dir + "/bootdl_bench_" + tag + ".script";
  const std::string timing = dir + "/bootdl_bench_" + tag + ".timing";
  int rc = 1;
  double xm_s = 0, file_rate = 0, net_s = 0, hpa_s = 0;
  const std::string net_dir = dir + "/bootdl_bench_" + tag + "_tftp";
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
    std::system(("mkdir -p " + net_dir).c_str());
    std::vector<char> rtos(kNetBytes);
    for (char& c : rtos) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    std::ofstream(net_dir + "/rtos.bin", std::ios::binary).write(rtos.data(), static_cast<std::streamsize>(rtos.size()));
    net_s = netboot_fetch(nand, net_dir, script);
    if (net_s <= 0) {
      std::fprintf(stderr, "bootdl_bench: netboot did not download the 8 MiB file\n");
      break;
    }
    hpa_s = tftp_hpa_fetch(net_dir, "rtos.bin", net_dir + "/got.bin");
    if (hpa_s <= 0) {
      std::fprintf(stderr, "bootdl_bench: tftp-hpa did not fetch the file from the python3 server\n");
      break;
    }
    rc = 0;
  } while (false);
  std::system(("rm -rf " + net_dir).c_str());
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
  std::printf("netboot of %zu bytes by TFTP from libslirp: %.2f s wall; tftp-hpa from a python3 server on "
              "127.0.0.1: %.2f s (ratio %.3f)\n",
              kNetBytes, net_s, hpa_s, hpa_s / net_s);
  const double rate = kBytes / xm_s;
  std::printf("xmdl of %zu bytes by sx -k at 115200 baud: %.2f s wall, %.0f bytes/s (line %.0f bytes/s, ratio %.3f)\n",
              kBytes, xm_s, rate, kLineBytesPerSecond, rate / kLineBytesPerSecond);
  return 0;
}
