// The audio service's flow on the booted board: the event flag's waiters,
// the flow memory across set-ups, the output clock's completions, second
// clips, pause and resume, and the sound player's frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "audio/adda.h"
#include "audio/api.h"
#include "audio/audio.h"
#include "audio/beep.h"
#include "audio/clock.h"
#include "audio/dec.h"
#include "audio/rate.h"
#include "codec/ac3_dec.h"
#include "dec_internal.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "enc_internal.h"
#include "fw_harness.h"
#include "rom_files.h"
#include "soc/dram.h"
#include "sys/dma.h"
#include "sys/i2s.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/romfs.h"
#include "test_support/card_image.h"

namespace {

struct Waiter {
  ER got = 1;
};

void wait_cmd_done(VP_INT exinf) {
  auto* w = reinterpret_cast<Waiter*>(exinf);
  FLGPTN f = 0;
  w->got = twai_flg(audio_get_ctrl()->event_flag, AUDIO_EV_CMD_DONE, TWF_ORW, &f, 1000);
  ext_tsk();
}

// Two tasks (say the player and the mode layer) wait for command-done at
// once: both are released by the one signal; neither is refused.
TEST(AudioMessages, TwoTasksWaitForCommandDoneTogether) {
  fwh::Run r = fwh::boot([] {
    audio_cmd_done_clear();
    Waiter a, b;
    for (Waiter* w : {&a, &b}) {
      T_CTSK t{TA_HLNG | TA_ACT, reinterpret_cast<VP_INT>(w), wait_cmd_done, 20, 8192, nullptr};
      ASSERT_GT(acre_tsk(&t), 0);
    }
    dly_tsk(20);
    EXPECT_EQ(a.got, 1) << "the first waiter returned before the signal";
    EXPECT_EQ(b.got, 1) << "the second waiter returned before the signal";
    audio_cmd_done_signal();
    dly_tsk(20);
    EXPECT_EQ(a.got, E_OK);
    EXPECT_EQ(b.got, E_OK);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

std::string states() {
  return "ADEC " + std::to_string(audio_module_state(AUDIO_T_ADEC)->state) + " AOUT " +
         std::to_string(audio_module_state(AUDIO_T_AOUT)->state);
}

// The player's boot: its task above the audio tasks, no applications.
fwh::Options player_options() {
  fwh::Options o;
  o.body_pri = 30;
  o.bootopt = "app=disable";
  return o;
}

adec_setup_t dec_setup(int obj, UB codec, UW adpcm_samples) {
  adec_setup_t s{};
  s.codec = codec;
  s.obj = static_cast<UB>(obj);
  s.rate = 48000;
  s.channels = 2;
  s.adpcm_samples = adpcm_samples;
  return s;
}

// The sound player's PCM set-up (no video; 500 ms to prefill).
adec_setup_t player_setup(int obj) {
  adec_setup_t s = dec_setup(obj, 0x00, 0);
  s.decode_mode = 1;
  s.prefill_deadline = 500;
  return s;
}

int empty_dec_object() {
  int obj = iavobj_create(64 * 1024, 16 * 64);
  if (obj > 0) iavobj_set_role(IAV_ROLE_AUDIO_DEC, obj);
  return obj;
}

// A PCM set-up at `rate`, `check` while the modules are set up, then the
// close.
void set_up_then_close(int obj, UW rate, const std::function<void()>& check) {
  adec_setup_t s = dec_setup(obj, 0x00, 0);
  s.rate = rate;
  adec_setup(&s);
  EXPECT_EQ(adec_wait_stopped(), 0) << states();
  check();
  adec_close();
  EXPECT_EQ(adec_wait_closed(), 0);
}

// A player sets up a clip and then, without closing (the modules are
// stopped, so ADEC and AOUT take the set-up), a clip of another codec with
// larger frames: ADPCM (505 samples), then PCM (1024), then AAC (2048).
// Every PCM slot and output buffer holds a frame of the set-up in force
// (buffers kept from a smaller set-up would be overrun by each frame).
TEST(AudioSetUp, SecondDecodeSetUpWithLargerFramesFitsItsBuffers) {
  fwh::Run r = fwh::boot([] {
    int obj = empty_dec_object();
    ASSERT_GT(obj, 0);
    struct Step {
      UB codec;
      UW adpcm_samples;
    } steps[] = {{0x60, 505}, {0x00, 0}, {0x20, 0}};
    for (const Step& k : steps) {
      SCOPED_TRACE(static_cast<int>(k.codec));
      adec_setup_t s = dec_setup(obj, k.codec, k.adpcm_samples);
      adec_setup(&s);
      ASSERT_EQ(adec_wait_stopped(), 0);
      ASSERT_NE(audio_get_ctrl()->dec_flow_allocated, 0);
      EXPECT_GE(audio_dec::flow().pcm_bytes, adec_record()->samples_per_frame * 4)
          << "PCM slot bytes for a frame of " << adec_record()->samples_per_frame << " samples";
      EXPECT_GE(audio_dec::flow().out_stride, aout_record()->samples_per_frame * 4)
          << "output buffer bytes for " << aout_record()->samples_per_frame << " samples";
    }
    adec_close();
    EXPECT_EQ(adec_wait_closed(), 0);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A recording runs (LPCM, AIN in 2 with its ring in the capture buffers)
// when an encoder set-up of another codec arrives. It is refused with a
// message: the PCM blocks and capture buffers under the running DMA stay
// held and AIN's block length stays (a re-size here would free them under
// the DMA: ASan's use-after-poison).
TEST(AudioSetUp, EncodeSetUpWhileCapturingKeepsTheRunningBuffers) {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = "tone:1000";
  fwh::Run r = fwh::boot(
      [] {
        aud_adda_set_input_gain(0x17);
        aud_adda_set_input(1);
        aud_adda_set_adc_mute(0);
        int obj = iavobj_create(960 * 256, 64 * 16);
        ASSERT_GT(obj, 0);
        audio_enc_setup_t s{};
        s.codec = 0x70;
        s.rate = 48000;
        s.channels = 2;
        s.obj = static_cast<UW>(obj);
        ASSERT_EQ(setup_audio_encode(&s), 0);
        ASSERT_EQ(aenc_wait_stopped(), 0);
        ain_start();
        ASSERT_EQ(aenc_wait_started(), 0);
        dly_tsk(50);
        void* const pcm = audio_get_ctrl()->enc_pcm_block;
        void* const raw = audio_get_ctrl()->enc_desc_block;
        const UW block = ain_record()->block;
        audio_enc_setup_t again = s;
        again.codec = 0x00;
        aenc_setup(&again);
        EXPECT_EQ(audio_module_state(AUDIO_T_AIN)->state, 2);
        EXPECT_EQ(audio_get_ctrl()->enc_pcm_block, pcm) << "PCM blocks replaced while AIN runs";
        EXPECT_EQ(audio_get_ctrl()->enc_desc_block, raw) << "capture buffers replaced under the running ring";
        EXPECT_EQ(ain_record()->block, block) << "AIN's block length changed while its ring runs";
        dly_tsk(50);
        ain_stop();
        (void)aenc_wait_stopped();
        aenc_close();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("audio encode set-up refused: AENC 2 AIN 2 not stopped"), std::string::npos);
}

// The output clock object's completions, two a 10 ms tick: a ring of 16
// transfers of 240 frames (5 ms each at 48 kHz) played once to the I2S
// transmitter, AOUT's command queue swapped for the test's own so the
// messages can be read. Each 0x5400 names the descriptor that finished
// (AOUT takes that descriptor's time stamp for its A/V check): 0 to 15 in
// order, then 0x5401 (not {0, 2, ..., 15, 15}, as counting on from the
// last one finished would give).
TEST(AudioClock, OutputCompletionsInOneTickNameTheirOwnDescriptors) {
  fwh::Run r = fwh::boot([] {
    constexpr int kN = 16;
    constexpr UW kFrames = 240;
    VP blk = nullptr;
    const UW bytes = 8 + kN * (sizeof(dma_xfer_desc_t) + 4) + kN * kFrames * 4 + 64;
    ASSERT_EQ(pget_mpl(HEAP_MPLID, bytes, &blk), E_OK);
    const UW base = (dram_addr(blk) & ~7u) + 8;
    auto* desc = static_cast<dma_xfer_desc_t*>(dram_ptr(base));
    const UW status = base + kN * sizeof(dma_xfer_desc_t);
    const UW bufs = (status + kN * 4 + 7) & ~7u;
    for (int i = 0; i < kN; ++i) {
      const UW ctrl = 0x00720007u | (i == kN - 1 ? DMA_CTRL_STOP : 0u);
      dma_desc_fill(&desc[i], bufs + static_cast<UW>(i) * kFrames * 4, 0x6000a0c0u,
                    dram_addr(&desc[(i + 1) % kN]), status + 4 * static_cast<UW>(i), kFrames * 4, ctrl);
      dma_report_set(status + 4 * static_cast<UW>(i), 0);
    }
    T_CDTQ q{TA_TFIFO, 64, nullptr};
    ID mine = acre_dtq(&q);
    ASSERT_GT(mine, 0);
    audio_module_ids_t* aout = audio_module_ids(AUDIO_T_AOUT);
    const std::int16_t kept = aout->cmd_queue;
    aout->cmd_queue = static_cast<std::int16_t>(mine);
    i2s_tx_enable();
    ASSERT_EQ(dma_ring_start(0, desc, 2, kN, nullptr, 0), 0);
    audio_clock_poll_on_0();
    std::vector<std::uint32_t> seen;
    bool stopped = false;
    for (int k = 0; k < 200 && !stopped; ++k) {
      VP_INT w = 0;
      if (trcv_dtq(mine, &w, 10) != E_OK) continue;
      const auto* m = reinterpret_cast<const audio_msg_t*>(w);
      if (m->code == 0x5401) stopped = true;
      else if (m->code == 0x5400) seen.push_back(m->param1);
    }
    audio_clock_poll_off_0();
    i2s_tx_disable();
    aout->cmd_queue = kept;
    EXPECT_TRUE(stopped) << "the ring ended";
    std::vector<std::uint32_t> want;
    for (int i = 0; i < kN; ++i) want.push_back(static_cast<std::uint32_t>(i));
    EXPECT_EQ(seen, want);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The service start's decoder table points each codec row with a decoder
// at its configuration record: row 5 is the AC-3 decoder's.
TEST(AudioService, DecoderTableHoldsTheAc3Row) {
  fwh::Run r = fwh::boot([] { EXPECT_EQ(audio_dec_cfg(AUDIO_CODEC_AC3), static_cast<void*>(&ac3dec_cfg)); });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The beep set follows the output's rate group: a clip at 44100 Hz (group
// 1) or 32000 Hz (group 2) beeps from the 11 kHz or 8 kHz files, which the
// up-sampling by 4 brings to the output rate (the 12 kHz set would play
// 8.8 % or 33 % slow and low).
TEST(AudioBeep, BeepSetFollowsTheOutputRateGroup) {
  fwh::Run r = fwh::boot([] {
    int obj = empty_dec_object();
    ASSERT_GT(obj, 0);
    for (UW rate : {44100u, 32000u, 48000u}) {
      SCOPED_TRACE(rate);
      set_up_then_close(obj, rate, [rate] {
        const UB group = audio_clk_setting[1];
        EXPECT_EQ(group, rate == 44100 ? 1 : rate == 32000 ? 2 : 0);
        EXPECT_EQ(audio_beep_state()->set, group);
      });
      // AOUT (closed, so it refuses the reset) takes the next set-up: see
      // the test below.
      aout_start_alt();
      dly_tsk(20);
    }
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// A second clip after a close: set-up, close, set-up. The close's reset
// lowered AOUT's request flag; the new set-up raises it, so both modules
// are stopped (1), ready to start, after each set-up.
TEST(AudioSetUp, SecondClipAfterACloseIsSetUpAndStarts) {
  fwh::Run r = fwh::boot([] {
    int obj = empty_dec_object();
    ASSERT_GT(obj, 0);
    for (int clip = 0; clip < 2; ++clip) {
      SCOPED_TRACE(clip);
      set_up_then_close(obj, 48000, [] {
        EXPECT_EQ(audio_module_state(AUDIO_T_ADEC)->state, 1);
        EXPECT_EQ(audio_module_state(AUDIO_T_AOUT)->state, 1);
      });
    }
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Waits while the clip plays (up to 5 s), then for both modules stopped.
void play_to_the_end() {
  for (int i = 0; i < 100 && adec_is_busy(); ++i) dly_tsk(50);
  EXPECT_EQ(adec_wait_stopped(), 0) << states();
}

// Sets a clip up, waits for both modules stopped, starts it and waits for
// it to play.
void start_clip(adec_setup_t s) {
  adec_setup(&s);
  ASSERT_EQ(adec_wait_stopped(), 0) << states();
  adec_start();
  ASSERT_EQ(adec_wait_started(), 0) << states();
}

// An audio-decode object of `frames` PCM frames (1024 stereo samples, a
// quiet ramp), PTS 1920 apart from 0, then the end of stream.
int pcm_object(std::uint32_t frames, bool with_end = true) {
  constexpr std::uint32_t kBytes = 4096;
  int obj = iavobj_create(frames * kBytes + 4096, 16 * (frames + 8));
  if (obj <= 0) return obj;
  iavobj_set_role(IAV_ROLE_AUDIO_DEC, obj);
  const std::uint32_t base = iavobj_get_bits_base(obj);
  auto* bits = static_cast<std::uint8_t*>(dram_span(base, frames * kBytes));
  for (std::uint32_t i = 0; i < frames * kBytes; ++i) bits[i] = static_cast<std::uint8_t>(i * 7);
  auto put = [](std::uint8_t* d, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  for (std::uint32_t k = 0; k < frames + (with_end ? 1 : 0); ++k) {
    std::uint32_t slot = iavobj_get_desc_wp(obj);
    if (slot == IAV_NO_SLOT) return -1;
    auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
    const bool end = k == frames;
    put(d, end ? IAV_FRAME_EOS : k);
    put(d + 4, k * 1920);
    put(d + 8, end ? 0xffffffffu : base + k * kBytes);
    put(d + 12, (end ? IAV_SIZE_EOS : kBytes) << 8);
    iavobj_update_desc_wp(obj);
  }
  return obj;
}

// The sound player pauses and resumes a clip: ADEC 6 and AOUT 12 after the
// pause, nothing played while paused, playing again after the resume, and
// the clip then plays to its end (both stopped) and closes. The frames
// queued at the pause wait in their buffers; the ring is built anew.
TEST(AudioPlayer, SoundPlayerPausesAndResumes) {
  fwh::Options o = player_options();
  fwh::Run r = fwh::boot(
      [] {
        int obj = pcm_object(120);
        ASSERT_GT(obj, 0);
        aout_fill_log_clear();
        ASSERT_NO_FATAL_FAILURE(start_clip(player_setup(obj)));
        dly_tsk(300);
        adec_pause();
        EXPECT_EQ(adec_wait_paused(), 0) << states();
        UW at_pause = 0;
        aout_get_played_ms(&at_pause);
        dly_tsk(300);
        UW still = 0;
        aout_get_played_ms(&still);
        EXPECT_EQ(still, at_pause) << "nothing plays while paused";
        adec_resume();
        EXPECT_EQ(adec_wait_started(), 0) << states();
        play_to_the_end();
        UW end = 0;
        aout_get_played_ms(&end);
        EXPECT_EQ(aout_fill_log(nullptr, 0), 120u) << "every frame of the clip filled a buffer";
        EXPECT_GT(end, at_pause);
        adec_close();
        EXPECT_EQ(adec_wait_closed(), 0);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Playback of a video's audio started muted and un-muted on the way: the
// start after audio_mute goes to ADEC 5 / AOUT 10, audio_unmute brings
// both to 2, and the clip plays to its end (both stopped, all its frames
// played).
TEST(AudioPlayer, MutedStartUnmutesAndPlaysToTheEnd) {
  fwh::Options o = player_options();
  fwh::Run r = fwh::boot(
      [] {
        int obj = pcm_object(60);
        ASSERT_GT(obj, 0);
        adec_setup_t s = dec_setup(obj, 0x00, 0);
        adec_setup(&s);
        ASSERT_EQ(adec_wait_stopped(), 0);
        adec_set_first_video_pts(0);
        aout_fill_log_clear();
        audio_mute();
        adec_start();
        ASSERT_EQ(adec_wait_started(), 0);
        EXPECT_EQ(audio_module_state(AUDIO_T_ADEC)->state, 5);
        EXPECT_EQ(audio_module_state(AUDIO_T_AOUT)->state, 10);
        SYSTIM t0{};
        get_tim(&t0);
        bool unmuted = false;
        for (int t = 0; t < 5000 && adec_is_busy(); t += 5) {
          SYSTIM now{};
          get_tim(&now);
          aout_set_video_pts(static_cast<UW>((now.ltime - t0.ltime) * 90));
          if (t == 300) {
            audio_unmute();
            unmuted = true;
          }
          if (t == 400) {
            EXPECT_EQ(audio_module_state(AUDIO_T_ADEC)->state, 2);
            EXPECT_EQ(audio_module_state(AUDIO_T_AOUT)->state, 2);
          }
          dly_tsk(5);
        }
        EXPECT_TRUE(unmuted);
        EXPECT_EQ(adec_wait_stopped(), 0) << states();
        EXPECT_EQ(aout_fill_log(nullptr, 0), 60u) << "every frame of the clip filled a buffer";
        adec_close();
        EXPECT_EQ(adec_wait_closed(), 0);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The sound player: a clip of 40 whole PCM frames, one descriptor each,
// PTS from 0, the sound on the speaker's WAV: 40 buffers filled and the
// speaker's sound run is the clip's bytes, first to last. (The player has
// no video: a first frame at PTS 0 is not one before the first video frame.)
TEST(AudioPlayer, SoundPlayerPlaysEveryFrameOfAClip) {
  const std::string wav = tsup::temp_path("player_every_frame.wav");
  fwh::Options o;
  o.body_pri = 30;
  o.speaker = wav;
  o.bootopt = "app=disable";
  fwh::Run r = fwh::boot(
      [] {
        rom_files::wait_start_beep();
        rom_files::speaker_full_volume();
        int obj = pcm_object(40);
        ASSERT_GT(obj, 0);
        aout_fill_log_clear();
        ASSERT_NO_FATAL_FAILURE(start_clip(player_setup(obj)));
        play_to_the_end();
        EXPECT_EQ(aout_fill_log(nullptr, 0), 40u);
        dly_tsk(100);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  // The speaker's sound samples: every frame that is not silence.
  FILE* f = std::fopen(wav.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<std::uint8_t> all;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.insert(all.end(), buf, buf + n);
  std::fclose(f);
  ASSERT_GT(all.size(), 44u);
  std::size_t sound = 0;
  for (std::size_t k = 44; k + 4 <= all.size(); k += 4)
    if (all[k] | all[k + 1] | all[k + 2] | all[k + 3]) ++sound;
  EXPECT_EQ(sound, 40u * 1024u);
  // The run starts at the clip's first sample and holds it whole, in order.
  std::size_t at = 44;
  while (at + 4 <= all.size() && (all[at] | all[at + 1] | all[at + 2] | all[at + 3]) == 0) at += 4;
  ASSERT_LE(at + 40 * 4096, all.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < 40 * 4096; ++i) differ += all[at + i] != static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(differ, 0u) << "speaker bytes that differ from the clip";
}

// Without the output descriptor buffer nothing reaches the DMA: a clip's
// start says so and ends at once (both modules stopped, command-done),
// the transmitter stays off, and the path takes a close and, with the
// buffer back, the next clip.
TEST(AudioPlayer, OutputWithoutDescriptorBufferHandsNothingToTheDma) {
  fwh::Options o = player_options();
  fwh::Run r = fwh::boot(
      [] {
        rom_files::wait_start_beep();
        audio_ctrl_t& c = *audio_get_ctrl();
        void* kept = c.dma_desc_out_a;
        c.dma_desc_out_a = nullptr;
        int obj = pcm_object(30);
        ASSERT_GT(obj, 0);
        adec_setup_t s = player_setup(obj);
        adec_setup(&s);
        ASSERT_EQ(adec_wait_stopped(), 0);
        audio_cmd_done_clear();
        adec_start();
        FLGPTN f = 0;
        EXPECT_EQ(twai_flg(c.event_flag, AUDIO_EV_CMD_DONE, TWF_ORW, &f, 1000), E_OK);
        EXPECT_EQ(adec_wait_stopped(), 0) << states();
        EXPECT_EQ(aout_record()->i2s_tx_on, 0);
        EXPECT_EQ(aout_record()->ring_built, 0);
        adec_close();
        EXPECT_EQ(adec_wait_closed(), 0) << states();
        c.dma_desc_out_a = kept;
        iavobj_delete(obj);
        obj = pcm_object(30);
        ASSERT_GT(obj, 0);
        s.obj = static_cast<UB>(obj);
        ASSERT_NO_FATAL_FAILURE(start_clip(s));
        play_to_the_end();
        adec_close();
        EXPECT_EQ(adec_wait_closed(), 0);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("AOUT: no output descriptor buffer, nothing played"), std::string::npos);
}

// A set-up of another codec while a clip plays is refused with a message
// (and -1 through the mode API): the frame size and the buffers stay those
// of the playing clip, which plays on to its end, every frame.
TEST(AudioSetUp, DecodeSetUpWhilePlayingIsRefused) {
  fwh::Options o = player_options();
  fwh::Run r = fwh::boot(
      [] {
        rom_files::wait_start_beep();
        int obj = pcm_object(60);
        ASSERT_GT(obj, 0);
        aout_fill_log_clear();
        ASSERT_NO_FATAL_FAILURE(start_clip(player_setup(obj)));
        const audio_dec::Flow before = audio_dec::flow();
        const std::uint32_t frame_size = iavobj_get_audio_frame_size(1);
        adec_setup_t other = dec_setup(obj, 0x20, 0);
        adec_setup(&other);
        // Through the mode API the refusal reaches the caller, and the
        // playing object keeps its frame size.
        EXPECT_EQ(setup_audio_decode(&other), -1);
        EXPECT_EQ(iavobj_get_audio_frame_size(1), frame_size);
        dly_tsk(20);
        EXPECT_EQ(adec_record()->samples_per_frame, 1024u);
        EXPECT_EQ(aout_record()->samples_per_frame, 1024u);
        EXPECT_EQ(adec_record()->codec_type, 0x00);
        EXPECT_EQ(audio_dec::flow().pcm[0], before.pcm[0]);
        EXPECT_EQ(audio_dec::flow().out_base, before.out_base);
        play_to_the_end();
        EXPECT_EQ(aout_fill_log(nullptr, 0), 60u);
        adec_close();
        EXPECT_EQ(adec_wait_closed(), 0);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("audio decode set-up refused: ADEC 2 AOUT 2 not stopped"), std::string::npos);
}

// The sound player plays two clips one after the other, the second set up
// once the first has stopped (no close between): the first clip's stop
// lowered AOUT's request flag, the second set-up raises it, and the second
// clip starts (both at 2) and plays to its end.
TEST(AudioPlayer, SoundPlayerPlaysTwoClipsInARow) {
  fwh::Options o = player_options();
  fwh::Run r = fwh::boot(
      [] {
        rom_files::wait_start_beep();
        for (int clip = 0; clip < 2; ++clip) {
          SCOPED_TRACE(clip);
          int obj = pcm_object(30);
          ASSERT_GT(obj, 0);
          ASSERT_NO_FATAL_FAILURE(start_clip(player_setup(obj)));
          play_to_the_end();
          iavobj_delete(obj);
        }
        adec_close();
        EXPECT_EQ(adec_wait_closed(), 0);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// The sound player with a slow source: 3 frames in the object and no end
// of stream yet. After the prefill deadline (200 ms) the start gives up
// with the message, both modules are back at 1 and command-done is set, so
// a waiting caller returns.
TEST(AudioPlayer, SoundPlayerStartGivesUpAtThePrefillDeadline) {
  fwh::Options o = player_options();
  fwh::Run r = fwh::boot(
      [] {
        rom_files::wait_start_beep();
        int obj = pcm_object(3, false);
        ASSERT_GT(obj, 0);
        adec_setup_t s = dec_setup(obj, 0x00, 0);
        s.decode_mode = 1;
        s.prefill_deadline = 200;
        adec_setup(&s);
        ASSERT_EQ(adec_wait_stopped(), 0);
        audio_cmd_done_clear();
        adec_start();
        FLGPTN f = 0;
        EXPECT_EQ(twai_flg(audio_get_ctrl()->event_flag, AUDIO_EV_CMD_DONE, TWF_ORW, &f, 2000), E_OK);
        EXPECT_EQ(adec_wait_stopped(), 0) << states();
        adec_close();
        EXPECT_EQ(adec_wait_closed(), 0);
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("Audio: Not enough decoded frames in 200msec"), std::string::npos);
}

// The power-on and key beeps as half a second of a 1 kHz tone at 12 kHz,
// after the start beep has ended.
void half_second_beeps() {
  std::vector<std::uint8_t> tone(2 * 6000);
  for (std::size_t i = 0; i < 6000; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * i / 12000.0)));
    tone[2 * i] = static_cast<std::uint8_t>(v);
    tone[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  rom_files::files() = {{"poweron_12k.pcm", tone}, {"optone_12k.pcm", tone}};
  sys_set_romfs_backend(rom_files::fsize, rom_files::fread_rom);
  audio_beep_init();
  rom_files::wait_start_beep();
}

void wait_beep_alone() {
  for (int i = 0; i < 100 && audio_module_state(AUDIO_T_AOUT)->state != 6; ++i) dly_tsk(1);
}

// A beep sounds on its own and the player sets up its clip at once: the
// start beep with a player opened right away, or a key press that beeps
// and opens a clip. The set-up must not be lost to the beep: after it both
// modules are at 1 and the clip plays to its end.
TEST(AudioPlayer, ClipSetUpDuringABeepStartsAfterIt) {
  struct Case {
    const char* name;
    int type;
    bool app_call;  // the applications' call (type, level), else the key's
  };
  for (const Case& c : {Case{"start beep", 0, true}, Case{"key-press beep", 2, false}}) {
    SCOPED_TRACE(c.name);
    fwh::Options o = player_options();
    fwh::Run r = fwh::boot(
        [&c] {
          half_second_beeps();
          int obj = pcm_object(30);
          ASSERT_GT(obj, 0);
          if (c.app_call) ASSERT_EQ(audio_beep_play(c.type, 100), 0);
          else audio_beep_play(c.type);
          wait_beep_alone();
          ASSERT_EQ(audio_module_state(AUDIO_T_AOUT)->state, 6) << "the beep sounds alone";
          adec_setup_t s = player_setup(obj);
          adec_setup(&s);
          audio_beep_wait_finish();
          EXPECT_EQ(adec_wait_stopped(), 0) << states();
          dly_tsk(50);
          EXPECT_EQ(audio_module_state(AUDIO_T_ADEC)->state, 1) << states();
          EXPECT_EQ(audio_module_state(AUDIO_T_AOUT)->state, 1) << states();
          adec_start();
          EXPECT_EQ(adec_wait_started(), 0) << states();
          play_to_the_end();
          adec_close();
          EXPECT_EQ(adec_wait_closed(), 0) << states();
        },
        o);
    EXPECT_TRUE(r.body_finished) << r.detail;
  }
}

// A key press beeps and a recording at 44.1 kHz is set up at once: the
// lone beep holds the shared clock at 48 kHz, so the set-up waits for it
// to end; the input then runs at 44.1 kHz and its frames say so (the
// muxer labels the file with the requested rate).
TEST(AudioPlayer, RecordingSetUpDuringABeepTakesItsRate) {
  fwh::Options o = player_options();
  UW used = 0, ain_rate = 0, frame_rate = 0;
  int rc = 99;
  fwh::Run r = fwh::boot(
      [&] {
        half_second_beeps();
        const int obj = iavobj_create(960 * 64, 64 * 16);
        ASSERT_GT(obj, 0);
        audio_beep_play(2);
        wait_beep_alone();
        ASSERT_EQ(audio_module_state(AUDIO_T_AOUT)->state, 6) << "the beep sounds alone";
        audio_enc_setup_t s{};
        s.codec = AUDIO_CODEC_LPCM;
        s.rate = 44100;
        s.channels = 2;
        s.obj = static_cast<UW>(obj);
        rc = setup_audio_encode(&s);
        EXPECT_EQ(aenc_wait_stopped(), 0);
        used = audio_get_used_rate();
        ain_rate = ain_record()->rate;
        frame_rate = aenc_record()->frame_rate;
        aenc_close();
        EXPECT_EQ(aenc_wait_closed(), 0);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(used, 44100u);
  EXPECT_EQ(ain_rate, 44100u);
  EXPECT_EQ(frame_rate, 44100u) << "the frames' rate";
}

}  // namespace
