// The recorder's audio output selection and volumes on the booted board:
// each must reach the codec chip's registers.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "audio/dec.h"
#include "board/board.h"
#include "fw_harness.h"
#include "mw/deps.h"

namespace {

using Ev = board::Tlv320aic31::Event;

board::Tlv320aic31& codec() { return fwh::board().codec(); }

// Index of the first write of reg with value & mask == want after `from`
// in the codec's write log, or -1.
long first_write(int reg, int mask, int want, std::size_t from = 0) {
  const std::vector<Ev>& e = codec().events();
  for (std::size_t i = from; i < e.size(); ++i)
    if (e[i].kind == Ev::Write && e[i].reg == reg && (e[i].value & mask) == want) return static_cast<long>(i);
  return -1;
}

// Output drivers by route bits (0: the line driver, reg 65; 2: the speaker
// drivers, regs 86 and 93), changed with the DAC muted and unmuted after.
TEST(MwAudioControls, OutputRouteReachesTheDriversWithTheDacMutedAround) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [] {
        struct Row {
          UW route;
          bool line, speaker;
        } rows[] = {{0x01, true, false}, {0x04, false, true}, {0x05, true, true}, {0x00, false, false}};
        for (const Row& k : rows) {
          SCOPED_TRACE(k.route);
          codec().clear_events();
          EXPECT_EQ(mw_audio_set_output(k.route), 0);
          EXPECT_EQ((codec().reg(65) & 0x09) == 0x09, k.line);
          EXPECT_EQ((codec().reg(65) & 0x09) == 0, !k.line);
          for (int reg : {86, 93}) {
            EXPECT_EQ((codec().reg(reg) & 0x09) == 0x09, k.speaker) << reg;
            EXPECT_EQ((codec().reg(reg) & 0x09) == 0, !k.speaker) << reg;
          }
          const long mute = first_write(43, 0x80, 0x80);
          const long drive = first_write(k.route & 1 ? 65 : 86, 0xff, codec().reg(k.route & 1 ? 65 : 86));
          ASSERT_GE(mute, 0) << "the DAC is muted first";
          ASSERT_GT(drive, mute);
          EXPECT_GT(first_write(43, 0x80, 0, static_cast<std::size_t>(drive)), drive) << "unmuted after";
          EXPECT_FALSE(codec().dac_muted(0));
          EXPECT_FALSE(codec().dac_muted(1));
        }
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The volume: AOUT's post-process gain (full from 64 on) and the DAC
// volume registers 43/44 = 0x7f - the low byte, the byte clamped at 0x7f.
TEST(MwAudioControls, VolumeSetsTheStageGainAndTheDacRegisters) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [] {
        struct Row {
          UW level;
          UB reg;
          UH gain;
        } rows[] = {{0, 0x7f, 0}, {32, 0x5f, 32 * 512}, {79, 0x30, 32767}, {127, 0x00, 32767},
                    {128, 0x00, 32767}, {0x12c, 0x53, 32767}};
        for (const Row& k : rows) {
          SCOPED_TRACE(k.level);
          EXPECT_EQ(mw_audio_set_volume(k.level), 0);
          EXPECT_EQ(codec().reg(43) & 0x7f, k.reg);
          EXPECT_EQ(codec().reg(44) & 0x7f, k.reg);
          EXPECT_EQ(aout_record()->volume_gain, k.gain);
        }
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The input volume: bits 4-6 pick inputs A, B, C, the low nibble the level
// (gain codes 15, 8, 6, 4, 3, 2, 1, 0; above 6 is 7).
TEST(MwAudioControls, InputVolumeSetsTheAdcGainOfTheChosenInputs) {
  fwh::Options o;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [] {
        EXPECT_EQ(mw_audio_set_ain_volume(0x10 | 3), 0);  // input A, code 4
        EXPECT_EQ((codec().reg(21) >> 3) & 0xf, 4);
        EXPECT_EQ((codec().reg(22) >> 3) & 0xf, 4);
        EXPECT_EQ(mw_audio_set_ain_volume(0x20 | 9), 0);  // input B, level 7: code 0
        EXPECT_EQ(codec().reg(17) >> 4, 0);
        EXPECT_EQ(codec().reg(18) & 0xf, 0);
        EXPECT_EQ((codec().reg(21) >> 3) & 0xf, 4) << "input A kept";
        EXPECT_EQ(mw_audio_set_ain_volume(0x40 | 0), 0);  // input C silent
        EXPECT_EQ((codec().reg(19) >> 3) & 0xf, 15);
        EXPECT_EQ((codec().reg(24) >> 3) & 0xf, 15);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// With the audio service off (audio=disable) the controls answer 0 and the
// codec chip sees no access at all.
TEST(MwAudioControls, AudioDisabledLeavesTheCodecAlone) {
  fwh::Options o;
  o.bootopt = "audio=disable app=disable";
  fwh::Run r = fwh::boot(
      [] {
        codec().clear_events();
        EXPECT_EQ(mw_audio_set_output(0x05), 0);
        EXPECT_EQ(mw_audio_set_volume(100), 0);
        EXPECT_EQ(mw_audio_set_ain_volume(0x13), 0);
        EXPECT_EQ(mw_audio_set_input(1), 0);
        EXPECT_EQ(mw_audio_set_bypass(1), 0);
        EXPECT_EQ(mw_audio_set_bypass(0), 0);
        for (const Ev& e : codec().events()) EXPECT_TRUE(e.kind != Ev::Write && e.kind != Ev::Read) << e.reg;
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

}  // namespace
