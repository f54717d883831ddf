// Movie editor: instances, edit list, merge check, synchronous edits.
#include <gtest/gtest.h>

#include "mw/editor.h"
#include "mw_fixture.h"

namespace {

// Runs the editor commands against a stub format that edits nothing. The callbacks in kIso note
// open, process and close in g_fmt, so a test can check their order, and g_process_result decides
// how an edit ends. SetUp clears this shared state, and run registers the editor before the body.
// A test then creates an instance, adds files to its list and starts the edit; results show in the
// return value, the instance and the messages recorded in fake::s().hmi.
std::vector<std::string> g_fmt;
int f_init() { return 0; }
int f_set(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }
int f_open(ctx_format_t*) {
  g_fmt.push_back("open");
  return 0;
}
int f_close(ctx_format_t*) {
  g_fmt.push_back("close");
  return 0;
}
int g_process_result = 0;
int f_process(ctx_format_t*, std::uint32_t mode, VP_INT inst, VP_INT arg) {
  auto* in = reinterpret_cast<mw_editor_inst_t*>(inst);
  // The list length has to be noted during the call, since the list is empty again once the edit
  // command has returned.
  g_fmt.push_back("process " + std::to_string(mode) + " list " + std::to_string(in->list_count) + " arg " +
                  std::to_string(arg));
  return g_process_result;
}
// Plays the format's check whether a file can be edited: a name containing ".AVI" is refused with
// -1, other names pass with 0. Other subcommands get -1.
int f_func(std::uint32_t sub, VP_INT name) {
  if (sub != 0xb3000111u) return -1;
  return fake::narrow(reinterpret_cast<const char16_t*>(name)).find(".AVI") != std::string::npos ? -1 : 0;
}
const mw_format_ops kIso{f_init, f_set, f_set, f_open, f_close, f_process, f_func};

class Editor : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    mw_editor_reset_for_test();
    mw_set_msg_callback(mwtest::record_msg);
    g_fmt.clear();
    g_process_result = 0;
  }
  // The body runs with the editor registered.
  static void run(std::function<void()> body) {
    MwTest::run([body] {
      ASSERT_EQ(mw_editor_cmd(0xbb000001u, reinterpret_cast<VP_INT>(&vlta_editor), 0), 0);
      body();
    });
  }
  static int add(int inst, const char16_t* name) {
    VP_INT rec[3] = {reinterpret_cast<VP_INT>(name), 0, 0};
    return mw_editor_cmd(0xbb000011u, inst, reinterpret_cast<VP_INT>(rec));
  }
};

TEST_F(Editor, InstancesRunOutAtFive) {
  run([] {
    // The last argument is 1 for instance 2 alone, so it gets a mark context and instance 1,
    // checked for contrast, has none.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mw_editor_cmd(0xbb000002u, reinterpret_cast<VP_INT>(&kIso), i == 2), i);
    EXPECT_NE(mw_editor_instance(2)->mark, nullptr);
    EXPECT_EQ(mw_editor_instance(1)->mark, nullptr);
    EXPECT_EQ(mw_editor_cmd(0xbb000002u, reinterpret_cast<VP_INT>(&kIso), 0), -1);
    EXPECT_TRUE(fake::logged("VLTA editor has too many instances"));
    EXPECT_EQ(mw_editor_cmd(0xbb000003u, 3, 0), 0);
    // The released slot is used again: the new instance is number 3.
    EXPECT_EQ(mw_editor_cmd(0xbb000002u, reinterpret_cast<VP_INT>(&kIso), 0), 3);
    EXPECT_EQ(mw_editor_cmd(0xbb000007u, 4, 1000), 0);
    // The start is kept in units of 1/90 of the one passed: 1000 * 90 = 90000.
    EXPECT_EQ(mw_editor_instance(4)->start, 90000u);
    EXPECT_EQ(mw_editor_cmd(0xbb000014u, 4, 0), -1);
    EXPECT_TRUE(fake::logged("vlta_editor_func: the context of mark info is NULL"));
  });
}

