// The DMF class entry: registry of implementations, instance table, vrtype
// map and the dmf_ functions. Registration and instance creation run at
// start-up in one task; later work only reads the tables, so no lock.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "mw/util.h"

// Routes storage calls to the operation tables that implementations register. A registered table
// sits in the registry by id, and creating an instance then adds rows that tie a drive letter and
// vrtype to that id and notes the storage type in this map. A dmf_ function reads the map to
// choose its action and record layout, reads the rows to find the implementation id, and goes
// through mw_dmf_cmd to the table's cmd. Registration must come before instance creation, which
// calls the table's create.
std::int32_t dmf_vrtype_map[4] = {DMF_STYPE_NONE, DMF_STYPE_NONE, DMF_STYPE_NONE, DMF_STYPE_NONE};
// The letter is a placeholder until dmf_get_impl_id writes the active slot's letter into it. Code
// recognises this array by its address, so pass the array itself and not a copy.
char16_t dmf_active_drive[3] = {u'X', u':', 0};

namespace {

constexpr std::uint32_t kGetActiveSlot = 0xb0000084u;
constexpr char16_t kDummyName[] = u"A:\\DUMMY";

// Only the first g_row_count rows are valid; the rest are zeroed and must not be searched.
std::array<dmf_instance_t, DMF_MAX_INSTANCES> g_rows{};
int g_row_count = 0;

// Parameter records are arrays of VP_INT, so pointers travel in them as integers.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Null covers an id out of range as well as an empty registry entry, so callers test the result
// before using it.
const mw_dmf_ops* slot(std::int32_t id) {
  if (id < 0 || id >= MW_MAX_DMF) return nullptr;
  return mw_registry.dmf[id];
}

int active_slot() { return AMP_system_cmd(kGetActiveSlot, 0, 0); }

bool is_dcf(std::int32_t stype) { return stype == DMF_STYPE_DCF || stype == DMF_STYPE_DCF2; }

// The predicate is a plain function pointer, so a lambda passed here cannot capture anything.
bool map_has(bool (*pred)(std::int32_t)) {
  for (std::int32_t v : dmf_vrtype_map)
    if (pred(v)) return true;
  return false;
}

// An out-of-range vrtype reads as DMF_STYPE_NONE, which route turns into the printed error.
std::int32_t stype_of(int vrtype) {
  return vrtype >= 0 && vrtype < 4 ? dmf_vrtype_map[vrtype] : DMF_STYPE_NONE;
}

int create_instance(const dmf_instance_cfg_t* req, std::int32_t* first_row) {
  if (req == nullptr) return -1;
  if (req->impl < 0 || req->impl >= MW_MAX_DMF) {
    printk("Invalid DMF implementation -- %d", static_cast<int>(req->impl));
    return -1;
  }
  if (req->vrtype < 0 || req->vrtype > 3) {
    printk("Invalid DMF vrtype -- %d", static_cast<int>(req->vrtype));
    return -1;
  }
  // Outside AVCHD, vrtype 3 takes one row for each vrtype: with g_row_count at 2 it fills rows 2
  // to 5 with vrtypes 0 to 3. An AVCHD request takes a single row and keeps its own vrtype.
  bool four = req->impl != DMF_STYPE_AVCHD && req->vrtype == 3;
  int need = four ? 4 : 1;
  // The whole need is checked before anything is written, so a four-row request with three rows
  // free stores none of them.
  if (g_row_count + need > DMF_MAX_INSTANCES) {
    printk("Too many MW dmf instance were created.");
    return -1;
  }
  // A later request for the same vrtype replaces the entry, in step with dmf_get_impl_id, where
  // the last matching row wins.
  dmf_vrtype_map[req->vrtype] = req->impl;
  if (first_row != nullptr) *first_row = g_row_count;
  for (int k = 0; k < need; ++k)
    g_rows[static_cast<std::size_t>(g_row_count++)] = {req->letter, four ? k : req->vrtype, req->impl};
  // The rows and the map are filled in before create runs, so a create that looks up its own
  // instance finds it.
  const mw_dmf_ops* ops = slot(req->impl);
  if (ops == nullptr || ops->create == nullptr) return -1;
  ops->create(req);
  return 0;
}

// Takes a row index, such as the one create_instance hands back in first_row, and not an
// implementation id. The words argument is the address of two VP_INT values.
int reserved(std::uint32_t number, VP_INT row, VP_INT words) {
  if (row < 0 || row >= g_row_count) return -1;
  std::int32_t id = g_rows[static_cast<std::size_t>(row)].impl;
  if (id < 0 || id >= MW_MAX_DMF) {
    printk("MW didn't have such DMF implementation -- %d", static_cast<int>(id));
    return -1;
  }
  const mw_dmf_ops* ops = slot(id);
  if (ops == nullptr || words == 0) return -1;
  const VP_INT* two = reinterpret_cast<const VP_INT*>(words);
  // The field names run one behind the command number: 5 calls op4 and 6 calls op5.
  auto op = number == 5 ? ops->op4 : ops->op5;
  return op ? op(two[0], two[1]) : -1;
}

int call(const mw_dmf_ops* ops, std::uint32_t cmd, VP_INT arg) {
  return ops != nullptr && ops->cmd != nullptr ? ops->cmd(cmd, arg) : -1;
}

int dispatch(std::uint32_t cmd, VP_INT impl, VP_INT arg) {
  switch (cmd) {
    case MW_DMF_SET_ACTIVE_DRIVE:
    case MW_DMF_SET_INTERNAL_STORAGE: {
      int r = -1;
      // These commands ignore the impl argument and go by the map. If both kinds are mapped and
      // registered, DCF is called first and the AVCHD result is returned; the slot test keeps an
      // unregistered AVCHD from replacing the DCF result with -1.
      if (map_has(is_dcf) && slot(DMF_STYPE_DCF) != nullptr) r = call(slot(DMF_STYPE_DCF), cmd, arg);
      if (map_has([](std::int32_t v) { return v == DMF_STYPE_AVCHD; }) && slot(DMF_STYPE_AVCHD) != nullptr)
        r = call(slot(DMF_STYPE_AVCHD), cmd, arg);
      return r;
    }
    case MW_DMF_SET_CONFIG:
    case MW_DMF_GET_CONFIG:
    case MW_DMF_GET_STATUS:
      if (!map_has(is_dcf)) return -1;
      // A map that holds only DMF_STYPE_DCF2 also ends up at the table registered under
      // DMF_STYPE_DCF.
      return call(slot(DMF_STYPE_DCF), cmd, arg);
    default:
      // A failed dmf_get_impl_id arrives here as a negative id and ends as -1.
      if (impl < 0 || impl >= MW_MAX_DMF) return -1;
      return call(slot(static_cast<std::int32_t>(impl)), cmd, arg);
  }
}

// Copies the dummy storage type's fixed name; -1 and an empty name when the
// buffer cannot hold it.
int copy_dummy(char16_t* out, int size) {
  // Counted in characters with the terminator: the name has 8, so a size of 9 fits and 8 is
  // refused.
  constexpr int kLen = static_cast<int>(sizeof kDummyName / sizeof kDummyName[0]);
  if (out == nullptr) return -1;
  if (size < kLen) {
    if (size > 0) out[0] = 0;
    return -1;
  }
  mw_wcscpy(out, kDummyName);
  return 0;
}

// What a dmf_ function does for one storage type.
enum class Act { Send, Zero, Minus1, Dummy, Message };

struct Route {
  const char* name;   // message prefix
  std::uint32_t cmd;
  int map_vrtype;     // -1: the caller's vrtype; else this one (temporary and split names)
  // Action for each storage type; a type that is none of these gets Act::Message.
  Act dcf, avchd, dummy;
};

// Looks up the implementation, checks for storage and hands back the storage
// type; -1 in *stop when the call ends here.
struct Prep {
  int impl;
  std::int32_t stype;
  bool no_storage;
};

Prep prepare(int vrtype, const Route& r) {
  int mv = r.map_vrtype >= 0 ? r.map_vrtype : vrtype;
  Prep p{};
  // The split file reads the movies' map entry but is looked up by the
  // caller's own vrtype; the temporary-file functions have none.
  p.impl = dmf_get_impl_id(dmf_active_drive, r.cmd == MW_DMF_GET_SPLIT_FILE ? vrtype : mv);
  // Tested after the lookup, which has already refreshed the letter in dmf_active_drive. Callers
  // check this flag first, so even the dummy type returns -1 without an active slot.
  p.no_storage = active_slot() == -1;
  p.stype = stype_of(mv);
  return p;
}

int bad(const Route& r, int vrtype) {
  if (r.map_vrtype >= 0 && r.cmd != MW_DMF_GET_SPLIT_FILE)
    printk("%s: invalid media_type", r.name);
  else
    printk("%s: invalid vrtype(%d)", r.name, vrtype);
  return -1;
}

// The common road: dcf and avchd are the records for the two kinds.
int route(const Route& r, int vrtype, std::initializer_list<VP_INT> dcf, std::initializer_list<VP_INT> avchd,
          bool avchd_value, char16_t* dummy_out, int dummy_size) {
  Prep p = prepare(vrtype, r);
  if (p.no_storage) return -1;
  Act act = Act::Message;
  if (is_dcf(p.stype)) act = r.dcf;
  else if (p.stype == DMF_STYPE_AVCHD) act = r.avchd;
  else if (p.stype == DMF_STYPE_DUMMY) act = r.dummy;
  switch (act) {
    case Act::Zero: return 0;
    case Act::Minus1: return -1;
    case Act::Dummy: return copy_dummy(dummy_out, dummy_size);
    case Act::Message: return bad(r, vrtype);
    case Act::Send: break;
  }
  // Unused words stay zero. The copy below has no bounds check, so a longer argument list must
  // still fit in these 8 words.
  std::array<VP_INT, 8> rec{};
  std::size_t n = 0;
  const auto& words = is_dcf(p.stype) ? dcf : avchd;
  for (VP_INT v : words) rec[n++] = v;
  // Some AVCHD commands take their one argument directly: dmf_add_obj passes the name pointer
  // itself here, while DCF gets the address of a record holding vrtype and name.
  if (!is_dcf(p.stype) && avchd_value) return mw_dmf_cmd(r.cmd, p.impl, rec[0]);
  // The record lives on this stack frame, so its address is good only until the command returns.
  return mw_dmf_cmd(r.cmd, p.impl, w(rec.data()));
}

}  // namespace

