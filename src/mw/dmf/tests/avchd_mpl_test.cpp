// The playlist file layout: what the encoders put where, read back by the
// checked walk, by tools/avchd_reader.py and by mediainfo; forged and
// truncated files refused by both readers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../avchd_mpl.h"
#include "avchd_reader.h"
#include "mw_fixture.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One recorded stream pair as the recorder describes a clip: H.264 1080i
// 29.97 on 0x1011, AC-3 stereo 48 kHz on 0x1100.
pitem_detail_t item(std::uint32_t clip, std::uint8_t cc, std::uint32_t in, std::uint32_t out) {
  // Zeroed first, so the stream groups not set below keep a count of 0. One video and one audio
  // stream are what give the item its length of 80 in the layout test.
  pitem_detail_t d{};
  d.clip = clip;
  std::memcpy(d.codec, "M2TS", 4);
  d.cc = cc;
  d.in_time = in;
  d.out_time = out;
  d.count[AVCHD_VIDEO] = 1;
  d.count[AVCHD_AUDIO] = 1;
  d.group[AVCHD_VIDEO].ent[0] = {1, 0, 0x1011};
  d.group[AVCHD_VIDEO].attr[0] = {0x1B, 4, 4, 0};
  d.group[AVCHD_AUDIO].ent[0] = {1, 0, 0x1100};
  // The language is three letters packed into one number, 0x65 0x6e 0x67, which the reader prints
  // as eng.
  d.group[AVCHD_AUDIO].attr[0] = {0x81, 3, 1, 0x656e67};  // "eng"
  return d;
}

// Packed decimal, two digits to a byte with the year taking two bytes: 2026-12-16 10:20:30.
constexpr std::uint8_t kDate[7] = {0x20, 0x26, 0x12, 0x16, 0x10, 0x20, 0x30};

// Builder for a playlist: three items, marks in items 0 and 2, one PLEX block, and neither maker
// data nor a side-file record. Item 1 starts at 450000, where item 0 ends. Tests change the fields
// and then call compose().
struct Doc {
  std::vector<pitem_detail_t> items{item(0, 1, 0, 45000 * 10), item(1, 6, 45000 * 10, 45000 * 20),
                                    item(2, 1, 0, 45000 * 5)};
  std::vector<mark_detail_t> marks{{0, 1, 0, 0, 0x1011, 0}, {0, 1, 2, 0, 0x1011, 0}};
  std::vector<emark_detail_t> emarks;
  std::vector<aplist_maker_t> maker;
  Bytes maker_bytes{'a', 'a', 'a', 'a', 'a', 'a', 'a', 0};
  bool plex = true;
  const char16_t* side_ext = nullptr;

