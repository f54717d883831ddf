// AAC_DEC entries: set-up, init, bitstream init and the frame call, with the
// core's access-unit flow from transport header to PCM.
#include <algorithm>
#include <cstring>

#include "aacdec_internal.h"
#include "codec/aac_dec.h"
#include "codec/codec.h"

// The record shared with the caller, who supplies the work memory, input, sizes, transport and
// options. The frame call writes its results and errors back into it.
aac_dec::audio_codec_cfg_t aacdec_cfg;
// Pointers into the caller's work memory, set by aacdec_setup. A non-null sbr means that an SBR
// stage is open and takes part in every following frame.
aacdec_ifc_t aacdec_ifc;
// The frame call reaches the SBR stage only through this table, so it can be replaced;
// aacdec_reset_static puts these two functions back.
aacdec_sbr_ops_t aacdec_sbr_ops = {sbrdec_open, sbrdec_decode_frame};

// Row 0 is success and rows 1 to 19 follow the codes 0x1000 to 0x1012 in order, so a new name must
// keep its row in step with its code.
const char aacdec_error_names[20][64] = {"AAC_DEC_OK",
                                         "AAC_DEC_ADTS_SYNC_ERROR",
                                         "AAC_DEC_LOAS_SYNC_ERROR",
                                         "AAC_DEC_ADTS_SYNCWORD_ERROR",
                                         "AAC_DEC_LOAS_SYNCWORD_ERROR",
                                         "AAC_DEC_ADIF_SYNCWORD_ERROR",
                                         "AAC_DEC_UNSUPPORTED_FORMAT",
                                         "AAC_DEC_DECODE_FRAME_ERROR",
                                         "AAC_DEC_CRC_CHECK_ERROR",
                                         "AAC_DEC_INVALID_CODE_BOOK",
                                         "AAC_DEC_UNSUPPORTED_WINOW_SHAPE",
                                         "AAC_DEC_PREDICTION_NOT_SUPPORTED_IN_LC_AAC",
                                         "AAC_DEC_UNIMPLEMENTED_CCE",
                                         "AAC_DEC_UNIMPLEMENTED_GAIN_CONTROL_DATA",
                                         "AAC_DEC_UNIMPLEMENTED_EP_SPECIFIC_CONFIG_PARSE",
                                         "AAC_DEC_UNIMPLEMENTED_CELP_SPECIFIC_CONFIG_PARSE",
                                         "AAC_DEC_UNIMPLEMENTED_HVXC_SPECIFIC_CONFIG_PARSE",
                                         "AAC_DEC_OVERWRITE_BITS_IN_INPUT_BUFFER",
                                         "AAC_DEC_CANNOT_REACH_BUFFER_FULLNESS",
                                         "AAC_DEC_TNS_RANGE_ERROR"};

const char* aacdec_error_name(std::uint32_t code) {
  if (code == 0) return aacdec_error_names[0];
  // The last valid code, 0x1012, gives 0x1012 - 0x0FFF = 19, the last row. Codes outside the range
  // get an empty string rather than a null pointer.
  if (code < 0x1000 || code > 0x1012) return "";
  return aacdec_error_names[code - 0x0FFF];
}

