/*
 * Moves a 16-bit gain towards a target or down to zero one step per call, works out that step from
 * a time code and the codec's frame time, and finds the table index for an energy. The functions
 * keep no state: the caller holds the gain and the done flag and passes both back.
 */
#include "audio/fade.h"

#include <algorithm>
#include <array>

namespace {

// Frame time in ms by rate group (48, 44.1, 32 kHz) and codec row.
constexpr std::array<std::array<UB, 8>, 3> kFrameMs = {{
    {21, 32, 21, 24, 42, 32, 42, 5},
    {23, 34, 23, 26, 46, 34, 46, 5},
    {32, 48, 32, 36, 64, 48, 63, 7},
}};

// Steps by the time code's coarse part (from 2).
constexpr std::array<UW, 14> kStep = {64, 43, 32, 26, 21, 18, 16, 14, 13, 12, 11, 10, 9, 9};

}  // namespace

// Power falls 1 dB per index: entry 10 is a tenth of full scale.
const UW audio_level_table[60] = {
    0x7fffffff, 0x65ac8c2e, 0x50c335d3, 0x4026e73c, 0x32f52cff, 0x287a26c4, 0x2026f30f, 0x198a1357, 0x144960c5,
    0x101d3f2d, 0x0ccccccd, 0x0a2adad1, 0x08138562, 0x066a4a53, 0x05188480, 0x040c3714, 0x0337184e, 0x028dcebc,
    0x0207567a, 0x019c8651, 0x0147ae14, 0x01044915, 0x00cec08a, 0x00a43aa2, 0x008273a6, 0x00679f1c, 0x00524f3b,
    0x00416179, 0x0033ef0c, 0x002940a2, 0x0020c49c, 0x001a074f, 0x0014acdb, 0x00106c43, 0x000d0b91, 0x000a5cb6,
    0x00083b20, 0x000689bf, 0x00053181, 0x00042010, 0x000346dc, 0x00029a55, 0x00021149, 0x0001a46d, 0x00014df5,
    0x00010945, 0x0000d2b6, 0x0000a760, 0x000084f3, 0x0000699b, 0x000053e3, 0x000042a2, 0x000034ee, 0x00002a0b,
    0x00002165, 0x00001a87, 0x00001512, 0x000010bd, 0x00000d4c, 0x00000a90,
};

// The sum is taken in UW so it cannot wrap past 0xffff before the clamp.
UH audio_fade_up(UH gain, UH step, UH target, UB* done) {
  if (*done) return target;
  const UH g = static_cast<UH>(std::min<UW>(UW{gain} + step, target));
  if (g >= target) *done = 1;
  return g;
}

UH audio_fade_down(UH gain, UH step, UB* done) {
  if (*done) return 0;
  const UH g = gain > step ? static_cast<UH>(gain - step) : 0;
  if (g == 0) *done = 1;
  return g;
}

UB audio_frame_ms(UB group, UB codec_row) {
  return group < kFrameMs.size() && codec_row < kFrameMs[0].size() ? kFrameMs[group][codec_row] : 0;
}

// kStep holds about 128/q. With v 0x100, target 0x7fff, group 0, row 0 and ratio 1, q is 4 and 32
// * 32767 * 21 >> 13 gives 2687.
UH audio_fade_step(UH v, UH target, UB group, UB codec_row, UB ratio) {
  if (v == 0 || v == 0xffff) return 0x7fff;
  const std::int64_t g = audio_frame_ms(group, codec_row), f = ratio, gain = target;
  std::int64_t word;
  if (v < 0x400) {
    unsigned q = v >> 6;
    if (q <= 1) return 0x7fff;
    word = ((kStep[q - 2] * gain * g * f) >> 13) - (v - q * 64);
  } else if (v < 0x1000) {
    unsigned q = v >> 8;
    word = ((kStep[q - 2] * gain * g * f) >> 15) - ((v - q * 256) >> 4);
  } else {
    word = f * g * 8;
  }
  return static_cast<UH>(word);
}

// The table falls as the index rises, so an entry above e moves the search up. Between two
// entries, either index may come back.
int audio_level_index(UW e) {
  const UW* t = audio_level_table;
  if (e == t[29]) return 29;
  int lo = e < t[29] ? 30 : 0, hi = e < t[29] ? 59 : 28;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (t[mid] == e) return mid;
    if (t[mid] > e) lo = mid + 1;
    else hi = mid - 1;
  }
  // Energies above full scale read 0 dB, not +1.
  return hi < 0 ? 0 : hi;
}
