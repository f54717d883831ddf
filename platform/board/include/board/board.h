// The simulated camera board: the world (virtual clock), the SoC, the devices
// on the board, the console and the input script. The board program builds
// one from its options and boots the firmware on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "board/accel.h"
#include "board/cardslots.h"
#include "board/codec.h"
#include "board/eth_port.h"
#include "board/mic.h"
#include "board/speaker.h"
#include "board/gps.h"
#include "board/hdmi_sink.h"
#include "board/usbhost_link.h"
#include "board/usbport.h"
#include "board/keypad.h"
#include "board/nand.h"
#include "board/outputs.h"
#include "board/scene.h"
#include "board/script.h"
#include "dspm/dsp_model.h"
#include "sim/sim.h"
#include "soc/soc.h"

namespace board {

// The boot-option string the boot chain stores by default.
extern const char* const kDefaultBootopt;

// Where the boot loader leaves the tagged parameter list in DRAM.
constexpr std::uint32_t kBootTagsAddr = 0xc0000100u;
// The machine number the boot loader hands over in r1 (a direct start hands
// over the same, so both starts look alike to the main firmware).
constexpr std::uint32_t kMachineType = 0x4c7;

// ARM boot tags.
constexpr std::uint32_t ATAG_NONE = 0x00000000u;
constexpr std::uint32_t ATAG_CORE = 0x54410001u;
constexpr std::uint32_t ATAG_MEM = 0x54410002u;
constexpr std::uint32_t ATAG_CMDLINE = 0x54410009u;

struct Config {
  std::string card;       // SD card image
  std::string card_type = "sdhc";  // sdhc, sdsc or mmc
  std::string nand;       // NAND image (none: a blank chip in memory)
  std::string nand_chip;  // four ID bytes in hex, optionally ":BANKS" (default the built-in ecdc1095)
  // A chip the caller keeps across runs (tests); when set, nand and
  // nand_chip are not used.
  std::shared_ptr<NandChip> nand_device;
  std::string bootopt = kDefaultBootopt;
  std::string script;     // input script file
  sim::Time until = sim::kForever;
  bool realtime = false;
  // The console's line runs this many times the rate the firmware set
  // (soc::Uart::set_line_speedup); the host input is looked at as much
  // more often.
  unsigned console_speedup = 1;
  std::string log;        // copy of the console output
  std::string outputs;    // timeline of the board outputs (LEDs, PWM)
  std::string hdmi;       // EDID of an HDMI sink plugged at power-on
  std::string mic;        // microphone: a WAV file or "tone:HZ" (none: silence)
  std::string speaker;    // what the speaker plays, as WAV files (none: nowhere)
  std::uint32_t trace_mask = 0;
  std::string trace_file; // default: standard error
  bool console_stdio = true;  // console on standard input and output
  // The real-time counter at power-on, seconds since 1970-01-01 UTC; -1
  // keeps the SoC's fixed default (2013-01-01 00:00:00), so runs repeat.
  std::int64_t rtc = -1;
  // Written when the firmware is handed over: r0, r1, r2 as little-endian
  // words, then 8 KB of DRAM from r2.
  std::string handover;
  // A Y4M video before the image sensor (none: the built-in test picture).
  std::string scene;
  // Defective sites planted in the image sensor (see parse_sensor_defects).
  std::vector<soc::Ov2710::Defect> sensor_defects;
  // The scene as light on the sensor at this EV (see dspm/develop.h); off
  // without it: the scene file unchanged whatever the exposure.
  bool scene_light_on = false;
  double scene_light = 0;
  // Mains flicker of that light (see parse_flicker): 0 Hz none.
  double flicker_hz = 0, flicker_depth = 0.5;
  // The car's power on the external-power input (GPIO 47) from power-on; a
  // script's "gpio 47 0" takes it away.
  bool ext_power = true;
  // A host program on the USB port (see usbhost_link.h), started at
  // power-on; none: nothing on the port but what the script plugs.
  std::string usb_host;
  // The peer on the Ethernet port, "slirp:DIR" (see eth_port.h); none: the
  // board has no Ethernet (strapping bit 15 clear).
  std::string eth;
  // Every frame on the Ethernet port, as a pcap file.
  std::string eth_pcap;
};

// The --rtc value: decimal seconds since 1970 within the counter's 31 bits
// of seconds (0 to 2147483647, up to 2038-01-19 03:14:07 UTC; bit 31 of the
// counter register is the alarm flag), or "host" for the host's clock; false
// with a message naming the range.
bool parse_rtc_seconds(const std::string& text, std::int64_t* out, std::string* error);

// Writes the hand-over file; false with a message.
bool write_handover(const std::string& path, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2, std::string* error);
// Writes len bytes of DRAM from addr; false with a message.
bool write_dram(const std::string& path, std::uint32_t addr, std::uint32_t len, std::string* error);

// The firmware's reset entry: (machine word, address of the tag list).
// It runs the whole firmware and returns when the run stops.
using ResetEntry = void (*)(std::uint32_t machine, std::uint32_t tags);

class Board {
 public:
  explicit Board(const Config& cfg);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  sim::World& world() { return world_; }
  soc::Soc& soc() { return *soc_; }
  CardSlots& cards() { return *cards_; }
  Keypad& keypad() { return *keypad_; }
  Lis33de& accel() { return *accel_; }
  Tlv320aic31& codec() { return *codec_; }
  Dx591& gps() { return *gps_; }
  HdmiSink& hdmi_sink() { return *hdmi_sink_; }
  UsbHostPort& usb_port() { return *usb_port_; }
  EthPort& eth_port() { return *eth_port_; }
  // The exit status of the --usb-host program once it ended (-1: none, or
  // still running).
  int usb_host_status() const { return usb_host_ ? usb_host_->exit_status() : -1; }
  dspm::DspModel& dsp() { return *dsp_; }
  Script& script() { return script_; }
  const Config& config() const { return cfg_; }

