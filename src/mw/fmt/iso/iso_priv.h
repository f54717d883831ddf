// Inside the ISO muxer: the module record, the buffered big-endian writer
// the headers are built with, and the index memory tail.
#pragma once

#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>

#include "../fmt_out.h"
#include "mw/fmt_io.h"
#include "mw/fmt_iso.h"

namespace iso {

// Milliseconds of the kernel clock (for "takes %dms" and time-outs).
inline std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// A loop recording keeps this much more than the file's limit free (KB).
constexpr std::uint32_t kLoopMarginKb = 50000;

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8 | static_cast<std::uint8_t>(s[3]);
}

struct Module {
  std::uint8_t inited;
  std::uint8_t max_inst;
  std::uint32_t brand_mask;
  std::int16_t mutex;
  ctx_fmt_isomux_t* inst;
  void* inst_raw;
  std::uint8_t cut_to_gop;
  std::uint16_t cut_ms;
  std::uint8_t maker_long;
  std::uint8_t maker_extra;
  std::uint16_t udta_size;
  std::uint8_t msmp4[2];
  std::uint8_t align_flags;
  std::uint8_t text_form;
  std::uint32_t thm_size;
  std::uint32_t timescale;
  std::uint32_t udta_used;
  fmt_isomux_ubox_t ubox[5];
};
Module& mod();
// fmt_isomux_sync_each_second's setting.
bool sync_each_second();
// Whether a muxer's index is due to be synced to its store (ISO and AVI):
// a second of media since the last sync at `synced_v` / `synced_a`
// frames, or the first time the index holds enough frames to repair.
bool index_sync_due(const fmt_movie_t* m, std::uint32_t synced_v, std::uint32_t synced_a);
// The recording's file is gone from the card (pulled).
bool file_gone(const fmt_movie_t* m);

// Index memory tail slots.
constexpr std::uint32_t kTailASize = 0, kTailAOff = 512, kTailVSize = 1024, kTailVOff = 1536, kTailSync = 2048,
                        kTailCtts = 2560;
constexpr std::uint32_t tail_tsize(int i) { return 3584 + 512 * static_cast<std::uint32_t>(i); }
constexpr std::uint32_t tail_toff(int i) { return 3840 + 512 * static_cast<std::uint32_t>(i); }
constexpr std::uint32_t kTailBytes = 4608;
constexpr std::uint32_t kVideoFlush = 128, kAudioFlush = 128, kTextTail = 64;

inline std::uint8_t* tail(fmt_movie_t* m, std::uint32_t off) { return static_cast<std::uint8_t*>(m->idx_mem) + off; }
using fmtout::be32;
using fmtout::le32;
using fmtout::rbe32;
using fmtout::rle32;

// The big-endian writer the headers are built with.
class Out : public fmtout::StagedOut<fmtout::Order::big> {
 public:
  using StagedOut::StagedOut;
  void box(std::uint32_t size, std::uint32_t type) {
    u32(size);
    u32(type);
  }
  void full(std::uint32_t size, std::uint32_t type, std::uint32_t vflags) {
    box(size, type);
    u32(vflags);
  }
};

// The audio sample description a movie gets in a brand; none for what no
// description exists (PCM outside mov, PCM of other widths below 65536 Hz,
// IMA ADPCM from 65536 Hz, AC-3, MP3).
enum class AudioDesc { none, aac, twos, sowt, in24, ima, lpcm };
AudioDesc audio_desc(const fmt_movie_t* m, bool mov);

// Video timing in a track's time scale: frame k starts at the whole tick
// at or before k x scale / rate seconds, so each duration is the frame's
// length truncated or one tick more, the remainder carried from frame to
// frame: the track never drifts from the rate (nor from the sound) however
// long it runs. Wide arithmetic: k and the times pass 2^32.
struct VideoClock {
  std::uint64_t q = 0, r = 0, rate = 0;  // ticks per frame: q + r / rate
  VideoClock(std::uint32_t timescale, std::uint32_t scale, std::uint32_t rate_)
      : rate(rate_) {
    if (rate == 0) return;
    const std::uint64_t per = std::uint64_t{timescale} * scale;
    q = per / rate;
    r = per % rate;
  }
  std::uint64_t at(std::uint64_t k) const {
    if (rate == 0) return 0;
    // k x r / rate without overflow: k < 2^33 and r < rate < 2^32 would not
    // fit 64 bits, so split k by the rate.
    return k * q + (k / rate) * r + (k % rate) * r / rate;
  }
  std::uint64_t duration(std::uint64_t k) const { return at(k + 1) - at(k); }
  // The time-to-sample runs of n frames: fn(count, delta) for each.
  template <typename Fn>
  void runs(std::uint32_t n, Fn&& fn) const {
    std::uint32_t count = 0;
    std::uint64_t delta = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint64_t d = duration(k);
      if (count != 0 && d != delta) fn(count, static_cast<std::uint32_t>(delta)), count = 0;
      delta = d;
      ++count;
    }
    if (count != 0) fn(count, static_cast<std::uint32_t>(delta));
  }
  std::uint32_t run_count(std::uint32_t n) const {
    if (r == 0) return n != 0 ? 1 : 0;
    std::uint32_t c = 0;
    runs(n, [&](std::uint32_t, std::uint32_t) { ++c; });
    return c;
  }
};

