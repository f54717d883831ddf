// The two index stores: the temporary index (a pre-sized IDX file beside the
// movie) and the raw index (two fixed regions of the raw flash partition).
#include <array>
#include <cstring>

#include "mw/dmf.h"
#include "mw/deps.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "sys/le.h"

namespace {

using le::put32;
using le::get32;

constexpr std::uint32_t kSector = 512;

using MutexLock = MwMutexLock;

// ------------------------------------------------------------ temporary index
struct TempInst {
  std::uint32_t index;
  ff_file_t* file;
  // Set only once the file is open, so a slot picked by an open that fails stays free.
  std::uint32_t in_use;
  char16_t name[64];
};
struct Temp {
  // Set as the last step of temp_init; until then temp_release refuses and temp_check skips the
  // instance table.
  bool inited;
  std::uint32_t count = 2;
  TempInst* inst;
  void* inst_raw;
  ID mutex;
  // Ceiling in bytes for a newly created index file; 0x3000000 is 48 MB.
  std::uint32_t store_size = 0x3000000;
};
Temp tmp{};

const char kCtxMsg[] = "pls check ctx_index_t(if null) and offset(multiple  of 512)";

// Movie name -> IDX name: extension IDX; unless it already was IDX the first
// character of the 8-character base name becomes 'U'.
bool idx_name(const char16_t* movie, char16_t* out, std::size_t cap) {
  std::uint32_t n = mw_wcslen(movie);
  // Room for ".IDX" and the terminator: with cap 64 the longest accepted name has 59 characters,
  // 59 + 4 + 1 = 64.
  if (n + 4 >= cap) return false;
  mw_wcscpy(out, movie);
  char16_t* dot = const_cast<char16_t*>(mw_wcsrchr(out, u'.'));
  // Must be read before the extension is overwritten below, because it decides whether the base
  // name changes too.
  bool was_idx = dot != nullptr && mw_wcsicmp(dot + 1, u"IDX") == 0;
  if (dot == nullptr) {
    // The dot replaces the terminator here; the copy of "IDX" that follows writes a new one.
    dot = out + n;
    *dot = u'.';
  }
  mw_wcscpy(dot + 1, u"IDX");
  if (!was_idx) {
    const char16_t* slash = mw_wcsrchr(out, u'\\');
    char16_t* base = slash ? const_cast<char16_t*>(slash) + 1 : out;
    // "A:\DCIM\MOVI0001.MP4" gives "A:\DCIM\UOVI0001.IDX". With an empty base name, base equals
    // dot and the dot is left alone.
    if (base < dot) *base = u'U';
  }
  return true;
}

// A store starts once, from its power-on record, with its own mutex. Both
// stores report as the temporary index.
template <typename Store>
bool begin_store(Store& s) {
  if (s.inited) {
    printk("VLTA temp index was inited before");
    return false;
  }
  // Puts the default count and sizes back. It has to come before the mutex is stored, since the
  // assignment clears the whole record.
  s = Store{};
  T_CMTX cm{0, 0};
  ER_ID m = acre_mtx(&cm);
  // The kernel answers a positive id on success and a negative error code otherwise.
  if (m <= 0) {
    printk("VLTA temp index can't create mutex");
    return false;
  }
  s.mutex = m;
  return true;
}

int temp_init() {
  if (!begin_store(tmp)) return -1;
  void* a = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &a, &tmp.inst_raw, sizeof(TempInst) * tmp.count) < 0) {
    printk("INDEX: allocate contex fail");
    return -1;
  }
  tmp.inst = static_cast<TempInst*>(a);
  // A zero in_use marks a free slot, so the block has to be cleared before the first open searches
  // it.
  std::memset(tmp.inst, 0, sizeof(TempInst) * tmp.count);
  tmp.inited = true;
  return 0;
}

int temp_set(INDEX_CONTEXT* h, std::uint32_t code, VP_INT value) {
  // The handle only has to be non-null: the size set here belongs to the store and applies to
  // files created later, not to one already open.
  if (h == nullptr || code != 0x3000000u) return -1;
  MutexLock l(tmp.mutex);
  tmp.store_size = static_cast<std::uint32_t>(value);
  return 0;
}

