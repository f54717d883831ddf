// AMP_config (moving the middleware between recording and playing), the
// playlist and index set-ups, movie recovery, and the playlist, format and
// monitor wrappers.
#include <cstring>

#include "mw/dmf.h"
#include "mw/fmt_iso.h"
#include "mw/amp.h"
#include "mw/impl_tables.h"
#include "mw/index.h"
#include "mw/util.h"

namespace {

// Turns an address into the integer-sized argument the command calls take. Many callers pass a
// record on their own stack, so that address is good only until the calling function returns.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Words that nothing writes: spare editor id and two spare format ids.
std::int32_t g_spare_editor = 0;
std::int32_t g_spare_fmt1 = 0;
std::int32_t g_spare_fmt2 = 0;
const mw_format_ops* g_movmux_ops = nullptr;

// The answer of AMP_config: the players' answers in order, of which a
// failure is kept (a later success or an idle player does not hide it).
class PlayerAnswers {
 public:
  void keep(int r) {
    // Once a negative answer is held, nothing replaces it: 0, -5, 0 gives -5, and -1, -2 gives -1.
    // Until then the latest answer wins, so 0 followed by 2 gives 2.
    if (result_ >= 0) result_ = r;
  }
  int result() const { return result_; }

 private:
  int result_ = 0;
};

// Stops the player when it is active; only a player that was stopped
// answers.
void stop_player(std::int32_t player, PlayerAnswers& answers) {
  if (mw_player_cmd(0xc0000208u, player, 0) != 0) {
    // The stop's answer is kept before the wait for the streams to come free; the wait's own
    // answer is not looked at.
    answers.keep(mw_player_cmd(0xc0000100u, player, static_cast<VP_INT>(0x80000000u)));
    AMP_stream_wait_all_free();
  }
}

void stop_recorder() {
  std::int32_t cur = amp_mon_ids.cur_recorder;
  // A low byte of 0 in the state answer means there is nothing to stop. 0xba010101 is the mode 0
  // request 0xba000101 plus the 0x10000 that AMP_config adds for flag bit 31. The recorder's
  // answer is dropped, so it never shows in AMP_config's result.
  if ((mw_recorder_cmd(0xba002003u, cur, 0) & 0xff) != 0) mw_recorder_cmd(0xba010101u, cur, 0);
}

// Maps the three-bit field of the flag (mask 0x70000000) to a recorder id. A field not listed, 0
// included, gives id 0, which AMP_config then compares with the current recorder like any other.
std::int32_t recorder_of(std::uint32_t field) {
  switch (field) {
    case 0x30000000u: return amp_ids.rec_av;
    case 0x50000000u: return amp_ids.rec_photo;
    case 0x60000000u: return amp_ids.rec_pccam;
    case 0x70000000u: return amp_ids.rec_sound;
    default: return 0;
  }
}

// The request codes do not follow the mode numbers (mode 5 is 0x103, mode 2 is 0x104), so a new
// mode needs its own case. 0 is no request code and tells the caller that the mode has none.
std::uint32_t transition_of(int mode) {
  switch (mode) {
    case 0: return 0xba000101u;
    case 1: return 0xba000102u;
    case 5: return 0xba000103u;
    case 2: return 0xba000104u;
    case 4: return 0xba000105u;
    case 6: return 0xba000106u;
    case 9: return 0xba000107u;
    case 14: return 0xba000108u;
    default: return 0;
  }
}

// Packs a parameter code and its value into the three-word record that the 0xb3000004 format
// command takes. A value that is itself an address goes through unchanged.
int fmt_set(std::int32_t fid, std::uint32_t param, VP_INT value) {
  VP_INT rec[3] = {0, static_cast<VP_INT>(param), value};
  return mw_format_cmd(0xb3000004u, fid, w(rec));
}

// The receiver gets this by address, so the layout matters: padding after the 16-bit member puts b
// on a VP_INT boundary.
struct Rec16 {
  std::uint16_t a;
  VP_INT b, c, d;
};

constexpr std::uint32_t kRecovery = 0x600;

// The index store's header of the unfinished movie, read into a pool buffer.
struct Recovery {
  VP_INT raw = -1;
  void* buf = nullptr;
  std::uint32_t size = kRecovery;
};

// Asks the system pool for a buffer of 0x600 bytes. On 0 the buffer is non-null, and the caller
// must give it back with 0xb0000012.
int take_recovery(Recovery& r) {
  struct {
    void* aligned;
    void* raw;
    std::uint32_t size;
  } req{nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)), kRecovery};
  int res = AMP_system_cmd(0xb0000011u, 1, w(&req));
  r.buf = req.aligned;
  // A negative answer is passed on as it is; a non-negative answer with a null buffer becomes -1,
  // so callers need only test for a negative result.
  return res < 0 || r.buf == nullptr ? (res < 0 ? res : -1) : 0;
}

