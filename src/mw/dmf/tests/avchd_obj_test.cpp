// The AVCHD database object: drive registration and roots, side tags,
// limits, maker data, and the small utilities the playlists share.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../avchd.h"
#include "mw/amp_dmf.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

class AvchdObj : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    dmf_avchd_reset();
  }
  static std::int32_t id_;
  static int registered() {
    id_ = 0xff;
    return mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_avchd_ops), w(&id_));
  }
  static int create(char letter, const char16_t* tag) {
    const avchd_create_cfg_t cfg{u"BDMV", tag, 0};
    const dmf_instance_cfg_t req{static_cast<std::uint16_t>(letter), 2, DMF_STYPE_AVCHD, &cfg};
    return dmf_avchd_ops.create(&req);
  }
};
std::int32_t AvchdObj::id_ = 0xff;

TEST_F(AvchdObj, DrivesRootsAndSideTags) {
  run([] {
    ASSERT_EQ(registered(), 0);
    EXPECT_EQ(id_, DMF_STYPE_AVCHD);
    // Side tags: five to six code units, the first five letters or digits.
    struct Tag {
      const char16_t* tag;
      bool ok;
    };
    for (const Tag& t : {Tag{u"ab", false}, Tag{u"abc1", false}, Tag{u"VLTAA", true}, Tag{u"VLTAA1", true},
                         Tag{u"VLTAAAA", false}, Tag{u"VL_AA", false}, Tag{u"VLTA.x", false}}) {
      dmf_avchd_reset();
      ASSERT_EQ(registered(), 0);
      EXPECT_EQ(create('D', t.tag) >= 0, t.ok) << std::u16string(t.tag).size();
    }
    dmf_avchd_reset();
    ASSERT_EQ(registered(), 0);
    // Slot 0 named internal first: no PRIVATE. Slots 3 and 4 get it.
    const VP_INT zero[1] = {0};
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_INTERNAL_STORAGE, w(zero)), 0);
    const VP_INT three[1] = {3};
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_INTERNAL_STORAGE, w(three)), 0);
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_INTERNAL_STORAGE, w(zero)), -1);  // both entries taken
    EXPECT_EQ(create('A', u"VLTAA"), 0);
    EXPECT_EQ(create('D', u"VLTAA"), 3);
    EXPECT_EQ(create('E', u"VLTAA"), 4);
    EXPECT_EQ(create('C', u"VLTAA"), 2);
    EXPECT_EQ(create('L', u"VLTAA"), 11);
    EXPECT_EQ(create('I', u"VLTAA"), -1);  // a sixth drive
    EXPECT_EQ(std::u16string(avchd_drive_of_slot(0)->root), u"A:\\");
    EXPECT_EQ(std::u16string(avchd_drive_of_slot(3)->root), u"D:\\");  // named internal
    EXPECT_EQ(std::u16string(avchd_drive_of_slot(4)->root), u"E:\\PRIVATE\\");
    EXPECT_EQ(avchd_drive_of_slot(8), nullptr);
    EXPECT_EQ(G_avchd->drive_count, 5u);
    // Each drive has its own lock and bitmaps sized by the limits.
    EXPECT_GT(avchd_drive_of_slot(4)->lock, 0);
    EXPECT_NE(avchd_drive_of_slot(4)->lock, avchd_drive_of_slot(2)->lock);
    EXPECT_EQ(avchd_drive_of_slot(4)->clip_bytes, 500u);
    EXPECT_EQ(avchd_drive_of_slot(4)->plist_bytes, 250u);
  });
}

