// The boot loader's UDP socket and TFTP client against a server written here
// from RFC 1350 (a new port per transfer, DATA sent again after a silent
// wait, as Linux servers do), with the faults the camera's own peer cannot
// make: a lost block, a wrong block number, a server that stops, datagrams
// with the don't-fragment flag, zero and wrong UDP checksums, a UDP length
// past the datagram.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/bld.h"
#include "boot/eth.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "boot/nand.h"
#include "board/usbhost_link.h"
#include "board/usbport.h"
#include "boot_rig.h"
#include "flashimg.h"
#include "soc/dram.h"
#include "test_support/python.h"
#include "test_support/tree_paths.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kDate = 0x07dd0c0d;
const Bytes kCamMac{0x02, 0x4c, 0x55, 0x4d, 0x00, 0x07};
const Bytes kSrvMac{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t fold(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i < n; i += 2) s += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s & 0xffff);
}

void eth_then_ticks() {
  const std::uint32_t pending = boot::irq_pending();
  if (pending & (1u << boot::kIrqEth)) boot::eth_isr();
  if (pending & (1u << boot::kIrqUsb)) boot::bld_usb_isr();
  else boot_test::tick_irq();
}

// 10.0.2.2: answers ARP and serves `files` by TFTP from port 3000 + n for
// its n-th transfer. Its faults are the test's knobs.
struct Server {
  soc::Eth* eth;
  std::map<std::string, Bytes> files;
  std::vector<Bytes> from_camera;
  // Faults.
  std::uint16_t flags = 0;          // IP flags and offset of every datagram
  int lose_block = 0;               // that block is lost the first time
  int wrong_block_at = 0;           // before this block, one DATA numbered 99
  int stop_after = 0;               // no DATA past this block
  bool zero_checksum = false;       // UDP checksum field 0
  int bad_checksum_block = 0;       // that block first with a wrong UDP checksum
  int long_udp_block = 0;           // that block first with a UDP length past the datagram
  bool stale_last = false;          // the next transfer's start meets the last block of the one before, again
  // State of the transfer.
  std::uint16_t port = 0, client = 0;
  Bytes file;
  int last_sent = 0, transfers = 0;
  std::set<int> lost;
  sim::Event resend;

  explicit Server(soc::Eth* e) : eth(e) { resend.set([this] { send_block(last_sent, false); }); }

