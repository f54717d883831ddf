// The object store. Each instance keeps a meta-data record (header, five
// object records, one chain entry per sector) in the first sectors of its
// partition and the objects in chains of 512-byte sectors behind it.
//
// A change is always written into free sectors first and becomes visible
// only when the meta-data that names it is written, so a power cut leaves
// every object as it was before or after the save. A failed media access
// re-reads the meta-data (the medium still holds the last completed state);
// the partition is erased only when the meta-data read back is invalid.
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "nvd_internal.h"
#include "stg_util.h"
#include "storage/ff.h"
#include "storage/nand.h"
#include "storage/sdsm.h"
#include "sys/crc32.h"
#include "sys/printk.h"

namespace nvd {

namespace {

constexpr UW kSector = 512;
constexpr int kReadTries = 3;
constexpr std::array<const char*, NVD_INSTANCES> kNames = {"nvd-pref", "nvd-calib"};

std::array<Store, NVD_INSTANCES> g_stores{};

// The translation layer's partitions through their locked entry points.
const media_part_ops_t kNftlOps = {
    nftl_api_is_init,
    [](int part, UW arg) { return nftl_api_init(part, static_cast<INT>(arg)); },
    nftl_api_get_sectors,
    nftl_api_read,
    nftl_api_write,
    [](int part, UW arg) { return nftl_api_erase_partition(part, static_cast<INT>(arg)); },
};

UW sectors_for(UW bytes) { return (bytes + kSector - 1) / kSector; }
UW meta_bytes(UW n) { return NVD_META_HEADER + 4 * n; }

// Everything but the instance number and the lock.
void clear(Store& s) {
  const INT id = s.id;
  const ID mtx = s.mtx;
  const UW used = s.mtx_used;
  s = Store{};
  s.id = id;
  s.mtx = mtx;
  s.mtx_used = used;
}

void empty_meta(Store& s) {
  s.magic = NVD_MAGIC + (static_cast<UW>(s.id) << 24);
  s.reserved = 0;
  s.meta_size = meta_bytes(s.sectors);
  for (auto& o : s.obj) o = nvd_obj_rec_t{};
  s.meta_first = 0;
  s.meta_count = sectors_for(s.meta_size);
  s.free_count = s.sectors - s.meta_count;
  s.crc = 0;
  std::fill(s.chain.begin(), s.chain.end(), NVD_CHAIN_FREE);
  for (UW i = 0; i < s.meta_count; ++i) s.chain[i] = NVD_CHAIN_META;
}

void encode(const Store& s, std::vector<UB>& buf) {
  std::fill(buf.begin(), buf.end(), 0);
  UB* b = buf.data();
  stg::put32(b + 0, s.magic);
  stg::put32(b + 4, s.reserved);
  stg::put32(b + 8, s.meta_size);
  for (std::size_t i = 0; i < NVD_OBJECTS; ++i) {
    UB* o = b + 12 + 16 * i;
    stg::put32(o + 0, s.obj[i].size);
    stg::put32(o + 4, s.obj[i].first);
    stg::put32(o + 8, s.obj[i].count);
    stg::put32(o + 12, s.obj[i].crc);
  }
  stg::put32(b + 92, s.meta_first);
  stg::put32(b + 96, s.meta_count);
  stg::put32(b + 100, s.free_count);
  stg::put32(b + 104, 0);
  for (UW i = 0; i < s.sectors; ++i) stg::put32(b + NVD_META_HEADER + 4 * i, s.chain[i]);
  stg::put32(b + 104, crc32_calc(b, s.meta_size));
}

// The chains of a meta-data image whose CRC matched: every object's chain
// stays inside the partition, has its record's length, ends with the end
// mark and shares no sector; the free count is the number of free entries.
bool chains_consistent(const Store& s, const std::vector<UW>& chain, const std::array<nvd_obj_rec_t, NVD_OBJECTS>& obj,
                       UW free_count) {
  const UW n = s.sectors;
  std::vector<UB> owned(n, 0);
  UW free_seen = 0;
  for (UW i = 0; i < n; ++i) {
    const bool meta = i < s.meta_count;
    if ((chain[i] == NVD_CHAIN_META) != meta) return false;
    if (chain[i] == NVD_CHAIN_FREE) ++free_seen;
    else if (!meta && chain[i] != NVD_CHAIN_END && (chain[i] < s.meta_count || chain[i] >= n)) return false;
  }
  if (free_seen != free_count) return false;
  UW used = 0;
  for (const nvd_obj_rec_t& o : obj) {
    if (o.size == 0) {
      if (o.first != 0 || o.count != 0) return false;
      continue;
    }
    if (o.count != sectors_for(o.size)) return false;
    UW at = o.first;
    for (UW k = 0; k < o.count; ++k) {
      if (at < s.meta_count || at >= n || owned[at] || chain[at] == NVD_CHAIN_FREE) return false;
      owned[at] = 1;
      const UW next = chain[at];
      if (k + 1 == o.count) {
        if (next != NVD_CHAIN_END) return false;
      } else {
        if (next == NVD_CHAIN_END) return false;
        at = next;
      }
    }
    used += o.count;
  }
  // No sector is taken without an object naming it.
  return used + free_seen + s.meta_count == n;
}

bool decode_valid(Store& s, const std::vector<UB>& buf) {
  const UB* b = buf.data();
  if (stg::get32(b + 0) != s.magic || stg::get32(b + 4) != 0 || stg::get32(b + 8) != s.meta_size ||
      stg::get32(b + 92) != 0 || stg::get32(b + 96) != s.meta_count)
    return false;
  std::vector<UB> copy(buf.begin(), buf.begin() + s.meta_size);
  const UW stored_crc = stg::get32(b + 104);
  stg::put32(copy.data() + 104, 0);
  if (crc32_calc(copy.data(), s.meta_size) != stored_crc) return false;
  std::array<nvd_obj_rec_t, NVD_OBJECTS> obj{};
  for (std::size_t i = 0; i < NVD_OBJECTS; ++i) {
    const UB* o = b + 12 + 16 * i;
    obj[i] = nvd_obj_rec_t{stg::get32(o), stg::get32(o + 4), stg::get32(o + 8), stg::get32(o + 12)};
  }
  std::vector<UW> chain(s.sectors);
  for (UW i = 0; i < s.sectors; ++i) chain[i] = stg::get32(b + NVD_META_HEADER + 4 * i);
  const UW free_count = stg::get32(b + 100);
  if (!chains_consistent(s, chain, obj, free_count)) return false;
  s.obj = obj;
  s.chain = std::move(chain);
  s.free_count = free_count;
  s.crc = stored_crc;
  return true;
}

INT erase_partition(Store& s) { return s.ops->erase(s.part, s.erase_arg) < 0 ? NVD_ER_ERASE : 0; }

INT read_meta_image(Store& s, std::vector<UB>& buf) {
  std::fill(buf.begin(), buf.end(), 0);
  INT r = -1;
  for (int t = 0; t < kReadTries && r < 0; ++t) r = s.ops->read(s.part, buf.data(), 0, s.meta_count);
  return r;
}

// Reads the meta-data into RAM. A read that keeps failing leaves the medium
// alone (the failure may pass); meta-data read back invalid erases the
// partition.
INT load_meta(Store& s) {
  if (s.meta_count > s.sectors) return NVD_ER_META_SIZE;
  std::vector<UB>& buf = s.meta_buf;
  if (read_meta_image(s, buf) < 0) {
    printk("%s: can't read meta-data: %s!", s.name, "partition kept");
    return NVD_ER_READ;
  }
  if (decode_valid(s, buf)) return 0;
  printk("%s: nvd meta-data is invalid: %s!", s.name, "erase nvd partition");
  return erase_partition(s) < 0 ? NVD_ER_ERASE : NVD_ER_META_INVALID;
}

INT save_meta(Store& s) {
  if (s.meta_count > s.sectors) return NVD_ER_META_SIZE;
  std::vector<UB>& buf = s.meta_buf;
  encode(s, buf);
  if (s.ops->write(s.part, buf.data(), 0, s.meta_count) < 0) return NVD_ER_META_WRITE;
  s.crc = stg::get32(buf.data() + 104);
  return 0;
}

// Writes empty meta-data over whatever the medium held.
INT reset_meta(Store& s) {
  printk("%s: %s!", s.name, "reset meta-data");
  empty_meta(s);
  return save_meta(s);
}

// After a failure the RAM copy may not match the medium: read the last
// saved meta-data again; invalid meta-data is replaced by an empty one.
INT recover(Store& s, INT error) {
  INT r = load_meta(s);
  if (r == NVD_ER_META_INVALID) r = reset_meta(s);
  if (r < 0) printk("%s: fatal error!", s.name);
  return error;
}

bool id_ok(const Store& s, INT id) {
  if (id >= 0 && id < NVD_OBJECTS) return true;
  printk("%s: %s 0~%d!", s.name, "the ID number shall be", NVD_OBJECTS - 1);
  return false;
}

// The sectors of an object's chain, in order, into s.list.
std::span<const UW> chain_of(Store& s, const nvd_obj_rec_t& o) {
  UW at = o.first;
  for (UW k = 0; k < o.count; ++k) {
    s.list[k] = at;
    at = s.chain[at];
  }
  return std::span<const UW>(s.list.data(), o.count);
}

// Calls fn(first sector, index in the list, length) for each run of
// consecutive sector numbers in the list.
template <typename Fn>
INT for_runs(std::span<const UW> sectors, Fn fn) {
  std::size_t i = 0;
  while (i < sectors.size()) {
    std::size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1) ++j;
    if (INT r = fn(sectors[i], i, j - i); r < 0) return r;
    i = j;
  }
  return 0;
}

// Writes size bytes into the listed sectors; the last sector's unused bytes
// are 0xff.
INT write_sectors(Store& s, std::span<const UW> sectors, const UB* data, UW size) {
  const std::size_t whole = size / kSector;
  INT r = for_runs(sectors.first(whole), [&](UW first, std::size_t at, std::size_t len) {
    return s.ops->write(s.part, data + at * kSector, first, static_cast<UW>(len));
  });
  if (r < 0 || whole == sectors.size()) return r < 0 ? NVD_ER_WRITE : 0;
  std::array<UB, kSector> tail;
  tail.fill(0xff);
  std::memcpy(tail.data(), data + whole * kSector, size - whole * kSector);
  return s.ops->write(s.part, tail.data(), sectors.back(), 1) < 0 ? NVD_ER_WRITE : 0;
}

// Reads the object's size bytes from its chain into out.
INT read_sectors(Store& s, std::span<const UW> sectors, UB* out, UW size) {
  const std::size_t whole = size / kSector;
  INT r = for_runs(sectors.first(whole), [&](UW first, std::size_t at, std::size_t len) {
    return s.ops->read(s.part, out + at * kSector, first, static_cast<UW>(len));
  });
  if (r < 0) return NVD_ER_READ;
  if (whole == sectors.size()) return 0;
  std::array<UB, kSector> tail{};
  if (s.ops->read(s.part, tail.data(), sectors.back(), 1) < 0) return NVD_ER_READ;
  std::memcpy(out + whole * kSector, tail.data(), size - whole * kSector);
  return 0;
}

// The n lowest free sectors into s.fresh (fewer when there are not so many).
std::span<const UW> take_free(Store& s, UW n) {
  UW got = 0;
  for (UW i = 0; i < s.sectors && got < n; ++i)
    if (s.chain[i] == NVD_CHAIN_FREE) s.fresh[got++] = i;
  return std::span<const UW>(s.fresh.data(), got);
}

void free_chain(Store& s, INT id) {
  nvd_obj_rec_t& o = s.obj[static_cast<std::size_t>(id)];
  for (UW at : chain_of(s, o)) s.chain[at] = NVD_CHAIN_FREE;
  s.free_count += o.count;
  o = nvd_obj_rec_t{};
}

void link(Store& s, INT id, std::span<const UW> sectors, UW size, UW crc) {
  for (std::size_t k = 0; k < sectors.size(); ++k)
    s.chain[sectors[k]] = k + 1 < sectors.size() ? sectors[k + 1] : NVD_CHAIN_END;
  s.free_count -= static_cast<UW>(sectors.size());
  s.obj[static_cast<std::size_t>(id)] = nvd_obj_rec_t{size, sectors.front(), static_cast<UW>(sectors.size()), crc};
}

INT ensure_init(Store& s) { return s.inited ? 0 : init(s); }

}  // namespace

