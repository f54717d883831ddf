/*
 * Applies small files on a memory card to the device: ID, label and password texts go into the
 * preferences, a time line sets the clock, and logo images are copied to drive G.
 * app_load_sys_files turns the active card number into a drive letter and runs four loaders in
 * turn, ignoring their results, so a missing file does not stop the next one. The ID and password
 * loaders change the shared pref and then save it. ID.txt, PW.txt and time.txt are deleted once
 * handled; the other inputs stay. The write test, time file, card log and ov.cal check are entry
 * points of their own.
 */
#include "app/sys_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/card.h"
#include "app/osd_text.h"
#include "app/pref.h"
#include "mw/amp.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/bootopt.h"
#include "sys/printk.h"
#include "sys/rtc.h"

namespace {

constexpr std::uint32_t kTestBytes = 131072;
// Must match kTestBytes: 131072 / 1024 = 128. The write test compares it with the free space to
// tell a full card from a failing one.
constexpr INT kTestFreeK = 128;
constexpr std::uint32_t kTimeFileMax = 4096;
constexpr std::uint32_t kIdFileMax = 256;
// Room for the two bytes of the byte-order mark and 15 two-byte characters.
constexpr std::uint32_t kLabelFileMax = 32;
// Index into pref.b of the letter that may follow the ID number; take_type5 also writes a 0 into
// the byte after it.
constexpr UB kIdLetterByte = 168;
constexpr std::uint32_t kLogoPiece = 32768;
constexpr UW kFactoryApp = 58;

// A whole small file, cut at max bytes, always followed by a 0; the bytes
// read, -1 when there is no such file (or it is empty), -2 when it cannot be
// opened.
template <std::size_t N>
int read_small(const char16_t* path, const char* shown, std::array<char, N>& buf, std::uint32_t max) {
  ff_stat_t st{};
  if (ff_stat(path, &st) < 0 || st.size == 0) return -1;
  ff_file_t* f = ff_fopen(path, u"r");
  if (f == nullptr) {
    printk("Open file error : %s", shown);
    return -2;
  }
  // N - 1 caps the read whatever max says, so the closing 0 always has a place. With the two-byte
  // array used for logo.txt, one byte is read.
  const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(st.size, std::min<std::uint32_t>(max, N - 1)));
  const std::uint32_t n = ff_fread(buf.data(), 1, want, f);
  buf[n] = '\0';
  ff_fclose(f);
  return static_cast<int>(n);
}

// Copies the characters before stop (at most max) into a text field of the
// preference, 0-terminated.
const char* take_until(const char* p, char stop, pref_field f, std::size_t max) {
  UB* out = pref_bytes(&pref, f);
  std::size_t i = 0;
  for (; p[i] && p[i] != stop && i < max; ++i) out[i] = static_cast<UB>(p[i]);
  out[i] = 0;
  while (p[i] && p[i] != stop) ++i;
  return p[i] ? p + i + 1 : p + i;
}

// Replaces the string's text for the current language first, then ties the string to the object
// and shows it.
void show(UW string_id, UW object, const char* text) {
  std::array<char16_t, 64> wide{};
  app_str_to_wstr(wide, text);
  AMP_gobj_update_string(static_cast<VP_INT>(pref_get(pref_f::language)), static_cast<VP_INT>(string_id), wide.data());
  AMP_gobj_set_string(static_cast<VP_INT>(object), static_cast<VP_INT>(string_id));
  AMP_gobj_show(static_cast<VP_INT>(object));
}

