// The index-store snapshot of a recording shared by the ISO and AVI muxers:
// the movie record as little-endian 32-bit words (pointers stored as 0),
// written at the head of the store and read back by the recoveries.
#pragma once

#include <cstdint>
#include <cstring>

#include "fmt_out.h"
#include "mw/movie.h"

namespace fmtsnap {

// The snapshot codec: one list of fields per record, walked by a writer
// (little-endian 32-bit words) or by a reader that puts each word back, so
// the two directions cannot drift apart.
struct SnapWriter {
  static constexpr bool kWrite = true;
  std::uint8_t* p;
  std::uint32_t n = 0;
  void word(std::uint32_t v) {
    fmtout::le32(p + n, v);
    n += 4;
  }
  template <typename T>
  void u(const T& v) {
    word(static_cast<std::uint32_t>(v));
  }
  template <typename T>
  void u64(const T& v) {
    auto x = static_cast<std::uint64_t>(v);
    word(static_cast<std::uint32_t>(x));
    word(static_cast<std::uint32_t>(x >> 32));
  }
  void d(const double& v) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    u64(b);
  }
  // Two 16-bit units in one word, the first in the low half.
  void pair(const char16_t& lo, const char16_t& hi) { word(static_cast<std::uint32_t>(lo) | static_cast<std::uint32_t>(hi) << 16); }
  void bytes(const std::uint8_t* b, std::uint32_t len) {
    for (std::uint32_t i = 0; i < len; i += 4) word(fmtout::rle32(b + i));
  }
  void skip() { word(0); }  // a pointer: never stored
};

struct SnapReader {
  static constexpr bool kWrite = false;
  const std::uint8_t* p;
  std::uint32_t n = 0;
  std::uint32_t word() {
    std::uint32_t v = fmtout::rle32(p + n);
    n += 4;
    return v;
  }
  template <typename T>
  void u(T& v) {
    v = static_cast<T>(word());
  }
  template <typename T>
  void u64(T& v) {
    std::uint64_t lo = word();
    v = static_cast<T>(lo | std::uint64_t{word()} << 32);
  }
  void d(double& v) {
    std::uint64_t b = 0;
    u64(b);
    std::memcpy(&v, &b, 8);
  }
  void pair(char16_t& lo, char16_t& hi) {
    std::uint32_t v = word();
    lo = static_cast<char16_t>(v & 0xffff);
    hi = static_cast<char16_t>(v >> 16);
  }
  void bytes(std::uint8_t* b, std::uint32_t len) {
    for (std::uint32_t i = 0; i < len; i += 4) fmtout::le32(b + i, word());
  }
  void skip() { n += 4; }
};

template <typename IO, typename Movie>
void movie_fields(IO& s, Movie* m) {
  // The head is the record's own: state, magic, format id, extension (its third unit carries the
  // drive letter the index stores' recovery checks read at 0x10), stream type, index stream type,
  // index store id, then the name at 0x24.
  if constexpr (IO::kWrite) {
    s.u(FMT_KIND_MOVIE), s.u(FMT_MOVIE_MAGIC);
    s.u(m->format_id), s.pair(m->extension[0], m->extension[1]);
    const char16_t drive = static_cast<char16_t>(m->name[0] & 0xff);
    s.pair(drive, m->extension[3]);
  } else {
    s.u(m->type), s.u(m->magic), s.u(m->format_id), s.pair(m->extension[0], m->extension[1]);
    s.pair(m->extension[2], m->extension[3]);
  }
  s.u(m->extension[4]);
  s.u(m->stream_type), s.u(m->idx_stream_type), s.u(m->idx_store_id);
  for (int i = 0; i < 64; i += 2) s.pair(m->name[i], m->name[i + 1]);
  s.u(m->file_type);
  for (int i = 0; i < 64; i += 2) s.pair(m->idx_name[i], m->idx_name[i + 1]);
  s.u(m->limit), s.u(m->max_vcfno), s.u(m->split_time), s.u(m->end_pos), s.u(m->final_close), s.u(m->split_no);
  s.u(m->mux_frames), s.u(m->reserve), s.u(m->audio_fmt), s.u(m->channels), s.u(m->sample_rate), s.u64(m->adts);
  s.u64(m->apts_start), s.u(m->bits_per_sample), s.u(m->max_brate), s.u(m->min_brate), s.u(m->vcodec);
  s.u(m->mode), s.u(m->gop_hier), s.u(m->M), s.u(m->N), s.u(m->idr_interval), s.u(m->ar_x), s.u(m->ar_y);
  s.u(m->width), s.u(m->height), s.u(m->rate), s.u(m->scale), s.u(m->timescale), s.u64(m->vdts);
  s.u64(m->last_vpts), s.u64(m->vpts_ref), s.u64(m->pts_origin);
  s.u64(m->vdts_off), s.u(m->acfno), s.u(m->vcfno), s.u(m->ano), s.u(m->vno);
  s.u64(m->first_pts), s.u(m->wbuf_size), s.u(m->frmsz_a), s.u(m->gop_type), s.u(m->misc_count);
  for (auto& t : m->misc) {
    s.u(t.type), s.u(t.frames), s.u(t.duration), s.u(t.pending), s.u(t.handler);
    s.u64(t.cur_time);
  }
  s.u(m->color_space), s.u(m->err), s.u(m->idr_total), s.u(m->thm_size), s.u(m->first_gop_short);
  s.u(m->par_h), s.u(m->par_v), s.u(m->disp_width), s.u(m->disp_height), s.d(m->adelta), s.d(m->vdelta);
  s.u(m->enc_stream), s.d(m->speed), s.d(m->ref_step), s.u(m->loop_rec);
  s.skip(), s.skip();  // the record's pointers
  s.u(m->msmp4_layout);
}

}  // namespace fmtsnap
