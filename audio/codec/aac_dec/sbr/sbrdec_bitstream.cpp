// SBR bitstream syntax: the header and the time grid of a channel. Values are
// stored as the stream carries them; decoding follows elsewhere.
#include <cstring>

#include "../../common/sbr_tables.h"
#include "aacdec_bitreader.h"
#include "psdec_internal.h"
#include "sbrdec_internal.h"

namespace {

// FIXFIX grids at 16 time slots, by envelope count 1, 2, 4.
constexpr sbr_grid_t kFixFix1{0, 1, {0, 16}, {1}, -1, 1, {0, 16}};
constexpr sbr_grid_t kFixFix2{0, 2, {0, 8, 16}, {1, 1}, -1, 2, {0, 8, 16}};
constexpr sbr_grid_t kFixFix4{0, 4, {0, 4, 8, 12, 16}, {1, 1, 1, 1}, -1, 2, {0, 8, 16}};

// Bits needed to hold any value from 0 to n: 1 for n = 1, 2 for 3 and 3 for 4 or 5. The grid uses
// it for the width of its pointer.
int bit_length(int n) {
  int b = 0;
  while ((1 << b) <= n) ++b;
  return b;
}

int rd(aacdec_bitreader_t* br, int n) { return static_cast<int>(aacdec_br_read(br, n)); }

}  // namespace

int sbrdec_huff_decode(const std::int8_t* tree, aacdec_bitreader_t* br) {
  int entry = 0;
  // A tree holds at most 127 nodes; the walk cannot loop since every node
  // index points further down.
  do entry = tree[2 * entry + rd(br, 1)];
  while (entry >= 0);
  // Leaves are negative entries offset by 64, so -64 decodes to 0 and -61 to 3; node indices are
  // never negative, which is what ends the walk.
  return entry + 64;
}

int sbrdec_parse_header(sbr_common_t* c, aacdec_bitreader_t* br, int element_type) {
  // Taken before the fields are overwritten. The return value is 1 if one of these six changed or
  // the state is not 2; a change of resolution, limiter or smoothing alone does not count.
  const std::uint8_t before[6] = {c->start_freq, c->stop_freq, c->xover_band, c->freq_scale, c->alter_scale,
                                  c->noise_bands};
  c->amp_res = static_cast<std::uint8_t>(rd(br, 1));
  c->start_freq = static_cast<std::uint8_t>(rd(br, 4));
  c->stop_freq = static_cast<std::uint8_t>(rd(br, 4));
  c->xover_band = static_cast<std::uint8_t>(rd(br, 3));
  rd(br, 2);
  // Both flags come before either optional group, so they have to be read together. An absent
  // group resets its fields to defaults rather than keeping the old values.
  const int extra1 = rd(br, 1), extra2 = rd(br, 1);
  // sbrdec_parse_cpe insists on 2, while 1 lets sbrdec_parse_extension accept parametric stereo
  // and raise the mode to 4.
  c->elem_mode = element_type == 1 ? 2 : 1;
  c->freq_scale = static_cast<std::uint8_t>(extra1 ? rd(br, 2) : 2);
  c->alter_scale = static_cast<std::uint8_t>(extra1 ? rd(br, 1) : 1);
  c->noise_bands = static_cast<std::uint8_t>(extra1 ? rd(br, 2) : 2);
  c->limiter_bands = static_cast<std::uint8_t>(extra2 ? rd(br, 2) : 2);
  c->limiter_gains = static_cast<std::uint8_t>(extra2 ? rd(br, 2) : 2);
  c->interpol_freq = static_cast<std::uint8_t>(extra2 ? rd(br, 1) : 1);
  c->smoothing_mode = static_cast<std::uint8_t>(extra2 ? rd(br, 1) : 1);
  const std::uint8_t after[6] = {c->start_freq, c->stop_freq, c->xover_band, c->freq_scale, c->alter_scale,
                                 c->noise_bands};
  return (c->state != 2 || std::memcmp(before, after, sizeof before) != 0) ? 1 : 0;
}

