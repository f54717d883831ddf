// Sound services, read where they arrive: the beep the audio output plays,
// the codec volume, the input flags and output route the audio middleware
// gets, the DAC and ADC of the board's codec, the sound recorder's audio
// record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/audio.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "audio/adda.h"
#include "audio/api.h"
#include "audio/audio.h"
#include "audio/beep.h"
#include "mw/amp_rec.h"
#include "mw/registry.h"
#include "board/board.h"
#include "card_insert.h"
#include "mw/pending.h"
#include "svc_card.h"
#include "svc_fixture.h"

namespace {

board::Tlv320aic31& codec() { return fwh::board().codec(); }

// Whether the left DAC was muted by a write since the events were cleared.
bool dac_was_muted() {
  for (const auto& e : codec().events())
    if (e.kind == board::Tlv320aic31::Event::Write && e.reg == 43 && (e.value & 0x80)) return true;
  return false;
}

struct Seen {
  std::string who;
  VP_INT p1, p2;
  std::vector<VP_INT> rec;  // the four words of a recorder audio record
};
std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}
// The beeps the audio service was asked for since the test began.
std::vector<audio_beep_call_t> beeps() {
  std::vector<audio_beep_call_t> v(64);
  v.resize(std::min(audio_beep_calls(v.data(), 64), 64u));
  return v;
}

int hook(const mw_pending_call_t* c, int* answer) {
  static const char* const kAudio[] = {"mw_audio_set_output", "mw_audio_set_volume", "audio_cmd_done_signal"};
  for (const char* w : kAudio)
    if (std::strcmp(c->who, w) == 0) seen().push_back({w, c->p1, c->p2, {}});
  if (std::strcmp(c->who, "recorder") == 0 && c->cmd == 0xba002016u) {
    const auto* r = reinterpret_cast<const VP_INT*>(c->p2);
    seen().push_back({"audio record", c->p1, 0, {r[0], r[1], r[2], r[3]}});
  }
  (void)answer;
  return 0;
}

std::vector<std::string> who() {
  std::vector<std::string> v;
  for (const Seen& s : seen()) v.push_back(s.who);
  return v;
}

fwh::Run in_firmware(const std::function<void()>& body) {
  return svc::in_firmware(
      [&] {
        seen().clear();
        audio_beep_calls_clear();
        body();
      },
      hook);
}

TEST(AudioServices, BeepBySettingAndOutput) {
  // The service refuses a beep number it has no beep for; the middleware
  // passes the low byte of the number.
  struct Case {
    W beep;
    UW id;
    INT want;
    bool asked;
    int type;
  } cases[] = {{1, 3, 0, true, 3}, {0, 3, 0, false, 0}, {1, 31, 0, true, 31}, {1, 32, -1, true, 32},
               {1, 0x103, 0, true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    in_firmware([&c] {
      pref_set(pref_f::beep, c.beep);
      EXPECT_EQ(app_beep(c.id), c.want);
      const auto b = beeps();
      if (!c.asked) {
        EXPECT_TRUE(b.empty());
      } else {
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].type, c.type);
        EXPECT_EQ(b[0].level, 100);
        EXPECT_EQ(b[0].answer, c.want);
      }
    });
  }
}

// Waiting for a beep is bounded: 500 polls of 10 ms, then the message; the
// command-done event is signalled either way.
TEST(AudioServices, BeepWaitIsBounded) {
  fwh::Run r = in_firmware([] {
    // The audio service's command-done event, as its waiters see it.
    const ID flag = audio_get_ctrl()->event_flag;
    ASSERT_GT(flag, 0) << "the audio service is not running";
    auto done = [flag] {
      T_RFLG f{};
      return ref_flg(flag, &f) == E_OK && (f.flgptn & AUDIO_EV_CMD_DONE) != 0;
    };
    // A beep that never ends: the audio service's end-of-beep query cannot
    // take the beep semaphore and answers -1 after its 1 ms wait.
    const ID sem = audio_get_ctrl()->beep_sem;
    ASSERT_EQ(twai_sem(sem, 1), E_OK);
    audio_cmd_done_clear();
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(app_beep_wait(1), 0);
    get_tim(&t1);
    sig_sem(sem);
    // Virtual time: 500 polls of 1 ms with 499 waits of 10 ms between them.
    EXPECT_GE(t1.ltime - t0.ltime, 5490u);
    EXPECT_LE(t1.ltime - t0.ltime, 5600u);
    EXPECT_EQ(beeps().size(), 1u);
    EXPECT_TRUE(done());
    audio_beep_calls_clear();
    audio_cmd_done_clear();
    EXPECT_EQ(app_beep_wait(1), 0);
    EXPECT_EQ(beeps().size(), 1u);
    EXPECT_TRUE(done());
  });
  const std::string msg = "mw_wait_beep_done(): Cannot wait beep done!!";
  const auto first = r.console.find(msg);
  ASSERT_NE(first, std::string::npos) << r.console;
  EXPECT_EQ(r.console.find(msg, first + 1), std::string::npos) << "once, for the busy beep only";
}

