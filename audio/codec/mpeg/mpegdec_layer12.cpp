// Layers I and II: allocations, scale factors and requantised samples into
// subband slots, then the synthesis.
#include <algorithm>
#include <array>
#include <cmath>

#include "codec/codec.h"
#include "mpegdec_internal.h"

namespace mpegdec {
namespace {

// Scale multipliers: 2^30 x row factor x 2 x 2^(-index / 3), truncated.
// Rows 2..16 serve n-bit samples (2 / (2^n - 1)); rows 1, 2 and 17..26 the
// values grouped codes stand for.
std::int32_t g_mult[27][64];
// Grouped codes of 3, 5 and 9 levels: the three row numbers of each code.
std::array<std::array<std::uint8_t, 3>, 27> g_group3;
std::array<std::array<std::uint8_t, 3>, 125> g_group5;
std::array<std::array<std::uint8_t, 3>, 729> g_group9;

// Builds the multiplier for one g_mult row. Rows 17 to 20 are the fifths and 21 to 26 the ninths.
// Row 2 does double duty: 2 / (2^2 - 1) is 2/3, the positive partner of row 1, so grouped codes
// borrow it.
double row_factor(int r) {
  static constexpr double kSigned[] = {-4.0 / 5, -2.0 / 5, 2.0 / 5, 4.0 / 5, -8.0 / 9, -4.0 / 9, -2.0 / 9, 2.0 / 9, 4.0 / 9, 8.0 / 9};
  if (r == 0) return 0;
  if (r == 1) return -2.0 / 3;
  if (r <= 16) return 2.0 / (std::ldexp(1.0, r) - 1);
  return kSigned[r - 17];
}

// Row of a level's value v - (levels - 1) / 2 for the grouped classes.
std::uint8_t group_row(int levels, int value) {
  static constexpr std::uint8_t k3[] = {1, 0, 2};
  static constexpr std::uint8_t k5[] = {17, 18, 0, 19, 20};
  // Nine levels step by 2/9, so value 1 is -6/9 and value 7 is 6/9. Those equal -2/3 and 2/3,
  // which is why rows 1 and 2 appear among the ninths.
  static constexpr std::uint8_t k9[] = {21, 1, 22, 23, 0, 24, 25, 2, 26};
  return levels == 3 ? k3[value] : levels == 5 ? k5[value] : k9[value];
}

template <std::size_t N>
void fill_groups(std::array<std::array<std::uint8_t, 3>, N>& t, int levels) {
  // The first sample is the lowest digit of the code in base `levels`. With 3 levels, code 5 gives
  // digits 2, 1, 0, hence rows 2, 0, 1 and values 2/3, 0, -2/3.
  for (std::size_t c = 0; c < N; ++c) {
    int code = static_cast<int>(c);
    for (int k = 0; k < 3; ++k) {
      t[c][static_cast<std::size_t>(k)] = group_row(levels, code % levels);
      code /= levels;
    }
  }
}

// A requantised n-bit sample (layer I, ungrouped layer II).
std::int32_t ungrouped(int bits, int scf, std::uint32_t v) {
  // Moves the unsigned code to a range around zero: with 4 bits the offset is 7, so codes 0 to 14
  // become -7 to 7.
  const std::int64_t centred = static_cast<std::int64_t>(v) - ((std::int64_t{1} << (bits - 1)) - 1);
  // For codes below all ones the product stays within 32 bits: with 4 bits and scale index 0 the
  // largest is 7 x 2/15 x 2^31, or 14/15 of 2^31.
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(g_mult[bits][scf]) * centred));
  return codec::double_sat(low) >> 2;
}

// ---- layer II allocation tables: levels per allocation code

