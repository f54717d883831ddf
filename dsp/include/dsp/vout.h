// Video-output channel driver: one record per channel with a shadow of
// every register it writes, the deferred-write list that holds writes back
// until the next VOUT interrupt, the reset and stop sequences, and one small
// operation per register group. Device drivers choose the values.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define VOUT_CHANNELS 2
#define VOUT_DEFERRED_MAX 100
#define VOUT_REG_BASE0 0x60008000u

struct vout_config {
  std::uint16_t mode;          // VOUT mode code, bits 0-14
  std::uint16_t reserved1;
  std::uint16_t reserved2;
  std::uint16_t width;         // active pixels per line
  std::uint16_t height;        // active lines per frame
  std::uint16_t field_height;  // active lines per field
  std::uint8_t aspect;         // 1 = 4:3, 2 = 16:9
  std::uint8_t rate;           // 0 = 29.97, 1 = 59.94, else frames per second
  std::uint8_t repeat;         // pixel repetition
  char name[40];
};

struct vout_channel {
  std::uint32_t inited;
  std::uint32_t deferred;  // 1: writes wait for the next VOUT interrupt
  std::uint32_t reg_base;
  std::int16_t event_flag;  // bit 0: output stopped at a frame boundary
  vout_config config;
  // Shadows of the registers the driver writes.
  std::uint32_t layer3;       // +0x474
  std::uint32_t format;       // +0x438
  std::uint32_t osd1_ctrl;    // +0x45c
  std::uint32_t osd2_ctrl;    // +0x468
  std::uint32_t osd1_start;   // +0x460
  std::uint32_t osd2_start;   // +0x46c
  std::uint32_t osd1_end;     // +0x464
  std::uint32_t osd2_end;     // +0x470
  std::uint32_t ctrl;         // +0x400
  std::uint32_t region_start; // +0x418
  std::uint32_t region_end;   // +0x41c
  std::uint32_t win_end;      // +0x424
  std::uint32_t win_start;    // +0x420
  std::uint32_t frame_size;   // +0x408
  std::uint32_t sync0;        // +0x40c
  std::uint32_t sync1;        // +0x410
  std::uint32_t sync2;        // +0x414
  std::uint32_t field2_height;// +0x49c
  std::uint32_t blend;        // +0x42c
  std::uint32_t clock_select; // +0x434
  std::uint8_t bg[4];         // +0x428: Cr, Cb, Y
  std::uint32_t tv_ctrl;      // +0x430
  std::uint32_t tv_lines;     // +0x4ac
};

struct vout_test_pattern {
  std::uint32_t count;
  std::uint32_t enable;
  std::uint32_t select;
  std::uint32_t param[4];
};

// Register offsets of the channel block.
#define VOUT_CTRL 0x400u
#define VOUT_STATUS 0x404u
#define VOUT_FRAME_SIZE 0x408u
#define VOUT_SYNC0 0x40cu
#define VOUT_SYNC1 0x410u
#define VOUT_SYNC2 0x414u
#define VOUT_REGION_START 0x418u
#define VOUT_REGION_END 0x41cu
#define VOUT_WIN_START 0x420u
#define VOUT_WIN_END 0x424u
#define VOUT_BG_COLOR 0x428u
#define VOUT_BLEND 0x42cu
#define VOUT_TV_CTRL 0x430u
#define VOUT_CLOCK_SELECT 0x434u
#define VOUT_FORMAT 0x438u
#define VOUT_PATTERN0 0x43cu
#define VOUT_PATTERN1 0x44cu
#define VOUT_OSD1_CTRL 0x45cu
#define VOUT_OSD1_START 0x460u
#define VOUT_OSD1_END 0x464u
#define VOUT_OSD2_CTRL 0x468u
#define VOUT_OSD2_START 0x46cu
#define VOUT_OSD2_END 0x470u
#define VOUT_LAYER3 0x474u
#define VOUT_FIELD2_HEIGHT 0x49cu
#define VOUT_TV_LINES 0x4acu
#define VOUT_TVE 0x660u
#define VOUT_CSC_A 0x66cu
#define VOUT_CSC_B 0x690u
#define VOUT_CLUT 0x800u
#define VOUT_CURSOR 0xc00u
#define VOUT_CURSOR_PALETTE 0xc80u

