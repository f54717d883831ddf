// One audio block: side information, exponents, bit allocation, mantissas,
// coupling and rematrixing, the inverse transforms, then the gains, the
// downmix and the windowed output of each output channel.
#include <algorithm>
#include <cstring>

#include "ac3dec_internal.h"

namespace ac3d {

namespace {

using codec::add_sat;
using codec::mul_q31;

using ac3::kBand;
using ac3::kFastGain;

// Q31 fractions: the value is the integer over 2^31, so kOne is the largest value below 1.0 and
// k707 is 0x5A82799A / 2^31 = 0.7071. Code that tests for kOne treats it as exact unity and skips
// the multiply, since multiplying by it would lose a little.
constexpr std::int32_t kOne = 0x7FFFFFFF, kHalf = 0x40000000, k707 = 0x5A82799A;
// Centre and, below, surround downmix levels by their two-bit header codes: 0.707, 0.595, 0.5 for
// the centre and 0.707, 0.5, 0 for the surrounds. The fourth entry repeats the second, so code 3
// still gives a usable level.
constexpr std::int32_t kClev[4] = {0x5A82799A, 0x4C1BF828, 0x40000000, 0x4C1BF828};
constexpr std::int32_t kSlev[4] = {0x5A82799A, 0x40000000, 0, 0x40000000};
constexpr std::int32_t kSurLev[8] = {kOne, kOne, kOne, 0x6BA27E65, 0x5A82799A, 0x4C1BF828, 0x40000000, 0};
constexpr std::int32_t kFrontN[8] = {0x40000000, 0x4C1BF828, 0x5A82799A, 0x6BA27E65, kOne, kOne, kOne, kOne};
constexpr std::int32_t kCentreW[8] = {k707, k707, k707, k707, k707, 0x4C1BF828, 0x40000000, 0};
// kFrontN times 0.7071, for a single surround that is split over two outputs: entry 0 is 0.5 *
// 0.7071 = 0.354.
constexpr std::int32_t kSingleM[8] = {0x2D413CCD, 0x35D13F32, 0x3FFFFFFF, 0x4C1BF828, k707, k707, k707, k707};

// Indexed by the coded channel mode and also by the output mode, which share one numbering for
// modes 1 to 7. The same holds for the three tables below. The LFE is not counted.
constexpr std::uint8_t kNfchans[8] = {2, 1, 2, 3, 3, 4, 4, 5};
constexpr std::uint8_t kFronts[8] = {2, 1, 2, 3, 2, 3, 2, 3};
constexpr std::uint8_t kRears[8] = {0, 0, 0, 0, 1, 1, 2, 2};
// Slot of each channel in transmission order, in the numbering of L to RS below. Mode 4 sends
// left, right and one surround, which land in slots 0, 2 and 3, so a lone surround takes the LS
// slot.
constexpr std::uint8_t kPos[8][5] = {{0, 2}, {1}, {0, 2}, {0, 1, 2}, {0, 2, 3}, {0, 1, 2, 3}, {0, 2, 3, 4}, {0, 1, 2, 3, 4}};
// These slots index the rows and columns of the mixing matrix, the output accumulators, the
// overlap buffers and the PCM planes alike, so a change here has to reach all of them.
constexpr int L = 0, C = 1, R = 2, LS = 3, RS = 4, LFE = 5;

// Coupling coordinate correction: coded channels affected and weights by
// (acmod 2..7, output mode 0..6).
constexpr std::uint8_t kCplMask[6][7] = {{0, 24, 0, 0, 0, 0, 0},    {28, 28, 28, 0, 28, 0, 28},
                                         {28, 28, 28, 28, 0, 0, 0},  {30, 30, 30, 22, 28, 0, 28},
                                         {30, 30, 30, 30, 6, 6, 0},  {31, 31, 31, 23, 31, 3, 28}};
constexpr std::int32_t kCplW1[6][7] = {
    {0, kOne, 0, 0, 0, 0, 0},
    {0x4E3E7D13, kOne, 0x49F70DE9, 0, 0x49F70DE9, 0, 0x49F70DE9},
    {0x512031CF, kOne, 0x41876189, 0x41876189, 0, 0, 0},
    {0x6713AD5C, kOne, 0x5D9CAE21, 0x33BE121F, 0x3C82278D, 0, 0x3C82278D},
    {0x67E03F70, kOne, 0x3CAF1455, 0x3CAF1455, 0x4350EBAB, 0x4350EBAB, 0},
    {0x71E79EE0, kOne, 0x55E03F70, 0x34589268, 0x374FBDAD, 0x3A0B45AE, 0x34943E10}};
// Replaces kCplW1 for acmod 4 to 7 when surmixlev is 2, the code whose kSlev level is 0. Rows
// start at acmod 4, not 2.
constexpr std::int32_t kCplW2[4][7] = {{0x7AA4766C, kOne, 0, 0, 0, 0, 0},
                                       {0x7E0370CE, kOne, 0x49F70DE9, 0, 0x49F70DE9, 0, 0x49F70DE9},
                                       {kOne, kOne, 0, 0, kOne, kOne, 0},
                                       {kOne, kOne, 0x49F70DE9, 0, 0x4DD04A30, 0x51A98677, 0x49F70DE9}};

// Symmetric quantiser levels in Q31: (2k - (n - 1)) / n.
constexpr std::int32_t level(int k, int n) {
  // For n = 3 the levels are -2/3, 0 and 2/3; for n = 15 the top one is 14/15. The magnitude stays
  // below 1 as long as k is in 0..n-1, so callers clamp k first. The shift needs 64 bits because
  // the numerator can be larger than 1.
  return static_cast<std::int32_t>((static_cast<std::int64_t>(2 * k - (n - 1)) << 31) / n);
}
// Mantissa width by bap. Only entries 6 to 15 are looked up, in the default case of read_mantissa;
// the lower bap values have cases of their own.
constexpr std::uint8_t kAsymBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// Shifts left with saturation for sh >= 0 and right for sh < 0. The clamps change no result: a
// left shift of 32 already saturates every nonzero value and still fits 64 bits, and a right shift
// of 31 leaves only the sign. Shifting a 32-bit value by 32 or more would be undefined.
std::int32_t sat_shift(std::int32_t v, int sh) {
  if (sh >= 0) return codec::sat32(static_cast<std::int64_t>(v) << std::min(sh, 32));
  return v >> std::min(-sh, 31);
}

// Decoding of the current block; sets the error state on faults that leave
// nothing sound to decode.
struct Decoder {
  // The references bind to the one global state, so a Decoder can be built afresh for each block
  // while the side information, exponents and reader position carry over.
  State& s = st;
  BitReader& br = st.br;
  Block& b = st.blk;
  unsigned block = 0;
  // Raised by read_exponents and looked at by decode_block once parsing is done, so that a bad
  // exponent code does not have to unwind the parser.
  bool fault = false;
  // Rematrixing needs both channels at once, hence two buffers. The other channel modes use just
  // the first, one channel at a time.
  std::array<std::array<std::int32_t, 256>, 2> xbuf{};  // coefficients of 2/0 channels before rematrixing

  // Coupling subbands are 12 bins wide and start at bin 37. With cplbegf 2 the region starts at
  // bin 61; with cplendf 15 it ends at 18 * 12 + 37 = 253.
  unsigned cpl_start() const { return b.cplbegf * 12 + 37; }
  unsigned cpl_end() const { return (b.cplendf + 3) * 12 + 37; }

