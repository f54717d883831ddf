// The storage task: the slow work of a media change (card initialisation,
// translation-layer start, drive opening, dropping the handles of a vanished
// drive), then the report to the card manager.
#include <array>
#include <cstdio>

#include "ff_switch.h"
#include "neighbours.h"
#include "rom_backend.h"
#include "sd_calls.h"
#include "stg_util.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/sdmmc.h"
#include "storage/stk_media.h"
#include "storage/storage.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// Receives media-change commands through a data queue and does the slow work for each on the
// storage task, or on a second task for NAND drives A and G. A command mostly says which slot to
// look at: the handlers read the present state of the medium themselves, start or drop the drive,
// and then post an event to the card manager. stk_task_init has to run first, since posting
// returns -1 without a queue. Code that needs A and G undisturbed brackets its work with
// stk_nand_media_claim and stk_nand_media_release.
constexpr int kSlots = 13;
constexpr UINT kQueueDepth = 10;

struct Ctx {
  ID dtqid;
  UW running;
  ID tskid;
  std::array<ID, kSlots> cyc;        // pending debounce handler, 0 none
  std::array<UB, kSlots> debounced;
  std::array<UW, kSlots> debounce_ms;
};

Ctx g{};

// Drives A and G change on a task of their own: a blank drive's low-level
// format runs for many seconds and must not hold the card's start behind it.
// The storage task hands their commands on in the order it receives them.
// The firmware update stops and rebuilds their partitions: a semaphore keeps
// it and a media change apart, and an event flag tells when each drive's
// first change (the start-up one, a blank drive's format included) is done.
struct NandCtx {
  ID dtqid;
  ID tskid;
  ID semid;
  ID flgid;
};

constexpr FLGPTN kStartedA = 0x1;
constexpr FLGPTN kStartedG = 0x2;

NandCtx g_nand{};

void post_scm(INT slot, INT event) { scardmgr_post_event(slot, event); }

void drop_debounce(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  auto s = static_cast<std::size_t>(slot);
  if (g.cyc[s] > 0) {
    del_cyc(g.cyc[s]);
    g.cyc[s] = 0;
    g.debounced[s] = 1;
  }
}

// Opens a drive: mounts its volume with the kit (nothing when the medium
// carries none) and changes to it.
INT open_drive(char letter) {
  // 'd' gives slot 3. The result of the mount is dropped; what the caller gets is whether the kit
  // could change to the drive.
  INT slot = letter - 'a';
  if (slot >= 0 && slot < STK_DRIVES) scardmgr_mount(slot);
  char path[4];
  std::snprintf(path, sizeof path, "%c:", letter);
  return pf_chdir(path);
}

// ------------------------------------------------------------------ NAND drives A and G

void handle_nand(INT slot, INT cmd_event) {
  const int drive = slot == SCM_SLOT_NAND ? 0 : 1;
  const INT part = slot == SCM_SLOT_NAND ? 3 : 4;
  const char letter = slot == SCM_SLOT_NAND ? 'a' : 'g';
  const char* name = slot == SCM_SLOT_NAND ? "stg" : "stg2";
  INT known = 0;
  INT out_of_space = 0;
  // The state read here decides what happens, not cmd_event, which is merely passed on in the
  // report for drive G.
  if (!nand_media_state(drive, &known, &out_of_space) || (slot == SCM_SLOT_NAND2 && out_of_space)) {
    // No NAND host record: drive A stays silent, drive G reports the command.
    if (slot == SCM_SLOT_NAND2) post_scm(slot, cmd_event);
    return;
  }
  INT event;
  if (out_of_space) {
    event = SCM_EV_NAND_LAYOUT;
  } else if (!known) {
    // The block driver hears of the change and the translation layer is shut down before the open
    // handles of the drive are invalidated.
    event = SCM_EV_GONE;
    flprf_media_change(drive);
    if (nftl_api_deinit(part) < 0) printk("nftl deinit %s partition fail", name);
    ff_invalidate_drive_handles(slot);
  } else {
    event = SCM_EV_READY;
    if (nftl_api_init(part, 1) < 0) {
      printk("nftl init %s partition fail", name);
    } else {
      flprf_media_change(drive);
      open_drive(letter);
      INT type = flprf_part_type(drive);
      if (type == 0) {
        // A type of 0 is a blank drive. The type is set before the format begins, because that can
        // run for many seconds.
        flprf_set_part_type(drive, SCM_PT_FORMATTING);
        char opt[] = "ll1";
        if (ff_format(letter, opt) == 0) printk("%c drive is not formatted: format %c", letter - 32, letter);
      } else if (type > 0 && ff_get_drive_type(letter) == FF_KIND_FAT) {
        if (open_drive(letter) != 0) flprf_set_part_type(drive, SCM_PT_OPEN_FAILED);
      }
    }
  }
  // Reported even when the translation layer could not be started, so READY does not promise a
  // mounted volume.
  post_scm(slot, slot == SCM_SLOT_NAND2 ? cmd_event : event);
}

