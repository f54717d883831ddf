// Transports and stream configuration: ADTS and LOAS sync searches and
// headers, ADIF, LATM with its StreamMuxConfig and AudioSpecificConfig, the
// program configuration, data stream and fill elements, and the ADTS CRC.
#include <algorithm>
#include <cstring>

#include "aacdec_internal.h"
#include "codec/aac_dec.h"

namespace {

// Both margins are compared with bits_left, so they are in bits. Once less input than this
// remains, the bit-by-bit search gives up and returns 0 without touching the state, which is how a
// caller tells it from a hit.
constexpr std::int32_t kAdtsMargin = 12312;
constexpr std::int32_t kLoasMargin = 65547;

std::uint32_t rd(aacdec_bitreader_t* br, int n) { return aacdec_br_read(br, n); }

int unsupported() { return static_cast<int>(AACDEC_UNSUPPORTED_FORMAT); }

// Bits of the call's buffer not yet read: a read past them wraps to the
// buffer's start and meets bytes of another place in the stream.
std::int32_t room_bits(const aacdec_bitreader_t* br) {
  // end points at the buffer's last byte, not past it, hence the + 1. The result falls to zero or
  // below once the reader has used up the buffer.
  return static_cast<std::int32_t>(((br->end - br->start) + 1) * 8) - br->bits_read;
}

// The CRC over n bits read again from a region's start.
void crc_feed_bits(std::uint16_t* crc, const std::uint16_t* table, aacdec_bitreader_t* r, std::int32_t n) {
  // Whole bytes go through the table, most significant bit first, and the remaining 0 to 7 bits
  // through the same polynomial 0x8005 one at a time. With n = 12 that is one table step and four
  // single steps. A zero or negative n leaves the CRC as it is.
  while (n >= 8) {
    const std::uint32_t byte = aacdec_br_read(r, 8);
    *crc = static_cast<std::uint16_t>(table[(byte ^ (*crc >> 8)) & 0xFFu] ^ (*crc << 8));
    n -= 8;
  }
  while (n-- > 0) {
    const std::uint32_t bit = aacdec_br_read(r, 1);
    const bool top = ((*crc >> 15) & 1u) != bit;
    *crc = static_cast<std::uint16_t>((*crc << 1) ^ (top ? 0x8005u : 0u));
  }
}

// Gives the same result as crc_feed_bits over n zero bits, but needs no reader. It pads regions
// that turned out shorter than their fixed length.
void crc_feed_zeros(std::uint16_t* crc, std::int32_t n) {
  while (n-- > 0) {
    const bool top = ((*crc >> 15) & 1u) != 0;
    *crc = static_cast<std::uint16_t>((*crc << 1) ^ (top ? 0x8005u : 0u));
  }
}

// The 44 bits of an ADTS header after its syncword.
struct AdtsFields {
  std::uint32_t id, layer, protection_absent, profile, sfi, chcfg, blocks;
};

// Takes exactly 44 bits, which the callers' arithmetic depends on: with the 12-bit syncword they
// make the 56 bits that the sync search rewinds and the CRC region covers. Fields that are not
// kept must still be read.
AdtsFields read_adts_fields(aacdec_bitreader_t* br) {
  AdtsFields f{};
  f.id = rd(br, 1);
  f.layer = rd(br, 2);
  f.protection_absent = rd(br, 1);
  f.profile = rd(br, 2);
  f.sfi = rd(br, 4);
  rd(br, 1);  // private_bit
  f.chcfg = rd(br, 3);
  rd(br, 4);   // original_copy, home, the copyright bits
  rd(br, 13);  // frame_length
  rd(br, 11);  // adts_buffer_fullness
  f.blocks = rd(br, 2);
  return f;
}

// Needs object_type and channel_config already set, as both decide which fields follow. Optional
// fields that the stream does not carry keep their previous contents, so check the matching flag
// before using one.
int parse_ga_config(aacdec_bitreader_t* br, aacdec_asc_t* asc, std::int32_t* reference) {
  asc->frame_length_flag = static_cast<std::int32_t>(rd(br, 1));
  asc->depends_on_core = static_cast<std::int32_t>(rd(br, 1));
  if (asc->depends_on_core != 0) asc->core_delay = static_cast<std::int32_t>(rd(br, 14));
  asc->extension_flag = static_cast<std::int32_t>(rd(br, 1));
  // Channel configuration 0 means the layout is spelled out in a program configuration inside this
  // one. One that aacdec_parse_pce refuses makes the whole configuration unsupported.
  if (asc->channel_config == 0) {
    if (aacdec_parse_pce(br, &asc->pce, reference) != 0) return unsupported();
  }
  if (asc->extension_flag != 0) {
    const int aot = asc->object_type;
    if (aot == 22) {
      asc->num_sub_frame = static_cast<std::int32_t>(rd(br, 5));
      asc->layer_length = static_cast<std::int32_t>(rd(br, 11));
    }
    if (aot == 17 || aot == 19 || aot == 20 || aot == 21 || aot == 23) {
      asc->section_resilience = static_cast<std::int32_t>(rd(br, 1));
      asc->scalefactor_resilience = static_cast<std::int32_t>(rd(br, 1));
      asc->spectral_resilience = static_cast<std::int32_t>(rd(br, 1));
    }
    asc->extension_flag3 = static_cast<std::int32_t>(rd(br, 1));
  }
  return 0;
}

// Fills the latm record that later frames reuse, so its contents must outlive the frame. Any
// non-zero return leaves it half written; aacdec_parse_latm_frame then clears num_program to mark
// it unusable.
int parse_stream_mux_config(aacdec_bitreader_t* br, aacdec_latm_t* latm, std::int32_t* reference) {
  latm->audio_mux_version = static_cast<std::int32_t>(rd(br, 1));
  // Not reported as an error here: the version stays in the record, and aacdec_parse_latm_frame
  // refuses this frame and later ones that reuse the configuration.
  if (latm->audio_mux_version == 1) return 0;
  latm->all_same_framing = static_cast<std::int32_t>(rd(br, 1));
  latm->num_sub_frames = static_cast<std::int32_t>(rd(br, 6)) + 1;
  latm->num_program = static_cast<std::int32_t>(rd(br, 4)) + 1;
  // The record holds 8 programs of 8 layers.
  if (latm->num_program > 8) return unsupported();
  int streams = 0;
  for (int p = 0; p < latm->num_program; ++p) {
    latm->num_layer = static_cast<std::int32_t>(rd(br, 3)) + 1;
    for (int l = 0; l < latm->num_layer; ++l) {
      aacdec_latm_layer_t& ly = latm->layer[p][l];
      ly.stream_index = streams++;
      ly.mux_slot_bits = 0;
      // The very first layer has no predecessor to copy from, so its stream carries no reuse bit.
      // This also keeps p - 1 below from going negative.
      const bool first = p == 0 && l == 0;
      latm->use_same_config = first ? 0 : static_cast<std::int32_t>(rd(br, 1));
      if (latm->use_same_config != 0) {
        const aacdec_latm_layer_t& prev = l > 0 ? latm->layer[p][l - 1] : latm->layer[p - 1][0];
        ly.asc = prev.asc;
      } else if (const int r = aacdec_parse_asc(br, &ly.asc, reference); r != 0) {
        return r;
      }
      ly.frame_length_type = static_cast<std::int32_t>(rd(br, 3));
      if (ly.frame_length_type == 0) ly.buffer_fullness = static_cast<std::int32_t>(rd(br, 8));
    }
  }
  latm->other_data_present = static_cast<std::int32_t>(rd(br, 1));
  latm->other_data_bits = 0;
  // The length comes in base 256, each byte preceded by a bit that tells whether another follows.
  // Bytes 1 and 44 give 1 * 256 + 44 = 300 bits. The bits_left test ends the loop on truncated
  // input.
  if (latm->other_data_present != 0) {
    std::uint32_t esc;
    std::int64_t bits = 0;
    do {
      esc = rd(br, 1);
      // Lengths past the 32-bit range are held there (no buffer is that long).
      bits = std::min<std::int64_t>(bits * 256 + rd(br, 8), INT32_MAX);
    } while (esc != 0 && br->bits_left > 0);
    latm->other_data_bits = static_cast<std::int32_t>(bits);
  }
  latm->crc_present = static_cast<std::int32_t>(rd(br, 1));
  if (latm->crc_present != 0) latm->crc_sum = static_cast<std::int32_t>(rd(br, 8));
  return 0;
}

}  // namespace

