// Index class and stores: registration, handles, temporary and raw stores.
#include <gtest/gtest.h>

#include <climits>

#include <cstring>

#include "mw/index.h"
#include "mw_fixture.h"

namespace {

class Index : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    fake::raw_medium() = fake::RawMedium{};
    mw_index_reset_for_test();
  }
};

// A card in drive D with room for the index files.
void card_in_drive_d() {
  ff_dev_info_t d{};
  d.bytes_per_sector = 512;
  d.sectors_per_cluster = 64;
  d.free_clusters = 100000;
  fake::s().devs['D'] = d;
}

TEST_F(Index, ClassLimitsAndHandlePool) {
  run([] {
    std::int32_t id = -5;
    EXPECT_EQ(mw_index_cmd(0xb4000001u, reinterpret_cast<VP_INT>(&idx_temp_ops), reinterpret_cast<VP_INT>(&id)), 0);
    EXPECT_EQ(id, 0);
    // A second init of the same store fails: id -1, count unchanged.
    EXPECT_EQ(mw_index_cmd(0xb4000001u, reinterpret_cast<VP_INT>(&idx_temp_ops), reinterpret_cast<VP_INT>(&id)), -1);
    EXPECT_EQ(id, -1);
    EXPECT_TRUE(fake::logged("VLTA temp index was inited before"));
    const mw_index_ops* t = nullptr;
    EXPECT_EQ(mw_index_cmd(0xb4000002u, 1, reinterpret_cast<VP_INT>(&t)), -1);
    EXPECT_TRUE(fake::logged("MW didn't have such index implementation -- 1"));
    EXPECT_EQ(mw_index_cmd(0xb4000002u, 0xff, reinterpret_cast<VP_INT>(&t)), -1);
    EXPECT_TRUE(fake::logged("id is not register in mw_index_create"));
    EXPECT_EQ(mw_index_cmd(0xb4000002u, 0, reinterpret_cast<VP_INT>(&t)), 0);
    EXPECT_EQ(t, &idx_temp_ops);
    INDEX_CONTEXT* h[4];
    for (auto& p : h) ASSERT_NE(p = mw_index_ctx_get(), nullptr);
    EXPECT_EQ(mw_index_ctx_get(), nullptr);
    EXPECT_TRUE(fake::logged("OUT OF INDEX_CONTEXT"));
    EXPECT_EQ(mw_index_ctx_release(h[2]), 0);
    EXPECT_EQ(mw_index_ctx_get(), h[2]);
    INDEX_CONTEXT stray{};
    EXPECT_EQ(mw_index_ctx_release(&stray), -1);
    EXPECT_TRUE(fake::logged("index context release fail"));
  });
}

TEST_F(Index, TempStorePresizesAndReopensAfterPowerCut) {
  run([] {
    card_in_drive_d();
    ASSERT_EQ(idx_temp_ops.init(), 0);
    INDEX_CONTEXT h{};
    EXPECT_EQ(idx_temp_ops.open(&h, u"D:\\DCIM\\100MEDIA\\MOV_0001.MP4", 5000), 5120);
    const std::u16string idx = u"D:\\DCIM\\100MEDIA\\UOV_0001.IDX";
    ASSERT_EQ(fake::s().files.count(idx), 1u);
    EXPECT_EQ(fake::s().files[idx].size(), 5120u);
    const char data[] = "sample index";
    EXPECT_EQ(idx_temp_ops.write(&h, 1024, sizeof data, data), static_cast<int>(sizeof data));
    char back[sizeof data] = {};
    EXPECT_EQ(idx_temp_ops.read(&h, 1024, sizeof back, back), static_cast<int>(sizeof back));
    EXPECT_STREQ(back, data);
    // Power cut: the instance is gone but the file stays; a new open finds it.
    mw_index_reset_for_test();
    ASSERT_EQ(idx_temp_ops.init(), 0);
    INDEX_CONTEXT h2{};
    EXPECT_EQ(idx_temp_ops.open(&h2, u"D:\\DCIM\\100MEDIA\\MOV_0001.MP4", 5000), 0);
    EXPECT_EQ(idx_temp_ops.read(&h2, 1024, sizeof back, back), static_cast<int>(sizeof back));
    EXPECT_STREQ(back, data);
    EXPECT_EQ(idx_temp_ops.close(&h2), 0);
    EXPECT_EQ(fake::s().files.count(idx), 0u);
    VP_INT v = 0;
    EXPECT_EQ(idx_temp_ops.get(&h2, 2, &v), 0);
    EXPECT_EQ(v, 0x1800000);
  });
}

