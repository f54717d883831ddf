// The index class entry (class 0xb4) and the pool of index handles.
#include <array>

#include "mw/deps.h"
#include "mw/index.h"
#include "mw/registry.h"

namespace {
struct Slot {
  INDEX_CONTEXT ctx;
  bool used;
};
std::array<Slot, MW_INDEX_CTX_NUM> g_ctx{};

// Ids are positions in the registry's index table, so the valid range is 0 to index_count - 1:
// with two stores registered, 2 is refused.
bool bad_id(VP_INT id) {
  if (id < 0 || id >= mw_registry.index_count) {
    printk("MW didn't have such index implementation -- %d", static_cast<int>(id));
    return true;
  }
  return false;
}
}  // namespace

void mw_index_ctx_reset_for_test(void) { g_ctx = {}; }

INDEX_CONTEXT* mw_index_ctx_get(void) {
  for (auto& s : g_ctx) {
    if (!s.used) {
      s.used = true;
      // Cleared on the way out as well as on release, so a store's open never sees the instance
      // pointer of an earlier user.
      s.ctx = INDEX_CONTEXT{};
      return &s.ctx;
    }
  }
  printk("OUT OF INDEX_CONTEXT");
  return nullptr;
}

int mw_index_ctx_release(INDEX_CONTEXT* h) {
  for (auto& s : g_ctx) {
    // The handle is matched by address, so only a pointer that came from mw_index_ctx_get is
    // accepted.
    if (&s.ctx == h) {
      s.ctx = INDEX_CONTEXT{};
      s.used = false;
      return 0;
    }
  }
  printk("index context release fail");
  return -1;
}

int mw_index_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (cmd) {
    case 0xb4000001u: {
      if (mw_registry.index_count >= MW_MAX_INDEXES) {
        printk("Too many MW index implementation were registered.");
        return -1;
      }
      auto table = reinterpret_cast<const mw_index_ops*>(p1);
      auto* id = reinterpret_cast<std::int32_t*>(p2);
      // init runs before the table is stored, so a store that fails to start takes up no id and
      // the caller reads -1.
      int r = table != nullptr && table->init != nullptr ? table->init() : -1;
      if (r < 0) {
        if (id) *id = -1;
        return r;
      }
      if (id) *id = mw_registry.index_count;
      // The id handed out is the count before the increment: the first store gets 0, the second 1.
      mw_registry.indexes[mw_registry.index_count++] = table;
      return r;
    }
    case 0xb4000002u:
      if (p1 == 0xff) {
        printk("id is not register in mw_index_create");
        return -1;
      }
      if (bad_id(p1)) return -1;
      if (p2 != 0) *reinterpret_cast<const mw_index_ops**>(p2) = mw_registry.indexes[p1];
      return 0;
    case 0xb4000003u:
      if (p1 != 0) *reinterpret_cast<const mw_index_ops**>(p1) = nullptr;
      return 0;
    case 0xb4000004u:
    case 0xb4000005u: {
      if (bad_id(p1)) return -1;
      auto* prm = reinterpret_cast<mw_index_param_t*>(p2);
      if (prm == nullptr) return -1;
      const mw_index_ops* t = mw_registry.indexes[p1];
      // The same value word is the new setting for a set and the address of the result for a get.
      if (cmd == 0xb4000004u) return t->set(prm->h, prm->code, prm->value);
      return t->get(prm->h, prm->code, reinterpret_cast<VP_INT*>(prm->value));
    }
    default: {
      if (mw_registry.index_count == 0) {
        printk("No registered index");
        return -1;
      }
      int r = -1;
      // Other commands go to every store in id order, and the caller gets the answer of the store
      // registered last.
      for (int i = 0; i < mw_registry.index_count; ++i) r = mw_registry.indexes[i]->func(cmd, p1, p2);
      return r;
    }
  }
}
