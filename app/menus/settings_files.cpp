// The settings files: the four menu files that shape the desktop's pages
// and D:\sys\default.ini, which DEFAULT SETTING applies. A file is read
// whole into a pool block one byte longer than the file, so the terminator
// follows the data and a last line without its line feed keeps its last
// character.
#include "app/settings_files.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/menus.h"
#include "app/pref.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "sys/pending_app.h"
#include "sys/printk.h"

namespace {

// Turns the text of settings files into menu contents and preference values. At desktop load, four
// pages are bound to rows of setup_items, then a page's file is applied line by line: the first
// number after a key shows or hides its item, the following ones enable choices. For default
// settings, one file's lines are range-checked and written to a preference record, which is then
// saved. Both paths share the reader, the line splitter and the number parser. A page must be
// bound before its file is applied, since keys refer to positions in its full list.
constexpr UW kDefaultSettingDone = 0xfffe0f15u;
constexpr std::size_t kLineMax = 256;

// Item indexes in each page's full list (the order of its file's table).
constexpr menu_file_key_t kVideoKeys[] = {
    {"qual", 4, 4, 0, 2, 3},
    {"res", 3, 7, 1, 2, 6},
};
// After the key come the compared length, how many numbers are read, the item's position in the
// page, and the lowest and highest sum at which the choice flags are taken over.
constexpr menu_file_key_t kPhotoKeys[] = {
    {"qual", 4, 4, 0, 2, 3},
    {"size", 4, 7, 1, 2, 6},
    {"self", 4, 3, 2, 2, 2},
    {"cap", 3, 3, 3, 2, 2},
};
constexpr menu_file_key_t kSetupKeys[] = {
    {"tv", 2, 3, 0, 2, 2},    {"pw", 2, 5, 1, 2, 4},    {"time", 4, 1, 2, 0, 0}, {"vol", 3, 1, 3, 0, 0},
    {"def", 3, 1, 4, 0, 0},   {"fm", 2, 1, 5, 0, 0},    {"lang", 4, 22, 6, 0, 0}, {"bri", 3, 1, 7, 0, 0},
    {"disp", 4, 5, 8, 2, 4},  {"beep", 4, 4, 9, 2, 3},  {"ver", 3, 1, 10, 0, 0},
};
// "flick" is compared as "flic": its values begin right after the "k".
constexpr menu_file_key_t kEffectKeys[] = {
    {"flick", 4, 4, 0, 2, 3}, {"con", 3, 4, 1, 2, 3}, {"shar", 4, 4, 2, 2, 3}, {"iso", 3, 6, 3, 2, 5},
    {"wb", 2, 6, 4, 2, 5},    {"ev", 2, 14, 5, 2, 13}, {"mete", 4, 4, 6, 2, 3}, {"af", 2, 4, -1, 0, 0},
};

// Eleven slots fit the largest page, setup. desktop_bind_page writes these arrays through
// g_full_of and g_pages reads them, so both tables must name them in the same order.
std::array<ui_menu_item_t*, 11> g_full_video{}, g_full_photo{}, g_full_setup{}, g_full_effect{};

menu_file_page_t g_pages[MENU_FILE_PAGES] = {
    {u"d:\\sys\\mvideo.ini", kVideoKeys, 2, &desktop_page_list[0], 2, g_full_video.data(), 0},
    {u"d:\\sys\\mphoto.ini", kPhotoKeys, 4, &desktop_page_list[1], 4, g_full_photo.data(), 0},
    {u"d:\\sys\\msetup.ini", kSetupKeys, 11, &desktop_page_list[2], 11, g_full_setup.data(), 0},
    {u"d:\\sys\\mefffect.ini", kEffectKeys, 8, &desktop_page_list[3], 8, g_full_effect.data(), 0},
};
std::array<ui_menu_item_t**, MENU_FILE_PAGES> g_full_of{g_full_video.data(), g_full_photo.data(),
                                                       g_full_setup.data(), g_full_effect.data()};

// The lines of a text, each copied out terminated (a line longer than the
// buffer is cut: its key and first values are what count).
template <typename F>
void for_each_line(const char* text, F&& f) {
  for (const char* p = text; *p != 0;) {
    const char* end = std::strchr(p, '\n');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (n > 0) {
      std::array<char, kLineMax> line{};
      std::memcpy(line.data(), p, std::min(n, kLineMax - 1));
      f(line.data());
    }
    // Advances by the whole line, not by the part copied, so the tail of a cut line is not taken
    // for a new one.
    p += n;
    if (*p == '\n') ++p;
  }
}

// Integers read after the key's characters and the one character that
// follows them; a missing or unreadable number is 0.
template <std::size_t N>
void read_values(const char* line, std::size_t skip, std::array<long, N>& out, std::size_t count) {
  const char* p = line;
  for (std::size_t i = 0; i < skip && *p != 0; ++i) ++p;
  if (*p != 0) ++p;
  for (std::size_t i = 0; i < count && i < N; ++i) {
    char* end = nullptr;
    // Base 0 also accepts hexadecimal and octal. Numbers must be separated by white space: on a
    // comma strtol converts nothing and leaves end at p, so this value and the later ones become
    // 0. "qual 1 1 0 1" gives 1, 1, 0, 1.
    out[i] = std::strtol(p, &end, 0);
    p = end;
  }
}

bool starts_with(const char* line, const char* key, std::size_t n) { return std::strncmp(line, key, n) == 0; }

void log_value(const char* key, long v) { printk("%s:%d", key, static_cast<int>(v)); }

}  // namespace