// Where the video's edit list starts its presentation, in the movie's
// time scale: the composition offset of the first picture shown.
std::uint32_t edit_media_time(const fmt_movie_t* m);

// Table writers shared by the brands.
int put_udta(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m);
int put_text_trak(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m, int i, bool mov);
std::uint32_t text_trak_size(const ctx_fmt_isomux_t* c, const fmt_movie_t* m, int i, bool mov);
std::uint32_t udta_total(const ctx_fmt_isomux_t* c, const fmt_movie_t* m);
std::uint32_t seconds_1904(void);
void process_reset(void);
// Bytes of whole clusters to insert behind the first one so that the room
// in front of the mdat size field takes a movie header of `moov` bytes and
// the smallest free box; 0 when it already does.
std::uint32_t header_insert_bytes(std::uint32_t cs, std::uint32_t header, std::uint32_t moov);

// Encoded units in the IAV queues, shared by the brands' process.
constexpr std::uint32_t kConsumed = 0xc0000001u;
constexpr int kMaxNals = 256;

struct Desc {
  std::uint8_t* p = nullptr;
  std::uint32_t pts() const { return rle32(p + 4); }
  std::uint32_t start() const { return rle32(p + 8); }
  std::uint32_t size() const { return rle32(p + 12) >> 8; }
  std::uint32_t type() const { return rle32(p + 12) & 7; }
  bool second_field() const { return (rle32(p + 12) & 0x80) != 0; }
  void consume() { le32(p + 4, kConsumed); }
};

// A frame in a bitstream ring: byte i of the frame.
struct RingFrame {
  const std::uint8_t* ring;
  std::uint32_t ring_len;
  std::uint32_t off;  // of the frame's first byte in the ring
  std::uint32_t base;
  std::uint32_t limit;
  std::uint32_t size;
  std::uint8_t at(std::uint32_t i) const {
    std::uint32_t k = off + i;
    return ring[k >= ring_len ? k - ring_len : k];
  }
  std::uint32_t addr(std::uint32_t i) const {
    std::uint32_t k = off + i;
    return base + (k >= ring_len ? k - ring_len : k);
  }
};

struct Nal {
  std::uint32_t start;  // first byte after the start code
  std::uint32_t len;
};

// A picture's layout: AUD flag, the NAL units after the parameter sets
// and its bytes in the sample (before padding).
struct Picture {
  RingFrame f;
  bool aud = false;
  int count = 0;
  std::array<Nal, kMaxNals> nals;
  std::uint32_t bytes = 0;
};

// The first usable descriptor of a queue at position `from` or later, at
// most `depth` deep: 1 found, 0 none, -1 a failing peek.
int peek_usable(std::uint32_t obj, std::uint32_t from, std::uint32_t depth, int stream, Desc* out, std::uint32_t* pos);
int peek_audio(const fmt_movie_t* m, Desc* out);
bool make_frame(std::uint32_t start, std::uint32_t size, std::uint32_t base, std::uint32_t limit, RingFrame* f);
int walk_nals(const RingFrame& f, std::uint32_t from, std::array<Nal, kMaxNals>& out);
// A picture's NAL units behind its parameter sets (taken into the context
// for IDR and I pictures); 0 or -1.
int lay_out(ctx_fmt_isomux_t* c, fmt_movie_t* m, const Desc& d, bool first_of_frame, Picture* pic);
int write_picture(fmt_movie_t* m, const RingFrame& f, const std::array<Nal, kMaxNals>& nals, int count, bool aud,
                  std::uint32_t fill);
// Bytes of the filler-data unit that brings a picture to a multiple of 4.
std::uint32_t filler_for(std::uint32_t bytes);
// The movie record and the instance at the head of the index store.
int write_snapshot(ctx_fmt_isomux_t* c, fmt_movie_t* m);
// Hands out the pieces of the moov shared with the msmp4 brand.
void put_tkhd(Out& o, const ctx_fmt_isomux_t* c, std::uint32_t id, std::uint32_t dur, std::uint32_t layer,
              std::uint32_t volume, std::uint32_t w, std::uint32_t h);
