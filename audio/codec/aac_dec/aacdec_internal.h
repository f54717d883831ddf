// Records and steps of the AAC decoder core shared by its source files.
#pragma once

#include <cstdint>

#include "aacdec_bitreader.h"
#include "aacdec_sbr_if.h"
#include "codec/aac_bands.h"

// Carries audio from coded bits to time samples through plain records that the decoder's steps
// fill and then change in place. The parsers take a shared bit reader and write the stream,
// configuration and channel records; the tools and the filter bank then work on each channel's
// aacdec_ics_t. In that record spectral lines are mantissas, and a separate exponent array says by
// which power of two to scale them. The two channels of a pair also share state through pointers:
// the M/S mask, the correlated-noise record and the noise generator. Several records are overlaid
// on fixed blocks of work memory, so the size assertions tie their layouts to the aacdec_work map.
enum : std::uint8_t { ONLY_LONG = 0, LONG_START = 1, EIGHT_SHORT = 2, LONG_STOP = 3 };

struct aacdec_stream_info_t {
  std::int8_t sf_index;
  std::int32_t sample_rate;
  std::int32_t object_type;
  std::int32_t channel_config;
  std::int32_t channels;
  std::int32_t bit_rate;
  std::int32_t frame_length;
};

struct aacdec_pce_t {
  std::int8_t channel_count;
  std::uint8_t flags[2];
  std::uint8_t present;
  std::uint8_t tag;
  std::uint8_t object_type;
  std::uint8_t sf_index;
  std::uint8_t num_front, num_side, num_back, num_lfe, num_assoc, num_cc;
  std::uint8_t mono_mixdown_present, mono_mixdown_element;
  std::uint8_t stereo_mixdown_present, stereo_mixdown_element;
  std::uint8_t matrix_mixdown_present, matrix_mixdown_idx, pseudo_surround;
  std::uint8_t front_cpe[8], front_tag[8];
  std::uint8_t side_cpe[8], side_tag[8];
  std::uint8_t back_cpe[8], back_tag[8];
  std::uint8_t lfe_tag[8];
  std::uint8_t assoc_tag[8];
  std::uint8_t cc_ind_sw[8], cc_tag[8];
  std::uint8_t comment_bytes;
  std::uint8_t comment[64];
  std::uint8_t reserved;
};
// Every member is a byte or a byte array, so there is no padding and 166 is the plain sum of the
// fields. A wider member would add alignment and break the sizes of the ADIF and LATM records that
// embed this one.
static_assert(sizeof(aacdec_pce_t) == 166);

struct aacdec_adif_header_t {
  std::uint32_t copyright_id_present, original_copy, home, bitstream_type, num_pce, bitrate;
  aacdec_pce_t pce[16];
};
// Six 32-bit words and sixteen program records: 24 + 16 x 166 = 2680 = 0xA78, which is exactly
// kPceSize in the work map.
static_assert(sizeof(aacdec_adif_header_t) == 0xA78);

struct aacdec_asc_t {
  std::int32_t object_type;
  std::int32_t sf_index;
  std::int32_t sample_rate;
  std::int32_t channel_config;
  std::int32_t frame_length;
  std::int32_t frame_length_flag, depends_on_core, core_delay, extension_flag;
  std::int32_t num_sub_frame, layer_length;
  std::int32_t section_resilience, scalefactor_resilience, spectral_resilience, extension_flag3;
  aacdec_pce_t pce;
  // Fills the record up to 60 + 166 + 126 = 352 bytes, a multiple of four, so arrays of it need no
  // tail padding.
  std::uint8_t reserved[126];
};

struct aacdec_latm_layer_t {
  std::int32_t frame_length_type;
  std::int32_t buffer_fullness;
  std::int32_t stream_index;
  std::int32_t mux_slot_bits;
  aacdec_asc_t asc;
};

struct aacdec_latm_t {
  std::int32_t use_same_stream_mux, audio_mux_version, all_same_framing;
  std::int32_t num_sub_frames, num_program, num_layer;  // stored + 1
  std::int32_t use_same_config, other_data_present, other_data_bits;
  std::int32_t crc_present, crc_sum;
  aacdec_latm_layer_t layer[8][8];
};
// Eleven words and 64 layers of 16 + 352 bytes: 44 + 64 x 368 = 23596 = 0x5C2C. This must stay
// equal to kLatmSize, because the spectra start right behind the block.
static_assert(sizeof(aacdec_latm_t) == 0x5C2C);

struct aacdec_crc_region_t {
  std::uint8_t active;
  std::int32_t bytes;
  std::int32_t requested;
  std::int32_t spanned;
  // Held by value, so each region has a reader object of its own beside the caller's, which begin
  // and end take as const.
  aacdec_bitreader_t reader;
};

struct aacdec_crc_t {
  std::uint8_t active;
  std::uint16_t count;
  std::uint16_t expected;
  const std::uint16_t* table;
  aacdec_crc_region_t region[5];
};

struct aacdec_dse_t {
  std::uint8_t tag, align;
  std::int32_t count;
};

