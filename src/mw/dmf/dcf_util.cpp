// DCF name utilities: object indexes, names of new files, the root check,
// notices to the application and the mutex wrappers.
#include <array>
#include <cstring>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/deps.h"
#include "mw/registry.h"
#include "mw/util.h"

using dcf::narrow;
using Out = dcf::Text;

using dcf::last_of;
using dcf::last_sep;

namespace {

// Capacity in UTF-16 units, terminator included. The buffer below is shared state: dcfu_last_name
// and dcf_get_cur_recording_file both hand out its address, so a pointer kept by a caller shows
// the next name as soon as one is made.
constexpr int kLastNameCodes = DCF_LAST_NAME_CODES;
char16_t g_last_name[kLastNameCodes];
// Value 1 makes put_file_part take its template characters from alt_prefix instead of file_prefix.
std::uint32_t g_name_kind = 0;

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Leading decimal digits of up to n characters.
std::uint32_t read_num(const char16_t* s, int n) {
  // Reading ends at the first non-digit, so "12A4" with n = 4 gives 12, and a field that starts
  // with a letter gives 0.
  std::uint32_t v = 0;
  for (int i = 0; i < n && is_digit(s[i]); ++i) v = v * 10 + static_cast<std::uint32_t>(s[i] - u'0');
  return v;
}

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c; }

}  // namespace

// Returns n + 1 for a text longer than n, which is how dcfu_check_root_cfg tells "too long" from
// "exactly full": with n = 8, a text of nine or more characters gives 9.
int dcf_wcsnlen(const char16_t* s, int n) {
  if (s == nullptr) return 0;
  int i = 0;
  while (i <= n && s[i] != 0) ++i;
  return i;
}

// Powers from 10^0 to 10^8; 0 marks a digit count outside that range, so test the count before
// dividing by the result.
std::uint32_t dcfu_pow10(int digits) {
  static constexpr std::array<std::uint32_t, 9> kPow10{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
                                                       100000000};
  if (digits < 0 || digits >= static_cast<int>(kPow10.size())) return 0;
  return kPow10[static_cast<std::size_t>(digits)];
}

// Packs the file number into bits 0-16 and the directory into bits 17-26; bit 30 marks a valid
// index, so 0 stays free as the error value. Directory 101 with file 5 gives 0x40CA0005. Larger
// numbers are masked, not refused: directory 1024 becomes 0.
std::uint32_t dcfu_make_index(std::uint32_t dir, std::uint32_t file) {
  return (file & 0x1ffffu) | ((dir & 0x3ffu) << 17) | 0x40000000u;
}

const char16_t* dcfu_last_name(void) { return g_last_name; }
void dcfu_set_last_name(const char16_t* name) {
  // Constructing Out empties the buffer first, so name must not point into g_last_name. A name
  // that is too long is cut and a null one leaves the text empty.
  Out last(g_last_name, kLastNameCodes);
  last.put(name);
}
void dcfu_set_name_kind(std::uint32_t kind) { g_name_kind = kind; }
const char16_t* dcf_get_cur_recording_file(void) { return g_last_name; }

int dcfu_has_custom_sfx(const char16_t* name) {
  if (name == nullptr || G_dcf == nullptr) return 0;
  int us = last_of(name, u'_');
  if (us < 0) return 0;
  const char16_t* sfx = G_dcf->custom_sfx;
  int n = dcf_wcsnlen(sfx, 5);
  const char16_t* p = name + us + 1;
  // The test for 0 stops at the end of a short name, so p[n] below is read only after n characters
  // have matched.
  for (int i = 0; i < n; ++i)
    if (p[i] == 0 || lower(p[i]) != lower(sfx[i])) return 0;
  // The dot must follow at once: with the suffix "ab", "X_AB.JPG" matches but "X_ABC.JPG" does
  // not.
  return p[n] == u'.' ? 1 : 0;
}

