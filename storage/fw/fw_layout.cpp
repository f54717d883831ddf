// Where the firmware partitions lie on the boot device: the NAND record,
// filled with the default layout once the chip is known, and the NOR record,
// whose device words nothing fills on this board.
#include <algorithm>

#include "storage/nand.h"

UW fwprog_nand_layout[32];
UW fwprog_nor_layout[26];

INT nand_default_layout(void) {
  std::fill(std::begin(fwprog_nand_layout), std::end(fwprog_nand_layout), 0u);
  const nand_host_t* h = nand_get_host();
  if (h == nullptr) return 0;
  fwprog_nand_layout[0] = h->ctrl;
  for (int i = 0; i < 6; ++i) fwprog_nand_layout[1 + i] = h->timing[i];
  fwprog_nand_layout[7] = h->banks;
  fwprog_nand_layout[8] = h->blocks_per_chip;
  fwprog_nand_layout[9] = h->page_size;
  fwprog_nand_layout[10] = h->spare_size;
  fwprog_nand_layout[11] = h->pages_per_block;
  fwprog_nand_layout[13] = h->page_size * h->pages_per_block;
  auto pairs = nand_place_pairs(kDefaultNandSizes, fwprog_nand_layout[13]);
  for (int i = 0; i < kFwPartitions; ++i) {
    fwprog_nand_layout[14 + 2 * i] = pairs[static_cast<std::size_t>(i)].first;
    fwprog_nand_layout[15 + 2 * i] = pairs[static_cast<std::size_t>(i)].count;
  }
  return 0;
}

fw_pair_t fwprog_nand_pair(INT id) {
  if (id < 0 || id >= kFwPartitions) return fw_pair_t{};
  return fw_pair_t{fwprog_nand_layout[14 + 2 * id], fwprog_nand_layout[15 + 2 * id]};
}
