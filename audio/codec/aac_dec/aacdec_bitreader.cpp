/*
 * Reads, writes and repositions bits in a circular byte buffer, with a small cache in each
 * direction. Reads take their bits from a 16-bit cache that load_byte fills a byte at a time. A
 * fill may run past bits_left, so a read then sets the refetch flag and the next one loads those
 * bytes again. Writes gather bits in a cache of their own and store a byte once eight are waiting,
 * so the last put needs aacdec_bw_flush after it. Reads do not stop when bits_left reaches zero;
 * it goes negative, and callers test it.
 */
#include "aacdec_bitreader.h"

#include <cstring>

#include "codec/codec.h"

namespace {

// end is the last byte, hence the + 1. The size must be at least one byte, because wrap() divides
// by it.
std::int64_t buf_size(const aacdec_bitreader_t* br) { return (br->end - br->start) + 1; }

// Pointer moved by delta bytes, circularly; any distance wraps modulo the buffer.
const std::uint8_t* wrap(const aacdec_bitreader_t* br, const std::uint8_t* p, std::int64_t delta) {
  const std::int64_t size = buf_size(br);
  std::int64_t idx = ((p - br->start) + delta) % size;
  // The remainder keeps the sign of the dividend: in an 8-byte buffer, index 1 moved by -3 gives
  // -2, which becomes 6.
  if (idx < 0) idx += size;
  return br->start + idx;
}

// Call only with cached at 8 or less, so that no unread bit is shifted out of the 16-bit cache.
void load_byte(aacdec_bitreader_t* br) {
  br->cache = static_cast<std::uint16_t>((br->cache << 8) | *br->rd);
  br->rd = wrap(br, br->rd, 1);
  br->cached = static_cast<std::uint8_t>(br->cached + 8);
}

void set_refetch(aacdec_bitreader_t* br) { br->refetch = static_cast<int>(br->cached) > br->bits_left ? 1 : 0; }

// Reload the cache with the byte that holds the next bit, so bytes loaded
// before the producer wrote them are read again.
void refetch(aacdec_bitreader_t* br) {
  if (br->refetch == 0) return;
  const int c = br->cached;
  // Stepping back over the cached bits and forward again ends at the same bit with the counts
  // restored, but with the current byte loaded afresh.
  aacdec_br_skip(br, -c);
  aacdec_br_skip(br, c);
}

}  // namespace

void aacdec_br_init(aacdec_bitreader_t* br, const std::uint8_t* buf, std::int32_t size_bits) {
  br->start = buf;
  br->rd = buf;
  br->end = buf + (size_bits + 7) / 8 - 1;
  br->wr = nullptr;
  br->cached = 0;
  // write_room is 16 minus the bits waiting in write_cache, so 16 means empty.
  br->write_room = 16;
  br->cache = 0;
  br->write_cache = 0;
  br->refetch = 0;
  br->bits_left = 0;
  br->bits_read = 0;
}

std::uint32_t aacdec_br_read(aacdec_bitreader_t* br, int n) {
  refetch(br);
  std::uint32_t result = 0;
  while (n > 8) {
    // High bits come first: n = 20 reads 8 bits into place 12, 8 into place 4, then the last 4. A
    // single load then always covers the remaining 8 or fewer.
    n -= 8;
    result |= aacdec_br_read(br, 8) << n;
  }
  if (br->cached <= 8) load_byte(br);
  br->cached = static_cast<std::uint8_t>(br->cached - n);
  result |= (static_cast<std::uint32_t>(br->cache) >> br->cached) & ((1u << n) - 1u);
  br->bits_left -= n;
  br->bits_read += n;
  set_refetch(br);
  return result;
}

void aacdec_br_skip(aacdec_bitreader_t* br, std::int32_t delta) {
  if (delta == 0) return;
  // Counts hold at the 32-bit limits on skips of any length.
  br->bits_left = codec::sat32(static_cast<std::int64_t>(br->bits_left) - delta);
  br->bits_read = codec::sat32(static_cast<std::int64_t>(br->bits_read) + delta);
  if (delta > 0) {
    // k counts bits from 16 before rd. With 8 bits cached and delta 3, k is 11: rd moves back one
    // byte to the current one, and 5 of its bits stay unread.
    const std::int64_t k = 16 - static_cast<std::int64_t>(br->cached) + delta;
    br->rd = wrap(br, br->rd, k / 8 - 2);
    br->cached = static_cast<std::uint8_t>(8 - k % 8);
  } else {
    // With 8 bits cached and delta -3, k is 18: rd moves back two bytes, to the one before the
    // current, with its last 3 bits unread.
    const std::int64_t k = static_cast<std::int64_t>(br->cached) - static_cast<std::int64_t>(delta) + 7;
    br->rd = wrap(br, br->rd, -(k / 8));
    br->cached = static_cast<std::uint8_t>(k % 8 + 1);
  }
  br->cache = *br->rd;
  br->rd = wrap(br, br->rd, 1);
  set_refetch(br);
}

void aacdec_br_byte_align(aacdec_bitreader_t* br, std::int32_t* reference) {
  // r is the bits consumed since the reference, modulo 8. From 100 down to 87 is 13 bits, so r is
  // 5 and 3 more are read.
  const auto r = static_cast<std::int32_t>((static_cast<std::int64_t>(*reference) - br->bits_left) % 8);
  if (r != 0) aacdec_br_read(br, 8 - r);
  *reference = br->bits_left;
}

