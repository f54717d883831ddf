// Transfer statistics of the block drivers (SD and NAND): bytes, time and
// the request-size histogram of sdprf_stat_t.
#pragma once

#include "stg_util.h"
#include "storage/sdprf.h"

namespace stg {

// Bucket i counts requests of n sectors, the smallest i with 2^i >= n; larger
// ones go to the last bucket.
inline unsigned hist_bucket(UW n) {
  for (unsigned i = 0; i < SDPRF_HIST; ++i)
    if ((1u << i) >= n) return i;
  return SDPRF_HIST - 1;
}

// Adds one finished transfer of `sectors` begun at start_ms (when on).
inline void count_transfer(sdprf_stat_t* st, bool write, UW sectors, UW start_ms) {
  if (!st->on) return;
  UW ms = now_ms() - start_ms;
  std::uint64_t bytes = static_cast<std::uint64_t>(sectors) * 512u;
  if (write) {
    st->bytes_written += bytes;
    st->write_ms += ms;
    ++st->write_hist[hist_bucket(sectors)];
  } else {
    st->bytes_read += bytes;
    st->read_ms += ms;
    ++st->read_hist[hist_bucket(sectors)];
  }
}

}  // namespace stg
