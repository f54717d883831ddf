// Application 19, the sound recorder: the record key toggles a sound-only
// recording (the middleware's sound recorder, WAV on the card) behind a
// still screen; the recorder's storage results end it.
#include "app/rec_sound.h"

#include "app/app_pattern.h"
#include "app/apps.h"
#include "app/audio.h"
#include "app/card.h"
#include "app/hcm.h"
#include "app/hmsg.h"
#include "app/indicators.h"
#include "app/keys.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "app/status_osd.h"
#include "app/sys_status.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/amp_rec.h"
#include "sys/hmi.h"
#include "sys/printk.h"

namespace {

constexpr UW kStillReady = 7;
constexpr UW kRecordKey2 = 0xfffe0045u;  // the second record key (also shows object 16)
constexpr UW kSoundFlags = 0x70000000u;
constexpr UW kTimerRec = 1, kTimerCardWait = 2;
constexpr UW kBitmapStill = 0x140, kBitmapRecording = 0x143;
constexpr UW kObjIcon = 51, kObjRecTime = 53, kObjStatus = 79, kObjKey = 16;
constexpr UW kStrCardFull = 56;  // "CARD FULL"

app_info_t& self() { return rec_sound_app; }
// Stays true from start_recording until recording_ended, so also while a stop waits for the still
// screen.
bool busy() { return (self().flags & APP_FLAG_BUSY) != 0; }
// Tells the card's state, not the application's: APP_FLAG_READY is a separate flag that
// still_ready sets.
bool ready() { return sys_status.card_ready_state >= 2; }

UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// Asks for the still screen and takes the audio path back to 0. It clears no recording state;
// still_ready does that when kStillReady arrives.
void to_still() {
  AMP_config(STM_PLAY, STM_PHOTO_PLYR);
  app_audio_path_select(0);
}

// The sound recorder records WAV: IMA ADPCM has no encoder in the audio
// service, so the file is 16-bit PCM at the preferred rate, two channels.
void setup_recorder() {
  AMP_rec_setup(5, 0x16);
  static constexpr UW kRates[] = {48000, 44100, 32000, 24000, 22050, 48000, 12000, 11025};
  const W r = pref_get(pref_f::sound_rec_rate);
  // A negative preference or one above 7 falls back to 48000 instead of reading outside the table:
  // 4 gives 22050, 8 gives 48000.
  const UW rate = r >= 0 && r < 8 ? kRates[r] : 48000;
  AMP_rec_cmd_2016_sound(0, 0, static_cast<VP_INT>(rate), 2);
}

// Called from still_ready, whatever asked for the end. The timer is removed here too because an
// end by a storage result does not go through stop_recording. The run mark limits the closing beep
// to a recording that start_recording began.
void recording_ended() {
  app_timer_remove(kTimerRec, rec_sound_rec_timer);
  sys_status.rec_state = 0;
  self().flags &= ~APP_FLAG_BUSY;
  AMP_gobj_set_bitmap(kObjIcon, kBitmapStill);
  AMP_gobj_show(kObjIcon);
  if (self().attr & REC_SOUND_ST_RUN) {
    self().attr &= ~REC_SOUND_ST_RUN;
    app_beep(7);
  }
}

// The timer is added after start_ms and seconds are set, so its first tick already measures this
// run. Once busy is set, the record key asks for a stop instead of a start.
void start_recording() {
  self().attr |= REC_SOUND_ST_RUN;
  app_beep_wait(6);
  app_audio_path_select(1);
  // The microphone's input selection powers the converter the file hears.
  app_set_audio_in_channel();
  printk("START sound recording");
  app_set_indicator(0x0b);
  self().flags |= APP_FLAG_BUSY;
  sys_status.rec_state = 3;
  AMP_config(9, kSoundFlags);
  // fresh_start puts 0 here and the playback message wants 4, so application 24 opens only after a
  // recording was started.
  rec_sound_ctx.kind = 4;
  sys_status.lcd_off_counter = 0x18;
  rec_sound_ctx.start_ms = now_ms();
  rec_sound_ctx.seconds = 0;
  app_timer_add(kTimerRec, rec_sound_rec_timer);
  app_osd_set_rec_time(0);
  AMP_gobj_hide(kObjRecTime);
  AMP_gobj_set_bitmap(kObjIcon, kBitmapRecording);
  AMP_gobj_show(kObjIcon);
}

void stop_recording() {
  if (self().attr & REC_SOUND_FLAG_CARD_ERR) {
    app_osd_show_card_status();
    self().attr &= ~REC_SOUND_FLAG_CARD_ERR;
    return;
  }
  printk("STOP sound recording");
  // Only requests the end: busy stays set and the closing beep waits until still_ready runs
  // recording_ended.
  to_still();
  app_timer_remove(kTimerRec, rec_sound_rec_timer);
}

void record_key(UW msg) {
  if (!ready()) return;
  if (msg == kRecordKey2) AMP_gobj_show(kObjKey);
  // 0 lets the key toggle the recording, -4 shows the card-full text and asks for the still
  // screen, and other results do nothing more.
  const INT check = app_card_enc_check(1);
  AMP_dmf_cmd_84(2, 0);
  if (check == 0) {
    if (busy()) stop_recording();
    else start_recording();
    return;
  }
  if (check == -4) {
    app_beep(4);
    AMP_gobj_set_string(kObjStatus, kStrCardFull);
    AMP_gobj_show(kObjStatus);
    to_still();
  }
}

// A storage result of the recorder while recording: the recording ends.
void storage_result(UW msg) {
  if (!busy()) return;
  switch (msg) {
    case 0x40060003u: printk("REC: RUNOUT STORAGE"); app_status_msg_show(8, 2); break;
    case 0x40060004u: printk("REC: RUNOUT MEMORY"); app_status_msg_show(8, 2); break;
    case 0x4006000au: printk("REC: RUNOUT FILE_LIMIT"); app_status_msg_show(3, 1); break;
    case 0x40060011u: printk("REC: RUNOUT FILE_LIMIT"); app_status_msg_show(4, 1); break;
    case 0x40060009u: app_set_indicator(0x0f); return;
    default: return;
  }
  app_beep(4);
  to_still();
}

// While the application is not ready, the arrival marks it ready and closes no recording. A later
// one while busy is the end of a recording, whose state is cleared before held requests are
// handled.
void still_ready() {
  app_log_time("sound recorder still screen ready");
  if (!(self().flags & APP_FLAG_READY)) {
    self().flags |= APP_FLAG_READY;
  } else if (busy()) {
    if (self().attr & REC_SOUND_FLAG_CARD_ERR) app_osd_show_card_status();
    app_osd_show_remain_time();
    recording_ended();
    app_handle_pending_requests();
  }
  app_set_indicator(5);
  if (ready()) app_run_pending_jobs();
  else app_osd_show_card_status();
}

INT dispatch(UW msg) {
  switch (msg) {
    case kStillReady: still_ready(); return 0;
    case HMSG_USER_RECORD:
    case kRecordKey2: record_key(msg); return 0;
    // Counterpart of kRecordKey2, which showed object 16: while rec_state is 3 it hides the object
    // and posts the record message through the queue. With the lcd_off preference at 1 it sends
    // the power message instead.
    case 0xfffea045u:
      if (pref_get(pref_f::lcd_off) == 1) hmi_send_msg(HMSG_USER_POWER);
      else if (sys_status.rec_state == 3) {
        AMP_gobj_hide(kObjKey);
        hmi_send_msg(HMSG_USER_RECORD);
      }
      return 0;
    case 0xfffe0003u:
      if (ready() && !busy() && AMP_dmf_cmd_1d(1) > 0 && rec_sound_ctx.kind == 4) {
        sys_status.thumb_play_type = 4;
        app_request(24);
      }
      return 0;
    case HMSG_USER_MENU:
      if (!busy() && ready()) app_request(3);
      return 0;
    case HMSG_USER_DOWN: return 0;
    case 0x40060003u:
    case 0x40060004u:
    case 0x4006000au:
    case 0x40060011u:
    case 0x40060009u: storage_result(msg); return 0;
    case 0xf0020001u:
      if (busy()) {
        to_still();
        app_set_indicator(5);
      }
      return 0;
    case 0xf0010001u:
    case 0xf0020004u:
      app_status_blink_stop();
      if (busy()) {
        self().attr |= REC_SOUND_FLAG_CARD_ERR;
        app_audio_path_select(0);
        app_set_indicator(5);
        app_osd_show_card_status();
        AMP_config(STM_PLAY, 0x20100000u);
      }
      app_set_indicator(0x0e);
      sys_status.lcd_off_counter = 0xff;
      app_audio_path_select(0);
      return 0;
    case 0x4006000du:
      AMP_gobj_hide(4);
      AMP_gobj_hide(5);
      AMP_gobj_reset_osd();
      app_timer_add(kTimerCardWait, rec_sound_card_wait_tick);
      return 0;
    case 0x4006000eu:
      // State 2 satisfies ready(), so the record, menu and playback messages are no longer turned
      // away for want of a card.
      sys_status.card_ready_state = 2;
      app_timer_remove(kTimerCardWait, rec_sound_card_wait_tick);
      app_set_indicator(2);
      app_run_pending_jobs();
      return 0;
    case 0x00120001u:
      // Until the application is ready the message waits in the single pending_msg, where a later
      // one takes its place.
      if (self().flags & APP_FLAG_READY) rec_sound_plug_event(msg);
      else sys_status.pending_msg = msg;
      return 0;
    default: return -1;
  }
}

INT first_start() {
  setup_recorder();
  return 0;
}

INT fresh_start() {
  AMP_play_ctrl(0x130, 0);
  AMP_config(STM_PLAY, STM_PHOTO_PLYR);
  pref_set(pref_f::mode, 6);
  rec_sound_ctx.kind = 0;
  sys_status.lcd_off_counter = 0xff;
  AMP_gobj_set_bitmap(kObjIcon, kBitmapStill);
  AMP_gobj_show(kObjIcon);
  app_battery_sample();
  // A ready card gets its status shown. Otherwise, if app_card_act() is above 0, object 4 blinks
  // until message 0x4006000e removes the timer.
  if (ready()) app_osd_show_card_status();
  else if (app_card_act() > 0) app_timer_add(kTimerCardWait, rec_sound_card_wait_tick);
  app_audio_path_select(0);
  return 0;
}

const app_pattern_t kPattern = {&rec_sound_app, "Recorder sound", first_start, fresh_start, nullptr,
                                APP_PATTERN_NO_CONFIG, 0, 0, nullptr, 0, nullptr, nullptr, dispatch};

}  // namespace

