// The locked entry points of the translation layer: one kernel mutex per
// partition around every call.
#include <cstring>

#include "nand_internal.h"
#include "nftl.h"
#include "soc/dram.h"
#include "stg_util.h"

namespace {

// Public calls are forwarded to the nftl routines by partition number. The calls that work on a
// partition go through locked(), which answers -1 to a bad number, picks the partition's record,
// takes its mutex and returns the result of a small lambda. The init state, sector count and
// context queries read the record directly without the mutex. nftl_api_init_lock has to run first
// for the locking to take effect.
bool valid(INT part) { return part >= 0 && part < NFTL_PARTS; }

// Holds the partition's mutex when it exists; a failed lock is reported and
// the call runs unprotected.
class PartLock {
 public:
  explicit PartLock(nftl::Part& p) : p_(p) {
    // The mutex is skipped when it was never created or when stg::can_wait() says the caller may
    // not block.
    if (p_.mtx_exists && p_.mtx > 0 && stg::can_wait()) {
      if (loc_mtx(p_.mtx) == E_OK) held_ = true;
      else printk("%s: lock failure", name());
    }
  }
  ~PartLock() {
    // held_ is set only by a successful lock, so a mutex that was skipped or refused is not
    // released here.
    if (held_ && unl_mtx(p_.mtx) != E_OK) printk("%s: unlock failure", name());
  }
  PartLock(const PartLock&) = delete;
  PartLock& operator=(const PartLock&) = delete;

 private:
  const char* name() const {
    static constexpr const char* kNames[NFTL_PARTS] = {"nftl_prf", "nftl_cal", "nftl_raw", "nftl_stg", "nftl_stg2"};
    return kNames[p_.number];
  }
  nftl::Part& p_;
  bool held_ = false;
};

template <typename Fn>
INT locked(INT part, Fn fn) {
  if (!valid(part)) return -1;
  nftl::Part& p = nftl::part(part);
  // Set before the lock is built, because PartLock::name() indexes its table with the number when
  // a failure is printed.
  p.number = part;
  PartLock lock(p);
  return fn(p);
}

}  // namespace

INT nftl_api_init_lock(INT part) {
  if (!valid(part)) return -1;
  nftl::Part& p = nftl::part(part);
  p.number = part;
  // Called once per boot, before the partitions are used.
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID id = acre_mtx(&cm);
  // acre_mtx returns a positive ID or an error code; on an error the record keeps its former lock
  // fields.
  if (id <= 0) return -1;
  p.mtx = static_cast<ID>(id);
  p.mtx_exists = 1;
  return 0;
}

INT nftl_api_deinit_lock(INT part) {
  if (!valid(part)) return -1;
  nftl::Part& p = nftl::part(part);
  if (!p.mtx_exists) return -1;
  del_mtx(p.mtx);
  p.mtx = 0;
  p.mtx_exists = 0;
  return 0;
}

INT nftl_api_is_init(INT part) { return valid(part) && nftl::part(part).inited ? 1 : 0; }

INT nftl_api_init(INT part, INT flags) {
  return locked(part, [&](nftl::Part& p) { return nftl::init(p, static_cast<UW>(flags)); });
}

INT nftl_api_deinit(INT part) {
  return locked(part, [](nftl::Part& p) { return nftl::deinit(p); });
}

// Mode 1 blanks the partition, modes 2 and 3 run test_partition with 1 and 2, and other values
// skip straight to the tables.
INT nftl_api_erase_partition(INT part, INT mode) {
  return locked(part, [&](nftl::Part& p) {
    INT r = 0;
    if (mode == 1) r = nftl::blank_partition(p, 1);
    else if (mode == 2 || mode == 3) r = nftl::test_partition(p, mode == 2 ? 1 : 2);
    if (r < 0) {
      printk("%s: erase_partition: blanking failed!", p.name);
      return r;
    }
    // An initialized partition needs its tables built anew, since the old ones describe the
    // contents from before the erase. The result is then that of the rebuild.
    if (p.inited) {
      if (nftl::free_tables(p) < 0) printk("%s: erase_partition: free tables failed!", p.name);
      r = nftl::rebuild_tables(p);
      if (r < 0) printk("%s: erase_partition: init tables failed!", p.name);
    }
    return r;
  });
}

INT nftl_api_sync(INT part) {
  return locked(part, [](nftl::Part& p) { return nftl::sync_tables(p); });
}
INT nftl_sync_part(INT part) { return nftl_api_sync(part); }

INT nftl_api_read(INT part, void* buf, UW first, UW count) {
  return locked(part, [&](nftl::Part& p) { return nftl::lread(p, buf, first, count); });
}

INT nftl_api_write(INT part, const void* buf, UW first, UW count) {
  return locked(part, [&](nftl::Part& p) { return nftl::lwrite(p, buf, first, count); });
}

UW nftl_api_get_sectors(INT part) { return valid(part) ? nftl::part(part).logical_sectors : 0; }

// The caller's array must have room for eight words.
INT nftl_api_get_info(INT part, UW* w) {
  if (w == nullptr) return -1;
  return locked(part, [&](nftl::Part& p) {
    w[0] = p.area_first;
    w[1] = p.area_blocks;
    w[2] = p.data_first;
    w[3] = p.data_blocks;
    // L goes in the low half and B in the high half: L = 0x80 and B = 0x40 give 0x00400080.
    w[4] = (p.L & 0xffffu) | (p.B << 16);
    w[5] = static_cast<UW>(p.bad.size());
    w[6] = p.logical_sectors;
    w[7] = p.zones;
    return 0;
  });
}

INT nftl_api_reclaim(INT part, INT kinds) {
  return locked(part, [&](nftl::Part& p) { return nftl::reclaim_bad_block(p, static_cast<UW>(kinds)); });
}

INT nftl_api_check_unwritten(INT part, UH* list, INT size) {
  return locked(part, [&](nftl::Part& p) { return nftl::check_unwritten(p, list, size); });
}

INT nftl_api_get_stats(INT part, UW* w) {
  if (w == nullptr) return -1;
  return locked(part, [&](nftl::Part& p) {
    w[0] = static_cast<UW>(p.bad.size());
    // The list's buffer is reported as an address, or 0 while it has none.
    w[1] = p.bad.buf.data() != nullptr ? dram_addr(p.bad.buf.data()) : 0;
    w[2] = p.stats.failed_steps;
    w[3] = p.stats.program_errors;
    w[4] = p.stats.uncorrectable;
    w[5] = p.stats.failed_erases;
    return 0;
  });
}

void* nftl_api_get_ctx(INT part) { return valid(part) ? static_cast<void*>(&nftl::part(part)) : nullptr; }
