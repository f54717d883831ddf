// INDEX.BDM, MOVIEOBJ.BDM and THUMB.TID layouts: a fresh card's files and
// the files after a first recording, read back by the checked walks, by
// tools/avchd_reader.py and by libbluray's bd_info; forged files refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../avchd_bdm.h"
#include "../avchd_mpl.h"
#include "avchd_reader.h"
#include "mw_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Seven letters and a closing zero make 8 bytes. The walk must report length 8 for this entry,
// while the python reader prints it as the seven letters alone.
const Bytes kMaker{'a', 'a', 'a', 'a', 'a', 'a', 'a', 0};
// Commands are exactly 12 bytes each, because mobj_file gets bare pointers and copies 12 bytes
// from every one. The python reader prints them back as 24 hex digits, so a changed byte here must
// also change the strings expected in FirstRecordingReadByLibbluray.
constexpr std::uint8_t kCmdA[12] = {0x21, 0x81, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
constexpr std::uint8_t kCmdB[12] = {0x22, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kCmdN[12] = {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The defaults of a block made without a file.
avchd_idex_info_t defaults() {
  avchd_idex_info_t i{};
  i.ui_maker_id = 0x1122;
  i.ui_flag_a = 1;
  i.ui_thumb_ref = 0xFFFF;
  i.ui_val_c = 15;
  i.ui_charset = 0x90;
  // The time is stored as packed decimal digits, which the python reader prints back as
  // 20261216102030. A fixed time keeps the expected text the same on every run.
  avchd_bcd_time(2026, 12, 16, 10, 20, 30, i.ui_time);
  return i;
}

// Builder for an INDEX.BDM. Left alone it describes a fresh card: no titles, no names, both object
// references 0xFFFF, and one maker entry. Tests change the fields they care about and then call
// bytes().
struct Index {
  std::uint16_t fp = 0xFFFF, top = 0xFFFF;
  std::vector<std::uint32_t> titles;
  std::vector<avchd_name_t> names[3];
  std::vector<avchd_maker_blob_t> maker{{0x1122, 0, kMaker}};
  avchd_idex_info_t info = defaults();
  Bytes bytes() const {
    avchd_index_doc_t d{};
    d.fp_mobj = fp;
    d.top_menu_mobj = top;
    d.titles = titles;
    d.block = true;
    d.info = info;
    for (int k = 0; k < 3; ++k) d.names[k] = names[k];
    d.maker = maker;
    Bytes out(avchd_index_size(d));
    // The encoder must fill exactly the size that avchd_index_size promised. A mismatch marks the
    // test failed but still returns the buffer, so the later checks run as well.
    EXPECT_EQ(avchd_put_index(out, d), static_cast<std::int32_t>(out.size()));
    return out;
  }
};

// Movie objects, each a list of commands.
Bytes mobj_file(const std::vector<std::vector<const std::uint8_t*>>& objs) {
  // The body is what follows the length word at offset 40: 6 fixed bytes, then 4 bytes plus 12 per
  // command for each object. Three objects of two commands give 6 + 3 * 28 = 90, a file of 44 + 90
  // = 134 bytes.
  std::uint32_t body = 6;
  for (const auto& o : objs) body += 4 + 12 * static_cast<std::uint32_t>(o.size());
  Bytes f(44 + body);
  EXPECT_EQ(avchd_put_mobj_head(f, body, static_cast<std::uint32_t>(objs.size())), 50);
  std::size_t at = 50;
  for (const auto& o : objs) {
    Bytes cmds;
    // Commands are joined end to end because avchd_put_mobj_obj takes one run of bytes plus a
    // command count.
    for (const std::uint8_t* c : o) cmds.insert(cmds.end(), c, c + 12);
    const int n = avchd_put_mobj_obj(std::span(f).subspan(at), cmds, static_cast<std::uint32_t>(o.size()));
    EXPECT_GT(n, 0);
    // The returned size places the next object. The check above matters here, since a -1 cast to
    // size_t would move the position backwards.
    at += static_cast<std::size_t>(n);
  }
  return f;
}

std::uint32_t be32(const Bytes& f, std::size_t at) { return avchd_get32(f.data() + at); }
std::uint32_t be16(const Bytes& f, std::size_t at) { return avchd_get16(f.data() + at); }

// Collects what avchd_walk_index hands over. The references start at 0, so an 0xFFFF seen later
// must have come from the walk. Maker entries are kept as pairs of offset and length, with the
// offset counted from the start of the file.
struct Got {
  std::uint16_t fp = 0, top = 0;
  std::vector<std::uint16_t> titles;
  std::vector<avchd_name_t> names[3];
  avchd_idex_info_t info{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> maker;
};
// The callbacks capture nothing and reach their results through ctx, so g must stay alive for as
// long as the returned visitor is in use.
avchd_index_visit_t visitor(Got* g) {
  avchd_index_visit_t v{};
  v.ctx = g;
  v.refs = [](void* c, std::uint16_t fp, std::uint16_t top) {
    static_cast<Got*>(c)->fp = fp;
    static_cast<Got*>(c)->top = top;
  };
  v.title = [](void* c, std::uint32_t, std::uint16_t m) { static_cast<Got*>(c)->titles.push_back(m); };
  v.info = [](void* c, std::uint32_t, const avchd_idex_info_t& i) { static_cast<Got*>(c)->info = i; };
  // The list number from the walk indexes names directly, so it has to be below 3.
  v.name = [](void* c, std::uint32_t, int list, const avchd_name_t& n) { static_cast<Got*>(c)->names[list].push_back(n); };
  v.maker = [](void* c, std::uint32_t, std::uint16_t, std::uint16_t, std::uint32_t off, std::uint32_t len) {
    static_cast<Got*>(c)->maker.emplace_back(off, len);
  };
  return v;
}

TEST(AvchdBdm, FreshCardIndexMovieObjectsAndThumbnails) {
  const Bytes idx = Index{}.bytes();
  EXPECT_EQ(std::string(idx.begin(), idx.begin() + 8), "INDX0100");
  EXPECT_EQ(be32(idx, 8), 78u);
  // The length word at 40 does not count itself: 40 + 4 + 34 = 78, which is where the index
  // section begins according to the address at 8.
  EXPECT_EQ(be32(idx, 40), 34u);
  EXPECT_EQ(be32(idx, 78), 26u);  // no titles
  EXPECT_EQ(be16(idx, 88), 0xFFFFu);
  EXPECT_EQ(be16(idx, 100), 0xFFFFu);
  const std::uint32_t e = be32(idx, 12);
  // The section is its 4-byte length word plus 26 bytes, and the extension follows with no gap, at
  // 78 + 30 = 108.
  EXPECT_EQ(e, 78u + 30);
  // The extension length also leaves out its own four bytes, so start + length + 4 must land
  // exactly on the end of the file.
  EXPECT_EQ(be32(idx, e) + e + 4, idx.size());
  EXPECT_EQ(be16(idx, e + 12), 0x1000u);
  EXPECT_EQ(be16(idx, e + 14), 0x0100u);
  Got g;
  const avchd_index_visit_t v = visitor(&g);
  ASSERT_EQ(avchd_walk_index(idx, &v), 0);
  EXPECT_EQ(g.fp, 0xFFFF);
  EXPECT_TRUE(g.titles.empty());
  const avchd_idex_info_t want = defaults();
  // The whole struct is compared, so fields that defaults() leaves at zero must also come back as
  // zero.
  EXPECT_EQ(std::memcmp(&g.info, &want, sizeof g.info), 0);
  ASSERT_EQ(g.maker.size(), 1u);
  EXPECT_EQ(g.maker[0].second, 8u);
  EXPECT_EQ(std::memcmp(idx.data() + g.maker[0].first, kMaker.data(), 8), 0);

  const Bytes mobj = mobj_file({});
  EXPECT_EQ(mobj.size(), 50u);
  const Bytes tid(avchd_tid_size(0));
  Bytes t = tid;
  // An empty thumbnail index is 72 bytes: 40 before the length word, the word itself, and the 28
  // bytes it announces, as the reader confirms below.
  ASSERT_EQ(avchd_put_tid(t, {}, 0, 16), 72);

  // Starts at a value that is not the expected one, so a status that was never set cannot pass for
  // success.
  int st = -1;
  auto kv = avchdtest::reader(idx, "INDEX.BDM", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["index.length"], "26");
  EXPECT_EQ(kv["index.fp_mobj"], "0xffff");
  EXPECT_EQ(kv["index.top_menu_mobj"], "0xffff");
  EXPECT_EQ(kv["ext.entry0.id1"], "0x1000");
  EXPECT_EQ(kv["idex0.maker_id"], "0x1122");
  EXPECT_EQ(kv["idex0.flag_a"], "1");
  EXPECT_EQ(kv["idex0.val_c"], "15");
  EXPECT_EQ(kv["idex0.charset"], "0x90");
  EXPECT_EQ(kv["idex0.time"], "20261216102030");
  EXPECT_EQ(kv["idex0.maker.entry0.text"], "'aaaaaaa'");
  kv = avchdtest::reader(mobj, "MOVIEOBJ.BDM", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["count"], "0");
  kv = avchdtest::reader(t, "THUMB.TID", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["length"], "28");
  EXPECT_EQ(kv["count"], "0");
  EXPECT_EQ(kv["next"], "0");
  EXPECT_EQ(kv["aux"], "16");
}

// A drive after its first recording: objects [A,N] [B,N] [A,N], first play
// 0, top menu 2, title 1 running object 1, playlist 00000; libbluray reads
// the tree.
TEST(AvchdBdm, FirstRecordingReadByLibbluray) {
  for (const char* tool : {"bd_info", "mediainfo"}) tsup::require_tool(tool);
  Index ix;
  // These references have to fit the objects built below: first play 0 and top menu 2 are the
  // outer two of three, and title 1 runs the middle one.
  ix.fp = 0;
  ix.top = 2;
  ix.titles = {1};
  ix.names[AVCHD_NAMES_MOVIE] = {{0, 1, 0}};
  const Bytes idx = ix.bytes();
  const Bytes mobj = mobj_file({{kCmdA, kCmdN}, {kCmdB, kCmdN}, {kCmdA, kCmdN}});
  Got g;
  const avchd_index_visit_t v = visitor(&g);
  ASSERT_EQ(avchd_walk_index(idx, &v), 0);
  ASSERT_EQ(g.titles.size(), 1u);
  EXPECT_EQ(g.titles[0], 1);
  ASSERT_EQ(g.names[AVCHD_NAMES_MOVIE].size(), 1u);
  EXPECT_EQ(g.names[AVCHD_NAMES_MOVIE][0].kind, 1);
  std::vector<std::pair<std::uint32_t, std::uint16_t>> objs;
  // The lambda only names objs inside decltype, which needs no capture. It can therefore still be
  // passed as a plain callback, with the vector arriving through the context pointer.
  ASSERT_EQ(avchd_walk_mobj(mobj, &objs,
                            [](void* c, std::uint32_t, std::uint32_t pos, std::uint16_t n) {
                              static_cast<decltype(objs)*>(c)->emplace_back(pos, n);
                            }),
            0);
  ASSERT_EQ(objs.size(), 3u);
  // Object 0 is a 4-byte head and two 12-byte commands, 28 bytes from offset 50, so object 1
  // starts at 78.
  EXPECT_EQ(objs[1].first, 50u + 28);
  EXPECT_EQ(objs[2].second, 2);

  const std::string root = tsup::temp_path("avchd_bdm_tree");
  // The tree is removed first so that files from an earlier run cannot influence the tools.
  // PLAYLIST, CLIPINF and STREAM stay empty; only the two database files are written.
  tsup::run("rm -rf " + root + " && mkdir -p " + root + "/AVCHD/BDMV/PLAYLIST " + root + "/AVCHD/BDMV/CLIPINF " +
            root + "/AVCHD/BDMV/STREAM " + root + "/AVCHD/AVCHDTN");
  ASSERT_TRUE(tsup::write_file(root + "/AVCHD/BDMV/INDEX.BDM", idx));
  ASSERT_TRUE(tsup::write_file(root + "/AVCHD/BDMV/MOVIEOBJ.BDM", mobj));
  int st = -1;
  auto kv = avchdtest::reader_on(root + "/AVCHD/BDMV/MOVIEOBJ.BDM", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["mobj0.cmd0"], "218100000000000100000000");
  EXPECT_EQ(kv["mobj1.cmd0"], "228000000000000000000000");
  EXPECT_EQ(kv["mobj2.cmd1"], "000200000000000000000000");
  kv = avchdtest::reader_on(root + "/AVCHD/BDMV/INDEX.BDM", &st);
  EXPECT_EQ(kv["idex0.movie0"], "00000");
  EXPECT_EQ(kv["idex0.movie0.kind"], "1");
  EXPECT_EQ(kv["index.title0.mobj"], "1");
  // bd_info gets the AVCHD directory rather than a file, and finds the index and the movie objects
  // from there. Its error output is merged in, so a failed check prints it too.
  const std::string info = tsup::run("bd_info " + root + "/AVCHD 2>&1");
  EXPECT_NE(info.find("First Play supported: yes"), std::string::npos) << info;
  EXPECT_NE(info.find("Top menu supported  : yes"), std::string::npos) << info;
  EXPECT_NE(info.find("HDMV titles         : 1"), std::string::npos) << info;
  const std::string mi = tsup::run("mediainfo --Details=1 " + root + "/AVCHD/BDMV/INDEX.BDM 2>&1");
  EXPECT_NE(mi.find("number_of_Titles"), std::string::npos) << mi;
}

TEST(AvchdBdm, ThumbnailIndexKeepsEveryEntry) {
  std::vector<avchd_tid_ent_t> ents;
  // The fields follow different rules, so two swapped fields or a shifted entry would show. Block
  // numbers start at 70000, above what 16 bits can hold, while k * 3 ends at 6000. Entry 2000
  // becomes number 2000, key 2001, block 72000, val1 6000.
  for (std::uint16_t k = 0; k < 2001; ++k)
    ents.push_back({k, static_cast<std::uint16_t>(k + 1), 70000u + k, static_cast<std::uint16_t>(k * 3), 0xFFFF});
  Bytes f(avchd_tid_size(2001));
  // The 2001 and 16 passed here are the values that must come back as next and aux in the walk
  // below.
  ASSERT_EQ(avchd_put_tid(f, ents, 2001, 16), static_cast<std::int32_t>(f.size()));
  std::vector<avchd_tid_ent_t> got;
  std::uint16_t next = 0, aux = 0;
  // The visitor has a single context pointer, so the three results are bundled behind it.
  struct Ctx {
    std::vector<avchd_tid_ent_t>* got;
    std::uint16_t *next, *aux;
  } c{&got, &next, &aux};
  avchd_tid_visit_t v{&c,
                      [](void* p, std::uint16_t, std::uint16_t n, std::uint16_t a) {
                        *static_cast<Ctx*>(p)->next = n;
                        *static_cast<Ctx*>(p)->aux = a;
                      },
                      [](void* p, const avchd_tid_ent_t& e) { static_cast<Ctx*>(p)->got->push_back(e); }};
  ASSERT_EQ(avchd_walk_tid(f, &v), 0);
  ASSERT_EQ(got.size(), 2001u);
  EXPECT_EQ(next, 2001);
  EXPECT_EQ(aux, 16);
  EXPECT_EQ(got[2000].tn_block, 72000u);
  EXPECT_EQ(got[1999].tn_val1, 5997);
  int st = -1;
  auto kv = avchdtest::reader(f, "THUMB.TID", &st);
  EXPECT_EQ(st, 0) << kv["fault"];
  EXPECT_EQ(kv["tn2000"], "number=2000 key=2001 block=72000 val1=6000 val2=65535");
}

// Forged database files: each refused with a line by the walk (nothing
// handed on) and by the python reader (exit 1).
TEST(AvchdBdm, ForgedFilesAreRefused) {
  // Two titles and two names give the forged counts something real to exceed, and let the walk's
  // callbacks show whether anything was handed on too early.
  Index ix;
  ix.titles = {1, 3};
  ix.names[AVCHD_NAMES_MOVIE] = {{0, 1, 0}, {1, 1, 1}};
  const Bytes idx = ix.bytes();
  const std::uint32_t e = be32(idx, 12);
  // The extension head with its single entry takes 24 bytes, and the block follows it. The word at
  // offset 12 of the block is the distance from the block's start to its maker part.
  const std::uint32_t b = e + 24;
  const std::uint32_t maker = b + be32(idx, b + 12);
  const Bytes mobj = mobj_file({{kCmdA, kCmdN}, {kCmdB, kCmdN}});
  Bytes tid(avchd_tid_size(2));
  const std::vector<avchd_tid_ent_t> two{{0, 0, 1, 2, 3}, {1, 1, 2, 3, 4}};
  avchd_put_tid(tid, two, 2, 16);
  struct Case {
    const char* what;
    const Bytes* file;
    const char* name;
    std::function<void(Bytes&)> forge;
  };
  // Each case breaks one field and leaves the rest valid. Some need a real step through the data:
  // the forged object count of 11 would need only 44 bytes of object heads, and 56 bytes follow
  // offset 50, so the fault appears only after the two real objects are used up. The thumbnail
  // count of 3 is just one more than the file holds.
  const std::vector<Case> cases{
      {"index truncated", &idx, "INDEX.BDM", [](Bytes& f) { f.resize(90); }},
      {"index truncated in its block", &idx, "INDEX.BDM", [&](Bytes& f) { f.resize(b + 200); }},
      {"index type indicator", &idx, "INDEX.BDM", [](Bytes& f) { std::memcpy(f.data(), "INDX0300", 8); }},
      {"title count past the section", &idx, "INDEX.BDM", [](Bytes& f) { avchd_put16(f.data() + 78 + 28, 40); }},
      {"extension address past the end", &idx, "INDEX.BDM",
       [](Bytes& f) { avchd_put32(f.data() + 12, static_cast<std::uint32_t>(f.size() + 8)); }},
      {"extension length past the end", &idx, "INDEX.BDM", [&](Bytes& f) { avchd_put32(f.data() + e, 0x100000); }},
      {"IDEX block past the extension", &idx, "INDEX.BDM", [&](Bytes& f) { avchd_put32(f.data() + e + 20, 0x10000); }},
      {"movie name count past the block", &idx, "INDEX.BDM",
       [&](Bytes& f) { avchd_put16(f.data() + b + 354 + 4 + 12, 300); }},
      {"maker-data length past the block", &idx, "INDEX.BDM", [&](Bytes& f) { avchd_put32(f.data() + maker, 400); }},
      {"maker entry past its part", &idx, "INDEX.BDM", [&](Bytes& f) { avchd_put32(f.data() + maker + 20, 90); }},
      {"movie objects truncated", &mobj, "MOVIEOBJ.BDM", [](Bytes& f) { f.resize(70); }},
      {"movie object count past the end", &mobj, "MOVIEOBJ.BDM", [](Bytes& f) { avchd_put16(f.data() + 48, 11); }},
      {"movie object commands past the end", &mobj, "MOVIEOBJ.BDM", [](Bytes& f) { avchd_put16(f.data() + 52, 30); }},
      {"movie objects type indicator", &mobj, "MOVIEOBJ.BDM", [](Bytes& f) { f[0] = 'X'; }},
      {"thumbnail count past the end", &tid, "THUMB.TID", [](Bytes& f) { avchd_put16(f.data() + 48, 3); }},
      {"thumbnail length past the end", &tid, "THUMB.TID", [](Bytes& f) { avchd_put32(f.data() + 40, 0x1000); }},
      {"thumbnail type indicator", &tid, "THUMB.TID", [](Bytes& f) { std::memcpy(f.data(), "TIDX0200", 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the log, so that the line checked below was written for this case and not for the one
    // before.
    fake::reset();
    // Forging works on a copy; every case starts again from the good bytes.
    Bytes f = *c.file;
    c.forge(f);
    int r = 0;
    if (std::string(c.name) == "INDEX.BDM") {
      Got g;
      const avchd_index_visit_t v = visitor(&g);
      r = avchd_walk_index(f, &v);
      // The walk has to check the entire file before its first callback. Faults in the maker part
      // lie behind the titles, yet no title may have been delivered.
      EXPECT_TRUE(g.titles.empty() && g.maker.empty()) << "handed on before the fault was found";
    } else if (std::string(c.name) == "MOVIEOBJ.BDM") {
      int seen = 0;
      r = avchd_walk_mobj(f, &seen, [](void* p, std::uint32_t, std::uint32_t, std::uint16_t) { ++*static_cast<int*>(p); });
      EXPECT_EQ(seen, 0);
    } else {
      // With no visitor the walk is purely a check, and it must still find the fault.
      r = avchd_walk_tid(f, nullptr);
    }
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(fake::s().log.empty());
    // Refusal is exit status 1, so here the variable starts at 0.
    int st = 0;
    auto kv = avchdtest::reader(f, c.name, &st);
    EXPECT_EQ(st, 1) << "python reader accepted it";
    EXPECT_FALSE(kv["fault"].empty());
  }
  // The untouched files must be accepted, which shows that the refusals above came from the forged
  // fields. The first pair fixes the element type, and the braces after it convert to that type,
  // including the pointer to the non-const tid.
  for (const auto& [file, name] : {std::pair{&idx, "INDEX.BDM"}, {&mobj, "MOVIEOBJ.BDM"}, {&tid, "THUMB.TID"}}) {
    int st = -1;
    auto kv = avchdtest::reader(*file, name, &st);
    EXPECT_EQ(st, 0) << name << ": " << kv["fault"];
  }
}

}  // namespace
