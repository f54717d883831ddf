// Motion detection on scripted tile statistics: the image sensor's through
// the statistics reader's grid, the line input's through its placeholder;
// what it posts is read from the HMI queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/keys.h"
#include "app/motion.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "calib/calib_store.h"
#include "image/imgr.h"
#include "image/img_stat.h"
#include "image/pending_rest.h"
#include "mw/pending.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "ui_fixture.h"

namespace {

using Tiles = std::array<UH, IMG_MAX_TILES>;
constexpr std::uint32_t kMotion = 0x00150001u, kStill = 0x00150002u;

Tiles all(UH v) {
  Tiles t{};
  t.fill(v);
  return t;
}

// The image sensor's grid: rows x cols tiles of these values.
void sensor_tiles(const Tiles& t, UH rows = 8, UH cols = 12) {
  aaa_tile_cfg cfg = img_ctx.aeawb_video;
  cfg.num_row = rows;
  cfg.num_col = cols;
  ASSERT_EQ(img_set_aeawb_video_cfg(&cfg), 0);
  img_ctx.tile_count = static_cast<UB>(std::min(rows * cols, IMG_MAX_TILES));
  std::copy(t.begin(), t.end(), img_ctx.tile_y709);
}

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<UW>(t.ltime);
}

// One timer-4 tick on these tiles; the motion messages it posted.
std::vector<std::uint32_t> tick(const Tiles& t) {
  sensor_tiles(t);
  motion_detect_tick(APP_TIMER_TICK);
  return ui::take_msgs(0x0015);
}

struct Detection {
  explicit Detection(W setting = 1, UB sensor_mode = 1) {
    sys_status.sensor_mode = sensor_mode;
    sys_status.event_wait = 0;
    pref_set(pref_f::motion_detect, setting);
    pref_set(pref_f::alt_mode_table, 0);
    ui::take_msgs(0x0015);
  }
  ~Detection() { motion_detect_enable(0); }
};

TEST(Motion, EveryThirdChangedTickPostsMotion) {
  ui::in_firmware([] {
    Detection d;
    ASSERT_EQ(motion_detect_enable(1), 0);
    const Tiles a = all(1000), b = all(1500);
    // The first tick has nothing to compare with.
    std::vector<std::string> seen;
    for (const Tiles* t : {&a, &b, &a, &a, &a, &b, &b, &a, &b, &a}) {
      const std::vector<std::uint32_t> got = tick(*t);
      seen.push_back(got.empty() ? "-" : got == std::vector<std::uint32_t>{kMotion} ? "M" : "?");
    }
    // Changes at ticks 2, 3, 6 (3rd: posted), 8, 9, 10 (3rd: posted): the
    // still ticks between do not reset the count.
    EXPECT_EQ(seen, (std::vector<std::string>{"-", "-", "-", "-", "-", "M", "-", "-", "-", "M"}));
  });
}

// A tile counts only when its previous value and its change are both above
// the threshold; the walk covers the last tile too.
TEST(Motion, ChangedTileNeedsPreviousAndDifferenceAboveThreshold) {
  ui::in_firmware([] {
    struct Case {
      UB sensor_mode;
      UH previous, now;
      UW tile;
      bool counts;
    } cases[] = {
        {1, 200, 5000, 0, false},  {1, 201, 5000, 0, true},  {1, 1000, 1200, 0, false}, {1, 1000, 1201, 0, true},
        {1, 1000, 799, 95, true},  {1, 1000, 800, 95, false}, {1, 5000, 0, 47, true},    {1, 200, 0, 95, false},
    };
    for (const Case& c : cases) {
      Detection d(1, c.sensor_mode);
      motion_detect_enable(1);
      std::vector<std::uint32_t> got;
      for (int i = 0; i < 3; ++i) {
        std::fill(std::begin(motion_state.previous), std::end(motion_state.previous), 100);
        motion_state.previous[c.tile] = c.previous;
        Tiles t = all(100);
        t[c.tile] = c.now;
        const std::vector<std::uint32_t> m = tick(t);
        got.insert(got.end(), m.begin(), m.end());
      }
      EXPECT_EQ(got, c.counts ? std::vector<std::uint32_t>{kMotion} : std::vector<std::uint32_t>{})
          << c.previous << " -> " << c.now << " at " << c.tile;
    }
  });
}