namespace {

aacdec_inst_t g_inst;
aacdec_bitreader_t g_br;
sbrdec_payload_list_t g_payloads;
std::uint8_t g_sbr_core_channels;  // core channels of the SBR stage's last frame

template <class T>
T* at(std::uint32_t offset) {
  // The offset is in bytes whatever T is. The result depends on work_mem at the time of the call,
  // so moving the work memory needs a new aacdec_setup.
  return reinterpret_cast<T*>(static_cast<std::uint8_t*>(aacdec_cfg.work_mem) + offset);
}

// The records hold host pointers: they start at the region's first address
// aligned for them (the region has room for the padding).
aacdec_ics_t* ics() {
  auto a = reinterpret_cast<std::uintptr_t>(aacdec_ifc.ics);
  // With an alignment of 8, an address ending in 4 moves up to the next multiple of 8, and one
  // already aligned stays put.
  a = (a + alignof(aacdec_ics_t) - 1) & ~(std::uintptr_t{alignof(aacdec_ics_t)} - 1);
  return reinterpret_cast<aacdec_ics_t*>(a);
}

// Runs at the start of each core_decode call, including the sync steps. It points the channel
// records at their scratch areas, which are addressed from the time buffer, and clears the
// per-unit noise and TNS flags so nothing carries over from the last access unit.
void bind_channels(aacdec_inst_t* inst) {
  std::uint8_t* tb = reinterpret_cast<std::uint8_t*>(inst->time_buf);
  auto* ms = reinterpret_cast<aacdec_ms_mask_t*>(tb + aacdec_work::kMsMask);
  auto* corr = reinterpret_cast<aacdec_corr_noise_t*>(tb + aacdec_work::kCorrNoise);
  std::memset(corr, 0, sizeof *corr);
  for (int c = 0; c < 2; ++c) {
    aacdec_ics_t& ch = inst->ics[c];
    std::uint8_t* s = tb + aacdec_work::kScratch + c * aacdec_work::kScratchStride;
    // Each channel's scratch is laid out by hand: 16 bytes of window exponents, 256 of band
    // exponents, 256 of scale factors, then the code books from byte 528. A longer array needs the
    // later offsets moved as well.
    ch.win_exp = reinterpret_cast<std::int16_t*>(s);
    ch.band_exp = reinterpret_cast<std::int16_t*>(s + 16);
    ch.sf = reinterpret_cast<std::int16_t*>(s + 16 + 256);
    ch.cb = s + 16 + 512;
    ch.spec = aacdec_ifc.spectra + c * 1024;
    // The mask, the correlation record and the noise state are shared by both channels; the
    // spectra, 1024 words each, are not.
    ch.ms = ms;
    ch.corr = corr;
    ch.noise = &aacdec_noise;
    std::memset(ch.pns_flags, 0, sizeof ch.pns_flags);
    ch.pns_energy = 0;
    ch.pns_started = 0;
    ch.tns_present = 0;
  }
}

// Connects the instance to the work memory without allocating. It needs the pointers from
// aacdec_setup, and it writes into that memory, so aacdec_init clears the memory before calling
// it.
void aacdec_open(aacdec_inst_t* inst, std::uint8_t transport) {
  inst->frame_counter = 0;
  inst->transport = transport;
  inst->br = &g_br;
  inst->payloads = &g_payloads;
  inst->time_buf = aacdec_ifc.time_buf;
  inst->info = {};
  inst->info.frame_length = 1024;
  aacdec_crc_init(&inst->crc);
  inst->adif = reinterpret_cast<aacdec_adif_header_t*>(aacdec_ifc.pce);
  for (auto& p : inst->adif->pce) p.present = 0;
  inst->dse = {};
  inst->latm = reinterpret_cast<aacdec_latm_t*>(aacdec_ifc.latm);
  inst->ics = ics();
  // Each channel owns 512 words of overlap; core_decode relies on the same split when it clears
  // channel 1.
  for (int c = 0; c < 2; ++c) aacdec_fb_open(&inst->fb[c], aacdec_ifc.overlap + c * 512);
}

int set_sample_rate(aacdec_inst_t* inst, std::int32_t rate) {
  // The rate is stored even if the search fails. aacdec_init ignores the return value, and
  // frame_header later finds the mismatch between this rate and the table entry.
  inst->info.sample_rate = rate;
  for (int i = 0; i < 16; ++i) {
    // The table has 16 entries, but only the first twelve are accepted as rates.
    if (aacdec_rates[i] == rate && rate != 0 && i < 12) {
      inst->info.sf_index = static_cast<std::int8_t>(i);
      return 0;
    }
  }
  return -1;
}

// Points straight at fields of the caller's record. Some are inputs too: frame_state steers the
// sync steps, and channels still holds the previous frame's count until the core overwrites it.
struct CoreResults {
  std::uint32_t* raw_blocks;
  std::uint8_t* frame_state;
  std::uint32_t* buffer_bytes;
  std::uint32_t* object_type;
  std::uint32_t* frame_samples;
  std::uint32_t* sample_rate;
  std::uint32_t* channels;
  std::uint8_t* channel_mode;
};

// Everything of the access unit before its first element; nonzero stops it.
int frame_header(aacdec_inst_t* inst, const CoreResults& res, bool* header_only) {
  aacdec_bitreader_t* br = inst->br;
  *header_only = false;
  // Transport 0 is raw data, 1 ADIF, 2 ADTS and 3 LOAS/LATM. The last two are walked through
  // frame_state, one step per call, until it reaches 4; only then does a call go past this switch
  // to parse and decode a frame.
  switch (inst->transport) {
    case 0:
      *res.raw_blocks = 1;
      break;
    case 1:
      *res.raw_blocks = 1;
      inst->adts_id = 1;
      break;
    case 2:
      if (*res.frame_state == 0) {
        *header_only = true;
        return aacdec_adts_sync(br, &inst->header_bits, res.frame_state, &inst->adts_id);
      }
      // The sync search ended in state 1. Nothing is decoded yet: the state moves to 4 and the
      // next call parses the header itself.
      if (*res.frame_state == 1) {
        *res.frame_state = 4;
        inst->header_bits = 0;
        *header_only = true;
        return 0;
      }
      inst->reference = br->bits_left;
      if (const int r = aacdec_parse_adts_header(br, &inst->info, &inst->crc, res.raw_blocks); r != 0) return r;
      break;
    case 3:
      if (*res.frame_state == 0) {
        *header_only = true;
        return aacdec_loas_sync(br, &inst->header_bits, res.frame_state);
      }
      if (*res.frame_state == 2) {
        *header_only = true;
        return aacdec_loas_check_frame(br, &inst->header_bits, res.frame_state, res.buffer_bytes, inst->latm);
      }
      // The in-between states only step on: 1 goes to 2, where the frame check runs, and 3 goes to
      // 4, where decoding starts.
      if (*res.frame_state == 1 || *res.frame_state == 3) {
        *res.frame_state = static_cast<std::uint8_t>(*res.frame_state == 1 ? 2 : 4);
        *header_only = true;
        return 0;
      }
      break;
    default:
      break;
  }
  aacdec_pce_t* pce = &inst->adif->pce[0];
  // A program configuration counts only for the access unit that carries it, so the flag is
  // dropped before the elements are read.
  pce->present = 0;
  // ADIF has a single header at the start of the stream. The counter rises only after a call gets
  // past the header, so a header that fails is parsed again on the next call.
  if (inst->transport == 1 && inst->frame_counter == 0) {
    inst->reference = br->bits_left;
    if (const int r = aacdec_parse_adif_header(br, inst->adif, &inst->reference); r != 0) return r;
    inst->info.sf_index = static_cast<std::int8_t>(pce->sf_index);
    inst->info.object_type = pce->object_type;
    inst->info.bit_rate = static_cast<std::int32_t>(inst->adif->bitrate);
    pce->present = 0;
  }
  if (inst->transport == 3) {
    inst->reference = br->bits_left;
    inst->adts_id = 0;
    if (const int r = aacdec_parse_latm_frame(br, inst->latm, &inst->reference); r != 0) return r;
    const aacdec_asc_t& asc = inst->latm->layer[0][0].asc;
    // The LATM configuration counts object types from 1, while the decoder uses the ADTS numbering
    // from 0: AAC LC is 2 there and 1 here.
    inst->info.object_type = asc.object_type - 1;
    inst->info.frame_length = asc.frame_length;
    inst->info.sf_index = static_cast<std::int8_t>(asc.sf_index);
    inst->info.channel_config = asc.channel_config;
    // Remembered so that core_decode can work out how much of the LATM slot the elements used.
    inst->payload_start = br->bits_left;
  }
  // The index may come straight from the stream, so it is checked before it reaches the rate
  // table.
  if (inst->info.sf_index < 0 || inst->info.sf_index >= 12) return static_cast<int>(AACDEC_UNSUPPORTED_FORMAT);
  // A raw stream at a rate outside the twelve has no band tables.
  if (inst->transport == 0 && aacdec_rates[inst->info.sf_index] != inst->info.sample_rate)
    return static_cast<int>(AACDEC_UNSUPPORTED_FORMAT);
  // Framed streams take their rate from the header's index; a raw stream keeps the one the caller
  // configured.
  if (inst->transport != 0) inst->info.sample_rate = aacdec_rates[inst->info.sf_index];
  // Spectra, filter bank output and output layout are all laid out for 1024 samples, so other
  // frame lengths stop here.
  if (inst->info.frame_length != 1024) return static_cast<int>(AACDEC_UNSUPPORTED_FORMAT);
  // A LATM payload need not start on a byte boundary, so aligning there would lose bits.
  if (inst->transport != 3) aacdec_br_byte_align(br, &inst->reference);
  return 0;
}

// One channel element (SCE, CPE or LFE) into the records from `first`.
int channel_element(aacdec_inst_t* inst, int id, int* n) {
  aacdec_bitreader_t* br = inst->br;
  const int need = id == 1 ? 2 : 1;
  int result = 0;
  // There are two channel records. A pair after a single channel would need 1 + 2 = 3, so it is
  // refused before anything is written.
  if (*n + need > 2) {
    inst->frame_ok = 0;
    return static_cast<int>(AACDEC_UNSUPPORTED_FORMAT);
  }
  // Marks a second single-channel element, which lets core_decode report two separate channels
  // (mode 2) apart from a coded pair (mode 1).
  if (*n == 1) inst->second_channel = 1;
  int region = -1;
  if (id != 3 && inst->crc.active != 0) {
    // The region opens before the element is parsed, so that its bits are covered, and is closed
    // below even if decoding fails. If none can be opened, the element is not parsed and a CRC
    // error is returned.
    region = aacdec_crc_begin(&inst->crc, br, 192);
    if (region < 0) inst->frame_ok = 0;
  }
  std::uint8_t tag = 0;
  aacdec_ics_t* ch = &inst->ics[*n];
  if (inst->frame_ok != 0) {
    result = id == 1 ? aacdec_decode_cpe(br, ch, &inst->info, &inst->crc, &tag)
                     : aacdec_decode_sce(br, ch, &inst->info, &tag);
    if (result != 0) inst->frame_ok = 0;
  } else if (region < 0 && id != 3 && inst->crc.active != 0) {
    result = static_cast<int>(AACDEC_CRC_CHECK_ERROR);
  }
  if (region >= 0) aacdec_crc_end(&inst->crc, br, region);
  // An element that the program configuration excludes is still parsed to move the reader on, but
  // the count stays, so the next element reuses its record.
  if (inst->frame_ok != 0 && aacdec_pce_allows(&inst->adif->pce[0], tag) != 0) {
    if (id == 1) {
      aacdec_reconstruct_cpe(ch);
    } else {
      aacdec_reconstruct_sce(ch, *n);
    }
    *n += need;
  }
  return result;
}

// Serves both the sync steps and the real decode. While frame_header reports header_only, it
// returns before any element is read; otherwise it reads elements up to the end mark, settles
// errors and channel count, and runs the filter bank. A bad frame still produces a time signal.
int core_decode(aacdec_inst_t* inst, const CoreResults& res, int frame_ok) {
  aacdec_bitreader_t* br = inst->br;
  bind_channels(inst);
  inst->frame_ok = static_cast<std::uint8_t>(frame_ok);
  inst->second_channel = 0;
  bool header_only = false;
  int result = frame_header(inst, res, &header_only);
  if (header_only || result != 0) return result;

  int n = 0;
  int prev = -1;
  for (;;) {
    // The three-bit element id: 0 single channel, 1 pair, 2 coupling, 3 LFE, 4 data, 5 program
    // configuration, 6 fill, 7 end.
    const int id = static_cast<int>(aacdec_br_read(br, 3));
    // Reading past the input marks the frame bad, which also ends the loop on data with no end
    // mark.
    if (br->bits_left < 0) inst->frame_ok = 0;
    if (id == 7 || inst->frame_ok == 0) break;
    int r = 0;
    switch (id) {
      case 0:
      case 1:
      case 3:
        r = channel_element(inst, id, &n);
        break;
      case 2:
        // Coupling channels are not decoded, and as the element's length is unknown without
        // parsing it, the frame has to stop here.
        r = static_cast<int>(AACDEC_CCE);
        inst->frame_ok = 0;
        break;
      case 4: {
        const int region = inst->crc.active != 0 ? aacdec_crc_begin(&inst->crc, br, 0) : -1;
        if (inst->crc.active != 0 && region < 0) inst->frame_ok = 0;
        aacdec_parse_dse(br, &inst->dse, &inst->reference);
        aacdec_crc_end(&inst->crc, br, region);
        break;
      }
      case 5: {
        const int region = inst->crc.active != 0 ? aacdec_crc_begin(&inst->crc, br, 0) : -1;
        if (inst->crc.active != 0 && region < 0) inst->frame_ok = 0;
        if (aacdec_parse_pce(br, &inst->adif->pce[0], &inst->reference) != 0) inst->frame_ok = 0;
        aacdec_crc_end(&inst->crc, br, region);
        break;
      }
      case 6:
        // The fill parser gets the preceding element's id and collects extension payloads in the
        // list that later feeds the SBR stage.
        aacdec_parse_fill(br, inst->payloads, prev);
        break;
      default:
        break;
    }
    // Keeps the first error; later ones are often only its consequences.
    if (r != 0 && result == 0) result = r;
    prev = id;
  }
  if (br->bits_left < 0) inst->frame_ok = 0;
  if (inst->transport == 3) {
    const aacdec_latm_t* latm = inst->latm;
    // Bits left over in the slot are passed over: with a slot of 800 bits and 790 used, 10 are
    // skipped. If the elements used the whole slot or more, the reader stays where it is.
    const std::int64_t used = static_cast<std::int64_t>(inst->payload_start) - br->bits_left;
    const std::int32_t slot = latm->layer[0][0].mux_slot_bits;
    if (slot > used) aacdec_br_skip(br, static_cast<std::int32_t>(slot - used));
    // Other data never reaches past the valid input.
    if (latm->other_data_present != 0)
      aacdec_br_skip(br, std::clamp(latm->other_data_bits, 0, std::max(br->bits_left, 0)));
  }
  if (inst->crc.active != 0) {
    if (aacdec_crc_check(&inst->crc) != 0) {
      if (result == 0) result = static_cast<int>(AACDEC_CRC_CHECK_ERROR);
      // A checksum mismatch comes after the spectra were rebuilt, so clearing the flag here is
      // what makes the loop below silence them.
      inst->frame_ok = 0;
    }
  }
  // Some steps above only clear frame_ok without giving a code; this makes sure that a bad frame
  // never returns 0.
  if (inst->frame_ok == 0 && result == 0) result = static_cast<int>(AACDEC_DECODE_FRAME_ERROR);
  if (inst->frame_ok != 0 && n == 0) {
    // No channel element: nothing to output from this access unit.
    inst->frame_ok = 0;
    if (result == 0) result = static_cast<int>(AACDEC_DECODE_FRAME_ERROR);
  }
  // A good frame uses the channels it decoded. A bad one keeps the previous frame's count, or 2 if
  // there was none, so an error does not change the output layout.
  std::int32_t channels = static_cast<std::int32_t>(*res.channels);
  if (inst->frame_ok != 0) {
    channels = n;
  } else if (channels == 0) {
    channels = 2;
  }
  if (aacdec_ifc.sbr != nullptr && channels != g_sbr_core_channels) {
    // The core turns stereo (or back) under the SBR stage: channel 1's
    // overlap holds no tail of this stream's second channel.
    std::memset(aacdec_ifc.overlap + 512, 0, 512 * sizeof(std::int32_t));
    inst->fb[1].prev_sequence = ONLY_LONG;
  }
  for (int c = 0; c < channels; ++c) {
    aacdec_ics_t& ch = inst->ics[c];
    // A bad frame goes through the filter bank with a zero spectrum and a long window instead of
    // being skipped. The tail of the previous frame is still played out, and the overlap is ready
    // for the next good frame.
    if (inst->frame_ok == 0) {
      std::memset(ch.spec, 0, 1024 * sizeof(std::int32_t));
      ch.info.window_sequence = ONLY_LONG;
      ch.win_exp[0] = 0;
    }
    // Channel c lands at word c * 1024, the spacing that write_output expects for output without
    // SBR.
    aacdec_filterbank(&inst->fb[c], &ch, inst->time_buf + c * 1024);
  }
  aacdec_br_byte_align(br, &inst->reference);
  *res.object_type = static_cast<std::uint32_t>(inst->info.object_type);
  *res.frame_samples = static_cast<std::uint32_t>(inst->info.frame_length);
  *res.sample_rate = static_cast<std::uint32_t>(inst->info.sample_rate);
  *res.channels = static_cast<std::uint32_t>(channels);
  *res.channel_mode = static_cast<std::uint8_t>(channels == 1 ? 0 : (inst->second_channel == 0 ? 1 : 2));
  // Counts bad frames too, once their header was accepted; the ADIF branch of frame_header depends
  // on this.
  ++inst->frame_counter;
  return result;
}

// A damaged frame may send the reader past the call's buffer: what the call
// reports consumed never exceeds what it was given.
std::uint32_t bytes_used() {
  // Rounds up to whole bytes: 13 bits read count as 2 bytes.
  const auto used = static_cast<std::uint32_t>((g_br.bits_read + 7) / 8);
  return std::min(used, aacdec_cfg.buffer_bytes);
}

// Rounds to the nearest 16-bit value: 0x00018000 becomes 2. The addition has to saturate, since a
// plain one would turn the largest positive samples negative.
std::int16_t round16(std::int32_t x) { return static_cast<std::int16_t>(codec::add_sat(x, 0x8000) >> 16); }

void write_output(std::uint32_t samples, std::uint32_t channels, bool sbr) {
  const std::int32_t* tb = aacdec_ifc.time_buf;
  // The second channel starts at 2048 after the SBR stage and at 1024 straight from the core, so
  // the flag must match what last wrote the time buffer.
  const std::uint32_t second = sbr ? 2048 : 1024;
  for (std::uint32_t i = 0; i < samples; ++i) {
    std::int32_t x = tb[i];
    // Mono is copied to both halves of the output pair, so each output entry is a stereo sample.
    std::int32_t y = channels == 2 ? tb[second + i] : x;
    if (!sbr) {
      // Core output is doubled before rounding, while SBR output is taken as it is.
      x = codec::double_sat(x);
      y = codec::double_sat(y);
    }
    aacdec_cfg.output[i] = codec::pair_make(round16(x), round16(y));
  }
  aacdec_cfg.output_ready = 1;
  ++aacdec_cfg.frames_decoded;
}

}  // namespace

