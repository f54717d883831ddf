// Middleware memory pools, free space and the root drive index.
#include <array>

#include "mw/deps.h"
#include "mw/util.h"

namespace {
// 0xffff names the firmware HEAP.
ID kernel_pool(int pool) { return static_cast<ID>(pool == MW_MPL_FW_HEAP ? MW_MPL_HEAP : pool); }
}  // namespace

// Reports the largest contiguous free block, not the pool's total. A failed query also gives 0, so
// a caller cannot tell it from a full pool.
std::uint32_t mw_mpl_chk(int pool) {
  T_RMPL r{};
  if (ref_mpl(kernel_pool(pool), &r) != E_OK) {
    printk("ref_mpl() failed in mw_mpl_chk");
    return 0;
  }
  return r.fblksz;
}

int mw_mpl_get(int pool, void** aligned_out, void** raw_out, std::uint32_t size) {
  if (aligned_out == nullptr) return -1;
  const bool plain = raw_out == MW_MPL_NO_RAW || raw_out == nullptr;
  // The 32 spare bytes cover the rounding below: a block at 0x1004 is handed out as 0x1020, 28
  // bytes in, and size bytes still fit behind it.
  const std::uint32_t want = plain ? size : size + 32;
  VP blk = nullptr;
  // pget_mpl polls: a pool without room fails at once instead of making the task wait.
  ER er = pget_mpl(kernel_pool(pool), want, &blk);
  if (er != E_OK || blk == nullptr) {
    printk("pget_mpl() failed in mw_mpl_get, available %d required %d Ercd = %d",
           static_cast<int>(mw_mpl_chk(pool)), static_cast<int>(want), er);
    return -1;
  }
  if (plain) {
    *aligned_out = blk;
  } else {
    // The kernel knows the block by its unrounded address, so raw_out is what mw_mpl_rel must be
    // given later.
    auto raw = reinterpret_cast<std::uintptr_t>(blk);
    *raw_out = blk;
    *aligned_out = reinterpret_cast<void*>((raw + 31) & ~static_cast<std::uintptr_t>(31));
  }
  return 0;
}

int mw_mpl_rel(int pool, void* raw) {
  if (raw == nullptr) return -1;
  ER er = rel_mpl(kernel_pool(pool), raw);
  if (er != E_OK) {
    printk("rel_mpl() failed in mw_mpl_rel %d", er);
    return -1;
  }
  return 0;
}

namespace {
// Free KB of a count of clusters, in 64 bits (a large card overflows 32);
// beyond what an int answer holds it reads as the largest answer.
int free_kb(std::uint64_t clusters, std::uint32_t bytes_per_sector, std::uint32_t sectors_per_cluster) {
  // The shift to KB comes before the last factor: 1000000 clusters of 64 sectors of 512 bytes give
  // 500000, then 32000000 KB.
  std::uint64_t kb = ((clusters * bytes_per_sector) >> 10) * sectors_per_cluster;
  return kb > 0x7fffffffu ? 0x7fffffff : static_cast<int>(kb);
}
}  // namespace

int mw_get_free_space(int letter) {
  // Either case maps to the same index; a character below 'A' wraps to a huge unsigned value,
  // which the range test turns away.
  unsigned idx = letter >= 'a' ? static_cast<unsigned>(letter - 'a') : static_cast<unsigned>(letter - 'A');
  if (idx >= 27) return -1;
  const INT slot = static_cast<INT>(idx);
  if (slot < SCM_SLOTS && scardmgr_get_slot_flag(slot) != 0) {
    scardmgr_fs_info_t fs{};
    int r = scardmgr_get_fs_info(slot, &fs);
    if (r < 0) {
      printk("@@@@@@@ mw_get_free_space: scardmgr_get_fs_info return %d @@@@@@@", r);
      return -1;
    }
    INT clusters = scardmgr_get_free_space(slot);
    if (clusters < 0) return -1;
    return free_kb(static_cast<std::uint32_t>(clusters), fs.bytes_per_sector, fs.sectors_per_cluster);
  }
  ff_dev_info_t dev{};
  int r = ff_getdev('A' + static_cast<int>(idx), &dev);
  if (r < 0) {
    printk("Fail to ff_getdev(), maybe the drive is not formated yet");
    return r;
  }
  return free_kb(dev.free_clusters, dev.bytes_per_sector, dev.sectors_per_cluster);
}

namespace {
std::int32_t g_root_index = -1;
// A null entry is a free slot. Only pointers are kept, so a record must stay alive while it is
// registered.
std::array<const mw_hook_rec_t*, 4> g_hooks{};
mw_rec_shared_t g_rec_shared{};
}  // namespace

void mw_rec_set_shared_info(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  loc_cpu();
  // The lock keeps the three stores together, so mw_rec_get_shared, which copies under the same
  // lock, does not pick up a half-written set.
  g_rec_shared.info[0] = a;
  g_rec_shared.info[1] = b;
  g_rec_shared.info[2] = c;
  unl_cpu();
}

void mw_rec_set_frame_limit(std::uint32_t n) {
  loc_cpu();
  g_rec_shared.frame_limit = n > 16 ? 16 : n;
  unl_cpu();
}

mw_rec_shared_t mw_rec_get_shared(void) {
  loc_cpu();
  mw_rec_shared_t s = g_rec_shared;
  unl_cpu();
  return s;
}

int mw_get_root(void) { return g_root_index; }

void mw_util_reset(void) {
  g_root_index = -1;
  g_hooks = {};
  g_rec_shared = {};
}

int mw_set_root_index(const std::uint32_t* index) {
  if (index != nullptr) g_root_index = static_cast<std::int32_t>(*index);
  return 0;
}

int mw_get_root_free_space(void) {
  int root = mw_get_root();
  // With no root set the answer is 0 KB, not an error.
  if (root < 0) return 0;
  return mw_get_free_space('A' + root);
}

int mw_hook_register(const mw_hook_rec_t* rec) {
  for (auto& slot : g_hooks) {
    if (slot == nullptr) {
      slot = rec;
      return 0;
    }
  }
  return -1;
}

int mw_timer_hook_disable(VP_INT, void (*callback)(VP_INT arg)) {
  if (callback == nullptr) return -1;
  for (auto& slot : g_hooks) {
    // Matches by function, not by record: the first slot using the callback for either event is
    // emptied, which drops both its functions.
    if (slot != nullptr && (slot->fn1 == callback || slot->fn2 == callback)) {
      slot = nullptr;
      return 0;
    }
  }
  return -1;
}

void mw_hook_run(int event) {
  for (const auto* h : g_hooks) {
    if (h == nullptr) continue;
    if (event == 1 && h->fn1) h->fn1(h->arg1);
    if (event == 2 && h->fn2) h->fn2(h->arg2);
  }
}
