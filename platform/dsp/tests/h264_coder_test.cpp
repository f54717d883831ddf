// The model's H.264 coder on several frame threads: the same pictures give
// the same bytes on every run, even with another coder busy beside it, and
// every picture comes out once, in the GOP's types; the CAVLC path keeps
// one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dspm/h264_coder.h"

namespace {

using dspm::AccessUnit;
using dspm::H264Coder;
using dspm::PicType;

constexpr int kW = 640, kH = 368, kPictures = 40;

std::vector<AccessUnit> code(int threads, bool cavlc, std::string* options) {
  dspm::H264Config c;
  c.width = kW;
  c.height = kH;
  c.M = 3;
  c.bitrate = 3000000;
  c.cavlc = cavlc;
  c.threads = threads;
  H264Coder x(c);
  EXPECT_TRUE(x.ok());
  *options = x.options();
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  std::vector<AccessUnit> out;
  std::uint32_t seed = 1;
  for (int i = 0; i < kPictures && x.ok(); ++i) {
    for (int r = 0; r < kH; ++r)
      for (int k = 0; k < kW; ++k) {
        seed = seed * 1103515245u + 12345u;
        const int block = ((k + 3 * i) / 17 + r / 13) % 2 * 90;
        y[static_cast<std::size_t>(r * kW + k)] = static_cast<std::uint8_t>((k * 3 + r * 2 + i * 5) ^ (seed >> 29) ^ block);
      }
    for (std::size_t k = 0; k < u.size(); ++k) {
      u[k] = static_cast<std::uint8_t>(128 + (k + static_cast<std::size_t>(i)) % 40);
      v[k] = static_cast<std::uint8_t>(100 + (k * 7) % 50);
    }
    x.encode(y.data(), u.data(), v.data(), i, dspm::forced_type(i, 3, 15, 2), out);
  }
  x.flush(out);
  return out;
}

TEST(H264Coder, FrameThreadsGiveTheSameBytesOnEveryRun) {
  struct Row {
    int threads;
    bool cavlc;
    const char* want;  // in the options line
  };
  for (const Row& row : {Row{4, false, " threads=4 "}, Row{4, true, " threads=1 "}, Row{1, false, " threads=1 "}}) {
    SCOPED_TRACE(std::to_string(row.threads) + (row.cavlc ? " cavlc" : ""));
    // Two runs at once, so that their threads interleave differently.
    std::vector<AccessUnit> a, b;
    std::string oa, ob;
    std::thread side([&] { a = code(row.threads, row.cavlc, &oa); });
    b = code(row.threads, row.cavlc, &ob);
    side.join();
    EXPECT_NE((" " + oa + " ").find(row.want), std::string::npos) << oa;
    EXPECT_EQ(oa, ob);
    ASSERT_EQ(a.size(), static_cast<std::size_t>(kPictures));
    ASSERT_EQ(b.size(), a.size());
    std::vector<int> seen(kPictures, 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].bytes, b[i].bytes) << "picture " << i << " in decode order";
      EXPECT_EQ(a[i].index, b[i].index);
      ASSERT_GE(a[i].index, 0);
      ASSERT_LT(a[i].index, kPictures);
      ++seen[static_cast<std::size_t>(a[i].index)];
      EXPECT_EQ(a[i].type, dspm::forced_type(a[i].index, 3, 15, 2)) << a[i].index;
    }
    for (int i = 0; i < kPictures; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << i;
  }
}

}  // namespace
