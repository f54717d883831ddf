// Layer III: side information, scale factors, Huffman-coded spectra,
// requantisation, joint stereo, alias reduction and the hybrid filter bank
// in front of the shared synthesis.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "codec/codec.h"
#include "mpegdec_internal.h"

namespace mpegdec {
namespace {

// Turns the main data of a Layer III frame into packed 16-bit PCM. The tables must be initialised
// and the stream state reset first; layer3_side_info then parses the fields that layer3 works
// from. Within a granule, layer3 reads the scale factors and spectra of its channels, requantises
// them and undoes joint stereo, and only then runs alias reduction, the hybrid filter bank and the
// shared synthesis. Overlap and reusable scale factors persist in Layer3State, while the working
// spectra sit in file-wide scratch buffers that the next granule overwrites, so two calls of
// layer3 must not run at the same time.
constexpr int kLines = 576;
constexpr int kMaxPow = 8206;  // 15 + 13 escape bits: the largest |x|

// |x|^(4/3) as a Q30 mantissa and an exponent: m / 2^30 x 2^(e + 30).
std::int32_t g_pow_mant[kMaxPow + 1];
std::int8_t g_pow_exp[kMaxPow + 1];
// 2^(-k/4) x 2^30 for k = 0..3.
std::int32_t g_gain_mant[4];

// The hybrid filter bank's transforms with their windows folded in, Q27:
// long blocks by block type, [36 outputs][18 inputs]; short, [12][6].
std::int32_t g_imdct_long[4][36][18];
std::int32_t g_imdct_short[12][6];

// Intensity ratios, Q27: MPEG-1 left/right by is_pos 0..6; lower
// sampling frequencies 2^(-n/4) and 2^(-n/2).
std::int32_t g_is_left[7], g_is_right[7];
std::int32_t g_is_lsf[2][32];
constexpr std::int32_t kSqrt2Q30 = 1518500249;

// Alias reduction, Q31.
constexpr std::int32_t kCs[8] = {1841452036, 1893526520, 2039311995, 2111652008,
                                 2137858231, 2145680960, 2147267171, 2147468948};
constexpr std::int32_t kCa[8] = {-1104871221, -1013036688, -672972958, -390655621,
                                 -203096531,  -87972919,   -30491193,  -7945635};

constexpr int kPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
constexpr int kSlen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                              {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};
// Scale factor counts of the lower sampling frequencies by partition table
// and block kind (long, short, mixed).
constexpr int kLsfCounts[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},     {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},   {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};

// Decoding trees: a node holds two children; a child >= 0 is the next
// node, < 0 a leaf of value -(child + 1).
struct Tree {
  // A child of 0 means that no code leads there: the root is node 0 and is never a child, which
  // frees 0 as the empty mark. Leaves are offset by one so that value 0 stays distinct from it.
  std::int16_t node[512][2];
  int side = 0;
  int linbits = 0;
  bool used = false;
};
Tree g_tree[32];
Tree g_quad_a;

bool g_ready = false;

// Walks each code from its top bit, adds nodes where the path is new and stores the value at the
// last bit. The codes must be prefix-free, since a longer code running through a leaf would
// replace it. A length of 0 adds nothing.
void build_tree(Tree& t, const std::uint16_t* code, const std::uint8_t* len, int count) {
  int nodes = 1;
  t.node[0][0] = t.node[0][1] = 0;
  for (int v = 0; v < count; ++v) {
    int at = 0;
    for (int b = len[v] - 1; b >= 0; --b) {
      const int bit = (code[v] >> b) & 1;
      if (b == 0) {
        t.node[at][bit] = static_cast<std::int16_t>(-(v + 1));
      } else {
        if (t.node[at][bit] <= 0) {
          t.node[nodes][0] = t.node[nodes][1] = 0;
          t.node[at][bit] = static_cast<std::int16_t>(nodes++);
        }
        at = t.node[at][bit];
      }
    }
  }
  t.used = true;
}

// A code of the tree; a path that leads nowhere gives value 0.
int decode_value(const Tree& t, BitReader& br) {
  int at = 0;
  for (int depth = 0; depth < 24; ++depth) {
    const int next = t.node[at][br.get(1)];
    if (next < 0) return -(next + 1);
    if (next == 0) return 0;
    at = next;
  }
  return 0;
}

// x^(4/3) x 2^(q/4) in the hybrid sample format (1.0 = 2^29).
std::int32_t requantise(int x, int q) {
  if (x == 0) return 0;
  const int ax = std::min(x < 0 ? -x : x, kMaxPow);
  // Splits 2^(q/4) into a table factor and a whole power of two. The mask and the arithmetic shift
  // both round downwards, so a positive q works too: q = 1 gives k = -1, remainder 3 and k >> 2 =
  // -1, thus 2^(-3/4) x 2 = 2^(1/4).
  const int k = -q;
  const std::int32_t ms = g_gain_mant[k & 3];
  const int es = -(k >> 2) - 30;
  const std::int32_t mx = x < 0 ? -g_pow_mant[ax] : g_pow_mant[ax];
  const auto hi = static_cast<std::int32_t>((static_cast<std::int64_t>(mx) * ms) >> 32);
  // 61 is the 32 bits dropped from the product plus the 29 fraction bits of the result. For x = 1
  // and q = 0, hi is 2^28 and s is -30 - 30 + 61 = 1, which gives 2^29, or 1.0.
  const int s = g_pow_exp[ax] + es + 61;
  if (s >= 0) {
    if (hi == 0) return 0;
    if (s >= 31) return hi > 0 ? codec::kMax32 : codec::kMin32;
    const std::int64_t v = static_cast<std::int64_t>(hi) * (std::int64_t{1} << s);
    return codec::sat32(v);
  }
  // Shifting a 32-bit value by 32 or more is undefined, so results this small are cut to zero
  // first.
  if (-s > 31) return 0;
  return hi >> -s;
}

// Where each line of a granule sits: the scale factor band, and for short
// blocks the window; lines in bitstream order (short: band, window, line).
struct Layout {
  int long_end_line = 0;   // lines [0, long_end_line) are long-block lines
  bool short_blocks = false;
};

Layout layout_of(const GranuleChannel& g, int sampling_index, bool lsf) {
  Layout l;
  if (g.window_switching && g.block_type == 2) {
    l.short_blocks = true;
    // The long part of a mixed block covers eight long bands for MPEG-1 and six at the lower
    // rates. This has to match the number of long scale factors that the two readers take; both
    // then go on at short band 3.
    l.long_end_line = g.mixed ? sfb_long(sampling_index)[lsf ? 6 : 8] : 0;
  } else {
    l.long_end_line = kLines;
  }
  return l;
}

// Scale factors of one granule and channel: long[22], short[13][3], and
// for intensity stereo at the lower rates each band's illegal position.
struct Scf {
  int l[22];
  int s[13][3];
  int max_l[22];
  int max_s[13];
  int preflag;
};

int read_scf_mpeg1(const GranuleChannel& g, const SideInfo& si, int gr, int ch, BitReader& br, Layer3State& st,
                   Scf& f) {
  const int slen1 = kSlen[0][g.scalefac_compress], slen2 = kSlen[1][g.scalefac_compress];
  int bits = 0;
  // Long band 21 and short band 12 have no scale factor in the stream and rely on this clearing to
  // read as 0.
  std::memset(&f, 0, sizeof f);
  f.preflag = g.preflag;
  if (g.window_switching && g.block_type == 2) {
    int first_short = 0;
    if (g.mixed) {
      for (int sfb = 0; sfb < 8; ++sfb) f.l[sfb] = static_cast<int>(br.get(slen1));
      bits += 8 * slen1;
      first_short = 3;
    }
    for (int sfb = first_short; sfb < 12; ++sfb) {
      const int n = sfb < 6 ? slen1 : slen2;
      for (int w = 0; w < 3; ++w) f.s[sfb][w] = static_cast<int>(br.get(n));
      bits += 3 * n;
    }
    return bits;
  }
  static constexpr int kGroup[5] = {0, 6, 11, 16, 21};
  for (int i = 0; i < 4; ++i) {
    const int n = i < 2 ? slen1 : slen2;
    for (int sfb = kGroup[i]; sfb < kGroup[i + 1]; ++sfb) {
      // The second granule may reuse a group of bands from the first. Reused bands take no bits
      // from the stream and are not counted in the returned length.
      if (gr == 1 && si.scfsi[ch][i]) {
        f.l[sfb] = st.scf_long[ch][sfb];
      } else {
        f.l[sfb] = static_cast<int>(br.get(n));
        bits += n;
      }
    }
  }
  // Saved with the reused values included, so the stored set is complete. Short and mixed granules
  // return earlier and leave it as it was.
  for (int sfb = 0; sfb < 22; ++sfb) st.scf_long[ch][sfb] = f.l[sfb];
  return bits;
}

int read_scf_lsf(const GranuleChannel& g, bool intensity_right, BitReader& br, Scf& f) {
  int slen[4] = {};
  int table = 0;
  std::memset(&f, 0, sizeof f);
  const int sfc = g.scalefac_compress;
  if (!intensity_right) {
    // The 9-bit field packs four bit lengths and selects the partition table by its range. For
    // 230, 230 >> 4 = 14 gives lengths 2 and 4, and 230 & 15 = 6 gives 1 and 2.
    if (sfc < 400) {
      slen[0] = (sfc >> 4) / 5, slen[1] = (sfc >> 4) % 5, slen[2] = (sfc & 15) >> 2, slen[3] = sfc & 3;
      table = 0;
    } else if (sfc < 500) {
      const int v = sfc - 400;
      slen[0] = (v >> 2) / 5, slen[1] = (v >> 2) % 5, slen[2] = v & 3;
      table = 1;
    } else {
      const int v = sfc - 500;
      slen[0] = v / 3, slen[1] = v % 3;
      f.preflag = 1;
      table = 2;
    }
  } else {
    // The lowest bit is not part of the lengths: joint_stereo reads it as the choice between the
    // two intensity ratio tables.
    const int v = sfc >> 1;
    if (v < 180) {
      slen[0] = v / 36, slen[1] = (v % 36) / 6, slen[2] = (v % 36) % 6;
      table = 3;
    } else if (v < 244) {
      const int u = v - 180;
      slen[0] = (u & 63) >> 4, slen[1] = (u & 15) >> 2, slen[2] = u & 3;
      table = 4;
    } else {
      const int u = v - 244;
      slen[0] = u / 3, slen[1] = u % 3;
      table = 5;
    }
  }
  const bool is_short = g.window_switching && g.block_type == 2;
  const int kind = is_short ? (g.mixed ? 2 : 1) : 0;
  // Slots in order: long bands, then (short, mixed) band x window.
  int bits = 0, slot = 0;
  // A row of kLsfCounts adds up to 21 slots for long blocks, 36 for short (12 bands x 3 windows)
  // and 33 for mixed (6 long bands, then 9 x 3). In a mixed block slot 7 is therefore k = 1: band
  // 3, window 1.
  const int long_slots = kind == 0 ? 21 : kind == 2 ? 6 : 0;
  for (int p = 0; p < 4; ++p) {
    const int n = slen[p];
    for (int j = 0; j < kLsfCounts[table][kind][p]; ++j, ++slot) {
      const int v = static_cast<int>(br.get(n));
      bits += n;
      if (slot < long_slots) {
        f.l[slot] = v;
        // The largest value that n bits can hold marks an illegal intensity position, so the
        // maximum is kept for each band; with n = 3 it is 7.
        f.max_l[slot] = (1 << n) - 1;
      } else {
        const int k = slot - long_slots;
        const int sfb = (kind == 2 ? 3 : 0) + k / 3;
        if (sfb < 13) {
          f.s[sfb][k % 3] = v;
          f.max_s[sfb] = (1 << n) - 1;
        }
      }
    }
  }
  return bits;
}

// Huffman decoding of one granule and channel into values (bitstream
// order); the count of lines up to the last non-zero one. Returns false
// when the data ran past its end or a pair names a table that does not
// exist.
bool read_spectrum(const GranuleChannel& g, const Header& h, BitReader& br, std::uint32_t end, int* values,
                   int* nonzero_end) {
  const std::uint16_t* lb = sfb_long(h.sampling_index);
  const int big = std::min(g.big_values, 288) * 2;
  int r1, r2;
  if (g.window_switching) {
    // With window switching the stream carries no region counts. Region 0 ends at a fixed line and
    // region 1 takes the rest, so region 2 stays empty and its table, which layer3_side_info does
    // not read in this case, is never looked up.
    if (!h.lsf) r1 = 36;
    else if (h.sampling_index == 8) r1 = g.block_type == 2 ? 72 : 108;
    else r1 = g.block_type == 2 ? 36 : 54;
    r2 = kLines;
  } else {
    r1 = lb[std::min(g.region0_count + 1, 22)];
    // The counts can add up to 15 + 7 + 2 = 24, beyond the last band edge at index 22, hence the
    // limit.
    r2 = lb[std::min(g.region0_count + g.region1_count + 2, 22)];
  }
  r1 = std::min(r1, big);
  r2 = std::min(r2, big);
  int i = 0, last = 0;
  for (; i < big; i += 2) {
    const int region = i < r1 ? 0 : i < r2 ? 1 : 2;
    const int sel = g.table_select[region];
    // Tables 4 and 14 do not exist: their data cannot be read, and the
    // frame ends as at an overrun.
    if (sel == 4 || sel == 14) return false;
    const Tree& t = g_tree[sel];
    int x = 0, y = 0;
    // Table 0 is never built, so a region that selects it yields zeros without consuming a bit.
    if (t.used) {
      const int v = decode_value(t, br);
      // A symbol is x * side + y: with side 16, symbol 47 gives x = 2 and y = 15. The extra bits
      // follow in a fixed order, x escape, x sign, y escape, y sign, and a sign bit exists only
      // for a non-zero value, so these lines cannot be reordered.
      x = v / t.side;
      y = v % t.side;
      if (t.linbits && x == 15) x += static_cast<int>(br.get(t.linbits));
      if (x && br.get(1)) x = -x;
      if (t.linbits && y == 15) y += static_cast<int>(br.get(t.linbits));
      if (y && br.get(1)) y = -y;
    }
    values[i] = x;
    values[i + 1] = y;
    if (x || y) last = i + 2;
  }
  while (i + 4 <= kLines && br.pos() < end) {
    // One quadruple of magnitudes 0 or 1, the first line in the top bit. The alternative table is
    // a plain 4-bit field stored inverted: 0110 gives 15 - 6 = 9, or 1001, so the first and last
    // of the four lines are non-zero.
    int v = g.count1table_select ? 15 - static_cast<int>(br.get(4)) : decode_value(g_quad_a, br);
    for (int k = 0; k < 4; ++k) {
      int q = (v >> (3 - k)) & 1;
      if (q && br.get(1)) q = -q;
      values[i + k] = q;
      if (q) last = i + k + 1;
    }
    i += 4;
  }
  for (; i < kLines; ++i) values[i] = 0;
  *nonzero_end = last;
  // The pair loop above does not test the end while it reads, so an overrun shows up here. The
  // seek skips any bits left over and places the reader at the scale factors of the next channel.
  if (br.pos() > end) return false;
  br.seek(end);
  return true;
}

// Requantise a granule and channel into xr (bitstream order); for short
// lines also each window's last non-zero band (-1: none).
void requantise_all(const GranuleChannel& g, const Header& h, const Scf& f, bool ms, const int* values,
                    std::int32_t* xr, int last_short_sfb[3], int* last_long_sfb) {
  const std::uint16_t* lb = sfb_long(h.sampling_index);
  const std::uint16_t* sb = sfb_short(h.sampling_index);
  const Layout lay = layout_of(g, h.sampling_index, h.lsf != 0);
  const int shift = g.scalefac_scale ? 4 : 2;
  // Gains are counted in quarter powers of two. The extra -2 is the factor 1/sqrt(2) of mid/side,
  // folded in here so that joint_stereo only has to add and subtract; intensity_band multiplies it
  // back out.
  const int base = g.global_gain - 210 - (ms ? 2 : 0);
  last_short_sfb[0] = last_short_sfb[1] = last_short_sfb[2] = -1;
  *last_long_sfb = -1;
  int line = 0;
  for (int sfb = 0; sfb < 22 && line < lay.long_end_line; ++sfb) {
    const int pre = f.preflag ? kPretab[sfb] : 0;
    // One scale factor step is 2 or 4 quarter powers, a factor of 2^(-1/2) or 2^(-1). With
    // global_gain 210, scale factor 1, no pretab, no mid/side and the small step, q is -2.
    const int q = base - shift * (f.l[sfb] + pre);
    for (; line < lb[sfb + 1] && line < lay.long_end_line; ++line) {
      xr[line] = requantise(values[line], q);
      if (values[line]) *last_long_sfb = sfb;
    }
  }
  if (!lay.short_blocks) return;
  for (int sfb = g.mixed ? 3 : 0; sfb < 13 && line < kLines; ++sfb) {
    const int width = sb[sfb + 1] - sb[sfb];
    for (int w = 0; w < 3; ++w) {
      // A step of subblock gain is 8 quarter powers, so it divides the window by 4.
      const int q = base - 8 * g.subblock_gain[w] - shift * f.s[sfb][w];
      for (int k = 0; k < width && line < kLines; ++k, ++line) {
        xr[line] = requantise(values[line], q);
        if (values[line]) last_short_sfb[w] = sfb;
      }
    }
  }
}

struct Channel {
  std::int32_t xr[kLines];
  int values[kLines];
  int nonzero_end;
  int last_short_sfb[3];
  int last_long_sfb;
  Scf scf;
};

std::int32_t scale_q27(std::int32_t v, std::int32_t k) {
  return codec::sat32((static_cast<std::int64_t>(v) * k) >> 27);
}

// Intensity stereo on the lines of one band: the right channel's position
// picks the ratios; an illegal position leaves the band to mid/side.
void intensity_band(Channel& l, Channel& r, int from, int to, int pos, int illegal, const Header& h, int is_scale,
                    bool ms) {
  // Bands that are not intensity coded also come through here: the caller passes -1 for both
  // arguments, which makes them equal.
  if (pos == illegal) {
    if (ms) {
      for (int i = from; i < to; ++i) {
        const std::int32_t m = l.xr[i], s = r.xr[i];
        l.xr[i] = codec::sat32(std::int64_t{m} + s);
        r.xr[i] = codec::sat32(std::int64_t{m} - s);
      }
    }
    return;
  }
  std::int32_t kl, kr;
  if (!h.lsf) {
    kl = g_is_left[pos];
    kr = g_is_right[pos];
  } else if (pos == 0) {
    // Only one side is attenuated, and the parity of the position picks which. With is_scale 0,
    // position 3 scales the left by 2^(-2/4) and leaves the right at full level; position 4 does
    // the reverse.
    kl = kr = g_is_lsf[is_scale][0];
  } else if (pos & 1) {
    kl = g_is_lsf[is_scale][(pos + 1) / 2];
    kr = g_is_lsf[is_scale][0];
  } else {
    kl = g_is_lsf[is_scale][0];
    kr = g_is_lsf[is_scale][pos / 2];
  }
  if (ms) {  // the left channel carries the mid/side 2^(-1/2)
    kl = static_cast<std::int32_t>((static_cast<std::int64_t>(kl) * kSqrt2Q30) >> 30);
    kr = static_cast<std::int32_t>((static_cast<std::int64_t>(kr) * kSqrt2Q30) >> 30);
  }
  for (int i = from; i < to; ++i) {
    const std::int32_t v = l.xr[i];
    l.xr[i] = scale_q27(v, kl);
    r.xr[i] = scale_q27(v, kr);
  }
}

// Both channels must already be requantised, because the bounds come from the right channel's last
// non-zero bands. The right channel's block layout is applied to both spectra.
void joint_stereo(Channel& l, Channel& r, const GranuleChannel& gr_r, const Header& h) {
  const bool ms = (h.mode_ext & 2) != 0, is = (h.mode_ext & 1) != 0;
  if (!is) {
    if (!ms) return;
    for (int i = 0; i < kLines; ++i) {
      const std::int32_t m = l.xr[i], s = r.xr[i];
      l.xr[i] = codec::sat32(std::int64_t{m} + s);
      r.xr[i] = codec::sat32(std::int64_t{m} - s);
    }
    return;
  }
  const std::uint16_t* lb = sfb_long(h.sampling_index);
  const std::uint16_t* sb = sfb_short(h.sampling_index);
  const Layout lay = layout_of(gr_r, h.sampling_index, h.lsf != 0);
  const int is_scale = gr_r.scalefac_compress & 1;
  // Long lines: bands above the right channel's last non-zero one; in a
  // mixed block only when its short part is all zero.
  const bool short_zero = r.last_short_sfb[0] < 0 && r.last_short_sfb[1] < 0 && r.last_short_sfb[2] < 0;
  int sfb = 0;
  for (int line = 0; line < lay.long_end_line; ++sfb) {
    const int end = std::min<int>(lb[sfb + 1], lay.long_end_line);
    const bool above = sfb > r.last_long_sfb && (!lay.short_blocks || short_zero);
    // The top band has no position of its own in the stream, so long band 21 borrows that of band
    // 20, just as short band 12 borrows that of band 11 below.
    const int src = std::min(sfb, 20);
    const int pos = above ? r.scf.l[src] : -1;
    const int illegal = !above ? -1 : h.lsf ? r.scf.max_l[src] : 7;
    intensity_band(l, r, line, end, pos, illegal, h, is_scale, ms);
    line = end;
  }
  if (!lay.short_blocks) return;
  int line = lay.long_end_line;
  for (int s = gr_r.mixed ? 3 : 0; s < 13 && line < kLines; ++s) {
    const int width = sb[s + 1] - sb[s];
    for (int w = 0; w < 3; ++w) {
      const int end = std::min(line + width, kLines);
      const bool above = s > r.last_short_sfb[w];
      const int src = std::min(s, 11);
      const int pos = above ? r.scf.s[src][w] : -1;
      const int illegal = !above ? -1 : h.lsf ? r.scf.max_s[src] : 7;
      intensity_band(l, r, line, end, pos, illegal, h, is_scale, ms);
      line = end;
    }
  }
}

void alias_reduce(std::int32_t* xr, int boundaries) {
  for (int b = 1; b <= boundaries; ++b) {
    for (int i = 0; i < 8; ++i) {
      std::int32_t& u = xr[18 * b - 1 - i];
      std::int32_t& d = xr[18 * b + i];
      const std::int32_t nu =
          codec::sat32(std::int64_t{codec::mul_q31(u, kCs[i])} - codec::mul_q31(d, kCa[i]));
      const std::int32_t nd = codec::add_sat(codec::mul_q31(d, kCs[i]), codec::mul_q31(u, kCa[i]));
      u = nu;
      d = nd;
    }
  }
}

// The hybrid filter bank of one channel: 32 subbands x 18 slots into
// out[slot][subband].
void hybrid(const GranuleChannel& g, const Header& h, const std::int32_t* xr, std::int32_t (*overlap)[18],
            std::int32_t out[18][32]) {
  const Layout lay = layout_of(g, h.sampling_index, h.lsf != 0);
  const int long_subbands = lay.long_end_line / 18;
  for (int sb = 0; sb < 32; ++sb) {
    std::int64_t raw[36] = {};
    if (sb < long_subbands || !lay.short_blocks) {
      // The long subbands of a mixed block use the normal window, although the granule's block
      // type says short.
      const int bt = (lay.short_blocks || !g.window_switching) ? 0 : g.block_type;
      const std::int32_t* x = xr + 18 * sb;
      for (int i = 0; i < 36; ++i) {
        std::int64_t acc = 0;
        // Eighteen products of at most 2^31 x 2^27 stay below 2^63, so the sum cannot overflow and
        // needs clamping only after the overlap is added.
        for (int k = 0; k < 18; ++k) acc += static_cast<std::int64_t>(x[k]) * g_imdct_long[bt][i][k];
        raw[i] = acc >> 27;
      }
    } else {
      // Short lines of this subband: window w's six values lie at
      // frequency 6 sb .. 6 sb + 5 of that window.
      std::int32_t x[3][6] = {};
      const std::uint16_t* sbs = sfb_short(h.sampling_index);
      int line = lay.long_end_line;
      for (int s = g.mixed ? 3 : 0; s < 13 && line < kLines; ++s) {
        const int width = sbs[s + 1] - sbs[s];
        for (int w = 0; w < 3; ++w)
          for (int k = 0; k < width && line < kLines; ++k, ++line) {
            const int f = sbs[s] + k;
            // The lines are still in bitstream order, so the whole short part is scanned for those
            // of this subband. Frequency 20 of window w belongs to subband 3 and becomes x[w][2].
            if (f / 6 == sb) x[w][f % 6] = xr[line];
          }
      }
      for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 12; ++i) {
          std::int64_t acc = 0;
          for (int k = 0; k < 6; ++k) acc += static_cast<std::int64_t>(x[w][k]) * g_imdct_short[i][k];
          // The three 12-point outputs start at 6, 12 and 18 and overlap by half, hence the
          // addition. Outputs 0..5 and 30..35 stay zero.
          raw[6 + 6 * w + i] += acc >> 27;
        }
    }
    for (int t = 0; t < 18; ++t) {
      std::int32_t v = codec::sat32(raw[t] + overlap[sb][t]);
      // Every odd time slot of an odd subband is negated to undo the frequency inversion of the
      // polyphase bank. The most negative value has no positive counterpart, so it becomes the
      // maximum.
      if ((sb & 1) && (t & 1)) v = v == codec::kMin32 ? codec::kMax32 : -v;
      out[t][sb] = v;
      // The second half waits in the channel's overlap until the next granule, so it must be
      // stored only after the old content has been added above.
      overlap[sb][t] = codec::sat32(raw[18 + t]);
    }
  }
}

Channel g_ch[2];
std::int32_t g_hybrid[2][18][32];

}  // namespace