  void udp(const Bytes& payload, std::uint16_t sport, std::uint16_t dport, int fault = 0) {
    Bytes f(14 + 28 + payload.size(), 0);
    std::copy(kCamMac.begin(), kCamMac.end(), f.begin());
    std::copy(kSrvMac.begin(), kSrvMac.end(), f.begin() + 6);
    f[12] = 8;
    std::uint8_t* ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, 28 + payload.size());
    put16(ip + 6, flags);
    ip[8] = 64;
    ip[9] = 17;
    const std::uint8_t src[4] = {10, 0, 2, 2}, dst[4] = {10, 0, 2, 15};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    put16(ip + 10, fold(ip, 20));
    std::uint8_t* u = ip + 20;
    put16(u, sport);
    put16(u + 2, dport);
    put16(u + 4, 8 + payload.size() + (fault == 2 ? 1 : 0));
    std::memcpy(u + 8, payload.data(), payload.size());
    if (!zero_checksum) {
      std::uint32_t pseudo = 17 + 8 + static_cast<std::uint32_t>(payload.size());
      for (int i = 12; i < 20; i += 2) pseudo += be16(ip + i);
      put16(u + 6, fold(u, 8 + payload.size(), pseudo) ^ (fault == 1 ? 0x0100u : 0u));
    }
    eth->receive(f);
  }

  Bytes data_packet(int n) const {
    const std::size_t at = static_cast<std::size_t>(n - 1) * 512;
    const std::size_t len = std::min<std::size_t>(512, file.size() - at);
    Bytes d{0, 3, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    d.insert(d.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + len));
    return d;
  }

  void send_block(int n, bool first) {
    if (n == 0 || (stop_after != 0 && n > stop_after)) return;
    if (first && n == wrong_block_at) {
      Bytes bogus{0, 3, 0, 99, 1, 2, 3};
      udp(bogus, port, client);
    }
    const Bytes d = data_packet(n);
    last_sent = n;
    resend.schedule_in(3 * sim::kSec);  // the server's own time-out, past the camera's
    if (first && n == lose_block && lost.insert(n).second) return;
    if (first && n == bad_checksum_block && lost.insert(-n).second) return udp(d, port, client, 1);
    if (first && n == long_udp_block && lost.insert(-1000 - n).second) return udp(d, port, client, 2);
    udp(d, port, client);
  }

  void on_frame(std::span<const std::uint8_t> f) {
    from_camera.emplace_back(f.begin(), f.end());
    if (be16(&f[12]) == 0x0806 && f[21] == 1) {
      Bytes r(42, 0);
      std::copy(kCamMac.begin(), kCamMac.end(), r.begin());
      std::copy(kSrvMac.begin(), kSrvMac.end(), r.begin() + 6);
      const std::uint8_t hdr[] = {8, 6, 0, 1, 8, 0, 6, 4, 0, 2};
      std::copy(hdr, hdr + 10, r.begin() + 12);
      std::copy(kSrvMac.begin(), kSrvMac.end(), r.begin() + 22);
      std::copy(&f[38], &f[42], r.begin() + 28);
      std::copy(&f[22], &f[32], r.begin() + 32);
      eth->receive(r);
      return;
    }
    if (be16(&f[12]) != 0x0800 || f[23] != 17) return;
    const std::uint8_t* u = &f[34];
    const std::uint8_t* t = u + 8;
    const std::uint16_t op = be16(t);
    if (be16(u + 2) == 69 && op == 1) {
      const std::string name(reinterpret_cast<const char*>(t + 2));
      // The ACK of the last block was lost: the old transfer's port sends
      // that block again, to the old transfer's client port, just as the
      // new read request comes in.
      if (stale_last && port != 0) udp(data_packet(last_sent), port, client);
      client = be16(u);
      port = static_cast<std::uint16_t>(3000 + ++transfers);
      if (!files.count(name)) {
        Bytes e{0, 5, 0, 1};
        for (char c : std::string("File not found")) e.push_back(static_cast<std::uint8_t>(c));
        e.push_back(0);
        udp(e, port, client);
        return;
      }
      file = files[name];
      send_block(1, true);
    } else if (be16(u + 2) == port && op == 4) {
      // A repeat of an older ACK changes nothing (no Sorcerer's Apprentice).
      const int acked = be16(t + 2);
      if (acked != last_sent) return;
      resend.cancel();
      if (static_cast<std::size_t>(acked) * 512 <= file.size()) send_block(acked + 1, true);
    }
  }
  // The ACK numbers the camera sent, in order.
  std::vector<int> acks() const {
    std::vector<int> v;
    for (const Bytes& f : from_camera)
      if (f.size() >= 46 && be16(&f[12]) == 0x0800 && f[23] == 17 && be16(&f[42]) == 4) v.push_back(be16(&f[44]));
    return v;
  }
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
  return v;
}

struct Netboot : ::testing::Test {
  boot_test::BareRig rig;
  std::unique_ptr<Server> server = std::make_unique<Server>(&rig.chip.eth());

