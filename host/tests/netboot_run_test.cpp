// The boot loader's network on the board: `camera --eth slirp:DIR` puts
// libslirp on the Ethernet port (10.0.2.2 answers ARP and ping and serves DIR
// by TFTP). `ping`, `netboot` and `auto_dl` run from console scripts; memory
// is read back by --dump, the hand-over by check_handover.py and the wire by
// tshark on the --eth-pcap capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

const std::string kSettings =
    "setenv eth_mac 02:4c:55:4d:00:07\nsetenv lan_ip 10.0.2.15\nsetenv lan_mask 255.255.255.0\nsetenv tftpd 10.0.2.2\n";

// Console lines typed 500 ms apart from 1 s on, after the return at 0 s that
// keeps the boot loader in its shell (later lines: from from_ms, no return).
std::string typed(const std::string& lines, int from_ms = 1000) {
  std::string s = from_ms == 1000 ? "0s console \"\\r\"\n" : "";
  std::size_t at = 0;
  int t = from_ms;
  for (std::size_t nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1, t += 500)
    s += std::to_string(t) + "ms console \"" + lines.substr(at, nl - at) + "\\r\"\n";
  return s;
}

// A file of the test's, removed after it.
std::string scratch(const std::string& name) {
  const std::string path = temp_path(name);
  tsup::remove_after_test(path);
  return path;
}

std::string tshark(const std::string& pcap, const std::string& args) {
  int st = -1;
  std::string out = tsup::run("tshark -r " + pcap + " " + args + " 2>/dev/null", &st);
  if (st != 0) out += "tshark status " + std::to_string(st);
  // Its warning when run as root.
  const std::string root = "Running as user \"root\"";
  if (out.compare(0, root.size(), root) == 0) out.erase(0, out.find('\n') + 1);
  return out;
}

// A shell command that writes the main firmware's image, cut from the
// flashing image by its layout header (the PRI header's image length), to out.
std::string cut_pri(const std::string& out) {
  return tsup::python3() +
         " -c \"import struct,sys; f=open(sys.argv[1],'rb').read(); "
         "w=struct.unpack_from('<14I',f,struct.unpack_from('<I',f,0x40)[0]); "
         "n=struct.unpack_from('<I',f,w[6]+12)[0]; open(sys.argv[2],'wb').write(f[w[6]+256:w[6]+256+n])\" " +
         camtest::flashing_bin() + " " + out;
}

struct NetRun {
  camtest::CameraRun cam;
  std::string pcap;
};

class NetbootRun : public ::testing::Test {
 protected:
  // A flashed chip whose boot environment holds the camera's interface.
  static void SetUpTestSuite() {
    tsup::require_tool("tshark");
    base_ = new std::string(temp_path("netboot_base_nand"));
    std::remove(base_->c_str());
    ASSERT_EQ(run_camera(flash_nand(*base_)).status, 0);
    const std::string s = temp_path("netboot_setup");
    std::ofstream(s) << typed(kSettings);
    const auto r = run_camera(on_nand(*base_) + " --script " + s + " --until 4s");
    ASSERT_EQ(r.status, 0) << r.err;
    std::remove(s.c_str());
  }
  static void TearDownTestSuite() {
    std::remove(base_->c_str());
    delete base_;
    base_ = nullptr;
  }
  void SetUp() override {
    dir_ = temp_path("netboot_dir");
    tsup::run("rm -rf " + dir_ + " && mkdir -p " + dir_);
    nand_ = temp_path("netboot_nand");
    ASSERT_TRUE(tsup::copy_file(*base_, nand_));
  }
  void TearDown() override {
    tsup::run("rm -rf " + dir_);
    std::remove(nand_.c_str());
  }
  std::string put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    EXPECT_TRUE(tsup::write_file(dir_ + "/" + name, bytes));
    return dir_ + "/" + name;
  }
  // The script's lines on this test's chip with the peer serving dir_.
  NetRun run(const std::string& script, const std::string& extra, const std::string& until) {
    const std::string s = temp_path("netboot_script");
    std::ofstream(s) << script;
    NetRun r;
    r.pcap = scratch("netboot_pcap");
    r.cam = run_camera(on_nand(nand_) + " --eth slirp:" + dir_ + " --eth-pcap " + r.pcap + " --script " + s +
                       " --until " + until + " " + extra);
    std::remove(s.c_str());
    return r;
  }
  static std::string* base_;
  std::string dir_, nand_;
};
std::string* NetbootRun::base_ = nullptr;

