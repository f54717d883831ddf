// Application 19 in the firmware with the board microphone on a 1 kHz tone
// and a card in the slot: with the card full the record key records
// nothing; with room, the record key twice, 10 s apart, leaves one WAV file
// that sox reads as 48000 Hz, 2 channels, 16 bits, 10 s long, holding the
// tone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/card.h"
#include "app/rec_config.h"
#include "app/keys.h"
#include "app/pref.h"
#include "app/rec_sound.h"
#include "app/sys_status.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "mw/amp.h"
#include "rec_fixture.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

std::string tool(const std::string& cmd) {
  int st = 0;
  std::string out = tsup::run(cmd, &st);
  EXPECT_EQ(st, 0) << cmd << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The still screen reached with a card that has room.
void started() {
  rectest::start_with_card(rec_sound_app);
  rec_sound_app.on_message(7);
}

// The WAV files on the card, as mtools paths.
std::vector<std::string> wavs_on(const std::string& img) {
  std::vector<std::string> out;
  std::string all = tsup::mtools("mdir -/ -b -a ::/", img);
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t e = all.find('\n', at);
    if (e == std::string::npos) e = all.size();
    std::string l = all.substr(at, e - at);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
    if (l.size() > 4 && l.compare(l.size() - 4, 4, ".WAV") == 0) out.push_back(l);
    at = e + 1;
  }
  return out;
}

// Goertzel power of `hz` over the left channel, against that of a
// neighbouring frequency.
constexpr const char* kGoertzel = R"PY(
import math, struct, sys, wave
w = wave.open(sys.argv[1], 'rb')
n, ch, rate = w.getnframes(), w.getnchannels(), w.getframerate()
data = struct.unpack('<%dh' % (n * ch), w.readframes(n))
x = data[0::ch][rate // 2:]  # past the first half second
def power(f):
    k = 2 * math.cos(2 * math.pi * f / rate)
    s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2
print('%.1f' % (10 * math.log10(power(1000.0) / max(power(1370.0), 1e-9))))
)PY";

TEST(RecSound, RecordKeyTenSecondsApartLeavesTheToneInAWav) {
  tsup::require_tool("soxi");
  tsup::require_tool("mdir");
  tsup::require_tool(tsup::python3());
  const std::string img = tsup::fat_image("rec_sound_tone.img", 64, 32);
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = "tone:1000";
  o.until = 60 * sim::kSec;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        // The card's DCF naming as the manager's start sets it, then the
        // card's insertion as the manager handles it: the card is the root.
        ASSERT_EQ(app_dmf_config_type9(), 0);
        ASSERT_TRUE(fwcard::insert_card(img));
        app_card_insert_process(3);
        dly_tsk(2000);
        started();
        // With the card full the record key records nothing.
        sys_status.rec_time_left = 0;
        rec_sound_app.on_message(0xfffe000cu);
        EXPECT_EQ(rec_sound_app.attr & REC_SOUND_ST_RUN, 0u);
        EXPECT_EQ(rec_sound_app.flags & APP_FLAG_BUSY, 0u);
        sys_status.rec_time_left = 3600;
        rec_sound_app.on_message(0xfffe000cu);
        EXPECT_NE(rec_sound_app.attr & REC_SOUND_ST_RUN, 0u);
        EXPECT_NE(rec_sound_app.flags & APP_FLAG_BUSY, 0u);
        dly_tsk(10000);
        rec_sound_app.on_message(0xfffe000cu);
        dly_tsk(3000);
        rec_sound_app.on_message(7);  // the still screen again
        EXPECT_EQ(rec_sound_app.flags & APP_FLAG_BUSY, 0u);
        EXPECT_EQ(rec_sound_app.attr & REC_SOUND_ST_RUN, 0u);
        app_switch_to(0);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail << "\n" << r.console;
  const std::size_t start = r.console.find("START sound recording");
  ASSERT_NE(start, std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("START sound recording", start + 1), std::string::npos) << "one recording, not two";
  EXPECT_TRUE(has(r.console, "STOP sound recording")) << r.console;
  EXPECT_TRUE(has(r.console, "recsoundfctl_vorecord_to_idle byebye")) << r.console;
  EXPECT_FALSE(has(r.console, "STM wait flag failed")) << r.console;
  tsup::expect_fsck_clean(img);
  const std::vector<std::string> files = wavs_on(img);
  ASSERT_EQ(files.size(), 1u) << tsup::mtools("mdir -/ -a ::/", img) << r.console;
  const std::string out = tsup::temp_path("rec_sound_tone.wav");
  std::remove(out.c_str());
  int st = 0;
  const std::string said = tsup::mtools("mcopy -n " + files[0] + " " + out, img, &st);
  ASSERT_EQ(st, 0) << said;
  EXPECT_EQ(tool("soxi -r " + out), "48000");
  EXPECT_EQ(tool("soxi -c " + out), "2");
  EXPECT_EQ(tool("soxi -b " + out), "16");
  const double seconds = std::atof(tool("soxi -D " + out).c_str());
  EXPECT_NEAR(seconds, 10.0, 1024.0 / 48000.0) << "10 s within a frame";
  const std::string script = tsup::temp_path("goertzel.py");
  ASSERT_TRUE(tsup::write_file(script, std::vector<std::uint8_t>(kGoertzel, kGoertzel + std::char_traits<char>::length(kGoertzel))));
  const double db = std::atof(tool(tsup::python3() + " " + script + " " + out).c_str());
  EXPECT_GT(db, 30.0) << "the 1 kHz tone against 1370 Hz";
  std::remove(out.c_str());
  std::remove(img.c_str());
}

}  // namespace
