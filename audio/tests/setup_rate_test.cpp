// Audio set-ups seen from their callers: the shared sample clock between
// a set-up and its start, and a refused set-up through the mode API.
#include <gtest/gtest.h>

#include <string>

#include "audio/adda.h"
#include "audio/api.h"
#include "audio/audio.h"
#include "audio/dec.h"
#include "audio/rate.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "enc_internal.h"
#include "fw_harness.h"

namespace {

int dec_object() {
  int obj = iavobj_create(64 * 1024, 16 * 64);
  if (obj > 0) iavobj_set_role(IAV_ROLE_AUDIO_DEC, obj);
  return obj;
}

void decode_set_up_then_close(int obj, UW rate) {
  adec_setup_t s{};
  s.codec = AUDIO_CODEC_PCM;
  s.obj = static_cast<UB>(obj);
  s.rate = rate;
  s.channels = 2;
  adec_setup(&s);
  EXPECT_EQ(adec_wait_stopped(), 0);
  adec_close();
  EXPECT_EQ(adec_wait_closed(), 0);
}

int encode_set_up(UW rate, int obj) {
  audio_enc_setup_t s{};
  s.codec = AUDIO_CODEC_LPCM;
  s.rate = rate;
  s.channels = 2;
  s.obj = static_cast<UW>(obj);
  const int rc = setup_audio_encode(&s);
  EXPECT_EQ(aenc_wait_stopped(), 0);
  return rc;
}

}  // namespace

// Input and output share the chip's one sample clock. A recording set up
// at 32 kHz (AIN stopped, state 1) and a decode set-up at 48 kHz made
// before it starts (a player looking at a clip, then closing it): the
// recording must still capture at 32 kHz, about 133 LPCM frames a second,
// or every frame's stamp is 2/3 of the truth and the file plays slow.
// Likewise a clip set up at 44.1 kHz (AOUT 1) keeps its rate over an
// encode set-up and close in between.
TEST(AudioSetUp, SetUpSideKeepsItsRateUntilItStarts) {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = "tone:1000";
  UW used_before_start = 0, ain_rate = 0, frame_rate = 0, used_out = 0, out_rate = 0;
  int frames = 0;
  fwh::Run r = fwh::boot(
      [&] {
        aud_adda_set_input(1);
        aud_adda_set_adc_mute(0);
        const int dec = dec_object();
        ASSERT_GT(dec, 0);
        // Input side set up first.
        const int enc = iavobj_create(960 * 64, 64 * 16);
        ASSERT_GT(enc, 0);
        ASSERT_EQ(encode_set_up(32000, enc), 0);
        ASSERT_EQ(audio_get_used_rate(), 32000u);
        decode_set_up_then_close(dec, 48000);
        used_before_start = audio_get_used_rate();
        ain_rate = ain_record()->rate;
        frame_rate = aenc_record()->frame_rate;
        ain_start();
        ASSERT_EQ(aenc_wait_started(), 0);
        for (int t = 0; t < 1000; t += 5) {
          while (iavobj_check_avail_desc(enc) > 0) {
            ++frames;
            iavobj_remove_next_frame(enc);
          }
          dly_tsk(5);
        }
        ain_stop();
        EXPECT_EQ(aenc_wait_stopped(), 0);
        while (iavobj_check_avail_desc(enc) > 0) iavobj_remove_next_frame(enc);
        aenc_close();
        EXPECT_EQ(aenc_wait_closed(), 0);
        // Output side set up first (normal playback, decode_mode 0).
        adec_setup_t s{};
        s.codec = AUDIO_CODEC_PCM;
        s.obj = static_cast<UB>(dec);
        s.rate = 44100;
        s.channels = 2;
        adec_setup(&s);
        EXPECT_EQ(adec_wait_stopped(), 0);
        ASSERT_EQ(encode_set_up(48000, enc), 0);
        aenc_close();
        EXPECT_EQ(aenc_wait_closed(), 0);
        used_out = audio_get_used_rate();
        out_rate = aout_record()->output_rate;
        adec_close();
        EXPECT_EQ(adec_wait_closed(), 0);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(ain_rate, 32000u);
  EXPECT_EQ(frame_rate, 32000u);
  EXPECT_EQ(used_before_start, ain_rate) << "the clock at the recording's start";
  EXPECT_GE(frames, 120);
  EXPECT_LE(frames, 145) << "LPCM frames of 240 samples in 1 s at 32 kHz";
  EXPECT_EQ(used_out, out_rate) << "the clock at the clip's start";
}

// A recording runs (LPCM, 960-byte frames) and an encode set-up arrives
// through the mode API (PCM, 4096-byte frames): the audio service refuses
// it ("not stopped"), so the caller must see -1 and the running object
// keep its frame size.
TEST(AudioSetUp, RefusedEncodeSetUpIsNotReportedAsDone) {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = "tone:1000";
  int rc = 99;
  std::uint32_t size_before = 0, size_after = 0;
  fwh::Run r = fwh::boot(
      [&] {
        const int enc = iavobj_create(960 * 64 * 64, 64 * 16);
        ASSERT_GT(enc, 0);
        ASSERT_EQ(encode_set_up(48000, enc), 0);
        ain_start();
        ASSERT_EQ(aenc_wait_started(), 0);
        dly_tsk(50);
        size_before = iavobj_get_audio_frame_size(0);
        audio_enc_setup_t s{};
        s.codec = AUDIO_CODEC_PCM;
        s.rate = 48000;
        s.channels = 2;
        s.obj = static_cast<UW>(enc);
        rc = setup_audio_encode(&s);
        size_after = iavobj_get_audio_frame_size(0);
        dly_tsk(50);
        ain_stop();
        EXPECT_EQ(aenc_wait_stopped(), 0);
        aenc_close();
        EXPECT_EQ(aenc_wait_closed(), 0);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("audio encode set-up refused"), std::string::npos);
  EXPECT_EQ(size_before, 960u);
  EXPECT_NE(rc, 0) << "the refused set-up answered as done";
  EXPECT_EQ(size_after, size_before) << "the running object's frame size";
}
