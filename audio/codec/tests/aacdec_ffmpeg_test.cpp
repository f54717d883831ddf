// The decoder against ffmpeg's decode of the same streams: ADTS from ffmpeg
// at the twelve rates, mono and stereo, 32-256 kbit/s, tones, noise and
// clicks, with the stereo tools and TNS on and off; MPEG-2 ADTS, a PCE,
// LOAS with its configuration in every frame and every 20th, and the
// firmware encoder's own four formats. Offset 0, RMS <= 1 LSB, max <= 4 LSB.
// The suite runs a seeded sample of the ADTS matrix, LUMORA_CAMPAIGN all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacdec_test_util.h"
#include "codec/aac_dec.h"
#include "test_support/campaign.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using aacdtest::compare;
using aacdtest::decode_module;
using aacdtest::DecodeRun;
using aacdtest::ffmpeg_stream;

// The lavfi text is a printf format that takes one int, so an entry needs exactly one %d, and a
// literal percent sign would have to be doubled.
struct Source {
  const char* name;
  const char* lavfi;  // %d: the rate
};
constexpr Source kSources[] = {
    {"tone", "sine=frequency=997:sample_rate=%d:duration=0.6"},
    {"noise", "anoisesrc=color=pink:sample_rate=%d:duration=0.6:amplitude=0.5:seed=7"},
    {"clicks", "aevalsrc=if(lt(mod(t\\,0.15)\\,0.002)\\,0.9\\,0.01*sin(2*PI*300*t)):s=%d:d=0.6"},
};
constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
constexpr int kBitRates[] = {32, 96, 256};
// Entry 0 switches the tools on and entry 1 off. Tests pick them by index and describe() looks for
// "is 1" in the text, so the order and that spelling both matter.
constexpr const char* kTools[] = {"-aac_is 1 -aac_ms 1 -aac_tns 1", "-aac_is 0 -aac_ms 0 -aac_tns 0"};

std::string lavfi(const Source& s, int rate) {
  char buf[256];
  std::snprintf(buf, sizeof buf, s.lavfi, rate);
  return buf;
}

struct Case {
  int rate, channels, kbps;
  const Source* source;
  const char* tools;
};

// The result names the case in failure traces and is passed to ffmpeg_stream, so cases with
// different commands need different names. Pink noise at 16000 Hz, stereo, 32 kbit/s with the
// tools off gives "16000-2ch-32k-noise-plain".
std::string describe(const Case& c) {
  return std::to_string(c.rate) + "-" + std::to_string(c.channels) + "ch-" + std::to_string(c.kbps) + "k-" +
         c.source->name + (std::string(c.tools).find("is 1") != std::string::npos ? "-tools" : "-plain");
}

// Obtains the encoded stream and ffmpeg's own PCM of it from one command, decodes the same bytes
// with the module and compares the two. The run must name the transport that the command writes;
// demux stays empty for ADTS and is "loas" for LATM output.
void expect_matches(const std::string& name, const std::string& make, const DecodeRun& run,
                    const std::string& demux = "") {
  SCOPED_TRACE(name);
  const auto ref = ffmpeg_stream(name, make, demux);
  // A fatal assertion leaves only this helper, so a caller's loop still goes on to its next case.
  ASSERT_TRUE(ref.error.empty()) << ref.error;
  ASSERT_FALSE(ref.pcm.empty());
  const auto d = decode_module(ref.stream, run);
  EXPECT_FALSE(d.overrun);
  EXPECT_EQ(d.pcm.size(), ref.pcm.size());
  const auto diff = compare(d.pcm, ref.pcm);
  // With no samples compared, the two limits below would say nothing, so an empty comparison has
  // to fail by itself.
  EXPECT_GT(diff.compared, 0u);
  EXPECT_LE(diff.rms, 1.0);
  // The peak limit catches what the average hides: one sample 40 LSB off among 10000 exact ones
  // gives an RMS of only 0.4.
  EXPECT_LE(diff.max, 4);
}

// Noise substitution is off because a decoder fills those bands with its own random values, which
// could not agree sample by sample. The single quotes keep the shell from interpreting the
// parentheses in the source expression.
std::string adts_command(const Case& c) {
  return "ffmpeg -nostdin -v error -f lavfi -i '" + lavfi(*c.source, c.rate) + "' -ac " + std::to_string(c.channels) +
         " -c:a aac -b:a " + std::to_string(c.kbps) + "k -aac_pns 0 " + c.tools + " -f adts out";
}

