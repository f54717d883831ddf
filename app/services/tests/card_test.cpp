// Cards on the board's SD slot (drive D), made by mkfs.fat and mtools: the
// insertion sequence in its task, its result, the status it leaves, the
// messages it leaves pending and their order; removal falling back to drive
// A; the checks before recording; the clock file. The card is checked by
// fsck.fat and mtools afterwards.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/card.h"
#include "app/pref.h"
#include "app/services.h"
#include "app/sys_files.h"
#include "app/sys_status.h"
#include "board/board.h"
#include "card_insert.h"
#include "svc_fixture.h"
#include "mw/disp_gobj.h"
#include "mw/pending.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"
#include "sys/hmi.h"
#include "sys/rtc.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "svc_card.h"
#include "app/loop_space.h"
#include "mw/amp.h"

namespace {

using svc::clear_card_state;
using svc::drain;
using svc::kPartOffset;
using svc::make_card;
using svc::run_insertion;
using svc::Insertion;

// The insertion sequence by card: accepted cards become the active drive D
// (card_act 4) with their partition type, write protection and cluster
// flag; an unformatted card and one of an unknown partition type become
// active marked as such. The messages pending after the task come in their
// order; the write test leaves no file behind and the volume clean.
TEST(Card, InsertionByCardKind) {
  struct Case {
    std::string name;
    int type, spc;
    bool fw_file, wp;
    INT result;
    UB format, attr, small;
    std::vector<UW> msgs;
  };
  const std::vector<Case> cases = {
      {"s32_fw", 0x0c, 32, true, false, 0, 0x0c, 0, 1, {0xf0020003u, 0x40050003u, 0x00010005u}},
      {"s64", 0x0c, 64, false, false, 0, 0x0c, 0, 0, {0xf0020003u}},
      {"s64_wp", 0x0c, 64, false, true, 0, 0x0c, 1, 0, {0xf0020003u}},
      {"zeros", 0, 0, false, false, -2, 0, 0, 0, {0xf0020003u}},
      {"linux", 0x83, 64, false, false, -10, 0xfd, 0, 0, {0xf0020003u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> files;
    if (c.fw_file) files.push_back({"zozaz.bin", "firmware"});
    const std::string img = make_card(c.name, 16, c.type, c.spc, files);
    svc::on_card([&] {
      ff_set_own_task_mode(FF_MODE_UTF16);
      if (c.wp) fwh::board().cards().set_write_protect(true);
      fwcard::insert_card(img);
      const Insertion r = run_insertion(3);
      EXPECT_EQ(r.result, c.result);
      EXPECT_EQ(app_card_act(), 4);
      EXPECT_EQ(sys_status.card_format, c.format);
      EXPECT_EQ(sys_status.card_attr, c.attr);
      EXPECT_EQ(sys_status.card_small_cluster, c.small);
      EXPECT_EQ(r.after_done, c.msgs);
      if (c.fw_file) {
        EXPECT_EQ(sys_status.fw_file_drive, 3);
      }
      if (c.result == 0) {
        EXPECT_EQ(sys_status.card_slot_state[2] & 0x05, c.wp ? 0x01 : 0x05) << "in use, write-tested";
        // The same card again: nothing to do.
        EXPECT_EQ(app_card_insert_process(3), APP_CARD_NOTHING_TO_DO);
      }
    });
    if (c.spc && c.type == 0x0c) {
      tsup::expect_fsck_clean(img, kPartOffset);
      int st = 0;
      const std::string dir = tsup::run("mdir -i " + img + "@@1M -b :: 2>&1", &st);
      EXPECT_EQ(dir.find(".zzz"), std::string::npos) << dir;
    }
  }
}

// Removing the active card D with no other card leaves the camera without
// a drive; with drive A notified, the sequence goes on to A (rank 1). An
// unsupported slot is refused.
TEST(Card, RemovalPicksTheNextCardOrNone) {
  const std::string img = make_card("removal", 16, 0x0c, 64);
  fwh::Run r = svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    fwcard::insert_card(img);
    ASSERT_EQ(run_insertion(3).result, 0);
    ASSERT_EQ(app_card_act(), 4);
    fwh::board().cards().remove();
    dly_tsk(200);
    EXPECT_EQ(app_card_remove_process(3), 0);
    EXPECT_EQ(app_card_act(), 0);
    EXPECT_EQ(sys_status.card_format, 0);
    EXPECT_EQ(sys_status.card_attr, 0);
    EXPECT_EQ(sys_status.card_slot_state[2], 0);

    fwcard::insert_card(img);
    ASSERT_EQ(run_insertion(3).result, 0);
    sys_status.card_slot_state[0] = 0x02;  // drive A notified
    fwh::board().cards().remove();
    dly_tsk(200);
    EXPECT_EQ(app_card_remove_process(3), 1);
    EXPECT_NE(app_card_act(), 4);
    EXPECT_EQ(app_card_remove_process(5), APP_CARD_GONE);
  });
  EXPECT_NE(r.console.find("Card removed: D"), std::string::npos);
  EXPECT_NE(r.console.find("unknown card slot 5"), std::string::npos);
}

// The write test at its edges: a card too full for the test file passes it
// (the file is removed, the bit set); a card pulled out during the sequence
// ends it with -6 or -2 and leaves no drive active.
TEST(Card, WriteTestOnAFullCardAndACardPulledOut) {
  const std::string full = make_card("full", 0, 0x06, 4, {}, "64M", 16);
  int st = 0;
  const std::string py = tsup::python3() +
                         " -S -c \"import re,subprocess,sys\n"
                         "o=subprocess.run(['mdir','-i',sys.argv[1]+'@@1M','::'],capture_output=True,text=True).stdout\n"
                         "free=int(re.sub(r'\\D','',o.strip().splitlines()[-1]))\n"
                         "open(sys.argv[2],'wb').write(bytes(free-65536))\" " +
                         full + " " + tsup::temp_path("filler");
  ASSERT_EQ((tsup::run(py + " 2>&1", &st), st), 0);
  ASSERT_EQ((tsup::run("mcopy -i " + full + "@@1M " + tsup::temp_path("filler") + " ::filler 2>&1", &st), st), 0);
  std::remove(tsup::temp_path("filler").c_str());
  EXPECT_TRUE(tsup::dig_holes(full));
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    fwcard::insert_card(full);
    EXPECT_EQ(run_insertion(3).result, 0);
    EXPECT_EQ(app_card_act(), 4);
    EXPECT_EQ(sys_status.card_slot_state[2] & 0x04, 0x04);
  });
  tsup::expect_fsck_clean(full, kPartOffset);
  const std::string dir = tsup::run("mdir -i " + full + "@@1M -b :: 2>&1", &st);
  EXPECT_EQ(dir.find(".zzz"), std::string::npos) << dir;

  for (int after : {0, 8, 40, 120}) {
    SCOPED_TRACE(after);
    const std::string img = make_card("pulled", 1, 0x0c, 8);
    svc::on_card([&] {
      ff_set_own_task_mode(FF_MODE_UTF16);
      fwcard::insert_card(img);
      fwh::board().world().faults().arm("card.remove", static_cast<std::uint64_t>(after), 1);
      const INT r = run_insertion(3).result;
      fwh::board().world().faults().disarm("card.remove");
      if (r == 0) {
        // Pulled after the sequence: the removal takes the drive away.
        EXPECT_EQ(app_card_act(), 4);
      } else {
        EXPECT_TRUE(r == APP_CARD_GONE || r == -2) << r << " " << app_card_act();
        EXPECT_NE(app_card_act(), 4);
        EXPECT_EQ(sys_status.card_slot_state[2], 0);
      }
      dly_tsk(200);
      app_card_remove_process(3);
      EXPECT_EQ(app_card_act(), 0);
      EXPECT_EQ(sys_status.card_format, 0);
    });
  }
}

