// The WAV muxer and demuxer on the file stream over the fakes' files: what
// the muxer writes from encoded frames is read back by sox, ffprobe and
// ffmpeg; the demuxer reads what ffmpeg and sox write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mw/fmt_wav.h"
#include "mw/impl_tables.h"
#include "soc/dram.h"
#include "sound_demux_fixture.h"
#include "test_support/card_image.h"
#include "test_support/tool_cache.h"

namespace {

constexpr int kObj = 7;
// The muxer's ring: large enough for IMA ADPCM blocks, so that frames
// cross its end.
constexpr std::uint32_t kRing = 0xc6000000u, kRingLen = 0x4c00u;

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | b[at + 1] << 8; }

// The data chunk of a WAVE file as a tool wrote it: {offset, size}.
std::pair<std::size_t, std::size_t> data_chunk(const std::vector<std::uint8_t>& b) {
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint32_t size = le32(b, at + 4);
    if (std::memcmp(&b[at], "data", 4) == 0) return {at + 8, std::min<std::size_t>(size, b.size() - at - 8)};
    at += 8 + size + (size & 1);
  }
  return {0, 0};
}

// ffmpeg and sox files, made once per build tree.
std::string tool_files(std::string* err) {
  const std::string sine = "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=3 -ac 2";
  return tsup::cached_commands(
      "wav-sources",
      {"ffmpeg -v error -y " + sine + " -c:a adpcm_ima_wav -block_size 2048 ima2048.wav",
       "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=2 -c:a adpcm_ima_wav "
       "-block_size 1024 ima1024_mono.wav",
       "ffmpeg -v error -y " + sine + " -c:a pcm_s16le pcm16.wav",
       "ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=8000:duration=4 -c:a pcm_s16le "
       "-metadata title=lumora pcm16_mono_list.wav",
       "sox -n -r 11025 -b 8 -c 1 pcm8_mono.wav synth 2.5 sine 500",
       "sox -n -r 44100 -b 16 -c 2 pcm16_sox.wav synth 65 sine 1000 sine 1200"},
      {"ffmpeg", "sox"}, "", err);
}

struct MuxRun {
  std::vector<std::uint8_t> file;
  std::vector<int> results;  // process answers, in order
  std::uint32_t limit_after = 0;
  std::uint32_t err = 0;
};

// Puts a frame into the ring behind the last and queues its descriptor.
struct Feeder {
  std::uint32_t wp = kRing;
  std::uint32_t n = 0;
  void frame(const std::uint8_t* p, std::uint32_t size) {
    const std::uint32_t at = wp;
    for (std::uint32_t k = 0; k < size; ++k) {
      *static_cast<std::uint8_t*>(dram_span(wp, 1)) = p[k];
      wp = wp + 1 == kRing + kRingLen ? kRing : wp + 1;
    }
    mark(at, size);
  }
  void mark(std::uint32_t at, std::uint32_t size) {
    const std::uint32_t d = iavobj_get_desc_wp(kObj);
    ASSERT_NE(d, IAV_NO_SLOT);
    *static_cast<bits_info_t*>(dram_span(d, 16)) = bits_info_t{n++, 0, at, size << 8};
    iavobj_update_desc_wp(kObj);
  }
  void eos() { mark(wp, IAV_SIZE_EOS); }
};

// A sound record over the file stream on D:\T.WAV.
fmt_sound_t record(const mw_stream_ops* o, STREAM_CONTEXT* h, std::uint32_t tag, std::uint32_t ch, std::uint32_t rate) {
  fmt_sound_t s{};
  s.type = FMT_KIND_SOUND;
  s.p_sink = {o, h};
  s.audio_fmt = tag;
  s.channels = ch;
  s.sample_rate = rate;
  s.bits_per_sample = tag == 1 ? 16 : 4;
  s.size_limit_kb = 0x100000;
  s.obj_id = kObj;
  s.bits_base = kRing;
  s.bits_limit = kRing + kRingLen;
  return s;
}

using sdtest::Parsed;
using sdtest::tool;

class Wav : public sdtest::SoundDemuxTest {
 protected:
  static void open_demux(const std::vector<std::uint8_t>& bytes, fmt_sound_t* s, ctx_format_t* ctx) {
    SoundDemuxTest::open_demux(fmt_wavdemux, u"D:\\P.WAV", bytes, s, ctx);
  }
  static Parsed demux(const std::vector<std::uint8_t>& bytes, bool feed) {
    return SoundDemuxTest::demux(fmt_wavdemux, u"D:\\P.WAV", bytes, feed);
  }