// The registry is left alone, so after a reset instances must be created again but the tables stay
// registered.
void dmf_front_reset(void) {
  for (auto& v : dmf_vrtype_map) v = DMF_STYPE_NONE;
  g_rows = {};
  g_row_count = 0;
  dmf_active_drive[0] = u'X';
  dmf_active_drive[1] = u':';
  dmf_active_drive[2] = 0;
}

const dmf_instance_t* dmf_instances(int* count) {
  if (count != nullptr) *count = g_row_count;
  return g_rows.data();
}

int mw_dmf_register(const mw_dmf_ops* ops, std::int32_t* id) {
  if (ops == nullptr || id == nullptr) return -1;
  // 0xff is let through as a request without a fixed id; init must then write a usable one through
  // the pointer, or the check after it fails.
  if ((*id < 0 || *id >= MW_MAX_DMF) && *id != 0xff) {
    printk("mw_dmf_register: Invalid DMF id: %d", static_cast<int>(*id));
    return -1;
  }
  if (ops->init == nullptr) return -1;
  int r = ops->init(id);
  if (r < 0) return r;
  if (*id < 0 || *id >= MW_MAX_DMF) return -1;  // an init that took no id
  // Only the pointer is kept, so the table must outlive its registration. Registering the same id
  // again replaces the earlier table.
  mw_registry.dmf[*id] = ops;
  return r;
}