  Bytes compose() {
    // Every mark needs its own extension record in the same order, so the list is rebuilt from
    // marks on each call. Clearing marks therefore clears these too.
    emarks.resize(marks.size());
    for (std::size_t k = 0; k < marks.size(); ++k) aplist_new_emark(&emarks[k], marks[k].pitem, 0x1122, 0, kDate);
    aplist_doc_t d{};
    d.items = items;
    d.marks = marks;
    d.emarks = emarks;
    d.maker = maker;
    d.plex = plex;
    d.side_ext = side_ext;
    aplist_new_meta(&d.meta, 0x1122, 0);
    // Written after aplist_new_meta, so the date in the file is the fixed one whatever that call
    // stores.
    std::memcpy(d.meta.date, kDate, 7);
    // Scratch space larger than these playlists need; it is cut to the returned size afterwards.
    // If composing fails, the check records it and the result is empty.
    Bytes out(8192);
    const std::int32_t n = aplist_compose(out, d);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

// Copies of what the walk reports, in the order reported. Mark extensions are kept as offsets from
// the start of the file.
struct Seen {
  std::vector<aplist_item_info_t> items;
  std::vector<aplist_mark_info_t> marks;
  std::vector<aplist_plex_info_t> blocks;
  std::vector<std::uint32_t> emarks;
  std::vector<aplist_maker_info_t> makers;
};

int walk(const Bytes& f, aplist_head_t* h, Seen* seen) {
  const std::span<const std::uint8_t> bytes(f);
  // The source is made from a pointer to the span, so the span is a named local that lives until
  // aplist_walk returns.
  const aplist_src_t src = aplist_mem_src(&bytes);
  aplist_visit_t v{};
  v.ctx = seen;
  // As in the other callbacks, the result is returned by status as well: 0 lets the walk go on to
  // the next entry.
  v.item = [](void* c, const aplist_item_info_t& i) {
    static_cast<Seen*>(c)->items.push_back(i);
    return 0;
  };
  v.mark = [](void* c, const aplist_mark_info_t& m) {
    static_cast<Seen*>(c)->marks.push_back(m);
    return 0;
  };
  v.plex = [](void* c, const aplist_plex_info_t& b) {
    static_cast<Seen*>(c)->blocks.push_back(b);
    return 0;
  };
  v.emark = [](void* c, std::uint32_t, std::uint32_t, std::uint32_t off) {
    static_cast<Seen*>(c)->emarks.push_back(off);
    return 0;
  };
  v.maker = [](void* c, const aplist_maker_info_t& m) {
    static_cast<Seen*>(c)->makers.push_back(m);
    return 0;
  };
  return aplist_walk(src, h, &v);
}

std::map<std::string, std::string> reader(const Bytes& f, int* status) {
  return avchdtest::reader(f, "avchd_mpl_test.MPL", status);
}

std::uint32_t be32(const Bytes& f, std::size_t at) { return avchd_get32(f.data() + at); }
std::uint32_t be16(const Bytes& f, std::size_t at) { return avchd_get16(f.data() + at); }

TEST(AvchdMpl, ThreeItemPlaylistLayout) {
  Doc doc;
  const Bytes f = doc.compose();
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "MPLS0100");
  EXPECT_EQ(be32(f, 8), 58u);
  // 40 + 4 + 14 = 58, the PlayList address checked above. As in the other sections, the length
  // word does not count itself.
  EXPECT_EQ(be32(f, 40), 14u);
  EXPECT_EQ(f[45], 1);
  // Three items of one video and one audio stream: length field 80 each.
  EXPECT_EQ(be32(f, 58), 6u + 3 * 82);
  EXPECT_EQ(be16(f, 64), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t at = 68 + 82 * k;
    EXPECT_EQ(be16(f, at), 80u);
    // The clip number is written as five decimal digits, directly followed by the four codec
    // letters.
    EXPECT_EQ(std::string(f.begin() + at + 2, f.begin() + at + 7), "0000" + std::to_string(k));
    EXPECT_EQ(std::string(f.begin() + at + 7, f.begin() + at + 11), "M2TS");
  }
  EXPECT_EQ(f[68 + 82 + 12], 6);
  const std::uint32_t mark = be32(f, 12);
  // With no side-file record the marks follow the last item directly, at 68 + 246 = 314.
  EXPECT_EQ(mark, 68u + 3 * 82);
  EXPECT_EQ(be32(f, mark), 2u + 2 * 14);
  const std::uint32_t ext = be32(f, 16);
  // The mark section is a 4-byte length, a 2-byte count and two marks of 14 bytes, so the
  // extension starts at 314 + 34 = 348.
  EXPECT_EQ(ext, mark + 6 + 28);
  EXPECT_EQ(be32(f, ext) + ext + 4, f.size());
  // One PLEX block, no maker data: offset 12 is 0 and part 2 ends the block.
  const std::uint32_t blk = ext + be32(f, ext + 16);
  EXPECT_EQ(std::string(f.begin() + blk, f.begin() + blk + 4), "PLEX");
  EXPECT_EQ(be32(f, blk + 8), 324u);
  EXPECT_EQ(be32(f, blk + 12), 0u);
  // The block is a 40-byte head, 284 bytes of meta, 6 bytes opening part 2 and two 66-byte mark
  // extensions, 462 in all. Part 2 therefore starts at 40 + 284 = 324.
  EXPECT_EQ(be32(f, ext + 20), 40u + 284 + 6 + 2 * 66);
  // A new playlist's meta and the new marks' fixed values.
  EXPECT_EQ(be16(f, blk + 44), 0x1122u);
  EXPECT_EQ(be16(f, blk + 52), 0xFFFFu);
  EXPECT_EQ(f[blk + 54], 0x1E);
  EXPECT_EQ(f[blk + 63], 3);
  // The first mark extension sits behind the 6 opening bytes of part 2; the second follows 66
  // bytes later.
  const std::size_t em = blk + 324 + 6;
  EXPECT_EQ(be16(f, em + 8), 0xFFFFu);
  EXPECT_EQ(f[em + 10], 0x1E);
  EXPECT_EQ(f[em + 18], 3);
  for (int b = 60; b < 64; ++b) EXPECT_EQ(f[em + b], 0xFF) << b;

  aplist_head_t h;
  Seen s;
  ASSERT_EQ(walk(f, &h, &s), 0);
  ASSERT_EQ(s.items.size(), 3u);
  EXPECT_EQ(s.items[1].cc, 6);
  EXPECT_EQ(s.items[2].clip, 2);
  EXPECT_EQ(s.items[0].video_format, 4);
  // The walk reports offsets from the start of the file, so they can be compared with the
  // positions worked out above.
  EXPECT_EQ(s.items[2].offset, 68u + 2 * 82);
  ASSERT_EQ(s.marks.size(), 2u);
  EXPECT_EQ(s.marks[1].pitem, 2);
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].emarks, 2);
  EXPECT_EQ(s.blocks[0].part3, 0u);
  EXPECT_EQ(s.emarks[1], em + 66);

  int st = -1;
  auto kv = reader(f, &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["playlist.items"], "3");
  EXPECT_EQ(kv["item0.length"], "80");
  EXPECT_EQ(kv["item1.cc"], "6");
  EXPECT_EQ(kv["item2.clip"], "00002");
  EXPECT_EQ(kv["item0.video0.pid"], "0x1011");
  EXPECT_EQ(kv["item0.audio0.coding"], "0x81");
  EXPECT_EQ(kv["item0.audio0.lang"], "eng");
  EXPECT_EQ(kv["marks.count"], "2");
  EXPECT_EQ(kv["mark1.item"], "2");
  EXPECT_EQ(kv["plex0.part3_offset"], "0");
  EXPECT_EQ(kv["plex0.meta.time"], "20261216102030");
  EXPECT_EQ(kv["plex0.emark1.thumb"], "0xffff");
}

