// MPEG_DEC driven as the decode service drives it (pieces of the stream,
// the input advanced by the bytes consumed, the output by the bytes
// written), against ffmpeg's decoders on ffmpeg-, twolame- and lame-made
// layer II and III files, and against the stream layer's edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <cstring>
#include <vector>

#include "aac_test_util.h"
#include "codec/mpeg_dec.h"
#include "mpegdec_internal.h"
#include "test_support/card_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  std::vector<std::int16_t> pcm;  // interleaved stereo
  int frames = 0;                 // calls with status 0
  std::vector<std::uint32_t> consumed;  // bytes consumed by each call
  std::vector<std::uint32_t> produced;  // output bytes of each call with status 0
  std::uint32_t rate = 0, layer = 0;
  std::uint8_t mode = 0xff, flags = 0xff;
};

// Hands the stream over `piece` bytes at a time (the rest of the stream
// when piece is 0), as a caller holding a buffer does: it calls until a
// call neither consumes nor writes, then appends the next piece.
Decoded decode(const Bytes& stream, std::size_t piece = 0) {
  Decoded d;
  mpegdec_init();
  std::vector<std::uint32_t> out(kMpegMaxFrameBytes / 4 + 16, 0xDEADBEEFu);
  std::size_t at = 0, end = piece == 0 ? stream.size() : std::min(piece, stream.size());
  for (int guard = 0; guard < 1000000; ++guard) {
    auto& c = mpegdec_cfg;
    c.input = stream.data() + at;
    c.input_bytes = static_cast<std::uint32_t>(end - at);
    c.output = out.data();
    mpegdec_decode_frame();
    EXPECT_LE(c.bytes_consumed, end - at);
    d.consumed.push_back(c.bytes_consumed);
    at += c.bytes_consumed;
    EXPECT_LE(c.output_bytes, kMpegMaxFrameBytes);
    EXPECT_EQ(out[kMpegMaxFrameBytes / 4], 0xDEADBEEFu) << "written past the largest frame";
    if (c.status == 0) {
      ++d.frames;
      d.produced.push_back(c.output_bytes);
      for (std::uint32_t i = 0; i < c.output_bytes / 4; ++i) {
        d.pcm.push_back(codec::pair_left(out[i]));
        d.pcm.push_back(codec::pair_right(out[i]));
      }
    }
    d.rate = c.sample_rate;
    d.layer = c.layer;
    d.mode = c.mode;
    d.flags = c.stream_flags;
    if (c.bytes_consumed == 0 && c.output_bytes == 0) {
      if (end == stream.size()) break;
      end = std::min(stream.size(), end + piece);
    }
  }
  return d;
}

Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// An ffmpeg encode of a sox source into `name`; its bytes.
Bytes make(const std::string& name, const std::string& source_effects, std::uint32_t rate, int channels,
           const std::string& codec_args, const std::string& format = "mp2") {
  const std::string wav = aactest::temp_file(name + ".wav"), out = aactest::temp_file(name);
  int st = 0;
  std::string said = aactest::run("sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                      " -b 16 " + wav + " synth " + source_effects + " 2>&1 && ffmpeg -nostdin -v error -y -i " +
                                      wav + " " + codec_args + " -f " + format + " " + out + " 2>&1",
                                  &st);
  EXPECT_EQ(st, 0) << said;
  return read_bytes(out);
}

// ffmpeg's float decoder, as 16-bit stereo pairs (a mono stream's samples
// doubled into pairs, as the module writes them).
std::vector<std::int16_t> reference(const Bytes& stream, const std::string& decoder, int channels) {
  const std::string in = aactest::temp_file("ref.mp2"), pcm = aactest::temp_file("ref.pcm");
  aactest::write_file(in, stream);
  int st = 0;
  std::string said = aactest::run("ffmpeg -nostdin -v error -y -c:a " + decoder + " -i " + in +
                                      " -f s16le -c:a pcm_s16le " + pcm + " 2>&1",
                                  &st);
  EXPECT_EQ(st, 0) << said;
  const Bytes b = read_bytes(pcm);
  std::vector<std::int16_t> s(b.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(b[2 * i] | b[2 * i + 1] << 8);
  if (channels == 2) return s;
  std::vector<std::int16_t> pairs;
  for (std::int16_t v : s) pairs.insert(pairs.end(), {v, v});
  return pairs;
}

struct Error {
  double rms = 1e9;
  int max = 1 << 30;
};
Error compare_at(const std::vector<std::int16_t>& a, std::size_t skip, const std::vector<std::int16_t>& b) {
  Error e;
  if (skip > a.size()) return e;
  const std::size_t n = std::min(a.size() - skip, b.size());
  if (n == 0) return e;
  double sum = 0;
  e.max = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = a[skip + i] - b[i];
    sum += static_cast<double>(d) * d;
    e.max = std::max(e.max, std::abs(d));
  }
  e.rms = std::sqrt(sum / static_cast<double>(n));
  return e;
}

// ffmpeg's demuxer may leave out whole frames at the start (it takes the
// first of a twolame stream for a tag): the best alignment by whole frames.
// Its filter bank then starts empty where ours holds the left-out frame:
// the first frame after them is not compared.
Error compare(const std::vector<std::int16_t>& ours, const std::vector<std::int16_t>& ref, std::size_t frame_samples,
              std::size_t* skipped) {
  Error best;
  for (std::size_t k = 0; k <= 2; ++k) {
    const std::size_t settle = k == 0 ? 0 : frame_samples;
    if (ref.size() < settle) break;
    const Error e = compare_at(ours, k * frame_samples + settle,
                               std::vector<std::int16_t>(ref.begin() + static_cast<std::ptrdiff_t>(settle), ref.end()));
    if (e.rms < best.rms) best = e, *skipped = k;
  }
  return best;
}

double peak(const std::vector<std::int16_t>& s) {
  int p = 0;
  for (std::int16_t v : s) p = std::max(p, std::abs(static_cast<int>(v)));
  return p;
}