// A card that stops taking data while it stays in the slot with room:
// every sector transfer from the n-th of the write test on fails, from the
// start (the free space cannot be read either), midway through the writes,
// and after the last write when only the sync can tell. The test reports
// -1 and leaves the write-tested bit clear. Put in again, the card passes,
// and no test file is left on a clean volume.
TEST(Card, WriteTestFailsOnACardThatTakesNoData) {
  for (std::uint64_t after : {0u, 40u, 256u, 262u}) {
    SCOPED_TRACE(after);
    const std::string img = make_card("nodata", 1, 0x0c, 8);
    svc::on_card([&] {
      ff_set_own_task_mode(FF_MODE_UTF16);
      svc::insert_scanned(img);
      sys_status.card_slot_state[2] &= static_cast<UB>(~0x04u);
      fwh::board().world().faults().arm("card.data_crc", after, 1u << 30);
      EXPECT_EQ(app_card_write_test('D'), -1);
      fwh::board().world().faults().disarm("card.data_crc");
      EXPECT_EQ(sys_status.card_slot_state[2] & 0x04, 0);
      fwh::board().cards().remove();
      dly_tsk(200);
      app_card_remove_process(3);
      ASSERT_TRUE(fwcard::insert_card(img));
      EXPECT_EQ(run_insertion(3).result, 0);
      EXPECT_EQ(sys_status.card_slot_state[2] & 0x04, 0x04);
      ff_stat_t st{};
      EXPECT_LT(ff_stat(u"D:\\.zzz", &st), 0);
    });
    tsup::expect_fsck_clean(img, kPartOffset);
    int st = 0;
    const std::string dir = tsup::run("mdir -i " + img + "@@1M -a -b :: 2>&1", &st);
    EXPECT_EQ(dir.find(".zzz"), std::string::npos) << dir;
  }
}

