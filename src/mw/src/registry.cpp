// The middleware registry and the class command entries of the one-slot
// kinds: graphics, display, the two image managers, DPOF, DBOS, editor, EXT
// and the resource manager. Registration happens during the single-threaded
// start, so the entries take no lock; each implementation guards its own
// state.
#include "mw/registry.h"

#include "mw/deps.h"

// Holds the middleware's shared tables of function pointers and routes class commands to them. A
// command is a class base plus a number: number 1 registers the table passed in p1 and runs its
// init, and the other numbers pick one of the table's functions. A table therefore has to be
// registered before its commands do any work; until then they answer -1, except EXT numbers 4 and
// 5. The typed functions beside the command entries use the same slots of mw_registry. The last
// two functions wait for and set one bit of the event flag whose id is kept there.
mw_registry_t mw_registry{};
amp_ids_t amp_ids{};
amp_mon_ids_t amp_mon_ids{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, -1};

namespace {

// Drops the class byte: 0xbb000004 gives 4. It would not suit the sensor image manager, whose base
// has 0x800 in the low bits: 0xb6000802 would give 0x802, not 2.
inline std::uint32_t number_of(std::uint32_t cmd) { return cmd & 0xffffffu; }

// The common single-slot rule; `name` fills "X has been registered." and
// "No X was registered.". Numbers 2-6 map to slots 1, 2, 3, 4 (or 3), 6.
struct OneSlot {
  // Address of the registry field, not its content, so a registration or a reset shows through the
  // constants below at once.
  const mw_impl_ops** slot;
  const char* name;
  bool num5_to_set;  // the image managers route number 5 to set_param
};

// A filled slot refuses any further table, even the same one. The slot keeps the pointer, so the
// table has to outlive its registration.
int one_slot_register(const OneSlot& k, const mw_impl_ops* table) {
  if (*k.slot != nullptr) {
    printk("%s has been registered.", k.name);
    return -1;
  }
  if (table == nullptr || table->init == nullptr) return -1;
  int r = table->init();
  // Filled only after init has succeeded: during init the class still counts as unregistered, and
  // a negative result leaves the slot free for another try.
  if (r >= 0) *k.slot = table;
  return r;
}

int one_slot_forward(const OneSlot& k, std::uint32_t base, std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const mw_impl_ops* t = *k.slot;
  if (t == nullptr) {
    printk("No %s was registered.", k.name);
    return -1;
  }
  // The subtraction is unsigned, so a command below the base wraps to a large number and lands in
  // the default case. For the sensor image manager 0xb600088c - 0xb6000800 = 0x8c, which also goes
  // to func.
  switch (cmd - base) {
    case 2: return t->op1 ? t->op1(0, 0) : -1;
    case 3: return t->op2 ? t->op2(0, 0) : -1;
    case 4: return t->set_param ? t->set_param(p1, p2) : -1;
    case 5:
      // With the flag set, get_param is not reached from here, and numbers 4 and 5 do the same.
      if (k.num5_to_set) return t->set_param ? t->set_param(p1, p2) : -1;
      return t->get_param ? t->get_param(p1, p2) : -1;
    case 6: return t->op6 ? t->op6() : -1;
    // func receives the whole command, class byte included, not the offset.
    default: return t->func ? t->func(cmd, p1, p2) : -1;
  }
}

const OneSlot kGraphics{&mw_registry.graphics, "Graphics", false};
const OneSlot kDisplay{&mw_registry.display, "Display", false};
const OneSlot kSimg{&mw_registry.simgmgr, "Sensor image manager", true};
const OneSlot kYuv{&mw_registry.yuvimgmgr, "YUV image manager", true};
const OneSlot kDpof{&mw_registry.dpof, "DPOF", false};
const OneSlot kDbos{&mw_registry.dbos, "DBOS", false};

int one_slot_cmd(const OneSlot& k, std::uint32_t base, std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  // Registration is split off first because it is the one number that has to work while the slot
  // is still empty.
  if (cmd == base + 1) return one_slot_register(k, reinterpret_cast<const mw_impl_ops*>(p1));
  return one_slot_forward(k, base, cmd, p1, p2);
}

// DPOF and DBOS: 2 and 3 take p1, 4 and 5 (p1, p2), 6 and above func.
int dpof_like_cmd(const OneSlot& k, std::uint32_t base, std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd == base + 1) return one_slot_register(k, reinterpret_cast<const mw_impl_ops*>(p1));
  const mw_impl_ops* t = *k.slot;
  if (t == nullptr) {
    printk("No %s was registered.", k.name);
    return -1;
  }
  // Number 6 has no case of its own here, unlike in one_slot_forward: op6 of a DPOF or DBOS table
  // is not called, and func gets the command.
  switch (cmd - base) {
    case 2: return t->op1 ? t->op1(p1, 0) : -1;
    case 3: return t->op2 ? t->op2(p1, 0) : -1;
    case 4: return t->set_param ? t->set_param(p1, p2) : -1;
    case 5: return t->get_param ? t->get_param(p1, p2) : -1;
    default: return t->func ? t->func(cmd, p1, p2) : -1;
  }
}

