// Video-output channel driver.
#include <array>
#include <cstring>

#include "dsp/vout.h"
#include "iav_util.h"
#include "soc/bus.h"
#include "sys/bsp.h"
#include "sys/clk.h"
#include "sys/irq.h"
#include "sys/printk.h"

using iav::CpuLock;

namespace {

// Drives the video-output channels through shadow copies of their registers held in g_ch: a setter
// changes its fields in the shadow, then stores the whole word. Stores take one of two paths.
// Timing, control and table writes go straight to the register, while window, OSD and background
// writes go through vout_write_reg, which queues them once vout_hw_disable has marked the channel
// deferred. vout_flush_deferred replays that queue, and vout_hw_reset ends the deferred state.
// vout_hw_init has to supply the register base first, and the active region and config have to be
// set before the windows that are computed from them.
constexpr std::uint32_t kVinStatus = 0x60009008u;  // bit 6: field 1
// The output counts as running only when both bits are set.
constexpr std::uint32_t kRunBits = (1u << 24) | (1u << 25);
constexpr int kStopLine = 2;
constexpr int kResetPolls = 2000;
// The look-up table is free within a few reads on a working block; past
// this the block is taken as stuck.
constexpr int kLutPolls = 2000;
// Bounds the wait in vout_hw_disable, so a missing interrupt cannot block the caller for good.
constexpr TMO kStopWaitMs = 1000;

// Entry i pairs addr[i] with value[i], and only the first count entries are valid. Addresses are
// absolute, so one queue can serve several channels although the deferred flag is kept per
// channel.
struct Deferred {
  std::array<std::uint32_t, VOUT_DEFERRED_MAX> addr{};
  std::array<std::uint32_t, VOUT_DEFERRED_MAX> value{};
  std::uint32_t count = 0;
  std::uint32_t frame_count = 0;  // interrupts counted by the stop handler
  std::uint32_t spare = 0;
};

std::array<vout_channel, VOUT_CHANNELS> g_ch{};
Deferred g_def;
// The zoom factors each OSD layer was last given: an interlaced output's
// control word holds an even vertical zoom halved, so it cannot be read back.
struct Zoom {
  // Starts at 1 because vout_set_osd_zoom divides by these values.
  std::uint32_t h = 1, v = 1;
};
// Indexed by channel, then 0 for layer code 2 and 1 for layer code 4.
std::array<std::array<Zoom, 2>, VOUT_CHANNELS> g_zoom{};

bool valid(int ch) { return ch >= 0 && ch < VOUT_CHANNELS; }
// Does no range check; callers test valid() first, since a negative number would become a huge
// index.
vout_channel& C(int ch) { return g_ch[static_cast<std::size_t>(ch)]; }

constexpr std::uint32_t pos(std::uint32_t x, std::uint32_t y) { return (x & 0xfffu) << 16 | (y & 0x7ffu); }
constexpr std::uint32_t pos_x(std::uint32_t p) { return (p >> 16) & 0xfffu; }
constexpr std::uint32_t pos_y(std::uint32_t p) { return p & 0x7ffu; }

// Stores straight into the register, whatever the write mode. A channel
// that was never initialised has no register block to write.
void direct(int ch, std::uint32_t offset, std::uint32_t value) {
  if (C(ch).reg_base != 0) writel(C(ch).reg_base + offset, value);
}

// bg holds Cr, Cb, Y in that order, so Y lands in bits 16 to 23; the reset values 0x80, 0x80, 0x10
// give 0x108080.
std::uint32_t bg_word(const vout_channel& c) {
  return std::uint32_t{c.bg[0]} | std::uint32_t{c.bg[1]} << 8 | std::uint32_t{c.bg[2]} << 16;
}

// The OSD registers of layer code 2 (layer 1) or 4 (layer 2).
struct OsdRegs {
  std::uint32_t* ctrl;
  std::uint32_t* start;
  std::uint32_t* end;
  std::uint32_t ctrl_off, start_off, end_off;
};
// Pairs each shadow word with its register offset, so the OSD setters can serve both layers with
// the same code. For another layer code it returns false and leaves *r alone.
bool osd_regs(int ch, int layer, OsdRegs* r) {
  vout_channel& c = C(ch);
  if (layer == 2) {
    *r = {&c.osd1_ctrl, &c.osd1_start, &c.osd1_end, VOUT_OSD1_CTRL, VOUT_OSD1_START, VOUT_OSD1_END};
    return true;
  }
  if (layer == 4) {
    *r = {&c.osd2_ctrl, &c.osd2_start, &c.osd2_end, VOUT_OSD2_CTRL, VOUT_OSD2_START, VOUT_OSD2_END};
    return true;
  }
  return false;
}

// A frame height that differs from the field height, such as 1080 against 540, means two fields.
// An all-zero config counts as progressive.
bool interlaced(const vout_channel& c) { return c.config.height != c.config.field_height; }
// Turns a repeat factor of 1, 2 or 4 into a shift of 0, 1 or 2.
int repeat_shift(const vout_channel& c) { return c.config.repeat / 2; }

// Zoom fields of an OSD control word; an even vertical zoom of an
// interlaced output is written halved (each field shows half the lines).
std::uint32_t osd_ctrl_zoom(const vout_channel& c, std::uint32_t ctrl, int hzoom, int vzoom) {
  // Both fields hold the factor less one in 4 bits, so 1 to 16 can be expressed. On an interlaced
  // output a vertical zoom of 2 becomes 1 and is stored as 0, while 3 is odd and is stored as 2.
  int v = (interlaced(c) && vzoom % 2 == 0) ? vzoom / 2 : vzoom;
  return (ctrl & ~0xffu) | (static_cast<std::uint32_t>(hzoom - 1) & 0xfu) |
         (static_cast<std::uint32_t>(v - 1) & 0xfu) << 4;
}

// Stops channel 0 at a field boundary on behalf of vout_hw_disable. Only interrupts that find the
// output running and field 1 active are counted; from the fifth one on, if the channel is
// deferred, bits 30 and 31 are cleared and the event flag wakes the waiting task.
void stop_handler(void*) {
  irq_ack(kStopLine, 1);
  vout_channel& c = C(0);
  std::uint32_t ctrl = readl(c.reg_base + VOUT_CTRL);
  if (!(ctrl & (1u << 30)) || (ctrl & kRunBits) != kRunBits) {
    // An output that is not running restarts the count, so the five fields are counted while it
    // runs.
    g_def.frame_count = 0;
    return;
  }
  std::uint32_t fid = (readl(kVinStatus) >> 6) & 1u;
  if (!fid) return;
  ++g_def.frame_count;
  if (g_def.frame_count >= 5 && c.deferred) {
    // The shadow takes the value too; otherwise the next control write would put the old bits
    // back.
    c.ctrl = ctrl & ~0xc0000000u;
    direct(0, VOUT_CTRL, c.ctrl);
    printk("fid %d, vout 0x%x", static_cast<int>(fid), ctrl);
    iset_flg(c.event_flag, 1);
    g_def.frame_count = 0;
  }
}

// Colour-conversion presets: 13-bit two's-complement coefficients, 1.0 =
// 0x400, two to a word; clamp triples {max << 16 | min}.
constexpr std::uint32_t q(double v) {
  // The cast cuts toward zero, so half a unit is added away from zero first to round. 1.402 gives
  // 1435.648 and becomes 1436; -0.344 gives -352.256, becomes -352 and is stored as 0x1ea0. Values
  // must lie from -4.0 to just under 4.0 to fit 13 bits.
  long r = static_cast<long>(v * 1024.0 + (v < 0 ? -0.5 : 0.5));
  return static_cast<std::uint32_t>(r) & 0x1fffu;
}
using Matrix = std::array<std::uint32_t, 6>;
// Takes the matrix row by row and puts the earlier coefficient in the low half of each word. The
// ninth stands alone in word 4, and word 5 is zero to fill the six registers vout_set_csc writes.
constexpr Matrix pack(std::array<double, 9> m) {
  return {q(m[0]) | q(m[1]) << 16, q(m[2]) | q(m[3]) << 16, q(m[4]) | q(m[5]) << 16,
          q(m[6]) | q(m[7]) << 16, q(m[8]), 0};
}
constexpr Matrix kIdentity = pack({1, 0, 0, 0, 1, 0, 0, 0, 1});
// YCbCr (BT.601 / BT.709) to RGB, full and video range, and back.
constexpr Matrix k601ToRgb = pack({1, 0, 1.402, 1, -0.344, -0.714, 1, 1.772, 0});
constexpr Matrix k709ToRgb = pack({1, 0, 1.575, 1, -0.187, -0.468, 1, 1.856, 0});
// The luma gain 1.164 is 255/219, which stretches the video range 16 to 235 to full scale.
constexpr Matrix k601ToRgbVideo = pack({1.164, 0, 1.596, 1.164, -0.392, -0.813, 1.164, 2.017, 0});
constexpr Matrix k709ToRgbVideo = pack({1.164, 0, 1.793, 1.164, -0.213, -0.533, 1.164, 2.112, 0});
// The luma row sums to 1 and each chroma row to 0, so a grey input keeps its level and yields no
// colour. Keep these sums if a coefficient changes.
constexpr Matrix kRgbTo601 = pack({0.299, 0.587, 0.114, -0.169, -0.331, 0.5, 0.5, -0.419, -0.081});
constexpr Matrix kRgbTo709 = pack({0.213, 0.715, 0.072, -0.115, -0.385, 0.5, 0.5, -0.454, -0.046});
constexpr Matrix k601To709 = pack({1, -0.118, -0.213, 0, 1.019, 0.115, 0, 0.075, 1.025});

using Triple = std::array<std::uint32_t, 3>;
// Limits of 16 to 235 for luma, 16 to 240 for chroma and 0 to 255 for full range.
constexpr std::uint32_t kY = 0xeb0010u, kC = 0xf00010u, kFull = 0xff0000u;
// The position in these arrays is the preset number callers pass, so reordering changes their
// output. The HD modes ask for matrix 4 and offset 2, which are k709ToRgbVideo and three kY
// limits.
constexpr std::array<Matrix, 8> kMatrices0 = {kIdentity,       k601ToRgb, k709ToRgb, k601ToRgbVideo,
                                              k709ToRgbVideo,  kRgbTo601, kRgbTo709, k601To709};
constexpr std::array<Triple, 8> kTriples0 = {{{kY, kC, kC},
                                              {kFull, kFull, kFull},
                                              {kY, kY, kY},
                                              {kC, kC, kC},
                                              {kFull, kC, kC},
                                              {kY, kFull, kFull},
                                              {0xfe0001u, 0xfe0001u, 0xfe0001u},
                                              {kY, kC, kC}}};
constexpr std::array<Matrix, 2> kMatrices1 = {kIdentity, kRgbTo601};
constexpr std::array<Triple, 2> kTriples1 = {{{kY, kC, kC}, {kFull, kFull, kFull}}};
constexpr std::array<Matrix, 8> kMatrices2 = kMatrices0;
// Target 2 has the eight clamp sets of target 0 and four 10-bit ones.
constexpr std::array<Triple, 12> kTriples2 = [] {
  std::array<Triple, 12> t{};
  for (std::size_t i = 0; i < kTriples0.size(); ++i) t[i] = kTriples0[i];
  t[8] = {0x3ff0000u, 0x3ff0000u, 0x3ff0000u};
  // The 8-bit limits times four: 235 becomes 940 (0x3ac), 240 becomes 960 (0x3c0) and 16 becomes
  // 64 (0x40).
  t[9] = {0x3ac0040u, 0x3c00040u, 0x3c00040u};
  t[10] = {0x3ac0040u, 0x3ac0040u, 0x3ac0040u};
  t[11] = {0x3c00040u, 0x3c00040u, 0x3c00040u};
  return t;
}();

template <std::size_t M, std::size_t T>
bool preset(int matrix, int offset, const std::array<Matrix, M>& ms, const std::array<Triple, T>& ts,
            const std::uint32_t** mp, const std::uint32_t** tp) {
  // M and T come from the arrays passed in, so each target is checked against its own number of
  // presets. Both indexes are tested before either pointer is set.
  if (matrix < 0 || static_cast<std::size_t>(matrix) >= M || offset < 0 || static_cast<std::size_t>(offset) >= T)
    return false;
  *mp = ms[static_cast<std::size_t>(matrix)].data();
  *tp = ts[static_cast<std::size_t>(offset)].data();
  return true;
}

}  // namespace

