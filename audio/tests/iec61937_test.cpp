// The IEC 61937 burst parser on hand-made word streams and on ffmpeg's
// SPDIF wrapping of an AC-3 file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/iec61937.h"
#include "test_support/card_image.h"

namespace {

using Step = Iec61937Parser::Step;

std::vector<std::uint16_t> burst(std::uint16_t pc, std::uint16_t pd, std::uint16_t first) {
  std::vector<std::uint16_t> w = {IEC61937_PA, IEC61937_PB, pc, pd};
  for (std::uint32_t i = 0; i < (pd / 8u + 1) / 2; ++i) w.push_back(static_cast<std::uint16_t>(first + i));
  return w;
}

struct Parsed {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<Step> steps;
};

// Feeds words (a frame of `room` bytes handed whenever asked).
Parsed parse(const std::vector<std::uint16_t>& words, std::uint32_t room, std::size_t absent_from = SIZE_MAX,
             std::size_t absent_to = 0) {
  Parsed p;
  Iec61937Parser ps;
  ps.reset();
  std::vector<std::uint8_t> frame(room);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!ps.has_frame()) ps.set_frame(frame.data(), room);
    const Step s = ps.feed(words[i], !(i >= absent_from && i < absent_to));
    p.steps.push_back(s);
    if (s == Step::FrameDone) p.frames.emplace_back(frame.begin(), frame.begin() + ps.frame_bytes());
  }
  return p;
}

std::vector<std::uint8_t> le(const std::vector<std::uint16_t>& w) {
  std::vector<std::uint8_t> b;
  for (std::uint16_t x : w) {
    b.push_back(static_cast<std::uint8_t>(x));
    b.push_back(static_cast<std::uint8_t>(x >> 8));
  }
  return b;
}

TEST(Iec61937, BurstsBecomeFramesOfHeaderAndPayload) {
  const auto a = burst(0x0001, 0x2000, 0x100);  // 1024 payload bytes
  const auto b = burst(0x0001, 0x0030, 0x900);  // 6 bytes
  const auto odd = burst(0x0007, 0x0028, 0x500);  // 5 bytes: a padded last word
  struct Row {
    const char* name;
    std::vector<std::uint16_t> words;
    std::vector<std::vector<std::uint16_t>> want;  // frames
  } rows[] = {
      {"one burst of 1024 bytes", a, {a}},
      {"stuffing around two bursts", [&] {
         std::vector<std::uint16_t> w(5, 0);
         w.insert(w.end(), a.begin(), a.end());
         w.insert(w.end(), 7, 0);
         w.insert(w.end(), b.begin(), b.end());
         return w;
       }(), {a, b}},
      {"Pa then another word restarts the search", [&] {
         std::vector<std::uint16_t> w = {IEC61937_PA, 0x1234, IEC61937_PB};
         w.insert(w.end(), b.begin(), b.end());
         return w;
       }(), {b}},
      {"Pa twice keeps the second", [&] {
         std::vector<std::uint16_t> w = {IEC61937_PA};
         w.insert(w.end(), b.begin(), b.end());
         return w;
       }(), {b}},
      {"an odd byte count ends in a whole word", odd, {odd}},
      {"a burst of no payload", {IEC61937_PA, IEC61937_PB, 3, 0}, {{IEC61937_PA, IEC61937_PB, 3, 0}}},
      {"a cut burst completes nothing", std::vector<std::uint16_t>(a.begin(), a.begin() + 100), {}},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.name);
    Parsed p = parse(k.words, 4096);
    ASSERT_EQ(p.frames.size(), k.want.size());
    for (std::size_t i = 0; i < k.want.size(); ++i) EXPECT_EQ(p.frames[i], le(k.want[i])) << i;
  }
  EXPECT_EQ(parse(a, 4096).frames.at(0).size(), 8u + 1024u);
}

