// AC3_ENC entries and core: per block the input filter, transient detector
// and transform; per frame rematrixing, exponent segments and strategies,
// dynamic range words, the snr offset search over bap histograms, the skip
// distribution, the packing of the syncframe and its two CRCs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "../common/ac3_common.h"
#include "ac3enc_internal.h"
#include "codec/ac3_dec.h"
#include "codec/ac3_enc.h"

// Turns interleaved 16-bit samples into AC-3 syncframes of six 256-sample blocks, one stream at a
// time. The entries keep the parameters and choose the frame size; encode then runs its stages in
// a fixed order, passing results through the shared frame record and the carved work memory. Bit
// counts are predicted before anything is written: the offset search relies on them, and the
// packer checks that it wrote exactly that many. Set-up must come first and the bit rate after it,
// because set-up clears the rate. Filter, overlap, transient and level histories carry over
// between frames.
ac3_enc::audio_codec_cfg_t ac3enc_cfg;

namespace ac3e {

namespace {

using codec::add_sat;
using codec::mul_q31;
using codec::norm32;
using codec::sat32;

constexpr int kBlocks = 6;
constexpr int kMaxCh = 2;
constexpr unsigned kTailBits = 18;  // auxdatae, crcrsv, crc2

// Bit allocation parameters sent in block 0.
constexpr unsigned kSdcycod = 2, kFdcycod = 1, kSgaincod = 1, kDbpbcod = 2, kFloorcod = 7, kFgaincod = 4;

// Bits of an ungrouped mantissa, indexed by bap. Baps 1, 2 and 4 hold 0 because a whole group
// shares one code of 5 or 7 bits. Bap 5 sends 15 levels in 4 bits; from bap 6 on the value is a
// two's complement fraction.
constexpr std::uint8_t kAsymBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// Work memory layout (bytes from work_mem).
constexpr std::size_t kExpOff = 0;                  // exponent area, 6144
constexpr std::size_t kMaskOff = 3072;              //   masks follow the exponents
// Area 1 serves twice: for 256 filtered samples during analysis, then for the packed frame. The
// largest frame the rate tables admit, 448 kbit/s at 32 kHz, is 1344 words or 2688 bytes, exactly
// one area, so packing stops where the baps it still reads begin.
constexpr std::size_t kAnaOff = 6144;               // three analysis areas of 2688
constexpr std::size_t kBapOff = kAnaOff + 2688;     //   baps in areas 2 and 3
constexpr std::size_t kCountOff = kAnaOff + 3 * 2688;
constexpr std::size_t kPsdOff = kCountOff + 1024;   // allocation area, 6144
constexpr std::size_t kCoefOff = kPsdOff + 6144;    // coefficient area, 12288
static_assert(kCoefOff + 12288 == kAc3EncWorkBytes);
static_assert(kMaskOff + kBlocks * kMaxCh * ac3::kBands * 2 <= kAnaOff);
static_assert(kBapOff + kBlocks * kMaxCh * 256 <= kCountOff);

// Transient high-pass sections per fscod: c0..c4 of section 1, then 2.
constexpr std::int32_t kHp[3][2][5] = {
    {{0x32820000, 0x17E10000, 0x2CD1FFFF, static_cast<std::int32_t>(0xD3680000), 0x2CD1FFFF},
     {0x40C60000, 0x47D40001, 0x3B160001, static_cast<std::int32_t>(0xC6A2FFFF), 0x3B160001}},
    {{0x2D9E0000, 0x1477FFFF, 0x2A810001, static_cast<std::int32_t>(0xD5C10000), 0x2A810001},
     {0x3AD10000, 0x45740000, 0x38AD0000, static_cast<std::int32_t>(0xC9480000), 0x38AD0000}},
    {{0x18250000, 0x09A80000, 0x2111FFFF, static_cast<std::int32_t>(0xDF540000), 0x2111FFFF},
     {0x1ECB0000, 0x3DBE0000, 0x2E000000, static_cast<std::int32_t>(0xD5240000), 0x2E000000}}};
// Q15 factors for 1, 2 and 4 segments per block: a peak must exceed about 10, 13 and 20 times the
// one before it to ask for short transforms.
constexpr std::int32_t kBlkswThr[3] = {3277, 2458, 1638};
// The same test with weaker ratios, about 2.5, 4 and 6.7 times. It marks blocks that deserve fresh
// exponents without switching the transform.
constexpr std::int32_t kStrongThr[3] = {13107, 8192, 4915};
// High-passed peaks below this, about 50 steps of a 16-bit sample, cannot trigger either flag, so
// faint noise does not switch blocks.
constexpr std::int32_t kQuietPeak = 0x0032002D;

// Dynamic range constants.
constexpr std::int32_t kLevelTop = 0x1D42A5A1;

// What a channel carries from block to block and across frames. Blocks must be analysed in time
// order, since each call reads these values and then overwrites them.
struct ChanHistory {
  std::int32_t dc = 0;                     // input filter state
  std::array<std::int32_t, 256> prev{};    // previous block's filtered samples
  std::int32_t prev_peak = 0, prev_energy = 0;
  std::array<std::array<std::int32_t, 4>, 2> hp{};  // x1, x2, y1, y2 per section
  std::array<std::int32_t, 3> last_seg{};  // last segment peak of 1, 2 and 4 segments
  bool prev_blksw = false;
};

// Levels here grow as the signal gets quieter, a step of 1/48 in Q31 for each halving of energy.
// Both followers therefore start at the quiet end, where no cut is applied.
struct DrcState {
  std::int32_t tracker = kLevelTop, smooth = kLevelTop;
  std::uint32_t hold = 0;
  bool fall = false;
};

// Everything decided for one frame, rebuilt from defaults at the start of encode. Arrays are
// indexed by block first, then by channel, programme or band.
struct Frame {
  unsigned fscod = 0, acmod = 0, nch = 0, frmsizecod = 0, words = 0, bits = 0, words58 = 0;
  bool drc = false, drc2 = false;
  unsigned chbwcod = 0, endmant = 0;
  std::array<std::array<bool, kMaxCh>, kBlocks> blksw{}, strong{}, quiet{};
  std::array<std::array<std::int32_t, kMaxCh>, kBlocks> peak{}, energy{};
  std::array<std::array<unsigned, kMaxCh>, kBlocks> shift{}, expstr{}, gainrng{};
  std::array<std::array<bool, 4>, kBlocks> remat{};
  std::array<bool, kBlocks> rematstr{};
  std::array<std::array<std::uint16_t, 2>, kBlocks> dynrng{};
  std::array<std::uint16_t, 2> compr{};
  // The smallest level is the loudest block of programme 1. With range control off it keeps this
  // start value, which the result record reports as 255.
  std::int32_t min_level = 0x7FFF;
  unsigned hdr_bits = 0;
  // Predicted bits per block: side information, mantissas, and the skip field with its length. The
  // packer's own counts must agree with them.
  std::array<unsigned, kBlocks> fixed{}, mant{}, skip{};
  int snr = 0;
  bool no_mantissas = false;
};

// Histories and results live here beside the frame record; the pointers are set by ac3enc_setup
// and stay valid only as long as the configured work memory does.
struct Core {
  bool first = true;
  std::array<ChanHistory, kMaxCh> ch{};
  std::array<DrcState, 2> drc{};
  std::array<bool, 4> prev_remat{};
  std::array<std::int16_t, 6> peaks{};
  ac3enc_result_t result{};
  std::uint32_t status = 0;
  Frame f;
  // Carved work memory.
  std::uint8_t* exps = nullptr;   // [block][ch][256]
  std::int16_t* mask = nullptr;   // [block][ch][50]
  std::int32_t* ana = nullptr;    // 3 x 2688 bytes
  std::uint8_t* bap = nullptr;    // [block][ch][256]
  std::uint16_t* hist = nullptr;  // [block][ch][16]
  std::int16_t* psd = nullptr;    // [block][ch][256]
  std::int32_t* coef = nullptr;   // [block][ch][256]
};

Core g;

std::uint8_t* exps_of(int b, int c) { return g.exps + (b * kMaxCh + c) * 256; }
std::int16_t* mask_of(int b, int c) { return g.mask + (b * kMaxCh + c) * ac3::kBands; }
std::uint8_t* bap_of(int b, int c) { return g.bap + (b * kMaxCh + c) * 256; }
std::uint16_t* hist_of(int b, int c) { return g.hist + (b * kMaxCh + c) * 16; }
std::int16_t* psd_of(int b, int c) { return g.psd + (b * kMaxCh + c) * 256; }
std::int32_t* coef_of(int b, int c) { return g.coef + (b * kMaxCh + c) * 256; }

// cos(2 pi i / 2048) in Q31.
const std::array<std::int32_t, 2048>& cos_table() {
  static const std::array<std::int32_t, 2048> t = [] {
    std::array<std::int32_t, 2048> c{};
    for (int i = 0; i < 2048; ++i) {
      // cos(0) scales to 2^31, one more than an int32 holds, so the top value is clamped to
      // 0x7FFFFFFF.
      const double v = std::round(std::cos(2.0 * 3.14159265358979323846 * i / 2048.0) * 2147483648.0);
      c[static_cast<std::size_t>(i)] = v >= 2147483647.0 ? 0x7FFFFFFF : static_cast<std::int32_t>(v);
    }
    return c;
  }();
  return t;
}

// The report of the encoder's checks: severity 1 ends the frame.
void report(const char* message, int severity) {
  // Severity 0 only logs. Otherwise the status is set but control returns to the caller, which has
  // to return by itself or test g.status after the stage.
  codec_log("%s", message);
  if (severity != 0) g.status = 1;
}

struct Cx {
  std::int32_t re, im;
};

std::int32_t cos_at(unsigned idx) { return cos_table()[idx & 2047]; }
// Uses sin(x) = cos(pi/2 - x), where 512 table steps are a quarter turn. The unsigned difference
// may wrap below zero; the mask brings it back because 2048 divides 2^32.
std::int32_t sin_at(unsigned idx) { return cos_table()[(512 - idx) & 2047]; }

// In-place radix-2 FFT (forward); every stage halves its outputs, so the
// result is the transform scaled by 1/n.
void fft(Cx* x, unsigned n) {
  if (n > 128 || n < 2 || (n & (n - 1)) != 0) {
    report("Unsupported FFT length", 1);
    return;
  }
  // Bit-reversal permutation: j counts with its carry running from the top bit down. Swapping only
  // when i < j keeps a pair from being exchanged twice.
  for (unsigned i = 1, j = 0; i < n; ++i) {
    unsigned bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (unsigned len = 2; len <= n; len <<= 1) {
    const unsigned step = 2048 / len, half = len / 2;
    for (unsigned i = 0; i < n; i += len)
      for (unsigned k = 0; k < half; ++k) {
        const std::int64_t c = cos_at(k * step), s = sin_at(k * step);
        Cx& a = x[i + k];
        Cx& b = x[i + k + half];
        // Multiplies b by e^(-j angle), the forward direction. The sums are halved below, so a
        // butterfly cannot grow past its inputs' range by more than saturation absorbs.
        const std::int64_t tr = (b.re * c + b.im * s) >> 31, ti = (b.im * c - b.re * s) >> 31;
        const std::int64_t ar = a.re, ai = a.im;
        a = Cx{sat32((ar + tr) >> 1), sat32((ai + ti) >> 1)};
        b = Cx{sat32((ar - tr) >> 1), sat32((ai - ti) >> 1)};
      }
  }
}

// Coefficients of n values folded from a 2n-sample window:
// out[k x step] = -sum t[i] cos(pi / n (i + n + 1/2)(k + 1/2)) / (n / 2),
// which is the DCT-IV of t reversed: an n/2-point complex FFT between a
// pre- and a post-rotation.
void mdct_folded(const std::int32_t* t, unsigned n, std::int32_t* out, unsigned step) {
  // The table has 2048 steps a turn; mult adapts the angles to the length: 1 for n = 256 and 2 for
  // n = 128, whose FFTs have 128 and 64 points.
  const unsigned h = n / 2, mult = 256 / n;
  std::array<Cx, 128> z{};
  for (unsigned m = 0; m < h; ++m) {
    const std::int64_t u0 = t[n - 1 - 2 * m], u1 = t[2 * m];
    const unsigned idx = (4 * m + 1) * mult;
    const std::int64_t c = cos_at(idx), s = sin_at(idx);
    // Halved here, doubled after the post-rotation: room for |u0 + j u1| up to 2.
    z[m] = Cx{sat32((u0 * c + u1 * s) >> 32), sat32((u1 * c - u0 * s) >> 32)};
  }
  fft(z.data(), h);
  for (unsigned p = 0; p < h; ++p) {
    const unsigned idx = 4 * p * mult;
    const std::int64_t c = cos_at(idx), s = sin_at(idx);
    const std::int64_t re = (z[p].re * c + z[p].im * s) >> 30, im = (z[p].im * c - z[p].re * s) >> 30;
    // Even coefficients fill upwards and odd ones downwards. With n = 256, p = 0 gives bins 0 and
    // 255 and p = 127 gives bins 254 and 1. The step lets two short transforms interleave in one
    // array.
    out[2 * p * step] = sat32(re);
    out[(n - 1 - 2 * p) * step] = sat32(-im);
  }
}

}  // namespace

void transform(const std::int32_t* prev, const std::int32_t* cur, bool short_blocks, std::int32_t* coef) {
  // The table holds the rising half of the window. The new samples use it mirrored: cur[i] stands
  // at position 256 + i of 512 and takes w[255 - i].
  const auto& w = ac3::window();
  // Fold the windowed 512 samples (quarters a b c d) into b - a^R, c + d^R.
  std::array<std::int32_t, 256> t{};
  for (unsigned i = 0; i < 128; ++i) {
    const std::int32_t a = mul_q31(prev[127 - i], w[127 - i]);
    const std::int32_t b = mul_q31(prev[128 + i], w[128 + i]);
    const std::int32_t c = mul_q31(cur[i], w[255 - i]);
    const std::int32_t d = mul_q31(cur[255 - i], w[i]);
    t[i] = add_sat(b, -a);
    t[128 + i] = add_sat(c, d);
  }
  if (!short_blocks) {
    mdct_folded(t.data(), 256, coef, 1);
  } else {
    // Short blocks keep the same 512-sample window but transform the two folded halves separately.
    // The first half lands in the even bins and the second in the odd ones, so later stages still
    // see 256 coefficients.
    mdct_folded(t.data(), 128, coef, 2);
    mdct_folded(t.data() + 128, 128, coef + 1, 2);
  }
}

unsigned quantise(std::int32_t m, unsigned bap) {
  static constexpr unsigned kLevels[6] = {0, 3, 5, 7, 11, 15};
  // Bap 0 has no mantissa, and values above 15 are reported by the packer before it calls here.
  if (bap == 0 || bap > 15) return 0;
  if (bap <= 5) {
    const std::int64_t l = kLevels[bap];
    // Maps a Q31 value from -1..1 onto l equal steps. With bap 1, m = 0 gives 1.5, cut to the
    // middle code 1, and the largest m gives 2.
    const std::int64_t v = ((static_cast<std::int64_t>(m) + 0x80000000LL) * l) >> 32;
    return static_cast<unsigned>(std::clamp<std::int64_t>(v, 0, l - 1));
  }
  const unsigned b = kAsymBits[bap];
  // Adds half a step to round, saturating so that the top does not wrap negative. At bap 6 with 5
  // bits, 0x40000000 gives 8, and 0x7FFFFFFF gives 15 rather than -16.
  const std::int32_t r = sat32(static_cast<std::int64_t>(m) + (std::int64_t{1} << (31 - b)));
  return static_cast<unsigned>(r >> (32 - b)) & ((1u << b) - 1u);
}

namespace {

// ---------------------------------------------------------------------------
// Analysis of one block of one channel.

std::int32_t hp_section(std::array<std::int32_t, 4>& s, const std::int32_t* c, std::int32_t x) {
  // Direct form with s holding x1, x2, y1, y2. c[0] and c[3] are stored halved and doubled here,
  // and the output is formed before the state moves on.
  const std::int64_t acc = 2 * static_cast<std::int64_t>(c[0]) * s[2] - static_cast<std::int64_t>(c[1]) * s[3] +
                           static_cast<std::int64_t>(c[2]) * x + 2 * static_cast<std::int64_t>(c[3]) * s[0] +
                           static_cast<std::int64_t>(c[4]) * s[1];
  const std::int32_t y = sat32(acc >> 31);
  s[1] = s[0];
  s[0] = x;
  s[3] = s[2];
  s[2] = y;
  return y;
}

std::int32_t q15(std::int32_t v, std::int32_t gain) { return sat32((static_cast<std::int64_t>(v) * gain) >> 15); }

void analyse(int b, int ch, const std::int16_t* in, unsigned stride) {
  auto& h = g.ch[static_cast<std::size_t>(ch)];
  Frame& f = g.f;
  std::int32_t* cur = g.ana;  // analysis area 1: the new filtered samples
  std::int32_t peak = 0;
  std::int64_t sum = 0;
  for (unsigned n = 0; n < 256; ++n) {
    std::int16_t s16 = 0;
    std::memcpy(&s16, in + (static_cast<std::size_t>(b) * 256 + n) * stride, sizeof s16);
    const std::int32_t x = static_cast<std::int32_t>(s16) * 65536;
    // Halves the input and subtracts a slowly tracked offset, which removes DC. The state h.dc
    // runs on from block to block, so a skipped block would leave a step in the output.
    const std::int32_t y = add_sat(mul_q31(0x3FF80000, x), -h.dc);
    h.dc = add_sat(h.dc, mul_q31(0x00030000, y));
    cur[n] = y;
    peak = std::max(peak, y == INT32_MIN ? INT32_MAX : std::abs(y));
    // Dropping 4 bits keeps a square within 2^54, so 256 of them fit in 2^62. Scaled below, the
    // sum becomes the block's mean square in Q31.
    const std::int64_t v = y >> 4;
    sum += v * v;
  }
  peak = codec::double_sat(peak);
  // The transform spans the previous block and this one, so the peak has to cover both. The
  // doubling before it undoes the halving of the input filter.
  const std::int32_t block_peak = std::max(peak, h.prev_peak);
  h.prev_peak = peak;
  const std::int32_t energy = sat32(2 * (sum >> 32));
  const int n = block_peak == 0 ? 4 : std::min(norm32(block_peak), 4);
  f.peak[b][ch] = block_peak;
  f.energy[b][ch] = energy;
  // The headroom sent as gainrng, limited to 0..3 for its 2-bit field. A block peak of 0x10000000
  // has 2 spare bits and gives 1; silence gives 3.
  f.shift[b][ch] = static_cast<unsigned>(std::max(0, n - 1));

  // Transients: segment peaks of the high-passed block at 1, 2 and 4 segments.
  std::array<std::int32_t, 4> seg{};
  const auto& hp = kHp[f.fscod];
  for (unsigned i = 0; i < 256; ++i) {
    const std::int32_t y1 = hp_section(h.hp[0], hp[0], cur[i]);
    const std::int32_t y2 = hp_section(h.hp[1], hp[1], y1);
    const std::int32_t a = y2 == INT32_MIN ? INT32_MAX : std::abs(y2);
    seg[i / 64] = std::max(seg[i / 64], a);
  }
  const std::array<std::int32_t, 2> half{std::max(seg[0], seg[1]), std::max(seg[2], seg[3])};
  const std::int32_t whole = std::max(half[0], half[1]);
  const std::int32_t* levels[3] = {&whole, half.data(), seg.data()};
  const unsigned counts[3] = {1, 2, 4};
  bool blksw = false, strong = false;
  for (int l = 0; l < 3; ++l) {
    // The first segment is compared with the last one of the previous block, so an attack on the
    // block edge is seen. After a reset that value is 0, and the first block above the quiet limit
    // switches.
    std::int32_t before = h.last_seg[static_cast<std::size_t>(l)];
    for (unsigned s = 0; s < counts[l]; ++s) {
      const std::int32_t p = levels[l][s];
      if (q15(p, kBlkswThr[l]) > before) blksw = true;
      if (q15(p, kStrongThr[l]) > before) strong = true;
      before = p;
    }
    h.last_seg[static_cast<std::size_t>(l)] = before;
  }
  // A peak alone is not enough: the block's energy must have at least doubled for short
  // transforms. The line below asks only that it has not fallen.
  if (whole < kQuietPeak || q15(energy, 0x4000) < h.prev_energy) blksw = false;
  if (whole < kQuietPeak || q15(energy, 0x7FFF) < h.prev_energy) strong = false;
  h.prev_energy = energy;
  f.blksw[b][ch] = blksw;
  f.strong[b][ch] = strong;
  // True when neither this block nor the one before is short. It is sent as the dither flag and
  // also decides which blocks may be rematrixed.
  f.quiet[b][ch] = !blksw && !h.prev_blksw;
  h.prev_blksw = blksw;

  transform(h.prev.data(), cur, blksw, coef_of(b, ch));
  // The new samples become the old half of the next window. This has to follow the transform,
  // which still reads the previous ones.
  std::copy(cur, cur + 256, h.prev.begin());
}

// ---------------------------------------------------------------------------
// Rematrixing (2/0).

int energy_measure(std::uint64_t sum) {
  // Returns a count of leading zeros less 6, so a larger result means less energy and one step is
  // a factor of 2, about 3 dB. An empty band gives 48.
  const std::uint32_t hi = static_cast<std::uint32_t>(sum >> 32);
  if (hi != 0) return __builtin_clz(hi) - 6;
  const std::uint32_t lo = static_cast<std::uint32_t>(sum);
  const int lz = lo == 0 ? 32 : __builtin_clz(lo);
  return 32 + std::min(lz, 22) - 6;
}

void rematrix() {
  Frame& f = g.f;
  constexpr unsigned kEdges[5] = {13, 25, 37, 61, 253};
  for (int b = 0; b < kBlocks; ++b) {
    std::array<bool, 4> flags{};
    // Both channels need long transforms and the same recent history. Otherwise the flags stay
    // false, and that also becomes the remembered state for the next block.
    const bool eligible = !f.blksw[b][0] && !f.blksw[b][1] && f.quiet[b][0] == f.quiet[b][1];
    std::int32_t* l = coef_of(b, 0);
    std::int32_t* r = coef_of(b, 1);
    for (unsigned band = 0; band < 4 && eligible; ++band) {
      const unsigned lo = kEdges[band], hi = std::min(kEdges[band + 1], f.endmant);
      if (lo >= hi) break;
      std::array<std::uint64_t, 4> sums{};
      auto acc = [](std::uint64_t& s, std::int64_t v) {
        // Inputs are cut to about 2^29, so a square can reach 2^58 and 64 full-scale bins already
        // fill 64 bits. The sum sticks at the top instead of wrapping.
        const std::uint64_t sq = static_cast<std::uint64_t>(v * v);
        s = s + sq < s ? UINT64_MAX : s + sq;
      };
      for (unsigned k = lo; k < hi; ++k) {
        const std::int64_t a = l[k] >> 2, c = r[k] >> 2;
        acc(sums[0], a);
        acc(sums[1], c);
        acc(sums[2], (a + c) >> 1);
        acc(sums[3], (a - c) >> 1);
      }
      // Compares the quieter of left and right with the quieter of sum and difference. With
      // hysteresis, a band that is off needs the latter at least 3 steps lower to switch on, while
      // one that is on stays on with 1 step.
      int a = std::max(energy_measure(sums[0]), energy_measure(sums[1]));
      int s = std::max(energy_measure(sums[2]), energy_measure(sums[3])) - 1;
      if (g.prev_remat[band]) ++s;
      else ++a;
      flags[band] = a < s;
    }
    for (unsigned band = 0; band < 4; ++band) {
      if (!flags[band]) continue;
      const unsigned hi = std::min(kEdges[band + 1], f.endmant);
      for (unsigned k = kEdges[band]; k < hi; ++k) {
        // Replaces left by (l + r) / 2 and right by (l - r) / 2. The new left is d + r, so it must
        // be formed before r is overwritten.
        const std::int32_t d = add_sat(l[k] >> 1, -(r[k] >> 1));
        l[k] = add_sat(d, r[k]);
        r[k] = d;
      }
    }
    // Block 0 sends the flags in any case; later blocks inherit them and send only a change.
    f.rematstr[b] = b == 0 || flags != g.prev_remat;
    f.remat[b] = flags;
    g.prev_remat = flags;
  }
}

// ---------------------------------------------------------------------------
// Exponents.

unsigned exp_cost(int d) {
  // Price of an exponent change: 0 and 1 are free, 2 costs 1, 3 costs 2, 4 costs 4, then 2 more
  // for each further step.
  d = std::abs(d);
  return d <= 1 ? 0u : (d == 2 ? 1u : static_cast<unsigned>(2 * (d - 2)));
}

void segment_channels() {
  Frame& f = g.f;
  const int nch = static_cast<int>(f.nch);
  std::array<std::array<bool, kMaxCh>, kBlocks> start{};
  for (int c = 0; c < nch; ++c) start[0][c] = true;
  // Besides the forced start in block 0, a frame may open two new exponent segments per channel on
  // average. The budget is shared, so one channel can use up the other's part.
  int budget = 2 * nch;
  // Silently refuses blocks out of range, blocks already started and requests beyond the budget.
  // The order of the calls below is therefore their priority: short blocks, returns to long ones,
  // then strong attacks.
  auto take = [&](int b, int c) {
    if (budget <= 0 || b < 1 || b >= kBlocks || start[b][c]) return;
    start[b][c] = true;
    --budget;
  };
  for (int c = 0; c < nch; ++c)
    for (int b = 1; b < kBlocks; ++b)
      if (f.blksw[b][c]) take(b, c);
  for (int c = 0; c < nch; ++c)
    for (int b = kBlocks - 1; b >= 1; --b)
      if (f.blksw[b - 1][c] && !f.blksw[b][c]) take(b, c);
  for (int c = 0; c < nch; ++c) {
    int last = -1;
    for (int b = 1; b < kBlocks; ++b)
      if (f.strong[b][c]) last = b;
    // Takes the last strong attack of the frame and the block two later, where the attack has left
    // the two-block window. With last = 4 the second request falls on block 6 and is refused.
    if (last > 0) {
      take(last, c);
      take(last + 2, c);
    }
  }
  // Cost of keeping each block on the running exponents.
  const unsigned span = std::min(f.endmant, 128u);
  std::array<std::array<unsigned, kMaxCh>, kBlocks> cost{};
  for (int c = 0; c < nch; ++c) {
    std::array<int, 256> run{};
    const std::uint8_t* e0 = exps_of(0, c);
    for (unsigned k = 0; k < span; ++k) run[k] = e0[k];
    for (int b = 1; b < kBlocks; ++b) {
      const std::uint8_t* e = exps_of(b, c);
      unsigned sum = 0;
      for (unsigned k = 0; k < span; ++k) {
        // The running exponents follow a fall at once but rise by at most 2 a block: from 5, an
        // exponent of 12 moves them to 7. Blocks that already start a segment cost nothing.
        const int v = std::min<int>(e[k], run[k] + 2);
        if (!start[b][c]) sum += exp_cost(v - run[k]);
        run[k] = v;
      }
      cost[b][c] = sum;
    }
  }
  // About 0.77 per bin; 128 bins give a limit of 98. What is left of the budget goes to the most
  // costly blocks above it.
  const unsigned limit = static_cast<unsigned>((0x626FLL * span) >> 15);
  while (budget > 0) {
    int bb = 1, bc = 0;
    for (int b = 1; b < kBlocks; ++b)
      for (int c = 0; c < nch; ++c)
        if (cost[b][c] > cost[bb][bc]) bb = b, bc = c;
    if (cost[bb][bc] <= limit) break;
    if (start[bb][bc]) report("Resetting same chnewseg", 0);
    start[bb][bc] = true;
    cost[bb][bc] = 0;
    --budget;
  }
  // Strategies and segment exponents.
  for (int c = 0; c < nch; ++c) {
    for (int b = 0; b < kBlocks;) {
      int e = b + 1;
      while (e < kBlocks && !start[e][c]) ++e;
      // Longer segments spread the cost of their exponents and get finer resolution: 1 block uses
      // groups of 4 bins, 2 or 3 blocks pairs, 4 to 6 blocks single bins. Starts at 0 and 2 give
      // strategies 2 and 1.
      const int len = e - b;
      const unsigned strat = len == 1 ? 3u : (len <= 3 ? 2u : 1u);
      std::uint8_t* seg = exps_of(b, c);
      unsigned shift = f.shift[b][c];
      for (int r = b + 1; r < e; ++r) {
        if (r > 5) report("dfpe: memory reuse map exceeds buffer allocation", 1);
        const std::uint8_t* o = exps_of(r, c);
        // The smallest exponent belongs to the largest coefficient. Taking the minimum over the
        // segment ensures that shifting any of its blocks by the shared exponent does not
        // overflow.
        for (unsigned k = 0; k < f.endmant; ++k) seg[k] = std::min(seg[k], o[k]);
        shift = std::min(shift, f.shift[r][c]);
      }
      for (int r = b; r < e; ++r) {
        f.expstr[r][c] = r == b ? strat : 0u;
        f.gainrng[r][c] = shift;
      }
      if (f.expstr[0][c] == 0) report("dfpe: trying to reuse exponents in block 0", 1);
      b = e;
    }
  }
}

// Groups the segment's exponents by its strategy, brings the differences
// into -2..+2 by lowering and expands them back to every bin.
void prepare_exponents(std::uint8_t* e, unsigned endmant, unsigned strategy) {
  const unsigned gs = 1u << (strategy - 1);
  const unsigned ngroups = (endmant - 1 + gs - 1) / gs;
  std::array<int, 257> v{};
  // The first exponent is sent in 4 bits, hence the cap of 15; the others may reach 24 because
  // they travel as differences.
  v[0] = std::min<int>(e[0], 15);
  for (unsigned j = 0; j < ngroups; ++j) {
    int m = 24;
    for (unsigned k = 1 + j * gs; k < std::min(1 + (j + 1) * gs, endmant); ++k) m = std::min<int>(m, e[k]);
    v[j + 1] = m;
  }
  // The first pass limits rises, the second, running backwards, limits falls. 3, 9, 9 becomes 3,
  // 5, 7 and 9, 3 becomes 5, 3. Values are only lowered, so mantissas lose some precision but
  // cannot overflow.
  for (unsigned j = 1; j <= ngroups; ++j) v[j] = std::min(v[j], v[j - 1] + 2);
  for (unsigned j = ngroups; j >= 1; --j) v[j - 1] = std::min(v[j - 1], v[j] + 2);
  e[0] = static_cast<std::uint8_t>(v[0]);
  for (unsigned j = 0; j < ngroups; ++j)
    for (unsigned k = 1 + j * gs; k < std::min(1 + (j + 1) * gs, endmant); ++k) e[k] = static_cast<std::uint8_t>(v[j + 1]);
}

unsigned exp_groups(unsigned strategy, unsigned endmant) {
  // Number of 7-bit codes, each holding three differences. For an endmant of 133 the strategies
  // need 44, 22 and 11. The bandwidths used make endmant - 1 a multiple of 12, so the divisions
  // are exact.
  switch (strategy) {
    case 1: return (endmant - 1) / 3;
    case 2: return (endmant - 1 + 3) / 6;
    case 3: return (endmant - 1 + 9) / 12;
    default: return 0;
  }
}

void exponents() {
  Frame& f = g.f;
  for (int b = 0; b < kBlocks; ++b)
    for (unsigned c = 0; c < f.nch; ++c) {
      const std::int32_t* x = coef_of(b, static_cast<int>(c));
      std::uint8_t* e = exps_of(b, static_cast<int>(c));
      // Counts the redundant sign bits, at most 24. It runs after rematrixing because the
      // exponents must describe the coefficients that are sent.
      for (unsigned k = 0; k < 256; ++k) e[k] = static_cast<std::uint8_t>(std::min(norm32(x[k]), 24));
    }
  segment_channels();
  for (unsigned c = 0; c < f.nch; ++c)
    for (int b = 0; b < kBlocks; ++b) {
      const unsigned s = f.expstr[b][c];
      if (s == 0) {
        // Blocks run upwards, so block b - 1 already holds final exponents. The copy lets the
        // packer read any block's exponents without looking for its segment start.
        std::memcpy(exps_of(b, static_cast<int>(c)), exps_of(b - 1, static_cast<int>(c)), 256);
        continue;
      }
      prepare_exponents(exps_of(b, static_cast<int>(c)), f.endmant, s);
    }
}

// ---------------------------------------------------------------------------
// Dynamic range.

std::int32_t level_of(std::int32_t energy) {
  // No energy counts as the quietest level. Otherwise the result is close to -log2(energy) / 48 in
  // Q31, so the whole range is about 144 dB.
  if (energy <= 0) return 0x7FFFFFFF;
  const int n = norm32(energy);
  const std::int32_t m = energy << n;
  // Normalising leaves a mantissa m in 0.5..1, for which the polynomial approximates -log2(m) / 4:
  // about 0.25 at 0.5 and nearly 0 at 1. Dividing by 12 brings it to the same unit as n / 48.
  std::int32_t poly = add_sat(0x54D06BBE, -mul_q31(0x7FC4E146, m));
  poly = add_sat(poly, mul_q31(0x2B2A19AF, mul_q31(m, m)));
  return add_sat(n * 0x02AAAAAB, mul_q31(0x0AAAAAAB, poly));
}

std::int32_t gain_of(DrcState& d, std::int32_t level) {
  std::int32_t l = std::min(level, kLevelTop);
  if (l < d.tracker) {
    // A louder input pulls the tracker towards it and rearms the hold. The hold then freezes the
    // tracker for up to 2000 blocks while the input stays 6 dB or more below, about 10 seconds at
    // 48 kHz.
    d.hold = 2000;
    d.tracker = add_sat(mul_q31(static_cast<std::int32_t>(0x80000000u - 0x7FD3FE19u), l), mul_q31(0x7FD3FE19, d.tracker));
  } else if (static_cast<std::int64_t>(l) - d.tracker >= 0x0550A968 && d.hold != 0) {
    --d.hold;
  } else {
    d.tracker = add_sat(l, mul_q31(0x7FF9830E, add_sat(d.tracker, -l)));
  }
  // Once the input is 10 dB louder than the tracker, it is used directly until it drops back to
  // the tracker's level. In between, the flag keeps its state, which prevents toggling.
  if (l >= d.tracker) d.fall = false;
  else if (static_cast<std::int64_t>(l) - d.tracker <= -0x08DBC503) d.fall = true;
  const std::int32_t u = d.fall ? l : d.tracker;
  d.smooth = add_sat(u, mul_q31(0x7E4E7AB7, add_sat(d.smooth, -u)));
  const std::int32_t s = d.smooth;
  // Linear ramp from the full cut at 1/16 up to 0 at kLevelTop, where 0.166 x 0.7526 x 8 is about
  // 1. The gain is never positive, so the encoder asks for cuts and no boosts.
  if (s < 0x08000000) return INT32_MIN;
  if (s > kLevelTop) return 0;
  const std::int32_t p = mul_q31(0x60546093, s - 0x08000000);
  return add_sat(sat32(static_cast<std::int64_t>(p) * 8), INT32_MIN);
}

void dynamic_range() {
  Frame& f = g.f;
  const bool on[2] = {f.drc, f.acmod == 0 && f.drc2};
  for (int p = 0; p < 2; ++p) {
    DrcState& d = g.drc[static_cast<std::size_t>(p)];
    if (!on[p]) {
      // Switching a programme off also forgets its levels, so a later start begins from the quiet
      // end.
      d = DrcState{};
      for (int b = 0; b < kBlocks; ++b) f.dynrng[b][p] = 0;
      f.compr[p] = 0;
      continue;
    }
    std::int32_t gmin = 0;
    for (int b = 0; b < kBlocks; ++b) {
      std::int32_t e = p == 1 ? f.energy[b][1] : f.energy[b][0];
      // In stereo one gain serves both channels, so it follows the louder of the two.
      if (p == 0 && f.acmod == 2) e = std::max(e, f.energy[b][1]);
      const std::int32_t level = level_of(e);
      if (p == 0) f.min_level = std::min(f.min_level, level >> 16);
      const std::int32_t gain = gain_of(d, level);
      gmin = std::min(gmin, gain);
      // Rounds to the upper byte, the one that is sent. INT32_MIN gives 0x8000, and a cut smaller
      // than half a step gives 0.
      f.dynrng[b][p] = static_cast<std::uint16_t>(((gain >> 16) + 0x80) & ~0xFF);
    }
    // compr covers twice the decibel range of dynrng in the same byte, so the strongest cut is
    // halved before a further offset. With no cut the result is 0xE200, about -11 dB.
    std::int32_t c = ((gmin >> 17) - 0x1D80) & ~0xFF;
    if (c == 0) c = 0xFF00;
    f.compr[p] = static_cast<std::uint16_t>(c);
  }
}

bool dynrnge(int b, int p) {
  const Frame& f = g.f;
  // A decoder takes a missing word in block 0 as no gain change and in later blocks as the
  // previous word. Both the bit count and the packer ask here, so they cannot disagree.
  return b == 0 ? f.dynrng[0][p] != 0 : f.dynrng[b][p] != f.dynrng[b - 1][p];
}

// ---------------------------------------------------------------------------
// Bit counts.

unsigned header_bits() {
  const Frame& f = g.f;
  // Must match pack_header field by field: 73 bits for mono, 75 for stereo and 89 for two separate
  // programmes.
  unsigned n = 40 + 5 + 3 + 3 + 1 + 5 + 1 + 8 + 1 + 1 + 1 + 1 + 1 + 1 + 1;
  if (f.acmod == 2) n += 2;
  if (f.acmod == 0) n += 5 + 1 + 8 + 1 + 1;
  return n;
}

unsigned fixed_bits(int b) {
  const Frame& f = g.f;
  // Mirrors the order of pack_block, which checks itself against this sum. Mantissas and the skip
  // field are left out because they depend on the search.
  unsigned n = 2 * f.nch;                     // blksw, dithflag
  n += 1 + (dynrnge(b, 0) ? 8 : 0);
  if (f.acmod == 0) n += 1 + (dynrnge(b, 1) ? 8 : 0);
  n += b == 0 ? 2 : 1;                        // cplstre (cplinu)
  if (f.acmod == 2) n += 1 + (f.rematstr[b] ? 4 : 0);
  n += 2 * f.nch;                             // chexpstr
  for (unsigned c = 0; c < f.nch; ++c)
    if (f.expstr[b][c] != 0) n += 6 + 4 + 7 * exp_groups(f.expstr[b][c], f.endmant) + 2;
  n += 1 + (b == 0 ? 11 : 0);                 // baie
  n += 1 + (b == 0 ? 6 + 7 * f.nch : 0);      // snroffste
  n += 1 + 1;                                 // deltbaie, skiple
  return n;
}

unsigned mant_bits(const std::uint16_t* h) {
  static constexpr unsigned kBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
  // Groups are filled across the channels of a block, so h holds the counts of both together, and
  // a started group is paid in full: 4 values of bap 1 need 2 groups or 10 bits.
  unsigned n = 5 * ((h[1] + 2u) / 3) + 7 * ((h[2] + 2u) / 3) + 3 * h[3] + 7 * ((h[4] + 1u) / 2);
  for (unsigned b = 5; b < 16; ++b) n += h[b] * kBits[b];
  return n;
}

ac3::AllocParams alloc_params() {
  ac3::AllocParams p;
  p.sdecay = ac3::kSlowDec[kSdcycod];
  p.fdecay = ac3::kFastDec[kFdcycod];
  p.sgain = ac3::kSlowGain[kSgaincod];
  p.dbknee = ac3::kDbpb[kDbpbcod];
  p.floor = ac3::kFloor[kFloorcod];
  p.fgain = ac3::kFastGain[kFgaincod];
  p.fscod = g.f.fscod;
  return p;
}

// Allocates every block at offset s (sixteenths from csnroffst 15) and
// returns the frame's smallest margin; negative when it does not fit.
int fit(int s) {
  Frame& f = g.f;
  const ac3::AllocParams p = alloc_params();
  for (int b = 0; b < kBlocks; ++b) {
    std::array<std::uint16_t, 16> sum{};
    for (unsigned c = 0; c < f.nch; ++c) {
      const int ci = static_cast<int>(c);
      std::uint16_t* h = hist_of(b, ci);
      // A reused block has the same exponents and mask, so its baps and counts are copied from the
      // block before. That one has been computed already because b runs upwards.
      if (f.expstr[b][c] == 0) {
        std::memcpy(h, hist_of(b - 1, ci), 32);
        std::memcpy(bap_of(b, ci), bap_of(b - 1, ci), 256);
      } else {
        std::memset(h, 0, 32);
        if (!ac3::bap_from_mask(psd_of(b, ci), mask_of(b, ci), 0, f.endmant, s * 4, p.floor, bap_of(b, ci), h))
          report("gba_subs: mask exceeded 0x1fe0", 1);
      }
      for (int k = 0; k < 16; ++k) sum[k] = static_cast<std::uint16_t>(sum[k] + h[k]);
    }
    f.mant[b] = mant_bits(sum.data());
  }
  // Bits left in the whole frame after header, side information, mantissas and tail.
  int total = static_cast<int>(f.bits - f.hdr_bits - kTailBits);
  for (int b = 0; b < kBlocks; ++b) total -= static_cast<int>(f.fixed[b] + f.mant[b]);
  // Blocks 0 and 1 must end within the first 5/8 of the frame, the part covered by crc1. The
  // tighter of the two margins decides.
  const int first = static_cast<int>(f.words58 * 16) -
                    static_cast<int>(f.hdr_bits + f.fixed[0] + f.mant[0] + f.fixed[1] + f.mant[1]);
  return std::min(total, first);
}

void search() {
  Frame& f = g.f;
  const ac3::AllocParams p = alloc_params();
  // The masking curves do not depend on the offset, so they are made once per segment and each
  // probe only repeats the allocation.
  for (int b = 0; b < kBlocks; ++b)
    for (unsigned c = 0; c < f.nch; ++c)
      if (f.expstr[b][c] != 0)
        ac3::mask_curve(exps_of(b, static_cast<int>(c)), 0, f.endmant, p, 0, 0, psd_of(b, static_cast<int>(c)),
                        mask_of(b, static_cast<int>(c)));
  int best = 0, low = 0, high = 0, probe = 0;
  bool any = false;
  // The first test picks the bracket. low is the bound that fits and high the one that does not;
  // 784 would be packed as 1024, one past the 10-bit field, and is never tried itself.
  if (fit(-48) >= 0) {
    any = true;
    best = low = -48;
    high = 784;
    probe = 16;
  } else {
    low = -240;
    high = -48;
    probe = -112;
  }
  for (int i = 0; i < 7 && g.status == 0; ++i) {
    if (fit(probe) >= 0) {
      low = best = probe;
      any = true;
    } else {
      high = probe;
    }
    if (high - low <= 1) break;
    int next = (high + low) / 2;
    // Probes move at most 64 at a time and there are at most 7. If each one fits, they run 16, 80,
    // 144 up to 400, so a very easy frame stops there and leaves the rest to padding.
    next = std::clamp(next, probe - 64, probe + 64);
    if (next <= low) next = low + 1;
    if (next >= high) next = high - 1;
    probe = next;
  }
  if (g.status != 0) return;
  if (any) {
    f.snr = best;
    f.no_mantissas = false;
    // The last probe may have been one that failed. Running the winner again restores its baps,
    // histograms and mantissa counts, which the padding and the packer read.
    if (fit(best) < 0) report("gbita_e: incorrect last snr offset", 1);
  } else {
    // Nothing tested fits: the frame takes the lowest offset, sent as 0, and fit leaves the
    // allocation that goes with it.
    f.snr = -240;
    f.no_mantissas = true;
    fit(-240);
  }
}

void distribute_skip() {
  Frame& f = g.f;
  // Close to a sixth of the frame, computed in fixed point. Padding towards equal shares keeps the
  // blocks spread over the frame instead of leaving all spare bits at its end.
  const unsigned share = static_cast<unsigned>((static_cast<std::uint64_t>(f.bits) * 0x15555555u) >> 31) +
                         ((f.bits % 6) >= 3 ? 1u : 0u);
  unsigned need = f.hdr_bits + kTailBits;
  for (int b = 0; b < kBlocks; ++b) need += f.fixed[b] + f.mant[b];
  unsigned spare = f.bits - need;
  unsigned target = f.hdr_bits, used = f.hdr_bits;
  for (int b = 0; b < kBlocks; ++b) {
    target += share;
    used += f.fixed[b] + f.mant[b];
    // target and used both run from the start of the frame, so a block over its share reduces what
    // later ones may pad, and spare keeps the total within the frame.
    const unsigned free = target > used ? std::min(target - used, spare) : 0;
    f.skip[b] = 0;
    if (free >= 9) {
      // The length field takes 9 bits and each byte 8: 100 free bits give 11 bytes and a field of
      // 97. Bits that do not make a byte stay free for later blocks or the auxiliary data.
      const unsigned skipl = std::min((free - 9) / 8, 511u);
      f.skip[b] = 9 + 8 * skipl;
      spare -= f.skip[b];
      used += f.skip[b];
    }
  }
}

// ---------------------------------------------------------------------------
// Packing.

struct Writer {
  std::uint16_t* words = nullptr;
  unsigned limit = 0;  // words
  unsigned pos = 0;    // bits written
  std::uint32_t acc = 0;
  unsigned nacc = 0;