// Slides a 12-bit window over the input until it holds 0xFFF, then tests the header fields behind
// it, since the same pattern also turns up in payload. On a hit the reader is put back on the
// syncword and the state becomes 1, so aacdec_parse_adts_header can read the header from its
// start. The id is written for rejected candidates too.
int aacdec_adts_sync(aacdec_bitreader_t* br, std::int32_t* bits, std::uint8_t* state, std::uint8_t* id) {
  std::uint32_t window = rd(br, 12);
  *bits += 12;
  for (;;) {
    while (window != 0xFFF) {
      window = ((window << 1) | rd(br, 1)) & 0xFFFu;
      *bits += 1;
      // Out of input for a search: 11 of the window's 12 bits are given back, as they may begin a
      // syncword that later input completes.
      if (br->bits_left < kAdtsMargin) {
        aacdec_br_skip(br, -11);
        return 0;
      }
    }
    const AdtsFields f = read_adts_fields(br);
    *id = static_cast<std::uint8_t>(f.id);
    *bits += 3;
    // A non-zero layer rules the candidate out. 56 bits have been read since its start, so going
    // back 55 lands one bit after it, and the next window overlaps the false syncword.
    if (f.layer != 0) {
      aacdec_br_skip(br, -14 - 41);
      window = rd(br, 12);
      continue;
    }
    *bits += 41;
    // Accepts just the streams this decoder handles: profile 1, a single raw block per frame,
    // channel configuration 0 to 2 and a rate index below 12.
    if (f.profile == 1 && f.blocks == 0 && f.chcfg < 3 && f.sfi < 12) {
      aacdec_br_skip(br, -56);
      *state = 1;
      return 0;
    }
    aacdec_br_skip(br, -55);
    // The reads above may have run past the input. Without this test a run of false syncwords at
    // the end would keep the loop going on bits that are not there.
    if (br->bits_left < 0) return static_cast<int>(AACDEC_ADTS_SYNC_ERROR);
    window = rd(br, 12);
  }
}

