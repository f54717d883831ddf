// The calibration store on the NAND's calibration instance across power
// cycles: the first start rebuilds and saves, later starts load; a wrong
// stored size is erased and saved fresh on the start after; device id
// mismatches, resets and the white-balance check; power cuts during a save
// leave the old object or the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/nand.h"
#include "calib/calib_store.h"
#include "fw_harness.h"
#include "image/img_badpix.h"
#include "image/imgr.h"
#include "storage/nvd.h"
#include "soc/dram.h"
#include "sys/memmap.h"

namespace {

using Bytes = std::vector<UB>;

std::shared_ptr<board::NandChip> nand() {
  board::NandGeometry g;
  std::string err;
  EXPECT_TRUE(board::nand_chip_by_id("ecdc1095", &g, &err)) << err;
  return std::make_shared<board::NandChip>(g);
}

fwh::Options on(const std::shared_ptr<board::NandChip>& c) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 300 * sim::kSec;
  o.nand = c;
  return o;
}

void wait_quiet() { fwh::wait_nand_quiet(); }

bool has(const fwh::Run& r, const std::string& t) { return r.console.find(t) != std::string::npos; }

Bytes stored(INT id) {
  const INT n = nvd_api_get_size(CALIB_NVD_INSTANCE, id);
  if (n <= 0) return {};
  Bytes b(static_cast<std::size_t>(n));
  EXPECT_EQ(nvd_api_load(CALIB_NVD_INSTANCE, id, b.data()), 0);
  return b;
}

INT start_store() {
  calib_store_start();
  return calib_startup(nullptr);
}

