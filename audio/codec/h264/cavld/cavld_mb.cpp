// CAVLD macroblock layer: parses the CAVLC macroblock layer and residual
// blocks of one macroblock and writes its record for the DSP decoder (header
// words, then each block's coefficients as T.81 run-size codes from the
// highest-frequency coefficient down).
#include <bit>
#include <cstring>

#include "../../common/jpeg_std_huffman.h"
#include "cavlc_tables.h"
#include "cavld_internal.h"
#include "soc/dram.h"

namespace {

// ---- decoding of the CAVLC code tables ----

// Lookup of a prefix code by the count of leading zero bits (0..16) and the
// K bits after the first 1 bit; len 0 marks a bit pattern that is no code.
struct VlcEntry {
  std::uint8_t len, sym;
};
template <unsigned K>
struct VlcLut {
  static constexpr unsigned kBits = K;
  VlcEntry rows[17][1u << K];
};

template <unsigned K, std::size_t M>
constexpr VlcLut<K> make_lut(const std::array<cavlc::Vlc, M>& t) {
  VlcLut<K> lut{};
  for (std::size_t s = 0; s < M; ++s) {
    const unsigned len = t[s].len, code = t[s].code;
    if (len == 0) continue;
    unsigned width = 0;
    while ((code >> width) != 0) ++width;
    if (width == 0) {
      // All zeros: every pattern with at least len leading zeros.
      for (unsigned lz = len; lz <= 16; ++lz)
        for (auto& e : lut.rows[lz]) e = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(s)};
      continue;
    }
    const unsigned lz = len - width, rest = width - 1;
    if (rest > K) throw "code too long for the lookup";
    const unsigned tail = code & ((1u << rest) - 1u);
    for (unsigned f = 0; f < (1u << (K - rest)); ++f)
      lut.rows[lz][(tail << (K - rest)) | f] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(s)};
  }
  return lut;
}

template <std::size_t R, std::size_t M, unsigned K>
constexpr std::array<VlcLut<K>, R> make_luts(const std::array<std::array<cavlc::Vlc, M>, R>& t) {
  std::array<VlcLut<K>, R> out{};
  for (std::size_t r = 0; r < R; ++r) out[r] = make_lut<K>(t[r]);
  return out;
}

constexpr std::array<VlcLut<4>, 3> kCoeffTokenLut = [] {
  std::array<VlcLut<4>, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) out[c] = make_lut<4>(cavlc::kCoeffToken[c]);
  return out;
}();
constexpr VlcLut<3> kCoeffTokenDcLut = make_lut<3>(cavlc::kCoeffTokenChromaDc);
constexpr std::array<VlcLut<3>, 15> kTotalZerosLut = make_luts<15, 16, 3>(cavlc::kTotalZeros);
constexpr std::array<VlcLut<2>, 3> kTotalZerosDcLut = make_luts<3, 4, 2>(cavlc::kTotalZerosChromaDc);
constexpr std::array<VlcLut<2>, 7> kRunBeforeLut = make_luts<7, 15, 2>(cavlc::kRunBefore);

// Decodes one code: its symbol, or -1 when the bits are no code.
template <unsigned K>
int read_vlc(cavld_bitreader_t* r, const VlcLut<K>& lut) {
  const std::uint32_t c = cavld_peek_bits(r);
  const unsigned lz = c >= 0x8000u ? static_cast<unsigned>(std::countl_zero(c)) : 16u;
  const std::uint32_t tail = lz >= 16 ? 0 : ((c << lz) << 1) >> (32 - K);
  const VlcEntry e = lut.rows[lz][tail];
  if (e.len == 0) return -1;
  cavld_skip_bits(r, e.len);
  return e.sym;
}

// ---- the macroblock record ----

cavld_bitreader_t* reader(const cavld_pic_t* pic) {
  return static_cast<cavld_bitreader_t*>(dram_span(pic->reader, sizeof(cavld_bitreader_t)));
}

