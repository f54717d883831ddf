// The polyphase synthesis filter bank shared by every layer: 32 subband
// samples of a channel become 32 PCM samples.
#include <cmath>
#include <cstring>

#include "codec/codec.h"
#include "mpegdec_internal.h"

namespace mpegdec {
namespace {

// The standard's synthesis window D[0..256] in units of 2^-16; the rest
// follows from the prototype's symmetry (D[512 - i] = -D[i], but where i
// is a multiple of 64, D[512 - i] = D[i]).
constexpr std::int32_t kHalfWindow[257] = {
    0,      -1,     -1,     -1,     -1,     -1,     -1,     -2,     -2,     -2,     -2,     -3,     -3,     -4,
    -4,     -5,     -5,     -6,     -7,     -7,     -8,     -9,     -10,    -11,    -13,    -14,    -16,    -17,
    -19,    -21,    -24,    -26,    -29,    -31,    -35,    -38,    -41,    -45,    -49,    -53,    -58,    -63,
    -68,    -73,    -79,    -85,    -91,    -97,    -104,   -111,   -117,   -125,   -132,   -139,   -147,   -154,
    -161,   -169,   -176,   -183,   -190,   -196,   -202,   -208,   213,    218,    222,    225,    227,    228,
    228,    227,    224,    221,    215,    208,    200,    189,    177,    163,    146,    127,    106,    83,
    57,     29,     -2,     -36,    -72,    -111,   -153,   -197,   -244,   -294,   -347,   -401,   -459,   -519,
    -581,   -645,   -711,   -779,   -848,   -919,   -991,   -1064,  -1137,  -1210,  -1283,  -1356,  -1428,  -1498,
    -1567,  -1634,  -1698,  -1759,  -1817,  -1870,  -1919,  -1962,  -2001,  -2032,  -2057,  -2075,  -2085,  -2087,
    -2080,  -2063,  2037,   2000,   1952,   1893,   1822,   1739,   1644,   1535,   1414,   1280,   1131,   970,
    794,    605,    402,    185,    -45,    -288,   -545,   -814,   -1095,  -1388,  -1692,  -2006,  -2330,  -2663,
    -3004,  -3351,  -3705,  -4063,  -4425,  -4788,  -5153,  -5517,  -5879,  -6237,  -6589,  -6935,  -7271,  -7597,
    -7910,  -8209,  -8491,  -8755,  -8998,  -9219,  -9416,  -9585,  -9727,  -9838,  -9916,  -9959,  -9966,  -9935,
    -9863,  -9750,  -9592,  -9389,  -9139,  -8840,  -8492,  -8092,  -7640,  -7134,  6574,   5959,   5288,   4561,
    3776,   2935,   2037,   1082,   70,     -998,   -2122,  -3300,  -4533,  -5818,  -7154,  -8540,  -9975,  -11455,
    -12980, -14548, -16155, -17799, -19478, -21189, -22929, -24694, -26482, -28289, -30112, -31947, -33791, -35640,
    -37489, -39336, -41176, -43006, -44821, -46617, -48390, -50137, -51853, -53534, -55178, -56778, -58333, -59838,
    -61289, -62684, -64019, -65290, -66494, -67629, -68692, -69679, -70590, -71420, -72169, -72835, -73415, -73908,
    -74313, -74630, -74856, -74992, 75038};

std::int32_t g_window[512];      // Q30
std::int32_t g_matrix[64][32];   // cos((16 + i)(2k + 1) pi / 64), Q30
bool g_ready = false;

// A 64-bit sum of products that damaged input can carry past the range
// stops at its limit, so the clamp below still sees which side it left.
inline void add_sat64(std::int64_t& acc, std::int64_t p) {
  if (__builtin_add_overflow(acc, p, &acc)) acc = p > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

void synth_tables_init() {
  if (g_ready) return;
  for (int i = 0; i <= 256; ++i) g_window[i] = kHalfWindow[i] * 16384;
  for (int i = 1; i < 256; ++i) g_window[512 - i] = (i % 64 == 0 ? 1 : -1) * g_window[i];
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 32; ++k)
      g_matrix[i][k] = static_cast<std::int32_t>(
          std::lround(std::cos((16 + i) * (2 * k + 1) * M_PI / 64.0) * 1073741824.0));
  g_ready = true;
}

void synth_reset(Synth& s) {
  std::memset(s.v, 0, sizeof s.v);
  s.offset = 1;
}

void synth_slot(Synth& s, const Slot& in, int ch, std::uint32_t* out, bool mono) {
  // Channel 0 opens a new slot; channel 1 fills the same one.
  if (ch == 0) s.offset = (s.offset + 15) & 15;
  std::int32_t* v = s.v[ch][s.offset];
  for (int i = 0; i < 64; ++i) {
    std::int64_t acc = 0;
    for (int k = 0; k < 32; ++k) add_sat64(acc, static_cast<std::int64_t>(in[static_cast<std::size_t>(k)]) * g_matrix[i][k]);
    v[i] = codec::sat32(acc >> 30);
  }
  // Slot k back is vector (offset + k) mod 16: U takes the first 32 of the
  // even ones and the last 32 of the odd ones.
  for (int j = 0; j < 32; ++j) {
    std::int64_t sum = 0;
    for (int i = 0; i < 8; ++i) {
      const std::int32_t* even = s.v[ch][(s.offset + 2 * i) & 15];
      const std::int32_t* odd = s.v[ch][(s.offset + 2 * i + 1) & 15];
      add_sat64(sum, static_cast<std::int64_t>(g_window[64 * i + j]) * even[j]);
      add_sat64(sum, static_cast<std::int64_t>(g_window[64 * i + 32 + j]) * odd[32 + j]);
    }
    const std::int64_t hi = sum >> 32;
    const std::int16_t pcm = hi >= (std::int64_t{1} << 27)    ? std::int16_t{32767}
                             : hi < -(std::int64_t{1} << 27) ? std::int16_t{-32768}
                                                              : static_cast<std::int16_t>(sum >> 44);
    const auto u = static_cast<std::uint16_t>(pcm);
    if (mono) out[j] = u | std::uint32_t{u} << 16;
    else if (ch == 0) out[j] = (out[j] & 0xFFFF0000u) | u;
    else out[j] = (out[j] & 0xFFFFu) | std::uint32_t{u} << 16;
  }
}

}  // namespace mpegdec
