// The storage stack on the simulated board: the SD card goes in, is seen
// through the card-detect interrupt, the debounce task and the storage task,
// initialised, reported to the callbacks; drive D is formatted and used, and
// what the camera wrote is checked with sfdisk, minfo, mdir, mcopy and
// fsck.fat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "fw_harness.h"
#include "kernel/kit.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage_util.h"
#include "test_support/campaign.h"
#include "sys/hmi.h"

using namespace stgtest;

namespace {

// What the application framework's callback does with a card event.
void post_card_event(INT slot, INT event) {
  hmi_send_msg(0x00010000u | static_cast<std::uint32_t>(slot) << 8 | static_cast<std::uint32_t>(event));
}

// Waits for one HMI code; false after max_ms.
bool wait_hmi(std::uint32_t want, int max_ms) {
  for (int waited = 0; waited < max_ms; waited += 10) {
    std::uint32_t c = 0;
    if (hmi_trcv_msg(&c, 10) == E_OK && c == want) return true;
  }
  return false;
}

bool insert_card(const std::string& path) {
  std::string err;
  bool ok = fwh::board().cards().load(path, board::CardKind::Sdhc, &err);
  EXPECT_TRUE(ok) << err;
  return ok;
}

}  // namespace

TEST(CardE2E, CardDetectedFormattedAndWrittenAsPcToolsExpect) {
  require_tool("sfdisk");
  require_tool("fsck.fat");
  require_tool("mdir");
  std::string img = temp_path("card1g.img");
  std::remove(img.c_str());  // a missing image becomes a sparse 1 GiB card
  const auto data = pattern(1000000, 9);
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 600 * sim::kSec;
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(scardmgr_register_callback(post_card_event), 0);
        ASSERT_TRUE(insert_card(img));
        ASSERT_TRUE(wait_hmi(0x00010301u, 20000)) << "no card-ready message";
        ASSERT_EQ(ff_format('D', ""), 0);
        ASSERT_EQ(ff_set_own_task_mode(FF_MODE_UTF16), 0);
        ASSERT_EQ(ff_mkdir(u"D:\\DCIM"), 0);
        ff_file_t* f = ff_fopen(u"D:\\DCIM\\Recording of 2010-04-07 19.47.32.mp4", u"w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fwrite(data.data(), 1, data.size(), f), data.size());
        EXPECT_EQ(ff_fclose(f), 0);
        ff_set_own_task_mode(FF_MODE_8BIT);
        // 20 handles at once, the 21st refused.
        std::vector<ff_file_t*> open;
        for (int i = 0; i < 21; ++i) {
          std::string name = "D:\\h" + std::to_string(i) + ".txt";
          ff_file_t* h = ff_fopen(name.c_str(), "w");
          if (i < 20) EXPECT_NE(h, nullptr) << i;
          else EXPECT_EQ(h, nullptr);
          if (h) open.push_back(h);
        }
        for (auto* h : open) ff_fclose(h);
        fwh::drain_log();
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail << "\n" << r.console.substr(r.console.size() > 4000 ? r.console.size() - 4000 : 0);

  int st = -1;
  std::string dump = run("sfdisk -d " + img, &st);
  EXPECT_EQ(st, 0) << dump;
  EXPECT_NE(dump.find("type=6"), std::string::npos) << dump;
  // The partition's start from the dump; the PC tools read the volume there.
  std::size_t at = dump.find("start=");
  ASSERT_NE(at, std::string::npos) << dump;
  const unsigned long start = std::stoul(dump.substr(at + 6));
  const std::string vol = img + "@@" + std::to_string(start * 512ull);
  // The data area starts on a boundary unit (128 sectors on a 1 GiB card).
  const auto boot = read_file(img, start * 512ull, 512);
  ASSERT_EQ(boot.size(), 512u);
  unsigned long reserved = boot[14] | boot[15] << 8;
  unsigned long fat = boot[22] | boot[23] << 8;
  unsigned long root = (boot[17] | boot[18] << 8) * 32ul / 512;
  EXPECT_EQ((start + reserved + boot[16] * fat + root) % 128, 0u) << dump;
  expect_fsck_clean(img, start * 512ull);
  std::string info = mtools("minfo ::", vol, &st);
  EXPECT_NE(info.find("cluster size: 64 sectors"), std::string::npos) << info;
  EXPECT_NE(info.find("hidden sectors: " + std::to_string(start)), std::string::npos) << info;
  std::string dir = mtools("mdir ::/DCIM", vol, &st);
  EXPECT_NE(dir.find("Recording of 2010-04-07 19.47.32.mp4"), std::string::npos) << dir;
  std::string out = temp_path("rec.mp4");
  mtools("mcopy -n \"::/DCIM/Recording of 2010-04-07 19.47.32.mp4\" " + out, vol, &st);
  EXPECT_EQ(read_file(out), data);
  std::remove(out.c_str());
  std::remove(img.c_str());
}

namespace {

fwh::Options card_options() {
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 300 * sim::kSec;
  return o;
}

bool write_whole(const char* path, const std::vector<std::uint8_t>& data) {
  ff_file_t* f = ff_fopen(path, "w");
  if (!f) return false;
  bool ok = ff_fwrite(data.data(), 1, static_cast<std::uint32_t>(data.size()), f) == data.size();
  return ff_fclose(f) == 0 && ok;
}

}  // namespace

TEST(CardE2E, RemovalDuringAWriteFailsTheWriteAndReportsTheCardGone) {
  require_tool("mkfs.fat");
  std::string img = fat_image("removal.img", 64);
  const auto data = pattern(4 << 20, 11);
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(scardmgr_register_callback(post_card_event), 0);
        ASSERT_TRUE(insert_card(img));
        ASSERT_TRUE(wait_hmi(0x00010301u, 20000));
        ff_file_t* f = ff_fopen("D:\\big.bin", "w");
        ASSERT_NE(f, nullptr);
        fwh::board().world().faults().arm("card.remove", 300, 1);
        EXPECT_LT(ff_fwrite(data.data(), 1, static_cast<std::uint32_t>(data.size()), f), data.size());
        EXPECT_TRUE(wait_hmi(0x00010302u, 10000)) << "no card-gone message";
        EXPECT_NE(ff_fclose(f), 0);
        EXPECT_EQ(ff_fopen("D:\\after.txt", "w"), nullptr);
        EXPECT_NE(ff_get_drive_type('D'), FF_KIND_FAT);
      },
      card_options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::remove(img.c_str());
}