// Sets the error of a refused macroblock; a reader that ran past the
// payload reports that instead of whatever its zeros read as.
// peeked: bits looked at past the consumed ones.
int fail(const cavld_bitreader_t* r, std::uint32_t why, std::uint32_t peeked = 0) {
  const bool past = r->consumed + peeked > r->total_bits;
  cavld_cfg.errors |= past ? static_cast<std::uint32_t>(CAVLD_ERR_BOUNDS) : why;
  return -1;
}

// Coded block pattern of an intra 16x16 mb_type (after its offset) by
// (mb_type >> 2).
constexpr std::uint8_t kI16Cbp[6] = {0, 16, 32, 15, 31, 47};

// The record's fields hold: mvd horizontal 15 bits, vertical 12 bits
// (signed), mb_qp_delta as the standard bounds it.
constexpr std::int32_t kMvdXMin = -16384, kMvdXMax = 16383, kMvdYMin = -2048, kMvdYMax = 2047;

// ref_idx_l0 as te(v) over the slice's active references: an index that
// names no active reference, or one the record's 3-bit field cannot hold
// (6 and 7 mean "list 0 unused" there), is refused.
int read_ref(cavld_bitreader_t* r, std::uint32_t active, std::uint8_t* idx) {
  std::uint32_t v = 0;
  if (active == 2)
    v = 1 - cavld_get_bit(r, "MB: ref_idx_l0");
  else if (active > 2)
    v = cavld_get_ue(r, "MB: ref_idx_l0");
  if (v >= active || v > 5) return fail(r, CAVLD_ERR_UNSUPPORTED);
  *idx = static_cast<std::uint8_t>(v);
  return 0;
}

int read_mvd(cavld_bitreader_t* r, cavld_mb_t* mb, int blk) {
  const std::int32_t x = cavld_get_se(r, "MB: mvd_l0[0]");
  const std::int32_t y = cavld_get_se(r, "MB: mvd_l0[1]");
  if (x < kMvdXMin || x > kMvdXMax || y < kMvdYMin || y > kMvdYMax) return fail(r, CAVLD_ERR_UNSUPPORTED);
  mb->mvd_x[blk] = x;
  mb->mvd_y[blk] = y;
  return 0;
}

// The reference field of the header and partition words.
std::uint32_t ref_field(const cavld_mb_t* mb, int blk) {
  if (mb->l0_use[blk] == 0) return 0;
  return mb->ref_idx[blk] >= 7 ? 6u : mb->ref_idx[blk];
}

std::uint32_t motion_word(const cavld_mb_t* mb, int blk) {
  return (static_cast<std::uint32_t>(mb->mvd_x[blk]) & 0x7FFFu) << 16 |
         (static_cast<std::uint32_t>(mb->mvd_y[blk]) & 0xFFFu);
}

// ---- pending coefficient bits ----

// The pending bits of one block in registers: taken from cavld_out at the
// start, given back at the end.
struct PendingBits {
  std::uint32_t pending = cavld_out.pending;
  unsigned count = cavld_out.pending_bits;
  // n up to 32; v holds no bits above them.
  void put(unsigned n, std::uint32_t v) {
    const std::uint64_t acc = (static_cast<std::uint64_t>(pending) << n) | v;
    count += n;
    if (count >= 32) {
      count -= 32;
      cavld_put_word(static_cast<std::uint32_t>(acc >> count));
    }
    pending = static_cast<std::uint32_t>(acc & ((std::uint64_t{1} << count) - 1u));
  }
  ~PendingBits() {
    cavld_out.pending = pending;
    cavld_out.pending_bits = count;
  }
};