// Also drops the register bases and event flag ids, so vout_hw_init has to run before register
// writes take effect again.
void vout_hw_power_on(void) {
  g_ch = {};
  g_def = {};
  g_zoom = {};
}

vout_channel* vout_get_channel(int ch) { return valid(ch) ? &C(ch) : nullptr; }
int vout_deferred_count(void) { return static_cast<int>(g_def.count); }

// Returns 0 both for a queued value and for one written at once. When the queue is full the value
// goes to the register immediately, ahead of the entries still waiting.
int vout_write_reg(int ch, std::uint32_t offset, std::uint32_t value) {
  if (!valid(ch) || C(ch).reg_base == 0) return -1;
  vout_channel& c = C(ch);
  if (c.deferred) {
    // Keeps the fullness test, the store and the count together, so an interrupt or another task
    // cannot take the same slot.
    CpuLock lock;
    if (g_def.count < VOUT_DEFERRED_MAX) {
      g_def.addr[g_def.count] = c.reg_base + offset;
      g_def.value[g_def.count] = value;
      ++g_def.count;
      return 0;
    }
  }
  if (c.deferred) printk("vout_write_reg: deferred list full, 0x%x = 0x%x written now", c.reg_base + offset, value);
  writel(c.reg_base + offset, value);
  return 0;
}