// A negative size asks for an existing index (-1 the recovery's, -2 the
// discard's): it reopens one that exists and never creates one.
TEST_F(Index, TempStoreNegativeSizesOnlyReopenAnExistingIndex) {
  run([] {
    card_in_drive_d();
    ASSERT_EQ(idx_temp_ops.init(), 0);
    for (std::int32_t size : {-1, -2, INT32_MIN}) {
      SCOPED_TRACE(size);
      INDEX_CONTEXT h{};
      EXPECT_EQ(idx_temp_ops.open(&h, u"D:\\MOV_0009.MP4", size), 0);
      EXPECT_EQ(h.priv, nullptr);
      EXPECT_EQ(fake::s().files.count(u"D:\\UOV_0009.IDX"), 0u);
    }
    INDEX_CONTEXT a{};
    EXPECT_EQ(idx_temp_ops.open(&a, u"D:\\MOV_0009.MP4", 5000), 5120);
    EXPECT_EQ(idx_temp_ops.func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(&a), 0), 0);
    INDEX_CONTEXT b{};
    EXPECT_EQ(idx_temp_ops.open(&b, u"D:\\MOV_0009.MP4", -2), 0);
    EXPECT_NE(b.priv, nullptr);
    EXPECT_EQ(idx_temp_ops.close(&b), 0);  // the discard drops it
    EXPECT_EQ(fake::s().files.count(u"D:\\UOV_0009.IDX"), 0u);
  });
}

// Releasing a handle keeps its IDX file for the recovery and frees the
// instance: with both instances taken a third open gets one again.
TEST_F(Index, TempStoreReleaseKeepsTheFileAndFreesTheInstance) {
  run([] {
    card_in_drive_d();
    INDEX_CONTEXT h{};
    EXPECT_EQ(idx_temp_ops.func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(&h), 0), -1);  // before init
    ASSERT_EQ(idx_temp_ops.init(), 0);
    INDEX_CONTEXT a{}, b{}, c{};
    EXPECT_EQ(idx_temp_ops.open(&a, u"D:\\MOV_0001.MP4", 5000), 5120);
    EXPECT_EQ(idx_temp_ops.open(&b, u"D:\\MOV_0002.MP4", 5000), 5120);
    EXPECT_EQ(idx_temp_ops.open(&c, u"D:\\MOV_0003.MP4", 5000), 0);
    EXPECT_TRUE(fake::logged("VLTA temp index has too many instances"));
    const char data[] = "snapshot";
    EXPECT_EQ(idx_temp_ops.write(&a, 0, sizeof data, data), static_cast<int>(sizeof data));
    EXPECT_EQ(idx_temp_ops.func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(&a), 0), 0);
    EXPECT_EQ(a.priv, nullptr);
    ASSERT_EQ(fake::s().files.count(u"D:\\UOV_0001.IDX"), 1u);
    EXPECT_EQ(std::memcmp(fake::s().files[u"D:\\UOV_0001.IDX"].data(), data, sizeof data), 0);
    for (const std::string& op : fake::s().ops) EXPECT_EQ(op.find("remove"), std::string::npos) << op;
    // Released once; a handle of no instance and a null handle change nothing.
    int other = 0;
    INDEX_CONTEXT stray{0, &other};
    for (VP_INT p : {reinterpret_cast<VP_INT>(&a), reinterpret_cast<VP_INT>(&stray), VP_INT{0}})
      EXPECT_EQ(idx_temp_ops.func(MW_INDEX_RELEASE_KEEP, p, 0), -1);
    EXPECT_EQ(idx_temp_ops.open(&c, u"D:\\MOV_0003.MP4", 5000), 5120);
    // The recovery reopens the kept file, then closes and removes it.
    EXPECT_EQ(idx_temp_ops.close(&b), 0);
    EXPECT_EQ(idx_temp_ops.open(&a, u"D:\\MOV_0001.MP4", 5000), 0);
    char back[sizeof data] = {};
    EXPECT_EQ(idx_temp_ops.read(&a, 0, sizeof back, back), static_cast<int>(sizeof back));
    EXPECT_STREQ(back, data);
    EXPECT_EQ(idx_temp_ops.close(&a), 0);
    EXPECT_EQ(fake::s().files.count(u"D:\\UOV_0001.IDX"), 0u);
  });
}

