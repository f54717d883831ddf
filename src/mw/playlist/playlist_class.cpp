// The playlist class entry: one implementation registered at a time (the
// text or the AVCHD playlist), every 0xbdNNNNNN command sent to it.
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"

namespace {

int entry(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const std::uint32_t n = cmd & 0xffffffu;
  const mw_playlist_ops* t = mw_registry.playlist;
  if (n == 1) {
    auto* ops = reinterpret_cast<const mw_playlist_ops*>(p1);
    if (t != nullptr || ops == nullptr || ops->init == nullptr) return -1;
    const int r = ops->init();
    if (r >= 0) mw_registry.playlist = ops;
    return r;
  }
  if (t == nullptr) {
    if (n != 2 && n != 3) printk("No Playlist was registered.");
    return -1;
  }
  switch (n) {
    case 2: return t->op1(p1);
    case 3: return t->op2(p1);
    case 4: return t->set_param(p1, p2);
    case 5: return t->get_param(p1, p2);
    default: return t->func(cmd, p1, p2);
  }
}

}  // namespace

int mw_playlist_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  int answer = entry(cmd, p1, p2);
  // Unit tests of the callers may stand in for the answer.
  mw_pending_note("playlist", cmd, p1, p2, &answer);
  return answer;
}
