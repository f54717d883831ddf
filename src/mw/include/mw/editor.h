// Movie editor: file edits (cut, divide, merge, repair) run by the task
// "vlta Movie Editor" on an instance bound to one container format.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/format_ops.h"
#include "mw/registry.h"

constexpr int MW_EDITOR_INSTANCES = 5;
constexpr int MW_EDITOR_MARKS = 2;
constexpr int MW_EDITOR_LIST = 2;

typedef struct mw_editor_mark {
  std::uint8_t in_use;
  std::uint8_t value8;
  std::uint16_t value16;
  std::uint32_t values[3];
} mw_editor_mark_t;

typedef struct mw_editor_inst {
  std::uint8_t index;
  std::uint8_t in_use;
  std::uint8_t spare;
  std::uint8_t index_id;
  const mw_format_ops* format;
  std::uint32_t list_count;
  char16_t* list;  // MW_EDITOR_LIST entries of 64 units
  void* list_raw;
  VP_INT word1;
  VP_INT word2;
  char16_t ext[5];
  std::uint32_t start;  // 90 kHz
  std::uint32_t end;
  mw_editor_mark_t* mark;
} mw_editor_inst_t;

extern const mw_editor_ops vlta_editor;

int edtmgr_touch_dmf_entry(const char16_t* name);
int edtmgr_set_format(const char16_t* name, char16_t* out5);
int edtmgr_get_free_space(void);
int edtmgr_check_merging_files(const char16_t* first, const char16_t* other, VP_INT w1, VP_INT w2);

// The instance of an index (tests and the formats' edit operations).
mw_editor_inst_t* mw_editor_instance(int index);
void mw_editor_reset_for_test(void);
