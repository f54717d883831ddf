// Resource manager (class 0xb8): DSP engines shared by the recorder and the
// players, each guarded by a semaphore of one and granted in fixed groups
// per operation code; also the door for DSP boot and mode changes.
#include <array>
#include <initializer_list>

#include "mw/deps.h"
#include "mw/registry.h"
#include "mw/resource.h"
#include "mw/util.h"

namespace {

// Hands out a fixed table of engines, singly or as the whole group an operation code needs.
// mw_resource_init fills the table through mw_resource_add, and later calls look an entry up by id
// with find. A request takes the entry's semaphore and stores the operation code as owner; a
// liberate gives the unit back and clears the owner. impl_cmd turns command codes into these calls
// for the class registry. Table, count and mutex all live in g, so init must run before anything
// else.
struct Res {
  std::uint32_t id;
  std::uint32_t word;
  std::uint16_t status;
  std::int16_t sem;
  std::uint32_t owner;
};

struct Ctx {
  // Set as the last step of mw_resource_init, so an init that failed on the mutex can be tried
  // again.
  std::uint16_t inited;
  std::uint16_t count;
  std::int16_t mutex;
  // Units per category, indexed by (id & 0xff) >> 1; id 22 gives 11, the last index.
  // mw_resource_set_status compares a semaphore's count with this number to tell whether the
  // engine is held.
  std::array<std::uint8_t, 12> cat_count;
  std::array<Res, 32> res;
};
Ctx g{};

struct Lock : MwMutexLock {
  Lock() : MwMutexLock(g.mutex) {}
};

Res* find(std::uint32_t id) {
  // Scans the first count entries, so a slot that mw_resource_add is still filling stays out of
  // sight.
  for (int i = 0; i < g.count; ++i)
    if (g.res[static_cast<std::size_t>(i)].id == id) return &g.res[static_cast<std::size_t>(i)];
  return nullptr;
}

struct Group {
  std::uint32_t op;
  std::initializer_list<std::uint32_t> ids;
};
const Group kGroups[] = {
    {0xb8008000u, {22}},
    {0xb8008001u, {4, 8, 10, 14, 18, 16}},
    {0xb8008002u, {4, 10, 18}},
    {0xb8008003u, {8, 14}},
    {0xb8008004u, {4, 10, 18}},
    {0xb8008005u, {2, 4, 10}},
    {0xb8008006u, {6, 12}},
    {0xb8008007u, {6, 12}},
    {0xb8008008u, {16}},
};

const Group* group_of(std::uint32_t op) {
  for (const auto& gr : kGroups)
    if (gr.op == op) return &gr;
  return nullptr;
}

int impl_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (cmd) {
    case 0xb8000002u:
      return mw_resource_get_status(reinterpret_cast<const std::uint32_t*>(p1), reinterpret_cast<std::uint32_t*>(p2));
    case 0xb8000003u:
      return mw_resource_set_status(reinterpret_cast<const std::uint32_t*>(p1), static_cast<std::uint32_t>(p2));
    case 0xb8000004u: {
      auto* id = reinterpret_cast<const std::uint32_t*>(p1);
      auto* out = reinterpret_cast<std::uint32_t*>(p2);
      if (id == nullptr || out == nullptr) return -1;
      Lock l;
      const Res* r = find(*id);
      if (r == nullptr) return -1;
      *out = r->word;
      return 0;
    }
    case 0xb8000005u: return mw_resource_request_op(static_cast<std::uint32_t>(p1), static_cast<TMO>(p2));
    case 0xb8000006u: return mw_resource_liberate_op(static_cast<std::uint32_t>(p1));
    case 0xb8000007u: return mw_resource_dsp_boot(static_cast<int>(p1));
    case 0xb8000008u: return mw_resource_dsp_check();
    default: return -1;
  }
}

}  // namespace

const mw_resource_ops mw_resource_impl{mw_resource_init, impl_cmd};

int mw_resource_impl_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return impl_cmd(cmd, p1, p2); }