TEST(Motion, ThresholdByInput) {
  ui::in_firmware([] {
    struct Case {
      UB sensor_mode;
      W alt;
      UH threshold;
    } cases[] = {{1, 0, 200}, {19, 1, 200}, {99, 0, 200}, {100, 0, 4},  {131, 0, 4},
                 {100, 1, 14}, {131, 1, 14}, {132, 1, 200}, {0, 1, 200}};
    for (const Case& c : cases) {
      Detection d(3, c.sensor_mode);
      pref_set(pref_f::alt_mode_table, c.alt);
      motion_detect_enable(1);
      EXPECT_EQ(motion_state.threshold, c.threshold) << int{c.sensor_mode} << " alt " << c.alt;
      EXPECT_EQ(motion_state.still_timeout, 3u * 14850u);
    }
    UB v = 42;
    motion_detect_set_threshold(&v);
    EXPECT_EQ(motion_state.threshold, 42);
  });
}

// Setting 1: the still message once, at the first still tick more than
// 14850 ms after the first still tick; again only after a motion report.
TEST(Motion, StillReportedOnceAfterTheTimeout) {
  ui::in_firmware(
      [] {
        Detection d(1);
        motion_detect_enable(1);
        const Tiles still = all(1000);
        tick(still);
        const UW start = motion_state.still_start;
        std::vector<UW> posted;  // ms after the first still tick
        while (now_ms() - start < 40000) {
          dly_tsk(100);
          if (tick(still) == std::vector<std::uint32_t>{kStill}) posted.push_back(motion_state.still_start - start);
        }
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_GT(posted[0], 14850u);
        EXPECT_LE(posted[0], 14850u + 110u);  // at the first tick past it

        // Three changes report motion; the still period starts again at the
        // next still tick.
        const Tiles moved = all(3000);
        tick(moved);
        tick(still);
        EXPECT_EQ(tick(moved), std::vector<std::uint32_t>{kMotion});
        tick(moved);
        const UW restart = motion_state.still_start;
        posted.clear();
        while (now_ms() - restart < 16000) {
          dly_tsk(100);
          if (!tick(moved).empty()) posted.push_back(motion_state.still_start - restart);
        }
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_GT(posted[0], 14850u);
        EXPECT_LE(posted[0], 14850u + 110u);
      },
      200 * sim::kSec);
}

// While an event recording waits, the still message comes after every timeout.
TEST(Motion, StillRepeatsWhileAnEventWaits) {
  ui::in_firmware(
      [] {
        Detection d(1);
        sys_status.event_wait = 1;
        motion_detect_enable(1);
        const Tiles still = all(1000);
        tick(still);
        const UW first = now_ms();
        int posted = 0;
        while (now_ms() - first < 46000) {
          dly_tsk(100);
          posted += static_cast<int>(tick(still).size());
        }
        EXPECT_EQ(posted, 3);
      },
      200 * sim::kSec);
}

// A line input is read every second tick through its own reader.
TEST(Motion, LineInputEverySecondTick) {
  ui::in_firmware([] {
    Detection d(1, 100);
    motion_detect_enable(1);
    mw_pending_reset();
    sensor_tiles(all(0));
    std::vector<int> posted_at;
    for (int i = 1; i <= 12; ++i) {
      const Tiles t = all(i % 4 < 2 ? 100 : 300);  // changes between the reads
      img_pending_set_linein_tiles(0, 8, 12, t.data());
      motion_detect_tick(APP_TIMER_TICK);
      if (!ui::take_msgs(0x0015).empty()) posted_at.push_back(i);
    }
    // Reads at ticks 2, 4, ... 12; the first has nothing before it.
    EXPECT_EQ(mw_pending_count("img_get_linein_tile_stat", 0), 6u);
    EXPECT_EQ(posted_at, std::vector<int>{8});
    // A failed read ends the tick.
    img_pending_set_linein_tiles(-1, 8, 12, all(5000).data());
    for (int i = 0; i < 6; ++i) motion_detect_tick(APP_TIMER_TICK);
    EXPECT_TRUE(ui::take_msgs(0x0015).empty());
  });
}

// A grid of another size is not compared.
TEST(Motion, OtherGridSkipsTheTick) {
  ui::in_firmware([] {
    Detection d(1);
    motion_detect_enable(1);
    for (int i = 0; i < 8; ++i) {
      sensor_tiles(all(i % 2 ? 1000 : 3000), 8, 11);
      motion_detect_tick(APP_TIMER_TICK);
    }
    EXPECT_TRUE(ui::take_msgs(0x0015).empty());
    EXPECT_EQ(motion_state.previous[0], 0);
  });
}

