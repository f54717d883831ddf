// The AVI edit manager as far as it is built: the repair of the last movie
// after a power loss (0x15) and its discard (0x16), which the movie
// recovery asks for. Divide, crop, partial delete, merge, maker data and
// thumbnail are not built yet and refuse with "aviedit: not built".
#include <array>
#include <cstring>

#include "../snap_recover.h"
#include "avi_priv.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/stream.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kCodeRecover = 0x15, kCodeDiscard = 0x16;

struct EditState {
  const mw_stream_ops* stream_ops;
  std::uint32_t index_id = 0xff;
  std::uint32_t riff_limit = 0xffffffffu;
};
EditState g_edit{};

const mw_index_ops* index_table() {
  const mw_index_ops* ops = nullptr;
  if (mw_index_cmd(0xb4000002u, static_cast<VP_INT>(g_edit.index_id), reinterpret_cast<VP_INT>(&ops)) < 0) return nullptr;
  return ops;
}


}  // namespace

int avi_recover(const mw_editor_inst_t* ed) {
  char16_t name[64] = {};
  if (!fmtsnap::edit_movie_name(ed, name)) {
    printk("avi_recover(): no last movie");
    return -1;
  }
  static constexpr fmtsnap::SavedRecovery<avimux_ctx_t> kAvi{"avi_recover", "r_avimux_ctx", fmt_avimux_unsnap_inst,
                                                              fmt_avimux_recover};
  return fmtsnap::recover_saved<avimux_ctx_t, AVI_SNAP_MOVIE_BYTES, AVI_SNAP_INST_BYTES>(kAvi, name, index_table,
                                                                                          g_edit.stream_ops);
}

namespace {

int avi_discard(const mw_editor_inst_t* ed) { return fmtsnap::discard_saved(ed->list, index_table); }

int after_recover_or_discard(std::uint32_t code, const mw_editor_inst_t* ed, int r) {
  if (r != 0) return r;
  if (fmtsnap::sync_active_slot("vlta_editor_avi_task") != 0) return -1;
  if (code == kCodeDiscard) return dmf_del_obj(2, ed->list, 0, 0) == -1 ? -1 : 0;
  const int d = dmf_add_obj(2, ed->list);
  if (d == -1) printk("vlta_editor_avi_task(): dmf_add_obj failed");
  return d;
}

int not_built() {
  printk("aviedit: not built");
  return -1;
}

int aviedit_nop() { return 0; }
int aviedit_set(ctx_format_t*, std::uint32_t id, VP_INT value) {
  if (id == MW_FMT_SET_AVI_RIFF_LIMIT) g_edit.riff_limit = static_cast<std::uint32_t>(value);
  return 0;
}
int aviedit_get(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int aviedit_open(ctx_format_t*) { return 0; }

int aviedit_process(ctx_format_t*, std::uint32_t code, VP_INT rec, VP_INT) {
  auto* ed = reinterpret_cast<mw_editor_inst_t*>(rec);
  if (code == 3 || (code >= 0x11 && code <= 0x14) || code == 0x17) return not_built();
  if (code != kCodeRecover && code != kCodeDiscard) {
    printk("fmt_aviedit_process: unknown function");
    return -1;
  }
  if (ed == nullptr) return -1;
  g_edit.index_id = ed->index_id;
  g_edit.stream_ops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, ed->word1, reinterpret_cast<VP_INT>(&g_edit.stream_ops));
  struct PutBack {
    ~PutBack() { mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&g_edit.stream_ops), 0); }
  } put_back;
  int r = -1;
  if (g_edit.stream_ops != nullptr) {
    if (code == kCodeRecover) {
      isoedit::SpeedCheckOff quiet(g_edit.stream_ops);
      r = avi_recover(ed);
    } else {
      r = ed->list_count > 0 ? avi_discard(ed) : -1;
    }
  }
  return after_recover_or_discard(code, ed, r);
}

int aviedit_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    case MW_FMT_GET_KIND: return 4;
    case MW_FMT_PROBE_EXTENSION: {
      static const char16_t* const kExts[] = {u"AVI", nullptr};
      return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), kExts) == 0 ? 0 : -1;
    }
    default: printk("AVIEDIT fmt_aviedit_func() no such command 0x%x", static_cast<unsigned>(sub)); return -1;
  }
}

}  // namespace

const mw_format_ops fmt_aviedit = {aviedit_nop, aviedit_set, aviedit_get, aviedit_open, aviedit_open,
                                   aviedit_process, aviedit_func};
