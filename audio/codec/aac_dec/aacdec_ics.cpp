// Channel elements of the raw data block: ics_info, section data, scale
// factors, pulses, TNS data, the spectral Huffman codes and the inverse
// quantisation into block-floating-point spectra.
#include <algorithm>
#include <cstring>

#include "aacdec_internal.h"
#include "codec/aac_dec.h"
#include "codec/codec.h"

namespace {

using codec::add_sat;
using codec::double_sat;
using codec::mul_hi;

constexpr int kErr = static_cast<int>(AACDEC_DECODE_FRAME_ERROR);

// Zero is handled apart because __builtin_clz is undefined for it; 5 gives 3.
int bit_length(std::uint32_t x) { return x == 0 ? 0 : 32 - __builtin_clz(x); }

const std::int16_t* offsets_of(const aacdec_ics_t* ch) {
  const aac_band_row_t* row = aacdec_band_row(ch->info.sf_index);
  return ch->info.window_sequence == EIGHT_SHORT ? row->shrt : row->lng;
}

// Needs info->sf_index set beforehand, since the band row chosen by it supplies num_bands and is
// checked for null here, before offsets_of() relies on it.
int parse_ics_info(aacdec_bitreader_t* br, aacdec_ics_info_t* info) {
  const aac_band_row_t* row = aacdec_band_row(info->sf_index);
  if (row == nullptr) return static_cast<int>(AACDEC_UNSUPPORTED_FORMAT);
  info->reserved_bit = static_cast<std::uint8_t>(aacdec_br_read(br, 1));
  info->window_sequence = static_cast<std::uint8_t>(aacdec_br_read(br, 2));
  info->window_shape = static_cast<std::uint8_t>(aacdec_br_read(br, 1));
  if (info->window_sequence == EIGHT_SHORT) {
    info->num_bands = static_cast<std::uint8_t>(row->n_short);
    info->max_sfb = static_cast<std::uint8_t>(aacdec_br_read(br, 4));
    info->grouping = static_cast<std::uint8_t>(aacdec_br_read(br, 7));
    info->num_groups = 1;
    info->group_len[0] = 1;
    for (int w = 1; w < 8; ++w) {
      // The top grouping bit belongs to window 1; a set bit joins the window to the group before
      // it. 1100101 gives group lengths 3, 1, 2 and 2, which always add up to 8.
      if ((info->grouping >> (7 - w)) & 1u) {
        ++info->group_len[info->num_groups - 1];
      } else {
        info->group_len[info->num_groups] = 1;
        ++info->num_groups;
      }
    }
  } else {
    info->num_bands = static_cast<std::uint8_t>(row->n_long);
    info->max_sfb = static_cast<std::uint8_t>(aacdec_br_read(br, 6));
    if (aacdec_br_read(br, 1) != 0) return static_cast<int>(AACDEC_PREDICTION);
    info->num_groups = 1;
    info->group_len[0] = 1;
  }
  // This flag makes aacdec_decode_ics skip the ics_info parse, which is how a channel pair shares
  // one.
  info->valid = 1;
  // Band offsets past the table are never looked up.
  if (info->max_sfb > info->num_bands) return kErr;
  return 0;
}

// Fills cb with one codebook per band, in rows of 16 per group. A long block has a single group,
// so its bands simply run on past 16.
int parse_sections(aacdec_bitreader_t* br, aacdec_ics_t* ch) {
  const bool is_short = ch->info.window_sequence == EIGHT_SHORT;
  const int len_bits = is_short ? 3 : 5;
  const std::uint32_t esc = is_short ? 7u : 31u;
  const int max_sfb = ch->info.max_sfb;
  for (int g = 0; g < ch->info.num_groups; ++g) {
    int k = 0;
    while (k < max_sfb) {
      const auto cb = static_cast<std::uint8_t>(aacdec_br_read(br, 4));
      int len = 0;
      std::uint32_t v;
      do {
        v = aacdec_br_read(br, len_bits);
        // A length field at its maximum means another follows: in a long block 31 then 4 makes 35
        // bands. A zero length leaves k where it was, and the bits_left test is what ends an
        // endless run of those.
        len += static_cast<int>(v);
        if (br->bits_left < 0 || len > 64) return kErr;
      } while (v == esc);
      if (cb == 12) return static_cast<int>(AACDEC_INVALID_CODE_BOOK);
      // A section reaching past max_sfb would leave bands without scale factors.
      if (k + len > max_sfb) return kErr;
      for (int b = k; b < k + len; ++b) ch->cb[g * 16 + b] = cb;
      k += len;
    }
    // Bands from max_sfb up get codebook 0, so none keeps a codebook from an earlier block.
    for (int b = max_sfb; b < ch->info.num_bands; ++b) ch->cb[g * 16 + b] = 0;
  }
  return 0;
}

// Keeps three separate running sums, for scale factors, noise energy and the positions of
// codebooks 14 and 15, so a band of one kind does not disturb the others. They run on across
// groups. Only the stored copy is clamped, never the sum. Codebooks must already be in cb, since
// they decide what is read for each band.
int parse_scalefactors(aacdec_bitreader_t* br, aacdec_ics_t* ch) {
  const std::uint16_t* tree = aacdec_tree(12);
  std::int32_t sf = ch->global_gain;
  std::int32_t pos = 0;
  bool noise_first = true;
  for (int g = 0; g < ch->info.num_groups; ++g) {
    for (int b = 0; b < ch->info.max_sfb; ++b) {
      const int i = g * 16 + b;
      switch (ch->cb[i]) {
        case 0:
          ch->sf[i] = 0;
          break;
        case 13:
          if (noise_first) {
            noise_first = false;
            // The first noise band of the channel carries a plain 9-bit value instead of a Huffman
            // difference. A gain of 140 and a value of 300 give 140 - 90 + 300 - 256 = 94.
            ch->pns_energy = ch->global_gain - 90 + static_cast<std::int32_t>(aacdec_br_read(br, 9)) - 256;
          } else {
            ch->pns_energy += aacdec_huff_decode(br, tree) - 60;
          }
          ch->sf[i] = static_cast<std::int16_t>(std::clamp(ch->pns_energy, -32768, 32767));
          // One flag bit per group and band: group 1, band 3 is i = 19, bit 3 of byte 2.
          ch->pns_flags[i >> 3] = static_cast<std::uint8_t>(ch->pns_flags[i >> 3] | (1u << (i & 7)));
          ch->pns_started = 1;
          break;
        case 14:
        case 15:
          pos += aacdec_huff_decode(br, tree) - 60;
          ch->sf[i] = static_cast<std::int16_t>(std::clamp(pos - 100, -32768, 32767));
          break;
        default:
          // Symbol 60 means no change. From a gain of 140, symbol 62 makes the sum 142 and stores
          // 42.
          sf += aacdec_huff_decode(br, tree) - 60;
          ch->sf[i] = static_cast<std::int16_t>(std::clamp(sf - 100, -32768, 32767));
          break;
      }
    }
  }
  return 0;
}

void parse_pulse(aacdec_bitreader_t* br, aacdec_ics_t* ch) {
  ch->pulse_present = static_cast<std::uint8_t>(aacdec_br_read(br, 1));
  if (ch->pulse_present == 0) return;
  ch->num_pulse = static_cast<std::uint8_t>(aacdec_br_read(br, 2));
  ch->pulse_start_sfb = static_cast<std::uint8_t>(aacdec_br_read(br, 6));
  // num_pulse is one less than the number of pulses, hence the <=; 0 to 3 stand for 1 to 4.
  // Without the present flag the fields keep old values, so pulse_present must be tested first.
  for (int i = 0; i <= ch->num_pulse; ++i) {
    ch->pulse_offset[i] = static_cast<std::uint8_t>(aacdec_br_read(br, 5));
    ch->pulse_amp[i] = static_cast<std::uint8_t>(aacdec_br_read(br, 4));
  }
}

int parse_tns(aacdec_bitreader_t* br, aacdec_ics_t* ch) {
  const bool is_short = ch->info.window_sequence == EIGHT_SHORT;
  const int windows = is_short ? 8 : 1;
  for (int w = 0; w < windows; ++w) {
    ch->n_filt[w] = static_cast<std::uint8_t>(aacdec_br_read(br, is_short ? 1 : 2));
    if (ch->n_filt[w] == 0) continue;
    const int coef_res = static_cast<int>(aacdec_br_read(br, 1));
    int top = ch->info.num_bands;
    for (int f = 0; f < ch->n_filt[w]; ++f) {
      aacdec_tns_filter_t& t = ch->tns[w][f];
      const int length = static_cast<int>(aacdec_br_read(br, is_short ? 4 : 6));
      // Filters are laid out from the top band downwards, each ending where the one before it
      // starts. With 49 bands, lengths 20 and 10 cover 29 to 49 and then 19 to 29, the end not
      // included.
      const int start = top - length;
      if (start < 0) return static_cast<int>(AACDEC_TNS_RANGE_ERROR);
      t.start = static_cast<std::int8_t>(start);
      t.end = static_cast<std::int8_t>(top);
      top = start;
      const int order = static_cast<int>(aacdec_br_read(br, is_short ? 3 : 5));
      // Only the stored order is capped. The loop below runs to the order as read, because every
      // coefficient's bits must be consumed for the following fields to line up.
      t.order = static_cast<std::int8_t>(std::min(order, 12));
      t.coef_res = static_cast<std::int8_t>(coef_res + 3);
      if (order == 0) continue;
      t.direction = aacdec_br_read(br, 1) != 0 ? -1 : 1;
      const int compress = static_cast<int>(aacdec_br_read(br, 1));
      const int bits = coef_res + 3 - compress;
      for (int i = 0; i < order; ++i) {
        const auto v = static_cast<std::int32_t>(aacdec_br_read(br, bits));
        // Sign extension from the coded width: with 4 bits, 13 becomes 13 - 16 = -3, while 7 stays
        // 7.
        t.coef[i] = static_cast<std::int8_t>(v >= (1 << (bits - 1)) ? v - (1 << bits) : v);
      }
    }
  }
  return 0;
}

// The code words of one band of one window into spec[lo..hi); keeps the
// band's largest magnitude.
int read_band(aacdec_bitreader_t* br, int book, std::int32_t* spec, int lo, int hi, std::int32_t* qmax) {
  const std::uint16_t* tree = aacdec_tree(book);
  const int dim = book <= 4 ? 4 : 2;
  const bool is_signed = book == 1 || book == 2 || book == 5 || book == 6;
  int v[4];
  for (int k = lo; k < hi; k += dim) {
    aacdec_unpack_codeword(aacdec_huff_decode(br, tree), book, v);
    if (!is_signed) {
      // Unsigned codebooks send one sign bit per nonzero value straight after the code word. In
      // codebook 11 both signs come before either escape, so these two loops cannot be merged.
      for (int i = 0; i < dim; ++i)
        if (v[i] != 0 && aacdec_br_read(br, 1) != 0) v[i] = -v[i];
      if (book == 11) {
        for (int i = 0; i < 2; ++i) {
          v[i] = aacdec_huff_escape(br, v[i]);
          // Also catches the 8192 that aacdec_huff_escape returns for an overlong prefix.
          if (v[i] > 8191 || v[i] < -8191) return kErr;
        }
      }
    }
    // The bound on hi keeps a code word from spilling into the next band when the width is no
    // multiple of dim.
    for (int i = 0; i < dim && k + i < hi; ++i) {
      spec[k + i] = v[i];
      *qmax = std::max(*qmax, v[i] < 0 ? -v[i] : v[i]);
    }
  }
  // Tested once per band; an overrun of up to 64 bits is let through here.
  return br->bits_left < -64 ? kErr : 0;
}

struct Mantissa {
  std::int32_t p;
  int n;
};

// Looks up a magnitude in a 256-step table with linear interpolation and applies the factor for
// the scale factor fraction f and the bit length n. x must be above zero, as the leading one is
// what it normalises on.
Mantissa mantissa(std::int32_t x, int f) {
  const aacdec_tables_t& t = aacdec_tables();
  const int n = bit_length(static_cast<std::uint32_t>(x));
  // Takes the 12 bits after the leading one: 8 select the table entry, 4 interpolate. For 5, n is
  // 3 and frac is 0x400, so i = 64 and tt = 0. Pulses can lift a value past 8191, and n then
  // reaches 14.
  const std::uint32_t frac =
      n - 1 >= 12 ? (static_cast<std::uint32_t>(x) >> (n - 13)) & 0xFFFu : (static_cast<std::uint32_t>(x) << (13 - n)) & 0xFFFu;
  const int i = static_cast<int>(frac >> 4);
  const int tt = static_cast<int>(frac & 15u);
  std::int32_t m = t.power[i];
  // tt counts sixteenths of a step, and the shift by 27 turns them into a 31-bit fraction: 8
  // becomes 2^30, one half. Entry i + 1 is read up to index 256, so the table needs one entry
  // beyond its 256 steps.
  if (tt != 0) m = add_sat(m, double_sat(mul_hi(t.power[i + 1] - t.power[i], tt << 27)));
  return {mul_hi(m, t.multiplier[f][n]), n};
}

// Gives the whole band one exponent, taken from its largest magnitude, so qmax must be no smaller
// than any value in lo..hi.
void dequant_band(aacdec_ics_t* ch, std::int32_t* spec, int lo, int hi, int sf, std::int32_t qmax, int exp_index) {
  const int f = sf & 3;
  const int e = aacdec_band_exponent(qmax, f);
  // The scale factor splits into a whole exponent and quarter steps f. The split holds below zero
  // too: -5 is -2 and 3, as -2 * 4 + 3 = -5.
  ch->band_exp[exp_index] = static_cast<std::int16_t>((sf >> 2) + e);
  for (int k = lo; k < hi; ++k)
    if (spec[k] != 0) spec[k] = aacdec_dequant_value(spec[k], f, e);
}

// Reads all the bands first and dequantises afterwards, because pulses are added to the quantised
// integers in between.
int spectral_long(aacdec_bitreader_t* br, aacdec_ics_t* ch) {
  const std::int16_t* off = offsets_of(ch);
  std::int32_t* spec = ch->spec;
  std::memset(spec, 0, 1024 * sizeof(std::int32_t));
  std::memset(ch->band_exp, 0, 128 * sizeof(std::int16_t));
  std::int32_t qmax[64] = {};
  const int max_sfb = ch->info.max_sfb;
  for (int b = 0; b < max_sfb; ++b) {
    const int book = ch->cb[b];
    // Codebooks 0 and 13 to 15 have no spectral code words, so their bands keep the zeros set
    // above.
    if (book < 1 || book > 11) continue;
    if (const int r = read_band(br, book, spec, off[b], off[b + 1], &qmax[b]); r != 0) return r;
  }
  if (ch->pulse_present != 0) {
    if (ch->pulse_start_sfb >= ch->info.num_bands) return kErr;
    int k = off[ch->pulse_start_sfb];
    for (int i = 0; i <= ch->num_pulse; ++i) {
      k += ch->pulse_offset[i];
      if (k > 1023) return kErr;
      // A pulse moves the value away from zero, and a zero goes negative: 0 with amplitude 4
      // becomes -4.
      spec[k] = spec[k] > 0 ? spec[k] + ch->pulse_amp[i] : spec[k] - ch->pulse_amp[i];
    }
    for (int b = 0; b < max_sfb; ++b) {
      // The maxima from read_band are stale once pulses are in; an exponent from too small a peak
      // would leave no room for the raised value.
      qmax[b] = 0;
      for (int k2 = off[b]; k2 < off[b + 1]; ++k2) qmax[b] = std::max(qmax[b], spec[k2] < 0 ? -spec[k2] : spec[k2]);
    }
  }
  for (int b = 0; b < max_sfb; ++b) {
    const int book = ch->cb[b];
    if (book < 1 || book > 11) continue;
    dequant_band(ch, spec, off[b], off[b + 1], ch->sf[b], qmax[b], b);
  }
  return 0;
}

// Code words arrive by group, then band, then window, while spec is stored by window in blocks of
// 128. A group of three windows sends band 0 of each of them before band 1 of the first.
int spectral_short(aacdec_bitreader_t* br, aacdec_ics_t* ch) {
  const std::int16_t* off = offsets_of(ch);
  std::int32_t* spec = ch->spec;
  std::memset(spec, 0, 1024 * sizeof(std::int32_t));
  std::memset(ch->band_exp, 0, 128 * sizeof(std::int16_t));
  std::int32_t qmax[8][16] = {};
  const int max_sfb = ch->info.max_sfb;
  int w0 = 0;
  for (int g = 0; g < ch->info.num_groups; ++g) {
    for (int b = 0; b < max_sfb; ++b) {
      const int book = ch->cb[g * 16 + b];
      if (book < 1 || book > 11) continue;
      for (int w = w0; w < w0 + ch->info.group_len[g]; ++w) {
        if (const int r = read_band(br, book, spec + w * 128, off[b], off[b + 1], &qmax[w][b]); r != 0) return r;
      }
    }
    w0 += ch->info.group_len[g];
  }
  w0 = 0;
  for (int g = 0; g < ch->info.num_groups; ++g) {
    for (int w = w0; w < w0 + ch->info.group_len[g]; ++w) {
      for (int b = 0; b < max_sfb; ++b) {
        const int book = ch->cb[g * 16 + b];
        if (book < 1 || book > 11) continue;
        // Windows of a group share codebook and scale factor, read at g * 16 + b, but each has its
        // own peak and so its own exponent at w * 16 + b.
        dequant_band(ch, spec + w * 128, off[b], off[b + 1], ch->sf[g * 16 + b], qmax[w][b], w * 16 + b);
      }
    }
    w0 += ch->info.group_len[g];
  }
  return 0;
}

}  // namespace