// The label from a big-endian UTF-16 text behind its byte-order mark,
// ending at a pair that begins with '_'.
template <std::size_t N>
void take_label(const std::array<char, N>& buf, int n) {
  n = std::min(n, static_cast<int>(kLabelFileMax));
  // The whole field is cleared first so that a shorter label leaves no characters of a longer one
  // behind.
  for (unsigned i = 0; i < pref_f::label.count; ++i) pref_set(pref_f::label, 0, i);
  unsigned k = 0;
  // Starting at 2 steps over the byte-order mark, and i + 1 < n drops an odd last byte. The test
  // on k keeps the last entry of the field 0. The pair 0x00 0x41 becomes 0x0041.
  for (int i = 2; i + 1 < n && k + 1 < pref_f::label.count && buf[static_cast<std::size_t>(i)] != '_'; i += 2, ++k) {
    const auto hi = static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]);
    const auto lo = static_cast<unsigned char>(buf[static_cast<std::size_t>(i) + 1]);
    pref_set(pref_f::label, static_cast<W>(hi << 8 | lo), k);
  }
  // The cut at 32 bytes allows at most 15 characters, so 17 places always leave a 0 at the end.
  std::array<char16_t, 17> wide{};
  for (unsigned i = 0; i < k; ++i) wide[i] = static_cast<char16_t>(pref_get(pref_f::label, i));
  AMP_gobj_update_string(static_cast<VP_INT>(pref_get(pref_f::language)), 472, wide.data());
  AMP_gobj_set_string(501, 472);
  AMP_gobj_set_color(501, 1, 7);
  AMP_gobj_show(501);
}

// dcf_type5: the ID text, the number after its letter counted on in the
// file (four digits, 9999 wraps to 0000) and the text shown.
void take_type5(std::array<char, kIdFileMax + 1>& buf, int n, const char16_t* path) {
  take_until(buf.data(), '_', pref_f::id_text, 15);
  int number = 0;
  for (int i = 1; i <= 4; ++i) {
    const char c = i < n ? buf[static_cast<std::size_t>(i)] : '0';
    // Anything but a digit counts as 0, so number stays between 0 and 9999. "A0041B" gives 41 and
    // next becomes 42.
    number = number * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  const int next = (number + 1) % 10000;
  char digits[12];
  std::snprintf(digits, sizeof digits, "%04d", next);
  std::array<char, kIdFileMax + 1> out = buf;
  // Only bytes the file already has are replaced, as the write below puts back exactly n bytes.
  for (int i = 0; i < 4 && i + 1 < n; ++i) out[static_cast<std::size_t>(i) + 1] = digits[i];
  if (n > 6) out[6] = 0;
  if (n > 7) out[7] = 0;
  if (ff_file_t* f = ff_fopen(path, u"w")) {
    ff_fwrite(out.data(), 1, static_cast<std::uint32_t>(n), f);
    ff_fclose(f);
  }
  printk("id_number = %d", next);
  char text[32] = "";
  const char first = buf[0];
  if (n < 6) {
    // The text shows the number as it was read, not the next one: "A0041" appears as "ID:A0041".
    std::snprintf(text, sizeof text, "ID:%c%04d", first, number);
    pref.b[kIdLetterByte] = 0;
  } else {
    const char c = buf[5];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // The preference and the display both get the letter in upper case: "A0041b" is shown as
      // "ID:A0041B".
      const char up = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
      std::snprintf(text, sizeof text, "ID:%c%04d%c", first, number, up);
      pref.b[kIdLetterByte] = static_cast<UB>(up);
      pref.b[kIdLetterByte + 1] = 0;
    }
  }
  show(34, 24, text);
}

bool card_present(UW slot) {
  scardmgr_status_t st{};
  return scardmgr_get_status(static_cast<INT>(slot), &st) >= 0 && st.present == 1;
}

// Writes the test file: the bytes written.
std::uint32_t write_zeros(ff_file_t* f) {
  static const std::array<UB, 4096> zeros{};
  std::uint32_t done = 0;
  while (done < kTestBytes) {
    const std::uint32_t n = ff_fwrite(zeros.data(), 1, zeros.size(), f);
    done += n;
    if (n < zeros.size()) break;
  }
  return done;
}

