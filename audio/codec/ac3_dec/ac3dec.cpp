// AC3_DEC entries and frame level: sync search, byte order, header and CRC
// checks, frame copy, the block loop and the PCM output; the core's command
// interface and the header parse.
#include <cmath>
#include <cstring>

#include "ac3dec_internal.h"

// Decodes one AC-3 frame per call from the caller's byte buffer into interleaved PCM, with
// settings, input and results exchanged through ac3dec_cfg. ac3dec_setup has to run first: it
// builds the tables, divides the work memory and copies the range-limited settings into the shared
// state st. ac3dec_decode_frame then finds the sync word, parses the header, gathers the frame as
// 16-bit words and decodes six blocks, passing the header, CRC and block steps through ac3dec_core
// as numbered commands. bytes_consumed tells the caller how far to advance its input, even when no
// frame came out.
ac3_dec::audio_codec_cfg_t ac3dec_cfg;

namespace ac3d {

State st;
const ac3dec_block_params_t* cur_params = nullptr;

std::array<std::int32_t, 256> window;
std::array<std::int32_t, 128> pre_cos, pre_sin;
std::array<std::int32_t, 64> pre_cos_s, pre_sin_s;
std::array<std::int32_t, 64> fft_cos, fft_sin;
std::array<std::int32_t, 31> cpl_corr_t;
std::array<std::int8_t, 32> dialnorm_e;
std::array<std::int32_t, 32> dialnorm_m;

namespace {

// Kilobits per second, indexed by frmsizecod >> 1: two neighbouring codes share a rate, so the 19
// entries serve codes 0..37.
constexpr std::uint16_t kBitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                         192, 224, 256, 320, 384, 448, 512, 576, 640};

// Converts to Q31 with rounding. +1.0 would be 2^31, which does not fit, so it saturates to
// 0x7FFFFFFF; fft_cos[0] and the unity dialnorm gains rely on this.
std::int32_t q31(double v) {
  const double s = std::round(v * 2147483648.0);
  return s >= 2147483647.0 ? 0x7FFFFFFF : (s <= -2147483648.0 ? INT32_MIN : static_cast<std::int32_t>(s));
}


bool tables_built = false;

}  // namespace

void tables_init() {
  if (tables_built) return;
  window = ac3::window();
  constexpr double kPi = 3.14159265358979323846;
  // Twiddles of the long inverse transform, 128 points at a step of 8/4096 of a turn, offset by
  // 1/4096.
  for (int k = 0; k < 128; ++k) {
    const double a = 2.0 * kPi * (8.0 * k + 1.0) / 4096.0;
    pre_cos[k] = q31(-std::cos(a));
    pre_sin[k] = q31(-std::sin(a));
  }
  // The short transform has half the points, hence the divisor 2048; the FFT twiddles cover half a
  // turn of a 128-point circle.
  for (int k = 0; k < 64; ++k) {
    const double a = 2.0 * kPi * (8.0 * k + 1.0) / 2048.0;
    pre_cos_s[k] = q31(-std::cos(a));
    pre_sin_s[k] = q31(-std::sin(a));
    fft_cos[k] = q31(std::cos(2.0 * kPi * k / 128.0));
    fft_sin[k] = q31(std::sin(2.0 * kPi * k / 128.0));
  }
  // Gains from 2^-0.75 downwards in steps of a twelfth of an octave: entry 0 is about 0.595, entry
  // 12 half of that.
  for (int e = 0; e < 31; ++e) cpl_corr_t[e] = q31(std::exp2(-0.75 - e / 12.0));
  // Code 0 gets unity gain, the same as code 31.
  dialnorm_e[0] = 0;
  dialnorm_m[0] = 0x7FFFFFFF;
  for (int d = 1; d < 32; ++d) {
    const int num = d - 31;  // gain 2^(num / 6), held as 2^e x m with m <= 1
    // Dividing the negated value truncates towards zero, which keeps m above 0.5 and at most 1.
    // For d = 20: num = -11, e = -1, m = 2^(-5/6), about 0.561.
    const int e = -((-num) / 6);
    dialnorm_e[d] = static_cast<std::int8_t>(e);
    dialnorm_m[d] = q31(std::exp2(num / 6.0 - e));
  }
  tables_built = true;
}

