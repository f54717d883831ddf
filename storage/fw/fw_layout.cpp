// Where the firmware partitions lie on the boot device: the NAND record,
// filled with the default layout once the chip is known, and the NOR record,
// whose device words nothing fills on this board. Also the media layout a
// firmware file's header asks for, checked whole before anything is written.
#include <algorithm>

#include "storage/fwprog.h"
#include "storage/nand.h"
#include "sys/printk.h"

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

UW fwprog_nand_end(void) {
  UW end = 0;
  for (int i = 0; i < kFwPartitions; ++i) end += fwprog_nand_pair(i).count;
  return end;
}

namespace {
// The translation layer keeps one free-block search position per zone for
// at most this many zones; a row with table copies also saves them in one
// page of each table chunk (128 on 512-byte pages).
constexpr UW kMaxZones = 256;
UW max_zones(const nand_host_t* h, UW copies) { return copies != 0 ? std::min(kMaxZones, h->page_size / 4) : kMaxZones; }
}  // namespace

INT fwfile_media_layout(const fwfile_header_t& hd, UW first_free, nand_media_layout_t* out) {
  const nand_host_t* h = nand_get_host();
  *out = nand_media_layout_t{};
  if (h == nullptr) {
    printk("Wrong NAND partition configuration in firmfl");
    return -18;
  }
  const auto set = [&](int k, int w) { return hd.w[static_cast<std::size_t>(fwfile_header_t::kReserveSets + 4 * k + w)]; };
  const auto size = [&](int k) { return hd.w[static_cast<std::size_t>(fwfile_header_t::kMediaSizes + k)]; };
  nand_media_sizes_t s;
  s.pref = size(0);
  s.calib = size(1);
  s.raw = size(2);
  s.stg2 = size(3);
  // Reserve sets in header order: pref, calib, raw, stg, stg2 (the rows' order).
  s.pref_min = set(NP_PREF, 2);
  s.calib_min = set(NP_CALIB, 2);
  s.raw_min = set(NP_RAW, 2);
  s.stg_min = set(NP_STG, 2);
  s.stg2_min = set(NP_STG2, 2);
  for (int k = 0; k < NP_COUNT; ++k) {
    s.per[static_cast<std::size_t>(k)] = set(k, 0);
    s.res[static_cast<std::size_t>(k)] = set(k, 1);
  }
  nand_media_layout_t L = nand_layout_media(first_free, h->banks * h->blocks_per_chip, h->page_size * h->pages_per_block, s);
  bool ok = !L.out_of_space;
  for (int k = 0; k < NP_COUNT; ++k) {
    nand_layout_part_t& p = L.part[static_cast<std::size_t>(k)];
    if (p.blocks == 0) continue;
    p.copies = set(k, 3);
    // Every row the file sizes must lie in its space, keep its zones
    // countable and leave each zone a logical block beside its reserve.
    const bool owned = nand_media_owned(L, k) == p;
    ok = ok && owned && p.zones <= max_zones(h, p.copies) &&
         nand_part_geom(h, p.first, p.first + p.blocks, p.zones, p.reserve, p.copies).zones != 0;
  }
  *out = L;
  if (ok) return 0;
  printk("Wrong NAND partition configuration in firmfl");
  return -18;
}