constexpr std::uint32_t kGraphicsBase = 0xb5000000u;
constexpr std::uint32_t kDisplayBase = 0xb7000000u;
// Both image managers share the class byte 0xb6 and are told apart by 0x800, so their numbers come
// from subtracting the base rather than from masking.
constexpr std::uint32_t kSimgBase = 0xb6000800u;
constexpr std::uint32_t kYuvBase = 0xb6000000u;
constexpr std::uint32_t kDpofBase = 0xbe000000u;
constexpr std::uint32_t kDbosBase = 0xbf000000u;

}  // namespace

int mw_graphics_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  return one_slot_cmd(kGraphics, kGraphicsBase, cmd, p1, p2);
}

int mw_display_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  return one_slot_cmd(kDisplay, kDisplayBase, cmd, p1, p2);
}

int mw_simgmgr_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  return one_slot_cmd(kSimg, kSimgBase, cmd, p1, p2);
}

int mw_yuvimgmgr_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  return one_slot_cmd(kYuv, kYuvBase, cmd, p1, p2);
}

int mw_dpof_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  return dpof_like_cmd(kDpof, kDpofBase, cmd, p1, p2);
}

int mw_dbos_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  return dpof_like_cmd(kDbos, kDbosBase, cmd, p1, p2);
}

// ---- per-slot forwarders of the sensor image manager, YUV manager, DBOS, DPOF
namespace {
// Returns the error as a value so that the forwarders below can use it as the other branch of
// their conditional.
int simg_empty() {
  printk("No Sensor image manager was registered.");
  return -1;
}
}  // namespace

int mw_simgmgr_register(const mw_simgmgr_ops* table) { return one_slot_register(kSimg, table); }
int mw_simgmgr_enable(void) {
  auto t = mw_registry.simgmgr;
  return t ? (t->op1 ? t->op1(0, 0) : -1) : simg_empty();
}
int mw_simgmgr_disable(void) {
  auto t = mw_registry.simgmgr;
  return t ? (t->op2 ? t->op2(0, 0) : -1) : simg_empty();
}
int mw_simgmgr_set_param(VP_INT p1, VP_INT p2) {
  auto t = mw_registry.simgmgr;
  return t ? (t->set_param ? t->set_param(p1, p2) : -1) : simg_empty();
}
// Goes to set_param, in line with number 5 of this class in one_slot_forward.
int mw_simgmgr_get_param(VP_INT p1, VP_INT p2) { return mw_simgmgr_set_param(p1, p2); }
// Hands cmd to func without looking at its number: 0xb6000802 reaches func here, while
// mw_simgmgr_cmd would call op1 for it.
int mw_simgmgr_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  auto t = mw_registry.simgmgr;
  return t ? (t->func ? t->func(cmd, p1, p2) : -1) : simg_empty();
}
int mw_simgmgr_op6(void) {
  auto t = mw_registry.simgmgr;
  return t ? (t->op6 ? t->op6() : -1) : simg_empty();
}
int AMP_img_cmd_88c(VP_INT p) { return mw_simgmgr_cmd(0xb600088cu, p, 0); }