TEST(Motion, SettingZeroAndRemoval) {
  fwh::Run run = ui::in_firmware([] {
    {
      Detection d(0);
      ui::osd().clear();
      EXPECT_EQ(motion_detect_enable(1), 0);
      EXPECT_FALSE(ui::osd().visible(12));
      EXPECT_EQ(motion_state.active, 0);
      EXPECT_EQ(app_timers[4].count, 0u);
    }
    Detection d(2);
    motion_detect_enable(1);
    EXPECT_TRUE(ui::osd().visible(12));
    EXPECT_EQ(motion_state.active, 1);
    ASSERT_EQ(app_timers[4].count, 1u);
    EXPECT_EQ(app_timers[4].handlers[0], motion_detect_tick);
    // The setting is switched off: ticks do nothing, the removal ends it.
    pref_set(pref_f::motion_detect, 0);
    for (int i = 0; i < 6; ++i) tick(all(i % 2 ? 1000 : 3000));
    EXPECT_TRUE(ui::take_msgs(0x0015).empty());
    EXPECT_EQ(motion_state.previous[0], 0);
    EXPECT_TRUE(ui::osd().visible(12));
    app_timer_remove(4, motion_detect_tick);
    EXPECT_FALSE(ui::osd().visible(12));
    EXPECT_EQ(motion_state.active, 0);
  });
  EXPECT_NE(run.console.find("motion detect on"), std::string::npos);
  EXPECT_NE(run.console.find("motion detect off"), std::string::npos);
}

}  // namespace

// ------------------------------------------------------------ image tuning

namespace {

// The image side of image command 0xb60008a9 as a lens's calibration routine
// answers it: the real sensor image manager dispatches the command in place
// to the lens calibration entry, whose routine stands in here. It reads the request kind and the
// packed descriptor {u16 size, u32 DRAM address, two result bytes}, keeps what
// the data area held, writes its answer into the area and answers a code.
struct CalibSide {
  int code = 0;
  std::vector<std::pair<UW, UB>> writes;  // area bytes the answer writes (after zeroing)
  bool zero_area = false;
  // Seen:
  int image_cmds = 0;
  std::vector<VP_INT> kinds;
  UW size = 0;
  std::vector<UB> area;  // the area as the request arrived
};

CalibSide& calib() {
  static CalibSide c;
  return c;
}

int calib_hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "image") == 0 && c->cmd == 0xb60008a9u) ++calib().image_cmds;  // on to the dispatcher
  return 0;
}

int calib_routine(int kind, UB* desc) {
  CalibSide& s = calib();
  s.kinds.push_back(kind);
  s.size = desc[0] | desc[1] << 8;
  const UW addr = desc[2] | desc[3] << 8 | desc[4] << 16 | static_cast<UW>(desc[5]) << 24;
  auto* area = static_cast<UB*>(dram_span(addr, s.size));
  s.area.assign(area, area + s.size);
  if (s.zero_area) std::memset(area, 0, s.size);
  for (const auto& [at, v] : s.writes) area[at] = v;
  desc[6] = 6;  // the descriptor's two result bytes are the image side's
  desc[7] = 0;
  return s.code;
}

using Bytes = std::vector<UB>;
constexpr UB kUntouched = 0xaa;

Bytes reply_of(std::initializer_list<int> head) {
  Bytes b(16, kUntouched);
  std::size_t i = 0;
  for (int v : head) {
    if (v >= 0) b[i] = static_cast<UB>(v);
    ++i;
  }
  return b;
}
constexpr int kKeep = -1;  // a reply byte left as it was

// u16 values at offsets of the area, little-endian.
std::vector<std::pair<UW, UB>> le(std::initializer_list<std::pair<UW, UW>> fields, UW width) {
  std::vector<std::pair<UW, UB>> w;
  for (const auto& [at, v] : fields)
    for (UW k = 0; k < width; ++k) w.emplace_back(at + k, static_cast<UB>(v >> (8 * k)));
  return w;
}

}  // namespace

