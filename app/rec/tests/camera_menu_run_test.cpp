// The settings menu on the board program: the keys reach the menu from the
// recorder through the photo capturer, change a setting, and leave; the
// record read back from the NAND image by the store and record readers
// holds the change, a second run has it in force, and the card stays clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/pref.h"
#include "board/nand.h"
#include "camera_prefs.h"
#include "camera_run.h"
#include "clip_check.h"
#include "fw_harness.h"
#include "storage/nvd.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using namespace camtest;

// The stored record of a NAND image: object 0 of the preference store
// loaded by a harness boot of this firmware, its 512 bytes decoded by the
// record reader (written from the record's layout).
std::map<std::string, std::string> stored_record(const std::string& nand_path) {
  auto chip = std::make_shared<board::NandChip>();
  std::string error;
  EXPECT_TRUE(chip->attach_file(nand_path, &error)) << error;
  std::vector<std::uint8_t> bytes(PREF_SIZE);
  fwh::Options o;
  o.bootopt = "app=disable";
  o.nand = chip;
  const fwh::Run r = fwh::boot(
      [&] { EXPECT_EQ(nvd_api_load(PREF_NVD_INSTANCE, PREF_NVD_OBJECT, bytes.data()), 0); }, o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  const std::string obj = temp_path("menu_pref_obj0.bin");
  EXPECT_TRUE(tsup::write_file(obj, bytes));
  int st = -1;
  const std::string out = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) +
                                        "/app/framework/tests/pref_reader.py " + obj, &st);
  EXPECT_EQ(st, 0) << out;
  std::map<std::string, std::string> kv;
  for (const std::string& l : rectest::lines_of(out)) {
    const std::size_t eq = l.find('=');
    if (eq != std::string::npos) kv[l.substr(0, eq)] = l.substr(eq + 1);
  }
  std::remove(obj.c_str());
  return kv;
}

// A short press of a board key at a time (seconds).
std::string press(double at, int key) {
  char line[64];
  std::snprintf(line, sizeof line, "%.2fs key %d hold 150ms\n", at, key);
  return line;
}

// From the recorder to the menu: the mode key to the photo capturer, again
// to the menu; the focus then on the tabs.
std::string to_menu(double at) { return press(at, 15) + press(at + 2, 15); }

std::vector<std::string> clips_on(const std::string& card) { return rectest::card_files(card, ".MP4"); }

// From the recorder to row `row` of the setup page, one step of its value
// by `key` and OK; `*set_at` the time of the OK.
std::string setup_row_step(int row, int key, double* set_at) {
  std::string s = to_menu(10) + press(14, 0) + press(15, 17);  // the setup page, focus on the list
  double t = 16;
  for (int k = 0; k < row; ++k, t += 0.5) s += press(t, 1);
  s += press(t, 17) + press(t + 1, key) + press(t + 2, 17);
  *set_at = t + 2;
  return s;
}

