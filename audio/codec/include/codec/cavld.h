// CAVLD slice transcoder: takes one access unit of Annex B bytes (four-byte
// start codes) from the player and writes the stream the video DSP decodes:
// the parameter sets and the slice NAL unit header with its slice header
// passed through, then a private data unit (nal_unit_type 27) that carries
// the picture's macroblock records. One static record, set up once by
// cavld_setup and cavld_init, one picture per cavld_decode_slice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

// Every buffer field is a 32-bit DRAM address; a limit names a ring's last
// byte, win_end the window's last byte.
typedef struct cavld_cfg {
  std::uint32_t ring_base, ring_limit;          // the DSP bitstream ring
  std::uint32_t out_ring_base, out_ring_limit;  // the same ring, target of the caller's copy-back
  std::uint32_t win_start, win_end;             // this call's input bytes (contiguous)
  std::uint32_t cur;                            // next input byte
  std::uint32_t copy_dst, copy_end;             // the caller's copy
  std::uint32_t out_pos;                        // where output goes; afterwards past the last word
  std::uint32_t linear_buf;                     // 64 KB: input joined when it wraps in the ring
  std::uint32_t out_buf;                        // 128 KB: holds out_pos
  std::uint32_t work_mem;                       // 0xA000 bytes, cleared by the caller
  std::uint32_t errors;                         // ORed CAVLD_ERR_* flags
  std::uint32_t slice_type;                     // of the last slice decoded
  std::uint32_t slices;                         // slices decoded since init
  std::uint32_t consumed;                       // input bytes of the last NAL unit
  std::uint32_t produced;                       // the caller's count of output bytes
  codec_version_t version;
} cavld_cfg_t;
#define CAVLD_CFG_AT(field, at) static_assert(offsetof(cavld_cfg_t, field) == (at), #field)
CAVLD_CFG_AT(ring_base, 0);
CAVLD_CFG_AT(out_ring_base, 8);
CAVLD_CFG_AT(win_start, 16);
CAVLD_CFG_AT(cur, 24);
CAVLD_CFG_AT(copy_dst, 28);
CAVLD_CFG_AT(out_pos, 36);
CAVLD_CFG_AT(linear_buf, 40);
CAVLD_CFG_AT(out_buf, 44);
CAVLD_CFG_AT(work_mem, 48);
CAVLD_CFG_AT(errors, 52);
CAVLD_CFG_AT(slice_type, 56);
CAVLD_CFG_AT(slices, 60);
CAVLD_CFG_AT(consumed, 64);
CAVLD_CFG_AT(produced, 68);
CAVLD_CFG_AT(version, 72);
#undef CAVLD_CFG_AT
static_assert(sizeof(cavld_cfg_t) == 208);

// errors bits.
enum : std::uint32_t {
  CAVLD_ERR_START_CODE = 1,   // a unit does not begin with 00 00 00 01
  CAVLD_ERR_UNSUPPORTED = 2,  // a stream or picture the module does not take
  CAVLD_ERR_BOUNDS = 4,       // a read past the unit's payload or a write past out_buf
  CAVLD_ERR_REFS = 8,         // more than two active references
};

constexpr std::uint32_t kCavldWorkBytes = 36112;  // of the 0xA000 the caller gives
constexpr std::uint32_t kCavldOutBufBytes = 0x20000;
constexpr std::uint32_t kCavldMaxMbs = 1350;

extern cavld_cfg_t cavld_cfg;

void cavld_setup(void);
void cavld_init(void);
void cavld_decode_slice(void);
void cavld_reset(void);