// `ping`: the peer's host answers, an address nobody holds does not, a
// malformed one is refused; the capture is well formed with right checksums,
// and two runs give the same console, capture and NAND.
TEST_F(NetbootRun, PingAnswersForThePeerAndTwoRunsAreAlike) {
  // The second ping waits its 5 s for an ARP reply.
  const std::string script = "0s console \"\\r\"\n1s console \"ping 10.0.2.2\\r\"\n2s console \"ping 10.0.2.9\\r\"\n"
                             "8s console \"ping 192.168.1.300\\r\"\n";
  const NetRun a = run(script, "", "12s");
  EXPECT_EQ(a.cam.status, 0) << a.cam.err;
  EXPECT_TRUE(has(a.cam.out, "vltboot> ping 10.0.2.2\r\nalive!\r\nvltboot> ping 10.0.2.9\r\nno echo reply! ...\r\n"
                             "vltboot> ping 192.168.1.300\r\nIP addr error!\r\nvltboot> "))
      << a.cam.out;
  const std::vector<std::uint8_t> pcap_a = tsup::read_file(a.pcap), nand_a = tsup::read_file(nand_);
  const NetRun b = run(script, "", "12s");
  EXPECT_EQ(a.cam.out, b.cam.out);
  EXPECT_TRUE(pcap_a == tsup::read_file(b.pcap)) << "two captures differ";
  EXPECT_TRUE(nand_a == tsup::read_file(nand_)) << "two NAND images differ";
  EXPECT_EQ(tshark(a.pcap, "-T fields -e frame.len -e arp.opcode -e arp.dst.proto_ipv4 -e icmp.type"),
            "42\t1\t10.0.2.2\t\n64\t2\t10.0.2.15\t\n74\t\t\t8\n74\t\t\t0\n42\t1\t10.0.2.9\t\n")
      << tshark(a.pcap, "");
  EXPECT_EQ(tshark(a.pcap, "-o ip.check_checksum:TRUE -Y \"ip.checksum.status==0 || icmp.checksum.status==0 || "
                           "_ws.malformed\""),
            "");
}

// `netboot` without a main firmware: the DSP image and the ramdisk land
// byte-exact; a 1024-byte file ends with an empty block 3, a 1000-byte one
// with block 2 of 488 bytes; one read request each in octet mode, the ACKs
// in order, every checksum right (UDP lengths count the 8-byte header). An
// empty dsp_file skips that file; a dot follows "..." every 50th block.
TEST_F(NetbootRun, FilesLandByteExactAndEndAtTheirShortBlock) {
  const auto dsp = pattern(1024, 1), rmd = pattern(1000, 2), big = pattern(120 * 512, 3);
  put("dsp.bin", dsp);
  put("rmd.bin", rmd);
  put("big.bin", big);
  const std::string got_dsp = scratch("netboot_got_dsp"), got_rmd = scratch("netboot_got_rmd");
  const NetRun r = run(typed("setenv dsp_addr 0xc0200000\nsetenv dsp_file dsp.bin\nsetenv rmd_addr 0xc0300000\n"
                          "setenv rmd_file rmd.bin\nnetboot\n"),
                    "--dump 0xc0200000:1024:" + got_dsp + " --dump 0xc0300000:1000:" + got_rmd, "6s");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\ndownloading dsp ... got 1024 bytes\r\n"
                             "downloading ramdisk ... got 1000 bytes\r\nvltboot> "))
      << r.cam.out;
  const std::string fields = "-Y tftp -T fields -E separator=/s -e tftp.opcode -e tftp.source_file -e tftp.type "
                             "-e tftp.block -e udp.length";
  EXPECT_EQ(tshark(r.pcap, fields),
            "1 dsp.bin octet  24\n3   1 524\n4   1 12\n3   2 524\n4   2 12\n3   3 12\n4   3 12\n"
            "1 rmd.bin octet  24\n3   1 524\n4   1 12\n3   2 500\n4   2 12\n")
      << tshark(r.pcap, "");
  EXPECT_EQ(tshark(r.pcap, "-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y \"ip.checksum.status==0 || "
                           "udp.checksum.status==0 || icmp.checksum.status==0 || _ws.malformed\""),
            "");
  EXPECT_TRUE(tsup::read_file(got_dsp) == dsp);
  EXPECT_TRUE(tsup::read_file(got_rmd) == rmd);

  const std::string got_big = scratch("netboot_got_big");
  const NetRun skip = run(typed("setenv dsp_file\nsetenv rmd_file big.bin\nnetboot\n"),
                       "--dump 0xc0300000:61440:" + got_big, "6s");
  EXPECT_TRUE(has(skip.cam.out, "vltboot> netboot\r\ndownloading ramdisk ..... got 61440 bytes\r\nvltboot> "))
      << skip.cam.out;
  EXPECT_TRUE(tsup::read_file(got_big) == big);
  EXPECT_EQ(tshark(skip.pcap, "-Y \"tftp.opcode==1\" -T fields -e tftp.source_file"), "big.bin\n");
}

