// The format operation table (seven operations) as the middleware framework
// calls it; the container formats fill it.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

typedef struct ctx_format ctx_format_t;

struct mw_format_ops {
  int (*init)(void);
  int (*set)(ctx_format_t* ctx, std::uint32_t id, VP_INT value);
  int (*get)(ctx_format_t* ctx, std::uint32_t id, VP_INT value);
  int (*open)(ctx_format_t* ctx);
  int (*close)(ctx_format_t* ctx);
  int (*process)(ctx_format_t* ctx, std::uint32_t mode, VP_INT a, VP_INT b);
  int (*func)(std::uint32_t sub, VP_INT arg);
};
typedef struct mw_format_ops mw_format_ops;

// The format class's movie record of a file (direct form of 0xb3000104)
// and its accessors: parsed flag, video description (mode to scale) and
// audio words (format, channels, sample rate).
void* mw_fmt_cache_movie(const char16_t* name);
bool fmt_movie_is_filled(const void* rec);
const std::uint8_t* fmt_movie_video_desc(const void* rec);  // 32 bytes
const std::uint32_t* fmt_movie_audio_words(const void* rec);  // 3 words
