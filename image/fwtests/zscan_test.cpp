// The zoom scan test on the booted board with a FAT card: the status,
// table, result and header files on the card; what a step does to the
// camera (waits, restarts, recording) by recorded operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clip_check.h"
#include "dcf_card_util.h"
#include "fw_harness.h"
#include "image/img_capture.h"
#include "image/sensor.h"
#include "image/img_zscan.h"
#include "mw/amp.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "sys/printk.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

struct Calls {
  int restarts = 0, zoom_inits = 0, deletes = 0, stills = 0;
  std::vector<std::pair<int, UW>> configs;
  int late_events_per_second = 0;  // the VDSP monitor's late frames
  UW dsp_error = 0;
  int pipeline_state = 1;
};
Calls g_calls;

img_zscan_ops_t fake_ops() {
  return {[](int) {
            for (int i = 0; i < g_calls.late_events_per_second; ++i) img_vdsp_monitor_event(2);
          },
          [](int) {},
          [](int step) {
            ++g_calls.zoom_inits;
            return step >= 0 ? 0 : -1;
          },
          [](int mode, UW flag) {
            g_calls.configs.push_back({mode, flag});
            return 0;
          },
          [] { return g_calls.dsp_error; },
          [] { return g_calls.pipeline_state; },
          [] {
            ++g_calls.deletes;
            return 0;
          },
          [](const UB*) {
            ++g_calls.stills;
            return 0;
          },
          [](int) {},
          [] { ++g_calls.restarts; }};
}

void put16(std::vector<UB>& v, std::size_t at, unsigned x) {
  v[at] = static_cast<UB>(x);
  v[at + 1] = static_cast<UB>(x >> 8);
}

// Three rows: ratio, capture size and start, Bayer, sensor window, blanks,
// binning and the two tail bytes, each row its own values.
std::vector<UB> table3() {
  std::vector<UB> t(3 * IMG_ZSCAN_ROW);
  for (int r = 0; r < 3; ++r) {
    const std::size_t b = std::size_t(r) * IMG_ZSCAN_ROW;
    const unsigned w[5] = {1000u + 100u * r, 1920u - 64u * r, 1080u - 36u * r, 32u * r, 18u * r};
    for (int i = 0; i < 5; ++i) put16(t, b + 2 * i, w[i]);
    t[b + 10] = 1;
    const unsigned w2[6] = {8u + r, 4u + r, 1928u, 1088u, 2420u + r, 1104u};
    for (int i = 0; i < 6; ++i) put16(t, b + 11 + 2 * i, w2[i]);
    t[b + 23] = static_cast<UB>(r), t[b + 24] = 6, t[b + 25] = 1;
  }
  return t;
}

std::vector<UB> status(unsigned n, unsigned cur, const std::vector<UB>& states) {
  // Sized once: GCC 12 at -O2 misreads a vector grown by insert as written
  // out of bounds.
  std::vector<UB> s(4 + states.size());
  put16(s, 0, n);
  put16(s, 2, cur);
  std::copy(states.begin(), states.end(), s.begin() + 4);
  return s;
}

bool write16(const char16_t* p, const std::vector<UB>& data) {
  ff_file_t* f = ff_fopen(p, u"w");
  if (f == nullptr) return false;
  const bool ok = ff_fwrite(data.data(), 1, static_cast<std::uint32_t>(data.size()), f) == data.size();
  return ff_fclose(f) == 0 && ok;
}
std::vector<UB> read16(const char16_t* p) {
  std::vector<UB> out(256);
  ff_file_t* f = ff_fopen(p, u"r");
  if (f == nullptr) return {};
  out.resize(ff_fread(out.data(), 1, static_cast<std::uint32_t>(out.size()), f));
  ff_fclose(f);
  return out;
}
bool there(const char16_t* p) {
  ff_stat_t st{};
  return ff_stat(p, &st) == 0;
}

fwh::Run on_card(const std::string& img, const std::function<void()>& body) {
  fwh::Options o = dcfcard::options();
  o.bootopt += " ucode=disable";
  return fwh::boot(
      [&] {
        ASSERT_NO_FATAL_FAILURE(dcfcard::ready(img, true));
        const int saved = ff_get_task_mode();
        ff_set_own_task_mode(1);
        body();
        ff_set_own_task_mode(saved);
      },
      o);
}

