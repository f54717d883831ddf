// The OV2710 image sensor's registry operations: its modes and rates as the
// applications' menus show them.
#include <array>
#include <cstring>

#include "sys/clk.h"
#include "sys/extdev.h"
#include "sys/pending.h"
#include "sys/pending_app.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

// Divides the two menu sets. The test is strictly greater, so a core running at exactly 162 MHz
// still gets the shorter lists.
constexpr UW kFastCore = 162000000u;

// One row of the tables below. The mode number is the index, so rows must not be reordered or
// dropped, not even those of modes that ov2710_mode_info refuses.
struct ModeInfo {
  UW one, width, height, aspect, rate;
};
// {1, width, height, aspect (2 16:9, 1 4:3), rate code} for modes 0-25.
constexpr std::array<ModeInfo, 26> kNtsc = {{
    {1, 0, 0, 2, 60},       {1, 1920, 1080, 2, 3}, {1, 1920, 1080, 2, 1}, {1, 1920, 1080, 2, 0},
    {1, 1440, 1080, 2, 3},  {1, 1440, 1080, 2, 1}, {1, 1440, 1080, 2, 0}, {1, 1280, 720, 2, 3},
    {1, 1280, 720, 2, 1},   {1, 720, 480, 2, 3},   {1, 720, 480, 1, 1},   {1, 352, 240, 1, 1},
    {1, 848, 480, 2, 3},    {1, 848, 480, 2, 1},   {1, 640, 480, 1, 1},   {1, 320, 240, 1, 1},
    {1, 1920, 1080, 2, 3},  {1, 1920, 1080, 2, 0}, {1, 1440, 1080, 2, 3}, {1, 1440, 1080, 2, 0},
    {1, 1280, 720, 2, 3},   {1, 720, 480, 1, 3},   {1, 720, 480, 1, 0},   {1, 352, 240, 1, 1},
    {1, 352, 240, 1, 0},    {1, 320, 240, 1, 120},
}};
// Must stay in step with kNtsc row for row, since ov2710_mode_info uses the same index for both:
// mode 9 is 720x480 there and 720x576 here.
constexpr std::array<ModeInfo, 26> kPal = {{
    {1, 0, 0, 2, 50},        {1, 1920, 1080, 2, 50}, {1, 1920, 1080, 2, 25}, {1, 1920, 1080, 2, 153},
    {1, 1440, 1080, 2, 50},  {1, 1440, 1080, 2, 25}, {1, 1440, 1080, 2, 153}, {1, 1280, 720, 2, 50},
    {1, 1280, 720, 2, 25},   {1, 720, 576, 2, 50},   {1, 720, 576, 1, 25},   {1, 352, 288, 1, 25},
    {1, 848, 480, 2, 50},    {1, 848, 480, 2, 25},   {1, 640, 480, 1, 25},   {1, 320, 240, 1, 25},
    {1, 1920, 1080, 2, 50},  {1, 1920, 1080, 2, 153}, {1, 1440, 1080, 2, 50}, {1, 1440, 1080, 2, 153},
    {1, 1280, 720, 2, 50},   {1, 720, 576, 1, 50},   {1, 720, 576, 1, 153},  {1, 352, 288, 1, 25},
    {1, 352, 240, 1, 0},     {1, 320, 240, 1, 120},
}};

// {kind, width, height, aspect, rate} of the four modes operation 4 gives.
constexpr std::array<UW, 20> kModeRecords = {2, 1280, 720,  2, 30, 2, 1920, 1080, 2, 30,
                                             2, 2304, 1296, 2, 30, 2, 2560, 1440, 2, 30};

constexpr std::array<app_menu_pair, 9> kFastVideo = {
    {{546, 2}, {547, 2}, {550, 7}, {551, 7}, {552, 8}, {553, 8}, {554, 12}, {555, 12}, {561, 25}}};
// Pairs a string id with a mode number: 162 goes with mode 25, whose row is 320x240 at rate 120,
// and text 162 in kSlowNtsc and kSlowPal says the same. An id changed here needs the same change
// in those two tables.
constexpr std::array<app_menu_pair, 6> kSlowVideo = {{{157, 8}, {158, 12}, {159, 13}, {160, 14}, {161, 15}, {162, 25}}};
// Runs parallel to the photo entries: ov2710_init_modes sets value i beside the pair {388 + i, i +
// 1}, so entry 2 holds {390, 3} and the value 20.
constexpr std::array<UW, 4> kPhotoValues = {2, 15, 20, 24};

