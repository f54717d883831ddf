// The board's keys reach the firmware as user commands: the key models of
// the script (the ADC ladder, the power key on GPIO 38) go through the key
// driver and the APP Button Task to the Host Control Manager, which prints
// each command it dispatches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_run.h"

namespace {

using namespace camtest;

TEST(CameraKeys, ScriptedKeysArriveAsUserCommandsInOrder) {
  const std::string script = temp_path("keys.txt");
  {
    std::ofstream f(script);
    // A short press of the power/record key, a 2.5 s hold on its GPIO line,
    // a press and release of ladder key 1.
    // Without microcode the boot splash's photo player waits about 5 s for the
    // DSP to boot: the keys come after it.
    f << "8s key 12 down\n8500ms key 12 up\n10s gpio 38 1\n12500ms gpio 38 0\n14s key 1 down\n14200ms key 1 up\n"
         "15s quit\n";
  }
  CameraRun r = run_camera("--script " + script);
  std::remove(script.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  // The camera passes from the root through its boot splash to the
  // recorder meanwhile: each key reaches whichever application is current.
  const std::vector<std::string> want = {"user command 0xFFFE000C", "user command 0xFFFE000A",
                                         "user command 0xFFFEA00A", "user command 0xFFFE0001",
                                         "user command 0xFFFEA001"};
  std::size_t at = 0;
  for (const std::string& line : want) {
    const std::size_t p = r.out.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << r.out.substr(at);
    at = p + line.size();
  }
  EXPECT_EQ(r.out.find("user command", at), std::string::npos) << "no other command";
  // Only these five: the short press gives no release of its own.
  std::size_t n = 0;
  for (std::size_t p = r.out.find("user command"); p != std::string::npos; p = r.out.find("user command", p + 1)) ++n;
  EXPECT_EQ(n, want.size());
}

// The speaker WAV's rate and interleaved samples.
struct Wav {
  std::uint32_t rate = 0;
  std::vector<std::int16_t> s;
};
Wav read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Wav w;
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
  };
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t n = u32(at + 4);
    if (std::memcmp(&b[at], "fmt ", 4) == 0) w.rate = u32(at + 12);
    if (std::memcmp(&b[at], "data", 4) == 0) {
      for (std::size_t i = at + 8; i + 1 < b.size() && i < at + 8 + n; i += 2)
        w.s.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
      break;
    }
    at += 8 + n + (n & 1);
  }
  return w;
}

// A key press in the recorder sounds the key beep: after the power-on
// beep the speaker is silent until the press and sounds right after it.
TEST(CameraKeys, KeyPressBeepsOnTheSpeaker) {
  // The beeps live in the ROM of the flashing image.
  const std::string nand = temp_path("camkeys_beep_nand.img");
  std::remove(nand.c_str());
  const CameraRun flashed = run_camera("--nand " + nand + " --flash " + flashing_bin());
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  const std::string wav = temp_path("camkeys_beep.wav");
  std::remove(wav.c_str());
  const CameraRun r = run_script("12s key 1 down\n12200ms key 1 up\n14s quit\n", "--nand " + nand + " --speaker " + wav);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(has(r.out, "user command 0xFFFE0001")) << r.out;
  const Wav w = read_wav(wav);
  ASSERT_EQ(w.rate, 48000u);
  ASSERT_GE(w.s.size(), std::size_t{13} * 48000 * 2) << "the speaker runs on to the end";
  auto loud = [&](double from_s, double to_s) {
    int peak = 0;
    for (std::size_t i = static_cast<std::size_t>(from_s * w.rate) * 2;
         i < std::min(w.s.size(), static_cast<std::size_t>(to_s * w.rate) * 2); ++i)
      peak = std::max(peak, std::abs(int{w.s[i]}));
    return peak;
  };
  EXPECT_GT(loud(0, 2), 1000) << "the power-on beep";
  EXPECT_EQ(loud(2, 12), 0) << "silent before the press";
  EXPECT_GT(loud(12, 13), 1000) << "the beep after it";
}

}  // namespace
