// The WAV muxer: the sound recorder's IMA ADPCM or PCM frames, taken from
// the audio IAV object as they come, behind a RIFF/WAVE header whose sizes
// and sample count close writes.
#include <cstring>

#include "audio_module.h"
#include "dsp/iavobj.h"
#include "mw/fmt_io.h"
#include "mw/fmt_wav.h"
#include "mw/impl_tables.h"
#include "soc/dram.h"

namespace {

using Entry = fmt_wavmux_inst_t;
// wavmux_open takes an entry from this pool of two and wavmux_close gives it back. An entry keeps
// only what close needs to find the words it must fill.
fmt_audio::Module<Entry, 2> g_mod({"VLTA Wavmux was inited before", "VLTA Wavmux can't create mutex",
                                   "FMT_WAV: allocate context fail", "VLTA wavmux has too many instances"});

constexpr std::uint32_t kTagPcm = 1, kTagIma = 0x11;
// Offset of the sample count inside "fact". With PCM the RIFF head takes 12 bytes, "fmt " 8 + 16
// and the "fact" head 8, which makes 44; the IMA "fmt " is 4 bytes longer, hence 48. The data size
// lies 8 bytes further on and the payload 12, so a change in put_header must be carried over here.
constexpr std::uint16_t kFactIma = 48, kFactPcm = 44;

// The first character lands in the low byte, so that put_le32 writes the four in reading order.
std::uint32_t fourcc(const char* s) {
  return static_cast<std::uint8_t>(s[0]) | static_cast<std::uint8_t>(s[1]) << 8 |
         static_cast<std::uint8_t>(s[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3])) << 24;
}

fmt_sound_t* sound_of(ctx_format_t* ctx) { return static_cast<fmt_sound_t*>(ctx->record); }
Entry* entry_of(ctx_format_t* ctx) { return static_cast<Entry*>(ctx->instance); }

std::uint32_t ima_block_align(const fmt_sound_t* s) { return s->channels * WAV_IMA_BLOCK; }
// Bytes of one sample over all channels: 16 bits in stereo give 16 * 2 / 8 = 4.
std::uint32_t pcm_block_align(const fmt_sound_t* s) { return s->bits_per_sample * s->channels / 8; }

// The header of the table in the order of the file; the words close fills
// are 0. Answers whether every byte went out.
bool put_header(fmt_sound_t* s, bool ima) {
  const mw_stream_ops* o = s->p_sink.ops;
  STREAM_CONTEXT* h = s->p_sink.handle;
  const std::uint32_t align = ima ? ima_block_align(s) : pcm_block_align(s);
  // The product is formed in 64 bits, and for IMA divided only afterwards, so the byte rate loses
  // neither high bits nor precision before it is cut to 32 bits.
  const std::uint64_t avg = ima ? std::uint64_t{align} * s->sample_rate / WAV_IMA_SAMPLES
                                : std::uint64_t{align} * s->sample_rate;
  // Sums what the put calls return. A single short write makes the total miss the header length,
  // so one comparison at the end covers them.
  int n = 0;
  n += put_le32(o, h, fourcc("RIFF"));
  n += put_le32(o, h, 0);
  n += put_le32(o, h, fourcc("WAVE"));
  n += put_le32(o, h, fourcc("fmt "));
  n += put_le32(o, h, ima ? 20 : 16);
  n += put_le16(o, h, ima ? kTagIma : kTagPcm);
  n += put_le16(o, h, s->channels);
  n += put_le32(o, h, s->sample_rate);
  n += put_le32(o, h, static_cast<std::uint32_t>(avg));
  n += put_le16(o, h, align);
  n += put_le16(o, h, ima ? 4 : s->bits_per_sample);
  if (ima) {
    // Two bytes of extra format data follow, the samples per block; together with this size word
    // they make the 20 of the IMA chunk against 16 for PCM.
    n += put_le16(o, h, 2);
    n += put_le16(o, h, WAV_IMA_SAMPLES);
  }
  n += put_le32(o, h, fourcc("fact"));
  n += put_le32(o, h, 4);
  n += put_le32(o, h, 0);
  n += put_le32(o, h, fourcc("data"));
  n += put_le32(o, h, 0);
  return n == static_cast<int>(ima ? WAV_HEAD_IMA : WAV_HEAD_PCM);
}

int wavmux_init() { return g_mod.init(); }
int wavmux_set(ctx_format_t* ctx, std::uint32_t, VP_INT) { return g_mod.touch(ctx); }
int wavmux_get(ctx_format_t* ctx, std::uint32_t, VP_INT) { return g_mod.touch(ctx); }

int wavmux_open(ctx_format_t* ctx) {
  Entry* e = g_mod.take();
  if (e == nullptr) return -1;
  // Stored before the checks below, so that after a refused open wavmux_close still finds the
  // entry and releases it.
  ctx->instance = e;
  fmt_sound_t* s = sound_of(ctx);
  if (s->audio_fmt != kTagIma && s->audio_fmt != kTagPcm) {
    printk("fmt_wavmux_open(): Unsupport audio type: %u", static_cast<unsigned>(s->audio_fmt));
    return -1;
  }
  const bool ima = s->audio_fmt == kTagIma;
  if (!put_header(s, ima)) {
    // A file without its header is no WAVE file: refused, and close then
    // patches nothing into it.
    printk("fmt_wavmux_open(): cannot write the header.");
    s->err = 1;
    return -1;
  }
  // Set only once the header is complete: a non-zero value tells wavmux_close that there are sizes
  // to patch, and which of the two layouts to use.
  e->fact_pos = ima ? kFactIma : kFactPcm;
  return 0;
}

