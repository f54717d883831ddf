// DMF front end: registration, instance table, lookup, dispatch and the
// records the dmf_ functions build for each storage type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

// Runs the DMF front end against three fake implementations, so that a test can see which slot a
// call reached and with what words. A dmf_ function or mw_dmf_cmd call ends in f_cmd<N>, which
// stores a Seen in g_impl[N].calls and returns that fake's preset answer; the test then compares
// both. Fakes must be registered before instance rows can be served, and an active root set before
// a call that depends on storage. g_rec_words and g_value tell f_cmd how to read its argument, so
// they have to be right before the call is made. SetUp puts this shared state back for each test.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// A recording implementation; N is the id it takes.
struct Seen {
  std::uint32_t cmd;
  std::vector<VP_INT> rec;  // the record's first words, or the value itself
  std::u16string drive;     // a drive name, read while the caller's buffer lives
};
struct Impl {
  std::vector<Seen> calls;
  std::vector<dmf_instance_cfg_t> created;
  // Returned by f_cmd. Tests give each fake a different number, so the result alone tells which
  // one answered last.
  int answer = 0;
  // A negative value makes f_init fail before it touches the id word.
  int init_result = 0;
};
Impl g_impl[3];
// Number of VP_INT words f_cmd copies out of a record. It must not exceed the record the caller
// built, or the copy reads past its end; five is the longest record checked here.
std::size_t g_rec_words = 5;
bool g_value = false;  // the command takes its argument as a value

// Claims id N only when the word holds 0xff. A different value is left as it is, so the
// registration code has to judge it.
template <int N>
int f_init(std::int32_t* id) {
  if (g_impl[N].init_result < 0) return g_impl[N].init_result;
  if (*id == 0xff) *id = N;
  return g_impl[N].init_result;
}
// Keeps a copy of the configuration, because create() below passes one that lives on its own
// stack.
template <int N>
int f_create(const dmf_instance_cfg* c) {
  g_impl[N].created.push_back(*c);
  return 0;
}
int f_op3() { return 0; }
// The result encodes the operation: K = 5 answers 45 and K = 6 answers 46, so a mixed-up table
// entry shows in the return value.
template <int N, int K>
int f_op(VP_INT a, VP_INT b) {
  g_impl[N].calls.push_back({static_cast<std::uint32_t>(K), {a, b}});
  return 40 + K;
}
// Commands whose argument f_cmd must not read as a record. The tests send plain numbers such as 1
// or 5 with some of them, and following those as pointers would fault.
bool takes_value(std::uint32_t cmd) {
  return cmd == MW_DMF_SET_ACTIVE_DRIVE || cmd == MW_DMF_SET_INTERNAL_STORAGE || cmd == MW_DMF_SET_CONFIG ||
         cmd == MW_DMF_GET_CONFIG || cmd == MW_DMF_GET_STATUS;
}
// Copies what it needs during the call, so the later checks do not depend on the caller's record
// or drive buffer still being there.
template <int N>
int f_cmd(std::uint32_t cmd, VP_INT arg) {
  Seen s{cmd, {}};
  if (cmd == MW_DMF_SET_ACTIVE_DRIVE && arg != 0) s.drive = reinterpret_cast<const char16_t*>(arg);
  if (takes_value(cmd) || g_value)
    s.rec.push_back(arg);
  else
    for (std::size_t i = 0; i < g_rec_words; ++i) s.rec.push_back(reinterpret_cast<const VP_INT*>(arg)[i]);
  g_impl[N].calls.push_back(s);
  return g_impl[N].answer;
}
// One table per N, each with its own address and its own g_impl slot behind it; f_op3 is shared
// because it records nothing.
template <int N>
constexpr mw_dmf_ops kOps{f_init<N>, f_create<N>, f_op3, f_op<N, 5>, f_op<N, 6>, f_cmd<N>};

