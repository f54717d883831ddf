// OV2710 driver: the mode table, the window tables of the zoom steps, start-up,
// mode switch, slow shutter, zoom-step reprogramming and the command entry.
#include <algorithm>
#include <cstring>

#include "ov2710_internal.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/idc.h"
#include "sys/printk.h"
#include "sys/vin.h"

namespace {

constexpr UW kSlaveWrite = 0x6c;
constexpr UW kSlaveRead = 0x6d;
constexpr int kIdcMode = 4;  // 7-bit address, 2 register bytes, 8-bit data
constexpr int kResetGpio = 46;

constexpr sensor_window_slot slot(UB rate, UB shape, UH cw, UH ch, UH x, UH y, UH w, UH h, UH tail) {
  return {rate, shape, cw, ch, x, y, w, h, tail};
}
constexpr sensor_mode_row row(UW clock, UW column, W fps, sensor_window_slot s) {
  return {1, 1, 0, 0, 0, 0, {0, 0}, 0, clock, column, fps, s};
}
constexpr sensor_window_slot k1080(UB rate) { return slot(rate, 2, 1920, 1088, 0, 4, 1920, 1080, 9); }
constexpr sensor_window_slot k720(UB rate) { return slot(rate, 2, 1280, 728, 0, 4, 1280, 720, 9); }
constexpr sensor_window_slot k960(UB rate) { return slot(rate, 1, 1280, 728, 160, 4, 960, 720, 9); }

std::array<sensor_mode_row, SENSOR_MODE_ROWS> make_modes() {
  std::array<sensor_mode_row, SENSOR_MODE_ROWS> m{};
  m[0] = row(114723158, 1, 30, k1080(0));
  m[1] = row(132297769, 4, 60, k720(1));
  m[2] = row(114723158, 1, 30, k1080(0));
  m[3] = row(64196150, 10, 30, k960(0));
  m[4] = row(114723158, 13, 25, k1080(25));
  m[5] = row(132297769, 14, 50, k720(50));
  m[6] = row(114723158, 15, 25, k1080(25));
  m[7] = row(64196150, 15, 25, k960(25));
  m[10] = row(132297769, 4, 60, k720(1));
  m[11] = row(132297769, 15, 50, k720(50));
  m[16] = row(64196150, 10, 30, k960(0));
  m[18] = row(57113582, 11, 120, slot(120, 1, 640, 480, 92, 70, 456, 342, 75));
  m[23] = row(114723158, 1, -1, k1080(30));
  m[27] = m[0];
  m[31] = m[0];
  m[34] = row(114723158, 1, -1, k1080(0));
  m[34].info_a = 4;
  m[34].info_e = 0xff;
  return m;
}

constexpr sensor_zoom_row zrow(UH zoom, UH w, UH h, UH x, UH y, UH sx, UH sy, UH ow, UH oh, UH hts, UH vts, UB col) {
  return {zoom, w, h, x, y, 1, sx, sy, ow, oh, hts, vts, 0, 6, col};
}

// What a register column programs: the sensor output (0x3808..0x380B, 12
// bits each) and the line and frame lengths (0x380C..0x380F).
struct ColumnOut {
  UH w, h, hts, vts;
};
ColumnOut column_out(int col) {
  const auto word = [col](UH reg) -> unsigned {
    for (int i = 0; i + 1 < SENSOR_REG_ROWS; ++i)
      if (sensor_reg_table[i][0] == reg)
        return (sensor_reg_table[i][col] & 0xffu) << 8 | (sensor_reg_table[i + 1][col] & 0xffu);
    return 0;
  };
  return {static_cast<UH>(word(0x3808) & 0xfffu), static_cast<UH>(word(0x380a) & 0xfffu),
          static_cast<UH>(word(0x380c)), static_cast<UH>(word(0x380e))};
}

UH even_down(int v) { return static_cast<UH>(v & ~1); }
UH even_up(int v) { return static_cast<UH>((v + 1) & ~1); }

// How a window table is derived where only its end rows are known: the
// window narrows evenly from its step-0 size to half of it at step 40, stays
// centred on the sensor output, and its zoom is the width ratio. The output
// is the register column's; a column with a smaller output keeps the same
// centre on the array (the start moves by half the difference).
struct Walk {
  UH w0, h0;                 // window at step 0
  UH sx0, sy0;               // sensor start at step 0
  std::array<UB, 6> column;  // columns in the order the zoom takes them
  std::array<UB, 6> from;    // first step of each column
  int filled;                // rows filled (steps 0 .. filled - 1)
  UH vts = 0;                // frame length kept at every column (0: the column's)
};

sensor_zoom_table derive(const Walk& k) {
  sensor_zoom_table t{};
  const ColumnOut first = column_out(k.column[0]);
  for (int step = 0; step < k.filled; ++step) {
    int c = 0;
    for (int i = 0; i < 6; ++i)
      if (k.column[static_cast<std::size_t>(i)] != 0 && step >= k.from[static_cast<std::size_t>(i)]) c = i;
    const UB col = k.column[static_cast<std::size_t>(c)];
    const ColumnOut o = column_out(col);
    const UH w = even_down(k.w0 * (80 - step) / 80), h = even_down(k.h0 * (80 - step) / 80);
    const UH zoom = static_cast<UH>((k.w0 * 1000 + w / 2) / w);
    const UH sx = static_cast<UH>(k.sx0 + (first.w - o.w) / 2), sy = static_cast<UH>(k.sy0 + even_up((first.h - o.h) / 2));
    t[static_cast<std::size_t>(step)] = zrow(zoom, w, h, static_cast<UH>((o.w - w) / 2), even_up((o.h - h) / 2), sx, sy,
                                             o.w, o.h, o.hts, k.vts != 0 ? k.vts : o.vts, col);
  }
  return t;
}

// The 1080p30 table of mode 0: the sensor output shrinks as it zooms,
// column 1 to step 20, column 2 from step 21 and column 3 from step 32, the
// first step whose window fits column 3's output. Steps 1 and 20 are as
// measured (step 1's window is 1064 lines, not 1066).
sensor_zoom_table make_zoom0() {
  sensor_zoom_table t = derive({1920, 1080, 4, 0, {1, 2, 3}, {0, 21, 32}, SENSOR_ZOOM_STEPS});
  t[1] = zrow(1013, 1896, 1064, 12, 12, 4, 0, 1920, 1088, 2420, 1104, 1);
  t[20] = zrow(1333, 1440, 810, 240, 140, 4, 0, 1920, 1088, 2420, 1104, 1);
  return t;
}
// 720p60 of mode 1 walks columns 4 to 9: each column from the first step
// whose window fits its output.
sensor_zoom_table make_zoom1() {
  return derive({1280, 720, 292, 180, {4, 5, 6, 7, 8, 9}, {0, 4, 14, 22, 30, 36}, SENSOR_ZOOM_STEPS});
}
// The 1080p tables that only move the crop; the first still entry's step 32
// is 1150 wide at 386 where the others have 1152 at 384.
sensor_zoom_table make_zoom2() { return derive({1920, 1080, 4, 0, {1}, {0}, SENSOR_ZOOM_STEPS}); }
sensor_zoom_table make_still_first() {
  sensor_zoom_table t = make_zoom2();
  t[32].window_width = 1150;
  t[32].window_x = 386;
  return t;
}
// PAL 960x720 (mode 7): column 15 at step 0, then column 14, whose 50 fps
// timing keeps 25 fps with its frame length doubled.
sensor_zoom_table make_zoom7() {
  sensor_zoom_table t = derive({960, 720, 4, 0, {15, 14}, {0, 1}, SENSOR_ZOOM_STEPS});
  const UH vts = static_cast<UH>(2 * column_out(14).vts);
  for (int step = 1; step < SENSOR_ZOOM_STEPS; ++step) t[static_cast<std::size_t>(step)].vts = vts;
  return t;
}

const sensor_zoom_table kZoom0 = make_zoom0();
const sensor_zoom_table kZoom1 = make_zoom1();
const sensor_zoom_table kZoom2 = make_zoom2();
const sensor_zoom_table kZoomStill1 = make_still_first();
const sensor_zoom_table kZoom3 = derive({960, 720, 292, 180, {10}, {0}, SENSOR_ZOOM_STEPS});
// Modes 4, 5 and 18 have 2, 1 and 3 filled rows.
const sensor_zoom_table kZoom4 = derive({1920, 1080, 4, 0, {13}, {0}, 2});
const sensor_zoom_table kZoom5 = derive({1280, 720, 292, 180, {14}, {0}, 1});
const sensor_zoom_table kZoom6 = derive({1920, 1080, 4, 0, {15}, {0}, SENSOR_ZOOM_STEPS});
const sensor_zoom_table kZoom7 = make_zoom7();
const sensor_zoom_table kZoom10 = derive({1280, 720, 292, 180, {4}, {0}, SENSOR_ZOOM_STEPS});
// PAL 720p50 (mode 11) at column 14, the 1280x728 output at 50 fps.
const sensor_zoom_table kZoom11 = derive({1280, 720, 292, 180, {14}, {0}, SENSOR_ZOOM_STEPS});
const sensor_zoom_table kZoom18 = derive({456, 342, 332, 62, {11}, {0}, 3});

const sensor_zoom_set kZoomSet = {40, 40,
                                  {kZoom0.data(), kZoom1.data(), kZoom2.data(), kZoom3.data(), kZoom10.data(),
                                   kZoom2.data(), kZoom4.data(), kZoom5.data(), kZoom6.data(), kZoom7.data(),
                                   kZoom11.data(), kZoom2.data(), kZoomStill1.data(), kZoom2.data(), kZoom18.data()}};

// Zoom-set entry of the modes 0..11 (13..15 and 18 are handled apart).
constexpr int kZoomEntry[12] = {0, 1, 2, 3, 6, 7, 8, 9, 5, 11, 4, 10};
constexpr int kStillFirst = SENSOR_ZOOM_STILL_FIRST, kStillSecond = SENSOR_ZOOM_STILL_SECOND, kZoom18Entry = 14;

constexpr sensor_board_wiring kBoardWiring = {{{0, 0xff, 0xff}, {0, 0xff, 0xff}, {0, 0xff, 0xff}, {0, 0xff, 0xff}, {1, 29, 0}}};
sensor_board_wiring g_wiring = kBoardWiring;  // a test may wire a strobe line

constexpr UH kStartup[][2] = {
    {0x3103, 0x93}, {0x3008, 0x82}, {0x300e, 0x18}, {0x300f, 0x88}, {0x3010, 0x00}, {0x3011, 0x28}, {0x3012, 0x01},
    {0x3016, 0x00}, {0x3017, 0x7f}, {0x3018, 0xfc}, {0x301c, 0x00}, {0x301d, 0x00}, {0x301e, 0x00}, {0x302c, 0x42},
    {0x5000, 0x00}, {0x5001, 0x00}, {0x3503, 0x07}, {0x350c, 0x00}, {0x350d, 0x00}, {0x4000, 0x05}, {0x4006, 0x00},
    {0x4007, 0x20}, {0x302d, 0x90}, {0x3600, 0x04}, {0x3603, 0xa7}, {0x3604, 0x60}, {0x3605, 0x05}, {0x3606, 0x12},
    {0x3620, 0x37}, {0x3621, 0x04}, {0x3630, 0x6d}, {0x3631, 0x26}, {0x3702, 0x9e}, {0x3703, 0x74}, {0x3704, 0x10},
    {0x3706, 0x61}, {0x370b, 0x40}, {0x370d, 0x07}, {0x3710, 0x9e}, {0x3712, 0x0c}, {0x3713, 0x8b}, {0x3714, 0x74},
    {0x4301, 0xff}, {0x4303, 0x00}, {0x3a1a, 0x06}, {0x5688, 0x03}, {0x3200, 0x00}, {0x3201, 0x7f}, {0x3202, 0x7f},
    {0x3203, 0x7f}};
static_assert(sizeof kStartup / sizeof kStartup[0] == 50);

bool valid_mode(int mode) {
  return mode >= 0 && mode < SENSOR_MODE_ROWS && sensor_mode_table[static_cast<std::size_t>(mode)].valid != 0;
}

// The zoom-set entry that a mode reads, or -1 when the mode keeps the last one.
int zoom_entry(int mode) {
  if (mode >= 0 && mode <= 11) return kZoomEntry[mode];
  if (mode == 16) return kZoomEntry[3];
  if (mode >= 13 && mode <= 15) return sensor_drv.mode_cfg.still_cfg == 1 ? kStillSecond : kStillFirst;
  if (mode == 18) return kZoom18Entry;
  return -1;
}

// The row in force of a table at a step: past the table's filled rows the
// last filled one, so that a mode switched to while zoomed still programs
// the sensor and its window.
const sensor_zoom_row* filled_row(const sensor_zoom_row* t, int step) {
  if (t == nullptr || step < 0) return nullptr;
  for (int k = std::min(step, SENSOR_ZOOM_STEPS - 1); k >= 0; --k)
    if (t[k].reg_column != 0) return &t[k];
  return nullptr;
}

const sensor_zoom_row* current_row(void) { return sensor_get_current_row(); }

void write_column(int column) {
  // Column 0 marks a row that is not filled: nothing to program.
  if (column < 1 || column > 15) return;
  for (const auto& r : sensor_reg_table) sensor_write_reg(r[0], static_cast<UB>(r[column]));
  if (sensor_drv.extra_regs == 1)
    for (const auto& r : sensor_extra_reg_table) sensor_write_reg(r[0], static_cast<UB>(r[column]));
}

// A row whose frame is longer than its column's keeps its rate with the
// longer frame length.
void write_row(const sensor_zoom_row& zr) {
  write_column(zr.reg_column);
  if (zr.reg_column >= 1 && zr.reg_column <= 15 && zr.vts > sensor_frame_length()) {
    sensor_write_reg(0x380e, static_cast<UB>(zr.vts >> 8));
    sensor_write_reg(0x380f, static_cast<UB>(zr.vts & 0xffu));
  }
}

void copy_window(const sensor_zoom_row& zr, sensor_window_slot& s) {
  s.window_width = zr.window_width;
  s.window_height = zr.window_height;
  s.window_x = zr.window_x;
  s.window_y = zr.window_y;
}

// The window slots of the mode configuration take the rows in force at a
// step (the rows are centred on the output their column programs; mode 18's
// slot too, so that a source selected while zoomed keeps the zoom).
void take_zoom_windows(int step) {
  for (int m = 0; m < 12; ++m)
    if (const sensor_zoom_row* zr = filled_row(sensor_zoom.table[kZoomEntry[m]], step))
      copy_window(*zr, sensor_drv.mode_cfg.video_windows[m]);
  if (const sensor_zoom_row* zr = filled_row(sensor_zoom.table[kZoom18Entry], step))
    copy_window(*zr, sensor_drv.mode_cfg.video_windows[12]);
  if (const sensor_zoom_row* zr = filled_row(sensor_zoom.table[kStillFirst], step))
    copy_window(*zr, sensor_drv.mode_cfg.still_windows[1]);
}

// The capture window slot of a mode in the mode configuration.
sensor_window_slot mode_slot(int mode) {
  const sensor_mode_cfg& c = sensor_drv.mode_cfg;
  if (mode >= 0 && mode <= 11) return c.video_windows[mode];
  if (mode == 18) return c.video_windows[12];
  if (mode == 12) return c.mode12_window;
  if (mode == 14 && c.still_cfg < 4) return c.still_windows[c.still_cfg];
  if (mode == 16) return c.mode16_window;
  return {};
}

// The divider of a rate on a base rate: 0 for a rate the base lacks, -1 for
// a base that has no table (divider 1, no message).
int lookup_div(int base, int fps) {
  struct Rule {
    int base;
    int fps[5];
    int div[5];
  };
  static constexpr Rule kRules[] = {{30, {30, 15, 8, 4, 0}, {1, 2, 4, 8, 0}},
                                    {60, {60, 30, 15, 8, 0}, {1, 2, 4, 8, 0}},
                                    {25, {50, 25, 12, 6, 3}, {1, 1, 2, 4, 8}},
                                    {50, {50, 25, 12, 6, 3}, {1, 2, 4, 8, 16}}};
  for (const Rule& r : kRules) {
    if (r.base != base) continue;
    for (int i = 0; i < 5; ++i)
      if (r.div[i] != 0 && r.fps[i] == fps) return r.div[i];
    return 0;
  }
  return -1;
}

int mode_fps(int mode) { return valid_mode(mode) ? sensor_mode_table[static_cast<std::size_t>(mode)].fps : 0; }

void apply_slow_shutter(int mode, int fps) {
  UH hts = 0, vts = 0;
  sensor_frame_rate_div(mode, fps, &hts, &vts);
  // The extra-lines registers hold 16 bits.
  unsigned extra = vts > sensor_frame_length() ? vts - sensor_frame_length() : 0u;
  sensor_write_reg(0x350c, static_cast<UB>((extra >> 8) & 0xffu));
  sensor_write_reg(0x350d, static_cast<UB>(extra & 0xffu));
  sensor_drv.vts_extended = vts;
  sensor_drv.status.cur_fps = static_cast<UH>(fps);
  printk("*~ OV2710 slow shutter ~*");
}

}  // namespace

