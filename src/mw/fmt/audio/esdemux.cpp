// The elementary-stream sound demuxers: ADTS/ADIF AAC, AC-3 and MPEG audio.
// Each reads only the start of the file into the sound record; the audio
// data is then fed in fixed blocks like a WAVE file's.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "audio/frames.h"
#include "demux_ops.h"
#include "mw/fmt_esaudio.h"
#include "mw/util.h"

namespace {

using fmt_audio::mark_invalid;

constexpr std::uint32_t kCodecAac = 0x20, kCodecMp3 = 0x30, kCodecAc3 = 0x50;
constexpr std::uint32_t kNoDuration = 0xFFFFFFFFu;
constexpr std::uint32_t kWindow = 1024;
// How far into the file (or behind a tag) the first frame may start.
constexpr std::uint32_t kFirstFrameLimit = 10240;
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

std::uint32_t file_length(const fmt_sound_t* s) {
  const std::int64_t n = s->p_source.ops->getlength(s->p_source.handle);
  return n <= 0 ? 0 : n > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// Common fields of a recognised stream.
void accept(fmt_sound_t* s, std::uint32_t codec) {
  s->valid = 1;
  s->parsed = 1;
  s->codec_type = codec;
  s->fsize = file_length(s);
  s->chunk_size = audio_dec_frame_bs_size(static_cast<int>(codec), 1);
}

// A 1024-byte window of the file from middleware pool 1; every byte the
// parse looks at is asked for first, so nothing past the window is read.
class Window {
 public:
  enum Got { kOk, kEnd, kLimit };

  explicit Window(fmt_sound_t* s) : s_(s) {
    if (mw_mpl_get(MW_MPL_HEAP, &buf_, &raw_, kWindow) < 0) buf_ = raw_ = nullptr;
  }
  ~Window() {
    if (raw_ != nullptr && mw_mpl_rel(MW_MPL_HEAP, raw_) < 0) printk("%s", release_fail_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool held() const { return buf_ != nullptr; }
  void on_release_fail(const char* text) { release_fail_ = text; }

  // The first window, at the start of the file.
  bool start(const char* seek_fail, const char* read_fail) {
    const fmt_stream_ref_t& src = s_->p_source;
    if (src.ops->seek(src.handle, 0, 0) < 0) {
      printk("%s", seek_fail);
      s_->err = 1;
      return false;
    }
    const int r = src.ops->read(src.handle, kWindow, buf_);
    if (r < 0) {
      printk("%s", read_fail);
      s_->err = 1;
      return false;
    }
    len_ = static_cast<std::uint32_t>(r);
    return true;
  }

  // n bytes at the position, refilling from it when the window holds
  // fewer; a refill whose window would start past `limit` is refused.
  Got need(std::uint32_t n, std::uint32_t limit = kNoLimit) {
    if (pos_ <= len_ && len_ - pos_ >= n) return kOk;
    const std::uint64_t next = std::uint64_t{base_} + pos_;
    if (next > limit) return kLimit;
    if (next >= 0xFFFFFFFFu || !refill(static_cast<std::uint32_t>(next))) return kEnd;
    return len_ >= n ? kOk : kEnd;
  }

  std::uint8_t at(std::uint32_t k) const { return static_cast<const std::uint8_t*>(buf_)[pos_ + k]; }
  std::uint32_t be16(std::uint32_t k) const { return std::uint32_t{at(k)} << 8 | at(k + 1); }
  std::uint32_t be32(std::uint32_t k) const { return be16(k) << 16 | be16(k + 2); }
  // May move past the window: the next need() refills there.
  void advance(std::uint32_t n) { pos_ = pos_ + n < pos_ ? 0xFFFFFFFFu : pos_ + n; }
  std::uint32_t offset() const {
    const std::uint64_t o = std::uint64_t{base_} + pos_;
    return o > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(o);
  }

 private:
  bool refill(std::uint32_t at) {
    const fmt_stream_ref_t& src = s_->p_source;
    base_ = at;
    pos_ = 0;
    len_ = 0;
    if (src.ops->seek(src.handle, at, 0) < 0) {
      printk("fmt_chk_data_in_mem(): p_source->seek fail");
      s_->err = 1;
      return false;
    }
    const int r = src.ops->read(src.handle, kWindow, buf_);
    if (r < 0) {
      printk("fmt_chk_data_in_mem(): p_source->read fail");
      s_->err = 1;
      return false;
    }
    len_ = static_cast<std::uint32_t>(r);
    return true;
  }

  fmt_sound_t* s_;
  void* buf_ = nullptr;
  void* raw_ = nullptr;
  const char* release_fail_ = "";
  std::uint32_t base_ = 0, pos_ = 0, len_ = 0;
};

// A parse over the window: the window taken, the parse run, the window
// released, then the stream's error query.
int windowed_parse(fmt_sound_t* s, int (*parse)(fmt_sound_t*, Window&), const char* get_fail, const char* no_mpl,
                   const char* release_fail) {
  int r = -1;
  {
    Window w(s);
    w.on_release_fail(release_fail);
    if (!w.held()) {
      printk("%s", get_fail);
      printk("%s", no_mpl);
    } else {
      r = parse(s, w);
    }
  }
  fmt_audio::unparse_on_stream_error(s);
  return r;
}

// sampling_frequency_index of AAC; 0 for the reserved ones.
constexpr std::array<std::uint32_t, 16> kAacRates{96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                                  16000, 12000, 11025, 8000,  0,     0,     0,     0};

// Reads bit fields of a big-endian byte string, zeros past its end.
class Bits {
 public:
  Bits(const std::uint8_t* p, std::uint32_t n) : p_(p), n_(n) {}
  std::uint32_t get(int count) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++bit_) {
      const std::uint32_t byte = bit_ >> 3;
      const std::uint32_t b = byte < n_ ? (p_[byte] >> (7 - (bit_ & 7))) & 1u : 0u;
      v = v << 1 | b;
    }
    return v;
  }
  void skip(std::uint32_t count) { bit_ += count; }

 private:
  const std::uint8_t* p_;
  std::uint32_t n_, bit_ = 0;
};

// Frame bytes and count over the first frames of an ADTS stream: an
// encoder's first frames are far shorter than the rest, so one frame says
// little of the rate. frames is 0 when the walk could not run.
struct AdtsWalk {
  std::uint64_t bytes = 0;
  std::uint32_t frames = 0;
  bool whole = false;  // every frame of the file walked
};
constexpr std::uint32_t kAdtsWalkFrames = 256;

AdtsWalk walk_adts(fmt_sound_t* s) {
  AdtsWalk r;
  Window w(s);
  w.on_release_fail("fmt_aacdemux_parse: Cannot release mpl");
  if (!w.held() || !w.start("fmt_aacdemux_parse(): p_source->seek() fail.", "fmt_aacdemux_parse(): p_source->read fail"))
    return r;
  while (r.frames < kAdtsWalkFrames) {
    const Window::Got g = w.need(7);
    if (g != Window::kOk) {
      r.whole = w.offset() == s->fsize;
      break;
    }
    if (w.at(0) != 0xFF || (w.at(1) & 0xF6) != 0xF0) break;
    const std::uint32_t len = (w.at(3) & 3u) << 11 | std::uint32_t{w.at(4)} << 3 | w.at(5) >> 5;
    if (len < 7 || std::uint64_t{w.offset()} + len > s->fsize) break;
    r.bytes += len;
    ++r.frames;
    w.advance(len);
  }
  return r;
}

void parse_adts(fmt_sound_t* s, std::uint32_t w0, std::uint32_t w1) {
  accept(s, kCodecAac);
  s->aac_kind = 2;
  const std::uint32_t sfi = (w0 >> 10) & 0xF;
  if (kAacRates[sfi] != 0) s->sample_rate = kAacRates[sfi];
  else printk("Unknown sampling_frequency_index = %x", sfi);
  s->channels = (w0 >> 6) & 7;
  s->vbr = ((w1 >> 10) & 0x7FF) == 0x7FF ? 1 : 0;
  AdtsWalk walk = walk_adts(s);
  if (walk.frames == 0) walk = {(w0 & 3) << 11 | w1 >> 21, 1, false};
  // Bytes a second over the frames walked; a file walked whole has its
  // exact length of 1024 samples a frame.
  std::uint64_t ms = kNoDuration;
  if (s->sample_rate != 0 && walk.whole)
    ms = std::uint64_t{walk.frames} * 1024 * 1000 / s->sample_rate;
  else if (s->sample_rate != 0 && walk.bytes != 0)
    ms = std::uint64_t{s->fsize} * walk.frames * 1024 * 1000 / (walk.bytes * s->sample_rate);
  s->duration_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kNoDuration));
}

