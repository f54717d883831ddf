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
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage_util.h"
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

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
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
  std::string part = temp_path("card1g_part.img");
  // The partition's start from the dump.
  std::size_t at = dump.find("start=");
  ASSERT_NE(at, std::string::npos) << dump;
  unsigned long start = std::stoul(dump.substr(at + 6));
  run("dd if=" + img + " of=" + part + " bs=512 skip=" + std::to_string(start) + " status=none");
  // The data area starts on a boundary unit (128 sectors on a 1 GiB card).
  auto boot = read_file(part);
  ASSERT_GE(boot.size(), 512u);
  unsigned long reserved = boot[14] | boot[15] << 8;
  unsigned long fat = boot[22] | boot[23] << 8;
  unsigned long root = (boot[17] | boot[18] << 8) * 32ul / 512;
  EXPECT_EQ((start + reserved + boot[16] * fat + root) % 128, 0u) << dump;
  std::string fsck = run("fsck.fat -n " + part, &st);
  EXPECT_EQ(st, 0) << fsck;
  std::string info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + part + " ::", &st);
  EXPECT_NE(info.find("cluster size: 64 sectors"), std::string::npos) << info;
  EXPECT_NE(info.find("hidden sectors: " + std::to_string(start)), std::string::npos) << info;
  std::string dir = run("MTOOLS_SKIP_CHECK=1 mdir -i " + part + " ::/DCIM", &st);
  EXPECT_NE(dir.find("Recording of 2010-04-07 19.47.32.mp4"), std::string::npos) << dir;
  std::string out = temp_path("rec.mp4");
  run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + part + " \"::/DCIM/Recording of 2010-04-07 19.47.32.mp4\" " + out, &st);
  EXPECT_EQ(read_file(out), data);
  std::remove(out.c_str());
  std::remove(part.c_str());
  std::remove(img.c_str());
}