// RESOLUTION: row 0, OK, key 1 four times, OK ("1280X720P30"), back to the
// tabs and out through the mode switch to the recorder; a recording then is
// 1280x720 at 30 frames a second, the record holds size 8 of the 30 Hz
// family, and a second start records the same.
TEST(CameraMenuRun, ResolutionChangedInTheMenu) {
  rectest::require_tools();
  const std::string nand = default_nand("menu_res_nand.img");
  const std::string card = fat16_card("menu_res.img");
  const std::string snap = temp_path("menu_open.png");
  std::string script = to_menu(10) + "14s vout snap " + snap + " osd\n";
  script += press(15, 17) + press(16, 17);
  for (int k = 0; k < 4; ++k) script += press(17 + 0.5 * k, 1);
  script += press(20, 17) + press(21, 15) + press(23, 15);
  // The recorder's preview is up within seven seconds of the switch (the
  // photo capturer's preview stop once stalled it ten seconds more).
  script += "30s key 12 hold 300ms\n40s key 12 hold 300ms\n46s quit\n";
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("application id=3 user command"), std::string::npos) << r.out.substr(0, 6000);
  EXPECT_NE(r.out.find("sel=4,sys_status.pref->mres=8"), std::string::npos);
  tsup::expect_fsck_clean(card);
  // The opened menu read by OCR (the OSD scaled 3x): the first screen's
  // titles and its position among five screens.
  const std::string big = temp_path("menu_open3.png");
  int ocr_st = -1;
  tsup::run("convert " + snap + " -scale 300% " + big, &ocr_st);
  EXPECT_EQ(ocr_st, 0);
  const std::string read = tsup::run("tesseract " + big + " stdout -l eng --psm 11 2>/dev/null", &ocr_st);
  EXPECT_EQ(ocr_st, 0);
  for (const char* t : {"RESOLUTION", "REC SCENE", "QUALITY", "ANTI-GLARE", "SPLIT MODE"})
    EXPECT_NE(read.find(t), std::string::npos) << t << " not in:\n" << read;
  // The position text alone (its box, 0xbc's on the LCD), read as one line;
  // the font's zero and capital O look alike to the reader.
  const std::string pos = temp_path("menu_pos.png");
  tsup::run("convert " + snap + " -crop 130x30+190+208 -scale 400% " + pos, &ocr_st);
  std::string line = tsup::run("tesseract " + pos + " stdout -l eng --psm 7 2>/dev/null", &ocr_st);
  for (char& c : line)
    if (c == 'O' || c == 'o') c = '0';
  EXPECT_NE(line.find("01/05"), std::string::npos) << line;
  std::remove(pos.c_str());
  std::remove(big.c_str());
  std::remove(snap.c_str());
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  int st = 0;
  const std::string v = tsup::run(
      "ffprobe -v error -select_streams v -show_entries stream=width,height,r_frame_rate -of csv=p=0 " + clip, &st);
  EXPECT_EQ(st, 0) << v;
  EXPECT_EQ(rectest::lines_of(v).at(0), "1280,720,30000/1001");
  std::remove(clip.c_str());
  auto rec = stored_record(nand);
  EXPECT_EQ(rec["mres"], "8");
  EXPECT_EQ(rec["video_system"], "0");

  // A second start on the same NAND records 720p without the menu.
  const std::string card2 = fat16_card("menu_res2.img");
  const CameraRun r2 = run_script("12s key 12 hold 300ms\n18s key 12 hold 300ms\n24s quit\n",
                                  "--nand " + nand + " --direct --card " + card2);
  EXPECT_EQ(r2.status, 0) << r2.err;
  const std::vector<std::string> clips2 = clips_on(card2);
  ASSERT_EQ(clips2.size(), 1u);
  const std::string clip2 = rectest::copy_out(card2, clips2[0].substr(2));
  const std::string v2 = tsup::run(
      "ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " + clip2, &st);
  EXPECT_EQ(rectest::lines_of(v2).at(0), "1280,720");
  tsup::expect_fsck_clean(card2);
  std::remove(clip2.c_str());
  for (const std::string& f : {card, card2, nand}) std::remove(f.c_str());
}