void parse_adif(fmt_sound_t* s, const std::uint8_t* head, std::uint32_t n) {
  Bits b(head, n);
  b.skip(32);  // "ADIF"
  if (b.get(1)) b.skip(72);  // copyright_id
  b.skip(2);  // original_copy, home
  const std::uint32_t type = b.get(1);
  const std::uint32_t bitrate = b.get(23);
  b.skip(4);  // num_program_config_elements
  if (type == 0) b.skip(20);  // adif_buffer_fullness
  b.skip(4 + 2);  // element_instance_tag, object_type
  const std::uint32_t sfi = b.get(4);
  accept(s, kCodecAac);
  s->aac_kind = 1;
  s->bit_rate = bitrate;
  if (kAacRates[sfi] != 0) {
    s->sample_rate = kAacRates[sfi];
  } else {
    printk("Unsupported sampling_frequency_index in AAC ADIF. mark sampling rate as 48000");
    s->sample_rate = 48000;
  }
  printk("ADIF sampling rate %d", static_cast<int>(s->sample_rate));
  s->duration_ms = type == 0 && bitrate != 0
                       ? static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{s->fsize} * 8000 / bitrate,
                                                                            kNoDuration - 1))
                       : kNoDuration;
}

}  // namespace

int fmt_aacdemux_parse(fmt_sound_t* s) {
  const fmt_stream_ref_t& src = s->p_source;
  std::uint8_t head[24] = {};
  int got = src.ops->seek(src.handle, 0, 0) < 0 ? -1 : src.ops->read(src.handle, sizeof head, head);
  if (got < 0) {
    s->err = 1;
    got = 0;
  }
  const auto n = static_cast<std::uint32_t>(got);
  auto word = [&](int i) {
    return std::uint32_t{head[4 * i]} << 24 | std::uint32_t{head[4 * i + 1]} << 16 | std::uint32_t{head[4 * i + 2]} << 8 |
           head[4 * i + 3];
  };
  const std::uint32_t w0 = word(0), w1 = word(1);
  int r = 0;
  // An ADTS header is 7 bytes; a file shorter than that is no stream.
  if (n >= 7 && (w0 >> 20) == 0xFFF && ((w0 >> 17) & 3) == 0) {
    parse_adts(s, w0, w1);
  } else if (n >= 4 && std::memcmp(head, "ADIF", 4) == 0) {
    parse_adif(s, head, n);
  } else {
    mark_invalid(s);
    r = -1;
  }
  if (src.ops->seek(src.handle, 0, 0) < 0) {
    printk("fmt_aacdemux_parse(): p_source->seek() fail.");
    s->err = 1;
  }
  fmt_audio::unparse_on_stream_error(s);
  return r;
}