// The first num_groups entries of group_len split the windows into runs. Lengths {3, 5} put
// windows 0 to 2 in group 0 and 3 to 7 in group 1, so for short blocks the sum must not pass 8.
struct aacdec_ics_info_t {
  std::uint8_t valid, reserved_bit, window_shape, window_sequence, max_sfb, grouping;
  std::uint8_t num_bands, sf_index, object_type, num_groups;
  std::uint8_t group_len[8];
};
static_assert(sizeof(aacdec_ics_info_t) == 18);

// The filter covers bands start up to but not including end. A negative direction runs it from the
// highest line down. A coef_res of 3 means coef holds indices -4 to 3, otherwise -8 to 7. The
// order must not exceed 12, the size of the work arrays in tns_window.
struct aacdec_tns_filter_t {
  std::int8_t start, end, direction, coef_res, order;
  std::int8_t coef[31];
};
static_assert(sizeof(aacdec_tns_filter_t) == 36);

// Shared by both channels of a pair: M/S mask and the correlated noise.
struct aacdec_ms_mask_t {
  std::uint8_t present;
  std::uint8_t band[64];  // bit g: group g uses M/S
};
// The first channel of a pair stores its generator state for each flagged band, and the second
// starts from that state, so both channels must point at the same record.
struct aacdec_corr_noise_t {
  std::uint8_t flags[16];    // bit per group x 16 + band
  std::int16_t state[128];  // saved generator states
};
// 16 flag bytes and 128 two-byte states give 16 + 256 = 272.
static_assert(sizeof(aacdec_corr_noise_t) == aacdec_work::kCorrNoiseSize);

// The state drives the noise sequence. The counter goes up once for each call for channel index 0
// and is added to the state after a channel that used noise.
struct aacdec_noise_gen_t {
  std::int16_t state;
  std::int16_t counter;
};

// The record owns none of its arrays. band_exp is indexed by window x 16 + band, but sf and cb by
// group x 16 + band. A long block has one window and one group, so its band numbers simply run on
// past 16 through the following rows.
struct aacdec_ics_t {
  // With the next three arrays this takes 16 + 256 + 256 + 128 = 656 bytes for a channel, which
  // equals kScratchStride (0x290).
  std::int16_t* win_exp;   // 8
  std::int16_t* band_exp;  // 8 x 16
  // The meaning depends on the band's codebook: intensity bands hold the position minus 100, and
  // noise bands hold the energy in quarter powers of two.
  std::int16_t* sf;        // 8 x 16
  std::uint8_t* cb;        // 8 x 16
  std::int32_t* spec;      // 1024
  aacdec_ics_info_t info;
  std::uint8_t tns_present;
  std::uint8_t n_filt[8];
  aacdec_tns_filter_t tns[8][3];
  std::uint8_t pulse_present, num_pulse, pulse_start_sfb, pulse_offset[4], pulse_amp[4];
  std::uint8_t common_window;
  std::uint8_t tag;
  std::int32_t global_gain;
  aacdec_ms_mask_t* ms;
  // Bit group x 16 + band, lowest bit first: group 2, band 5 is bit 37, found in byte 4 at bit 5.
  std::uint8_t pns_flags[16];
  std::int32_t pns_energy;
  std::uint8_t pns_started;
  aacdec_corr_noise_t* corr;
  aacdec_noise_gen_t* noise;
};
// The extra alignof leaves room to round the start up, since kIcs (0x10AC4) is a multiple of 4 but
// not of 8.
static_assert(2 * sizeof(aacdec_ics_t) + alignof(aacdec_ics_t) <= aacdec_work::kIcsSize);

struct aacdec_fb_state_t {
  const std::int32_t* window[4];  // long sine, long KBD, short sine, short KBD
  std::uint8_t prev_shape;
  std::uint8_t prev_sequence;
  // Two channels of 512 words fill kOverlapSize: 2 x 512 x 4 = 0x1000 bytes.
  std::int32_t* overlap;  // 512
};

struct aacdec_inst_t {
  std::uint8_t frame_ok;
  std::uint8_t second_channel;
  std::uint8_t transport;
  std::uint8_t adts_id;
  std::int32_t header_bits;
  std::int32_t reference;
  aacdec_bitreader_t* br;
  std::int32_t* time_buf;
  sbrdec_payload_list_t* payloads;
  aacdec_adif_header_t* adif;  // its pce[0] is the program configuration of the access unit
  aacdec_crc_t crc;
  aacdec_latm_t* latm;
  aacdec_stream_info_t info;
  aacdec_dse_t dse;
  aacdec_ics_t* ics;  // two
  aacdec_fb_state_t fb[2];
  std::int32_t payload_start;  // bits left at the start of a LATM payload
  std::uint32_t frame_counter;
};

