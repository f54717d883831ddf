// Transport writers of the AAC encoder: raw access units, ADIF, ADTS and
// LOAS/LATM around the raw data block that the core writes, and the MSB-first
// bit writer that their headers use.
#pragma once

#include <cstdint>

// The order matters: begin and end accept the range from RAW to LOAS, and NONE lies outside it.
// Both LATM kinds share one header path, where LOAS adds the sync word and length.
enum : std::int8_t {
  AACENC_TT_RAW = 0,
  AACENC_TT_ADIF = 1,
  AACENC_TT_ADTS = 2,
  AACENC_TT_LATM = 3,
  AACENC_TT_LOAS = 4,
  AACENC_TT_NONE = 5,  // no writer set up: every frame call refuses
};

// The position in bits is 8 * byte_pos + pending. Bits counted in pending are not in the buffer
// yet, so a writer must end with bitwriter_complete or bitwriter_align before others read its
// output.
struct bitwriter_t {
  std::uint8_t* buf;
  std::int32_t byte_pos;
  std::int32_t pending;
  std::uint32_t acc;  // pending bits at the top
};

void bitwriter_init(bitwriter_t* w, std::uint8_t* buf, std::int32_t size, std::int32_t bit_offset);
void bitwriter_put(bitwriter_t* w, int n, std::uint32_t value);
void bitwriter_complete(bitwriter_t* w);
int bitwriter_align(bitwriter_t* w);
std::int32_t bitwriter_bit_pos(const bitwriter_t* w);

// The writer takes the low bit of is_cpe and the low four bits of tag; LFE entries use the tag
// alone.
struct aacenc_pce_entry_t {
  std::uint8_t is_cpe;
  std::uint8_t tag;
};

// The counts are written as 4-bit fields, 2 bits for LFE, so at most 15 entries of front, side and
// back and 3 of lfe are used. Mixdown flags, associated data, coupling elements and a comment must
// be 0, or aacenc_write_pce refuses.
struct aacenc_pce_t {
  std::uint8_t element_instance_tag;
  std::uint8_t object_type;
  std::uint8_t sampling_frequency_index;
  std::uint8_t num_front_channel_elements;
  std::uint8_t num_side_channel_elements;
  std::uint8_t num_back_channel_elements;
  std::uint8_t num_lfe_channel_elements;
  std::uint8_t num_assoc_data_elements;
  std::uint8_t num_valid_cc_elements;
  std::uint8_t mono_mixdown_present;
  std::uint8_t stereo_mixdown_present;
  std::uint8_t matrix_mixdown_idx_present;
  std::uint8_t comment_field_bytes;
  aacenc_pce_entry_t front[16];
  aacenc_pce_entry_t side[16];
  aacenc_pce_entry_t back[16];
  aacenc_pce_entry_t lfe[16];
};
// 13 single bytes and 4 * 16 entries of 2 bytes make 141, with no padding.
static_assert(sizeof(aacenc_pce_t) == 141);

struct aacenc_adts_cfg_t {
  std::uint8_t id;
  std::uint8_t protection_absent;
  std::uint8_t profile;
  std::uint8_t sf_index;
  std::uint8_t private_bit;
  std::uint8_t channel_config;
  std::uint8_t copy_status;
  std::uint8_t home;
  // Set by aacenc_tt_init_adts from protection_absent; a value from the caller is overwritten.
  std::uint16_t header_bits;
};

struct aacenc_adif_cfg_t {
  std::uint8_t id_present;
  std::uint8_t id[9];
  std::uint8_t copy_status;
  std::uint8_t home;
  std::uint8_t bitstream_type;
  std::int32_t bit_rate;
  std::uint8_t num_pce;
  // Written in the header when bitstream_type is 0.
  std::int32_t buffer_fullness;
  aacenc_pce_t pce;
};

struct aacenc_asc_t {
  std::int32_t object_type;
  std::uint8_t channel_config;
  std::int32_t frequency;
  std::int32_t frequency2;
  std::int32_t frame_length;
  std::uint8_t depends_on_core_coder;
  std::uint8_t extension_flag;
  // Needed when channel_config is 0, where the PCE describes the channels in its place.
  std::uint8_t pce_present;
  aacenc_pce_t pce;
};

struct aacenc_latm_cfg_t {
  // When 0, no StreamMuxConfig and no flag bit for it are written, so the decoder must get the
  // configuration by another way.
  std::uint8_t config_in_band;
  std::int32_t period;  // ms at set-up, frames after the init
  std::uint8_t crc_check_present;
  aacenc_asc_t asc;
};