using Levels = std::array<std::uint16_t, 16>;
// Indexed by the allocation code as read. Entry 0 means no samples are sent for the subband.
// Tables for 2- or 3-bit codes fill only their first 4 or 8 entries, so nbal must match the table
// it is paired with.
constexpr Levels kA4a = {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
constexpr Levels kA4b = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535};
constexpr Levels kA3a = {0, 3, 5, 7, 9, 15, 31, 65535};
constexpr Levels kA2a = {0, 3, 5, 65535};
constexpr Levels kA4c = {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
constexpr Levels kA3c = {0, 3, 5, 9, 15, 31, 63, 127};
constexpr Levels kA4l = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383};
constexpr Levels kA2l = {0, 3, 5, 9};

struct Line {
  int nbal;
  const Levels* levels;
};
struct AllocTable {
  int sblimit;
  std::array<Line, 30> lines;
};

// Cuts the subbands into consecutive ranges ending at n4, n3, nb_mid and sblimit. For kB2a that is
// 0-2 and 3-10 with 4-bit codes, 11-22 with 3 bits and 23-26 with 2 bits. Lines from sblimit up
// keep a null levels pointer and must not be looked up.
constexpr AllocTable make_table(int sblimit, int n4, const Levels* l4, int n3, const Levels* l3, int nb_mid,
                                const Levels* lmid, const Levels* lrest, int nb_rest) {
  AllocTable t{sblimit, {}};
  for (int sb = 0; sb < sblimit; ++sb) {
    if (sb < n4) t.lines[static_cast<std::size_t>(sb)] = {4, l4};
    else if (sb < n3) t.lines[static_cast<std::size_t>(sb)] = {4, l3};
    else if (sb < nb_mid) t.lines[static_cast<std::size_t>(sb)] = {3, lmid};
    else t.lines[static_cast<std::size_t>(sb)] = {nb_rest, lrest};
  }
  return t;
}

// 11172-3 B.2a (27 subbands), B.2b (30), B.2c (8), B.2d (12); 13818-3 B.1.
constexpr AllocTable kB2a = make_table(27, 3, &kA4a, 11, &kA4b, 23, &kA3a, &kA2a, 2);
constexpr AllocTable kB2b = make_table(30, 3, &kA4a, 11, &kA4b, 23, &kA3a, &kA2a, 2);
// Equal n4 and n3 leave the second range empty, and nb_mid equal to sblimit leaves the last one
// empty.
constexpr AllocTable kB2c = make_table(8, 2, &kA4c, 2, &kA4c, 8, &kA3c, &kA3c, 3);
constexpr AllocTable kB2d = make_table(12, 2, &kA4c, 2, &kA4c, 12, &kA3c, &kA3c, 3);
constexpr AllocTable kLsf = make_table(30, 4, &kA4l, 4, &kA4l, 11, &kA3c, &kA2l, 2);

// Must agree with the MPEG-1 layer II row of kBitrates in the stream layer, whose header check
// refuses indexes 0 and 15 for this layer.
constexpr int kBitrate1L2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
constexpr int kBitrateLsfL2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

// The standard's choice by sampling frequency and bit rate per channel.
const AllocTable& alloc_table(const Header& h) {
  if (h.lsf) return kLsf;
  // The choice depends on the rate per channel: 192 kbit/s in stereo is 96 each, which takes kB2b
  // at 44.1 kHz but kB2a at 48 kHz.
  const int per_channel = kBitrate1L2[h.bitrate_index] / h.channels;
  const int fs = h.sampling_index;  // 0 44.1, 1 48, 2 32 kHz
  if (per_channel <= 48) return fs == 2 ? kB2d : kB2c;
  if (per_channel <= 80 || fs == 1) return kB2a;
  return kB2b;
}

bool grouped(int levels) { return levels == 3 || levels == 5 || levels == 9; }
// Three samples share one code: 27, 125 or 729 combinations need 5, 7 or 10 bits.
int code_bits(int levels) { return levels == 3 ? 5 : levels == 5 ? 7 : levels == 9 ? 10 : 0; }
int sample_bits(int levels) {
  int n = 0;
  while ((1 << n) - 1 < levels) ++n;
  return n;
}