// Fills the buffer through the index store the movie recorder uses. It reports no failure: if the
// store's operations can't be had, the buffer keeps what it held, which is why both callers zero
// it first and then see an empty name.
void read_header(void* buf) {
  // Only the low byte serves as the index id; AMP_index_setup likewise hands the id to the
  // recorder as a single byte.
  std::int32_t idx = mw_recorder_cmd(0xba002082u, amp_ids.rec_av, 0) & 0xff;
  const mw_index_ops* ops = nullptr;
  if (mw_index_cmd(0xb4000002u, idx, w(&ops)) < 0 || ops == nullptr) return;
  INDEX_CONTEXT h{};
  static const char16_t kName[] = u"";
  ops->open(&h, kName, -2);
  ops->read(&h, 0, kRecovery, buf);
  ops->func(0xb4000008u, idx, 0);
}

// The name starts at byte 0x24 and is cut at 64 units, so it ends by byte 0xa4, well inside the
// 0x600 buffer. The pointer returned lies in that buffer and dies with it.
const char16_t* movie_name(void* buf) {
  auto* name = reinterpret_cast<char16_t*>(static_cast<std::uint8_t*>(buf) + 0x24);
  name[63] = 0;  // bounded: at most 128 bytes
  return name;
}

}  // namespace

// There are three paths: mode 8 starts the thumbnail player, STM_PLAY starts the players named in
// the flag, and the other modes go to a recorder. The result covers player commands only; a
// recorder's answers are not part of it.
int AMP_config(int mode, std::uint32_t flag) {
  PlayerAnswers answers;
  // A reference, so assigning it changes the current recorder for the whole middleware, including
  // the one stop_recorder acts on next time.
  std::int32_t& cur = amp_mon_ids.cur_recorder;
  if (mode == 8) {
    stop_recorder();
    stop_player(amp_ids.player_video, answers);
    stop_player(amp_ids.player_photo, answers);
    stop_player(amp_ids.player_sound, answers);
    answers.keep(mw_player_cmd(0xc0000101u, amp_ids.player_thumb, static_cast<VP_INT>(flag)));
    return answers.result();
  }
  const std::uint32_t field = flag & 0x70000000u;
  if (mode == STM_PLAY) {
    stop_recorder();
    stop_player(amp_ids.player_thumb, answers);
    // Video is matched by equality but photo and sound by bit. Photo and sound can therefore be
    // asked for together, while video is kept and started only when the field holds nothing else.
    if (field != STM_VIDEO_PLYR) stop_player(amp_ids.player_video, answers);
    if (!(field & STM_PHOTO_PLYR)) stop_player(amp_ids.player_photo, answers);
    if (!(field & STM_SOUND_PLYR)) stop_player(amp_ids.player_sound, answers);
    bool any = false;
    if (field == STM_VIDEO_PLYR) {
      answers.keep(mw_player_cmd(0xc0000102u, amp_ids.player_video, static_cast<VP_INT>(0x80000000u)));
      // Playing video makes the playback capture recorder current, so a later move to another
      // recorder sends this one to idle first.
      cur = amp_ids.rec_pbcap;
      any = true;
    }
    if (field & STM_PHOTO_PLYR) {
      answers.keep(mw_player_cmd(0xc0000103u, amp_ids.player_photo, static_cast<VP_INT>(0x80000000u)));
      any = true;
    }
    if (field & STM_SOUND_PLYR) {
      answers.keep(mw_player_cmd(0xc0000104u, amp_ids.player_sound, static_cast<VP_INT>(0x80000000u)));
      any = true;
    }
    if (!any)
      printk(
          "The AMP_config(STM_PLAY, flag) has been modified. Please assign STM_VIDEO_PLYR, STM_PHOTO_PLYR, or "
          "STM_SOUND_PLYR in flag parameter");
    return answers.result();
  }
  // The sound recorder's field is the exception: players that are running are left running.
  if (field != 0x70000000u) {
    stop_player(amp_ids.player_video, answers);
    stop_player(amp_ids.player_photo, answers);
    stop_player(amp_ids.player_sound, answers);
    stop_player(amp_ids.player_thumb, answers);
  }
  const int result = answers.result();
  std::int32_t r = recorder_of(field);
  if (r != cur) {
    // The old recorder must be sent to idle before cur changes, because the command is addressed
    // through cur.
    mw_recorder_cmd(0xba010101u, cur, 0);
    cur = r;
    if (mode == 1) mw_recorder_cmd(0xba002030u, r, 0);
  }
  std::uint32_t t = transition_of(mode);
  if (t == 0) {
    // No such transition: send nothing to the recorder.
    printk("mw_rec_transit: No such EXEC");
    return result;
  }
  // The base requests have bits 16 to 20 clear, so each addition sets one free bit. Mode 5 with
  // flag bits 31 and 16 gives 0xba000103 + 0x10000 + 0x20000 = 0xba030103.
  if (flag & 0x80000000u) t += 0x10000;
  if (flag & (1u << 16)) t += 0x20000;
  if (flag & (1u << 17)) t += 0x40000;
  if (flag & (1u << 19)) t += 0x80000;
  if (flag & (1u << 20)) t += 0x100000;
  if (mode == 5 || mode == 14) {
    // Later tests win: bit 22 overrides bit 21, and the boot option forces 1 over both.
    VP_INT a = 0;
    if (flag & (1u << 21)) a = 1;
    if (flag & (1u << 22)) a = 2;
    if (bootopt_has("mwaudio", "disable")) a = 1;
    mw_recorder_cmd(0xba002001u, cur, a);
  }
  std::uint32_t l = flag & 0xffff;
  // An empty low half counts as 1. Bits 24, 25 and 23 then replace the value in that order, so bit
  // 23 wins when several are set. Bit 3 is added last: a low half of 0x28 gives 0x28 | 9 = 0x29,
  // and with bit 23 set as well 0x10009.
  std::uint32_t e = l == 0 ? 1 : l;
  VP_INT m = (l == 0x20 || l == 0x21) ? 1 : (l == 0xa0 ? 2 : 0);
  if (flag & (1u << 24)) e = 0x20000;
  if (flag & (1u << 25)) e = 0;
  if (flag & (1u << 23)) e = 0x10000;
  if (flag & (1u << 3)) e |= 9;
  if (mode != 1) {
    mw_recorder_cmd(0xba002002u, cur, static_cast<VP_INT>(e));
    // With 0xa1 in the low half, m is not sent at all, which differs from sending its default of
    // 0.
    if (l != 0xa1) mw_recorder_cmd(0xba002045u, cur, m);
  }
  // The transition goes last, after the settings above have been sent to the same recorder.
  mw_recorder_cmd(t, cur, 0);
  return result;
}

