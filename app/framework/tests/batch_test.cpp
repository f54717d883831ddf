// The batch task on the real card path: d:\t_app_batch.txt is put on a FAT
// card image with mtools, the task replays it, and the HMI codes it causes
// are compared with their virtual times.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/keys.h"
#include "app/sys_status.h"
#include "card_insert.h"
#include "fw_harness.h"
#include "key_timeline.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"

namespace {

using keytl::Posted;

// A 64 MiB FAT32 card, with the script when one is given; removed by the
// destructor.
class Card {
 public:
  // camera_layout: 512 MiB of FAT16 in 16 KB clusters, which the camera
  // takes without offering a format and with room for loop recording.
  explicit Card(const std::string* script, bool camera_layout = false) {
    for (const char* tool : {"mkfs.fat", "mcopy"}) tsup::require_tool(tool);
    if (camera_layout) {
      path_ = tsup::temp_path("batch.img");
      std::remove(path_.c_str());
      int st = 0;
      const std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 -n BATCH " + path_ + " 524288 2>&1", &st);
      EXPECT_EQ(st, 0) << said;
    } else {
      path_ = tsup::fat_image("batch.img", 64, 32, "BATCH");
    }
    if (script == nullptr) return;
    const std::string host = tsup::temp_path("t_app_batch.txt");
    tsup::write_file(host, std::vector<std::uint8_t>(script->begin(), script->end()));
    int st = 0;
    const std::string out = tsup::mtools("mcopy -n " + host + " ::t_app_batch.txt", path_, &st);
    EXPECT_EQ(st, 0) << out;
    std::remove(host.c_str());
  }
  ~Card() { std::remove(path_.c_str()); }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Starts the task and collects what reaches the HMI queue (times from the
// first code) until 0xfffe8888, which is answered as the main loop does.
std::vector<Posted> run_batch(UW limit_ms) {
  std::vector<Posted> got;
  EXPECT_GT(app_batch_task_start(), 0);
  UW first = 0;
  const UW t0 = keytl::now_ms();
  while (keytl::now_ms() - t0 < limit_ms) {
    std::uint32_t code = 0;
    if (hmi_trcv_msg(&code, 100) != E_OK) continue;
    if (got.empty()) first = keytl::now_ms();
    got.push_back({code, keytl::now_ms() - first});
    if (code == 0xfffe8888u) {
      EXPECT_EQ(app_batch_task_stop(), 0);
      EXPECT_EQ(app_batch_task_id(), -1);
      break;
    }
  }
  return got;
}

fwh::Run with_card(const Card& card, const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 300 * sim::kSec;
  o.body_pri = 90;  // codes are timed as they come, ahead of the console output
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(card.path())) << "drive D never became ready";
        std::uint32_t c = 0;
        while (hmi_trcv_msg(&c, 0) == E_OK) {
        }
        body();
        fwh::drain_log();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

bool has(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

TEST(Batch, ALoopPostsItsMessageThreeTimesThenTheTaskAsksToBeDeleted) {
  const std::string script = "# burn-in\nloop 3\nhmi 0xf1000001\nend\n";
  Card card(&script);
  fwh::Run r = with_card(card, [] {
    EXPECT_EQ(keytl::compare(run_batch(5000),
                             {{0xf1000001, 0}, {0xf1000001, 200}, {0xf1000001, 400}, {0xfffe8888, 600}}, 8),
              "");
  });
  for (const char* m : {"here is batch_task!\r\n", "batch d:\\t_app_batch.txt has 3 lines\n\r\n",
                        "batch d:\\t_app_batch.txt is starting\n\r\n", "batch d:\\t_app_batch.txt completed\n\r\n",
                        "try to del task!\r\n", "del burn in task\r\n"})
    EXPECT_TRUE(has(r.console, m)) << m;
}

// Key lines reach the APP Button Task through the key driver; the last line
// has no newline and still runs whole.
TEST(Batch, KeyLinesReachTheButtonTaskAndALastLineWithoutNewlineRuns) {
  const std::string script =
      "hmi 0xf1000000\nkey 12 0\r\nsleep 2100\r\nkey 12 1\r\nloop 0\nhmi 0xf1000005\nend\nhmi 0xf1000007";
  Card card(&script);
  with_card(card, [] {
    ASSERT_EQ(app_button_init(), 0);
    ASSERT_EQ(app_button_setup(), 0);
    // Every record is followed by 100 ms; "loop 0" runs its block once.
    EXPECT_EQ(keytl::compare(run_batch(8000), {{0xf1000000, 0},
                                               {0xfffe000a, 2100},
                                               {0xfffea00a, 2400},
                                               {0xf1000005, 2600},
                                               {0xf1000007, 2800},
                                               {0xfffe8888, 2900}},
                             12),
              "");
  });
}

TEST(Batch, ANestedLoopRestartsFromTheInnerOne) {
  const std::string script = "loop 2\nhmi 1\nloop 2\nhmi 2\nend\nsleep 0\n";
  Card card(&script);
  fwh::Run r = with_card(card, [] {
    EXPECT_EQ(keytl::compare(run_batch(5000), {{1, 0}, {2, 200}, {2, 400}, {0xfffe8888, 700}}, 8), "");
  });
  EXPECT_TRUE(has(r.console, "t app didn't support nest loop\r\n"));
}

TEST(Batch, AMissingScriptIsReportedAndTheIdStaysUntilDeleted) {
  Card card(nullptr);
  fwh::Run r = with_card(card, [] {
    const ER_ID id = app_batch_task_start();
    ASSERT_GT(id, 0);
    std::uint32_t c = 0;
    EXPECT_EQ(hmi_trcv_msg(&c, 1000), E_TMOUT);  // nothing is posted
    EXPECT_EQ(app_batch_task_start(), id);        // one exists: nothing new
    EXPECT_EQ(app_batch_task_stop(), 0);
    EXPECT_EQ(app_batch_task_id(), -1);
    EXPECT_EQ(app_batch_task_stop(), -1);
  });
  EXPECT_TRUE(has(r.console, "Fatal error! d:\\t_app_batch.txt does not exist ("));
}

// Junk: binary bytes, keywords without their numbers, a bare "end", an
// overlong line. Messages, no crash, and the task still ends.
TEST(Batch, AJunkScriptGetsMessagesAndNeverACrash) {
  std::string script = "key\nsleep\nhmi zz\nkey 5\n\x01\x02\xff\xfe\n\nend\nloop\n";
  script += "hmi 0xf1000009" + std::string(300, ' ') + "\n";
  script += std::string(5000, 'x');
  for (int i = 0; i < 256; ++i) script += static_cast<char>(i);
  script += "hmi 99999999999\nhmi 0x";
  Card card(&script);
  fwh::Run r = with_card(card, [] {
    EXPECT_EQ(keytl::compare(run_batch(5000), {{0xf1000009, 0}, {0xfffe8888, 100}}, 8), "");
  });
  for (const char* m : {"line 1: \"key\" needs 2 number(s)", "line 2: \"sleep\" needs 1 number(s)",
                        "line 3: \"hmi\" needs 1 number(s)", "line 4: \"key\" needs 2 number(s)",
                        "line 8: \"loop\" needs 1 number(s)", "\"end\" without \"loop\"",
                        "\"hmi\" needs 1 number(s)"})
    EXPECT_TRUE(has(r.console, m)) << m;
  const std::string only_junk = "# nothing\nfoo\n";
  Card card2(&only_junk);
  r = with_card(card2, [] { EXPECT_EQ(keytl::compare(run_batch(3000), {{0xfffe8888, 0}}, 8), ""); });
  EXPECT_TRUE(has(r.console, "batch d:\\t_app_batch.txt has no command\r\n"));
}

// The parser writes no record past the array it is given.
TEST(Batch, ParsingNeverWritesPastTheRecordArray) {
  const std::string text = "hmi 1\nsleep 2\n#x\nkey 3 1\nab\nloop 010\nend";
  EXPECT_EQ(app_batch_parse(text.data(), static_cast<UW>(text.size()), nullptr, 0), 5u);
  auto two = std::make_unique<app_batch_cmd_t[]>(2);
  EXPECT_EQ(app_batch_parse(text.data(), static_cast<UW>(text.size()), two.get(), 2), 2u);
  EXPECT_EQ(two[1].kind, APP_BATCH_SLEEP);
  auto all = std::make_unique<app_batch_cmd_t[]>(5);
  ASSERT_EQ(app_batch_parse(text.data(), static_cast<UW>(text.size()), all.get(), 5), 5u);
  EXPECT_EQ(all[2].kind, APP_BATCH_KEY);
  EXPECT_EQ(all[2].a, 3u);
  EXPECT_EQ(all[2].b, 1u);
  EXPECT_EQ(all[3].kind, APP_BATCH_LOOP);
  EXPECT_EQ(all[3].a, 8u);  // octal
  EXPECT_EQ(all[4].kind, APP_BATCH_END);
}

}  // namespace

namespace {

// With the Host Control Manager running: 0xfffe7777 starts the task, the
// script's key commands are dispatched (one console line each), and the
// task's 0xfffe8888 has the manager delete it.
TEST(Batch, TheManagerStartsTheTaskAndDeletesItWhenItAsks) {
  const std::string script = "hmi 0xfffe0005\nkey 1 0\nkey 1 1\n";
  // A card the camera would offer to format (or short of room for loop
  // recording) brings up an application that takes the commands instead.
  Card card(&script, true);
  fwh::Options o;
  o.until = 300 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_TRUE(fwcard::insert_card(card.path()));
        // The start-up (the boot splash's DSP start waits for microcode a
        // card might bring) ends with the recorder current and the card
        // mounted: only then do the commands go to it.
        int ms = 0;
        while (ms < 20000 && fwh::console().find("card mounted") == std::string::npos) ms += 10, dly_tsk(10);
        while (ms < 20000 && app_cur_id != 16) ms += 10, dly_tsk(10);
        ASSERT_EQ(app_cur_id, 16u);
        ASSERT_EQ(sys_status.card_ready_state, 2);
        dly_tsk(1000);
        hmi_send_msg(0xfffe0001u);  // the first key only wakes the backlight
        dly_tsk(100);
        hmi_send_msg(0xfffe7777u);
        // The task may start, run its three records and be deleted before
        // this body, the least urgent task, looks again: its start shows in
        // the console below, not in a sampled id.
        for (int waited = 0; waited < 5000 && app_batch_task_id() < 0; waited += 10) dly_tsk(10);
        for (int waited = 0; waited < 5000 && app_batch_task_id() >= 0; waited += 10) dly_tsk(10);
        EXPECT_EQ(app_batch_task_id(), -1);
        fwh::drain_log();
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  std::size_t at = 0;
  // The commands reach the video recorder, current after the boot with a
  // card: it takes the key's press and release as its own codes.
  for (const char* m : {"application id=16 user command 0xFFFE7777\r\n", "here is batch_task!\r\n",
                        "application id=16 user command 0xFFFE0005\r\n",
                        "application id=16 user command 0xFFFE0001, rematch to 0xfffe0009\r\n",
                        "application id=16 user command 0xFFFEA001, rematch to 0xfffea009\r\n", "try to del task!\r\n",
                        "application id=16 user command 0xFFFE8888\r\n", "del burn in task\r\n"}) {
    const std::size_t p = r.console.find(m, at);
    ASSERT_NE(p, std::string::npos) << m << r.console.substr(at);
    at = p;
  }
}

}  // namespace