// GSENSOR SENSITIVITY (row 19: key 1 nineteen times) to 1 and RECORD LOOP
// to "3 MIN." (row 5), then POWER OFF SETTING "OFF" on the setup page: all
// stored, and the camera left idle half a minute longer than the longest
// idle time the page offers (5 MIN.) does not power itself off.
TEST(CameraMenuRun, SettingsStoredAndInForce) {
  rectest::require_tools();
  const std::string nand = default_nand("menu_set_nand.img");
  const std::string card = fat16_card("menu_set.img");
  std::string script = to_menu(10);
  double t = 15;
  script += press(t, 17);  // focus on the list
  t += 1;
  for (int k = 0; k < 19; ++k, t += 0.5) script += press(t, 1);
  script += press(t, 17) + press(t + 1, 1) + press(t + 2, 17);  // G-sensor level 1
  t += 3;
  for (int k = 0; k < 14; ++k, t += 0.5) script += press(t, 0);  // up to RECORD LOOP (row 5)
  script += press(t, 17) + press(t + 1, 1) + press(t + 3, 17);  // "3 MIN."
  t += 4;
  script += press(t, 15) + press(t + 1, 0);  // back to the tabs, next page: setup
  t += 2;
  script += press(t, 17);
  t += 1;
  for (int k = 0; k < 8; ++k, t += 0.5) script += press(t, 1);  // POWER OFF SETTING
  script += press(t, 17) + press(t + 1, 1) + press(t + 1.5, 1) + press(t + 2, 17);  // past "5 MIN.": "OFF"
  t += 3;
  script += press(t, 15) + press(t + 1, 15);  // leave to the recorder
  const double left = t + 1;
  char end[64];
  std::snprintf(end, sizeof end, "%.0fs quit\n", left + 330);
  script += end;
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Power Off"), std::string::npos);
  tsup::expect_fsck_clean(card);
  auto rec = stored_record(nand);
  EXPECT_EQ(rec["gsensor_level"], "1");
  EXPECT_EQ(rec["rec_overwrite"], "3");
  EXPECT_EQ(rec["auto_off"], "0");
  std::remove(card.c_str());
  std::remove(nand.c_str());
}


