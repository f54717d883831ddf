// Demuxer feeding steps: ring alignment, GOP header, end of sequence,
// thumbnails, misc samples and raw sound chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mw/fmt_feed.h"
#include "mw/pending.h"
#include "mw_fixture.h"

namespace {


// A source stream over a byte vector.
std::vector<std::uint8_t> g_src;
std::size_t g_pos = 0;
int g_seek_fail = 0;
int r_read(STREAM_CONTEXT*, std::uint32_t n, void* dst) {
  std::size_t k = std::min<std::size_t>(n, g_src.size() - std::min(g_pos, g_src.size()));
  if (k) std::memcpy(dst, g_src.data() + g_pos, k);
  g_pos += k;
  return static_cast<int>(k);
}
int r_seek(STREAM_CONTEXT*, std::int64_t off, int origin) {
  if (g_seek_fail) return -1;
  g_pos = origin == 1 ? g_pos + static_cast<std::size_t>(off) : static_cast<std::size_t>(off);
  return 0;
}
std::int64_t r_getpos(STREAM_CONTEXT*) { return static_cast<std::int64_t>(g_pos); }
const mw_stream_ops kSrc{nullptr, nullptr, nullptr, nullptr, nullptr, r_read, nullptr, r_seek,
                         nullptr, r_getpos, nullptr, nullptr};

class FmtFeed : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    g_src.clear();
    g_pos = 0;
    g_seek_fail = 0;
  }
  // A movie whose video object is IAV object 13 (1024-byte ring).
  static fmt_movie_t movie() {
    fmt_movie_t m{};
    auto& o = fake::iav(13);
    m.vobj_id = 13;
    m.vbits_base = o.bits_addr;
    m.vbits_limit = o.bits_addr + 1024;
    m.rate = 30000;
    m.scale = 1001;
    return m;
  }
};

TEST_F(FmtFeed, AlignmentPadsWithZerosOnlyWhenNeeded) {
  auto& o = fake::iav(13);
  o.wr_bits = 32;
  EXPECT_EQ(mw_format_cmd(MW_FMT_ALIGN_BITS, 13, 32), 0);
  EXPECT_EQ(o.wr_bits, 32u);
  o.wr_bits = 35;
  std::memset(o.bits.data() + 35, 0xee, 40);
  EXPECT_EQ(fmt_align_bits_wp(13, 32), 0);
  EXPECT_EQ(o.wr_bits, 64u);
  EXPECT_EQ(o.bits[63], 0);
  EXPECT_EQ(o.bits[64], 0xee);
}