void put_block(const cavld_block_t* b, const cavld_rs_code_t (&codes)[16][11], const cavld_rs_code_t (&t1)[16]) {
  PendingBits out;
  auto put_bits = [&out](unsigned n, std::uint32_t v) { out.put(n, v); };
  std::uint32_t run = b->positions - b->total - b->total_zeros;
  for (std::uint32_t i = 0; i < b->total; ++i) {
    const std::int32_t level = b->level[i];
    if (i < b->trailing) {
      put_bits(t1[run].len, t1[run].code | (level > 0 ? 1u : 0u));
    } else {
      const std::uint32_t mag = static_cast<std::uint32_t>(level < 0 ? -level : level);
      const auto size = static_cast<unsigned>(std::bit_width(mag));
      if (size > 10) {
        const cavld_rs_code_t& esc = codes[15][0];
        put_bits(esc.len, esc.code);
        put_bits(20, run << 16 | (static_cast<std::uint32_t>(level) & 0xFFFFu));
      } else {
        const cavld_rs_code_t& c = codes[run][size];
        const std::uint32_t amp = static_cast<std::uint32_t>(level > 0 ? level : level - 1) & ((1u << size) - 1u);
        put_bits(c.len + size, static_cast<std::uint32_t>(c.code) << size | amp);
      }
    }
    run = b->run[i];
  }
  // Zeros below the lowest coefficient (or an empty block) end with EOB.
  if (b->total == 0 || run != 0) put_bits(codes[0][0].len, codes[0][0].code);
}

// ---- residual blocks ----

// coeff_token, levels, total_zeros and run_before of one block (nc -1: 4:2:0
// chroma DC). Answers 0 or a refusal.
int read_block_on(cavld_bitreader_t* r, int nc, std::uint32_t positions, cavld_block_t* b) {
  b->positions = positions;
  std::uint32_t total = 0, t1 = 0;
  if (nc >= 8) {
    const std::uint32_t v = cavld_get_bits(r, 6, "RB: coeff_token");
    if (v != 3) {
      total = (v >> 2) + 1;
      t1 = v & 3u;
      if (t1 > total) return fail(r, CAVLD_ERR_UNSUPPORTED);
    }
  } else {
    const int sym = nc < 0 ? read_vlc(r, kCoeffTokenDcLut) : read_vlc(r, kCoeffTokenLut[nc < 2 ? 0 : nc < 4 ? 1 : 2]);
    if (sym < 0) return fail(r, CAVLD_ERR_UNSUPPORTED, 16);
    total = static_cast<std::uint32_t>(sym) >> 2;
    t1 = static_cast<std::uint32_t>(sym) & 3u;
  }
  if (total > positions) return fail(r, CAVLD_ERR_UNSUPPORTED);
  b->total = total;
  b->trailing = t1;
  b->total_zeros = 0;
  if (total == 0) return 0;

  const std::uint32_t signs = t1 == 0 ? 0u : cavld_take_bits(r, t1);  // trailing_ones_sign_flag, first on top
  for (std::uint32_t i = 0; i < t1; ++i) b->level[i] = ((signs >> (t1 - 1 - i)) & 1u) != 0 ? -1 : 1;
  unsigned suffix_len = total > 10 && t1 < 3 ? 1 : 0;
  for (std::uint32_t i = t1; i < total; ++i) {
    const std::uint32_t c = cavld_peek_bits(r);
    const unsigned prefix = c >= 0x8000u ? static_cast<unsigned>(std::countl_zero(c)) : 16u;
    // The Baseline profile stops at 15 (longer prefixes are High profiles').
    if (prefix > 15) return fail(r, CAVLD_ERR_UNSUPPORTED, prefix);
    cavld_skip_bits(r, prefix + 1);  // level_prefix
    std::uint32_t code = (prefix < 15 ? prefix : 15u) << suffix_len;
    unsigned suffix_size = suffix_len;
    if (prefix == 14 && suffix_len == 0) suffix_size = 4;
    if (prefix == 15) suffix_size = 12;
    if (suffix_size > 0) code += cavld_take_bits(r, suffix_size);  // level_suffix
    if (prefix == 15 && suffix_len == 0) code += 15;
    if (i == t1 && t1 < 3) code += 2;
    // Even codes are positive levels, odd ones negative, of magnitude
    // (code + 2) / 2 either way; the sign taken without a branch, as it
    // follows no pattern.
    const std::uint32_t mag = (code + 2) >> 1;
    const std::uint32_t negative = 0u - (code & 1u);
    b->level[i] = static_cast<std::int32_t>((mag ^ negative) - negative);
    if (suffix_len == 0) suffix_len = 1;
    if (suffix_len < 6 && mag > (3u << (suffix_len - 1))) ++suffix_len;
  }

  std::uint32_t zeros = 0;
  if (total < positions) {
    const int tz = nc < 0 ? read_vlc(r, kTotalZerosDcLut[total - 1]) : read_vlc(r, kTotalZerosLut[total - 1]);
    if (tz < 0 || static_cast<std::uint32_t>(tz) > positions - total)
      return fail(r, CAVLD_ERR_UNSUPPORTED, tz < 0 ? 16 : 0);
    zeros = static_cast<std::uint32_t>(tz);
  }
  b->total_zeros = zeros;
  for (std::uint32_t i = 0; i + 1 < total; ++i) {
    std::uint32_t run = 0;
    if (zeros > 0) {
      const int rb = read_vlc(r, kRunBeforeLut[(zeros > 7 ? 7 : zeros) - 1]);
      if (rb < 0 || static_cast<std::uint32_t>(rb) > zeros) return fail(r, CAVLD_ERR_UNSUPPORTED, rb < 0 ? 16 : 0);
      run = static_cast<std::uint32_t>(rb);
    }
    b->run[i] = static_cast<std::uint8_t>(run);
    zeros -= run;
  }
  b->run[total - 1] = static_cast<std::uint8_t>(zeros);
  return 0;
}

