// The boot loader's USB download on the board: tools/usbhost/usbdl.py on the
// camera's USB port (--usb-host) drives `usbdl` at high and full speed; its
// usbmon capture is read by tshark, memory by --dump, the NAND by the flash
// checker.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <zlib.h>

#include "boot_console_run.h"
#include "camera_run.h"
#include "test_support/python.h"

namespace {

using camtest::has;
using camtest::run_camera;
using camtest::temp_path;

using bootcon::flash_nand;
using bootcon::on_nand;
using bootcon::pattern;
using bootcon::write_session;

std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

struct HostRun {
  camtest::CameraRun cam;
  std::string host;  // the download host's reply lines
};

class UsbdlRun : public bootcon::FlashedNandTest<UsbdlRun> {
 public:
  static constexpr const char* kNandName = "usbdl_nand";

 protected:
  // `command` typed at 1s, the host's steps on the port; a second run must
  // give the same console and host replies.
  static HostRun session(const std::string& command, const std::string& steps, const std::string& extra = "",
                         const std::string& nand = "") {
    const std::string script = temp_path("usbdl_script"), out = temp_path("usbdl_host_out");
    write_session(script, "1s console \"" + command + "\\r\"\n");
    const std::string host = "exec " + tsup::python3() + " " + tsup::source_path("tools/usbhost/usbdl.py") + " " +
                             steps + " >" + out;
    const std::string args =
        on_nand(nand.empty() ? *nand_ : nand) + " --script " + script + " --until 30s --usb-host '" + host + "' ";
    HostRun r;
    r.cam = run_camera(args + extra);
    r.host = tsup::read_text(out);
    if (nand.empty()) {
      const auto again = run_camera(args);
      EXPECT_EQ(r.cam.out, again.out) << "two runs differ";
      EXPECT_EQ(r.host, tsup::read_text(out)) << "two runs differ";
    }
    std::remove(script.c_str());
    std::remove(out.c_str());
    return r;
  }
};

// The device as a host enumerates it, at both speeds (tshark reads the
// capture); code 4 is answered with status 2, code 0 reads the boot loader's
// first word, and words outside DRAM and the register windows are refused.
TEST_F(UsbdlRun, DescriptorsStatusAndWords) {
  tsup::require_tool("tshark");
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full speed" : "high speed");
    const std::string pcap = temp_path("usbdl_pcap"), word = temp_path("usbdl_word");
    HostRun r = session("usbdl", std::string(full ? "--full " : "") + "--pcap " + pcap +
                                     " status param 8 1 0xc0000000 0 param 8 1 0xc8000000 0"
                                     " param 8 1 0x5ffff000 0 param 2 0xc0000000 0 0 param 0x11 0 0 0",
                        "--dump 0xc0000000:4:" + word);
    EXPECT_EQ(r.cam.status, 0) << r.cam.err;
    const std::vector<std::uint8_t> first = tsup::read_file(word);
    ASSERT_EQ(first.size(), 4u);
    char want[64];
    std::snprintf(want, sizeof want, "status 55525350 0 %u 0\n", le32(first, 0));
    EXPECT_EQ(r.host, std::string("device f0f0:0001 bcd 0200 ") + (full ? "full" : "high") +
                          " 'VLTA' 'Veltora USB generic class' 'VLT000000001' bulk " + (full ? "64" : "512") +
                          "\nstatus 55525350 2 0 0\n" + want +
                          "status 55525350 1 0 0\nstatus 55525350 1 0 0\nstatus 55525350 1 0 0\n"
                          "status 55525350 0 0 0\n")
        << r.host << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, "vltboot> usbdl\r\nStart transferring using USB...\r\ninit_usb_hardware done\r\n"
                               "init_usb_dev done\r\nentering usb_task\r\n"))
        << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, "\r\nSuccessfully transferred 0 bytes.\r\nvltboot> ")) << r.cam.out;
    int st = -1;
    const std::string fields = tsup::run(
        "tshark -r " + pcap +
            " -Y 'usb.bDescriptorType == 1 || usb.bDescriptorType == 2 || usb.bString' -T fields -E separator=/s"
            " -e usb.bcdUSB -e usb.idProduct -e usb.wMaxPacketSize -e usb.bString 2>&1",
        &st);
    EXPECT_EQ(st, 0) << fields;
    EXPECT_TRUE(has(fields, "0x0200 0x0001")) << fields;
    EXPECT_TRUE(has(fields, full ? "64,64" : "512,512")) << fields;
    EXPECT_TRUE(has(fields, "VLTA")) << fields;
    EXPECT_TRUE(has(fields, "Veltora USB generic class")) << fields;
    EXPECT_TRUE(has(fields, "VLT000000001")) << fields;
    std::remove(pcap.c_str());
    std::remove(word.c_str());
  }
}

