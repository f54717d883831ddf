// The system files of a card as the recorders read them at start: a card
// made by mkfs.fat and mtools in drive D, the NAND's drive G for the logos.
// What changes is read back from the preference record, the graphics
// commands, the application table and the files themselves; the card stays
// clean for fsck.fat.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/card.h"
#include "app/pref.h"
#include "app/sys_files.h"
#include "app/sys_status.h"
#include "board/board.h"
#include "card_insert.h"
#include "mw/disp_gobj.h"
#include "mw/pending.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/printk.h"
#include "sys/rtc.h"
#include "svc_card.h"
#include "test_support/card_image.h"
#include "test_support/pattern.h"
#include "test_support/python.h"

namespace {

using svc::kPartOffset;
using svc::make_card;

// A 1 GiB card with the files (path below the root, bytes).
std::string card_with(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  return make_card(name, 1, 0x0c, 8, files);
}

// Names of the card's files below a directory (empty when it is gone).
std::string listing(const std::string& img, const std::string& dir) {
  int st = 0;
  const std::string out = tsup::run("mdir -i " + img + "@@1M -b ::" + dir + " 2>/dev/null", &st);
  return st == 0 ? out : "";
}

std::string pattern(std::size_t n, unsigned seed) {
  const std::vector<std::uint8_t> v = tsup::pattern(n, seed);
  return std::string(v.begin(), v.end());
}

// A whole file of the firmware's drives; "-" when it cannot be opened.
std::string read_all(const char16_t* path) {
  ff_file_t* f = ff_fopen(path, u"r");
  if (f == nullptr) return "-";
  std::string s;
  char buf[4096];
  for (std::uint32_t n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  ff_fclose(f);
  return s;
}

// The file's bytes against the expected ones, without printing megabytes.
::testing::AssertionResult holds(const char16_t* path, const std::string& want) {
  const std::string got = read_all(path);
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (got == "-" ? std::string("no file") : std::to_string(got.size()) + " other bytes")
                                       << " where " << (want == "-" ? std::string("no file") : std::to_string(want.size()) + " bytes")
                                       << " were expected";
}

// Drive G ready on the chip that has it, before the body's first look.
void drive_g() { ASSERT_TRUE(fwcard::nand_drive_ready(SCM_SLOT_NAND2, u"G:\\PROBE.TXT")); }

std::vector<std::u16string> g_472;
int string_hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    if (u->string_id == 472) g_472.push_back(u->text);
  }
  return 0;
}

// Application 17 with a request operation that notes the ids it is asked.
std::vector<UW> g_requests;
INT note_request(UW id) {
  g_requests.push_back(id);
  return 0;
}
struct Recorder17 {
  app_info_t rec{};
  app_info_t* saved = app_table[17];
  Recorder17() {
    rec.id = 17;
    rec.request = note_request;
    app_table[17] = &rec;
    app_cur_id = 17;
  }
  ~Recorder17() {
    app_table[17] = saved;
    app_cur_id = 0;
  }
};

// The recorder's start with every file on the card: the identity taken and
// counted on, the password taken, the factory application asked for, both
// logos on drive G byte for byte; the files that act once are gone, the
// others stay.
TEST(SysFiles, ACardWithEveryFileChangesTheCamera) {
  const std::string on_logo = pattern(70000, 1), off_logo = pattern(32768, 2);
  const std::string img = card_with("sysfiles", {{"sys/ID.txt", "A0123"},
                                                 {"sys/PW.txt", "87654321tail"},
                                                 {"sys/on_logo.jpg", on_logo},
                                                 {"sys/off_logo.jpg", off_logo},
                                                 {"cal/ver.cal", "1"}});
  g_472.clear();
  g_requests.clear();
  fwh::Run r = svc::on_card(
      [&] {
        ff_set_own_task_mode(FF_MODE_UTF16);
        drive_g();
        svc::insert_scanned(img);
        Recorder17 app;
        EXPECT_EQ(app_load_sys_files(), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pref_bytes(&pref, pref_f::id_text))), "A0123");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pref_bytes(&pref, pref_f::device_password)), 8), "87654321");
        EXPECT_EQ(g_requests, std::vector<UW>{58}) << "the factory application";
        EXPECT_TRUE(holds(u"G:\\logo.jpg", on_logo));
        EXPECT_TRUE(holds(u"G:\\goodbye_logo.jpg", off_logo));
        // Saved: the preference as stored holds the password too.
        ASSERT_EQ(pref_load(), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pref_bytes(&pref, pref_f::device_password)), 8), "87654321");
      },
      string_hook, "3lapp=dcf_type5", fwcard::chip_with_drive_g());
  EXPECT_EQ(g_472, std::vector<std::u16string>{u"PASSWORD SET OK"});
  EXPECT_NE(r.console.find("id_number = 124"), std::string::npos);
  EXPECT_NE(r.console.find("G on logo exist"), std::string::npos);
  const std::string sys = listing(img, "sys");
  EXPECT_EQ(sys.find("ID.txt"), std::string::npos) << sys;
  EXPECT_EQ(sys.find("PW.txt"), std::string::npos) << sys;
  EXPECT_NE(sys.find("on_logo.jpg"), std::string::npos) << "the logos stay: " << sys;
  EXPECT_NE(listing(img, "cal").find("ver.cal"), std::string::npos);
  tsup::expect_fsck_clean(img, kPartOffset);
}

