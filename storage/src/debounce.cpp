// Debounce task: turns bursts of card-detect signals of the SD and SDIO
// slots into single, delayed card events for the storage task, and
// recognises ejects that were only contact bounce.
#include <array>
#include <cstring>

#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/sdmmc.h"
#include "storage/storage.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// Receives card-detect signals through a data queue and passes settled insert and eject events to
// the storage task. The task looks up the slot's record and either posts the event at once or arms
// one of the record's two alarms, whose handlers post it later. Records and queue live in one
// shared state that debou_task_init sets up first; signals sent before that are refused.
constexpr UINT kQueueDepth = 10;

struct Rec {
  char name[16];
  INT index;
  ID insert_alm;
  ID eject_alm;
  UW insert_delay;
  UW eject_delay;
  UW last_insert;
  UW verbose;
  UW debounce;
};

struct State {
  ID dtqid;
  ID tskid;
  UW run;
  std::array<Rec, DEBOU_RECORDS> recs;
};

State g{};

// Slot -> record: 3 0, 4 1, 2 2, 1 3, 8 4, 9 5, 10 6, 11 7.
int rec_of(INT slot) {
  switch (slot) {
    case 3: return 0;
    case 4: return 1;
    case 2: return 2;
    case 1: return 3;
    case 8: return 4;
    case 9: return 5;
    case 10: return 6;
    case 11: return 7;
    default: return -1;
  }
}

Rec* set_up(INT slot) {
  int i = rec_of(slot);
  if (i < 0) return nullptr;
  Rec& r = g.recs[static_cast<std::size_t>(i)];
  // An alarm ID is stored only when a record was set up completely, so it serves as the mark of a
  // usable one. Init sets up records 0 and 7, so signals for the other slots are dropped.
  return r.insert_alm > 0 ? &r : nullptr;
}

// Two outcomes are enough, because the records in use are 0 for the SD slot and 7 for SDIO.
UW insert_word(const Rec& r) { return r.index == 0 ? STK_CMD(SCM_SLOT_SD, STK_EV_INSERT) : STK_CMD(SCM_SLOT_SDIO, STK_EV_INSERT); }

bool running(ID alm) {
  T_RALM ra{};
  return alm > 0 && ref_alm(alm, &ra) == E_OK && ra.almstat == TALM_STA;
}

void stop_alarm(ID alm) {
  if (!running(alm)) return;
  // The kernel has separate calls for task and handler context; sns_ctx() picks the one allowed
  // here.
  if (sns_ctx()) istp_alm(alm);
  else stp_alm(alm);
}

void start_alarm(ID alm, UW ms) {
  if (alm <= 0) return;
  if (sns_ctx()) ista_alm(alm, ms);
  else sta_alm(alm, ms);
}

void debou_insert_after(Rec& r, UW delay) {
  UW now = stg::now_ms();
  // A pending alarm is stopped and armed again, so a burst of inserts ends in one event.
  if (delay != 0) {
    stop_alarm(r.insert_alm);
    start_alarm(r.insert_alm, delay);
    return;
  }
  if (r.verbose) printk("%s -- interval of last two insert events: %u", r.name, static_cast<unsigned>(now - r.last_insert));
  stk_post_cmd(insert_word(r));
  if (r.verbose) printk("%s -- debou immediate sig_insert: %u", r.name, static_cast<unsigned>(now));
}

void insert_alarm(VP_INT exinf) {
  Rec& r = *reinterpret_cast<Rec*>(exinf);
  UW now = stg::now_ms();
  if (r.verbose) {
    printk("%s -- debou alarm sig_insert: %u", r.name, static_cast<unsigned>(now));
    printk("%s -- interval of last two insert events: %u", r.name, static_cast<unsigned>(now - r.last_insert));
  }
  stk_post_cmd(insert_word(r));
}

// Looks at the slot after the eject delay and settles whether the card is really gone.
void eject_alarm(VP_INT exinf) {
  Rec& r = *reinterpret_cast<Rec*>(exinf);
  sdmmc_host_t* host = sdmmc_get_host(0);
  if (!host || !host->ops.get_cd) return;
  sdmmc_card_t* card = &host->card[r.index == 0 ? 0 : 1];
  if (!host->ops.get_cd(host, card)) {
    // The SDIO slot's eject waited for this look: the card is really gone,
    // and the storage task must release drive L (the SD slot's eject went
    // out at once).
    if (r.index != 0) stk_post_cmd(STK_CMD(SCM_SLOT_SDIO, STK_EV_EJECT));
    return;
  }
  // The card is still there: the eject was contact bounce.
  UW now = stg::now_ms();
  if (r.verbose) {
    printk("%s -- false eject: %u", r.name, static_cast<unsigned>(now));
    printk("%s -- interval of last two insert events: %u", r.name, static_cast<unsigned>(now - r.last_insert));
  }
  // The storage task may have been told of an eject already, so the insert is posted to bring the
  // card back.
  stk_post_cmd(insert_word(r));
}

void on_insert(Rec& r) {
  UW now = stg::now_ms();
  if (r.verbose) printk("%s -- debou insert: %u", r.name, static_cast<unsigned>(now));
  if (!r.debounce) {
    debou_insert_after(r, 0);
    return;
  }
  // Unsigned subtraction stays right when the millisecond counter wraps. With a delay of 1500, an
  // insert 400 ms after the last one arms the alarm for the remaining 1100 ms; one after 1500 ms
  // or more is posted at once.
  UW elapsed = now - r.last_insert;
  if (elapsed < r.insert_delay) debou_insert_after(r, r.insert_delay - elapsed);
  else debou_insert_after(r, 0);
  // Updated after the interval has been used, or it would come out as 0.
  r.last_insert = now;
  // The card is back, so the pending check for an eject has nothing left to decide.
  stop_alarm(r.eject_alm);
}