app_info_t rec_sound_app = {19, 1, 0, 0, 0, 0, 0, rec_sound_on_message, app_request, rec_sound_start, rec_sound_stop};
rec_sound_ctx_t rec_sound_ctx;

INT rec_sound_on_message(UW msg) { return app_pattern_on_message(&kPattern, msg); }

INT rec_sound_start(void) {
  printk("rec_sound_start");
  return app_pattern_start(&kPattern);
}

INT rec_sound_stop(void) {
  AMP_gobj_hide_all();
  // Both timers must go with the application: a card wait that never finished would keep showing
  // and hiding object 4 over whatever runs next, and the other would keep writing the record time.
  app_timer_remove(kTimerRec, rec_sound_rec_timer);
  app_timer_remove(kTimerCardWait, rec_sound_card_wait_tick);
  AMP_gobj_reset_osd();
  return app_pattern_stop(&kPattern);
}

INT rec_sound_rec_timer(INT event) {
  if (event != 1) return 0;
  // Taken from the clock rather than counted, so a late or lost tick costs no time. The unsigned
  // difference also survives a clock wrap: start 0xffffff00 and now 0x300 give 1024 ms, so 1
  // second.
  rec_sound_ctx.seconds = (now_ms() - rec_sound_ctx.start_ms) / 1000;
  app_osd_set_rec_time(rec_sound_ctx.seconds);
  return 0;
}

INT rec_sound_card_wait_tick(INT event) {
  if (event != 1) return 0;
  ++rec_sound_ctx.blink_count;
  if (rec_sound_ctx.blink_count & 1) AMP_gobj_show(4);
  else AMP_gobj_hide(4);
  return 0;
}

INT rec_sound_plug_event(UW msg) {
  printk("rec_sound_plug_event 0x%x", static_cast<unsigned>(msg));
  app_audio_route_update();
  return 0;
}
