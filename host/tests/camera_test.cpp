// Runs of the board program: options, exit statuses, determinism.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "camera_run.h"

namespace {

using namespace camtest;

// Truncates any file already at the path, so a test can rewrite one name case after case. The
// stream closes on return, which puts the bytes in the file before the next run_camera opens it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// The limit given as 5s comes back in the stop line with six decimals, on standard error and not
// on the console output.
TEST(Camera, RunsUntilTheTimeLimitAndExitsZero) {
  CameraRun r = run_camera("--until 5s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stopped at 5.000000s: time limit reached"), std::string::npos) << r.err;
}

TEST(Camera, BadOptionsExitTwo) {
  // In turn: an option without its value, a number with an unknown unit, an unknown option and an
  // unknown trace name.
  for (const char* args : {"--until", "--until 5parsecs", "--bogus", "--trace nothing"}) {
    CameraRun r = run_camera(args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.err;
  }
}

// Only an 8-bit 4:2:0 Y4M with a whole frame is taken; anything else is
// refused before the board boots, with the reason.
TEST(Camera, SceneFilesAreCheckedBeforeTheRun) {
  // A 4x2 picture in 4:2:0 is 8 luma bytes and two chroma planes of 2 bytes each, 4 * 2 * 3 / 2 =
  // 12. With the 6 bytes of "FRAME\n" the string is 18 bytes long.
  const std::string frame4x2 = "FRAME\n" + std::string(4 * 2 * 3 / 2, '\x80');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    // Looked for in standard error whatever the status: the reason for a refused file, the stop
    // line for an accepted one, which shows that the run went on to its time limit.
    const char* says;
  };
  // Each refused entry differs from a good file in one point. The short frame keeps 17 of its 18
  // bytes, so 11 of 12 picture bytes; FRAMX is followed by a full 12. For the odd size the chroma
  // planes round up: 3x3 luma and two 2x2 planes make 9 + 8 = 17 bytes. A header without a C tag
  // is taken as 4:2:0.
  const Case cases[] = {
      {"plain", "YUV4MPEG2 W4 H2 F30:1\n" + frame4x2, 0, "time limit reached"},
      {"two frames, tagged 4:2:0", "YUV4MPEG2 W4 H2 F25:1 Ip C420mpeg2 XYSCSS=420MPEG2\n" + frame4x2 + frame4x2, 0,
       "time limit reached"},
      {"not y4m", "RIFF....AVI " + frame4x2, 2, "not a Y4M file"},
      {"4:2:2", "YUV4MPEG2 W4 H2 C422\n" + frame4x2, 2, "colour space 422"},
      {"10-bit", "YUV4MPEG2 W4 H2 C420p10\n" + frame4x2, 2, "colour space 420p10"},
      {"mono", "YUV4MPEG2 W4 H2 Cmono\n" + frame4x2, 2, "colour space mono"},
      {"odd size", "YUV4MPEG2 W3 H3\nFRAME\n" + std::string(3 * 3 + 2 * 2 * 2, '\x80'), 0, "time limit reached"},
      {"zero width", "YUV4MPEG2 W0 H2\n" + frame4x2, 2, "bad picture size"},
      {"no size", "YUV4MPEG2 F30:1\n" + frame4x2, 2, "bad picture size"},
      {"no frame", "YUV4MPEG2 W4 H2\n", 2, "no whole frame"},
      {"a frame one byte short", "YUV4MPEG2 W4 H2\n" + frame4x2.substr(0, frame4x2.size() - 1), 2, "no whole frame"},
      {"bad frame header", "YUV4MPEG2 W4 H2\nFRAMX\n" + std::string(12, '\x80'), 2, "a frame header is missing"},
  };
  const std::string scene = temp_path("scene.y4m");
  for (const Case& c : cases) {
    write_file(scene, c.bytes);
    CameraRun r = run_camera("--until 100ms --scene " + scene);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
  // This name is never written, so the run meets a missing file.
  CameraRun r = run_camera("--until 100ms --scene " + temp_path("absent.y4m"));
  EXPECT_EQ(r.status, 2) << r.err;
  std::remove(scene.c_str());
}

TEST(Camera, ScriptEndsTheRunAndBadScriptsAreRefused) {
  std::string script = temp_path("script.txt");
  // A time with a plus counts from the line before: 1s + 500ms stops the run at 1.5s. There is no
  // --until here, so quit alone ends it. The doubled backslash leaves \r for the script's own
  // parser to read.
  write_file(script, "# a comment\n1s console \"hello\\r\"\n+500ms quit\n");
  CameraRun r = run_camera("--script " + script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stopped at 1.500000s"), std::string::npos) << r.err;

  // The first line is valid, so the error has to carry the number of the second, counted from 1.
  write_file(script, "1s console \"hello\"\n2s frobnicate\n");
  r = run_camera("--script " + script);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 2: unknown command \"frobnicate\""), std::string::npos) << r.err;

  // A block past the fitted chip is refused before the board boots: no
  // marker lands in an image file, none is left out silently.
  struct Case {
    // Empty means that --nand-chip is not passed and the default chip is fitted.
    const char* chip;
    const char* line;
    const char* error;
  };
  // Blocks count from 0, so 2048 is the first one past a chip of 2048 blocks, while 99999 is far
  // past either chip.
  const Case cases[] = {
      {"", "nand bad 99999", "line 2: nand: block 99999 is past the chip (SAMSUNG K9F4G08_512MB_PG2K: 4096 blocks"},
      {"", "nand fault program 99999", "line 2: nand: block 99999 is past the chip"},
      {"adda1095", "nand bad 2048", "line 2: nand: block 2048 is past the chip (HYNIX HY27UF082G2B_256MB_PG2K: 2048 blocks"},
  };
  for (const Case& c : cases) {
    const std::string nand = temp_path("script_nand");
    // An image left by the case before, perhaps for another chip, must not be picked up by this
    // run.
    std::remove(nand.c_str());
    write_file(script, std::string("0s console \"x\"\n1s ") + c.line + "\n");
    r = run_camera("--direct --nand " + nand + (*c.chip ? std::string(" --nand-chip ") + c.chip : "") + " --script " + script);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.line << ": " << r.err;
    // r.out holds the board's console, so an empty string shows that the refusal came before the
    // boot.
    EXPECT_EQ(r.out, "") << c.line << ": the board must not boot";
    std::remove(nand.c_str());
  }
  std::remove(script.c_str());
}