  // Muxes `frames` (at most 4096 bytes each) in batches of four (the ring
  // holds 4.75 of the largest), then the end of stream, and closes.
  static MuxRun mux(std::uint32_t tag, std::uint32_t ch, std::uint32_t rate,
                    const std::vector<std::vector<std::uint8_t>>& frames, std::uint32_t limit_kb = 0x100000) {
    MuxRun out;
    run([&] {
      fresh();
      const auto ids = register_all();
      ASSERT_EQ(fmt_wavmux.init(), 0);
      const mw_stream_ops* o = ops(ids[st::FIO]);
      STREAM_CONTEXT* h = mw_stream_ctx_get();
      ASSERT_EQ(o->open(h, u"D:\\T.WAV", u"w"), 0);
      static fmt_sound_t s;
      s = record(o, h, tag, ch, rate);
      s.size_limit_kb = limit_kb;
      ctx_format_t ctx{FMT_KIND_SOUND, &s, nullptr};
      ASSERT_EQ(fmt_wavmux.open(&ctx), 0);
      Feeder f;
      auto& obj = fake::iav(kObj);
      obj.rd_desc = obj.wr_desc;  // the end mark a run before left in the queue
      for (std::size_t i = 0; i < frames.size(); ++i) {
        f.frame(frames[i].data(), static_cast<std::uint32_t>(frames[i].size()));
        if (f.n % 4 == 0 || i + 1 == frames.size()) out.results.push_back(fmt_wavmux.process(&ctx, 5, 0, 0));
        if (!out.results.empty() && out.results.back() == -3) break;
      }
      if (out.results.empty() || out.results.back() != -3) {
        f.eos();
        out.results.push_back(fmt_wavmux.process(&ctx, 5, 0, 0));
      }
      out.limit_after = s.size_limit_kb;
      out.err = s.err;
      EXPECT_EQ(fmt_wavmux.close(&ctx), 0);
      o->close(h);
      mw_stream_ctx_release(h);
      out.file = file("D:\\T.WAV");
    });
    return out;
  }
};

std::vector<std::vector<std::uint8_t>> split(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t n,
                                             std::size_t piece) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = from; at < from + n; at += piece)
    out.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(at + piece, from + n)));
  return out;
}

std::string write_temp(const std::string& name, const std::vector<std::uint8_t>& b) {
  const std::string p = tsup::temp_path(name);
  EXPECT_TRUE(tsup::write_file(p, b));
  return p;
}

// ffmpeg's IMA ADPCM blocks (2048 bytes, stereo: 2041 samples each) and its
// PCM through the muxer: the heads of 60 and 56 bytes with their sizes and
// sample counts; sox and ffprobe read the same stream from them, and
// ffmpeg decodes them to exactly the source's samples.
TEST_F(Wav, MuxedToolFramesReadBackAsTheirSource) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("ffprobe");
  tsup::require_tool("soxi");
  std::string err;
  const std::string dir = tool_files(&err);
  ASSERT_NE(dir, "") << err;
  struct Case {
    const char* src;
    std::uint32_t tag, piece, head;
  } cases[] = {{"ima2048.wav", 0x11, 2048, WAV_HEAD_IMA}, {"pcm16.wav", 1, 4096, WAV_HEAD_PCM}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.src);
    const std::string src = dir + "/" + k.src;
    const std::vector<std::uint8_t> in = tsup::read_file(src);
    const auto [at, n] = data_chunk(in);
    ASSERT_GT(n, 0u);
    const MuxRun r = mux(k.tag, 2, 48000, split(in, at, n, k.piece));
    for (std::size_t i = 0; i + 1 < r.results.size(); ++i) EXPECT_EQ(r.results[i], -2) << i;
    EXPECT_EQ(r.results.back(), -6);
    EXPECT_EQ(r.err, 0u);
    const std::vector<std::uint8_t>& f = r.file;
    ASSERT_EQ(f.size(), k.head + n);
    EXPECT_EQ(std::memcmp(f.data() + k.head, in.data() + at, n), 0);
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(le32(f, k.head - 4), n);
    const std::uint32_t fact = le32(f, k.head - 12);
    if (k.tag == 0x11) {
      ASSERT_EQ(n % 2048, 0u);
      EXPECT_EQ(fact, 2041u * (n / 2048));
      EXPECT_EQ(le16(f, 32), 2048u);                    // nBlockAlign
      EXPECT_EQ(le32(f, 28), 2048u * 48000u / 2041u);   // nAvgBytesPerSec
      EXPECT_EQ(le16(f, 38), 2041u);
    } else {
      EXPECT_EQ(fact, n / 4);
      EXPECT_EQ(le32(f, 28), 4u * 48000u);
    }
    const std::string out = write_temp("wavmux_out.wav", f);
    EXPECT_EQ(tool("soxi -r " + out), "48000");
    EXPECT_EQ(tool("soxi -c " + out), "2");
    EXPECT_EQ(tool("soxi -s " + out), std::to_string(fact));
    EXPECT_EQ(tool("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 " + out), "48000,2");
    const std::string a = tool("ffmpeg -v error -i " + out + " -f s16le - | md5sum");
    const std::string b = tool("ffmpeg -v error -i " + src + " -f s16le - | md5sum");
    EXPECT_EQ(a, b);
    const std::string samples = tool("ffmpeg -v error -i " + out + " -f s16le - | wc -c");
    EXPECT_EQ(std::stoul(samples) / 4, fact);
    std::remove(out.c_str());
  }
}

