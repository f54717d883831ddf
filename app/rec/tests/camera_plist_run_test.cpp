// Text playlists on the board program: the DCF start registers them, so the
// card's root change numbers the lists (making MISC on a fresh card) instead
// of saying that no playlist was registered.
#include <gtest/gtest.h>

#include <string>

#include "camera_run.h"
#include "clip_check.h"

namespace {

using namespace camtest;

TEST(CameraPlistRun, TheRootChangeFindsTheTextPlaylists) {
  rectest::require_tools();
  const std::string nand = default_nand("plistrun_nand.img");
  const std::string card = fat16_card("plistrun.img");
  const CameraRun r = run_script("15s quit\n", "--nand " + nand + " --direct --card " + card);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "No Playlist was registered.")) << r.out;
  int st = 0;
  const std::string misc = tsup::mtools("mdir -b ::/MISC", card, &st);
  EXPECT_EQ(st, 0) << misc;  // the directory is there
  tsup::expect_fsck_clean(card);
}

}  // namespace