const sensor_zoom_row* sensor_get_current_row(void) {
  return filled_row(sensor_drv.status.window_table, sensor_drv.zoom_step);
}

sensor_drv_t sensor_drv{};
std::array<sensor_mode_row, SENSOR_MODE_ROWS> sensor_mode_table = make_modes();
sensor_zoom_set sensor_zoom = kZoomSet;

void sensor_tables_reset(void) {
  sensor_drv = sensor_drv_t{};
  sensor_mode_table = make_modes();
  sensor_zoom = kZoomSet;
}

void sensor_reset_driver(void) {
  sensor_tables_reset();
  g_wiring = kBoardWiring;
}

UH sensor_frame_length(void) { return static_cast<UH>(sensor_drv.reg_380e * 256u + sensor_drv.reg_380f); }
UH sensor_line_length(void) { return static_cast<UH>(sensor_drv.reg_380c * 256u + sensor_drv.reg_380d); }

void sensor_mode_cfg_defaults(void) {
  if (sensor_drv.mode_cfg_set != 0) return;
  sensor_drv.mode_cfg_set = 1;
  sensor_mode_cfg& c = sensor_drv.mode_cfg;
  c.cfg0 = 0;
  c.cfg1 = 27;
  c.cfg2 = 1;
  c.cfg3 = 2;
  c.cfg4 = 1;
  c.cfg5 = 10;
  c.cfg6 = 1;
  c.full_width = 1920;
  c.full_height = 1088;
  c.cfg_flag = 0;
  for (sensor_drv.loop_index = 0; sensor_drv.loop_index < 12; ++sensor_drv.loop_index)
    c.video_windows[sensor_drv.loop_index] = sensor_mode_table[sensor_drv.loop_index].slot;
  c.video_windows[12] = sensor_mode_table[18].slot;
  c.mode12_window = sensor_mode_table[12].slot;
  c.mode16_window = sensor_mode_table[16].slot;
  sensor_select_still_config(1);
  for (int k = 0; k < 4; ++k) c.still_windows[k] = sensor_mode_table[static_cast<std::size_t>(22 + k)].slot;
  take_zoom_windows(sensor_drv.zoom_step);
}

