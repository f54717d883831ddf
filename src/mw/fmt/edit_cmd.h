// The command layer the ISO and AVI edit managers share: the free-space
// gate, the segment files of a movie, where a mark falls, the divide, crop,
// partial delete and merge commands with their renames and DMF updates.
// Each format gives its single-file edits and the facts of its files.
#pragma once

#include <cstdint>

#include "mw/editor.h"
#include "mw/fmt_iso.h"
#include "mw/index.h"
#include "mw/movie.h"
#include "mw/stream.h"

namespace editcmd {

// What the command layer needs of one movie file.
struct FileFacts {
  std::uint32_t rate, scale;
  std::uint32_t K;            // frames from one key frame to the next
  std::uint32_t first_cut;    // number of the first key frame after frame 0
  std::uint32_t last_key_no;  // number of the last key frame
  std::uint32_t vcfno;
};

// The facts of a parsed movie record. Each file's own first GOP decides
// its first cut: one that starts a key period whole (`keys_short`) has no
// short GOP.
FileFacts facts_of(const fmt_movie_t& m, bool keys_short);

struct Format {
  const char* tag;  // "iso" or "avi": the messages' edtmgr_<tag>_ names
  const char* crop_too_short;  // what crop says of marks less than a key period apart
  int short_merge_list;        // result of a merge of fewer than two movies
  const mw_stream_ops* (*stream)();  // the command's stream table
  const mw_index_ops* (*index)();
  // The facts of a file: 0, or -1 with a message naming `who`.
  int (*facts)(const char16_t* name, const char* who, FileFacts* out);
  // Whether two movies may be merged: 0, else the merge's result (the
  // message printed). `in_place` says whether the format can join the two
  // files; `kb` gets the sizes of both in KB (each truncated) summed.
  int (*merge_check)(const char16_t* first, const char16_t* second, bool* in_place, std::uint64_t* kb);
  // The single-file edits: 0, -1, -3 for marks giving nothing to cut; a
  // divide gives the number of the key frame that starts its right part.
  int (*divide)(std::uint64_t t, const char16_t* name, const char16_t* left, const char16_t* right,
                std::uint32_t* key);
  int (*crop)(std::uint64_t a, std::uint64_t b, const char16_t* name, const char16_t* out);
  int (*partial_delete)(std::uint64_t a, std::uint64_t b, const char16_t* name, const char16_t* out);
  // 0, -1, or -7 when the joined index does not fit the store; null where
  // the format's movies are only linked in the DMF.
  int (*merge)(const char16_t* first, const char16_t* second, const char16_t* out);
};

enum class Edit { divide, crop, partial_delete, merge };
// Free space and edit list checks: true to go on, else false with the
// command's result.
bool gate(const Format& f, Edit e, const mw_editor_inst_t* ed, int* result);

// Editor codes 0x11 to 0x14 after the gate.
int divide(const Format& f, mw_editor_inst_t* ed, int mode);
int crop(const Format& f, mw_editor_inst_t* ed);
int partial_delete(const Format& f, mw_editor_inst_t* ed);
int merge(const Format& f, mw_editor_inst_t* ed);

// The file of a maker-data or thumbnail command, parsed by its format and
// open read-write through the command's stream; closed by the guard.
class TargetFile {
 public:
  // Parses `name` through a stream handle into m (the file left closed):
  // 0, or -1 with a message naming `who`.
  using Parse = int (*)(const char16_t* name, const mw_stream_ops* ops, STREAM_CONTEXT* h, fmt_movie_t* m,
                        const char* who);
  TargetFile() = default;
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  ~TargetFile();
  // 0, or -1 after "<who>: Opening file %s failed".
  int start(const mw_stream_ops* ops, Parse parse, const char16_t* name, const char* who);
  const fmt_movie_t& movie() const { return *m_; }
  bool seek(std::uint32_t at);
  bool write(const void* p, std::uint32_t n);
  // `n` zero bytes at the position.
  bool zeros(std::uint32_t n);
  const fmt_stream_ref_t& stream() const { return s_; }
  int finish();  // the close: 0 or -1

 private:
  void* block_ = nullptr;
  fmt_movie_t* m_ = nullptr;
  fmt_stream_ref_t s_{};
  bool open_ = false;
};

// Code 0x17: the maker data string (without its NUL) over the start of the
// maker data room of the file of entry 0; the rest of the room keeps what
// it held. `seek_failed` and `write_failed` take the command's name and
// the file's.
struct MakerTexts {
  const char* who;
  const char* seek_failed;
  const char* write_failed;
};
int add_maker_data(const MakerTexts& t, const mw_stream_ops* ops, TargetFile::Parse parse, mw_editor_inst_t* ed,
                   const char* text);

// Code 3: the capture's JPEG (the second unread descriptor of its IAV
// object) into the thumbnail room of the file of entry 0 as {u32 size in
// the format's byte order, JPEG, zeros}; the cached record learns it.
struct ThumbTexts {
  const char* who;       // the command's name in its messages
  const char* open_who;  // the name its failed open prints
  bool big_endian;
};
int update_thumbnail(const ThumbTexts& t, const mw_stream_ops* ops, TargetFile::Parse parse, mw_editor_inst_t* ed,
                     const fmt_thumb_capture_t* cap);

}  // namespace editcmd
