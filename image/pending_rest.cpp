// Placeholders of the rest of image control. Each notes its call; the few
// that the main road needs answer as the camera needs them.
#include <cstring>

#include "image/imgr.h"
#include "image/pending_rest.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "sys/irq.h"

namespace {

int g_cur_mode = 0;

struct LineinTiles {
  int result = -1;
  UH rows = 0, cols = 0;
  UH values[IMG_MAX_TILES] = {};
};
LineinTiles g_linein;
UH g_wb_gain[3] = {};

// The statistics block of the pipeline (2560 bytes).
alignas(8) UB g_stat_block[2560];

}  // namespace

int img_rest_call(const char* name, VP_INT a, VP_INT b) { return mw_pending_answer(name, 0, a, b, -1); }

int img_set_cur_mode(int mode) {
  mw_pending_note("img_set_cur_mode", 0, mode, 0, nullptr);
  g_cur_mode = mode;
  img_vdsp_callback_enable(1);
  return 0;
}

int img_get_cur_mode(void) { return g_cur_mode; }

int img_set_pipeline_state(int state, int value) {
  mw_pending_note("img_set_pipeline_state", 0, state, value, nullptr);
  static constexpr UW kNotice[6] = {0xba000041u, 0xba000042u, 0xba000043u, 0, 0xba000045u, 0xba000046u};
  img_ctx.pipeline_state = static_cast<UB>(state);
  if (state >= 0 && state <= 5 && kNotice[state] != 0) mw_recorder_cmd(kNotice[state], 0, 0);
  return 0;
}

int img_get_dzoom_status(UB* out) {
  // {running, zoom in progress, 16-bit position}: never busy.
  if (out != nullptr) std::memset(out, 0, 4);
  return 0;
}

int gyro_get_desc(UB* out) {
  if (out != nullptr) {
    std::memset(out, 0, 4);
    out[2] = 0xff;  // no stabiliser
  }
  return 0;
}

int img_stat_buffers_init(void) {
  std::memset(g_stat_block, 0, sizeof g_stat_block);
  return 0;
}
void* img_stat_block(void) { return g_stat_block; }

int img_get_dzoom_crop(int mode, UH* out) {
  mw_pending_note("img_get_dzoom_crop", 0, mode, 0, nullptr);
  (void)out;
  return -1;
}

void img_dzoom_frame(void) {}

int img_get_linein_tile_stat(UH* rows, UH* cols, UH* out) {
  mw_pending_note("img_get_linein_tile_stat", 0, 0, 0, nullptr);
  if (rows == nullptr || cols == nullptr || out == nullptr || g_linein.result != 0) return -1;
  *rows = g_linein.rows;
  *cols = g_linein.cols;
  std::memcpy(out, g_linein.values, sizeof(UH) * g_linein.rows * g_linein.cols);
  return 0;
}

void img_pending_set_linein_tiles(int result, UH rows, UH cols, const UH* values) {
  g_linein = LineinTiles{};
  if (values == nullptr || UW{rows} * cols > IMG_MAX_TILES) return;
  g_linein.result = result;
  g_linein.rows = rows;
  g_linein.cols = cols;
  std::memcpy(g_linein.values, values, sizeof(UH) * rows * cols);
}

int img_set_wb_gain(UB state, const UH* rgb) {
  mw_pending_note("img_set_wb_gain", 0, state, 0, nullptr);
  if (rgb == nullptr) return -1;
  std::memcpy(g_wb_gain, rgb, sizeof g_wb_gain);
  return 0;
}
void img_pending_wb_gain(UH* out) { std::memcpy(out, g_wb_gain, sizeof g_wb_gain); }

void img_pending_rest_reset(void) {
  g_cur_mode = 0;
  g_linein = LineinTiles{};
  std::memset(g_wb_gain, 0, sizeof g_wb_gain);
}