// ------------------------------------------------------------------ SD card and SDIO card

struct SdPlace {
  INT slot;
  int card;       // card index on host 0
  int tmo_entry;  // time-out table entry
  int drive;      // SD block driver's drive index
  char letter;
  const char* fail_text;
};

constexpr SdPlace kSd{SCM_SLOT_SD, 0, 0, 0, 'd', "sdmmc_init_card - SD_CARD fail"};
// The card index and the block driver's drive index differ here: card 1 on the host is drive 2.
constexpr SdPlace kSdio{SCM_SLOT_SDIO, 1, 2, 2, 'l', "sdmmc_init_card - SDIO_CARD fail"};

void handle_sd(const SdPlace& p) {
  sdmmc_host_t* host = sdmmc_get_host(0);
  if (!host) return;
  sdmmc_card_t* card = &host->card[p.card];
  const auto s = static_cast<std::size_t>(p.slot);
  const bool sm = scardmgr_get_sm_slot() == p.slot;
  int present = host->ops.get_cd ? (host->ops.get_cd(host, card) ? 1 : 0) : 0;

  if (p.slot == SCM_SLOT_SD) {
    // A new card is looked at twice. The first look starts a cyclic handler and returns with
    // card->present unchanged; the handler posts another insert command after ms. If the card is
    // still there, the second look deletes the handler and goes on. If it has gone, the handler is
    // deleted too and the change is judged below. When no handler can be created, the card is
    // started without the wait.
    UW ms = g.debounce_ms[s];
    if (present && ms != 0) {
      if (g.cyc[s] == 0) {
        // First look: come back for a second one after the debounce time.
        T_CCYC cc{TA_HLNG | TA_STA, p.slot, stk_debounce_handler, ms, ms};
        ER_ID id = acre_cyc(&cc);
        if (id > 0) {
          g.cyc[s] = id;
          g.debounced[s] = 0;
          return;
        }
        printk("stktask: acre_cyc failed (%d)", static_cast<int>(id));
      } else {
        drop_debounce(p.slot);
      }
    } else if (g.cyc[s] != 0) {
      drop_debounce(p.slot);
    }
  }

  // Repeated commands end here when the state has not changed, so a running card is not started a
  // second time.
  if (!sm && present == card->present) {
    drop_debounce(p.slot);
    return;
  }
  card->present = static_cast<UB>(present);

  INT event;
  if (!present) {
    event = SCM_EV_GONE;
    sdmmc_card_reset(host, card);
    sdprf_card_event(p.drive);
    ff_invalidate_drive_handles(p.slot);
  } else {
    event = SCM_EV_READY;
    if (!sm) {
      if (!card->initialised) {
        if (host->ops.reset_all) host->ops.reset_all(host, card);
        // The data time-out is 150 while the card is being initialised and 5000 once that has
        // succeeded.
        sdmmc_set_timeout(p.tmo_entry, SDMMC_TMO_DATA, 150);
        if (sdmmc_init_card(host, card, 20, 0) != 0) {
          printk("%s", p.fail_text);
          // Listeners still get READY for a card that failed; the partition type is what tells
          // them so.
          card->part_type = SDMMC_PT_INIT_FAILED;
          post_scm(p.slot, SCM_EV_READY);
          return;
        }
        sdmmc_set_timeout(p.tmo_entry, SDMMC_TMO_DATA, 5000);
      }
      sdprf_card_event(p.drive);
      open_drive(p.letter);
      // The first open ignores its result, since the medium may carry no FAT volume. Where there
      // is one, a second failure is recorded in the partition type.
      if (card->part_type > 0 && ff_get_drive_type(p.letter) == FF_KIND_FAT) {
        if (open_drive(p.letter) != 0) card->part_type = SCM_PT_OPEN_FAILED;
      }
    }
  }
  post_scm(p.slot, event);
}