// read_block_on over a copy of the reader the block's stores cannot reach
// (its state stays in registers); the copy goes back to the record.
int read_block(cavld_bitreader_t* r, int nc, std::uint32_t positions, cavld_block_t* b) {
  cavld_bitreader_t local = *r;
  const int rc = read_block_on(&local, nc, positions, b);
  *r = local;
  return rc;
}

// nC from the available neighbours' TotalCoeff.
int nc_of(bool has_a, int na, bool has_b, int nb) {
  if (has_a && has_b) return (na + nb + 1) >> 1;
  if (has_a) return na;
  if (has_b) return nb;
  return 0;
}

// The coefficient-count context of the current macroblock and its left and
// upper neighbours (null when outside the picture).
struct Ctx {
  std::int8_t *luma, *chroma;
  const std::int8_t *left_luma, *left_chroma, *up_luma, *up_chroma;
};

int luma_nc(const Ctx& c, unsigned x, unsigned y) {
  const bool has_a = x > 0 || c.left_luma != nullptr;
  const bool has_b = y > 0 || c.up_luma != nullptr;
  const int na = !has_a ? 0 : x > 0 ? c.luma[y * 4 + x - 1] : c.left_luma[y * 4 + 3];
  const int nb = !has_b ? 0 : y > 0 ? c.luma[(y - 1) * 4 + x] : c.up_luma[12 + x];
  return nc_of(has_a, na, has_b, nb);
}

int chroma_nc(const Ctx& c, unsigned comp, unsigned x, unsigned y) {
  const unsigned base = comp * 4;
  const bool has_a = x > 0 || c.left_chroma != nullptr;
  const bool has_b = y > 0 || c.up_chroma != nullptr;
  const int na = !has_a ? 0 : x > 0 ? c.chroma[base + y * 2] : c.left_chroma[base + y * 2 + 1];
  const int nb = !has_b ? 0 : y > 0 ? c.chroma[base + x] : c.up_chroma[base + 2 + x];
  return nc_of(has_a, na, has_b, nb);
}

}  // namespace

std::uint32_t cavld_show_bits(cavld_bitreader_t* r) { return cavld_peek_bits(r); }

