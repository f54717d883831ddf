// Firmware update from a card file: the objects of both object-store
// instances are copied into backup files on the file's drive, the file is
// programmed, and the media partitions whose layout the new firmware
// changes are checked, erased and rebuilt before anything is lost; the
// objects of a moved instance are written back and the backups deleted.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "neighbours.h"
#include "storage/ff.h"
#include "fw_buf.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/stk_media.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

using fwbuf::AlignedBuf;

constexpr UW kBootNand = 1u;
constexpr UW kBootNor = 2u;
constexpr UW kBootSm = 0xf0u;
constexpr int kInstances = 2;
constexpr int kObjects = 5;
constexpr UW kDataAt = 512;
constexpr std::array<const char*, kInstances> kInstanceName = {"nvd-pref", "nvd-calib"};
constexpr std::array<const char*, NP_COUNT> kMediaName = {"mp-pref", "mp-calib", "mp-raw", "mp-stg", "mp-stg2"};
constexpr const char* kPre = "firmware program pre-process";
constexpr const char* kPost = "firmware program post-process";

// The object store as the update sees it (the object-store API by default).
fwupd_store_ops_t g_default{nvd_api_init, nvd_api_release, nvd_api_load, nvd_api_save,
                            [](INT inst, UB* info) { nvd_api_get_info(inst, reinterpret_cast<struct nvd_info*>(info)); }};
const fwupd_store_ops_t* g_store = &g_default;

// One instance's part of the backup descriptor (72 bytes in the file).
struct InstanceBlock {
  UW count = 0;
  UW saved = 0;
  std::array<UW, kObjects> offset{};
  std::array<UW, kObjects> size{};
  std::array<char, 16> name{};
  UW total = 0;
  UW largest = 0;
};

// The backup descriptor (184 bytes at the start of each backup file).
struct Desc {
  static constexpr std::size_t kSize = 184;
  std::array<char, 32> path{};
  std::array<UB, NP_COUNT> changed{};
  UB keep = 0;
  std::array<InstanceBlock, kInstances> inst{};

  // NUL-padded, not terminated at 32.
  void set_path(const char* src) {
    path.fill(0);
    std::memcpy(path.data(), src, strnlen(src, path.size()));
  }

  void encode(UB* p) const {
    std::memset(p, 0, kSize);
    std::memcpy(p, path.data(), path.size());
    std::memcpy(p + 32, changed.data(), changed.size());
    p[37] = keep;
    for (int i = 0; i < kInstances; ++i) {
      UB* b = p + 40 + 72 * i;
      const InstanceBlock& k = inst[static_cast<std::size_t>(i)];
      flash_le::put32(b, k.count);
      flash_le::put32(b + 4, k.saved);
      for (int j = 0; j < kObjects; ++j) {
        flash_le::put32(b + 8 + 4 * j, k.offset[static_cast<std::size_t>(j)]);
        flash_le::put32(b + 28 + 4 * j, k.size[static_cast<std::size_t>(j)]);
      }
      std::memcpy(b + 48, k.name.data(), k.name.size());
      flash_le::put32(b + 64, k.total);
      flash_le::put32(b + 68, k.largest);
    }
  }
  // One instance's block as a backup file holds it.
  static InstanceBlock decode_instance(const UB* p, int i) {
    const UB* b = p + 40 + 72 * i;
    InstanceBlock k;
    k.count = flash_le::get32(b);
    k.saved = flash_le::get32(b + 4);
    for (int j = 0; j < kObjects; ++j) {
      k.offset[static_cast<std::size_t>(j)] = flash_le::get32(b + 8 + 4 * j);
      k.size[static_cast<std::size_t>(j)] = flash_le::get32(b + 28 + 4 * j);
    }
    std::memcpy(k.name.data(), b + 48, k.name.size());
    k.name.back() = '\0';  // a file name from the card is always terminated here
    k.total = flash_le::get32(b + 64);
    k.largest = flash_le::get32(b + 68);
    return k;
  }
};


