// The recorder on the booted board: preview, a few seconds of recording and
// back to preview through AMP_config, onto a FAT card image; the clip is
// checked with ffprobe, ffmpeg, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "audio/adda.h"
#include "dcf_card_util.h"
#include "dsp/iav.h"
#include "fw_harness.h"
#include "rmc_sentence.h"
#include "image/imgr.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/recorder.h"
#include "rec_av_ctx.h"
#include "sys/gps.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using tsup::run;
using tsup::temp_path;

struct Road {
  std::vector<std::uint32_t> hmsg;  // every HMI code, in order
  int select = -99;                 // the video source selection's answer
  int preview = -99, record = -99, back = -99;  // AMP_config's answers
  std::uint32_t coded = 0;          // pictures the DSP coded
  std::vector<std::string> sentences;  // given to the GPS service
  std::string img, console;
  bool finished = false;
};

using rectest::rmc;

std::string tail(const std::string& s) { return s.substr(s.size() > 8000 ? s.size() - 8000 : 0); }

void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// What the recording hears: nothing (video only), or the board's
// microphone with the AAC encoder of `audio_type`.
struct Sound {
  std::string mic;  // empty: video only
  std::uint8_t audio_type = 0;
};

// Preview, `seconds` of recording at 640 x 480 (source 5), then preview
// again.
Road record_on_board(const std::string& tag, int seconds, const Sound& sound = {}) {
  Road out;
  out.img = temp_path(tag + ".img");
  std::remove(out.img.c_str());
  // The stand-in microcode rides on the card: the DSP loads it from there.
  const std::string ucode = temp_path(tag + "_ucode");
  int st = 0;
  std::string said = run("rm -rf " + ucode + " && mkdir -p " + ucode + " && " + UCODE_IMAGE_BIN + " --out " + ucode +
                             " && mkfs.fat -C -F 16 -S 512 -s 8 -n RECCARD " + out.img + " 131072",
                         &st);
  EXPECT_EQ(st, 0) << said;
  said = tsup::mtools("mmd ::u_code_release", out.img, &st);
  EXPECT_EQ(st, 0) << said;
  for (const char* f : {"code.bin", "memd.bin", "default_binary.1Gbit.bin"}) {
    said = tsup::mtools("mcopy " + ucode + "/" + f + " ::u_code_release/", out.img, &st);
    EXPECT_EQ(st, 0) << said;
  }
  fwh::Options o = dcfcard::options();
  o.bootopt += " ucode=disable";
  o.mic = sound.mic;
  const bool audio = !sound.mic.empty();
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(out.img, true));
        if (audio) {
          // The application's routing: the microphone on input A at 0 dB.
          aud_adda_set_input_gain(0x17);
          aud_adda_set_input(1);
          aud_adda_set_adc_mute(0);
          rec_av_ctx(0)->enc.audio_type = sound.audio_type;
        }
        dcf_wait_refresh(50);
        // What the application sets up at its start: the index store and
        // MP4 movies.
        ASSERT_EQ(AMP_index_setup(0), 0);
        ASSERT_EQ(AMP_rec_setup(1, 3), 0);
        out.select = vlta_img_select_video_source(5, 0);
        out.preview = AMP_config(1, 0x30000000u);
        append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 10000));
        out.record = AMP_config(5, 0x30000000u | (audio ? 0u : 1u << 21));
        append(out.hmsg, dcfcard::hmi_until(REC_MRECORD, 10000));
        // The receiver speaks once a second while the clip records.
        for (int i = 0; i < seconds; ++i) {
          out.sentences.push_back(rmc(i));
          gps_handle_sentence(out.sentences.back().c_str(), static_cast<int>(out.sentences.back().size()));
          dly_tsk(1000);
        }
        out.back = AMP_config(1, 0x30000000u);
        append(out.hmsg, dcfcard::hmi_until(REC_PREVIEW, 20000));
        out.coded = iav_get_total_h264_pics();
        out.finished = true;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail << tail(r.console);
  out.console = r.console;
  return out;
}

// The one movie of the card (its path under DCIM); empty, with a failure,
// when there is not exactly one.
std::string only_movie(const std::string& img) {
  int st = 0;
  std::string listing = tsup::mtools("mdir -/ -a -b ::DCIM", img, &st);
  EXPECT_EQ(st, 0) << listing;
  std::vector<std::string> movies;
  std::istringstream in(listing);
  for (std::string l; std::getline(in, l);)
    if (l.size() > 4 && l.substr(l.size() - 4) == ".MP4") movies.push_back(l.substr(l.find("DCIM")));
  EXPECT_EQ(movies.size(), 1u) << listing;
  return movies.size() == 1 ? movies[0] : std::string();
}

