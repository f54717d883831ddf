// The HDMI sink's EDID: the blocks as read, the timing list gathered from
// them, and what the sink reports (video codes, 3D, colour formats, audio,
// CEC physical address). Also the timing table of the CEA video codes and
// the InfoFrame records the transmitter sends.
#pragma once

#include <cstdint>

#define EDID_DTDS 32
#define EDID_SVDS 16
#define HDMI_VIC_ROWS 83

// Error codes of edid_info::error.
enum : std::uint8_t {
  EDID_OK = 0,
  EDID_BAD_HEADER = 0x08,
  EDID_BAD_VERSION = 0x09,
  EDID_CRC_BLOCK0 = 0x0a,
  EDID_CRC_EXT = 0x0b,
  EDID_NO_861 = 0x0c,
  EDID_NO_HDMI = 0x0d,
  EDID_BAD_MAP = 0x0e,
  EDID_CRC_CEA = 0x0f,
  EDID_READ_CORRUPT = 0x10,
  EDID_CHECKSUM = 0x11,
  EDID_NO_TIMING = 0x21,
  EDID_UNREAD = 0xff,
};

struct edid_dtd {
  std::uint16_t pixel_clock;  // 10 kHz
  std::uint16_t h_active, v_active;
  std::uint16_t h_blank, v_blank;
  std::uint16_t h_sync_offset, v_sync_offset;
  std::uint16_t h_sync_width, v_sync_width;
  std::uint16_t h_size, v_size;  // mm
  std::uint8_t h_border, v_border;
  std::uint8_t interlaced;
  std::uint8_t stereo;
  std::uint8_t sync_kind;
  std::uint8_t vic;
};

struct edid_svd {
  std::uint8_t vic;
  std::uint16_t struct_modes;
  std::uint16_t detail;
};

struct edid_info {
  std::uint8_t error;
  std::uint8_t sink_kind;     // 2 HDMI, 4 DVI or unusable, 0 unknown
  std::uint8_t cable_status;  // 1, 2, 3, 4, 0x10-0x13
  std::uint8_t ext_in_block1;
  std::uint8_t* block0_ptr;
  std::uint8_t block0[128];
  std::uint8_t* cea_ptr;
  std::uint8_t block1[128];
  std::uint8_t* map_ptr;
  std::uint8_t* std_timing_ptrs[8];
  std::uint8_t* descriptor_ptrs[4];
  std::uint8_t* block2_ptr;
  std::uint8_t block2[128];
  std::uint8_t* block3_ptr;
  std::uint8_t block3[128];
  edid_dtd dtd[EDID_DTDS];
  std::uint16_t cur_format;
  std::uint8_t non_cea;
  std::uint8_t sd_missing;
  std::uint8_t fifty_hz;
  std::uint8_t ieee_oui[3];
  std::uint8_t phys_addr[2];
  std::uint8_t vsdb_flags;
  std::uint8_t max_tmds;
  std::uint8_t latency_flags;
  std::uint8_t video_latency, audio_latency;
  std::uint8_t i_video_latency, i_audio_latency;
  std::uint8_t hdmi_video_flags;
  std::uint8_t hdmi_lengths;
  std::uint8_t hdmi_vic[7];
  std::uint8_t struct_all[2];
  std::uint8_t mask[2];
  std::uint8_t vic_order[32];
  std::uint8_t color_formats;
  std::uint32_t audio_caps;
  edid_svd svd[EDID_SVDS];
};

// One row of the timing table of the video codes.
struct hdmi_vic_row {
  std::uint8_t vic, vic2, variant;
  std::uint16_t pixel_clock;  // 10 kHz
  std::uint8_t flags;         // bit 0 h sync +, bit 1 v sync +, bit 2 interlaced
  std::uint16_t refresh;      // 0.01 Hz
  std::uint16_t h_total, v_total, h_blank, v_blank, h_active, v_active;
  std::uint8_t cls;  // 2 HD, 1 SD
  std::uint8_t aspect;
  std::uint16_t h_sync, v_sync, v_back_porch, h_back_porch, h_front_porch, v_front_porch;
  std::uint16_t field2_offset;
  std::uint8_t repetition;
};
int hdmi_get_vic_timing(int row, hdmi_vic_row* out);
const hdmi_vic_row* hdmi_vic_timing_row(int row);

// Reading the blocks goes through this reader (the HDMI device's EDID
// dump): segment flag, byte offset, 128-byte buffer; answers the block's
// 8-bit sum, or a negative code.
typedef int (*edid_block_reader)(int segment, int offset, std::uint8_t* buffer);
int edid_check_segments(edid_info* edid, edid_block_reader read);
int edid_parse_base(edid_info* edid);
int edid_parse_cea_ext(edid_info* edid, int block);
int edid_parse_dtd(const std::uint8_t* raw, edid_info* edid);
int edid_add_vic_timing(edid_info* edid, int vic);
int edid_vic_of_dtd(const edid_dtd* entry);
int edid_find_dtd(edid_info* edid, int h_active, int v_active, int h_sync_offset, int interlaced);
void edid_svd_set_vic(edid_info* edid, int index, int vic);
void edid_svd_set_struct(edid_info* edid, int index, int structure);
void edid_svd_add_struct(edid_info* edid, int index, int structure, int detail);
int edid_color_formats(const edid_info* edid);
std::uint32_t edid_audio_caps(const edid_info* edid);
std::uint8_t edid_block_checksum(const std::uint8_t* block);
// The message of an error code.
const char* edid_error_text(int code);
// Clears the record to "not read yet".
void edid_reset(edid_info* edid);

// HDMI capability mask from the timing list's video codes.
std::uint32_t hdmi_vo_mode_of(const edid_info* edid);
// VIC of a VOUT mode code and aspect (1 4:3, 2 16:9); 0xffff for none.
int hdmi_mode_to_vic(int mode, int aspect);

// InfoFrame record handed to the transmitter's packet writer.
struct infoframe {
  std::uint16_t type, version, length, checksum;
  std::uint16_t pb[28];  // pb[0] = checksum, pb[1..length] = payload
};
void infoframe_checksum(infoframe* frame);
// Builders (no transmitter involved): AVI, audio, vendor-specific.
void hdmi_build_avi(infoframe* f, int aspect, int mode, int format);
void hdmi_build_audio(infoframe* f, int channel_alloc);
void hdmi_build_vsi(infoframe* f, int video_format, int hdmi_vic, int structure, int ext_data);
// Channels of a speaker allocation code (0 above 0x1f).
int hdmi_alloc_channels(int code);
// N and CTS of a pixel-clock index (2, 6, 7 ...) and sample rate; -1 for an
// index outside the table.
int hdmi_audio_n_cts(int clock_index, int rate, std::uint32_t* n, std::uint32_t* cts);
int hdmi_audio_n_lookup(std::uint32_t clock, int rate, std::uint32_t* n);
