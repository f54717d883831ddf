// MPEG_DEC stream layer: header search and checks, frame lengths, the
// reservoir the frame's bytes are gathered in, and the per-call steps that
// decide when a frame is decoded.
#include <algorithm>
#include <cstring>

#include "codec/mpeg_dec.h"
#include "mpegdec_internal.h"

mpeg_dec::audio_codec_cfg_t mpegdec_cfg;

namespace {

using mpegdec::Header;

constexpr std::uint32_t kRates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
// kbit/s by [lower sampling frequency][layer - 1][index].
constexpr int kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
// Q26 frame-length factors: 12000 / rate (layer I), 144000 / rate.
constexpr std::int64_t kFactor1[9] = {18260915, 16777216, 25165824, 36521831, 33554432,
                                      50331648, 73043661, 67108864, 100663296};
constexpr std::int64_t kFactor23[9] = {219130984, 201326592, 301989888, 438261969, 402653184,
                                       603979776, 876523938, 805306368, 1207959552};
constexpr int kLookAhead = 194;  // bytes wanted after a first header
constexpr int kBodyMax = 2880;   // largest frame body

struct State {
  const std::uint8_t* in = nullptr;
  std::uint32_t size = 0, pos = 0;
  bool header_parsed = false, data_parsed = false, resync = true;
  int prev_length = -1;
  Header head;
  std::uint32_t last_word = 0;
  std::uint8_t body[kBodyMax];
  mpegdec::Synth synth;
};
State st;

std::uint32_t avail() { return st.size - st.pos; }

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A header word of the expected layer (0: any). Layer III is not decoded in
// this firmware: its headers are not taken.
bool head_check(std::uint32_t h, int layer) {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return false;
  const int field = static_cast<int>((h >> 17) & 3);
  if (field == 0 || field == 1) return false;
  if (layer != 0 && 4 - field != layer) return false;
  if (((h >> 12) & 15) == 15 || ((h >> 10) & 3) == 3 || (h & 3) == 2) return false;
  // Free format (bit-rate index 0) has no length in layers I and II.
  return ((h >> 12) & 15) != 0;
}

int header_channels(std::uint32_t h) { return ((h >> 6) & 3) == 3 ? 1 : 2; }
int header_sampling(std::uint32_t h) {
  const bool lsf = ((h >> 19) & 3) != 3;
  const bool v25 = ((h >> 20) & 1) == 0;
  return (v25 ? 6 : lsf ? 3 : 0) + static_cast<int>((h >> 10) & 3);
}

// Offset of the first header from the read position, or -1 with every
// scanned byte consumed. `matching` also wants the stream's kind.
int sync(bool matching) {
  const std::uint32_t n = avail();
  const std::uint8_t* p = st.in + st.pos;
  for (std::uint32_t i = 0; i + 4 <= n; ++i) {
    const std::uint32_t h = be32(p + i);
    if (!head_check(h, st.head.known ? st.head.layer : 0)) continue;
    if (matching && st.head.known &&
        (header_channels(h) != st.head.channels || header_sampling(h) != st.head.sampling_index))
      continue;
    return static_cast<int>(i);
  }
  st.pos = st.size;
  return -1;
}

bool decode_header(std::uint32_t h) {
  Header d = st.head;
  d.lsf = ((h >> 19) & 3) != 3 ? 1 : 0;
  d.mpeg25 = ((h >> 20) & 1) == 0 ? 1 : 0;
  d.layer = 4 - static_cast<int>((h >> 17) & 3);
  d.sampling_index = header_sampling(h);
  d.channels = header_channels(h);
  if (st.head.known && (d.layer != st.head.layer || d.sampling_index != st.head.sampling_index ||
                        d.channels != st.head.channels))
    return false;
  d.protection = ((h >> 16) & 1) == 0 ? 1 : 0;
  d.bitrate_index = static_cast<int>((h >> 12) & 15);
  d.padding = static_cast<int>((h >> 9) & 1);
  d.private_bit = static_cast<int>((h >> 8) & 1);
  d.mode = static_cast<int>((h >> 6) & 3);
  d.mode_ext = static_cast<int>((h >> 4) & 3);
  d.copyright = static_cast<int>((h >> 3) & 1);
  d.original = static_cast<int>((h >> 2) & 1);
  d.emphasis = static_cast<int>(h & 3);
  d.sblimit = 32;
  const std::int64_t kbps = kBitrates[d.lsf][d.layer - 1][d.bitrate_index];
  int len = 0;
  if (d.layer == 1) len = (static_cast<int>((kbps * kFactor1[d.sampling_index]) >> 26) + d.padding) * 4 - 4;
  else if (d.layer == 2) len = static_cast<int>((kbps * kFactor23[d.sampling_index]) >> 26) + d.padding - 4;
  else len = (static_cast<int>((kbps * kFactor23[d.sampling_index]) >> 26) >> d.lsf) + d.padding - 4;
  if (len <= 0 || len > kBodyMax) return false;
  d.frame_length = len;
  d.known = true;
  st.head = d;
  return true;
}

// One step; 0 when a frame's audio was decoded in this call.
int step(std::uint32_t* out, std::uint32_t* pcm_bytes) {
  int result = 1;
  if (!st.header_parsed) {
    int i;
    if (st.prev_length == -1 || st.resync) {
      st.resync = false;
      i = sync(false);
      if (i < 0) return 1;
      if (avail() < static_cast<std::uint32_t>(i) + kLookAhead && st.prev_length == -1) return 1;
    } else {
      i = sync(true);
      if (i < 0) return 1;
    }
    if (i > 0) {
      st.resync = true;
      st.pos += static_cast<std::uint32_t>(i);
    }
    if (avail() < 4) return 1;
    st.last_word = be32(st.in + st.pos);
    st.pos += 4;
    if (!decode_header(st.last_word)) return 1;
    st.header_parsed = true;
    if (st.prev_length == -1) {
      st.prev_length = 0;  // the frame's body comes with the next call
      return 1;
    }
  }
  if (!st.data_parsed) {
    const auto len = static_cast<std::uint32_t>(st.head.frame_length);
    if (avail() < len) return 1;
    std::memcpy(st.body, st.in + st.pos, len);
    st.pos += len;
    mpegdec::BitReader br;
    br.reset(st.body, len);
    if (st.head.protection) br.skip(16);
    *pcm_bytes = st.head.layer == 1 ? mpegdec::layer1(st.head, br, st.synth, out)
                                    : mpegdec::layer2(st.head, br, st.synth, out);
    st.data_parsed = true;
    result = 0;
  }
  st.prev_length = st.head.frame_length;
  st.header_parsed = st.data_parsed = false;
  return result;
}

}  // namespace

