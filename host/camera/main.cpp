// camera: boots the camera firmware on the simulated board.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <vector>

#include "board/board.h"
#include "boot/bld.h"
#include "boot/bst.h"
#include "boot/fwprog.h"
#include "boot/memmap.h"
#include "flashimg.h"
#include "sys/cpu.h"
#include "sys/exception.h"
#include "sys/start.h"

namespace {

// Goes to stdout for --help and to stderr after an unknown option. The single %s takes
// board::kDefaultBootopt, so the text follows the real default. The exit codes listed at the end
// are a promise kept elsewhere: main returns 2 and 6 itself and gets the others from
// board::exit_status, so change them together.
void usage(std::FILE* f) {
  std::fprintf(f,
               "usage: camera [options]\n"
               "  --card FILE       SD card image (created as a 1 GiB sparse file when missing)\n"
               "  --card-type TYPE  the card in the SD slot: sdhc (default), sdsc (SD 1.x) or mmc\n"
               "  --nand FILE       NAND flash image: raw pages (main then spare), holes read as erased; created\n"
               "                    blank (sparse) when missing, except for a power-on through the boot ROM\n"
               "  --nand-chip ID    the NAND chip by its four ID bytes (default ecdc1095; ecd35195:2 for banks)\n"
               "  --direct          start the main firmware directly with the board's tag list (without it,\n"
               "                    --nand powers on through the boot ROM and refuses --bootopt)\n"
               "  --flash IMAGE     load a flashing image at 0xc0100000 and run only its flash programmer\n"
               "  --dump A:LEN:FILE write LEN bytes of DRAM from address A to FILE when the run stops (repeatable)\n"
               "  --handover FILE   at the hand-over to the main firmware write r0, r1, r2 and 8 KB from r2\n"
               "  --bootopt STRING  boot-option string handed over by the boot loader\n"
               "                    (default \"%s\")\n"
               "  --script FILE     timed inputs (see README); without --until the run ends\n"
               "                    with the script's last line\n"
               "  --until TIME      stop at this virtual time (90s, 1500ms, 1m30s)\n"
               "  --realtime        pace virtual time to the wall clock\n"
               "  --console-speed N the console's line runs N times (1-1000) the rate the firmware set,\n"
               "                    for a live peer's large transfers (the firmware's timings are unchanged)\n"
               "  --rtc SECONDS     real-time counter at power-on (seconds since 1970, 0-2147483647,\n"
               "                    or host for the host's clock; default 2013-01-01 00:00:00)\n"
               "  --log FILE        also write the console output to FILE\n"
               "  --outputs FILE    write every change of a board output (GPIO outputs, PWM, HDMI, CEC) to FILE\n"
               "  --hdmi FILE       an HDMI sink with the EDID in FILE, plugged at power-on\n"
               "  --mic FILE|tone:HZ  the microphone: a WAV file (looped) or a sine tone; default silence\n"
               "  --speaker FILE    write what the speaker plays to FILE (16-bit stereo WAV; FILE-RATE.wav\n"
               "                    for each further rate)\n"
               "  --scene FILE      a Y4M video (8-bit 4:2:0, any size, looped) before the image sensor\n"
               "  --scene-light EV  the scene as light on the sensor at EV (-10..10): the picture follows\n"
               "                    the exposure, gain and white balance the firmware sets\n"
               "  --flicker HZ[:DEPTH]  that light flickers with mains of HZ (40..70): times 1 + DEPTH\n"
               "                    cos(4 pi HZ t), DEPTH 0.5 when not given; each row integrates it over\n"
               "                    its exposure, so frames band unless the exposure is n / (2 HZ)\n"
               "  --sensor-defects FILE  defective pixels of the image sensor: lines \"x y level\"\n"
               "                    (array coordinates, x 0-1919, y 0-1087; level 0-4095 the raw sample)\n"
               "  --usb-host CMD    a host program on the USB port, started with sh -c CMD, its requests on\n"
               "                    descriptor 3; time moves only through them while it runs (tools/usbhost/)\n"
               "  --eth slirp:DIR   an Ethernet port with libslirp on the cable (10.0.2.0/24, no frame leaves the\n"
               "                    process): its host 10.0.2.2 answers ARP and ping and serves DIR by TFTP\n"
               "  --eth-pcap FILE   write every frame on the Ethernet port to FILE (pcap, Ethernet)\n"
               "  --trace LIST      trace kernel,irq,bus,device,host or all\n"
               "  --trace-file FILE trace to FILE instead of standard error\n"
               "  --help            this text\n"
               "exit status: 0 time limit, end of script, power-off or the programmer's end;\n"
               "             2 bad options or a flashing image not made for this build;\n"
               "             3 firmware halted; 4 chip reset; 5 simulation fault; 6 the --usb-host program failed;\n"
               "             128+N stopped by signal N (SIGINT 130, SIGTERM 143, SIGHUP 129), images written\n",
               board::kDefaultBootopt);
}

// "r0".."r12", "sp", "lr", "pc", "cpsr" to its word in the save area.
std::uint32_t* reg_slot(exc_regs_t* r, const std::string& name) {
  // Returns a pointer into r, so the result lives only as long as the caller's register set. An
  // unknown name gives null, which parse_regs turns into its error message.
  if (name == "sp") return &r->sp;
  if (name == "lr") return &r->lr;
  if (name == "pc") return &r->pc;
  if (name == "cpsr") return &r->cpsr;
  // fp and ip are the ARM names of r11 and r12, so "fp=1" and "r11=1" write the same word.
  if (name == "fp") return &r->r[11];
  if (name == "ip") return &r->r[12];
  if (name.size() >= 2 && name[0] == 'r') {
    char* end = nullptr;
    unsigned long n = std::strtoul(name.c_str() + 1, &end, 10);
    // The whole rest of the name must be a number: "r7" gives r[7], while "r7x" stops at the x and
    // is refused. "r13" and up are refused too; those registers go by sp, lr and pc.
    if (*end == '\0' && n <= 12) return &r->r[n];
  }
  return nullptr;
}

// Fills regs from "name=value" words; false with a message on a bad word.
bool parse_regs(const board::Script::Args& a, exc_regs_t* regs, bool* has_cpsr, std::string* e) {
  *regs = exc_regs_t{};
  *has_cpsr = false;
  // Word 0 is the exception kind, so the registers start at word 1. When a register is named
  // twice, the later value stands.
  for (std::size_t i = 1; i < a.size(); ++i) {
    std::size_t eq = a[i].find('=');
    std::string name = a[i].substr(0, eq);
    // A word without "=" gets no slot, whatever its name, and so ends in the error branch below.
    std::uint32_t* slot = eq == std::string::npos ? nullptr : reg_slot(regs, name);
    char* end = nullptr;
    // Base 0 takes C notation: "16", "0x10" and "020" all give 16.
    unsigned long long v = slot ? std::strtoull(a[i].c_str() + eq + 1, &end, 0) : 0;
    // The order of these tests matters: with no slot nothing was parsed and end is still null, so
    // the slot test has to come before *end is read. The second test catches an empty value such
    // as "r0=", the third trailing text, the last a number wider than 32 bits.
    if (slot == nullptr || end == a[i].c_str() + eq + 1 || *end != '\0' || v > 0xffffffffull) {
      *e = "bad register value \"" + a[i] + "\" (r0..r12, fp, ip, sp, lr, pc or cpsr = number)";
      return false;
    }
    *slot = static_cast<std::uint32_t>(v);
    // The set starts out zeroed, so a zero cpsr alone could not tell "cpsr=0" from a cpsr that was
    // not given; the flag does.
    if (name == "cpsr") *has_cpsr = true;
  }
  return true;
}

// Test hook: a CPU exception or division by zero on whatever runs at that
// moment of the script.
void add_exception_command(board::Board& b) {
  // The command is registered with two callbacks. The first only checks the words and explains a
  // refusal, parsing into registers it throws away; the second parses the same words again and
  // raises the exception.
  b.script().add_command(
      "exception",
      "<time> exception KIND [REG=VALUE...]  (KIND: reset undef swi prefetch abort reserved div0 fpdiv0 sigfpe;\n"
      "                                      REG: r0..r12 fp ip sp lr pc cpsr; raised on the running context)",
      [](const board::Script::Args& a, std::string* e) {
        // The empty test has to come first, since a[0] is read right after it.
        if (a.empty() || !exc_test_kind_valid(a[0].c_str())) {
          *e = "unknown exception kind";
          return false;
        }
        exc_regs_t r;
        bool has_cpsr;
        return parse_regs(a, &r, &has_cpsr, e);
      },
      [](const board::Script::Args& a) {
        exc_regs_t r;
        bool has_cpsr;
        std::string e;
        // The result is not looked at: these words go through the same parser as in the check
        // above.
        parse_regs(a, &r, &has_cpsr, &e);
        // Registers not named stay zero, but a zero cpsr would not describe the running context,
        // so the current one is taken unless the script gave its own.
        if (!has_cpsr) r.cpsr = cpu_get_cpsr();
        if (exc_test_raise(a[0].c_str(), &r) != 0)
          sim::report("camera", "exception %s: the firmware has no handler for it yet", a[0].c_str());
      });
}

// One --dump request. It is parsed before the board is built and carried out after the run has
// stopped.
struct Dump {
  std::uint32_t addr = 0;
  std::uint32_t len = 0;
  std::string file;
};

// "ADDR:LEN:FILE", numbers in C notation.
bool parse_dump(const std::string& s, Dump* d) {
  // Only the first two colons separate fields, so the file name may hold further ones:
  // "0xc0100000:0x2000:a:b" writes to "a:b".
  std::size_t c1 = s.find(':'), c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
  // Covers a missing first colon as well, because c2 then takes over npos from c1. The second test
  // refuses an empty file name.
  if (c2 == std::string::npos || c2 + 1 >= s.size()) return false;
  std::string a = s.substr(0, c1), l = s.substr(c1 + 1, c2 - c1 - 1);
  char* end = nullptr;
  unsigned long long av = std::strtoull(a.c_str(), &end, 0);
  // An empty string parses as 0 with *end at its terminator and would pass for address 0, hence
  // the separate empty test. The length below needs it for the same reason.
  if (a.empty() || *end != '\0' || av > 0xffffffffull) return false;
  unsigned long long lv = std::strtoull(l.c_str(), &end, 0);
  // The length has to be at least 1 and at most 0x8000000, which is 128 MiB.
  if (l.empty() || *end != '\0' || lv == 0 || lv > 0x8000000ull) return false;
  d->addr = static_cast<std::uint32_t>(av);
  d->len = static_cast<std::uint32_t>(lv);
  d->file = s.substr(c2 + 1);
  // The end is computed in 64 bits so that it cannot wrap: 0xfffff000 + 0x2000 is 0x100001000
  // here, but would be 0x1000 in 32 bits and look like a low address. By this point d is already
  // filled, so its contents count only when the result is true.
  return d->addr >= soc::kDramBase && std::uint64_t{d->addr} + d->len <= std::uint64_t{soc::kDramBase} + soc::kDramSize;
}

// How to get a NAND image the boot ROM can start from.
std::string flash_hint(const std::string& nand) {
  return "flash it first: scripts/run.sh BUILD_DIR " + nand + " (what make run does), or camera --nand " + nand +
         " --flash BUILD_DIR/flashing.bin";
}

// The exec hook receives nothing but an address, so exec_jump and programmer_at find the build
// identity here. power_on sets it before installing the hook; it points at a local of main that
// outlives the run.
const flashimg::BuildId* g_self = nullptr;

// A flashing image of this build at addr (one `xmdl ADDRESS exec` received):
// its whole file, by the length its identity record gives, checked as
// --flash checks it.
bool programmer_at(const std::uint8_t* p, std::uint32_t avail, std::string* why) {
  // This return and the next leave why empty, meaning "no programmer here"; a filled why means "a
  // programmer, but not one to start". exec_jump relies on that difference.
  if (avail < flashimg::kIdentityAt + flashimg::kIdentityBytes) return false;
  if (flash_le::get32(p + flashimg::kIdentityAt) != flashimg::kKindProgrammer) return false;
  // The length word sits 4 + 20 = 24 bytes into the identity record, whose first word is the kind
  // compared above.
  const std::uint32_t length = flash_le::get32(p + flashimg::kIdentityAt + 4 + 20);
  // The length comes from memory the user loaded, so it is held against the bytes left before the
  // copy below reads that many.
  if (length > avail) {
    *why = "a flashing image of " + std::to_string(length) + " bytes, " + std::to_string(avail) +
           " to the end of memory";
    return false;
  }
  const std::vector<std::uint8_t> file(p, p + length);
  return flashimg::check_identity(file, *g_self, why);
}

// `exec` in the boot loader's shell is a jump as well: it starts the main
// firmware or the flash programmer found at the address, or the run stops
// there.
int exec_jump(std::uint32_t addr) {
  // Returns 0 when a program was started and -1 when the jump was refused; a refusal also stops
  // the run with a fault that names the address.
  char at[16];
  std::snprintf(at, sizeof at, "0x%08x", addr);
  const std::uint32_t avail = static_cast<std::uint32_t>(std::uint64_t{soc::kDramBase} + soc::kDramSize - addr);
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, avail));
  std::string why;
  // The programmer is looked for first, and the main firmware's check is reached only if the
  // memory at addr does not claim to be one.
  if (programmer_at(p, avail, &why)) {
    // The programmer ends the run at its breakpoint.
    boot::fwprog_entry(addr);
    sim::world().request_stop(sim::StopReason::PowerOff, "program terminated at its breakpoint");
    return 0;
  }
  // A programmer was recognised but refused. Stopping here reports that reason instead of a
  // misleading one from the main firmware's check below.
  if (!why.empty()) {
    sim::world().request_stop(sim::StopReason::Fault, std::string("jump to ") + at + " refused (exec: " + why + ")");
    return -1;
  }
  if (!flashimg::check_program(p, avail, flashimg::kProgramIdentityAt, flashimg::kKindPri, *g_self, &why)) {
    sim::world().request_stop(sim::StopReason::Fault, std::string("jump to ") + at + " refused (exec: " + why + ")");
    return -1;
  }
  boot::bld_jump_to_image(addr);
  return 0;
}