// syncinfo and bsi in standard order, from the sync word on.
void parse_bsi(BitReader& br, Bsi& b) {
  // Fields absent from this stream must read as their defaults, not as the last frame's values.
  // The reset also covers frame_words, so parse_header sets that after this call.
  const Bsi keep_defaults{};
  b = keep_defaults;
  br.read(16);  // sync word, checked by the caller
  br.read(16);  // crc1
  b.fscod = br.read(2);
  b.frmsizecod = br.read(6);
  b.bsid = br.read(5);
  b.bsmod = br.read(3);
  b.acmod = br.read(3);
  // The centre mix level is present for modes with three front channels: acmod 3, 5 and 7.
  if ((b.acmod & 1) != 0 && b.acmod != 1) b.cmixlev = br.read(2);
  if ((b.acmod & 4) != 0) b.surmixlev = br.read(2);
  if (b.acmod == 2) b.dsurmod = br.read(2);
  b.lfeon = br.read(1);
  b.dialnorm = br.read(5);
  b.compre = br.read(1);
  if (b.compre != 0) b.compr = br.read(8);
  b.langcode = br.read(1);
  if (b.langcode != 0) b.langcod = br.read(8);
  b.audprodie = br.read(1);
  if (b.audprodie != 0) {
    b.mixlevel = br.read(5);
    b.roomtyp = br.read(2);
  }
  // Mode 0 is two independent mono programmes, so the second one repeats the dialnorm,
  // compression, language and production fields.
  if (b.acmod == 0) {
    b.dialnorm2 = br.read(5);
    b.compr2e = br.read(1);
    if (b.compr2e != 0) b.compr2 = br.read(8);
    b.langcod2e = br.read(1);
    if (b.langcod2e != 0) b.langcod2 = br.read(8);
    b.audprodi2e = br.read(1);
    if (b.audprodi2e != 0) {
      b.mixlevel2 = br.read(5);
      b.roomtyp2 = br.read(2);
    }
  }
  b.copyrightb = br.read(1);
  b.origbs = br.read(1);
  // The alternate syntax puts two optional 14-bit groups where the other streams carry their time
  // codes, so both branches use up the same number of bits.
  if (b.bsid == 6) {
    b.xbsi1e = br.read(1);
    if (b.xbsi1e != 0) {
      if (b.acmod >= 3) {
        b.dmixmod = br.read(2);
        b.ltrtcmixlev = br.read(3);
        b.ltrtsurmixlev = br.read(3);
        b.lorocmixlev = br.read(3);
        b.lorosurmixlev = br.read(3);
      } else {
        // The five mix fields above add up to 2 + 4 x 3 = 14 bits; skipping as many keeps the
        // reader aligned for what follows.
        br.skip(14);
      }
    }
    b.xbsi2e = br.read(1);
    if (b.xbsi2e != 0) {
      if (b.acmod >= 6) b.dsurexmod = br.read(2);
      else br.skip(2);
      if (b.acmod == 2) b.dheadphonmod = br.read(2);
      else br.skip(2);
      b.adconvtyp = br.read(1);
      b.xbsi2 = br.read(8);
      b.encinfo = br.read(1);
    }
  } else {
    b.timecod1e = br.read(1);
    if (b.timecod1e != 0) b.timecod1 = br.read(14);
    b.timecod2e = br.read(1);
    if (b.timecod2e != 0) b.timecod2 = br.read(14);
  }
  b.addbsie = br.read(1);
  if (b.addbsie != 0) {
    const unsigned addbsil = br.read(6);
    st.warnings |= 0x10;
    // The length is coded less one, in bytes: a value of 0 skips 8 bits, 63 skips 512.
    br.skip(static_cast<std::int32_t>((addbsil + 1) * 8));
  }
  b.karaoke = (b.acmod >= 2 && b.bsmod == 7) ? 1 : 0;
  b.rate_shift = b.bsid == 9 ? 1 : (b.bsid == 10 ? 2 : 0);
  if (b.xbsi1e != 0) {
    // Surround levels 0..2 are raised to 3, so the users of these fields see codes 3..7.
    if (b.ltrtsurmixlev < 3) b.ltrtsurmixlev = 3;
    if (b.lorosurmixlev < 3) b.lorosurmixlev = 3;
  }
}

