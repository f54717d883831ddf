// Records that the display (0xb7) and graphics (0xb5) commands carry by
// pointer: built by the AMP wrappers, read by the display and graphics
// implementations. They stay in the firmware, so a pointer is a native one.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Display configuration key, four signed words. Two keys match when neither
// kind is 0xff, the kinds agree (0xfe: any), the modes agree in their low
// 15 bits, the parameters agree (0: any) and the extras agree (0xfe: any).
typedef struct disp_key {
  std::int32_t kind;
  std::int32_t mode;
  std::int32_t param;
  std::int32_t extra;
} disp_key_t;
static_assert(sizeof(disp_key_t) == 16);

constexpr std::int32_t DISP_KEY_ANY_KIND = 0xfe;
constexpr std::int32_t DISP_KEY_ANY_EXTRA = 0xfe;

// 0xb7000024 (vout, record): the OSD size of the windows that match the key.
typedef struct disp_osd_size {
  const disp_key_t* key;
  VP_INT width;
  VP_INT height;
} disp_osd_size_t;

// 0xb5000011 (language table, record): the new text of one string entry.
typedef struct gobj_string_update {
  VP_INT string_id;
  const char16_t* text;
} gobj_string_update_t;
