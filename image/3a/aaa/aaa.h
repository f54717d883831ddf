// 3A frame control: what the image manager's 3A hook slots run.
#pragma once

#include "image/img_aaa.h"
#include "image/imgr.h"

// Slot 0: which 0 all, 1 AE, 2 AWB, 3 AF. Sets the three algorithm enable
// bytes and starts each enabled algorithm; 0.
int aaa_algo_init(int which);
// Slot 1: once per statistics frame; 0.
int aaa_algo_run(img_ctx_t* ctx, img_aaa_result_t* res);
// The noise and colour indices of an exposure (1/1024 EV of total gain).
int aaa_noise_index(const img_exposure_t& e);
int aaa_colour_index(const img_exposure_t& e);
// Video tone curves while no style table was loaded: the default curve into
// each style's empty curve of the table (the mode entry then sends it).
void iq_video_gamma_default(void);
// The 3A debug command (argv[1] "ae", "adj" or "awb"): 0 or -1.
int aaa_debug_command(int argc, const char* const* argv);
// Back to power-on state (tests).
void aaa_frame_reset(void);
