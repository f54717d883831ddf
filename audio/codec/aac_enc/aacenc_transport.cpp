/*
 * Builds raw, ADIF, ADTS and LOAS output around a raw data block that is written elsewhere into
 * the same buffer. An init call fixes the kind and its parameters; aacenc_tt_begin then sets
 * start_bit to where the block goes, and aacenc_tt_end, given the payload length, finishes the
 * header and, for the framed kinds, sets the bit range of the whole frame. The order matters
 * because the length fields depend on the payload and the block must land behind the space that
 * begin reserved. The transport record carries the frame count and the LATM configuration counter
 * from one frame to the next.
 */
#include "aacenc_transport.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr std::int32_t kOutputBytes = 1636;
constexpr std::int32_t kLatmMaxPayload = 12288;
// Lower bounds, compared with a strict greater-than: 44100 fails 46009 but passes 37566, giving
// index 4. The closing 0 catches each remaining positive rate as index 11.
constexpr std::int32_t kSfThreshold[12] = {92017, 75132, 55426, 46009, 37566, 27713,
                                           23004, 18783, 13856, 11502, 9391,  0};
constexpr std::int32_t kSfRate[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                      24000, 22050, 16000, 12000, 11025, 8000};

// Moves full bytes from the top of the accumulator to the buffer and leaves at most 7 bits
// pending.
void store_whole_bytes(bitwriter_t* w) {
  while (w->pending >= 8) {
    w->buf[w->byte_pos++] = static_cast<std::uint8_t>(w->acc >> 24);
    w->acc <<= 8;
    w->pending -= 8;
  }
}

void tt_reset(aacenc_transport_t* t, std::int8_t kind) {
  t->frames = 0;
  t->kind = kind;
  t->size = kOutputBytes;
}

int write_adif_header(aacenc_transport_t* t, bitwriter_t* w) {
  const aacenc_adif_cfg_t& c = t->params.adif;
  for (const char ch : {'A', 'D', 'I', 'F'}) bitwriter_put(w, 8, static_cast<std::uint8_t>(ch));
  bitwriter_put(w, 1, c.id_present);
  bitwriter_put(w, 1, c.copy_status);
  bitwriter_put(w, 1, c.home);
  bitwriter_put(w, 1, c.bitstream_type);
  bitwriter_put(w, 23, static_cast<std::uint32_t>(c.bit_rate) & 0x7FFFFF);
  // The refusal comes after part of the header has gone to the buffer, so on a non-zero result the
  // buffer content must be dropped. With one PCE at most, the fullness field can stand once before
  // the loop.
  if (c.num_pce > 1) return 2;
  bitwriter_put(w, 4, c.num_pce == 0 ? 0 : c.num_pce - 1u);
  if (c.bitstream_type == 0) bitwriter_put(w, 20, static_cast<std::uint32_t>(c.buffer_fullness) & 0xFFFFF);
  for (int i = 0; i < c.num_pce; ++i) {
    const int rc = aacenc_write_pce(w, &c.pce);
    if (rc != 0) return rc;
  }
  bitwriter_align(w);
  return 0;
}

