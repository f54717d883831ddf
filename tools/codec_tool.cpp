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
// codec_tool post IN.wav OUT.wav [--gain Q15] [--trim 0|1|2] [--period N] [--block PAIRS]
//   Slot 0 of postprocess over 16-bit PCM (a mono file as equal halves,
//   written back as its left): the output set-up once (trim mode, period,
//   countdown = period for mode 2), then per block of PAIRS (default 1024)
//   the block pointers and audio_postproc_trim; output pairs as it reports.
// codec_tool pre IN.wav OUT.wav [--gain Q15] [--lpf] [--block FRAMES]
//   preprocess over 16-bit PCM, per block: audio_preproc_attenuate when
//   --gain is given, then audio_preproc_lpf with --lpf (after its set-up).
// codec_tool mpeg IN.mp3 OUT.wav [--piece BYTES]
//   MPEG audio (layers I to III) to 16-bit stereo PCM at the stream's rate
//   through MPEG_DEC: the input handed over BYTES (default 2048) at a time
//   and advanced by the bytes each call consumed, the output by the bytes
//   it wrote; a mono stream comes out as equal halves, as the module
//   writes it.
//
// codec_tool ac3dec IN.ac3 OUT.wav [--mode N] [--channels N] [--order N] [--lfe 0|1]
//     [--compression N] [--stereo N] [--dualmono N] [--karaoke N] [--swapped]
//     [--pcm-scale Q31] [--boost Q31] [--cut Q31]
//   AC3_DEC over an AC-3 elementary stream (words byte-swapped with
//   --swapped) to 16-bit PCM of --channels interleaved channels (default 6,
//   output mode 7, LFE on, compression mode 2), handed over 4096 bytes at a
//   time as the decode service does: the bytes consumed are dropped, a call
//   that takes nothing gets more. Exit 1 when no frame came out.
//
// codec_tool ac3enc IN.wav OUT.ac3 [--rate BITS] [--mode ACMOD] [--drc 0|1] [--drc2 0|1] [--native]
//   AC3_ENC over 16-bit PCM (1 or 2 channels; a mono file as pairs of
//   equal halves) at the file's sample rate: set-up, the bit rate (default
//   192000; mode default 2 for stereo files, 1 for mono), then one encode
//   call per 1536 sample frames with the input advanced by a frame and the
//   output by (frame bits + 7) / 8 bytes; the last frame is padded with
//   silence. Words high byte first (0x0B 0x77) unless --native. Exit 1 when
//   the encoder refuses every frame (its status on stderr).
//
// codec_tool jpeg IN.jpg OUT.jpg
//   PJPEG over a baseline JPEG as the EXIF demuxer hands it over: the
//   markers up to the SOS read into the frame information and segment
//   table, the standard tables built, then one in-place conversion in a
//   buffer of the file's size plus 768 KB with a 768 KB work block. Exit 1
//   when the converter refuses the picture.
//
// codec_tool cavld IN.264 OUT.bin
//   CAVLD over an H.264 Annex B stream as the player drives it: work memory
//   (0xA000 bytes, cleared) carved by cavld_setup, cavld_init once; per
//   access unit (its units up to and including the slice, and an
//   end-of-sequence unit right after it) one window of units behind
//   four-byte start codes in the bitstream ring, out_pos at the start of
//   the 128 KB out_buf, cavld_decode_slice, then the words from out_buf to
//   out_pos appended to OUT.bin (first stream byte = most significant byte
//   of a word). An access unit that holds an SPS starts a new sequence:
//   cavld_reset first. Prints "picture N: errors E slice_type T bytes B" per
//   access unit (errors cleared before each; a picture that set 1, 2 or 4
//   writes nothing). Exit 1 when a picture set an error flag or none came.
// codec_tool cavlc HDR.bin MB.bin OUT.264
//   CAVLC as the DSP model's CAVLC mode drives it: cavlc_init at the first
//   picture and at each picture that brings an SPS (a new recording: the
//   records from there on at the macroblock ring's base), then per
//   picture its header bytes (HDR.bin: a 32-bit big-endian count, then the
//   bytes) at the header ring's start, the macroblock ring holding MB.bin
//   (each picture's records padded to 32 bytes, read on from the position
//   the previous picture left), out_wp at the output ring's start,
//   result_count = picture mod 6, cavlc_encode; the out_size bytes appended
//   to OUT.264. tools/cavld_to_cavlc.py writes both inputs from a CAVLD
//   stream. Prints "picture N: slice_type T bytes B records R" per picture.
//   Exit 1 when a picture held no slice or read past MB.bin.
//
// Exit 0 on success, 1 when the input holds nothing to code, 2 on bad
// arguments or files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "annexb_split.h"
#include "jpeg_segments.h"
#include "codec/ac3_dec.h"
#include "codec/ac3_enc.h"
#include "codec/adpcm.h"
#include "codec/cavlc.h"
#include "codec/cavld.h"
#include "codec/mpeg_dec.h"
#include "codec/pjpeg.h"
#include "codec/postproc.h"
#include "codec/preproc.h"
#include "soc/dram.h"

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
  std::fprintf(stderr,
               "usage: codec_tool adpcm encode|decode IN.wav OUT.wav [--block SAMPLES]\n"
               "       codec_tool post IN.wav OUT.wav [--gain Q15] [--trim 0|1|2] [--period N] [--block PAIRS]\n"
               "       codec_tool pre IN.wav OUT.wav [--gain Q15] [--lpf] [--block FRAMES]\n"
               "       codec_tool mpeg IN.mp3 OUT.wav [--piece BYTES]\n"

               "       codec_tool ac3dec IN.ac3 OUT.wav [--mode N] [--channels N] [--order N] [--lfe 0|1]\n"
               "                  [--compression N] [--stereo N] [--dualmono N] [--karaoke N] [--swapped]\n"
               "                  [--pcm-scale Q31] [--boost Q31] [--cut Q31]\n"
               "       codec_tool ac3enc IN.wav OUT.ac3 [--rate BITS] [--mode ACMOD] [--drc 0|1] [--drc2 0|1] [--native]\n"
               "       codec_tool jpeg IN.jpg OUT.jpg\n"
               "       codec_tool cavld IN.264 OUT.bin\n"
               "       codec_tool cavlc HDR.bin MB.bin OUT.264\n");
  return 2;
}

