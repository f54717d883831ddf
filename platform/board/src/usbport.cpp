/*
 * Plays the host side of a USB bus against the device controller model, one request at a time.
 * submit() stores the request and schedules step(); each step carries out one transaction, then
 * schedules the next or ends the request. finish() fills in the result and calls the caller's
 * callback. Steps are spaced by the time the packets would take on the bus. Reset, suspend and
 * resume run on an event of their own, while run() and run_reset() advance the simulation
 * themselves until the callback comes.
 */
#include "board/usbport.h"

#include <algorithm>
#include <span>
#include <utility>

namespace board {

namespace {
// Token, handshake, sync, end-of-packet and turnaround gaps of one
// transaction, in bit times.
constexpr std::uint64_t kHsOverheadBits = 200;
constexpr std::uint64_t kFsOverheadBits = 70;
// Misses in a row before a request fails. An acknowledged packet clears the count; a NAK leaves it
// alone.
constexpr int kMaxMisses = 3;
// An isochronous poll comes this long after its start of frame.
constexpr sim::Time kIsoPollDelay = 5 * sim::kUs;
using Answer = soc::Udc::Answer;
}  // namespace

UsbHostPort::UsbHostPort(soc::Udc& udc) : udc_(udc) {
  ev_.set([this] { step(); });
  // Success is reported from this event, once the last packet's time has passed.
  done_ev_.set([this] { finish(Status::Ok); });
}

UsbHostPort::~UsbHostPort() = default;

const char* UsbHostPort::status_name(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::Stall: return "stall";
    case Status::Timeout: return "timeout";
    case Status::Babble: return "babble";
    case Status::NoDevice: return "no-device";
    case Status::Error: return "error";
  }
  return "?";
}

void UsbHostPort::set_vbus(bool on) { udc_.set_vbus(on); }

void UsbHostPort::add_script_commands(Script& script) {
  script.add_command(
      "usb", "<time> usb charger | unplug  (the USB cable: VBUS from a charger, or out)",
      [](const Script::Args& a, std::string* err) {
        if (a.size() == 1 && (a[0] == "charger" || a[0] == "unplug")) return true;
        *err = "usb: expected charger or unplug";
        return false;
      },
      [this](const Script::Args& a) { set_vbus(a[0] == "charger"); });
}

// In nanoseconds, multiplied before dividing to keep the fraction. 512 bytes at high speed take
// (4096 + 200) * 25 / 12 = 8950; 64 bytes at full speed take (512 + 70) * 250 / 3 = 48500.
sim::Time UsbHostPort::cost(std::size_t payload) const {
  if (udc_.high_speed()) return (8 * payload + kHsOverheadBits) * 25 / 12;  // 480 Mb/s
  return (8 * payload + kFsOverheadBits) * 250 / 3;                          // 12 Mb/s
}

sim::Time UsbHostPort::retry_at() const {
  return sim::now() + (udc_.high_speed() ? soc::Udc::kMicroframe : soc::Udc::kFrame);
}

void UsbHostPort::reset(bool full, std::function<void()> done) {
  udc_.reset_begin();
  // A bus reset puts the device's endpoints back to DATA0, so the host's side must follow.
  toggles_.fill(0);
  // Reset, suspend and resume share bus_ev_, and each puts its own handler there, so one must be
  // over before the next begins.
  bus_ev_.set([this, full, done = std::move(done)] {
    udc_.reset_end(!full);
    if (done) done();
  });
  bus_ev_.schedule_in(kResetTime);
}

void UsbHostPort::suspend(std::function<void()> done) {
  bus_ev_.set([this, done = std::move(done)] {
    udc_.suspend();
    if (done) done();
  });
  bus_ev_.schedule_in(kSuspendTime);
}

void UsbHostPort::resume(std::function<void()> done) {
  bus_ev_.set([this, done = std::move(done)] {
    udc_.resume();
    if (done) done();
  });
  bus_ev_.schedule_in(kResumeTime);
}

void UsbHostPort::submit(Request req, Done done) {
  // A second request is refused with Error before submit() returns; the running one is untouched.
  if (busy_) {
    Result r;
    r.status = Status::Error;
    r.started = r.ended = sim::now();
    if (done) done(r);
    return;
  }
  busy_ = true;
  req_ = std::move(req);
  done_ = std::move(done);
  res_ = Result{};
  res_.started = sim::now();
  offset_ = 0;
  misses_ = 0;
  ctl_toggle_ = 0;
  stage_ = Stage::Setup;
  // Checked just when the device answers NAK, so a transfer that keeps moving may run past it.
  deadline_ = sim::now() + req_.timeout;
  if (req_.max_packet == 0) req_.max_packet = 64;
  if (req_.kind == Kind::IsoIn) {
    iso_polls_ = 0;
    if (req_.interval == 0) req_.interval = 1;
    const sim::Time at = udc_.next_frame_start();
    if (at == sim::kForever) {
      // With no frame to wait for, step() runs at once and reports a missing device.
      ev_.schedule_at(sim::now());
      return;
    }
    ev_.schedule_at(at + kIsoPollDelay);
    return;
  }
  ev_.schedule_at(sim::now());
}