// The playlist operations are registered before the set-up record is sent. Kind 1 uses fixed
// folder and extension names and takes only e from the caller; a kind other than 0 or 1 sends
// nothing and answers 0.
int AMP_plist_setup(int kind, VP_INT a, VP_INT b, VP_INT c, VP_INT e) {
  if (kind == 0) {
    mw_playlist_cmd(0xbd000001u, w(&plist_text_ops), 0);
    VP_INT rec[4] = {a, b, c, e};
    return mw_playlist_cmd(0xbd000010u, w(rec), 0);
  }
  if (kind == 1) {
    mw_playlist_cmd(0xbd000001u, w(&plist_avchd_ops), 0);
    // Static, so the addresses put in the record stay valid after the return. The folder name
    // takes 28 of the 32 units with its terminator, and the extension fills all 4.
    static char16_t dir[32];
    static char16_t ext[4];
    mw_str_to_wcs("PRIVATE\\AVCHD\\BDMV\\PLAYLIST", dir);
    mw_str_to_wcs("MPL", ext);
    VP_INT rec[4] = {w(dir), 0, w(ext), e};
    return mw_playlist_cmd(0xbd000010u, w(rec), 0);
  }
  return 0;
}

int AMP_index_setup(int type) {
  std::int32_t id = -1;
  if (type == 0) {
    mw_index_cmd(0xb4000001u, w(&idx_temp_ops), w(&id));
  } else if (type == 3 || type == 5) {
    mw_index_cmd(0xb4000001u, w(&idx_raw_ops), w(&id));
  } else {
    // An id that was never set would reach the recorder and editors.
    printk("index type not supported");
    return 0;
  }
  // The recorder keeps two file-format bytes: the index id and the type.
  const std::uint8_t rec[2] = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(type)};
  mw_recorder_cmd(0xba00207fu, amp_ids.rec_av, w(rec));
  const std::int32_t editors[5] = {amp_ids.editor_iso, g_spare_editor, amp_ids.edit_fmt[1], amp_ids.editor_tsmark,
                                   amp_ids.editor_avi};
  // The editors are given the full id, not the byte cut for the recorder.
  for (std::int32_t ed : editors) mw_editor_cmd(0xbb000016u, ed, id);
  return 0;
}