bool pcm16(const Wave& w) { return w.format == 1 && w.bits == 16 && (w.channels == 1 || w.channels == 2); }

std::int16_t sample(const Wave& w, std::size_t frame, unsigned channel) {
  return static_cast<std::int16_t>(le(w.data, 2 * (frame * w.channels + std::min<unsigned>(channel, w.channels - 1u)), 2));
}

void put_frame(Wave& w, std::int16_t left, std::int16_t right) {
  put(w.data, static_cast<std::uint16_t>(left), 2);
  if (w.channels == 2) put(w.data, static_cast<std::uint16_t>(right), 2);
}

struct Options {
  std::uint32_t block = 0, period = 0, trim = 0;
  long gain = -1;
  bool lpf = false;
};

int post(const Wave& in, const char* out_path, const Options& o) {
  const std::uint32_t n = o.block != 0 ? o.block : 1024;
  if (n > 0x7FFF) return usage();
  auto& p = audio_postproc_cfg;
  p.trim_mode = static_cast<std::uint16_t>(o.trim);
  p.period = p.active_period = o.period;
  p.gain = static_cast<std::uint16_t>(o.gain < 0 ? 0x7FFF : o.gain);
  p.enabled = p.applied = 1;
  audio_postproc_init();
  p.countdown = o.trim == 2 ? static_cast<std::int32_t>(o.period) : 0;
  p.merge_pending = 0;
  Wave out{1, in.channels, in.align, 16, 0, in.rate, {}};
  const std::size_t frames = in.data.size() / in.align;
  std::vector<std::uint32_t> blk(n), res(2 * n + 1);
  for (std::size_t at = 0; at < frames; at += n) {
    const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::size_t>(n, frames - at));
    for (std::uint32_t i = 0; i < k; ++i) blk[i] = codec::pair_make(sample(in, at + i, 0), sample(in, at + i, 1));
    p.input_block = blk.data();
    p.output_block = res.data();
    p.input_pairs = static_cast<std::uint16_t>(k);
    audio_postproc_trim();
    for (std::uint32_t i = 0; i < p.output_pairs; ++i) put_frame(out, codec::pair_left(res[i]), codec::pair_right(res[i]));
  }
  return write_wave(out_path, out, 0) ? 0 : 2;
}

