// Class command entries of the one-slot kinds and the system entry.
#include <gtest/gtest.h>

#include <cstring>

#include "mw_fixture.h"

namespace {

// Record shared by the stub tables. init_result is what both t_init and e_init answer, inits
// counts t_init alone, and seen keeps the calls in order with their arguments.
struct Slots {
  int init_result = 0;
  int inits = 0;
  std::vector<std::string> seen;
};
Slots g;

int t_init() {
  ++g.inits;
  return g.init_result;
}
// Each slot records what reached it and answers its own number.
int seen(const char* slot, VP_INT a, VP_INT b, int answer) {
  g.seen.push_back(std::string(slot) + " " + std::to_string(a) + " " + std::to_string(b));
  return answer;
}
// The slots answer 11 to 16, so a return value alone tells which slot was reached, even when the
// arguments are the same.
int t_op1(VP_INT a, VP_INT b) { return seen("op1", a, b, 11); }
int t_op2(VP_INT a, VP_INT b) { return seen("op2", a, b, 12); }
int t_set(VP_INT a, VP_INT b) { return seen("set", a, b, 13); }
int t_get(VP_INT a, VP_INT b) { return seen("get", a, b, 14); }
int t_func(std::uint32_t cmd, VP_INT a, VP_INT b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "func %x %ld %ld", cmd, static_cast<long>(a), static_cast<long>(b));
  g.seen.push_back(buf);
  return 15;
}
int t_op6() {
  g.seen.push_back("op6");
  return 16;
}
// Both tables hold the same functions and differ only by address, so tests tell them apart by the
// pointer in the registry or by whether init ran again.
const mw_impl_ops kTable{t_init, t_op1, t_op2, t_set, t_get, t_func, t_op6};
const mw_impl_ops kTable2{t_init, t_op1, t_op2, t_set, t_get, t_func, t_op6};

class Registry : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    // The record is global, so calls and a failing init_result from an earlier test would
    // otherwise leak into this one.
    g = Slots{};
  }
};

using Entry = int (*)(std::uint32_t, VP_INT, VP_INT);

// One row per class entry. The test sends 7 and 8 with each number, so the expected text also
// shows which arguments get through: "op1 0 0" means both are dropped, "op1 7 0" that only the
// first is passed, and "func be000006 7 8" that number 6 has no slot of its own and goes to func
// with the full command.
struct OneSlotCase {
  const char* name;
  Entry entry;
  std::uint32_t base;  // number 1 registers at base + 1
  const char* dup_msg;
  const char* empty_msg;
  // what numbers 2..6 reach
  const char* n2;
  const char* n3;
  const char* n4;
  const char* n5;
  const char* n6;
};

// The two image managers send number 5 to set, not get, unlike the other classes. DPOF and DBOS
// pass the first argument to op1 and op2 and hand number 6 to func.
const OneSlotCase kCases[] = {
    {"graphics", mw_graphics_cmd, 0xb5000000u, "Graphics has been registered.", "No Graphics was registered.",
     "op1 0 0", "op2 0 0", "set 7 8", "get 7 8", "op6"},
    {"display", mw_display_cmd, 0xb7000000u, "Display has been registered.", "No Display was registered.",
     "op1 0 0", "op2 0 0", "set 7 8", "get 7 8", "op6"},
    {"simg", mw_simgmgr_cmd, 0xb6000800u, "Sensor image manager has been registered.",
     "No Sensor image manager was registered.", "op1 0 0", "op2 0 0", "set 7 8", "set 7 8", "op6"},
    {"yuv", mw_yuvimgmgr_cmd, 0xb6000000u, "YUV image manager has been registered.",
     "No YUV image manager was registered.", "op1 0 0", "op2 0 0", "set 7 8", "set 7 8", "op6"},
    {"dpof", mw_dpof_cmd, 0xbe000000u, "DPOF has been registered.", "No DPOF was registered.", "op1 7 0",
     "op2 7 0", "set 7 8", "get 7 8", "func be000006 7 8"},
    {"dbos", mw_dbos_cmd, 0xbf000000u, "DBOS has been registered.", "No DBOS was registered.", "op1 7 0",
     "op2 7 0", "set 7 8", "get 7 8", "func bf000006 7 8"},
};