// Returns 0 where a count or pointer would run past the arrays. The order of the borders is not
// examined here, so a result of 1 still needs sbrdec_check_grid.
int sbrdec_parse_grid(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f) {
  sbr_grid_t& g = f->grid;
  const int s = c->num_time_slots;
  const int cls = rd(br, 2);
  int n = 0, pointer = 0;
  std::uint8_t* te = g.t_env;
  std::uint8_t* tq = g.t_noise;
  switch (cls) {
    case 0: {
      const int x = rd(br, 2);
      const int r = rd(br, 1);
      n = 1 << x;
      // The count is 1, 2, 4 or 8, and 8 does not fit the grid.
      if (n > 5) return 0;
      // The copied grid has high resolution in all envelopes and no transient, so only a cleared
      // flag needs further work.
      if (s == 16) g = n == 1 ? kFixFix1 : (n == 2 ? kFixFix2 : kFixFix4);
      if (r == 0)
        for (int i = 0; i < n; ++i) g.freq_res[i] = 0;
      break;
    }
    case 1: {
      const int abs_bord = rd(br, 2);
      const int num_rel = rd(br, 2);
      n = num_rel + 1;
      te[0] = 0;
      te[n] = static_cast<std::uint8_t>(s + abs_bord);
      // Borders are built backwards from the end: with 16 slots, an end offset of 1 puts the last
      // border at 17, and a coded 1 places the one before at 17 - 4 = 13.
      for (int i = 0; i < num_rel; ++i) te[n - 1 - i] = static_cast<std::uint8_t>(te[n - i] - (2 * rd(br, 2) + 2));
      pointer = rd(br, bit_length(n));
      if (pointer > n) return 0;
      // The pointer counts back from the end: with three envelopes, 1 gives 3, the closing border,
      // and 2 gives 2.
      g.l_a = static_cast<std::int8_t>(pointer == 0 ? -1 : n + 1 - pointer);
      // In this class the resolution flags arrive last envelope first.
      for (int i = n - 1; i >= 0; --i) g.freq_res[i] = static_cast<std::uint8_t>(rd(br, 1));
      tq[1] = pointer <= 1 ? te[n - 1] : te[g.l_a];
      break;
    }
    case 2: {
      const int abs_bord = rd(br, 2);
      const int num_rel = rd(br, 2);
      n = num_rel + 1;
      te[0] = static_cast<std::uint8_t>(abs_bord);
      // Here the start is variable and borders grow forwards, each step being 2, 4, 6 or 8 slots.
      for (int i = 1; i <= num_rel; ++i) te[i] = static_cast<std::uint8_t>(te[i - 1] + 2 * rd(br, 2) + 2);
      te[n] = static_cast<std::uint8_t>(s);
      pointer = rd(br, bit_length(n));
      if (pointer > n) return 0;
      // The pointer counts from the front in this class: 2 names envelope 1, while 0 and 1 both
      // mean no transient and differ only in the noise border below.
      g.l_a = static_cast<std::int8_t>(pointer >= 2 ? pointer - 1 : -1);
      for (int i = 0; i < n; ++i) g.freq_res[i] = static_cast<std::uint8_t>(rd(br, 1));
      tq[1] = pointer == 0 ? te[1] : (pointer == 1 ? te[n - 1] : te[g.l_a]);
      break;
    }
    default: {
      const int abs0 = rd(br, 2), abs1 = rd(br, 2);
      const int rel0 = rd(br, 2), rel1 = rd(br, 2);
      n = rel0 + rel1 + 1;
      // The two relative counts can add up to seven envelopes, so this must come before the first
      // write to te.
      if (n > 5) return 0;
      te[0] = static_cast<std::uint8_t>(abs0);
      te[n] = static_cast<std::uint8_t>(s + abs1);
      for (int i = 1; i <= rel0; ++i) te[i] = static_cast<std::uint8_t>(te[i - 1] + 2 * rd(br, 2) + 2);
      // Fills from the end down to entry rel0 + 1, directly above those the forward loop wrote.
      // Whether the two halves cross is left to sbrdec_check_grid.
      for (int i = 0; i < rel1; ++i) te[n - 1 - i] = static_cast<std::uint8_t>(te[n - i] - (2 * rd(br, 2) + 2));
      pointer = rd(br, bit_length(n));
      if (pointer > n) return 0;
      g.l_a = static_cast<std::int8_t>(pointer == 0 ? -1 : n + 1 - pointer);
      for (int i = 0; i < n; ++i) g.freq_res[i] = static_cast<std::uint8_t>(rd(br, 1));
      tq[0] = te[0];
      if (n > 1) {
        tq[1] = pointer <= 1 ? te[n - 1] : te[g.l_a];
        tq[2] = te[n];
      } else {
        tq[1] = te[n];
      }
      break;
    }
  }
  g.frame_class = static_cast<std::uint8_t>(cls);
  g.num_env = static_cast<std::uint8_t>(n);
  g.num_noise = static_cast<std::uint8_t>(n == 1 ? 1 : 2);
  // With one envelope this replaces the tq[1] chosen above by the end border; with more it fills
  // tq[2].
  if (cls == 1 || cls == 2) {
    tq[0] = te[0];
    tq[g.num_noise] = te[n];
  }
  return 1;
}

