// Audio clock objects: a periodic timer on a kernel cyclic handler that
// calls its handler with the object every period. The audio services gate
// each handler's work with the object's active flag.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

struct audio_clk_obj_t;
typedef void (*audio_clk_handler_t)(audio_clk_obj_t* obj);
typedef int (*audio_clk_op_t)(audio_clk_obj_t* obj);

// Taken whole from a kernel variable-size pool (the target's record is 32
// bytes; here the three function pointers are host-sized).
struct audio_clk_obj_t {
  std::int16_t pool;
  std::int16_t cyc_id;
  std::uint32_t period;  // ms
  audio_clk_handler_t handler;
  audio_clk_op_t stop;
  audio_clk_op_t start;
  std::uint32_t active;  // 1 while the clock runs
  std::uint32_t user1;
  std::uint32_t user2;
};

// 0; -1 when the pool has no room; E_NOID (-34) when no cyclic handler is
// free (*obj = NULL, the block goes back to the pool). The clock runs and
// is active when this returns 0.
int create_audio_clk_obj(ID pool, std::uint32_t period, audio_clk_handler_t handler, audio_clk_obj_t** obj);
// Stops and deletes the cyclic handler, then frees the object. A stop or
// delete that fails keeps the object and answers the kernel's error; a pool
// that refuses the block answers -1.
int delete_audio_clk_obj(audio_clk_obj_t* obj);