  // Reads the script file named in the configuration (after every device
  // registered its commands); false with a message on a bad line.
  bool load_script(std::string* error);
  // Puts the card of the configuration (--card, --card-type) into its slot;
  // false with a message when the image cannot serve as such a card.
  bool load_card(std::string* error);
  // Opens the microphone and the speaker of the configuration (--mic,
  // --speaker); false with a message.
  bool load_audio(std::string* error);
  // Plugs the HDMI sink of the configuration (--hdmi) with its EDID; false
  // with a message when the file is no EDID.
  bool load_hdmi(std::string* error);
  // Puts the Ethernet peer and capture of the configuration (--eth,
  // --eth-pcap) on the port; false with a message.
  bool load_eth(std::string* error);
  // Fits the NAND chip of the configuration (--nand-chip, --nand); false
  // with a message for an unknown chip or an image of another size.
  bool load_nand(std::string* error);
  NandChip& nand() { return *nand_; }

  // Writes the boot loader's hand-over into DRAM: ATAG_CORE, ATAG_MEM, the
  // command line, ATAG_NONE. Answers the list's address.
  std::uint32_t write_boot_tags(const std::string& cmdline);

  // Powers the board on and runs the firmware until the run stops.
  sim::StopReason boot(ResetEntry entry);
  // Runs a bare boot program (no kernel) on the board until it returns or
  // the run stops; its return is the closing breakpoint.
  sim::StopReason run_bare(const std::function<void()>& program);
  // The registers a boot program hands over with: entry, r0, r1, r2.
  struct Handover {
    std::uint32_t entry, r0, r1, r2;
  };
  // Runs the boot programs as run_bare does; when they hand over (true),
  // the firmware starts at its reset entry with their r1 and r2.
  sim::StopReason run_chain(const std::function<bool(Handover*)>& programs, ResetEntry entry);

 private:
  void poll_host_input();
  sim::Time input_poll() const;
  // The script, the console input and the clock's pace, at power-on.
  void start_inputs();
  // Output flushed and the stop reason settled when the program returned.
  sim::StopReason finish_run(sim::StopReason why, const char* detail);

  Config cfg_;
  sim::World world_;
  std::unique_ptr<soc::Soc> soc_;
  std::unique_ptr<CardSlots> cards_;
  std::unique_ptr<Keypad> keypad_;
  std::unique_ptr<Lis33de> accel_;
  std::unique_ptr<Tlv320aic31> codec_;
  std::unique_ptr<Microphone> mic_;
  std::unique_ptr<Speaker> speaker_;
  std::unique_ptr<Dx591> gps_;
  std::unique_ptr<HdmiSink> hdmi_sink_;
  std::unique_ptr<UsbHostPort> usb_port_;
  std::unique_ptr<UsbHostLink> usb_host_;
  std::unique_ptr<EthPort> eth_port_;
  // The script has ended while the host was still attached.
  bool script_done_ = false;
  std::unique_ptr<Outputs> outputs_;
  std::unique_ptr<dspm::DspModel> dsp_;
  std::unique_ptr<Y4mScene> scene_;
  std::shared_ptr<NandChip> nand_;
  NandChip* nand_cmd_target_ = nullptr;
  Script script_;
  std::FILE* log_ = nullptr;
  std::FILE* trace_ = nullptr;
  sim::Event host_input_;
};

// Exit status of the board program for a stop reason; a stop by a signal
// gives 128 + its number, as the shell shows a process the signal ended.
int exit_status(sim::StopReason why, int signo = 0);

// SIGINT, SIGTERM and SIGHUP stop the run as a stop at the next millisecond
// (sim::request_host_stop): the run ends through its normal end, images
// written out. A second one ends the process at once.
void catch_stop_signals();

// Starts a host thread that copies standard input into the console input.
void start_stdin_reader();

}  // namespace board
