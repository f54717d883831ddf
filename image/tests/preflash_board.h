// The preflash's bare board: the OV2710 model in mode 0, an optional strobe
// on GPIO 9, pipeline mode 1 with AE on, the edges of pin 9 noted in
// virtual time; the video exposure the preflash starts from and its frames.
#pragma once

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_aaa.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "sim/sim.h"
#include "soc/gpio.h"
#include "soc/soc.h"

struct PreflashEdge {
  sim::Time at;
  bool level;
};

inline fwh::Run preflash_on_board(unsigned services, bool strobe,
                                  const std::function<void(std::vector<PreflashEdge>&)>& body) {
  return image_on_sensor(services, [&] {
    if (strobe) image_wire_strobe_on_gpio9();
    std::vector<PreflashEdge> edges;
    fwh::board().soc().gpio(0).watch([&edges](int pin, bool level) {
      if (pin == 9) edges.push_back({sim::now(), level});
    });
    img_set_cur_mode(1);
    img_ctx.aaa_enable[0] = 1;
    body(edges);
    sensor_set_board_wiring(nullptr);
  });
}

// The video exposure the preflash starts from (shutter 1012, AGC 40), then
// its first frame (state 1: the 1/60 s exposure).
inline void preflash_start() {
  const img_exposure_t video{7, 1012, 40, 0, 1024, 0, 0};
  ASSERT_EQ(img_set_exposure(1, &video), 0);
  img_ctx.pipeline_state = 3;
  img_ctx.pipeline_substate = 3;
  img_ctx.step_counter = 0;
  img_frame_step(img_ctx.frame_tag);
}

// One frame as the two tasks run it: the zoom task's step first (it runs
// above the Image Manager), then the frame step.
inline void preflash_frame() {
  preflash_step();
  img_frame_step(img_ctx.frame_tag);
}