// Six numbers after the "time" keyword, each read as a decimal number parser
// reads it (leading non-digits skipped); false when a number is missing.
bool six_numbers(const char* p, std::array<long, 6>& v) {
  for (long& x : v) {
    while (*p && (*p < '0' || *p > '9')) ++p;
    if (!*p) return false;
    char* end = nullptr;
    x = std::strtol(p, &end, 10);
    p = end;
  }
  return true;
}

// month must be 1 to 12, since it indexes the table. 2024 and 2000 are leap years, 2100 is not.
long days_in_month(long year, long month) {
  static constexpr long kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The clock counts 31 bits of seconds from 1970: a later date would set it
// to a wrong time, so it is refused like any other out-of-range value.
bool clock_holds(const std::array<long, 6>& v) {
  constexpr std::array<long, 6> kLast{2038, 1, 19, 3, 14, 7};
  // The fields run from year down to second, so comparing them in order compares the dates.
  // 2038-01-19 03:14:07 still passes; one second later does not.
  return !std::lexicographical_compare(kLast.begin(), kLast.end(), v.begin(), v.end());
}

bool valid_time(const std::array<long, 6>& v) {
  // The month range has to be tested before days_in_month is called, which would otherwise read
  // outside its table. clock_holds comes first and sets the real upper limit, well before 2050.
  return clock_holds(v) && v[0] >= 2013 && v[0] <= 2050 && v[1] >= 1 && v[1] <= 12 && v[2] >= 1 && v[2] <= days_in_month(v[0], v[1]) &&
         v[3] >= 0 && v[3] <= 23 && v[4] >= 0 && v[4] <= 59 && v[5] >= 0 && v[5] <= 59;
}

bool in_recorder() { return app_cur_id == 16 || app_cur_id == 17 || app_cur_id == 20; }

bool nonempty(const char16_t* path) {
  ff_stat_t st{};
  return ff_stat(path, &st) >= 0 && st.size > 0;
}

// Copies a logo image into a new file through the buffer, piece by piece.
// A copy that stops short leaves no partial image behind: the start logo
// would show a broken picture instead of the ROM's.
void copy_logo(const char16_t* from, const char* from_shown, const char16_t* to, const char* to_shown, UB* buf) {
  ff_file_t* in = ff_fopen(from, u"r");
  if (in == nullptr) {
    printk("app_check_logo: open file failed: %s", from_shown);
    return;
  }
  ff_file_t* out = ff_fopen(to, u"w");
  if (out == nullptr) {
    ff_fclose(in);
    printk("app_check_logo: open file failed: %s", to_shown);
    return;
  }
  bool whole = true;
  for (;;) {
    const std::uint32_t n = ff_fread(buf, 1, kLogoPiece, in);
    if (n == 0) {
      whole = ff_feof(in) != 0;
      break;
    }
    const std::uint32_t w = ff_fwrite(buf, 1, n, out);
    if (w != n) {
      printk("fwrite failed: %d", static_cast<int>(w));
      whole = false;
      break;
    }
    printk("copied =%d", static_cast<int>(n));
    // A short piece is the end only when the file ends there.
    if (n < kLogoPiece) {
      whole = ff_feof(in) != 0;
      break;
    }
  }
  ff_fclose(in);
  // Closing can still fail after every write succeeded, so its result counts too. The file is
  // closed before it is removed.
  if (ff_fclose(out) < 0) whole = false;
  if (!whole) ff_remove(to);
}

}  // namespace