  void SetUp() override {
    rig.fit_nand("adda1095");
    rig.chip.rct().set_strapping(0x420);
    boot::bld_reset_state();
    boot::eth_reset_state();
    boot::net_reset_state();
    rig.start();
    std::vector<flashimg::Part> parts = {{MP_BST, 0x10003, kDate, 0, 1, pattern(0x728, 1)},
                                         {MP_BLD, 0x10003, kDate, 0xc0000000u, 0, pattern(0x8000, 2)},
                                         {MP_PRI, 0x00001, kDate, 0xc0100000u, 0, pattern(7000, 3)},
                                         {MP_ROM, 0x20000, kDate, 0, 1, pattern(3000, 4)},
                                         {MP_DSP, 0x10000, kDate, 0xc34fffb0u, 0, pattern(5000, 5)}};
    flashimg::Image img = flashimg::build(parts);
    std::memcpy(dram_span(boot::kFlashImageBase, static_cast<std::uint32_t>(img.bytes.size())), img.bytes.data(),
                img.bytes.size());
    ASSERT_EQ(boot::memfwprog_main(boot::kFlashImageBase, img.layout_offset), 0);
    rig.chip.rct().set_strapping(0x420 | 0x8000);  // the Ethernet port
    boot::bld_link_commands();
    ASSERT_EQ(boot::nand_detect(), 0);
    boot::nand_init();
    rig.chip.eth().set_sink([this](std::span<const std::uint8_t> f) { server->on_frame(f); });
    rig.chip.eth().set_link(true);
    for (const char* line : {"setenv eth_mac 02:4c:55:4d:00:07", "setenv lan_ip 10.0.2.15",
                             "setenv lan_mask 255.255.255.0", "setenv tftpd 10.0.2.2", "setenv dsp_addr 0xc0200000",
                             "setenv dsp_file dsp.bin", "setenv pri_addr 0xc0100000", "setenv pri_file pri.bin"})
      ASSERT_EQ(exec(line), 0) << line;
    std::memset(dram_span(0xc0100000u, 0x200000), 0, 0x200000);
    boot::bld_net_setup();
    bare_set_irq_entry(eth_then_ticks);
    bare_mask_interrupts(false, false);
    rig.take();
  }
  int exec(std::string line) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    return boot::bld_exec_command(buf.data());
  }
  Bytes at(std::uint32_t addr, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, static_cast<std::uint32_t>(n)));
    return Bytes(p, p + n);
  }
};

// Faults a server or the wire can make: each file still lands whole, or
// fails without a hand-over, as the row says.
TEST_F(Netboot, FaultsOfTheServerAndTheWire) {
  struct Case {
    const char* what;
    void (*fault)(Server&);
    bool whole;
    std::vector<int> acks;  // of the first file, 3 blocks
  };
  const Case cases[] = {
      {"plain", [](Server&) {}, true, {1, 2, 3}},
      {"don't-fragment flag", [](Server& s) { s.flags = 0x4000; }, true, {1, 2, 3}},
      {"no UDP checksum", [](Server& s) { s.zero_checksum = true; }, true, {1, 2, 3}},
      {"block 2 lost: the ACK before it again, then the server's time-out", [](Server& s) { s.lose_block = 2; }, true,
       {1, 1, 2, 3}},
      {"block 2 first with a wrong checksum", [](Server& s) { s.bad_checksum_block = 2; }, true, {1, 1, 2, 3}},
      {"block 2 first with a UDP length past it", [](Server& s) { s.long_udp_block = 2; }, true, {1, 1, 2, 3}},
      {"a DATA numbered 99 before block 2", [](Server& s) { s.wrong_block_at = 2; }, true, {1, 2, 3}},
      {"more fragments flag: never heard", [](Server& s) { s.flags = 0x2000; }, false, {}},
      {"the server stops after block 1", [](Server& s) { s.stop_after = 1; }, false, {1, 1, 1}},
  };
  const Bytes dsp = pattern(1100, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server = std::make_unique<Server>(&rig.chip.eth());
    server->files = {{"dsp.bin", dsp}, {"pri.bin", pattern(700, 4)}};
    c.fault(*server);
    std::memset(dram_span(0xc0200000u, 2048), 0, 2048);
    EXPECT_EQ(exec("netboot"), c.whole ? 0 : -7);
    const std::string out = rig.take();
    if (c.whole) {
      EXPECT_EQ(at(0xc0200000u, dsp.size()), dsp);
      EXPECT_EQ(out.substr(0, out.find("\r\n") + 2), "downloading dsp ... got 1100 bytes\r\n") << out;
      EXPECT_TRUE(boot::bld_handover().done) << out;
    } else {
      EXPECT_EQ(out.substr(0, 29), "downloading dsp ... failed!\r\n") << out;
      EXPECT_FALSE(boot::bld_handover().done) << out;
    }
    std::vector<int> acks = server->acks();
    if (acks.size() > c.acks.size()) acks.resize(c.acks.size());
    EXPECT_EQ(acks, c.acks);
    // The hand-over ends a boot loader's run: the next case starts afresh.
    boot::bld_reset_state();
    boot::bld_link_commands();
    ASSERT_EQ(boot::nand_detect(), 0);
    boot::nand_init();
    bare_mask_interrupts(false, false);
  }
}

