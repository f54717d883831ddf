// Video-output devices: the device records of the TV, third and HDMI
// classes (the LCD class lives with the board's external devices in
// sys/extdev.h), one dispatcher per class and slot, the digital-output mode
// set-ups, the LCD panel and the on-chip TV encoder.
#pragma once

#include <cstdint>

#include "dsp/vout.h"

// VOUT mode codes; also the bit numbers of the HDMI capability mask.
enum vout_mode_code : int {
  VOUT_MODE_1080P = 0,
  VOUT_MODE_720P = 1,
  VOUT_MODE_480P = 2,
  VOUT_MODE_1080I = 3,
  VOUT_MODE_576P = 4,
  VOUT_MODE_480I = 5,
  VOUT_MODE_576I = 6,
  VOUT_MODE_720P50 = 7,
  VOUT_MODE_1080I50 = 8,
  VOUT_MODE_1080P50 = 9,
  VOUT_MODE_1080P24 = 10,
  VOUT_MODE_1080P25 = 11,
  VOUT_MODE_1080P30 = 12,
  VOUT_MODE_LCD_360_240 = 0x24,
  VOUT_MODE_LCD_360_288 = 0x25,
  VOUT_MODE_LCD_320_240 = 0x26,
  VOUT_MODE_LCD_320_288 = 0x27,
};

#define VOUT_DEV_IDS 2

// ---- TV class
struct tv_dev;
struct tv_dev {
  char name[80];
  std::uint32_t vout_channel;
  int (*reserved0)(tv_dev* dev);
  int (*config)(tv_dev* dev, int mode, int aspect, int sync_option);
  int (*layer_hook)(tv_dev* dev);
  int (*encoder_bit)(tv_dev* dev, int on);
  int (*analog_sync)(tv_dev* dev, int off);
  int (*program_525)(tv_dev* dev);
  int (*program_625)(tv_dev* dev);
};

// ---- third class (nothing registers one in this build)
struct vout3_dev;
typedef int (*vout3_op_t)(vout3_dev* dev, std::intptr_t a, std::intptr_t b);
struct vout3_dev {
  char name[80];
  std::uint32_t vout_channel;
  vout3_op_t op[11];
};

// ---- HDMI class
struct hdmi_dev;
typedef void (*hdmi_listener_t)(int plugged);
struct hdmi_dev {
  char name[80];
  std::uint32_t vout_channel;
  int (*init)(hdmi_dev* dev);
  int (*video_config)(hdmi_dev* dev, int mode);
  int (*audio_config)(hdmi_dev* dev, int layout, int rate);
  int (*shutdown)(hdmi_dev* dev);
  int (*test_pattern)(hdmi_dev* dev, int mode);
  int (*set_aspect)(hdmi_dev* dev, int aspect);
  int (*plug)(hdmi_dev* dev);
  int (*dump_edid)(hdmi_dev* dev, int segment, int offset, std::uint8_t* buffer);
  int (*color_format)(hdmi_dev* dev, int format);
  int (*reserved9)(hdmi_dev* dev, void* args);
  int (*reserved10)(hdmi_dev* dev, void* args);
  int (*reserved11)(hdmi_dev* dev, void* args);
  int (*hpd_query)(hdmi_dev* dev);
  int (*modes_3d)(hdmi_dev* dev, int mode, int aspect);
  struct edid_info* edid;
  void* state;
  void* cec;
  std::uint32_t spare;
  hdmi_listener_t listener[4];
};

int tv_dev_register(int id, const tv_dev* rec);
int tv_dev_unregister(int id);
int vout3_dev_register(int id, const vout3_dev* rec);
int vout3_dev_unregister(int id);
int hdmi_dev_register(int id, const hdmi_dev* rec);
int hdmi_dev_unregister(int id);

int tv_class_start(void);
int vout3_class_start(void);
int hdmi_class_start(void);

int tv_set_mode(int id, int mode, int aspect, int sync_option);
int tv_call_hook(int id);
int tv_set_encoder_bit(int id, int on);
int tv_set_analog_sync(int id, int off);
int tv_program_525(int id);
int tv_program_625(int id);

// Third-class dispatchers by slot number 0-10: slots 0 and 1 answer the
// slot's result, the others 0; an empty slot -1.
int vout3_set_mode(int id, int mode, int aspect);
int vout_dev3_call(int id, std::intptr_t a, std::intptr_t b);
int vout3_call_slot(int id, int slot, std::intptr_t a, std::intptr_t b);

int hdmi_init_dev(int id);
int hdmi_set_audio(int id, int layout, int rate);
int hdmi_dev_shutdown(int id);
int hdmi_test_pattern(int id, int mode);
int hdmi_set_aspect(int id, int aspect);
int hdmi_plug(int id);
int hdmi_dump_edid_dev(int id, int segment, int offset, std::uint8_t* buffer);
int hdmi_set_color_format(int id, int format);
int hdmi_call_reserved10(int id, void* args);
int hdmi_call_reserved11(int id, void* args);
int hdmi_hpd_query_dev(int id);
int hdmi_3d_modes(int id, int mode, int aspect);
hdmi_dev* hdmi_get_dev(int id);
void* hdmi_get_cec_dev(int id);
std::uint16_t hdmi_get_cec_phys_addr(int id);
int hdmi_add_listener(int id, hdmi_listener_t fn);
int hdmi_remove_listener(int id, hdmi_listener_t fn);
// Header words of the class tables (tests).
std::uint32_t hdmi_table_header(void);
void hdmi_table_set_header(std::uint32_t value);

// Power-on state of the tables and of the drivers' own records.
void vout_dev_power_on(void);

// ---- digital outputs
int vout_set_pixel_clock(int ch, int mode);
int vout_setup_digital_mode(int ch, int mode, int aspect, int skip);

struct vout_digital_cfg {
  std::uint32_t interface;  // 0 BT.601 with separate syncs, else BT.656
  std::uint32_t embedded_sync;
  std::uint32_t ctrl_15_16;
  std::uint32_t reserved0;
  std::uint32_t pixels_per_line;
  std::uint32_t lines_field1;
  std::uint32_t lines_field2;
  std::uint32_t sync0_start;
  std::uint32_t sync0_end;
  std::uint32_t sync1_start_px;
  std::uint32_t sync2_start_px;
  std::uint32_t sync1_end_px;
  std::uint32_t sync2_end_px;
  std::uint32_t sync1_start_line;
  std::uint32_t sync2_start_line;
  std::uint32_t sync1_end_line;
  std::uint32_t sync2_end_line;
  std::uint32_t first_px;
  std::uint32_t reserved1;
  std::uint32_t last_px;
  std::uint32_t reserved2;
  std::uint32_t first_line;
  std::uint32_t reserved3;
  std::uint32_t last_line;
  std::uint32_t reserved4;
  std::uint32_t bg_code;
  std::uint32_t format;
  std::uint32_t rate;
  std::uint32_t digital_format[5];
};
int vout_setup_digital(int ch, const vout_digital_cfg* cfg);
int vout_setup_601(int ch, int kind, int rate);
int vout_setup_656(void);

// ---- analog-TV timing set, LCD panel, TV encoder
int vout_set_tv_sync(int ch, int standard, int option_a, int option_b);
int lcd_t15p00_register(void);
int dve_register(void);