// Power-on from the NAND: the boot ROM shows the first 2 KB of the main area
// at address 0 and starts the bootstrap found there; each jump starts the
// program at its target only when its identity record is this build's.
bool power_on(board::Board& b, const flashimg::BuildId& self, board::Board::Handover* h) {
  sim::World& w = b.world();
  board::NandChip& nand = b.nand();
  std::vector<std::uint8_t> rom;
  // Whole pages are read until 2048 bytes are there: one page of 2048 or four of 512. Only the
  // first page_size bytes of each are taken, which leaves the spare area out.
  for (std::uint64_t pg = 0; rom.size() < 2048; ++pg) {
    auto bytes = nand.page_bytes(pg);
    rom.insert(rom.end(), bytes.begin(), bytes.begin() + nand.geometry().page_size);
  }
  // Drops the excess when a page is larger than 2 KB; with pages of 512 or 2048 bytes it changes
  // nothing.
  rom.resize(2048);
  std::string why;
  if (!flashimg::check_program(rom.data(), rom.size(), flashimg::kBstIdentityAt, flashimg::kKindBst, self, &why)) {
    const std::string& file = b.config().nand;
    // The advice depends on the state of block 0: an erased block means nothing was flashed yet,
    // anything else is content that is not this build's bootstrap.
    const std::string hint = nand.block_erased(0)
                                 ? "; block 0 is erased, " + flash_hint(file)
                                 : "; flash this build into it: camera --nand " + file + " --flash BUILD_DIR/flashing.bin";
    w.request_stop(sim::StopReason::Fault, "boot ROM: no bootstrap of this build in NAND block 0 (bst: " + why + ")" + hint);
    return false;
  }
  boot::fwprog_reset_state();
  const char* loop = "";
  if (boot::bst_main(rom.data(), &loop) < 0) {
    // A stop requested while the bootstrap ran keeps its own reason; only otherwise is the failure
    // reported as a halt, with the loop that bst_main named.
    if (!w.stop_requested()) w.request_stop(sim::StopReason::Halted, std::string("bootstrap in its endless loop: ") + loop);
    return false;
  }
  // Looked at only after bst_main has succeeded, as that is what puts the boot loader into DRAM.
  // The window checked is 0x40000 bytes, 256 KiB.
  const auto* bld = static_cast<const std::uint8_t*>(dram_span(boot::kBldBase, 0x40000));
  if (!flashimg::check_program(bld, 0x40000, flashimg::kProgramIdentityAt, flashimg::kKindBld, self, &why)) {
    // The bootstrap has no console: the refusal names the boot loader's
    // bad blocks, which it skipped.
    const boot::bst_span_t span = boot::bst_bld_blocks(nand.geometry().page_size == 2048);
    std::string bad;
    // Builds a list separated by commas. With first 1, count 3 and block 2 bad, the message ends
    // in "bad block(s) 2 in the boot loader's blocks 1-3".
    for (std::uint32_t blk = span.first; blk < span.first + span.count; ++blk)
      if (nand.block_bad(blk)) bad += (bad.empty() ? "" : ", ") + std::to_string(blk);
    if (!bad.empty()) why += "; bad block(s) " + bad + " in the boot loader's blocks " + std::to_string(span.first) + "-" +
                             std::to_string(span.first + span.count - 1);
    w.request_stop(sim::StopReason::Fault, "jump to 0xc0000000 refused (bld: " + why + ")");
    return false;
  }
  // Has to be set before bld_entry runs, since an exec typed in the boot loader's shell reaches
  // exec_jump, which dereferences it.
  g_self = &self;
  boot::bld_set_exec_hook(exec_jump);
  boot::bld_entry();
  const boot::bld_handover_t& ho = boot::bld_handover();
  // Without a completed hand-over there is nothing to start. A stop requested meanwhile also ends
  // the chain here, for instance after exec_jump ran the flash programmer.
  if (!ho.done || w.stop_requested()) return false;
  char at[16];
  std::snprintf(at, sizeof at, "0x%08x", ho.entry);
  // The upper bound is exclusive, so the subtraction below gives at least 1 and cannot wrap.
  if (ho.entry < boot::kBldLoadLow || ho.entry >= boot::kBldLoadEnd) {
    w.request_stop(sim::StopReason::Fault, std::string("jump to ") + at + " refused (no main firmware there)");
    return false;
  }
  const std::uint32_t avail = boot::kBldLoadEnd - ho.entry;
  const auto* pri = static_cast<const std::uint8_t*>(dram_span(ho.entry, avail));
  if (!flashimg::check_program(pri, avail, flashimg::kProgramIdentityAt, flashimg::kKindPri, self, &why)) {
    w.request_stop(sim::StopReason::Fault, std::string("jump to ") + at + " refused (pri: " + why + ")");
    return false;
  }
  *h = board::Board::Handover{ho.entry, ho.r0, ho.r1, ho.r2};
  // h is written only on this path; after a false return it holds whatever the caller had in it.
  return true;
}

