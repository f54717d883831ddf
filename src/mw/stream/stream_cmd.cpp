// The stream class entry (class 0xb2) and the pool of stream handles.
#include <array>

#include "stream_priv.h"

using namespace mwstream;

namespace {

// Resolves a stream id of a forwarded command; prints why it is refused.
const mw_stream_ops* ops_of(VP_INT p1) {
  // -1 gets its own message because MW_STREAM_REGISTER stores it when a kind has no init or its
  // init failed. Other ids must lie below the registry count: with two kinds registered, 0 and 1
  // pass and 2 is refused.
  auto id = static_cast<std::int32_t>(p1);
  if (id == -1) {
    log("MW_STREAM id not yet assign -- %d", id);
    return nullptr;
  }
  if (id < 0 || id >= reg_count()) {
    log("MW didn't have such stream implementation -- %d", id);
    return nullptr;
  }
  return reg_table(id);
}

}  // namespace

int mw_stream_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (cmd) {
    case MW_STREAM_REGISTER: {
      if (reg_count() >= kMaxKinds) {
        log("Too many MW stream implementation were registered.");
        return -1;
      }
      auto* ops = reinterpret_cast<const mw_stream_ops*>(p1);
      auto* id = reinterpret_cast<std::int32_t*>(p2);
      if (!ops || !ops->init) {
        if (id) *id = -1;
        return -1;
      }
      // A failing init is not an error of the command: nothing is registered and the call still
      // returns 0, so the caller has to look for -1 in *id.
      if (ops->init() < 0) {
        if (id) *id = -1;
        return 0;
      }
      // The count before reg_add is the index of the new entry, so this line must come first: with
      // two kinds present the new one gets id 2.
      if (id) *id = reg_count();
      reg_add(ops);
      return 0;
    }
    case MW_STREAM_GET_OPS: {
      const mw_stream_ops* ops = ops_of(p1);
      if (!ops) return -1;
      auto* out = reinterpret_cast<const mw_stream_ops**>(p2);
      if (out) *out = ops;
      return 0;
    }
    case MW_STREAM_PUT_OPS: {
      auto* out = reinterpret_cast<const mw_stream_ops**>(p1);
      if (out) *out = nullptr;
      return 0;
    }
    case MW_STREAM_SET_PARAM: {
      const mw_stream_ops* ops = ops_of(p1);
      auto* rec = reinterpret_cast<mw_stream_param_t*>(p2);
      if (!ops || !rec) return -1;
      return ops->set_param(rec->ctx, rec->code, rec->value);
    }
    case MW_STREAM_GET_PARAM: {
      const mw_stream_ops* ops = ops_of(p1);
      auto* rec = reinterpret_cast<mw_stream_param_t*>(p2);
      if (!ops || !rec) return -1;
      return ops->get_param(rec->ctx, rec->code, as_ptr<std::uintptr_t>(rec->value));
    }
    default: {
      // Other codes go unchanged to the kind that p1 names, with p2 as the argument; with the file
      // stream's id, MW_STREAM_GET_ERROR ends up in fio_func.
      const mw_stream_ops* ops = ops_of(p1);
      if (!ops) return -1;
      return ops->func(cmd, static_cast<std::uintptr_t>(p2));
    }
  }
}

// ------------------------------------------------------------ handle pool

namespace {

struct Slot {
  STREAM_CONTEXT ctx;
  std::uint8_t used;
};
std::array<Slot, MW_STREAM_CTX_NUM> g_slots{};

// The pool is shared by the mux manager, player and format tasks: a short
// CPU lock keeps two takers from getting the same handle.
class CpuLock {
 public:
  CpuLock() {
    // Non-task context needs the i-prefixed calls. When a task already has the CPU locked, locked_
    // stays false and the destructor leaves that outer lock in place.
    if (sns_ctx()) {
      ctx_ = true;
      locked_ = iloc_cpu() == E_OK;
    } else if (!sns_loc()) {
      locked_ = loc_cpu() == E_OK;
    }
  }
  ~CpuLock() {
    if (!locked_) return;
    if (ctx_)
      iunl_cpu();
    else
      unl_cpu();
  }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool ctx_ = false;
  bool locked_ = false;
};

}  // namespace

STREAM_CONTEXT* mw_stream_ctx_get(void) {
  {
    // The lock ends with this inner block, so the CPU is not kept locked while the failure is
    // logged.
    CpuLock lock;
    for (auto& s : g_slots) {
      if (!s.used) {
        s.used = 1;
        s.ctx = STREAM_CONTEXT{};
        return &s.ctx;
      }
    }
  }
  log("OUT OF STREAM_CONTEXT");
  return nullptr;
}

int mw_stream_ctx_release(STREAM_CONTEXT* handle) {
  {
    CpuLock lock;
    for (auto& s : g_slots) {
      // Handles are matched by address, so null or a pointer from elsewhere falls through to -1.
      if (&s.ctx == handle) {
        s.ctx = STREAM_CONTEXT{};
        s.used = 0;
        return 0;
      }
    }
  }
  log("stream context release fail");
  return -1;
}

void mw_stream_reset_for_test(void) {
  for (auto& s : g_slots) s = Slot{};
  reset_fio();
  reset_mio();
  reset_aio();
  reset_bio();
  reset_pccam();
  reset_external();
  reset_usb();
}
