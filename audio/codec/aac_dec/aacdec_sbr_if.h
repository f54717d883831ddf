// What the AAC core and its SBR/PS stage share: the SBR payloads collected
// from fill elements, the work-memory map and the per-frame calls into SBR.
#pragma once

#include <cstdint>

#include "aacdec_bitreader.h"

struct sbrdec_payload_t {
  std::uint8_t element_type;  // element before the fill element: 0 SCE, 1 CPE
  std::uint8_t ext_type;      // 13 or 14
  std::uint16_t count;        // 1..268
  // bytes[0]: the 4 bits after extension_type (upper nibble 0); then the bytes that follow.
  std::uint8_t bytes[268];
};

struct sbrdec_payload_list_t {
  std::uint32_t count;
  sbrdec_payload_t payload[2];
};

// Byte offsets of the buffers carved from work_mem, and their sizes.
namespace aacdec_work {
constexpr std::uint32_t kTime = 0x0000, kTimeSize = 0x4000;
constexpr std::uint32_t kLatm = 0x4000, kLatmSize = 0x5C2C;
constexpr std::uint32_t kSpectra = 0x9C2C, kSpectraSize = 0x2000;
constexpr std::uint32_t kSbrA = 0xBC2C, kSbrASize = 0x1210;
constexpr std::uint32_t kSbrB = (kSbrA + kSbrASize) & ~3u, kSbrBSize = 0x1810;
constexpr std::uint32_t kOverlap = (kSbrB + kSbrBSize) & ~3u, kOverlapSize = 0x1000;
constexpr std::uint32_t kPce = 0xF64C, kPceSize = 0xA78;
constexpr std::uint32_t kSbrC = 0x100C4, kSbrCSize = 0xA00;
constexpr std::uint32_t kIcs = 0x10AC4, kIcsSize = 0x1000;
constexpr std::uint32_t kTotal = 0x11AC4;
static_assert(kSbrB == 0xCE3C && kOverlap == 0xE64C);
static_assert(kOverlap + kOverlapSize == kPce && kPce + kPceSize == kSbrC && kSbrC + kSbrCSize == kIcs);
static_assert(kIcs + kIcsSize == kTotal);
// Within the time buffer while the core parses.
constexpr std::uint32_t kScratch = 0x3000, kScratchStride = 0x290;
constexpr std::uint32_t kMsMask = 0x3520, kCorrNoise = 0x3562, kCorrNoiseSize = 272;
}  // namespace aacdec_work

struct aacdec_ifc_t {
  void* inst;
  void* sbr;  // the open SBR decoder, or null
  aacdec_bitreader_t* br;
  std::int32_t* time_buf;
  std::uint8_t* latm;
  std::int32_t* spectra;  // QMF rows of the SBR stage once the core is done
  std::uint8_t* sbr_a;
  std::uint8_t* sbr_b;
  std::int32_t* overlap;  // channel c at word c x 512
  std::uint8_t* pce;
  std::uint8_t* sbr_c;
  std::uint8_t* ics;  // work buffer of the SBR stage once the core is done
};

extern aacdec_ifc_t aacdec_ifc;

// The SBR/PS stage. sbrdec_open returns the decoder or null on failure;
// sbrdec_decode_frame returns 0 when it produced output, 2 when it failed.
void* sbrdec_open(std::int32_t core_rate, std::int32_t core_frame_len, std::int8_t downsampled,
                  std::int32_t mono_core);
int sbrdec_decode_frame(void* sbr, const sbrdec_payload_list_t* list, std::int32_t* time_buf,
                        std::int32_t* channels, std::int8_t downsampled, std::int32_t mono_out, int core_ok);
void sbrdec_reset_static(void);

// The core reaches the SBR stage through this table (sbrdec_open and
// sbrdec_decode_frame); a test may put its own stage in and reset it with
// aacdec_reset_static.
struct aacdec_sbr_ops_t {
  void* (*open)(std::int32_t core_rate, std::int32_t core_frame_len, std::int8_t downsampled, std::int32_t mono_core);
  int (*decode_frame)(void* sbr, const sbrdec_payload_list_t* list, std::int32_t* time_buf, std::int32_t* channels,
                      std::int8_t downsampled, std::int32_t mono_out, int core_ok);
};
extern aacdec_sbr_ops_t aacdec_sbr_ops;
