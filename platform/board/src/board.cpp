/*
 * Puts the simulated board together and runs firmware on it. The constructor creates the chip
 * model, builds the parts on it, links them through callbacks and registers the script commands;
 * the load functions then attach files and devices. boot, run_bare and run_chain each start the
 * inputs, run their program and end in finish_run, which settles the stop reason. Keyboard bytes
 * come from a host thread through a locked queue that a simulation event empties.
 */
#include "board/board.h"
#include "board/sensor.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "kernel/kit.h"
#include "soc/barecpu.h"
#include "soc/dram_fault.h"
#include "soc/vout_snap.h"

namespace board {

const char* const kDefaultBootopt =
    "mmc8=disable prf2=mixedvol 320x240=enable 3lapp=dsc_type 3lapp=dcf_mp4 3lapp=dcf_type9";

namespace {

// Keyboard bytes read by the host thread, waiting for the simulation to
// take them (the thread never touches the world itself).
std::mutex g_in_mu;
std::deque<char> g_in;
// Guarded by g_in_mu like the queue. Both belong to the process, not to a Board, because the
// reader thread is started once and never joined.
bool g_in_eof = false;

// Stores the word low byte first whatever the host's byte order: 5 becomes 05 00 00 00.
void write_word(std::uint32_t addr, std::uint32_t v) {
  auto* p = static_cast<std::uint8_t*>(dram_span(addr, 4));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The external-power input: high while the car feeds the camera.
constexpr int kExtPowerGpio = 47;
constexpr sim::Time kInputPoll = 10 * sim::kMs;
// On the wall clock a live peer (a terminal, sx) waits for every look at its
// bytes and at the console's part line: look more often.
constexpr sim::Time kLiveInputPoll = sim::kMs;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal only records the request, and the run ends in its own time. In the second case
// the raised signal stays blocked until this handler returns, and then the default action ends the
// process.
extern "C" void on_stop_signal(int sig) {
  if (sim::host_stop_requested()) {
    // A second signal while the run winds down: the default action, now.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  sim::request_host_stop(sig);
}

}  // namespace

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // console and file writes carry on
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
}

// The flag is a plain bool, so calls must come from one thread. The reader is detached because it
// may sit in read() for good and could not be joined.
void start_stdin_reader() {
  static bool started = false;
  if (started) return;
  started = true;
  std::thread([] {
    // The stop signals go to the simulation's thread, where they cut a paced
    // sleep short; the read here is never interrupted by them.
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : kStopSignals) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    char buf[256];
    for (;;) {
      ssize_t n = read(0, buf, sizeof buf);
      // Taken only after read() has returned, so the simulation never waits for a key press to get
      // the lock.
      std::lock_guard<std::mutex> lock(g_in_mu);
      // A read error counts as the end of input, too.
      if (n <= 0) {
        g_in_eof = true;
        return;
      }
      g_in.insert(g_in.end(), buf, buf + n);
    }
  }).detach();
}

// The order of construction matters: the Soc comes before the parts that take a reference to it,
// and outputs_ before the HDMI sink and the frame hook that use it. Each script command gets two
// functions, one that checks the arguments and one that acts on them; the actions parse again
// without looking for errors, so a check must refuse whatever its action cannot take.
Board::Board(const Config& cfg) : cfg_(cfg) {
  world_.set_until(cfg.until);
  if (cfg.console_stdio) {
    world_.console().add_line_sink([](std::string_view bytes) {
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      std::fflush(stdout);
    });
  }
  if (!cfg.log.empty()) {
    log_ = std::fopen(cfg.log.c_str(), "wb");
    if (log_ != nullptr) {
      std::FILE* f = log_;
      world_.console().add_sink([f](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), f); });
    } else {
      sim::report("board", "cannot write the log file %s: %s", cfg.log.c_str(), std::strerror(errno));
    }
  }
  if (cfg.trace_mask != 0) {
    trace_ = cfg.trace_file.empty() ? stderr : std::fopen(cfg.trace_file.c_str(), "w");
    // A trace file that cannot be opened falls back to stderr, which the destructor must then
    // leave open.
    if (trace_ == nullptr) trace_ = stderr;
    std::FILE* f = trace_;
    world_.trace().enable(cfg.trace_mask, [f](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fputc('\n', f);
    });
  }
  // Brings buffered output to its files before a fatal end. The pointers are tested because each
  // of these outputs is optional.
  world_.on_fatal([this] {
    ImageFile::flush_all();
    if (outputs_) outputs_->flush();
    if (log_) std::fflush(log_);
    if (trace_) std::fflush(trace_);
  });
  soc_ = std::make_unique<soc::Soc>();
  soc_->uart().set_line_speedup(cfg.console_speedup);
  if (cfg.rtc >= 0) soc_->rtc().set_time(static_cast<std::uint32_t>(cfg.rtc));
  soc_->set_gpio_input(kExtPowerGpio, cfg.ext_power);
  cards_ = std::make_unique<CardSlots>(soc_->sd_host(), script_);
  keypad_ = std::make_unique<Keypad>(*soc_, script_);
  accel_ = std::make_unique<Lis33de>(*soc_, script_);
  codec_ = std::make_unique<Tlv320aic31>(*soc_);
  gps_ = std::make_unique<Dx591>(*soc_, script_);
  if (!cfg.outputs.empty()) outputs_ = std::make_unique<Outputs>(*soc_, cfg.outputs);
  hdmi_sink_ = std::make_unique<HdmiSink>(*soc_, script_);
  if (outputs_) hdmi_sink_->set_outputs(outputs_->file());
  usb_port_ = std::make_unique<UsbHostPort>(soc_->udc());
  usb_port_->add_script_commands(script_);
  eth_port_ = std::make_unique<EthPort>(soc_->eth(), script_);
  dsp_ = std::make_unique<dspm::DspModel>(*soc_);
  soc_->idc().sensor().set_defects(cfg.sensor_defects);
  // A scene that cannot be opened does not stop the run: scene_ stays empty and the frames show
  // the test pattern.
  if (!cfg.scene.empty()) {
    std::string err;
    scene_ = Y4mScene::open(cfg.scene, &err);
    if (!scene_) sim::report("board", "scene not used: %s", err.c_str());
  }
  // While the sensor streams, each DSP frame shows its latest whole frame
  // of the scene through the sensor's crop and the capture window.
  dsp_->set_scene([this](std::uint32_t frame, int w, int h, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    const soc::Ov2710& s = soc_->idc().sensor();
    if (scene_ && s.streaming()) {
      // Each register holds one corner of the capture window, x in the upper half and y in the
      // lower: 0x00100008 is x 16, y 8.
      const std::uint32_t a = soc_->vin().peek(0x2c), b = soc_->vin().peek(0x30);
      SceneView view;
      view.out_w = static_cast<int>(s.out_width());
      view.out_h = static_cast<int>(s.out_height());
      view.x0 = static_cast<int>(a >> 16);
      view.y0 = static_cast<int>(a & 0xffffu);
      view.x1 = static_cast<int>(b >> 16);
      view.y1 = static_cast<int>(b & 0xffffu);
      // The last whole frame is one less than the count, and frame 0 is used until the first is
      // complete. If render fails, control falls through to the test pattern.
      const std::uint64_t n = s.frames() > 0 ? s.frames() - 1 : 0;
      if (scene_->render(n, view, w, h, y, u, v)) return;
    }
    sensor_picture(frame, w, h, y, u, v);
  });
  if (outputs_) {
    Outputs* o = outputs_.get();
    dsp_->set_frame_hook([o] { o->sensor_exposure(); });
  }
  // The physical picture: the sensor's gain and exposure share of the frame
  // as the registers hold them when a frame is made.
  {
    dspm::Develop& dev = dsp_->develop();
    dev.on = cfg.scene_light_on;
    dev.ev = cfg.scene_light;
    // Called later, so it reads the registers as they are then. Gain and exposure are in
    // sixteenths: gain 32 and exposure 8000 with 1000 frame lines give 2.0 * 0.5 = 1.0. The share
    // stops at 1, as an exposure cannot outlast its frame here.
    dev.sensor_factor = [this] {
      const soc::Ov2710& s = soc_->idc().sensor();
      const double lines = s.frame_lines(), e16 = s.exposure_x16();
      const double share = lines <= 0 ? 1.0 : std::min(1.0, e16 / (16.0 * lines));
      return s.gain_x16() / 16.0 * share;
    };
    if (cfg.flicker_hz > 0) {
      // Each row ends its exposure at its read-out, one line time (HTS
      // pixel clocks) after the row above it.
      const double hz = cfg.flicker_hz, depth = cfg.flicker_depth;
      dev.row_factor = [this, hz, depth](int r, int h) {
        const soc::Ov2710& s = soc_->idc().sensor();
        const double lines = s.frame_lines();
        // Without a frame length there is no line time to divide out, so the row is left
        // unchanged.
        if (lines <= 0 || h <= 0) return 1.0;
        const double line_s = static_cast<double>(s.frame_clocks()) / lines / soc::Ov2710::kPixelHz;
        const double exposure = std::min(static_cast<double>(s.exposure_x16()) / 16.0, lines) * line_s;
        // Picture rows are scaled to sensor rows before they are timed: row 10 of 540 is row 20 of
        // a 1080-row sensor output.
        const double row = static_cast<double>(r) * s.out_height() / h;
        const double t = static_cast<double>(sim::now()) / sim::kSec + row * line_s;
        return dspm::flicker_factor(hz, depth, t, exposure);
      };
    }
  }
  script_.add_command(
      "scene", "<time> scene light EV  (the scene's light on the sensor from now on, -10 to 10 EV)",
      [](const Script::Args& a, std::string* e) {
        double ev = 0;
        if (a.size() != 2 || a[0] != "light" || !parse_scene_light(a[1], &ev)) {
          *e = "light and an EV from -10 to 10 expected";
          return false;
        }
        return true;
      },
      [this](const Script::Args& a) {
        double ev = 0;
        parse_scene_light(a[1], &ev);
        // The script line turns the light on even when the configuration left it off.
        dsp_->develop().on = true;
        dsp_->develop().ev = ev;
      });
  // A raw capture's gain, exposure and defects, through the same crop and
  // window as the picture.
  dsp_->set_raw_look([this](int w, int h) {
    const soc::Ov2710& s = soc_->idc().sensor();
    dspm::RawLook look;
    // Without a stream or a picture size, the look keeps its default values and lists no defects.
    if (!s.streaming() || w < 1 || h < 1) return look;
    const std::uint64_t g16 = s.gain_x16(), lines = s.frame_lines(), e16 = s.exposure_x16();
    // The same factor as sensor_factor, kept as a fraction of integers: gain 32, exposure 8000 and
    // 1000 lines give 256000 / 256000. An exposure of a full frame or more leaves the gain alone,
    // over 16.
    if (lines == 0 || e16 >= 16 * lines) look.num = g16, look.den = 16;
    else look.num = g16 * e16, look.den = 256 * lines;
    const std::uint32_t a = soc_->vin().peek(0x2c), b = soc_->vin().peek(0x30);
    // Defects are placed on the whole sensor array, so the window's origin is worked out there
    // too: the output area sits centred in the array, and the window's own offset is added.
    const std::int64_t x0 = (SceneView::kArrayW - static_cast<int>(s.out_width())) / 2 + static_cast<int>(a >> 16);
    const std::int64_t y0 = (SceneView::kArrayH - static_cast<int>(s.out_height())) / 2 + static_cast<int>(a & 0xffffu);
    // Both corners belong to the window, hence the + 1: x from 0 to 1919 is 1920 wide. The signed
    // 64-bit result lets reversed corners come out below 1 and be refused.
    const std::int64_t ww = static_cast<std::int64_t>(b >> 16) - (a >> 16) + 1;
    const std::int64_t wh = static_cast<std::int64_t>(b & 0xffffu) - (a & 0xffffu) + 1;
    if (ww < 1 || wh < 1) return look;
    for (const soc::Ov2710::Defect& d : s.defects()) {
      const std::int64_t dx = d.x - x0, dy = d.y - y0;
      if (dx < 0 || dy < 0 || dx >= ww || dy >= wh) continue;
      // Scaled from window to capture size: a defect 960 pixels into a 1920-wide window lands at
      // 480 in a 960-wide capture. The unscaled offsets go along as the last two values.
      look.defects.push_back(
          {static_cast<int>(dx * w / ww), static_cast<int>(dy * h / wh), d.level, static_cast<int>(dx), static_cast<int>(dy)});
    }
    return look;
  });
  // The commands get the address of the pointer, because the chip is chosen only further down. It
  // must be filled in before the script starts.
  NandChip::add_commands(script_, &nand_cmd_target_);
  if (cfg.nand_device) {
    nand_ = cfg.nand_device;
  } else {
    NandGeometry g;
    std::string ignored;
    // An unknown chip name falls back to the default geometry, as a constructor cannot return the
    // error; load_nand looks the name up again and reports it.
    if (!cfg.nand_chip.empty() && !nand_chip_by_id(cfg.nand_chip, &g, &ignored)) g = NandGeometry{};
    nand_ = std::make_shared<NandChip>(g);
  }
  nand_cmd_target_ = nand_.get();
  soc_->fio().attach_nand(nand_.get());
  // The strapping follows the fitted chip: NAND boot (bit 10), 2 KB pages
  // (bit 5), as the bootstrap reads it; bit 15 says an Ethernet port is fitted.
  soc_->rct().set_strapping(soc::Rct::kDefaultStrapping | (nand_->geometry().page_size == 2048 ? 0x20u : 0u) |
                            (cfg.eth.empty() ? 0u : 0x8000u));

  script_.add_command(
      "console", "<time> console \"text\"  (bytes typed at the console)",
      [](const Script::Args& a, std::string* e) {
        if (a.size() != 1) {
          *e = "one argument expected";
          return false;
        }
        return true;
      },
      [this](const Script::Args& a) { world_.console().push_input(a[0]); });
  script_.add_command(
      "gpio", "<time> gpio LINE 0|1  (level driven on GPIO input line 0-95)",
      [](const Script::Args& a, std::string* e) {
        if (a.size() != 2 || (a[1] != "0" && a[1] != "1")) {
          *e = "a line and a level 0 or 1 expected";
          return false;
        }
        char* end = nullptr;
        long line = std::strtol(a[0].c_str(), &end, 10);
        // This check is what lets the action call std::stoi without handling an exception.
        if (a[0].empty() || *end != '\0' || line < 0 || line > 95) {
          *e = "GPIO line 0 to 95 expected";
          return false;
        }
        return true;
      },
      [this](const Script::Args& a) { soc_->set_gpio_input(std::stoi(a[0]), a[1] == "1"); });
  script_.add_command(
      "vout", "<time> vout snap FILE [osd]  (the video output as a PNG image; osd: the OSD alone, over black)",
      [](const Script::Args& a, std::string* e) {
        if (a.size() < 2 || a.size() > 3 || a[0] != "snap" || a[1].empty() || (a.size() == 3 && a[2] != "osd")) {
          *e = "snap, a file name and optionally osd expected";
          return false;
        }
        return true;
      },
      [this](const Script::Args& a) {
        std::string err;
        if (soc::vout_snap_png(soc_->vout(), a[1], &err, a.size() == 3)) return;
        // A script that asks for a picture the output cannot give ends the
        // run as failed, not with a file that looks like one.
        sim::report("vout", "snap %s: %s", a[1].c_str(), err.c_str());
        world_.request_stop(sim::StopReason::Fault, "vout snap " + a[1] + ": " + err);
      });
  script_.add_command(
      "dsp", "<time> dsp signal-lost | hang | error CODE [N] | reference FILE | pictures FILE  (DSP faults: timer "
             "mode by itself, no interrupts until the wake-up, the error word of the next N messages; reference: "
             "every coded unit whole into FILE; pictures: a line per picture the H.264 decoder shows, with the MD5 "
             "of its planes, into FILE)",
      [](const Script::Args& a, std::string* e) {
        auto number = [](const std::string& s) {
          char* end = nullptr;
          std::strtoul(s.c_str(), &end, 0);
          return !s.empty() && *end == '\0';
        };
        if (a.size() == 1 && (a[0] == "signal-lost" || a[0] == "hang")) return true;
        if (a.size() == 2 && (a[0] == "reference" || a[0] == "pictures") && !a[1].empty()) return true;
        if ((a.size() == 2 || a.size() == 3) && a[0] == "error" && number(a[1]) && (a.size() == 2 || number(a[2])))
          return true;
        *e = "signal-lost, hang, error CODE [N], reference FILE or pictures FILE expected";
        return false;
      },
      [this](const Script::Args& a) {
        // The last branch takes whatever is left as an error command, which holds because the
        // check accepts no other word. Without N, one message gets the error word.
        if (a[0] == "signal-lost") dsp_->signal_lost();
        else if (a[0] == "hang") dsp_->hang();
        else if (a[0] == "reference") dsp_->set_reference(a[1]);
        else if (a[0] == "pictures") dsp_->set_pictures(a[1]);
        else dsp_->inject_error(static_cast<std::uint32_t>(std::strtoul(a[1].c_str(), nullptr, 0)),
                                a.size() == 3 ? static_cast<std::uint32_t>(std::strtoul(a[2].c_str(), nullptr, 0)) : 1);
      });
  script_.add_command(
      "dram", "<time> dram fault ADDR  (bit 0 of the DRAM word at ADDR keeps its level: written through the bus with "
              "the other level, the word reads back with bit 0 inverted)",
      [](const Script::Args& a, std::string* e) {
        char* end = nullptr;
        // Parsed in 64 bits so that 0x1c0000000 is refused and not cut down to 0xc0000000. With a
        // wrong argument count end stays null, so the size test must come first in the condition
        // below.
        const unsigned long long v = a.size() == 2 ? std::strtoull(a[1].c_str(), &end, 0) : 0;
        if (a.size() != 2 || a[0] != "fault" || a[1].empty() || *end != '\0' || v < soc::kDramBase ||
            v >= std::uint64_t{soc::kDramBase} + soc::kDramSize) {
          *e = "fault and a DRAM address 0xc0000000-0xc7ffffff expected";
          return false;
        }
        return true;
      },
      [this](const Script::Args& a) {
        soc::dram_fault_add(static_cast<std::uint32_t>(std::strtoull(a[1].c_str(), nullptr, 0)));
      });
  script_.add_command(
      "quit", "<time> quit  (ends the run)",
      [](const Script::Args& a, std::string* e) {
        if (!a.empty()) *e = "no arguments expected";
        return a.empty();
      },
      [this](const Script::Args&) { world_.request_stop(sim::StopReason::ScriptEnd, "quit"); });

  // Only sets the action; start_inputs schedules the first poll, and only when the console is on
  // stdio.
  host_input_.set([this] { poll_host_input(); });
}