TEST_F(FmtFeed, GopHeaderSplitsAtTheLimitAndKeepsThePointer) {
  fmt_movie_t m = movie();
  auto& o = fake::iav(13);
  o.wr_bits = 1014;  // 10 bytes before the limit
  // 1.5 frames is stored as 1 frame: 3003 ticks.
  fmt_demux_put_gop_header(&m, 1, 0, 3, 15, 4504);
  EXPECT_EQ(o.wr_bits, 1014u);
  std::vector<std::uint8_t> hdr(o.bits.begin() + 1014, o.bits.end());
  hdr.insert(hdr.end(), o.bits.begin(), o.bits.begin() + 12);
  EXPECT_EQ(std::vector<std::uint8_t>(hdr.begin(), hdr.begin() + 7), (std::vector<std::uint8_t>{0, 0, 0, 1, 0x7a, 1, 1}));
  // Unpack the bit string.
  int pos = 0;
  auto get = [&](int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((hdr[7 + pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
  };
  EXPECT_EQ(get(1), 1u);
  EXPECT_EQ(get(1), 0u);
  std::uint32_t scale = get(16) << 16;
  EXPECT_EQ(get(1), 1u);
  scale |= get(16);
  EXPECT_EQ(scale, 1001u);
  get(1);
  std::uint32_t rate = get(16) << 16;
  get(1);
  rate |= get(16);
  EXPECT_EQ(rate, 30000u);
  get(1);
  std::uint32_t t = get(16) << 16;
  get(1);
  t |= get(16);
  EXPECT_EQ(t, 3003u);
  EXPECT_EQ(get(1), 1u);
  EXPECT_EQ(get(8), 15u);
  EXPECT_EQ(get(4), 3u);
  EXPECT_EQ(get(4), 0u);
  EXPECT_EQ(pos, 120);
}

TEST_F(FmtFeed, EndOfSequenceEndsTheSoftwareDecodersJob) {
  fmt_movie_t m = movie();
  auto& o = fake::iav(13);
  o.wr_bits = 1022;
  fmt_demux_put_eos_nal(&m);
  EXPECT_EQ(o.wr_bits, 1027u);
  EXPECT_EQ(o.bits[1023], 0);
  EXPECT_EQ(o.bits[2], 0x0a);
  mw_pending_call_t c{};
  ASSERT_EQ(mw_pending_last("cavld_job_set_last_end", MW_PENDING_ANY, &c), 0);
  EXPECT_EQ(c.cmd, m.vbits_base + 2);
  m.cabac = 1;
  fmt_demux_put_eos_nal(&m);
  EXPECT_EQ(mw_pending_count("cavld_job_set_last_end", MW_PENDING_ANY), 1u);
}

TEST_F(FmtFeed, ThumbnailChecksRoomAndEveryFailure) {
  fmt_movie_t m = movie();
  auto& o = fake::iav(13);
  g_src.assign(600, 0);
  for (int i = 0; i < 100; ++i) g_src[104 + i] = static_cast<std::uint8_t>(i + 1);
  m.thm_pos = 100;
  m.thm_word = 100;
  o.wr_bits = 5;
  EXPECT_EQ(fmt_demux_feed_thumb(&m, &kSrc, nullptr), 0);
  EXPECT_EQ(o.bits[32], 1);
  EXPECT_EQ(o.bits[131], 100);
  EXPECT_EQ(o.wr_bits, 160u);
  // No room before the limit: refused, nothing written.
  o.wr_bits = 1000;
  EXPECT_EQ(fmt_demux_feed_thumb(&m, &kSrc, nullptr), -1);
  EXPECT_EQ(o.wr_bits, 1000u);
  EXPECT_TRUE(fake::logged("fmt_demux_feed_thumb(): cannot read frame, mark as invalid."));
  // A short read and a failed seek: -1 too.
  o.wr_bits = 0;
  m.thm_pos = 550;
  EXPECT_EQ(fmt_demux_feed_thumb(&m, &kSrc, nullptr), -1);
  g_seek_fail = 1;
  EXPECT_EQ(fmt_demux_feed_thumb(&m, &kSrc, nullptr), -1);
  EXPECT_TRUE(fake::logged("fmt_demux_feed_thumb() p_source->seek fail -1"));
  EXPECT_EQ(m.err, 1u);
}

TEST_F(FmtFeed, MiscSamplesAndIndexReads) {
  fmt_movie_t m{};
  auto& o = fake::iav(14);
  m.misc[0].type = 0x74657874u;  // text
  m.misc[0].obj_id = 14;
  m.misc[0].bits_base = o.bits_addr;
  m.misc[0].bits_limit = o.bits_addr + 1024;
  m.misc[0].frames = 6;
  m.misc[0].dts = 0x7ffffff0;
  m.misc[0].duration = 0x20;
  g_src = {0, 3, 'a', 'b', 'c', 0, 0};
  bits_info_t d{};
  EXPECT_EQ(feed_misc(&m, &kSrc, nullptr, 5, &d, 0), 0);
  EXPECT_EQ(d.frame_num, 7u);
  EXPECT_EQ(d.pts, 0x10u);
  EXPECT_EQ(d.start, o.bits_addr);
  EXPECT_EQ(d.size_flags, 3u << 8);
  EXPECT_EQ(o.bits[2], 'c');
  EXPECT_EQ(o.wr_desc, 1u);
  // A text sample of size 2 gives a descriptor of size 0.
  EXPECT_EQ(feed_misc(&m, &kSrc, nullptr, 2, &d, 0), 0);
  EXPECT_EQ(d.size_flags, 0u);
  EXPECT_EQ(feed_misc(&m, &kSrc, nullptr, 50, &d, 0), -1);  // read past the source
  EXPECT_TRUE(fake::logged("DEMUX feed_misc(): Detected run time err when feeding misc[0]. ptr 0"));
  EXPECT_EQ(m.err, 1u);
  std::uint8_t buf[3] = {};
  g_src = {9, 8, 7, 6, 5};
  EXPECT_EQ(fmt_idx_seek_read(&kSrc, nullptr, 3, 2, buf), 3);
  EXPECT_EQ(buf[0], 7);
  g_seek_fail = 1;
  EXPECT_EQ(fmt_idx_seek_read(&kSrc, nullptr, 3, 2, buf), -1);
  EXPECT_TRUE(fake::logged("fmt_isodemux_fw_load_v() p_idx->seek fail -1"));
}

// A sound record over IAV object 15 (frames of 256 bytes in a 1024-byte
// ring): chunks of 100 bytes from byte 44 of a 344-byte file.
fmt_sound_t sound() {
  fmt_sound_t s{};
  auto& o = fake::iav(15);
  s.obj_id = 15;
  s.bits_base = o.bits_addr;
  s.bits_limit = o.bits_addr + 1024;
  s.chunk_size = 100;
  s.data_start = 44;
  s.fsize = 44 + 300;
  return s;
}

// The bytes at a descriptor's place in the ring.
std::vector<std::uint8_t> chunk_bytes(const bits_info_t& d) {
  auto& o = fake::iav(15);
  std::size_t at = d.start - o.bits_addr;
  return {o.bits.begin() + static_cast<long>(at), o.bits.begin() + static_cast<long>(at + (d.size_flags >> 8))};
}

std::vector<std::uint8_t> src_bytes(std::size_t from, std::size_t n) {
  return {g_src.begin() + static_cast<long>(from), g_src.begin() + static_cast<long>(from + n)};
}

TEST_F(FmtFeed, RawSoundInChunksEndsWithAFullLastChunk) {
  run([] {
    fmt_sound_t s = sound();
    auto& o = fake::iav(15);
    g_src.resize(s.fsize);
    for (std::size_t i = 0; i < g_src.size(); ++i) g_src[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(fmt_auddemux_forward(&s, &kSrc, nullptr, 2), 2);
    // From the data start on, each chunk in the frame slot its descriptor names.
    EXPECT_EQ(o.desc[0].frame_num, 0u);
    EXPECT_EQ(o.desc[0].size_flags, 100u << 8);
    EXPECT_EQ(o.desc[0].start, o.bits_addr + 256);
    EXPECT_EQ(chunk_bytes(o.desc[0]), src_bytes(44, 100));
    EXPECT_EQ(o.desc[1].frame_num, 1u);
    EXPECT_EQ(o.desc[1].start, o.bits_addr + 512);
    EXPECT_EQ(chunk_bytes(o.desc[1]), src_bytes(144, 100));
    EXPECT_EQ(fmt_auddemux_forward(&s, &kSrc, nullptr, 5), 1);
    EXPECT_EQ(o.desc[2].size_flags, 100u << 8 | 1u);  // full size, marked last
    EXPECT_EQ(chunk_bytes(o.desc[2]), src_bytes(244, 100));
    EXPECT_EQ(s.next_pts, MAX_TIMESTAMP);
    EXPECT_TRUE(fake::logged("Pure sound end"));
    EXPECT_EQ(fmt_auddemux_forward(&s, &kSrc, nullptr, 5), 0);
    EXPECT_EQ(o.wr_desc, 3u);
    EXPECT_EQ(s.err, 0u);
    // The last chunk on demand.
    fmt_sound_t e = s;
    e.next_pts = 0;
    g_pos = 44 + 250;
    EXPECT_EQ(fmt_auddemux_feed_end(&e, &kSrc, nullptr), 0);
    EXPECT_EQ(o.desc[3].size_flags, 50u << 8 | 1u);
    EXPECT_EQ(chunk_bytes(o.desc[3]), src_bytes(294, 50));
    EXPECT_EQ(e.next_pts, MAX_TIMESTAMP);
    // An id that names no object is refused, not waited for.
    fmt_sound_t bad = s;
    bad.obj_id = 0x1234;
    bad.next_pts = 0;
    EXPECT_EQ(fmt_auddemux_feed_end(&bad, &kSrc, nullptr), -1);
    EXPECT_TRUE(fake::logged("ERR: iavobj update desc buffer wp API"));
  });
}

// A file shorter than its header says: the read that fails sets the error,
// hands the decoder no descriptor for it and ends the feed.
TEST_F(FmtFeed, AFailedSoundReadSetsTheErrorAndStopsTheFeed) {
  run([] {
    auto& o = fake::iav(15);
    const std::size_t d0 = o.wr_desc;  // the fake's objects live on from case to case
    g_src.assign(44 + 150, 0x22);      // half of the second chunk is missing
    fmt_sound_t s = sound();
    EXPECT_EQ(fmt_auddemux_forward(&s, &kSrc, nullptr, 5), 1);
    EXPECT_EQ(s.err, 1u);
    EXPECT_EQ(o.wr_desc, d0 + 1);
    EXPECT_EQ(s.chunks, 1u);
    EXPECT_TRUE(fake::logged("fmt_read_stream(): Detect reading error, size 64, r 32"));
    // A repeat call feeds nothing more.
    EXPECT_EQ(fmt_auddemux_forward(&s, &kSrc, nullptr, 5), 0);
    EXPECT_EQ(o.wr_desc, d0 + 1);
    // The last chunk on demand fails the same way.
    fmt_sound_t e = sound();
    e.chunks = 2;
    g_pos = 44 + 120;
    EXPECT_EQ(fmt_auddemux_feed_end(&e, &kSrc, nullptr), -1);
    EXPECT_EQ(e.err, 1u);
    EXPECT_EQ(o.wr_desc, d0 + 1);
  });
}

}  // namespace