// The update's hold on drives A and G for its whole run: a first boot with
// the file on the card starts it while the storage task still formats the
// blank drives, and stopping the partitions under that format breaks both.
// That format takes seconds (about 13 on the board's chip); the wait leaves
// room for far larger chips.
constexpr TMO kMediaWaitMs = 180000;

class MediaHold {
 public:
  MediaHold() : r_(stk_nand_media_claim(kMediaWaitMs)) {
    if (r_ != E_OK) printk("firmware update: drives A and G still busy (%d), nothing programmed", static_cast<int>(r_));
  }
  ~MediaHold() {
    if (r_ == E_OK) stk_nand_media_release();
  }
  MediaHold(const MediaHold&) = delete;
  MediaHold& operator=(const MediaHold&) = delete;
  ER result() const { return r_; }

 private:
  ER r_;
};

// Paths of this module are 8-bit: the calling task works in 8-bit mode for
// the duration of the update.
class EightBitMode {
 public:
  EightBitMode() : old_(ff_get_task_mode()) { ff_set_own_task_mode(FF_MODE_8BIT); }
  ~EightBitMode() { ff_set_own_task_mode(old_); }
  EightBitMode(const EightBitMode&) = delete;
  EightBitMode& operator=(const EightBitMode&) = delete;

 private:
  int old_;
};

// "%c:\\nvd_%d.bin" of a drive and an instance (0 or 1).
void backup_name(std::array<char, 16>& out, char letter, int i) {
  out.fill(0);
  const char text[] = {letter, ':', '\\', 'n', 'v', 'd', '_', static_cast<char>('0' + i), '.', 'b', 'i', 'n'};
  std::memcpy(out.data(), text, sizeof text);
}

char drive_letter(const char* path) {
  if (path[0] != '\0' && path[1] == ':') return static_cast<char>(path[0] & ~0x20);
  return static_cast<char>('A' + ff_get_cur_drive());
}

// Closes the file; a failed close is the result unless one came before.
INT close_file(ff_file_t* f, INT r) {
  if (ff_fclose(f) != 0) {
    printk("fclose failed");
    if (r == 0) r = -17;
  }
  return r;
}

INT backup_instance(Desc& d, int i, char letter) {
  const char* iname = kInstanceName[static_cast<std::size_t>(i)];
  InstanceBlock& k = d.inst[static_cast<std::size_t>(i)];
  k = InstanceBlock{};
  // An instance that cannot start has no summary: its objects are unknown,
  // not absent, and must not go unsaved.
  if (g_store->init(i) < 0) {
    printk("%s backup failed", iname);
    return -17;
  }
  std::array<UB, 96> info{};
  g_store->get_info(i, info.data());
  k.count = std::min<UW>(flash_le::get32(info.data() + 4), kObjects);
  backup_name(k.name, letter, i);
  d.keep = 0;
  for (UW j = 0; j < k.count; ++j) {
    k.offset[j] = k.total;
    k.size[j] = flash_le::get32(info.data() + 16 + 16 * j);
    k.total += k.size[j];
    k.largest = std::max(k.largest, k.size[j]);
  }
  INT r = 0;
  ff_dev_info_t dev{};
  if (ff_getdev(letter, &dev) != 0) {
    printk("ff_getdev failed");
    r = -17;
  } else if (dev.free_clusters * dev.sectors_per_cluster * dev.bytes_per_sector < k.total) {
    printk("not enough space in %c to backup pref and calib data", letter);
    r = -17;
  }
  if (r == 0) {
    AlignedBuf buf(k.largest, true);
    ff_file_t* f = buf.ok() ? ff_fopen(k.name.data(), "w") : nullptr;
    if (!buf.ok()) {
      r = -17;
    } else if (!f) {
      printk("fopen '%s' failed", k.name.data());
      r = -17;
    } else {
      // The descriptor's place is written now and again at the end, so
      // that the object data always starts at 512 in a file of known bytes.
      std::array<UB, kDataAt> head{};
      d.encode(head.data());
      if (ff_fwrite(head.data(), 1, kDataAt, f) != kDataAt) r = -17;
      for (UW j = 0; r == 0 && j < k.count; ++j) {
        if (k.size[j] == 0) continue;
        if (g_store->load(i, static_cast<INT>(j), buf.data()) < 0) {
          r = -17;
          break;
        }
        ++k.saved;
        printk("%s object %d load", iname, static_cast<int>(j));
        const std::uint32_t n = ff_fwrite(buf.data(), 1, k.size[j], f);
        if (n != k.size[j]) {
          printk("ff_fwrite only (%d) but should be (%d)", static_cast<int>(n), static_cast<int>(k.size[j]));
          r = -17;
        }
      }
      if (r == 0 && ff_fseek(f, 0, 0) != 0) r = -18;
      if (r == 0) {
        d.encode(head.data());
        const std::uint32_t n = ff_fwrite(head.data(), 1, Desc::kSize, f);
        if (n != Desc::kSize) {
          printk("ff_fwrite only (%d) but should be (%d)", static_cast<int>(n), static_cast<int>(Desc::kSize));
          r = -17;
        }
      }
      r = close_file(f, r);
    }
  }
  if (r < 0) {
    printk("%s backup failed", iname);
    return r;
  }
  printk(k.saved ? "%s backup success" : "%s no object load", iname);
  return 0;
}

