// SBR noise floor decoding and the dequantisation of a coupled pair into
// left and right values, in pseudo-floats.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"
#include "sbrdec_internal.h"

namespace {

constexpr int kNoiseMax = 35;
constexpr int kBalanceBias = 34;  // a balance envelope read 2^-18 down

}  // namespace

// Noise arrives as deltas and is summed in place. Across frequency a band adds the band below it;
// across time it adds the same band of a reference floor. With coupling set the values stay
// integers, because sbrdec_dequant_coupled needs both channels' steps before it can form left and
// right.
void sbrdec_decode_noise(const sbr_common_t* c, sbr_frame_data_t* f, sbr_prev_frame_t* prev) {
  const int n_q = c->freq_tables->n_q;
  const int floors = std::min<int>(f->grid.num_noise, 2);
  std::int32_t* v = f->noise;
  for (int q = 0; q < floors; ++q) {
    std::int32_t* cur = v + q * n_q;
    const std::int32_t* ref = q == 0 ? prev->prev_noise : v;  // across time: the previous floor
    for (int k = 0; k < n_q; ++k) {
      if (f->dtdf_noise[q] == 0)
        cur[k] = k == 0 ? cur[0] : codec::add_sat(cur[k - 1], cur[k]);
      else
        cur[k] = codec::add_sat(cur[k], ref[k]);
    }
  }
  // Limits go on after the floors are summed, so floor 1 builds on the unclamped floor 0. The
  // record below keeps integers, since the next frame's deltas add to steps and not to packed
  // values.
  for (int i = 0; i < floors * n_q; ++i) v[i] = std::clamp(v[i], 0, kNoiseMax);
  for (int k = 0; k < n_q; ++k) prev->prev_noise[k] = v[(floors - 1) * n_q + k];
  if (f->coupling == 0)
    for (int i = 0; i < floors * n_q; ++i)
      v[i] = static_cast<std::int32_t>(pf_pack(0x40000000, 45 - v[i] - kPfNoiseBias, kPfNoiseBias));
}

// `level` is turned into the left channel and `balance` into the right, in place. With b the
// left-to-right ratio, right = 2L / (1 + b) and left = b times right, so the two sum to 2L: b = 3
// gives L/2 on the right and 3L/2 on the left.
void sbrdec_dequant_coupled(const sbr_common_t* c, sbr_frame_data_t* level, sbr_frame_data_t* balance) {
  for (int i = 0; i < level->env_value_count && i < 240; ++i) {
    std::int32_t lm = 0, le = 0, bm = 0, be = 0;
    pf_unpack(static_cast<std::uint32_t>(level->env[i]), kPfEnvBias, &lm, &le);
    pf_unpack(static_cast<std::uint32_t>(balance->env[i]), kBalanceBias, &bm, &be);
    std::int32_t am = 0, ae = 0, rm = 0, re = 0;
    pf_add(0x40000000, 1, bm, be, &am, &ae);  // 1 + b
    pf_div(lm, le + 1, am, ae, &rm, &re);     // 2 L / (1 + b)
    balance->env[i] = static_cast<std::int32_t>(pf_pack(rm, re, kPfEnvBias));
    level->env[i] = static_cast<std::int32_t>(pf_pack(codec::mul_q31(bm, rm), be + re, kPfEnvBias));
  }
  const int n = c->freq_tables->n_q * std::min<int>(level->grid.num_noise, 2);
  for (int i = 0; i < n && i < 10; ++i) {
    // Noise is still in integer steps here, with q1 = 12 as the centre. For q0 = 6 and q1 = 13,
    // right is 2 / (1 + 2) = 2/3 and left is 4/3.
    const std::int32_t q0 = level->noise[i], q1 = balance->noise[i];
    std::int32_t am = 0, ae = 0, rm = 0, re = 0;
    pf_add(0x40000000, 1, 0x40000000, q1 - 12 + 1, &am, &ae);  // 1 + 2^(q1 - 12)
    pf_div(0x40000000, 8 - q0, am, ae, &rm, &re);                // 2^(7 - q0) / that
    balance->noise[i] = static_cast<std::int32_t>(pf_pack(rm, re, kPfNoiseBias));
    level->noise[i] = static_cast<std::int32_t>(pf_pack(rm, re + q1 - 12, kPfNoiseBias));
  }
}

