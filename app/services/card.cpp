/*
 * Decides which memory card is the active drive and keeps the shared card status in step with it.
 * A slot's state byte makes it a candidate, a fixed ranking picks among the candidates, and
 * insert() checks the winner before making it active. Insertion normally runs in its own task,
 * which leaves its result and pending messages in g; the stop call of app_card_insert_task_ctl
 * then shows the status and posts them. Removal and deferred insertion call insert() directly and
 * post the messages themselves. The remaining code formats cards, checks their layout and answers
 * questions about the active one.
 */
#include "app/card.h"

#include <array>

#include "app/app.h"
#include "app/loop_space.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/services.h"
#include "app/sys_files.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"
#include "sys/hmi.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

constexpr UW kTaskDone = 0x40060012u;
constexpr UW kNoCard = 0xf0020004u;
constexpr UW kActiveRemoved = 0xf0010001u;
constexpr PRI kTaskPri = 80;
constexpr SIZE kTaskStack = 0x2500;
// 32 MiB in bytes, compared with sectors times sector size.
constexpr std::uint64_t kMinDriveA = 32ull << 20;
// Present and reinsert share bit 0x02. The ranking just tests for a nonzero state, so either bit
// makes a slot a candidate.
constexpr UB kStateInUse = 0x01, kStatePresent = 0x02, kStateReinsert = 0x02;

// Shared by the insertion task and its callers: the task writes result and pending, and the stop
// call reads them after ending the task.
struct Ctx {
  INT result = 0;
  UW first_query = 0;
  // Bit 1 stands for insertion done, bit 2 for a firmware file found and bit 4 for clusters that
  // are too small.
  UW pending = 0;
  ER_ID task = -1;
  // Makes the insertion task count as existing although none was created, so a start is refused.
  bool pretend = false;
};
Ctx g;

// Preferred-card order, highest rank first: (slot, rank).
struct Rank {
  UB slot;
  INT rank;
};
// app_card_pick_preferred takes the first match, so the entries must stay sorted by falling rank.
// Slot 0 wins when no other listed slot has a state.
constexpr std::array<Rank, 6> kRanks{{{3, 6}, {8, 5}, {4, 4}, {11, 3}, {2, 2}, {0, 1}}};

bool supported_type(INT t) {
  switch (t) {
    case 1: case 4: case 5: case 6: case 11: case 12: case 14: case 15: return true;
    default: return false;
  }
}

bool busy() { return app_find_busy1() != 0 || app_find_busy80() != 0; }

INT status(UW slot, scardmgr_status_t* st) {
  *st = scardmgr_status_t{};
  return scardmgr_get_status(static_cast<INT>(slot), st);
}

bool present(UW slot) {
  scardmgr_status_t st{};
  return status(slot, &st) >= 0 && st.present == 1;
}

void report_active(INT slot) { AMP_sys_cmd_83(static_cast<std::uint32_t>(slot)); }

void to_current_app(UW msg) {
  const app_info_t* a = app_lookup(app_cur_id);
  if (a && a->on_message) a->on_message(msg);
}

void card_insert_handler(VP_INT arg) {
  ff_set_own_task_mode(FF_MODE_UTF16);
  const auto slot = static_cast<INT>(arg);
  // The result is stored before the message goes out, so its receiver can already read it. A
  // negative slot skips the insertion and gives 0.
  g.result = slot >= 0 ? app_card_insert_process(static_cast<UW>(slot)) : 0;
  hmi_send_msg(kTaskDone);
}

// The loop bookkeeping of a card that holds recordings starts afresh.
void reset_loop_state() {
  sys_status.overwritable_need_to_update = 1;
  sys_status.locked_limit_msg_sent = 0;
  sys_status.locked_files_number = 0;
  sys_status.first_unlocked_noted = 0;
  sys_status.dmf_video_last_protect_index = 0;
  sys_status.card_notified = 0;
  AMP_clear_saved_movie_file();
}

