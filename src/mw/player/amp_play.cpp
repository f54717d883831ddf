// The AMP playback calls the applications use: opening a file on the right
// player (its media information parsed first, split recordings included),
// the playback operations mapped onto every busy player, zoom, fade and the
// current time. They run in the application's task.
#include <array>
#include <cstring>

#include "mw/amp.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/fmt.h"
#include "mw/movie.h"
#include "mw/player.h"
#include "mw/registry.h"
#include "mw/stream.h"

namespace {

// Turns the application's playback calls into player, format, stream and playlist commands,
// passing pointers and small records as VP_INT words. An open borrows the stream tables, finds the
// kind of the file, has its media information parsed into cached records, posts a pool record to
// the matching player and gives the tables back. The control calls ask each player for its state
// first and address only the busy ones. The player and stream ids come from amp_ids; g_play holds
// the borrowed tables and the view option for the next open.
template <typename T>
VP_INT w(T* p) {
  return reinterpret_cast<VP_INT>(p);
}

constexpr int kNameChars = 64;  // the name buffer handed to the pipes
constexpr std::size_t kNameBytes = kNameChars * sizeof(char16_t);

// The six stream tables, valid during one open: file, memory, asynchronous
// file, USB file, PC camera, buffer.
enum StreamSlot { kFile, kMem, kAsync, kUsb, kPcCam, kBuf, kSlots };
struct PlayRec {
  // Set by AMP_play_set_open_option and used up by the next open that goes to the thumb player.
  std::uint8_t full_view;
  std::array<const mw_stream_ops*, kSlots> streams;
};
PlayRec g_play{};

std::int32_t video() { return amp_ids.player_video; }
std::int32_t photo() { return amp_ids.player_photo; }
std::int32_t sound() { return amp_ids.player_sound; }
std::int32_t thumb() { return amp_ids.player_thumb; }

int state_of(std::int32_t player) { return mw_player_cmd(0xc0000208u, player, 0); }
// Zero is idle; any other answer counts as busy, a refused command's -1 included.
bool busy(std::int32_t player) { return state_of(player) != 0; }

// A name shorter than the prefix fails at its own terminator, so nothing beyond it is read.
bool prefix(const char16_t* s, const char16_t* p) {
  for (; *p != 0; ++s, ++p)
    if (*s != *p) return false;
  return true;
}
bool usb_name(const char16_t* n) { return prefix(n, u"USBFS") || prefix(n, u"usbfs"); }

void fetch_streams() {
  // The order must match StreamSlot, since the loop uses one index for both.
  const std::int32_t ids[kSlots] = {amp_ids.stream_fio,   amp_ids.stream_mio,   amp_ids.stream_aio,
                                    amp_ids.stream_usbio, amp_ids.stream_pccam, amp_ids.stream_bio};
  for (int i = 0; i < kSlots; ++i) {
    // Nulled first, so a stream whose command writes nothing reads as having no table.
    g_play.streams[static_cast<std::size_t>(i)] = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, ids[i], w(&g_play.streams[static_cast<std::size_t>(i)]));
  }
  // The wait comes before the size and bank settings, so they are not changed while the
  // asynchronous stream is still in use. This runs on each open, whatever the kind of the file.
  if (const mw_stream_ops* a = g_play.streams[kAsync]; a != nullptr && a->func != nullptr) {
    a->func(MW_STREAM_WAIT_FREE, 0);
    a->func(MW_STREAM_SET_BUF_SIZE, 0x200000u);
    a->func(MW_STREAM_SET_BANK_NUM, 4);
  }
}

// The slots are nulled after the return, so g_play keeps no borrowed table between two opens.
void put_streams() {
  for (auto& s : g_play.streams) {
    if (s != nullptr) mw_stream_cmd(MW_STREAM_PUT_OPS, w(&s), 0);
    s = nullptr;
  }
}

// The stream a name is read through: USB names through the USB stream.
const mw_stream_ops* stream_of(const char16_t* n) { return usb_name(n) ? g_play.streams[kUsb] : g_play.streams[kFile]; }
std::int32_t stream_id_of(const char16_t* n) { return usb_name(n) ? amp_ids.stream_usbio : amp_ids.stream_fio; }

bool movie_kind(int k) { return k == 2 || k == 3 || k == 0x19 || k == 0x1000 || k == 0x1002; }
bool sound_kind(int k) { return k >= 0x12 && k <= 0x16; }
// A subset of movie_kind: these movies are read through the asynchronous stream instead of the one
// chosen by name.
bool async_kind(int k) { return k == 0x1000 || k == 0x1002; }

