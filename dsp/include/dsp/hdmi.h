// HDMI output: the transmitter (hot plug, EDID over DDC, TMDS, packets,
// audio clock regeneration), the HDMI device of the registry (capability
// mask, mode set-up from the sink's timings, colour formats), the
// InfoFrames and audio set-up, and HDMI-CEC.
#pragma once

#include <cstdint>

#include "dsp/edid.h"
#include "dsp/vout_dev.h"

// Capability mask bits (VOUT mode codes).
#define HDMI_VO_1080P (1u << 0)
#define HDMI_VO_720P (1u << 1)
#define HDMI_VO_480P (1u << 2)
#define HDMI_VO_1080I (1u << 3)
#define HDMI_VO_576P (1u << 4)
#define HDMI_VO_480I (1u << 5)
#define HDMI_VO_576I (1u << 6)
#define HDMI_VO_720P50 (1u << 7)
#define HDMI_VO_1080I50 (1u << 8)
#define HDMI_VO_1080P50 (1u << 9)
#define HDMI_VO_1080P24 (1u << 10)
#define HDMI_VO_1080P25 (1u << 11)
#define HDMI_VO_1080P30 (1u << 12)

// ---- transmitter
int hdmi_tx_clock_on(void);
void hdmi_tx_clock_off(void);
void hdmi_tx_clock_set(void);
void hdmi_tx_enable(void);
void hdmi_tx_disable(void);
void hdmi_tx_set_hdmi_mode(int on);
void hdmi_tmds_on(void);
void hdmi_tmds_off(void);
void hdmi_tx_start(int row, int non_cea, int mode);
int hdmi_tx_set_video_timing(int row);
void hdmi_tx_apply_sink(edid_info* edid);
void hdmi_tx_av_mute(int on);
int hdmi_tx_write_packet(int kind, const infoframe* record);
void hdmi_tx_update_packets(void);
void hdmi_tx_packet_ctrl(int kind, int setting);
void hdmi_tx_test_mode(int off);
int hdmi_audio_rate_code(std::uint32_t pixel_clock_10khz);
int hdmi_audio_fs_code(int rate_code);
int hdmi_audio_rate_index(int rate_code);
int hdmi_ddc_init(void);
int hdmi_ddc_set_clock(std::uint32_t bus_clock);
int hdmi_ddc_read(int segment_flag, int offset, std::uint8_t* buffer, int count);
int hdmi_read_edid(edid_info* edid, int row);
int hdmi_hpd_init(void);
void hdmi_edid_ready(void);
void hdmi_wait_edid_ready(void);

// ---- HDMI device
int hdmi_device_register(void);
int vout_setup_hdmi_mode(int ch, int mode, int aspect);
int vout_match_edid_timing(int ch, int row);
int vout_apply_dtd_timing(int ch, edid_info* edid, int index, int line_length, int repetition);
int hdmi_plug_handler(hdmi_dev* dev);
int hdmi_config_video_impl(hdmi_dev* dev, int mode);
int hdmi_set_csc(hdmi_dev* dev, int format);
int hdmi_shutdown(hdmi_dev* dev);
int hdmi_dump_edid(hdmi_dev* dev, int segment, int offset, std::uint8_t* buffer);
int hdmi_vic_3d_modes(hdmi_dev* dev, int mode, int aspect);
int hdmi_gray_bar(hdmi_dev* dev, int mode);
void hdmi_vout_format(int row, int format, int unused, int dvi);
std::uint32_t hdmi_print_video_caps(void);
// The sink's EDID record and the capability mask (tests, the display).
edid_info* hdmi_edid(void);
std::uint32_t hdmi_caps(void);

// ---- InfoFrames and audio
void hdmi_avi_infoframe(int aspect, int mode, int unused, int format);
int hdmi_config_audio_impl(hdmi_dev* dev, int channel_alloc, int rate);
void hdmi_vsi_infoframe(int video_format, int hdmi_vic, int structure, int ext_data);

// ---- CEC
struct cec_msg {
  std::uint8_t dest;      // destination logical address (send); initiator (received)
  std::uint8_t opcode;
  std::uint8_t operand[17];
  std::uint8_t length;    // operands received
};
typedef void (*cec_listener_t)(const cec_msg* msg);
int cec_register(hdmi_dev* dev);
int cec_init(void);
int cec_shutdown(void);
int cec_send(void* dev, const cec_msg* msg);
int cec_transmit(const std::uint8_t* frame, int length);
int cec_receive(void* dev, cec_msg* out);
int cec_add_listener(cec_listener_t fn);
int cec_remove_listener(cec_listener_t fn);
void cec_set_logical_addr(int addr);
int cec_get_logical_addr(void);
void cec_hpd_listener(int plugged);
std::uint8_t cec_status(void);
std::uint8_t cec_deck_info(void);
