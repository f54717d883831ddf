// The audio-video recording actions that the state machine runs and the
// shared recorder routines it calls: 0 done, -1 refused (state unchanged),
// -2 failed into the error state, -3 failed without a state word.
#pragma once

#include <cstdint>

#include "mw/kind_ops.h"
#include "mw/rec_mux.h"

int recavfctl_enter_preview(int instance);
int recavfctl_preview_to_still(int instance);
int recavfctl_still_capture(int instance, std::uint32_t opts);
int recavfctl_still_to_preview(int instance, std::uint32_t opts);
int recavfctl_mrecord_to_preview(int instance);
int recavfctl_mrecord_abort(int instance, int how);
int recavfctl_prerecord_to_preview(int instance);
int recavfctl_prerecord_to_mrecord(int instance);
int recavfctl_raw_picture(int instance);
int recavfctl_encode_picture(int instance);
int rec_setup_movie_recorder(int instance);
int rec_setup_pre_recording(int instance);
// Stops the preview; last_step gives the preview resource back.
int rec_preview_stop(int instance, bool last_step);
int rec_image_back_to_preview(int instance);
void rec_av_reset_for_test(void);
void rec_stm_reset_for_test(void);
// The audio-video instance's words the movie context reads and writes.
rec_mux_av_t* rec_av_mux_words(int instance);