int mw_resource_init(void) {
  // A second init would wipe the table while engines may be held, so it is refused.
  if (g.inited) {
    printk("mw_resource_init: Already initialized");
    return -1;
  }
  g = Ctx{};
  T_CMTX cm{0, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("mw_resource_init: can't create mutex");
    return -1;
  }
  // Must be stored before the loop below, because mw_resource_add locks g.mutex.
  g.mutex = static_cast<std::int16_t>(m);
  static constexpr std::uint32_t kIds[] = {2, 4, 6, 8, 10, 16, 18, 12, 14, 22};
  for (std::uint32_t id : kIds) {
    mw_res_record_t rec{id, 1, 1};
    mw_resource_add(&rec);
  }
  g.inited = 1;
  return 0;
}

int mw_resource_add(const mw_res_record_t* rec) {
  if (rec == nullptr) return -1;
  Lock l;
  if (g.count == 32) {
    printk("mw_resource_add: Too many resources");
    return -1;
  }
  if (find(rec->id) != nullptr) {
    printk("mw_resource_add: %d already exist", static_cast<int>(rec->id));
    return -1;
  }
  // The low byte halved is the category, an index into the 12 entries of cat_count: id 10 gives 5,
  // while id 24 gives 12 and is refused.
  std::uint32_t cat = (rec->id & 0xff) >> 1;
  if (cat > 11) {
    printk("mw_resource_add: No such resource category");
    return -1;
  }
  Res& r = g.res[g.count];
  r = Res{rec->id, rec->word, static_cast<std::uint16_t>(rec->status), 0, 0};
  if (cat >= 1) g.cat_count[cat] = 1;
  UINT n = g.cat_count[cat];
  // Initial count and maximum are equal, so the engine starts free and a release without a
  // matching request is refused by sig_sem.
  T_CSEM cs{0, n, n};
  r.sem = static_cast<std::int16_t>(acre_sem(&cs));
  ++g.count;
  return 0;
}

int mw_resource_get_status(const std::uint32_t* id, std::uint32_t* status) {
  if (id == nullptr) return -1;
  Lock l;
  const Res* r = find(*id);
  if (r == nullptr) {
    printk("mw_resource_get_status: No such resource %x", *id);
    return -1;
  }
  // A null status pointer is accepted; the call then just tells whether the id exists.
  if (status) *status = r->status;
  return 0;
}

int mw_resource_set_status(const std::uint32_t* id, std::uint32_t status) {
  if (id == nullptr) return -1;
  Lock l;
  if (status > 1) {
    printk("mw_resource_set_status: status %x not allowed", status);
    return -1;
  }
  Res* r = find(*id);
  if (r == nullptr) {
    printk("mw_resource_set_status: No such resource %x", *id);
    return -1;
  }
  T_RSEM rs{};
  if (ref_sem(r->sem, &rs) != E_OK) {
    printk("mw_resource_set_status: can't reference flag[%d].", static_cast<int>(r - g.res.data()));
    return -1;
  }
  std::uint32_t cat = (r->id & 0xff) >> 1;
  // A count below the category's units means someone holds the engine, and its status may not
  // change until it is released.
  if (rs.semcnt < g.cat_count[cat]) {
    printk("mw_resource_set_status: %d is occupied. Release it first.", static_cast<int>(r->id));
    return -1;
  }
  r->status = static_cast<std::uint16_t>(status);
  printk("mw_resource_set_status: status %s", status ? "ENABLED" : "DISABLED");
  return 0;
}

int mw_res_get_owner(const std::uint32_t* id) {
  if (id == nullptr) return -1;
  Lock l;
  const Res* r = find(*id);
  if (r == nullptr) {
    printk("mw_res_get_owner: No such resource %x", *id);
    return -1;
  }
  // An operation code such as 0xb8008005 turns negative as an int, so a caller must compare the
  // whole value and not test for a result below zero.
  return static_cast<int>(r->owner);
}

