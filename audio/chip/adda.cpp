// The ADDA layer: every access to the codec chip holds the ADDA event flag
// (bit 1 set = the chip is free) for its whole register sequence.
#include "audio/adda.h"
#include "soc/bus.h"
#include "sys/gpio.h"
#include "sys/i2s.h"
#include "sys/printk.h"

namespace {

constexpr FLGPTN kFree = 1;
constexpr TMO kWaitMs = 10;
constexpr UW kGpioAfsel = 0x7000e018u;
constexpr UW kAudioLines = 0x003de000u;
constexpr int kResetLine = 53;

// Holds the chip for its scope. A waiter that times out says so and keeps
// waiting: two register sequences must never interleave. The flag is set
// again only by the one that took it.
class AddaLock {
 public:
  AddaLock() {
    ID flag = audio_adda_flag_id();
    if (flag <= 0) return;
    for (;;) {
      FLGPTN got = 0;
      ER er = twai_flg(flag, kFree, TWF_ANDW, &got, kWaitMs);
      if (er == E_OK) {
        held_ = flag;
        return;
      }
      if (er != E_TMOUT) return;
      printk("Wait aud adda Flag TimeOut");
    }
  }
  ~AddaLock() {
    if (held_ > 0 && set_flg(held_, kFree) != E_OK) printk("Set aud adda Flag Fail");
  }
  AddaLock(const AddaLock&) = delete;
  AddaLock& operator=(const AddaLock&) = delete;

 private:
  ID held_ = 0;
};

void codec_start() {
  setbitsl(kGpioAfsel, kAudioLines);
  i2s_config();
  gpio_config(kResetLine, GPIO_FUNC_OUT);
  gpio_clr(kResetLine);
  dly_tsk(2);
  gpio_set(kResetLine);
  tlv320aic31_init();
}

}  // namespace

void aud_adda_locked(void (*op)(void)) {
  AddaLock lock;
  if (op != nullptr) op();
}

void aud_adda_init(void) { aud_adda_locked(codec_start); }

UW aud_adda_fit_rate(UW rate, UB* out) {
  AddaLock lock;
  if (out != nullptr) *out = 0;
  switch (rate) {
    case 8000: case 11025: case 12000: case 16000: case 22050: case 24000: case 32000: case 44100: return rate;
    default: return 48000;
  }
}

void aud_adda_set_rate(void) { aud_adda_locked(tlv320aic31_set_rate); }
void aud_adda_power_hook(void) { aud_adda_locked(nullptr); }
void aud_adda_agc_hook(void) { aud_adda_locked(nullptr); }
void aud_adda_dac_mute(void) { aud_adda_locked(tlv320aic31_dac_mute); }
void aud_adda_dac_unmute(void) { aud_adda_locked(tlv320aic31_dac_unmute); }
void aud_adda_bypass_on(void) {
  AddaLock lock;
  tlv320aic31_set_bypass(1);
}
void aud_adda_bypass_off(void) {
  AddaLock lock;
  tlv320aic31_set_bypass(0);
}
void aud_adda_set_record_path(void) { aud_adda_locked(tlv320aic31_record_path); }
void aud_adda_set_playback_path(void) { aud_adda_locked(tlv320aic31_playback_path); }

void aud_adda_set_volume(UW vol) {
  AddaLock lock;
  tlv320aic31_volume_control(vol);
}
void aud_adda_set_output(UB mask) {
  AddaLock lock;
  tlv320aic31_set_output(mask);
}
void aud_adda_set_input(UB mask) {
  AddaLock lock;
  tlv320aic31_select_input(mask);
}
void aud_adda_set_input_gain(UB arg) {
  AddaLock lock;
  tlv320aic31_set_input_gain(arg);
}
void aud_adda_set_adc_mute(UB mute) {
  AddaLock lock;
  tlv320aic31_set_adc_mute(mute);
}

void aud_adda_rate_code(UW rate, UB out[2]) {
  AddaLock lock;
  out[0] = out[1] = 0xff;
  tlv320aic31_rate_code(rate, out);
}
void aud_adda_rate_code_b(UW rate, UB out[2]) { aud_adda_rate_code(rate, out); }

// Names the clock start-up calls.
void adda_ctrl_start_1(void) { aud_adda_init(); }
void adda_ctrl_start_2(void) { aud_adda_set_rate(); }
void adda_ctrl_start_3(void) { aud_adda_power_hook(); }