// The storage task's second look at a card going in: without it the card
// is known sooner after the slot's debounce; the start-up's parameter puts
// the 550 ms look back (virtual time, from the card in the slot to the card
// manager's insertion event).
volatile bool g_card_known = false;
void card_known(INT slot, INT event) {
  if (slot == 3 && event == 1) g_card_known = true;
}

TEST(Card, StartUpParameterGivesTheCardItsSecondLook) {
  const std::string img = make_card("second_look", 1, 0x0c, 8);
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    ASSERT_EQ(scardmgr_register_callback(card_known), 0);
    auto known_after = [&] {
      g_card_known = false;
      std::string err;
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      EXPECT_TRUE(fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) << err;
      for (int i = 0; i < 2000 && !g_card_known; ++i) dly_tsk(5);
      get_tim(&t1);
      EXPECT_TRUE(g_card_known);
      dly_tsk(3000);
      fwh::board().cards().remove();
      dly_tsk(3000);
      app_card_remove_process(3);
      return static_cast<std::int64_t>(t1.ltime - t0.ltime);
    };
    stk_set_debounce(3, 0);
    known_after();  // the first card of the run also waits for the slot's start
    const std::int64_t without = known_after();
    EXPECT_EQ(app_card_set_stk_param(), 0);
    const std::int64_t with = known_after();
    const std::int64_t again = known_after();
    EXPECT_GE(with - without, 300) << without << " ms, then " << with << " ms";
    EXPECT_EQ(again, with);
    scardmgr_unregister_callback(card_known);
  });
}

// Removing the active card D while drive A holds a ready volume makes A the
// active drive through a new insertion sequence (rank 1): card_act 1 and
// A's file system, not merely "no longer D".
TEST(Card, RemovingDWithDriveAReadyMakesAActive) {
  const std::string img = make_card("removal_a", 16, 0x0c, 64);
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    ASSERT_TRUE(fwcard::nand_drive_ready(SCM_SLOT_NAND, u"A:\\PROBE.TXT"));
    fwcard::insert_card(img);
    ASSERT_EQ(run_insertion(3).result, 0);
    ASSERT_EQ(app_card_act(), 4);
    sys_status.card_slot_state[0] = 0x02;  // drive A notified
    fwh::board().cards().remove();
    dly_tsk(200);
    EXPECT_EQ(app_card_remove_process(3), 1);
    EXPECT_EQ(app_card_act(), 1);
    EXPECT_NE(sys_status.card_format, 0);
    EXPECT_EQ(sys_status.card_slot_state[0] & 0x01, 0x01);
  });
}

