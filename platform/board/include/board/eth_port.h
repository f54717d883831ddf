// The board's Ethernet port: the wire from the SoC's MAC to a peer on the
// host. `camera --eth slirp:DIR` puts libslirp there in restricted mode (no
// frame leaves the process): its host 10.0.2.2 answers ARP and ping, and its
// TFTP server (port 69 of 10.0.2.2) serves the files of DIR. The peer's clock
// is the virtual clock, so runs repeat frame for frame.
//
// Frames to the camera take their wire time at 100 Mbit/s, one after the
// other. `--eth-pcap FILE` writes every frame both ways as the camera's port
// sees them (Ethernet link type, virtual time stamps): what the camera sends,
// and what reaches it.
//
// Script commands:
//   eth link up|down         the cable's link (the PHY's status)
//   eth inject FILE.pcap     the capture's frames, in order, to the camera
//   eth drop in|out N [SKIP] after SKIP more frames that way, the next N are
//                            lost on the wire (in: to the camera)
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board/script.h"
#include "sim/sim.h"
#include "soc/eth.h"

namespace board {

// Reads the frames of a pcap file of Ethernet link type; false with a
// message.
bool read_eth_pcap(const std::string& path, std::vector<std::vector<std::uint8_t>>* frames, std::string* error);

class EthPort {
 public:
  EthPort(soc::Eth& eth, Script& script);
  ~EthPort();
  EthPort(const EthPort&) = delete;
  EthPort& operator=(const EthPort&) = delete;

  // "slirp:DIR": the peer serving DIR, the link up. False with a message.
  bool attach(const std::string& spec, std::string* error);
  // Every frame both ways into path. False with a message.
  bool capture(const std::string& path, std::string* error);

  std::uint64_t frames_to_camera() const { return delivered_; }
  std::uint64_t frames_from_camera() const { return sent_; }

  // The peer's side (slirp's callbacks): a frame for the camera.
  void to_camera(std::span<const std::uint8_t> frame);

 private:
  struct Slirp;
  struct Loss {
    std::uint64_t skip = 0, drop = 0;
    // True when this frame is lost.
    bool take();
  };
  void from_camera(std::span<const std::uint8_t> frame);
  void deliver();
  void schedule_next();
  void record(std::span<const std::uint8_t> frame);

  soc::Eth& eth_;
  std::unique_ptr<Slirp> slirp_;
  std::FILE* pcap_ = nullptr;
  std::deque<std::vector<std::uint8_t>> queue_;
  sim::Event deliver_ev_;
  Loss lose_in_, lose_out_;
  std::uint64_t delivered_ = 0, sent_ = 0;
};

}  // namespace board
