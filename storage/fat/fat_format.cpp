// FAT formatter: option parsing and parameter choice, the FAT size rules,
// master boot record, boot sector, FSInfo and FAT building, type detection,
// format dispatch by drive, and the two device hooks of the FAT kit.
#include "storage/fat_format.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ff_switch.h"
#include "neighbours.h"
#include "sd_calls.h"
#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"
#include "sys/memmap.h"
#include "sys/printk.h"

using stg::get16;
using stg::get32;
using stg::put16;
using stg::put32;

namespace {

constexpr UW kFatBuf = 16384;
constexpr UW kMaxFat32Clusters = 0x0ffffff5u;

UW default_reserved(const fat_format_params_t* p) {
  if (p->reserved) return p->reserved;
  return p->fat_bits == 32 ? 32 : 1;
}

UW root_entries(const fat_format_params_t* p) {
  if (p->fat_bits == 32) return 0;
  return p->root_entries ? p->root_entries : 256;
}

UW root_sectors(const fat_format_params_t* p) { return (root_entries(p) * 32 + FAT_SECTOR - 1) / FAT_SECTOR; }

bool power_of_two_spc(UW spc) { return spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0; }

// Entries a FAT of n sectors holds.
std::uint64_t fat_entries(UW bits, UW sectors) {
  switch (bits) {
    case 12: return static_cast<std::uint64_t>(sectors) * 1024 / 3;
    case 16: return static_cast<std::uint64_t>(sectors) * 256;
    default: return static_cast<std::uint64_t>(sectors) * 128;
  }
}

// The FAT type readers will see for a cluster count.
UW bits_for_clusters(std::uint64_t clusters) {
  if (clusters < 4085) return 12;
  if (clusters < 65525) return 16;
  return 32;
}

// The label bytes of the next boot sector: the configured label in upper
// case, characters a short name cannot hold replaced, padded with spaces.
void make_label(char out[FAT_LABEL_LEN], bool* set) {
  const stk_volume_label_t* v = stk_get_volume_label();
  *set = v->label_set && v->label[0] != '\0';
  const char* src = *set ? v->label : "NO NAME";
  std::size_t n = 0;
  for (; n < FAT_LABEL_LEN && src[n]; ++n) {
    unsigned char c = static_cast<unsigned char>(src[n]);
    c = static_cast<unsigned char>(std::toupper(c));
    if (c < 0x20 || std::strchr("\"*+,./:;<=>?[\\]|", c) || c == 0x7f) c = '_';
    out[n] = static_cast<char>(c);
  }
  for (; n < FAT_LABEL_LEN; ++n) out[n] = ' ';
}

struct Chs {
  UB head, sector, cyl;
};

Chs chs_of(UW s, UW heads, UW spt) {
  if (heads == 0 || spt == 0) return {0, 0, 0};
  UW cyl = s / (spt * heads);
  UW head = (s / spt) % heads;
  UW sec = s % spt + 1;
  return {static_cast<UB>(head), static_cast<UB>((sec & 0x3f) | ((cyl >> 8) & 3) << 6), static_cast<UB>(cyl)};
}

struct PoolBuf {
  VP p = nullptr;
  explicit PoolBuf(UINT size) {
    if (pget_mpl(HEAP_MPLID, size, &p) != E_OK) p = nullptr;
  }
  // false when the release fails
  bool release() {
    VP q = p;
    p = nullptr;
    return q == nullptr || rel_mpl(HEAP_MPLID, q) == E_OK;
  }
  ~PoolBuf() { release(); }
  PoolBuf(const PoolBuf&) = delete;
  PoolBuf& operator=(const PoolBuf&) = delete;
};

// Geometry of a mounted volume read from its boot sector.
struct Volume {
  UW start;        // partition start
  UW spc;
  UW reserved;
  UW nfats;
  UW fat_size;
  UW root_sectors;
  UW total;
  UW bits;
  UW fat;          // absolute first sector of the FAT copy in use
  UW data_start;   // absolute
  UW clusters;     // data clusters
};

// Reads the boot sector of a slot's volume (through the master boot record
// when sector 0 is none); 0 or -1. Width and FAT copy are the ones the kit
// mounts the volume with: a boot sector without a 16-bit FAT size is FAT32
// whatever its cluster count (mkfs.fat makes such small volumes), and a
// FAT32 volume that does not mirror its FATs uses only the active copy.
int read_volume(INT slot, UB* sec, Volume& v) {
  if (scardmgr_read_sectors(slot, sec, 0, 1) < 0) return -1;
  UW start = 0;
  if (fat_detect_type(sec) == 0) {
    if (sec[510] != 0x55 || sec[511] != 0xaa) return -1;
    start = get32(sec + 454);
    if (start == 0 || scardmgr_read_sectors(slot, sec, start, 1) < 0) return -1;
  }
  if (fat_detect_type(sec) == 0 || get16(sec + 11) != FAT_SECTOR) return -1;
  v.start = start;
  v.spc = sec[13];
  v.reserved = get16(sec + 14);
  v.nfats = sec[16];
  UW fat16 = get16(sec + 22);
  v.fat_size = fat16 ? fat16 : get32(sec + 36);
  v.root_sectors = (get16(sec + 17) * 32u + FAT_SECTOR - 1) / FAT_SECTOR;
  UW tot16 = get16(sec + 19);
  v.total = tot16 ? tot16 : get32(sec + 32);
  std::uint64_t meta = static_cast<std::uint64_t>(v.reserved) + static_cast<std::uint64_t>(v.nfats) * v.fat_size +
                       v.root_sectors;
  if (meta >= v.total || v.spc == 0 || v.nfats == 0) return -1;
  v.data_start = start + static_cast<UW>(meta);
  v.clusters = (v.total - static_cast<UW>(meta)) / v.spc;
  v.bits = fat16 == 0 ? 32 : v.clusters < 4085 ? 12 : 16;
  UW copy = 0;
  if (v.bits == 32 && (get16(sec + 40) & 0x80) != 0) {
    copy = get16(sec + 40) & 0x0f;
    if (copy >= v.nfats) return -1;
  }
  v.fat = start + v.reserved + copy * v.fat_size;
  return 0;
}

// FAT entry of a cluster, read from the FAT copy in use; 0xffffffff on error.
UW read_fat_entry(INT slot, const Volume& v, UW cluster, UB* buf2) {
  std::uint64_t byte = v.bits == 12 ? cluster + cluster / 2 : static_cast<std::uint64_t>(cluster) * (v.bits / 8);
  UW sector = v.fat + static_cast<UW>(byte / FAT_SECTOR);
  UW off = static_cast<UW>(byte % FAT_SECTOR);
  UW count = off + 4 > FAT_SECTOR ? 2 : 1;
  if (scardmgr_read_sectors(slot, buf2, sector, count) < 0) return 0xffffffffu;
  switch (v.bits) {
    case 12: {
      UW w = get16(buf2 + off);
      return (cluster & 1) ? w >> 4 : w & 0xfff;
    }
    case 16: return get16(buf2 + off);
    default: return get32(buf2 + off) & 0x0fffffffu;
  }
}

bool end_of_chain(const Volume& v, UW e) {
  switch (v.bits) {
    case 12: return e >= 0xff7;
    case 16: return e >= 0xfff7;
    default: return e >= 0x0ffffff7u;
  }
}

// Data clusters of a volume of the given sectors with the usual overhead
// (reserved sectors, two FATs, the root's sectors for FAT12/16).
std::uint64_t estimate_clusters(std::uint64_t sectors, UW bits, UW spc, UW root) {
  std::uint64_t fixed = bits == 32 ? 32 : 1 + root;
  std::uint64_t clusters = sectors / spc;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t fat_bytes = bits == 12 ? (clusters + 2) * 3 / 2 + 1 : (clusters + 2) * (bits / 8);
    std::uint64_t fat = (fat_bytes + FAT_SECTOR - 1) / FAT_SECTOR;
    std::uint64_t meta = fixed + 2 * fat;
    clusters = sectors > meta ? (sectors - meta) / spc : 0;
  }
  return clusters;
}

