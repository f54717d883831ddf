// The module record the audio formats share: an inited flag, a kernel
// mutex and a fixed table of instance entries from middleware pool 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/itron.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace fmt_audio {

struct ModuleTexts {
  const char* inited;  // a second init
  const char* mutex;   // no mutex
  const char* alloc;   // no entries
  const char* busy;    // every entry taken
};

// Entry has `used` and `index`; everything else is the format's own.
template <typename Entry, std::size_t N>
class Module {
 public:
  explicit constexpr Module(const ModuleTexts& t) : texts_(t) {}

  int init() {
    if (inited_) {
      printk("%s", texts_.inited);
      return -1;
    }
    T_CMTX cm{TA_TFIFO, 0};
    ER_ID m = acre_mtx(&cm);
    if (m <= 0) {
      printk("%s", texts_.mutex);
      return -1;
    }
    mutex_ = static_cast<std::int16_t>(m);
    void* p = nullptr;
    if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(Entry) * N) < 0 || p == nullptr) {
      printk("%s", texts_.alloc);
      return -1;
    }
    std::memset(p, 0, sizeof(Entry) * N);
    inst_ = static_cast<Entry*>(p);
    inited_ = 1;
    return 0;
  }

  // set and get: the mutex taken and given back when asked; nothing to set.
  int touch(const void* first) {
    if (first != nullptr) Lock l(*this);
    return -1;
  }

  // The first free entry, taken; null (and the busy line) when none is.
  Entry* take() {
    Lock l(*this);
    for (std::size_t i = 0; inst_ != nullptr && i < N; ++i) {
      if (inst_[i].used) continue;
      inst_[i].used = 1;
      inst_[i].index = static_cast<decltype(inst_[i].index)>(i);
      return &inst_[i];
    }
    printk("%s", texts_.busy);
    return nullptr;
  }

  void release(Entry* e) {
    if (e != nullptr) *e = Entry{};
  }

  void reset() {
    inited_ = 0;
    mutex_ = 0;
    inst_ = nullptr;
  }

  class Lock {
   public:
    explicit Lock(const Module& m) : id_(m.mutex_) {
      if (id_ > 0) loc_mtx(id_);
    }
    ~Lock() {
      if (id_ > 0) unl_mtx(id_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::int16_t id_;
  };

 private:
  ModuleTexts texts_;
  std::uint32_t inited_ = 0;
  std::int16_t mutex_ = 0;
  Entry* inst_ = nullptr;
};

}  // namespace fmt_audio