// Builds 12 rates x 2 channel counts x 3 bit rates x 3 sources x 2 tool sets, 432 cases. Each case
// keeps a pointer into kSources, so the loop must bind s by reference; a copy would leave the
// pointer dangling. The fixed seed makes the order repeatable with a given standard library, so a
// short run takes the same leading cases each time.
std::vector<Case> matrix() {
  std::vector<Case> cases;
  for (const int rate : kRates)
    for (int ch = 1; ch <= 2; ++ch)
      for (const int kbps : kBitRates)
        for (const Source& s : kSources)
          for (const char* tools : kTools) cases.push_back({rate, ch, kbps, &s, tools});
  std::mt19937 rng(37);
  std::shuffle(cases.begin(), cases.end(), rng);
  return cases;
}

TEST(AacdecFfmpeg, AdtsMatrixMatchesFfmpeg) {
  const auto cases = matrix();
  const int n = tsup::campaign_runs(6, static_cast<int>(cases.size()));
  for (int i = 0; i < n; ++i) expect_matches(describe(cases[i]), adts_command(cases[i]), DecodeRun{});
}

// Every rate once, stereo with the tools on, so each band table is used.
TEST(AacdecFfmpeg, EachRateMatchesFfmpeg) {
  for (const int rate : kRates) {
    // The 128 kbit/s used here is not in kBitRates, so these names never coincide with those of
    // the matrix.
    const Case c{rate, 2, 128, &kSources[1], kTools[0]};
    expect_matches(describe(c), adts_command(c), DecodeRun{});
  }
}

TEST(AacdecFfmpeg, StreamVariantsMatchFfmpeg) {
  const std::string noise = "-f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:duration=0.6:amplitude=0.5:seed=3'";
  const std::string enc = "ffmpeg -nostdin -v error " + noise + " -ac 2 -c:a aac -b:a 128k -aac_pns 0 ";
  expect_matches("mpeg2", enc + "-write_mpeg2 1 -f adts out", DecodeRun{});
  expect_matches("pce", enc + "-aac_pce 1 -f adts out", DecodeRun{});
  DecodeRun loas;
  loas.transport = 3;
  expect_matches("loas-smc1", enc + "-f latm -smc-interval 1 out", loas, "loas");
  // The configuration only every 20th frame: the frames between reuse it.
  expect_matches("loas-smc20", enc + "-f latm -smc-interval 20 out", loas, "loas");
}

// A stream whose short windows put a peak through the transform's largest
// butterfly sums (it once came out 40 LSB off).
TEST(AacdecFfmpeg, ShortWindowPeakMatchesFfmpeg) {
  // The peak comes from this exact signal and encoding, so changing any field may lose it. The
  // matrix holds the same case, but a short run may not reach it.
  const Case c{16000, 2, 32, &kSources[1], kTools[1]};
  expect_matches(describe(c), adts_command(c), DecodeRun{});
}

TEST(AacdecFfmpeg, MpegTwoStreamReportsItsIdBit) {
  const auto ref = ffmpeg_stream(
      "mpeg2-id",
      "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=32000:duration=0.3 -ac 1 -c:a aac "
      "-write_mpeg2 1 -f adts out");
  ASSERT_TRUE(ref.error.empty()) << ref.error;
  const auto d = decode_module(ref.stream, DecodeRun{});
  ASSERT_FALSE(d.calls.empty());
  // The ADTS ID bit is 1 for MPEG-2 and 0 for MPEG-4, and version carries it as it stands.
  EXPECT_EQ(d.calls.front().version, 1u);
  EXPECT_EQ(d.calls.front().channels, 1u);
  EXPECT_EQ(d.calls.front().mode, 0u);
}

TEST(AacdecFfmpeg, MonoFillsBothHalvesOfEachWord) {
  const auto ref = ffmpeg_stream(
      "mono-halves",
      "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.3 -ac 1 -c:a aac -f adts "
      "out");
  ASSERT_TRUE(ref.error.empty()) << ref.error;
  const auto d = decode_module(ref.stream, DecodeRun{});
  bool any = false;
  for (const auto& f : d.frames)
    for (const std::uint32_t w : f) {
      // A word holds two 16-bit samples, and mono must repeat its sample in both: 0x1234 comes out
      // as 0x12341234. The any flag keeps an all-zero decode from passing.
      ASSERT_EQ(w & 0xFFFFu, w >> 16);
      any = any || w != 0;
    }
  EXPECT_TRUE(any);
}

// ADTS has a sampling index for 7350 Hz, so the headers are well formed; the decoder must still
// pass over them, output nothing and end in one of its sync errors.
TEST(AacdecFfmpeg, RateOutsideTheTablesNeverSyncs) {
  const auto ref = ffmpeg_stream(
      "7350", "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=7350:duration=0.5 -ac 1 -c:a aac "
              "-f adts out");
  ASSERT_TRUE(ref.error.empty()) << ref.error;
  ASSERT_FALSE(ref.stream.empty());
  const auto d = decode_module(ref.stream, DecodeRun{});
  ASSERT_FALSE(d.calls.empty());
  EXPECT_TRUE(d.pcm.empty());
  for (const auto& c : d.calls) EXPECT_EQ(c.ready, 0u);
  EXPECT_TRUE(d.calls.back().error == AACDEC_ADTS_SYNCWORD_ERROR || d.calls.back().error == AACDEC_ADTS_SYNC_ERROR);
}