// The sound is played up to the present first, while the codec, microphone and speaker that the
// sink calls still exist; then source and sink are removed before those parts go. The parts reset
// here go before soc_, which they were built on. The NAND chip is detached because it may be
// shared with the caller and outlive the board.
Board::~Board() {
  world_.console().flush();
  nand_->flush();
  soc_->i2s().play_to_now();
  soc_->i2s().set_source({});
  soc_->i2s().set_sink({});
  speaker_.reset();
  keypad_.reset();
  outputs_.reset();
  eth_port_.reset();
  accel_.reset();
  codec_.reset();
  gps_.reset();
  cards_.reset();
  dsp_.reset();
  soc_->fio().attach_nand(nullptr);
  soc_.reset();
  if (log_) std::fclose(log_);
  if (trace_ && trace_ != stderr) std::fclose(trace_);
}

// An empty option means nothing was asked for and counts as success, as in load_card and
// load_script.
bool Board::load_hdmi(std::string* error) {
  if (cfg_.hdmi.empty()) return true;
  if (hdmi_sink_->plug(cfg_.hdmi, error)) return true;
  *error = "--hdmi: " + *error;
  return false;
}

// Connects both directions of the sample stream. For recording, the microphone's frame passes
// through the codec's capture side. For playing, the codec gets the microphone sample of the same
// frame number beside the DAC sample, so the sink fetches that as well. The microphone is opened
// even without a speaker file.
bool Board::load_audio(std::string* error) {
  mic_ = Microphone::open(cfg_.mic, error);
  if (mic_ == nullptr) {
    *error = "--mic: " + *error;
    return false;
  }
  soc_->i2s().set_source([this](std::uint64_t frame, std::uint32_t rate, std::int16_t lr[2]) {
    std::int16_t m[2];
    mic_->frame(frame, rate, m);
    for (int c = 0; c < 2; ++c) lr[c] = codec_->capture(c, m[c]);
  });
  if (cfg_.speaker.empty()) return true;
  // The closing write of 0 frames makes a path that cannot be written fail the load, not just give
  // a report during play. A frame is 256 master clocks: 12.288 MHz gives a rate of 48000.
  speaker_ = std::make_unique<Speaker>(cfg_.speaker);
  soc_->i2s().set_sink([this](std::uint64_t first, std::uint32_t rate, const std::int16_t* lr, std::size_t frames) {
    // Left and right alternate, so channel c of frame k is at 2k + c: the right sample of frame 3
    // is element 7.
    std::vector<std::int16_t> out(2 * frames);
    for (std::size_t k = 0; k < frames; ++k) {
      std::int16_t m[2];
      mic_->frame(first + k, rate, m);
      for (std::size_t c = 0; c < 2; ++c) out[2 * k + c] = codec_->play(static_cast<int>(c), lr[2 * k + c], m[c]);
    }
    std::string err;
    if (!speaker_->write(rate, out.data(), frames, &err)) sim::report("speaker", "%s", err.c_str());
  });
  // Keep the file whole up to any moment the run is looked at.
  return speaker_->write(static_cast<std::uint32_t>(soc_->rct().audio_mclk_hz() / 256), nullptr, 0, error);
}