namespace {

// ATSC A/52 frame size codes: bit rate in kbit/s, 16-bit words a frame at
// 48, 44.1 and 32 kHz.
struct Ac3Size {
  std::uint16_t kbps, words48, words44, words32;
};
constexpr std::array<Ac3Size, 38> kAc3Sizes{{
    {32, 64, 69, 96},        {32, 64, 70, 96},        {40, 80, 87, 120},       {40, 80, 88, 120},
    {48, 96, 104, 144},      {48, 96, 105, 144},      {56, 112, 121, 168},     {56, 112, 122, 168},
    {64, 128, 139, 192},     {64, 128, 140, 192},     {80, 160, 174, 240},     {80, 160, 175, 240},
    {96, 192, 208, 288},     {96, 192, 209, 288},     {112, 224, 243, 336},    {112, 224, 244, 336},
    {128, 256, 278, 384},    {128, 256, 279, 384},    {160, 320, 348, 480},    {160, 320, 349, 480},
    {192, 384, 417, 576},    {192, 384, 418, 576},    {224, 448, 487, 672},    {224, 448, 488, 672},
    {256, 512, 557, 768},    {256, 512, 558, 768},    {320, 640, 696, 960},    {320, 640, 697, 960},
    {384, 768, 835, 1152},   {384, 768, 836, 1152},   {448, 896, 975, 1344},   {448, 896, 976, 1344},
    {512, 1024, 1114, 1536}, {512, 1024, 1115, 1536}, {576, 1152, 1253, 1728}, {576, 1152, 1254, 1728},
    {640, 1280, 1393, 1920}, {640, 1280, 1394, 1920},
}};
constexpr std::array<std::uint32_t, 8> kAc3Channels{1, 1, 2, 3, 3, 4, 4, 5};

int ac3_parse(fmt_sound_t* s, Window& w) {
  if (!w.start("fmt_ac3demux_parse(): p_source->seek fail", "fmt_ac3demux_parse(): p_source->read fail")) {
    mark_invalid(s);
    return -1;
  }
  bool swapped = false;
  for (;;) {
    const Window::Got g = w.need(2, kFirstFrameLimit);
    if (g == Window::kLimit) {
      printk("fmt_chk_data_in_mem: Cannot found sync word after parsing 0x%x data", w.offset());
      mark_invalid(s);
      return -1;
    }
    if (g == Window::kEnd) {
      printk("fmt_ac3demux_parse(): Cannot found sync word");
      mark_invalid(s);
      return -1;
    }
    if (w.at(0) == 0x0B && w.at(1) == 0x77) break;
    if (w.at(0) == 0x77 && w.at(1) == 0x0B) {
      swapped = true;
      break;
    }
    w.advance(2);
  }
  const std::uint32_t sync_at = w.offset();
  const Window::Got g = w.need(8, kFirstFrameLimit);
  if (g != Window::kOk) {
    if (g == Window::kLimit) printk("ac3demux: Cannot found sync word after parsing 0x%x data", w.offset());
    mark_invalid(s);
    return -1;
  }
  auto word = [&](std::uint32_t k) { return swapped ? std::uint32_t{w.at(k + 1)} << 8 | w.at(k) : w.be16(k); };
  const std::uint32_t fscod = word(4) >> 14, frmsizecod = (word(4) >> 8) & 0x3F, acmod = word(6) >> 13;
  // Codes past the table name no frame size: not a stream the decoder takes.
  if (frmsizecod >= kAc3Sizes.size()) {
    mark_invalid(s);
    return -1;
  }
  std::uint32_t rate = 48000;
  if (fscod == 1) rate = 44100;
  else if (fscod == 2) rate = 32000;
  else if (fscod == 3) printk("Detected fscod == %d", static_cast<int>(fscod));
  const Ac3Size& row = kAc3Sizes[frmsizecod];
  s->data_start = sync_at;
  s->sample_rate = rate;
  s->bit_rate = row.kbps * 1000u;
  s->channels = kAc3Channels[acmod];
  accept(s, kCodecAc3);
  s->duration_ms = static_cast<std::uint32_t>(std::uint64_t{s->fsize} * 8 / row.kbps);
  return 0;
}

}  // namespace

