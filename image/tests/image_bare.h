// The image layer at its power-on state on a bare board: the sensor and
// lens drivers, the pending lists and the image manager reset; on the board
// the IDC started before body and the log drained after it.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "dsp/iavobj.h"
#include "fw_harness.h"
#include "image/img_aaa.h"
#include "image/img_dzoom.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/pending.h"
#include "soc/soc.h"
#include "sys/idc.h"
#include "sys/pending.h"

inline fwh::Run image_on_bare(unsigned services, const std::function<void()>& body) {
  sensor_reset_driver();
  lens_reset_driver();
  pending_reset();
  mw_pending_reset_all();
  imgr_reset();
  return fwh::run_bare(services, [&] {
    idc_init();
    body();
    fwh::drain_log();
  });
}

// image_on_bare with the OV2710 initialised in mode 0 and its model's
// register log cleared before body.
inline fwh::Run image_on_sensor(unsigned services, const std::function<void()>& body) {
  return image_on_bare(services, [&] {
    ASSERT_EQ(sensor_init(0), 0);
    fwh::board().soc().idc().sensor().clear_log();
    body();
  });
}

// The board's strobe line wired to GPIO 9 (bank 0); the other entries kept.
inline void image_wire_strobe_on_gpio9() {
  sensor_board_wiring w{};
  sensor_get_board_wiring(&w);
  w.entry[0][0] = 0;
  w.entry[0][1] = 9;
  sensor_set_board_wiring(&w);
}

// A bare board with the image manager and the pending lists reset, the
// IAV pool (8 MiB) and the statistics buffers ready before body.
inline fwh::Run image_on_stat_pools(unsigned services, const std::function<void()>& body) {
  return fwh::run_bare(services, [&] {
    imgr_reset();
    mw_pending_reset();
    ASSERT_EQ(iav_mpl_init(8u << 20), 0);
    ASSERT_EQ(img_stat_buffers_init(), 0);
    body();
  });
}

// The zoom's jobs forgotten and the pipeline running (state 1/1, frame 6)
// with every statistics block and the 3A enabled.
inline void image_dzoom_pipeline_running() {
  dzoom_jobs_reset();
  img_ctx.pipeline_state = img_ctx.pipeline_substate = 1;
  img_ctx.step_counter = 6;
  for (int k = 0; k < 4; ++k) img_ctx.stat_enables[k] = 1;
  img_ctx.aaa_any_enabled = 1;
}