// An empty recording closed at once: data size 0, RIFF size 52 or 48, and
// sox reads it as a file of no samples.
TEST_F(Wav, EmptyRecordingHasZeroSizes) {
  for (std::uint32_t tag : {0x11u, 1u}) {
    const MuxRun r = mux(tag, 2, 48000, {});
    const std::uint32_t head = tag == 0x11 ? WAV_HEAD_IMA : WAV_HEAD_PCM;
    ASSERT_EQ(r.file.size(), head) << tag;
    EXPECT_EQ(le32(r.file, 4), head - 8);
    EXPECT_EQ(le32(r.file, head - 4), 0u);
    EXPECT_EQ(le32(r.file, head - 12), 0u);
  }
}

// The size limit: process answers -3 once the file reaches it and marks it
// used; the file is closed whole.
TEST_F(Wav, SizeLimitEndsProcessWithMinusThree) {
  std::vector<std::vector<std::uint8_t>> frames(8, std::vector<std::uint8_t>(2048, 0x11));
  const MuxRun r = mux(0x11, 2, 48000, frames, 4);
  EXPECT_EQ(r.results.back(), -3);
  EXPECT_EQ(r.limit_after, 0xffffffffu);
  // 60 + 2048 is still under 4 KB; 60 + 2 x 2048 reaches it: two frames.
  ASSERT_EQ(r.file.size(), WAV_HEAD_IMA + 2u * 2048u);
  EXPECT_EQ(le32(r.file, 56), 2u * 2048u);
  EXPECT_EQ(le32(r.file, 48), 2u * 2041u);
}

// Refused opens: an unsupported tag and a second file beyond the two
// instances; a close after a refused open writes nothing and frees the
// entry.
TEST_F(Wav, RefusedOpenLeavesTheFileEmpty) {
  run([] {
    const auto ids = register_all();
    ASSERT_EQ(fmt_wavmux.init(), 0);
    EXPECT_EQ(fmt_wavmux.init(), -1);
    EXPECT_TRUE(fake::logged("VLTA Wavmux was inited before"));
    const mw_stream_ops* o = ops(ids[st::FIO]);
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    ASSERT_EQ(o->open(h, u"D:\\A.WAV", u"w"), 0);
    fmt_sound_t s = record(o, h, 0xff, 2, 48000);
    ctx_format_t ctx{FMT_KIND_SOUND, &s, nullptr};
    EXPECT_EQ(fmt_wavmux.open(&ctx), -1);
    EXPECT_TRUE(fake::logged("fmt_wavmux_open(): Unsupport audio type: 255"));
    EXPECT_EQ(fmt_wavmux.close(&ctx), 0);
    EXPECT_EQ(ctx.instance, nullptr);
    o->close(h);
    EXPECT_TRUE(st::StreamTest::file("D:\\A.WAV").empty());
    // Two files at once, not three.
    fmt_sound_t a = record(o, h, 1, 2, 48000), b = a, c = a;
    ctx_format_t ca{FMT_KIND_SOUND, &a, nullptr}, cb{FMT_KIND_SOUND, &b, nullptr}, cc{FMT_KIND_SOUND, &c, nullptr};
    ASSERT_EQ(o->open(h, u"D:\\B.WAV", u"w"), 0);
    EXPECT_EQ(fmt_wavmux.open(&ca), 0);
    EXPECT_EQ(fmt_wavmux.open(&cb), 0);
    EXPECT_EQ(fmt_wavmux.open(&cc), -1);
    EXPECT_TRUE(fake::logged("VLTA wavmux has too many instances"));
    EXPECT_EQ(fmt_wavmux.close(&cc), -1);
    EXPECT_EQ(fmt_wavmux.close(&ca), 0);
    EXPECT_EQ(fmt_wavmux.open(&cc), 0);  // the freed entry
    o->close(h);
    mw_stream_ctx_release(h);
    EXPECT_EQ(fmt_wavmux.func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(u"D:\\X.wav")), 0);
    EXPECT_EQ(fmt_wavmux.func(MW_FMT_PROBE_EXTENSION, reinterpret_cast<VP_INT>(u"D:\\X.MP4")), -1);
    EXPECT_EQ(fmt_wavmux.func(MW_FMT_GET_KIND, 0), FMT_KIND_MUXER);
    EXPECT_EQ(fmt_wavmux.func(MW_FMT_GET_MIN_SPACE, 0), 1024);
    EXPECT_EQ(fmt_wavmux.func(0xb3000119u, 0), -1);
    EXPECT_TRUE(fake::logged("WAVMUX fmt_wavmux_func() no such command 0xb3000119"));
    EXPECT_EQ(fmt_wavmux.process(&cc, 1, 0, 0), -1);
  });
}