// Sectors per cluster for a FAT width and a medium size when no option
// gives them.
UW table_spc(UW bits, UW size_mb) {
  if (bits == 32) return size_mb < 260 ? 1 : size_mb < 8192 ? 8 : size_mb < 16384 ? 16 : size_mb < 32768 ? 32 : 64;
  if (bits == 16) {
    return size_mb < 16 ? 2 : size_mb < 128 ? 4 : size_mb < 256 ? 8 : size_mb < 512 ? 16 : size_mb < 1024 ? 32
           : size_mb < 2048 ? 64 : 128;
  }
  return 2;
}

}  // namespace

// ------------------------------------------------------------------ parameters

INT fat_select_format(UW size_mb, const char* options, fat_format_params_t* p) {
  if (!p) return -1;
  p->part_type = FAT_OPEN;
  p->sectors_per_cluster = FAT_OPEN;
  p->boot_sector = 0;
  p->reserved = 0;
  char text[128];
  stg::copy_text(text, sizeof text, options ? options : "");
  char* save = nullptr;
  for (char* w = strtok_r(text, ",", &save); w; w = strtok_r(nullptr, ",", &save)) {
    while (*w == ' ') ++w;
    std::size_t n = std::strlen(w);
    while (n > 0 && w[n - 1] == ' ') w[--n] = '\0';
    if (!std::strcmp(w, "FAT12") || !std::strcmp(w, "fat12")) {
      if (size_mb > 4) {
        printk("FAT12 can't support this disk size (%d)", static_cast<int>(size_mb));
        return -1;
      }
      p->part_type = SCM_PT_FAT12;
    } else if (!std::strcmp(w, "FAT16") || !std::strcmp(w, "fat16")) {
      if (size_mb < 4 || size_mb >= 4097) {
        printk("FAT16 can't support this disk size (%d)", static_cast<int>(size_mb));
        return -1;
      }
      p->part_type = size_mb < 32 ? SCM_PT_FAT16_SMALL : SCM_PT_FAT16;
    } else if (!std::strcmp(w, "FAT32") || !std::strcmp(w, "fat32")) {
      if (size_mb < 32) {
        printk("FAT32 can't support this disk size (%d)", static_cast<int>(size_mb));
        return -1;
      }
      p->part_type = SCM_PT_FAT32;
    } else if (!std::strcmp(w, "ll1") || !std::strcmp(w, "ll2") || !std::strcmp(w, "ll3")) {
      if (p->medium == FAT_MEDIUM_NAND1 || p->medium == FAT_MEDIUM_NAND2) {
        INT mode = w[2] - '0';
        INT part = p->medium == FAT_MEDIUM_NAND1 ? 3 : 4;
        if (nftl_api_erase_partition(part, mode) < 0) {
          printk("low level %d format failed", static_cast<int>(mode));
          return -2;
        }
      }
    } else if (!std::strncmp(w, "spc", 3)) {
      int v = n > 4 ? std::atoi(w + 4) : 0;
      printk("spc value %d ", v);
      if (power_of_two_spc(static_cast<UW>(v))) {
        p->sectors_per_cluster = static_cast<UH>(v);
      } else {
        printk("invalid SecPerClus value %d", v);
        p->sectors_per_cluster = FAT_OPEN;
      }
    } else if (!std::strncmp(w, "bs", 2)) {
      int v = n > 3 ? std::atoi(w + 3) : 0;
      printk("BootSec value %d ", v);
      p->boot_sector = v > 0 ? static_cast<UW>(v) : 0;
    }
  }
  // The partition's real sector count when the caller gives its bounds (an
  // estimate from whole MiB misses the odd sectors of a card); whole MiB and
  // a 512-entry root otherwise.
  std::uint64_t sectors = size_mb * 2048ull;
  UW root = 32;
  if (p->last_sector) {
    const std::uint64_t start = p->boot_sector ? p->boot_sector : p->first_sector;
    sectors = p->last_sector + 1ull > start ? p->last_sector + 1ull - start : 0;
    root = (p->root_entries ? p->root_entries : 256u) * 32u / FAT_SECTOR;
  }
  const bool type_open = p->part_type == FAT_OPEN;
  const bool spc_open = p->sectors_per_cluster == FAT_OPEN;
  if (type_open) {
    if (size_mb < 4) p->part_type = SCM_PT_FAT12;
    else if (size_mb < 32) p->part_type = SCM_PT_FAT16_SMALL;
    else if (size_mb < 256) p->part_type = SCM_PT_FAT16;
    else p->part_type = SCM_PT_FAT32;
  }
  p->fat_bits = p->part_type == SCM_PT_FAT12 ? 12 : (p->part_type == SCM_PT_FAT32 ? 32 : 16);
  if (spc_open) p->sectors_per_cluster = static_cast<UH>(table_spc(p->fat_bits, size_mb));
  // A type chosen by size alone whose clusters would read as another type
  // (a 4 MB medium with FAT16's small clusters) takes the type they read as.
  UW seen = bits_for_clusters(estimate_clusters(sectors, p->fat_bits, p->sectors_per_cluster, root));
  if (type_open && seen != p->fat_bits) {
    p->fat_bits = static_cast<UH>(seen);
    p->part_type = seen == 12 ? SCM_PT_FAT12 : seen == 32 ? SCM_PT_FAT32 : size_mb < 32 ? SCM_PT_FAT16_SMALL : SCM_PT_FAT16;
    if (spc_open) p->sectors_per_cluster = static_cast<UH>(table_spc(p->fat_bits, size_mb));
  }
  // Where neither width holds the count at the table's cluster size (FAT12
  // counts too many, FAT16's larger FATs leave too few), a size-chosen
  // layout moves its cluster size instead, one way only.
  for (int moved = 0; type_open && spc_open;) {
    const UW now = bits_for_clusters(estimate_clusters(sectors, p->fat_bits, p->sectors_per_cluster, root));
    if (now > p->fat_bits && p->sectors_per_cluster < 64 && moved >= 0) {
      p->sectors_per_cluster = static_cast<UH>(p->sectors_per_cluster * 2), moved = 1;
    } else if (now < p->fat_bits && p->sectors_per_cluster > 1 && moved <= 0) {
      p->sectors_per_cluster = static_cast<UH>(p->sectors_per_cluster / 2), moved = -1;
    } else {
      break;
    }
  }
  UW spc = p->sectors_per_cluster;
  if ((static_cast<std::uint64_t>(spc) << (p->fat_bits - 11)) < size_mb) {
    printk("Can't support this format for this disk size!");
    return -1;
  }
  UW max_spc;
  if (p->fat_bits == 32) {
    max_spc = size_mb <= 32 ? 0 : size_mb <= 64 ? 1 : size_mb <= 128 ? 2 : size_mb <= 256 ? 4 : size_mb <= 512 ? 8
              : size_mb <= 1024 ? 16 : size_mb <= 2048 ? 32 : size_mb <= 4096 ? 64 : 128;
  } else {
    max_spc = p->fat_bits == 16 ? 128 : 8;
  }
  if (spc > max_spc) {
    printk("Can't support this spc for this disk size!");
    return -1;
  }
  // A type whose cluster count would read as another type is refused here,
  // before anything is written.
  if (bits_for_clusters(estimate_clusters(sectors, p->fat_bits, spc, root)) != p->fat_bits) {
    printk("Can't support this format for this disk size!");
    return -1;
  }
  return 0;
}