// `netboot` with the main firmware (cut from the flashing image by its
// layout header), plain and gzip-compressed, and a compressed ramdisk: the
// main firmware starts, the tag list carries the ramdisk's address and
// inflated size and the typed command line.
TEST_F(NetbootRun, TheMainFirmwareStartsWithItsRamdiskAndCommandLine) {
  put("rmd", pattern(5000, 4));
  int st = -1;
  const std::string made = tsup::run(cut_pri(dir_ + "/pri.bin") + " && gzip -kn9 " + dir_ + "/pri.bin && gzip -n9 " +
                                         dir_ + "/rmd 2>&1",
                                     &st);
  ASSERT_EQ(st, 0) << made;
  for (const bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "compressed" : "plain");
    const std::string ho = scratch("netboot_handover");
    const NetRun r = run(typed(std::string("setenv rmd_addr 0xc0b00000\nsetenv rmd_file rmd.gz\nsetenv rmd_comp 1\n"
                                        "setenv pri_addr 0xc0100000\nsetenv pri_file ") +
                            (gz ? "pri.bin.gz\nsetenv pri_comp 1\n" : "pri.bin\n") +
                            "netboot console=ttyS0 root=/dev/ram\n"),
                      "--handover " + ho, "9s");
    EXPECT_EQ(r.cam.status, 0) << r.cam.err;
    const std::size_t at = r.cam.out.find("downloading rtos ...");
    ASSERT_NE(at, std::string::npos) << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, "downloading ramdisk ... got ")) << r.cam.out;
    EXPECT_NE(r.cam.out.find("Branch: SDK20101007", at), std::string::npos) << r.cam.out;
    const std::string tags = tsup::run(tsup::python3() + " " + CHECK_HANDOVER_PY + " " + ho + " 2>&1", &st);
    EXPECT_EQ(st, 0) << tags;
    EXPECT_TRUE(has(tags, "regs 0x0 0x4c7 ")) << tags;
    EXPECT_TRUE(has(tags, "INITRD2 0xc0b00000 0x1388\n")) << tags;
    EXPECT_TRUE(has(tags, "CMDLINE 30 \"console=ttyS0 root=/dev/ram\"\n")) << tags;
  }
}