int dmf_get_impl_id(const char16_t* drive, int vrtype) {
  if (drive == nullptr) return -1;
  // Compares addresses, not text: only the shared array is refreshed from the active slot, where
  // slot 2 gives 'C'. Any other string is used as given.
  if (drive == dmf_active_drive) {
    int s = active_slot();
    if (s < 0) return s;
    dmf_active_drive[0] = static_cast<char16_t>(u'A' + s);
  }
  // The search runs through all rows without stopping, so the newest match wins; no match gives
  // -1.
  int found = -1;
  for (int i = 0; i < g_row_count; ++i) {
    const dmf_instance_t& row = g_rows[static_cast<std::size_t>(i)];
    if (row.letter != drive[0] || row.vrtype != vrtype) continue;
    if (row.impl < 0 || row.impl >= MW_MAX_DMF) return -1;
    found = row.impl;
  }
  return found;
}

// The meaning of p1 and p2 depends on the command. By default p1 is the implementation id and p2
// the record address or direct value.
int mw_dmf_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (cmd) {
    case MW_DMF_REGISTER:
      return mw_dmf_register(reinterpret_cast<const mw_dmf_ops*>(p1), reinterpret_cast<std::int32_t*>(p2));
    case MW_DMF_CREATE_INSTANCE:
      return create_instance(reinterpret_cast<const dmf_instance_cfg_t*>(p1), reinterpret_cast<std::int32_t*>(p2));
    case 0xbc000003u: return 0;
    case MW_DMF_GET_IMPL_ID:
      return dmf_get_impl_id(reinterpret_cast<const char16_t*>(p1), static_cast<int>(p2));
    case 0xbc000005u: return reserved(5, p1, p2);
    case 0xbc000006u: return reserved(6, p1, p2);
    default: return dispatch(cmd, p1, p2);
  }
}