// Expects the reader on the syncword, where aacdec_adts_sync leaves it. Sets up the frame's CRC
// state from scratch and reports the number of raw blocks, the field being one less than the
// count.
int aacdec_parse_adts_header(aacdec_bitreader_t* br, aacdec_stream_info_t* info, aacdec_crc_t* crc,
                             std::uint32_t* raw_blocks) {
  if (br->bits_left <= 0) return static_cast<int>(AACDEC_ADTS_SYNCWORD_ERROR);
  crc->active = 1;
  crc->count = 0;
  // The region has to begin before the syncword is read, because it copies the reader's position
  // and the CRC covers the header from its first bit: 12 + 44 = 56.
  const int region = aacdec_crc_begin(crc, br, 56);
  if (rd(br, 12) != 0xFFF) return static_cast<int>(AACDEC_ADTS_SYNCWORD_ERROR);
  const AdtsFields f = read_adts_fields(br);
  aacdec_crc_end(crc, br, region);
  // The flag is inverted: zero means a 16-bit CRC follows. That word is read after the region has
  // ended, so it does not enter its own sum.
  if (f.protection_absent != 0) {
    crc->active = 0;
  } else {
    crc->expected = static_cast<std::uint16_t>(rd(br, 16));
  }
  info->sf_index = static_cast<std::int8_t>(f.sfi);
  info->object_type = static_cast<std::int32_t>(f.profile);
  info->channel_config = static_cast<std::int32_t>(f.chcfg);
  *raw_blocks = f.blocks + 1;
  return 0;
}

int aacdec_parse_adif_header(aacdec_bitreader_t* br, aacdec_adif_header_t* adif, std::int32_t* reference) {
  // The four ASCII characters "ADIF" as one big-endian word.
  if (rd(br, 32) != 0x41444946u) return static_cast<int>(AACDEC_ADIF_SYNCWORD_ERROR);
  adif->copyright_id_present = rd(br, 1);
  if (adif->copyright_id_present != 0) aacdec_br_skip(br, 72);
  adif->original_copy = rd(br, 1);
  adif->home = rd(br, 1);
  adif->bitstream_type = rd(br, 1);
  adif->bitrate = (rd(br, 16) << 7) | rd(br, 7);
  adif->num_pce = rd(br, 4);
  // The field holds the count less one, so the loop includes num_pce itself and a value of 0 still
  // reads one configuration.
  for (std::uint32_t i = 0; i <= adif->num_pce; ++i) {
    if (adif->bitstream_type == 0) aacdec_br_skip(br, 20);
    aacdec_parse_pce(br, &adif->pce[i], reference);
  }
  return 0;
}

