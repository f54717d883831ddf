// The video recorder on the board: the record key pressed twice leaves a
// clip with sound on the card, named by the DCF rules, that ffprobe and
// ffmpeg read and fsck passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera_run.h"
#include "clip_check.h"

namespace {

using namespace camtest;

// Every file of the card, as full paths (mdir's bare listing).
std::vector<std::string> files_of(const std::string& img) {
  return rectest::lines_of(tsup::mtools("mdir -/ -b -a ::/", img));
}

TEST(CameraRec, RecordKeyTwiceLeavesATenSecondClipWithSound) {
  rectest::require_tools();
  // The DSP's microcode comes from the NAND: flash this build first.
  const std::string nand = temp_path("camrec_clip_nand.img");
  std::remove(nand.c_str());
  const CameraRun flashed = run_camera("--nand " + nand + " --flash " + flashing_bin());
  ASSERT_EQ(flashed.status, 0) << flashed.err;
  const std::string card = fat16_card("camrec_clip.img");
  // Record key at 10 s and at 20 s: a clip of ten seconds.
  const CameraRun r = run_script("10s key 12 hold 300ms\n20s key 12 hold 300ms\n24s quit\n",
                                 "--nand " + nand + " --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "---> bootup to app: 16")) << r.out;
  EXPECT_TRUE(has(r.out, "Start dsc recording......")) << r.out;
  EXPECT_FALSE(has(r.out, "audio encoder set-up refused")) << r.out;
  // The recorder reports its memory to the buffer set-up, and the sound
  // keeps its pace to the stop.
  for (const char* fault : {"IAV memory size is too small", "AIN PCM Full", "Get Descriptor From IAV Error",
                            "audio_encode_chksta_rdy() failed"})
    EXPECT_FALSE(has(r.out, fault)) << fault;
  // The card stays in: no removal, no switch to the internal drive.
  EXPECT_FALSE(has(r.out, "Card removed")) << r.out;
  EXPECT_FALSE(has(r.out, "Card inserted: A")) << r.out;
  tsup::expect_fsck_clean(card);

  std::vector<std::string> clips;
  for (const std::string& f : files_of(card))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".MP4") == 0) clips.push_back(f);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card) << r.out;
  // The default naming (type 9): the first DCF directory, the start's
  // date and minute and the file number.
  EXPECT_EQ(clips[0], "::/DCIM/101MEDIA/20130101-0000_0001.MP4");

  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  int st = 0;
  const std::string streams = tsup::run(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + clip, &st);
  ASSERT_EQ(st, 0) << streams;
  EXPECT_EQ(rectest::lines_of(streams), (std::vector<std::string>{"h264", "aac,48000,2"})) << streams;
  // ffmpeg decodes both streams without a word, every stored picture.
  const rectest::Probe p = rectest::probe(clip);
  EXPECT_GT(p.video, 0);
  EXPECT_GT(p.audio, 0);
  const std::vector<std::string> v = rectest::lines_of(tsup::run(
      "ffprobe -v error -select_streams v -show_entries stream=r_frame_rate,nb_frames,duration -of csv=p=0 " + clip, &st));
  ASSERT_EQ(v.size(), 1u);
  std::istringstream vf(v[0]);
  std::string rate, dur, frames;
  std::getline(vf, rate, ',');
  std::getline(vf, dur, ',');
  std::getline(vf, frames, ',');
  // The sensor's 29.97 pictures a second: the clip lasts its pictures at
  // that rate and the ten seconds between the key presses, within a frame
  // or two; the sound as long, within an AAC frame at each end.
  constexpr double kFrame = 1001.0 / 30000.0;
  EXPECT_EQ(rate, "30000/1001") << v[0];
  EXPECT_EQ(std::stol(frames), p.video) << v[0];
  EXPECT_NEAR(std::stod(dur), p.video * kFrame, kFrame) << v[0];
  // The start draws and hands over the date stamp before the first picture,
  // which takes the start up to three frames past the key.
  EXPECT_NEAR(std::stod(dur), 10.0, 4 * kFrame) << v[0];
  const std::string a = tsup::run(
      "ffprobe -v error -select_streams a -show_entries stream=duration -of csv=p=0 " + clip, &st);
  EXPECT_NEAR(std::stod(a), std::stod(dur), 2 * 1024.0 / 48000) << a;
  // The microphone is heard: the record key switches the converter on.
  rectest::expect_tone(clip, 1000);
  EXPECT_TRUE(has(r.out, "ADC power on")) << r.out;
  // The frame monitor, told the sensor's rate, sees every picture in time.
  EXPECT_FALSE(has(r.out, "VLTA_FRMON_VDSP: Dropped")) << r.out;
  // The date stamp is laid over the 1920 x 1080 pictures at the bottom
  // right: its glyphs' outlines make sharp edges where the scene's smooth
  // stripes have few.
  EXPECT_FALSE(has(r.out, "ERR: area[")) << r.out;
  const rectest::Picture pic = rectest::decode_picture(clip, 150, 1920, 1080);
  auto edges = [&pic](int x0, int y0) {
    int n = 0;
    for (int y = y0; y < y0 + 32; ++y)
      for (int x = x0; x < x0 + 255; ++x) n += std::abs(pic.luma(x + 1, y) - pic.luma(x, y)) > 60;
    return n * 100.0 / (255 * 32);
  };
  EXPECT_GT(edges(1615, 999), 5.0) << "the stamp's box";
  EXPECT_LT(edges(1300, 999), 2.0) << "the scene beside it";
  std::remove(clip.c_str());
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

}  // namespace
