// AMP wrappers of the display, graphics, system and stream classes and the
// shared free-space value.
#include <cstring>

#include "mw/amp.h"
#include "mw/async_op.h"
#include "mw/stream.h"
#include "mw/util.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Stays 0xff until AMP_disp_set_mode stores a mode.
std::uint32_t g_disp_mode = 0xff;

// One shared value guarded by sem. stored turns 1 with the first AMP_sem_lock and is not cleared
// by reading, so it tells whether value was ever set; created tells whether sem is usable.
struct FreeSpaceLatch {
  ID sem;
  std::uint32_t stored;
  std::uint32_t created;
  std::uint32_t value;
};
FreeSpaceLatch g_latch{};

// Created at start-up (amp_free_space_latch_init); a first use before that
// creates it here.
bool latch_create() {
  // Returns true just for the call that makes the semaphore; AMP_sem_unlock relies on that. The
  // flag is tested without a lock, so the start-up call should come before several tasks use the
  // latch.
  if (g_latch.created) return false;
  // Initial count 1 and maximum 1: a binary semaphore that starts out free, so the first wai_sem
  // does not block.
  T_CSEM cs{0, 1, 1};
  g_latch.sem = acre_sem(&cs);
  g_latch.created = 1;
  return true;
}

int disp(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_display_cmd(cmd, p1, p2); }
int gobj(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_graphics_cmd(cmd, p1, p2); }

// Expects a path that starts with a drive letter of either case: both 'C' and 'c' give 2. Nothing
// is checked here, so null must be caught by the caller.
int slot_of(const char16_t* path) {
  int c = path[0];
  return c > 0x60 ? c - 'a' : c - 'A';
}

// Absent or unidentified medium: 0.
bool slot_guard(const char16_t* path) {
  if (path == nullptr) return false;
  scardmgr_status_t st{};
  if (scardmgr_get_status(slot_of(path), &st) < 0) return false;
  // A card that is present but lacks flag bit 0 counts as absent, so the space queries answer 0
  // for it.
  return st.present != 0 && (st.flags & 1u) != 0;
}

// Operation tables held by AMP_stream_wait_all_free between fetching and returning them. The slots
// are shared, so two calls must not overlap.
const mw_stream_ops* g_streams[6];

}  // namespace

void amp_free_space_latch_init(void) { latch_create(); }

void amp_wrappers_reset_for_test(void) {
  g_disp_mode = 0xff;
  // Forgets the semaphore without deleting it; the next use of the latch creates a new one.
  g_latch = FreeSpaceLatch{};
}