INT find_fw_file(char letter) {
  const auto path = app_drive_path(letter, APP_FW_FILE);
  printk("Looking for %s...", APP_FW_FILE);
  ff_stat_t st{};
  // An empty file counts as not found. For a found file on drive D the stored drive number is 3.
  if (ff_stat(path.data(), &st) < 0 || st.size == 0) return -1;
  sys_status.fw_file_drive = static_cast<UB>(letter - 'A');
  g.pending |= 2;
  printk("Found!");
  return 0;
}

// The DMF's current video file id, kept with the flag bit the record holds.
void remember_video_id() {
  const INT act = app_card_act();
  const pref_field* f = nullptr;
  if (act == 1 || act == 12) f = &pref_f::dmf_internal_last_index;
  else if (act == 4) f = &pref_f::dmf_video_last_index;
  if (f == nullptr) return;
  const int id = AMP_dmf_get_cur_id(2);
  if (id < 0) return;
  // Bit 30 comes from the stored value and the other bits from the new id: stored 0x40000005 with
  // id 7 gives 0x40000007.
  const UW keep = static_cast<UW>(pref_get(*f)) & (1u << 30);
  pref_set(*f, static_cast<W>((static_cast<UW>(id) & ~(1u << 30)) | keep));
}

// A card without a usable file system still becomes the active drive, so
// that the applications can offer to format it.
INT active_unusable(UW s, UB format, const char* text, INT result) {
  sys_status.card_notified = 0;
  sys_status.card_format = format;
  printk("%s", text);
  sys_status.card_act = static_cast<UB>(s + 1);
  report_active(static_cast<INT>(s));
  g.pending |= 1;
  return result;
}

