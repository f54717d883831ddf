// The camera's own OSD layouts against what the applications draw on them:
// each drawn object has a box in its layout and the kind its calls need, no
// placeholder text, texts that fit, no overlap on any screen the layouts list,
// and nothing drawn in colour 0, the clear colour the picture shows through.
#include <gtest/gtest.h>

#include <string>

#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

TEST(GuiLayouts, EveryObjectTheApplicationsDrawHasItsKindBoxAndRoom) {
  tsup::require_tool(tsup::python3());
  int status = -1;
  const std::string said =
      tsup::run(tsup::python3() + " " + std::string(LUMORA_GUI_TEST_DIR) + "/layout_check.py " +
                    std::string(LUMORA_SOURCE_DIR) + " " + std::string(LUMORA_GUI_ROM_DIR) + " 2>&1",
                &status);
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
