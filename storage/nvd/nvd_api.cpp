// The object store's entry points: the instance number is checked, the
// instance's mutex held around the store's routine.
#include <cstring>

#include "nvd_internal.h"
#include "stg_util.h"
#include "sys/printk.h"

namespace {

// Calls on the object store are routed by instance number to the nvd routines. locked() checks the
// number, fetches the instance's record, holds its mutex and runs a lambda on the record.
// nvd_init_lock comes first at boot because it resets the whole record; the store itself is opened
// by nvd_api_init or by the first call that needs it.
bool valid(INT instance) {
  if (instance >= 0 && instance < NVD_INSTANCES) return true;
  printk("nvd can't get object");
  return false;
}

// A failed lock is reported and the call runs unprotected.
class InstanceLock {
 public:
  explicit InstanceLock(nvd::Store& s) : s_(s) {
    // The ID is tested as well as mtx_used, because nvd_init_lock sets mtx_used before it creates
    // the mutex and a failed creation leaves the ID at 0.
    if (!s_.mtx_used || s_.mtx <= 0 || !stg::can_wait()) return;
    if (loc_mtx(s_.mtx) == E_OK) held_ = true;
    else printk("nvd_lock failure");
  }
  ~InstanceLock() {
    if (held_ && unl_mtx(s_.mtx) != E_OK) printk("nvd_unlock failure");
  }
  // A copy would release the same mutex a second time.
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  nvd::Store& s_;
  bool held_ = false;
};

template <typename Fn>
INT locked(INT instance, Fn fn) {
  if (!valid(instance)) return NVD_ER_INSTANCE;
  nvd::Store& s = nvd::store(instance);
  // nvd::init chooses the name and the partition from this number, so it must be set before the
  // routine runs.
  s.id = instance;
  InstanceLock lock(s);
  return fn(s);
}

}  // namespace

INT nvd_init_lock(INT instance) {
  if (instance < 0 || instance >= NVD_INSTANCES) return NVD_ER_INSTANCE;
  // Called once per boot by the storage start: the instance starts uninited.
  nvd::boot_reset(instance);
  nvd::Store& s = nvd::store(instance);
  s.mtx_used = 1;
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID id = acre_mtx(&cm);
  if (id <= 0) return NVD_ER_POOL;
  s.mtx = static_cast<ID>(id);
  return 0;
}

INT nvd_deinit_lock(INT instance) {
  if (instance < 0 || instance >= NVD_INSTANCES) return NVD_ER_INSTANCE;
  nvd::Store& s = nvd::store(instance);
  // If the kernel refuses the deletion, the record keeps the mutex and calls go on using it.
  if (s.mtx > 0 && del_mtx(s.mtx) != E_OK) return -1;
  s.mtx = 0;
  s.mtx_used = 0;
  return 0;
}

INT nvd_api_init(INT instance) {
  return locked(instance, [](nvd::Store& s) { return nvd::init(s); });
}
INT nvd_api_release(INT instance) {
  return locked(instance, [](nvd::Store& s) { return nvd::deinit(s); });
}
// The buffer must hold the object's stored size, which nvd_api_get_size reports. Both steps run
// under one lock, so the size cannot change between them. An empty object has size 0, which
// nvd::load answers with NVD_ER_SIZE.
INT nvd_api_load(INT instance, INT id, void* buf) {
  return locked(instance, [&](nvd::Store& s) {
    INT size = nvd::get_size(s, id);
    if (size < 0) return size;
    return nvd::load(s, id, buf, static_cast<UW>(size));
  });
}
// A size of 0 erases the object, even when buf is null.
INT nvd_api_save(INT instance, INT id, const void* buf, UW size) {
  return locked(instance, [&](nvd::Store& s) { return nvd::save(s, id, buf, size); });
}
INT nvd_api_erase(INT instance, INT id) {
  return locked(instance, [&](nvd::Store& s) { return nvd::erase(s, id); });
}
INT nvd_api_get_size(INT instance, INT id) {
  return locked(instance, [&](nvd::Store& s) { return nvd::get_size(s, id); });
}
// The CRC is checked after the last sector is written, so on NVD_ER_CRC the file already holds the
// data.
INT nvd_api_load_to_file(INT instance, INT id, ff_file* file) {
  return locked(instance, [&](nvd::Store& s) {
    INT size = nvd::get_size(s, id);
    if (size < 0) return size;
    return nvd::load_to_file(s, id, static_cast<UW>(size), file);
  });
}
INT nvd_api_reset(INT instance) {
  return locked(instance, [](nvd::Store& s) { return nvd::reset(s); });
}
void nvd_api_get_info(INT instance, nvd_info_t* info) {
  if (info == nullptr) return;
  // Checked here too, because locked() would return without running the lambda and leave info
  // unfilled. With no return value, a zeroed record is how the caller sees a failure.
  if (!valid(instance)) {
    std::memset(info, 0, sizeof *info);
    return;
  }
  locked(instance, [&](nvd::Store& s) {
    if (nvd::get_info(s, info) < 0) std::memset(info, 0, sizeof *info);
    return 0;
  });
}
