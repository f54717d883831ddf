// The AVCHD playlist implementation of the playlist class: its context, the
// sorted list of the database's class playlists, and the commands through
// which the recorder enters a finished clip into the database.
#include <cstring>

#include "avchd.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"

namespace {

constexpr std::uint32_t kGetActiveSlot = 0xb0000084u;
constexpr std::uint32_t kListCap = 10;

// The implementation's context, from pool 1 and kept for the life of the
// system.
struct aplist_ctx_t {
  std::int32_t cur;
  char16_t dir[32];
  char16_t ext[4];
  std::uint32_t* psort_cur;  // count, then up to ten numbers
  std::uint32_t cap;
};

aplist_ctx_t* G_aplist = nullptr;

int ok1(VP_INT) { return 0; }
int ok2(VP_INT, VP_INT) { return 0; }

int init() {
  if (G_aplist == nullptr) {
    void* p = nullptr;
    constexpr std::uint32_t size = sizeof(aplist_ctx_t);
    if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, size) < 0 || p == nullptr) {
      printk("Fail to get mpl, size %x", size);
      return -1;
    }
    std::memset(p, 0, size);
    G_aplist = static_cast<aplist_ctx_t*>(p);
  }
  G_aplist->cap = kListCap;
  mw_str_to_wcs("PRIVATE\\AVCHD\\BDMV\\PLAYLIST", G_aplist->dir);
  mw_str_to_wcs("MPL", G_aplist->ext);
  return 0;
}

void copy_units(char16_t* to, const char16_t* from, std::size_t cap) {
  std::size_t i = 0;
  for (; from != nullptr && i + 1 < cap && from[i] != 0; ++i) to[i] = from[i];
  to[i] = 0;
}

int slot_ok() { return AMP_system_cmd(kGetActiveSlot, 0, 0) >= 0; }

int func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (G_aplist == nullptr) return -1;
  const auto* rec = reinterpret_cast<const VP_INT*>(p1);
  switch (cmd) {
    case 0xbd000010u:
      if (rec == nullptr) return -1;
      copy_units(G_aplist->dir, reinterpret_cast<const char16_t*>(rec[0]), 32);
      copy_units(G_aplist->ext, reinterpret_cast<const char16_t*>(rec[2]), 4);
      return 0;
    case 0xbd000024u:
      if (!slot_ok()) return -1;
      return G_aplist->psort_cur == nullptr ? 0 : static_cast<int>(G_aplist->psort_cur[0]);
    case 0xbd000026u:
    case 0xbd00002bu:
    case 0xbd00002cu:
    case 0xbd000031u:
    case 0xbd000033u:
    case 0xbd000034u:
    case 0xbd000035u:
    case 0xbd000036u:
      return 0;
    case 0xbd00002fu:
      // {playlist path, mark flag, connection condition, movie record, block}
      if (rec == nullptr || !slot_ok()) return -1;
      return avchd_db_enter_recording(reinterpret_cast<const char16_t*>(rec[0]), static_cast<int>(rec[1]),
                                      static_cast<int>(rec[2]), reinterpret_cast<const fmt_movie_t*>(rec[3]),
                                      static_cast<int>(rec[4]));
    case 0xbd00003bu: {
      // {playlist path, number, picture size, two values}; extension block
      if (rec == nullptr || rec[0] == 0 || !slot_ok()) return -1;
      const auto a = static_cast<std::uint16_t>(rec[1]);
      const avchd_tid_ent_t e{a, a, static_cast<std::uint32_t>(rec[2]), static_cast<std::uint16_t>(rec[3]),
                              static_cast<std::uint16_t>(rec[4])};
      return avchd_db_add_thumb(reinterpret_cast<const char16_t*>(rec[0]), e, static_cast<int>(p2));
    }
    case 0xbd000037u:
      return avchd_db_cur_plist_path(reinterpret_cast<char16_t*>(p1), static_cast<std::int32_t>(p2));
    default:
      // The list, its loads and writes, marks and editing are not served yet.
      return -1;
  }
}

}  // namespace

void avchd_plist_reset() { G_aplist = nullptr; }

const mw_playlist_ops plist_avchd_ops{init, ok1, ok1, ok2, ok2, func};