int temp_get(INDEX_CONTEXT* h, std::uint32_t code, VP_INT* out) {
  if (h == nullptr) {
    printk("ctx_index_t is NULL");
    return -1;
  }
  MutexLock l(tmp.mutex);
  // Code 1 answers the whole ceiling, code 2 half of it: 0x3000000 and 0x1800000 with the default
  // size.
  if (out == nullptr || (code != 1 && code != 2)) {
    printk("idx_temp_get parameter error");
    return -1;
  }
  *out = code == 1 ? tmp.store_size : tmp.store_size / 2;
  return 0;
}

// A hint of 0 asks for no index, a negative one for an existing file only, a positive one gives
// the wanted bytes. Only a null handle answers -1. The result is 0 both when an existing file was
// opened and when no index is available, so h->priv tells the two apart; for a new file the result
// is the number of bytes pre-sized.
int temp_open(INDEX_CONTEXT* h, const char16_t* movie, std::int32_t hint) {
  if (h == nullptr) {
    printk("%s", kCtxMsg);
    return -1;
  }
  // Held from the slot search until in_use is set, so two opens cannot pick the same slot.
  MutexLock l(tmp.mutex);
  if (movie == nullptr) {
    printk("No asign index temp file");
    return 0;
  }
  if (hint == 0) return 0;
  TempInst* in = nullptr;
  for (std::uint32_t i = 0; i < tmp.count; ++i)
    if (tmp.inst[i].in_use == 0) {
      in = &tmp.inst[i];
      in->index = i;
      break;
    }
  if (in == nullptr) {
    printk("VLTA temp index has too many instances");
    return 0;
  }
  if (!idx_name(movie, in->name, 64)) return 0;
  ff_stat_t st{};
  // An existing file wins over the hint: it is opened with its contents kept and is neither
  // resized nor measured.
  if (ff_stat(in->name, &st) >= 0) {
    in->file = ff_fopen(in->name, u"r+");
    if (in->file == nullptr) return 0;
    in->in_use = 1;
    h->priv = in;
    return 0;
  }
  // A negative size asks for the existing index only.
  if (hint < 0) {
    *in = TempInst{};
    return 0;
  }
  // Rounded up to whole KB in 64 bits, so a large hint cannot wrap: 1 gives 1024 and 1025 gives
  // 2048.
  std::uint64_t size = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hint)) + 1023) / 1024 * 1024;
  if (size > tmp.store_size) size = tmp.store_size;
  // The first character of the name is the drive letter. An answer of -1 ends the open; any other
  // negative answer skips the free-space limit below.
  int free_kb = AMP_system_cmd(0xb0000075u, in->name[0], 0);
  if (free_kb == -1) return 0;
  // Widened before the multiplication, because 4194304 KB or more does not fit 32 bits as bytes.
  if (free_kb >= 0 && size > static_cast<std::uint64_t>(free_kb) * 1024) size = static_cast<std::uint64_t>(free_kb) * 1024;
  in->file = ff_fopen(in->name, u"w+");  // read back by the muxers and the recovery
  if (in->file == nullptr) {
    printk("VLTA temp index can't open real file");
    *in = TempInst{};
    return 0;
  }
  // Pre-size the file; its content does not matter.
  static std::uint8_t zeros[4096];
  std::uint64_t left = size;
  while (left > 0) {
    // Written in pieces of at most 4096 bytes: 10240 goes out as 4096, 4096 and 2048.
    std::uint32_t n = left > sizeof zeros ? sizeof zeros : static_cast<std::uint32_t>(left);
    // A short write ends the loop but not the open. The file stays usable and the result counts
    // only the full pieces: if the second of three fails, 4096 is returned.
    if (ff_fwrite(zeros, 1, n, in->file) != n) break;
    left -= n;
  }
  in->in_use = 1;
  h->priv = in;
  return static_cast<int>(size - left);
}

// Ends the index for good: the file is deleted, where temp_release leaves it on the card.
int temp_close(INDEX_CONTEXT* h) {
  if (h == nullptr || h->priv == nullptr) return -1;
  MutexLock l(tmp.mutex);
  auto* in = static_cast<TempInst*>(h->priv);
  int r = ff_fclose(in->file);
  // The file is removed only after a successful close, but the slot and the handle are freed in
  // either case; the result tells which step failed.
  if (r >= 0) r = ff_remove(in->name);
  *in = TempInst{};
  h->priv = nullptr;
  return r;
}