int sensor_init(int mode) {
  if (!valid_mode(mode)) return -1;
  if (sensor_drv.initialised == 0) {
    sensor_drv.initialised = 1;
    sensor_mode_cfg_defaults();
    if (sensor_drv.agc_limits_set == 0) {
      sensor_drv.agc_limits_set = 1;
      sensor_drv.agc_limits = sensor_agc_limits{};
      sensor_fill_agc_limits();
    }
    sensor_select_still_config(1);
  }
  // The end position lies 20 pixels inside the window: a smaller window
  // has none, so neither the sensor nor the video input is touched.
  const sensor_window_slot s = mode_slot(mode);
  if (s.window_width < 20 || s.window_height < 20) {
    printk("[OV2710]:sensor_init(), mode %d window %ux%u under 20x20", mode, s.window_width, s.window_height);
    return -1;
  }
  const sensor_mode_row& r = sensor_mode_table[static_cast<std::size_t>(mode)];
  rct_set_sensor_clk(23976024);
  rct_set_mode_clk(r.clock_hz);
  rct_set_ref_clk(96000000);
  rct_set_sensor_clk_cfg(0);
  dly_tsk(10);
  gpio_config(kResetGpio, GPIO_FUNC_OUT);
  gpio_clr(kResetGpio);
  dly_tsk(3);
  gpio_set(kResetGpio);
  dly_tsk(3);
  for (const auto& w : kStartup) sensor_write_reg(w[0], static_cast<UB>(w[1]));
  sensor_apply_mode(mode);

  vin_reset();
  const vin_cfg cfg = {{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}};
  vin_config(&cfg);
  vin_set_window(s.window_x, s.window_y, s.window_x + s.window_width - 1u, s.window_y + s.window_height - 1u);
  vin_set_reg18(s.window_x + s.window_width - 20u, s.window_y + s.window_height - 20u);
  vin_enable();
  dly_tsk(10);
  vin_disable();
  dly_tsk(10);
  vin_enable();

  UH id = 0;
  sensor_read_chip_id(&id);
  printk("[OV2710]:Sensor Driver Version #%x", id);
  printk("[OV2710]:sensor_init(), mode = %d", mode);
  return 0;
}