// Measures the mean level in dB of interleaved stereo PCM around one frequency. A Q of 4.3 is
// about a third octave: at 1000 Hz the band is some 233 Hz wide.
double band_level(const std::vector<std::int16_t>& pcm, int rate, int centre) {
  const std::string path = aactest::temp_file("dec_pns_" + std::to_string(centre) + ".raw");
  std::vector<std::uint8_t> bytes(pcm.size() * 2);
  std::memcpy(bytes.data(), pcm.data(), bytes.size());
  aactest::write_file(path, bytes);
  int status = 0;
  // volumedetect reports at info level on stderr, so both the -v info and the redirection are
  // needed to capture its result.
  const std::string out = aactest::run("ffmpeg -nostdin -v info -f s16le -ar " + std::to_string(rate) + " -ac 2 -i " +
                                           path + " -af bandpass=f=" + std::to_string(centre) +
                                           ":width_type=q:w=4.3,volumedetect -f null - 2>&1",
                                       &status);
  const std::size_t at = out.find("mean_volume: ");
  EXPECT_NE(at, std::string::npos) << out;
  // The 13 skips the length of "mean_volume: ". A missing report has already failed the test
  // above, and 0.0 merely lets the caller continue.
  return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 13);
}

// Noise substitution: the noise differs sample by sample, its level per
// third octave does not.
TEST(AacdecFfmpeg, NoiseSubstitutionMatchesThirdOctaveLevels) {
  const auto ref = ffmpeg_stream("pns", "ffmpeg -nostdin -v error -f lavfi -i "
                                        "'anoisesrc=color=white:sample_rate=44100:duration=1.5:amplitude=0.3:seed=3' "
                                        "-ac 2 -c:a aac -b:a 48k -aac_pns 1 -f adts out");
  ASSERT_TRUE(ref.error.empty()) << ref.error;
  const auto d = decode_module(ref.stream, DecodeRun{});
  ASSERT_EQ(d.pcm.size(), ref.pcm.size());
  for (const int centre : {1000, 5000, 12000, 15000}) {
    SCOPED_TRACE(centre);
    EXPECT_NEAR(band_level(d.pcm, 44100, centre), band_level(ref.pcm, 44100, centre), 1.0);
  }
}

// The IAV fixture's sound (a 1 kHz tone that ffmpeg codes with noise
// substitution in its upper bands): its raw access units at 48000 Hz and a
// python3 ADIF of them decode alike, as ffmpeg decodes its ADTS form up to
// the substituted noise (RMS <= 1 LSB, band levels within 1 dB).
TEST(AacdecFfmpeg, IavFixtureAudioRawAndAdif) {
  const std::string tools = std::string(CODEC_TEST_DIR) + "/../../../tools";
  const std::string fixtures = std::string(CODEC_TEST_DIR) + "/aacdec_fixtures.py";
  std::string err;
  // The order matters: the second command reads audio.bin and frames.txt and the third src.aac, so
  // the fixture script has to run first.
  const std::string dir = tsup::cached_commands(
      "aacdec-iav",
      {tsup::python3() + " " + tools + "/iav_fixture.py . --seconds 1",
       tsup::python3() + " " + fixtures + " adif audio.bin frames.txt audio.adif",
       "ffmpeg -nostdin -v error -i src.aac -f s16le -acodec pcm_s16le ref.raw"},
      {tsup::python3(), "ffmpeg"}, tsup::file_digest(tools + "/iav_fixture.py") + tsup::file_digest(fixtures), &err);
  ASSERT_FALSE(dir.empty()) << err;
  DecodeRun raw;
  raw.transport = 0;
  raw.rate = 48000;
  std::ifstream frames(dir + "/frames.txt");
  for (std::string line; std::getline(frames, line);) {
    std::istringstream f(line);
    std::uint32_t stream = 0, type = 0, pts = 0, offset = 0, size = 0;
    // Only rows of stream 1 that parse completely count. Their offsets are not used, so the units
    // must lie back to back in audio.bin in row order.
    if (f >> stream >> type >> pts >> offset >> size && stream == 1) raw.lengths.push_back(size);
  }
  ASSERT_FALSE(raw.lengths.empty());
  const auto from_raw = decode_module(aacdtest::read_file(dir + "/audio.bin"), raw);
  // ADIF is transport 1 and carries its sampling rate in its own header, so neither a rate nor
  // unit lengths are given.
  const auto from_adif = decode_module(aacdtest::read_file(dir + "/audio.adif"), DecodeRun{1});
  const auto ref_bytes = aacdtest::read_file(dir + "/ref.raw");
  std::vector<std::int16_t> ref(ref_bytes.size() / 2);
  std::memcpy(ref.data(), ref_bytes.data(), ref.size() * 2);
  EXPECT_FALSE(from_raw.overrun);
  EXPECT_EQ(from_raw.pcm.size(), ref.size());
  // Equality is exact even in the substituted bands, so both runs must generate the same noise for
  // the same access units.
  EXPECT_EQ(from_adif.pcm, from_raw.pcm);
  EXPECT_LE(compare(from_raw.pcm, ref).rms, 1.0);
  for (const int centre : {1000, 12000, 18000}) {
    SCOPED_TRACE(centre);
    EXPECT_NEAR(band_level(from_raw.pcm, 48000, centre), band_level(ref, 48000, centre), 1.0);
  }
}