// Downloads to an address: a whole number of packets ends only at the
// zero-length packet; a wrong CRC-32 is reported with status 1 and the data
// kept.
TEST_F(UsbdlRun, DownloadEndsAtShortPacketAndChecksCrc) {
  struct Case {
    std::size_t size;
    bool good_crc, full;
  } cases[] = {{4096, true, false}, {1000, true, false}, {70 * 1024 + 3, false, false}, {0, true, false},
               {4096, true, true}, {65536 + 64, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.full ? " full speed" : ""));
    const std::vector<std::uint8_t> data = pattern(c.size, static_cast<std::uint32_t>(c.size) + 7);
    const std::string file = temp_path("usbdl_file"), got = temp_path("usbdl_got");
    ASSERT_TRUE(tsup::write_file(file, data));
    const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
    const std::string steps = std::string(c.full ? "--full " : "") +
                              (c.good_crc ? "send " + file : "sendcrc " + file + " " + std::to_string(crc ^ 1));
    HostRun r = session("usbdl 0xc0200000", steps, "--dump 0xc0200000:" + std::to_string(c.size + 16) + ":" + got);
    EXPECT_EQ(r.cam.status, 0) << r.cam.err;
    EXPECT_TRUE(has(r.host, std::string("status 55525350 ") + (c.good_crc ? "0" : "1") + " 0 0\n")) << r.host;
    char line[96];
    std::snprintf(line, sizeof line, "totoal rcv data length = %zu bytes, crc32 = 0x%08x\r\n", c.size, crc);
    EXPECT_TRUE(has(r.cam.out, "Target address: 0xc0200000\r\nentering usb_task\r\n")) << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, line)) << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, "Successfully transferred " + std::to_string(c.size) + " bytes.\r\n")) << r.cam.out;
    const std::vector<std::uint8_t> mem = tsup::read_file(got);
    ASSERT_EQ(mem.size(), c.size + 16);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), mem.begin()));
    std::remove(file.c_str());
    std::remove(got.c_str());
  }
}

// Uploads: a partition as its 256-byte head (the table entry) and its image,
// with the status's CRC-32 over both and the entry's over the image; the
// 2048-byte table; memory past the DRAM end is refused.
TEST_F(UsbdlRun, UploadsPartitionTableAndMemory) {
  const std::string pri = temp_path("usbdl_pri"), ptb = temp_path("usbdl_ptb");
  HostRun r = session("usbdl upload", "--out " + pri + " get 12 0 0 param 1 0 0 0");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  const std::vector<std::uint8_t> up = tsup::read_file(pri);
  ASSERT_GT(up.size(), 256u);
  const std::uint32_t img_len = le32(up, 12);
  EXPECT_EQ(up.size(), 256u + img_len);
  EXPECT_EQ(le32(up, 24), 0x8732dfe6u);
  EXPECT_EQ(static_cast<std::uint32_t>(::crc32(0, up.data() + 256, img_len)), le32(up, 0));
  EXPECT_TRUE(has(r.host, "get 0 " + std::to_string(up.size()) + " ")) << r.host;
  EXPECT_TRUE(has(r.host, "crc32=OK\nstatus 55525350 0 0 0\nstatus 55525350 0 0 0\n")) << r.host;
  EXPECT_TRUE(has(r.cam.out, "Start to send data " + std::to_string(up.size()) + " bytes...\r\n")) << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "Send completed!\r\n")) << r.cam.out;

  r = session("usbdl upload", "--out " + ptb + " get 16 0 0 get 1 0xc7fffff0 0x20 get 9 0 0 param 1 0 0 0");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(has(r.host, "get 0 2048 ")) << r.host;
  EXPECT_TRUE(has(r.host, "get 1 0 00000000 crc32=OK\nstatus 55525350 0 0 0\nget 1 0 00000000")) << r.host;
  EXPECT_TRUE(has(r.cam.out, "Unknown Get CMD=9\r\n")) << r.cam.out;
  std::remove(pri.c_str());
  std::remove(ptb.c_str());
}

