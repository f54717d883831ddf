/*
 * Writes the two elements that carry plain bytes, fill and data stream, straight into the bit
 * buffer for the frame writer.
 */
#include "aacenc_core_writer.h"

int aacenc_write_fill_elements(const std::uint8_t* bytes, std::int32_t n, bitbuf_t* bb) {
  const std::int32_t start = bb->bit_count;
  while (n >= 7) {
    // 135 bits give c = 15 and e = 1, so 15 bytes follow: 3 + 4 + 8 + 120 = 135. Longer runs take
    // further elements, and a remainder below 7 bits stays unwritten.
    std::int32_t c = n - 7 >= 120 ? 15 : (n - 7) / 8;
    bitbuf_put(bb, kAacencIdFil, 3);
    bitbuf_put(bb, static_cast<std::uint32_t>(c), 4);
    n -= 7;
    if (c == 15) {
      const std::int32_t e = n / 8 - 15 < 255 ? n / 8 - 15 : 255;
      bitbuf_put(bb, static_cast<std::uint32_t>(e), 8);
      n -= 8;
      c = e + 14;
    }
    for (std::int32_t i = 0; i < c; ++i) {
      bitbuf_put(bb, bytes != nullptr ? *bytes++ : 0u, 8);
      n -= 8;
    }
  }
  return bb->bit_count - start;
}

int aacenc_write_dse(bitbuf_t* bb, int tag, const std::uint8_t* bytes, std::int32_t n) {
  const std::int32_t start = bb->bit_count;
  bitbuf_put(bb, kAacencIdDse, 3);
  bitbuf_put(bb, static_cast<std::uint32_t>(tag), 4);
  bitbuf_put(bb, 0, 1);  // data_byte_align_flag
  if (n > kAacencDseMaxBytes) return -1;
  // A length of 300 is sent as 255 and 45, and 255 itself needs a second byte of 0.
  if (n < 255) {
    bitbuf_put(bb, static_cast<std::uint32_t>(n), 8);
  } else {
    bitbuf_put(bb, 255, 8);
    bitbuf_put(bb, static_cast<std::uint32_t>(n - 255), 8);
  }
  for (std::int32_t i = 0; i < n; ++i) bitbuf_put(bb, bytes[i], 8);
  return bb->bit_count - start;
}