// Returns 0 when the card can be used, -1 when a card that is still present fails, and -2 when it
// is gone or its root cannot be set. Bit 0x04 of the slot state records a finished test, so later
// calls skip the writing while the bit stays set.
INT app_card_write_test(char letter) {
  const UW slot = static_cast<UW>(letter - 'A');
  UB* state = nullptr;
  app_card_slot_state(slot, &state, nullptr, nullptr);
  if (state && !(*state & 0x04)) {
    ff_dev_info_t info{};
    if (ff_getdev(letter, &info) < 0) {
      printk("drive is not valid");
      return card_present(slot) ? -1 : -2;
    }
    const auto path = app_drive_path(letter, ".zzz");
    ff_file_t* f = ff_fopen(path.data(), u"w");
    INT failed = 0;
    if (f == nullptr) {
      int src = 0, code = 0;
      ff_get_last_error(&src, &code);
      printk("fopen %s error, %d", "\\.zzz", code);
      if (!card_present(slot)) return -2;
    } else {
      const std::uint32_t n = write_zeros(f);
      if (n < kTestBytes) {
        printk("fwrite fail %d", static_cast<int>(n));
        const auto root = app_drive_path(letter, "");
        const INT free_k = AMP_sys_get_free_space(root.data());
        // Only a card too full for the file passes; an unreadable free space
        // is no proof of that.
        if (!card_present(slot)) failed = -2;
        else if (free_k < 0 || free_k >= kTestFreeK) failed = -1;
      }
      // The kit keeps written bytes in its cache: only the sync and the close
      // show that they reached the card.
      const int synced = ff_fsync(f);
      const int closed = ff_fclose(f);
      // An earlier failure keeps its code; sync and close errors count only when nothing has
      // failed yet.
      if (!failed && (synced < 0 || closed < 0)) {
        printk("fsync fail %d", synced < 0 ? synced : closed);
        failed = card_present(slot) ? -1 : -2;
      }
      // The test file is removed before the result is returned, so a failed test tries to clean up
      // as well.
      const int r = ff_remove(path.data());
      if (r < 0) printk("ffremove fail %d", r);
      if (failed) return failed;
      *state |= 0x04;
    }
  }
  // The root is set on every call that gets here, also when the test was skipped.
  const auto root = app_drive_path(letter, "");
  const int r = AMP_sys_cmd_82(root.data());
  if (r == -1 || r == -2) {
    printk("*************** Set root Fail **************");
    return -2;
  }
  return 0;
}

// Returns 0 in every case. Once opened, the file is deleted even when no line was valid, so it
// does not set the clock a second time. With several valid lines the last one wins.
INT app_load_time_file(void) {
  const auto path = app_drive_path('d', "sys\\time.txt");
  ff_stat_t st{};
  if (ff_stat(path.data(), &st) < 0 || st.size == 0) return 0;
  ff_file_t* f = ff_fopen(path.data(), u"r");
  if (f == nullptr) {
    printk("Open file error : %s", "d:\\sys\\time.txt");
    return 0;
  }
  // One byte more than the text so that it always ends in a 0.
  const std::uint32_t size = st.size < kTimeFileMax ? static_cast<std::uint32_t>(st.size) : kTimeFileMax;
  std::array<char, kTimeFileMax + 1> text{};
  const std::uint32_t n = ff_fread(text.data(), 1, size, f);
  if (n != size) printk("fread failed (%d)\n", static_cast<int>(n));
  text[n] = '\0';
  // Lines are cut in place by turning each newline into a 0; next is null after the last line,
  // which ends the loop.
  for (char* line = text.data(); line && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = '\0';
    std::array<long, 6> v{};
    // The length test makes sure there is text at line + 5, behind the keyword and one separator.
    if (std::strncmp(line, "time", 4) == 0 && std::strlen(line) > 5 && six_numbers(line + 5, v) && valid_time(v)) {
      printk("---time: %d-%d-%d--%d:%d:%d---", static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
             static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]));
      sys_tm tm{};
      tm.year = static_cast<std::int32_t>(v[0]);
      // sys_tm counts months from 0, so March is stored as 2, while the year is passed in full.
      tm.mon = static_cast<std::int32_t>(v[1] - 1);
      tm.mday = static_cast<std::int32_t>(v[2]);
      tm.hour = static_cast<std::int32_t>(v[3]);
      tm.min = static_cast<std::int32_t>(v[4]);
      tm.sec = static_cast<std::int32_t>(v[5]);
      sys_set_time(&tm);
    }
    line = next;
  }
  ff_fclose(f);
  ff_remove(path.data());
  return 0;
}