// Data sent to a receive address near the DRAM end: what fits lands, the
// rest is dropped and the status says 1; addresses below the load window are
// refused and the boot loader's image is untouched.
TEST_F(UsbdlRun, DataNeverPassesTheDramEnd) {
  const std::vector<std::uint8_t> data = pattern(8192, 3);
  const std::string file = temp_path("usbdl_end"), got = temp_path("usbdl_end_got"), bld = temp_path("usbdl_bld");
  ASSERT_TRUE(tsup::write_file(file, data));
  // What landed is read back by the host itself.
  HostRun r = session("usbdl", "--out " + got + " param 2 0xc7fff000 0 0 send " + file +
                                   " param 2 0xc0000000 0 0 get 1 0xc7fff000 4096 param 0x11 0 0 0",
                      "--dump 0xc0000000:4096:" + bld);
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(has(r.host, "status 55525350 0 0 0\nstatus 55525350 1 0 0\nstatus 55525350 1 0 0\nget 0 4096 ")) << r.host;
  EXPECT_TRUE(has(r.cam.out, "totoal rcv data length = 4096 bytes")) << r.cam.out;
  const std::vector<std::uint8_t> mem = tsup::read_file(got);
  ASSERT_EQ(mem.size(), 4096u);
  EXPECT_TRUE(std::equal(mem.begin(), mem.end(), data.begin()));
  const std::vector<std::uint8_t> head = tsup::read_file(bld);
  ASSERT_EQ(head.size(), 4096u);
  EXPECT_FALSE(std::equal(head.begin(), head.end(), data.begin()));
  for (const std::string& f : {file, got, bld}) std::remove(f.c_str());
}

// `usbdl_mode` 1 in the table: at start, without a key, the boot loader
// takes the kernel files from the host (here one: the host ends after the
// first, the flashing image) and starts what it received; the programmer
// sets the mode back to 0.
TEST_F(UsbdlRun, UsbdlModeAtStartDownloadsAndStarts) {
  const std::string nand = temp_path("usbdl_mode_nand"), s = temp_path("usbdl_mode_script");
  std::remove(nand.c_str());
  ASSERT_EQ(run_camera(flash_nand(nand)).status, 0);
  write_session(s, "1s console \"setenv usbdl_mode 1\\r\"\n2s console \"show ptb\\r\"\n");
  auto set = run_camera(on_nand(nand) + " --script " + s + " --until 4s");
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_TRUE(has(set.out, "usbdl_mode: 1\r\n")) << set.out;
  // No key on the console: the script only waits.
  std::ofstream(s) << "20s console \"\"\n";
  const std::string out = temp_path("usbdl_mode_out");
  auto r = run_camera(on_nand(nand) + " --script " + s + " --until 30s --usb-host 'exec " + tsup::python3() + " " +
                      tsup::source_path("tools/usbhost/usbdl.py") + " param 1 0 0 0 send " + camtest::flashing_bin() +
                      " >" + out + "'");
  EXPECT_TRUE(has(tsup::read_text(out), "status 55525350 0 0 0\nstatus 55525350 0 0 0\n")) << tsup::read_text(out)
                                                                                         << r.err;
  EXPECT_TRUE(has(r.out, "Entered USB download mode (01)...\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Download 4 kernel files\r\nTarget address: 0xc0100000\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Prkernel is loaded\r\nStart to run...\r\n")) << r.out;
  write_session(s, "1s console \"show ptb\\r\"\n");
  auto after = run_camera(on_nand(nand) + " --script " + s + " --until 4s");
  EXPECT_TRUE(has(after.out, "usbdl_mode: 0\r\n")) << after.out;
  for (const std::string& f : {nand, s, out}) std::remove(f.c_str());
}

// Bytes of the partition table in a NAND image from its byte `offset` on (in
// its first 512-byte sector), written by tools/ptb_env.py, which keeps the
// sector's ECC right (its offsets count from the environment at byte 224).
void poke_table(const std::string& nand, std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int st = -1;
    const std::string said = tsup::run(tsup::python3_stdlib() + " " + tsup::source_path("tools/ptb_env.py") + " " +
                                           nand + " " + std::to_string(static_cast<int>(offset + i) - 224) + " " +
                                           std::to_string(bytes[i]) + " 2>&1",
                                       &st);
    ASSERT_EQ(st, 0) << said;
  }
}