// The logo copy by the image's size: whole pieces and a short last one
// alike; an image that does not fit drive G leaves no partial start logo,
// so the splash keeps the ROM's; an empty image is no logo.
TEST(SysFiles, LogoCopyBySize) {
  struct Case {
    const char* why;
    std::size_t size;
    INT ret;
    bool copied;
  };
  const Case cases[] = {
      {"two whole pieces", 65536, 0, true},
      {"a piece and one byte", 32769, 0, true},
      {"one byte", 1, 0, true},
      {"larger than drive G", 5u << 20, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string logo = pattern(c.size, static_cast<unsigned>(c.size));
    const std::string img = card_with("logosize", {{"sys/on_logo.jpg", logo}});
    fwh::Run r = svc::on_card(
        [&] {
          ff_set_own_task_mode(FF_MODE_UTF16);
          drive_g();
          svc::insert_scanned(img);
          EXPECT_EQ(app_check_logo('D'), c.ret);
      EXPECT_TRUE(holds(u"G:\\logo.jpg", c.copied ? logo : "-"));
      EXPECT_TRUE(holds(u"G:\\goodbye_logo.jpg", "-")) << "no goodbye image on the card";
        },
        nullptr, "", fwcard::chip_with_drive_g());
    EXPECT_NE(r.console.find(c.copied ? "G on logo exist" : "No G on logo exist"), std::string::npos);
  }
}

// Without an active card, or while one is being inserted, nothing is read;
// outside the recorders the identity, password and factory files are left.
TEST(SysFiles, OnlyAnActiveCardInTheRecorders) {
  const std::string img = card_with("sysgate", {{"sys/PW.txt", "secret99"}, {"cal/ver.cal", "1"}});
  g_requests.clear();
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    svc::insert_scanned(img);
    Recorder17 app;
    for (UB act : {UB{0}, UB{0xff}}) {
      SCOPED_TRACE(static_cast<int>(act));
      sys_status.card_act = act;
      EXPECT_EQ(app_load_sys_files(), 0);
    }
    sys_status.card_act = 4;
    app_cur_id = 3;
    EXPECT_EQ(app_load_pw_file('D'), -1);
    EXPECT_EQ(app_check_cal_version_file('D'), -1);
    app_cur_id = 17;
  });
  EXPECT_TRUE(g_requests.empty());
  EXPECT_NE(listing(img, "sys").find("PW.txt"), std::string::npos) << "still there";
  tsup::expect_fsck_clean(img, kPartOffset);
}

// A short password file fills the rest with zeros; a missing one says so.
TEST(SysFiles, PasswordFile) {
  struct Case {
    const char* why;
    std::string text;  // empty: no file
    INT ret;
    std::string stored;
  };
  const Case cases[] = {
      {"short", "abc", 0, std::string("abc\0\0\0\0\0", 8)},
      {"exactly eight", "12345678", 0, "12345678"},
      {"no file", "", -1, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::pair<std::string, std::string>> files;
    if (!c.text.empty()) files.push_back({"sys/PW.txt", c.text});
    const std::string img = card_with("pwfile", files);
    fwh::Run r = svc::on_card([&] {
      ff_set_own_task_mode(FF_MODE_UTF16);
      svc::insert_scanned(img);
      Recorder17 app;
      UB* pw = pref_bytes(&pref, pref_f::device_password);
      std::memcpy(pw, "unchanged", 8);
      EXPECT_EQ(app_load_pw_file('D'), c.ret);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pw), 8), c.stored.substr(0, 8));
    });
    if (c.ret < 0) {
      EXPECT_NE(r.console.find("no file_label file to modify"), std::string::npos);
    }
    EXPECT_EQ(listing(img, "sys").find("PW.txt"), std::string::npos);
  }
}

}  // namespace

