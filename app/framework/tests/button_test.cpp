// The APP Button Task with the camera's button table: keys sent through the
// key driver, the user commands compared with their virtual times.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/keys.h"
#include "fw_harness.h"
#include "key_timeline.h"
#include "sys/hmi.h"

namespace {

using keytl::Key;
using keytl::Posted;

// A booted board (key driver running) with the button task set up as the
// end of the application start-up does it.
fwh::Run with_buttons(const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(app_button_init(), 0);
        ASSERT_EQ(app_button_setup(), 0);
        dly_tsk(300);  // past the debounce time of the set-up
        std::uint32_t c = 0;
        while (hmi_trcv_msg(&c, 0) == E_OK) {
        }
        body();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  return r;
}

struct Case {
  const char* name;
  std::function<void()> prepare;
  std::vector<Key> keys;
  UW until;
  std::vector<Posted> want;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    with_buttons([&] {
      if (c.prepare) c.prepare();
      EXPECT_EQ(keytl::compare(keytl::run(c.keys, c.until), c.want), "") << c.name;
    });
  }
}

void set(UW code, std::uintptr_t v) { ASSERT_EQ(app_button_set_table(code, v), 0); }

TEST(AppButton, KeysOfTheCameraTableBecomeUserCommandsOnTime) {
  run_cases({
      {"power key held 1.9 s: record at release", nullptr, {{0, 12, 0}, {1900, 12, 1}}, 2200,
       {{0xfffe000c, 1900}}},
      {"power key held 2.1 s: power at 2 s, its release consumed", nullptr, {{0, 12, 0}, {2100, 12, 1}}, 2400,
       {{0xfffe000a, 2000}, {0xfffea00a, 2100}}},
      {"a press within 200 ms of the last is ignored with its release", nullptr,
       {{0, 5, 0}, {50, 5, 1}, {150, 5, 0}, {180, 5, 1}, {400, 5, 0}, {450, 5, 1}}, 600,
       {{0xfffe0005, 0}, {0xfffea005, 50}, {0xfffe0005, 400}, {0xfffea005, 450}}},
      // Both arrive before the button task's next poll: the release still
      // follows its press; a press ignored right after has no release.
      {"a release right behind its press", nullptr, {{0, 1, 0}, {0, 1, 1}, {5, 1, 0}, {5, 1, 1}}, 300,
       {{0xfffe0001, 0}, {0xfffea001, 0}}},
      {"a tap, an ignored press held past the task's look, then a tap", nullptr,
       {{0, 4, 0}, {0, 4, 1}, {100, 4, 0}, {150, 4, 1}, {400, 4, 0}, {400, 4, 1}}, 600,
       {{0xfffe0004, 0}, {0xfffea004, 0}, {0xfffe0004, 400}, {0xfffea004, 400}}},
      {"auto-repeat key held 1.6 s", [] { set(APP_BTN_P_TYPE | 7, APP_BTN_REPEAT); },
       {{0, 7, 0}, {1600, 7, 1}}, 1800,
       {{0xfffe0007, 0}, {0xfffe0007, 1000}, {0xfffe0007, 1000}, {0xfffe0007, 1500}, {0xfffea007, 1600}}},
      {"51+2 held 1.5 s", nullptr, {{0, 51, 0}, {100, 2, 0}, {1700, 2, 1}, {1800, 51, 1}}, 2000,
       {{0xfffe0033, 0},
        {0xfffe0002, 100},
        {0xfffe0091, 1600},
        {0xfffea002, 1700},
        {0xfffea091, 1800},
        {0xfffea033, 1800}}},
      {"51+2 released before 1.5 s: only the single codes", nullptr,
       {{0, 51, 0}, {100, 2, 0}, {600, 2, 1}, {700, 51, 1}}, 2500,
       {{0xfffe0033, 0}, {0xfffe0002, 100}, {0xfffea002, 600}, {0xfffea033, 700}}},
      {"the partner let go early ends the combination", nullptr, {{0, 51, 0}, {100, 3, 0}, {600, 3, 1}, {2500, 51, 1}},
       2700, {{0xfffe0033, 0}, {0xfffe0003, 100}, {0xfffea003, 600}, {0xfffea033, 2500}}},
      {"disabled long-press key, partner enabled", [] { set(APP_BTN_P_ENABLED | 12, 0); },
       {{0, 12, 0}, {500, 12, 1}, {1000, 12, 0}, {3100, 12, 1}}, 3300, {{0xfffe000a, 3000}, {0xfffea00a, 3100}}},
      {"disabled long-press key, partner disabled",
       [] {
         set(APP_BTN_P_ENABLED | 12, 0);
         set(APP_BTN_P_ENABLED | 10, 0);
       },
       {{0, 12, 0}, {2100, 12, 1}}, 2300, {{0xfffea00a, 2100}}},
      {"release inferred from silence (camera's key 57)", [] { dly_tsk(1000); }, {{0, 57, 0}, {300, 57, 1}}, 1800,
       {{0xfffe0039, 0}, {0xfffea039, 1550}}},
      {"throttled key: release taken from silence", [] { set(APP_BTN_P_TYPE | 8, APP_BTN_THROTTLE); },
       {{0, 8, 0}, {100, 8, 1}}, 700, {{0xfffe0008, 0}, {0xfffea008, 500}}},
      {"repeated events of a held key, partner after time1 + 300 ms",
       [] {
         dly_tsk(1000);
         set(APP_BTN_P_TYPE | 30, APP_BTN_SILENT_LONG);
         set(APP_BTN_P_TIME1 | 30, 500);
         set(APP_BTN_P_LINK | 30, 31);
       },
       {{0, 30, 0}, {100, 30, 0}, {200, 30, 0}, {300, 30, 0}, {400, 30, 0}, {500, 30, 0}, {600, 30, 0},
        {700, 30, 0}, {800, 30, 0}, {900, 30, 0}, {1000, 30, 0}},
       2000, {{0xfffe001e, 0}, {0xfffe001f, 900}, {0xfffea01e, 1800}, {0xfffea01f, 1800}}},
  });
}

