/*
 * Makes FAT32 card images with mtools, boots the firmware with one inserted, and drives the DCF
 * code from inside the simulated boot. The image helpers work on the image file itself, so tests
 * call them before the boot or after it. The others use firmware state such as G_dcf, so they
 * belong in the body passed to the boot, after the card has been configured and its scan awaited.
 */
#include "dcf_card_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "card_insert.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/registry.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"

namespace dcfcard {

// The extern declaration in the header gives this const object external linkage; without it each
// test file would fail to link.
const dcf_cfg0_t kTestCfg{nullptr, u"DCIM", u"MEDIA", u"MOVI"};

void require_tools() {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdir"}) tsup::require_tool(tool);
}

void ready(const std::string& img, bool numbered) {
  ASSERT_TRUE(fwcard::insert_card(img));
  std::uint32_t slot = 3;
  ASSERT_EQ(AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&slot), 0), 0);
  // Cleared before the configuration call below, so that call already runs with numbered names.
  if (numbered) G_dcf->cfg.flags &= ~0x10000u;  // numbered names, not date-stamped ones
  ASSERT_EQ(AMP_config_dmf(0, 3, reinterpret_cast<VP_INT>(&kTestCfg)), 0);
}

fwh::Run run_on_card(const std::string& img, const std::function<void()>& body) {
  return fwh::boot(
      [&] {
        ready(img, true);
        dcf_wait_refresh(50);
        body();
      },
      options());
}

fwh::Run run_stamped(const std::string& img, const std::function<void()>& body) {
  return fwh::boot(
      [&] {
        // Seconds come first, the month counts from 0 and the year is written in full. The clock
        // is set before the card goes in, so configuration and scan already see this date.
        sys_tm t{30, 20, 10, 1, 0, 2024, 0, 0, 0};
        sys_set_time(&t);
        ready(img);
        dcf_wait_refresh(50);
        body();
      },
      options());
}

std::u16string record(int type, const char16_t* ext, std::uint32_t kind) {
  static std::uint8_t data[512];
  char16_t out[DCF_NAME_OUT];
  if (dmf_create_file(type, ext, out, DCF_NAME_OUT, kind) != 0) return u"";
  ff_file_t* f = ff_fopen(out, u"w");
  if (f == nullptr) return u"";
  ff_fwrite(data, 1, sizeof data, f);
  ff_fclose(f);
  // Only kind 0 is entered as a new object; other kinds are just written.
  if (kind == 0 && dmf_add_obj(type, out) < 0) return u"";
  return out;
}

fwh::Options options() {
  fwh::Options o;
  // The test reads the middleware's HMI messages itself: no Host Control Manager.
  o.bootopt = "app=disable";
  o.until = 600 * sim::kSec;
  return o;
}

std::vector<std::string> card_files(const std::string& img, const std::string& dir) {
  int st = 0;
  const std::string listing = tsup::mtools("mdir -/ -b ::" + dir, img, &st);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(st, 0) << listing;
  std::vector<std::string> lines;
  // Keeps newline-terminated lines only: "a\nb\n" gives "a" and "b", with no empty last entry.
  for (std::size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(listing.substr(at, nl - at));
  std::sort(lines.begin(), lines.end());
  return lines;
}

void ring_of_three(int id, std::uint32_t pos) {
  // Starts from the current configuration, so only the two ring fields change.
  dcf_config_t cfg = G_dcf->cfg;
  cfg.max_file_num = 3;
  cfg.create_mode = 3;
  ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, id, reinterpret_cast<VP_INT>(&cfg)), 0);
  std::array<VP_INT, 2> at{2, static_cast<VP_INT>(pos)};
  ASSERT_EQ(mw_dmf_cmd(MW_DMF_SET_CUR_ID, id, reinterpret_cast<VP_INT>(at.data())), 0);
}

std::vector<std::uint32_t> hmi_until(std::uint32_t last, int ms) {
  std::vector<std::uint32_t> codes;
  std::uint32_t c = 0;
  for (int waited = 0; waited < ms; waited += 10) {
    // Drains what is queued without waiting. Codes after `last` stay queued for the next call.
    while (hmi_trcv_msg(&c, 0) == E_OK) {
      codes.push_back(c);
      if (c == last) return codes;
    }
    dly_tsk(10);
  }
  return codes;
}

// A DCF command with its record of words, sent to the active drive's DCF.
int dcf_cmd(std::uint32_t c, std::initializer_list<VP_INT> words) {
  // At most five words fit; unused ones are zero.
  std::array<VP_INT, 5> w{};
  std::copy(words.begin(), words.end(), w.begin());
  return mw_dmf_cmd(c, dmf_get_impl_id(dmf_active_drive, 2), reinterpret_cast<VP_INT>(w.data()));
}

std::string one_dir_card(const std::string& name, const std::string& dir, std::initializer_list<const char*> files,
                         std::initializer_list<const char*> locked) {
  std::string img = tsup::fat_image(name, 64, 32, "DCFONE");
  std::string src = tsup::temp_path(name + ".f");
  tsup::write_file(src, {1, 2, 3, 4});
  int st = 0;
  std::string out = tsup::mtools("mmd ::DCIM ::DCIM/" + dir, img, &st);
  EXPECT_EQ(st, 0) << out;
  for (const char* f : files) {
    out = tsup::mtools("mcopy " + src + " ::DCIM/" + dir + "/" + f, img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  // Runs after the copies, since mattrib needs the file to exist: a locked name must also be in
  // `files`.
  for (const char* f : locked) {
    out = tsup::mtools(std::string("mattrib +r ::DCIM/") + dir + "/" + f, img, &st);
    EXPECT_EQ(st, 0) << out;
  }
  std::remove(src.c_str());
  return img;
}

void add_dcf_files(const std::string& img, std::initializer_list<const char*> dirs,
                   std::initializer_list<const char*> files) {
  const std::string src = img + ".f";
  tsup::write_file(src, {1, 2, 3, 4});
  // DCIM comes first because mmd needs the parent before its subdirectories.
  std::string mmd = "mmd ::DCIM";
  for (const char* d : dirs) mmd += std::string(" ::DCIM/") + d;
  int st = 0;
  std::string out = tsup::mtools(mmd, img, &st);
  ASSERT_EQ(st, 0) << out;
  for (const char* f : files) {
    // Quoted: a name may hold a space.
    out = tsup::mtools("mcopy " + src + " \"::DCIM/" + f + "\"", img, &st);
    ASSERT_EQ(st, 0) << out;
  }
  std::remove(src.c_str());
}

}  // namespace dcfcard
