// DPOF print order: table, job file writer and reader.
#include <gtest/gtest.h>

#include "mw/dpof.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

// Drives the DPOF print order through mw_dpof_cmd and checks its answers and the text of the job
// file on the fake card. The two maps play the media manager: SetUp fills them with the same
// seventy pictures it puts on the card, and dmf_answer uses one to turn a name into a number and
// the other to turn a number into a name. Test bodies go through run, which sets the root drive,
// installs the fake media manager, registers DPOF and switches the order on, in that order.
std::map<std::u16string, std::uint32_t> g_ids;
std::map<std::uint32_t, std::u16string> g_paths;

// Calls for another module and commands other than the two handled here get 0, the same answer as
// a name that has no object.
int dmf_answer(const fake::Call& c) {
  if (c.who != "dmf") return 0;
  auto* rec = reinterpret_cast<const VP_INT*>(c.p2);
  if (c.cmd == 0xbc000033u) {
    std::u16string name(reinterpret_cast<const char16_t*>(rec[1]));
    // Names from a job file are relative ("../DCIM/..."): map them back.
    if (name.rfind(u"..", 0) == 0) {
      // Only the two dots go, the slash after them stays: "../DCIM/100MEDIA/P0001.JPG" becomes
      // "D:/DCIM/100MEDIA/P0001.JPG", and the loop then gives it the backslashes that the keys of
      // g_ids have.
      name = u"D:" + name.substr(2);
      for (auto& ch : name)
        if (ch == u'/') ch = u'\\';
    }
    auto it = g_ids.find(name);
    // SetUp numbers the pictures from 1, so 0 is free to mean "no object".
    return it == g_ids.end() ? 0 : static_cast<int>(it->second);
  }
  if (c.cmd == 0xbc000032u) {
    auto* out = reinterpret_cast<char16_t*>(rec[1]);
    // No size is passed, so the caller's buffer must hold the whole path and its terminating zero.
    // An unknown number copies an empty string.
    mw_wcscpy(out, g_paths[static_cast<std::uint32_t>(rec[0])].c_str());
    return 0;
  }
  return 0;
}

const std::u16string kJob = u"D:\\MISC\\AUTPRINT.MRK";

class Dpof : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_dpof_reset_for_test();
    g_ids.clear();
    g_paths.clear();
    fake::s().answer = dmf_answer;
    // Seventy pictures cover the test that needs 65 entries, while number 99 stays free as a
    // picture without a file.
    for (int i = 1; i <= 70; ++i) {
      char n[64];
      std::snprintf(n, sizeof n, "D:\\DCIM\\100MEDIA\\P%04d.JPG", i);
      std::u16string w = fake::u(n);
      g_ids[w] = static_cast<std::uint32_t>(i);
      g_paths[static_cast<std::uint32_t>(i)] = w;
      fake::s().files[w] = {1};
    }
  }
  // The body runs with drive D as root and DPOF registered and on.
  static void run(std::function<void()> body) {
    MwTest::run([body] {
      std::uint32_t root = 3;
      AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&root), 0);
      fake::use_fake_dmf();
      // A failed ASSERT_EQ returns from this lambda, so the body is skipped when the registration
      // fails.
      ASSERT_EQ(mw_dpof_cmd(0xbe000001u, reinterpret_cast<VP_INT>(&vlta_dpof), 0), 0);
      std::uint32_t on[3] = {1, 0, 0};
      mw_dpof_cmd(0xbe000002u, reinterpret_cast<VP_INT>(on), 0);
      body();
    });
  }
  // Asking before anything was written gives an empty string, because operator[] creates the
  // missing entry.
  static std::string job() {
    auto& d = fake::s().files[kJob];
    return std::string(d.begin(), d.end());
  }
  // With write at 1 the job file is rewritten in the same call; with 0 only the table changes, so
  // an add cannot fail on the file.
  static int add(int pic, int qty, int type, int write = 1) {
    char n[64];
    std::snprintf(n, sizeof n, "D:\\DCIM\\100MEDIA\\P%04d.JPG", pic);
    static std::u16string keep;
    // The record carries a bare pointer into this string. Being static, the text stays valid after
    // the return, but only until the next add replaces it.
    keep = fake::u(n);
    mw_dpof_add_t rec{keep.c_str(), qty, type, write};
    return mw_dpof_cmd(0xbe000009u, reinterpret_cast<VP_INT>(&rec), 0);
  }
};

const char kHeader[] = "[HDR]\r\nGEN REV=01.10\r\nGEN CRT=\"Veltora\" -01.10\r\n\r\n";

TEST_F(Dpof, EmptyOrderWritesOnlyTheHeader) {
  run([] {
    EXPECT_EQ(mw_dpof_cmd(0xbe00000cu, 0, 0), 0);  // no block yet: nothing written
    EXPECT_EQ(add(1, 2, 0, 0), 0);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000cu, 0, 0), 0);
    EXPECT_EQ(job(), kHeader);
  });
}