// A write that fails sets err; the frames behind it still go out and are
// removed, and the file's sizes count what was written.
TEST_F(Wav, WriteFailureSetsErrAndGoesOn) {
  run([] {
    const auto ids = register_all();
    ASSERT_EQ(fmt_wavmux.init(), 0);
    const mw_stream_ops* o = ops(ids[st::FIO]);
    STREAM_CONTEXT* h = mw_stream_ctx_get();
    ASSERT_EQ(o->open(h, u"D:\\W.WAV", u"w"), 0);
    fmt_sound_t s = record(o, h, 1, 2, 48000);
    ctx_format_t ctx{FMT_KIND_SOUND, &s, nullptr};
    ASSERT_EQ(fmt_wavmux.open(&ctx), 0);
    Feeder f;
    auto& obj = fake::iav(kObj);
    obj.rd_desc = obj.wr_desc;
    std::vector<std::uint8_t> frame(1000, 0x5a);
    int writes = 0;
    fake::s().write_hook = [&](std::uint32_t) { return ++writes == 2 ? -1 : 0; };
    for (int i = 0; i < 3; ++i) f.frame(frame.data(), 1000);
    EXPECT_EQ(fmt_wavmux.process(&ctx, 5, 0, 0), -2);
    fake::s().write_hook = nullptr;
    EXPECT_EQ(s.err, 1u);
    EXPECT_TRUE(fake::logged("fmt_wavmux_process(): fmt_write_stream() fail."));
    EXPECT_EQ(iavobj_check_avail_desc(kObj), 0);
    EXPECT_EQ(fmt_wavmux.close(&ctx), 0);
    o->close(h);
    mw_stream_ctx_release(h);
    const std::vector<std::uint8_t>& b = st::StreamTest::file("D:\\W.WAV");
    ASSERT_EQ(b.size(), WAV_HEAD_PCM + 2000u);
    EXPECT_EQ(le32(b, 52), 2000u);
    EXPECT_EQ(le32(b, 4), b.size() - 8);
  });
}

// ffmpeg's and sox's files: the figures ffprobe gives, the duration within
// 1 % of its own, and the blocks fed are the data chunk.
TEST_F(Wav, DemuxerReadsToolFilesAsFfprobeDoes) {
  tsup::require_tool("ffprobe");
  std::string err;
  const std::string dir = tool_files(&err);
  ASSERT_NE(dir, "") << err;
  struct Case {
    const char* name;
    std::uint32_t tag, codec, bits;
  } cases[] = {{"ima2048.wav", 0x11, 0x60, 4},      {"ima1024_mono.wav", 0x11, 0x60, 4},
               {"pcm16.wav", 1, 0, 16},             {"pcm16_mono_list.wav", 1, 0, 16},
               {"pcm8_mono.wav", 1, 0, 8},          {"pcm16_sox.wav", 1, 0, 16}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir + "/" + k.name;
    const std::vector<std::uint8_t> in = tsup::read_file(path);
    const Parsed p = demux(in, true);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.s.valid, 1u);
    EXPECT_EQ(p.s.audio_fmt, k.tag);
    EXPECT_EQ(p.s.codec_type, k.codec);
    EXPECT_EQ(p.s.bits_per_sample, k.bits);
    const std::string probe = tool("ffprobe -v error -show_entries stream=sample_rate,channels,duration -of csv=p=0 " + path);
    unsigned rate = 0, ch = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%u,%u,%lf", &rate, &ch, &seconds), 3) << probe;
    EXPECT_EQ(p.s.sample_rate, rate);
    EXPECT_EQ(p.s.channels, ch);
    EXPECT_NEAR(p.s.duration_ms, seconds * 1000.0, seconds * 10.0);
    const auto [at, n] = data_chunk(in);
    EXPECT_EQ(p.s.data_start, at);
    ASSERT_EQ(p.fed.size(), n);
    EXPECT_EQ(std::memcmp(p.fed.data(), in.data() + at, n), 0);
  }
}

