// The audio service start on a booted board: tasks, codec chip, PLL.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "audio/audio.h"
#include "audio/clock.h"
#include "dsp/audio_clk.h"
#include "fw_harness.h"
#include "sys/task_name.h"

namespace {

using Ev = board::Tlv320aic31::Event;

std::string codec_log() {
  std::string s;
  for (const Ev& e : fwh::board().codec().events()) {
    char t[16];
    if (e.kind == Ev::Write) std::snprintf(t, sizeof t, "w%d=%02x", e.reg, e.value);
    else if (e.kind == Ev::Read) std::snprintf(t, sizeof t, "r%d", e.reg);
    else std::snprintf(t, sizeof t, "%c", static_cast<char>(e.kind));
    if (!s.empty()) s += ' ';
    s += t;
  }
  return s;
}

constexpr const char* kTaskNames[] = {"audio_decode_task", "audio_encode_task", "audio_input_process_task",
                                      "audio_output_process_task", "external_audio_codec_task"};

ID task_named(const char* name) {
  for (ID id = 1; id <= 96; ++id)
    if (std::string(task_get_name(id)) == name) return id;
  return 0;
}

// The applications are left out: their start-up routes the audio output
// after the service's own codec sequence.
TEST(AudioService, BootStartsTasksCodecAndPll) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot([] {
    // Five tasks, made and named in order, at priority 64.
    ID prev = 0;
    for (const char* name : kTaskNames) {
      ID id = task_named(name);
      ASSERT_GT(id, prev) << name;
      prev = id;
      T_RTSK t{};
      ASSERT_EQ(ref_tsk(id, &t), E_OK);
      EXPECT_EQ(t.tskpri, 64) << name;
    }
    for (int slot = 0; slot < AUDIO_T_COUNT; ++slot) EXPECT_EQ(audio_module_ids(slot)->task, task_named(kTaskNames[slot]));
    // The codec: its start, the 48 kHz rate, outputs 0x0f, input 2 (input
    // A and C off, B at its gain), unmuted.
    std::string log = codec_log();
    const std::string tail =
        " r37 r43 w43=00 r44 w44=00 r94 w0=00 r7 w7=0a w2=00"
        " r65 w65=5f r86 w86=0d r93 w93=0d"
        " w21=78 r22 w22=78 w17=0f w18=f0 r19 w19=78 w24=78"
        " r37 r43 w43=00 r44 w44=00";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
    EXPECT_EQ(log.substr(0, 20), "L H w0=00 w1=80 w0=0");
    board::Tlv320aic31& chip = fwh::board().codec();
    EXPECT_EQ(chip.reg(37), 0xc0);
    EXPECT_EQ(chip.reg(43), 0);
    EXPECT_EQ(chip.reg(44), 0);
    EXPECT_EQ(chip.reg(86), 0x0d);
    EXPECT_EQ(chip.reg(93), 0x0d);
    EXPECT_TRUE(chip.errors().empty()) << (chip.errors().empty() ? "" : chip.errors().front());
    EXPECT_TRUE(fwh::board().accel().errors().empty());
    // The PLL at row 2 entry 2.
    soc::Rct& rct = fwh::board().soc().rct();
    EXPECT_EQ(rct.peek(0x124), 0x3f770000u);
    EXPECT_EQ(rct.peek(0x12c), 0x00069300u);
    EXPECT_EQ(rct.peek(0x5c), 0x00010011u);
    EXPECT_EQ(rct.peek(0x58), 0x7949801eu);
    EXPECT_EQ(rct.audio_mclk_hz(), 12288000u);
    // Shared records and objects.
    const audio_ctrl_t* c = audio_get_ctrl();
    EXPECT_EQ(c->enc_flow_codec_type, 0xff);
    EXPECT_EQ(c->aout_request, 1);
    EXPECT_EQ(c->rate_ratio, 1);
    EXPECT_EQ(c->mem_errors, 0u);
    EXPECT_GT(c->cached_heap, 0);
    EXPECT_GT(c->uncached_heap, 0);
    for (std::int16_t k : audio_kobj_table) EXPECT_GT(k, 0);
    for (int i = 0; i < AUDIO_CLOCK_OBJECTS; ++i) {
      ASSERT_NE(audio_clock_object(i), nullptr) << i;
      EXPECT_EQ(audio_clock_object(i)->active, 0u) << "created disarmed";
    }
    EXPECT_EQ(audio_clock_object(4)->period, 400u);
  }, o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("audio tasks init done"), std::string::npos);
  EXPECT_NE(r.console.find("Global audio cachable heap is created successfully("), std::string::npos);
  EXPECT_EQ(r.console.find("fiailed"), std::string::npos);
}

TEST(AudioService, DisabledByBootOption) {
  fwh::Options o;
  o.bootopt = "audio=disable";
  fwh::Run r = fwh::boot(
      [] {
        for (const char* name : kTaskNames) EXPECT_EQ(task_named(name), 0) << name;
        for (const Ev& e : fwh::board().codec().events())
          EXPECT_TRUE(e.kind != Ev::Write && e.kind != Ev::Read) << codec_log();
        EXPECT_EQ(fwh::board().soc().rct().peek(0x5c), 0u);
        EXPECT_EQ(audio_kobj_table[AUDIO_KOBJ_CMDQ_ADEC], -1);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(r.console.find("audio tasks init done"), std::string::npos);
}

}  // namespace