// The checks before recording, in their order, by the status they read;
// card_act 0xff is "deciding", not a drive.
TEST(Card, EncCheckByStatus) {
  const std::string img = make_card("enc", 1, 0x0c, 8);
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    fwcard::insert_card(img);
    ASSERT_EQ(run_insertion(3).result, 0);
    struct Case {
      UB act, format;
      UW time_left;
      INT want;
    };
    const std::vector<Case> cases = {
        {0, 0x0c, 100, -1}, {0xff, 0x0c, 100, -1}, {4, 0, 100, -2}, {4, 0xfe, 100, -9},
        {4, 0xfd, 100, -10}, {4, 0x0c, 0, -4},     {4, 0x0c, 100, 0},
    };
    for (const Case& c : cases) {
      sys_status.card_act = c.act;
      sys_status.card_format = c.format;
      sys_status.rec_time_left = c.time_left;
      EXPECT_EQ(app_card_enc_check(1), c.want) << int(c.act) << " " << int(c.format) << " " << c.time_left;
    }
  });
}

// A second card in slot 2 (rank 2) while D (rank 6) is active: nothing to
// do, D stays the active drive.
INT slot2_status(scardmgr_status_t* st) {
  st->present = 1;
  st->flags = SCM_ST_MEMORY | SCM_ST_SD;
  st->sectors = 2u * 1024 * 1024;
  st->sector_size = 512;
  st->part_type = SCM_PT_FAT32;
  return 0;
}

TEST(Card, ASlot2CardUnderDIsNothingToDo) {
  const std::string img = make_card("slot2", 1, 0x0c, 8);
  svc::on_card([&] {
    ff_set_own_task_mode(FF_MODE_UTF16);
    fwcard::insert_card(img);
    ASSERT_EQ(run_insertion(3).result, 0);
    static scardmgr_dev_t dev{};
    std::snprintf(dev.name, sizeof dev.name, "slot2");
    dev.get_status = slot2_status;
    ASSERT_EQ(scardmgr_register_slot(2, &dev), 0);
    EXPECT_EQ(app_card_insert_process(2), APP_CARD_NOTHING_TO_DO);
    EXPECT_EQ(app_card_act(), 4);
    EXPECT_EQ(sys_status.card_format, 0x0c);
    EXPECT_EQ(AMP_system_cmd(0xb0000084u, 0, 0), 3) << "the recording drive stays D";
    scardmgr_unregister_slot(2);
  });
}

// With 12287 K free the remaining recording time is 0 and the card check
// before recording refuses (-4) even with time left; with 12288 K it passes.
TEST(Card, EncCheckAtTheFreeSpaceReserve) {
  for (const UW free_k : {12287u, 12288u}) {
    SCOPED_TRACE(free_k);
    bool exact = false;
    // The insertion may take a cluster of its own: the card that comes out
    // at free_k serves.
    for (const UW extra : {0u, 2u, 4u}) {
      if (exact) break;
      const std::string img = svc::card_with_free("enc_reserve" + std::to_string(free_k), free_k + extra, 1);
      svc::on_card([&] {
        svc::insert_scanned(img);
        if (testing::Test::HasFatalFailure()) return;
        exact = AMP_sys_get_free_space(u"D:\\") == static_cast<INT>(free_k);
        if (!exact) return;
        if (free_k < 12288) {
          ASSERT_EQ(app_calc_record_time(), 0);
          EXPECT_EQ(sys_status.rec_time_left, 0u);
        }
        // The free space alone decides while time is left.
        sys_status.rec_time_left = 100;
        EXPECT_EQ(app_card_enc_check(1), free_k < 12288 ? -4 : 0);
      });
    }
    EXPECT_TRUE(exact) << "no card came out at the free space asked";
  }
}

