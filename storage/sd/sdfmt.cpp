// Format of an SD card by the layout rules of the SD card file-system
// format: the file system, cluster size and boundary unit by card size, the
// partition and data area aligned to the boundary unit.
#include <cstring>

#include "ff_switch.h"
#include "sdprf_internal.h"
#include "storage/fat_format.h"
#include "storage/sdmmc.h"
#include "storage/sdprf.h"
#include "storage/sdsm.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

constexpr UW kSector = 512;
constexpr UW kBufSize = 16 * 1024;
constexpr UW kBufSectors = kBufSize / kSector;

UW ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<UW>((a + b - 1) / b); }

UH medium_of(int drive) {
  switch (drive) {
    case 0: return FAT_MEDIUM_SD;
    case 1: return FAT_MEDIUM_SD2;
    default: return FAT_MEDIUM_SDIO;
  }
}

// Writes through the drive's card-bound raw write (into the sector-media
// storage partition when the card carries one).
template <int kDrive>
INT write_cb(const UB* buf, UW sector, UW count) {
  const sd_drive_ops_t* ops = sd_drive_get_ops(kDrive);
  return ops ? ops->raw_write(buf, sector, count) : -1;
}

fat_write_cb_t write_cb_of(int drive) {
  switch (drive) {
    case 0: return write_cb<0>;
    case 1: return write_cb<1>;
    default: return write_cb<2>;
  }
}

// The SD rules' layout of a card for a FAT width and cluster size: the
// partition start and the FAT size aligned to the boundary unit.
void sd_rule_layout(UW total, UW bits, UW spc, UW bu, fat_format_params_t* p) {
  bool fat32 = bits == 32;
  UW sf = ceil_div(static_cast<std::uint64_t>(total) * bits, static_cast<std::uint64_t>(spc) * 4096u);
  UW rsc = 1, ssa = 0, nom = 0;
  bool recompute = true;
  for (int guard = 0; guard < 100000; ++guard) {
    if (recompute) {
      if (fat32) {
        rsc = (2 * sf / bu + 1) * bu - 2 * sf;
        if (rsc < 9) rsc += bu;
        ssa = rsc + 2 * sf;
      } else {
        rsc = 1;
        ssa = 33 + 2 * sf;
      }
      nom = ceil_div(ssa, bu) * bu - ssa;
      if (nom != bu) nom += bu;
    }
    if (nom + ssa >= total) break;  // a card too small for the rules: the check refuses it
    UW sf2 = ceil_div((static_cast<std::uint64_t>((total - nom - ssa) / spc) + 2) * bits, 4096u);
    if (sf2 == sf) break;
    if (sf2 < sf) {
      sf = fat32 ? sf - 1 : sf2;
      recompute = true;
    } else {
      nom += bu;
      if (fat32) {
        rsc += bu;
        ssa = rsc + 2 * sf;
      }
      recompute = false;
    }
  }
  p->first_sector = nom < total ? nom : 0;
  p->sectors = total - p->first_sector;
  p->last_sector = total - 1;
  p->reserved = rsc;
  p->sectors_per_cluster = static_cast<UH>(spc);
  p->sectors_per_fat = sf;
  p->root_entries = fat32 ? 0 : 512;
  p->fat_bits = static_cast<UH>(bits);
}

// The layout of a card formatted without options. Near the top of a size
// band the band's cluster size can give a cluster count that readers take
// for another FAT type (2048-2055 MiB: too few clusters for FAT32 at 32 KiB);
// the cluster size then moves toward a count the type allows.
void sd_layout(UW total, UW mb, fat_format_params_t* p) {
  sdp::Geometry g = sdp::geometry(mb, true);
  UW bits, spc, type;
  if (mb < 16) bits = 12, spc = 16, type = 1;
  else if (mb < 64) bits = 12, spc = 32, type = 1;
  else if (mb < 1024) bits = 16, spc = 32, type = 6;
  else if (mb < 2048) bits = 16, spc = 64, type = 6;
  else bits = 32, spc = 64, type = 11;
  UW bu;
  if (mb < 8) bu = 16;
  else if (mb < 64) bu = 32;
  else if (mb < 256) bu = 64;
  else if (mb < 2048) bu = 128;
  else bu = 8192;

  int moved = 0;  // -1 halving, +1 doubling: never turn back
  for (;;) {
    sd_rule_layout(total, bits, spc, bu, p);
    INT fit = fat_layout_fit(p);
    if (fit == FAT_FIT_FEW && spc > 1 && moved <= 0) {
      spc /= 2, moved = -1;
    } else if (fit == FAT_FIT_MANY && spc < 128 && moved >= 0) {
      spc *= 2, moved = 1;
    } else {
      break;
    }
  }
  p->heads = static_cast<UH>(g.heads);
  p->sectors_per_track = static_cast<UH>(g.spt);
  p->part_type = static_cast<UH>(type);
}

