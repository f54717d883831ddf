// Records the display class hands to its callers: the OSD record of a vout
// (command 0xb7000029) and the vout configuration record (0xb700001d).
#pragma once

#include <cstdint>

#include "kernel/itron.h"

typedef struct disp_osd_size_entry {
  std::uint32_t key;
  std::uint16_t width, height;
} disp_osd_size_entry_t;

// OSD record of a vout, copied whole by 0xb7000029.
typedef struct disp_osd_record {
  std::int32_t width, height, pitch, size;
  std::int32_t shown;  // 0 none, 1 first buffer, 2 second
  std::int32_t clear_color, clear_pending, start_offset;
  std::int32_t hzoom, vzoom;
  void* handle;
  std::uint32_t addr0, addr1;
  std::int32_t blend_level;  // 0-15
  std::int32_t size_count;
  disp_osd_size_entry_t sizes[16];
  const std::uint8_t* rgb;    // the caller's 256 x {R, G, B}
  const std::uint8_t* blend;  // the caller's per-colour blend level, 0 = transparent
  std::uint8_t* ycc;          // 256 x {Y, Cb, Cr} (vout 0)
} disp_osd_record_t;

// The vout configuration record (0xb700001d): 344 little-endian bytes.
constexpr int DISP_CONFIG_BYTES = 344;
typedef struct disp_config {
  std::uint8_t b[DISP_CONFIG_BYTES];
} disp_config_t;
static_assert(sizeof(disp_config_t) == DISP_CONFIG_BYTES);

inline std::uint16_t disp_config_u16(const disp_config_t* c, int off) {
  return static_cast<std::uint16_t>(c->b[off] | (c->b[off + 1] << 8));
}
inline std::uint32_t disp_config_u32(const disp_config_t* c, int off) {
  return disp_config_u16(c, off) | (static_cast<std::uint32_t>(disp_config_u16(c, off + 2)) << 16);
}
constexpr int DISP_CONFIG_OUT_WIDTH = 16;   // output (display) width
constexpr int DISP_CONFIG_OUT_HEIGHT = 18;  // output (display) height

// Byte offsets of the vout configuration record.
constexpr int DISP_CONFIG_KIND = 0;
constexpr int DISP_CONFIG_MODE = 4;
constexpr int DISP_CONFIG_PARAM = 8;
constexpr int DISP_CONFIG_VIDEO_WINDOW = 20;  // width, height, x, y
constexpr int DISP_CONFIG_SCAN = 30;
constexpr int DISP_CONFIG_LAYERS = 32;
constexpr int DISP_CONFIG_LAYER_WINDOW = 40;  // per layer x, y, width, height
constexpr int DISP_CONFIG_FLIP = 320;  // nonzero: the output is mirrored left to right

// A window rectangle of the window tables (x rounded up to even, width to a
// multiple of 4 when stored).
typedef struct disp_rect {
  std::int16_t x, y, w, h;
} disp_rect_t;

// 0xb7000011: {key, layer, rectangle, flag}; 0xb7000012: {key, layer, flag};
// 0xb7000013: {key, count, rectangles}. Words are pointer-sized.
typedef struct disp_window_req {
  const struct disp_key* key;
  VP_INT layer;
  disp_rect_t* rect;
  VP_INT flag;
} disp_window_req_t;
typedef struct disp_window_rm {
  const struct disp_key* key;
  VP_INT layer;
  VP_INT flag;
} disp_window_rm_t;
typedef struct disp_multi_req {
  const struct disp_key* key;
  VP_INT count;
  disp_rect_t* rects;
} disp_multi_req_t;

// A listener of mode and layer changes (0xb700001b), called with the vout.
typedef int (*disp_listener_fn)(int vout);
typedef struct disp_listener {
  disp_listener_fn mode_before;
  VP_INT want2, want4;
  disp_listener_fn mode_after;
  VP_INT want3, want5;
  disp_listener_fn layer_before;
  VP_INT want6, want8;
  disp_listener_fn layer_after;
  VP_INT want7, want9;
  VP_INT phase;
} disp_listener_t;
