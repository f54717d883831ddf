// camera_prefs: shows and sets the camera's preferences stored in a NAND
// image, as the camera's own menus would. It boots this build's firmware on
// the image without the applications, loads the stored record, sets the
// fields asked for, saves it and writes the image back, so that the next
// `camera --nand FILE` starts with them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/pref.h"
#include "board/board.h"
#include "board/nand.h"
#include "kernel/itron.h"
#include "kernel/kit.h"
#include "sys/start.h"

namespace {

// Command-line arguments become a Job, which a task inside the booted firmware carries out. main
// checks every argument against kFields before it opens the image, then boots the board with
// start_body as the start hook. The hook creates body_task, which waits for the firmware's start
// to end, loads the record, sets, saves and reads back the fields, and stops the run. The hook
// takes no argument, so the global g_job carries the Job across. Once boot has returned, main
// judges the flags, flushes the chip and prints the values.
struct Field {
  const char* name;
  pref_field f;
  W min, max;
  bool step2;  // only even values (the G-sensor levels)
  const char* meaning;
};

// The settings a user of the camera meets, with the values each takes.
const Field kFields[] = {
    {"auto_off", pref_f::auto_off, 0, 65535, false,
     "automatic power-off after this many 15-second units idle in preview, 0 = never (default 12: 3 minutes)"},
    {"gps_power", pref_f::gps_power, 0, 1, false, "0 = GPS receiver on, 1 = off (default 1)"},
    {"gsensor_level", pref_f::gsensor_level, 0, 6, true,
     "G-sensor sensitivity: 0 off (default), 2 high, 4 medium, 6 low"},
    {"car_mode", pref_f::car_mode, 0, 1, false, "1 = car mode (recording follows the car's power), 0 = off (default)"},
    {"rec_overwrite", pref_f::rec_overwrite, 0, 255, false,
     "loop-recording clip length in minutes, 0 = loop recording off (default 1)"},
    {"stamp", pref_f::stamp, 0, 255, false, "date/time stamp burned into the picture, 0 = off"},
    {"beep", pref_f::beep, 0, 1, false, "key beep, 1 = on (default)"},
    {"mres", pref_f::mres, 0, 27, false, "video resolution id (default 2)"},
    {"flicker", pref_f::flicker, 0, 2, false, "anti-flicker: 0 automatic (detected), 1 60 Hz, 2 50 Hz (default)"},
    {"usb_password", pref_f::card_password, 0, 1, false,
     "1 = a computer gets the card only after the device password is typed on the camera, 0 = off (default)"},
    {"delete_password", pref_f::delete_password, 0, 1, false,
     "1 = deleting in the browser asks the device password first, 0 = off (default)"},
    {"movie_aac", pref_f::movie_aac, 0, 2, false,
     "a movie's AAC sound: 0 AAC-LC (default), 1 HE-AAC, 2 HE-AAC v2 (HE-AAC with one microphone channel)"},
};

const Field* find_field(const std::string& name) {
  // The match is exact and case-sensitive. The result points into the static table, so a Job can
  // keep it for the whole run.
  for (const Field& f : kFields)
    if (name == f.name) return &f;
  return nullptr;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: camera_prefs NAND [NAME[=VALUE]]...\n"
               "  shows the named preferences stored in the flashed NAND image NAND (all of the list below\n"
               "  when none is named) and sets those given a value; the image must be a flashed one of the\n"
               "  default chip (camera --nand NAND --flash build/flashing.bin).\n");
  for (const Field& f : kFields) std::fprintf(to, "  %-14s %ld-%ld%s: %s\n", f.name, static_cast<long>(f.min),
                                              static_cast<long>(f.max), f.step2 ? " (even)" : "", f.meaning);
}

// Requests go in through set and show, results come back in loaded, saved and seen. Both request
// lists keep command-line order and duplicates: "beep=0 beep=1" calls pref_set twice, the 1 last,
// and prints beep twice.
struct Job {
  std::vector<std::pair<const Field*, W>> set;
  std::vector<const Field*> show;
  // Both stay false if the run ends before body_task gets to the load, so main then reports a
  // failed load.
  bool loaded = false, saved = false;
  std::vector<std::pair<const Field*, W>> seen;
};