void UsbHostPort::iso_step() {
  const std::uint32_t field = udc_.read(0x408, 4) >> 18;
  // At full speed the low three bits are dropped, so the interval counts whole frames there: field
  // 80 is frame 10. first_frame keeps the undivided field.
  const std::uint32_t frame = udc_.high_speed() ? field : field >> 3;
  if (frame % req_.interval == 0) {
    soc::Udc::InPacket p = udc_.iso_in(req_.addr, req_.ep, req_.max_packet);
    IsoPacket k;
    // An isochronous packet isn't retried: a failure is noted in its own entry and polling goes
    // on.
    k.status = p.answer == Answer::Ack ? Status::Ok : p.answer == Answer::Babble ? Status::Babble : Status::Error;
    if (k.status == Status::Ok) {
      k.data = std::move(p.data);
      offset_ += static_cast<std::uint32_t>(k.data.size());
      res_.data.insert(res_.data.end(), k.data.begin(), k.data.end());
    }
    if (res_.packets.empty()) res_.first_frame = field;
    res_.packets.push_back(std::move(k));
  }
  // Counts frames passed, not packets: 8 frames at interval 4 give 2 packets. The request ends
  // with Ok even if packets failed, so callers must look at each one.
  if (++iso_polls_ >= req_.frames) {
    finish(Status::Ok);
    return;
  }
  const sim::Time at = udc_.next_frame_start();
  if (at == sim::kForever) {
    finish(Status::NoDevice);
    return;
  }
  next_in(at + kIsoPollDelay);
}

void UsbHostPort::finish(Status s) {
  res_.status = s;
  res_.actual = offset_;
  res_.ended = sim::now();
  // The port is freed and the callback moved out before the call, so the callback may submit
  // again. It gets a reference to res_, which that submit() clears, so it must take what it needs
  // first.
  busy_ = false;
  if (s == Status::Ok && req_.kind == Kind::Control) after_control();
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(res_);
}

// Keeps the host's toggles in step with the device. Set configuration and set interface clear all
// of them but endpoint 0's; clearing a halt resets one, so index 0x81 means endpoint 1, IN.
void UsbHostPort::after_control() {
  const auto& s = req_.setup;
  const int value = s[2] | s[3] << 8;
  const int index = s[4] | s[5] << 8;
  if ((s[0] == 0x00 && s[1] == 9) || (s[0] == 0x01 && s[1] == 11)) {
    for (int ep = 1; ep < 16; ++ep) toggle(ep, true) = toggle(ep, false) = 0;
  } else if (s[0] == 0x02 && s[1] == 1 && value == 0) {
    toggle(index & 15, (index & 0x80) != 0) = 0;
  }
}