// Inverse of the naming: "A:\DCIM\101ABCDE\ABCD0005.JPG" with 3 and 4 digits reads file 5, then
// directory 101, and gives 0x40CA0005. Every failure returns 0.
std::uint32_t dcfu_fn_to_index(const char16_t* name, int dir_digits, int file_digits) {
  if (name == nullptr || dir_digits < 0 || file_digits < 0) {
    printk("dcfu_fn_to_index input parameter error");
    return 0;
  }
  if (name[0] == 0) {
    printk("length of filename invalid");
    return 0;
  }
  // The file number ends just before the custom suffix when there is one, otherwise just before
  // the extension.
  int end = dcfu_has_custom_sfx(name) ? last_of(name, u'_') : last_of(name, u'.');
  if (end < 0) {
    printk("dcfu_fn_to_index:: invalid filename");
    return 0;
  }
  // Without this test the number field would start before the beginning of the string.
  if (end < file_digits) return 0;
  std::uint32_t file = read_num(name + end - file_digits, file_digits);
  if (file < 1) return 0;
  char16_t sep = u'\\';
  int last = last_of(name, sep);
  if (last < 0) {
    sep = u'/';
    last = last_of(name, sep);
  }
  // A bare file name has no directory part, so its directory field stays 0.
  if (last < 0) return (file & 0x1ffffu) | 0x40000000u;
  int prev = -1;
  for (int i = 0; i < last; ++i)
    if (name[i] == sep) prev = i;
  // With a single separator prev is still -1, so the directory number is read from the start of
  // the name.
  std::uint32_t dir = read_num(name + prev + 1, dir_digits);
  return dcfu_make_index(dir, file);
}

int dcfu_check_root_index(const dcf_root_t* r, std::uint32_t index) {
  // The directory sits above the file number in the index, so comparing whole values orders by
  // directory first and file second.
  if (r == nullptr || (index & 0x40000000u) == 0 || index > r->max_index) return -1;
  std::uint32_t d = dcfu_index_dir(index), f = dcfu_index_file(index);
  if (r->dir_digits == 0) {
    if (d != 0) return -1;
  } else if (d < dcfu_pow10(r->dir_digits - 1) || d > dcfu_pow10(r->dir_digits) - 1) {
    return -1;
  }
  if (f < 1 || f > dcfu_pow10(r->file_digits) - 1) return -1;
  return 0;
}

int dcfu_check_index(int root_type, std::uint32_t index) {
  int slot = dcf_act_drive();
  if (slot < 0) return -1;
  // A missing root needs no test here, because dcfu_check_root_index refuses null.
  return dcfu_check_root_index(dcf_get_root(slot, root_type), index);
}

namespace {
// The file part before the file number: the directory number, the date
// stamp of `t` or the file prefix.
template <class O>
void put_file_part(O& o, const dcf_root_t* r, std::uint32_t shown, const sys_tm& t) {
  const dcf_config_t& cfg = G_dcf->cfg;
  // This flag wins over 0x10000; dcfu_date_base_len and the clock read in dcfu_make_file_name test
  // the two in the same order.
  if (cfg.flags & 0x400u) {
    o.num(shown, r->dir_digits);
    o.put(u'_');
  } else if (cfg.flags & 0x10000u) {
    auto ymd = [&] {
      o.num(static_cast<std::uint32_t>(t.year), 4);
      o.num(static_cast<std::uint32_t>(t.mon + 1), 2);
      o.num(static_cast<std::uint32_t>(t.mday), 2);
    };
    auto hm = [&] {
      o.num(static_cast<std::uint32_t>(t.hour), 2);
      o.num(static_cast<std::uint32_t>(t.min), 2);
    };
    const char16_t* tpl = r->file_prefix;
    if (g_name_kind == 1) {
      if (r->alt_prefix[0] == 0) printk("M File NULL,please refer to type7");
      tpl = r->alt_prefix;
    }
    // The length comes from file_prefix even when tpl is alt_prefix, so file_prefix decides which
    // template positions are used.
    int len = dcf_wcsnlen(r->file_prefix, 32);
    auto tail = [&] {  // template characters 15 to L-1 (1-based)
      // The template's last character is left out: a length of 18 copies indexes 14 to 16.
      if (len < 16) return;
      for (int i = 14; i < len - 1 && tpl[i] != 0; ++i) o.put(tpl[i]);
    };
    switch (cfg.file_pfix_mode) {
      case 1: o.num(shown, r->dir_digits); break;
      case 2:
        o.num(static_cast<std::uint32_t>(t.mon + 1), 2);
        o.num(static_cast<std::uint32_t>(t.mday), 2);
        break;
      case 3:
        o.num(static_cast<std::uint32_t>(t.mon + 1), 2);
        o.num(static_cast<std::uint32_t>(t.mday), 2);
        hm();
        break;
      case 4: ymd(); break;
      case 5:
        ymd();
        hm();
        o.num(static_cast<std::uint32_t>(t.sec), 2);
        tail();
        break;
      case 6:
        if (len >= 14) {
          // Keeps the first len - 15 template characters ahead of the stamp: three for a length of
          // 18, none for 14 or 15.
          for (int i = 0; i < len - 15 && tpl[i] != 0; ++i) o.put(tpl[i]);
          ymd();
          hm();
          o.num(static_cast<std::uint32_t>(t.sec), 2);
        }
        break;
      case 7:
        ymd();
        // The ninth template character goes between date and time, as in 20240305, that character,
        // then 1407.
        if (len >= 9 && tpl[8] != 0) o.put(tpl[8]);
        hm();
        tail();
        break;
      default: o.put(r->file_prefix); break;
    }
    // Separates the part from the file number that follows; the default case wrote the plain
    // prefix and gets no separator.
    if (cfg.file_pfix_mode >= 1 && cfg.file_pfix_mode <= 7) o.put(u'_');
  } else {
    o.put(r->file_prefix);
  }
}
}  // namespace

