// Inside the AVI edit manager: a source file of an edit and the
// single-file edits the shared command layer runs.
#pragma once

#include <cstdint>

#include "mw/fmt_avidemux.h"
#include "mw/index.h"
#include "mw/movie.h"
#include "mw/stream.h"

namespace aviedit {

// A source file of an edit: its parsed header and a stream of its own.
struct Source {
  fmt_movie_t m;
  avidemux_local_ctx_t lc;
  fmt_stream_ref_t s;  // the handle is the caller's
  std::uint32_t size;
};
// The MiB past which a result without an extension gets one
// (0xffffffff: never).
void set_riff_limit(std::uint32_t mib);

// Parses the file into s; 0, or -1 with a message naming `who` for a file
// the edits cannot cut (damaged, foreign, or with its index behind its
// data).
int source_parse(Source* s, const char16_t* name, const mw_stream_ops* ops, const char* who);

// 0, -1, or -3 when the marks give nothing to cut. A divide gives the
// number of the frame that starts its right part.
int avi_divide(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t t, const char16_t* name,
               const char16_t* left, const char16_t* right, std::uint32_t* key);
int avi_crop(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
             const char16_t* name, const char16_t* out);
int avi_partial_delete(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
                       const char16_t* name, const char16_t* out);

// Joins the second movie to the end of the first as `out`, the first's
// sound filled with silence up to the end of its pictures: 0, -1, or -7
// when the joined index does not fit the store (no file changed).
int avi_merge(const mw_stream_ops* sops, const mw_index_ops* iops, const char16_t* first, const char16_t* second,
              const char16_t* out);

}  // namespace aviedit
