// camera: boots the camera firmware on the simulated board.
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board.h"

// The firmware's reset entry.
void reset_entry(std::uint32_t machine, std::uint32_t tags);

namespace {

void usage(std::FILE* f) {
  std::fprintf(f,
               "usage: camera [options]\n"
               "  --card FILE       SD card image (created as a 1 GiB sparse file when missing)\n"
               "  --nand FILE       NAND flash image\n"
               "  --bootopt STRING  boot-option string handed over by the boot loader\n"
               "                    (default \"%s\")\n"
               "  --script FILE     timed inputs (see README); without --until the run ends\n"
               "                    with the script's last line\n"
               "  --until TIME      stop at this virtual time (90s, 1500ms, 1m30s)\n"
               "  --realtime        pace virtual time to the wall clock\n"
               "  --log FILE        also write the console output to FILE\n"
               "  --trace LIST      trace kernel,irq,bus,device,host or all\n"
               "  --trace-file FILE trace to FILE instead of standard error\n"
               "  --help            this text\n"
               "exit status: 0 time limit, end of script or power-off; 2 bad options;\n"
               "             3 firmware halted; 4 chip reset; 5 simulation fault\n",
               board::kDefaultBootopt);
}

bool need_value(int argc, char** argv, int i) {
  if (i + 1 < argc) return true;
  std::fprintf(stderr, "camera: %s needs a value\n", argv[i]);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  board::Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--realtime") {
      cfg.realtime = true;
    } else if (a == "--card" || a == "--nand" || a == "--bootopt" || a == "--script" || a == "--until" ||
               a == "--log" || a == "--trace" || a == "--trace-file") {
      if (!need_value(argc, argv, i)) return 2;
      std::string v = argv[++i];
      if (a == "--card") cfg.card = v;
      else if (a == "--nand") cfg.nand = v;
      else if (a == "--bootopt") cfg.bootopt = v;
      else if (a == "--script") cfg.script = v;
      else if (a == "--log") cfg.log = v;
      else if (a == "--trace-file") cfg.trace_file = v;
      else if (a == "--trace") {
        cfg.trace_mask = sim::parse_trace_mask(v);
        if (cfg.trace_mask == 0) {
          std::fprintf(stderr, "camera: unknown trace list \"%s\"\n", v.c_str());
          return 2;
        }
      } else if (a == "--until") {
        if (!sim::parse_time(v, &cfg.until)) {
          std::fprintf(stderr, "camera: bad time \"%s\"\n", v.c_str());
          return 2;
        }
      }
    } else {
      std::fprintf(stderr, "camera: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }

  board::Board b(cfg);
  std::string error;
  if (!b.load_script(&error)) {
    std::fprintf(stderr, "camera: %s\n", error.c_str());
    return 2;
  }
  sim::StopReason why = b.boot(reset_entry);
  std::fprintf(stderr, "[camera] stopped at %s: %s%s%s\n", sim::format_time(b.world().now()).c_str(),
               sim::stop_reason_name(why), b.world().stop_detail().empty() ? "" : " - ",
               b.world().stop_detail().c_str());
  return board::exit_status(why);
}