// Tables (aacdec_tables.cpp).
const aac_band_row_t* aacdec_band_row(int sf_index);  // null for 12..15
extern const std::int32_t aacdec_rates[16];           // ISO sampling-frequency table (0 past 12)
const std::uint16_t* aacdec_tree(int book);           // 1..11 spectral, 12 scalefactor
struct aacdec_tables_t {
  std::int32_t power[257];
  std::int32_t multiplier[4][14];
  std::int8_t exponent[4][14];
  std::int32_t tns3[8], tns4[16];  // index + 4 / + 8
  std::int32_t recip[256];
  std::int32_t long_sine[1024], long_kbd[1024], short_sine[128], short_kbd[128];
  std::int32_t rot[257][2];   // (sin, cos) of 2 pi j / 2048
  std::int32_t twiddle[256][2];  // (cos, sin) of 2 pi k / 512
  std::uint16_t crc[256];
};
const aacdec_tables_t& aacdec_tables();
extern const std::int32_t aacdec_pns_gain[4];
extern const std::int8_t aacdec_tns_max_bands[12][4];

// Fixed point helpers.
int aacdec_fx_norm(std::int32_t x);  // leading sign bits - 1, 0 for 0
std::int32_t aacdec_shift(std::int32_t x, int s);  // right by s, left (saturating) by -s; |s| capped at 31
std::int32_t aacdec_fx_div_recip(std::int32_t n, std::int32_t d);
std::int32_t aacdec_fx_sqrt(std::int32_t x);

// Transports and configuration (aacdec_transport.cpp).
int aacdec_adts_sync(aacdec_bitreader_t* br, std::int32_t* bits, std::uint8_t* state, std::uint8_t* id);
int aacdec_parse_adts_header(aacdec_bitreader_t* br, aacdec_stream_info_t* info, aacdec_crc_t* crc,
                             std::uint32_t* raw_blocks);
int aacdec_parse_adif_header(aacdec_bitreader_t* br, aacdec_adif_header_t* adif, std::int32_t* reference);
int aacdec_loas_sync(aacdec_bitreader_t* br, std::int32_t* bits, std::uint8_t* state);
int aacdec_loas_check_frame(aacdec_bitreader_t* br, std::int32_t* bits, std::uint8_t* state,
                            std::uint32_t* buffer_bytes, const aacdec_latm_t* latm);
int aacdec_parse_latm_frame(aacdec_bitreader_t* br, aacdec_latm_t* latm, std::int32_t* reference);
int aacdec_parse_asc(aacdec_bitreader_t* br, aacdec_asc_t* asc, std::int32_t* reference);
int aacdec_parse_pce(aacdec_bitreader_t* br, aacdec_pce_t* pce, std::int32_t* reference);
int aacdec_pce_allows(const aacdec_pce_t* pce, int tag);
void aacdec_parse_dse(aacdec_bitreader_t* br, aacdec_dse_t* dse, std::int32_t* reference);
void aacdec_parse_fill(aacdec_bitreader_t* br, sbrdec_payload_list_t* list, int prev_element);
void aacdec_crc_init(aacdec_crc_t* crc);
int aacdec_crc_begin(aacdec_crc_t* crc, const aacdec_bitreader_t* br, std::int32_t bits);
void aacdec_crc_end(aacdec_crc_t* crc, const aacdec_bitreader_t* br, int region);
int aacdec_crc_check(aacdec_crc_t* crc);

// Channel streams (aacdec_ics.cpp).
int aacdec_decode_sce(aacdec_bitreader_t* br, aacdec_ics_t* ch, const aacdec_stream_info_t* info, std::uint8_t* tag);
int aacdec_decode_cpe(aacdec_bitreader_t* br, aacdec_ics_t* ch, const aacdec_stream_info_t* info, aacdec_crc_t* crc,
                      std::uint8_t* tag);
int aacdec_decode_ics(aacdec_bitreader_t* br, aacdec_ics_t* ch);
int aacdec_band_exponent(std::int32_t x, int f);
std::int32_t aacdec_dequant_value(std::int32_t q, int f, int e);
void aacdec_unpack_codeword(int leaf, int book, int* values);

// Stereo tools, PNS, TNS (aacdec_tools.cpp).
void aacdec_reconstruct_sce(aacdec_ics_t* ch, int index);
// Takes two adjacent channel records, the left one first.
void aacdec_reconstruct_cpe(aacdec_ics_t* ch);
void aacdec_ms_stereo(aacdec_ics_t* ch);
void aacdec_intensity_stereo(aacdec_ics_t* ch, int common_window);
void aacdec_align(aacdec_ics_t* ch);
void aacdec_pns_channel(aacdec_ics_t* ch, int index);
void aacdec_tns_channel(aacdec_ics_t* ch);
extern aacdec_noise_gen_t aacdec_noise;

// Filter bank (aacdec_filterbank.cpp).
void aacdec_fb_open(aacdec_fb_state_t* fb, std::int32_t* overlap);
void aacdec_filterbank(aacdec_fb_state_t* fb, aacdec_ics_t* ch, std::int32_t* out);
// DCT-IV of n (1024 or 128) values in place; returns the block exponent E.
int aacdec_imdct(std::int32_t* x, int n);
