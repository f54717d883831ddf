// PS state at open: nothing kept from an earlier stream.
#include <cstring>

#include "psdec_internal.h"

int psdec_open(ps_dec_t* ps) {
  std::memset(ps, 0, sizeof *ps);
  psdec_hybrid_init(ps);
  for (auto& g : ps->trans_gain) g = 0x7FFFFFFF;
  return 0;
}
