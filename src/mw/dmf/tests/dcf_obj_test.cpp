// DCF object and roots: registration, root creation and checks, settings,
// the command frame and the name utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../dcf.h"
#include "mw/amp_dmf.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

// Runs the DCF object through registration, instance creation, settings, commands and name helpers
// against the state held by fake::s(): cards, clock, log, posted notices and recorded operations.
// Most tests call boot() first, then AMP_config_dmf() or dmf_dcf_create(), because roots exist
// only after an instance is created; the name helpers then read those roots and the shared
// G_dcf->cfg. Refused input is expected to return -1, often with a log text. Name parsers return
// index 0 instead. Several tests write G_dcf fields directly, which works only because the fixture
// resets the object before each test.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// Field order is root name, DCIM name, directory suffix, file prefix. The null root name is
// accepted by the strict layout and gives paths such as D:\DCIM\101MEDIA\MOVI0007.MP4.
const dcf_cfg0_t kTestCfg{nullptr, u"DCIM", u"MEDIA", u"MOVI"};

// Fixture for the DCF tests. The order inside a test matters: boot() registers the object and
// makes D the active drive, and only then can a configuration call create roots for dcf_get_root()
// to find.
class Dcf : public mwtest::MwTest {
 protected:
  // The base set-up runs first, then the DCF object is reset so that no roots or settings survive
  // from an earlier run. CommandsNeedAFatMedium also calls it by hand between its two passes.
  void SetUp() override {
    MwTest::SetUp();
    dmf_dcf_reset();
  }
  // DCF registered twice, drive D with a FAT card as the active slot.
  static void boot(bool fat = true) {
    // Registration takes the address of the id word and leaves the assigned table index there: the
    // first ops table lands in entry 0 and the second in entry 2.
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_dcf_ops), w(&dmf_dcf_id)), 0);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_dcf_ops2), w(&dmf_dcf_id2)), 0);
    // Cards are indexed by drive letter counted from A, so 3 is D. That differs from the DCF slot
    // of D, which is 2. Type 0 stands for a card without a FAT file system.
    fake::s().cards[3] = fake::card(1, 1, fat ? 0x0c : 0);
    std::uint32_t root = 3;
    mw_set_root_index(&root);
  }
  // The implementation id is looked up at each call because it depends on the active drive, so
  // boot() must have run before.
  static int config_set(const dcf_config_t& c) {
    int id = dmf_get_impl_id(dmf_active_drive, 2);
    return mw_dmf_cmd(MW_DMF_SET_CONFIG, id, w(&c));
  }
  static dcf_config_t config_get() {
    dcf_config_t c{};
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, w(&c)), 0);
    return c;
  }
};

TEST_F(Dcf, FirstInitBuildsTheObjectAndStartsTheRefreshTaskOnce) {
  run([] {
    boot();
    ASSERT_NE(G_dcf, nullptr);
    EXPECT_EQ(dmf_dcf_id, 0);
    EXPECT_EQ(dmf_dcf_id2, 2);
    EXPECT_EQ(mw_registry.dmf[0], &dmf_dcf_ops);
    EXPECT_EQ(mw_registry.dmf[2], &dmf_dcf_ops2);
    ASSERT_NE(G_dcf->task, 0);
    EXPECT_STREQ(task_get_name(G_dcf->task), "DCF_Refresh_tsk");
    T_RTSK rt{};
    ASSERT_EQ(ref_tsk(G_dcf->task, &rt), E_OK);
    EXPECT_EQ(rt.tskbpri, 81);
    EXPECT_NE(G_dcf->queue, 0);
    // Bit 0x8 is set while the object is registered but has no instance; the next test sees it
    // cleared once AMP_config_dmf() succeeds.
    EXPECT_EQ(G_dcf->status & 0x8u, 0x8u);
    const dcf_config_t c = G_dcf->cfg;
    EXPECT_EQ(c.flags, 0x1109bu);
    EXPECT_EQ(c.max_file_num, 999);
    EXPECT_EQ(c.dir_slots, 900);
    EXPECT_EQ(c.max_dir_num, 999);
    EXPECT_EQ(c.min_dir_num, 100);
    EXPECT_EQ(c.file_pfix_mode, 7);
    EXPECT_EQ(std::u16string(G_dcf->custom_sfx), u"SMALL");
    // A stranger's id word is refused.
    std::int32_t other = 0xff;
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_dcf_ops), w(&other)), -1);
  });
}

