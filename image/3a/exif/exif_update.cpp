// The still capture's refresh of the EXIF shooting values: the exposure the
// sensor holds, the ISO figure of the shot's still exposure, the lens, and
// the settings of image control.
#include <algorithm>
#include <array>

#include "image/img_aaa.h"
#include "image/img_access.h"
#include "image/img_dzoom.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "mw/fmt_exif.h"

namespace {

// Light source by white-balance mode 0-14 (EXIF 0x9208).
constexpr std::array<std::uint16_t, 15> kLightSource{0, 3, 255, 23, 9, 10, 255, 255, 4, 15, 14, 13, 12, 255, 1};

std::uint16_t metering(int row) { return row == 0 ? 2 : row == 1 ? 1 : row == 2 ? 3 : 0; }

std::uint16_t flash_value(bool kind5) {
  lens_info_t l{};
  if (kind5 || lens_get_info(&l) != 0 || l.b1 == 0) return 0x20;  // no flash function
  std::uint16_t v = img_ctx.exp_saturated == 0xFE ? 1 : 0;
  switch (img_ctx.flash_mode) {
    case 0: v |= 0x10; break;
    case 1: v |= 0x18; break;
    case 2: v |= 0x08; break;
    default: break;
  }
  return v;
}

}  // namespace

int img_update_exif_info(void) {
  const bool kind5 = img_ctx.pipeline_state == 5;
  // A burst's shot: total - remaining, kept within the five slots (a count
  // of pictures left past the total would point outside them).
  int shot = 0;
  if (img_ctx.burst_flag != 0) shot = std::clamp(int{img_ctx.burst_total} - int{img_ctx.pics_left}, 0, 4);
  img_exif_info_t e{};
  if (kind5) exif_info_get_kind5(&e);
  else exif_info_get(shot, &e);
  sensor_status_t st{};
  if (sensor_get_status(&st) >= 0 && st.exp_den != 0 && st.tv_den != 0) {
    e.exposure_time[0] = st.exp_num, e.exposure_time[1] = st.exp_den;
    e.shutter_speed[0] = st.tv_x1000, e.shutter_speed[1] = static_cast<std::int32_t>(st.tv_den);
  }
  e.iso = kind5 ? img_ctx.exp_still.extra0 : img_aaa_result.exp_still[shot].extra0;
  // The lens's aperture words 3 and 4: the F-number and the aperture value
  // (x 100); zero words keep what is there.
  std::array<UH, 5> ap{};
  if (img_get_lens_aperture(ap.data()) == 0) {
    if (ap[3] != 0) e.f_number[0] = ap[3], e.f_number[1] = 100;
    if (ap[4] != 0) e.aperture[0] = ap[4], e.aperture[1] = 100;
  }
  std::array<UB, 16> fl{};
  if (lens_get_focal_length(fl.data()) == 0) {
    const std::uint32_t mm100 = fl[0] | fl[1] << 8;
    if (mm100 != 0) e.focal_length[0] = mm100, e.focal_length[1] = 100;
  }
  // The digital zoom's factor (x 1000) where the mode has a zoom table.
  UW zoom = 0;
  if (img_get_dzoom_ratio(&zoom) == 0 && zoom != 0) e.digital_zoom[0] = zoom, e.digital_zoom[1] = 1000;
  // The fixed lens knows no subject distance.
  e.subject_distance[0] = 0, e.subject_distance[1] = 100;
  e.exposure_program = 2;
  e.custom_rendered = 0, e.exposure_mode = 0, e.scene_capture_type = 0;
  e.contrast = 0, e.saturation = 0, e.sharpness = 0, e.gain_control = 0;
  e.color_space = 1, e.sensing_method = 2, e.file_source = 3, e.scene_type = 1;
  e.flashpix_version[0] = '0', e.flashpix_version[1] = '1', e.flashpix_version[2] = '0', e.flashpix_version[3] = '0';
  e.exposure_bias[0] = img_ctx.value_d, e.exposure_bias[1] = 16;
  UB wb = 0;
  img_get_awb_mode(&wb);
  if (wb >= kLightSource.size()) wb = 0;
  e.light_source = kLightSource[wb];
  e.white_balance = wb != 0 ? 1 : 0;
  e.metering_mode = metering(img_ctx.ae_ctrl[2]);
  e.flash = flash_value(kind5);
  if (kind5) exif_info_put_kind5(&e);
  else exif_info_put(shot, &e);
  return 0;
}