struct Text {
  UW id;
  const char* text;
};
constexpr std::array<Text, 9> kFastNtsc = {{{157, "1920x1080 30p 16:9"},
                                            {158, "1440x1080 30p 16:9"},
                                            {159, "1280x720 60p 16:9"},
                                            {160, "1280x720 30p 16:9"},
                                            {161, "848x480 60p 16:9"},
                                            {162, "848x480 30p 16:9"},
                                            {163, "640x480 30p 4:3"},
                                            {164, "320x240 30p 4:3"},
                                            {165, "320x240 120p 4:3"}}};
constexpr std::array<Text, 9> kFastPal = {{{157, "1920x1080 25p 16:9"},
                                           {158, "1440x1080 25p 16:9"},
                                           {159, "1280x720 50p 16:9"},
                                           {160, "1280x720 25p 16:9"},
                                           {161, "848x480 50p 16:9"},
                                           {162, "848x480 25p 16:9"},
                                           {163, "640x480 25p 4:3"},
                                           {164, "320x240 25p 4:3"},
                                           {165, "320x240 120p 4:3"}}};
constexpr std::array<Text, 6> kSlowNtsc = {{{157, "1280x720 30p 16:9"},
                                            {158, "848x480 60p 16:9"},
                                            {159, "848x480 30p 16:9"},
                                            {160, "640x480 30p 4:3"},
                                            {161, "320x240 30p 4:3"},
                                            {162, "320x240 120p 4:3"}}};
constexpr std::array<Text, 6> kSlowPal = {{{157, "1280x720 25p 16:9"},
                                           {158, "848x480 50p 16:9"},
                                           {159, "848x480 25p 16:9"},
                                           {160, "640x480 25p 4:3"},
                                           {161, "320x240 25p 4:3"},
                                           {162, "320x240 120p 4:3"}}};
// The ids have to match the 388 to 391 that ov2710_init_modes gives the photo entries. These texts
// depend on neither the clock nor the video standard.
constexpr std::array<Text, 4> kPhotoTexts = {{{388, "0.9M (1280x720 16:9)"},
                                              {389, "2.0M (1920x1080 16:9)"},
                                              {390, "2.9M (2304x1296 16:9)"},
                                              {391, "3.5M (2560x1440 16:9)"}}};

// The default updater: it notes the table and id as pending and drops the text, so the menu code
// can run before a real updater is installed.
int note_string(VP_INT table, VP_INT id, const char16_t*) {
  pending_note("AMP_gobj_update_string", table, id);
  return 0;
}

// Never null, because extdev_set_string_updater turns null into note_string; put_texts relies on
// this and calls it unchecked.
extdev_string_fn g_update_string = note_string;
UB g_byte_setting = 0;
extdev_sensor_extra_fn g_extra_hook = nullptr;

