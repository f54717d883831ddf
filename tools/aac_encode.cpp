// aac_encode: WAV to AAC through the firmware's AAC_ENC module, driven as the
// audio encode task drives it (one 1024-pair frame a call in mode 0, 2048 in
// the HE-AAC modes 1 and 3; each frame (frame_bits + 7) / 8 bytes).
//
// aac_encode IN.wav OUT [--format r|t|a|l] [--mode 0|1|3] [--bitrate N] [--effort N] [--tns 0|1]
//            [--set FRAME:FIELD=VALUE]... [--lengths FILE]
//
// A mono WAV fills the left halves of the pairs. The input is followed by
// two frames of silence so that the encoder's delay is flushed. --set
// changes a field of the configuration record (bit_rate, reconfig_request,
// quant_effort, use_tns, in_channels, mode, in_rate) before the given frame's
// call. --lengths writes each frame's byte count, one a line. Exit 1 when
// aacenc_init answers a non-zero code or --bitrate/--effort lies outside
// 0..2^32-1, 2 on bad arguments or input. OUT is written under a temporary
// name and renamed once whole: a failed run leaves no part of a stream.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec/aac_enc.h"

namespace {

struct Wav {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool read_wav(const char* path, Wav* w) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
    return false;
  std::size_t pos = 12;
  bool fmt = false;
  while (pos + 8 <= d.size()) {
    const std::uint32_t size = le32(&d[pos + 4]);
    const unsigned char* body = &d[pos + 8];
    if (pos + 8 + size > d.size() && std::memcmp(&d[pos], "data", 4) != 0) return false;
    if (std::memcmp(&d[pos], "fmt ", 4) == 0 && size >= 16) {
      if (le16(body) != 1 || le16(body + 14) != 16) return false;  // 16-bit PCM only
      w->channels = le16(body + 2);
      w->rate = le32(body + 4);
      fmt = true;
    } else if (std::memcmp(&d[pos], "data", 4) == 0 && fmt) {
      const std::size_t n = std::min<std::size_t>(size, d.size() - pos - 8) / 2;
      w->samples.resize(n);
      for (std::size_t i = 0; i < n; ++i) w->samples[i] = static_cast<std::int16_t>(le16(body + 2 * i));
      return w->channels == 1 || w->channels == 2;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

struct Change {
  std::uint32_t frame;
  std::string field;
  std::uint32_t value;
};

bool apply(const Change& c) {
  auto& r = aacenc_cfg;
  if (c.field == "bit_rate") r.bit_rate = c.value;
  else if (c.field == "reconfig_request") r.reconfig_request = static_cast<std::uint8_t>(c.value);
  else if (c.field == "quant_effort") r.quant_effort = c.value;
  else if (c.field == "use_tns") r.use_tns = c.value;
  else if (c.field == "in_channels") r.in_channels = c.value;
  else if (c.field == "mode") r.mode = c.value;
  else if (c.field == "in_rate") r.in_rate = c.value;
  else return false;
  return true;
}

// A number argument; a value outside 0..2^32-1 goes to `*out` as -1.
bool number(const char* v, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0') return false;
  *out = errno == ERANGE || n < 0 || n > 0xFFFFFFFFll ? -1 : n;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: aac_encode IN.wav OUT [--format r|t|a|l] [--mode 0|1|3] [--bitrate N] [--effort N] [--tns 0|1]\n"
               "                  [--set FRAME:FIELD=VALUE]... [--lengths FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  char format = 't';
  long long bit_rate = -2, effort = -2, tns = 1, mode = 0;  // -2: not given
  std::string lengths_path;
  std::vector<Change> changes;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--format" && std::strlen(v) == 1) {
      format = v[0];
    } else if (a == "--bitrate") {
      if (!number(v, &bit_rate)) return usage();
    } else if (a == "--mode") {
      if (!number(v, &mode) || (mode != 0 && mode != 1 && mode != 3)) return usage();
    } else if (a == "--effort") {
      if (!number(v, &effort)) return usage();
    } else if (a == "--tns") {
      if (!number(v, &tns) || tns > 1) return usage();
    } else if (a == "--lengths") {
      lengths_path = v;
    } else if (a == "--set") {
      Change c;
      char field[64];
      unsigned frame = 0, value = 0;
      if (std::sscanf(v, "%u:%63[a-z_]=%u", &frame, field, &value) != 3) return usage();
      c = Change{frame, field, value};
      changes.push_back(c);
    } else {
      return usage();
    }
  }
  Wav wav;
  if (!read_wav(argv[1], &wav)) {
    std::fprintf(stderr, "aac_encode: %s is no 16-bit PCM WAV with 1 or 2 channels\n", argv[1]);
    return 2;
  }
  // The audio task's mode-0 row: 128000 bit/s and effort 1, or 64000 and 2
  // at 12000 Hz and below; halved for mono.
  // The HE-AAC rows: 64000 bit/s and effort 1 (mode 1), 40000 and 2 (mode 3).
  const bool low = wav.rate <= 12000;
  if (mode == 1) {
    if (bit_rate == -2) bit_rate = 64000;
    if (effort == -2) effort = 1;
  } else if (mode == 3) {
    if (bit_rate == -2) bit_rate = 40000;
    if (effort == -2) effort = 2;
  }
  if (bit_rate == -2) bit_rate = (low ? 64000 : 128000) / static_cast<long long>(wav.channels);
  if (effort == -2) effort = low ? 2 : 1;
  if (bit_rate < 0 || effort < 0) {
    std::fprintf(stderr, "aac_encode: --bitrate and --effort take 0 to 4294967295\n");
    return 1;
  }

  std::vector<std::uint8_t> work(AACENC_WORK_MEM_SIZE);
  std::vector<std::uint8_t> out(AACENC_OUTPUT_SIZE);
  auto& r = aacenc_cfg;
  r.in_rate = wav.rate;
  r.out_rate = mode == 0 ? wav.rate : wav.rate / 2;
  r.in_channels = wav.channels;
  r.out_channels = mode == 3 ? 1 : wav.channels;
  r.bit_rate = static_cast<std::uint32_t>(bit_rate);
  r.quant_effort = static_cast<std::uint32_t>(effort);
  r.use_tns = static_cast<std::uint32_t>(tns);
  r.format = static_cast<std::uint8_t>(format);
  r.mode = static_cast<std::uint32_t>(mode);
  r.spare = 0;
  r.work_mem = work.data();
  aacenc_setup();
  const int rc = aacenc_init();
  if (rc != 0) {
    std::fprintf(stderr, "aac_encode: aacenc_init answered %d\n", rc);
    return 1;
  }
  const std::size_t frames_in = wav.samples.size() / wav.channels;
  const std::size_t frame_pairs = mode == 0 ? 1024 : 2048;
  const std::size_t frames = (frames_in + frame_pairs - 1) / frame_pairs + 2;
  std::vector<std::uint32_t> pairs(frames * frame_pairs, 0);
  for (std::size_t i = 0; i < frames_in; ++i) {
    const auto l = static_cast<std::uint16_t>(wav.samples[i * wav.channels]);
    const auto rr = wav.channels == 2 ? static_cast<std::uint16_t>(wav.samples[i * 2 + 1]) : std::uint16_t{0};
    pairs[i] = l | (static_cast<std::uint32_t>(rr) << 16);
  }
  const std::string part = std::string(argv[2]) + ".part";
  const std::string lengths_part = lengths_path + ".part";
  std::FILE* o = std::fopen(part.c_str(), "wb");
  std::FILE* lf = lengths_path.empty() ? nullptr : std::fopen(lengths_part.c_str(), "w");
  // Closes both files and drops them, or renames them to their names.
  const auto finish = [&](bool keep) {
    bool ok = keep;
    if (o != nullptr) ok = std::fclose(o) == 0 && ok;
    if (lf != nullptr) ok = std::fclose(lf) == 0 && ok;
    if (ok) ok = std::rename(part.c_str(), argv[2]) == 0;
    if (ok && lf != nullptr) ok = std::rename(lengths_part.c_str(), lengths_path.c_str()) == 0;
    if (!ok) {
      std::remove(part.c_str());
      if (lf != nullptr) std::remove(lengths_part.c_str());
    }
    return ok;
  };
  if (o == nullptr || (!lengths_path.empty() && lf == nullptr)) {
    std::fprintf(stderr, "aac_encode: cannot write %s\n", o == nullptr ? argv[2] : lengths_path.c_str());
    finish(false);
    return 2;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    for (const auto& c : changes) {
      if (c.frame == f && !apply(c)) {
        finish(false);
        return usage();
      }
    }
    r.output = out.data();
    r.input = pairs.data() + f * frame_pairs;
    aacenc_encode_frame();
    const std::size_t bytes = (r.frame_bits + 7) / 8;
    std::fwrite(out.data(), 1, bytes, o);
    if (lf != nullptr) std::fprintf(lf, "%zu\n", bytes);
  }
  return finish(std::ferror(o) == 0 && (lf == nullptr || std::ferror(lf) == 0)) ? 0 : 2;
}