TEST_F(Index, RawStoreRegionsHeadersAndSectorIo) {
  run([] {
    ASSERT_EQ(idx_raw_ops.init(), 0);
    EXPECT_EQ(fake::raw_medium().erases, 1);
    // The identification is found on the next start: nothing is erased.
    mw_index_reset_for_test();
    ASSERT_EQ(idx_raw_ops.init(), 0);
    EXPECT_EQ(fake::raw_medium().erases, 1);
    INDEX_CONTEXT h{};
    EXPECT_EQ(idx_raw_ops.open(&h, nullptr, 1), 32 * 512);
    std::uint8_t buf[513];
    std::memset(buf, 0xa5, sizeof buf);
    EXPECT_EQ(idx_raw_ops.write(&h, 100, 10, buf), -1);
    EXPECT_TRUE(fake::logged("pls check ctx_index_t(if null) and offset(multiple  of 512)"));
    fake::raw_medium().writes.clear();
    // What the region holds past the caller's bytes stays.
    std::memset(fake::raw_medium().data.data() + 2 * 512, 0x3c, 512);
    EXPECT_EQ(idx_raw_ops.write(&h, 512, sizeof buf, buf), 0);
    std::uint32_t sectors = 0;
    for (auto& w : fake::raw_medium().writes) sectors += w.second;
    EXPECT_EQ(sectors, 2u);
    EXPECT_EQ(fake::raw_medium().data[2 * 512], 0xa5);  // byte 513 of the region
    for (int i = 1; i < 512; ++i) ASSERT_EQ(fake::raw_medium().data[2 * 512 + i], 0x3c) << i;
    std::uint8_t back[513] = {};
    EXPECT_EQ(idx_raw_ops.read(&h, 512, sizeof back, back), 0);
    EXPECT_EQ(std::memcmp(back, buf, sizeof buf), 0);
    EXPECT_EQ(idx_raw_ops.write(&h, 32 * 512 - 512, 1024, buf), -1);  // past the region
    // A recording header with an existing movie: while the region is open
    // (the movie is being written) the check leaves it to the recording.
    auto& d = fake::raw_medium().data;
    const auto recording_header = [&d] {
      d[0] = 0x01; d[1] = 0x00; d[2] = 0x02; d[3] = 0x00;
      const char16_t name[] = u"D:\\M.MP4";
      for (int i = 0; name[i]; ++i) d[0x24 + 2 * i] = static_cast<std::uint8_t>(name[i]), d[0x25 + 2 * i] = 0;
    };
    recording_header();
    fake::s().files[u"D:\\M.MP4"] = {1};
    EXPECT_EQ(idx_raw_ops.func(0xb4000006u, 0, 0), MW_INDEX_CHECK_BUSY);
    EXPECT_FALSE(fake::logged("need to recover"));
    // A clean close writes state 0: nothing to repair.
    EXPECT_EQ(idx_raw_ops.close(&h), 0);
    EXPECT_EQ(idx_raw_ops.func(0xb4000006u, 0, 0), -1);
    EXPECT_EQ(d[4], 0x78);
    EXPECT_EQ(d[7], 0x12);
    // Found at the next start (a power cut left it): it needs recovery.
    recording_header();
    mw_index_reset_for_test();
    ASSERT_EQ(idx_raw_ops.init(), 0);
    EXPECT_EQ(idx_raw_ops.func(0xb4000006u, 0, 0), 0);
    EXPECT_TRUE(fake::logged("Ret:0,need to recover:D:\\M.MP4"));
  });
}

}  // namespace
