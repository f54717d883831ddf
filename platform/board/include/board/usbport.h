// The board's USB port: VBUS and a host controller that runs a host's
// transfers against the device controller model, transaction by
// transaction as a USB 2.0 host does.
//
// A transfer is cut into packets of the endpoint's maximum packet size: IN
// ends at a short packet (a 0-byte one included) or when the asked length
// has come; OUT ends with a short packet, a 0-byte packet for an empty
// transfer, and one after a multiple of the packet size when asked. A NAK is
// tried again at the next microframe (frame at full speed) until the
// request's time-out; a STALL ends the transfer; a device that does not
// answer three times ends it with an error; an IN packet longer than the
// host can take is babble and ends it. The host keeps the data toggle of
// every endpoint: it resets them at a bus reset and after a successful
// SET_CONFIGURATION or SET_INTERFACE, and the one of an endpoint after a
// successful CLEAR_FEATURE(ENDPOINT_HALT). IN data with the wrong toggle is
// taken and dropped (the device repeated a packet).
//
// Each transaction costs its bus time on the virtual clock: token, data,
// handshake and gaps at 480 Mb/s or 12 Mb/s. A bus reset drives SE0 for
// 10 ms; suspend takes effect after 3 ms of idle bus, resume after 20 ms of
// resume signalling.
//
// Isochronous IN runs on the bus's clock instead: for `frames`
// (micro)frames the host polls the endpoint once in each one that is a
// multiple of `interval`, just after its start of frame, and keeps every
// packet as it came (a 0-byte one included); nothing is retried.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/script.h"
#include "sim/sim.h"
#include "soc/udc.h"

namespace board {

class UsbHostPort {
 public:
  enum class Kind { Control, BulkIn, BulkOut, IntIn, IntOut, IsoIn };
  enum class Status { Ok, Stall, Timeout, Babble, NoDevice, Error };

  struct Request {
    Kind kind = Kind::Control;
    int addr = 0;
    int ep = 0;  // endpoint number without the direction bit
    std::array<std::uint8_t, 8> setup{};
    std::vector<std::uint8_t> out;  // OUT data (control OUT: the data stage)
    std::uint32_t length = 0;       // IN bytes asked (control: wLength is used)
    std::uint32_t max_packet = 64;
    bool zero = false;              // OUT: a 0-byte packet after a multiple of max_packet
    sim::Time timeout = 5 * sim::kSec;
    std::uint32_t frames = 0;    // IsoIn: (micro)frames of bus time
    std::uint32_t interval = 1;  // IsoIn: poll every this many of them
  };
  struct IsoPacket {
    Status status = Status::Ok;  // Babble or Error: nothing usable came
    std::vector<std::uint8_t> data;
  };
  struct Result {
    Status status = Status::Error;
    std::vector<std::uint8_t> data;  // IN data
    std::uint32_t actual = 0;        // bytes moved
    sim::Time started = 0, ended = 0;
    // IsoIn: one entry per poll, and the frame field of the first one.
    std::vector<IsoPacket> packets;
    std::uint32_t first_frame = 0;
  };
  using Done = std::function<void(const Result&)>;

  static constexpr sim::Time kResetTime = 10 * sim::kMs;
  static constexpr sim::Time kSuspendTime = 3 * sim::kMs;
  static constexpr sim::Time kResumeTime = 20 * sim::kMs;

  explicit UsbHostPort(soc::Udc& udc);
  ~UsbHostPort();
  UsbHostPort(const UsbHostPort&) = delete;
  UsbHostPort& operator=(const UsbHostPort&) = delete;

  void set_vbus(bool on);
  bool vbus() const { return udc_.vbus(); }
  // A device is on the port: VBUS and its pull-up.
  bool connected() const { return udc_.attached(); }
  bool high_speed() const { return udc_.high_speed(); }

  // Bus reset; a full-speed host (full) does no high-speed handshake.
  void reset(bool full, std::function<void()> done);
  void suspend(std::function<void()> done);
  void resume(std::function<void()> done);
  // One request at a time: a second one while busy ends with Error.
  void submit(Request req, Done done);
  bool busy() const { return busy_; }

  // Without a kernel (tests): submit or reset and run the clock until done.
  Result run(Request req);
  void run_reset(bool full);

  static const char* status_name(Status s);

  // Script commands: "usb charger" (VBUS from a charger: no host on the
  // lines), "usb unplug" (the cable out).
  void add_script_commands(Script& script);

 private:
  void step();
  void iso_step();
  void finish(Status s);
  void next_in(sim::Time at) { ev_.schedule_at(at); }
  sim::Time cost(std::size_t payload) const;
  sim::Time retry_at() const;
  int& toggle(int ep, bool in) { return toggles_[static_cast<std::size_t>(ep & 15) + (in ? 16u : 0u)]; }
  void after_control();
  void run_clock(const bool& done);

  enum class Stage { Setup, DataIn, DataOut, StatusIn, StatusOut };

  soc::Udc& udc_;
  sim::Event ev_;
  sim::Event done_ev_;
  sim::Event bus_ev_;
  bool busy_ = false;
  Request req_;
  Result res_;
  Done done_;
  Stage stage_ = Stage::Setup;
  std::uint32_t offset_ = 0;
  int ctl_toggle_ = 0;
  int misses_ = 0;
  std::uint32_t iso_polls_ = 0;
  bool zlp_sent_ = false;
  sim::Time deadline_ = 0;
  std::array<int, 32> toggles_{};
};

}  // namespace board