  // Exponent groups of channel c at the reader's position.
  void read_exponents(Chan& c, unsigned grp, unsigned first_bin, int absexp) {
    int prev = absexp;
    unsigned bin = first_bin;
    // Strategy 0 sends nothing: c.exp keeps the exponents of the block before.
    if (c.expstr == 0) return;
    const unsigned size = c.expstr == 3 ? 4 : c.expstr;  // D15 1, D25 2, D45 4
    // The coupling channel passes grp 1, because its absolute exponent is only the starting point
    // for the differences and belongs to no bin.
    if (grp == 0) {
      // The LFE and full-bandwidth channels send their first exponent.
      c.exp[bin++] = static_cast<std::uint8_t>(absexp);
    }
    for (unsigned g = 0; g < c.ngrps; ++g) {
      // Each 7-bit code packs three differences of -2 to 2 as base-5 digits. Code 88 gives digits
      // 3, 2, 3 and so differences +1, 0, +1. There are 125 combinations, which makes 124 the
      // highest legal code.
      const unsigned code = br.read(7);
      if (code > 124) fault = true;
      const int d[3] = {static_cast<int>(code / 25) - 2, static_cast<int>(code % 25 / 5) - 2,
                        static_cast<int>(code % 5) - 2};
      for (int k = 0; k < 3; ++k) {
        prev += d[k];
        if (prev < 0 || prev > 24) fault = true;
        // Each exponent covers size bins. After a fault the loop carries on, so the stored value
        // is clamped to 0..24 and the bin index is bounded to stay inside the array. The last
        // group may run past c.end, because the group count is rounded up.
        for (unsigned r = 0; r < size && bin < 256; ++r) c.exp[bin++] = static_cast<std::uint8_t>(prev < 0 ? 0 : std::min(prev, 24));
      }
    }
  }

