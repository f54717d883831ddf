// What the decode modules (ADEC, AOUT) and the decode-side API share inside
// the audio service.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "audio/dec.h"
#include "enc_internal.h"

namespace audio_dec {

constexpr int kSlots = 16;

// A decoded buffer's description, ADEC to AOUT through the pair's frame
// information queue (28 bytes of the pair's pool).
struct FrameInfo {
  UW w0;    // first descriptor word
  UW pts;   // PTS of the PCM buffer
  UW data;  // encoded frame address
  UW pcm;   // DRAM address of the PCM buffer
  UW size;
  UW type;  // 1: a repeated frame
  UB end;   // the last buffer of the stream
};
static_assert(sizeof(FrameInfo) <= 28, "a frame information block is 28 bytes");

// The decode flow memory: 16 PCM buffers (stereo pair words) and AOUT's 16
// output buffers.
struct Flow {
  void* pcm[kSlots];
  UW pcm_bytes;
  std::uint8_t* out_base;  // first output buffer (8-byte aligned)
  UW out_stride;
  std::uint8_t* bs_work;   // the sound player's 8 KB bitstream work block
};
constexpr UW kBsWork = 0x2000;
Flow& flow();
bool flow_held();

const audio_module_def_t* adec_def();
const audio_module_def_t* aout_def();
void adec_reset_record();
void aout_reset_record();
void dec_flow_reset();
// AOUT after every message: `ran` false when its tables refused it or its
// request flag was down (0x5402 and a refused beep still end the beep).
void aout_after(const audio_msg_t* msg, bool ran);
// Where the end of a beep alone returns AOUT to.
void aout_set_beep_return(UB state);
// Gives the boot-up beep's blocks back (its chain has ended).
void bootup_beep_release();

// Beep handlers of AOUT and its stage 15.
// Forgets the beep's buffers of an earlier power-on (service start).
void beep_reset_record();
void beep_alone(const audio_msg_t* m);
void beep_progress(const audio_msg_t* m);
void beep_end(const audio_msg_t* m);
void beep_mix(const audio_msg_t* m);
void beep_mix_stage(std::uint8_t* out);
void beep_refused();

// ADEC's side that AOUT reads: synchronised to video.
bool adec_synced();
// Puts the decoded sound's rate on the output clock and AOUT's rate fields
// (its played time counts at it); answers the rate the chip runs at.
UW output_apply_rate(UW rate);

// Holds a module's mutex for a scope (nothing before the service start).
class ModuleLock {
 public:
  explicit ModuleLock(int slot);
  ~ModuleLock();
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

 private:
  ID mtx_;
};

}  // namespace audio_dec