int dmf_create_file(int vrtype, const char16_t* ext, char16_t* out, int size, std::uint32_t kind) {
  static const Route r{"dmf_create_file", MW_DMF_CREATE_FILE, -1, Act::Send, Act::Send, Act::Dummy};
  // DCF receives only the low 16 bits of kind, so 0x12345 arrives as 0x2345, while AVCHD receives
  // it whole. The word order differs too.
  return route(r, vrtype, {vrtype, w(ext), w(out), size, static_cast<VP_INT>(kind & 0xffffu)},
               {w(out), size, w(ext), static_cast<VP_INT>(kind)}, false, out, size);
}

int dmf_merge_file(int vrtype, VP_INT x1, VP_INT x2) {
  static const Route r{"dmf_merge_file", MW_DMF_MERGE_FILE, -1, Act::Send, Act::Send, Act::Zero};
  return route(r, vrtype, {vrtype, x1, x2}, {vrtype, x1, x2}, false, nullptr, 0);
}

int dmf_add_obj(int vrtype, const char16_t* name) {
  static const Route r{"dmf_add_obj", MW_DMF_ADD_OBJ, -1, Act::Send, Act::Send, Act::Zero};
  return route(r, vrtype, {vrtype, w(name)}, {w(name)}, true, nullptr, 0);
}

int dmf_del_obj(int vrtype, const char16_t* name, VP_INT x2, int check) {
  static const Route r{"dmf_del_obj", MW_DMF_DEL_OBJ, -1, Act::Send, Act::Send, Act::Zero};
  // Each kind gets its own last word: check goes to DCF only and x2 to AVCHD only.
  return route(r, vrtype, {vrtype, w(name), check}, {w(name), x2}, false, nullptr, 0);
}

int dmf_del_all_object(int vrtype, std::uint32_t mask) {
  static const Route r{"dmf_del_all_object", MW_DMF_DEL_ALL_OBJECT, -1, Act::Send, Act::Send, Act::Zero};
  return route(r, vrtype, {vrtype, static_cast<VP_INT>(mask)}, {static_cast<VP_INT>(mask)}, true, nullptr, 0);
}

int dmf_get_tmp_file(char16_t* out, int size, const char16_t* ref) {
  static const Route r{"dmf_get_tmp_file", MW_DMF_GET_TMP_FILE, DMF_VIDEO_ROOT, Act::Send, Act::Send, Act::Dummy};
  return route(r, DMF_VIDEO_ROOT, {w(out), size, w(ref)}, {w(out), size, w(ref)}, false, out, size);
}

int dmf_check_tmp_file(char16_t* out, int size, const char16_t* ref) {
  static const Route r{"dmf_check_tmp_file", MW_DMF_CHECK_TMP_FILE, DMF_VIDEO_ROOT, Act::Send, Act::Send,
                       Act::Dummy};
  return route(r, DMF_VIDEO_ROOT, {w(out), size, w(ref)}, {w(out), size, w(ref)}, false, out, size);
}

