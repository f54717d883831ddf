// Throughput of the asynchronous file stream: 1 GiB written in 3000-byte
// pieces (a muxer's typical write) through the stream on drive D of the
// simulated board, which moves full 512 KB banks to the card in its worker
// task (file API, FAT kit, SD block driver, card layer, host controller and
// card model). Against a plain write() of the same pieces to a host file in
// the same run, in the same directory. Prints MB per wall second for each
// and the speed ratio.
//
// usage: asyncio_bench [DIR]   (DIR: where the files go; default the
//                               system's temporary directory)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_card.h"
#include "bench_files.h"
#include "board/board.h"
#include "fw_harness.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"

namespace {

constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::uint32_t kPiece = 3000;


}  // namespace

int main(int argc, char** argv) {
  std::string dir = benchfiles::dir(argc, argv);
  std::string img = dir + "/asyncio_bench_card.img";
  std::string plain = dir + "/asyncio_bench_plain.bin";
  if (!benchfiles::fat_image("asyncio_bench", img, 1200 * 1024)) return 1;

  // One pattern a little longer than a piece, so that pieces differ.
  std::vector<std::uint8_t> source(kPiece + 4093);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  auto piece_at = [&](std::uint64_t done) { return source.data() + done % 4093; };

  double stream_s = 0, stream_cpu = 0;
  std::int64_t size_on_card = -1;
  bool ok = false;
  fwh::Options o;
  o.until = 3600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        if (!benchcard::load(img)) return;
        const mw_stream_ops* ops = nullptr;
        STREAM_CONTEXT* ctx = mw_stream_ctx_get();
        if (!ctx || mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_aio, reinterpret_cast<VP_INT>(&ops)) != 0) return;
        benchfiles::Stopwatch t0;
        if (ops->open(ctx, u"D:\\BENCH.BIN", u"w") != 0) return;
        std::uint64_t done = 0;
        while (done < kTotal) {
          std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, kTotal - done));
          if (ops->write(ctx, n, piece_at(done)) != static_cast<int>(n)) break;
          done += n;
        }
        // Closing hands the tail to the worker; the file is complete once
        // the stream is free again.
        if (ops->close(ctx) != 0 || ops->func(MW_STREAM_WAIT_FREE, 0) != 0) return;
        stream_s = t0.wall();
        stream_cpu = t0.cpu();
        mw_stream_ctx_release(ctx);
        ff_stat_t st{};
        if (ff_stat(u"D:\\BENCH.BIN", &st) == 0) size_on_card = static_cast<std::int64_t>(st.size);
        ok = done == kTotal && size_on_card == static_cast<std::int64_t>(kTotal);
      },
      o);
  // Gone before the host pass: reclaiming its pages must not slow write() down.
  std::remove(img.c_str());
  if (!ok) {
    std::fprintf(stderr, "asyncio_bench: the card run failed (%s, %lld bytes on the card)\n", r.detail.c_str(),
                 static_cast<long long>(size_on_card));
    return 1;
  }

  benchfiles::Stopwatch t0;
  int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::uint64_t done = 0;
  while (fd >= 0 && done < kTotal) {
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, kTotal - done));
    if (::write(fd, piece_at(done), n) != static_cast<ssize_t>(n)) break;
    done += n;
  }
  if (fd >= 0) ::close(fd);
  double plain_s = t0.wall(), plain_cpu = t0.cpu();
  std::remove(plain.c_str());
  if (done != kTotal) {
    std::fprintf(stderr, "asyncio_bench: the host write failed\n");
    return 1;
  }

  const double mb = static_cast<double>(kTotal) / 1e6;
  std::printf("files in %s, %.0f MB in %u-byte pieces\n", dir.c_str(), mb, kPiece);
  std::printf("asyncIO stream: %8.1f MB/s wall (%.3f s, %.3f s CPU)\n", mb / stream_s, stream_s, stream_cpu);
  std::printf("write():        %8.1f MB/s wall (%.3f s, %.3f s CPU, %u bytes a call)\n", mb / plain_s, plain_s,
              plain_cpu, kPiece);
  std::printf("ratio asyncIO stream / write(): %.2f (speed; 1.00 = as fast; CPU %.2f)\n", plain_s / stream_s,
              plain_cpu / stream_cpu);
  return 0;
}
