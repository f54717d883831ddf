// Placeholders of the recorder middleware: the PC-camera and
// playback-capture kinds (an instance each, idle, every other command
// recorded), the audio-video actions and the mux side that have not landed,
// and the middleware services of the recorder module that have no owner yet
// (drive sync notice) and the firmware update.
#include <array>

#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/rec_photo.h"
#include "mw/rec_sound.h"
#include "mw/recorder.h"
#include "mw/registry.h"
#include "../recorder/rec_actions.h"
#include "storage/ff.h"
#include "storage/fwprog.h"
#include "sys/printk.h"

namespace {

constexpr const char* kNames[] = {"rec_pccam", "rec_pbcap"};

// One placeholder kind: its instances are counted, each answers idle.
template <int K>
struct Placeholder {
  static inline int instances = 0;
  static constexpr const char* name = kNames[K];
  static int init() { return 0; }
  static int create(int) { return instances++; }
  static int release(int) { return 0; }
  static int set(int i, std::uint32_t id, std::uint32_t v) {
    return mw_pending_answer(name, id, i, static_cast<VP_INT>(v), -1);
  }
  static int get(int i, std::uint32_t id, std::uint32_t*) { return mw_pending_answer(name, id, i, 0, -1); }
  static int mux(std::uint32_t code, std::uint32_t param, mmgr_ctx_t*) {
    return mw_pending_answer(name, code, static_cast<VP_INT>(param), 0, 0);
  }
  static int state(std::uint32_t code, std::uint32_t param, int i) {
    return mw_pending_answer(name, code, static_cast<VP_INT>(param), i, -1);
  }
  static int wait(int, std::uint32_t) { return 0; }
  static int setf(int, std::uint32_t) { return 0; }
  static int func(std::uint32_t cmd, int i, VP_INT p2) {
    if (cmd == 0xba002003u) return 0;  // idle
    return mw_pending_answer(name, cmd, i, p2, -1);
  }
  static constexpr mw_recorder_ops ops{init, create, release, set, get, mux, state, wait, setf, func};
};

}  // namespace

const mw_recorder_ops rec_pccam_ops = Placeholder<0>::ops;
const mw_recorder_ops rec_pbcap_ops = Placeholder<1>::ops;

void rec_pending_reset(void) {
  Placeholder<0>::instances = Placeholder<1>::instances = 0;
  rec_sound_reset_for_test();
  rec_photo_reset_for_test();
}

int mw_audio_unused(void) { return -1; }