  bool parse_audblk();
  void bit_allocation(Chan& c, unsigned fgain, int snroffset, int fleak, int sleak, bool is_cpl, bool is_lfe);
  std::int32_t read_mantissa(unsigned bap);
  std::int32_t dither(unsigned bin);
  void decode_channels();
  void channel_coefficients(unsigned ch, std::array<std::int32_t, 256>& x);
  void coupling_coords(unsigned ch);
  void gains();
  void matrix();
  void transform(const std::array<std::int32_t, 256>& x, bool short_blocks, std::int32_t* y);
  void mix(unsigned col, const std::int32_t* y, int headroom);
};

// Reads the fields strictly in stream order, as the presence and width of later ones depend on
// earlier ones. A field that is not resent keeps its value from the block before. Block 0 has
// nothing to inherit, so a missing field there sets a bit in the error word while parsing
// continues. False is returned only where the layout itself makes no sense.
bool Decoder::parse_audblk() {
  const Bsi& h = s.bsi;
  const unsigned nf = s.nfchans;
  std::uint32_t& err = s.errors;
  for (unsigned c = 0; c < nf; ++c) b.blksw[c] = br.read(1);
  for (unsigned c = 0; c < nf; ++c) b.dithflag[c] = br.read(1);
  b.dynrnge = br.read(1);
  // A gain word stays in force until the next one is sent; block 0 without one starts from 0,
  // which gains() turns into unity before scaling.
  if (b.dynrnge != 0) b.dynrng = br.read(8);
  else if (block == 0) b.dynrng = 0;
  // Channel mode 0 carries two independent programmes, so the second channel has a gain word of
  // its own.
  if (h.acmod == 0) {
    b.dynrng2e = br.read(1);
    if (b.dynrng2e != 0) b.dynrng2 = br.read(8);
    else if (block == 0) b.dynrng2 = 0;
  }
  const unsigned cplstre = br.read(1);
  if (cplstre != 0) {
    b.cplinu = br.read(1);
    if (b.cplinu != 0) {
      for (unsigned c = 0; c < nf; ++c) b.chincpl[c] = br.read(1);
      if (h.acmod == 2) b.phsflginu = br.read(1);
      b.cplbegf = br.read(4);
      b.cplendf = br.read(4);
      // The subband count is 3 + cplendf - cplbegf and must be at least 1. With cplendf 3, cplbegf
      // 5 leaves one subband, while 6 would leave none and is refused. The subtraction below is
      // unsigned, so this test has to come first.
      if (b.cplbegf > b.cplendf + 2) return false;  // bands out of order
      b.ncplsubnd = 3 + b.cplendf - b.cplbegf;
      b.ncplbnd = b.ncplsubnd;
      b.cplbndstrc = {};
      // A set flag joins a subband to the one before it. Subband 0 has no flag and always opens a
      // band. Four subbands with flags 0, 1, 0 give the three bands {0}, {1, 2} and {3}.
      for (unsigned bnd = 1; bnd < b.ncplsubnd; ++bnd) {
        b.cplbndstrc[bnd] = br.read(1);
        b.ncplbnd -= b.cplbndstrc[bnd];
      }
    } else {
      // Needed because the bandwidth code further down is read on chincpl alone, without a look at
      // cplinu. A stale flag would skip six bits and shift everything after them.
      b.chincpl = {};
    }
  } else if (block == 0) {
    err |= 0x100;
  }
  if (b.cplinu != 0 && h.acmod == 0) err |= 0x200;
  bool cplco_new = false;
  if (b.cplinu != 0) {
    std::array<unsigned, 5> cplcoe{};
    for (unsigned c = 0; c < nf; ++c) {
      if (b.chincpl[c] == 0) continue;
      cplcoe[c] = br.read(1);
      if (cplcoe[c] != 0) {
        cplco_new = true;
        b.mstrcplco[c] = br.read(2);
        for (unsigned bnd = 0; bnd < b.ncplbnd; ++bnd) {
          b.cplcoexp[c][bnd] = br.read(4);
          b.cplcomant[c][bnd] = br.read(4);
        }
      }
    }
    // Phase flags travel with new coordinates: they follow if either channel has just sent some,
    // and otherwise the old flags stay.
    if (h.acmod == 2 && b.phsflginu != 0 && (cplcoe[0] != 0 || cplcoe[1] != 0)) {
      for (unsigned bnd = 0; bnd < b.ncplbnd; ++bnd) b.phsflg[bnd] = br.read(1);
    }
  }
  (void)cplco_new;
  if (h.acmod == 2) {
    const unsigned rematstr = br.read(1);
    if (rematstr != 0) {
      // Counts the rematrixing bands that begin below the coupling region. cplbegf 0 starts it at
      // bin 37 and leaves two bands, 1 or 2 starts it at 49 or 61 and leaves three, and from 3 on
      // (bin 73) all four remain.
      b.nrematbd = (b.cplinu == 0 || b.cplbegf > 2) ? 4 : (b.cplbegf > 0 ? 3 : 2);
      b.rematflg = {};
      for (unsigned r = 0; r < b.nrematbd; ++r) b.rematflg[r] = br.read(1);
    } else if (block == 0) {
      err |= 0x400;
    }
  }
  Chan& cpl = s.ch[5];
  Chan& lfe = s.ch[6];
  cpl.expstr = 0;
  if (b.cplinu != 0) {
    cpl.expstr = br.read(2);
    if (cpl.expstr == 0 && block == 0) err |= 0x800;
  }
  for (unsigned c = 0; c < nf; ++c) {
    s.ch[c].expstr = br.read(2);
    if (s.ch[c].expstr == 0 && block == 0) err |= 0x1000;
  }
  lfe.expstr = 0;
  if (h.lfeon != 0) {
    lfe.expstr = br.read(1);
    if (lfe.expstr == 0 && block == 0) err |= 0x2000;
  }
  for (unsigned c = 0; c < nf; ++c) {
    Chan& ch = s.ch[c];
    // A coupled channel sends no bandwidth code, since its own coefficients stop where coupling
    // starts.
    if (ch.expstr != 0 && b.chincpl[c] == 0) {
      ch.chbwcod = br.read(6);
      // Code 60 gives (60 + 12) * 3 + 37 = 253, the highest end bin the decoder uses.
      if (ch.chbwcod > 60) return false;  // past the last bin
    }
    ch.start = 0;
    ch.end = b.chincpl[c] != 0 && b.cplinu != 0 ? cpl_start() : (ch.chbwcod + 12) * 3 + 37;
  }
  if (b.cplinu != 0) {
    cpl.start = cpl_start();
    cpl.end = cpl_end();
    if (cpl.expstr != 0) {
      const unsigned size = cpl.expstr == 3 ? 4 : cpl.expstr;
      // Divides exactly, since the region is a multiple of 12 bins and a group covers 3, 6 or 12.
      cpl.ngrps = (cpl.end - cpl.start) / (3 * size);
      const unsigned absexp = br.read(4);
      cpl.exp_pos = br.pos;
      // The four transmitted bits count in steps of two here, so the starting exponent is doubled
      // before the first difference is added.
      read_exponents(cpl, 1, cpl.start, static_cast<int>(absexp << 1));
    }
  }
  for (unsigned c = 0; c < nf; ++c) {
    Chan& ch = s.ch[c];
    if (ch.expstr != 0) {
      const unsigned size = ch.expstr == 3 ? 4 : ch.expstr;
      // Bin 0 has the absolute exponent, so the groups cover the end - 1 bins after it, rounded
      // up. With end 76 and size 4 this is (75 + 9) / 12 = 7 groups, or 84 bins for the 75 needed.
      // Since end - 1 is a multiple of 3, adding 3 * size - 3 is enough to round up.
      ch.ngrps = (ch.end - 1 + 3 * size - 3) / (3 * size);
      const unsigned absexp = br.read(4);
      ch.exp_pos = br.pos;
      read_exponents(ch, 0, 0, static_cast<int>(absexp));
      ch.gainrng = br.read(2);
    }
  }
  if (h.lfeon != 0) {
    lfe.start = 0;
    lfe.end = 7;
    if (lfe.expstr != 0) {
      // The LFE strategy is a single bit, so new exponents are always of size 1. Two groups after
      // the absolute exponent give 1 + 6 = 7 bins, which matches lfe.end.
      lfe.expstr = 1;
      lfe.ngrps = 2;
      const unsigned absexp = br.read(4);
      lfe.exp_pos = br.pos;
      read_exponents(lfe, 0, 0, static_cast<int>(absexp));
    }
  }
  if (br.read(1) != 0) {
    b.sdcycod = br.read(2);
    b.fdcycod = br.read(2);
    b.sgaincod = br.read(2);
    b.dbpbcod = br.read(2);
    b.floorcod = br.read(3);
  } else if (block == 0) {
    err |= 0x8000;
  }
  if (br.read(1) != 0) {
    b.csnroffst = br.read(6);
    if (b.cplinu != 0) {
      cpl.fsnroffst = br.read(4);
      cpl.fgaincod = br.read(3);
    }
    for (unsigned c = 0; c < nf; ++c) {
      s.ch[c].fsnroffst = br.read(4);
      s.ch[c].fgaincod = br.read(3);
    }
    if (h.lfeon != 0) {
      lfe.fsnroffst = br.read(4);
      lfe.fgaincod = br.read(3);
    }
  } else if (block == 0) {
    err |= 0x10000;
  }
  if (b.cplinu != 0) {
    if (br.read(1) != 0) {
      b.cplfleak = br.read(3);
      b.cplsleak = br.read(3);
    } else if (block == 0) {
      err |= 0x20000;
    }
  }
  if (block == 0) {
    // 2 switches delta bit allocation off. Without this a frame that sends no deltas would apply
    // the segments of the frame before.
    for (auto& ch : s.ch) ch.deltbae = 2;
  }
  auto read_delta = [&](Chan& ch) {
    ch.deltnseg = br.read(3);
    // deltnseg holds the number of segments minus one, hence the inclusive bound: one to eight
    // segments.
    for (unsigned seg = 0; seg <= ch.deltnseg; ++seg) {
      ch.deltoffst[seg] = static_cast<std::uint8_t>(br.read(5));
      ch.deltlen[seg] = static_cast<std::uint8_t>(br.read(4));
      ch.deltba[seg] = static_cast<std::uint8_t>(br.read(3));
    }
  };
  if (br.read(1) != 0) {
    if (b.cplinu != 0) cpl.deltbae = br.read(2);
    for (unsigned c = 0; c < nf; ++c) s.ch[c].deltbae = br.read(2);
    // All the deltbae codes come first in the stream and the segments follow in the same channel
    // order, so the two steps cannot be merged into one loop.
    if (b.cplinu != 0 && cpl.deltbae == 1) read_delta(cpl);
    for (unsigned c = 0; c < nf; ++c) {
      if (s.ch[c].deltbae == 1) read_delta(s.ch[c]);
    }
  } else {
    // Kept from the block before (0 reuses).
    for (auto& ch : s.ch) {
      // bit_allocation applies the stored segments for 0 and 1 alike, so the deltas stay in force,
      // and a channel that had them switched off stays off.
      if (ch.deltbae == 1) ch.deltbae = 0;
    }
  }
  if (br.read(1) != 0) {
    // The skip field is counted in bytes and converted to bits. When coupling is in use its first
    // bits may hold coupling correction data, so the bits taken are tallied in used and only the
    // rest is skipped. With skipl 16 and one common value, 1 + 4 + 4 = 9 bits are read and 7
    // skipped.
    const std::int32_t skipl = static_cast<std::int32_t>(br.read(9)) * 8;
    std::int32_t used = 0;
    if (b.cplinu != 0 && skipl > 0) {
      const unsigned present = br.read(1);
      used = 1;
      if (present != 0 && skipl >= 5) {
        b.corr_mode = br.read(3);
        const unsigned per_band = br.read(1);
        used += 4;
        if (per_band != 0) {
          unsigned v = 0;
          for (unsigned sb = 0; sb < b.ncplsubnd; ++sb) {
            // One value is sent per band, and joined subbands reuse the last v. Storage is by
            // absolute subband number, the index coupling_coords uses, and cplbegf + sb reaches at
            // most cplendf + 2 = 17.
            if (sb == 0 || b.cplbndstrc[sb] == 0) {
              v = br.read(4);
              used += 4;
            }
            b.corr[b.cplbegf + sb] = v;
          }
        } else {
          const unsigned v = br.read(4);
          used += 4;
          for (unsigned sb = 0; sb < 18; ++sb) b.corr[sb] = v;
        }
      }
    }
    br.skip(skipl - used);
  }
  return true;
}

// Turns the channel's exponents into a masking curve, shifts that curve by the delta segments,
// then derives the bap of each bin from the distance between spectrum and mask. Those bap values
// decide how many bits read_mantissa takes, so any deviation here loses the position of every
// later mantissa.
void Decoder::bit_allocation(Chan& c, unsigned fgain, int snroffset, int fleak, int sleak, bool is_cpl, bool is_lfe) {
  const unsigned start = c.start, end = c.end;
  if (end <= start) return;
  ac3::AllocParams p;
  // Streams at reduced sample rates use decays halved once per rate_shift step.
  p.sdecay = ac3::kSlowDec[b.sdcycod] >> s.bsi.rate_shift;
  p.fdecay = ac3::kFastDec[b.fdcycod] >> s.bsi.rate_shift;
  p.sgain = ac3::kSlowGain[b.sgaincod];
  p.dbknee = ac3::kDbpb[b.dbpbcod];
  p.floor = ac3::kFloor[b.floorcod];
  p.fgain = static_cast<int>(fgain);
  p.fscod = s.bsi.fscod;
  std::array<std::int16_t, 256> psd{};
  std::array<std::int16_t, kBands> mask{};
  ac3::mask_curve(c.exp.data(), start, end, p, fleak, sleak, psd.data(), mask.data());
  if (!is_lfe && (c.deltbae == 0 || c.deltbae == 1)) {
    int band = 0;
    for (unsigned seg = 0; seg <= c.deltnseg; ++seg) {
      // Offsets are relative: each one counts from the band after the previous segment, so band is
      // carried over and not reset.
      band += c.deltoffst[seg];
      // Codes 0..3 mean -4..-1 and 4..7 mean 1..4, in steps of 128; no code means zero change.
      // Code 5 gives 256 and code 1 gives -384.
      const int delta = c.deltba[seg] >= 4 ? (c.deltba[seg] - 3) << 7 : (c.deltba[seg] - 4) << 7;
      // The bound on band matters because the offsets and lengths come straight from the stream
      // and can add up to more than the curve has.
      for (unsigned n = 0; n < c.deltlen[seg] && band < kBands; ++n) {
        mask[static_cast<std::size_t>(band)] = static_cast<std::int16_t>(mask[static_cast<std::size_t>(band)] + delta);
        ++band;
      }
    }
  }
  (void)is_cpl;
  ac3::bap_from_mask(psd.data(), mask.data(), start, end, snroffset, p.floor, c.bap.data(), nullptr);
}

// Returns the next mantissa in Q31. The 3, 5 and 11 level quantisers pack several mantissas into
// one code; the unused ones wait in the state and go to the next bin with the same bap, even in
// another channel. Calls must therefore follow stream order exactly.
std::int32_t Decoder::read_mantissa(unsigned bap) {
  switch (bap) {
    case 0:
      return 0;
    case 1:
      if (s.n1 == 0) {
        const unsigned code = br.read(5);
        // The code is 9a + 3b + c. Code 14 gives digits 1, 1, 2 and so the values 0, 0 and 2/3.
        // Five bits reach 31 though 26 is the last legal code, and 31 / 9 = 3 would give a level
        // above 1.0, hence the clamp.
        s.g1 = {level(static_cast<int>(std::min(code / 9, 2u)), 3), level(static_cast<int>(code % 9 / 3), 3),
                level(static_cast<int>(code % 3), 3)};
        s.n1 = 3;
      }
      // n1 counts the values left, so 3, 2, 1 select entries 0, 1, 2; at 0 the next call reads a
      // new code.
      return s.g1[3 - s.n1--];
    case 2:
      if (s.n2 == 0) {
        const unsigned code = br.read(7);
        s.g2 = {level(static_cast<int>(std::min(code / 25, 4u)), 5), level(static_cast<int>(code % 25 / 5), 5),
                level(static_cast<int>(code % 5), 5)};
        s.n2 = 3;
      }
      return s.g2[3 - s.n2--];
    case 3:
      return level(static_cast<int>(std::min(br.read(3), 6u)), 7);
    case 4:
      if (s.n4 == 0) {
        const unsigned code = br.read(7);
        // Two values of 11 levels use 121 of the 128 codes; 127 / 11 = 11 is clamped to 10.
        s.g4 = {level(static_cast<int>(std::min(code / 11, 10u)), 11), level(static_cast<int>(code % 11), 11)};
        s.n4 = 2;
      }
      return s.g4[2 - s.n4--];
    case 5:
      return level(static_cast<int>(std::min(br.read(4), 14u)), 15);
    default: {
      const int bits = kAsymBits[bap];
      const std::uint32_t v = br.read(bits);
      // Left-aligns a two's complement fraction, which puts its sign bit on top. With 5 bits,
      // 10000 becomes -1.0 and 00001 becomes 1/16. The width is 5 to 16 here, so the shift stays
      // in range.
      return static_cast<std::int32_t>(v << (32 - bits));
    }
  }
}

std::int32_t Decoder::dither(unsigned bin) {
  auto next = [&] {
    // Multiplicative generator modulo 2^16. decode_block seeds it with 1, and an odd state times
    // an odd factor stays odd, so it can never stick at 0. The product is formed unsigned to wrap
    // without overflow.
    s.dither = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(s.dither) * 47989u));
    return static_cast<std::int32_t>(s.dither);
  };
  const std::int32_t u1 = next(), u2 = next();
  // Adding two uniform draws gives noise with a triangular distribution.
  const std::int32_t tri = (u1 + u2) * 32768;  // (u1 + u2) / 2 as Q15, in Q31
  std::int32_t amp = k707;
  // At reduced sample rates the noise is lowered towards higher bins: 0.35 from bin 37 on for the
  // first step; for the second 0.5, then 0.35 from bin 29 and 0.1 from bin 37.
  if (s.bsi.rate_shift == 1 && bin >= 37) amp = 0x2CCCCCCD;
  if (s.bsi.rate_shift == 2) amp = bin < 29 ? kHalf : (bin < 37 ? 0x2CCCCCCD : 0x0CCCCCCD);
  return mul_q31(tri, amp);
}