class DmfFront : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    dmf_front_reset();
    // Fresh Impl objects also clear the answers and init results a previous test set, not just the
    // recorded calls.
    for (auto& i : g_impl) i = Impl{};
    g_rec_words = 5;
    g_value = false;
  }
  // Makes a storage slot the active one. In the lookup cases below, slot 3 resolves to D: and slot
  // 0 to A:.
  static void with_root(int slot) {
    std::uint32_t root = static_cast<std::uint32_t>(slot);
    mw_set_root_index(&root);
  }
  // Registers the three fakes (ids 0, 1, 2).
  static void register_all() {
    // 0xff lets each fake fill in its own id, so slot and N agree in the tests that use this
    // helper.
    std::int32_t id0 = 0xff, id1 = 0xff, id2 = 0xff;
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&kOps<0>), w(&id0)), 0);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&kOps<1>), w(&id1)), 0);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&kOps<2>), w(&id2)), 0);
  }
  static int create(char16_t letter, int vrtype, int impl, std::int32_t* row = nullptr) {
    dmf_instance_cfg_t c{letter, vrtype, impl, nullptr};
    // -7 is neither a row number nor the -1 of a refusal, so a row word that was never written
    // stands out.
    std::int32_t r = -7;
    int res = mw_dmf_cmd(MW_DMF_CREATE_INSTANCE, w(&c), w(&r));
    if (row) *row = r;
    return res;
  }
};

TEST_F(DmfFront, RegistrationTakesIdWordsAndRefusesBadOnes) {
  run([] {
    std::int32_t id = 3;
    // f_init leaves the 3 alone and reports success, so the refusal comes from the front end's own
    // check of the id.
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&kOps<0>), w(&id)), -1);
    EXPECT_TRUE(fake::logged("mw_dmf_register: Invalid DMF id: 3"));
    EXPECT_EQ(mw_registry.dmf[0], nullptr);
    // A failing init stores nothing.
    g_impl[1].init_result = -5;
    // The failing init returns before it reads the word. The same word then goes to the AVCHD
    // table, which has to leave 1 in it.
    id = 0xff;
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&kOps<1>), w(&id)), -5);
    EXPECT_EQ(mw_registry.dmf[1], nullptr);
    // DCF tells its two id words apart; the AVCHD table takes 1.
    dmf_dcf_reset();
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_avchd_ops), w(&id)), 0);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_dcf_ops), w(&dmf_dcf_id)), 0);
    ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_dcf_ops2), w(&dmf_dcf_id2)), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(dmf_dcf_id, 0);
    EXPECT_EQ(dmf_dcf_id2, 2);
    EXPECT_EQ(mw_registry.dmf[0], &dmf_dcf_ops);
    EXPECT_EQ(mw_registry.dmf[1], &dmf_avchd_ops);
    EXPECT_EQ(mw_registry.dmf[2], &dmf_dcf_ops2);
    std::int32_t stranger = 0xff;
    // The word holds 0xff, which the fakes would accept, but it is neither of DCF's own two id
    // words and so is refused.
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, w(&dmf_dcf_ops), w(&stranger)), -1);
  });
}

