/*
 * Turns one coded frame into a raw data block, with an ADTS header in front when the transport
 * asks for it. aacenc_write_frame walks the element list, sends each channel through
 * aacenc_write_channel_stream, then adds fill elements, the end marker and zero bits up to a byte
 * boundary. Bit counts are settled before writing starts, so nothing here decides on rate:
 * section, scalefactor and spectral parts are measured against their counts and a difference is
 * logged, while a difference in the frame total fails the call.
 */
#include "aacenc_core_bitstream.h"

#include <bit>
#include <cstdlib>

#include "aacenc_core_writer.h"
#include "codec/codec.h"
#include "aacenc_huff.h"

namespace {

constexpr std::int32_t kEightShort = 2;
constexpr std::int32_t kAdtsHeaderBits = 56;

void put(bitbuf_t* bb, std::int32_t value, int n) { bitbuf_put(bb, static_cast<std::uint32_t>(value), n); }

void write_ics_info(bitbuf_t* bb, const aacenc_coded_channel_t* ch) {
  const aacenc_section_data_t& sd = ch->section;
  put(bb, 0, 1);
  put(bb, sd.block_type, 2);
  put(bb, ch->window_shape, 1);
  if (sd.block_type == kEightShort) {
    put(bb, sd.max_sfb_per_group, 4);
    // Eight windows have seven joins between them, hence seven grouping bits.
    put(bb, ch->grouping_mask & 0x7F, 7);
  } else {
    put(bb, sd.max_sfb_per_group, 6);
    put(bb, 0, 1);  // predictor_data_present
  }
}

void write_tns(bitbuf_t* bb, const aacenc_tns_coded_t* tns, std::int32_t block_type) {
  const bool is_short = block_type == kEightShort;
  const int windows = is_short ? 8 : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || tns->active[w] != 0;
  // With no active filter, this single zero bit is the whole TNS part.
  put(bb, any ? 1 : 0, 1);
  if (!any) return;
  for (int w = 0; w < windows; ++w) {
    const bool active = tns->active[w] != 0;
    put(bb, active ? 1 : 0, is_short ? 1 : 2);
    if (!active) continue;
    const std::int32_t res = tns->coef_res[w];
    put(bb, res == 4 ? 1 : 0, 1);
    put(bb, tns->length[w], is_short ? 4 : 6);
    const int order = tns->order[w];
    put(bb, order, is_short ? 3 : 5);
    if (order == 0) continue;
    // Short windows have five slots each, so an order above 5 would run into the next window's;
    // the long window reads on from slot 0.
    const std::int32_t* coef = &tns->coef[5 * w];
    const int width = aacenc_tns_coef_bits(coef, order, res);
    put(bb, 0, 1);  // direction
    // One bit tells the reader that the coefficients were narrowed, so width has to be res or res
    // - 1. With res 4 and width 3 the bit is 1, and a coefficient of -2 is sent as 110.
    put(bb, res - width, 1);
    for (int i = 0; i < order; ++i) put(bb, coef[i] & ((1 << width) - 1), width);
  }
}

void section_data(bitbuf_t* bb, const aacenc_section_data_t& sd) {
  const int len_bits = sd.block_type == kEightShort ? 3 : 5;
  const std::int32_t esc = (1 << len_bits) - 1;
  for (int s = 0; s < sd.section_count; ++s) {
    put(bb, sd.sections[s].codebook, 4);
    std::int32_t n = sd.sections[s].band_count;
    // The reader keeps adding lengths until one is below the escape value, so the last put is
    // needed even for zero: 35 long bands go out as 31, 4 and 14 short ones as 7, 7, 0.
    for (; n >= esc; n -= esc) put(bb, esc, len_bits);
    put(bb, n, len_bits);
  }
}

// Sections with these two books send no scalefactor deltas.
bool coded_book(std::int32_t cb) { return cb != 0 && cb != 13; }

}  // namespace