// ---- display
int AMP_disp_cmd_8(VP_INT a, VP_INT b) { return disp(0xb7000008u, a, b); }
int AMP_disp_cmd_09(VP_INT a) { return disp(0xb7000009u, a, 0); }
int AMP_disp_enable_layer(VP_INT a) { return disp(0xb700000bu, 0, a); }
int AMP_disp_cmd_c(VP_INT a) { return disp(0xb700000cu, 0, a); }
int AMP_disp_cmd_d(VP_INT a, VP_INT b) { return disp(0xb700000du, a, b); }
int AMP_disp_cmd_f(void) { return disp(0xb700000fu, 0, 0); }
int AMP_disp_cmd_15(VP_INT a) { return disp(0xb7000015u, 0, a); }
int AMP_disp_cmd_16(void) { return disp(0xb7000016u, 0, 0); }
int AMP_disp_hdmi_check(VP_INT a) { return disp(0xb7000017u, a, 0); }
int AMP_disp_cmd_18(VP_INT, VP_INT b) { return disp(0xb7000018u, 0, b); }
int AMP_disp_cmd_19(VP_INT a) { return disp(0xb7000019u, a, 0); }
int AMP_disp_cmd_25(VP_INT a) { return disp(0xb7000025u, 0, a); }
// Display parameters travel as command 4 to write and 5 to read, with the parameter id as first
// argument.
int AMP_disp_set_param_8001(void) { return disp(0xb7000004u, 0xb7008001u, 1); }
int AMP_disp_get_param_8002(void) {
  // Starts at 0 because the command's answer is ignored; if the read writes nothing, the caller
  // gets 0.
  VP_INT v = 0;
  disp(0xb7000005u, 0xb7008002u, w(&v));
  return static_cast<int>(v);
}
int AMP_disp_vout_config(VP_INT a, VP_INT b, VP_INT c, VP_INT d) {
  VP_INT rec[4] = {a, b, c, d};
  return disp(0xb700000au, 0, w(rec));
}
// Selector 1 is refused with -1 and nothing is sent, as in AMP_disp_cmd_10. AMP_disp_cmd_2a also
// sends nothing for it but answers 0.
int AMP_disp_cmd_e(VP_INT selector, VP_INT b) { return selector == 1 ? -1 : disp(0xb700000eu, 0, b); }
int AMP_disp_cmd_10(VP_INT selector, VP_INT b, VP_INT c) {
  if (selector == 1) return -1;
  VP_INT rec[2] = {b, c};
  return disp(0xb7000010u, 0, w(rec));
}
int AMP_disp_cmd_2a(VP_INT selector) { return selector == 1 ? 0 : disp(0xb700002au, 0, 0); }
// The second argument is ignored, here and in the next wrapper; the record always carries 1 in
// that place. The two differ in the last word.
int AMP_disp_cmd_11_1_0(VP_INT a, VP_INT, VP_INT c) {
  VP_INT rec[4] = {a, 1, c, 0};
  return disp(0xb7000011u, w(rec), 0);
}
int AMP_disp_cmd_11_1_1(VP_INT a, VP_INT, VP_INT c) {
  VP_INT rec[4] = {a, 1, c, 1};
  return disp(0xb7000011u, w(rec), 0);
}
int AMP_disp_cmd_11(VP_INT a, VP_INT b, VP_INT c) {
  // b selects the command as well as the layout: 1 sends a four-word record with 0x11, anything
  // else a three-word record with 0x13.
  if (b == 1) {
    VP_INT rec[4] = {a, 0, c, 1};
    return disp(0xb7000011u, w(rec), 0);
  }
  VP_INT rec[3] = {a, b, c};
  return disp(0xb7000013u, w(rec), 0);
}
int AMP_disp_cmd_12_1_0(VP_INT a) {
  VP_INT rec[3] = {a, 1, 0};
  return disp(0xb7000012u, w(rec), 0);
}
int AMP_disp_cmd_12_1_1(VP_INT a) {
  VP_INT rec[3] = {a, 1, 1};
  return disp(0xb7000012u, w(rec), 0);
}
int AMP_disp_cmd_12(VP_INT a) {
  VP_INT rec[3] = {a, 0, 1};
  return disp(0xb7000012u, w(rec), 0);
}
int AMP_disp_cmd_24(const disp_key_t* key, VP_INT width, VP_INT height) {
  disp_osd_size_t rec{key, width, height};
  return disp(0xb7000024u, 0, w(&rec));
}
int AMP_disp_cmd_2d(VP_INT a, VP_INT b, VP_INT c) {
  VP_INT rec[2] = {b, c};
  return disp(0xb700002du, a, w(rec));
}
int AMP_disp_get_mode(std::uint32_t* out) {
  // Answers from the stored copy without asking the display.
  if (out) *out = g_disp_mode;
  return 0;
}
int AMP_disp_set_mode(std::uint32_t value) {
  // Stored before the command is sent, so AMP_disp_get_mode reports the new value even if the
  // display refuses it.
  g_disp_mode = value;
  return disp(0xb700001au, value, 0);
}
int AMP_disp_get_info(std::uint16_t out[4]) {
  std::uint8_t rec[344] = {};
  const int r = disp(0xb700001du, 0, w(rec));
  // On an error out is left untouched.
  if (r < 0) return r;
  auto get16 = [&rec](int off) { return static_cast<std::uint16_t>(rec[off] | rec[off + 1] << 8); };
  // The pair at bytes 24 and 26 comes first in out, ahead of the one at 20 and 22; both are
  // little-endian 16-bit values.
  out[0] = get16(24);
  out[1] = get16(26);
  out[2] = get16(20);
  out[3] = get16(22);
  return 0;
}

