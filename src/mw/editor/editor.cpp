// The movie editor and the edit-manager functions shared by the editors and
// muxers.
#include <cstring>

#include "mw/deps.h"
#include "mw/editor.h"
#include "mw/util.h"

namespace {

// Runs movie edits on lists of file names, one list for each editor instance. Callers create an
// instance, add names and settings through ed_func, and then send an edit command, which is queued
// to a single task and carried out by the instance's format operations. The outcome of such an
// edit is reported by a message, not by the return value. A command with the sync bit set also
// makes the caller wait on a shared event flag until the task has handled it. The edtmgr functions
// below work without an instance and check or prepare the files.
constexpr std::uint32_t kEntryUnits = 64;
// Lies inside the bits that run masks off, so 0xbb010022 is handled as 0xbb000022 with the caller
// waiting.
constexpr std::uint32_t kSync = 0x10000u;

// The raw pointers are filled in by the pool next to the usable ones. The size fields are copied
// from constants in ed_init and bound the loops over instances, marks and list entries.
struct Ctx {
  ID task;
  int queue;
  ID flag;
  std::uint8_t running;
  std::uint8_t count;
  std::uint8_t marks;
  std::uint8_t list_size;
  mw_editor_inst_t* inst;
  void* inst_raw;
  mw_editor_mark_t* mark;
  void* mark_raw;
};
Ctx g{};

// Gives null before ed_init has finished its allocations or for an index out of range. It does not
// look at in_use; ed_func and ed_release test that themselves.
mw_editor_inst_t* inst_of(VP_INT i) {
  if (g.inst == nullptr || i < 0 || i >= g.count) return nullptr;
  return &g.inst[i];
}

// Translates an edit result into the message to send. Values not listed, 0 among them, give
// 0x40090000.
std::uint32_t hmsg_of(int r) {
  switch (r) {
    case -2: return 0x40090003u;
    case -1: return 0x40090001u;
    case -3: return 0x40090005u;
    case -5: return 0x40090006u;
    case -6: return 0x40090007u;
    default: return 0x40090000u;
  }
}

// Runs one edit from open to close on the editor task. The list is emptied whatever the result, so
// names must be added again before the next edit. Without an instance or a format it returns
// before sending a message.
void format_edit(mw_editor_inst_t* in, std::uint32_t op, VP_INT arg) {
  if (in == nullptr || in->format == nullptr) return;
  in->format->open(nullptr);
  int r = in->format->process(nullptr, op, reinterpret_cast<VP_INT>(in), arg);
  in->format->close(nullptr);
  mw_send_msg(hmsg_of(r));
  in->list_count = 0;
}

void run(std::uint32_t cmd, VP_INT inst, VP_INT arg) {
  mw_editor_inst_t* in = inst_of(inst);
  switch (cmd & ~0x00ff0000u) {
    case 0xbb000021u: printk("vlta_editor_task: MW_EDITOR_DIVIDE_TO_TWO_NEW_FILES has not been implemented"); break;
    case 0xbb000022u: format_edit(in, 0x11, arg); break;
    case 0xbb000023u: format_edit(in, 0x12, arg); break;
    case 0xbb000024u: printk("vlta_editor_task: MW_EDITOR_CROP_TO_NEW_FILE has not been implemented"); break;
    case 0xbb000025u: format_edit(in, 0x14, arg); break;
    case 0xbb000026u: printk("vlta_editor_task: MW_EDITOR_MERGE_TO_NEW_FILE has not been implemented"); break;
    case 0xbb000027u: format_edit(in, 0x15, arg); break;
    case 0xbb000028u: format_edit(in, 0x16, arg); break;
    case 0xbb000029u: format_edit(in, 0x13, arg); break;
    case 0xbb00002au:
      printk("vlta_editor_task: MW_EDITOR_PARTIAL_DELETE_TO_NEW_FILE has not been implemented");
      break;
    case 0xbb000030u: format_edit(in, 0x18, arg); break;
    default: printk("vlta_editor_task: unknown command %X", cmd); break;
  }
}

void task(VP_INT) {
  g.running = 1;
  printk("vlta_editor_task is ready");
  for (;;) {
    VP_INT cmd = 0, inst = 0, arg = 0;
    // Commands are taken one at a time, so edits of different instances do not overlap here.
    rcv_mqueue(g.queue, &cmd, &inst, &arg);
    auto c = static_cast<std::uint32_t>(cmd);
    run(c, inst, arg);
    // Set after run returns, so a waiting caller continues only once the edit and its message are
    // done.
    if (c & kSync) set_flg(g.flag, 2);
  }
}

// arg points to three words: the file name pointer and two values kept for the merge check. The
// file must exist and the instance's format must accept it.
int add_to_list(mw_editor_inst_t* in, VP_INT arg) {
  auto* w = reinterpret_cast<const VP_INT*>(arg);
  if (w == nullptr) return -1;
  auto* name = reinterpret_cast<const char16_t*>(w[0]);
  ff_stat_t st{};
  if (name == nullptr || ff_stat(name, &st) < 0) {
    char n8[kEntryUnits + 1] = {};
    if (name) {
      // Keeps the low byte of each character, for the log only; the extra element of n8 stays zero
      // as terminator.
      for (std::uint32_t i = 0; i < kEntryUnits && name[i]; ++i) n8[i] = static_cast<char>(name[i] & 0xff);
    }
    printk("edtmgr_add_edit_list: File %s doesn't exist! Skipping..", n8);
    return -1;
  }
  if (in->list_count >= g.list_size) {
    printk("edtmgr_add_edit_list: EDIT LIST FULL, ADD COMMAND IGNORED");
    mw_send_msg(0x40090002u);
    return -1;
  }
  // Asks the format whether it can take this file. Only 0 and 1 count as acceptance; a missing
  // format or func gives -1 and is refused like an unsupported file.
  int ok = in->format && in->format->func ? in->format->func(0xb3000111u, reinterpret_cast<VP_INT>(name)) : -1;
  if (ok != 0 && ok != 1) {
    // One unsupported file discards the whole list, not just the new name.
    in->list_count = 0;
    printk("edtmgr_add_edit_list: Cannot support this format on this editor");
    mw_send_msg(0x40090004u);
    return -1;
  }
  // Entries are fixed slots of 64 units, so the third name starts at unit 128.
  char16_t* entry = in->list + in->list_count * kEntryUnits;
  mw_wcsncpy(entry, name, kEntryUnits);
  // Forces a terminator, which limits a stored name to 63 characters.
  entry[kEntryUnits - 1] = 0;
  in->word1 = w[1];
  in->word2 = w[2];
  // The first name decides the extension kept in the instance; later names do not change it.
  if (in->list_count == 0) edtmgr_set_format(entry, in->ext);
  ++in->list_count;
  return 0;
}

// Compares each later entry with the first and stops at the first mismatch: three names give the
// pairs 0-1 and 0-2. Fewer than two names return -5.
int merge_check(mw_editor_inst_t* in) {
  if (in->list_count < 2) {
    // The cast makes an empty list print as -1 instead of a large unsigned number.
    printk("edtmgr_check_merging_files():: Edit list index = %d", static_cast<int>(in->list_count) - 1);
    return -5;
  }
  for (std::uint32_t i = 1; i < in->list_count; ++i) {
    int r = edtmgr_check_merging_files(in->list, in->list + i * kEntryUnits, in->word1, in->word2);
    if (r != 0) return r;
  }
  return 0;
}

int ed_init() {
  g = Ctx{};
  g.count = MW_EDITOR_INSTANCES;
  g.marks = MW_EDITOR_MARKS;
  g.list_size = MW_EDITOR_LIST;
  // The queue must exist before the task, because TA_ACT lets the task start at once and read from
  // it.
  g.queue = cre_mqueue(64);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, task, 80, 0x4000, nullptr};
  ER_ID t = acre_tsk(&ct);
  if (t > 0) {
    g.task = t;
    task_set_name(t, "vlta Movie Editor");
  }
  void* a = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &a, &g.inst_raw, sizeof(mw_editor_inst_t) * g.count) < 0 ||
      mw_mpl_get(MW_MPL_HEAP, reinterpret_cast<void**>(&g.mark), &g.mark_raw, sizeof(mw_editor_mark_t) * g.marks) < 0) {
    printk("VLTA editor init: allocating context failed");
    return -1;
  }
  // Published only after both allocations have succeeded, so after a failure inst_of still returns
  // null.
  g.inst = static_cast<mw_editor_inst_t*>(a);
  std::memset(g.inst, 0, sizeof(mw_editor_inst_t) * g.count);
  std::memset(g.mark, 0, sizeof(mw_editor_mark_t) * g.marks);
  // TA_WMUL allows more than one task to wait on the flag at the same time.
  T_CFLG cf{TA_WMUL, 0};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) {
    printk("VLTA editor init: can't create event flag");
    return -1;
  }
  g.flag = f;
  return 0;
}

