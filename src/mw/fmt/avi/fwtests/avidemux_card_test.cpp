// The AVI demuxer on the simulated board: files the AVI muxer wrote on FAT
// card images played through the demuxer into a decoder task, the fed
// stream read by fed_read.py and decoded by ffmpeg against the source's
// pictures; trick play, time search and thumbnails; damaged and foreign
// files refused with a message, never a read outside a buffer (ASan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "card_insert.h"
#include "fw_harness.h"
#include "iso_feeder.h"
#include "iso_play.h"
#include "mw/amp.h"
#include "mw/fmt_avi.h"
#include "mw/fmt_avidemux.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/stream.h"
#include "test_support/campaign.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;

void require_tools() {
  for (const char* tool : {"mkfs.fat", "mcopy", "ffmpeg", "ffprobe"}) tsup::require_tool(tool);
  tsup::require_tool(tsup::python3());
}

const isofeed::Fixture& fixture(double seconds, std::uint32_t rate = 30000) {
  static std::map<std::pair<double, std::uint32_t>, isofeed::Fixture> made;
  auto it = made.find({seconds, rate});
  if (it != made.end()) return it->second;
  std::string err;
  std::string dir = isofeed::cached_fixture(LUMORA_TOOLS_DIR, seconds, rate, 1001, false,
                                            {"ffmpeg -v error -i src.h264 -map 0:v -f framemd5 src.framemd5"}, &err);
  isofeed::Fixture fx;
  EXPECT_NE(dir, "") << err;
  EXPECT_TRUE(isofeed::load_fixture(dir, rate, 1001, false, &fx)) << dir;
  return made.emplace(std::make_pair(seconds, rate), fx).first->second;
}

std::string card(const std::string& name, unsigned cluster) {
  std::string img = temp_path(name);
  std::remove(img.c_str());
  int st = 0;
  const unsigned mib = cluster <= 512 ? 64 : cluster <= 4096 ? 128 : 256;
  const int fat = cluster <= 512 ? 32 : 16;
  std::string out = run("mkfs.fat -C -F " + std::to_string(fat) + " -S 512 -s " + std::to_string(cluster / 512) +
                            " -n AVIDEMUX " + img + " " + std::to_string(mib * 1024),
                        &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

fwh::Options options() {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = 1800 * sim::kSec;
  return o;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

struct Shape {
  bool front = true;
  std::uint32_t riff_limit = 0xffffffffu;
  bool audio = true;
};

// The hash column of framemd5 lines.
std::vector<std::string> md5s(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto comma = line.rfind(',');
    if (comma != std::string::npos) out.push_back(line.substr(comma + 1));
  }
  return out;
}

std::vector<std::string> source_md5s(const isofeed::Fixture& fx) { return md5s(tsup::read_text(fx.dir + "/src.framemd5")); }

// The pictures a fed stream decodes to; `in_fed_order` decodes each stretch
// up to an end of sequence on its own.
std::vector<std::string> fed_md5s(const std::vector<std::uint8_t>& video, const std::string& tag, fedread::Read* read,
                                  bool in_fed_order = false) {
  const std::string fed = temp_path("avifed_" + tag + ".h264"), plain = fed + ".plain";
  *read = fedread::run(video, fed, plain);
  std::vector<std::string> got;
  auto decode = [&](const std::string& f) {
    int st = 0;
    const std::string out = f + ".md5";
    std::string err = run("ffmpeg -v error -y -f h264 -i " + f + " -f framemd5 " + out + " 2>&1", &st);
    EXPECT_EQ(st, 0) << err;
    for (const std::string& h : md5s(tsup::read_text(out))) got.push_back(h);
    std::remove(out.c_str());
  };
  if (!in_fed_order) {
    decode(plain);
  } else {
    const std::vector<std::uint8_t> bytes = tsup::read_file(plain);
    const std::string part = plain + ".part";
    // The stream's parameter sets (in its IDR pictures), which a decoder
    // keeps for the lone I pictures after them.
    auto unit_at = [&](std::size_t i) {
      return i + 5 <= bytes.size() && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1
                 ? bytes[i + 4] & 0x1f
                 : -1;
    };
    std::vector<std::uint8_t> sets;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const int t = unit_at(i);
      if (t != 7 && t != 8) continue;
      std::size_t e = i + 4;
      while (e < bytes.size() && unit_at(e) < 0) ++e;
      sets.insert(sets.end(), bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(e));
      if (t == 8) break;
      i = e - 1;
    }
    std::size_t from = 0;
    for (std::size_t i = 0; i + 5 <= bytes.size(); ++i) {
      if (unit_at(i) != 10) continue;
      std::vector<std::uint8_t> piece(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(i + 5));
      bool has_sps = false;
      for (std::size_t k = 0; k + 5 <= piece.size() && !has_sps; ++k)
        has_sps = piece[k] == 0 && piece[k + 1] == 0 && piece[k + 2] == 0 && piece[k + 3] == 1 && (piece[k + 4] & 0x1f) == 7;
      if (!has_sps) piece.insert(piece.begin(), sets.begin(), sets.end());
      EXPECT_TRUE(tsup::write_file(part, piece));
      decode(part);
      from = i + 5;
    }
    std::remove(part.c_str());
  }
  for (const std::string& f : {fed, plain}) std::remove(f.c_str());
  return got;
}

struct Clip {
  std::string img, file;  // the card and a host copy of CLIP0001.AVI
  isofeed::Result res;
  std::string console;
};

// A recording of the fixture by the AVI muxer onto a new card.
Clip record(const std::string& tag, const isofeed::Fixture& fx, const Shape& sh, unsigned cluster = 32768) {
  Clip c;
  c.img = card(tag + ".img", cluster);
  isofeed::Options opt;
  opt.ops = &fmt_avimux;
  opt.name = u"D:\\CLIP0001.AVI";
  opt.audio = sh.audio;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(c.img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_RIFF_LIMIT, sh.riff_limit), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HEADER_AT_CLOSE, sh.front ? 1 : 0), 0);
        c.res = isofeed::record(fx, opt);
      },
      options());
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(c.res.close, 0) << tail(r.console);
  c.console = r.console;
  c.file = temp_path(tag + ".avi");
  std::remove(c.file.c_str());
  int st = 0;
  std::string said = tsup::mtools("mcopy -n ::CLIP0001.AVI " + c.file, c.img, &st);
  EXPECT_EQ(st, 0) << said;
  return c;
}