int dcfu_prefix_field_len(const dcf_root_t* r) {
  if (r == nullptr || G_dcf == nullptr) return 0;
  // Every field of the part has a fixed width, so any date and directory
  // give the length.
  char16_t part[96];
  Out o(part, 96);
  sys_tm t{};
  put_file_part(o, r, 101, t);
  // The length includes the trailing underscore, so mode 4 gives 8 + 1 = 9. If a field cannot be
  // written, for example 101 in two directory digits, the plain prefix length is used.
  return o.ok() ? o.size() : dcf_wcsnlen(r->file_prefix, 32);
}

// Length of a date-mode base name up to its extension, 9 + 4 = 13 for mode 4 with four file
// digits; 0 means the configuration does not use those modes.
int dcfu_date_base_len(const dcf_root_t* r) {
  if (r == nullptr || G_dcf == nullptr) return 0;
  const std::uint32_t flags = G_dcf->cfg.flags;
  const int mode = G_dcf->cfg.file_pfix_mode;
  if ((flags & 0x400u) || !(flags & 0x10000u) || mode < 1 || mode > 7) return 0;
  return dcfu_prefix_field_len(r) + r->file_digits;
}

int dcfu_make_file_name(const dcf_root_t* r, std::uint32_t index, const char16_t* ext, int codes, char16_t* out,
                        char16_t* out_dir, int dir_codes) {
  if (out == nullptr || codes <= 0) {
    printk("invalid filename buffer for output!!");
    return -1;
  }
  // Cleared before the remaining checks, so a call that fails after this point leaves an empty
  // name.
  std::memset(out, 0, sizeof(char16_t) * static_cast<std::size_t>(codes));
  if (r == nullptr || G_dcf == nullptr) return -1;
  const dcf_config_t& cfg = G_dcf->cfg;
  std::uint32_t d = dcfu_index_dir(index);
  std::uint32_t shown = d == 100 ? 101 : d;  // directory 100 is never written
  Out o(out, codes);
  o.put(r->path);
  o.put(r->sep);
  if (r->dir_digits != 0) {
    o.num(shown, r->dir_digits);
    const char16_t* tname = nullptr;
    // The table is indexed by the directory number itself, nine units per entry, so directory 101
    // starts at unit 909. The lookup uses d rather than shown, and an empty entry falls back to
    // dir_suffix.
    if (d >= 100 && d <= 999) tname = reinterpret_cast<const char16_t*>(G_dcf->dir_names) + d * 9;
    o.put(tname != nullptr && tname[0] != 0 ? tname : r->dir_suffix, 8);
    o.put(r->sep);
  }
  // The caller's directory is the text built so far, with its last separator. If it does not fit
  // it comes back empty, but the file name is still made.
  if (out_dir != nullptr && dir_codes > 0) {
    Out od(out_dir, dir_codes);
    for (int i = 0; i < o.size(); ++i) od.put(out[i]);
    if (!od.ok()) out_dir[0] = 0;
  }
  {
    sys_tm t{};
    if ((cfg.flags & 0x400u) == 0 && (cfg.flags & 0x10000u)) sys_get_time(&t);
    put_file_part(o, r, shown, t);
  }
  // A number too wide for the field fails the whole name, such as 10000 in four digits.
  o.num(dcfu_index_file(index), r->file_digits);
  o.put(ext);
  // Text remembers any earlier failure, so this one test covers every append above; the partial
  // name is discarded and the last name stays unchanged.
  if (!o.ok()) {
    out[0] = 0;
    return -1;
  }
  char text[kLastNameCodes];
  narrow(out, text, kLastNameCodes);
  printk("open file =%s ", text);
  dcfu_set_last_name(out);
  return 0;
}