void layer3_tables_init() {
  if (g_ready) return;
  for (int x = 1; x <= kMaxPow; ++x) {
    const double v = std::pow(static_cast<double>(x), 4.0 / 3.0);
    // Keeps the mantissa between about 2^29 and 2^30: x = 8 gives 16, so e = 4 - 30 = -26 and the
    // mantissa is 16 x 2^26 = 2^30. The 1e-12 stops a rounding error in log2 from lifting an exact
    // power of two to the next exponent.
    const int e = static_cast<int>(std::ceil(std::log2(v) - 1e-12)) - 30;
    g_pow_exp[x] = static_cast<std::int8_t>(e);
    g_pow_mant[x] = static_cast<std::int32_t>(std::ldexp(v, -e));
  }
  g_pow_mant[0] = 0;
  g_pow_exp[0] = -30;
  for (int k = 0; k < 4; ++k) g_gain_mant[k] = static_cast<std::int32_t>(std::ldexp(std::pow(2.0, -k / 4.0), 30));
  // Windows of block types 0 (normal), 1 (start), 3 (stop); 2 is short.
  auto window = [](int bt, int i) {
    const double longw = std::sin(M_PI / 36 * (i + 0.5));
    switch (bt) {
      case 1:
        // The start window rises like a long block, stays flat, falls like a short window and ends
        // in zeros, so that its second half fits the short block after it. The stop window is its
        // mirror image.
        if (i < 18) return longw;
        if (i < 24) return 1.0;
        if (i < 30) return std::sin(M_PI / 12 * (i - 18 + 0.5));
        return 0.0;
      case 3:
        if (i < 6) return 0.0;
        if (i < 12) return std::sin(M_PI / 12 * (i - 6 + 0.5));
        if (i < 18) return 1.0;
        return longw;
      default:
        return longw;
    }
  };
  for (int bt = 0; bt < 4; ++bt)
    for (int i = 0; i < 36; ++i)
      for (int k = 0; k < 18; ++k)
        g_imdct_long[bt][i][k] = static_cast<std::int32_t>(std::lround(
            std::ldexp(window(bt, i) * std::cos(M_PI / 72 * (2 * i + 1 + 18) * (2 * k + 1)), 27)));
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k < 6; ++k)
      g_imdct_short[i][k] = static_cast<std::int32_t>(std::lround(
          std::ldexp(std::sin(M_PI / 12 * (i + 0.5)) * std::cos(M_PI / 24 * (2 * i + 1 + 6) * (2 * k + 1)), 27)));
  for (int p = 0; p < 7; ++p) {
    // Position 0 sends everything to the right, 3 splits it evenly (tan is 1, so 1/2 each), and 6
    // sends everything to the left: the tangent there is huge but finite in floating point, so the
    // ratio comes out as 1.
    const double t = std::tan(p * M_PI / 12);
    g_is_left[p] = static_cast<std::int32_t>(std::ldexp(t / (1 + t), 27));
    g_is_right[p] = static_cast<std::int32_t>(std::ldexp(1 / (1 + t), 27));
  }
  for (int n = 0; n < 32; ++n) {
    g_is_lsf[0][n] = static_cast<std::int32_t>(std::ldexp(std::pow(2.0, -n / 4.0), 27));
    g_is_lsf[1][n] = static_cast<std::int32_t>(std::ldexp(std::pow(2.0, -n / 2.0), 27));
  }
  for (int n = 1; n < 32; ++n) {
    const HuffTable t = huffman_table(n);
    if (t.code == nullptr) continue;
    build_tree(g_tree[n], t.code, t.len, t.side * t.side);
    g_tree[n].side = t.side;
    g_tree[n].linbits = t.linbits;
  }
  // Count1 table A: values vwxy with their codes.
  static constexpr std::uint16_t kQuadCode[16] = {1, 5, 4, 5, 6, 5, 4, 4, 7, 3, 6, 0, 7, 2, 3, 1};
  static constexpr std::uint8_t kQuadLen[16] = {1, 4, 4, 5, 4, 6, 5, 6, 4, 5, 5, 6, 5, 6, 6, 6};
  build_tree(g_quad_a, kQuadCode, kQuadLen, 16);
  g_ready = true;
}