INT app_load_id_file(char letter) {
  if (app_cur_id != 16 && app_cur_id != 17 && app_cur_id != 20) return -1;
  const auto id_path = app_drive_path(letter, "sys\\ID.txt");
  std::array<char, kIdFileMax + 1> buf{};
  const int n = read_small(id_path.data(), "ID.txt", buf, kIdFileMax);
  if (n == -2) return -1;
  // A usable ID.txt ends the function here; the factory label and logo.txt are read only when it
  // gave no bytes. The first matching boot option decides how its content is understood.
  if (n > 0) {
    if (bootopt_has("3lapp", "dcf_type5")) {
      take_type5(buf, n, id_path.data());
    } else if (bootopt_has("3lapp", "dcf_type6") || bootopt_has("3lapp", "dcf_type8")) {
      const char* rest = take_until(buf.data(), '_', pref_f::id_text, 15);
      // rest continues behind the first '_': "CAM01_7" gives the ID text "CAM01" and the user ID
      // "7". With no '_' the user ID becomes empty.
      take_until(rest, '_', pref_f::user_id, 7);
      char text[40];
      std::snprintf(text, sizeof text, "ID1:%.15s ID2:%.7s", reinterpret_cast<const char*>(pref_bytes(&pref, pref_f::id_text)),
                    reinterpret_cast<const char*>(pref_bytes(&pref, pref_f::user_id)));
      show(472, 501, text);
    } else if (bootopt_has("3lapp", "dcf_type9")) {
      take_label(buf, n);
    }
    printk("user_id=%s", reinterpret_cast<const char*>(pref_bytes(&pref, pref_f::user_id)));
    pref_save();
    printk("Read %d bytes OK,%s", n, "ID.txt");
    ff_remove(id_path.data());
    const auto dir = app_drive_path(letter, "sys");
    ff_rmdir(dir.data());
    return 0;
  }
  const auto factory = app_drive_path(letter, "sys\\ID-factory.txt");
  const int m = read_small(factory.data(), "ID-factory.txt", buf, kIdFileMax);
  if (m > 0 && bootopt_has("3lapp", "dcf_type9")) {
    take_label(buf, m);
    pref_save();
  }
  const auto logo = app_drive_path(letter, "sys\\logo.txt");
  std::array<char, 2> one{};
  if (read_small(logo.data(), "logo.txt", one, 1) <= 0) {
    printk("no file_label file to modify");
    return -1;
  }
  // Only a digit changes the setting, '1' storing 1; with any other character the current value
  // stays. The return value of this path depends on logo.txt alone, not on the factory label.
  if (one[0] >= '0' && one[0] <= '9') pref_set(pref_f::dummy_logo_disable, one[0] - '0');
  printk("dummy_logo_disable=%d", static_cast<int>(pref_get(pref_f::dummy_logo_disable)));
  pref_save();
  return 0;
}

INT app_load_pw_file(char letter) {
  if (!in_recorder()) return -1;
  const auto path = app_drive_path(letter, "sys\\PW.txt");
  std::array<char, kIdFileMax + 1> buf{};
  const int n = read_small(path.data(), "PW.txt", buf, kIdFileMax);
  if (n == -1) printk("no file_label file to modify");
  if (n < 0) return -1;
  UB* pw = pref_bytes(&pref, pref_f::device_password);
  // Fills the whole field: a longer file is cut at its size, and a shorter one is padded with 0 so
  // that nothing of the former password remains.
  for (unsigned i = 0; i < pref_f::device_password.count; ++i) pw[i] = i < static_cast<unsigned>(n) ? static_cast<UB>(buf[i]) : 0;
  pref_save();
  show(472, 501, "PASSWORD SET OK");
  ff_remove(path.data());
  return 0;
}

