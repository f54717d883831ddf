// The module's static records, reachable for the tests.
#pragma once

#include <cstdint>

#include "aacenc_instance.h"
#include "aacenc_transport.h"

struct aacenc_module_t {
  aacenc_handle_t* handle;
  std::uint32_t frame_count;
  std::uint32_t reconfig_period;
  aacenc_transport_t* transport;
};

aacenc_module_t* aacenc_module(void);
aacenc_outbuf_t* aacenc_frame_descriptor(void);
const std::uint32_t* aacenc_memory_sizes(void);
std::int32_t aacenc_buffer_fullness(aacenc_handle_t* h);
void aacenc_reconfigure(void);

// Back to program start: clears the handle, the module's counters, the frame
// descriptor and the configuration record (test programs that run whole).
void aacenc_reset_statics(void);