// `auto_dl` 1 with `auto_boot` 0: at power-on, without a key, the boot
// loader boots from the network (an empty dsp_file skipped).
TEST_F(NetbootRun, AutoDlBootsFromTheNetworkWithoutAKey) {
  int st = -1;
  const std::string cut = tsup::run(cut_pri(dir_ + "/pri.bin") + " 2>&1", &st);
  ASSERT_EQ(st, 0) << cut;
  put("rmd.bin", pattern(3000, 5));
  const NetRun set = run(typed("setenv auto_dl 1\nsetenv auto_boot 0\nsetenv rmd_addr 0xc0b00000\nsetenv rmd_file rmd.bin\n"
                            "setenv pri_addr 0xc0100000\nsetenv pri_file pri.bin\n"),
                      "", "5s");
  ASSERT_EQ(set.cam.status, 0) << set.cam.err;
  const std::string ho = scratch("netboot_auto_handover");
  const NetRun r = run("6s console \"\"\n", "--handover " + ho, "6s");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(has(r.cam.out, "auto-boot from network\r\ndownloading ramdisk ... got 3000 bytes\r\ndownloading rtos ..."))
      << r.cam.out;
  EXPECT_FALSE(has(r.cam.out, "downloading dsp")) << r.cam.out;
  EXPECT_FALSE(has(r.cam.out, "vltboot> ")) << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "Branch: SDK20101007")) << r.cam.out;
  const std::string tags = tsup::run(tsup::python3() + " " + CHECK_HANDOVER_PY + " " + ho + " 2>&1", &st);
  EXPECT_TRUE(has(tags, "INITRD2 0xc0b00000 0xbb8\n")) << tags;
}

// Lost acknowledgements: the camera sends its last packet again after a
// wait, and the file still lands whole. (libslirp's server answers a repeated
// ACK with the block after the one it sent last, so a lost block cannot be
// sent again by it.)
TEST_F(NetbootRun, LostAcksAreSentAgainAndTheFileLandsWhole) {
  const auto data = pattern(20 * 512 + 7, 6);
  put("dsp.bin", data);
  const std::string got = scratch("netboot_lost_got");
  // ACK 5 lost on its way out (after the ARP request, the read request and
  // four ACKs).
  const NetRun r = run("0s eth drop out 1 6\n" +
                        typed("setenv dsp_addr 0xc0200000\nsetenv dsp_file dsp.bin\nnetboot\n"),
                    "--dump 0xc0200000:" + std::to_string(data.size()) + ":" + got, "12s");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(has(r.cam.out, "downloading dsp ... got 10247 bytes\r\nvltboot> ")) << r.cam.out;
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(tsup::read_file(got) == data);
  // Each ACK that went again shows twice in the capture at the port.
  const std::string acks = tshark(r.pcap, "-Y \"tftp.opcode==4\" -T fields -e tftp.block");
  std::string want;
  for (int b = 1; b <= 21; ++b) want += std::to_string(b) + "\n" + (b == 5 ? std::to_string(b) + "\n" : "");
  EXPECT_EQ(acks, want);
}

