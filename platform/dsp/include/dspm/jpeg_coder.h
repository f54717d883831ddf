// The DSP model's JPEG side: a libjpeg-turbo coder taking the quantisation
// matrix of the JPEG set-up as it stands (64 luma then 64 chroma values in
// the zig-zag order a JPEG file stores them), and the still unit that runs
// the still captures, processing from memory, MJPEG runs and the JPEG beside
// H.264, with the OSD blend areas and inserts laid over the pictures first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dspm/out_fifo.h"

namespace dspm {

// An I420 picture.
struct Picture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> y, u, v;
  void resize(int width, int height);
};

using QuantMatrix = std::array<std::uint8_t, 128>;
// Larger pictures than any sensor gives are refused, not allocated.
constexpr int kMaxSide = 8192;

// Nearest-sample scaling of src onto dst's size.
void scale_picture(const Picture& src, Picture& dst);
// Baseline JPEG of p (4:2:0, or 4:2:2 when yuv422); empty when the size is
// unusable (0 or above 65500).
std::vector<std::uint8_t> jpeg_encode(const Picture& p, const QuantMatrix& zigzag, bool yuv422);

// What the sensor puts into a raw picture beside the scene: its gain times
// its exposure share as a fraction (G x E, E at most 1), and its defective
// sites in the picture's own coordinates with the 12-bit level each gives,
// and in the sensor's capture window (unscaled), where the correction's mask
// lies.
struct RawLook {
  std::uint64_t num = 1, den = 1;
  struct Defect {
    int x, y;
    std::uint16_t level;
    int wx = 0, wy = 0;
  };
  std::vector<Defect> defects;
};
// The bad-pixel correction the DSP runs (0x200a): on (enable 3) or off, the
// mask window (physical, bit x of row y at mask + y x pitch + x / 8, least
// significant bit first) and its size.
struct BadPixelSetup {
  bool on = false;
  std::uint32_t mask = 0, pitch = 0, w = 0, h = 0;
  // Whether window site (x, y) is marked (false when off or outside).
  bool marked(int x, int y) const;
};
// The processed picture of a w x h picture: a defect the correction does not
// mask shows as a grey of its level at its site; a masked one is replaced by
// its neighbours, which here are the scene. The correction runs on the
// sensor's samples before any scaling: its mask names window sites.
void show_defects(std::uint8_t* y, int w, int h, const RawLook& look, const BadPixelSetup& bpc);
// Black level of the raw samples.
constexpr int kRawBlack = 64;

class StillUnit {
 public:
  // The sensor's picture of a frame at a size.
  using Scene = std::function<void(std::uint32_t, int, int, std::uint8_t*, std::uint8_t*, std::uint8_t*)>;
  // What the unit reads and changes of the model at a command or a frame.
  struct Ctx {
    std::uint8_t& op_mode;
    std::uint8_t& state;
    std::uint64_t sensor_frame;
    int video_w, video_h;                 // the video input's encode size
    std::uint32_t dsp_buf, dsp_buf_size;  // the DSP's own memory (physical)
    const Scene& scene;
    std::function<void(const std::string&)> report;
    // The sensor's look for a capture of w x h (none: unity, no defects).
    const std::function<RawLook(int, int)>& raw_look;
    const BadPixelSetup& bpc;
  };

  // Takes 0x1003, 0x4001, 0x4002, 0x4005, 0x4006, 0x4009, 0x400a and 0x4013
  // (true); sees 0x3004 (false).
  bool command(const std::uint8_t* rec, Ctx& ctx);
  // The frame's still or MJPEG work, before its message.
  void frame(Ctx& ctx);
  // The JPEG fields of the frame's message.
  void fill(std::uint8_t* slot) const;
  // Lays the video OSD (blend areas for the video, the H.264 insert) over a
  // picture about to be coded as H.264.
  void overlay_video(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int w, int h) const;
  // A JPEG asked for beside H.264: its bytes from the picture just coded
  // (true once per request); counted as a JPEG picture.
  bool jpeg_with_video(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int w, int h,
                       std::vector<std::uint8_t>& out);
  void reset();
  std::uint32_t jpeg_count() const { return jpeg_count_; }
  std::uint32_t thumb_count() const { return thumb_count_; }
  // The sensor's look at the last still capture (its defects where they
  // landed in the raw picture).
  const RawLook& raw_look() const { return look_; }

 private:
  struct Blend {
    bool on = false;
    int w = 0, pitch = 0, h = 0, x = 0, y = 0;
    std::uint32_t ya = 0, uva = 0, alpha_y = 0, alpha_uv = 0;  // physical; alpha 0: opaque
  };
  struct Insert {
    bool on = false;
    std::uint32_t ya = 0, uva = 0;
    int w = 0, pitch = 0, h = 0, vpos = 0;
  };
  enum class Run { None, Still, Mjpeg };
  void overlay(Picture& p, bool still) const;
  void lay(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int w, int h, const Blend& b) const;
  void lay_insert(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int w, int h, const Insert& in) const;
  bool open_fifo(std::uint32_t bits_start, bool resume, Ctx& ctx);
  void put(const std::vector<std::uint8_t>& bytes, std::uint32_t type, std::uint64_t frame);
  void put_eos();
  void still_picture(Ctx& ctx);
  void keep_yuv(Ctx& ctx, const Picture& p);
  bool read_input(Picture& p) const;

  // 0x1003
  QuantMatrix q_{};
  bool yuv422_ = false;
  OutFifo fifo_;
  // The run asked for and the one going on.
  Run pending_ = Run::None, run_ = Run::None;
  bool from_memory_ = false;
  std::array<std::uint8_t, 128> rec_{};
  std::uint32_t left_ = 0;       // stills or MJPEG frames still to go
  bool bounded_ = true;          // false: an MJPEG run until the JPEG stop
  std::uint32_t mjpeg_m_ = 0, mjpeg_n_ = 0, mjpeg_phase_ = 0;
  bool stop_ = false;
  bool started_ = false;         // the run's first message went out
  std::uint32_t jpeg_count_ = 0, thumb_count_ = 0, pic_number_ = 0;
  // The last raw picture (physical), sticky until the next capture.
  std::uint32_t raw_addr_ = 0xdeadbeefu;
  std::uint32_t raw_w_ = 0, raw_h_ = 0;
  // The raw pictures of the last capture from the sensor (each a slot of
  // the same size): an input inside any of them is read as Bayer words.
  std::uint32_t run_raws_[4] = {};
  std::uint32_t run_raw_count_ = 0;
  std::uint32_t run_pic_ = 0;  // pictures of this run so far
  RawLook look_;
  // The main picture's YUV (Y, then Cb Cr interleaved at half size) after
  // the raw one, and its pitch; sticky like the raw picture.
  std::uint32_t yuv_y_ = 0xdeadbeefu, yuv_uv_ = 0xdeadbeefu, yuv_pitch_ = 0;
  bool with_video_ = false;
  std::array<Blend, 3> blend_video_{}, blend_still_{};
  Insert insert_h264_{}, insert_mjpeg_{};
};

}  // namespace dspm
