// AMP_dmf wrappers: requests to the DMF class entry shaped by the storage
// type that each recording type is configured for.
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "mw/util.h"

namespace {

// One remembered movie path. The name counts only while flag is 1: AMP_dmf_get_movie_file_mode
// fills it, AMP_get_saved_movie_file reads it, and AMP_clear_saved_movie_file drops the flag but
// leaves the old text in place.
struct Saved {
  std::uint32_t flag;
  char16_t name[256];
};
Saved g_saved{};

// Handed out instead of a real path where a storage type has no file to name. It takes 9 code
// units: 8 characters and the terminator.
const char16_t kDummy[] = u"A:\\DUMMY";

// Players put a list index in the upper half of the vrtype word.
int vr(int word) { return word & 0xffff; }

// The mask keeps the index from going negative, so one upper check is enough. A vrtype of 4 or
// more gives 4, which the switches below treat as unconfigured, as they do a map entry outside 0
// to 3.
std::uint32_t stype_of(int vrtype) {
  int v = vr(vrtype);
  return v < 4 ? static_cast<std::uint32_t>(dmf_vrtype_map[v]) : 4u;
}

// What storage types 1 and 3 do for a function.
enum class T1 { NoVrtype, BadType, Minus1, Zero, Dummy };
enum class T3 { Dummy, Zero, Minus1 };

// Fixed description of one wrapper: the name for messages, the command word, and what to do for
// storage types 1 and 3. Types 0 and 2 need no entry because common() treats them alike for every
// function.
struct Fn {
  const char* name;
  std::uint32_t cmd;
  T1 t1;
  T3 t3;
  // Silences only the message; the caller still gets -1.
  bool silent;  // no message for an unconfigured vrtype
};

// The dummy name into a buffer of `size` code units (callers without a
// size hand over 64); a buffer too small gets an empty name and -1.
constexpr int kNameUnits = 64;
// Clamps before the cast, since a size such as 0xffffffff would otherwise turn into -1 and make
// copy_dummy refuse a large buffer.
int units(std::uint32_t size) { return size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size); }

// A null buffer counts as success with nothing written. With 9 units the path fits exactly; with 8
// the caller gets an empty string and -1; with 0 nothing is written and the result is -1.
int copy_dummy(char16_t* out, int size = kNameUnits) {
  if (out == nullptr) return 0;
  constexpr int kLen = static_cast<int>(sizeof kDummy / sizeof kDummy[0]);  // with the terminator
  if (size < kLen) {
    if (size > 0) out[0] = 0;
    return -1;
  }
  mw_wcscpy(out, kDummy);
  return 0;
}

int bad_vrtype(const Fn& f, int vrtype) {
  if (!f.silent) printk("%s: invalid vrtype (0x%x)", f.name, vrtype);
  return -1;
}

// The common rule: instance of the vrtype, root check, then by storage type.
int common(const Fn& f, int vrtype, char16_t* dummy_out, std::initializer_list<VP_INT> args,
           int dummy_size = kNameUnits) {
  // Only the low half of vrtype picks the instance and the storage type. For 0x00050002 both
  // lookups use 2, while the record further down carries the full word, so the list index still
  // reaches the DMF.
  int id = dmf_get_impl_id(dmf_active_drive, vr(vrtype));
  // Without a root the call ends here for every storage type, so not even the dummy path is
  // written.
  if (mw_get_root() == -1) return -1;
  // Room for vrtype and seven arguments; nothing checks n, so a wrapper with more must enlarge the
  // array. It lives on the stack and is valid only until mw_dmf_cmd returns.
  std::array<VP_INT, 8> rec{};
  std::size_t n = 0;
  switch (stype_of(vrtype)) {
    case 0:
    case 2:
      // Types 0 and 2 expect vrtype ahead of the arguments, and type 1 expects the arguments
      // alone. A navigation call thus sends {vrtype, out, size} to the first two and {out, size}
      // to the other.
      rec[n++] = vrtype;
      for (VP_INT a : args) rec[n++] = a;
      return mw_dmf_cmd(f.cmd, id, reinterpret_cast<VP_INT>(rec.data()));
    case 1:
      switch (f.t1) {
        case T1::NoVrtype:
          for (VP_INT a : args) rec[n++] = a;
          return mw_dmf_cmd(f.cmd, id, reinterpret_cast<VP_INT>(rec.data()));
        case T1::BadType: return bad_vrtype(f, vrtype);
        case T1::Minus1: return -1;
        case T1::Zero: return 0;
        case T1::Dummy: return copy_dummy(dummy_out, dummy_size);
      }
      return -1;
    case 3:
      switch (f.t3) {
        case T3::Dummy: return copy_dummy(dummy_out, dummy_size);
        case T3::Zero: return 0;
        case T3::Minus1: return -1;
      }
      return -1;
    default: return bad_vrtype(f, vrtype);
  }
}

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

}  // namespace