// The layout a format option string asks for.
int option_layout(UW total, UW mb, const char* param, fat_format_params_t* p) {
  sdp::Geometry g = sdp::geometry(mb, false);
  // The choice of type counts the clusters of the card's real sectors.
  p->first_sector = g.spt;
  p->last_sector = total - 1;
  if (fat_select_format(mb, param, p) != 0) return -1;
  p->heads = static_cast<UH>(g.heads);
  p->sectors_per_track = static_cast<UH>(g.spt);
  UW start = p->boot_sector ? p->boot_sector : g.spt;
  if (start >= total) return -1;
  p->first_sector = start;
  p->sectors = total - start;
  p->last_sector = total - 1;
  bool fat32 = p->fat_bits == 32;
  p->reserved = fat32 ? (p->reserved ? p->reserved : 32) : 1;
  UW root_entries = fat32 ? 0 : (p->root_entries ? p->root_entries : 256);
  p->root_entries = static_cast<UH>(root_entries);
  UW root_sectors = root_entries * 32 / kSector;
  p->sectors_per_fat = fat_size_sd(p->fat_bits, p->sectors, p->reserved, root_sectors, p->sectors_per_cluster);
  // Type and cluster size left to the size rule: a card whose count sits
  // where neither FAT width holds it at that cluster size (FAT12 counts too
  // many, FAT16's larger FATs leave too few) moves the cluster size instead,
  // one way only, as a card formatted without options does.
  const bool chosen = !std::strstr(param, "FAT") && !std::strstr(param, "fat") && !std::strstr(param, "spc");
  int moved = 0;
  while (chosen) {
    const INT fit = fat_layout_fit(p);
    UW spc = p->sectors_per_cluster;
    if (fit == FAT_FIT_MANY && spc < 128 && moved >= 0) spc *= 2, moved = 1;
    else if (fit == FAT_FIT_FEW && spc > 1 && moved <= 0) spc /= 2, moved = -1;
    else break;
    p->sectors_per_cluster = static_cast<UH>(spc);
    p->sectors_per_fat = fat_size_sd(p->fat_bits, p->sectors, p->reserved, root_sectors, spc);
  }
  return 0;
}

}  // namespace

INT sdprf_format_layout(UW total, const char* param, fat_format_params_t* p) {
  UH medium = p->medium;
  std::memset(p, 0, sizeof *p);
  p->medium = medium;
  UW mb = total / 2048;
  if (!param || param[0] == '\0') {
    sd_layout(total, mb, p);
  } else if (option_layout(total, mb, param, p) != 0) {
    return -1;
  }
  // Nothing is written for a layout readers would not take as it is meant.
  return fat_check_params(p);
}

INT sdprf_format_write(const fat_format_params_t* p, UB* buf, fat_write_cb_t write) {
  fat_build_boot_sector(p, buf);
  std::memset(buf, 0, kBufSize);
  UW end = p->first_sector + p->reserved + 2 * p->sectors_per_fat;
  if (p->fat_bits == 32) end += p->sectors_per_cluster;
  else end += static_cast<UW>(p->root_entries) * 32 / kSector;
  for (UW s = 0; s < end; s += kBufSectors) {
    UW n = end - s < kBufSectors ? end - s : kBufSectors;
    if (write(buf, s, n) < 0) return -1;
  }
  fat_build_mbr(p, buf);
  if (write(buf, 0, 1) < 0) return -1;
  if (fat_write_boot_sectors(p, write) < 0) return -1;
  fat_build_boot_sector(p, buf);
  return fat_create_fat(p, buf, write) < 0 ? -1 : 0;
}

INT sdprf_format(int drive, UW disk, const char* param) {
  (void)disk;
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  sdmmc_card_t* card = sdmmc_drive_card(drive);
  if (!host || !card || !sdp::card_present(drive) || !card->initialised) return -1;
  card->wp = static_cast<UB>(host->ops.get_ro(host, card) ? 1 : 0);
  if (card->wp) return -1;
  fat_format_params_t p;
  p.medium = medium_of(drive);
  if (sdprf_format_layout(sdprf_total_sectors(drive), param, &p) != 0) return -1;

  void* buf = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&buf, &raw, kBufSize, 8, 1) != 0) {
    printk("get_align_buf() failed for sdprf_format buffer");
    return -1;
  }
  int result = sdprf_format_write(&p, static_cast<UB*>(buf), write_cb_of(drive));
  if (rel_align_buf(raw, 1) != 0) {
    printk("rel_align_buf() failed for sdprf_format buffer");
    result = -1;
  }
  return result;
}

int sdprf2_format_drive(int drive, const char* param) {
  sdp::Ctx* c = sdp::ctx_of(drive);
  if (!c) return -1;
  if (c->drv.status & PF_DRV_ATTACHED) pf_unmount(static_cast<UB>(sdp::letter(drive)), 1);
  int r = sdprf_format(drive, c->disk, param ? param : "");
  if (r != 0) printk("pf_format failed");
  pdm_media_inserted(c->disk);
  sdprf_check_format(drive);
  return r;
}

INT sd1prf2_format_drive(const char* param) { return sdprf2_format_drive(0, param); }
INT sdioprf2_format_drive(const char* param) { return sdprf2_format_drive(2, param); }