// Before a pre-recording the encode buffers are checked: when the recorder
// answers that they do not fit, the card check fails with -5 (mode 1 only).
int encode_buffers_do_not_fit(const mw_pending_call_t* c, int* answer) {
  if (std::strcmp(c->who, "recorder") != 0 || c->cmd != 0xba00200cu) return 0;
  *answer = -1;
  return 1;
}

TEST(Card, EncCheckRefusesWhenTheEncodeBuffersDoNotFit) {
  const std::string img = make_card("enc5", 1, 0x0c, 8);
  svc::on_card(
      [&] {
        ff_set_own_task_mode(FF_MODE_UTF16);
        fwcard::insert_card(img);
        ASSERT_EQ(run_insertion(3).result, 0);
        sys_status.rec_time_left = 100;
        pref_set(pref_f::pre_record, 1);
        EXPECT_EQ(app_card_enc_check(1), -5);
        EXPECT_EQ(app_card_enc_check(0), 0);
      },
      encode_buffers_do_not_fit);
}

// The clock file: the line beginning "time" sets the clock (no newline at
// the end needed); values out of range and short lines are skipped; the file
// goes.
TEST(Card, TimeFileSetsTheClockAndGoes) {
  struct Case {
    std::string text;
    int y, mo, d, h, mi, s;  // y 0: the clock stays as set before
  };
  const std::vector<Case> cases = {
      {"time 2014 03 05 10 20 30", 2014, 3, 5, 10, 20, 30},
      {"x\ntime 2020/12/31 23:59:58\r\n", 2020, 12, 31, 23, 59, 58},
      {"time 2051 01 01 00 00 00", 0, 0, 0, 0, 0, 0},
      {"time 2014 13 05 10 20 30\ntime 2014 02 05 10 61 30", 0, 0, 0, 0, 0, 0},
      {"time 2014 03", 0, 0, 0, 0, 0, 0},
      {"time 2013 01 01 00 00 00", 2013, 1, 1, 0, 0, 0},
      // The clock holds 31 bits of seconds: its last second is taken, a later
      // date (still inside the accepted years) is refused, not wrapped.
      {"time 2038 01 19 03 14 07", 2038, 1, 19, 3, 14, 7},
      {"time 2038 01 19 03 14 08", 0, 0, 0, 0, 0, 0},
      {"time 2040 06 15 12 00 00", 0, 0, 0, 0, 0, 0},
      {"time 2050 12 31 23 59 59", 0, 0, 0, 0, 0, 0},
      {"time 2012 12 31 23 59 59", 0, 0, 0, 0, 0, 0},
      {"time 2014 02 30 10 20 30", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string img = make_card("timefile", 1, 0x0c, 8, {{"sys_time.txt", c.text}});
    int st = 0;
    tsup::run("mmd -i " + img + "@@1M ::sys && mmove -i " + img + "@@1M ::sys_time.txt ::sys/time.txt", &st);
    ASSERT_EQ(st, 0);
    svc::on_card([&] {
      ff_set_own_task_mode(FF_MODE_UTF16);
      fwcard::insert_card(img);
      sys_tm before{};
      before.year = 2024;
      before.mon = 0;
      before.mday = 1;
      sys_set_time(&before);
      EXPECT_EQ(app_load_time_file(), 0);
      sys_tm now{};
      sys_get_time(&now);
      if (c.y) {
        EXPECT_EQ(now.year, c.y);
        EXPECT_EQ(now.mon + 1, c.mo);
        EXPECT_EQ(now.mday, c.d);
        EXPECT_EQ(now.hour, c.h);
        EXPECT_EQ(now.min, c.mi);
        EXPECT_EQ(now.sec, c.s);
      } else {
        EXPECT_EQ(now.year, 2024);
        EXPECT_EQ(now.mday, 1);
      }
    });
    const std::string dir = tsup::run("mdir -i " + img + "@@1M -b ::sys 2>&1", &st);
    EXPECT_EQ(dir.find("TIME"), std::string::npos) << dir;
    tsup::expect_fsck_clean(img, kPartOffset);
  }
}

std::u16string g_remain_text;
int remain_hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    if (u->string_id == 20) g_remain_text = u->text;
  }
  return 0;
}

