// The AVCHD thumbnail data file's writer and reader on the test kit: cjpeg
// pictures laid in an encoder ring, blocks checked by djpeg, the index
// entries the playlist hears, and the reader's copy into the decoder ring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsp/iavobj.h"
#include "mw/dmf.h"
#include "mw/fmt.h"
#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/kind_ops.h"
#include "mw/movie.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "stream_fixture.h"
#include "test_support/card_image.h"

namespace {

constexpr int kEnc = 5;  // encoder's thumbnail object
constexpr int kDec = 6;  // decoder's bitstream object
constexpr char16_t kTdt[] = u"D:\\AVCHD\\AVCHDTN\\THUMB.TDT";

// A small coded picture of w x h: a gradient through cjpeg.
std::vector<std::uint8_t> jpeg(int w, int h, int quality) {
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ppm += {static_cast<char>(x * 16), static_cast<char>(y * 16), static_cast<char>(x ^ y)};
  const std::string in = tsup::temp_path("thm_in.ppm"), out = tsup::temp_path("thm_out.jpg");
  tsup::write_file(in, std::vector<std::uint8_t>(ppm.begin(), ppm.end()));
  int st = -1;
  tsup::run("cjpeg -quality " + std::to_string(quality) + " -outfile " + out + " " + in, &st);
  EXPECT_EQ(st, 0);
  std::vector<std::uint8_t> b = tsup::read_file(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return b;
}

// A frame in the encoder's ring with its descriptor, as the DSP lays it.
void lay(const std::vector<std::uint8_t>& pic) {
  fake::IavObj& o = fake::iav(kEnc);
  const std::uint32_t start = o.bits_addr + static_cast<std::uint32_t>(o.wr_bits % o.bits.size());
  for (std::size_t i = 0; i < pic.size(); ++i) o.bits[(o.wr_bits + i) % o.bits.size()] = pic[i];
  o.wr_bits += pic.size();
  o.desc[o.wr_desc++ % o.desc.size()] = bits_info_t{0, 0, start, static_cast<std::uint32_t>(pic.size()) << 8 | 6};
}

struct Entry {
  std::u16string name;
  VP_INT block, size, v1, v2;
};
std::vector<Entry> g_entries;

int plist_init() { return 0; }
int plist_op(VP_INT) { return 0; }
int plist_op2(VP_INT, VP_INT) { return 0; }
int plist_func(std::uint32_t cmd, VP_INT p1, VP_INT) {
  if (cmd == 0xbd000037u) {
    std::memcpy(reinterpret_cast<char16_t*>(p1), u"00001.MPL", sizeof u"00001.MPL");
    return 0;
  }
  if (cmd == 0xbd00003bu) {
    const auto* e = reinterpret_cast<const VP_INT*>(p1);
    g_entries.push_back({reinterpret_cast<const char16_t*>(e[0]), e[1], e[2], e[3], e[4]});
    return 0;
  }
  return -1;
}
const mw_playlist_ops kPlist{plist_init, plist_op, plist_op, plist_op2, plist_op2, plist_func};

class AvchdThm : public st::StreamTest {
 protected:
  // Registered streams, the fake DMF as the AVCHD database, the playlist
  // that notes index entries, both formats started.
  static void start(fmt_movie_t& m) {
    const auto ids = register_all();
    fake::use_fake_dmf();
    dmf_vrtype_map[2] = DMF_STYPE_AVCHD;
    std::uint32_t root = 0;
    mw_set_root_index(&root);
    g_entries.clear();
    for (int id : {kEnc, kDec}) {  // the kit keeps its objects from test to test
      fake::IavObj& o = fake::iav(id);
      o.wr_desc = o.rd_desc = o.wr_bits = o.rd_bits = 0;
    }
    ASSERT_EQ(mw_playlist_cmd(0xbd000001u, reinterpret_cast<VP_INT>(&kPlist), 0), 0);
    ASSERT_EQ(fmt_avchdthmmux.init(), 0);
    ASSERT_EQ(fmt_avchdthmdemux.init(), 0);
    m = fmt_movie_t{};
    m.type = FMT_KIND_MOVIE;
    std::memcpy(m.name, u"D:\\AVCHD\\BDMV\\STREAM\\00001.MTS", sizeof u"D:\\AVCHD\\BDMV\\STREAM\\00001.MTS");
    std::memcpy(m.thm_name, kTdt, sizeof kTdt);
    m.p_thm = {ops(ids[st::FIO]), mw_stream_ctx_get()};
    m.thm_obj_id = kEnc;
    m.vobj_id = kDec;
    m.thm_val[0] = 7;
    m.thm_val[1] = -2;
  }
};

// Three thumbnails make three whole blocks; each block's picture decodes
// alone and is followed by zeros only; the index hears each block number
// with the picture's own size; the leading frame is what each call removes.
TEST_F(AvchdThm, ThreeThumbnailsMakeThreeBlocksEachEnteredInTheIndex) {
  const std::vector<std::vector<std::uint8_t>> pics = {jpeg(16, 16, 90), jpeg(24, 8, 50), jpeg(8, 8, 100)};
  run([&pics] {
    static fmt_movie_t m;
    start(m);
    int next_block = 40;
    fake::s().answer = [&next_block](const fake::Call& c) {
      if (c.who != "dmf" || c.cmd != MW_DMF_GET_COR_FILE) return 0;
      const auto* rec = reinterpret_cast<const VP_INT*>(c.p2);
      if (rec[0] != 8 || fake::narrow(reinterpret_cast<const char16_t*>(rec[3])) != "D:\\AVCHD\\BDMV\\STREAM\\00001.MTS")
        return -1;
      return next_block++;
    };
    ASSERT_EQ(m.p_thm.ops->open(m.p_thm.handle, kTdt, u"w"), 0);
    ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
    ASSERT_EQ(fmt_avchdthmmux.open(&ctx), 0);
    lay(std::vector<std::uint8_t>(40, 0x11));  // the frame the thumbnail follows
    for (std::size_t i = 0; i < pics.size(); ++i) {
      lay(pics[i]);
      EXPECT_EQ(fmt_avchdthmmux.process(&ctx, 5, 1, 0), static_cast<int>(40 + i));
      EXPECT_EQ(iavobj_check_avail_desc(kEnc), 1);
    }
    EXPECT_EQ(m.err, 0u);
    EXPECT_EQ(fmt_avchdthmmux.close(&ctx), 0);
    m.p_thm.ops->close(m.p_thm.handle);
    const std::vector<std::uint8_t> file = fake::s().files[kTdt];
    ASSERT_EQ(file.size(), 48000u);
    ASSERT_EQ(g_entries.size(), 3u);
    for (std::size_t i = 0; i < pics.size(); ++i) {
      SCOPED_TRACE(i);
      const Entry& e = g_entries[i];
      EXPECT_EQ(e.name, u"00001.MPL");
      EXPECT_EQ(e.block, static_cast<VP_INT>(40 + i));
      EXPECT_EQ(e.size, static_cast<VP_INT>(pics[i].size()));
      EXPECT_EQ(e.v1, 7);
      EXPECT_EQ(e.v2, -2);
      const auto* blk = file.data() + i * AVCHD_THM_BLOCK;
      EXPECT_TRUE(std::equal(pics[i].begin(), pics[i].end(), blk));
      for (std::size_t k = pics[i].size(); k < AVCHD_THM_BLOCK; ++k) ASSERT_EQ(blk[k], 0) << k;
      const std::string path = tsup::temp_path("thm_block.jpg");
      tsup::write_file(path, std::vector<std::uint8_t>(blk, blk + pics[i].size()));
      int st = -1;
      const std::string out = tsup::run("djpeg -pnm -outfile /dev/null " + path + " 2>&1", &st);
      EXPECT_EQ(st, 0) << out;
      EXPECT_EQ(out, "");
      std::remove(path.c_str());
    }
    mw_stream_ctx_release(m.p_thm.handle);
  });
}

// The recorder's picture context hands the writer an image record: the
// picture behind the context's main picture goes out through the record's
// stream as a block, the clip's block number comes from the DMF with the
// record's name, and the entry carries zeros for the two words; a record
// of neither kind is refused.
TEST_F(AvchdThm, AnImageContextsRecordWritesItsThumbnailAsABlock) {
  run([] {
    static fmt_movie_t m;
    start(m);
    fake::s().answer = [](const fake::Call& c) {
      if (c.who != "dmf" || c.cmd != MW_DMF_GET_COR_FILE) return 0;
      const auto* rec = reinterpret_cast<const VP_INT*>(c.p2);
      return rec[0] == 8 && fake::narrow(reinterpret_cast<const char16_t*>(rec[3])) == fake::narrow(kTdt) ? 3 : -1;
    };
    static fmt_image_t img;
    img = fmt_image_t{};
    img.type = FMT_KIND_IMAGE;
    std::memcpy(img.name, kTdt, sizeof kTdt);
    img.p_source = m.p_thm;
    img.obj_id = kEnc;
    ASSERT_EQ(img.p_source.ops->open(img.p_source.handle, kTdt, u"a"), 0);
    ctx_format_t ctx{FMT_KIND_IMAGE, &img, nullptr};
    ASSERT_EQ(fmt_avchdthmmux.open(&ctx), 0);
    const std::vector<std::uint8_t> pic = jpeg(16, 8, 80);
    lay(std::vector<std::uint8_t>(64, 0x22));  // the main picture
    lay(pic);
    EXPECT_EQ(fmt_avchdthmmux.process(&ctx, 3, 0, 0), 3);
    EXPECT_EQ(img.err, 0u);
    EXPECT_EQ(fmt_avchdthmmux.close(&ctx), 0);
    img.p_source.ops->close(img.p_source.handle);
    const std::vector<std::uint8_t> file = fake::s().files[kTdt];
    ASSERT_EQ(file.size(), std::size_t{AVCHD_THM_BLOCK});
    EXPECT_TRUE(std::equal(pic.begin(), pic.end(), file.begin()));
    ASSERT_EQ(g_entries.size(), 1u);
    EXPECT_EQ(g_entries[0].block, 3);
    EXPECT_EQ(g_entries[0].size, static_cast<VP_INT>(pic.size()));
    EXPECT_EQ(g_entries[0].v1, 0);
    EXPECT_EQ(g_entries[0].v2, 0);
    // A record that is neither a movie's nor an image's.
    static fmt_sound_t snd;
    snd = fmt_sound_t{};
    snd.type = FMT_KIND_SOUND;
    ctx_format_t other{FMT_KIND_SOUND, &snd, nullptr};
    ASSERT_EQ(fmt_avchdthmmux.open(&other), 0);
    lay(pic);
    EXPECT_EQ(fmt_avchdthmmux.process(&other, 3, 0, 0), -1);
    EXPECT_EQ(fmt_avchdthmmux.close(&other), 0);
    EXPECT_EQ(g_entries.size(), 1u);
    mw_stream_ctx_release(m.p_thm.handle);
  });
}

// The writer's refusals: a picture larger than a block is neither written
// nor cut short; a clip the database gives no block enters nothing; both
// set the error flag. A second init answers -1; a third open finds no
// instance; set and get refuse.
TEST_F(AvchdThm, WriterRefusesWhatDoesNotFitAndWhatHasNoBlock) {
  run([] {
    static fmt_movie_t m;
    start(m);
    fake::s().answer = [](const fake::Call& c) { return c.cmd == MW_DMF_GET_COR_FILE ? -1 : 0; };
    EXPECT_EQ(fmt_avchdthmmux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA avchdthmmux was inited before"));
    EXPECT_EQ(fmt_avchdthmdemux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA avchdthmdemux was inited before"));
    ASSERT_EQ(m.p_thm.ops->open(m.p_thm.handle, kTdt, u"w"), 0);
    ctx_format_t a{FMT_KIND_MOVIE, &m, nullptr}, b = a, c = a;
    ASSERT_EQ(fmt_avchdthmmux.open(&a), 0);
    ASSERT_EQ(fmt_avchdthmmux.open(&b), 0);
    EXPECT_EQ(fmt_avchdthmmux.open(&c), -1);
    EXPECT_TRUE(fake::logged("VLTA avchdthmmux has too many instances"));
    EXPECT_EQ(fmt_avchdthmmux.set(&a, 1, 0), -1);
    EXPECT_EQ(fmt_avchdthmmux.get(&a, 1, 0), -1);
    EXPECT_EQ(fmt_avchdthmmux.func(0xb3000119u, 0), -1);
    EXPECT_TRUE(fake::logged("AVCHDTHMMUX fmt_avchdthmmux_func() no such command 0xb3000119"));
    EXPECT_EQ(fmt_avchdthmmux.func(MW_FMT_GET_KIND, 0), 1);
    EXPECT_EQ(fmt_avchdthmdemux.func(MW_FMT_GET_KIND, 0), 2);

    // No thumbnail behind the leading frame: nothing written.
    lay(std::vector<std::uint8_t>(40, 0x11));
    EXPECT_EQ(fmt_avchdthmmux.process(&a, 5, 1, 0), -1);
    EXPECT_EQ(m.err, 1u);
    // A descriptor claiming more than a block: too big (the recorder may
    // code it again smaller).
    m.err = 0;
    fake::IavObj& o = fake::iav(kEnc);
    o.desc[o.wr_desc++ % o.desc.size()] = bits_info_t{0, 0, o.bits_addr, (AVCHD_THM_BLOCK + 1) << 8 | 6};
    EXPECT_EQ(fmt_avchdthmmux.process(&a, 5, 1, 0), FMT_ERR_TOO_BIG);
    EXPECT_EQ(m.err, 1u);
    EXPECT_TRUE(fake::logged("thumbnail of 16001 bytes does not fit a block"));
    EXPECT_TRUE(fake::s().files[kTdt].empty());
    // A picture the database has no block for: written, entered nowhere.
    m.err = 0;
    lay(jpeg(8, 8, 75));
    EXPECT_EQ(fmt_avchdthmmux.process(&a, 5, 1, 0), -1);
    EXPECT_EQ(m.err, 1u);
    EXPECT_TRUE(g_entries.empty());
    EXPECT_EQ(fmt_avchdthmmux.close(&a), 0);
    EXPECT_EQ(fmt_avchdthmmux.close(&b), 0);
    EXPECT_EQ(fmt_avchdthmmux.open(&c), 0);  // the instances came back
    EXPECT_EQ(fmt_avchdthmmux.close(&c), 0);
    EXPECT_EQ(fmt_avchdthmmux.close(&c), -1);
    m.p_thm.ops->close(m.p_thm.handle);
    mw_stream_ctx_release(m.p_thm.handle);
  });
}

// The reader copies only the index's size of the block, at the decoder's
// 32-byte aligned write pointer; block numbers over 65535 count by their
// low 16 bits; a size past the block or the ring's room, and a missing
// file, set the error flag or refuse the open, and copy nothing.
TEST_F(AvchdThm, ReaderCopiesTheIndexedSizeOfTheBlockIntoTheDecoderRing) {
  run([] {
    static fmt_movie_t m;
    start(m);
    std::vector<std::uint8_t>& file = fake::s().files[kTdt];
    file.assign(3 * AVCHD_THM_BLOCK, 0);
    for (std::uint32_t k = 0; k < AVCHD_THM_BLOCK; ++k) file[AVCHD_THM_BLOCK + k] = static_cast<std::uint8_t>(k * 7 + 1);
    std::uint32_t size = 300;
    std::vector<VP_INT> keys;
    fake::s().answer = [&size, &keys](const fake::Call& c) {
      if (c.cmd != MW_DMF_GET_THUMB_BLOCKINFO) return 0;
      const auto* rec = reinterpret_cast<const VP_INT*>(c.p2);
      keys.push_back(rec[0]);
      *reinterpret_cast<std::uint32_t*>(rec[1]) = size;
      *reinterpret_cast<std::int16_t*>(rec[2]) = 3;
      *reinterpret_cast<std::int16_t*>(rec[3]) = -4;
      return 0;
    };
    ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
    m.err = 5;
    ASSERT_EQ(fmt_avchdthmdemux.open(&ctx), 0);
    EXPECT_EQ(m.err, 0u);
    fake::IavObj& o = fake::iav(kDec);
    o.wr_bits = 5;  // the copy starts at the next 32-byte boundary
    std::memset(o.bits.data(), 0xee, o.bits.size());
    m.thm_block = 0x10001;
    EXPECT_EQ(fmt_avchdthmdemux.process(&ctx, 3, 0, 0), 0);
    EXPECT_EQ(m.err, 0u);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], 1);
    EXPECT_EQ(m.thm_bytes, 300u);
    EXPECT_EQ(m.thm_val[0], 3);
    EXPECT_EQ(m.thm_val[1], -4);
    EXPECT_EQ(o.wr_bits, 32u + 300u);
    EXPECT_TRUE(std::equal(o.bits.begin() + 32, o.bits.begin() + 332, file.begin() + AVCHD_THM_BLOCK));
    EXPECT_EQ(o.bits[332], 0xee);  // nothing past the indexed size

    struct Case {
      std::uint32_t block, size;
      const char* why;
    };
    for (const Case& k : {Case{1, AVCHD_THM_BLOCK + 1, "past the block"}, Case{1, 1000, "past the ring's room"},
                          Case{1, 0, "no entry"}, Case{3, 10, "past the file's end"}}) {
      SCOPED_TRACE(k.why);
      m.err = 0;
      o.wr_bits = o.rd_bits = 0;
      size = k.size;
      m.thm_block = k.block;
      EXPECT_EQ(fmt_avchdthmdemux.process(&ctx, 3, 0, 0), 0);
      EXPECT_EQ(m.err, 1u);
      EXPECT_EQ(o.wr_bits, 0u);
    }
    EXPECT_EQ(fmt_avchdthmdemux.close(&ctx), 0);

    // A missing file: the open refuses and keeps no instance.
    std::memcpy(m.thm_name, u"D:\\NONE.TDT", sizeof u"D:\\NONE.TDT");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fmt_avchdthmdemux.open(&ctx), -1);
    EXPECT_TRUE(fake::logged("fmt_exifdemux_open(): p_strio_new->open(D:\\NONE.TDT) fail."));
    EXPECT_FALSE(fake::logged("VLTA exifdemux fmt has too many instances"));
    mw_stream_ctx_release(m.p_thm.handle);
  });
}

}  // namespace