// Call it once work_mem is set and before aacdec_init, which uses the pointers made here. It also
// clears the error, and aacdec_init opens the decoder only when that is 0.
void aacdec_setup(void) {
  aac_dec::audio_codec_cfg_t& c = aacdec_cfg;
  codec_version_set(&c.version, "1391", CODEC_REPOSITORY_ROOT "AAC_DEC/ARM_9");
  c.mono_output = 0;
  c.mono_core = 1;
  c.sbr_downsampled = 0;
  c.error = 0;
  c.frames_decoded = 0;
  aacdec_ifc.sbr = nullptr;
  aacdec_ifc.inst = &g_inst;
  aacdec_ifc.br = &g_br;
  aacdec_ifc.time_buf = at<std::int32_t>(aacdec_work::kTime);
  aacdec_ifc.latm = at<std::uint8_t>(aacdec_work::kLatm);
  aacdec_ifc.spectra = at<std::int32_t>(aacdec_work::kSpectra);
  aacdec_ifc.sbr_a = at<std::uint8_t>(aacdec_work::kSbrA);
  aacdec_ifc.sbr_b = at<std::uint8_t>(aacdec_work::kSbrB);
  aacdec_ifc.overlap = at<std::int32_t>(aacdec_work::kOverlap);
  aacdec_ifc.pce = at<std::uint8_t>(aacdec_work::kPce);
  aacdec_ifc.sbr_c = at<std::uint8_t>(aacdec_work::kSbrC);
  aacdec_ifc.ics = at<std::uint8_t>(aacdec_work::kIcs);
  aacdec_tables();
}

