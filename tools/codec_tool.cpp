// codec_tool: drives the codec library's modules over WAV files as the audio
// services drive them.
//
// codec_tool adpcm encode IN.wav OUT.wav [--block SAMPLES]
//   16-bit PCM (1 or 2 channels) to IMA ADPCM WAV (format 0x11). Samples per
//   block default 2041 (2048-byte stereo, 1024-byte mono blocks). The
//   encoder's state is zeroed once, then one frame call per block with the
//   input advanced by samples-per-block stereo pairs (a mono file is handed
//   over as pairs of equal halves); the last block is padded with silence.
// codec_tool adpcm decode IN.wav OUT.wav
//   IMA ADPCM WAV to 16-bit PCM, one frame call per whole block.
//
// Exit 0 on success, 1 when the input holds nothing to code, 2 on bad
// arguments or files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec/adpcm.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Wave {
  std::uint16_t format = 0, channels = 0, align = 0, bits = 0, spb = 0;
  std::uint32_t rate = 0;
  Bytes data;
};

std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

void put(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void tag(Bytes& b, const char* t) { b.insert(b.end(), t, t + 4); }

bool read_wave(const char* path, Wave* w) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  const Bytes b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0) return false;
  bool fmt = false, data = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le(b, at + 4, 4);
    const std::size_t body = at + 8;
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16 && body + size <= b.size()) {
      w->format = static_cast<std::uint16_t>(le(b, body, 2));
      w->channels = static_cast<std::uint16_t>(le(b, body + 2, 2));
      w->rate = le(b, body + 4, 4);
      w->align = static_cast<std::uint16_t>(le(b, body + 12, 2));
      w->bits = static_cast<std::uint16_t>(le(b, body + 14, 2));
      if (size >= 20) w->spb = static_cast<std::uint16_t>(le(b, body + 18, 2));
      fmt = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      const std::size_t end = std::min<std::size_t>(body + size, b.size());
      w->data.assign(b.begin() + static_cast<std::ptrdiff_t>(body), b.begin() + static_cast<std::ptrdiff_t>(end));
      data = true;
    }
    at = body + size + (size & 1);
  }
  return fmt && data;
}

bool write_wave(const char* path, const Wave& w, std::uint32_t fact_samples) {
  const bool ima = w.format == 0x11;
  Bytes f;
  tag(f, "RIFF");
  put(f, static_cast<std::uint32_t>(4 + (ima ? 28 + 12 : 24) + 8 + w.data.size()), 4);
  tag(f, "WAVE");
  tag(f, "fmt ");
  put(f, ima ? 20 : 16, 4);
  put(f, w.format, 2);
  put(f, w.channels, 2);
  put(f, w.rate, 4);
  put(f, ima ? w.rate * w.align / w.spb : w.rate * w.align, 4);
  put(f, w.align, 2);
  put(f, w.bits, 2);
  if (ima) {
    put(f, 2, 2);
    put(f, w.spb, 2);
    tag(f, "fact");
    put(f, 4, 4);
    put(f, fact_samples, 4);
  }
  tag(f, "data");
  put(f, static_cast<std::uint32_t>(w.data.size()), 4);
  f.insert(f.end(), w.data.begin(), w.data.end());
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return static_cast<bool>(o);
}

int usage() {
  std::fprintf(stderr, "usage: codec_tool adpcm encode|decode IN.wav OUT.wav [--block SAMPLES]\n");
  return 2;
}

int adpcm_encode(const Wave& in, const char* out_path, std::uint32_t spb) {
  if (in.format != 1 || in.bits != 16 || (in.channels != 1 && in.channels != 2) || spb < 2 || spb > 0xFFFF) {
    std::fprintf(stderr, "codec_tool: need 16-bit PCM, 1 or 2 channels, 2..65535 samples a block\n");
    return 2;
  }
  const std::size_t frames = in.data.size() / (2u * in.channels);
  if (frames == 0) return 1;
  const std::size_t blocks = (frames + spb - 1) / spb;
  std::vector<std::uint32_t> pcm(blocks * spb, 0);
  for (std::size_t n = 0; n < frames; ++n) {
    const auto s = [&](std::size_t c) {
      return static_cast<std::int16_t>(le(in.data, 2 * (n * in.channels + c), 2));
    };
    pcm[n] = codec::pair_make(s(0), s(in.channels - 1u));
  }
  // The encode service's set-up step, then one call per block.
  adpcmenc_setup();
  adpcmenc_cfg.samples_per_block = spb;
  adpcmenc_cfg.channels = static_cast<std::uint8_t>(in.channels);
  adpcmenc_cfg.predictor[0] = adpcmenc_cfg.predictor[1] = 0;
  adpcmenc_cfg.step_index[0] = adpcmenc_cfg.step_index[1] = 0;
  Wave out{0x11, in.channels, static_cast<std::uint16_t>(adpcm_block_bytes(spb, in.channels)), 4,
           static_cast<std::uint16_t>(spb), in.rate, {}};
  std::vector<std::uint32_t> block(out.align / 4u);
  for (std::size_t b = 0; b < blocks; ++b) {
    adpcmenc_cfg.input = pcm.data() + b * spb;
    adpcmenc_cfg.output = block.data();
    adpcmenc_encode_frame();
    for (std::uint32_t i = 0; i < adpcmenc_cfg.bytes_produced / 4u; ++i) put(out.data, block[i], 4);
  }
  return write_wave(out_path, out, static_cast<std::uint32_t>(blocks * spb)) ? 0 : 2;
}

int adpcm_decode(const Wave& in, const char* out_path) {
  if (in.format != 0x11 || (in.channels != 1 && in.channels != 2) || in.spb == 0 ||
      in.align != adpcm_block_bytes(in.spb, in.channels)) {
    std::fprintf(stderr, "codec_tool: need IMA ADPCM (0x11), 1 or 2 channels, a block of its samples' size\n");
    return 2;
  }
  // The decode service's set-up step, then one call per whole block.
  adpcmdec_setup();
  adpcmdec_cfg.samples_per_block = in.spb;
  adpcmdec_cfg.channels = static_cast<std::uint8_t>(in.channels);
  Wave out{1, in.channels, static_cast<std::uint16_t>(2 * in.channels), 16, 0, in.rate, {}};
  std::vector<std::uint32_t> block(in.align / 4u), pcm(in.spb);
  std::size_t at = 0;
  for (; at + in.align <= in.data.size(); at += in.align) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = le(in.data, at + 4 * i, 4);
    adpcmdec_cfg.input = block.data();
    adpcmdec_cfg.output = pcm.data();
    adpcmdec_decode_frame();
    for (const auto w : pcm) {
      put(out.data, static_cast<std::uint16_t>(codec::pair_left(w)), 2);
      if (in.channels == 2) put(out.data, static_cast<std::uint16_t>(codec::pair_right(w)), 2);
    }
  }
  if (at == 0) return 1;
  return write_wave(out_path, out, 0) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[1], "adpcm") != 0) return usage();
  std::uint32_t spb = 2041;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) spb = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else return usage();
  }
  Wave in;
  if (!read_wave(argv[3], &in)) {
    std::fprintf(stderr, "codec_tool: cannot read %s\n", argv[3]);
    return 2;
  }
  if (std::strcmp(argv[2], "encode") == 0) return adpcm_encode(in, argv[4], spb);
  if (std::strcmp(argv[2], "decode") == 0) return adpcm_decode(in, argv[4]);
  return usage();
}