void mpegdec_init(void) {
  codec_version_set(&mpegdec_cfg.version, "1442", CODEC_REPOSITORY_ROOT "MPEG_DEC/ARM_9");
  mpegdec_cfg.bytes_consumed = 0;
  st.in = nullptr;
  st.size = st.pos = 0;
  st.header_parsed = st.data_parsed = false;
  st.resync = true;
  st.prev_length = -1;
  st.head = Header{};
  st.last_word = 0;
  mpegdec::synth_tables_init();
  mpegdec::synth_reset(st.synth);
  mpegdec::layer2_tables_init();
}

void mpegdec_decode_frame(void) {
  auto& c = mpegdec_cfg;
  st.in = c.input;
  st.size = c.input == nullptr ? 0 : c.input_bytes;
  st.pos = 0;
  std::uint32_t pcm = 0;
  c.status = static_cast<std::uint8_t>(st.size == 0 ? 1 : step(c.output, &pcm));
  c.output_bytes = c.status == 0 ? pcm : 0;
  c.stream_flags = static_cast<std::uint8_t>((st.head.lsf ? 1 : 0) | (st.head.mpeg25 ? 2 : 0));
  c.mode = static_cast<std::uint8_t>(st.head.mode);
  c.layer = static_cast<std::uint32_t>(st.head.layer);
  c.bytes_consumed = st.pos;
  c.sample_rate = st.head.known ? kRates[st.head.sampling_index] : 0;
}
