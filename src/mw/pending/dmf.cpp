// Placeholder of media file management: the DMF class entry registers the
// implementations in their id slots; the AVCHD and DCF tables take ids but
// manage no files yet, so every file command answers -1.
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"

namespace {

int g_next_id = 0;  // DMF ids handed out by the placeholder tables

int take_id(std::int32_t* id) {
  if (id == nullptr) return -1;
  if (*id == 0xff) {
    if (g_next_id >= MW_MAX_DMF) return -1;
    *id = g_next_id++;
  }
  return 0;
}

int avchd_init(std::int32_t* id) { return take_id(id); }
int dcf_init(std::int32_t* id) { return take_id(id); }
int avchd_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_pending_answer("avchd", cmd, p1, p2, -1); }
int dcf_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_pending_answer("dcf", cmd, p1, p2, -1); }

int entry(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  if (cmd != 0xbc000001u) return -1;  // no DMF instance exists to serve it
  auto* ops = reinterpret_cast<const mw_dmf_ops*>(p1);
  auto* id = reinterpret_cast<std::int32_t*>(p2);
  if (ops == nullptr || id == nullptr) return -1;
  if (!(*id >= 0 && *id < MW_MAX_DMF) && *id != 0xff) {
    printk("mw_dmf_register: Invalid DMF id: %d", static_cast<int>(*id));
    return -1;
  }
  int r = ops->init ? ops->init(id) : -1;
  if (r >= 0 && *id >= 0 && *id < MW_MAX_DMF) mw_registry.dmf[*id] = ops;
  return r;
}

}  // namespace

const mw_dmf_ops dmf_avchd_ops{avchd_init, avchd_func};
const mw_dmf_ops dmf_dcf_ops{dcf_init, dcf_func};

int mw_dmf_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  int answer = entry(cmd, p1, p2);
  mw_pending_note("dmf", cmd, p1, p2, &answer);
  return answer;
}

void dmf_pending_reset(void) { g_next_id = 0; }

int dmf_del_obj(int vrtype, const char16_t* name) {
  return mw_pending_answer("dmf_del_obj", static_cast<std::uint32_t>(vrtype), reinterpret_cast<VP_INT>(name), 0, -1);
}
int dmf_del_all_object(int vrtype, std::uint32_t mask) {
  return mw_pending_answer("dmf_del_all_object", static_cast<std::uint32_t>(vrtype), static_cast<VP_INT>(mask), 0, -1);
}
// A recording is one segment when nothing splits it.
int dmf_get_segment_num(int, const char16_t*) { return 1; }
int dmf_get_split_file(int, const char16_t*, int, char16_t* out) {
  if (out) out[0] = 0;
  return -1;
}
int dmf_del_all_date_seg(int vrtype) {
  return mw_pending_answer("dmf_del_all_date_seg", static_cast<std::uint32_t>(vrtype), 0, 0, -1);
}
int dmf_del_date_seg(int vrtype, std::uint32_t date) {
  return mw_pending_answer("dmf_del_date_seg", static_cast<std::uint32_t>(vrtype), static_cast<VP_INT>(date), 0, -1);
}
int dmf_set_active_drive(const char16_t* drive) {
  return mw_pending_answer("dmf_set_active_drive", 0, reinterpret_cast<VP_INT>(drive), 0, -1);
}
const char16_t* dcf_get_cur_recording_file(void) { return nullptr; }
