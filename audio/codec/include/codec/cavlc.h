// CAVLC encoder: turns the video DSP's per-picture header bytes (Annex B
// parameter sets, SEI, the slice NAL unit header and slice header) and its
// macroblock records (header words plus run-size coded coefficients) into a
// CAVLC H.264 picture in the output ring. One static record, set up once per
// recording by cavlc_init, one picture per cavlc_encode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

// The record shared with the encode task (392 bytes, the layout of the DSP
// interface's cavlc_enc_ctx_t and its field names). Every
// buffer field is a 32-bit DRAM address; the limits name a ring's last byte.
typedef struct cavlc_cfg {
  std::uint32_t out_base, out_limit;        // output ring
  std::uint32_t header_base, header_limit;  // header ring
  std::uint32_t pjpeg_base, pjpeg_limit;    // macroblock ring (size a multiple of 32)
  std::uint32_t out_wp;                     // caller: where this picture's output starts
  std::uint32_t src;                        // caller: this picture's first header byte
  std::uint32_t pjpeg_rp;                   // coder: next picture's first macroblock record
  std::uint32_t out_size;                   // coder: bytes written for the picture
  std::uint32_t src_size;                   // caller: header bytes in; coder: header bytes consumed
  std::uint32_t spare;                      // coder: macroblock record bytes of the picture
  std::uint32_t pjpeg_block, header_block;  // the caller's own bookkeeping
  std::uint32_t pjpeg_error, cavlc_error;   // coder: 0, and 1 when no slice was found
  std::uint32_t slice_type;                 // coder: 0 P, 1 B, 2 I
  std::uint32_t result_count;               // caller: picture index in its batch, 0 to 5
  std::uint32_t results[6][4];              // coder: bits per statistics class, per picture index
  std::uint32_t total_bits[6];              // the caller's own counters
  std::uint8_t versions[200];               // cavlc_init: codec_version_t
} cavlc_cfg_t;
static_assert(sizeof(cavlc_cfg_t) == 392, "the coder's record is 392 bytes");
// The encode task shares this record by field position: every offset fixed.
#define CAVLC_CFG_AT(field, at) static_assert(offsetof(cavlc_cfg_t, field) == (at), #field)
CAVLC_CFG_AT(out_base, 0);
CAVLC_CFG_AT(out_limit, 4);
CAVLC_CFG_AT(header_base, 8);
CAVLC_CFG_AT(header_limit, 12);
CAVLC_CFG_AT(pjpeg_base, 16);
CAVLC_CFG_AT(pjpeg_limit, 20);
CAVLC_CFG_AT(out_wp, 24);
CAVLC_CFG_AT(src, 28);
CAVLC_CFG_AT(pjpeg_rp, 32);
CAVLC_CFG_AT(out_size, 36);
CAVLC_CFG_AT(src_size, 40);
CAVLC_CFG_AT(spare, 44);
CAVLC_CFG_AT(pjpeg_block, 48);
CAVLC_CFG_AT(header_block, 52);
CAVLC_CFG_AT(pjpeg_error, 56);
CAVLC_CFG_AT(cavlc_error, 60);
CAVLC_CFG_AT(slice_type, 64);
CAVLC_CFG_AT(result_count, 68);
CAVLC_CFG_AT(results, 72);
CAVLC_CFG_AT(total_bits, 168);
CAVLC_CFG_AT(versions, 192);
#undef CAVLC_CFG_AT
static_assert(sizeof(codec_version_t) <= sizeof(cavlc_cfg_t::versions));

extern cavlc_cfg_t cavlc_cfg;

// Once per recording, after the six ring fields are set: forgets the
// parameter sets of an earlier recording.
void cavlc_init(void);
// Codes the picture named by src, src_size, out_wp and result_count.
void cavlc_encode(void);
