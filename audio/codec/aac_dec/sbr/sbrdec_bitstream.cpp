// SBR bitstream syntax: the header and the time grid of a channel. Values are
// stored as the stream carries them; decoding follows elsewhere.
#include <cstring>

#include "aacdec_bitreader.h"
#include "sbrdec_internal.h"

namespace {

// FIXFIX grids at 16 time slots, by envelope count 1, 2, 4.
constexpr sbr_grid_t kFixFix1{0, 1, {0, 16}, {1}, -1, 1, {0, 16}};
constexpr sbr_grid_t kFixFix2{0, 2, {0, 8, 16}, {1, 1}, -1, 2, {0, 8, 16}};
constexpr sbr_grid_t kFixFix4{0, 4, {0, 4, 8, 12, 16}, {1, 1, 1, 1}, -1, 2, {0, 8, 16}};

int bit_length(int n) {
  int b = 0;
  while ((1 << b) <= n) ++b;
  return b;
}

int rd(aacdec_bitreader_t* br, int n) { return static_cast<int>(aacdec_br_read(br, n)); }

}  // namespace

int sbrdec_parse_header(sbr_common_t* c, aacdec_bitreader_t* br, int element_type) {
  const std::uint8_t before[6] = {c->start_freq, c->stop_freq, c->xover_band, c->freq_scale, c->alter_scale,
                                  c->noise_bands};
  c->amp_res = static_cast<std::uint8_t>(rd(br, 1));
  c->start_freq = static_cast<std::uint8_t>(rd(br, 4));
  c->stop_freq = static_cast<std::uint8_t>(rd(br, 4));
  c->xover_band = static_cast<std::uint8_t>(rd(br, 3));
  rd(br, 2);
  const int extra1 = rd(br, 1), extra2 = rd(br, 1);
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
      if (n > 5) return 0;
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
      for (int i = 0; i < num_rel; ++i) te[n - 1 - i] = static_cast<std::uint8_t>(te[n - i] - (2 * rd(br, 2) + 2));
      pointer = rd(br, bit_length(n));
      if (pointer > n) return 0;
      g.l_a = static_cast<std::int8_t>(pointer == 0 ? -1 : n + 1 - pointer);
      for (int i = n - 1; i >= 0; --i) g.freq_res[i] = static_cast<std::uint8_t>(rd(br, 1));
      tq[1] = pointer <= 1 ? te[n - 1] : te[g.l_a];
      break;
    }
    case 2: {
      const int abs_bord = rd(br, 2);
      const int num_rel = rd(br, 2);
      n = num_rel + 1;
      te[0] = static_cast<std::uint8_t>(abs_bord);
      for (int i = 1; i <= num_rel; ++i) te[i] = static_cast<std::uint8_t>(te[i - 1] + 2 * rd(br, 2) + 2);
      te[n] = static_cast<std::uint8_t>(s);
      pointer = rd(br, bit_length(n));
      if (pointer > n) return 0;
      g.l_a = static_cast<std::int8_t>(pointer >= 2 ? pointer - 1 : -1);
      for (int i = 0; i < n; ++i) g.freq_res[i] = static_cast<std::uint8_t>(rd(br, 1));
      tq[1] = pointer == 0 ? te[1] : (pointer == 1 ? te[n - 1] : te[g.l_a]);
      break;
    }
    default: {
      const int abs0 = rd(br, 2), abs1 = rd(br, 2);
      const int rel0 = rd(br, 2), rel1 = rd(br, 2);
      n = rel0 + rel1 + 1;
      if (n > 5) return 0;
      te[0] = static_cast<std::uint8_t>(abs0);
      te[n] = static_cast<std::uint8_t>(s + abs1);
      for (int i = 1; i <= rel0; ++i) te[i] = static_cast<std::uint8_t>(te[i - 1] + 2 * rd(br, 2) + 2);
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
  for (int i = 0; i < n; ++i)
    if (te[i] >= te[i + 1]) return 0;
  if (g->l_a > n) return 0;
  if (n == 1 && q != 1) return 0;
  if (tq[0] != te[0] || tq[q] != te[n]) return 0;
  for (int i = 0; i < q; ++i)
    if (tq[i] >= tq[i + 1]) return 0;
  for (int i = 0; i <= q; ++i) {
    bool found = false;
    for (int k = 0; k <= n; ++k) found = found || tq[i] == te[k];
    if (!found) return 0;
  }
  return 1;
}

void sbrdec_br_init(aacdec_bitreader_t* br, const std::uint8_t* payload, std::int32_t budget_bits) {
  aacdec_br_init(br, payload, budget_bits);
  br->bits_left = budget_bits;
}

int sbrdec_crc_check(aacdec_bitreader_t* br, int count) {
  const std::uint32_t want = aacdec_br_read(br, 10);
  aacdec_bitreader_t copy{};
  aacdec_br_copy(br, &copy);
  int n = count < copy.bits_left ? count : copy.bits_left;
  if (n <= 0) return 0;
  std::uint32_t reg = 0;
  while (n > 0) {
    const int k = n < 16 ? n : 16;
    const std::uint32_t v = aacdec_br_read(&copy, k);
    for (int b = k - 1; b >= 0; --b) {
      const std::uint32_t top = (reg >> 9) & 1u;
      reg = (reg << 1) & 0x3FFu;
      if (((v >> b) & 1u) != top) reg ^= 0x233u;
    }
    n -= k;
  }
  return reg == want ? 1 : 0;
}