// Bad settings and bad files: each gives its text, the files around it
// still arrive, nothing is written past a download's area, and a main
// firmware that did not arrive whole is not started.
TEST_F(NetbootRun, BadSettingsAndFilesGiveClearErrorsAndLoseNothing) {
  // Settings missing one after the other (a chip without them).
  {
    std::remove(nand_.c_str());
    ASSERT_EQ(run_camera(flash_nand(nand_)).status, 0);
    const NetRun r = run(typed("netboot\nsetenv eth_mac 02:4c:55:4d:00:07\nnetboot\nsetenv lan_ip 10.0.2.15\nnetboot\n"
                            "setenv lan_mask 255.255.255.0\nnetboot\n"),
                      "", "5s");
    EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\nnetboot parameter 'eth_mac' is invalid!\r\nfailed! ...\r\n")) << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\nnetboot parameter 'lan_ip' is invalid!\r\nfailed! ...\r\n")) << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\nnetboot parameter 'lan_mask' is invalid!\r\nfailed! ...\r\n")) << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\nnetboot parameter 'tftpd' is invalid!\r\nfailed! ...\r\n")) << r.cam.out;
    ASSERT_TRUE(tsup::copy_file(*base_, nand_));
  }
  // The link down; a server on another subnet is never resolved.
  {
    const NetRun r = run("0s eth link down\n" + typed("netboot\n") + "3s eth link up\n" +
                          typed("setenv tftpd 192.168.1.2\nnetboot\n", 4000),
                      "", "12s");
    EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\nlink down ...\r\nfailed! ...\r\n")) << r.cam.out;
    EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\nfailed! ...\r\nvltboot> ")) << r.cam.out;
    EXPECT_EQ(tshark(r.pcap, "-Y \"arp.opcode==1\" -T fields -e arp.dst.proto_ipv4"), "192.168.1.2\n");
    ASSERT_TRUE(tsup::copy_file(*base_, nand_));
  }
  // A file the server does not have (its error packet), one larger than the
  // room up to the compressed scratch, an address below the load window,
  // and a compressed file over the 2 MiB scratch; the ramdisk between still
  // arrives.
  const auto big = pattern(8192, 7), rmd = pattern(700, 8);
  put("big.bin", big);
  put("rmd.bin", rmd);
  put("huge.gz", pattern(2 * 1024 * 1024 + 1, 9));
  const std::string tail = scratch("netboot_tail"), got_rmd = scratch("netboot_bad_rmd");
  const NetRun r = run(typed("setenv dsp_addr 0xc0200000\nsetenv dsp_file nosuch.bin\nsetenv rmd_addr 0xc0300000\n"
                          "setenv rmd_file rmd.bin\nnetboot\nsetenv dsp_addr 0xc7dff000\nsetenv dsp_file big.bin\n"
                          "setenv rmd_addr 0xc0000000\nnetboot\nsetenv dsp_comp 1\nsetenv dsp_addr 0xc0200000\n"
                          "setenv dsp_file huge.gz\nsetenv rmd_file\nsetenv pri_addr 0xc0100000\n"
                          "setenv pri_file nosuch.bin\nnetboot\n"),
                    "--dump 0xc7dff000:8192:" + tail + " --dump 0xc0300000:700:" + got_rmd, "20s");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\ndownloading dsp ... failed!\r\nTFTP error 1: File not found\r\n"
                             "downloading ramdisk ... got 700 bytes\r\nfailed! ...\r\n"))
      << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\ndownloading dsp ... failed!\r\ndsp: file too big for its area!\r\n"
                             "rmd: load address out of range!\r\nfailed! ...\r\n"))
      << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, "vltboot> netboot\r\ndownloading dsp ........................................"))
      << r.cam.out;
  EXPECT_TRUE(has(r.cam.out, " failed!\r\ndsp: file too big for its area!\r\ndownloading rtos ... failed!\r\n"
                             "TFTP error 1: File not found\r\nfailed! ...\r\nvltboot> "))
      << r.cam.out;
  EXPECT_TRUE(tsup::read_file(got_rmd) == rmd);
  const std::vector<std::uint8_t> at_end = tsup::read_file(tail);
  ASSERT_EQ(at_end.size(), 8192u);
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 4096, at_end.begin()));
  // The download stopped at the scratch: the compressed file after it
  // filled the scratch from its start, never from the first file's bytes.
  const std::vector<std::uint8_t> huge = tsup::read_file(dir_ + "/huge.gz");
  EXPECT_TRUE(std::equal(at_end.begin() + 4096, at_end.end(), huge.begin()));
  // The camera told the server why it stopped (TFTP error 3).
  EXPECT_EQ(tshark(r.pcap, "-Y \"tftp.opcode==5 && ip.src==10.0.2.15\" -T fields -e tftp.error.code"), "3\n3\n");
}