bool Board::load_card(std::string* error) {
  if (cfg_.card.empty()) return true;
  CardKind kind;
  if (!parse_card_kind(cfg_.card_type, &kind)) {
    *error = "unknown card type \"" + cfg_.card_type + "\" (sdhc, sdsc or mmc)";
    return false;
  }
  return cards_->load(cfg_.card, kind, error);
}

bool Board::load_eth(std::string* error) {
  // A capture may be asked for without a port. When it fails, the port is not attached.
  if (!cfg_.eth_pcap.empty() && !eth_port_->capture(cfg_.eth_pcap, error)) return false;
  return cfg_.eth.empty() || eth_port_->attach(cfg_.eth, error);
}

bool Board::load_nand(std::string* error) {
  if (cfg_.nand_device) return true;
  if (!cfg_.nand_chip.empty()) {
    // The geometry is thrown away: the constructor has already built the chip, and this lookup is
    // only for its error message.
    NandGeometry g;
    if (!nand_chip_by_id(cfg_.nand_chip, &g, error)) return false;
  }
  if (cfg_.nand.empty()) return true;
  return nand_->attach_file(cfg_.nand, error);
}

bool Board::load_script(std::string* error) {
  if (cfg_.script.empty()) return true;
  return script_.load_file(cfg_.script, error);
}