// The media page in one visit: RECORD LOOP "3 MIN." (row 5), GSENSOR
// SENSITIVITY 1 (row 19) and GPS SWITCH ON (row 20); leaving the menu
// saves them. After a power cycle they are in force: a recording of 190 s
// while the board plays sentences splits after 180 s of frames, the
// first clip's hidden sentence file holds the played sentences, and a shock
// in the preview afterwards leaves a read-only clip in DCIM/100MEDIA.
TEST(CameraMenuRun, LoopGsensorAndGpsSetInTheMenuHoldAfterAPowerCycle) {
  rectest::require_tools();
  const std::string nand = default_nand("menu_loop_nand.img");
  // Room for three clips of three minutes at the default size.
  const std::string card = fat16_card("menu_loop.img", 983040);
  std::string script = to_menu(10);
  double t = 15;
  script += press(t, 17);  // the list
  t += 1;
  for (int k = 0; k < 5; ++k, t += 0.5) script += press(t, 1);  // RECORD LOOP
  script += press(t, 17) + press(t + 1, 1) + press(t + 2, 17);  // "1 MIN." to "3 MIN."
  t += 3;
  for (int k = 0; k < 14; ++k, t += 0.5) script += press(t, 1);  // GSENSOR SENSITIVITY
  script += press(t, 17) + press(t + 1, 1) + press(t + 2, 17);  // OFF to 1
  t += 3;
  script += press(t, 1) + press(t + 1, 17) + press(t + 2, 0) + press(t + 3, 17);  // GPS SWITCH: OFF to ON
  t += 4;
  script += press(t, 15) + press(t + 1, 15);  // the tabs, then out to the recorder
  char end[32];
  std::snprintf(end, sizeof end, "%.0fs quit\n", t + 12);
  script += end;
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  auto rec = stored_record(nand);
  EXPECT_EQ(rec["rec_overwrite"], "3");
  EXPECT_EQ(rec["gsensor_level"], "1");
  EXPECT_EQ(rec["gps_power"], "0");

  const std::string played = temp_path("menu_loop_played.nmea");
  ASSERT_NO_FATAL_FAILURE(rectest::write_rmc_file(played, 300));
  const CameraRun r2 = run_script("1s gps play " + played +
                                      "\n12s key 12 hold 300ms\n202s key 12 hold 300ms\n"
                                      "215s accel shock 0 0 127 600ms\n290s quit\n",
                                  "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r2.status, 0) << r2.err;
  tsup::expect_fsck_clean(card);
  std::vector<std::string> loop, locked;
  for (const std::string& c : clips_on(card))
    (c.find("/DCIM/100MEDIA/") != std::string::npos ? locked : loop).push_back(c);
  std::sort(loop.begin(), loop.end());
  const std::string listing = tsup::mtools("mattrib -/ ::/DCIM", card);
  ASSERT_EQ(loop.size(), 2u) << listing;
  // 180 s of frames counted at 30 a second, recorded at 29.97.
  EXPECT_NEAR(rectest::card_clip_seconds(card, loop[0]), 180.0 * 1001 / 1000, 1.0 / 30);
  EXPECT_NEAR(rectest::card_clip_seconds(card, loop[1]), 10.0, 2.0);
  // The first clip's sentences, hidden beside it.
  const std::string nmea_path = loop[0].substr(0, loop[0].size() - 4) + ".nmea";
  const std::string nmea_attr = tsup::mtools("mattrib " + nmea_path, card);
  EXPECT_NE(nmea_attr.find('H'), std::string::npos) << listing;
  const std::string nmea = rectest::copy_out(card, nmea_path.substr(2));
  EXPECT_GE(rectest::played_run_count(played, nmea, false), 120);
  // The shock's clip, protected.
  ASSERT_EQ(locked.size(), 1u) << listing;
  EXPECT_NE(tsup::mtools("mattrib " + locked[0], card).find(" R "), std::string::npos) << listing;
  EXPECT_GT(rectest::card_clip_seconds(card, locked[0]), 5.0);
  for (const std::string& f : {card, nand, played, nmea}) std::remove(f.c_str());
}

// The clips of a card in the order they were recorded.
std::vector<std::string> clips_in_order(const std::string& card) {
  std::vector<std::string> c = clips_on(card);
  std::sort(c.begin(), c.end());
  return c;
}

// Luma pixels of the lower right sixth (where the stamp's line is drawn)
// that differ by more than 24 between two pictures of the same size.
long stamp_area_differences(const rectest::Picture& a, const rectest::Picture& b) {
  long n = 0;
  for (int y = a.h * 5 / 6; y < a.h; ++y)
    for (int x = a.w / 2; x < a.w; ++x) n += std::abs(a.luma(x, y) - b.luma(x, y)) > 24;
  return n;
}

// TIME STAMP "OFF" (setup page, row 5) set between two recordings against a
// plain wall: the first clip carries the stamp, the next one's stamp area is
// the picture a run flashed with the stamp off records there.
TEST(CameraMenuRun, TimeStampOffTakesTheStampOutOfTheNextClip) {
  rectest::require_tools();
  const std::string scene = flat_scene("menu_stamp_wall.y4m", 128);
  const std::string rec_keys = "key 12 hold 300ms\n";
  // The reference: the stamp off from the start.
  const std::string ref_nand = default_nand("menu_stamp_ref_nand.img");
  ASSERT_NO_FATAL_FAILURE(save_prefs(ref_nand, {{pref_f::stamp, 0}}));
  const std::string ref_card = fat16_card("menu_stamp_ref.img");
  const CameraRun ref = run_script("12s " + rec_keys + "18s " + rec_keys + "22s quit\n",
                                   "--nand " + ref_nand + " --direct --card " + ref_card + " --scene " + scene);
  EXPECT_EQ(ref.status, 0) << ref.err;
  const std::vector<std::string> ref_clips = clips_on(ref_card);
  ASSERT_EQ(ref_clips.size(), 1u);
  const std::string ref_clip = rectest::copy_out(ref_card, ref_clips[0].substr(2));

  const std::string nand = default_nand("menu_stamp_nand.img");
  const std::string card = fat16_card("menu_stamp.img");
  std::string script = "12s " + rec_keys + "18s " + rec_keys;
  double t = 22;
  script += to_menu(t);
  t += 4;
  script += press(t, 0) + press(t + 1, 17);  // the setup page, focus on the list
  t += 2;
  for (int k = 0; k < 5; ++k, t += 0.5) script += press(t, 1);  // TIME STAMP
  script += press(t, 17) + press(t + 1, 1) + press(t + 2, 17);    // "OFF"
  t += 3;
  script += press(t, 15) + press(t + 1, 15);  // to the recorder
  char rec[96];
  std::snprintf(rec, sizeof rec, "%.0fs %s%.0fs %s%.0fs quit\n", t + 12, rec_keys.c_str(), t + 18,
                rec_keys.c_str(), t + 22);
  script += rec;
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card + " --scene " + scene);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Start dsc record failed"), std::string::npos) << r.out;
  tsup::expect_fsck_clean(card);
  EXPECT_EQ(stored_record(nand)["stamp"], "0");
  const std::vector<std::string> clips = clips_in_order(card);
  ASSERT_EQ(clips.size(), 2u) << tsup::mtools("mdir -/ -a ::/", card);
  int st = 0;
  const std::string size = tsup::run(
      "ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " + ref_clip, &st);
  const std::vector<std::string> wh = rectest::lines_of(size);
  ASSERT_EQ(wh.size(), 1u) << size;
  const int w = std::stoi(wh[0]), h = std::stoi(wh[0].substr(wh[0].find(',') + 1));
  const rectest::Picture off = rectest::decode_picture(ref_clip, 60, w, h);
  std::array<long, 2> differ{};
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string clip = rectest::copy_out(card, clips[k].substr(2));
    differ[k] = stamp_area_differences(rectest::decode_picture(clip, 60, w, h), off);
    std::remove(clip.c_str());
  }
  EXPECT_GT(differ[0], 500) << "the first clip carries the stamp";
  EXPECT_EQ(differ[1], 0) << "the clip after the menu carries none";
  for (const std::string& f : {card, nand, ref_card, ref_nand, ref_clip, scene}) std::remove(f.c_str());
}