TEST(MpegDec, LayerTwoStreamsMatchFfmpeg) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  struct Row {
    const char* name;
    std::uint32_t rate;
    int channels;
    const char* args;
    std::uint8_t mode, flags;
    int piece;
  };
  const Row rows[] = {
      {"48k stereo 192k (B.2a)", 48000, 2, "-c:a mp2 -b:a 192k", 0, 0, 0},
      {"44.1k stereo 256k (B.2b), padding", 44100, 2, "-c:a mp2 -b:a 256k", 0, 0, 1000},
      {"48k stereo 64k (B.2c)", 48000, 2, "-c:a mp2 -b:a 64k", 0, 0, 0},
      {"32k mono 48k (B.2d)", 32000, 1, "-c:a mp2 -b:a 48k", 3, 0, 0},
      {"32k mono 64k (B.2a)", 32000, 1, "-c:a mp2 -b:a 64k", 3, 0, 333},
      {"24k stereo 64k (lower rate)", 24000, 2, "-c:a mp2 -b:a 64k", 0, 1, 0},
      {"16k mono 32k (lower rate)", 16000, 1, "-c:a mp2 -b:a 32k", 3, 1, 0},
      {"48k joint stereo 128k", 48000, 2, "-c:a libtwolame -mode joint_stereo -b:a 128k", 1, 0, 0},
      {"44.1k CRC 192k", 44100, 2, "-c:a libtwolame -error_protection 1 -b:a 192k", 0, 0, 0},
      {"48k dual channel 192k", 48000, 2, "-c:a libtwolame -mode dual_channel -b:a 192k", 2, 0, 0},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    const std::string effects = k.channels == 2 ? "1 sine 440 sine 2500 vol 0.5" : "1 sine 700 vol 0.5";
    const Bytes s = make("in.mp2", effects, k.rate, k.channels, k.args);
    ASSERT_GT(s.size(), 1000u);
    const Decoded d = decode(s, static_cast<std::size_t>(k.piece));
    const std::vector<std::int16_t> ref = reference(s, "mp2float", k.channels);
    EXPECT_EQ(d.rate, k.rate);
    EXPECT_EQ(d.layer, 2u);
    EXPECT_EQ(d.mode, k.mode);
    EXPECT_EQ(d.flags, k.flags);
    const std::size_t pairs = 1152u * static_cast<std::size_t>(d.frames);
    EXPECT_EQ(d.pcm.size(), 2 * pairs);
    std::size_t skipped = 0;
    const Error e = compare(d.pcm, ref, 2 * 1152, &skipped);
    EXPECT_EQ(d.pcm.size(), ref.size() + skipped * 2 * 1152);
    EXPECT_LE(e.rms, 1.0);
    EXPECT_LE(e.max, 8);
    EXPECT_GT(peak(d.pcm), 8000.0) << "the tone is there";
    if (k.channels == 1) {
      for (std::size_t i = 0; i < d.pcm.size(); i += 2) ASSERT_EQ(d.pcm[i], d.pcm[i + 1]) << "pair " << i / 2;
    }
  }
}

}  // namespace

namespace {

// ---- synthetic streams: headers with zero or random bodies

class BitWriter {
 public:
  void put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((v >> i) & 1u) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
      ++bits_;
    }
  }
  std::size_t bits() const { return bits_; }
  Bytes take(std::size_t size) {
    bytes_.resize(size, 0);
    return bytes_;
  }

 private:
  Bytes bytes_;
  std::size_t bits_ = 0;
};

struct Head {
  int version = 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG 2.5
  int layer = 2, bitrate = 8, sampling = 1, padding = 0, mode = 0, ext = 0, emphasis = 0;
  bool crc = false;
  std::uint32_t word() const {
    return 0xFFE00000u | std::uint32_t(version) << 19 | std::uint32_t(4 - layer) << 17 | (crc ? 0u : 1u) << 16 |
           std::uint32_t(bitrate) << 12 | std::uint32_t(sampling) << 10 | std::uint32_t(padding) << 9 |
           std::uint32_t(mode) << 6 | std::uint32_t(ext) << 4 | std::uint32_t(emphasis);
  }
};

// Whole frame bytes by the standard's formulas (bytes, not slots of 4 for
// layer I: slots x 4).
int frame_bytes(const Head& h) {
  static constexpr int kRate[3][3] = {{11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  static constexpr int kKbps[2][3][16] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
  if (h.sampling == 3 || h.bitrate == 15 || h.bitrate == 0) return 384;  // no length: a body of some size
  const int lsf = h.version == 3 ? 0 : 1;
  const int rate = kRate[h.version == 3 ? 2 : h.version == 2 ? 1 : 0][h.sampling];
  const int kbps = kKbps[lsf][h.layer - 1][h.bitrate];
  if (h.layer == 1) return (12000 * kbps / rate + h.padding) * 4;
  if (h.layer == 3 && lsf) return 72000 * kbps / rate + h.padding;
  return 144000 * kbps / rate + h.padding;
}

// A frame of digital silence: the header, a zero CRC word when protected,
// all allocations 0.
Bytes silent_frame(const Head& h) {
  BitWriter w;
  w.put(h.word(), 32);
  return w.take(static_cast<std::size_t>(frame_bytes(h)));
}

// A layer I frame with random allocations (subbands below `used`), scale
// factors kept small enough that no output clips, and random codes; a
// joint-stereo frame shares allocations and codes from its bound on.
Bytes layer1_frame(const Head& h, int used, std::uint32_t* seed) {
  auto rnd = [seed](std::uint32_t n) {
    *seed = *seed * 1664525u + 1013904223u;
    return (*seed >> 8) % n;
  };
  const int nch = h.mode == 3 ? 1 : 2;
  const int bound = h.mode == 1 ? 4 * (h.ext + 1) : 32;
  int alloc[2][32] = {};
  BitWriter w;
  w.put(h.word(), 32);
  if (h.crc) w.put(0, 16);
  for (int sb = 0; sb < 32; ++sb) {
    for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch) {
      const int a = sb < used ? static_cast<int>(rnd(8)) : 0;
      alloc[ch][sb] = a;
      if (sb >= bound) alloc[1][sb] = a;
      w.put(static_cast<std::uint32_t>(a), 4);
    }
  }
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      if (alloc[ch][sb]) w.put(20 + rnd(40), 6);
  for (int slot = 0; slot < 12; ++slot)
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch)
        if (alloc[ch][sb]) {
          const int n = alloc[ch][sb] + 1;
          w.put(rnd((1u << n) - 1), n);
        }
  EXPECT_LE(w.bits(), static_cast<std::size_t>(frame_bytes(h)) * 8) << "allocations past the frame";
  return w.take(static_cast<std::size_t>(frame_bytes(h)));
}

Bytes join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(MpegDec, LayerOneStreamsMatchFfmpeg) {
  tsup::require_tool("ffmpeg");
  struct Row {
    const char* name;
    Head h;
    int used;
    std::uint32_t rate;
  };
  const Row rows[] = {
      {"48k stereo 384k", {3, 1, 12, 1}, 20, 48000},
      {"44.1k stereo 448k, padding", {3, 1, 14, 0, 1}, 22, 44100},
      {"32k mono 128k", {3, 1, 4, 2, 0, 3}, 12, 32000},
      {"48k joint stereo, bound 4", {3, 1, 12, 1, 0, 1, 0}, 20, 48000},
      {"48k joint stereo, bound 16", {3, 1, 12, 1, 0, 1, 3}, 20, 48000},
      {"24k stereo 256k (lower rate)", {2, 1, 14, 1}, 24, 24000},
      {"48k stereo, CRC", {3, 1, 12, 1, 0, 0, 0, 0, true}, 20, 48000},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    std::uint32_t seed = 7;
    std::vector<Bytes> frames;
    for (int f = 0; f < 40; ++f) {
      Head h = k.h;
      if (k.h.padding) h.padding = f % 3 == 0;
      frames.push_back(layer1_frame(h, k.used, &seed));
    }
    const Bytes s = join(frames);
    const Decoded d = decode(s, 1000);
    EXPECT_EQ(d.frames, 40);
    EXPECT_EQ(d.layer, 1u);
    EXPECT_EQ(d.rate, k.rate);
    EXPECT_EQ(d.pcm.size(), 40u * 384 * 2);
    const std::vector<std::int16_t> ref = reference(s, "mp1float", k.h.mode == 3 ? 1 : 2);
    std::size_t skipped = 0;
    const Error e = compare(d.pcm, ref, 2 * 384, &skipped);
    EXPECT_LE(e.rms, 1.0);
    EXPECT_LE(e.max, 8);
    EXPECT_GT(peak(d.pcm), 1000.0);
  }
}

