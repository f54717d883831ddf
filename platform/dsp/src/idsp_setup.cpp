/*
 * Unpacks set-up records into plain structs: each function reads fields at fixed byte offsets and
 * marks its result as seen. No length is passed, so the caller must supply a whole record.
 */
#include "dspm/idsp_setup.h"

#include "dspm/le.h"

namespace dspm {

SensorInput sensor_input_of(const std::uint8_t* rec) {
  SensorInput s;
  s.seen = true;
  s.sensor_id = rec[4];
  s.field_format = rec[5];
  s.resolution = rec[6];
  s.pattern = rec[7];
  for (std::size_t i = 0; i < s.first_line.size(); ++i) s.first_line[i] = rec[8 + i];
  return s;
}

RgbToRgb rgb_to_rgb_of(const std::uint8_t* rec) {
  RgbToRgb m;
  m.seen = true;
  // The cast restores the sign: the word 0xff00 is -256.
  for (std::size_t i = 0; i < m.matrix.size(); ++i) m.matrix[i] = static_cast<std::int16_t>(get16(rec + 4 + 2 * i));
  return m;
}

FastAaaCapture fast_aaa_capture_of(const std::uint8_t* rec) {
  FastAaaCapture f;
  f.seen = true;
  f.width = get16(rec + 4);
  f.height = get16(rec + 6);
  f.start_record_id = get32(rec + 8);
  f.start_stop = rec[12];
  return f;
}

EisVoutSwitch eis_vout_switch_of(const std::uint8_t* rec) { return {true, rec[4]}; }

}  // namespace dspm
