// Asynchronous operation manager: queueing, slots, results and done flags.
#include <gtest/gtest.h>

#include "mw/amp_dmf.h"
#include "mw/async_op.h"
#include "mw/dmf.h"
#include "mw/util.h"
#include "mw_fixture.h"

namespace {

// Tests of the asynchronous operation manager: a command is queued, a worker task carries it out,
// and the outcome comes back as a message, a done flag or an answer kept under the operation's
// number. Nothing is carried out until the test task sleeps, so the tests queue their requests,
// call dly_tsk and only then look at the messages. The manager has to be started inside run, where
// the tasks exist. SetUp clears the manager's and the storage layer's state and then installs the
// callback that records messages in fake::s().hmi.
class AsyncOp : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_async_op_reset_for_test();
    AMP_dmf_reset_for_test();
    mw_set_msg_callback(mwtest::record_msg);
  }
  // Without pool 1: the tests that need it make it.
  static void run(std::function<void()> body) { MwTest::run(std::move(body), false); }
};

using Msgs = std::vector<std::uint32_t>;

// An ordinary copy posts its result and then "finished"; the .NmEa source posts "finished" alone,
// and its mixed case shows that the extension is matched without regard to case.
TEST_F(AsyncOp, CopyPostsResultsAndGpsLogsOnlyFinished) {
  run([] {
    ASSERT_EQ(mw_async_op_start(), 0);
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_COPY, reinterpret_cast<VP_INT>(u"A:\\X.MP4"), reinterpret_cast<VP_INT>(u"D:\\X.MP4")), 0);
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_COPY, reinterpret_cast<VP_INT>(u"A:\\LOG.NmEa"), reinterpret_cast<VP_INT>(u"D:\\L")), 0);
    dly_tsk(5);
    EXPECT_EQ(fake::s().hmi, (Msgs{MW_MSG_OP_DONE, MW_MSG_COPY_FINISHED, MW_MSG_COPY_FINISHED}));
    EXPECT_EQ(fake::s().ops, (std::vector<std::string>{"copy A:\\X.MP4 D:\\X.MP4", "copy A:\\LOG.NmEa D:\\L"}));
    // Asking for the done flag clears it: two copies have ended, yet the first query answers 1 and
    // the second 0. It is a flag, not a count.
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_COPY_DONE, 0, 0), 1);
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_COPY_DONE, 0, 0), 0);
    fake::s().hmi.clear();
    fake::s().copy_result = -1;
    mw_async_op_cmd(MW_ASYNC_COPY, reinterpret_cast<VP_INT>(u"A:\\Y"), reinterpret_cast<VP_INT>(u"D:\\Y"));
    dly_tsk(5);
    // A failed copy still posts "finished", so that message says the copy ended and not that it
    // worked. The done flag stays 0.
    EXPECT_EQ(fake::s().hmi, (Msgs{MW_MSG_OP_FAILED, MW_MSG_COPY_FINISHED}));
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_COPY_DONE, 0, 0), 0);
  });
}

// With equal source and target no file operation may run, yet the caller has to see an ordinary
// success: the result message, the log line and the done flag.
TEST_F(AsyncOp, MoveOntoItselfMovesNothingAndSucceeds) {
  run([] {
    ASSERT_EQ(mw_async_op_start(), 0);
    mw_async_op_cmd(MW_ASYNC_MOVE, reinterpret_cast<VP_INT>(u"D:\\A"), reinterpret_cast<VP_INT>(u"D:\\A"));
    dly_tsk(5);
    EXPECT_TRUE(fake::s().ops.empty());
    EXPECT_EQ(fake::s().hmi, (Msgs{MW_MSG_OP_DONE}));
    EXPECT_TRUE(fake::logged("move-finish"));
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_MOVE_DONE, 0, 0), 1);
  });
}

