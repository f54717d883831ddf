// The DMF namings the camera configures at start-up, proved on a card: the
// name a recording gets (read back by mdir) and navigation finding the
// camera's own clips again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "app/pref.h"
#include "app/rec_config.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "storage/ff.h"
#include "svc_card.h"
#include "sys/rtc.h"
// After the board: the middleware's own headers bring the boot-tag macros.
#include "mw/amp.h"
#include "mw/registry.h"

namespace {

std::string narrow(const char16_t* s) {
  std::string r;
  for (; *s != 0; ++s) r += static_cast<char>(*s);
  return r;
}

// A 256 MiB card; with clips, 100MEDIA holds MOVI0001-0003 as an earlier
// numbered run left them.
std::string naming_card(const std::string& name, bool clips) {
  const std::string img = svc::make_card(name, 0, 0x0c, 4, {}, "256M");
  int st = 0;
  std::string cmds = "mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA";
  if (clips) {
    const std::string data = tsup::temp_path(name + "_clip");
    tsup::run("rm -f " + data + " && truncate -s 4096 " + data, &st);
    for (int n = 1; n <= 3; ++n)
      cmds += " && mcopy -i " + img + "@@1M " + data + " ::DCIM/100MEDIA/MOVI000" + std::to_string(n) + ".MP4";
  }
  const std::string out = tsup::run(cmds + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

// In the firmware, the naming configured as start-up does, then the card
// inserted as drive D and scanned.
void with_naming(const std::string& img, const std::function<INT()>& naming, const std::function<void()>& body) {
  svc::in_firmware([&] {
    // Once per start: the DMF keeps the instances it made.
    ASSERT_EQ(naming(), 0);
    svc::clear_card_state();
    svc::insert_scanned(img);
    if (!testing::Test::HasFatalFailure()) body();
  });
  tsup::expect_fsck_clean(img, svc::kPartOffset);
}

// The recorder's file for a new clip, created and listed as it does.
std::string record_clip() {
  char16_t rec[256] = {};
  EXPECT_EQ(dmf_create_file(2, u".MP4", rec, 256, 0), 0);
  ff_file_t* f = ff_fopen(rec, u"w");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return "";
  static const std::uint8_t data[512] = {};
  ff_fwrite(data, 1, sizeof data, f);
  ff_fclose(f);
  EXPECT_GE(dmf_add_obj(2, rec), 0);
  return narrow(rec);
}

std::string first_clip() {
  char16_t out[256] = {};
  if (AMP_dmf_get_first_file(2, out, 256) < 0) return "";
  return narrow(out);
}

// Numbered clips of the camera's default naming are found by navigation
// one by one; a new recording goes to the next directory (100 keeps the
// protected clips).
TEST(DmfNaming, DefaultNamingNavigatesNumberedClips) {
  tsup::require_tool("mdir");
  const std::string img = naming_card("dmfnaming_numbered", true);
  std::string rec;
  with_naming(img, app_dmf_config_type2, [&] {
    char16_t out[256] = {};
    ASSERT_GE(AMP_dmf_get_first_file(2, out, 256), 0);
    EXPECT_EQ(narrow(out), "D:\\DCIM\\100MEDIA\\MOVI0001.MP4");
    ASSERT_GE(AMP_dmf_get_next_file(2, out, 256), 0);
    EXPECT_EQ(narrow(out), "D:\\DCIM\\100MEDIA\\MOVI0002.MP4");
    ASSERT_GE(AMP_dmf_get_last_file(2, out, 256), 0);
    EXPECT_EQ(narrow(out), "D:\\DCIM\\100MEDIA\\MOVI0003.MP4");
    rec = record_clip();
    EXPECT_EQ(rec, "D:\\DCIM\\101MEDIA\\MOVI0001.MP4");
    ASSERT_GE(AMP_dmf_get_last_file(2, out, 256), 0);
    EXPECT_EQ(narrow(out), rec);
  });
  int st = 0;
  const std::string listing = tsup::run("mdir -i " + img + "@@1M -b ::DCIM/101MEDIA 2>&1", &st);
  EXPECT_EQ(st, 0) << listing;
  EXPECT_NE(listing.find("/MOVI0001.MP4"), std::string::npos) << listing;
}

struct Naming {
  const char* what;
  INT (*set)(void);
  const char* id_text;
  const char* user_id;
  const char* name;  // the first clip's name at 2024-01-02 03:04:05
  const char* dir = "101MEDIA";
};
void PrintTo(const Naming& n, std::ostream* os) { *os << n.what; }

const Naming kNamings[] = {
    {"type1", app_dmf_config_type1, "", "", "FILE_V0001.MP4"},
    {"type2", app_dmf_config_type2, "", "", "MOVI0001.MP4"},
    {"type3", app_dmf_config_type3, "", "", "FILE_V0001.MP4", "101VIDEO"},
    {"type4", app_dmf_config_type4, "", "", "20240102030405_0001.MP4"},
    {"type5", app_dmf_config_type5, "A1234N", "", "20240102030405_A1234N_0001.MP4"},
    {"type5_digit", app_dmf_config_type5, "A12345", "", "20240102030405_A1234_0001.MP4"},
    {"type6", app_dmf_config_type6, "123456789", "654321", "123456789_654321_20240102030405_0001.MP4"},
    {"type6_short", app_dmf_config_type6, "1234", "", "123400001_000001_20240102030405_0001.MP4"},
    {"type8", app_dmf_config_type8, "123456789", "654321", "123456789_654321_20240102030405_0001.MP4", "101VIDEO"},
    {"type7", app_dmf_config_type7, "", "", "20240102030405S_0001.MP4"},
    {"type9", app_dmf_config_type9, "", "", "20240102-0304_0001.MP4"},
    {"cardv", app_dmf_config_cardv, "", "", "20240102030405_000000001_0001.MP4"},
};

class DmfNamings : public testing::TestWithParam<Naming> {};

void set_text(pref_field f, const char* text) {
  UB* b = pref_bytes(&pref, f);
  std::memset(b, 0, f.count);
  std::memcpy(b, text, std::strlen(text));
}

// Each naming gives the recording its name on the card (read back by
// mdir), and navigation finds that clip as the first one.
TEST_P(DmfNamings, RecordingNamedAndFound) {
  tsup::require_tool("mdir");
  const Naming& n = GetParam();
  const std::string img = naming_card(std::string("dmfnaming_") + n.what, false);
  std::string rec, found;
  with_naming(
      img,
      [&] {
        set_text(pref_f::id_text, n.id_text);
        set_text(pref_f::user_id, n.user_id);
        return n.set();
      },
      [&] {
        const sys_tm t{5, 4, 3, 2, 0, 2024, 0, 0, 0};
        sys_set_time(&t);
        rec = record_clip();
        found = first_clip();
      });
  EXPECT_EQ(rec, std::string("D:\\DCIM\\") + n.dir + "\\" + n.name);
  EXPECT_EQ(found, rec);
  int st = 0;
  const std::string listing = tsup::run("mdir -i " + img + "@@1M -b ::DCIM/" + n.dir + " 2>&1", &st);
  EXPECT_EQ(st, 0) << listing;
  EXPECT_NE(listing.find(std::string("/") + n.name), std::string::npos) << listing;
}

INSTANTIATE_TEST_SUITE_P(Namings, DmfNamings, testing::ValuesIn(kNamings),
                         [](const testing::TestParamInfo<Naming>& i) { return std::string(i.param.what); });

}  // namespace
