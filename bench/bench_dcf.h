// The card of the benchmarks that name clips through DCF: drive D formatted
// by the firmware, the active drive, DCF configured with numbered names.
#pragma once

#include <cstdint>
#include <string>

#include "bench_card.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/registry.h"

namespace benchcard {

// In the firmware body, first: nullptr when the card is ready, else what
// failed.
inline const char* dcf_card(const std::string& img) {
  static const dcf_cfg0_t kCfg{nullptr, u"DCIM", u"MEDIA", u"MOVI"};
  settle_nand();
  if (!load(img)) return "the card did not come up";
  if (ff_format('D', "") < 0) return "ff_format of D: failed";
  std::uint32_t slot = 3;
  if (AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0) != 0 ||
      AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&kCfg)) != 0)
    return "DCF configuration failed";
  const int id = dmf_get_impl_id(dmf_active_drive, 2);
  dcf_config_t cfg{};
  if (mw_dmf_cmd(MW_DMF_GET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)) != 0) return "DCF configuration failed";
  cfg.flags &= ~0x10000u;  // numbered names
  if (mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)) != 0) return "DCF configuration failed";
  return nullptr;
}

}  // namespace benchcard