ui_menu_list_t desktop_page_list[MENU_FILE_PAGES] = {};

// Copies the item pointers, not the items, so the items must outlive the page. Binding shows the
// full list again, and a count of 0 leaves the page for load_desktop_setting to fill.
INT desktop_bind_page(UW page, ui_menu_item_t* const* items, UW count) {
  if (page >= MENU_FILE_PAGES || (count != 0 && items == nullptr) || count > g_pages[page].capacity) return -1;
  menu_file_page_t& p = g_pages[page];
  for (UW i = 0; i < count; ++i) g_full_of[page][i] = items[i];
  p.full_count = count;
  p.list->count = count;
  for (UW i = 0; i < UI_MENU_MAX_ITEMS; ++i) p.list->items[i] = i < count ? items[i] : nullptr;
  return 0;
}

const menu_file_page_t* desktop_menu_file_page(UW page) { return page < MENU_FILE_PAGES ? &g_pages[page] : nullptr; }

// On success returns the byte count and hands the caller a pool block to release with
// app_pool_free. On failure the result is negative and *out stays null; an empty file counts as a
// failure.
INT settings_file_read(const char16_t* path, char** out) {
  *out = nullptr;
  ff_stat_t st{};
  if (ff_stat(path, &st) < 0 || st.size == 0) return -1;
  // Settings files are small: a larger one is not read whole.
  if (st.size > 0x100000u) return -1;
  const UW size = static_cast<UW>(st.size);
  void* block = app_pool_get(size + 1);
  if (block == nullptr) return -1;
  char* buf = static_cast<char*>(block);
  ff_file_t* f = ff_fopen(path, u"r");
  if (f == nullptr) {
    app_pool_free(&block);
    return -1;
  }
  const std::uint32_t got = ff_fread(buf, 1, size, f);
  ff_fclose(f);
  if (got != size) {
    printk("fread failed (%d)\n", static_cast<int>(got));
    app_pool_free(&block);
    // A short read returns minus the bytes that arrived, 40 of 100 giving -40. With none that
    // would be 0, which callers take for success, hence the -1.
    return got == 0 ? -1 : -static_cast<INT>(got);
  }
  buf[size] = 0;
  *out = buf;
  return static_cast<INT>(size);
}

INT menu_file_apply(const char* text, const menu_file_page_t* page) {
  if (text == nullptr || page == nullptr) return 0;
  std::array<bool, 11> shown{};
  shown.fill(true);
  for_each_line(text, [&](const char* line) {
    for (UW k = 0; k < page->key_count; ++k) {
      const menu_file_key_t& key = page->keys[k];
      if (!starts_with(line, key.key, key.compare_len)) continue;
      std::array<long, 22> v{};
      read_values(line, key.compare_len, v, key.values);
      // A negative item, as af has, means the line is recognised but drives nothing; the second
      // test covers a page bound with fewer items than its table names.
      if (key.item >= 0 && static_cast<UW>(key.item) < page->full_count) {
        ui_menu_item_t* item = page->full[key.item];
        shown[static_cast<std::size_t>(key.item)] = v[0] != 0;
        long sum = 0;
        for (UW i = 0; i < key.values; ++i) sum += v[i];
        // The sum includes the show flag. For qual, "1 1 0 1" sums to 3 and sets the flags to 1,
        // 0, 1, while "1 1 1 1" sums to 4, above the limit, and leaves them alone. Keys with one
        // number are kept out because their entries may be a range, as for vol.
        if (item != nullptr && key.values > 1 && sum >= key.s_min && sum <= key.s_max && item->entries != nullptr) {
          // The choices' enabled flags are the items' writable data.
          auto* entries = static_cast<ui_list_entry_t*>(const_cast<void*>(item->entries));
          // Both limits count: disp brings four flags for the two stamp choices, while res brings
          // six for ten resolutions and leaves the last four unchanged.
          for (UW i = 0; i + 1 < key.values && i < item->count; ++i) entries[i].enabled = v[i + 1] != 0 ? 1 : 0;
        }
      }
      break;
    }
  });
  ui_menu_list_t* list = page->list;
  UW n = 0;
  for (UW i = 0; i < page->full_count; ++i)
    if (shown[i]) list->items[n++] = page->full[i];
  // With everything hidden the page would be empty, so the full list is shown instead.
  if (n == 0)
    for (; n < page->full_count; ++n) list->items[n] = page->full[n];
  list->count = n;
  for (UW i = n; i < page->capacity && i < static_cast<UW>(UI_MENU_MAX_ITEMS); ++i) list->items[i] = nullptr;
  return 0;
}