TEST_F(Dpof, IndexPrintsFormOneJobAndStandardPrintsTheirOwn) {
  run([] {
    add(1, 1, 1, 0);
    add(2, 1, 1, 0);
    add(3, 1, 1, 0);
    // Quantity 0 still gets a job of its own. This is also the add that writes the file, with the
    // three index pictures added before it.
    add(4, 0, 0, 1);
    std::string want = std::string(kHeader) +
                       "[JOB]\r\nPRT PID=001\r\nPRT TYP=IDX\r\nPRT QTY=001\r\nIMG FMT=EXIF2 -J\r\n"
                       "IMG SRC = \"../DCIM/100MEDIA/P0001.JPG\"\r\n"
                       "IMG SRC = \"../DCIM/100MEDIA/P0002.JPG\"\r\n"
                       "IMG SRC = \"../DCIM/100MEDIA/P0003.JPG\"\r\n"
                       "\r\n"
                       "[JOB]\r\nPRT PID=002\r\nPRT TYP=STD\r\nPRT QTY=000\r\nIMG FMT=EXIF2 -J\r\n"
                       "<IMG SRC = \"../DCIM/100MEDIA/P0004.JPG\">\r\n\r\n";
    EXPECT_EQ(job(), want);
    // The total is taken per picture, 1 + 1 + 1 + 0 = 3, although the shared index job shows a
    // single quantity of 001.
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 3);
  });
}

TEST_F(Dpof, UpdatingKeepsOneEntryAndItsType) {
  run([] {
    add(5, 2, 0, 0);
    // The second add finds the entry of the first: quantity 2 is replaced by 7, not raised to 9,
    // and the index type asked for is ignored.
    add(5, 7, 1, 1);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 7);
    EXPECT_NE(job().find("PRT TYP=STD\r\nPRT QTY=007"), std::string::npos);
    EXPECT_EQ(job().find("IDX"), std::string::npos);
    EXPECT_EQ(add(99, 1, 0, 1), -1);  // no such file
  });
}

TEST_F(Dpof, SixtyFifthEntryOpensABlockAndRemovalReleasesIt) {
  run([] {
    for (int i = 1; i <= 65; ++i) ASSERT_EQ(add(i, 1, 0, 0), 0);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 65);
    // Pool 1 is measured while entry 65 still holds its block and again after the removal; more
    // free space the second time shows that the block went back.
    T_RMPL before{};
    ref_mpl(1, &before);
    mw_dpof_cmd(0xbe000008u, reinterpret_cast<VP_INT>(u"D:\\DCIM\\100MEDIA\\P0065.JPG"), 1);
    T_RMPL after{};
    ref_mpl(1, &after);
    EXPECT_GT(after.fmplsz, before.fmplsz);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 64);
    EXPECT_EQ(job().find("P0065"), std::string::npos);
    // The adds above did not write the file, so finding P0064 here also shows that the removal,
    // called with 1 as its last argument, wrote it.
    EXPECT_NE(job().find("P0064"), std::string::npos);
    // Removing from the middle keeps the order packed.
    mw_dpof_cmd(0xbe000008u, reinterpret_cast<VP_INT>(u"D:\\DCIM\\100MEDIA\\P0010.JPG"), 1);
    EXPECT_EQ(job().find("P0010"), std::string::npos);
    EXPECT_LT(job().find("P0009"), job().find("P0011"));
    EXPECT_EQ(mw_dpof_cmd(0xbe00000au, reinterpret_cast<VP_INT>(u"D:\\DCIM\\100MEDIA\\P0011.JPG"), 0), 1);
  });
}

TEST_F(Dpof, JobFileReadsBackWithoutLoss) {
  run([] {
    add(1, 3, 1, 0);
    // Both index pictures have quantity 3 because their shared job has one quantity line, which is
    // what each of them gets back on reading.
    add(2, 3, 1, 0);
    add(7, 4, 0, 0);
    add(8, 0, 0, 1);
    std::string written = job();
    dpof_release_all();
    // The table is empty now while the file is still there, so what the checks below find can only
    // come from reading it.
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 0);
    EXPECT_EQ(mw_dpof_cmd(0xbe000007u, reinterpret_cast<VP_INT>(u"D:\\"), 0), 0);
    EXPECT_EQ(job(), written);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 3 + 3 + 4);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000au, reinterpret_cast<VP_INT>(u"D:\\DCIM\\100MEDIA\\P0007.JPG"), 0), 4);
  });
}