// Access units laid one after another, each behind an ADTS header (LC,
// 48000 Hz, stereo), so that ffmpeg reads what raw and ADIF carry.
std::vector<std::uint8_t> in_adts(const std::vector<std::uint8_t>& units, std::size_t offset,
                                  const std::vector<std::uint32_t>& lengths) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t n : lengths) {
    // The ADTS length counts the 7 header bytes and has 13 bits, so a unit may have at most 8184
    // bytes. For n = 300, len is 307, and the last four header bytes become 0x80, 0x26, 0x7F and
    // 0xFC.
    const std::uint32_t len = n + 7;
    const std::uint8_t h[7] = {0xFF, 0xF1, static_cast<std::uint8_t>(0x40 | (3 << 2)),
                               static_cast<std::uint8_t>((2 << 6) | (len >> 11)), static_cast<std::uint8_t>(len >> 3),
                               static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    out.insert(out.end(), h, h + 7);
    out.insert(out.end(), units.begin() + static_cast<std::ptrdiff_t>(offset),
               units.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
  }
  return out;
}

// The firmware encoder's raw, ADIF, ADTS and LOAS streams decode as ffmpeg
// decodes them (raw and ADIF through the same access units in ADTS).
TEST(AacdecFfmpeg, EncoderFormatsDecodeAsFfmpegDecodesThem) {
  std::vector<std::int16_t> pcm(1024 * 2 * 12);
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
    pcm[2 * i + 1] = static_cast<std::int16_t>(6000 * std::sin(0.11 * static_cast<double>(i)));
  }
  for (const char format : {'t', 'a', 'l', 'r'}) {
    SCOPED_TRACE(format);
    aactest::ModuleRun mr;
    mr.format = format;
    const auto enc = aactest::encode_module(pcm, mr);
    ASSERT_EQ(enc.init, 0);
    DecodeRun run;
    // Raw is transport 0, ADIF 1, ADTS 2 and LOAS 3.
    run.transport = format == 'r' ? 0 : (format == 'a' ? 1 : (format == 't' ? 2 : 3));
    run.rate = 48000;
    if (format == 'r') run.lengths = enc.frame_bytes;
    const auto d = decode_module(enc.stream, run);
    EXPECT_FALSE(d.overrun);
    std::vector<std::uint8_t> for_ffmpeg = enc.stream;
    if (format == 'r' || format == 'a') {
      std::size_t header = 0;
      std::vector<std::uint32_t> lengths;
      // A zero entry would become an ADTS header with no access unit behind it.
      for (const std::uint32_t n : enc.frame_bytes)
        if (n != 0) lengths.push_back(n);
      if (format == 'a') {
        const std::string p = aactest::temp_file("dec_fmt_adif");
        aactest::write_file(p, enc.stream);
        const auto h = aactest::read_headers('a', p);
        ASSERT_EQ(h.size(), 1u);
        header = static_cast<std::size_t>(aactest::num(h[0], "header_bytes"));
        // The first ADIF length includes the file header, so the copy starts after it and the
        // length shrinks to match: a 24-byte header and a first length of 300 leave 276 bytes from
        // offset 24. The check also keeps the unsigned subtraction from wrapping.
        ASSERT_GT(lengths[0], header);
        lengths[0] -= static_cast<std::uint32_t>(header);
      }
      for_ffmpeg = in_adts(enc.stream, header, lengths);
    }
    const std::string path = aactest::temp_file(std::string("dec_fmt_") + format);
    aactest::write_file(path, for_ffmpeg);
    std::string log;
    const auto ref = aactest::ffmpeg_decode(path, format == 'l' ? "loas" : "", &log);
    ASSERT_FALSE(ref.empty()) << log;
    const auto diff = compare(d.pcm, ref);
    EXPECT_EQ(d.pcm.size(), ref.size());
    EXPECT_LE(diff.rms, 1.0);
    EXPECT_LE(diff.max, 4);
  }
}

}  // namespace
