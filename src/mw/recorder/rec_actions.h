// The audio-video recording actions that the state machine runs and the
// shared recorder routines it calls: 0 done, -1 refused (state unchanged),
// -2 failed into the error state, -3 failed without a state word.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/kind_ops.h"
#include "mw/rec_mux.h"
#include "sys/printk.h"

int recavfctl_enter_preview(int instance);
int recavfctl_preview_to_still(int instance, std::uint32_t opts);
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
// Stops the preview and gives its resource back.
int rec_preview_stop(int instance);
// The image manager back to its preview (confirmed by instance bit 0x2).
int rec_image_back_to_preview(int instance);
// Re-applies the settings after a change outside the recorder: the input
// (sensor window, encoder rates, movie time base) and, while a preview
// runs, the preview window sent to the DSP (after any PIV, when asked).
constexpr std::uint32_t REC_REAPPLY_INPUT = 1, REC_REAPPLY_PREVIEW = 2, REC_REAPPLY_WAIT_PIV = 4;
int rec_av_reapply(int instance, std::uint32_t what);
// The actions as the state machine calls them.
typedef struct rec_av_actions {
  int (*enter_preview)(int instance);
  int (*preview_to_still)(int instance, std::uint32_t opts);
  int (*still_capture)(int instance, std::uint32_t opts);
  int (*still_to_preview)(int instance, std::uint32_t opts);
  int (*mrecord_to_preview)(int instance);
  int (*mrecord_abort)(int instance, int how);
  int (*prerecord_to_preview)(int instance);
  int (*prerecord_to_mrecord)(int instance);
  int (*raw_picture)(int instance);
  int (*encode_picture)(int instance);
  int (*setup_movie_recorder)(int instance);
  int (*setup_pre_recording)(int instance);
  int (*preview_stop)(int instance);
  int (*image_back_to_preview)(int instance);
} rec_av_actions_t;
extern const rec_av_actions_t rec_av_actions;
// Test seam: the state machine runs these actions (null: the firmware's).
void rec_av_set_actions(const rec_av_actions_t* actions);
// Free-space check before a movie: 1 pass, 0 refused.
int rec_check_movie_space(int track_mode, int instance);
// Bounds of the stop's waits: encoder stop attempts 1 ms apart, and the mux
// side's idle flags.
constexpr int REC_STOP_ATTEMPTS = 1000;
constexpr std::uint32_t REC_MUX_IDLE_WAIT_MS = 10000;
// Pause and resume of a running movie: 0, or -1 refused (stopping, not
// encoding, or too little space to resume; the recording stays paused).
int rec_pause_movie_recorder(int instance, std::uint32_t split_mode);
int rec_resume_movie_recorder(int instance);
void rec_av_reset_for_test(void);
void rec_stm_reset_for_test(void);
// The audio-video instance's words the movie context reads and writes.
rec_mux_av_t* rec_av_mux_words(int instance);
// A {slot, mode} request of the processing-function tables: -1 for a slot
// of 4 or above (printed as what's), 1 for a mode of `modes` or above
// (printed), 0 when it may be applied.
int rec_proc_request_check(const std::uint32_t* r, const char* what, std::uint32_t modes);
// The post-processing tables of a still recorder: a function table into the
// first free of four slots (its index, or -1), and a {slot, mode 0-2} request.
int rec_postproc_register(const void* (&funcs)[4], const void* table);
int rec_postproc_enable(std::uint8_t (&modes)[4], std::uint8_t* any, const std::uint32_t* r);
// A kind's instance record from the HEAP (`size` bytes, not constructed)
// and its event flag, created with `bits` set: nullptr after the message of
// what failed.
void* rec_kind_alloc(std::uint32_t size, std::uint32_t bits, std::int16_t* flag, const char* alloc_msg,
                     const char* flag_msg);
// The next raw picture of the raw object (the one registered for the raw
// encode): its descriptor's address when the descriptor's size field is
// neither 0 nor the end mark, else 0xdeadbeef (none, or no raw object).
std::uint32_t rec_peek_raw_picture(void);
// Waits for all `bits` of an instance flag and takes them: the kernel's answer.
ER rec_inst_wait(std::int16_t flag, std::uint32_t bits, TMO timeout_ms);

// The kind mutex held for a scope (none before the kind's init made it).
class RecKindLock {
 public:
  explicit RecKindLock(std::int16_t mutex) : mutex_(mutex) {
    if (mutex_ > 0) loc_mtx(mutex_);
  }
  ~RecKindLock() {
    if (mutex_ > 0) unl_mtx(mutex_);
  }
  RecKindLock(const RecKindLock&) = delete;
  RecKindLock& operator=(const RecKindLock&) = delete;

 private:
  std::int16_t mutex_;
};

// The single instance of a kind that has one (index 0), taken for a
// pipeline under the kind mutex: 0, or -1 with `busy_msg` when taken.
template <class Inst>
int rec_kind_create(Inst* inst, std::int16_t mutex, int pipe, const char* busy_msg) {
  RecKindLock lock(mutex);
  if (inst == nullptr || inst->used) {
    printk("%s", busy_msg);
    return -1;
  }
  inst->used = 1;
  inst->index = 0;
  inst->pipe = static_cast<std::uint8_t>(pipe);
  return 0;
}

// Gives the instance back under the kind mutex: `clear` resets what a new
// user must not find (the flag and the pool live as long as the kind).
template <class Inst, class Clear>
int rec_kind_release(Inst* inst, std::int16_t mutex, int instance, const char* null_msg, Clear clear) {
  RecKindLock lock(mutex);
  if (inst == nullptr || instance != 0) {
    printk("%s", null_msg);
    return -1;
  }
  clear(*inst);
  inst->used = 0;
  return 0;
}
