// The image layer at its power-on state on a bare board: the sensor and
// lens drivers, the pending lists and the image manager reset; on the board
// the IDC started before body and the log drained after it.
#pragma once

#include <functional>

#include "fw_harness.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/pending.h"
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