int fmt_ac3demux_parse(fmt_sound_t* s) {
  return windowed_parse(s, ac3_parse, "fmt_ac3demux_get_mpl() cannot get mpl", "fmt_ac3demux_parse: cannot get mpl",
                        "fmt_ac3demux_parse: Cannot release mpl");
}

namespace {

// kbit/s by bitrate_index (0 free, 15 bad: both 0 here).
constexpr std::uint16_t kMp3Rates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 Layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2/2.5 Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // MPEG-2/2.5 Layers II, III
};
constexpr std::uint32_t kMp3SampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
constexpr std::uint8_t kAsfGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr int kMaxFrames = 20;
constexpr std::uint32_t kSearchLimit = 5120;

struct Mp3Header {
  std::uint32_t version, layer, bri, sfi, pad, mode;
  explicit Mp3Header(std::uint32_t h)
      : version((h >> 19) & 3), layer((h >> 17) & 3), bri((h >> 12) & 15), sfi((h >> 10) & 3), pad((h >> 9) & 1),
        mode((h >> 6) & 3) {}
  bool mpeg1() const { return version == 3 || version == 1; }  // the reserved version counts as MPEG-1
  std::uint32_t rate_row() const {
    const std::uint32_t by_layer = layer == 3 ? 0 : layer == 2 ? 1 : 2;
    return mpeg1() ? by_layer : layer == 3 ? 3 : 4;
  }
  std::uint32_t samples() const { return layer == 3 ? 384 : layer == 1 && !mpeg1() ? 576 : 1152; }
  // Bytes of the frame, its padding slot counted.
  std::uint32_t length(std::uint32_t kbps, std::uint32_t hz) const {
    if (layer == 3) return (12000 * kbps / hz + pad) * 4;
    return samples() / 8 * 1000 * kbps / hz + pad;
  }
  // Where a Xing/Info header would lie: behind the side information.
  std::uint32_t xing_at() const {
    if (mpeg1()) return 4 + (mode == 3 ? 17 : 32);
    return 4 + (mode == 3 ? 9 : 17);
  }
};