// A boot with the card in drive D running `body`.
fwh::Run on_card(const std::string& img, const std::function<void()>& body) {
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(img));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        body();
      },
      options());
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  return r;
}

isoplay::Played play(const std::string& img, const std::u16string& name,
                     const std::function<void(ctx_format_t&, isoplay::Played&)>& drive = nullptr) {
  isoplay::Played p;
  const fwh::Run r = on_card(img, [&] { isoplay::play(name, p, drive, false, nullptr, fmt_avidemux); });
  p.console = tail(r.console);
  return p;
}

// ffprobe's packets of one stream: {pos, size} in file order.
std::vector<std::pair<std::uint64_t, std::uint32_t>> packets(const std::string& file, const char* stream) {
  int st = 0;
  const std::string out = run("ffprobe -v error -select_streams " + std::string(stream) +
                                  " -show_entries packet=pos,size -of csv=p=0 " + file + " 2>&1",
                              &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    const auto comma = l.find(',');
    if (comma == std::string::npos) continue;
    v.emplace_back(std::stoull(l.substr(comma + 1)), static_cast<std::uint32_t>(std::stoul(l.substr(0, comma))));
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Every video picture and audio chunk fed in order as the source's: the
// fed stream decodes to the fixture's pictures, the audio descriptors are
// ffprobe's audio packets one for one (bytes, numbers, the end flag on the
// last), and the media information agrees with ffprobe.
void expect_normal_play(const Clip& c, const isofeed::Fixture& fx, const std::string& tag, bool audio) {
  const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI");
  ASSERT_GE(p.last, 0) << p.console;
  EXPECT_EQ(p.m.err, 0u);
  EXPECT_EQ(p.m.valid, 1u);
  EXPECT_EQ(p.m.vcfno, c.res.vcfno);
  EXPECT_EQ(p.m.width, 1280u);
  EXPECT_EQ(p.m.height, 720u);
  EXPECT_EQ(p.m.rate, 30000u);
  EXPECT_EQ(p.m.scale, 1001u);
  EXPECT_EQ(p.m.M, 3u);
  EXPECT_EQ(p.m.N, 15u);
  EXPECT_EQ(p.m.idr_interval, 2u);
  fedread::Read said;
  std::vector<std::string> want = source_md5s(fx);
  want.resize(c.res.vcfno);
  EXPECT_EQ(fed_md5s(p.video, tag, &said), want);
  EXPECT_EQ(said.pictures, static_cast<int>(c.res.vcfno)) << said.said;
  fedread::expect_gops(said, 1001, 30000, 15, 3, 30, c.res.vcfno);
  EXPECT_EQ(said.eos, 1) << said.said;
  if (!audio) {
    EXPECT_TRUE(p.audio.empty());
    EXPECT_EQ(p.m.audio_fmt, 0u);
    return;
  }
  EXPECT_EQ(p.m.audio_fmt, 0xffu);
  EXPECT_EQ(p.m.sample_rate, 48000u);
  EXPECT_EQ(p.m.channels, 2u);
  const auto pk = packets(c.file, "a:0");
  ASSERT_EQ(p.audio.size(), pk.size());
  ASSERT_EQ(pk.size(), c.res.acfno);
  const std::vector<std::uint8_t> bytes = tsup::read_file(c.file);
  for (std::size_t k = 0; k < pk.size(); ++k) {
    const isodec::AudioFrame& f = p.audio[k];
    EXPECT_EQ(f.words[0], k);
    EXPECT_EQ(f.words[3] & 7u, k + 1 == pk.size() ? 1u : 0u) << k;
    // ffprobe counts the chunk's padding, the index the frame alone.
    ASSERT_EQ(fmt_avi_pad4(static_cast<std::uint32_t>(f.bytes.size())), pk[k].second) << k;
    // ffprobe's pos is the chunk payload's.
    EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), bytes.begin() + static_cast<long>(pk[k].first))) << k;
  }
}

}  // namespace

