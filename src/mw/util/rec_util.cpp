// Middleware services of the recorder's neighbourhood: drive sync with a
// notice or a reset, the firmware update from a card file, the sensor's
// encode size, the waits for the beep and the microphone's input selection.
#include <array>

#include "audio/adda.h"
#include "audio/audio.h"
#include "audio/dec.h"
#include "audio/spdif.h"
#include "audio/pll.h"

#include "mw/amp_img.h"
#include "mw/async_op.h"
#include "mw/deps.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "storage/ff.h"
#include "storage/fwprog.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kDone = 0x40060000u;
constexpr std::uint32_t kFailed = 0x40060001u;
constexpr int kBeepPolls = 500;

// Every drive's data on its medium, then 100 ms for the cards to settle.
void sync_drives() {
  int r = AMP_system_cmd(0xb0000081u, 0, 0);
  if (r < 0) printk("mw_sync_drives: drive sync failed %d", r);
  dly_tsk(100);
}

// The calling task's file-API path mode for a scope.
class TaskPathMode {
 public:
  explicit TaskPathMode(int mode) : saved_(ff_get_task_mode()) { ff_set_own_task_mode(mode); }
  ~TaskPathMode() { ff_set_own_task_mode(saved_); }
  TaskPathMode(const TaskPathMode&) = delete;
  TaskPathMode& operator=(const TaskPathMode&) = delete;

 private:
  int saved_;
};

}  // namespace

int mw_sync_drives_and_notify(void) {
  sync_drives();
  mw_async_op_post_result(kDone);
  return 0;
}

int mw_sync_drives_and_reset(void) {
  sync_drives();
  rct_soft_reset();
  return 0;
}

int mw_firmware_update(std::uint32_t mode, const char16_t* path) {
  // The file API and the update take 8-bit names: the wide path is converted
  // first, and the task (UTF-16 like every middleware task) reads 8-bit names
  // while it updates.
  const TaskPathMode narrow(0);
  std::array<char, 256> name{};
  ff_stat_t st{};
  int r = path != nullptr && ff_wcs_to_romfs(reinterpret_cast<const UH*>(path), name.data(), name.size()) >= 0
              ? ff_stat(name.data(), &st)
              : -1;
  if (r >= 0) r = fw_update_from_file(name.data(), nullptr, nullptr);
  (void)mode;  // the storage update takes no mode
  if (r > 0) {
    printk("mw_firmware_update: non handdle state!!(rval=%d)", r);
    return r;
  }
  mw_async_op_post_result(r == 0 ? kDone : kFailed);
  return r;
}

int mw_get_sensor_encode_size(std::uint16_t* width, std::uint16_t* height) {
  img_vig_window_t rec{};
  int r = mw_simgmgr_cmd(0xb6000812u, reinterpret_cast<VP_INT>(&rec), 0);
  if (r < 0) return r;
  mw_sensor_encode_size(rec.pipeline_mode, rec.window_width, rec.window_height, get_core_freq(), width, height);
  return 0;
}

int mw_wait_beep_done(void) {
  for (int n = 0; audio_beep_wait_finish() != 0; ++n) {
    if (n + 1 >= kBeepPolls) {
      printk("mw_wait_beep_done(): Cannot wait beep done!!");
      break;
    }
    dly_tsk(10);
  }
  return 0;
}

int mw_wait_beep_done_release(void) {
  mw_wait_beep_done();
  mw_beep_release();
  return 0;
}

int mw_audio_pll_reset(void) {
  mw_wait_beep_done();
  mw_audio_set_pll(0);
  mw_beep_release();
  return 0;
}

int mw_beep_release(void) {
  audio_cmd_done_signal();
  return 0;
}

int mw_play_beep(std::uint32_t id) { return audio_beep_play(static_cast<int>(id & 0xff), 100); }

// The codec's analogue bypass (line in straight to the output).
int mw_audio_set_bypass(int flag) {
  if (!audio_service_running()) return 0;  // audio=disable: the codec is left alone
  if (flag != 0) aud_adda_bypass_on();
  else aud_adda_bypass_off();
  return 0;
}

// The AMP layer's on/off audio switches (argument non-zero: on with it,
// zero: off): this board's codec has nothing behind them, but each still
// takes and gives back the codec's lock so that it waits for a register
// sequence under way, as every codec request does.
namespace {
int audio_switch() {
  if (audio_service_running()) aud_adda_locked(nullptr);
  return 0;
}
}  // namespace
int mw_audio_switch_1(int) { return audio_switch(); }
int mw_audio_switch_2(int) { return audio_switch(); }
int mw_audio_switch_3(int) { return audio_switch(); }
int mw_audio_switch_4(int) { return audio_switch(); }

// The three forwards to the audio service: the digital receiver's state
// (printed by the service), the output's start and its stop. Without the
// service nothing would take the requests: they are left out then.
int mw_audio_forward_1(VP_INT, VP_INT) {
  if (audio_service_running()) audio_spdif_status();
  return 0;
}
int mw_audio_forward_2(VP_INT, VP_INT) {
  if (audio_service_running()) aout_start_alt();
  return 0;
}
int mw_audio_forward_3(VP_INT, VP_INT) {
  if (audio_service_running()) adec_stop();
  return 0;
}
int mw_audio_pll_stub(VP_INT, VP_INT) { return 0; }
int mw_audio_set_pll(std::uint32_t mode) {
  aud_set_pll_mode(static_cast<UB>(mode));
  return 0;
}

// The codec's input selection also powers its ADC: without it the
// recorder's sound is silence. The DAC stays muted across the switch.
int mw_audio_set_input(UW flags) {
  if (!audio_service_running()) return 0;  // audio=disable: the codec is left alone
  aud_adda_dac_mute();
  aud_adda_set_input(static_cast<UB>(flags));
  aud_adda_dac_unmute();
  return 0;
}