TEST(CardE2E, PowerCutsAtRandomWritesLoseNoClosedFile) {
  require_tool("mkfs.fat");
  require_tool("fsck.fat");
  require_tool("mcopy");
  const std::string base = fat_image("cut_base.img", 40);
  const auto closed_a = pattern(150000, 21);
  const auto closed_b = pattern(3000, 22);
  const auto open_c = pattern(600000, 23);
  std::uint32_t rng = 12345;
  int cuts = 0;
  const int runs = tsup::campaign_runs(8, 50);
  for (int run_no = 0; run_no < runs; ++run_no) {
    SCOPED_TRACE("run " + std::to_string(run_no));
    std::string img = temp_path("cut.img");
    ASSERT_TRUE(tsup::copy_file(base, img));
    rng = rng * 1103515245u + 12345u;
    const std::uint64_t cut_after = (rng >> 8) % 1400;
    // First boot: two files closed, then the power fails somewhere in what
    // follows (file data, FAT, directory, FSInfo or the close itself).
    auto r = fwh::boot(
        [&] {
          ASSERT_EQ(scardmgr_register_callback(post_card_event), 0);
          ASSERT_TRUE(insert_card(img));
          ASSERT_TRUE(wait_hmi(0x00010301u, 20000));
          ASSERT_EQ(ff_mkdir("D:\\KEEP"), 0);
          ASSERT_TRUE(write_whole("D:\\KEEP\\closed a.bin", closed_a));
          ASSERT_TRUE(write_whole("D:\\KEEP\\closed b.bin", closed_b));
          fwh::board().world().faults().arm(run_no % 2 ? "card.power_cut_torn" : "card.power_cut", cut_after, 1);
          write_whole("D:\\open c.bin", open_c);
          for (int i = 0; i < 40; ++i) write_whole(("D:\\small" + std::to_string(i) + ".txt").c_str(), closed_b);
          ff_remove("D:\\KEEP\\closed b.bin");
          write_whole("D:\\KEEP\\closed b.bin", closed_b);
        },
        card_options());
    ASSERT_NE(r.why, sim::StopReason::Fault) << r.detail;
    cuts += r.body_finished ? 0 : 1;
    // fsck repairs what the cut left; the closed files are intact.
    std::string fixed = img + ".fixed";
    ASSERT_TRUE(tsup::copy_file(img, fixed));
    int st = -1;
    std::string fsck = run("fsck.fat -a " + fixed, &st);
    EXPECT_LE(st, 1) << fsck;
    std::string back = temp_path("cut_back.bin");
    mtools("mcopy -n \"::/KEEP/closed a.bin\" " + back, fixed, &st);
    EXPECT_EQ(read_file(back), closed_a) << fsck;
    std::remove(back.c_str());
    std::remove(fixed.c_str());
    // Second boot on the card as the cut left it: the firmware reads them.
    r = fwh::boot(
        [&] {
          ASSERT_EQ(scardmgr_register_callback(post_card_event), 0);
          ASSERT_TRUE(insert_card(img));
          ASSERT_TRUE(wait_hmi(0x00010301u, 20000));
          std::vector<std::uint8_t> got(closed_a.size() + 1);
          ff_file_t* f = ff_fopen("D:\\KEEP\\closed a.bin", "r");
          ASSERT_NE(f, nullptr);
          EXPECT_EQ(ff_fread(got.data(), 1, static_cast<std::uint32_t>(got.size()), f), closed_a.size());
          got.resize(closed_a.size());
          EXPECT_EQ(got, closed_a);
          ff_fclose(f);
        },
        card_options());
    ASSERT_TRUE(r.body_finished) << r.detail;
    std::remove(img.c_str());
    if (HasFailure()) break;
  }
  EXPECT_GE(cuts, runs * 9 / 10);  // nearly every run is cut before it ends
  std::remove(base.c_str());
}