TEST_F(AsyncOp, DeleteWithFlagPostsNothingButSetsDone) {
  run([] {
    ASSERT_EQ(mw_async_op_start(), 0);
    fake::s().files[u"D:\\A.JPG"] = {1};
    fake::s().files[u"D:\\B.JPG"] = {1};
    // A second argument of 1 silences the messages, and the done flag becomes the only sign that
    // the deletion ended.
    mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"D:\\A.JPG"), 1);
    dly_tsk(5);
    EXPECT_TRUE(fake::s().hmi.empty());
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_DELETE_DONE, 0, 0), 1);
    mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"D:\\B.JPG"), 0);
    mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"D:\\GONE.JPG"), 0);
    dly_tsk(5);
    // One result per unflagged deletion, in the order queued: B existed, GONE did not.
    EXPECT_EQ(fake::s().hmi, (Msgs{MW_MSG_OP_DONE, MW_MSG_OP_FAILED}));
    EXPECT_TRUE(fake::s().files.empty());
  });
}

TEST_F(AsyncOp, FormatRefusesAbsentCardsUnreadableSlotsAndDrivesRAndU) {
  run([] {
    ASSERT_EQ(mw_async_op_start(), 0);
    // The index is the drive letter counted from A = 0, so 3 is D, 2 is C and 17 is R.
    fake::s().cards[3] = fake::card(1, 1, 0x0c);
    fake::s().cards[2] = fake::card(0, 0, 0);
    // R gets the same card as D, so its refusal below can only come from the drive letter.
    fake::s().cards[17] = fake::card(1, 1, 0x0c);
    // The lower-case letter must be accepted; the operation is logged as drive D.
    mw_async_op_cmd(MW_ASYNC_FORMAT, reinterpret_cast<VP_INT>(u"d:\\"), reinterpret_cast<VP_INT>(u"FAT16"));
    mw_async_op_cmd(MW_ASYNC_FORMAT, reinterpret_cast<VP_INT>(u"C:\\"), reinterpret_cast<VP_INT>(u"FAT16"));
    mw_async_op_cmd(MW_ASYNC_FORMAT, reinterpret_cast<VP_INT>(u"R:\\"), reinterpret_cast<VP_INT>(u"FAT16"));
    // X has no entry in the card table, which is a different case from C, whose entry reports no
    // card.
    mw_async_op_cmd(MW_ASYNC_FORMAT, reinterpret_cast<VP_INT>(u"X:\\"), reinterpret_cast<VP_INT>(u""));
    dly_tsk(5);
    EXPECT_EQ(fake::s().ops, (std::vector<std::string>{"format D FAT16"}));
    // D formatted; C absent, R never formatted, X without a status: refused.
    EXPECT_EQ(fake::s().hmi, (Msgs{MW_MSG_OP_DONE, MW_MSG_OP_FAILED, MW_MSG_OP_FAILED, MW_MSG_OP_FAILED}));
    // The flag set by formatting D survives the three refusals after it.
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_FORMAT_DONE, 0, 0), 1);
  });
}

// Each request, whatever its outcome, ends with a result message; a
// directory removal that follows another operation (flag in the upper half)
// answers nothing, done or not.
TEST_F(AsyncOp, PlaylistCopyAndDirectoryRemovalEndWithAResult) {
  run([] {
    ASSERT_EQ(mw_async_op_start(), 0);
    // One record holds two names, the second starting 200 UTF-16 units after the first.
    char16_t rec[400] = {};
    mw_str_to_wcs("D:\\COPY.PLS", rec);
    mw_str_to_wcs("D:\\MAIN.PLS", rec + 200);
    struct Case {
      int answer;
      std::uint32_t cmd;
      Msgs expect;
      // Zero unless a row gives it. 0x10002 and 0x10003 have bit 16 set, the flag that silences
      // the directory removal.
      VP_INT p2 = 0;
    } cases[] = {
        {0, MW_ASYNC_PLIST_COPY, {MW_MSG_OP_DONE}},
        {-1, MW_ASYNC_PLIST_COPY, {MW_MSG_OP_FAILED}},
        {0, MW_ASYNC_RMDIR, {MW_MSG_OP_DONE}},
        {-1, MW_ASYNC_RMDIR, {MW_MSG_OP_FAILED}},
        {0, MW_ASYNC_RMDIR, {}, 0x10002},
        {-1, MW_ASYNC_RMDIR, {}, 0x10003},
    };
    for (const auto& c : cases) {
      fake::s().hmi.clear();
      // The same answer goes to every faked call and to the directory removal, so each row fails
      // or succeeds as a whole whichever path its command takes.
      fake::s().answer = [a = c.answer](const fake::Call&) { return a; };
      fake::s().remove_result = c.answer;
      const VP_INT p1 = c.cmd == MW_ASYNC_PLIST_COPY ? reinterpret_cast<VP_INT>(rec) : reinterpret_cast<VP_INT>(u"D:\\OLD");
      EXPECT_EQ(mw_async_op_cmd(c.cmd, p1, c.p2), 0);
      dly_tsk(5);
      EXPECT_EQ(fake::s().hmi, c.expect) << std::hex << c.cmd << " flag " << c.p2 << " answering " << std::dec << c.answer;
    }
  });
}