INT insert(UW s) {
  // Drops messages left from an earlier run, so an early return below does not post them again.
  g.pending = 0;
  UB* state = nullptr;
  UB* deferred = nullptr;
  app_card_slot_state(s, &state, &deferred, nullptr);
  if (state == nullptr) return APP_CARD_GONE;
  const char letter = static_cast<char>('A' + s);
  scardmgr_status_t st{};
  if (status(s, &st) < 0 || st.present != 1) {
    printk("@@@@ Card Removed during Card Insert @@@@");
    *state = 0;
    return APP_CARD_GONE;
  }
  const INT mine = static_cast<INT>(s) + 1;
  // A repeated insertion of the active card ends here. app_card_notify_insert sets card_act to
  // 0xff, so a newly reported card gets past this test.
  if (app_card_act() == mine && sys_status.card_format != 0) return APP_CARD_NOTHING_TO_DO;
  // The slot has no readable partition type yet. An active card elsewhere stays in use; otherwise
  // the drive is marked unsettled. A card still initialising leaves pending at 0, whereas a failed
  // one is reported with format 0xfe.
  if (st.part_type < 0 && st.part_type != SCM_PT_OPEN_FAILED) {
    if (app_card_act() > 0) return APP_CARD_OK;
    sys_status.card_notified = 0;
    report_active(-1);
    sys_status.card_act = 0xff;
    if (st.part_type != SCM_PT_INIT_FAILED) return APP_CARD_INITIALISING;
    sys_status.card_format = 0xfe;
    printk("INVALID CARD !!!");
    g.pending |= 1;
    return APP_CARD_INVALID;
  }
  if (!(st.flags & SCM_ST_MEMORY)) return APP_CARD_NOT_READY;
  *state |= kStateInUse;
  UB best = 0;
  app_card_pick_preferred(&best);
  // The slot's own state was set just above, so it takes part in the ranking. Inserting slot 4
  // while slot 3 has a state gives best 4 against mine 5, and the insertion ends here.
  if (best != mine) return APP_CARD_NOTHING_TO_DO;
  // The active card is not replaced during running work. The deferred flag records the slot for
  // app_card_run_deferred. With no active card there is nothing to disturb, and insertion goes on.
  if (busy() && app_card_act() > 0) {
    *deferred = 1;
    return APP_CARD_NOTHING_TO_DO;
  }
  if (s == 0) {
    const std::uint64_t cap = static_cast<std::uint64_t>(st.sectors) * st.sector_size;
    // With 512-byte sectors, 65536 sectors are just enough and 65535 are too few. Clearing the
    // state takes slot 0 out of the ranking.
    if (cap < kMinDriveA) {
      *state = 0;
      sys_status.card_act = 0;
      sys_status.card_aux_ready = 0;
      report_active(-1);
      return APP_CARD_A_TOO_SMALL;
    }
    // Slot 0 is formatted at once, unlike the other slots. The status must be read again because
    // st still holds the type from before the format; if it is still 0, the card is reported below
    // as not formatted.
    if (st.part_type == 0) {
      ff_format('A', "FAT16,spc=64");
      if (status(s, &st) < 0 || st.present != 1) {
        *state = 0;
        return APP_CARD_GONE;
      }
    }
  }
  if (st.part_type == 0) return active_unusable(s, 0, "NOT FORMATTED !!!", APP_CARD_NOT_FORMATTED);
  if (st.part_type == SCM_PT_OPEN_FAILED || !supported_type(st.part_type)) {
    if (st.part_type > 0) printk("This card is Unsupported format type");
    return active_unusable(s, 0xfd, "INVALID FORMAT !!!", APP_CARD_BAD_FORMAT);
  }
  printk("Card inserted: %c", letter);
  sys_status.card_format = static_cast<UB>(st.part_type);
  sys_status.card_attr = st.write_protect;
  if (st.write_protect) printk("Write protected");
  if (s == 0 || s == 3 || s == 8 || s == 11) {
    reset_loop_state();
    find_fw_file(letter);
  }
  // The test comes before card_act takes this slot. On failure a card that is already active
  // remains so; without one, the drive is marked unusable and the slot leaves the ranking.
  const INT w = app_card_write_test(letter);
  if (w < 0) {
    if (app_card_act() <= 0) {
      sys_status.card_notified = 0;
      report_active(-1);
      sys_status.card_act = 0xff;
      sys_status.card_format = 0xfe;
      *state = 0;
    }
    return w;
  }
  sys_status.card_act = static_cast<UB>(mine);
  if (s == 3 || s == 4 || s == 11) {
    // The result -2 means the device could not be read, so the slot is checked for a pulled card.
    // If the card is still there, insertion continues. Small clusters give -1, which adds a
    // message but does not stop the insertion.
    if (app_card_check_cluster_size(s, letter) == -2) {
      printk("@@@ ff_get_dev fail @@@");
      sys_status.card_notified = 0;
      if (!present(s)) {
        printk("@@@@ Card Removed during Card Insert @@@@");
        sys_status.card_act = 0;
        report_active(-1);
        *state = 0;
        return APP_CARD_GONE;
      }
    }
  }
  // Needs card_act to be set already, since it picks the record to update by the active card.
  remember_video_id();
  if (app_card_act() > 0 && sys_status.card_format > 0) {
    // The protected clips counted whether loop recording measures the card
    // or not.
    app_recount_locked_files();
    app_loop_rec_reserve_check();
  }
  g.pending |= 1;
  return APP_CARD_OK;
}

}  // namespace

// Builds a zero-terminated path: 'D' with "X" gives D:\X, and a null rest gives the root. At most
// 60 characters of rest fit behind the prefix; longer text is cut.
std::array<char16_t, 64> app_drive_path(char letter, const char* rest) {
  std::array<char16_t, 64> p{};
  p[0] = static_cast<unsigned char>(letter);
  p[1] = u':';
  p[2] = u'\\';
  std::size_t i = 3;
  for (; rest && *rest && i + 1 < p.size(); ++rest, ++i) p[i] = static_cast<unsigned char>(*rest);
  p[i] = 0;
  return p;
}

INT app_find_fw_file(char letter) { return find_fw_file(letter); }

// Turns the stored byte into a signed answer: 0xff becomes -1 for a drive not settled yet, 0 means
// no card, and a positive value is the slot plus one.
INT app_card_act(void) { return sys_status.card_act == 0xff ? -1 : sys_status.card_act; }

