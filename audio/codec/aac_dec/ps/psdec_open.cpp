// PS state at open: nothing kept from an earlier stream.
#include <cstring>

#include "psdec_internal.h"

int psdec_open(ps_dec_t* ps) {
  std::memset(ps, 0, sizeof *ps);
  return 0;
}
