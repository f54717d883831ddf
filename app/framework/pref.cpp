// The preference record: its default image, field access, and its load and
// save on the object store.
#include "app/pref.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "app/sys_status.h"
#include "storage/nvd.h"
#include "sys/printk.h"
#include "sys/start.h"

pref_record_t pref{};
sys_status_t sys_status{};

namespace {

// Six upper-case letters, the label of the default record.
constexpr const char kDefaultLabel[] = "LUMORA";

// Goes through pref_set, so the defaults are encoded by the same rules that pref_get decodes with.
void put(pref_record_t& r, pref_field f, W v) { pref_set(&r, f, v); }
// The running index goes to pref_set, which drops values past the field's count; a shorter list
// leaves the remaining elements at zero.
void put_list(pref_record_t& r, pref_field f, std::initializer_list<W> vs) {
  unsigned i = 0;
  for (W v : vs) pref_set(&r, f, v, i++);
}
// Copies no terminator. A short text ends at the zeros already in the record, but one that fills
// the field has no end mark, so a reader must go by the field's length.
void put_text(pref_record_t& r, pref_field f, const char* s) {
  std::size_t n = std::strlen(s);
  std::memcpy(pref_bytes(&r, f), s, n < f.count ? n : f.count);
}

// Numeric fields whose default is not 0.
constexpr std::pair<pref_field, W> kNumbers[] = {
      {pref_f::version, 0x0203},
      {pref_f::language, 7},
      {pref_f::mres, 2},
      {pref_f::rc_mode, 1},
      {pref_f::rc_bitrate_100k, 150},
      {pref_f::gop_mode, 1},
      {pref_f::flicker, 2},
      {pref_f::meter_mode, 2},
      {pref_f::volume, 2},
      {pref_f::photo_size, 3},
      {pref_f::auto_off, 12},
      {pref_f::dc_power, 1},
      {pref_f::gps_osd, 11},
      {pref_f::lcd_brightness, 61},
      {pref_f::lcd_level_2, 32},
      {pref_f::lcd_level_3, 125},
      {pref_f::dmf_cfg_flag, 1},
      {pref_f::stamp, 3},
      {pref_f::ae_bias, 6},
      {pref_f::mres_alt, 2},
      {pref_f::beep, 1},
      {pref_f::audio_out_level, 7},
      {pref_f::mic_volume, 7},
      {pref_f::rec_overwrite, 1},
      {pref_f::led_setting_5, 1},
      {pref_f::split_time, 5},
      {pref_f::rotation_lock, 1},
      {pref_f::skip_power_key, 1},
      {pref_f::rec_trigger_mode, 15},
      {pref_f::led_setting_7, 1},
      {pref_f::kept_word, 0x77887788},
      {pref_f::time_zone, 4},
      {pref_f::night_auto_scene, 1},
      {pref_f::night_ae_level, 16},
      {pref_f::playback_key_enable, 1},
      {pref_f::protect_mark_g, 1},
      {pref_f::locked_files_limit, 30},
      {pref_f::wait_time, 60},
      {pref_f::force_rec_off_action, 1},
      {pref_f::force_rec_ticks, 30},
      {pref_f::osd_auto_hide, 30},
      {pref_f::storage_select, 1},
      {pref_f::gps_power, 1},
      {pref_f::gps_signal_osd, 1},
      {pref_f::string_logo, 2},
      {pref_f::stamp_speed_off_limit, 120},
      {pref_f::dummy_logo_disable, 1},
      {pref_f::car_alert_flags, 2},
      {pref_f::wdr_on, 1},
};

// The built-in default record.
const pref_record_t kDefault = [] {
  pref_record_t d{};
  pref_record_t& r = d;
  r.b[7] = 1;
  r.b[92] = 1;
  put(r, pref_f::start_logo, 255);
  for (const auto& [f, v] : kNumbers) put(r, f, v);
  put_list(r, pref_f::rc_params, {50, 50, 50, 96, 50});
  put_list(r, pref_f::gop_values, {4, 32, 128});
  put_list(r, pref_f::loop_filter_tuning, {0, 0, 2});
  put_list(r, pref_f::mctf_tuning, {64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0});
  put_text(r, pref_f::user_id, " ");
  put_text(r, pref_f::id_text, "PN0000002");
  put_text(r, pref_f::device_password, "90817263");
  for (unsigned i = 0; kDefaultLabel[i]; ++i) pref_set(&r, pref_f::label, static_cast<UB>(kDefaultLabel[i]), i);
  return d;
}();

// The default record of this start: pref_load writes the version and the
// kept fields into it before saving it.
pref_record_t g_default = kDefault;

void write_version(pref_record_t& r, UH v) { pref_set(&r, pref_f::version, v); }

// Copies a kept area from the loaded record when its first character is set.
void keep_if_set(const pref_record_t& from, UH off, UH len, bool wide = false) {
  // A wide character counts as set when either of its two bytes is non-zero, so one whose low byte
  // is 0 is still kept.
  const bool set = wide ? (from.b[off] | from.b[off + 1]) != 0 : from.b[off] != 0;
  if (set) std::memcpy(g_default.b + off, from.b + off, len);
}

}  // namespace

