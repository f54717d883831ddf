// The 3A debug command's words as a table: what each answers and changes.
#include <gtest/gtest.h>

#include <vector>

#include "aaa/aaa.h"
#include "aaa/ae.h"
#include "image_bare.h"

namespace {

TEST(AaaDebugCommand, WordsAndWhatTheyDo) {
  struct Case {
    std::vector<const char*> argv;
    int result;
  } const cases[] = {
      {{"3a", "ae", "video"}, 0},  {{"3a", "ae", "still"}, 0}, {{"3a", "ae", "speed", "9"}, 0},
      {{"3a", "ae", "speed"}, -1}, {{"3a", "ae", "index"}, -1}, {{"3a", "ae", "other"}, -1},
      {{"3a", "ae"}, -1},          {{"3a", "awb", "video"}, 0}, {{"3a", "awb", "still"}, -1},
      {{"3a", "adj", "dump"}, -1}, {{"3a", "af"}, -1},          {{"3a"}, -1},
  };
  fwh::Run r = image_on_sensor(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog, [&] {
    ae_reset();
    for (const Case& c : cases)
      EXPECT_EQ(aaa_debug_command(static_cast<int>(c.argv.size()), c.argv.data()), c.result) << c.argv.back();
    // Each print toggled once; the speed stored as given (the loop then
    // uses speed 3 for anything above 6).
    EXPECT_EQ(ae_debug_on(0), 1);
    EXPECT_EQ(ae_debug_on(1), 1);
    EXPECT_EQ(ae_state_view().speed, 9);
    const char* again[] = {"3a", "ae", "video"};
    EXPECT_EQ(aaa_debug_command(3, again), 0);
    EXPECT_EQ(ae_debug_on(0), 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_NE(r.console.find("---- ev_idx : "), std::string::npos);
}

}  // namespace