void sensor_stop(void) {
  vin_disable();
  // Held in reset the sensor forgets its timing and streams nothing.
  gpio_config(kResetGpio, GPIO_FUNC_OUT);
  gpio_clr(kResetGpio);
  // The status names no mode, so nothing restarts or reprograms the one that
  // was refused; the cached timing follows the registers back to 0.
  sensor_status_t& st = sensor_drv.status;
  st.mode = SENSOR_MODE_NONE;
  st.binning = 0;
  st.base_fps = st.cur_fps = 0;
  st.window_table = nullptr;
  sensor_drv.reg_380c = sensor_drv.reg_380d = sensor_drv.reg_380e = sensor_drv.reg_380f = 0;
  sensor_drv.vts_extended = 0;
  st.line_length = 0;
}

int set_sensor_mode(int mode) {
  if (!valid_mode(mode)) return -1;
  printk("[OV2710]:set_sensor_mode : %d", mode);
  sensor_apply_mode(mode);
  return 1;
}

int sensor_apply_mode(int mode) {
  if (!valid_mode(mode)) return -1;
  sensor_select_window_table(mode);
  const sensor_zoom_row* zr = current_row();
  int column = zr != nullptr ? zr->reg_column : 0;
  printk("platform=%d", column);
  if (zr != nullptr) write_row(*zr);
  const sensor_mode_row& r = sensor_mode_table[static_cast<std::size_t>(mode)];
  if (r.fps != -1) {
    sensor_drv.status.base_fps = static_cast<UH>(r.fps);
    sensor_drv.status.cur_fps = static_cast<UH>(r.fps);
  }
  sensor_drv.status.mode = static_cast<UB>(mode);
  return 0;
}