TEST_F(Registry, OneSlotEntriesRouteNumbersToTheirSlots) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All rows share one test, so registry, log and record are cleared for each. Otherwise a
    // message from the row before could satisfy a check.
    mw_registry = mw_registry_t{};
    fake::reset();
    g = Slots{};
    // Empty slot: every forwarded number is refused with the class message.
    EXPECT_EQ(c.entry(c.base + 2, 7, 8), -1);
    EXPECT_TRUE(fake::logged(c.empty_msg));
    EXPECT_EQ(c.entry(c.base + 1, reinterpret_cast<VP_INT>(&kTable), 0), 0);
    EXPECT_EQ(g.inits, 1);
    const char* want[] = {c.n2, c.n3, c.n4, c.n5, c.n6};
    // n - 2 turns the command number into an index of want. Clearing the record and asking for
    // exactly one entry also catches a command that reaches two slots.
    for (std::uint32_t n = 2; n <= 6; ++n) {
      g.seen.clear();
      c.entry(c.base + n, 7, 8);
      ASSERT_EQ(g.seen.size(), 1u);
      EXPECT_EQ(g.seen[0], want[n - 2]) << "number " << n;
    }
    g.seen.clear();
    // A number outside the fixed ones goes to func whole, class base included, and func's answer
    // of 15 comes back unchanged.
    EXPECT_EQ(c.entry(c.base + 0x40, 7, 8), 15);
    char buf[64];
    std::snprintf(buf, sizeof buf, "func %x 7 8", c.base + 0x40);
    EXPECT_EQ(g.seen.at(0), buf);
    // A second registration is refused and keeps the first table.
    EXPECT_EQ(c.entry(c.base + 1, reinterpret_cast<VP_INT>(&kTable2), 0), -1);
    EXPECT_TRUE(fake::logged(c.dup_msg));
    // Still 1, so the second table was refused before its init was called.
    EXPECT_EQ(g.inits, 1);
  }
}

// The init's own error code is handed back rather than a plain -1. The slot stays null, so a later
// registration is not taken for a duplicate.
TEST_F(Registry, FailedInitLeavesOneSlotEmpty) {
  g.init_result = -3;
  EXPECT_EQ(mw_display_cmd(0xb7000001u, reinterpret_cast<VP_INT>(&kTable), 0), -3);
  EXPECT_EQ(mw_registry.display, nullptr);
  g.init_result = 0;
  EXPECT_EQ(mw_display_cmd(0xb7000001u, reinterpret_cast<VP_INT>(&kTable), 0), 0);
  EXPECT_EQ(mw_registry.display, &kTable);
}

// Three ways in, the func forwarder, the op1 forwarder and the class entry, each have to log the
// refusal once. Counting whole lines that match shows a path that stays silent or logs twice.
TEST_F(Registry, DbosForwardersAndEmptyDbos) {
  EXPECT_EQ(mw_dbos_func(0xbf000017u, 0, 0), -1);
  EXPECT_EQ(mw_dbos_op1(3), -1);
  EXPECT_EQ(mw_dbos_cmd(0xbf000006u, 0, 0), -1);
  int n = 0;
  for (const auto& l : fake::s().log) n += l == "No DBOS was registered.";
  EXPECT_EQ(n, 3);
}

TEST_F(Registry, SimgForwardersAndImgWrapper) {
  // With no manager registered the wrapper fails through the class entry, with that class's own
  // message.
  EXPECT_EQ(AMP_img_cmd_88c(5), -1);
  EXPECT_TRUE(fake::logged("No Sensor image manager was registered."));
  ASSERT_EQ(mw_simgmgr_register(&kTable), 0);
  EXPECT_EQ(mw_simgmgr_get_param(1, 2), 13);  // routed to set_param
  EXPECT_EQ(AMP_img_cmd_88c(5), 15);
  // The wrapper supplies the command number and a second argument of 0; the caller gives only the
  // 5.
  EXPECT_EQ(g.seen.back(), "func b600088c 5 0");
}

