// The NAND flash translation layer: each media partition as an array of
// 512-byte logical sectors. The map lives in RAM and in the spares of the
// data blocks (tags and inverted sector bitmaps); stg and stg2 also keep
// snapshots of it (table chunks) so that a clean restart needs no scan.
#pragma once

#include <array>
#include <cstdint>

#include "stg_util.h"
#include "storage/nand.h"

namespace nftl {

constexpr UW kBadListCap = 1023;
constexpr int kMaxRetries = 15;
constexpr UH kUnmapped = 0xffff;
constexpr UW kMaxZones = 256;
constexpr UW kAreaBadCap = 16;

enum StepKind : UW { kInPlaceFirst = 0, kMovedFirst = 1, kWholeBlocks = 2, kInPlaceLast = 3, kMovedLast = 4 };

struct Stats {
  UW failed_steps = 0;
  UW program_errors = 0;
  UW uncorrectable = 0;
  UW failed_erases = 0;
};

using Bitmap = std::array<UW, 8>;

// The bad-block list: u32 physical data-block indices in a 4096-byte buffer,
// so that count and list fit part 2 of a table chunk.
struct BadList {
  stg::PoolArray<UW> buf;
  UW count = 0;
  UW size() const { return count; }
  const UW* begin() const { return buf.data(); }
  const UW* end() const { return buf.data() + count; }
  UW operator[](std::size_t i) const { return buf[i]; }
};

struct Part {
  // ---- cleared by init
  bool inited = false;
  UW options = 0;
  INT number = 0;
  nand_host_t* host = nullptr;
  const char* name = "";
  // table area
  bool area_ready = false;
  UW area_first = 0;
  UW area_blocks = 0;
  std::array<UW, kAreaBadCap> area_bad{};
  UW area_bad_count = 0;
  UW chunk = 0;
  UW chunks = 0;
  UW chunk_pages = 0;
  UW part1_pages = 0;
  UW part2_pages = 0;
  bool loaded = false;
  bool dirty = false;
  stg::PoolArray<UB> chunk_buf;
  // geometry
  UW page_size = 0, spare_size = 0, sectors_per_page = 0, pages_per_block = 0, sectors_per_block = 0;
  UW data_blocks = 0;
  UW logical_sectors = 0;
  UW blocks_per_plane = 0, planes = 0, blocks_per_chip = 0;
  UW copyback = 0;
  UW kind = 0;
  UW L = 0, B = 0, zones = 0;
  UW data_first = 0;
  // tables (pool 1)
  stg::PoolArray<UH> own_l2p;  // when the table area is not in use
  UH* l2p = nullptr;
  stg::PoolArray<UH> p2l;
  std::array<UW, kMaxZones> search{};
  BadList bad;
  stg::PoolArray<UB> clean;  // blocks known erased in this run
  bool read_only = false;
  Stats stats;
  // Work buffers (8-byte aligned, cached pool).
  stg::PoolArray<UB> page_buf;
  stg::PoolArray<UB> page_buf2;
  stg::PoolArray<UB> spare_buf;
  // the write step in progress
  UW kind_in_progress = 0;
  int retries = 0;
  // ---- kept across init and deinit
  ID mtx = 0;
  UW mtx_exists = 0;
};

Part& part(INT n);
// A new boot: every partition uninited (the partition mutexes stay).
void reset_all();

INT init(Part& p, UW flags);
INT deinit(Part& p);
INT lread(Part& p, void* buf, UW first, UW count);
INT lwrite(Part& p, const void* buf, UW first, UW count);
INT sync_tables(Part& p);
INT free_tables(Part& p);
INT rebuild_tables(Part& p);
INT reclaim_bad_block(Part& p, UW mask);
INT blank_partition(Part& p, UW mode);
INT test_partition(Part& p, UW passes);
INT check_unwritten(Part& p, UH* list, INT size);

}  // namespace nftl