// Returns the index that later calls use to name the instance, or -1 if no slot or list memory is
// available.
int ed_create(VP_INT format, VP_INT with_marks) {
  mw_editor_inst_t* in = nullptr;
  for (int i = 0; i < g.count; ++i)
    if (g.inst[i].in_use == 0) {
      in = &g.inst[i];
      break;
    }
  if (in == nullptr) {
    printk("VLTA editor has too many instances");
    return -1;
  }
  void* list = nullptr;
  void* raw = nullptr;
  std::uint32_t bytes = g.list_size * kEntryUnits * sizeof(char16_t);
  // Allocated before the slot is marked as used, so a failure here leaves the slot free.
  if (mw_mpl_get(MW_MPL_HEAP, &list, &raw, bytes) < 0) {
    printk("VLTA editor create: allocating context for edtlist failed");
    return -1;
  }
  std::memset(list, 0, bytes);
  auto idx = static_cast<std::uint8_t>(in - g.inst);
  *in = mw_editor_inst_t{};
  in->index = idx;
  in->in_use = 1;
  in->format = reinterpret_cast<const mw_format_ops*>(format);
  in->list = static_cast<char16_t*>(list);
  in->list_raw = raw;
  // If no mark is free, creation still succeeds with a null mark, and the command that sets mark
  // data then returns -1.
  if (with_marks != 0) {
    for (int m = 0; m < g.marks; ++m)
      if (g.mark[m].in_use == 0) {
        g.mark[m] = mw_editor_mark_t{};
        g.mark[m].in_use = 1;
        in->mark = &g.mark[m];
        break;
      }
  }
  return idx;
}

