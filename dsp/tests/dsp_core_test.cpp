// The DSP boot on the board's DSP model: the DRAM layout and base register,
// the init data the model reads back, the idle answer, and a model that
// stays silent on bad microcode or a missing base address.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>

#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp/transport.h"
#include "dsp/ucld.h"
#include "dsp/vout_dsp.h"
#include "dsp_util.h"
#include "pending_neighbours.h"
#include "board/script.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include <cstdio>
#include "dspm/dsp_model.h"
#include "soc/dram.h"
#include "soc/soc.h"

namespace {

std::uint32_t dram32(std::uint32_t addr) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

using dsptest::boot_run;

// The recorder's way: the video preprocessing (after the chip select)
// collected in default-command mode.
void collect_preproc_in_default_list() {
  ASSERT_EQ(dsp_set_default_cmd_mode(1), 0);
  dsp_video_preproc_param_t pre{};
  pre.frame_rate = 30;
  pre.vidcap_w = pre.main_w = pre.encode_w = 320;
  pre.vidcap_h = pre.main_h = pre.encode_h = 240;
  EXPECT_EQ(set_video_preproc(&pre), 0);
  EXPECT_EQ(dsp_set_default_cmd_mode(0), 0);
}

TEST(DspCore, BootsIntoEncodeModeWithTheInitDataTheModelReads) {
  auto r = boot_run([] {
    EXPECT_EQ(dsp_get_dram_dsp_base(), 0x007e007fu);
    const dsp_dram_layout_t* l = dsp_get_dram_layout();
    EXPECT_EQ(l->vin_shadow, 0xc7ef9c00u);
    EXPECT_EQ(l->default_y, 0xc7efa000u);
    EXPECT_EQ(l->default_uv, 0xc7efd000u);
    EXPECT_EQ(l->dsp_buf_size, 0x4900000u);

    ASSERT_EQ(dsp_boot(0), 0);
    EXPECT_EQ(fwh::board().soc().ddrc().peek(0x2c), 0x007e007fu);
    dspm::DspModel& dsp = fwh::board().dsp();
    EXPECT_EQ(dsp.state(), dspm::DspModel::State::Running);
    EXPECT_TRUE(dsp.reports().empty());
    EXPECT_EQ(iav_get_encode_state(0), 0);

    // The words in DRAM, the model's reading of them and the static copy agree.
    const dsp_init_data_t* mine = dsp_get_init_data();
    const dspm::InitData& seen = dsp.init_data();
    const std::uint32_t want[12] = {0x07eb9c00u, mine->cmd_data_ptr, 0x1000u, mine->result_queue_ptr, 0x800u,
                                    0x07ef9c00u, mine->vout_set_ptr, 0,      mine->default_config_ptr, 0x1000u,
                                    0x03500000u, 0x4900000u};
    const std::uint32_t model[12] = {seen.default_binary_data_ptr, seen.cmd_data_ptr, seen.cmd_data_size,
                                     seen.result_queue_ptr, seen.result_queue_size, seen.vin_shadow_registers_ptr,
                                     seen.vout_set_ptr, seen.operation_mode, seen.default_config_ptr,
                                     seen.default_config_size, seen.dsp_buf_ptr, seen.dsp_buf_size};
    for (std::uint32_t i = 0; i < 12; ++i) {
      EXPECT_EQ(dram32(DSP_INIT_DATA_ADDR + 4 * i), want[i]) << "word " << i;
      EXPECT_EQ(model[i], want[i]) << "word " << i;
    }
    for (std::uint32_t p : {mine->cmd_data_ptr, mine->result_queue_ptr, mine->vout_set_ptr, mine->default_config_ptr})
      EXPECT_EQ(p >> 28, 0u);

    // The VOUT set-up block shows the built-in black picture.
    std::uint32_t vout = 0xc0000000u | mine->vout_set_ptr;
    EXPECT_EQ(dram32(vout + 0x1c), 0x07efa000u);
    EXPECT_EQ(dram32(vout + 0x20), 0x07efd000u);
    EXPECT_EQ(dram32(vout + 0x24), 0x00060780u);
    const auto* y = static_cast<const std::uint8_t*>(dram_span(0xc7efa000u, 0x3000));
    const auto* uv = static_cast<const std::uint8_t*>(dram_span(0xc7efd000u, 0x3000));
    EXPECT_TRUE(std::all_of(y, y + 0x3000, [](std::uint8_t b) { return b == 0x10; }));
    EXPECT_TRUE(std::all_of(uv, uv + 0x3000, [](std::uint8_t b) { return b == 0x80; }));

    // A second boot answers at once and changes nothing.
    std::uint32_t msgs = dsp.messages();
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(dsp_boot(0), 0);
    get_tim(&t1);
    EXPECT_LT(t1.ltime - t0.ltime, 2u);
    EXPECT_LE(dsp.messages(), msgs + 1);

    dsp_dump_init_data();
    std::string log = dsptest::log();
    EXPECT_NE(log.find("DRAM_DSP_BASE register setting is 0x7E007F"), std::string::npos);
    EXPECT_NE(log.find("u_code version = 2010/10/7 1.0"), std::string::npos);
    EXPECT_NE(log.find(" **** BOOT DONE in ENCODE_MODE, time: "), std::string::npos);
    EXPECT_NE(log.find("DSP boot done in ENCODE_MODE"), std::string::npos);
    EXPECT_NE(log.find("*** Chip ID: 0 ***"), std::string::npos);
    EXPECT_EQ(log.find(" **** BOOT START "), log.rfind(" **** BOOT START "));
    EXPECT_NE(log.find("default_binary_data_ptr = 0xC7EB9C00"), std::string::npos);
    EXPECT_NE(log.find("vin_shadow_registers_ptr = 0xC7EF9C00"), std::string::npos);
    EXPECT_NE(log.find("operation_mode \t\t= ENCODE_MODE"), std::string::npos);
    EXPECT_NE(log.find("DSP_buf_ptr \t\t= 0xC3500000"), std::string::npos);
    EXPECT_NE(log.find("DSP_buf_size \t\t= 0x4900000"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspCore, DecodeBootSendsTheChipSelect) {
  auto r = boot_run([] {
    // The decode side answers at the video output's frames.
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(1), 0);
    EXPECT_EQ(iav_get_decode_state(), DEC_IDLE_STATE);
    EXPECT_EQ(fwh::board().dsp().init_data().operation_mode, 1u);
    dsp_cmd_ring_info_t info{};
    ASSERT_EQ(dsp_cmd_get_info(&info), 0);
    EXPECT_EQ(info.pending, 1u);
    dly_tsk(100);  // delivered at a VOUT frame, read at the next
    EXPECT_EQ(fwh::board().dsp().commands(), std::vector<std::uint32_t>{0x1009});
    std::string log = dsptest::log();
    EXPECT_NE(log.find("DSP boot done in DECODE_MODE"), std::string::npos);
    EXPECT_EQ(log.find("BOOT DONE in"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Bad microcode or no base address: the model reports it and stays silent,
// the boot gives up after its bound and keeps answering -1.
TEST(DspCore, ASilentDspEndsTheBootWithMinusOne) {
  struct Case {
    const char* name;
    std::uint32_t corrupt;  // DRAM byte flipped after the load (0: none)
    const char* report;
  };
  const Case cases[] = {
      {"corrupt memd", 0xc7f00100u, "memd image at 0xc7f00000: CRC-32 mismatch"},
      {"corrupt code header", 0xc7e00000u, "code image at 0xc7e00000: no image header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = boot_run([&] {
      ASSERT_EQ(wait_load_ucode_done(1), 0);
      *static_cast<std::uint8_t*>(dram_ptr(c.corrupt)) ^= 0x01;
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      EXPECT_EQ(dsp_boot(0), -1);
      get_tim(&t1);
      EXPECT_GE(t1.ltime - t0.ltime, 3000u);
      EXPECT_EQ(dsp_boot(0), -1);
      dspm::DspModel& dsp = fwh::board().dsp();
      EXPECT_EQ(dsp.state(), dspm::DspModel::State::Silent);
      EXPECT_EQ(dsp.messages(), 0u);
      ASSERT_EQ(dsp.reports().size(), 1u);
      EXPECT_EQ(dsp.reports()[0], c.report);
      std::string log = dsptest::log();
      EXPECT_NE(log.find("ERR: DSP not idle in ENCODE_MODE after 3000 ms"), std::string::npos);
      EXPECT_EQ(log.find("BOOT DONE"), std::string::npos);
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

// The model checks the base register at every start; a boot without the
// layout starts nothing.
TEST(DspCore, TheModelChecksTheBaseRegisterAndABootNeedsTheLayout) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    writel(0x70150000u, 0xf0);
    EXPECT_EQ(dsp.state(), dspm::DspModel::State::Stopped);
    writel(0x6000402cu, 0x007e0000u);
    writel(0x70150000u, 0xf);
    EXPECT_EQ(dsp.state(), dspm::DspModel::State::Silent);
    ASSERT_EQ(dsp.reports().size(), 1u);
    EXPECT_EQ(dsp.reports()[0], "DRAM_DSP_BASE is 0x007e0000, the microcode lies at 0x007e007f");
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
  r = boot_run([] {
    EXPECT_EQ(dsp_boot(0), -1);
    EXPECT_EQ(fwh::board().dsp().state(), dspm::DspModel::State::Stopped);
    EXPECT_NE(dsptest::log().find("ERR: DSP memory layout is not set"), std::string::npos);
  }, false);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspCore, DefaultCommandModeCollectsTheChipSelect) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    EXPECT_EQ(dsp_set_default_cmd_mode(1), 0);
    EXPECT_EQ(dsp_set_default_cmd_mode(0), 0);
    EXPECT_EQ(dsp_get_default_cmd_list(), 0xc0000000u | dsp_get_init_data()->default_config_ptr);
    dsp_dump_default_cmds();
    std::string log = dsptest::log();
    EXPECT_NE(log.find("default cmd buffer has created"), std::string::npos);
    EXPECT_NE(log.find("ON : dsp default configuration"), std::string::npos);
    EXPECT_NE(log.find("OFF : dsp default configuration"), std::string::npos);
    EXPECT_NE(log.find("Total 1 commands in default command queue."), std::string::npos);
    EXPECT_NE(log.find(" 1. cmd_code = 0x1009"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}


// Set-up records collected in default-command mode before the boot reach
// the DSP with its init data: it runs them before its first message, so
// the video input is set up without a command through the ring.
TEST(DspCore, TheBootRunsTheDefaultCommandList) {
  auto r = boot_run([] {
    collect_preproc_in_default_list();
    dspm::DspModel& dsp = fwh::board().dsp();
    ASSERT_EQ(dsp_boot(0), 0);
    EXPECT_EQ(dsp.commands(), (std::vector<std::uint32_t>{0x1009, 0x3001}));
    EXPECT_EQ(iav_get_encode_op_mode(), VIDEO_MODE) << "not STOP_V_ENC";
    EXPECT_TRUE(dsp.reports().empty());
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Suspending the cores stops the messages and resuming them brings them
// back; the halt stops both cores and clears every channel.
TEST(DspCore, CoreSuspendResumeAndHalt) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    dsp_suspend_core();
    std::uint32_t n = dsp.messages();
    dly_tsk(200);
    EXPECT_EQ(dsp.messages(), n);
    dsp_resume_core();
    dly_tsk(200);
    // One message a frame again: 200 ms of 29.97 Hz.
    EXPECT_GE(dsp.messages(), n + 5);
    EXPECT_LE(dsp.messages(), n + 7);

    EXPECT_EQ(dsp_halt(), 0);
    EXPECT_EQ(dsp.core_ctrl(0), 0xf0u);
    EXPECT_EQ(dsp.core_ctrl(1), 0xf0u);
    EXPECT_EQ(dsp.core_aux(0), 1u);
    EXPECT_EQ(dsp.core_aux(1), 1u);
    const auto& w = dsp.channel_writes();
    ASSERT_EQ(w.size(), 32u);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(w[static_cast<std::size_t>(i)], std::make_pair(i, 0x108u));
      EXPECT_EQ(w[static_cast<std::size_t>(16 + i)], std::make_pair(i, 0u));
    }
    n = dsp.messages();
    dly_tsk(200);
    EXPECT_EQ(dsp.messages(), n);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("suspend DSP"), std::string::npos);
    EXPECT_NE(log.find("resume DSP"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}


TEST(DspCore, VoutDefaultImageTakesTheCallersPictureOrTheBlackOne) {
  auto r = boot_run([] {
    dsp_default_pic_t pic{0x04000000u, 0x04100000u, 0x400};
    EXPECT_EQ(vout_set_default_image(&pic, 1), -1);  // no set-up block before the boot
    ASSERT_EQ(dsp_boot(0), 0);
    std::uint32_t vout = 0xc0000000u | dsp_get_init_data()->vout_set_ptr;
    struct Case {
      int use;
      std::uint32_t y, uv, pitch_lines;
    };
    const Case cases[] = {{1, 0x04000000u, 0x04100000u, 0x00000400u}, {0, 0x07efa000u, 0x07efd000u, 0x00060780u}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.use);
      EXPECT_EQ(vout_set_default_image(&pic, c.use), 0);
      EXPECT_EQ(dram32(vout + 0x1c), c.y);
      EXPECT_EQ(dram32(vout + 0x20), c.uv);
      EXPECT_EQ(dram32(vout + 0x24), c.pitch_lines);
    }
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace

// Encode to decode and back: commands are refused from the request until
// the new mode's handler sees the DSP report it; the mode left reads its
// unknown state.
TEST(DspCore, ModeSwitchRefusesCommandsUntilDoneAndComesBack) {
  auto r = boot_run([] {
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    // A lower-priority writer tries a command while the switch runs.
    static int refused = 0, accepted_after = 0;
    refused = accepted_after = 0;
    T_CTSK c{TA_HLNG | TA_ACT, 0,
             [](VP_INT) {
               while (!iav_switch_pending()) dly_tsk(1);
               if (dsp_cmd_chip_select(1) < 0) ++refused;
               while (iav_switch_pending()) dly_tsk(1);
               if (dsp_cmd_chip_select(1) == 0) ++accepted_after;
             },
             120, 4096, nullptr};
    ASSERT_GT(acre_tsk(&c), 0);
    dsp.clear_commands();
    EXPECT_EQ(dsp_change_mode(1), 0);
    EXPECT_EQ(iav_get_dsp_op_mode(), 1);
    EXPECT_EQ(dsp.mode(), 1u);
    EXPECT_EQ(fwh::board().dsp().init_data().operation_mode, 1u);
    dsp_encode_msg_t em{};
    iav_get_encode_msg(&em);
    EXPECT_EQ(em.state, ENC_UNKNOWN_STATE);
    dly_tsk(200);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(accepted_after, 1);
    EXPECT_EQ(iav_get_decode_state(), DEC_IDLE_STATE);
    EXPECT_GT(iav_get_decoded_pic_number(), -1);
    const auto& cmds = dsp.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), 0x1006u) << "the reset command goes alone";
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1009u), 2) << "the switch's and the writer's chip select";

    // The same mode again sends nothing.
    dsp.clear_commands();
    EXPECT_EQ(dsp_change_mode(1), 0);
    dly_tsk(100);
    EXPECT_TRUE(dsp.commands().empty());

    EXPECT_EQ(dsp_change_mode(0), 0);
    EXPECT_EQ(iav_get_dsp_op_mode(), 0);
    EXPECT_EQ(dsp.mode(), 0u);
    dsp_decode_msg_t dm{};
    iav_get_decode_msg(&dm);
    EXPECT_EQ(dm.state, DEC_UNKNOWN_STATE);
    dly_tsk(100);
    EXPECT_EQ(iav_get_encode_state(0), ENC_IDLE_STATE);
    iav_counters_t n{};
    iav_get_counters(&n);
    EXPECT_GE(n.vdsp_msgs, 2u);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("DSP change mode done in DECODE_MODE"), std::string::npos);
    EXPECT_NE(log.find("DSP is in DECODE_MODE"), std::string::npos);
    EXPECT_NE(log.find("Reject dsp command 0x1009 during switch mode"), std::string::npos);
    EXPECT_NE(log.find("DSP change mode done in ENCODE_MODE"), std::string::npos);
    EXPECT_EQ(log.find("DSP change mode timeout."), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The system's DSP helper task starts again with the microcode's addresses
// at the boot and at each switch into encode mode, not into decode mode.
TEST(DspCore, TheBootAndTheSwitchToEncodeRestartTheHelperTask) {
  auto r = boot_run([] {
    ASSERT_EQ(dsptest::start_vout0(), 0);
    const unsigned before = dsp_pending_calls("jack_detect_init");
    ASSERT_EQ(dsp_boot(0), 0);
    EXPECT_EQ(dsp_pending_calls("jack_detect_init"), before + 1);
    std::uint32_t args[4] = {1, 1, 1, 1};
    dsp_pending_jack_detect_args(args);
    EXPECT_EQ(args[0], 0xc7e00000u);
    EXPECT_EQ(args[1], 0xc7f00000u);
    EXPECT_EQ(args[2], 0u);
    EXPECT_EQ(args[3], 0xc7eb9c00u);
    ASSERT_EQ(dsp_change_mode(1), 0);
    EXPECT_EQ(dsp_pending_calls("jack_detect_init"), before + 1) << "not on the way into decode mode";
    ASSERT_EQ(dsp_change_mode(0), 0);
    EXPECT_EQ(dsp_pending_calls("jack_detect_init"), before + 2);
    EXPECT_EQ(dsptest::log().find("DSP change mode timeout."), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A DSP that never completes the switch: the wait ends after 5000 ms with
// its message, and the ring stays closed.
TEST(DspCore, ASwitchTheDspNeverAnswersTimesOutAndKeepsTheRingClosed) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);  // no video output: the decode side never answers
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(dsp_change_mode(1), 0);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 5000u);
    EXPECT_EQ(iav_switch_pending(), 1);
    EXPECT_LT(dsp_cmd_chip_select(1), 0);
    EXPECT_NE(dsptest::log().find("DSP change mode timeout."), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The command window closes the commands that many ms after the frame's
// wake-up; a window that is not a multiple of 4 is rounded up (the 4 ms
// countdown would otherwise step past 1 and never close them).
TEST(DspCore, TheCommandWindowClosesCommandsEvenWhenNotAMultipleOf4) {
  for (std::uint32_t w : {8u, 6u, 30u}) {
    SCOPED_TRACE(w);
    auto r = boot_run([w] {
      ASSERT_EQ(dsp_boot(0), 0);
      iav_set_cmd_window(0, w);
      EXPECT_EQ(iav_get_cmd_window(0), ((w + 3) & ~3u) + 1);
      int closed = 0, open = 0;
      for (int i = 0; i < 300; ++i) {
        dsp_cmd_ring_info_t info{};
        dsp_cmd_get_info(&info);
        (info.disabled ? closed : open) += 1;
        dly_tsk(1);
      }
      EXPECT_GT(closed, 0);
      EXPECT_GT(open, 0);
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

// The pre-processing record goes to the image layer's hook after its
// command, and a window change of kind 2 sends the kept record again; with
// nothing kept or another kind nothing is sent.
std::array<std::uint8_t, 60> g_hooked{};
int g_hook_calls = 0;
TEST(ModeApi, ThePreprocessingRecordReachesItsHookAndAWindowChangeSendsItAgain) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    g_hook_calls = 0;
    set_video_preproc_hook([](const void* rec) {
      std::memcpy(g_hooked.data(), rec, g_hooked.size());
      ++g_hook_calls;
      return 0;
    });
    dsp.clear_commands();
    EXPECT_EQ(iav_window_change(2), -1) << "nothing kept yet";
    dsp_video_preproc_param_t pre{};
    std::memset(&pre, 0x5a, sizeof pre);
    pre.frame_rate = 24;
    EXPECT_EQ(set_video_preproc(&pre), 0);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(std::memcmp(g_hooked.data(), &pre, sizeof pre), 0);
    EXPECT_EQ(iav_window_change(1), -1);
    EXPECT_EQ(iav_window_change(2), 0);
    dly_tsk(100);
    EXPECT_EQ(dsp.commands(), (std::vector<std::uint32_t>{0x3001, 0x3001}));
    set_video_preproc_hook(nullptr);
    EXPECT_EQ(set_video_preproc(&pre), 0);
    EXPECT_EQ(g_hook_calls, 1) << "a removed hook is not called";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The mode API on the model: the timer mode reached and asked again, and
// the refusals that send nothing.
TEST(ModeApi, TimerModeIsWaitedForAndNotAskedTwice) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    dsp_timer_mode_param_t t{0, 0};
    EXPECT_EQ(set_video_timer_mode(&t), -1) << "the encoder is stopped";
    dsp_video_preproc_param_t pre{};
    pre.frame_rate = 30;
    std::uint32_t before = iav_get_cmd_window(0);
    dsp.clear_commands();
    EXPECT_EQ(set_video_preproc(&pre), 0);
    EXPECT_EQ(iav_get_cmd_window(0), before) << "an unknown rate leaves the window";
    pre.frame_rate = 24;
    EXPECT_EQ(set_video_preproc(&pre), 0);
    EXPECT_EQ(iav_get_cmd_window(0), 37u);
    dly_tsk(100);
    EXPECT_EQ(dsp.commands(), (std::vector<std::uint32_t>{0x3001, 0x3001})) << "sent with an unknown rate too";
    EXPECT_EQ(iav_get_encode_op_mode(), VIDEO_MODE);
    // 0: written straight into the command area; 1: it waited for the ring.
    const int timer = set_video_timer_mode(&t);
    EXPECT_TRUE(timer == 0 || timer == 1) << timer;
    EXPECT_EQ(iav_get_encode_op_mode(), TIMER_MODE);
    EXPECT_EQ(std::count(dsp.commands().begin(), dsp.commands().end(), 0x1008u), 1);
    dsp.clear_commands();
    EXPECT_EQ(set_video_timer_mode(&t), 0);
    dly_tsk(100);
    EXPECT_TRUE(std::find(dsp.commands().begin(), dsp.commands().end(), 0x1008u) == dsp.commands().end());
    std::string log = dsptest::log();
    EXPECT_NE(log.find("ERR: set_video_timer_mode API should be in VIDEO_MODE or RJPEG_MODE"), std::string::npos);
    EXPECT_NE(log.find("ERR: wrong vin_frame_rate in set_video_preproc()"), std::string::npos);
    EXPECT_NE(log.find("wait for entering timer mode"), std::string::npos);
    EXPECT_NE(log.find("entering timer mode successfully"), std::string::npos);
    EXPECT_NE(log.find("DSP is already in timer mode"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(ModeApi, RefusalsSendNothing) {
  auto r = boot_run([] {
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    ASSERT_EQ(iav_mpl_init(0x400000), 0);
    dsp.clear_commands();
    dsp_h264_encode_param_t three[3] = {};
    EXPECT_EQ(start_video_encode(three, 3), -1);
    int small = iavobj_create(100000, 1024);
    ASSERT_GT(small, 0);
    dsp_jpeg_enc_setup_param_t jpeg{};
    jpeg.obj = static_cast<std::uint32_t>(small);
    EXPECT_EQ(setup_jpeg_encode(&jpeg, 0), -1);
    dsp_h264_stop_param_t stop{0, 0, 1};
    EXPECT_EQ(stop_video_encode(&stop, 1), -1) << "the encoder is idle";
    EXPECT_EQ(stop_h264_decode(0), -1) << "not in decode mode";
    ASSERT_EQ(dsp_change_mode(1), 0);
    dly_tsk(100);  // the switch's chip select reaches the DSP
    dsp.clear_commands();
    EXPECT_EQ(stop_h264_decode(0), -1) << "the decoder is idle";
    EXPECT_EQ(set_video_trick_play(2), -1) << "not started";
    std::uint8_t dec[124] = {};
    EXPECT_EQ(start_h264_decode(dec), 0);
    EXPECT_EQ(set_video_trick_play(2), 0);
    EXPECT_EQ(set_video_trick_play(2), -1);
    EXPECT_EQ(set_video_trick_play(9), -1);
    dly_tsk(100);
    std::vector<std::uint32_t> want = {0x5002, 0x5008};
    EXPECT_EQ(dsp.commands(), want);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("ERR : PLAYBACK_PAUSE command unsuitable"), std::string::npos);
    EXPECT_NE(log.find("ERR : set_video_trick_play by wrong mode parameter"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

namespace {

using dsptest::small_encode;

// The DSP booted in encode mode and the small encoder running for 200 ms;
// its object, or 0 when a step failed.
int booted_encode(std::uint16_t rate = 30) {
  if (dsp_boot(0) != 0) return 0;
  int obj = small_encode(0, rate);
  dsp_h264_encode_param_t start{};
  if (obj <= 0 || start_video_encode(&start, 1) != 0) return 0;
  dly_tsk(200);
  return obj;
}

std::vector<std::uint32_t> codes_of(int q, std::vector<std::uint32_t>* p1 = nullptr) {
  std::vector<std::uint32_t> out;
  VP_INT a, b, c;
  while (prcv_mqueue(q, &a, &b, &c) == 0) {
    out.push_back(static_cast<std::uint32_t>(a));
    if (p1) p1->push_back(static_cast<std::uint32_t>(b));
  }
  return out;
}

}  // namespace

// A lost video signal while recording: the DSP drops to the timer mode
// without an end of stream; the ARM writes it, ends the run and reports.
TEST(DspFaults, SignalLostWhileRecordingEndsTheRunOnTheArmSide) {
  auto r = boot_run([] {
    mqueue_init();
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    int q = cre_mqueue(64), ill = cre_mqueue(8);
    iav_register_illegal_signal(ill);
    int obj = small_encode(q);
    dsp_h264_encode_param_t start{};
    ASSERT_EQ(start_video_encode(&start, 1), 0);
    dly_tsk(1000);
    // Pictures flow (the coder's frame threads hold a few back).
    ASSERT_GT(dsp.h264_pictures(), 10u);
    std::string err;
    char line[64];
    std::snprintf(line, sizeof line, "%ums dsp signal-lost\n", static_cast<unsigned>(sim::now() / sim::kMs) + 10);
    ASSERT_TRUE(fwh::board().script().parse(line, &err)) << err;
    fwh::board().script().start();
    dly_tsk(200);
    EXPECT_EQ(iav_get_encode_op_mode(), TIMER_MODE);
    std::vector<std::uint32_t> p1;
    std::vector<std::uint32_t> codes = codes_of(q, &p1);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(p1.back(), 0xffffu);
    EXPECT_EQ(codes_of(ill), std::vector<std::uint32_t>{IAV_MSG_ILLEGAL_SIGNAL});
    EXPECT_EQ(iav_peek_event_flag() & IAV_EVENT_ENC_END, IAV_EVENT_ENC_END);
    // Every picture the DSP wrote, then the ARM's end of stream.
    int avail = iavobj_check_avail_desc(obj);
    EXPECT_EQ(static_cast<std::uint32_t>(avail), dsp.h264_pictures() + 1);
    std::uint32_t last = iavobj_peek_next_frame(obj, avail);
    EXPECT_EQ(dram32(last), 0xffffffffu);
    EXPECT_EQ(dram32(last + 12) >> 8, 0xffffffu);
    EXPECT_NE(dsptest::log().find("Illegal signal detected by DSP. Enter TIMER_MODE automatically."),
              std::string::npos);
    // The script command checks its arguments.
    for (const char* bad : {"1s dsp boom\n", "1s dsp error\n", "1s dsp error x\n", "1s dsp hang 3\n"})
      EXPECT_FALSE(board::Script().parse(bad, &err)) << bad;
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// At 60 and 120 frames per second the DSP interrupts once per 2 and 4
// frames: each message counts that many more pictures and its time stamp
// moves by that many frames.
TEST(DspEncode, AnInterruptFactorCodesThatManyPicturesPerInterrupt) {
  for (std::uint16_t rate : {60, 120}) {
    SCOPED_TRACE(rate);
    const std::uint32_t factor = rate / 30u;
    auto r = boot_run([&] {
      ASSERT_GT(booted_encode(rate), 0);
      iav_counters_t c0{}, c1{};
      iav_get_counters(&c0);
      std::uint32_t pics0 = fwh::board().dsp().h264_pictures();
      dsp_encode_msg_t m{};
      iav_get_encode_msg(&m);
      std::uint32_t seen = c0.vdsp_msgs, last_total = m.total_pic_encoded_h264_mode, last_pts = m.pts_value;
      int steps = 0;
      for (int i = 0; i < 1000; ++i) {
        dly_tsk(1);
        iav_get_counters(&c1);
        if (c1.vdsp_msgs == seen) continue;
        EXPECT_EQ(c1.vdsp_msgs, seen + 1) << "one message per interrupt";
        seen = c1.vdsp_msgs;
        iav_get_encode_msg(&m);
        EXPECT_EQ(m.total_pic_encoded_h264_mode - last_total, factor);
        EXPECT_EQ(m.pts_value - last_pts, factor * 12288000u / rate);
        last_total = m.total_pic_encoded_h264_mode;
        last_pts = m.pts_value;
        ++steps;
      }
      // One second: 30 interrupts whatever the rate, the rate's pictures.
      EXPECT_NEAR(steps, 30, 1);
      EXPECT_NEAR(static_cast<double>(fwh::board().dsp().h264_pictures() - pics0), 30.0 * factor, factor);
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

// The error word goes into the next N messages only; an error stops the
// frame handling of its message.
TEST(DspFaults, TheErrorWordReachesTheNextNMessages) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    std::string err;
    char line[64];
    std::snprintf(line, sizeof line, "%ums dsp error 0x55 3\n", static_cast<unsigned>(sim::now() / sim::kMs) + 10);
    ASSERT_TRUE(fwh::board().script().parse(line, &err)) << err;
    fwh::board().script().start();
    int with = 0;
    iav_counters_t c{};
    iav_get_counters(&c);
    std::uint32_t seen = c.vdsp_msgs;
    for (int i = 0; i < 400; ++i) {
      dly_tsk(1);
      iav_get_counters(&c);
      if (c.vdsp_msgs == seen) continue;
      seen = c.vdsp_msgs;
      dsp_encode_msg_t m{};
      iav_get_encode_msg(&m);
      with += m.error_code == 0x55;
    }
    EXPECT_EQ(with, 3);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The hang check forces the timer mode on a DSP that answers, and wakes a
// hung one first (0x101 on channel register 2, twice).
TEST(DspFaults, HangCheckWithAndWithoutAHang) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    dsp_video_preproc_param_t pre{};
    pre.frame_rate = 30;
    set_video_preproc(&pre);
    dly_tsk(100);
    dsp_check_hang();
    EXPECT_EQ(iav_get_encode_op_mode(), TIMER_MODE);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("DSP NO HANG"), std::string::npos);
    EXPECT_NE(log.find("force dsp to timer mode"), std::string::npos);

    set_video_preproc(&pre);
    dly_tsk(100);
    ASSERT_EQ(iav_get_encode_op_mode(), VIDEO_MODE);
    dsp.hang();
    dly_tsk(100);
    std::size_t writes = dsp.channel_writes().size();
    dsp_check_hang();
    EXPECT_FALSE(dsp.hung());
    EXPECT_EQ(iav_get_encode_op_mode(), TIMER_MODE);
    const auto& w = dsp.channel_writes();
    ASSERT_EQ(w.size(), writes + 2);
    EXPECT_EQ(w[writes], std::make_pair(2, 0x101u));
    EXPECT_EQ(w[writes + 1], std::make_pair(2, 0x101u));
    log = dsptest::log();
    EXPECT_NE(log.find("DSP HANG vdsp_count = "), std::string::npos);
    EXPECT_NE(log.find("wake up dsp"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Waits the DSP never answers end after their bound with a message and -1.
TEST(DspFaults, WaitsOnASilentDspEndWithAMessage) {
  auto r = boot_run([] {
    ASSERT_GT(booted_encode(), 0);
    ASSERT_EQ(iav_get_encode_state(0), ENC_BUSY_STATE);
    fwh::board().dsp().hang();
    dsp_h264_stop_param_t stop{0, 0, 1};
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(stop_video_encode(&stop, 1), -1);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 5000u);
    dsp_timer_mode_param_t t{0, 0};
    get_tim(&t0);
    EXPECT_EQ(set_video_timer_mode(&t), -1);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 5000u);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("ERR: stop_video_encode: no end of stream after 5000 ms"), std::string::npos);
    EXPECT_NE(log.find("wait for entering timer mode"), std::string::npos);
    EXPECT_NE(log.find("ERR: DSP not in timer mode after 5000 ms"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The commands the model runs while it lives, with words 1 and 2 of each.
struct Ran {
  std::vector<std::array<std::uint32_t, 3>> recs;
  Ran() {
    fwh::board().dsp().set_command_hook([this](const std::uint8_t* rec) {
      recs.push_back({word(rec) & 0xffffu, word(rec + 4), word(rec + 8)});
    });
  }
  ~Ran() { fwh::board().dsp().set_command_hook(nullptr); }
  // The records of these codes, in order.
  std::vector<std::array<std::uint32_t, 3>> of(std::initializer_list<std::uint32_t> codes) const {
    std::vector<std::array<std::uint32_t, 3>> out;
    for (const auto& r : recs)
      if (std::find(codes.begin(), codes.end(), r[0]) != codes.end()) out.push_back(r);
    return out;
  }
  Ran(const Ran&) = delete;
  Ran& operator=(const Ran&) = delete;
  static std::uint32_t word(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
};

// The DSP booted in encode mode and the small encoder (no B pictures)
// started in interval capture; its object, or 0 when a step failed.
int interval_encode() {
  if (dsp_boot(0) != 0) return 0;
  int obj = small_encode(0, 30, 1);
  dsp_h264_encode_param_t start{};
  start.interval = 1;
  return obj > 0 && start_video_encode(&start, 1) == 0 ? obj : 0;
}

// An encoder started in interval capture on the model: it codes the first
// picture and then only the pictures asked for, the messages carry the
// capture state, and the stop ends the capture before the encoder.
TEST(ModeApi, AnIntervalCaptureCodesOnlyThePicturesAskedFor) {
  auto r = boot_run([] {
    dspm::DspModel& dsp = fwh::board().dsp();
    Ran ran;
    const int obj = interval_encode();
    ASSERT_GT(obj, 0);
    dly_tsk(300);
    EXPECT_EQ(dsp.pictures_in(), 1u);
    EXPECT_EQ(iav_get_capture_state(), 0);
    ASSERT_EQ(start_interval_capture(5), 0);
    dly_tsk(100);  // the next delivery, then the frame that reads it
    EXPECT_EQ(iav_get_capture_state(), 1) << "busy while it takes them";
    EXPECT_EQ(start_interval_capture(5), -1);
    dly_tsk(300);
    EXPECT_EQ(dsp.pictures_in(), 6u);
    EXPECT_EQ(iav_get_capture_state(), 0);
    dsp_h264_stop_param_t stop{0, 0, 1};
    EXPECT_EQ(stop_video_encode(&stop, 1), 0);
    dly_tsk(100);
    EXPECT_EQ(iav_get_encode_state(0), ENC_IDLE_STATE);
    EXPECT_EQ(iav_get_capture_state(), 0);
    EXPECT_EQ(iavobj_check_avail_desc(obj), 7) << "six pictures and the end of stream";
    std::vector<std::array<std::uint32_t, 3>> want = {
        {0x3004, 0, 0}, {0x4014, 1, 1}, {0x4014, 2, 5}, {0x4014, 3, 0}, {0x3007, 1, 0}};
    EXPECT_EQ(ran.of({0x3004, 0x4014, 0x3007}), want);
    EXPECT_EQ(dsptest::log().find("no answer from the DSP"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Wakes the hung DSP: the capture's end and the stop it was sent still run,
// and the encoder stops.
void wake_and_expect_the_stop_ran(const Ran& ran) {
    writel(0x70104008u, 0x101u);  // the wake-up
    dly_tsk(200);
    std::vector<std::array<std::uint32_t, 3>> want = {{0x4014, 3, 0}, {0x3007, 0, 0}};
    EXPECT_EQ(ran.recs, want);
    EXPECT_EQ(iav_get_encode_state(0), ENC_IDLE_STATE);
}

// A DSP that stops answering while an interval capture ends: the wait runs
// out, but the stop still goes to the DSP before the caller hears -1, and a
// DSP that wakes up stops coding.
TEST(DspFaults, AStopWhoseCaptureWaitRunsOutStillStopsTheEncoder) {
  auto r = boot_run([] {
    ASSERT_GT(interval_encode(), 0);
    dly_tsk(100);
    Ran ran;
    fwh::board().dsp().hang();
    dsp_h264_stop_param_t stop{0, 0, 0};
    EXPECT_EQ(stop_video_encode(&stop, 1), -1);
    EXPECT_NE(dsptest::log().find("ERR: stop_video_encode: no answer from the DSP after 5000 ms"), std::string::npos);
    EXPECT_EQ(dsp_get_api_state()->interval, 0u);
    wake_and_expect_the_stop_ran(ran);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Pictures asked for while the stop comes: the stop waits for them, ends
// the capture, and an encoder started again without interval capture codes
// every frame.
TEST(ModeApi, AStopAfterAnIntervalRequestTakesThePicturesAndTheNextRunCodesEveryFrame) {
  auto r = boot_run([] {
    dspm::DspModel& dsp = fwh::board().dsp();
    const int obj = interval_encode();
    ASSERT_GT(obj, 0);
    dly_tsk(100);
    ASSERT_EQ(start_interval_capture(3), 0);
    dsp_h264_stop_param_t stop{0, 0, 1};
    EXPECT_EQ(stop_video_encode(&stop, 1), 0);
    EXPECT_EQ(dsp.pictures_in(), 4u) << "the first picture and the three asked for";
    EXPECT_EQ(iavobj_check_avail_desc(obj), 5);
    EXPECT_EQ(dsp_get_api_state()->interval, 0u);
    dsp_h264_encode_param_t start{};
    ASSERT_EQ(start_video_encode(&start, 1), 0);
    const std::uint32_t before = dsp.pictures_in();
    dly_tsk(334);  // ten frames of 29.97 Hz
    EXPECT_GE(dsp.pictures_in(), before + 9);
    EXPECT_EQ(iav_get_capture_state(), 0);
    EXPECT_EQ(start_interval_capture(1), -1) << "not in interval capture";
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The DSP hangs while it takes pictures asked for: the wait for the capture
// runs out once (the wait for the end's answer is not made on top of it),
// and the end and the stop still reach the DSP.
TEST(DspFaults, AStopWhoseFirstCaptureWaitRunsOutWaitsOnce) {
  auto r = boot_run([] {
    ASSERT_GT(interval_encode(), 0);
    ASSERT_EQ(start_interval_capture(1000), 0);
    dly_tsk(100);
    ASSERT_EQ(iav_get_capture_state(), 1);
    Ran ran;
    fwh::board().dsp().hang();
    dsp_h264_stop_param_t stop{0, 0, 0};
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(stop_video_encode(&stop, 1), -1);
    get_tim(&t1);
    EXPECT_GE(t1.ltime - t0.ltime, 5000u);
    EXPECT_LT(t1.ltime - t0.ltime, 6000u);
    const std::string log = dsptest::log();
    const std::string msg = "ERR: stop_video_encode: no answer from the DSP after 5000 ms";
    ASSERT_NE(log.find(msg), std::string::npos);
    EXPECT_EQ(log.find(msg), log.rfind(msg)) << "one wait ran out, not two";
    wake_and_expect_the_stop_ran(ran);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A default command list whose count word says more than its 31 slots: the
// DSP runs the 31 records and reports the rest, and boots all the same.
TEST(DspCore, ADefaultListCountPastItsSlotsRunsThe31AndIsReported) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_set_default_cmd_mode(1), 0);  // the chip select: record 1
    EXPECT_EQ(dsp_set_default_cmd_mode(0), 0);
    const std::uint32_t list = dsp_get_default_cmd_list();
    ASSERT_NE(list, 0u);
    auto* p = static_cast<std::uint8_t*>(dram_span(list, 8 + 31 * 128));
    for (int i = 1; i < 31; ++i) p[8 + i * 128] = 0x09, p[8 + i * 128 + 1] = 0x10;  // 30 more chip selects
    const std::uint32_t count = 40;
    std::memcpy(p + 4, &count, 4);
    dspm::DspModel& dsp = fwh::board().dsp();
    ASSERT_EQ(dsp_boot(0), 0);
    EXPECT_EQ(std::count(dsp.commands().begin(), dsp.commands().end(), 0x1009u), 31);
    ASSERT_EQ(dsp.reports().size(), 1u);
    EXPECT_EQ(dsp.reports()[0], "default command list holds 40 records, runs the first 31");
    EXPECT_EQ(iav_get_encode_state(0), ENC_IDLE_STATE);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The recorder collects its set-up in default-command mode while the DSP is
// still in decode mode, then switches it to encode mode: the DSP entering
// encode mode runs the list once, right after the reset command, so the
// video input is set up. The list keeps its records: the next entry runs
// them again (the encode set-up is lost in decode mode), the way into
// decode mode and a reset to encode mode while encoding run nothing.
TEST(DspCore, ASwitchIntoEncodeModeRunsTheDefaultCommandList) {
  auto r = boot_run([] {
    ASSERT_EQ(dsptest::start_vout0(), 0);
    ASSERT_EQ(dsp_boot(1), 0);
    dly_tsk(100);
    dspm::DspModel& dsp = fwh::board().dsp();
    collect_preproc_in_default_list();
    const std::vector<std::uint32_t> entry{0x1006, 0x1009, 0x3001};
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      dsp.clear_commands();
      ASSERT_EQ(dsp_change_mode(0), 0);
      dly_tsk(100);
      EXPECT_EQ(dsp.commands(), entry) << "the reset, then the list once";
      EXPECT_EQ(iav_get_encode_op_mode(), VIDEO_MODE) << "not STOP_V_ENC";
      dsp.clear_commands();
      ASSERT_EQ(dsp_change_mode(1), 0);
      dly_tsk(100);
      EXPECT_EQ(dsp.commands(), (std::vector<std::uint32_t>{0x1008, 0x1006, 0x1009}))
          << "the timer mode, the reset and the switch's chip select";
    }
    ASSERT_EQ(dsp_change_mode(0), 0);
    dsp.clear_commands();
    EXPECT_EQ(dsp_cmd_reset_operation(), 0);  // the init data still says encode mode
    dly_tsk(100);
    EXPECT_EQ(dsp.commands(), (std::vector<std::uint32_t>{0x1006}));
    EXPECT_TRUE(dsp.reports().empty());
    EXPECT_EQ(dsptest::log().find("DSP change mode timeout."), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A default command list the DSP cannot read (outside DRAM, or smaller than
// its 31 slots) is reported and skipped; the DSP boots all the same.
TEST(DspCore, AnUnusableDefaultListIsReportedAndTheBootGoesOn) {
  struct Case {
    std::uint32_t ptr;  // 0: the firmware's own list
    std::uint32_t size;
    std::string report;
  };
  static const Case kCases[] = {
      {0x10000000u, 0x1000, "default command list unusable: 0x10000000/0x1000"},  // not a DRAM address
      {0x07fffc00u, 0x1000, "default command list unusable: 0x07fffc00/0x1000"},  // runs past the end of DRAM
      {0, 0xf84, "/0xf84"},                                                       // 4 bytes short of 31 slots
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.report);
    static const Case* cur = nullptr;
    cur = &c;
    auto r = boot_run([] {
      ASSERT_EQ(dsp_boot(0), 0);
      dspm::DspModel& dsp = fwh::board().dsp();
      writel(0x70150000u, 0xf0);
      const std::uint32_t ptr = cur->ptr != 0 ? cur->ptr : dsp.init_data().default_config_ptr;
      auto* w = static_cast<std::uint8_t*>(dram_span(0xc00f0020u, 8));
      std::memcpy(w, &ptr, 4);
      std::memcpy(w + 4, &cur->size, 4);
      dsp.clear_commands();
      writel(0x70150000u, 0xf);
      dly_tsk(200);
      EXPECT_EQ(dsp.state(), dspm::DspModel::State::Running);
      EXPECT_EQ(dsp.init_data().default_config_ptr, ptr);
      EXPECT_TRUE(dsp.commands().empty()) << "nothing of the list runs";
      ASSERT_EQ(dsp.reports().size(), 1u);
      const std::string& got = dsp.reports()[0];
      if (cur->ptr != 0) EXPECT_EQ(got, cur->report);
      else EXPECT_EQ(got.rfind("default command list unusable: 0x0", 0), 0u) << got;
      EXPECT_TRUE(got.ends_with(cur->report)) << got;
    });
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

// A shared buffer the boot cannot have is reported, the DSP is not started
// and the boot answers -1.
TEST(DspCore, AFailedAllocationAtBootIsReportedAndAnswersMinusOne) {
  auto r = boot_run([] {
    ASSERT_EQ(wait_load_ucode_done(1), 0);
    // The uncached heap runs dry: the result queue cannot be had.
    VP blk = nullptr;
    while (pget_mpl(NONHEAP_MPLID, 0x100, &blk) == E_OK) {
    }
    EXPECT_EQ(dsp_boot(0), -1);
    EXPECT_EQ(dsp_boot(0), -1) << "and keeps answering so";
    EXPECT_EQ(fwh::board().dsp().state(), dspm::DspModel::State::Stopped);
    EXPECT_NE(dsptest::log().find("ERR: no memory for the DSP result queue (0x800 bytes)"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Still and capture calls follow the encoder's state.
TEST(ModeApi, StillCallsFollowTheEncoderState) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    dspm::DspModel& dsp = fwh::board().dsp();
    int j = iavobj_create(0x10000, 1024);
    ASSERT_GT(j, 0);
    dsp.clear_commands();
    EXPECT_EQ(start_interval_capture(5), -1);
    EXPECT_EQ(set_mjpeg_with_h264(nullptr), -1) << "the encoder is idle";
    EXPECT_EQ(capture_decoded_still(), -1) << "not decoding";
    EXPECT_EQ(capture_decoded_frame(), -1);
    dsp_still_capture_param_t still{};
    still.obj = static_cast<std::uint32_t>(j);
    EXPECT_EQ(start_still_capture(&still, 0), 0);
    EXPECT_EQ(stop_jpeg_encode(), 0);
    dly_tsk(100);
    EXPECT_EQ(dsp.commands(), (std::vector<std::uint32_t>{0x4001, 0x4005}));
    EXPECT_NE(dsptest::log().find("ERR: start_interval_capture API: dsp is not in interval capture mode"),
              std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The audio object must hold whole frames of the encoder's size (AAC:
// 1536 bytes a frame); the audio service gets the set-up only then.
TEST(ModeApi, AudioEncodeNeedsWholeFrames) {
  auto r = boot_run([] {
    int odd = iavobj_create(1536 * 50 + 768, 1024), whole = iavobj_create(1536 * 50, 1024);
    ASSERT_GT(odd, 0);
    ASSERT_GT(whole, 0);
    aenc_record()->obj = 0;
    dsp_audio_enc_param_t a{};
    a.codec = 0x20;
    a.obj = static_cast<std::uint32_t>(odd);
    EXPECT_EQ(setup_audio_encode(&a), -1);
    EXPECT_EQ(aenc_record()->obj, 0u) << "a refused object never reaches the encoder";
    a.obj = static_cast<std::uint32_t>(whole);
    EXPECT_EQ(setup_audio_encode(&a), 0);
    EXPECT_EQ(iav_published_role(IAV_ROLE_AUDIO_ENC), whole);
    EXPECT_EQ(aenc_record()->obj, static_cast<UW>(whole));
    EXPECT_EQ(aenc_record()->codec, 0x20);
    EXPECT_EQ(aenc_record()->samples, 1024u);
    EXPECT_EQ(start_audio_encode(), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspCore, TheMessageDumpPrintsEveryFieldOfTheModesRecord) {
  auto r = boot_run([] {
    EXPECT_EQ(iav_dump_dsp_msg(), -1) << "no mode before the boot";
    ASSERT_EQ(dsp_boot(0), 0);
    EXPECT_EQ(iav_dump_dsp_msg(), 0);
    std::string log = dsptest::log();
    EXPECT_NE(log.find("DSP is UNKNOWN mode"), std::string::npos);
    EXPECT_NE(log.find("DSP encode message: "), std::string::npos);
    for (const char* line : {"state\t\t\t= ENC_IDLE_STATE", "encode_op_mode\t\t= STOP_V_ENC",
                             "capture_state\t\t= CAP_IDLE_STATE", "raw_pic_addr\t\t= 0xdeadbeef",
                             "total_thumbnail_encoded_jpeg_mode = 0", "raw_pic_height\t\t= 0"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The IAV start-up makes the buffers the still and image-pipeline commands
// name: after a boot as main_task does it, 0x1003, 0x2008 and 0x2003 go out
// and the matrix the DSP is pointed at is the caller's.
TEST(DspCore, TheIavStartUpMakesTheCommandTables) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    dsp_cmd_log_enable(1);
    dsp_img_cmd_log_enable(1);
    dsp_jpeg_enc_setup_param_t jpeg{};
    for (int i = 0; i < 128; ++i) jpeg.quant_matrix[i] = static_cast<std::uint8_t>(3 + i);
    static dsp_gamma_param_t gamma{};
    static std::uint8_t vig[4][2048];
    dsp_vignette_param_t v{};
    for (int i = 0; i < 4; ++i) v.tables[i] = vig[i];
    EXPECT_GE(dsp_cmd_jpeg_encode_setup(&jpeg, 1), 0);
    EXPECT_GE(dsp_cmd_gamma_curve_setup(&gamma), 0);
    EXPECT_GE(dsp_cmd_vignette_compensation(&v), 0);
    std::string l = dsptest::log();
    EXPECT_EQ(l.find("command is skipped"), std::string::npos) << l;
    EXPECT_EQ(l.find("jpeg encode setup is skipped"), std::string::npos);
    const std::string key = "DSP_LOG: quant_matrix_addr = 0x";
    std::size_t at = l.find(key);
    ASSERT_NE(at, std::string::npos);
    std::uint32_t addr = static_cast<std::uint32_t>(std::stoul(l.substr(at + key.size(), 8), nullptr, 16));
    ASSERT_NE(addr, 0u);
    EXPECT_EQ(std::memcmp(dram_span(addr | 0xc0000000u, 128), jpeg.quant_matrix, 128), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The boot runs the VOUT interrupt step once after binding the VOUT block:
// the output's first interrupt after the boot is its second step, which
// enables the channel for the reset handshake.
TEST(DspCore, TheBootRunsTheVoutStepOnce) {
  auto r = boot_run([] {
    ASSERT_EQ(dsp_boot(0), 0);
    EXPECT_EQ(vout_dsp_enabled(0), 0) << "no output running yet";
    std::uint64_t f0 = fwh::board().soc().vout().frames();
    ASSERT_EQ(dsptest::start_vout0(), 0);
    while (fwh::board().soc().vout().frames() < f0 + 1) dly_tsk(1);
    dly_tsk(1);
    EXPECT_EQ(vout_dsp_enabled(0), 1);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}
