// Start-up: which subsystems main_task starts for a boot-option string, the
// order of its steps, and the version and cache tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsp/core.h"
#include "fw_harness.h"
#include "kernel/syslayer.h"
#include "mw/registry.h"
#include "soc/soc.h"
#include "sys/bootopt.h"
#include "sys/bsp.h"
#include "sys/memmap.h"
#include "sys/pending.h"
#include "sys/printk.h"
#include "sys/start.h"
#include "sys/task_name.h"

namespace {

struct GateCase {
  std::string bootopt;
  std::vector<pending_start> started;
  std::vector<pending_start> not_started;
  bool mw;  // the middleware started
  bool ui;  // key scanning and the button task started
  bool iav;  // the DSP interface started its result tasks
  bool hcm;  // the Host Control Manager and the APP Button Task exist
  bool audio;  // the audio service started its tasks
};

const std::vector<pending_start> kAlways = {PENDING_EVHOOK_INIT};

// Tasks of that name in the name table.
int tasks_named(const char* name) {
  int n = 0;
  for (ID id = 1; id <= 96; ++id) n += std::string(task_get_name(id)) == name;
  return n;
}

TEST(Start, BootOptionsGateTheSubsystems) {
  const std::string k1023 = std::string(1011, 'x') + " iav=disable";  // 1023 characters
  const std::string k1024 = std::string(1012, 'x') + " iav=disable";  // 1024: ignored
  const GateCase cases[] = {
      {"", {}, {}, true, true, true, true, true},
      {"iav=disable", {}, {}, false, true, false, false, true},
      {"mw=disable", {}, {}, false, true, true, true, true},
      {"app=disable", {}, {}, true, true, true, false, true},
      {"ui=disable usb=disable audio=disable", {}, {}, true, false, true, true, false},
      {"UI=disable ui=enable ucode=disable", {}, {}, true, true, true, true, true},
      {k1023, {}, {}, false, true, false, false, true},
      {k1024, {}, {}, true, true, true, true, true},
  };
  for (const GateCase& c : cases) {
    fwh::Options o;
    o.bootopt = c.bootopt;
    o.echo = false;
    fwh::Run r = fwh::boot(
        [&c] {
          EXPECT_EQ(tasks_named("scardmgr_task"), 1) << "storage always starts";
          EXPECT_EQ(tasks_named("UCLD"), 1) << "the microcode loader always starts";
          // The middleware start registers the eight stream kinds and starts
          // the asynchronous operation manager.
          EXPECT_EQ(mw_registry.stream_count, c.mw ? 8 : 0) << c.bootopt.substr(0, 40);
          EXPECT_EQ(tasks_named("Async Operation Manager"), c.mw ? 1 : 0) << c.bootopt.substr(0, 40);
          EXPECT_EQ(tasks_named("button_task"), c.ui ? 1 : 0) << c.bootopt.substr(0, 40);
          EXPECT_EQ(tasks_named("iav_vdsp"), c.iav ? 1 : 0) << c.bootopt.substr(0, 40);
          EXPECT_EQ(tasks_named("iav_vout"), c.iav ? 1 : 0) << c.bootopt.substr(0, 40);
          EXPECT_EQ(tasks_named("Host Control Manager"), c.hcm ? 1 : 0) << c.bootopt.substr(0, 40);
          EXPECT_EQ(tasks_named("APP Button Task"), c.hcm ? 1 : 0) << c.bootopt.substr(0, 40);
          EXPECT_EQ(tasks_named("audio_decode_task"), c.audio ? 1 : 0) << c.bootopt.substr(0, 40);
          // USB starts its cable poll unless the option turns it off.
          const bool usb = c.bootopt.find("usb=disable") == std::string::npos;
          EXPECT_EQ(usb_cable_poll_id() > 0, usb) << c.bootopt.substr(0, 40);
        },
        o);
    ASSERT_TRUE(r.body_finished) << c.bootopt.substr(0, 40) << ": " << r.detail;
    for (pending_start s : kAlways) EXPECT_EQ(pending_calls(s), 1u) << pending_name(s);
    for (pending_start s : c.started) EXPECT_EQ(pending_calls(s), 1u) << c.bootopt.substr(0, 40) << ": " << pending_name(s);
    for (pending_start s : c.not_started)
      EXPECT_EQ(pending_calls(s), 0u) << c.bootopt.substr(0, 40) << ": " << pending_name(s);
  }
}

TEST(Start, MainTaskRunsItsStepsInOrderAndEnds) {
  fwh::Run r = fwh::boot([] {
    // Both static tasks have ended; the names are in the table.
    T_RTSK t{};
    ASSERT_EQ(ref_tsk(MAIN_TASK_ID, &t), E_OK);
    EXPECT_EQ(t.tskstat, TTS_DMT);
    ASSERT_EQ(ref_tsk(INIT_TASK_ID, &t), E_OK);
    EXPECT_EQ(t.tskstat, TTS_DMT);
    EXPECT_STREQ(task_get_name(MAIN_TASK_ID), "main_task");
    EXPECT_STREQ(task_get_name(INIT_TASK_ID), "?");
    EXPECT_EQ(tasks_named("abs_prktask"), 5);
    EXPECT_EQ(tasks_named("print_daemon_task"), 1);
    // Pools, stdio and serial devices exist.
    T_RMPL m{};
    EXPECT_EQ(ref_mpl(HEAP_MPLID, &m), E_OK);
    EXPECT_LE(m.fmplsz, memmap.cached_heap.size);
    EXPECT_EQ(ref_mpl(NONHEAP_MPLID, &m), E_OK);
    EXPECT_GE(prk_stdio_fd(1), 0);
    EXPECT_GE(prk_open("/dev/srl0", "w"), 0);
    EXPECT_GE(prk_open("/dev/srl1", "w"), 0);
    // The DRAM controller and clock controller got their early settings.
    EXPECT_EQ(fwh::board().soc().ddrc().peek(0x34), 0x0bb80000u);
    EXPECT_EQ(fwh::board().soc().rct().peek(0x9c), 0x00010006u);
    EXPECT_EQ(prksys_assert_enabled, 0u);
    // The middleware started after the DSP interface and before the
    // applications: its registry is full when main_task has ended.
    EXPECT_EQ(mw_registry.format_count, 30);
    EXPECT_EQ(tasks_named("Async Operation Manager"), 1);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  pending_start order[PENDING_COUNT];
  unsigned n = pending_order(order, PENDING_COUNT);
  const pending_start want[] = {PENDING_EVHOOK_INIT};
  ASSERT_EQ(n, std::size(want));
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(order[i], want[i]) << i;
  // The DSP interface took its working buffer.
  const dsp_dram_layout_t* l = dsp_get_dram_layout();
  EXPECT_EQ(l->dsp_buf, 0xc3500000u);
  EXPECT_EQ(l->dsp_buf_size, 0x4900000u);
  // The banner and the memory usage come before the started subsystems.
  EXPECT_LT(r.console.find("Branch: SDK20101007\r\n"), r.console.find("audio tasks init done"));
  EXPECT_LT(r.console.find("total memory: 0x08000000\r\n"), r.console.find("audio tasks init done"));
}

TEST(Start, PrksysAssertOnlyWithTheValueOn) {
  for (const char* opt : {"prksys_assert=off", "prksys_assert", "prksys_assert=ON"}) {
    fwh::Options o;
    o.bootopt = opt;
    fwh::Run r = fwh::boot([] { EXPECT_EQ(prksys_assert_enabled, 0u); }, o);
    EXPECT_TRUE(r.body_finished) << opt;
  }
  // On: a task-only call from an interrupt handler is fatal.
  fwh::Options o;
  o.bootopt = "prksys_assert=on";
  fwh::Run r = fwh::boot(
      [] {
        EXPECT_EQ(prksys_assert_enabled, 1u);
        T_CALM a{TA_HLNG, 0, [](VP_INT) { dly_tsk(1); }};
        ER_ID id = acre_alm(&a);
        ASSERT_GT(id, 0);
        sta_alm(id, 5);
        dly_tsk(100);
        ADD_FAILURE() << "the context assertion did not halt";
      },
      o);
  EXPECT_EQ(r.why, sim::StopReason::Halted) << r.detail;
  EXPECT_NE(r.console.find("PRKSYS CONTEXT ASSERTION!("), std::string::npos) << r.console;
}

TEST(Start, VersionTableAndReleaseCode) {
  fwh::Run r = fwh::boot([] {
    const char* text = verinfo_get_text("lumora");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, verinfo_table.stamp);
    EXPECT_NE(std::string(text).find('@'), std::string::npos);
    EXPECT_EQ(verinfo_get_text("no such module"), nullptr);
    EXPECT_EQ(verinfo_get_text(nullptr), nullptr);
    std::uint32_t date = verinfo_get_build("lumora");
    EXPECT_GE(date, 20100101u);
    EXPECT_LE(date, 29991231u);
    EXPECT_EQ(verinfo_get_build("nope"), 0u);
    int with_fn = 0;
    for (std::uint32_t i = 1; i < verinfo_table.rows; ++i) with_fn += verinfo_table.row[i].build != nullptr;
    EXPECT_EQ(with_fn, 4);
    const char* saved = verinfo_table.version;
    verinfo_table.version = "10 dir 104";
    EXPECT_STREQ(verinfo_make_release_code(), "R0004");
    verinfo_table.version = saved;
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find(std::string("Built: ") + verinfo_table.stamp + "\n\r\n"), std::string::npos);
}

TEST(Start, CacheInfoDecoding) {
  struct Case {
    std::uint32_t id, ct;
    cache_info_t want;
  };
  const Case cases[] = {
      // ARM926EJ-S, 16 KB 4-way caches, 32-byte lines, write back.
      {0x41069265u, 0x1d152152u, {0x41, 6, 0x926, 5, 1, 1, 16, 4, 0, 32, 16, 4, 0, 32}},
      // Unified write-through, 128 KB D with multiplier, odd fields give 0.
      {0x69054117u, 0x0a20d252u, {0x69, 5, 0x411, 7, 0, 0, 128, 0, 1, 0, 0, 4, 0, 32}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    cache_info_t got;
    cache_info_decode(c.id, c.ct, &got);
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << std::hex << c.id << " " << c.ct;
  }
}

}  // namespace