int sbrdec_check_grid(const sbr_grid_t* g, int num_time_slots) {
  const int n = g->num_env, q = g->num_noise;
  if (n < 1 || n > 5 || q < 1 || q > 2 || num_time_slots != 16) return 0;
  const std::uint8_t* te = g->t_env;
  const std::uint8_t* tq = g->t_noise;
  if (te[0] >= te[n] || te[0] > 3 || te[n] < 16 || te[n] > 19) return 0;
  // Borders must rise strictly. This also catches one that fell below zero and wrapped, as -8 is
  // stored as 248.
  for (int i = 0; i < n; ++i)
    if (te[i] >= te[i + 1]) return 0;
  if (g->l_a > n) return 0;
  if (n == 1 && q != 1) return 0;
  if (tq[0] != te[0] || tq[q] != te[n]) return 0;
  for (int i = 0; i < q; ++i)
    if (tq[i] >= tq[i + 1]) return 0;
  // Each noise border has to coincide with an envelope border, so that no envelope is split
  // between two noise floors.
  for (int i = 0; i <= q; ++i) {
    bool found = false;
    for (int k = 0; k <= n; ++k) found = found || tq[i] == te[k];
    if (!found) return 0;
  }
  return 1;
}

void sbrdec_br_init(aacdec_bitreader_t* br, const std::uint8_t* payload, std::int32_t budget_bits) {
  aacdec_br_init(br, payload, budget_bits);
  // bits_left is set to exactly the budget after the init, since the checksum and psdec_parse
  // count with it.
  br->bits_left = budget_bits;
}

int sbrdec_crc_check(aacdec_bitreader_t* br, int count) {
  const std::uint32_t want = aacdec_br_read(br, 10);
  aacdec_bitreader_t copy{};
  // Runs over a copy, so br is left directly after the 10 checksum bits, ready for the payload to
  // be parsed.
  aacdec_br_copy(br, &copy);
  // The count is cut to the bits that are there; with nothing to cover, the check fails.
  int n = count < copy.bits_left ? count : copy.bits_left;
  if (n <= 0) return 0;
  std::uint32_t reg = 0;
  while (n > 0) {
    const int k = n < 16 ? n : 16;
    const std::uint32_t v = aacdec_br_read(&copy, k);
    for (int b = k - 1; b >= 0; --b) {
      const std::uint32_t top = (reg >> 9) & 1u;
      reg = (reg << 1) & 0x3FFu;
      // One step of a 10-bit CRC, highest bit first from a zero register: a leading 1 turns 0 into
      // 0x233.
      if (((v >> b) & 1u) != top) reg ^= 0x233u;
    }
    n -= k;
  }
  return reg == want ? 1 : 0;
}

namespace {

// The ten trees by resolution (0: 1.5 dB, 1: 3.0 dB), balance, and coding
// direction (0 across frequency, 1 across time).
const std::int8_t* env_tree(int amp_res, bool balance, int time_coded) {
  static const std::int8_t* const kTrees[2][2][2] = {
      {{sbr_huff_f_env_1_5db, sbr_huff_t_env_1_5db}, {sbr_huff_f_env_bal_1_5db, sbr_huff_t_env_bal_1_5db}},
      {{sbr_huff_f_env_3_0db, sbr_huff_t_env_3_0db}, {sbr_huff_f_env_bal_3_0db, sbr_huff_t_env_bal_3_0db}}};
  return kTrees[amp_res ? 1 : 0][balance ? 1 : 0][time_coded ? 1 : 0];
}

}  // namespace