TEST_F(DmfFront, InstanceTableFillsToTwentyRows) {
  run([] {
    register_all();
    // A refused implementation number uses up no row: the table below still starts with A in row 0
    // and holds exactly twenty.
    EXPECT_EQ(create(u'D', 2, 3), -1);
    EXPECT_TRUE(fake::logged("Invalid DMF implementation -- 3"));
    // Storage type 0 with vrtype 3 for the five drives: four rows each.
    with_root(3);
    ASSERT_EQ(AMP_config_dmf(0, 3, 0), 0);
    for (std::int32_t v : dmf_vrtype_map) EXPECT_EQ(v, 0);
    int count = 0;
    const dmf_instance_t* rows = dmf_instances(&count);
    ASSERT_EQ(count, 20);
    const char16_t letters[] = u"ACDLI";
    for (int i = 0; i < 20; ++i) {
      // Four rows in a block per drive: row 13 is letters[3], L, with vrtype 13 % 4 = 1.
      EXPECT_EQ(rows[i].letter, letters[i / 4]);
      EXPECT_EQ(rows[i].vrtype, i % 4);
      EXPECT_EQ(rows[i].impl, 0);
    }
    // A vrtype 3 request reaches the implementation once although it takes four rows, so twenty
    // rows come from five calls.
    EXPECT_EQ(g_impl[0].created.size(), 5u);
    EXPECT_EQ(create(u'D', 1, 1), -1);
    EXPECT_TRUE(fake::logged("Too many MW dmf instance were created."));
    EXPECT_EQ(dmf_vrtype_map[1], 0);  // untouched by the refusal
  });
}

TEST_F(DmfFront, FourRowRequestNeedsFourFreeRowsAndEmptySlotKeepsRows) {
  run([] {
    // Nothing is registered yet, so each call answers -1 but still keeps its row. Seventeen rows
    // leave three of the twenty free.
    for (int i = 0; i < 17; ++i) ASSERT_EQ(create(u'D', 2, 1), -1);  // rows stay, no table
    int count = 0;
    dmf_instances(&count);
    EXPECT_EQ(count, 17);
    register_all();
    // vrtype 3 needs four rows and only three are left, so the request is refused as a whole.
    EXPECT_EQ(create(u'D', 3, 0), -1);
    EXPECT_TRUE(fake::logged("Too many MW dmf instance were created."));
    std::int32_t row = -1;
    EXPECT_EQ(create(u'C', 1, 2, &row), 0);
    // Row 17 is the first free one, which shows that the refused four-row request took none.
    EXPECT_EQ(row, 17);
    ASSERT_EQ(g_impl[2].created.size(), 1u);
    EXPECT_EQ(g_impl[2].created[0].letter, u'C');
  });
}

TEST_F(DmfFront, LookupResolvesActiveDriveAndLastRowWins) {
  run([] {
    register_all();
    ASSERT_EQ(create(u'D', 2, 0), 0);
    ASSERT_EQ(create(u'D', 2, 1), 0);
    ASSERT_EQ(create(u'A', 0, 2), 0);
    struct Case {
      const char16_t* drive;  // nullptr: the active-drive buffer
      int root;               // active slot, -1 none
      int vrtype;
      int want;
    };
    // The rows are 0: D, vrtype 2, fake 0; 1: D, vrtype 2, fake 1; 2: A, vrtype 0, fake 2. Both
    // drive and vrtype have to match, so D: with vrtype 0 finds nothing.
    const Case cases[] = {
        {u"D:", -1, 2, 1},       // the later row
        {u"D:", -1, 0, -1},      // no row
        {u"A:", -1, 0, 2},
        {nullptr, 3, 2, 1},      // X: becomes D:
        {nullptr, 0, 0, 2},      // ... or A:
        {nullptr, -1, 2, -1},    // no storage
    };
    for (const Case& c : cases) {
      // Each case sets or clears the root itself, as the previous case may have left one active.
      if (c.root >= 0) with_root(c.root);
      else mw_util_reset();
      const char16_t* d = c.drive ? c.drive : dmf_active_drive;
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_IMPL_ID, w(d), c.vrtype), c.want)
          << (c.drive ? "fixed" : "active") << " root " << c.root << " vrtype " << c.vrtype;
    }
    with_root(3);
    // Called for its side effect: the lookup writes the active letter into the buffer it is given,
    // which the next line checks.
    dmf_get_impl_id(dmf_active_drive, 2);
    EXPECT_EQ(dmf_active_drive[0], u'D');
    EXPECT_EQ(mw_dmf_cmd(0xbc000003u, 0, 0), 0);
  });
}