// Files of both header placements, one with an AVIX extension and one
// without sound play back frame for frame as the source, sound chunk for
// chunk as ffprobe lists the file's packets.
TEST(AviDemuxCard, MuxedFilesPlayFrameForFrameAndChunkForChunk) {
  require_tools();
  struct Case {
    const char* tag;
    double seconds;
    Shape shape;
    unsigned cluster;
  };
  const Case cases[] = {
      {"front", 2, {true, 0xffffffffu, true}, 4096},
      {"reserved", 2, {false, 0xffffffffu, true}, 32768},
      {"avix", 6, {true, 1, true}, 32768},
      {"video_only", 2, {true, 0xffffffffu, false}, 512},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tag);
    const isofeed::Fixture& fx = fixture(k.seconds);
    Clip c = record(std::string("avidemux_") + k.tag, fx, k.shape, k.cluster);
    ASSERT_EQ(c.res.open, 0);
    expect_normal_play(c, fx, k.tag, k.shape.audio);
    std::remove(c.file.c_str());
    std::remove(c.img.c_str());
  }
}

// Trick play and time search of a recorded file (M 3, N 15, an IDR picture
// every 30 of its 60): forward at 30 feeds the IDR pictures alone, each
// with an end of sequence; backward at 15 from the end every I and IDR
// picture in reverse; backward at 30 the IDR pictures in reverse; a time
// search finds the first and last frames at the ends and the frame within
// half a frame; thumbnails decode to the key picture at or before a time.
TEST(AviDemuxCard, TrickPlayTimeSearchAndThumbnails) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2);
  Clip c = record("avidemux_trick", fx, {}, 32768);
  ASSERT_EQ(c.res.open, 0);
  ASSERT_EQ(c.res.vcfno, 60u);
  const std::vector<std::string> src = source_md5s(fx);
  auto pump = [](ctx_format_t& ctx, isoplay::Played& p, std::uint32_t cmd) {
    fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
    for (int calls = 0; calls < 1000 && m.vdts != MAX_TIMESTAMP; ++calls) {
      p.last = fmt_avidemux.process(&ctx, cmd, 4, 0);
      if (p.last < 0) break;
      dly_tsk(1);
    }
  };
  fedread::Read said;
  {
    SCOPED_TRACE("forward at 30");
    const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      pump(ctx, pl, 1u << 16 | 30);
    });
    ASSERT_GE(p.last, 0) << p.console;
    EXPECT_TRUE(p.audio.empty());
    EXPECT_EQ(fed_md5s(p.video, "fwidr", &said, true), std::vector<std::string>({src[0], src[30]})) << said.said;
    EXPECT_EQ(said.eos, 2) << said.said;
  }
  {
    // I pictures need a speed of at most N, P and B pictures one of at
    // most M: between N and P only the IDR pictures are fed.
    SCOPED_TRACE("forward at 20");
    const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      pump(ctx, pl, 1u << 16 | 20);
    });
    ASSERT_GE(p.last, 0) << p.console;
    EXPECT_TRUE(p.audio.empty());
    EXPECT_EQ(fed_md5s(p.video, "fw20", &said, true), std::vector<std::string>({src[0], src[30]})) << said.said;
    EXPECT_EQ(said.pictures, 2) << said.said;
  }
  const std::int64_t last = static_cast<std::int64_t>(60 * 3003.0);
  {
    SCOPED_TRACE("backward at 15");
    const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      ASSERT_EQ(fmt_avidemux.process(&ctx, 14, static_cast<VP_INT>(last), 0), 0);
      ASSERT_EQ(fmt_avidemux.process(&ctx, 12, 15, 0), 0);
      pump(ctx, pl, 2u << 16 | 15);
    });
    ASSERT_GE(p.last, 0) << p.console;
    EXPECT_TRUE(p.audio.empty());
    // Each lone picture decoded on its own, in the order fed (the I
    // pictures with the IDR pictures' parameter sets, as the DSP keeps them).
    EXPECT_EQ(fed_md5s(p.video, "bwi", &said, true), std::vector<std::string>({src[45], src[30], src[15], src[0]}))
        << said.said;
    EXPECT_EQ(said.eos, 4) << said.said;
    EXPECT_NE(p.console.find("video end, vno 0"), std::string::npos);
  }
  {
    SCOPED_TRACE("backward at 30");
    const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      ASSERT_EQ(fmt_avidemux.process(&ctx, 14, static_cast<VP_INT>(last), 0), 0);
      ASSERT_EQ(fmt_avidemux.process(&ctx, 12, 30, 0), 0);
      pump(ctx, pl, 2u << 16 | 30);
    });
    ASSERT_GE(p.last, 0) << p.console;
    EXPECT_EQ(fed_md5s(p.video, "bwidr", &said, true), std::vector<std::string>({src[30], src[0]})) << said.said;
  }
  {
    SCOPED_TRACE("backward between N and P");
    const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      ASSERT_EQ(fmt_avidemux.process(&ctx, 14, static_cast<VP_INT>(last), 0), 0);
      ASSERT_EQ(fmt_avidemux.process(&ctx, 12, 20, 0), 0);
      EXPECT_EQ(fmt_avidemux.process(&ctx, 2u << 16 | 20, 4, 0), -1);
      EXPECT_EQ(fmt_avidemux.process(&ctx, 5, 4, 0), -1) << "the error stays";
      pl.last = 0;
    });
    EXPECT_NE(p.console.find("fmt_avidemux_backward_idr(): jump_gap == 0!!"), std::string::npos);
  }
  {
    SCOPED_TRACE("time search");
    struct Find {
      std::int64_t t;
      std::uint32_t vno;
    };
    std::vector<Find> found;
    play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
      avidemux_local_ctx_t* lc = static_cast<avidemux_local_ctx_t*>(ctx.instance);
      ASSERT_EQ(fmt_avidemux.process(&ctx, 13, 0, 0), 0);
      found.push_back({0, m.vno});
      // The picture types the window holds: IDR P B B P B B ..., the I
      // picture of each GOP shown 15 after the IDR picture.
      std::string types;
      for (std::uint32_t v = 0; v < 20; ++v) types += std::to_string(avidemux_type(avidemux_v_word(lc, &m, v)));
      EXPECT_EQ(types, "13443443443442443443");
      // Each frame's own time, and a quarter frame off it.
      for (std::uint32_t v : {0u, 1u, 2u, 29u, 30u, 31u, 58u, 59u}) {
        ASSERT_TRUE(avidemux_in_v(lc, v));
        const std::int64_t t = avidemux_v_time(lc, &m, v);
        ASSERT_EQ(fmt_avidemux.process(&ctx, 13, static_cast<VP_INT>(t + 750), 0), 0);
        found.push_back({t + 750, m.vno});
        EXPECT_EQ(m.vno, v) << t;
        EXPECT_EQ(m.vdts, 0u);
      }
      ASSERT_EQ(fmt_avidemux.process(&ctx, 14, static_cast<VP_INT>(100 * 3003), 0), 0);
      EXPECT_EQ(m.vno, 59u) << "past the end: the last frame";
      pl.last = 0;
    });
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].vno, 0u) << "before the first frame: frame 0";
  }
  {
    SCOPED_TRACE("thumbnail");
    const std::int64_t t = static_cast<std::int64_t>(41 * 3003.0);
    const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
      m.cabac = 1;
      pl.last = fmt_avidemux.process(&ctx, 3, static_cast<VP_INT>(t), 0);
      EXPECT_GT(m.idr_total, 0u);
    });
    ASSERT_EQ(p.last, 0) << p.console;
    const std::string f = temp_path("avithumb.h264");
    std::vector<std::uint8_t> v = p.video;
    ASSERT_TRUE(tsup::write_file(f, v));
    int st = 0;
    std::string err = run("ffmpeg -v error -y -f h264 -i " + f + " -f framemd5 " + f + ".md5 2>&1", &st);
    EXPECT_EQ(st, 0) << err;
    // 41 frames in: the IDR picture at 30 is the key picture before it.
    EXPECT_EQ(md5s(tsup::read_text(f + ".md5")), std::vector<std::string>({src[30]}));
    std::remove(f.c_str());
    std::remove((f + ".md5").c_str());
  }
  std::remove(c.file.c_str());
  std::remove(c.img.c_str());
}