// The coding directions of all envelopes and noise floors precede their values, and the grid must
// be known to tell how many there are.
void sbrdec_parse_dtdf(aacdec_bitreader_t* br, sbr_frame_data_t* f) {
  for (int e = 0; e < f->grid.num_env && e < 5; ++e) f->dtdf_env[e] = static_cast<std::uint8_t>(rd(br, 1));
  for (int q = 0; q < f->grid.num_noise && q < 2; ++q) f->dtdf_noise[q] = static_cast<std::uint8_t>(rd(br, 1));
}

void sbrdec_parse_invf(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f) {
  for (int k = 0; k < c->freq_tables->n_q && k < 5; ++k) f->invf_mode[k] = static_cast<std::uint8_t>(rd(br, 2));
}

int sbrdec_parse_envelope(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f) {
  const sbr_freq_tables_t& t = *c->freq_tables;
  const sbr_grid_t& g = f->grid;
  // A fixed grid with a single envelope uses the 1.5 dB step whatever the header says.
  f->amp_res = (g.frame_class == 0 && g.num_env == 1) ? 0 : c->amp_res;
  int count = 0;
  // The total is checked before anything is stored, since resolution, and so the band count, can
  // differ between envelopes.
  for (int e = 0; e < g.num_env; ++e) count += g.freq_res[e] ? t.n_high : t.n_low;
  if (count > 240) return 0;
  f->env_value_count = count;
  const bool balance = f->coupling == 2;
  const int shift = balance ? 1 : 0;
  // The absolute start value takes 7 bits at 1.5 dB and 6 at 3 dB, one less for balance, whose
  // values are doubled when stored.
  const int start_bits = (f->amp_res ? 6 : 7) - shift;
  // Envelopes are packed without gaps, so a reader needs the running offset of each, as
  // sbrdec_calc_gains takes in env_offset.
  int idx = 0;
  for (int e = 0; e < g.num_env; ++e) {
    const int n = g.freq_res[e] ? t.n_high : t.n_low;
    const std::int8_t* tree = env_tree(f->amp_res, balance, f->dtdf_env[e]);
    for (int k = 0; k < n; ++k) {
      // Only the lowest band of an envelope coded across frequency is absolute; the others are
      // signed deltas, which is why they are scaled by multiplying.
      const int v = (k == 0 && f->dtdf_env[e] == 0) ? rd(br, start_bits) : sbrdec_huff_decode(tree, br);
      f->env[idx++] = v * (1 << shift);
    }
  }
  return 1;
}

void sbrdec_parse_noise(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f) {
  const int n_q = c->freq_tables->n_q;
  const bool balance = f->coupling == 2;
  const int shift = balance ? 1 : 0;
  for (int q = 0; q < f->grid.num_noise && q < 2; ++q) {
    // Noise coded across frequency shares the 3 dB envelope trees; only the time direction has
    // trees of its own.
    const std::int8_t* tree = f->dtdf_noise[q] ? (balance ? sbr_huff_t_noise_bal_3_0db : sbr_huff_t_noise_3_0db)
                                               : (balance ? sbr_huff_f_env_bal_3_0db : sbr_huff_f_env_3_0db);
    for (int k = 0; k < n_q && k < 5; ++k) {
      const int v = (k == 0 && f->dtdf_noise[q] == 0) ? rd(br, 5) : sbrdec_huff_decode(tree, br);
      // Rows are n_q long, the layout in which sbrdec_calc_gains reads them.
      f->noise[q * n_q + k] = v * (1 << shift);
    }
  }
}

void sbrdec_parse_sinusoids(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f) {
  // Cleared first, so a frame without the flag keeps no sinusoids from the one before.
  std::memset(f->add_harmonic, 0, sizeof f->add_harmonic);
  if (rd(br, 1))
    for (int k = 0; k < c->freq_tables->n_high && k < 48; ++k) f->add_harmonic[k] = static_cast<std::uint8_t>(rd(br, 1));
}