// Lays out the tag list that the firmware gets the address of. Every tag starts with a size in
// words, which counts the two header words, and an identifier: the core tag's 5 words are those
// two and three values.
std::uint32_t Board::write_boot_tags(const std::string& cmdline) {
  std::uint32_t a = kBootTagsAddr;
  // ATAG_CORE: flags, page size, root device.
  write_word(a, 5);
  write_word(a + 4, ATAG_CORE);
  write_word(a + 8, 1);
  write_word(a + 12, 4096);
  write_word(a + 16, 0);
  a += 5 * 4;
  // ATAG_MEM: size, start.
  write_word(a, 4);
  write_word(a + 4, ATAG_MEM);
  write_word(a + 8, soc::kDramSize);
  write_word(a + 12, soc::kDramBase);
  a += 4 * 4;
  // ATAG_CMDLINE: the boot loader writes the text length plus 3 as the size.
  auto len = static_cast<std::uint32_t>(cmdline.size());
  write_word(a, len + 3);
  write_word(a + 4, ATAG_CMDLINE);
  auto* text = static_cast<char*>(dram_span(a + 8, len + 1));
  std::memcpy(text, cmdline.data(), len);
  text[len] = '\0';
  // The text and its terminator are rounded up to whole words: 10 characters take 12 bytes, so the
  // end tag starts 20 bytes after this one.
  a += 8 + ((len + 1 + 3) & ~3u);
  write_word(a, 0);
  write_word(a + 4, ATAG_NONE);
  return kBootTagsAddr;
}

