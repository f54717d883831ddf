// The frame call takes no memory from the heap: every allocation of this
// test program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "aacenc_module.h"
#include "codec/aac_enc.h"

namespace {
std::atomic<long> g_allocations{0};
}

// The replacements pair malloc with free; GCC, seeing the built-in new
// inlined against this delete, would take them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(AacencFrameCall, AllocatesNothing) {
  const long start = g_allocations.load();
  std::vector<int> probe(3);
  ASSERT_LT(start, g_allocations.load()) << "the counter sees allocations";
  for (const char format : {'r', 't', 'a', 'l'}) {
    aacenc_reset_statics();
    std::vector<std::uint8_t> work(AACENC_WORK_MEM_SIZE), out(AACENC_OUTPUT_SIZE);
    std::vector<std::uint32_t> pcm(1024);
    auto& c = aacenc_cfg;
    c.in_rate = 48000;
    c.in_channels = 2;
    c.bit_rate = 128000;
    c.quant_effort = 3;
    c.use_tns = 1;
    c.format = static_cast<std::uint8_t>(format);
    c.work_mem = work.data();
    c.output = out.data();
    c.input = pcm.data();
    aacenc_setup();
    ASSERT_EQ(0, aacenc_init());
    c.reconfig_request = 1;  // the 47th call re-opens
    c.bit_rate = 96000;
    std::uint32_t seed = 1;
    const long before = g_allocations.load();
    for (int f = 0; f < 60; ++f) {
      for (auto& v : pcm) v = seed = seed * 1664525u + 1013904223u;
      aacenc_encode_frame();
    }
    EXPECT_EQ(before, g_allocations.load()) << format;
    EXPECT_GT(c.frame_bits, 0u);
  }
}

}  // namespace