namespace {

// The log on the card: refused while the log to a file is not enabled,
// then opened as MISC\log-20YYMMDD.txt of today's date, refused again while
// open; the card stays clean.
TEST(SysFiles, LogOnCard) {
  const std::string img = card_with("logcard", {{"MISC/keep.txt", "k"}});
  std::vector<INT> results;
  sys_tm now{};
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    svc::insert_scanned(img);
    sys_get_time(&now);
    results.push_back(app_log_on_card());
    printk_file_allow();
    results.push_back(app_log_on_card());
    results.push_back(app_log_on_card());
    printk("a line for the card");
    printk_close_log_file();
  });
  EXPECT_EQ(results, (std::vector<INT>{-2, 0, -1}));
  char name[32];
  std::snprintf(name, sizeof name, "log-20%02d%02d%02d.txt", now.year % 100, now.mon + 1, now.mday);
  EXPECT_NE(listing(img, "MISC").find(name), std::string::npos) << listing(img, "MISC");
  tsup::expect_fsck_clean(img, kPartOffset);
}


// A card without its MISC directory: the log file cannot be opened, which
// is told apart from a log already open; once the directory is there the
// log opens.
TEST(SysFiles, LogOnCardWithoutItsDirectory) {
  const std::string img = card_with("lognodir", {{"keep.txt", "k"}});
  std::vector<INT> results;
  const fwh::Run run = svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    svc::insert_scanned(img);
    printk_file_allow();
    results.push_back(app_log_on_card());
    dly_tsk(100);
    ASSERT_EQ(ff_mkdir(u"D:\\MISC"), 0);
    results.push_back(app_log_on_card());
    printk_close_log_file();
  });
  EXPECT_EQ(results, (std::vector<INT>{-1, 0}));
  EXPECT_NE(run.console.find("log on card failed, cannot open the log file"), std::string::npos) << run.console;
  EXPECT_EQ(run.console.find("inited already"), std::string::npos);
  tsup::expect_fsck_clean(img, kPartOffset);
}

}  // namespace

namespace {

// The card failing while the start logo is read from it (every transfer
// after the n-th fails): drive G ends with the whole image or none, never
// a part of it.
TEST(SysFiles, ALogoReadFailingMidwayLeavesNoPartialLogo) {
  const std::string logo = pattern(6 * 32768 + 100, 7);
  const std::string img = card_with("logofail", {{"sys/on_logo.jpg", logo}});
  for (std::uint64_t after : {1u, 100u, 260u, 390u, 400u}) {
    SCOPED_TRACE(after);
    svc::on_card(
        [&] {
          ff_set_own_task_mode(FF_MODE_UTF16);
          drive_g();
          svc::insert_scanned(img);
          fwh::board().world().faults().arm("card.data_crc", after, 1u << 30);
          app_check_logo('D');
          fwh::board().world().faults().disarm("card.data_crc");
          const std::string got = read_all(u"G:\\logo.jpg");
          EXPECT_TRUE(got == "-" || got == logo) << got.size() << " of " << logo.size() << " bytes";
        },
        nullptr, "", fwcard::chip_with_drive_g());
  }
}

}  // namespace

