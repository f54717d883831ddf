// The SD block drivers' per-drive context, shared by the driver, its format
// and the card-bound wrappers.
#pragma once

#include "fatkit/prfile2.h"
#include "fsi_cache.h"
#include "kernel/itron.h"
#include "storage/sdprf.h"
#include "storage/storage.h"

namespace sdp {

struct Ctx {
  // The kit's cache areas (aligned, raw).
  void* sbuf;
  void* sbuf_raw;
  void* pdesc;
  void* pdesc_raw;
  UB mbr[512];
  UB boot[512];
  blkdrv_ops ops;
  blkdrv_bind_rec bind;
  UW disk;
  UW part;
  pf_drive_rec drv;
  pf_cache_cfg cache;
  stg::FsiCache fsi;
  sdprf_stat_t stat;
  // Two sectors for what cannot go by DMA straight to the caller's buffer.
  UB* bounce;
  void* bounce_mem;
  void* bounce_raw;
  UB bounce_static[1024];
  ID mtx;
  flusher_req_t flush_req;
};

Ctx* ctx_of(int drive);
bool card_present(int drive);
int scm_slot(int drive);
char letter(int drive);

// Heads and sectors per track of a card of a size in MB; wide: the table that
// goes on to 255 heads above 4032 MB (format without options).
struct Geometry {
  UW heads;
  UW spt;
};
inline Geometry geometry(UW mb, bool wide) {
  if (mb <= 2) return {2, 16};
  if (mb <= 16) return {2, 32};
  if (mb <= 32) return {4, 32};
  if (mb <= 128) return {8, 32};
  if (mb <= 256) return {16, 32};
  if (mb <= 504) return {16, 63};
  if (mb <= 1008) return {32, 63};
  if (mb <= 2016) return {64, 63};
  if (!wide || mb <= 4032) return {128, 63};
  return {255, 63};
}

}  // namespace sdp
