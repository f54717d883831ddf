// Cards for the services' tests: images made by mkfs.fat and mtools, put
// into the board's SD slot and taken through the insertion sequence, in the
// firmware with the default DMF naming configured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/card.h"
#include "app/rec_config.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "card_insert.h"
#include "svc_fixture.h"
#include "sys/hmi.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace svc {

inline constexpr std::uint64_t kPartOffset = 2048ull * 512;

// A sparse card of gib GiB with one MBR partition of the given type at
// sector 2048; mkfs.fat with spc sectors per cluster when spc is non-zero;
// the files (path below the root, content) copied by mcopy, their
// directory made first.
inline std::string make_card(const std::string& name, unsigned gib, int type, int spc,
                      const std::vector<std::pair<std::string, std::string>>& files = {},
                      const std::string& size = "", int fat_bits = 32) {
  const std::string img = tsup::temp_path(name + ".img");
  tsup::remove_after_test(img);
  int st = 0;
  tsup::run("rm -f " + img + " && truncate -s " + (size.empty() ? std::to_string(gib) + "G" : size) + " " + img, &st);
  EXPECT_EQ(st, 0);
  if (spc) {
    tsup::require_tool("mkfs.fat");
    const std::string out =
        tsup::run("mkfs.fat -F " + std::to_string(fat_bits) + " -s " + std::to_string(spc) + " --offset 2048 " + img + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
  }
  if (type) {
    const std::string py = tsup::python3() + " -S -c \"import struct,sys\n"
                                             "f=open(sys.argv[1],'r+b'); f.seek(0,2); n=f.tell()//512\n"
                                             "f.seek(446); f.write(struct.pack('<B3sB3sII',0,bytes(3)," +
                           std::to_string(type) +
                           ",bytes(3),2048,n-2048))\n"
                           "f.seek(510); f.write(bytes([0x55,0xaa]))\" " +
                           img;
    const std::string out = tsup::run(py + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
  }
  for (const auto& [file, text] : files) {
    std::string flat = file;
    for (char& c : flat)
      if (c == '/') c = '_';
    const std::string host = tsup::temp_path(name + "_" + flat);
    FILE* f = std::fopen(host.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    // A file below a directory: the directory first (made once).
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) tsup::run("mmd -i " + img + "@@1M ::" + file.substr(0, slash) + " 2>/dev/null");
    const std::string out = tsup::run("mcopy -i " + img + "@@1M " + host + " ::" + file + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
  }
  return img;
}

// Messages in the HMI queue, waiting up to ms for each.
inline std::vector<UW> drain(int ms) {
  std::vector<UW> v;
  std::uint32_t code = 0;
  while (hmi_trcv_msg(&code, ms) == E_OK) v.push_back(code);
  return v;
}

// Runs the sequence for slot 3 in its task as the main loop does: the
// result, and the messages posted after the task reported back.
struct Insertion {
  INT result;
  std::vector<UW> after_done;
};
inline Insertion run_insertion(UW slot) {
  drain(0);
  app_card_notify_insert(slot);
  EXPECT_EQ(app_card_insert_task_ctl(1, slot), 0);
  Insertion r{0, {}};
  bool done = false;
  std::uint32_t code = 0;
  for (int i = 0; i < 50 && !done; ++i) {
    if (hmi_trcv_msg(&code, 1000) != E_OK) break;
    done = code == 0x40060012u;
  }
  EXPECT_TRUE(done) << "the task reports back";
  r.result = app_card_last_result();
  app_card_insert_task_ctl(0);
  EXPECT_EQ(app_card_insert_task_exists(), 0);
  // Only the sequence's own messages: the middleware posts its own too.
  for (UW m : drain(20))
    if (m == 0xf0020003u || m == 0x40050003u || m == 0x00010005u) r.after_done.push_back(m);
  return r;
}

inline void clear_card_state() {
  for (auto& b : sys_status.card_slot_state) b = 0;
  for (auto& b : sys_status.card_slot_deferred) b = 0;
  sys_status.card_act = 0;
  sys_status.card_format = 0;
  sys_status.card_attr = 0;
  sys_status.card_small_cluster = 0;
  sys_status.fw_file_drive = 0;
}

// The card image put into slot 3 as drive D, its clips scanned by the DMF.
inline void insert_scanned(const std::string& img) {
  ASSERT_TRUE(fwcard::insert_card(img));
  ASSERT_EQ(run_insertion(3).result, 0);
  ASSERT_EQ(app_card_act(), 4);
  dly_tsk(1000);
}

inline fwh::Run on_card(const std::function<void()>& body, mw_pending_hook_t hook = nullptr,
                     const std::string& bootopt = "", std::shared_ptr<board::NandChip> nand = nullptr) {
  return svc::in_firmware(
      [&] {
        // The DMF naming the start-up configures: the root set needs it.
        ASSERT_EQ(app_dmf_config_type2(), 0);
        clear_card_state();
        body();
      },
      hook, 300 * sim::kSec, getenv("CARD_ECHO") != nullptr, bootopt, std::move(nand));
}

// A 32 MiB FAT16 card of 1 K clusters (or 30 MiB of 512-byte clusters,
// spc 1) whose free space is free_k K: a filler takes the rest; one photo in
// DCIM\100MEDIA. (The free space in K is counted in pairs of sectors: with
// larger clusters an odd count of free clusters loses one; an odd free_k
// needs spc 1.)
inline std::string card_with_free(const std::string &name, UW free_k, int spc = 2) {
  const std::string img = svc::make_card(name, 0, 0x06, spc, {}, spc == 1 ? "30M" : "32M", 16);
  const std::string photo = tsup::temp_path(name + "_photo");
  int st = 0;
  tsup::run("rm -f " + photo + " && truncate -s 2048 " + photo, &st);
  std::string out = tsup::run(
      "mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA && mcopy -i " + img +
          "@@1M " + photo + " ::DCIM/100MEDIA/MOVI0001.JPG 2>&1",
      &st);
  EXPECT_EQ(st, 0) << out;
  std::string free_line =
      tsup::run("mdir -i " + img + "@@1M :: | grep 'bytes free'", &st);
  std::string digits;
  for (char c : free_line)
    if (c >= '0' && c <= '9')
      digits += c;
  const unsigned long long free_bytes = std::stoull(digits);
  EXPECT_GT(free_bytes, free_k * 1024ull);
  const std::string filler = tsup::temp_path(name + "_filler");
  tsup::run("rm -f " + filler + " && truncate -s " +
                std::to_string(free_bytes - free_k * 1024ull) + " " + filler,
            &st);
  out = tsup::run("mcopy -i " + img + "@@1M " + filler + " ::FILLER.BIN 2>&1",
                  &st);
  EXPECT_EQ(st, 0) << out;
  return img;
}

}  // namespace svc