// Reads one element. A null record or an index past the count gives 0, which a caller can't tell
// from a stored 0.
W pref_get(const pref_record_t* r, pref_field f, unsigned i) {
  if (r == nullptr || i >= f.count) return 0;
  const UB* p = r->b + f.off + i * f.width;
  // Big-endian fields are taken as two bytes whatever f.width says: 02 03 reads as 0x0203, or 515.
  if (f.kind == PREF_BE) return static_cast<W>(p[0] << 8 | p[1]);
  UW v = 0;
  // Built byte by byte, low byte first, so neither the CPU's byte order nor the alignment of the
  // offset matters.
  for (unsigned k = 0; k < f.width; ++k) v |= static_cast<UW>(p[k]) << (8 * k);
  if (f.kind == PREF_S && f.width < 4) {
    // Sign extension for fields under four bytes. One byte 0xFE: 0xFE ^ 0x80 is 0x7E, and taking
    // away 0x80 gives 0xFFFFFFFE, which is -2.
    const UW sign = 1u << (8 * f.width - 1);
    v = (v ^ sign) - sign;
  }
  return static_cast<W>(v);
}

// The inverse of pref_get, with the same bounds. Values are cut to the field's width without a
// report: 300 in a one-byte field is stored as 0x2C and reads back as 44.
void pref_set(pref_record_t* r, pref_field f, W v, unsigned i) {
  if (r == nullptr || i >= f.count) return;
  UB* p = r->b + f.off + i * f.width;
  const UW u = static_cast<UW>(v);
  if (f.kind == PREF_BE) {
    p[0] = static_cast<UB>(u >> 8);
    p[1] = static_cast<UB>(u);
    return;
  }
  for (unsigned k = 0; k < f.width; ++k) p[k] = static_cast<UB>(u >> (8 * k));
}

// Packs characters 1 to 4 of the code, skipping character 0, into one hex digit each. "V203" has
// no character 4, so 0 stands in and the result is 0x2030; a null code gives 0.
UH pref_version_of(const char* release_code) {
  UH v = 0;
  for (unsigned k = 1; k <= 4; ++k) {
    const char c = release_code && std::strlen(release_code) > k ? release_code[k] : '0';
    v = static_cast<UH>(v << 4 | ((c - '0') & 0xf));
  }
  return v;
}

// Copies kDefault, not g_default, so the version and kept fields that pref_load writes don't show
// here.
void pref_default_image(pref_record_t* out) {
  if (out) *out = kDefault;
}

