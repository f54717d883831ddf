/*
 * Picks the transform layout of each frame from the energy of its new samples and turns 2048
 * windowed samples into 1024 scaled spectral values. The window decision works one call ahead: an
 * attack found in the new input shapes the next call's sequence, which leaves room for a start
 * window. Pair alignment then settles the sequence and grouping that the transform uses, so it has
 * to run between the two. The delay line and the switching record carry over, so frames must
 * arrive once each and in order.
 */
#include "aacenc_filterbank.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "aacenc_fx.h"
#include "codec/codec.h"

#include "filterbank_tables.inc"

namespace {

using codec::sat32;

// Row a serves an attack in window a and puts that window in a group of its own; every row adds up
// to 8. Row 5, for example, splits the windows 3, 2, 1, 2, so window 5 stands alone.
constexpr std::int32_t kGrouping[8][4] = {{1, 3, 3, 1}, {1, 1, 3, 3}, {2, 1, 3, 2}, {3, 1, 3, 1},
                                          {3, 1, 1, 3}, {3, 2, 1, 2}, {3, 3, 1, 1}, {3, 3, 1, 1}};
// Indexed by the two channels' sequences. Start against stop gives 2, eight short, because no long
// shape has short slopes on both sides.
constexpr std::int32_t kSync[4][4] = {{0, 1, 2, 3}, {1, 1, 2, 2}, {2, 2, 2, 2}, {3, 2, 2, 3}};
constexpr std::int16_t kHpA = 24733;
constexpr std::int16_t kHpB = -16695;
constexpr std::int32_t kQuietLimit = 1953;
constexpr std::int64_t kKeep = 0x59999980;     // 0.7 in Q31
constexpr std::int64_t kTake = 0x26666680;     // 0.3
constexpr std::int64_t kAttackRatio = 0x0CCCCCD0;  // 0.1

// Folded input keeps 4 bits of room below the FFT's 2^27 limit; the
// transform of either size then stands 5 bits below the scale's contract,
// which the output normalisation takes back.
constexpr int kInputShift = 4;
constexpr int kContractGap = 5;

void single_groups(aacenc_block_switch_t* s) {
  s->group_count = 1;
  std::fill(std::begin(s->group_len), std::end(s->group_len), 0);
  s->group_len[0] = 1;
}

// Redundant sign bits of a 16-bit sample.
int norm16(std::int16_t v) { return codec::norm32(static_cast<std::int32_t>(v) * 65536); }

// DCT-IV of m values in place through an m/2-point FFT.
void dct4(std::int32_t* v, int m, std::int32_t* work) {
  const std::int16_t* tw = m == 1024 ? aacenc_dct4_twiddle_long : aacenc_dct4_twiddle_short;
  auto* c = reinterpret_cast<aacenc_cplx_t*>(work);
  auto* y = c + m / 2;
  for (int n = 0; n < m / 2; ++n) {
    const std::int32_t re = v[2 * n], im = v[m - 1 - 2 * n];
    const std::int16_t cs = tw[2 * n], sn = tw[2 * n + 1];
    // (re + i im) e^(-i a), conjugated for the FFT's positive exponent.
    c[n].re = codec::mul_32x16(re, cs) + codec::mul_32x16(im, sn);
    c[n].im = -(codec::mul_32x16(im, cs) - codec::mul_32x16(re, sn));
  }
  aacenc_fft(c, y, m / 2);
  for (int k = 0; k < m / 2; ++k) {
    const std::int32_t re = y[k].re, im = -y[k].im;
    const std::int16_t cs = tw[2 * k], sn = tw[2 * k + 1];
    // Even outputs fill v from the front and odd ones from the back. Overwriting v is possible
    // because the FFT result already lies in work.
    v[2 * k] = codec::mul_32x16(re, cs) + codec::mul_32x16(im, sn);
    v[m - 1 - 2 * k] = codec::mul_32x16(re, sn) - codec::mul_32x16(im, cs);
  }
}

// Folds n windowed samples z into n/2 values and transforms them.
void mdct_block(const std::int32_t* z, int n, std::int32_t* out, std::int32_t* work) {
  const int m = n / 2;
  // With the block cut into quarters a, b, c, d, this gives (-c reversed - d, a - b reversed), the
  // usual MDCT folding into a DCT-IV.
  for (int i = 0; i < m / 2; ++i) out[i] = -z[3 * m / 2 - 1 - i] - z[3 * m / 2 + i];
  for (int i = m / 2; i < m; ++i) out[i] = z[i - m / 2] - z[3 * m / 2 - 1 - i];
  dct4(out, m, work);
}

}  // namespace