// GPS SWITCH (media page, row 20) "ON" in one menu visit and "OFF" in a
// second, a recording after each while the board plays sentences: the
// first clip's hidden sentence file holds them, the second clip's none.
// The second trip through the photo capturer and the menu records as the
// first did.
TEST(CameraMenuRun, GpsSwitchedOffKeepsTheSentencesOutOfTheNextClip) {
  rectest::require_tools();
  const std::string nand = default_nand("menu_gps_nand.img");
  const std::string card = fat16_card("menu_gps.img");
  const std::string played = temp_path("menu_gps_played.nmea");
  ASSERT_NO_FATAL_FAILURE(rectest::write_rmc_file(played, 200));
  std::string script = "1s gps play " + played + "\n";
  double t = 10;
  // One visit: to the menu, the list, down `rows` to GPS SWITCH, the value
  // by `key`, out. The menu keeps its page's row between visits.
  const auto gps_switch = [&](int rows, int key) {
    script += to_menu(t);
    t += 5;
    script += press(t, 17);
    t += 1;
    for (int k = 0; k < rows; ++k, t += 0.5) script += press(t, 1);
    script += press(t, 17) + press(t + 1, key) + press(t + 2, 17);
    t += 3;
    script += press(t, 15) + press(t + 1, 15);  // the tabs, then out to the recorder
    char rec[96];
    std::snprintf(rec, sizeof rec, "%.0fs key 12 hold 300ms\n%.0fs key 12 hold 300ms\n", t + 12, t + 22);
    script += rec;
    t += 26;
  };
  gps_switch(20, 0);  // OFF to ON
  gps_switch(0, 1);   // ON to OFF
  char end[32];
  std::snprintf(end, sizeof end, "%.0fs quit\n", t);
  script += end;
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Start dsc record failed"), std::string::npos) << r.out;
  tsup::expect_fsck_clean(card);
  EXPECT_EQ(stored_record(nand)["gps_power"], "1");
  const std::vector<std::string> clips = clips_in_order(card);
  const std::string listing = tsup::mtools("mdir -/ -a ::/", card);
  ASSERT_EQ(clips.size(), 2u) << listing;
  // Each clip has its hidden sentence file; the settings decide what is in it.
  std::array<std::string, 2> nmea;
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string path = clips[k].substr(0, clips[k].size() - 4) + ".nmea";
    EXPECT_NE(tsup::mtools("mattrib " + path, card).find('H'), std::string::npos) << listing;
    nmea[k] = rectest::copy_out(card, path.substr(2));
  }
  EXPECT_GE(rectest::played_run_count(played, nmea[0], false), 5);
  const std::string after = tsup::read_text(nmea[1]);
  EXPECT_EQ(after.find("RMC"), std::string::npos) << after.substr(0, 400);
  for (const std::string& f : {card, nand, played, nmea[0], nmea[1]}) std::remove(f.c_str());
}