void AMP_dmf_reset_for_test(void) { g_saved = Saved{}; }

std::uint32_t AMP_dmf_storage_type(int vrtype) { return stype_of(vrtype); }

// Sends one create request per drive letter, each with its own record. The result is that of the
// last letter, 'I'; results for the earlier letters are overwritten.
int AMP_dmf_create_instances(int stype, int vrtype, VP_INT p3) {
  int r = -1;
  for (char letter : {'A', 'C', 'D', 'L', 'I'}) {
    dmf_instance_cfg_t rec{static_cast<std::uint16_t>(letter), vrtype, stype, reinterpret_cast<const void*>(p3)};
    std::int32_t inst = 0;
    r = mw_dmf_cmd(MW_DMF_CREATE_INSTANCE, w(&rec), w(&inst));
  }
  // The active drive is set only after the instances were requested, and stays as it was when
  // there is no root. Root 0 gives "A:", root 2 gives "C:".
  int root = mw_get_root();
  if (root != -1) {
    char16_t drive[3] = {static_cast<char16_t>('A' + root), u':', 0};
    dmf_set_active_drive(drive);
  }
  return r;
}

// Updates the vrtype map first and then creates the instances. Every wrapper here picks its record
// layout from that map, so this has to run before they can do anything but report an invalid
// vrtype.
int AMP_config_dmf(int stype, int vrtype, VP_INT p3) {
  // A vrtype of 3 sets all four entries at once, 0 to 2 set just their own, and other values leave
  // the map unchanged.
  auto set = [&](std::int32_t v) {
    if (vrtype == 3)
      for (auto& e : dmf_vrtype_map) e = v;
    else if (vrtype >= 0 && vrtype < 4)
      dmf_vrtype_map[vrtype] = v;
  };
  switch (stype) {
    case 0:
    case 2:
      set(stype);
      return AMP_dmf_create_instances(stype, vrtype, p3);
    case 1:
      // Storage type 1 is accepted for vrtype 2 alone; other vrtypes are refused before the map is
      // touched.
      if (vrtype != 2) return -1;
      dmf_vrtype_map[2] = DMF_STYPE_AVCHD;
      return AMP_dmf_create_instances(1, 2, p3);
    // No instances are created for type 3, because the wrappers answer it themselves with the
    // dummy path, 0 or -1.
    case 3:
      set(3);
      return 0;
    default:
      printk("AMP_config_dmf: invalid stype (0x%x)", stype);
      return -1;
  }
}

