// AMP_rec_ wrappers of the recorder class: forwards, record builders, the
// recording set-ups and the encoder buffer sizing.
#include <cstring>

#include "mw/amp_rec.h"
#include "mw/deps.h"
#include "mw/registry.h"

// Rows are addressed by position, 0 to 64, from AMP_rec_cmd_2077 and AMP_rec_select_encode_config,
// so a row added in the middle shifts the index of those after it. Row 52 is all zeros and still
// passes both range checks.
const amp_encode_config_t amp_encode_configs[65] = {
    {1920, 1080, 1, 3},  {1920, 1080, 2, 0},  {1920, 1080, 1, 1}, {1440, 1080, 1, 3},  {1440, 1080, 2, 0},
    {1440, 1080, 1, 1},  {960, 540, 1, 3},    {960, 540, 2, 0},   {960, 540, 1, 1},    {1280, 720, 1, 3},
    {1280, 720, 1, 1},   {720, 480, 1, 3},    {720, 480, 1, 1},   {720, 480, 2, 0},    {848, 480, 1, 3},
    {848, 480, 1, 1},    {640, 480, 1, 3},    {640, 480, 1, 1},   {640, 360, 1, 3},    {640, 360, 1, 1},
    {432, 240, 1, 3},    {432, 240, 1, 1},    {320, 240, 1, 3},   {320, 240, 1, 1},    {352, 240, 1, 3},
    {352, 240, 1, 1},    {1920, 1080, 1, 50}, {1920, 1080, 2, 25}, {1920, 1080, 1, 25}, {1440, 1080, 1, 50},
    {1440, 1080, 2, 25}, {1440, 1080, 1, 25}, {960, 540, 1, 50},  {960, 540, 2, 25},   {960, 540, 1, 25},
    {1280, 720, 1, 50},  {1280, 720, 1, 25},  {720, 576, 1, 50},  {720, 576, 1, 25},   {720, 576, 2, 25},
    {848, 480, 1, 50},   {848, 480, 1, 25},   {640, 480, 1, 50},  {640, 480, 1, 25},   {640, 360, 1, 50},
    {640, 360, 1, 25},   {432, 240, 1, 50},   {432, 240, 1, 25},  {320, 240, 1, 50},   {320, 240, 1, 25},
    {352, 288, 1, 50},   {352, 288, 1, 25},   {0, 0, 0, 0},       {320, 240, 1, 120},  {320, 240, 1, 180},
    {320, 240, 1, 240},  {320, 240, 1, 300},  {432, 240, 1, 120}, {432, 240, 1, 180},  {432, 240, 1, 240},
    {432, 240, 1, 300},  {1440, 810, 1, 1},   {1440, 810, 1, 25}, {1280, 960, 1, 1},   {1280, 960, 1, 25},
};
// Last pair handed to AMP_rec_cmd_2027_2028. It is stored before the command goes out, so it does
// not prove that the recorder accepted the size.
std::uint16_t amp_rec_preview_size[2];