// Slow backward play from the end feeds the stretches between key pictures
// last first, each whole from its I or IDR picture and closed by an end of
// sequence; the audio resume feeds from the chunk of the time on, at least
// 50 chunks, each the file's packet; the media information agrees with
// ffprobe.
TEST(AviDemuxCard, SlowBackwardAudioResumeAndMediaInformation) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2);
  Clip c = record("avidemux_slow", fx, {}, 32768);
  ASSERT_EQ(c.res.open, 0);
  ASSERT_EQ(c.res.vcfno, 60u);
  const std::int64_t last = static_cast<std::int64_t>(60 * 3003.0);
  {
    SCOPED_TRACE("backward at 1");
    const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
      ASSERT_EQ(fmt_avidemux.process(&ctx, 14, static_cast<VP_INT>(last), 0), 0);
      ASSERT_EQ(fmt_avidemux.process(&ctx, 12, 1, 0), 0);
      for (int calls = 0; calls < 1000 && m.vdts != MAX_TIMESTAMP; ++calls) {
        pl.last = fmt_avidemux.process(&ctx, 2u << 16 | 1, 4, 0);
        if (pl.last < 0) break;
        dly_tsk(1);
      }
    });
    ASSERT_GE(p.last, 0) << p.console;
    EXPECT_TRUE(p.audio.empty());
    fedread::Read said;
    const std::string fed = temp_path("avifed_slow.h264");
    said = fedread::run(p.video, fed, fed + ".plain");
    std::remove(fed.c_str());
    std::remove((fed + ".plain").c_str());
    EXPECT_EQ(said.pictures, 60) << said.said;
    EXPECT_EQ(said.eos, 4) << said.said;
    std::vector<std::uint32_t> times;
    for (const auto& g : said.gops) times.push_back(g[4] / 3003);
    // Each stretch's header carries its first picture's time: picture k
    // shows at (k + 1) frames.
    EXPECT_EQ(times, std::vector<std::uint32_t>({46, 31, 16, 1})) << said.said;
  }
  {
    SCOPED_TRACE("audio resume");
    const auto pk = packets(c.file, "a:0");
    const std::vector<std::uint8_t> bytes = tsup::read_file(c.file);
    const std::int64_t t = 30 * 3003;
    const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
      ASSERT_EQ(fmt_avidemux.process(&ctx, 13, static_cast<VP_INT>(t), 0), 0);
      pl.last = fmt_avidemux.process(&ctx, 10, static_cast<VP_INT>(t), 0);
    });
    ASSERT_EQ(p.last, 0) << p.console;
    // 1920 ticks a chunk of 1024 samples at 48 kHz, 0 the first chunk's time.
    const std::uint32_t first = static_cast<std::uint32_t>(t / 1920.0 + 1.0);
    // From that chunk 50 on, or to the last chunk nearer the end, flagged.
    const std::size_t want = std::min<std::size_t>(51, pk.size() - first);
    ASSERT_EQ(p.audio.size(), want);
    EXPECT_EQ(p.audio.back().words[3] & 7u, want < 51 ? 1u : 0u);
    for (std::size_t k = 0; k < p.audio.size(); ++k) {
      const isodec::AudioFrame& f = p.audio[k];
      const std::uint32_t n = first + static_cast<std::uint32_t>(k);
      ASSERT_LT(n, pk.size());
      EXPECT_EQ(f.words[0], n);
      EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), bytes.begin() + static_cast<long>(pk[n].first))) << k;
    }
  }
  {
    SCOPED_TRACE("media information");
    media_info_t info{};
    int r = -1;
    on_card(c.img, [&] { r = AMP_get_media_info(u"D:\\CLIP0001.AVI", &info); });
    ASSERT_EQ(r, 0);
    int st = 0;
    const std::string probe = run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,duration "
                                  "-of default=nw=1 " + c.file + " 2>&1", &st);
    EXPECT_EQ(probe, "width=" + std::to_string(info.width) + "\nheight=" + std::to_string(info.height) +
                         "\nduration=" + std::to_string(info.duration_ms / 1000) + "." +
                         std::to_string(1000 + info.duration_ms % 1000).substr(1) + "000\n");
    EXPECT_NEAR(info.frame_rate, 30000.0 / 1001, 1e-6);
  }
  std::remove(c.file.c_str());
  std::remove(c.img.c_str());
}