INT app_check_cal_version_file(char letter) {
  if (!in_recorder()) return -1;
  const auto path = app_drive_path(letter, "cal\\ver.cal");
  if (!nonempty(path.data())) return -1;
  const app_info_t* cur = app_lookup(app_cur_id);
  // The switch is requested through the running app's own hook. The result is 0 as soon as the
  // version file has content, even if there is no hook to call.
  if (cur && cur->request) cur->request(kFactoryApp);
  return 0;
}

INT app_log_on_card(void) {
  // Asked first: the open answers -1 both for a log already open and for a
  // file it cannot open (no d:\MISC, no card).
  const bool was_open = printk_log_file_is_open() != 0;
  const int r = printk_open_log_file();
  if (r == 0) {
    printk("log on card OK");
    return 0;
  }
  if (r == -2) {
    printk("log on card failed, please enable log_on_card or printk_on_card");
    return -2;
  }
  printk(was_open ? "log on card failed, inited already" : "log on card failed, cannot open the log file");
  return -1;
}

// The argument is not used: images come from drive D and go to G. G is formatted only when
// on_logo.jpg has content, and off_logo.jpg is looked for only in that case. The result tells
// whether G holds a start logo at the end, including one from an earlier run.
INT app_check_logo(char) {
  const auto on = app_drive_path('D', "sys\\on_logo.jpg");
  if (nonempty(on.data())) {
    printk("Found!");
    // Formatting erases everything on G, including an earlier goodbye logo, so both images have to
    // be copied afterwards.
    ff_format('G', "");
    // A NAND drive's new volume is not mounted by its format.
    scardmgr_mount(SCM_SLOT_NAND2);
    ff_dev_info_t info{};
    printk(ff_getdev('G', &info) >= 0 ? "[LOGO] Target '%c' drive OK" : "[LOGO] Target '%c' drive error", 'G');
    // One buffer serves both copies and is given back after the second.
    void* block = app_pool_get(kLogoPiece);
    if (block == nullptr) {
      printk("app_check_logo: out of memory!\n");
    } else {
      auto* buf = static_cast<UB*>(block);
      const auto g_on = app_drive_path('G', "logo.jpg");
      copy_logo(on.data(), "D:\\sys\\on_logo.jpg", g_on.data(), "G:\\logo.jpg", buf);
      const auto off = app_drive_path('D', "sys\\off_logo.jpg");
      printk("Looking for %s...", "D:\\sys\\off_logo.jpg");
      if (nonempty(off.data())) {
        printk("Found!");
        const auto g_off = app_drive_path('G', "goodbye_logo.jpg");
        copy_logo(off.data(), "D:\\sys\\off_logo.jpg", g_off.data(), "G:\\goodbye_logo.jpg", buf);
      }
      app_pool_free(&block);
    }
  }
  const auto g_on = app_drive_path('G', "logo.jpg");
  const bool there = nonempty(g_on.data());
  printk(there ? "G on logo exist" : "No G on logo exist");
  return there ? 0 : -1;
}

INT app_load_sys_files(void) {
  const INT act = app_card_act();
  // No active card, or one still being decided: nothing to read.
  if (act < 1 || act > 26) return 0;
  // Card 1 is drive A, so card 4 gives 'D'.
  const char letter = static_cast<char>('A' - 1 + act);
  app_load_id_file(letter);
  app_load_pw_file(letter);
  app_check_cal_version_file(letter);
  app_check_logo(letter);
  return 0;
}

// Only the presence of ov.cal is checked, so an empty file passes too, unlike with nonempty.
INT app_check_cal_files(void) {
  const auto path = app_drive_path('d', "CAL\\ov.cal");
  ff_stat_t st{};
  if (ff_stat(path.data(), &st) < 0) {
    printk("NO ov.cal/mt.cal  EXISTS  in the D:\\CAL!!!");
    return -1;
  }
  return 0;
}