int aacdec_band_exponent(std::int32_t x, int f) {
  // Zero has no leading one to normalise on, so an empty band gets a fixed low exponent.
  if (x == 0) return -32;
  const Mantissa m = mantissa(x, f);
  // Leading zeros of the mantissa beyond two lower the exponent: with four of them it drops by 2.
  return aacdec_tables().exponent[f][m.n] - (__builtin_clz(static_cast<std::uint32_t>(m.p)) - 2);
}

// f and e must be those of the value's band, e coming from aacdec_band_exponent with the same f.
// The sign is put back last, as the tables cover magnitudes only.
std::int32_t aacdec_dequant_value(std::int32_t q, int f, int e) {
  const std::int32_t x = q < 0 ? -q : q;
  const Mantissa m = mantissa(x, f);
  const std::int32_t r = aacdec_shift(double_sat(m.p), e - aacdec_tables().exponent[f][m.n]);
  return q < 0 ? -r : r;
}

// Follows the bitstream order, and later steps rest on earlier ones: the window sequence sets the
// field widths, and the codebooks steer both the scale factors and the spectrum. The first error
// ends the channel and leaves it partly filled.
int aacdec_decode_ics(aacdec_bitreader_t* br, aacdec_ics_t* ch) {
  ch->global_gain = static_cast<std::int32_t>(aacdec_br_read(br, 8));
  if (ch->info.valid == 0) {
    if (const int r = parse_ics_info(br, &ch->info); r != 0) return r;
  }
  const bool is_short = ch->info.window_sequence == EIGHT_SHORT;
  if (is_short) {
    // parse_sections writes a row only for groups that exist, so the rows of absent groups are
    // cleared here.
    std::memset(ch->cb, 0, 128);
    std::memset(ch->sf, 0, 128 * sizeof(std::int16_t));
  }
  if (const int r = parse_sections(br, ch); r != 0) return r;
  if (const int r = parse_scalefactors(br, ch); r != 0) return r;
  parse_pulse(br, ch);
  ch->tns_present = static_cast<std::uint8_t>(aacdec_br_read(br, 1));
  if (ch->tns_present != 0) {
    if (const int r = parse_tns(br, ch); r != 0) return r;
  }
  if (aacdec_br_read(br, 1) != 0) return static_cast<int>(AACDEC_GAIN_CONTROL);
  return is_short ? spectral_short(br, ch) : spectral_long(br, ch);
}