INT backup(Desc& d, const char* path) {
  const UW flags = get_boot_config();
  if (!((flags & kBootNand) || ((flags & kBootSm) && !(flags & kBootNor)))) return -1;
  const char letter = drive_letter(path);
  for (int i = 0; i < kInstances; ++i)
    if (INT r = backup_instance(d, i, letter); r < 0) return r;
  return 0;
}

INT restore_instance(const Desc& d, int i) {
  const char* iname = kInstanceName[static_cast<std::size_t>(i)];
  const InstanceBlock& k = d.inst[static_cast<std::size_t>(i)];
  if (k.saved == 0) {
    printk("%s no object save", iname);
    return 0;
  }
  ff_stat_t st{};
  if (ff_stat(k.name.data(), &st) != 0 || st.size != static_cast<std::uint64_t>(kDataAt) + k.total) return -18;
  AlignedBuf buf(k.largest, true);
  if (!buf.ok()) return -18;
  ff_file_t* f = ff_fopen(k.name.data(), "r");
  if (!f) {
    printk("fopen '%s' failed", k.name.data());
    return -18;
  }
  INT r = ff_fseek(f, kDataAt, 0) == 0 ? 0 : -18;
  for (UW j = 0; r == 0 && j < std::min<UW>(k.count, kObjects); ++j) {
    if (k.size[j] == 0) continue;
    if (k.size[j] > k.largest) {
      r = -18;
      break;
    }
    const std::uint32_t n = ff_fread(buf.data(), 1, k.size[j], f);
    if (n != k.size[j]) {
      printk("ff_fread only (%d) but should be (%d)", static_cast<int>(n), static_cast<int>(k.size[j]));
      r = -18;
    } else if (g_store->save(i, static_cast<INT>(j), buf.data(), k.size[j]) < 0) {
      r = -18;
    } else {
      printk("%s object %d save", iname, static_cast<int>(j));
    }
  }
  if (ff_fclose(f) != 0) {
    printk("fclose failed");
    if (r == 0) r = -18;
  }
  if (r == 0) printk("%s restore success", iname);
  return r;
}

void delete_backups(const Desc& d) {
  if (d.keep) return;
  for (const InstanceBlock& k : d.inst)
    if (k.name[0] != '\0' && ff_remove(k.name.data()) != 0) printk("remove %s failed", k.name.data());
}

bool read_header(ff_file_t* f, fwfile_header_t* hd) {
  std::array<UB, fwfile_header_t::kSize> raw{};
  if (ff_fseek(f, 0, 0) != 0 || ff_fread(raw.data(), 1, raw.size(), f) != raw.size()) return false;
  *hd = fwfile_header_t::decode(raw.data());
  return true;
}