// Widens each text to 16-bit characters and hands it to the updater. The buffer lives for one pass
// of the loop, so an updater that needs the text later has to copy it.
template <std::size_t N>
void put_texts(const std::array<Text, N>& texts) {
  for (const Text& t : texts) {
    std::array<char16_t, 32> wide{};
    // The bound leaves the last of the 32 elements zero, so a text is cut at 31 characters and
    // stays terminated. The cast through unsigned char keeps a byte above 0x7f from being
    // sign-extended.
    for (std::size_t i = 0; t.text[i] != '\0' && i + 1 < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(static_cast<unsigned char>(t.text[i]));
    g_update_string(app_pref.osd_layer, static_cast<VP_INT>(t.id), wide.data());
  }
}

// Builds the resolution menu for the present core clock: nine video entries above kFastCore, six
// otherwise, then four photo entries.
int ov2710_init_modes() {
  app_status.word27 = 27;
  app_status.flag = 1;
  bool fast = get_core_freq() > kFastCore;
  // The count is also the write index, so without this a second run would append to the old list.
  // Entries past the new count keep their old contents, so readers must stop at the count.
  app_res_menu.video_count = 0;
  if (fast) {
    app_status.video_mode = 0x2001184u;
    for (const app_menu_pair& p : kFastVideo) app_res_menu.video[app_res_menu.video_count++] = p;
  } else {
    app_status.video_mode = 0x200f100u;
    for (const app_menu_pair& p : kSlowVideo) app_res_menu.video[app_res_menu.video_count++] = p;
  }
  app_status.mode_count = static_cast<UB>(app_res_menu.video_count);
  app_status.word30 = 30;
  for (UW i = 0; i < 4; ++i) {
    app_res_menu.photo[i] = {388 + i, i + 1};
    app_res_menu.photo_value[i] = kPhotoValues[i];
  }
  app_res_menu.photo_count = 4;
  return 0;
}

// The sensor has nothing to report on a query.
int ov2710_query() { return 0; }

// Needs room for 8 bytes at out and leaves bytes 2 and 3 as the caller had them. It returns 0 in
// every case, so an unsupported mode shows only as the message and an untouched out.
int ov2710_mode_info(int mode, UB* out) {
  // This also keeps the index inside the 26 rows of the tables.
  if (!((mode >= 1 && mode <= 15) || mode == 25)) {
    printk("Sensor ov2710 doesn't support this resolution");
    return 0;
  }
  if (out == nullptr) return 0;
  const auto& table = app_pref.video_standard ? kPal : kNtsc;
  // Modes 2 and 5 report the aspect and rate of mode 1.
  const ModeInfo& m = table[static_cast<std::size_t>(mode == 2 || mode == 5 ? 1 : mode)];
  // Uses the mode as asked for, not the row chosen above: mode 5 takes this byte from
  // rec_size_settings[5] but its rate and aspect from row 1.
  out[0] = static_cast<UB>(rec_size_settings[mode] & 0xffu);
  out[1] = static_cast<UB>(m.rate);
  // Stores the aspect lowest byte first whatever the CPU's byte order: 2 becomes 2, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<UB>(m.aspect >> (8 * i));
  return 0;
}

// Points at constant static storage, so there is nothing to free. No end mark follows the 20
// words; the caller has to know there are four records of five.
const UW* ov2710_mode_records() { return kModeRecords.data(); }

// Reads the clock and the standard anew instead of remembering them from ov2710_init_modes, so it
// has to run again after either changes for the texts to follow.
int ov2710_set_menu_strings() {
  bool fast = get_core_freq() > kFastCore;
  bool pal = app_pref.video_standard != 0;
  if (fast) {
    if (pal) put_texts(kFastPal);
    else put_texts(kFastNtsc);
  } else {
    if (pal) put_texts(kSlowPal);
    else put_texts(kSlowNtsc);
  }
  put_texts(kPhotoTexts);
  return 0;
}

int ov2710_rate_level(int mode) {
  int level = -1;
  switch (mode) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 18: level = 27; break;
    case 7: case 8: case 11: case 15: level = 20; break;
    case 9: case 10: case 12: case 13: case 14: case 19: level = 12; break;
    // Other modes leave the stored level alone and return it, so the answer depends on the last
    // listed mode: 18 and then 16 gives 27 both times.
    default: return app_status.rate_level;
  }
  app_status.rate_level = static_cast<UB>(level);
  return level;
}

// Keeps the low byte but passes the whole value to the hook: 0x1ff is stored as 0xff while the
// hook gets 511.
int ov2710_op7(int value) {
  g_byte_setting = static_cast<UB>(value);
  if (g_extra_hook != nullptr) g_extra_hook(value);
  return 0;
}

}  // namespace

// Besides this driver's own variables it clears the shared status, menu, size settings and
// preferences, so values put there by other code are lost too.
void hw::ov2710_reset() {
  g_update_string = note_string;
  g_byte_setting = 0;
  g_extra_hook = nullptr;
  app_status = app_sensor_status{};
  app_res_menu = app_resolution_menu{};
  std::memset(rec_size_settings, 0, sizeof rec_size_settings);
  app_pref = app_pref_sensor{};
}

void extdev_set_string_updater(extdev_string_fn fn) { g_update_string = fn ? fn : note_string; }
UB ov2710_get_byte_setting(void) { return g_byte_setting; }
// Null removes the hook; ov2710_op7 tests for that before calling.
void extdev_set_sensor_extra_hook(extdev_sensor_extra_fn fn) { g_extra_hook = fn; }

int ov2710_register(void) {
  sensor_dev rec{};
  const char* name = "ov2710";
  // Copies no terminator; the zeroed record already supplies it.
  for (std::size_t i = 0; name[i] != '\0'; ++i) rec.name[i] = static_cast<UH>(name[i]);
  rec.init_modes = ov2710_init_modes;
  rec.query = ov2710_query;
  rec.mode_info = ov2710_mode_info;
  rec.const_info = ov2710_mode_records;
  rec.mode_names = ov2710_set_menu_strings;
  // The level function sits in the slot called stamp_size, so that is the name callers reach it
  // by.
  rec.stamp_size = ov2710_rate_level;
  rec.set_value = ov2710_op7;
  return sensor_dev_register(&rec);
}

void sensor_dev_board_init(void) { ov2710_register(); }

int ov2710_select(UW* selection, UW* mask) {
  app_menu_sel_normalize(selection, mask);
  return 0;
}
