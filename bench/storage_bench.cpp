// Storage throughput: 256 MiB written and read back through ff_fwrite and
// ff_fread on a card image (the whole stack: file API, FAT kit, SD block
// driver, card layer, host controller and card models), against a plain
// write() and read() of the same bytes in the same pieces to a host file in
// the same directory, in the same run. The card pass runs three times: from
// host buffers, from DRAM buffers placed as the asynchronous file stream
// places its banks (the recorder's writes), and from DRAM buffers only 32-byte
// aligned. Prints MB per wall second for each and their ratios.
//
// usage: storage_bench [DIR]   (DIR: where the files go; default the
//                               system's temporary directory)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "bench_files.h"
#include "board/board.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"
#include "sys/memmap.h"

namespace {

constexpr std::uint32_t kTotal = 256u << 20;
constexpr std::uint32_t kChunk = 512u << 10;  // one bank of the asynchronous file stream
// The stream's buffer alignment as the firmware leaves it (MW_STREAM_BUF_ALIGN);
// its banks are whole multiples of it, so each bank starts on such a boundary.
constexpr std::uint32_t kBankAlign = 1024;

void post_card_event(INT slot, INT event) {
  hmi_send_msg(0x00010000u | static_cast<std::uint32_t>(slot) << 8 | static_cast<std::uint32_t>(event));
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = benchfiles::dir(argc, argv);
  std::string img = dir + "/storage_bench_card.img";
  std::string plain = dir + "/storage_bench_plain.bin";
  if (!benchfiles::fat_image("storage_bench", img, 900 * 1024)) return 1;

  std::vector<std::uint8_t> chunk(kChunk);
  for (std::uint32_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  // Host buffers (the SD driver copies them through its bounce area) and
  // buffers in DRAM, as the firmware's own callers hand over (the DMA runs
  // straight into them). A 512 KB piece crosses a 512 KB DMA window unless
  // it starts on one: from a 1024-byte boundary it goes as two commands,
  // from a 32-byte one the sector across the window goes through the bounce
  // area as a command of its own.
  struct Times {
    double write_s = 0, read_s = 0, write_cpu = 0, read_cpu = 0;
  } host, dram_bank, dram_32;
  bool ok = false;
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 3600 * sim::kSec;
  // 256 MiB through the file API from `out` and back into `back`, each pass
  // to fresh clusters of the image (fresh host pages, as for write()).
  auto card_pass = [&](const char* path, std::uint8_t* out, std::uint8_t* back, Times& t) {
    std::memcpy(out, chunk.data(), kChunk);
    benchfiles::Stopwatch t0;
    ff_file_t* f = ff_fopen(path, "w");
    std::uint32_t done = 0;
    while (f && done < kTotal && ff_fwrite(out, 1, kChunk, f) == kChunk) done += kChunk;
    if (!f || ff_fclose(f) != 0 || done != kTotal) return false;
    t.write_s = t0.wall();
    t.write_cpu = t0.cpu();
    t0 = benchfiles::Stopwatch();
    f = ff_fopen(path, "r");
    done = 0;
    bool same = true;
    while (f && done < kTotal && ff_fread(back, 1, kChunk, f) == kChunk) {
      same = same && std::memcmp(back, chunk.data(), kChunk) == 0;
      done += kChunk;
    }
    if (f) ff_fclose(f);
    t.read_s = t0.wall();
    t.read_cpu = t0.cpu();
    return same && done == kTotal;
  };
  fwh::Run r = fwh::boot(
      [&] {
        scardmgr_register_callback(post_card_event);
        std::string err;
        if (!fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) return;
        std::uint32_t code = 0;
        while (hmi_trcv_msg(&code, 30000) == E_OK && code != 0x00010301u) {
        }
        if (code != 0x00010301u) return;
        std::vector<std::uint8_t> out(kChunk), back(kChunk);
        if (!card_pass("D:\\host.bin", out.data(), back.data(), host)) return;
        auto dram_pass = [&](const char* path, std::uint32_t align, Times& t) {
          void *dout = nullptr, *dout_raw = nullptr, *dback = nullptr, *dback_raw = nullptr;
          if (get_align_buf(&dout, &dout_raw, kChunk, align, 1) != 0) return false;
          if (get_align_buf(&dback, &dback_raw, kChunk, align, 1) != 0) {
            rel_align_buf(dout_raw, 1);
            return false;
          }
          bool done = card_pass(path, static_cast<std::uint8_t*>(dout), static_cast<std::uint8_t*>(dback), t);
          rel_align_buf(dback_raw, 1);
          rel_align_buf(dout_raw, 1);
          return done;
        };
        ok = dram_pass("D:\\bank.bin", kBankAlign, dram_bank) && dram_pass("D:\\dram32.bin", 32, dram_32);
      },
      o);
  // Gone before the host pass: its dirty pages must not slow write() down.
  std::remove(img.c_str());
  if (!ok) {
    std::fprintf(stderr, "storage_bench: the card run failed (%s)\n", r.detail.c_str());
    return 1;
  }

  benchfiles::Stopwatch t0;
  int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::uint32_t done = 0; fd >= 0 && done < kTotal; done += kChunk)
    if (::write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) break;
  if (fd >= 0) ::close(fd);
  double plain_s = t0.wall(), plain_cpu = t0.cpu();
  std::vector<std::uint8_t> back(kChunk);
  t0 = benchfiles::Stopwatch();
  fd = ::open(plain.c_str(), O_RDONLY);
  std::uint32_t got = 0;
  bool same = true;
  while (fd >= 0 && got < kTotal && ::read(fd, back.data(), kChunk) == static_cast<ssize_t>(kChunk)) {
    same = same && back == chunk;
    got += kChunk;
  }
  if (fd >= 0) ::close(fd);
  double plain_read_s = t0.wall(), plain_read_cpu = t0.cpu();
  std::remove(plain.c_str());
  if (got != kTotal || !same) {
    std::fprintf(stderr, "storage_bench: the host file did not read back\n");
    return 1;
  }

  const double mb = kTotal / 1e6;
  const std::pair<const Times*, const char*> rows[] = {
      {&host, "host buffer"},
      {&dram_bank, "DRAM buffer, as the stream places its banks"},
      {&dram_32, "DRAM buffer, 32-byte aligned"},
  };
  std::printf("files in %s, %.0f MB in %u-byte pieces each way\n", dir.c_str(), mb, kChunk);
  for (const auto& [t, from] : rows) {
    std::printf("ff_fwrite: %8.1f MB/s wall (%.3f s, %.3f s CPU, %s)\n", mb / t->write_s, t->write_s, t->write_cpu,
                from);
    std::printf("ff_fread:  %8.1f MB/s wall (%.3f s, %.3f s CPU, %s)\n", mb / t->read_s, t->read_s, t->read_cpu, from);
  }
  std::printf("write():   %8.1f MB/s wall (%.3f s, %.3f s CPU, %u bytes a call)\n", mb / plain_s, plain_s, plain_cpu,
              kChunk);
  std::printf("read():    %8.1f MB/s wall (%.3f s, %.3f s CPU, %u bytes a call)\n", mb / plain_read_s, plain_read_s,
              plain_read_cpu, kChunk);
  for (const auto& [t, from] : rows) {
    std::printf("ratio ff_fwrite / write(), %s: %.2f (CPU %.2f)\n", from, plain_s / t->write_s, plain_cpu / t->write_cpu);
    std::printf("ratio ff_fread / read(), %s: %.2f (CPU %.2f)\n", from, plain_read_s / t->read_s,
                plain_read_cpu / t->read_cpu);
  }
  return 0;
}