sim::Time Board::input_poll() const {
  // A faster console needs its input looked at more often: a speed-up of 10 turns 10 ms into 1 ms.
  // The max keeps a speed-up of 0 from dividing by zero.
  return (cfg_.realtime ? kLiveInputPoll : kInputPoll) / std::max(1u, cfg_.console_speedup);
}

// Runs as an event on the simulation's side and schedules itself again each time. At end of input,
// the bytes still queued are passed on first, and then the polling stops.
void Board::poll_host_input() {
  {
    std::lock_guard<std::mutex> lock(g_in_mu);
    if (!g_in.empty()) {
      std::string bytes(g_in.begin(), g_in.end());
      g_in.clear();
      world_.console().push_input(bytes);
    }
    if (g_in_eof && g_in.empty()) return;  // nothing more will come
  }
  host_input_.schedule_in(input_poll());
}

void Board::start_inputs() {
  // Without a time limit, a script's run ends with its last line.
  bool end_with_script = cfg_.until == sim::kForever && !cfg_.script.empty() && !script_.empty();
  // With a USB host attached the run ends with the later of the two.
  script_.start([this, end_with_script] {
    // Together with the USB host's callback below, this makes the later of the two end the run:
    // each looks at whether the other is still going, so the flag must be set even when nothing is
    // stopped here.
    script_done_ = true;
    if (end_with_script && !(usb_host_ && usb_host_->attached()))
      world_.request_stop(sim::StopReason::ScriptEnd, "end of script");
  });
  if (!cfg_.usb_host.empty()) {
    usb_host_ = std::make_unique<UsbHostLink>(*usb_port_, cfg_.usb_host);
    std::string err;
    bool script_ends = cfg_.until == sim::kForever && !cfg_.script.empty() && !script_.empty();
    bool ok = usb_host_->start(
        [this, script_ends](int status) {
          std::string what = "the usb host exited with status " + std::to_string(status);
          // A failing host program is reported even when a time limit or a running script keeps
          // the run going.
          if (status != 0) sim::report("board", "%s", what.c_str());
          if (cfg_.until == sim::kForever && (!script_ends || script_done_))
            world_.request_stop(sim::StopReason::ScriptEnd, what);
        },
        &err);
    if (!ok) sim::report("board", "%s", err.c_str());
  }
  if (cfg_.realtime) soc_->uart().set_idle_poll(kLiveInputPoll);
  if (cfg_.console_stdio) {
    start_stdin_reader();
    host_input_.schedule_in(input_poll());
  }
  world_.set_realtime(cfg_.realtime);
}

