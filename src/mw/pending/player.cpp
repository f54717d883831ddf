// Placeholder of playback: the player class entry, a core that hands out
// pipe-type and player ids and keeps each player's settings and demuxers,
// and pipe tables that play nothing. State changes answer -1.
#include <array>

#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"

namespace {

constexpr int kMaxPipes = 8;
constexpr int kMaxPlayers = 8;
constexpr int kMaxDemuxers = 8;

struct Player {
  std::int32_t pipe;
  std::array<std::int32_t, kMaxDemuxers> demuxers;
  int demuxer_count;
};

std::array<const mw_player_ops*, kMaxPipes> g_pipes{};
int g_pipe_count = 0;
std::array<Player, kMaxPlayers> g_players{};
int g_player_count = 0;

int ok() { return 0; }
int no(VP_INT, VP_INT) { return -1; }
int no_func(std::uint32_t, VP_INT, VP_INT) { return -1; }

int create(VP_INT pipe, VP_INT out) {
  if (pipe < 0 || pipe >= g_pipe_count || g_player_count >= kMaxPlayers) return -1;
  g_players[g_player_count] = Player{static_cast<std::int32_t>(pipe), {}, 0};
  if (out) *reinterpret_cast<std::int32_t*>(out) = g_player_count;
  return g_player_count++;
}

int add_pipe(VP_INT table, VP_INT out) {
  auto* ops = reinterpret_cast<const mw_player_ops*>(table);
  if (ops == nullptr || g_pipe_count >= kMaxPipes || (ops->init && ops->init() < 0)) return -1;
  g_pipes[g_pipe_count] = ops;
  if (out) *reinterpret_cast<std::int32_t*>(out) = g_pipe_count;
  ++g_pipe_count;
  return 0;
}

int core_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const bool player = p1 >= 0 && p1 < g_player_count;
  switch (cmd) {
    case 0xc000021cu: return player ? 0 : -1;  // IAV buffer settings kept by the pipe when it exists
    case 0xc0000219u: {
      if (!player) return -1;
      Player& p = g_players[p1];
      if (p.demuxer_count >= kMaxDemuxers) return -1;
      p.demuxers[p.demuxer_count++] = static_cast<std::int32_t>(p2);
      return 0;
    }
    case 0xc0000208u: return 0;  // never active
    default: return -1;          // no pipeline plays anything yet
  }
}

int entry(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const std::uint32_t n = cmd & 0xffffffu;
  if (n == 0) {
    auto* ops = reinterpret_cast<const mw_player_ops*>(p1);
    int r = ops && ops->init ? ops->init() : -1;
    if (r != -1) mw_registry.player = ops;
    return r;
  }
  const mw_player_ops* core = mw_registry.player;
  if (core == nullptr) {
    printk("No player was registered.");
    return -1;
  }
  if (n >= 1 && n <= 6) return core->slot[n - 1] ? core->slot[n - 1](p1, p2) : -1;
  return core->func ? core->func(cmd, p1, p2) : -1;
}

}  // namespace

const mw_player_ops plyr_core_ops{ok, {create, no, no, no, no, add_pipe}, core_func};
const mw_player_ops plyr_video_pipe{ok, {no, no, no, no, no, no}, no_func};
const mw_player_ops plyr_photo_pipe{ok, {no, no, no, no, no, no}, no_func};
const mw_player_ops plyr_sound_pipe{ok, {no, no, no, no, no, no}, no_func};
const mw_player_ops plyr_thumb_pipe{ok, {no, no, no, no, no, no}, no_func};

int mw_player_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  int answer = entry(cmd, p1, p2);
  mw_pending_note("player", cmd, p1, p2, &answer);
  return answer;
}

int plyr_pending_demuxers(int player, std::int32_t* out, int max) {
  if (player < 0 || player >= g_player_count) return -1;
  const Player& p = g_players[player];
  for (int i = 0; i < p.demuxer_count && i < max && out; ++i) out[i] = p.demuxers[i];
  return p.demuxer_count;
}

void plyr_pending_reset(void) {
  g_pipes = {};
  g_pipe_count = 0;
  g_players = {};
  g_player_count = 0;
}
