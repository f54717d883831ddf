// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value all
// ones, final inversion) over buffers and file stretches.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

struct ff_file;

// The complete CRC of len bytes; 0 for len 0.
UW crc32_calc(const void* buf, UW len);
// Continues a CRC without pre- or post-inversion: start with 0xffffffff,
// feed the pieces, close with crc32_finish.
UW crc32_update(const void* buf, UW len, UW crc);
UW crc32_finish(UW crc);

#define CRC32_FILE_CHUNK 65536u
// The complete CRC of length bytes from offset of an open file, read in
// chunks of at most 64 KB. 0 for a length of 0 or less; -1 when the buffer
// cannot be had, the seek fails or a read comes back short.
std::int64_t crc32_file(struct ff_file* file, std::uint32_t offset, std::int64_t length);