int dmf_get_segment_num(int vrtype, const char16_t* name) {
  static const Route r{"dmf_get_segment_num", MW_DMF_GET_SEGMENT_NUM, -1, Act::Send, Act::Send, Act::Zero};
  return route(r, vrtype, {vrtype, w(name)}, {w(name)}, true, nullptr, 0);
}

int dmf_get_split_file(int vrtype, const char16_t* name, char16_t* out, int index, int size) {
  static const Route r{"dmf_get_split_file", MW_DMF_GET_SPLIT_FILE, DMF_VIDEO_ROOT, Act::Send, Act::Send,
                       Act::Dummy};
  // The storage type comes from the DMF_VIDEO_ROOT map entry, but the record and the row lookup
  // use the caller's vrtype.
  return route(r, vrtype, {vrtype, w(name), w(out), index, size}, {w(name), w(out), index, size}, false, out, size);
}

int dmf_del_all_date_seg(int vrtype) {
  static const Route r{"dmf_del_all_date_seg", MW_DMF_DEL_ALL_DATE_SEG, -1, Act::Send, Act::Message, Act::Zero};
  Prep p = prepare(vrtype, r);
  if (p.no_storage) return -1;
  // The vrtype goes as a direct value. route would wrap a DCF argument in a record, so this
  // function does its own steps.
  if (is_dcf(p.stype)) return mw_dmf_cmd(r.cmd, p.impl, vrtype);
  if (p.stype == DMF_STYPE_DUMMY) return 0;
  return bad(r, vrtype);
}

int dmf_del_date_seg(int vrtype, std::uint32_t date) {
  static const Route r{"dmf_del_date_seg", MW_DMF_DEL_DATE_SEG, -1, Act::Send, Act::Message, Act::Zero};
  // The AVCHD list can be empty because that type ends in the message before any record is built.
  return route(r, vrtype, {vrtype, static_cast<VP_INT>(date)}, {}, false, nullptr, 0);
}

int dmf_divide_file(int vrtype, VP_INT x1, VP_INT x2) {
  static const Route r{"dmf_divide_file", MW_DMF_DIVIDE_FILE, -1, Act::Minus1, Act::Send, Act::Message};
  // DCF is refused with a silent -1, so its list is never read; the dummy type gets the printed
  // message.
  return route(r, vrtype, {}, {x1, x2, 0}, false, nullptr, 0);
}

int dmf_modify_file(int vrtype, VP_INT x1, VP_INT x2, VP_INT x3) {
  static const Route r{"dmf_modify_file", MW_DMF_MODIFY_FILE, -1, Act::Minus1, Act::Send, Act::Message};
  return route(r, vrtype, {}, {x1, x2, x3, 0}, false, nullptr, 0);
}

int dmf_get_thumb_blockinfo(int vrtype, VP_INT x1, VP_INT x2, VP_INT x3, VP_INT x4) {
  static const Route r{"dmf_get_thumb_blockinfo", MW_DMF_GET_THUMB_BLOCKINFO, -1, Act::Minus1, Act::Send,
                       Act::Message};
  return route(r, vrtype, {}, {x1, x2, x3, x4}, false, nullptr, 0);
}

int dmf_set_active_drive(const char16_t* drive) {
  // Each kind keeps the id from its last vrtype with a row for this drive, so the command is
  // issued at most once per kind here. If neither has one, the result stays -1.
  int dcf = -1, avchd = -1;
  for (int v = 0; v < 4; ++v) {
    std::int32_t st = dmf_vrtype_map[v];
    if (!is_dcf(st) && st != DMF_STYPE_AVCHD) continue;
    int id = dmf_get_impl_id(drive, v);
    if (id < 0) continue;
    (is_dcf(st) ? dcf : avchd) = id;
  }
  int r = -1;
  if (dcf >= 0) r = mw_dmf_cmd(MW_DMF_SET_ACTIVE_DRIVE, dcf, w(drive));
  if (avchd >= 0) r = mw_dmf_cmd(MW_DMF_SET_ACTIVE_DRIVE, avchd, w(drive));
  return r;
}
