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

constexpr int kBackMax = 511;    // main_data_begin reaches at most this far back

struct State {
  const std::uint8_t* in = nullptr;
  std::uint32_t size = 0, pos = 0;
  bool header_parsed = false, data_parsed = false, resync = true;
  bool free_format = false, prev_free = false;
  int prev_length = -1;
  int prev_length_nopad = 0;  // a free-format stream's frame length less padding
  Header head;
  std::uint32_t last_word = 0;
  std::uint8_t body[kBodyMax];
  // Layer III main data: what earlier frames left (up to kBackMax bytes
  // are reachable) followed by this frame's.
  std::uint8_t reservoir[kBackMax + kBodyMax];
  int reservoir_len = 0;
  bool reservoir_open = false;  // a layer III frame has been taken
  bool first_frame = true;      // no frame's body taken since init
  mpegdec::SideInfo side;
  mpegdec::Layer3State l3;
  mpegdec::Synth synth;
};
State st;

std::uint32_t avail() { return st.size - st.pos; }

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A header word of the expected layer (0: any).
bool head_check(std::uint32_t h, int layer) {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return false;
  const int field = static_cast<int>((h >> 17) & 3);
  if (field == 0) return false;
  if (layer != 0 && 4 - field != layer) return false;
  if (((h >> 12) & 15) == 15 || ((h >> 10) & 3) == 3 || (h & 3) == 2) return false;
  // Free format (bit-rate index 0) is found by the next header in layer
  // III only: layers I and II have no length for it.
  return ((h >> 12) & 15) != 0 || field == 1;
}

int header_channels(std::uint32_t h) { return ((h >> 6) & 3) == 3 ? 1 : 2; }
int header_sampling(std::uint32_t h) {
  const bool lsf = ((h >> 19) & 3) != 3;
  const bool v25 = ((h >> 20) & 1) == 0;
  return (v25 ? 6 : lsf ? 3 : 0) + static_cast<int>((h >> 10) & 3);
}

// Offset of the first header from the read position, or -1 with every
// scanned byte consumed. `matching` also wants the stream's kind.
// Offset from `from` of the first header there, or -1; consumes nothing.
int find_header(std::uint32_t from, bool matching) {
  const std::uint32_t n = st.size - std::min(st.size, from);
  const std::uint8_t* p = st.in + from;
  for (std::uint32_t i = 0; i + 4 <= n; ++i) {
    const std::uint32_t h = be32(p + i);
    if (!head_check(h, st.head.known ? st.head.layer : 0)) continue;
    if (matching && st.head.known &&
        (header_channels(h) != st.head.channels || header_sampling(h) != st.head.sampling_index))
      continue;
    return static_cast<int>(i);
  }
  return -1;
}

// The first header from the read position; without one, the scanned bytes
// are consumed but for a last one to three that may begin a header the
// caller's next piece completes.
int sync(bool matching) {
  const int i = find_header(st.pos, matching);
  if (i >= 0) return i;
  std::uint32_t keep = std::min<std::uint32_t>(avail(), 3);
  while (keep > 0) {
    const std::uint8_t* p = st.in + st.size - keep;
    if (p[0] == 0xFF && (keep < 2 || (p[1] & 0xE0) == 0xE0)) break;
    --keep;
  }
  st.pos = st.size - keep;
  return -1;
}

int side_info_size(const Header& h) {
  const int base = h.lsf ? (h.channels == 1 ? 9 : 17) : (h.channels == 1 ? 17 : 32);
  return base + (h.protection ? 2 : 0);
}

// An encoder's tag frame (Xing or Info, VBRI) at a layer III stream's
// start: a frame of no audio that players pass over. Its name lies where
// the side information would (the stream's first frame only: later frames
// are audio whatever their bytes say).
bool tag_frame(const Header& h, const std::uint8_t* body, std::uint32_t len) {
  if (h.layer != 3) return false;
  const std::uint32_t at = h.lsf ? (h.channels == 1 ? 9 : 17) : (h.channels == 1 ? 17 : 32);
  auto says = [&](std::uint32_t o, const char* name) { return o + 4 <= len && std::memcmp(body + o, name, 4) == 0; };
  return says(at, "Xing") || says(at, "Info") || says(32, "VBRI");
}

// Bytes that reach the reservoir: what a back-step may read.
void reservoir_add(const std::uint8_t* p, int n) {
  if (n > kBackMax) {
    p += n - kBackMax;
    n = kBackMax;
  }
  if (st.reservoir_len + n > static_cast<int>(sizeof st.reservoir)) {
    const int keep = std::min(st.reservoir_len, kBackMax);
    std::memmove(st.reservoir, st.reservoir + st.reservoir_len - keep, static_cast<std::size_t>(keep));
    st.reservoir_len = keep;
  }
  std::memcpy(st.reservoir + st.reservoir_len, p, static_cast<std::size_t>(n));
  st.reservoir_len += n;
}

