// Placeholder of the playlists: the playlist class entry and the text
// playlist table, which parses and writes nothing yet (-1).
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"

namespace {

// Routes playlist commands by their low 24 bits through the table installed in mw_registry, and
// supplies a text table whose operations, init apart, record the call and answer -1. Command 1 has
// to install a table before the other commands can reach one. Each answer then passes through the
// shared call record, whose hook may replace it.
int ok() { return 0; }
int text_op(VP_INT p1) { return mw_pending_answer("plist_text", 0, p1, 0, -1); }
int text_op2(VP_INT p1, VP_INT p2) { return mw_pending_answer("plist_text", 0, p1, p2, -1); }
int text_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_pending_answer("plist_text", cmd, p1, p2, -1); }

int entry(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const std::uint32_t n = cmd & 0xffffffu;
  const mw_playlist_ops* t = mw_registry.playlist;
  if (n == 1) {
    auto* ops = reinterpret_cast<const mw_playlist_ops*>(p1);
    if (t != nullptr || ops == nullptr) return -1;
    int r = ops->init ? ops->init() : -1;
    // Installed only after init succeeds, so a failed init leaves the entry free for another try.
    if (r >= 0) mw_registry.playlist = ops;
    return r;
  }
  if (t == nullptr) {
    if (n < 2 || n > 5) printk("No Playlist was registered.");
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

const mw_playlist_ops plist_text_ops{ok, text_op, text_op, text_op2, text_op2, text_func};

int mw_playlist_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  int answer = entry(cmd, p1, p2);
  mw_pending_note("playlist", cmd, p1, p2, &answer);
  return answer;
}
