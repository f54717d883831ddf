// Inside the ISO edit manager: the rules every edit shares (temporary names,
// where a result's header, free box and media data fall, the temporary
// sample index layout and the checks made before a file is touched).
#pragma once

#include <array>
#include <cstdint>

#include "audio/silent.h"
#include "mw/editor.h"
#include "mw/fmt_iso.h"
#include "mw/fmt_isodemux.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace isoedit {

// Temporary names next to the edited file. The tags are taken from the last
// backslash and the last dot of the name itself; 0, or -1 (nothing written)
// for a name these forms cannot be made from.
enum class TempName { edtA, edtB, tailU, middleV, idx };
int temp_name(const char16_t* name, TempName kind, char16_t (&out)[64]);

// Where a result's parts lie once clusters are inserted in front of its
// media data. A divide or crop result starts its data at the split offset;
// a merge result keeps the first source's own mdat header (r is then the
// offset of that header within its cluster).
enum class Join { split, keep_mdat };
struct CutLayout {
  std::uint32_t r;          // offset of the split within its cluster
  std::uint32_t T;          // moov size + one cluster
  std::uint32_t pad;        // bytes from T up to the inserted clusters' end
  std::uint32_t n;          // clusters inserted in front
  std::uint32_t S;          // data start
  std::uint32_t free_size;  // size field of the free box at T - 4
};
// 0, or -1 for a zero cluster size or a layout past 4 GiB.
int cut_layout(std::uint32_t cs, std::uint32_t moov, std::uint32_t offset, Join join, CutLayout* out);

// Regions of a result's temporary sample index: each on a 2048-byte
// boundary, (entry bytes x count + 2048) rounded down to 2048 bytes.
enum : int { kRegASize, kRegAOff, kRegVSize, kRegVOff, kRegSync, kRegCtts, kRegTSize0, kRegTOff0, kRegTSize1, kRegTOff1, kRegs };
struct IndexCounts {
  std::uint32_t audio, video, sync;
  std::uint32_t misc[2];
  int misc_count;
};
struct IndexLayout {
  std::array<std::uint32_t, kRegs> base;
  std::uint32_t total;  // with the misc regions
  std::uint32_t probe;  // the six regions a merge asks the store for
};
// 0, or -1 when the regions pass 4 GiB.
int index_layout(const IndexCounts& n, IndexLayout* out);

// A name as the messages print it.
struct Narrow {
  explicit Narrow(const char16_t* w) { mw_wcs_to_str(w, text); }
  char text[65] = {};
};
// The file's size in bytes (a FAT file reaches 4 GiB - 1), -1 when it is
// not there.
std::int64_t file_size(const char16_t* name);
// The file API's code of its last failure.
int fs_error();

// A pool-1 block, given back once.
// The write-speed check of the file stream kind is off while a file is
// edited, and back on after it when it was on.
class SpeedCheckOff {
 public:
  explicit SpeedCheckOff(const mw_stream_ops* ops) : ops_(ops) {
    if (ops_ == nullptr || ops_->get_param == nullptr || ops_->set_param == nullptr) return;
    std::uintptr_t v = 0;
    if (ops_->get_param(nullptr, MW_STREAM_SPEED_ENABLE, &v) >= 0 && v != 0) {
      ops_->set_param(nullptr, MW_STREAM_SPEED_ENABLE, 0);
      was_on_ = true;
    }
  }
  ~SpeedCheckOff() {
    if (was_on_) ops_->set_param(nullptr, MW_STREAM_SPEED_ENABLE, 1);
  }
  SpeedCheckOff(const SpeedCheckOff&) = delete;
  SpeedCheckOff& operator=(const SpeedCheckOff&) = delete;

 private:
  const mw_stream_ops* ops_;
  bool was_on_ = false;
};

struct Block {
  void* p = nullptr;
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (p) mw_mpl_rel(MW_MPL_HEAP, p);
  }
  bool take(std::uint32_t size) {
    if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, size) != 0 || p == nullptr) p = nullptr;
    return p != nullptr;
  }
};

