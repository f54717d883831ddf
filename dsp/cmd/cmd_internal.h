// Internals of the command builders: the shared state, the record under
// construction, field tables for the dumps and the common send step.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "iav_util.h"

// The code word of a command: number in bits 0-15; the channel (bits
// 24-29) and stream (bits 30-31) selectors only 0x1002, 0x3004 and 0x3007 use.
struct dsp_cmd_code {
  std::uint16_t number;
  std::uint8_t channel = 0;
  std::uint8_t stream = 0;
  constexpr std::uint32_t word() const {
    return std::uint32_t{number} | std::uint32_t{channel & 0x3fu} << 24 | std::uint32_t{stream & 0x3u} << 30;
  }
};
static_assert(dsp_cmd_code{0x3004, 0, 1}.word() == 0x40003004u);

// The one record every builder shares.
struct dsp_cmd_builder_state {
  std::uint8_t nodelay_mask = 0;
  std::int32_t last_result = 0;
  std::uint32_t cmd_log = 0;
  std::uint32_t img_cmd_log = 0;
  std::uint32_t nodelay_ready = 0;
  std::uint8_t* nodelay_buf = nullptr;
  std::uint8_t* nodelay_eis = nullptr;
  std::uint8_t* nodelay_wb = nullptr;
  std::uint8_t* nodelay_bpc = nullptr;
  std::uint8_t* quant_matrix = nullptr;
  std::uint8_t* tone_curve_r = nullptr;
  std::uint8_t* tone_curve_g = nullptr;
  std::uint8_t* tone_curve_b = nullptr;
  std::array<std::uint8_t*, 4> vignette_a{};  // red, green even, green odd, blue
  std::array<std::uint8_t*, 4> vignette_b{};
  std::uint8_t vignette_toggle = 1;  // the set the last vignette command filled: 0 A, 1 B
};

namespace dspcmd {

dsp_cmd_builder_state& state();

// How a field prints in the dump: codes, addresses and values in hex, sizes
// and coordinates in decimal (marked per field).
enum class Fmt : std::uint8_t { Hex, Dec, Hide };

// One field of a record for the dump (and the plain copy): a bit field when
// bits is not 0; an array when count > 1.
struct Field {
  const char* name;
  std::uint8_t off;
  std::uint8_t width;
  std::uint8_t count = 1;
  Fmt fmt = Fmt::Hex;
  std::uint8_t shift = 0;
  std::uint8_t bits = 0;
};

// The tile fields of 0x2004 and 0xff04 (+0x10 to +0x3a).
inline constexpr Field kAaaTiles[] = {
  {"ae_awb_tile_num_col", 0x10, 2}, {"ae_awb_tile_num_row", 0x12, 2}, {"ae_awb_tile_col_start", 0x14, 2, 1, Fmt::Dec},
      {"ae_awb_tile_row_start", 0x16, 2, 1, Fmt::Dec}, {"ae_awb_tile_width", 0x18, 2, 1, Fmt::Dec}, {"ae_awb_tile_height", 0x1a, 2, 1, Fmt::Dec},
      {"ae_awb_pix_min_value", 0x1c, 4}, {"ae_awb_pix_max_value", 0x20, 4},
      {"ae_awb_tile_rgb_shift", 0x24, 2}, {"ae_awb_tile_y_shift", 0x26, 2},
      {"ae_awb_tile_min_max_shift", 0x28, 2}, {"af_tile_num_col", 0x2a, 2}, {"af_tile_num_row", 0x2c, 2},
      {"af_tile_col_start", 0x2e, 2, 1, Fmt::Dec}, {"af_tile_row_start", 0x30, 2, 1, Fmt::Dec}, {"af_tile_width", 0x32, 2, 1, Fmt::Dec},
      {"af_tile_height", 0x34, 2, 1, Fmt::Dec}, {"af_tile_active_width", 0x36, 2, 1, Fmt::Dec}, {"af_tile_active_height", 0x38, 2, 1, Fmt::Dec},
      {"af_tile_focus_value_shift", 0x3a, 2}};

enum class Path : std::uint8_t { D, R, Direct };
enum class Log : std::uint8_t { Cmd, Img, None };

struct Cmd {
  std::uint16_t code;
  const char* name;  // header text: "<name> command"
  std::uint8_t size;
  Path path;
  Log log;
  std::span<const Field> fields;
  const char* r_header = nullptr;  // header of an R builder when not "<name> command"
};

// Every field of a command's table lies inside its record, after the code word.
constexpr bool fits(const Cmd& c) {
  for (const Field& f : c.fields)
    if (f.off < 4 || f.off + f.width * f.count > c.size || f.width == 0 || c.size % 4 != 0) return false;
  return c.size >= 4 && c.size <= 128;
}

// A record being built: zero-filled, code word written.
struct Rec {
  std::array<std::uint8_t, 128> b{};
  explicit Rec(std::uint32_t code) { iav::put32(b.data(), code); }
  explicit Rec(dsp_cmd_code code) : Rec(code.word()) {}
  void u8(unsigned off, std::uint32_t v) { b[off] = static_cast<std::uint8_t>(v); }
  void u16(unsigned off, std::uint32_t v) { iav::put16(b.data() + off, static_cast<std::uint16_t>(v)); }
  void u32(unsigned off, std::uint32_t v) { iav::put32(b.data() + off, v); }
};

// Copies every field of the table from the parameter record, where the
// field sits at its wire offset minus `base` (4: the code word).
void copy_plain(Rec& r, const Cmd& c, const void* param, unsigned base = 4);
// Header, send, last result, dump. reset only for the reset operation.
int send(const Cmd& c, Rec& r, int reset = 0);
bool log_on(const Cmd& c);
// A command whose parameter record is its wire record after the code word.
int send_plain(const Cmd& c, const void* param);
// A command with one byte (or one word) at +0x04.
int send_u8(const Cmd& c, std::uint32_t v);
int send_u32(const Cmd& c, std::uint32_t v);
// Physical bits (or descriptor) base and limit of an IAV object; 0 for an
// invalid one.
std::uint32_t obj_bits_base(std::uint32_t id);
std::uint32_t obj_bits_limit(std::uint32_t id);
std::uint32_t obj_desc_base(std::uint32_t id);
std::uint32_t obj_desc_limit(std::uint32_t id);

inline std::uint32_t rd8(const void* p, unsigned off) { return static_cast<const std::uint8_t*>(p)[off]; }
inline std::uint32_t rd16(const void* p, unsigned off) { return iav::get16(static_cast<const std::uint8_t*>(p) + off); }
inline std::uint32_t rd32(const void* p, unsigned off) { return iav::get32(static_cast<const std::uint8_t*>(p) + off); }

}  // namespace dspcmd
