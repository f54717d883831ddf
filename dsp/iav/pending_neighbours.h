// Neighbours of the DSP interface that are not in this firmware yet: the
// audio services' start on arming and the software CAVLC encode task. Each
// placeholder prints one line and records the call.
#pragma once

#include <cstdint>

void ain_start_on_arm(void);
void aout_start_on_arm(std::uint32_t latest_pts);
// The codec library's CAVLC coder (a pass-through: the picture is copied as
// it is) and the player's CAVLD decode step.
void cavlc_init(void);
void cavlc_encode(void);
void cavld_player_step(void);

// The audio services' encoder, decoder and output as the mode API drives them.
void aenc_setup(const void* param);
void aenc_start_prepare(void);
void aenc_start_run(void);
void aenc_stop(void);
void aenc_stop_final(void);
void aenc_ext_setup(const void* param);
void aenc_ext_start(void);
void aenc_ext_restart_prepare(void);
void aenc_ext_restart_run(void);
void aenc_ext_stop_1(void);
void aenc_ext_stop_2(void);
void aenc_ext_stop_3(void);
void adec_setup(const void* param);
void adec_setup_stream(void);
void adec_start(void);
void adec_stop(void);
void adec_hold(void);
void aout_get_output_rate(std::uint32_t* rate);
std::uint32_t audio_enc_frame_bs_size(int codec);
std::uint32_t audio_frame_info_t(int codec);

// The system's DSP helper task (stopped, deleted and started again by the
// DSP boot and by the switch to encode mode); the last arguments it got.
void jack_detect_init(std::uint32_t code, std::uint32_t memd, std::uint32_t spare, std::uint32_t default_binary);
void dsp_pending_jack_detect_args(std::uint32_t out[4]);

// The VOUT device dispatchers the display calls: set-up by class, the stop
// and layer hooks, the HDMI 3D query.
int lcd_set_mode(int dev, int mode, int aspect);
int tv_set_mode(int dev, int mode, int aspect, int option);
int vout3_set_mode(int dev, int mode, int aspect, int option);
int vout_setup_hdmi_mode(int dev, int mode);
int lcd_call_slot5(int dev);
int tv_call_hook(int dev);
int hdmi_dev_shutdown(int dev);
int vout_dev3_call(int dev);
int hdmi_3d_modes(int dev, int mode, int aspect);

// Calls recorded since the last reset, by name.
unsigned dsp_pending_calls(const char* name);
void dsp_pending_reset(void);
