/*
 * Drives the decoder module over a whole stream and gathers what each call reports and writes, and
 * supplies the material the results are held against. Decoding goes through the global aacdec_cfg,
 * so each run resets it first and two runs must not overlap. Reference streams and fixtures come
 * from external commands whose output directory is cached, and are then read back as bytes or
 * 16-bit samples. Failure shows in the result: an empty directory name, an error text, or an empty
 * vector for a file that cannot be read.
 */
#include "aacdec_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "codec/aac_dec.h"
#include "codec/aac_dec_feed.h"
#include "test_support/tool_cache.h"

namespace aacdtest {

namespace {

constexpr std::uint32_t kPattern = 0xA5C3E187u;

// Samples are put together from little-endian byte pairs, whatever the host order; an odd last
// byte is dropped.
std::vector<std::int16_t> read_s16(const std::string& path) {
  const auto raw = read_file(path);
  std::vector<std::int16_t> s(raw.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  return s;
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

Decoded decode_module(const std::vector<std::uint8_t>& stream, const DecodeRun& run) {
  Decoded d;
  std::vector<std::uint8_t> work(AACDEC_WORK_MEM_SIZE, run.work_fill);
  std::vector<std::uint32_t> out(4096);
  aacdec_reset_static();
  // The configuration keeps a pointer to this function's local buffer, so after the return the
  // module needs a reset and new memory before it is used again.
  aacdec_cfg.work_mem = work.data();
  aacdec_setup();
  // The run's settings go in after set-up, so that the defaults it fills in cannot replace them,
  // and before init.
  aacdec_cfg.transport = run.transport;
  aacdec_cfg.configured_rate = run.rate;
  aacdec_cfg.mono_output = run.mono;
  aacdec_cfg.sbr_downsampled = run.downsampled;
  if (run.before_init) run.before_init();
  aacdec_init();
  std::fill(out.begin(), out.end(), kPattern);
  aacdec_feed(stream, !run.lengths.empty(), run.lengths, out.data(), 100000,
              [&](const aac_dec::audio_codec_cfg_t& c) {
                d.calls.push_back({c.error, c.bytes_consumed, c.output_ready, c.frame_samples, c.channels,
                                   c.sample_rate, c.output_kind, c.channel_mode, c.stream_version, c.error_count});
                // A call without output may not touch the buffer at all, so every word is then
                // checked for the pattern.
                const std::uint32_t written = c.output_ready != 0 ? c.frame_samples : 0;
                for (std::size_t i = std::min<std::size_t>(written, 4096); i < out.size(); ++i)
                  if (out[i] != kPattern) d.overrun = true;
                if (written > AACDEC_MAX_FRAME_WORDS) d.overrun = true;
                if (c.output_ready != 0) {
                  // Rate and channel count are fixed by the first frame put out; a later change
                  // shows only in calls.
                  if (d.rate == 0) {
                    d.rate = c.sample_rate;
                    d.channels = c.channels == 1 ? 1 : 2;
                  }
                  const std::uint32_t n = std::min<std::uint32_t>(written, 4096);
                  d.frames.emplace_back(out.begin(), out.begin() + n);
                  for (std::uint32_t i = 0; i < n; ++i) {
                    // The low half of an output word is the first channel and the high half the
                    // second, which is left out for a mono stream.
                    d.pcm.push_back(static_cast<std::int16_t>(out[i] & 0xFFFFu));
                    if (d.channels == 2) d.pcm.push_back(static_cast<std::int16_t>(out[i] >> 16));
                  }
                } else {
                  // An empty entry keeps frames and calls in step, index for index.
                  d.frames.emplace_back();
                }
                // Without the refill, samples of a longer earlier frame would look like an overrun
                // of a shorter one.
                std::fill(out.begin(), out.end(), kPattern);
                if (run.after_call) run.after_call(work.data());
                return true;
              });
  return d;
}

std::string fixture_dir() {
  const std::string script = std::string(CODEC_TEST_DIR) + "/aacdec_fixtures.py";
  const std::string table = std::string(CODEC_TEST_DIR) + "/../aac_enc/core/huff_tables.inc";
  const std::string headers = std::string(CODEC_TEST_DIR) + "/aac_headers.py";
  std::string err;
  // The digests of the script and its two inputs are part of the request, so an edit to one of
  // them has the fixtures made anew. The mono stream comes first because the script reads it.
  const std::string dir = tsup::cached_commands(
      "aacdec-fixtures",
      {"ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 1 -c:a aac "
       "-b:a 96k -aac_pns 0 -f adts mono.aac",
       "python3 " + script + " fx " + table + " mono.aac"},
      {"ffmpeg", "python3"}, tsup::file_digest(script) + tsup::file_digest(table) + tsup::file_digest(headers), &err);
  EXPECT_FALSE(dir.empty()) << err;
  // The slash is added only on success; otherwise "" would turn into "/" and no longer mark the
  // failure.
  return dir.empty() ? dir : dir + "/";
}

Reference ffmpeg_stream(const std::string& name, const std::string& make, const std::string& demux) {
  Reference r;
  std::string err;
  const std::string dir = tsup::cached_commands(
      "aacdec-" + name,
      {make, "ffmpeg -nostdin -v error " + (demux.empty() ? std::string() : "-f " + demux + " ") +
                 "-i out -f s16le -acodec pcm_s16le ref.raw"},
      {"ffmpeg"}, "", &err);
  if (dir.empty()) {
    // Even a failure without a message sets a text, because callers tell success by an empty
    // error.
    r.error = err.empty() ? "ffmpeg failed" : err;
    return r;
  }
  r.stream = read_file(dir + "/out");
  r.pcm = read_s16(dir + "/ref.raw");
  return r;
}

// Only the common length is compared, and empty input gives zero differences, so callers need to
// look at compared as well. For {3, 0} against {0, 4} the errors are 3 and -4: max 4, rms sqrt(25
// / 2), about 3.54.
Diff compare(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
  Diff d;
  d.compared = std::min(a.size(), b.size());
  double sum = 0;
  for (std::size_t i = 0; i < d.compared; ++i) {
    const int e = a[i] - b[i];
    sum += static_cast<double>(e) * e;
    d.max = std::max(d.max, std::abs(e));
  }
  d.rms = d.compared == 0 ? 0 : std::sqrt(sum / static_cast<double>(d.compared));
  return d;
}

std::string sbr_data_dir() {
  // The variable wins and is returned as it stands, without a look at whether the folder exists.
  if (const char* env = std::getenv("SBR_PS_DATA_DIR")) return env;
  const std::filesystem::path first = tsup::source_path("../shared/data/aac-sbr-ps");
  std::filesystem::path up = std::filesystem::weakly_canonical(tsup::source_path("."));
  // Climbs at most four levels and takes a folder only if it holds sbr_huffman.txt; with no match
  // the first path is returned even if it does not exist.
  for (int i = 0; i < 4 && up.has_parent_path() && up != up.parent_path(); ++i) {
    up = up.parent_path();
    const auto candidate = up / "shared" / "data" / "aac-sbr-ps";
    if (std::filesystem::exists(candidate / "sbr_huffman.txt")) return candidate.string();
  }
  return first.string();
}

std::string sbr_streams_digest() {
  return tsup::file_digest(tsup::source_path("tools/sbr_streams.py")) +
         tsup::file_digest(tsup::source_path("tools/sbr_codes.py")) +
         tsup::file_digest(tsup::source_path("audio/codec/tests/sbrdec_freq_model.py")) +
         // The line core's band offsets and codebook 11.
         tsup::file_digest(tsup::source_path("audio/codec/common/aac_bands.cpp")) +
         tsup::file_digest(tsup::source_path("audio/codec/aac_enc/core/huff_tables.inc"));
}

}  // namespace aacdtest