TEST_F(Dpof, DisabledOrderLeavesTableAndFileAlone) {
  run([] {
    add(1, 2, 0, 1);
    std::string before = job();
    // The first word is the switch: run sent 1, this sends 0.
    std::uint32_t off[3] = {0, 0, 0};
    mw_dpof_cmd(0xbe000002u, reinterpret_cast<VP_INT>(off), 0);
    EXPECT_EQ(mw_dpof_cmd(0xbe000007u, reinterpret_cast<VP_INT>(u"D:\\"), 0), 0);
    EXPECT_EQ(job(), before);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 2);
    // While the order is off, the total still counts the entry, but the question about a single
    // picture answers 0 although its quantity is 2.
    EXPECT_EQ(mw_dpof_cmd(0xbe00000au, reinterpret_cast<VP_INT>(u"D:\\DCIM\\100MEDIA\\P0001.JPG"), 0), 0);
    std::uint32_t none = static_cast<std::uint32_t>(-1);
    AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&none), 0);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000cu, 0, 0), -1);
  });
}

// A job file written on a PC may end without CR LF: its last picture counts.
TEST_F(Dpof, LastLineWithoutLineEndIsRead) {
  run([] {
    const std::string text = std::string(kHeader) +
                             "[JOB]\r\nPRT PID=001\r\nPRT TYP=STD\r\nPRT QTY=002\r\nIMG FMT=EXIF2 -J\r\n"
                             "<IMG SRC = \"../DCIM/100MEDIA/P0004.JPG\">";
    fake::s().files[kJob] = std::vector<std::uint8_t>(text.begin(), text.end());
    EXPECT_EQ(mw_dpof_cmd(0xbe000007u, reinterpret_cast<VP_INT>(u"D:\\"), 0), 0);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 2);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000au, reinterpret_cast<VP_INT>(u"D:\\DCIM\\100MEDIA\\P0004.JPG"), 0), 2);
    EXPECT_NE(job().find("P0004.JPG\">\r\n"), std::string::npos);  // rewritten in full lines
  });
}

// Adding that fails, and a job file that cannot be opened or written, are
// reported to the caller.
TEST_F(Dpof, FailedAddsAndJobFileWritesAnswerFailure) {
  run([] {
    // The file exists but the media manager has no object for it.
    fake::s().files[u"D:\\DCIM\\100MEDIA\\LOOSE.JPG"] = {1};
    mw_dpof_add_t loose{u"D:\\DCIM\\100MEDIA\\LOOSE.JPG", 1, 0, 0};
    EXPECT_EQ(mw_dpof_cmd(0xbe000009u, reinterpret_cast<VP_INT>(&loose), 0), -1);
    // The refused picture left no entry behind.
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 0);

    fake::s().refuse_open = kJob;
    EXPECT_EQ(add(1, 1, 0, 1), -1);
    EXPECT_EQ(add(2, 1, 0, 0), 0);  // not written: nothing to fail
    EXPECT_EQ(mw_dpof_cmd(0xbe000008u, reinterpret_cast<VP_INT>(u"D:\\DCIM\\100MEDIA\\P0002.JPG"), 1), -1);
    EXPECT_EQ(mw_dpof_cmd(0xbe00000cu, 0, 0), -1);
    fake::s().refuse_open.clear();

    // Here the file opens and the write itself fails, unlike the refused open above.
    fake::s().write_hook = [](std::uint32_t) { return -1; };
    EXPECT_EQ(add(3, 1, 0, 1), -1);
    fake::s().write_hook = nullptr;
    // The same add succeeds once the hook is gone, so the earlier failure does not block a retry.
    EXPECT_EQ(add(3, 1, 0, 1), 0);
    EXPECT_NE(job().find("P0003"), std::string::npos);
  });
}

// A job file that is there but cannot be read is not overwritten with an
// empty order, and a rewrite that fails is reported.
TEST_F(Dpof, UnreadableJobFileIsKeptAndFailedRewriteAnswersFailure) {
  run([] {
    add(1, 2, 0, 0);
    add(5, 3, 1, 1);
    const std::string written = job();
    fake::s().refuse_open = kJob;
    // Only opening for reading is refused. A write would still get through, so the unchanged text
    // below shows that none was made.
    fake::s().refuse_mode = u'r';
    EXPECT_EQ(mw_dpof_cmd(0xbe000007u, reinterpret_cast<VP_INT>(u"D:\\"), 0), -1);
    EXPECT_EQ(job(), written);
    fake::s().refuse_open.clear();
    fake::s().refuse_mode = 0;

    fake::s().write_hook = [](std::uint32_t) { return -1; };
    EXPECT_EQ(mw_dpof_cmd(0xbe000007u, reinterpret_cast<VP_INT>(u"D:\\"), 0), -1);
    fake::s().write_hook = nullptr;
    // The table was read before the rewrite failed.
    EXPECT_EQ(mw_dpof_cmd(0xbe00000bu, 0, 0), 2 + 3);
  });
}

}  // namespace