struct Stage {
  UW release;
  std::vector<Posted> want;
};

// Three-stage key 20 (time1 1000, partner 21 with time1 1000 and link 22):
// released in stage 1 its own press, in stage 2 the partner's press, in
// stage 3 the code of 22 at 2 s and its release.
TEST(AppButton, ThreeStageKeyPostsByTheStageItIsReleasedIn) {
  const Stage stages[] = {{500, {{0xfffe0014, 500}}},
                          {1500, {{0xfffe0015, 1500}}},
                          {2500, {{0xfffe0016, 2000}, {0xfffea016, 2500}}}};
  for (const Stage& st : stages) {
    with_buttons([&] {
      set(APP_BTN_P_TYPE | 20, APP_BTN_STAGES);
      set(APP_BTN_P_TIME1 | 20, 1000);
      set(APP_BTN_P_LINK | 20, 21);
      set(APP_BTN_P_TIME1 | 21, 1000);
      set(APP_BTN_P_LINK | 21, 22);
      EXPECT_EQ(keytl::compare(keytl::run({{0, 20, 0}, {st.release, 20, 1}}, st.release + 200), st.want), "")
          << st.release;
    });
  }
}

// The wait for ENABLE leaves the flag set: a second key, long after the
// first, still arrives; disabled, keys are not taken at all.
TEST(AppButton, EnableFlagStaysSetAcrossKeysAndDisableStopsThem) {
  with_buttons([] {
    std::vector<Posted> got = keytl::run({{0, 4, 0}, {100, 4, 1}, {5000, 4, 0}, {5100, 4, 1}}, 5300);
    EXPECT_EQ(keytl::compare(got, {{0xfffe0004, 0}, {0xfffea004, 100}, {0xfffe0004, 5000}, {0xfffea004, 5100}}), "");
    ASSERT_EQ(app_button_disable(), 0);
    got = keytl::run({{0, 4, 0}, {100, 4, 1}}, 300);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(app_button_enable(), 0);
    ASSERT_EQ(app_button_enable(), 0);  // once enabled, again changes nothing
    got = keytl::run({{0, 4, 0}, {100, 4, 1}}, 300);
    EXPECT_EQ(keytl::compare(got, {{0xfffe0004, 0}, {0xfffea004, 100}}), "");
  });
}

