// Bit budgets of the AAC-LC core: element layout, audio bandwidth, element
// budgets and reservoirs, the per-frame budget with its extra byte, the
// frame's fill and alignment.
#pragma once

#include <cstdint>

enum : std::int8_t { AACENC_ID_SCE = 0, AACENC_ID_CPE = 1, AACENC_ID_LFE = 3, AACENC_ID_DSE = 4 };

struct aacenc_element_t {
  std::int8_t type;
  std::int32_t instance_tag;
  std::int32_t channel_count;
  std::int32_t channel_index[2];
};

struct aacenc_element_list_t {
  std::int32_t channel_mode;  // 1 mono, 2 two SCEs, 3 CPE
  std::int32_t channel_count;
  std::int32_t element_count;
  aacenc_element_t element[3];
};

struct aacenc_element_budget_t {
  std::int32_t element_rate;
  std::int32_t mean_bits;
  std::int32_t bits_cap;
  std::int32_t reservoir_fill;
  std::int32_t reservoir_size;
  std::int32_t rate_share;  // Q15
};

// Bits an element used in the frame (from its quantisation).
struct aacenc_element_bits_t {
  std::int32_t static_bits;
  std::int32_t dynamic_bits;
  std::int32_t anc_bits;
  std::int32_t fill_bits;
  std::int32_t pe;  // the element's perceptual entropy
};

struct aacenc_frame_budget_t {
  std::int32_t frame_bits;
  std::int32_t max_frame_bits;
  std::int32_t static_header_bits;
  std::int32_t bit_reservoir_total;
  std::int32_t anc_bits;
  std::int32_t remainder_acc;
};

extern std::int32_t aacenc_sect_bits_long[52];
extern std::int32_t aacenc_sect_bits_short[16];
void aacenc_sect_bits_init(void);

int aacenc_channel_mode(std::int32_t core_channels, std::int32_t independent_channels);
// Fails (1) for an unknown mode, and for two SCEs with a DSE (no room).
int aacenc_element_list_init(aacenc_element_list_t* list, std::int32_t mode, std::int32_t anc_enable);
// Bandwidth for the element layout; -1 when there is none.
std::int32_t aacenc_core_bandwidth(std::int32_t bit_rate, std::int32_t channels, std::int32_t sample_rate,
                                   std::int32_t mode, std::int32_t requested);
// Ancillary rate for a DSE; -1 when the request is refused.
std::int32_t aacenc_anc_rate(std::int32_t bit_rate, std::int32_t anc_bitrate);
int aacenc_element_budget_init(aacenc_element_budget_t* b, std::int32_t mode, std::int32_t bit_rate,
                               std::int32_t average_bits, std::int32_t static_bits);
// The frame's bits and each element's share; returns the frame bits.
std::int32_t aacenc_frame_budget(aacenc_frame_budget_t* qc, const aacenc_element_list_t* list,
                                 aacenc_element_budget_t* budgets, std::int32_t bit_rate, std::int32_t sample_rate,
                                 std::int32_t dse_bits, std::int32_t reserved_bits);
int aacenc_settle_frame(const aacenc_element_list_t* list, const aacenc_frame_budget_t* qc,
                        aacenc_element_bits_t* bits);
void aacenc_reservoir_update(const aacenc_element_list_t* list, aacenc_frame_budget_t* qc,
                             aacenc_element_budget_t* budgets, const aacenc_element_bits_t* bits);