void sensor_select_window_table(int mode) {
  int e = zoom_entry(mode);
  if (e >= 0) sensor_drv.status.window_table = sensor_zoom.table[e];
  const sensor_zoom_row* zr = current_row();
  sensor_drv.status.binning = zr != nullptr ? zr->binning : 0;
  sensor_drv.status.mode = static_cast<UB>(mode);
}

void sensor_load_reg_column(int column) {
  printk("platform=%d", column);
  write_column(column);
}

int sensor_frame_rate_div(int mode, int fps, UH* out_hts, UH* out_vts) {
  int div = lookup_div(mode_fps(mode), fps);
  if (div == 0) printk("====This frame rate not supported====");
  if (div <= 0) div = 1;
  printk("div=%d", div);
  if (out_hts != nullptr) *out_hts = sensor_line_length();
  // The frame-length registers hold 16 bits.
  unsigned vts = static_cast<unsigned>(div) * sensor_frame_length();
  if (out_vts != nullptr) *out_vts = static_cast<UH>(vts > 0xffffu ? 0xffffu : vts);
  return 0;
}

int sensor_set_slow_shutter(int mode, int fps) {
  if (mode == 8 || mode == 9 || mode == 18) return -1;
  if (!valid_mode(mode)) return -1;
  // A rate the divider table lacks changes nothing.
  if (lookup_div(mode_fps(mode), fps) == 0) {
    printk("====This frame rate not supported====");
    return -1;
  }
  apply_slow_shutter(mode, fps);
  return 0;
}