// The format the player answers for a file (null when none accepts it).
const mw_format_ops* format_for(std::int32_t player, const char16_t* name) {
  const mw_format_ops* fmt = nullptr;
  // The request carries the name and the place for the answer; only an answer of 1 means that a
  // format accepted the file.
  VP_INT req[2] = {w(name), w(&fmt)};
  if (mw_player_cmd(0xc000021bu, player, w(req)) != 1) return nullptr;
  return fmt;
}

template <typename Rec>
bool parse(std::int32_t player, const char16_t* name, Rec* rec, std::int32_t stream) {
  if (rec == nullptr) return false;
  // A record already parsed skips the format lookup, so opening a cached file again costs no
  // second parse. The verdict still comes from valid, so a file once found invalid fails again at
  // once.
  if (rec->parsed == 0) {
    const mw_format_ops* fmt = format_for(player, name);
    if (fmt == nullptr) return false;
    VP_INT req[4] = {w(fmt), w(rec), stream, stream};
    mw_format_cmd(MW_FMT_GET_MEDIA_INFO, w(req), 0);
  }
  return rec->valid != 0;
}

// The movie and each further segment of a split recording parsed.
bool parse_movie(const char16_t* name) {
  fmt_movie_t* first = nullptr;
  mw_format_cmd(MW_FMT_CACHE_MOVIE, w(&first), w(name));
  if (!parse(video(), name, first, amp_ids.stream_fio)) return false;
  const int n = dmf_get_segment_num(2, name);
  // Segment 0 is the movie parsed above. With n = 3 the loop handles segments 1 and 2; with n of 1
  // or less it does not run.
  for (int i = 1; i < n; ++i) {
    std::array<char16_t, kNameChars> seg{};
    if (dmf_get_split_file(2, name, seg.data(), i, kNameChars) < 0) return false;
    fmt_movie_t* rec = nullptr;
    mw_format_cmd(MW_FMT_CACHE_MOVIE, w(&rec), w(seg.data()));
    if (rec == nullptr) return false;
    if (rec->parsed == 0) {
      const mw_format_ops* fmt = format_for(video(), name);
      if (fmt == nullptr) return false;
      // A further segment is parsed with the first segment's record at hand, which is why this
      // does not go through parse.
      VP_INT req[3] = {w(rec), w(first), amp_ids.stream_fio};
      mw_format_cmd(MW_FMT_RUN_ON_FILE, w(fmt), w(req));
    }
    // One invalid segment refuses the whole recording.
    if (rec->valid == 0) return false;
  }
  return true;
}

// Fills the cached record of the file before a player is told to open it. Sounds may come from the
// USB stream, while images and movies are parsed through the file stream. A kind outside the three
// groups answers false, which makes the open fail.
bool parse_media(int kind, const char16_t* name) {
  if (sound_kind(kind)) {
    fmt_sound_t* rec = nullptr;
    mw_format_cmd(MW_FMT_CACHE_SOUND, w(&rec), w(name));
    return parse(sound(), name, rec, stream_id_of(name));
  }
  if (kind == 5) {
    fmt_image_t* rec = nullptr;
    mw_format_cmd(MW_FMT_CACHE_IMAGE, w(&rec), w(name));
    return parse(photo(), name, rec, amp_ids.stream_fio);
  }
  if (movie_kind(kind)) return parse_movie(name);
  return false;
}

// A pool record of n words; null when the pool has none.
VP_INT* pool_words(std::size_t n) { return static_cast<VP_INT*>(plyr_mpl_get(n * sizeof(VP_INT))); }

// Stops at 64, so a name without a terminator in its first 64 characters answers 64, which
// AMP_play_open refuses as too long.
int name_length(const char16_t* n) {
  int i = 0;
  while (i < kNameChars && n[i] != 0) ++i;
  return i;
}

// The working name and kind: a text playlist's first file gives the kind.
int kind_of(const char16_t* name, std::array<char16_t, kNameChars>& work) {
  int kind = mw_format_cmd(MW_FMT_GET_FILE_TYPE, 0, w(name));
  if (kind != 0x11) {
    // The terminator is not copied: work arrives zero-filled and the name has at most 63
    // characters.
    std::memcpy(work.data(), name, static_cast<std::size_t>(name_length(name)) * sizeof(char16_t));
    return kind;
  }
  if (mw_playlist_cmd(0xbd000027u, w(name), 0) < 0) {
    printk("AMP_play_open: Cannot open plist");
    return -1;
  }
  std::int32_t position = 0;
  VP_INT first[3] = {w(work.data()), kNameChars, w(&position)};
  const int got = mw_playlist_cmd(0xbd00001au, w(first), 0);
  // Closed also after a failed read: the list is not left open.
  const int closed = mw_playlist_cmd(0xbd000028u, w(name), 1);
  // An empty name counts as a failure even when the read itself answered success.
  if (got < 0 || work[0] == 0) {
    printk("AMP_play_open: Cannot get plist 1st file");
    return -1;
  }
  if (closed < 0) {
    printk("AMP_play_open: Cannot close plist");
    return -1;
  }
  // The playlist may have filled all 64 characters, so the end is forced before the name is used
  // as a string.
  work[kNameChars - 1] = 0;
  // If the first entry is itself a text playlist, this answers 0x11, which parse_media refuses.
  return mw_format_cmd(MW_FMT_GET_FILE_TYPE, 0, w(work.data()));
}

