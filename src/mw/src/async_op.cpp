// Asynchronous operation manager. The front end copies names into request
// slots and queues {cmd, p1, p2}; the task runs the operations in queue order
// and frees the slots.
#include <array>

#include "mw/amp_dmf.h"
#include "mw/async_op.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "mw/util.h"

namespace {

constexpr int kSlots = 400;
constexpr int kNameUnits = 200;  // 199 characters and the terminator

constexpr std::uint32_t kAnswers = 32;
struct Answer {
  std::uint32_t op;
  std::uint32_t msg;
};

struct Ctx {
  std::int16_t mutex;
  std::int16_t queue;
  std::int16_t task;
  std::array<std::array<char16_t, kNameUnits>, kSlots> src;
  std::array<std::array<char16_t, kNameUnits>, kSlots> dst;
  std::array<std::uint8_t, 4> done;  // delete, move, format, copy
  // A slot stays taken until the task is done with it, even for an empty name.
  std::array<bool, kSlots> busy;
  std::uint32_t queued;  // operations queued since start-up
  std::uint32_t begun;   // operations the task has taken up
  std::uint32_t ended;   // operations the task is done with
  // The first result each of the latest operations posted, by its number
  // (0: none yet). The messages carry no operation: a caller asks here
  // whether the result it reads is its operation's.
  std::array<Answer, kAnswers> answers;
};
Ctx g{};

enum Done { kDelete = 0, kMove = 1, kFormat = 2, kCopy = 3 };

// Lock is declared below; the answer is noted before the message goes, so a
// reader woken by it finds the answer.
void note_answer(std::uint32_t msg);
void post(std::uint32_t msg) {
  note_answer(msg);
  mw_send_msg(msg);
}
// Every request ends with one of the two result messages.
void post_result(int r) { post(r < 0 ? MW_MSG_OP_FAILED : MW_MSG_OP_DONE); }

// Callers of the front end run in any task: slots change hands under the mutex.
struct Lock : MwMutexLock {
  Lock() : MwMutexLock(g.mutex) {}
};

void note_answer(std::uint32_t msg) {
  if (msg != MW_MSG_OP_DONE && msg != MW_MSG_OP_FAILED) return;
  ID me = 0;
  get_tid(&me);
  // Not from the manager's task (or none runs): not an operation's result.
  if (g.task == 0 || me != g.task) return;
  Lock lock;
  Answer& a = g.answers[g.begun % kAnswers];
  if (a.op == g.begun && a.msg == 0) a.msg = msg;
}

void put_name(std::array<char16_t, kNameUnits>& slot, const char16_t* name) {
  std::size_t i = 0;
  if (name != nullptr)
    for (; i < kNameUnits - 1 && name[i] != 0; ++i) slot[i] = name[i];
  slot[i] = 0;
  for (++i; i < kNameUnits; ++i) slot[i] = 0;
}

void clear(std::array<char16_t, kNameUnits>& slot) {
  Lock lock;
  slot.fill(0);
  auto at = reinterpret_cast<std::uintptr_t>(&slot);
  auto base = reinterpret_cast<std::uintptr_t>(g.src.data());
  if (at >= base && at < base + sizeof g.src) g.busy[(at - base) / sizeof slot] = false;
}

// First free slot (source name empty); -1 when all are taken.
int take_slot(const char16_t* src, const char16_t* dst) {
  Lock lock;
  for (int i = 0; i < kSlots; ++i) {
    auto& s = g.src[static_cast<std::size_t>(i)];
    if (s[0] == 0 && !g.busy[static_cast<std::size_t>(i)]) {
      g.busy[static_cast<std::size_t>(i)] = true;
      put_name(s, src);
      put_name(g.dst[static_cast<std::size_t>(i)], dst);
      return i;
    }
  }
  return -1;
}

// A name ending in the letters n, m, e, a (any case): a GPS log.
// The archive bit of a file, set again (the DMF clears it on a sentence
// file while its clip moves).
void archive_again(const char16_t* path) {
  constexpr std::uint32_t kArchive = 0x20;
  ff_stat_t st{};
  if (ff_stat(path, &st) >= 0 && (st.attr & kArchive) == 0) ff_setattr(path, st.attr | kArchive);
}

bool is_gps_log(const char16_t* name) {
  std::uint32_t n = mw_wcslen(name);
  if (n < 4) return false;
  static constexpr char kTail[] = "nmea";
  for (std::uint32_t i = 0; i < 4; ++i) {
    char16_t c = name[n - 4 + i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
    if (c != kTail[i]) return false;
  }
  return true;
}

void remove_segments(int vrtype, const char16_t* name) {
  int segs = dmf_get_segment_num(vrtype, name);
  for (int k = 1; k < segs; ++k) {
    char16_t part[256] = {};
    dmf_get_split_file(vrtype, name, part, k, static_cast<int>(std::size(part)));
    if (part[0] != 0) ff_remove(part);
  }
}

// Deletes an object with its file and split parts; the application hears
// how it went. False when the object was not deleted.
bool delete_object(int vrtype, const char16_t* name) {
  remove_segments(vrtype, name);
  if (dmf_del_obj(vrtype, name, 0, 0) < 0) {
    post(MW_MSG_OP_FAILED);
    return false;
  }
  ff_remove(name);
  post(MW_MSG_OP_DONE);
  return true;
}

void delete_files(int v, int mode) {
  int n = AMP_dmf_cmd_1d(v);
  if (n <= 0) return post_result(n);
  char16_t cur[256] = {};
  if (mode == 0) {
    AMP_dmf_get_cur_file(v, cur, sizeof cur);
    bool any = false;
    for (int i = 0; i < n; ++i) {
      VP_INT fmode = 0;
      AMP_dmf_get_file_mode(v, cur, &fmode);
      char16_t next[256] = {};
      AMP_dmf_get_next_file(v, next, sizeof next);
      if (fmode != 1) {
        delete_object(v, cur);
        any = true;
      }
      mw_wcscpy(cur, next);
    }
    // Every file read-only: nothing to delete, and the request still ends.
    if (!any) post(MW_MSG_OP_DONE);
    return;
  }
  for (int i = 0; i < n; ++i) {
    AMP_dmf_get_cur_file(v, cur, sizeof cur);
    if (!delete_object(v, cur)) AMP_dmf_get_next_file(v, cur, sizeof cur);
  }
}

void delete_all(int v, int mode) {
  int n = AMP_dmf_cmd_1d(v);
  if (n == 0) return post(MW_MSG_OP_DONE);
  if (n < 0) return post(MW_MSG_OP_FAILED);
  char16_t first[256] = {};
  AMP_dmf_get_first_file(v, first, sizeof first);
  if (first[0] == 0) return post(MW_MSG_OP_FAILED);
  if (v == 3) dmf_del_all_date_seg(v);
  int r = dmf_del_all_object(v, mode == 0 ? 0x21020u : 0x2007fu);
  if (r >= 0) {
    first[2] = 0;  // keep "X:"
    int id = mw_dmf_cmd(0xbc000004u, reinterpret_cast<VP_INT>(first), v);
    r = mw_dmf_cmd(0xbc00005eu, id, reinterpret_cast<VP_INT>(first));
  }
  post_result(r);
}

void format(int slot, int i) {
  scardmgr_status_t st{};
  auto& params = g.src[static_cast<std::size_t>(i)];
  if (scardmgr_get_status(slot, &st) < 0 || st.present == 0 || st.write_protect != 0) {
    clear(params);
    return post(MW_MSG_OP_FAILED);
  }
  int letter = 'A' + slot;
  printk("mw_async_format() start formating");
  if (letter == 'R' || letter == 'U') {
    // Never formatted: the request is refused.
    clear(params);
    return post(MW_MSG_OP_FAILED);
  }
  char text[kNameUnits];
  if (st.flags == 5) {
    static constexpr char kFat32[] = "FAT32,spc=64";
    for (std::size_t k = 0; k < sizeof kFat32; ++k) text[k] = kFat32[k];
  } else {
    std::size_t k = 0;
    for (; k < kNameUnits - 1 && params[k] != 0; ++k) text[k] = static_cast<char>(params[k] & 0xff);
    text[k] = 0;
  }
  clear(params);
  const int r = ff_format(letter, text);
  post_result(r);
  if (r >= 0) g.done[kFormat] = 1;
}

void run(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  auto slot = [](VP_INT i) -> std::array<char16_t, kNameUnits>& { return g.src[static_cast<std::size_t>(i)]; };
  auto dslot = [](VP_INT i) -> std::array<char16_t, kNameUnits>& { return g.dst[static_cast<std::size_t>(i)]; };
  switch (cmd) {
    case MW_ASYNC_COPY: {
      printk("mw_async_copy - start");
      int r = ff_copy(slot(p1).data(), dslot(p1).data());
      bool gps = is_gps_log(slot(p1).data());
      clear(slot(p1));
      clear(dslot(p1));
      if (r >= 0) {
        if (!gps) {
          post(MW_MSG_OP_DONE);
          g.done[kCopy] = 1;
        }
      } else {
        post(MW_MSG_OP_FAILED);
      }
      post(MW_MSG_COPY_FINISHED);
      printk("mw_async_copy - finish");
      return;
    }
    case MW_ASYNC_MOVE: {
      printk("move-start");
      // A move onto itself has nothing to do and succeeds.
      const bool same = mw_wcscmp(slot(p1).data(), dslot(p1).data()) == 0;
      const int r = same ? 0 : ff_move(slot(p1).data(), dslot(p1).data());
      // A clip's sentence file goes with it: the done answer stays the clip's.
      const bool gps = is_gps_log(slot(p1).data());
      // Beside its clip again: the archive bit the move cleared comes back.
      if (r >= 0 && gps) archive_again(dslot(p1).data());
      post_result(r);
      clear(slot(p1));
      clear(dslot(p1));
      if (!gps) g.done[kMove] = 1;
      printk("move-finish");
      return;
    }
    case MW_ASYNC_DELETE: {
      int r = ff_remove(slot(p1).data());
      bool gps = is_gps_log(slot(p1).data());
      clear(slot(p1));
      if (r < 0)
        post(MW_MSG_OP_FAILED);
      else if (p2 == 0 && !gps)
        post(MW_MSG_OP_DONE);
      if (!gps) g.done[kDelete] = 1;
      return;
    }
    case MW_ASYNC_DELETE_FILES: return delete_files(static_cast<int>(p1), static_cast<int>(p2));
    case MW_ASYNC_DELETE_ALL: return delete_all(static_cast<int>(p1), static_cast<int>(p2));
    case MW_ASYNC_FORMAT: return format(static_cast<int>(p1), static_cast<int>(p2));
    case MW_ASYNC_DPOF_JOB: {
      int i = static_cast<int>((p1 >> 8) & 0xffff);
      struct {
        const char16_t* name;
        VP_INT qty, type, write;
      } rec{slot(i).data(), p1 & 0xff, p2 & 0xf, p2 >> 4};
      int r = mw_dpof_cmd(0xbe000009u, reinterpret_cast<VP_INT>(&rec), 0);
      clear(slot(i));
      post_result(r);
      return;
    }
    case MW_ASYNC_DPOF_FILE: {
      int r = mw_dpof_cmd(0xbe000008u, reinterpret_cast<VP_INT>(slot(p1).data()), p2);
      clear(slot(p1));
      post_result(r);
      return;
    }
    case MW_ASYNC_SET_FILE_MODE: {
      int vrtype = static_cast<int>(p1 & 0xf);
      int i = static_cast<int>(p1 >> 4);
      VP_INT mode = p2 & 0xf;
      int r = vrtype < 4 ? AMP_dmf_set_file_mode(vrtype, slot(i).data(), mode)
                         : mw_playlist_cmd(0xbd00002au, reinterpret_cast<VP_INT>(slot(i).data()), mode);
      clear(slot(i));
      post_result(r);
      return;
    }
    case MW_ASYNC_PLIST_COPY: {
      int r = mw_playlist_cmd(0xbd00002bu, reinterpret_cast<VP_INT>(dslot(p1).data()),
                              reinterpret_cast<VP_INT>(slot(p1).data()));
      clear(slot(p1));
      clear(dslot(p1));
      post_result(r);
      return;
    }
    case MW_ASYNC_DBOS_B:
    case MW_ASYNC_DBOS_D: {
      std::uint32_t num = cmd == MW_ASYNC_DBOS_B ? 0xbf000019u : 0xbf000017u;
      int r = mw_dbos_cmd(num, reinterpret_cast<VP_INT>(slot(p1).data()), 0);
      clear(slot(p1));
      post_result(r);
      return;
    }
    case MW_ASYNC_DBOS_C: {
      int r = mw_dbos_cmd(0xbf000018u, 0, 0);
      post_result(r);
      return;
    }
    case MW_ASYNC_FW_UPDATE:
      mw_firmware_update(static_cast<std::uint32_t>(p1), slot(p2).data());
      clear(slot(p2));
      return;
    case MW_ASYNC_SYNC: mw_sync_drives_and_notify(); return;
    case MW_ASYNC_RMDIR: {
      int r = ff_rmdir(slot(p1).data());
      // With the flag the removal follows another operation (a directory
      // emptied by a delete, whose files may still be queued): that
      // operation answers, and a directory still holding files is no failure
      // of it. Without the flag it is a request of its own and ends with one.
      const bool follow_up = ((p2 >> 16) & 0xffff) != 0;
      if (r < 0) {
        if (!follow_up) post(MW_MSG_OP_FAILED);
      } else {
        AMP_dmf_del_dir(static_cast<int>(p2 & 0xffff), slot(p1).data());
        if (!follow_up) post(MW_MSG_OP_DONE);
      }
      clear(slot(p1));
      return;
    }
    case MW_ASYNC_DEL_DATE_SEG:
      post_result(dmf_del_date_seg(static_cast<int>(p1), static_cast<std::uint32_t>(p2)));
      return;
    case MW_ASYNC_CLEAN_DIR: {
      std::uint32_t count = 0;
      int r = ff_cleandir(slot(p1).data(), dslot(p1).data(), static_cast<std::uint32_t>(p2), &count);
      clear(slot(p1));
      clear(dslot(p1));
      post_result(r);
      return;
    }
    default: printk("invalid command: 0x%x", cmd); return;
  }
}

void task(VP_INT) {
  for (;;) {
    VP_INT cmd = 0, p1 = 0, p2 = 0;
    rcv_mqueue(g.queue, &cmd, &p1, &p2);
    {
      Lock lock;
      ++g.begun;
      g.answers[g.begun % kAnswers] = {g.begun, 0};
    }
    run(static_cast<std::uint32_t>(cmd), p1, p2);
    Lock lock;
    ++g.ended;
  }
}

int query(int which) {
  if (g.done[static_cast<std::size_t>(which)] == 0) return 0;
  g.done[static_cast<std::size_t>(which)] = 0;
  return 1;
}

// The number and the place in the queue are taken under one lock, so the
// task takes the operations up in the order of their numbers.
int queue(std::uint32_t cmd, VP_INT p1, VP_INT p2, std::uint32_t* number) {
  Lock lock;
  ++g.queued;
  if (number != nullptr) *number = g.queued;
  snd_mqueue(g.queue, static_cast<VP_INT>(cmd), p1, p2);
  return 0;
}

const char16_t* wname(VP_INT p) { return reinterpret_cast<const char16_t*>(p); }

}  // namespace

std::uint32_t mw_async_op_queued(void) {
  Lock lock;
  return g.queued;
}

std::uint32_t mw_async_op_begun(void) {
  Lock lock;
  return g.begun;
}

int mw_async_op_idle(void) {
  Lock lock;
  return g.ended == g.queued ? 1 : 0;
}

void mw_async_op_reset_for_test(void) { g = Ctx{}; }
ID mw_async_op_mutex_for_test(void) { return g.mutex; }

int mw_async_op_start(void) {
  T_CMTX cm{2, 0};
  g.mutex = static_cast<std::int16_t>(acre_mtx(&cm));
  g.queue = static_cast<std::int16_t>(cre_mqueue(0x80));
  T_CTSK ct{TA_HLNG | TA_ACT, 0, task, 82, 0x3000, nullptr};
  ER_ID id = acre_tsk(&ct);
  if (id <= 0) return -1;
  g.task = static_cast<std::int16_t>(id);
  task_set_name(id, "Async Operation Manager");
  return 0;
}

int mw_async_op_answer(std::uint32_t number, std::uint32_t* answer) {
  Lock lock;
  const Answer& a = g.answers[number % kAnswers];
  std::uint32_t msg = 0;
  if (a.op == number && static_cast<std::int32_t>(g.begun - number) >= 0 && g.begun - number < kAnswers) {
    msg = a.msg;
    // Neither answered nor done with: the answer is still to come.
    if (msg == 0 && static_cast<std::int32_t>(g.ended - number) < 0) return 1;
  } else if (static_cast<std::int32_t>(g.begun - number) < 0) {
    return 1;  // not taken up yet
  }
  if (answer != nullptr) *answer = msg;
  return 0;
}

void mw_async_op_post_result(std::uint32_t msg) { post(msg); }

int mw_async_op_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_async_op_cmd_numbered(cmd, p1, p2, nullptr); }