int e_init() { return g.init_result; }
// Answers 2 so that the test can tell create's result from the 0 of the other stubs.
int e_create(VP_INT f, VP_INT m) {
  g.seen.push_back("create " + std::to_string(f) + " " + std::to_string(m));
  return 2;
}
int e_release(VP_INT i) {
  g.seen.push_back("release " + std::to_string(i));
  return 0;
}
int e_zero(VP_INT, VP_INT) { return 0; }
// The instance comes before the command here, while in the entry the command comes first. The
// recorded order shows that the swap was made.
int e_func(VP_INT inst, std::uint32_t cmd, VP_INT arg) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "func %ld %x %ld", static_cast<long>(inst), cmd, static_cast<long>(arg));
  g.seen.push_back(buf);
  return 9;
}
int e_last() { return 0; }
const mw_editor_ops kEditor{e_init, e_create, e_release, e_zero, e_zero, e_func, e_last};
const mw_editor_ops kEditor2{e_init, e_create, e_release, e_zero, e_zero, e_func, e_last};

// Unlike the one-slot classes, a second registration takes over. The new init must succeed first:
// when it answers -1, kEditor2 stays in place and keeps serving the calls that follow.
TEST_F(Registry, EditorEntryReplacesOnRegistrationAndPassesInstanceFirst) {
  EXPECT_EQ(mw_editor_cmd(0xbb000004u, 0, 0), -1);
  EXPECT_TRUE(fake::logged("No editor was registered"));
  EXPECT_EQ(mw_editor_cmd(0xbb000001u, reinterpret_cast<VP_INT>(&kEditor), 0), 0);
  EXPECT_EQ(mw_editor_cmd(0xbb000001u, reinterpret_cast<VP_INT>(&kEditor2), 0), 0);
  EXPECT_EQ(mw_registry.editor, &kEditor2);
  g.init_result = -1;
  EXPECT_EQ(mw_editor_cmd(0xbb000001u, reinterpret_cast<VP_INT>(&kEditor), 0), -1);
  EXPECT_EQ(mw_registry.editor, &kEditor2);
  EXPECT_EQ(mw_editor_cmd(0xbb000002u, 4, 1), 2);
  EXPECT_EQ(mw_editor_cmd(0xbb000003u, 1, 0), 0);
  EXPECT_EQ(mw_editor_cmd(0xbb000027u, 3, 5), 9);
  // Registrations leave no trace in the record, so only the three forwarded calls appear, in the
  // order they were made.
  EXPECT_EQ(g.seen, (std::vector<std::string>{"create 4 1", "release 1", "func 3 bb000027 5"}));
}

TEST_F(Registry, ExtEntryAnswersZeroForFourAndFive) {
  EXPECT_EQ(mw_ext_cmd(0xc1000002u, 0, 0), -1);
  // Number 2 is refused without a message. This has to be checked before number 6, which does log
  // it.
  EXPECT_FALSE(fake::logged("No EXT was registered."));
  EXPECT_EQ(mw_ext_cmd(0xc1000004u, 0, 0), 0);
  EXPECT_EQ(mw_ext_cmd(0xc1000006u, 0, 0), -1);
  EXPECT_TRUE(fake::logged("No EXT was registered."));
  ASSERT_EQ(mw_ext_cmd(0xc1000001u, reinterpret_cast<VP_INT>(&kTable), 0), 0);
  // Even with a table registered the answer is 0. The stub slots would answer 11 to 16, so the
  // call never got to the table.
  EXPECT_EQ(mw_ext_cmd(0xc1000005u, 0, 0), 0);
  EXPECT_EQ(mw_ext_func(0xc1000011u, 1, 2), 15);
}

TEST_F(Registry, SystemEntryRefusesUnknownNumbers) {
  EXPECT_EQ(AMP_system_cmd(0xb0000072u, 0, 0), -1);
  // The number is logged in upper-case hex without a prefix.
  EXPECT_TRUE(fake::logged("AMP_system_cmd: unknown system command B0000072"));
}

// Case is ignored, and the comparison ends with the first string, so "ABC" equals "abcdef". For
// "mp4" and "MOV" the first letters match and p comes after o, giving 1.
TEST_F(Registry, WcsicmpPrefixThroughSystemEntry) {
  EXPECT_EQ(AMP_system_cmd(0xb0000071u, reinterpret_cast<VP_INT>(u"ABC"), reinterpret_cast<VP_INT>(u"abcdef")), 0);
  EXPECT_EQ(AMP_system_cmd(0xb0000071u, reinterpret_cast<VP_INT>(u"mp4"), reinterpret_cast<VP_INT>(u"MOV")), 1);
  EXPECT_EQ(AMP_system_cmd(0xb0000071u, reinterpret_cast<VP_INT>(u""), reinterpret_cast<VP_INT>(u"A")), -1);
}

}  // namespace