// The files of one boot never overlap: a file whose address lies in an
// earlier file's area, or whose bytes (plain or inflated) would reach into
// it, is refused with the earlier file's name and that file stays whole; a
// main firmware that would overwrite the DSP image is not started. An empty
// main firmware (plain, or a gzip of nothing) is no image: it is refused and
// nothing is handed over.
TEST_F(NetbootRun, FilesNeverOverlapAndAnEmptyMainFirmwareIsNotStarted) {
  const auto dsp = pattern(8192, 31);
  put("dsp.bin", dsp);
  put("rmd.bin", pattern(6000, 32));
  put("pri.bin", pattern(9000, 33));
  put("empty.bin", {});
  int st = -1;
  const std::string made = tsup::run("cp " + dir_ + "/rmd.bin " + dir_ + "/rmd && gzip -n9 " + dir_ + "/rmd && gzip -n9 <" +
                                         dir_ + "/empty.bin >" + dir_ + "/empty.gz 2>&1",
                                     &st);
  ASSERT_EQ(st, 0) << made;
  const std::string got = scratch("netboot_dsp_kept");
  const std::string dsp_ok = "vltboot> netboot\r\ndownloading dsp ... got 8192 bytes\r\n";
  struct Case {
    const char* settings;  // typed before the netboot
    std::string said;      // from the dsp's line to the prompt
  } cases[] = {
      {"setenv rmd_addr 0xc0301000\nsetenv rmd_file rmd.bin\n", dsp_ok + "rmd: area overlaps dsp!\r\nfailed! ...\r\n"},
      {"setenv rmd_addr 0xc02ff000\n",
       dsp_ok + "downloading ramdisk ... failed!\r\nrmd: area overlaps dsp!\r\nfailed! ...\r\n"},
      {"setenv rmd_file rmd.gz\nsetenv rmd_comp 1\n",
       "bytes\r\nrmd: inflated image out of memory range!\r\nrmd: area overlaps dsp!\r\nfailed! ...\r\n"},
      {"setenv rmd_file\nsetenv pri_addr 0xc02fe000\nsetenv pri_file pri.bin\n",
       dsp_ok + "downloading rtos ... failed!\r\nrtos: area overlaps dsp!\r\nfailed! ...\r\n"},
      {"setenv pri_addr 0xc0100000\nsetenv pri_file empty.bin\n",
       dsp_ok + "downloading rtos ... got 0 bytes\r\nrtos: empty file!\r\nfailed! ...\r\n"},
      {"setenv pri_file empty.gz\nsetenv pri_comp 1\n",
       dsp_ok + "downloading rtos ... got 20 bytes\r\nrtos: empty file!\r\nfailed! ...\r\n"},
  };
  std::string lines = "setenv dsp_addr 0xc0300000\nsetenv dsp_file dsp.bin\n";
  for (const Case& c : cases) lines += std::string(c.settings) + "netboot\n";
  const NetRun r = run(typed(lines), "--dump 0xc0300000:8192:" + got, "30s");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  std::size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::size_t found = r.cam.out.find(c.said + "vltboot> ", at);
    ASSERT_NE(found, std::string::npos) << r.cam.out.substr(at);
    at = found + c.said.size();
  }
  EXPECT_FALSE(has(r.cam.out, "Branch: SDK")) << r.cam.out;
  EXPECT_TRUE(tsup::read_file(got) == dsp);
}

// Frames made by python3 injected at the prompt: echo requests answered,
// with the don't-fragment flag too; fragments, bad checksums and an IP
// length past the frame dropped without a word; ARP for the camera
// answered in 42 bytes, for another address not.
TEST_F(NetbootRun, InjectedFramesAreAnsweredOrDroppedAsTheyMust) {
  const std::string frames = scratch("netboot_inject.pcap");
  int st = -1;
  const std::string made = tsup::run(tsup::python3() + " " + tsup::source_path("tools/eth/frames.py") + " " + frames +
                                         " 02:4c:55:4d:00:07 10.0.2.15 echo:1 echo-df:2 echo-mf:3 echo-offset:4 "
                                         "echo-badsum:5 echo-long:6 echo-icmpsum:7 arp arp-other 2>&1",
                                     &st);
  ASSERT_EQ(st, 0) << made;
  const NetRun r = run("0s console \"\\r\"\n2s eth inject " + frames + "\n3s console \"\"\n", "", "3s");
  EXPECT_EQ(r.cam.status, 0) << r.cam.err;
  EXPECT_TRUE(has(r.cam.out, "vltboot> ")) << r.cam.out;
  EXPECT_EQ(tshark(r.pcap, "-Y \"icmp.type==0\" -T fields -e icmp.seq -e ip.dst -e ip.ttl -e frame.len"),
            "1\t10.0.2.7\t255\t62\n2\t10.0.2.7\t255\t62\n");
  EXPECT_EQ(tshark(r.pcap, "-Y \"arp.opcode==2\" -T fields -e frame.len -e arp.src.proto_ipv4 -e arp.dst.hw_mac"),
            "42\t10.0.2.15\t02:00:00:00:00:07\n");
  EXPECT_EQ(tshark(r.pcap, "-o ip.check_checksum:TRUE -Y \"ip.src==10.0.2.15 && (ip.checksum.status==0 || "
                           "icmp.checksum.status==0)\""),
            "");
}

}  // namespace