TEST_F(DmfFront, DispatchBroadcastsAndKeepsConfigForDcf) {
  run([] {
    register_all();
    with_root(3);
    ASSERT_EQ(create(u'D', 0, 0), 0);
    ASSERT_EQ(create(u'D', 2, 1), 0);
    g_impl[0].answer = 10;
    g_impl[1].answer = 11;
    // The results are the same for each id, -1 included: these three commands ignore the id the
    // caller passes.
    for (VP_INT impl : {0, 1, 2, -1}) {
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_SET_ACTIVE_DRIVE, impl, w(u"D:")), 11);  // AVCHD answers last
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_SET_INTERNAL_STORAGE, impl, 1), 11);
      EXPECT_EQ(mw_dmf_cmd(MW_DMF_SET_CONFIG, impl, 5), 10);  // DCF alone
    }
    // Four ids times three commands make 12 calls for fake 0. Fake 1 gets no SET_CONFIG, so 4 * 2
    // = 8. Fake 2 is registered but gets nothing, even when its id is given.
    EXPECT_EQ(g_impl[0].calls.size(), 12u);
    EXPECT_EQ(g_impl[1].calls.size(), 8u);
    EXPECT_TRUE(g_impl[2].calls.empty());
    // Other ids reach the slot of the given id; -1 and empty slots reach none.
    g_value = true;
    // The 2 is a plain number here; without g_value set, f_cmd would follow it as a record
    // address.
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, 1, 2), 11);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, -1, 2), -1);
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, 7, 2), -1);
    mw_registry.dmf[1] = nullptr;
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_FILE_AMOUNT, 1, 2), -1);
    // Without a DCF vrtype the configuration reaches nobody.
    dmf_vrtype_map[0] = DMF_STYPE_DUMMY;
    // The result is -1 although fake 0 is still registered: the DCF target is found through
    // dmf_vrtype_map, not through the slot alone.
    EXPECT_EQ(mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, 5), -1);
    // Reserved operations through an instance row.
    VP_INT two[2] = {3, 4};
    // The second argument is an instance row, not an implementation id. Row 0 belongs to fake 0;
    // row 9 below was never created, hence -1.
    EXPECT_EQ(mw_dmf_cmd(0xbc000005u, 0, w(two)), 45);
    EXPECT_EQ(mw_dmf_cmd(0xbc000006u, 0, w(two)), 46);
    EXPECT_EQ(mw_dmf_cmd(0xbc000005u, 9, w(two)), -1);
  });
}

TEST_F(DmfFront, SetActiveDriveReachesDcfRegisteredUnderIdZero) {
  run([] {
    register_all();
    with_root(3);
    ASSERT_EQ(AMP_config_dmf(0, 2, 0), 0);  // calls dmf_set_active_drive(u"D:")
    ASSERT_EQ(g_impl[0].calls.size(), 1u);
    EXPECT_EQ(g_impl[0].calls[0].cmd, MW_DMF_SET_ACTIVE_DRIVE);
    // The name can be compared after the call because f_cmd copied the text, not just the pointer.
    EXPECT_EQ(g_impl[0].calls[0].drive, u"D:");
    // No instance on the drive: nothing is sent.
    EXPECT_EQ(dmf_set_active_drive(u"Q:"), -1);
    EXPECT_EQ(g_impl[0].calls.size(), 1u);
  });
}