// Each input file and number is checked before the board boots and a bad one stops
// the run with status 2, the option named; a card image that its card type
// cannot hold whole is told on standard error.
TEST(Camera, BadInputFilesStopTheRunNamingTheOption) {
  const std::string junk = temp_path("junk.bin");
  write_file(junk, "not an EDID, not a WAV");
  const std::string absent = temp_path("absent.bin");
  const std::string tiny = temp_path("tiny_card.img");
  // 256 KiB is less than one 512 KiB unit of an SDHC card, so nothing would be left after cutting
  // to whole units.
  write_file(tiny, std::string(256 * 1024, '\0'));
  const std::string script = temp_path("bad_lines.txt");
  write_file(script, "1s frobnicate\n2s console \"ok\"\nsoon quit\n3s key\n");
  struct Case {
    std::string args;
    // Every text listed must appear in the one run's standard error.
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"--hdmi " + junk, {"camera: --hdmi: "}},
      {"--hdmi " + absent, {"camera: --hdmi: "}},
      {"--mic " + absent, {"camera: --mic: " + absent}},
      {"--mic tone:loud", {"camera: --mic: bad tone"}},
      {"--console-speed 0", {"camera: bad --console-speed \"0\""}},
      {"--console-speed 1001", {"camera: bad --console-speed \"1001\""}},
      {"--console-speed -16", {"camera: bad --console-speed \"-16\""}},
      {"--console-speed 16x", {"camera: bad --console-speed \"16x\""}},
      {"--card " + tiny, {"card image " + tiny + " is too small for a sdhc card"}},
      {"--script " + script,
       {"camera: " + script + ": line 1: unknown command \"frobnicate\"\n",
        "camera: " + script + ": line 3: bad time \"soon\"\n", "camera: " + script + ": line 4: key: "}},
  };
  for (const Case& c : cases) {
    CameraRun r = run_camera("--until 100ms " + c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
    for (const std::string& text : c.says) EXPECT_NE(r.err.find(text), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args << ": the board must not boot";
  }
  // 1000 KiB as an SDHC card is one 512 KiB unit: the rest is cut off.
  const std::string odd = temp_path("odd_card.img");
  write_file(odd, std::string(1000 * 1024, '\0'));
  CameraRun r = run_camera("--until 100ms --card " + odd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("camera: note: the card image " + odd + " (1024000 bytes) is cut to the 524288 bytes an sdhc card"),
            std::string::npos)
      << r.err;
  for (const std::string& f : {junk, tiny, script, odd}) std::remove(f.c_str());
}

// A card image without a FAT file system is named on standard error with
// the way to make one; a FAT card (whole or in a partition) is not.
TEST(Camera, ACardImageWithoutAFatFileSystemIsNamed) {
  for (const char* tool : {"mkfs.fat", "sfdisk", "truncate"}) tsup::require_tool(tool);
  const std::string note = "holds no FAT file system";
  const std::string blank = temp_path("blank_card.img");
  // With no file at the path the program makes the image itself, and a new image has no file
  // system.
  std::remove(blank.c_str());
  CameraRun r = run_camera("--until 1s --card " + blank);  // made as a 1 GiB sparse image
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("camera: note: the card image " + blank + " " + note), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("truncate -s 960M FILE && mkfs.fat -F 16 -s 32 FILE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the camera shows NOT FORMATED and its menu's FORMAT does not take it"), std::string::npos) << r.err;
  std::remove(blank.c_str());
  const std::string fat = tsup::fat_image("fat_card.img", 40);
  r = run_camera("--until 1s --card " + fat);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(note), std::string::npos) << r.err;
  std::remove(fat.c_str());
  // The same volume behind a master boot record, at sector 2048.
  const std::string part = temp_path("part_card.img");
  int st = 0;
  // mkfs.fat counts --offset in sectors, so it must equal the partition's start: 2048 * 512 bytes
  // is 1 MiB into the image. The && chain makes st nonzero when any step fails.
  tsup::run("truncate -s 64M " + part + " && echo 'start=2048, type=c' | sfdisk -q " + part +
                " && mkfs.fat -F 32 --offset 2048 " + part + " >/dev/null",
            &st);
  ASSERT_EQ(st, 0);
  r = run_camera("--until 1s --card " + part);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(note), std::string::npos) << r.err;
  std::remove(part.c_str());
}