// ---- graphics
int AMP_gobj_cmd_8(VP_INT a, VP_INT b) { return gobj(0xb5000008u, a, b); }
int AMP_gobj_load_strtable(VP_INT a) { return gobj(0xb5000009u, a, 0); }
int AMP_gobj_cmd_a(VP_INT a) { return gobj(0xb500000au, a, 0); }
int AMP_gobj_cmd_b(VP_INT a) { return gobj(0xb500000bu, 0, a); }
// The _vout1 forms differ from their plain counterparts in the first argument alone, 1 instead of
// 0.
int AMP_gobj_cmd_b_vout1(VP_INT a) { return gobj(0xb500000bu, 1, a); }
int AMP_gobj_show(VP_INT id) { return gobj(0xb500000cu, 0, id); }
int AMP_gobj_hide(VP_INT id) { return gobj(0xb500000du, 0, id); }
int AMP_gobj_set_string(VP_INT id, VP_INT s) { return gobj(0xb5000010u, id, s); }
int AMP_gobj_set_bitmap(VP_INT id, VP_INT b) { return gobj(0xb5000012u, id, b); }
int AMP_gobj_hide_all(void) { return gobj(0xb5000014u, 0, 0); }
int AMP_gobj_cmd_15(VP_INT a) { return gobj(0xb5000015u, 0, a); }
int AMP_gobj_cmd_16(VP_INT a) { return gobj(0xb5000016u, 0, a); }
int AMP_gobj_cmd_17(VP_INT a) { return gobj(0xb5000017u, 0, a); }
int AMP_gobj_reset_osd(void) { return gobj(0xb5000019u, 0, 0); }
int AMP_gobj_cmd_1a(VP_INT a) { return gobj(0xb500001au, a, 0); }
int AMP_gobj_cmd_1b(VP_INT a) { return gobj(0xb500001bu, a, 0); }
int AMP_gobj_cmd_1c(void) { return gobj(0xb500001cu, 0, 0); }
int AMP_gobj_cmd_1e(VP_INT a) { return gobj(0xb500001eu, a, 0); }
int AMP_gobj_cmd_1e_ex(VP_INT a, VP_INT b) { return gobj(0xb500001eu, a, b); }
int AMP_gobj_cmd_21(VP_INT a, VP_INT b) { return gobj(0xb5000021u, a, b); }
int AMP_gobj_cmd_22(VP_INT a, VP_INT b) { return gobj(0xb5000022u, a, b); }
int AMP_gobj_cmd_24(void) { return gobj(0xb5000024u, 0, 0); }
int AMP_gobj_cmd_25(VP_INT a, VP_INT b) { return gobj(0xb5000025u, a, b); }
int AMP_gobj_cmd_26(VP_INT a) { return gobj(0xb5000026u, a, 0); }
int AMP_gobj_cmd_28(VP_INT a, VP_INT b) { return gobj(0xb5000028u, a, b); }
int AMP_gobj_set_param_8007(VP_INT a) { return gobj(0xb5000004u, 0xb5008007u, a); }
int AMP_gobj_set_param_800b(VP_INT a) { return gobj(0xb5000004u, 0xb500800bu, a); }
int AMP_gobj_set_param_800d(VP_INT a) { return gobj(0xb5000004u, 0xb500800du, a); }
int AMP_gobj_move(VP_INT id, const std::int16_t* x, const std::int16_t* y) {
  // x and y are passed as addresses, so the caller's variables must stay valid until the command
  // returns; the resize wrappers do the same.
  VP_INT rec[3] = {id, w(x), w(y)};
  return gobj(0xb500000eu, 0, w(rec));
}
int AMP_gobj_move_vout1(VP_INT id, const std::int16_t* x, const std::int16_t* y) {
  VP_INT rec[3] = {id, w(x), w(y)};
  return gobj(0xb500000eu, 1, w(rec));
}
int AMP_gobj_resize(VP_INT id, const std::uint16_t* wd, const std::uint16_t* h) {
  VP_INT rec[3] = {id, w(wd), w(h)};
  return gobj(0xb500000fu, 0, w(rec));
}
int AMP_gobj_resize_vout1(VP_INT id, const std::uint16_t* wd, const std::uint16_t* h) {
  VP_INT rec[3] = {id, w(wd), w(h)};
  return gobj(0xb500000fu, 1, w(rec));
}
#define GOBJ3(fn, cmd, sel)                    \
  int fn(VP_INT a, VP_INT b, VP_INT c) {       \
    VP_INT rec[3] = {a, b, c};                 \
    return gobj(cmd, sel, w(rec));             \
  }
