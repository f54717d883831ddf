// Neighbours of the DSP interface that are not in this firmware yet: the
// audio services' start on arming and the software CAVLC encode task. Each
// placeholder prints one line and records the call.
#pragma once

#include <cstdint>

void ain_start_on_arm(void);
void aout_start_on_arm(std::uint32_t latest_pts);
// The codec library's CAVLC coder (a pass-through: the picture is copied as
// it is) and the player's CAVLD decode step.
void cavlc_init(void);
void cavlc_encode(void);
void cavld_player_step(void);
int vin_restart(void);
void vin_reset(void);

// Calls recorded since the last reset, by name.
unsigned dsp_pending_calls(const char* name);
void dsp_pending_reset(void);