// The setup items each page's file decides, in its table's order.
static constexpr UB kVideoItems[] = {4, 5};
static constexpr UB kPhotoItems[] = {0, 1, 2, 3};
static constexpr UB kSetupItems[] = {6, 7, 10, 11, 13, 14, 15, 16, 17, 18, 23};
// The numbers are rows of setup_items, placed to match the item column of the key table: wb has
// item 4, and entry 4 here is 29, the white balance row.
static constexpr UB kEffectItems[] = {24, 25, 26, 27, 29, 30, 31};

static void bind_setup_items(UW page, const UB* index, UW count) {
  std::array<ui_menu_item_t*, 11> items{};
  for (UW i = 0; i < count; ++i) items[i] = &setup_items[index[i]];
  desktop_bind_page(page, items.data(), count);
}

// A file that cannot be read leaves its page as bound and the loop goes on; the result is 0 either
// way.
INT load_desktop_setting(void) {
  printk("here is load_desktop_setting");
  // Pages nobody bound take the setup items.
  if (g_pages[0].full_count == 0) bind_setup_items(0, kVideoItems, 2);
  if (g_pages[1].full_count == 0) bind_setup_items(1, kPhotoItems, 4);
  if (g_pages[2].full_count == 0) bind_setup_items(2, kSetupItems, 11);
  if (g_pages[3].full_count == 0) bind_setup_items(3, kEffectItems, 7);
  for (const menu_file_page_t& page : g_pages) {
    char* text = nullptr;
    if (page.full_count == 0 || settings_file_read(page.path, &text) < 0) continue;
    menu_file_apply(text, &page);
    void* block = text;
    app_pool_free(&block);
  }
  return 0;
}

