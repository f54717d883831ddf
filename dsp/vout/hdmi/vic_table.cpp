// Timing table of the video codes: rows 0-27 the CEA-861-D formats of codes
// 1-34 (4:3 and 16:9 twins share a row; the 240p and 288p formats have one
// row per line-count variant), rows 28-77 the computer formats under codes
// 35-84 (no porch or sync fields), rows 78-82 no timing.
#include <array>

#include "dsp/edid.h"

namespace {

// Blanking fields hold sync + back porch, as the transmitter counts them.
constexpr hdmi_vic_row R(std::uint8_t vic, std::uint8_t vic2, std::uint8_t variant, std::uint16_t clock,
                         std::uint8_t flags, std::uint16_t refresh, std::uint16_t htot, std::uint16_t vtot,
                         std::uint16_t hact, std::uint16_t vact, std::uint8_t cls, std::uint16_t hs, std::uint16_t vs,
                         std::uint16_t vbp, std::uint16_t hbp, std::uint16_t hfp, std::uint16_t vfp,
                         std::uint8_t rep) {
  // The list is positional and has to follow the field order of hdmi_vic_row. Mind the argument
  // order too: the vertical back porch comes before the horizontal one. The first row stores 96 +
  // 48 = 144 and 2 + 33 = 35 as its blanking sums, and an interlaced row with 2200 pixels per line
  // stores 1100 as its half line.
  return hdmi_vic_row{vic,
                      vic2,
                      variant,
                      clock,
                      flags,
                      refresh,
                      htot,
                      vtot,
                      static_cast<std::uint16_t>(hs + hbp),
                      static_cast<std::uint16_t>(vs + vbp),
                      hact,
                      vact,
                      cls,
                      0,
                      hs,
                      vs,
                      vbp,
                      hbp,
                      hfp,
                      vfp,
                      static_cast<std::uint16_t>((flags & 4) ? htot / 2 : 0),
                      rep};
}

// Bits 0 and 1 are the polarities and bit 2 is interlace, so PI is P + 4. R and
// hdmi_tx_set_video_timing both test these bits.
constexpr std::uint8_t P = 3, N = 0, PI = 7, NI = 4;  // sync polarities, interlace

// Callers address formats by row, not by video code: code 16 sits in row 11. Inserting or moving a
// row would shift the formats behind it, so positions must stay fixed.
constexpr std::array<hdmi_vic_row, HDMI_VIC_ROWS> make_table() {
  std::array<hdmi_vic_row, HDMI_VIC_ROWS> t{};
  // Clocks are in 10 kHz and refresh rates in hundredths of a hertz. A useful check on an edited
  // row is that active, front porch, sync and back porch add up to the total, as in 640 + 16 + 96
  // + 48 = 800. Interlaced rows give the active lines of a frame but the porches of one field: 540
  // + 2 + 5 + 15 = 562, and two fields plus one line make 1125.
  const std::array<hdmi_vic_row, 28> cea = {{
      R(1, 0, 0, 2517, N, 6000, 800, 525, 640, 480, 0, 96, 2, 33, 48, 16, 10, 0),
      R(2, 3, 0, 2700, N, 6000, 858, 525, 720, 480, 1, 62, 6, 30, 60, 16, 9, 0),
      R(4, 0, 0, 7417, P, 6000, 1650, 750, 1280, 720, 2, 40, 5, 20, 220, 110, 5, 0),
      R(5, 0, 0, 7417, PI, 6000, 2200, 1125, 1920, 1080, 2, 44, 5, 15, 148, 88, 2, 0),
      R(6, 7, 0, 2700, NI, 6000, 1716, 525, 1440, 480, 1, 124, 3, 15, 114, 38, 4, 1),
      R(8, 9, 1, 2700, N, 6000, 1716, 262, 1440, 240, 1, 124, 3, 15, 114, 38, 4, 1),
      R(8, 9, 2, 2700, N, 6000, 1716, 263, 1440, 240, 1, 124, 3, 15, 114, 38, 5, 1),
      R(10, 11, 0, 5400, NI, 6000, 3432, 525, 2880, 480, 1, 248, 3, 15, 228, 76, 4, 0),
      R(12, 13, 1, 5400, N, 6000, 3432, 262, 2880, 240, 1, 248, 3, 15, 228, 76, 4, 0),
      R(12, 13, 2, 5400, N, 6000, 3432, 263, 2880, 240, 1, 248, 3, 15, 228, 76, 5, 0),
      R(14, 15, 0, 5400, N, 6000, 1716, 525, 1440, 480, 1, 124, 6, 30, 120, 32, 9, 0),
      R(16, 0, 0, 14835, P, 6000, 2200, 1125, 1920, 1080, 2, 44, 5, 36, 148, 88, 4, 0),
      R(17, 18, 0, 2700, N, 5000, 864, 625, 720, 576, 1, 64, 5, 39, 68, 12, 5, 0),
      R(19, 0, 0, 7425, P, 5000, 1980, 750, 1280, 720, 2, 40, 5, 20, 220, 440, 5, 0),
      R(20, 0, 0, 7425, PI, 5000, 2640, 1125, 1920, 1080, 2, 44, 5, 15, 148, 528, 2, 0),
      R(21, 22, 0, 2700, NI, 5000, 1728, 625, 1440, 576, 0, 126, 3, 19, 138, 24, 2, 1),
      R(23, 24, 1, 2700, N, 5000, 1728, 312, 1440, 288, 1, 126, 3, 19, 138, 24, 2, 1),
      R(23, 24, 2, 2700, N, 5000, 1728, 313, 1440, 288, 1, 126, 3, 19, 138, 24, 3, 1),
      R(23, 24, 3, 2700, N, 5000, 1728, 314, 1440, 288, 1, 126, 3, 19, 138, 24, 4, 1),
      R(25, 26, 0, 5400, NI, 5000, 3456, 625, 2880, 576, 1, 252, 3, 19, 276, 48, 2, 0),
      R(27, 28, 1, 5400, N, 5000, 3456, 312, 2880, 288, 1, 252, 3, 19, 276, 48, 2, 0),
      R(27, 28, 2, 5400, N, 5000, 3456, 313, 2880, 288, 1, 252, 3, 19, 276, 48, 3, 0),
      R(27, 28, 3, 5400, N, 5000, 3456, 314, 2880, 288, 1, 252, 3, 19, 276, 48, 4, 0),
      R(29, 30, 0, 5400, N, 5000, 1728, 625, 1440, 576, 1, 128, 5, 39, 136, 24, 5, 0),
      R(31, 0, 0, 14850, P, 5000, 2640, 1125, 1920, 1080, 2, 44, 5, 36, 148, 528, 4, 0),
      R(32, 0, 0, 7417, P, 2400, 2750, 1125, 1920, 1080, 2, 44, 5, 36, 148, 638, 4, 0),
      R(33, 0, 0, 7425, P, 2500, 2640, 1125, 1920, 1080, 2, 44, 5, 36, 148, 528, 4, 0),
      R(34, 0, 0, 7417, P, 3000, 2200, 1125, 1920, 1080, 2, 44, 5, 36, 148, 88, 4, 0),
  }};
  for (std::size_t i = 0; i < cea.size(); ++i) t[i] = cea[i];
  // Must follow the copy loop, which would otherwise overwrite it.
  t[4].aspect = 3;
  // Row 28 gets code 35 and row 77 gets code 84. Their other fields, and the rows from 78 on
  // entirely, keep the zeros of the initialiser.
  for (std::size_t i = 28; i < 78; ++i) t[i].vic = static_cast<std::uint8_t>(35 + (i - 28));
  return t;
}

constexpr std::array<hdmi_vic_row, HDMI_VIC_ROWS> kTable = make_table();

}  // namespace

// The pointer stays valid for the whole run, as the table is constant. A non-null result does not
// mean there is timing: rows from 28 on have zero totals and porches.
const hdmi_vic_row* hdmi_vic_timing_row(int row) {
  return row >= 0 && row < HDMI_VIC_ROWS ? &kTable[static_cast<std::size_t>(row)] : nullptr;
}

// Gives the caller its own copy. On -1 the output is left untouched.
int hdmi_get_vic_timing(int row, hdmi_vic_row* out) {
  const hdmi_vic_row* r = hdmi_vic_timing_row(row);
  if (r == nullptr || out == nullptr) return -1;
  *out = *r;
  return 0;
}
