// Silent audio frames for the muxers: allocate and load at open, free at
// close.
#pragma once

#include "kernel/itron.h"

typedef struct audio_silent_req_t {
  void* frame;  // written: the frame
  UB codec;     // 0x20 AAC, 0x50 AC-3, 0x60 ADPCM
  UB slot;      // channel slot 0, 1 or 2
  UW rate;
} audio_silent_req_t;

// 0, or -1 when no block is available.
int audio_silent_bs_alloc(void);
// The frame's size in bytes with req->frame set, or -1 (no block, an
// unsupported rate, codec or slot, no such file, a file over the block's
// 2048 bytes, a failed read).
int audio_silent_bs_load(audio_silent_req_t* req);
void audio_silent_bs_free(void);