// Checks only that a further word exists, not what it looks like, so values with a leading minus
// such as "--scene-light -3" get through to their own parser.
bool need_value(int argc, char** argv, int i) {
  if (i + 1 < argc) return true;
  std::fprintf(stderr, "camera: %s needs a value\n", argv[i]);
  return false;
}

}  // namespace

// Works in stages: read the options, refuse combinations that contradict each other, check the
// input files, build and load the board, run it, then write the dumps and work out the exit
// status. Trouble before the run returns 2.
int main(int argc, char** argv) {
  board::Config cfg;
  std::string flash_image;
  std::vector<std::string> dump_specs;
  // bootopt_given is kept apart from the string so that --bootopt is noticed even when its value
  // equals the default.
  bool direct = false, bootopt_given = false;
  // Options are handled from left to right. Repeating one such as --card keeps the last value,
  // while each --dump adds to the list.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--realtime") {
      cfg.realtime = true;
    } else if (a == "--direct") {
      direct = true;
    } else if (a == "--card" || a == "--card-type" || a == "--nand" || a == "--nand-chip" || a == "--bootopt" || a == "--script" ||
               a == "--until" || a == "--log" || a == "--outputs" || a == "--hdmi" || a == "--trace" || a == "--trace-file" || a == "--rtc" ||
               a == "--flash" || a == "--dump" || a == "--handover" || a == "--mic" || a == "--speaker" || a == "--scene" ||
               a == "--sensor-defects" || a == "--console-speed" || a == "--scene-light" || a == "--flicker" || a == "--usb-host" ||
               a == "--eth" || a == "--eth-pcap") {
      if (!need_value(argc, argv, i)) return 2;
      // Steps i over the value, so that the loop does not take it for the next option.
      std::string v = argv[++i];
      if (a == "--card") cfg.card = v;
      else if (a == "--card-type") cfg.card_type = v;
      else if (a == "--nand") cfg.nand = v;
      else if (a == "--nand-chip") cfg.nand_chip = v;
      else if (a == "--bootopt") {
        cfg.bootopt = v;
        bootopt_given = true;
      }
      else if (a == "--script") cfg.script = v;
      else if (a == "--log") cfg.log = v;
      else if (a == "--flash") flash_image = v;
      else if (a == "--dump") dump_specs.push_back(v);
      else if (a == "--handover") cfg.handover = v;
      else if (a == "--outputs") cfg.outputs = v;
      else if (a == "--hdmi") cfg.hdmi = v;
      else if (a == "--mic") cfg.mic = v;
      else if (a == "--speaker") cfg.speaker = v;
      else if (a == "--scene") {
        std::string err;
        // The scene is opened here only to report a bad file at once; the configuration keeps just
        // the path.
        if (!board::Y4mScene::open(v, &err)) {
          std::fprintf(stderr, "camera: --scene %s\n", err.c_str());
          return 2;
        }
        cfg.scene = v;
      }
      else if (a == "--scene-light") {
        if (!board::parse_scene_light(v, &cfg.scene_light)) {
          std::fprintf(stderr, "camera: bad --scene-light \"%s\" (an EV from -10 to 10)\n", v.c_str());
          return 2;
        }
        // EV 0 is a valid light level, so the value alone could not show that the option was
        // given.
        cfg.scene_light_on = true;
      }
      else if (a == "--flicker") {
        if (!board::parse_flicker(v, &cfg.flicker_hz, &cfg.flicker_depth)) {
          std::fprintf(stderr, "camera: bad --flicker \"%s\" (HZ[:DEPTH], 40 to 70 Hz, depth 0 to 1)\n", v.c_str());
          return 2;
        }
      }
      else if (a == "--sensor-defects") {
        std::string err;
        if (!board::parse_sensor_defects(v, &cfg.sensor_defects, &err)) {
          std::fprintf(stderr, "camera: --sensor-defects %s\n", err.c_str());
          return 2;
        }
      }
      else if (a == "--trace-file") cfg.trace_file = v;
      else if (a == "--usb-host") cfg.usb_host = v;
      else if (a == "--eth") cfg.eth = v;
      else if (a == "--eth-pcap") cfg.eth_pcap = v;
      else if (a == "--console-speed") {
        char* end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an older error would
        // otherwise make a good value fail.
        errno = 0;
        unsigned long n = std::strtoul(v.c_str(), &end, 10);
        // The first character must be a digit because strtoul itself accepts leading blanks and
        // signs. "250" passes; "-1", "10x", "0" and "1001" are refused.
        if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || errno != 0 || n < 1 || n > 1000) {
          std::fprintf(stderr, "camera: bad --console-speed \"%s\" (a whole number from 1 to 1000)\n", v.c_str());
          return 2;
        }
        cfg.console_speedup = static_cast<unsigned>(n);
      }
      else if (a == "--rtc") {
        std::string err;
        if (!board::parse_rtc_seconds(v, &cfg.rtc, &err)) {
          std::fprintf(stderr, "camera: bad --rtc \"%s\" (%s)\n", v.c_str(), err.c_str());
          return 2;
        }
      }
      else if (a == "--trace") {
        cfg.trace_mask = sim::parse_trace_mask(v);
        // An empty mask stands for a list that was not understood, so it cannot be used to ask for
        // no tracing.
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

  // With a NAND image the board powers on through the boot ROM: the boot
  // options are then the boot environment's.
  const bool from_nand = !cfg.nand.empty() && !direct && flash_image.empty();
  if (from_nand && bootopt_given) {
    std::fprintf(stderr, "camera: --bootopt with --nand: the boot options are the boot environment's cmdline "
                         "(use --direct to start the main firmware with them)\n");
    return 2;
  }
  if (!flash_image.empty() && bootopt_given) {
    std::fprintf(stderr, "camera: --bootopt with --flash: the flash programmer takes no boot options\n");
    return 2;
  }
  // A blank chip cannot start: no image is made for a run that could only
  // stop at the boot ROM (a mistyped path, most often).
  if (from_nand && ::access(cfg.nand.c_str(), F_OK) != 0 && errno == ENOENT) {
    std::fprintf(stderr, "camera: no NAND image %s to power on from; %s\n", cfg.nand.c_str(),
                 flash_hint(cfg.nand).c_str());
    return 2;
  }
  // The dumps are parsed now although they are written at the end, so a typing error shows up
  // before a long run rather than after it.
  std::vector<Dump> dumps(dump_specs.size());
  for (std::size_t i = 0; i < dump_specs.size(); ++i) {
    if (!parse_dump(dump_specs[i], &dumps[i])) {
      std::fprintf(stderr, "camera: bad --dump \"%s\" (ADDR:LEN:FILE)\n", dump_specs[i].c_str());
      return 2;
    }
  }
  std::vector<std::uint8_t> image;
  if (!flash_image.empty()) {
    std::string why;
    flashimg::BuildId self;
    if (!flashimg::read_file(flash_image, &image)) {
      std::fprintf(stderr, "camera: cannot read %s\n", flash_image.c_str());
      return 2;
    }
    if (!flashimg::self_build_id(&self)) {
      std::fprintf(stderr, "camera: cannot read this program's build-id\n");
      return 2;
    }
    // The run calls boot::fwprog_entry, which is linked into this program, and gives it the
    // image's address. Code and image therefore have to come from the same build.
    if (!flashimg::check_identity(image, self, &why)) {
      std::fprintf(stderr, "camera: %s is not a flashing image of this build: %s\n", flash_image.c_str(), why.c_str());
      return 2;
    }
    // The room is counted from the load address to the end of DRAM, not from its start. The memcpy
    // before the run depends on this limit.
    if (image.size() > soc::kDramBase + soc::kDramSize - boot::kFlashImageBase) {
      std::fprintf(stderr, "camera: %s does not fit in DRAM\n", flash_image.c_str());
      return 2;
    }
  }

  board::Board b(cfg);
  // Registered before load_script below, so that the script's lines can use the command.
  add_exception_command(b);
  std::string error;
  if (!b.load_card(&error)) {
    std::fprintf(stderr, "camera: %s\n", error.c_str());
    return 2;
  }
  // The firmware shows NOT FORMATED for such a card, and its FORMAT takes
  // only cards that hold a file system.
  if (!cfg.card.empty() && !board::card_image_has_fat(cfg.card))
    std::fprintf(stderr,
                 "camera: note: the card image %s holds no FAT file system: the camera shows NOT FORMATED and its "
                 "menu's FORMAT does not take it (make one with: truncate -s 960M FILE && mkfs.fat -F 16 -s 32 FILE)\n",
                 cfg.card.c_str());
  // A card offers only whole units of its type's size: the rest of the
  // image, and any file system that reaches into it, is cut off.
  if (const board::MemoryCard* card = b.cards().card()) {
    struct stat st {};
    // Only a card smaller than its file gets the note. When stat fails, the note is left out and
    // the run goes on.
    if (::stat(cfg.card.c_str(), &st) == 0 && card->capacity() < static_cast<std::uint64_t>(st.st_size))
      std::fprintf(stderr,
                   "camera: note: the card image %s (%llu bytes) is cut to the %llu bytes an %s card of it holds "
                   "(--card-type)\n",
                   cfg.card.c_str(), static_cast<unsigned long long>(st.st_size),
                   static_cast<unsigned long long>(card->capacity()), board::card_kind_name(card->kind()));
  }
  // The calls stop at the first failure, so error holds the message of the one that failed.
  if (!b.load_audio(&error) || !b.load_hdmi(&error) || !b.load_eth(&error)) {
    std::fprintf(stderr, "camera: %s\n", error.c_str());
    return 2;
  }
  if (!b.load_nand(&error)) {
    std::fprintf(stderr, "camera: %s\n", error.c_str());
    return 2;
  }
  if (!b.load_script(&error)) {
    // One line per bad line of the script.
    std::size_t at = 0;
    // Prints each piece that ends in a newline; the line after the loop prints the rest. For
    // "a\nb" the loop prints "a" and moves at to 2, and "b" follows outside it.
    for (std::size_t nl; (nl = error.find('\n', at)) != std::string::npos; at = nl + 1)
      std::fprintf(stderr, "camera: %s\n", error.substr(at, nl - at).c_str());
    std::fprintf(stderr, "camera: %s\n", error.substr(at).c_str());
    return 2;
  }
  // Ctrl-C ends a run as a stop: the images get what the firmware wrote.
  board::catch_stop_signals();
  sim::StopReason why;
  // Three ways to start: a flashing image runs the programmer alone, a NAND image goes through the
  // boot ROM chain, and otherwise the main firmware is entered directly.
  if (!image.empty()) {
    // The image has to be in DRAM before run_bare, as the programmer is given only its address.
    std::memcpy(dram_span(boot::kFlashImageBase, static_cast<std::uint32_t>(image.size())), image.data(), image.size());
    why = b.run_bare([] { boot::fwprog_entry(boot::kFlashImageBase); });
  } else if (from_nand) {
    // power_on leaves g_self pointing at this object, so it must stay alive until run_chain
    // returns.
    flashimg::BuildId self;
    if (!flashimg::self_build_id(&self)) {
      std::fprintf(stderr, "camera: cannot read this program's build-id\n");
      return 2;
    }
    // power_on carries the chain up to the hand-over and fills h; reset_entry is the entry point
    // of the main firmware that follows.
    why = b.run_chain([&](board::Board::Handover* h) { return power_on(b, self, h); }, reset_entry);
  } else {
    why = b.boot(reset_entry);
  }
  // Dumps are written whatever the reason for the stop, so memory can be examined after a halt or
  // a fault too. A failed write is reported but does not change the exit status.
  for (const Dump& dump : dumps)
    if (!board::write_dram(dump.file, dump.addr, dump.len, &error)) std::fprintf(stderr, "camera: %s\n", error.c_str());
  std::fprintf(stderr, "[camera] stopped at %s: %s%s%s\n", sim::format_time(b.world().now()).c_str(),
               sim::stop_reason_name(why), b.world().stop_detail().empty() ? "" : " - ",
               b.world().stop_detail().c_str());
  int status = board::exit_status(why, b.world().host_signal());
  // The USB program's failure shows only when the run itself ended with 0. A firmware halt, for
  // example, still returns 3 even if that program failed as well.
  if (!cfg.usb_host.empty() && b.usb_host_status() != 0 && status == 0) return 6;
  return status;
}