// Each request with each answer of the image side: the kind and the data area
// the image side receives, and every byte of the result record.
TEST(ImgTuning, RequestsAndEveryAnswer) {
  svc::in_firmware(
      [] {
        using Req = INT (*)(const UH*, UB*);
        const std::vector<std::pair<UW, UB>> mshutter_ok = le({{0, 1}, {2, 2}, {4, 0xbeef}}, 2);
        const std::vector<std::pair<UW, UB>> mshutter_fail = [] {
          auto w = le({{0, 2}, {2, 8}}, 2);
          auto v = le({{4, 0x11223344u}, {8, 0x55667788u}}, 4);
          w.insert(w.end(), v.begin(), v.end());
          return w;
        }();
        struct Case {
          const char* what;
          Req req;
          UW kind, size;
          int code;
          bool zero_area;
          std::vector<std::pair<UW, UB>> writes;
          INT result;
          Bytes reply;
        } cases[] = {
            {"af ok", img_tuning_req_1, 1, 0x800, 0, false, {}, 0, reply_of({1, 0, 0})},
            {"af ok, byte 0 is 2", img_tuning_req_1, 1, 0x800, 0, false, {{0, 2}}, 0, reply_of({1, 0, 0})},
            {"af unsupported", img_tuning_req_1, 1, 0x800, -1, false, {{0, 2}}, -1, reply_of({kKeep, 3, 0})},
            {"af search failed", img_tuning_req_1, 1, 0x800, -1, false, {{0, 0x37}}, -1, reply_of({kKeep, 1, 0})},
            {"iris ok", img_tuning_req_2, 2, 0x800, 0, false, {}, 0, reply_of({1, 0, 0})},
            {"iris unsupported", img_tuning_req_2, 2, 0x800, -1, false, {{0, 2}}, -1, reply_of({kKeep, 3, 0})},
            {"iris failed", img_tuning_req_2, 2, 0x800, -1, false, {{0, 0x37}}, -1, reply_of({kKeep, 3, 0})},
            {"shutter ok", img_tuning_req_3, 3, 0x100, 0, true, mshutter_ok, 0, reply_of({1, 0, 1, 0xef, 0xbe, 0, 0})},
            {"shutter none", img_tuning_req_3, 3, 0x100, -1, true, {}, -1, reply_of({kKeep, 3, 0})},
            {"shutter unsupported lens", img_tuning_req_3, 3, 0x100, -1, false, {{0, 2}}, -1, reply_of({kKeep, 3, 0})},
            {"shutter cannot converge", img_tuning_req_3, 3, 0x100, -2, true, mshutter_fail, -1,
             reply_of({kKeep, 0x12, 2, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55})},
            {"shutter abnormal lighting", img_tuning_req_3, 3, 0x100, -3, true, mshutter_fail, -1,
             reply_of({kKeep, 0x13, 2, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55})},
            {"shutter other failure", img_tuning_req_3, 3, 0x100, -5, true, mshutter_fail, -1, reply_of({})},
        };
        img_calib_lens_set_routine(calib_routine);
        const UH request[3] = {0x0102, 0xa0b0, 0x7c06};
        for (const Case& c : cases) {
          SCOPED_TRACE(c.what);
          calib() = CalibSide{};
          calib().code = c.code;
          calib().zero_area = c.zero_area;
          calib().writes = c.writes;
          const std::uint32_t heap = mw_mpl_chk(MW_MPL_HEAP);
          Bytes reply(16, kUntouched);
          EXPECT_EQ(c.req(request, reply.data()), c.result);
          EXPECT_EQ(reply, c.reply);
          // One command through the image manager, dispatched with the kind
          // and the descriptor of an area holding the parameters.
          EXPECT_EQ(calib().image_cmds, 1);
          EXPECT_EQ(calib().kinds, std::vector<VP_INT>{static_cast<VP_INT>(c.kind)});
          ASSERT_EQ(calib().size, c.size);
          Bytes area(c.size, 0);
          area[0] = 0x02, area[1] = 0x01, area[2] = 0xb0, area[3] = 0xa0;
          if (c.kind == 3) area[4] = 0x06;
          EXPECT_EQ(calib().area, area);
          // The area went back to the pool.
          EXPECT_EQ(mw_mpl_chk(MW_MPL_HEAP), heap);
        }
        img_calib_lens_set_routine(nullptr);
      },
      calib_hook);
}

// With the HEAP pool exhausted no request is made: the generic failure.
TEST(ImgTuning, EmptyPoolSendsNothing) {
  fwh::Run run = svc::in_firmware(
      [] {
        calib() = CalibSide{};
        const std::uint32_t heap = mw_mpl_chk(MW_MPL_HEAP);
        std::vector<void*> taken;
        for (int guard = 0; guard < 4096 && mw_mpl_chk(MW_MPL_HEAP) >= 0x100; ++guard) {
          void* p = nullptr;
          std::uint32_t n = mw_mpl_chk(MW_MPL_HEAP);
          while (n >= 16 && mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, n) != 0) n /= 2;
          if (p != nullptr) taken.push_back(p);
        }
        ASSERT_LT(mw_mpl_chk(MW_MPL_HEAP), 0x100u);
        const UH request[3] = {1, 2, 3};
        for (INT (*req)(const UH*, UB*) : {img_tuning_req_1, img_tuning_req_2, img_tuning_req_3}) {
          Bytes reply(16, kUntouched);
          EXPECT_EQ(req(request, reply.data()), -1);
          EXPECT_EQ(reply, reply_of({kKeep, 1, 0}));
        }
        for (void* p : taken) mw_mpl_rel(MW_MPL_HEAP, p);
        EXPECT_EQ(mw_mpl_chk(MW_MPL_HEAP), heap);
        EXPECT_EQ(calib().image_cmds, 0);
        EXPECT_TRUE(calib().kinds.empty());
      },
      calib_hook);
  EXPECT_NE(run.console.find("img_tuning_req_3(): ERR: no memory for the 256-byte data area"), std::string::npos);
}