// An upload whose table entry says more than its partition's blocks hold
// (the PRI partition: 48 blocks of 128 KB) is refused (status 1, nothing
// sent), as is one past the DRAM end; the table itself still uploads.
TEST_F(UsbdlRun, AnUploadPastItsPartitionIsRefused) {
  const std::string nand = temp_path("usbdl_len_nand");
  std::remove(nand.c_str());
  ASSERT_EQ(run_camera(flash_nand(nand)).status, 0);
  for (const std::uint32_t len : {48u * 128 * 1024 + 1, 0xfffffff0u}) {
    SCOPED_TRACE(len);
    poke_table(nand, 68, {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                          static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)});
    const std::string ptb = temp_path("usbdl_len_ptb");
    HostRun r = session("usbdl upload", "--out " + ptb + " get 12 0 0 get 16 0 0 param 1 0 0 0", "", nand);
    EXPECT_EQ(r.cam.status, 0) << r.cam.err;
    EXPECT_TRUE(has(r.host, "get 1 0 00000000 crc32=OK\nstatus 55525350 0 0 0\nget 0 2048 ")) << r.host;
    const std::vector<std::uint8_t> table = tsup::read_file(ptb);
    ASSERT_EQ(table.size(), 2048u);
    EXPECT_EQ(le32(table, 68), len);
    std::remove(ptb.c_str());
  }
  std::remove(nand.c_str());
}

// `usbdl_mode` 0x80 (no shell command sets it: tools/ptb_env.py writes it
// into the table with its ECC): at start, without a key, the boot loader
// takes the flashing image and starts its programmer.
TEST_F(UsbdlRun, UsbdlMode80InTheTableStartsTheProgrammerWithoutAKey) {
  const std::string nand = temp_path("usbdl_mode80_nand"), s = temp_path("usbdl_mode80_script"),
                    out = temp_path("usbdl_mode80_out");
  std::remove(nand.c_str());
  ASSERT_EQ(run_camera(flash_nand(nand)).status, 0);
  poke_table(nand, 224 + 32, {0x80});
  write_session(s, "1s console \"show ptb\\r\"\n");
  const auto shown = run_camera(on_nand(nand) + " --script " + s + " --until 3s");
  ASSERT_TRUE(has(shown.out, "usbdl_mode: 128\r\n")) << shown.out;
  std::ofstream(s) << "20s console \"\"\n";
  auto r = run_camera(on_nand(nand) + " --script " + s + " --until 30s --usb-host 'exec " + tsup::python3() + " " +
                      tsup::source_path("tools/usbhost/usbdl.py") + " send " + camtest::flashing_bin() + " >" + out + "'");
  EXPECT_TRUE(has(tsup::read_text(out), "status 55525350 0 0 0\n")) << tsup::read_text(out) << r.err;
  EXPECT_TRUE(has(r.out, "Entered USB download mode (80)...\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Download 1 firmware programming file\r\nTarget address: 0xc0100000\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "firmware program is loaded\r\nStart to run...\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "In-memory Firmware Flash Programming Utility")) << r.out;
  EXPECT_FALSE(has(r.out, "vltboot> ")) << r.out;
  for (const std::string& f : {nand, s, out}) std::remove(f.c_str());
}

// `usbdl kernel`: the host sends the main firmware (cut from the flashing
// image by its layout header) and ends after it; the main firmware starts.
TEST_F(UsbdlRun, KernelStartsTheMainFirmware) {
  const std::string pri = temp_path("usbdl_pri_image");
  int st = -1;
  const std::string cut = tsup::run(
      tsup::python3() + " -c \"import struct,sys; f=open(sys.argv[1],'rb').read(); "
                        "w=struct.unpack_from('<14I',f,struct.unpack_from('<I',f,0x40)[0]); "
                        "n=struct.unpack_from('<I',f,w[6]+12)[0]; open(sys.argv[2],'wb').write(f[w[6]+256:w[6]+256+n])\" " +
          camtest::flashing_bin() + " " + pri + " 2>&1",
      &st);
  ASSERT_EQ(st, 0) << cut;
  // The main firmware writes its preferences: a chip of its own.
  const std::string nand = temp_path("usbdl_kernel_nand");
  std::remove(nand.c_str());
  ASSERT_EQ(run_camera(flash_nand(nand)).status, 0);
  HostRun r = session("usbdl kernel", "param 1 0 0 0 send " + pri, "", nand);
  EXPECT_EQ(r.host.substr(r.host.find('\n') + 1), "status 55525350 0 0 0\nstatus 55525350 0 0 0\n") << r.host;
  EXPECT_TRUE(has(r.cam.out, "Download 4 kernel files\r\nTarget address: 0xc0100000\r\n")) << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "Prkernel is loaded\r\nStart to run...\r\n")) << r.cam.out;
  EXPECT_FALSE(has(r.cam.out, "code is loaded")) << r.cam.out;
  const std::size_t ran = r.cam.out.find("Start to run...");
  EXPECT_NE(r.cam.out.find("Branch: SDK20101007", ran == std::string::npos ? 0 : ran), std::string::npos) << r.cam.out;
  std::remove(pri.c_str());
  std::remove(nand.c_str());
}