// Navigation calls that return a path in out. The size goes to the DMF as given and, clamped, to
// copy_dummy, which needs it when storage type 3 answers with the dummy path.
#define NAV(fn, num)                                                                      \
  int fn(int vrtype, char16_t* out, std::uint32_t size) {                                 \
    static const Fn f{#fn, num, T1::NoVrtype, T3::Dummy, false};                          \
    return common(f, vrtype, out, {w(out), static_cast<VP_INT>(size)}, units(size));                   \
  }
NAV(AMP_dmf_get_first_file, 0xbc000014u)
NAV(AMP_dmf_get_next_file, 0xbc000012u)
NAV(AMP_dmf_get_prev_file, 0xbc000013u)
NAV(AMP_dmf_get_cur_file, 0xbc000011u)
NAV(AMP_dmf_get_last_file, 0xbc000015u)
NAV(AMP_dmf_cmd_91, 0xbc000091u)
#undef NAV

#define NAMED(fn, num)                                                   \
  int fn(int vrtype, const char16_t* name) {                             \
    static const Fn f{#fn, num, T1::NoVrtype, T3::Zero, false};          \
    return common(f, vrtype, nullptr, {w(name)});                        \
  }
NAMED(AMP_dmf_set_cur_file, 0xbc000010u)
NAMED(AMP_dmf_del_file, 0xbc00001cu)
NAMED(AMP_dmf_get_file_pos, 0xbc00001bu)
NAMED(AMP_dmf_is_first_file, 0xbc000016u)
NAMED(AMP_dmf_is_last_file, 0xbc000017u)
#undef NAMED

int AMP_dmf_get_total_fsize(int vrtype, std::uint64_t* total_out) {
  static const Fn f{"AMP_dmf_get_total_fsize", 0xbc00001eu, T1::BadType, T3::Zero, false};
  return common(f, vrtype, nullptr, {w(total_out)});
}
// With storage type 3 the result is 0 but size_out is not written, so the caller should initialise
// it.
int AMP_dmf_get_file_size(int vrtype, const char16_t* name, std::uint32_t* size_out) {
  static const Fn f{"AMP_dmf_get_file_size", 0xbc00001au, T1::Minus1, T3::Zero, false};
  return common(f, vrtype, nullptr, {w(name), w(size_out)});
}
int AMP_dmf_get_total_fmode(int vrtype, VP_INT mode) {
  static const Fn f{"AMP_dmf_get_total_fmode", 0xbc00001fu, T1::Minus1, T3::Zero, false};
  return common(f, vrtype, nullptr, {mode});
}
int AMP_dmf_copy_file(int vrtype, const char16_t* src, const char16_t* dst) {
  static const Fn f{"AMP_dmf_copy_file", 0xbc000022u, T1::NoVrtype, T3::Zero, false};
  return common(f, vrtype, nullptr, {w(src), w(dst)});
}
int AMP_dmf_mov_file(int vrtype, const char16_t* src, const char16_t* dst) {
  static const Fn f{"AMP_dmf_mov_file", 0xbc000023u, T1::NoVrtype, T3::Zero, false};
  return common(f, vrtype, nullptr, {w(src), w(dst)});
}
int AMP_dmf_del_all_files(int vrtype, VP_INT mode) {
  static const Fn f{"AMP_dmf_del_all_files", 0xbc000020u, T1::NoVrtype, T3::Zero, false};
  return common(f, vrtype, nullptr, {mode});
}
// Takes no arguments, so storage type 1 receives an empty record and types 0 and 2 one with vrtype
// alone.
int AMP_dmf_cmd_1d(int vrtype) {
  static const Fn f{"AMP_dmf_cmd_1d", 0xbc00001du, T1::NoVrtype, T3::Zero, true};
  return common(f, vrtype, nullptr, {});
}
int AMP_dmf_get_cur_id(int vrtype) {
  static const Fn f{"AMP_dmf_get_cur_id", 0xbc00002du, T1::NoVrtype, T3::Zero, false};
  return common(f, vrtype, nullptr, {});
}
int AMP_dmf_set_cur_id(int vrtype, VP_INT id) {
  static const Fn f{"AMP_dmf_set_cur_id", 0xbc00002cu, T1::NoVrtype, T3::Zero, false};
  return common(f, vrtype, nullptr, {id});
}
namespace {
// The side-file commands carry no vrtype for any storage type: both
// implementations read {kind, name out, word, source name}.
int cor_file(const Fn& f, int vrtype, const char16_t* name, VP_INT kind, char16_t* out, VP_INT word) {
  int id = dmf_get_impl_id(dmf_active_drive, vr(vrtype));
  if (mw_get_root() == -1) return -1;
  std::uint32_t st = stype_of(vrtype);
  if (st <= 2) {
    VP_INT rec[4] = {kind, w(out), word, w(name)};
    return mw_dmf_cmd(f.cmd, id, w(rec));
  }
  if (st == 3) {
    // No size is passed along here, so out must have room for the 9 units of the dummy path. The
    // result is 0 even when out is null.
    copy_dummy(out);
    return 0;
  }
  return bad_vrtype(f, vrtype);
}
}  // namespace

int AMP_dmf_get_cor_file(int vrtype, const char16_t* name, VP_INT kind, char16_t* out, VP_INT a, VP_INT b) {
  (void)b;
  static const Fn f{"AMP_dmf_get_cor_file", 0xbc000026u, T1::NoVrtype, T3::Dummy, false};
  return cor_file(f, vrtype, name, kind, out, a);
}
int AMP_dmf_check_cor_file(int vrtype, const char16_t* name, VP_INT kind, char16_t* out) {
  static const Fn f{"AMP_dmf_check_cor_file", 0xbc000027u, T1::NoVrtype, T3::Dummy, false};
  int r = cor_file(f, vrtype, name, kind, out, 0);
  std::uint32_t st = stype_of(vrtype);
  // For storage types 0 and 2 the DMF answer is shifted down by one: 1 becomes 0 and 0 becomes -1.
  // Negative errors pass unchanged, as do the answers of type 1 and the 0 of type 3.
  if ((st == 0 || st == 2) && mw_get_root() != -1 && r >= 0) return r - 1;
  return r;
}
// On storage types 1 and 3 this and the Zero wrappers after it report 0 without sending a command,
// so 0 does not prove that anything was changed.
int AMP_dmf_del_dir(int vrtype, const char16_t* dir) {
  static const Fn f{"AMP_dmf_del_dir", 0xbc000052u, T1::Zero, T3::Zero, false};
  return common(f, vrtype, nullptr, {w(dir)});
}
int AMP_dmf_set_file_mode(int vrtype, const char16_t* name, VP_INT mode) {
  static const Fn f{"AMP_dmf_set_file_mode", 0xbc000018u, T1::Zero, T3::Zero, false};
  return common(f, vrtype, nullptr, {w(name), mode});
}
// The 0 returned for storage types 1 and 3 comes without a write to mode_out.
int AMP_dmf_get_file_mode(int vrtype, const char16_t* name, VP_INT* mode_out) {
  static const Fn f{"AMP_dmf_get_file_mode", 0xbc000019u, T1::Zero, T3::Zero, false};
  return common(f, vrtype, nullptr, {w(name), w(mode_out)});
}
int AMP_dmf_modify_filename(int vrtype, const char16_t* old_name, const char16_t* new_name) {
  static const Fn f{"AMP_dmf_modify_filename", 0xbc000025u, T1::Zero, T3::Zero, false};
  return common(f, vrtype, nullptr, {w(old_name), w(new_name)});
}
int AMP_dmf_set_all_file_mode(int vrtype, VP_INT mode) {
  static const Fn f{"AMP_dmf_set_all_file_mode", 0xbc000036u, T1::Zero, T3::Zero, false};
  return common(f, vrtype, nullptr, {mode});
}
int AMP_dmf_check_chapter(int vrtype, VP_INT a, VP_INT b) {
  static const Fn f{"AMP_dmf_check_chapter", 0xbc000081u, T1::NoVrtype, T3::Zero, false};
  return common(f, vrtype, nullptr, {a, b});
}

int AMP_dmf_get_chapter_file(int vrtype, VP_INT a, char16_t* out, std::uint32_t size, VP_INT c) {
  int id = dmf_get_impl_id(dmf_active_drive, vr(vrtype));
  // The storage type is looked up for vrtype 2 whatever the caller passes; the caller's vrtype
  // selects the instance and fills the first record word. There is no root check here.
  switch (stype_of(2)) {
    case 0:
    case 2: {
      VP_INT rec[5] = {vrtype, a, w(out), static_cast<VP_INT>(size), c};
      return mw_dmf_cmd(0xbc00002au, id, w(rec));
    }
    // Type 1 gets the command number of AMP_dmf_get_next_file with a third word of 1. Neither
    // vrtype, a nor c is passed on.
    case 1: {
      VP_INT rec[3] = {w(out), static_cast<VP_INT>(size), 1};
      return mw_dmf_cmd(0xbc000012u, id, w(rec));
    }
    case 3: return copy_dummy(out, units(size));
    default: printk("AMP_dmf_get_chapter_file: invalid vrtype (0x%x)", vrtype); return -1;
  }
}

int AMP_dmf_set_date_sort_mode(VP_INT mode, int letter) {
  // Uses the instance of vrtype 3. If there is none yet, the DMF is asked for an id by drive path,
  // with "A:" when letter is 0.
  int id = dmf_get_impl_id(dmf_active_drive, vr(3));
  if (id < 0) {
    char16_t path[3] = {u'A', u':', 0};
    if (letter != 0) path[0] = static_cast<char16_t>(letter);
    id = mw_dmf_cmd(0xbc000004u, w(path), 3);
    if (id < 0) {
      printk("Invalid ID");
      return -1;
    }
  }
  switch (stype_of(3)) {
    case 0:
    case 2: {
      // The letter goes in as the caller gave it, so a 0 stays 0 here although the path above fell
      // back to 'A'.
      VP_INT rec[2] = {mode, letter};
      return mw_dmf_cmd(0xbc000040u, id, w(rec));
    }
    case 1:
    case 3: return -1;
    default: printk("AMP_dmf_set_date_sort_mode: invalid ROOT"); return -1;
  }
}

int AMP_clear_saved_movie_file(void) {
  g_saved.flag = 0;
  return 0;
}

// Returns 0 on every path; its real result is the name left in g_saved. Only the first matching
// file is kept, and later calls change nothing until AMP_clear_saved_movie_file resets the flag.
int AMP_dmf_get_movie_file_mode(const char16_t* name) {
  if (name == nullptr) return 0;
  std::uint32_t n = mw_wcslen(name);
  // Shorter names must leave here, because n is unsigned and n - 3 would wrap.
  if (n < 3) return 0;
  // Compares the last three units only and does not look for a dot before them.
  const char16_t* ext = name + n - 3;
  if (mw_wcscmp(ext, u"AVI") != 0 && mw_wcscmp(ext, u"MP4") != 0 && mw_wcscmp(ext, u"MOV") != 0) return 0;
  std::uint32_t st = stype_of(2);
  if ((st != 0 && st != 2) || mw_get_root() == -1 || g_saved.flag != 0) return 0;
  int id = dmf_get_impl_id(dmf_active_drive, vr(2));
  VP_INT mode = 0;
  VP_INT rec[3] = {2, w(name), w(&mode)};
  // Same command and record as AMP_dmf_get_file_mode. A file whose mode has bit 0 set is not
  // remembered, nor is one whose mode cannot be read.
  if (mw_dmf_cmd(0xbc000019u, id, w(rec)) < 0 || (mode & 1) != 0) return 0;
  // A name of 255 units still fits with its terminator; one of 256 is not saved.
  if (n >= sizeof g_saved.name / sizeof g_saved.name[0]) return 0;
  mw_wcscpy(g_saved.name, name);
  // Set after the copy, so the flag stays 0 until the name is complete.
  g_saved.flag = 1;
  return 0;
}

// Reading does not clear the flag, so repeated calls return the same name. There is no size
// argument: out needs room for up to 256 units.
int AMP_get_saved_movie_file(char16_t* out) {
  if (g_saved.flag != 1 || out == nullptr) return -1;
  mw_wcscpy(out, g_saved.name);
  return 0;
}

int AMP_get_cur_recording_file(char16_t* out) {
  const char16_t* cur = dcf_get_cur_recording_file();
  if (out == nullptr || cur == nullptr) return -1;
  mw_wcscpy(out, cur);
  char narrow[256];
  std::uint32_t i = 0;
  // Narrows the name for the %s of printk by keeping the low byte of each unit, cut at 255
  // characters. The caller's copy is already complete and is not affected.
  for (; cur[i] != 0 && i < sizeof narrow - 1; ++i) narrow[i] = static_cast<char>(cur[i] & 0xff);
  narrow[i] = 0;
  printk("get cur_recording_file saved %s!", narrow);
  return 0;
}

// ---- variants: storage types 1 and 3 answer with the dummy path or 0
#define NAV_DUMMY(fn, num, twin)                                           \
  int fn(int vrtype, char16_t* out, std::uint32_t size) {                  \
    static const Fn f{twin, num, T1::Dummy, T3::Dummy, false};             \
    return common(f, vrtype, out, {w(out), static_cast<VP_INT>(size)}, units(size));    \
  }
// These print the name of their twin above in messages, so a log line does not tell which of the
// two was called. Unlike the twins, they send nothing for storage type 1.
NAV_DUMMY(AMP_dmf_cmd_4d, 0xbc00004du, "AMP_dmf_get_first_file")
NAV_DUMMY(AMP_dmf_cmd_4b, 0xbc00004bu, "AMP_dmf_get_next_file")
NAV_DUMMY(AMP_dmf_cmd_4c, 0xbc00004cu, "AMP_dmf_get_prev_file")
NAV_DUMMY(AMP_dmf_cmd_4a, 0xbc00004au, "AMP_dmf_get_cur_file")
NAV_DUMMY(AMP_dmf_cmd_4e, 0xbc00004eu, "AMP_dmf_get_last_file")
#undef NAV_DUMMY
#define NAMED_ZERO(fn, num, twin)                                 \
  int fn(int vrtype, const char16_t* name) {                      \
    static const Fn f{twin, num, T1::Zero, T3::Zero, false};      \
    return common(f, vrtype, nullptr, {w(name)});                 \
  }
NAMED_ZERO(AMP_dmf_cmd_49, 0xbc000049u, "AMP_dmf_set_cur_file")
NAMED_ZERO(AMP_dmf_cmd_4f, 0xbc00004fu, "AMP_dmf_is_first_file")
NAMED_ZERO(AMP_dmf_cmd_50, 0xbc000050u, "AMP_dmf_is_last_file")
NAMED_ZERO(AMP_dmf_cmd_51, 0xbc000051u, "AMP_dmf_get_file_pos")
NAMED_ZERO(AMP_dmf_cmd_5b, 0xbc00005bu, "AMP_dmf_del_dir")
#undef NAMED_ZERO
int AMP_dmf_cmd_5a(int vrtype) {
  static const Fn f{"AMP_dmf_get_cur_id", 0xbc00005au, T1::Zero, T3::Zero, false};
  return common(f, vrtype, nullptr, {});
}
int AMP_dmf_cmd_83(int vrtype, VP_INT value) {
  int id = dmf_get_impl_id(dmf_active_drive, vr(vrtype));
  if (mw_get_root() == -1) return -1;
  switch (stype_of(vrtype)) {
    case 0:
    case 2: {
      // The list index is masked off here, whereas common() passes the full vrtype word.
      VP_INT rec[2] = {vrtype & 0xffff, value};
      return mw_dmf_cmd(0xbc000083u, id, w(rec));
    }
    // Type 1 has its own command, the one AMP_dmf_cmd_1d sends, with no record at all; value is
    // dropped.
    case 1: return mw_dmf_cmd(0xbc00001du, id, 0);
    case 3: return 0;
    default: return -1;
  }
}
int AMP_dmf_cmd_76(int vrtype) {
  static const Fn f{"AMP_dmf_cmd_76", 0xbc000076u, T1::Zero, T3::Zero, true};
  return common(f, vrtype, nullptr, {});
}
// Year, month and day (values, or outs of signed 32-bit); the amount takes
// its count out first.
#define DATE_SEG(fn, num)                                            \
  int fn(int vrtype, VP_INT year, VP_INT month, VP_INT day) {        \
    static const Fn f{#fn, num, T1::Minus1, T3::Minus1, false};      \
    return common(f, vrtype, nullptr, {year, month, day});           \
  }
// All three words pass through untouched, so the same wrapper serves values and pointers. Storage
// types 1 and 3 return -1 and leave any outputs unwritten.
DATE_SEG(AMP_dmf_set_cur_date_seg, 0xbc000041u)
DATE_SEG(AMP_dmf_get_cur_date_seg, 0xbc000042u)
DATE_SEG(AMP_dmf_get_next_date_seg, 0xbc000043u)
DATE_SEG(AMP_dmf_get_prev_date_seg, 0xbc000044u)
DATE_SEG(AMP_dmf_get_first_date_seg, 0xbc000045u)
DATE_SEG(AMP_dmf_get_last_date_seg, 0xbc000046u)
DATE_SEG(AMP_dmf_get_date_seg_pos, 0xbc000047u)
DATE_SEG(AMP_dmf_get_date_seg_amount, 0xbc000048u)
#undef DATE_SEG

namespace {
// Shared by six commands that differ only in the command word, so its messages name
// AMP_dmf_get_first_dir for each of them.
int first_dir_family(std::uint32_t cmd, int vrtype, char16_t* out) {
  int id = dmf_get_impl_id(dmf_active_drive, vr(vrtype));
  if (mw_get_root() == -1) return -1;
  switch (stype_of(vrtype)) {
    case 0:
    case 2: {
      VP_INT rec[2] = {vrtype, w(out)};
      return mw_dmf_cmd(cmd, id, w(rec));
    }
    case 1:
    case 3:
      printk("AMP_dmf_get_first_dir: return DUMMY path");
      // The result of the copy is not passed on: the answer is 0 even with a null out. A real
      // buffer needs at least 9 units.
      copy_dummy(out);
      return 0;
    default: printk("AMP_dmf_get_first_dir: invalid vrtype (0x%x)", vrtype); return -1;
  }
}

// Maker identification: only storage type 1 reaches the DMF.
int maker(const char* name, std::uint32_t cmd, int vrtype, VP_INT value) {
  int id = dmf_get_impl_id(dmf_active_drive, vr(vrtype));
  switch (stype_of(vrtype)) {
    case 1: {
      VP_INT rec[1] = {value};
      return mw_dmf_cmd(cmd, id, w(rec));
    }
    case 0:
    case 2:
    case 3: return -1;
    default: printk("%s: invalid vrtype (0x%x)", name, vrtype); return -1;
  }
}

// Counterpart of maker() for storage type 2, with vrtype at the head of the record. Neither of
// them checks the root.
int maker2(std::uint32_t cmd, int vrtype, VP_INT value) {
  int id = dmf_get_impl_id(dmf_active_drive, vr(vrtype));
  switch (stype_of(vrtype)) {
    case 2: {
      VP_INT rec[2] = {vrtype, value};
      return mw_dmf_cmd(cmd, id, w(rec));
    }
    case 0:
    case 1:
    case 3: return -1;
    default: printk("AMP_dmf_set_maker_code: invalid vrtype (0x%x)", vrtype); return -1;
  }
}
}  // namespace

int AMP_dmf_get_first_dir(int vrtype, char16_t* out) { return first_dir_family(0xbc000070u, vrtype, out); }
int AMP_dmf_cmd_73(int vrtype, char16_t* out) { return first_dir_family(0xbc000073u, vrtype, out); }
int AMP_dmf_cmd_71(int vrtype, char16_t* out) { return first_dir_family(0xbc000071u, vrtype, out); }
int AMP_dmf_cmd_72(int vrtype, char16_t* out) { return first_dir_family(0xbc000072u, vrtype, out); }
int AMP_dmf_cmd_74(int vrtype, char16_t* out) { return first_dir_family(0xbc000074u, vrtype, out); }
int AMP_dmf_cmd_75(int vrtype, char16_t* out) { return first_dir_family(0xbc000075u, vrtype, out); }
int AMP_dmf_set_internal_storage(int v, VP_INT x) { return maker("AMP_dmf_set_internal_storage", 0xbc000061u, v, x); }
int AMP_dmf_set_maker_id(int v, VP_INT x) { return maker("AMP_dmf_set_maker_id", 0xbc000062u, v, x); }
int AMP_dmf_set_maker_code(int v, VP_INT x) { return maker("AMP_dmf_set_maker_code", 0xbc000063u, v, x); }
int AMP_dmf_get_maker_id(int v, VP_INT x) { return maker("AMP_dmf_get_maker_id", 0xbc000064u, v, x); }
int AMP_dmf_get_maker_code(int v, VP_INT x) { return maker("AMP_dmf_get_maker_code", 0xbc000065u, v, x); }
int AMP_dmf_cmd_82(int v, VP_INT x) { return maker2(0xbc000082u, v, x); }
int AMP_dmf_cmd_84(int v, VP_INT x) { return maker2(0xbc000084u, v, x); }
int AMP_dmf_cmd_90(void) { return mw_dmf_cmd(MW_DMF_GET_STATUS, 0, 0); }

// ---- direct copy from NAND to the card, 8-bit paths
namespace {
// Size of the single buffer, and so the most that one read can bring in.
constexpr std::uint32_t kCopyBlock = 0x20000;

// Directory part of an 8-bit path, up to and including its last backslash.
std::size_t dir_len(const char* p) {
  std::size_t n = 0;
  for (std::size_t i = 0; p[i]; ++i)
    if (p[i] == '\\') n = i + 1;
  return n;
}

// Copies one file through the caller's buffer, which must hold kCopyBlock bytes. Returns 0, or -3
// if the source does not open, -4 if the destination does not, and -5 after a failed write; the
// part already written then stays on the card.
int copy_one(const char* src, const char* dst, void* buf) {
  ff_file_t* in = ff_fopen(src, "r");
  if (in == nullptr) {
    printk("'open src %s failed!\n", src);
    return -3;
  }
  ff_file_t* out = ff_fopen(dst, "w");
  if (out == nullptr) {
    printk("open dst %s failed", dst);
    ff_fclose(in);
    return -4;
  }
  ff_stat_t st{};
  ff_stat(src, &st);
  std::uint64_t size = st.size, copied = 0;
  // Starting at -1 makes the first block send a progress message even at 0 percent.
  int last_pct = -1, r = 0;
  for (;;) {
    std::uint32_t n = ff_fread(buf, 1, kCopyBlock, in);
    if (n == 0) break;
    if (ff_fwrite(buf, 1, n, out) < 1) {
      printk("I/O error");
      r = -5;
      break;
    }
    copied += n;
    printk("copied =%d,FileSize=%d", static_cast<int>(copied / 100), static_cast<int>(size / 100));
    // Dividing size first keeps the numbers small: at 1000000 bytes one percent is 10000, so the
    // first full block of 131072 gives 13. Files under 100 bytes report 100 at once, which also
    // avoids a division by zero.
    int pct = size >= 100 ? static_cast<int>(copied / (size / 100)) : 100;
    if (pct != last_pct) {
      // The percentage sits in the low bits of the message, so 13 goes out as 0x400d000d. It is
      // sent only when it changes, to spare the message queue.
      hmi_send_msg(0x400d0000u + static_cast<std::uint32_t>(pct));
      last_pct = pct;
    }
    // Gives lower-priority tasks a chance to run between blocks.
    dly_tsk(10);
  }
  ff_fclose(in);
  ff_fclose(out);
  return r;
}
}  // namespace

int AMP_dmf_nand_sd_copy(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  // The paths here are 8-bit, while amp_init puts all tasks in UTF-16 mode. The old mode is kept
  // so that every exit from here on can restore it.
  int mode = ff_get_task_mode();
  ff_set_own_task_mode(0);
  printk("AMP_dmf_nand_sd_copy %s to %s", src, dst);
  VP buf = nullptr;
  // pget_mpl does not wait for memory, so a full pool ends the copy with -2. The one block serves
  // all files and is released after the loop.
  if (pget_mpl(1, kCopyBlock, &buf) != E_OK || buf == nullptr) {
    printk("out of memory!\n");
    ff_set_own_task_mode(mode);
    return -2;
  }
  const bool wildcard = std::strchr(src, '*') != nullptr;
  const std::size_t sdir = dir_len(src), ddir = dir_len(dst);
  const bool dot = std::strcmp(dst, ".") == 0 || std::strcmp(dst, "..") == 0;
  // Static, so it stays off the stack but is shared by all calls; two copies must not run at the
  // same time.
  static FF_DTA dta;
  dta = FF_DTA{};
  int r = ff_findfirst(src, 0x7f, &dta);
  // If nothing matches, the loop is skipped and the caller gets this search error.
  int last = r;
  while (r >= 0) {
    // Skips directories (0x10) and volume labels (0x08).
    if ((dta.attr & 0x18) == 0) {
      const char* name = reinterpret_cast<const char*>(dta.long_name[0] ? dta.long_name : dta.short_name);
      char from[520], to[520];
      std::snprintf(from, sizeof from, "%.*s%s", static_cast<int>(sdir), src, name);
      // Whatever follows the last backslash of dst is dropped and the source name takes its place:
      // "B:\OUT\" gives "B:\OUT\" plus the name, but "B:\OUT" gives "B:\" plus the name. A target
      // directory must therefore end in a backslash. Without any backslash, "B:" becomes "B:\"
      // plus the name.
      if (ddir != 0 && !dot)
        std::snprintf(to, sizeof to, "%.*s%s", static_cast<int>(ddir), dst, name);
      else
        std::snprintf(to, sizeof to, "%s\\%s", dst, name);
      last = copy_one(from, to, buf);
      // The first file that fails ends the whole run, and its error code is returned.
      if (last < 0) break;
    }
    if (!wildcard) break;
    r = ff_findnext(&dta);
    if (r < 0) last = r;
  }
  rel_mpl(1, buf);
  ff_set_own_task_mode(mode);
  return last;
}
