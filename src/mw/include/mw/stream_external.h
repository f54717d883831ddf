// The consumer side of the external stream: a module that takes the frames
// written to STREAM_EXTERNAL installs a hook.
#pragma once

#include <cstdint>

// The shared frame record handed to the hook on every write.
typedef struct mw_stream_ext_frame {
  std::uint32_t tag;         // 0x43444554
  std::uint32_t word1;       // frame description words 1, 2, 3
  std::uint32_t word2;
  std::uint32_t word3;
  std::uint32_t flags_size;  // description flag bits in the low byte, size << 8
  std::uintptr_t data;       // the written buffer
  std::uintptr_t word6;      // frame description words 6 and 7
  std::uintptr_t word7;
} mw_stream_ext_frame_t;

constexpr std::uint32_t MW_STREAM_EXT_OPEN = 1;
constexpr std::uint32_t MW_STREAM_EXT_WRITE = 2;
constexpr std::uint32_t MW_STREAM_EXT_CLOSE = 3;

typedef int (*mw_stream_ext_hook_t)(std::uint32_t op, const mw_stream_ext_frame_t* frame);
void mw_stream_external_set_hook(mw_stream_ext_hook_t hook);