void put_dinf(Out& o, std::uint32_t entry);
void put_entries(Out& o, ctx_fmt_isomux_t* c, fmt_movie_t* m, std::uint32_t base, std::uint32_t tail_off,
                 std::uint32_t bytes, bool offsets, const char* who);
extern const std::uint32_t kMatrix[9];

// The msmp4 staging buffer: where each table's pending entries lie.
struct MsTail {
  std::uint32_t asize, aoff, vsize, voff, ctts, astsc, vstsc;
};
MsTail ms_tail(const ctx_fmt_isomux_t* c);
// The composition offset of a picture at pts p (from the file's origin) in
// the movie's time scale.
std::uint32_t comp_offset(const fmt_movie_t* m, std::int64_t p);

// The 1-based sample of an msmp4 file's k-th IDR picture (0-based k). The
// encoder codes a B picture that would lean on the next IDR picture as a P,
// so every IDR period holds whole N x idr_interval samples, even when the
// first GOP lacks its leading B pictures.
constexpr std::uint32_t msmp4_sync_sample(std::uint32_t k, std::uint32_t G) { return 1 + k * G; }

// Recovery after a power cut.
// Video frames of n that form whole anchor groups.
constexpr std::uint32_t usable_frames(std::uint32_t n, std::uint32_t M, bool first_gop_short) {
  if (M == 0) M = 1;
  if (first_gop_short) return n == 0 ? 0 : n - (n - 1) % M;
  return n - n % M;
}
// Enough of them for a file: a whole IDR period and two GOPs.
constexpr bool enough_frames(std::uint32_t U, std::uint32_t N, std::uint32_t idr_interval) {
  return !(idr_interval != 0 && U < std::uint64_t{N} * idr_interval) && U >= 2ull * N;
}
// 4-byte words of the index store by position.
class WordSource {
 public:
  virtual bool word(std::uint32_t pos, std::uint32_t* out) = 0;

 protected:
  ~WordSource() = default;
};
// The flushed sample tables as recovery scans them: track 0 is the video,
// the others (audio, text) take the sample at (video count x vdelta /
// delta) for a video count.
struct ScanTables {
  struct Track {
    std::uint32_t size_base, off_base, flushed;
    double delta;
  };
  std::uint32_t kcfno, sync_base, M, U, file_size;
  double vdelta;
  int tracks;
  Track track[4];
};
// The buffers recovery takes; each goes back once.
struct Buffers {
  void* block = nullptr;  // pool 1, 512 bytes
  void* tail_mem = nullptr;  // pool 1, the index staging buffer
  void* wbuf_raw = nullptr;  // the batch write buffer, from the muxer's pool
  ~Buffers() { release(); }
  void release();
};

// The parameter sets' padding leaves the header unless the recording keeps it.
void drop_param_padding(ctx_fmt_isomux_t* c);

// Steps the closes share, `who` naming the close in their messages.
// Both streams ended, else printed under `tag`; the close then fails.
bool streams_ended(const fmt_movie_t* m, const char* tag);
// The batch write buffer given back, the record's pointers to it cleared.
void release_wbuf(fmt_movie_t* m);
// The sink closed for the cluster insert, its writes waited for; -1 when
// the close fails.
int close_sink(fmt_movie_t* m, const char* who);
// The sink opened again read-write; -1 when it does not open.
int reopen_sink(fmt_movie_t* m, const char* who);
// `want` clusters inserted at cluster position `at`; false, with the count
// the file system gave, the free space and its error printed, unless all came.
bool insert_clusters(const char16_t* name, std::uint32_t at, std::uint32_t want);
// A free box of `len` bytes, then the mdat size word `mdat`; 0 or the code.
int put_free_and_mdat(const fmt_stream_ref_t* s, std::uint32_t len, std::uint32_t mdat);

// One recovery's cluster size, buffers and stream; `who` names it in its
// messages. The record's pointers into the buffers go with them.
struct Recovery {
  const char* who;
  fmt_movie_t* m;
  const fmt_stream_ref_t* s = &m->p_sink;
  Buffers buf;
  bool stream_open = false;
  std::uint32_t cs = 0;
  // The cluster size and the block buffer, then the file's log line; 0 or
  // the code to fail with (printed).
  int begin();
  // The stream opened read-write; 0 or its code (printed).
  int open_file();
  // Buffers and the record's pointers to them given back.
  void release();
  // The common exit of a failure: stream closed, buffers back, the write
  // error printed and flagged; returns the code.
  int fail(int code);
};

