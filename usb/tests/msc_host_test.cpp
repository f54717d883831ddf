// The mass-storage class on the USB stack, as a host on the board's USB
// port sees it: enumeration, Get Max LUN, bulk-only commands against the
// card in the SD slot, and the card given back at the class end.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board/usbport.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "usb_host.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "test_support/card_image.h"
#include "usb/class.h"
#include "usb/msc.h"
#include "usb/msc_bot.h"
#include "usb/stack.h"

namespace {

using Port = board::UsbHostPort;
using St = Port::Status;
constexpr int kAddr = 7;

using usbhost::port;
using usbhost::setup;
Port::Result control(int addr, std::array<std::uint8_t, 8> s) { return usbhost::control(addr, s); }

Port::Result bulk(bool in, std::vector<std::uint8_t> out, std::uint32_t length) {
  return usbhost::bulk(kAddr, 1, in, std::move(out), length);
}

std::vector<std::uint8_t> cbw(std::uint32_t tag, std::uint32_t length, bool in, std::vector<std::uint8_t> cb) {
  std::vector<std::uint8_t> w(31, 0);
  const std::uint32_t words[3] = {0x43425355u, tag, length};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 4; ++i) w[static_cast<std::size_t>(4 * k + i)] = static_cast<std::uint8_t>(words[k] >> (8 * i));
  w[12] = in ? 0x80 : 0x00;
  w[14] = static_cast<std::uint8_t>(cb.size());
  std::copy(cb.begin(), cb.end(), w.begin() + 15);
  return w;
}

struct Csw {
  std::uint32_t tag = 0, residue = 0;
  int status = -1;
};
Csw csw() {
  const Port::Result r = bulk(true, {}, 13);
  Csw c;
  if (r.status != St::Ok || r.data.size() != 13) return c;
  auto le = [&](int at) {
    return std::uint32_t{r.data[static_cast<std::size_t>(at)]} | std::uint32_t{r.data[static_cast<std::size_t>(at) + 1]} << 8 |
           std::uint32_t{r.data[static_cast<std::size_t>(at) + 2]} << 16 | std::uint32_t{r.data[static_cast<std::size_t>(at) + 3]} << 24;
  };
  EXPECT_EQ(le(0), 0x53425355u);
  c.tag = le(4);
  c.residue = le(8);
  c.status = r.data[12];
  return c;
}

std::vector<std::uint8_t> file_bytes(const std::string& path, std::size_t n) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> b(n);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return b;
}

// The card's class started through the class table, the host enumerated
// at high speed with configuration 1.
void start_and_enumerate(const std::string& img) {
  ASSERT_TRUE(fwcard::insert_card(img));
  ASSERT_EQ(usb_class_init(1), 0);
  ASSERT_EQ(usb_msc_lun_count(), 1);
  ASSERT_TRUE(usbhost::enumerate(kAddr));
  dly_tsk(200);  // the class start and the command task's start delay
}

fwh::Options boot_options() { return usbhost::boot_options(300 * sim::kSec); }

TEST(MscHost, AHostEnumeratesTheCameraAndReadsTheCardThroughBulkOnlyCommands) {
  const std::string img = tsup::fat_image("msc_host.img", 64);
  const std::vector<std::uint8_t> head = file_bytes(img, 4 * 512);
  const fwh::Run run = fwh::boot(
      [&] {
        // The class table's row: mode-1 sends and both rings.
        start_and_enumerate(img);
        const Port::Result dev = control(kAddr, setup(0x80, 6, 0x100, 0, 18));
        ASSERT_EQ(dev.data.size(), 18u);
        EXPECT_EQ(dev.data[10] | dev.data[11] << 8, 0x1000);
        // Get Max LUN: one unit; a wrong length is stalled.
        const Port::Result lun = control(kAddr, setup(0xa1, 0xfe, 0, 0, 1));
        ASSERT_EQ(lun.status, St::Ok) << Port::status_name(lun.status);
        ASSERT_EQ(lun.data.size(), 1u);
        EXPECT_EQ(lun.data[0], 0);
        EXPECT_EQ(control(kAddr, setup(0xa1, 0xfe, 0, 0, 2)).status, St::Stall);
        // TEST UNIT READY: the first after the start reports the new medium.
        ASSERT_EQ(bulk(false, cbw(1, 0, false, {0x00, 0, 0, 0, 0, 0}), 0).status, St::Ok);
        Csw c = csw();
        EXPECT_EQ(c.tag, 1u);
        EXPECT_EQ(c.status, 1);
        ASSERT_EQ(bulk(false, cbw(2, 18, true, {0x03, 0, 0, 0, 18, 0}), 0).status, St::Ok);
        const Port::Result sense = bulk(true, {}, 18);
        ASSERT_EQ(sense.data.size(), 18u);
        EXPECT_EQ(sense.data[2] & 0x0f, 0x06);
        EXPECT_EQ(sense.data[12], 0x28);
        EXPECT_EQ(csw().status, 0);
        ASSERT_EQ(bulk(false, cbw(3, 0, false, {0x00, 0, 0, 0, 0, 0}), 0).status, St::Ok);
        EXPECT_EQ(csw().status, 0);
        // READ CAPACITY: the last block and 512.
        ASSERT_EQ(bulk(false, cbw(4, 8, true, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0).status, St::Ok);
        const Port::Result cap = bulk(true, {}, 8);
        ASSERT_EQ(cap.data.size(), 8u);
        const std::uint32_t last = std::uint32_t{cap.data[0]} << 24 | cap.data[1] << 16 | cap.data[2] << 8 | cap.data[3];
        EXPECT_EQ(last, 64u * 2048u - 1);
        EXPECT_EQ(cap.data[6] << 8 | cap.data[7], 512);
        EXPECT_EQ(csw().status, 0);
        // READ(10) of sectors 0-3: the card's bytes.
        ASSERT_EQ(bulk(false, cbw(5, 2048, true, {0x28, 0, 0, 0, 0, 0, 0, 0, 4, 0}), 0).status, St::Ok);
        const Port::Result data = bulk(true, {}, 2048);
        EXPECT_EQ(data.status, St::Ok);
        EXPECT_EQ(data.data, head);
        c = csw();
        EXPECT_EQ(c.tag, 5u);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.residue, 0u);
        usb_stack_shutdown();
        ASSERT_EQ(usb_class_finalize(1), 0);
        printk_flush();
        const std::string con = fwh::console();
        EXPECT_NE(con.find("Initialize USB Mass Storage Class"), std::string::npos);
        EXPECT_NE(con.find("Finalize USB Mass Storage Class"), std::string::npos);
        ff_file_t* f = ff_fopen(u"D:\\PROBE.TXT", u"w");
        EXPECT_NE(f, nullptr) << "the camera has the card again";
        if (f != nullptr) ff_fclose(f);
      },
      boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
}

}  // namespace

