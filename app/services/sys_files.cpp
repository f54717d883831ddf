#include "app/sys_files.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "app/card.h"
#include "mw/amp.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/printk.h"
#include "sys/rtc.h"

namespace {

constexpr std::uint32_t kTestBytes = 131072;
constexpr INT kTestFreeK = 128;
constexpr std::uint32_t kTimeFileMax = 4096;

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

bool valid_time(const std::array<long, 6>& v) {
  return v[0] >= 2013 && v[0] <= 2050 && v[1] >= 1 && v[1] <= 12 && v[2] >= 1 && v[2] <= 31 && v[3] >= 0 &&
         v[3] <= 23 && v[4] >= 0 && v[4] <= 59 && v[5] >= 0 && v[5] <= 59;
}

}  // namespace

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
        if (!card_present(slot)) failed = -2;
        else if (AMP_sys_get_free_space(root.data()) >= kTestFreeK) failed = -1;
      }
      ff_fclose(f);
      const int r = ff_remove(path.data());
      if (r < 0) printk("ffremove fail %d", r);
      if (failed) return failed;
      *state |= 0x04;
    }
  }
  const auto root = app_drive_path(letter, "");
  const int r = AMP_sys_cmd_82(root.data());
  if (r == -1 || r == -2) {
    printk("*************** Set root Fail **************");
    return -2;
  }
  return 0;
}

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
  for (char* line = text.data(); line && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = '\0';
    std::array<long, 6> v{};
    if (std::strncmp(line, "time", 4) == 0 && std::strlen(line) > 5 && six_numbers(line + 5, v) && valid_time(v)) {
      printk("---time: %d-%d-%d--%d:%d:%d---", static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
             static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]));
      sys_tm tm{};
      tm.year = static_cast<std::int32_t>(v[0]);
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