// The loudest sample of a 16-bit PCM WAV between two times (sox trims).
double peak_between(const std::string& wav, double from_s, double to_s) {
  int st = 0;
  char range[64];
  std::snprintf(range, sizeof range, " trim %.2f %.2f", from_s, to_s - from_s);
  const std::string stat = tsup::run("sox " + wav + " -n" + range + " stat 2>&1", &st);
  EXPECT_EQ(st, 0) << stat;
  const std::size_t at = stat.find("Maximum amplitude:");
  EXPECT_NE(at, std::string::npos) << stat;
  return at == std::string::npos ? -1.0 : std::stod(stat.substr(at + 18));
}

// VOLUME (setup page, row 10) lowered to 1 and raised to 3: the key beep
// of a press in the recorder afterwards is quieter at 1 than at 3 on the
// speaker, and each level is stored.
TEST(CameraMenuRun, VolumeSetsTheLoudnessOfTheBeeps) {
  rectest::require_tools();
  double peak[2] = {};
  const struct {
    int key;
    const char* stored;
  } levels[] = {{0, "1"}, {1, "3"}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(levels[k].stored);
    const std::string nand = default_nand("menu_vol_nand.img");
    const std::string card = fat16_card("menu_vol.img");
    const std::string wav = temp_path("menu_vol.wav");
    double t = 0;
    std::string script = setup_row_step(10, levels[k].key, &t);  // from 2
    t += 1;
    script += press(t, 15) + press(t + 1, 15);  // to the recorder
    const double beep_at = t + 16;  // the recorder's preview up again
    char end[96];
    std::snprintf(end, sizeof end, "%.2fs key 1 hold 150ms\n%.0fs quit\n", beep_at, beep_at + 3);
    script += end;
    const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card + " --speaker " + wav);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored_record(nand)["volume"], levels[k].stored);
    EXPECT_EQ(peak_between(wav, beep_at - 2, beep_at - 0.1), 0.0) << "silent before the press";
    peak[k] = peak_between(wav, beep_at, beep_at + 1.5);
    EXPECT_GT(peak[k], 0.0);
    for (const std::string& f : {card, nand, wav}) std::remove(f.c_str());
  }
  EXPECT_LT(peak[0], peak[1] * 0.9);
}

// TIME AND DATE opens its page at once: key 0 raises the field, key 17 goes
// to the next row, the mode key sets the clock to 2024-05-06 07:08; a clip
// recorded then carries that date and minute.
TEST(CameraMenuRun, TimeAndDateSetsTheClock) {
  rectest::require_tools();
  const std::string nand = default_nand("menu_date_nand.img");
  const std::string card = fat16_card("menu_date.img");
  std::string script = to_menu(10);
  double t = 14;
  script += press(t, 0) + press(t + 1, 17);  // the setup page, focus on the list
  t += 2;
  for (int k = 0; k < 13; ++k, t += 0.5) script += press(t, 1);  // TIME AND DATE
  script += press(t, 17);
  t += 1;
  for (int steps : {11, 4, 5, 7, 8}) {  // year, month, day, hour, minute
    for (int k = 0; k < steps; ++k, t += 0.4) script += press(t, 0);
    if (steps != 8) script += press(t, 17);
    t += 0.6;
  }
  script += press(t, 15);  // set
  t += 1;
  script += press(t, 15) + press(t + 1, 15);  // back to the tabs, to the recorder
  t += 4;
  char rec[96];
  std::snprintf(rec, sizeof rec, "%.0fs key 12 hold 300ms\n%.0fs key 12 hold 300ms\n%.0fs quit\n", t + 10, t + 16,
                t + 20);
  script += rec;
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  const std::string listing = tsup::mtools("mdir -/ -a ::/DCIM", card);
  EXPECT_NE(listing.find("2024-05-06"), std::string::npos) << listing;
  EXPECT_NE(listing.find("7:08"), std::string::npos) << listing;
  std::remove(card.c_str());
  std::remove(nand.c_str());
}