void cavld_build_run_size_tables(void) {
  struct Src {
    const std::uint8_t (&bits)[16];
    const std::uint8_t (&vals)[162];
    cavld_rs_code_t (&codes)[16][11];
    cavld_rs_code_t (&t1)[16];
  } srcs[] = {{jpeg_std_ac_luma_bits, jpeg_std_ac_luma_vals, cavld_out.luma, cavld_out.luma_t1},
              {jpeg_std_ac_chroma_bits, jpeg_std_ac_chroma_vals, cavld_out.chroma, cavld_out.chroma_t1}};
  for (Src& s : srcs) {
    std::memset(s.codes, 0, sizeof s.codes);
    jpeg_canonical_codes(s.bits, s.vals, [&s](std::uint8_t rs, std::uint32_t code, std::uint32_t len) {
      const unsigned run = rs >> 4, size = rs & 15u;
      if (size <= 10) s.codes[run][size] = {code, len};
    });
    for (unsigned run = 0; run < 16; ++run)
      s.t1[run] = {static_cast<std::uint32_t>(s.codes[run][1].code) << 1, s.codes[run][1].len + 1u};
  }
}

int cavld_mb_header(cavld_pic_t* pic) {
  cavld_bitreader_t* r = reader(pic);
  cavld_mb_t* mb = cavld_mb();
  const auto* rows = static_cast<const std::uint8_t*>(dram_span(pic->row_table, kCavldMaxMbs));
  const std::uint32_t addr = pic->cur_mb;
  pic->mb_y = rows[addr];
  pic->mb_x = addr - pic->mb_y * pic->pic_width_in_mbs;
  std::memset(mb, 0, sizeof *mb);
  mb->first_row = pic->mb_y == 0 ? 1 : 0;
  mb->first_col = pic->mb_x == 0 ? 1 : 0;
  mb->last = addr + 1 == pic->pic_size_in_mbs ? 1 : 0;
  pic->p8x8ref0 = 0;

  std::uint32_t mb_type;
  std::uint32_t intra_type;  // mb_type from the intra offset, or past 25 for inter
  if (pic->slice_type == 0) {
    if (pic->skip_run == -1) {
      const std::uint32_t run = cavld_get_ue(r, "MB: mb_skip_run");
      if (cavld_reader_overrun(r)) return fail(r, CAVLD_ERR_BOUNDS);
      // A run past the picture's end covers the rest of it.
      pic->skip_run = static_cast<std::int32_t>(run < pic->pic_size_in_mbs ? run : pic->pic_size_in_mbs);
    }
    if (pic->skip_run > 0) {
      --pic->skip_run;
      mb->mb_class = kCavldMbSkip;
      return 0;
    }
    pic->skip_run = -1;
    mb_type = cavld_get_ue(r, "MB: mb_type");
    if (mb_type > 29) return fail(r, CAVLD_ERR_UNSUPPORTED);
    intra_type = mb_type >= 5 ? mb_type - 5 : 99;
  } else {
    mb_type = cavld_get_ue(r, "MB: mb_type");
    if (mb_type > 24) return fail(r, CAVLD_ERR_UNSUPPORTED);
    intra_type = mb_type;
  }

  if (intra_type == 0) {
    mb->mb_class = kCavldMbIntra4x4;
  } else if (intra_type <= 24) {
    mb->mb_class = kCavldMbIntra16x16;
    mb->i16_pred_mode = static_cast<std::uint8_t>((intra_type - 1) & 3u);
    mb->cbp = kI16Cbp[(intra_type - 1) >> 2];
  } else if (mb_type == 0) {
    mb->mb_class = kCavldMb16x16;
  } else if (mb_type <= 2) {
    // P_L0_L0_16x8 and P_L0_L0_8x16: the record has no form for them.
    return fail(r, CAVLD_ERR_UNSUPPORTED);
  } else {
    mb->mb_class = kCavldMb8x8;
    pic->p8x8ref0 = mb_type == 4 ? 1 : 0;
  }

  if (mb->mb_class == kCavldMb16x16 || mb->mb_class == kCavldMb8x8) {
    std::memset(mb->l0_use, 1, sizeof mb->l0_use);
    const int parts = mb->mb_class == kCavldMb16x16 ? 1 : 4;
    if (parts == 4)
      for (int i = 0; i < 4; ++i)
        // Only P_L0_8x8: the record has no form for smaller sub-partitions.
        if (cavld_get_ue(r, "MB: sub_mb_type") != 0) return fail(r, CAVLD_ERR_UNSUPPORTED);
    if (pic->p8x8ref0 == 0)
      for (int i = 0; i < parts; ++i)
        if (read_ref(r, pic->num_ref_active, &mb->ref_idx[i]) != 0) return -1;
    for (int i = 0; i < parts; ++i)
      if (read_mvd(r, mb, i) != 0) return -1;
  } else {
    if (mb->mb_class == kCavldMbIntra4x4)
      for (int blk = 0; blk < 16; ++blk) {
        std::uint32_t code = 8;
        if (cavld_get_bit(r, "MB: prev_intra4x4_pred_mode_flag") == 0)
          code = cavld_get_bits(r, 3, "MB: rem_intra4x4_pred_mode");
        mb->pred_codes[blk / 4] = static_cast<std::uint16_t>(mb->pred_codes[blk / 4] | code << (12 - 4 * (blk % 4)));
      }
    const std::uint32_t chroma_pred = cavld_get_ue(r, "MB: intra_chroma_pred_mode");
    if (chroma_pred > 3) return fail(r, CAVLD_ERR_UNSUPPORTED);
    mb->chroma_pred_mode = static_cast<std::uint8_t>(chroma_pred);
  }

  if (mb->mb_class != kCavldMbIntra16x16) {
    const std::uint32_t code = cavld_get_ue(r, "MB: coded_block_pattern");
    if (code > 47) return fail(r, CAVLD_ERR_UNSUPPORTED);
    mb->cbp = mb->mb_class == kCavldMbIntra4x4 ? cavlc::kCbpIntraByCode[code] : cavlc::kCbpInterByCode[code];
  }
  if (mb->cbp != 0 || mb->mb_class == kCavldMbIntra16x16) {
    const std::int32_t qp_delta = cavld_get_se(r, "MB: mb_qp_delta");
    if (qp_delta < -26 || qp_delta > 25) return fail(r, CAVLD_ERR_UNSUPPORTED);
    mb->qp_delta = static_cast<std::int8_t>(qp_delta);
  }
  if (cavld_reader_overrun(r)) return fail(r, CAVLD_ERR_BOUNDS);
  return 0;
}