void layer3_reset(Layer3State& st) { std::memset(&st, 0, sizeof st); }

int layer3_side_info(const Header& h, BitReader& br, SideInfo& si) {
  // Which fields are read depends on the header and on window switching, so the old contents are
  // replaced first and nothing carries over from the previous frame.
  si = SideInfo{};
  const int nch = h.channels;
  si.granules = h.lsf ? 1 : 2;
  if (h.lsf) {
    si.main_data_begin = static_cast<int>(br.get(8));
    br.skip(nch == 1 ? 1 : 2);
  } else {
    si.main_data_begin = static_cast<int>(br.get(9));
    br.skip(nch == 1 ? 5 : 3);
    for (int ch = 0; ch < nch; ++ch)
      for (int i = 0; i < 4; ++i) si.scfsi[ch][i] = static_cast<int>(br.get(1));
  }
  int bits = 0;
  for (int gr = 0; gr < si.granules; ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      GranuleChannel& g = si.gr[gr][ch];
      g.part2_3_length = static_cast<int>(br.get(12));
      // Nine bits can say 511 pairs, but a granule holds only 288, or 576 lines.
      g.big_values = std::min(static_cast<int>(br.get(9)), 288);
      g.global_gain = static_cast<int>(br.get(8));
      g.scalefac_compress = static_cast<int>(br.get(h.lsf ? 9 : 4));
      g.window_switching = static_cast<int>(br.get(1));
      // Both branches consume 22 bits, so the side information has a fixed size whatever the block
      // types: 32 bytes for two-channel MPEG-1, for example.
      if (g.window_switching) {
        g.block_type = static_cast<int>(br.get(2));
        g.mixed = static_cast<int>(br.get(1));
        for (int r = 0; r < 2; ++r) g.table_select[r] = static_cast<int>(br.get(5));
        for (int w = 0; w < 3; ++w) g.subblock_gain[w] = static_cast<int>(br.get(3));
      } else {
        for (int r = 0; r < 3; ++r) g.table_select[r] = static_cast<int>(br.get(5));
        g.region0_count = static_cast<int>(br.get(4));
        g.region1_count = static_cast<int>(br.get(3));
      }
      if (!h.lsf) g.preflag = static_cast<int>(br.get(1));
      g.scalefac_scale = static_cast<int>(br.get(1));
      g.count1table_select = static_cast<int>(br.get(1));
      bits += g.part2_3_length;
    }
  }
  // The main data bits that must come from after the point where this frame's reservoir begins to
  // run out: the granule lengths less the bytes carried over. With 3000 bits and main_data_begin
  // 100 it is 2200; it is negative when the carried bytes exceed the need.
  return bits - 8 * si.main_data_begin;
}