sim::StopReason Board::boot(ResetEntry entry) {
  start_inputs();
  std::uint32_t tags = write_boot_tags(cfg_.bootopt);
  // The boot loader's console leaves the UART at 115200 baud, 8N1, on the
  // 13.5 MHz UART clock.
  writel(soc::Rct::kBase + 0x38, 2);
  soc_->uart().preset(7, 0x03);
  if (!cfg_.handover.empty()) {
    std::string err;
    if (!write_handover(cfg_.handover, 0, kMachineType, tags, &err)) sim::report("board", "%s", err.c_str());
  }
  // The machine type and the tag address are the values the handover file records as r1 and r2.
  // Control reaches the next line only if the firmware returns.
  entry(kMachineType, tags);
  return finish_run(sim::StopReason::Halted, "the firmware returned from its reset entry");
}

// Every way of running ends here. The UART's remaining output is flushed before the console, so
// that the console's flush includes it.
sim::StopReason Board::finish_run(sim::StopReason why, const char* detail) {
  if (usb_host_) usb_host_->stop();
  soc_->uart().flush_output();
  world_.console().flush();
  // A reason already given, such as a script's quit or a signal, is kept; why applies only when
  // the program ended by itself.
  if (!world_.stop_requested()) world_.request_stop(why, detail);
  nand_->flush();
  std::fflush(stdout);
  return world_.stop_reason();
}