// The recordable time on the free space reaches its string (20, which
// object 22 shows) as HH:MM:SS, each time it is computed: under the
// 12288 K reserve as 00:00:00.
TEST(Card, RecordableTimeIsShownAsItIsComputed) {
  for (const UW free_k : {12287u, 20000u}) {
    SCOPED_TRACE(free_k);
    const std::string img = svc::card_with_free("remain" + std::to_string(free_k), free_k, 1);
    g_remain_text.clear();
    svc::on_card(
        [&] {
          svc::insert_scanned(img);
          if (testing::Test::HasFatalFailure()) return;
          g_remain_text.clear();
          ASSERT_EQ(app_calc_record_time(), 0);
          const UW t = sys_status.rec_time_left;
          if (free_k < 12288) EXPECT_EQ(t, 0u);
          else EXPECT_GT(t, 0u);
          const auto two = [](UW v) { return std::u16string{char16_t(u'0' + v / 10 % 10), char16_t(u'0' + v % 10)}; };
          EXPECT_EQ(g_remain_text, two(t / 3600) + u":" + two(t % 3600 / 60) + u":" + two(t % 60));
        },
        remain_hook);
  }
}

std::u16string g_id_text;
int id_hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    if (u->string_id == 34) g_id_text = u->text;
  }
  return 0;
}

std::u16string g_label_text;
int label_hook(const mw_pending_call_t* c, int*) {
  if (std::strcmp(c->who, "graphics") == 0 && c->cmd == 0xb5000011u) {
    const auto* u = reinterpret_cast<const gobj_string_update_t*>(c->p2);
    if (u->string_id == 472) g_label_text = u->text;
  }
  return 0;
}