// Two processes (host addresses differ between them) with the same options
// and the same card: the same console, diagnostics and stop line, full
// trace and card image.
TEST(Camera, SameOptionsGiveTheSameConsoleTraceStopAndImage) {
  const std::string base = tsup::fat_image("camera_card.img", 40);
  const std::string script = temp_path("script.txt");
  write_file(script, "3s card remove\n3500ms card insert\n6s quit\n");
  struct Out {
    CameraRun run;
    std::string trace, image;
  } out[2];
  for (Out& o : out) {
    std::string card = temp_path("card.img"), trace = temp_path("trace");
    // Each run gets a fresh copy, because a run may write to its card and the second must start
    // from the same bytes.
    ASSERT_TRUE(tsup::copy_file(base, card));
    o.run = run_camera("--card " + card + " --script " + script + " --trace all --trace-file " + trace);
    o.trace = tsup::read_text(trace);
    o.image = tsup::read_text(card);
    std::remove(card.c_str());
    std::remove(trace.c_str());
  }
  std::remove(script.c_str());
  std::remove(base.c_str());
  ASSERT_EQ(out[0].run.status, 0) << out[0].run.err;
  EXPECT_NE(out[0].run.err.find("stopped at 6.000000s"), std::string::npos) << out[0].run.err;
  // Guards the comparison: two runs that never read the card would agree without showing much.
  // CMD18 is the SD command for reading multiple blocks.
  EXPECT_NE(out[0].trace.find("CMD18"), std::string::npos) << "the card was not read";
  EXPECT_EQ(out[0].run.status, out[1].run.status);
  EXPECT_EQ(out[0].run.out, out[1].run.out);
  EXPECT_EQ(out[0].run.err, out[1].run.err);
  // Two empty or nearly empty traces would also be equal, so a minimum size is asked for first.
  EXPECT_GT(out[0].trace.size(), 100000u);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both long strings when they differ.
  EXPECT_TRUE(out[0].trace == out[1].trace) << "the traces differ";
  EXPECT_TRUE(out[0].image == out[1].image) << "the card images differ";
}

TEST(Camera, LogFileCopiesTheConsole) {
  std::string log = temp_path("log");
  CameraRun r = run_camera("--until 1s --log " + log);
  ASSERT_EQ(r.status, 0);
  std::string s = tsup::read_text(log);
  // Without this, an empty log and an empty console would pass as equal.
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(s, r.out);
  std::remove(log.c_str());
}

}  // namespace
