// The SBR configuration record, its defaults and the tuning table that picks
// the frequency range and the noise tuning by bit rate, channels and core rate.
#include <cstring>

#include "aacenc_sbr.h"

// Turns a bit rate, channel count and core rate into SBR settings. The intended order is defaults
// first, which fill the whole record, then tune, which stores the caller's choices and copies the
// matching table row over part of it; retune later swaps in another row without touching those
// stored choices. The lookup that both use also answers the separate support check, so a
// combination is supported exactly when a row covers it. The functions work on the record passed
// in and do not refer to this global.
sbr_enc_config_t sbr_enc_config;

// {from, to (exclusive), core rate, channels, start, start alt, stop, stop alt,
// noise bands, noise floor offset, max level, stereo mode, freq scale}
const sbr_tuning_row_t sbr_tuning_table[kSbrTuningRows] = {
    {8000, 10000, 8000, 1, 7, 6, 11, 10, 1, 0, 6, 0, 3},
    {10000, 12000, 8000, 1, 11, 7, 13, 12, 1, 0, 6, 0, 3},
    {12000, 16001, 8000, 1, 14, 10, 13, 13, 1, 0, 6, 0, 3},
    {8000, 10000, 11025, 1, 5, 4, 6, 6, 1, 0, 6, 0, 3},
    {10000, 12000, 11025, 1, 8, 5, 12, 9, 1, 0, 6, 0, 3},
    {12000, 16001, 11025, 1, 12, 8, 13, 8, 1, 0, 6, 0, 3},
    {8000, 10000, 12000, 1, 4, 3, 6, 6, 1, 0, 6, 0, 3},
    {10000, 12000, 12000, 1, 7, 4, 11, 8, 1, 0, 6, 0, 3},
    {12000, 16001, 12000, 1, 11, 7, 12, 8, 1, 0, 6, 0, 3},
    {8000, 10000, 16000, 1, 1, 1, 0, 0, 1, 0, 6, 0, 3},
    {10000, 12000, 16000, 1, 2, 1, 6, 0, 1, 0, 6, 0, 3},
    {12000, 16000, 16000, 1, 4, 2, 6, 0, 1, 0, 6, 0, 3},
    {16000, 18000, 16000, 1, 4, 2, 8, 3, 1, 0, 6, 0, 3},
    {18000, 22000, 16000, 1, 6, 5, 11, 7, 2, 0, 6, 0, 2},
    {22000, 28000, 16000, 1, 10, 9, 12, 8, 2, 0, 6, 0, 2},
    {28000, 36000, 16000, 1, 12, 12, 13, 13, 2, 0, 3, 0, 2},
    {36000, 44000, 16000, 1, 14, 14, 13, 13, 2, 0, 3, 0, 1},
    {44000, 64001, 16000, 1, 15, 15, 13, 13, 2, 0, 3, 0, 1},
    {8000, 11369, 22050, 1, 1, 1, 1, 1, 1, 0, 6, 0, 3},
    {11369, 16000, 22050, 1, 3, 1, 4, 4, 1, 0, 6, 0, 3},
    {16000, 18000, 22050, 1, 3, 1, 5, 4, 1, 0, 6, 0, 3},
    {18000, 22000, 22050, 1, 4, 4, 8, 5, 2, 0, 6, 0, 2},
    {22000, 28000, 22050, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2},
    {28000, 36000, 22050, 1, 10, 10, 9, 9, 2, 0, 3, 0, 2},
    {36000, 44000, 22050, 1, 11, 11, 10, 10, 2, 0, 3, 0, 1},
    {44000, 64001, 22050, 1, 13, 13, 12, 12, 2, 0, 3, 0, 1},
    {8000, 12000, 24000, 1, 1, 1, 1, 1, 1, 0, 6, 0, 3},
    {12000, 16000, 24000, 1, 3, 1, 4, 4, 1, 0, 6, 0, 3},
    {16000, 18000, 24000, 1, 3, 1, 5, 4, 1, 0, 6, 0, 3},
    {18000, 22000, 24000, 1, 4, 3, 8, 5, 2, 0, 6, 0, 2},
    {22000, 28000, 24000, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2},
    {28000, 36000, 24000, 1, 10, 10, 8, 8, 2, 0, 3, 0, 2},
    {36000, 44000, 24000, 1, 11, 11, 8, 8, 2, 0, 3, 0, 1},
    {44000, 64001, 24000, 1, 13, 13, 11, 11, 2, 0, 3, 0, 1},
    {24000, 36000, 32000, 1, 4, 4, 4, 4, 2, 0, 3, 0, 3},
    {36000, 60000, 32000, 1, 7, 7, 6, 6, 2, 0, 3, 0, 2},
    {60000, 72000, 32000, 1, 9, 9, 8, 8, 2, 0, 3, 0, 1},
    {72000, 100000, 32000, 1, 11, 11, 10, 10, 2, 0, 3, 0, 1},
    {100000, 160001, 32000, 1, 13, 13, 11, 11, 2, 0, 3, 0, 1},
    {24000, 36000, 44100, 1, 4, 4, 4, 4, 2, 0, 3, 0, 3},
    {36000, 60000, 44100, 1, 7, 7, 6, 6, 2, 0, 3, 0, 2},
    {60000, 72000, 44100, 1, 9, 9, 8, 8, 2, 0, 3, 0, 1},
    {72000, 100000, 44100, 1, 11, 11, 10, 10, 2, 0, 3, 0, 1},
    {100000, 160001, 44100, 1, 13, 13, 11, 11, 2, 0, 3, 0, 1},
    {24000, 36000, 48000, 1, 4, 4, 9, 9, 2, 0, 3, 0, 3},
    {36000, 60000, 48000, 1, 7, 7, 10, 10, 2, 0, 3, 0, 2},
    {60000, 72000, 48000, 1, 9, 9, 10, 10, 2, 0, 3, 0, 1},
    {72000, 100000, 48000, 1, 11, 11, 11, 11, 2, 0, 3, 0, 1},
    {100000, 160001, 48000, 1, 13, 13, 11, 11, 2, 0, 3, 0, 1},
    {16000, 24000, 16000, 2, 4, 2, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 16000, 2, 8, 7, 10, 8, 1, 0, -3, 3, 3},
    {28000, 36000, 16000, 2, 10, 9, 12, 11, 2, 0, -3, 3, 2},
    {36000, 44000, 16000, 2, 13, 13, 13, 13, 2, 0, -3, 3, 2},
    {44000, 52000, 16000, 2, 15, 15, 13, 13, 2, 0, -3, 3, 2},
    {52000, 60000, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 3, 1},
    {60000, 76000, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 1, 1},
    {76000, 128001, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 1, 1},
    {16000, 24000, 22050, 2, 2, 1, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 22050, 2, 5, 4, 6, 5, 1, 0, -3, 3, 3},
    {28000, 32000, 22050, 2, 5, 4, 8, 7, 2, 0, -3, 3, 2},
    {32000, 36000, 22050, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},
    {36000, 44000, 22050, 2, 10, 10, 9, 9, 2, 0, -3, 3, 2},
    {44000, 52000, 22050, 2, 12, 12, 9, 9, 3, 0, -3, 3, 2},
    {52000, 60000, 22050, 2, 13, 13, 10, 10, 3, 0, -3, 3, 1},
    {60000, 76000, 22050, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {76000, 128001, 22050, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {16000, 24000, 24000, 2, 2, 1, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 24000, 2, 5, 5, 6, 6, 1, 0, -3, 3, 3},
    {28000, 36000, 24000, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},
    {36000, 44000, 24000, 2, 10, 10, 8, 8, 2, 0, -3, 3, 2},
    {44000, 52000, 24000, 2, 12, 12, 8, 8, 3, 0, -3, 3, 2},
    {52000, 60000, 24000, 2, 13, 13, 8, 8, 3, 0, -3, 3, 1},
    {60000, 76000, 24000, 2, 14, 14, 8, 8, 3, 0, -3, 1, 1},
    {76000, 128001, 24000, 2, 15, 15, 12, 12, 3, 0, -3, 1, 1},
    {32000, 60000, 32000, 2, 4, 4, 4, 4, 2, 0, -3, 3, 3},
    {60000, 80000, 32000, 2, 7, 7, 6, 6, 3, 0, -3, 3, 2},
    {80000, 112000, 32000, 2, 9, 9, 8, 8, 3, 0, -3, 1, 1},
    {112000, 144000, 32000, 2, 11, 11, 10, 10, 3, 0, -3, 1, 1},
    {144000, 256001, 32000, 2, 13, 13, 11, 11, 3, 0, -3, 1, 1},
    {32000, 60000, 44100, 2, 4, 4, 4, 4, 2, 0, -3, 3, 3},
    {60000, 80000, 44100, 2, 7, 7, 6, 6, 3, 0, -3, 3, 2},
    {80000, 112000, 44100, 2, 9, 9, 8, 8, 3, 0, -3, 1, 1},
    {112000, 144000, 44100, 2, 11, 11, 10, 10, 3, 0, -3, 1, 1},
    {144000, 256001, 44100, 2, 13, 13, 11, 11, 3, 0, -3, 1, 1},
    {32000, 60000, 48000, 2, 4, 4, 9, 9, 2, 0, -3, 3, 3},
    {60000, 80000, 48000, 2, 7, 7, 10, 10, 3, 0, -3, 3, 2},
    {80000, 112000, 48000, 2, 9, 9, 10, 10, 3, 0, -3, 1, 1},
    {112000, 144000, 48000, 2, 11, 11, 11, 11, 3, 0, -3, 1, 1},
    {144000, 256001, 48000, 2, 13, 13, 11, 11, 3, 0, -3, 1, 1},
};

// Accepts just the pair a = 2, b = 1024, whose product is the 2048 stored as frame_len. A null cfg
// or another pair leaves the record untouched, and the result is 1 on both paths, so it does not
// tell the caller whether the record was filled.
int sbr_config_defaults(sbr_enc_config_t* cfg, int a, int b) {
  if (cfg == nullptr || a != 2 || b != 1024) return 1;
  // Clears fields that get no default below, such as channels, core_rate and bit_rate; they stay 0
  // until tuning sets them.
  std::memset(cfg, 0, sizeof *cfg);
  cfg->transient_factor = 8;
  cfg->standard_bit_rate = 24000;
  cfg->header_period_ms = 1000;
  cfg->crc = 0;
  cfg->compensation = 1;
  cfg->alt_tuning = 0;
  cfg->frame_len = 2048;
  cfg->amp_res = 1;
  cfg->noise_max_level = 6;
  cfg->noise_offset = 0;
  cfg->spread = 1;
  cfg->static_framing = 0;
  cfg->static_env_log2 = 1;
  cfg->stereo_mode = 3;
  cfg->time_across_frames = 1;
  // Start and stop, like the noise, stereo mode and freq_scale values, hold only until a table row
  // is applied. The limiter, interpol, smoothing and edge values are not in the table, so tuning
  // leaves them as set here.
  cfg->start_freq = 5;
  cfg->stop_freq = 9;
  cfg->ps_on = 0;
  cfg->ps_flags = 0;
  cfg->freq_scale = 2;
  cfg->alter_scale = 1;
  cfg->noise_bands = 2;
  cfg->limiter_bands = 2;
  cfg->limiter_gains = 2;
  cfg->interpol = 1;
  cfg->smoothing = 0;
  cfg->edge_factor = 9830;
  cfg->edge_increment = 9830;
  return 1;
}

// Returns the index of the matching row. Channels and core rate must match exactly, while the bit
// rate range is half-open: mono at 16000 core with 18000 bit/s takes the 18000 to 22000 row, not
// the 16000 to 18000 one. The last range of each group ends one above a round number, as in 64001,
// so that 64000 itself still matches. Ranges within a group do not overlap, so row order does not
// affect the result.
int sbr_tuning_find(std::uint32_t bit_rate, std::uint32_t channels, std::uint32_t core_rate) {
  for (int i = 0; i < kSbrTuningRows; ++i) {
    const sbr_tuning_row_t& r = sbr_tuning_table[i];
    if (r.channels == channels && r.core_rate == core_rate && r.from <= bit_rate && bit_rate < r.to) return i;
  }
  // Callers must test for this negative value before indexing the table.
  return -1;
}

// Reports whether a row exists for half the input rate: 44100 in gives a 22050 core. The 32000
// minimum means the rows with a core below 16000 cannot be reached through this check, though
// tuning can still use them.
int sbr_config_check(std::int32_t bit_rate, std::int32_t, std::int32_t core_channels, std::int32_t in_rate,
                     std::int32_t* core_rate) {
  // Rejects negative values before the casts to unsigned below; on this path core_rate is not
  // written.
  if (in_rate < 32000 || bit_rate < 0 || core_channels < 0) return 0;
  const std::int32_t core = in_rate / 2;
  // Written before the lookup, so the caller gets the halved rate even when the result is 0. The
  // pointer may be null.
  if (core_rate != nullptr) *core_rate = core;
  return sbr_tuning_find(static_cast<std::uint32_t>(bit_rate), static_cast<std::uint32_t>(core_channels),
                         static_cast<std::uint32_t>(core)) >= 0
             ? 1
             : 0;
}

// The limit is exclusive: 20999 gives 0x20000, 21000 gives 0.
std::uint32_t sbr_ps_resolution_flag(std::uint32_t bit_rate) { return bit_rate < 21000 ? 0x20000u : 0u; }

namespace {

// Copies one row into the record. Mono at 20000 bit/s and 16000 core gives start 6 and stop 11, or
// 5 and 7 with alt_tuning.
bool apply_row(sbr_enc_config_t* cfg, std::uint32_t bit_rate, std::uint32_t channels, std::uint32_t core_rate,
               std::uint32_t alt_tuning, std::uint32_t ps_on) {
  // The lookup comes before the first write, so a failure leaves the record as it was.
  const int i = sbr_tuning_find(bit_rate, channels, core_rate);
  if (i < 0) return false;
  const sbr_tuning_row_t& r = sbr_tuning_table[i];
  cfg->bit_rate = bit_rate;
  cfg->start_freq = alt_tuning != 0 ? r.start_alt : r.start;
  cfg->stop_freq = alt_tuning != 0 ? r.stop_alt : r.stop;
  cfg->noise_bands = r.noise_bands;
  cfg->noise_offset = r.noise_offset;
  cfg->noise_max_level = r.max_level;
  cfg->stereo_mode = r.stereo_mode;
  cfg->freq_scale = r.freq_scale;
  // Compensation is only cleared here, never set to 1. Once cleared it stays 0 through later
  // retunes, even to a higher bit rate, until the defaults are loaded again.
  if (alt_tuning != 0 || (channels == 1 && bit_rate < 16000) || (channels == 2 && bit_rate < 20000))
    cfg->compensation = 0;
  // With ps_on at 0 the earlier ps_flags value is kept, not cleared.
  if (ps_on != 0) cfg->ps_flags = sbr_ps_resolution_flag(bit_rate);
  return true;
}

}  // namespace

// Expects a record already filled with defaults, since it sets only part of the fields. The two
// unnamed parameters have no effect.
int sbr_config_tune(sbr_enc_config_t* cfg, std::uint32_t bit_rate, std::uint32_t channels, std::uint32_t core_rate,
                    std::uint32_t transient_factor, std::uint32_t standard_bit_rate, std::uint32_t,
                    std::uint32_t alt_tuning, std::uint32_t ps_on, std::uint32_t, std::uint32_t header_period) {
  // Looking the row up first keeps a failed call from leaving the record half updated; the same
  // lookup inside apply_row then succeeds.
  if (cfg == nullptr || sbr_tuning_find(bit_rate, channels, core_rate) < 0) return 0;
  cfg->channels = static_cast<std::uint16_t>(channels);
  cfg->core_rate = core_rate;
  cfg->transient_factor = static_cast<std::uint16_t>(transient_factor);
  cfg->standard_bit_rate = standard_bit_rate;
  cfg->header_period_ms = header_period;
  cfg->alt_tuning = static_cast<std::uint16_t>(alt_tuning);
  // Switches ps_on on but never off; a zero argument keeps the stored value.
  if (ps_on != 0) cfg->ps_on = 1;
  return apply_row(cfg, bit_rate, channels, core_rate, alt_tuning, ps_on) ? 1 : 0;
}

// Changes the bit rate and the row's fields on a record that is already tuned. Channels, core rate
// and alt_tuning only steer the choice here and are not stored, so the first two should match what
// tuning saved.
int sbr_config_retune(sbr_enc_config_t* cfg, std::uint32_t bit_rate, std::uint32_t channels, std::uint32_t core_rate,
                      std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t alt_tuning, std::uint32_t ps_on) {
  if (cfg == nullptr) return 0;
  return apply_row(cfg, bit_rate, channels, core_rate, alt_tuning, ps_on) ? 1 : 0;
}