// Which record each dmf_ function builds, by storage type.
struct FnCase {
  const char* what;
  // Goes into dmf_vrtype_map[2]. 0, 1 and 2 are also the id of the fake that serves the case; 3
  // and 4 get no instance row.
  std::int32_t stype;
  int (*call)(char16_t* out);
  int want;                        // result
  std::uint32_t cmd;               // 0: nothing sent
  // Its length also sets g_rec_words, so an entry must not list more words than the function's
  // record has.
  std::vector<VP_INT> rec;         // the first words of the record (placeholders below)
  const char* message;             // nullptr: none expected
  bool dummy_name;                 // out holds "A:\DUMMY"
  bool value = false;              // rec[0] is the argument itself
};
// Stand for addresses a table entry cannot usefully spell out, above all the output buffer, which
// exists only inside the loop. The negative values keep them apart from the literal words in the
// records.
constexpr VP_INT kOut = -100, kExt = -101, kName = -102;
const char16_t kFile[] = u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4";
char16_t* g_out = nullptr;
// Swaps a placeholder for the real address just before the comparison. The records are compared by
// address, not by text, so the wrappers below must pass kFile itself.
VP_INT fix(VP_INT v) {
  if (v == kOut) return w(g_out);
  if (v == kExt) return w(u"MP4");
  if (v == kName) return w(kFile);
  return v;
}

// The two formats treat the last argument differently: the AVCHD record carries the whole 0x30002,
// while the DCF record ends in 2.
int c_create(char16_t* out) { return dmf_create_file(2, u"MP4", out, 64, 0x30002u); }
int c_merge(char16_t*) { return dmf_merge_file(2, 7, 8); }
int c_add(char16_t*) { return dmf_add_obj(2, kFile); }
// 9 and 1 differ so that each can be traced: only the AVCHD record carries the 9 and only the DCF
// record the 1.
int c_del(char16_t*) { return dmf_del_obj(2, kFile, 9, 1); }
int c_delall(char16_t*) { return dmf_del_all_object(2, 0x21020); }
int c_tmp(char16_t* out) { return dmf_get_tmp_file(out, 64, kFile); }
int c_chk(char16_t* out) { return dmf_check_tmp_file(out, 64, kFile); }
int c_segs(char16_t*) { return dmf_get_segment_num(2, kFile); }
int c_split(char16_t* out) { return dmf_get_split_file(2, kFile, out, 1, 64); }
// Four characters cannot hold "A:\DUMMY", which needs eight and a terminator.
int c_split_small(char16_t* out) { return dmf_get_split_file(2, kFile, out, 1, 4); }
int c_dates(char16_t*) { return dmf_del_all_date_seg(2); }
int c_date(char16_t*) { return dmf_del_date_seg(2, 0x5821); }
// The AVCHD record drops the vrtype and gains a trailing 0, giving {7, 8, 0}; c_modify follows the
// same pattern.
int c_divide(char16_t*) { return dmf_divide_file(2, 7, 8); }
int c_modify(char16_t*) { return dmf_modify_file(2, 7, 8, 9); }
int c_thumb(char16_t*) { return dmf_get_thumb_blockinfo(2, 7, 8, 9, 10); }

