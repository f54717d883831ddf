// Decode and playback commands (class 0x5).
#include <cstdio>

#include "cmd_internal.h"
#include "dsp/cmd.h"
#include "dsp/iavobj.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace dspcmd {
namespace {

// Builds the decode, playback, scene and capture commands and passes each to send on the ring
// path. Where the caller's record has the wire layout, it is copied through the field table, and
// plain_phys then replaces its leading addresses with physical ones; other records are written
// field by field. The two capture commands run capture_room, load_matrix and split_capture in that
// order, so that a refusal comes before anything is sent. They also share one quantisation matrix
// buffer, so each capture overwrites the matrix of the one before.
constexpr std::uint32_t kThumbRoom = 0xc800;  // the thumbnail's end of the bits buffer

constexpr Field k5002[] = {{"bits_fifo_start", 4, 4},      {"bits_fifo_end", 8, 4}, {"num_pics", 12, 4, 1, Fmt::Dec},
                           {"num_frame_decode", 16, 4, 1, Fmt::Dec}, {"first_frame_display", 20, 4},
                           {"fade_in_on", 24, 4},          {"fade_out_on", 28, 4}};
// Bytes 14 and 15 have no entry, so copy_plain leaves them zero; duration starts at the next word
// boundary.
constexpr Field k5003[] = {{"bits_fifo_start", 4, 4}, {"bits_fifo_end", 8, 4},     {"rotation", 12, 1},
                           {"ycbcr_position", 13, 1}, {"frame_duration", 16, 4},   {"num_frame_decode", 20, 4, 1, Fmt::Dec},
                           {"already_decoded", 24, 1}};
constexpr Field k5004[] = {{"raw_pic_addr", 4, 4}, {"input_width", 8, 2, 1, Fmt::Dec}, {"input_height", 10, 2, 1, Fmt::Dec},
                           {"input_pitch", 12, 2, 1, Fmt::Dec}, {"rotation", 14, 1},   {"bayer_pattern", 15, 1},
                           {"resolution", 16, 1},  {"already_decoded", 17, 1}};
constexpr Field k5005[] = {{"input_center_x", 4, 2, 1, Fmt::Dec},      {"input_center_y", 6, 2, 1, Fmt::Dec},     {"display_win_offset_x", 8, 2, 1, Fmt::Dec},
                           {"display_win_offset_y", 10, 2, 1, Fmt::Dec}, {"display_win_width", 12, 2, 1, Fmt::Dec}, {"display_win_height", 14, 2, 1, Fmt::Dec},
                           {"zoom_factor_x", 16, 4},      {"zoom_factor_y", 20, 4},     {"apply_yuv", 24, 1},
                           {"apply_luma", 25, 1},         {"apply_noise", 26, 1},       {"pip_enable", 27, 1},
                           {"pip_x_offset", 28, 2, 1, Fmt::Dec},       {"pip_y_offset", 30, 2, 1, Fmt::Dec},      {"pip_x_size", 32, 2, 1, Fmt::Dec},
                           {"pip_y_size", 34, 2, 1, Fmt::Dec}};
constexpr Field k5006[] = {{"bits_fifo_start", 4, 4}, {"bits_fifo_end", 8, 4}, {"num_pics", 12, 4}};
constexpr Field k5007[] = {{"speed", 4, 2}, {"scan_mode", 6, 1}, {"direction", 7, 1}};
constexpr Field k5008[] = {{"mode", 4, 1}};
constexpr Field k5009[] = {{"stop_flag", 4, 1}};
// Five slices of the one word at +4. fields_5010 puts them first in its table and counts on there
// being exactly five.
constexpr Field k5010[] = {{"total_scenes", 4, 4, 1, Fmt::Dec, 0, 8},   {"start_scene_num", 4, 4, 1, Fmt::Dec, 8, 8},
                           {"scene_num", 4, 4, 1, Fmt::Dec, 16, 8},     {"end", 4, 4, 1, Fmt::Hex, 24, 4},
                           {"fast_mode", 4, 4, 1, Fmt::Hex, 28, 4}};
constexpr Field k5011[] = {{"coded_pic_base", 4, 4},
                           {"coded_pic_limit", 8, 4},
                           {"quant_matrix_addr", 12, 4},
                           {"target_pic_width", 16, 2, 1, Fmt::Dec},
                           {"target_pic_height", 18, 2, 1, Fmt::Dec},
                           {"pic_structure", 20, 1},
                           {"thumbnail_pic_base", 24, 4},
                           {"thumbnail_pic_limit", 28, 4},
                           {"thumbnail_letterbox_strip_height", 32, 1, 1, Fmt::Dec},
                           {"thumbnail_letterbox_strip_y", 33, 1, 1, Fmt::Hex},
                           {"thumbnail_letterbox_strip_cb", 34, 1},
                           {"thumbnail_letterbox_strip_cr", 35, 1},
                           {"thumbnail_width", 36, 2, 1, Fmt::Dec},
                           {"thumbnail_height", 38, 2, 1, Fmt::Dec}};
constexpr Field k5012[] = {{"if_freeze", 4, 1}};
constexpr Field k5013[] = {{"if_low_pow_mode", 4, 1}, {"if_default_mvmax", 5, 1}, {"if_half_clipped", 6, 1},
                           {"ver_mvmax", 7, 1}};
constexpr Field k5014[] = {{"coded_pic_base", 4, 4},
                           {"coded_pic_limit", 8, 4},
                           {"thumbnail_pic_base", 12, 4},
                           {"thumbnail_pic_limit", 16, 4},
                           {"thumbnail_width", 20, 2, 1, Fmt::Dec},
                           {"thumbnail_height", 22, 2, 1, Fmt::Dec},
                           {"thumbnail_letterbox_strip_width", 24, 2, 1, Fmt::Dec},
                           {"thumbnail_letterbox_strip_height", 26, 2, 1, Fmt::Dec},
                           {"thumbnail_letterbox_strip_y", 28, 1, 1, Fmt::Hex},
                           {"thumbnail_letterbox_strip_cb", 29, 1},
                           {"thumbnail_letterbox_strip_cr", 30, 1},
                           {"quant_matrix_addr", 32, 4}};
constexpr Field k5015[] = {{"if_save_thumbnail", 4, 1},
                           {"total_thumbnail", 5, 1, 1, Fmt::Dec},
                           {"saving_thumbnail_width", 6, 2, 1, Fmt::Dec},
                           {"saving_thumbnail_height", 8, 2, 1, Fmt::Dec}};

// The size includes the code word: the last field ends at 28 + 4 = 32, so the caller's record is
// 28 bytes long.
constexpr Cmd c5002{0x5002, "h264 decode", 32, Path::R, Log::Cmd, k5002};
static_assert(fits(c5002));
constexpr Cmd c5003{0x5003, "jpeg decode", 28, Path::R, Log::Cmd, k5003};
static_assert(fits(c5003));
constexpr Cmd c5004{0x5004, "raw pic decode", 20, Path::R, Log::Cmd, k5004};
static_assert(fits(c5004));
constexpr Cmd c5005{0x5005, "rescale postproc", 36, Path::R, Log::Cmd, k5005};
static_assert(fits(c5005));
// Log::None keeps this command out of the log even with logging switched on, so its field table
// serves only the fits check.
constexpr Cmd c5006{0x5006, "bits fifo update", 16, Path::R, Log::None, k5006};
static_assert(fits(c5006));
constexpr Cmd c5007{0x5007, "h264 playback speed", 8, Path::R, Log::Cmd, k5007};
static_assert(fits(c5007));
constexpr Cmd c5008{0x5008, "h264 trickplay", 8, Path::R, Log::Cmd, k5008};
static_assert(fits(c5008));
constexpr Cmd c5009{0x5009, "h264 decode stop", 8, Path::R, Log::Cmd, k5009};
static_assert(fits(c5009));
// The dump of 0x5010: the head word, then the six scene entries field by field.
const std::array<Field, 5 + 6 * 10>& fields_5010() {
  // Field keeps just a pointer to its name, so the generated names need static storage that lasts
  // as long as the table. They are declared first because the table's initialiser writes into
  // them.
  static std::array<char[32], 6 * 10> names{};
  static const std::array<Field, 5 + 6 * 10> table = [] {
    struct Part {
      const char* name;
      std::uint8_t off, width;
      Fmt fmt;
      std::uint8_t shift, bits;
    };
    // Offsets here are relative to a scene entry of 20 bytes. Entries with bits set share a word:
    // source_size, source_type and rotation all come from the word at +12.
    static constexpr Part kEntry[] = {
        {"offset_x", 0, 2, Fmt::Dec, 0, 0},       {"offset_y", 2, 2, Fmt::Dec, 0, 0},
        {"width", 4, 2, Fmt::Dec, 0, 0},          {"height", 6, 2, Fmt::Dec, 0, 0},
        {"source_base", 8, 4, Fmt::Hex, 0, 0},    {"source_size", 12, 4, Fmt::Dec, 0, 24},
        {"source_type", 12, 4, Fmt::Hex, 24, 4},  {"rotation", 12, 4, Fmt::Hex, 28, 4},
        {"thumbnail_id", 16, 4, Fmt::Hex, 0, 4},  {"decode_only", 16, 4, Fmt::Hex, 4, 4}};
    std::array<Field, 5 + 6 * 10> t{};
    std::size_t n = 0;
    for (const Field& f : k5010) t[n++] = f;
    for (unsigned i = 0; i < 6; ++i)
      for (const Part& e : kEntry) {
        // The first five slots hold the head word's fields, whose names are literals. Generated
        // names therefore start at n = 5 with names[0] and end at n = 64 with names[59].
        char* name = names[n - 5];
        std::snprintf(name, sizeof names[0], "%s[%u]", e.name, i);
        // Scene i starts at 8 + 20 * i. The last field, decode_only of scene 5, sits at 8 + 100 +
        // 16 = 124 and its word ends at 128, exactly the record's size, so a seventh scene would
        // not fit.
        t[n++] = Field{name, static_cast<std::uint8_t>(8 + 20 * i + e.off), e.width, 1, e.fmt, e.shift, e.bits};
      }
    return t;
  }();
  return table;
}
constexpr Cmd c5011{0x5011, "capture video picture", 40, Path::R, Log::Cmd, k5011};
static_assert(fits(c5011));
constexpr Cmd c5012{0x5012, "JPEG decode freeze", 8, Path::R, Log::Cmd, k5012};
static_assert(fits(c5012));
constexpr Cmd c5013{0x5013, "H264 decode CFG", 8, Path::R, Log::Cmd, k5013};
static_assert(fits(c5013));
constexpr Cmd c5014{0x5014, "capture still picture", 36, Path::R, Log::Cmd, k5014};
static_assert(fits(c5014));
constexpr Cmd c5015{0x5015, "multi scene setup", 12, Path::R, Log::Cmd, k5015};
static_assert(fits(c5015));

// Two physical addresses at the start of a plain record.
int plain_phys(const Cmd& c, const void* p, unsigned addrs) {
  Rec r(c.code);
  // The table copy has to come first: it also writes the caller's untranslated addresses, which
  // the loop below then replaces.
  copy_plain(r, c, p);
  // Parameter word i lands at wire offset 4 + 4 * i, so with addrs = 2 the words at 0 and 4 go to
  // +4 and +8.
  for (unsigned i = 0; i < addrs; ++i) r.u32(4 + 4 * i, iav::phys(rd32(p, 4 * i)));
  return send(c, r);
}

// The quantisation matrix buffer filled and cleaned; its physical address,
// or 0 when there is no buffer.
std::uint32_t load_matrix(const std::uint8_t* m) {
  auto& s = state();
  // Zero serves as the failure value; the capture builders test for it and stop through no_matrix.
  if (s.quant_matrix == nullptr) return 0;
  // Reads exactly 128 bytes from the caller, the size dsp_cmd_tables_init allocates for this
  // buffer.
  std::memcpy(s.quant_matrix, m, 128);
  // The copy may still sit in the data cache. It has to be written back before the command goes
  // out, or the DSP could read the old matrix from memory.
  clean_d_cache_region(s.quant_matrix, 128);
  return iav::phys(dram_addr(s.quant_matrix));
}

// A capture object must hold the thumbnail's room and more.
bool capture_room(std::uint32_t obj) {
  // The comparison is strict because a buffer of exactly 0xc800 bytes would go entirely to the
  // thumbnail and leave nothing for the main picture.
  if (iavobj_get_bits_len(static_cast<int>(obj)) > kThumbRoom) return true;
  printk("ERR: capture object %u has no room for the picture", static_cast<unsigned>(obj));
  // No send takes place on this path, so the failure is recorded here for dsp_cmd_last_result.
  state().last_result = -1;
  return false;
}

// Main picture and thumbnail split of a capture object's bits buffer.
void split_capture(Rec& r, std::uint32_t obj, unsigned base_at, unsigned limit_at, unsigned tbase_at,
                   unsigned tlimit_at) {
  // Callers must have passed capture_room first, since a limit below 0xc800, such as the 0 of an
  // invalid object, would wrap in the subtractions below.
  std::uint32_t limit = obj_bits_limit(obj);
  r.u32(base_at, obj_bits_base(obj));
  // Limits are inclusive. With a buffer limit of 0x1ffff the main picture ends at 0x137ff and the
  // thumbnail runs from 0x13800 to 0x1ffff, which is 0xc800 bytes.
  r.u32(limit_at, iav::phys(limit - kThumbRoom));
  r.u32(tbase_at, iav::phys(limit - kThumbRoom + 1));
  r.u32(tlimit_at, limit);
}

int no_matrix() {
  printk("ERR: no quantisation matrix buffer, capture is skipped");
  return state().last_result = -1;
}

}  // namespace
}  // namespace dspcmd