TEST_F(Dcf, AllKindsInstanceCreatesFourRootsAndMapsOnlyTheAllKindsRoot) {
  run([] {
    boot();
    // The 3 asks for the all-kinds instance, which creates roots 0 to 3 on each drive. The other
    // tests mostly pass 2 and get only the movie root.
    ASSERT_EQ(AMP_config_dmf(0, 3, w(&kTestCfg)), 0);
    EXPECT_EQ(G_dcf->status & 0x8u, 0u);
    // Drives A, C, D, L, I take slots 0-4; D is slot 2.
    EXPECT_EQ(G_dcf->letters[2], u'D');
    // All four roots of a drive share one path and one naming scheme, but each has to exist with
    // its own type. They differ here in the type map, indexed by slot * 4 + type: entries 8 to 10
    // stay -1 and entry 11 holds 3.
    for (int type = 0; type < 4; ++type) {
      dcf_root_t* r = dcf_get_root(2, type);
      ASSERT_NE(r, nullptr) << type;
      EXPECT_EQ(std::u16string(r->path), u"D:\\DCIM");
      EXPECT_EQ(r->sep, u'\\');
      EXPECT_EQ(r->dir_digits, 3);
      EXPECT_EQ(r->file_digits, 4);
      // Configuration activated drive D: an empty card numbers from 101.
      EXPECT_EQ(r->last_created, dcfu_make_index(101, 0));
      // The upper limit comes from the digit counts, three for the directory and four for the
      // file, and not from max_file_num, which is 999 by default.
      EXPECT_EQ(r->max_index, dcfu_make_index(999, 9999));
      EXPECT_EQ(std::u16string(r->dir_suffix), u"MEDIA");
      EXPECT_EQ(std::u16string(r->file_prefix), u"MOVI");
      EXPECT_EQ(std::u16string(r->alt_prefix), u"XXX");
      EXPECT_GT(r->mutex, 0);
      EXPECT_EQ(G_dcf->type_map[2 * 4 + type], type == 3 ? 3 : -1);
    }
    // Five drive slots with four root types each give 20.
    EXPECT_EQ(G_dcf->root_count, 20);
    // A sixth drive letter finds no slot.
    dmf_instance_cfg_t sixth{u'q', 2, 0, &kTestCfg};
    EXPECT_EQ(dmf_dcf_create(&sixth), -1);
    // Root types run from 0 to 3, so 4 is the first value refused. Drive D already has a slot,
    // which leaves the type as the only reason for the failure.
    dmf_instance_cfg_t bad{u'D', 4, 0, &kTestCfg};
    EXPECT_EQ(dmf_dcf_create(&bad), -1);
    EXPECT_TRUE(fake::logged("dmf_dcf_create:Wrong DCF root_type(4)"));
  });
}

