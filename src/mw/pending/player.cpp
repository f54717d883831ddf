// Placeholder pipeline of the sound pipe type (and the noted one): a pipe enters and leaves
// its states (7 play, 8 thumbnail view, 0 idle) and tells the application
// unless asked not to, keeps the formats it may use and finds the one that
// accepts a file; it decodes and shows nothing. Every other message is
// noted as "player" and its pool payloads are given back. The thumbnail
// capture below answers without decoding.
#include <array>

#include "../player/pipes.h"
#include "../player/video.h"
#include "mw/amp.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/player.h"
#include "mw/registry.h"
#include "storage/ff.h"

namespace {

constexpr int kMaxFormats = PLYR_MAX_FORMATS;
using Body = plyr_pipe_body;

Body& body(void* ctx) { return *static_cast<Body*>(plyr_ctx_body(ctx)); }
std::int32_t player_of(void* ctx) { return static_cast<plyr_pipe_ctx*>(ctx)->head.player; }

template <typename T>
T* ptr(VP_INT v) {
  return reinterpret_cast<T*>(v);
}

// Pool payloads of the open, zoom and fade messages: the record, and for
// the opens the name buffer in its name word.
void give_back(std::uint32_t cmd, VP_INT arg) {
  void* rec = ptr<void>(arg);
  if (rec == nullptr) return;
  switch (cmd & ~0x30000u) {
    case 0xc0000425u:
    case 0xc0000415u:
    case 0xc000042eu: plyr_mpl_rel(ptr<void>(static_cast<VP_INT*>(rec)[0])); break;
    case 0xc000042du: plyr_mpl_rel(ptr<void>(static_cast<VP_INT*>(rec)[1])); break;
    case 0xc0000420u:
    case 0xc000042fu:
    case 0xc0000430u: break;
    default: return;
  }
  plyr_mpl_rel(rec);
}

int stm(std::uint32_t cmd, VP_INT arg, void* ctx) {
  if (cmd & 0x100u) {
    std::uint32_t state = PIPE_IDLE;
    if (cmd == 0xc0000101u) state = PIPE_MULTI;
    else if (cmd >= 0xc0000102u && cmd <= 0xc0000104u) state = PIPE_PLAY;
    body(ctx).state = state;
    // Noted too: the applications' tests see which pipe a start asked for.
    int answer = 0;
    mw_pending_note("player", cmd, player_of(ctx), arg, &answer);
    if (!(static_cast<std::uint32_t>(arg) & 0x80000u)) mw_send_msg(state);
    return 0;
  }
  int answer = 0;
  mw_pending_note("player", cmd, player_of(ctx), arg, &answer);
  give_back(cmd, arg);
  return answer;
}

int state_func(std::uint32_t cmd, VP_INT arg, void* ctx) {
  Body& b = body(ctx);
  switch (cmd) {
    case 0xc0000208u: return static_cast<int>(b.state);
    case 0xc0000201u: {
      // Ends a video operation: the flow-control task held after it goes on.
      int answer = 0;
      mw_pending_note("player", cmd, player_of(ctx), arg, &answer);
      plyr_set_flag(PLYR_EV_RELEASE);
      return answer;
    }
    case 0xc0000219u: {
      int answer = b.format_count < kMaxFormats ? 0 : -1;
      mw_pending_note("player", cmd, player_of(ctx), arg, &answer);
      if (answer == 0) b.formats[b.format_count++] = static_cast<std::int32_t>(arg);
      return answer;
    }
    case 0xc000021bu: {
      auto* req = ptr<VP_INT>(arg);
      if (req == nullptr) return -1;
      // Noted: which file an open asked this player about.
      int ignored = 0;
      mw_pending_note("player", cmd, player_of(ctx), arg, &ignored);
      const mw_format_ops* fmt = nullptr;
      const int r = plyr_find_format(ptr<const char16_t>(req[0]), b.format_count, b.formats.data(), &fmt);
      *ptr<const mw_format_ops*>(req[1]) = fmt;
      return r;
    }
    default: {
      int answer = 0;
      mw_pending_note("player", cmd, player_of(ctx), arg, &answer);
      return answer;
    }
  }
}

int no_param(std::uint32_t, VP_INT, void*) { return -1; }
int none() { return -1; }

// Each pipeline's init gives back the output lock with its own.
template <std::uint32_t Locks>
int pipeline_init(void*) {
  plyr_set_flag(PLYR_EV_VOUT | Locks);
  return 0;
}

int demux_init(void*) {
  plyr_set_flag(PLYR_EV_DEMUX);
  return 0;
}
int demux_param(std::uint32_t, VP_INT, void*) {
  plyr_wait_flag(PLYR_EV_DEMUX);
  plyr_set_flag(PLYR_EV_DEMUX);
  return -1;
}
int demux_handler(std::uint32_t cmd, VP_INT arg, void* ctx) {
  int answer = 0;
  mw_pending_note("player_demux", cmd, player_of(ctx), arg, &answer);
  return answer;
}
int demux_func(std::uint32_t, VP_INT, void*) { return 0; }

}  // namespace

const plyr_pipeline_ops plyr_noted_pipeline{pipeline_init<0>, no_param, no_param, stm, state_func};
const plyr_pipeline_ops plyr_sound_pipeline{pipeline_init<PLYR_EV_SOUND>, no_param, no_param, stm, state_func};
const plyr_demux_ops plyr_sound_demux{demux_init, none, none, demux_param, demux_param, demux_handler, demux_func, none};
const std::size_t plyr_sound_body = sizeof(Body);

int plyr_pending_formats(int player, std::int32_t* out, int max) {
  int handle = -1;
  const plyr_pipe_ops* type = plyr_player_type(player, &handle);
  void* ctx = type ? plyr_pipe_context(type, handle) : nullptr;
  if (ctx == nullptr) return -1;
  const Body& b = body(ctx);
  for (int i = 0; i < b.format_count && i < max && out; ++i) out[i] = b.formats[i];
  return b.format_count;
}

void plyr_pending_reset(void) {
  plyr_core_reset();
  plyr_pipes_reset();
  plyr_video_demux_reset();
  amp_play_reset();
}

// ---- AMP playback calls

int AMP_play_capture_video(int kind) {
  // Nothing pauses here: only the thumbnail of an opened movie is possible.
  int answer = kind == 1 && mw_player_cmd(0xc0000208u, amp_ids.player_video, 0) != 0 ? 0 : -1;
  if (kind == 0) printk("Player is not in video paused state");
  return mw_pending_answer("AMP_play_capture_video", static_cast<std::uint32_t>(kind), 0, 0, answer);
}
