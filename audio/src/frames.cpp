// Frame tables of the audio codecs.
#include "audio/frames.h"

#include <array>

#include "audio/rate.h"

namespace {

constexpr std::array<audio_frame_info_t, 8> kEnc = {
    {{1024, 4096}, {1536, 3072}, {1024, 1536}, {1152, 2048}, {2048, 2048}, {1536, 1536}, {2041, 2048}, {240, 960}}};
// Rows 2, 4 and 5 differ from the encoder's.
constexpr std::array<audio_frame_info_t, 8> kDec = {
    {{1024, 4096}, {1536, 3072}, {2048, 2048}, {1152, 2048}, {2048, 1024}, {1536, 2560}, {2041, 2048}, {240, 960}}};
// 90 kHz ticks per frame: rate group (48000, 44100, 32000) x codec row.
constexpr std::array<std::array<UW, 8>, 3> kTicks = {{{1920, 3840, 1920, 2160, 3840, 2880, 3827, 450},
                                                      {2090, 4180, 2090, 2351, 4180, 3135, 4165, 490},
                                                      {2880, 5760, 2880, 3240, 5760, 4320, 5740, 675}}};

// The row is the high nibble of type: 0x20 gives row 2. A negative type becomes a large unsigned
// value, so it falls back to row 0 like types from 0x80 up.
std::size_t row(int type) {
  unsigned r = static_cast<unsigned>(type) >> 4;
  return r > 7 ? 0 : r;
}

}  // namespace

audio_frame_info_t audio_enc_frame_info(int type) { return kEnc[row(type)]; }
audio_frame_info_t audio_dec_frame_info(int type) { return kDec[row(type)]; }
std::uint32_t audio_enc_frame_bs_size(int type) { return kEnc[row(type)].bytes; }
std::uint32_t audio_dec_frame_bs_size(int type, int mode) { return mode == 1 ? 4096 : kDec[row(type)].bytes; }

UW audio_frame_ticks(int group, int type) {
  if (group < 0 || group > 2) group = 0;
  return kTicks[static_cast<std::size_t>(group)][row(type)];
}

// The ticks belong to the up-sampled rate, so the ratio stretches them to the real one: 24000 is
// group 0 with ratio 2, and type 0x20 gives 2 * 1920 = 3840.
UW audio_sync_limit(UW rate, int type) {
  audio_rate_entry_t e = audio_rate_lookup(rate);
  return e.ratio * audio_frame_ticks(e.group, type);
}
