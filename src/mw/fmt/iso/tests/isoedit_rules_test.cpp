// The rules the ISO edits share: temporary names, the layout of a result
// in front of its media data, and the temporary sample index regions.
#include <gtest/gtest.h>

#include <string>

#include "../isoedit_priv.h"

namespace {

using isoedit::CutLayout;
using isoedit::Join;
using isoedit::TempName;

std::u16string named(const char16_t* src, TempName kind, int* rc) {
  char16_t out[64];
  for (auto& u : out) u = u'#';
  *rc = isoedit::temp_name(src, kind, out);
  return *rc == 0 ? std::u16string(out) : std::u16string(u"(unchanged:") + (out[0] == u'#' ? u"yes)" : u"no)");
}

TEST(IsoEditRules, TemporaryNamesComeFromTheLastBackslashAndDot) {
  struct Case {
    const char16_t* src;
    TempName kind;
    const char16_t* want;  // nullptr: refused, nothing written
  };
  const std::u16string at63 = u"D:\\" + std::u16string(47, u'A') + u"\\MOV_0001.MP4";  // 63 units
  const std::u16string at64 = u"D:\\" + std::u16string(48, u'A') + u"\\MOV_0001.MP4";
  const std::u16string at63_idx = u"D:\\" + std::u16string(47, u'A') + u"\\MOV_0001.idx";
  ASSERT_EQ(at63.size(), 63u);
  const Case cases[] = {
      {u"D:\\DCIM\\100MEDIA\\MOV_0001.MP4", TempName::edtA, u"D:\\DCIM\\100MEDIA\\MOV_edtA.MP4"},
      {u"D:\\DCIM\\100MEDIA\\MOV_0001.MP4", TempName::edtB, u"D:\\DCIM\\100MEDIA\\MOV_edtB.MP4"},
      {u"D:\\DCIM\\100MEDIA\\MOV_0001.MP4", TempName::tailU, u"D:\\DCIM\\100MEDIA\\UOV_0001.edt"},
      {u"D:\\DCIM\\100MEDIA\\MOV_0001.MP4", TempName::middleV, u"D:\\DCIM\\100MEDIA\\VOV_0001.edt"},
      {u"D:\\DCIM\\100MEDIA\\MOV_edtA.MP4", TempName::idx, u"D:\\DCIM\\100MEDIA\\MOV_edtA.idx"},
      // Not the camera's fixed layout: the tags still land in the base name.
      {u"D:\\DCIM\\100MEDIA\\SUB\\CLIP0001.MOV", TempName::edtA, u"D:\\DCIM\\100MEDIA\\SUB\\CLIPedtA.MOV"},
      {u"D:\\A.B\\MOV_0001.MOV", TempName::tailU, u"D:\\A.B\\UOV_0001.edt"},
      {u"D:\\A\\ABCD.MOV", TempName::edtB, u"D:\\A\\edtB.MOV"},
      {at63.c_str(), TempName::idx, at63_idx.c_str()},
      // Names these forms cannot be made from.
      {at64.c_str(), TempName::idx, nullptr},
      {u"D:\\A.B\\MOVIE", TempName::edtA, nullptr},
      {u"MOV_0001.MP4", TempName::edtA, nullptr},
      {u"D:\\A\\ABC.MP4", TempName::edtA, nullptr},
      {u"D:\\A\\MOV_0001.MPEG", TempName::tailU, nullptr},
      {u"D:\\A\\MOV_0001.", TempName::idx, nullptr},
      {nullptr, TempName::edtA, nullptr},
  };
  for (const Case& c : cases) {
    int rc = 0;
    std::u16string got = named(c.src, c.kind, &rc);
    const std::u16string wide = c.src ? c.src : u"(null)";
    SCOPED_TRACE(std::string(wide.begin(), wide.end()));
    if (c.want == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(got, u"(unchanged:yes)");
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(got, std::u16string(c.want));
    }
  }
}

TEST(IsoEditRules, ResultLayoutPadsTheFreeBoxToItsSmallestRoom) {
  struct Case {
    std::uint32_t cs, moov, offset;
    Join join;
    CutLayout want;  // r, T, pad, n, S, free box size
  };
  const Case cases[] = {
      // A split on a cluster boundary with moov + CS a multiple of CS: a
      // whole cluster of padding, the free box CS - 4 long.
      {32768, 32768, 5 * 32768, Join::split, {0, 65536, 32768, 3, 98304, 32764}},
      // 10 bytes past the boundary: still a whole cluster, CS + 6.
      {32768, 32768, 5 * 32768 + 10, Join::split, {10, 65536, 32768, 3, 98314, 32774}},
      // 16 bytes suffice without another cluster; 15 do not.
      {4096, 4096, 16, Join::split, {16, 8192, 0, 2, 8208, 12}},
      {4096, 4096, 15, Join::split, {15, 8192, 4096, 3, 12303, 4107}},
      {4096, 5000, 4096 * 7 + 100, Join::split, {100, 9096, 3192, 3, 12388, 3288}},
      {512, 7000, 1000, Join::split, {488, 7512, 168, 15, 8168, 652}},
      // A merge keeps the first source's mdat header in front of its data.
      {4096, 5000, 32, Join::keep_mdat, {32, 9096, 3192, 3, 12328, 3228}},
      {4096, 4096, 7, Join::keep_mdat, {7, 8192, 4096, 3, 12303, 4107}},
      {4096, 4096, 8, Join::keep_mdat, {8, 8192, 0, 2, 8208, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cs << " " << c.moov << " " << c.offset);
    CutLayout got{};
    ASSERT_EQ(isoedit::cut_layout(c.cs, c.moov, c.offset, c.join, &got), 0);
    EXPECT_EQ(got.r, c.want.r);
    EXPECT_EQ(got.T, c.want.T);
    EXPECT_EQ(got.pad, c.want.pad);
    EXPECT_EQ(got.n, c.want.n);
    EXPECT_EQ(got.S, c.want.S);
    EXPECT_EQ(got.free_size, c.want.free_size);
  }
  // Over every split offset within a cluster: the free box runs from T - 4
  // up to the mdat header at S - 8, never shorter than a box header, and the
  // data keep their offset within the cluster.
  for (Join join : {Join::split, Join::keep_mdat}) {
    for (std::uint32_t moov : {1000u, 4092u, 4096u, 12000u}) {
      for (std::uint32_t off = 0; off < 4096; ++off) {
        CutLayout l{};
        ASSERT_EQ(isoedit::cut_layout(4096, moov, off, join, &l), 0);
        ASSERT_EQ(l.T - 4 + l.free_size, l.S - 8) << moov << " " << off;
        ASSERT_GE(l.free_size, 8u) << moov << " " << off;
        ASSERT_EQ(l.S % 4096, (off + (join == Join::keep_mdat ? 8 : 0)) % 4096) << moov << " " << off;
        ASSERT_EQ(l.n * 4096, l.T + l.pad);
      }
    }
  }
  CutLayout l{};
  EXPECT_EQ(isoedit::cut_layout(0, 1000, 0, Join::split, &l), -1);
  // A header that would put the data start past 4 GiB.
  EXPECT_EQ(isoedit::cut_layout(32768, 0xffffff00u, 100, Join::split, &l), -1);
  EXPECT_EQ(isoedit::cut_layout(32768, 0xfffe0000u - 32768, 100, Join::split, &l), 0);
}

TEST(IsoEditRules, IndexRegionsStartOn2048ByteBoundaries) {
  using isoedit::IndexLayout;
  // audio 511 frames: 2044 + 2048 rounds down to 2048; 512: 4096.
  isoedit::IndexCounts n{511, 512, 3, {100, 1024}, 2};
  IndexLayout l{};
  ASSERT_EQ(isoedit::index_layout(n, &l), 0);
  const std::uint32_t want[] = {0, 2048, 4096, 8192, 12288, 14336, 20480, 22528, 24576, 30720};
  for (int i = 0; i < isoedit::kRegs; ++i) EXPECT_EQ(l.base[static_cast<std::size_t>(i)], want[i]) << i;
  EXPECT_EQ(l.probe, 20480u);  // the misc regions are not part of the probe
  EXPECT_EQ(l.total, 36864u);
  // Without misc tracks their regions take nothing.
  n.misc_count = 0;
  ASSERT_EQ(isoedit::index_layout(n, &l), 0);
  EXPECT_EQ(l.total, l.probe);
  // 2^27 video frames still fit in 32 bits; 2^30 do not.
  n = {0, 1u << 27, 1, {0, 0}, 0};
  ASSERT_EQ(isoedit::index_layout(n, &l), 0);
  EXPECT_EQ(l.total, (1u << 31) + 6 * 2048);
  n.video = 1u << 30;
  EXPECT_EQ(isoedit::index_layout(n, &l), -1);
  n = {0xffffffffu, 0, 0, {0, 0}, 0};
  EXPECT_EQ(isoedit::index_layout(n, &l), -1);
}

}  // namespace
