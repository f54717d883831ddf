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

// The tables of an instance of s.sectors sectors from the pool "HEAP", and
// the node pool over its buffer. A node is one block of that pool: two
// words on the target, 16 bytes on a 64-bit host, which is also the host
// kernel's block alignment.
INT take_tables(Store& s) {
  if (!s.chain.take(s.sectors, false) || !s.node_buf.take(s.sectors, false)) {
    printk("%s: %s", s.name, "pget_mpl failed!");
    return NVD_ER_NOMEM;
  }
  const T_CMPF cf{TA_TFIFO, s.sectors, sizeof(nvd_chain_node), s.node_buf.data()};
  const ER_ID id = acre_mpf(&cf);
  if (id <= 0) {
    printk("%s: can't create mpf", s.name);
    return NVD_ER_POOL;
  }
  s.node_pool = static_cast<ID>(id);
  return 0;
}

// Deletes the node pool and gives both tables back: 0, or -1 when the
// kernel refused (the node buffer stays while its pool does).
INT give_tables(Store& s) {
  if (s.node_pool > 0) {
    if (del_mpf(s.node_pool) != E_OK) {
      printk("%s: del_mpf failed", s.name);
      return -1;
    }
    s.node_pool = 0;
  }
  const bool nodes_back = s.node_buf.release();
  if (!s.chain.release() || !nodes_back) {
    printk("%s: %s", s.name, "rel_mpl failed!");
    return -1;
  }
  return 0;
}

// A zeroed buffer from the pool "HEAP" for the meta-data image.
bool take_meta_buf(const Store& s, stg::PoolArray<UB>& buf) {
  if (!buf.take(s.meta_count * kSector, false)) {
    printk("%s: %s", s.name, "pget_mpl failed!");
    return false;
  }
  std::fill(buf.begin(), buf.end(), 0);
  return true;
}

void give_back(const Store& s, stg::PoolArray<UB>& buf) {
  if (!buf.release()) printk("%s: %s", s.name, "rel_mpl failed!");
}

// A list of sectors in nodes of the instance's pool. release() gives the
// nodes back and tells whether the pool took them; leaving the scope does
// it too, for the paths that already fail.
class NodeList {
 public:
  explicit NodeList(Store& s) : s_(s) {}
  ~NodeList() { release(); }
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;

  INT push(UW sector) {
    VP blk = nullptr;
    if (pget_mpf(s_.node_pool, &blk) != E_OK) {
      printk("%s: pget_mpf failed", s_.name);
      return NVD_ER_NOMEM;
    }
    auto* n = static_cast<nvd_chain_node*>(blk);
    *n = nvd_chain_node{nullptr, sector};
    (tail_ != nullptr ? tail_->next : head_) = n;
    tail_ = n;
    ++count_;
    return 0;
  }
  INT release() {
    bool ok = true;
    for (nvd_chain_node* n = head_; n != nullptr;) {
      nvd_chain_node* next = n->next;
      ok = rel_mpf(s_.node_pool, n) == E_OK && ok;
      n = next;
    }
    head_ = tail_ = nullptr;
    count_ = 0;
    if (ok) return 0;
    printk("%s: rel_mpf failed", s_.name);
    return NVD_ER_NODE;
  }
  const nvd_chain_node* head() const { return head_; }
  UW size() const { return count_; }
  UW last() const { return tail_->sector; }

 private:
  Store& s_;
  nvd_chain_node* head_ = nullptr;
  nvd_chain_node* tail_ = nullptr;
  UW count_ = 0;
};