// Sync layer (LOAS), StreamMuxConfig when due, PayloadLengthInfo; the LOAS
// length field is filled in once the header's own length is known.
int write_latm_header(aacenc_transport_t* t, std::uint8_t* buf, std::int32_t at_bit, std::int32_t p, std::int32_t f,
                      std::int32_t* end_bit) {
  // PayloadLengthInfo counts whole bytes, so a payload with odd bits cannot be expressed.
  if (p > kLatmMaxPayload || p % 8 != 0) return 2;
  const aacenc_latm_cfg_t& c = t->params.latm;
  bitwriter_t w;
  bitwriter_init(&w, buf, t->size, at_bit);
  const bool loas = t->kind == AACENC_TT_LOAS;
  std::int32_t length_at = 0;
  if (loas) {
    bitwriter_put(&w, 11, 0x2B7);
    length_at = bitwriter_bit_pos(&w);
    // Placeholder for the length; its position is kept so that a second writer can fill it in
    // below.
    bitwriter_put(&w, 13, 0);
  }
  if (c.config_in_band) {
    // A counter of 0 means that this frame carries the full configuration; otherwise a single 1
    // bit tells the decoder to keep the last one.
    const bool same = t->latm_counter != 0;
    bitwriter_put(&w, 1, same ? 1 : 0);
    if (!same) {
      bitwriter_put(&w, 1, 0);  // audioMuxVersion
      bitwriter_put(&w, 1, 1);  // allStreamsSameTimeFraming
      bitwriter_put(&w, 6, 0);  // numSubFrames
      bitwriter_put(&w, 4, 0);  // numProgram
      bitwriter_put(&w, 3, 0);  // numLayer
      const int rc = aacenc_write_asc(&w, &c.asc);
      if (rc != 0) return rc;
      bitwriter_put(&w, 3, 0);  // frameLengthType
      bitwriter_put(&w, 8, static_cast<std::uint32_t>(f) & 0xFF);
      bitwriter_put(&w, 1, 0);  // otherDataPresent
      bitwriter_put(&w, 1, c.crc_check_present);
      if (c.crc_check_present) bitwriter_put(&w, 8, 0);
    }
  }
  // The byte count goes out as a run of 255s closed by a smaller byte: 600 bytes give 255, 255,
  // 90, and exactly 255 bytes give 255, 0. The closing byte is needed even when it is 0.
  for (std::int32_t b = p / 8;; b -= 255) {
    if (b < 255) {
      bitwriter_put(&w, 8, static_cast<std::uint32_t>(b));
      break;
    }
    bitwriter_put(&w, 8, 255);
  }
  // Read before bitwriter_complete, which pads to a byte edge and would move the position past the
  // true end of the header.
  const std::int32_t header_end = bitwriter_bit_pos(&w);
  bitwriter_complete(&w);
  if (loas) {
    // Counts the bytes behind the 13-bit field, rounded up. With no configuration and a 2400-bit
    // payload the header takes 11 + 13 + 1 + 16 = 41 bits, so (41 + 2400 - 24 + 7) / 8 = 303. The
    // start offset at_bit cancels out.
    const std::int32_t bytes = (header_end + p - (length_at + 13) + 7) / 8;
    bitwriter_t lw;
    // This writer starts inside a byte, so the init reloads the last three sync bits and the
    // length is stored without losing them.
    bitwriter_init(&lw, buf, t->size, length_at);
    bitwriter_put(&lw, 13, static_cast<std::uint32_t>(bytes) & 0x1FFF);
    bitwriter_complete(&lw);
  }
  *end_bit = header_end;
  return 0;
}

}  // namespace

// Resumes at any bit offset by reloading the bits already written in the partial byte. Offset 11
// gives byte 1 with 3 pending bits, taken from the top of buf[1]. The size is not used, so the
// caller must provide the room.
void bitwriter_init(bitwriter_t* w, std::uint8_t* buf, std::int32_t /*size*/, std::int32_t bit_offset) {
  w->buf = buf;
  w->byte_pos = bit_offset / 8;
  w->pending = bit_offset % 8;
  w->acc = w->pending == 0 ? 0u
                           : (static_cast<std::uint32_t>(buf[w->byte_pos]) >> (8 - w->pending)) << (32 - w->pending);
}

// The value must fit in n bits, since it is not masked and extra bits would spoil those already
// pending. After the flush at most 7 bits wait, so n may go up to 25. New bits stay in the
// accumulator until a later call stores them.
void bitwriter_put(bitwriter_t* w, int n, std::uint32_t value) {
  store_whole_bytes(w);
  // With n and pending both 0 the shift below would be by 32, which is undefined for a 32-bit
  // value.
  if (n == 0) return;
  w->acc |= value << (32 - w->pending - n);
  w->pending += n;
}

// Flushes the last partial byte without harming what follows it: the missing low bits are read
// back from the buffer. This lets a header be written in front of a payload that starts in the
// middle of a byte.
void bitwriter_complete(bitwriter_t* w) {
  const int used = w->pending % 8;
  if (used != 0) {
    const int rest = 8 - used;
    // Whole bytes may still be pending, so the partial one can lie further on: 11 pending bits put
    // it at byte_pos + 1, with 5 bits to keep.
    const std::uint8_t byte = w->buf[w->byte_pos + w->pending / 8];
    bitwriter_put(w, rest, byte & ((1u << rest) - 1u));
  }
  store_whole_bytes(w);
}

// Pads with zero bits, unlike bitwriter_complete, and returns how many were added, 0 to 7.
int bitwriter_align(bitwriter_t* w) {
  const int used = w->pending % 8;
  const int add = used == 0 ? 0 : 8 - used;
  bitwriter_put(w, add, 0);
  store_whole_bytes(w);
  return add;
}

