// The ISO edit manager: the editor-kind format the movie editor task drives.
// The commands: divide, crop and partial delete of a movie, maker data,
// merge of two movies, thumbnail, recovery after a power loss and discard
// of the cut-off movie. A movie may be stored as several segment files.
#include <algorithm>
#include <array>
#include <cstring>

#include "../edit_cmd.h"
#include "../snap_recover.h"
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
#include "dsp/iavobj.h"
#include "iso_priv.h"
#include "mw/fmt_io.h"
#include "mw/format_ops.h"
#include "soc/dram.h"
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

int iso_recover(const mw_editor_inst_t* ed) {
  char16_t name[64] = {};
  // The DCF lists no 3GP files, so the DMF's last movie is never a 3GP
  // recording: the edit list names it.
  if (ed->list_count > 0 && ed->list != nullptr && fmt_iso_is_3gp_name(ed->list)) {
    mw_wcsncpy(name, ed->list, 64);
  } else if (AMP_dmf_get_last_file(2, name, 64) < 0 || name[0] == 0) {
    printk("iso_recover(): no last movie");
    return -1;
  }
  name[63] = 0;
  static constexpr fmtsnap::SavedRecovery<ctx_fmt_isomux_t> kIso{
      "iso_recover", "r_isomux_ctx", fmt_isomux_unsnap_inst, [](ctx_fmt_isomux_t* c, fmt_movie_t* m) {
        return m->msmp4_layout ? fmt_msmp4mux_recover(c, m) : fmt_isomux_recover(c, m);
      }};
  return fmtsnap::recover_saved<ctx_fmt_isomux_t, ISO_SNAP_MOVIE_BYTES, ISO_SNAP_INST_BYTES>(kIso, name, index_table,
                                                                                              g_edit.stream_ops);
}

// The probe takes 3GP names so that a 3GP recording a power cut left open
// can be repaired or discarded; the DCF lists no 3GP files, so edits that
// make new movies refuse them. The first such entry of the list, or -1.
int listed_3gp(const mw_editor_inst_t* ed) {
  const auto n = static_cast<int>(std::min<std::uint32_t>(ed->list_count, static_cast<std::uint32_t>(MW_EDITOR_LIST)));
  for (int k = 0; ed->list != nullptr && k < n; ++k)
    if (fmt_iso_is_3gp_name(ed->list + k * 64)) return k;
  return -1;
}

int iso_discard(const mw_editor_inst_t* ed) { return fmtsnap::discard_saved(ed->list, index_table); }

using isoedit::SpeedCheckOff;

// Recovery and discard register the outcome with the DMF.
int after_recover_or_discard(int code, const mw_editor_inst_t* ed, int r) {
  if (r != 0) return r;
  if (fmtsnap::sync_active_slot("vlta_editor_iso_task") != 0) return -1;
  // The DCF lists no 3GP files: such a movie neither joins nor leaves it.
  if (listed_3gp(ed) == 0) return 0;
  // A discarded movie leaves the DMF; a recovered one joins it.
  if (code == kCodeDiscard) return dmf_del_obj(2, ed->list, 0, 0) == -1 ? -1 : 0;
  int d = dmf_add_obj(2, ed->list);
  if (d == -1) printk("vlta_editor_iso_task(): dmf_add_obj failed");
  return d;
}

using isoedit::Narrow;

// A source file parsed into a heap block with a stream of its own.
struct Parsed {
  isoedit::Block b;
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  isoedit::Source* src = nullptr;
  ~Parsed() {
    if (h) mw_stream_ctx_release(h);
  }
  int parse(const char16_t* name, const char* who) {
    if (h == nullptr || !b.take(sizeof(isoedit::Source))) return -1;
    src = static_cast<isoedit::Source*>(b.p);
    src->s.handle = h;
    return isoedit::source_parse(src, name, g_edit.stream_ops, who);
  }
};

int iso_facts(const char16_t* name, const char* who, editcmd::FileFacts* out) {
  Parsed p;
  if (p.parse(name, who) < 0) return -1;
  *out = editcmd::facts_of(p.src->m, p.src->lc.keys_short != 0);
  return 0;
}

int iso_merge_check(const char16_t* first, const char16_t* second, bool* in_place, std::uint64_t* kb) {
  Parsed p1, p2;
  if (p1.parse(first, "edtmgr_iso_merge_two_files()") < 0 || p2.parse(second, "edtmgr_iso_merge_two_files()") < 0)
    return -1;
  const isoedit::Source* s1 = p1.src;
  const isoedit::Source* s2 = p2.src;
  if (std::memcmp(fmt_movie_video_desc(&s1->m), fmt_movie_video_desc(&s2->m), 32) != 0) {
    printk("edtmgr_iso_merge_two_files(): Video context of 2 candidates are not the same!!");
    return -5;
  }
  if (std::memcmp(fmt_movie_audio_words(&s1->m), fmt_movie_audio_words(&s2->m), 12) != 0) {
    printk("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!");
    return -6;
  }
  // The chunked layout has no merged header: its movies are linked.
  *in_place = !s1->m.msmp4_layout && !s2->m.msmp4_layout;
  *kb = std::uint64_t{s1->size / 1024} + s2->size / 1024;
  return 0;
}

