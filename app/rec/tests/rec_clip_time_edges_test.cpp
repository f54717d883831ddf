// The loop-clip time and the split extension when the recorder was given no
// clip length (L = 0): loop recording switched on in the preferences after
// the last start handed the recorder a plain recording. Nothing is divided
// by the missing length and no extension is asked for.
#include <gtest/gtest.h>

#include "app/pref.h"
#include "app/rec_config.h"
#include "app/rec_video.h"
#include "app/sys_status.h"
#include "rec_fixture.h"

namespace {

TEST(RecClipTimeEdges, NoClipLengthGivesThePlainSecondsAndNoExtension) {
  struct Case {
    UB extension;  // an extension left from before
    UW seconds;
  } cases[] = {{0, 125}, {6, 125}, {0, 0}, {255, 0xffffffffu}};
  rectest::in_firmware([&cases] {
    // The last start: no loop, no split: the recorder got no clip length.
    pref_set(pref_f::rec_overwrite, 0);
    pref_set(pref_f::split_select, 0);
    pref_set(pref_f::split_time, 0);
    app_rec_apply_split_config();
    ASSERT_EQ(app_rec_split_seconds(), 0u);
    // Loop recording switched on since.
    pref_set(pref_f::rec_overwrite, 1);
    for (const Case& c : cases) {
      sys_status.split_extension = c.extension;
      EXPECT_EQ(rec_loop_clip_time(c.seconds), c.seconds) << int{c.extension};
      EXPECT_EQ(rec_split_extension(55, 10), 0) << int{c.extension};
    }
    sys_status.split_extension = 0;
    pref_set(pref_f::rec_overwrite, 0);
  });
}

}  // namespace
