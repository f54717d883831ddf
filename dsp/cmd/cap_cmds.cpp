// Still-capture, OSD and capture-control commands (class 0x4).
#include <cstddef>

#include "cmd_internal.h"
#include "dsp/cmd.h"

namespace dspcmd {
namespace {

// Expands to twelve one-byte entries at consecutive offsets. With at = 64 they cover bytes 64 to
// 75, so the next entry of k4001 starts at 76.
#define SENSOR_FIELDS(at)                                                                                    \
  {"sensor_id", at, 1}, {"field_format", at + 1, 1}, {"sensor_resolution", at + 2, 1},                      \
      {"sensor_pattern", at + 3, 1}, {"first_line_field_0", at + 4, 1}, {"first_line_field_1", at + 5, 1},  \
      {"first_line_field_2", at + 6, 1}, {"first_line_field_3", at + 7, 1}, {"first_line_field_4", at + 8, 1}, \
      {"first_line_field_5", at + 9, 1}, {"first_line_field_6", at + 10, 1}, {"first_line_field_7", at + 11, 1}
// Offsets count from the start of the record and the fields begin at byte 4. The send function
// copies caller bytes straight to these positions, so moving an entry here also means changing
// dsp_cmd_still_capture.
constexpr Field k4001[] = {{"output_select", 4, 1},
                           {"input_format", 5, 1},
                           {"vsync_skip", 6, 1},
                           {"resume", 7, 1},
                           {"number_frames_to_capture", 8, 4},
                           {"vidcap_w", 12, 2, 1, Fmt::Dec},
                           {"vidcap_h", 14, 2, 1, Fmt::Dec},
                           {"main_w", 16, 2, 1, Fmt::Dec},
                           {"main_h", 18, 2, 1, Fmt::Dec},
                           {"encode_w", 20, 2, 1, Fmt::Dec},
                           {"encode_h", 22, 2, 1, Fmt::Dec},
                           {"encode_x", 24, 2, 1, Fmt::Dec},
                           {"encode_y", 26, 2, 1, Fmt::Dec},
                           {"preview_w", 28, 2, 1, Fmt::Dec},
                           {"preview_h", 30, 2, 1, Fmt::Dec},
                           {"thumbnail_w", 32, 2, 1, Fmt::Dec},
                           {"thumbnail_h", 34, 2, 1, Fmt::Dec},
                           {"input_center_x", 36, 4, 1, Fmt::Dec},
                           {"input_center_y", 40, 4, 1, Fmt::Dec},
                           {"zoom_factor_x", 44, 4},
                           {"zoom_factor_y", 48, 4},
                           {"jpeg_bits_fifo_start", 52, 4},
                           {"jpeg_info_fifo_start", 56, 4},
                           {"sensor_readout_mode", 60, 4},
                           SENSOR_FIELDS(64),
                           {"thumbnail_active_h", 76, 2, 1, Fmt::Dec}};
// The same kind of layout as k4001, but with the input picture described by addresses and pitches.
// The offsets differ from k4001 from byte 6 on, so the two tables cannot be exchanged.
constexpr Field k4002[] = {{"output_select", 4, 1},       {"input_format", 5, 1},        {"bayer_pattern", 6, 1},
                           {"resolution", 7, 1},          {"input_address", 8, 4},       {"input_chroma_address", 12, 4},
                           {"input_pitch", 16, 2, 1, Fmt::Dec},        {"input_chroma_pitch", 18, 2, 1, Fmt::Dec}, {"input_h", 20, 2, 1, Fmt::Dec},
                           {"input_w", 22, 2, 1, Fmt::Dec},            {"main_w", 24, 2, 1, Fmt::Dec},             {"main_h", 26, 2, 1, Fmt::Dec},
                           {"encode_w", 28, 2, 1, Fmt::Dec},           {"encode_h", 30, 2, 1, Fmt::Dec},           {"encode_x", 32, 2, 1, Fmt::Dec},
                           {"encode_y", 34, 2, 1, Fmt::Dec},           {"preview_w", 36, 2, 1, Fmt::Dec},          {"preview_h", 38, 2, 1, Fmt::Dec},
                           {"thumbnail_w", 40, 2, 1, Fmt::Dec},        {"thumbnail_h", 42, 2, 1, Fmt::Dec},        {"input_center_x", 44, 4, 1, Fmt::Dec},
                           {"input_center_y", 48, 4, 1, Fmt::Dec},     {"zoom_factor_x", 52, 4},      {"zoom_factor_y", 56, 4},
                           {"jpeg_bits_fifo_start", 60, 4}, {"jpeg_info_fifo_start", 64, 4},
                           {"thumbnail_active_h", 68, 2, 1, Fmt::Dec}};
constexpr Field k4006[] = {{"bits_fifo_next", 4, 4},       {"info_fifo_next", 8, 4},     {"start_encode_frame_no", 12, 4},
                           {"encode_duration", 16, 4},     {"framerate_control_M", 20, 1}, {"framerate_control_N", 21, 1}};
constexpr Field k4007[] = {{"cmd", 4, 1}};
constexpr Field k4008[] = {{"enable", 4, 4}};
// Two groups of the same shape, one for each stream: the h264 one takes bytes 8 to 23 and the
// mjpeg one bytes 24 to 39, which fills the 40-byte record.
constexpr Field k4009[] = {{"enable", 4, 4},
                           {"y_osd_addr_h264", 8, 4},
                           {"uv_osd_addr_h264", 12, 4},
                           {"osd_width_h264", 16, 2, 1, Fmt::Dec},
                           {"osd_pitch_h264", 18, 2, 1, Fmt::Dec},
                           {"osd_height_h264", 20, 2, 1, Fmt::Dec},
                           {"osd_vertical_position_h264", 22, 2, 1, Fmt::Dec},
                           {"y_osd_addr_mjpeg", 24, 4},
                           {"uv_osd_addr_mjpeg", 28, 4},
                           {"osd_width_mjpeg", 32, 2, 1, Fmt::Dec},
                           {"osd_pitch_mjpeg", 34, 2, 1, Fmt::Dec},
                           {"osd_height_mjpeg", 36, 2, 1, Fmt::Dec},
                           {"osd_vertical_position_mjpeg", 38, 2, 1, Fmt::Dec}};
// Each array holds six 32-bit words, 0x18 bytes, so they start 0x18 apart: 0x08, 0x20, 0x38, 0x50
// and 0x68. The last ends at 0x80, exactly the 128 bytes given for c4011.
constexpr Field k4011[] = {{"num_of_cavlc_results", 4, 1, 1, Fmt::Dec},
                           {"cavlcBits_A", 0x08, 4, 6},
                           {"cavlcBits_B", 0x20, 4, 6},
                           {"cavlcBits_C", 0x38, 4, 6},
                           {"cavlcBits_D", 0x50, 4, 6},
                           {"totCavlcBits", 0x68, 4, 6}};
// One area takes 24 bytes, and the byte at + 1 has no entry. The n argument only builds the names;
// the position comes from at alone.
#define BLEND_AREA(n, at)                                                                              \
  {"blend_area" #n "_enable", at, 1}, {"blend_area" #n "_width", at + 2, 2, 1, Fmt::Dec},                           \
      {"blend_area" #n "_pitch", at + 4, 2, 1, Fmt::Dec}, {"blend_area" #n "_height", at + 6, 2, 1, Fmt::Dec},                   \
      {"blend_area" #n "_start_x", at + 8, 2, 1, Fmt::Dec}, {"blend_area" #n "_start_y", at + 10, 2, 1, Fmt::Dec},               \
      {"blend_area" #n "_y_addr", at + 12, 4}, {"blend_area" #n "_uv_addr", at + 16, 4},               \
      {"blend_area" #n "_alpha_addr", at + 20, 4}
// The nameless entry covers the two bytes between osd_width and osd_height and is marked Hide. The
// blend areas start at 36 and 60, 24 bytes apart, and the second ends at 84, the record's size.
constexpr Field k4013[] = {{"chan_id", 4, 1},      {"stream_id", 5, 1},     {"enable", 6, 1},
                           {"still_osd", 7, 1},    {"osd_addr_y", 8, 4},    {"osd_addr_uv", 12, 4},
                           {"alpha_addr_y", 16, 4}, {"alpha_addr_uv", 20, 4}, {"osd_width", 24, 2, 1, Fmt::Dec},
                           {nullptr, 26, 2, 1, Fmt::Hide}, {"osd_height", 28, 2, 1, Fmt::Dec}, {"osd_start_x", 30, 2, 1, Fmt::Dec},
                           {"osd_start_y", 32, 2, 1, Fmt::Dec}, BLEND_AREA(2, 36),       BLEND_AREA(3, 60)};
constexpr Field k4014[] = {{"action", 4, 4}, {"num_of_frame", 8, 4, 1, Fmt::Dec}};
// The mode entry describes a single bit, bit 7 of byte 16, not the whole byte.
// dsp_cmd_adjust_pts_rc has to shift its value to match.
constexpr Field k4017[] = {{"adjusted_new_frame_rate", 4, 1},
                           {"average_bitrate_primary", 8, 4},
                           {"average_bitrate_secondary", 12, 4},
                           {"adjusted_new_frame_rate_mode", 16, 1, 1, Fmt::Hex, 7, 1},
                           {"adjusted_new_frame_rate_secondary", 17, 1}};
constexpr Field k4018[] = {{"skip_mode", 4, 1}, {"skip_rate", 5, 1}, {"skip_num", 8, 4, 1, Fmt::Hex}};

// Each descriptor ties a code to its record size and field table. The assertion after it runs at
// compile time, so a table or size that fits() rejects stops the build instead of reaching the
// DSP.
constexpr Cmd c4001{0x4001, "still capture", 80, Path::R, Log::Cmd, k4001, "# still capture command"};
static_assert(fits(c4001));
constexpr Cmd c4002{0x4002, "still processing from memory", 72, Path::R, Log::Cmd, k4002};
static_assert(fits(c4002));
// This command has no fields: its four bytes end where the other tables begin.
constexpr Cmd c4005{0x4005, "jpeg stop", 4, Path::R, Log::Cmd, {}};
static_assert(fits(c4005));
constexpr Cmd c4006{0x4006, "MJPEG capture", 24, Path::R, Log::Cmd, k4006};
static_assert(fits(c4006));
constexpr Cmd c4007{0x4007, "video fin fout", 8, Path::R, Log::Cmd, k4007};
static_assert(fits(c4007));
constexpr Cmd c4008{0x4008, "MJPEG with h264 capture", 8, Path::R, Log::Cmd, k4008};
static_assert(fits(c4008));
constexpr Cmd c4009{0x4009, "OSD insert", 40, Path::R, Log::Cmd, k4009};
static_assert(fits(c4009));
// Shares k4008 with c4008, since both carry just the enable word; a change to that table alters
// both commands.
constexpr Cmd c400a{0x400a, "JPEG with h264 capture", 8, Path::R, Log::Cmd, k4008};
static_assert(fits(c400a));
// The one command in this group on Path::D; the others use Path::R.
constexpr Cmd c4011{0x4011, "cavlc results report", 128, Path::D, Log::Cmd, k4011};
static_assert(fits(c4011));
constexpr Cmd c4013{0x4013, "OSD blend", 84, Path::R, Log::Cmd, k4013};
static_assert(fits(c4013));
constexpr Cmd c4014{0x4014, "interval capture", 12, Path::R, Log::Cmd, k4014};
static_assert(fits(c4014));
constexpr Cmd c4017{0x4017, "adjust pts and rc", 20, Path::R, Log::Cmd, k4017};
static_assert(fits(c4017));
constexpr Cmd c4018{0x4018, "adjust pts and rc", 12, Path::R, Log::Cmd, k4018};
static_assert(fits(c4018));

}  // namespace
}  // namespace dspcmd

using namespace dspcmd;

// Builds the record from two verbatim copies with the FIFO addresses between them. The bytes of
// head must already be in k4001 order from output_select on, and those of tail from
// sensor_readout_mode on. The caller does not supply jpeg_bits_fifo_start and jpeg_info_fifo_start
// itself: both are derived from p->obj.
int dsp_cmd_still_capture(const dsp_still_capture_param_t* p) {
  Rec r(c4001.code);
  std::memcpy(r.b.data() + 4, p->head, sizeof p->head);
  r.u32(52, obj_bits_base(p->obj));
  r.u32(56, obj_desc_base(p->obj));
  std::memcpy(r.b.data() + 60, p->tail, sizeof p->tail);
  // The field is 16 bits wide, so only the low half is kept: 0x10005 would be sent as 5.
  r.u16(76, p->thumbnail_active_h & 0xffffu);
  return send(c4001, r);
}

// Works like dsp_cmd_still_capture but with the chroma pitch set on its own at byte 18, between
// the two copied pieces. The bytes of mid must follow k4002 from input_h at 20 onwards.
int dsp_cmd_still_proc_from_mem(const dsp_still_proc_param_t* p) {
  Rec r(c4002.code);
  std::memcpy(r.b.data() + 4, p->head, sizeof p->head);
  r.u16(18, p->input_chroma_pitch & 0xffffu);
  std::memcpy(r.b.data() + 20, p->mid, sizeof p->mid);
  r.u32(60, obj_bits_base(p->obj));
  r.u32(64, obj_desc_base(p->obj));
  r.u16(68, p->thumbnail_active_h & 0xffffu);
  return send(c4002, r);
}

int dsp_cmd_jpeg_stop(void) {
  Rec r(c4005.code);
  return send(c4005, r);
}

// The caller's block starts with start_encode_frame_no, so its offsets run 12 below those of the
// record: bytes 0, 4, 8 and 9 go to 12, 16, 20 and 21. The two fifo_next words at 4 and 8 are not
// taken from p.
int dsp_cmd_mjpeg_capture(const void* p) {
  Rec r(c4006.code);
  r.u32(12, rd32(p, 0));
  r.u32(16, rd32(p, 4));
  r.u8(20, rd8(p, 8));
  r.u8(21, rd8(p, 9));
  return send(c4006, r);
}

// Only byte 2 of the caller's block is used; it becomes the cmd byte at offset 4.
int dsp_cmd_video_fade(const void* p) {
  Rec r(c4007.code);
  r.u8(4, rd8(p, 2));
  return send(c4007, r);
}

// These commands need no rearranging here, so the caller's block goes to send_plain with the
// descriptor.
int dsp_cmd_mjpeg_with_h264(const void* p) { return send_plain(c4008, p); }
int dsp_cmd_osd_insert(const void* p) { return send_plain(c4009, p); }
int dsp_cmd_jpeg_with_h264(const void* p) { return send_plain(c400a, p); }

// Turns the results from one row per result into one array per component, as k4011 lays them out.
// Slots past the reported count are not written here.
int dsp_cmd_cavlc_results_report(const dsp_cavlc_results_t* res) {
  Rec r(c4011.code);
  // The record has room for six results.
  std::uint32_t n = res->count_minus_one + 1;
  // The clamp also limits the count sent. Without it a seventh result would put its first word at
  // 0x08 + 24 = 0x20, over the start of cavlcBits_B, and its total at 0x80, past the 128-byte
  // record.
  if (n > 6) n = 6;
  r.u8(4, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // k picks the array and i the slot in it. For i = 2 and k = 1 the offset is 0x08 + 0x18 + 8 =
    // 0x28, the third word of cavlcBits_B; the matching total goes to 0x70.
    for (unsigned k = 0; k < 4; ++k) r.u32(0x08 + 0x18 * k + 4 * i, res->bits[i][k]);
    r.u32(0x68 + 4 * i, res->totals[i]);
  }
  return send(c4011, r);
}

int dsp_cmd_osd_blend(const void* p) { return send_plain(c4013, p); }
int dsp_cmd_interval_capture(const void* p) { return send_plain(c4014, p); }

// The caller's block is packed 4 bytes lower than the record for the rate and bitrates, but its
// mode and secondary rate at 12 and 13 also land 4 higher, at 16 and 17.
int dsp_cmd_adjust_pts_rc(const void* p) {
  Rec r(c4017.code);
  r.u8(4, rd8(p, 0));
  r.u32(8, rd32(p, 4));
  r.u32(12, rd32(p, 8));
  // Only the lowest bit of the caller's mode counts, and it moves to bit 7: 1 and 3 both give
  // 0x80, while 2 gives 0.
  r.u8(16, (rd8(p, 12) & 1u) << 7);
  r.u8(17, rd8(p, 13));
  // Any result of send that is not negative is reported as 0, so callers see just 0 or -1.
  return send(c4017, r) >= 0 ? 0 : -1;
}

// Callers get 0 or -1 here too, but only a zero result from send counts as success; a positive one
// gives -1, unlike in dsp_cmd_adjust_pts_rc.
int dsp_cmd_adjust_pts_skip(const void* p) {
  Rec r(c4018.code);
  r.u8(4, rd8(p, 0));
  r.u8(5, rd8(p, 1));
  r.u32(8, rd32(p, 4));
  return send(c4018, r) == 0 ? 0 : -1;
}