// ------------------------------------------------------------------ ROM drive

void handle_rom() {
  if (rom_backend::is_init()) {
    open_drive('z');
    post_scm(SCM_SLOT_ROMFS, SCM_EV_READY);
  } else {
    post_scm(SCM_SLOT_ROMFS, SCM_EV_GONE);
  }
}

// A media change of drive A or G, never while the update holds the drives.
void handle_nand_held(INT slot, INT cmd_event) {
  // Without the semaphore the change is still carried out. held remembers whether it was taken, so
  // that it is given back only in that case.
  const bool held = g_nand.semid > 0 && stg::can_wait() && wai_sem(g_nand.semid) == E_OK;
  handle_nand(slot, cmd_event);
  if (held) sig_sem(g_nand.semid);
  // Set whatever the outcome, including no NAND host, so a claim does not wait for a drive that
  // failed. The bit is not cleared again, and later claims pass it at once.
  if (g_nand.flgid > 0) set_flg(g_nand.flgid, slot == SCM_SLOT_NAND ? kStartedA : kStartedG);
}

void nand_task(VP_INT) {
  for (;;) {
    VP_INT word = 0;
    if (rcv_dtq(g_nand.dtqid, &word) != E_OK) continue;
    // The slot is in the upper 16 bits and the event in the lower: 0x00060001 is slot 6, event 1.
    const INT slot = static_cast<INT>((static_cast<UW>(word) >> 16) & 0xffff);
    handle_nand_held(slot, static_cast<INT>(word & 0xffff));
  }
}

// When the NAND task or its queue is missing, the change is done here on the storage task: the
// command is not lost, but the cards wait behind it.
void pass_to_nand_task(VP_INT word) {
  if (g_nand.dtqid > 0 && stg::fsnd(g_nand.dtqid, word) == E_OK) return;
  const INT slot = static_cast<INT>((static_cast<UW>(word) >> 16) & 0xffff);
  handle_nand_held(slot, static_cast<INT>(word & 0xffff));
}

void stk_task(VP_INT) {
  while (g.running) {
    VP_INT word = 0;
    if (rcv_dtq(g.dtqid, &word) != E_OK) continue;
    INT slot = static_cast<INT>((static_cast<UW>(word) >> 16) & 0xffff);
    switch (slot) {
      case SCM_SLOT_NAND:
      case SCM_SLOT_NAND2: pass_to_nand_task(word); break;
      case SCM_SLOT_SD: handle_sd(kSd); break;
      case SCM_SLOT_SDIO: handle_sd(kSdio); break;
      case SCM_SLOT_ROMFS: handle_rom(); break;
      default: break;
    }
  }
  ext_tsk();
}

}  // namespace

