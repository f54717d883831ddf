// The AVI edit manager: divide, crop and partial delete of a movie and the
// merge of two through the command layer it shares with the ISO editor;
// the repair of the last movie after a power loss (0x15) and its discard
// (0x16); maker data in the ICMT payload (0x17) and the thumbnail in the
// header's thumbnail chunk (3).
#include <array>
#include <cstring>

#include "../edit_cmd.h"
#include "../iso/isoedit_priv.h"
#include "../snap_recover.h"
#include "avi_priv.h"
#include "aviedit_priv.h"
#include "mw/format_ops.h"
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

// Requests enter through aviedit_process, which checks the command code, stores the index id and
// stream operations in g_edit and then picks a path. The four edits go through the shared command
// layer, which calls back through kAviFormat; those callbacks take their operations from g_edit,
// so they depend on a command being in progress. Recovery and discard work on saved state and then
// bring the DMF's object list into line. Maker data and thumbnail updates use a lighter parse that
// accepts files the edits refuse.
constexpr std::uint32_t kCodeRecover = 0x15, kCodeDiscard = 0x16;

// stream_ops is fetched anew for each accepted command, while index_id stays until a later command
// replaces it or the reset restores 0xff.
struct EditState {
  const mw_stream_ops* stream_ops;
  std::uint32_t index_id = 0xff;
};
EditState g_edit{};

// The table is looked up on each call, so it follows the current index_id. A failed lookup gives
// nullptr, which callers have to expect.
const mw_index_ops* index_table() {
  const mw_index_ops* ops = nullptr;
  if (mw_index_cmd(0xb4000002u, static_cast<VP_INT>(g_edit.index_id), reinterpret_cast<VP_INT>(&ops)) < 0) return nullptr;
  return ops;
}


// A file parsed with a stream handle of its own.
struct Parsed {
  isoedit::Block b;
  // The handle is taken at construction and may be null; parse() tests it before use.
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  aviedit::Source* src = nullptr;
  ~Parsed() {
    if (h) mw_stream_ctx_release(h);
  }
  // source_parse opens and closes the file itself, so the destructor only has to give the handle
  // back. src points into b and must not outlive this object.
  int parse(const char16_t* name, const char* who) {
    if (h == nullptr || !b.take(sizeof(aviedit::Source))) return -1;
    src = static_cast<aviedit::Source*>(b.p);
    src->s.handle = h;
    return aviedit::source_parse(src, name, g_edit.stream_ops, who);
  }
};

// On failure *out is left untouched.
int avi_facts(const char16_t* name, const char* who, editcmd::FileFacts* out) {
  Parsed p;
  if (p.parse(name, who) < 0) return -1;
  *out = editcmd::facts_of(p.src->m, p.src->lc.keys_short != 0);
  return 0;
}

// Movies of other pictures or sound never join.
int avi_merge_check(const char16_t* first, const char16_t* second, bool* in_place, std::uint64_t* kb) {
  constexpr const char* kWho = "edtmgr_avi_merge_two_files()";
  Parsed p1, p2;
  if (p1.parse(first, kWho) < 0 || p2.parse(second, kWho) < 0) return -1;
  const fmt_movie_t& m1 = p1.src->m;
  const fmt_movie_t& m2 = p2.src->m;
  if (std::memcmp(fmt_movie_video_desc(&m1), fmt_movie_video_desc(&m2), 32) != 0) {
    printk("edtmgr_avi_merge_two_files(): Video context of 2 candidates are not the same!!");
    return -1;
  }
  if (m1.channels != m2.channels || m1.sample_rate != m2.sample_rate || m1.audio_fmt != m2.audio_fmt) {
    printk("edtmgr_avi_merge_two_files(): Audio context of 2 candidates are not the same!!");
    return -1;
  }
  *in_place = true;
  *kb = std::uint64_t{p1.src->size / 1024} + p2.src->size / 1024;
  return 0;
}