GOBJ3(AMP_gobj_cmd_1f, 0xb500001fu, 0)
GOBJ3(AMP_gobj_cmd_1f_vout1, 0xb500001fu, 1)
GOBJ3(AMP_gobj_cmd_20, 0xb5000020u, 0)
GOBJ3(AMP_gobj_cmd_20_vout1, 0xb5000020u, 1)
#undef GOBJ3
int AMP_gobj_update_string(VP_INT table, VP_INT string_id, const char16_t* text) {
  gobj_string_update_t rec{string_id, text};
  return gobj(0xb5000011u, table, w(&rec));
}
int AMP_gobj_set_color(VP_INT id, VP_INT a, VP_INT b) {
  VP_INT rec[2] = {a, b};
  return gobj(0xb5000013u, id, w(rec));
}
int AMP_gobj_cmd_18(VP_INT a, VP_INT b) {
  VP_INT rec[2] = {a, b};
  return gobj(0xb5000018u, 0, w(rec));
}
int AMP_gobj_cmd_23(VP_INT a, VP_INT b, VP_INT c, VP_INT d) {
  VP_INT rec[4] = {a, b, c, d};
  return gobj(0xb5000023u, 0, w(rec));
}
int AMP_gblend_draw(VP_INT a, VP_INT b, VP_INT c, VP_INT d, VP_INT e, VP_INT f, VP_INT g, VP_INT h) {
  // Two-level record: five words sit behind a pointer in the outer one, so both arrays have to
  // live until gobj returns.
  VP_INT inner[5] = {b, c, d, e, f};
  VP_INT outer[3] = {w(inner), g, h};
  return gobj(0xb5000027u, a, w(outer));
}
int AMP_gobj_cmd_7_1000(VP_INT a, VP_INT b, VP_INT c) {
  VP_INT inner[3] = {a, b, c};
  // The first word names the kind of payload and the last points to it: three words for 0x1000,
  // two for 0x2000 and 0x4000 in the wrappers below.
  VP_INT rec[3] = {0x1000, 1, w(inner)};
  return gobj(0xb5000007u, w(rec), 0);
}
int AMP_gobj_cmd_7_2000(VP_INT a, VP_INT b) {
  VP_INT inner[2] = {a, b};
  VP_INT rec[3] = {0x2000, 1, w(inner)};
  return gobj(0xb5000007u, w(rec), 0);
}
int AMP_gobj_cmd_7_4000(VP_INT a, VP_INT b) {
  VP_INT inner[2] = {a, b};
  VP_INT rec[3] = {0x4000, 1, w(inner)};
  return gobj(0xb5000007u, w(rec), 0);
}
int AMP_gobj_cmd_7_mask(std::uint32_t flags) {
  VP_INT kinds = 0;
  for (std::uint32_t bit : {0x1000u, 0x2000u, 0x4000u, 0x8000u})
    if (flags & bit) kinds |= bit;
  VP_INT outputs = 0;
  // Either of the two low bits, or both, adds 3 and bit 2 adds 4. Flags 0x3005 give kinds 0x3000
  // and outputs 7. The payload pointer is 0 in this form, and other flag bits are dropped.
  if (flags & 3u) outputs += 3;
  if (flags & 4u) outputs += 4;
  VP_INT rec[3] = {kinds, outputs, 0};
  return gobj(0xb5000007u, w(rec), 0);
}
int AMP_gobj_set_param_8009_800a(VP_INT a, VP_INT b) {
  gobj(0xb5000004u, 0xb5008009u, a);
  gobj(0xb5000004u, 0xb500800au, b);
  return 0;
}

