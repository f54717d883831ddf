// The Host Control Manager in the real firmware: its tasks, and the
// preference record it loads on a blank NAND, read back from a dump of the
// pref partition by independent python readers of the store and the record.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/hcm.h"
#include "app/pref.h"
#include "board/board.h"
#include "fw_harness.h"
#include "mw/pending.h"
#include "fw_records.h"
#include "storage/nand.h"
#include "sys/gps.h"
#include "sys/pending.h"
#include "sys/start.h"
#include "sys/task_name.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

// Waits (virtual time) until the manager takes messages.
bool wait_loop_started() {
  // At most 2000 looks at the console, 10 ms apart, so the wait gives up after 20 s. The delay
  // also lets other tasks run between two looks.
  for (int ms = 0; ms < 20000; ms += 10) {
    if (has(fwh::console(), "App start to handle messages")) return true;
    dly_tsk(10);
  }
  return false;
}

// Searches ids 1 to 96 in order and returns the first match. 0 is no valid task id in ITRON, so
// callers read it as "no such task".
ID task_named(const char* name) {
  for (ID id = 1; id <= 96; ++id)
    if (std::string(task_get_name(id)) == name) return id;
  return 0;
}

// The pref partition as the translation layer reads it.
Bytes dump_pref_partition() {
  const UW n = nftl_api_get_sectors(0);
  Bytes b(static_cast<std::size_t>(n) * 512);
  // A fatal ASSERT needs a function returning void, so a failed read is only recorded here and the
  // buffer is still returned.
  EXPECT_EQ(nftl_api_read(0, b.data(), 0, n), 0);
  return b;
}

// Both maps are read with operator[], so a line a reader did not print compares as an empty string
// and fails its check instead of stopping the test.
struct Decoded {
  std::map<std::string, std::string> store, record;
};

// Object 0 out of the dump by the store reader, then the record reader.
Decoded decode(const Bytes& dump) {
  tsup::require_tool(tsup::python3());
  Decoded d;
  const std::string img = tsup::temp_path("hcm_pref_part.bin");
  const std::string obj = tsup::temp_path("hcm_pref_obj0.bin");
  EXPECT_TRUE(tsup::write_file(img, dump));
  // Starts at a failing value, so only a status actually reported as 0 passes the first check.
  int st = -1;
  std::string out = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/app/framework/tests/nvd_reader.py " + img + " 0 0 " + obj, &st);
  EXPECT_EQ(st, 0) << out;
  d.store = fwrec::kv_lines(out);
  // Takes the file the store reader has just written to obj, so it must run second and before the
  // files are removed.
  out = tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/app/framework/tests/pref_reader.py " + obj, &st);
  EXPECT_EQ(st, 0) << out;
  d.record = fwrec::kv_lines(out);
  std::remove(img.c_str());
  std::remove(obj.c_str());
  return d;
}