TEST(AudioServices, SpeakerVolumeIsClampedAtEveryUse) {
  struct Case {
    UW level;
    W stored;
    VP_INT codec;
  } cases[] = {{0, 0, 0}, {1, 1, 79}, {2, 2, 103}, {3, 3, 127}, {7, 3, 127}, {0xffffffffu, 3, 127}};
  for (const Case& c : cases) {
    in_firmware([&c] {
      EXPECT_EQ(app_set_speaker_volume(c.level), 0);
      EXPECT_EQ(pref_get(pref_f::volume), c.stored) << c.level;
      ASSERT_EQ(seen().size(), 1u);
      EXPECT_EQ(seen()[0].p1, c.codec) << c.level;
    });
  }
}

// The route by the plugs; outside a recording the DAC is muted around the
// route change, while recording the route waits and the input is chosen again
// unless HDMI or the TV line is plugged.
TEST(AudioServices, OutputRouteByPlugs) {
  struct Case {
    const char* name;
    UB hdmi, vout, hdmi_kind, cs, aux, ext, ext_kind;
    VP_INT route;
  } cases[] = {
      {"nothing", 0, 0, 0, 0, 0, 0, 0, 1},         {"HDMI kind 1", 1, 2, 1, 0, 0, 0, 0, 8},
      {"HDMI kind 2", 1, 2, 2, 0, 0, 0, 0, 1},     {"HDMI not the output", 1, 0, 1, 0, 0, 0, 0, 1},
      {"HDMI beats TV line", 1, 2, 2, 1, 0, 0, 0, 1}, {"TV line", 0, 1, 0, 1, 0, 0, 0, 4},
      {"ext kind 0", 0, 0, 0, 0, 0, 1, 0, 4},      {"aux", 0, 0, 0, 0, 1, 0, 0, 2},
      {"ext kind 2", 0, 0, 0, 0, 0, 1, 2, 2},      {"ext kind 1", 0, 0, 0, 0, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_firmware([&c] {
      sys_status.hdmi_plugin_flag = c.hdmi;
      sys_status.vout = c.vout;
      sys_status.hdmi_kind = c.hdmi_kind;
      sys_status.cs_plugin_flag = c.cs;
      sys_status.aux_plugin_flag = c.aux;
      sys_status.ext_plugin_flag = c.ext;
      sys_status.ext_plugin_kind = c.ext_kind;
      sys_status.rec_state = 1;
      sys_status.audio_route_pending = 9;
      codec().clear_events();
      EXPECT_EQ(app_audio_route_update(), 0);
      ASSERT_EQ(who(), (std::vector<std::string>{"mw_audio_set_output"}));
      EXPECT_EQ(seen()[0].p1, c.route);
      EXPECT_EQ(sys_status.audio_route_pending, 0);
      EXPECT_TRUE(dac_was_muted()) << "muted around the change";
      EXPECT_FALSE(codec().dac_muted(0));
      EXPECT_FALSE(codec().dac_muted(1));

      seen().clear();
      codec().clear_events();
      tlv320aic31_get_input()->mask = 0;
      sys_status.rec_state = 3;
      app_audio_route_update();
      EXPECT_EQ(sys_status.audio_route_pending, c.route);
      EXPECT_TRUE(who().empty());
      // Only the microphone is chosen again, on the codec itself.
      const bool reselect = c.hdmi != 1 && c.cs != 1;
      EXPECT_EQ(tlv320aic31_get_input()->mask, reselect ? 1 : 0);
    });
  }
}

TEST(AudioServices, InputFlags) {
  struct Case {
    UW app;
    UB avin, mic2, adc_mute;
    VP_INT flags;
  } cases[] = {{17, 0, 0, 0, 1}, {17, 1, 0, 1, 1}, {18, 1, 0, 0, 3}, {18, 0, 0, 0, 1},
               {18, 1, 1, 1, 7}, {16, 0, 1, 0, 5}};
  for (const Case& c : cases) {
    in_firmware([&c] {
      app_cur_id = c.app;
      sys_status.avin_plugin_flag = c.avin;
      sys_status.jack10_flag = c.mic2;
      sys_status.adc_mute = c.adc_mute;
      aud_adda_init();
      aud_adda_set_record_path();
      aud_adda_set_input_gain(0x10);  // input A at 0 dB
      codec().clear_events();
      EXPECT_EQ(app_set_audio_in_channel(), 0);
      app_cur_id = 0;
      // The codec gets the flags as its input mask, with the DAC muted
      // across the switch and unmuted after.
      EXPECT_EQ(tlv320aic31_get_input()->mask, c.flags);
      EXPECT_TRUE(dac_was_muted());
      EXPECT_FALSE(codec().dac_muted(0));
      // The ADC follows the microphone mute.
      EXPECT_EQ(codec().adc_on(0), c.adc_mute == 0);
    });
  }
}

// The sound recorder's audio record {codec, mode, rate, 2 channels} on the
// sound recorder's pipeline.
TEST(AudioServices, SoundRecorderFormatAndRate) {
  struct Case {
    W format, rate;
    VP_INT codec, mode, hz;
  } cases[] = {{1, 1, 0x20, 1, 44100}, {2, 2, 0x20, 2, 32000}, {0, 3, 0x60, 0, 24000}, {3, 4, 0x60, 0, 22050},
               {1, 5, 0x20, 1, 48000}, {1, 6, 0x20, 1, 12000}, {2, 7, 0x20, 2, 11025}, {2, 0, 0x20, 2, 48000}};
  for (const Case& c : cases) {
    in_firmware([&c] {
      pref_set(pref_f::sound_rec_format, c.format);
      pref_set(pref_f::sound_rec_rate, c.rate);
      EXPECT_EQ(app_rec_setup_sound(), 0);
      ASSERT_EQ(seen().size(), 1u);
      EXPECT_EQ(seen()[0].p1, amp_ids.rec_sound);
      EXPECT_EQ(seen()[0].rec, (std::vector<VP_INT>{c.codec, c.mode, c.hz, 2}));
    });
  }
}

// A PCM WAV file of 0.1 s of silence, 16-bit stereo at 48 kHz.
std::string wav_file() {
  const std::uint32_t data = 4800 * 4;
  std::string f = "RIFF";
  auto le = [&f](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le(36 + data, 4);
  f += "WAVEfmt ";
  le(16, 4), le(1, 2), le(2, 2), le(48000, 4), le(48000 * 4, 4), le(4, 2), le(16, 2);
  f += "data";
  le(data, 4);
  return f + std::string(data, '\0');
}

// The media information of files on a card decides: a sound file a format
// reads passes unless its extension is exactly pcm; a missing file, one no
// format reads and one without a name do not.
TEST(AudioServices, PcmFileCheck) {
  const std::string wav = wav_file();
  const std::string img = svc::make_card("pcm_check", 0, 0x06, 2,
                                         {{"A.WAV", wav}, {"A.PCM.WAV", wav}, {"A.WAV.PCM", wav}, {"A.PCM", wav},
                                          {"BAD.WAV", "no sound here"}, {"PCM", wav}},
                                         "32M", 16);
  struct Case {
    const char16_t* path;
    INT want;
  };
  const Case cases[] = {
      {u"D:\\A.WAV", 0},      {u"D:\\a.wav", 0},   {u"D:\\A.PCM.WAV", 0}, {u"D:\\a.wav.pcm", -1},
      {u"D:\\A.PCM", -1},     {u"D:\\PCM", -1},    {u"D:\\BAD.WAV", -1},  {u"D:\\NONE.WAV", -1},
  };
  svc::on_card([&] {
    svc::insert_scanned(img);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)).c_str());
      EXPECT_EQ(app_check_pcm_file(c.path), c.want);
    }
    EXPECT_EQ(app_check_pcm_file(nullptr), -1);
  });
}

