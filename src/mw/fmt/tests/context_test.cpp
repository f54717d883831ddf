// Format contexts, file classification, the format cache, media information
// and the free-space cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mw/amp.h"
#include "mw/fmt.h"
#include "mw_fixture.h"

namespace {

// Checks the format layer through direct calls and through mw_format_cmd, which takes its pointers
// packed into VP_INT words, as this helper makes them. The cache tests must create the cache
// before a lookup can return a record, and they then compare record addresses to see which slot
// was reused. The media information tests run a stub demuxer, which logs its calls in g_calls and
// fails on request through g_open_rc and g_close_rc. Those globals outlive a test, so the
// FmtMediaInfo fixture resets them.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

class FmtContext : public mwtest::MwTest {};

TEST_F(FmtContext, FourContextsThenNone) {
  ctx_format_t* taken[4];
  for (auto& c : taken) ASSERT_NE(c = fmt_alloc_context(), nullptr);
  EXPECT_EQ(fmt_alloc_context(), nullptr);
  EXPECT_TRUE(fake::logged("OUT OF FORMAT_CONTEXT"));
  taken[2]->kind = FMT_KIND_IMAGE;
  EXPECT_EQ(fmt_release_context(taken[2]), 0);
  ctx_format_t* again = fmt_alloc_context();
  // The pool is exhausted apart from the context just released, so the allocator has no other one
  // to hand out.
  EXPECT_EQ(again, taken[2]);
  EXPECT_EQ(again->kind, FMT_KIND_IMAGE);  // keeps what it held
  // This context lies on the stack, outside the pool, so the release has to refuse it with -1.
  ctx_format_t stray{};
  EXPECT_EQ(fmt_release_context(&stray), -1);
  EXPECT_TRUE(fake::logged("format context release fail"));
}

struct NameCase {
  const char16_t* name;
  int type;
  int media_class;
};

TEST_F(FmtContext, FileTypesAndMediaClassesByExtension) {
  // Letter case makes no difference: mts, MTS and Mts all give 0x1002. The one-letter extension m
  // answers like MP4 (3), although MOV, MTS and MP3 start with the same letter.
  const NameCase cases[] = {
      {u"D:\\A.MP4", 3, 1},     {u"D:\\a.mts", 0x1002, 1}, {u"D:\\a.MTS", 0x1002, 1}, {u"D:\\a.Mts", 0x1002, 1},
      {u"D:\\A.m", 3, 1},       {u"D:\\A.M2TS", 0x1002, 1}, {u"D:\\A.mov", 2, 1},      {u"D:\\A.TS", 0x1000, 1},
      {u"D:\\A.JPG", 5, 2},     {u"D:\\A.PLS", 0x11, 4},   {u"D:\\A.AC3", 0x13, 3},   {u"D:\\A.AAC", 0x12, 3},
      {u"D:\\A.PCM", 0x14, 3},  {u"D:\\A.MP3", 0x15, 3},   {u"D:\\A.WAV", 0x16, 3},   {u"D:\\A.MPL", 0x11, 4},
      {u"D:\\A.THM", 0x10, 0},  {u"D:\\A.TDT", 0x18, 0},   {u"D:\\A.AVI", 0x19, 1},   {u"D:\\NODOT", 0, 0},
      {u"D:\\A.", 0, 0},        {u"", 0, 0},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(fmt_get_file_type(c.name), c.type) << fake::narrow(c.name);
    EXPECT_EQ(fmt_get_media_class(c.name), c.media_class) << fake::narrow(c.name);
  }
  // Has to stand before the .XYZ lookup, which logs the very message that must be absent here.
  EXPECT_FALSE(fake::logged("FMT_UNKNOWN"));  // no extension is silent
  EXPECT_EQ(fmt_get_file_type(u"D:\\A.XYZ"), 0);
  EXPECT_TRUE(fake::logged("FMT_UNKNOWN"));
}

TEST_F(FmtContext, ExtensionIsAfterTheLastDot) {
  const char16_t* name = u"D:\\A.B\\C.D.mp4";
  // The last dot is at index 10, so the extension starts at 11. The result points into the
  // caller's string and is no copy, hence the comparison of addresses.
  EXPECT_EQ(fmt_get_extension(name), name + 11);
  EXPECT_EQ(fmt_get_extension(u""), nullptr);
  EXPECT_TRUE(fake::logged("fmt_get_extension(): url length is zero"));
  EXPECT_EQ(fmt_get_extension(u"NODOT"), nullptr);
  EXPECT_TRUE(fake::logged("fmt_get_extension(): Cannot found entension"));
  EXPECT_EQ(fmt_get_extension(u"A."), nullptr);  // an empty extension would match every entry
}

std::u16string movie_name(int i) { return u"D:\\M" + fake::u(std::to_string(i).c_str()) + u".MP4"; }

TEST_F(FmtContext, CacheRingReplacesInOrderAndSparesTheRecordJustUsed) {
  run([] {
    EXPECT_EQ(fmt_cache_movie(u"D:\\A.MP4"), nullptr);  // before the cache exists
    ASSERT_EQ(mw_format_cmd(MW_FMT_CREATE_CACHE, 0, 0), 0);
    EXPECT_TRUE(fake::logged("Format cache "));
    std::vector<fmt_movie_t*> recs;
    // 64 different names fill the movie ring, which brings the next victim round to slot 0 again.
    for (int i = 0; i < 64; ++i) recs.push_back(fmt_cache_movie(movie_name(i).c_str()));
    EXPECT_EQ(recs[0]->type, FMT_KIND_MOVIE);
    EXPECT_EQ(recs[0]->file_type, 3u);
    EXPECT_EQ(fake::narrow(recs[5]->name), "D:\\M5.MP4");
    // Serves as a marker: it survives a hit, whereas a record filled anew would have lost it.
    recs[0]->parsed = 1;
    // Slot 0 is the next victim: using it moves the victim to slot 1.
    EXPECT_EQ(fmt_cache_movie(movie_name(0).c_str()), recs[0]);
    EXPECT_EQ(recs[0]->parsed, 1u);
    // The new name overwrites slot 1, so recs[1] now stands for NEW.MOV and no longer for M1.MP4.
    // A pointer into the cache is good only until its slot is reused.
    fmt_movie_t* fresh = fmt_cache_movie(u"D:\\NEW.MOV");
    EXPECT_EQ(fresh, recs[1]);
    EXPECT_EQ(fresh->file_type, 2u);
    EXPECT_EQ(fmt_cache_movie(movie_name(0).c_str()), recs[0]);
    // Through the command: the record comes back through the first word.
    fmt_movie_t* via_cmd = nullptr;
    EXPECT_EQ(mw_format_cmd(MW_FMT_CACHE_MOVIE, w(&via_cmd), w(u"D:\\NEW.MOV")), 0);
    EXPECT_EQ(via_cmd, fresh);
    // Image and sound rings are separate.
    fmt_image_t* img = fmt_cache_image(u"D:\\P.JPG");
    EXPECT_EQ(img->type, FMT_KIND_IMAGE);
    EXPECT_EQ(fmt_cache_image(u"D:\\P.JPG"), img);
    EXPECT_EQ(fmt_cache_sound(u"D:\\S.WAV")->file_type, 0x16u);
  });
}

TEST_F(FmtContext, CachedRecordOfAGrownFileIsParsedAgain) {
  run([] {
    fake::s().files[u"D:\\A.MP4"] = std::vector<std::uint8_t>(100);
    ASSERT_EQ(fmt_create_cache(), 0);
    fmt_movie_t* m = fmt_cache_movie(u"D:\\A.MP4");
    // Must equal the file's 100 bytes, since a size that differs from the file's makes the next
    // lookup clear the flags.
    m->fsize = 100;
    m->parsed = m->valid = 1;
    EXPECT_EQ(fmt_cache_movie(u"D:\\A.MP4")->parsed, 1u);
    // Growing from 100 to 200 bytes keeps the same record but clears parsed and valid, so whoever
    // holds the pointer has to parse again before using its fields.
    fake::s().files[u"D:\\A.MP4"].resize(200);
    EXPECT_EQ(fmt_cache_movie(u"D:\\A.MP4"), m);
    EXPECT_EQ(m->parsed, 0u);
    EXPECT_EQ(m->valid, 0u);
  });
}

TEST_F(FmtContext, CacheWithoutMemoryFails) {
  run(
      [] {
        EXPECT_EQ(fmt_create_cache(), -1);
        EXPECT_TRUE(fake::logged("fmt_create_cache: allocate HEAP fail!"));
      },
      false);
}

// A demuxer that notes its calls and parses by filling the record.
std::vector<std::string> g_calls;
int g_open_rc = 0, g_close_rc = 0;
int d_init() { return 0; }
int d_param(ctx_format_t*, std::uint32_t, VP_INT) { return -1; }
int d_open(ctx_format_t* c) {
  // The kind is logged in decimal: FMT_KIND_MOVIE is 0x20001 and shows up as "open 131073".
  g_calls.push_back("open " + std::to_string(c->kind));
  return g_open_rc;
}
int d_close(ctx_format_t*) {
  g_calls.push_back("close");
  return g_close_rc;
}
int d_process(ctx_format_t* c, std::uint32_t mode, VP_INT a, VP_INT) {
  g_calls.push_back("process " + std::to_string(mode));
  if (c->kind == FMT_KIND_MOVIE) {
    auto* m = static_cast<fmt_movie_t*>(c->record);
    // Mode 1 is the parse proper. The values set here are the ones the file information test
    // expects to get back.
    if (mode == 1) {
      m->parsed = m->valid = 1;
      m->width = 1280;
      m->height = 720;
      m->rate = 90000;
      m->scale = 3003;
      m->limit = 60000;
      m->M = 3;
      m->N = 15;
      m->idr_interval = 2;
      m->ar_x = 16;
    }
    // In mode 0x10 the word a carries a pointer to another movie record. Halving that record's
    // limit proves that the right pointer arrived: 8000 there gives 4000 here.
    if (mode == 0x10) m->limit = static_cast<fmt_movie_t*>(reinterpret_cast<void*>(a))->limit / 2;
  }
  return 0;
}
int d_func(std::uint32_t sub, VP_INT arg) {
  if (sub == MW_FMT_GET_KIND) return FMT_KIND_DEMUXER;
  if (sub == MW_FMT_PROBE_EXTENSION) return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), nullptr);
  return -1;
}
// Filled by position, so the order must follow the members of mw_format_ops; d_param fills two of
// them.
const mw_format_ops kDemux{d_init, d_param, d_param, d_open, d_close, d_process, d_func};