int pre(const Wave& in, const char* out_path, const Options& o) {
  const std::uint32_t n = o.block != 0 ? o.block : 1024;
  if (n > 0x7FFF) return usage();
  auto& p = audio_preproc_cfg;
  audio_preproc_init();
  if (o.lpf) audio_preproc_lpf_setup();
  Wave out{1, in.channels, in.align, 16, 0, in.rate, {}};
  const std::size_t frames = in.data.size() / in.align;
  std::vector<std::uint32_t> blk(2 * n);
  for (std::size_t at = 0; at < frames; at += n) {
    const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::size_t>(n, frames - at));
    for (std::uint32_t i = 0; i < k; ++i) {
      blk[2 * i] = static_cast<std::uint16_t>(sample(in, at + i, 0));
      blk[2 * i + 1] = static_cast<std::uint16_t>(sample(in, at + i, 1));
    }
    p.input_block = p.output_block = blk.data();  // in place, as the audio input runs it
    if (o.gain >= 0) {
      p.gain = static_cast<std::uint16_t>(o.gain);
      p.count = static_cast<std::uint16_t>(2 * k);
      audio_preproc_attenuate();
    }
    if (o.lpf) {
      p.count = static_cast<std::uint16_t>(k);
      audio_preproc_lpf();
    }
    for (std::uint32_t i = 0; i < k; ++i)
      put_frame(out, static_cast<std::int16_t>(blk[2 * i] & 0xFFFFu), static_cast<std::int16_t>(blk[2 * i + 1] & 0xFFFFu));
  }
  return write_wave(out_path, out, 0) ? 0 : 2;
}

int adpcm_encode(const Wave& in, const char* out_path, std::uint32_t spb) {
  if (!pcm16(in) || spb < 2 || spb > 0xFFFF) {
    std::fprintf(stderr, "codec_tool: need 16-bit PCM, 1 or 2 channels, 2..65535 samples a block\n");
    return 2;
  }
  const std::size_t frames = in.data.size() / (2u * in.channels);
  if (frames == 0) return 1;
  const std::size_t blocks = (frames + spb - 1) / spb;
  std::vector<std::uint32_t> pcm(blocks * spb, 0);
  for (std::size_t n = 0; n < frames; ++n) {
    pcm[n] = codec::pair_make(sample(in, n, 0), sample(in, n, 1));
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
    for (const auto w : pcm) put_frame(out, codec::pair_left(w), codec::pair_right(w));
  }
  if (at == 0) return 1;
  return write_wave(out_path, out, 0) ? 0 : 2;
}

// MPEG_DEC over a file, as the audio decode task feeds it.
int mpeg_decode(int argc, char** argv) {
  std::uint32_t piece = 2048;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--piece") == 0 && i + 1 < argc) piece = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else return usage();
  }
  std::ifstream f(argv[2], std::ios::binary);
  if (!f || piece == 0) {
    std::fprintf(stderr, "codec_tool: cannot read %s\n", argv[2]);
    return 2;
  }
  const Bytes in{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  Wave out;
  out.format = 1;
  out.channels = 2;
  out.bits = 16;
  out.align = 4;
  std::vector<std::uint32_t> pcm(kMpegMaxFrameBytes / 4);
  mpegdec_init();
  // The caller's buffer holds [at, end) of the stream; it takes another
  // piece when a call neither consumed nor wrote anything.
  std::size_t at = 0, end = std::min<std::size_t>(in.size(), piece);
  for (;;) {
    auto& c = mpegdec_cfg;
    c.input = in.data() + at;
    c.input_bytes = static_cast<std::uint32_t>(end - at);
    c.output = pcm.data();
    mpegdec_decode_frame();
    at += c.bytes_consumed;
    if (c.status == 0 && c.output_bytes > 0) {
      out.rate = c.sample_rate;
      for (std::uint32_t i = 0; i < c.output_bytes / 4; ++i) put(out.data, pcm[i], 4);
    }
    if (c.bytes_consumed == 0 && c.output_bytes == 0) {
      if (end == in.size()) break;
      end = std::min<std::size_t>(in.size(), end + piece);
    }
  }
  if (out.data.empty()) {
    std::fprintf(stderr, "codec_tool: no frame decoded\n");
    return 1;
  }
  return write_wave(argv[3], out, 0) ? 0 : 2;
}