// Shared body of read and write. It takes any byte offset; the multiple of 512 named in the
// message binds only the raw store. Anything short of the full size counts as -1, although part of
// the data may have been transferred by then.
int temp_io(INDEX_CONTEXT* h, std::uint32_t offset, std::uint32_t size, void* buf, bool write) {
  if (h == nullptr) {
    printk("%s", kCtxMsg);
    return -1;
  }
  if (size == 0) return 0;
  auto* in = static_cast<TempInst*>(h->priv);
  if (in == nullptr || buf == nullptr) return -1;
  // Each transfer positions the file itself, so callers need no order between reads and writes.
  if (ff_fseek(in->file, offset, 0) < 0) return -1;
  std::uint32_t n = write ? ff_fwrite(buf, 1, size, in->file) : ff_fread(buf, 1, size, in->file);
  return n == size ? static_cast<int>(size) : -1;
}
int temp_read(INDEX_CONTEXT* h, std::uint32_t off, std::uint32_t size, void* buf) {
  return temp_io(h, off, size, buf, false);
}
int temp_write(INDEX_CONTEXT* h, std::uint32_t off, std::uint32_t size, const void* buf) {
  return temp_io(h, off, size, const_cast<void*>(buf), true);
}
int temp_seek(INDEX_CONTEXT* h) {
  if (h == nullptr || h->priv == nullptr) return -1;
  // There is no position to move, since every transfer carries its offset; this call flushes the
  // file instead.
  ff_fsync(static_cast<TempInst*>(h->priv)->file);
  return 0;
}

// Looks for an index left by an interrupted recording. The answer is MW_INDEX_CHECK_BUSY while an
// instance is open, the drive letter stored in the file when it is still marked as recording, and
// -1 otherwise.
int temp_check() {
  if (tmp.inited) {
    // The lock covers only this block, so it is not held during the card and file access below.
    MutexLock l(tmp.mutex);
    for (std::uint32_t i = 0; i < tmp.count; ++i)
      if (tmp.inst[i].in_use != 0) return MW_INDEX_CHECK_BUSY;
  }
  int id = dmf_get_impl_id(dmf_active_drive, 2);
  int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  printk("slot=%d", slot);
  scardmgr_status_t st{};
  // Without a card the check ends here, before any file is opened or removed.
  if (slot < 0 || scardmgr_get_status(slot, &st) < 0 || st.present == 0) return -1;
  // One check names both the leftover temporary index and its movie.
  char16_t tmp[64] = {}, movie[64] = {};
  // The command gets the name buffer, its length in characters and the movie buffer. From here on
  // tmp is the local name and hides the store's record of the same name.
  VP_INT rec[3] = {reinterpret_cast<VP_INT>(tmp), 64, reinterpret_cast<VP_INT>(movie)};
  if (mw_dmf_cmd(0xbc000029u, id, reinterpret_cast<VP_INT>(rec)) < 0) return -1;
  tmp[63] = 0;
  std::uint8_t head[4] = {};
  std::uint8_t letter = 0;
  ff_file_t* f = ff_fopen(tmp, u"r+");
  if (f != nullptr) {
    // A short read is turned back into zeros, so the state word is never built from fewer than
    // four bytes.
    if (ff_fread(head, 1, 4, f) != 4) std::memset(head, 0, sizeof head);
    if (ff_fseek(f, 0x10, 0) < 0 || ff_fread(&letter, 1, 1, f) != 1) letter = 0;
    ff_fclose(f);
  }
  if (get32(head) == IDX_STATE_RECORDING) {
    printk("abnormal slot = %c", letter);
    return letter;
  }
  // Not a recording to recover: the temporary file goes, the movie stays.
  ff_remove(tmp);
  return -1;
}

