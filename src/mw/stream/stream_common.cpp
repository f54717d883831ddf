/*
 * Implements the start-up and the kept-buffer table that stream kinds build on. start creates the
 * mutex, takes the zeroed tables and sets inited last; set_count works only before that, because
 * both tables are sized by count. Afterwards keep parks a buffer for reuse, kept_of_size finds one
 * of exactly the wanted size, and release_kept hands them back to the pool. These three take no
 * lock themselves, so the caller must hold the mutex.
 */
#include "stream_common.h"

namespace mwstream {

namespace {

// n zeroed bytes from pool 1; nullptr when memory is short.
void* zeroed(std::size_t n, void** block) {
  void* data = nullptr;
  if (pool_get(static_cast<std::uint32_t>(n), false, &data, block) < 0 || !data) return nullptr;
  std::memset(data, 0, n);
  return data;
}

}  // namespace

void* KindBase::start(std::size_t inst_size, const StartTexts& t) {
  if (inited) {
    log("%s", t.again);
    return nullptr;
  }
  mtx = mutex_create();
  if (mtx <= 0) {
    log("%s", t.no_mutex);
    return nullptr;
  }
  auto give_up = [this]() -> void* {
    del_mtx(mtx);
    mtx = 0;
    return nullptr;
  };
  void* table = zeroed(inst_size * count, &inst_block);
  if (!table) {
    log("%s", t.no_table);
    return give_up();
  }
  if (t.no_kept) {
    kept = static_cast<KeptBuffer*>(zeroed(sizeof(KeptBuffer) * count, &kept_block));
    if (!kept) {
      log("%s", t.no_kept);
      pool_rel(inst_block);
      inst_block = nullptr;
      return give_up();
    }
  }
  // Set only once the mutex and tables exist, so a failed start can be tried again.
  inited = true;
  return table;
}

int KindBase::set_count(std::uintptr_t n, const char* too_late) {
  if (inited) {
    if (too_late) log("%s", too_late);
    return -1;
  }
  // count has eight bits: 256 would be stored as 0, so 255 is the limit.
  if (n == 0 || n > 0xff) return -1;
  count = static_cast<std::uint8_t>(n);
  return 0;
}

void KindBase::keep(const KeptBuffer& b, std::uint8_t* allocated) {
  KeptBuffer* empty = nullptr;
  for (int i = 0; i < count; ++i) {
    KeptBuffer& e = kept[i];
    if (e.size && e.buf == b.buf) {
      log("VLTA asyncIO: The memory had been put in the temporary pool before.");
      return;
    }
    if (!e.size && !empty) empty = &e;
  }
  if (!empty) {
    log("VLTA asyncIO: No more temporary pool support, Pls check it");
    pool_rel(b.block);  // not kept: give it back rather than lose it
    if (allocated && *allocated) --*allocated;
    return;
  }
  *empty = b;
}

KeptBuffer* KindBase::kept_of_size(std::uint32_t size) const {
  for (int i = 0; size && i < count; ++i)
    if (kept[i].size == size) return &kept[i];
  return nullptr;
}

int KindBase::release_kept(const char* releasing, const char* failed, std::uint8_t* allocated) {
  int rval = 0;
  for (int i = 0; i < count; ++i) {
    KeptBuffer& e = kept[i];
    if (!e.size) continue;
    log("%s", releasing);
    if (pool_rel(e.block) < 0) {
      log("%s", failed);
      rval = -1;
      // The refused entry stays in the table for a later call to retry, and the remaining ones are
      // still released.
      continue;
    }
    e = KeptBuffer{};
    if (allocated && *allocated) --*allocated;
  }
  return rval;
}

}  // namespace mwstream