// Finds the slot's place in APP_CARD_SLOT_ORDER and hands out pointers into sys_status. An unknown
// slot gives null pointers and still returns 0, so callers must test the pointers, not the result.
INT app_card_slot_state(UW slot, UB** state, UB** deferred, UB* act) {
  int i = -1;
  for (int k = 0; k < static_cast<int>(sizeof APP_CARD_SLOT_ORDER); ++k)
    if (APP_CARD_SLOT_ORDER[k] == slot) i = k;
  if (i < 0) printk("unknown card slot %d", static_cast<int>(slot));
  if (state) *state = i < 0 ? nullptr : &sys_status.card_slot_state[i];
  if (deferred) *deferred = i < 0 ? nullptr : &sys_status.card_slot_deferred[i];
  if (act) *act = i < 0 ? 0 : static_cast<UB>(slot + 1);
  return 0;
}

// Returns the rank and passes the slot plus one through act. With slots 3 and 0 both set, that is
// rank 6 and act 4; with no candidate, both are 0.
INT app_card_pick_preferred(UB* act) {
  for (const Rank& r : kRanks) {
    UB* state = nullptr;
    app_card_slot_state(r.slot, &state, nullptr, nullptr);
    if (state && *state) {
      if (act) *act = static_cast<UB>(r.slot + 1);
      return r.rank;
    }
  }
  if (act) *act = 0;
  return 0;
}

INT app_card_notify_insert(UW slot) {
  UB* state = nullptr;
  app_card_slot_state(slot, &state, nullptr, nullptr);
  if (state == nullptr) return -1;
  *state = 0;
  scardmgr_status_t st{};
  const INT r = status(slot, &st);
  if (r >= 0 && st.present == 1) {
    *state |= kStatePresent;
    sys_status.card_notified = 1;
    sys_status.card_act = 0xff;
    // The slot travels in the second byte of the message: slot 3 gives 0x00010301.
    hmi_send_msg(0x00010001u + slot * 256u);
  }
  return r;
}

INT app_card_insert_process(UW slot) { return insert(slot); }

INT app_card_insert_task_exists(void) { return g.task >= 0 || g.pretend ? 1 : 0; }
void app_card_reset(void) { g = Ctx{}; }
void app_card_test_pretend_task(int on) { g.pretend = on != 0; }
INT app_card_last_result(void) { return g.result; }

// A nonzero start creates the task and is refused with -1 while one is held, so a stop must come
// before the next start. Zero ends the task, shows its outcome and posts its messages.
INT app_card_insert_task_ctl(UW start, UW slot) {
  if (start) {
    if (g.task >= 0 || g.pretend) return -1;
    T_CTSK t{TA_HLNG, 0, card_insert_handler, kTaskPri, kTaskStack, nullptr};
    const ER_ID id = acre_tsk(&t);
    if (id < 0) {
      printk("card_insert_handler: acre_tsk failed (%d)", id);
      return -1;
    }
    // Stored before the task starts, so a task that runs at once is already known to exist.
    g.task = id;
    task_set_name(id, "card_insert_handler");
    sta_tsk(id, static_cast<VP_INT>(slot));
    return 0;
  }
  if (g.task >= 0) {
    ter_tsk(g.task);  // E_OBJ once it has ended by itself
    // The kernel deletes a dormant task, which is why the termination has to come first.
    del_tsk(g.task);
    g.task = -1;
  }
  if (g.result == APP_CARD_INITIALISING) {
    if (sys_status.usb_connect != 1) printk("Card initilizing......");
  } else if (g.result != APP_CARD_NOTHING_TO_DO) {
    sys_status.status_blink_mode = 0;
    app_osd_show_card_status();
  }
  app_card_send_pending_msgs();
  g.result = 0;
  return 0;
}

// The bits stay set after posting until insert() next begins, so a second call before then posts
// the same messages again.
INT app_card_send_pending_msgs(void) {
  if (g.pending & 1) hmi_send_msg(APP_CARD_MSG_INSERT_DONE);
  if (g.pending & 2) hmi_send_msg(APP_CARD_MSG_FW_FILE);
  if (g.pending & 4) hmi_send_msg(APP_CARD_MSG_SMALL_CLUSTER);
  return 0;
}

