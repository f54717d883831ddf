// The shooting values of still pictures the EXIF writer reads: one record
// with the per-shot exposure time, shutter speed value and ISO kept apart
// (a burst's pictures each get their own), and a slot for capture kind 5.
// The image manager fills it (img_init_exif_info at start, its refresh per
// still capture); the format task copies it whole per written picture.
#include <array>
#include <cstring>

#include "mw/fmt_exif.h"

namespace {

struct Shot {
  std::uint32_t exposure[2];
  std::int32_t ssv[2];
  std::uint16_t iso;
};

constexpr Shot kShotDefault{{1, 60}, {5906, 1000}, 100};
constexpr int kShots = 5;

// The start values of the fields the image manager's start sets.
void start_values(img_exif_info_t& e) {
  e.exposure_time[0] = 1, e.exposure_time[1] = 60;
  e.f_number[0] = 28, e.f_number[1] = 10;
  e.exposure_program = 2;
  e.focal_length[0] = 670, e.focal_length[1] = 100;
  e.subject_distance[0] = 0, e.subject_distance[1] = 100;
  e.exposure_mode = 0;
  e.subject_distance_range = 0;
  e.shutter_speed[0] = 5906, e.shutter_speed[1] = 1000;
  e.aperture[0] = 297, e.aperture[1] = 100;
  e.exposure_bias[0] = 0, e.exposure_bias[1] = 16;
  e.metering_mode = 0;
  e.light_source = 0;
  e.color_space = 1;
  e.flash = 0x20;
  e.iso = 100;
  e.pair[0] = e.pair[1] = 0;
}

// Before any start: the start values, and the fields the start leaves
// alone as a refresh sets them (zeros there would make the EXIF values
// invalid).
img_exif_info_t first_record() {
  img_exif_info_t e{};
  start_values(e);
  e.max_aperture[0] = 297, e.max_aperture[1] = 100;
  e.digital_zoom[0] = 100, e.digital_zoom[1] = 100;
  std::memcpy(e.flashpix_version, "0100", 4);
  e.sensing_method = 2;
  e.exposure_index[0] = 100, e.exposure_index[1] = 1;
  e.file_source = 3;
  e.scene_type = 1;
  return e;
}

img_exif_info_t g_rec = first_record();
std::array<Shot, kShots> g_shots{kShotDefault, kShotDefault, kShotDefault, kShotDefault, kShotDefault};
Shot g_kind5 = kShotDefault;

int shot_index(int shot) { return shot < 0 ? 0 : shot >= kShots ? kShots - 1 : shot; }

void load(const Shot& s, img_exif_info_t* out) {
  *out = g_rec;
  std::memcpy(out->exposure_time, s.exposure, sizeof s.exposure);
  std::memcpy(out->shutter_speed, s.ssv, sizeof s.ssv);
  out->iso = s.iso;
}

void store(Shot* s, const img_exif_info_t* in) {
  g_rec = *in;
  std::memcpy(s->exposure, in->exposure_time, sizeof s->exposure);
  std::memcpy(s->ssv, in->shutter_speed, sizeof s->ssv);
  s->iso = in->iso;
}

}  // namespace

int img_init_exif_info(void) {
  start_values(g_rec);
  g_shots.fill(kShotDefault);
  return 0;
}

int exif_info_get(int shot, img_exif_info_t* out) {
  if (out != nullptr) load(g_shots[static_cast<std::size_t>(shot_index(shot))], out);
  return 0;
}

int exif_info_get_kind5(img_exif_info_t* out) {
  if (out != nullptr) load(g_kind5, out);
  return 0;
}

int exif_info_put(int shot, const img_exif_info_t* in) {
  if (in != nullptr) store(&g_shots[static_cast<std::size_t>(shot_index(shot))], in);
  return 0;
}

int exif_info_put_kind5(const img_exif_info_t* in) {
  if (in != nullptr) store(&g_kind5, in);
  return 0;
}

int exif_info_set_pair(std::uint32_t a, std::uint32_t b) {
  g_rec.pair[0] = a;
  g_rec.pair[1] = b;
  return 0;
}
