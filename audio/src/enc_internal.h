// What the capture modules (AIN, AENC) and the encode-side API share inside
// the audio service.
#pragma once

#include <cstdint>

#include "audio/api.h"
#include "audio/audio.h"

namespace audio_enc {

constexpr int kBlocks = 16;

// A PCM block's description, AIN to AENC through the pair's frame
// information queue (28 bytes of the pair's pool).
struct PcmDesc {
  UW index;     // PCM block index
  UW captured;  // blocks captured before it
  UW stamp;     // capture start stamp
  UW addr;      // DRAM address of the block
  UW samples;   // frames in the block
  UW duration;  // captured milliseconds after it
  UB codec;
};
static_assert(sizeof(PcmDesc) <= 28, "a frame information block is 28 bytes");

// The encode flow memory: 16 PCM blocks and the capture area.
struct Flow {
  void* pcm[kBlocks];
  UW pcm_bytes;   // bytes of one PCM block
  UW raw_stride;  // bytes of one raw capture buffer
};
Flow& flow();

// Frames of a block's raw buffer reserved for drift correction: the
// set-up's own maximum. More would not leave the audio heap room for an
// AC-3 capture beside a playing beep's ring.
inline UW drift_room(UW block) { return block >> AUDIO_ENC_DRIFT_SHIFT; }

// Input frames one block of `block` frames is decimated from: kind 1 keeps
// two frames of three, kinds 2 and 3 one of three, kind 0 all.
inline UW raw_frames(UW block, UB kind) {
  switch (kind) {
    case 1: return (block * 3 + 1) / 2;
    case 2: case 3: return block * 3;
    default: return block;
  }
}
// The input frame that output frame j of a block is taken from.
inline UW raw_frame_of(UW j, UB kind) {
  switch (kind) {
    case 1: return j / 2 * 3 + j % 2 * 2;
    case 2: case 3: return j * 3;
    default: return j;
  }
}

const audio_module_def_t* ain_def();
const audio_module_def_t* aenc_def();
// Forgets both records (service start).
void ain_reset_record();
void aenc_reset_record();

// Polls `done` every `ms` up to `times` times: 0 once it holds, 1 after.
template <typename Done>
int poll_until(Done done, int times, int ms) {
  for (int i = 0; i < times; ++i) {
    if (done()) return 0;
    dly_tsk(ms);
  }
  return done() ? 0 : 1;
}

UB module_state(int slot);
void put_le32(std::uint8_t* p, UW v);

}  // namespace audio_enc