// Changes the record without saving it. The first matching name takes the line, and a number that
// cannot be read counts as 0, which is in range and therefore applied.
INT app_default_ini_apply(const char* text, pref_record_t* r) {
  if (text == nullptr || r == nullptr) return -1;
  printk("start load default setting...");
  struct Key {
    const char* name;
    // Highest number accepted, the lowest being 0. off_time, iso and wb index their tables with it
    // unchecked, so it must stay below the table's length.
    long max;
    void (*apply)(pref_record_t* r, long v);
  };
  // For several keys the number is a row position in the matching menu, not the stored value:
  // photo_size 0 stores 4, iso 1 stores 2, beep 0 stores 1.
  static constexpr Key kKeys[] = {
      {"lang", 9, [](pref_record_t* r, long v) { pref_set(r, pref_f::language, v); }},
      {"tv_type", 1, [](pref_record_t* r, long v) { pref_set(r, pref_f::tv_type, v); }},
      {"off_time", 3, [](pref_record_t* r, long v) {
         static constexpr W kOff[] = {0, 2, 4, 12};
         pref_set(r, pref_f::auto_off, kOff[v]);
       }},
      {"vol", 63, [](pref_record_t* r, long v) { pref_set(r, pref_f::volume, v); }},
      {"bri", 14, [](pref_record_t* r, long v) { pref_set(r, pref_f::lcd_brightness, v); }},
      {"stamp", 1, [](pref_record_t* r, long v) { pref_set(r, pref_f::stamp, v == 1 ? 3 : 0); }},
      {"beep", 1, [](pref_record_t* r, long v) { pref_set(r, pref_f::beep, v == 0 ? 1 : 0); }},
      {"video_qual", 2, [](pref_record_t* r, long v) { pref_set(r, pref_f::video_quality, v); }},
      {"video_res", 5, [](pref_record_t* r, long v) {
         // max admits 0 to 5, but the resolution menu may hold fewer entries at run time; a
         // position past its end changes nothing.
         if (static_cast<UW>(v) >= app_res_menu.video_count) return;
         pref_set(r, pref_f::mres, static_cast<W>(app_res_menu.video[v].mode));
         pref_set(r, pref_f::video_system, v & 1);
       }},
      {"photo_qual", 2, [](pref_record_t* r, long v) { pref_set(r, pref_f::photo_quality, v); }},
      {"photo_size", 3, [](pref_record_t* r, long v) { pref_set(r, pref_f::photo_size, 4 - v); }},
      {"photo_self", 1, [](pref_record_t* r, long v) { pref_set(r, pref_f::self_timer, v == 1 ? 2 : 0); }},
      {"photo_num", 1, [](pref_record_t* r, long v) { pref_set(r, pref_f::continuous, v); }},
      {"flick", 2, [](pref_record_t* r, long v) { pref_set(r, pref_f::flicker, v); }},
      {"contrast", 2, [](pref_record_t* r, long v) { pref_set(r, pref_f::contrast, v); }},
      {"sharpness", 2, [](pref_record_t* r, long v) { pref_set(r, pref_f::sharpness, v); }},
      {"iso", 3, [](pref_record_t* r, long v) {
         static constexpr W kIso[] = {0, 2, 3, 4};
         pref_set(r, pref_f::iso, kIso[v]);
       }},
      {"wb", 4, [](pref_record_t* r, long v) {
         static constexpr W kWb[] = {0, 2, 3, 13, 4};
         pref_set(r, pref_f::white_balance, kWb[v]);
       }},
      {"ae_bias", 12, [](pref_record_t* r, long v) { pref_set(r, pref_f::ae_bias, v); }},
      {"meter_mode", 2, [](pref_record_t* r, long v) { pref_set(r, pref_f::meter_mode, v); }},
  };
  for_each_line(text, [&](const char* line) {
    for (const Key& k : kKeys) {
      const std::size_t n = std::strlen(k.name);
      if (!starts_with(line, k.name, n)) continue;
      std::array<long, 1> v{};
      read_values(line, n, v, 1);
      if (std::strcmp(k.name, "lang") == 0) printk("language:%d", static_cast<int>(v[0]));
      // Out of range: the line is ignored.
      if (v[0] >= 0 && v[0] <= k.max) k.apply(r, v[0]);
      if (std::strcmp(k.name, "video_qual") == 0) log_value(k.name, pref_get(r, pref_f::video_quality));
      else if (std::strcmp(k.name, "video_res") == 0) log_value(k.name, pref_get(r, pref_f::mres));
      else if (std::strcmp(k.name, "lang") != 0) log_value(k.name, v[0]);
      break;
    }
  });
  printk("Done");
  return 0;
}

INT app_load_default_ini(pref_record_t* r) {
  static constexpr char16_t kPath[] = u"D:\\sys\\default.ini";
  printk("Looking for %s...", "D:\\sys\\default.ini");
  char* text = nullptr;
  const INT got = settings_file_read(kPath, &text);
  if (got < 0) return got;
  printk("Found");
  app_default_ini_apply(text, r);
  void* block = text;
  app_pool_free(&block);
  return 0;
}

INT app_default_setting_apply(const char* label) {
  // The device's ID and P/N text survive whatever the file or the default
  // record holds.
  std::array<UB, 8> id{};
  std::array<UB, 16> pn{};
  std::memcpy(id.data(), pref_bytes(&pref, pref_f::user_id), id.size());
  std::memcpy(pn.data(), pref_bytes(&pref, pref_f::id_text), pn.size());
  const INT r = app_load_default_ini(&pref);
  printk("%s%d", label, static_cast<int>(r));
  // 1 means the file could not be applied, 0 that it was. default_init later reads this field as
  // the row's current selection.
  pref_set(pref_f::default_reset, r != 0 ? 1 : 0);
  // Put back before pref_save, so that the saved record carries the device's own ID and P/N as
  // well.
  std::memcpy(pref_bytes(&pref, pref_f::user_id), id.data(), id.size());
  std::memcpy(pref_bytes(&pref, pref_f::id_text), pn.data(), pn.size());
  pref_save();
  hmi_send_msg(kDefaultSettingDone);
  return r;
}