int AMP_index_cmd_8(void) { return mw_index_cmd(0xb4000008u, 0, 0); }

// The return value is 0 on every path; a failure is told to the application by message 0x40090001
// instead.
int movie_recover(void) {
  Recovery r;
  if (take_recovery(r) < 0) {
    printk("movie_recover(): Cannot get HEAP for r_movie");
    mw_send_msg(0x40090001u);
    return 0;
  }
  std::memset(r.buf, 0, kRecovery);
  read_header(r.buf);
  const char16_t* name = movie_name(r.buf);
  int kind = mw_format_cmd(0xb3000100u, 0, w(name));
  std::int32_t editor = -1;
  // The file-type query has no code for 3GP; the ISO editor repairs those
  // recordings as it does MP4 ones.
  if (kind == 2 || kind == 3 || fmt_iso_is_3gp_name(name)) editor = amp_ids.editor_iso;
  else if (kind == 0x19) editor = amp_ids.editor_avi;
  else if (kind == 0x1002) editor = amp_ids.edit_fmt[1];
  // This also catches a known file type whose editor id is itself negative.
  if (editor < 0) {
    char n8[64] = {};  // the name is bounded at 64 units
    mw_wcs_to_str(name, n8);
    printk("movie_recover(): no editor repairs %s (file type %d); left as it is", n8, kind);
    // No editor will answer: the recovery screen waits for a result, so the
    // failure is reported as the repair's own would be.
    mw_send_msg(0x40090001u);
  } else {
    VP_INT rec[3] = {w(name), amp_ids.stream_fio, amp_ids.stream_fio};
    mw_editor_cmd(0xbb000011u, editor, w(rec));
    mw_editor_cmd(0xbb000027u, editor, 0);
  }
  // The record sent to the editor points at the name inside this buffer, so the buffer goes back
  // only after both editor commands.
  AMP_system_cmd(0xb0000012u, 1, w(r.buf));
  return 0;
}