// Three samples of one subband and channel.
void layer2_samples(BitReader& br, int levels, int scf, std::int32_t out[3], const std::uint32_t* shared) {
  if (grouped(levels)) {
    // With `shared` set the bits were already read by the caller, and the reader must not move
    // again.
    const std::uint32_t code = shared ? shared[0] : br.get(code_bits(levels));
    // The code widths can hold more than the tables do, such as 31 against 27 entries. The modulo
    // keeps the index in range.
    const auto& rows = levels == 3 ? g_group3[code % 27] : levels == 5 ? g_group5[code % 125] : g_group9[code % 729];
    // Halving a table entry gives the Slot scale of 1.0 = 2^29, with scale index 0 standing for a
    // factor of 2.0.
    for (int k = 0; k < 3; ++k) out[k] = g_mult[rows[static_cast<std::size_t>(k)]][scf] >> 1;
    return;
  }
  // Callers skip subbands with 0 levels, as a width of 0 would make the shift in ungrouped()
  // negative.
  const int bits = sample_bits(levels);
  for (int k = 0; k < 3; ++k) out[k] = ungrouped(bits, scf, shared ? shared[k] : br.get(bits));
}

}  // namespace

void layer2_tables_init() {
  for (int r = 0; r < 27; ++r)
    for (int i = 0; i < 64; ++i)
      g_mult[r][i] = static_cast<std::int32_t>(std::ldexp(row_factor(r) * 2.0 * std::exp2(-i / 3.0), 30));
  fill_groups(g_group3, 3);
  fill_groups(g_group5, 5);
  fill_groups(g_group9, 9);
}

std::uint32_t layer1(const Header& h, BitReader& br, Synth& s, std::uint32_t* out) {
  const int nch = h.channels;
  // In joint stereo mode_ext 0 to 3 puts the bound at 4, 8, 12 or 16. Mono is mode 3, so it never
  // reaches the shared branches.
  const int bound = h.mode == 1 ? 4 * (h.mode_ext + 1) : 32;
  int alloc[2][32] = {};
  int scf[2][32] = {};
  for (int sb = 0; sb < 32; ++sb) {
    if (sb < bound) {
      for (int ch = 0; ch < nch; ++ch) alloc[ch][sb] = static_cast<int>(br.get(4));
    } else {
      alloc[0][sb] = alloc[1][sb] = static_cast<int>(br.get(4));
    }
  }
  // Channels keep their own scale factors even above the bound, where allocation and samples are
  // shared. Six bits give 0 to 63, the width of a g_mult row.
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      if (alloc[ch][sb] != 0) scf[ch][sb] = static_cast<int>(br.get(6));
  std::uint32_t bytes = 0;
  for (int slot = 0; slot < 12; ++slot) {
    Slot sub[2] = {};
    for (int sb = 0; sb < 32; ++sb) {
      if (sb < bound) {
        for (int ch = 0; ch < nch; ++ch) {
          const int a = alloc[ch][sb];
          // Allocation a means samples of a + 1 bits, so 1 stands for 2 bits.
          if (a != 0) sub[ch][static_cast<std::size_t>(sb)] = ungrouped(a + 1, scf[ch][sb], br.get(a + 1));
        }
      } else if (alloc[0][sb] != 0) {
        const int a = alloc[0][sb];
        const std::uint32_t v = br.get(a + 1);
        for (int ch = 0; ch < nch; ++ch) sub[ch][static_cast<std::size_t>(sb)] = ungrouped(a + 1, scf[ch][sb], v);
      }
    }
    // Both channels write the same 32 words, each its own half. Twelve slots of 128 bytes make
    // 1536, so `out` needs room for 384 words.
    for (int ch = 0; ch < nch; ++ch) synth_slot(s, sub[ch], ch, out + bytes / 4, nch == 1);
    bytes += 128;
  }
  return bytes;
}