// Deleting files or all objects ends with a result whatever happens: files
// that are all read-only leave nothing to do, and any failure of the DMF
// answers is a failure.
TEST_F(AsyncOp, DeleteFilesAndDeleteAllEndWithAResult) {
  run([] {
    // Root index 3 is set through the system command before the first deletion is queued.
    std::uint32_t root = 3;
    AMP_system_cmd(0xb0000083u, reinterpret_cast<VP_INT>(&root), 0);
    fake::use_fake_dmf();
    ASSERT_EQ(mw_async_op_start(), 0);
    struct Case {
      std::uint32_t cmd;
      int del_all;    // dmf_del_all_object
      int refresh;    // the DMF's 0xbc00005e
      Msgs expect;
    } cases[] = {
        {MW_ASYNC_DELETE_FILES, 0, 0, {MW_MSG_OP_DONE}},  // every file read-only
        {MW_ASYNC_DELETE_ALL, 0, 0, {MW_MSG_OP_DONE}},
        {MW_ASYNC_DELETE_ALL, -2, 0, {MW_MSG_OP_FAILED}},
        {MW_ASYNC_DELETE_ALL, 0, -3, {MW_MSG_OP_FAILED}},
    };
    for (const auto& c : cases) {
      fake::s().hmi.clear();
      // Captures the row by reference. The sleep further down lets the worker finish with this row
      // before the loop moves on and the reference changes its meaning.
      fake::s().answer = [&c](const fake::Call& call) {
        if (call.who != "dmf") return 0;
        // Answered ahead of the switch, with the row's own result for deleting all objects.
        if (call.cmd == 0xbc000030u) return c.del_all;  // dmf_del_all_object
        auto* rec = reinterpret_cast<VP_INT*>(call.p2);
        switch (call.cmd) {
          case 0xbc00001du: return 2;  // two files
          // The third word of the record is the address for the attribute; writing 1 marks both
          // files read-only, so the first row has nothing left to delete and must still end with
          // "done".
          case 0xbc000019u: *reinterpret_cast<VP_INT*>(rec[2]) = 1; return 0;  // read-only
          case 0xbc000011u:
          case 0xbc000012u:
          // These three queries share one record shape, with the name buffer's address in the
          // second word.
          case 0xbc000014u: mw_wcscpy(reinterpret_cast<char16_t*>(rec[1]), u"D:\\DCIM\\A.JPG"); return 0;
          case 0xbc00005eu: return c.refresh;
          default: return 0;
        }
      };
      EXPECT_EQ(mw_async_op_cmd(c.cmd, 0, 0), 0);
      dly_tsk(5);
      EXPECT_EQ(fake::s().hmi, c.expect) << std::hex << c.cmd << std::dec << " " << c.del_all << " " << c.refresh;
    }
    // No row may have reached a plain file operation.
    EXPECT_TRUE(fake::s().ops.empty());
  });
}

// A caller that finds the module's mutex taken waits for it before it takes
// a request slot.
TEST_F(AsyncOp, RequestSlotsAreTakenUnderTheMutex) {
  run([] {
    ASSERT_EQ(mw_async_op_start(), 0);
    const ID mtx = mw_async_op_mutex_for_test();
    ASSERT_GT(mtx, 0);
    // The other task holds the mutex for 50 ms. The request below has to block for that time
    // before it returns, and the elapsed time is the proof.
    kt::spawn(5, [mtx] {
      loc_mtx(mtx);
      dly_tsk(50);
      unl_mtx(mtx);
    });
    const auto before = kt::now_ms();
    EXPECT_EQ(mw_async_op_cmd(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"D:\\A.JPG"), 1), 0);
    EXPECT_GE(kt::now_ms() - before, 50u);
  });
}