int ed_release(VP_INT index) {
  mw_editor_inst_t* in = inst_of(index);
  if (in == nullptr || in->in_use == 0) return -1;
  // The mark and the list must be given back before the instance is reset, since the reset wipes
  // both pointers.
  if (in->mark) in->mark->in_use = 0;
  if (in->list_raw) mw_mpl_rel(MW_MPL_HEAP, in->list_raw);
  *in = mw_editor_inst_t{};
  return 0;
}

int ed_zero(VP_INT, VP_INT) { return 0; }
int ed_last() { return 0; }

// Settings and list commands run directly in the caller; codes not listed go to the editor task.
int ed_func(VP_INT inst, std::uint32_t cmd, VP_INT arg) {
  mw_editor_inst_t* in = inst_of(inst);
  if (in == nullptr || in->in_use == 0) {
    printk("vlta_editor_func: the context is not in use");
    return -1;
  }
  switch (cmd) {
    // Stored as 90 units for each unit of the argument: 1000 becomes 90000.
    case 0xbb000007u: in->start = static_cast<std::uint32_t>(arg) * 90; return 0;
    case 0xbb000008u: in->end = static_cast<std::uint32_t>(arg) * 90; return 0;
    case 0xbb000011u: return add_to_list(in, arg);
    case 0xbb000012u:
      printk("vlta_editor_func: EDIT LIST CLEANED");
      in->list_count = 0;
      return 0;
    case 0xbb000013u:
      // Runs in the caller's task instead of the queue, so the format's result comes straight
      // back.
      return in->format ? in->format->process(nullptr, 0x17, reinterpret_cast<VP_INT>(in), arg) : -1;
    case 0xbb000014u:
      if (in->mark == nullptr) {
        printk("vlta_editor_func: the context of mark info is NULL");
        return -1;
      }
      if (arg != 0) {
        // The copy overwrites the whole mark, including in_use. Putting the old value back keeps
        // the slot reserved for this instance.
        std::uint8_t keep = in->mark->in_use;
        std::memcpy(in->mark, reinterpret_cast<const void*>(arg), sizeof(mw_editor_mark_t));
        in->mark->in_use = keep;
      }
      return 0;
    case 0xbb000015u: return merge_check(in);
    case 0xbb000016u: in->index_id = static_cast<std::uint8_t>(arg); return 0;
    default:
      snd_mqueue(g.queue, static_cast<VP_INT>(cmd), inst, arg);
      if (cmd & kSync) {
        FLGPTN p = 0;
        wai_flg(g.flag, 2, TWF_ANDW, &p);
        // clr_flg keeps the bits set in its argument, so the inverted pattern clears just this
        // bit, ready for the next synchronous command.
        clr_flg(g.flag, ~FLGPTN{2});
      }
      return 0;
  }
}

}  // namespace