void aacdec_init(void) {
  aac_dec::audio_codec_cfg_t& c = aacdec_cfg;
  // Clears 64 KiB, which work_mem must provide. It has to come before aacdec_open, which writes
  // its starting state into the same memory.
  std::memset(c.work_mem, 0, 0x10000);
  if (c.error == 0) {
    aacdec_open(&g_inst, static_cast<std::uint8_t>(c.transport));
    aacdec_ifc.inst = &g_inst;
    // Only raw data needs the caller's rate; the other transports carry it in their headers.
    if (c.transport == 0) set_sample_rate(&g_inst, static_cast<std::int32_t>(c.configured_rate));
  }
  c.error = 0;
  c.raw_blocks = 0;
  c.frame_state = 0;
  // Forgets any open SBR stage, since its memory was just cleared. The next SBR payload opens a
  // new one.
  aacdec_ifc.sbr = nullptr;
}

void aacdec_bitstream_init(void) {
  aacdec_br_init(&g_br, aacdec_cfg.input, static_cast<std::int32_t>(aacdec_cfg.buffer_bytes * 8));
  // The reader is set up over the whole buffer, but the end of data is judged by input_bytes: 600
  // valid bytes give 4800 bits, however large the buffer is.
  g_br.bits_left = static_cast<std::int32_t>(aacdec_cfg.input_bytes * 8);
}