// A table whose six combination rows are all used has no end row: the scan
// never reads a seventh (the rows are a heap block of exactly six).
TEST(AppButton, CombinationScanStaysWithinTheSixRows) {
  with_buttons([] {
    auto entries = std::make_unique<app_button_entry_t[]>(60);
    auto rows = std::make_unique<app_button_combo_t[]>(APP_BUTTON_COMBOS);
    for (UW i = 0; i < 60; ++i) entries[i] = {APP_BTN_DEBOUNCE, 1, 200, 0, 1, 0, 0};
    entries[51] = {APP_BTN_COMBO, 1, 1000, 0, 1, 0, 0};
    for (UW r = 0; r < APP_BUTTON_COMBOS; ++r) rows[r] = {51, 20 + r, 0xa0 + r};
    app_button_table_t table{entries.get(), rows.get()};
    set(APP_BTN_P_COUNT, 60);
    set(APP_BTN_P_TABLE, reinterpret_cast<std::uintptr_t>(&table));
    dly_tsk(300);
    // No row for 51+4; the last row, 51+25, fires 0xa5.
    std::vector<Posted> got = keytl::run({{0, 51, 0}, {10, 4, 0}, {1700, 4, 1}, {1800, 51, 1}}, 2000);
    EXPECT_EQ(keytl::compare(got, {{0xfffe0033, 0}, {0xfffe0004, 10}, {0xfffea004, 1700}, {0xfffea033, 1800}}), "");
    got = keytl::run({{0, 51, 0}, {10, 25, 0}, {1700, 25, 1}, {1800, 51, 1}}, 2000);
    EXPECT_EQ(keytl::compare(got, {{0xfffe0033, 0},
                                   {0xfffe0019, 10},
                                   {0xfffe00a5, 1510},
                                   {0xfffea019, 1700},
                                   {0xfffea0a5, 1800},
                                   {0xfffea033, 1800}}),
              "");
    set(APP_BTN_P_COUNT, 0);
    set(APP_BTN_P_TABLE, 0);
  });
}

// The key driver sends codes 0-57: with a ten-button table (a heap block of
// exactly ten entries) the codes beyond it touch nothing.
TEST(AppButton, KeysBeyondTheButtonCountAreIgnored) {
  with_buttons([] {
    auto entries = std::make_unique<app_button_entry_t[]>(10);
    for (UW i = 0; i < 10; ++i) entries[i] = {APP_BTN_DEBOUNCE, 1, 200, 0, 1, 0, 0};
    entries[9] = {APP_BTN_LONG, 1, 2000, 12, 1, 0, 0};  // its partner is no button either
    auto rows = std::make_unique<app_button_combo_t[]>(APP_BUTTON_COMBOS);
    for (UW r = 0; r < APP_BUTTON_COMBOS; ++r) rows[r] = {0xffffffffu, 0xffffffffu, 0xffffffffu};
    app_button_table_t table{entries.get(), rows.get()};
    set(APP_BTN_P_COUNT, 10);
    set(APP_BTN_P_TABLE, reinterpret_cast<std::uintptr_t>(&table));
    dly_tsk(300);
    std::vector<Posted> got =
        keytl::run({{0, 12, 0}, {100, 57, 0}, {200, 57, 1}, {2100, 12, 1}, {2200, 5, 0}, {2300, 5, 1},
                    {2400, 9, 0}, {4600, 9, 1}},
                   4800);
    EXPECT_EQ(keytl::compare(got, {{0xfffe0005, 2200}, {0xfffea005, 2300}, {0xfffea00c, 4600}}), "");
    set(APP_BTN_P_COUNT, 0);
    set(APP_BTN_P_TABLE, 0);
  });
}

// A row's position names the button entry that gates it: with a four-button
// table (a heap block of exactly four entries) the row at position 4 gates on
// no button and never fires, while the same pair at position 1 does.
TEST(AppButton, CombinationRowGatedBeyondTheButtonCountNeverFires) {
  for (const UW at : {4u, 1u}) {
    with_buttons([at] {
      auto entries = std::make_unique<app_button_entry_t[]>(4);
      for (UW i = 0; i < 4; ++i) entries[i] = {APP_BTN_DEBOUNCE, 1, 200, 0, 1, 0, 0};
      entries[0] = {APP_BTN_COMBO, 1, 1000, 0, 1, 0, 0};
      auto rows = std::make_unique<app_button_combo_t[]>(APP_BUTTON_COMBOS);
      const app_button_combo_t others[] = {{0, 2, 0xb0}, {0, 3, 0xb1}, {2, 3, 0xb2}, {1, 2, 0xb3}};
      for (UW r = 0, k = 0; r < APP_BUTTON_COMBOS; ++r)
        rows[r] = r == at ? app_button_combo_t{0, 1, 0xc0 + r}
                          : (k < 4 ? others[k++] : app_button_combo_t{0xffffffffu, 0xffffffffu, 0xffffffffu});
      app_button_table_t table{entries.get(), rows.get()};
      set(APP_BTN_P_COUNT, 4);
      set(APP_BTN_P_TABLE, reinterpret_cast<std::uintptr_t>(&table));
      dly_tsk(300);
      std::vector<Posted> want = {{0xfffe0000, 0}, {0xfffe0001, 100}, {0xfffea001, 1700}, {0xfffea000, 1800}};
      if (at == 1)
        want = {{0xfffe0000, 0},    {0xfffe0001, 100},  {0xfffe00c1, 1600},
                {0xfffea001, 1700}, {0xfffea0c1, 1800}, {0xfffea000, 1800}};
      EXPECT_EQ(keytl::compare(keytl::run({{0, 0, 0}, {100, 1, 0}, {1700, 1, 1}, {1800, 0, 1}}, 2000), want), "")
          << "matching row at " << at;
      set(APP_BTN_P_COUNT, 0);
      set(APP_BTN_P_TABLE, 0);
    });
  }
}