const mw_editor_ops vlta_editor{ed_init, ed_create, ed_release, ed_zero, ed_zero, ed_func, ed_last};

mw_editor_inst_t* mw_editor_instance(int index) { return inst_of(index); }
void mw_editor_reset_for_test(void) { g = Ctx{}; }

// Creates an empty file if the name does not exist. It returns 0 even when the file could not be
// opened.
int edtmgr_touch_dmf_entry(const char16_t* name) {
  ff_stat_t st{};
  if (ff_stat(name, &st) >= 0) return 0;
  char n8[256];
  mw_wcs_to_str(name, n8);
  printk("edtmgr_touch_dmf_entry(): touch %s", n8);
  ff_file_t* f = ff_fopen(name, u"w");
  if (f) ff_fclose(f);
  return 0;
}

// out5 needs five units, for "m2ts" and its terminator. An unknown extension is logged, leaves
// out5 unchanged and still returns 0.
int edtmgr_set_format(const char16_t* name, char16_t* out5) {
  const char16_t* dot = mw_wcschr(name, u'.');
  static const char16_t* const kExt[] = {u"MP4", u"MOV", u"m2ts", u"MTS", u"AVI"};
  if (dot != nullptr) {
    for (const char16_t* e : kExt) {
      // The fourth character tells four-letter extensions from three-letter ones: it is 's' in
      // "m2ts" and the terminator in "MP4".
      int n = e[3] != 0 ? 4 : 3;
      if (mw_wcsncmp(dot + 1, e, n) == 0) {
        mw_wcscpy(out5, e);
        char e8[8];
        mw_wcs_to_str(e, e8);
        printk("edtmgr_set_format(): %s", e8);
        return 0;
      }
    }
  }
  char n8[256];
  mw_wcs_to_str(name, n8);
  printk("edtmgr_set_format(): Unknown format: %s", n8);
  return 0;
}

int edtmgr_get_free_space(void) {
  int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  // Without a drive the free space is reported as 0, not as an error; slot 2 asks about drive C.
  if (slot < 0) return 0;
  return AMP_system_cmd(0xb0000075u, 'A' + slot, 0);
}

// Returns 0 if the two movies can be joined, -1 if one cannot be examined, -5 if the video
// descriptions differ and -6 if the audio data differ.
int edtmgr_check_merging_files(const char16_t* first, const char16_t* other, VP_INT w1, VP_INT w2) {
  const void* rec[2] = {};
  const char16_t* names[2] = {first, other};
  for (int i = 0; i < 2; ++i) {
    rec[i] = mw_fmt_cache_movie(names[i]);
    if (rec[i] == nullptr) return -1;
    // A record that is already filled is used as it stands; otherwise a format is looked up for
    // the file and asked to fill it.
    if (!fmt_movie_is_filled(rec[i])) {
      const mw_format_ops* demux = nullptr;
      if (mw_format_cmd(0xb3000117u, reinterpret_cast<VP_INT>(names[i]), reinterpret_cast<VP_INT>(&demux)) != 1) {
        printk("edtmgr_check_merging_files(): Can not find usable format.");
        return -1;
      }
      VP_INT req[4] = {reinterpret_cast<VP_INT>(demux), reinterpret_cast<VP_INT>(rec[i]), w1, w2};
      mw_format_cmd(0xb3000102u, reinterpret_cast<VP_INT>(req), 0);
      mw_format_cmd(0xb3000003u, reinterpret_cast<VP_INT>(&demux), 0);
    }
  }
  mw_format_cmd(0xb3000100u, 0, reinterpret_cast<VP_INT>(names[0]));
  if (std::memcmp(fmt_movie_video_desc(rec[0]), fmt_movie_video_desc(rec[1]), 32) != 0) {
    printk("edtmgr_check_merge__files(): Context of 2 candidates are not the same!!");
    return -5;
  }
  if (std::memcmp(fmt_movie_audio_words(rec[0]), fmt_movie_audio_words(rec[1]), 3 * sizeof(std::uint32_t)) != 0) {
    printk("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!");
    return -6;
  }
  return 0;
}
