// Middleware I/O streams: the handle, the operation table every stream kind
// fills, the class command entry of class 0xb2 and the codes of the class.
//
// Users take a handle with mw_stream_ctx_get, fetch a kind's table with
// MW_STREAM_GET_OPS, call open / write / read / seek / close through it and
// give the handle back with mw_stream_ctx_release.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// Type tags that open writes into a handle.
constexpr std::uint32_t MW_STREAM_TAG_FIO = 0x01000001u;
constexpr std::uint32_t MW_STREAM_TAG_MIO = 0x01000002u;
constexpr std::uint32_t MW_STREAM_TAG_AIO = 0x01000003u;
constexpr std::uint32_t MW_STREAM_TAG_PCCAM = 0x01000004u;
constexpr std::uint32_t MW_STREAM_TAG_BIO = 0x01000005u;
constexpr std::uint32_t MW_STREAM_TAG_USBIO = 0x01000006u;  // USB IO and USB MJPEG

// The handle passed to every operation: {type tag, the kind's instance}.
typedef struct stream_context {
  std::uint32_t type;
  void* priv;
} STREAM_CONTEXT;

// Twelve operations, in this slot order. Values and results that may carry a
// pointer (parameter values, special-function arguments, get_param results)
// are pointer-sized words.
typedef struct mw_stream_ops {
  int (*init)(void);
  int (*set_param)(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t value);
  int (*get_param)(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t* result);
  int (*open)(STREAM_CONTEXT* ctx, const char16_t* name, const char16_t* mode);
  int (*close)(STREAM_CONTEXT* ctx);
  int (*read)(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst);
  int (*write)(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src);
  int (*seek)(STREAM_CONTEXT* ctx, std::int64_t offset, int origin);
  int (*geteos)(STREAM_CONTEXT* ctx);
  std::int64_t (*getpos)(STREAM_CONTEXT* ctx);
  std::int64_t (*getlength)(STREAM_CONTEXT* ctx);
  int (*func)(std::uint32_t code, std::uintptr_t arg);
} mw_stream_ops;

// p2 of MW_STREAM_SET_PARAM / MW_STREAM_GET_PARAM: {context, code, value}
// (for a get the value is a std::uintptr_t* receiving the result).
typedef struct mw_stream_param {
  STREAM_CONTEXT* ctx;
  std::uint32_t code;
  std::uintptr_t value;
} mw_stream_param_t;

// Frame description set with MW_STREAM_FRAME_INFO (value = pointer to it):
// seven words, the last three pointer-sized because they carry addresses.
typedef struct mw_stream_frame_info {
  std::uint32_t kind;    // PC camera: 0 audio, 1 skipped, 2 MJPEG video
  std::uint32_t word1;
  std::uint32_t pts;     // presentation time, 90 kHz
  std::uint32_t word3;
  std::uintptr_t start;  // frame start address (external stream: flag bits in the low byte)
  std::uintptr_t base;   // ring base of the bitstream buffer
  std::uintptr_t limit;  // ring limit of the bitstream buffer
} mw_stream_frame_info_t;

// Class command codes (cmd of mw_stream_cmd).
constexpr std::uint32_t MW_STREAM_REGISTER = 0xb2010000u;   // p1 table, *p2 (s32) = id
constexpr std::uint32_t MW_STREAM_GET_OPS = 0xb2020000u;    // p1 id, *p2 (const mw_stream_ops*) = table
constexpr std::uint32_t MW_STREAM_PUT_OPS = 0xb2030000u;    // *p1 (const mw_stream_ops*) = 0
constexpr std::uint32_t MW_STREAM_SET_PARAM = 0xb2040000u;  // p1 id, p2 mw_stream_param_t*
constexpr std::uint32_t MW_STREAM_GET_PARAM = 0xb2050000u;  // p1 id, p2 mw_stream_param_t*

