/*
 * Chooses the audio output and input from the plug flags in sys_status and hands the result to the
 * middleware, next to helpers for beeps, volume, mutes and the recording format. A new output
 * route is applied at once, except in rec_state 3, where it is only noted in audio_route_pending.
 * Direct calls to the codec and the audio input are made only when codec_running() holds;
 * otherwise those steps are skipped and the caller still gets a normal result.
 */
#include <array>
#include <string_view>

#include "app/app.h"
#include "app/audio.h"
#include "app/pref.h"
#include "app/sys_status.h"
#include "audio/adda.h"
#include "audio/api.h"
#include "kernel/itron.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "mw/amp_usb.h"
#include "mw/deps.h"
#include "mw/pending.h"
#include "mw/util.h"
#include "sys/bsp.h"
#include "sys/i2s.h"
#include "sys/printk.h"

namespace {

// Indexed by the stored level 0 to 3; level 0 is silent.
constexpr std::array<UW, 4> kSpeakerVolume{0, 79, 103, 127};
constexpr int kBeepPolls = 500;

bool beeps_on() { return pref_get(pref_f::beep) != 0; }

// The codec chip is driven only while the audio services run (they own its
// lock); with audio disabled it is left as the board powered it.
bool codec_running() { return audio_adda_flag_id() > 0; }

struct SoundFormat {
  UW container, codec, mode;
};

SoundFormat sound_format(W f) {
  if (f == 1) return {10, 0x20, 1};
  if (f == 2) return {8, 0x20, 2};
  return {0x16, 0x60, 0};
}

// Values without a case, 0 included, record at 48000.
UW sound_rate(W r) {
  switch (r) {
    case 1: return 44100;
    case 2: return 32000;
    case 3: return 24000;
    case 4: return 22050;
    case 6: return 12000;
    case 7: return 11025;
    default: return 48000;
  }
}

// HDMI is tested first and shuts out the other plugs: with HDMI in but vout not 2, the route stays
// 1 even if aux is plugged. The result is never 0. Route 4 also sets an indicator, so the call has
// a side effect.
UW output_route() {
  UW route = 1;
  if (sys_status.hdmi_plugin_flag == 1) {
    if (sys_status.vout == 2 && sys_status.hdmi_kind == 1) route = 8;
  } else if (sys_status.cs_plugin_flag == 1 || (sys_status.ext_plugin_flag == 1 && sys_status.ext_plugin_kind == 0)) {
    route = 4;
    bsp_set_indicator(27, 0);
  } else if (sys_status.aux_plugin_flag == 1 || (sys_status.ext_plugin_flag == 1 && sys_status.ext_plugin_kind == 2)) {
    route = 2;
  }
  return route;
}

}  // namespace

INT app_beep(UW id) {
  if (!beeps_on()) return 0;
  return mw_play_beep(id) < 0 ? -1 : 0;
}

INT app_beep_wait(UW id) {
  if (!beeps_on()) return 0;
  if (mw_play_beep(id) >= 0) {
    // polls reaches kBeepPolls only if the beep is still unfinished after the last check, so the
    // message below means a real timeout.
    int polls = 0;
    while (audio_beep_wait_finish() != 0 && ++polls < kBeepPolls) dly_tsk(10);
    if (polls >= kBeepPolls) printk("mw_wait_beep_done(): Cannot wait beep done!!");
  }
  // Sent whether the beep finished, timed out or could not start.
  audio_cmd_done_signal();
  return 0;
}

INT app_set_speaker_volume(UW level) {
  // Clamps before storing, so the saved preference is a valid table index too: level 7 is saved as
  // 3 and plays at 127.
  const UW l = level > 2 ? 3 : level;
  pref_set(pref_f::volume, static_cast<W>(l));
  mw_audio_set_volume(kSpeakerVolume[l]);
  return 0;
}

INT app_set_ain_volume(UW volume) {
  mw_audio_set_ain_volume(volume);
  return 0;
}

namespace {
INT select_input() {
  printk("<app_set_audio_in_channel>avin_plugin_flag=%d,mic2_plugin_flag=%d", sys_status.avin_plugin_flag,
         sys_status.jack10_flag);
  // Bit 0 is always set, bit 1 needs application 18 with AV-in plugged, and bit 2 follows
  // jack10_flag. All three together give 7.
  UW flags = 1;
  if (app_cur_id == 18 && sys_status.avin_plugin_flag == 1) flags = 3;
  if (sys_status.jack10_flag == 1) flags += 4;
  if (codec_running()) aud_adda_set_adc_mute(sys_status.adc_mute);
  return mw_audio_set_input(flags);
}
}  // namespace

