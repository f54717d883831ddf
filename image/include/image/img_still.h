// Still-capture sequences and flash: the per-frame still step chosen by the
// sensor kind, shutter and flash setting, the "Snapshot" and "MYFLASH task"
// tasks with their interrupt handlers, and the raw-capture routines the
// sequences start, poll and finish with.
#pragma once

#include "kernel/itron.h"
#include "image/img_aaa.h"

// Hook slot 2: tasks, flags and handlers, once a run.
int img_still_capture_init(void);
// Hook slot 3: one frame of the capture; 1 when the capture is finished.
int img_still_capture_step(img_ctx_t* ctx, img_aaa_result_t* r);
// The flash trigger line's handler: fires the flash once per capture.
void img_flash_handler(void* arg);

// A capture the recorder holds busy, or whose picture never arrives, ends
// after this many frames as a finished one would.
constexpr UW IMG_STILL_HOLD_FRAMES = 300;
// Bursts take at most one picture per still exposure record.
constexpr UB IMG_STILL_MAX_BURST = 5;

// Raw capture progress: JPEG pictures / 2, finished, burst running.
struct img_raw_progress_t {
  UW pictures;
  UB finished, burst_running;
};
// Recorder command 0xba00202c with {kind, 0}: its answer.
int img_raw_capture_start(int kind);
int img_raw_capture_poll(img_raw_progress_t* out);
// The statistics frame record's burst-running byte.
UB img_frame_burst_running(void);
// 1 once another pipeline state was asked for during the running capture
// (even if a capture was asked for again after it): the capture is to end.
UB img_frame_capture_left(void);
// One frame of leaving pipeline state 5 (the step counter's frame): timer
// mode, sensor mode 16, the recorder's notice, and once leaving is asked
// for, timer mode, the video window and the commit of the new state.
int img_state5_exit_step(UW leaving);
// Back to the capture window and sensor mode of the pipeline mode.
int img_restore_video_window(void);
// The sensor mode of a pipeline mode of the camera's own (1, 3..6, 8..14,
// 16); -1 for the others.
int img_sensor_mode_of_pipeline(int pipeline_mode);

// The preflash (pipeline state 3), once a frame in the zoom task: flash
// line to output, the pulse (state 3 on slow clocks, state 4 with the CPU
// locked on 180 and 135 MHz), the three luma readings, the flashed tiles.
void preflash_step(void);
constexpr int IMG_PREFLASH_TILES = 96;
// The 96 tiles of 12 bytes the preflash copied at its last state.
const UB* img_preflash_tiles(void);

// Mode entry: the 3A set-up of a new mode and every kept pipeline record
// sent again (sensor input, gains, vignette, exposure, colour, tiles, tone
// curve, filters). Runs in the caller's task.
int img_pipeline_mode_setup(void);
// The picture a raw encode hands the recorder (0xba002032): output select,
// input format, resolution, luma and chroma DRAM addresses, pitches, height
// and width, as the recorder reads its picture-in-memory record.
struct img_raw_enc_param_t {
  UB output_select, input_format, resolution;
  UW luma, chroma;
  UH pitch, chroma_pitch, height, width;
};
// The kept raw encode record (its picture is the DSP's raw picture when the
// encode starts).
img_raw_enc_param_t& img_raw_enc_param(void);
// Frame n of a raw encode capture (1 the set-up, 3 the encode, 5 done):
// 1 when the capture is finished.
int img_raw_encode_step(UW n);

// What the tests read of a capture.
struct img_still_state_t {
  UB pics_left, strobe_pending, fired, use_strobe, flash50, exposure_frame;
  UW done, hold_frames, snap_count, irq_diff_ms;
  UB pulse_ms_setting;
  H snapshot_task, snapshot_flag, myflash_task, myflash_flag;
  UW myflash_armed;
};
void img_still_get_state(img_still_state_t* out);
// The flash pulse length in ms (0xff: 3 ms).
void img_still_set_pulse_len(UB ms);
// Test seam: the capture's pictures-left counter.
void img_still_set_pics_left(UB n);
// The interrupt-to-interrupt time the "Snapshot" task measured turns into
// the exposure frame (2 below 27 ms, else 3) and the shutter time.
UW img_still_snapshot_timing(UW diff_ms, UW base_time, UB* exposure_frame);
void img_still_reset(void);
// Timer 3 loaded (stopped) with the mechanical exposure of e's shutter index
// less the shutter's enable delay, at 108 counts per us; a later burst
// picture adds one frame, the ones between none. Returns the count.
UW mshutter_program_timer(const img_exposure_t& e);
// Test seam: what the raw-capture poll reads of the DSP (encode operation
// mode, encode state of stream 0, JPEG pictures, DSP still counter).
struct img_raw_reading_t {
  int op_mode, enc_state;
  UW jpeg_pics, still_counter;
};
using img_raw_source_fn = void (*)(img_raw_reading_t* out);
void img_still_set_raw_source(img_raw_source_fn fn);
// What the raw captures read of the DSP: the seam's reading when one is set.
void img_raw_read(img_raw_reading_t* out);
// The EXIF shooting values of the picture about to be taken: the sensor's
// exposure and the shot's ISO into its slot (a burst's shot total -
// remaining, 0-4), the lens and the settings into the record; 0.
int img_update_exif_info(void);
