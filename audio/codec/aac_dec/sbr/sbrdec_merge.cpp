// A stereo SBR frame folded into one channel's data for a mono output: one
// time grid covering both channels' borders, the finer frequency resolution,
// and the mean of both channels' energies and noise floors.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sbrdec_internal.h"

namespace {

// (a + b) / 2 of two packed words; the common bias cancels in the sum.
std::int32_t packed_mean(std::int32_t a, std::int32_t b) {
  std::int32_t m = 0, e = 0;
  pf_add(a, a & 0xFF, b, b & 0xFF, &m, &e);
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(m) & ~0xFFu) | (static_cast<std::uint32_t>(e - 1) & 0xFFu));
}

// Offset of each envelope's first value in the record.
void env_offsets(const sbr_frame_data_t* f, const sbr_freq_tables_t& t, int* off) {
  off[0] = 0;
  for (int e = 0; e < f->grid.num_env && e < 5; ++e) off[e + 1] = off[e] + (f->grid.freq_res[e] ? t.n_high : t.n_low);
}

int merge_borders(const sbr_grid_t& g0, const sbr_grid_t& g1, std::uint8_t* out) {
  const int n0 = g0.num_env, n1 = g1.num_env;
  const int first = std::max(g0.t_env[0], g1.t_env[0]);
  const int last = std::max(g0.t_env[n0], g1.t_env[n1]);
  int b[12];
  int n = 0;
  b[n++] = first;
  int i = 0, j = 0;
  while (i <= n0 && g0.t_env[i] <= first) ++i;
  while (j <= n1 && g1.t_env[j] <= first) ++j;
  while (i <= n0 && j <= n1) b[n++] = g1.t_env[j] <= g0.t_env[i] ? g1.t_env[j++] : g0.t_env[i++];
  if (b[n - 1] != last) b[n++] = last;
  // Interior borders closer than 2 slots to the one kept before go.
  int k = 1;
  for (int s = 1; s < n - 1; ++s)
    if (b[s] - b[k - 1] >= 2) b[k++] = b[s];
  b[k++] = b[n - 1];
  n = k;
  if (n > 2 && b[n - 1] - b[n - 2] < 2) {
    b[n - 2] = b[n - 1];
    --n;
  }
  // At most 5 envelopes: drop the start of a short one, searching downward.
  while (n - 1 > 5) {
    int e = n - 2;
    while (e >= 1 && b[e + 1] - b[e] >= 4) --e;
    if (e < 1) e = n - 2;
    for (int s = e; s < n - 1; ++s) b[s] = b[s + 1];
    --n;
  }
  for (int s = 0; s < n; ++s) out[s] = static_cast<std::uint8_t>(b[s]);
  return n - 1;
}

}  // namespace

void sbrdec_merge_channels(sbr_frame_data_t* f0, const sbr_frame_data_t* f1, const sbr_common_t* c) {
  const sbr_freq_tables_t& t = *c->freq_tables;
  const sbr_grid_t& g0 = f0->grid;
  const sbr_grid_t& g1 = f1->grid;
  sbr_grid_t g{};
  std::uint8_t invf[5];
  std::uint8_t harm[48];
  std::int32_t env[240] = {};
  std::int32_t noise[10] = {};

  for (int k = 0; k < 5; ++k) invf[k] = std::max(f0->invf_mode[k], f1->invf_mode[k]);
  for (int k = 0; k < 48; ++k) harm[k] = (f0->add_harmonic[k] || f1->add_harmonic[k]) ? 1 : 0;

  // At most five envelopes survive the merge (the arrays below hold five).
  const int n = std::min(merge_borders(g0, g1, g.t_env), 5);
  g.num_env = static_cast<std::uint8_t>(n);
  g.frame_class = g0.frame_class;
  if (g0.l_a < 0 || g1.l_a < 0)
    g.l_a = std::max(g0.l_a, g1.l_a);
  else
    g.l_a = std::min(g0.l_a, g1.l_a);

  g.num_noise = std::max(g0.num_noise, g1.num_noise);
  g.t_noise[0] = g.t_env[0];
  if (g.num_noise == 1) {
    g.t_noise[1] = g.t_env[n];
  } else {
    int mid = g0.num_noise == 2 && g1.num_noise == 2 ? std::min(g0.t_noise[1], g1.t_noise[1])
                                                     : (g0.num_noise == 2 ? g0.t_noise[1] : g1.t_noise[1]);
    int s = 1;
    while (s < n && g.t_env[s] < mid) ++s;
    g.t_noise[1] = g.t_env[s];
    g.t_noise[2] = g.t_env[n];
  }

  // The covering envelope of each channel per merged envelope.
  int cover0[5], cover1[5];
  int c0 = 0, c1 = 0;
  for (int e = 0; e < n && e < 5; ++e) {
    const int end = g.t_env[e + 1];
    if (c0 + 1 < g0.num_env && g0.t_env[c0 + 1] < end) ++c0;
    if (c1 + 1 < g1.num_env && g1.t_env[c1 + 1] < end) ++c1;
    cover0[e] = c0;
    cover1[e] = c1;
    g.freq_res[e] = (g0.freq_res[c0] || g1.freq_res[c1]) ? 1 : 0;
  }

  int off0[6], off1[6];
  env_offsets(f0, t, off0);
  env_offsets(f1, t, off1);
  int count = 0;
  for (int e = 0; e < n; ++e) {
    const bool high = g.freq_res[e] != 0;
    const std::uint8_t* table = high ? t.f_high : t.f_low;
    const int bands = high ? t.n_high : t.n_low;
    const bool h0 = g0.freq_res[cover0[e]] != 0, h1 = g1.freq_res[cover1[e]] != 0;
    const std::uint8_t* t0 = h0 ? t.f_high : t.f_low;
    const std::uint8_t* t1 = h1 ? t.f_high : t.f_low;
    const int last0 = (h0 ? t.n_high : t.n_low) - 1, last1 = (h1 ? t.n_high : t.n_low) - 1;
    int b0 = 0, b1 = 0;
    for (int j = 0; j < bands && count < 240; ++j) {
      const int u = table[j + 1];
      // Each channel's band follows, one step at most, never past its last.
      if (b0 < last0 && t0[b0 + 1] < u) ++b0;
      if (b1 < last1 && t1[b1 + 1] < u) ++b1;
      env[count++] = packed_mean(f0->env[off0[cover0[e]] + b0], f1->env[off1[cover1[e]] + b1]);
    }
  }

  const int n_q = t.n_q;
  int q0 = 0, q1 = 0;
  for (int q = 0; q < g.num_noise; ++q) {
    const int end = g.t_noise[q + 1];
    if (q0 + 1 < g0.num_noise && g0.t_noise[q0 + 1] < end) ++q0;
    if (q1 + 1 < g1.num_noise && g1.t_noise[q1 + 1] < end) ++q1;
    for (int k = 0; k < n_q && k < 5; ++k) noise[q * n_q + k] = packed_mean(f0->noise[q0 * n_q + k], f1->noise[q1 * n_q + k]);
  }

  f0->env_value_count = count;
  const std::uint8_t cls = f0->grid.frame_class;
  f0->grid = g;
  f0->grid.frame_class = cls;
  std::memcpy(f0->invf_mode, invf, sizeof invf);
  std::memcpy(f0->add_harmonic, harm, sizeof harm);
  std::memcpy(f0->env, env, sizeof(std::int32_t) * static_cast<std::size_t>(count));
  std::memcpy(f0->noise, noise, sizeof noise);
}