void aacdec_decode_frame(void) {
  aac_dec::audio_codec_cfg_t& c = aacdec_cfg;
  aacdec_inst_t* inst = &g_inst;
  const CoreResults res{&c.raw_blocks,  &c.frame_state, &c.buffer_bytes, &c.object_type_index,
                        &c.frame_samples, &c.sample_rate, &c.channels,    &c.channel_mode};
  // Raw and ADIF streams have no sync word, so they start in state 4 and skip the search loop.
  c.frame_state = static_cast<std::uint8_t>(c.transport <= 1 ? 4 : 0);
  c.output_ready = 0;
  c.error = 0;
  while (c.frame_state != 4) {
    // Each pass makes one sync step. This check ends the search when no frame start turns up in
    // the remaining input.
    if (g_br.bits_left <= 16) {
      c.error = AACDEC_ADTS_SYNCWORD_ERROR;
      ++c.error_count;
      c.bytes_consumed = bytes_used();
      return;
    }
    const int r = core_decode(inst, res, 1);
    if (r != 0) {
      c.error = static_cast<std::uint32_t>(r);
      ++c.error_count;
      c.frame_state = 4;
      c.bytes_consumed = bytes_used();
      return;
    }
    if (c.frame_state == AACDEC_LOAS_SKIPPED) {
      // Bytes passed over without a frame to decode: no output, no error.
      c.frame_state = 4;
      c.bytes_consumed = bytes_used();
      return;
    }
  }
  const std::uint32_t channels_before = c.channels;
  // A marker larger than a core frame. The core replaces it with 1024 only when it gets past the
  // header, so a value still above 1024 after a failure means that no results were written.
  c.frame_samples = 4096;
  // Must be emptied before decoding, as the count afterwards tells whether this frame brought SBR
  // data.
  g_payloads.count = 0;
  c.raw_blocks = 0;
  int core_ok = 1;
  const int r = core_decode(inst, res, 1);
  if (r != 0) {
    ++c.error_count;
    const bool header_level = r == static_cast<int>(AACDEC_ADTS_SYNC_ERROR) ||
                              r == static_cast<int>(AACDEC_LOAS_SYNC_ERROR) ||
                              r == static_cast<int>(AACDEC_ADTS_SYNCWORD_ERROR) ||
                              r == static_cast<int>(AACDEC_LOAS_SYNCWORD_ERROR);
    // Without framing, or without a sync word, there is no frame to conceal, so the call ends with
    // an error and no output. Other ADTS and LOAS failures go on with silence fed to the filter
    // bank; they raise error_count but leave error at 0.
    if (c.transport <= 1 || header_level) {
      c.frame_state = 4;
      c.error = static_cast<std::uint32_t>(r);
      c.bytes_consumed = bytes_used();
      return;
    }
    core_ok = 0;
    if (c.frame_samples > 1024) {
      // A header-level failure left no frame: mute one core frame at most.
      c.frame_samples = 1024;
      c.channels = channels_before == 0 ? 2 : channels_before;
      // Two channels of 1024 words, the whole area that write_output reads for one core frame.
      std::memset(aacdec_ifc.time_buf, 0, 2048 * sizeof(std::int32_t));
    }
  }
  bool sbr_out = false;
  // A core whose channel count changes keeps the open SBR stage: both of its
  // channels were opened, its kernels hold, and PS keeps its own state.
  if (aacdec_ifc.sbr != nullptr || g_payloads.count != 0) {
    // The stage opens at the first frame with a payload and then runs for frames without one too.
    // Its mono setting is fixed by the channel count at that moment.
    if (aacdec_ifc.sbr == nullptr) {
      c.mono_core = c.channels == 1 ? 1 : 0;
      aacdec_ifc.sbr = aacdec_sbr_ops.open(static_cast<std::int32_t>(c.sample_rate), static_cast<std::int32_t>(c.frame_samples),
                                   c.sbr_downsampled, static_cast<std::int32_t>(c.mono_core));
      g_sbr_core_channels = static_cast<std::uint8_t>(c.channels);
    }
    if (aacdec_ifc.sbr != nullptr) {
      // Recorded for the next core_decode, which compares it with its own channel count to notice
      // a switch between mono and stereo.
      g_sbr_core_channels = static_cast<std::uint8_t>(c.channels);
      auto channels = static_cast<std::int32_t>(c.channels);
      if (aacdec_sbr_ops.decode_frame(aacdec_ifc.sbr, &g_payloads, aacdec_ifc.time_buf, &channels, c.sbr_downsampled,
                              static_cast<std::int32_t>(c.mono_output), core_ok) != 0) {
        // A failed stage is dropped, and this frame is written with the core's sample count and
        // layout. The next frame with a payload opens a new stage.
        aacdec_ifc.sbr = nullptr;
      } else {
        // The stage may return more channels than it got, as when PS makes two from a mono core;
        // mono output overrides that.
        c.channels = static_cast<std::uint32_t>(c.mono_output != 0 ? 1 : channels);
        if (c.sbr_downsampled == 0) {
          // Full-rate SBR doubles both values: 1024 samples at 24000 become 2048 at 48000.
          // Downsampled SBR leaves them as the core reported them.
          c.frame_samples *= 2;
          c.sample_rate *= 2;
        }
        sbr_out = true;
      }
    }
  }
  write_output(c.frame_samples, c.channels, sbr_out);
  if (c.frames_decoded > 0) {
    switch (c.transport) {
      case 0:
        c.stream_version = 0;
        c.latm_object_type = 0;
        break;
      case 1:
        c.stream_version = 1;
        c.latm_object_type = 0;
        break;
      case 2:
        c.stream_version = inst->adts_id;
        c.latm_object_type = 0;
        break;
      case 3:
        c.stream_version = 0;
        // This is the type as the stream numbers it, one higher than the object_type_index the
        // core reports.
        c.latm_object_type = static_cast<std::uint32_t>(inst->latm->layer[0][0].asc.object_type);
        break;
      default:
        c.stream_version = 15;
        c.latm_object_type = 0;
        break;
    }
    if (sbr_out) {
      // A mono core with two output channels can only come from the SBR stage's PS, which gets its
      // own mode and kind.
      if (c.channel_mode == 0 && c.channels == 2) {
        c.channel_mode = 3;
        c.output_kind = 3;
      } else {
        c.output_kind = 1;
      }
      c.core_rate = c.sample_rate / 2;
    } else {
      c.output_kind = 0;
      c.core_rate = c.sample_rate;
    }
  }
  c.bytes_consumed = bytes_used();
}

// Returns the decoder to its state at program start. The configuration goes too, work_mem
// included, so the caller must fill it in again and run aacdec_setup and aacdec_init before
// decoding. The work memory itself is not cleared here.
void aacdec_reset_static(void) {
  aacdec_cfg = {};
  aacdec_noise = {0, 0};
  g_inst = {};
  g_br = {};
  g_payloads = {};
  g_sbr_core_channels = 0;
  aacdec_ifc = {};
  aacdec_sbr_ops = {sbrdec_open, sbrdec_decode_frame};
  sbrdec_reset_static();
}
