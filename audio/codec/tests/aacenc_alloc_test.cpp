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
  struct Case {
    std::uint32_t mode, bit_rate, new_rate;
    char format;
  };
  // AAC-LC in every format; HE-AAC with SBR and with PS, each re-opened.
  const Case cases[] = {{0, 128000, 96000, 'r'}, {0, 128000, 96000, 't'}, {0, 128000, 96000, 'a'},
                        {0, 128000, 96000, 'l'}, {1, 64000, 48000, 't'},  {3, 40000, 24000, 'l'}};
  for (const Case& k : cases) {
    aacenc_reset_statics();
    const std::size_t pairs = k.mode == 0 ? 1024 : 2048;
    std::vector<std::uint8_t> work(AACENC_WORK_MEM_SIZE), out(AACENC_OUTPUT_SIZE);
    std::vector<std::uint32_t> pcm(pairs);
    auto& c = aacenc_cfg;
    c.in_rate = 48000;
    c.in_channels = 2;
    c.bit_rate = k.bit_rate;
    c.quant_effort = 3;
    c.use_tns = 1;
    c.mode = k.mode;
    c.format = static_cast<std::uint8_t>(k.format);
    c.work_mem = work.data();
    c.output = out.data();
    c.input = pcm.data();
    aacenc_setup();
    ASSERT_EQ(0, aacenc_init()) << k.mode;
    c.reconfig_request = 1;  // the 47th call re-opens
    c.bit_rate = k.new_rate;
    std::uint32_t seed = 1;
    const long before = g_allocations.load();
    for (int f = 0; f < 60; ++f) {
      for (auto& v : pcm) v = seed = seed * 1664525u + 1013904223u;
      aacenc_encode_frame();
    }
    EXPECT_EQ(before, g_allocations.load()) << k.format << " mode " << k.mode;
    EXPECT_GT(c.frame_bits, 0u);
  }
}

}  // namespace