void cavld_mb_record_out(const cavld_mb_t* mb) {
  std::uint32_t hdr = static_cast<std::uint32_t>(mb->qp_delta & 0x3F) << 16;
  if (mb->last != 0) hdr |= 1u << 28;
  if (mb->first_col != 0) hdr |= 1u << 15;
  if (mb->first_row != 0) hdr |= 1u << 14;
  const bool intra = mb->mb_class == kCavldMbIntra4x4 || mb->mb_class == kCavldMbIntra16x16;
  if (intra) hdr |= 1u << 29 | static_cast<std::uint32_t>(mb->chroma_pred_mode) << 12 | 6u << 4;
  if (mb->mb_class == kCavldMbIntra16x16) {
    hdr |= 1u << 30 | static_cast<std::uint32_t>(mb->cbp >> 4) << 26 |
           static_cast<std::uint32_t>(mb->i16_pred_mode) << 24 | ((mb->cbp & 15u) != 0 ? 1u << 22 : 0u);
  } else {
    hdr |= static_cast<std::uint32_t>(mb->cbp) << 22;
  }
  if (!intra) hdr |= ref_field(mb, 0) << 4;
  if (mb->mb_class == kCavldMbSkip) hdr |= 1u << 31 | 1u << 30;
  if (mb->mb_class == kCavldMb16x16) hdr |= 1u << 30;

  const std::uint32_t flags = hdr & ~(0x0FFF0000u | 0x3F00u | 0x8u | (mb->mb_class == kCavldMb16x16 ? 1u << 31 : 0u));
  switch (mb->mb_class) {
    case kCavldMbSkip:
    case kCavldMbIntra16x16:
      break;
    case kCavldMbIntra4x4:
      cavld_put_word(flags);
      cavld_put_word(static_cast<std::uint32_t>(mb->pred_codes[0]) << 16 | mb->pred_codes[1]);
      cavld_put_word(static_cast<std::uint32_t>(mb->pred_codes[2]) << 16 | mb->pred_codes[3]);
      break;
    case kCavldMb16x16:
      cavld_put_word(flags);
      cavld_put_word(motion_word(mb, 0));
      break;
    default:  // four 8x8 partitions (and the 16x8 / 8x16 form)
      cavld_put_word(flags);
      cavld_put_word(ref_field(mb, 1) << 24 | ref_field(mb, 2) << 20 | ref_field(mb, 3) << 16);
      for (int blk = 0; blk < 4; ++blk) cavld_put_word(motion_word(mb, blk));
      break;
  }
  cavld_put_word(hdr & (mb->mb_class == kCavldMb16x16 ? ~(1u << 31) : ~0u));
}

