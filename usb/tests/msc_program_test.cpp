// The mass-storage class against the host program the board runs
// (tools/usbhost/msc.py): it enumerates the camera, reads the whole card,
// writes a file into it, and the camera sees the file after the class ends.
// The host's copy is checked by fsck.fat and mtools, its capture by tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "card_insert.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "test_support/card_image.h"
#include "test_support/tree_paths.h"
#include "usb/class.h"
#include "usb/stack.h"

namespace {

std::string sh(const std::string& cmd, int* status) { return tsup::run(cmd + " 2>&1", status); }
// tshark's output without its warning about running as root.
std::string tshark(const std::string& args, int* status) {
  return tsup::run("tshark " + args + " 2>&1 | grep -v '^Running as user'", status);
}

TEST(MscProgram, AHostProgramReadsTheCardWritesAFileAndTheCameraSeesIt) {
  const std::string img = tsup::fat_image("msc_prog.img", 64);
  const std::string before = tsup::temp_path("msc_prog_before.img");
  const std::string copy = tsup::temp_path("msc_prog_copy.img");
  const std::string pcap = tsup::temp_path("msc_prog.pcap");
  const std::string local = tsup::temp_path("msc_prog_new.txt");
  const std::string said = tsup::temp_path("msc_prog_out.txt");
  for (const std::string* p : {&before, &copy, &pcap, &local, &said}) tsup::remove_after_test(*p);
  std::ofstream(tsup::temp_path("msc_prog_hello.txt")) << "hello card\n";
  tsup::remove_after_test(tsup::temp_path("msc_prog_hello.txt"));
  std::ofstream(local) << "written by the host\n";
  int st = 0;
  sh("mcopy -i " + img + " " + tsup::temp_path("msc_prog_hello.txt") + " ::/HELLO.TXT", &st);
  ASSERT_EQ(st, 0);
  sh("cp " + img + " " + before, &st);
  ASSERT_EQ(st, 0);

  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 300 * sim::kSec;
  o.usb_host = std::string("python3 ") + tsup::source_path("tools/usbhost/msc.py") + " --pcap " + pcap +
               " maxlun inquiry dump " + copy + " put " + local + " ::/NEW.TXT >" + said;
  int host_status = -1;
  std::string seen;
  const fwh::Run run = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        ASSERT_EQ(usb_class_init(1), 0);
        while ((host_status = fwh::board().usb_host_status()) < 0) dly_tsk(10);
        usb_stack_shutdown();
        ASSERT_EQ(usb_class_finalize(1), 0);
        printk_flush();
        ff_file_t* f = ff_fopen(u"D:\\NEW.TXT", u"r");
        ASSERT_NE(f, nullptr) << "the camera sees the host's file";
        char buf[64] = {};
        const auto n = ff_fread(buf, 1, sizeof buf - 1, f);
        seen.assign(buf, n);
        ff_fclose(f);
      },
      o);
  EXPECT_TRUE(run.body_finished) << run.detail;
  EXPECT_EQ(host_status, 0) << tsup::read_text(said);
  EXPECT_EQ(seen, "written by the host\n");
  const std::string out = tsup::read_text(said);
  EXPECT_NE(out.find("maxlun 0"), std::string::npos) << out;
  // INQUIRY: vendor, product, revision.
  EXPECT_NE(out.find("564c544120202020" "53746f72616765"), std::string::npos) << out;
  EXPECT_NE(out.find("76312e30"), std::string::npos) << out;
  EXPECT_NE(run.console.find("Initialize USB Mass Storage Class"), std::string::npos);
  EXPECT_NE(run.console.find("Finalize USB Mass Storage Class"), std::string::npos);

  // The host's copy is the card as it was at the class start, then with
  // the new file: after the class the card holds exactly that.
  sh("cmp " + img + " " + copy, &st);
  EXPECT_EQ(st, 0) << "the card is the host's copy";
  tsup::expect_fsck_clean(copy);
  tsup::expect_fsck_clean(img);
  EXPECT_EQ(sh("mtype -i " + img + " ::/HELLO.TXT", &st), "hello card\n");
  EXPECT_EQ(sh("mtype -i " + img + " ::/NEW.TXT", &st), "written by the host\n");
  // Only the file's sectors changed: the card differs from the image before
  // in the directory, the FAT and the data, nothing more.
  const std::string diff = sh("cmp -l " + before + " " + img + " | wc -l", &st);
  EXPECT_GT(std::stoi(diff), 0);
  EXPECT_LT(std::stoi(diff), 4 * 512) << diff;

  // The capture: every CBW and CSW decoded as bulk-only mass storage, the
  // SCSI commands named, nothing malformed.
  EXPECT_EQ(tshark("-r " + pcap + " -Y _ws.malformed", &st), "");
  const std::string scsi = tshark("-r " + pcap + " -Y scsi -T fields -e scsi.spc.opcode -e scsi_sbc.opcode", &st);
  EXPECT_NE(scsi.find("0x12"), std::string::npos) << scsi;  // INQUIRY
  EXPECT_NE(scsi.find("0x28"), std::string::npos) << scsi;  // READ(10)
  EXPECT_NE(scsi.find("0x2a"), std::string::npos) << scsi;  // WRITE(10)
  const std::string cbws = tshark("-r " + pcap + " -Y usbms.dCBWSignature | grep -c USBMS", &st);
  const std::string csws = tshark("-r " + pcap + " -Y usbms.dCSWSignature | grep -c USBMS", &st);
  EXPECT_GT(std::stoi(cbws), 10);
  EXPECT_EQ(cbws, csws);
}

}  // namespace
