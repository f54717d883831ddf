// The 48-byte per-channel record the DSP reads for the video output at
// every frame: a RAM copy per channel that the display, the player and the
// DSP core change, committed into the DSP-visible area at each VOUT
// interrupt, and the reset and restart handshake with the DSP.
#pragma once

#include <cstdint>

#define VOUT_DSP_DATA_SIZE 48u

// Byte offsets of the record (little-endian).
#define VOUT_DSP_FORMAT 0x00u
#define VOUT_DSP_FRAME_RATE 0x01u
#define VOUT_DSP_AUDIO_SAMPLING 0x02u
#define VOUT_DSP_AUDIO_OUTPUT 0x03u
#define VOUT_DSP_WIDTH 0x04u
#define VOUT_DSP_HEIGHT 0x06u
#define VOUT_DSP_OSD1_ADDR 0x08u
#define VOUT_DSP_OSD2_ADDR 0x0cu
#define VOUT_DSP_OSD1_WIDTH 0x10u
#define VOUT_DSP_OSD1_HEIGHT 0x12u
#define VOUT_DSP_OSD1_PITCH 0x14u
#define VOUT_DSP_OSD2_WIDTH 0x16u
#define VOUT_DSP_OSD2_HEIGHT 0x18u
#define VOUT_DSP_OSD2_PITCH 0x1au
#define VOUT_DSP_DEFAULT_Y 0x1cu
#define VOUT_DSP_DEFAULT_UV 0x20u
#define VOUT_DSP_DEFAULT_PITCH 0x24u
#define VOUT_DSP_DEFAULT_HEIGHT 0x26u
#define VOUT_DSP_POLARITY 0x28u
#define VOUT_DSP_FLIP 0x29u
#define VOUT_DSP_RESET 0x2au
#define VOUT_DSP_OSD_PROGRESSIVE 0x2bu
#define VOUT_DSP_EXTRA 0x2cu

struct vout_dsp_mode {
  std::uint8_t format;
  std::uint8_t frame_rate;
  std::uint16_t width;
  std::uint16_t height;
  std::uint16_t unused1;
  std::uint16_t unused2;
  std::uint8_t channel;
};

struct vout_dsp_osd {
  std::uint32_t addr;
  std::uint16_t width;
  std::uint16_t height;
  std::uint16_t pitch;
  std::uint8_t progressive;
  std::uint8_t channel;
};

// 0 after mapping *id to its slot (every valid channel is slot 0 on this
// chip); -1 for a channel of 2 or more.
int vout_check_id(int* id);
void vout_flags_init(void);
void vout_dsp_set_default_image(std::uint8_t* area, int ch);
int vout_dsp_is_bound(int ch);
void vout_dsp_commit(int ch);
void vout_dsp_set_mode(const vout_dsp_mode* mode);
void vout_dsp_set_format(std::uint8_t format, std::uint8_t frame_rate, int ch);
void vout_dsp_set_size(std::uint16_t w, std::uint16_t h, int vshift, int hcode, int ch, std::uint16_t extra);
void vout_dsp_set_osd(int layer, const vout_dsp_osd* osd);
void vout_dsp_set_osd_addr(int layer, std::uint32_t addr, int ch);
void vout_dsp_set_flip(std::uint8_t flip, int ch);
void vout_dsp_set_audio_clk(std::uint8_t sampling, std::uint8_t output);
int vout_reset_wait(int ch);
int vout_restart_wait(int ch);
void vout_isr_check_reset(int ch);
// VOUT interrupt steps run for a channel (0 for a bad channel): an output
// that runs advances it once a frame.
std::uint32_t vout_isr_count(int ch);
// Writes the DSP's first channel register (the display's VOUT 0 recovery).
void vout_dsp_channel_write(std::uint32_t value);
void vout_dsp_dump(int ch);

// The RAM copy of a channel (tests, dumps); null for a bad channel.
const std::uint8_t* vout_dsp_data(int ch);
// The channel's handshake state: 0 idle, 1 reset seen, 2 reset done, 3
// restart seen; -1 for a bad channel.
int vout_dsp_reset_state(int ch);
int vout_dsp_enabled(int ch);
void vout_dsp_power_on(void);
