// Display implementation d1: the context shared by the command table, the
// vout set-up and the OSD side (buffers, colour table, windows).
#pragma once

#include <array>
#include <cstdint>

#include "gui/display.h"
#include "kernel/itron.h"
#include "mw/disp_gobj.h"

namespace d1 {

constexpr int kVouts = 2;
constexpr int kWindowEntries = 32;
constexpr int kMultiRects = 32;
constexpr int kListeners = 10;
constexpr int kOsdSizes = 16;
// The kind of a key with no device, and the default in Key. osd_buffer_size leaves the placement
// out while a vout's key has it.
constexpr std::int32_t kNoDevice = 0xff;
// Bits of Vout::layers. The window tables are indexed by layer number instead: video is index 0
// with bit 1, the OSD index 1 with bit 2.
constexpr std::uint16_t kVideoLayer = 1, kOsdLayer = 2;

struct Key {
  std::int32_t kind = kNoDevice, mode = 0, param = 0, extra = 0;
};
bool key_match(const Key& a, const Key& b);
Key key_of(const disp_key_t* k);

struct Rect {
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
};

struct WindowEntry {
  Key key;
  Rect rect;
};

struct MultiEntry {
  Key key;
  // Only the first count rectangles are in use; multi_set accepts 0 to kMultiRects.
  std::int32_t count = 0;
  std::array<Rect, kMultiRects> rects{};
};

struct Vout {
  Key key;
  std::uint16_t out_w = 0, out_h = 0;
  std::uint16_t video_w = 0, video_h = 0, video_x = 0, video_y = 0;
  // refresh sets scan to 2 when a field is as high as the whole picture, else to 1; any value but
  // 2 is handled as interlaced.
  std::uint8_t device = 0, device_copy = 0, scan = 0, dsp_format = 0;
  std::uint16_t layers = 0;
  std::uint8_t enabled = 0, repeat = 0;
  // Per layer: 1 when layer_win came from the window table, 0 when it is the full output.
  std::array<std::uint16_t, 2> found{};
  std::array<Rect, 2> layer_win{};
  std::array<Rect, kMultiRects> multi{};
  std::int32_t multi_count = 0;
  std::int32_t clock_mode = 0, flip = 0, rotation = 0, in3d = 0, out3d = 0, flag3d = 0;
};

struct Context {
  ID mutex = 0;
  // Live entries at the front of each layer's table. Removal packs the kept entries forward, so
  // whatever lies past the count is stale and searches must stop there.
  std::array<std::int32_t, 2> win_count{};
  std::array<std::array<WindowEntry, kWindowEntries>, 2> windows{};
  std::int32_t multi_count = 0;
  std::array<MultiEntry, kWindowEntries> multi{};
  std::array<Vout, kVouts> vout{};
  std::array<disp_osd_record_t, kVouts> osd{};
  // Runs parallel to the sizes in each vout's OSD record: slot i here is the key of size i there,
  // so both must be moved together.
  std::array<std::array<Key, kOsdSizes>, kVouts> size_keys{};
  std::int32_t double_buffer = 0;
  std::uint32_t init_word = 0;
  std::int32_t second_vout = 0;
  std::int32_t hdmi_tries = 0;
  std::int32_t enabled = 0;
  std::array<const disp_listener_t*, kListeners> listeners{};
};
extern Context ctx;

// Holds the d1 mutex for a scope.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

bool valid_vout(VP_INT v);
int send_event(int vout, int event, int phase);
void sys_wait(int a, int b);

// OSD side.
void osd_init(void);
int osd_place(int vout);
int osd_colour_table(const std::uint8_t* rgb, const std::uint8_t* blend);
int osd_clear(int vout, std::uint32_t colour);
int osd_flip(int vout);
int osd_buffer_size(int vout, const std::int32_t* size);
// Loads the OSD colour table again after the output block's reset cleared it.
int osd_clut_reload();
// The request is not const because the rectangle it points to is rounded in place, so the caller
// sees the window that was really stored.
int window_set(disp_window_req_t* req);
int window_remove(const disp_window_rm_t* req);
int multi_set(disp_multi_req_t* req);
int multi_remove(const disp_key_t* key);
void multi_grid(Vout& v);
int video_window_apply(int vout);
int video_window_set(int vout, const std::int32_t* win);
int osd_size_set(int vout, const disp_osd_size_t* req);
int osd_size_remove(int vout, const disp_key_t* key);
int osd_size_get(int vout, std::int32_t* out);
int csc_program(const std::uint32_t* record, int clamp_row);
int csc_set(int vout, std::uint32_t modes);
void refresh(int vout);

}  // namespace d1