// The bit describes the right half only, so a start window, which ends in the short sine slope,
// gives 0. It has to agree with the right-hand case of kbd_side in aacenc_mdct.
int aacenc_window_shape(std::int32_t ws) { return ws == AACENC_ONLY_LONG || ws == AACENC_LONG_STOP ? 1 : 0; }

void aacenc_window_decision(aacenc_block_switch_t* s, const std::int16_t* input, int stride) {
  s->prev_window_sequence = s->window_sequence;
  std::fill(std::begin(s->group_len), std::end(s->group_len), 0);
  // Read before the new energies are stored, so it belongs to the previous call's input, as does
  // the grouping taken from last_attack_index.
  s->max_window_energy = *std::max_element(std::begin(s->window_energy[1]), std::end(s->window_energy[1]));
  s->last_attack_index = s->attack_index;
  s->group_count = 4;
  for (int i = 0; i < 4; ++i) s->group_len[i] = kGrouping[s->last_attack_index & 7][i];
  std::memcpy(s->window_energy[0], s->window_energy[1], sizeof s->window_energy[0]);
  std::memcpy(s->filtered_energy[0], s->filtered_energy[1], sizeof s->filtered_energy[0]);

  std::int32_t x_prev = 0, y_prev = 0;
  for (int w = 0; w < 8; ++w) {
    std::int32_t energy = 0, filtered = 0;
    for (int i = 0; i < 128; ++i) {
      const std::int32_t x = input[(128 * w + i) * stride];
      // First-order high-pass, about y = 0.755 (x - x_prev) + 0.51 y_prev, with y held 16 bits
      // above the samples. A constant level dies away, so only changes count towards an attack.
      const std::int64_t fb = (static_cast<std::int64_t>(y_prev) * kHpB) >> 16;
      const std::int32_t inner = sat32(static_cast<std::int64_t>(kHpA) * x - static_cast<std::int64_t>(kHpA) * x_prev - fb);
      const std::int32_t y = codec::double_sat(inner);
      energy += (x * x) >> 7;
      const auto hi = static_cast<std::int16_t>(static_cast<std::uint32_t>(y) >> 16);
      filtered = sat32(static_cast<std::int64_t>(filtered) + ((static_cast<std::int64_t>(y) * hi) >> 23));
      x_prev = x;
      y_prev = y;
    }
    s->window_energy[1][w] = energy;
    s->filtered_energy[1][w] = filtered;
  }

  s->attack = 0;
  std::int32_t p = s->filtered_energy[0][7];
  std::int32_t largest = 0;
  for (int w = 0; w < 8; ++w) {
    const std::int64_t sm = (static_cast<std::int64_t>(s->smoothed_energy) * kKeep + static_cast<std::int64_t>(p) * kTake) >> 31;
    s->smoothed_energy = static_cast<std::int32_t>(sm);
    const std::int32_t f = s->filtered_energy[1][w];
    // An attack is a window with more than ten times the smoothed energy before it. Later hits
    // overwrite earlier ones, so the last one sets the index.
    if (sm < ((kAttackRatio * f) >> 31)) {
      s->attack = 1;
      s->attack_index = w;
    }
    p = f;
    largest = std::max(largest, f);
  }
  if (largest < kQuietLimit) s->attack = 0;
  if (s->attack == 0) {
    // An attack in window 7 of the previous call keeps short blocks on for one more call; clearing
    // last_attack ends the extension there.
    if (s->last_attack != 0 && s->last_attack_index == 7) s->attack = 1;
    s->last_attack = 0;
  } else {
    s->last_attack = 1;
  }

  s->window_sequence = s->next_window_sequence;
  s->next_window_sequence = s->attack ? AACENC_EIGHT_SHORT : AACENC_ONLY_LONG;
  // An isolated attack found in call n, before window 7, gives a start window in call n, eight
  // short in n + 1 and a stop window in n + 2.
  if (s->next_window_sequence == AACENC_EIGHT_SHORT) {
    if (s->window_sequence == AACENC_ONLY_LONG) s->window_sequence = AACENC_LONG_START;
    // A stop window ends in a long slope and cannot lead into short blocks, so the frame turns
    // short itself, with groups of 3, 3 and 2.
    if (s->window_sequence == AACENC_LONG_STOP) {
      s->window_sequence = AACENC_EIGHT_SHORT;
      s->group_count = 3;
      s->group_len[0] = 3;
      s->group_len[1] = 3;
      s->group_len[2] = 2;
      s->group_len[3] = 0;
    }
  } else if (s->window_sequence == AACENC_EIGHT_SHORT) {
    s->next_window_sequence = AACENC_LONG_STOP;
  }
}

