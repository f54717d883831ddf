// The audio service start on a booted board: tasks, codec chip, PLL.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/api.h"
#include "audio/beep.h"
#include "audio/clock.h"
#include "codec/aac_dec.h"
#include "codec/aac_enc.h"
#include "codec/adpcm.h"
#include "codec/mpeg_dec.h"
#include "codec/preproc.h"
#include "audio/rate.h"
#include "dsp/audio_clk.h"
#include "fw_harness.h"
#include "soc/i2s.h"
#include "sys/dma.h"
#include "sys/i2s.h"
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

// The interface modes: {bit clocks per frame, mode, output, channel type}
// reach the I2S controller (mode register, divider column by the word
// length) and the clock at once; the service start leaves mode 2; an
// unknown mode changes nothing.
TEST(AudioService, InterfaceModeProgramsTheI2sController) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [] {
        soc::I2s& bus = fwh::board().soc().i2s();
        i2s_ctx& c = *i2s_get_ctx();
        auto mode_of = [&] { return std::vector<int>{c.word_len, c.mode, c.output, c.chan_type}; };
        EXPECT_EQ(mode_of(), (std::vector<int>{64, 4, 0, 0})) << "the start's mode 2";
        EXPECT_EQ(bus.read(0x00, 4), 4u);
        EXPECT_EQ(audio_interface_channel_mode(), 0);
        // Divider column by bit 6 of the word length, clock index 1 at 48 kHz.
        constexpr UW kDiv[2] = {3, 1};
        EXPECT_EQ(bus.read(0x20, 4) & 0x3ffu, kDiv[1] | 0x3c0u);
        struct Row {
          UB mode;
          std::vector<int> want;
        } rows[] = {{0, {32, 4, 0, 0}}, {1, {64, 4, 3, 1}}, {3, {32, 0, 0, 0}}, {4, {64, 0, 3, 1}}, {2, {64, 4, 0, 0}}};
        for (const Row& k : rows) {
          SCOPED_TRACE(k.mode);
          audio_set_interface_mode(k.mode);
          EXPECT_EQ(mode_of(), k.want);
          EXPECT_EQ(bus.read(0x00, 4), static_cast<UW>(k.want[1]));
          EXPECT_EQ(bus.read(0x20, 4) & 0x3ffu, kDiv[k.want[0] == 64 ? 1 : 0] | 0x3c0u);
          EXPECT_EQ(audio_interface_channel_mode(), k.want[2]);
        }
        audio_set_interface_mode(5);
        EXPECT_EQ(mode_of(), (std::vector<int>{64, 4, 0, 0}));
        EXPECT_EQ(fwh::board().soc().rct().audio_mclk_hz(), 12288000u) << "the clock still runs";
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("audio: interface mode 5 refused"), std::string::npos);
}

// The rest of the start: four do-nothing completion callbacks beside the
// rings' own on the output (2) and input (1) channels, the coders'
// configuration records by codec row, the preprocess library's module
// and ports.
TEST(AudioService, StartRegistersCallbacksCoderRecordsAndPreprocess) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [] {
        EXPECT_EQ(dma_cb_count(2), 3);
        EXPECT_EQ(dma_cb_count(1), 3);
        EXPECT_EQ(audio_enc_cfg(AUDIO_CODEC_AAC), static_cast<void*>(&aacenc_cfg));
        EXPECT_EQ(audio_enc_cfg(0x22), static_cast<void*>(&aacenc_cfg)) << "by row";
        EXPECT_EQ(audio_enc_cfg(AUDIO_CODEC_ADPCM), static_cast<void*>(&adpcmenc_cfg));
        EXPECT_EQ(audio_enc_cfg(AUDIO_CODEC_AC3), nullptr);
        EXPECT_EQ(audio_enc_cfg(0x80), nullptr);
        EXPECT_EQ(audio_dec_cfg(AUDIO_CODEC_AAC), static_cast<void*>(&aacdec_cfg));
        EXPECT_EQ(audio_dec_cfg(0x30), static_cast<void*>(&mpegdec_cfg));
        EXPECT_EQ(audio_dec_cfg(AUDIO_CODEC_ADPCM), static_cast<void*>(&adpcmdec_cfg));
        EXPECT_EQ(audio_dec_cfg(0x10), nullptr);
        EXPECT_EQ(audio_dec_cfg(0xf0), nullptr);
        EXPECT_EQ(audio_preproc_cfg.in_port[0], &audio_preproc_cfg.input_block);
        EXPECT_EQ(audio_preproc_cfg.in_port[1], &audio_preproc_cfg.input_block);
        EXPECT_EQ(audio_preproc_cfg.out_port[1], &audio_preproc_cfg.output_block);
        EXPECT_STREQ(audio_preproc_cfg.version.revision, "1403");
        EXPECT_EQ(audio_beep_state()->last_type, 0xff);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("Unsupport Audio Encoder Type"), std::string::npos);
}

}  // namespace