// The stream layer's edges, each on a stream of silent or layer I/II
// frames: what is consumed, what comes out.
TEST(MpegDec, StreamEdges) {
  const Head l2{3, 2, 10, 1};  // 48 kHz, 192 kbit/s: 576 bytes
  const Bytes f2 = silent_frame(l2);
  ASSERT_EQ(f2.size(), 576u);
  std::uint32_t seed = 3;
  const Head l1{3, 1, 12, 1};
  std::vector<Bytes> l1_frames;
  for (int i = 0; i < 6; ++i) l1_frames.push_back(layer1_frame(l1, 20, &seed));
  const Bytes clean = join(l1_frames);
  const Decoded clean_d = decode(clean);
  ASSERT_EQ(clean_d.frames, 6);

  {
    SCOPED_TRACE("first header, 194 bytes or more: the first call takes the header only");
    mpegdec_init();
    std::vector<std::uint32_t> out(kMpegMaxFrameBytes / 4);
    mpegdec_cfg.input = f2.data();
    mpegdec_cfg.input_bytes = 194;
    mpegdec_cfg.output = out.data();
    mpegdec_decode_frame();
    EXPECT_EQ(mpegdec_cfg.bytes_consumed, 4u);
    EXPECT_EQ(mpegdec_cfg.status, 1);
    EXPECT_EQ(mpegdec_cfg.output_bytes, 0u);
    mpegdec_cfg.input = f2.data() + 4;
    mpegdec_cfg.input_bytes = 572;
    mpegdec_decode_frame();
    EXPECT_EQ(mpegdec_cfg.bytes_consumed, 572u);
    EXPECT_EQ(mpegdec_cfg.status, 0);
    EXPECT_EQ(mpegdec_cfg.output_bytes, 4608u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint32_t v) { return v == 0; })) << "silence gives 0";
    mpegdec_init();
    mpegdec_cfg.input = f2.data();
    mpegdec_cfg.input_bytes = 193;
    mpegdec_decode_frame();
    EXPECT_EQ(mpegdec_cfg.bytes_consumed, 0u) << "fewer than 194 bytes: wait";
    EXPECT_EQ(mpegdec_cfg.status, 1);
  }
  {
    SCOPED_TRACE("a header split across the caller's pieces: the frame is still found");
    // Frames of 384 bytes: pieces of 385 to 387 leave 1 to 3 bytes of the
    // next header at a piece's end after some frames.
    for (std::size_t piece : {std::size_t{385}, std::size_t{386}, std::size_t{387}, std::size_t{191}, std::size_t{129}}) {
      SCOPED_TRACE(piece);
      const Decoded d = decode(clean, piece);
      EXPECT_EQ(d.frames, 6);
      EXPECT_EQ(d.pcm, clean_d.pcm);
    }
  }
  struct Len {
    const char* name;
    Head h;
    std::uint32_t bytes;
  } lens[] = {
      {"layer II 48k 192k", l2, 576},
      {"layer I 32k 32k", {3, 1, 1, 2}, 48},
      {"layer II 44.1k 128k, padding", {3, 2, 8, 0, 1}, 418},
      {"layer II 22.05k 64k", {2, 2, 8, 0}, 417},
      {"layer II 8k 8k (MPEG 2.5)", {0, 2, 1, 2}, 144},
      {"layer III 44.1k 128k", {3, 3, 9, 0}, 417},
      {"layer III 44.1k 128k, padding", {3, 3, 9, 0, 1}, 418},
      {"layer III 22.05k 64k", {2, 3, 8, 0}, 208},
      {"layer III 8k 8k mono (MPEG 2.5)", {0, 3, 1, 2, 0, 3}, 72},
  };
  for (const Len& k : lens) {
    SCOPED_TRACE(k.name);
    const Bytes one = silent_frame(k.h);
    ASSERT_EQ(one.size(), k.bytes);
    const Decoded d = decode(join({one, one, one, one, one, one}));
    ASSERT_GE(d.consumed.size(), 3u);
    EXPECT_EQ(d.consumed[0], 4u);
    EXPECT_EQ(d.consumed[1], k.bytes - 4);
    EXPECT_EQ(d.consumed[2], k.bytes);
    EXPECT_EQ(d.frames, 6);
    EXPECT_TRUE(std::all_of(d.pcm.begin(), d.pcm.end(), [](std::int16_t v) { return v == 0; }));
  }
  struct Case {
    const char* name;
    Bytes stream;
    int frames;           // frames decoded
    bool same_as_clean;   // output = the clean stream's
    bool silent = false;  // every output sample 0
  };
  Bytes garbage = clean;
  garbage.insert(garbage.begin() + 384 * 3, {0xFF, 0xE0, 0x12, 0x00, 0x55, 0xFF});
  const Bytes cut(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(384 * 6 - 100));
  Head free2 = l2;
  free2.bitrate = 0;
  Head layer3 = l2;
  layer3.layer = 3;
  // Layer I frames with real audio, each header's bit-rate index set to 0:
  // free format, the headers evenly spaced as a search would find them.
  std::vector<Bytes> free1_frames = l1_frames;
  for (Bytes& f : free1_frames) f[2] &= 0x0F;
  Head emph = l1, bad_rate = l1, bad_fs = l1;
  emph.emphasis = 2;
  bad_rate.bitrate = 15;
  bad_fs.sampling = 3;
  Bytes other_layer = join({l1_frames[0], l1_frames[1], f2, l1_frames[2], l1_frames[3], l1_frames[4], l1_frames[5]});
  const Case cases[] = {
      {"bytes between frames: resync", garbage, 6, true},
      {"a truncated last frame gives nothing", cut, 5, false},
      {"zeros only", Bytes(5000, 0), 0, false},
      {"free-format layer I refused", join(free1_frames), 0, false},
      {"free-format layer II refused", join({silent_frame(free2), Bytes(600, 0), silent_frame(free2), Bytes(600, 0)}), 0, false},
      {"layer III silence decodes to zeros", join({silent_frame(layer3), silent_frame(layer3), silent_frame(layer3)}), 3,
       false, true},
      {"emphasis 2 is no header", join({silent_frame(emph), silent_frame(emph), silent_frame(emph)}), 0, false},
      {"bit-rate index 15 is no header", join({silent_frame(bad_rate), Bytes(600, 0)}), 0, false},
      {"sampling field 3 is no header", join({silent_frame(bad_fs), Bytes(600, 0)}), 0, false},
      {"a layer II frame in a layer I stream is skipped", other_layer, 6, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Decoded d = decode(k.stream, 500);
    EXPECT_EQ(d.frames, k.frames);
    std::size_t total = 0;
    for (std::uint32_t c : d.consumed) total += c;
    if (k.frames == 0) {
      EXPECT_TRUE(d.pcm.empty());
    }
    if (k.same_as_clean) {
      EXPECT_EQ(d.pcm, clean_d.pcm);
    }
    if (k.silent) {
      EXPECT_EQ(d.pcm.size(), static_cast<std::size_t>(k.frames) * 2304);
      EXPECT_TRUE(std::all_of(d.pcm.begin(), d.pcm.end(), [](std::int16_t v) { return v == 0; }));
    }
    if (std::string(k.name).find("truncated") != std::string::npos) {
      EXPECT_EQ(std::vector<std::int16_t>(clean_d.pcm.begin(), clean_d.pcm.begin() + 5 * 768), d.pcm);
      EXPECT_LT(total, k.stream.size()) << "the cut frame waits for the rest";
    } else if (k.frames == 0) {
      EXPECT_EQ(total, k.stream.size()) << "all consumed";
    }
  }
}

}  // namespace

