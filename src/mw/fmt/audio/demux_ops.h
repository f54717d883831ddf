// The operation table the sound demuxers share: one instance entry, the
// source opened on the record's name, a parse on the first process and the
// block feed of the audio data behind it. A format gives its texts, its
// extension and its parse.
#pragma once

#include <cstdint>
#include <string>

#include "audio_module.h"
#include "mw/fmt.h"
#include "mw/fmt_feed.h"
#include "mw/impl_tables.h"
#include "mw/stream.h"

namespace fmt_audio {

struct DemuxEntry {
  std::uint32_t index;
  std::int16_t used;
};

struct DemuxTexts {
  ModuleTexts module;
  const char* open_fail;   // printf text with one %s: the name
  const char* close_fail;
  const char* no_command;  // printf text with one %x
  const char16_t* ext;
};

inline std::string narrow(const char16_t* s) {
  std::string out;
  for (int i = 0; i < 64 && s[i] != 0; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}

// The stream's error query: a stream that reports an error leaves an
// invalid record unparsed, so that a later try parses it again.
inline void unparse_on_stream_error(fmt_sound_t* s) {
  const fmt_stream_ref_t& src = s->p_source;
  if (src.ops->func && src.ops->func(MW_STREAM_GET_ERROR, reinterpret_cast<std::uintptr_t>(src.handle)) != 0 &&
      s->parsed && !s->valid)
    s->parsed = 0;
}

inline void mark_invalid(fmt_sound_t* s) {
  s->parsed = 1;
  s->valid = 0;
}

constexpr std::uint32_t kFeedEnd = 15, kFeedBack = 0xC000080Du;

template <const DemuxTexts& T, int (*Parse)(fmt_sound_t*)>
struct Demux {
  static inline Module<DemuxEntry, 1> mod{T.module};

  static fmt_sound_t* sound_of(ctx_format_t* ctx) { return static_cast<fmt_sound_t*>(ctx->record); }

  static int init() { return mod.init(); }
  static int set(ctx_format_t* ctx, std::uint32_t, VP_INT) { return mod.touch(ctx); }
  static int get(ctx_format_t* ctx, std::uint32_t, VP_INT) { return mod.touch(ctx); }

  static int open(ctx_format_t* ctx) {
    DemuxEntry* e = mod.take();
    if (e == nullptr) return -1;
    ctx->instance = e;
    fmt_sound_t* s = sound_of(ctx);
    s->chunks = 0;
    s->next_pts = 0;
    if (s->p_source.ops->open(s->p_source.handle, s->name, u"r") < 0) {
      printk(T.open_fail, narrow(s->name).c_str());
      return -1;
    }
    return 0;
  }

  static int close(ctx_format_t* ctx) {
    auto* e = static_cast<DemuxEntry*>(ctx->instance);
    if (e == nullptr) return -1;
    typename Module<DemuxEntry, 1>::Lock l(mod);
    fmt_sound_t* s = sound_of(ctx);
    int r = 0;
    if (s->p_source.ops->close(s->p_source.handle) < 0) {
      printk("%s", T.close_fail);
      r = -1;
    }
    mod.release(e);
    ctx->instance = nullptr;
    return r;
  }

  static int process(ctx_format_t* ctx, std::uint32_t cmd, VP_INT count, VP_INT back) {
    fmt_sound_t* s = sound_of(ctx);
    { typename Module<DemuxEntry, 1>::Lock l(mod); }
    int r = 0;
    if (s->parsed == 0) r = Parse(s);
    if (s->valid == 0) return r;
    const fmt_stream_ref_t& src = s->p_source;
    if (s->next_pts == MAX_TIMESTAMP) return r;
    switch (cmd) {
      case FMT_OP_FORWARD: fmt_auddemux_forward(s, src.ops, src.handle, static_cast<std::uint32_t>(count)); break;
      case kFeedEnd: fmt_auddemux_feed_end(s, src.ops, src.handle); break;
      case kFeedBack: {
        const auto b = static_cast<std::uint32_t>(back);
        s->chunks = s->chunks > b ? s->chunks - b : 0;
        // Blocks count from the first audio byte: a tag in front of the
        // frames is never fed again.
        src.ops->seek(src.handle, s->data_start + static_cast<std::int64_t>(s->chunk_size) * s->chunks, 0);
        fmt_auddemux_forward(s, src.ops, src.handle, static_cast<std::uint32_t>(count));
        break;
      }
      default: break;
    }
    return r;
  }

  static int func(std::uint32_t sub, VP_INT arg) {
    const char16_t* exts[] = {T.ext, nullptr};
    switch (sub) {
      case MW_FMT_PROBE_EXTENSION: return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), exts) == 0 ? 0 : -1;
      case MW_FMT_GET_KIND: return FMT_KIND_DEMUXER;
      default: printk(T.no_command, static_cast<unsigned>(sub)); return -1;
    }
  }

  static constexpr mw_format_ops ops{init, set, get, open, close, process, func};
};

}  // namespace fmt_audio
