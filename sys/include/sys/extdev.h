// Registries of the board's external devices: one static record per kind
// (image sensor, line-in, video devices, auxiliary, GPS), filled by the
// device's driver and reached through one wrapper per operation.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

#define LCD_DEV_SLOTS 2

// The image sensor's application-level properties: its name and seven
// operations, copied in whole at registration.
typedef struct sensor_dev {
  UH name[80];  // UTF-16, zero-filled
  // Fills the run-time resolution list for the current core clock.
  int (*init_modes)(void);
  // The sensor's own query; callers do not use its result.
  int (*query)(void);
  // Encode settings of a resolution id into out.
  int (*mode_info)(int mode, UB* out);
  // The constant table: 20-byte entries, still width in the second word and
  // height in the third.
  const UW* (*const_info)(void);
  // Writes the video modes' names into the current language's strings.
  int (*mode_names)(void);
  // Stamp font size of a resolution id (kept; unknown ids give the kept one).
  int (*stamp_size)(int mode);
  // Stores one byte for the sensor (the flip value).
  int (*set_value)(int value);
} sensor_dev;

typedef struct linein_dev_rec {
  UH name[80];  // UTF-16
  void (*op1)(void);
  int (*op2)(void);
  int (*op3)(void);
  int (*op4)(void);
  int (*op5)(UW* format);  // {kind, width, height, aspect, rate}
} linein_dev_rec;

// An LCD panel driver: name, the VOUT channel it drives, then its
// operations in slot order (empty slots null).
typedef struct lcd_dev lcd_dev;
struct lcd_dev {
  char name[80];
  UW vout_channel;
  int (*reserved0)(lcd_dev* dev);
  int (*config)(lcd_dev* dev, int mode, int aspect);
  int (*brightness)(lcd_dev* dev, int value);
  int (*param2)(lcd_dev* dev, int value);
  int (*param3)(lcd_dev* dev, int value);
  int (*layer_hook)(lcd_dev* dev);
  int (*rotate)(lcd_dev* dev, int value);
  int (*reserved7)(lcd_dev* dev);
  int (*reserved8)(lcd_dev* dev);
  int (*write_reg)(lcd_dev* dev, UH word);
  int (*reserved10)(lcd_dev* dev, UW* out);
};

typedef struct auxdev_rec {
  char name[80];
  int (*op1)(void);
  int (*op2)(int a, int b);
  int (*op3)(int a);
  int (*op4)(UB* out);
  int (*op5)(void);
  int (*op6)(void);
} auxdev_rec;

typedef struct gps_dev {
  UH name[22];  // UTF-16
  int (*ctrl)(int cmd);
  int (*state)(void);
  int (*get_info)(void* out);
} gps_dev;

// ---- image sensor
int sensor_dev_register(const sensor_dev* rec);
void sensor_dev_clear(void);
const sensor_dev* sensor_dev_get(void);
int sensor_dev_init_modes(void);
int sensor_dev_op2(void);
int sensor_dev_op3(int mode, UB* out);
const UW* sensor_dev_op4(void);
int sensor_dev_op5(void);
// Operation 6 quantised: 27 and above -> 27, 20..26 -> 20, 12..19 -> 12.
int sensor_dev_op6_level(int mode);
int sensor_dev_op7(int value);
// Application start-up: registers the OV2710 as "ov2710".
void sensor_dev_board_init(void);
int ov2710_register(void);
// The OV2710's menu selection step: hands both to the menus' selection
// routine; 0.
int ov2710_select(UW* selection, UW* mask);
UB ov2710_get_byte_setting(void);
// The sensor driver's extra-register switch, reached by operation 7 once the
// image control installs it (null: the byte is only kept).
typedef void (*extdev_sensor_extra_fn)(int flag);
void extdev_set_sensor_extra_hook(extdev_sensor_extra_fn fn);
// How the sensor operations replace graphics strings (the middleware's
// AMP_gobj_update_string, which sys/ does not link); until one is set the
// calls are only noted.
typedef int (*extdev_string_fn)(VP_INT table, VP_INT string_id, const char16_t* text);
void extdev_set_string_updater(extdev_string_fn fn);

// ---- line-in (none on this board)
int linein_dev_register(const linein_dev_rec* rec);
void linein_dev_clear(void);
void linein_board_init(void);
void linein_dev_op1(void);
int linein_dev_op2(void);
int linein_dev_op3(void);
int linein_dev_op4(void);
int linein_dev_op5(UW* format);

// ---- video devices
int lcd_dev_register(int index, const lcd_dev* rec);
int lcd_dev_clear(int index);
const lcd_dev* lcd_dev_get(int index);
int lcd_dev_count(void);
// Clears the table's second header word and registers the panel driver.
int lcd_init(void);
// Dispatchers: -1 when the slot is empty (slot 10: 0xff), else 0 or the
// slot's result as each notes.
int lcd_call_slot0(int id);           // slot's result
int lcd_set_mode(int id, int mode, int aspect);  // slot's result
int lcd_set_brightness(int id, int value);
int lcd_set_param2(int id, int value);
int lcd_set_param3(int id, int value);
int lcd_call_slot5(int id);
int lcd_set_rotate(int id, int value);
int lcd_call_slot7(int id);
int lcd_call_slot8(int id);
int lcd_write_reg(int id, UH word);
int lcd_call_slot10(int id, UW* out);  // slot's result

// ---- auxiliary device (none on this board)
int auxdev_register(const auxdev_rec* rec);
void auxdev_clear(void);
int auxdev_init(void);
int auxdev_op1(void);
int auxdev_op2(int a, int b);
int auxdev_op3(int a);
int auxdev_op4(UB* out);
int auxdev_op5(void);
int auxdev_op6(void);

// ---- GPS
int gps_dev_register(const gps_dev* rec);
void gps_dev_clear(void);
const gps_dev* gps_dev_get(void);
int gps_dev_ctrl(int cmd);
int gps_dev_state(void);
int gps_dev_get_info(void* out);