int mw_yuvimgmgr_register(const mw_yuvimgmgr_ops* table) { return one_slot_register(kYuv, table); }
int mw_yuvimgmgr_op1(void) { return mw_yuvimgmgr_cmd(kYuvBase + 2, 0, 0); }
int mw_yuvimgmgr_op2(void) { return mw_yuvimgmgr_cmd(kYuvBase + 3, 0, 0); }
int mw_yuvimgmgr_set_param(VP_INT p1, VP_INT p2) { return mw_yuvimgmgr_cmd(kYuvBase + 4, p1, p2); }
// Number 5 ends in set_param for this class, so the table cannot tell this call from
// mw_yuvimgmgr_set_param.
int mw_yuvimgmgr_set_param2(VP_INT p1, VP_INT p2) { return mw_yuvimgmgr_cmd(kYuvBase + 5, p1, p2); }
int mw_yuvimgmgr_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  auto t = mw_registry.yuvimgmgr;
  if (t == nullptr) {
    printk("No YUV image manager was registered.");
    return -1;
  }
  return t->func ? t->func(cmd, p1, p2) : -1;
}
int mw_yuvimgmgr_op6(void) { return mw_yuvimgmgr_cmd(kYuvBase + 6, 0, 0); }

int mw_dbos_register(const mw_dbos_ops* table) { return one_slot_register(kDbos, table); }
int mw_dbos_op1(VP_INT p1) { return mw_dbos_cmd(kDbosBase + 2, p1, 0); }
int mw_dbos_op2(VP_INT p1) { return mw_dbos_cmd(kDbosBase + 3, p1, 0); }
int mw_dbos_set(VP_INT p1, VP_INT p2) { return mw_dbos_cmd(kDbosBase + 4, p1, p2); }
int mw_dbos_get(VP_INT p1, VP_INT p2) { return mw_dbos_cmd(kDbosBase + 5, p1, p2); }
int mw_dbos_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  auto t = mw_registry.dbos;
  if (t == nullptr) {
    printk("No DBOS was registered.");
    return -1;
  }
  return t->func ? t->func(cmd, p1, p2) : -1;
}

int mw_dpof_register(const mw_dpof_ops* table) { return one_slot_register(kDpof, table); }
// Numbers 2 and 3 pass only p1 on, so the table gets 0 in place of p2 from this function and from
// mw_dpof_clear.
int mw_dpof_set(VP_INT p1, VP_INT p2) { return mw_dpof_cmd(kDpofBase + 2, p1, p2); }
int mw_dpof_clear(VP_INT p1, VP_INT p2) { return mw_dpof_cmd(kDpofBase + 3, p1, p2); }
int mw_dpof_op3(VP_INT p1, VP_INT p2) { return mw_dpof_cmd(kDpofBase + 4, p1, p2); }
int mw_dpof_op4(VP_INT p1, VP_INT p2) { return mw_dpof_cmd(kDpofBase + 5, p1, p2); }
int mw_dpof_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  auto t = mw_registry.dpof;
  if (t == nullptr) {
    printk("No DPOF was registered.");
    return -1;
  }
  return t->func ? t->func(cmd, p1, p2) : -1;
}