static void prepare(aacdec_ics_t* ch, const aacdec_stream_info_t* info) {
  // Clearing valid forces a fresh ics_info for this element, unless aacdec_decode_cpe copies a
  // shared one in.
  ch->info.valid = 0;
  ch->info.sf_index = static_cast<std::uint8_t>(info->sf_index);
  ch->info.object_type = static_cast<std::uint8_t>(info->object_type);
  ch->common_window = 0;
}

int aacdec_decode_sce(aacdec_bitreader_t* br, aacdec_ics_t* ch, const aacdec_stream_info_t* info, std::uint8_t* tag) {
  prepare(ch, info);
  *tag = static_cast<std::uint8_t>(aacdec_br_read(br, 4));
  ch->tag = *tag;
  return aacdec_decode_ics(br, ch);
}

int aacdec_decode_cpe(aacdec_bitreader_t* br, aacdec_ics_t* ch, const aacdec_stream_info_t* info, aacdec_crc_t* crc,
                      std::uint8_t* tag) {
  prepare(&ch[0], info);
  prepare(&ch[1], info);
  *tag = static_cast<std::uint8_t>(aacdec_br_read(br, 4));
  ch[0].tag = *tag;
  ch[0].common_window = static_cast<std::uint8_t>(aacdec_br_read(br, 1));
  aacdec_ms_mask_t* ms = ch[0].ms;
  ms->present = 0;
  // Flags are only ever set bit by bit below, so the mask must start from zero.
  std::memset(ms->band, 0, sizeof ms->band);
  if (ch[0].common_window != 0) {
    if (const int r = parse_ics_info(br, &ch[0].info); r != 0) return r;
    // The copy carries valid = 1 along, so both aacdec_decode_ics calls go straight from the gain
    // to the sections.
    ch[1].info = ch[0].info;
    ms->present = static_cast<std::uint8_t>(aacdec_br_read(br, 2));
    if (ms->present == 1) {
      // Each band has one byte with a bit per group: a flag for group 2, band 5 sets bit 2 of
      // band[5]. At most 8 groups fit it exactly.
      for (int g = 0; g < ch[0].info.num_groups; ++g)
        for (int b = 0; b < ch[0].info.max_sfb; ++b)
          if (aacdec_br_read(br, 1) != 0) ms->band[b] = static_cast<std::uint8_t>(ms->band[b] | (1u << g));
    } else if (ms->present == 2) {
      std::memset(ms->band, 0xFF, sizeof ms->band);
    }
  }
  if (const int r = aacdec_decode_ics(br, &ch[0]); r != 0) return r;
  // The region covers the second channel only, so it has to begin after the first is fully read.
  const int region = crc->active != 0 ? aacdec_crc_begin(crc, br, 128) : -1;
  // A region that cannot start leaves the stream unchecked: the access unit is bad.
  if (crc->active != 0 && region < 0) return static_cast<int>(AACDEC_CRC_CHECK_ERROR);
  // The result is held back so that the region is closed even when the channel fails.
  const int r = aacdec_decode_ics(br, &ch[1]);
  if (region >= 0) aacdec_crc_end(crc, br, region);
  return r;
}
