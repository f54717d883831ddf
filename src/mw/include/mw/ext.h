// External data tracks: short text records (such as the latest GPS sentence)
// stamped with the recording time, produced into or parsed from an IAV
// object by the task "EXT encode/decode tsk" (one per track, two at most).
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/registry.h"

// Data source: hands out the current text and its size.
typedef void (*mw_ext_source_t)(std::uint32_t* size, const char** text);
// Delivery of a parsed record.
typedef void (*mw_ext_deliver_t)(std::uint32_t size, const void* buf);

extern const mw_ext_ops vlta_ext;

int ext_init(void);
void ext_dummy_source(std::uint32_t* size, const char** text);
void mw_ext_reset_for_test(void);

// Instance state for tests.
typedef struct mw_ext_view {
  std::uint32_t in_use;
  std::uint32_t period;
  std::uint8_t direction;
  std::uint8_t run_state;
  std::uint32_t counter;
  std::uint32_t start_time;
  std::uint32_t buf_size;
} mw_ext_view_t;
int mw_ext_view(int index, mw_ext_view_t* out);