// Frames a LAME/Xing header counts; 0 when there is none.
std::uint32_t xing_frames(Window& w, const Mp3Header& h) {
  const std::uint32_t at = h.xing_at();
  if (h.layer != 1 || w.need(at + 12) != Window::kOk) return 0;
  const bool tag = (w.at(at) == 'X' && w.at(at + 1) == 'i' && w.at(at + 2) == 'n' && w.at(at + 3) == 'g') ||
                   (w.at(at) == 'I' && w.at(at + 1) == 'n' && w.at(at + 2) == 'f' && w.at(at + 3) == 'o');
  if (!tag || (w.be32(at + 4) & 1) == 0) return 0;
  return w.be32(at + 8);
}

enum class Search { kFrame, kEnd, kInvalid };

// Finds the next frame header at or after the position, skipping ID3v2 tags.
Search find_frame(Window& w, int frames, std::uint32_t pattern) {
  std::uint32_t began = w.offset(), tag_end = 0;
  for (;;) {
    if (w.offset() - began > kSearchLimit) {
      printk("mp3demux: Cannot find syncword after searching 0x%x bytes, invalid", w.offset() - began);
      return Search::kInvalid;
    }
    const Window::Got g = w.need(2, frames == 0 ? tag_end + kFirstFrameLimit : kNoLimit);
    if (g == Window::kLimit) {
      printk("fmt_chk_data_in_mem: Cannot found sync word after parsing 0x%x data", w.offset());
      return Search::kInvalid;
    }
    if (g == Window::kEnd) {
      if (frames > 0) return Search::kEnd;
      printk("fmt_mp3demux_parse(): Cannot found sync word");
      return Search::kInvalid;
    }
    const std::uint32_t v = w.be16(0);
    if (v == 0x4944 && w.need(10) == Window::kOk && w.at(2) == '3') {
      const std::uint32_t size = (w.at(6) & 0x7Fu) << 21 | (w.at(7) & 0x7Fu) << 14 | (w.at(8) & 0x7Fu) << 7 |
                                 (w.at(9) & 0x7Fu);
      const std::uint32_t footer = (w.at(5) & 0x10) != 0 ? 10 : 0;
      w.advance(10 + size + footer);
      began = tag_end = w.offset();
      continue;
    }
    // Layer bits 00 are reserved: a header with them is no frame.
    const bool sync = frames == 0 ? (v & 0xFFE0) == 0xFFE0 && (v & 6) != 0 : (v & 0xFFE6) == pattern;
    if (sync) return Search::kFrame;
    w.advance(1);
  }
}