int aacenc_write_scf_delta(int diff, bitbuf_t* bb) {
  if (std::abs(diff) > aacenc_sf_delta_max) return 1;
  bitbuf_put(bb, aacenc_scf_delta_code(diff), aacenc_scf_delta_bits(diff));
  return 0;
}

void aacenc_write_band_lines(const std::int16_t* values, int count, int codebook, bitbuf_t* bb) {
  if (codebook <= 0 || codebook > 11) return;
  const aacenc_huff_book_t& hb = aacenc_huff_books[codebook];
  for (int i = 0; i + hb.dim <= count; i += hb.dim) {
    const std::int32_t idx = aacenc_huff_index(codebook, values + i);
    bitbuf_put(bb, hb.code[idx], hb.len[idx]);
    // A signed book's codeword already carries the signs; the other books need one sign bit for
    // each nonzero line, after the codeword.
    if (hb.is_signed) continue;
    for (int k = 0; k < hb.dim; ++k)
      if (values[i + k] != 0) put(bb, values[i + k] < 0 ? 1 : 0, 1);
    // Escapes follow the signs of the whole tuple, so they need a loop of their own.
    if (codebook != 11) continue;
    for (int k = 0; k < hb.dim; ++k) {
      const std::int32_t mag = std::abs(static_cast<std::int32_t>(values[i + k]));
      if (mag < 16) continue;
      // For a magnitude of 100, bit_width is 7 and n is 2: the prefix is 110, then 100 - 64 = 36
      // goes out in 6 bits. A magnitude of 16 gives n = 0, a lone zero bit and four zero bits.
      const int n = std::bit_width(static_cast<std::uint32_t>(mag)) - 1 - 4;
      put(bb, (1 << (n + 1)) - 2, n + 1);  // n ones, a zero
      put(bb, mag - (1 << (n + 4)), n + 4);
    }
  }
}

std::int32_t aacenc_write_channel_stream(int common_window, const aacenc_coded_channel_t* ch,
                                         const std::int32_t* band_offsets, const aacenc_tns_coded_t* tns,
                                         bitbuf_t* bb) {
  const std::int32_t start = bb->bit_count;
  // A local copy, because aacenc_scf_diffs takes a writable record while ch is const; the size
  // checks below read the copy.
  aacenc_section_data_t sd = ch->section;
  std::int32_t diffs[kAacencScfBands] = {};
  aacenc_scf_diffs(ch->scalefactors, ch->max_value, &sd, diffs);
  // The scalefactor deltas start from this value, so it is taken at the first coded band. With
  // global_gain 60, that scalefactor 10 and spectrum_scale -14, it is 50 + 8 + 100 = 158. The
  // result has to fit in 8 bits.
  const std::int32_t gain =
      ch->global_gain - ch->scalefactors[sd.first_scf_band] + 4 * (ch->spectrum_scale + 16) + 100;
  put(bb, gain, 8);
  // With a common window, aacenc_write_frame has already written this once for both channels.
  if (common_window == 0) write_ics_info(bb, ch);

  std::int32_t mark = bb->bit_count;
  section_data(bb, sd);
  if (bb->bit_count - mark != sd.side_info_bits) codec_log("ERROR writing sectionData\n");

  mark = bb->bit_count;
  std::int32_t written = 0;
  bool lav = false;
  for (int s = 0; s < sd.section_count && !lav; ++s) {
    const aacenc_section_t& sec = sd.sections[s];
    if (!coded_book(sec.codebook)) continue;
    for (std::int32_t band = sec.first_band; band < sec.first_band + sec.band_count; ++band) {
      // A delta beyond the limit ends the scalefactors but not the channel: both loops stop and
      // the later parts are still written.
      if (aacenc_write_scf_delta(diffs[band], bb) != 0) {
        codec_log("\nLAV for scf violated\n");
        lav = true;
        break;
      }
    }
  }
  written = lav ? 1 : bb->bit_count - mark;
  if (written != sd.scalefactor_bits) codec_log("ERROR writing scalefacData\n");

  put(bb, 0, 1);  // pulse_data_present
  write_tns(bb, tns, sd.block_type);
  put(bb, 0, 1);  // gain_control_data_present

  mark = bb->bit_count;
  // Sections with book 0 or 13 need no test here, since aacenc_write_band_lines writes nothing for
  // them.
  for (int s = 0; s < sd.section_count; ++s) {
    const aacenc_section_t& sec = sd.sections[s];
    for (std::int32_t band = sec.first_band; band < sec.first_band + sec.band_count; ++band)
      aacenc_write_band_lines(ch->quantized + band_offsets[band], band_offsets[band + 1] - band_offsets[band],
                              sec.codebook, bb);
  }
  if (bb->bit_count - mark != sd.huffman_bits) codec_log("ERROR writing spectralData\n");
  return bb->bit_count - start;
}

