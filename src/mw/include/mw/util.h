// Middleware memory pools and shared routines: pool allocation under one pool
// identifier, free space of a drive, the root drive, UTF-16 strings and the
// middleware hook table.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/itron.h"
#include "sys/printk.h"

// Pool identifiers: 1 "HEAP" (cached), 2 "NON-HEAP", 0xffff the firmware
// HEAP (the same kernel pool 1), anything else a kernel pool id passed on
// unchanged.
constexpr int MW_MPL_HEAP = 1;
constexpr int MW_MPL_NONHEAP = 2;
constexpr int MW_MPL_FW_HEAP = 0xffff;
// raw_out value asking for a plain allocation of exactly size bytes.
inline void** const MW_MPL_NO_RAW = reinterpret_cast<void**>(static_cast<std::intptr_t>(-1));

// Holds a kernel mutex for a scope.
class MwMutexLock {
 public:
  explicit MwMutexLock(ID mtx) : mtx_(mtx) { loc_mtx(mtx_); }
  ~MwMutexLock() { unl_mtx(mtx_); }
  MwMutexLock(const MwMutexLock&) = delete;
  MwMutexLock& operator=(const MwMutexLock&) = delete;

 private:
  ID mtx_;
};

int mw_mpl_get(int pool, void** aligned_out, void** raw_out, std::uint32_t size);
int mw_mpl_rel(int pool, void* raw);
std::uint32_t mw_mpl_chk(int pool);

// Free space of a drive in KB; -1 for a bad letter.
int mw_get_free_space(int letter);
// Root drive index (0 = A), -1 when none.
int mw_get_root(void);
int mw_set_root_index(const std::uint32_t* index);
int mw_get_root_free_space(void);
// Power-on state of the root index and the hook table.
void mw_util_reset(void);

// UTF-16 strings (zero-terminated).
std::uint32_t mw_wcslen(const char16_t* s);
char16_t* mw_wcscpy(char16_t* dst, const char16_t* src);
char16_t* mw_wcscat(char16_t* dst, const char16_t* src);
char16_t* mw_wcsncpy(char16_t* dst, const char16_t* src, int n);
const char16_t* mw_wcschr(const char16_t* s, char16_t c);
const char16_t* mw_wcsrchr(const char16_t* s, char16_t c);
const char16_t* mw_wcsstr(const char16_t* s, const char16_t* sub);
int mw_wcscmp(const char16_t* a, const char16_t* b);
int mw_wcsncmp(const char16_t* a, const char16_t* b, int n);
int mw_wcsicmp(const char16_t* a, const char16_t* b);
int mw_wcsnicmp(const char16_t* a, const char16_t* b, int n);
int mw_wcsicmp_prefix(const char16_t* a, const char16_t* b);
int mw_str_to_wcs(const char* s, char16_t* dst);
int mw_wcs_to_str(const char16_t* s, char* dst);
// Leading decimal digits of s (no sign, no white space); 0 when s does not
// start with a digit, 0xffffffff when the value does not fit.
std::uint32_t mw_wcstoul(const char16_t* s);
// Tokens of s cut at each whole occurrence of delim (NULL s goes on with the
// saved position; one user at a time). The text after the last delimiter is
// the last token.
char16_t* mw_wcstok(char16_t* s, const char16_t* delim);
// Appends number in decimal: width 0 all digits, a larger width pads with
// '0' units, a smaller one keeps the last width characters. New length of
// dst, or -1.
int mw_wcscat_number(char16_t* dst, int number, int width);
// A DCF file's place in the numbering: its directory's three leading digits
// in bits 17-26 over its file number in bits 0-16 (the last four digits of
// the name before the extension, or before a companion's '_' suffix, as in
// "MOVI0001_SMALL.MP4"); 0 when the path carries none.
std::uint32_t mw_dcf_name_index(const char16_t* path);
int mw_strtoupper(const char* src, char* dst);

// JPEG quantisation tables for quality: luminance then chrominance, 64
// entries each in zig-zag order, cleaned from the data cache for the DSP.
void mw_jpeg_quality_tables(std::uint8_t* out, int quality);

