// The physical picture (board option --scene-light EV): the scene's BT.601
// colours taken as light on the sensor, and the DSP's video path that turns
// the sensor's raw samples back into a picture.
//
// Sensor: each channel's 12-bit sample is min(4095, 64 + 16 c 2^EV k G E),
// c the scene colour (0-255), k the sensor's native response (1024/1750, 1,
// 1024/1400 for R, G, B), G the analogue gain and E the exposure share of
// the frame (both from the sensor's registers, read when the frame is made).
//
// DSP: black level 64 off, RGB gains (0x2002, or the no-delay white-balance
// words, Q16) on, clipped to 12 bits: the 3A statistics see this linear
// picture (8 bits: the sample / 16). Then RGB-to-RGB (0x2006, Q10), the
// tone curve (0x2008: 256 entries of 10 bits per channel over the 12-bit
// input, 16 apart, interpolated) and RGB-to-YUV (0x2007, Q10, offsets
// added). A stage the firmware never set, or set to all zeros (tables not
// loaded), passes the picture through: identity colours, the 12-bit value
// / 16, BT.601.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace dspm {

// Mains flicker (board option --flicker HZ[:DEPTH]): the light times
// 1 + depth cos(4 pi hz t), as a sensor row integrates it over its exposure
// window [t_end - exposure, t_end] (seconds): its mean factor. An exposure of
// a whole number of half mains periods sees no flicker.
double flicker_factor(double hz, double depth, double t_end, double exposure);

struct Develop {
  bool on = false;
  double ev = 0;
  // G x E of the sensor registers in effect; 1 when unset.
  std::function<double()> sensor_factor;
  // Extra light factor of row r of h (flicker); 1 when unset.
  std::function<double(int r, int h)> row_factor;

  std::array<std::uint32_t, 3> wb{65536, 65536, 65536};  // R, G, B, Q16
  bool cc_set = false;
  std::array<std::int16_t, 9> cc{};
  bool tone_set = false;
  std::array<std::array<std::uint16_t, 256>, 3> tone{};
  bool yuv_set = false;
  std::array<std::int16_t, 9> yuv{};
  std::array<std::int16_t, 3> yuv_off{};

  static constexpr double kNative[3] = {1024.0 / 1750.0, 1.0, 1024.0 / 1400.0};
  static constexpr int kBlack = 64;

  // Command records that set a stage (the whole 128-byte slot).
  void rgb_gain(const std::uint8_t* rec);
  void rgb_to_rgb(const std::uint8_t* rec);
  void rgb_to_yuv(const std::uint8_t* rec);
  // The tone curve's three tables (256 u16 each, DRAM already resolved).
  void tone_curve(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b);
  // The no-delay white-balance words {R, G odd, G even, B}.
  void wb_words(const std::uint32_t* w4);

  // The sensor's light on a scene picture (I420, w x h) into the linear
  // picture the statistics take: 12-bit R, G, B interleaved. It stays until
  // the next call.
  const std::vector<std::uint16_t>& linear(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                           int w, int h) const;
  // The linear picture through the colour stages into I420.
  void output(const std::vector<std::uint16_t>& rgb, int w, int h, std::uint8_t* y, std::uint8_t* u,
              std::uint8_t* v) const;

 private:
  // The last linear picture and all it was made of: a frame's 3A statistics
  // and its shown picture take the same scene under the same light.
  struct Memo {
    int w = 0, h = 0;
    std::vector<std::uint8_t> scene;  // Y, U, V
    std::vector<double> rows;         // each row's light
    std::array<std::uint32_t, 3> wb{};
    std::vector<std::uint16_t> rgb;
  };
  mutable Memo memo_;
};

}  // namespace dspm