// Looks for the 11-bit syncword 0x2B7 and confirms it by the one expected right after the frame,
// whose length in bytes is in the 13 bits behind it. State 1 means the reader stands on a
// confirmed syncword, AACDEC_LOAS_SKIPPED that input was passed over without a frame, and an
// unchanged state that too little input was left to search.
int aacdec_loas_sync(aacdec_bitreader_t* br, std::int32_t* bits, std::uint8_t* state) {
  std::uint32_t window = rd(br, 11);
  *bits += 11;
  for (;;) {
    while (window != 0x2B7) {
      if (room_bits(br) <= 0) {
        // The buffer holds no sync word: the call takes what it searched
        // and leaves the last bits, which may start one, to the next call.
        aacdec_br_skip(br, -10);
        *state = AACDEC_LOAS_SKIPPED;
        return 0;
      }
      window = ((window << 1) | rd(br, 1)) & 0x7FFu;
      *bits += 1;
      // Gives back the entire window, so the next search starts with the same 11 bits.
      if (br->bits_left < kLoasMargin) {
        aacdec_br_skip(br, -11);
        return 0;
      }
    }
    const std::int32_t len = static_cast<std::int32_t>(rd(br, 13));
    if (br->bits_left == 8 * len && room_bits(br) >= 8 * len) {
      // The input ends with this frame: no sync word follows to confirm it.
      aacdec_br_skip(br, -24);
      *bits += 13;
      *state = 1;
      return 0;
    }
    if (room_bits(br) < 8 * len + 11) {
      // The frame and the next sync word pass the buffer's end: a call of
      // its own starts at this frame; a frame that no buffer holds is no
      // frame of this decoder, and the search goes on.
      if (br->bits_read > 24) {
        aacdec_br_skip(br, -24);
        *state = AACDEC_LOAS_SKIPPED;
        return 0;
      }
      aacdec_br_skip(br, -23);
      window = rd(br, 11);
      continue;
    }
    // Jumps over the payload to where the next syncword should be. For len = 100 the reader is
    // then 24 + 800 + 11 = 835 bits past the frame's start: going back 835 returns to the
    // syncword, going back 834 resumes the search one bit after it.
    aacdec_br_skip(br, 8 * len);
    const std::uint32_t next = rd(br, 11);
    *bits += 24 + 8 * len;
    if (next == 0x2B7) {
      aacdec_br_skip(br, -(8 * len + 35));
      *state = 1;
      return 0;
    }
    aacdec_br_skip(br, -(8 * len + 34));
    window = rd(br, 11);
  }
}

// Peeks at a frame from its syncword, 25 bits in all, to learn whether it brings its own
// configuration. State 3 leaves the reader on the syncword for aacdec_parse_latm_frame.
int aacdec_loas_check_frame(aacdec_bitreader_t* br, std::int32_t* bits, std::uint8_t* state,
                            std::uint32_t* buffer_bytes, const aacdec_latm_t* latm) {
  rd(br, 11);
  const std::int32_t len = static_cast<std::int32_t>(rd(br, 13));
  const std::uint32_t same = rd(br, 1);
  *bits += 25;
  // A frame that reuses the configuration decodes once one has been parsed
  // since init; before that it is skipped whole, and the call ends after
  // it: the next frame gets a buffer of its own.
  (void)buffer_bytes;
  aacdec_br_skip(br, -25);
  if (same == 0 || latm->num_program > 0) {
    *state = 3;
    return 0;
  }
  // The 24 header bits and the payload are skipped. 25 bits were counted above, so adding 8 * len
  // - 1 brings the count to 24 + 8 * len.
  aacdec_br_skip(br, 24 + 8 * len);
  *bits += 8 * len - 1;
  *state = AACDEC_LOAS_SKIPPED;
  return 0;
}