std::int32_t bitwriter_bit_pos(const bitwriter_t* w) { return 8 * w->byte_pos + w->pending; }

// Picks the index of the nearby standard rate, not an exact match; zero and negative rates give
// 15.
int aacenc_sf_index(std::int32_t rate) {
  for (int i = 0; i < 12; ++i)
    if (rate > kSfThreshold[i]) return i;
  return 15;
}

std::int32_t aacenc_sf_rate(int index) { return index >= 0 && index < 12 ? kSfRate[index] : -1; }

void aacenc_asc_init(aacenc_asc_t* asc, std::int32_t rate, std::int32_t channels) {
  std::memset(asc, 0, sizeof *asc);
  asc->object_type = 2;
  asc->channel_config = static_cast<std::uint8_t>(channels);
  asc->frequency = rate;
  asc->frequency2 = rate;
  asc->frame_length = 1024;
}

int aacenc_write_asc(bitwriter_t* w, const aacenc_asc_t* asc) {
  if (asc->object_type < 0 || asc->object_type >= 32) return 1;
  bitwriter_put(w, 5, static_cast<std::uint32_t>(asc->object_type));
  int i = aacenc_sf_index(asc->frequency);
  // The index may stand for the rate only on an exact match. 44056 maps to index 4, but that means
  // 44100, so escape 15 and the 24-bit rate are written instead.
  if (aacenc_sf_rate(i) != asc->frequency) i = 15;
  bitwriter_put(w, 4, static_cast<std::uint32_t>(i));
  if (i == 15) {
    if (asc->frequency < 0 || asc->frequency >= (1 << 24)) return 1;
    bitwriter_put(w, 24, static_cast<std::uint32_t>(asc->frequency));
  }
  if (asc->channel_config > 15) return 1;
  bitwriter_put(w, 4, asc->channel_config);
  switch (asc->object_type) {
    case 1: case 2: case 3: case 4: case 7: break;
    default: return 2;
  }
  bitwriter_put(w, 1, asc->frame_length == 960 ? 1 : 0);
  bitwriter_put(w, 1, asc->depends_on_core_coder ? 1 : 0);
  if (asc->depends_on_core_coder || asc->extension_flag) return 2;
  bitwriter_put(w, 1, 0);
  if (asc->channel_config == 0) {
    if (!asc->pce_present) return 1;
    return aacenc_write_pce(w, &asc->pce);
  }
  return 0;
}

int aacenc_write_pce(bitwriter_t* w, const aacenc_pce_t* pce) {
  bitwriter_put(w, 4, pce->element_instance_tag & 0xFu);
  bitwriter_put(w, 2, pce->object_type & 3u);
  bitwriter_put(w, 4, pce->sampling_frequency_index & 0xFu);
  bitwriter_put(w, 4, pce->num_front_channel_elements & 0xFu);
  bitwriter_put(w, 4, pce->num_side_channel_elements & 0xFu);
  bitwriter_put(w, 4, pce->num_back_channel_elements & 0xFu);
  bitwriter_put(w, 2, pce->num_lfe_channel_elements & 3u);
  bitwriter_put(w, 3, pce->num_assoc_data_elements & 7u);
  bitwriter_put(w, 4, pce->num_valid_cc_elements & 0xFu);
  for (const std::uint8_t flag :
       {pce->mono_mixdown_present, pce->stereo_mixdown_present, pce->matrix_mixdown_idx_present}) {
    if (flag) return 2;
    bitwriter_put(w, 1, 0);
  }
  // The loops mask the counts exactly as the count fields above were masked, so the entries
  // written agree with the counts that a decoder reads.
  const auto entries = [w](const aacenc_pce_entry_t* e, int n) {
    for (int i = 0; i < n; ++i) {
      bitwriter_put(w, 1, e[i].is_cpe & 1u);
      bitwriter_put(w, 4, e[i].tag & 0xFu);
    }
  };
  entries(pce->front, pce->num_front_channel_elements & 0xF);
  entries(pce->side, pce->num_side_channel_elements & 0xF);
  entries(pce->back, pce->num_back_channel_elements & 0xF);
  for (int i = 0; i < (pce->num_lfe_channel_elements & 3); ++i) bitwriter_put(w, 4, pce->lfe[i].tag & 0xFu);
  if (pce->num_assoc_data_elements != 0 || pce->num_valid_cc_elements != 0) return 2;
  bitwriter_align(w);
  if (pce->comment_field_bytes != 0) return 2;
  bitwriter_put(w, 8, 0);
  store_whole_bytes(w);
  return 0;
}

