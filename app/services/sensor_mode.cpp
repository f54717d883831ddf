// The sensor side of the recorder configuration: the sensor mode a
// resolution needs, the sensor input and frame codes the recorder gets, the
// preview window, and the one-off image and recorder switches.
#include <array>
#include <cstdint>

#include "app/app.h"
#include "app/hcm.h"
#include "app/pref.h"
#include "app/rec_config.h"
#include "app/res_table.h"
#include "app/sys_status.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "sys/extdev.h"
#include "sys/printk.h"

namespace {

bool image_sensor_mode(UW m) { return m >= 1 && m <= 19; }
bool linein_mode(UW m) { return m >= 100 && m <= 131; }

// The family (0: 60 Hz, 1: 50 Hz) whose tables serve a line-in mode; -1 for
// an input the recorder cannot take.
int linein_family(UW m) {
  if ((m >= 116 && m <= 121) || m == 123 || m == 131) return 1;
  if ((m >= 100 && m <= 105) || m == 115) return 0;
  return -1;
}

constexpr INT kUnsupportedInputCode = 13;

void put_le32(std::uint8_t* at, UW v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The recorder reads the mode record as five little-endian words; the
// encoder configuration sets up the image manager first for kind 2.
int send_mode_record(const std::array<UW, 5>& mode) {
  amp_encoder_config_t rec{};
  for (std::size_t k = 0; k < mode.size(); ++k) put_le32(&rec.bytes[k * 4], mode[k]);
  return AMP_rec_set_encoder_config(&rec);
}

}  // namespace

INT app_source_mode_record(UW rec[5]) {
  if (linein_mode(sys_status.sensor_mode)) {
    linein_dev_op5(rec);
    return 0;
  }
  const UW* records = sensor_dev_op4();
  if (records == nullptr) return -1;
  // The sensor offers four records, one per photo size.
  const UW i = sys_status.photo_size_index < 4 ? sys_status.photo_size_index : 0;
  for (std::size_t k = 0; k < 5; ++k) rec[k] = records[i * 5 + k];
  return 0;
}

INT app_update_sensor_mode(void) {
  if (linein_mode(sys_status.sensor_mode)) return 0;
  // The sensor answers, for the sizes it can take, the mode its read-out
  // needs in out byte 0; other sizes leave the mode as it was.
  std::array<UB, 8> out{};
  out[0] = sys_status.sensor_mode;
  if (sensor_dev_op3(static_cast<int>(pref_get(pref_f::mres)), out.data()) == 0 && image_sensor_mode(out[0]))
    sys_status.sensor_mode = out[0];
  return 0;
}

INT app_sensor_input_frame_code(UW mres) {
  const UW m = sys_status.sensor_mode;
  int family = static_cast<int>(pref_get(pref_f::video_system) == 1 ? 1 : 0);
  if (linein_mode(m)) {
    family = linein_family(m);
    if (family < 0) {
      printk("The YUV input is not supported !!! %d", static_cast<int>(m));
      return kUnsupportedInputCode;
    }
  }
  const INT code = app_res_frame_code(static_cast<UW>(family), mres);
  const INT rate = app_res_rate_code(static_cast<UW>(family), mres);
  if (code < 0 || rate < 0) return kUnsupportedInputCode;
  sys_status.frame_rate_code = static_cast<UB>(rate);
  return code;
}

INT app_set_sensor_input(UW mode, UW sub_mode, UW mres) {
  return AMP_rec_cmd_2077(static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(sub_mode),
                          app_sensor_input_frame_code(mres));
}

INT app_apply_sensor_mode(void) {
  if (!linein_mode(sys_status.sensor_mode)) {
    app_update_sensor_mode();
    AMP_img_cmd_889(sys_status.sd_layout == 3 ? 1 : 0);
  }
  app_set_sensor_input(sys_status.sensor_mode, sys_status.sensor_sub_mode, static_cast<UW>(pref_get(pref_f::mres)));
  return 0;
}

namespace {

constexpr UB kNoInput = 0xff;  // no signal, or no line-in device at all
constexpr UW kMenuApp = 3;

void send_sensor_input() {
  app_set_sensor_input(sys_status.sensor_mode, sys_status.sensor_sub_mode, static_cast<UW>(pref_get(pref_f::mres)));
}

// The input standard the line-in device sees, as a line-in mode id. The
// device is asked to look at its input (operation 1), then for the picture
// size (4; 0 = no picture, which is also what an empty device record
// answers) and the signal's format record (5: kind, width, height, aspect,
// rate). The lines give the standard; 480 and 576 lines are 480P for
// progressive (kind 1), else the 480I of the jack in use.
UB detected_input() {
  linein_dev_op1();
  if (linein_dev_op4() <= 0) return kNoInput;
  std::array<UW, 5> f{};
  if (linein_dev_op5(f.data()) != 0) return kNoInput;
  UW index;  // in the line-in mode list: 1080I, 720P, 480P, 480I component, 480I composite
  switch (f[2]) {
    case 1080: index = 0; break;
    case 720: index = 1; break;
    case 480:
    case 576: index = f[0] == 1 ? 2 : (sys_status.linein_kind == 3 ? 4 : 3); break;
    default: return kNoInput;
  }
  const UB m = app_linein_mode_id(index);
  return linein_mode(m) ? m : kNoInput;
}

}  // namespace

INT app_linein_check_signal(void) {
  for (UW id = 16; id <= 19; ++id) {
    const app_info_t* a = app_lookup(id);
    if (a != nullptr && (a->flags & APP_FLAG_BUSY)) return 0;
  }
  send_sensor_input();
  // Nothing on a line input: its chosen mode is sent again as it is.
  if (linein_mode(sys_status.sensor_mode) && linein_dev_op4() == 0) send_sensor_input();
  for (int pass = 0; pass < 2; ++pass) {
    const UB m = detected_input();
    if (m == kNoInput || m == sys_status.sensor_mode) continue;  // no signal changes nothing
    sys_status.sensor_mode = m;
    send_sensor_input();
    app_info_t* menu = app_lookup(kMenuApp);
    if (app_cur_id == kMenuApp && menu != nullptr && (menu->flags & APP_FLAG_STARTED) && menu->stop && menu->start) {
      menu->stop();  // its values were the old input's
      menu->start();
    }
  }
  return 0;
}

INT app_yuv_format_code(UW caps) {
  if (caps & 1u) return 1;
  if (caps & 2u) return 3;
  if (caps & 4u) return 2;
  printk("YUV_NOT_SUPPORTED");
  return 0x80;
}

INT app_set_preview_window(UW code) {
  std::array<UW, 5> mode{};
  const bool have = app_source_mode_record(mode.data()) == 0;
  if (code == 0) code = mode[3];
  sys_status.preview_width = 320;
  sys_status.preview_height = code == 2 ? 192 : code == 3 ? 224 : 240;
  AMP_rec_cmd_2027_2028(sys_status.preview_width, sys_status.preview_height, 2);
  if (have) send_mode_record(mode);
  return 0;
}

INT app_send_source_mode_record(void) {
  std::array<UW, 5> mode{};
  if (app_source_mode_record(mode.data()) != 0) return -1;
  return send_mode_record(mode);
}

INT app_rec_apply_dual_stream(void) {
  const W v = pref_get(pref_f::dual_stream);
  if (v == 0 || v == 1) AMP_rec_cmd_205c(v);
  return 0;
}

INT app_img_cmd_827_set(UW value) { return AMP_img_cmd_827(1, static_cast<VP_INT>(value)); }
