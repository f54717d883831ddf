// The external audio codec path: a compressed stream that arrives already
// coded on the digital input (IEC 61937 bursts in the low halves of the I2S
// receiver's words) is captured by a ring of receive buffers and each burst
// becomes one frame of the recorder's audio-encode IAV object, without
// decoding. Driven by commands 0x700-0x706 to its own task.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// States of the external codec module.
#define EXTAUD_ST_IDLE 0
#define EXTAUD_ST_SETUP 1
#define EXTAUD_ST_READY 2
#define EXTAUD_ST_STREAM 3
#define EXTAUD_ST_STOP 4
#define EXTAUD_ST_ERROR 5
#define EXTAUD_ST_STATUS 6

#define EXTAUD_I2S_RX_FIFO 0x6000a080u
#define EXTAUD_DEFAULT_BUFFERS 8
#define EXTAUD_MAX_BUFFERS 32
#define EXTAUD_DEFAULT_FRAMES 256  // frames (two raw words each) a receive buffer

// The recording's set-up of the external path, filled by the caller.
typedef struct extaud_setup_t {
  UW rate;           // 0: 48000
  UB format;         // codec type the bursts carry (0x50 AC-3)
  UB channels;       // 0: 2
  UB host_port;      // 1: the host-port receiver (not fitted here: refused)
  UB buffers;        // receive buffers (0: EXTAUD_DEFAULT_BUFFERS, 2..EXTAUD_MAX_BUFFERS)
  UW buffer_frames;  // frames a receive buffer (0: EXTAUD_DEFAULT_FRAMES)
  UW frame_size;     // bytes of one frame slot of the object (a whole burst fits)
  UW obj;            // the audio-encode IAV object
} extaud_setup_t;

// The module record (tests and dumps).
typedef struct extaud_record_t {
  UB state, next_state;
  UB started, read_index, filled, setup_failed;
  UB n;              // receive buffers
  UB route;          // 1 the I2S receiver, 0 the host port
  UB input_present;  // bit 0 of the last status tick
  UH status;
  UB desc_held;
  UW frames;         // frames committed since the stream began
  UW rate, format, channels;
  UW notify_n, countdown, notify_bytes;
  UW buffer_frames;
  UW dma_source;
  UW obj, out_queue;
  UW frame_size;
  UW parsed;         // receive buffers parsed or skipped since the ring started
  UW lost;           // receive buffers the DMA overwrote before they were parsed
  UW words;          // IEC words examined since the stream began
  UW truncated;      // payload bytes of bursts longer than a frame slot
} extaud_record_t;
extaud_record_t* extaud_record(void);

// ---- control calls (caller's task)
// Copies the set-up, applies the rate, takes the buffers, arms the status
// tick and sends 0x700. 0, or -1 (nothing sent) for a refused set-up or
// memory that could not be had.
int aenc_ext_setup(const extaud_setup_t* setup);
void aenc_ext_start(void);            // 0x701: the receive ring starts
int aenc_ext_restart_prepare(void);   // waits for ready: 0, or 1 after 1 s
void aenc_ext_restart_run(void);      // 0x702: streaming
void aenc_ext_stop_1(void);           // 0x703: the ring stops
int aenc_ext_stop_2(void);            // waits for ready: 0, or 1 after 1 s
// 0x704: back to idle; the buffers are released once the module is idle
// (never under a running DMA) and the status tick disarmed. 0, or 1 when
// idle was not reached within 1 s (the buffers are kept).
int aenc_ext_stop_3(void);
void aenc_ext_reset(void);            // 0x706
int aenc_ext_wait_state(UB state);    // polls 100 x 10 ms: 0 reached, 1 not
// 0x50000006 {code, n, bytes} to queue every n frames (0: none).
void aenc_ext_set_output_queue(int queue, std::uint32_t n);
void extaud_get_state(UB* out);
// The I2S route's DMA source and the recording's rate (before the set-up).
void extaud_setup_rate(void);

// ---- memory
// 0, or -1 with nothing held (bit 0x200 of the module's error word).
int audio_extcodec_mem_alloc(void);
void audio_extcodec_mem_free(void);

// ---- the service's side
struct audio_module_def_t;
namespace audio_ext {
const audio_module_def_t* extaud_def();
void extaud_reset_record();
}  // namespace audio_ext
