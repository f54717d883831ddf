// SBR decoder internals shared by its pieces: the header record, the
// frequency tables, the patch record and the pseudo-float arithmetic that
// carries energies and gains whose range no single fixed-point format holds.
#pragma once

#include <cstdint>

// ---- pseudo-floats: Q31 mantissa m and exponent e, value m / 2^31 x 2^e ----

void pf_add(std::int32_t m1, std::int32_t e1, std::int32_t m2, std::int32_t e2, std::int32_t* m_out,
            std::int32_t* e_out);
void pf_div(std::int32_t m1, std::int32_t e1, std::int32_t m2, std::int32_t e2, std::int32_t* m_out,
            std::int32_t* e_out);
void pf_sqrt(std::int32_t* m, std::int32_t* e);

// Packed form: mantissa in the upper 24 bits, exponent + bias in the low byte.
std::uint32_t pf_pack(std::int32_t m, std::int32_t e, int bias);
void pf_unpack(std::uint32_t word, int bias, std::int32_t* m, std::int32_t* e);
constexpr int kPfEnvBias = 16;
constexpr int kPfNoiseBias = 38;

std::int32_t sbrdec_div_frac(std::int32_t a, std::int32_t b, int bits);
std::int32_t sbrdec_int_div(std::int32_t a, std::int32_t b);
std::int32_t sbrdec_log2_int(int i);
std::int32_t sbrdec_log2_ratio(int a, int b);
int sbrdec_headroom32(const std::int32_t* x, int count);
int sbrdec_headroom16(const std::int16_t* x, int count, int stride);
std::int32_t sbrdec_shift_sat(std::int32_t x, int count);
// s > 0: left without saturation (0 from 32 on); s <= 0: arithmetic right
// by -s, at most 31.
std::int32_t sbrdec_shift_plain(std::int32_t x, int s);
void sbrdec_shift_array(std::int32_t* x, int count, int shift);

// ---- frequency tables ----

struct sbr_freq_tables_t {
  std::uint8_t n_low;
  std::uint8_t n_high;
  std::uint8_t n_q;
  std::uint8_t n_master;
  std::uint8_t kx;
  std::uint8_t k_end;
  std::uint8_t lim_table[13];
  std::uint8_t n_lim;
  std::uint8_t n_q_invf;
  std::uint8_t* f_low_ptr;
  std::uint8_t* f_high_ptr;
  std::uint8_t f_low[25];
  std::uint8_t f_high[49];
  std::uint8_t f_noise[6];
  std::uint8_t f_master[65];
};

struct sbr_common_t {
  std::int8_t state;
  std::uint8_t frame_error;
  std::uint8_t prev_frame_error;
  std::uint8_t num_time_slots;
  std::uint8_t rate;
  std::uint8_t spare;
  std::uint16_t frame_len;
  std::uint16_t sbr_rate;
  std::uint16_t bank_param;
  std::uint8_t elem_mode;
  std::uint8_t amp_res;
  std::uint8_t start_freq;
  std::uint8_t stop_freq;
  std::uint8_t xover_band;
  std::uint8_t freq_scale;
  std::uint8_t alter_scale;
  std::uint8_t noise_bands;
  std::uint8_t limiter_bands;
  std::uint8_t limiter_gains;
  std::uint8_t interpol_freq;
  std::uint8_t smoothing_mode;
  sbr_freq_tables_t* freq_tables;
};

// One patch: source start, source end (exclusive), target start (twice),
// shift (target minus source, even), width in subbands.
struct sbr_patch_entry_t {
  std::uint8_t src_start;
  std::uint8_t src_end;
  std::uint8_t target_start;
  std::uint8_t target_start2;
  std::uint8_t shift;
  std::uint8_t width;
};

// Room for seven patches: the construction may record a seventh before it
// drops a narrow last one (six is the most that survive).
constexpr int kSbrMaxPatches = 6;
struct sbr_patch_t {
  std::uint8_t reserved;
  std::uint8_t num_patches;
  std::uint8_t src_low;
  std::uint8_t src_high;
  std::uint8_t noise_borders[5];
  std::uint8_t spare[3];
  sbr_patch_entry_t patch[kSbrMaxPatches + 1];
  std::int32_t chirp[5];
  std::int32_t prev_bw[5];  // last frame's chirp factor of each noise band
};

// The frame length and the SBR rate come from the core; every header field
// takes the default template's value.
void sbrdec_header_defaults(sbr_common_t* c, std::int32_t core_rate, std::int32_t frame_len);

int sbrdec_calc_freq_tables(sbr_common_t* c);
int sbrdec_calc_master_table(std::uint8_t* master, std::uint8_t* n_master, const sbr_common_t* c);
void sbrdec_calc_band_widths(std::uint8_t* widths, int start, int stop, int count);
void sbrdec_sort_bytes(std::uint8_t* x, int count);
int sbrdec_calc_patches(sbr_patch_t* p, int kx, const std::uint8_t* master, int n_master, const std::uint8_t* noise,
                        int n_q, int k_end, int sbr_rate);
int sbrdec_calc_limiter_table(std::uint8_t* lim_table, std::uint8_t* n_lim, const std::uint8_t* f_low, int n_low,
                              const sbr_patch_t* p, int limiter_bands);

// ---- bitstream ----

struct aacdec_bitreader_t;

// The time grid of one channel's frame: copied whole where a coupled pair
// shares it.
struct sbr_grid_t {
  std::uint8_t frame_class;  // 0 FIXFIX, 1 FIXVAR, 2 VARFIX, 3 VARVAR
  std::uint8_t num_env;
  std::uint8_t t_env[6];
  std::uint8_t freq_res[5];
  std::int8_t l_a;
  std::uint8_t num_noise;
  std::uint8_t t_noise[3];
};
static_assert(sizeof(sbr_grid_t) == 18);