TEST_F(AvchdObj, LimitsAndMakerData) {
  run([] {
    ASSERT_EQ(registered(), 0);
    ASSERT_EQ(create('D', u"VLTAA"), 3);
    avchd_cfg_t c{};
    ASSERT_EQ(dmf_avchd_ops.cmd(MW_DMF_GET_CONFIG, w(&c)), 0);
    EXPECT_EQ(c.flags, 0x51Fu);
    EXPECT_EQ(c.max_plist_number, 2000);
    EXPECT_EQ(c.max_items, 999);
    EXPECT_EQ(c.max_clip_number, 4000);
    EXPECT_EQ(c.mark_threshold, 950);
    EXPECT_EQ(c.max_plists, 4);
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_GET_CONFIG, 0), -1);
    // Each bound, the last value and the one past it.
    struct Row {
      std::uint16_t avchd_cfg_t::*field;
      std::uint16_t ok, past;
    };
    for (const Row& r : {Row{&avchd_cfg_t::max_plist_number, 2000, 2001}, Row{&avchd_cfg_t::max_items, 999, 1000},
                         Row{&avchd_cfg_t::max_subitems, 256, 257}, Row{&avchd_cfg_t::max_thumbs, 2000, 2001}}) {
      avchd_cfg_t t = c;
      t.*r.field = r.past;
      EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_CONFIG, w(&t)), -1);
      t.*r.field = r.ok;
      EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_CONFIG, w(&t)), 0);
    }
    // Raising what the drives' bitmaps and arrays were sized for is refused
    // and changes nothing; lowering is taken.
    avchd_cfg_t big = c;
    big.max_plists = 4;
    big.max_clip_number = 4000;
    big.flags = 0x1F;
    big.max_clip_number = 3000;
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_CONFIG, w(&big)), 0);
    big.max_clip_number = 4000;
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_CONFIG, w(&big)), 0);  // back to what it was sized for
    big.max_plists = 5;
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_CONFIG, w(&big)), -1);
    avchd_cfg_t now{};
    dmf_avchd_ops.cmd(MW_DMF_GET_CONFIG, w(&now));
    EXPECT_EQ(now.max_plists, 4);
    EXPECT_EQ(now.flags, 0x1Fu);

    // Maker data longer than the first buffer gets a new one.
    ASSERT_NE(G_avchd->maker_data, nullptr);
    EXPECT_EQ(std::memcmp(G_avchd->maker_data, "aaaaaaa", 8), 0);
    const char text[] = "a maker text of thirty-two bytes";
    const VP_INT rec[2] = {w(text), 32};
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_MAKER_DATA, w(rec)), 0);
    EXPECT_EQ(G_avchd->maker_data_len, 32u);
    EXPECT_EQ(std::memcmp(G_avchd->maker_data, text, 32), 0);
    const VP_INT id_rec[1] = {0x12345};
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_SET_MAKER_ID, w(id_rec)), 0);
    std::uint16_t got = 0;
    const VP_INT out[1] = {w(&got)};
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_GET_MAKER_ID, w(out)), 0);
    EXPECT_EQ(got, 0x2345);
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_ADD_OBJ, 0), 0);
    EXPECT_EQ(dmf_avchd_ops.cmd(MW_DMF_MERGE_FILE, 0), -1);
  });
}

TEST(AvchdUtil, NamesToNumbersAndHeapSort) {
  struct Name {
    const char16_t* name;
    std::int32_t number;
  };
  for (const Name& n : {Name{u"00123.MPL", 123}, Name{u"00012.MTS", 12}, Name{u"D:\\X\\12.MPL", 0},
                        Name{u"99999", 99999}, Name{u"00001_VLTAA.THM", 0}, Name{u"ab.c", 0}})
    EXPECT_EQ(avchd_name_to_number(n.name), n.number) << std::u16string(n.name).size();
  std::vector<std::uint32_t> a{5, 1, 4};
  avchd_heap_sort(a.data(), 0, 2);
  EXPECT_EQ(a, (std::vector<std::uint32_t>{1, 4, 5}));
  std::vector<std::uint32_t> b{9, 0xffffffffu, 3, 0x80000000u, 7, 3, 1};
  avchd_heap_sort(b.data(), 1, 5);  // both ends included; the outside stays
  EXPECT_EQ(b, (std::vector<std::uint32_t>{9, 3, 3, 7, 0x80000000u, 0xffffffffu, 1}));
  std::vector<std::uint32_t> one{4};
  avchd_heap_sort(one.data(), 0, 0);
  EXPECT_EQ(one[0], 4u);
}

}  // namespace
