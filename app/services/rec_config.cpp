/*
 * Turns the recording preferences into recorder commands: bitrate and encode buffers, GOP
 * structure, clip length and file size. app_rc_qmode_selector leaves the rate in rec_bitrate as
 * whole Mbit/s, and app_rec_apply_split_config and the recordable-time functions work from that
 * value, so it must run before them. During a recording, app_rec_frames_to_seconds turns the frame
 * count into seconds and refreshes the time left.
 */
#include "app/rec_config.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "app/card.h"
#include "app/loop_space.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "app/vout.h"
#include "mw/amp.h"
#include "mw/amp_rec.h"
#include "sys/printk.h"

namespace {

// Bitrates in Mbit/s by `mres` and `video_quality` (best, normal, economy).
constexpr std::array<std::array<float, 3>, 28> kBitrate{{
    {4, 4, 4},       {15, 12, 10},    {12, 10, 8},     {15, 12, 10},    {15, 12, 10},    {12, 10, 8},
    {15, 12, 10},    {12, 9, 6},      {8, 6, 4},       {8, 6, 4},       {4, 3, 2},       {0.7f, 0.6f, 0.5f},
    {8, 6, 4},       {5, 4, 3},       {4, 3, 2},       {0.7f, 0.6f, 0.5f}, {12, 10, 8},  {12, 10, 8},
    {12, 10, 8},     {12, 10, 8},     {12, 9, 6},      {8, 6, 4},       {4, 3, 2},       {0.7f, 0.6f, 0.5f},
    {0.7f, 0.6f, 0.5f}, {4, 3, 2},    {5, 4, 3},       {6, 5, 4},
}};
constexpr std::uint32_t kDefaultBitrate = 4000000;
constexpr std::array<UW, 9> kAvchdLimits{18000000, 0, 13000000, 16000000, 2000000, 2250000, 18640, 80000, 80000};
// Indexed by the size class less one, and used as the file size when loop recording is off.
constexpr std::array<UW, 3> kClipSize{950, 1900, 3750};

UW pref_u(pref_field f, unsigned i = 0) { return static_cast<UW>(pref_get(f, i)); }

UW g_seconds = 0;  // the recording's seconds as last stored
// Set back to 0 at the start of every selector run, so it describes the latest run only, even one
// that returned early.
INT g_buffers_answer = 0;

}  // namespace

INT app_rc_encode_buffers_answer(void) { return g_buffers_answer; }

INT app_rec_apply_pending_mres(UW old) {
  // The preference already holds the new resolution, so the caller must pass the previous one in
  // old.
  const UW mres = pref_u(pref_f::mres) & 0xffu;
  app_disp_layer_off();
  app_vout_resolution_changed(old & 0xffu, mres);
  app_disp_layer_on();
  // The kept change's bitrate, resolution text and recordable time.
  app_rc_qmode_selector();
  app_osd_show_video_res();
  app_calc_record_time();
  return 0;
}

INT app_rc_qmode_selector(void) {
  g_buffers_answer = 0;
  // In these two states rec_bitrate and the encode buffers keep their values.
  if (sys_status.rec_state == 2 || sys_status.rec_state == 3) return 0;
  UW mode = 1, param = 0, last = 50;
  std::uint32_t bitrate = 0;
  if (pref_u(pref_f::rc_manual) == 0) {
    const UW mres = pref_u(pref_f::mres);
    const UW q = std::min<UW>(pref_u(pref_f::video_quality), 2);
    float v = mres < kBitrate.size() ? kBitrate[mres][q] : 0.0f;
    // Card 1 gets three quarters of the table rate, at most 8: 15 gives 11.25 and is cut to 8,
    // while 8 gives 6.
    if (app_card_act() == 1) v = std::min(0.75f * v, 8.0f);
    bitrate = static_cast<std::uint32_t>(v * 1000000.0f);
    // Covers an mres beyond the table, whose rate was taken as 0.
    if (bitrate == 0) bitrate = kDefaultBitrate;
    if (pref_u(pref_f::file_system) == 1) AMP_fmt_set_param_800d(reinterpret_cast<VP_INT>(kAvchdLimits.data()));
    printk("app_rc_qmode_selector ==> CBR %d.%d Mbps", static_cast<int>(bitrate / 1000000),
           static_cast<int>(bitrate / 100000 % 10));
  } else {
    // The preference holds 16 bits of 100 kbit/s: its top rates pass 2^32
    // bit/s and would wrap to a small rate; they stop at the largest word.
    bitrate = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{pref_u(pref_f::rc_bitrate_100k)} * 100000u, 0xffffffffu));
    const UW m = pref_u(pref_f::rc_mode);
    if (m == 2 || m == 3) {
      mode = m;
      // Packs four parameters into 32 bits: 8, 8, 7 and 9 bits wide, starting at bits 0, 8, 16 and
      // 23. The masks keep an oversized value out of its neighbour's bits.
      param = (pref_u(pref_f::rc_params, 0) & 0xff) | (pref_u(pref_f::rc_params, 1) & 0xff) << 8 |
              (pref_u(pref_f::rc_params, 2) & 0x7f) << 16 | (pref_u(pref_f::rc_params, 3) & 0x1ff) << 23;
      last = pref_u(pref_f::rc_params, 4) & 0xff;
    }
  }
  // Fractions are dropped, so 700000 bit/s is stored as 0, which app_loop_record_seconds treats as
  // unknown. The cap at 255 keeps the byte from wrapping.
  sys_status.rec_bitrate = static_cast<UB>(std::min<std::uint32_t>(bitrate / 1000000, 0xff));
  g_buffers_answer = AMP_rec_set_encode_buffers(mode, bitrate, param, last) < 0 ? -1 : 0;
  return 0;
}