// The last block of the file before, sent again from that transfer's port
// because its ACK was lost, must not look like block 1 of the next file:
// each file has a local port (transfer ID) of its own, so the main firmware
// is its own file, not the DSP image's bytes.
TEST_F(Netboot, AStaleBlockOfThePreviousTransferIsNotTakenForTheNextFile) {
  const Bytes dsp = pattern(300, 3), pri = pattern(700, 4);
  server->files = {{"dsp.bin", dsp}, {"pri.bin", pri}};
  server->stale_last = true;
  EXPECT_EQ(exec("netboot"), 0);
  const std::string out = rig.take();
  EXPECT_NE(out.find("downloading rtos ... got 700 bytes\r\n"), std::string::npos) << out;
  EXPECT_EQ(at(0xc0100000u, pri.size()), pri) << out;
  EXPECT_EQ(at(0xc0200000u, dsp.size()), dsp);
  // One read request per file, each from a port of its own above 1023.
  std::set<int> ports;
  int requests = 0;
  for (const Bytes& f : server->from_camera)
    if (f.size() >= 46 && be16(&f[12]) == 0x0800 && f[23] == 17 && be16(&f[36]) == 69 && be16(&f[42]) == 1) {
      ++requests;
      ports.insert(be16(&f[34]));
    }
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_GE(*ports.begin(), 1024);
}

// Every hand-over to a loaded program stops the Ethernet DMA first, as the
// flash boot does: otherwise frames keep landing in the boot loader's rings
// while the program uses that memory. The driver runs, started from the
// environment as the shell has it, until `command` jumps; the jump's address
// and whether the driver still ran then are kept.
struct Jump {
  int count = 0;
  std::uint32_t to = 0;
  bool eth_running = false;
};
Jump g_jump;

Jump run_to_jump(Netboot& t, const std::string& command, int want) {
  boot::bld_net_setup();
  EXPECT_TRUE(boot::eth_active()) << command;
  g_jump = Jump{};
  boot::bld_set_exec_hook([](std::uint32_t addr) {
    g_jump.eth_running = boot::eth_active();
    g_jump.to = addr;
    ++g_jump.count;
    return 0;
  });
  EXPECT_EQ(t.exec(command), want) << command;
  boot::bld_set_exec_hook(nullptr);
  return g_jump;
}

TEST_F(Netboot, XmdlExecStopsTheEthernetBeforeTheJump) {
  // One 128-byte CRC block, then EOT; the first byte goes to the receiver's
  // flush.
  Bytes block{0x01, 1, 254};
  for (int i = 0; i < 128; ++i) block.push_back(static_cast<std::uint8_t>(i));
  std::uint16_t crc = 0;
  for (int i = 3; i < 131; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (block[static_cast<std::size_t>(i)] << 8));
    for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  block.push_back(static_cast<std::uint8_t>(crc >> 8));
  block.push_back(static_cast<std::uint8_t>(crc));
  block.push_back(0x04);
  rig.type("x");
  rig.type(std::string(block.begin(), block.end()));
  const Jump j = run_to_jump(*this, "xmdl 0xc0100000 exec", 0);
  const std::string out = rig.take();
  ASSERT_EQ(j.count, 1) << out;
  EXPECT_EQ(j.to, 0xc0100000u);
  EXPECT_FALSE(j.eth_running) << out;
}

