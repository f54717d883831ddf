// aac_decode: AAC to WAV through the firmware's AAC_DEC module, driven as the
// audio decode task drives it: per call the input starts at the unread
// bytes, buffer bytes = min(input bytes, 2048), and the input advances by
// the bytes the call consumed.
//
// aac_decode IN OUT.wav [--transport raw|adif|adts|loas] [--rate HZ] [--lengths FILE]
//            [--mono] [--downsampled] [--log FILE]
//
// The transport defaults to loas for .latm/.loas names, else adts. Raw
// access units take their sizes from --lengths (one a line, as aac_encode
// writes them) and their rate from --rate. The WAV has the channel count and
// rate of the first frame produced. --log writes one line per call with its
// results. Exit 0 with output, 1 when no call produced any, 2 on bad
// arguments or files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec/aac_dec.h"
#include "codec/aac_dec_feed.h"

namespace {

bool read_file(const char* path, std::vector<std::uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Writes the low byte first, as RIFF needs, whatever the host's byte order: 0x1234 becomes 34 12.
// Bits above the low 16 are dropped, which is why put32 can pass its upper half by a plain shift.
void put16(std::vector<std::uint8_t>* v, std::uint32_t x) {
  v->push_back(static_cast<std::uint8_t>(x));
  v->push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t>* v, std::uint32_t x) {
  put16(v, x & 0xFFFFu);
  put16(v, x >> 16);
}

bool write_wav(const char* path, std::uint32_t rate, std::uint32_t channels, const std::vector<std::int16_t>& pcm) {
  std::vector<std::uint8_t> d;
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  d.insert(d.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte header. The 36 is 4 bytes of WAVE, 24 of the fmt chunk
  // with its header, and 8 of the data chunk's header.
  put32(&d, 36 + data_bytes);
  d.insert(d.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(&d, 16);
  put16(&d, 1);
  put16(&d, channels);
  put32(&d, rate);
  // Byte rate, then the bytes of one sample across the channels, then the bits per sample. Stereo
  // at 48000 Hz gives 192000, 4 and 16.
  put32(&d, rate * channels * 2);
  put16(&d, channels * 2);
  put16(&d, 16);
  d.insert(d.end(), {'d', 'a', 't', 'a'});
  put32(&d, data_bytes);
  for (const std::int16_t s : pcm) put16(&d, static_cast<std::uint16_t>(s));
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  // A failed open is reported here too, because writing to a stream already in a failed state does
  // nothing and leaves it failed.
  return static_cast<bool>(f);
}

int usage() {
  std::fprintf(stderr,
               "usage: aac_decode IN OUT.wav [--transport raw|adif|adts|loas] [--rate HZ] [--lengths FILE] [--mono] "
               "[--downsampled] [--log FILE]\n");
  return 2;
}

bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  // The length test comes first, since s.size() - n would wrap for a name shorter than the tail.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string in = argv[1];
  const char* out = argv[2];
  // The suffix match is case-sensitive and sets only the default; a later --transport replaces it.
  // The numbers follow the order raw 0, adif 1, adts 2, loas 3.
  std::uint32_t transport = ends_with(in, ".latm") || ends_with(in, ".loas") ? 3 : 2;
  std::uint32_t rate = 0;
  const char* lengths_path = nullptr;
  const char* log_path = nullptr;
  bool mono = false, downsampled = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches no branch below and ends in usage().
    const bool has_value = i + 1 < argc;
    if (a == "--transport" && has_value) {
      const std::string t = argv[++i];
      if (t == "raw") transport = 0;
      else if (t == "adif") transport = 1;
      else if (t == "adts") transport = 2;
      else if (t == "loas") transport = 3;
      else return usage();
    } else if (a == "--rate" && has_value) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(argv[++i], &end, 10);
      // Text after the digits, as in 44100x, leaves end short of the terminator and is refused.
      // The range test keeps the cast below from cutting a value where unsigned long has 64 bits.
      if (*end != '\0' || v > 0xFFFFFFFFul) return usage();
      rate = static_cast<std::uint32_t>(v);
    } else if (a == "--lengths" && has_value) {
      lengths_path = argv[++i];
    } else if (a == "--log" && has_value) {
      log_path = argv[++i];
    } else if (a == "--mono") {
      mono = true;
    } else if (a == "--downsampled") {
      downsampled = true;
    } else {
      return usage();
    }
  }
  std::vector<std::uint8_t> data;
  if (!read_file(in.c_str(), &data)) {
    std::fprintf(stderr, "aac_decode: cannot read %s\n", in.c_str());
    return 2;
  }
  std::vector<std::uint32_t> lengths;
  if (lengths_path != nullptr) {
    std::ifstream lf(lengths_path);
    if (!lf) {
      std::fprintf(stderr, "aac_decode: cannot read %s\n", lengths_path);
      return 2;
    }
    for (std::uint32_t v; lf >> v;) lengths.push_back(v);
  }
  std::FILE* log = nullptr;
  if (log_path != nullptr && (log = std::fopen(log_path, "w")) == nullptr) {
    std::fprintf(stderr, "aac_decode: cannot write %s\n", log_path);
    return 2;
  }

  std::vector<std::uint8_t> work(AACDEC_WORK_MEM_SIZE);
  // Each word carries one sample pair, the first channel in the low 16 bits and the second in the
  // high 16.
  std::vector<std::uint32_t> frame(AACDEC_MAX_FRAME_WORDS);
  aacdec_cfg = {};
  aacdec_cfg.work_mem = work.data();
  aacdec_setup();
  // These fields are stored after aacdec_setup() and before aacdec_init(), so init finds the
  // command line's choices even if setup writes to the record. Keep that order. The work memory
  // belongs to this function and must outlive the decoding below.
  aacdec_cfg.transport = transport;
  aacdec_cfg.configured_rate = rate;
  aacdec_cfg.mono_output = mono ? 1 : 0;
  aacdec_cfg.sbr_downsampled = downsampled ? 1 : 0;
  aacdec_init();

  std::vector<std::int16_t> pcm;
  std::uint32_t wav_rate = 0, wav_channels = 0;
  unsigned call = 0;
  aacdec_feed(data, lengths_path != nullptr, lengths, frame.data(), static_cast<std::size_t>(-1),
              [&](const aac_dec::audio_codec_cfg_t& c) {
                if (log != nullptr) {
                  std::fprintf(log,
                               "call %u: error 0x%04X %s consumed %u ready %u samples %u channels %u rate %u core %u "
                               "kind %u mode %u version %u errors %d\n",
                               call, c.error, aacdec_error_name(c.error), c.bytes_consumed, c.output_ready,
                               c.frame_samples, c.channels, c.sample_rate, c.core_rate, c.output_kind, c.channel_mode,
                               c.stream_version, c.error_count);
                }
                // Counts calls and not frames, starting at 0, so a call without output still takes
                // a number in the log.
                ++call;
                if (c.output_ready != 0) {
                  // Zero marks that no rate has been taken yet. The first output with a non-zero
                  // rate fixes the rate and channel count for the whole WAV, and later changes in
                  // the stream do not alter the header.
                  if (wav_rate == 0) {
                    wav_rate = c.sample_rate;
                    wav_channels = c.channels == 1 ? 1 : 2;
                  }
                  // The bound keeps the loop inside the frame buffer, whatever sample count the
                  // decoder reports.
                  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(c.frame_samples, AACDEC_MAX_FRAME_WORDS); ++i) {
                    // A word of 0x00020001 yields the samples 1 and 2 in a stereo WAV, and only 1
                    // in a mono one.
                    pcm.push_back(static_cast<std::int16_t>(frame[i] & 0xFFFFu));
                    if (wav_channels == 2) pcm.push_back(static_cast<std::int16_t>(frame[i] >> 16));
                  }
                }
                // The answer is the same whatever c.error holds; errors reach the log but do not
                // change the exit status by themselves.
                return true;
              });
  if (log != nullptr) std::fclose(log);
  if (wav_rate == 0) {
    std::fprintf(stderr, "aac_decode: no frame decoded\n");
    return 1;
  }
  // The output file is first opened here, once all samples are in memory and the sizes in its
  // header are known. A run that decodes nothing therefore leaves an existing file at that path
  // untouched.
  if (!write_wav(out, wav_rate, wav_channels, pcm)) {
    std::fprintf(stderr, "aac_decode: cannot write %s\n", out);
    return 2;
  }
  return 0;
}
