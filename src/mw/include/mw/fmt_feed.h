// Steps the demuxers share while feeding the DSP decoder: ring alignment,
// the private GOP header, end of sequence, thumbnails, misc samples, raw
// sound chunks and index reads.
#pragma once

#include <cstdint>

#include "dsp/iavobj.h"
#include "mw/fmt.h"

int fmt_align_bits_wp(int obj, std::uint32_t align);
int fmt_demux_put_gop_header(const fmt_movie_t* m, int first, int second, std::uint32_t M, std::uint32_t N,
                             std::uint64_t pts);
int fmt_demux_put_eos_nal(const fmt_movie_t* m);
int fmt_demux_feed_thumb(fmt_movie_t* m, const mw_stream_ops* ops, STREAM_CONTEXT* h);
int fmt_idx_seek_read(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t size, std::uint32_t offset, void* buf);
int feed_misc(fmt_movie_t* m, const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t size, bits_info_t* desc,
              std::uint32_t track);
int fmt_auddemux_forward(fmt_sound_t* s, const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t n);
int fmt_auddemux_feed_end(fmt_sound_t* s, const mw_stream_ops* ops, STREAM_CONTEXT* h);
