// Inside the ISO edit manager: the rules every edit shares (temporary names,
// where a result's header, free box and media data fall, the temporary
// sample index layout and the checks made before a file is touched).
#pragma once

#include <array>
#include <cstdint>

#include "mw/editor.h"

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

// The checks before an edit touches a file: free space on the active card
// and the edit list. 0 to go on, else the command's result.
enum class Edit { divide, crop, partial_delete, merge };
int edit_gate(Edit e, const mw_editor_inst_t* ed);

}  // namespace isoedit
