// Input conditioning (preprocess).
#include "codec/preproc.h"

#include <algorithm>
#include <iterator>

// Shared state of the whole stage: the control steps take energy from audio_preproc_noise, not
// from audio_preproc_level, so measure_noise has to run before them on each block.
audio_preproc_t audio_preproc_cfg;
audio_level_meas_t audio_preproc_level;
audio_level_meas_t audio_preproc_noise;
audio_agc_t audio_preproc_agc;

namespace {

audio_preproc_t& P = audio_preproc_cfg;
audio_agc_t& G = audio_preproc_agc;

constexpr int kTaps = 64;
// The filter history: a ring with a masked index instead of shifting.
alignas(256) std::int32_t ring[kTaps];
// Slot the next sample goes into. It lives across audio_preproc_lpf calls so that the filter runs
// on over block borders; only the setup resets it.
unsigned ring_pos;

// Samples sit in the low half of a word: low sign-extends it (0xFFFF gives -1), word puts it back
// with a zero high half.
std::int16_t low(std::uint32_t w) { return static_cast<std::int16_t>(w & 0xFFFFu); }
std::uint32_t word(std::int32_t sample) { return static_cast<std::uint16_t>(sample); }

void set_ports(int slot) {
  // The ports hold addresses of the block pointers, so a block pointer changed after set-up is
  // picked up by the next call.
  P.in_port[slot] = &P.input_block;
  P.in2_port[slot] = nullptr;
  P.out_port[slot] = &P.output_block;
  P.frames_written = 0;
}

// Energy of the noise record as the control steps see it.
std::uint32_t noise_energy() {
  const auto& m = audio_preproc_noise;
  // Each mean is halved before the addition, which gives the average of both channels. A negative
  // result becomes 0, since as unsigned it would read as very loud.
  const std::int32_t e = m.channels == 2 ? codec::add_sat(m.mean_left >> 1, m.mean_right >> 1)
                                          : (m.channel_select == 0 ? m.mean_right : m.mean_left);
  return static_cast<std::uint32_t>(std::max(e, 0));
}

// Mean and peak of the doubled squares per channel over segments of 512 frames, two words a frame.
// No segments leaves all four results at zero.
void measure(audio_level_meas_t& m, bool level) {
  m.mean_left = m.peak_left = m.mean_right = m.peak_right = 0;
  if (m.segments == 0) return;
  const std::uint32_t segments = std::min<std::uint32_t>(m.segments, 8);
  const std::int64_t w = preproc::kSegmentWeight[segments - 1];
  std::int32_t* mean[2] = {&m.mean_left, &m.mean_right};
  std::int32_t* peak[2] = {&m.peak_left, &m.peak_right};
  const std::uint32_t* in = m.input;
  for (std::uint32_t s = 0; s < segments; ++s) {
    std::int32_t sum[2] = {0, 0};
    for (int f = 0; f < 512; ++f, in += 2) {
      for (int c = 0; c < 2; ++c) {
        const std::int32_t x = low(in[c]);
        // Full scale needs the 64-bit product: -32768 gives 2^31, one more than 32 bits hold.
        const std::int32_t e = codec::sat32(2 * static_cast<std::int64_t>(x) * x);
        *peak[c] = std::max(*peak[c], e);
        // Dividing by 512 before summing makes the sum the segment's mean and keeps it in range.
        // Small samples vanish: 15 gives 450 >> 9 = 0, 16 gives 512 >> 9 = 1.
        sum[c] = codec::add_sat(sum[c], e >> 9);
      }
    }
    for (int c = 0; c < 2; ++c) {
      const auto part = static_cast<std::int32_t>((sum[c] * w) >> 16);
      *mean[c] = level ? codec::add_sat(*mean[c], codec::double_sat(part)) : *mean[c] + part;
    }
  }
}

// Resize is possible when every frame to insert or remove fits the block.
bool resize_fits(std::uint32_t n, std::uint32_t m, std::uint32_t period) {
  if (period == 0) return false;
  const std::uint64_t r = n > m ? n - m : m - n;
  // Copies needed between changes. Shrinking 10 frames to 8 with period 3 needs 1 first frame, 2 *
  // 2 merged and 1 * 2 between, 7 in all, so it fits. The caller rules out n == m first, as r - 1
  // would wrap.
  const std::uint64_t between = (r - 1) * (period - 1);
  return n > m ? 1 + 2 * r + between <= n : 2 + between <= n;
}

std::uint32_t average(std::uint32_t a, std::uint32_t b) {
  // The factor 32767 keeps the sum inside 32 bits but rounds down: two samples of 1000 give
  // 65534000 >> 16 = 999.
  return word(codec::add_sat(low(a) * 32767, low(b) * 32767) >> 16);
}

// A frame, both words, with the high halves cleared.
void put_frame(std::uint32_t* out, std::uint32_t o, std::uint32_t l, std::uint32_t r) {
  out[2 * o] = l;
  out[2 * o + 1] = r;
}
void copy_frame(std::uint32_t* out, std::uint32_t o, const std::uint32_t* in, std::uint32_t i) {
  put_frame(out, o, in[2 * i] & 0xFFFFu, in[2 * i + 1] & 0xFFFFu);
}
void average_frame(std::uint32_t* out, std::uint32_t o, const std::uint32_t* in, std::uint32_t i) {
  // Reads frames i and i + 1. Both averages are ready before put_frame stores anything, so the
  // output frame may overlay either of them.
  put_frame(out, o, average(in[2 * i], in[2 * i + 2]), average(in[2 * i + 1], in[2 * i + 3]));
}

}  // namespace