// One word at an offset from the start of the file.
int patch(fmt_sound_t* s, std::uint32_t at, std::uint32_t v) {
  if (s->p_sink.ops->seek(s->p_sink.handle, at, 0) < 0) {
    printk("fmt_wavmux_close(): p_sink->seek() fail.");
    return -1;
  }
  if (put_le32(s->p_sink.ops, s->p_sink.handle, v) != 4) {
    printk("fmt_wavmux_close(): p_sink->write() fail.");
    s->err = 1;
    return -1;
  }
  return 0;
}

int wavmux_close(ctx_format_t* ctx) {
  Entry* e = entry_of(ctx);
  if (e == nullptr) return -1;
  fmt_audio::Module<Entry, 2>::Lock l(g_mod);
  int r = 0;
  if (e->fact_pos != 0) {
    fmt_sound_t* s = sound_of(ctx);
    // Read before the first patch, because patch() seeks and leaves the sink inside the header.
    const std::int64_t pos = s->p_sink.ops->getpos(s->p_sink.handle);
    const std::uint32_t head = e->fact_pos + 12u;
    // A failed getpos or a position inside the header counts as an empty recording, which keeps
    // the subtraction below from wrapping.
    const std::uint32_t p = pos < head ? head : static_cast<std::uint32_t>(pos);
    const std::uint32_t data = p - head;
    std::uint64_t samples = 0;
    if (e->fact_pos == kFactIma) {
      const std::uint32_t align = ima_block_align(s);
      samples = align ? std::uint64_t{data} * WAV_IMA_SAMPLES / align : 0;
    } else {
      const std::uint32_t align = pcm_block_align(s);
      samples = align ? data / align : 0;
    }
    // The RIFF size leaves out its own 8-byte head. For 16-bit stereo PCM with 4096 payload bytes,
    // p is 4152: RIFF gets 4144, "fact" 1024 samples and "data" 4096. The first failure skips the
    // remaining patches.
    if (patch(s, 4, p - 8) < 0 || patch(s, e->fact_pos, static_cast<std::uint32_t>(samples)) < 0 ||
        patch(s, e->fact_pos + 8u, data) < 0)
      r = -1;
  }
  // Reached after a failed patch too, so the entry goes back to the pool whatever the result.
  g_mod.release(e);
  ctx->instance = nullptr;
  return r;
}

std::uint32_t desc_word(std::uint32_t addr, int k) {
  const auto* b = static_cast<const std::uint8_t*>(dram_span(addr + 4u * static_cast<std::uint32_t>(k), 4));
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

int wavmux_process(ctx_format_t* ctx, std::uint32_t cmd, VP_INT count, VP_INT) {
  if (cmd != FMT_OP_FORWARD) return -1;
  fmt_sound_t* s = sound_of(ctx);
  const auto obj = static_cast<int>(s->obj_id);
  const std::uint32_t n = count == 0 ? 0x7fffffffu : static_cast<std::uint32_t>(count);
  // The counter is 64 bits wide because n may be 0xffffffff, which a 32-bit k could not exceed.
  for (std::uint64_t k = 0; k <= n; ++k) {
    const std::int64_t pos = s->p_sink.ops->getpos(s->p_sink.handle);
    // Tested before each frame, in whole KB: a limit of 2048 stops at position 2097152. The limit
    // is then raised to its maximum, so -3 is reported once and a later call can carry on writing.
    if (pos >= 0 && s->size_limit_kb <= static_cast<std::uint64_t>(pos) / 1024) {
      s->size_limit_kb = 0xffffffffu;
      return -3;
    }
    // Only a peek: when the call returns for want of data or at the end mark, the frame stays
    // queued.
    const std::uint32_t d = iavobj_peek_next_frame(obj, 1);
    if (d == IAV_NO_SLOT) return -2;
    // The frame size sits in the upper 24 bits of word 3; word 2 is passed on as the place of the
    // payload.
    const std::uint32_t size = desc_word(d, 3) >> 8;
    if (size == 0) return -2;
    if (size == IAV_SIZE_EOS) return -6;
    if (fmt_write_stream(s->p_sink.ops, s->p_sink.handle, size, desc_word(d, 2), s->bits_base, s->bits_limit) < 0) {
      printk("fmt_wavmux_process(): fmt_write_stream() fail.");
      s->err = 1;
    }
    iavobj_remove_next_frame(obj);
  }
  return 0;
}

int wavmux_func(std::uint32_t sub, VP_INT arg) {
  static constexpr const char16_t* kExt[] = {u"WAV", nullptr};
  switch (sub) {
    case MW_FMT_PROBE_EXTENSION: return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), kExt) == 0 ? 0 : -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUXER;
    case MW_FMT_GET_MIN_SPACE: return 1024;
    default: printk("WAVMUX fmt_wavmux_func() no such command 0x%x", static_cast<unsigned>(sub)); return -1;
  }
}

}  // namespace

const mw_format_ops fmt_wavmux = {wavmux_init, wavmux_set, wavmux_get, wavmux_open, wavmux_close, wavmux_process,
                                  wavmux_func};

void fmt_wavmux_reset(void) { g_mod.reset(); }
