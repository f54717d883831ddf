// Boot options: the key=value words of the boot-option string that the boot
// loader hands over in its tagged parameter list.
#pragma once

#include <cstdint>

// ARM boot-tag codes of the parameter list.
#define ATAG_NONE 0x00000000u
#define ATAG_CORE 0x54410001u
#define ATAG_MEM 0x54410002u
#define ATAG_VIDEOTEXT 0x54410003u
#define ATAG_RAMDISK 0x54410004u
#define ATAG_INITRD 0x54410005u
#define ATAG_SERIAL 0x54410006u
#define ATAG_REVISION 0x54410007u
#define ATAG_VIDEOLFB 0x54410008u
#define ATAG_CMDLINE 0x54410009u
#define ATAG_INITRD2 0x54420005u
#define ATAG_ACORN 0x41000101u
#define ATAG_MEMCLK 0x41000402u

#define BOOTOPT_MAX_TEXT 1024  // option buffer, terminator included

// One key of the parsed option text (nodes live in pool "HEAP").
typedef struct bootopt_value {
  char* value;
  struct bootopt_value* next;
} bootopt_value_t;

typedef struct bootopt_key {
  char* key;
  std::int32_t nvalues;
  bootopt_value_t* values;
  struct bootopt_key* next;
} bootopt_key_t;

// Kernel-init time: copies the command line out of the parameter list whose
// address the reset entry kept.
void bootopt_copy_cmdline(void);
// The whole unparsed option text (never null).
const char* bootopt_cmdline(void);
// 1 when any occurrence of key carries value; 0 otherwise or for a null or
// empty argument.
int bootopt_has(const char* key, const char* value);
// Values of the first occurrence of key; -1 when absent or key is null/empty.
int bootopt_count(const char* key);
// n-th value (from 1) of the first occurrence of key; "" when there is none.
const char* bootopt_get(const char* key, int n);