namespace {

// Damaged streams (bits flipped, bytes cut out, noise spliced in) under the
// sanitizers: every call stays within its input and the largest frame, and
// the stream is consumed to its end.
// A seeded generator of the damage.
struct Rng {
  std::uint32_t seed;
  std::uint32_t operator()(std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  }
};

// The stream with one kind of damage: 0 bits flipped, 1 runs of up to
// `span` bytes cut out, 2 noise bytes spliced in.
Bytes damaged(Bytes s, int kind, Rng& rnd, int flips, int cuts, std::uint32_t span, int noise) {
  switch (kind) {
    case 0:
      for (int i = 0; i < flips; ++i) s[rnd(static_cast<std::uint32_t>(s.size()))] ^= static_cast<std::uint8_t>(1u << rnd(8));
      break;
    case 1:
      for (int i = 0; i < cuts; ++i) {
        const std::size_t at = rnd(static_cast<std::uint32_t>(s.size()) - span - 1);
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + 1 + rnd(span)));
      }
      break;
    default:
      for (int i = 0; i < noise; ++i) s.insert(s.begin() + rnd(static_cast<std::uint32_t>(s.size())), static_cast<std::uint8_t>(rnd(256)));
      break;
  }
  return s;
}

// Every byte consumed but at most a frame's worth left waiting.
void expect_consumed(const Decoded& d, const Bytes& s) {
  std::size_t total = 0;
  for (std::uint32_t c : d.consumed) total += c;
  EXPECT_LE(total, s.size());
  EXPECT_GE(total + 3000, s.size()) << "at most a frame left waiting";
}

TEST(MpegDec, DamagedStreamsStayInBounds) {
  Rng rnd{11};
  std::vector<Bytes> frames;
  for (int f = 0; f < 12; ++f) {
    Head h{3, 1, 12, 1, 0, f % 2 ? 1 : 0, f % 4};
    frames.push_back(layer1_frame(h, 20, &rnd.seed));
  }
  for (int f = 0; f < 6; ++f) frames.push_back(silent_frame(Head{3, 2, 10, 1}));
  const Bytes base = join(frames);
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE(run);
    const Bytes s = damaged(base, run % 3, rnd, 40, 1, 299, 200);
    const Decoded d = decode(s, 1 + rnd(700));
    expect_consumed(d, s);
    EXPECT_LE(d.frames, 40);
  }
}

}  // namespace

// ---- layer III

namespace {

// What the python reader of layer III frames (headers and side
// information, written from the standard) finds in each stream.
std::vector<std::map<std::string, int>> frame_stats(const std::vector<const Bytes*>& streams) {
  std::string paths;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::string path = aactest::temp_file("stats" + std::to_string(i) + ".mp3");
    aactest::write_file(path, *streams[i]);
    paths += " " + path;
  }
  int st = 0;
  const std::string said = aactest::run("python3 " + std::string(CODEC_TEST_DIR) + "/mp3_frames.py" + paths + " 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  std::vector<std::map<std::string, int>> all;
  std::istringstream lines(said);
  std::string line;
  while (std::getline(lines, line)) {
    std::map<std::string, int> m;
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
      const auto eq = item.find('=');
      if (eq != std::string::npos && item.compare(0, eq, "modes") != 0) m[item.substr(0, eq)] = std::stoi(item.substr(eq + 1));
    }
    all.push_back(m);
  }
  EXPECT_EQ(all.size(), streams.size()) << said;
  all.resize(streams.size());
  return all;
}

// A lame encode (no tag, no info frame: ffmpeg's decode starts with the
// stream's first frame) of a sox source.
Bytes lame(const std::string& effects, std::uint32_t rate, int channels, const std::string& args) {
  return make("in.mp3", effects, rate, channels, "-c:a libmp3lame " + args + " -write_xing 0 -id3v2_version 0", "mp3");
}

constexpr const char* kNoise = "0.7 pinknoise vol 0.5";
constexpr const char* kTones = "0.7 sine 440 sine 2500 vol 0.5";
// Steps of a slow square wave: transients that take short blocks.
constexpr const char* kSteps = "0.7 square 5 sine 300 vol 0.7";

TEST(MpegDec, LayerThreeStreamsMatchFfmpeg) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  tsup::require_tool("python3");
  struct Row {
    const char* name;
    std::uint32_t rate;
    int channels;
    const char* args;
    const char* effects;
    std::uint8_t flags;
    int piece;
    const char* uses;  // what the stream must hold (reader's count > 0)
  };
  const Row rows[] = {
      {"44.1k joint stereo 128k", 44100, 2, "-b:a 128k", kNoise, 0, 0, "ms"},
      {"48k stereo 320k", 48000, 2, "-b:a 320k -joint_stereo 0", kTones, 0, 1500, "frames"},
      {"32k mono 64k, short blocks", 32000, 1, "-b:a 64k", kSteps, 0, 0, "short"},
      {"44.1k VBR, short blocks", 44100, 2, "-q:a 2", kSteps, 0, 700, "short"},
      {"22.05k joint stereo 64k", 22050, 2, "-b:a 64k", kNoise, 1, 0, "ms"},
      {"24k mono VBR: band 18 ends at line 330", 24000, 1, "-q:a 4", kNoise, 1, 0, "frames"},
      {"16k stereo 32k, short blocks", 16000, 2, "-b:a 32k", kSteps, 1, 333, "short"},
      {"11.025k mono 16k", 11025, 1, "-b:a 16k", kNoise, 3, 0, "frames"},
      {"12k stereo VBR", 12000, 2, "-q:a 6", kNoise, 3, 0, "frames"},
      {"8k mono 8k, short blocks", 8000, 1, "-b:a 8k", kSteps, 3, 200, "short"},
  };
  std::vector<Bytes> streams;
  std::vector<const Bytes*> each;
  for (const Row& k : rows) streams.push_back(lame(k.effects, k.rate, k.channels, k.args));
  for (const Bytes& s : streams) each.push_back(&s);
  const auto all_stats = frame_stats(each);
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& k = rows[r];
    SCOPED_TRACE(k.name);
    const Bytes& s = streams[r];
    ASSERT_GT(s.size(), 500u);
    const auto& stats = all_stats[r];
    EXPECT_GT(stats.count(k.uses) ? stats.at(k.uses) : 0, 0) << "the stream holds " << k.uses;
    const Decoded d = decode(s, static_cast<std::size_t>(k.piece));
    EXPECT_EQ(d.frames, stats.count("frames") ? stats.at("frames") : -1);
    EXPECT_EQ(d.rate, k.rate);
    EXPECT_EQ(d.layer, 3u);
    EXPECT_EQ(d.flags, k.flags);
    if (k.channels == 1) {
      EXPECT_EQ(d.mode, 3);
      for (std::size_t i = 0; i < d.pcm.size(); i += 2) ASSERT_EQ(d.pcm[i], d.pcm[i + 1]) << "pair " << i / 2;
    }
    const std::size_t frame_pairs = k.rate >= 32000 ? 1152 : 576;
    EXPECT_EQ(d.pcm.size(), 2 * frame_pairs * static_cast<std::size_t>(d.frames));
    const std::vector<std::int16_t> ref = reference(s, "mp3float", k.channels);
    EXPECT_EQ(d.pcm.size(), ref.size());
    const Error e = compare_at(d.pcm, 0, ref);
    EXPECT_LE(e.rms, 1.0);
    EXPECT_LE(e.max, 8);
    EXPECT_GT(peak(d.pcm), 6000.0) << "the signal is there";
  }
}