// Replays in queue order, so the last value queued for a register wins. The channels stay
// deferred: later vout_write_reg calls queue again until vout_hw_reset clears the mark.
void vout_flush_deferred(void) {
  CpuLock lock;
  for (std::uint32_t i = 0; i < g_def.count; ++i) writel(g_def.addr[i], g_def.value[i]);
  g_def.count = 0;
}

// Prepares only the software state of channel 0; no register is touched until vout_hw_reset or a
// setter runs.
void vout_hw_init(void) {
  vout_channel& c = C(0);
  c.ctrl = 0x40000000u;
  c.blend = 0xff000000u;
  c.deferred = 0;
  c.reg_base = VOUT_REG_BASE0;
  c.inited = 1;
  // The event flag is created once and reused on later calls; a failed creation leaves a value of
  // 0 or less and is tried again next time.
  if (c.event_flag <= 0) {
    T_CFLG cf{};
    cf.flgatr = TA_TPRI | TA_CLR;
    cf.iflgptn = 0;
    c.event_flag = static_cast<std::int16_t>(acre_flg(&cf));
  }
  // clr_flg keeps the bits set in its pattern, so 0 clears them all.
  clr_flg(c.event_flag, 0);
}

// Requests the reset with bit 31 and polls for bit 30 a bounded number of times. On a time-out the
// shadows keep their old values. On success only the words listed below return to defaults;
// region, sync and frame size shadows are left as they were.
int vout_hw_reset(int ch) {
  if (!valid(ch) || !C(ch).inited) return -1;
  vout_channel& c = C(ch);
  direct(ch, VOUT_CTRL, 0x80000000u);
  bool done = false;
  for (int i = 0; i < kResetPolls && !done; ++i) done = (readl(c.reg_base + VOUT_CTRL) & (1u << 30)) != 0;
  writel(c.reg_base + VOUT_CTRL, readl(c.reg_base + VOUT_CTRL) | (1u << 4));
  if (!done) {
    printk("VOUT%d init failed", ch);
    return -1;
  }
  c.ctrl = 0x40000000u;
  c.osd1_ctrl = 0;
  c.osd2_ctrl = 0;
  c.blend = 0xff000000u;
  c.format = 0;
  clr_flg(c.event_flag, 0);
  // Must come before the background write below, which would otherwise be queued instead of
  // reaching the register.
  c.deferred = 0;
  c.bg[0] = 0x80;
  c.bg[1] = 0x80;
  c.bg[2] = 0x10;
  vout_write_reg(ch, VOUT_BG_COLOR, bg_word(c));
  return 0;
}