// The download test: 100 files, each at the next address of the cycle: up
// by 0x500000 while the address + 0x900000 stays at or below 0xc4000000,
// else back by 0x3600000 (0xc3800000 to 0xc0200000); every address stays
// inside the load window.
TEST_F(UsbdlRun, DownloadTestCyclesInsideTheWindow) {
  const std::string file = temp_path("usbdl_round");
  ASSERT_TRUE(tsup::write_file(file, pattern(1000, 9)));
  std::string steps;
  for (int i = 0; i < 100; ++i) steps += " send " + file;
  HostRun r = session("usbdl test", steps.substr(1));
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(has(r.cam.out, "vltboot> usbdl test\r\nStart transferring using USB...\r\n")) << r.cam.out;
  std::size_t from = 0;
  std::uint32_t addr = 0xc0100000u;
  for (int round = 1; round <= 100; ++round) {
    char line[64];
    std::snprintf(line, sizeof line, "Target address: 0x%08x\r\n", addr);
    from = r.cam.out.find(line, from);
    ASSERT_NE(from, std::string::npos) << "round " << round << ": " << line << r.cam.out;
    ASSERT_GE(addr, 0xc0100000u);
    ASSERT_LE(addr, 0xc3c00000u);
    addr = addr + 0x900000u > 0xc4000000u ? addr - 0x3600000u : addr + 0x500000u;
  }
  // The first step back and the first address of the second cycle.
  EXPECT_TRUE(has(r.cam.out, "Target address: 0xc3800000\r\nentering usb_task\r\n")) << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "test #12\r\nTarget address: 0xc0200000\r\n")) << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "test #100\r\ntest times=00000064\r\n")) << r.cam.out;
  EXPECT_EQ(r.host.find("status 55525350 1"), std::string::npos) << r.host;
  std::remove(file.c_str());
}

// The PLL test: a session, the PLL down and the PHY suspended for the wait,
// then a second session on the same connection.
TEST_F(UsbdlRun, PllTestServesTwoSessions) {
  HostRun r = session("usbdl test pll", "param 0x10 0 0 0 wait 1000 param 0x10 0 0 0");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_EQ(r.host.substr(r.host.find('\n') + 1), "status 55525350 0 0 0\nstatus 55525350 0 0 0\n") << r.host;
  EXPECT_TRUE(has(r.cam.out, "[USB]: Test PLL\r\nentering usb_task\r\nPower down PLL and suspend PHY\r\n"
                             "Start waiting...\r\nPower on PLL and resume PHY\r\nentering usb_task\r\n"
                             "\r\nSuccessfully transferred 0 bytes.\r\n"))
      << r.cam.out;
}

// Control requests other than GET_DESCRIPTOR, and strings past the serial,
// are refused with a stall and said on the console; the device goes on.
TEST_F(UsbdlRun, OtherControlRequestsStall) {
  HostRun r = session("usbdl", "control 8000000000000200 control 8006040309044000 control 8006000100001200 status "
                               "param 0x11 0 0 0");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_EQ(r.host.substr(r.host.find('\n') + 1),
            "control stall -\ncontrol stall -\ncontrol ok 1201000200000040f0f00100000001020301\n"
            "status 55525350 2 0 0\nstatus 55525350 0 0 0\n")
      << r.host;
  EXPECT_TRUE(has(r.cam.out, "unknown request=00000000\r\n")) << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "Unknown string index\r\n")) << r.cam.out;
}