// Builds mantissa and exponent of the channel's coupling coordinate for each subband, corrected
// for the difference between the output mode in use and the mode named by corr_mode.
// channel_coefficients reads the result.
void Decoder::coupling_coords(unsigned ch) {
  const unsigned acmod = s.bsi.acmod;
  auto weight = [&](unsigned om) -> std::int32_t {
    if (om >= 7 || acmod < 2) return 0;
    // The top mask bit stands for channel 0: 24 is binary 11000 and selects channels 0 and 1.
    // Unselected channels get weight 0 and so no correction.
    if ((kCplMask[acmod - 2][om] & (16u >> ch)) == 0) return 0;
    if (s.bsi.surmixlev == 2 && acmod >= 4) return kCplW2[acmod - 4][om];
    return kCplW1[acmod - 2][om];
  };
  const std::int32_t w_out = weight(s.eff_output_mode), w_ref = weight(b.corr_mode);
  auto rnd = [](std::int32_t w, unsigned v) {
    // Multiplies a Q31 weight by v and rounds to the nearest integer. A weight of 0.578 with v 10
    // gives 5.78 and returns 6.
    return static_cast<int>((2 * ((static_cast<std::int64_t>(w) * v) >> 16) + 0x8000) >> 16);
  };
  unsigned bnd = 0;
  for (unsigned sb = 0; sb < b.ncplsubnd; ++sb) {
    if (sb > 0 && b.cplbndstrc[sb] == 0) ++bnd;
    const unsigned e4 = b.cplcoexp[ch][bnd], m4 = b.cplcomant[ch][bnd];
    // Exponent 15 marks a mantissa without the implied leading one: m4 / 16. Otherwise the value
    // is (16 + m4) / 32, so m4 8 gives 0.75.
    std::int32_t m = e4 == 15 ? static_cast<std::int32_t>(m4 << 27) : static_cast<std::int32_t>((16 + m4) << 26);
    int e = static_cast<int>(e4 + 3 * b.mstrcplco[ch]);
    const unsigned v = b.corr[b.cplbegf + sb];
    if (b.corr_mode != 7 || v != 0) {
      // 15 is the neutral step, reached when both weights agree. As v has four bits and weights
      // stay below 1, the result spans 0 (v 15, reference only) to 30 (v 15, output only).
      const int step = 15 + rnd(w_out, v) - rnd(w_ref, v);
      if (step >= 31) {
        s.errors |= 0x8;
        m = 0;
      } else {
        m = mul_q31(m, cpl_corr_t[std::max(step, 0)]);
        const int n = m == 0 ? 0 : codec::norm32(m);
        m = static_cast<std::int32_t>(static_cast<std::uint32_t>(m) << n);
        // Lowering the exponent by 2 makes the table factor count four times, which lets its
        // entries express boosts as well as cuts. n makes up for the normalising shift just done.
        e = e - 2 + n;
        // A negative exponent would mean a coordinate above full scale, so it is pinned there.
        if (e < 0) {
          m = m < 0 ? INT32_MIN : kOne;
          e = 0;
        }
      }
    }
    if (acmod == 2 && ch == 1 && b.phsflginu != 0 && b.phsflg[bnd] != 0) m = -m;
    s.cplco_m[ch][sb] = m;
    s.cplco_e[ch][sb] = e;
  }
}

