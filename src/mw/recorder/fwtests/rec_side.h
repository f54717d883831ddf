// The recorder's side of the mux contexts in the board tests: the flags,
// instance flags and state messages they set, noted; the real audio-video
// mux handler behind the slots.
#pragma once

#include <cstdint>
#include <vector>

#include "mw/rec_mux.h"

namespace recside {

struct RecSide {
  rec_mux_av_t av{};
  std::vector<std::uint32_t> stm;         // codes posted to the state manager
  std::vector<std::uint32_t> inst_flags;  // bits set on the instance flag
  std::uint32_t flags = 0x00ffffffu;      // the recorder event flag
};
inline RecSide* g_rec = nullptr;

inline int rs_wait(std::uint32_t bits, std::uint32_t) {
  g_rec->flags &= ~bits;
  return 0;
}
inline int rs_set(std::uint32_t bits) {
  g_rec->flags |= bits;
  return 0;
}
inline int rs_inst(int, std::uint32_t bits) {
  g_rec->inst_flags.push_back(bits);
  return 0;
}
inline int rs_stm(std::uint32_t code, std::uint32_t, std::uint32_t) {
  g_rec->stm.push_back(code);
  return 0;
}
inline int rs_mux(int, std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  return recmux_av_func(code, param, slot);
}
inline rec_mux_av_t* rs_av(int instance) { return instance == 0 ? &g_rec->av : nullptr; }
inline const mmgr_recorder_ops_t kRecOps{rs_wait, rs_set, rs_inst, rs_stm, rs_mux, rs_av};

}  // namespace recside