// AC3_DEC as the audio decode service drives it.
int ac3dec_file(int argc, char** argv) {
  auto& c = ac3dec_cfg;
  c = ac3_dec::audio_codec_cfg_t{};
  c.output_mode = 7;
  c.lfe_output = 1;
  c.output_channels = 6;
  c.compression_mode = 2;
  c.byte_order = 1;
  c.pcm_scale = 0x7FFFFFFF;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--swapped") {
      c.byte_order = 0;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const long v = std::strtol(argv[++i], nullptr, 0);
    if (a == "--mode") c.output_mode = static_cast<std::uint8_t>(v);
    else if (a == "--channels") c.output_channels = static_cast<std::uint16_t>(v);
    else if (a == "--order") c.channel_order = static_cast<std::uint16_t>(v);
    else if (a == "--lfe") c.lfe_output = static_cast<std::uint8_t>(v);
    else if (a == "--compression") c.compression_mode = static_cast<std::uint8_t>(v);
    else if (a == "--stereo") c.stereo_mode = static_cast<std::uint8_t>(v);
    else if (a == "--dualmono") c.dualmono_mode = static_cast<std::uint8_t>(v);
    else if (a == "--karaoke") c.karaoke_mode = static_cast<std::uint8_t>(v);
    else if (a == "--pcm-scale") c.pcm_scale = static_cast<std::int32_t>(std::strtoll(argv[i], nullptr, 0));
    else if (a == "--boost") c.boost_scale = static_cast<std::int32_t>(std::strtoll(argv[i], nullptr, 0));
    else if (a == "--cut") c.cut_scale = static_cast<std::int32_t>(std::strtoll(argv[i], nullptr, 0));
    else return usage();
  }
  std::ifstream f(argv[2], std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "codec_tool: cannot read %s\n", argv[2]);
    return 2;
  }
  const Bytes stream{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<std::uint8_t> work(kAc3DecWorkBytes);
  c.work_mem = work.data();
  ac3dec_setup();
  const unsigned channels = c.output_channels >= 1 && c.output_channels <= 6 ? c.output_channels : 2;
  std::vector<std::int16_t> pcm(1536 * 6);
  Wave out;
  out.format = 1;
  out.channels = static_cast<std::uint16_t>(channels);
  out.bits = 16;
  out.align = static_cast<std::uint16_t>(2 * channels);
  std::size_t at = 0, window = 4096;
  int frames = 0;
  while (at < stream.size()) {
    const std::size_t avail = std::min(window, stream.size() - at);
    c.input = stream.data() + at;
    c.input_size = static_cast<std::uint16_t>(avail);
    c.output = pcm.data();
    ac3dec_init();
    ac3dec_decode_frame();
    at += c.bytes_consumed;
    if (c.header_status != 0) std::fprintf(stderr, "AC3DEC err_msg = %d\n", c.header_status);
    if (c.fatal_errors != 0) std::fprintf(stderr, "AC3DEC fatal error: 0x%x\n", static_cast<unsigned>(c.fatal_errors));
    if (c.frame_decoded != 0) {
      ++frames;
      out.rate = c.sample_rate;
      for (unsigned i = 0; i < 1536 * channels; ++i) put(out.data, static_cast<std::uint16_t>(pcm[i]), 2);
      window = 4096;
    } else if (c.bytes_consumed == 0) {
      if (avail < window) break;  // the stream ends inside a frame
      window *= 2;
    }
  }
  if (frames == 0) return 1;
  return write_wave(argv[3], out, 0) ? 0 : 2;
}

