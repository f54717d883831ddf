// The recoveries' common start, shared by the ISO and AVI edit managers: the
// movie record and muxer instance read back from the snapshot at the head
// of the movie's index store, then the muxer's recovery run on them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "fmt_snapshot.h"
#include "iso/isoedit_priv.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace fmtsnap {

// Writes the active card's file system out before an edit's outcome is
// registered with the DMF; `task` names the editor task in its messages.
inline int sync_active_slot(const char* task) {
  const int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  if (slot == -1) {
    printk("%s(): MW_GET_ACTIVE_SLOT failed", task);
    return -1;
  }
  if (AMP_system_cmd(0xb0000088u, slot, 0) == -1) {
    printk("%s(): MW_FSI_SYNC failed", task);
    return -1;
  }
  return 0;
}

// The movie an edit command names: the first entry of its edit list, else
// the DMF's last movie.
inline bool edit_movie_name(const mw_editor_inst_t* ed, char16_t* name) {
  if (ed->list_count > 0 && ed->list != nullptr && ed->list[0] != 0) {
    mw_wcsncpy(name, ed->list, 64);
  } else if (AMP_dmf_get_last_file(2, name, 64) < 0 || name[0] == 0) {
    return false;
  }
  name[63] = 0;
  return true;
}

// What differs between the muxers: `who` names the recovery in its
// messages, `ctx_heap` the instance's heap block.
template <typename Ctx>
struct SavedRecovery {
  const char* who;
  const char* ctx_heap;
  std::uint32_t (*unsnap_inst)(const std::uint8_t* in, Ctx* c);
  int (*recover)(Ctx* c, fmt_movie_t* m);
};

// A recording cut off before its index held enough frames to repair: no
// repair can ever make it play, so it goes with its sentence file, its
// DMF entry and its index, as the user's NO would take it. The repair
// still reports its failure.
inline void discard_short(const char16_t* name) {
  char n8[65];
  mw_wcs_to_str(name, n8);
  printk("%s: too short to repair, deleted", n8);
  ff_remove(name);
  char16_t track[64] = {};
  const std::uint32_t n = mw_wcslen(name);
  if (n > 4 && n + 1 < 64 && name[n - 4] == u'.') {
    mw_wcsncpy(track, name, 64);
    mw_wcsncpy(track + n - 3, u"nmea", 5);
    ff_remove(track);
  }
  dmf_del_obj(2, name, 0, 0);
  mw_index_cmd(0xb4000007u, 0, 0);
}

// Loads the recording saved in the index store of `name` (the movie record
// in kMovieBytes, the instance in kInstBytes behind it) and recovers it
// through `sops`; 0 or the failing code (printed). A failed recovery
// leaves the index for another try; its instance goes back.
template <typename Ctx, std::uint32_t kMovieBytes, std::uint32_t kInstBytes>
int recover_saved(const SavedRecovery<Ctx>& k, const char16_t* name, const mw_index_ops* (*index_table)(),
                  const mw_stream_ops* sops) {
  isoedit::Block rm, rc;
  if (!rm.take(std::max<std::uint32_t>(sizeof(fmt_movie_t), kMovieBytes))) {
    printk("%s(): Cannot get HEAP for r_movie", k.who);
    return -1;
  }
  if (!rc.take(std::max<std::uint32_t>(sizeof(Ctx), kInstBytes))) {
    printk("%s(): Cannot get HEAP for %s", k.who, k.ctx_heap);
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(rm.p);
  auto* c = static_cast<Ctx*>(rc.p);
  *m = fmt_movie_t{};
  *c = Ctx{};
  const mw_index_ops* ops = index_table();
  INDEX_CONTEXT* h = mw_index_ctx_get();
  STREAM_CONTEXT* sctx = mw_stream_ctx_get();
  struct Handles {
    INDEX_CONTEXT* h;
    STREAM_CONTEXT* s;
    ~Handles() {
      if (s) mw_stream_ctx_release(s);
      if (h) mw_index_ctx_release(h);
    }
  } handles{h, sctx};
  if (ops == nullptr || h == nullptr || sctx == nullptr) {
    printk("%s(): no index store or stream handle", k.who);
    return -1;
  }
  // The existing index of the movie: the records the muxer saved at its head.
  ops->open(h, name, -1);
  std::array<std::uint8_t, kMovieBytes + kInstBytes> snap{};
  int r = ops->read(h, 0, kMovieBytes, snap.data());
  if (r >= 0) r = ops->read(h, kMovieBytes, kInstBytes, snap.data() + kMovieBytes);
  if (r < 0 || snap[0] != (FMT_KIND_MOVIE & 0xff)) {
    printk("%s(): no saved recording in the index", k.who);
    if (h->priv) ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(h), 0);
    return -1;
  }
  SnapReader rs{snap.data()};
  movie_fields(rs, m);
  k.unsnap_inst(snap.data() + kMovieBytes, c);
  m->name[63] = 0;
  m->idx_ops = ops;
  m->idx_handle = h;
  ff_stat_t st{};
  if (ff_stat(m->name, &st) < 0) {
    char n8[65];
    mw_wcs_to_str(m->name, n8);
    printk("File %s doesn't exist! Skipping..", n8);
    ops->close(h);
    return -1;
  }
  m->p_sink = {sops, sctx};
  m->recover_short = 0;
  r = k.recover(c, m);
  if (r != 0 && h->priv) ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(h), 0);
  if (r != 0 && m->recover_short) discard_short(m->name);
  return r;
}

// The discard of a cut-off movie: the file and its index store go.
inline int discard_saved(const char16_t* name, const mw_index_ops* (*index_table)()) {
  ff_remove(name);
  const mw_index_ops* ops = index_table();
  INDEX_CONTEXT* h = mw_index_ctx_get();
  if (ops != nullptr && h != nullptr) {
    ops->open(h, name, -2);
    ops->close(h);
  }
  if (h) mw_index_ctx_release(h);
  return 0;
}

}  // namespace fmtsnap
