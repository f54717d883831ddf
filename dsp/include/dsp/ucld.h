// DSP microcode loader: the task "UCLD" copies the microcode images from the
// DSP partition (or, for development, from "%c:\u_code_release" on a card)
// to their fixed DRAM addresses; the DSP boot waits for it.
#pragma once

#include <cstdint>

// Status bits.
#define UCLD_ERROR 0x00000001u
#define UCLD_MAIN_DONE 0x00000002u
#define UCLD_MORE_DONE 0x00000004u
#define UCLD_TYPE4_DONE 0x10000000u
#define UCLD_TASK_EXISTS 0x80000000u

#define UCLD_HEADER_SIZE 0x50u

int ucld_init(void);
// type 1 main images, 2 further images, 4 the type-4 mark: 0 done; -1 error
// or no task; -2 wait failed; -3 bit missing.
int wait_load_ucode_done(int type);
int ucld_poll_done(void);
// out[5]: code, memd, third, fourth, default binary.
void ucld_get_layout(std::uint32_t out[5]);
int ucld_load_from_card(int part, std::uint32_t offset);
int ucld_load_from_partition(int part, std::uint32_t offset, std::uint32_t length, std::uint32_t dest);
std::uint32_t ucld_status(void);
// Small operations (no caller yet): raise the task's priority; mark type 1,
// 2 or 4 done; query a type (the done bit, 0 while loading, -1 on error or
// without the task); delete the task once the main images are in (1, else
// 0); load part 0-3 straight from the partition; set the further-images event.
int ucld_raise_priority(int pri);
int ucld_mark_done(int type);
int ucld_query(int type);
int ucld_delete_when_done(void);
int ucld_load_part(int part);
void ucld_set_more_event(void);

// The flash the loader reads (the firmware-partition calls of the storage
// stack unless a test lends another).
typedef struct ucld_flash {
  int (*check)(int id);
  std::uint32_t (*start)(int id);
  int (*read)(void* buf, std::uint32_t addr, std::uint32_t length);
  int (*bb_scan)(int id);
} ucld_flash_t;
void ucld_set_flash(const ucld_flash_t* flash);
// Back to the start-up state (a test's fresh run).
void ucld_reset(void);