// One silent audio frame of a movie's sound for a merge's fill, the store
// given back with the guard; `who` names the merge in the messages.
struct SilentFrame {
  bool taken = false;
  void* frame = nullptr;
  int size = -1;
  SilentFrame() = default;
  SilentFrame(const SilentFrame&) = delete;
  SilentFrame& operator=(const SilentFrame&) = delete;
  ~SilentFrame() {
    if (taken) audio_silent_bs_free();
  }
  bool load(const fmt_movie_t& m, UB type, const char* who) {
    UB slot = 0xff;
    if (m.channels == 1 || m.channels == 2 || m.channels == 6)
      slot = static_cast<UB>(m.channels == 1 ? 0 : m.channels == 2 ? 1 : 2);
    else
      printk("%s: audio cannot generate channel %d silent bs.", who, static_cast<int>(m.channels));
    taken = audio_silent_bs_alloc() == 0;
    audio_silent_req_t req{nullptr, type, slot, m.sample_rate};
    size = taken ? audio_silent_bs_load(&req) : -1;
    if (size <= 0) {
      printk("%s: get audio silent bs fail. Type 0x%x, freq %d, channel %d", who, type, static_cast<int>(m.sample_rate),
             slot);
      return false;
    }
    frame = req.frame;
    printk("%s: get audio silent bs success. Type 0x%x, freq %d, channel %d, addr 0x%x, size 0x%x", who, type,
           static_cast<int>(m.sample_rate), slot, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(frame)),
           static_cast<unsigned>(size));
    return true;
  }
};

// Tracks of a movie as the edits slice them.
enum : int { kVideo, kAudio, kMisc0, kMisc1, kTracks };

// A source file of an edit: its parsed header and a stream of its own.
struct Source {
  fmt_movie_t m;
  isodemux_local_ctx_t lc;
  fmt_stream_ref_t s;
  std::uint32_t data_start;  // the lowest first sample of any track
  std::uint32_t header_end;  // the last sample table box starts before it
  std::uint32_t size;
  std::uint32_t shown_from;  // the video edit list's media time (0 without one)
};
// Parses the file into src (whose stream handle is set); 0, or -1 with a
// message for a file the edits cannot read.
int source_parse(Source* src, const char16_t* name, const mw_stream_ops* ops, const char* who);
// The same for a file to cut.
int source_open(Source* src, const char16_t* name, const mw_stream_ops* ops, const char* who);
// The key frame at or before time t (90 kHz from the file's start): its
// 0-based number and its file position.
int target_pos(Source* src, std::uint64_t t, std::uint32_t* key, std::uint32_t* pos);
// Per track, the samples stored before file position p.
int counts_before(Source* src, const char16_t* name, std::uint32_t p, std::uint32_t* out);

// Samples [lo, hi) of each track of a source, their positions moved from
// `from` in the source to `to` in the result.
struct Piece {
  Source* src;
  std::uint32_t lo[kTracks], hi[kTracks];
  std::uint32_t from, to;
};
// Entries a merge adds behind the first piece of a track: `count` samples
// of `size` bytes from result position `at` on.
struct Fill {
  std::uint32_t count, size, at;
};
struct Plan {
  Piece piece[2];
  int pieces;
  Fill fill[kTracks];
  int brand;
  std::uint32_t moov;  // the result's movie header size
  // Header bytes past the first cluster: the chunked layout's header may
  // take two clusters, and its moov goes behind all of it.
  std::uint32_t head_extra;
};
// Sizes the result's header: plan.moov. 0, or -1.
int plan_header(Plan& plan, const char16_t* name);
// The free box at T - 4 and the mdat header at S - 8 of a result once its
// n clusters are inserted.
int result_prepare(const char16_t* result, const CutLayout& L, const char* who);
// The result's ftyp and moov from the plan's slices of the sources'
// tables, through a temporary index in the store.
int result_header(Plan& plan, const char16_t* name, const mw_index_ops* ops, INDEX_CONTEXT* h,
                  const mw_stream_ops* sops, STREAM_CONTEXT* rs, const char* who);

// The single-file edits: 0, -1, or -3 when the marks give nothing to cut.
// A divide gives the number of the key frame that starts its right part.
int iso_divide(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t mark, const char16_t* name,
               const char16_t* left, const char16_t* right, std::uint32_t* key = nullptr);
int iso_crop(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
             const char16_t* name, const char16_t* out);
int iso_partial_delete(const mw_stream_ops* sops, const mw_index_ops* iops, std::uint64_t a, std::uint64_t b,
                       const char16_t* name, const char16_t* out);
// Joins the second movie to the end of the first as `out`: 0, -1, or -7
// when the joined index does not fit the store.
int iso_merge(const mw_stream_ops* sops, const mw_index_ops* iops, const char16_t* first, const char16_t* second,
              const char16_t* out);

}  // namespace isoedit