// REC LED "OFF" on the setup page (row 6): a recording afterwards never
// lights the LED (GPIO 73, lit while low), and the choice is stored.
TEST(CameraMenuRun, RecLedOff) {
  const std::string nand = default_nand("menu_led_nand.img");
  const std::string card = fat16_card("menu_led.img");
  const std::string outputs = temp_path("menu_led_outputs.txt");
  double set_at = 0;
  std::string script = setup_row_step(6, 1, &set_at);  // "OFF"
  script += press(set_at + 1, 15) + press(set_at + 2, 15);  // to the recorder
  char rec[96];
  std::snprintf(rec, sizeof rec, "%.0fs key 12 hold 300ms\n%.0fs key 12 hold 300ms\n%.0fs quit\n", set_at + 14,
                set_at + 22, set_at + 26);
  script += rec;
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card + " --outputs " + outputs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Start dsc recording"), std::string::npos);
  int lit_after = 0;
  for (const std::string& l : rectest::lines_of(tsup::read_text(outputs))) {
    long long us = 0;
    int line = 0, level = 0;
    if (std::sscanf(l.c_str(), "%lld gpio %d %d", &us, &line, &level) == 3 && line == 73 && level == 0 &&
        us > static_cast<long long>(set_at * 1e6))
      ++lit_after;
  }
  EXPECT_EQ(lit_after, 0);
  EXPECT_EQ(stored_record(nand)["rec_led"], "1");
  tsup::expect_fsck_clean(card);
  for (const std::string& f : {card, nand, outputs}) std::remove(f.c_str());
}