int sbrdec_parse_extension(aacdec_bitreader_t* br, sbr_common_t* c, ps_dec_t* ps) {
  if (!rd(br, 1)) return 1;
  int size = rd(br, 4);
  // 15 is an escape: a following byte of 20 gives 35 bytes, or 280 bits.
  if (size == 15) size += rd(br, 8);
  int count = 8 * size;
  bool ps_read = false;
  while (count > 7) {
    const int id = rd(br, 2);
    count -= 2;
    if (id == 2) {
      // A second parametric stereo block fails the element, as does one where the mode is neither
      // 1 nor 4.
      if (ps_read) return 0;
      if (c->elem_mode != 1 && c->elem_mode != 4) return 0;
      // Without a state, or with skip set, the block is passed over like an unknown one.
      if (ps != nullptr && ps->skip == 0) {
        // The parser is not held to count; if it reads further, count turns negative and is
        // reported as a frame error below.
        count -= psdec_parse(ps, br, count);
        c->elem_mode = 4;
        ps_read = true;
        continue;
      }
    }
    // Passed over: the whole bytes now, the odd bits with the rest at the end.
    aacdec_br_skip(br, count & ~7);
    count &= 7;
  }
  if (count < 0) {
    c->frame_error = 1;
    return 0;
  }
  aacdec_br_skip(br, count);
  return 1;
}

// The calls follow the stream order, and each relies on the grid and directions read before it. On
// a return of 0 the fields parsed so far stay in f.
int sbrdec_parse_sce(sbr_common_t* c, sbr_frame_data_t* f, ps_dec_t* ps, aacdec_bitreader_t* br) {
  f->coupling = 0;
  if (rd(br, 1)) rd(br, 4);
  if (!sbrdec_parse_grid(br, c, f) || !sbrdec_check_grid(&f->grid, c->num_time_slots)) return 0;
  sbrdec_parse_dtdf(br, f);
  // A first envelope coded across frequency needs nothing from the previous frame, so decoding can
  // recover from an error here.
  if (f->dtdf_env[0] == 0) c->frame_error = 0;
  sbrdec_parse_invf(br, c, f);
  if (!sbrdec_parse_envelope(br, c, f)) return 0;
  sbrdec_parse_noise(br, c, f);
  sbrdec_parse_sinusoids(br, c, f);
  return sbrdec_parse_extension(br, c, ps);
}

int sbrdec_parse_cpe(sbr_common_t* c, sbr_frame_data_t* f0, sbr_frame_data_t* f1, aacdec_bitreader_t* br) {
  if (rd(br, 1)) rd(br, 8);
  if (c->elem_mode != 2) {
    // The last header announced one channel: upsample until the next one.
    c->state = 1;
    return 0;
  }
  const bool coupled = rd(br, 1) != 0;
  f0->coupling = coupled ? 1 : 0;
  // Coupling 2 makes the second channel's values balances, read with the balance trees and
  // doubled.
  f1->coupling = coupled ? 2 : 0;
  if (!sbrdec_parse_grid(br, c, f0) || !sbrdec_check_grid(&f0->grid, c->num_time_slots)) return 0;
  if (coupled) {
    // Coupled channels send one grid; the copy lets the second channel be parsed by the same
    // functions.
    f1->grid = f0->grid;
  } else if (!sbrdec_parse_grid(br, c, f1) || !sbrdec_check_grid(&f1->grid, c->num_time_slots)) {
    return 0;
  }
  sbrdec_parse_dtdf(br, f0);
  sbrdec_parse_dtdf(br, f1);
  // Both channels must start without reference to the last frame before the error is lifted.
  if (f0->dtdf_env[0] == 0 && f1->dtdf_env[0] == 0) c->frame_error = 0;
  sbrdec_parse_invf(br, c, f0);
  if (coupled) {
    std::memcpy(f1->invf_mode, f0->invf_mode, sizeof f1->invf_mode);
    // Coupled data comes channel by channel, envelope then noise; uncoupled data sends both
    // envelopes before both noise sets. Changing either order would misread the bits that follow.
    if (!sbrdec_parse_envelope(br, c, f0)) return 0;
    sbrdec_parse_noise(br, c, f0);
    if (!sbrdec_parse_envelope(br, c, f1)) return 0;
    sbrdec_parse_noise(br, c, f1);
  } else {
    sbrdec_parse_invf(br, c, f1);
    if (!sbrdec_parse_envelope(br, c, f0) || !sbrdec_parse_envelope(br, c, f1)) return 0;
    sbrdec_parse_noise(br, c, f0);
    sbrdec_parse_noise(br, c, f1);
  }
  sbrdec_parse_sinusoids(br, c, f0);
  sbrdec_parse_sinusoids(br, c, f1);
  // The mode is 2 here, so a parametric stereo block makes this return 0, while other extensions
  // are skipped.
  return sbrdec_parse_extension(br, c, nullptr);
}