namespace {

// Result of the latest header parse. Command 1 returns a pointer to it, so the next parse
// overwrites what an earlier caller still holds.
ac3dec_stream_info_t g_info;

unsigned parse_header(const std::uint16_t* frame) {
  Bsi& b = st.bsi;
  BitReader br;
  std::uint32_t scratch = 0;
  br.start(frame, 10, &scratch);  // the first 20 bytes
  const bool sync = frame[0] == 0x0B77;
  parse_bsi(br, b);
  st.errors |= scratch;
  unsigned status = 0;
  // The first failing test decides the code: a missing sync word hides a bad bsid, which hides a
  // bad sample rate, which hides a bad frame size.
  if (!sync) status = 1;
  else if (b.bsid > 10) status = 4;
  else if (b.fscod == 3) status = 2;
  else if (b.frmsizecod >= 38) status = 3;
  // A rejected header gives a frame size of 0, which also makes the CRC length in w[3] zero.
  b.frame_words = status == 0 ? ac3_frame_words(b.fscod, b.frmsizecod) : 0;
  const unsigned fs = b.frame_words;
  auto& w = g_info.w;
  std::memset(w, 0, sizeof w);
  w[0] = 10;
  w[1] = static_cast<std::uint16_t>(b.fscod << 14 | (b.frmsizecod & 0x3F) << 8 | b.rate_shift << 4 | b.lfeon << 3 | b.acmod);
  w[2] = static_cast<std::uint16_t>(fs);
  // Words from word 1 up to the 5/8 point of the frame, the span of the first CRC. For 384 words:
  // 48 + 192 - 1 = 239, that is words 1..239.
  w[3] = static_cast<std::uint16_t>(fs == 0 ? 0 : (fs >> 3) + (fs >> 1) - 1);
  w[4] = static_cast<std::uint16_t>(b.bsid << 11 | b.bsmod << 8 | b.cmixlev << 6 | b.surmixlev << 4 | b.dsurmod << 2 |
                                    b.copyrightb << 1 | b.origbs);
  w[5] = static_cast<std::uint16_t>(b.dialnorm | b.dialnorm2 << 8);
  w[6] = static_cast<std::uint16_t>(b.langcod | b.langcod2 << 8);
  w[7] = static_cast<std::uint16_t>(b.audprodi2e << 15 | b.roomtyp2 << 13 | b.mixlevel2 << 8 | b.audprodie << 7 |
                                    b.roomtyp << 5 | b.mixlevel);
  if (b.bsid == 6) {
    w[8] = static_cast<std::uint16_t>(b.xbsi1e << 14 | b.dmixmod << 12 | b.ltrtcmixlev << 9 | b.ltrtsurmixlev << 6 |
                                      b.lorocmixlev << 3 | b.lorosurmixlev);
    w[9] = static_cast<std::uint16_t>(b.xbsi2e << 14 | b.dsurexmod << 12 | b.dheadphonmod << 10 | b.adconvtyp << 9 |
                                      b.xbsi2 << 1 | b.encinfo);
  } else {
    w[8] = static_cast<std::uint16_t>(b.timecod1e << 14 | b.timecod1);
    w[9] = static_cast<std::uint16_t>(b.timecod2e << 14 | b.timecod2);
  }
  return status;
}


void copy_info() {
  const Bsi& b = st.bsi;
  auto& s = ac3dec_cfg.stream_info;
  const unsigned v[13] = {b.bsid,     b.bsmod,     b.cmixlev,  b.surmixlev, b.dsurmod,    b.dialnorm, b.langcod,
                          b.lfeon,    b.audprodie, b.mixlevel, b.roomtyp,   b.copyrightb, b.origbs};
  for (int i = 0; i < 13; ++i) s[i] = v[i];
}

// Entry k is the plane, and so the interleave position, that decoder channel k is written to. Each
// row is a permutation, so no two channels share a plane. With 2 outputs just planes 0 and 1 are
// sent out: row 0 sends channels 0 and 2, row 1 channels 3 and 4.
constexpr std::uint8_t kOrderMaps[2][3][6] = {
    {{0, 4, 1, 2, 3, 5}, {2, 4, 3, 0, 1, 5}, {2, 0, 3, 4, 5, 1}},   // 2 output channels
    {{0, 2, 3, 1, 4, 5}, {1, 2, 4, 0, 3, 5}, {2, 0, 5, 1, 4, 3}}};  // 6 output channels

// Indexed by karaoke_mode 0..3; mode 4 passes no row at all.
constexpr std::int16_t kKaraokeRows[4][6] = {
    {0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 1, 0}, {1, 1, 1, -1, 1, 0}};
constexpr std::uint16_t kSix[6] = {6, 6, 6, 6, 6, 6};
constexpr std::uint16_t kZero[6] = {0, 0, 0, 0, 0, 0};

// Pairs exchanged when the stream's words arrive byte-swapped in memory.
void copy_words(std::uint16_t* dst, const std::uint8_t* src, std::size_t bytes) {
  // The loop takes whole pairs, so an odd last byte is dropped.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const std::uint8_t a = src[i], b = src[i + 1];
    // Frame buffer words are native little-endian, the first reading 0x0B77.
    dst[i / 2] = st.byte_order == 0 ? static_cast<std::uint16_t>(a | b << 8) : static_cast<std::uint16_t>(b | a << 8);
  }
}

}  // namespace

}  // namespace ac3d

