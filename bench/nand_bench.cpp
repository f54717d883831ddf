// NAND throughput: 64 MiB written and read back through nftl_api_write and
// nftl_api_read on drive A's partition (translation layer, page layer, flash
// host controller, controller and chip models), and the same bytes as raw
// page programs and reads through the page layer on erased blocks of the
// same chip, in the same run. Prints MB per wall second for each and the
// ratios translation layer / page layer.
//
// usage: nand_bench   (the chip lives in memory; no files)
#include <chrono>
#include <cstdio>
#include <vector>

#include "board/board.h"
#include "fw_harness.h"
#include "storage/nand.h"

namespace {

constexpr std::uint32_t kTotal = 64u << 20;
constexpr std::uint32_t kBlockBytes = 128u << 10;  // the built-in chip's block
constexpr UW kSectorsPerBlock = kBlockBytes / 512;
constexpr UW kRawFirst = 2000;  // erased blocks of drive A's third zone

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::vector<std::uint8_t> block(kBlockBytes);
  for (std::uint32_t i = 0; i < kBlockBytes; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  const UW blocks = kTotal / kBlockBytes;
  double write_s = 0, read_s = 0, prog_s = 0, raw_read_s = 0;
  bool ok = false;
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = 3600 * sim::kSec;
  fwh::Run r = fwh::boot(
      [&] {
        // Drive A formatted (a blank chip) and left alone by the NAND task.
        for (int t = 0; t < 60000 && nand_get_host()->part_type[0] <= 0; t += 50) dly_tsk(50);
        dly_tsk(1000);
        std::vector<std::uint8_t> back(kBlockBytes);
        auto t0 = std::chrono::steady_clock::now();
        for (UW b = 0; b < blocks; ++b)
          if (nftl_api_write(NP_STG, block.data(), b * kSectorsPerBlock, kSectorsPerBlock) != 0) return;
        write_s = seconds_since(t0);
        bool same = true;
        t0 = std::chrono::steady_clock::now();
        for (UW b = 0; b < blocks; ++b) {
          if (nftl_api_read(NP_STG, back.data(), b * kSectorsPerBlock, kSectorsPerBlock) != 0) return;
          same = same && back == block;
        }
        read_s = seconds_since(t0);
        for (UW b = 0; b < blocks; ++b)
          if (nand_erase_block(kRawFirst + b) != 0) return;
        t0 = std::chrono::steady_clock::now();
        for (UW b = 0; b < blocks; ++b)
          if (nand_prog_pages(kRawFirst + b, 0, 64, block.data(), NAND_AREA_MAIN_ECC) != 0) return;
        prog_s = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (UW b = 0; b < blocks; ++b) {
          if (nand_read_pages(kRawFirst + b, 0, 64, back.data(), NAND_AREA_MAIN_ECC) != 0) return;
          same = same && back == block;
        }
        raw_read_s = seconds_since(t0);
        ok = same;
      },
      o);
  if (!ok) {
    std::fprintf(stderr, "nand_bench: the NAND run failed (%s)\n", r.detail.c_str());
    return 1;
  }
  const double mb = kTotal / 1e6;
  std::printf("%.0f MB in %u-byte pieces each way, drive A's partition on the built-in chip\n", mb, kBlockBytes);
  std::printf("nftl_api_write: %8.1f MB/s wall (%.2f s)\n", mb / write_s, write_s);
  std::printf("nftl_api_read:  %8.1f MB/s wall (%.2f s)\n", mb / read_s, read_s);
  std::printf("page programs:  %8.1f MB/s wall (%.2f s)\n", mb / prog_s, prog_s);
  std::printf("page reads:     %8.1f MB/s wall (%.2f s)\n", mb / raw_read_s, raw_read_s);
  std::printf("ratio nftl_api_write / page programs: %.2f\n", prog_s / write_s);
  std::printf("ratio nftl_api_read / page reads: %.2f\n", raw_read_s / read_s);
  return 0;
}
