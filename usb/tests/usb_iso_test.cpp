// The isochronous path of the firmware: the controller driver's frame
// schedule of pipe 7, its start-of-frame check, and the vendor ISO class
// streaming its counting pattern to a host polling endpoint 0x83.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_layout.h"
#include "fw_harness.h"
#include "sys/printk.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/iso.h"
#include "usb/udc.h"
#include "test_support/card_image.h"
#include "test_support/tree_paths.h"
#include "usb_host.h"

namespace {

using Port = board::UsbHostPort;
using St = Port::Status;
constexpr int kAddr = 6;

bool logged(const std::string& what) {
  printk_flush();
  return fwh::console().find(what) != std::string::npos;
}
std::size_t count(const std::string& what) {
  printk_flush();
  const std::string text = fwh::console();
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Port::Result control(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                     std::uint16_t length) {
  return usbhost::control(kAddr, usbhost::setup(type, req, value, index, length));
}

// What a stream of packets says about the pattern: the words in order from
// the first word 0, how many of them run i = i, and the largest packet.
struct Seen {
  std::size_t polls = 0, with_data = 0, largest = 0;
  std::uint32_t run = 0;  // consecutive words i = i from the first 0
  bool error = false;
};
Seen look(const Port::Result& r) {
  Seen s;
  std::vector<std::uint8_t> bytes;
  for (const auto& k : r.packets) {
    ++s.polls;
    if (k.status != St::Ok) s.error = true;
    if (!k.data.empty()) ++s.with_data;
    s.largest = std::max(s.largest, k.data.size());
    bytes.insert(bytes.end(), k.data.begin(), k.data.end());
  }
  std::size_t at = 0;
  while (at + 4 <= bytes.size() && flash_le::get32(bytes.data() + at) != 0) at += 4;
  while (at + 4 <= bytes.size() && flash_le::get32(bytes.data() + at) == s.run && s.run < USB_ISO_WORDS) {
    at += 4;
    ++s.run;
  }
  return s;
}

void start_iso() {
  usb_dev_info_reset();
  ASSERT_EQ(usb_class_init(8), 0);
  ASSERT_TRUE(usbhost::enumerate(kAddr));
  dly_tsk(20);
}

TEST(UsbIsoClass, EachAlternateStreamsTheCountingPatternInItsPacketSize) {
  const fwh::Run run = fwh::boot(
      [] {
        start_iso();
        const Port::Result dev = control(0x80, 6, 0x0100, 0, 18);
        ASSERT_EQ(dev.data.size(), 18u);
        EXPECT_EQ(flash_le::get16(dev.data.data() + 10), USB_ISO_PRODUCT_ID);
        const Port::Result cfg = control(0x80, 6, 0x0200, 0, 255);
        ASSERT_EQ(cfg.data.size(), 78u);
        // Three settings of interface 0, each an isochronous pair of endpoint 3.
        std::vector<std::vector<int>> alts;
        for (std::size_t i = 0; i + 1 < cfg.data.size(); i += cfg.data[i]) {
          if (cfg.data[i + 1] == 4) alts.push_back({cfg.data[i + 3]});
          if (cfg.data[i + 1] == 5) {
            EXPECT_EQ(cfg.data[i + 3] & 3, 1) << "isochronous";
            alts.back().push_back(cfg.data[i + 2]);
            alts.back().push_back(flash_le::get16(cfg.data.data() + i + 4));
          }
        }
        EXPECT_EQ(alts, (std::vector<std::vector<int>>{
                            {0, 0x03, 512, 0x83, 512}, {1, 0x03, 256, 0x83, 256}, {2, 0x03, 128, 0x83, 128}}));
        const Port::Result name = control(0x80, 6, 0x0302, 0x0409, 255);
        std::string text;
        for (std::size_t i = 2; i + 1 < name.data.size(); i += 2) text += static_cast<char>(name.data[i]);
        EXPECT_EQ(text, "Vlta ISO Class");
        struct Case {
          int alt;
          std::uint32_t packet;
        };
        // Setting 0 after 2 keeps 128: only settings 1 and 2 change the size.
        for (const Case c : {Case{-1, 512}, Case{1, 256}, Case{2, 128}, Case{0, 128}}) {
          if (c.alt >= 0) {
            ASSERT_EQ(control(0x01, 11, static_cast<std::uint16_t>(c.alt), 0, 0).status, St::Ok) << c.alt;
            EXPECT_TRUE(logged("Select alt = 0x" + std::to_string(c.alt))) << c.alt;
            dly_tsk(1100);  // the aborted send waits a second before the next
          }
          // Two whole buffers' worth of microframes, so one buffer is whole.
          const std::uint32_t frames = 2 * USB_ISO_BYTES / c.packet + 200;
          const Seen s = look(usbhost::iso_in(kAddr, 3, frames, 512));
          EXPECT_FALSE(s.error) << c.alt;
          EXPECT_EQ(s.largest, c.packet) << c.alt;
          EXPECT_EQ(s.run, USB_ISO_WORDS) << c.alt << ": word i = i, each once, in order";
          // The schedule runs on from one start to the next: few empty polls.
          EXPECT_GT(s.with_data * 10, s.polls * 8) << c.alt << ": " << s.with_data << " of " << s.polls;
        }
        EXPECT_EQ(count("sync, carry = "), 1u) << "start of frame in step once, then masked";
        EXPECT_EQ(usb_class_finalize(8), 0);
      },
      usbhost::boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

TEST(UsbIso, ASetInterfaceEndsTheTransferTheControllerStillRuns) {
  const fwh::Run run = fwh::boot(
      [] {
        start_iso();
        const Seen before = look(usbhost::iso_in(kAddr, 3, 400, 512));
        ASSERT_GT(before.with_data, 300u);
        // The same setting again, mid-buffer: the stack aborts the request
        // and the class waits a second; the descriptors the controller
        // still held must not go on sending the old buffer meanwhile.
        ASSERT_EQ(control(0x01, 11, 0, 0, 0).status, St::Ok);
        const Seen after = look(usbhost::iso_in(kAddr, 3, 800, 512));
        EXPECT_EQ(after.with_data, 0u);
        // The host polls on through the class's second.
        const Port::Result again = usbhost::iso_in(kAddr, 3, 8000 + 800, 512);
        std::size_t first = again.packets.size();
        for (std::size_t i = 0; i < again.packets.size() && first == again.packets.size(); ++i)
          if (!again.packets[i].data.empty()) first = i;
        EXPECT_FALSE(look(again).error);
        ASSERT_LT(first, again.packets.size());
        ASSERT_GE(again.packets[first].data.size(), 4u);
        EXPECT_EQ(flash_le::get32(again.packets[first].data.data()), 0u) << "the next send starts at word 0";
        EXPECT_GT(look(again).run, 30000u);
        EXPECT_EQ(usb_class_finalize(8), 0);
      },
      usbhost::boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

TEST(UsbIso, TheFrameStepMeetsAHostThatPollsEveryEighthMicroframe) {
  // bInterval 4 at high speed: one poll in eight microframes. Descriptors
  // one microframe apart would be missed seven times in eight; a step of
  // eight puts every one in a polled microframe, each sent once.
  const fwh::Run run = fwh::boot(
      [] {
        start_iso();
        udc_iso_set_interval(4);
        const Seen s = look(usbhost::iso_in(kAddr, 3, 8 * (USB_ISO_BYTES / 512) * 2 + 1600, 512, 8));
        EXPECT_FALSE(s.error);
        EXPECT_EQ(s.run, USB_ISO_WORDS);
        EXPECT_GT(s.with_data * 10, s.polls * 8) << s.with_data << " of " << s.polls;
        EXPECT_EQ(udc_iso_step(), 8u);
        EXPECT_EQ(usb_class_finalize(8), 0);
      },
      usbhost::boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

TEST(UsbIsoClass, AHostProgramFindsThePatternWholeAtEachAlternate) {
  const std::string pcap = tsup::temp_path("iso_prog.pcap");
  const std::string said = tsup::temp_path("iso_prog.txt");
  for (const std::string* p : {&pcap, &said}) tsup::remove_after_test(*p);
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 120 * sim::kSec;
  o.usb_host = "python3 " + std::string(tsup::source_path("tools/usbhost/isocheck.py")) + " --pcap " + pcap +
               " 0 1 2 >" + said;
  const fwh::Run run = fwh::boot(
      [] {
        usb_dev_info_reset();
        ASSERT_EQ(usb_class_init(8), 0);
        while (fwh::board().usb_host_status() < 0) dly_tsk(10);
        EXPECT_EQ(fwh::board().usb_host_status(), 0);
        EXPECT_EQ(usb_class_finalize(8), 0);
      },
      o);
  EXPECT_TRUE(run.body_finished) << run.detail;
  int st = 0;
  EXPECT_EQ(tsup::run("cat " + said, &st),
            "alt 0 packet 512 words 76800 polls 1600\n"
            "alt 1 packet 256 words 76800 polls 2800\n"
            "alt 2 packet 128 words 76800 polls 5200\n");
  // The capture's isochronous records read cleanly.
  const std::string iso = tsup::run("tshark -r " + pcap + " -Y 'usb.transfer_type == 0' 2>&1 | grep -vc '^Running as user'", &st);
  EXPECT_GT(std::stoi(iso), 100);
  EXPECT_EQ(tsup::run("tshark -r " + pcap + " -Y _ws.malformed 2>&1 | grep -v '^Running as user'", &st), "");
}

}  // namespace