// Stops the output and puts the channel in deferred mode. With wait set and the output running,
// the stop is left to stop_handler at a field boundary; otherwise the control word is cleared here
// at once.
int vout_hw_disable(int ch, int wait) {
  if (!valid(ch) || !C(ch).inited) return -1;
  vout_channel& c = C(ch);
  // Clears bit 0 only, so a signal left from an earlier stop cannot end the wait early.
  clr_flg(c.event_flag, ~1u);
  if (wait && (readl(c.reg_base + VOUT_CTRL) & kRunBits) == kRunBits) {
    irq_set_trigger(kStopLine, IRQ_RISING_EDGE);
    irq_request(kStopLine, IRQF_SHARED, stop_handler, nullptr);
    irq_clear_edge(kStopLine);  // an edge latched before now is no boundary we saw
    irq_enable(kStopLine, stop_handler);
    // stop_handler does not stop the output until it sees this mark.
    c.deferred = 1;
    FLGPTN ptn = 0;
    twai_flg(c.event_flag, 1, TWF_ORW, &ptn, kStopWaitMs);
    irq_disable(kStopLine, stop_handler);
    irq_release(kStopLine, stop_handler);
  }
  // Reached with the mark clear only if the wait above was not taken and the channel was not
  // already deferred, so a repeated call does not write the control word again.
  if (!c.deferred) {
    c.ctrl = readl(c.reg_base + VOUT_CTRL) & ~0xc0000000u;
    direct(ch, VOUT_CTRL, c.ctrl);
    c.deferred = 1;
  }
  return 0;
}

// The shadow itself is not changed, and the second store drives bit 29 low even if the shadow has
// it set.
int vout_pulse_ctrl_bit29(int ch) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  direct(ch, VOUT_CTRL, c.ctrl | (1u << 29));
  for (int i = 0; i < 32; ++i) asm volatile("");  // the strobe's hold time
  direct(ch, VOUT_CTRL, c.ctrl & ~(1u << 29));
  return 0;
}

int vout_set_ctrl(int ch, std::uint32_t image) {
  if (!valid(ch)) return -1;
  constexpr std::uint32_t kFromImage = 0x3fff983fu;  // bits 0-5, 11-12, 15-29
  vout_channel& c = C(ch);
  // Bits outside the mask, among them 30 and 31, come from the shadow, so a caller's image cannot
  // start a reset or alter them.
  c.ctrl = (c.ctrl & ~kFromImage) | (image & kFromImage);
  direct(ch, VOUT_CTRL, c.ctrl);
  return 0;
}

int vout_set_bg_color(int ch, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  c.bg[0] = cr;
  c.bg[1] = cb;
  // Luma is held at 10 or above: 0 is stored as 10, and 16 stays 16.
  c.bg[2] = y <= 10 ? 10 : y;
  return vout_write_reg(ch, VOUT_BG_COLOR, bg_word(c));
}