// prev_env is kept at high resolution whatever the envelope's own resolution, so the next envelope
// can refer to it at either. Updating it band by band also chains the envelopes within a frame.
void sbrdec_delta_env(const sbr_common_t* c, sbr_frame_data_t* f, std::int32_t* prev_env) {
  const sbr_freq_tables_t& t = *c->freq_tables;
  const int n_high = t.n_high, n_low = t.n_low;
  // With n_high = 5 and n_low = 3, odd is 1: low band 0 covers high band 0, band 1 covers 1 and 2,
  // band 2 covers 3 and 4. With 4 and 2 it is 0, and both low bands cover a pair.
  const int odd = 2 * n_low - n_high;  // 1 when low band 0 stands for high band 0 alone
  // First high-resolution band of a low-resolution band, and how many.
  auto hi_of = [&](int j) { return j == 0 ? 0 : 2 * j - odd; };
  auto hi_count = [&](int j) { return (j == 0 && odd) ? 1 : 2; };
  int idx = 0;
  for (int e = 0; e < f->grid.num_env && e < 5; ++e) {
    const bool high = f->grid.freq_res[e] != 0;
    const int nb = high ? n_high : n_low;
    for (int j = 0; j < nb && idx + j < 240; ++j) {
      std::int32_t& v = f->env[idx + j];
      if (f->dtdf_env[e])
        v = codec::add_sat(v, prev_env[high ? j : hi_of(j)]);
      else if (j > 0)
        v = codec::add_sat(v, f->env[idx + j - 1]);
      if (high) {
        prev_env[j] = v;
      } else {
        for (int h = 0; h < hi_count(j); ++h) prev_env[hi_of(j) + h] = v;
      }
    }
    idx += nb;
  }
}

// A value above the limit is reported, not clamped, and the caller then restores prev_env and
// conceals. Negative values are just raised to 0.
int sbrdec_check_env(const sbr_common_t* c, sbr_frame_data_t* f, std::int32_t* prev_env) {
  const int limit = f->amp_res ? 35 : 70;
  int bad = 0;
  for (int i = 0; i < f->env_value_count && i < 240; ++i) {
    if (f->env[i] < 0) f->env[i] = 0;
    if (f->env[i] > limit) bad = 1;
  }
  for (int k = 0; k < c->freq_tables->n_high && k < 48; ++k) prev_env[k] = std::clamp(prev_env[k], 0, limit);
  return bad;
}

void sbrdec_dequant_env(sbr_frame_data_t* f) {
  for (int i = 0; i < f->env_value_count && i < 240; ++i) {
    const std::int32_t v = f->env[i];
    const bool fine = f->amp_res == 0;
    const std::int32_t m = (fine && (v & 1)) ? 0x5A828000 : 0x40000000;
    const std::int32_t byte = (fine ? (v >> 1) : v) + 23;
    f->env[i] = static_cast<std::int32_t>((static_cast<std::uint32_t>(m) & ~0xFFu) | (static_cast<std::uint32_t>(byte) & 0xFFu));
  }
}

// Builds a single high-resolution envelope that runs from the previous frame's last border to the
// end of this one. Its values are time deltas, so sbrdec_delta_env turns them into the previous
// spectrum moved by one step.
void sbrdec_conceal_frame(const sbr_common_t* c, sbr_frame_data_t* f, const sbr_prev_frame_t* prev) {
  const int n_high = c->freq_tables->n_high;
  const int n_q = c->freq_tables->n_q;
  const int start = prev->last_border - c->num_time_slots;
  f->amp_res = prev->prev_amp_res;
  f->coupling = prev->prev_coupling;
  std::memcpy(f->invf_mode, prev->prev_invf_mode, sizeof f->invf_mode);
  sbr_grid_t& g = f->grid;
  g.num_env = 1;
  g.t_env[0] = static_cast<std::uint8_t>(start);
  g.t_env[1] = c->num_time_slots;
  g.freq_res[0] = 1;
  g.l_a = -1;
  g.num_noise = 1;
  g.t_noise[0] = static_cast<std::uint8_t>(start);
  g.t_noise[1] = c->num_time_slots;
  f->dtdf_env[0] = 1;
  f->dtdf_noise[0] = 1;
  for (int k = 0; k < n_q && k < 5; ++k) f->noise[k] = 0;
  std::memset(f->add_harmonic, 0, sizeof f->add_harmonic);
  f->env_value_count = n_high;
  // One quantisation step down a frame (3 dB), a balance toward the centre.
  const bool balance = f->coupling == 2;
  const int step = f->amp_res ? 1 : 2;
  const int turn = balance ? (f->amp_res ? 12 : 24) : 0;
  for (int k = 0; k < n_high && k < 48; ++k) f->env[k] = prev->prev_env[k] <= turn ? step : -step;
}