// Stops a running media partition; false when the stop failed.
bool stop_media(int r) {
  if (nftl_api_is_init(r) && nftl_api_deinit(r) != 0) {
    printk("%s nftl_api_deinit fail", kMediaName[static_cast<std::size_t>(r)]);
    return false;
  }
  return true;
}

INT post_process_nand(Desc& d, ff_file_t* f) {
  nand_host_t* h = nand_get_host();
  if (h == nullptr || !h->known) {
    printk("nand dev/host is NULL");
    return -18;
  }
  fwfile_header_t hd;
  if (!read_header(f, &hd)) return -18;
  nand_media_layout_t L;
  // Refused: nothing is stopped or erased, the partitions in use and the backups stay.
  if (fwfile_media_layout(hd, fwprog_nand_end(), &L) < 0) return -18;
  for (int r = 0; r < NP_COUNT; ++r)
    d.changed[static_cast<std::size_t>(r)] = L.part[static_cast<std::size_t>(r)] == h->layout[r] ? 0 : 1;
  bool failed = false;
  for (int r = 0; r < NP_COUNT; ++r) failed = !stop_media(r) || failed;
  for (int i = 0; i < kInstances; ++i) {
    if (g_store->release(i) < 0) {
      printk("%s nvd_deinit fail", kInstanceName[static_cast<std::size_t>(i)]);
      failed = true;
    }
  }
  for (int r = 0; r < NP_COUNT; ++r) h->layout[r] = L.part[static_cast<std::size_t>(r)];
  nand_setup_all_parts(h, h->layout);
  for (int r = 0; r < NP_COUNT; ++r) {
    if (h->layout[r].blocks == 0 || !d.changed[static_cast<std::size_t>(r)]) continue;
    printk("%s erase partition!", kMediaName[static_cast<std::size_t>(r)]);
    if (nftl_api_erase_partition(r, 1) != 0) {
      printk("%s nftl_api_erase_partition fail", kMediaName[static_cast<std::size_t>(r)]);
      failed = true;
    }
  }
  for (int r = 0; r < NP_COUNT; ++r) {
    if (h->layout[r].blocks == 0) continue;
    if (nftl_api_is_init(r)) nftl_api_deinit(r);
    if (nftl_api_init(r, r > NP_RAW ? 1 : 0) < 0) {
      printk("%s nftl_api_init fail", kMediaName[static_cast<std::size_t>(r)]);
      failed = true;
      continue;
    }
    if ((r == NP_STG || r == NP_STG2) && d.changed[static_cast<std::size_t>(r)]) {
      const char letter = r == NP_STG ? 'a' : 'g';
      if (ff_format(letter, "") == 0) {
        printk("format %c success", letter);
      } else {
        printk("format %c fail in flprog_post_process", letter);
        failed = true;
      }
    }
  }
  for (int i = 0; i < kInstances; ++i) {
    if (g_store->init(i) < 0) {
      printk("%s nvd_init fail", kInstanceName[static_cast<std::size_t>(i)]);
      failed = true;
    }
  }
  if (failed) return -18;
  INT r = 0;
  for (int i = 0; i < kInstances; ++i) {
    if (!d.changed[static_cast<std::size_t>(i == 0 ? NP_PREF : NP_CALIB)]) continue;
    r = restore_instance(d, i);
    if (r < 0) {
      printk("%s restore failed", kInstanceName[static_cast<std::size_t>(i)]);
      return -18;
    }
  }
  delete_backups(d);
  return r;
}

INT post_process(Desc& d, ff_file_t* f) {
  const UW flags = get_boot_config();
  if (flags & kBootNand) return post_process_nand(d, f);
  if ((flags & kBootSm) && !(flags & kBootNor)) {
    fwfile_header_t hd;
    if (!read_header(f, &hd)) return -18;
    delete_backups(d);  // the media layout never changes on a card
    return 0;
  }
  return -1;
}

