// Until the SBR/PS stage is linked in, no SBR decoder opens and every frame
// is output from the core alone.
#include "aacdec_sbr_if.h"

void* sbrdec_open(std::int32_t, std::int32_t, std::int8_t, std::int32_t) { return nullptr; }

int sbrdec_decode_frame(void*, const sbrdec_payload_list_t*, std::int32_t*, std::int32_t*, std::int8_t, std::int32_t,
                        int) {
  return 2;
}

void sbrdec_reset_static(void) {}