using namespace ac3d;

std::uint16_t ac3_frame_words(unsigned fscod, unsigned frmsizecod) {
  // Zero marks codes without a frame size; the limit of 37 also keeps the index into kBitRates in
  // range.
  if (fscod > 2 || frmsizecod > 37) return 0;
  const unsigned kbps = kBitRates[frmsizecod >> 1];
  // A frame is 1536 samples, so at 48 kHz it lasts 32 ms: kbps x 32 / 16 words. At 32 kHz it lasts
  // 48 ms, giving kbps x 3.
  if (fscod == 0) return static_cast<std::uint16_t>(kbps * 2);
  if (fscod == 2) return static_cast<std::uint16_t>(kbps * 3);
  // At 44.1 kHz the size is not whole, so the odd code of each pair adds one word: 64 kbit/s gives
  // 139 or 140. The largest product, 640 x 1536000, still fits in 32 bits.
  return static_cast<std::uint16_t>(kbps * 1536000u / 44100u / 16u + (frmsizecod & 1));
}

void ac3dec_setup(void) {
  auto& c = ac3dec_cfg;
  codec_version_set(&c.version, "1393", CODEC_REPOSITORY_ROOT "AC3_DEC/ARM_9");
  tables_init();
  // The caller's work_mem must already be set and hold every area laid out below. The first 3840
  // bytes take the largest frame, 640 kbit/s at 32 kHz: 1920 words.
  auto* base = static_cast<std::uint8_t*>(c.work_mem);
  st.frame = reinterpret_cast<std::uint16_t*>(base);
  // Six planes of 256 samples, 4 bytes each, make 6144 bytes. The coefficients below take as much
  // again, and the overlaps 128 values per channel.
  st.planes = reinterpret_cast<std::int32_t*>(base + 3840);
  for (int k = 0; k < 6; ++k) {
    st.coef[k] = reinterpret_cast<std::int32_t*>(base + 3840 + 6144 + 1024 * k);
    st.overlap[k] = reinterpret_cast<std::int32_t*>(base + 3840 + 6144 + 6144 + 512 * k);
  }
  // Block work areas (2 x 2532) then three channel scratch areas of 1024.
  st.chan_y = reinterpret_cast<std::int32_t*>(base + 3840 + 6144 * 2 + 3072 + 2532 * 2);
  st.fft = reinterpret_cast<std::int32_t*>(base + 3840 + 6144 * 2 + 3072 + 2532 * 2 + 1024);
  st.errors = 0;
  st.warnings = 0;
  c.fatal_errors = 0;
  c.warnings = 0;
  std::memset(st.planes, 0, 6144);
  // Settings out of range are replaced, not reported. The limits also keep each value inside its
  // bit field when ac3dec_decode_frame packs them into bp.settings.
  st.karaoke_mode = c.karaoke_mode > 4 ? 3 : c.karaoke_mode;
  st.compression_mode = c.compression_mode > 3 ? 0 : c.compression_mode;
  st.stereo_mode = c.stereo_mode > 2 ? 0 : c.stereo_mode;
  st.dualmono_mode = c.dualmono_mode > 3 ? 0 : c.dualmono_mode;
  st.output_mode = c.output_mode > 7 ? 7 : c.output_mode;
  st.lfe_output = c.lfe_output > 1 ? 1 : c.lfe_output;
  const unsigned order = c.channel_order > 2 ? 0 : c.channel_order;
  // Zero selects 16-bit output; 1..24 selects 32-bit samples with that many significant bits.
  st.pcm_bits = c.pcm_bits > 24 ? 24 : c.pcm_bits;
  st.output_channels = (c.output_channels >= 1 && c.output_channels <= 6) ? c.output_channels : 2;
  st.boost_scale = c.boost_scale < 0 ? 0 : c.boost_scale;
  st.cut_scale = c.cut_scale < 0 ? 0 : c.cut_scale;
  // The audio decode service never sets the scale: its zero is unity, not
  // silence.
  st.pcm_scale = c.pcm_scale <= 0 ? 0x7FFFFFFF : c.pcm_scale;
  st.byte_order = c.byte_order > 1 ? 0 : c.byte_order;
  // The sync word as its two bytes lie in the input: 0x0B 0x77 for byte order 1, swapped for 0.
  st.sync0 = st.byte_order == 1 ? 0x0B : 0x77;
  st.sync1 = st.byte_order == 1 ? 0x77 : 0x0B;
  if (st.output_channels == 6 || st.output_channels == 2) {
    const auto& m = kOrderMaps[st.output_channels == 6 ? 1 : 0][order];
    for (int k = 0; k < 6; ++k) st.map[k] = m[k];
  }
  // The service never calls reset: the first block after set-up starts
  // from cleared overlap, as after a reset.
  st.first_block = true;
}