void aacdec_br_copy(const aacdec_bitreader_t* src, aacdec_bitreader_t* dst) { *dst = *src; }

std::int32_t aacdec_br_position(const aacdec_bitreader_t* br) {
  const std::int64_t size = buf_size(br) * 8;
  // Cached bits lie before rd. With rd at byte 0 of a 4-byte buffer and 3 bits cached, -3 wraps to
  // 29.
  std::int64_t pos = (br->rd - br->start) * 8 - br->cached;
  pos %= size;
  if (pos < 0) pos += size;
  return static_cast<std::int32_t>(pos);
}

int aacdec_huff_decode(aacdec_bitreader_t* br, const std::uint16_t* tree) {
  int node = 0;
  for (;;) {
    refetch(br);
    if (br->cached <= 8) load_byte(br);
    br->cached = static_cast<std::uint8_t>(br->cached - 2);
    const unsigned two = (static_cast<unsigned>(br->cache) >> br->cached) & 3u;
    br->bits_left -= 2;
    br->bits_read += 2;
    set_refetch(br);
    const std::uint16_t e = tree[node * 4 + static_cast<int>(two)];
    if ((e & 1u) == 0) {
      node = e >> 2;
      continue;
    }
    if ((e & 2u) != 0) {
      // The word ended after the first bit: give the second one back.
      br->bits_left += 1;
      br->bits_read -= 1;
      // One more bit than cached must be unread. With 8 left that makes 9, so rd goes back two
      // bytes and 1 bit of the earlier byte remains.
      br->rd = wrap(br, br->rd, -((br->cached + 8) / 8));
      br->cached = static_cast<std::uint8_t>(br->cached % 8 + 1);
      br->cache = *br->rd;
      br->rd = wrap(br, br->rd, 1);
      set_refetch(br);
    }
    return e >> 2;
  }
}

int aacdec_huff_escape(aacdec_bitreader_t* br, int value) {
  if (value != 16 && value != -16) return value;
  int ones = 0;
  // More than 8 ones gives a magnitude past 8191 whatever follows; stopping
  // here keeps a run of ones in a circular buffer from reading forever.
  while (aacdec_br_read(br, 1) == 1) {
    if (++ones > 8) return value < 0 ? -8192 : 8192;
  }
  const int n = 4 + ones;
  const std::uint32_t word = aacdec_br_read(br, n);
  // Two ones give n = 6; a word of 5 then makes 64 + 5 = 69.
  const int magnitude = (1 << n) + static_cast<int>(word);
  return value < 0 ? -magnitude : magnitude;
}

void aacdec_bw_init(aacdec_bitreader_t* br, std::uint8_t* buf, std::int32_t size_bits) {
  aacdec_br_init(br, buf, size_bits);
  br->wr = buf;
}

void aacdec_bw_put(aacdec_bitreader_t* br, std::uint32_t value, int n) {
  while (n > 8) {
    n -= 8;
    aacdec_bw_put(br, value >> n, 8);
  }
  const std::uint32_t bits = value & ((1u << n) - 1u);
  br->write_cache = static_cast<std::uint16_t>((br->write_cache << n) | bits);
  br->write_room = static_cast<std::uint8_t>(br->write_room - n);
  if (br->write_room <= 8) {
    // A whole byte is waiting above the room: store it.
    const int have = 16 - br->write_room;
    *br->wr = static_cast<std::uint8_t>(br->write_cache >> (have - 8));
    br->wr = const_cast<std::uint8_t*>(wrap(br, br->wr, 1));
    br->write_room = static_cast<std::uint8_t>(br->write_room + 8);
    br->write_cache = static_cast<std::uint16_t>(br->write_cache & ((1u << (have - 8)) - 1u));
  }
}

void aacdec_bw_flush(aacdec_bitreader_t* br) {
  const int have = 16 - br->write_room;
  // Between puts at most 7 bits wait, so zero padding completes exactly one byte; with none
  // waiting nothing is written.
  if (have > 0) aacdec_bw_put(br, 0, 8 - have);
}

void aacdec_br_rewind(aacdec_bitreader_t* br) {
  br->rd = br->start;
  br->cached = 0;
  br->cache = 0;
  br->refetch = 0;
  br->bits_left += br->bits_read;
  br->bits_read = 0;
}

std::uint32_t aacdec_br_peek(const aacdec_bitreader_t* br, std::int32_t bit_pos, int n) {
  const std::int64_t size_bits = buf_size(br) * 8;
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    std::int64_t p = (static_cast<std::int64_t>(bit_pos) + i) % size_bits;
    if (p < 0) p += size_bits;
    const std::uint8_t byte = br->start[p / 8];
    v = (v << 1) | ((byte >> (7 - p % 8)) & 1u);
  }
  return v;
}

void aacdec_br_copy_with_bytes(const aacdec_bitreader_t* src, aacdec_bitreader_t* dst, std::uint8_t* dst_buf) {
  const std::int64_t size = buf_size(src);
  std::memcpy(dst_buf, src->start, static_cast<std::size_t>(size));
  *dst = *src;
  dst->start = dst_buf;
  dst->end = dst_buf + (size - 1);
  // Pointers are carried over as offsets from src->start, so src and dst must be different
  // objects.
  dst->rd = dst_buf + (src->rd - src->start);
  if (src->wr != nullptr) dst->wr = dst_buf + (src->wr - src->start);
}