// The channel's coefficients, scaled by its programme's block gain.
void Decoder::channel_coefficients(unsigned ch, std::array<std::int32_t, 256>& x) {
  // Indices 0 to 4 are the full-bandwidth channels, 5 is the coupling channel and 6 the LFE.
  Chan& c = s.ch[ch];
  const bool lfe = ch == 6;
  const unsigned prog = (s.bsi.acmod == 0 && ch == 1) ? 1 : 0;
  const int ge = s.gain_e[prog];
  const std::int32_t gm = s.gain_m[prog];
  // Bins above the channel's end are never written below, yet the transform reads all 256.
  x.fill(0);
  const unsigned dith = lfe ? 0 : b.dithflag[ch];
  for (unsigned bin = 0; bin < c.end; ++bin) {
    std::int32_t m = read_mantissa(c.bap[bin]);
    if (c.bap[bin] == 0 && dith != 0) m = dither(bin);
    // The coefficient is m * 2^-exp and the gain gm * 2^ge, so both exponents merge into one
    // saturating shift. At unity gain ge is 1 and gm 0.5; with exponent 3 the shift is -2 and the
    // result m / 8.
    x[bin] = sat_shift(mul_q31(m, gm), ge - c.exp[bin]);
  }
  if (!lfe && b.cplinu != 0 && b.chincpl[ch] != 0) {
    Chan& cp = s.ch[5];
    // The coupling mantissas sit in the stream right after those of the first coupled channel.
    // They are read once at that point and kept without gain, because each coupled channel scales
    // them by its own coordinates.
    if (!s.cpl_decoded) {
      for (unsigned bin = cp.start; bin < cp.end; ++bin) s.cpl_coef[bin] = read_mantissa(cp.bap[bin]);
      s.cpl_decoded = true;
    }
    coupling_coords(ch);
    unsigned sb = 0;
    for (unsigned bin = cp.start; bin < cp.end; ++bin) {
      sb = (bin - cp.start) / 12;
      std::int32_t m = s.cpl_coef[bin];
      // Noise is drawn anew for every coupled channel, so their empty bins do not all carry the
      // same signal.
      if (cp.bap[bin] == 0) m = dith != 0 ? dither(bin) : 0;
      // Coordinates carry a factor 8 against the coupling channel.
      const std::int32_t v = mul_q31(mul_q31(m, s.cplco_m[ch][sb]), gm);
      x[bin] = sat_shift(v, ge + 3 - cp.exp[bin] - s.cplco_e[ch][sb]);
    }
  }
}

// Programme gains of the block: gain words, dialogue level, output scale.
void Decoder::gains() {
  const Bsi& h = s.bsi;
  const unsigned mode = (cur_params->settings >> 12) & 3;
  for (unsigned prog = 0; prog < (h.acmod == 0 ? 2u : 1u); ++prog) {
    const unsigned dcode = prog == 0 ? b.dynrng : b.dynrng2;
    const unsigned compre = prog == 0 ? h.compre : h.compr2e;
    const unsigned compr = prog == 0 ? h.compr : h.compr2;
    const unsigned dialnorm = prog == 0 ? h.dialnorm : h.dialnorm2;
    // Puts the signed 8-bit code on a scale where 2^27 is one factor of two. Code 32 becomes 2^27
    // and ends up as a gain of 2, code -32 as 0.5.
    const std::int32_t dyn = static_cast<std::int32_t>(static_cast<std::int8_t>(dcode)) * (1 << 22);
    const bool positive = static_cast<std::int8_t>(dcode) > 0;
    const std::int32_t scaled = mul_q31(dyn, positive ? cur_params->boost_scale : cur_params->cut_scale);
    std::int32_t w = 0;
    constexpr std::int32_t kRf = 0x0EAA8000;
    switch (mode) {
      case 0:
      case 1:
        // The reduction guards a downmix whose weights can add up beyond full scale. With code 0
        // it leaves w = -kRf, which decodes to e = -1 and m = 0.583, a gain of about 0.29.
        w = s.overload ? scaled - kRf : scaled;
        break;
      case 2:
        // On overload the cut is applied in full, whatever cut_scale asks for.
        w = positive ? mul_q31(dyn, cur_params->boost_scale) : (s.overload ? dyn : mul_q31(dyn, cur_params->cut_scale));
        break;
      default:
        if (compre != 0) {
          // compr counts twice as much per step as dynrng, hence 2^23 in place of 2^22. A compr of
          // 0 falls back to the block's dynrng word.
          w = kRf + (static_cast<std::int8_t>(compr) != 0
                         ? static_cast<std::int32_t>(static_cast<std::int8_t>(compr)) * (1 << 23)
                         : dyn);
        } else {
          w = s.overload ? dyn - kRf : dyn;
        }
        break;
    }
    int e = 1 + (w >> 27);
    // The upper bits of w are the exponent and the lower 27 a linear mantissa from 0.5 up to 1.
    // Code 16 gives w = 2^26, e = 1, m = 0.75 and a gain of 1.5. Code -16 rounds down to e = 0
    // with the same m, a gain of 0.75.
    std::int32_t m = kHalf + ((w & 0x07FFFF80) << 3);
    if (mode != 0) {
      e += dialnorm_e[dialnorm & 31];
      if (dialnorm_m[dialnorm & 31] != kOne) m = mul_q31(m, dialnorm_m[dialnorm & 31]);
    }
    if (cur_params->pcm_scale != kOne) m = mul_q31(m, cur_params->pcm_scale);
    const int n = m == 0 ? 0 : codec::norm32(m);
    // A full-width mantissa keeps precision when channel_coefficients multiplies by it.
    m = static_cast<std::int32_t>(static_cast<std::uint32_t>(m) << n);
    e -= n;
    s.gain_e[prog] = e;
    s.gain_m[prog] = m;
  }
}