sim::StopReason Board::run_bare(const std::function<void()>& program) {
  start_inputs();
  {
    // The inner block ends the bare CPU's life before finish_run is called.
    soc::BareCpu cpu;
    program();
  }
  return finish_run(sim::StopReason::PowerOff, "program terminated at its breakpoint");
}

// Runs bare programs that may hand over to firmware. They answer true once they have filled in the
// handover registers; otherwise, or when a stop was requested meanwhile, the firmware is not
// entered. The bare CPU is gone before the entry is called. r0 goes only to the handover file, as
// the entry takes just r1 and r2.
sim::StopReason Board::run_chain(const std::function<bool(Handover*)>& programs, ResetEntry entry) {
  start_inputs();
  Handover h{};
  bool handed;
  {
    soc::BareCpu cpu;
    handed = programs(&h);
  }
  if (!handed || world_.stop_requested())
    return finish_run(sim::StopReason::PowerOff, "program terminated at its breakpoint");
  if (!cfg_.handover.empty()) {
    std::string err;
    if (!write_handover(cfg_.handover, h.r0, h.r1, h.r2, &err)) sim::report("board", "%s", err.c_str());
  }
  entry(h.r1, h.r2);
  return finish_run(sim::StopReason::Halted, "the firmware returned from its reset entry");
}