// Reads the frame header again from the syncword, then the configuration if the frame has one,
// then the payload lengths, and leaves the reader behind those lengths.
int aacdec_parse_latm_frame(aacdec_bitreader_t* br, aacdec_latm_t* latm, std::int32_t* reference) {
  if (br->bits_left <= 0 || rd(br, 11) != 0x2B7) return static_cast<int>(AACDEC_LOAS_SYNCWORD_ERROR);
  rd(br, 13);
  latm->use_same_stream_mux = static_cast<std::int32_t>(rd(br, 1));
  if (latm->use_same_stream_mux == 0) {
    if (const int r = parse_stream_mux_config(br, latm, reference); r != 0) {
      // Zero programs stands for "no configuration". Without it, later frames that reuse the
      // configuration would decode with a half-written record.
      latm->num_program = 0;
      return r;
    }
  } else if (latm->num_program == 0) {
    return unsupported();
  }
  if (latm->audio_mux_version == 1) return unsupported();
  for (int s = 0; s < latm->num_sub_frames && s < 1; ++s) {
    if (latm->all_same_framing == 0) continue;
    for (int p = 0; p < latm->num_program; ++p) {
      for (int l = 0; l < latm->num_layer; ++l) {
        aacdec_latm_layer_t& ly = latm->layer[p][l];
        if (ly.frame_length_type != 0) continue;
        std::int32_t sum = 0;
        std::uint32_t v;
        // A length is a sum of bytes that goes on while they are 255: 255, 255, 10 is 520 bytes,
        // stored as 4160 bits. An exact multiple of 255 ends with a zero byte.
        do {
          v = rd(br, 8);
          sum += static_cast<std::int32_t>(v);
        } while (v == 255 && br->bits_left > 0);
        ly.mux_slot_bits = 8 * sum;
      }
    }
  }
  return 0;
}

// Reads the fields common to all object types, then branches on the type. A non-zero return means
// the type or its channel layout is not supported, though the fields read so far stay in the
// record.
int aacdec_parse_asc(aacdec_bitreader_t* br, aacdec_asc_t* asc, std::int32_t* reference) {
  asc->object_type = static_cast<std::int32_t>(rd(br, 5));
  asc->sf_index = static_cast<std::int32_t>(rd(br, 4));
  // Index 15 means the rate itself follows in 24 bits, so the table's last entry is never used.
  // Indices 13 and 14 yield a rate of -1.
  if (asc->sf_index == 15) {
    asc->sample_rate = static_cast<std::int32_t>(rd(br, 24));
  } else {
    static constexpr std::int32_t kAscRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                                    16000, 12000, 11025, 8000,  7350,  -1,    -1,    0};
    asc->sample_rate = kAscRates[asc->sf_index];
  }
  asc->channel_config = static_cast<std::int32_t>(rd(br, 4));
  const int aot = asc->object_type;
  if (aot >= 1 && aot <= 7) {
    if (const int r = parse_ga_config(br, asc, reference); r != 0) return r;
    asc->frame_length = asc->frame_length_flag != 0 ? 960 : 1024;
    return 0;
  }
  if (aot == 8 || aot == 9 || (aot >= 12 && aot <= 16) || (aot >= 24 && aot <= 27)) return unsupported();
  if (aot == 17 || (aot >= 19 && aot <= 23)) {
    // The result can be dropped because these types are refused either way; the parse just fills
    // in the record.
    parse_ga_config(br, asc, reference);
    asc->frame_length = aot == 23 ? (asc->frame_length_flag != 0 ? 480 : 512) : (asc->frame_length_flag != 0 ? 960 : 1024);
    return unsupported();
  }
  return 0;
}