namespace {

TEST(MscHost, AnInvalidCbwHaltsBothPipesUntilResetRecoveryAndAWriteReachesTheCard) {
  const std::string img = tsup::fat_image("msc_host_w.img", 64);
  const fwh::Run run = fwh::boot(
      [&] {
        start_and_enumerate(img);
        // The first command reports the new medium; its sense is taken.
        ASSERT_EQ(bulk(false, cbw(7, 0, false, {0x00, 0, 0, 0, 0, 0}), 0).status, St::Ok);
        EXPECT_EQ(csw().status, 1);
        ASSERT_EQ(bulk(false, cbw(8, 18, true, {0x03, 0, 0, 0, 18, 0}), 0).status, St::Ok);
        EXPECT_EQ(bulk(true, {}, 18).data.size(), 18u);
        EXPECT_EQ(csw().status, 0);
        // A 30-byte CBW: no CSW, both bulk pipes halted.
        std::vector<std::uint8_t> bad = cbw(9, 0, false, {0x00, 0, 0, 0, 0, 0});
        bad.resize(30);
        ASSERT_EQ(bulk(false, bad, 0).status, St::Ok);
        dly_tsk(20);
        EXPECT_EQ(bulk(true, {}, 13).status, St::Stall);
        EXPECT_EQ(bulk(false, cbw(10, 0, false, {0x00, 0, 0, 0, 0, 0}), 0).status, St::Stall);
        // A class reset naming interface 1 is refused; the halts stay.
        EXPECT_EQ(control(kAddr, setup(0x21, 0xff, 0, 1, 0)).status, St::Stall);
        EXPECT_EQ(bulk(true, {}, 13).status, St::Stall);
        // Reset recovery: the class reset, then both halts cleared.
        EXPECT_EQ(control(kAddr, setup(0x21, 0xff, 0, 0, 0)).status, St::Ok);
        EXPECT_EQ(control(kAddr, setup(0x02, 1, 0, 0x81, 0)).status, St::Ok);
        EXPECT_EQ(control(kAddr, setup(0x02, 1, 0, 0x01, 0)).status, St::Ok);
        ASSERT_EQ(bulk(false, cbw(11, 18, true, {0x03, 0, 0, 0, 18, 0}), 0).status, St::Ok);
        const Port::Result sense = bulk(true, {}, 18);
        ASSERT_EQ(sense.data.size(), 18u);
        EXPECT_EQ(sense.data[2] & 0x0f, 0x05);
        EXPECT_EQ(sense.data[12], 0x24);
        EXPECT_EQ(sense.data[13], 0x00);
        EXPECT_EQ(csw().tag, 11u);
        // WRITE(10) of sector 5000 (free space), read back, then on the card
        // once the class has ended.
        std::vector<std::uint8_t> sector(1024);
        for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i * 11 + 5);
        ASSERT_EQ(bulk(false, cbw(12, 1024, false, {0x2a, 0, 0, 0, 0x13, 0x88, 0, 0, 2, 0}), 0).status, St::Ok);
        ASSERT_EQ(bulk(false, sector, 0).status, St::Ok);
        Csw c = csw();
        EXPECT_EQ(c.tag, 12u);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.residue, 0u);
        ASSERT_EQ(bulk(false, cbw(13, 1024, true, {0x28, 0, 0, 0, 0x13, 0x88, 0, 0, 2, 0}), 0).status, St::Ok);
        EXPECT_EQ(bulk(true, {}, 1024).data, sector);
        EXPECT_EQ(csw().status, 0);
        usb_stack_shutdown();
        ASSERT_EQ(usb_class_finalize(1), 0);
      },
      boot_options());
  EXPECT_TRUE(run.body_finished) << run.detail;
  const std::vector<std::uint8_t> all = file_bytes(img, 5002 * 512);
  std::vector<std::uint8_t> want(1024);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i * 11 + 5);
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + 5000 * 512, all.end()), want);
}

}  // namespace