// Picks the record in effect: the stored one if it has the right size, loads, matches the
// release's version and doesn't ask for a reset, otherwise the defaults, which are then saved.
// Each path returns 0, so callers learn nothing of a failed load.
INT pref_load(void) {
  char release[8] = {};
  std::strncpy(release, verinfo_make_release_code(), sizeof release - 1);
  const UH version = pref_version_of(release);

  // Starts afresh, as an earlier call may have left kept fields in g_default.
  g_default = kDefault;
  // Clears the whole runtime state, so the pointer to pref and the non-zero starting value must be
  // set after it.
  std::memset(&sys_status, 0, sizeof sys_status);
  sys_status.pref = &pref;
  sys_status.edit_action = 0xff;  // no edit action chosen

  const INT size = nvd_api_get_size(PREF_NVD_INSTANCE, PREF_NVD_OBJECT);
  bool loaded = false;
  pref_record_t stored{};
  if (size == 0) {
    printk("User preference didn't exist");
    write_version(g_default, version);
  } else if (size == static_cast<INT>(PREF_SIZE)) {
    // Loaded aside first: a failed load leaves the record in effect whole.
    if (nvd_api_load(PREF_NVD_INSTANCE, PREF_NVD_OBJECT, stored.b) == 0) {
      pref = stored;
      loaded = true;
    } else {
      pref = g_default;
    }
    UW restore = static_cast<UW>(pref_get(&stored, pref_f::default_reset));
    const UH stored_version = static_cast<UH>(pref_get(&stored, pref_f::version));
    if (!loaded) {
      restore = 1;
    } else if (stored_version != version) {
      printk("User preference didn't match version definition");
      restore = 1;
    }
    write_version(g_default, version);
    printk("ver=0x%x,sys_status.pref->version=0x%x,svn_ver=%s", version, stored_version, release);
    if (restore == 0) return 0;
  } else {
    printk("User preference sizes didn't match");
  }

  printk("Save default preference");
  // Only a loaded record has the expected size, so only then do these offsets point at real
  // fields.
  if (loaded) {
    keep_if_set(stored, pref_f::user_id.off, 8);
    keep_if_set(stored, pref_f::device_password.off, 8);
    keep_if_set(stored, pref_f::id_text.off, 16);
    keep_if_set(stored, pref_f::text_264.off, 16);
    keep_if_set(stored, pref_f::text_280.off, 16);
    keep_if_set(stored, pref_f::text_296.off, 16);
    keep_if_set(stored, pref_f::text_344.off, 128);
    keep_if_set(stored, pref_f::label.off, 32, true);
    // Kept without the set test, so a stored 0 also replaces the default.
    std::memcpy(g_default.b + pref_f::kept_word.off, stored.b + pref_f::kept_word.off, 4);
    g_default.b[pref_f::dummy_logo_disable.off] = stored.b[pref_f::dummy_logo_disable.off];
  }
  nvd_api_save(PREF_NVD_INSTANCE, PREF_NVD_OBJECT, g_default.b, PREF_SIZE);
  printk("Re-load default preference");
  // Read back only a record of the expected size; anything else (a failed
  // save) leaves the default record in effect.
  pref_record_t back{};
  if (nvd_api_get_size(PREF_NVD_INSTANCE, PREF_NVD_OBJECT) == static_cast<INT>(PREF_SIZE) &&
      nvd_api_load(PREF_NVD_INSTANCE, PREF_NVD_OBJECT, back.b) == 0)
    pref = back;
  else
    pref = g_default;
  return 0;
}

// Returns -1 and writes nothing while no object is stored, so pref_load has to have created it
// first.
INT pref_save(void) {
  const INT size = nvd_api_get_size(PREF_NVD_INSTANCE, PREF_NVD_OBJECT);
  if (size <= 0) return -1;
  // Always the whole record: a stored object of another size never makes
  // the save read past it.
  return nvd_api_save(PREF_NVD_INSTANCE, PREF_NVD_OBJECT, pref.b, PREF_SIZE);
}
