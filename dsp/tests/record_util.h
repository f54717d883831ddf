// A recording through the mode API on the DSP model, as the tests and the
// benchmark run it: the firmware boots with a card holding the stand-in
// microcode, the DSP codes 1080p30 (1920 x 1088 cropped to 1080, M 3, N 15,
// IDR interval 2, 12 Mbit/s) and a consumer task writes every frame the
// frames queue announces to "d:\rec.h264" until the end of stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fw_harness.h"

namespace dsprec {

constexpr int kM = 3, kN = 15, kIdr = 2;

struct Result {
  std::string error;                  // empty when the run went through
  std::vector<std::uint32_t> counts;  // p1 of each 0x50000000, in order
  std::uint32_t frames = 0;           // frames written to the file
  std::uint32_t coded = 0;            // pictures the DSP took in
  bool eos = false;                   // the end-of-stream descriptor came
  int write_errors = 0;
  double virtual_s = 0;               // virtual time from the start to the end of stream
  fwh::Run run;
};

// Writes the microcode files into u_code_release of a fresh FAT32 image;
// empty on failure. ucode_dir holds code.bin, memd.bin and
// default_binary.1Gbit.bin.
std::string ucode_card(const std::string& img, const std::string& ucode_dir);

// Inside a firmware run: loads the card image and boots the DSP from it;
// the failure, or empty.
std::string boot_dsp(const std::string& img);

// The picture and its VUI: by default 1920 x 1088 shown as 1080, square
// pixels, BT.709 colours.
struct Format {
  std::uint16_t width = 1920, height = 1088;
  std::uint16_t crop_bottom = 4;  // in the stream's 2-line units; 0: no cropping
  std::uint16_t sar_width = 1, sar_height = 1;
  std::uint8_t aspect_ratio_idc = 1;
  std::uint16_t vui_flags = 0x13;  // VUI, aspect ratio, signal type
  std::uint8_t colour = 1;  // primaries, transfer and matrix code
};

// What stands before the DSP: a scene file for the board and, run after the
// DSP boots, a step that starts the sensor (the failure, or empty).
struct Source {
  std::string scene;
  std::function<std::string()> start;
};

// Records `frames` pictures onto the card image img.
Result record(const std::string& img, std::uint32_t frames, const Format& format = {}, const Source& source = {});

}  // namespace dsprec