TEST(AvchdMpl, MediainfoReadsThePlaylist) {
  tsup::require_tool("mediainfo");
  Doc doc;
  const std::string path = tsup::temp_path("00000.MPL");
  // mediainfo takes a path, so the playlist goes to disk first. The codec, rate and channel texts
  // below depend on the stream attributes that item() sets.
  ASSERT_TRUE(tsup::write_file(path, doc.compose()));
  const std::string text = tsup::run("mediainfo " + path + " 2>&1");
  EXPECT_NE(text.find("Blu-ray Playlist"), std::string::npos) << text;
  EXPECT_NE(text.find("AVC"), std::string::npos) << text;
  EXPECT_NE(text.find("AC-3"), std::string::npos) << text;
  EXPECT_NE(text.find("48.0 kHz"), std::string::npos) << text;
  EXPECT_NE(text.find("2 channels"), std::string::npos) << text;
}

// Edges: no marks, no extension block, maker data, the side-file record.
TEST(AvchdMpl, EmptySectionsMakerDataAndNameRecord) {
  {
    Doc doc;
    doc.marks.clear();
    // Without the PLEX block the extension section shrinks to its length word. Its address is
    // still written, so it must not be 0.
    doc.plex = false;
    const Bytes f = doc.compose();
    const std::uint32_t mark = be32(f, 12), ext = be32(f, 16);
    // Only the 2-byte count is left in the section.
    EXPECT_EQ(be32(f, mark), 2u);
    EXPECT_EQ(be16(f, mark + 4), 0u);
    EXPECT_NE(ext, 0u);
    EXPECT_EQ(be32(f, ext), 0u);
    EXPECT_EQ(ext + 4, f.size());
    int st = -1;
    auto kv = reader(f, &st);
    EXPECT_EQ(st, 0) << kv["fault"];
    EXPECT_EQ(kv["ext.length"], "0");
  }
  {
    Doc doc;
    doc.maker.push_back({0x1122, 0, doc.maker_bytes});
    // Asks for the side-file record, which takes 16 bytes between the last item and the marks; the
    // check on h.mark below measures it.
    doc.side_ext = u".THM";
    const Bytes f = doc.compose();
    aplist_head_t h;
    Seen s;
    ASSERT_EQ(walk(f, &h, &s), 0);
    EXPECT_EQ(std::u16string(h.side_ext), u".THM");
    EXPECT_EQ(h.mark, h.items_end + 16);
    ASSERT_EQ(s.makers.size(), 1u);
    EXPECT_EQ(s.makers[0].length, 8u);
    // The closing zero of the string literal is the eighth byte compared.
    EXPECT_EQ(std::memcmp(f.data() + s.makers[0].offset, "aaaaaaa", 8), 0);
    int st = -1;
    auto kv = reader(f, &st);
    EXPECT_EQ(st, 0) << kv["fault"];
    EXPECT_EQ(kv["side_ext"], "'.THM'");
    EXPECT_EQ(kv["plex0.maker.entry0.length"], "8");
    EXPECT_EQ(kv["plex0.maker.entry0.text"], "'aaaaaaa'");
  }
}

