// G-blending of the audio-video recorder: the rendered stamp areas the
// applications configure, checked against the encoded picture and handed
// to the DSP's OSD blend while a recording runs.
#include <cstring>

#include "dsp/mode_api.h"
#include "rec_av_extras.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

// Blend modes: 1 to 3 lay their area over the video, 4 and 5 over stills
// and thumbnails. Each mode fills one area: 1-3 the areas 0-2 with up to
// three rectangles, 4 and 5 the areas 0 and 1 with up to two.
constexpr std::uint8_t kVideoModes = 3, kModes = 5;
constexpr std::uint32_t kMaxPixels = 75 * 32 * 32;

int area_of(std::uint8_t mode) { return mode <= kVideoModes ? mode - 1 : mode - 4; }
int rects_of(std::uint8_t mode) { return mode <= kVideoModes ? 3 : 2; }

void put(std::uint8_t* r, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The DSP reads the planes through their physical addresses.
std::uint32_t phys(std::uint32_t addr) { return addr & soc::kDramPhysMask; }

// The OSD blend record of one video area (stream = the area): its first
// rectangle in the head fields, the others in the two further areas; no
// rectangle on switches the stream's blending off.
void build(const rec_blend_area_t& a, int area, std::uint8_t* r) {
  std::memset(r, 0, REC_OSD_BLEND_SIZE);
  r[1] = static_cast<std::uint8_t>(area);
  int k = 0;
  for (const rec_blend_rect_t& s : a.rect) {
    if (!s.on) continue;
    if (k == 0) {
      put(r, 0x04, phys(s.y_addr), 4);
      put(r, 0x08, phys(s.uv_addr), 4);
      put(r, 0x0c, phys(s.alpha_addr), 4);
      put(r, 0x14, s.width, 2);
      put(r, 0x16, s.pitch, 2);
      put(r, 0x18, s.height, 2);
      put(r, 0x1a, static_cast<std::uint32_t>(s.x), 2);
      put(r, 0x1c, static_cast<std::uint32_t>(s.y), 2);
    } else {
      const std::size_t at = k == 1 ? 0x20 : 0x38;
      r[at] = 1;
      put(r, at + 2, s.width, 2);
      put(r, at + 4, s.pitch, 2);
      put(r, at + 6, s.height, 2);
      put(r, at + 8, static_cast<std::uint32_t>(s.x), 2);
      put(r, at + 10, static_cast<std::uint32_t>(s.y), 2);
      put(r, at + 12, phys(s.y_addr), 4);
      put(r, at + 16, phys(s.uv_addr), 4);
      put(r, at + 20, phys(s.alpha_addr), 4);
    }
    ++k;
  }
  r[2] = k != 0;
}

// Sends area's record: its rectangles, or nothing laid (off).
void send(rec_av_ctx_t& c, int area, bool off) {
  rec_blend_t& b = c.blend;
  rec_blend_area_t none{};
  std::uint8_t* r = b.osd[area];
  build(off ? none : b.area[area], area, r);
  if (set_osd_blend(r) != 0) printk("ERR: set_osd_blend of blending area %d refused", area);
  if (r[2] != 0) b.sent = static_cast<std::uint8_t>(b.sent | 1u << area);
  else b.sent = static_cast<std::uint8_t>(b.sent & ~(1u << area));
}

// A video area to the DSP when it fits the picture; one that does not is
// switched off there.
void apply(rec_av_ctx_t& c, int area) {
  const rec_blend_area_t& a = c.blend.area[area];
  if (a.mode == 0) return;
  if (a.mode > kVideoModes) {
    printk("ERR: blending mode %d is not allowed!", a.mode);
    return;
  }
  const bool fits = rec_blend_fits(a, area, c.enc.pre.encode_w, c.enc.pre.encode_h);
  if (fits || (c.blend.sent & 1u << area) != 0) send(c, area, !fits);
}

}  // namespace

bool rec_blend_fits(const rec_blend_area_t& a, int index, std::uint32_t encode_w, std::uint32_t encode_h) {
  bool inside = true;
  std::uint64_t pixels = 0;
  for (const rec_blend_rect_t& s : a.rect) {
    if (!s.on) continue;
    if (s.x < 0 || static_cast<std::uint64_t>(s.x) + s.width > encode_w) {
      printk("ERR: area[%d] offset_x %d + pitch %d > encode_w %d !", index, static_cast<int>(s.x), s.width,
             static_cast<int>(encode_w));
      inside = false;
    }
    if (s.y < 0 || static_cast<std::uint64_t>(s.y) + s.height > encode_h) {
      printk("ERR: area[%d] offset_y %d + height %d > encode_h %d !", index, static_cast<int>(s.y), s.height,
             static_cast<int>(encode_h));
      inside = false;
    }
    pixels += std::uint64_t{s.width} * s.height;
  }
  if (pixels > kMaxPixels) {
    printk("ERR: blending area %d cannot exceed 75*32*32 !", index);
    return false;
  }
  return inside;
}

int rec_blend_set_on(rec_av_ctx_t& c, std::uint8_t on) {
  c.blend.on = on;
  return 0;
}

int rec_blend_config(rec_av_ctx_t& c, const stamp_blend_config_t* cfg) {
  rec_blend_t& b = c.blend;
  if (b.on == 0) {
    printk("WARNING: Do G-blending failed! G-blending is not turned on.");
    return -1;
  }
  if (cfg == nullptr) return -1;
  const std::uint8_t mode = cfg->mode;
  if (mode == 0 || mode > kModes || (cfg->count == 0 && mode != 1 && mode < 4) || cfg->count > rects_of(mode)) {
    printk("ERR: blending mode %d in av_pipeline is not allowed!", mode);
    return -1;
  }
  const int area = area_of(mode);
  rec_blend_area_t& a = b.area[area];
  if (cfg->count == 0) {
    // The mode's blending off, in the DSP too.
    a = rec_blend_area_t{};
    if (mode <= kVideoModes) send(c, area, true);
    return 0;
  }
  rec_blend_area_t next{};
  next.mode = mode;
  for (int i = 0; i < cfg->count; ++i) {
    const stamp_area_t* s = cfg->area[i];
    if (s == nullptr) return -1;
    rec_blend_rect_t& r = next.rect[i];
    // Even sizes for the chroma's 2 x 2 blocks; an area without planes is
    // left off.
    r.width = static_cast<std::uint16_t>(s->width & ~1u);
    r.height = static_cast<std::uint16_t>(s->height & ~1u);
    r.pitch = s->pitch < r.width ? r.width : s->pitch;
    r.x = s->start_x;
    r.y = s->start_y;
    r.y_addr = s->y_addr;
    r.uv_addr = s->uv_addr;
    r.alpha_addr = s->alpha_addr;
    r.on = s->enable != 0 && r.width != 0 && r.height != 0 && s->y_addr != 0 && s->uv_addr != 0 && s->pitch >= s->width;
  }
  a = next;
  if (b.applying && mode <= kVideoModes) apply(c, area);
  return 0;
}

void rec_blend_start(rec_av_ctx_t& c) {
  if (c.blend.on == 0) return;
  for (int k = 0; k < REC_BLEND_AREAS; ++k) apply(c, k);
  c.blend.applying = 1;
}

void rec_blend_stop(rec_av_ctx_t& c) {
  rec_blend_t& b = c.blend;
  for (int k = 0; k < REC_BLEND_AREAS; ++k)
    if ((b.sent & 1u << k) != 0) send(c, k, true);
  for (rec_blend_area_t& a : b.area) a = rec_blend_area_t{};
  b.applying = 0;
}
