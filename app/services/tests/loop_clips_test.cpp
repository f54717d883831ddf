// Loop-recording clips on a card: the writable space recomputed from the
// clips the DMF lists, the oldest unprotected clips deleted for a recording,
// the protected clips deleted down to their limit, and the last clip
// protected into directory 100. The card is read back with mtools and
// checked by fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <cctype>
#include <string>
#include <vector>

#include "app/loop_space.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_status.h"
#include "mw/amp_dmf.h"
#include "mw/async_op.h"
#include "mw/dmf.h"
#include "card_insert.h"
#include "storage/ff.h"
#include "listed_file.h"
#include "storage/scardmgr.h"
#include "svc_card.h"
// After the board: the middleware's own headers bring the boot-tag macros.
#include "mw/amp.h"
#include "mw/registry.h"

namespace {

constexpr unsigned kClipBytes = 20000000;
constexpr unsigned kLockedBytes = 5000000;

// A 256 MiB card: 100MEDIA with MOVI0001-0003 read-only, 101MEDIA with
// MOVI0001-0011 of kClipBytes, and a photo in 100MEDIA.
std::string loop_card(const std::string& name) {
  const std::string img = svc::make_card(name, 0, 0x0c, 4, {}, "256M");
  const std::string clip = tsup::temp_path(name + "_clip");
  const std::string locked = tsup::temp_path(name + "_locked");
  const std::string photo = tsup::temp_path(name + "_photo");
  int st = 0;
  tsup::run("rm -f " + locked + " && truncate -s " + std::to_string(kLockedBytes) + " " + locked, &st);
  tsup::run("rm -f " + clip + " && truncate -s " + std::to_string(kClipBytes) + " " + clip, &st);
  tsup::run("rm -f " + photo + " && truncate -s 123456 " + photo, &st);
  std::string cmds = "mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA";
  for (int i = 1; i <= 3; ++i) cmds += " && mcopy -i " + img + "@@1M " + locked + " ::DCIM/100MEDIA/MOVI000" + std::to_string(i) + ".MP4";
  for (int i = 1; i <= 11; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "MOVI%04d.MP4", i);
    cmds += " && mcopy -i " + img + "@@1M " + clip + " ::DCIM/101MEDIA/" + n;
  }
  cmds += " && mcopy -i " + img + "@@1M " + photo + " ::DCIM/100MEDIA/MOVI0009.JPG";
  cmds += " && mattrib -i " + img + "@@1M +r ::DCIM/100MEDIA/MOVI0001.MP4 ::DCIM/100MEDIA/MOVI0002.MP4 ::DCIM/100MEDIA/MOVI0003.MP4";
  const std::string out = tsup::run(cmds + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  // The clips' bytes are zeros: only their clusters matter, not their
  // space on the host's disk (a whole run makes twenty such cards).
  EXPECT_TRUE(tsup::dig_holes(img)) << img;
  return img;
}

// The card's capacity in K as the FAT boot sector gives it (minfo):
// clusters x bytes per sector / 1024 x sectors per cluster.
std::uint64_t capacity_k(const std::string& img) {
  int st = 0;
  const std::string py = tsup::python3() +
                         " -S -c \"import re,subprocess,sys\n"
                         "o=subprocess.run(['minfo','-i',sys.argv[1]+'@@1M','::'],capture_output=True,text=True).stdout\n"
                         "g=lambda k:int(re.search(k+r'[:=]\\s*(\\d+)',o).group(1))\n"
                         "spc=g('cluster size'); bps=g('sector size')\n"
                         "data=g('big size')-g('reserved .boot. sectors')-g('fats')*g('Big fatlen')\n"
                         "print((data//spc)*bps//1024*spc)\" " +
                         img;
  const std::string out = tsup::run(py + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  return std::strtoull(out.c_str(), nullptr, 10);
}

// Whether the card holds the clip, and its read-only mark (mattrib).
struct OnCard {
  bool there, read_only;
};
OnCard on_card(const std::string& img, const std::string& path) {
  int st = 0;
  const std::string out = tsup::run("mattrib -i " + img + "@@1M ::" + path + " 2>&1", &st);
  if (st != 0 || out.find(path.substr(path.rfind('/') + 1)) == std::string::npos) return {false, false};
  const std::string flags = out.substr(0, out.find(':'));
  return {true, flags.find('R') != std::string::npos};
}

// A file's size on the card (mdir), 0 when it is not there.
std::uint64_t card_size(const std::string& img, const std::string& path) {
  int st = 0;
  const std::string out = tsup::run("mdir -a -i " + img + "@@1M ::" + path + " 2>&1", &st);
  if (st != 0) return 0;
  const std::string base = path.substr(path.rfind('/') + 1);
  const std::string stem = base.substr(0, base.find('.'));
  for (std::size_t at = out.find(stem); at != std::string::npos; at = out.find(stem, at + 1)) {
    const std::size_t eol = out.find('\n', at);
    std::istringstream line(out.substr(at, eol == std::string::npos ? std::string::npos : eol - at));
    std::string word;
    std::vector<std::string> words;
    while (line >> word) words.push_back(word);
    for (std::size_t i = 1; i < words.size(); ++i)
      if (!words[i].empty() && std::isdigit(static_cast<unsigned char>(words[i][0])) &&
          words[i].find_first_not_of("0123456789") == std::string::npos)
        return std::strtoull(words[i].c_str(), nullptr, 10);
  }
  return 0;
}

// The attribute letters mattrib shows for a file (R, H, S; the archive bit
// left out).
std::string attributes(const std::string& img, const std::string& path) {
  int st = 0;
  const std::string out = tsup::run("mattrib -i " + img + "@@1M ::" + path + " 2>&1", &st);
  std::string flags;
  for (char ch : out.substr(0, out.find(':')))
    if (ch == 'R' || ch == 'H' || ch == 'S') flags += ch;
  return flags;
}

std::string clip(int dir, int n) {
  char b[64];
  std::snprintf(b, sizeof b, "DCIM/%dMEDIA/MOVI%04d.MP4", dir, n);
  return b;
}

// In the firmware with the card inserted as drive D, the DMF having
// scanned its numbered clips.
void with_card(const std::string& img, const std::function<void()>& body) {
  svc::on_card([&] {
    svc::insert_scanned(img);
    if (!testing::Test::HasFatalFailure()) body();
  });
  tsup::expect_fsck_clean(img, svc::kPartOffset);
}

// A recording under way: its clip (the next number) named by the DMF as
// the recorder does, on the card and listed.
void start_recording() {
  ASSERT_TRUE(fwcard::add_listed_file(2, u".MP4", 512));
  sys_status.rec_state = 3;
}

// The protected clips counted (their count and highest number as
// expected), then a recording under way.
void count_then_record(UW limit, UW locked, UW index) {
  pref_set(pref_f::locked_files_limit, static_cast<W>(limit));
  sys_status.overwritable_need_to_update = 1;
  app_check_writable_space_attribute_minus_method();
  ASSERT_EQ(sys_status.locked_files_number, locked);
  ASSERT_EQ(sys_status.dmf_video_last_protect_index, index);
  start_recording();
  svc::drain(0);
}

// The three protected clips counted, then a recording under way.
void record_with_protected(UW limit) { count_then_record(limit, 3, 3); }

// The writable space is the capacity less the protected clips and the
// photos (each size / 1000); the protected clips are counted and their
// highest number noted; the recomputation is done once.
TEST(LoopClips, WritableSpaceFromTheCard) {
  const std::string img = loop_card("writable");
  const std::uint64_t cap = capacity_k(img);
  ASSERT_GT(cap, 200000u);
  with_card(img, [&] {
    pref_set(pref_f::mres, 8);
    pref_set(pref_f::video_quality, 2);
    pref_set(pref_f::split_select, 0);
    pref_set(pref_f::rec_overwrite, 1);
    pref_set(pref_f::locked_files_limit, 5);
    sys_status.overwritable_need_to_update = 1;
    sys_status.dmf_video_last_protect_index = 0;
    sys_status.locked_limit_msg_sent = 0;
    EXPECT_EQ(app_check_writable_space_attribute_minus_method(), 1);
    EXPECT_EQ(sys_status.writable_space, cap - 3 * (kLockedBytes / 1000) - 123456 / 1000);
    EXPECT_EQ(sys_status.locked_files_number, 3u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 3u);
    EXPECT_EQ(sys_status.overwritable_need_to_update, 0);
    EXPECT_EQ(sys_status.locked_limit_msg_sent, 1);
    // Not over the limit: no message.
    EXPECT_EQ(svc::drain(20), std::vector<UW>{});
    // Over it: the message once after start-up, not on every recomputation.
    pref_set(pref_f::locked_files_limit, 2);
    for (const UB sent : {UB{0}, UB{1}}) {
      sys_status.locked_limit_msg_sent = sent;
      sys_status.overwritable_need_to_update = 1;
      app_check_writable_space_attribute_minus_method();
      std::vector<UW> msgs;
      for (UW m : svc::drain(20))
        if (m == 0x00010b05u) msgs.push_back(m);
      EXPECT_EQ(msgs.size(), sent == 0 ? 1u : 0u) << int(sent);
    }
  });
}

// A card put in is counted at once, with loop recording off and before any
// recomputation: its protected clips and their highest number.
TEST(LoopClips, InsertionCountsTheProtectedClips) {
  const std::string img = loop_card("insert_count");
  with_card(img, [&] {
    EXPECT_EQ(sys_status.overwritable_need_to_update, 1);
    EXPECT_EQ(sys_status.locked_files_number, 3u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 3u);
  });
}

// Freeing space for a recording deletes the oldest unprotected clips, one
// by one, until the space is free; the protected clips stay whatever is
// asked, as does the clip being recorded; the walk ends when no
// unprotected clip is left.
TEST(LoopClips, FreeingSpaceDeletesTheOldestUnprotectedClips) {
  constexpr std::uint64_t kClipK = (kClipBytes + 2047) / 2048 * 2;  // clusters of 2 K
  struct Case {
    const char* name;
    int clips;   // clips whose space the need passes (-1: more than the card holds)
    int deleted;
  };
  for (const Case& c : {Case{"none", 0, 0}, Case{"one", 1, 1}, Case{"three", 3, 3}, Case{"all", -1, 11}}) {
    SCOPED_TRACE(c.name);
    const std::string img = loop_card(std::string("free_") + c.name);
    // Each clip's hidden sentence file goes with it.
    const std::string small = tsup::temp_path("free_small");
    int st = 0;
    std::string cmds = "rm -f " + small + " && printf '$GPRMC\\r\\n' > " + small;
    for (int n = 1; n <= 11; ++n) {
      const std::string track = clip(101, n).substr(0, clip(101, n).size() - 3) + "nmea";
      cmds += " && mcopy -i " + img + "@@1M " + small + " ::" + track + " && mattrib -i " + img + "@@1M +h ::" + track;
    }
    const std::string said = tsup::run(cmds + " 2>&1", &st);
    ASSERT_EQ(st, 0) << said;
    with_card(img, [&] {
      start_recording();
      // Where the last walk stopped: a later clip, which must not lead the
      // walk past the older ones.
      AMP_clear_saved_movie_file();
      AMP_dmf_get_movie_file_mode(u"D:\\DCIM\\101MEDIA\\MOVI0005.MP4");
      const INT free0 = AMP_sys_get_free_space(u"D:\\");
      ASSERT_GT(free0, 0);
      // Just above what c.clips - 1 deletions free, in units of 1000 K.
      const UW need = c.clips < 0 ? 1000000u
                      : c.clips == 0 ? static_cast<UW>(free0 / 1000)
                                     : static_cast<UW>((free0 + (c.clips - 1) * kClipK) / 1000 + 1);
      EXPECT_EQ(app_free_space_by_deleting_oldest(need), 0);
      if (c.clips >= 0) {
        EXPECT_GE(static_cast<UW>(AMP_sys_get_free_space(u"D:\\")), need * 1000);
      }
    });
    for (int n = 1; n <= 3; ++n) {
      const OnCard f = on_card(img, clip(100, n));
      EXPECT_TRUE(f.there && f.read_only) << clip(100, n);
    }
    for (int n = 1; n <= 11; ++n) {
      EXPECT_EQ(on_card(img, clip(101, n)).there, n > c.deleted) << clip(101, n);
      const std::string track = clip(101, n).substr(0, clip(101, n).size() - 3) + "nmea";
      EXPECT_EQ(on_card(img, track).there, n > c.deleted) << track;
    }
    EXPECT_TRUE(on_card(img, clip(101, 12)).there) << "the recording's clip";
  }
}

// Too many protected clips: the oldest are deleted (their read-only mark
// taken off first) down to the limit; the "yes" to deleting all of them
// leaves none and restarts the protected numbering; when they crowd out
// loop recording, the oldest go until three loop clips fit. Loop clips
// stay.
TEST(LoopClips, DeletingProtectedClipsOldestFirst) {
  struct Case {
    const char* name;
    INT (*run)();
    UW limit;
    int kept_from;  // the protected clips from this number on stay
    UW index;       // the protected numbering afterwards
  };
  for (const Case& c : {Case{"over the limit", app_too_many_locked_file_process, 1, 3, 3},
                        Case{"limit kept", app_too_many_locked_file_process, 3, 1, 3},
                        Case{"all", y_n_app_yes_set, 1, 4, 0},
                        Case{"space low", app_locked_file_space_low_process, 5, 2, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string img = loop_card("locked");
    with_card(img, [&] {
      pref_set(pref_f::locked_files_limit, static_cast<W>(c.limit));
      sys_status.overwritable_need_to_update = 1;
      app_check_writable_space_attribute_minus_method();
      ASSERT_EQ(sys_status.locked_files_number, 3u);
      const UW before = sys_status.writable_space;
      if (c.run == app_locked_file_space_low_process) {
        // At 1 Mbit/s three clips of L minutes need L x 24,750 K: a length
        // that one more protected clip's space makes fit.
        sys_status.rec_bitrate = 1;
        sys_status.overwrite_check_on = 1;
        const UW l = before / 24750 + 1;
        ASSERT_LT(before, l * 24750);
        ASSERT_GE(before + kLockedBytes / 1000, l * 24750);
        pref_set(pref_f::split_select, 1);
        pref_set(pref_f::split_time, static_cast<W>(l));
        EXPECT_EQ(app_overwrite_space_check(), 0);
      }
      EXPECT_GE(c.run(), 0);
      const UW gone = static_cast<UW>(c.kept_from - 1);
      EXPECT_EQ(sys_status.locked_files_number, 3u - gone);
      EXPECT_EQ(sys_status.writable_space, before + gone * (kLockedBytes / 1000));
      EXPECT_EQ(sys_status.dmf_video_last_protect_index, c.index);
    });
    for (int n = 1; n <= 3; ++n) {
      const OnCard f = on_card(img, clip(100, n));
      EXPECT_EQ(f.there, n >= c.kept_from) << clip(100, n);
      EXPECT_EQ(f.read_only, n >= c.kept_from) << clip(100, n);
    }
    for (int n = 1; n <= 11; ++n) EXPECT_TRUE(on_card(img, clip(101, n)).there) << clip(101, n);
  }
}

// Protecting while MOVI0012 records: MOVI0011 moves whole into 100MEDIA
// as the next protected number, read-only, and is counted; past the limit
// the over-limit message follows. A repeat (the clip before the recording
// is no longer numbered one below it) and a request while USB holds the
// storage are refused.
TEST(LoopClips, ProtectingTheLastClip) {
  const std::string img = loop_card("protect");
  with_card(img, [&] {
    record_with_protected(3);
    if (testing::Test::HasFatalFailure()) return;
    const UW before = sys_status.writable_space;

    EXPECT_GE(app_move_lock_last_recorded_file(), 0);
    EXPECT_EQ(sys_status.lock_result, 0);
    EXPECT_EQ(sys_status.locked_files_number, 4u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 4u);
    EXPECT_EQ(sys_status.writable_space, before - kClipBytes / 1000);
    const std::vector<UW> msgs = svc::drain(20);
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), 0x00010b05u), msgs.end());

    struct Refusal {
      const char* why;
      UB usb;
      UB lock_result;
    };
    for (const Refusal& c : {Refusal{"not consecutive", 0, 0}, Refusal{"usb", 2, 1}}) {
      sys_status.usb_status = c.usb;
      sys_status.lock_result = 0;
      EXPECT_EQ(app_move_lock_last_recorded_file(), -1) << c.why;
      EXPECT_EQ(sys_status.lock_result, c.lock_result) << c.why;
      EXPECT_EQ(sys_status.locked_files_number, 4u) << c.why;
    }
    sys_status.usb_status = 0;
  });
  const OnCard moved = on_card(img, clip(100, 4));
  EXPECT_TRUE(moved.there && moved.read_only);
  EXPECT_FALSE(on_card(img, clip(101, 11)).there);
  EXPECT_TRUE(on_card(img, clip(101, 10)).there);
  int st = 0;
  const std::string size = tsup::run("mdir -i " + img + "@@1M -b ::DCIM/100MEDIA 2>&1 && mdir -i " + img +
                                         "@@1M ::DCIM/100MEDIA/MOVI0004.MP4 2>&1", &st);
  EXPECT_NE(size.find("20000000"), std::string::npos) << size;
}

// A writable space that cannot be told stays so: a protect takes nothing
// from it and a protected clip's delete adds nothing to it (the code is no
// amount of space).
TEST(LoopClips, AnUndeterminedWritableSpaceStaysUndetermined) {
  const std::string img = loop_card("undetermined");
  with_card(img, [&] {
    record_with_protected(5);
    if (testing::Test::HasFatalFailure()) return;
    sys_status.writable_space = APP_SPACE_UNDETERMINED;
    EXPECT_GE(app_move_lock_last_recorded_file(), 0);
    EXPECT_EQ(sys_status.locked_files_number, 4u);
    EXPECT_EQ(sys_status.writable_space, APP_SPACE_UNDETERMINED);
    sys_status.writable_space = APP_SPACE_UNDETERMINED;
    EXPECT_EQ(y_n_app_yes_set(), 0);
    EXPECT_EQ(sys_status.locked_files_number, 0u);
    EXPECT_EQ(sys_status.writable_space, APP_SPACE_UNDETERMINED);
  });
}

// A protect takes the next protected number that nothing in directory
// 100 carries, whatever the count kept in the status record says: past a
// file the DMF does not list, a clip there without its read-only mark, a
// hidden sentence file, on from 1 past 9999, and without a recount since
// the card went in (the insertion's bookkeeping is all zeros). The clip
// moves whole, read-only, and is counted; what held the numbers in use
// stays as it was.
TEST(LoopClips, AProtectNeverTakesANumberInUse) {
  struct Case {
    const char* what;
    const char* before;                 // mtools commands on the card before it goes in ("" none)
    std::function<void()> in_firmware;  // after the count, before the protect
    const char* kept;                   // a file at a number in use, left as it was
    const char* kept_flags;             // its attributes by mattrib
    int number;                         // the number the clip takes
  };
  const std::vector<Case> cases = {
      {"a file the DMF does not list", "",
       [] {
         ff_file_t* f = ff_fopen(u"D:\\DCIM\\100MEDIA\\MOVI0004.MP4", u"w");
         ASSERT_NE(f, nullptr);
         ff_fclose(f);
         ASSERT_EQ(ff_setattr(u"D:\\DCIM\\100MEDIA\\MOVI0004.MP4", 0x01), 0);
       },
       "DCIM/100MEDIA/MOVI0004.MP4", "R", 5},
      {"a clip of directory 100 without its mark", "mattrib -i IMG -r ::DCIM/100MEDIA/MOVI0002.MP4", [] {},
       "DCIM/100MEDIA/MOVI0002.MP4", "", 4},
      // Made after the card's scan, which removes a sentence file without
      // its clip.
      {"a hidden sentence file", "",
       [] {
         ff_file_t* f = ff_fopen(u"D:\\DCIM\\100MEDIA\\MOVI0004.nmea", u"w");
         ASSERT_NE(f, nullptr);
         ff_fclose(f);
         ASSERT_EQ(ff_setattr(u"D:\\DCIM\\100MEDIA\\MOVI0004.nmea", 0x02), 0);
       },
       "DCIM/100MEDIA/MOVI0004.nmea", "H", 5},
      {"numbering past 9999", "", [] { sys_status.dmf_video_last_protect_index = 9999; }, "", "", 4},
      {"no recount since the card went in", "",
       [] {
         sys_status.dmf_video_last_protect_index = 0;
         sys_status.locked_files_number = 0;
         sys_status.overwritable_need_to_update = 1;
       },
       "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = loop_card("protect_in_use");
    // The clip protected has its hidden sentence file, which goes with it.
    {
      const std::string small = tsup::temp_path("protect_in_use_small");
      int st = 0;
      tsup::run("rm -f " + small + " && printf '$GPRMC\\r\\n' > " + small, &st);
      std::string cmds = std::string("mcopy -i IMG SMALL ::DCIM/101MEDIA/MOVI0011.nmea && mattrib -i IMG +h "
                                     "::DCIM/101MEDIA/MOVI0011.nmea") +
                         (c.before[0] != 0 ? " && " : "") + c.before;
      for (std::size_t at; (at = cmds.find("SMALL")) != std::string::npos;) cmds.replace(at, 5, small);
      for (std::size_t at; (at = cmds.find("IMG")) != std::string::npos;) cmds.replace(at, 3, img + "@@1M");
      const std::string said = tsup::run(cmds + " 2>&1", &st);
      ASSERT_EQ(st, 0) << said;
    }
    std::uint64_t kept_size = 0;
    if (c.kept[0] != 0 && c.before[0] != 0) kept_size = card_size(img, c.kept);
    with_card(img, [&] {
      record_with_protected(10);
      if (testing::Test::HasFatalFailure()) return;
      c.in_firmware();
      if (testing::Test::HasFatalFailure()) return;
      sys_status.lock_result = 0xff;
      EXPECT_GE(app_move_lock_last_recorded_file(), 0);
      EXPECT_EQ(sys_status.lock_result, 0);
      EXPECT_EQ(sys_status.locked_files_number, 4u);
      EXPECT_EQ(sys_status.dmf_video_last_protect_index, static_cast<UW>(c.number));
    });
    const OnCard moved = on_card(img, clip(100, c.number));
    EXPECT_TRUE(moved.there && moved.read_only);
    EXPECT_EQ(card_size(img, clip(100, c.number)), kClipBytes);
    EXPECT_FALSE(on_card(img, clip(101, 11)).there);
    const std::string track = clip(100, c.number).substr(0, clip(100, c.number).size() - 3) + "nmea";
    EXPECT_TRUE(on_card(img, track).there) << track;
    EXPECT_EQ(attributes(img, track), "H");
    EXPECT_FALSE(on_card(img, "DCIM/101MEDIA/MOVI0011.nmea").there);
    if (c.kept[0] != 0) {
      const OnCard kept = on_card(img, c.kept);
      EXPECT_TRUE(kept.there) << c.kept;
      EXPECT_EQ(attributes(img, c.kept), c.kept_flags) << c.kept;
      if (c.before[0] != 0) {
        EXPECT_EQ(card_size(img, c.kept), kept_size) << c.kept;
      }
    }
    std::remove(img.c_str());
  }
}

// Another task polling a done answer (move or delete), which comes once:
// the waiting request's wait runs out, though the operation happened.
std::atomic<bool> g_eating{false};
std::atomic<int> g_taken{0};
template <auto Done>
void take_done(VP_INT) {
  while (g_eating) {
    if (mw_async_op_cmd(Done, 0, 0) == 1) ++g_taken;
    dly_tsk(5);
  }
}

// The wait for the move runs out because another poller took the done
// answer, but the clip is at its protected name: it is marked read-only
// and counted, not left unprotected in directory 100 for loop recording
// to delete.
TEST(LoopClips, AMoveWhoseDoneAnswerWasTakenStillProtects) {
  const std::string img = loop_card("protect_taken");
  with_card(img, [&] {
    record_with_protected(5);
    if (testing::Test::HasFatalFailure()) return;
    g_taken = 0;
    g_eating = true;
    T_CTSK ct{TA_HLNG | TA_ACT, 0, take_done<MW_ASYNC_MOVE_DONE>, 10, 0x1000, nullptr};
    ASSERT_GT(acre_tsk(&ct), 0);
    const INT r = app_move_lock_last_recorded_file();
    g_eating = false;
    dly_tsk(20);
    ASSERT_EQ(g_taken, 1) << "the done answer went to the other poller";
    EXPECT_GE(r, 0);
    EXPECT_EQ(sys_status.lock_result, 0);
    EXPECT_EQ(sys_status.locked_files_number, 4u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 4u);
  });
  const OnCard moved = on_card(img, clip(100, 4));
  EXPECT_TRUE(moved.there && moved.read_only);
  EXPECT_FALSE(on_card(img, clip(101, 11)).there);
}

// "Yes" to deleting every protected clip counts a clip's space only once
// its delete is seen done: when another poller takes done answers, the
// clips still go but the writable space does not grow for those unseen;
// measuring the card again finds their space.
TEST(LoopClips, YesToAllCountsSpaceOnlyForDeletesSeenDone) {
  const std::string img = loop_card("yes_taken");
  with_card(img, [&] {
    sys_status.overwritable_need_to_update = 1;
    app_check_writable_space_attribute_minus_method();
    ASSERT_EQ(sys_status.locked_files_number, 3u);
    const UW before = sys_status.writable_space;
    g_taken = 0;
    g_eating = true;
    T_CTSK ct{TA_HLNG | TA_ACT, 0, take_done<MW_ASYNC_DELETE_DONE>, 10, 0x1000, nullptr};
    ASSERT_GT(acre_tsk(&ct), 0);
    EXPECT_EQ(y_n_app_yes_set(), 0);
    g_eating = false;
    dly_tsk(20);
    ASSERT_GE(g_taken, 1) << "a done answer went to the other poller";
    EXPECT_EQ(sys_status.locked_files_number, 0u);
    EXPECT_EQ(sys_status.writable_space, before + static_cast<UW>(3 - g_taken) * (kLockedBytes / 1000));
    sys_status.overwritable_need_to_update = 1;
    app_check_writable_space_attribute_minus_method();
    EXPECT_EQ(sys_status.writable_space, before + 3 * (kLockedBytes / 1000));
  });
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(on_card(img, clip(100, n)).there) << clip(100, n);
  for (int n = 1; n <= 11; ++n) EXPECT_TRUE(on_card(img, clip(101, n)).there) << clip(101, n);
}

// Back in preview after an event recording: the clip just closed, the
// last one on the card, is protected (moved to the next protected number,
// read-only, counted). A repeat is refused: the last clip is then no
// longer the one just recorded.
TEST(LoopClips, ProtectingTheClipJustClosed) {
  const std::string img = loop_card("closed");
  with_card(img, [&] {
    record_with_protected(5);
    if (testing::Test::HasFatalFailure()) return;
    sys_status.rec_state = 1;  // stopped, back in preview

    EXPECT_GE(app_move_lock_last_recorded_file(), 0);
    EXPECT_EQ(sys_status.lock_result, 0);
    EXPECT_EQ(sys_status.locked_files_number, 4u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 4u);
    EXPECT_EQ(app_move_lock_last_recorded_file(), -1);
    EXPECT_EQ(sys_status.locked_files_number, 4u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 4u);
  });
  const OnCard moved = on_card(img, clip(100, 4));
  EXPECT_TRUE(moved.there && moved.read_only);
  EXPECT_FALSE(on_card(img, clip(101, 12)).there);
  EXPECT_FALSE(on_card(img, clip(100, 5)).there);
  const OnCard before = on_card(img, clip(101, 11));
  EXPECT_TRUE(before.there && !before.read_only);
}

}  // namespace

// A clip the DMF still lists but that cannot be deleted (gone from the card
// behind its back) is passed over: the walk goes on with the next clip and
// frees the space there instead of retrying the same clip for ever.
TEST(LoopClips, AFailedDeleteMovesOnToTheNextClip) {
  const std::string img = loop_card("free_failed");
  with_card(img, [&] {
    start_recording();
    ASSERT_EQ(ff_remove(u"D:\\DCIM\\101MEDIA\\MOVI0001.MP4"), 0);
    const INT free0 = AMP_sys_get_free_space(u"D:\\");
    ASSERT_GT(free0, 0);
    // A little more than is free now: one clip deleted makes it.
    const UW need = static_cast<UW>(free0 / 1000 + 1);
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(app_free_space_by_deleting_oldest(need), 0);
    get_tim(&t1);
    EXPECT_LT(t1.ltime - t0.ltime, 60000u);
    EXPECT_GE(static_cast<UW>(AMP_sys_get_free_space(u"D:\\")), need * 1000);
  });
  EXPECT_FALSE(on_card(img, clip(101, 2)).there);
  for (int n = 3; n <= 11; ++n) EXPECT_TRUE(on_card(img, clip(101, n)).there) << clip(101, n);
}

// A card whose free space cannot be read (the file system's drive
// information failing below the middleware) is not emptied on a guess: the
// walk stops at once, says why, and every clip stays; once the free space
// reads again, the same call frees space as usual.
TEST(LoopClips, AnUnreadableFreeSpaceDeletesNoClip) {
  const std::string img = loop_card("free_unreadable");
  const fwh::Run run = svc::on_card([&] {
    svc::insert_scanned(img);
    if (testing::Test::HasFatalFailure()) return;
    start_recording();
    sim::Faults& faults = fwh::board().world().faults();
    faults.arm("fatkit.getdev", 0, 1u << 30);
    EXPECT_LT(AMP_sys_get_free_space(u"D:\\"), 0) << "the fault reaches the free-space read";
    EXPECT_EQ(app_free_space_by_deleting_oldest(1000000u), 0);
    faults.disarm("fatkit.getdev");
    const INT free0 = AMP_sys_get_free_space(u"D:\\");
    ASSERT_GT(free0, 0);
    // One clip more than is free: the oldest goes.
    EXPECT_EQ(app_free_space_by_deleting_oldest(static_cast<UW>(free0 / 1000 + 1)), 0);
  });
  EXPECT_TRUE(run.body_finished);
  EXPECT_NE(run.console.find("free space unreadable (-1): nothing deleted"), std::string::npos);
  tsup::expect_fsck_clean(img, svc::kPartOffset);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(on_card(img, clip(100, n)).there) << clip(100, n);
  EXPECT_FALSE(on_card(img, clip(101, 1)).there) << "deleted once the free space reads";
  for (int n = 2; n <= 12; ++n) EXPECT_TRUE(on_card(img, clip(101, n)).there) << clip(101, n);
}

namespace {

// Bytes of a file on a drive of the firmware once the copy task wrote it
// (at most 10 s); -1 when it is not there.
long file_bytes(const char16_t* path) {
  ff_file_t* f = nullptr;
  for (int i = 0; i < 200 && (f = ff_fopen(path, u"r")) == nullptr; ++i) dly_tsk(50);
  if (f == nullptr) return -1;
  long n = 0;
  char buf[4096];
  for (int got; (got = static_cast<int>(ff_fread(buf, 1, sizeof buf, f))) > 0;) n += got;
  ff_fclose(f);
  return n;
}

// A clip copied from the card to drive A: the target takes the next number
// of drive A's last index (after 9999 number 1 of the next directory),
// which is stored with the bit 30 flag kept; refused for a name without
// numbers, with no directory number left and for another active drive.
TEST(LoopClips, CopyFromTheCardToDriveA) {
  const std::string img = svc::make_card("copy_drives", 0, 0x06, 4, {}, "64M", 16);
  const std::string clip_file = tsup::temp_path("copy_drives_clip");
  int st = 0;
  tsup::run("rm -f " + clip_file + " && truncate -s 300000 " + clip_file, &st);
  const std::string out = tsup::run("mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA && mcopy -i " + img +
                                        "@@1M " + clip_file + " ::DCIM/100MEDIA/MOVI0001.MP4 2>&1",
                                    &st);
  ASSERT_EQ(st, 0) << out;
  svc::on_card(
      [&] {
        ASSERT_TRUE(fwcard::nand_drive_ready(SCM_SLOT_NAND, u"A:\\PROBE.TXT"));
        svc::insert_scanned(img);
        if (testing::Test::HasFatalFailure()) return;
        ff_mkdir(u"A:\\DCIM");
        ff_mkdir(u"A:\\DCIM\\100MEDIA");
        ff_mkdir(u"A:\\DCIM\\101MEDIA");
        // Card to A: number 7 + 1 in directory 100.
        pref_set(pref_f::dmf_internal_last_index, static_cast<W>((1u << 30) | (100u << 17) | 7u));
        sys_status.file_copied = 0;
        EXPECT_EQ(app_copy_file_to_other_drive(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4"), 0);
        EXPECT_EQ(file_bytes(u"A:\\DCIM\\100MEDIA\\MOVI0008.MP4"), 300000);
        EXPECT_EQ(static_cast<UW>(pref_get(pref_f::dmf_internal_last_index)), (1u << 30) | (100u << 17) | 8u);
        EXPECT_EQ(sys_status.file_copied, 1);
        // After number 9999 the copy goes to number 1 of the next directory.
        pref_set(pref_f::dmf_internal_last_index, static_cast<W>((100u << 17) | 9999u));
        EXPECT_EQ(app_copy_file_to_other_drive(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4"), 0);
        EXPECT_EQ(file_bytes(u"A:\\DCIM\\101MEDIA\\MOVI0001.MP4"), 300000);
        EXPECT_EQ(static_cast<UW>(pref_get(pref_f::dmf_internal_last_index)), (101u << 17) | 1u);
        // Refusals: a name without its numbers, no directory number left,
        // another active drive; the index stays.
        EXPECT_EQ(app_copy_file_to_other_drive(u"D:\\X.MP4"), -1);
        pref_set(pref_f::dmf_internal_last_index, static_cast<W>((999u << 17) | 9999u));
        EXPECT_EQ(app_copy_file_to_other_drive(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4"), -1);
        EXPECT_EQ(static_cast<UW>(pref_get(pref_f::dmf_internal_last_index)), (999u << 17) | 9999u);
        sys_status.card_act = 7;
        EXPECT_EQ(app_copy_file_to_other_drive(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4"), -3);
        sys_status.card_act = 4;
      },
      nullptr, "", fwcard::chip_with_drive_g());
  tsup::expect_fsck_clean(img, svc::kPartOffset);
  EXPECT_TRUE(on_card(img, "DCIM/100MEDIA/MOVI0001.MP4").there) << "a copy leaves its source";
}

}  // namespace

namespace {

// After a protect under the limit, the space-low message follows when fewer
// than three loop clips of L minutes fit on what is left (1 Mbit/s: about
// 1,600 s on the 225,000 K left), and not when they fit.
TEST(LoopClips, ProtectingPostsSpaceLowWhenThreeClipsNoLongerFit) {
  struct Case {
    UW minutes;
    bool low;
  };
  for (const Case& c : {Case{60, true}, Case{1, false}}) {
    SCOPED_TRACE(c.minutes);
    const std::string img = loop_card("protect_low");
    with_card(img, [&] {
      record_with_protected(10);
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(sys_status.overwritable_need_to_update, 0);
      sys_status.rec_bitrate = 1;
      sys_status.overwrite_check_on = 1;
      pref_set(pref_f::split_select, 1);
      pref_set(pref_f::split_time, static_cast<W>(c.minutes));
      EXPECT_GE(app_move_lock_last_recorded_file(), 0);
      EXPECT_EQ(sys_status.locked_files_number, 4u);
      const std::vector<UW> msgs = svc::drain(20);
      EXPECT_EQ(std::find(msgs.begin(), msgs.end(), 0x00010b05u), msgs.end());
      EXPECT_EQ(std::find(msgs.begin(), msgs.end(), 0x00010b06u) != msgs.end(), c.low);
    });
  }
}

// The first protect on a card without protected clips (no 100MEDIA yet):
// the clip before the recording becomes 100MEDIA\MOVI0001.MP4, read-only,
// counted, numbering 1; the card stays clean.
TEST(LoopClips, TheFirstProtectedClipOpensDirectory100) {
  const std::string img = svc::make_card("first_protect", 0, 0x0c, 4, {}, "256M");
  const std::string clip_file = tsup::temp_path("first_protect_clip");
  int st = 0;
  tsup::run("rm -f " + clip_file + " && truncate -s 1000000 " + clip_file, &st);
  std::string cmds = "mmd -i " + img + "@@1M ::DCIM ::DCIM/101MEDIA";
  for (int i = 1; i <= 3; ++i) cmds += " && mcopy -i " + img + "@@1M " + clip_file + " ::" + clip(101, i);
  const std::string out = tsup::run(cmds + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  with_card(img, [&] {
    count_then_record(5, 0, 0);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_GE(app_move_lock_last_recorded_file(), 0);
    EXPECT_EQ(sys_status.lock_result, 0);
    EXPECT_EQ(sys_status.locked_files_number, 1u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 1u);
  });
  const OnCard moved = on_card(img, clip(100, 1));
  EXPECT_TRUE(moved.there && moved.read_only);
  EXPECT_FALSE(on_card(img, clip(101, 3)).there);
  EXPECT_TRUE(on_card(img, clip(101, 4)).there) << "the recording's clip";
}

// Deleting protected clips never takes an unprotected one, and the count
// of protected clips is taken from the card, not obeyed: not when the
// protected clips cannot be deleted (gone from the card behind the DMF's
// back), not the clip being recorded when the count is too high, and a
// count too low still lets "yes" delete every protected clip. Every
// 101MEDIA clip and the recording's clip stay; no protected clip is left
// and none is counted.
TEST(LoopClips, ProtectedClipWalksLeaveUnprotectedClips) {
  struct Case {
    const char* name;
    INT (*run)();
    bool remove_protected;  // the protected clips vanish behind the DMF's back
    UW stale_count;         // 0: the count the recomputation found
  };
  for (const Case& c : {Case{"protected clips gone, yes to all", y_n_app_yes_set, true, 0},
                        Case{"protected clips gone, over the limit", app_too_many_locked_file_process, true, 0},
                        Case{"stale count, yes to all", y_n_app_yes_set, false, 20},
                        Case{"stale count, over the limit", app_too_many_locked_file_process, false, 20},
                        Case{"count too low, yes to all", y_n_app_yes_set, false, 1}}) {
    SCOPED_TRACE(c.name);
    const std::string img = loop_card("walk_unprotected");
    with_card(img, [&] {
      record_with_protected(0);
      if (testing::Test::HasFatalFailure()) return;
      if (c.remove_protected) {
        for (const char16_t* p : {u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", u"D:\\DCIM\\100MEDIA\\MOVI0002.MP4",
                                  u"D:\\DCIM\\100MEDIA\\MOVI0003.MP4"}) {
          ASSERT_EQ(ff_setattr(p, 0), 0);
          ASSERT_EQ(ff_remove(p), 0);
        }
      }
      if (c.stale_count != 0) sys_status.locked_files_number = c.stale_count;
      c.run();
      EXPECT_EQ(sys_status.locked_files_number, 0u);
    });
    std::string gone;
    for (int n = 1; n <= 11; ++n)
      if (!on_card(img, clip(101, n)).there) (gone += ' ') += clip(101, n);
    EXPECT_EQ(gone, "") << "unprotected clips deleted";
    EXPECT_TRUE(on_card(img, clip(101, 12)).there) << "the recording's clip";
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(on_card(img, clip(100, n)).there) << clip(100, n);
  }
}

}  // namespace

namespace {

std::string resume_name() {
  std::string s;
  for (UH c : sys_status.too_many_files_resume_name) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

// The over-limit deletion in slices: 40 protected clips over a limit of 2
// take two calls (31 clips visited, then the rest down to the limit), the
// second going on where the first stopped; with a count too high it stops
// at the first loop clip and takes the count from the card. Loop clips and
// the recording's clip stay.
TEST(LoopClips, TooManyFilesGoesOnWhereItStopped) {
  const std::string img = svc::make_card("slices", 0, 0x0c, 4, {}, "256M");
  const std::string small = tsup::temp_path("slices_clip");
  int st = 0;
  tsup::run("rm -f " + small + " && truncate -s 1000 " + small, &st);
  const std::string stage = tsup::temp_path("slices_stage");
  std::string cmds = "rm -rf " + stage + " && mkdir -p " + stage;
  for (int i = 1; i <= 40; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "/MOVI%04d.MP4", i);
    cmds += " && cp " + small + " " + stage + n;
  }
  cmds += " && mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA && mcopy -i " + img + "@@1M " + stage +
          "/* ::DCIM/100MEDIA/ && mattrib -i " + img + "@@1M +r '::DCIM/100MEDIA/*.MP4'";
  for (int i = 1; i <= 3; ++i) cmds += " && mcopy -i " + img + "@@1M " + small + " ::" + clip(101, i);
  const std::string out = tsup::run(cmds + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  with_card(img, [&] {
    count_then_record(2, 40, 40);
    if (testing::Test::HasFatalFailure()) return;

    EXPECT_EQ(app_too_many_files_process(), 0);
    EXPECT_EQ(sys_status.locked_files_number, 9u);
    EXPECT_EQ(sys_status.too_many_files_resume_valid, 1);
    EXPECT_NE(resume_name().find("100MEDIA\\MOVI0032.MP4"), std::string::npos) << resume_name();
    EXPECT_EQ(app_too_many_files_process(), 0);
    EXPECT_EQ(sys_status.locked_files_number, 2u);
    EXPECT_NE(resume_name().find("100MEDIA\\MOVI0039.MP4"), std::string::npos) << resume_name();
    dly_tsk(3000);

    pref_set(pref_f::locked_files_limit, 0);
    sys_status.locked_files_number = 20;
    EXPECT_EQ(app_too_many_files_process(), 0);
    EXPECT_EQ(sys_status.locked_files_number, 0u);
    EXPECT_EQ(sys_status.too_many_files_resume_valid, 0);
    dly_tsk(3000);
  });
  std::string left;
  for (int n = 1; n <= 40; ++n)
    if (on_card(img, clip(100, n)).there) (left += ' ') += clip(100, n);
  EXPECT_EQ(left, "") << "protected clips left";
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(on_card(img, clip(101, n)).there) << clip(101, n);
}

// Protected clips past the limit go oldest first by their numbers round
// the circle 1..9999 (the oldest is the number after the widest run of free
// numbers), whatever their dates say: the numbering starts again at 1 past
// 9999, and a clock that started again from its default after a battery
// loss dates the newer clips years before the older ones. Both walks over
// the limit (the waiting one and the one in slices) delete the same two;
// the loop clips and the recording's clip stay.
TEST(LoopClips, ProtectedClipsPastTheNumberingsWrapGoOldestFirst) {
  struct Clip {
    int number;
    const char* date;  // the file's date on the card, as the camera's clock gave it
  };
  struct Case {
    const char* name;
    std::vector<Clip> clips;  // oldest first
  };
  const std::vector<Case> cases = {
      {"numbers in order",
       {{1, "2024-06-01 10:00"}, {2, "2024-06-01 10:01"}, {3, "2024-06-01 10:02"}, {4, "2024-06-01 10:03"},
        {5, "2024-06-01 10:04"}}},
      {"past 9999",
       {{9997, "2024-06-01 10:00"}, {9998, "2024-06-01 10:01"}, {9999, "2024-06-01 10:02"}, {1, "2024-06-01 10:03"},
        {2, "2024-06-01 10:04"}}},
      {"a clock that started again",
       {{9998, "2024-06-01 10:00"}, {9999, "2024-06-01 10:01"}, {1, "2013-01-01 00:00"}, {2, "2013-01-01 00:01"},
        {3, "2013-01-01 00:02"}}},
      {"a clock that started again, no wrap",
       {{40, "2024-06-01 10:00"}, {41, "2024-06-01 10:01"}, {42, "2013-01-01 00:00"}, {43, "2013-01-01 00:01"},
        {44, "2013-01-01 00:02"}}},
  };
  struct Walk {
    const char* name;
    INT (*run)();
  };
  for (const Walk& w : {Walk{"waiting", app_too_many_locked_file_process}, Walk{"in slices", app_too_many_files_process}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.name);
      const std::string img = svc::make_card("wrap", 0, 0x0c, 4, {}, "256M");
      const std::string src = tsup::temp_path("wrap_clip");
      int st = 0;
      std::string cmds = "mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA ::DCIM/101MEDIA";
      for (const Clip& k : c.clips) {
        char n[64];
        std::snprintf(n, sizeof n, "MOVI%04d.MP4", k.number);
        cmds += " && rm -f " + src + " && truncate -s 1000 " + src + " && touch -d '" + k.date + "' " + src +
                " && mcopy -m -i " + img + "@@1M " + src + " ::DCIM/100MEDIA/" + n + " && mattrib -i " + img +
                "@@1M +r ::DCIM/100MEDIA/" + n;
      }
      cmds += " && rm -f " + src + " && truncate -s 1000 " + src + " && mcopy -i " + img + "@@1M " + src + " ::" +
              clip(101, 1);
      const std::string out = tsup::run(cmds + " 2>&1", &st);
      ASSERT_EQ(st, 0) << out;
      with_card(img, [&] {
        pref_set(pref_f::locked_files_limit, 3);
        sys_status.overwritable_need_to_update = 1;
        app_check_writable_space_attribute_minus_method();
        ASSERT_EQ(sys_status.locked_files_number, 5u);
        start_recording();
        svc::drain(0);
        sys_status.too_many_files_resume_valid = 0;
        EXPECT_GE(w.run(), 0);
        EXPECT_EQ(sys_status.locked_files_number, 3u);
        dly_tsk(3000);
      });
      for (std::size_t i = 0; i < c.clips.size(); ++i) {
        const OnCard f = on_card(img, clip(100, c.clips[i].number));
        EXPECT_EQ(f.there, i >= 2) << clip(100, c.clips[i].number);
        EXPECT_EQ(f.read_only, i >= 2) << clip(100, c.clips[i].number);
      }
      EXPECT_TRUE(on_card(img, clip(101, 1)).there);
      EXPECT_TRUE(on_card(img, clip(101, 2)).there) << "the recording's clip";
      std::remove(src.c_str());
      std::remove(img.c_str());
    }
  }
}

// The protected numbering raised from four ASCII digits, never lowered;
// anything but four digits changes nothing.
TEST(LoopClips, LastProtectIndexFromFourDigits) {
  struct Case {
    const char* digits;
    INT result;
    UW index;  // from 3
  };
  for (const Case& c : {Case{"0007", 0, 7}, Case{"0002", 0, 3}, Case{"9999", 0, 9999}, Case{"12a4", -1, 3},
                        Case{"123", -1, 3}, Case{"", -1, 3}, Case{nullptr, -1, 3}}) {
    SCOPED_TRACE(c.digits ? c.digits : "null");
    sys_status.dmf_video_last_protect_index = 3;
    EXPECT_EQ(app_update_last_protect_index(c.digits), c.result);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, c.index);
  }
  sys_status.dmf_video_last_protect_index = 0;
}

}  // namespace

namespace {

// A card whose clips are all protected: the recomputation's walk over the
// protected clips ends at the last one (the DMF's next clip after it is the
// first again), counts three and takes their space off; freeing space for a
// recording deletes none of them.
TEST(LoopClips, ACardOfOnlyProtectedClips) {
  const std::string img = svc::make_card("only_protected", 0, 0x0c, 4, {}, "256M");
  const std::string locked = tsup::temp_path("only_protected_locked");
  int st = 0;
  std::string cmds = "rm -f " + locked + " && truncate -s " + std::to_string(kLockedBytes) + " " + locked +
                     " && mmd -i " + img + "@@1M ::DCIM ::DCIM/100MEDIA";
  for (int i = 1; i <= 3; ++i) cmds += " && mcopy -i " + img + "@@1M " + locked + " ::" + clip(100, i);
  cmds += " && mattrib -i " + img + "@@1M +r '::DCIM/100MEDIA/*.MP4'";
  const std::string out = tsup::run(cmds + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  const std::uint64_t cap = capacity_k(img);
  with_card(img, [&] {
    pref_set(pref_f::locked_files_limit, 5);
    sys_status.overwritable_need_to_update = 1;
    sys_status.dmf_video_last_protect_index = 0;
    app_check_writable_space_attribute_minus_method();
    EXPECT_EQ(sys_status.locked_files_number, 3u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 3u);
    EXPECT_EQ(sys_status.writable_space, cap - 3 * (kLockedBytes / 1000));
    const INT free0 = AMP_sys_get_free_space(u"D:\\");
    ASSERT_GT(free0, 0);
    EXPECT_EQ(app_free_space_by_deleting_oldest(static_cast<UW>(free0 / 1000 + 1)), 0);
  });
  for (int n = 1; n <= 3; ++n) {
    const OnCard c = on_card(img, clip(100, n));
    EXPECT_TRUE(c.there && c.read_only) << clip(100, n);
  }
}

}  // namespace

namespace {

// "Yes" to deleting every protected clip while the oldest cannot be deleted
// (held open, so the delete task's remove fails): the delete task still
// raises its done flag, and the space of the clip that stayed must not be
// added to the writable space; only the two clips deleted count. The clip
// that stayed keeps its read-only mark and its count (so the protected
// numbers are not started again under it), and the console says why.
TEST(LoopClips, AProtectedClipWhoseDeleteFailsAddsNoSpace) {
  const std::string img = loop_card("locked_busy");
  UW grew = 0;
  const fwh::Run run = svc::on_card([&] {
    svc::insert_scanned(img);
    if (testing::Test::HasFatalFailure()) return;
    record_with_protected(0);
    if (testing::Test::HasFatalFailure()) return;
    ff_file_t* held = ff_fopen(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", u"r");
    ASSERT_NE(held, nullptr);
    const UW space0 = sys_status.writable_space;
    EXPECT_EQ(y_n_app_yes_set(), 0);
    grew = sys_status.writable_space - space0;
    EXPECT_EQ(sys_status.locked_files_number, 1u);
    EXPECT_EQ(sys_status.dmf_video_last_protect_index, 3u);
    EXPECT_EQ(ff_fclose(held), 0);
  });
  EXPECT_TRUE(run.body_finished);
  EXPECT_NE(run.console.find("---------y_n_app_yes_set:D:\\DCIM\\100MEDIA\\MOVI0001.MP4 delete failed, the clip "
                             "stays on the card---------"),
            std::string::npos);
  tsup::expect_fsck_clean(img, svc::kPartOffset);
  EXPECT_EQ(grew, 2 * (kLockedBytes / 1000));
  const OnCard held = on_card(img, clip(100, 1));
  EXPECT_TRUE(held.there) << "the clip held open";
  EXPECT_TRUE(held.read_only) << "the clip held open keeps its protection";
  for (int n = 2; n <= 3; ++n) EXPECT_FALSE(on_card(img, clip(100, n)).there) << clip(100, n);
  for (int n = 1; n <= 12; ++n) EXPECT_TRUE(on_card(img, clip(101, n)).there) << clip(101, n);
}

// The limit walk with the oldest protected clip held open: the clip that
// stays is still protected on the card, so it counts toward the limit and the
// walk deletes the next protected clips down to it (limit 1: both others).
TEST(LoopClips, AProtectedClipWhoseDeleteFailsCountsTowardTheLimit) {
  const std::string img = loop_card("locked_busy_limit");
  UW grew = 0;
  const fwh::Run run = svc::on_card([&] {
    svc::insert_scanned(img);
    if (testing::Test::HasFatalFailure()) return;
    record_with_protected(1);
    if (testing::Test::HasFatalFailure()) return;
    ff_file_t* held = ff_fopen(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", u"r");
    ASSERT_NE(held, nullptr);
    const UW space0 = sys_status.writable_space;
    app_too_many_locked_file_process();
    grew = sys_status.writable_space - space0;
    EXPECT_EQ(sys_status.locked_files_number, 1u);
    EXPECT_EQ(ff_fclose(held), 0);
  });
  EXPECT_TRUE(run.body_finished);
  EXPECT_NE(run.console.find("---------app_too_many_locked_file_process:D:\\DCIM\\100MEDIA\\MOVI0001.MP4 delete "
                             "failed, the clip stays on the card---------"),
            std::string::npos);
  tsup::expect_fsck_clean(img, svc::kPartOffset);
  EXPECT_EQ(grew, 2 * (kLockedBytes / 1000));
  const OnCard held = on_card(img, clip(100, 1));
  EXPECT_TRUE(held.there && held.read_only) << "the clip held open stays protected";
  for (int n = 2; n <= 3; ++n) EXPECT_FALSE(on_card(img, clip(100, n)).there) << clip(100, n);
  for (int n = 1; n <= 12; ++n) EXPECT_TRUE(on_card(img, clip(101, n)).there) << clip(101, n);
}

}  // namespace