TEST_F(Dcf, RootConfigurationChecks) {
  const std::u16string long_name(62, u'R');
  // One row per creation request. A successful create returns slot * 4 + root type, so the movie
  // root in slot 2 gives 10. The strict layout (0) wants a suffix of exactly five units and a
  // prefix of four; the free layout (2) takes up to 8 and 32 but needs a root name.
  struct Case {
    const char* what;
    std::int32_t impl;
    const char16_t* root_name;
    const char16_t* dcim;
    const char16_t* suffix;
    const char16_t* prefix;
    int want;  // -1 refused
    const char* message;
  } cases[] = {
      {"strict", 0, nullptr, u"DCIM", u"MEDIA", u"MOVI", 2 * 4 + 2, nullptr},
      {"suffix 4", 0, nullptr, nullptr, u"MEDI", u"MOVI", -1, "The length of the dir_prefix MEDI is not right"},
      {"suffix 6", 0, nullptr, nullptr, u"MEDIA1", u"MOVI", -1, "The length of the dir_prefix MEDIA1 is not right"},
      {"prefix 5", 0, nullptr, nullptr, u"MEDIA", u"MOVIE", -1, "The length of the file_prefix MOVIE is not right"},
      {"dcim 9", 0, nullptr, u"DCIMDCIMD", u"MEDIA", u"MOVI", -1, "The length of customer DCIM DCIMDCIMD is too long"},
      {"long root", 0, long_name.c_str(), nullptr, u"MEDIA", u"MOVI", -1, "is too long"},
      {"no suffix", 0, nullptr, nullptr, nullptr, u"MOVI", -1, nullptr},
      {"free suffix 6", 2, u"CAR", nullptr, u"MEDIA1", u"MOVI", 2 * 4 + 2, nullptr},
      {"free 8 and 32", 2, u"CAR", nullptr, u"ABCDEFGH", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 2 * 4 + 2, nullptr},
      {"free suffix 9", 2, u"CAR", nullptr, u"ABCDEFGHI", u"MOVI", -1, "The length of the dir_prefix"},
      {"free no root", 2, nullptr, nullptr, u"MEDIA", u"MOVI", -1, nullptr},
  };
  run([&cases] {
    boot();
    for (const Case& c : cases) {
      // The log is emptied for each row, since several rows expect similar texts and an older
      // message would otherwise satisfy the check.
      fake::s().log.clear();
      dcf_cfg0_t c0{c.root_name, c.dcim, c.suffix, c.prefix};
      dcf_cfg2_t c2{c.root_name, c.suffix, c.prefix, nullptr, 0, 3, 4};
      // The request carries the configuration as an untyped pointer, so the structure chosen must
      // match the layout number in the same request.
      const void* cfg = c.impl == 0 ? static_cast<const void*>(&c0) : static_cast<const void*>(&c2);
      dmf_instance_cfg_t req{u'D', 2, c.impl, cfg};
      // Drive D is the third letter configured here: slots 0, 1 hold A and C.
      G_dcf->letters[0] = u'A';
      G_dcf->letters[1] = u'C';
      EXPECT_EQ(dmf_dcf_create(&req), c.want) << c.what;
      if (c.message) {
        EXPECT_TRUE(fake::logged(c.message)) << c.what;
      }
    }
    // The free layout keeps the root name as its root path.
    EXPECT_EQ(std::u16string(dcf_get_root(2, 2)->path), u"D:\\CAR");
  });
}

TEST_F(Dcf, SettingsAreCheckedAtTheirLimits) {
  run([] {
    boot();
    ASSERT_EQ(AMP_config_dmf(0, 2, w(&kTestCfg)), 0);
    const dcf_config_t base{0x1109bu, 999, 900, 999, 100, 0, 7};
    struct Case {
      const char* what;
      dcf_config_t cfg;
      int want;
      const char* message;
    } cases[] = {
        {"max files 9999", {0x1109bu, 9999, 900, 999, 100, 0, 7}, 0, nullptr},
        {"max files 10000", {0x1109bu, 10000, 900, 999, 100, 0, 7}, -1, "invalid max_file_num"},
        {"min dir 99", {0x1109bu, 999, 900, 999, 99, 0, 7}, -1, "invalid min_dir_num"},
        {"max dir 1000", {0x1109bu, 999, 900, 1000, 100, 0, 7}, -1, "invalid max_dir_num"},
        {"pfix 8", {0x1109bu, 999, 900, 999, 100, 0, 8}, -1, "invalid file_pfix_mode"},
        {"pfix 7, min 100, max 999", {0x1109bu, 3, 900, 999, 100, 3, 7}, 0, nullptr},
    };
    // The base settings are restored before each row. A refused row must then read back as the
    // base, which proves that a bad field does not let the other fields through.
    for (const Case& c : cases) {
      ASSERT_EQ(config_set(base), 0);
      EXPECT_EQ(config_set(c.cfg), c.want) << c.what;
      // This read is itself a command that succeeds, so the failure bit queried below is expected
      // to be clear even after a refused row.
      const dcf_config_t now = config_get();
      const dcf_config_t& expect = c.want == 0 ? c.cfg : base;
      EXPECT_EQ(std::memcmp(&now, &expect, sizeof now), 0) << c.what;
      if (c.message) {
        EXPECT_TRUE(fake::logged(c.message)) << c.what;
      }
      // The status word tells whether the last command failed.
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_STATUS, 0, 0) & 1, 0) << c.what;
    }
    // Flags 0x1000 and 0x2000 exclude each other. When both are given the command still succeeds,
    // but 0x2000 is dropped, so 0x3000 reads back as 0x1000.
    dcf_config_t both{0x3000u, 999, 900, 999, 100, 0, 7};
    ASSERT_EQ(config_set(both), 0);
    EXPECT_EQ(config_get().flags, 0x1000u);
    EXPECT_EQ(mw_dmf_cmd(0xbc0000ffu, 0, 0), -1);
    // The status word is read directly here, so that no further command comes between the unknown
    // one and the check of its failure bit.
    EXPECT_EQ(G_dcf->status & 1u, 1u);
  });
}