int vout_write_reg(int ch, std::uint32_t offset, std::uint32_t value);
void vout_flush_deferred(void);
void vout_hw_init(void);
int vout_hw_reset(int ch);
int vout_hw_disable(int ch, int wait);
int vout_pulse_ctrl_bit29(int ch);
int vout_set_ctrl(int ch, std::uint32_t image);
int vout_set_bg_color(int ch, std::uint8_t y, std::uint8_t cb, std::uint8_t cr);
int vout_set_active_window(int ch, std::uint16_t width, std::uint16_t height, std::uint16_t x, std::uint16_t y);
int vout_set_osd_window(int ch, int layer, std::uint16_t width, std::uint16_t height, int unused, std::uint16_t x,
                        std::uint16_t y, int hzoom, int vzoom);
int vout_set_osd_rect(int ch, int layer, std::uint16_t width, std::uint16_t height, std::uint16_t x, std::uint16_t y);
int vout_set_osd_zoom(int ch, int layer, int hzoom, int vzoom);
int vout_set_layer3_start(int ch, std::uint16_t x, std::uint16_t y);
int vout_set_layer3_format(int ch, std::uint32_t a, std::uint32_t b);
int vout_set_interlace_bits(int ch, std::uint32_t bits);
int vout_set_config(int ch, const vout_config* config);
const vout_config* vout_get_config(int ch);
int vout_get_size(int ch, std::uint16_t* width, std::uint16_t* height);
int vout_get_aspect(int ch, std::uint8_t* aspect);
int vout_get_name(int ch, char* out);
std::uint32_t vout_get_ctrl_shadow(int ch);
int vout_is_interface3(int ch);
int vout_set_flip(int ch, int flip);
// Tables of 3 bytes (R, G, B) and 1 alpha byte per entry.
int vout_set_clut_entry(int ch, int index, const std::uint8_t* rgb, const std::uint8_t* alpha);
int vout_load_clut(int ch, const std::uint8_t* rgb, const std::uint8_t* alpha);
int vout_load_cursor_bitmap(int ch, const std::uint8_t* pixels);
int vout_load_cursor_palette(int ch, const std::uint8_t* rgb, const std::uint8_t* alpha, int raw);
int vout_set_active_region(int ch, std::uint16_t first_px, std::uint16_t last_px, std::uint16_t first_line,
                           std::uint16_t last_line);
int vout_set_sync(int ch, int selector, std::uint32_t start, std::uint32_t end);
int vout_set_frame_size(int ch, std::uint32_t pixels, std::uint32_t lines1, std::uint32_t lines2);
int vout_set_osd_field(int ch, int layer, std::uint32_t value);
int vout_set_blend_color(int ch, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
int vout_set_clock_select(int ch, int kind);
int vout_set_ctrl_bits15_16(int ch, int flag);
int vout_set_ctrl_bit20(int ch, int flag);
int vout_set_ctrl_bit23(int ch, int flag);
int vout_set_ctrl_bit4(int ch, int flag);
int vout_set_test_pattern(int ch, const vout_test_pattern* pattern);
int vout_set_digital_format(int ch, int pattern_kind, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                            std::uint32_t d);
int vout_set_tve_regs(int ch, int flag, std::uint32_t a, std::uint32_t b, std::uint32_t c);
int vout_load_csc_preset(int ch, int target, int matrix, int offset);
int vout_set_csc(int ch, int target, const std::uint32_t* coeff, const std::uint32_t* offsets);

// One look-up-table or palette entry {alpha 28-31, Y 16-23, Cb 8-15, Cr 0-7}
// from R, G, B (BT.601, Y 16-235, Cb and Cr 16-240), or the bytes as Y, Cb,
// Cr when raw.
std::uint32_t vout_rgb_to_entry(const std::uint8_t* rgb, std::uint8_t alpha, int raw);

// The channel record (tests, the DSP data side); null for a bad channel.
vout_channel* vout_get_channel(int ch);
// Entries waiting in the deferred-write list.
int vout_deferred_count(void);
// Power-on state of the driver's records (each run).
void vout_hw_power_on(void);