// Reads the whole element even when it will be refused, so the reader ends behind it in both
// cases. Returns -1 with channel_count -1 for layouts of three or more channels or with an
// overlong list.
int aacdec_parse_pce(aacdec_bitreader_t* br, aacdec_pce_t* pce, std::int32_t* reference) {
  pce->tag = static_cast<std::uint8_t>(rd(br, 4));
  pce->object_type = static_cast<std::uint8_t>(rd(br, 2));
  pce->sf_index = static_cast<std::uint8_t>(rd(br, 4));
  pce->num_front = static_cast<std::uint8_t>(rd(br, 4));
  pce->num_side = static_cast<std::uint8_t>(rd(br, 4));
  pce->num_back = static_cast<std::uint8_t>(rd(br, 4));
  pce->num_lfe = static_cast<std::uint8_t>(rd(br, 2));
  pce->num_assoc = static_cast<std::uint8_t>(rd(br, 3));
  pce->num_cc = static_cast<std::uint8_t>(rd(br, 4));
  pce->mono_mixdown_present = static_cast<std::uint8_t>(rd(br, 1));
  if (pce->mono_mixdown_present != 0) pce->mono_mixdown_element = static_cast<std::uint8_t>(rd(br, 4));
  pce->stereo_mixdown_present = static_cast<std::uint8_t>(rd(br, 1));
  if (pce->stereo_mixdown_present != 0) pce->stereo_mixdown_element = static_cast<std::uint8_t>(rd(br, 4));
  pce->matrix_mixdown_present = static_cast<std::uint8_t>(rd(br, 1));
  if (pce->matrix_mixdown_present != 0) {
    pce->matrix_mixdown_idx = static_cast<std::uint8_t>(rd(br, 2));
    pce->pseudo_surround = static_cast<std::uint8_t>(rd(br, 1));
  }
  // Lists may count up to 15; all are read, at most 8 stored, and a list
  // over 8 rejects the configuration.
  bool too_long = false;
  int channels = 0;
  auto list = [&](int count, std::uint8_t* is_cpe, std::uint8_t* tags, bool has_cpe, int weight) {
    if (count > 8) too_long = true;
    for (int i = 0; i < count; ++i) {
      // The flag comes before its tag in the stream. Lists without flags are read as tags alone,
      // and a flag there would shift everything after it.
      const std::uint8_t cpe = has_cpe ? static_cast<std::uint8_t>(rd(br, 1)) : 0;
      const auto tag = static_cast<std::uint8_t>(rd(br, 4));
      if (i < 8) {
        if (is_cpe != nullptr) is_cpe[i] = cpe;
        tags[i] = tag;
      }
      // Weight 0 keeps the associated data and coupling elements out of the output channel count.
      // One front pair counts 2 and passes; adding an LFE makes 3 and the layout is refused.
      channels += weight == 0 ? 0 : (cpe != 0 ? 2 : 1);
    }
  };
  list(pce->num_front, pce->front_cpe, pce->front_tag, true, 1);
  list(pce->num_side, pce->side_cpe, pce->side_tag, true, 1);
  list(pce->num_back, pce->back_cpe, pce->back_tag, true, 1);
  list(pce->num_lfe, nullptr, pce->lfe_tag, false, 1);
  list(pce->num_assoc, nullptr, pce->assoc_tag, false, 0);
  list(pce->num_cc, pce->cc_ind_sw, pce->cc_tag, true, 0);
  aacdec_br_byte_align(br, reference);
  pce->comment_bytes = static_cast<std::uint8_t>(rd(br, 8));
  // All comment bytes are read to keep the position right, but only 64 are stored. comment_bytes
  // keeps the full count of up to 255, so clamp it before indexing the comment.
  for (int i = 0; i < pce->comment_bytes; ++i) {
    const auto c = static_cast<std::uint8_t>(rd(br, 8));
    if (i < 64) pce->comment[i] = c;
  }
  pce->present = 1;
  // Cuts the counts to what was stored. The LFE and associated data counts have 2 and 3 bits, so
  // they cannot pass 8.
  if (too_long) {
    pce->num_front = std::min<std::uint8_t>(pce->num_front, 8);
    pce->num_side = std::min<std::uint8_t>(pce->num_side, 8);
    pce->num_back = std::min<std::uint8_t>(pce->num_back, 8);
    pce->num_cc = std::min<std::uint8_t>(pce->num_cc, 8);
  }
  if (channels >= 3 || too_long) {
    pce->channel_count = -1;  // 255
    return -1;
  }
  pce->channel_count = static_cast<std::int8_t>(channels);
  return 0;
}

// Without a configuration every tag is allowed. Otherwise the tag must be in one of the four
// output lists; which of them holds it makes no difference, and the coupling and associated data
// tags are not searched.
int aacdec_pce_allows(const aacdec_pce_t* pce, int tag) {
  if (pce->present == 0) return 1;
  const auto in = [tag](const std::uint8_t* tags, int n) {
    for (int i = 0; i < std::min(n, 8); ++i)
      if (tags[i] == tag) return true;
    return false;
  };
  return in(pce->front_tag, pce->num_front) || in(pce->side_tag, pce->num_side) || in(pce->back_tag, pce->num_back) ||
                 in(pce->lfe_tag, pce->num_lfe)
             ? 1
             : 0;
}