void sbrdec_retime_first_env(const sbr_common_t* c, sbr_frame_data_t* f, const sbr_prev_frame_t* prev) {
  sbr_grid_t& g = f->grid;
  const int d = prev->last_border - c->num_time_slots;
  const int t0 = g.t_env[0], t1 = g.t_env[1];
  if (t1 - d < 1) return;
  g.t_env[0] = static_cast<std::uint8_t>(d);
  g.t_noise[0] = static_cast<std::uint8_t>(d);
  // A balance is a ratio, so stretching the envelope in time does not change it, and an old length
  // of zero has no logarithm.
  if (f->coupling == 2 || t1 == t0) return;
  // The first envelope's energy spread over its new length.
  const std::int32_t raise = sbrdec_log2_ratio(t1 - d, t1 - t0) >> (29 - f->amp_res);
  // Coded across frequency, the raise of the start value carries through
  // the deltas to every band; raising the deltas too would climb band by
  // band. Coded across time, every value is its own band's delta.
  const int n = f->dtdf_env[0] ? (g.freq_res[0] ? c->freq_tables->n_high : c->freq_tables->n_low) : 1;
  for (int k = 0; k < n && k < 240; ++k) f->env[k] = codec::add_sat(f->env[k], raise);
}

namespace {

void conceal_path(const sbr_common_t* c, sbr_frame_data_t* f, sbr_prev_frame_t* prev) {
  sbrdec_conceal_frame(c, f, prev);
  sbrdec_delta_env(c, f, prev->prev_env);
  sbrdec_dequant_env(f);
}

}  // namespace

void sbrdec_decode_channel_env(sbr_common_t* c, sbr_frame_data_t* f, sbr_prev_frame_t* prev,
                               const sbr_prev_frame_t* other) {
  // A first border that does not meet the end of the previous frame signals a gap. Time deltas
  // then have no valid reference, so the frame is concealed; frequency deltas stand alone, so
  // retiming the first envelope is enough.
  if (!c->frame_error && !c->prev_frame_error && f->grid.t_env[0] != prev->last_border - c->num_time_slots) {
    if (f->dtdf_env[0])
      c->frame_error = 1;
    else
      c->prev_frame_error = 1;
  }
  if (c->frame_error) {
    conceal_path(c, f, prev);
    return;
  }
  if (c->prev_frame_error) {
    sbrdec_retime_first_env(c, f, prev);
    // The stored envelope must have the same meaning as the new deltas. A stored balance is
    // replaced by the partner's envelope, and left and right values are averaged into a level.
    if (f->coupling != prev->prev_coupling) {
      const int n_high = std::min<int>(c->freq_tables->n_high, 48);
      for (int k = 0; k < n_high; ++k) {
        if (prev->prev_coupling == 2)
          prev->prev_env[k] = other->prev_env[k];
        else if (f->coupling == 1)
          prev->prev_env[k] = (prev->prev_env[k] + other->prev_env[k]) >> 1;
        else if (f->coupling == 2)
          prev->prev_env[k] = 12;
      }
    }
  }
  // Concealment must start from the last good envelope, but delta decoding overwrites prev_env as
  // it goes.
  std::int32_t saved[48];
  std::memcpy(saved, prev->prev_env, sizeof saved);
  sbrdec_delta_env(c, f, prev->prev_env);
  if (sbrdec_check_env(c, f, prev->prev_env)) {
    c->frame_error = 1;
    std::memcpy(prev->prev_env, saved, sizeof saved);
    conceal_path(c, f, prev);
    return;
  }
  sbrdec_dequant_env(f);
}

void sbrdec_decode_env_noise(sbr_common_t* c, sbr_frame_data_t* f0, sbr_prev_frame_t* p0, sbr_frame_data_t* f1,
                             sbr_prev_frame_t* p1) {
  sbrdec_decode_channel_env(c, f0, p0, p1 != nullptr ? p1 : p0);
  sbrdec_decode_noise(c, f0, p0);
  if (f1 == nullptr || p1 == nullptr) return;
  // Both channels share the flag. An error in channel 0 has already made channel 1 conceal, so
  // just a new one calls for going back to channel 0.
  const int error_before = c->frame_error;
  sbrdec_decode_channel_env(c, f1, p1, p0);
  sbrdec_decode_noise(c, f1, p1);
  // Channel 1 went bad: channel 0 is concealed too (from the record its own
  // decoding already updated).
  if (!error_before && c->frame_error) sbrdec_decode_channel_env(c, f0, p0, p1);
  if (f0->coupling != 0) sbrdec_dequant_coupled(c, f0, f1);
}