TEST_F(Dcf, CommandsNeedAFatMedium) {
  // The same commands run without and with a FAT file system. Configuration succeeds in both
  // passes; only the name-format command depends on the medium.
  for (bool fat : {false, true}) {
    run([fat] {
      boot(fat);
      ASSERT_EQ(AMP_config_dmf(0, 2, w(&kTestCfg)), 0);
      std::int32_t fd = -1, dd = -1, pl = -1;
      // The record holds the root type followed by three output addresses: file digits, directory
      // digits and prefix length. MOVI gives a prefix length of 4.
      VP_INT rec[4] = {2, w(&fd), w(&dd), w(&pl)};
      int id = dmf_get_impl_id(dmf_active_drive, 2);
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_NAME_FORMAT, id, w(rec)), fat ? 0 : -1);
      if (fat) {
        EXPECT_EQ(fd, 4);
        EXPECT_EQ(dd, 3);
        EXPECT_EQ(pl, 4);
      }
      // A player's list index in the upper half of the vrtype word.
      rec[0] = 0x50002;
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_NAME_FORMAT, id, w(rec)), fat ? 0 : -1);
      // The photo root does not exist on this drive.
      rec[0] = 0;
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_NAME_FORMAT, id, w(rec)), -1);
      if (fat) {
        EXPECT_TRUE(fake::logged("This DCF root_type(0) is not supported in \t\t\tthe active drive"));
      }
    });
    SetUp();
  }
}

TEST_F(Dcf, IndexesFromNames) {
  run([] {
    boot();
    ASSERT_EQ(AMP_config_dmf(0, 2, w(&kTestCfg)), 0);
    // An index is 0x40000000 + (directory << 17) + file. Directory 100 and file 1 give 0x40000000
    // + 0xc80000 + 1 = 0x40c80001. A bare file name leaves the directory part 0, and file number 0
    // or a non-digit in the number yields 0. The prefix is not compared with the configured one:
    // VLTA parses although the root uses MOVI.
    struct Case {
      const char16_t* name;
      std::uint32_t want;
    } cases[] = {
        {u"A:\\DCIM\\100MEDIA\\VLTA0001.MP4", 0x40c80001u},
        {u"VLTA0001.MP4", 0x40000001u},
        {u"A:\\DCIM\\100MEDIA\\VLTA0000.MP4", 0u},
        {u"D:/DCIM/123ABCDE/MOVI0042.MOV", dcfu_make_index(123, 42)},
        {u"D:\\DCIM\\101MEDIA\\MOVI0007_SMALL.MP4", dcfu_make_index(101, 7)},
        {u"D:\\DCIM\\101MEDIA\\MOVI00a1.MP4", 0u},
        {u"D:\\DCIM\\101MEDIA\\NODOT", 0u},
        {u"", 0u},
    };
    for (const Case& c : cases) {
      // The helper takes the digit counts as arguments, while the command below takes a root type.
      // Both must agree on each name.
      EXPECT_EQ(dcfu_fn_to_index(c.name, 3, 4), c.want) << fake::narrow(c.name);
      VP_INT rec[2] = {2, w(c.name)};
      EXPECT_EQ(static_cast<std::uint32_t>(mw_dmf_cmd(MW_DMF_FN_TO_INDEX, 0, w(rec))), c.want);
    }
    EXPECT_TRUE(fake::logged("length of filename invalid"));
    EXPECT_TRUE(fake::logged("dcfu_fn_to_index:: invalid filename"));
    // Validity against the movie root of drive D.
    EXPECT_EQ(dcfu_check_index(2, dcfu_make_index(100, 1)), 0);
    EXPECT_EQ(dcfu_check_index(2, dcfu_make_index(999, 9999)), 0);
    EXPECT_EQ(dcfu_check_index(2, dcfu_make_index(99, 1)), -1);
    EXPECT_EQ(dcfu_check_index(2, dcfu_make_index(100, 0)), -1);
    // 10000 still fits in the 17 bits below the directory number, so it does not spill into
    // directory 101; it is refused by the range check on the file number.
    EXPECT_EQ(dcfu_check_index(2, dcfu_make_index(100, 10000)), -1);
    EXPECT_EQ(dcfu_check_index(2, 0), -1);
  });
}