INT stk_task_init(void) {
  printk("Initialize STK task");
  for (INT i = 0; i < 5; ++i)
    if (nftl_api_init_lock(i) < 0) printk("nftl_api_init_lock(%d) failure", static_cast<int>(i));
  for (INT i = 0; i < 2; ++i)
    if (nvd_init_lock(i) < 0) printk("nvd_init_lock(%d) failure", static_cast<int>(i));
  g = Ctx{};
  g.debounce_ms[SCM_SLOT_SD] = STK_SD_DEBOUNCE_MS;
  if (ER e = stg::make_queue("stk_task_init", TA_TFIFO, kQueueDepth, &g.dtqid); e != E_OK) return e;
  // Has to be 1 before the storage task starts, or its loop would end at once.
  g.running = 1;
  ID self = 0;
  get_tid(&self);
  g_nand = NandCtx{};
  const T_CSEM cs{TA_TFIFO, 1, 1};
  if (ER_ID id = acre_sem(&cs); id > 0) g_nand.semid = id;
  else printk("stk_task_init: acre_sem failed (%d)", static_cast<int>(id));
  const T_CFLG cf{TA_TFIFO | TA_WMUL, 0};
  if (ER_ID id = acre_flg(&cf); id > 0) g_nand.flgid = id;
  else printk("stk_task_init: acre_flg failed (%d)", static_cast<int>(id));
  if (stg::make_queue("stk_task_init", TA_TFIFO, kQueueDepth, &g_nand.dtqid) == E_OK) {
    T_CTSK cn{TA_HLNG | TA_ACT, self, nand_task, STK_NAND_TASK_PRI, 0x8000, nullptr};
    // Clearing the queue id makes pass_to_nand_task do the work itself instead of filling a queue
    // that nobody reads.
    if (stg::start_task("stk_task_init", cn, STK_NAND_TASK_NAME, &g_nand.tskid) != E_OK) g_nand.dtqid = 0;
  }
  T_CTSK ct{TA_HLNG | TA_ACT, self, stk_task, STK_TASK_PRI, 0x20000, nullptr};
  return stg::start_task("stk_task_init", ct, STK_TASK_NAME, &g.tskid);
}

INT stk_task_deinit(void) { return 0; }

// Waits until both drives have finished their first change, then takes the semaphore. Both waits
// share one time limit: if the first uses 300 of 1000, the second gets 700, and with nothing left
// it just polls. TMO_FEVR is passed on unchanged. After E_OK the caller owes one
// stk_nand_media_release.
ER stk_nand_media_claim(TMO tmo) {
  if (!stg::can_wait()) return E_CTX;
  if (g_nand.semid <= 0) return E_OK;  // no storage task: nothing changes the drives
  const std::uint64_t t0 = stg::now_ms64();
  // Without a NAND host no start-up change of A or G comes.
  if (g_nand.flgid > 0 && nand_media_state(0, nullptr, nullptr)) {
    FLGPTN ptn = 0;
    if (ER e = twai_flg(g_nand.flgid, kStartedA | kStartedG, TWF_ANDW, &ptn, tmo); e != E_OK) return e;
  }
  TMO left = tmo;
  if (tmo != TMO_FEVR) {
    const std::uint64_t spent = stg::now_ms64() - t0;
    left = spent >= static_cast<std::uint64_t>(tmo) ? 0 : static_cast<TMO>(static_cast<std::uint64_t>(tmo) - spent);
  }
  return twai_sem(g_nand.semid, left);
}

void stk_nand_media_release(void) {
  if (g_nand.semid > 0) sig_sem(g_nand.semid);
}

INT stk_set_debounce(INT slot, UW ms) {
  if (slot < 0 || slot >= kSlots) return -1;
  auto s = static_cast<std::size_t>(slot);
  g.debounce_ms[s] = ms;
  // Switching the debounce off while a second look is pending deletes its handler and posts the
  // insert command in its place; otherwise the waiting card would go unnoticed. A new non-zero
  // time does not alter a handler already running.
  if (ms == 0 && g.cyc[s] > 0) {
    del_cyc(g.cyc[s]);
    g.cyc[s] = 0;
    stk_post_insert(slot);
  }
  return 0;
}

// Runs as a cyclic handler, hence the ifsnd_dtq form, and posts again each period until the
// storage task deletes it.
void stk_debounce_handler(VP_INT slot) {
  if (g.dtqid > 0) ifsnd_dtq(g.dtqid, static_cast<VP_INT>(STK_CMD(slot, STK_EV_INSERT)));
}