TEST(CalibStore, FirstStartRebuildsAndSavesLaterStartsLoad) {
  auto c = nand();
  auto r = fwh::boot(
      [] {
        wait_quiet();
        calib_obj_rec_t recs[3]{};
        calib_store_start();
        EXPECT_EQ(calib_startup(recs), 0);
        const UW sizes[4] = {1024, 4096, 204800, 2048};
        for (INT id = 0; id < 4; ++id) EXPECT_EQ(nvd_api_get_size(CALIB_NVD_INSTANCE, id), static_cast<INT>(sizes[id]));
        EXPECT_EQ(nvd_api_get_size(CALIB_NVD_INSTANCE, 4), 0);
        for (int i = 0; i < 3; ++i) {
          EXPECT_EQ(recs[i].id, i + 2);
          EXPECT_EQ(recs[i].size, sizes[i + 1]);
          ASSERT_NE(recs[i].data, nullptr);
        }
        // The status table: records 1..12 from the AAA table, record 0 zero.
        UB st[1024];
        ASSERT_EQ(calib_get_status(st), 0);
        EXPECT_TRUE(std::all_of(st, st + 16, [](UB b) { return b == 0; }));
        EXPECT_EQ(st[16 + 0], 0x80);  // af: the fixed lens
        EXPECT_EQ(st[16 + 1], 1);
        EXPECT_EQ(st[16 * 7 + 1], 2);   // badpixel version
        EXPECT_EQ(st[16 * 10 + 1], 2);  // blc version
        EXPECT_EQ(st[16 * 6 + 4] | st[16 * 6 + 5] << 8 | st[16 * 6 + 6] << 16, 71680);
        EXPECT_EQ(st[16 * 11 + 3], 0);  // ff not enabled
        EXPECT_EQ(Bytes(st, st + 1024), stored(0));
        // A result and data that the next power-on must find.
        UB params[32];
        for (int i = 0; i < 32; ++i) params[i] = static_cast<UB>(i + 1);
        ASSERT_EQ(calib_set_site_result(CALIB_WB, 1, params), 0);
        UB* wb = calib_site_data(CALIB_WB);
        for (int k = 0; k < 12; ++k) {
          wb[2 * k] = 0;
          wb[2 * k + 1] = k < 6 ? 0x05 : 0x04;  // 1280 against 1024
        }
        EXPECT_EQ(calib_save_id(CALIB_WB), 0);
        EXPECT_EQ(calib_save_status(), 0);
      },
      on(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  for (int id : {2, 3, 4}) {
    const char* exp[] = {"4096", "204800", "2048"};
    EXPECT_TRUE(has(r, "[CAL]rebuild calib ID:" + std::to_string(id) + " size mismatched:0/" + exp[id - 2]))
        << r.console;
  }
  EXPECT_TRUE(has(r, "[CAL]init site 07: enable:1 status:0x00 size:133120(badpixel)"));
  EXPECT_FALSE(has(r, "[CAL]init site 11"));

  r = fwh::boot(
      [] {
        wait_quiet();
        EXPECT_EQ(start_store(), 0);
        UB st = 0;
        UB params[32];
        ASSERT_EQ(calib_get_site(CALIB_WB, &st, params), 0);
        EXPECT_EQ(st, 1);
        EXPECT_EQ(params[31], 32);
        EXPECT_EQ(calib_site_data(CALIB_WB)[1], 0x05);
        // The live compensation took the stored words.
        UB live[24];
        ASSERT_EQ(img_dispatch(0xb600086au, reinterpret_cast<VP_INT>(live), 0), 0);
        EXPECT_EQ(live[1], 0x05);
        EXPECT_EQ(live[23], 0x04);
      },
      on(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_FALSE(has(r, "[CAL]rebuild")) << r.console;
  EXPECT_TRUE(has(r, "[CAL]load calib ID:3 size:204800"));
  EXPECT_TRUE(has(r, "[CAL]init site 08: enable:1 status:0x01 size:256(wb)"));
}

TEST(CalibStore, WrongStoredSizeIsErasedThenSavedWholeOnTheNextStart) {
  auto c = nand();
  auto r = fwh::boot(
      [] {
        wait_quiet();
        ASSERT_EQ(start_store(), 0);
        Bytes odd(4095, 0x5a);
        ASSERT_EQ(nvd_api_save(CALIB_NVD_INSTANCE, 1, odd.data(), 4095), 0);
        calib_store_start();
        EXPECT_EQ(calib_init_status(), 0);
        EXPECT_EQ(calib_load_id(2, nullptr), -1);
        EXPECT_EQ(nvd_api_get_size(CALIB_NVD_INSTANCE, 1), 0);
        // Nothing of the odd object reached memory.
        EXPECT_EQ(calib_site_data(CALIB_AF)[0], 0);
        EXPECT_EQ(calib_load_id(6, nullptr), -1);
      },
      on(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "[CAL]rebuild calib ID:2 size mismatched:4095/4096"));
  EXPECT_TRUE(has(r, "Error: unsupported calibration ID"));
  r = fwh::boot(
      [] {
        wait_quiet();
        calib_store_start();
        EXPECT_EQ(calib_init_status(), 0);
        EXPECT_EQ(calib_load_id(2, nullptr), 0);
        EXPECT_EQ(nvd_api_get_size(CALIB_NVD_INSTANCE, 1), 4096);
        EXPECT_EQ(stored(1), Bytes(4096, 0));
      },
      on(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "[CAL]rebuild calib ID:2 size mismatched:0/4096"));
}

TEST(CalibStore, SitesResetCheckAndHandOver) {
  auto c = nand();
  auto r = fwh::boot(
      [] {
        wait_quiet();
        ASSERT_EQ(start_store(), 0);
        UB* bp = calib_site_data(CALIB_BADPIXEL);
        UB* vig = calib_site_data(CALIB_VIGNETTE);
        ASSERT_NE(bp, nullptr);
        // The map information handed to the image side: count 3, the area,
        // and the three maps behind the header, the last one capped.
        UB info[BPC_CALIB_SIZE];
        ASSERT_EQ(bpc_get_calib_record(info), 0);
        const UW base = dram_addr(bp);
        auto u32 = [](const UB* p) { return UW(p[0] | p[1] << 8 | p[2] << 16 | UW(p[3]) << 24); };
        EXPECT_EQ(info[0] | info[1] << 8, 3);
        EXPECT_EQ(u32(info + 2), base);
        EXPECT_EQ(u32(info + 6), base + 4);
        const UW cap[3] = {71680, 40960, 20402}, at[3] = {78, 78 + 71680, 78 + 71680 + 40960};
        for (int m = 0; m < 3; ++m) {
          EXPECT_EQ(u32(info + 10 + 16 * m + 8), cap[m]) << m;
          EXPECT_EQ(u32(info + 10 + 16 * m + 12), base + at[m]) << m;
        }
        EXPECT_EQ(at[2] + cap[2], 133120u);
        EXPECT_EQ(Bytes(info, info + 74), Bytes(bp + 4, bp + 78));
        // Resetting the vignette leaves the maps.
        std::memset(bp + 78, 0xa5, 133120 - 78);
        std::memset(vig, 0x11, 71168);
        ASSERT_EQ(calib_reset_site(CALIB_VIGNETTE), 0);
        EXPECT_TRUE(std::all_of(vig, vig + 71168, [](UB b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(bp + 78, bp + 133120, [](UB b) { return b == 0xa5; }));
        // Site 11 has no data: -1, nothing changed.
        UB before[1024], after[1024];
        ASSERT_EQ(calib_set_site_result(CALIB_FF, 1, nullptr), 0);
        ASSERT_EQ(calib_get_status(before), 0);
        EXPECT_EQ(calib_reset_site(11), -1);
        EXPECT_EQ(calib_reset_site(12), -1);
        ASSERT_EQ(calib_get_status(after), 0);
        EXPECT_EQ(Bytes(before, before + 1024), Bytes(after, after + 1024));
        EXPECT_EQ(calib_check_site(13), -1);
        EXPECT_EQ(calib_set_site_result(13, 1, nullptr), -1);
        EXPECT_EQ(calib_init_site(0), -1);
        EXPECT_EQ(calib_init_site(11), -1);
        EXPECT_EQ(calib_save_id(11), -1);
        // A white-balance area of zeros: the live compensation is 1.0.
        std::memset(calib_site_data(CALIB_WB), 0, 256);
        EXPECT_EQ(calib_init_site(CALIB_WB), 0);
        UB live[24];
        ASSERT_EQ(img_dispatch(0xb600086au, reinterpret_cast<VP_INT>(live), 0), 0);
        for (int k = 0; k < 12; ++k) EXPECT_EQ(live[2 * k] | live[2 * k + 1] << 8, 1024) << k;
        // A ratio out of 0.5..2.0 as well.
        UB* wb = calib_site_data(CALIB_WB);
        for (int k = 0; k < 12; ++k) wb[2 * k + 1] = k < 6 ? 0x0c : 0x04;  // 3072 / 1024
        EXPECT_EQ(calib_init_site(CALIB_WB), 0);
        ASSERT_EQ(img_dispatch(0xb600086au, reinterpret_cast<VP_INT>(live), 0), 0);
        EXPECT_EQ(live[1], 0x04);
        // The stored words stay.
        EXPECT_EQ(wb[1], 0x0c);
        // The af data of another lens: reset and saved on its check.
        calib_site_data(CALIB_AF)[5] = 0x77;
        ASSERT_EQ(calib_save_id(CALIB_AF), 0);
        UB table[256];
        calib_build_site_table(0x08, 0, table);
        ASSERT_EQ(calib_set_site_table(table), 0);
        EXPECT_EQ(calib_check_site(CALIB_AF), -1);
        EXPECT_EQ(calib_init_site(CALIB_AF), 0);
        EXPECT_EQ(calib_check_site(CALIB_AF), 0);
        EXPECT_EQ(calib_site_data(CALIB_AF)[5], 0);
        EXPECT_EQ(stored(1)[5], 0);
        EXPECT_EQ(stored(0)[16], 0x08);
      },
      on(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "wb compensation values has error, reset it"));
  EXPECT_TRUE(has(r, "[CAL]check site 1: device ID mismatched:128/8 (af)"));
  EXPECT_TRUE(has(r, "Error: undefined cal_id"));
}

// Power cuts during a site's save. The white-balance object (and the status
// table with it) has room for a second copy: the next start finds the old
// data or the new. The 200 KB shading and bad pixel object cannot have one
// in the 256 KB partition, so a cut late in its save loses it: the next
// start must then see the broken object (never a mix of old and new bytes),
// rebuild it from defaults and erase it.
struct CutCase {
  int site;
  UW at;          // the bytes changed, in the site's area
  bool may_lose;  // the object has no room for a second copy
};

class CalibStoreCut : public ::testing::TestWithParam<CutCase> {};

void change(const CutCase& cc, UB v) {
  std::memset(calib_site_data(cc.site) + cc.at, v, 16);
  UB params[32];
  std::memset(params, v, sizeof params);
  calib_set_site_result(cc.site, v, params);
}

TEST_P(CalibStoreCut, NextStartFindsTheOldDataOrTheNew) {
  const CutCase cc = GetParam();
  auto c = nand();
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        ASSERT_EQ(start_store(), 0);
        change(cc, 0x11);
        ASSERT_EQ(calib_save_id(cc.site), 0);
        ASSERT_EQ(calib_save_status(), 0);
        wait_quiet();
      },
      on(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  const auto base = c->snapshot();
  auto save = [&] {
    change(cc, 0x22);
    calib_save_id(cc.site);
    calib_save_status();
  };
  std::uint64_t ops = 0;
  r = fwh::boot(
      [&] {
        wait_quiet();
        ASSERT_EQ(start_store(), 0);
        wait_quiet();
        const std::uint64_t before = c->operations();
        save();
        ops = c->operations() - before;
      },
      on(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_GT(ops, 4u);
  int olds = 0, news = 0, lost = 0;
  std::vector<std::uint64_t> cuts{1, 2, 3};
  for (int q = 1; q <= 8; ++q) cuts.push_back(ops * q / 9);
  cuts.insert(cuts.end(), {ops - 2, ops - 1, ops});
  for (std::uint64_t k : cuts) {
    for (bool torn : {false, true}) {
      const std::string where = "cut " + std::to_string(k) + "/" + std::to_string(ops) + (torn ? " torn" : "");
      c->restore(base);
      r = fwh::boot(
          [&] {
            wait_quiet();
            ASSERT_EQ(start_store(), 0);
            wait_quiet();
            c->arm_powercut(k, torn);
            save();
          },
          on(c));
      ASSERT_EQ(r.why, sim::StopReason::PowerOff) << where;
      c->restore(c->snapshot());
      UB data = 0, st = 0;
      r = fwh::boot(
          [&] {
            wait_quiet();
            start_store();
            const UB* d = calib_site_data(cc.site) + cc.at;
            data = d[0];
            EXPECT_TRUE(std::all_of(d, d + 16, [&](UB b) { return b == data; })) << where;
            ASSERT_EQ(calib_get_site(cc.site, &st, nullptr), 0);
          },
          on(c));
      ASSERT_TRUE(r.body_finished) << where << ": " << r.detail;
      // The status table is saved after the object: never newer than it.
      EXPECT_TRUE(st == data || (st == 0x11 && data == 0x22) || data == 0) << where << " status " << int(st);
      if (data == 0x11) ++olds;
      else if (data == 0x22) ++news;
      else {
        ++lost;
        EXPECT_TRUE(cc.may_lose) << where << ": " << int(data);
        EXPECT_TRUE(has(r, "crc error")) << where;
        EXPECT_TRUE(has(r, "[CAL]rebuild calib ID:3 size mismatched:204800/204800")) << where;
      }
    }
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  if (!cc.may_lose) {
    EXPECT_EQ(lost, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, CalibStoreCut,
                         ::testing::Values(CutCase{CALIB_WB, 0, false}, CutCase{CALIB_AF, 100, false},
                                           CutCase{CALIB_BADPIXEL, 78, true}),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(calib_site_name(i.param.site)); });

}  // namespace
