// The SBR and parametric-stereo encoder of the HE-AAC modes: its
// configuration record and tuning table, and the instance the encoder's frame
// layer drives (one 2048-sample frame in, the bytes of one SBR extension
// payload out).
#pragma once

#include <cstdint>

struct sbr_enc_config_t {
  std::uint32_t bit_rate;
  std::uint16_t channels;
  std::uint32_t core_rate;
  std::uint16_t transient_factor;
  std::uint32_t standard_bit_rate;
  std::uint32_t header_period_ms;
  std::uint16_t crc;
  std::uint16_t compensation;
  std::uint16_t alt_tuning;
  std::uint16_t frame_len;
  std::uint16_t amp_res;
  std::int32_t noise_max_level;
  std::int32_t noise_offset;
  std::uint16_t spread;
  std::uint16_t static_framing;
  std::uint16_t static_env_log2;
  std::uint8_t stereo_mode;
  std::uint16_t time_across_frames;
  std::uint32_t start_freq;
  std::uint32_t stop_freq;
  std::uint16_t ps_on;
  std::uint32_t ps_flags;
  std::uint32_t freq_scale;
  std::uint32_t alter_scale;
  std::uint16_t noise_bands;
  std::uint16_t limiter_bands;
  std::uint32_t limiter_gains;
  std::uint16_t interpol;
  std::uint16_t smoothing;
  std::uint32_t edge_factor;
  std::uint32_t edge_increment;
};

struct sbr_tuning_row_t {
  std::uint32_t from, to, core_rate;
  std::uint16_t channels;
  std::uint32_t start, start_alt, stop, stop_alt;
  std::uint16_t noise_bands;
  std::int32_t noise_offset, max_level;
  std::uint8_t stereo_mode;
  std::uint32_t freq_scale;
};
constexpr int kSbrTuningRows = 89;
extern const sbr_tuning_row_t sbr_tuning_table[kSbrTuningRows];

// The one configuration record the encoder's open fills.
extern sbr_enc_config_t sbr_enc_config;

int sbr_config_defaults(sbr_enc_config_t* cfg, int a, int b);
// Non-zero when a tuning row exists for the configuration; the core rate
// (input rate / 2) is stored through core_rate.
int sbr_config_check(std::int32_t bit_rate, std::int32_t alt, std::int32_t core_channels, std::int32_t in_rate,
                     std::int32_t* core_rate);
int sbr_tuning_find(std::uint32_t bit_rate, std::uint32_t channels, std::uint32_t core_rate);
int sbr_config_tune(sbr_enc_config_t* cfg, std::uint32_t bit_rate, std::uint32_t channels, std::uint32_t core_rate,
                    std::uint32_t transient_factor, std::uint32_t standard_bit_rate, std::uint32_t unused,
                    std::uint32_t alt_tuning, std::uint32_t ps_on, std::uint32_t unused2, std::uint32_t header_period);
int sbr_config_retune(sbr_enc_config_t* cfg, std::uint32_t bit_rate, std::uint32_t channels, std::uint32_t core_rate,
                      std::uint32_t transient_factor, std::uint32_t standard_bit_rate, std::uint32_t unused,
                      std::uint32_t alt_tuning, std::uint32_t ps_on);
std::uint32_t sbr_ps_resolution_flag(std::uint32_t bit_rate);

struct sbr_enc_t;
constexpr int kSbrPayloadMax = 256;

// Open from the arena (and the QMF planes from scratch B); the core bandwidth
// becomes the crossover frequency. 0, or 1 on a failure.
int sbr_enc_open(sbr_enc_t** sbr, const sbr_enc_config_t* cfg, std::int32_t* core_bandwidth, std::uint8_t** arena,
                 std::uint8_t** scratch_a, std::uint8_t** scratch_b);
// After a bit-rate change with the same mode, rate and channels: the state is
// kept, the tables and the tuning follow the new row.
int sbr_enc_reopen(sbr_enc_t** sbr, const sbr_enc_config_t* cfg, std::int32_t* core_bandwidth, std::uint8_t** arena,
                   std::uint8_t** scratch_a, std::uint8_t** scratch_b);
void sbr_enc_close(sbr_enc_t* sbr);
// One frame: 2048 samples per channel, interleaved with the stride; the
// payload of the preceding frame is written to out (at most 256 bytes).
int sbr_enc_frame(sbr_enc_t* sbr, const std::int16_t* input, int stride, std::int32_t* out_len, std::uint8_t* out,
                  int force_header);
// Bytes of the instance record carved from the arena.
std::int32_t sbr_enc_instance_bytes();
// Static records back to their power-on state (test programs run whole).
void sbr_enc_reset_static();
