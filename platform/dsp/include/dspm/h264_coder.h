// The DSP model's H.264 coder: libx264 in its deterministic mode (the
// same pictures give the same bytes on every run, whatever the load), frame
// types forced by the caller, output as access units the way the DSP writes
// them (delimiter, SPS and PPS on I pictures, slices).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dspm {

struct H264Config {
  int width = 1920, height = 1088;   // coded size
  int crop_bottom = 0;                // lines cropped at the bottom
  int fps_num = 30000, fps_den = 1001;
  int M = 1;                          // reference distance (B pictures = M - 1)
  std::uint32_t bitrate = 0;          // bit/s, 0: constant quality
  bool vui = false;
  int sar_w = 0, sar_h = 0;
  // Overscan information: 0 none, 1 the whole picture is to be shown,
  // 2 cropping at the edges is fine (overscan appropriate).
  int overscan = 0;
  int video_format = 5, colour_primaries = 2, transfer = 2, matrix = 2;
  bool signal_type = false;
  // Only what a CAVLC macroblock record holds: CAVLC, 4x4 transform, intra
  // 4x4 and 16x16, 16x16 P and B, skip and direct, two references, no
  // weighting, one slice.
  bool cavlc = false;
  // Pictures coded side by side (libx264's frame threads, deterministic);
  // each one more holds a picture back one more frame. The CAVLC path
  // stays on one.
  int threads = 1;
};

enum class PicType : std::uint8_t { IDR = 1, I = 2, P = 3, B = 4 };

struct AccessUnit {
  PicType type;
  std::int64_t index;              // display order
  std::vector<std::uint8_t> bytes;  // Annex B, delimiter first
};

// The type of picture `index` (display order) in GOPs of N pictures with a
// reference distance of M and an IDR every idr_interval GOPs: IDR or I at
// the GOP starts, P every M, B between; a B that would lean on the next
// IDR is a P.
PicType forced_type(std::int64_t index, std::int64_t M, std::int64_t N, std::int64_t idr_interval);

class H264Coder {
 public:
  explicit H264Coder(const H264Config& cfg);
  ~H264Coder();
  H264Coder(const H264Coder&) = delete;
  H264Coder& operator=(const H264Coder&) = delete;
  bool ok() const { return enc_ != nullptr; }
  // Codes one I420 picture with the forced type; appends the access units
  // that come out (decode order).
  void encode(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::int64_t index, PicType type,
              std::vector<AccessUnit>& out);
  // The pictures still held (B-frame and thread delay).
  void flush(std::vector<AccessUnit>& out);
  // libx264's own account of the settings it codes with ("cabac=0 ref=1
  // ..."), as it writes it in the SEI of its headers.
  const std::string& options() const { return options_; }

 private:
  void take(void* nals, int n, void* pic_out, std::vector<AccessUnit>& out);
  struct X;
  std::unique_ptr<X> x_;
  void* enc_ = nullptr;
  std::vector<std::uint8_t> sps_, pps_;
  std::string options_;
  H264Config cfg_;
};

}  // namespace dspm