int mw_resource_request(const std::uint32_t* id, TMO timeout, std::uint32_t owner) {
  Res* r = id ? find(*id) : nullptr;
  if (r == nullptr) {
    printk("mw_resource_request: No such resource %x", id ? *id : 0u);
    return -1;
  }
  if (r->status == 0) {
    printk("mw_resource_request: resource disabled");
    return -1;
  }
  // The table mutex is not held here, so status and owner queries from other tasks still go
  // through while this one waits.
  if (twai_sem(r->sem, timeout) != E_OK) {
    printk("mw_res_request: Request timeout");
    return -1;
  }
  r->owner = owner;
  return 0;
}

int mw_resource_liberate(const std::uint32_t* id) {
  Res* r = id ? find(*id) : nullptr;
  if (r == nullptr) {
    printk("MW_RESOURCE_LIBERATE: No such resource %x", id ? *id : 0u);
    return -1;
  }
  if (r->status == 0) {
    printk("MW_RESOURCE_LIBERATE: resource already disabled");
    return -1;
  }
  // A free semaphore would overflow its maximum: the resource was not held.
  if (sig_sem(r->sem) != E_OK) {
    printk("MW_RESOURCE_LIBERATE: %x Not occupied yet", (r->id & 0xff) >> 1);
    return -1;
  }
  r->owner = 0;
  return 0;
}

int mw_resource_request_op(std::uint32_t op, TMO timeout) {
  const Group* gr = group_of(op);
  if (gr == nullptr) {
    printk("MWRES REQUEST: Unknown Operation");
    return -1;
  }
  // These two operations run on top of 0xb8008005: engines 2, 4 and 10 must already be owned by
  // it. The cast back to unsigned makes the comparison work, and an error of -1 fails it too.
  if (op == 0xb8008007u || op == 0xb8008008u) {
    for (std::uint32_t id : {2u, 4u, 10u}) {
      if (static_cast<std::uint32_t>(mw_res_get_owner(&id)) != 0xb8008005u) return -1;
    }
  }
  // All or nothing: a group granted in part would let two activities share
  // an engine, so what this call took is given back on the first failure.
  std::size_t taken = 0;
  for (std::uint32_t id : gr->ids) {
    // The timeout applies to each engine in turn, so a group of six can wait up to six times as
    // long.
    if (mw_resource_request(&id, timeout, op) < 0) {
      for (std::uint32_t back : gr->ids) {
        // Walks the group again from its start for as many ids as were taken. If 0xb8008001 fails
        // on 10, taken is 2, so 4 and 8 are given back and the loop stops.
        if (taken-- == 0) break;
        mw_resource_liberate(&back);
      }
      return -1;
    }
    ++taken;
  }
  return 0;
}

int mw_resource_liberate_op(std::uint32_t op) {
  const Group* gr = group_of(op);
  if (gr == nullptr) {
    printk("MWRES_LIBERATE: Unknown Operation");
    return -1;
  }
  int r = -1;
  // Goes on past an id that fails, so the rest of the group is still released; the result is that
  // of the last id.
  for (std::uint32_t id : gr->ids) r = mw_resource_liberate(&id);
  return r;
}

int mw_resource_register(void) { return mw_resource_cmd(0xb8000001u, reinterpret_cast<VP_INT>(&mw_resource_impl), 0); }

int mw_resource_dsp_boot(int mode) {
  // With an operation mode already reported the DSP is running, so its mode is changed instead of
  // booting it again.
  if (iav_get_dsp_op_mode() != UNKNOWN_MODE) return dsp_change_mode(mode);
  if (mode == 0) printk("================ Booting DSP start to encode");
  if (mode == 1) printk("================ Booting DSP start to decode");
  int r = dsp_boot(mode);
  printk("================ Booting DSP end");
  return r;
}

int mw_resource_dsp_check(void) {
  dsp_check_hang();
  return 0;
}

void mw_resource_reset_for_test(void) { g = Ctx{}; }
