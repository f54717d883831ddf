// The core's own ADTS header and CRC writer: used when the core
// configuration asks the core to frame its output itself.
#pragma once

#include <array>
#include <cstdint>

#include "aacenc_fx.h"

struct aacenc_crc_state_t {
  std::uint16_t polynomial;
  std::uint16_t top_bit;
  std::uint16_t init;
  const std::uint16_t* table;
};

struct aacenc_crc_region_t {
  std::int8_t kind;  // 7 free
  std::int32_t start_bit;
  std::int32_t end_bit;
};

constexpr int kAacencCrcRegions = 10;
constexpr std::int8_t kAacencCrcFree = 7;
constexpr std::int8_t kAacencCrcHeader = 5;

struct aacenc_adts_header_t {
  std::uint8_t enable;
  std::uint16_t syncword;
  std::uint8_t id;
  std::uint8_t layer;
  std::uint8_t protection_absent;
  std::uint8_t profile;
  std::uint8_t sf_index;
  std::uint8_t private_bit;
  std::uint8_t channel_config;
  std::uint8_t original_copy;
  std::uint8_t home;
  std::uint8_t copyright_id_bit;
  std::uint8_t copyright_id_start;
  std::uint16_t frame_length;
  std::uint16_t fullness;
  std::uint8_t raw_blocks;
};

extern const std::array<std::uint16_t, 256> crc16_table;

void aacenc_crc_init(aacenc_crc_state_t* crc, std::uint16_t polynomial, std::uint16_t top_bit, std::uint16_t init);

// channel_mode: 1 mono, 2 two single channel elements, 3 channel pair.
int aacenc_core_adts_init(aacenc_adts_header_t* h, aacenc_crc_state_t* crc, std::int32_t core_rate,
                          int channel_mode, bool use_crc);
// Writes the header fields; with CRC the header becomes region kind 5 and the
// caller follows it with the 16-bit placeholder. The frame length counts the
// header (with its CRC) and the payload; the fullness leaves the header out:
// (reservoir - payload bits) / channels / 32. Returns the bits written.
int aacenc_core_write_adts(aacenc_adts_header_t* h, bitbuf_t* bb, aacenc_crc_region_t* regions,
                           std::int32_t header_bits, std::int32_t payload_bits, std::int32_t reservoir,
                           std::int32_t channels);

void aacenc_crc_regions_reset(aacenc_crc_region_t* regions);
int aacenc_crc_region_begin(aacenc_crc_region_t* regions, const bitbuf_t* bb, std::int8_t kind);
void aacenc_crc_region_end(aacenc_crc_region_t* regions, int slot, const bitbuf_t* bb);
std::uint16_t aacenc_adts_crc(std::uint8_t* buffer, const aacenc_crc_region_t* regions,
                              const aacenc_crc_state_t* crc);
