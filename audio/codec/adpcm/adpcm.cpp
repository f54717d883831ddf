// IMA ADPCM block decoder and encoder (ADPCM_DEC, ADPCM_ENC).
#include "codec/adpcm.h"

// Decodes and encodes one IMA ADPCM block per call, with parameters, buffers and results all
// passed through two global configuration objects. A block starts with one header word per coded
// channel, whose predictor doubles as the first output sample, so n samples need n - 1 codes. The
// codes follow as 32-bit words of eight, the left and right words alternating in stereo. Samples
// on the PCM side are left/right pairs, one per word, in mono too.
adpcm_dec::audio_codec_cfg_t adpcmdec_cfg;
adpcm_enc::audio_codec_cfg_t adpcmenc_cfg;

void adpcmdec_setup(void) {
  codec_version_set(&adpcmdec_cfg.version, "1396", CODEC_REPOSITORY_ROOT "ADPCM_DEC/ARM_9");
}

void adpcmenc_setup(void) {
  codec_version_set(&adpcmenc_cfg.version, "1397", CODEC_REPOSITORY_ROOT "ADPCM_ENC/ARM_9");
}

namespace {

// A header word: predictor in the low half, step index in bits 16..23. An
// index past the table would read beyond it for the first code: it is
// taken as the last entry.
adpcm::Channel read_header(std::uint32_t w) {
  return {static_cast<std::int16_t>(w & 0xFFFFu), adpcm::clamp_index(static_cast<std::int32_t>((w >> 16) & 0xFFu))};
}

std::uint32_t header_word(const adpcm::Channel& ch) {
  // The 16-bit cast stops a negative predictor's sign bits from spilling into the index: -1 with
  // index 3 gives 0x0003FFFF.
  return static_cast<std::uint16_t>(ch.predictor) | static_cast<std::uint32_t>(ch.index) << 16;
}

// Codes of one channel, eight to a word, taken or given word by word.
struct CodeWord {
  std::uint32_t bits = 0;
  // Eight means used up, so the decoder's first request loads a word; the encoder starts from 0
  // instead.
  unsigned used = 8;
};

}  // namespace

void adpcmdec_decode_frame(void) {
  auto& cfg = adpcmdec_cfg;
  const bool stereo = cfg.channels == 2;
  const std::uint32_t* in = cfg.input;
  std::uint32_t* out = cfg.output;
  cfg.bytes_consumed = 0;
  if (cfg.samples_per_block == 0) return;  // an empty block holds no header either

  adpcm::Channel ch[2] = {read_header(*in++), {}};
  std::uint32_t consumed = 4;
  if (stereo) {
    ch[1] = read_header(*in++);
    consumed += 4;
  }
  *out++ = codec::pair_make(static_cast<std::int16_t>(ch[0].predictor),
                            static_cast<std::int16_t>(stereo ? ch[1].predictor : ch[0].predictor));

  CodeWord word[2];
  auto next_code = [&](int c) {
    // Loading waits until a code is needed, so nothing past the block is read: 9 mono samples take
    // a header and one word, 8 bytes.
    if (word[c].used == 8) {
      word[c] = {*in++, 0};
      consumed += 4;
    }
    return (word[c].bits >> (4 * word[c].used++)) & 15u;
  };
  for (std::uint32_t n = 1; n < cfg.samples_per_block; ++n) {
    const std::int16_t left = adpcm::decode_code(ch[0], next_code(0));
    const std::int16_t right = stereo ? adpcm::decode_code(ch[1], next_code(1)) : left;
    *out++ = codec::pair_make(left, right);
  }
  cfg.predictor[0] = static_cast<std::int16_t>(ch[0].predictor);
  cfg.predictor[1] = static_cast<std::int16_t>(ch[1].predictor);
  cfg.step_index[0] = static_cast<std::uint8_t>(ch[0].index);
  cfg.step_index[1] = static_cast<std::uint8_t>(ch[1].index);
  cfg.bytes_consumed = static_cast<std::uint16_t>(consumed);
}

void adpcmenc_encode_frame(void) {
  auto& cfg = adpcmenc_cfg;
  const bool stereo = cfg.channels == 2;
  const std::uint32_t* in = cfg.input;
  std::uint32_t* out = cfg.output;
  cfg.bytes_produced = 0;
  if (cfg.samples_per_block == 0) return;

  const std::uint32_t first = *in++;
  // The step index carries over from the previous call through the configuration, while the
  // predictor restarts from the block's first sample.
  adpcm::Channel ch[2] = {{codec::pair_left(first), adpcm::clamp_index(cfg.step_index[0])},
                          {codec::pair_right(first), adpcm::clamp_index(cfg.step_index[1])}};
  const int written = stereo ? 2 : 1;
  for (int c = 0; c < written; ++c) *out++ = header_word(ch[c]);

  CodeWord word[2] = {{0, 0}, {0, 0}};
  auto put_code = [&](int c, unsigned code) {
    word[c].bits |= code << (4 * word[c].used);
    if (++word[c].used == 8) {
      // In mono the right channel is still encoded and its state stored, but its words are
      // dropped.
      if (c < written) *out++ = word[c].bits;
      word[c] = {0, 0};
    }
  };
  for (std::uint32_t n = 1; n < cfg.samples_per_block; ++n, ++in) {
    put_code(0, adpcm::encode_sample(ch[0], codec::pair_left(*in)));
    put_code(1, adpcm::encode_sample(ch[1], codec::pair_right(*in)));
  }
  // Both channels fill in step, so one count serves both; 10 samples leave one code in a last word
  // padded with zeros.
  if (word[0].used != 0)
    for (int c = 0; c < written; ++c) *out++ = word[c].bits;

  for (int c = 0; c < 2; ++c) {
    cfg.predictor[c] = static_cast<std::int16_t>(ch[c].predictor);
    cfg.step_index[c] = static_cast<std::uint8_t>(ch[c].index);
  }
  cfg.bytes_produced = static_cast<std::uint16_t>(4 * (out - cfg.output));
}