// A muxer that stopped after its snapshot: the instance goes back, the file
// stays on the card for the recovery check.
int temp_release(INDEX_CONTEXT* h) {
  if (!tmp.inited || h == nullptr || h->priv == nullptr) return -1;
  MutexLock l(tmp.mutex);
  for (std::uint32_t i = 0; i < tmp.count; ++i) {
    TempInst* in = &tmp.inst[i];
    // The handle's pointer must match a slot that is in use; a handle whose slot was already given
    // back ends in -1.
    if (in != h->priv || in->in_use == 0) continue;
    // The slot and the handle are freed even when the close fails; only the result differs.
    int r = ff_fclose(in->file);
    *in = TempInst{};
    h->priv = nullptr;
    return r < 0 ? -1 : 0;
  }
  return -1;
}

// The class entry passes unlisted commands to every store, so codes meant for the raw store arrive
// here too and answer -1.
int temp_func(std::uint32_t code, VP_INT p1, VP_INT) {
  switch (code) {
    case 0xb4000006u: return temp_check();
    case MW_INDEX_RELEASE_KEEP: return temp_release(reinterpret_cast<INDEX_CONTEXT*>(p1));
    default: return -1;
  }
}

// ------------------------------------------------------------ raw index
struct Region {
  std::uint32_t index;
  // Counted in sectors from the start of the partition, not in bytes.
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t in_use;
};
struct Raw {
  bool inited;
  std::uint32_t count = 2;
  Region* regions;
  void* regions_raw;
  ID mutex;
  std::uint32_t total;
  // Chosen together with part in raw_init; the partition number has a meaning only for the table
  // it was chosen with.
  const media_part_ops_t* medium;
  int part;
};
Raw raw{};

// Header sector: state, identification, drive letter at 0x10, name at 0x24.
int write_clean_header(const Region& r) {
  // The whole sector is written from zeros, so an old state, drive letter and movie name all
  // disappear.
  std::uint8_t sec[kSector] = {};
  put32(sec, 0);
  // The identification has to stay: region 0 begins at sector 0, where raw_init looks for it and
  // erases the partition when it is missing.
  put32(sec + 4, IDX_IDENT);
  if (raw.medium->write(raw.part, sec, r.first, 1) < 0) {
    printk("VLTA raw index write identification fail");
    return -1;
  }
  return 0;
}

int raw_init() {
  if (!begin_store(raw)) return -1;
  raw.part = smp_in_use() ? 9 : 2;
  raw.medium = smp_in_use() ? smp_get_part_ops() : nftl_get_part_ops();
  // The medium is started only when the partition is not initialised yet.
  if (raw.medium == nullptr || (!raw.medium->is_init(raw.part) && raw.medium->init(raw.part, 0) < 0)) {
    printk("IDXFILE: RAW init fail");
    return -1;
  }
  void* buf = nullptr;
  // MW_MPL_NO_RAW asks for exactly one sector, so buf itself is the pointer to release.
  if (mw_mpl_get(MW_MPL_HEAP, &buf, MW_MPL_NO_RAW, kSector) < 0) {
    printk("mem allocate 512 byte fail");
    return -1;
  }
  auto* sec = static_cast<std::uint8_t*>(buf);
  int r = raw.medium->read(raw.part, sec, 0, 1);
  // Only the identification is tested, not the state. A snapshot still marked as recording
  // therefore survives a restart and can be found by raw_check.
  if (r < 0 || get32(sec + 4) != IDX_IDENT) {
    raw.medium->erase(raw.part, 1);
    std::memset(sec, 0, kSector);
    put32(sec + 4, IDX_IDENT);
    if (raw.medium->write(raw.part, sec, 0, 1) < 0) {
      printk("raw_write died");
      mw_mpl_rel(MW_MPL_HEAP, buf);
      return -1;
    }
  }
  if (mw_mpl_rel(MW_MPL_HEAP, buf) < 0) {
    printk("mem release 512 byte fail");
    return -1;
  }
  raw.total = raw.medium->get_sectors(raw.part);
  void* a = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &a, &raw.regions_raw, sizeof(Region) * raw.count) < 0) return -1;
  raw.regions = static_cast<Region*>(a);
  // Equal shares, with any remainder unused: 1001 sectors give two regions of 500, starting at 0
  // and 500, and sector 1000 is left out.
  std::uint32_t per = raw.total / raw.count;
  for (std::uint32_t k = 0; k < raw.count; ++k) raw.regions[k] = Region{k, k * per, per, 0};
  raw.inited = true;
  return 0;
}

int raw_set(INDEX_CONTEXT*, std::uint32_t, VP_INT) {
  printk("RAW no support set");
  return 0;
}