// The same for the other starts: `exec`, and `usbdl` with the download host
// (tools/usbhost/usbdl.py on the board's USB port) sending a file to an
// address, the main firmware of the kernel files, or naming the program
// itself (flags 0x15: end of session, host done, jump address).
TEST_F(Netboot, UsbdlAndExecStopTheEthernetBeforeTheJump) {
  const std::string file = ::testing::TempDir() + "netboot_usbdl_file";
  {
    const Bytes data = pattern(1000, 6);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
  }
  struct Case {
    const char* command;
    std::string host;  // usbdl.py's steps; empty: no host
    std::uint32_t to;
  };
  const Case cases[] = {
      {"exec 0xc0300000", "", 0xc0300000u},
      {"usbdl 0xc0200000 exec", "send " + file, 0xc0200000u},
      {"usbdl kernel", "param 1 0 0 0 send " + file, 0xc0100000u},
      {"usbdl", "param 0x15 0 0xc0400000 0", 0xc0400000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    board::UsbHostPort port(rig.chip.udc());
    std::unique_ptr<board::UsbHostLink> host;
    if (!c.host.empty()) {
      host = std::make_unique<board::UsbHostLink>(
          port, "exec " + tsup::python3() + " " + tsup::source_path("tools/usbhost/usbdl.py") + " " + c.host +
                    " >/dev/null");
      std::string err;
      ASSERT_TRUE(host->start([](int) {}, &err)) << err;
    }
    const Jump j = run_to_jump(*this, c.command, 0);
    const std::string out = rig.take();
    ASSERT_EQ(j.count, 1) << out;
    EXPECT_EQ(j.to, c.to) << out;
    EXPECT_FALSE(j.eth_running) << out;
  }
  std::remove(file.c_str());
  // A program that returned leaves the driver stopped: the next network
  // boot starts it again and is served.
  ASSERT_FALSE(boot::eth_active());
  const Bytes dsp = pattern(300, 3), pri = pattern(700, 4);
  server->files = {{"dsp.bin", dsp}, {"pri.bin", pri}};
  EXPECT_EQ(exec("netboot"), 0);
  const std::string out = rig.take();
  EXPECT_NE(out.find("downloading rtos ... got 700 bytes\r\n"), std::string::npos) << out;
  EXPECT_EQ(at(0xc0100000u, pri.size()), pri) << out;
  EXPECT_TRUE(boot::bld_handover().done) << out;
}

// A file that fills its area up to the compressed scratch to the last byte
// lands whole (its end is the empty block 3); one byte more fails and the
// scratch keeps its bytes.
TEST_F(Netboot, AFileEndingAtTheScratchFitsAndOneByteMoreFails) {
  const std::uint32_t addr = boot::kBldGzipScratch - 1024;
  ASSERT_EQ(exec("setenv dsp_addr " + std::to_string(addr)), 0);
  ASSERT_EQ(exec("setenv pri_file"), 0);
  for (const std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(size);
    server = std::make_unique<Server>(&rig.chip.eth());
    const Bytes file = pattern(size, 9);
    server->files = {{"dsp.bin", file}};
    std::memset(dram_span(addr, 1024), 0, 1024);
    std::memset(dram_span(boot::kBldGzipScratch, 16), 0x5a, 16);
    rig.take();
    const int r = exec("netboot");
    const std::string out = rig.take();
    if (size == 1024) {
      EXPECT_EQ(r, 0) << out;
      EXPECT_EQ(out, "downloading dsp ... got 1024 bytes\r\n");
      EXPECT_EQ(at(addr, 1024), file);
      EXPECT_EQ(server->acks(), (std::vector<int>{1, 2, 3}));
    } else {
      EXPECT_EQ(r, -7) << out;
      EXPECT_EQ(out, "downloading dsp ... failed!\r\ndsp: file too big for its area!\r\nfailed! ...\r\n");
    }
    EXPECT_EQ(at(boot::kBldGzipScratch, 16), Bytes(16, 0x5a));
  }
}

}  // namespace