// The initializers are positional and must keep the member order of editcmd::Format. The lambdas
// capture nothing and read g_edit when called, not when this table is built.
const editcmd::Format kAviFormat{
    "avi",
    "crop interval is too short",
    0,
    [] { return g_edit.stream_ops; },
    index_table,
    avi_facts,
    avi_merge_check,
    [](std::uint64_t t, const char16_t* name, const char16_t* left, const char16_t* right, std::uint32_t* key) {
      return aviedit::avi_divide(g_edit.stream_ops, index_table(), t, name, left, right, key);
    },
    [](std::uint64_t a, std::uint64_t b, const char16_t* name, const char16_t* out) {
      return aviedit::avi_crop(g_edit.stream_ops, index_table(), a, b, name, out);
    },
    [](std::uint64_t a, std::uint64_t b, const char16_t* name, const char16_t* out) {
      return aviedit::avi_partial_delete(g_edit.stream_ops, index_table(), a, b, name, out);
    },
    [](const char16_t* first, const char16_t* second, const char16_t* out) {
      return aviedit::avi_merge(g_edit.stream_ops, index_table(), first, second, out);
    }};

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

// A failed recovery or discard returns first, so the DMF list changes only after success and after
// the slot is synced. Discard reduces its result to 0 or -1, while recovery passes on the value of
// dmf_add_obj.
int after_recover_or_discard(std::uint32_t code, const mw_editor_inst_t* ed, int r) {
  if (r != 0) return r;
  if (fmtsnap::sync_active_slot("vlta_editor_avi_task") != 0) return -1;
  if (code == kCodeDiscard) return dmf_del_obj(2, ed->list, 0, 0) == -1 ? -1 : 0;
  const int d = dmf_add_obj(2, ed->list);
  if (d == -1) printk("vlta_editor_avi_task(): dmf_add_obj failed");
  return d;
}

// Maker data and the thumbnail need only the header: any placement.
int avi_parse(const char16_t* name, const mw_stream_ops* ops, STREAM_CONTEXT* h, fmt_movie_t* m, const char*) {
  isoedit::Block b;
  if (!b.take(sizeof(avidemux_local_ctx_t))) return -1;
  auto* lc = static_cast<avidemux_local_ctx_t*>(b.p);
  std::memset(lc, 0, sizeof *lc);
  std::memset(m, 0, sizeof *m);
  mw_wcsncpy(m->name, name, 64);
  m->name[63] = 0;
  mw_wcsncpy(lc->name, name, 64);
  lc->name[63] = 0;
  const fmt_stream_ref_t s{ops, h};
  if (ops->open(h, name, u"r") < 0) return -1;
  const int r = fmt_avidemux_parse(lc, m, &s);
  ops->close(h);
  // The parser can also report failure through m->err, so both are tested.
  return r < 0 || m->err ? -1 : 0;
}

int add_maker_data(mw_editor_inst_t* ed, const char* text) {
  static constexpr editcmd::MakerTexts kMaker{"edtmgr_avi_add_maker_data()", "%s: Seeking file %s failed", "%s: Writing to file %s failed"};
  return editcmd::add_maker_data(kMaker, g_edit.stream_ops, avi_parse, ed, text);
}

int update_thumbnail(mw_editor_inst_t* ed, const fmt_thumb_capture_t* cap) {
  static constexpr editcmd::ThumbTexts kThumb{"edtmgr_avi_update_thumbnail()", "edtmgr_avi_add_maker_data()", false};
  return editcmd::update_thumbnail(kThumb, g_edit.stream_ops, avi_parse, ed, cap);
}

