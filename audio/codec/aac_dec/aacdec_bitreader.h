// Bit reader of the AAC decoder: most significant bit first over a circular
// byte buffer, with a signed count of the valid bits left and a refetch rule
// for a buffer that its producer is still filling. The SBR and PS parse read
// through it too, and the CRC regions keep copies of it.
#pragma once

#include <cstdint>

struct aacdec_bitreader_t {
  const std::uint8_t* start;
  const std::uint8_t* end;  // last byte
  const std::uint8_t* rd;   // next byte to load
  std::uint8_t* wr;         // writer position (null for a read-only buffer)
  std::uint8_t cached;      // unconsumed bits of the cache, 0..16
  std::uint8_t write_room;
  std::uint16_t cache;
  std::uint16_t write_cache;
  std::uint8_t refetch;  // the cache holds more bits than are valid
  std::int32_t bits_left;
  std::int32_t bits_read;
};

void aacdec_br_init(aacdec_bitreader_t* br, const std::uint8_t* buf, std::int32_t size_bits);
std::uint32_t aacdec_br_read(aacdec_bitreader_t* br, int n);
void aacdec_br_skip(aacdec_bitreader_t* br, std::int32_t delta);
void aacdec_br_byte_align(aacdec_bitreader_t* br, std::int32_t* reference);
void aacdec_br_copy(const aacdec_bitreader_t* src, aacdec_bitreader_t* dst);
// Bit offset of the next bit from the buffer start.
std::int32_t aacdec_br_position(const aacdec_bitreader_t* br);

// Huffman tree in the two-bits-per-step form: four 16-bit entries per node;
// bit 0 leaf, bit 1 (leaves) the word ended after the first of the two bits,
// bits 15..2 the next node or the leaf value.
int aacdec_huff_decode(aacdec_bitreader_t* br, const std::uint16_t* tree);
// Escape of spectral codebook 11: +-16 becomes +-(2^N + word); a prefix of
// more than 8 ones gives +-8192 (out of range for the caller).
int aacdec_huff_escape(aacdec_bitreader_t* br, int value);

// Writer into the same buffer (at most 32 bits a call), flushed by whole bytes.
void aacdec_bw_init(aacdec_bitreader_t* br, std::uint8_t* buf, std::int32_t size_bits);
void aacdec_bw_put(aacdec_bitreader_t* br, std::uint32_t value, int n);
void aacdec_bw_flush(aacdec_bitreader_t* br);
// Back to the buffer start, nothing consumed.
void aacdec_br_rewind(aacdec_bitreader_t* br);
// n bits (0..32) at an absolute bit position without moving the reader.
std::uint32_t aacdec_br_peek(const aacdec_bitreader_t* br, std::int32_t bit_pos, int n);
// Copies a reader and its buffer's bytes into dst_buf (as large as the source's).
void aacdec_br_copy_with_bytes(const aacdec_bitreader_t* src, aacdec_bitreader_t* dst, std::uint8_t* dst_buf);