int ac3enc_file(int argc, char** argv) {
  Wave in;
  if (!read_wave(argv[2], &in) || !pcm16(in)) {
    std::fprintf(stderr, "codec_tool: need 16-bit PCM, 1 or 2 channels in %s\n", argv[2]);
    return 2;
  }
  auto& c = ac3enc_cfg;
  c = ac3_enc::audio_codec_cfg_t{};
  c.sample_rate = in.rate;
  c.bit_rate = 192000;
  c.coding_mode = in.channels == 1 ? 1 : 2;
  c.output_swap = 1;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--native") {
      c.output_swap = 0;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const unsigned long v = std::strtoul(argv[++i], nullptr, 0);
    if (a == "--rate") c.bit_rate = static_cast<std::uint32_t>(v);
    else if (a == "--mode") c.coding_mode = static_cast<std::uint16_t>(v);
    else if (a == "--drc") c.dynrng_on = static_cast<std::uint16_t>(v);
    else if (a == "--drc2") c.dynrng2_on = static_cast<std::uint16_t>(v);
    else return usage();
  }
  std::vector<std::uint8_t> work(kAc3EncWorkBytes);
  c.work_mem = work.data();
  ac3enc_setup();
  ac3enc_set_bitrate();
  const std::size_t frames_in = in.data.size() / in.align;
  std::vector<std::uint32_t> pairs((frames_in + kAc3EncFrameSamples - 1) / kAc3EncFrameSamples * kAc3EncFrameSamples);
  for (std::size_t i = 0; i < frames_in; ++i) {
    const auto l = static_cast<std::int16_t>(le(in.data, i * in.align, 2));
    const auto r = in.channels == 2 ? static_cast<std::int16_t>(le(in.data, i * in.align + 2, 2)) : l;
    pairs[i] = codec::pair_make(l, r);
  }
  std::vector<std::uint8_t> frame(kAc3EncMaxFrameBytes);
  Bytes stream;
  for (std::size_t at = 0; at < pairs.size(); at += kAc3EncFrameSamples) {
    c.input = pairs.data() + at;
    c.output = frame.data();
    ac3enc_encode_frame();
    stream.insert(stream.end(), frame.begin(), frame.begin() + (c.frame_bits + 7) / 8);
  }
  if (stream.empty()) {
    std::fprintf(stderr, "codec_tool: AC3_ENC wrote no frame\n");
    return 1;
  }
  std::ofstream o(argv[3], std::ios::binary);
  o.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  return o ? 0 : 2;
}

}  // namespace

