// Output conditioning slots and the beep block fill (postprocess).
#include "codec/postproc.h"

#include <algorithm>

audio_postproc_t audio_postproc_cfg;

namespace {

using codec::pair_left;
using codec::pair_make;
using codec::pair_right;

audio_postproc_t& P = audio_postproc_cfg;

void set_ports(int slot, std::uint32_t** in, std::uint32_t** in2, std::uint32_t** out) {
  P.in_port[slot] = in;
  P.in2_port[slot] = in2;
  P.out_port[slot] = out;
}

// Each half times a Q15 gain; gains above 0x7FFF would leave the 16-bit
// range, so the result is clamped.
std::int16_t scale(std::int16_t x, std::uint32_t gain) {
  return codec::clamp16((static_cast<std::int32_t>(x) * static_cast<std::int32_t>(gain)) >> 15);
}

std::uint32_t scale_pair(std::uint32_t w, std::uint32_t gain) {
  return pair_make(scale(pair_left(w), gain), scale(pair_right(w), gain));
}

// Half the saturated sum of two samples, rounded down, then scaled.
std::uint32_t average_pair(std::uint32_t a, std::uint32_t b, std::uint32_t gain) {
  const auto avg = [](std::int16_t x, std::int16_t y) {
    return static_cast<std::int16_t>(codec::add_sat(x * 0x4000, y * 0x4000) >> 15);
  };
  return scale_pair(pair_make(avg(pair_left(a), pair_left(b)), avg(pair_right(a), pair_right(b))), gain);
}

// Weighted sum of two blocks, pair by pair; without a second block the
// first is copied.
void mix_blocks(int slot, std::uint16_t w1, std::uint16_t w2) {
  const std::uint32_t* a = *P.in_port[slot];
  const std::uint32_t* b = *P.in2_port[slot];
  std::uint32_t* out = *P.out_port[slot];
  for (std::uint32_t i = 0; i < P.input_pairs; ++i) {
    if (b == nullptr) {
      out[i] = a[i];
      continue;
    }
    const auto mix = [&](std::int16_t x, std::int16_t y) {
      return codec::mix_q15(x, static_cast<std::int16_t>(w1), y, static_cast<std::int16_t>(w2));
    };
    out[i] = pair_make(mix(pair_left(a[i]), pair_left(b[i])), mix(pair_right(a[i]), pair_right(b[i])));
  }
}

std::uint16_t beep_gain() { return postproc::kBeepVolume[std::min<std::uint32_t>(P.param[15], 8)]; }

}  // namespace

void audio_postproc_init(void) {
  codec_version_set(&P.version, "1404", CODEC_REPOSITORY_ROOT "postprocess/ARM_9");
  set_ports(0, &P.input_block, nullptr, &P.output_block);
  P.countdown = P.trim_mode == 2 ? static_cast<std::int32_t>(P.active_period) : 0;
  P.held_pair = 0;
}

void audio_postproc_mix2_setup(void) {
  set_ports(1, &P.output_block, &P.second_stream, &P.output_block);
  // Both weights from the selected pair, so the mix is the crossfade the
  // index names even when nothing else sets the second.
  const auto& pair = postproc::kCrossfade[std::min<std::uint32_t>(P.param[1], 7)];
  P.weight[0] = pair[1];
  P.weight[1] = pair[0];
}

void audio_postproc_mix_setup(void) { set_ports(15, &P.output_block, &P.beep_block, &P.output_block); }

void audio_postproc_trim(void) {
  const std::uint32_t* in = *P.in_port[0];
  std::uint32_t* out = *P.out_port[0];
  std::uint32_t written = 0;
  for (std::uint32_t i = 0; i < P.input_pairs; ++i) {
    const std::uint32_t x = in[i];
    if (P.trim_mode == 2) {
      if (P.merge_pending) {
        out[written++] = average_pair(P.held_pair, x, P.gain);
        P.merge_pending = 0;
        P.countdown = static_cast<std::int32_t>(P.active_period);
      } else if (P.countdown > 0) {
        out[written++] = scale_pair(x, P.gain);
        --P.countdown;
      } else {
        P.active_period = P.period;
        P.held_pair = x;
        P.merge_pending = 1;
      }
    } else if (P.trim_mode == 1) {
      if (P.countdown > 0) {
        out[written++] = scale_pair(x, P.gain);
        --P.countdown;
      } else {
        P.active_period = P.period;
        P.countdown = static_cast<std::int32_t>(P.period);
        out[written++] = average_pair(P.held_pair, x, P.gain);
        out[written++] = scale_pair(x, P.gain);
      }
      P.held_pair = x;
    } else {
      out[written++] = scale_pair(x, P.gain);
    }
  }
  P.output_pairs = static_cast<std::uint16_t>(written);
}

void audio_postproc_mix2(void) { mix_blocks(1, P.weight[0], P.weight[1]); }

void audio_postproc_mix(void) { mix_blocks(15, 0x7FFF, beep_gain()); }

void audio_postproc_gain(beep_play_state_t* s) {
  const std::uint32_t gain = beep_gain();
  const std::int16_t* src = s->source[s->set][s->entry];
  const bool stereo = s->channels[s->set][s->entry] == 2;
  const std::uint32_t total = stereo ? s->source_samples / 2 : s->source_samples;
  const std::uint32_t remaining = total > s->position ? total - s->position : 0;
  const std::uint32_t n = s->block_frames;
  std::uint32_t* out = s->block;

  const auto frame = [&](std::uint32_t f) {
    const std::int16_t* p = src + (stereo ? 2 * f : f);
    return stereo ? pair_make(scale(p[1], gain), scale(p[0], gain)) : pair_make(scale(p[0], gain), scale(p[0], gain));
  };

  std::uint32_t produced = 0, passed = 0;
  if (s->rate_mode == 0) {
    // Each source frame f times; the last repetition is cut at the block end.
    const std::uint32_t f = std::max<std::uint32_t>(s->factor, 1);
    const std::uint64_t want = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(f) * remaining);
    while (produced < want) {
      const std::uint32_t w = frame(s->position + passed++);
      for (std::uint32_t r = 0; r < f && produced < want; ++r) out[produced++] = w;
    }
  } else {
    // One source frame of every f; a tail shorter than f makes no frame
    // and ends the source.
    const std::uint32_t f = s->factor >= 2 && s->factor <= 4 ? s->factor : 1;
    produced = std::min(n, remaining / f);
    for (std::uint32_t k = 0; k < produced; ++k) out[k] = frame(s->position + k * f);
    passed = produced * f;
    if (remaining - passed < f) passed = remaining;
  }
  for (std::uint32_t k = produced; k < n; ++k) out[k] = 0;
  s->frames_produced = static_cast<std::uint16_t>(produced);
  s->position += passed;
  if (s->position >= total) s->done = 1;
}