// At 59.94 frames a second (1501.5 ticks a frame) the window's times step
// 1501 and 1502 ticks in turn, two frames exactly 3003: an IDR period of 30
// frames spans 45045 ticks, and play feeds every picture as the source's.
TEST(AviDemuxCard, At5994TheFramesTakeTurnsOf1501And1502Ticks) {
  require_tools();
  const isofeed::Fixture& fx = fixture(1, 60000);
  Clip c = record("avidemux_5994", fx, {}, 32768);
  ASSERT_EQ(c.res.open, 0);
  ASSERT_GE(c.res.vcfno, 60u);
  std::vector<std::int64_t> idr;
  const isoplay::Played p = play(c.img, u"D:\\CLIP0001.AVI", [&](ctx_format_t& ctx, isoplay::Played& pl) {
    fmt_movie_t& m = *static_cast<fmt_movie_t*>(ctx.record);
    avidemux_local_ctx_t* lc = static_cast<avidemux_local_ctx_t*>(ctx.instance);
    ASSERT_EQ(fmt_avidemux.process(&ctx, 13, 0, 0), 0);
    EXPECT_EQ(m.vdelta, 1501.5);
    for (std::uint32_t v : {0u, 30u}) idr.push_back(avidemux_v_time(lc, &m, v));
    for (int calls = 0; calls < 10000 && !(m.vdts == MAX_TIMESTAMP && m.adts == MAX_TIMESTAMP); ++calls) {
      pl.last = fmt_avidemux.process(&ctx, 5, 8, 0);
      if (pl.last < 0) break;
      if (pl.last == 0) dly_tsk(1);
    }
  });
  ASSERT_GE(p.last, 0) << p.console;
  ASSERT_EQ(idr.size(), 2u);
  EXPECT_EQ(idr[1] - idr[0], 45045);
  fedread::Read said;
  std::vector<std::string> want = source_md5s(fx);
  want.resize(c.res.vcfno);
  EXPECT_EQ(fed_md5s(p.video, "5994", &said), want);
  std::remove(c.file.c_str());
  std::remove(c.img.c_str());
}

