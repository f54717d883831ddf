// Shared state of the HDMI transmitter, output, InfoFrame and CEC code.
#pragma once

#include <cstdint>

#include "dsp/edid.h"
#include "dsp/hdmi.h"
#include "kernel/itron.h"

namespace hdmi {

constexpr std::uint32_t kBase = 0x6000b000u;
constexpr std::uint32_t reg(std::uint32_t off) { return kBase + off; }

// Transmitter register offsets.
enum : std::uint32_t {
  kIntEnable = 0x000,
  kIntStatus = 0x004,
  kControl = 0x008,
  kClock = 0x00c,
  kPhyReset = 0x010,
  kStatus = 0x014,
  kAcrStart = 0x100,
  kAcrCtrl = 0x104,
  kAcrCts = 0x108,
  kAcrN = 0x10c,
  kI2sLanes = 0x110,
  kChanStatus = 0x114,
  kLayout = 0x12c,
  kPacketCtrl = 0x130,
  kGcp = 0x134,
  kI2sFormat = 0x258,
  kI2sFlags = 0x25c,
  kI2sWordLen = 0x260,
  kI2sField2 = 0x264,
  kI2sBit5 = 0x270,
  kAudioFifo = 0x274,
  kReg288 = 0x288,
  kVTiming = 0x290,
  kHTiming = 0x294,
  kVActive = 0x298,
  kHActive = 0x29c,
  kSyncCfg = 0x2a0,
  kVideoEnable = 0x2a4,
  kTestMode = 0x2a8,
  kVideoPath = 0x2b0,
  kOutCfg = 0x300,
  kTmds = 0x600,
};

constexpr std::uint32_t kStatusHotPlug = 1u << 1;
constexpr std::uint32_t kStatusSense = 1u << 13;

// HDMI output state and sink state.
struct OutputState {
  std::uint32_t caps;
  std::uint32_t spare;
  std::uint32_t clock_index;
  std::uint32_t color_format;
  std::uint8_t struct_3d;
  std::uint8_t ext_3d;
};
struct SinkState {
  std::uint32_t edid_valid;
  std::uint32_t active_3d;
  edid_info edid;
};

OutputState& out();
SinkState& sink();
// Event flag shared with the CEC task (created once).
ID event_flag();
// The packet RAM: AVI, audio, vendor-specific, source product.
infoframe* packet_ram(int kind);

void power_on_tx();
void power_on_out();
void power_on_cec();

}  // namespace hdmi