std::string tail(const std::string& s) { return s.substr(s.size() > 5000 ? s.size() - 5000 : 0); }

class ZoomScan : public ::testing::Test {
 protected:
  void SetUp() override {
    dcfcard::require_tools();
    tsup::require_tool(tsup::python3());
    g_calls = Calls{};
  }
};

// {3, 0} over three rows on vin 5: the first boot passes step 0 untested
// and restarts; the second zooms and records step 1 and restarts; the camera
// then hangs in step 2's record test, so the third start records it hung
// and ends: states {10, 6, 8}, the header of the three rows with their
// results, the result file gone.
TEST_F(ZoomScan, StepsRunABootEachAndAHungStepIsRecordedAtTheNextStart) {
  const std::string img = rectest::ucode_card("zscan", "ZSCAN");
  std::vector<UB> after_two, final_status;
  int runs[3] = {-9, -9, -9};
  bool result_gone = false, status_missing = true;
  Calls seen;
  const UB args[3] = {5, 0, 0};
  fwh::Run r = on_card(img, [&] {
    ASSERT_TRUE(write16(u"D:\\status_5_0.bin", status(3, 0, {0, 0, 0})));
    ASSERT_TRUE(write16(u"D:\\table_5_0.bin", table3()));
    const img_zscan_ops_t ops = fake_ops();
    runs[0] = img_zoom_scan_run(args, ops);
    runs[1] = img_zoom_scan_run(args, ops);
    after_two = read16(u"D:\\status_5_0.bin");
    seen = g_calls;
    // The camera hung in step 2's record test (its zoom passed).
    ASSERT_TRUE(write16(u"D:\\status_5_0.bin", status(3, 2, {10, 6, 5})));
    runs[2] = img_zoom_scan_run(args, ops);
    final_status = read16(u"D:\\status_5_0.bin");
    result_gone = !there(u"D:\\dz_scan_stat.bin");
    status_missing = false;
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_FALSE(status_missing);
  EXPECT_EQ(runs[0], 0);
  EXPECT_EQ(runs[1], 0);
  EXPECT_EQ(runs[2], 0);
  EXPECT_EQ(seen.restarts, 2) << "a restart after each tested step";
  EXPECT_EQ(seen.zoom_inits, 1);
  EXPECT_EQ(seen.deletes, 2) << "the card emptied before each step";
  EXPECT_EQ(seen.configs, (std::vector<std::pair<int, UW>>{{5, 0x30000000u}, {1, 0x30000000u}}));
  EXPECT_EQ(after_two, status(3, 2, {10, 6, 0}));
  EXPECT_EQ(final_status, status(3, 3, {10, 6, 8}));
  EXPECT_EQ(g_calls.restarts, 2) << "the last start ends the test without a restart";
  EXPECT_TRUE(result_gone);
  EXPECT_NE(r.console.find("Skip step 0, assume pass"), std::string::npos);
  EXPECT_NE(r.console.find("Total vdsp frame rate error number of this step: 0"), std::string::npos) << tail(r.console);
  EXPECT_NE(r.console.find("####Dzoom scan test done"), std::string::npos);
  tsup::expect_fsck_clean(img);
  // The header read back by python3: three rows of fifteen values, the row
  // bytes' own, and the two results of each step.
  const std::string h = rectest::copy_out(img, "table_5_0.h");
  ASSERT_NE(h, "");
  const std::string py = tsup::python3() +
                         " -c \"import re,sys\n"
                         "t=open(sys.argv[1]).read().splitlines()\n"
                         "assert t[0].startswith('dzoom_step_t dzoom_table_custom[')\n"
                         "rows=[l for l in t if l.startswith('\\t')]\n"
                         "for l in rows:\n"
                         "  v,c=l.split(' // ')\n"
                         "  n=[int(x) for x in v.replace('\\t','').split(',')]\n"
                         "  m=re.fullmatch(r'fr_error, (-?\\d+), drop_smp_num, (-?\\d+)',c)\n"
                         "  print(len(n),n[0],n[1],n[6],n[10],n[12],n[14],m.group(1),m.group(2))\n"
                         "print('preproc', 'Input format:' in ''.join(t), t.count('--Video preproc info--'))\" " +
                         h;
  EXPECT_EQ(rectest::tool(py), "15 1000 1920 8 2420 0 1 0 0\n15 1100 1856 9 2421 1 1 0 0\n"
                               "15 1200 1792 10 2422 2 1 0 0\npreproc True 1\n");
  std::remove(h.c_str());
  std::remove(img.c_str());
}

// One start from a status record each: what the current step becomes.
TEST_F(ZoomScan, EachStateOfTheCurrentStepByVideoInput) {
  struct Case {
    const char* name;
    UB vin;
    std::vector<UB> before;
    unsigned cur;
    int late;  // late frames per second
    std::vector<UB> after;
    unsigned cur_after;
    int restarts;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"vin 21: an untested step goes to the still test", 21, {10, 0, 0}, 1, 0, {10, 13, 0}, 2, 1, nullptr},
      {"a zoom under way at the start hung; vin 20's next zoom, watched 60 s, passes", 20, {10, 1, 0}, 1, 0,
       {10, 4, 2}, 3, 0, nullptr},
      {"vin 20: late frames fail the zoom", 20, {10, 0, 0}, 1, 7, {10, 3, 0}, 2, 1, nullptr},
      {"a pass state left current is passed over", 5, {10, 2, 10}, 1, 0, {10, 2, 10}, 3, 0, "###Should not enter!! TESTING_ZOOM_PASS"},
  };
  std::vector<std::vector<UB>> got(cases.size());
  std::vector<int> restarts(cases.size());
  fwh::Run r = on_card(rectest::ucode_card("zscan2", "ZSCAN"), [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      g_calls = Calls{};
      g_calls.late_events_per_second = c.late;
      const UB args[3] = {c.vin, 0, 0};
      char16_t st[32], tb[32];
      const std::string s = "D:\\status_" + std::to_string(c.vin) + "_0.bin";
      const std::string t = "D:\\table_" + std::to_string(c.vin) + "_0.bin";
      std::copy(s.begin(), s.end(), st), st[s.size()] = 0;
      std::copy(t.begin(), t.end(), tb), tb[t.size()] = 0;
      ASSERT_TRUE(write16(st, status(3, c.cur, c.before)));
      ASSERT_TRUE(write16(tb, table3()));
      EXPECT_EQ(img_zoom_scan_run(args, fake_ops()), 0) << c.name;
      got[i] = read16(st);
      restarts[i] = g_calls.restarts;
    }
    // Missing files, through the command: the message and the usage line,
    // -1, before any camera operation.
    const UB args[3] = {7, 1, 1};
    EXPECT_EQ(mw_simgmgr_cmd(0xb60008f0u, reinterpret_cast<VP_INT>(args), 0), -1);
    // More steps than a zoom table has.
    ASSERT_TRUE(write16(u"D:\\status_9_0.bin", status(42, 0, std::vector<UB>(42))));
    ASSERT_TRUE(write16(u"D:\\table_9_0.bin", std::vector<UB>(42 * IMG_ZSCAN_ROW)));
    const UB args9[3] = {9, 0, 0};
    EXPECT_EQ(img_zoom_scan_run(args9, fake_ops()), -1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[i], status(3, c.cur_after, c.after));
    EXPECT_EQ(restarts[i], c.restarts);
    if (c.said != nullptr) {
      EXPECT_NE(r.console.find(c.said), std::string::npos);
    }
  }
  EXPECT_NE(r.console.find("status.bin or table.bin not exist!!!"), std::string::npos);
  EXPECT_NE(r.console.find("Usage: t img -dzscan  [vin] [lcd] "), std::string::npos);
}

// The card's table becomes the zoom table that vin's mode steps through
// (vin is a pipeline mode; its sensor mode picks the entry), the others
// kept; a vin of no sensor mode of its own keeps to the video table. The
// run starts at its end, so only the set-up and the end run.
TEST_F(ZoomScan, TheCardsTableIsTheZoomTableOfTheVideoInputsMode) {
  struct Case {
    UB vin;
    int entry;
  };
  const Case cases[] = {{1, 0}, {5, 3}, {8, 7}, {12, 11}, {13, 4}, {21, 1}};
  std::vector<std::vector<UH>> widths(std::size(cases));
  std::vector<int> others_kept(std::size(cases), -1);
  fwh::Run r = on_card(rectest::ucode_card("zscan3", "ZSCAN"), [&] {
    sensor_zoom_set orig{};
    ASSERT_EQ(sensor_get_zoom_tables(&orig), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const UB args[3] = {c.vin, 0, 0};
      char16_t st[32], tb[32];
      const std::string s = "D:\\status_" + std::to_string(c.vin) + "_0.bin";
      const std::string t = "D:\\table_" + std::to_string(c.vin) + "_0.bin";
      std::copy(s.begin(), s.end(), st), st[s.size()] = 0;
      std::copy(t.begin(), t.end(), tb), tb[t.size()] = 0;
      ASSERT_TRUE(write16(st, status(3, 3, {10, 6, 6})));
      ASSERT_TRUE(write16(tb, table3()));
      EXPECT_EQ(img_zoom_scan_run(args, fake_ops()), 0) << int{c.vin};
      sensor_zoom_set now{};
      ASSERT_EQ(sensor_get_zoom_tables(&now), 0);
      const sensor_zoom_row* t3 = now.table[static_cast<std::size_t>(c.entry)];
      for (int k = 0; k < 3 && t3 != nullptr; ++k) widths[i].push_back(t3[k].window_width);
      others_kept[i] = 1;
      for (std::size_t e = 0; e < std::size(now.table); ++e)
        if (static_cast<int>(e) != c.entry && now.table[e] != orig.table[e]) others_kept[i] = 0;
      ASSERT_EQ(sensor_set_zoom_tables(&orig), 0);
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("vin " + std::to_string(cases[i].vin));
    EXPECT_EQ(widths[i], (std::vector<UH>{1920, 1856, 1792})) << "the card's rows";
    EXPECT_EQ(others_kept[i], 1);
  }
}

}  // namespace

namespace {

// A status file that names more steps than the table file (or itself)
// holds: the scan answers -1 with its message and reads no row past the
// file, whether the table is short by rows or by its last byte.
TEST_F(ZoomScan, AStatusNamingMoreStepsThanItsFilesHoldIsRefused) {
  struct Case {
    const char* name;
    std::size_t table_bytes;
    std::vector<UB> states;
  };
  const std::size_t full = 3 * IMG_ZSCAN_ROW;
  const Case cases[] = {
      {"table of two rows", 2 * IMG_ZSCAN_ROW, {6, 6, 6}},
      {"table short by one byte", full - 1, {6, 6, 6}},
      {"table of one byte", 1, {6, 6, 6}},
      {"status of two states", full, {6, 6}},
  };
  std::vector<int> answers;
  fwh::Run r = on_card(rectest::ucode_card("zscanshort", "ZSCANS"), [&] {
    for (const Case& c : cases) {
      std::vector<UB> t = table3();
      t.resize(c.table_bytes);
      ASSERT_TRUE(write16(u"D:\\status_5_0.bin", status(3, 0, c.states)));
      ASSERT_TRUE(write16(u"D:\\table_5_0.bin", t));
      const UB args[3] = {5, 0, 0};
      answers.push_back(img_zoom_scan_run(args, fake_ops()));
    }
  });
  ASSERT_TRUE(r.body_finished) << r.detail << tail(r.console);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], -1) << cases[i].name;
  std::size_t said = 0;
  for (std::size_t at = 0; (at = r.console.find("dzoom scan: 3 steps do not fit the status or table file", at)) !=
                           std::string::npos;
       ++at)
    ++said;
  EXPECT_EQ(said, std::size(cases)) << tail(r.console);
  EXPECT_EQ(g_calls.restarts + g_calls.zoom_inits + g_calls.stills, 0) << "no step ran";
}

}  // namespace