// The factory label with the dcf_type9 naming: UTF-16 big-endian behind
// its byte-order mark, at most 32 bytes of the file, ending at a pair that
// begins with '_'; kept high byte first in the preference and shown in
// string 472.
TEST(Card, FactoryLabelIsBigEndian) {
  struct Case {
    const char* why;
    std::string bytes;
    std::u16string label;
  };
  const std::string bom = "\xfe\xff";
  const std::vector<Case> cases = {
      {"three characters", bom + std::string("\x00L\x00\xe9\x30\x42", 6), u"L\u00e9\u3042"},
      {"cut at 32 bytes", bom + std::string(40, 'A'), std::u16string(15, u'\u4141')},
      {"ends at a pair beginning with _", bom + std::string("\x00K_x\x00Z", 6), u"K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string img = make_card("labelfile", 1, 0x0c, 8);
    int st = 0;
    tsup::run("mmd -i " + img + "@@1M ::sys", &st);
    const std::string host = tsup::temp_path("ID-factory.txt");
    FILE* f = std::fopen(host.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    ASSERT_EQ((tsup::run("mcopy -i " + img + "@@1M " + host + " ::sys/ID-factory.txt 2>&1", &st), st), 0);
    g_label_text.clear();
    svc::on_card(
        [&] {
          ff_set_own_task_mode(FF_MODE_UTF16);
          fwcard::insert_card(img);
          app_cur_id = 17;
          app_load_id_file('D');
          app_cur_id = 0;
          EXPECT_EQ(g_label_text, c.label);
          for (std::size_t i = 0; i < 16; ++i) {
            const char16_t want = i < c.label.size() ? c.label[i] : 0;
            EXPECT_EQ(pref.b[312 + 2 * i], want >> 8) << i;
            EXPECT_EQ(pref.b[313 + 2 * i], want & 0xff) << i;
          }
        },
        label_hook, "3lapp=dcf_type9");
    tsup::expect_fsck_clean(img, kPartOffset);
  }
}

// The identity file with the dcf_type5 naming: the ID text, the letter after
// the number (byte 168, the ID text's sixth byte, so the text holds it in
// upper case), the number counted on (four digits) and the file and its
// directory removed; without it, the logo switch.
TEST(Card, IdentityAndLogoFiles) {
  struct Case {
    std::string id, logo;
    INT ret;
    std::u16string shown;
    std::string id_text;
    int letter;  // byte 168, -1 unchanged
    std::string printed;
    int logo_value;  // -1 unchanged
  };
  const std::vector<Case> cases = {
      {"A0123", "", 0, u"ID:A0123", "A0123", 0, "id_number = 124", -1},
      {"A0123b_x", "", 0, u"ID:A0123B", "A0123B", 'B', "id_number = 124", -1},
      {"A0123_x", "", 0, u"", "A0123", 0, "id_number = 124", -1},
      {"A9999", "", 0, u"ID:A9999", "A9999", 0, "id_number = 0\r", -1},
      {"", "7", 0, u"-", "", -1, "dummy_logo_disable=7", 7},
      {"", "x", 0, u"-", "", -1, "dummy_logo_disable=", -1},
      {"", "", -1, u"-", "", -1, "no file_label file to modify", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.logo);
    std::vector<std::pair<std::string, std::string>> files;
    if (!c.id.empty()) files.push_back({"ID.txt", c.id});
    if (!c.logo.empty()) files.push_back({"logo.txt", c.logo});
    const std::string img = make_card("idfile", 1, 0x0c, 8);
    int st = 0;
    tsup::run("mmd -i " + img + "@@1M ::sys", &st);
    for (const auto& [name, text] : files) {
      const std::string host = tsup::temp_path(name);
      FILE* f = std::fopen(host.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      ASSERT_EQ((tsup::run("mcopy -i " + img + "@@1M " + host + " ::sys/" + name + " 2>&1", &st), st), 0);
    }
    g_id_text = u"-";
    int logo_before = -2;
    fwh::Run r = svc::on_card(
        [&] {
          ff_set_own_task_mode(FF_MODE_UTF16);
          fwcard::insert_card(img);
          app_cur_id = 17;
          logo_before = static_cast<int>(pref_get(pref_f::dummy_logo_disable));
          const UB letter_before = pref.b[168];
          EXPECT_EQ(app_load_id_file('D'), c.ret);
          EXPECT_EQ(g_id_text, c.shown);
          if (!c.id.empty()) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pref_bytes(&pref, pref_f::id_text))), c.id_text);
            EXPECT_EQ(pref.b[168], c.letter < 0 ? letter_before : c.letter);
          }
          EXPECT_EQ(pref_get(pref_f::dummy_logo_disable), c.logo_value < 0 ? logo_before : c.logo_value);
          app_cur_id = 3;
          EXPECT_EQ(app_load_id_file('D'), -1) << "only in the recorders";
        },
        id_hook, "3lapp=dcf_type5");
    EXPECT_NE(r.console.find(c.printed), std::string::npos) << c.printed;
    const std::string dir = tsup::run("mdir -i " + img + "@@1M -b ::sys 2>&1", &st);
    if (!c.id.empty()) {
      EXPECT_NE(st, 0) << "the emptied directory goes: " << dir;
    }
    tsup::expect_fsck_clean(img, kPartOffset);
  }
}

}  // namespace