void encode(const Store& s, UB* b) {
  std::memset(b, 0, s.meta_count * kSector);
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

UW chain_entry(const UB* image, UW sector) { return stg::get32(image + NVD_META_HEADER + 4 * sector); }

// The chains of a meta-data image whose CRC matched: every object's chain
// stays inside the partition, has its record's length, ends with the end
// mark and shares no sector; the free count is the number of free entries.
// owned: one zeroed byte per sector.
bool chains_consistent(const Store& s, const UB* image, const std::array<nvd_obj_rec_t, NVD_OBJECTS>& obj,
                       UW free_count, UB* owned) {
  const UW n = s.sectors;
  UW free_seen = 0;
  for (UW i = 0; i < n; ++i) {
    const bool meta = i < s.meta_count;
    const UW e = chain_entry(image, i);
    if ((e == NVD_CHAIN_META) != meta) return false;
    if (e == NVD_CHAIN_FREE) ++free_seen;
    else if (!meta && e != NVD_CHAIN_END && (e < s.meta_count || e >= n)) return false;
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
      if (at < s.meta_count || at >= n || owned[at] || chain_entry(image, at) == NVD_CHAIN_FREE) return false;
      owned[at] = 1;
      const UW next = chain_entry(image, at);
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

// Takes a meta-data image into RAM: 0, -27 when it is not one that a save
// wrote (RAM untouched), -24 when the pool has no room for the check.
INT decode(Store& s, const UB* b) {
  if (stg::get32(b + 0) != s.magic || stg::get32(b + 4) != 0 || stg::get32(b + 8) != s.meta_size ||
      stg::get32(b + 92) != 0 || stg::get32(b + 96) != s.meta_count)
    return NVD_ER_META_INVALID;
  const UW stored_crc = stg::get32(b + 104);
  constexpr std::array<UB, 4> kZeroCrc{};
  UW crc = crc32_update(b, 104, 0xffffffffu);
  crc = crc32_update(kZeroCrc.data(), 4, crc);
  crc = crc32_update(b + NVD_META_HEADER, s.meta_size - NVD_META_HEADER, crc);
  if (crc32_finish(crc) != stored_crc) return NVD_ER_META_INVALID;
  std::array<nvd_obj_rec_t, NVD_OBJECTS> obj{};
  for (std::size_t i = 0; i < NVD_OBJECTS; ++i) {
    const UB* o = b + 12 + 16 * i;
    obj[i] = nvd_obj_rec_t{stg::get32(o), stg::get32(o + 4), stg::get32(o + 8), stg::get32(o + 12)};
  }
  const UW free_count = stg::get32(b + 100);
  stg::PoolArray<UB> owned;
  if (!owned.take(s.sectors, false)) {
    printk("%s: %s", s.name, "pget_mpl failed!");
    return NVD_ER_NOMEM;
  }
  std::fill(owned.begin(), owned.end(), 0);
  const bool consistent = chains_consistent(s, b, obj, free_count, owned.data());
  give_back(s, owned);
  if (!consistent) return NVD_ER_META_INVALID;
  s.obj = obj;
  for (UW i = 0; i < s.sectors; ++i) s.chain[i] = chain_entry(b, i);
  s.free_count = free_count;
  s.crc = stored_crc;
  return 0;
}

INT erase_partition(Store& s) { return s.ops->erase(s.part, s.erase_arg) < 0 ? NVD_ER_ERASE : 0; }

INT read_meta_image(Store& s, UB* buf) {
  INT r = -1;
  for (int t = 0; t < kReadTries && r < 0; ++t) r = s.ops->read(s.part, buf, 0, s.meta_count);
  return r;
}

// Reads the meta-data into RAM. A read that keeps failing leaves the medium
// alone (the failure may pass); meta-data read back invalid erases the
// partition.
INT load_meta(Store& s) {
  if (s.meta_count > s.sectors) return NVD_ER_META_SIZE;
  stg::PoolArray<UB> buf;
  if (!take_meta_buf(s, buf)) return NVD_ER_NOMEM;
  INT r = 0;
  if (read_meta_image(s, buf.data()) < 0) {
    printk("%s: can't read meta-data: %s!", s.name, "partition kept");
    r = NVD_ER_READ;
  } else {
    r = decode(s, buf.data());
  }
  give_back(s, buf);
  if (r != NVD_ER_META_INVALID) return r;
  printk("%s: nvd meta-data is invalid: %s!", s.name, "erase nvd partition");
  return erase_partition(s) < 0 ? NVD_ER_ERASE : NVD_ER_META_INVALID;
}

INT save_meta(Store& s) {
  if (s.meta_count > s.sectors) return NVD_ER_META_SIZE;
  stg::PoolArray<UB> buf;
  if (!take_meta_buf(s, buf)) return NVD_ER_NOMEM;
  encode(s, buf.data());
  INT r = NVD_ER_META_WRITE;
  if (s.ops->write(s.part, buf.data(), 0, s.meta_count) >= 0) {
    s.crc = stg::get32(buf.data() + 104);
    r = 0;
  }
  give_back(s, buf);
  return r;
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

// The sectors of an object's chain, in order, into an empty list.
INT chain_of(Store& s, const nvd_obj_rec_t& o, NodeList& list) {
  UW at = o.first;
  for (UW k = 0; k < o.count; ++k) {
    if (INT r = list.push(at); r < 0) return r;
    at = s.chain[at];
  }
  return 0;
}

// Calls fn(first sector, index in the list, length) for each run of
// consecutive sector numbers among the list's first `limit` entries.
template <typename Fn>
INT for_runs(const NodeList& list, UW limit, Fn fn) {
  const nvd_chain_node* n = list.head();
  UW i = 0;
  while (n != nullptr && i < limit) {
    const UW first = n->sector;
    UW len = 1;
    n = n->next;
    while (n != nullptr && i + len < limit && n->sector == first + len) {
      ++len;
      n = n->next;
    }
    if (INT r = fn(first, i, len); r < 0) return r;
    i += len;
  }
  return 0;
}

// Writes size bytes into the listed sectors; the last sector's unused bytes
// are 0xff.
INT write_sectors(Store& s, const NodeList& sectors, const UB* data, UW size) {
  const UW whole = size / kSector;
  INT r = for_runs(sectors, whole, [&](UW first, UW at, UW len) {
    return s.ops->write(s.part, data + std::size_t{at} * kSector, first, len);
  });
  if (r < 0 || whole == sectors.size()) return r < 0 ? NVD_ER_WRITE : 0;
  std::array<UB, kSector> tail;
  tail.fill(0xff);
  std::memcpy(tail.data(), data + std::size_t{whole} * kSector, size - whole * kSector);
  return s.ops->write(s.part, tail.data(), sectors.last(), 1) < 0 ? NVD_ER_WRITE : 0;
}

// Reads the object's size bytes from its chain into out.
INT read_sectors(Store& s, const NodeList& sectors, UB* out, UW size) {
  const UW whole = size / kSector;
  INT r = for_runs(sectors, whole, [&](UW first, UW at, UW len) {
    return s.ops->read(s.part, out + std::size_t{at} * kSector, first, len);
  });
  if (r < 0) return NVD_ER_READ;
  if (whole == sectors.size()) return 0;
  std::array<UB, kSector> tail{};
  if (s.ops->read(s.part, tail.data(), sectors.last(), 1) < 0) return NVD_ER_READ;
  std::memcpy(out + std::size_t{whole} * kSector, tail.data(), size - whole * kSector);
  return 0;
}

// The n lowest free sectors into an empty list (fewer when there are not so
// many).
INT take_free(Store& s, UW n, NodeList& list) {
  for (UW i = 0; i < s.sectors && list.size() < n; ++i)
    if (s.chain[i] == NVD_CHAIN_FREE)
      if (INT r = list.push(i); r < 0) return r;
  return 0;
}

void free_chain(Store& s, INT id) {
  nvd_obj_rec_t& o = s.obj[static_cast<std::size_t>(id)];
  UW at = o.first;
  for (UW k = 0; k < o.count; ++k) {
    const UW next = s.chain[at];
    s.chain[at] = NVD_CHAIN_FREE;
    at = next;
  }
  s.free_count += o.count;
  o = nvd_obj_rec_t{};
}

void link(Store& s, INT id, const NodeList& sectors, UW size, UW crc) {
  for (const nvd_chain_node* n = sectors.head(); n != nullptr; n = n->next)
    s.chain[n->sector] = n->next != nullptr ? n->next->sector : NVD_CHAIN_END;
  s.free_count -= sectors.size();
  s.obj[static_cast<std::size_t>(id)] = nvd_obj_rec_t{size, sectors.head()->sector, sectors.size(), crc};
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
    if (s.sectors == 0) r = NVD_ER_META_SIZE;
  }
  if (r == 0) r = take_tables(s);
  if (r == 0) {
    empty_meta(s);
    if (s.meta_count >= s.sectors) r = NVD_ER_META_SIZE;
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
    give_tables(s);
    clear(s);
    return r;
  }
  s.inited = 1;
  return 0;
}

INT deinit(Store& s) {
  if (give_tables(s) < 0) return -1;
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
  NodeList fresh(s);
  INT r = take_free(s, n, fresh);
  bool freed_first = false;
  if (r == 0 && fresh.size() < n) {
    // No room for a second copy: the object's own sectors are reused, so a
    // cut during this save may leave it failing its CRC.
    if (old.size == 0 || n > s.free_count + old.count) {
      printk("%s: nvd_add_object: %s", s.name, "out of flash memory!");
      return NVD_ER_FULL;
    }
    r = fresh.release();
    free_chain(s, id);
    freed_first = true;
    if (r == 0) r = take_free(s, n, fresh);
  }
  const UB* data = static_cast<const UB*>(buf);
  if (r == 0) r = write_sectors(s, fresh, data, size);
  if (r == 0) {
    if (!freed_first && old.size != 0) free_chain(s, id);
    link(s, id, fresh, size, crc32_calc(data, size));
  }
  if (const INT back = fresh.release(); r == 0) r = back;
  if (r == 0) r = save_meta(s);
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
  NodeList list(s);
  INT r = chain_of(s, o, list);
  if (r == 0) r = read_sectors(s, list, out, size);
  if (const INT back = list.release(); r == 0) r = back;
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
  NodeList list(s);
  INT r = chain_of(s, o, list);
  for (const nvd_chain_node* n = r == 0 ? list.head() : nullptr; n != nullptr; n = n->next) {
    const UW part = left < kSector ? left : kSector;
    if (s.ops->read(s.part, sec.data(), n->sector, 1) < 0) {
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
  if (const INT back = list.release(); r == 0) r = back;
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
