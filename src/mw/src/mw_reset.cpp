// Power-on state of the middleware's static records, for the reset code.
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_usb.h"
#include "mw/async_op.h"
#include "mw/dmf.h"
#include "mw/dpof.h"
#include "mw/editor.h"
#include "mw/ext.h"
#include "mw/impl_tables.h"
#include "mw/fmt.h"
#include "mw/index.h"
#include "mw/monitor.h"
#include "mw/pending.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "mw/resource.h"
#include "mw/stream.h"
#include "mw/util.h"

// Puts the middleware's shared records back to their start values and has the modules clear
// theirs; ids such as the async manager's queue and task are only zeroed, so mw_async_op_start has
// to run again before operations are queued.
void mw_reset(void) {
  mw_registry = mw_registry_t{};
  amp_ids = amp_ids_t{};
  // These start values are not zero, so an empty initializer would not do; keep the list equal to
  // the definition in registry.cpp.
  amp_mon_ids = amp_mon_ids_t{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, -1};
  mw_system_reset_for_test();
  mw_resource_reset_for_test();
  mw_async_op_reset_for_test();
  mw_editor_reset_for_test();
  mw_recorder_reset_for_test();
  mw_ext_reset_for_test();
  mw_dpof_reset_for_test();
  mw_index_reset_for_test();
  mw_monitors_reset_for_test();
  mw_stream_reset_for_test();
  amp_wrappers_reset_for_test();
  AMP_dmf_reset_for_test();
  dmf_front_reset();
  dmf_dcf_reset();
  dmf_avchd_reset();
  tplist_reset();
  mw_usb_reset_for_test();
  mw_util_reset();
  fmt_reset();
  AMP_free_space_cache_reset();
  mw_pending_reset_all();
}
