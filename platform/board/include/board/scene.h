// A video placed before the image sensor: a Y4M file (8-bit 4:2:0, any
// size, the rate not used), looped, read a frame at a time.
//
// The picture a DSP frame sees: the scene scaled (bilinear) onto the
// sensor's 1920 x 1088 array, the sensor's centred output crop, the video
// input's capture window within that output, scaled to the DSP's size. The
// chain is one mapping, so each output pixel is one bilinear sample.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "soc/ov2710.h"

namespace board {

// Where the DSP's picture comes from on the sensor: the output size and the
// capture window (inclusive corners) within that output.
struct SceneView {
  static constexpr int kArrayW = 1920, kArrayH = 1088;
  int out_w = kArrayW, out_h = kArrayH;
  int x0 = 0, y0 = 0, x1 = kArrayW - 1, y1 = kArrayH - 1;
};

// A sensor-defects file: lines "x y level" (array coordinates within the
// 1920 x 1088 array, level 0-4095), blank lines and lines starting with '#'
// ignored. False, with the line and what is wrong, for anything else.
// An EV of the scene's light: a decimal number from -10 to 10.
bool parse_scene_light(const std::string& text, double* ev);
// "HZ[:DEPTH]": mains flicker of HZ (40 to 70) with the light swinging by
// DEPTH (0 to 1, 0.5 when not given).
bool parse_flicker(const std::string& text, double* hz, double* depth);

bool parse_sensor_defects(const std::string& path, std::vector<soc::Ov2710::Defect>* out, std::string* error);

class Y4mScene {
 public:
  // The file checked and its frames indexed; null with a message when it is
  // not an 8-bit 4:2:0 Y4M of at least one frame.
  static std::unique_ptr<Y4mScene> open(const std::string& path, std::string* error);
  ~Y4mScene();
  Y4mScene(const Y4mScene&) = delete;
  Y4mScene& operator=(const Y4mScene&) = delete;

  int width() const { return w_; }
  int height() const { return h_; }
  std::size_t frames() const { return offsets_.size(); }

  // Frame n (looped) through the view into w x h I420 planes. False when
  // the frame cannot be read or the view is empty (the planes untouched).
  bool render(std::uint64_t n, const SceneView& view, int w, int h, std::uint8_t* y, std::uint8_t* u,
              std::uint8_t* v);

 private:
  Y4mScene() = default;
  bool load(std::uint64_t n);

  std::FILE* f_ = nullptr;
  int w_ = 0, h_ = 0;
  std::vector<long> offsets_;  // of each frame's planes
  std::vector<std::uint8_t> buf_;
  std::int64_t loaded_ = -1;
};

}  // namespace board