// Frame starts of a layer III stream, by the lengths its headers give
// (free format: by the next header).
std::vector<std::size_t> frame_starts(const Bytes& s) {
  std::vector<std::size_t> at;
  std::size_t i = 0;
  while (i + 4 <= s.size()) {
    const std::uint32_t w = std::uint32_t{s[i]} << 24 | std::uint32_t{s[i + 1]} << 16 | std::uint32_t{s[i + 2]} << 8 | s[i + 3];
    if ((w & 0xFFE00000u) != 0xFFE00000u) break;
    Head h;
    h.version = static_cast<int>((w >> 19) & 3);
    h.layer = 4 - static_cast<int>((w >> 17) & 3);
    h.bitrate = static_cast<int>((w >> 12) & 15);
    h.sampling = static_cast<int>((w >> 10) & 3);
    h.padding = static_cast<int>((w >> 9) & 1);
    at.push_back(i);
    i += static_cast<std::size_t>(frame_bytes(h));
  }
  return at;
}

// An encoder's tag frame opening a stream (lame's Info for constant and
// Xing for variable rates, a VBRI) holds no audio: it is taken without
// output, and the stream decodes as it does without it. A later frame
// whose bytes say "Info" is audio.
TEST(MpegDec, TagFramesOpeningAStreamArePassedOver) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  const auto tagged = [](std::uint32_t rate, int channels, const std::string& args) {
    return make("tag.mp3", kTones, rate, channels, "-c:a libmp3lame " + args + " -write_xing 1 -id3v2_version 0", "mp3");
  };
  const Bytes info = tagged(44100, 2, "-b:a 128k"), xing = tagged(32000, 1, "-q:a 4"), lsf = tagged(22050, 2, "-b:a 64k");
  const auto frames_of = [](const Bytes& b) { return frame_starts(b); };
  const auto without_first = [&](const Bytes& b) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(frames_of(b).at(1)), b.end());
  };
  const auto says = [](const Bytes& b, std::size_t at, const char* name) {
    return b.size() >= at + 4 && std::memcmp(&b[at], name, 4) == 0;
  };
  ASSERT_TRUE(says(info, 4 + 32, "Info"));
  ASSERT_TRUE(says(xing, 4 + 17, "Xing"));
  ASSERT_TRUE(says(lsf, 4 + 17, "Info"));
  // VBRI sits 32 bytes after the header whatever the channels.
  Bytes vbri = xing;
  std::memset(&vbri[4 + 17], 0, 4);
  std::memcpy(&vbri[4 + 32], "VBRI", 4);
  // The tag frame again after the first audio frame: audio there.
  const std::vector<std::size_t> at = frames_of(info);
  Bytes later(info.begin() + static_cast<std::ptrdiff_t>(at[1]), info.begin() + static_cast<std::ptrdiff_t>(at[2]));
  later.insert(later.end(), info.begin(), info.begin() + static_cast<std::ptrdiff_t>(at[1]));
  later.insert(later.end(), info.begin() + static_cast<std::ptrdiff_t>(at[2]), info.end());
  struct Row {
    const char* what;
    const Bytes& stream;
    bool tag;
  };
  const Row rows[] = {{"Info, 44.1k stereo", info, true},
                      {"Xing, 32k mono", xing, true},
                      {"Info, 22.05k stereo (half rate)", lsf, true},
                      {"VBRI, 32k mono", vbri, true},
                      {"Info in the second frame", later, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t frames = frames_of(r.stream).size();
    ASSERT_GT(frames, 10u);
    const Decoded d = decode(r.stream, 700);
    EXPECT_EQ(static_cast<std::size_t>(d.frames), r.tag ? frames - 1 : frames);
    if (r.tag) {
      EXPECT_EQ(d.pcm, decode(without_first(r.stream)).pcm);
    }
    std::size_t taken = 0;
    for (std::uint32_t c : d.consumed) taken += c;
    EXPECT_EQ(taken, r.stream.size());
  }
}

// CRC-16 (x^16 + x^15 + x^2 + 1, from all ones) of a header's last two
// bytes and the side information.
std::uint16_t frame_crc(const std::uint8_t* header, const std::uint8_t* side, int side_bytes) {
  std::uint32_t crc = 0xFFFF;
  auto feed = [&crc](std::uint8_t b) {
    for (int i = 7; i >= 0; --i) {
      const bool top = ((crc >> 15) ^ (b >> i)) & 1u;
      crc = (crc << 1) & 0xFFFFu;
      if (top) crc ^= 0x8005u;
    }
  };
  feed(header[2]);
  feed(header[3]);
  for (int i = 0; i < side_bytes; ++i) feed(side[i]);
  return static_cast<std::uint16_t>(crc);
}

// A free-format copy with a CRC word after each header: the frames grow by
// two bytes, their main data stays as it was.
Bytes free_with_crc(const Bytes& s, const std::vector<std::size_t>& starts, int side_bytes) {
  Bytes o;
  for (std::size_t f = 0; f < starts.size(); ++f) {
    const std::size_t at = starts[f], end = f + 1 < starts.size() ? starts[f + 1] : s.size();
    std::uint8_t h[4] = {s[at], static_cast<std::uint8_t>(s[at + 1] & 0xFE), static_cast<std::uint8_t>(s[at + 2] & 0x0F),
                         s[at + 3]};
    const std::uint16_t crc = frame_crc(h, &s[at + 4], side_bytes);
    o.insert(o.end(), h, h + 4);
    o.push_back(static_cast<std::uint8_t>(crc >> 8));
    o.push_back(static_cast<std::uint8_t>(crc));
    o.insert(o.end(), s.begin() + static_cast<std::ptrdiff_t>(at + 4), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return o;
}

// A free-format copy: every header's bit-rate index set to 0, the frames
// as they were.
TEST(MpegDec, FreeFormatCopyGivesTheOriginalsPcm) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  tsup::require_tool("python3");
  struct Row {
    const char* name;
    std::uint32_t rate;
    int channels;
    const char* args;
  } rows[] = {
      {"48k stereo 128k", 48000, 2, "-b:a 128k"},
      {"44.1k stereo 128k, padded frames", 44100, 2, "-b:a 128k"},
      {"22.05k mono 32k", 22050, 1, "-b:a 32k"},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    const Bytes s = lame(kTones, k.rate, k.channels, k.args);
    const std::vector<std::size_t> starts = frame_starts(s);
    ASSERT_GT(starts.size(), 10u);
    ASSERT_EQ(starts.back() + 4 <= s.size(), true);
    Bytes free_copy = s;
    for (std::size_t at : starts) free_copy[at + 2] &= 0x0F;
    Bytes crc = free_with_crc(s, starts, k.rate < 32000 ? (k.channels == 1 ? 9 : 17) : (k.channels == 1 ? 17 : 32));
    const auto stats = frame_stats({&free_copy, &crc});
    EXPECT_EQ(stats[0].at("free"), static_cast<int>(starts.size()));
    EXPECT_EQ(stats[1].at("free"), static_cast<int>(starts.size()));
    EXPECT_EQ(stats[1].at("crc"), static_cast<int>(starts.size()));
    const Decoded orig = decode(s);
    ASSERT_EQ(orig.frames, static_cast<int>(starts.size()));
    for (auto [stream, piece] : {std::pair{&free_copy, std::size_t{0}}, std::pair{&free_copy, std::size_t{401}},
                                 std::pair{&crc, std::size_t{0}}}) {
      SCOPED_TRACE(stream == &crc ? "with CRC words" : "");
      SCOPED_TRACE(piece);
      const Decoded d = decode(*stream, piece);
      // The first frame ends at the second header; the others are as long
      // as the first, less its padding, plus their own.
      EXPECT_EQ(d.frames, orig.frames);
      EXPECT_TRUE(d.pcm == orig.pcm) << "the original's samples";
      EXPECT_EQ(d.rate, k.rate);
    }
  }
}

// Intensity stereo: the mode extension of a lame joint-stereo stream set to
// intensity (1) or intensity and mid/side (3). The bands above the right
// channel's last non-zero one then take the left channel's values at the
// right channel's positions; ffmpeg's decode of the same stream agrees.
TEST(MpegDec, IntensityStereoMatchesFfmpeg) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  const Bytes s = lame(kNoise, 44100, 2, "-q:a 2");
  const std::vector<std::size_t> starts = frame_starts(s);
  ASSERT_GT(starts.size(), 20u);
  const Decoded plain = decode(s);
  for (std::uint8_t ext : {std::uint8_t{1}, std::uint8_t{3}}) {
    SCOPED_TRACE(static_cast<int>(ext));
    Bytes is = s;
    int joint = 0;
    for (std::size_t at : starts) {
      if (((is[at + 3] >> 6) & 3) != 1) continue;
      is[at + 3] = static_cast<std::uint8_t>((is[at + 3] & 0xCF) | ext << 4);
      ++joint;
    }
    ASSERT_GT(joint, 20);
    const Decoded d = decode(is, 600);
    const std::vector<std::int16_t> ref = reference(is, "mp3float", 2);
    ASSERT_EQ(d.pcm.size(), ref.size());
    const Error e = compare_at(d.pcm, 0, ref);
    EXPECT_LE(e.rms, 1.0);
    EXPECT_LE(e.max, 8);
    const Error change = compare_at(d.pcm, 0, plain.pcm);
    EXPECT_GT(change.rms, 20.0) << "the intensity bands changed the sound";
  }
}

