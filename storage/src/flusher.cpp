// Flusher: writes cached FSInfo sectors back once a drive has been idle for
// a second. The block drivers stamp their slot after each transfer; a 1 s
// cyclic handler makes the driver of an idle slot post its write-back
// request, which the flusher task carries out through the card manager.
#include <array>
#include <cstring>

#include "neighbours.h"
#include "sd_calls.h"
#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

constexpr UINT kQueueDepth = 10;

struct SlotRec {
  volatile UW stamp;  // ms of the last transfer, 0 = nothing pending
  flusher_cb_t cb;
};

struct State {
  char guard[8];
  std::array<SlotRec, FLUSHER_SLOTS> slots;
  ID dtqid;
  ID cycid;
  ID tskid;
};

State g{};

INT nand1_flush(INT in_handler) { return flprf_fsinfo_flush(0, in_handler); }
INT nand2_flush(INT in_handler) { return flprf_fsinfo_flush(1, in_handler); }
INT sd_flush(INT in_handler) { return sd1prf_fsi_flush(in_handler); }
INT sdio_flush(INT in_handler) { return sdioprf_fsi_flush(in_handler); }

void flusher_cyc(VP_INT) {
  UW now = stg::now_ms();
  for (auto& s : g.slots) {
    UW t = s.stamp;
    if (t != 0 && now - t > FLUSHER_IDLE_MS) {
      if (s.cb) s.cb(1);
      s.stamp = 0;
    }
  }
}

void flusher_task(VP_INT) {
  for (;;) {
    VP_INT word = 0;
    ER er = rcv_dtq(g.dtqid, &word);
    if (er != E_OK) {
      printk("rcv_dtq returned %d", static_cast<int>(er));
      dly_tsk(10);
      continue;
    }
    auto* req = reinterpret_cast<const flusher_req_t*>(word);
    if (req) scardmgr_flush_slot(req->slot, req->buffer, req->sector, req->count);
  }
}

}  // namespace

INT flusher_task_init(void) {
  g = State{};
  std::memcpy(g.guard, "DEADBEEF", 8);
  if (ER e = stg::make_queue("flusher_task_init", TA_TPRI, kQueueDepth, &g.dtqid); e != E_OK) return e;
  g.slots[SCM_SLOT_NAND].cb = nand1_flush;
  g.slots[SCM_SLOT_NAND2].cb = nand2_flush;
  g.slots[SCM_SLOT_SD].cb = sd_flush;
  g.slots[SCM_SLOT_SDIO].cb = sdio_flush;
  T_CCYC cc{TA_HLNG | TA_STA, 0, flusher_cyc, 1000, 0};
  ER_ID cyc = acre_cyc(&cc);
  if (cyc > 0) g.cycid = cyc;
  else printk("flusher_task_init: acre_cyc failed (%d)", static_cast<int>(cyc));
  T_CTSK ct{TA_HLNG | TA_ACT, 0, flusher_task, FLUSHER_TASK_PRI, 4096, nullptr};
  return stg::start_task("flusher_task_init", ct, FLUSHER_TASK_NAME, &g.tskid);
}

void flusher_set_busy(INT slot, INT busy) {
  if (slot < 0 || slot >= FLUSHER_SLOTS) return;
  UW now = stg::now_ms();
  g.slots[static_cast<std::size_t>(slot)].stamp = busy ? 0 : (now ? now : 1);
}

INT flusher_set_callback(INT slot, flusher_cb_t cb) {
  if (slot < 0 || slot >= FLUSHER_SLOTS) return -1;
  g.slots[static_cast<std::size_t>(slot)].cb = cb;
  return 0;
}

INT flusher_post(const flusher_req_t* req, INT in_handler) {
  if (g.dtqid <= 0 || !req) return -1;
  auto word = reinterpret_cast<VP_INT>(req);
  return in_handler ? ifsnd_dtq(g.dtqid, word) : fsnd_dtq(g.dtqid, word);
}