namespace {

std::uint32_t rle(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
void wle(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::size_t find(const std::vector<std::uint8_t>& b, const char* s, std::size_t from = 0) {
  const auto it = std::search(b.begin() + static_cast<long>(from), b.end(), s, s + std::strlen(s));
  return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

void put_file(const char16_t* name, const std::vector<std::uint8_t>& b) {
  const mw_stream_ops* sops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&sops));
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  sops->open(h, name, u"w");
  sops->write(h, static_cast<std::uint32_t>(b.size()), b.data());
  sops->close(h);
  mw_stream_ctx_release(h);
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&sops), 0);
}

// Opens the file, asks its media information, plays a few calls from a
// time search, closes. The first result that failed, or 0.
struct Outcome {
  int info = 0, play = 0;
  bool valid = false;
};
Outcome try_file(const char16_t* name) {
  Outcome o;
  isodec::Decoder dec;
  EXPECT_TRUE(dec.start());
  fmt_movie_t m{};
  m.type = FMT_KIND_MOVIE;
  std::memcpy(m.name, name, (std::char_traits<char16_t>::length(name) + 1) * 2);
  STREAM_CONTEXT src{}, idx{};
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_source.ops));
  mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_fio, reinterpret_cast<VP_INT>(&m.p_idx.ops));
  m.p_source.handle = &src;
  m.p_idx.handle = &idx;
  dec.attach(&m);
  ctx_format_t ctx{FMT_KIND_MOVIE, &m, nullptr};
  if (fmt_avidemux.open(&ctx) == 0) {
    o.info = fmt_avidemux.process(&ctx, 1, 0, 0);
    o.valid = m.valid != 0;
    if (o.info == 0) {
      for (int calls = 0; calls < 40 && o.play >= 0 && !(m.vdts == MAX_TIMESTAMP && m.adts == MAX_TIMESTAMP); ++calls) {
        o.play = fmt_avidemux.process(&ctx, 5, 8, 0);
        dly_tsk(1);
      }
      if (o.play >= 0) o.play = fmt_avidemux.process(&ctx, 13, static_cast<VP_INT>(20 * 3003), 0);
      if (o.play >= 0) o.play = fmt_avidemux.process(&ctx, 1u << 16 | 30, 4, 0);
      if (o.play >= 0) o.play = fmt_avidemux.process(&ctx, 14, static_cast<VP_INT>(50 * 3003), 0);
      if (o.play >= 0) o.play = fmt_avidemux.process(&ctx, 2u << 16 | 15, 4, 0);
      if (o.play >= 0) o.play = fmt_avidemux.process(&ctx, 2u << 16 | 2, 8, 0);
      if (o.play >= 0) o.play = fmt_avidemux.process(&ctx, 10, static_cast<VP_INT>(30 * 3003), 0);
      if (o.play >= 0) o.play = fmt_avidemux.process(&ctx, 3, static_cast<VP_INT>(40 * 3003), 0);
    }
    fmt_avidemux.close(&ctx);
  }
  dec.finish();
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_source.ops), 0);
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&m.p_idx.ops), 0);
  return o;
}

}  // namespace