// ---- system
int AMP_sys_get_time(sys_tm* out) { return AMP_system_cmd(0xb0000061u, w(out), 0); }
int AMP_sys_set_time(const sys_tm* t) { return AMP_system_cmd(0xb0000062u, w(t), 0); }
int AMP_sys_cmd_72(VP_INT a) { return AMP_system_cmd(0xb0000072u, a, 0); }
int AMP_sys_cmd_82(const char16_t* path) { return AMP_system_cmd(0xb0000082u, w(path), 0); }
int AMP_sys_cmd_83(std::uint32_t index) {
  // The command takes the address of a 32-bit word, so the index is copied into a local.
  std::uint32_t word = index;
  return AMP_system_cmd(0xb0000083u, w(&word), 0);
}
int AMP_sys_cmd_84(void) { return AMP_system_cmd(0xb0000084u, 0, 0); }
int AMP_file_stat(const char16_t* path) {
  // The details are thrown away; the caller learns just the result of ff_stat.
  ff_stat_t st{};
  return ff_stat(path, &st);
}
int AMP_sys_get_free_space(const char16_t* path) {
  // An unusable medium gives 0, which the caller cannot tell from a full card by the value alone.
  if (!slot_guard(path)) return 0;
  return AMP_system_cmd(0xb0000075u, path[0], 0);
}
std::uint64_t AMP_sys_get_total_space(const char16_t* path) {
  if (!slot_guard(path)) return 0;
  ff_dev_info_t dev{};
  // Rebuilding the letter from the slot makes it upper case: 'c' is looked up as 'C'.
  if (ff_getdev('A' + slot_of(path), &dev) < 0) return 0;
  // The result is in KiB. 1000000 clusters of 64 sectors of 512 bytes give 512000000 >> 10 =
  // 500000, times 64 = 32000000. Shifting before the last factor keeps the intermediate value
  // small, but drops any remainder below 1024 first.
  return ((dev.total_clusters * dev.bytes_per_sector) >> 10) * dev.sectors_per_cluster;
}
int AMP_sys_get_card_status(const char16_t* path, amp_card_status_t* out) {
  if (path == nullptr) return -1;
  scardmgr_status_t st{};
  int r = scardmgr_get_status(slot_of(path), &st);
  // Filled in even when the query fails; the zeroed st then supplies whatever was not set, so
  // check the result before using out.
  if (out) *out = amp_card_status_t{st.present, st.flags, st.write_protect, static_cast<std::uint32_t>(st.part_type)};
  return r;
}
int AMP_sys_set_slot2_monitor(int on) {
  // Exactly 1 switches the monitor on; any other value switches it off.
  scardmgr_set_slot2_monitor(on == 1 ? 1 : 0);
  return 0;
}
int AMP_sys_get_fw_version(int number_flag, int section) {
  // Static to keep 2 KiB off the caller's stack. Calls share the buffer, so they must not overlap.
  static std::uint8_t ptb[2048];
  if (get_ptb(ptb) < 0) {
    printk("Can't get partition information from flash device.");
    return -1;
  }
  // bst, bld, pri, rmd, rom, dsp at their offsets in the table.
  static constexpr int kOffset[] = {0, 28, 56, 112, 140, 168};
  if (section < 0 || section > 5) return -1;
  // Entries are 28 bytes apart, but section is not a plain multiplier: the offsets skip 84, so
  // section 3 starts at 112.
  const std::uint8_t* e = ptb + kOffset[section];
  auto get32 = [](const std::uint8_t* p) {
    // The top byte is cast before its shift, since shifting it as a signed int could reach the
    // sign bit.
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
  };
  // The number holds major and minor in its upper and lower halves, so 0x00010002 prints as 1.2.
  // The date holds the year in the upper half, then one byte each for month and day.
  std::uint32_t num = get32(e + 4), date = get32(e + 8);
  if (number_flag != 0) {
    printk(" Version number is %d.%d", static_cast<int>(num >> 16), static_cast<int>(num & 0xffff));
    return static_cast<int>(num);
  }
  printk(" Version date is %04d/%02d/%02d", static_cast<int>(date >> 16), static_cast<int>((date >> 8) & 0xff),
         static_cast<int>(date & 0xff));
  return static_cast<int>(date);
}

