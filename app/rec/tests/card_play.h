// A clip on a card played by the video player on the board: the firmware
// boots without its applications, the card goes in, drive D is made active
// with its index store, the LCD output runs and the player opens the clip
// and plays it to its end notice.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card_insert.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "mw/registry.h"
#include "sys/hmi.h"

namespace camtest {

struct CardPlay {
  int open = -2;                    // AMP_play_open's answer
  std::vector<std::uint32_t> msgs;  // the application messages until the end notice
  fwh::Run run;
};

// `clip`: its card path ("/DCIM/..."). `start` runs first in the boot
// (hooks on the board), `finish` after the stop; the player waits
// `linger_ms` after the end notice (the output's buffering) before it stops.
inline CardPlay play_card_clip(const std::string& card, const std::string& clip, const fwh::Options& o,
                               const std::function<void()>& start = nullptr,
                               const std::function<void()>& finish = nullptr, int linger_ms = 0) {
  CardPlay p;
  std::u16string dos = u"D:" + std::u16string(clip.begin(), clip.end());
  std::replace(dos.begin(), dos.end(), u'/', u'\\');
  p.run = fwh::boot(
      [&] {
        if (start) start();
        ASSERT_TRUE(fwcard::insert_card(card));
        std::uint32_t slot = 3;
        ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_GE(AMP_disp_vout_config(0, 0x26, 0, 0), 0);
        ASSERT_EQ(AMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        p.open = AMP_play_open(dos.c_str(), 2);
        for (int waited = 0; waited < 30000; waited += 10) {
          std::uint32_t code = 0;
          while (hmi_trcv_msg(&code, 0) == E_OK) p.msgs.push_back(code);
          if (std::find(p.msgs.begin(), p.msgs.end(), 0x40040004u) != p.msgs.end()) break;
          dly_tsk(10);
        }
        if (linger_ms > 0) dly_tsk(static_cast<RELTIM>(linger_ms));
        AMP_play_ctrl(304, 0);
        if (finish) finish();
      },
      o);
  return p;
}

}  // namespace camtest