// Copies stop at the room left; the burst keeps its sync and the next one
// is found; no input drops the words and the search starts over; without
// a frame the word is not taken.
TEST(Iec61937, RoomInputAndFrameLimits) {
  const auto a = burst(1, 0x2000, 0x100);
  const auto b = burst(1, 0x0030, 0x900);
  std::vector<std::uint16_t> w = a;
  w.insert(w.end(), b.begin(), b.end());
  Parsed small = parse(w, 100);
  ASSERT_EQ(small.frames.size(), 2u);
  const std::vector<std::uint8_t> la = le(a);
  EXPECT_EQ(small.frames[0], std::vector<std::uint8_t>(la.begin(), la.begin() + 100));
  EXPECT_EQ(small.frames[1], le(b));

  // The input goes away inside the first burst: it is lost, the second is whole.
  Parsed gone = parse(w, 4096, 50, 60);
  ASSERT_EQ(gone.frames.size(), 1u);
  EXPECT_EQ(gone.frames[0], le(b));
  EXPECT_EQ(gone.steps[55], Step::Dropped);

  Iec61937Parser ps;
  ps.reset();
  EXPECT_EQ(ps.feed(IEC61937_PA, true), Step::NeedFrame);
  std::vector<std::uint8_t> f(64);
  ps.set_frame(f.data(), 64);
  EXPECT_EQ(ps.feed(IEC61937_PA, true), Step::Searching);
  EXPECT_EQ(ps.feed(IEC61937_PB, true), Step::Searching);
  EXPECT_EQ(ps.feed(1, true), Step::Searching);
  EXPECT_EQ(ps.feed(0x10, true), Step::Synced);
  EXPECT_EQ(ps.feed(0xabcd, true), Step::FrameDone);
  EXPECT_FALSE(ps.has_frame()) << "a done frame goes back to the caller";
  EXPECT_EQ(ps.frame_bytes(), 10u);
  EXPECT_EQ(ps.pd(), 0x10);
}

// ffmpeg wraps an AC-3 file for SPDIF: every burst is found, one frame per
// AC-3 frame, each the stream's own 8 header bytes and Pd / 8 bytes.
TEST(Iec61937, FfmpegSpdifStreamOfAnAc3File) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool("ffprobe");
  const std::string ac3 = tsup::temp_path("iec_src.ac3"), spdif = tsup::temp_path("iec_src.spdif");
  int st = 0;
  std::string said = tsup::run("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000 -ac 2 -t 0.5 -c:a ac3 " +
                                   ac3 + " && ffmpeg -v error -y -i " + ac3 + " -c copy -f spdif " + spdif,
                               &st);
  ASSERT_EQ(st, 0) << said;
  std::string count = tsup::run("ffprobe -v error -count_frames -select_streams a:0 -show_entries stream=nb_read_frames "
                                "-of csv=p=0 " + ac3,
                                &st);
  ASSERT_EQ(st, 0) << count;
  const std::vector<std::uint8_t> raw = tsup::read_file(spdif);
  ASSERT_GT(raw.size(), 64u);
  std::vector<std::uint16_t> words;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) words.push_back(static_cast<std::uint16_t>(raw[i] | raw[i + 1] << 8));
  Parsed p = parse(words, 8192);
  EXPECT_EQ(p.frames.size(), std::stoul(count));
  // Each frame is the stream's bytes where its burst begins.
  std::size_t at = 0;
  for (std::size_t k = 0; k < p.frames.size(); ++k) {
    const std::vector<std::uint8_t>& f = p.frames[k];
    ASSERT_GE(f.size(), 8u + 2u);
    while (at + 1 < raw.size() && !(raw[at] == 0x72 && raw[at + 1] == 0xF8 && raw[at + 2] == 0x1F && raw[at + 3] == 0x4E))
      at += 2;
    ASSERT_LE(at + f.size(), raw.size()) << k;
    const std::uint32_t pd = static_cast<std::uint32_t>(raw[at + 6] | raw[at + 7] << 8);
    EXPECT_EQ(f.size(), 8u + (pd / 8 + 1) / 2 * 2) << k;
    EXPECT_TRUE(std::equal(f.begin(), f.end(), raw.begin() + static_cast<std::ptrdiff_t>(at))) << k;
    at += f.size();
  }
}

}  // namespace