// Nearest-neighbour scaler of one plane (system command 0xb0000091). Bases
// are DRAM addresses; sizes and positions in bytes. Mode 0: luma, decided
// per byte pair; 1: two interleaved components; 2: one byte per sample.
typedef struct mw_resize_rec {
  std::uint32_t src_base;
  std::uint32_t src_pitch;
  std::uint32_t src_height;
  std::uint32_t dst_base;
  std::uint32_t dst_pitch;
  std::uint32_t dst_height;
  std::uint32_t src_x;
  std::uint32_t src_y;
  std::uint32_t src_w;
  std::uint32_t src_h;
  std::uint32_t dst_x;
  std::uint32_t dst_y;
  std::uint32_t dst_w;
  std::uint32_t dst_h;
  std::uint32_t mode;
  std::uint32_t report;  // non-zero: the produced window is written back
} mw_resize_rec_t;
static_assert(sizeof(mw_resize_rec_t) == 64);
int mw_image_resize(void* record);
// Repeat counts of each of S source units for a target of T units (S > 1):
// the count list's sum is the length produced. Entries are written to
// out[0..S-1]. 0, or -1 for a bad length.
int mw_resize_steps(std::uint32_t S, std::uint32_t T, std::int32_t* out);

// Window of a picture on another display kind.
typedef struct mw_fit_window {
  std::uint8_t align;        // 1: sizes rounded up to multiples of 16
  std::uint8_t cur_kind;
  std::uint8_t target_kind;  // 2: centred vertically, else horizontally
  std::uint16_t width;
  std::uint16_t height;
  std::uint16_t x;
  std::uint16_t y;
  std::uint16_t width_copy;
  std::uint16_t height_copy;
  std::uint32_t centre_x;  // 16.16
  std::uint32_t centre_y;  // 16.16
  std::uint32_t scale_x;   // 16.16
  std::uint32_t scale_y;   // 16.16
} mw_fit_window_t;
int mw_fit_window(mw_fit_window_t* w);

// Encode size of a sensor mode: the choice by sensor mode number, the size the mode reports and the core
// clock in Hz.
void mw_sensor_encode_size(std::uint32_t mode, std::uint16_t mode_w, std::uint16_t mode_h, std::uint32_t core_hz,
                           std::uint16_t* width, std::uint16_t* height);

// The encode size of the sensor's current video mode (its window record
// from the sensor image manager, the core clock); 0, or the manager's error.
int mw_get_sensor_encode_size(std::uint16_t* width, std::uint16_t* height);
// Drives synchronised, 100 ms, then 0x40060000 to the application, or the
// chip's soft reset.
int mw_sync_drives_and_reset(void);
// Waits (10 ms polls, at most 500) while the beep plays; the second also
// releases the beep.
int mw_wait_beep_done(void);
int mw_wait_beep_done_release(void);
int mw_beep_release(void);
// The audio PLL back on the crystal between beeps: waits out a beep,
// resets the PLL mode (0) and opens the beep path again.
int mw_audio_pll_reset(void);
int mw_play_beep(std::uint32_t id);

// Words the recorder's state transitions read: three shared words and the
// frame limit (at most 16).
typedef struct mw_rec_shared {
  std::uint32_t info[3];
  std::uint32_t frame_limit;
} mw_rec_shared_t;
void mw_rec_set_shared_info(std::uint32_t a, std::uint32_t b, std::uint32_t c);
void mw_rec_set_frame_limit(std::uint32_t n);
mw_rec_shared_t mw_rec_get_shared(void);

// The HMI queue receive (blocks for the next message word) and the
// application timers (id = HMI timer slot 0-7, posting 0x000A0000 + id).
ER mw_rcv_msg(std::uint32_t* msg);
int mw_timer_create(int id, std::uint32_t period_ms);
int mw_timer_delete(int id);

// Middleware hook table: 4 slots of callback records.
typedef struct mw_hook_rec {
  void (*fn1)(VP_INT arg);
  VP_INT arg1;
  void (*fn2)(VP_INT arg);
  VP_INT arg2;
} mw_hook_rec_t;
int mw_hook_register(const mw_hook_rec_t* rec);
void mw_hook_run(int event);
// Takes the record holding `callback` out of the hook table (the first
// argument is not used): 0, or -1 when no record holds it.
int mw_timer_hook_disable(VP_INT unused, void (*callback)(VP_INT arg));

// Stores impl in the first empty slot of a registration table: the slot, or
// -1 with "<who>: impl == NULL." / "<who>: too many postproc functions.".
template <typename T, std::size_t N>
int mw_slot_register(std::array<T*, N>& slots, T* impl, const char* who) {
  if (impl == nullptr) {
    printk("%s: impl == NULL.", who);
    return -1;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (slots[i] != nullptr) continue;
    slots[i] = impl;
    return static_cast<int>(i);
  }
  printk("%s: too many postproc functions.", who);
  return -1;
}