// Coordinates are relative to the active region and are turned into absolute ones here. With a
// region starting at 300, 25, a 1280 by 720 window at 0, 0 ends at 1579, 744, as end positions are
// inclusive.
int vout_set_active_window(int ch, std::uint16_t width, std::uint16_t height, std::uint16_t x, std::uint16_t y) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  std::uint32_t sx = pos_x(c.region_start) + x, sy = pos_y(c.region_start) + y;
  // Bit 15 belongs to vout_set_interlace_bits and is carried over.
  c.win_start = (c.win_start & (1u << 15)) | pos(sx, sy);
  c.win_end = pos(sx + width - 1, sy + height - 1);
  vout_write_reg(ch, VOUT_WIN_START, c.win_start);
  return vout_write_reg(ch, VOUT_WIN_END, c.win_end);
}

// The window size is given before zoom: width 360 with hzoom 2 covers 720 pixels. On outputs that
// repeat pixels, x and width are also scaled by the repeat shift. A bad channel, layer or zoom
// returns 0 with nothing written.
int vout_set_osd_window(int ch, int layer, std::uint16_t width, std::uint16_t height, int /*unused*/,
                        std::uint16_t x, std::uint16_t y, int hzoom, int vzoom) {
  OsdRegs r{};
  if (!valid(ch) || !osd_regs(ch, layer, &r) || hzoom < 1 || vzoom < 1) return 0;
  vout_channel& c = C(ch);
  int sh = repeat_shift(c);
  std::uint32_t sx = pos_x(c.region_start) + (std::uint32_t{x} << sh), sy = pos_y(c.region_start) + y;
  std::uint32_t ex = sx + ((static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(hzoom)) << sh) - 1;
  std::uint32_t ey = sy + static_cast<std::uint32_t>(height) * static_cast<std::uint32_t>(vzoom) - 1;
  *r.start = (*r.start & 0xf000f800u) | pos(sx, sy);
  *r.end = pos(ex, ey);
  *r.ctrl = osd_ctrl_zoom(c, *r.ctrl, hzoom, vzoom);
  // Remembered so that vout_set_osd_zoom can work back to the unzoomed size.
  g_zoom[static_cast<std::size_t>(ch)][layer == 2 ? 0 : 1] = {static_cast<std::uint32_t>(hzoom),
                                                              static_cast<std::uint32_t>(vzoom)};
  vout_write_reg(ch, r.start_off, *r.start);
  vout_write_reg(ch, r.end_off, *r.end);
  return vout_write_reg(ch, r.ctrl_off, *r.ctrl);
}

int vout_set_osd_rect(int ch, int layer, std::uint16_t width, std::uint16_t height, std::uint16_t x, std::uint16_t y) {
  OsdRegs r{};
  if (!valid(ch) || !osd_regs(ch, layer, &r)) return 0;
  vout_channel& c = C(ch);
  std::uint32_t sx = pos_x(c.region_start) + x, sy = pos_y(c.region_start) + y;
  *r.start = (*r.start & 0xf000f800u) | pos(sx, sy);
  *r.end = pos(sx + width - 1, sy + height - 1);
  *r.ctrl &= ~0xffu;
  // Back to 1 by 1, matching the zoom fields just cleared; a stale factor would make the next zoom
  // change divide wrongly.
  g_zoom[static_cast<std::size_t>(ch)][layer == 2 ? 0 : 1] = {};
  vout_write_reg(ch, r.start_off, *r.start);
  vout_write_reg(ch, r.end_off, *r.end);
  return vout_write_reg(ch, r.ctrl_off, *r.ctrl);
}

// Rescales the present window around its fixed start. The old factor is divided out first: a 720
// pixel width at zoom 2 gives 360, and a new zoom of 3 makes it 1080. Pixel repeat is already part
// of the stored width, so it is not applied again.
int vout_set_osd_zoom(int ch, int layer, int hzoom, int vzoom) {
  OsdRegs r{};
  if (!valid(ch) || !osd_regs(ch, layer, &r) || hzoom < 1 || vzoom < 1) return 0;
  vout_channel& c = C(ch);
  Zoom& z = g_zoom[static_cast<std::size_t>(ch)][layer == 2 ? 0 : 1];
  std::uint32_t sx = pos_x(*r.start), sy = pos_y(*r.start);
  std::uint32_t w = (pos_x(*r.end) - sx + 1) / z.h, h = (pos_y(*r.end) - sy + 1) / z.v;
  *r.end = pos(sx + w * static_cast<std::uint32_t>(hzoom) - 1, sy + h * static_cast<std::uint32_t>(vzoom) - 1);
  *r.ctrl = osd_ctrl_zoom(c, *r.ctrl, hzoom, vzoom);
  z = {static_cast<std::uint32_t>(hzoom), static_cast<std::uint32_t>(vzoom)};
  vout_write_reg(ch, r.end_off, *r.end);
  return vout_write_reg(ch, r.ctrl_off, *r.ctrl);
}