// The byte is saved before the system command resets the camera: the next
// start reads it from the NAND.
TEST(AudioServices, SkipPowerKeyIsSavedBeforeTheReset) {
  const auto chip = fwcard::chip_with_drive_g();
  fwh::Options o;
  o.bootopt = "app=disable";
  o.nand = chip;
  const fwh::Run first = fwh::boot(
      [] {
        pref_load();
        pref_set(pref_f::skip_power_key, 0);
        ASSERT_EQ(pref_save(), 0);
        app_set_skip_power_key();
        ADD_FAILURE() << "the system command resets the camera";
      },
      o);
  EXPECT_EQ(first.why, sim::StopReason::Reset) << first.detail;
  W after = -1;
  const fwh::Run second = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        after = pref_get(pref_f::skip_power_key);
      },
      o);
  EXPECT_TRUE(second.body_finished) << second.detail;
  EXPECT_EQ(after, 1);
}

}  // namespace

// The input device for sound measurement on the board's microphone: on, it
// captures and measures the tone's level; a second on changes nothing; off,
// it is closed; on again (the level meter after a recording), it captures
// again, no more blocks than the time could fill. The measurement asked for
// without a running encoder waits its bounded time and says so.
TEST(AudioServices, InputDeviceSwitchAndNoiseMeasure) {
  UB running = 0xff, again = 0xff, closed = 0xff, reopened = 0xff;
  int levels[2] = {99, 99}, levels2[2] = {99, 99};
  UW captured = 0, block = 0;
  UB open_flags[4] = {9, 9, 9, 9};
  fwh::Options o;
  o.bootopt = "app=disable";
  o.mic = "tone:1000";
  fwh::Run r = fwh::boot(
      [&] {
        aud_adda_set_input_gain(0x17);
        aud_adda_set_input(1);
        aud_adda_set_adc_mute(0);
        sys_status.audio_dev_open = 0;
        EXPECT_EQ(app_audio_dev_switch(1, 0), 0);
        open_flags[0] = sys_status.audio_dev_open;
        dly_tsk(200);
        ain_get_state(&running);
        ain_get_levels_db(levels, 2);
        EXPECT_EQ(app_audio_dev_switch(1, 0), 0);
        ain_get_state(&again);
        open_flags[1] = sys_status.audio_dev_open;
        EXPECT_EQ(app_audio_dev_switch(0, 0), 0);
        ain_get_state(&closed);
        open_flags[2] = sys_status.audio_dev_open;
        EXPECT_EQ(app_audio_dev_switch(0, 0), 0);
        open_flags[3] = sys_status.audio_dev_open;
        EXPECT_EQ(app_audio_dev_switch(1, 0), 0);
        dly_tsk(200);
        ain_get_state(&reopened);
        ain_get_levels_db(levels2, 2);
        captured = ain_record()->captured;
        block = ain_record()->block;
        EXPECT_EQ(app_audio_dev_switch(0, 0), 0);
        fwh::drain_log();
        EXPECT_EQ(fwh::console().find("error command!!!"), std::string::npos);
        EXPECT_EQ(app_ain_noise_measure(1, 0), 0);
        EXPECT_EQ(app_ain_noise_measure(0, 0), 0);
        fwh::drain_log();
      },
      o);
  EXPECT_TRUE(r.body_finished) << r.detail;
  EXPECT_EQ(running, 2);
  EXPECT_EQ(again, 2);
  EXPECT_EQ(closed, AUDIO_ST_CLOSED);
  EXPECT_EQ(std::vector<UB>(open_flags, open_flags + 4), (std::vector<UB>{1, 1, 0, 0}));
  EXPECT_EQ(reopened, 2);
  ASSERT_GT(block, 0u);
  EXPECT_GE(captured, 5u);
  EXPECT_LE(captured, 48000u / 5 / block + 2);
  for (int c = 0; c < 2; ++c) {
    EXPECT_LE(levels[c], 0) << c;
    EXPECT_GE(levels[c], -20) << c;
    EXPECT_LE(levels2[c], 0) << c;
    EXPECT_GE(levels2[c], -20) << c;
  }
  EXPECT_NE(r.console.find("error command!!!"), std::string::npos);
}