namespace {

// Many of the records passed this way are locals of the calling wrapper, so the address is good
// only until that wrapper returns.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }
// The short number is ORed into the recorder command base: 0x2015 goes out as 0xba002015.
int rec(std::uint32_t n, std::int32_t id, VP_INT p2) { return mw_recorder_cmd(0xba000000u | n, id, p2); }
// {a, b} as the two 32-bit words the recorder reads.
int rec_u32_pair(std::uint32_t n, std::int32_t id, VP_INT a, VP_INT b) {
  // Narrowing to 32 bits fixes the record at two adjacent words whatever the width of VP_INT; an
  // array of VP_INT would not guarantee that.
  const std::uint32_t r[2] = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
  return rec(n, id, w(r));
}
// Read again for each command, so a change of the current recorder between two commands of one
// wrapper takes effect on the second.
std::int32_t cur() { return amp_mon_ids.cur_recorder; }

// Extension words: three UTF-16 letters and two zero units.
struct Ext {
  char16_t u[5];
};
Ext ext(const char* e) {
  Ext x{};
  // Longer words are cut at three letters and shorter ones stay zero-filled: "TS" becomes 'T',
  // 'S', 0, 0, 0. Going through unsigned char keeps a byte of 0x80 or more from being
  // sign-extended.
  for (int i = 0; i < 3 && e[i]; ++i) x.u[i] = static_cast<unsigned char>(e[i]);
  return x;
}

// The record carries the address of the extension, not its letters. The callers pass static Ext
// objects, which stay valid after the call; keep it so when adding one.
int file_format(std::int32_t recorder, VP_INT track, std::int32_t fid, const Ext* e) {
  VP_INT r[4] = {track, fid, 0, w(e)};
  return rec(0x2015, recorder, w(r));
}
// The two stream ids sit in words 1 and 3, with word 2 left zero.
int streams(std::int32_t recorder, VP_INT track, std::int32_t s1, std::int32_t s2) {
  VP_INT r[4] = {track, s1, 0, s2};
  return rec(0x2020, recorder, w(r));
}

// Asks for two sizes and hands them back as buffer sizes through 0x2061. An answer of -1 stops the
// set-up before anything is configured; the test must come before the masking, which would turn -1
// into a huge size.
int capture_setup() {
  int s = rec(0x2060, cur(), 0);
  if (s == -1) return -1;
  int d = rec(0x2063, cur(), 0);
  if (d == -1) return -1;
  // The first size is rounded down to a multiple of 8192 and the second to a multiple of 1024:
  // 0x123456 becomes 0x122000, and 0x1234 becomes 0x1000. Rounding down keeps the request within
  // what was reported.
  VP_INT r[6] = {3, s & ~0x1fff, s & ~0x1fff, d & ~0x3ff, 0, 2};
  rec(0x2061, cur(), w(r));
  return 0;
}

}  // namespace

// The argument is pasted into both the function name and the hex literal, so an entry 2026 would
// yield AMP_rec_cmd_2026 sending 0x2026. Entries must therefore be bare hex digits without 0x.
#define REC_CUR_A(n) \
  int AMP_rec_cmd_##n(VP_INT a) { return rec(0x##n, cur(), a); }
#define REC_CUR_0(n) \
  int AMP_rec_cmd_##n(void) { return rec(0x##n, cur(), 0); }
#define REC_AV_A(n) \
  int AMP_rec_cmd_##n(VP_INT a) { return rec(0x##n, amp_ids.rec_av, a); }
#define REC_AV_0(n) \
  int AMP_rec_cmd_##n(void) { return rec(0x##n, amp_ids.rec_av, 0); }
// Sends with recorder id 0 instead of looking up the current or the rec_av recorder.
#define REC_ZERO_A(n) \
  int AMP_rec_cmd_##n(VP_INT a) { return rec(0x##n, 0, a); }
AMP_REC_CUR_A(REC_CUR_A)
AMP_REC_CUR_0(REC_CUR_0)
AMP_REC_AV_A(REC_AV_A)
AMP_REC_AV_0(REC_AV_0)
AMP_REC_ZERO_A(REC_ZERO_A)

int AMP_rec_set_cavlc(VP_INT a) { return rec(0x2026, cur(), a); }
int AMP_rec_set_car_surveillance_mode(VP_INT a) { return rec(0x206b, cur(), a); }
int AMP_rec_set_blend_config(const stamp_blend_config_t* config) { return rec(0x2059, cur(), w(config)); }
int AMP_rec_cmd_2083(VP_INT a) { return rec(0x2083, amp_ids.rec_sound, a); }
int AMP_rec_cmd_2051(void) { return rec(0x2051, amp_ids.rec_pccam, 0); }
int AMP_rec_cmd_2052(void) { return rec(0x2052, amp_ids.rec_pccam, 0); }
int AMP_rec_cmd_008a(void) { return mw_recorder_cmd(0xba00008au, 0, 0); }
// Parameter access puts the parameter id where other commands carry the recorder id, so no
// recorder is chosen. 0xba000006 reads through a pointer and 0xba000005 writes a value.
int AMP_rec_get_param_8014(VP_INT* out) { return mw_recorder_cmd(0xba000006u, 0xba008014u, w(out)); }
int AMP_rec_set_param_8014(VP_INT value) { return mw_recorder_cmd(0xba000005u, 0xba008014u, value); }
// Sends the parameter read 0xba000006, for 0xba008012; the 5 in the name is not the command
// number.
int AMP_rec_cmd_5(VP_INT* out) { return mw_recorder_cmd(0xba000006u, 0xba008012u, w(out)); }
int AMP_rec_get_param_8007(VP_INT* out) { return mw_recorder_cmd(0xba000006u, 0xba008007u, w(out)); }