int vout_set_layer3_start(int ch, std::uint16_t x, std::uint16_t y) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  c.layer3 = (c.layer3 & 0xf000f800u) | pos(pos_x(c.region_start) + x, pos_y(c.region_start) + y);
  return vout_write_reg(ch, VOUT_LAYER3, c.layer3);
}

int vout_set_layer3_format(int ch, std::uint32_t a, std::uint32_t b) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  // Replaces bits 28 to 31 and 11 to 14 only; the position and bit 15 stay.
  c.layer3 = (c.layer3 & ~0xf0007800u) | (a & 0xfu) << 28 | (b & 0xfu) << 11;
  return vout_write_reg(ch, VOUT_LAYER3, c.layer3);
}

// Bit 0 of the argument is for the window, bit 1 for OSD 1, bit 2 for OSD 2 and bit 3 for layer 3.
// A zero bit switches that one off, so callers pass the full set each time.
int vout_set_interlace_bits(int ch, std::uint32_t bits) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  auto put = [](std::uint32_t& reg, std::uint32_t bit, bool on) { reg = on ? (reg | bit) : (reg & ~bit); };
  put(c.win_start, 1u << 15, bits & 1u);
  put(c.osd1_ctrl, 1u << 12, bits & 2u);
  put(c.osd2_ctrl, 1u << 12, bits & 4u);
  put(c.layer3, 1u << 15, bits & 8u);
  vout_write_reg(ch, VOUT_WIN_START, c.win_start);
  vout_write_reg(ch, VOUT_OSD1_CTRL, c.osd1_ctrl);
  vout_write_reg(ch, VOUT_OSD2_CTRL, c.osd2_ctrl);
  return vout_write_reg(ch, VOUT_LAYER3, c.layer3);
}

// Changes no register, but the OSD setters read the heights and repeat factor from it, so store it
// before placing OSD windows.
int vout_set_config(int ch, const vout_config* config) {
  if (!valid(ch) || config == nullptr) return -1;
  C(ch).config = *config;
  return 0;
}

// Points at the live config, so its contents change with the next vout_set_config.
const vout_config* vout_get_config(int ch) { return valid(ch) ? &C(ch).config : nullptr; }

int vout_get_size(int ch, std::uint16_t* width, std::uint16_t* height) {
  if (!valid(ch)) return -1;
  if (width) *width = C(ch).config.width;
  if (height) *height = C(ch).config.height;
  return 0;
}

int vout_get_aspect(int ch, std::uint8_t* aspect) {
  if (!valid(ch)) return -1;
  if (aspect) *aspect = C(ch).config.aspect;
  return 0;
}

// Copies the whole name array, not just up to the zero, so out must have room for its full size.
int vout_get_name(int ch, char* out) {
  if (!valid(ch) || out == nullptr) return -1;
  std::memcpy(out, C(ch).config.name, sizeof C(ch).config.name);
  return 0;
}

std::uint32_t vout_get_ctrl_shadow(int ch) { return valid(ch) ? C(ch).ctrl : 0; }
int vout_is_interface3(int ch) { return valid(ch) && ((C(ch).ctrl >> 26) & 7u) == 3u; }

int vout_set_flip(int ch, int flip) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  // Both values set the same bit 11, which vout_set_digital_format also writes from its last
  // argument; the later call decides.
  if (flip == 1 || flip == 2) {
    c.format |= 1u << 11;
  } else if (flip == 0) {
    c.format &= ~(1u << 11);
  } else {
    printk("unsupport mode!");
    return -1;
  }
  direct(ch, VOUT_FORMAT, c.format);
  return 0;
}

// The board's OSD colour conversion: the same rule for the look-up table
// and the cursor palette.
std::uint32_t vout_rgb_to_entry(const std::uint8_t* rgb, std::uint8_t alpha, int raw) {
  return osd_rgb_to_ycbcr(rgb, alpha, raw);
}

int vout_set_clut_entry(int ch, int index, const std::uint8_t* rgb, const std::uint8_t* alpha) {
  if (!valid(ch) || C(ch).reg_base == 0 || index < 0 || index > 255 || rgb == nullptr || alpha == nullptr) return -1;
  std::uint32_t entry = vout_rgb_to_entry(rgb + 3 * index, alpha[index], 0);
  bool free = false;
  // The table takes a write only while status bit 5 is set. The wait is repeated for each entry,
  // and a block that stays busy leaves the entry unwritten.
  for (int i = 0; i < kLutPolls && !free; ++i) free = (readl(C(ch).reg_base + VOUT_STATUS) & (1u << 5)) != 0;
  if (!free) {
    printk("VOUT%d look-up table busy, entry %d not written", ch, index);
    return -1;
  }
  direct(ch, VOUT_CLUT + 4u * static_cast<std::uint32_t>(index), entry);
  return 0;
}

// Stops at the first failure, leaving the entries before it loaded.
int vout_load_clut(int ch, const std::uint8_t* rgb, const std::uint8_t* alpha) {
  for (int i = 0; i < 256; ++i)
    if (vout_set_clut_entry(ch, i, rgb, alpha) != 0) return -1;
  return 0;
}