int raw_get(INDEX_CONTEXT* h, std::uint32_t code, VP_INT* out) {
  // Sizes are asked of the store as a whole, so the handle must be null here, the reverse of
  // temp_get.
  if (h != nullptr || out == nullptr) return -1;
  if (code == 1) *out = static_cast<VP_INT>(raw.total) * kSector;
  else if (code == 2) *out = static_cast<VP_INT>(raw.total / raw.count) * kSector;
  else return -1;
  return 0;
}

// The movie name is ignored, and any non-zero hint yields a full region, as the sizes are fixed.
// The result is the region's size in bytes, or 0 when none is given. Nothing is written here, so
// the region keeps its old contents until the caller writes.
int raw_open(INDEX_CONTEXT* h, const char16_t*, std::int32_t hint) {
  if (h == nullptr) {
    printk("ctx_index_t not asign");
    return 0;
  }
  if (hint == 0) return 0;
  MutexLock l(raw.mutex);
  for (std::uint32_t k = 0; k < raw.count; ++k) {
    if (raw.regions[k].in_use == 0) {
      raw.regions[k].in_use = 1;
      h->priv = &raw.regions[k];
      return static_cast<int>(raw.regions[k].count * kSector);
    }
  }
  printk("VLTA raw index has too many instances");
  return 0;
}

int raw_close(INDEX_CONTEXT* h) {
  if (h == nullptr) {
    printk("ctx_index_t not asign");
    return 0;
  }
  MutexLock l(raw.mutex);
  auto* r = static_cast<Region*>(h->priv);
  if (r == nullptr) {
    printk("VLTA raw index no need close");
    return -1;
  }
  // The header is cleaned while the region is still marked in use and the lock is held, so no new
  // owner can write into it first. The region is freed even if this write fails, and the failure
  // is returned.
  int res = write_clean_header(*r);
  r->in_use = 0;
  h->priv = nullptr;
  return res;
}

// The offset must be a multiple of 512, while the size may be any number of bytes.
int raw_io(INDEX_CONTEXT* h, std::uint32_t offset, std::uint32_t size, void* buf, bool write) {
  if (h == nullptr || offset % kSector != 0) {
    printk("%s", kCtxMsg);
    return -1;
  }
  if (size == 0) return 0;
  auto* r = static_cast<Region*>(h->priv);
  if (r == nullptr || buf == nullptr) return -1;
  std::uint64_t limit = static_cast<std::uint64_t>(r->count) * kSector;
  // The sum is taken in 64 bits, so an offset and size near 4 GB cannot wrap round and pass the
  // limit.
  if (offset + static_cast<std::uint64_t>(size) > limit) return -1;
  // With a region starting at sector 500, offset 1024 and size 1300 give first 502, whole 2 and
  // tail 276: sectors 502 and 503 are transferred directly, sector 504 through the local buffer.
  std::uint32_t first = r->first + offset / kSector;
  std::uint32_t whole = size / kSector;
  std::uint32_t tail = size % kSector;
  auto* p = static_cast<std::uint8_t*>(buf);
  int res = 0;
  if (whole > 0) res = write ? raw.medium->write(raw.part, p, first, whole) : raw.medium->read(raw.part, p, first, whole);
  if (res >= 0 && tail != 0) {
    // The caller's buffer ends inside the last sector: go through a sector
    // of our own so nothing past it is read or written. A write keeps the
    // rest of that sector as the medium holds it.
    std::uint8_t sec[kSector] = {};
    if (write) {
      res = raw.medium->read(raw.part, sec, first + whole, 1);
      if (res >= 0) {
        std::memcpy(sec, p + whole * kSector, tail);
        res = raw.medium->write(raw.part, sec, first + whole, 1);
      }
    } else {
      res = raw.medium->read(raw.part, sec, first + whole, 1);
      if (res >= 0) std::memcpy(p + whole * kSector, sec, tail);
    }
  }
  if (res < 0) {
    printk(write ? "idx_raw_write fail from writing NAND_flash" : "idx_raw_read fail from reading NAND_flash");
    return -1;
  }
  return 0;
}
int raw_read(INDEX_CONTEXT* h, std::uint32_t off, std::uint32_t size, void* buf) {
  return raw_io(h, off, size, buf, false);
}
int raw_write(INDEX_CONTEXT* h, std::uint32_t off, std::uint32_t size, const void* buf) {
  return raw_io(h, off, size, const_cast<void*>(buf), true);
}
// Writes go straight to the medium's table, so there is no file to flush as in temp_seek.
int raw_seek(INDEX_CONTEXT*) { return 0; }