// Fits tasks and handlers, as stg::fsnd chooses the call; task_post and handler_post below are
// each tied to one context.
INT stk_post_cmd(UW cmd) {
  if (g.dtqid <= 0) return -1;
  return stg::fsnd(g.dtqid, static_cast<VP_INT>(cmd));
}

INT stk_post_insert(INT slot) { return stk_post_cmd(STK_CMD(slot, STK_EV_INSERT)); }
INT stk_post_eject(INT slot) { return stk_post_cmd(STK_CMD(slot, STK_EV_EJECT)); }

namespace {
INT task_post(UW cmd) { return g.dtqid > 0 ? fsnd_dtq(g.dtqid, static_cast<VP_INT>(cmd)) : -1; }
INT handler_post(UW cmd) { return g.dtqid > 0 ? ifsnd_dtq(g.dtqid, static_cast<VP_INT>(cmd)) : -1; }
}  // namespace

// In the calls from here on, stk_post_ names are for tasks and stk_ipost_ names for handlers. Each
// returns once the command is queued, before the drive has changed.
INT stk_post_insert_a(void) { return task_post(STK_CMD(SCM_SLOT_NAND, STK_EV_INSERT)); }
INT stk_post_eject_a(void) { return task_post(STK_CMD(SCM_SLOT_NAND, STK_EV_EJECT)); }
INT stk_ipost_insert_a(void) { return handler_post(STK_CMD(SCM_SLOT_NAND, STK_EV_INSERT)); }
INT stk_ipost_eject_a(void) { return handler_post(STK_CMD(SCM_SLOT_NAND, STK_EV_EJECT)); }
INT stk_post_insert_g(void) { return task_post(STK_CMD(SCM_SLOT_NAND2, STK_EV_INSERT)); }
INT stk_post_eject_g(void) { return task_post(STK_CMD(SCM_SLOT_NAND2, STK_EV_EJECT)); }
INT stk_ipost_insert_g(void) { return handler_post(STK_CMD(SCM_SLOT_NAND2, STK_EV_INSERT)); }
INT stk_ipost_eject_g(void) { return handler_post(STK_CMD(SCM_SLOT_NAND2, STK_EV_EJECT)); }
INT stk_post_insert_d(void) { return task_post(STK_CMD(SCM_SLOT_SD, STK_EV_INSERT)); }
INT stk_post_eject_d(void) { return task_post(STK_CMD(SCM_SLOT_SD, STK_EV_EJECT)); }
INT stk_ipost_insert_d(void) { return handler_post(STK_CMD(SCM_SLOT_SD, STK_EV_INSERT)); }
INT stk_ipost_eject_d(void) { return handler_post(STK_CMD(SCM_SLOT_SD, STK_EV_EJECT)); }
INT stk_post_insert_l(void) { return task_post(STK_CMD(SCM_SLOT_SDIO, STK_EV_INSERT)); }
INT stk_post_eject_l(void) { return task_post(STK_CMD(SCM_SLOT_SDIO, STK_EV_EJECT)); }
INT stk_ipost_insert_l(void) { return handler_post(STK_CMD(SCM_SLOT_SDIO, STK_EV_INSERT)); }
INT stk_ipost_eject_l(void) { return handler_post(STK_CMD(SCM_SLOT_SDIO, STK_EV_EJECT)); }
INT stk_post_insert_z(void) { return task_post(STK_CMD(SCM_SLOT_ROMFS, STK_EV_INSERT)); }
INT stk_post_eject_z(void) { return task_post(STK_CMD(SCM_SLOT_ROMFS, STK_EV_EJECT)); }
INT stk_ipost_insert_z(void) { return handler_post(STK_CMD(SCM_SLOT_ROMFS, STK_EV_INSERT)); }
INT stk_ipost_eject_z(void) { return handler_post(STK_CMD(SCM_SLOT_ROMFS, STK_EV_EJECT)); }