void ac3dec_init(void) {}

// Just marks the next block as the first; settings, tables and error flags stay as they are.
void ac3dec_reset(void) { ac3dec_core(0, nullptr); }

ac3dec_core_result_t ac3dec_core(std::uint32_t command_word, const void* params) {
  // The high half is the command's argument: the CRC's starting value for command 2, the CRC
  // failure flag for command 3.
  const unsigned cmd = command_word & 0xFFFF, arg = command_word >> 16;
  switch (cmd) {
    case 0:
      st.first_block = true;
      return {0x0701, 0, nullptr};
    case 1: {
      const auto* p = static_cast<const ac3dec_header_params_t*>(params);
      return {0x0701, parse_header(p->frame), &g_info};
    }
    case 2: {
      const auto* p = static_cast<const ac3dec_crc_params_t*>(params);
      return {0x0701, ac3::crc16(p->first, p->words, static_cast<std::uint16_t>(arg)), nullptr};
    }
    case 3: {
      const auto* p = static_cast<const ac3dec_block_params_t*>(params);
      return {0x0701, decode_block(*p, arg), nullptr};
    }
    default:
      // An unknown command changes nothing and returns a status of all ones.
      return {0x0701, 0xFFFFFFFFu, nullptr};
  }
}

void ac3dec_decode_frame(void) {
  auto& c = ac3dec_cfg;
  st.errors = 0;
  st.warnings = 0;
  c.fatal_errors = 0;
  c.warnings = 0;
  c.bytes_consumed = 0;
  const unsigned size = c.input_size;
  // The header parse needs 20 bytes; with fewer, nothing is consumed and more input is requested.
  if (size < 20) {
    c.need_more = 1;
    c.frame_decoded = 0;
    c.header_status = 0;
    return;
  }
  // Without a sync word all but the last byte is consumed, since that byte may be the first half
  // of a sync word continued in the next input.
  unsigned at = size - 1;
  for (unsigned i = 0; i + 1 < size; ++i) {
    if (c.input[i] == st.sync0 && c.input[i + 1] == st.sync1) {
      at = i;
      break;
    }
  }
  c.bytes_consumed = at;
  if (size - at < 20) {
    c.frame_decoded = 0;
    c.header_status = 0;
    return;
  }
  // Just the header bytes are copied at first, because the frame size comes from parsing them.
  copy_words(st.frame, c.input + at, 20);
  const ac3dec_header_params_t hp{5, st.frame, {0, 0, 0}};
  const ac3dec_core_result_t h = ac3dec_core(1, &hp);
  const auto* info = static_cast<const ac3dec_stream_info_t*>(h.pointer);
  // Runs before the status test, so stream_info also shows the fields of a rejected header.
  copy_info();
  c.header_status = static_cast<std::uint8_t>(h.status);
  if (h.status != 0) {
    c.frame_decoded = 0;
    // Steps past this sync word; otherwise the next call would find the same bad header again.
    c.bytes_consumed += 2;
    return;
  }
  const unsigned fs = info->w[2], crc_last = info->w[3];
  // For an incomplete frame bytes_consumed stops at the sync word, so the caller can offer the
  // frame again from its start once more data has arrived.
  if (size - at < 2 * fs) {
    c.frame_decoded = 0;
    return;
  }
  c.need_more = 0;
  copy_words(st.frame + 10, c.input + at + 20, 2 * fs - 20);

  std::int32_t* plane_ptr[6];
  // The channel order is applied here, by choosing the plane each channel is decoded into; the
  // output loop then reads the planes in plain sequence.
  for (int k = 0; k < 6; ++k) plane_ptr[k] = st.planes + 256 * st.map[k];
  ac3dec_block_params_t bp{};
  bp.count = 17;
  bp.frame = st.frame;
  bp.planes = plane_ptr;
  bp.channel_six = kSix;
  bp.channel_zero = kZero;
  bp.settings = static_cast<std::uint16_t>(st.compression_mode << 12 | st.stereo_mode << 10 | st.dualmono_mode << 8 |
                                           st.lfe_output << 3 | st.output_mode);
  bp.cut_scale = st.cut_scale;
  bp.boost_scale = st.boost_scale;
  bp.pcm_scale = st.pcm_scale;
  bp.repeat_limit = 0;
  bp.user_matrix = nullptr;
  bp.karaoke_row = st.karaoke_mode < 4 ? kKaraokeRows[st.karaoke_mode] : nullptr;
  bp.byte_order = static_cast<std::uint16_t>(st.byte_order);

  // Stays set for the rest of the frame: a failure in the first part marks all six blocks, one in
  // the second part marks blocks 2..5.
  unsigned crc_failed = 0;
  auto* out16 = static_cast<std::int16_t*>(c.output);
  auto* out32 = static_cast<std::int32_t*>(c.output);
  std::size_t o = 0;
  const unsigned nout = st.output_channels;
  for (unsigned blk = 0; blk < 6; ++blk) {
    // The frame has two CRC spans. The first 5/8 holds blocks 0 and 1, so the rest is checked just
    // before block 2 needs it.
    if (blk == 0 || blk == 2) {
      ac3dec_crc_params_t cp{6, nullptr, {0, 0, 0}, 0};
      if (blk == 0) {
        cp.first = st.frame + 1;
        cp.words = static_cast<std::uint16_t>(crc_last);
      } else {
        // Continues right after the first span: with 384 words and crc_last = 239 it starts at
        // word 240 and covers the remaining 144.
        cp.first = st.frame + crc_last + 1;
        cp.words = static_cast<std::uint16_t>(fs - crc_last - 1);
      }
      // The span includes its own check word, so an intact one leaves a remainder of 0.
      if (ac3dec_core(2, &cp).status != 0) crc_failed = 1;
    }
    bp.block = static_cast<std::uint16_t>(blk);
    // The block is requested even after a CRC failure, with the flag in the high half, so the
    // output still gets its 6 x 256 samples per channel.
    ac3dec_core(3u | crc_failed << 16, &bp);
    c.fatal_errors = st.errors;
    c.warnings = st.warnings;
    for (unsigned s = 0; s < 256; ++s) {
      for (unsigned p = 0; p < nout; ++p) {
        const std::int32_t v = st.planes[256 * p + s];
        if (st.pcm_bits == 0) {
          // Adds half a step before the shift to round; saturation stops a peak near 0x7FFFFFFF
          // from wrapping to a negative sample.
          out16[o++] = static_cast<std::int16_t>(codec::add_sat(v, 0x8000) >> 16);
        } else {
          const unsigned bits = st.pcm_bits;
          const std::int32_t r = codec::add_sat(v, static_cast<std::int32_t>(1u << (31 - bits))) >> (32 - bits);
          // Rounds to the wanted bits, then aligns them to the top of a 24-bit sample: for 20
          // bits, 0x12345678 becomes 0x12345 and then 0x123450. The shift is done unsigned because
          // r may be negative.
          out32[o++] = static_cast<std::int32_t>(static_cast<std::uint32_t>(r) << (24 - bits));
        }
      }
    }
  }
  // Added to the offset of the sync word, so skipped bytes and the frame are consumed together.
  c.bytes_consumed += 2 * fs;
  static constexpr std::uint32_t kRates[3] = {48000, 44100, 32000};
  // The index stays in 0..2 because parse_header rejects fscod 3.
  c.sample_rate = kRates[st.bsi.fscod];
  c.frame_decoded = 1;
  ++c.frame_count;
}
