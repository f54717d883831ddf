// Storage throughput: 256 MiB written and read back through ff_fwrite and
// ff_fread on a card image (the whole stack: file API, FAT kit, SD block
// driver, card layer, host controller and card models), against a plain
// write() and read() of the same bytes in the same pieces to a host file in
// the same directory. The card pass runs from host buffers, from DRAM
// buffers placed as the asynchronous file stream places its banks (the
// recorder's writes), and from DRAM buffers only 32-byte aligned.
//
// A single pass takes about a tenth of a second, and the host's page cache
// stalls now and then, and a pass's place in a round changes its time; so
// each card pass has a plain pass of the same kind right beside it (which of
// the two goes first alternates), the ratio is taken within each pair, and
// the figures are the medians over the rounds. Each round puts a freshly
// made card in and removes the image of the round before, so every pass
// writes fresh host pages taken from memory the rounds before gave back (on
// a virtual machine memory touched for the first time costs far more); a
// first round warms up and is not counted. Prints MB per wall second for
// each and their ratios.
//
// usage: storage_bench [DIR [ROUNDS]]   (DIR: where the files go; default
//                                        the system's temporary directory;
//                                        ROUNDS: counted rounds, default 5)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_card.h"
#include "bench_files.h"
#include "board/board.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"
#include "sys/memmap.h"

namespace {

using benchfiles::median;
using benchfiles::Pass;

constexpr std::uint32_t kTotal = 256u << 20;
constexpr std::uint32_t kChunk = 512u << 10;  // one bank of the asynchronous file stream
// The stream's buffer alignment as the firmware leaves it (MW_STREAM_BUF_ALIGN);
// its banks are whole multiples of it, so each bank starts on such a boundary.
constexpr std::uint32_t kBankAlign = 1024;

void post_card_event(INT slot, INT event) {
  hmi_send_msg(0x00010000u | static_cast<std::uint32_t>(slot) << 8 | static_cast<std::uint32_t>(event));
}

// One kind of card pass over the rounds, and the plain passes made beside
// each of them: writes and reads.
struct Series {
  std::vector<Pass> write, read, plain_write, plain_read;
};

// write() of the pieces to a fresh host file.
bool plain_write(const std::string& path, const std::vector<std::uint8_t>& chunk, std::vector<Pass>& out) {
  benchfiles::Stopwatch t0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::uint32_t done = 0;
  while (fd >= 0 && done < kTotal && ::write(fd, chunk.data(), kChunk) == static_cast<ssize_t>(kChunk)) done += kChunk;
  if (fd >= 0) ::close(fd);
  out.push_back({t0.wall(), t0.cpu()});
  return done == kTotal;
}

// read() of it back, compared; the file is removed after (its pages must
// not weigh on the next pass).
bool plain_read(const std::string& path, const std::vector<std::uint8_t>& chunk, std::vector<Pass>& out) {
  std::vector<std::uint8_t> back(kChunk);
  benchfiles::Stopwatch t0;
  int fd = ::open(path.c_str(), O_RDONLY);
  std::uint32_t got = 0;
  bool same = true;
  while (fd >= 0 && got < kTotal && ::read(fd, back.data(), kChunk) == static_cast<ssize_t>(kChunk)) {
    same = same && back == chunk;
    got += kChunk;
  }
  if (fd >= 0) ::close(fd);
  out.push_back({t0.wall(), t0.cpu()});
  std::remove(path.c_str());
  return got == kTotal && same;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = benchfiles::dir(argc, argv);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: storage_bench [DIR [ROUNDS]]\n");
    return 2;
  }
  std::string img = dir + "/storage_bench_card.img";
  std::string plain = dir + "/storage_bench_plain.bin";