int jpeg_file(int argc, char** argv) {
  if (argc != 4) return usage();
  std::ifstream f(argv[2], std::ios::binary);
  std::vector<std::uint8_t> pic((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  pjpeg::exif_frame_info_t info;
  pjpeg::exif_segment_table_t seg;
  if (!jpegseg::segments(pic, &info, &seg)) {
    std::fprintf(stderr, "codec_tool: %s: no baseline JPEG header\n", argv[2]);
    return 2;
  }
  const std::size_t room = pic.size() + kPjpegWorkBytes;
  pic.resize(room);
  std::vector<std::uint8_t> work(kPjpegWorkBytes);
  pjpeg_build_std_tables();
  const int n = pjpeg_convert(pic.data(), work.data(), kPjpegWorkBytes, static_cast<std::uint32_t>(room), &info, &seg);
  if (n < 0) {
    std::fprintf(stderr, "codec_tool: %s: transcode fail\n", argv[2]);
    return 1;
  }
  std::ofstream o(argv[3], std::ios::binary);
  o.write(reinterpret_cast<const char*>(pic.data()), n);
  return o.good() ? 0 : 2;
}

namespace {

bool read_all(const char* path, Bytes* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "codec_tool: cannot read %s\n", path);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool write_all(const char* path, const Bytes& b) {
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(o);
}

// DRAM of the tools: the simulated board's, mapped by the tool itself.
constexpr std::uint32_t kRing = soc::kDramBase + 0x100000;     // bitstream / header ring
constexpr std::uint32_t kRingBytes = 0x800000;
constexpr std::uint32_t kOutBuf = soc::kDramBase + 0x900000;   // CAVLD out_buf, CAVLC output ring
constexpr std::uint32_t kOutRingBytes = 0x1000000;
constexpr std::uint32_t kLinear = soc::kDramBase + 0x1900000;  // CAVLD linear_buf (64 KB)
constexpr std::uint32_t kWork = soc::kDramBase + 0x1A00000;    // CAVLD work memory
constexpr std::uint32_t kMbRing = soc::kDramBase + 0x2000000;  // CAVLC macroblock ring
constexpr std::uint32_t kMbRingMax = 0x6000000;

int cavld_file(int argc, char** argv) {
  if (argc != 4) return usage();
  Bytes in;
  if (!read_all(argv[2], &in)) return 2;
  std::unique_ptr<soc::Dram> dram;
  if (!soc::dram_present()) dram = std::make_unique<soc::Dram>();
  std::memset(dram_span(kWork, 0xA000), 0, 0xA000);
  auto& c = cavld_cfg;
  c = {};
  c.ring_base = c.out_ring_base = kRing;
  c.ring_limit = c.out_ring_limit = kRing + kRingBytes - 1;
  c.linear_buf = kLinear;
  c.out_buf = kOutBuf;
  c.work_mem = kWork;
  cavld_setup();
  cavld_init();
  const std::vector<Bytes> units = annexb::units(in);
  Bytes out, window;
  int pictures = 0;
  bool faults = false, sps = false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const unsigned type = units[i][0] & 0x1Fu;
    window.insert(window.end(), {0, 0, 0, 1});
    window.insert(window.end(), units[i].begin(), units[i].end());
    sps = sps || type == 7;
    if (type != 1 && type != 5) continue;
    if (i + 1 < units.size() && (units[i + 1][0] & 0x1Fu) == 10) {
      window.insert(window.end(), {0, 0, 0, 1});
      window.insert(window.end(), units[i + 1].begin(), units[i + 1].end());
      ++i;
    }
    if (window.size() > kRingBytes) {
      std::fprintf(stderr, "codec_tool: access unit %d over the ring\n", pictures);
      return 2;
    }
    if (sps) cavld_reset();  // a new sequence: its sets are parsed again
    std::memcpy(dram_span(kRing, static_cast<std::uint32_t>(window.size())), window.data(), window.size());
    c.win_start = c.cur = kRing;
    c.win_end = kRing + static_cast<std::uint32_t>(window.size()) - 1;
    c.out_pos = kOutBuf;
    c.errors = 0;
    cavld_decode_slice();
    const std::uint32_t bytes = c.out_pos - kOutBuf;
    c.produced = bytes;
    const auto* w = static_cast<const std::uint8_t*>(dram_span(kOutBuf, bytes + 4));
    for (std::uint32_t a = 0; a < bytes; a += 4) {
      std::uint32_t v;
      std::memcpy(&v, w + a, 4);
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
    std::printf("picture %d: errors %u slice_type %u bytes %u\n", pictures, c.errors, c.slice_type, bytes);
    faults = faults || c.errors != 0;
    ++pictures;
    window.clear();
    sps = false;
  }
  if (!write_all(argv[3], out)) return 2;
  return pictures == 0 || faults ? 1 : 0;
}

int cavlc_file(int argc, char** argv) {
  if (argc != 5) return usage();
  Bytes hdr, mb;
  if (!read_all(argv[2], &hdr) || !read_all(argv[3], &mb)) return 2;
  const std::uint32_t mb_len = static_cast<std::uint32_t>((mb.size() + 63) & ~std::size_t{31});
  if (mb.size() + 64 > kMbRingMax) {
    std::fprintf(stderr, "codec_tool: %s over the macroblock ring\n", argv[3]);
    return 2;
  }
  std::unique_ptr<soc::Dram> dram;
  if (!soc::dram_present()) dram = std::make_unique<soc::Dram>();
  auto& c = cavlc_cfg;
  c = {};
  c.out_base = kOutBuf;
  c.out_limit = kOutBuf + kOutRingBytes - 1;
  c.header_base = kRing;
  c.header_limit = kRing + kRingBytes - 1;
  c.pjpeg_base = kMbRing;
  c.pjpeg_limit = kMbRing + mb_len - 1;
  auto* ring = static_cast<std::uint8_t*>(dram_span(kMbRing, mb_len));
  Bytes out;
  int pictures = 0;
  std::size_t at = 0, ring_at = 0;  // ring_at: the byte of MB.bin at the ring's base
  while (at + 4 <= hdr.size()) {
    const std::uint32_t n = static_cast<std::uint32_t>(hdr[at] << 24 | hdr[at + 1] << 16 | hdr[at + 2] << 8 | hdr[at + 3]);
    at += 4;
    if (n == 0 || n > kRingBytes || at + n > hdr.size()) {
      std::fprintf(stderr, "codec_tool: %s: picture %d's count %u\n", argv[2], pictures, n);
      return 2;
    }
    // A picture that brings an SPS starts a recording: cavlc_init forgets
    // the sets and takes the records from the ring's base again.
    bool sps = false;
    for (std::size_t i = at; i + 3 < at + n && !sps; ++i)
      sps = hdr[i] == 0 && hdr[i + 1] == 0 && hdr[i + 2] == 1 && (hdr[i + 3] & 0x1Fu) == 7;
    if (sps || pictures == 0) {
      ring_at = pictures == 0 ? 0 : std::min<std::size_t>(mb.size(), ring_at + (c.pjpeg_rp - kMbRing));
      std::memset(ring, 0, mb_len);
      std::memcpy(ring, mb.data() + ring_at, mb.size() - ring_at);
      cavlc_init();
    }
    const std::size_t rp = ring_at + (c.pjpeg_rp - kMbRing);
    std::memcpy(dram_span(kRing, n), hdr.data() + at, n);
    at += n;
    c.src = kRing;
    c.src_size = n;
    c.out_wp = kOutBuf;
    c.result_count = static_cast<std::uint32_t>(pictures % 6);
    cavlc_encode();
    const auto* o = static_cast<const std::uint8_t*>(dram_span(kOutBuf, c.out_size));
    out.insert(out.end(), o, o + c.out_size);
    std::printf("picture %d: slice_type %u bytes %u records %u\n", pictures, c.slice_type, c.out_size, c.spare);
    if (c.cavlc_error != 0 || rp + c.spare > mb.size()) {
      std::fprintf(stderr, "codec_tool: picture %d: %s\n", pictures, c.cavlc_error != 0 ? "no slice" : "records past MB.bin");
      write_all(argv[4], out);
      return 1;
    }
    ++pictures;
  }
  if (!write_all(argv[4], out)) return 2;
  return pictures == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string cmd = argv[1];
  if (cmd == "cavld") return cavld_file(argc, argv);
  if (cmd == "cavlc") return cavlc_file(argc, argv);
  if (cmd == "mpeg") return mpeg_decode(argc, argv);
  if (cmd == "ac3dec") return ac3dec_file(argc, argv);
  if (cmd == "ac3enc") return ac3enc_file(argc, argv);
  if (cmd == "jpeg") return jpeg_file(argc, argv);
  const bool adpcm = cmd == "adpcm";
  if (!adpcm && cmd != "post" && cmd != "pre") return usage();
  const int first = adpcm ? 3 : 2;  // IN.wav
  if (argc < first + 2) return usage();
  Options o;
  for (int i = first + 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--lpf") o.lpf = true;
    else if (a == "--block" && more) o.block = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--period" && more) o.period = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--trim" && more) o.trim = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--gain" && more) o.gain = static_cast<long>(std::strtoul(argv[++i], nullptr, 0) & 0xFFFFu);
    else return usage();
  }
  Wave in;
  if (!read_wave(argv[first], &in)) {
    std::fprintf(stderr, "codec_tool: cannot read %s\n", argv[first]);
    return 2;
  }
  const char* out = argv[first + 1];
  if (!adpcm) {
    if (!pcm16(in)) {
      std::fprintf(stderr, "codec_tool: need 16-bit PCM, 1 or 2 channels\n");
      return 2;
    }
    return cmd == "post" ? post(in, out, o) : pre(in, out, o);
  }
  if (std::strcmp(argv[2], "encode") == 0) return adpcm_encode(in, out, o.block != 0 ? o.block : 2041);
  if (std::strcmp(argv[2], "decode") == 0) return adpcm_decode(in, out);
  return usage();
}