int AMP_rec_cmd_200e(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  std::uint8_t r[3] = {a, b, c};
  return rec(0x200e, amp_ids.rec_av, w(r));
}
int AMP_rec_cmd_2016(VP_INT a, VP_INT b, VP_INT c, VP_INT d) {
  VP_INT r[4] = {a, b, c, d};
  // The rec_pccam recorder is addressed just when it is the current one; any other current
  // recorder, rec_sound included, sends the command to rec_av. AMP_rec_cmd_2016_sound is the route
  // to rec_sound.
  rec(0x2016, cur() == amp_ids.rec_pccam ? amp_ids.rec_pccam : amp_ids.rec_av, w(r));
  return 0;
}
int AMP_rec_cmd_2016_sound(VP_INT a, VP_INT b, VP_INT c, VP_INT d) {
  VP_INT r[4] = {a, b, c, d};
  return rec(0x2016, amp_ids.rec_sound, w(r));
}
#define REC_PAIR(n) \
  int AMP_rec_cmd_##n(VP_INT a, VP_INT b) { return rec_u32_pair(0x##n, cur(), a, b); }
REC_PAIR(2017)
REC_PAIR(2018)
REC_PAIR(2024)
REC_PAIR(2041)
REC_PAIR(2064)
REC_PAIR(206d)
#undef REC_PAIR
int AMP_rec_cmd_201e(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The record is five bytes long; the last one is always zero.
  std::uint8_t r[5] = {a, b, c, d, 0};
  return rec(0x201e, cur(), w(r));
}
int AMP_rec_cmd_2029(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t e,
                     std::uint8_t f) {
  std::uint8_t r[6] = {a, b, c, d, e, f};
  return rec(0x2029, cur(), w(r));
}
int AMP_rec_cmd_203b(std::uint16_t a, std::uint16_t b) {
  std::uint16_t r[2] = {a, b};
  return rec(0x203b, cur(), w(r));
}
int AMP_rec_cmd_2050(VP_INT a, std::uint16_t b, std::uint16_t c) {
  struct {
    VP_INT a;
    std::uint16_t b, c;
  } r{a, b, c};
  return rec(0x2050, amp_ids.rec_pccam, w(&r));
}
int AMP_rec_cmd_2054(VP_INT a, VP_INT b) { return rec_u32_pair(0x2054, 0, a, b); }
int AMP_rec_set_ext_period(VP_INT a, VP_INT b, VP_INT c, VP_INT d) {
  VP_INT r[4] = {a, b, c, d};
  return rec(0x2088, amp_ids.rec_av, w(r));
}
int AMP_rec_cmd_208f(VP_INT a, VP_INT b) { return rec_u32_pair(0x208f, amp_ids.rec_av, a, b); }
int AMP_rec_cmd_2077(std::uint8_t a, std::uint8_t b, int index) {
  if (index < 0 || index > 64) return -1;
  struct {
    // The explicit zero bytes fill the first four bytes of the record, so the config copied from
    // the table follows them and no unset padding is sent in their place.
    std::uint8_t a, b, z0, z1;
    amp_encode_config_t cfg;
  } r{a, b, 0, 0, amp_encode_configs[index]};
  return rec(0x2077, cur(), w(&r));
}
// The recorder's answer is dropped and 0 returned, as in the 205a and 2007 wrappers below; a
// caller cannot detect a refusal from the result.
int AMP_rec_cmd_2037(VP_INT v) {
  rec(0x2037, amp_ids.rec_pccam, v);
  return 0;
}
int AMP_rec_cmd_205a(VP_INT v) {
  rec(0x205a, amp_ids.rec_pccam, v);
  return 0;
}
int AMP_rec_cmd_2007(VP_INT v) {
  rec(0x2007, amp_ids.rec_av, v);
  return 0;
}
int AMP_rec_cmd_2006(VP_INT* out, VP_INT b, VP_INT c) {
  // The parameter is read before 0x2006 is sent, so out receives the value from before the
  // command. The result returned belongs to 0x2006 alone.
  mw_recorder_cmd(0xba000006u, 0xba008004u, w(out));
  return rec_u32_pair(0x2006, cur(), b, c);
}
int AMP_rec_cmd_2027_2028(std::uint16_t a, std::uint16_t b, int flag) {
  amp_rec_preview_size[0] = a;
  amp_rec_preview_size[1] = b;
  // Exactly 1 selects 0x2028; any other flag value, nonzero ones included, sends 0x2027.
  return rec_u32_pair(flag == 1 ? 0x2028 : 0x2027, cur(), a, b);
}
int AMP_rec_cmd_2053(VP_INT v) {
  rec(0x2053, amp_ids.rec_av, v);
  return rec(0x2053, amp_ids.rec_photo, v);
}
int AMP_rec_cmd_2085(VP_INT v) {
  // The answers are collected first and judged afterwards, so all three recorders get the command
  // even when an earlier one refuses it. One negative answer makes the result -1.
  int a = rec(0x2085, amp_ids.rec_av, v);
  int b = rec(0x2085, amp_ids.rec_pccam, v);
  int c = rec(0x2085, amp_ids.rec_photo, v);
  return a < 0 || b < 0 || c < 0 ? -1 : 0;
}
int AMP_rec_select_encode_config(int index, amp_encode_config_t* out) {
  if (index < 0 || index > 64) {
    printk("No such encode config %d", index);
    return -1;
  }
  // A null out is allowed and turns the call into a plain index check.
  if (out) *out = amp_encode_configs[index];
  return 0;
}
int AMP_rec_get_encode_size(std::uint16_t* width, std::uint16_t* height) {
  // 0xba00206f copies the 60-byte pre-processing record in the DSP
  // command's layout: encode width and height are the 16-bit little-endian
  // values at bytes 12 and 14 (the window blend areas are checked against).
  std::uint8_t r[60] = {};
  // The answer is not tested. The buffer starts zeroed, so if the command fills in nothing the
  // size check below sees 0 and returns -1, leaving width and height untouched.
  rec(0x206f, cur(), w(r));
  // Low byte first: 0x80 at byte 12 and 0x07 at byte 13 give 0x0780, which is 1920.
  const auto u16 = [&r](int at) { return static_cast<std::uint16_t>(r[at] | r[at + 1] << 8); };
  if (u16(12) == 0 || u16(14) == 0) return -1;
  if (width) *width = u16(12);
  if (height) *height = u16(14);
  return 0;
}
int AMP_rec_cmd_201b(std::uint64_t* out_ms) {
  // The command delivers a pointer to a 64-bit counter, not the count itself. It stays null if
  // none is delivered, and the result is then 0.
  const std::uint64_t* count = nullptr;
  rec(0x201b, cur(), w(&count));
  // Ninety ticks make one millisecond, as on a 90 kHz clock: a count of 900000 yields 10000.
  if (out_ms) *out_ms = count ? *count / 90 : 0;
  return 0;
}
int AMP_rec_cmd_2060(VP_INT x) {
  // The buffers are configured before x goes to the recorder and then to the still-image manager.
  // The answers of those two commands are not passed on; -1 comes from the set-up step.
  if (capture_setup() < 0) return -1;
  rec(0x2010, cur(), x);
  mw_simgmgr_cmd(0xb6000901u, x, 0);
  return 0;
}
int AMP_rec_set_capture_buffers(VP_INT x) {
  if (capture_setup() < 0) return -1;
  return rec(0x2002, 0, x);
}
int AMP_rec_raw_capture(const VP_INT* record) {
  if (capture_setup() < 0 || record == nullptr) return -1;
  // The first word of the record is registered through 0x2002, as AMP_rec_set_capture_buffers
  // does, before 0x201c starts using the whole record.
  rec(0x2002, 0, record[0]);
  return rec(0x201c, cur(), w(record));
}
int AMP_rec_set_jpg_format(int flag) {
  static const Ext jpg = ext("JPG");
  // Muxer and stream change together on track 7: flag 0 pairs dummymux with stream_fio, any other
  // value exifmux with stream_aio. The returned answer is that of the stream command.
  file_format(0, 7, flag == 0 ? amp_ids.dummymux : amp_ids.exifmux, &jpg);
  VP_INT r[4] = {7, flag == 0 ? amp_ids.stream_fio : amp_ids.stream_aio, 0, 0};
  return rec(0x2020, 0, w(r));
}
int AMP_rec_cmd_2020_by_kind(VP_INT a, int kind) {
  // The rec_pccam recorder gets a command for any kind, with stream 0 unless kind is 6. Kind 9
  // additionally connects stream_ext to rec_av.
  VP_INT x = kind == 6 ? amp_ids.stream_pccam : 0;
  VP_INT r[4] = {a, x, 0, 0};
  rec(0x2020, amp_ids.rec_pccam, w(r));
  if (kind == 9) {
    VP_INT r2[4] = {a, amp_ids.stream_ext, 0, 0};
    rec(0x2020, amp_ids.rec_av, w(r2));
  }
  return 0;
}
int AMP_rec_cmd_2068(int m) {
  if (m == 0) {
    // Mode 0 clears the 0xb300801e parameter on both muxers and returns before the window is
    // touched.
    for (std::int32_t fid : {amp_ids.mp4mux, amp_ids.avimux}) {
      VP_INT p[3] = {0, static_cast<VP_INT>(0xb300801eu), 0};
      mw_format_cmd(0xb3000004u, fid, w(p));
    }
    rec(0x2040, amp_ids.rec_av, 0);
    return 0;
  }
  int f = rec(0x2068, amp_ids.rec_av, 1);
  int k = rec(0x206a, amp_ids.rec_av, 0);
  VP_INT win[4];
  // The answer to 0x2068 is compared as a muxer id, and k then picks the window. With avchdmux, k
  // of 2 gives {416, 240, 240, 55} and anything else the 320-wide one; with other muxers, k of 3
  // gives {160, 120, 106, 95}.
  if (f == amp_ids.avchdmux) {
    VP_INT a[4] = {416, 240, 240, 55}, b[4] = {320, 240, 240, 55};
    std::memcpy(win, k == 2 ? a : b, sizeof win);
  } else {
    VP_INT a[4] = {160, 120, 90, 95}, b[4] = {160, 120, 106, 95}, c[4] = {160, 120, 120, 95};
    std::memcpy(win, k == 2 ? a : (k == 3 ? b : c), sizeof win);
  }
  rec(0x2069, amp_ids.rec_av, w(win));
  // Just mode 2 sets 0x2000 in the muxers; other nonzero modes write 0 there, the same as mode 0.
  // The mode itself goes to the recorder last, after window and muxers are ready.
  VP_INT value = m == 2 ? 0x2000 : 0;
  for (std::int32_t fid : {amp_ids.mp4mux, amp_ids.avimux}) {
    VP_INT p[3] = {0, static_cast<VP_INT>(0xb300801eu), value};
    mw_format_cmd(0xb3000004u, fid, w(p));
  }
  rec(0x2040, amp_ids.rec_av, m);
  return 0;
}