// Fills the weights from each coded slot to each output slot, then notes whether any output could
// exceed full scale. A user matrix wins over everything; after it come dual programmes, karaoke
// and the ordinary downmix by output mode.
void Decoder::matrix() {
  auto& mx = s.matrix;
  for (auto& row : mx) row.fill(0);
  const Bsi& h = s.bsi;
  const unsigned acmod = h.acmod, om = s.eff_output_mode;
  const unsigned of = kFronts[om], orr = kRears[om];
  const unsigned sf = kFronts[acmod], sr = kRears[acmod];
  const std::int32_t clev = kClev[h.cmixlev & 3], slev = kSlev[h.surmixlev & 3];
  const bool annex = h.xbsi1e != 0;
  // Arguments run from source to destination, but storage is the other way round: rows are
  // outputs, as mix() expects.
  auto set = [&](int from, int to, std::int32_t w) { mx[to][from] = w; };
  auto neg = [](std::int32_t w) { return w == INT32_MIN ? kOne : -w; };
  const std::int16_t* row = cur_params->karaoke_row;
  const unsigned dm = (cur_params->settings >> 8) & 3;
  if (cur_params->user_matrix != nullptr) {
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c) mx[r][c] = cur_params->user_matrix[6 * r + c];
  } else if (acmod == 0) {
    // dm picks the programmes: 1 the first, 2 the second, otherwise both. A single output takes
    // one at full level or both at half.
    if (of == 1 || (of == 3 && dm != 0)) {
      if (dm == 1) set(L, C, kOne);
      else if (dm == 2) set(R, C, kOne);
      else set(L, C, kHalf), set(R, C, kHalf);
    } else if (dm == 0) {
      set(L, L, kOne), set(R, R, kOne);
    } else {
      // With dm 1 only the first programme is used, at half level in both outputs; dm 2 does the
      // same with the second.
      if (dm != 2) set(L, L, kHalf), set(L, R, kHalf);
      if (dm != 1) set(R, L, kHalf), set(R, R, kHalf);
    }
  } else if (h.karaoke != 0 && row != nullptr) {
    // karaoke_row holds pairs of switch and pan: entries 0 and 1 for the LS slot, 2 and 3 for RS,
    // 4 and 5 for C. A source is mixed only if its switch is 1. Pan 1 sends it left, 0 to the
    // middle and other values right.
    const int sw[3] = {row[4], row[0], row[2]}, pan[3] = {row[5], row[1], row[3]};
    const int col[3] = {C, LS, RS};
    if (of == 1) {
      set(L, C, k707), set(R, C, k707);
      if (sw[0] == 1) set(C, C, kOne);
      if (sw[1] == 1) set(LS, C, k707);
      if (sw[2] == 1) set(RS, C, k707);
    } else if (of == 2) {
      set(L, L, kOne), set(R, R, kOne);
      set(C, L, clev), set(C, R, clev);
      // Starts at 1 because with two front outputs the centre is already placed at its coded
      // level.
      for (int v = 1; v < 3; ++v) {
        if (sw[v] != 1) continue;
        if (pan[v] == 0) set(col[v], L, k707), set(col[v], R, k707);
        else if (pan[v] == 1) set(col[v], L, kOne);
        else set(col[v], R, kOne);
      }
    } else {
      set(L, L, kOne), set(R, R, kOne);
      for (int v = 0; v < 3; ++v) {
        if (sw[v] != 1) continue;
        if (pan[v] == 0) set(col[v], C, kOne);
        else if (pan[v] == 1) set(col[v], L, kOne);
        else set(col[v], R, kOne);
      }
    }
  } else if (h.karaoke != 0) {
    if (of == 1) {
      set(L, C, k707), set(R, C, k707);
      set(C, C, codec::double_sat(mul_q31(clev, k707)));
      set(LS, C, mul_q31(k707, slev)), set(RS, C, mul_q31(k707, slev));
    } else if (of == 2) {
      // Output modes 4 and 6 have no rule of their own: they mix as Lo/Ro.
      const bool ltrt = om == 0;
      if (!annex) {
        set(L, L, kOne), set(R, R, kOne), set(C, L, clev), set(C, R, clev);
        if (sr == 1) {
          const std::int32_t a = mul_q31(k707, slev);
          set(LS, L, ltrt ? neg(a) : a), set(LS, R, a);
        } else if (sr == 2) {
          set(LS, L, ltrt ? neg(slev) : slev), set(RS, R, slev);
        }
      } else {
        const unsigned cm = ltrt ? h.ltrtcmixlev : h.lorocmixlev, sm = ltrt ? h.ltrtsurmixlev : h.lorosurmixlev;
        const std::int32_t n = kFrontN[cm], wc = kCentreW[cm], sv = kSurLev[sm];
        set(L, L, n), set(R, R, n), set(C, L, wc), set(C, R, wc);
        if (sr == 1) {
          const std::int32_t a = mul_q31(sv, kSingleM[cm]);
          set(LS, L, ltrt ? neg(a) : a), set(LS, R, a);
        } else if (sr == 2) {
          const std::int32_t a = mul_q31(sv, n);
          set(LS, L, ltrt ? neg(a) : a), set(RS, R, a);
        }
      }
    } else {
      set(L, L, kOne), set(C, C, kOne), set(R, R, kOne);
      if (sr == 1) set(LS, C, slev);
      else if (sr == 2) set(LS, L, slev), set(RS, R, slev);
    }
  } else if (om == 0 || om == 2) {
    const bool ltrt = om == 0;
    const unsigned cm = ltrt ? h.ltrtcmixlev : h.lorocmixlev, sm = ltrt ? h.ltrtsurmixlev : h.lorosurmixlev;
    const std::int32_t n = kFrontN[cm], wc = kCentreW[cm], sv = kSurLev[sm];
    if (acmod == 1) {
      set(C, L, k707), set(C, R, k707);
    } else if (sf == 2 || !annex) {
      set(L, L, kOne), set(R, R, kOne);
      if (sf == 3) set(C, L, ltrt ? k707 : clev), set(C, R, ltrt ? k707 : clev);
    } else {
      set(L, L, n), set(R, R, n), set(C, L, wc), set(C, R, wc);
    }
    if (sr > 0) {
      if (ltrt) {
        // For Lt/Rt the surrounds enter left negated and right unchanged. This opposite polarity
        // is what a matrix surround decoder uses to tell them from the fronts.
        const std::int32_t a = !annex ? k707 : (sf == 2 ? sv : mul_q31(sv, n));
        if (sr == 1) set(LS, L, neg(a)), set(LS, R, a);
        else set(LS, L, neg(a)), set(LS, R, a), set(RS, L, neg(a)), set(RS, R, a);
      } else if (!annex) {
        if (sr == 1) set(LS, L, mul_q31(k707, slev)), set(LS, R, mul_q31(k707, slev));
        else set(LS, L, slev), set(RS, R, slev);
      } else if (sf == 2) {
        if (sr == 1) set(LS, L, mul_q31(k707, sv)), set(LS, R, mul_q31(k707, sv));
        else set(LS, L, sv), set(RS, R, sv);
      } else {
        if (sr == 1) set(LS, L, mul_q31(sv, kSingleM[cm])), set(LS, R, mul_q31(sv, kSingleM[cm]));
        else set(LS, L, mul_q31(sv, n)), set(RS, R, mul_q31(sv, n));
      }
    }
  } else if (om == 1) {
    if (acmod == 1) set(C, C, kOne);
    else set(L, C, kHalf), set(R, C, kHalf);
    if (sf == 3) set(C, C, mul_q31(kHalf, clev));
    if (sr == 1) set(LS, C, mul_q31(kHalf, slev));
    if (sr == 2) set(LS, C, mul_q31(kHalf, slev)), set(RS, C, mul_q31(kHalf, slev));
  } else {
    if (of == 2) {
      if (acmod == 1) set(C, L, k707), set(C, R, k707);
      set(L, L, kOne), set(R, R, kOne);
      if (sf == 3) set(C, L, clev), set(C, R, clev);
    } else {
      if (acmod == 1) set(C, C, kOne);
      else set(L, L, kOne), set(R, R, kOne);
      if (sf == 3) set(C, C, kOne);
    }
    // Surrounds go to the rear outputs if there are any and otherwise fold into the fronts at the
    // coded surround level.
    if (orr == 0) {
      if (sr == 1) set(LS, L, mul_q31(k707, slev)), set(LS, R, mul_q31(k707, slev));
      if (sr == 2) set(LS, L, slev), set(RS, R, slev);
    } else if (orr == 1) {
      if (sr == 1) set(LS, LS, kOne);
      if (sr == 2) set(LS, LS, slev), set(RS, LS, slev);
    } else {
      // One surround feeds two speakers at 0.707 each, which keeps its total power.
      if (sr == 1) set(LS, LS, k707), set(LS, RS, k707);
      if (sr == 2) set(LS, LS, kOne), set(RS, RS, kOne);
    }
  }
  if (cur_params->user_matrix == nullptr && h.lfeon != 0 && ((cur_params->settings >> 3) & 1) != 0) set(LFE, LFE, kOne);
  s.overload = h.karaoke != 0;
  for (const auto& r : mx) {
    std::int32_t sum = 0;
    // Adds magnitudes at one eighth scale, so six full weights cannot saturate the sum. 0x10000000
    // then stands for 1.0: a lone kOne gives 0x0FFFFFFF and passes, while 1.0 plus 0.707 exceeds
    // it and sets overload.
    for (std::int32_t v : r) sum = add_sat(sum, (v < 0 ? (v == INT32_MIN ? kOne : -v) : v) >> 3);
    if (sum > 0x10000000) s.overload = true;
  }
}