int sensor_set_binning(int step) {
  const sensor_zoom_row* t = sensor_drv.status.window_table;
  if (t == nullptr || step < 0 || step >= SENSOR_ZOOM_STEPS) return -1;
  const sensor_zoom_row& zr = t[step];
  // An unfilled row programs nothing.
  if (zr.reg_column == 0) return -1;
  sensor_write_reg(0x3212, 0x00);
  write_row(zr);
  int mode = sensor_drv.status.mode;
  if (sensor_drv.status.base_fps != sensor_drv.status.cur_fps && mode != 8 && mode != 9 && mode != 18)
    apply_slow_shutter(mode, sensor_drv.status.cur_fps & 0xff);
  sensor_write_reg(0x3212, 0x10);
  sensor_write_reg(0x3212, 0xa0);
  sensor_drv.status.binning = zr.binning;
  printk("###Binning mode:%d", zr.binning);
  return 0;
}

void sensor_update_binning(int still) {
  const sensor_zoom_row* t = sensor_drv.status.window_table;
  if (still == 1)
    t = sensor_zoom.table[sensor_drv.mode_cfg.still_cfg == 1 ? kStillSecond : kStillFirst];
  if (t != nullptr && sensor_drv.zoom_step < SENSOR_ZOOM_STEPS) sensor_drv.status.binning = t[sensor_drv.zoom_step].binning;
}