class FmtMediaInfo : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    g_calls.clear();
    g_open_rc = g_close_rc = 0;
  }
};

TEST_F(FmtMediaInfo, OpenParseCloseAndEveryFailure) {
  run([] {
    fmt_movie_t m{};
    m.type = FMT_KIND_MOVIE;
    EXPECT_EQ(fmt_get_media_info(&kDemux, &m, 0, 0), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"open 131073", "process 1", "close"}));
    EXPECT_EQ(m.parsed, 1u);
    EXPECT_EQ(m.p_source.handle, nullptr);  // the record does not keep the stream
    EXPECT_EQ(fmt_get_media_info(nullptr, &m, 0, 0), -1);
    g_calls.clear();
    g_open_rc = -1;
    // The four words are the parameters of fmt_get_media_info in their order: demuxer, record and
    // the two trailing arguments.
    VP_INT req[4] = {w(&kDemux), w(&m), 0, 0};
    EXPECT_EQ(mw_format_cmd(MW_FMT_GET_MEDIA_INFO, w(req), 0), -1);
    EXPECT_TRUE(fake::logged("fmt_get_media_info() fmt->open fail"));
    // A failed open skips the parse but is still followed by a close, so a demuxer's close must
    // cope with an open that did not succeed.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"open 131073", "close"}));
    g_open_rc = 0;
    g_close_rc = -1;
    // The parse itself worked here; the failing close alone turns the answer into -1.
    EXPECT_EQ(fmt_get_media_info(&kDemux, &m, 0, 0), -1);
    EXPECT_TRUE(fake::logged("fmt_get_media_info() fmt->close fail"));
    // Every context went back to the pool.
    ctx_format_t* c[4];
    // One context kept back by any of the calls above, failed ones included, would make the fourth
    // allocation return null.
    for (auto& x : c) EXPECT_NE(x = fmt_alloc_context(), nullptr);
  });
}