// Hands the file to a player by kind. Sounds go to the sound player; the rest go to the thumb
// player when it is in PIPE_MULTI, otherwise to the video or photo player. The records are pool
// blocks because the commands travel as messages to another task and must not point into this
// stack frame.
int open_parsed(const char16_t* name, int kind, int mode) {
  // Codes with bit 0x200 run in the caller's task, so these calls have returned before the new
  // message is posted. The sound player is not in the list.
  for (std::int32_t p : {video(), photo(), thumb()})
    if (busy(p)) mw_player_cmd(0xc0000200u, p, 0);
  auto* buf = static_cast<char16_t*>(plyr_mpl_get(kNameBytes));
  if (buf == nullptr) return -1;
  std::memset(buf, 0, kNameBytes);
  // The block was cleared and at most 63 characters are copied, so the copy stays terminated.
  std::memcpy(buf, name, static_cast<std::size_t>(name_length(name)) * sizeof(char16_t));
  const std::int32_t fio = amp_ids.stream_fio;
  const VP_INT file_tab = w(g_play.streams[kFile]);
  if (sound_kind(kind)) {
    VP_INT* m = pool_words(3);
    // The name block has not been handed over yet, so it is released here; the comma then makes
    // the answer -1.
    if (m == nullptr) return plyr_mpl_rel(buf), -1;
    m[0] = w(buf);
    m[1] = w(stream_of(name));
    m[2] = stream_id_of(name);
    // Bit 0x10000 makes the core wait until the message is done, so the mode 2 command below
    // follows a handled open.
    mw_player_cmd(0xc0010425u, sound(), w(m));
    if (mode == 2) mw_player_cmd(0xc0010428u, sound(), 0);
    return 0;
  }
  if (state_of(thumb()) == static_cast<int>(PIPE_MULTI)) {
    VP_INT* m = pool_words(6);
    if (m == nullptr) return plyr_mpl_rel(buf), -1;
    // Plain movies use the stream their name selects, kinds 0x1000 and 0x1002 the asynchronous
    // one, and images the file stream.
    const mw_stream_ops* tab = movie_kind(kind) && !async_kind(kind) ? stream_of(name)
                               : async_kind(kind)                    ? g_play.streams[kAsync]
                                                                     : g_play.streams[kFile];
    m[0] = mode;
    m[1] = w(buf);
    m[2] = g_play.full_view;
    m[3] = w(tab);
    m[4] = file_tab;
    m[5] = fio;
    mw_player_cmd(0xc000042du, thumb(), w(m));
    // The option holds for one open only.
    g_play.full_view = 0;
    return 0;
  }
  if (movie_kind(kind)) {
    VP_INT* m = pool_words(5);
    if (m == nullptr) return plyr_mpl_rel(buf), -1;
    m[0] = w(buf);
    m[1] = 0;
    m[2] = w(async_kind(kind) ? g_play.streams[kAsync] : stream_of(name));
    m[3] = file_tab;
    m[4] = fio;
    mw_player_cmd(0xc0010415u, video(), w(m));
    // Mode 1 sends the command that AMP_play_ctrl uses for op 312, and mode 2 the one it uses for
    // op 301. Both then answer with the video player's 0xc0000201 result.
    if (mode == 1) {
      mw_player_cmd(0xc003041bu, video(), 0);
      return mw_player_cmd(0xc0000201u, video(), 0);
    }
    if (mode == 2) {
      mw_player_cmd(0xc0030419u, video(), 0x100);
      return mw_player_cmd(0xc0000201u, video(), 0);
    }
    return 0;
  }
  VP_INT* m = pool_words(4);
  if (m == nullptr) return plyr_mpl_rel(buf), -1;
  m[0] = w(buf);
  // For images the mode travels in the record instead of as a second command.
  m[1] = mode;
  m[2] = file_tab;
  m[3] = fio;
  mw_player_cmd(0xc000042eu, photo(), w(m));
  return 0;
}

}  // namespace