struct sbr_frame_data_t {
  std::int32_t env_value_count;
  sbr_grid_t grid;
  std::uint8_t dtdf_env[5];
  std::uint8_t dtdf_noise[2];
  std::uint8_t invf_mode[5];
  std::uint8_t coupling;
  std::int32_t amp_res;
  std::uint8_t add_harmonic[48];
  std::int32_t env[240];
  std::int32_t noise[10];
};
static_assert(sizeof(sbr_frame_data_t) == 1088);

// 1 when the tables must be rebuilt (reset), 0 when not.
int sbrdec_parse_header(sbr_common_t* c, aacdec_bitreader_t* br, int element_type);
int sbrdec_parse_grid(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f);
int sbrdec_check_grid(const sbr_grid_t* g, int num_time_slots);
// One value of a signed-byte Huffman tree (node n at 2n and 2n + 1, a
// negative entry a leaf of value entry + 64), one bit a step.
int sbrdec_huff_decode(const std::int8_t* tree, aacdec_bitreader_t* br);
struct ps_dec_t;
// One channel element's SBR data: 1 ok, 0 failure (the record is then not to
// be trusted). A pair after a single-channel header turns the decoder to
// plain upsampling.
int sbrdec_parse_sce(sbr_common_t* c, sbr_frame_data_t* f, ps_dec_t* ps, aacdec_bitreader_t* br);
int sbrdec_parse_cpe(sbr_common_t* c, sbr_frame_data_t* f0, sbr_frame_data_t* f1, aacdec_bitreader_t* br);
void sbrdec_parse_dtdf(aacdec_bitreader_t* br, sbr_frame_data_t* f);
void sbrdec_parse_invf(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f);
// Start values and deltas as the stream carries them (balance ones doubled).
int sbrdec_parse_envelope(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f);
void sbrdec_parse_noise(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f);
void sbrdec_parse_sinusoids(aacdec_bitreader_t* br, const sbr_common_t* c, sbr_frame_data_t* f);
// The extension data: PS (with a record that does not skip it) or passed
// over. 0 for a second PS block, PS in a pair, or an overrun (frame error).
int sbrdec_parse_extension(aacdec_bitreader_t* br, sbr_common_t* c, ps_dec_t* ps);
// The reader over one payload: bits_left starts at the budget and may go
// negative.
void sbrdec_br_init(aacdec_bitreader_t* br, const std::uint8_t* payload, std::int32_t budget_bits);
// Reads the 10 CRC bits, then checks them over the next count bits (at most
// what the reader has left) without advancing the reader past the CRC.
int sbrdec_crc_check(aacdec_bitreader_t* br, int count);

// ---- envelope and noise floor decoding ----

struct sbr_prev_frame_t {
  std::int32_t prev_env[48];
  std::int32_t prev_noise[5];
  std::uint8_t prev_amp_res;
  std::uint8_t last_border;
  std::uint8_t prev_coupling;
  std::uint8_t prev_invf_mode[5];
};

// Noise floors of one channel: deltas to values clipped to 0..35, kept as the
// previous floor; an uncoupled channel's are dequantised (packed, bias 38).
void sbrdec_decode_noise(const sbr_common_t* c, sbr_frame_data_t* f, sbr_prev_frame_t* prev);
// A coupled pair's level (0) and balance (1) channels to left and right:
// packed envelopes (bias 16) and integer noise floors in, packed out.
void sbrdec_dequant_coupled(const sbr_common_t* c, sbr_frame_data_t* level, sbr_frame_data_t* balance);
// Envelope deltas to values, envelope by envelope, against the previous
// envelope held at high resolution (updated as it goes).
void sbrdec_delta_env(const sbr_common_t* c, sbr_frame_data_t* f, std::int32_t* prev_env);
// Negative values become 0; 1 when a value exceeds the resolution's limit
// (35 or 70), which is left for concealment. The previous envelope is
// clipped to the range.
int sbrdec_check_env(const sbr_common_t* c, sbr_frame_data_t* f, std::int32_t* prev_env);
// Envelope values to packed words (bias 16): 64 x 2^v, or 64 x 2^(v/2) at 1.5 dB.
void sbrdec_dequant_env(sbr_frame_data_t* f);
// Builds a concealed frame from the previous-frame record: one time-coded
// envelope from the last frame's end, one step toward silence (or a balance
// toward the centre) in every band, noise floors held.
void sbrdec_conceal_frame(const sbr_common_t* c, sbr_frame_data_t* f, const sbr_prev_frame_t* prev);
// After a bad frame: the first envelope starts where the last frame ended,
// its values raised for the longer span.
void sbrdec_retime_first_env(const sbr_common_t* c, sbr_frame_data_t* f, const sbr_prev_frame_t* prev);
// One channel's envelopes to packed values, concealing on a bad frame, a
// misaligned start or a value out of range.
void sbrdec_decode_channel_env(sbr_common_t* c, sbr_frame_data_t* f, sbr_prev_frame_t* prev,
                               const sbr_prev_frame_t* other);
// Envelopes and noise floors of one channel (f1, p1 null) or of a pair,
// coupled pairs brought to left and right.
void sbrdec_decode_env_noise(sbr_common_t* c, sbr_frame_data_t* f0, sbr_prev_frame_t* p0, sbr_frame_data_t* f1,
                             sbr_prev_frame_t* p1);
// Folds channel 1's decoded frame into channel 0's for a mono output: merged
// borders, the finer resolution per envelope, mean energies and noise.
void sbrdec_merge_channels(sbr_frame_data_t* f0, const sbr_frame_data_t* f1, const sbr_common_t* c);