  std::vector<std::uint8_t> chunk(kChunk);
  for (std::uint32_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  // Host buffers (the SD driver copies them through its bounce area) and
  // buffers in DRAM, as the firmware's own callers hand over (the DMA runs
  // straight into them). A 512 KB piece crosses a 512 KB DMA window unless
  // it starts on one: from a 1024-byte boundary it goes as two commands,
  // from a 32-byte one the sector across the window goes through the bounce
  // area as a command of its own.
  Series host, dram_bank, dram_32;
  std::string failed;
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 3600 * sim::kSec;
  // 256 MiB through the file API from `out` into a fresh file (fresh
  // clusters of the image: fresh host pages, as for write()) and back into
  // `back`, each beside a plain pass of the same kind; which of the two
  // goes first alternates.
  auto passes = [&](const std::string& path, std::uint8_t* out, std::uint8_t* back, Series& s, bool plain_first) {
    std::memcpy(out, chunk.data(), kChunk);
    auto card_write = [&] {
      benchfiles::Stopwatch t0;
      ff_file_t* f = ff_fopen(path.c_str(), "w");
      std::uint32_t done = 0;
      while (f && done < kTotal && ff_fwrite(out, 1, kChunk, f) == kChunk) done += kChunk;
      if (!f || ff_fclose(f) != 0 || done != kTotal) return false;
      s.write.push_back({t0.wall(), t0.cpu()});
      return true;
    };
    auto card_read = [&] {
      benchfiles::Stopwatch t0;
      ff_file_t* f = ff_fopen(path.c_str(), "r");
      std::uint32_t done = 0;
      bool same = true;
      while (f && done < kTotal && ff_fread(back, 1, kChunk, f) == kChunk) {
        same = same && std::memcmp(back, chunk.data(), kChunk) == 0;
        done += kChunk;
      }
      if (f) ff_fclose(f);
      s.read.push_back({t0.wall(), t0.cpu()});
      return same && done == kTotal;
    };
    if (plain_first)
      return plain_write(plain, chunk, s.plain_write) && card_write() && plain_read(plain, chunk, s.plain_read) &&
             card_read();
    return card_write() && plain_write(plain, chunk, s.plain_write) && card_read() &&
           plain_read(plain, chunk, s.plain_read);
  };
  auto dram_passes = [&](const std::string& path, std::uint32_t align, Series& s, bool plain_first) {
    void *dout = nullptr, *dout_raw = nullptr, *dback = nullptr, *dback_raw = nullptr;
    if (get_align_buf(&dout, &dout_raw, kChunk, align, 1) != 0) return false;
    if (get_align_buf(&dback, &dback_raw, kChunk, align, 1) != 0) {
      rel_align_buf(dout_raw, 1);
      return false;
    }
    bool done = passes(path, static_cast<std::uint8_t*>(dout), static_cast<std::uint8_t*>(dback), s, plain_first);
    rel_align_buf(dback_raw, 1);
    rel_align_buf(dout_raw, 1);
    return done;
  };
  fwh::Run r = fwh::boot(
      [&] {
        benchcard::settle_nand();
        scardmgr_register_callback(post_card_event);
        auto wait_for = [](std::uint32_t want) {
          std::uint32_t code = 0;
          while (hmi_trcv_msg(&code, 30000) == E_OK && code != want) {
          }
          return code == want;
        };
        // A fresh FAT32 card in the slot, the previous one out and its image gone.
        auto fresh_card = [&](int round) {
          if (round > 0) {
            fwh::board().cards().remove();
            if (!wait_for(0x00010302u)) return false;
          }
          std::string err;
          if (!benchfiles::fat_image("storage_bench", img, 900 * 1024) ||
              !fwh::board().cards().load(img, board::CardKind::Sdhc, &err))
            return false;
          return wait_for(0x00010301u);
        };
        std::vector<std::uint8_t> out(kChunk), back(kChunk);
        for (int round = 0; round <= rounds; ++round) {
          std::string n = std::to_string(round);
          if (!fresh_card(round)) {
            failed = "the card of round " + n + " never became ready";
            return;
          }
          bool odd = round % 2;
          if (!passes("D:\\host" + n + ".bin", out.data(), back.data(), host, odd) ||
              !dram_passes("D:\\bank" + n + ".bin", kBankAlign, dram_bank, !odd) ||
              !dram_passes("D:\\dram32_" + n + ".bin", 32, dram_32, odd)) {
            failed = "round " + n + " failed";
            return;
          }
          if (round == 0)
            for (Series* s : {&host, &dram_bank, &dram_32}) *s = Series{};
        }
      },
      o);
  std::remove(img.c_str());
  std::remove(plain.c_str());
  if (!failed.empty() || dram_32.plain_read.size() != static_cast<std::size_t>(rounds)) {
    std::fprintf(stderr, "storage_bench: the run failed (%s; %s)\n", failed.empty() ? "cut short" : failed.c_str(),
                 r.detail.c_str());
    return 1;
  }

  const double mb = kTotal / 1e6;
  const std::pair<const Series*, const char*> rows[] = {
      {&host, "host buffer"},
      {&dram_bank, "DRAM buffer, as the stream places its banks"},
      {&dram_32, "DRAM buffer, 32-byte aligned"},
  };
  std::printf("files in %s, %.0f MB in %u-byte pieces each way, medians of %d rounds\n", dir.c_str(), mb, kChunk,
              rounds);
  auto line = [&](const char* what, const std::vector<Pass>& v, const char* from) {
    double w = median(v, &Pass::wall);
    std::printf("%-10s %8.1f MB/s wall (%.3f s, %.3f s CPU, %s)\n", what, mb / w, w, median(v, &Pass::cpu), from);
  };
  for (const auto& [s, from] : rows) {
    line("ff_fwrite:", s->write, from);
    line("write():", s->plain_write, "beside it, 524288 bytes a call");
    line("ff_fread:", s->read, from);
    line("read():", s->plain_read, "beside it, 524288 bytes a call");
  }
  // The median of the ratios of the pairs, and their spread.
  auto ratio = [&](const char* what, const char* from, const std::vector<Pass>& card, const std::vector<Pass>& base) {
    std::vector<double> each, cpu;
    for (std::size_t i = 0; i < card.size(); ++i) {
      each.push_back(base[i].wall / card[i].wall);
      cpu.push_back(base[i].cpu / card[i].cpu);
    }
    std::sort(each.begin(), each.end());
    std::printf("ratio %s, %s: %.2f (CPU %.2f; pairs %.2f-%.2f)\n", what, from, median(each), median(cpu),
                each.front(), each.back());
  };
  for (const auto& [s, from] : rows) {
    ratio("ff_fwrite / write()", from, s->write, s->plain_write);
    ratio("ff_fread / read()", from, s->read, s->plain_read);
  }
  return 0;
}