int cavld_mb_residual(cavld_pic_t* pic) {
  cavld_bitreader_t* r = reader(pic);
  const cavld_mb_t* mb = cavld_mb();
  if (mb->mb_class == kCavldMbSkip) return 0;
  const std::uint32_t addr = pic->cur_mb, w = pic->pic_width_in_mbs;
  auto* luma = static_cast<std::int8_t*>(dram_span(pic->ctx_luma, 16 * pic->pic_size_in_mbs));
  auto* chroma = static_cast<std::int8_t*>(dram_span(pic->ctx_chroma, 8 * pic->pic_size_in_mbs));
  Ctx c{luma + 16 * addr, chroma + 8 * addr, nullptr, nullptr, nullptr, nullptr};
  if (pic->mb_x > 0) {
    c.left_luma = luma + 16 * (addr - 1);
    c.left_chroma = chroma + 8 * (addr - 1);
  }
  if (pic->mb_y > 0) {
    c.up_luma = luma + 16 * (addr - w);
    c.up_chroma = chroma + 8 * (addr - w);
  }
  cavld_block_t b;
  const bool i16 = mb->mb_class == kCavldMbIntra16x16;
  if (i16) {
    // The DC block takes block 0's neighbours and leaves no count behind.
    if (read_block(r, luma_nc(c, 0, 0), 16, &b) != 0) return -1;
    cavld_put_luma_block(&b);
  }
  for (unsigned b8 = 0; b8 < 4; ++b8) {
    if ((mb->cbp & (1u << b8)) == 0) continue;
    for (unsigned b4 = 0; b4 < 4; ++b4) {
      const unsigned x = (b8 & 1u) * 2 + (b4 & 1u), y = (b8 >> 1) * 2 + (b4 >> 1);
      if (read_block(r, luma_nc(c, x, y), i16 ? 15 : 16, &b) != 0) return -1;
      c.luma[y * 4 + x] = static_cast<std::int8_t>(b.total);
      cavld_put_luma_block(&b);
    }
  }
  const unsigned chroma_value = mb->cbp >> 4;
  if (chroma_value != 0)
    for (unsigned comp = 0; comp < 2; ++comp) {
      if (read_block(r, -1, 4, &b) != 0) return -1;
      cavld_put_chroma_block(&b);
    }
  if (chroma_value == 2)
    for (unsigned comp = 0; comp < 2; ++comp)
      for (unsigned blk = 0; blk < 4; ++blk) {
        const unsigned x = blk & 1u, y = blk >> 1;
        if (read_block(r, chroma_nc(c, comp, x, y), 15, &b) != 0) return -1;
        c.chroma[comp * 4 + y * 2 + x] = static_cast<std::int8_t>(b.total);
        cavld_put_chroma_block(&b);
      }
  if (cavld_reader_overrun(r)) return fail(r, CAVLD_ERR_BOUNDS);
  return 0;
}

void cavld_put_luma_block(const cavld_block_t* b) { put_block(b, cavld_out.luma, cavld_out.luma_t1); }

void cavld_put_chroma_block(const cavld_block_t* b) { put_block(b, cavld_out.chroma, cavld_out.chroma_t1); }

void cavld_flush_bits(void) {
  cavld_out_t& o = cavld_out;
  if (o.pending_bits == 0) return;
  const unsigned fill = 32 - o.pending_bits;
  cavld_put_word(o.pending << fill | ((1u << fill) - 1u));
  o.pending = o.pending_bits = 0;
}