// ---- editor: no duplicate check; a later table replaces the stored one
int mw_editor_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  // The whole command is compared, so number 1 under another class byte does not register; it
  // falls through to func below.
  if (cmd == 0xbb000001u) {
    auto table = reinterpret_cast<const mw_editor_ops*>(p1);
    if (table == nullptr || table->init == nullptr) return -1;
    int r = table->init();
    // Only -1 counts as failure here, so a table whose init returns -2 is stored, unlike in
    // one_slot_register. After -1 an earlier table stays in use.
    if (r != -1) mw_registry.editor = table;
    return r;
  }
  const mw_editor_ops* t = mw_registry.editor;
  if (t == nullptr) {
    std::uint32_t n = number_of(cmd);
    printk(n == 4 || n == 5 ? "No editor was registered" : "No editor was registered.");
    return -1;
  }
  switch (number_of(cmd)) {
    case 2: return t->create ? t->create(p1, p2) : -1;
    case 3: return t->release ? t->release(p1) : -1;
    case 4: return t->op3 ? t->op3(p1, p2) : -1;
    case 5: return t->op4 ? t->op4(p1, p2) : -1;
    case 6: return t->op6 ? t->op6() : -1;
    // The editor's func takes p1 before the command, unlike func of the other classes.
    default: return t->func ? t->func(p1, cmd, p2) : -1;
  }
}

// ---- EXT: no duplicate check; numbers 4 and 5 answer 0
int mw_ext_register(const mw_ext_ops* table) {
  if (table == nullptr || table->init == nullptr) return -1;
  int r = table->init();
  // Same rule as for the editor: any result but -1 stores the table, replacing an earlier one.
  if (r != -1) mw_registry.ext = table;
  return r;
}

int mw_ext_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  const mw_ext_ops* t = mw_registry.ext;
  if (t == nullptr) {
    printk("No EXT was registered.");
    return -1;
  }
  return t->func ? t->func(cmd, p1, p2) : -1;
}

int mw_ext_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (number_of(cmd)) {
    case 1: return mw_ext_register(reinterpret_cast<const mw_ext_ops*>(p1));
    case 2: {
      auto t = mw_registry.ext;
      // A missing table gives -1 without a message here; only the default case logs it, through
      // mw_ext_func.
      return t && t->op1 ? t->op1(0, 0) : -1;
    }
    case 3: {
      auto t = mw_registry.ext;
      return t && t->op2 ? t->op2(0, 0) : -1;
    }
    case 4:
    // Answered without looking at the slot, so the result is 0 even before an EXT table is
    // registered.
    case 5: return 0;
    default: return mw_ext_func(cmd, p1, p2);
  }
}

// ---- resource manager: stores the table first, then runs its init
int mw_resource_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd == 0xb8000001u) {
    auto table = reinterpret_cast<const mw_resource_ops*>(p1);
    // Stored before init, so init can already send commands through this entry. The table stays
    // when init fails, and a null p1 empties the slot.
    mw_registry.resource = table;
    if (table == nullptr || table->init == nullptr) return -1;
    return table->init();
  }
  const mw_resource_ops* t = mw_registry.resource;
  if (t == nullptr || t->func == nullptr) return -1;
  return t->func(cmd, p1, p2);
}

// ---- the middleware event flag
int mw_event_wait(int bit) {
  FLGPTN ptn = 0;
  // The mask keeps the shift within 0 to 31: bit 33 waits for bit 1, the pattern 0x2.
  FLGPTN want = 1u << (bit & 31);
  wai_flg(mw_registry.event_flag, want, TWF_ANDW, &ptn);
  // clr_flg keeps the bits that are set in its argument, hence the inverted pattern: for bit 3
  // only 0x8 is cleared and other events stay pending. Without this the next wait would return at
  // once.
  clr_flg(mw_registry.event_flag, ~want);
  return 0;
}

// A flag bit does not count: two sets before a wait release it once. The bit number wraps as in
// mw_event_wait, so both sides agree on it.
int mw_event_set(int bit) {
  set_flg(mw_registry.event_flag, 1u << (bit & 31));
  return 0;
}
