// Placeholder of the recorder middleware: the recorder class entry (core,
// counted kinds, one recorder per kind) and tables that keep what they are
// told but record nothing; the middleware services of the recorder module
// that have no owner yet (drive sync notice) and the firmware update.
#include <array>

#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "storage/fwprog.h"
#include "sys/printk.h"

namespace {

std::int32_t g_recorders = 0;               // recorders created
std::array<VP_INT, 6> g_monitor_ids{};      // from 0xba002070 + k
std::uint64_t g_elapsed_90k = 0;            // the 64-bit 90 kHz count of 0xba00201b
std::uint32_t g_split_ext_s = 0;            // 0xba002093: seconds allowed past the frame limit
std::uint32_t g_split_req = 0;              // 0xba002094: split request, read and cleared by the muxers

int core_init() { return 0; }
int core_create(VP_INT kind, VP_INT out) {
  if (kind < 0 || kind >= mw_registry.recorder_count) return -1;
  if (out) *reinterpret_cast<std::int32_t*>(out) = g_recorders;
  return g_recorders++;
}
int no2(VP_INT, VP_INT) { return -1; }
int no_param(std::uint32_t, VP_INT) { return -1; }

int core_func(std::uint32_t cmd, VP_INT, VP_INT p2) {
  if (cmd >= 0xba002070u && cmd <= 0xba002075u) {
    g_monitor_ids[cmd - 0xba002070u] = p2;
    return 0;
  }
  switch (cmd) {
    case 0xba000086u:  // the card is running out of space: nothing records
    case 0xba000087u:  // a file stream lost the card: nothing records
      return 0;
    case 0xba00207eu:  // no 27.5 frames-per-second mode
      if (p2) *reinterpret_cast<std::uint32_t*>(p2) = 0;
      return 0;
    case 0xba00203cu: return 0;  // state: idle
    case 0xba002003u: return 0;  // nothing for a stop to end
    case 0xba00201bu:
      if (p2) *reinterpret_cast<std::uintptr_t*>(p2) = reinterpret_cast<std::uintptr_t>(&g_elapsed_90k);
      return 0;
    case 0xba002093u:
      g_split_ext_s = static_cast<std::uint32_t>(p2);
      return 0;
    case 0xba002094u:
      g_split_req = static_cast<std::uint32_t>(p2);
      return 0;
    case 0xba002088u:
      if (p2 < 500) {
        printk("MW_REC_SET_EXT_PERIOD: Period must >= 500ms");
        return -1;
      }
      return 0;
    default: return -1;  // no encoder, no mux manager
  }
}

int kind_init() { return 0; }
int kind_func(std::uint32_t, VP_INT, VP_INT) { return -1; }

int av_set_param(std::uint32_t id, VP_INT value) {
  return mw_pending_answer("rec_av_set_param", id, value, 0, -1);
}

const mw_recorder_ops* core() { return mw_registry.recorder_core; }

int entry(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const std::uint32_t n = cmd & 0xffffffu;
  if (n == 1) {
    auto* ops = reinterpret_cast<const mw_recorder_ops*>(p1);
    int r = ops && ops->init ? ops->init() : -1;
    if (r != -1) mw_registry.recorder_core = ops;
    return r;
  }
  if (n == 2) {
    auto* ops = reinterpret_cast<const mw_recorder_ops*>(p1);
    auto* id = reinterpret_cast<std::int32_t*>(p2);
    if (mw_registry.recorder_count >= MW_MAX_RECORDERS) return -1;
    if (ops == nullptr || ops->init == nullptr || ops->init() < 0) {
      if (id) *id = -1;
      return 0;
    }
    if (id) *id = mw_registry.recorder_count;
    mw_registry.recorders[mw_registry.recorder_count++] = ops;
    return 0;
  }
  if (core() == nullptr) {
    printk("No recorder registered");
    return -1;
  }
  switch (n) {
    case 3:
      if (p1 < 0 || p1 >= mw_registry.recorder_count) {
        printk("recorder id not yet register");
        return -1;
      }
      return core()->create ? core()->create(p1, p2) : -1;
    case 4: return core()->set_param ? core()->set_param(static_cast<std::uint32_t>(p1), p2) : -1;
    case 5: return core()->get_param ? core()->get_param(static_cast<std::uint32_t>(p1), p2) : -1;
    case 6: return core()->state_handler ? core()->state_handler(p1, p2) : -1;
    default: return core()->func ? core()->func(cmd, p1, p2) : -1;
  }
}

}  // namespace

const mw_recorder_ops rec_core_ops{core_init, core_create, no2, no_param, no_param, no2, no2, no2, no2, core_func};
const mw_recorder_ops rec_av_ops{kind_init, no2, no2, av_set_param, no_param, no2, no2, no2, no2, kind_func};
const mw_recorder_ops rec_sound_ops{kind_init, no2, no2, no_param, no_param, no2, no2, no2, no2, kind_func};
const mw_recorder_ops rec_photo_ops{kind_init, no2, no2, no_param, no_param, no2, no2, no2, no2, kind_func};
const mw_recorder_ops rec_pccam_ops{kind_init, no2, no2, no_param, no_param, no2, no2, no2, no2, kind_func};
const mw_recorder_ops rec_pbcap_ops{kind_init, no2, no2, no_param, no_param, no2, no2, no2, no2, kind_func};

int mw_recorder_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  int answer = entry(cmd, p1, p2);
  mw_pending_note("recorder", cmd, p1, p2, &answer);
  return answer;
}

VP_INT rec_pending_monitor_id(int k) { return k >= 0 && k < 6 ? g_monitor_ids[k] : -1; }

void rec_pending_reset(void) {
  g_recorders = 0;
  g_monitor_ids = {};
  g_split_ext_s = 0;
  g_split_req = 0;
}

std::uint32_t rec_split_ext_seconds(void) { return g_split_ext_s; }
void rec_clear_split_ext(void) { g_split_ext_s = 0; }
int rec_take_split_request(void) {
  int r = g_split_req != 0;
  g_split_req = 0;
  return r;
}

int rec_av_set_param(std::uint32_t id, VP_INT value) { return rec_av_ops.set_param(id, value); }

int mw_audio_set_bypass(int flag) { return mw_pending_answer("mw_audio_set_bypass", 0, flag, 0, -1); }
int mw_audio_switch_1(int flag) { return mw_pending_answer("mw_audio_switch_1", 0, flag, 0, -1); }
int mw_audio_switch_2(int flag) { return mw_pending_answer("mw_audio_switch_2", 0, flag, 0, -1); }
int mw_audio_switch_3(int flag) { return mw_pending_answer("mw_audio_switch_3", 0, flag, 0, -1); }
int mw_audio_unused(void) { return -1; }
int mw_audio_forward_1(VP_INT p1, VP_INT p2) { return mw_pending_answer("mw_audio_forward_1", 0, p1, p2, -1); }
int mw_audio_forward_2(VP_INT p1, VP_INT p2) { return mw_pending_answer("mw_audio_forward_2", 0, p1, p2, -1); }
int mw_audio_forward_3(VP_INT p1, VP_INT p2) { return mw_pending_answer("mw_audio_forward_3", 0, p1, p2, -1); }