// One 4-byte entry of the store through the block buffer: the block that
// holds it is read unless it is the one read last.
class EntryReader final : public WordSource {
 public:
  EntryReader(fmt_movie_t* m, std::uint8_t* block) : m_(m), block_(block) {}
  // The raw word at a store position; false on a read error (its code kept).
  bool word(std::uint32_t pos, std::uint32_t* out) override;
  int error() const { return err_; }

 private:
  fmt_movie_t* m_;
  std::uint8_t* block_;
  std::uint32_t at_ = 0xffffffffu;
  int err_ = -1;
};


constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kSmallestFree = 9;
inline std::uint32_t flushed(std::uint32_t wpos, std::uint32_t base) { return wpos > base ? (wpos - base) / 4 : 0; }
int file_size(const char16_t* name);
// A free box of `len` bytes (at least the smallest one) at the stream position.
int put_free(const fmt_stream_ref_t* s, std::uint32_t len);
// The header of a free box over a gap of `g` bytes (the smallest box, one
// zero byte in it, when the gap is shorter); the gap's bytes stay.
int put_free_header(const fmt_stream_ref_t* s, std::uint32_t g);

// Steps shared by the recoveries, `who` naming the recovery in their
// messages. The staging and batch write buffers into the record; 0 or the
// allocator's code.
int take_work_buffers(Buffers& buf, fmt_movie_t* m, const char* who);
// A free box from the stream position up to the mdat size field, then the
// mdat size up to `end_pos`; 0 or the failing code.
int put_room_and_mdat(const fmt_stream_ref_t* s, const fmt_movie_t* m, std::uint32_t field, const char* who,
                      const char* seek_msg);
// Closes the stream and the index store, gives back the clusters behind
// `end_pos` and closes the gap to the file end with a free box (zero-filled
// with `fill`, else its header only); 0 or a negative code.
int drop_tail(const fmt_stream_ref_t* s, fmt_movie_t* m, std::uint32_t cs, const char* who, const char* cdelete_msg,
              bool fill, bool* stream_open);

// Bytes a close had inserted in front of the media before a cut: `csist`
// when the mdat type lies behind them, else 0 (the insertion never landed).
// The stream is open.
std::uint32_t inserted_at_close(const fmt_stream_ref_t* s, std::uint32_t csist, std::uint32_t cs);

struct KeyScan {
  std::uint32_t accepted = 0;  // key frames whose anchor groups lie whole in the file
  std::uint32_t K = 0;         // the last of them (1-based frame number)
  std::uint32_t kept = 0;      // video frames kept: whole anchor groups behind K too
  std::uint32_t end = 0;       // the end of the media data kept with it
};
// 0, or -1 when a read failed.
int recover_scan(const ScanTables& t, WordSource& src, KeyScan* out);
// The sample number of the k-th (0-based) sync entry; -1 on a read error.
inline std::int64_t sync_entry(ctx_fmt_isomux_t* c, fmt_movie_t* m, std::uint32_t k, std::uint8_t* block,
                        std::uint32_t* block_at) {
  if (!c->idx_spilled) return rbe32(tail(m, kTailSync + 4 * k));
  std::uint32_t off = c->sec_base[ISO_SEC_SYNC] + 4 * k;
  std::uint32_t at = off & ~511u;
  if (*block_at != at) {
    if (m->idx_ops->read(m->idx_handle, at, 512, block) < 0) return -1;
    *block_at = at;
  }
  return rbe32(block + (off - at));
}

// Reads `bytes` of a section (from the store when spilled, else from the
// memory tail) batch by batch; fn(data, len) gets each batch. 0, or the
// read's code (-1 without a batch buffer).
template <typename Fn>
int for_each_batch(ctx_fmt_isomux_t* c, fmt_movie_t* m, std::uint32_t base, std::uint32_t tail_off,
                   std::uint32_t bytes, Fn fn) {
  if (!c->idx_spilled) {
    fn(tail(m, tail_off), bytes);
    return 0;
  }
  if (m->wbuf == nullptr || m->wbuf_size < 512) return -1;
  std::uint32_t step = m->wbuf_size & ~511u;
  for (std::uint32_t done = 0; done < bytes;) {
    std::uint32_t n = std::min(step, bytes - done);
    int r = m->idx_ops->read(m->idx_handle, base + done, (n + 511) & ~511u, m->wbuf);
    if (r < 0) return r;
    fn(static_cast<const std::uint8_t*>(m->wbuf), n);
    done += n;
  }
  return 0;
}

}  // namespace iso
