// The sound recorder kind (rec_sound_ops): its state and the messages its
// handlers take.
#pragma once

#include <cstdint>

// The recording state of the kind (0 idle).
constexpr std::uint8_t REC_SOUND_STATE = 9;
// Mux manager messages: arm the sound context; audio frames ready {count}.
constexpr std::uint32_t REC_SOUND_MSG_START = 0x40030031u;
constexpr std::uint32_t REC_SOUND_MSG_DATA = 0x50000006u;
// Ends a context still armed at the stop (no sound came): no file.
constexpr std::uint32_t REC_SOUND_MSG_RELEASE = 0x40030016u;

typedef struct rec_sound_view {
  std::uint8_t state;
  std::uint8_t codec;
  std::uint32_t rate, channels;
  std::uint32_t limit_mb;
  std::uint32_t format_id;
  char16_t extension[5];
  std::uint32_t stream_id;
} rec_sound_view_t;
int rec_sound_view(int instance, rec_sound_view_t* out);
void rec_sound_reset_for_test(void);