  void put(unsigned v, unsigned n) {
    if (n > 16) {
      report("pk_subs:bitpac_rj: cannot pack items longer than 16 bits", 1);
      return;
    }
    if (n == 0) return;
    // Fewer than 16 bits are pending between calls, so at most 31 are held here and the 32-bit
    // accumulator cannot overflow.
    acc = acc << n | (v & ((1u << n) - 1u));
    nacc += n;
    pos += n;
    if (nacc >= 16) {
      nacc -= 16;
      // pos already counts the new bits, so the word just completed is pos / 16 - 1. Words beyond
      // the limit are dropped while pos runs on, and the length checks then notice the overrun.
      const unsigned w = pos / 16 - 1;
      if (w < limit) words[w] = static_cast<std::uint16_t>(acc >> nacc);
      acc &= (1u << nacc) - 1u;
    }
  }
  void constant(unsigned v, unsigned n, unsigned times) {
    if (n > 16) {
      report("pk_subs:bitpac_cnst: cannot pack items longer than 16 bits", 1);
      return;
    }
    for (unsigned i = 0; i < times; ++i) put(v, n);
  }
};

void pack_header(Writer& w) {
  const Frame& f = g.f;
  w.put(0x0B77, 16);
  w.put(0, 16);  // crc1, filled in at the end
  w.put(f.fscod, 2);
  w.put(f.frmsizecod, 6);
  w.put(4, 5);  // bsid
  w.put(0, 3);  // bsmod
  w.put(f.acmod, 3);
  if (f.acmod == 2) w.put(0, 2);  // dsurmod
  w.put(0, 1);                    // lfeon
  w.put(31, 5);                   // dialnorm
  w.put(1, 1);                    // compre
  w.put(f.compr[0] >> 8, 8);
  w.put(0, 1);  // langcode
  w.put(0, 1);  // audprodie
  if (f.acmod == 0) {
    w.put(31, 5);
    w.put(1, 1);
    w.put(f.compr[1] >> 8, 8);
    w.put(0, 1);
    w.put(0, 1);
  }
  w.put(0, 1);  // copyrightb
  w.put(1, 1);  // origbs
  w.put(0, 1);  // timecod1e
  w.put(0, 1);  // timecod2e
  w.put(0, 1);  // addbsie
}

void pack_exponents(Writer& w, const std::uint8_t* e, unsigned strategy, unsigned endmant) {
  const unsigned gs = 1u << (strategy - 1);
  const unsigned ngrps = exp_groups(strategy, endmant);
  w.put(e[0], 4);
  int prev = e[0];
  for (unsigned gi = 0; gi < ngrps; ++gi) {
    unsigned code = 0;
    for (unsigned m = 0; m < 3; ++m) {
      // First bin of each exponent group; its other bins hold the same value after
      // prepare_exponents.
      const unsigned bin = 1 + (gi * 3 + m) * gs;
      int d = 0;
      if (bin < endmant) {
        d = e[bin] - prev;
        prev = e[bin];
      }
      if (d < -2) report("fmtexps: differential exp too small", 1);
      if (d > 2) report("fmtexps: differential exp too big", 1);
      // Three differences shifted to 0..4 make a base-5 number: 0, 1, -1 become 2, 3, 1 and the
      // code 66. The maximum of 124 fits 7 bits.
      code = code * 5 + static_cast<unsigned>(std::clamp(d, -2, 2) + 2);
    }
    if (code > 124) report("fmtexps: expacc too large", 1);
    w.put(code, 7);
  }
}

void pack_mantissas(Writer& w, int b) {
  const Frame& f = g.f;
  struct Item {
    std::uint16_t value;
    std::uint8_t bits;
    std::uint8_t group;  // 0 plain, else 1, 2, 4: a group code filled below
  };
  // A group's code stands where its first member occurs but is known only after the last one.
  // Items are therefore collected first and written in one pass at the end.
  std::array<Item, kMaxCh * 256> items{};
  unsigned count = 0;
  struct Group {
    unsigned item = 0, n = 0;
    std::array<unsigned, 3> v{};
  };
  Group g1, g2, g4;
  auto flush = [&](Group& gr, unsigned kind) {
    if (gr.n == 0) return;
    // An unfinished group is padded with the middle code, which stands for zero. Groups start
    // afresh in each block, so the three flushes at the end are needed.
    const unsigned mid = kind == 1 ? 1 : (kind == 2 ? 2 : 5);
    for (unsigned i = gr.n; i < 3; ++i) gr.v[i] = mid;
    unsigned code = 0;
    if (kind == 1) code = gr.v[0] * 9 + gr.v[1] * 3 + gr.v[2];
    if (kind == 2) code = gr.v[0] * 25 + gr.v[1] * 5 + gr.v[2];
    if (kind == 4) code = gr.v[0] * 11 + gr.v[1];
    items[gr.item].value = static_cast<std::uint16_t>(code);
    gr.n = 0;
  };
  for (unsigned c = 0; c < f.nch; ++c) {
    const int ci = static_cast<int>(c);
    const std::uint8_t* bap = bap_of(b, ci);
    const std::uint8_t* e = exps_of(b, ci);
    const std::int32_t* x = coef_of(b, ci);
    for (unsigned k = 0; k < f.endmant; ++k) {
      const unsigned a = bap[k];
      if (a == 0) continue;
      if (a > 15) {
        report("grpmants: illegal quantization pointer.", 1);
        return;
      }
      // Removes the leading sign bits to get a Q31 mantissa. Exponents were only lowered after
      // they were measured, so no significant bit is shifted out.
      const std::int32_t m = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[k]) << e[k]);
      const unsigned q = quantise(m, a);
      if (a == 1 || a == 2 || a == 4) {
        Group& gr = a == 1 ? g1 : (a == 2 ? g2 : g4);
        const unsigned size = a == 4 ? 2 : 3;
        if (gr.n == 0) {
          gr.item = count;
          // Reserves the group's place with its final width; flush later fills in the code. Three
          // codes 2, 1, 0 at bap 1 become 21 in 5 bits.
          items[count++] = Item{0, static_cast<std::uint8_t>(a == 1 ? 5 : 7), static_cast<std::uint8_t>(a)};
        }
        gr.v[gr.n++] = q;
        if (gr.n == size) flush(gr, a);
      } else {
        items[count++] = Item{static_cast<std::uint16_t>(q), kAsymBits[a], 0};
      }
    }
  }
  flush(g1, 1);
  flush(g2, 2);
  flush(g4, 4);
  for (unsigned i = 0; i < count; ++i) w.put(items[i].value, items[i].bits);
}

void pack_block(Writer& w, int b) {
  const Frame& f = g.f;
  const unsigned start = w.pos;
  for (unsigned c = 0; c < f.nch; ++c) w.put(f.blksw[b][c] ? 1 : 0, 1);
  for (unsigned c = 0; c < f.nch; ++c) w.put(f.quiet[b][c] ? 1 : 0, 1);
  for (int p = 0; p < (f.acmod == 0 ? 2 : 1); ++p) {
    const bool e = dynrnge(b, p);
    w.put(e ? 1 : 0, 1);
    if (e) w.put(f.dynrng[b][p] >> 8, 8);
  }
  if (b == 0) {
    w.put(1, 1);  // cplstre
    w.put(0, 1);  // cplinu
  } else {
    w.put(0, 1);
  }
  if (f.acmod == 2) {
    w.put(f.rematstr[b] ? 1 : 0, 1);
    if (f.rematstr[b])
      for (int r = 0; r < 4; ++r) w.put(f.remat[b][r] ? 1 : 0, 1);
  }
  for (unsigned c = 0; c < f.nch; ++c) w.put(f.expstr[b][c], 2);
  for (unsigned c = 0; c < f.nch; ++c)
    if (f.expstr[b][c] != 0) w.put(f.chbwcod, 6);
  for (unsigned c = 0; c < f.nch; ++c) {
    if (f.expstr[b][c] == 0) continue;
    pack_exponents(w, exps_of(b, static_cast<int>(c)), f.expstr[b][c], f.endmant);
    w.put(f.gainrng[b][c], 2);
  }
  w.put(b == 0 ? 1 : 0, 1);  // baie
  if (b == 0) {
    w.put(kSdcycod, 2);
    w.put(kFdcycod, 2);
    w.put(kSgaincod, 2);
    w.put(kDbpbcod, 2);
    w.put(kFloorcod, 3);
  }
  w.put(b == 0 ? 1 : 0, 1);  // snroffste
  if (b == 0) {
    // Shifts the offset to 0..1023: the upper 6 bits are the coarse value, the lower 4 the fine
    // one, the same for both channels. An offset of 16 is sent as 256, that is 16 and 0.
    const unsigned s = static_cast<unsigned>(f.no_mantissas ? 0 : f.snr + 240);
    w.put(s >> 4, 6);
    for (unsigned c = 0; c < f.nch; ++c) {
      w.put(s & 15, 4);
      w.put(kFgaincod, 3);
    }
  }
  w.put(0, 1);  // deltbaie
  w.put(f.skip[b] != 0 ? 1 : 0, 1);
  unsigned skip_bits = 0;
  if (f.skip[b] != 0) {
    // Recovers the byte count from the field size; a field of 9 bits carries no bytes, only its
    // length.
    const unsigned skipl = (f.skip[b] - 9) / 8;
    w.put(skipl, 9);
    if (skipl > 0) {
      w.put(0x00, 8);
      w.constant(0xAA, 8, skipl - 1);
    }
    skip_bits = f.skip[b];
  }
  // The skip field is taken out because fixed_bits does not know it. A mismatch means that the two
  // functions no longer list the same fields.
  if (w.pos - start - skip_bits != f.fixed[b]) report("xcall: usedbits not equal to fixedbits", 1);
  const unsigned before = w.pos;
  pack_mantissas(w, b);
  if (w.pos - before != f.mant[b]) report("mcall: usedbits not equal to mantbits", 1);
}

// crc1 makes the CRC of words 1 .. words58 - 1 zero: the CRC is linear in
// the crc1 word, so its value solves a 16 x 16 system over GF(2).
std::uint16_t solve_crc1(const std::uint16_t* words, unsigned words58) {
  const unsigned n = words58 - 1;
  const std::uint16_t rest = ac3::crc16(words + 2, n - 1, 0);  // a zero crc1 adds nothing
  // Basis of the map from crc1 to its share of the CRC; each entry's highest
  // bit is its index, its tag the crc1 bits that make it.
  std::array<std::uint16_t, 16> basis{}, tag{};
  const std::uint16_t zero = 0;
  for (unsigned i = 0; i < 16; ++i) {
    const std::uint16_t one = static_cast<std::uint16_t>(1u << i);
    std::uint16_t v = ac3::crc16(&one, 1, 0);
    // Pushes the single-bit word through the n - 1 words that follow it, as zeros. By linearity
    // that gives this bit's effect on the final CRC, whatever the data.
    for (unsigned k = 0; k + 1 < n; ++k) v = ac3::crc16(&zero, 1, v);
    std::uint16_t t = one;
    // Gaussian elimination over GF(2): v is reduced by the entries found so far, and what remains
    // takes the free slot of its highest bit. The tag undergoes the same XORs, so it keeps naming
    // the crc1 bits behind v.
    for (int bit = 15; bit >= 0 && v != 0; --bit) {
      if ((v >> bit & 1u) == 0) continue;
      if (basis[static_cast<std::size_t>(bit)] == 0) {
        basis[static_cast<std::size_t>(bit)] = v;
        tag[static_cast<std::size_t>(bit)] = t;
        break;
      }
      v ^= basis[static_cast<std::size_t>(bit)];
      t ^= tag[static_cast<std::size_t>(bit)];
    }
  }
  // Cancels the CRC of the other words bit by bit from the top. The collected tags form the crc1
  // word whose share equals that CRC, so the two sum to zero.
  std::uint16_t v = rest, solution = 0;
  for (int bit = 15; bit >= 0; --bit) {
    if ((v >> bit & 1u) == 0) continue;
    v ^= basis[static_cast<std::size_t>(bit)];
    solution ^= tag[static_cast<std::size_t>(bit)];
  }
  return solution;
}

void pack_frame(std::uint16_t* out, bool swap) {
  Frame& f = g.f;
  auto* words = reinterpret_cast<std::uint16_t*>(g.ana);  // the analysis areas are free now
  Writer w;
  w.words = words;
  w.limit = f.words;
  pack_header(w);
  if (w.pos != f.hdr_bits) report("xcall: usedbits not equal to fixedbits", 1);
  for (int b = 0; b < kBlocks && g.status == 0; ++b) pack_block(w, b);
  if (g.status != 0) return;
  // Unsigned: if the blocks ran past the tail this wraps to a huge number, which the next test
  // catches.
  const unsigned aux = f.bits - kTailBits - w.pos;
  if (aux > f.bits) {
    report("auxdat_e: error while packing frame", 1);
    return;
  }
  w.constant(0, 16, aux / 16);
  w.put(0, aux % 16);
  w.put(0, 1);  // auxdatae
  w.put(0, 1);  // crcrsv
  if (w.pos != f.bits - 16) {
    report("auxdat_e: error while packing frame", 1);
    return;
  }
  // Place of crc2. It also completes the last 16-bit word, so no bits remain in the accumulator.
  w.put(0, 16);
  // Must wait until the first 5/8 is complete, since any later change there would spoil the CRC.
  // crc2 covers only the words behind that part, so crc1 does not affect it.
  words[1] = solve_crc1(words, f.words58);
  words[f.words - 1] = ac3::crc16(words + f.words58, f.words - f.words58 - 1, 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(out);
  for (unsigned i = 0; i < f.words; ++i) {
    const std::uint8_t hi = static_cast<std::uint8_t>(words[i] >> 8), lo = static_cast<std::uint8_t>(words[i]);
    // The frame is built in native words and written out as bytes; with swap the high byte comes
    // first. Earlier failures return before this loop and leave the caller's buffer untouched.
    bytes[2 * i] = swap ? hi : lo;
    bytes[2 * i + 1] = swap ? lo : hi;
  }
}

// ---------------------------------------------------------------------------
// The encode command.

void reset_state() {
  g.ch = {};
  g.drc = {};
  g.prev_remat = {};
  g.first = true;
}

std::uint32_t encode(const ac3enc_encode_params_t& p) {
  g.status = 0;
  // The first frame after a reset starts with silent histories; later frames must keep them, as
  // the transform overlaps the previous frame's last block.
  if (g.first) {
    g.ch = {};
    g.drc = {};
    g.prev_remat = {};
    g.first = false;
  }
  Frame& f = g.f;
  f = Frame{};
  // The mode word holds acmod in bits 0 to 2, the range control switches in bits 10 and 11 and the
  // rate code in bits 12 and 13. Refusals return 2, 3 or 4; a failed check inside a stage returns
  // 1.
  f.acmod = p.mode & 7u;
  f.fscod = p.mode >> 12 & 3u;
  f.drc = (p.mode >> 11 & 1u) != 0;
  f.drc2 = (p.mode >> 10 & 1u) != 0;
  f.frmsizecod = p.frmsize >> 8 & 0x3Fu;
  if (f.fscod == 3) return 4;
  if (f.acmod > 2) return 2;
  const std::int8_t mv = ac3enc_mode_table(f.fscod, f.frmsizecod >> 1, f.acmod);
  if (mv < 0) return 3;
  f.nch = f.acmod == 1 ? 1 : 2;
  f.words = ac3_frame_words(f.fscod, f.frmsizecod);
  f.bits = f.words * 16;
  // 5/8 of the frame with both shifts rounded down: 768 words give 384 + 96 = 480.
  f.words58 = (f.words >> 1) + (f.words >> 3);
  f.chbwcod = 4u * static_cast<unsigned>(mv & 15);
  // Bins coded per channel: a table value of 8 gives chbwcod 32 and endmant 169, the largest value
  // 15 gives 253.
  f.endmant = 3 * f.chbwcod + 73;
  // Input channels: L (and R) of the stream's channel order.
  const std::int16_t* in[2] = {p.input[0], f.acmod == 1 ? nullptr : p.input[2]};
  // Input slots follow the order left, centre, right, so the second coded channel comes from slot
  // 2.
  const unsigned stride[2] = {p.stride[0], p.stride[2]};
  for (int b = 0; b < kBlocks; ++b)
    for (unsigned c = 0; c < f.nch; ++c) analyse(b, static_cast<int>(c), in[c], stride[c]);
  // Nothing is coded above the bandwidth.
  for (int b = 0; b < kBlocks; ++b)
    for (unsigned c = 0; c < f.nch; ++c) std::fill(coef_of(b, static_cast<int>(c)) + f.endmant, coef_of(b, static_cast<int>(c)) + 256, 0);
  if (f.acmod == 2) rematrix();
  exponents();
  dynamic_range();
  if (g.status != 0) return g.status;
  f.hdr_bits = header_bits();
  unsigned all = f.hdr_bits + kTailBits;
  for (int b = 0; b < kBlocks; ++b) {
    f.fixed[b] = fixed_bits(b);
    all += f.fixed[b];
  }
  // These checks come before the search because no offset can make up for side information that
  // does not fit.
  if (all > f.bits) {
    report("xbitcnt: Data rate too low to pass all of fixed bit data", 1);
    return g.status;
  }
  if (f.hdr_bits + f.fixed[0] + f.fixed[1] > f.words58 * 16) {
    report("xbitcnt: Fixed data in first two blocks exceeds 5/8 of frame", 1);
    return g.status;
  }
  if (kTailBits > f.bits - f.words58 * 16) {
    report("xbitcnt: Aux data exceeds 3/8 of frame", 1);
    return g.status;
  }
  search();
  if (g.status != 0) return g.status;
  distribute_skip();
  pack_frame(p.output, p.output_swap != 0);
  if (g.status != 0) return g.status;
  // Result record.
  for (auto& v : g.peaks) v = 0;
  for (unsigned c = 0; c < f.nch; ++c) {
    std::int32_t m = 0;
    for (int b = 0; b < kBlocks; ++b) m = std::max(m, f.peak[b][c]);
    // Slots 0 and 2 again follow the input order; the upper half of the Q31 peak is a 16-bit
    // sample value.
    g.peaks[c == 0 ? 0 : 2] = static_cast<std::int16_t>(m >> 16);
  }
  auto& r = g.result;
  r.count = 8;
  r.frame_words = static_cast<std::uint16_t>(f.words);
  r.frame = p.output;
  r.bandwidth = static_cast<std::uint16_t>(f.chbwcod / 4);
  r.peaks = g.peaks.data();
  r.loudest = static_cast<std::uint16_t>((f.min_level >> 7) & 0xFF);
  // Turns the signed gain byte into an unsigned one: no change becomes 0x80 and the strongest cut
  // 0.
  const auto code = [](std::uint16_t w) { return static_cast<unsigned>(((w >> 8) + 0x80) & 0xFF); };
  std::int32_t gmin0 = 0;
  for (int b = 0; b < kBlocks; ++b) gmin0 = std::min<std::int32_t>(gmin0, static_cast<std::int16_t>(f.dynrng[b][0]));
  // Programme 1 goes in the low byte with its strongest cut of the frame, programme 2 in the high
  // byte with the word of block 0.
  r.dynrng = static_cast<std::uint16_t>(code(static_cast<std::uint16_t>(gmin0)) | code(f.dynrng[0][1]) << 8);
  r.compr = static_cast<std::uint16_t>(code(f.compr[0]) | code(f.compr[1]) << 8);
  return 0;
}

}  // namespace

}  // namespace ac3e

