// A host on the board's USB port for tests running inside the firmware: one
// request at a time, the firmware's tasks running while it is on the bus.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "board/usbport.h"
#include "fw_harness.h"

namespace usbhost {

using Port = board::UsbHostPort;

inline Port& port() { return fwh::board().usb_port(); }

inline Port::Result run(Port::Request req) {
  Port::Result res;
  bool done = false;
  port().submit(std::move(req), [&](const Port::Result& r) {
    res = r;
    done = true;
  });
  while (!done) dly_tsk(1);
  return res;
}

inline void bus_reset(bool full = false) {
  bool done = false;
  port().reset(full, [&] { done = true; });
  while (!done) dly_tsk(1);
  dly_tsk(5);
}

inline std::array<std::uint8_t, 8> setup(std::uint8_t type, std::uint8_t req, std::uint16_t value,
                                         std::uint16_t index, std::uint16_t length) {
  return {type, req, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
}

inline Port::Result control(int addr, std::array<std::uint8_t, 8> s, std::vector<std::uint8_t> out = {}) {
  Port::Request r;
  r.kind = Port::Kind::Control;
  r.addr = addr;
  r.setup = s;
  r.out = std::move(out);
  r.timeout = 500 * sim::kMs;
  return run(std::move(r));
}

// A bulk transfer on endpoint ep of the device at addr.
inline Port::Result bulk(int addr, int ep, bool in, std::vector<std::uint8_t> out, std::uint32_t length,
                         sim::Time timeout = 5 * sim::kSec) {
  Port::Request r;
  r.kind = in ? Port::Kind::BulkIn : Port::Kind::BulkOut;
  r.addr = addr;
  r.ep = ep;
  r.out = std::move(out);
  r.length = length;
  r.max_packet = port().high_speed() ? 512 : 64;
  r.timeout = timeout;
  return run(std::move(r));
}

// Isochronous IN polls of endpoint ep for `frames` (micro)frames, one in
// each `interval`.
inline Port::Result iso_in(int addr, int ep, std::uint32_t frames, std::uint32_t max_packet,
                           std::uint32_t interval = 1) {
  Port::Request r;
  r.kind = Port::Kind::IsoIn;
  r.addr = addr;
  r.ep = ep;
  r.frames = frames;
  r.interval = interval;
  r.max_packet = max_packet;
  return run(std::move(r));
}

// A boot for the host tests: no applications, until the given virtual time.
inline fwh::Options boot_options(sim::Time until = 120 * sim::kSec) {
  fwh::Options o;
  o.bootopt = "app=disable";
  o.until = until;
  return o;
}

// VBUS on, a bus reset, SET_ADDRESS addr; and configuration 1 unless
// configure is false. false when the device did not take them.
inline bool enumerate(int addr, bool configure = true) {
  port().set_vbus(true);
  bus_reset();
  if (control(0, setup(0x00, 5, static_cast<std::uint16_t>(addr), 0, 0)).status != Port::Status::Ok) return false;
  return !configure || control(addr, setup(0x00, 9, 1, 0, 0)).status == Port::Status::Ok;
}

}  // namespace usbhost