// Bit offset of a granule and channel's part2_3_length in an MPEG-1 stereo
// frame without CRC.
std::size_t part23_bit(int gr, int ch) { return 32 + 20 + static_cast<std::size_t>(59 * (2 * gr + ch)); }

void put_bits(Bytes& s, std::size_t bit, std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((v >> i) & 1u) s[bit / 8] |= mask;
    else s[bit / 8] = static_cast<std::uint8_t>(s[bit / 8] & ~mask);
  }
}

TEST(MpegDec, LayerThreeDamageAndCuts) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  const Bytes s = lame("1.2 pinknoise vol 0.5", 44100, 2, "-b:a 128k -joint_stereo 0");
  const std::vector<std::size_t> starts = frame_starts(s);
  ASSERT_GT(starts.size(), 30u);
  const Decoded clean = decode(s);
  ASSERT_EQ(clean.frames, static_cast<int>(starts.size()));
  constexpr std::size_t kFrame = 2 * 1152;  // samples of a frame

  {
    SCOPED_TRACE("a stream cut in the middle: frames reaching back before it give nothing");
    // The first frame past 10 whose main data begins in earlier frames.
    std::size_t cut = 10;
    auto main_data_begin = [&s](std::size_t at) { return (std::uint32_t{s[at + 4]} << 1) | (s[at + 5] >> 7); };
    while (cut < starts.size() && main_data_begin(starts[cut]) == 0) ++cut;
    ASSERT_LT(cut, starts.size() - 5);
    const Bytes tail(s.begin() + static_cast<std::ptrdiff_t>(starts[cut]), s.end());
    const Decoded d = decode(tail, 300);
    ASSERT_EQ(d.frames, static_cast<int>(starts.size() - cut)) << "every frame is taken";
    EXPECT_EQ(d.produced[0], 0u) << "its main data lies before the cut";
    int empty = 0;
    while (empty < d.frames && d.produced[static_cast<std::size_t>(empty)] == 0) ++empty;
    EXPECT_LE(empty, 2);
    for (std::size_t f = static_cast<std::size_t>(empty); f < d.produced.size(); ++f) EXPECT_EQ(d.produced[f], 4608u);
    // After one frame the filter banks hold what the uncut decode held.
    const std::size_t same = (static_cast<std::size_t>(d.frames - empty) - 1) * kFrame;
    ASSERT_GE(d.pcm.size(), same);
    EXPECT_TRUE(std::equal(d.pcm.end() - static_cast<std::ptrdiff_t>(same), d.pcm.end(),
                           clean.pcm.end() - static_cast<std::ptrdiff_t>(same)));
  }
  {
    SCOPED_TRACE("Huffman data past part2_3_length: the frame stops after its first granule");
    Bytes bad = s;
    const std::size_t f = 12;
    put_bits(bad, starts[f] * 8 + part23_bit(1, 0), 6, 12);
    const Decoded d = decode(bad);
    ASSERT_EQ(d.frames, clean.frames);
    EXPECT_EQ(d.produced[f], 2304u);
    EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.begin() + static_cast<std::ptrdiff_t>(f * kFrame + 1152),
                           clean.pcm.begin()))
        << "up to the damaged granule, the clean output";
    for (std::size_t k = 0; k < d.produced.size(); ++k)
      if (k != f) {
        EXPECT_EQ(d.produced[k], 4608u) << "frame " << k;
      }
  }
  {
    SCOPED_TRACE("a granule whose data ends exactly at part2_3_length: the clean decode");
    const Decoded pieces = decode(s, 97);
    EXPECT_EQ(pieces.pcm, clean.pcm);
  }
}

// Damaged layer III streams under the sanitizers: every call stays within
// its input and the largest frame, sums of garbage saturate.
TEST(MpegDec, DamagedLayerThreeStreamsStayInBounds) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  std::vector<Bytes> bases = {lame(kSteps, 44100, 2, "-q:a 3"), lame(kNoise, 22050, 1, "-b:a 32k"),
                              lame(kTones, 48000, 2, "-b:a 128k")};
  for (std::size_t at : frame_starts(bases[2])) bases[2][at + 2] &= 0x0F;  // free format
  Rng rnd{29};
  for (int run = 0; run < 45; ++run) {
    SCOPED_TRACE(run);
    const Bytes& base = bases[static_cast<std::size_t>(run) % bases.size()];
    const Bytes s = damaged(base, (run / 3) % 3, rnd, 60, 4, 799, 300);
    const Decoded d = decode(s, 1 + rnd(900));
    expect_consumed(d, s);
    // Whole granules, or whole frames of another layer that noise made the
    // stream's first header.
    for (std::uint32_t b : d.produced) EXPECT_TRUE(b == 0 || b == 1536 || b == 2304 || b == 4608) << b;
  }
}

// The region fields of a long-block granule: table_select of regions 0, 1
// and 2, region0_count and region1_count.
struct LongRegions {
  std::uint32_t table[3];
  std::uint32_t region0_count, region1_count;
};