// Inverse transform into the output stage's layout: real parts at y[0..127],
// imaginary parts at y[128..255] (a short pair interleaved so that one
// windowing serves both), at 1/256 of the transform's level.
void Decoder::transform(const std::array<std::int32_t, 256>& x, bool short_blocks, std::int32_t* y) {
  std::int32_t* re = s.fft;
  std::int32_t* im = s.fft + 128;
  auto fft = [&](std::int32_t* fr, std::int32_t* fi, int n, int tw_step) {
    // In-place radix-2 inverse FFT, halving at every stage.
    for (int i = 1, j = 0; i < n; ++i) {
      int bit = n >> 1;
      for (; (j & bit) != 0; bit >>= 1) j ^= bit;
      j |= bit;
      // Bit-reversal reordering; the i < j test swaps each pair once and not back again.
      if (i < j) std::swap(fr[i], fr[j]), std::swap(fi[i], fi[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
      // The twiddle tables are laid out for 128 points, so the 64-point transform walks them with
      // tw_step 2.
      const int half = len >> 1, step = (n / len) * tw_step;
      for (int i = 0; i < n; i += len) {
        for (int k = 0; k < half; ++k) {
          const std::int64_t wr = fft_cos[k * step], wi = fft_sin[k * step];
          const std::int64_t br_ = fr[i + k + half], bi = fi[i + k + half];
          const std::int64_t tr = (br_ * wr - bi * wi) >> 31, ti = (br_ * wi + bi * wr) >> 31;
          const std::int64_t ar = fr[i + k], ai = fi[i + k];
          // Halving in each of the log2(n) stages keeps sums inside 32 bits and scales the result
          // by 1/n.
          fr[i + k] = static_cast<std::int32_t>((ar + tr) >> 1);
          fi[i + k] = static_cast<std::int32_t>((ai + ti) >> 1);
          fr[i + k + half] = static_cast<std::int32_t>((ar - tr) >> 1);
          fi[i + k + half] = static_cast<std::int32_t>((ai - ti) >> 1);
        }
      }
    }
  };
  if (!short_blocks) {
    for (int k = 0; k < 128; ++k) {
      const std::int64_t a = x[255 - 2 * k], bb = x[2 * k], c = pre_cos[k], sn = pre_sin[k];
      // Shifting by 32 instead of 31 adds a further half. For long blocks that is 1/128 * 1/2 =
      // 1/256.
      re[k] = static_cast<std::int32_t>((a * c - bb * sn) >> 32);
      im[k] = static_cast<std::int32_t>((a * sn + bb * c) >> 32);
    }
    fft(re, im, 128, 1);
    for (int n = 0; n < 128; ++n) {
      const std::int64_t zr = re[n], zi = im[n], c = pre_cos[n], sn = pre_sin[n];
      y[n] = static_cast<std::int32_t>((zr * c - zi * sn) >> 31);
      y[128 + n] = static_cast<std::int32_t>((zr * sn + zi * c) >> 31);
    }
    return;
  }
  for (int t = 0; t < 2; ++t) {
    for (int k = 0; k < 64; ++k) {
      // The two short transforms have their coefficients interleaved: t 0 takes the even bins and
      // t 1 the odd ones.
      const std::int64_t a = x[2 * (127 - 2 * k) + t], bb = x[2 * (2 * k) + t], c = pre_cos_s[k], sn = pre_sin_s[k];
      re[k] = static_cast<std::int32_t>((a * c - bb * sn) >> 32);
      im[k] = static_cast<std::int32_t>((a * sn + bb * c) >> 32);
    }
    fft(re, im, 64, 2);
    for (int n = 0; n < 64; ++n) {
      const std::int64_t zr = re[n], zi = im[n], c = pre_cos_s[n], sn = pre_sin_s[n];
      // The 64-point transform halves once less, so this step shifts by 32 where the long one uses
      // 31: 1/64 * 1/2 * 1/2 = 1/256. Both block types thus arrive at one level and can be summed
      // in mix().
      const auto yr = static_cast<std::int32_t>((zr * c - zi * sn) >> 32);
      const auto yi = static_cast<std::int32_t>((zr * sn + zi * c) >> 32);
      // First transform: yr[0..63], yi[64..127]; second: yr[64..127], yi[0..63].
      y[t * 64 + n] = yr;
      y[128 + (t == 0 ? 64 : 0) + n] = yi;
    }
  }
}

// Adds one transformed source channel to every output that has a weight for it. Mixing before
// windowing means one window and overlap per output channel, not per coded channel.
void Decoder::mix(unsigned col, const std::int32_t* y, int headroom) {
  const unsigned om = s.eff_output_mode;
  const unsigned nf = kNfchans[om];
  const bool lfe_out = ((cur_params->settings >> 3) & 1) != 0;
  for (unsigned k = 0; k < nf + (lfe_out ? 1u : 0u); ++k) {
    const unsigned r = k < nf ? kPos[om][k] : LFE;
    const std::int32_t c = s.matrix[r][col] >> headroom;
    if (c == 0) continue;
    std::int32_t* out = s.coef[r];
    // The first contribution overwrites and later ones add, so the accumulators need no clearing
    // beforehand. Outputs nobody wrote still hold old data, which decode_block zeroes.
    if (!s.written[r]) {
      for (int i = 0; i < 256; ++i) out[i] = mul_q31(y[i], c);
      s.written[r] = true;
    } else {
      for (int i = 0; i < 256; ++i) out[i] = add_sat(out[i], mul_q31(y[i], c));
    }
  }
}

void Decoder::decode_channels() {
  const Bsi& h = s.bsi;
  const unsigned nf = s.nfchans;
  // Bit allocation of every channel of the block.
  auto snr = [&](const Chan& c) { return (((static_cast<int>(b.csnroffst) - 15) << 4) + static_cast<int>(c.fsnroffst)) << 2; };
  for (unsigned c = 0; c < nf; ++c) {
    Chan& ch = s.ch[c];
    // The offset is ((csnroffst - 15) * 16 + fsnroffst) * 4: 15 and 0 give 0, 20 and 8 give 352.
    bit_allocation(ch, kFastGain[ch.fgaincod], snr(ch), 0, 0, false, false);
  }
  if (b.cplinu != 0) {
    Chan& cp = s.ch[5];
    // Only the coupling channel passes leak values, as it starts in the middle of the spectrum.
    // Code 2 gives 512 + 768 = 1280.
    bit_allocation(cp, kFastGain[cp.fgaincod], snr(cp), (static_cast<int>(b.cplfleak) << 8) + 768,
                   (static_cast<int>(b.cplsleak) << 8) + 768, true, false);
  }
  if (h.lfeon != 0) {
    Chan& lf = s.ch[6];
    bit_allocation(lf, kFastGain[lf.fgaincod], snr(lf), 0, 0, false, true);
  }
  // Mantissa groups do not run across blocks, so leftovers are dropped here.
  s.n1 = s.n2 = s.n4 = 0;
  s.cpl_decoded = false;
  std::array<std::int32_t, 256>& x0 = xbuf[0];
  if (h.acmod == 2) {
    channel_coefficients(0, xbuf[0]);
    channel_coefficients(1, xbuf[1]);
    static constexpr unsigned kRemat[5] = {13, 25, 37, 61, 253};
    // Rematrixing applies only to bins both channels coded themselves, which excludes the coupling
    // region.
    unsigned limit = std::min(s.ch[0].end, s.ch[1].end);
    if (b.cplinu != 0) limit = std::min(limit, cpl_start());
    for (unsigned r = 0; r < b.nrematbd; ++r) {
      if (b.rematflg[r] == 0) continue;
      for (unsigned bin = kRemat[r]; bin < std::min(kRemat[r + 1], limit); ++bin) {
        const std::int32_t l = xbuf[0][bin], rr = xbuf[1][bin];
        // The channels were sent as sum and difference; adding and subtracting restores left and
        // right. Both inputs are copied first because the first store overwrites one of them.
        xbuf[0][bin] = add_sat(l, rr);
        xbuf[1][bin] = codec::sat32(static_cast<std::int64_t>(l) - rr);
      }
    }
    for (unsigned c = 0; c < 2; ++c) {
      transform(xbuf[c], b.blksw[c] != 0, s.chan_y);
      mix(kPos[2][c], s.chan_y, 0);
    }
  } else {
    for (unsigned c = 0; c < nf; ++c) {
      channel_coefficients(c, x0);
      transform(x0, b.blksw[c] != 0, s.chan_y);
      mix(kPos[h.acmod][c], s.chan_y, 0);
    }
  }
  // The LFE mantissas come last in the block, and the channel has no short transforms.
  if (h.lfeon != 0) {
    channel_coefficients(6, x0);
    transform(x0, false, s.chan_y);
    mix(LFE, s.chan_y, 0);
  }
}

// Window and overlap of one output channel into its PCM plane; the block's
// second half becomes the overlap.
void output_channel(unsigned r, std::int32_t* plane) {
  const std::int32_t* y = st.coef[r];
  std::int32_t* v = st.overlap[r];
  const auto& w = window;
  // Shifting by 22 rather than the 31 of a Q31 product multiplies by 512: 256 undoes the
  // transform's scaling and 2 belongs to the overlap-add.
  auto out = [](std::int64_t sum) { return codec::sat32(sum >> 22); };
  auto p = [](std::int32_t a, std::int32_t b) { return static_cast<std::int64_t>(a) * b; };
  // Each pass makes four samples, two in each half of the block, pairing the rising window on new
  // data with the falling one on the overlap. The overlap is replaced only after this loop, since
  // passes read it from both ends.
  for (int n = 0; n < 64; ++n) {
    plane[2 * n] = out(-p(y[128 + 64 + n], w[2 * n]) - p(v[n], w[255 - 2 * n]));
    plane[2 * n + 1] = out(p(y[63 - n], w[2 * n + 1]) + p(v[64 + 63 - n], w[254 - 2 * n]));
    plane[128 + 2 * n] = out(-p(y[n], w[128 + 2 * n]) + p(v[64 + n], w[127 - 2 * n]));
    plane[129 + 2 * n] = out(p(y[128 + 127 - n], w[129 + 2 * n]) - p(v[63 - n], w[126 - 2 * n]));
  }
  // Overlap: yr[64..127] then yi[0..63].
  for (int n = 0; n < 64; ++n) {
    v[n] = y[64 + n];
    v[64 + n] = y[128 + n];
  }
}

}  // namespace

// Decodes one block and writes all six planes. Blocks must arrive in order, because block 0 parses
// the header and the later ones continue from the stored reader position. The returned state is 0
// for decoded, 1 for a repeat of the last block and 2 or more for silence.
unsigned decode_block(const ac3dec_block_params_t& p, unsigned crc_failed) {
  State& s = st;
  cur_params = &p;
  const unsigned om = p.settings & 7, lfe_out = (p.settings >> 3) & 1;
  if (s.first_block) {
    s.repeat_count = 0;
    s.dither = 1;
    // 0xFF matches no real mode, so the comparison below clears the buffers on the first call.
    s.mem_output_mode = 0xFF;
    s.mem_lfe = 0xFF;
    s.first_block = false;
    s.error_state = 0;
  }
  if (om != s.mem_output_mode || lfe_out != s.mem_lfe) {
    // The old overlap belongs to another speaker layout and would leak into the wrong outputs.
    for (auto* v : s.overlap) std::memset(v, 0, 512);
    for (auto* c : s.coef) std::memset(c, 0, 1024);
    s.mem_output_mode = om;
    s.mem_lfe = lfe_out;
  }
  s.written = {};
  // An error lasts to the end of its frame; only a new block 0 clears it.
  if (p.block == 0) s.error_state = 0;
  if (s.error_state == 0 && crc_failed != 0) s.error_state = 1;
  if (s.error_state == 1 && p.repeat_limit != 0) {
    // With repeat_limit 3 the third repeated block turns into silence. A limit of 0 allows repeats
    // without end.
    if (++s.repeat_count >= p.repeat_limit) s.error_state = 2;
  }
  Decoder d;
  d.block = p.block;
  const unsigned fs = ac3_frame_words(s.bsi.fscod, s.bsi.frmsizecod);
  // Five eighths of the frame in bits: 768 words give (96 + 384) * 16 = 7680.
  const std::uint32_t boundary = ((fs >> 3) + (fs >> 1)) * 16;
  if (s.error_state == 0 && p.block == 0) {
    s.br.start(p.frame, fs == 0 ? 10 : fs, &s.errors);
    parse_bsi(s.br, s.bsi);
    // Resets the side information, so nothing of the last frame is inherited.
    s.blk = Block{};
    s.nfchans = kNfchans[s.bsi.acmod];
    s.nchans = s.nfchans + s.bsi.lfeon;
    if (s.bsi.bsid > 10) s.error_state = 3;
    s.eff_output_mode = om;
    if (om == 2) {
      const unsigned pref = (p.settings >> 10) & 3;
      // A stereo request (mode 2) becomes Lt/Rt (mode 0) if the setting asks for it, or if the
      // setting is 0 and the stream does not state a preference for Lo/Ro.
      if (pref == 1 || (pref == 0 && !(s.bsi.xbsi1e != 0 && s.bsi.dmixmod == 2))) s.eff_output_mode = 0;
    }
  }
  if (s.error_state == 0) {
    if (!d.parse_audblk() || d.fault) s.error_state = 2;
    if (p.block == 5 && s.br.pos < boundary) s.warnings |= 0x1;
  }
  if (s.error_state == 0) {
    // The order is fixed: matrix() sets the overload flag for gains(), and decode_channels() uses
    // the results of both.
    d.matrix();
    d.gains();
    d.decode_channels();
    if (d.fault) s.error_state = 2;
  }
  // The AC-3 format requires the first two blocks to fit into the first five eighths of the frame.
  if (p.block == 1 && s.br.pos > boundary) s.warnings |= 0x2;
  const unsigned eom = s.eff_output_mode;
  if (s.error_state == 1) s.warnings |= 0x4;
  if (s.error_state >= 2) {
    s.warnings |= 0x8;
    // Cleared accumulators still pass through the window, so the stored overlap fades out rather
    // than stopping dead.
    for (auto* c : s.coef) std::memset(c, 0, 1024);
  }
  // State 1 is left out on purpose: its accumulators still hold the last decoded block, which
  // output_channel then plays again.
  if (s.error_state == 0) {
    for (unsigned r = 0; r < 6; ++r) {
      if (!s.written[r]) std::memset(s.coef[r], 0, 1024);
    }
  }
  std::array<bool, 6> active{};
  for (unsigned k = 0; k < kNfchans[eom]; ++k) active[kPos[eom][k]] = true;
  if (lfe_out != 0) active[LFE] = true;
  for (unsigned r = 0; r < 6; ++r) {
    if (active[r]) output_channel(r, p.planes[r]);
    else std::memset(p.planes[r], 0, 1024);
  }
  return s.error_state;
}

}  // namespace ac3d