TEST(RecBoard, PreviewRecordPreviewWritesOnePlayableClip) {
  dcfcard::require_tools();
  Road o = record_on_board("rec_board", 3);
  ASSERT_TRUE(o.finished) << tail(o.console);
  EXPECT_EQ(o.select, 0);
  EXPECT_EQ(o.preview, 0);
  EXPECT_EQ(o.record, 0);
  EXPECT_EQ(o.back, 0);
  std::vector<std::uint32_t> states;
  for (std::uint32_t c : o.hmsg)
    if (c == REC_PREVIEW || c == REC_MRECORD) states.push_back(c);
  EXPECT_EQ(states, (std::vector<std::uint32_t>{REC_PREVIEW, REC_MRECORD, REC_PREVIEW})) << tail(o.console);
  tsup::expect_fsck_clean(o.img);
  // One movie under its DCF name.
  const std::string movie = only_movie(o.img);
  ASSERT_FALSE(movie.empty());
  EXPECT_EQ(movie.substr(movie.size() - 13), "/MOVI0001.MP4");
  int st = 0;
  // An h264 clip that ffmpeg decodes without a word.
  const std::string clip = temp_path("rec_board.mp4");
  std::remove(clip.c_str());
  std::string said = tsup::mtools("mcopy -n ::" + movie + " " + clip, o.img, &st);
  ASSERT_EQ(st, 0) << said;
  std::string probe = run("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << probe;
  EXPECT_GT(o.coded, 0u);
  ASSERT_EQ(probe.substr(0, 5), "h264,") << probe;
  EXPECT_GT(std::stol(probe.substr(5)), 0) << probe;
  std::string err = run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");
}

// With sound: the microphone's 1 kHz tone through AIN and the AAC
// encoder into the clip's second track, which ffprobe reads as 48 kHz
// stereo AAC as long as the video, and ffmpeg decodes silently to the tone.
TEST(RecBoard, PreviewRecordPreviewWithSoundWritesAnAacTrack) {
  dcfcard::require_tools();
  Road o = record_on_board("rec_board_aac", 3, Sound{"tone:1000", 0x20});
  ASSERT_TRUE(o.finished) << tail(o.console);
  EXPECT_EQ(o.record, 0);
  EXPECT_EQ(o.back, 0);
  tsup::expect_fsck_clean(o.img);
  const std::string movie = only_movie(o.img);
  ASSERT_FALSE(movie.empty()) << tail(o.console);
  int st = 0;
  const std::string clip = temp_path("rec_board_aac.mp4");
  std::remove(clip.c_str());
  std::string said = tsup::mtools("mcopy -n ::" + movie + " " + clip, o.img, &st);
  ASSERT_EQ(st, 0) << said;
  std::string probe = run("ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,channels,duration "
                          "-of csv=p=0 " + clip, &st);
  ASSERT_EQ(st, 0) << probe;
  std::istringstream lines(probe);
  std::string video, sound;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("h264,", 0) == 0) video = l;
    if (l.rfind("aac,", 0) == 0) sound = l;
  }
  ASSERT_FALSE(video.empty()) << probe;
  ASSERT_FALSE(sound.empty()) << probe << tail(o.console);
  // aac,audio,48000,2,DURATION (the fields in ffprobe's order).
  std::vector<std::string> f;
  std::istringstream in(sound);
  for (std::string x; std::getline(in, x, ',');) f.push_back(x);
  ASSERT_EQ(f.size(), 5u) << sound;
  EXPECT_EQ(f[2], "48000") << sound;
  EXPECT_EQ(f[3], "2") << sound;
  const double vdur = std::stod(video.substr(video.rfind(',') + 1));
  const double adur = std::stod(f[4]);
  EXPECT_NEAR(adur, vdur, 1.0 / 30) << probe;
  EXPECT_GT(adur, 1.0) << probe;
  std::string err = run("ffmpeg -v error -xerror -i " + clip + " -f null - 2>&1", &st);
  EXPECT_EQ(st, 0) << err;
  EXPECT_EQ(err, "");
  // The decoded sound is the microphone's tone: Goertzel power at 1 kHz
  // against 700 Hz and 3 kHz, on each channel, away from the fades.
  const std::string pcm = temp_path("rec_board_aac.raw");
  said = run("ffmpeg -v error -y -i " + clip + " -map 0:a -f s16le -acodec pcm_s16le " + pcm + " 2>&1", &st);
  ASSERT_EQ(st, 0) << said;
  const char* goertzel = R"PY(
import sys, math, struct
data = open(sys.argv[1], 'rb').read()
n = len(data) // 4
s = struct.unpack('<%dh' % (2 * n), data[:4 * n])
def power(x, hz):
    w = 2 * math.pi * hz / 48000
    c = 2 * math.cos(w)
    a = b = 0.0
    for v in x:
        a, b = v + c * a - b, a
    return a * a + b * b - c * a * b
for ch in (0, 1):
    x = s[ch::2][9600:9600 + 48000]
    assert len(x) == 48000, len(x)
    p = power(x, 1000)
    q = max(power(x, 700), power(x, 3000))
    rms = math.sqrt(sum(v * v for v in x) / len(x))
    print(ch, round(10 * math.log10(p / max(q, 1e-9)), 1), round(rms))
)PY";
  std::string g = run(tsup::python3_stdlib() + " -c \"$(cat <<'EOF'\n" + goertzel + "\nEOF\n)\" " + pcm, &st);
  ASSERT_EQ(st, 0) << g;
  std::istringstream gl(g);
  for (int ch = 0; ch < 2; ++ch) {
    int c = -1;
    double db = 0, rms = 0;
    ASSERT_TRUE(static_cast<bool>(gl >> c >> db >> rms)) << g;
    EXPECT_EQ(c, ch);
    EXPECT_GT(db, 40.0) << g;
    EXPECT_GT(rms, 1000.0) << g;
  }
}

}  // namespace