// The first switch handles codes that need a single track and returns from it. The remaining codes
// choose a main muxer in the second switch and then share the wiring of tracks 2, 7, 8, 4, 9 and
// 6.
int AMP_rec_setup(std::uint32_t track, std::uint32_t code) {
  static const Ext mp4 = ext("MP4"), mov = ext("MOV"), avi = ext("AVI"), ts = ext("TS"), mts = ext("MTS"),
                   jpg = ext("JPG"), tdt = ext("TDT"), thm = ext("THM"), extn = ext("EXT"), wav = ext("WAV"),
                   aac = ext("AAC"), raw = ext("RAW");
  const VP_INT t = track;
  const std::int32_t av = amp_ids.rec_av;
  switch (code) {
    case 0xf:
    case 0x2001: {
      rec(0x207c, amp_ids.rec_pccam, 0);
      return file_format(amp_ids.rec_pccam, t, code == 0xf ? amp_ids.custommux : 0, &extn);
    }
    case 0x2002: return file_format(av, t, amp_ids.custommux, &extn);
    case 0x16:
    case 0xa: {
      streams(amp_ids.rec_sound, 0, amp_ids.stream_aio, 0);
      return file_format(amp_ids.rec_sound, t, code == 0x16 ? amp_ids.wavmux : amp_ids.dummymux,
                         code == 0x16 ? &wav : &aac);
    }
    // Code 8 acts on track 1 (RAW on rec_pccam) and track 5 (AAC on rec_sound); other tracks are
    // accepted with 0 and send nothing.
    case 8:
      if (track == 1) return file_format(amp_ids.rec_pccam, 1, amp_ids.dummymux, &raw);
      if (track == 5) {
        streams(amp_ids.rec_sound, 0, amp_ids.stream_aio, 0);
        return file_format(amp_ids.rec_sound, t, 0, &aac);
      }
      return 0;
    default: break;
  }
  std::int32_t mux;
  const Ext* main_ext;
  int first;
  // Both parameters are 3 for code 1 and 1 otherwise. They are written before the code is looked
  // up, so an unsupported code has already set them to 1 when it is refused.
  mw_recorder_cmd(0xba000005u, 0xba00800fu, code == 1 ? 3 : 1);
  mw_recorder_cmd(0xba000005u, 0xba008010u, code == 1 ? 3 : 1);
  switch (code) {
    case 3: mux = amp_ids.mp4mux, main_ext = &mp4, first = rec(0x207c, av, 0); break;
    case 1: mux = amp_ids.msmp4mux, main_ext = &mp4, first = rec(0x207c, av, 1); break;
    case 2: mux = amp_ids.movmux, main_ext = &mov, first = rec(0x207c, av, 0); break;
    case 0x19: mux = amp_ids.avimux, main_ext = &avi, first = rec(0x207c, av, 0); break;
    case 0x1000: mux = amp_ids.tsmux, main_ext = &ts, first = rec(0x207c, av, 0); break;
    case 0x1002: mux = amp_ids.avchdmux, main_ext = &mts, first = rec(0x207c, av, 0); break;
    case 5:
      mux = amp_ids.exifmux, main_ext = &jpg;
      // This code sends no 0x207c; for track 2 the answer to the format command itself serves as
      // the support check, and other tracks pass with 0.
      first = track == 2 ? file_format(0, 2, amp_ids.exifmux, &jpg) : 0;
      break;
    default: printk("Recorder no support this mux_format"); return -1;
  }
  if (first == -1) {
    printk("Recorder no support this mux_format");
    return -1;
  }
  // If track equals one of the fixed numbers below, that track is sent its settings twice, with
  // the fixed ones last.
  file_format(0, t, mux, main_ext);
  int r = streams(0, t, amp_ids.stream_aio, amp_ids.stream_fio);
  file_format(0, 2, amp_ids.exifmux, &jpg);
  r = streams(0, 2, amp_ids.stream_aio, amp_ids.stream_aio);
  file_format(0, 7, amp_ids.dummymux, &jpg);
  r = streams(0, 7, amp_ids.stream_fio, amp_ids.stream_fio);
  // Track 8 depends on the main format: 0x1002 takes a TDT file through avchdthmmux, the others a
  // THM file through exifmux.
  if (code == 0x1002)
    file_format(0, 8, amp_ids.avchdthmmux, &tdt);
  else
    file_format(0, 8, amp_ids.exifmux, &thm);
  r = streams(0, 8, amp_ids.stream_fio, amp_ids.stream_fio);
  file_format(0, 4, amp_ids.dummymux, &jpg);
  r = streams(0, 4, amp_ids.stream_fio, amp_ids.stream_fio);
  file_format(0, 9, amp_ids.exifmux, &jpg);
  r = streams(0, 9, amp_ids.stream_fio, amp_ids.stream_fio);
  file_format(0, 6, amp_ids.exifmux, &jpg);
  r = streams(0, 6, amp_ids.stream_aio, amp_ids.stream_aio);
  return r;
}