// Each path must either schedule one more event or finish the request, and then return; otherwise
// the request would hang or end twice.
void UsbHostPort::step() {
  if (!connected()) {
    finish(Status::NoDevice);
    return;
  }
  const std::uint32_t mps = req_.max_packet;
  const auto miss = [this](sim::Time spent) {
    if (++misses_ >= kMaxMisses) {
      finish(Status::Error);
      return;
    }
    next_in(sim::now() + spent);
  };
  const auto nak = [this] {
    const sim::Time at = retry_at();
    // Gives up now if the next try would fall after the deadline.
    if (at > deadline_) {
      finish(Status::Timeout);
      return;
    }
    next_in(at);
  };
  const auto in_stage = [&](int ep, std::uint32_t want, int& tog, auto on_end) {
    // Asks for no more than is still wanted: with 64-byte packets and 100 bytes wanted, the second
    // asks for 36. The inner min keeps the subtraction from going below zero.
    const std::uint32_t max = std::min(mps, want - std::min(offset_, want));
    soc::Udc::InPacket p = udc_.in(req_.addr, ep, max);
    const sim::Time spent = cost(p.data.size());
    switch (p.answer) {
      case Answer::Nak: nak(); return;
      case Answer::Stall: finish(Status::Stall); return;
      case Answer::Babble: finish(Status::Babble); return;
      case Answer::None: miss(spent); return;
      case Answer::Ack: break;
    }
    misses_ = 0;
    // The data is dropped and the toggle kept, so the next new packet still matches.
    if (p.pid != tog) {  // a repeat of a packet already taken
      next_in(sim::now() + spent);
      return;
    }
    tog ^= 1;
    res_.data.insert(res_.data.end(), p.data.begin(), p.data.end());
    offset_ += static_cast<std::uint32_t>(p.data.size());
    // A short packet ends the transfer even if more was wanted.
    if (p.data.size() < mps || offset_ >= want) {
      on_end(spent);
      return;
    }
    next_in(sim::now() + spent);
  };
  const auto out_stage = [&](int ep, int& tog, bool zero, auto on_end) {
    const auto size = static_cast<std::uint32_t>(req_.out.size());
    const std::uint32_t chunk = std::min(mps, size - offset_);
    std::span<const std::uint8_t> data(req_.out.data() + offset_, chunk);
    const Answer a = udc_.out(req_.addr, ep, tog, data);
    const sim::Time spent = cost(chunk);
    switch (a) {
      case Answer::Nak: nak(); return;
      case Answer::Stall: finish(Status::Stall); return;
      case Answer::Babble:
      case Answer::None: miss(spent); return;
      case Answer::Ack: break;
    }
    misses_ = 0;
    tog ^= 1;
    offset_ += chunk;
    // With 128 bytes in 64-byte packets the second one ends the transfer, unless zero is set: then
    // an empty third packet does. Empty data still sends one packet.
    if (chunk < mps || (offset_ == size && !zero)) {
      on_end(spent);
      return;
    }
    next_in(sim::now() + spent);
  };
  const auto done_after = [this](sim::Time spent) { done_ev_.schedule_at(sim::now() + spent); };

  switch (req_.kind) {
    case Kind::IsoIn:
      iso_step();
      return;
    case Kind::BulkIn:
    case Kind::IntIn:
      // These toggles are held by the port, not the request, so the next transfer on the endpoint
      // carries on from them.
      in_stage(req_.ep, req_.length, toggle(req_.ep, true), done_after);
      return;
    case Kind::BulkOut:
    case Kind::IntOut:
      out_stage(req_.ep, toggle(req_.ep, false), req_.zero, done_after);
      return;
    case Kind::Control: break;
  }
  const std::uint32_t wlength = static_cast<std::uint32_t>(req_.setup[6] | req_.setup[7] << 8);
  switch (stage_) {
    case Stage::Setup: {
      const Answer a = udc_.setup(req_.addr, 0, req_.setup);
      const sim::Time spent = cost(8);
      if (a == Answer::None || a == Answer::Babble) {
        miss(spent);
        return;
      }
      // A setup packet has to be acknowledged, so NAK and STALL are errors here and aren't
      // retried.
      if (a != Answer::Ack) {
        finish(Status::Error);
        return;
      }
      misses_ = 0;
      // The data stage starts with DATA1.
      ctl_toggle_ = 1;
      offset_ = 0;
      if (wlength == 0) stage_ = Stage::StatusIn;
      else stage_ = (req_.setup[0] & 0x80) != 0 ? Stage::DataIn : Stage::DataOut;
      // Cuts the data or pads it with zeros, so the device gets exactly the length announced in
      // the setup packet.
      if (stage_ == Stage::DataOut) req_.out.resize(wlength);
      next_in(sim::now() + spent);
      return;
    }
    case Stage::DataIn:
      in_stage(0, wlength, ctl_toggle_, [this](sim::Time spent) {
        stage_ = Stage::StatusOut;
        next_in(sim::now() + spent);
      });
      return;
    case Stage::DataOut:
      out_stage(0, ctl_toggle_, false, [this](sim::Time spent) {
        stage_ = Stage::StatusIn;
        next_in(sim::now() + spent);
      });
      return;
    case Stage::StatusIn: {
      soc::Udc::InPacket p = udc_.in(req_.addr, 0, 0);
      const sim::Time spent = cost(p.data.size());
      switch (p.answer) {
        case Answer::Nak: nak(); return;
        case Answer::Stall: finish(Status::Stall); return;
        case Answer::Babble: finish(Status::Babble); return;
        case Answer::None: miss(spent); return;
        case Answer::Ack: done_after(spent); return;
      }
      return;
    }
    case Stage::StatusOut: {
      // The status packet is empty and uses DATA1 whatever the data stage left in ctl_toggle_.
      const Answer a = udc_.out(req_.addr, 0, 1, {});
      const sim::Time spent = cost(0);
      switch (a) {
        case Answer::Nak: nak(); return;
        case Answer::Stall: finish(Status::Stall); return;
        case Answer::Babble:
        case Answer::None: miss(spent); return;
        case Answer::Ack: done_after(spent); return;
      }
      return;
    }
  }
}

// Goes from event to event, so the clock stops at the one that sets done. It may also return with
// done still false, when no events are left or a stop was asked for.
void UsbHostPort::run_clock(const bool& done) {
  sim::World& w = sim::world();
  while (!done && w.next_event_time() != sim::kForever && !w.stop_requested()) w.advance_to(w.next_event_time());
}

UsbHostPort::Result UsbHostPort::run(Request req) {
  bool done = false;
  Result out;
  submit(std::move(req), [&](const Result& r) {
    out = r;
    done = true;
  });
  run_clock(done);
  if (!done) {
    // The callback refers to locals of this call, so the pending events must be cancelled before
    // returning.
    busy_ = false;
    ev_.cancel();
    done_ev_.cancel();
    out.status = Status::Error;
  }
  return out;
}

void UsbHostPort::run_reset(bool full) {
  bool done = false;
  reset(full, [&] { done = true; });
  run_clock(done);
}

}  // namespace board