namespace {
bool write_file(const std::string& path, const void* data, std::size_t n, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(data, 1, n, f) == n;
  // Buffered data may reach the disk only at the close, so a full disk can show up here first. The
  // file is closed after a short write, too.
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (!ok) *error = "cannot write " + path + ": " + std::strerror(errno);
  return ok;
}
}  // namespace

bool write_dram(const std::string& path, std::uint32_t addr, std::uint32_t len, std::string* error) {
  // Added in 64 bits, because 0xfffffff0 + 0x20 would wrap round to 0x10 in 32 and pass as inside
  // DRAM.
  if (addr < soc::kDramBase || std::uint64_t{addr} + len > std::uint64_t{soc::kDramBase} + soc::kDramSize) {
    *error = "dump range leaves DRAM (0xc0000000-0xc7ffffff)";
    return false;
  }
  return write_file(path, dram_span(addr, len), len, error);
}

bool parse_rtc_seconds(const std::string& text, std::int64_t* out, std::string* error) {
  // The counter register's bit 31 is the alarm-armed flag: 31 bits of seconds.
  constexpr std::int64_t kMax = 0x7fffffffLL;
  std::int64_t secs = 0;
  if (text == "host") {
    secs = static_cast<std::int64_t>(std::time(nullptr));
  } else {
    // Digits only (strtoll would take a sign or spaces); more than 10 digits
    // is past the range whatever they are.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      if (error) *error = "seconds since 1970 or host";
      return false;
    }
    // Ten digits fit easily in 64 bits, so 2147483648 is parsed and then refused by the range
    // test. Longer texts are given a value just past the limit, which sends them to the same
    // error; leading zeros count as digits.
    secs = text.size() > 10 ? kMax + 1 : std::strtoll(text.c_str(), nullptr, 10);
  }
  if (secs < 0 || secs > kMax) {
    if (error) *error = "past the real-time counter's range 0-2147483647 (up to 2038-01-19 03:14:07 UTC; its bit 31 is the alarm flag)";
    return false;
  }
  *out = secs;
  return true;
}

// Writes r0, r1 and r2, low byte first, and then 8192 bytes of memory from r2. The file always has
// 8204 bytes: what lies outside DRAM stays zero. With r2 at 0xc7fff000, 4096 bytes are copied and
// 4096 are zeros.
bool write_handover(const std::string& path, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2, std::string* error) {
  constexpr std::uint32_t kBytes = 8192;
  std::vector<std::uint8_t> v(12 + kBytes, 0);
  const std::uint32_t regs[3] = {r0, r1, r2};
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 4; ++b) v[static_cast<std::size_t>(i * 4 + b)] = static_cast<std::uint8_t>(regs[i] >> (8 * b));
  std::uint64_t end = std::uint64_t{soc::kDramBase} + soc::kDramSize;
  std::uint32_t n = r2 >= soc::kDramBase && r2 < end ? static_cast<std::uint32_t>(std::min<std::uint64_t>(kBytes, end - r2)) : 0;
  if (n > 0) std::memcpy(v.data() + 12, dram_span(r2, n), n);
  return write_file(path, v.data(), v.size(), error);
}

// Ends that a run may be meant to have give 0, the others a code of their own. A signal follows
// the shell's rule of 128 plus its number, so SIGINT gives 130; without a known number SIGTERM
// stands in, giving 143.
int exit_status(sim::StopReason why, int signo) {
  switch (why) {
    case sim::StopReason::None:
    case sim::StopReason::Until:
    case sim::StopReason::PowerOff:
    case sim::StopReason::ScriptEnd:
    case sim::StopReason::Idle: return 0;
    case sim::StopReason::Halted: return 3;
    case sim::StopReason::Reset: return 4;
    case sim::StopReason::Fault: return 5;
    case sim::StopReason::Signal: return 128 + (signo > 0 ? signo : SIGTERM);
  }
  // Reached only by a value outside the cases above, which counts as a fault.
  return 5;
}

}  // namespace board