int aacenc_tt_init_raw(aacenc_transport_t* t) {
  tt_reset(t, AACENC_TT_RAW);
  return 0;
}

int aacenc_tt_init_adif(aacenc_transport_t* t, const aacenc_adif_cfg_t* cfg) {
  tt_reset(t, AACENC_TT_ADIF);
  t->params.adif = *cfg;
  return 0;
}

int aacenc_tt_init_adts(aacenc_transport_t* t, const aacenc_adts_cfg_t* cfg) {
  tt_reset(t, AACENC_TT_ADTS);
  t->params.adts = *cfg;
  // Overrides the caller's header_bits: 7 bytes without a CRC, 9 with one. Asking for a CRC
  // returns 1, though the record has been filled by then.
  t->params.adts.header_bits = cfg->protection_absent ? 56 : 72;
  return cfg->protection_absent ? 0 : 1;
}

int aacenc_tt_init_latm(aacenc_transport_t* t, const aacenc_latm_cfg_t* cfg) {
  tt_reset(t, AACENC_TT_LOAS);
  t->params.latm = *cfg;
  if (cfg->crc_check_present) return 2;
  aacenc_latm_cfg_t& c = t->params.latm;
  if (c.period != 0) {
    // Turns milliseconds into frames, rounding down but not below 1: 500 ms at 44100 Hz with 1024
    // samples gives 22050000 / 1024000 = 21. A period of 0 stays 0 and means that the
    // configuration goes out in the first frame alone.
    const std::uint32_t frames = static_cast<std::uint32_t>(c.period) * static_cast<std::uint32_t>(c.asc.frequency) /
                                 (static_cast<std::uint32_t>(c.asc.frame_length) * 1000u);
    c.period = frames < 1 ? 1 : static_cast<std::int32_t>(frames);
  }
  t->latm_header_bits = 0;
  t->latm_counter = 0;
  t->latm_shift = 0;
  return 0;
}

int aacenc_tt_begin(aacenc_transport_t* t, aacenc_outbuf_t* out) {
  if (t->kind < AACENC_TT_RAW || t->kind > AACENC_TT_LOAS) return 1;
  out->size_bytes = t->size;
  t->saved_buf = out->buf;
  switch (t->kind) {
    case AACENC_TT_RAW:
      out->start_bit = out->end_bit = 0;
      return 0;
    case AACENC_TT_ADIF: {
      out->start_bit = 0;
      // The ADIF header stands once, at the head of the stream; later frames start at bit 0.
      if (t->frames == 0) {
        bitwriter_t w;
        bitwriter_init(&w, out->buf, t->size, 0);
        const int rc = write_adif_header(t, &w);
        if (rc != 0) return rc;
        out->start_bit = bitwriter_bit_pos(&w);
      }
      out->end_bit = out->start_bit;
      return 0;
    }
    case AACENC_TT_ADTS:
      out->start_bit = out->end_bit = t->params.adts.header_bits;
      return 0;
    default: {
      std::int32_t h = 0;
      // The payload length is not known yet, so a header for the largest payload reserves the
      // space: 1536 bytes need seven length bytes. The one written by aacenc_tt_end replaces it.
      const int rc = write_latm_header(t, out->buf, 0, kLatmMaxPayload, 255, &h);
      if (rc != 0) return rc;
      t->latm_header_bits = static_cast<std::uint16_t>(h);
      out->start_bit = out->end_bit = h;
      return 0;
    }
  }
}

std::int32_t aacenc_tt_header_bits(const aacenc_transport_t* t) {
  switch (t->kind) {
    case AACENC_TT_ADTS: return t->params.adts.header_bits;
    case AACENC_TT_LATM:
    // The shift is the one stored by the last aacenc_tt_end, so the result describes that frame's
    // header once its payload is known.
    case AACENC_TT_LOAS: return t->latm_header_bits - t->latm_shift;
    default: return 0;
  }
}

std::int32_t aacenc_tt_max_payload_bits(const aacenc_transport_t* t) {
  switch (t->kind) {
    case AACENC_TT_RAW: return 65528;
    case AACENC_TT_ADIF: return 2147483647;
    // The 13-bit length field holds at most 8191 bytes, or 65528 bits, and counts the header too.
    case AACENC_TT_ADTS: return 65528 - t->params.adts.header_bits;
    case AACENC_TT_LATM:
    case AACENC_TT_LOAS: return kLatmMaxPayload;
    default: return 0;
  }
}