std::uint32_t layer3(const Header& h, const SideInfo& si, BitReader& br, Layer3State& st, Synth& syn,
                     std::uint32_t* out) {
  const int nch = h.channels;
  const bool joint = h.mode == 1;
  const bool ms = joint && (h.mode_ext & 2);
  std::uint32_t bytes = 0;
  for (int gr = 0; gr < si.granules; ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      const GranuleChannel& g = si.gr[gr][ch];
      Channel& c = g_ch[ch];
      const std::uint32_t start = br.pos();
      const std::uint32_t end = start + static_cast<std::uint32_t>(g.part2_3_length);
      const int part2 = h.lsf ? read_scf_lsf(g, joint && (h.mode_ext & 1) && ch == 1, br, c.scf)
                              : read_scf_mpeg1(g, si, gr, ch, br, st, c.scf);
      // Scale factors longer than the whole granule mean damaged data. Either early return happens
      // before the filter banks run for this granule, so the overlap and the synthesis state still
      // belong to the previous one, and only the bytes of finished granules are reported.
      if (part2 > g.part2_3_length) return bytes;
      if (!read_spectrum(g, h, br, end, c.values, &c.nonzero_end)) return bytes;
      requantise_all(g, h, c.scf, ms, c.values, c.xr, c.last_short_sfb, &c.last_long_sfb);
    }
    if (nch == 2 && joint) joint_stereo(g_ch[0], g_ch[1], si.gr[gr][1], h);
    for (int ch = 0; ch < nch; ++ch) {
      const GranuleChannel& g = si.gr[gr][ch];
      const Layout lay = layout_of(g, h.sampling_index, h.lsf != 0);
      // Long blocks have 31 edges between 32 subbands, and a mixed block is treated only at its
      // first. Pure short blocks are left out, as their lines are grouped by band and window
      // rather than by subband.
      if (!lay.short_blocks) alias_reduce(g_ch[ch].xr, 31);
      else if (g.mixed) alias_reduce(g_ch[ch].xr, 1);
      hybrid(g, h, g_ch[ch].xr, st.overlap[ch], g_hybrid[ch]);
    }
    std::uint32_t* pcm = out + static_cast<std::size_t>(gr) * 576;
    for (int t = 0; t < 18; ++t) {
      Slot slot;
      for (int ch = 0; ch < nch; ++ch) {
        std::copy(std::begin(g_hybrid[ch][t]), std::end(g_hybrid[ch][t]), slot.begin());
        // Channel 0 has to come first, because it advances the synthesis position that channel 1
        // then shares. With a single channel the sample is written to both halves of the output
        // word.
        synth_slot(syn, slot, ch, pcm + 32 * t, nch == 1);
      }
    }
    // 576 output words of 4 bytes, one left/right pair per word.
    bytes += 2304;
  }
  return bytes;
}

}  // namespace mpegdec
