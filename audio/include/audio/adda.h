// The board's audio converter (TLV320AIC31 on the bit-banged I2C bus) and
// the ADDA layer that serialises every access to it with the ADDA event
// flag. Register numbers are decimal; every register is on page 0.
#pragma once

#include "kernel/itron.h"

// ---- chip driver
void tlv320aic31_write(UB reg, UB value);
void tlv320aic31_read(UB reg, UH* out);
void tlv320aic31_init(void);
void tlv320aic31_set_rate(void);
void tlv320aic31_adc_power(int on);
void tlv320aic31_adc_off(void);
void tlv320aic31_adc_on(void);
void tlv320aic31_set_adc_mute(UB mute);
void tlv320aic31_dac_mute(void);
void tlv320aic31_dac_unmute(void);
void tlv320aic31_volume_control(UW vol);
void tlv320aic31_playback_path(void);
void tlv320aic31_record_path(void);
void tlv320aic31_set_output(UB mask);
void tlv320aic31_select_input(UB mask);
void tlv320aic31_set_input_gain(UB arg);
void tlv320aic31_set_bypass(UB on);
void tlv320aic31_rate_code(UW rate, UB out[2]);

// The codec input record.
typedef struct tlv320aic31_input {
  UB active;  // input selection active
  UB mask;    // bit 0 input A, bit 1 input B, bit 2 input C
  UH gain_a;
  UH gain_c;
  UH gain_b;
} tlv320aic31_input;
tlv320aic31_input* tlv320aic31_get_input(void);
// The ADC enable byte (1 at start).
UB tlv320aic31_adc_enable(void);
// The sample rate the chip is set up for (the audio clock's used rate).
UW tlv320aic31_sample_rate(void);
void tlv320aic31_set_sample_rate(UW rate);
void tlv320aic31_reset(void);

// ---- ADDA wrappers: each holds the ADDA flag around its chip operation.
void aud_adda_init(void);
UW aud_adda_fit_rate(UW rate, UB* out);
void aud_adda_set_rate(void);
void aud_adda_set_volume(UW vol);
void aud_adda_power_hook(void);
void aud_adda_dac_mute(void);
void aud_adda_dac_unmute(void);
void aud_adda_bypass_on(void);
void aud_adda_bypass_off(void);
void aud_adda_set_output(UB mask);
void aud_adda_set_input(UB mask);
void aud_adda_set_record_path(void);
void aud_adda_set_playback_path(void);
void aud_adda_set_input_gain(UB arg);
void aud_adda_rate_code(UW rate, UB out[2]);
void aud_adda_rate_code_b(UW rate, UB out[2]);
void aud_adda_set_adc_mute(UB mute);
void aud_adda_agc_hook(void);
// Runs op (nullptr: nothing) under the ADDA flag.
void aud_adda_locked(void (*op)(void));