// A mono layer III frame of our own: scale factors of 0 bits, big_values
// pairs of -1, 0, 1 coded with table 1 (or, where coded is false, bits
// that count1 table A reads as zero quadruples), no count1 quadruples;
// block type and mixed flag as given, in every granule, with the region
// fields of long blocks.
Bytes layer3_granules(const Head& h, int block_type, bool mixed, int big_values, int gain, Rng& rnd, bool coded,
                      const LongRegions& regions) {
  const bool lsf = h.version != 3;
  const int granules = lsf ? 1 : 2;
  const mpegdec::HuffTable t = mpegdec::huffman_table(1);
  std::vector<std::vector<std::pair<std::uint32_t, int>>> md(static_cast<std::size_t>(granules));
  std::vector<int> p23(static_cast<std::size_t>(granules), 0);
  for (int gr = 0; gr < granules; ++gr) {
    auto& codes = md[static_cast<std::size_t>(gr)];
    for (int i = 0; i < big_values; ++i) {
      if (!coded) {
        codes.emplace_back(1u, 1);
        continue;
      }
      const int x = static_cast<int>(rnd(3)) - 1, y = static_cast<int>(rnd(3)) - 1;
      const int v = std::abs(x) * 2 + std::abs(y);
      codes.emplace_back(t.code[v], t.len[v]);
      if (x) codes.emplace_back(x < 0 ? 1u : 0u, 1);
      if (y) codes.emplace_back(y < 0 ? 1u : 0u, 1);
    }
    for (const auto& c : codes) p23[static_cast<std::size_t>(gr)] += c.second;
  }
  BitWriter w;
  w.put(h.word(), 32);
  w.put(0, lsf ? 8 : 9);   // main_data_begin
  w.put(0, lsf ? 1 : 5);   // private bits
  if (!lsf) w.put(0, 4);   // scfsi
  for (int gr = 0; gr < granules; ++gr) {
    w.put(static_cast<std::uint32_t>(p23[static_cast<std::size_t>(gr)]), 12);
    w.put(static_cast<std::uint32_t>(big_values), 9);
    w.put(static_cast<std::uint32_t>(gain), 8);
    w.put(0, lsf ? 9 : 4);  // scalefac_compress: no scale factor bits
    w.put(block_type != 0, 1);
    if (block_type != 0) {
      w.put(static_cast<std::uint32_t>(block_type), 2);
      w.put(mixed, 1);
      w.put(1, 5);
      w.put(1, 5);
      w.put(0, 9);  // subblock gains
    } else {
      for (std::uint32_t table : regions.table) w.put(table, 5);
      w.put(regions.region0_count, 4);
      w.put(regions.region1_count, 3);
    }
    if (!lsf) w.put(0, 1);  // preflag
    w.put(0, 2);            // scalefac_scale, count1table_select
  }
  for (const auto& codes : md)
    for (const auto& c : codes) w.put(c.first, c.second);
  EXPECT_LE(w.bits(), static_cast<std::size_t>(frame_bytes(h)) * 8);
  return w.take(static_cast<std::size_t>(frame_bytes(h)));
}

// layer3_granules with long blocks coded in region 0 by table 1, or, for
// another table0, region 0 named as that table and holding all of
// big_values.
Bytes layer3_frame(const Head& h, int block_type, bool mixed, int big_values, int gain, Rng& rnd, int table0 = 1) {
  return layer3_granules(h, block_type, mixed, big_values, gain, rnd, table0 == 1,
                         {{static_cast<std::uint32_t>(table0), 1, 1}, table0 != 1 ? 15u : 7u, 7});
}

// Block kinds the lame streams never use (mixed blocks) or use rarely, in
// frames of our own, against ffmpeg's decode of the same frames. (ffmpeg
// does not take mixed blocks at 8 kHz, where the long part is 72 lines:
// no row for them.)
TEST(MpegDec, LayerThreeBlockKindsMatchFfmpeg) {
  tsup::require_tool("ffmpeg");
  struct Row {
    const char* name;
    Head h;
    int block_type;
    bool mixed;
    int big_values;
  } rows[] = {
      {"48k mixed", {3, 3, 9, 1, 0, 3}, 2, true, 120},
      {"48k short", {3, 3, 9, 1, 0, 3}, 2, false, 120},
      {"48k start", {3, 3, 9, 1, 0, 3}, 1, false, 120},
      {"48k stop", {3, 3, 9, 1, 0, 3}, 3, false, 120},
      {"48k long", {3, 3, 9, 1, 0, 3}, 0, false, 120},
      {"22.05k mixed", {2, 3, 8, 0, 0, 3}, 2, true, 150},
      {"22.05k short", {2, 3, 8, 0, 0, 3}, 2, false, 150},
      {"22.05k start", {2, 3, 8, 0, 0, 3}, 1, false, 150},
      {"8k short", {0, 3, 1, 2, 0, 3}, 2, false, 60},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    Rng rnd{5};
    std::vector<Bytes> frames;
    for (int f = 0; f < 16; ++f) frames.push_back(layer3_frame(k.h, k.block_type, k.mixed, k.big_values, 190, rnd));
    const Bytes s = join(frames);
    const Decoded d = decode(s);
    EXPECT_EQ(d.frames, 16);
    const std::vector<std::int16_t> ref = reference(s, "mp3float", 1);
    EXPECT_EQ(d.pcm.size(), ref.size());
    const Error e = compare_at(d.pcm, 0, ref);
    EXPECT_LE(e.rms, 1.0);
    EXPECT_LE(e.max, 8);
    EXPECT_GT(peak(d.pcm), 300.0);
  }
}

// Free-format layer III headers further apart than the largest frame body
// (2880 bytes): no frame, nothing copied, the stream consumed; the same
// headers 2000 bytes apart make frames.
TEST(MpegDec, FreeFormatFramesPastTheLargestBodyAreNoFrames) {
  Head free3{3, 3, 0, 1, 0, 3};  // MPEG-1 layer III 48 kHz mono, free format
  for (std::size_t spacing : {2000u, 2884u, 2885u, 3000u, 5000u}) {
    SCOPED_TRACE(spacing);
    Bytes frame = silent_frame(free3);
    frame.resize(spacing, 0);
    const Bytes s = join({frame, frame, frame, frame, frame, frame});
    const Decoded d = decode(s);
    if (spacing <= 2884) {  // a header and a body of at most 2880 bytes
      EXPECT_GE(d.frames, 4);
      continue;
    }
    EXPECT_EQ(d.frames, 0);
    EXPECT_TRUE(d.pcm.empty());
    expect_consumed(d, s);
  }
}

// Free-format layer III frames of a header and side information only
// (silence). The first is padded, so its length less padding is one byte
// short of the next unpadded frame's side information: that frame is not
// taken (nothing copied, a new search) and the stream goes on from the
// following header.
TEST(MpegDec, FreeFormatFrameShorterThanItsSideInformationIsNoFrame) {
  std::vector<Bytes> frames;
  for (int f = 0; f < 12; ++f) {
    Head h{3, 3, 0, 1, f == 0 ? 1 : 0, 3};  // MPEG-1 layer III 48 kHz mono, free format
    Bytes frame = silent_frame(h);
    frame.resize(4 + 17, 0);
    frames.push_back(frame);
  }
  const Bytes s = join(frames);
  const Decoded d = decode(s);
  EXPECT_EQ(d.frames, 11);
  for (std::uint32_t b : d.produced) EXPECT_EQ(b, 4608u);
  expect_consumed(d, s);
}