// Takes d in tenths of a second and x in bytes per second, and returns the bytes for a shortened
// time k. d of 40 gives k 25, so x of 1000000 yields 2500000. The steps are not monotonic: d of 30
// gives k 25, but 31 gives 16. The 64-bit k keeps the product from overflowing before the
// division.
std::uint32_t amp_rec_band(std::int32_t d, std::uint32_t x) {
  std::int64_t k;
  if (d - 15 > 15) k = d - 15;
  else if (d - 15 > 5) k = d - 5;
  else if (d > 5) k = d - 2;
  else {
    printk("IAV memory size is too small , < 500ms");
    k = d;
  }
  return static_cast<std::uint32_t>(k * x / 10);
}

namespace {

// q is a count per second derived from a period in milliseconds, and rate times q is added to a
// sum of bytes per second, so rate acts as bytes per period.
struct Extra {
  bool on;
  std::uint32_t rate, q;
};

// Splits the memory reported by 0x2060 among the streams in proportion to their byte rates, so
// that all hold the same time d. The space reported by 0x2063 is split likewise by entries per
// second, 16 bytes per entry. Without extras, ex stays off and adds nothing.
int encode_buffers(std::uint32_t bitrate, bool with_extra) {
  const std::int32_t av = amp_ids.rec_av;
  Extra ex[2] = {};
  if (with_extra) {
    for (int s = 0; s < 2; ++s) {
      ex[s].on = (rec(0x2089, av, s) & 0xff) != 0;
      ex[s].rate = static_cast<std::uint32_t>(rec(0x208e, av, s));
      auto period = static_cast<std::uint32_t>(rec(0x208a, av, s));
      // A stream without a period sends nothing.
      if (period == 0) ex[s].on = false;
      // A period of 33 gives 30. A period above 1000 gives 0, which leaves the stream on but adds
      // nothing to the rates.
      ex[s].q = period ? 1000 / period : 0;
    }
  }
  auto a = static_cast<std::uint32_t>(rec(0x2065, av, 0));
  auto b = static_cast<std::uint32_t>(rec(0x2066, av, 0));
  // The detour through uint32_t keeps a size of 2 GiB or more from being sign-extended into a huge
  // 64-bit value.
  auto m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(rec(0x2060, av, 0)));
  std::uint32_t v = bitrate / 8, wb = a * b;
  std::uint64_t t = v + wb;
  std::uint32_t qsum = 0;
  for (auto& e : ex)
    if (e.on) t += static_cast<std::uint64_t>(e.rate) * e.q, qsum += e.q;
  if (t == 0) return -1;  // nothing to size the buffers by
  // Tenths of a second that fit in memory. With m 24000000 and t 3000000, d is 80. If v is all of
  // t, s0 is 24000000 rounded down to 23994368, and h0 is 65 tenths, or 19500000.
  auto d = static_cast<std::int32_t>(10 * m / t);
  std::uint32_t s0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) * d / 10) & ~0x1fffu;
  std::uint32_t h0 = amp_rec_band(d, v);
  std::uint32_t s1 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(wb) * d / 10);
  // Keeps a whole number of b-sized units in the buffer; the test avoids dividing by zero.
  if (b) s1 = s1 / b * b;
  std::uint32_t h1 = amp_rec_band(d, wb);
  auto k = static_cast<std::uint32_t>(rec(0x2063, av, 0));
  auto n = static_cast<std::uint32_t>(rec(0x2067, av, 0));
  std::uint32_t div = 16 * (n + a + qsum);
  // Seconds of entries that fit, at most 60: k 40000 with 50 entries per second gives 40000 / 800
  // = 50.
  std::uint32_t e = div ? k / div : 0;
  if (e > 60) e = 60;
  // The test on e keeps the unsigned e - 1 from wrapping when no full second fits.
  VP_INT r0[6] = {0, s0, h0, (16 * e * n) & ~0x1fffu, 16 * (e ? e - 1 : 0) * n, 3};
  rec(0x2061, av, w(r0));
  VP_INT r1[6] = {2, s1, h1, 16 * e * a, 16 * (e ? e - 1 : 0) * a, 1};
  rec(0x2061, av, w(r1));
  for (int s = 0; s < 2; ++s) {
    if (!ex[s].on) continue;
    // Adding a full 8192 before masking goes past the next boundary even from an exact multiple:
    // 10000 becomes 16384, and 8192 also becomes 16384. A zero rate still gets 8192.
    std::uint64_t size = (static_cast<std::uint64_t>(ex[s].rate) * ex[s].q * d / 10 + 8192) & ~0x1fffull;
    VP_INT r[7] = {4, static_cast<VP_INT>(size), 0, static_cast<VP_INT>((16 * e * ex[s].q + 1024) & ~0x3ffu), 0, 0, s};
    rec(0x2061, av, w(r));
  }
  return 0;
}

}  // namespace

