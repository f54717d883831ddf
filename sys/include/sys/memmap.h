// Memory map of the 128 MB DRAM, MMU translation tables, the kernel memory
// pools "HEAP" (cached) and "NON-HEAP" (uncached), aligned buffers and small
// shared utilities.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Kernel variable-size memory pools made by sys_services_init.
#define HEAP_MPLID 1      // "HEAP", cached
#define NONHEAP_MPLID 2   // "NON-HEAP", uncached

#define DRAM_START 0xc0000000u
#define DRAM_TOTAL 0x08000000u

// Image of this build: start, end of code and read-only data, end of the
// zeroed data (first byte after the image).
#define IMAGE_START 0xc0100000u
#define IMAGE_RO_SIZE 0x00381000u
#define IMAGE_END 0xc0a3b6f8u

// Where the image's static data keeps the translation tables.
#define MMU_TABLE_ADDR 0xc0a20000u
#define MMU_L1_ENTRIES 4096
#define MMU_L2_ENTRIES 256
#define MMU_COARSE_TABLES 54  // 0xc00..0xc34, then the vector table

typedef struct memmap_region {
  std::uint32_t start;
  std::uint32_t end;   // inclusive
  std::uint32_t size;
} memmap_region_t;

typedef struct memmap {
  memmap_region_t fios_dma;
  memmap_region_t empty1;
  memmap_region_t empty2;
  memmap_region_t rtos_app;
  memmap_region_t ramdisk;
  memmap_region_t dsp;
  memmap_region_t noncached_heap;
  memmap_region_t cached_heap;
  memmap_region_t cached_heap2;
  memmap_region_t noncached_heap2;
  std::uint32_t total;
} memmap_t;

extern memmap_t memmap;

// Kernel-init time: region table, translation tables, MMU and caches on.
void memmap_init(void);
// The first-level table (MMU_L1_ENTRIES words) and the coarse tables that
// follow it, as memmap_init built them.
const std::uint32_t* mmu_l1_table(void);
const std::uint32_t* mmu_coarse_table(int index);
// The descriptor that maps a virtual address: first-level entry or small
// page entry; 0 for a fault.
std::uint32_t mmu_lookup(std::uint32_t vaddr);
void mmu_off(void);
int mmu_enabled(void);

// Creates pool 1 over the cached heap and pool 2 over the non-cached heap.
ER sys_pools_create(void);

void print_memory_usage(const memmap_t* map);
void mpl_map_print(void);

// Aligned buffers: size + 2 x alignment bytes from pool 1 (cached != 0) or
// pool 2, never waiting. 0, or -1 with a message.
int get_align_buf(void** aligned, void** raw, std::uint32_t size, std::uint32_t alignment, int cached);
int rel_align_buf(void* raw, int cached);

// Elapsed-time measurement on the kernel clock.
void get_time_start(SYSTIM* start);
std::uint32_t get_time_end(const SYSTIM* start, SYSTIM* end);

int mem_compare_report(const void* a, const void* b, std::uint32_t length);
int mem_compare_dump(const void* src, const void* dst, std::uint32_t length);

int drive_letter_to_index(int letter);
char drive_index_to_letter(int index);
int str_find_wildcard(const char* text);
int wcs_find_wildcard(const std::uint16_t* text);
int path_basename_pos(const char* path);
int wpath_basename_pos(const std::uint16_t* path);
int path_has_no_drive(const char* path);
int wpath_has_no_drive(const std::uint16_t* path);
// Replaces every occurrence of pattern in text by replacement; the result
// holds at most min(size - 1, 255) characters. 1 when anything changed.
int str_replace_char(char* text, std::uint32_t size, const char* pattern, const char* replacement);

// Copies a ROM file to a file (UTF-16 destination path). 0; -1 no such ROM
// file (or a null argument), -2 no memory, -4 destination not opened, -5
// read or write error.
int romfs_copy_to_file(const std::uint16_t* dest, const char* rom_name);