TEST_F(AsyncOp, DpofAndDbosJobsPostByTheirAnswers) {
  run([] {
    ASSERT_EQ(mw_async_op_start(), 0);
    // Lives until after the sleep, so its address is valid while the worker runs.
    mw_async_name_rec_t rec{};
    mw_str_to_wcs("D:\\DCIM\\100MEDIA\\P1.JPG", rec.name);
    rec.a = 3;
    rec.b = 1;
    rec.c = 1;
    mw_async_op_cmd(MW_ASYNC_DPOF_JOB, reinterpret_cast<VP_INT>(&rec), 0);
    mw_async_op_cmd(MW_ASYNC_DBOS_C, 0, 0);
    dly_tsk(5);
    // Neither DPOF nor DBOS is registered: both answer -1.
    EXPECT_EQ(fake::s().hmi, (Msgs{MW_MSG_OP_FAILED, MW_MSG_OP_FAILED}));
    EXPECT_TRUE(fake::logged("No DPOF was registered."));
    EXPECT_TRUE(fake::logged("No DBOS was registered."));
    // An unknown command is refused at the call itself with -1; it does not become a queued
    // request that fails later.
    EXPECT_EQ(mw_async_op_cmd(0x07000018u, 0, 0), -1);
    EXPECT_TRUE(fake::logged("Invalid Command: 0x7000018"));
  });
}

}  // namespace

namespace {
TEST_F(AsyncOp, NandToCardCopyOfOneFileIntoTheCurrentDirectory) {
  run([] {
    fake::make_heap();
    std::vector<std::uint8_t> data(300000);
    // The pattern repeats only every 256 bytes, since 7 is odd, so blocks swapped or shifted by
    // other amounts make the comparison fail.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    fake::s().files[u"A:\\MISC\\LOG.TXT"] = data;
    ff_set_own_task_mode(1);
    EXPECT_EQ(AMP_dmf_nand_sd_copy("A:\\MISC\\LOG.TXT", "."), 0);
    // The target "." becomes the directory part of the new path, and the file keeps its own name.
    EXPECT_EQ(fake::s().files[u".\\LOG.TXT"], data);
    EXPECT_EQ(ff_get_task_mode(), 1);  // the caller's mode is restored
    EXPECT_EQ(fake::s().hmi.back(), 0x400d0000u + 100);
    EXPECT_EQ(AMP_dmf_nand_sd_copy("A:\\MISC\\NONE.TXT", "D:\\"), -1);
  });
}

TEST_F(AsyncOp, DmfStorageTypesShapeRequests) {
  run([] {
    char16_t name[32] = {};
    // The same query is made three times: without a root index, with the root but no storage type
    // for vrtype 2, and after vrtype 2 is configured. Only the last may succeed.
    EXPECT_EQ(AMP_dmf_get_cur_file(2, name, sizeof name), -1);  // no root drive
    std::uint32_t root = 3;
    mw_set_root_index(&root);
    EXPECT_EQ(AMP_dmf_get_cur_file(2, name, sizeof name), -1);
    EXPECT_TRUE(fake::logged("AMP_dmf_get_cur_file: invalid vrtype (0x2)"));
    // This request is refused, and vrtype 0 answers storage type 4 afterwards.
    EXPECT_EQ(AMP_config_dmf(1, 0, 0), -1);
    EXPECT_EQ(AMP_dmf_storage_type(0), 4u);
    // Storage type 3 for vrtype 2 is the dummy: it has no files, and a query yields the fixed name
    // instead.
    EXPECT_EQ(AMP_config_dmf(3, 2, 0), 0);
    EXPECT_EQ(AMP_dmf_get_cur_file(2, name, sizeof name), 0);
    EXPECT_EQ(std::u16string(name), u"A:\\DUMMY");
    AMP_config_dmf(0, 3, 0);
    int rows = 0;
    dmf_instances(&rows);
    EXPECT_EQ(rows, 20);  // five drives, four vrtypes
    fake::use_fake_dmf();
    // Movie file mode: upper-case extensions only, once until cleared.
    AMP_clear_saved_movie_file();
    AMP_dmf_get_movie_file_mode(u"D:\\A.mov");
    char16_t saved[64] = {};
    // The lower-case .mov left nothing saved, so there is no name to return yet.
    EXPECT_EQ(AMP_get_saved_movie_file(saved), -1);
    AMP_dmf_get_movie_file_mode(u"D:\\B.MP4");
    AMP_dmf_get_movie_file_mode(u"D:\\C.MP4");
    // The second .MP4 does not replace the first; B stays saved until it is cleared.
    EXPECT_EQ(AMP_get_saved_movie_file(saved), 0);
    EXPECT_EQ(std::u16string(saved), u"D:\\B.MP4");
  });
}
}  // namespace

