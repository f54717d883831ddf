// Operations of the rest of image control (digital zoom, 3A set-up, still
// capture, mode control, exposure setters) that the image manager calls.
// Until they land each one is a recorded placeholder: it notes its call
// under its own name (mw_pending_count (name, 0)) and answers -1 or nothing.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// A placeholder operation by name: notes (name, a, b), answers -1.
int img_rest_call(const char* name, VP_INT a, VP_INT b);
// The same for an operation of the 3A code whose callers take 0 as its
// answer: notes (name, a, b), answers 0.
int img_rest_note(const char* name, VP_INT a, VP_INT b);

int img_set_cur_mode(int mode);
int img_set_pipeline_state(int state, int value);
// The image context's pipeline state, its requested sub-state and the
// capture flags; null outputs are skipped.
int img_get_mode_info(UB* mode, UB* second, UH* word);
void img_vdsp_callback_enable(int on);
int img_get_dzoom_status(UB* out);
void img_dzoom_frame(void);
void img_pending_rest_reset(void);
// The line input's tile statistics: the preview picture's luma grid as 8
// rows of 12 values (the eighth row zeros); -1 with "YUV VSYNC LOST" when no
// picture comes.
int img_get_linein_tile_stat(UH* rows, UH* cols, UH* out);
// Test seam: once a test has scripted tiles (img_pending_set_linein_tiles,
// noted as the reader's call) the reader answers them; 1 while none are.
int img_pending_linein_tiles(UH* rows, UH* cols, UH* out);
void img_pending_set_linein_tiles(int result, UH rows, UH cols, const UH* values);