// ---------------------------------------------------------------------------
// Entries.

namespace {

// Rows are the sample rates 48, 44.1 and 32 kHz, columns the rate codes 4 to 15. Entries are a
// quarter of chbwcod, and -1 refuses the pair: mono stops at 256 kbit/s.
constexpr std::int8_t kModeMono[3][12] = {{3, 5, 7, 10, 12, 12, 12, 12, 12, -1, -1, -1},
                                          {4, 6, 8, 11, 14, 14, 14, 14, 14, -1, -1, -1},
                                          {8, 11, 13, 15, 15, 15, 15, 15, 15, -1, -1, -1}};
// Also used for two separate programmes. Rates below 128 kbit/s are refused.
constexpr std::int8_t kModeStereo[3][12] = {{-1, -1, -1, -1, 5, 6, 8, 10, 12, 12, 12, 12},
                                            {-1, -1, -1, -1, 6, 7, 9, 11, 14, 14, 14, 14},
                                            {-1, -1, -1, -1, 11, 12, 15, 15, 15, 15, 15, 15}};
constexpr std::uint32_t kRates[19] = {32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                      112000, 128000, 160000, 192000, 224000, 256000, 320000,
                                      384000, 448000, 512000, 576000, 640000};

// Service state, cleared by set-up. produced and nominal are the words sent and the words due,
// both multiplied by 44100 so that they compare exactly as integers.
struct Service {
  unsigned fscod = 0, rate_code = 0, frmsizecod = 0;
  bool rate_reported = false;
  std::uint64_t produced = 0, nominal = 0;
  ac3enc_encode_params_t params{};
};
Service svc;

void choose_frame_size() {
  // At 44.1 kHz the exact size is not a whole number of words: 128 kbit/s needs 278.64. The odd
  // code adds one word whenever the stream lags, so frames of 278 and 279 words average out to the
  // rate.
  svc.frmsizecod = 2 * svc.rate_code + (svc.fscod == 1 && svc.produced < svc.nominal ? 1u : 0u);
  svc.params.frmsize = static_cast<std::uint16_t>(svc.frmsizecod << 8);
}

}  // namespace

