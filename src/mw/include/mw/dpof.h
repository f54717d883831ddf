// DPOF print order: which pictures to print and how often, kept in memory by
// DMF object id and in the card's job file "MISC\AUTPRINT.MRK".
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "mw/registry.h"

extern const mw_dpof_ops vlta_dpof;

// Record of 0xbe000009: {name, quantity, type (0 standard, 1 index, or a
// type word), write flag}.
typedef struct mw_dpof_add {
  const char16_t* name;
  VP_INT quantity;
  VP_INT type;
  VP_INT write;
} mw_dpof_add_t;

int dpof_set_creator(const char* text);
int dpof_add(const char16_t* name, std::uint32_t quantity, std::uint32_t type, std::uint32_t write);
int dpof_get_quantity(const char16_t* name);
int dpof_get_total(void);
int dpof_clear(void);
void dpof_release_all(void);
void mw_dpof_reset_for_test(void);