TEST(CardE2E, DebounceTurnsChatterIntoSingleEvents) {
  require_tool("mkfs.fat");
  std::string img = fat_image("debounce.img", 40);
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(scardmgr_register_callback(post_card_event), 0);
        // The timings are those of a quiet board: the blank NAND's first
        // format (drives A, then G) shares the flash I/O pins with the card.
        ASSERT_TRUE(wait_hmi(0x00010601u, 60000));
        dly_tsk(2000);  // well past the previous (boot-time) insert
        std::uint64_t t0 = kit_systim();
        ASSERT_TRUE(insert_card(img));
        ASSERT_TRUE(wait_hmi(0x00010301u, 20000));
        // The storage task looks a second time 550 ms after the first.
        EXPECT_GE(kit_systim() - t0, 550u);
        // Out: reported at once.
        t0 = kit_systim();
        fwh::board().cards().remove();
        ASSERT_TRUE(wait_hmi(0x00010302u, 5000));
        EXPECT_LT(kit_systim() - t0, 500u);
        // In and out again within 300 ms: nothing changed, nothing reported.
        dly_tsk(2000);
        fwh::board().cards().insert();
        dly_tsk(300);
        fwh::board().cards().remove();
        std::uint32_t code = 0;
        EXPECT_NE(hmi_trcv_msg(&code, 5000), E_OK) << std::hex << code;
        // In with chattering contacts: one ready message.
        fwh::board().cards().insert(true);
        ASSERT_TRUE(wait_hmi(0x00010301u, 20000));
        EXPECT_NE(hmi_trcv_msg(&code, 4000), E_OK) << std::hex << code;
      },
      card_options());
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::remove(img.c_str());
}
