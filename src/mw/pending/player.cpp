// Placeholder of playback: the player class entry, a core that hands out
// pipe-type and player ids and keeps each player's settings and demuxers,
// and pipe tables that play nothing. A player put into its play state
// answers with the play state word 7, so the applications that wait for it
// go on; it then counts as active until it is stopped. The AMP playback
// calls open files and read media information without decoding anything.
#include <array>

#include "mw/amp.h"
#include "mw/deps.h"
#include "mw/fmt.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "storage/ff.h"

namespace {

constexpr int kMaxPipes = 8;
constexpr int kMaxPlayers = 8;
constexpr int kMaxDemuxers = 8;

struct Player {
  std::int32_t pipe;
  std::array<std::int32_t, kMaxDemuxers> demuxers;
  int demuxer_count;
  bool active;
};

// The play state word the recorder and players post when they reach it.
constexpr std::uint32_t kPlayState = 7;

std::array<const mw_player_ops*, kMaxPipes> g_pipes{};
int g_pipe_count = 0;
std::array<Player, kMaxPlayers> g_players{};
int g_player_count = 0;
// A movie opened by AMP_play_open (its first frame stands shown).
bool g_movie_open = false;

int ok() { return 0; }
int no(VP_INT, VP_INT) { return -1; }
int no_func(std::uint32_t, VP_INT, VP_INT) { return -1; }

int create(VP_INT pipe, VP_INT out) {
  if (pipe < 0 || pipe >= g_pipe_count || g_player_count >= kMaxPlayers) return -1;
  g_players[g_player_count] = Player{static_cast<std::int32_t>(pipe), {}, 0, false};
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
    case 0xc0000102u:  // the video, photo and sound players enter their play state
    case 0xc0000103u:
    case 0xc0000104u:
      if (!player) return -1;
      g_players[p1].active = true;
      mw_send_msg(kPlayState);
      return 0;
    case 0xc0000208u: return player && g_players[p1].active ? 1 : 0;
    case 0xc0000100u:  // stop
      if (!player) return -1;
      g_players[p1].active = false;
      return 0;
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
  g_movie_open = false;
}

// ---- AMP playback calls

int AMP_play_open(const char16_t* path, int mode) {
  ff_stat_t st{};
  const bool exists = path != nullptr && ff_stat(path, &st) == 0;
  if (exists && fmt_get_media_class(path) == 1) g_movie_open = true;
  return mw_pending_answer("AMP_play_open", static_cast<std::uint32_t>(mode), reinterpret_cast<VP_INT>(path), 0,
                           exists ? 0 : -1);
}

int AMP_play_ctrl(std::uint32_t op, VP_INT param) {
  if (op == 0x130u) {
    for (Player& p : g_players) p.active = false;
    g_movie_open = false;
  }
  return mw_pending_answer("AMP_play_ctrl", op, param, 0, 0);
}

int AMP_play_capture_video(int kind) {
  // Nothing pauses here: only the thumbnail of an opened movie is possible.
  int answer = kind == 1 && g_movie_open ? 0 : -1;
  if (kind == 0) printk("Player is not in video paused state");
  return mw_pending_answer("AMP_play_capture_video", static_cast<std::uint32_t>(kind), 0, 0, answer);
}

namespace {

// The format layer's record of a file of that media class, parsed by its
// demuxer; fills what the record knows.
int read_media_info(const mw_format_ops* fmt, const char16_t* path, int cls, media_info_t* info) {
  VP_INT stream = amp_ids.stream_fio;
  switch (cls) {
    case 1: {
      fmt_video_info_t v{};
      v.kind = 1;
      const VP_INT req[4] = {reinterpret_cast<VP_INT>(fmt), reinterpret_cast<VP_INT>(path),
                             reinterpret_cast<VP_INT>(&v), stream};
      if (fmt_get_file_info(req) != 0) return -1;
      info->width = v.width;
      info->height = v.height;
      info->duration_ms = v.duration_ms;
      info->frame_rate = v.frame_rate;
      return 0;
    }
    case 2: {
      fmt_image_t* img = fmt_cache_image(path);
      if (img == nullptr) return -1;
      if (!img->parsed) fmt_get_media_info(fmt, img, stream, 0);
      if (!img->valid) return -1;
      info->width = img->width;
      info->height = img->height;
      info->orientation = static_cast<std::uint8_t>(img->orientation);
      return 0;
    }
    case 3: {
      fmt_sound_t* snd = fmt_cache_sound(path);
      if (snd == nullptr) return -1;
      if (!snd->parsed) fmt_get_media_info(fmt, snd, stream, 0);
      if (!snd->valid) return -1;
      info->duration_ms = snd->sample_rate;
      return 0;
    }
    default: return -1;
  }
}

}  // namespace

int AMP_get_media_info(const char16_t* path, media_info_t* info) {
  const mw_format_ops* fmt = nullptr;
  const int cls = path != nullptr ? fmt_get_media_class(path) : 0;
  int answer = -1;
  if (info != nullptr && cls != 0 && fmt_find_demuxer(path, &fmt) == 1) {
    *info = media_info_t{};
    info->media_type = static_cast<std::uint32_t>(cls);
    answer = read_media_info(fmt, path, cls, info);
  }
  if (answer != 0) printk("AMP_get_media_info(): Can not find usable format.");
  return mw_pending_answer("AMP_get_media_info", 0, reinterpret_cast<VP_INT>(path), 0, answer);
}
