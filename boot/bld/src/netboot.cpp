// Network boot: the DSP image, the ramdisk and the main firmware from a TFTP
// server (RFC 1350, octet mode, 512-byte blocks) to the addresses of the
// boot environment, then the hand-over as a flash boot does it.
#include <algorithm>
#include <array>
#include <cstring>

#include "boot/bld.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "soc/dram.h"

namespace boot {

namespace {

constexpr std::uint16_t kTftpPort = 69;
constexpr std::uint16_t kOpRrq = 1, kOpData = 3, kOpAck = 4, kOpError = 5;
constexpr std::size_t kBlock = 512;
constexpr std::uint32_t kWaitMs = 2000;
constexpr int kTries = 3;
constexpr std::uint32_t kLinkMs = 2000;
constexpr std::uint32_t kGzipScratchSize = kDramEnd - kBldGzipScratch;
// A failed file: the boot goes on without it, the command says it failed.
constexpr int kFileFailed = -7;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

struct Packet {
  std::array<std::uint8_t, 4 + kBlock> bytes{};
  int len = 0;
  std::uint16_t port = 0;
  void send() const { (void)udp_send(port, bytes.data(), len); }
};

Packet ack(std::uint16_t port, std::uint16_t block) {
  Packet p;
  put16(p.bytes.data(), kOpAck);
  put16(p.bytes.data() + 2, block);
  p.len = 4;
  p.port = port;
  return p;
}

// The server's error text, printable characters only.
void print_tftp_error(const std::uint8_t* p, int n) {
  uart_puts("TFTP error ");
  uart_putdec(be16(p + 2));
  uart_puts(": ");
  char text[65];
  int k = 0;
  for (int i = 4; i < n && k < 64 && p[i] != 0; ++i) text[k++] = p[i] >= 0x20 && p[i] < 0x7f ? static_cast<char>(p[i]) : '?';
  text[k] = '\0';
  uart_puts(text);
  uart_puts("\r\n");
}

// Tells the server the transfer ends here (TFTP error 3).
void send_too_big(std::uint16_t port) {
  static const char kText[] = "file too big";
  Packet p;
  put16(p.bytes.data(), kOpError);
  put16(p.bytes.data() + 2, 3);
  std::memcpy(p.bytes.data() + 4, kText, sizeof kText);
  p.len = 4 + static_cast<int>(sizeof kText);
  p.port = port;
  p.send();
}

enum class Fetch { kDone, kTimeout, kServerError, kTooBig };
struct Fetched {
  Fetch how = Fetch::kTimeout;
  std::uint32_t count = 0;
  Packet error;  // the server's error packet
};

// Reads `name` into [dst, dst + room). A file is whole only once a block
// shorter than 512 bytes came; a wait without a datagram sends the last
// packet again, a repeat of the block before is acknowledged again (the
// server lost that ACK).
Fetched tftp_read(const char* name, std::uint32_t dst, std::uint32_t room) {
  Fetched r;
  Packet last;
  put16(last.bytes.data(), kOpRrq);
  const int name_len = str_len(name);
  std::memcpy(last.bytes.data() + 2, name, static_cast<std::size_t>(name_len) + 1);
  std::memcpy(last.bytes.data() + 3 + name_len, "octet", 6);
  last.len = 2 + name_len + 1 + 6;
  last.port = kTftpPort;
  // A transfer ID of its own: a block the previous transfer's server sends
  // again reaches the old port and is not taken for this file.
  udp_new_port();
  last.send();

  std::uint16_t expected = 1;  // after 65535 the block number goes on from 0
  std::uint32_t blocks = 0;
  std::uint16_t server = 0;  // the port the first block came from
  int tries = 0;
  std::array<std::uint8_t, 4 + kBlock + 1> in{};
  for (;;) {
    std::uint16_t from = 0;
    const int n = udp_receive(&from, in.data(), static_cast<int>(in.size()), kWaitMs);
    if (n < 0) {
      if (++tries >= kTries) return r;
      last.send();
      continue;
    }
    const std::uint16_t op = n >= 4 ? be16(in.data()) : 0;
    if (op == kOpError && (server == 0 || from == server)) {
      r.how = Fetch::kServerError;
      const std::size_t keep = std::min(static_cast<std::size_t>(n), r.error.bytes.size());
      std::memcpy(r.error.bytes.data(), in.data(), keep);
      r.error.len = static_cast<int>(keep);
      return r;
    }
    const bool data = op == kOpData && n <= static_cast<int>(4 + kBlock) && (server == 0 || from == server);
    const std::uint16_t block = data ? be16(in.data() + 2) : 0;
    if (!data || block != expected) {
      if (++tries >= kTries) return r;
      if (data && server != 0 && block == static_cast<std::uint16_t>(expected - 1)) last.send();
      continue;
    }
    const auto len = static_cast<std::uint32_t>(n - 4);
    if (len > room - r.count) {
      send_too_big(from);
      r.how = Fetch::kTooBig;
      return r;
    }
    server = from;
    last = ack(server, expected);
    last.send();
    if (len > 0) std::memcpy(dram_span(dst + r.count, len), in.data() + 4, len);
    r.count += len;
    tries = 0;
    if (++blocks % 50 == 0) uart_puts(".");
    if (len < kBlock) {
      r.how = Fetch::kDone;
      return r;
    }
    ++expected;
  }
}

struct NetFile {
  const char* label;    // the inflater's name
  const char* message;  // "downloading ..."
  std::uint32_t addr;
  const std::array<char, 32>* file;
  bool compressed;
};

// Where the files of this boot landed: a later file never writes over an
// earlier one.
struct Landed {
  const char* label = nullptr;
  std::uint32_t lo = 0, end = 0;
};

void say(const char* label, const char* text) {
  uart_puts(label);
  uart_puts(text);
}

void say_overlap(const char* label, const char* other) {
  uart_puts(label);
  uart_puts(": area overlaps ");
  uart_puts(other);
  uart_puts("!\r\n");
}

// One file of the boot to its address: its length (inflated when marked
// compressed), 0 when the environment names none, or kFileFailed. Its area
// ends at the load window's end or where a file landed before begins.
int fetch_file(const NetFile& f, const Landed* landed, int count, std::uint32_t* length) {
  if ((f.addr & 0xf0000000u) != 0xc0000000u || (*f.file)[0] == '\0') return 0;
  char name[33];
  std::memcpy(name, f.file->data(), 32);
  name[32] = '\0';
  // Downloads land where a flash boot's loads may: above the boot loader's
  // records, below the compressed scratch.
  if (f.addr < kBldLoadLow || f.addr >= kBldLoadEnd) {
    say(f.label, ": load address out of range!\r\n");
    return kFileFailed;
  }
  std::uint32_t end = kBldLoadEnd;
  const char* next = nullptr;  // the file whose area ends this one's
  for (int i = 0; i < count; ++i) {
    if (f.addr >= landed[i].lo && f.addr < landed[i].end) {
      say_overlap(f.label, landed[i].label);
      return kFileFailed;
    }
    if (landed[i].lo > f.addr && landed[i].lo < end) {
      end = landed[i].lo;
      next = landed[i].label;
    }
  }
  const std::uint32_t dst = f.compressed ? kBldGzipScratch : f.addr;
  const std::uint32_t room = f.compressed ? kGzipScratchSize : end - f.addr;
  uart_puts("downloading ");
  uart_puts(f.message);
  uart_puts(" ...");
  const Fetched r = tftp_read(name, dst, room);
  if (r.how != Fetch::kDone) {
    uart_puts(" failed!\r\n");
    if (r.how == Fetch::kServerError) print_tftp_error(r.error.bytes.data(), r.error.len);
    if (r.how == Fetch::kTooBig) {
      if (next != nullptr && !f.compressed) say_overlap(f.label, next);
      else say(f.label, ": file too big for its area!\r\n");
    }
    return kFileFailed;
  }
  std::uint32_t got = r.count;
  uart_puts(" got ");
  uart_putdec(got);
  uart_puts(" bytes\r\n");
  if (f.compressed && got > 0) {
    const int inflated = bld_inflate(f.label, kBldGzipScratch, got, f.addr, end);
    if (inflated == kInflateNoRoom && next != nullptr) say_overlap(f.label, next);
    if (inflated < 0) return kFileFailed;
    got = static_cast<std::uint32_t>(inflated);
  }
  // An empty file is no image: the boot never hands over to one.
  if (got == 0) {
    say(f.label, ": empty file!\r\n");
    return kFileFailed;
  }
  *length = got;
  return 1;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

int bld_netboot(const char* cmdline) {
  ptb_t table;
  if (fwprog_get_ptb(&table) < 0) {
    uart_puts("PTB load error!\r\n");
    return -1;
  }
  const ptb_dev_t dev = table.dev();
  struct Check {
    const std::uint8_t* bytes;
    std::size_t size;
    const char* text;
  };
  const Check checks[] = {
      {dev.eth_mac.data(), dev.eth_mac.size(), "netboot parameter 'eth_mac' is invalid!\r\n"},
      {dev.lan_ip.data(), dev.lan_ip.size(), "netboot parameter 'lan_ip' is invalid!\r\n"},
      {dev.lan_mask.data(), dev.lan_mask.size(), "netboot parameter 'lan_mask' is invalid!\r\n"},
      {dev.tftpd.data(), dev.tftpd.size(), "netboot parameter 'tftpd' is invalid!\r\n"},
  };
  for (int i = 0; i < 4; ++i) {
    if (all_zero(checks[i].bytes, checks[i].size)) {
      uart_puts(checks[i].text);
      return -2 - i;
    }
  }
  net_apply_settings(dev);
  const int link = net_wait_link(kLinkMs);
  if (link != 0) {
    uart_puts("link down ...\r\n");
    return link < -1 ? link : -6;
  }
  const int opened = udp_open(dev.tftpd.data(), 0);
  if (opened < 0) return opened;

  const NetFile files[] = {
      {"dsp", "dsp", dev.dsp_addr, &dev.dsp_file, dev.dsp_comp != 0},
      {"rmd", "ramdisk", dev.rmd_addr, &dev.rmd_file, dev.rmd_comp != 0},
      {"rtos", "rtos", dev.pri_addr, &dev.pri_file, dev.pri_comp != 0},
  };
  std::uint32_t lengths[3] = {0, 0, 0};
  int got[3] = {0, 0, 0};
  Landed landed[3];
  int count = 0;
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    got[i] = fetch_file(files[i], landed, count, &lengths[i]);
    if (got[i] < 0) result = got[i];
    if (got[i] > 0) landed[count++] = Landed{files[i].label, files[i].addr, files[i].addr + lengths[i]};
  }
  udp_close();
  if (got[2] <= 0) return result;
  // A ramdisk that did not arrive whole is not handed over.
  bld_start_main(dev.pri_addr, cmdline, got[1] > 0 ? dev.rmd_addr : 0, got[1] > 0 ? lengths[1] : 0);
  return 0;
}

int cmd_netboot(int argc, char** argv) {
  if (argc > 1) {
    char joined[64];
    str_join_args(joined, sizeof joined, argc - 1, argv + 1);
    return bld_netboot(joined);
  }
  ptb_t table;
  if (fwprog_get_ptb(&table) < 0) {
    uart_puts("PTB load error!\r\n");
    return -1;
  }
  ptb_dev_t dev = table.dev();
  dev.cmdline[dev.cmdline.size() - 1] = '\0';
  const int r = bld_netboot(dev.cmdline.data());
  if (r < 0) uart_puts("failed! ...\r\n");
  return r;
}

}  // namespace boot
