// The bare board of the still-capture tests. A recorder core that notes
// every command it is given (with the two bytes of the raw-capture request,
// 0xba00202c) and answers the busy check (0xba00203f) 1 as many times as
// g_busy_frames says; rec_spy_reset() forgets both.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fw_harness.h"
#include "image_bare.h"
#include "image/img_still.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "image/sensor.h"
#include "mw/kind_ops.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "sys/idc.h"
#include "sys/pending.h"

struct RecCall {
  UW cmd;
  std::vector<UB> arg;
};
inline std::vector<RecCall> g_calls;
inline int g_busy_frames = 0;  // 0xba00203f answers 1 this many times

inline int rec_spy_init() { return 0; }
inline int rec_spy_cmd(std::uint32_t cmd, VP_INT, VP_INT p2) {
  RecCall c{cmd, {}};
  if (cmd == 0xba00202cu && p2 != 0) {
    const auto* b = reinterpret_cast<const UB*>(p2);
    c.arg.assign(b, b + 2);
  }
  g_calls.push_back(c);
  if (cmd == 0xba00203fu && g_busy_frames > 0) {
    --g_busy_frames;
    return 1;
  }
  return 0;
}
inline const rec_core_ops_t kRecSpyCore{rec_spy_init, nullptr, nullptr, nullptr, nullptr, rec_spy_cmd};

inline void rec_spy_reset() {
  g_calls.clear();
  g_busy_frames = 0;
}

// How many times the core was given cmd.
inline int rec_spy_count(UW cmd) {
  int n = 0;
  for (const RecCall& c : g_calls) n += c.cmd == cmd ? 1 : 0;
  return n;
}

// The commands in the order given.
inline std::vector<UW> rec_spy_cmds() {
  std::vector<UW> v;
  for (const RecCall& c : g_calls) v.push_back(c.cmd);
  return v;
}

// The drivers, pending lists, image manager and core reset, then on a bare
// board: the sensor started, the core above registered, source as the DSP's
// raw-capture reading, mode 1 with the 3A on; body; the core taken back.
inline fwh::Run still_on_board(img_raw_source_fn source, const std::function<void()>& body) {
  rec_spy_reset();
  return image_on_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kHmi, [&] {
    ASSERT_EQ(sensor_init(0), 0);
    ASSERT_EQ(mw_recorder_cmd(0xba000001u, reinterpret_cast<VP_INT>(&kRecSpyCore), 0), 0);
    img_still_set_raw_source(source);
    img_set_cur_mode(1);
    img_ctx.aaa_enable[0] = 1;
    body();
    mw_registry.recorder_core = nullptr;
  });
}

// The DSP's raw-capture reading as it answers the pictures the core was
// asked for (0xba00202c): each reads busy (enc_state 1, two more JPEG
// pictures, the still counter up) at one poll and idle in RJPEG_MODE (5) at
// the next; done counts the pictures finished, busy_seen the one half-way.
inline void still_auto_dsp_step(img_raw_reading_t& dsp, int& done, bool& busy_seen) {
  dsp.op_mode = 5;
  dsp.enc_state = 0;
  if (rec_spy_count(0xba00202cu) > done) {
    if (!busy_seen) {
      busy_seen = true;
      dsp.enc_state = 1;
      dsp.jpeg_pics += 2;
      ++dsp.still_counter;
    } else {
      busy_seen = false;
      ++done;
    }
  }
}