// Damaged and foreign files: each is refused with its message and -1, and
// nothing is read outside a buffer; an unknown top-level chunk is skipped
// by its size and the file plays.
TEST(AviDemuxCard, DamagedAndForeignFilesAreRefusedWithAMessage) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2);
  Clip c = record("avidemux_bad", fx, {}, 4096);
  ASSERT_EQ(c.res.open, 0);
  const std::vector<std::uint8_t> good = tsup::read_file(c.file);
  ASSERT_GT(good.size(), 4096u);
  const std::size_t cdet = find(good, "CDET"), ix00 = find(good, "ix00"), info = find(good, "INFO");
  ASSERT_NE(cdet, std::string::npos);
  ASSERT_NE(ix00, std::string::npos);
  ASSERT_NE(info, std::string::npos);
  // An AVI file ffmpeg made of the same source (no private chunk).
  const std::string foreign = temp_path("avidemux_ffmpeg.avi");
  int st = 0;
  std::string said =
      run("ffmpeg -v error -y -f h264 -r 30000/1001 -i " + fx.dir + "/src.h264 -c copy -f avi " + foreign + " 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  struct Bad {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* message;  // "" when the file stays valid
    bool info_fails;      // else the play does
  };
  const std::vector<Bad> cases = {
      {"truncated in the header", [](auto& b) { b.resize(700); }, "is not valid", true},
      // Cut short, it plays its whole pictures (below).
      {"truncated in the data", [](auto& b) { b.resize(b.size() / 2); }, "", false},
      {"truncated inside the first picture",
       [&](auto& b) { b.resize(find(b, "movi") + rle(b, ix00 + 32) + 10); }, "is not valid", true},
      {"size-0 chunk", [&](auto& b) { wle(b, info - 4, 0); }, "of size 0", true},
      {"rate 0", [&](auto& b) { wle(b, cdet + 20, 0); }, "is not valid", true},
      {"K 0", [&](auto& b) { std::fill(b.begin() + static_cast<long>(cdet + 40), b.begin() + static_cast<long>(cdet + 44), 0); },
       "is not valid", true},
      {"K past the chunk", [&](auto& b) { b[cdet + 40] = 0x7f; }, "is not valid", true},
      {"unknown top-level chunk", [&](auto& b) { std::memcpy(&b[info - 8], "ZZZZ", 4); }, "", false},
      {"video index entry past the file",
       [&](auto& b) { wle(b, ix00 + 32 + 8 * 10, static_cast<std::uint32_t>(b.size()) + 100); },
       "AVIDEMUX detect video offset error", false},
      {"video index going back",
       [&](auto& b) { wle(b, ix00 + 32 + 8 * 11, rle(b, ix00 + 32 + 8 * 9)); }, "AVIDEMUX detect video offset error", false},
      {"video size 0", [&](auto& b) { wle(b, ix00 + 36 + 8 * 5, 0); }, "AVIDEMUX detect video size error", false},
      {"video count past the file", [&](auto& b) { wle(b, ix00 + 12, 0x10000000u); }, "", false},
      {"frame count past the index", [&](auto& b) {
         const std::size_t strh = find(b, "vids");
         wle(b, strh + 32, 0x1000000u);
       }, "is not valid", true},
  };
  std::vector<Outcome> got(cases.size());
  Outcome ff, plain;
  const fwh::Run r = on_card(c.img, [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::uint8_t> b = good;
      cases[i].change(b);
      put_file(u"D:\\BAD.AVI", b);
      got[i] = try_file(u"D:\\BAD.AVI");
    }
    put_file(u"D:\\FOREIGN.AVI", tsup::read_file(foreign));
    ff = try_file(u"D:\\FOREIGN.AVI");
    plain = try_file(u"D:\\CLIP0001.AVI");
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (std::string(cases[i].message).empty()) {
      // Still read: the unknown chunk skipped, the count of entries in use
      // not needed beyond the frames.
      EXPECT_EQ(got[i].info, 0);
      EXPECT_GE(got[i].play, 0);
      continue;
    }
    EXPECT_NE(r.console.find(cases[i].message), std::string::npos);
    if (cases[i].info_fails) {
      EXPECT_EQ(got[i].info, -1);
      EXPECT_FALSE(got[i].valid);
    } else {
      EXPECT_EQ(got[i].info, 0);
      EXPECT_EQ(got[i].play, -1);
    }
  }
  EXPECT_EQ(ff.info, -1);
  EXPECT_NE(r.console.find("AVI demuxer: D:\\FOREIGN.AVI is not valid"), std::string::npos);
  EXPECT_EQ(plain.info, 0);
  EXPECT_GE(plain.play, 0);
  std::remove(foreign.c_str());
  std::remove(c.file.c_str());
  std::remove(c.img.c_str());
}

