// Model of the HDMI transmitter at 0x6000b000 (offsets 0x000-0x014 and
// 0x100-0xfff; 0x018-0x0ff stay the host port's) and of what a plugged
// sink sees of it.
//
// Registers are a file of words except: 0x004 interrupt status (bits 3-5
// set by the CEC controller, cleared by writing the word back with them
// clear); 0x00c clock enable (bit 0 reads back as written, unless the fault
// point "hdmi.clock" holds it 0); 0x014 status (read only: bit 1 hot plug,
// bit 13 receiver sense, from the sink). Interrupt line 26 is high while an
// enabled status bit (0x000) is set or a hot-plug change has not been
// acknowledged by a write of 0x004.
//
// CEC controller: 0x500 control (bit 30 starts a frame of bits 26-29 + 1
// bytes from the transmit words 0x524-0x530, most significant byte first;
// bits 22-25 hold a received frame's length - 1), 0x504 status (bits 0-1
// set while the line is free), 0x544 the own logical address. A frame takes
// CEC bit time on the bus (4.5 ms start, 24 ms a byte); a directed frame is
// acknowledged by the TV (address 0) and the occupied addresses, else ends
// with error bit 4; broadcast frames end with done bit 5. A peer's frame to
// the own address or broadcast fills the receive words 0x534-0x540 and sets
// status bit 3.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "sim/fault.h"
#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vic;
class HostPort;

class HdmiTx : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x6000b000u;
  static constexpr int kIrq = 26;
  static constexpr sim::Time kCecStart = 4500 * sim::kUs;
  static constexpr sim::Time kCecByte = 24 * sim::kMs;

  HdmiTx(Vic* vic, HostPort* hport);
  const char* name() const override { return "hdmi"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;
  std::uint32_t peek(std::uint32_t offset) const { return regs_[(offset & 0xfff) / 4]; }

  // The sink's lines.
  void set_hot_plug(bool on);
  void set_sense(bool on);
  bool hot_plug() const { return hpd_; }

  // What the sink receives: TMDS on and the transmitter enabled.
  bool active() const;

  // CEC bus.
  struct CecFrame {
    sim::Time at;
    std::vector<std::uint8_t> bytes;
    bool ack;
  };
  const std::vector<CecFrame>& cec_log() const { return cec_log_; }
  void clear_cec_log() { cec_log_.clear(); }
  void cec_occupy(std::set<int> addrs) { occupied_ = std::move(addrs); }
  void cec_busy(sim::Time duration) { busy_until_ = sim::now() + duration; }
  // A peer sends a frame: it goes out after the bus time of its bytes.
  void cec_peer_send(const std::vector<std::uint8_t>& bytes);
  // Called for every frame the camera completes.
  void on_cec_frame(std::function<void(const CecFrame&)> fn) { on_frame_ = std::move(fn); }

 private:
  bool line_free() const { return sim::now() >= busy_until_ && !tx_.pending() && !rx_.pending(); }
  void update_line();
  void tx_done();
  void rx_done();

  Vic* vic_;
  HostPort* hport_;
  std::array<std::uint32_t, 0x1000 / 4> regs_{};
  bool hpd_ = false, sense_ = false, hpd_change_ = false;
  std::set<int> occupied_;
  sim::Time busy_until_ = 0;
  std::vector<std::uint8_t> tx_bytes_;
  std::vector<std::uint8_t> rx_bytes_;
  std::vector<CecFrame> cec_log_;
  std::function<void(const CecFrame&)> on_frame_;
  sim::Event tx_;
  sim::Event rx_;
  sim::FaultPoint fault_clock_{"hdmi.clock"};
};

}  // namespace soc