using namespace dspcmd;

int dsp_cmd_h264_decode(const void* p) { return plain_phys(c5002, p, 2); }
int dsp_cmd_jpeg_decode(const void* p) { return plain_phys(c5003, p, 2); }
// Only the first word is an address here. The second holds input_width and input_height and must
// go through unchanged.
int dsp_cmd_raw_pic_decode(const void* p) { return plain_phys(c5004, p, 1); }
int dsp_cmd_rescale_postproc(const void* p) { return send_plain(c5005, p); }

int dsp_cmd_bits_fifo_update(std::uint32_t start, std::uint32_t end, std::uint32_t num_pics) {
  Rec r(c5006.code);
  r.u32(4, iav::phys(start));
  r.u32(8, iav::phys(end));
  r.u32(12, num_pics);
  return send(c5006, r);
}

int dsp_cmd_h264_playback_speed(const void* p) { return send_plain(c5007, p); }

// The mode is byte 1 of the parameter record. send_plain would take byte 0, so the byte is picked
// out by hand; the stop command below does the same.
int dsp_cmd_h264_trickplay(const void* p) { return send_u8(c5008, rd8(p, 1)); }
int dsp_cmd_h264_decode_stop(const void* p) { return send_u8(c5009, rd8(p, 1)); }

int dsp_cmd_multi_scene_decode(const dsp_multi_scene_param_t* p) {
  // The field table is built at run time, on the first call, so this Cmd can't be constexpr or
  // checked by a static_assert like the others. Its 128 bytes are the most a Rec can hold.
  static const Cmd c5010{0x5010, "multi scene decode", 128, Path::R, Log::Cmd, fields_5010()};
  Rec r(c5010.code);
  // For example, total 6, start 1, scene 2, end 1 and fast_mode 0 pack to 0x01020106. The last two
  // values are cut to four bits each so that they can't spill into a neighbour.
  r.u32(4, std::uint32_t{p->total_scenes} | std::uint32_t{p->start_scene_num} << 8 |
               std::uint32_t{p->scene_num} << 16 | std::uint32_t{p->end & 0xfu} << 24 |
               std::uint32_t{p->fast_mode & 0xfu} << 28);
  // All six entries are written whatever total_scenes says, so the caller's whole array has to be
  // readable and its unused entries go out too.
  for (unsigned i = 0; i < 6; ++i) {
    const dsp_scene_param_t& s = p->scenes[i];
    unsigned at = 8 + 20 * i;
    r.u16(at, static_cast<std::uint16_t>(s.offset_x));
    r.u16(at + 2, static_cast<std::uint16_t>(s.offset_y));
    r.u16(at + 4, s.width);
    r.u16(at + 6, s.height);
    r.u32(at + 8, iav::phys(s.source_base));
    // The size keeps 24 bits, so 0xffffff is the largest that survives. Size 0x1234 with type 2
    // and rotation 1 packs to 0x12001234.
    r.u32(at + 12, (s.source_size & 0xffffffu) | std::uint32_t{s.source_type & 0xfu} << 24 |
                       std::uint32_t{s.rotation & 0xfu} << 28);
    r.u32(at + 16, std::uint32_t{s.thumbnail_id & 0xfu} | std::uint32_t{s.decode_only & 0xfu} << 4);
  }
  return send(c5010, r);
}

