// The card of the benchmarks that run the firmware: an image put into the
// board's SD slot, waited for until drive D is ready.
#pragma once

#include <string>

#include "board/board.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"

namespace benchcard {

inline volatile bool g_ready = false;
inline volatile bool g_gone = false;
inline void card_event(INT slot, INT event) {
  if (slot == 3 && event == 1) g_ready = true;
  if (slot == 3 && event == 2) g_gone = true;
}

// In the firmware body: UTF-16 paths for this task, the card in, drive D
// ready; false when it never came up.
inline bool load(const std::string& img) {
  ff_set_own_task_mode(1);
  g_ready = false;
  scardmgr_register_callback(card_event);
  std::string err;
  if (!fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) return false;
  for (int waited = 0; waited < 30000 && !g_ready; waited += 10) dly_tsk(10);
  return g_ready;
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