int vout_load_cursor_bitmap(int ch, const std::uint8_t* pixels) {
  if (!valid(ch) || pixels == nullptr) return -1;
  for (std::uint32_t row = 0; row < 32; ++row) {
    std::uint32_t w = 0;
    // Eight 2-bit pixels go into each word with the first one on top: a row of 3, then six zeros,
    // then 1 becomes 0xc001. The input is 256 bytes, one per pixel.
    for (std::uint32_t i = 0; i < 8; ++i) w |= std::uint32_t{pixels[row * 8 + i] & 3u} << (14 - 2 * i);
    direct(ch, VOUT_CURSOR + 4 * row, w);
  }
  return 0;
}

int vout_load_cursor_palette(int ch, const std::uint8_t* rgb, const std::uint8_t* alpha, int raw) {
  if (!valid(ch) || rgb == nullptr || alpha == nullptr) return -1;
  for (std::uint32_t i = 0; i < 4; ++i) direct(ch, VOUT_CURSOR_PALETTE + 4 * i, vout_rgb_to_entry(rgb + 3 * i, alpha[i], raw));
  return 0;
}

// Windows placed earlier hold absolute positions and do not move with the region, so set them
// again after a change.
int vout_set_active_region(int ch, std::uint16_t first_px, std::uint16_t last_px, std::uint16_t first_line,
                           std::uint16_t last_line) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  c.region_start = pos(first_px, first_line);
  c.region_end = pos(last_px, last_line);
  direct(ch, VOUT_REGION_START, c.region_start);
  direct(ch, VOUT_REGION_END, c.region_end);
  return 0;
}

int vout_set_sync(int ch, int selector, std::uint32_t start, std::uint32_t end) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  switch (selector) {
    case 0:
      c.sync0 = (start & 0xfffu) | (end & 0xfffu) << 16;
      direct(ch, VOUT_SYNC0, c.sync0);
      return 0;
    case 1:
    case 2: {
      std::uint32_t& r = selector == 1 ? c.sync1 : c.sync2;
      // Bits 15 and 31 lie outside the two 15-bit positions and are kept. Sync 0 takes 12-bit
      // positions and is replaced whole.
      r = (r & 0x80008000u) | (start & 0x7fffu) | (end & 0x7fffu) << 16;
      direct(ch, selector == 1 ? VOUT_SYNC1 : VOUT_SYNC2, r);
      return 0;
    }
    default:
      printk("Unknown mode: %d", selector);
      return -1;
  }
}

int vout_set_frame_size(int ch, std::uint32_t pixels, std::uint32_t lines1, std::uint32_t lines2) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  // Sizes are stored less one: 858 pixels by 263 lines gives 0x03590106. A size of 0 would wrap to
  // the largest value.
  c.frame_size = ((pixels - 1) & 0xfffu) << 16 | ((lines1 - 1) & 0x7ffu);
  c.field2_height = (c.field2_height & ~0x7ffu) | ((lines2 - 1) & 0x7ffu);
  direct(ch, VOUT_FRAME_SIZE, c.frame_size);
  direct(ch, VOUT_FIELD2_HEIGHT, c.field2_height);
  return 0;
}

int vout_set_osd_field(int ch, int layer, std::uint32_t value) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  // Any layer code other than 2 selects OSD 2.
  std::uint32_t& r = layer == 2 ? c.osd1_ctrl : c.osd2_ctrl;
  r = (r & ~0xf00u) | (value & 0xfu) << 8;
  direct(ch, layer == 2 ? VOUT_OSD1_CTRL : VOUT_OSD2_CTRL, r);
  return 0;
}

int vout_set_blend_color(int ch, std::uint8_t a, std::uint8_t b, std::uint8_t c_, std::uint8_t d) {
  if (!valid(ch)) return -1;
  C(ch).blend = std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c_} << 8 | d;
  direct(ch, VOUT_BLEND, C(ch).blend);
  return 0;
}

int vout_set_clock_select(int ch, int kind) {
  if (!valid(ch)) return -1;
  std::uint32_t sel = 0;
  // Kinds other than 2, 3 and 5 select 0. Channel 0 also hands the unmapped kind to the clock
  // driver below.
  if (kind == 2 || kind == 5) sel = 4;
  if (kind == 3) sel = 2;
  vout_channel& c = C(ch);
  c.clock_select = (c.clock_select & ~7u) | sel;
  direct(ch, VOUT_CLOCK_SELECT, c.clock_select);
  if (ch == 0) rct_set_vout_clk_src(static_cast<UW>(kind));
  return 0;
}

namespace {
int ctrl_bits(int ch, std::uint32_t bits, bool on) {
  if (!valid(ch)) return -1;
  vout_channel& c = C(ch);
  c.ctrl = on ? (c.ctrl | bits) : (c.ctrl & ~bits);
  direct(ch, VOUT_CTRL, c.ctrl);
  return 0;
}
}  // namespace