void aacenc_window_pair_align(aacenc_block_switch_t* s0, aacenc_block_switch_t* s1, int channels, int sync) {
  if (channels != 2 || !sync) {
    aacenc_block_switch_t* ch[2] = {s0, s1};
    // The decision leaves a short-block grouping whatever the sequence, so long frames are put
    // back to one group here.
    for (int i = 0; i < channels && i < 2; ++i)
      if (ch[i]->window_sequence != AACENC_EIGHT_SHORT) single_groups(ch[i]);
    return;
  }
  const std::int32_t ws = kSync[s0->window_sequence & 3][s1->window_sequence & 3];
  s0->window_sequence = ws;
  s1->window_sequence = ws;
  if (ws == AACENC_EIGHT_SHORT) {
    aacenc_block_switch_t* from = s1->max_window_energy < s0->max_window_energy ? s0 : s1;
    aacenc_block_switch_t* to = from == s0 ? s1 : s0;
    to->group_count = from->group_count;
    std::memcpy(to->group_len, from->group_len, sizeof to->group_len);
  } else {
    single_groups(s0);
    single_groups(s1);
  }
}

int aacenc_mdct(std::int16_t* delay, const std::int16_t* input, int stride, std::int32_t* spectrum,
                std::int32_t* scale, std::int32_t ws, std::int32_t* scratch) {
  // 2048 transform samples: the delay line, then 448 new samples.
  std::int16_t frame[2048];
  std::memcpy(frame, delay, sizeof(std::int16_t) * kAacencDelayLine);
  for (int i = 0; i < 448; ++i) frame[kAacencDelayLine + i] = input[i * stride];
  // The frame is copied out first because this overwrites the line. The next frame starts 1024
  // samples later: the last 576 old samples, then all 1024 new ones.
  std::memmove(delay, delay + 1024, sizeof(std::int16_t) * 576);
  for (int i = 0; i < 1024; ++i) delay[576 + i] = input[i * stride];

  const bool is_short = ws == AACENC_EIGHT_SHORT;
  const int limit = is_short ? 8 : 11;
  int from = 0, to = 2048;
  switch (ws) {
    case AACENC_LONG_START: to = 1600; break;
    case AACENC_LONG_STOP: from = 448; break;
    case AACENC_EIGHT_SHORT: from = 448, to = 1600; break;
    default: break;
  }
  // Headroom is measured only where the window is nonzero, so a loud sample under a zero part
  // costs no precision.
  int h = limit;
  for (int i = from; i < to; ++i) h = std::min(h, norm16(frame[i]));

  // Window value of sample i in Q15 (32768 stands for a flat 1).
  const auto window = [ws](int i) -> std::int32_t {
    const bool left = i < 1024;
    const int j = left ? i : 2047 - i;  // distance from the outer edge
    const bool kbd_side = left ? (ws == AACENC_ONLY_LONG || ws == AACENC_LONG_START)
                               : (ws == AACENC_ONLY_LONG || ws == AACENC_LONG_STOP);
    if (kbd_side) return aacenc_kbd_long[j];
    if (j < 448) return 0;
    if (j < 576) return aacenc_sine_short[j - 448];
    return 32768;
  };
  std::int32_t* z = scratch;
  std::int32_t* work = scratch + 2048;
  const auto windowed = [h](std::int32_t w, std::int16_t x) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(w) * (static_cast<std::int32_t>(x) * (1 << h))) >>
                                     kInputShift);
  };
  if (!is_short) {
    for (int i = 0; i < 2048; ++i) z[i] = windowed(window(i), frame[i]);
    mdct_block(z, 2048, spectrum, work);
  } else {
    for (int w = 0; w < 8; ++w) {
      const std::int16_t* x = frame + 448 + 128 * w;
      for (int i = 0; i < 256; ++i)
        z[i] = windowed(aacenc_sine_short[i < 128 ? i : 255 - i], x[i]);
      mdct_block(z, 256, spectrum + 128 * w, work);
    }
  }

  std::int64_t e = 0;
  for (int k = 0; k < 1024; ++k) e += codec::mul_hi(spectrum[k], spectrum[k]);
  const std::int32_t energy = codec::double_sat(sat32(e));
  // One shift of the spectrum takes two bits of energy headroom, hence the halving; the second
  // bound keeps the scale from going below 0. For a short frame with h = 3 and 6 spare energy
  // bits, g = min(3, 10) = 3 and the scale is 8 + 5 - 3 - 3 = 7.
  const int g = std::min(codec::norm32(energy) / 2, limit - h + kContractGap);
  for (int k = 0; k < 1024; ++k) spectrum[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(spectrum[k]) << g);
  *scale = limit + kContractGap - h - g;
  return 0;
}