INT app_card_remove_process(UW slot) {
  UB* state = nullptr;
  UB* deferred = nullptr;
  app_card_slot_state(slot, &state, &deferred, nullptr);
  if (state == nullptr) return APP_CARD_GONE;
  printk("Card removed: %c", static_cast<char>('A' + slot));
  *state = 0;
  const INT act = app_card_act();
  const INT mine = static_cast<INT>(slot) + 1;
  // Format and write protection describe the active card, so removing a different one leaves them
  // alone.
  if (act <= 0 || act == mine) {
    sys_status.card_format = 0;
    sys_status.card_attr = 0;
  }
  if (slot == 3 || slot == 8 || slot == 11) sys_status.fw_update_pending = 0;
  if (!busy()) {
    UB best = 0;
    const INT rank = app_card_pick_preferred(&best);
    if (rank == 0) {
      sys_status.card_act = 0;
      report_active(-1);
      sys_status.card_aux_ready = 0;
      to_current_app(kNoCard);
      return 0;
    }
    // The active card still ranks highest, so the removed one was a spare and no switch is needed.
    if (best == act) return rank;
    sys_status.card_act = 0xff;
    UB* next = nullptr;
    app_card_slot_state(best - 1u, &next, nullptr, nullptr);
    if (next) *next = kStateReinsert;
    // This insertion runs in the caller, not in the task. No stop call follows it, so the messages
    // are posted right here.
    if (insert(best - 1u) < 0) to_current_app(kNoCard);
    app_card_send_pending_msgs();
    return rank;
  }
  // Work is running and the removed card is not the active one: its deferred insertion is dropped
  // and the active card stays.
  if (act != mine) {
    *deferred = 0;
    if (act == -1) sys_status.card_act = 0;
    return 0;
  }
  // The active card was pulled during running work. No replacement is chosen here; the current
  // application is told first.
  sys_status.card_act = 0;
  to_current_app(kActiveRemoved);
  return 0;
}

// Returns 0 when recording may start, otherwise the code of the first check that fails. Running
// out of recording time gives the same -4 as low free space.
INT app_card_enc_check(UW mode) {
  if (app_card_act() < 1) return -1;
  if (sys_status.card_format == 0) return -2;
  if (sys_status.card_format == 0xfe) return -9;
  if (sys_status.card_format == 0xfd) return -10;
  const INT free_k = app_get_active_free_space();
  printk("app_card_enc_check freespace = %d", free_k);
  if (free_k < 12288 || sys_status.rec_time_left == 0) return -4;
  // Before a pre-recording (or when asked) the encoder's buffers must fit.
  if (mode == 1 && (pref_get(pref_f::pre_record) == 1 || sys_status.enc_check_request == 1)) {
    app_rc_qmode_selector();
    if (app_rc_encode_buffers_answer() < 0) return -5;
  }
  return 0;
}

INT app_card_active_info(void) {
  const INT act = app_card_act();
  if (act <= 0) return 0;
  scardmgr_slot_info_t info{};
  if (scardmgr_get_slot_info(act - 1, &info) < 0) return 0;
  return info.letter;
}

// Gives -1 when slot 0 cannot be read or holds less than 32 MiB. A failed format is just printed
// and still returns 0.
INT app_card_check_nand_storage(void) {
  scardmgr_status_t st{};
  if (status(0, &st) < 0 || static_cast<std::uint64_t>(st.sectors) * st.sector_size < kMinDriveA) return -1;
  if (st.part_type == 0 && ff_format('A', "FAT16,spc=64") < 0) printk("app_card_check_nand_storage: cannot format A drive");
  return 0;
}

namespace {

// Clusters a FAT of `bits` leaves on `sectors` at `spc`, the partition
// starting up to one track in (63 sectors), one reserved sector and a
// 256-entry root for FAT12/16, 32 reserved sectors for FAT32. It never
// counts more than the formatter lays out.
std::uint64_t clusters_of(std::uint64_t sectors, UW bits, UW spc) {
  const std::uint64_t fixed = 63 + (bits == 32 ? 32 : 1 + 16);
  if (sectors <= fixed) return 0;
  // The first estimate ignores the two FAT copies and is too high; the passes below subtract them.
  // For 1000000 sectors, 16 bits and 32 sectors per cluster, 31247 becomes 31239 and stays there.
  // The added 2 covers the FAT's two reserved entries.
  std::uint64_t c = (sectors - fixed) / spc;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t fat = ((c + 2) * bits / 8 + 511) / 512;
    // The values are unsigned, so a card too small for its own tables must give 0 instead of
    // wrapping round.
    c = sectors > fixed + 2 * fat ? (sectors - fixed - 2 * fat) / spc : 0;
  }
  return c;
}

}  // namespace