// Data stream elements are left out, so aacenc_write_frame adds their bits to the frame length and
// subtracts them again in its final check.
std::int32_t aacenc_frame_total_bits(const aacenc_element_list_t* list, const aacenc_element_bits_t* bits,
                                     std::int32_t static_header_bits) {
  std::int32_t total = static_header_bits;
  for (int i = 0; i < list->element_count; ++i) {
    const std::int8_t t = list->element[i].type;
    if (t != AACENC_ID_SCE && t != AACENC_ID_CPE && t != AACENC_ID_LFE) continue;
    total += bits[i].static_bits + bits[i].dynamic_bits + bits[i].anc_bits + bits[i].fill_bits;
  }
  return total;
}

int aacenc_write_frame(bitbuf_t* bb, const aacenc_frame_write_t& f, std::int32_t* header_bits,
                       std::int32_t* element_bits) {
  aacenc_rate_ctrl_t* qc = f.qc;
  const std::int32_t frame_start = bb->bit_count;
  // Needed before any payload exists, because the header at the front states the length of the
  // whole frame.
  const std::int32_t totals = aacenc_frame_total_bits(f.list, f.bits, qc->frame.static_header_bits);
  const bool dse_on = f.dse != nullptr && f.dse->enable != 0;
  const bool crc = qc->crc != 0;
  *header_bits = 0;
  *element_bits = 0;
  if (qc->transport != 0) {
    // Has to come before the header is written, since that call opens the first region.
    if (crc) aacenc_crc_regions_reset(f.regions);
    // The header's frame length counts the header itself.
    const std::int32_t header = kAdtsHeaderBits + (crc ? 16 : 0);
    *header_bits = aacenc_core_write_adts(f.adts, bb, f.regions, header, totals + (dse_on ? f.dse->dse_bits : 0),
                                          qc->frame.bit_reservoir_total + qc->frame.frame_bits, qc->channel_count);
    // Holds the place that aacenc_adts_crc fills later, making the header 72 bits, or 9 bytes.
    if (crc) {
      put(bb, 0, 16);
      *header_bits += 16;
    }
  } else if (qc->adif_written == 0) {
    // The core never writes ADIF: the open marks the header as written.
    qc->adif_written = 1;
  }
  const std::int32_t after_header = bb->bit_count;
  std::int32_t dse_written = 0;
  for (int i = 0; i < f.list->element_count; ++i) {
    const aacenc_element_t& e = f.list->element[i];
    const aacenc_coded_channel_t* ch = &f.coded[e.channel_index[0]];
    const aacenc_psy_channel_result_t* psy = &f.psy[e.channel_index[0]];
    if (e.type == AACENC_ID_SCE) {
      put(bb, AACENC_ID_SCE, 3);
      // Opened after the 3-bit element id, so the CRC covers the element from its tag onwards.
      const int r = crc ? aacenc_crc_region_begin(f.regions, bb, 0) : -1;
      put(bb, e.instance_tag, 4);
      aacenc_write_channel_stream(0, ch, psy->band_offsets, &psy->tns, bb);
      if (r >= 0) aacenc_crc_region_end(f.regions, r, bb);
    } else if (e.type == AACENC_ID_CPE) {
      const aacenc_psy_element_result_t& pe = f.psy_el[i];
      put(bb, AACENC_ID_CPE, 3);
      const int r = crc ? aacenc_crc_region_begin(f.regions, bb, 1) : -1;
      put(bb, e.instance_tag, 4);
      put(bb, pe.common_window, 1);
      if (pe.common_window != 0) {
        write_ics_info(bb, ch);
        put(bb, pe.ms_mode, 2);
        if (pe.ms_mode == 1) {
          const aacenc_section_data_t& sd = ch->section;
          // Group starts are sfb_per_group apart, but only max_sfb_per_group flags are sent for
          // each. With 30 bands, 15 per group and a maximum of 12, bands 0-11 and 15-26 give 24
          // flags.
          for (std::int32_t g = 0; g < sd.band_count; g += sd.sfb_per_group)
            for (std::int32_t b = 0; b < sd.max_sfb_per_group; ++b) put(bb, pe.ms_mask[g + b] & 1, 1);
        }
      }
      aacenc_write_channel_stream(pe.common_window, ch, psy->band_offsets, &psy->tns, bb);
      // The second channel gets a region inside the pair's own, so its first bytes are covered
      // even when the first channel fills the pair's 24.
      const int r2 = crc ? aacenc_crc_region_begin(f.regions, bb, 4) : -1;
      // The second channel is taken as the next record in both arrays; channel_index[1] is not
      // read, so a pair's channels have to be adjacent.
      aacenc_write_channel_stream(pe.common_window, ch + 1, psy[1].band_offsets, &psy[1].tns, bb);
      if (r2 >= 0) aacenc_crc_region_end(f.regions, r2, bb);
      if (r >= 0) aacenc_crc_region_end(f.regions, r, bb);
    } else if (e.type == AACENC_ID_DSE) {
      if (!dse_on || f.dse->data_bits == 0) continue;
      const std::int32_t n = f.dse->data_bits / 8;
      const int w = aacenc_write_dse(bb, e.instance_tag, f.dse->data, n);
      if (w < 0) return -1;
      dse_written += w;
      if (f.dse->ext_count != nullptr) *f.dse->ext_count -= n;
    } else {
      return 1;
    }
  }
  std::int32_t anc = 0;
  std::int32_t fill = 0;
  for (int i = 0; i < f.list->element_count; ++i) {
    const std::int8_t t = f.list->element[i].type;
    if (t != AACENC_ID_SCE && t != AACENC_ID_CPE && t != AACENC_ID_LFE) continue;
    anc += f.bits[i].anc_bits;
    fill += f.bits[i].fill_bits;
  }
  // Ancillary and fill bits are summed over all elements and written once, after the audio: first
  // the extension bytes, then zero bytes for the padding.
  aacenc_write_fill_elements(f.ext, anc, bb);
  aacenc_write_fill_elements(nullptr, fill, bb);
  *element_bits = bb->bit_count - after_header;
  put(bb, kAacencIdEnd, 3);
  const std::int32_t used = bb->bit_count - frame_start;
  // 2045 used bits get 3 more. The next line then aligns the buffer itself, which matters when the
  // frame did not start on a byte boundary.
  if (used % 8 != 0) put(bb, 0, 8 - used % 8);
  if (bb->write_bit != 7) put(bb, 0, bb->write_bit + 1);
  // The end marker and alignment bits count as written, so the settled totals have to include
  // them. A data stream element is a whole number of bytes, so taking it out leaves the alignment
  // as it was.
  const std::int32_t written = bb->bit_count - frame_start - dse_written - *header_bits;
  return written == totals ? 0 : -1;
}