const editcmd::Format kIsoFormat{
    "iso",
    "crop Interval too low",
    -1,
    [] { return g_edit.stream_ops; },
    index_table,
    iso_facts,
    iso_merge_check,
    [](std::uint64_t t, const char16_t* name, const char16_t* left, const char16_t* right, std::uint32_t* key) {
      return isoedit::iso_divide(g_edit.stream_ops, index_table(), t, name, left, right, key);
    },
    [](std::uint64_t a, std::uint64_t b, const char16_t* name, const char16_t* out) {
      return isoedit::iso_crop(g_edit.stream_ops, index_table(), a, b, name, out);
    },
    [](std::uint64_t a, std::uint64_t b, const char16_t* name, const char16_t* out) {
      return isoedit::iso_partial_delete(g_edit.stream_ops, index_table(), a, b, name, out);
    },
    [](const char16_t* first, const char16_t* second, const char16_t* out) {
      return isoedit::iso_merge(g_edit.stream_ops, index_table(), first, second, out);
    }};

int iso_parse(const char16_t* name, const mw_stream_ops* ops, STREAM_CONTEXT* h, fmt_movie_t* m, const char* who) {
  isoedit::Block b;
  if (!b.take(sizeof(isoedit::Source))) return -1;
  auto* src = static_cast<isoedit::Source*>(b.p);
  src->s.handle = h;
  if (isoedit::source_open(src, name, ops, who) < 0) return -1;
  std::memcpy(m, &src->m, sizeof *m);
  return 0;
}

int add_maker_data(mw_editor_inst_t* ed, const char* text) {
  static constexpr editcmd::MakerTexts kMaker{"edtmgr_iso_add_maker_data()", "%s: writing %s failed",
                                              "%s: writing %s failed"};
  return editcmd::add_maker_data(kMaker, g_edit.stream_ops, iso_parse, ed, text);
}

int update_thumbnail(mw_editor_inst_t* ed, const fmt_thumb_capture_t* cap) {
  static constexpr editcmd::ThumbTexts kThumb{"edtmgr_iso_update_thumbnail()", "edtmgr_iso_update_thumbnail()", true};
  return editcmd::update_thumbnail(kThumb, g_edit.stream_ops, iso_parse, ed, cap);
}

int isoedit_nop() { return 0; }
int isoedit_set(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int isoedit_open(ctx_format_t*) { return 0; }

int isoedit_process(ctx_format_t*, std::uint32_t code, VP_INT rec, VP_INT arg) {
  auto* ed = reinterpret_cast<mw_editor_inst_t*>(rec);
  const bool edit = code >= 0x11 && code <= 0x14;
  if (code != kCodeRecover && code != kCodeDiscard && !edit && code != 3 && code != 0x17) {
    printk("fmt_isoedit_process: unknown function");
    return -1;
  }
  if (ed == nullptr) return -1;
  if (code >= 0x11) g_edit.index_id = ed->index_id;
  // The stream table is the command's own, given back on every path.
  g_edit.stream_ops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, ed->word1, reinterpret_cast<VP_INT>(&g_edit.stream_ops));
  struct PutBack {
    ~PutBack() { mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&g_edit.stream_ops), 0); }
  } put_back;
  if (code == 3) return update_thumbnail(ed, reinterpret_cast<const fmt_thumb_capture_t*>(arg));
  if (code == 0x17) return add_maker_data(ed, reinterpret_cast<const char*>(arg));
  if (edit) {
    static constexpr editcmd::Edit kEdit[] = {editcmd::Edit::divide, editcmd::Edit::crop,
                                              editcmd::Edit::partial_delete, editcmd::Edit::merge};
    int r = 0;
    if (!editcmd::gate(kIsoFormat, kEdit[code - 0x11], ed, &r)) return r;
    if (int k = listed_3gp(ed); k >= 0) {
      char n8[65];
      mw_wcs_to_str(ed->list + k * 64, n8);
      printk("ISO_EDIT: %s is a 3GP movie, which the DCF does not list; only its repair and discard are made, "
             "nothing changed", n8);
      return -1;
    }
    if (g_edit.stream_ops == nullptr) return -1;
    switch (code) {
      case 0x11: return editcmd::divide(kIsoFormat, ed, static_cast<int>(arg & 0xff));
      case 0x12: return editcmd::crop(kIsoFormat, ed);
      case 0x13: return editcmd::partial_delete(kIsoFormat, ed);
      default: return editcmd::merge(kIsoFormat, ed);
    }
  }
  int r = -1;
  if (g_edit.stream_ops != nullptr) {
    if (code == kCodeRecover) {
      SpeedCheckOff quiet(g_edit.stream_ops);
      r = iso_recover(ed);
    } else {
      r = ed->list_count > 0 ? iso_discard(ed) : -1;
    }
  }
  return after_recover_or_discard(static_cast<int>(code), ed, r);
}

int isoedit_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    case MW_FMT_GET_KIND: return 4;
    case MW_FMT_PROBE_EXTENSION: {
      // 3GP too: the file-type query has no code for it, and only this
      // editor repairs a 3GP recording a power cut left open.
      static const char16_t* const kExts[] = {u"MP4", u"MOV", u"3GP", nullptr};
      const auto* name = reinterpret_cast<const char16_t*>(arg);
      return fmt_probe_ext(name, kExts) == 0 ? 0 : -1;
    }
    default: printk("ISODEMUX fmt_isoedit_func() no such command 0x%x", static_cast<unsigned>(sub)); return -1;
  }
}

}  // namespace

const mw_format_ops fmt_isoedit = {isoedit_nop, isoedit_set, isoedit_set, isoedit_open, isoedit_open, isoedit_process,
                                   isoedit_func};
