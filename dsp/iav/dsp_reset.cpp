// Power-on state of every static record of the DSP interface: a new run
// must not reach the rings, pools or flags of the last one.
#include "dsp/reset.h"

#include "dsp/cavlc.h"
#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp/transport.h"
#include "dsp/ucld.h"
#include "dsp/vout.h"
#include "dsp/vout_dev.h"
#include "dsp/vout_dsp.h"
#include "pending_neighbours.h"

void dsp_reset(void) {
  dsp_cmd_transport_reset();
  iav_msg_reset();
  iavobj_power_on();
  ucld_reset();
  dsp_cmd_state_reset();
  vout_hw_power_on();
  vout_dev_power_on();
  vout_dsp_power_on();
  dsp_core_reset();
  dsp_api_reset();
  dsp_pending_reset();
  cavlc_reset();
}