void aacdec_parse_dse(aacdec_bitreader_t* br, aacdec_dse_t* dse, std::int32_t* reference) {
  dse->tag = static_cast<std::uint8_t>(rd(br, 4));
  dse->align = static_cast<std::uint8_t>(rd(br, 1));
  dse->count = static_cast<std::int32_t>(rd(br, 8));
  // 255 is an escape that adds a second byte: 255 and 10 give 265 bytes, and 510 is the most.
  if (dse->count == 255) dse->count += static_cast<std::int32_t>(rd(br, 8));
  if (dse->align != 0) aacdec_br_byte_align(br, reference);
  aacdec_br_skip(br, 8 * dse->count);
}

// Stores an SBR payload for the channel element just before it and skips every other fill. Either
// way the reader moves by count bytes after the count field.
void aacdec_parse_fill(aacdec_bitreader_t* br, sbrdec_payload_list_t* list, int prev_element) {
  std::int32_t count = static_cast<std::int32_t>(rd(br, 4));
  // The escape byte adds to 14, not 15: a count of 15 followed by 20 gives 34 bytes.
  if (count == 15) count = 14 + static_cast<std::int32_t>(rd(br, 8));
  if (count == 0) return;
  const std::uint32_t ext = rd(br, 4);
  // Keeps extension types 13 and 14, SBR without and with a CRC, only after element 0 or 1 (single
  // channel or pair), and at most two per list. The largest codable count, 14 + 255 = 269, is
  // skipped.
  if ((prev_element == 0 || prev_element == 1) && (ext == 13 || ext == 14) && count <= 268 && list->count < 2) {
    sbrdec_payload_t& p = list->payload[list->count];
    // The extension type took the first byte's upper half, so this entry holds just the lower four
    // bits and the payload stays aligned with count.
    p.bytes[0] = static_cast<std::uint8_t>(rd(br, 4));
    for (int i = 1; i < count; ++i) p.bytes[i] = static_cast<std::uint8_t>(rd(br, 8));
    p.element_type = static_cast<std::uint8_t>(prev_element);
    p.ext_type = static_cast<std::uint8_t>(ext);
    p.count = static_cast<std::uint16_t>(count);
    ++list->count;
    return;
  }
  aacdec_br_skip(br, 4 + 8 * (count - 1));
}

void aacdec_crc_init(aacdec_crc_t* crc) {
  crc->table = aacdec_tables().crc;
  crc->active = 0;
  crc->count = 0;
}

// Remembers where a region starts by copying the reader; the bits are read again in
// aacdec_crc_check. Call it before reading the region's first bit. A bits value of 0 means as long
// as it turns out to be. With five regions in use it returns -1, which aacdec_crc_end ignores.
int aacdec_crc_begin(aacdec_crc_t* crc, const aacdec_bitreader_t* br, std::int32_t bits) {
  if (crc->count >= 5) return -1;
  aacdec_crc_region_t& r = crc->region[crc->count];
  r.active = 1;
  r.requested = bits;
  r.bytes = ((bits == 0 ? 128 : bits) + 7) / 8;
  r.spanned = 0;
  aacdec_br_copy(br, &r.reader);
  return crc->count++;
}

void aacdec_crc_end(aacdec_crc_t* crc, const aacdec_bitreader_t* br, int region) {
  if (region < 0 || region >= crc->count) return;
  aacdec_crc_region_t& r = crc->region[region];
  r.spanned = br->bits_read - r.reader.bits_read;
  r.active = 0;
}

// Runs one CRC over all regions in the order they were begun, starting from 0xFFFF, and compares
// it with the word from the header. The regions are dropped afterwards, whatever the result.
int aacdec_crc_check(aacdec_crc_t* crc) {
  std::uint16_t value = 0xFFFF;
  for (int i = 0; i < crc->count; ++i) {
    aacdec_crc_region_t& r = crc->region[i];
    const std::int32_t spanned = std::max(r.spanned, 0);
    // A fixed length caps the region, and a shorter one is padded with zeros: 192 requested and
    // 150 spanned feed 150 bits and then 42 zeros. A region that was never ended has spanned 0.
    const std::int32_t n = r.requested == 0 ? spanned : std::min(r.requested, spanned);
    aacdec_bitreader_t copy;
    aacdec_br_copy(&r.reader, &copy);
    crc_feed_bits(&value, crc->table, &copy, n);
    if (r.requested > spanned) crc_feed_zeros(&value, r.requested - spanned);
  }
  crc->count = 0;
  return value == crc->expected ? 0 : static_cast<int>(AACDEC_CRC_CHECK_ERROR);
}