int vout_set_ctrl_bits15_16(int ch, int flag) { return ctrl_bits(ch, (1u << 15) | (1u << 16), flag != 0); }
int vout_set_ctrl_bit20(int ch, int flag) { return ctrl_bits(ch, 1u << 20, flag != 0); }
int vout_set_ctrl_bit23(int ch, int flag) {
  int r = ctrl_bits(ch, 1u << 23, flag != 0);
  if (r == 0) printk("data = %x", C(ch).ctrl);
  return r;
}
// Inverted against its neighbours: a zero flag sets the bit.
int vout_set_ctrl_bit4(int ch, int flag) { return ctrl_bits(ch, 1u << 4, flag == 0); }

int vout_set_test_pattern(int ch, const vout_test_pattern* p) {
  if (!valid(ch) || p == nullptr) return -1;
  vout_channel& c = C(ch);
  if (p->enable == 0) {
    // Clears only the enable bit; the count and selection stay in the shadow.
    c.format &= ~(1u << 26);
    direct(ch, VOUT_FORMAT, c.format);
    return 0;
  }
  std::uint32_t params = 0, count_shift = 0;
  if (p->select == 0) {
    params = VOUT_PATTERN0;
    count_shift = 12;
  } else if (p->select == 1) {
    params = VOUT_PATTERN1;
    count_shift = 19;
  } else {
    printk("The selected pattern does not exist");
    return -1;
  }
  // The count is stored less one in 7 bits, so 1 to 128 fit; a count of 4 for pattern 0 adds
  // 0x3000.
  c.format = (c.format & ~(0x7fu << count_shift)) | ((p->count - 1) & 0x7fu) << count_shift;
  for (std::uint32_t i = 0; i < 4; ++i) direct(ch, params + 4 * i, p->param[i]);
  c.format = (c.format & ~(1u << 27)) | (p->select & 1u) << 27 | 1u << 26;
  // Written after the four parameters, so the pattern is not enabled with old ones.
  direct(ch, VOUT_FORMAT, c.format);
  return 0;
}

int vout_set_digital_format(int ch, int pattern_kind, std::uint32_t a, std::uint32_t b, std::uint32_t c_,
                            std::uint32_t d) {
  if (!valid(ch)) return -1;
  // A pattern_kind of 0 leaves this all zero, so the call below switches the test pattern off.
  vout_test_pattern p{};
  if (pattern_kind == 1) p = {2, 1, 0, {0, 0, 0, 1}};
  if (pattern_kind >= 2) p = {4, 1, 0, {0, 0, 0, 3}};
  vout_set_test_pattern(ch, &p);
  vout_channel& c = C(ch);
  // The low two bits of a go to bits 9 and 10 but its third bit goes to bit 8, so a = 4 sets bit 8
  // alone.
  c.format = (c.format & ~0xf77u) | (a & 3u) << 9 | ((a >> 2) & 1u) << 8 | (b & 7u) << 4 | (c_ & 7u) |
             (d & 1u) << 11;
  direct(ch, VOUT_FORMAT, c.format);
  return 0;
}

int vout_set_tve_regs(int ch, int flag, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  if (!valid(ch)) return -1;
  direct(ch, VOUT_TVE, (a & 0x7fffffffu) | static_cast<std::uint32_t>(flag != 0) << 31);
  direct(ch, VOUT_TVE + 4, b);
  direct(ch, VOUT_TVE + 8, c);
  return 0;
}

// Targets 0 and 1 write the same register block, so the later call replaces the earlier one. A
// null pointer leaves that half of the block unchanged.
int vout_set_csc(int ch, int target, const std::uint32_t* coeff, const std::uint32_t* offsets) {
  if (!valid(ch) || target < 0 || target > 2) return -1;
  std::uint32_t base = target == 2 ? VOUT_CSC_B : VOUT_CSC_A;
  if (coeff)
    for (std::uint32_t i = 0; i < 6; ++i) direct(ch, base + 4 * i, coeff[i]);
  if (offsets)
    for (std::uint32_t i = 0; i < 3; ++i) direct(ch, base + 0x18 + 4 * i, offsets[i]);
  return 0;
}

// An unknown target or an index out of range returns -1 before any register is written.
int vout_load_csc_preset(int ch, int target, int matrix, int offset) {
  const std::uint32_t* m = nullptr;
  const std::uint32_t* t = nullptr;
  bool ok = target == 0   ? preset(matrix, offset, kMatrices0, kTriples0, &m, &t)
            : target == 1 ? preset(matrix, offset, kMatrices1, kTriples1, &m, &t)
            : target == 2 ? preset(matrix, offset, kMatrices2, kTriples2, &m, &t)
                          : false;
  if (!ok) return -1;
  return vout_set_csc(ch, target, m, t);
}