// ---- asynchronous operations and streams
int AMP_async_format(const char16_t* path, const char16_t* params) {
  return mw_async_op_cmd(MW_ASYNC_FORMAT, w(path), w(params));
}
int AMP_async_set_file_mode(const char16_t* name, VP_INT a, VP_INT b, VP_INT c) {
  mw_async_name_rec_t rec{};
  // The zeroed record makes a null name an empty string. At most 199 units are copied, and the
  // last unit is set to zero so that a longer name is still terminated.
  if (name) mw_wcsncpy(rec.name, name, 199);
  rec.name[199] = 0;
  rec.a = static_cast<std::uint32_t>(a);
  rec.b = static_cast<std::uint32_t>(b);
  rec.c = static_cast<std::uint32_t>(c);
  return mw_async_op_cmd(MW_ASYNC_SET_FILE_MODE, w(&rec), 0);
}
int AMP_stream_register(const void* table, std::int32_t* id) {
  const int r = mw_stream_cmd(MW_STREAM_REGISTER, w(table), w(id));
  // The registry answers 0 with id -1 when the kind's init failed.
  if (r < 0) return r;
  // With a null id there is nothing to inspect, so the registry's 0 is returned as it is.
  return id != nullptr && *id < 0 ? -1 : 0;
}
int AMP_usbio_set_direct_mode(VP_INT value) {
  mw_stream_param_t prm{nullptr, 0, static_cast<std::uintptr_t>(value)};
  mw_stream_cmd(MW_STREAM_SET_PARAM, amp_ids.stream_usbio, w(&prm));
  return 0;
}
int AMP_stream_wait_all_free(void) {
  const std::int32_t ids[6] = {amp_ids.stream_fio,     amp_ids.stream_mio,   amp_ids.stream_aio,
                               amp_ids.stream_usbmjpeg, amp_ids.stream_pccam, amp_ids.stream_bio};
  // Position i links ids and g_streams, and kOrder refers to the same positions: index 2 is
  // stream_aio, which is waited for last.
  for (int i = 0; i < 6; ++i) mw_stream_cmd(MW_STREAM_GET_OPS, ids[i], w(&g_streams[i]));
  // File IO, memory IO, USB MJPEG, PC camera, buffer IO, then asynchronous.
  static constexpr int kOrder[6] = {0, 1, 3, 4, 5, 2};
  for (int i : kOrder)
    if (g_streams[i] != nullptr) g_streams[i]->func(MW_STREAM_WAIT_FREE, 0);
  // Released in a second loop, so the tables stay held until all the waits are over.
  for (int i : kOrder) mw_stream_cmd(MW_STREAM_PUT_OPS, w(&g_streams[i]), 0);
  return 0;
}

void AMP_sem_lock(std::uint32_t value) {
  // Covers use before start-up has created the semaphore; without it wai_sem would get id 0.
  latch_create();
  // The semaphore is held just while the two fields change, so a reader never sees the flag
  // without its value. It is released before returning: this call and AMP_sem_unlock need not be
  // paired.
  wai_sem(g_latch.sem);
  g_latch.stored = 1;
  g_latch.value = value;
  sig_sem(g_latch.sem);
}

int AMP_sem_unlock(std::uint32_t* out) {
  // If this call had to create the latch, nothing was stored yet: it returns 0 and leaves out
  // untouched.
  if (latch_create()) return static_cast<int>(g_latch.stored);
  wai_sem(g_latch.sem);
  if (out) *out = g_latch.value;
  // Copied while the semaphore is held, so the flag returned matches the value written to out.
  // Reading clears neither, and later calls return the same value until the next AMP_sem_lock.
  int stored = static_cast<int>(g_latch.stored);
  sig_sem(g_latch.sem);
  return stored;
}