const char* app_card_format_options(std::uint64_t sectors, UW sector_size) {
  const std::uint64_t mib = sectors * sector_size >> 20;
  const std::uint64_t s512 = sectors * sector_size / 512;
  // What the cluster check asks for: 64 sectors and FAT32 above 2048 MiB.
  if (mib > 2048) return "FAT32,spc=64";
  // At most 16 MiB the check asks nothing; below 4085 clusters of 16 KB the
  // SD rules' own layout is FAT12 with 16 KB clusters.
  const std::uint64_t c32 = clusters_of(s512, 16, 32);
  if (mib <= 16 || c32 < 4085 + 2) return "";
  // A margin of two clusters below FAT16's limit for the partition start
  // the estimate cannot know.
  if (c32 <= 65524 - 2) return "FAT16,spc=32";
  // A 1536 MiB card has about 98277 clusters of 32 sectors, too many for FAT16, but 49144 of 64
  // sectors, so it ends here.
  if (clusters_of(s512, 16, 64) <= 65524 - 2) return "FAT16,spc=64";
  // Reached just below the FAT32 limit: 2048 MiB gives 65526 clusters of 64 sectors, over the
  // margin. The cluster check accepts 32 sectors up to that size.
  return "FAT32,spc=32";
}

INT app_card_format_active(void) {
  if (busy()) return -1;
  const INT act = app_card_act();
  if (act <= 0) return -1;
  return app_card_format_slot(static_cast<UW>(act - 1));
}

INT app_card_format_slot(UW slot) {
  const auto drive = app_drive_path(static_cast<char>('A' + slot), "");
  if (slot == 0) return AMP_async_format(drive.data(), u"FAT16,spc=64");
  // A card is formatted as the start's cluster check wants it, so that the
  // next start does not ask for a format again.
  scardmgr_status_t st{};
  const char* options = status(slot, &st) >= 0 ? app_card_format_options(st.sectors, st.sector_size) : "";
  std::array<char16_t, 16> wide{};
  for (std::size_t i = 0; i + 1 < wide.size() && options[i] != 0; ++i) wide[i] = static_cast<char16_t>(options[i]);
  // Empty options, also used when the status cannot be read, reach the formatter as a null
  // pointer.
  return AMP_async_format(drive.data(), wide[0] != 0 ? wide.data() : nullptr);
}

// Reads the switch afresh from the active card; when that fails, the last known value is returned.
UB app_card_write_protect(void) {
  const INT act = app_card_act();
  if (act <= 0) return sys_status.card_attr;
  scardmgr_status_t st{};
  if (status(static_cast<UW>(act - 1), &st) >= 0 && st.present == 1) sys_status.card_attr = st.write_protect;
  return sys_status.card_attr;
}

// Refreshes the stored format from the active card. The return value is the status call's result,
// so callers find the format in sys_status. A negative type without a branch below leaves the
// stored values as they were.
INT app_card_check_format(void) {
  const INT act = app_card_act();
  if (act <= 0) return -1;
  scardmgr_status_t st{};
  const INT r = status(static_cast<UW>(act - 1), &st);
  if (r < 0 || st.present != 1) {
    sys_status.card_format = 0;
    sys_status.card_attr = 0;
    return -1;
  }
  if (st.part_type == 0) {
    sys_status.card_format = 0;
  } else if (st.part_type == SCM_PT_INIT_FAILED) {
    // A card that failed to initialise also stops being the active drive, unlike one with an
    // unsupported format.
    sys_status.card_format = 0xfe;
    sys_status.card_act = 0xff;
    report_active(-1);
  } else if (st.part_type == SCM_PT_OPEN_FAILED) {
    sys_status.card_format = 0xfd;
  } else if (supported_type(st.part_type)) {
    sys_status.card_format = static_cast<UB>(st.part_type);
    sys_status.card_attr = st.write_protect;
  } else if (st.part_type > 0) {
    printk("This card is Unsupported format type");
    sys_status.card_format = 0xfd;
  }
  return r;
}