// Answers MW_INDEX_CHECK_BUSY while a region is in use, 0 when an interrupted recording's movie
// still exists, and -1 otherwise.
int raw_check() {
  if (raw.inited) {
    MutexLock l(raw.mutex);
    for (std::uint32_t k = 0; k < raw.count; ++k)
      if (raw.regions[k].in_use != 0) return MW_INDEX_CHECK_BUSY;
  }
  void* buf = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &buf, MW_MPL_NO_RAW, kSector) < 0) return -1;
  auto* sec = static_cast<std::uint8_t*>(buf);
  int result = -1;
  // Sector 0 is the header of region 0, and it is the one header read here.
  if (raw.medium->read(raw.part, sec, 0, 1) >= 0 && get32(sec) == IDX_STATE_RECORDING) {
    char16_t name[65] = {};
    // The name is 64 little-endian characters in bytes 0x24 to 0xa3; the 65th element stays zero
    // and ends the string even when all 64 are filled.
    for (int i = 0; i < 64; ++i)
      name[i] = static_cast<char16_t>(sec[0x24 + 2 * i] | sec[0x24 + 2 * i + 1] << 8);
    ff_stat_t st{};
    int r = ff_stat(name, &st);
    char n8[65];
    mw_wcs_to_str(name, n8);
    printk("Ret:%d,need to recover:%s", r, n8);
    // With the movie gone there is nothing to repair, so the leftover header alone is not
    // reported.
    result = r >= 0 ? 0 : -1;
  }
  if (mw_mpl_rel(MW_MPL_HEAP, buf) < 0) {
    printk("mem release fail in idx_raw_check");
    return -1;
  }
  return result;
}

int raw_func(std::uint32_t code, VP_INT p1, VP_INT) {
  switch (code) {
    case 0xb4000006u: return raw_check();
    case 0xb4000007u: {
      // Wipes the headers of all regions and frees them, including any still held by a handle. A
      // failed write does not stop the loop, but it makes the result -1.
      MutexLock l(raw.mutex);
      int res = 0;
      for (std::uint32_t k = 0; k < raw.count; ++k) {
        if (write_clean_header(raw.regions[k]) < 0) res = -1;
        raw.regions[k].in_use = 0;
      }
      return res;
    }
    case MW_INDEX_RELEASE_KEEP: {
      // The region goes back with its snapshot as written: a recording cut
      // off by a card pull is offered for repair when the card comes back.
      auto* h = reinterpret_cast<INDEX_CONTEXT*>(p1);
      if (!raw.inited || h == nullptr || h->priv == nullptr) return -1;
      MutexLock l(raw.mutex);
      auto* r = static_cast<Region*>(h->priv);
      r->in_use = 0;
      h->priv = nullptr;
      return 0;
    }
    case 0xb4000008u:
      // Here p1 is a region number, not a handle. The region is freed with its header untouched,
      // and a number out of range only prints a message and answers 0.
      if (p1 < 0 || static_cast<std::uint32_t>(p1) >= raw.count) {
        printk("idx_raw_refresh: No such context");
        return 0;
      }
      raw.regions[p1].in_use = 0;
      return 0;
    default: return -1;
  }
}

}  // namespace

// The entries are positional: init, set, get, open, close, read, write, seek, func. Both tables
// have to keep this order.
const mw_index_ops idx_temp_ops{temp_init, temp_set, temp_get, temp_open, temp_close,
                                temp_read, temp_write, temp_seek, temp_func};
const mw_index_ops idx_raw_ops{raw_init, raw_set, raw_get, raw_open, raw_close, raw_read, raw_write, raw_seek, raw_func};

void mw_index_reset_for_test(void) {
  mw_index_ctx_reset_for_test();
  // Only the records go back to their defaults; mutexes and pool blocks are not returned to the
  // kernel here.
  tmp = Temp{};
  raw = Raw{};
}