Job* g_job = nullptr;

void body_task(VP_INT) {
  // After main_task's whole start: the object stores are mounted.
  T_RTSK r{};
  while (ref_tsk(MAIN_TASK_ID, &r) == E_OK && r.tskstat != TTS_DMT) dly_tsk(1);
  Job& j = *g_job;
  j.loaded = pref_load() == 0;
  if (j.loaded) {
    for (const auto& [f, v] : j.set) pref_set(f->f, v);
    // With nothing to set, the record is not written and saved still becomes true, or main would
    // take a plain query for a failed save.
    j.saved = j.set.empty() || pref_save() == 0;
    // Read after the sets, so the printed values come from the firmware's record, not from the
    // command line.
    for (const Field* f : j.show) j.seen.emplace_back(f, pref_get(f->f));
  }
  kit_stop(sim::StopReason::ScriptEnd, "preferences done");
}

void start_body() {
  // TA_ACT makes the task ready on creation, so no separate activation is needed; acre_tsk picks a
  // free task id itself.
  T_CTSK c{TA_ACT, 0, body_task, 120, 8192, nullptr};
  acre_tsk(&c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string nand = argv[1];
  Job job;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const std::size_t eq = a.find('=');
    // Without '=', eq is npos and substr takes the whole argument. For "beep=1", eq is 4 and the
    // name is "beep".
    const std::string name = a.substr(0, eq);
    const Field* f = find_field(name);
    if (f == nullptr) {
      std::fprintf(stderr, "camera_prefs: unknown preference \"%s\"\n", name.c_str());
      usage(stderr);
      return 2;
    }
    job.show.push_back(f);
    if (eq == std::string::npos) continue;
    const std::string text = a.substr(eq + 1);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // An empty text needs its own test, since strtol then leaves end at the terminator as after a
    // good number. *end catches "5x", errno a number too big for long, and step2 an odd level:
    // gsensor_level=3 lies within 0-6 but is refused.
    if (text.empty() || *end != '\0' || errno != 0 || v < f->min || v > f->max || (f->step2 && v % 2 != 0)) {
      std::fprintf(stderr, "camera_prefs: %s=%s is out of range: %ld-%ld%s (%s)\n", name.c_str(), text.c_str(),
                   static_cast<long>(f->min), static_cast<long>(f->max), f->step2 ? ", even" : "", f->meaning);
      return 2;
    }
    job.set.emplace_back(f, static_cast<W>(v));
  }
  // Fields given a value are in show too, so an empty list means that no preference was named at
  // all.
  if (job.show.empty())
    for (const Field& f : kFields) job.show.push_back(&f);
  if (::access(nand.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "camera_prefs: no NAND image %s: flash one first (camera --nand %s --flash build/flashing.bin)\n",
                 nand.c_str(), nand.c_str());
    return 2;
  }
  auto chip = std::make_shared<board::NandChip>();
  std::string error;
  if (!chip->attach_file(nand, &error)) {
    std::fprintf(stderr, "camera_prefs: %s\n", error.c_str());
    return 2;
  }
  board::Config cfg;
  cfg.bootopt = "app=disable";
  cfg.console_stdio = false;
  cfg.nand_device = chip;
  // Bounds the run in simulated time, in case the firmware's start never ends and body_task never
  // stops it.
  cfg.until = 600 * sim::kSec;
  board::Board b(cfg);
  b.world().console().capture(true);
  // Must be set before boot, as body_task dereferences it unchecked.
  g_job = &job;
  sys_set_start_hook(start_body);
  b.boot(reset_entry);
  sys_set_start_hook(nullptr);
  g_job = nullptr;
  // Exit status 1 means the firmware failed on the image, 2 a bad argument or an image that could
  // not be opened. This return comes before the flush and the printing.
  if (!job.loaded || !job.saved) {
    std::fprintf(stderr, "camera_prefs: the firmware could not %s the preferences in %s (not a flashed NAND?)\n",
                 job.loaded ? "save" : "load", nand.c_str());
    return 1;
  }
  chip->flush();
  for (const auto& [f, v] : job.seen) std::printf("%s=%ld\n", f->name, static_cast<long>(v));
  return 0;
}
