// The player's software CAVLC path: pictures of a clip that the DSP does not
// decode directly are queued by the demuxer as jobs; the CAVLD worker
// (dsp/cavlc.h) takes one per wake-up, runs the codec library's CAVLD
// transcoder on it and puts the result into a second bitstream ring that the
// DSP reads (decode source 0). Also the synchronous decode of step and scan,
// the trick-play skipping and the thumbnail variant that converts one
// picture in place in the decode object.
#pragma once

#include <cstdint>

// Prints the init line, clears the decoder context, creates the worker
// (once, its record from pool 1). 0.
int plyr_cavlc_init(void);
// Pool 1 buffers when absent: 1 scratch (128 KB), 2 wrap (64 KB), 3 working
// (40 KB) or, for the video player, 4 the 2560-byte job ring failed; 0.
int plyr_cavlc_alloc_buffers(void);
int plyr_cavlc_alloc_thumb_buffers(void);
// Once per open: the output object (size rounded down to 32 bytes, no
// descriptors); its id, the existing one on later calls, 0 on failure.
int plyr_cavlc_create_output(std::uint32_t size);
int plyr_cavlc_output_object(void);
// The input object: recorded in the worker, job ring and decoder reset. 0,
// or -1 without buffers or output.
int plyr_cavlc_setup(int obj);
// The thumbnail variant: obj is input and output (decoding in place).
int plyr_cavlc_thumb_setup(int obj);
// Deletes the output object and returns the buffers to pool 1.
int plyr_cavlc_release(void);
// Resets the decoder library's slice state.
int plyr_cavlc_reset(void);
// A restart: the worker stopped, its jobs dropped, the output ring emptied
// and the decoder's slice state reset (the input is flushed by the caller).
int plyr_cavlc_flush(void);
// 2: one wake-up in 8 decodes, 4: one in 4, 8: one in 2 (the next wake-up
// decodes first); any other mode decodes at every wake-up.
int plyr_cavlc_set_skip(int mode);
int plyr_cavlc_worker_start(void);
int plyr_cavlc_worker_stop(void);
// Synchronous decode with the worker stopped: rec[0] the input's release
// start, rec[2] the pictures wanted; decodes up to min(rec[2], 8) jobs (fewer
// after the fourth I slice) and answers rec[0] = the output ring's base,
// rec[1] its last byte written, rec[2] the jobs decoded. 0.
int plyr_cavlc_decode_now(std::uint32_t* rec);
// Thumbnail variant: converts the picture of size bytes at start (in the
// set-up object) in place; its new size in *out. -1, with nothing written,
// when the picture is refused or would not fit before the object's limit.
int plyr_cavlc_convert_in_place(std::uint32_t start, std::uint32_t size, std::uint32_t* out);

// Pictures refused since set-up (counted as decoder errors).
std::uint32_t plyr_cavlc_refused(void);
// The decoder's error total of a software-decoded clip: the DSP's own
// errors and the pictures refused before they reached it.
std::uint32_t plyr_cavlc_error_total(void);
// Test seam: the state back to power-on (nothing is released).
void plyr_cavlc_forget(void);
