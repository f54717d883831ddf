// The start of a preview with 3A statistics, for the image side's board
// tests that run their own recorder source.
#pragma once

#include <array>
#include <string>

#include "dsp/iavobj.h"
#include "dsp_util.h"
#include "image/img_dsp.h"
#include "kernel/itron.h"
#include "mw/registry.h"

namespace imgtest {

// The source selected, VOUT 0 started (its frame interrupt releases the
// frame sync), a statistics FIFO given to the image side, AE/AWB
// statistics on and the preview state set, then 300 ms: "" or what failed.
inline std::string start_preview_with_statistics() {
  if (mw_simgmgr_cmd(0xb6000849u, 1, 0) != 0) return "the source selection failed";
  if (dsptest::start_vout0() != 0) return "no display";
  const int fifo = iavobj_create(2 * 2560, 0);
  if (fifo <= 0) return "no statistics FIFO";
  img_set_stat_fifo_obj(fifo);
  const std::array<UB, 8> en{1, 0, 1, 0, 0, 0, 0, 0};
  if (mw_simgmgr_cmd(0xb6000857u, reinterpret_cast<VP_INT>(en.data()), 0) != 0) return "statistics enable refused";
  if (mw_simgmgr_cmd(0xb6000850u, 1, 0) != 0) return "preview state refused";
  dly_tsk(300);
  return "";
}

}  // namespace imgtest