INT run_program(Desc& d, const char* path, UW size, fwprog_progress_cb cb, void* arg, bool post) {
  ff_file_t* f = ff_fopen(path, "r");
  if (!f) {
    printk("%s: fopen failed", path);
    return -1;
  }
  INT r = program_firmware_file(f, size, cb, arg);
  if (r < 0) {
    printk("%s: firmware program failed", path);
  } else if (post) {
    printk("%s", kPost);
    r = post_process(d, f);
    printk(r < 0 ? "%s failure" : "%s success", kPost);
  }
  if (ff_fclose(f) != 0) {
    printk("%s: fclose failed", path);
    return -1;
  }
  return r;
}

// Checks the path and stats the file; the ff_stat result on failure.
INT stat_file(const char* path, UW* size) {
  ff_stat_t st{};
  const int r = path ? ff_stat(path, &st) : -1;
  if (r != 0) {
    printk("can't stat firmware file(%s)", path ? path : "");
    return r;
  }
  *size = static_cast<UW>(std::min<std::uint64_t>(st.size, 0xffffffffu));
  return 0;
}

}  // namespace

void fwupd_set_store(const fwupd_store_ops_t* ops) { g_store = ops ? ops : &g_default; }

void fwupd_yield_media(UW fw_end) {
  nand_host_t* h = nand_get_host();
  if (h == nullptr) return;
  for (int r = 0; r < NP_COUNT; ++r) {
    if (h->layout[r].blocks == 0 || h->layout[r].first >= fw_end) continue;
    if ((r == NP_PREF || r == NP_CALIB) && g_store->release(r) < 0)
      printk("%s nvd_deinit fail", kInstanceName[static_cast<std::size_t>(r)]);
    stop_media(r);
    h->geom[r] = nftl_part_geom_t{};
  }
}

INT fw_update_from_file(const char* path, fwprog_progress_cb cb, void* arg) {
  EightBitMode mode;
  UW size = 0;
  if (INT r = stat_file(path, &size)) return r;
  MediaHold hold;
  if (hold.result() != E_OK) return hold.result();
  Desc d;
  d.set_path(path);
  printk("%s", kPre);
  const INT b = backup(d, path);
  printk(b < 0 ? "%s failure\n" : "%s success\n", kPre);
  if (b < 0) return b;
  return run_program(d, path, size, cb, arg, true);
}

INT fw_update_program_only(const char* path, fwprog_progress_cb cb, void* arg) {
  EightBitMode mode;
  UW size = 0;
  if (INT r = stat_file(path, &size)) return r;
  MediaHold hold;
  if (hold.result() != E_OK) return hold.result();
  Desc d;
  return run_program(d, path, size, cb, arg, false);
}

INT fw_update_backup_only(const char* path) {
  EightBitMode mode;
  if (!path) return -1;
  Desc d;
  d.set_path(path);
  printk("%s", kPre);
  const INT b = backup(d, path);
  printk(b < 0 ? "%s failure\n" : "%s success\n", kPre);
  return b;
}

INT fw_update_restore_only(const char* path) {
  EightBitMode mode;
  if (!path) return -1;
  MediaHold hold;
  if (hold.result() != E_OK) return hold.result();
  Desc d;
  d.set_path(path);
  const char letter = drive_letter(path);
  for (int i = 0; i < kInstances; ++i) {
    std::array<char, 16> name{};
    backup_name(name, letter, i);
    ff_file_t* f = ff_fopen(name.data(), "r");
    std::array<UB, Desc::kSize> raw{};
    if (!f || ff_fread(raw.data(), 1, raw.size(), f) != raw.size()) {
      if (f) ff_fclose(f);
      printk("fopen '%s' failed", name.data());
      return -18;
    }
    ff_fclose(f);
    d.inst[static_cast<std::size_t>(i)] = Desc::decode_instance(raw.data(), i);
  }
  d.keep = 1;
  ff_file_t* f = ff_fopen(path, "r");
  if (!f) {
    printk("%s: fopen failed", path);
    return -1;
  }
  printk("%s", kPost);
  INT r = post_process(d, f);
  printk(r < 0 ? "%s failure" : "%s success", kPost);
  ff_fclose(f);
  return r;
}
