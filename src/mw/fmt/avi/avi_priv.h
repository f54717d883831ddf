// Inside the AVI muxer: the module record, the little-endian header writer,
// the index memory areas and the writers of the file's header and indexes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "../fmt_out.h"
#include "mw/fmt_avi.h"
#include "mw/fmt_io.h"
#include "mw/index.h"

namespace avi {

inline std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

constexpr std::uint32_t fcc(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8 | static_cast<std::uint8_t>(s[3]);
}

struct Module {
  std::uint8_t inited;
  std::uint8_t max_inst;
  std::int16_t mutex;
  avimux_ctx_t* inst;
  std::uint32_t riff_limit;
  std::uint8_t header_at_close;
  std::uint8_t priv_data;
  std::uint8_t title_on;
  std::uint8_t software_on;
  char title[15];
  char software[5];
  char* comment;  // 256 bytes from pool 1, or null
  std::uint32_t thm_size;
  std::uint16_t cut_ms;
};
Module& mod();

// Index memory of the movie record (4608 bytes).
constexpr std::uint32_t kMemV = 0, kMemA = 1024, kMemK = 2048, kMemP = 2560;
constexpr std::uint32_t mem_misc(int i) { return 3072 + 512 * static_cast<std::uint32_t>(i); }
constexpr std::uint32_t kMemBytes = 4608;
constexpr std::uint32_t kVideoFlush = 128, kAudioFlush = 128, kMiscFlush = 64;
constexpr std::uint32_t kInfoBase = 306;

inline std::uint8_t* mem(fmt_movie_t* m, std::uint32_t off) { return static_cast<std::uint8_t*>(m->idx_mem) + off; }
using fmtout::be32;
using fmtout::le32;
using fmtout::rbe32;
using fmtout::rle32;

// The file's little-endian writer; FourCCs go in reading order.
class Out : public fmtout::StagedOut<fmtout::Order::little> {
 public:
  using StagedOut::StagedOut;
  // A FourCC in reading order (a big-endian number).
  void four(std::uint32_t v) {
    u8(v >> 24);
    u8(v >> 16);
    u8(v >> 8);
    u8(v);
  }
  void chunk(std::uint32_t id, std::uint32_t size) {
    four(id);
    u32(size);
  }
};

bool has_video(const fmt_movie_t* m);
bool has_audio(const fmt_movie_t* m);
int misc_streams(const fmt_movie_t* m);

// Entry counts of the file's indexes as the close writes them.
struct Counts {
  std::uint32_t v, a, k, misc[2];
};
Counts counts_of(const avimux_ctx_t* c, const fmt_movie_t* m);
// Bytes of the standard index chunks (X) and the private data (P).
std::uint32_t index_bytes(const fmt_movie_t* m, const Counts& n);
std::uint32_t priv_bytes(const Counts& n);

// The header from offset 0 through the LIST movi header (with the front
// JUNK or the alignment JUNK), at the stream position. `riff_size`,
// `movi_size` and the frame totals come from the caller.
struct HeaderSizes {
  std::uint32_t riff, movi;
  std::uint32_t total_v1;  // avih: video frames of the first RIFF
};
int write_header(avimux_ctx_t* c, fmt_movie_t* m, const Counts& n, const HeaderSizes& hs, bool front);
// ix00, ix01 and the data streams' chunks at the stream position; each
// entry offset raised by `shift`. Tracks the last payload end.
int write_ix_chunks(avimux_ctx_t* c, fmt_movie_t* m, const Counts& n, std::uint32_t shift);
// The private data block (CDET, key frames, presentation times).
int write_priv(avimux_ctx_t* c, fmt_movie_t* m, const Counts& n);
// The AVIX RIFF's two sizes (the stream ends where the file ends).
int update_ext(avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t file_end);
// The chunk id of the stream numbered n (2 or above) with FourCC f.
std::uint32_t misc_chunk_id(int n, std::uint32_t f);
std::uint32_t misc_ix_id(int n);

// The whole close of a file whose entries and counts are final (muxer,
// recovery and edits): `end` is the end of the data chunks (relative to
// the file as it is now). In the front placement `movi_start` holds the
// bytes in front of the first chunk (0 but for an edit's result, whose
// first cluster starts before it). 0 or a negative code (printed).
int finish_file(avimux_ctx_t* c, fmt_movie_t* m, std::uint32_t end, const char* who);
// The INFO list's creation date and time (and the record's) from the clock.
void stamp_dates(avimux_ctx_t* c, fmt_movie_t* m);
// The movie record and the instance at the head of the index store, where
// the recovery after a power cut reads them.
int write_snapshot(avimux_ctx_t* c, fmt_movie_t* m);

}  // namespace avi