int mp3_parse(fmt_sound_t* s, Window& w) {
  if (!w.start("fmt_mp3demux_parse(): p_source->seek fail", "fmt_mp3demux_parse(): p_source->read fail")) {
    mark_invalid(s);
    return -1;
  }
  if (w.need(16) == Window::kOk) {
    bool asf = true;
    for (std::uint32_t k = 0; k < 16; ++k) asf = asf && w.at(k) == kAsfGuid[k];
    if (asf) {
      printk("fmt_mp3demux_parse(): This is ASF header, reported invalid.");
      mark_invalid(s);
      return -1;
    }
  }
  std::uint32_t pattern = 0, first_version = 0, rate = 0, mode = 0, counted = 0, spf = 0;
  int frames = 0;
  for (; frames < kMaxFrames; ++frames) {
    const Search f = find_frame(w, frames, pattern);
    if (f == Search::kInvalid) {
      mark_invalid(s);
      return -1;
    }
    if (f == Search::kEnd || w.need(4) != Window::kOk) break;
    const Mp3Header h(w.be32(0));
    if (frames == 0) {
      pattern = w.be16(0) & 0xFFE6;
      first_version = h.version;
      s->data_start = w.offset();
    } else if (h.version != first_version) {
      printk("mp3demux(): MPEG_Audio_version_bak %d, MPEG_Audio_version %d. Invalid", static_cast<int>(first_version),
             static_cast<int>(h.version));
      mark_invalid(s);
      return -1;
    }
    accept(s, kCodecMp3);
    std::uint32_t kbps = kMp3Rates[h.rate_row()][h.bri];
    if (kbps == 0) kbps = rate != 0 ? rate : 48;
    if (rate != 0 && kbps != rate) s->vbr = 1;
    rate = kbps;
    if (h.sfi != 3) s->sample_rate = kMp3SampleRates[h.mpeg1() ? 0 : h.version == 2 ? 1 : 2][h.sfi];
    else if (s->sample_rate == 0) s->sample_rate = 48000;
    mode = h.mode;
    if (frames == 0) {
      counted = xing_frames(w, h);
      spf = h.samples();
    }
    w.advance(h.length(kbps, s->sample_rate));
  }
  if (frames == 0) {
    mark_invalid(s);
    return -1;
  }
  s->bit_rate = rate;
  s->channels = mode == 3 ? 1 : 2;
  // A Xing/Info header's frame count gives a variable-rate file its length;
  // otherwise the bytes behind the first frame at the last frame's rate.
  const std::uint64_t ms = counted != 0 ? std::uint64_t{counted} * spf * 1000 / s->sample_rate
                                        : std::uint64_t{s->fsize - std::min(s->fsize, s->data_start)} * 8 / rate;
  s->duration_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kNoDuration - 1));
  return 0;
}

}  // namespace

int fmt_mp3demux_parse(fmt_sound_t* s) {
  return windowed_parse(s, mp3_parse, "fmt_mp3demux_get_mpl() cannot get mpl", "fmt_mp3demux_parse: cannot get mpl",
                        "fmt_mp3demux_parse: Cannot release mpl");
}

namespace {

constexpr fmt_audio::DemuxTexts kAacTexts{
    {"VLTA aacdemux fmt was inited before", "VLTA aacdemux fmt can't create mutex",
     "FMT: allocate aacdemux fmt contex fail", "VLTA aacdemux fmt has too many instances"},
    "fmt_aacdemux_open(): p_source->open(%s) fail.",
    "fmt_aacdemux_close(): p_source->close() fail.",
    "AACDEMUX fmt_aacdemux_func() no such command 0x%x",
    u"AAC"};
constexpr fmt_audio::DemuxTexts kAc3Texts{
    {"VLTA ac3demux fmt was inited before", "VLTA ac3demux fmt can't create mutex",
     "FMT: allocate ac3demux fmt contex fail", "VLTA ac3demux fmt has too many instances"},
    "fmt_ac3demux_open(): p_source->open(%s) fail.",
    "fmt_ac3demux_close(): p_source->close() fail.",
    "AC3DEMUX fmt_ac3demux_func() no such command 0x%x",
    u"AC3"};
constexpr fmt_audio::DemuxTexts kMp3Texts{
    {"VLTA mp3demux fmt was inited before", "VLTA mp3demux fmt can't create mutex",
     "FMT: allocate mp3demux fmt contex fail", "VLTA mp3demux fmt has too many instances"},
    "fmt_mp3demux_open(): p_source->open(%s) fail.",
    "fmt_mp3demux_close(): p_source->close() fail.",
    "MP3DEMUX fmt_mp3demux_func() no such command 0x%x",
    u"MP3"};
using AacDemux = fmt_audio::Demux<kAacTexts, fmt_aacdemux_parse>;
using Ac3Demux = fmt_audio::Demux<kAc3Texts, fmt_ac3demux_parse>;
using Mp3Demux = fmt_audio::Demux<kMp3Texts, fmt_mp3demux_parse>;

}  // namespace

const mw_format_ops fmt_aacdemux = AacDemux::ops;
const mw_format_ops fmt_ac3demux = Ac3Demux::ops;
const mw_format_ops fmt_mp3demux = Mp3Demux::ops;

void fmt_esaudio_reset(void) {
  AacDemux::mod.reset();
  Ac3Demux::mod.reset();
  Mp3Demux::mod.reset();
}