// Answers the negative pool result if no buffer was had, otherwise the DMF's answer, which is held
// while the index command and the buffer's release follow.
int app_video_unsaved_movie_delete(void) {
  int dmf = dmf_get_impl_id(dmf_active_drive, 2);
  mw_index_cmd(0xb4000008u, 0, 0);
  Recovery r;
  int res = take_recovery(r);
  if (res < 0) {
    printk("app_video_unsaved_movie_delete(): Cannot get HEAP for r_movie");
    mw_send_msg(0x40090001u);
    return res;
  }
  std::memset(r.buf, 0, kRecovery);
  read_header(r.buf);
  VP_INT rec[2] = {2, w(movie_name(r.buf))};
  int answer = mw_dmf_cmd(0xbc00001cu, dmf, w(rec));
  mw_index_cmd(0xb4000007u, 0, 0);
  AMP_system_cmd(0xb0000012u, 1, w(r.buf));
  return answer;
}

// ---- format wrappers
int AMP_fmt_set_param_800c(VP_INT v) {
  // Both muxers get the value, but only the AVI muxer's answer is returned.
  fmt_set(amp_ids.mp4mux, 0xb300800cu, v);
  return fmt_set(amp_ids.avimux, 0xb300800cu, v);
}
int AMP_fmt_set_param_8009(VP_INT a, VP_INT b, VP_INT c) {
  VP_INT rec[3] = {a, b, c};
  return fmt_set(amp_ids.mp4mux, 0xb3008009u, w(rec));
}
int AMP_fmt_set_param_800a(VP_INT v) { return fmt_set(amp_ids.mp4mux, 0xb300800au, v); }
int AMP_fmt_set_param_801d(VP_INT v) { return fmt_set(amp_ids.msmp4mux, 0xb300801du, v); }
int AMP_fmt_set_param_8008(VP_INT v) {
  // Notes whether this call fetched the operations. They are given back after the set only in that
  // case, so a pointer that was already held stays held.
  bool lent = false;
  if (g_movmux_ops == nullptr) {
    mw_format_cmd(0xb3000002u, amp_ids.movmux, w(&g_movmux_ops));
    lent = true;
  }
  int r = fmt_set(amp_ids.movmux, 0xb3008008u, v);
  if (lent) mw_format_cmd(0xb3000003u, w(&g_movmux_ops), 0);
  return r;
}
int AMP_fmt_set_param_802d(VP_INT a, VP_INT b) {
  VP_INT rec[2] = {a, b};
  return fmt_set(amp_ids.movmux, 0xb300802du, w(rec));
}
int AMP_fmt_set_param_8029(VP_INT a, VP_INT b) {
  VP_INT rec[2] = {a, b};
  return fmt_set(amp_ids.movmux, 0xb3008029u, w(rec));
}
// The number is pasted into both the function name and the parameter code: 802c makes
// AMP_fmt_set_param_802c, which sends 0xb300802c.
#define EXIF4(num)                                                     \
  int AMP_fmt_set_param_##num(std::uint16_t a, VP_INT b, VP_INT c, VP_INT d) { \
    Rec16 rec{a, b, c, d};                                               \
    return fmt_set(amp_ids.exifmux, 0xb300##num##u, w(&rec));           \
  }
EXIF4(8001)
EXIF4(8002)
EXIF4(8028)
EXIF4(802c)
#undef EXIF4
int AMP_fmt_set_param_8003(std::uint16_t a) {
  std::uint16_t rec = a;
  return fmt_set(amp_ids.exifmux, 0xb3008003u, w(&rec));
}
int AMP_fmt_set_param_8004(std::uint16_t a) {
  std::uint16_t rec = a;
  return fmt_set(amp_ids.exifmux, 0xb3008004u, w(&rec));
}
int AMP_fmt_set_param_800d(VP_INT v) { return fmt_set(amp_ids.tsmux, 0xb300800du, v); }
int AMP_fmt_set_ts_private_data(const void* data, std::uint32_t length) {
  // 64 bytes pass; 65 are refused with -1 before anything is sent. Otherwise the length goes ahead
  // of the data address, and the answer is 0 whatever the two commands answered.
  if (length > 64) {
    printk("out of private data length");
    return -1;
  }
  fmt_set(amp_ids.tsmux, 0xb3008020u, length);
  fmt_set(amp_ids.tsmux, 0xb300801fu, w(data));
  return 0;
}
int AMP_fmt_set_param_8015_8017(VP_INT a, VP_INT b) {
  fmt_set(amp_ids.avimux, 0xb3008015u, a);
  return fmt_set(amp_ids.avimux, 0xb3008017u, b);
}
int AMP_fmt_set_param_8013(VP_INT v) {
  fmt_set(amp_ids.avimux, 0xb3008013u, v);
  return fmt_set(amp_ids.edit_fmt[4], 0xb3008013u, v);
}