// DEFAULT SETTING "YES" (setup page, row 16). Without D:\sys\default.ini
// the reset waits for the next start: `default_reset` 1 stored with TIME
// STAMP "OFF" set just before, and the next start saves the default record
// (stamp on again, `default_reset` 0). With a default.ini of
// "stamp=0\nvol=63" and no final line feed both values apply at once,
// the volume as the file says.
TEST(CameraMenuRun, DefaultSettingWithAndWithoutTheFile) {
  rectest::require_tools();
  for (const bool with_file : {false, true}) {
    SCOPED_TRACE(with_file ? "default.ini" : "no file");
    const std::string nand = default_nand("menu_def_nand.img");
    const std::string card = fat16_card("menu_def.img");
    if (with_file) {
      const std::string ini = temp_path("default.ini");
      const std::string text = "stamp=0\nvol=63";
      tsup::write_file(ini, std::vector<std::uint8_t>(text.begin(), text.end()));
      int st = 0;
      tsup::mtools("mmd ::/sys", card, &st);
      ASSERT_EQ(st, 0);
      tsup::mtools("mcopy -n " + ini + " ::/sys/default.ini", card, &st);
      ASSERT_EQ(st, 0);
      std::remove(ini.c_str());
    }
    std::string script = to_menu(10);
    double t = 14;
    script += press(t, 0) + press(t + 1, 17);  // the setup page, focus on the list
    t += 2;
    for (int k = 0; k < 5; ++k, t += 0.5) script += press(t, 1);  // TIME STAMP
    if (!with_file) {
      script += press(t, 17) + press(t + 1, 1) + press(t + 2, 17);  // "OFF"
      t += 3;
    }
    for (int k = 0; k < 11; ++k, t += 0.5) script += press(t, 1);  // DEFAULT SETTING
    script += press(t, 17) + press(t + 1, 1) + press(t + 2, 17);  // "YES"
    t += 3;
    script += press(t, 15) + press(t + 1, 15);  // to the recorder
    char end[32];
    std::snprintf(end, sizeof end, "%.0fs quit\n", t + 8);
    script += end;
    const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(with_file ? "default_set:0" : "default_set:-1"), std::string::npos);
    tsup::expect_fsck_clean(card);
    auto rec = stored_record(nand);
    if (with_file) {
      EXPECT_EQ(rec["stamp"], "0");
      EXPECT_EQ(rec["volume"], "63");
      EXPECT_EQ(rec["default_reset"], "0");
    } else {
      EXPECT_EQ(rec["stamp"], "0");
      EXPECT_EQ(rec["default_reset"], "1");
      const std::string card2 = fat16_card("menu_def2.img");
      const CameraRun r2 = run_script("12s quit\n", "--nand " + nand + " --direct --card " + card2);
      EXPECT_EQ(r2.status, 0) << r2.err;
      EXPECT_NE(r2.out.find("Save default preference"), std::string::npos);
      auto rec2 = stored_record(nand);
      EXPECT_EQ(rec2["stamp"], "3");
      EXPECT_EQ(rec2["default_reset"], "0");
      std::remove(card2.c_str());
    }
    std::remove(card.c_str());
    std::remove(nand.c_str());
  }
}

// MICROPHONE "OFF" (setup page, row 9) with a 1 kHz tone at the
// microphone: the clip recorded next has its sound track, and it is silent
// (sox); the choice is stored.
TEST(CameraMenuRun, MicrophoneOffRecordsSilence) {
  rectest::require_tools();
  const std::string nand = default_nand("menu_mic_nand.img");
  const std::string card = fat16_card("menu_mic.img");
  double set_at = 0;
  std::string script = setup_row_step(9, 1, &set_at);  // "OFF"
  script += press(set_at + 1, 15) + press(set_at + 2, 15);  // to the recorder
  char rec[96];
  std::snprintf(rec, sizeof rec, "%.0fs key 12 hold 300ms\n%.0fs key 12 hold 300ms\n%.0fs quit\n", set_at + 14,
                set_at + 24, set_at + 28);
  script += rec;
  const CameraRun r = run_script(script, "--nand " + nand + " --direct --card " + card + " --mic tone:1000");
  EXPECT_EQ(r.status, 0) << r.err;
  tsup::expect_fsck_clean(card);
  EXPECT_EQ(stored_record(nand)["mic_mute_saved"], "1");
  const std::vector<std::string> clips = clips_on(card);
  ASSERT_EQ(clips.size(), 1u) << tsup::mtools("mdir -/ -a ::/", card);
  const std::string clip = rectest::copy_out(card, clips[0].substr(2));
  const std::string wav = temp_path("menu_mic.wav");
  int st = 0;
  tsup::run("ffmpeg -v error -y -i " + clip + " -vn -acodec pcm_s16le " + wav, &st);
  ASSERT_EQ(st, 0);
  const std::string stat = tsup::run("sox " + wav + " -n stat 2>&1", &st);
  ASSERT_EQ(st, 0) << stat;
  const std::size_t at = stat.find("Maximum amplitude:");
  ASSERT_NE(at, std::string::npos) << stat;
  EXPECT_LT(std::stod(stat.substr(at + 18)), 0.001) << stat;
  const std::size_t len = stat.find("Length (seconds):");
  ASSERT_NE(len, std::string::npos);
  EXPECT_GT(std::stod(stat.substr(len + 17)), 5.0) << stat;
  for (const std::string& f : {card, nand, clip, wav}) std::remove(f.c_str());
}

}  // namespace