void on_eject(Rec& r) {
  if (r.verbose) printk("%s -- debou eject: %u", r.name, static_cast<unsigned>(stg::now_ms()));
  if (!r.debounce) {
    if (r.index == 0) stk_post_cmd(STK_CMD(SCM_SLOT_SD, STK_EV_EJECT));
    return;
  }
  // An insert still waiting is out of date once the card leaves, and must not be posted after the
  // eject.
  stop_alarm(r.insert_alm);
  if (r.index == 0) stk_post_cmd(STK_CMD(SCM_SLOT_SD, STK_EV_EJECT));
  // A running alarm is left alone, so repeated eject signals cannot push the check further away.
  if (!running(r.eject_alm)) start_alarm(r.eject_alm, r.eject_delay);
}

void debou_task(VP_INT) {
  while (g.run) {
    VP_INT word = 0;
    if (rcv_dtq(g.dtqid, &word) != E_OK) continue;
    // The upper half of the word is the slot, the lower half the event; whatever is not an insert
    // counts as an eject.
    INT slot = static_cast<INT>((static_cast<UW>(word) >> 16) & 0xffff);
    UW ev = static_cast<UW>(word) & 0xffff;
    Rec* r = set_up(slot);
    if (!r) continue;
    if (ev == STK_EV_INSERT) on_insert(*r);
    else on_eject(*r);
  }
  ext_tsk();
}

bool make_rec(int index, const char* name) {
  Rec& r = g.recs[static_cast<std::size_t>(index)];
  stg::copy_text(r.name, sizeof r.name, name);
  r.index = index;
  // Both handlers get the record's address as their argument, so records must stay where they are;
  // the static array ensures that.
  T_CALM ca{TA_HLNG, reinterpret_cast<VP_INT>(&r), insert_alarm};
  ER_ID a1 = acre_alm(&ca);
  ca.almhdr = eject_alarm;
  ER_ID a2 = acre_alm(&ca);
  // Neither ID is stored if one of the two is missing, so set_up treats the record as absent.
  if (a1 <= 0 || a2 <= 0) {
    printk("debou_task_init: acre_alm failed");
    return false;
  }
  r.insert_alm = a1;
  r.eject_alm = a2;
  r.insert_delay = 1500;
  r.eject_delay = 1500;
  r.verbose = 0;
  r.debounce = 1;
  return true;
}

// A forced send does not wait: when the queue is full, the kernel drops its oldest entry to make
// room, so the latest signal gets through. The result is -1 as long as no queue exists.
INT send(UW msg, bool handler) {
  if (g.dtqid <= 0) return -1;
  return handler ? ifsnd_dtq(g.dtqid, static_cast<VP_INT>(msg)) : fsnd_dtq(g.dtqid, static_cast<VP_INT>(msg));
}

}  // namespace

INT debou_task_init(void) {
  printk("Initialize debou task");
  g = State{};
  if (ER e = stg::make_queue("debou_task_init", TA_TFIFO, kQueueDepth, &g.dtqid); e != E_OK) return e;
  make_rec(0, "SD1");
  make_rec(7, "SDIO");
  // Must be set before the task is created: TA_ACT starts it immediately, and with run at 0 it
  // would leave its loop at once.
  g.run = 1;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, debou_task, DEBOU_TASK_PRI, 4096, nullptr};
  return stg::start_task("debou_task_init", ct, DEBOU_TASK_NAME, &g.tskid);
}

INT debou_post(UW msg) { return send(msg, sns_ctx() != 0); }
INT debou_ipost(UW msg) { return send(msg, true); }
// 0x30001 is slot 3 with event 1, which leads to record 0; the SDIO calls use 0xb, slot 11, which
// leads to record 7. The forms with an i are for handlers.
INT debou_sd1_insert(void) { return send(0x30001u, false); }
INT debou_sd1_eject(void) { return send(0x30002u, false); }
INT debou_sdio_insert(void) { return send(0xb0001u, false); }
INT debou_sdio_eject(void) { return send(0xb0002u, false); }
INT debou_isd1_insert(void) { return send(0x30001u, true); }
INT debou_isd1_eject(void) { return send(0x30002u, true); }
INT debou_isdio_insert(void) { return send(0xb0001u, true); }
INT debou_isdio_eject(void) { return send(0xb0002u, true); }

// Reports 0 even for a slot without a record, where nothing is changed.
INT debou_set_enable(INT slot, INT on) {
  if (Rec* r = set_up(slot)) r->debounce = on ? 1 : 0;
  return 0;
}
INT debou_set_verbose(INT slot, INT on) {
  if (Rec* r = set_up(slot)) r->verbose = on ? 1 : 0;
  return 0;
}
// Takes effect at the next insert signal; an alarm already running keeps its time.
INT debou_set_insert_delay(INT slot, UW ms) {
  if (Rec* r = set_up(slot)) r->insert_delay = ms;
  return 0;
}
INT debou_set_eject_delay(INT slot, UW ms) {
  if (Rec* r = set_up(slot)) r->eject_delay = ms;
  return 0;
}