// The shell's refusals.
TEST_F(UsbdlRun, CommandWordsAreChecked) {
  const std::string script = temp_path("usbdl_words");
  write_session(script,
                "1s console \"usbdl 0xc5000000\\r\"\n2s console \"usbdl test foo\\r\"\n"
                "3s console \"usbdl 0xc0100000 exec now\\r\"\n4s console \"usbdl 0xc0000000\\r\"\n"
                "5s console \"usbdl ext\\r\"\n6s console \"usbdl 0x1c0100000\\r\"\n");
  auto r = run_camera(on_nand(*nand_) + " --script " + script + " --until 10s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "usbdl 0xc5000000\r\nInvalid hex address\r\nvltboot> ")) << r.out;
  EXPECT_TRUE(has(r.out, "usbdl test foo\r\nInvalid test\r\nvltboot> ")) << r.out;
  EXPECT_TRUE(has(r.out, "usbdl 0xc0100000 exec now\r\nInvalid parameter\r\nvltboot> ")) << r.out;
  EXPECT_TRUE(has(r.out, "usbdl 0xc0000000\r\nInvalid hex address\r\nvltboot> ")) << r.out;
  EXPECT_TRUE(has(r.out, "usbdl ext\r\nUsing external osc for USB\r\nvltboot> ")) << r.out;
  // Past 32 bits: not 0xc0100000.
  EXPECT_TRUE(has(r.out, "usbdl 0x1c0100000\r\nInvalid hex address\r\nvltboot> ")) << r.out;
  std::remove(script.c_str());
}

// `usbdl ext`: the USB PHY's clock comes from the external oscillator for
// every later session (its clock word written whole, the PLL's source bits
// cleared) where without it the core clock's bits are merged into what the
// registers held.
TEST_F(UsbdlRun, ExtClocksThePhyFromTheExternalOscillator) {
  struct Case {
    bool ext;
    const char* clock;   // 0x7017007c after the session
    const char* source;  // 0x70170088, its low four bits
  };
  for (const Case& c : {Case{false, "ff10ff12", "f"}, Case{true, "00100012", "1"}}) {
    SCOPED_TRACE(c.ext ? "ext" : "core clock");
    const std::string script = temp_path("usbdl_ext_script"), out = temp_path("usbdl_ext_out");
    write_session(script, std::string("1s console \"w32 0x7017007c 0xff00ff00\\r\"\n"
                                      "2s console \"w32 0x70170088 0xe\\r\"\n") +
                              (c.ext ? "3s console \"usbdl ext\\r\"\n" : "") +
                              "4s console \"usbdl\\r\"\n8s console \"r32 0x7017007c\\r\"\n"
                              "9s console \"r32 0x70170088\\r\"\n");
    auto r = run_camera(on_nand(*nand_) + " --script " + script + " --until 10s --usb-host 'exec " + tsup::python3() +
                        " " + tsup::source_path("tools/usbhost/usbdl.py") + " param 0x11 0 0 0 >" + out + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(tsup::read_text(out), "status 55525350 0 0 0\n")) << tsup::read_text(out);
    EXPECT_EQ(has(r.out, "usbdl ext\r\nUsing external osc for USB\r\nvltboot> "), c.ext) << r.out;
    EXPECT_TRUE(has(r.out, "Successfully transferred 0 bytes.\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("r32 0x7017007c\r\n0x7017007c  :  0x") + c.clock + "\r\n")) << r.out;
    const std::string read = "r32 0x70170088\r\n0x70170088  :  0x";
    const std::size_t at = r.out.find(read);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + read.size() + 7, 1), c.source) << r.out.substr(at);
    std::remove(script.c_str());
    std::remove(out.c_str());
  }
}

// `usbdl fwprog` with the flashing image on a chip whose other partitions
// were erased: the programmer it starts leaves the NAND as --flash does.
TEST_F(UsbdlRun, FwprogProgramsTheNand) {
  const std::string ref_nand = temp_path("usbdl_ref_nand"), report = temp_path("usbdl_report");
  std::remove(ref_nand.c_str());
  auto ref = run_camera(flash_nand(ref_nand) + " --dump 0xc00a0000:36:" + report);
  ASSERT_EQ(ref.status, 0) << ref.err;
  const std::string nand = temp_path("usbdl_fw_nand");
  std::remove(nand.c_str());
  ASSERT_EQ(run_camera(flash_nand(nand)).status, 0);
  const std::string s = temp_path("usbdl_erase");
  write_session(s, "1s console \"erase pri\\r\"\n2s console \"erase rom\\r\"\n3s console \"erase dsp\\r\"\n");
  ASSERT_EQ(run_camera(on_nand(nand) + " --script " + s + " --until 6s").status, 0);
  const auto check = [&](int* st) {
    return tsup::run(tsup::python3() + " " + std::string(CHECK_FLASH_PY) + " " + camtest::flashing_bin() + " " + nand +
                         " " + report + " 2048 64 64 2048 2>&1",
                     st);
  };
  int st = -1;
  std::string said = check(&st);
  EXPECT_NE(st, 0) << "the erased chip passes the check: " << said;
  HostRun r = session("usbdl fwprog", "send " + camtest::flashing_bin(), "", nand);
  EXPECT_TRUE(has(r.host, "status 55525350 0 0 0\n")) << r.host;
  EXPECT_TRUE(has(r.cam.out, "Download 1 firmware programming file\r\nTarget address: 0xc0100000\r\n")) << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "firmware program is loaded\r\nStart to run...\r\n")) << r.cam.out;
  said = check(&st);
  EXPECT_EQ(st, 0) << said << r.cam.out;
  for (const std::string& f : {ref_nand, report, nand, s}) std::remove(f.c_str());
}

}  // namespace