// A file cut short (a copy torn, a card pulled) plays the chunks whole in
// it and ends: its picture and sound counts are the uncut file's chunks
// (ffprobe's) that end at or before the cut, the pictures fed decode to the
// source's of those, the last sound chunk fed carries the end flag. A cut
// at a chunk's end keeps the chunk, a byte less drops it; cuts at the
// first RIFF list's end and inside the AVIX list's header.
TEST(AviDemuxCard, ACutFileCountsItsWholeChunksAndPlaysThemToItsEnd) {
  require_tools();
  const isofeed::Fixture& fx = fixture(6);
  Clip c = record("avidemux_cut", fx, {true, 1, true}, 32768);
  ASSERT_EQ(c.res.open, 0);
  const std::vector<std::uint8_t> good = tsup::read_file(c.file);
  const auto video = packets(c.file, "v:0"), audio = packets(c.file, "a:0");
  ASSERT_EQ(video.size(), c.res.vcfno);
  ASSERT_EQ(audio.size(), c.res.acfno);
  const std::size_t avix = find(good, "AVIX");
  ASSERT_NE(avix, std::string::npos);
  const std::uint64_t riff2 = avix - 8, end40 = video[40].first + video[40].second;
  const std::vector<std::string> src = source_md5s(fx);
  struct Cut {
    const char* name;
    std::uint64_t at;
  };
  const Cut cuts[] = {
      {"at the end of picture 40", end40},
      {"a byte before it", end40 - 1},
      {"at the end of the first RIFF list", riff2},
      {"inside the AVIX list's header", riff2 + 5},
      {"inside the last picture", video.back().first + 10},
      {"inside the last sound chunk", audio.back().first + 3},
  };
  std::vector<isoplay::Played> got(std::size(cuts));
  const fwh::Run r = on_card(c.img, [&] {
    for (std::size_t i = 0; i < std::size(cuts); ++i) {
      put_file(u"D:\\CUT.AVI", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(cuts[i].at)));
      isoplay::play(u"D:\\CUT.AVI", got[i], nullptr, false, nullptr, fmt_avidemux);
    }
  });
  for (std::size_t i = 0; i < std::size(cuts); ++i) {
    SCOPED_TRACE(cuts[i].name);
    const isoplay::Played& p = got[i];
    auto whole = [&](const std::vector<std::pair<std::uint64_t, std::uint32_t>>& chunks) {
      std::uint32_t n = 0;
      while (n < chunks.size() && chunks[n].first + chunks[n].second <= cuts[i].at) ++n;
      return n;
    };
    const std::uint32_t v = whole(video), a = whole(audio);
    ASSERT_LT(a + v, c.res.vcfno + c.res.acfno) << "something is cut";
    ASSERT_GE(p.last, 0) << tail(r.console);
    EXPECT_EQ(p.m.valid, 1u);
    EXPECT_EQ(p.m.vcfno, v);
    EXPECT_EQ(p.m.acfno, a);
    EXPECT_EQ(p.m.vdts, MAX_TIMESTAMP);
    EXPECT_EQ(p.m.adts, MAX_TIMESTAMP);
    ASSERT_EQ(p.audio.size(), a);
    EXPECT_EQ(p.audio.back().words[3] & 7u, 1u) << "the end flag on the last whole chunk";
    std::vector<std::string> want;
    for (std::size_t k : fx.shown_of_first(v)) want.push_back(src[k]);
    fedread::Read said;
    EXPECT_EQ(fed_md5s(p.video, "cut" + std::to_string(i), &said), want);
    EXPECT_EQ(said.eos, 1) << said.said;
  }
  EXPECT_NE(r.console.find("AVIDEMUX: D:\\CUT.AVI is cut short"), std::string::npos);
  std::remove(c.file.c_str());
  std::remove(c.img.c_str());
}

// A seeded fuzz of the parse and the window loads: byte changes in the
// header, the index chunks and the private chunk, and cuts; every file is
// opened, parsed, played, searched and played backward under the
// sanitizers. `make campaign` runs the full size.
TEST(AviDemuxFuzz, DamagedFilesNeverReadOutsideABuffer) {
  require_tools();
  const isofeed::Fixture& fx = fixture(2);
  Clip c = record("avidemux_fuzz", fx, {}, 4096);
  ASSERT_EQ(c.res.open, 0);
  const std::vector<std::uint8_t> seed = tsup::read_file(c.file);
  const std::size_t ix00 = find(seed, "ix00"), cdet = find(seed, "CDET");
  ASSERT_NE(ix00, std::string::npos);
  ASSERT_NE(cdet, std::string::npos);
  const int runs = tsup::campaign_runs(60, 600);
  int done = 0, valid = 0, refused = 0;
  on_card(c.img, [&] {
    std::uint32_t x = 24601;
    auto rnd = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
    for (int i = 0; i < runs; ++i) {
      std::vector<std::uint8_t> b = seed;
      const int changes = 1 + static_cast<int>(rnd() % 6);
      for (int k = 0; k < changes; ++k) {
        std::size_t at = 0;
        switch (rnd() % 4) {
          case 0: at = rnd() % 1200; break;                        // the header lists
          case 1: at = ix00 + rnd() % 1200; break;                 // the index chunks
          case 2: at = cdet + rnd() % 400; break;                  // the private chunk
          default: at = rnd() % b.size(); break;
        }
        if (at >= b.size()) continue;
        b[at] = static_cast<std::uint8_t>(rnd() % 3 == 0 ? 0xff : rnd());
      }
      if (i % 7 == 0) b.resize(rnd() % b.size() + 1);
      put_file(u"D:\\FUZZ.AVI", b);
      const Outcome o = try_file(u"D:\\FUZZ.AVI");
      ++done;
      if (o.info == 0 && o.valid) ++valid;
      else ++refused;
    }
  });
  EXPECT_EQ(done, runs);
  EXPECT_GT(valid, 0);
  EXPECT_GT(refused, 0);
  std::remove(c.file.c_str());
  std::remove(c.img.c_str());
}