// Rows cleared while a fired combination is still held: its release still
// names the code that fired.
TEST(AppButton, AFiredCombinationReleasesItsCodeAfterTheRowsChange) {
  with_buttons([] {
    std::vector<Posted> got = keytl::run({{0, 51, 0}, {100, 2, 0}}, 1700);
    EXPECT_EQ(keytl::compare(got, {{0xfffe0033, 0}, {0xfffe0002, 100}, {0xfffe0091, 1600}}), "");
    ASSERT_EQ(app_button_combkey(APP_BTN_COMBKEY_CLEAR, 0), 0);
    got = keytl::run({{0, 2, 1}, {100, 51, 1}}, 300);
    EXPECT_EQ(keytl::compare(got, {{0xfffea002, 0}, {0xfffea091, 100}, {0xfffea033, 100}}), "");
  });
}

TEST(AppButton, TableParametersAndCombinationRows) {
  fwh::Run r = with_buttons([] {
    std::uintptr_t v = 0;
    ASSERT_EQ(app_button_get_table(APP_BTN_P_TYPE | 12, &v), 0);
    EXPECT_EQ(v, APP_BTN_LONG);
    ASSERT_EQ(app_button_get_table(APP_BTN_P_TIME1 | 12, &v), 0);
    EXPECT_EQ(v, 2000u);
    ASSERT_EQ(app_button_get_table(APP_BTN_P_LINK | 12, &v), 0);
    EXPECT_EQ(v, 10u);
    ASSERT_EQ(app_button_get_table(APP_BTN_P_TYPE | 57, &v), 0);
    EXPECT_EQ(v, APP_BTN_SILENT);
    ASSERT_EQ(app_button_get_table(APP_BTN_P_STATE | 3, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(app_button_set_table(APP_BTN_P_ENABLE_ALL, 0), 0);
    ASSERT_EQ(app_button_get_table(APP_BTN_P_ENABLED | 69, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(app_button_set_table(APP_BTN_P_ENABLED | 0x1b, 1), 0);
    ASSERT_EQ(app_button_get_table(APP_BTN_P_ENABLED | 0x1b, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(app_button_set_table(0xb90b2000u, 1), -1);
    EXPECT_EQ(app_button_get_table(APP_BTN_P_COUNT, &v), -1);
    EXPECT_EQ(app_button_set_table(APP_BTN_P_TYPE | 70, APP_BTN_PLAIN), -1);  // no button 70
    EXPECT_EQ(app_button_get_table(APP_BTN_P_TYPE | 1, nullptr), -1);
    // Every entry of the installed table: type, time1, link, enabled, state.
    for (UW i = 0; i < APP_BUTTON_INSTALLED; ++i) {
      const UW type = i == 12 ? APP_BTN_LONG : i == 51 ? APP_BTN_COMBO : i >= 57 ? APP_BTN_SILENT : APP_BTN_DEBOUNCE;
      const UW time1 = i == 12 ? 2000 : type == APP_BTN_DEBOUNCE ? 200 : 1000;
      const UW want[] = {type, time1, i == 12 ? 10u : 0u, i == 0x1b ? 1u : 0u, 1};
      const UW params[] = {APP_BTN_P_TYPE, APP_BTN_P_TIME1, APP_BTN_P_LINK, APP_BTN_P_ENABLED, APP_BTN_P_STATE};
      for (int f = 0; f < 5; ++f) {
        ASSERT_EQ(app_button_get_table(params[f] | i, &v), 0);
        EXPECT_EQ(v, want[f]) << "button " << i << " field " << f;
      }
    }

    ASSERT_EQ(app_button_get_table(APP_BTN_P_TABLE, &v), 0);
    const app_button_combo_t* rows = reinterpret_cast<app_button_table_t*>(v)->combos;
    auto row = [&](int i) { return std::vector<UW>{rows[i].key_a, rows[i].key_b, rows[i].code}; };
    EXPECT_EQ(row(0), (std::vector<UW>{51, 2, 0x91}));
    EXPECT_EQ(row(3)[0], 0xffffffffu);
    // Add: a duplicate in either key order is refused; three more fill the six.
    EXPECT_EQ(app_button_cmd(APP_BTN_COMBKEY_ADD | 2, 51u << 16 | 0x91), 0);
    for (UW k = 4; k <= 7; ++k) EXPECT_EQ(app_button_cmd(APP_BTN_COMBKEY_ADD | 51, k << 16 | (0x90 + k)), 0);
    EXPECT_EQ(row(5), (std::vector<UW>{51, 6, 0x96}));
    // Delete 51+3 (keys swapped): the rows below move up, the last is an end row.
    EXPECT_EQ(app_button_combkey(APP_BTN_COMBKEY_DEL | 3, 51u << 16 | 0x92), 0);
    EXPECT_EQ(row(1), (std::vector<UW>{51, 1, 0x93}));
    EXPECT_EQ(row(4), (std::vector<UW>{51, 6, 0x96}));
    EXPECT_EQ(row(5)[0], 0xffffffffu);
    EXPECT_EQ(app_button_combkey(APP_BTN_COMBKEY_DEL | 9, 51u << 16 | 0x92), 0);
    EXPECT_EQ(app_button_combkey(APP_BTN_COMBKEY_CLEAR, 0), 0);
    for (int i = 0; i < APP_BUTTON_COMBOS; ++i) EXPECT_EQ(row(i)[0], 0xffffffffu);
    EXPECT_EQ(app_button_combkey(0xb9041000u, 0), -1);
    EXPECT_EQ(app_button_cmd(0xb9992000u, 0), -1);
    set(APP_BTN_P_TABLE, 0);  // no table: the rows cannot be edited
    EXPECT_EQ(app_button_combkey(APP_BTN_COMBKEY_CLEAR, 0), -1);
    fwh::drain_log();
  });
  for (const char* m : {"APP BUTTON COMBKEY: This set of COMBKEY was already set up\r\n",
                        "APP_BUTTON COMBKEY: Too many COMBKEYs were set up\r\n",
                        "APP_BUTTON COMBKEY: Did not find this set of COMBKEY\r\n",
                        "APP_BUTTON COMBKEY: Unknown command.\r\n", "APP_BUTTON: unknown command B999\r\n",
                        "APP_BUTTON SET TABLE: Unknown parameter.\r\n", "APP_BUTTON GET TABLE: Unknown parameter.\r\n",
                        "APP_BUTTON GET TABLE: no place for the value\r\n", "APP_BUTTON COMBKEY: no button table\r\n"})
    EXPECT_NE(r.console.find(m), std::string::npos) << m;
}

}  // namespace

// A key whose type becomes long-press while it is held (an application
// opened by its press sets it up): its release is no short press and no
// hold follows; the next press and release under the new type is one.
TEST(AppButton, ALongPressKeysReleaseWhosePressAnotherTypeTookPostsNothing) {
  with_buttons([&] {
    EXPECT_EQ(keytl::compare(keytl::run({{0, 15, 0}}, 100), {{0xfffe000f, 0}}), "");
    set(APP_BTN_P_TYPE | 15, APP_BTN_LONG);
    set(APP_BTN_P_TIME1 | 15, 1500);
    set(APP_BTN_P_LINK | 15, 0x26);
    EXPECT_EQ(keytl::compare(keytl::run({{0, 15, 1}}, 2500), {}), "") << "the release of the earlier press";
    EXPECT_EQ(keytl::compare(keytl::run({{0, 15, 0}, {300, 15, 1}}, 2500), {{0xfffe000f, 300}}), "");
    EXPECT_EQ(keytl::compare(keytl::run({{0, 15, 0}, {2000, 15, 1}}, 2500), {{0xfffe0026, 1500}, {0xfffea026, 2000}}),
              "");
  });
}