// Answers -1 for a null, too long or ROMFS name before any stream table is borrowed.
int AMP_play_open(const char16_t* name, int mode) {
  if (name == nullptr) return -1;
  // The pipes take a name of at most 63 characters and its terminator.
  if (name_length(name) >= kNameChars) {
    printk("AMP_play_open(): name too long");
    return -1;
  }
  if (prefix(name, u"ROMFS") || prefix(name, u"romfs")) {
    printk("AMP_play_open() cannot support ROMF:\\... now. please change to Z:\\...");
    return -1;
  }
  // From here on there is a single way out, so put_streams runs whether the open succeeds or not.
  fetch_streams();
  std::array<char16_t, kNameChars> work{};
  const int kind = kind_of(name, work);
  int r = -1;
  // Parsing uses the working name, while the player gets the name as given. For a text playlist
  // that means the first entry is parsed but the list itself is opened.
  if (kind >= 0 && parse_media(kind, work.data())) r = open_parsed(name, kind, mode);
  put_streams();
  return r;
}

int AMP_play_set_open_option(int option) {
  // Values outside 0 to 2 leave the option as it was; the answer is 0 either way.
  if (option >= 0 && option <= 2) g_play.full_view = static_cast<std::uint8_t>(option);
  return 0;
}

// Offers one operation to each busy player in turn. When both sound and video are busy, the video
// player's answer is returned, because it is written last.
int AMP_play_ctrl(std::uint32_t op, VP_INT param) {
  int result = 0;
  if (busy(photo()) && op == 304 && param == 0) mw_player_cmd(0xc0010433u, photo(), 0);
  if (busy(thumb())) {
    if (op == 304 && param == 0) mw_player_cmd(0xc0010435u, thumb(), 0);
    else if (op == 320) mw_player_cmd(0xc0010436u, thumb(), param);
  }
  if (busy(sound())) {
    std::uint32_t code = 0;
    switch (op) {
      case 301: code = 0xc0000428u; break;
      case 304: code = 0xc000042bu; break;
      case 310: code = 0xc0000429u; break;
      case 312: code = 0xc000042au; break;
      default: break;
    }
    std::int32_t answer = 0;
    // The message carries the address of a local variable. Bit 0x10000 makes the core wait for
    // completion, so answer must not go out of scope earlier; without the wait the player could
    // write into a dead stack frame.
    mw_player_cmd(code | 0x10000u, sound(), w(&answer));
    result = answer;
  }
  if (busy(video())) {
    std::uint32_t code = 0;
    switch (op) {
      // Ops 301 and 310 share one command: 301 fixes the parameter at 0x100, 310 passes the
      // caller's.
      case 301: code = 0xc0000419u, param = 0x100; break;
      case 303: code = 0xc000041cu; break;
      case 304: code = 0xc000041du; break;
      case 310: code = 0xc0000419u; break;
      case 311: code = 0xc000041au; break;
      case 312: code = 0xc000041bu; break;
      case 320: code = 0xc000041eu; break;
      case 322: code = 0xc000041fu; break;
      default: break;
    }
    // 0x30000 contains the wait bit 0x10000, so the query below runs after the operation has been
    // handled.
    mw_player_cmd(code | 0x30000u, video(), param);
    result = mw_player_cmd(0xc0000201u, video(), 0);
  }
  return result;
}

int AMP_play_zoom(int x, int y, int factor) {
  // Both coordinates are rounded up to a multiple of four. For x = 5 and y = 10 that gives 8 and
  // 12, packed as 0x0008000c. The mask on y keeps a negative value from spilling into the half
  // that holds x.
  const std::uint32_t packed = (static_cast<std::uint32_t>((x + 3) & ~3) << 16) |
                               (static_cast<std::uint32_t>((y + 3) & ~3) & 0xffffu);
  int result = 0;
  for (const bool is_video : {true, false}) {
    const std::int32_t p = is_video ? video() : photo();
    if (!busy(p)) continue;
    VP_INT check[3] = {static_cast<VP_INT>((x + 3) & ~3), static_cast<VP_INT>((y + 3) & ~3), factor};
    result = mw_player_cmd(0xc0000202u, p, w(check));
    // A non-zero check skips this player and leaves its zoom unchanged; the loop still tries the
    // photo player.
    if (result != 0) continue;
    if (busy(p)) mw_player_cmd(0xc0000200u, p, 0);
    auto* rec = static_cast<std::uint32_t*>(plyr_mpl_get(8));
    if (rec == nullptr) return -1;
    rec[0] = packed;
    rec[1] = static_cast<std::uint32_t>(factor);
    // The photo code carries the wait bit 0x10000, the video code does not, so a video zoom may
    // still be pending on return.
    mw_player_cmd(is_video ? 0xc0000420u : 0xc001042fu, p, w(rec));
  }
  return result;
}

