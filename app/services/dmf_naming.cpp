#include <array>
#include <cstdint>

#include "app/pref.h"
#include "app/rec_config.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "sys/printk.h"

namespace {

// Numbered names (prefix + number) need the date flag off, date-stamped
// ones need it on with the layout that matches their template: the DMF's
// search pattern follows the flag, so a mismatch makes the camera's own
// clips invisible to navigation.
constexpr std::uint32_t kDateNames = 0x10000u;

INT set_date_layout(bool stamped, std::uint8_t pfix_mode) {
  dcf_config_t cfg{};
  if (mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<VP_INT>(&cfg)) < 0) return -1;
  cfg.flags = stamped ? (cfg.flags | kDateNames) : (cfg.flags & ~kDateNames);
  if (stamped) cfg.file_pfix_mode = pfix_mode;
  return mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<VP_INT>(&cfg)) < 0 ? -1 : 0;
}

// Every kind under DCIM\nnnMEDIA with a four-character prefix.
INT numbered(const char16_t* prefix) {
  const dcf_cfg0_t cfg{nullptr, u"DCIM", u"MEDIA", prefix};
  if (AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&cfg)) < 0) return -1;
  return set_date_layout(false, 0);
}

// Every kind under DCIM\nnnMEDIA named by a date template; the root copies
// the strings, the buffers only have to live through the call.
INT stamped(const char16_t* tpl, const char16_t* alt, std::uint8_t pfix_mode) {
  const dcf_cfg2_t cfg{u"DCIM", u"MEDIA", tpl, alt, 0, 3, 4};
  if (AMP_config_dmf(2, 3, reinterpret_cast<VP_INT>(&cfg)) < 0) return -1;
  return set_date_layout(true, pfix_mode);
}

// Six-character prefixes per kind: the strict layout takes only four, so
// the free layout with the same digit counts serves them.
INT per_kind(const std::array<const char16_t*, 3>& dirs) {
  static constexpr std::array<const char16_t*, 3> kPrefix{u"FILE_I", u"FILE_S", u"FILE_V"};
  for (int t = 0; t < 3; ++t) {
    const dcf_cfg2_t cfg{u"DCIM", dirs[t], kPrefix[t], nullptr, 0, 3, 4};
    if (AMP_config_dmf(2, t, reinterpret_cast<VP_INT>(&cfg)) < 0) return -1;
  }
  return set_date_layout(false, 0);
}

char16_t pref_char(pref_field f, unsigned i) {
  return static_cast<char16_t>(pref_bytes(&pref, f)[i]);
}

bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// "000000001_000001_YYYYMMDDHHMMSS_" with the ID text's first nine and the
// user ID's first six characters; an empty character keeps the digit.
void id_template(std::array<char16_t, 33>& t) {
  static constexpr char16_t kTpl[] = u"000000001_000001_YYYYMMDDHHMMSS_";
  for (unsigned i = 0; i < t.size(); ++i) t[i] = kTpl[i];
  auto take = [&](pref_field f, unsigned from, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      const char16_t c = pref_char(f, i);
      if (c == 0) printk("wrong char for file NULL");
      else t[from + i] = c;
    }
  };
  take(pref_f::id_text, 0, 9);
  take(pref_f::user_id, 10, 6);
}

}  // namespace

INT app_dmf_config_type1(void) {
  printk("DemoApp DCF set to type 1");
  return per_kind({u"MEDIA", u"MEDIA", u"MEDIA"});
}

INT app_dmf_config_type2(void) {
  printk("DemoApp DCF set to type 2");
  return numbered(u"MOVI");
}

INT app_dmf_config_type3(void) {
  printk("DemoApp DCF set to type 3");
  return per_kind({u"IMAGE", u"SOUND", u"VIDEO"});
}

INT app_dmf_config_type4(void) {
  printk("app_init_dcf_type4");
  return stamped(u"YYYYMMDDHHMMSS", nullptr, 5);
}

INT app_dmf_config_type5(void) {
  printk("app_init_dcf_type5");
  std::array<char16_t, 24> t{};
  unsigned n = 0;
  for (char16_t c : u"YYYYMMDDHHMMSS_")
    if (c != 0) t[n++] = c;
  for (unsigned i = 0; i < 5; ++i) {
    const char16_t c = pref_char(pref_f::id_text, i);
    if (c == 0) break;
    t[n++] = c;
  }
  const char16_t sixth = pref_char(pref_f::id_text, 5);
  if (is_letter(sixth)) t[n++] = sixth;
  t[n++] = u'_';
  return stamped(t.data(), nullptr, 5);
}

INT app_dmf_config_type6(void) {
  printk("app_init_dcf_type6");
  std::array<char16_t, 33> t{};
  id_template(t);
  return stamped(t.data(), nullptr, 6);
}

INT app_dmf_config_type7(void) {
  printk("app_init_dcf_type7");
  return stamped(u"YYYYMMDDHHMMSSS_", u"YYYYMMDDHHMMSSM_", 5);
}

INT app_dmf_config_type8(void) {
  printk("app_init_dcf_type8");
  std::array<char16_t, 33> t{};
  id_template(t);
  static constexpr std::array<const char16_t*, 3> kDirs{u"IMAGE", u"SOUND", u"VIDEO"};
  for (int k = 0; k < 3; ++k) {
    const dcf_cfg2_t cfg{u"DCIM", kDirs[k], t.data(), nullptr, 0, 3, 4};
    if (AMP_config_dmf(2, k, reinterpret_cast<VP_INT>(&cfg)) < 0) return -1;
  }
  return set_date_layout(true, 6);
}

INT app_dmf_config_type9(void) {
  printk("app_init_dcf_type9");
  return stamped(u"YYYYMMDD-HHMM_", nullptr, 7);
}

INT app_dmf_config_cardv(void) {
  printk("app_init_dcf_type_cardv");
  return stamped(u"YYYYMMDDHHMMSS_000000001_", nullptr, 5);
}