TEST(HcmBoot, ManagerTasksAndThePreferenceOnABlankNand) {
  auto chip = fwrec::blank_chip();
  ASSERT_TRUE(chip != nullptr);
  fwh::Options o;
  // Both boots share this one chip through the pointer, which is how the record written by the
  // first is there for the second.
  o.nand = chip;
  o.until = 60 * sim::kSec;
  Bytes first, second;
  std::string release;
  // An ASSERT in the body leaves only the lambda, not the test. The results are captured by
  // reference because they are decoded after the run has ended.
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_loop_started());
        const ID hcm = task_named("Host Control Manager");
        ASSERT_GT(hcm, 0);
        EXPECT_EQ(hcm, hcm_task_id());
        EXPECT_EQ(hcm_ready(), 1u);
        T_RTSK t{};
        ASSERT_EQ(ref_tsk(hcm, &t), E_OK);
        // In ITRON a smaller number is more urgent, so the manager at 55 goes ahead of the button
        // task at 102.
        EXPECT_EQ(t.tskpri, 55);
        const ID button = task_named("APP Button Task");
        ASSERT_GT(button, 0);
        ASSERT_EQ(ref_tsk(button, &t), E_OK);
        EXPECT_EQ(t.tskpri, 102) << "the button task lowers itself after its start";
        release = verinfo_make_release_code();
        first = dump_pref_partition();
        // The codec's two start-up settings reached the audio layer.
        EXPECT_EQ(mw_pending_count("mw_audio_set_ain_volume", MW_PENDING_ANY), 2u);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "Host control manager ready\r\n"));
  EXPECT_TRUE(has(r.console, "User preference didn't exist\r\n"));
  EXPECT_FALSE(has(r.console, "Fail to MW_DMF_")) << r.console;
  // If the init line were absent, find would give npos, the largest value, and the comparison
  // would fail as well.
  EXPECT_LT(r.console.find("@@@@@@@@@@@@@@@  App start to init "), r.console.find("User preference didn't exist"));

  Decoded d = decode(first);
  EXPECT_EQ(d.store["meta_sectors"], "9");
  EXPECT_EQ(d.store["free"], "1014");
  EXPECT_EQ(d.store["size"], "512");
  EXPECT_EQ(d.store["sectors"], "9");
  unsigned bcd = 0;
  // Packs characters 1 to 4 of the release code, four bits per digit, skipping character 0. Digits
  // 1, 2, 3, 4 give 0x1234, which the record reader prints as 4660 and the second boot's console
  // line as 0x1234.
  for (int i = 1; i <= 4; ++i) bcd = bcd << 4 | static_cast<unsigned>(release[static_cast<std::size_t>(i)] - '0');
  EXPECT_EQ(d.record["size"], "512");
  EXPECT_EQ(d.record["version"], std::to_string(bcd));
  EXPECT_EQ(d.record["language"], "7");
  EXPECT_EQ(d.record["mres"], "2");
  EXPECT_EQ(d.record["auto_off"], "12");
  EXPECT_EQ(d.record["id_text"], "PN0000002");
  EXPECT_EQ(d.record["kept_word"], std::to_string(0x77887788u));
  EXPECT_EQ(d.record["locked_files_limit"], "30");
  EXPECT_EQ(d.record["device_password"], "90817263");
  EXPECT_EQ(d.record["label"], "LUMORA");
  EXPECT_EQ(d.record["stamp_speed_off_limit"], "120");
  {
    // The store reader checks what it extracts: one changed byte of the record is caught.
    Bytes bad = first;
    // Offset 4612 is byte 4 of sector 9, counted from 0. The xor flips the lowest bit, so the byte
    // differs whatever it held.
    bad[9 * 512 + 4] ^= 1;
    const std::string img = tsup::temp_path("hcm_pref_bad.bin"), obj = tsup::temp_path("hcm_pref_bad_obj.bin");
    ASSERT_TRUE(tsup::write_file(img, bad));
    // Starts at success, the reverse of decode(), so the check below needs a failure reported by
    // the reader.
    int st = 0;
    const std::string out =
        tsup::run(tsup::python3() + " " + std::string(CMAKE_SOURCE_DIR) + "/app/framework/tests/nvd_reader.py " + img + " 0 0 " + obj, &st);
    std::remove(img.c_str());
    std::remove(obj.c_str());
    EXPECT_NE(st, 0);
    EXPECT_TRUE(has(out, "object CRC-32 mismatch")) << out;
  }

  // A second boot keeps the record and does not write it again.
  r = fwh::boot(
      [&] {
        ASSERT_TRUE(wait_loop_started());
        second = dump_pref_partition();
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  char ver[64];
  // The fixed text with two four-digit versions takes 51 characters, leaving 12 for the release
  // code. A longer one is cut, and the search then compares just that prefix.
  std::snprintf(ver, sizeof ver, "ver=0x%x,sys_status.pref->version=0x%x,svn_ver=%s", bcd, bcd, release.c_str());
  EXPECT_TRUE(has(r.console, ver)) << r.console;
  EXPECT_FALSE(has(r.console, "User preference didn't exist"));
  EXPECT_FALSE(has(r.console, "Save default preference"));
  EXPECT_TRUE(first == second) << "the pref partition changed on the second boot";
}

TEST(HcmBoot, PowerKeyWaitAtStart) {
  auto chip = fwrec::blank_chip();
  ASSERT_TRUE(chip != nullptr);
  fwh::Options prep;
  prep.bootopt = "app=disable";
  prep.nand = chip;
  fwh::Run p = fwh::boot(
      [] {
        // With the application disabled no manager runs, so the body loads the record itself
        // before changing it. The save puts the change on the chip, where the next boots find it.
        pref_load();
        pref_set(pref_f::skip_power_key, 0);
        ASSERT_EQ(pref_save(), 0);
      },
      prep);
  ASSERT_TRUE(p.body_finished) << p.detail;

  fwh::Options o;
  o.nand = chip;
  o.until = 30 * sim::kSec;
  o.ext_power = false;
  // Nobody presses the key and no external power: off after 50 polls.
  fwh::Run r = fwh::boot([] { for (;;) dly_tsk(1000); }, o);
  // The body loops forever, so the stop reason is checked here rather than body_finished.
  EXPECT_EQ(r.why, sim::StopReason::PowerOff) << r.detail;
  EXPECT_FALSE(has(r.console, "App start to handle messages"));
  const auto at = r.console.find("@@@start check power key  --- ");
  ASSERT_NE(at, std::string::npos);
  // The marker is 30 characters long, so the number starts right behind it. It is the time in ms:
  // if it reads 400, the power must go off from 5400 to 5999 ms, 50 polls of 100 ms plus some
  // slack.
  const long checked = std::stol(r.console.substr(at + 30));
  EXPECT_GE(static_cast<long>(r.end / sim::kMs), checked + 5000);
  EXPECT_LT(static_cast<long>(r.end / sim::kMs), checked + 5600);

  // The key held long enough ends the wait.
  r = fwh::boot(
      [] {
        // External power is still off in these options, so the key on GPIO 38 has to end the wait.
        // The EXPECT below lets the key be released even if the loop does not start.
        fwh::board().soc().set_gpio_input(38, true);
        EXPECT_TRUE(wait_loop_started());
        fwh::board().soc().set_gpio_input(38, false);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r.console, "---get power key is 1 at time ")) << r.console;
}

TEST(HcmBoot, AppOrIavDisabledStartsNoManager) {
  for (const char* opt : {"app=disable", "iav=disable"}) {
    fwh::Options o;
    o.bootopt = opt;
    fwh::Run r = fwh::boot([] { EXPECT_EQ(task_named("Host Control Manager"), 0); }, o);
    ASSERT_TRUE(r.body_finished) << opt << ": " << r.detail;
    EXPECT_FALSE(has(r.console, "Host control manager ready")) << opt;
  }
}

// A checksummed RMC sentence with a fix at the given speed over ground.
std::string rmc(const char* knots) {
  const std::string body = std::string("GPRMC,010203.000,A,2400.0000,N,12100.0000,E,") + knots + ",10.0,020304,,";
  unsigned x = 0;
  // The NMEA checksum is the xor of the characters between "$" and "*", written as two hex digits.
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", x);
  return "$" + body + tail;
}

// Sentences every 250 ms for ms milliseconds.
void drive(const char* knots, int ms) {
  const std::string s = rmc(knots);
  // 2500 ms gives ten sentences, at 0 to 2250 ms, and the call returns 250 ms after the last.
  for (int t = 0; t < ms; t += 250) {
    gps_handle_sentence(s.c_str(), static_cast<int>(s.size()));
    dly_tsk(250);
  }
}

TEST(HcmBoot, OverSpeedSetsTheIndicatorPatternEachTimeTheSpeedRisesAboveTheLimit) {
  fwh::Options o;
  o.until = 60 * sim::kSec;
  fwh::Run r = fwh::boot(
      [] {
        ASSERT_TRUE(wait_loop_started());
        ASSERT_EQ(pref_get(pref_f::stamp_speed_off_limit), 120);
        // The over-speed pattern 0x33 as the indicator service was asked for it.
        auto asked = [] {
          // Brings pending log output into the console first, else a recent request could be
          // missed in the count.
          fwh::drain_log();
          const std::string c = fwh::console();
          unsigned n = 0;
          for (std::size_t at = c.find("want to set indicator 51"); at != std::string::npos;
               at = c.find("want to set indicator 51", at + 1))
            ++n;
          return n;
        };
        // Later counts are relative to this one, so requests made during start-up do not matter.
        const unsigned before = asked();
        // A knot is 1.852 km/h. Ten sentences above the limit of 120 add a single request, so it
        // is the crossing that counts, not each fix.
        drive("81.0", 2500);  // 150 km/h
        EXPECT_EQ(asked(), before + 1);
        drive("27.0", 2500);  // 50 km/h
        EXPECT_EQ(asked(), before + 1) << "falling below sets nothing";
        drive("81.0", 2500);
        EXPECT_EQ(asked(), before + 2);
        dly_tsk(3000);  // the fix goes stale: no change
        EXPECT_EQ(asked(), before + 2);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
