// The WAV demuxer: the start of a WAVE file (PCM or IMA ADPCM) into the
// sound record, then the data chunk fed in fixed blocks to the decoder.
#include <algorithm>
#include <cstring>
#include <string>

#include "audio/frames.h"
#include "demux_ops.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_io.h"
#include "mw/fmt_wav.h"
#include "mw/impl_tables.h"

namespace {

constexpr std::uint32_t kTagPcm = 1, kTagIma = 0x11;
constexpr std::uint32_t kCodecPcm = 0, kCodecIma = 0x60;

bool is(const std::uint8_t (&c)[4], const char* s) { return std::memcmp(c, s, 4) == 0; }

// Reads a four-character code; false at the end of the stream.
bool read_code(const fmt_stream_ref_t& src, std::uint8_t (&c)[4]) {
  return src.ops->read(src.handle, 4, c) == 4;
}

struct Fmt {
  bool seen = false;
  std::uint32_t tag = 0, channels = 0, rate = 0, avg = 0, align = 0, bits = 0, cb_size = 0, spb = 0;
};

using fmt_audio::mark_invalid;

// A header whose figures a division or the decoder needs are 0 is refused.
bool figures_sound(const Fmt& f) {
  return f.channels != 0 && f.rate != 0 && f.align != 0 && f.avg != 0 && f.bits != 0;
}

void common(fmt_sound_t* s, const Fmt& f, std::uint32_t codec) {
  s->valid = 1;
  s->parsed = 1;
  s->fsize = static_cast<std::uint32_t>(std::max<std::int64_t>(0, s->p_source.ops->getlength(s->p_source.handle)));
  s->codec_type = codec;
  s->chunk_size = audio_dec_frame_bs_size(static_cast<int>(codec), 1);
  s->channels = f.channels;
  s->sample_rate = f.rate;
  s->audio_fmt = f.tag;
  s->bits_per_sample = f.bits;
  s->block_align = f.align;
  s->bit_rate = f.avg * 8;
}

}  // namespace

int fmt_wavdemux_parse(fmt_sound_t* s) {
  const fmt_stream_ref_t& src = s->p_source;
  std::uint8_t riff[4] = {}, wave[4] = {}, code[4] = {};
  std::uint8_t size_bytes[4] = {};
  bool head = read_code(src, riff) && src.ops->read(src.handle, 4, size_bytes) == 4 && read_code(src, wave);
  head = head && is(riff, "RIFF") && is(wave, "WAVE");
  Fmt f;
  bool data = false;
  std::uint32_t data_size = 0;
  while (head && read_code(src, code)) {
    const std::uint32_t size = get_le32(src.ops, src.handle);
    const std::int64_t at = src.ops->getpos(src.handle);
    if (is(code, "data")) {
      s->data_start = static_cast<std::uint32_t>(at);
      data_size = size;
      data = true;
      break;
    }
    if (is(code, "fmt ")) {
      f.seen = true;
      // Only the fields the chunk holds are read; one it lacks stays 0
      // and the header is refused.
      if (size >= 2) f.tag = get_le16(src.ops, src.handle);
      if (size >= 4) f.channels = get_le16(src.ops, src.handle);
      if (size >= 8) f.rate = get_le32(src.ops, src.handle);
      if (size >= 12) f.avg = get_le32(src.ops, src.handle);
      if (size >= 14) f.align = get_le16(src.ops, src.handle);
      // Nothing past the chunk's end is read: an old 14-byte PCM head
      // has no sample size, its block align gives it.
      if (size >= 16) f.bits = get_le16(src.ops, src.handle);
      else f.bits = f.tag == 1 && f.channels != 0 ? static_cast<std::uint16_t>(f.align * 8u / f.channels) : 0;
      if (size >= 18) f.cb_size = get_le16(src.ops, src.handle);
      if (size >= 20 && f.cb_size != 0) f.spb = get_le16(src.ops, src.handle);
    }
    // Every chunk, "fmt " too, is left at its end: an odd size is followed
    // by a pad byte.
    const std::int64_t next = at + size + (size & 1u);
    if (src.ops->seek(src.handle, next, 0) < 0) {
      printk("fmt_wavdemux_parse(): p_source->seek() fail.");
      s->err = 1;
      break;
    }
  }
  int r = -1;
  if (head && f.seen && figures_sound(f) && f.tag == kTagIma && data) {
    common(s, f, kCodecIma);
    s->samples_per_block = f.spb;
    s->data_size = data_size;
    s->duration_ms = static_cast<std::uint32_t>(static_cast<double>(std::uint64_t{data_size} * f.spb / f.align) *
                                                1000.0 / f.rate);
    const auto want = static_cast<std::uint16_t>(f.channels * (f.spb - 1) * 4 / 8 + f.channels * 4);
    if (f.spb != 0 && static_cast<std::uint16_t>(f.align) == want && f.bits == 4 && f.cb_size == 2) r = 0;
    else mark_invalid(s);
  } else if (head && f.seen && figures_sound(f) && f.tag == kTagPcm) {
    common(s, f, kCodecPcm);
    s->data_size = data ? data_size : 0;
    s->duration_ms = static_cast<std::uint32_t>(std::uint64_t{s->fsize} * 1000 / f.avg);
    r = 0;
  } else {
    mark_invalid(s);
  }
  fmt_audio::unparse_on_stream_error(s);
  return r;
}

namespace {

constexpr fmt_audio::DemuxTexts kWavTexts{
    {"VLTA wavdemux fmt was inited before", "VLTA wavdemux fmt can't create mutex",
     "FMT: allocate wavdemux fmt contex fail", "VLTA wavdemux fmt has too many instances"},
    "fmt_wavdemux_open(): p_source->open(%s) fail.",
    "fmt_wavdemux_close(): p_source->close() fail.",
    "WAVDEMUX fmt_wavdemux_func() no such command 0x%x",
    u"WAV"};
using WavDemux = fmt_audio::Demux<kWavTexts, fmt_wavdemux_parse>;

}  // namespace

const mw_format_ops fmt_wavdemux = WavDemux::ops;

void fmt_wavmux_reset(void);
void fmt_wav_reset(void) {
  WavDemux::mod.reset();
  fmt_wavmux_reset();
}
