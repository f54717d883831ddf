/*
 * Builds the core's ADTS headers and computes the CRC that goes with them. Init sets the fields
 * that stay fixed for a stream; the write call adds the frame length and fullness of each frame.
 * While a frame is written, region begin and end only record bit positions, and aacenc_adts_crc
 * later reads those bits back from the finished buffer in slot order. The region table therefore
 * has to be reset before each frame that carries a CRC.
 */
#include "aacenc_core_adts.h"

#include "aacenc_transport.h"

namespace {

// Entry i is the register after i's eight bits have been shifted out at the top. For i = 1, seven
// shifts reach 0x8000 and the eighth leaves 0x8005. Bits above 15 pile up in r, but they are not
// tested and the cast drops them.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int b = 0; b < 8; ++b) r = (r & 0x8000u) ? ((r << 1) ^ 0x8005u) : (r << 1);
    t[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}

// Must stay in descending order: the search in init stops at the first rate that is not above the
// core's, and its index goes into the header.
constexpr std::int32_t kAdtsRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                         24000, 22050, 16000, 12000, 11025, 8000};

// Bytes of each region kind that the CRC covers (kinds 6 and 7 cover none).
constexpr int kRegionBytes[10] = {24, 24, 24, 24, 16, 7, 0, 0, 9, 5};

std::uint16_t crc_bit(const aacenc_crc_state_t* c, std::uint16_t reg, unsigned bit) {
  const bool top = ((reg & c->top_bit) != 0) != (bit != 0);
  reg = static_cast<std::uint16_t>(reg << 1);
  return top ? static_cast<std::uint16_t>(reg ^ c->polynomial) : reg;
}

}  // namespace

constinit const std::array<std::uint16_t, 256> crc16_table = make_crc16_table();

// The table is fixed to 0x8005 with a 16-bit register, and aacenc_adts_crc mixes table steps with
// single-bit steps, so polynomial and top_bit have to match it.
void aacenc_crc_init(aacenc_crc_state_t* crc, std::uint16_t polynomial, std::uint16_t top_bit, std::uint16_t init) {
  crc->polynomial = polynomial;
  crc->top_bit = top_bit;
  crc->init = init;
  crc->table = crc16_table.data();
}

int aacenc_core_adts_init(aacenc_adts_header_t* h, aacenc_crc_state_t* crc, std::int32_t core_rate,
                          int channel_mode, bool use_crc) {
  *h = aacenc_adts_header_t{};
  h->enable = 1;
  h->syncword = 0xFFF;
  h->id = 1;
  h->protection_absent = use_crc ? 0 : 1;
  h->profile = 1;
  int i = 0;
  while (i < 12 && kAdtsRates[i] > core_rate) ++i;
  // 44100 stops at index 4 and 23000 at index 7; a rate below 8000 runs off the table and fails.
  if (i == 12) return 1;
  h->sf_index = static_cast<std::uint8_t>(i);
  switch (channel_mode) {
    case 1: h->channel_config = 1; break;
    // ADTS configuration 2 means a channel pair, so two single channel elements use 0, which names
    // no preset layout.
    case 2: h->channel_config = 0; break;
    case 3: h->channel_config = 2; break;
    default: return 1;
  }
  if (use_crc) aacenc_crc_init(crc, 0x8005, 0x8000, 0xFFFF);
  return 0;
}

int aacenc_core_write_adts(aacenc_adts_header_t* h, bitbuf_t* bb, aacenc_crc_region_t* regions,
                           std::int32_t header_bits, std::int32_t payload_bits, std::int32_t reservoir,
                           std::int32_t channels) {
  const std::int32_t before = bb->bit_count;
  const int slot = h->protection_absent ? -1 : aacenc_crc_region_begin(regions, bb, kAacencCrcHeader);
  // With a 72-bit header and 2000 payload bits this gives 259 bytes.
  h->frame_length = static_cast<std::uint16_t>((header_bits + payload_bits) / 8);
  const std::int32_t fullness = (reservoir - payload_bits) / channels / 32;
  h->fullness = static_cast<std::uint16_t>(fullness & 0x7FF);
  const aacenc_adts_fields_t fields{h->id,          h->protection_absent, h->profile,     h->sf_index,
                                    h->private_bit, h->channel_config,    h->original_copy, h->home,
                                    h->frame_length, h->fullness};
  aacenc_put_adts_fields([bb](int n, std::uint32_t v) { bitbuf_put(bb, v, n); }, fields);
  // Closed before the caller appends the CRC placeholder, so the CRC does not cover itself.
  if (slot >= 0) aacenc_crc_region_end(regions, slot, bb);
  return bb->bit_count - before;
}

void aacenc_crc_regions_reset(aacenc_crc_region_t* regions) {
  for (int i = 0; i < kAacencCrcRegions; ++i) regions[i] = {kAacencCrcFree, 0, 0};
}

int aacenc_crc_region_begin(aacenc_crc_region_t* regions, const bitbuf_t* bb, std::int8_t kind) {
  for (int i = 0; i < kAacencCrcRegions; ++i) {
    if (regions[i].kind == kAacencCrcFree) {
      // The end starts equal to the start, so a region that is never closed counts as empty.
      regions[i] = {kind, bb->bit_count, bb->bit_count};
      return i;
    }
  }
  return -1;
}

void aacenc_crc_region_end(aacenc_crc_region_t* regions, int slot, const bitbuf_t* bb) {
  if (slot >= 0 && slot < kAacencCrcRegions) regions[slot].end_bit = bb->bit_count;
}

std::uint16_t aacenc_adts_crc(std::uint8_t* buffer, const aacenc_crc_region_t* regions,
                              const aacenc_crc_state_t* crc) {
  std::uint16_t reg = crc->init;
  for (int i = 0; i < kAacencCrcRegions; ++i) {
    const aacenc_crc_region_t& r = regions[i];
    if (r.kind == kAacencCrcFree || r.kind < 0 || r.kind > 9) continue;
    const std::int32_t want = 8 * kRegionBytes[r.kind];
    const std::int32_t have = r.end_bit - r.start_bit < want ? r.end_bit - r.start_bit : want;
    std::int32_t pos = r.start_bit;
    const std::int32_t end = r.start_bit + have;
    // Regions can start inside a byte. With start_bit 75 and 192 bits, 5 single bits reach bit 80,
    // 23 bytes go through the table, and 3 single bits finish.
    while (pos < end && pos % 8 != 0) {
      reg = crc_bit(crc, reg, (buffer[pos / 8] >> (7 - pos % 8)) & 1u);
      ++pos;
    }
    for (; pos + 8 <= end; pos += 8)
      reg = static_cast<std::uint16_t>((reg << 8) ^ crc->table[((reg >> 8) ^ buffer[pos / 8]) & 0xFF]);
    for (; pos < end; ++pos) reg = crc_bit(crc, reg, (buffer[pos / 8] >> (7 - pos % 8)) & 1u);
    // A region shorter than its kind's length is extended with zero bits, so each kind feeds a
    // fixed amount into the CRC.
    for (std::int32_t k = have; k < want; ++k) reg = crc_bit(crc, reg, 0);
  }
  // These are the two bytes right after the 56-bit header, so the frame has to start at buffer[0].
  buffer[7] = static_cast<std::uint8_t>(reg >> 8);
  buffer[8] = static_cast<std::uint8_t>(reg & 0xFF);
  return reg;
}