int sensor_get_zoom_step(void) { return sensor_drv.zoom_step; }

int sensor_get_zoom_tables(sensor_zoom_set* out) {
  if (out == nullptr) return -1;
  *out = sensor_zoom;
  return 0;
}

int sensor_zoom_entry_of_mode(int mode) { return zoom_entry(mode); }

int sensor_select_zoom_table(int mode, int still_kind) {
  if (mode < 0) return -1;
  int e = -1;
  if (mode <= 11) e = zoom_entry(mode);
  else if (mode == 14 && still_kind == 1) e = kStillFirst;
  else if (mode == 14 && still_kind == 3) e = kStillSecond;
  if (e >= 0) sensor_drv.status.window_table = sensor_zoom.table[e];
  return 0;
}

int sensor_get_strobe_timing(int k, sensor_strobe_timing* out) {
  if (k < 0 || k >= SENSOR_STROBE_TIMINGS || out == nullptr) return -1;
  *out = sensor_drv.strobe_timing[k];
  return 0;
}

int sensor_set_zoom_tables(const sensor_zoom_set* in) {
  if (in == nullptr) return -1;
  sensor_zoom = *in;
  // The mode in force reads its table from the new set.
  const int e = zoom_entry(sensor_drv.status.mode);
  if (e >= 0 && sensor_drv.status.window_table != nullptr) sensor_drv.status.window_table = sensor_zoom.table[e];
  return 0;
}

