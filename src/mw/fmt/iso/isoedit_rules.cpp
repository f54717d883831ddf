// The rules the ISO edits share: temporary names, result layout, temporary
// index regions and the checks made before a file is touched.
#include <cstring>

#include "isoedit_priv.h"
#include "mw/util.h"
#include "fatkit/prfile2.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace isoedit {

int temp_name(const char16_t* name, TempName kind, char16_t (&out)[64]) {
  if (name == nullptr) return -1;
  const std::uint32_t len = mw_wcslen(name);
  // The 64 units include the terminator, so 63 is the longest name taken.
  if (len >= 64) return -1;
  const char16_t* bs = mw_wcsrchr(name, u'\\');
  const char16_t* dot = mw_wcsrchr(name, u'.');
  if (bs == nullptr || dot == nullptr || dot < bs) return -1;
  const auto base = static_cast<std::uint32_t>(bs + 1 - name);
  const auto d = static_cast<std::uint32_t>(dot - name);
  // A base name of four units or more before the dot, three after it.
  if (d < base + 4 || len - d - 1 != 3) return -1;
  // Editing a copy leaves out untouched on failure and lets name and out be the same buffer.
  char16_t tmp[64];
  mw_wcscpy(tmp, name);
  auto put = [&](std::uint32_t at, const char16_t* s) {
    for (; *s; ++s) tmp[at++] = *s;
  };
  switch (kind) {
    // The tag overwrites the last four units before the dot, so MOV00012.MP4 becomes MOV0edtA.MP4
    // and the length stays the same.
    case TempName::edtA: put(d - 4, u"edtA"); break;
    case TempName::edtB: put(d - 4, u"edtB"); break;
    case TempName::tailU:
      put(d + 1, u"edt");
      tmp[base] = u'U';
      break;
    case TempName::middleV:
      put(d + 1, u"edt");
      tmp[base] = u'V';
      break;
    case TempName::idx: put(d + 1, u"idx"); break;
  }
  std::memcpy(out, tmp, sizeof tmp);
  return 0;
}

// For a split with cs 32768, moov 100000 and offset 70000: r is 4464, T 132768, pad 31072, n 5 and
// S 168304. The free box at T - 4 is 35532 bytes long and ends at S - 8, where the mdat header
// starts.
int cut_layout(std::uint32_t cs, std::uint32_t moov, std::uint32_t offset, Join join, CutLayout* out) {
  if (cs == 0) return -1;
  const std::uint64_t r = offset % cs;
  const std::uint64_t T = std::uint64_t{moov} + cs;
  std::uint64_t pad = T % cs ? cs - T % cs : 0;
  // The free box in front of the mdat header needs its own 8 bytes; a split
  // result also keeps 8 spare bytes for it.
  const bool keep = join == Join::keep_mdat;
  // One more cluster keeps free_size at 12 or above in both modes.
  if (pad + r < (keep ? 8u : 16u)) pad += cs;
  const std::uint64_t n = (T + pad) / cs;
  const std::uint64_t S = std::uint64_t{cs} * n + r + (keep ? 8 : 0);
  // The sums are 64-bit so that this test sees an overflow before out is written.
  if (S > 0xffffffffull) return -1;
  out->r = static_cast<std::uint32_t>(r);
  out->T = static_cast<std::uint32_t>(T);
  out->pad = static_cast<std::uint32_t>(pad);
  out->n = static_cast<std::uint32_t>(n);
  out->S = static_cast<std::uint32_t>(S);
  out->free_size = static_cast<std::uint32_t>(keep ? pad + r + 4 : pad + r - 4);
  return 0;
}

int index_layout(const IndexCounts& n, IndexLayout* out) {
  const int misc = n.misc_count < 0 ? 0 : (n.misc_count > 2 ? 2 : n.misc_count);
  const std::uint64_t entries[kRegs][2] = {
      {4, n.audio}, {4, n.audio}, {4, n.video}, {4, n.video}, {4, n.sync}, {8, n.video},
      {4, misc > 0 ? n.misc[0] : 0}, {4, misc > 0 ? n.misc[0] : 0},
      {4, misc > 1 ? n.misc[1] : 0}, {4, misc > 1 ? n.misc[1] : 0}};
  std::uint64_t at = 0;
  for (int i = 0; i < kRegs; ++i) {
    // Reaching the first misc region means that exactly the six audio and video regions have been
    // added up.
    if (i == kRegTSize0) out->probe = static_cast<std::uint32_t>(at);
    out->base[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(at);
    // An unused misc region takes no room and gets the base of whatever follows.
    const bool used = i < kRegTSize0 || (i < kRegTSize1 ? misc > 0 : misc > 1);
    // The result always exceeds the entries' own bytes: 511 four-byte entries take 2048 bytes, 512
    // take 4096, and an empty region still takes 2048.
    if (used) at += (entries[i][0] * entries[i][1] + 2048) / 2048 * 2048;
    if (at > 0xffffffffull) return -1;
  }
  out->total = static_cast<std::uint32_t>(at);
  return 0;
}

std::int64_t file_size(const char16_t* name) {
  // Any failure of the stat call gives -1, not just a missing file.
  ff_stat_t st{};
  return ff_stat(name, &st) < 0 ? -1 : static_cast<std::int64_t>(st.size);
}

int fs_error() { return pf_errnum(); }

}  // namespace isoedit
