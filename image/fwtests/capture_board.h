// The booted board of the capture tests: the recorder on the 640 x 480
// source in preview, a scene before the sensor, lit for the whole frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/nand.h"
#include "dcf_card_util.h"
#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/recorder.h"

namespace capboard {

// The scene lit for the whole frame: nothing here programs an exposure, and
// the raw picture of an unexposed sensor is its black level alone.
inline void expose_whole_frame() {
  soc::Ov2710& s = fwh::board().soc().idc().sensor();
  const std::uint32_t e16 = s.frame_lines() * 16;
  s.regs[0x3500] = static_cast<std::uint8_t>((e16 >> 16) & 0x0f);
  s.regs[0x3501] = static_cast<std::uint8_t>(e16 >> 8);
  s.regs[0x3502] = static_cast<std::uint8_t>(e16);
}

// The last 6000 characters of a console, for a failure's message.
inline std::string tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

// A flat mid grey scene.
inline void grey(std::uint32_t, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  std::memset(y, 128, static_cast<std::size_t>(w) * h);
  const std::size_t c = static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
  std::memset(u, 128, c);
  std::memset(v, 128, c);
}

// The sensor driver's mode now.
inline int sensor_mode_now() {
  sensor_status_t st{};
  sensor_get_status(&st);
  return st.mode;
}

// The IAV pool taken down to its last 8 KB (blocks of all but 4 KB of what
// is left), so that a raw capture the recorder is asked for is refused; the
// blocks are added to `taken` for give_back_iav_pool.
inline void take_iav_pool(std::vector<void*>& taken) {
  for (void *a = nullptr, *raw = nullptr; iav_mpl_ref() > 0x2000 && iav_mpl_alloc(&a, &raw, iav_mpl_ref() - 0x1000) == 0;)
    taken.push_back(raw);
}

inline void give_back_iav_pool(std::vector<void*>& taken) {
  for (void* raw : taken) iav_mpl_free(raw);
  taken.clear();
}

// The board booted with `img` ready, the recorder set up on the 640 x 480
// source and `scene` before the sensor; with `preview` the body runs in the
// video preview, which is ended after it. `nand` fits a NAND chip (its
// contents kept from one boot to the next).
inline fwh::Run on_board(const std::string& img, dspm::DspModel::Scene scene, bool preview, const std::function<void()>& body,
                         std::shared_ptr<board::NandChip> nand = nullptr) {
  fwh::Options o = dcfcard::options();
  o.bootopt += " ucode=disable";
  o.nand = std::move(nand);
  return fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(img, true));
        dcf_wait_refresh(50);
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_EQ(AMP_rec_setup(1, 3), 0);
        ASSERT_EQ(vlta_img_select_video_source(5, 0), 0);
        ASSERT_EQ(AMP_rec_cmd_203b(5, 0), 0);
        if (scene) fwh::board().dsp().set_scene(scene);
        if (preview) {
          ASSERT_EQ(AMP_config(1, 0x30000000u), 0);
          dcfcard::hmi_until(REC_PREVIEW, 10000);
          expose_whole_frame();
        }
        body();
        if (preview) {
          EXPECT_EQ(AMP_config(0, 0x30000000u), 0);
        }
      },
      o);
}

}  // namespace capboard
