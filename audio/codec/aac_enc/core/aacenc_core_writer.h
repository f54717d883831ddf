// Pieces of the core's bitstream writer that carry bytes rather than coded
// spectra: fill elements (extension payloads and fill bits) and the data
// stream element of the ancillary path.
#pragma once

#include <cstdint>

#include "aacenc_fx.h"

constexpr int kAacencIdDse = 4;
constexpr int kAacencIdFil = 6;
constexpr int kAacencIdEnd = 7;
constexpr int kAacencDseMaxBytes = 510;

// Fills n bits with fill elements carrying the given bytes in order (zeros
// when bytes is null); fewer than 7 bits left over stay unwritten. Returns
// the bits written.
int aacenc_write_fill_elements(const std::uint8_t* bytes, std::int32_t n, bitbuf_t* bb);
// DSE of n bytes; -1 after its first 8 bits when n is above 510. Returns the
// bits written.
int aacenc_write_dse(bitbuf_t* bb, int tag, const std::uint8_t* bytes, std::int32_t n);
