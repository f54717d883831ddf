// Monitors: middleware implementations that each run a task watching one
// aspect of the camera (encoder frame timing, A/V sync, video output, card
// space, bit rate). Event flag bit 0 = ENABLE, bit 1 = VALID; a monitor checks
// only while both are set.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/registry.h"

constexpr std::uint32_t MW_MON_REGISTER = 0xb1000001u;
constexpr std::uint32_t MW_MON_SET_PARAM = 0xb1000002u;  // p2 -> {code, value}
constexpr std::uint32_t MW_MON_GET_PARAM = 0xb1000003u;  // p2 -> {code, result pointer}
constexpr std::uint32_t MW_MON_ENABLE = 0xb1000004u;
constexpr std::uint32_t MW_MON_DISABLE = 0xb1000005u;
constexpr std::uint32_t MW_MON_START = 0xb1000006u;  // sets VALID
constexpr std::uint32_t MW_MON_STOP = 0xb1000007u;   // clears VALID
constexpr std::uint32_t MW_MON_ADD_CB = 0xb1000009u;
constexpr std::uint32_t MW_MON_DEL_CB = 0xb100000au;
constexpr std::uint32_t MW_MON_STORAGE_CB = 0xb100000bu;
constexpr std::uint32_t MW_MON_STORAGE_CB_ENABLE = 0xb100000cu;

// Event callbacks of the VDSP and AVSYNC monitors: 2 frames dropped, 3 frames
// early, 4 no encoder frame within the period, 5 audio re-aligned.
typedef struct mw_mon_cb {
  void (*fn)(int event);
  std::uint32_t enabled;
} mw_mon_cb_t;

typedef struct mw_mon_param {
  std::uint32_t code;
  VP_INT value;
} mw_mon_param_t;

extern const mw_monitor_ops mw_mon_vdsp;
extern const mw_monitor_ops mw_mon_avsync;
extern const mw_monitor_ops mw_mon_vout;
extern const mw_monitor_ops mw_mon_vout2;
extern const mw_monitor_ops mw_mon_storage;
extern const mw_monitor_ops mw_mon_pcbr;

int mw_mon_avsync_add_cb(mw_mon_cb_t* cb);
int mw_mon_avsync_del_cb(mw_mon_cb_t* cb);

// Pure rules, shared with the tests.
// Frame duration in seconds for a frame-rate code (27.5 fps mode aside).
double mw_mon_frame_seconds(std::int32_t code, bool avsync);
// PCBR bit-rate factor for an excess and a tolerance (KB).
int mw_mon_pcbr_factor(std::int32_t excess_kb, std::uint32_t tolerance_kb);
// VOUT threshold: video step x percent / 100 / interrupts per event.
std::int32_t mw_mon_vout_threshold(std::int64_t video_step, std::uint32_t percent, std::uint32_t per_event);

void mw_monitors_reset_for_test(void);