TEST_F(Dcf, NewNamesAreBuiltBounded) {
  run([] {
    boot();
    ASSERT_EQ(AMP_config_dmf(0, 2, w(&kTestCfg)), 0);
    dcf_root_t* r = dcf_get_root(2, 2);
    ASSERT_NE(r, nullptr);
    // The default 0x1109b with 0x10000 taken out. That bit selects date-stamped names, which would
    // replace the MOVI prefix expected here.
    G_dcf->cfg.flags = 0x109bu;  // plain numbered names
    char16_t out[64];
    char16_t dir[32];
    ASSERT_EQ(dcfu_make_file_name(r, dcfu_make_index(100, 7), u".MP4", 64, out, dir, 32), 0);
    EXPECT_EQ(std::u16string(out), u"D:\\DCIM\\101MEDIA\\MOVI0007.MP4");  // 100 is written 101
    EXPECT_EQ(std::u16string(dir), u"D:\\DCIM\\101MEDIA\\");
    EXPECT_EQ(std::u16string(dcf_get_cur_recording_file()), u"D:\\DCIM\\101MEDIA\\MOVI0007.MP4");
    EXPECT_TRUE(fake::logged("open file =D:\\DCIM\\101MEDIA\\MOVI0007.MP4 "));
    // A buffer one code short: -1 and an empty name; the last name stays.
    const int need = static_cast<int>(std::u16string(u"D:\\DCIM\\102MEDIA\\MOVI0001.MP4").size()) + 1;
    out[0] = u'?';
    EXPECT_EQ(dcfu_make_file_name(r, dcfu_make_index(102, 1), u".MP4", need - 1, out, nullptr, 0), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(std::u16string(dcf_get_cur_recording_file()), u"D:\\DCIM\\101MEDIA\\MOVI0007.MP4");
    EXPECT_EQ(dcfu_make_file_name(r, dcfu_make_index(102, 1), u".MP4", need, out, nullptr, 0), 0);
    EXPECT_EQ(dcfu_make_file_name(r, 1, u".MP4", 64, nullptr, nullptr, 0), -1);
    EXPECT_TRUE(fake::logged("invalid filename buffer for output!!"));
    // Directory number in the name; then date-stamped names.
    fake::s().now = sys_tm{5, 4, 3, 2, 0, 2024, 0, 0, 0};  // 2024-01-02 03:04:05
    // With 0x400 the directory number replaces the prefix. With 0x10000 the mode decides: 2 writes
    // month and day, 4 the full date, and 5, 6 and 7 fill the date letters of the stored prefix.
    // For mode 6 a prefix without its long numbered form, such as MOVI, leaves just the underscore
    // before the number.
    struct Case {
      std::uint32_t flags;
      std::uint8_t mode;
      const char16_t* prefix;
      const char16_t* want;
    } cases[] = {
        {0x400u, 7, u"MOVI", u"D:\\DCIM\\105MEDIA\\105_0007.MP4"},
        {0x10000u, 2, u"MOVI", u"D:\\DCIM\\105MEDIA\\0102_0007.MP4"},
        {0x10000u, 4, u"MOVI", u"D:\\DCIM\\105MEDIA\\20240102_0007.MP4"},
        {0x10000u, 5, u"YYYYMMDDHHMMSS_A1234N_", u"D:\\DCIM\\105MEDIA\\20240102030405_A1234N_0007.MP4"},
        {0x10000u, 6, u"000000001_000001_YYYYMMDDHHMMSS_",
         u"D:\\DCIM\\105MEDIA\\000000001_000001_20240102030405_0007.MP4"},
        {0x10000u, 6, u"MOVI", u"D:\\DCIM\\105MEDIA\\_0007.MP4"},
        {0x10000u, 7, u"YYYYMMDD-HHMM_", u"D:\\DCIM\\105MEDIA\\20240102-0304_0007.MP4"},
    };
    // Flags, mode and prefix live in the shared object and root and carry over to the next row, so
    // each row sets all three.
    for (const Case& c : cases) {
      G_dcf->cfg.flags = c.flags;
      G_dcf->cfg.file_pfix_mode = c.mode;
      std::u16string p(c.prefix);
      std::copy(p.begin(), p.end() + 1, r->file_prefix);
      ASSERT_EQ(dcfu_make_file_name(r, dcfu_make_index(105, 7), u".MP4", 64, out, nullptr, 0), 0) << c.mode;
      EXPECT_EQ(std::u16string(out), c.want) << c.mode;
    }
  });
}

TEST_F(Dcf, NoticesReachTheApplication) {
  run([] {
    mw_set_msg_callback(mwtest::record_msg);
    // The notice code depends on both root type and message, and the codes do not follow the order
    // of the types: 0, 1 and 2 give 6, 8 and 7 in the last digit. Root type 0xff passes the
    // message through unchanged as the code.
    struct Case {
      int root_type;
      std::uint32_t msg;
      int want;
      std::uint32_t code;  // 0: none posted
    } cases[] = {
        {0, 1, 0, 0x40060006u}, {1, 1, 0, 0x40060008u}, {2, 1, 0, 0x40060007u}, {2, 4, 0, 0x40060009u},
        {0xff, 0x4006000eu, 0, 0x4006000eu}, {0, 2, -1, 0}, {5, 1, -1, 0},
    };
    for (const Case& c : cases) {
      fake::s().hmi.clear();
      EXPECT_EQ(dcfu_snd_message(c.root_type, c.msg), c.want);
      if (c.code) {
        EXPECT_EQ(fake::s().hmi, std::vector<std::uint32_t>{c.code});
      } else {
        EXPECT_TRUE(fake::s().hmi.empty());
      }
    }
    EXPECT_TRUE(fake::logged("dcfu_snd_message-1: invalid msg_type (0x2)"));
    EXPECT_TRUE(fake::logged("dcfu_snd_message: invalid root_type(0x5)"));
  });
}

TEST_F(Dcf, NamesAreClassified) {
  run([] {
    boot();
    ASSERT_EQ(AMP_config_dmf(0, 3, w(&kTestCfg)), 0);
    G_dcf->act_drive = 2;
    const dcf_root_t* r = dcf_get_root(2, 2);
    ASSERT_NE(r, nullptr);
    // The extension type names the kind of media: 0 photo, 1 sound, 2 movie, -1 unknown. The
    // numbered-name check is separate from it: MOVI0001.JPG passes against the movie root, whereas
    // the THM and _SMALL companions fail although their extension type is 2.
    struct Name {
      const char16_t* name;
      int ext_type;
      int dcf_name;  // a plain numbered main file of the movie root
      int tail_digits;
    } names[] = {
        {u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", 2, 1, 0},
        {u"D:\\DCIM\\100MEDIA\\MOVI0001.mov", 2, 1, 0},
        {u"D:\\DCIM\\100MEDIA\\MO020001.MP4", 2, 0, 1},  // a further segment
        {u"D:\\DCIM\\100MEDIA\\MOVI0001.THM", 2, 0, 0},
        {u"D:\\DCIM\\100MEDIA\\MOVI0001_SMALL.MP4", 2, 0, 0},
        {u"D:\\DCIM\\100MEDIA\\MOVI0001.JPG", 0, 1, 0},
        {u"D:\\DCIM\\100MEDIA\\MOVI0001.WAV", 1, 1, 0},
        {u"D:\\DCIM\\100MEDIA\\MOVI0001.TXT", -1, 0, 0},
        {u"A.B.JPG", -1, 0, 0},  // judged after the first dot
        {u"D:\\DCIM\\100MEDIA\\NODOT", -1, 0, 0},
    };
    for (const Name& n : names) {
      // The first three units, drive letter, colon and backslash, are skipped for full paths; the
      // bare name A.B.JPG is passed as it is.
      EXPECT_EQ(dcfu_ext_type(n.name + (n.name[1] == u':' ? 3 : 0)), n.ext_type) << fake::narrow(n.name);
      EXPECT_EQ(dcfu_is_dcf_name(r, n.name), n.dcf_name) << fake::narrow(n.name);
      EXPECT_EQ(dcfu_prefix_tail_digits(r, n.name), n.tail_digits) << fake::narrow(n.name);
    }
    EXPECT_EQ(dcfu_ext_kind(u".jpg", 0), 2);
    EXPECT_EQ(dcfu_ext_kind(u".PCM", 0), 3);
    EXPECT_EQ(dcfu_ext_kind(u".THM", 0), 1);
    EXPECT_EQ(dcfu_ext_kind(u".MTS", 0), 0);
    EXPECT_EQ(dcfu_ext_container(u".mov"), 2);
    EXPECT_EQ(dcfu_ext_container(u".MTS"), 4);
    EXPECT_EQ(dcfu_ext_container(u".AVI"), 0);
    EXPECT_EQ(dcfu_is_ifo(u"X.MP4.IFO"), 1);
    char16_t sfx[8];
    ASSERT_EQ(dcfu_make_custom_sfx(sfx, 8), 0);
    EXPECT_EQ(std::u16string(sfx), u"_SMALL");
    // _SMALL needs seven units with its terminator, so a buffer of six is refused.
    EXPECT_EQ(dcfu_make_custom_sfx(sfx, 6), -1);
    // Directory names.
    struct Dir {
      const char16_t* name;
      int ok;
      int exact;
    } dirs[] = {
        {u"100MEDIA", 0, 0}, {u"105ABCDE", 0, -1}, {u"105media", 0, -1}, {u"10AMEDIA", -1, -1},
        {u"100MEDI", -1, -1}, {u"100MED~1", -1, -1}, {u"000MEDIA", -1, -1}, {u"999A_B_C", 0, -1},
    };
    for (const Dir& d : dirs) {
      EXPECT_EQ(dcfu_dir_name_ok(r, d.name, nullptr), d.ok) << fake::narrow(d.name);
      EXPECT_EQ(dcfu_dir_name_exact(r, d.name), d.exact) << fake::narrow(d.name);
    }
    // Roots by file name.
    EXPECT_EQ(dcfu_check_dcfr_by_fn(u"d:\\DCIM\\100MEDIA\\MOVI0001.MP4"), 3 * 4 + 2);
    EXPECT_EQ(dcfu_check_dcfr_by_fn(u"D:\\X.TXT"), -1);
    EXPECT_TRUE(fake::logged("dcfu_check_dcfr_by_fn: invalid type (0)"));
    EXPECT_EQ(dcfu_check_proot_by_fn(u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", DCF_ROOTS), 2 * 4 + 2);
    EXPECT_EQ(dcfu_check_proot_by_fn(u"D:\\DCIM\\100MEDIA\\MOVI0001.JPG", DCF_ROOTS), 2 * 4 + 0);
    EXPECT_EQ(dcfu_check_proot_by_fn(u"D:\\DCIM\\100MEDIA\\P0000001.JPG", DCF_ROOTS), -1);
    // A name starting with PIC_ and six digits belongs to the photo root even though it lacks the
    // configured MOVI prefix; P0000001 above does not.
    EXPECT_EQ(dcfu_check_proot_by_fn(u"D:\\DCIM\\100MEDIA\\PIC_000001.JPG", DCF_ROOTS), 2 * 4 + 0);
    // Each of these three paths changes one part of the accepted movie path: the directory suffix,
    // the file prefix, then the DCIM directory. Any single mismatch is enough for -1.
    EXPECT_EQ(dcfu_check_proot_by_fn(u"D:\\DCIM\\100ABCDE\\MOVI0001.MP4", DCF_ROOTS), -1);
    EXPECT_EQ(dcfu_check_proot_by_fn(u"D:\\DCIM\\100MEDIA\\ABCD0001.MP4", DCF_ROOTS), -1);
    EXPECT_EQ(dcfu_check_proot_by_fn(u"D:\\OTHER\\100MEDIA\\MOVI0001.MP4", DCF_ROOTS), -1);
    // Patterns and directory numbers in paths.
    char16_t pat[64], dir[32];
    // One '?' for each unit before the number, as the naming writes them.
    const std::uint32_t flags = G_dcf->cfg.flags;
    struct Pattern {
      std::uint32_t flags;
      std::uint8_t mode;
      const char16_t* want;
    } patterns[] = {
        {flags & ~0x10000u, 7, u"D:\\DCIM\\100MEDIA\\????0012*"},                // MOVI0012
        {flags | 0x10000u, 7, u"D:\\DCIM\\100MEDIA\\?????????????0012*"},        // 202401011020_0012
        {flags | 0x10000u, 4, u"D:\\DCIM\\100MEDIA\\?????????0012*"},            // 20240101_0012
        {(flags & ~0x10000u) | 0x400u, 7, u"D:\\DCIM\\100MEDIA\\????0012*"},     // 100_0012
    };
    for (const Pattern& p : patterns) {
      G_dcf->cfg.flags = p.flags;
      G_dcf->cfg.file_pfix_mode = p.mode;
      // Directory 100 stays 100 in a search pattern, whereas building a new file name turns it
      // into 101.
      ASSERT_EQ(dcfu_make_obj_pattern(r, dcfu_make_index(100, 12), pat, 64, dir, 32), 0);
      EXPECT_EQ(std::u16string(pat), p.want) << std::hex << p.flags << " " << int{p.mode};
      EXPECT_EQ(std::u16string(dir), u"D:\\DCIM\\100MEDIA\\");
    }
    G_dcf->cfg.flags = flags;
    // The full pattern is 26 units plus the terminator, so 20 is too small; as with file names,
    // the output is left empty rather than cut short.
    EXPECT_EQ(dcfu_make_obj_pattern(r, dcfu_make_index(100, 12), pat, 20, nullptr, 0), -1);
    EXPECT_EQ(pat[0], 0);
    // A writable array is needed because the directory number is replaced in place. The new number
    // is padded to three digits, so 7 becomes 007, and it is not held to the configured minimum of
    // 100.
    char16_t path[] = u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4";
    EXPECT_EQ(dcfu_dirnum_of_path(r, path), 100u);
    EXPECT_EQ(dcfu_set_dirnum_in_path(r, path, 7), 0);
    EXPECT_EQ(std::u16string(path), u"D:\\DCIM\\007MEDIA\\MOVI0001.MP4");
    char16_t odd[] = u"D:\\DCIM\\A00MEDIA\\MOVI0001.MP4";
    // The old directory field must consist of digits. With A00 nothing can be replaced, and
    // reading the number gives 0.
    EXPECT_EQ(dcfu_set_dirnum_in_path(r, odd, 100), -1);
    EXPECT_EQ(dcfu_dirnum_of_path(r, odd), 0u);
  });
}

}  // namespace

namespace {

// Searches the recorded operations for one that begins with "format " and the given letter;
// whatever follows the letter is ignored.
bool formatted(char letter) {
  for (const std::string& op : fake::s().ops)
    if (op.rfind(std::string("format ") + letter, 0) == 0) return true;
  return false;
}

}  // namespace

// The date-sort set-up formats the internal drive A when it has no file
// system, and never a removable medium.
TEST_F(Dcf, DateSortSetUpFormatsOnlyTheInternalDrive) {
  run([] {
    boot();
    ASSERT_EQ(AMP_config_dmf(0, 3, w(&kTestCfg)), 0);
    // The drive being set up is D in slot 2, while ds_param decides where its sort files go: 0
    // leads to the internal drive A, a letter to that drive.
    dcf_drive_t* drv = dcf_get_drive(2);
    ASSERT_NE(drv, nullptr);
    // memmap is global and not part of the DCF object, so the old value is kept and put back at
    // the end for later tests.
    const auto total = memmap.total;
    memmap.total = 0x8000000u;
    G_dcf->cfg.flags |= DCF_DS_ENABLED;
    fake::s().cards[0] = fake::card(1, 1, 0);  // drive A without a file system
    G_dcf->ds_param = 0;
    init_date_sort_file(drv);
    EXPECT_TRUE(formatted('A'));
    EXPECT_EQ(std::u16string(drv->ds_dir), u"A:\\MISC\\D\\");
    // The format of A is still on record; without clearing it, the check for an empty list at the
    // end would fail.
    fake::s().ops.clear();
    fake::s().cards[4] = fake::card(1, 1, 0);  // a removable medium in E without one
    G_dcf->ds_param = u'E';
    EXPECT_EQ(init_date_sort_file(drv), -1);
    EXPECT_EQ(drv->flags & DCF_DS_STATE, DCF_DS_BAD);
    EXPECT_FALSE(formatted('E'));
    // The list must be wholly empty: a refused medium leads neither to a format of E nor to a
    // fallback on A.
    EXPECT_TRUE(fake::s().ops.empty());
    memmap.total = total;
  });
}
