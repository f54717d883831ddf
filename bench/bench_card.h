// The card of the benchmarks that run the firmware: an image put into the
// board's SD slot, waited for until drive D is ready; and a board left to
// settle before anything is measured.
#pragma once

#include <cstdio>
#include <string>

#include "board/board.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"

// The middleware's system command (mw/registry.h), for the benches that
// link it.
int AMP_system_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);

namespace benchcard {

// In the firmware body: the virtual clock in milliseconds.
inline std::int64_t virtual_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<std::int64_t>(t.utime) << 32 | t.ltime;
}

inline volatile bool g_ready = false;
inline volatile bool g_gone = false;
// Drives A and G (the NAND) have reported how they came up.
inline volatile bool g_nand_a = false;
inline volatile bool g_nand_g = false;
inline void card_event(INT slot, INT event) {
  if (slot == SCM_SLOT_SD && event == SCM_EV_READY) g_ready = true;
  if (slot == SCM_SLOT_SD && event == SCM_EV_GONE) g_gone = true;
  if (slot == SCM_SLOT_NAND) g_nand_a = true;
  if (slot == SCM_SLOT_NAND2) g_nand_g = true;
}

// The storage manager's events reach card_event from now on. A firmware
// that does not hold the callback yet is a new boot's (a bench may boot
// several times): its drives have reported nothing so far.
inline void watch() {
  if (scardmgr_unregister_callback(card_event) != 0) {
    g_nand_a = false;
    g_nand_g = false;
  }
  scardmgr_register_callback(card_event);
}

// In the firmware body, first: a board that boots with a blank NAND formats
// it in its storage task, about four virtual minutes of work; a pass
// measured beside that would be charged for the format too. Waits until
// both NAND drives have reported; false (and a word on stderr) after ten
// virtual minutes.
inline bool settle_nand() {
  watch();
  for (int waited = 0; waited < 600000 && !(g_nand_a && g_nand_g); waited += 100) dly_tsk(100);
  if (g_nand_a && g_nand_g) return true;
  std::fprintf(stderr, "bench: the NAND drives never reported; passes are measured beside whatever they do\n");
  return false;
}

// In the firmware body: UTF-16 paths for this task, the card in, drive D
// ready; false when it never came up.
inline bool load(const std::string& img) {
  ff_set_own_task_mode(1);
  g_ready = false;
  watch();
  std::string err;
  if (!fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) return false;
  for (int waited = 0; waited < 30000 && !g_ready; waited += 10) dly_tsk(10);
  return g_ready;
}

// In the firmware body: the NAND settled, the card in and its slot (D) the
// active one; false when the card never came up or the slot was refused.
inline bool card_is_root(const std::string& img) {
  settle_nand();
  if (!load(img)) return false;
  std::uint32_t slot = 3;
  return AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0) == 0;
}

// In the firmware body: the card out of the slot and drive D gone; false
// when the firmware never saw it go.
inline bool remove() {
  g_gone = false;
  fwh::board().cards().remove();
  for (int waited = 0; waited < 30000 && !g_gone; waited += 10) dly_tsk(10);
  return g_gone;
}

}  // namespace benchcard