// Special-function codes (func; through mw_stream_cmd: p1 id, p2 argument).
constexpr std::uint32_t MW_STREAM_WAIT_FREE = 0xb2060001u;
constexpr std::uint32_t MW_STREAM_RELEASE_MEM = 0xb2060002u;
constexpr std::uint32_t MW_STREAM_GET_ERROR = 0xb2060003u;
constexpr std::uint32_t MW_STREAM_GET_PENDING = 0xb2060004u;
constexpr std::uint32_t MW_STREAM_SET_BANK_NUM = 0xb2060005u;
constexpr std::uint32_t MW_STREAM_SET_BUF_SIZE = 0xb2060006u;
constexpr std::uint32_t MW_STREAM_SET_TASK_PRI = 0xb2060007u;
constexpr std::uint32_t MW_STREAM_GET_KIND = 0xb2060008u;
constexpr std::uint32_t MW_STREAM_WAIT_CLOSE = 0xb2060009u;
constexpr std::uint32_t MW_STREAM_SYNC_ALL = 0xb206000au;
constexpr std::uint32_t MW_STREAM_SPEED_WATCH_ON = 0xb2080000u;
constexpr std::uint32_t MW_STREAM_SPEED_WATCH_OFF = 0xb2090000u;

// Parameter codes (set_param / get_param; a null context addresses the
// kind's defaults).
constexpr std::uint32_t MW_STREAM_BUF_SIZE = 0xb2070000u;
constexpr std::uint32_t MW_STREAM_BUF_ADDR = 0xb2070001u;
constexpr std::uint32_t MW_STREAM_FRAME_INFO = 0xb2070002u;
constexpr std::uint32_t MW_STREAM_FILE_HANDLE = 0xb2070003u;
constexpr std::uint32_t MW_STREAM_BANK_NUM = 0xb2070004u;
constexpr std::uint32_t MW_STREAM_BUF_BLOCK = 0xb2070005u;
constexpr std::uint32_t MW_STREAM_SYNC_ENABLE = 0xb2070006u;
constexpr std::uint32_t MW_STREAM_SYNC_MIN_WRITE = 0xb2070007u;
constexpr std::uint32_t MW_STREAM_SYNC_WRITE_NUM = 0xb2070008u;
constexpr std::uint32_t MW_STREAM_SYNC_SIZE = 0xb2070009u;
constexpr std::uint32_t MW_STREAM_SPEED_ENABLE = 0xb207000au;
constexpr std::uint32_t MW_STREAM_SPEED_MIN_IO = 0xb207000bu;
constexpr std::uint32_t MW_STREAM_SPEED_MARGIN = 0xb207000cu;
constexpr std::uint32_t MW_STREAM_INSTANCE_NUM = 0xb207000eu;
constexpr std::uint32_t MW_STREAM_SPEED_SKIP = 0xb2070010u;
constexpr std::uint32_t MW_STREAM_SPEED_BASE = 0xb2070011u;
constexpr std::uint32_t MW_STREAM_SPEED_ALLOW_RATE = 0xb2070012u;
constexpr std::uint32_t MW_STREAM_SPEED_PERIOD = 0xb2070013u;
constexpr std::uint32_t MW_STREAM_BUF_ALIGN = 0xb2070014u;

// Results posted through the application message callback.
constexpr std::uint32_t MW_STREAM_MSG_IO_SLOW = 0x40060004u;

// The stream kinds, registered by the middleware start in the order file IO,
// memory IO, asynchronous file IO, external, PC camera, buffer IO, USB IO,
// USB MJPEG.
extern const mw_stream_ops STREAM_FIO;
extern const mw_stream_ops STREAM_MIO;
extern const mw_stream_ops STREAM_AIO;
extern const mw_stream_ops STREAM_EXTERNAL;
extern const mw_stream_ops STREAM_PCCAM;
extern const mw_stream_ops STREAM_BIO;
extern const mw_stream_ops STREAM_USBIO;
extern const mw_stream_ops STREAM_USBMJPEG;

// The class command entry (class 0xb2). p1 and p2 are pointer-sized words.
int mw_stream_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2);

// The pool of 6 handles.
constexpr int MW_STREAM_CTX_NUM = 6;
STREAM_CONTEXT* mw_stream_ctx_get(void);
int mw_stream_ctx_release(STREAM_CONTEXT* handle);

// Tests only: forget every kind's state before a new kernel run.
void mw_stream_reset_for_test(void);