namespace {

// The volume label of the card in slot 3, from the boot sector of the
// partition its partition table names: a FAT32 label as python3 reads it
// from the image; a FAT16 card, a card without a partition table and
// another slot leave the output untouched.
TEST(Card, VolumeLabelOfTheCard) {
  struct Case {
    const char* why;
    int type, fat_bits;
    UW slot;
    bool label;  // the output holds the label (else untouched)
    bool read;   // the result is a read result (else -1)
  };
  for (const Case& c : {Case{"FAT32", 0x0c, 32, 3, true, true}, Case{"FAT16", 0x06, 16, 3, false, true},
                        Case{"no partition table", 0, 32, 3, false, false},
                        Case{"another slot", 0x0c, 32, 2, false, false}}) {
    SCOPED_TRACE(c.why);
    const std::string img = make_card("volume_label", 0, c.type, c.fat_bits == 16 ? 16 : 4, {}, "256M", c.fat_bits);
    int st = 0;
    std::string want(11, '\xee');
    if (c.label) {
      const std::string out = tsup::run("mlabel -i " + img + "@@1M ::DASHCAM01 2>&1", &st);
      ASSERT_EQ(st, 0) << out;
      want = tsup::run(tsup::python3() + " -S -c \"import sys\nf=open(sys.argv[1],'rb'); f.seek(2048*512+71)\n"
                                         "sys.stdout.write(f.read(11).decode('latin-1'))\" " + img, &st);
      ASSERT_EQ(st, 0);
      ASSERT_EQ(want, "DASHCAM01  ");
    }
    INT r = -99;
    std::string got;
    svc::on_card([&] {
      fwcard::insert_card(img);
      std::array<UB, 11> out{};
      out.fill(0xee);
      r = app_card_read_volume_label(c.slot, out.data());
      got.assign(out.begin(), out.end());
    });
    EXPECT_EQ(got, want);
    if (c.read) EXPECT_GE(r, 0);
    else EXPECT_EQ(r, -1);
  }
}

}  // namespace

namespace {

// The clock and identity files at and past the size read from them: the
// text read still ends inside its buffer, the first line still counts and
// both files go.
TEST(Card, ClockAndIdentityFilesAtTheirReadLimit) {
  struct Case {
    const char* why;
    std::size_t time_bytes, id_bytes;
  };
  for (const Case& c : {Case{"exactly the limit", 4096, 256}, Case{"past the limit", 5000, 300}}) {
    SCOPED_TRACE(c.why);
    std::string time_text = "time 2014 03 05 10 20 30\n";
    time_text.resize(c.time_bytes, 'x');
    std::string id_text = "A0123b_";
    id_text.resize(c.id_bytes, 'y');
    const std::string img =
        make_card("readlimit", 1, 0x0c, 8, {{"sys_time.txt", time_text}, {"sys_id.txt", id_text}});
    int st = 0;
    tsup::run("mmd -i " + img + "@@1M ::sys && mmove -i " + img + "@@1M ::sys_time.txt ::sys/time.txt && mmove -i " +
                  img + "@@1M ::sys_id.txt ::sys/ID.txt",
              &st);
    ASSERT_EQ(st, 0);
    g_id_text = u"-";
    svc::on_card(
        [&] {
          ff_set_own_task_mode(FF_MODE_UTF16);
          fwcard::insert_card(img);
          sys_tm before{};
          before.year = 2024;
          before.mon = 0;
          before.mday = 1;
          sys_set_time(&before);
          EXPECT_EQ(app_load_time_file(), 0);
          sys_tm now{};
          sys_get_time(&now);
          EXPECT_EQ(now.year, 2014);
          EXPECT_EQ(now.hour, 10);
          EXPECT_EQ(now.sec, 30);
          app_cur_id = 17;
          EXPECT_EQ(app_load_id_file('D'), 0);
          EXPECT_EQ(g_id_text, u"ID:A0123B");
          app_cur_id = 3;
        },
        id_hook, "3lapp=dcf_type5");
    const std::string dir = tsup::run("mdir -i " + img + "@@1M -b ::sys 2>&1", &st);
    EXPECT_NE(st, 0) << "both files and their directory go: " << dir;
    tsup::expect_fsck_clean(img, kPartOffset);
  }
}

}  // namespace
