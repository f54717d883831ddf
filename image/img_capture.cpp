// Captures to the card and the calibrations that measure them.
#include "image/img_capture.h"

#include <algorithm>
#include <array>

#include "sys/printk.h"

namespace {

img_scan_counters_t g_counters{};

// Pixel sites of each channel (R, B, G even row, G odd row) by pattern:
// 0 B G / G R, 1 R G / G B, 2 G B / R G, 3 G R / B G.
constexpr int kSites[4][4] = {{3, 0, 1, 2}, {0, 3, 1, 2}, {2, 1, 0, 3}, {1, 2, 0, 3}};

// Steps of 2 from -8 to +8 give 9 positions an axis, so 81 quads a cell. The sample arrays in
// img_vig_measure are sized for exactly that and must grow with this reach.
constexpr int kQuadReach = 8;  // quads at -8..+8 pixels of a cell's centre

}  // namespace

// Replaces in place what follows the first dot; ext comes without a dot of its own. "a.b.c" with
// "JPG" becomes "a.JPG". On false the name is unchanged.
bool img_capture_rename(char16_t* name, int cap, const char16_t* ext) {
  if (name == nullptr || ext == nullptr || cap <= 0) return false;
  int dot = -1, len = 0;
  for (; len < cap && name[len] != 0; ++len)
    if (dot < 0 && name[len] == u'.') dot = len;
  if (dot < 0 || dot >= 59) return false;
  int ext_len = 0;
  while (ext[ext_len] != 0) ++ext_len;
  // Counts the part up to the dot, the dot, the extension and the terminator: a dot at index 8 and
  // three letters need 13 units.
  if (dot + 1 + ext_len + 1 > cap) return false;
  for (int i = 0; i <= ext_len; ++i) name[dot + 1 + i] = ext[i];
  return true;
}

// A site is numbered row parity * 2 + column parity. Pattern 0 has B at 0, the greens at 1 and 2
// and R at 3, so its row reads {3, 0, 1, 2}.
bool img_bayer_sites(int pattern, int sites[4]) {
  if (pattern < 0 || pattern > 3 || sites == nullptr) return false;
  for (int c = 0; c < 4; ++c) sites[c] = kSites[pattern][c];
  return true;
}

// Takes the median of each Bayer site around every cell centre, then files it by colour channel.
// The pitch counts pixels, not bytes.
int img_vig_measure(const UH* raw, UW pitch, UW width, UW height, int cell, int pattern, img_vig_cells_t* out) {
  int sites[4] = {};
  if (raw == nullptr || out == nullptr || width < 2 || height < 2 || pitch < width || cell <= 0 ||
      !img_bayer_sites(pattern, sites))
    return -1;
  // Rounds up to whole cells and adds the closing one: width 1000 with cell 128 gives 8 + 1 = 9
  // centres.
  const UW across = (width + static_cast<UW>(cell) - 1) / static_cast<UW>(cell) + 1;
  const UW down = (height + static_cast<UW>(cell) - 1) / static_cast<UW>(cell) + 1;
  // The counts are stored in bytes, and checking each one first keeps their product from
  // overflowing.
  if (across > 255 || down > 255 || across * down > IMG_VIG_MAX_CELLS) return -1;
  out->across = static_cast<UB>(across);
  out->down = static_cast<UB>(down);
  for (int c = 0; c < 4; ++c) out->max[c] = 0, out->min[c] = 0xffff;
  std::array<std::array<UH, 81>, 4> samples{};
  for (UW cy = 0; cy < down; ++cy)
    for (UW cx = 0; cx < across; ++cx) {
      // The last cell lies past the frame: its centre is the frame's last
      // pixel of the same parity.
      const int ox = static_cast<int>(cx + 1 == across ? (width - 1) & ~1u : cx * static_cast<UW>(cell));
      const int oy = static_cast<int>(cy + 1 == down ? (height - 1) & ~1u : cy * static_cast<UW>(cell));
      std::array<int, 4> n{};
      for (int qy = -kQuadReach; qy <= kQuadReach; qy += 2)
        for (int qx = -kQuadReach; qx <= kQuadReach; qx += 2)
          for (int s = 0; s < 4; ++s) {
            // Bit 0 of s picks the column and bit 1 the row. The quad steps are even, so s names
            // the same Bayer site throughout a cell, given an even centre.
            const int x = ox + qx + (s & 1), y = oy + qy + (s >> 1);
            // Cells at the border work with fewer samples: the one at 0,0 keeps offsets 0 to 8 on
            // both axes, at most 25 quads.
            if (x < 0 || y < 0 || x >= static_cast<int>(width) || y >= static_cast<int>(height)) continue;
            samples[static_cast<std::size_t>(s)][static_cast<std::size_t>(n[static_cast<std::size_t>(s)]++)] =
                static_cast<UH>(raw[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x)] & 0x0fff);
          }
      const std::size_t at = static_cast<std::size_t>(cy * across + cx);
      for (int c = 0; c < 4; ++c) {
        const auto s = static_cast<std::size_t>(sites[c]);
        auto& v = samples[s];
        const int count = n[s];
        // Sorts only this cell's samples; the array is reused, and what lies past count is left
        // from earlier cells.
        std::sort(v.begin(), v.begin() + count);
        const UH med = count > 0 ? v[static_cast<std::size_t>(count / 2)] : 0;
        out->value[c][at] = med;
        out->max[c] = std::max(out->max[c], med);
        out->min[c] = std::min(out->min[c], med);
      }
    }
  out->ratio = 0;
  out->zero_min = 0;
  for (int c = 0; c < 4; ++c) {
    // Avoids a division by zero below; bit c of zero_min keeps the fact that channel c really had
    // a zero minimum.
    if (out->min[c] == 0) out->min[c] = 1, out->zero_min |= static_cast<UB>(1u << c);
    // Worst channel's brightest to darkest cell, with 1024 as 1.0: 2000 over 1000 gives 2048.
    out->ratio = std::max<UW>(out->ratio, static_cast<UW>(out->max[c]) * 1024u / out->min[c]);
  }
  return 0;
}