int AMP_play_photo_fade(int level, int ms) {
  // Both values at -1 select a separate command that needs no record; the comma makes the answer
  // 0.
  if (level == -1 && ms == -1) return mw_player_cmd(0xc0000431u, photo(), 0), 0;
  auto* rec = static_cast<std::int32_t*>(plyr_mpl_get(8));
  if (rec == nullptr) return -1;
  rec[0] = level;
  rec[1] = ms;
  mw_player_cmd(0xc0000430u, photo(), w(rec));
  return 0;
}

int AMP_play_photo_cmd_432(VP_INT rotation) {
  if (busy(photo())) mw_player_cmd(0xc0000200u, photo(), 0);
  mw_player_cmd(0xc0000432u, photo(), rotation);
  return 0;
}

int AMP_play_get_cur_time(void) {
  // Sound is asked first, so its time wins when both players are busy; with neither busy the
  // answer is 0.
  if (busy(sound())) return mw_player_cmd(0xc0000205u, sound(), 0);
  if (busy(video())) return mw_player_cmd(0xc0000205u, video(), 0);
  return 0;
}

int AMP_get_media_type(const char16_t* name) { return mw_format_cmd(MW_FMT_GET_MEDIA_CLASS, w(name), 0); }

namespace {

// The format layer's record of the file's kind, read by 0xb3000114: its
// fields copied into the caller's record.
template <typename Rec>
int file_info(const mw_format_ops* fmt, const char16_t* name, std::uint32_t kind, Rec& rec) {
  rec.kind = kind;
  const VP_INT req[4] = {w(fmt), w(name), w(&rec), stream_id_of(name)};
  return mw_format_cmd(MW_FMT_GET_FILE_INFO, w(req), 0);
}

// Each type is read into its own record and copied only after success, so on failure info holds
// nothing but the media type.
int read_media_info(const mw_format_ops* fmt, const char16_t* name, media_info_t* info) {
  switch (info->media_type) {
    case 1: {
      fmt_video_info_t v{};
      if (file_info(fmt, name, 1, v) != 0) return -1;
      info->width = v.width;
      info->height = v.height;
      info->duration_ms = v.duration_ms;
      info->frame_rate = v.frame_rate;
      info->mode = v.mode;
      info->gop = v.gop;
      info->aspect = v.aspect;
      // The capability check judges the entropy coding by it.
      info->cavlc = v.cabac;
      return 0;
    }
    case 2: {
      fmt_photo_info_t p{};
      if (file_info(fmt, name, 2, p) != 0) return -1;
      info->width = p.width;
      info->height = p.height;
      info->orientation = static_cast<std::uint8_t>(p.orientation);
      return 0;
    }
    case 3: {
      fmt_audio_info_t a{};
      if (file_info(fmt, name, 3, a) != 0) return -1;
      // A sound file's rate stands in the duration word.
      info->duration_ms = a.sample_rate;
      return 0;
    }
    case 4: {
      fmt_list_info_t l{};
      if (file_info(fmt, name, 4, l) != 0) return -1;
      info->width = l.width;
      info->height = l.height;
      info->duration_ms = l.duration_ms;
      info->frame_rate = l.frame_rate;
      info->mode = l.mode;
      return 0;
    }
    default: return -1;
  }
}

}  // namespace

int AMP_get_media_info(const char16_t* name, media_info_t* info) {
  if (name == nullptr || info == nullptr) return -1;
  *info = media_info_t{};
  // A negative class turns into a large unsigned value, which matches no case in read_media_info.
  info->media_type = static_cast<std::uint32_t>(AMP_get_media_type(name));
  // A text playlist needs no format; every other file one that accepts it.
  const mw_format_ops* fmt = nullptr;
  if (info->media_type != 4 && mw_format_cmd(MW_FMT_FIND_DEMUXER, w(name), w(&fmt)) != 1) {
    printk("AMP_get_media_info(): Can not find usable format.");
    return -1;
  }
  const int r = read_media_info(fmt, name, info);
  // Released after the read, which still needs the format; r keeps the result apart from the
  // release's own answer.
  if (fmt != nullptr) mw_format_cmd(MW_FMT_RELEASE_IMPL, w(&fmt), 0);
  return r;
}

void amp_play_reset(void) { g_play = PlayRec{}; }