// Edge files: chunks of odd size skip their pad byte; an "fmt " longer than
// its fields is left at its end; zero figures and an IMA ADPCM block size
// that does not match its samples are refused.
TEST_F(Wav, DemuxerEdgeHeaders) {
  auto wav = [](std::uint16_t tag, std::uint16_t ch, std::uint32_t rate, std::uint32_t avg, std::uint16_t align,
                std::uint16_t bits, std::vector<std::uint8_t> fmt_extra, std::vector<std::uint8_t> before_data,
                std::vector<std::uint8_t> after_data = {}) {
    std::vector<std::uint8_t> b;
    auto put = [&](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto code = [&](const char* c) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(c[i]));
    };
    code("RIFF");
    put(0, 4);
    code("WAVE");
    code("fmt ");
    put(static_cast<std::uint32_t>(16 + fmt_extra.size()), 4);
    put(tag, 2), put(ch, 2), put(rate, 4), put(avg, 4), put(align, 2), put(bits, 2);
    b.insert(b.end(), fmt_extra.begin(), fmt_extra.end());
    b.insert(b.end(), before_data.begin(), before_data.end());
    code("data");
    put(8, 4);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
    b.insert(b.end(), after_data.begin(), after_data.end());
    return b;
  };
  // A LIST chunk behind the data: not sound.
  const std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  // An odd chunk "junk" of 3 bytes and its pad.
  const std::vector<std::uint8_t> odd = {'j', 'u', 'n', 'k', 3, 0, 0, 0, 9, 9, 9, 0};
  // WAVE_FORMAT_EXTENSIBLE-like: cbSize 22 and 22 more bytes.
  std::vector<std::uint8_t> ext = {22, 0};
  ext.resize(24, 0xee);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int result;
    std::uint32_t data_start;
  } cases[] = {
      {"odd chunk", wav(1, 2, 8000, 32000, 4, 16, {}, odd), 0, 44 + 12},
      {"chunk after the data", wav(1, 2, 8000, 32000, 4, 16, {}, {}, list), 0, 44},
      {"long fmt", wav(1, 2, 8000, 32000, 4, 16, ext, {}), 0, 44 + 24},
      {"no channels", wav(1, 0, 8000, 32000, 4, 16, {}, {}), -1, 0},
      {"no rate", wav(1, 2, 0, 32000, 4, 16, {}, {}), -1, 0},
      {"no average", wav(1, 2, 8000, 0, 4, 16, {}, {}), -1, 0},
      {"no align", wav(1, 2, 8000, 32000, 0, 16, {}, {}), -1, 0},
      {"no bits", wav(1, 2, 8000, 32000, 4, 0, {}, {}), -1, 0},
      {"ima good", wav(0x11, 1, 8000, 4055, 256, 4, {2, 0, 0xf9, 1}, {}), 0, 44 + 4},
      {"ima align", wav(0x11, 1, 8000, 4055, 512, 4, {2, 0, 0xf9, 1}, {}), -1, 0},
      {"other tag", wav(0x55, 2, 8000, 32000, 4, 16, {}, {}), -1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Parsed p = demux(k.bytes, k.result == 0);
    EXPECT_EQ(p.result, k.result);
    EXPECT_EQ(p.s.parsed, 1u);
    EXPECT_EQ(p.s.valid, k.result == 0 ? 1u : 0u);
    if (k.result != 0) continue;
    EXPECT_EQ(p.s.data_start, k.data_start);
    EXPECT_EQ(p.fed, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

// An "fmt " chunk of 14 bytes (the old WAVEFORMAT, without wBitsPerSample)
// is read with the bits its block align gives (16), nothing taken from the
// next chunk (once bits_per_sample came from the "data" code's first bytes).
TEST_F(Wav, AuditShortFmtChunkReadsNothingPastItsEnd) {
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 14, 0, 0, 0,
                                 1, 0, 2, 0, 0x40, 0x1f, 0, 0, 0, 0x7d, 0, 0, 4, 0, 'd', 'a', 't', 'a', 8, 0, 0, 0};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
  const Parsed p = demux(b, false);
  EXPECT_TRUE(p.result != 0 || p.s.bits_per_sample == 16)
      << "result " << p.result << " valid " << p.s.valid << " bits " << static_cast<unsigned>(p.s.bits_per_sample);
}

// Finding: an "fmt " chunk shorter than its six fields (12 bytes here,
// no block align) must still read nothing past its end. Expected a refusal
// (no block align) or fields from the chunk only. Seen: accepted with the
// block align taken from the "data" code behind it.
TEST_F(Wav, AuditFmtChunkShorterThanItsFieldsReadsNothingPastItsEnd) {
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 12, 0, 0, 0,
                                 1, 0, 2, 0, 0x40, 0x1f, 0, 0, 0, 0x7d, 0, 0, 'd', 'a', 't', 'a', 8, 0, 0, 0};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
  const Parsed p = demux(b, false);
  EXPECT_EQ(p.result, -1) << "valid " << p.s.valid << " block align " << p.s.block_align << " bits "
                          << static_cast<unsigned>(p.s.bits_per_sample);
  // Every size that ends before the block align (an odd one with its pad
  // byte): the fields it holds of a sound PCM head, and a refusal.
  const std::uint8_t fields[16] = {1, 0, 2, 0, 0x40, 0x1f, 0, 0, 0, 0x7d, 0, 0, 4, 0, 16, 0};
  for (std::uint8_t size : {0, 1, 2, 4, 8, 11, 13}) {
    std::vector<std::uint8_t> c = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', size, 0, 0, 0};
    c.insert(c.end(), fields, fields + size);
    if (size & 1) c.push_back(0);
    c.insert(c.end(), {'d', 'a', 't', 'a', 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    const Parsed q = demux(c, false);
    EXPECT_EQ(q.result, -1) << "fmt of " << static_cast<int>(size) << " bytes: block align " << q.s.block_align;
    EXPECT_EQ(q.s.valid, 0u) << static_cast<int>(size);
  }
}

// Feeding again from a block back (trick play's resume) counts the blocks
// from the data chunk, not from the start of the file.
TEST_F(Wav, FeedBackCountsBlocksFromTheData) {
  run([] {
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                   1, 0, 2, 0, 0x40, 0x1f, 0, 0, 0, 0x7d, 0, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a',
                                   0, 3, 0, 0};
    for (int i = 0; i < 768; ++i) b.push_back(static_cast<std::uint8_t>(i / 256 + 1));  // blocks of 1s, 2s, 3s
    static fmt_sound_t s;
    ctx_format_t ctx{};
    open_demux(b, &s, &ctx);
    ASSERT_EQ(fmt_wavdemux.process(&ctx, 1, 0, 0), 0);
    auto& obj = fake::iav(kObj + 2);
    obj.rd_desc = obj.wr_desc;
    s.obj_id = kObj + 2;
    s.bits_base = obj.bits_addr;
    s.bits_limit = obj.bits_addr + 1024;
    s.chunk_size = 256;
    auto next = [&] {
      const std::uint32_t d = iavobj_get_desc_rp(kObj + 2);
      EXPECT_NE(d, IAV_NO_SLOT);
      if (d == IAV_NO_SLOT) return 0;
      const bits_info_t bi = *static_cast<const bits_info_t*>(dram_span(d, 16));
      iavobj_update_desc_rp(kObj + 2);
      return static_cast<int>(*static_cast<const std::uint8_t*>(dram_span(bi.start, 1)));
    };
    ASSERT_EQ(fmt_wavdemux.process(&ctx, 5, 2, 0), 0);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 2);
    ASSERT_EQ(fmt_wavdemux.process(&ctx, 0xC000080Du, 1, 1), 0);  // one back, one block
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(fmt_wavdemux.close(&ctx), 0);
    mw_stream_ctx_release(s.p_source.handle);
  });
}

}  // namespace