int sensor_set_zoom_step(int step, int flag) {
  // Steps past the tables write nothing.
  if (step < 0 || step > 40) return -1;
  sensor_drv.zoom_step = static_cast<UH>(step);
  sensor_drv.zoom_flag = static_cast<UB>(flag);
  take_zoom_windows(step);
  return 0;
}

void sensor_write_reg(UH reg, UB value) {
  const UH word = value;
  idc_write_regs(0, kIdcMode, kSlaveWrite, reg, &word, 1);
  switch (reg) {
    case 0x380c: sensor_drv.reg_380c = value; break;
    case 0x380d: sensor_drv.reg_380d = value; break;
    case 0x380e: sensor_drv.reg_380e = value; break;
    case 0x380f: sensor_drv.reg_380f = value; break;
    default: break;
  }
  sensor_drv.status.line_length = sensor_line_length();
}

int sensor_read_reg(UH reg, UB* out) {
  UH word = 0;
  int r = idc_read_regs(0, kIdcMode, kSlaveRead, reg, &word, 1);
  if (out != nullptr) *out = static_cast<UB>(word);
  return r;
}

int sensor_read_chip_id(UH* out) {
  UB hi = 0, lo = 0;
  sensor_read_reg(0x300a, &hi);
  sensor_read_reg(0x300b, &lo);
  if (out != nullptr) *out = static_cast<UH>(hi * 256u + lo);
  return 0;
}

void sensor_set_extra_regs(int flag) { sensor_drv.extra_regs = static_cast<UB>(flag); }
int sensor_extra_regs_kind(void) { return sensor_drv.extra_regs == 0 ? 1 : 2; }

int sensor_cmd(UW code) {
  if ((code >> 16) == 0xffffu) printk("[OV2710] WARNING: Command code 0x%08X is obsolete", code);
  else if (code == 0x10001u || code == 0x10002u) return -1;
  printk("[OV2710] Unsupported command code 0x%08X", code);
  return -1;
}

int sensor_unsupported(void) {
  printk("Function not support");
  return 0;
}

void sensor_wake(void) { sensor_write_reg(0x3008, 0x02); }
void sensor_sleep(void) { sensor_write_reg(0x3008, 0x42); }

void sensor_set_board_wiring(const sensor_board_wiring* w) { g_wiring = w != nullptr ? *w : kBoardWiring; }

void sensor_get_board_wiring(sensor_board_wiring* out) {
  if (out != nullptr) *out = g_wiring;
}

void sensor_strobe_config(int how) {
  int line = g_wiring.entry[0][1];
  if (line == 0xff) return;  // no strobe line on this board: no GPIO touched
  if (how == 0) gpio_config(line, GPIO_FUNC_HW);
  else if (how == 1) gpio_config(line, GPIO_FUNC_OUT);
}

int sensor_strobe_trigger(const sensor_strobe_rec* rec) {
  const int line = g_wiring.entry[0][1];
  if (rec == nullptr || (line != 9 && line != 10)) {
    printk("== trigger is not correct");
    return -1;
  }
  const vin_trigger t{rec->enable, rec->polarity, rec->start, rec->end};
  return line == 9 ? vin_set_trigger1(&t) : vin_set_trigger2(&t);
}

int sensor_flash_level(int) { return sensor_unsupported(); }
int sensor_flash_enable(int, int) { return 0; }
int sensor_mshutter_setup(int, int) { return 0; }
void sensor_still_setup_hook(void) {}
void sensor_still_restore_hook(void) {}

void sensor_strobe_enable(int on) {
  int line = g_wiring.entry[0][1];
  if (line == 0xff) return;
  if (on == 0) gpio_clr(line);
  else if (on == 1) gpio_set(line);
  else printk("== enable is not correct");
}
