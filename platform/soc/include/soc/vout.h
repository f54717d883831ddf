// Model of the video-output block at 0x60008000 (channel 0's registers at
// 0x400-0xc8c of the window).
//
// Control (0x400): 0 at power-on (the output not running); writing bit 31
// resets the block; the reset completes kResetTime later, leaving the
// control word 0x40000000 (bit 30 reads back 1) and the registers at their
// reset values. While control bits 24, 25 and
// 30 are all set the output runs: line 2 rises at every field and line 1 at
// every frame, with the period of the frame-size registers (0x408 total
// pixels and lines of the first field, 0x49c lines of the second field when
// the control word's interlace bit 21 is set) at the video clock. Two
// fields of equal count are two half-line fields: 263 and 263 make the
// 525-line frame, as 263 and 262 do.
// Status (0x404): bit 4 is the current field (1 for the first field, always
// 1 when progressive), bit 5 the look-up table is free (it is, except while
// the fault point "vout.lut_busy" holds it). The video-input model's field
// bit (bit 6 of 0x60009008) follows first_field().
//
// Writes during a reset keep the block in it. Every register write is kept in a trace (time, offset, value). Fault
// point "vout.reset": the reset at that hit never completes.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/fault.h"
#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vic;

class Vout : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x60008000u;
  static constexpr int kFrameLine = 1;
  static constexpr int kFieldLine = 2;
  static constexpr sim::Time kResetTime = 2 * sim::kUs;
  static constexpr std::uint64_t kDefaultClockHz = 27000000;

  struct Write {
    sim::Time at;
    std::uint32_t offset;
    std::uint32_t value;
  };

  explicit Vout(Vic* vic);
  const char* name() const override { return "vout"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // The pixel clock the frame period is reckoned in (the SoC keeps it at the
  // video PLL's output).
  void set_clock_hz(std::uint64_t hz);
  // fn runs when the output starts running and when the clock changes
  // while it runs.
  void watch_run(std::function<void()> fn) { run_watch_ = std::move(fn); }
  // Pixels per line and lines per frame (both fields when interlaced); 0
  // when the frame size is not set.
  int frame_pixels() const;
  int frame_lines() const;
  std::uint64_t clock_hz() const { return clock_hz_; }

  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xfff) / 4]; }
  bool running() const;
  bool interlaced() const;
  bool first_field() const { return first_field_; }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t fields() const { return fields_; }
  // Duration of field 0 (the first) or 1 (the second) at the current
  // registers; 0 when the frame size is not set.
  sim::Time field_time(int field) const;
  const std::vector<Write>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }

  // A picture the DSP shows: full-resolution Y, Cb and Cr planes.
  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, cb, cr;
  };
  // An RGB image of the output, 3 bytes per pixel.
  struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
  };
  void show_picture(Picture p) { picture_ = std::move(p); }
  // Shows p and hands back the picture it replaces, so that a caller
  // showing picture after picture reuses its buffers.
  void swap_picture(Picture& p) { std::swap(picture_, p); }
  const Picture& picture() const { return picture_; }
  // A picture drawn only when the output is looked at (the DSP's live
  // preview while it encodes): it shows in place of the last picture
  // handed over whenever it answers true. Null removes it.
  using LivePicture = std::function<bool(Picture*)>;
  void show_live(LivePicture fn) { live_ = std::move(fn); }
  // Runs at every frame just before line 1 rises (the DSP's decode side
  // writes its message there).
  void set_frame_hook(std::function<void()> fn) { frame_hook_ = std::move(fn); }
  // Physical DRAM address of the channel's 48-byte VOUT DSP record (0: none).
  void set_dsp_record(std::uint32_t phys) { record_ = phys; }
  std::uint32_t dsp_record() const { return record_; }
  // The output as it looks now; an empty image when no size is known.
  Image compose() const;
  // Writes compose() as a PNG file; false with a reason.
  bool snap_png(const std::string& path, std::string* error) const;

 private:
  std::uint32_t& reg(std::uint32_t offset) { return regs_[(offset & 0xfff) / 4]; }
  void reset_regs();
  void start_or_stop();
  void field_start();

  Vic* vic_;
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
  std::uint64_t clock_hz_ = kDefaultClockHz;
  bool first_field_ = true;
  bool active_ = false;
  bool in_reset_ = false;  // a reset was asked for and has not completed
  std::uint64_t frames_ = 0;
  std::uint64_t fields_ = 0;
  sim::Event reset_done_;
  sim::Event next_field_;
  std::vector<Write> trace_;
  Picture picture_;
  LivePicture live_;
  std::function<void()> frame_hook_;
  std::function<void()> run_watch_;
  std::uint32_t record_ = 0;
  sim::FaultPoint fault_reset_{"vout.reset"};
  sim::FaultPoint fault_lut_{"vout.lut_busy"};
};

}  // namespace soc