TEST_F(Editor, EditListTakesTwoExistingEditableFiles) {
  run([] {
    int in = mw_editor_cmd(0xbb000002u, reinterpret_cast<VP_INT>(&kIso), 0);
    fake::s().files[u"D:\\A.MP4"] = {1};
    fake::s().files[u"D:\\B.MP4"] = {1};
    fake::s().files[u"D:\\C.MP4"] = {1};
    fake::s().files[u"D:\\D.AVI"] = {1};
    EXPECT_EQ(add(in, u"D:\\MISSING.MP4"), -1);
    EXPECT_TRUE(fake::logged("edtmgr_add_edit_list: File D:\\MISSING.MP4 doesn't exist! Skipping.."));
    EXPECT_EQ(mw_editor_instance(in)->list_count, 0u);
    // With nothing in the list the merge check answers -5, the code that differing video gets
    // further down.
    EXPECT_EQ(mw_editor_cmd(0xbb000015u, in, 0), -5);
    EXPECT_EQ(add(in, u"D:\\A.MP4"), 0);
    EXPECT_EQ(std::u16string(mw_editor_instance(in)->ext), u"MP4");
    EXPECT_EQ(add(in, u"D:\\B.MP4"), 0);
    EXPECT_EQ(add(in, u"D:\\C.MP4"), -1);
    EXPECT_TRUE(fake::logged("EDIT LIST FULL"));
    // The list holds exactly one message, so the full list sent one and the missing file did not.
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{0x40090002u}));
    // Merge check: same video, different audio.
    fake::set_movie(u"D:\\A.MP4", 1, 48000);
    fake::set_movie(u"D:\\B.MP4", 1, 44100);
    EXPECT_EQ(mw_editor_cmd(0xbb000015u, in, 0), -6);
    fake::set_movie(u"D:\\B.MP4", 2, 48000);
    EXPECT_EQ(mw_editor_cmd(0xbb000015u, in, 0), -5);
    fake::set_movie(u"D:\\B.MP4", 1, 48000);
    EXPECT_EQ(mw_editor_cmd(0xbb000015u, in, 0), 0);
    // A file the format cannot edit empties the list.
    EXPECT_EQ(mw_editor_cmd(0xbb000012u, in, 0), 0);
    // This works only because the list, full with two files, was emptied just before.
    EXPECT_EQ(add(in, u"D:\\A.MP4"), 0);
    // A.MP4 was accepted a line earlier and is dropped as well: the count goes from 1 to 0.
    EXPECT_EQ(add(in, u"D:\\D.AVI"), -1);
    EXPECT_EQ(mw_editor_instance(in)->list_count, 0u);
    EXPECT_EQ(fake::s().hmi.back(), 0x40090004u);
  });
}

TEST_F(Editor, SynchronousEditReturnsAfterTheTaskFinished) {
  run([] {
    int in = mw_editor_cmd(0xbb000002u, reinterpret_cast<VP_INT>(&kIso), 0);
    fake::s().files[u"D:\\A.MP4"] = {1};
    ASSERT_EQ(add(in, u"D:\\A.MP4"), 0);
    EXPECT_EQ(mw_editor_cmd(0xbb010027u, in, 7), 0);
    // No delay is needed before looking, since the command returns only after the close.
    EXPECT_EQ(g_fmt, (std::vector<std::string>{"open", "process 21 list 1 arg 7", "close"}));
    EXPECT_EQ(fake::s().hmi, (std::vector<std::uint32_t>{0x40090000u}));
    EXPECT_EQ(mw_editor_instance(in)->list_count, 0u);
    g_process_result = -2;
    // A failing process callback does not show in the return value, which stays 0. It shows in the
    // message, 0x40090003 where the good edit sent 0x40090000.
    EXPECT_EQ(mw_editor_cmd(0xbb010022u, in, 0), 0);
    EXPECT_EQ(fake::s().hmi.back(), 0x40090003u);
    mw_editor_cmd(0xbb010024u, in, 0);
    EXPECT_TRUE(fake::logged("MW_EDITOR_CROP_TO_NEW_FILE has not been implemented"));
  });
}

}  // namespace
