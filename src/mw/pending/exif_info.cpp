// Placeholder of the image manager's EXIF values of a still picture: the
// defaults it fills at start, with what a capture's refresh sets where the
// start leaves a field alone (zeros there would make the EXIF values
// invalid). Every call is noted.
#include <cstring>

#include "mw/fmt_exif.h"
#include "mw/pending.h"

namespace {

img_exif_info_t defaults() {
  img_exif_info_t e{};
  e.exposure_time[0] = 1, e.exposure_time[1] = 60;
  e.f_number[0] = 28, e.f_number[1] = 10;
  e.exposure_program = 2;
  e.focal_length[0] = 670, e.focal_length[1] = 100;
  e.subject_distance[0] = 0, e.subject_distance[1] = 100;
  e.shutter_speed[0] = 5906, e.shutter_speed[1] = 1000;
  e.aperture[0] = 297, e.aperture[1] = 100;
  e.exposure_bias[0] = 0, e.exposure_bias[1] = 16;
  e.max_aperture[0] = 297, e.max_aperture[1] = 100;
  e.digital_zoom[0] = 100, e.digital_zoom[1] = 100;
  std::memcpy(e.flashpix_version, "0100", 4);
  e.color_space = 1;
  e.sensing_method = 2;
  e.exposure_index[0] = 100, e.exposure_index[1] = 1;
  e.file_source = 3;
  e.scene_type = 1;
  e.flash = 0x20;
  e.iso = 100;
  return e;
}

}  // namespace

int exif_info_get(int shot, img_exif_info_t* out) {
  mw_pending_answer("exif_info_get", static_cast<std::uint32_t>(shot), reinterpret_cast<VP_INT>(out), 0, 0);
  if (out != nullptr) *out = defaults();
  return 0;
}
