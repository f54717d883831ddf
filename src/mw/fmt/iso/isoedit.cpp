// The ISO edit manager: the editor-kind format the movie editor task drives.
// Recovery after a power loss and discard of the cut-off movie are here;
// the in-place edits answer "not built" until they land.
#include <algorithm>
#include <array>
#include <cstring>

#include "isoedit_priv.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/fmt_iso.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kCodeRecover = 0x15, kCodeDiscard = 0x16;

struct EditState {
  const mw_stream_ops* stream_ops;
  std::uint32_t index_id;
};
EditState g_edit{};

const mw_index_ops* index_table() {
  const mw_index_ops* ops = nullptr;
  if (mw_index_cmd(0xb4000002u, static_cast<VP_INT>(g_edit.index_id), reinterpret_cast<VP_INT>(&ops)) < 0) return nullptr;
  return ops;
}

// Pool-1 blocks of the recovery's records, given back on every path.
struct Block {
  void* p = nullptr;
  ~Block() {
    if (p) mw_mpl_rel(MW_MPL_HEAP, p);
  }
};

int iso_recover() {
  char16_t name[64] = {};
  if (AMP_dmf_get_last_file(2, name, 64) < 0 || name[0] == 0) {
    printk("iso_recover(): no last movie");
    return -1;
  }
  name[63] = 0;
  Block rm, rc;
  if (mw_mpl_get(MW_MPL_HEAP, &rm.p, MW_MPL_NO_RAW, std::max<std::uint32_t>(sizeof(fmt_movie_t), ISO_SNAP_MOVIE_BYTES)) != 0 ||
      rm.p == nullptr) {
    rm.p = nullptr;
    printk("iso_recover(): Cannot get HEAP for r_movie");
    return -1;
  }
  if (mw_mpl_get(MW_MPL_HEAP, &rc.p, MW_MPL_NO_RAW, std::max<std::uint32_t>(sizeof(ctx_fmt_isomux_t), ISO_SNAP_INST_BYTES)) !=
          0 ||
      rc.p == nullptr) {
    rc.p = nullptr;
    printk("iso_recover(): Cannot get HEAP for r_isomux_ctx");
    return -1;
  }
  auto* m = static_cast<fmt_movie_t*>(rm.p);
  auto* c = static_cast<ctx_fmt_isomux_t*>(rc.p);
  *m = fmt_movie_t{};
  *c = ctx_fmt_isomux_t{};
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
    printk("iso_recover(): no index store or stream handle");
    return -1;
  }
  // The existing index of the movie: the records the muxer saved at its head.
  ops->open(h, name, -1);
  std::array<std::uint8_t, ISO_SNAP_MOVIE_BYTES + ISO_SNAP_INST_BYTES> snap{};
  int r = ops->read(h, 0, ISO_SNAP_MOVIE_BYTES, snap.data());
  if (r >= 0) r = ops->read(h, ISO_SNAP_MOVIE_BYTES, ISO_SNAP_INST_BYTES, snap.data() + ISO_SNAP_MOVIE_BYTES);
  if (r < 0 || snap[0] != (FMT_KIND_MOVIE & 0xff)) {
    printk("iso_recover(): no saved recording in the index");
    if (h->priv) ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(h), 0);
    return -1;
  }
  fmt_isomux_unsnap_movie(snap.data(), m);
  fmt_isomux_unsnap_inst(snap.data() + ISO_SNAP_MOVIE_BYTES, c);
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
  m->p_sink = {g_edit.stream_ops, sctx};
  if (m->msmp4_layout || m->file_type == ISO_BRAND_MSMP4) {
    printk("msmp4mux: not built");
    ops->close(h);
    return -1;
  }
  r = fmt_isomux_recover(c, m);
  // A failed recovery leaves the index for another try; its instance goes back.
  if (r != 0 && h->priv) ops->func(MW_INDEX_RELEASE_KEEP, reinterpret_cast<VP_INT>(h), 0);
  return r;
}

int iso_discard(const mw_editor_inst_t* ed) {
  const char16_t* name = ed->list;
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

// Recovery and discard register the outcome with the DMF.
int after_recover_or_discard(int code, const mw_editor_inst_t* ed, int r) {
  if (r != 0) return r;
  int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  if (slot == -1) {
    printk("vlta_editor_iso_task(): MW_GET_ACTIVE_SLOT failed");
    return -1;
  }
  if (AMP_system_cmd(0xb0000088u, slot, 0) == -1) {
    printk("vlta_editor_iso_task(): MW_FSI_SYNC failed");
    return -1;
  }
  // A discarded movie leaves the DMF; a recovered one joins it.
  if (code == kCodeDiscard) return dmf_del_obj(2, ed->list, 0, 0) == -1 ? -1 : 0;
  int d = dmf_add_obj(2, ed->list);
  if (d == -1) printk("vlta_editor_iso_task(): dmf_add_obj failed");
  return d;
}

int isoedit_nop() { return 0; }
int isoedit_set(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int isoedit_open(ctx_format_t*) { return 0; }

int isoedit_process(ctx_format_t*, std::uint32_t code, VP_INT rec, VP_INT) {
  auto* ed = reinterpret_cast<mw_editor_inst_t*>(rec);
  const bool edit = code >= 0x11 && code <= 0x14;
  if (code != kCodeRecover && code != kCodeDiscard && !edit) {
    if (code == 3 || code == 0x17) {
      printk("isoedit: not built");
      return -1;
    }
    printk("fmt_isoedit_process: unknown function");
    return -1;
  }
  if (ed == nullptr) return -1;
  g_edit.index_id = ed->index_id;
  g_edit.stream_ops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, ed->word1, reinterpret_cast<VP_INT>(&g_edit.stream_ops));
  int r = -1;
  if (edit) {
    // The checks run before any file is touched; the edits themselves are
    // still to come.
    static constexpr isoedit::Edit kEdit[] = {isoedit::Edit::divide, isoedit::Edit::crop,
                                              isoedit::Edit::partial_delete, isoedit::Edit::merge};
    r = isoedit::edit_gate(kEdit[code - 0x11], ed);
    if (r == 0) {
      printk("isoedit: not built");
      r = -1;
    }
    mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&g_edit.stream_ops), 0);
    return r;
  }
  if (g_edit.stream_ops != nullptr) {
    if (code == kCodeRecover) {
      SpeedCheckOff quiet(g_edit.stream_ops);
      r = iso_recover();
    } else {
      r = ed->list_count > 0 ? iso_discard(ed) : -1;
    }
  }
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&g_edit.stream_ops), 0);
  return after_recover_or_discard(static_cast<int>(code), ed, r);
}

int isoedit_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    case MW_FMT_GET_KIND: return 4;
    case MW_FMT_PROBE_EXTENSION: {
      static const char16_t* const kExts[] = {u"MP4", u"MOV", nullptr};
      const auto* name = reinterpret_cast<const char16_t*>(arg);
      return fmt_probe_ext(name, kExts) == 0 ? 0 : -1;
    }
    default: printk("ISODEMUX fmt_isoedit_func() no such command 0x%x", static_cast<unsigned>(sub)); return -1;
  }
}

}  // namespace

const mw_format_ops fmt_isoedit = {isoedit_nop, isoedit_set, isoedit_set, isoedit_open, isoedit_open, isoedit_process,
                                   isoedit_func};