UW fat_size_sd(UW fat_bits, UW total, UW reserved, UW root_sectors_, UW spc) {
  if (spc == 0 || total <= reserved + root_sectors_) return 0;
  UW data = total - reserved - root_sectors_;
  std::uint64_t clusters = data / spc + (fat_bits == 32 ? 3 : 2);
  UW size = (data % spc) / 2;
  UW step = spc == 1 ? 1 : spc / 2;
  UW drop = spc == 1 ? 2 : 1;
  while (fat_entries(fat_bits, size) < clusters) {
    size += step;
    clusters = clusters > drop ? clusters - drop : 0;
  }
  return size;
}

UW fat_size_nand(UW fat_bits, UW clusters, UW spc) {
  if (spc == 0) return 0;
  UW size = 1;
  UW cc = clusters;
  // The two reserved entries live in the FAT too.
  while (fat_entries(fat_bits, size) < static_cast<std::uint64_t>(cc) + 2) {
    ++size;
    if (size % spc == 0) cc = clusters - size / spc;
  }
  return size;
}

INT fat_layout_fit(const fat_format_params_t* p) {
  if (!p || (p->fat_bits != 12 && p->fat_bits != 16 && p->fat_bits != 32)) return FAT_FIT_BAD;
  UW spc = p->sectors_per_cluster;
  UW reserved = default_reserved(p);
  std::uint64_t meta = static_cast<std::uint64_t>(reserved) + 2ull * p->sectors_per_fat + root_sectors(p);
  if (!power_of_two_spc(spc) || p->sectors_per_fat == 0 || meta >= p->sectors) return FAT_FIT_BAD;
  std::uint64_t clusters = (p->sectors - meta) / spc;
  UW seen = bits_for_clusters(clusters);
  if (seen < p->fat_bits) return FAT_FIT_FEW;
  if (seen > p->fat_bits || clusters > kMaxFat32Clusters) return FAT_FIT_MANY;
  return fat_entries(p->fat_bits, p->sectors_per_fat) >= clusters + 2 ? FAT_FIT_OK : FAT_FIT_BAD;
}