void img_vig_gains(const img_vig_cells_t* cells, UH strength, UB gain_kind, UB* gains[4]) {
  if (cells == nullptr || gains == nullptr) return;
  const std::uint64_t s = std::min<UH>(strength, 1024);
  const int count = cells->across * cells->down;
  for (int i = 0; i < count; ++i) {
    std::array<std::uint64_t, 4> g{};
    std::uint64_t top = 0;
    for (int c = 0; c < 4; ++c) {
      // A dark cell counts as 1: its gain is the largest, not a division by 0.
      const std::uint64_t v = std::max<UH>(cells->value[c][i], 1);
      // Blends the cell with its channel maximum by strength and divides by the cell, with 128 as
      // gain 1. At strength 1024 a cell of 500 under a maximum of 1000 gets 256; at strength 0
      // each cell gets 128.
      g[static_cast<std::size_t>(c)] = ((1024 - s) * v * 128 + s * cells->max[c] * 128) / 1024 / v;
      if (gain_kind == 0) g[static_cast<std::size_t>(c)] /= 2;
      top = std::max(top, g[static_cast<std::size_t>(c)]);
    }
    for (int c = 0; c < 4; ++c) {
      std::uint64_t v = g[static_cast<std::size_t>(c)];
      // All four channels shrink by the same factor, so their proportions hold within rounding:
      // 256 and 128 become 255 and 127.
      if (top > 255) v = v * 255 / top;
      if (gains[c] != nullptr) gains[c][i] = static_cast<UB>(v);
    }
  }
}

int img_vig_cal_record(const img_vig_cells_t* cells, UB cell_code, UB gain_kind, UH strength, UW lens_word,
                       const UB* crop17, int pattern, UB* out) {
  if (cells == nullptr || out == nullptr) return -1;
  std::fill(out, out + IMG_VIG_RECORD_SIZE, 0);
  out[0] = 1;
  out[1] = cell_code;
  out[2] = cells->across;
  out[3] = cells->down;
  out[4] = gain_kind;
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<UB>(lens_word >> (8 * i));
  if (crop17 != nullptr) std::copy(crop17, crop17 + 17, out + 9);
  // img_vig_gains writes only across * down entries a table; the rest keep this fill.
  std::fill(out + IMG_VIG_TABLE_AT, out + IMG_VIG_RECORD_SIZE, 0x80);
  int sites[4] = {};
  if (!img_bayer_sites(pattern, sites)) {
    printk("Error: Unknown bayer pattern!");
    return -1;
  }
  UB* by_channel[4] = {};
  // The tables lie in Bayer site order, not channel order: with pattern 0 the R gains go to the
  // fourth table.
  for (int c = 0; c < 4; ++c) by_channel[c] = out + IMG_VIG_TABLE_AT + sites[c] * IMG_VIG_MAX_CELLS;
  img_vig_gains(cells, strength, gain_kind, by_channel);
  return 0;
}

int img_blc_measure(const UH* raw, UW pitch, UW width, UW height) {
  if (raw == nullptr || width < 8 || height < 8 || pitch < width) return -1;
  // The window is the central half each way, starting on even pixels so that s selects one Bayer
  // site. Width 1920 gives columns 480 to 1439.
  const UW x0 = (width / 4) & ~1u, x1 = (width * 3 / 4) & ~1u;
  const UW y0 = (height / 4) & ~1u, y1 = (height * 3 / 4) & ~1u;
  int level = 0;
  for (int s = 0; s < 4; ++s) {
    std::uint64_t sum = 0, n = 0;
    for (UW y = y0 + static_cast<UW>(s >> 1); y < y1; y += 2)
      for (UW x = x0 + static_cast<UW>(s & 1); x < x1; x += 2, ++n) sum += raw[static_cast<std::size_t>(y) * pitch + x] & 0x0fff;
    if (n == 0) continue;
    // Rounded average of the site; the highest of the four becomes the result.
    level = std::max(level, static_cast<int>((sum + n / 2) / n));
  }
  return level;
}

void img_vdsp_monitor_event(int reason) {
  switch (reason) {
    case 2:
      printk("vdsp_late callback");
      ++g_counters.late_early;
      break;
    case 3:
      printk("vdsp_eraly callback");
      ++g_counters.late_early;
      break;
    case 4:
      printk("vdsp_lost callback");
      ++g_counters.lost;
      break;
    default: printk("Undefined callback in vdsp monitor!!"); break;
  }
}

// Counts every reported value but keeps only the latest.
void img_vdsp_monitor_value(UW value) {
  ++g_counters.offset_sync;
  g_counters.last_offset = value;
}

void img_scan_counters(img_scan_counters_t* out) {
  if (out != nullptr) *out = g_counters;
}

void img_scan_counters_clear(void) { g_counters = img_scan_counters_t{}; }