std::uint32_t layer2(const Header& h, BitReader& br, Synth& s, std::uint32_t* out) {
  const AllocTable& t = alloc_table(h);
  const int nch = h.channels;
  const int sblimit = t.sblimit;
  // The bound may exceed a short table: mode_ext 3 gives 16, but kB2c ends at 8.
  const int bound = h.mode == 1 ? std::min(4 * (h.mode_ext + 1), sblimit) : sblimit;
  int levels[2][32] = {};
  for (int sb = 0; sb < sblimit; ++sb) {
    const Line& line = t.lines[static_cast<std::size_t>(sb)];
    if (sb < bound) {
      for (int ch = 0; ch < nch; ++ch) levels[ch][sb] = (*line.levels)[br.get(line.nbal)];
    } else {
      levels[0][sb] = levels[1][sb] = (*line.levels)[br.get(line.nbal)];
    }
  }
  int scfsi[2][32] = {};
  // All selectors precede the first scale factor in the stream, so this cannot be merged into the
  // next loop.
  for (int sb = 0; sb < sblimit; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      if (levels[ch][sb] != 0) scfsi[ch][sb] = static_cast<int>(br.get(2));
  int scf[2][32][3] = {};
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      if (levels[ch][sb] == 0) continue;
      int* f = scf[ch][sb];
      // The selector tells which thirds of the frame share a factor. The comma operators keep the
      // reads in stream order.
      switch (scfsi[ch][sb]) {
        case 0: f[0] = static_cast<int>(br.get(6)), f[1] = static_cast<int>(br.get(6)), f[2] = static_cast<int>(br.get(6)); break;
        case 1: f[0] = f[1] = static_cast<int>(br.get(6)), f[2] = static_cast<int>(br.get(6)); break;
        case 2: f[0] = f[1] = f[2] = static_cast<int>(br.get(6)); break;
        default: f[0] = static_cast<int>(br.get(6)), f[1] = f[2] = static_cast<int>(br.get(6)); break;
      }
    }
  }
  std::uint32_t bytes = 0;
  for (int gr = 0; gr < 12; ++gr) {
    // Each factor serves four of the twelve groups: 0-3, 4-7 and 8-11.
    const int part = gr / 4;
    std::int32_t samples[2][32][3] = {};
    for (int sb = 0; sb < sblimit; ++sb) {
      if (sb < bound) {
        for (int ch = 0; ch < nch; ++ch)
          if (levels[ch][sb] != 0) layer2_samples(br, levels[ch][sb], scf[ch][sb][part], samples[ch][sb], nullptr);
      } else if (levels[0][sb] != 0) {
        // One set of codes for both channels, each with its scale factor.
        const int lv = levels[0][sb];
        std::uint32_t codes[3] = {};
        // Read once, ahead of the channel loop, since a read per channel would put the reader out
        // of step. A grouped code fills only codes[0].
        if (grouped(lv)) codes[0] = br.get(code_bits(lv));
        else for (auto& c : codes) c = br.get(sample_bits(lv));
        for (int ch = 0; ch < nch; ++ch) layer2_samples(br, lv, scf[ch][sb][part], samples[ch][sb], codes);
      }
    }
    // Samples arrive three per subband, while the synthesis wants one from each subband per slot.
    // Subbands from sblimit up stay zero. The 36 slots of a frame fill 1152 words.
    for (int k = 0; k < 3; ++k) {
      Slot sub[2] = {};
      for (int ch = 0; ch < nch; ++ch)
        for (int sb = 0; sb < sblimit; ++sb) sub[ch][static_cast<std::size_t>(sb)] = samples[ch][sb][k];
      for (int ch = 0; ch < nch; ++ch) synth_slot(s, sub[ch], ch, out + bytes / 4, nch == 1);
      bytes += 128;
    }
  }
  return bytes;
}

}  // namespace mpegdec