namespace {

// Each operation's own first result, by the number it was queued under: one
// not taken up yet or still running has none yet; one that ended without a
// result (a deletion with its flag) answers 0; a copy's "finished" message
// is not an answer; the numbers count on across the calls.
TEST_F(AsyncOp, EachOperationsAnswerIsKeptByItsNumber) {
  run([] {
    ASSERT_EQ(mw_async_op_start(), 0);
    fake::s().files[u"D:\\A.JPG"] = {1};
    fake::s().files[u"D:\\B.JPG"] = {1};
    std::uint32_t copy = 0, flagged = 0, failed = 0, kept = 0;
    ASSERT_EQ(mw_async_op_cmd_numbered(MW_ASYNC_COPY, reinterpret_cast<VP_INT>(u"A:\\X"),
                                       reinterpret_cast<VP_INT>(u"D:\\X"), &copy), 0);
    ASSERT_EQ(mw_async_op_cmd_numbered(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"D:\\A.JPG"), 1, &flagged), 0);
    ASSERT_EQ(mw_async_op_cmd_numbered(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"D:\\NONE.JPG"), 0, &failed), 0);
    ASSERT_EQ(mw_async_op_cmd_numbered(MW_ASYNC_DELETE, reinterpret_cast<VP_INT>(u"D:\\B.JPG"), 0, &kept), 0);
    // Differences are compared, as the first number depends on how many operations were queued
    // earlier.
    EXPECT_EQ((std::vector<std::uint32_t>{flagged - copy, failed - copy, kept - copy}),
              (std::vector<std::uint32_t>{1, 2, 3}));
    std::uint32_t answer = 7;
    // The test has not slept since queueing, so the worker has not run. A pending operation
    // answers 1 and leaves the output alone, hence the 7 afterwards.
    EXPECT_EQ(mw_async_op_answer(copy, &answer), 1) << "not taken up yet";
    EXPECT_EQ(answer, 7u);
    dly_tsk(5);
    // Four operations but not one message each: the copy posts two, the flagged deletion none.
    EXPECT_EQ(fake::s().hmi, (Msgs{MW_MSG_OP_DONE, MW_MSG_COPY_FINISHED, MW_MSG_OP_FAILED, MW_MSG_OP_DONE}));
    const std::pair<std::uint32_t, std::uint32_t> want[] = {
        {copy, MW_MSG_OP_DONE}, {flagged, 0}, {failed, MW_MSG_OP_FAILED}, {kept, MW_MSG_OP_DONE}};
    for (const auto& [op, result] : want) {
      // Reset each time, so that a call that writes nothing cannot pass on the value left from the
      // previous one.
      answer = 7;
      EXPECT_EQ(mw_async_op_answer(op, &answer), 0) << op;
      EXPECT_EQ(answer, result) << op;
    }
    // A number beyond the last one queued looks like a pending operation, not like an error, so a
    // caller waiting on a wrong number would see 1 each time.
    EXPECT_EQ(mw_async_op_answer(kept + 1, &answer), 1) << "never queued";
    EXPECT_EQ(mw_async_op_queued(), kept);
  });
}

}  // namespace
