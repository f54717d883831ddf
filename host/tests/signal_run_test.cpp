// A signal ends a run of the board program as a stop: the NAND image holds
// what the firmware wrote (the write-behind is written out), the stop line
// names the signal and the exit status is 128 + its number.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/nand.h"
#include "camera_run.h"
#include "sim/sim.h"

namespace {

using namespace camtest;

// Runs camera through the shell (args as on a command line); with a marker,
// sends sig once the console has shown it. Standard input is a pipe kept
// open, so the console waits for input, unless stdin_null.
CameraRun run_until_marker(const std::string& args, const std::string& marker, int sig, bool stdin_null) {
  CameraRun r;
  const std::string errf = temp_path("signal_stderr");
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return r;
  const std::string cmd = "exec " + std::string(CAMERA_BIN) + " " + args + " 2>" + errf + (stdin_null ? " </dev/null" : "");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  bool sent = marker.empty();
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // Only a guard against a run that never shows the marker.
    int ready = poll(&p, 1, 120000);
    if (ready == 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "no \"" << marker << "\" on the console:\n" << r.out;
      break;
    }
    if (ready < 0 && errno == EINTR) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
    if (!sent && r.out.find(marker) != std::string::npos) {
      kill(pid, sig);
      sent = true;
    }
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  close(in[1]);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = tsup::read_text(errf);
  std::remove(errf.c_str());
  return r;
}

// Ctrl-C (and the other stop signals) in the middle of NAND writes: the main
// firmware saving its first preference record (a signal on the kernel's path,
// the console waiting for input or the clock paced), and the flash programmer
// writing the main firmware (the bare CPU's path). Runs are deterministic, so
// the image must be byte for byte what a run to the printed stop time leaves,
// and the console the same.
TEST(CameraSignal, AStopSignalWritesOutTheImagesAndEndsAsATimeLimitWould) {
  const std::string flashing = flashing_bin();
  struct Case {
    const char* what;
    std::string args;
    bool realtime;
    const char* marker;
    int sig;
    bool stdin_null;
  } cases[] = {
      {"firmware, console waiting", "--nand-chip ecf10095 --direct", false, "Save default preference\r\n", SIGINT, false},
      {"firmware, realtime", "--nand-chip ecf10095 --direct", true, "Save default preference\r\n", SIGTERM, true},
      {"flash programmer", "--nand-chip adda1095 --flash " + flashing, false, "program pri to NAND flash", SIGHUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string nand = temp_path("signal_nand.img"), again = temp_path("signal_again.img");
    std::remove(nand.c_str());
    std::remove(again.c_str());
    CameraRun r = run_until_marker("--nand " + nand + " " + c.args + (c.realtime ? " --realtime" : ""), c.marker, c.sig, c.stdin_null);
    EXPECT_EQ(r.status, 128 + c.sig) << r.err;
    const std::string head = "[camera] stopped at ";
    const std::size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t colon = r.err.find(": ", at);
    const std::string stop_time = r.err.substr(at + head.size(), colon - at - head.size());
    EXPECT_EQ(r.err.substr(colon, r.err.find('\n', colon) - colon), ": signal - " + sim::signal_name(c.sig)) << r.err;

    // Pacing changes no virtual event: the reference runs unpaced.
    CameraRun ref = run_until_marker("--nand " + again + " " + c.args + " --until " + stop_time, "", 0, c.stdin_null);
    EXPECT_EQ(ref.status, 0) << ref.err;
    EXPECT_NE(ref.err.find(head + stop_time + ": time limit reached"), std::string::npos) << ref.err;
    EXPECT_TRUE(r.out == ref.out) << "the consoles differ; stopped by the signal:\n" << r.out << "\nto the time:\n" << ref.out;
    std::string where;
    EXPECT_TRUE(board::same_nand_image(nand, again, &where))
        << "the NAND image of the stopped run is not the one of the run to " << stop_time << ": they first differ at "
        << where;
    std::remove(nand.c_str());
    std::remove(again.c_str());
  }
}

}  // namespace