// A layer III frame whose body is in st.body: its side information, its
// main data into the reservoir, the back-step, the granules.
std::uint32_t decode_layer3(std::uint32_t len, std::uint32_t* out) {
  const int si_size = side_info_size(st.head);
  mpegdec::BitReader br;
  br.reset(st.body, static_cast<std::uint32_t>(si_size));
  if (st.head.protection) br.skip(16);
  mpegdec::layer3_side_info(st.head, br, st.side);
  // Keep only what a back-step can reach, then this frame's main data.
  if (st.reservoir_len > kBackMax) {
    std::memmove(st.reservoir, st.reservoir + st.reservoir_len - kBackMax, kBackMax);
    st.reservoir_len = kBackMax;
  }
  const int before = st.reservoir_open ? st.reservoir_len : 0;
  if (!st.reservoir_open) st.reservoir_len = 0;
  st.reservoir_open = true;
  const int main_bytes = std::max(static_cast<int>(len) - si_size, 0);
  std::memcpy(st.reservoir + st.reservoir_len, st.body + si_size, static_cast<std::size_t>(main_bytes));
  st.reservoir_len += main_bytes;
  // Main data reaching before what the stream has given: no samples.
  if (st.side.main_data_begin > before) return 0;
  mpegdec::BitReader md;
  md.reset(st.reservoir, static_cast<std::uint32_t>(st.reservoir_len));
  md.seek(static_cast<std::uint32_t>(before - st.side.main_data_begin) * 8u);
  return mpegdec::layer3(st.head, st.side, md, st.l3, st.synth, out);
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
  if (d.layer == 3 && d.bitrate_index == 0) len = 0;  // free format: found by the next header
  else if (len <= 0 || len > kBodyMax) return false;
  d.frame_length = len;
  d.known = true;
  st.head = d;
  return true;
}

// A free-format header whose frame cannot be taken: its n further bytes
// are skipped (not copied anywhere) and the search starts again as after
// bytes outside any frame.
int not_a_frame(std::uint32_t n) {
  st.pos += n;
  st.header_parsed = false;
  st.resync = true;
  st.prev_free = false;
  return 1;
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
      // Bytes outside any frame may still be main data of later frames.
      st.resync = true;
      st.prev_free = false;
      if (st.reservoir_open) reservoir_add(st.in + st.pos, i);
      st.pos += static_cast<std::uint32_t>(i);
    }
    if (avail() < 4) return 1;
    st.last_word = be32(st.in + st.pos);
    st.pos += 4;
    if (!decode_header(st.last_word)) return 1;
    st.header_parsed = true;
    st.free_format = st.head.frame_length == 0;
    if (st.prev_length == -1) {
      st.prev_length = 0;  // the frame's body comes with the next call
      return 1;
    }
  }
  auto len = static_cast<std::uint32_t>(st.head.frame_length);
  if (!st.data_parsed) {
    if (st.free_format) {
      const auto si_size = static_cast<std::uint32_t>(side_info_size(st.head));
      if (st.prev_free && st.prev_length_nopad > 0) {
        len = static_cast<std::uint32_t>(st.prev_length_nopad + st.head.padding);
      } else {
        // The first free-format frame ends where the next header starts.
        const int next = find_header(st.pos + si_size, true);
        if (next < 0) {
          if (avail() < si_size + kBodyMax + 4) return 1;
          // No header within a frame's reach, nor after it: not a frame;
          // the bytes go as a failed search leaves them (but for a last
          // three that may begin a header).
          return not_a_frame(avail() - 3);
        }
        len = si_size + static_cast<std::uint32_t>(next);
        // Further than a frame's reach: the bytes up to the next header
        // are not a frame. They go now, so that a call that found no frame
        // still moves on (its header may have come with an earlier call).
        if (len > kBodyMax) return not_a_frame(len);
      }
      // A length from the previous frame that cannot hold this one's side
      // information or is past the largest body (its header came with
      // this call): not a frame either.
      if (len < si_size || len > kBodyMax) return not_a_frame(0);
    }
    if (avail() < len) return 1;
    std::memcpy(st.body, st.in + st.pos, len);
    st.pos += len;
    const bool first = st.first_frame;
    st.first_frame = false;
    if (first && tag_frame(st.head, st.body, len)) {
      // Taken whole, no output, nothing for the reservoir.
      st.data_parsed = true;
      result = 1;
    } else if (st.head.layer == 3) {
      *pcm_bytes = decode_layer3(len, out);
    } else {
      mpegdec::BitReader br;
      br.reset(st.body, len);
      if (st.head.protection) br.skip(16);
      *pcm_bytes = st.head.layer == 1 ? mpegdec::layer1(st.head, br, st.synth, out)
                                      : mpegdec::layer2(st.head, br, st.synth, out);
    }
    if (!st.data_parsed) {
      st.data_parsed = true;
      result = 0;
    }
  }
  st.prev_length = static_cast<int>(len);
  st.prev_free = st.free_format;
  st.prev_length_nopad = static_cast<int>(len) - st.head.padding;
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
  st.free_format = st.prev_free = false;
  st.resync = true;
  st.prev_length = -1;
  st.prev_length_nopad = 0;
  st.reservoir_len = 0;
  st.reservoir_open = false;
  st.first_frame = true;
  st.head = Header{};
  st.last_word = 0;
  mpegdec::synth_tables_init();
  mpegdec::synth_reset(st.synth);
  mpegdec::layer2_tables_init();
  mpegdec::layer3_tables_init();
  mpegdec::layer3_reset(st.l3);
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