// Picks the muxer for a file-type code; the cases mix decimal and hex, so 0x19 is 25. An unknown
// code is printed and the command still goes out, with format id -1.
int AMP_fmt_mux_func(std::uint32_t code, VP_INT p) {
  std::int32_t fid = -1;
  switch (code) {
    case 1: fid = amp_ids.msmp4mux; break;
    case 2: fid = amp_ids.movmux; break;
    case 3: fid = amp_ids.mp4mux; break;
    case 5: fid = amp_ids.exifmux; break;
    case 6: fid = amp_ids.dngmux; break;
    case 8:
    case 12:
    case 18: fid = amp_ids.dummymux; break;
    case 15: fid = amp_ids.custommux; break;
    case 22: fid = amp_ids.wavmux; break;
    case 0x19: fid = amp_ids.avimux; break;
    case 0x1000: fid = amp_ids.tsmux; break;
    case 0x1002: fid = amp_ids.avchdmux; break;
    case 10: fid = g_spare_fmt1; break;
    case 0x2001: fid = g_spare_fmt2; break;
    default: printk("Recorder no support this mux_format"); break;
  }
  return mw_format_cmd(0xb3000118u, fid, p);
}

// ---- monitor wrappers
int AMP_mon_cmd_b(VP_INT v) { return mw_monitor_cmd(0xb100000bu, amp_mon_ids.storage, v); }
int AMP_mon_cmd_c(VP_INT a, VP_INT b) {
  VP_INT rec[2] = {a, b};
  return mw_monitor_cmd(0xb100000cu, amp_mon_ids.storage, w(rec));
}

// ---- playlist wrappers
#define PL0(n) \
  int AMP_plist_cmd_##n(void) { return mw_playlist_cmd(0xbd0000##n##u, 0, 0); }
#define PL1(n) \
  int AMP_plist_cmd_##n(VP_INT a) { return mw_playlist_cmd(0xbd0000##n##u, a, 0); }
#define PL2(n) \
  int AMP_plist_cmd_##n(VP_INT a, VP_INT b) { return mw_playlist_cmd(0xbd0000##n##u, a, b); }
// The playlist command has room for two arguments, so from three up they are packed into a local
// array and its address is sent.
#define PL3(n)                                           \
  int AMP_plist_cmd_##n(VP_INT a, VP_INT b, VP_INT c) {  \
    VP_INT rec[3] = {a, b, c};                            \
    return mw_playlist_cmd(0xbd0000##n##u, w(rec), 0);    \
  }
#define PL4(n)                                                     \
  int AMP_plist_cmd_##n(VP_INT a, VP_INT b, VP_INT c, VP_INT d) {  \
    VP_INT rec[4] = {a, b, c, d};                                   \
    return mw_playlist_cmd(0xbd0000##n##u, w(rec), 0);              \
  }
#define PL5(n)                                                               \
  int AMP_plist_cmd_##n(VP_INT a, VP_INT b, VP_INT c, VP_INT d, VP_INT e) {  \
    VP_INT rec[5] = {a, b, c, d, e};                                          \
    return mw_playlist_cmd(0xbd0000##n##u, w(rec), 0);                        \
  }
// Generates the playlist wrappers, each row choosing the macro for its argument count. The row's
// number becomes the end of the command code: 10 would give 0xbd000010.
AMP_PLIST_TABLE(PL0, PL1, PL2, PL3, PL4, PL5)
