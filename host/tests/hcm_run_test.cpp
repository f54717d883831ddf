// The board program with the Host Control Manager: the preference record
// kept in the NAND image across runs, one console line per key command, and
// the same script giving the same console and NAND image.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "board/nand.h"
#include "camera_run.h"

namespace {

using namespace camtest;

TEST(CameraHcm, PreferencesPersistInTheNandImageAndKeysAreLogged) {
  const std::string script = temp_path("hcm_keys.txt");
  {
    std::ofstream f(script);
    // Without microcode on this NAND the boot splash's photo player waits
    // about 5 s for the DSP to boot: the keys come after it.
    f << "9s key 1 down\n+300ms key 1 up\n+1s key 12 hold 500ms\n+2s quit\n";
  }
  const std::string nand[2] = {temp_path("hcm_nand_a.img"), temp_path("hcm_nand_b.img")};
  CameraRun first[2];
  for (int i = 0; i < 2; ++i) {
    std::remove(nand[i].c_str());
    first[i] = run_camera("--nand " + nand[i] + " --nand-chip adda1095 --direct --script " + script);
  }
  std::string where;
  const bool same_cells = board::same_nand_image(nand[0], nand[1], &where);
  // Again on the first image: the record is there.
  const CameraRun again = run_camera("--nand " + nand[0] + " --nand-chip adda1095 --direct --until 3s");
  for (const std::string& n : nand) std::remove(n.c_str());
  std::remove(script.c_str());

  const CameraRun& r = first[0];
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"Host control manager ready\r\n", "User preference didn't exist\r\nSave default preference\r\n"
        "Re-load default preference\r\n", "@@@@@@@@@@@@@@@  App start to handle messages  --- ",
        "---> bootup to app: 16\r\n",
        // The video recorder takes the key's press and release as its own codes.
        "application id=16 user command 0xFFFE0001, rematch to 0xfffe0009\r\n",
        "application id=16 user command 0xFFFEA001, rematch to 0xfffea009\r\n",
        "application id=16 user command 0xFFFE000C\r\n"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
  EXPECT_LT(r.out.find("user command 0xFFFE0001"), r.out.find("user command 0xFFFEA001"));
  EXPECT_EQ(first[0].out, first[1].out);
  EXPECT_TRUE(same_cells) << "the NAND images differ: " << where;

  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(has(again.out, ",sys_status.pref->version=")) << again.out;
  EXPECT_FALSE(has(again.out, "User preference didn't exist")) << again.out;
  EXPECT_FALSE(has(again.out, "Save default preference")) << again.out;
}

}  // namespace
