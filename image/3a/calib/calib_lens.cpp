// The image side's lens calibration request: the kind (1 auto focus, 2 iris,
// 3 mechanical shutter) and the descriptor {u16 size, u32 area address} of
// the site's data area.
#include <algorithm>

#include "calib/calib_store.h"
#include "flash_layout.h"
#include "image/sensor.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {
img_calib_lens_fn g_routine = nullptr;
}

void img_calib_lens_set_routine(img_calib_lens_fn fn) { g_routine = fn; }

int img_calib_lens(int kind, UB* desc) {
  if (desc == nullptr) return -1;
  if (g_routine != nullptr) return g_routine(kind, desc);
  const UW size = flash_le::get16(desc), addr = flash_le::get32(desc + 2);
  UB* area = size != 0 && addr != 0 ? static_cast<UB*>(dram_ptr(addr)) : nullptr;
  lens_info_t lens{};
  lens_get_info(&lens);
  // The fixed lens (0x80) supports no kind; the motor lenses' focus and
  // shutter routines are not in this build either.
  printk("[CAL]lens 0x%x: calibration kind %d not supported", lens.b3, kind);
  if (area != nullptr) area[0] = 2;
  return -1;
}