int dcfu_check_root_cfg(const dcf_root_cfg_t* c) {
  if (c == nullptr) return -1;
  char text[DCF_ROOT_PATH * 2];
  if (dcf_wcsnlen(c->root_path, DCF_PATH_MAX) > DCF_PATH_MAX) {
    narrow(c->root_path, text, sizeof text);
    printk("The length of the root_path %s is too long", text);
    return -1;
  }
  int dl = dcf_wcsnlen(c->dir_prefix, 8);
  // An impl of 0 demands exactly five characters here and four in the file prefix; other values
  // allow up to 8 and 32.
  if ((c->impl == 0 && dl != 5) || dl >= 9) {
    narrow(c->dir_prefix, text, sizeof text);
    printk("The length of the dir_prefix %s is not right", text);
    return -1;
  }
  int fl = dcf_wcsnlen(c->file_prefix, 32);
  if ((c->impl == 0 && fl != 4) || fl >= 33) {
    narrow(c->file_prefix, text, sizeof text);
    printk("The length of the file_prefix %s is not right", text);
    return -1;
  }
  if (dcf_wcsnlen(c->dcim, 8) > 8) {
    narrow(c->dcim, text, sizeof text);
    printk("The length of customer DCIM %s is too long", text);
    return -1;
  }
  return 0;
}

int dcfu_snd_message(int root_type, std::uint32_t msg_type) {
  std::uint32_t code = 0;
  // Indexed by root type and not in ascending order: root 1 sends 0x40060008 and root 2 sends
  // 0x40060007.
  static constexpr std::uint32_t kAdded[3] = {0x40060006u, 0x40060008u, 0x40060007u};
  if (root_type == 0xff) {
    // Root type 0xff sends msg_type unchanged as the message code.
    code = msg_type;
  } else if (root_type >= 0 && root_type <= 2) {
    if (msg_type == 1) {
      code = kAdded[root_type];
    } else if (msg_type == 4) {
      code = 0x40060009u;
    } else {
      printk("dcfu_snd_message-%d: invalid msg_type (0x%x)", root_type + 1, static_cast<unsigned>(msg_type));
      return -1;
    }
  } else {
    printk("dcfu_snd_message: invalid root_type(0x%x)", static_cast<unsigned>(root_type));
    return -1;
  }
  return mw_send_msg(code);
}

int dcfu_mutex_create(void) {
  // Priority inheritance lifts the holder to the priority of its highest waiter, so a low-priority
  // holder does not stall it behind middle-priority tasks.
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID id = acre_mtx(&cm);
  return id > 0 ? static_cast<int>(id) : -1;
}
int dcfu_mutex_delete(int id) { return del_mtx(id); }
// Waits without a timeout, and the kernel's error code is returned as it is, so callers must check
// it before touching guarded data.
int dcfu_lock(int id) { return loc_mtx(id); }
int dcfu_unlock(int id) { return unl_mtx(id); }