// On a FAT32 card, out receives 11 bytes without a terminator. Another file system can still
// return a result of 0 or more with out untouched, so the caller should preset it.
INT app_card_read_volume_label(UW slot, UB* out) {
  constexpr UW kSector = 512;
  if (slot != 3 || out == nullptr) return -1;
  void* buf = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&buf, &raw, kSector, 32, 1) != 0) return -1;
  auto* sec = static_cast<UB*>(buf);
  INT r = scardmgr_read_sectors(static_cast<INT>(slot), sec, 0, 1);
  // Without a partition table there is no partition to read the label of.
  if (r >= 0 && (sec[510] != 0x55 || sec[511] != 0xaa)) r = -1;
  if (r >= 0) {
    // The first partition's start sector, lowest byte first: bytes 00 08 00 00 give 2048. It is
    // taken out before the next read overwrites the same buffer.
    const UW start = static_cast<UW>(sec[454]) | static_cast<UW>(sec[455]) << 8 | static_cast<UW>(sec[456]) << 16 |
                     static_cast<UW>(sec[457]) << 24;
    r = start == 0 ? -1 : scardmgr_read_sectors(static_cast<INT>(slot), sec, start, 1);
    // FAT32: no 16-bit FAT size; its label sits at byte 71.
    if (r >= 0 && sec[22] == 0 && sec[23] == 0) {
      // One byte longer than the label, so the zero that remains at the end terminates the text
      // for printk.
      std::array<char, 12> label{};
      for (std::size_t i = 0; i < 11; ++i) {
        out[i] = sec[71 + i];
        label[i] = static_cast<char>(sec[71 + i]);
      }
      printk("Volume Label:%s,rval=%d", label.data(), static_cast<int>(r));
    }
  }
  // Failed reads also come through here. The raw pointer is released, not the aligned one inside
  // it.
  rel_align_buf(raw, 1);
  return r;
}

INT app_card_check_cluster_size(UW slot, char letter) {
  if (slot != 3 && slot != 4 && slot != 11) return 0;
  ff_dev_info_t info{};
  if (ff_getdev(letter, &info) < 0) return -2;
  const std::uint64_t mib = ((info.total_clusters * info.bytes_per_sector) / 1024 * info.sectors_per_cluster) / 1024;
  // Up to 16 MiB passes unchecked, up to 2048 MiB needs 32 sectors per cluster, and larger cards
  // need 64. A 1024 MiB card with 16 sectors per cluster is therefore small.
  const bool small = mib <= 2048 ? (mib > 16 && info.sectors_per_cluster < 32) : info.sectors_per_cluster < 64;
  if (!small) return 0;
  sys_status.card_small_cluster = 1;
  g.pending |= 4;
  return -1;
}

// The first call answers 1 without looking at a slot; later calls report whether the active card
// is present. app_card_reset makes the next call a first one again.
INT app_card_first_present_query(void) {
  if (g.first_query == 0) {
    g.first_query = 1;
    return 1;
  }
  const INT act = app_card_act();
  return act > 0 && present(static_cast<UW>(act - 1)) ? 1 : 0;
}

// Goes by APP_CARD_SLOT_ORDER, not by rank, and gives -1 when nothing waits.
INT app_card_deferred_slot(void) {
  for (UW i = 0; i < sizeof sys_status.card_slot_deferred; ++i)
    if (sys_status.card_slot_deferred[i]) return APP_CARD_SLOT_ORDER[i];
  return -1;
}

INT app_card_run_deferred(UW slot) {
  UB* deferred = nullptr;
  app_card_slot_state(slot, nullptr, &deferred, nullptr);
  if (deferred == nullptr) return -1;
  *deferred = 0;
  // The flag is cleared beforehand because insert() may set it again when work is still running.
  const INT r = insert(slot);
  app_card_send_pending_msgs();
  return r;
}

INT app_card_set_stk_param(void) {
  constexpr INT kSdSlot = 3;
  constexpr UW kSecondLookMs = 550;  // a card still sliding in is looked at again
  stk_set_debounce(kSdSlot, kSecondLookMs);
  return 0;
}