Store& store(INT instance) { return g_stores[static_cast<std::size_t>(instance)]; }

void boot_reset(INT instance) {
  Store& s = store(instance);
  s = Store{};
  s.id = instance;
}

INT init(Store& s) {
  if (s.inited) return 0;
  clear(s);
  if (s.id < 0 || s.id >= NVD_INSTANCES) return NVD_ER_INSTANCE;
  s.name = kNames[static_cast<std::size_t>(s.id)];
  const bool sector_media = sm_part_is_init(MP_PRF + s.id) != 0;
  s.ops = sector_media ? &sm_part_ops : &kNftlOps;
  s.part = sector_media ? MP_PRF + s.id : NP_PREF + s.id;
  s.erase_arg = sector_media ? 0 : 1;
  INT r = 0;
  if (!s.ops->is_init(s.part) && s.ops->init(s.part, 0) < 0) r = NVD_ER_PART_INIT;
  if (r == 0) {
    s.sectors = s.ops->get_sectors(s.part);
    s.chain.assign(s.sectors, 0);
    s.list.assign(s.sectors, 0);
    s.fresh.assign(s.sectors, 0);
    empty_meta(s);
    s.meta_buf.assign(s.meta_count * kSector, 0);
    if (s.sectors == 0 || s.meta_count >= s.sectors) r = NVD_ER_META_SIZE;
  }
  if (r == 0) {
    r = load_meta(s);
    if (r == NVD_ER_META_INVALID) {
      empty_meta(s);
      r = reset_meta(s);
    }
  }
  if (r < 0) {
    printk("%s: nvd_init failed", s.name);
    clear(s);
    return r;
  }
  s.inited = 1;
  return 0;
}