int mw_async_op_cmd_numbered(std::uint32_t cmd, VP_INT p1, VP_INT p2, std::uint32_t* number) {
  const auto queue = [number](std::uint32_t c, VP_INT a, VP_INT b) { return ::queue(c, a, b, number); };
  switch (cmd) {
    case MW_ASYNC_COPY:
    case MW_ASYNC_MOVE: {
      int i = take_slot(wname(p1), wname(p2));
      return i < 0 ? -1 : queue(cmd, i, 1);
    }
    case MW_ASYNC_DELETE: {
      int i = take_slot(wname(p1), nullptr);
      return i < 0 ? -1 : queue(cmd, i, p2);
    }
    case MW_ASYNC_DELETE_FILES:
    case MW_ASYNC_DELETE_ALL:
    case MW_ASYNC_DEL_DATE_SEG: return queue(cmd, p1, p2);
    case MW_ASYNC_FORMAT: {
      const char16_t* path = wname(p1);
      if (path == nullptr) return -1;
      int i = take_slot(wname(p2), nullptr);
      if (i < 0) return -1;
      int letter = path[0];
      int slot = letter > 0x60 ? letter - 'a' : letter - 'A';
      return queue(cmd, slot, i);
    }
    case MW_ASYNC_DPOF_JOB:
    case MW_ASYNC_DPOF_FILE:
    case MW_ASYNC_SET_FILE_MODE: {
      auto* rec = reinterpret_cast<const mw_async_name_rec_t*>(p1);
      if (rec == nullptr) return -1;
      int i = take_slot(rec->name, nullptr);
      if (i < 0) return -1;
      if (cmd == MW_ASYNC_DPOF_JOB) return queue(cmd, static_cast<VP_INT>(rec->a | static_cast<std::uint32_t>(i) << 8), rec->b | rec->c << 4);
      if (cmd == MW_ASYNC_DPOF_FILE) return queue(cmd, i, rec->c);
      return queue(cmd, static_cast<VP_INT>(rec->a | static_cast<std::uint32_t>(i) << 4), rec->b | rec->c << 4);
    }
    case MW_ASYNC_PLIST_COPY: {
      auto* rec = reinterpret_cast<const char16_t*>(p1);
      if (rec == nullptr) return -1;
      int i = take_slot(rec + 200, rec);  // {destination[200], source[200]}
      return i < 0 ? -1 : queue(cmd, i, 0);
    }
    case MW_ASYNC_DBOS_B:
    case MW_ASYNC_DBOS_D: {
      int i = take_slot(wname(p1), nullptr);
      return i < 0 ? -1 : queue(cmd, i, 1);
    }
    case MW_ASYNC_DBOS_C: return queue(cmd, 1, 1);
    case MW_ASYNC_FW_UPDATE: {
      int i = take_slot(wname(p2), nullptr);
      return i < 0 ? -1 : queue(cmd, p1, i);
    }
    case MW_ASYNC_SYNC: return queue(cmd, 0, 0);
    case MW_ASYNC_RMDIR: {
      int i = take_slot(wname(p1), nullptr);
      return i < 0 ? -1 : queue(cmd, i, p2);
    }
    case MW_ASYNC_CLEAN_DIR: {
      auto* pair = reinterpret_cast<const char16_t* const*>(p1);
      if (pair == nullptr) return -1;
      int i = take_slot(pair[0], pair[1]);
      return i < 0 ? -1 : queue(cmd, i, p2);
    }
    case MW_ASYNC_DELETE_DONE: return query(kDelete);
    case MW_ASYNC_MOVE_DONE: return query(kMove);
    case MW_ASYNC_COPY_CANCEL: ff_copy_cancel = 1; return 0;
    case MW_ASYNC_FORMAT_DONE: return query(kFormat);
    case MW_ASYNC_COPY_DONE: return query(kCopy);
    default: printk("Invalid Command: 0x%x", cmd); return -1;
  }
}