TEST_F(DmfFront, FunctionsShapeRecordsByStorageType) {
  // The fakes answer 10 plus their id, so a result of 10, 11 or 12 names the one that served the
  // case. Entries with cmd 0 get their 0 or -1 from the front end without a send.
  const std::vector<FnCase> cases = {
      {"create dcf", 0, c_create, 10, MW_DMF_CREATE_FILE, {2, kExt, kOut, 64, 2}, nullptr, false},
      {"create avchd", 1, c_create, 11, MW_DMF_CREATE_FILE, {kOut, 64, kExt, 0x30002}, nullptr, false},
      {"create dummy", 3, c_create, 0, 0, {}, nullptr, true},
      {"create none", 4, c_create, -1, 0, {}, "dmf_create_file: invalid vrtype(2)", false},
      {"merge dcf2", 2, c_merge, 12, MW_DMF_MERGE_FILE, {2, 7, 8}, nullptr, false},
      {"merge avchd", 1, c_merge, 11, MW_DMF_MERGE_FILE, {2, 7, 8}, nullptr, false},
      {"merge dummy", 3, c_merge, 0, 0, {}, nullptr, false},
      {"add dcf", 0, c_add, 10, MW_DMF_ADD_OBJ, {2, kName}, nullptr, false},
      {"add avchd", 1, c_add, 11, MW_DMF_ADD_OBJ, {kName}, nullptr, false, true},
      {"add none", 4, c_add, -1, 0, {}, "dmf_add_obj: invalid vrtype(2)", false},
      {"del dcf", 0, c_del, 10, MW_DMF_DEL_OBJ, {2, kName, 1}, nullptr, false},
      {"del avchd", 1, c_del, 11, MW_DMF_DEL_OBJ, {kName, 9}, nullptr, false},
      {"delall dcf", 0, c_delall, 10, MW_DMF_DEL_ALL_OBJECT, {2, 0x21020}, nullptr, false},
      {"delall avchd", 1, c_delall, 11, MW_DMF_DEL_ALL_OBJECT, {0x21020}, nullptr, false, true},
      {"tmp dcf", 0, c_tmp, 10, MW_DMF_GET_TMP_FILE, {kOut, 64, kName}, nullptr, false},
      {"tmp avchd", 1, c_tmp, 11, MW_DMF_GET_TMP_FILE, {kOut, 64, kName}, nullptr, false},
      {"tmp dummy", 3, c_tmp, 0, 0, {}, nullptr, true},
      {"tmp none", 4, c_tmp, -1, 0, {}, "dmf_get_tmp_file: invalid media_type", false},
      {"chk none", 4, c_chk, -1, 0, {}, "dmf_check_tmp_file: invalid media_type", false},
      {"chk dcf", 0, c_chk, 10, MW_DMF_CHECK_TMP_FILE, {kOut, 64, kName}, nullptr, false},
      {"segs avchd", 1, c_segs, 11, MW_DMF_GET_SEGMENT_NUM, {kName}, nullptr, false, true},
      {"segs dcf", 0, c_segs, 10, MW_DMF_GET_SEGMENT_NUM, {2, kName}, nullptr, false},
      {"split dcf", 0, c_split, 10, MW_DMF_GET_SPLIT_FILE, {2, kName, kOut, 1, 64}, nullptr, false},
      {"split avchd", 1, c_split, 11, MW_DMF_GET_SPLIT_FILE, {kName, kOut, 1, 64}, nullptr, false},
      {"split dummy", 3, c_split, 0, 0, {}, nullptr, true},
      {"split dummy small", 3, c_split_small, -1, 0, {}, nullptr, false},
      {"split none", 4, c_split, -1, 0, {}, "dmf_get_split_file: invalid vrtype(2)", false},
      {"dates dcf", 0, c_dates, 10, MW_DMF_DEL_ALL_DATE_SEG, {2}, nullptr, false, true},
      {"dates avchd", 1, c_dates, -1, 0, {}, "dmf_del_all_date_seg: invalid vrtype(2)", false},
      {"dates dummy", 3, c_dates, 0, 0, {}, nullptr, false},
      {"date dcf", 0, c_date, 10, MW_DMF_DEL_DATE_SEG, {2, 0x5821}, nullptr, false},
      {"date avchd", 1, c_date, -1, 0, {}, "dmf_del_date_seg: invalid vrtype(2)", false},
      {"divide dcf", 0, c_divide, -1, 0, {}, nullptr, false},
      {"divide avchd", 1, c_divide, 11, MW_DMF_DIVIDE_FILE, {7, 8, 0}, nullptr, false},
      {"divide dummy", 3, c_divide, -1, 0, {}, "dmf_divide_file: invalid vrtype(2)", false},
      {"modify avchd", 1, c_modify, 11, MW_DMF_MODIFY_FILE, {7, 8, 9, 0}, nullptr, false},
      {"modify dcf", 0, c_modify, -1, 0, {}, nullptr, false},
      {"thumb avchd", 1, c_thumb, 11, MW_DMF_GET_THUMB_BLOCKINFO, {7, 8, 9, 10}, nullptr, false},
      {"thumb none", 4, c_thumb, -1, 0, {}, "dmf_get_thumb_blockinfo: invalid vrtype(2)", false},
  };
  run([&cases] {
    register_all();
    with_root(3);
    for (int i = 0; i < 3; ++i) g_impl[i].answer = 10 + i;
    for (const FnCase& c : cases) {
      // Only the calls are cleared; replacing the whole Impl would lose the answers set above.
      for (auto& i : g_impl) i.calls.clear();
      fake::s().log.clear();
      // One row for the drive, served by the fake of the storage type.
      dmf_front_reset();
      if (c.stype <= 2) {
        ASSERT_EQ(create(u'D', 2, c.stype), 0);
      }
      // Written after the reset and the create, so that the call sees the storage type of this
      // case, also for 3 and 4, which have no row.
      dmf_vrtype_map[2] = c.stype;
      char16_t out[64];
      // A marker that no expected result contains: a dummy name or an empty string found later was
      // written by the call.
      out[0] = u'?';
      out[1] = 0;
      g_out = out;
      g_rec_words = c.rec.size();
      g_value = c.value;
      EXPECT_EQ(c.call(out), c.want) << c.what;
      // Gathers the calls of all three fakes, so a second send to another slot breaks the count of
      // one.
      std::vector<Seen> all;
      for (auto& i : g_impl) all.insert(all.end(), i.calls.begin(), i.calls.end());
      if (c.cmd == 0) {
        EXPECT_TRUE(all.empty()) << c.what;
      } else {
        // Has to stop the test on failure, since all[0] is read next.
        ASSERT_EQ(all.size(), 1u) << c.what;
        EXPECT_EQ(all[0].cmd, c.cmd) << c.what;
        std::vector<VP_INT> want;
        for (VP_INT v : c.rec) want.push_back(fix(v));
        EXPECT_EQ(all[0].rec, want) << c.what;
      }
      if (c.message) {
        EXPECT_TRUE(fake::logged(c.message)) << c.what;
      } else {
        // A case without an expected message must be silent, including those that answer -1, such
        // as "divide dcf".
        EXPECT_TRUE(fake::s().log.empty()) << c.what;
      }
      if (c.dummy_name) {
        EXPECT_EQ(std::u16string(out), u"A:\\DUMMY") << c.what;
      }
      if (c.call == c_split_small) {
        // The failed call still ends the buffer: the marker is replaced by an empty string.
        EXPECT_EQ(out[0], 0) << c.what;
      }
    }
    // No storage: -1 without a message and without a send.
    mw_util_reset();
    fake::s().log.clear();
    // The last case left 4 here. A valid type makes sure that the -1 comes from the absent storage
    // and not from the type.
    dmf_vrtype_map[2] = 0;
    EXPECT_EQ(dmf_add_obj(2, kFile), -1);
    EXPECT_TRUE(fake::s().log.empty());
  });
}

}  // namespace

namespace {

// The split file reads the movies' map entry but goes to the instance of the
// caller's own vrtype.
TEST_F(DmfFront, SplitFileGoesToTheInstanceOfTheCallersVrtype) {
  run([] {
    register_all();
    with_root(3);
    ASSERT_EQ(create(u'D', 0, 0), 0);  // photos: DCF
    ASSERT_EQ(create(u'D', 2, 2), 0);  // movies: the second DCF table
    g_impl[0].answer = 10;
    g_impl[2].answer = 12;
    char16_t out[64];
    // g_rec_words is still 5 from SetUp, which matches the five words of a DCF split record. Going
    // by the movies' instance would answer 12 instead of 10.
    EXPECT_EQ(dmf_get_split_file(0, u"D:\\DCIM\\100MEDIA\\MOVI0001.MP4", out, 1, 64), 10);
    EXPECT_EQ(g_impl[0].calls.size(), 1u);
    EXPECT_TRUE(g_impl[2].calls.empty());
  });
}

}  // namespace