namespace {

// A file that is to be started must arrive whole, non-empty and inside its
// area: the kernel files end where the next one's area begins (default_bin
// too big would run over memd, received before it), an empty or damaged
// file is not started, and the host may not name the boot loader's own
// memory as the program to start. Each refusal ends the transfer as failed.
TEST_F(UsbdlRun, OnlyWholeFilesInsideTheirAreasAreStarted) {
  const std::string empty = temp_path("usbdl_empty"), small = temp_path("usbdl_small"), memd = temp_path("usbdl_memd"),
                    def = temp_path("usbdl_default"), got = temp_path("usbdl_memd_got");
  const std::vector<std::uint8_t> memd_bytes = pattern(4096, 21);
  ASSERT_TRUE(tsup::write_file(empty, {}));
  ASSERT_TRUE(tsup::write_file(small, pattern(1000, 20)));
  ASSERT_TRUE(tsup::write_file(memd, memd_bytes));
  ASSERT_TRUE(tsup::write_file(def, pattern(0x46400 + 4096, 22)));
  struct Case {
    const char* command;
    std::string steps;
    std::string host;  // the host's lines after the enumeration's
    const char* said;  // the refusal before "transfer failed!"
  } cases[] = {
      {"usbdl kernel", "send " + small + " send " + small + " send " + memd + " send " + def,
       "status 55525350 0 0 0\nstatus 55525350 0 0 0\nstatus 55525350 0 0 0\nstatus 55525350 1 0 0\n",
       "file too big for its area!\r\n"},
      {"usbdl kernel", "send " + empty, "status 55525350 0 0 0\n", "no data received!\r\n"},
      {"usbdl fwprog", "sendcrc " + small + " 1", "status 55525350 1 0 0\n", "crc32 mismatch!\r\n"},
      {"usbdl 0xc0200000 exec", "send " + empty, "status 55525350 0 0 0\n", "no data received!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.steps);
    HostRun r = session(c.command, c.steps, "--dump 0xc3f00000:4096:" + got);
    EXPECT_EQ(r.cam.status, 0) << r.cam.err;
    EXPECT_EQ(r.host.substr(r.host.find('\n') + 1), c.host) << r.host;
    EXPECT_FALSE(has(r.cam.out, "Start to run")) << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, std::string(c.said) + "\r\ntransfer failed!\r\nvltboot> ")) << r.cam.out;
    // memd is whole: default_bin stopped at its area's end.
    if (&c == &cases[0]) {
      EXPECT_TRUE(tsup::read_file(got) == memd_bytes);
    }
  }

  // A start address in the boot loader's memory is refused (status 1), a
  // session that asks for it starts nothing.
  HostRun r = session("usbdl", "param 0x15 0 0xc0000000 0");
  EXPECT_EQ(r.host.substr(r.host.find('\n') + 1), "status 55525350 1 0 0\n") << r.host;
  EXPECT_FALSE(has(r.cam.out, "Start to run")) << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "Successfully transferred 0 bytes.\r\n")) << r.cam.out;
  for (const std::string& f : {empty, small, memd, def, got}) std::remove(f.c_str());
}

}  // namespace
