// Index stores: where a muxer keeps its sample index outside the movie file
// while recording, so that the movie can be repaired after a power cut.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// The handle passed to every operation: {reserved, the store's instance}.
typedef struct index_context {
  std::uint32_t reserved;
  void* priv;
} INDEX_CONTEXT;

struct mw_index_ops {
  int (*init)(void);
  int (*set)(INDEX_CONTEXT* h, std::uint32_t code, VP_INT value);
  int (*get)(INDEX_CONTEXT* h, std::uint32_t code, VP_INT* result);
  int (*open)(INDEX_CONTEXT* h, const char16_t* name, std::int32_t size_hint);  // bytes available or 0
  int (*close)(INDEX_CONTEXT* h);
  int (*read)(INDEX_CONTEXT* h, std::uint32_t offset, std::uint32_t size, void* buf);
  int (*write)(INDEX_CONTEXT* h, std::uint32_t offset, std::uint32_t size, const void* buf);
  int (*seek)(INDEX_CONTEXT* h);
  int (*func)(std::uint32_t code, VP_INT p1, VP_INT p2);
};

// p2 of 0xb4000004 / 0xb4000005: {handle, code, value or result pointer}.
typedef struct mw_index_param {
  INDEX_CONTEXT* h;
  std::uint32_t code;
  VP_INT value;
} mw_index_param_t;

constexpr int MW_INDEX_CTX_NUM = 4;
INDEX_CONTEXT* mw_index_ctx_get(void);
int mw_index_ctx_release(INDEX_CONTEXT* h);

// `func` code: lets go of handle p1's instance but keeps what it holds for
// the recovery (the temporary index closes its IDX file without removing it).
// 0, or -1 when the handle has no instance of the store.
constexpr std::uint32_t MW_INDEX_RELEASE_KEEP = 0xb4000009u;
// The recovery check's answer (0xb4000006) while a recording holds the
// store: its header says "recording" because the movie is being written,
// not because a power cut left it open. Neither repair nor clean it.
constexpr int MW_INDEX_CHECK_BUSY = -2;

// The two stores of this system.
extern const mw_index_ops idx_temp_ops;  // pre-sized IDX file beside the movie
extern const mw_index_ops idx_raw_ops;   // two regions of the raw flash partition

// Header of an index region (first sector).
constexpr std::uint32_t IDX_STATE_RECORDING = 0x00020001u;
constexpr std::uint32_t IDX_IDENT = 0x12345678u;
void mw_index_reset_for_test(void);  // the stores and the context pool
void mw_index_ctx_reset_for_test(void);
