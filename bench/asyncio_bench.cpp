// Throughput of the asynchronous file stream: 1 GiB written in 3000-byte
// pieces (a muxer's typical write) through the stream on drive D of the
// simulated board, which moves full 512 KB banks to the card in its worker
// task (file API, FAT kit, SD block driver, card layer, host controller and
// card model). Against a plain write() of the same pieces to a host file in
// the same run, in the same directory.
//
// The stream pass and the plain one alternate in rounds (which goes first
// alternates too); each round puts a freshly made card in and removes the
// image of the round before, so both passes write fresh host pages taken
// from memory the rounds before gave back (on a virtual machine memory
// touched for the first time costs far more). A first round warms up and is
// not counted. Prints MB per wall second for each (medians over the rounds)
// and the speed ratio (the median of the rounds' ratios).
//
// usage: asyncio_bench [DIR [ROUNDS]]   (DIR: where the files go; default
//                                        the system's temporary directory;
//                                        ROUNDS: counted rounds, default 5)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

using benchfiles::median;
using benchfiles::Pass;

}  // namespace

int main(int argc, char** argv) {
  std::string dir = benchfiles::dir(argc, argv);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: asyncio_bench [DIR [ROUNDS]]\n");
    return 2;
  }
  std::string img = dir + "/asyncio_bench_card.img";
  std::string plain = dir + "/asyncio_bench_plain.bin";

  // One pattern a little longer than a piece, so that pieces differ.
  std::vector<std::uint8_t> source(kPiece + 4093);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  auto piece_at = [&](std::uint64_t done) { return source.data() + done % 4093; };

  std::vector<Pass> stream_passes, plain_passes;
  std::string failed;
  // 1 GiB through the stream to a fresh file of the card in the slot.
  auto stream_pass = [&] {
    const mw_stream_ops* ops = nullptr;
    STREAM_CONTEXT* ctx = mw_stream_ctx_get();
    if (!ctx || mw_stream_cmd(MW_STREAM_GET_OPS, amp_ids.stream_aio, reinterpret_cast<VP_INT>(&ops)) != 0) {
      failed = "no stream";
      return false;
    }
    benchfiles::Stopwatch t0;
    if (ops->open(ctx, u"D:\\BENCH.BIN", u"w") != 0) {
      failed = "the stream did not open";
      return false;
    }
    std::uint64_t done = 0;
    while (done < kTotal) {
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, kTotal - done));
      if (ops->write(ctx, n, piece_at(done)) != static_cast<int>(n)) break;
      done += n;
    }
    // Closing hands the tail to the worker; the file is complete once
    // the stream is free again.
    if (ops->close(ctx) != 0 || ops->func(MW_STREAM_WAIT_FREE, 0) != 0) {
      failed = "the stream did not close";
      return false;
    }
    stream_passes.push_back({t0.wall(), t0.cpu()});
    mw_stream_ctx_release(ctx);
    ff_stat_t st{};
    std::int64_t size_on_card = ff_stat(u"D:\\BENCH.BIN", &st) == 0 ? static_cast<std::int64_t>(st.size) : -1;
    if (done != kTotal || size_on_card != static_cast<std::int64_t>(kTotal)) {
      failed = std::to_string(size_on_card) + " bytes on the card";
      return false;
    }
    return true;
  };
  // The same pieces with write() to a fresh host file, removed after.
  auto plain_pass = [&] {
    benchfiles::Stopwatch t0;
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::uint64_t done = 0;
    while (fd >= 0 && done < kTotal) {
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, kTotal - done));
      if (::write(fd, piece_at(done), n) != static_cast<ssize_t>(n)) break;
      done += n;
    }
    if (fd >= 0) ::close(fd);
    plain_passes.push_back({t0.wall(), t0.cpu()});
    std::remove(plain.c_str());
    if (done != kTotal) failed = "the host write failed";
    return done == kTotal;
  };
  fwh::Options o;
  o.until = 3600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        benchcard::settle_nand();
        for (int round = 0; round <= rounds; ++round) {
          // A fresh card in the slot, the previous one out and its image gone.
          if (round > 0 && !benchcard::remove()) {
            failed = "the card did not come out";
            return;
          }
          if (!benchfiles::fat_image("asyncio_bench", img, 1200 * 1024) || !benchcard::load(img)) {
            failed = "the card of round " + std::to_string(round) + " never became ready";
            return;
          }
          bool ok = round % 2 ? plain_pass() && stream_pass() : stream_pass() && plain_pass();
          if (!ok) return;
          if (round == 0) {
            stream_passes.clear();
            plain_passes.clear();
          }
        }
      },
      o);
  std::remove(img.c_str());
  std::remove(plain.c_str());
  if (!failed.empty() || stream_passes.size() != static_cast<std::size_t>(rounds) ||
      plain_passes.size() != static_cast<std::size_t>(rounds)) {
    std::fprintf(stderr, "asyncio_bench: the run failed (%s; %s)\n", failed.empty() ? "cut short" : failed.c_str(),
                 r.detail.c_str());
    return 1;
  }

  const double mb = static_cast<double>(kTotal) / 1e6;
  double stream_s = median(stream_passes, &Pass::wall), stream_cpu = median(stream_passes, &Pass::cpu);
  double plain_s = median(plain_passes, &Pass::wall), plain_cpu = median(plain_passes, &Pass::cpu);
  // The ratio within each round's pair: its median and spread.
  std::vector<Pass> each;
  for (int i = 0; i < rounds; ++i)
    each.push_back({plain_passes[i].wall / stream_passes[i].wall, plain_passes[i].cpu / stream_passes[i].cpu});
  double lo = median(each, &Pass::wall), hi = lo;
  for (const Pass& p : each) {
    lo = std::min(lo, p.wall);
    hi = std::max(hi, p.wall);
  }
  std::printf("files in %s, %.0f MB in %u-byte pieces, medians of %d rounds\n", dir.c_str(), mb, kPiece, rounds);
  std::printf("asyncIO stream: %8.1f MB/s wall (%.3f s, %.3f s CPU)\n", mb / stream_s, stream_s, stream_cpu);
  std::printf("write():        %8.1f MB/s wall (%.3f s, %.3f s CPU, %u bytes a call)\n", mb / plain_s, plain_s,
              plain_cpu, kPiece);
  std::printf("ratio asyncIO stream / write(): %.2f (speed; 1.00 = as fast; CPU %.2f; rounds %.2f-%.2f)\n",
              median(each, &Pass::wall), median(each, &Pass::cpu), lo, hi);
  return 0;
}