INT fat_check_params(const fat_format_params_t* p) {
  if (fat_layout_fit(p) != FAT_FIT_OK) {
    printk("Can't support this format for this disk size!");
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------------ sectors

void fat_get_volume_id(char label[FAT_LABEL_LEN], UW* serial) {
  bool set = false;
  if (label) make_label(label, &set);
  if (serial) {
    UW w = stk_get_volume_label()->word;
    *serial = w ? w : FAT_DEFAULT_SERIAL;
  }
}

UB* fat_build_mbr(const fat_format_params_t* p, UB* s) {
  std::memset(s, 0, FAT_SECTOR);
  UB* e = s + 446;
  UW first = p->first_sector;
  UW last = p->sectors ? first + p->sectors - 1 : first;
  Chs a = chs_of(first, p->heads, p->sectors_per_track);
  Chs b = chs_of(last, p->heads, p->sectors_per_track);
  e[0] = 0x80;
  e[1] = a.head;
  e[2] = a.sector;
  e[3] = a.cyl;
  e[4] = static_cast<UB>(p->part_type);
  e[5] = b.head;
  e[6] = b.sector;
  e[7] = b.cyl;
  put32(e + 8, first);
  put32(e + 12, p->sectors);
  s[510] = 0x55;
  s[511] = 0xaa;
  return s;
}

UB* fat_build_boot_sector(const fat_format_params_t* p, UB* s) {
  std::memset(s, 0, FAT_SECTOR);
  const bool f32 = p->fat_bits == 32;
  s[0] = 0xeb;
  s[1] = f32 ? 0x58 : 0x3c;
  s[2] = 0x90;
  std::memcpy(s + 3, "MSWIN4.1", 8);
  put16(s + 11, FAT_SECTOR);
  s[13] = static_cast<UB>(p->sectors_per_cluster);
  put16(s + 14, default_reserved(p));
  s[16] = 2;
  put16(s + 17, root_entries(p));
  bool small = p->sectors / 2048 < 32;
  put16(s + 19, small ? p->sectors : 0);
  s[21] = 0xf8;
  put16(s + 22, f32 ? 0 : p->sectors_per_fat);
  put16(s + 24, p->sectors_per_track);
  put16(s + 26, p->heads);
  put32(s + 28, p->first_sector);
  put32(s + 32, small ? 0 : p->sectors);
  char label[FAT_LABEL_LEN];
  UW serial = 0;
  fat_get_volume_id(label, &serial);
  UB* ext;
  if (f32) {
    put32(s + 36, p->sectors_per_fat);
    put16(s + 40, 0);
    put16(s + 42, 0);
    put32(s + 44, 2);
    put16(s + 48, 1);
    put16(s + 50, 6);
    ext = s + 64;
  } else {
    ext = s + 36;
  }
  ext[0] = 0x80;
  ext[2] = 0x29;
  put32(ext + 3, serial);
  std::memcpy(ext + 7, label, FAT_LABEL_LEN);
  std::memcpy(ext + 18, f32 ? "FAT32   " : (p->fat_bits == 12 ? "FAT12   " : "FAT16   "), 8);
  s[510] = 0x55;
  s[511] = 0xaa;
  if (!f32) printk("vnm set to %.11s", label);
  return s;
}

UB* fat_build_fsinfo(UB* s) {
  std::memset(s, 0, FAT_SECTOR);
  put32(s, 0x41615252u);
  put32(s + 484, 0x61417272u);
  put32(s + 488, 0xffffffffu);
  put32(s + 492, 0);
  s[510] = 0x55;
  s[511] = 0xaa;
  return s;
}

INT fat_write_boot_sectors(const fat_format_params_t* p, fat_write_cb_t write) {
  if (!p || !write || fat_check_params(p) != 0) return -1;
  UB s[FAT_SECTOR];
  const UW first = p->first_sector;
  fat_build_boot_sector(p, s);
  if (INT r = write(s, first, 1); r < 0) return r;
  if (p->fat_bits != 32) return 0;
  if (INT r = write(s, first + 6, 1); r < 0) return r;
  // A fresh volume's free count is exact: every cluster but the root's
  // (cluster 2) is free, and the search for free ones starts after it.
  fat_build_fsinfo(s);
  const std::uint64_t meta = static_cast<std::uint64_t>(default_reserved(p)) + 2ull * p->sectors_per_fat;
  put32(s + 488, static_cast<UW>((p->sectors - meta) / p->sectors_per_cluster - 1));
  put32(s + 492, 3);
  if (INT r = write(s, first + 1, 1); r < 0) return r;
  if (INT r = write(s, first + 7, 1); r < 0) return r;
  std::memset(s, 0, sizeof s);
  s[510] = 0x55;
  s[511] = 0xaa;
  if (INT r = write(s, first + 2, 1); r < 0) return r;
  return write(s, first + 8, 1);
}

INT fat_create_fat(const fat_format_params_t* p, const UB* boot, fat_write_cb_t write) {
  if (!p || !boot || !write || fat_check_params(p) != 0) return -1;
  PoolBuf buf(kFatBuf);
  if (!buf.p) {
    printk("get_mpl() failed for create_fat buffer");
    return -1;
  }
  auto* b = static_cast<UB*>(buf.p);
  const UW reserved = default_reserved(p);
  const UW spf = p->sectors_per_fat;
  const UW step = kFatBuf / FAT_SECTOR;  // 32 sectors
  INT result = 0;
  auto zero_run = [&](UW from, UW count) -> INT {
    std::memset(b, 0, kFatBuf);
    for (UW done = 0; done < count;) {
      UW n = count - done < step ? count - done : step;
      if (INT r = write(b, from + done, n); r < 0) return r;
      done += n;
    }
    return 0;
  };
  for (UW i = 0; i < 2 && result == 0; ++i) {
    UW start = p->first_sector + reserved + i * spf;
    std::memset(b, 0, kFatBuf);
    b[0] = boot[21];
    b[1] = 0xff;
    b[2] = 0xff;
    if (p->fat_bits == 32) {
      b[3] = 0x0f;
      put32(b + 4, 0x0fffffffu);
      put32(b + 8, 0x0fffffffu);
    } else if (p->fat_bits == 16) {
      b[3] = 0xff;
    }
    if (INT r = write(b, start, 1); r < 0) {
      result = r;
      break;
    }
    result = zero_run(start + 1, spf - 1);
  }
  // The root directory starts empty; it carries the label when one is set.
  if (result == 0) {
    UW root = p->first_sector + reserved + 2 * spf;
    UW count = p->fat_bits == 32 ? p->sectors_per_cluster : root_sectors(p);
    result = zero_run(root, count);
    char label[FAT_LABEL_LEN];
    bool set = false;
    make_label(label, &set);
    if (result == 0 && set) {
      std::memset(b, 0, FAT_SECTOR);
      std::memcpy(b, label, FAT_LABEL_LEN);
      b[11] = 0x08;
      pf_sys_date_t d{};
      pf_sys_time_t t{};
      ff_get_datetime_cb(&d, &t);
      UW fdate = d.year >= 1980 ? ((d.year - 1980u) << 9 | d.month << 5 | d.day) : (1u << 5 | 1u);
      UW ftime = t.hour << 11 | t.min << 5 | t.sec / 2;
      put16(b + 22, ftime);
      put16(b + 24, fdate);
      if (INT r = write(b, root, 1); r < 0) result = r;
    }
  }
  if (!buf.release()) {
    printk("rel_mpl() failed for create_fat buffer");
    return -1;
  }
  return result;
}

INT fat_detect_type(const UB* s) {
  if (!s || s[510] != 0x55 || s[511] != 0xaa) return 0;
  UW bps = get16(s + 11);
  UW spc = s[13];
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return 0;
  if (!power_of_two_spc(spc) || bps * spc > 65536) return 0;
  UW reserved = get16(s + 14);
  UW nfats = s[16];
  UW fat16 = get16(s + 22);
  UW fatsz = fat16 ? fat16 : get32(s + 36);
  UW tot16 = get16(s + 19);
  UW total = tot16 ? tot16 : get32(s + 32);
  UW root = (get16(s + 17) * 32u + bps - 1) / bps;
  std::uint64_t meta = static_cast<std::uint64_t>(nfats) * fatsz + reserved + root;
  if (reserved == 0 || nfats == 0 || fatsz == 0 || meta >= total) return 0;
  // No 16-bit FAT size makes a FAT32 boot sector whatever the cluster count
  // (as the file system kit mounts it); otherwise the count decides.
  if (fat16 == 0) return SCM_PT_FAT32;
  UW clusters = static_cast<UW>((total - meta) / spc);
  if (clusters < 4085) return SCM_PT_FAT12;
  if (clusters >= 65525) return SCM_PT_FAT32;
  return SCM_PT_FAT16;
}

// ------------------------------------------------------------------ by drive

namespace {

// The device cache of a slot is off while its drive is formatted.
class CacheOff {
 public:
  explicit CacheOff(INT slot) : slot_(slot), was_on_(scardmgr_dev_cache_state(slot) > 0) {
    if (was_on_) scardmgr_set_dev_cache(slot_, 0);
  }
  ~CacheOff() {
    if (was_on_ && scardmgr_set_dev_cache(slot_, 2) != 0) printk("fsi_cache_set failed");
  }
  CacheOff(const CacheOff&) = delete;
  CacheOff& operator=(const CacheOff&) = delete;

 private:
  INT slot_;
  bool was_on_;
};

}  // namespace

INT fat_format_drive(INT letter, const char* options) {
  int l = (letter >= 'a' && letter <= 'z') ? letter - 32 : letter;
  if (l < 'A' || l > 'Z') return -1;
  INT slot = l - 'A';
  CacheOff cache(slot);
  INT r = 0;
  switch (l) {
    case 'A':
      r = flprf_format_cmd(0, options);
      if (r < 0) printk("flprf2_format_drive failed");
      break;
    case 'D':
      r = sd1prf2_format_drive(options);
      if (r < 0) printk("sd1prf2_format_drive failed");
      break;
    case 'G':
      r = flprf_format_cmd(1, options);
      if (r < 0) printk("fl2prf2_format_drive failed");
      break;
    case 'L':
      r = sdioprf2_format_drive(options);
      if (r < 0) printk("sdioprf2_format_drive failed");
      break;
    default: break;
  }
  if (r < 0) return r;
  scardmgr_status_t st{};
  if (scardmgr_get_status(slot, &st) != 0) {
    printk("Can't get card status, skip enable fsi/fsi_cache");
    return r;
  }
  // The new volume is mounted at once (the driver unmounted the old one);
  // the format itself wrote FSInfo with the exact free count.
  if (r == 0 && l != 'A' + SCM_SLOT_NAND && l != 'A' + SCM_SLOT_NAND2) {
    scardmgr_mount(slot);
  } else if (st.part_type == SCM_PT_FAT32 || st.part_type == SCM_PT_FAT32_LBA) {
    if (pf_setupfsi(static_cast<UB>('a' + slot), scardmgr_get_slot_flag(slot) ? 5 : 10) < 0)
      printk("pf_setupfsi failed");
  }
  return r;
}

INT fat_format_by_kit(INT letter, const char* options) {
  int l = (letter >= 'a' && letter <= 'z') ? letter - 32 : letter;
  if (l < 'A' || l > 'Z') return -1;
  INT slot = l - 'A';
  CacheOff cache(slot);
  INT r = pf_format(static_cast<UB>(l), options ? options : "");
  switch (l) {
    case 'A': flprf_media_change(0); break;
    case 'G': flprf_media_change(1); break;
    case 'D': sdprf_card_event(0); break;
    case 'L': sdprf_card_event(2); break;
    default: break;
  }
  return r;
}

INT fat_check_format_slot(INT slot) {
  switch (slot) {
    case SCM_SLOT_NAND: return flprf_probe_type(0);
    case SCM_SLOT_SD: return sdprf_check_format(0);
    case SCM_SLOT_NAND2: return flprf_probe_type(1);
    case SCM_SLOT_SDIO: return sdprf_check_format(2);
    default: return 0;
  }
}

// ------------------------------------------------------------------ kit hooks

INT fat_zero_clusters(INT slot, UW first, UW count) {
  UB sec[2 * FAT_SECTOR];
  Volume v{};
  if (read_volume(slot, sec, v) != 0) return -1;
  // The largest buffer that can be had, from one cluster down.
  UW bytes = v.spc * FAT_SECTOR;
  VP buf = nullptr;
  while (bytes >= FAT_SECTOR && pget_mpl(HEAP_MPLID, bytes, &buf) != E_OK) {
    buf = nullptr;
    bytes /= 2;
  }
  if (!buf) return -1;
  std::memset(buf, 0, bytes);
  const UW per = bytes / FAT_SECTOR;
  INT result = 0;
  UW c = first;
  for (UW i = 0; i < count && result == 0; ++i) {
    // Clusters outside the volume are never written.
    if (c < 2 || c >= v.clusters + 2) {
      result = -1;
      break;
    }
    UW at = v.data_start + (c - 2) * v.spc;
    for (UW done = 0; done < v.spc && result == 0; done += per) {
      UW n = v.spc - done < per ? v.spc - done : per;
      if (scardmgr_write_sectors(slot, static_cast<UB*>(buf), at + done, n) < 0) result = -1;
    }
    if (i + 1 == count) break;
    UW next = read_fat_entry(slot, v, c, sec);
    if (next == 0xffffffffu) result = -1;
    else if (end_of_chain(v, next)) break;
    c = next;
  }
  rel_mpl(HEAP_MPLID, buf);
  return result;
}

INT fat32_count_free(INT slot, UW sectors_per_read) {
  scardmgr_status_t st{};
  if (scardmgr_get_status(slot, &st) != 0 || (st.part_type != SCM_PT_FAT32 && st.part_type != SCM_PT_FAT32_LBA))
    return -2;
  UW n = sectors_per_read ? sectors_per_read : 256;
  VP buf = nullptr;
  while (n >= 1 && pget_mpl(HEAP_MPLID, n * FAT_SECTOR, &buf) != E_OK) {
    buf = nullptr;
    if (sectors_per_read) break;
    n /= 2;
  }
  if (!buf) return -3;
  auto* b = static_cast<UB*>(buf);
  Volume v{};
  INT result;
  if (read_volume(slot, b, v) != 0 || v.bits != 32) {
    result = -3;
  } else {
    // Entries 2 .. clusters + 1 describe the data clusters.
    const std::uint64_t end = static_cast<std::uint64_t>(v.clusters) + 2;
    std::uint64_t entry = 0;
    UW free_count = 0;
    UW sector = v.fat;
    result = 0;
    while (entry < end) {
      std::uint64_t left = (end - entry + 127) / 128;
      UW take = left < n ? static_cast<UW>(left) : n;
      if (scardmgr_read_sectors(slot, b, sector, take) < 0) {
        printk("Device pread fail");
        result = -3;
        break;
      }
      for (UW k = 0; k < take * 128 && entry < end; ++k, ++entry)
        if (entry >= 2 && (get32(b + 4 * k) & 0x0fffffffu) == 0) ++free_count;
      sector += take;
    }
    if (result == 0) {
      if (free_count > v.clusters) {
        printk("get free space ERR");
        free_count = v.clusters;
      }
      result = static_cast<INT>(free_count);
    }
  }
  rel_mpl(HEAP_MPLID, buf);
  return result;
}