unsigned ac3enc_rate_code(std::uint32_t bit_rate) {
  static constexpr std::uint32_t kKnown[] = {64000, 80000, 96000, 112000, 128000, 160000,
                                             192000, 224000, 256000, 320000, 448000};
  static constexpr unsigned kCode[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
  for (std::size_t i = 0; i < std::size(kKnown); ++i)
    if (kKnown[i] == bit_rate) return kCode[i];
  // Unlisted rates fall back to code 14, 384 kbit/s, which is why that rate is missing from the
  // list. Mono has no entry for it, so its frames are refused.
  return 14;
}

std::int8_t ac3enc_mode_table(unsigned fscod, unsigned rate_code, unsigned acmod) {
  if (fscod > 2 || acmod > 2 || rate_code < 4 || rate_code > 15) return -1;
  return acmod == 1 ? kModeMono[fscod][rate_code - 4] : kModeStereo[fscod][rate_code - 4];
}

ac3enc_core_result_t ac3enc_core(std::uint32_t command_word, const void* params) {
  // Only the low 16 bits select the command. The result record is static, so its contents last
  // until the next call.
  const std::uint32_t command = command_word & 0xFFFF;
  if (command == 0) {
    ac3e::reset_state();
    return {0x0201, 0, &ac3e::g.result};
  }
  if (command == 0x11 && params != nullptr) {
    // Cleared first and again on failure, so a caller reading the record does not take the
    // previous frame's length for a new one.
    ac3e::g.result.frame_words = 0;
    const std::uint32_t status = ac3e::encode(*static_cast<const ac3enc_encode_params_t*>(params));
    if (status != 0) ac3e::g.result.frame_words = 0;
    return {0x0201, status, &ac3e::g.result};
  }
  return {0xFFFF, 0xFFFF, nullptr};
}

void ac3enc_setup(void) {
  auto& c = ac3enc_cfg;
  codec_version_set(&c.version, "1395", CODEC_REPOSITORY_ROOT "AC3_ENC/ARM_9");
  // The work memory must hold kAc3EncWorkBytes and be aligned for 32-bit access, as the casts
  // below put words and samples straight into it.
  auto* base = static_cast<std::uint8_t*>(c.work_mem);
  using namespace ac3e;
  g.exps = base + kExpOff;
  g.mask = reinterpret_cast<std::int16_t*>(base + kMaskOff);
  g.ana = reinterpret_cast<std::int32_t*>(base + kAnaOff);
  g.bap = base + kBapOff;
  g.hist = reinterpret_cast<std::uint16_t*>(base + kCountOff);
  g.psd = reinterpret_cast<std::int16_t*>(base + kPsdOff);
  g.coef = reinterpret_cast<std::int32_t*>(base + kCoefOff);
  // Also clears the rate code and the frame size, so ac3enc_set_bitrate has to be called after
  // each set-up; until then frames are refused with status 3.
  svc = Service{};
  c.frame_count = 0;
  c.frame_bits = 0;
  switch (c.sample_rate) {
    case 48000: svc.fscod = 0; break;
    case 44100: svc.fscod = 1; break;
    case 32000: svc.fscod = 2; break;
    default: svc.fscod = 3; break;  // refused by every frame, never mislabelled
  }
  // Samples of two channels are interleaved, so consecutive samples of one channel are 2 apart, in
  // mono coding as well.
  for (auto& s : svc.params.stride) s = 2;
  ac3enc_core(0, nullptr);
  svc.params.output_swap = c.output_swap;
  svc.params.mode = static_cast<std::uint16_t>(svc.fscod << 12 | (c.dynrng_on & 1u) << 11 |
                                               (c.dynrng2_on & 1u) << 10 | (c.coding_mode & 0x3FFu));
}

void ac3enc_set_bitrate(void) {
  // A change of rate keeps the word balance at 44.1 kHz, so a lag from the old rate is still made
  // up.
  svc.rate_code = ac3enc_rate_code(ac3enc_cfg.bit_rate);
  choose_frame_size();
}

void ac3enc_encode_frame(void) {
  auto& c = ac3enc_cfg;
  // Only 44.1 kHz changes its size from frame to frame; the other rates keep the one chosen with
  // the bit rate.
  if (svc.fscod == 1) choose_frame_size();
  const auto* base = reinterpret_cast<const std::int16_t*>(c.input);
  // Slot 2 is the right channel and starts one sample after the left.
  static constexpr unsigned kOffsets[6] = {0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 6; ++i) svc.params.input[i] = base + kOffsets[i];
  svc.params.output = static_cast<std::uint16_t*>(c.output);
  const ac3enc_core_result_t r = ac3enc_core(0x11, &svc.params);
  const unsigned words = r.status == 0 && r.result != nullptr ? r.result->frame_words : 0;
  c.frame_bits = 16 * words;
  // Counts calls, refused frames included; frame_bits is 0 for those.
  ++c.frame_count;
  if (r.status == 4 && !svc.rate_reported) {
    codec_log("ac3enc: sample rate %u Hz is not 48000, 44100 or 32000; no frames", static_cast<unsigned>(c.sample_rate));
    svc.rate_reported = true;
  }
  if (svc.fscod == 1 && words != 0) {
    // Words due per frame are rate x 1536 / (16 x 44100), or rate x 96 / 44100, hence the two
    // factors. Failed frames count on neither side.
    svc.produced += static_cast<std::uint64_t>(words) * 44100u;
    svc.nominal += static_cast<std::uint64_t>(kRates[svc.rate_code]) * 96u;
    if (svc.produced >= 1000000000u && svc.nominal >= 1000000000u) {
      // Taking the same amount from both keeps their difference, the only thing the comparison
      // uses, while the numbers stay bounded.
      svc.produced -= 1000000000u;
      svc.nominal -= 1000000000u;
    }
  }
}