// region0_count 15 and region1_count 7 name bands past the last one: the
// region bounds stop at line 576 (the 8 kHz table is the last of its kind).
TEST(MpegDec, RegionCountsPastTheLastBandStopAtTheLastLine) {
  const Head heads[] = {{0, 3, 1, 2, 0, 3}, {3, 3, 9, 1, 0, 3}};  // 8 kHz (MPEG 2.5), 48 kHz mono
  for (const Head& h : heads) {
    SCOPED_TRACE(h.version);
    Rng rnd{3};
    std::vector<Bytes> frames;
    for (int f = 0; f < 4; ++f) frames.push_back(layer3_frame(h, 0, false, 30, 190, rnd, 2));
    const Decoded d = decode(join(frames));
    ASSERT_EQ(d.frames, 4);
    for (std::uint32_t b : d.produced) EXPECT_EQ(b, h.version == 3 ? 4608u : 2304u);
  }
}

// A long-block granule whose big_values fill all 576 lines, regions 0 and
// 1 coded with table 1 and region 2 named as table 0 (no bits, zeros).
// region0_count 15 with region1_count 5 ends region 1 at the table's last
// entry (line 576), 6 and 7 name bands past it: clamped to 576, the three
// frames read alike and give the same samples, which ffmpeg's decode of
// them matches. An end short of 576 would zero the lines above it and read
// their codes as count1 quadruples.
Bytes region_frame(const Head& h, int region1_count, int gain, Rng& rnd) {
  return layer3_granules(h, 0, false, 288, gain, rnd, true, {{1, 1, 0}, 15, static_cast<std::uint32_t>(region1_count)});
}

TEST(MpegDec, RegionBoundsPastTheLastBandDecodeAsTheLastLine) {
  tsup::require_tool("ffmpeg");
  // 48 kHz mono at 128 kbit/s; 8 kHz (MPEG 2.5, the last band table) at 64.
  const Head heads[] = {{3, 3, 9, 1, 0, 3}, {0, 3, 8, 2, 0, 3}};
  for (const Head& h : heads) {
    SCOPED_TRACE(h.version);
    std::vector<std::int16_t> at576;
    for (int region1_count : {5, 6, 7}) {
      SCOPED_TRACE(region1_count);
      Rng rnd{11};
      std::vector<Bytes> frames;
      for (int f = 0; f < 6; ++f) frames.push_back(region_frame(h, region1_count, 170, rnd));
      const Bytes s = join(frames);
      const Decoded d = decode(s);
      ASSERT_EQ(d.frames, 6);
      EXPECT_GT(peak(d.pcm), 1000.0);
      if (region1_count == 5) {
        at576 = d.pcm;
        const std::vector<std::int16_t> ref = reference(s, "mp3float", 1);
        ASSERT_EQ(d.pcm.size(), ref.size());
        const Error e = compare_at(d.pcm, 0, ref);
        EXPECT_LE(e.rms, 1.0);
        EXPECT_LE(e.max, 8);
      } else {
        EXPECT_EQ(d.pcm, at576);
      }
    }
  }
}

// A region whose table_select names table 4 or 14 (tables the standard
// does not have): the frame ends there as at an overrun of part2_3_length
// (no samples for it); the frames around it decode as before. Region 0
// holds all of big_values; the granule's bits are ones, which count1 table
// A reads as zero quadruples ending exactly at part2_3_length.
TEST(MpegDec, LayerThreeTableFourOrFourteenEndsTheFrame) {
  const Head h{3, 3, 9, 1, 0, 3};  // MPEG-1 layer III 48 kHz mono
  for (int table : {4, 14}) {
    SCOPED_TRACE(table);
    Rng rnd{5};
    std::vector<Bytes> frames;
    for (int f = 0; f < 6; ++f) frames.push_back(layer3_frame(h, 0, false, 60, 190, rnd, f == 2 ? table : 1));
    const Decoded d = decode(join(frames));
    ASSERT_EQ(d.frames, 6);
    EXPECT_EQ(d.produced[2], 0u);
    for (std::size_t f : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(d.produced[f], 4608u) << f;
  }
}

// codec_tool mpeg feeds the module as the decode task does: its WAV holds
// the module's pairs at the stream's rate; a file that is no MPEG audio
// gives exit 1.
TEST(MpegDec, CodecToolDecodesToWav) {
  tsup::require_tool("sox");
  tsup::require_tool("ffmpeg");
  const Bytes s = lame(kSteps, 22050, 1, "-q:a 4");
  const std::string in = aactest::temp_file("tool.mp3"), out = aactest::temp_file("tool.wav");
  aactest::write_file(in, s);
  for (const char* piece : {"", " --piece 100"}) {
    SCOPED_TRACE(piece);
    int st = 0;
    const std::string said = aactest::run(std::string(CODEC_TOOL_BIN) + " mpeg " + in + " " + out + piece + " 2>&1", &st);
    ASSERT_EQ(st, 0) << said;
    EXPECT_EQ(aactest::run("sox --i -r " + out + " 2>&1", &st), "22050\n");
    EXPECT_EQ(aactest::run("sox --i -c " + out + " 2>&1", &st), "2\n");
    const Bytes wav = read_bytes(out);
    ASSERT_GT(wav.size(), 44u);
    std::vector<std::int16_t> pcm((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
    EXPECT_EQ(pcm, decode(s).pcm);
  }
  int st = 0;
  aactest::write_file(in, Bytes(3000, 0x55));
  aactest::run(std::string(CODEC_TOOL_BIN) + " mpeg " + in + " " + out + " 2>&1", &st);
  EXPECT_EQ(st, 1 << 8) << "nothing decoded";
}

// The Huffman tables are complete prefix codes (every bit string decodes,
// none is decoded two ways), and the band tables cover their spectra.
TEST(MpegDec, LayerThreeTables) {
  for (int n = 1; n < 32; ++n) {
    SCOPED_TRACE(n);
    const mpegdec::HuffTable t = mpegdec::huffman_table(n);
    if (n == 4 || n == 14) {
      EXPECT_EQ(t.code, nullptr);
      continue;
    }
    ASSERT_NE(t.code, nullptr);
    static constexpr int kLinbits[16] = {1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    EXPECT_EQ(t.linbits, n < 16 ? 0 : kLinbits[n - 16]);
    const int count = t.side * t.side;
    std::uint64_t kraft = 0;
    for (int i = 0; i < count; ++i) {
      ASSERT_GE(t.len[i], 1);
      ASSERT_LE(t.len[i], 19);
      ASSERT_LT(t.code[i], 1u << t.len[i]);
      kraft += std::uint64_t{1} << (19 - t.len[i]);
    }
    EXPECT_EQ(kraft, std::uint64_t{1} << 19) << "complete";
    for (int i = 0; i < count; ++i)
      for (int j = 0; j < count; ++j)
        if (i != j && t.len[i] <= t.len[j]) {
          ASSERT_NE(t.code[j] >> (t.len[j] - t.len[i]), t.code[i]) << "code " << i << " begins code " << j;
        }
  }
  for (int r = 0; r < 9; ++r) {
    SCOPED_TRACE(r);
    const std::uint16_t* l = mpegdec::sfb_long(r);
    const std::uint16_t* sh = mpegdec::sfb_short(r);
    EXPECT_EQ(l[0], 0);
    EXPECT_EQ(l[22], 576);
    EXPECT_EQ(sh[0], 0);
    EXPECT_EQ(sh[13], 192);
    for (int b = 0; b < 22; ++b) EXPECT_LT(l[b], l[b + 1]);
    for (int b = 0; b < 13; ++b) EXPECT_LT(sh[b], sh[b + 1]);
    // Mixed blocks: the long part (8 bands at MPEG-1 rates, 6 below)
    // ends where short band 3 starts.
    EXPECT_EQ(l[r < 3 ? 8 : 6], 3 * sh[3]);
  }
}

}  // namespace
