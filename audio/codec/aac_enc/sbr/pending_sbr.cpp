// The SBR/PS encoder is not in this build: no configuration finds a tuning
// row, so modes 1 and 3 open with 6.
#include "aacenc_sbr.h"

int sbr_config_check(std::int32_t, std::int32_t, std::int32_t, std::int32_t in_rate, std::int32_t* core_rate) {
  if (core_rate != nullptr) *core_rate = in_rate / 2;
  return 0;
}