INT deinit(Store& s) {
  clear(s);
  return 0;
}

INT save(Store& s, INT id, const void* buf, UW size) {
  if (INT r = ensure_init(s); r < 0) return r;
  if (!id_ok(s, id)) return NVD_ER_ID;
  if (size == 0) return erase(s, id);
  if (buf == nullptr) return -1;
  const nvd_obj_rec_t old = s.obj[static_cast<std::size_t>(id)];
  const UW n = sectors_for(size);
  std::span<const UW> fresh = take_free(s, n);
  bool freed_first = false;
  if (fresh.size() < n) {
    // No room for a second copy: the object's own sectors are reused, so a
    // cut during this save may leave it failing its CRC.
    if (old.size == 0 || n > s.free_count + old.count) {
      printk("%s: nvd_add_object: %s", s.name, "out of flash memory!");
      return NVD_ER_FULL;
    }
    free_chain(s, id);
    freed_first = true;
    fresh = take_free(s, n);
  }
  const UB* data = static_cast<const UB*>(buf);
  INT r = write_sectors(s, fresh, data, size);
  if (r == 0) {
    if (!freed_first && old.size != 0) free_chain(s, id);
    link(s, id, fresh, size, crc32_calc(data, size));
    r = save_meta(s);
  }
  if (r < 0) {
    recover(s, r);
    printk("%s: nvd_save failed", s.name);
  }
  return r;
}