void audio_preproc_init(void) {
  codec_version_set(&P.version, "1403", CODEC_REPOSITORY_ROOT "preprocess/ARM_9");
  set_ports(0);
}

void audio_preproc_reset(void) { set_ports(1); }

void audio_preproc_lpf_setup(void) {
  set_ports(12);
  std::fill(std::begin(ring), std::end(ring), 0);
  ring_pos = 0;
}

void audio_preproc_agc_setup(const audio_agc_t* params) {
  G = params != nullptr ? *params : audio_agc_t{};
  // Only the running state is cleared; index keeps the value from params, which is where the gain
  // starts.
  G.hold = G.quiet = G.loud_count = G.quiet_count = G.energy = 0;
}

void audio_preproc_attenuate(void) {
  const std::uint32_t* in = *P.in_port[0];
  std::uint32_t* out = *P.out_port[0];
  P.other_count = P.count;
  for (std::uint32_t s = 0; s < P.count; s += 2) {
    for (std::uint32_t c = 0; c < 2; ++c)
      out[s + c] = word(codec::double_sat(low(in[s + c]) * static_cast<std::int32_t>(P.gain)) >> 16);
  }
}

void audio_preproc_boost(void) {
  const std::uint32_t* in = *P.in_port[0];
  std::uint32_t* out = *P.out_port[0];
  P.other_count = P.count;
  for (std::uint32_t s = 0; s < 2u * (P.count / 2u); ++s) out[s] = word(codec::clamp16(2 * low(in[s])));
}

void audio_preproc_lpf(void) {
  const std::uint32_t* in = *P.in_port[12];
  std::uint32_t* out = *P.out_port[12];
  // audio_preproc_resize takes other_count as its input length and count as the length to reach;
  // while both stay equal it only copies.
  P.other_count = P.count;
  for (std::uint32_t f = 0; f < P.count; ++f) {
    const unsigned newest = ring_pos;
    // Only the left word is filtered, and the result goes to both. The shift is done unsigned
    // because the sample may be negative.
    ring[newest] = static_cast<std::int32_t>(static_cast<std::uint32_t>(low(in[2 * f])) << 16);
    ring_pos = (ring_pos + 1) & (kTaps - 1);
    std::int64_t acc = 0;
    // k = 0 is the newest sample. The unsigned difference wraps and the mask brings it back:
    // newest 2 and k 5 give slot 61. This needs kTaps to be a power of two.
    for (int k = 0; k < kTaps; ++k)
      acc += static_cast<std::int64_t>(preproc::lowpass(k)) * ring[(newest - static_cast<unsigned>(k)) & (kTaps - 1)];
    const std::uint32_t y = word(codec::double_sat(static_cast<std::int32_t>(acc >> 32)) >> 16);
    put_frame(out, f, y, y);
  }
}

void audio_preproc_measure_level(void) { measure(audio_preproc_level, true); }
void audio_preproc_measure_noise(void) { measure(audio_preproc_noise, false); }