TEST(AvchdMpl, DetailsRoundTripThroughTheirBytes) {
  emark_detail_t e{};
  aplist_new_emark(&e, 7, 0x1122, 0x0042, kDate);
  e.e = 0x55;
  e.f = 1;
  // High array positions are set here and in m.name, so an encoder that stopped early would fail
  // the comparison.
  e.f24[23] = 9;
  Bytes b(66);
  ASSERT_EQ(aplist_put_emark(b, e), 66);
  emark_detail_t back{};
  // The play item number is passed in rather than taken from the 66 bytes, so it has to be the
  // same 7 that was given to aplist_new_emark.
  aplist_get_emark(b.data(), 7, &back);
  EXPECT_EQ(std::memcmp(&back, &e, sizeof e), 0);
  plist_meta_t m{};
  aplist_new_meta(&m, 1, 2);
  m.a = 2;
  m.name[254] = 'z';
  m.tail = 0xdeadbeef;
  Bytes mb(284);
  ASSERT_EQ(aplist_put_meta(mb, m), 284);
  plist_meta_t mback{};
  aplist_get_meta(mb.data(), &mback);
  EXPECT_EQ(std::memcmp(&mback, &m, sizeof m), 0);
  // A buffer one byte short is refused, never overrun.
  Bytes shortb(65);
  EXPECT_EQ(aplist_put_emark(shortb, e), -1);
  pitem_detail_t d = item(1, 1, 0, 1);
  // An item takes its length plus the 2-byte length field, so one extra byte leaves the buffer one
  // short.
  Bytes ib(aplist_item_length(d) + 1);
  EXPECT_EQ(aplist_put_playitem(ib, d), -1);
}

TEST(AvchdMpl, InvalidStreamTypesAreReported) {
  fake::reset();
  pitem_detail_t d = item(1, 1, 0, 1);
  d.group[AVCHD_VIDEO].ent[0].type = 7;
  d.group[AVCHD_AUDIO].attr[0].coding = 0x42;
  Bytes b(aplist_item_length(d) + 2);
  // Unknown types are logged but not refused: the item is still written at its full 82 bytes.
  EXPECT_EQ(aplist_put_playitem(b, d), 82);
  const auto& log = fake::s().log;
  bool entry = false, attr = false;
  for (const auto& l : log) {
    entry |= l.find("aplist_write_entry: invalid entry->type(7)") != std::string::npos;
    // The log prints the coding in decimal, and 0x42 is 66.
    attr |= l.find("aplist_write_attribute: invalid attribute->type (66)") != std::string::npos;
  }
  EXPECT_TRUE(entry);
  EXPECT_TRUE(attr);
}