INT load(Store& s, INT id, void* buf, UW size) {
  if (INT r = ensure_init(s); r < 0) return r;
  if (!id_ok(s, id)) return NVD_ER_ID;
  const nvd_obj_rec_t o = s.obj[static_cast<std::size_t>(id)];
  if (o.size == 0 || o.size != size || buf == nullptr) {
    printk("%s: nvd_load: %s", s.name, "object is not exist!");
    return NVD_ER_SIZE;
  }
  auto* out = static_cast<UB*>(buf);
  INT r = read_sectors(s, chain_of(s, o), out, size);
  if (r == 0 && crc32_calc(out, size) != o.crc) {
    printk("%s: object %d crc error!", s.name, static_cast<int>(id));
    r = NVD_ER_CRC;
  }
  if (r < 0) {
    recover(s, r);
    printk("%s: nvd_load failed", s.name);
  }
  return r;
}

INT load_to_file(Store& s, INT id, UW size, ff_file* file) {
  if (INT r = ensure_init(s); r < 0) return r;
  if (!id_ok(s, id)) return NVD_ER_ID;
  const nvd_obj_rec_t o = s.obj[static_cast<std::size_t>(id)];
  if (o.size == 0 || o.size != size || file == nullptr) {
    printk("%s: nvd_load: %s", s.name, "object is not exist!");
    return NVD_ER_SIZE;
  }
  std::array<UB, kSector> sec{};
  UW crc = 0xffffffffu;
  UW left = size;
  INT r = 0;
  for (UW at : chain_of(s, o)) {
    const UW part = left < kSector ? left : kSector;
    if (s.ops->read(s.part, sec.data(), at, 1) < 0) {
      r = NVD_ER_READ;
      break;
    }
    crc = crc32_update(sec.data(), part, crc);
    if (ff_fwrite(sec.data(), 1, part, file) != part) {
      r = NVD_ER_META_WRITE;
      break;
    }
    left -= part;
  }
  if (r == 0 && crc32_finish(crc) != o.crc) {
    printk("%s: object %d crc error!", s.name, static_cast<int>(id));
    r = NVD_ER_CRC;
  }
  if (r < 0 && r != NVD_ER_META_WRITE) recover(s, r);
  return r;
}

