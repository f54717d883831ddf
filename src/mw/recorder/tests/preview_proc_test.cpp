// The Preview YUV Processor: registration, enabling and what one pass of its
// task hands the functions, and the task's pace on the VDSP interrupt.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "dsp/iav.h"
#include "mw/impl_tables.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "rec_fixture.h"

namespace {

// Checks the Preview YUV Processor with probe functions that append the slot and frame they are
// handed to the shared g_seen, which the tests then read. The fixture fakes the DSP's pending
// state and the display's answer, so a test chooses the picture a pass finds. Most tests run one
// pass directly, and the last starts the real task and paces it with interrupt flags. System flags
// must exist and a function must be registered and enabled before a pass can call anything.
struct Seen {
  int slot;
  std::uint32_t y, uv, pitch, w, h;
};
std::vector<Seen> g_seen;
// Each instantiation has its own address and carries its slot number, so g_seen shows which
// registered table ran and in what order.
template <int S>
int probe(vlta_preview_frame_t* f) {
  g_seen.push_back({S, f->y_addr, f->uv_addr, f->pitch, f->disp_width, f->disp_height});
  return 0;
}
// One table more than the four slots, so kTables[4] is the one that must be refused.
const vlta_preview_proc_fn kTables[5][1] = {{probe<0>}, {probe<1>}, {probe<2>}, {probe<3>}, {probe<4>}};

constexpr std::uint32_t kY = 0xc1000000u, kUV = 0xc1200000u;

// A VDSP interrupt 10 ms from now (a wait clears the ones before it).
void irq_task(VP_INT) {
  // The delay lets the caller enter its wait first; a flag set earlier would be cleared and the
  // pass would time out.
  dly_tsk(10);
  set_flg(mw_registry.vdsp_irq_flag, 1);
}
void interrupt_soon() {
  T_CTSK ct{TA_HLNG | TA_ACT, 0, irq_task, 10, 0x1000, nullptr};
  ASSERT_GT(acre_tsk(&ct), 0);
}

class PreviewProc : public rectest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    // Registrations outlive a test, and the tests expect slot numbers to start at 0.
    vlta_preview_proc_reset_for_test();
    g_seen.clear();
  }
  // The DSP encodes video with a preview picture; the display is 960 x 240.
  static void encoding(std::uint32_t y = kY, std::uint32_t uv = kUV) {
    fake::dram();
    dsp_pending().mode = ENCODE_MODE;
    dsp_pending().encode_op_mode = VIDEO_MODE;
    dsp_pending().preview_y = y;
    dsp_pending().preview_uv = uv;
    dsp_pending().preview_pitch = 1024;
    mw_registry.display = &mw_display_d1;
    fake::s().answer = [](const fake::Call& c) {
      if (c.who != "display" || c.cmd != 0xb700001du) return 0;
      auto* b = reinterpret_cast<std::uint8_t*>(c.p2);
      // Width and height go in as little-endian 16-bit values: 960 is 0x3c0, so bytes 0xc0 and
      // 0x03.
      b[16] = 960 & 0xff, b[17] = 960 >> 8, b[18] = 240, b[19] = 0;
      return 0;
    };
  }
};

TEST_F(PreviewProc, RegistrationFillsFourSlotsThenRefuses) {
  run([] {
    EXPECT_EQ(vlta_preview_proc_register(nullptr), -1);
    EXPECT_TRUE(fake::logged("vlta_preview_proc_register: impl == NULL."));
    EXPECT_TRUE(fake::logged("vlta_preview_proc_register -1 0"));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vlta_preview_proc_register(kTables[i]), i);
    EXPECT_EQ(vlta_preview_proc_register(kTables[4]), -1);
    EXPECT_TRUE(fake::logged("vlta_preview_proc_register: too many postproc functions."));
    char line[64];
    std::snprintf(line, sizeof line, "vlta_preview_proc_register -1 %x",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(kTables[4])));
    EXPECT_TRUE(fake::logged(line)) << line;
  });
}