INT app_set_high_fps_gop(void) {
  const UW mres = pref_u(pref_f::mres);
  auto gop = [](UW a, UW b, UW c, UW d) {
    AMP_rec_cmd_201e(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                     static_cast<std::uint8_t>(d));
  };
  const UW gm = pref_u(pref_f::gop_mode);
  // The tests from here on are not exclusive: a special resolution sends its own structure after
  // the preferred one, so the order of the calls matters.
  if (sys_status.gop_custom) gop(gm, pref_u(pref_f::gop_values, 0), pref_u(pref_f::gop_values, 1), pref_u(pref_f::gop_values, 2));
  else if (gm == 0) gop(0, 4, 32, 128);
  else if (gm == 1) gop(1, 3, 15, 60);
  if (sys_status.cavlc_mode && (mres == 11 || mres == 15)) gop(1, 1, 8, 32);
  if (mres == 25 || mres == 26 || mres == 27) {
    printk("High frame-rate mode. Set GOP structure (7, 49, 196)");
    gop(1, 7, 49, 196);
  }
  if (mres == 2) gop(1, 1, 8, 32);
  return 0;
}

// Megabytes for m minutes at b Mbit/s plus 10%: 12 Mbit/s for 5 minutes is 3600 / 8 = 450, then
// 495.
UW app_rec_loop_clip_need(UW b, UW m) {
  const std::uint64_t n = static_cast<std::uint64_t>(b) * m * 60 / 8 * 110 / 100;
  return static_cast<UW>(std::min<std::uint64_t>(n, 0xffffffffu));
}

namespace {
// The clip length last handed to the recorder: the short-card cap and the
// 5-minute default for a second split length of 0 make it differ from the
// preference.
UW g_split_seconds = 0;
}  // namespace

UW app_rec_split_seconds(void) { return g_split_seconds; }

INT app_rec_apply_split_config(void) {
  const UW b = sys_status.rec_bitrate;
  // Rates of 0 and 1 give class 1, 2 gives class 2 and anything higher class 3.
  const UW cls = b < 2 ? 1 : b == 2 ? 2 : 3;
  pref_set(pref_f::max_file_size_class, static_cast<W>(cls));
  AMP_rec_cmd_200f(2);
  UW size = kClipSize[cls - 1];
  const UW loop = pref_u(pref_f::rec_overwrite);
  UB m = 0;
  // With loop recording off the split time is taken uncapped and no files are deleted.
  if (loop == 0) {
    m = static_cast<UB>(pref_u(pref_f::split_time));
    AMP_rec_cmd_2092(1);
  } else {
    if (pref_u(pref_f::split_select) == 1) {
      m = static_cast<UB>(pref_u(pref_f::split_time));
      if (m == 0) m = 5;
      else app_limit_split_time(&m, m);
    } else {
      m = static_cast<UB>(loop);
      // Capped by total_recording_times as last stored; it is not recalculated here.
      app_limit_split_time(&m, m);
    }
    size = app_rec_loop_clip_need(b, m);
    // Deletes recordings to make room for one clip, so applying this configuration with loop
    // recording on can change the card's contents.
    app_free_space_by_deleting_oldest(size);
  }
  g_split_seconds = static_cast<UW>(m) * 60;
  AMP_rec_cmd_2086(static_cast<VP_INT>(g_split_seconds));
  printk("max file size=%d,rec_bitrate=%d,split_time=%d,rec_overwrite=%d,total_recording_times=%d",
         static_cast<int>(size), static_cast<int>(b), static_cast<int>(m), static_cast<int>(loop),
         static_cast<int>(sys_status.total_recording_times));
  // A split clip gets another 10% on top: 495 becomes 544. In loop mode size already includes the
  // first 10%.
  if (m != 0) size = static_cast<UW>(static_cast<std::uint64_t>(size) * 11 / 10);
  AMP_rec_cmd_201f(static_cast<VP_INT>(size));
  // The recorder's sentence-file byte: each clip gets its hidden .nmea;
  // the GPS and G-sensor settings (0xba002096/97) choose what goes in it.
  AMP_rec_cmd_2095(1);
  AMP_rec_cmd_2091(static_cast<VP_INT>(loop));
  return 0;
}

// Adds about half a second of frames before truncating, which rounds to the nearest second: at the
// default rate 14 frames give 0 and 15 give 1.
UW app_rec_frames_to_seconds(UW frames) {
  const double f = frames;
  double s = 0;
  switch (sys_status.frame_rate_code) {
    case 3: s = (f + 30) / 59.94; break;
    case 50: s = (f + 25) / 50; break;
    case 25: s = (f + 13) / 25; break;
    default: s = (f + 15) / 29.97; break;
  }
  const UW seconds = static_cast<UW>(s);
  sys_status.rec_frames = frames;
  // The time left is worked out only when the second changes, not for every frame count, because
  // that reads the card's free space.
  if (seconds != g_seconds) {
    g_seconds = seconds;
    app_calc_record_time();
  }
  return seconds;
}

// Turns a bit number into its position among the set bits, returned in *mask. With mask 0b10110,
// bit 4 gives 2 and returns 0. Bit 3 is not set, so *bit becomes 1, the lowest set bit, *mask
// becomes 0 and the answer is 1.
INT app_bitmask_index(UW* bit, UW* mask) {
  if (bit == nullptr || mask == nullptr) return 1;
  // The range test comes first, since shifting a 32-bit word by 32 or more is undefined.
  if (*bit < 32 && (*mask >> *bit) & 1u) {
    *mask = static_cast<UW>(std::popcount(*mask & ((1u << *bit) - 1u)));
    return 0;
  }
  *bit = *mask ? static_cast<UW>(std::countr_zero(*mask)) : 0;
  *mask = 0;
  return 1;
}