INT erase(Store& s, INT id) {
  if (INT r = ensure_init(s); r < 0) return r;
  if (!id_ok(s, id)) return NVD_ER_ID;
  if (s.obj[static_cast<std::size_t>(id)].size == 0) return 0;
  free_chain(s, id);
  INT r = save_meta(s);
  if (r < 0) {
    printk("%s: nvd_erase failed", s.name);
    recover(s, r);
  }
  return r;
}

INT reset(Store& s) {
  INT r = 0;
  if (!s.inited) r = init(s);
  if (r == 0) r = erase_partition(s);
  if (deinit(s) < 0) printk("%s: nvd_deinit failed", kNames[static_cast<std::size_t>(s.id)]);
  if (init(s) < 0) printk("%s: nvd_init failed", kNames[static_cast<std::size_t>(s.id)]);
  return r;
}

INT get_size(Store& s, INT id) {
  if (INT r = ensure_init(s); r < 0) return r;
  if (!id_ok(s, id)) return NVD_ER_ID;
  return static_cast<INT>(s.obj[static_cast<std::size_t>(id)].size);
}

INT get_info(Store& s, nvd_info_t* info) {
  if (INT r = ensure_init(s); r < 0) return r;
  if (info == nullptr) return -1;
  *info = nvd_info_t{};
  info->meta_sectors = s.meta_count;
  info->objects = NVD_OBJECTS;
  for (std::size_t i = 0; i < NVD_OBJECTS; ++i) {
    info->obj[i] = s.obj[i];
    if (s.obj[i].size != 0) ++info->used;
  }
  info->free_sectors = s.free_count;
  return 0;
}

}  // namespace nvd