int aviedit_nop() { return 0; }
int aviedit_set(ctx_format_t*, std::uint32_t id, VP_INT value) {
  // The limit is in MiB and 0xffffffff turns it off. With 1024, a new extension starts at the
  // first key frame whose offset is at least 1025 MiB, since the whole MiB count must exceed the
  // limit.
  if (id == MW_FMT_SET_AVI_RIFF_LIMIT) aviedit::set_riff_limit(static_cast<std::uint32_t>(value));
  return 0;
}
int aviedit_get(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int aviedit_open(ctx_format_t*) { return 0; }

int aviedit_process(ctx_format_t*, std::uint32_t code, VP_INT rec, VP_INT arg) {
  auto* ed = reinterpret_cast<mw_editor_inst_t*>(rec);
  const bool edit = code >= 0x11 && code <= 0x14;
  if (code != kCodeRecover && code != kCodeDiscard && !edit && code != 3 && code != 0x17) {
    printk("fmt_aviedit_process: unknown function");
    return -1;
  }
  if (ed == nullptr) return -1;
  // Code 3 is the one accepted code below 0x11; it leaves the stored index id alone.
  if (code >= 0x11) g_edit.index_id = ed->index_id;
  // Cleared first because the result of the fetch isn't checked: if nothing is filled in, the null
  // tests below stop edits, recovery and discard.
  g_edit.stream_ops = nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, ed->word1, reinterpret_cast<VP_INT>(&g_edit.stream_ops));
  // The guard gives the operations back on every return below, after the returned call has
  // finished using them.
  struct PutBack {
    ~PutBack() { mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&g_edit.stream_ops), 0); }
  } put_back;
  if (code == 3) return update_thumbnail(ed, reinterpret_cast<const fmt_thumb_capture_t*>(arg));
  if (code == 0x17) return add_maker_data(ed, reinterpret_cast<const char*>(arg));
  if (edit) {
    // Indexed by code - 0x11, so the order must follow the codes: 0x13 gives 2, partial_delete.
    static constexpr editcmd::Edit kEdit[] = {editcmd::Edit::divide, editcmd::Edit::crop,
                                              editcmd::Edit::partial_delete, editcmd::Edit::merge};
    int r = 0;
    // When the gate refuses, the command's result is whatever it left in r.
    if (!editcmd::gate(kAviFormat, kEdit[code - 0x11], ed, &r)) return r;
    if (g_edit.stream_ops == nullptr) return -1;
    switch (code) {
      // Only the low byte of arg is passed on: 0x1ff becomes 0xff.
      case 0x11: return editcmd::divide(kAviFormat, ed, static_cast<int>(arg & 0xff));
      case 0x12: return editcmd::crop(kAviFormat, ed);
      case 0x13: return editcmd::partial_delete(kAviFormat, ed);
      // Only 0x14 gets here, as the range test for edit bounds the code.
      default: return editcmd::merge(kAviFormat, ed);
    }
  }
  int r = -1;
  if (g_edit.stream_ops != nullptr) {
    if (code == kCodeRecover) {
      // Lives for the recovery alone; its scope ends before the slot is synced and the DMF
      // updated.
      isoedit::SpeedCheckOff quiet(g_edit.stream_ops);
      r = avi_recover(ed);
    } else {
      // An empty list counts as failure, so discard never reads a missing entry.
      r = ed->list_count > 0 ? avi_discard(ed) : -1;
    }
  }
  return after_recover_or_discard(code, ed, r);
}

int aviedit_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    case MW_FMT_GET_KIND: return 4;
    case MW_FMT_PROBE_EXTENSION: {
      // The null entry ends the list.
      static const char16_t* const kExts[] = {u"AVI", nullptr};
      return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), kExts) == 0 ? 0 : -1;
    }
    default: printk("AVIEDIT fmt_aviedit_func() no such command 0x%x", static_cast<unsigned>(sub)); return -1;
  }
}

}  // namespace

void fmt_aviedit_reset(void) {
  g_edit = EditState{};
  // The limit is kept outside g_edit, so it needs its own reset to off.
  aviedit::set_riff_limit(0xffffffffu);
}

const mw_format_ops fmt_aviedit = {aviedit_nop, aviedit_set, aviedit_get, aviedit_open, aviedit_open,
                                   aviedit_process, aviedit_func};
