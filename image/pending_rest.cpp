// Placeholders of the rest of image control. Each notes its call; the few
// that the main road needs answer as the camera needs them.
#include <cstring>

#include "image/img_aaa.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "sys/irq.h"

namespace {

struct LineinTiles {
  bool scripted = false;
  int result = -1;
  UH rows = 0, cols = 0;
  UH values[IMG_MAX_TILES] = {};
};
LineinTiles g_linein;

}  // namespace

int img_rest_call(const char* name, VP_INT a, VP_INT b) { return mw_pending_answer(name, 0, a, b, -1); }
int img_rest_note(const char* name, VP_INT a, VP_INT b) { return mw_pending_answer(name, 0, a, b, 0); }

int img_pending_linein_tiles(UH* rows, UH* cols, UH* out) {
  // With nothing scripted the answer is 1, distinct from the -1 of a failure, and the call is not
  // noted.
  if (!g_linein.scripted) return 1;
  mw_pending_note("img_get_linein_tile_stat", 0, 0, 0, nullptr);
  if (rows == nullptr || cols == nullptr || out == nullptr || g_linein.result != 0) return -1;
  *rows = g_linein.rows;
  *cols = g_linein.cols;
  // The setter admits at most IMG_MAX_TILES values, so this stays inside the array; out must have
  // room for rows * cols entries.
  std::memcpy(out, g_linein.values, sizeof(UH) * g_linein.rows * g_linein.cols);
  return 0;
}

void img_pending_set_linein_tiles(int result, UH rows, UH cols, const UH* values) {
  g_linein = LineinTiles{};
  g_linein.scripted = true;
  // UW keeps the product unsigned: 65535 * 65535 would overflow a signed int. Returning here
  // leaves scripted true and result -1, so a null or oversized table makes
  // img_pending_linein_tiles answer -1, not 1.
  if (values == nullptr || UW{rows} * cols > IMG_MAX_TILES) return;
  g_linein.result = result;
  g_linein.rows = rows;
  g_linein.cols = cols;
  std::memcpy(g_linein.values, values, sizeof(UH) * rows * cols);
}


void img_pending_rest_reset(void) {
  g_linein = LineinTiles{};
}

