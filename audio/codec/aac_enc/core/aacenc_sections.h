// Noiseless coding of one channel of the AAC-LC core: the cost of each
// codebook per band, the section plan and the channel's bit count.
#pragma once

#include <cstdint>

constexpr std::int32_t kAacencInvalidBits = 0x1FFFFFFF;
constexpr int kAacencMaxSections = 60;
constexpr int kAacencBooks = 12;
constexpr std::int32_t kAacencBlockShort = 2;
constexpr int kAacencScfBands = 128;  // grouped band indices

struct aacenc_section_t {
  std::int32_t codebook;
  std::int32_t first_band;  // grouped band index
  std::int32_t band_count;
  std::int32_t bits;  // Huffman plus section side bits
};

struct aacenc_section_data_t {
  std::int32_t block_type;
  std::int32_t group_count;
  std::int32_t band_count;
  std::int32_t max_sfb_per_group;
  std::int32_t sfb_per_group;
  std::int32_t section_count;
  aacenc_section_t sections[kAacencMaxSections];
  std::int32_t side_info_bits;
  std::int32_t huffman_bits;
  std::int32_t scalefactor_bits;
  std::int32_t first_scf_band;
  std::int32_t bit_count[51][kAacencBooks];
  std::int32_t merge_gain[51];
};

// Side bits of a section of n bands.
std::int32_t aacenc_section_side_bits(std::int32_t block_type, std::int32_t n);

void aacenc_band_book_bits(const std::int16_t* values, int count, std::int32_t max_value, std::int32_t* bit_count);
void aacenc_plan_sections(aacenc_section_data_t* sd, std::int32_t* merge_gain, std::int32_t (*bit_count)[kAacencBooks],
                          const std::int16_t* q, const std::uint16_t* max_value, const std::int32_t* offsets,
                          std::int32_t block_type);
// The scalefactor difference coded for each band of a coded section, by
// grouped band index (a zero band carries 0 unless the next jump would reach
// 60, then its own scalefactor); counter and writer share it.
void aacenc_scf_diffs(const std::int16_t* scalefactors, const std::uint16_t* max_value, aacenc_section_data_t* sd,
                      std::int32_t* diffs);
void aacenc_scf_bits(const std::int16_t* scalefactors, const std::uint16_t* max_value, aacenc_section_data_t* sd);
std::int32_t aacenc_channel_code_bits(const std::int16_t* q, const std::uint16_t* max_value,
                                      const std::int16_t* scalefactors, std::int32_t block_type,
                                      std::int32_t band_count, std::int32_t max_sfb_per_group,
                                      std::int32_t sfb_per_group, const std::int32_t* offsets,
                                      aacenc_section_data_t* sd);