int AMP_rec_set_encode_buffers(std::uint32_t e, std::uint32_t bitrate, std::uint32_t g, std::uint32_t h) {
  if (encode_buffers(bitrate, true) < 0) return -1;
  // Clears bits 8 to 15 of h and keeps the rest: 0x12345678 is sent as 0x12340078.
  VP_INT r[4] = {e, bitrate, g, h & ~0xff00u};
  // The recorder's refusal is the answer: the caller must not record on it.
  return rec(0x200c, amp_ids.rec_av, w(r)) < 0 ? -1 : 0;
}

// Sizes without the two extra streams, then sends the same record to rec_av and rec_pccam. Here
// the mask applies to e, and -1 comes from the sizing step alone.
int AMP_rec_set_encode_buffers_single(std::uint32_t e, std::uint32_t f, std::uint32_t bitrate, std::uint32_t h) {
  if (encode_buffers(bitrate, false) < 0) return -1;
  VP_INT r[4] = {e & ~0xff00u, f, bitrate, h};
  rec(0x200d, amp_ids.rec_av, w(r));
  rec(0x200d, amp_ids.rec_pccam, w(r));
  return 0;
}

int AMP_audio_set_bypass(int flag) { return mw_audio_set_bypass(flag); }
int AMP_audio_cmd_1(int flag) { return mw_audio_switch_1(flag); }
int AMP_audio_cmd_2(int flag) { return mw_audio_switch_2(flag); }
int AMP_audio_cmd_3(int flag) { return mw_audio_switch_3(flag); }
int AMP_audio_cmd_4(void) { return mw_audio_unused(); }
int AMP_audio_cmd_5(VP_INT p1, VP_INT p2) { return mw_audio_forward_1(p1, p2); }
int AMP_audio_cmd_6(VP_INT p1, VP_INT p2) { return mw_audio_forward_2(p1, p2); }
int AMP_audio_cmd_7(VP_INT p1, VP_INT p2) { return mw_audio_forward_3(p1, p2); }

int AMP_rec_set_encoder_config(const amp_encoder_config_t* record) {
  if (record == nullptr) return -1;
  const std::uint8_t* b = record->bytes;
  if (b[AMP_ENC_KIND] == 2) {
    // {16-bit width, 16-bit height, frame-rate byte, stream byte}, little-endian.
    const std::uint8_t size[6] = {b[AMP_ENC_WIDTH],      b[AMP_ENC_WIDTH + 1],    b[AMP_ENC_HEIGHT],
                                  b[AMP_ENC_HEIGHT + 1], b[AMP_ENC_FRAME_RATE], b[AMP_ENC_STREAM]};
    // For kind 2 the image pipeline receives size and config before the recorder gets its own
    // version.
    img_setup_enc_size(size);
    img_setup_enc_config(record);
  }
  // The caller's record is const and the image pipeline needs its stream byte, so the byte is
  // cleared in a copy meant for the recorder.
  amp_encoder_config_t copy = *record;
  copy.bytes[AMP_ENC_STREAM] = 0;
  rec(0x200a, cur(), w(&copy));
  return 0;
}