INT app_set_audio_in_channel(void) {
  select_input();
  return 0;
}

INT app_audio_route_update(void) {
  const UW route = output_route();
  // In state 3 the output is left alone and the route is kept for later. The input is selected
  // again unless HDMI or cs is plugged.
  if (sys_status.rec_state != 3) {
    sys_status.audio_route_pending = 0;
    // The DAC stays muted while the output is switched.
    if (codec_running()) aud_adda_dac_mute();
    mw_audio_set_output(route);
    if (codec_running()) aud_adda_dac_unmute();
    return 0;
  }
  INT r = 0;
  if (sys_status.hdmi_plugin_flag != 1 && sys_status.cs_plugin_flag != 1) r = select_input();
  // Routes are 1, 2, 4 or 8, so a nonzero value means a change is waiting.
  sys_status.audio_route_pending = static_cast<UB>(route);
  return r;
}

INT app_audio_path_select(UW record) {
  if (!codec_running()) return 0;
  if (record) aud_adda_set_record_path();
  else aud_adda_set_playback_path();
  return 0;
}

namespace {
void wait_failed(int r) {
  if (r != 0) printk("error command!!!");
}
}  // namespace

// The measurement's parameter has no counterpart in the audio input: it
// measures every channel it captures.
INT app_audio_dev_switch(UW on, UW /*param*/) {
  if (!codec_running()) return 0;
  // audio_dev_open makes repeated calls harmless: a second on or off does nothing. Closing waits
  // for the stop to complete, and a failed wait is only logged.
  if (!on && sys_status.audio_dev_open == 1) {
    ain_noise_measure_off();
    ain_stop();
    wait_failed(ain_wait_stopped());
    ain_close();
    sys_status.audio_dev_open = 0;
  } else if (on && sys_status.audio_dev_open == 0) {
    const ain_capture_cfg_t cfg{AUDIO_CODEC_LPCM, 48000, 0, 0};
    ain_open_capture(&cfg);
    wait_failed(ain_wait_stopped());  // opened: stopped, ready to start
    ain_start_capture();
    ain_noise_measure_on();
    sys_status.audio_dev_open = 1;
  }
  return 0;
}

INT app_ain_noise_measure(UW on, UW /*param*/) {
  if (!codec_running()) return 0;
  if (!on) {
    ain_noise_measure_off();
    return 0;
  }
  // Measuring starts after the wait for the encoder. Unlike app_audio_dev_switch, this neither
  // opens nor closes the input.
  wait_failed(aenc_wait_started());
  ain_noise_measure_on();
  return 0;
}

INT app_rec_setup_sound(void) {
  // Format 1 with rate 2, for example, sends container 10, then codec 0x20, mode 1 and 32000.
  const SoundFormat f = sound_format(pref_get(pref_f::sound_rec_format));
  AMP_rec_setup(5, f.container);
  AMP_rec_cmd_2016_sound(static_cast<VP_INT>(f.codec), static_cast<VP_INT>(f.mode),
                         static_cast<VP_INT>(sound_rate(pref_get(pref_f::sound_rec_rate))), 2);
  return 0;
}

INT app_audio_dac_mute(UW mute) {
  if (!codec_running()) return 0;
  if (mute) aud_adda_dac_mute();
  else aud_adda_dac_unmute();
  return 0;
}

INT app_audio_adc_mute(UW mute) {
  if (codec_running()) aud_adda_set_adc_mute(static_cast<UB>(mute));
  return 0;
}

INT app_check_pcm_file(const char16_t* path) {
  media_info_t info{};
  if (path == nullptr || AMP_get_media_info(path, &info) != 0) return -1;
  // Raw PCM has no header to play from; the compare is exact (lower case).
  const std::u16string_view p(path);
  const std::size_t dot = p.rfind(u'.');
  // "a.pcm" gives -1, while "a.PCM" and a name without a dot give 0.
  return dot != std::u16string_view::npos && p.substr(dot + 1) == u"pcm" ? -1 : 0;
}

INT app_set_skip_power_key(void) {
  pref_set(pref_f::skip_power_key, 1);
  // The command below is sent even if saving fails; the caller learns of the failure from the
  // result.
  const INT r = pref_save();
  AMP_sys_cmd_33();
  return r;
}