int dsp_cmd_capture_video_picture(const dsp_capture_video_param_t* p) {
  // A refused capture leaves the shared matrix buffer as it was.
  if (!capture_room(p->obj)) return -1;
  std::uint32_t matrix = load_matrix(p->quant_matrix);
  if (matrix == 0) return no_matrix();
  Rec r(c5011.code);
  // The last four arguments are the wire offsets of main base, main limit, thumbnail base and
  // thumbnail limit, in that order.
  split_capture(r, p->obj, 4, 8, 24, 28);
  r.u32(12, matrix);
  r.u16(16, p->target_pic_width);
  r.u16(18, p->target_pic_height);
  r.u8(20, p->pic_structure & 0xffu);
  r.u8(32, p->strip_height);
  r.u8(33, p->strip_y);
  r.u8(34, p->strip_cb);
  r.u8(35, p->strip_cr);
  r.u16(36, p->thumbnail_width);
  r.u16(38, p->thumbnail_height);
  return send(c5011, r);
}

int dsp_cmd_jpeg_decode_freeze(std::uint8_t freeze) { return send_u8(c5012, freeze); }

int dsp_cmd_h264_decode_cfg(const void* p) { return send_plain(c5013, p); }

int dsp_cmd_capture_still_picture(const dsp_capture_still_param_t* p) {
  // A refused capture leaves the shared matrix buffer as it was.
  if (!capture_room(p->obj)) return -1;
  std::uint32_t matrix = load_matrix(p->quant_matrix);
  if (matrix == 0) return no_matrix();
  Rec r(c5014.code);
  // In this record the thumbnail range directly follows the main one, at +12 and +16, and the
  // matrix address moves to the end at +32. The video capture has them at +24, +28 and +12, so the
  // offsets can't be swapped between the two.
  split_capture(r, p->obj, 4, 8, 12, 16);
  r.u16(20, p->thumbnail_width);
  r.u16(22, p->thumbnail_height);
  r.u16(24, p->strip_width);
  r.u16(26, p->strip_height);
  r.u8(28, p->strip_y);
  r.u8(29, p->strip_cb);
  r.u8(30, p->strip_cr);
  r.u32(32, matrix);
  return send(c5014, r);
}

// The table covers wire bytes 4 to 9, so six parameter bytes are read and the last two bytes of
// the record stay zero.
int dsp_cmd_multi_scene_setup(const void* p) { return send_plain(c5015, p); }
