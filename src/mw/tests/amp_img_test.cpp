// AMP_img_ wrappers: what reaches the sensor image manager.
#include <gtest/gtest.h>

#include "mw/amp_img.h"
#include "mw_fixture.h"

namespace {

std::vector<std::array<VP_INT, 3>> g_calls;
int t_init() { return 0; }
int t_slot(VP_INT, VP_INT) { return 0; }
int t_func(std::uint32_t cmd, VP_INT a, VP_INT b) {
  g_calls.push_back({static_cast<VP_INT>(cmd), a, b});
  // Neither 0 nor -1, so a wrapper returning 5 must have passed the manager's answer back.
  return 5;
}
int t_op6() { return 0; }
const mw_impl_ops kSimg{t_init, t_slot, t_slot, t_slot, t_slot, t_func, t_op6};

class AmpImg : public mwtest::MwTest {
 protected:
  void SetUp() override {
    MwTest::SetUp();
    // The list outlives each test, and leftovers would shift the indexes checked below.
    g_calls.clear();
  }
};

TEST_F(AmpImg, WithoutManagerEveryWrapperAnswersMinusOne) {
  EXPECT_EQ(AMP_img_cmd_812(1), -1);
  EXPECT_EQ(AMP_img_cmd_8a4(), -1);
  EXPECT_EQ(AMP_img_dzoom(2), -1);
  EXPECT_TRUE(fake::logged("No Sensor image manager was registered."));
}

TEST_F(AmpImg, ArgumentShapes) {
  ASSERT_EQ(mw_simgmgr_cmd(0xb6000801u, reinterpret_cast<VP_INT>(&kSimg), 0), 0);
  EXPECT_EQ(AMP_img_cmd_813(), 5);
  AMP_img_cmd_812(9);
  AMP_img_cmd_88e(1, 2);
  AMP_img_cmd_825(3, 4);
  AMP_img_cmd_1601(6);
  // Registration leaves no entry; a wrong count stops here, before the indexing.
  ASSERT_EQ(g_calls.size(), 5u);
  EXPECT_EQ(g_calls[0], (std::array<VP_INT, 3>{0xb6000813, 0, 1}));
  EXPECT_EQ(g_calls[1], (std::array<VP_INT, 3>{0xb6000812, 9, 0}));
  // Of the arguments 1 and 2 only the second arrives, in the first slot.
  EXPECT_EQ(g_calls[2], (std::array<VP_INT, 3>{0xb600088e, 2, 0}));
  EXPECT_EQ(g_calls[3], (std::array<VP_INT, 3>{0xb6000825, 3, 4}));
  EXPECT_EQ(g_calls[4], (std::array<VP_INT, 3>{0xb6001601, 6, 0}));
  std::uint16_t rec[4] = {640, 0, 0, 0};
  AMP_img_cmd_8b7(rec);
  // A first word of 640 is raised to 1024, while 2048 stays as it is.
  EXPECT_EQ(rec[0], 1024);
  rec[0] = 2048;
  AMP_img_cmd_8b7(rec);
  EXPECT_EQ(rec[0], 2048);
}

}  // namespace
