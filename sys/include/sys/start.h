// Start-up of the main firmware: the reset entry, the kernel's static
// configuration, init_task and main_task, the module version table and the
// CPU's cache description.
#pragma once

#include <cstdint>

#include "kernel/itron.h"
#include "kernel/kit.h"

#define INIT_TASK_ID 1
#define MAIN_TASK_ID 2

// The board calls this with the boot loader's machine word and the address
// of its tagged parameter list; it returns when the run has stopped.
void reset_entry(std::uint32_t machine, std::uint32_t tags);

// Kept by the reset entry for the boot-option code.
extern std::uint32_t boot_machine_word;
extern std::uint32_t boot_tags_addr;

// The kernel's static configuration (init routines and the two tasks).
const KIT_CONFIG* sys_kit_config(void);

void pri_first_init(void);
void init_task(VP_INT exinf);
void main_task(VP_INT exinf);
void sys_layer_init(void);
void sys_services_init(void);

// Kernel-service context assertions (boot option prksys_assert=on).
extern std::uint32_t prksys_assert_enabled;

// Called by main_task after its last start step, right before it exits
// (tests and tools start their own work there); null by default.
void sys_set_start_hook(void (*fn)(void));

// Clears the state of every firmware module, as the reset code clears the
// uninitialised data area before the kernel starts.
void sys_bss_clear(void);

// ---------------------------------------------------------- version table
#define VERINFO_ROWS 11

typedef struct verinfo_row {
  const char* name;
  const char* build;       // build text
  std::uint32_t date;      // yyyymmdd
  std::uint32_t time;      // seconds since 1970-01-01 00:00 UTC
} verinfo_row_t;

typedef struct verinfo_table {
  const char* stamp;    // "user@host Wed Dec 30 12:34:56 2013"
  const char* version;  // short build label; its last two characters form the release code
  std::uint32_t rows;   // VERINFO_ROWS
  verinfo_row_t row[VERINFO_ROWS];
} verinfo_table_t;

extern verinfo_table_t verinfo_table;

void verinfo_init(void);
const char* verinfo_get_text(const char* module);
std::uint32_t verinfo_get_build(const char* module);
const char* verinfo_make_release_code(void);

// ---------------------------------------------------------- cache description
typedef struct cache_info {
  std::uint16_t implementer;
  std::uint16_t architecture;
  std::uint16_t part;
  std::uint16_t revision;
  std::uint16_t write_back;
  std::uint16_t separate;
  std::uint16_t d_size_kb;
  std::uint16_t d_assoc;
  std::uint16_t d_mult;
  std::uint16_t d_line;
  std::uint16_t i_size_kb;
  std::uint16_t i_assoc;
  std::uint16_t i_mult;
  std::uint16_t i_line;
} cache_info_t;

extern cache_info_t cache_info;

void cache_info_read(void);
void cache_info_print(void);
// Decodes a main ID and a cache type register value into the record.
void cache_info_decode(std::uint32_t main_id, std::uint32_t cache_type, cache_info_t* out);
