// The board's microphone: WAV files as sox writes them, tones, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "board/mic.h"
#include "test_support/card_image.h"

namespace {

// Each sample is two bytes, low byte first: 0x00 0x40 gives 0x4000, or 16384. An odd last byte
// would be dropped.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& raw) {
  std::vector<std::int16_t> s(raw.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  return s;
}

TEST(Microphone, PlaysSoxFilesFrameByFrameAndLoops) {
  tsup::require_tool("sox");
  struct Case {
    const char* name;
    const char* synth;  // sox synth arguments
    int channels;
  };
  const Case cases[] = {
      {"stereo", "sine 1000 sine 3000", 2},
      {"mono", "sine 440", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wav = tsup::temp_path(std::string("mic_") + c.name + ".wav");
    std::string raw = wav + ".raw";
    int st = -1;
    // The second sox run decodes the same WAV to headerless samples, so the microphone is checked
    // against sox's own reading of the file. 0.01 s at 48000 Hz makes 480 frames.
    tsup::run("sox -n -r 48000 -b 16 -c " + std::to_string(c.channels) + " " + wav + " synth 0.01 " +
                          c.synth + " vol 0.5 && sox " + wav + " -t raw -e signed -b 16 -L " + raw,
                      &st);
    ASSERT_EQ(st, 0);
    std::vector<std::int16_t> want = samples_of(tsup::read_file(raw));
    ASSERT_EQ(want.size(), 480u * c.channels);
    std::string err;
    auto mic = board::Microphone::open(wav, &err);
    ASSERT_NE(mic, nullptr) << err;
    bool any = false;
    // Frames 480 and 960 must both give the file's first frame again.
    for (std::uint64_t k = 0; k < 2 * 480 + 1; ++k) {  // past the end: from the start again
      std::int16_t lr[2];
      mic->frame(k, 48000, lr);
      // Channels are interleaved: stereo frame 481 wraps to frame 1, whose left sample is want[2]
      // and right want[3]. A mono sample goes to both sides.
      std::size_t i = static_cast<std::size_t>(k % 480) * static_cast<std::size_t>(c.channels);
      ASSERT_EQ(lr[0], want[i]) << "frame " << k;
      ASSERT_EQ(lr[1], want[c.channels == 2 ? i + 1 : i]) << "frame " << k;
      any = any || lr[0] != 0;
    }
    // Guards against a silent file, which would match without proving much.
    EXPECT_TRUE(any);
  }
}

TEST(Microphone, TonesAndSilence) {
  std::string err;
  auto tone = board::Microphone::open("tone:1000", &err);
  ASSERT_NE(tone, nullptr) << err;
  auto quiet = board::Microphone::open("", &err);
  ASSERT_NE(quiet, nullptr) << err;
  struct Case {
    std::uint64_t frame;
    std::uint32_t rate;
    std::int16_t want;
  };
  // At 48000 Hz a 1000 Hz cycle is 48 frames, so frame 12 is the peak and 36 the trough. An hour
  // later the phase must not have drifted. 44100 Hz gives no whole-frame cycle, hence the computed
  // sine.
  const Case cases[] = {
      {0, 48000, 0}, {12, 48000, 16384}, {36, 48000, -16384}, {48000 * 3600ull + 12, 48000, 16384},
      {11, 44100, static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * 3.141592653589793 * 11000.0 / 44100)))},
  };
  for (const Case& c : cases) {
    // Starts nonzero so that a frame left unwritten shows.
    std::int16_t lr[2] = {1, 1};
    tone->frame(c.frame, c.rate, lr);
    EXPECT_EQ(lr[0], c.want) << c.frame << " at " << c.rate;
    EXPECT_EQ(lr[1], c.want);
    quiet->frame(c.frame, c.rate, lr);
    EXPECT_EQ(lr[0], 0);
    EXPECT_EQ(lr[1], 0);
  }
}

TEST(Microphone, RefusesWhatItCannotPlay) {
  for (const char* spec : {"tone:", "tone:abc", "tone:-5", "tone:1000x", "/nonexistent/mic.wav"}) {
    // Fresh for each spec, so an earlier message cannot satisfy the check below.
    std::string err;
    EXPECT_EQ(board::Microphone::open(spec, &err), nullptr) << spec;
    EXPECT_FALSE(err.empty()) << spec;
  }
}

}  // namespace