void audio_preproc_agc_quiet(void) {
  const std::uint32_t e = G.energy = noise_energy();
  if (e < G.gate_threshold) {
    ++G.quiet_count;
    G.loud_count = 0;
    // Each further quiet_limit quiet calls take the index down one more step, until floor_index.
    if (G.quiet_count >= G.quiet_limit) {
      G.quiet = 1;
      if (G.index > G.floor_index) --G.index;
      G.quiet_count = 0;
    }
  } else if (G.quiet) {
    ++G.loud_count;
    G.quiet_count = 0;
    if (G.loud_count >= G.loud_limit) {
      // The index climbs one step per loud_limit loud calls, and quiet ends one round after the
      // target is reached. From index 3 to target 5 with limit 2, that is the sixth call.
      if (G.index >= G.target_index) {
        G.index = G.target_index;
        G.quiet = 0;
      } else {
        ++G.index;
      }
      G.loud_count = 0;
    }
  }
}

void audio_preproc_agc_level(void) {
  const std::uint32_t e = G.energy = noise_energy();
  // While quiet is set, audio_preproc_agc_quiet owns the index; reloading hold delays the first
  // step here after quiet ends.
  if (G.quiet) {
    G.hold = G.hold_reload;
    return;
  }
  if (G.hold != 0) {
    --G.hold;
    return;
  }
  // Index arithmetic in 64 bits: steps never wrap past the bounds.
  const std::int64_t index = G.index;
  std::int64_t next = index;
  if (e > G.high_threshold) {
    next = std::max<std::int64_t>(index - G.down_step, G.min_index);
  } else if (e >= G.band_threshold) {
    // Steps towards the target from either side without crossing it: index 10, step 3, target 8
    // gives 8, not 7.
    next = index > G.target_index ? std::max<std::int64_t>(index - G.down_step, G.target_index)
                                  : std::min<std::int64_t>(index + G.up_step, G.target_index);
  } else if (e > G.gate_threshold) {
    next = std::min<std::int64_t>(index + G.up_step, G.max_index);
  }
  G.index = static_cast<std::uint32_t>(next);
  G.hold = G.hold_reload;
}

void audio_preproc_resize(void) {
  const std::uint32_t* in = *P.in_port[1];
  std::uint32_t* out = *P.out_port[1];
  const std::uint32_t n = P.other_count, m = P.count;
  if (n == m || !resize_fits(n, m, P.period)) {
    // Equal counts, or a period that cannot place every change: the frames
    // that both sides hold are copied unchanged.
    const std::uint32_t k = std::min(n, m);
    if (in != out)
      for (std::uint32_t f = 0; f < k; ++f) copy_frame(out, f, in, f);
    P.frames_written = k;
    return;
  }
  std::uint32_t changes = n > m ? n - m : m - n;
  std::uint32_t countdown = 0;
  if (n > m) {
    // Shrink forwards: output never passes input, so it may overlay it.
    std::uint32_t i = 0, o = 0;
    copy_frame(out, o++, in, i++);
    while (i < n) {
      if (changes != 0 && countdown == 0) {
        average_frame(out, o++, in, i);
        i += 2;
        --changes;
        countdown = P.period - 1;
      } else {
        copy_frame(out, o++, in, i++);
        // Counts only while changes remain; a zero countdown then takes the branch above, so it
        // cannot wrap.
        if (changes != 0) --countdown;
      }
    }
    P.frames_written = o;
  } else {
    // Stretch backwards from the last frame, for the same reason.
    std::uint32_t o = m - 1;
    // Signed, because cur reaches -1 once frame 0 is copied.
    std::int64_t cur = n - 1;
    copy_frame(out, o, in, static_cast<std::uint32_t>(cur--));
    while (o != 0) {
      --o;
      if (changes != 0 && countdown == 0) {
        // The new frame goes between cur and cur + 1, and cur stays put, so the output gains a
        // frame. For 4 to 6 with period 3, averages land at outputs 4 and 1.
        average_frame(out, o, in, static_cast<std::uint32_t>(cur));
        --changes;
        countdown = P.period - 1;
      } else {
        copy_frame(out, o, in, static_cast<std::uint32_t>(cur--));
        if (changes != 0) --countdown;
      }
    }
    P.frames_written = m;
  }
}