int aacenc_tt_end(aacenc_transport_t* t, std::int32_t payload_bits, std::int32_t fullness, aacenc_outbuf_t* out) {
  if (t->kind < AACENC_TT_RAW || t->kind > AACENC_TT_LOAS) return 1;
  ++t->frames;
  switch (t->kind) {
    case AACENC_TT_RAW:
      return 0;
    case AACENC_TT_ADIF:
      // Must be computed before start_bit goes back to 0, which takes the header into the frame.
      out->end_bit = out->start_bit + payload_bits;
      out->start_bit = 0;
      return 0;
    case AACENC_TT_ADTS: {
      const aacenc_adts_cfg_t& c = t->params.adts;
      bitwriter_t w;
      bitwriter_init(&w, out->buf, t->size, 0);
      const aacenc_adts_fields_t fields{c.id,          c.protection_absent, c.profile, c.sf_index,
                                        c.private_bit, c.channel_config,    c.copy_status, c.home,
                                        static_cast<std::uint32_t>((payload_bits + c.header_bits) / 8),
                                        static_cast<std::uint32_t>(fullness)};
      aacenc_put_adts_fields([&w](int n, std::uint32_t v) { bitwriter_put(&w, n, v); }, fields);
      bitwriter_complete(&w);
      out->start_bit = 0;
      out->end_bit = payload_bits + c.header_bits;
      return 0;
    }
    default: {
      // Begin reserved seven length bytes. A 300-byte payload needs two, so the header starts 5 *
      // 8 = 40 bits later and still ends exactly where the payload begins.
      const std::int32_t shift = 8 * (7 - (payload_bits / 8 / 255 + 1));
      if (payload_bits > kLatmMaxPayload || payload_bits % 8 != 0) return 2;
      t->latm_shift = static_cast<std::uint8_t>(shift);
      out->start_bit = shift;
      std::int32_t h = 0;
      const int rc = write_latm_header(t, out->buf, shift, payload_bits, fullness, &h);
      if (rc != 0) return rc;
      out->end_bit = (h + payload_bits + 7) & ~7;
      const std::int32_t period = t->params.latm.period;
      // Runs after the header is written, since begin and end must see the same counter or their
      // header sizes would differ. A period of 21 sends the configuration in frames 1, 22 and so
      // on; with period 0 the counter stays at 1.
      if (period != 0) {
        if (t->latm_counter == 0) t->latm_counter = period;
        --t->latm_counter;
      } else {
        t->latm_counter = 1;
      }
      return 0;
    }
  }
}

int aacenc_tt_state_size(void) { return 208; }
int aacenc_tt_close(aacenc_transport_t*) { return 0; }

void aacenc_adts_cfg_default(aacenc_adts_cfg_t* cfg, std::int32_t rate, std::int32_t channels) {
  std::memset(cfg, 0, sizeof *cfg);
  cfg->id = 1;
  cfg->protection_absent = 1;
  cfg->profile = 1;
  cfg->sf_index = static_cast<std::uint8_t>(aacenc_sf_index(rate));
  cfg->channel_config = static_cast<std::uint8_t>(channels);
}

void aacenc_adif_cfg_default(aacenc_adif_cfg_t* cfg, std::int32_t bit_rate, std::int32_t rate, std::int32_t channels) {
  std::memset(cfg, 0, sizeof *cfg);
  // Type 1 marks a variable-rate stream, so write_adif_header leaves out the fullness field.
  cfg->bitstream_type = 1;
  cfg->bit_rate = bit_rate;
  cfg->num_pce = 1;
  cfg->pce.object_type = 1;
  cfg->pce.sampling_frequency_index = static_cast<std::uint8_t>(aacenc_sf_index(rate));
  cfg->pce.num_front_channel_elements = 1;
  cfg->pce.front[0].is_cpe = channels == 2 ? 1 : 0;
}

void aacenc_latm_cfg_default(aacenc_latm_cfg_t* cfg, std::int32_t rate, std::int32_t channels) {
  std::memset(cfg, 0, sizeof *cfg);
  cfg->config_in_band = 1;
  // Milliseconds; aacenc_tt_init_latm converts its own copy, so this record can be used again.
  cfg->period = 500;
  aacenc_asc_init(&cfg->asc, rate, channels);
}
