// PS state at open: nothing kept from an earlier stream.
#include <cstring>

#include "psdec_internal.h"

// Lays the delay lines over the caller's memory areas, which must outlive the state, and brings
// them and the filters to their starting values.
void psdec_bind(ps_dec_t* ps, const ps_areas_t& areas) {
  ps->allpass_ring = reinterpret_cast<std::int32_t(*)[kPsRingLen][2]>(areas.b);
  ps->hyb_delay = reinterpret_cast<std::int32_t(*)[kPsHybridTaps][2]>(areas.b + kPsRingBands * kPsRingLen * 2);
  ps->delay14 = reinterpret_cast<std::int32_t(*)[14][2]>(areas.overlap);
  ps->delay1 = reinterpret_cast<std::int32_t(*)[2]>(areas.overlap + kPsDelay14Bands * 14 * 2);
  ps->allpass_hyb = reinterpret_cast<std::int32_t(*)[kPsRingLen][2]>(areas.c);
}

int psdec_open(ps_dec_t* ps, const ps_areas_t& areas) {
  std::memset(ps, 0, sizeof *ps);
  psdec_bind(ps, areas);
  // Has to follow psdec_bind: it writes through the pointers that the memset above cleared.
  psdec_clear_delays(ps);
  psdec_hybrid_init(ps);
  for (auto& g : ps->trans_gain) g = 0x7FFFFFFF;
  return 0;
}
