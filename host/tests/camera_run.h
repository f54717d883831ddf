// Runs the board program for the tests and captures what it says.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_support/card_image.h"
#include "test_support/python.h"

namespace camtest {

struct CameraRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // the console
  std::string err;
};

using tsup::temp_path;

// The build's flashing image (mkflash --for camera).
inline std::string flashing_bin() { return std::string(std::getenv("LUMORA_BUILD_DIR")) + "/flashing.bin"; }

// Runs camera with the arguments; stdin is empty.
inline CameraRun run_camera(const std::string& args) {
  std::string errf = temp_path("stderr");
  std::string cmd = std::string(CAMERA_BIN) + " " + args + " </dev/null 2>" + errf;
  CameraRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = tsup::read_text(errf);
  std::remove(errf.c_str());
  return r;
}

// Runs camera with a script of the lines and the other arguments.
inline CameraRun run_script(const std::string& lines, const std::string& args = "") {
  const std::string path = temp_path("script.txt");
  std::ofstream(path) << lines;
  CameraRun r = run_camera("--script " + path + " " + args);
  std::remove(path.c_str());
  return r;
}

inline bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A NAND flashed with this build's firmware: the default preferences.
inline std::string default_nand(const std::string& name) {
  const std::string nand = temp_path(name);
  std::remove(nand.c_str());
  tsup::remove_after_test(nand);
  const CameraRun flashed = run_camera("--nand " + nand + " --flash " + flashing_bin());
  EXPECT_EQ(flashed.status, 0) << flashed.err;
  return nand;
}

// tools/scene_y4m.py's grey card with patches (320 x 240, two frames) at
// temp_path(name); removed after the test.
inline std::string patches_scene(const std::string& name) {
  const std::string scene = temp_path(name);
  tsup::remove_after_test(scene);
  int st = -1;
  const std::string said = tsup::run(
      tsup::python3() + " " + tsup::source_path("tools/scene_y4m.py") + " " + scene + " 320 240 2 patches 2>&1", &st);
  EXPECT_EQ(st, 0) << said;
  return scene;
}

// A Y4M scene of one flat grey picture (the sensor sees a plain wall) at
// temp_path(name); removed after the test.
inline std::string flat_scene(const std::string& name, int luma) {
  const std::string path = temp_path(name);
  tsup::remove_after_test(path);
  constexpr int w = 64, h = 64;
  std::ofstream f(path, std::ios::binary);
  f << "YUV4MPEG2 W" << w << " H" << h << " F30:1 Ip A1:1 C420jpeg\nFRAME\n";
  f << std::string(std::size_t(w) * h, char(luma)) << std::string(std::size_t(w) * h / 2, char(128));
  return path;
}

// A FAT16 card image of `kib` KiB with 16 KB clusters, as the camera wants it.
inline std::string fat16_card(const std::string& name, unsigned kib = 524288) {
  const std::string card = temp_path(name);
  std::remove(card.c_str());
  tsup::remove_after_test(card);
  int st = 0;
  const std::string said = tsup::run("mkfs.fat -C -F 16 -s 32 " + card + " " + std::to_string(kib), &st);
  EXPECT_EQ(st, 0) << said;
  return card;
}

}  // namespace camtest