TEST_F(FmtMediaInfo, RunOnFileAddsTheSecondStep) {
  run([] {
    fmt_movie_t first{}, seg{};
    first.type = seg.type = FMT_KIND_MOVIE;
    first.limit = 8000;
    // The segment to be filled comes first and the recording's first file second; the second one
    // reaches the demuxer as the word a of mode 0x10.
    VP_INT args[3] = {w(&seg), w(&first), 0};
    EXPECT_EQ(mw_format_cmd(MW_FMT_RUN_ON_FILE, w(&kDemux), w(args)), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"open 131073", "process 1", "process 16", "close"}));
    // Mode 1 had set 60000; the later mode 16 step replaces it with 8000 / 2.
    EXPECT_EQ(seg.limit, 4000u);
  });
}

TEST_F(FmtMediaInfo, VideoFileInfoFromTheCache) {
  run([] {
    fmt_create_cache();
    fmt_video_info_t v{};
    v.kind = 1;
    VP_INT req[4] = {w(&kDemux), w(u"D:\\A.MP4"), w(&v), 0};
    EXPECT_EQ(mw_format_cmd(MW_FMT_GET_FILE_INFO, w(req), 0), 0);
    EXPECT_EQ(v.width, 1280u);
    EXPECT_EQ(v.height, 720u);
    EXPECT_EQ(v.duration_ms, 60000u);
    // 90000 / 3003 is about 29.97 frames a second.
    EXPECT_DOUBLE_EQ(v.frame_rate, 90000.0 / 3003);
    // M goes into the top byte, N into the next and the IDR interval into the low half: 3, 15 and
    // 2 pack to 0x030f0002.
    EXPECT_EQ(v.gop, 3u << 24 | 15u << 16 | 2u);
    EXPECT_EQ(v.ntsc, 1);
    EXPECT_EQ(v.aspect, 2);
    // Parsed once: the second request reads the cached record.
    g_calls.clear();
    EXPECT_EQ(fmt_get_file_info(req), 0);
    EXPECT_TRUE(g_calls.empty());
    // Parsed stays 1, so the demuxer is not run again; a new parse would set valid back to 1 and
    // the request would succeed.
    fmt_cache_movie(u"D:\\A.MP4")->valid = 0;
    EXPECT_EQ(fmt_get_file_info(req), -1);
    EXPECT_TRUE(fake::logged("Not a valid Video"));
    v.kind = 9;
    EXPECT_EQ(fmt_get_file_info(req), -1);
  });
}

TEST_F(FmtContext, FreeSpaceCacheFirstSetOnlyCreates) {
  run([] {
    AMP_free_space_cache_reset();
    // The 7 is a sentinel: a get that answers 0 must leave the caller's variable alone.
    std::uint32_t kb = 7;
    EXPECT_EQ(AMP_free_space_cache_get(&kb), 0);
    // The first set after a reset does not store its value, so 500 is lost and the get still
    // answers 0. The second set, 600, is the first one to be read back.
    AMP_free_space_cache_set(500);
    EXPECT_EQ(AMP_free_space_cache_get(&kb), 0);
    EXPECT_EQ(kb, 7u);
    AMP_free_space_cache_set(600);
    EXPECT_EQ(AMP_free_space_cache_get(&kb), 1);
    EXPECT_EQ(kb, 600u);
  });
}

}  // namespace