// The kind in the transport record tells which member is live; each init sets both together.
union aacenc_tt_params_t {
  aacenc_adts_cfg_t adts;
  aacenc_adif_cfg_t adif;
  aacenc_latm_cfg_t latm;
};
static_assert(sizeof(aacenc_tt_params_t) <= 180);

struct aacenc_transport_t {
  aacenc_tt_params_t params;
  std::uint16_t latm_header_bits;
  // Frames left until the next StreamMuxConfig; 0 makes the coming frame carry it.
  std::int32_t latm_counter;
  // Bits by which the last LATM header was moved up to meet its payload.
  std::uint8_t latm_shift;
  std::int32_t frames;
  std::int8_t kind;
  std::int32_t size;
  std::uint8_t* saved_buf;
};
// The limit matches the size that aacenc_tt_state_size reports, so a larger record would overrun
// memory set aside by that figure.
static_assert(sizeof(aacenc_transport_t) <= 208);

// Between begin and end, start_bit is where the payload goes. After end, the framed kinds have
// start_bit at the first header bit, which for LOAS need not be bit 0, and end_bit behind the
// payload.
struct aacenc_outbuf_t {
  std::uint8_t* buf;
  std::int32_t size_bytes;
  std::int32_t start_bit;
  std::int32_t end_bit;
};

// The fixed ADTS header (56 bits) through a writer's put(n, value); the
// transport writer and the core's own header path share it.
struct aacenc_adts_fields_t {
  std::uint32_t id, protection_absent, profile, sf_index, private_bit, channel_config, copy_status, home;
  // frame_length is in bytes and includes the header.
  std::uint32_t frame_length, fullness;
};

// The widths add up to 56 bits. Just the length and fullness are masked here, so the other fields
// must already fit their widths when put does not mask.
template <class Put>
void aacenc_put_adts_fields(Put put, const aacenc_adts_fields_t& f) {
  put(12, 0xFFF);
  put(1, f.id);
  put(2, 0);  // layer
  put(1, f.protection_absent);
  put(2, f.profile);
  put(4, f.sf_index);
  put(1, f.private_bit);
  put(3, f.channel_config);
  put(1, f.copy_status);
  put(1, f.home);
  put(1, 0);  // copyright_identification_bit
  put(1, 0);  // copyright_identification_start
  put(13, f.frame_length & 0x1FFF);
  put(11, f.fullness & 0x7FF);
  put(2, 0);  // number_of_raw_data_blocks_in_frame
}

int aacenc_sf_index(std::int32_t rate);
std::int32_t aacenc_sf_rate(int index);
void aacenc_asc_init(aacenc_asc_t* asc, std::int32_t rate, std::int32_t channels);
int aacenc_write_asc(bitwriter_t* w, const aacenc_asc_t* asc);
int aacenc_write_pce(bitwriter_t* w, const aacenc_pce_t* pce);

int aacenc_tt_init_raw(aacenc_transport_t* t);
int aacenc_tt_init_adif(aacenc_transport_t* t, const aacenc_adif_cfg_t* cfg);
int aacenc_tt_init_adts(aacenc_transport_t* t, const aacenc_adts_cfg_t* cfg);
int aacenc_tt_init_latm(aacenc_transport_t* t, const aacenc_latm_cfg_t* cfg);
int aacenc_tt_begin(aacenc_transport_t* t, aacenc_outbuf_t* out);
std::int32_t aacenc_tt_header_bits(const aacenc_transport_t* t);
std::int32_t aacenc_tt_max_payload_bits(const aacenc_transport_t* t);
int aacenc_tt_end(aacenc_transport_t* t, std::int32_t payload_bits, std::int32_t fullness, aacenc_outbuf_t* out);
int aacenc_tt_state_size(void);
int aacenc_tt_close(aacenc_transport_t* t);

// The parameter records that the encoder's set-up passes.
void aacenc_adts_cfg_default(aacenc_adts_cfg_t* cfg, std::int32_t rate, std::int32_t channels);
void aacenc_adif_cfg_default(aacenc_adif_cfg_t* cfg, std::int32_t bit_rate, std::int32_t rate, std::int32_t channels);
void aacenc_latm_cfg_default(aacenc_latm_cfg_t* cfg, std::int32_t rate, std::int32_t channels);
