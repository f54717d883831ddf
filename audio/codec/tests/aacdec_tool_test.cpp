// build/tools/aac_decode run as a user would: the WAV it writes holds what
// the module produces, raw access units follow --lengths and --rate, --log
// has a line per call, and it exits 1 with no frame and 2 on bad arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "aac_test_util.h"
#include "aacdec_test_util.h"
#include "codec/aac_dec.h"

namespace {

const std::string kTool = AAC_DECODE_BIN;

struct Wav {
  std::uint32_t rate = 0, channels = 0;
  std::vector<std::int16_t> pcm;
};

// Expects a plain 44-byte header: channels at byte 22, rate at 24, samples from 44 to the end. A
// short file or one without RIFF gives an empty Wav with rate 0, which the checks on it then
// reject.
Wav read_wav(const std::string& path) {
  Wav w;
  const auto d = aacdtest::read_file(path);
  if (d.size() < 44 || std::memcmp(d.data(), "RIFF", 4) != 0) return w;
  w.channels = d[22] | (d[23] << 8);
  // The cast keeps the top byte's shift out of the sign bit of int.
  w.rate = d[24] | (d[25] << 8) | (d[26] << 16) | (static_cast<std::uint32_t>(d[27]) << 24);
  w.pcm.resize((d.size() - 44) / 2);
  std::memcpy(w.pcm.data(), d.data() + 44, w.pcm.size() * 2);
  return w;
}

// Gives the tool's exit code, or -1 if it did not exit normally, so that a crash matches none of
// the expected codes. Its error output is discarded.
int run_tool(const std::string& args) {
  int status = 0;
  aactest::run(kTool + " " + args + " 2>/dev/null", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AacDecodeTool, AdtsToWavAsTheModuleDecodes) {
  const auto ref = aacdtest::ffmpeg_stream(
      "tool-adts", "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=700:sample_rate=32000:duration=0.4 -ac 1 -c:a "
                   "aac -f adts out");
  ASSERT_TRUE(ref.error.empty()) << ref.error;
  const std::string in = aactest::temp_file("tool_in.aac"), out = aactest::temp_file("tool_out.wav"),
                    log = aactest::temp_file("tool.log");
  aactest::write_file(in, ref.stream);
  ASSERT_EQ(run_tool(in + " " + out + " --log " + log), 0);
  const Wav w = read_wav(out);
  EXPECT_EQ(w.rate, 32000u);
  EXPECT_EQ(w.channels, 1u);
  const auto d = aacdtest::decode_module(ref.stream, aacdtest::DecodeRun{});
  // The same stream decoded in this process with default settings is the reference, so the tool
  // may neither drop nor add samples.
  EXPECT_EQ(w.pcm, d.pcm);
  std::ifstream lf(log);
  int lines = 0;
  for (std::string line; std::getline(lf, line);) {
    // rfind with position 0 matches only at the start of the line. The count in the text makes
    // sure the calls are numbered from 0 without gaps.
    EXPECT_EQ(line.rfind("call " + std::to_string(lines) + ": error 0x", 0), 0u) << line;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<int>(d.calls.size()));
}

TEST(AacDecodeTool, RawUnitsTakeLengthsAndRate) {
  const std::string dir = aacdtest::fixture_dir();
  const auto unit = aacdtest::read_file(dir + "fx/silent_stereo.au");
  std::vector<std::uint8_t> stream;
  std::string lengths_text;
  // Raw units carry no length of their own, so three copies are joined and the size of each goes
  // on its own line of the lengths file.
  for (int i = 0; i < 3; ++i) {
    stream.insert(stream.end(), unit.begin(), unit.end());
    lengths_text += std::to_string(unit.size()) + "\n";
  }
  const std::string in = aactest::temp_file("tool_raw.au"), out = aactest::temp_file("tool_raw.wav"),
                    lengths = aactest::temp_file("tool_raw.len");
  aactest::write_file(in, stream);
  aactest::write_file(lengths, std::vector<std::uint8_t>(lengths_text.begin(), lengths_text.end()));
  ASSERT_EQ(run_tool(in + " " + out + " --transport raw --rate 22050 --lengths " + lengths), 0);
  const Wav w = read_wav(out);
  EXPECT_EQ(w.rate, 22050u);
  EXPECT_EQ(w.channels, 2u);
  // Three units of 1024 samples in two channels make 6144 values.
  EXPECT_EQ(w.pcm.size(), 3u * 1024 * 2);
  // A rate outside the twelve: no frame.
  EXPECT_EQ(run_tool(in + " " + out + " --transport raw --rate 7350 --lengths " + lengths), 1);
}

TEST(AacDecodeTool, ExitCodes) {
  const std::string in = aactest::temp_file("tool_junk.aac");
  // A run of 0x11 bytes holds no ADTS syncword, which needs twelve set bits, so the arguments are
  // valid but no frame comes out.
  aactest::write_file(in, std::vector<std::uint8_t>(100, 0x11));
  const std::string out = aactest::temp_file("tool_junk.wav");
  EXPECT_EQ(run_tool(in + " " + out), 1);
  // From here on the command line itself is at fault: no output path, an unknown transport, a rate
  // with trailing letters, then an input and a lengths file that do not exist.
  EXPECT_EQ(run_tool(in), 2);
  EXPECT_EQ(run_tool(in + " " + out + " --transport mp3"), 2);
  EXPECT_EQ(run_tool(in + " " + out + " --rate 12x"), 2);
  EXPECT_EQ(run_tool(aactest::temp_file("missing.aac") + " " + out), 2);
  EXPECT_EQ(run_tool(in + " " + out + " --lengths " + aactest::temp_file("missing.len")), 2);
}

}  // namespace

namespace {

// Set-up of an all-zero record: the version record, the defaults, and the
// same record again on a second set-up.
TEST(AacdecSetup, FillsVersionAndDefaults) {
  std::vector<std::uint8_t> work(AACDEC_WORK_MEM_SIZE);
  aacdec_reset_static();
  aacdec_cfg.work_mem = work.data();
  aacdec_setup();
  // Copied before the second set-up, which writes to the same global record and would otherwise be
  // compared with itself.
  const codec_version_t first = aacdec_cfg.version;
  EXPECT_EQ(std::string(first.revision, 4), "1391");
  EXPECT_EQ(first.revision[4], '\0');
  const std::string path(first.repository_path);
  const std::string tail = "/svn/audio/trunk/AAC_DEC/ARM_9";
  // The length is asserted first, because the subtraction below is unsigned and would wrap for a
  // shorter path.
  ASSERT_GE(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  EXPECT_EQ(aacdec_cfg.mono_core, 1u);
  EXPECT_EQ(aacdec_cfg.mono_output, 0u);
  EXPECT_EQ(aacdec_cfg.sbr_downsampled, 0);
  aacdec_setup();
  EXPECT_EQ(std::memcmp(&first, &aacdec_cfg.version, sizeof first), 0);
  // The global record still points at this test's local work memory, so it is reset before that
  // memory goes away.
  aacdec_reset_static();
}

}  // namespace
