// Neighbours of the DSP interface that are not in this firmware yet: the
// audio services' start on arming and the software CAVLC encode task. Each
// placeholder prints one line and records the call.
#pragma once

#include <cstdint>

void ain_start_on_arm(void);
void aout_start_on_arm(std::uint32_t latest_pts);
int cavlc_enc_enabled(void);
int cavlc_send_msg(int mode, std::uint32_t count);
int vin_restart(void);
void vin_reset(void);

// Calls recorded since the last reset, by name.
unsigned dsp_pending_calls(const char* name);
void dsp_pending_reset(void);
