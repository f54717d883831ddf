// The transport-stream reading engine behind both readers: the TS reader
// (188-byte packets) and the AVCHD reader (192-byte source packets, a
// 4-byte arrival stamp before each transport packet). One engine feeds,
// seeks and scans both; the AVCHD reader adds its clip information.
#pragma once

#include <cstdint>

#include "mw/fmt.h"
#include "mw/fmt_ts.h"

namespace tsread {

// What the AVCHD reader adds to the engine: its clip information read
// after the stream's own parse, the I pictures it lists, its blocks given
// back at close.
struct ClipHooks {
  // 0, or -1 with `err` set: the clip is refused.
  int (*read)(fmt_movie_t* m, fmt_avchddemux_inst_t* clip);
  // Calls `each` with the source packet of every listed I picture in
  // stream order; false when the list cannot be read. `each` returning
  // false ends the walk.
  bool (*entries)(fmt_movie_t* m, fmt_avchddemux_inst_t* clip, bool (*each)(void* arg, std::uint32_t spn),
                  void* arg);
  void (*release)(fmt_avchddemux_inst_t* clip);
};

// One reader's identity: its names in messages, its packet layout.
struct Reader {
  int slot;            // 0 TS, 1 AVCHD
  const char* lower;   // "tsdemux"
  const char* upper;   // "TSDEMUX"
  std::uint32_t stride, lead;  // bytes a packet, bytes before its sync byte
  const ClipHooks* clip;       // nullptr for the TS reader
};

int init(const Reader& r);
int set(const Reader& r);
int get(const Reader& r);
int open(const Reader& r, ctx_format_t* ctx);
int close(const Reader& r, ctx_format_t* ctx);
int process(const Reader& r, ctx_format_t* ctx, std::uint32_t cmd, VP_INT arg, VP_INT arg2);
void reset(const Reader& r);

}  // namespace tsread