TEST_F(PreviewProc, OnePassCallsTheEnabledFunctionsWithThePreviewPicture) {
  run([] {
    mw_sys_flags_init();
    encoding();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(vlta_preview_proc_register(kTables[i]), i);
    vlta_preview_proc_enable(1, 1);
    vlta_preview_proc_enable(3, 1);
    vlta_preview_proc_enable(3, 0);  // switched off again
    vlta_preview_proc_enable(2, 1);
    interrupt_soon();
    // The result is 1 although two functions run, so it is not a count of calls.
    EXPECT_EQ(vlta_preview_proc_pass(), 1);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].slot, 1);
    EXPECT_EQ(g_seen[1].slot, 2);
    for (const Seen& s : g_seen) {
      EXPECT_EQ(s.y, kY);
      EXPECT_EQ(s.uv, kUV);
      EXPECT_EQ(s.pitch, 1024u);
      EXPECT_EQ(s.w, 960u);
      EXPECT_EQ(s.h, 240u);
    }
  });
}

// A pass hands nothing on outside a video encode or before the DSP left a
// preview picture (0, or the no-picture mark).
TEST_F(PreviewProc, PassesWithoutAVideoPreviewPictureCallNothing) {
  struct Case {
    int dsp_mode, enc_mode;
    std::uint32_t y, uv;
    const char* what;
  } cases[] = {{ENCODE_MODE, VIDEO_MODE, 0, kUV, "luma 0"},
               {ENCODE_MODE, VIDEO_MODE, 0xdeadbeefu, 0xdeadbeefu, "no-picture mark"},
               {ENCODE_MODE, VIDEO_MODE, kY, 0, "chroma 0"},
               {ENCODE_MODE, SJPEG_MODE, kY, kUV, "still capture"},
               {DECODE_MODE, VIDEO_MODE, kY, kUV, "playback"}};
  for (const Case& c : cases) {
    g_seen.clear();
    // SetUp runs once for the whole test, so each case must free slot 0 itself.
    vlta_preview_proc_reset_for_test();
    run([&c] {
      mw_sys_flags_init();
      encoding(c.y, c.uv);
      // Must follow encoding(), which sets both modes to a video encode.
      dsp_pending().mode = c.dsp_mode;
      dsp_pending().encode_op_mode = c.enc_mode;
      ASSERT_EQ(vlta_preview_proc_register(kTables[0]), 0);
      vlta_preview_proc_enable(0, 1);
      // With an interrupt delivered, the 0 below comes from the mode or picture and not from a
      // timed-out wait.
      interrupt_soon();
      EXPECT_EQ(vlta_preview_proc_pass(), 0) << c.what;
      EXPECT_TRUE(g_seen.empty()) << c.what;
    });
  }
}

TEST_F(PreviewProc, WithNothingEnabledAPassSleepsASecond) {
  run([] {
    mw_sys_flags_init();
    encoding();
    ASSERT_EQ(vlta_preview_proc_register(kTables[0]), 0);
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(vlta_preview_proc_pass(), 0);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 1000u);
    // Allows under 10 ms of slack above the one-second sleep.
    EXPECT_LT(t1.ltime - t0.ltime, 1010u);
    EXPECT_TRUE(g_seen.empty());
  });
}

TEST_F(PreviewProc, TheTaskCallsOncePerVdspInterrupt) {
  run([] {
    mw_sys_flags_init();
    encoding();
    ASSERT_EQ(vlta_preview_proc_start(), 0);
    ASSERT_EQ(vlta_preview_proc_register(kTables[0]), 0);
    vlta_preview_proc_enable(0, 1);
    dly_tsk(1100);  // the task leaves its idle second
    g_seen.clear();
    for (int i = 0; i < 5; ++i) {
      set_flg(mw_registry.vdsp_irq_flag, 1);
      // Gives the task time to finish its pass and wait again; flag bits do not count, so two sets
      // without a gap could merge into one call.
      dly_tsk(33);
    }
    EXPECT_EQ(g_seen.size(), 5u);
    // Without interrupts the waits time out and nothing is called.
    dly_tsk(2500);
    EXPECT_EQ(g_seen.size(), 5u);
  });
}

}  // namespace