namespace {

constexpr std::size_t kLogoPiece = 32768;

// The bytes drive G holds free once app_check_logo has formatted it: a
// one-byte start image (one cluster of G) copied, then counted.
std::uint64_t g_free_after_format() {
  std::uint64_t bytes = 0;
  const std::string img = card_with("logo_gfree", {{"sys/on_logo.jpg", "x"}});
  svc::on_card(
      [&] {
        ff_set_own_task_mode(FF_MODE_UTF16);
        drive_g();
        svc::insert_scanned(img);
        ASSERT_EQ(app_check_logo('D'), 0);
        ff_dev_info_t dev{};
        ASSERT_EQ(ff_getdev('G', &dev), 0);
        bytes = (dev.free_clusters + 1) * dev.bytes_per_sector * dev.sectors_per_cluster;
      },
      nullptr, "", fwcard::chip_with_drive_g());
  return bytes;
}

// The card's block transfers one copy of the card's logos takes.
std::uint64_t card_blocks_of_logo_copy(const std::string& img) {
  std::uint64_t n = 0;
  svc::on_card(
      [&] {
        ff_set_own_task_mode(FF_MODE_UTF16);
        drive_g();
        svc::insert_scanned(img);
        sim::Faults& faults = fwh::board().world().faults();
        const std::uint64_t before = faults.hits("card.data_crc");
        app_check_logo('D');
        n = faults.hits("card.data_crc") - before;
      },
      nullptr, "", fwcard::chip_with_drive_g());
  return n;
}

void write_file(const char16_t* path, const std::string& bytes) {
  ff_file_t* f = ff_fopen(path, u"w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ff_fwrite(bytes.data(), 1, static_cast<std::uint32_t>(bytes.size()), f), bytes.size());
  EXPECT_EQ(ff_fclose(f), 0);
}

// A logo copy that stops short after pieces of the image reached drive G:
// the card failing under the read of the start or the goodbye image (every
// transfer from 150 blocks before the copy's end), drive G filling up under
// either. No part of that image stays on G, the other image is whole, and a
// later copy (the card put in again, or an image that fits given) is whole.
TEST(SysFiles, ALogoCopyStoppingShortLeavesNoPartialFile) {
  const std::uint64_t g_free = g_free_after_format();
  ASSERT_GT(g_free, 8 * kLogoPiece);
  enum class Stop { kCardRead, kDriveGFull };
  struct Case {
    const char* why;
    std::size_t on_size, off_size;  // 0: no goodbye image
    Stop stop;
    bool start_fails;  // else the goodbye image's copy fails
  };
  const std::size_t big = 6 * kLogoPiece + 100;
  const Case cases[] = {
      {"the card fails under the start image", big, 0, Stop::kCardRead, true},
      {"the card fails under the goodbye image", 1000, big, Stop::kCardRead, false},
      {"drive G fills under the start image", static_cast<std::size_t>(g_free) + kLogoPiece, 0, Stop::kDriveGFull, true},
      // Two pieces of room left for it: the third does not fit.
      {"drive G fills under the goodbye image", static_cast<std::size_t>(g_free) - 2 * kLogoPiece, 3 * kLogoPiece,
       Stop::kDriveGFull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string on_logo = pattern(c.on_size, 11), off_logo = pattern(c.off_size, 12);
    std::vector<std::pair<std::string, std::string>> files{{"sys/on_logo.jpg", on_logo}};
    if (c.off_size) files.push_back({"sys/off_logo.jpg", off_logo});
    const std::string img = card_with("logoshort", files);
    const std::uint64_t blocks = c.stop == Stop::kCardRead ? card_blocks_of_logo_copy(img) : 0;
    if (c.stop == Stop::kCardRead) {
      ASSERT_GT(blocks, 300u);
    }
    // A piece that fits drive G for the later copy when G was too small.
    const std::string fits = pattern(kLogoPiece + 1, 13);
    const char16_t* failing_g = c.start_fails ? u"G:\\logo.jpg" : u"G:\\goodbye_logo.jpg";
    fwh::Run r = svc::on_card(
        [&] {
          ff_set_own_task_mode(FF_MODE_UTF16);
          drive_g();
          svc::insert_scanned(img);
          sim::Faults& faults = fwh::board().world().faults();
          if (c.stop == Stop::kCardRead) faults.arm("card.data_crc", blocks - 150, 1u << 30);
          app_check_logo('D');
          faults.disarm("card.data_crc");
          EXPECT_TRUE(holds(failing_g, "-")) << "no partial image";
          if (c.start_fails) {
            EXPECT_TRUE(holds(u"G:\\goodbye_logo.jpg", "-"));
          } else {
            EXPECT_TRUE(holds(u"G:\\logo.jpg", on_logo)) << "the start image whole";
          }
          printk("-- the later copy --");
          if (c.stop == Stop::kDriveGFull) {
            write_file(c.start_fails ? u"D:\\sys\\on_logo.jpg" : u"D:\\sys\\off_logo.jpg", fits);
          } else {
            // The card failed its recovery: taken out and put back.
            fwh::board().cards().remove();
            dly_tsk(200);
            app_card_remove_process(3);
            svc::insert_scanned(img);
          }
          const bool fitted = c.stop == Stop::kDriveGFull;
          EXPECT_EQ(app_check_logo('D'), 0);
          EXPECT_TRUE(holds(u"G:\\logo.jpg", c.start_fails && fitted ? fits : on_logo));
          if (c.off_size) {
            EXPECT_TRUE(holds(u"G:\\goodbye_logo.jpg", fitted ? fits : off_logo));
          }
        },
        nullptr, "", fwcard::chip_with_drive_g());
    // Pieces of the failing image were written before it stopped.
    const std::string first = r.console.substr(0, r.console.find("-- the later copy --"));
    const std::size_t goodbye_at = first.find("Looking for D:\\sys\\off_logo.jpg");
    const std::string part = c.start_fails ? first.substr(0, goodbye_at) : first.substr(goodbye_at);
    EXPECT_NE(part.find("copied =32768"), std::string::npos) << part;
  }
}

}  // namespace