// Forged files: each refused by the walk with a message and by the python
// reader with exit 1, never read past its end.
TEST(AvchdMpl, ForgedFilesAreRefused) {
  Doc doc;
  // Maker data has to be present, because the last case finds its target through the offset at
  // block position 12. With that offset at 0 it would overwrite the block's own head instead.
  doc.maker.push_back({0x1122, 0, doc.maker_bytes});
  const Bytes good = doc.compose();
  const std::uint32_t mark = be32(good, 12), ext = be32(good, 16);
  const std::uint32_t blk = ext + be32(good, ext + 16);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> forge;
  };
  // Some values test the arithmetic as well as the limits: 0xfffffff0 plus a small size wraps
  // round in 32 bits and would look like a low address. The mark case aims the second mark at item
  // 3, one past the last, since items are numbered 0 to 2. The cut at 100 falls inside item 0,
  // which covers 68 to 149.
  const std::vector<Case> cases{
      {"truncated in the header", [](Bytes& f) { f.resize(50); }},
      {"truncated in the play items", [](Bytes& f) { f.resize(100); }},
      {"truncated in the PLEX block", [&](Bytes& f) { f.resize(blk + 100); }},
      {"wrong type indicator", [](Bytes& f) { std::memcpy(f.data(), "MPLS0300", 8); }},
      {"PlayList address past the end", [&](Bytes& f) { avchd_put32(f.data() + 8, static_cast<std::uint32_t>(f.size())); }},
      {"PlayList length past the end", [](Bytes& f) { avchd_put32(f.data() + 58, 0x7ffffff0); }},
      {"item length past the section", [](Bytes& f) { avchd_put16(f.data() + 68 + 82, 0xfff0); }},
      {"item count past the section", [](Bytes& f) { avchd_put16(f.data() + 64, 40); }},
      {"stream count past the item", [](Bytes& f) { f[68 + 34 + 5] = 200; }},
      {"mark address past the end", [](Bytes& f) { avchd_put32(f.data() + 12, 0xfffffff0u); }},
      {"mark count past the section", [&](Bytes& f) { avchd_put16(f.data() + mark + 4, 900); }},
      {"mark in a play item that does not exist", [&](Bytes& f) { avchd_put16(f.data() + mark + 6 + 14 + 2, 3); }},
      {"extension length past the end", [&](Bytes& f) { avchd_put32(f.data() + ext, 0x10000); }},
      {"extension block past the section", [&](Bytes& f) { avchd_put32(f.data() + ext + 20, 0x10000); }},
      {"PLEX part 2 past the block", [&](Bytes& f) { avchd_put32(f.data() + blk + 8, 0x8000); }},
      {"PLEX mark extensions past part 2", [&](Bytes& f) { avchd_put16(f.data() + blk + 324 + 4, 60); }},
      {"maker data length past the block", [&](Bytes& f) { avchd_put32(f.data() + blk + be32(f, blk + 12) + 16, 0x100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    // A fresh copy for every case, so damage from one never carries over to the next.
    Bytes f = good;
    c.forge(f);
    aplist_head_t h;
    Seen s;
    EXPECT_EQ(walk(f, &h, &s), -1);
    EXPECT_FALSE(fake::s().log.empty());
    int st = 0;
    auto kv = reader(f, &st);
    EXPECT_EQ(st, 1) << "python reader accepted it";
    EXPECT_FALSE(kv["fault"].empty());
  }
  // The unforged playlist must pass the same reader, or the refusals above would prove nothing.
  int st = -1;
  reader(good, &st);
  EXPECT_EQ(st, 0);
}

}  // namespace
