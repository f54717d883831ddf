// Model of the USB 2.0 device controller at 0x60006000: four endpoints in
// each direction, descriptor DMA, one shared receive FIFO.
//
// Registers (32 bits):
//   0x000 + 0x20 n  IN endpoint n: +0 control, +4 status, +8 buffer size,
//                   +0xc maximum packet, +0x14 descriptor pointer
//   0x200 + 0x20 n  OUT endpoint n: +0 control, +4 status, +8 frame,
//                   +0xc maximum packet, +0x10 setup-buffer pointer
//                   (endpoint 0), +0x14 descriptor pointer
//   0x400 device configuration: 1-0 speed asked for (0 high, 1 full),
//         3 self-powered; the rest is kept
//   0x404 device control: 2 receive DMA enable, 6 buffer fill, 10 soft
//         disconnect (pull-up off; set at reset), 13 request handled; the
//         rest is kept
//   0x408 device status: 3-0 configuration, 7-4 interface, 11-8 alternate
//         setting, 14-13 enumerated speed (0 high, 1 full), 15 receive FIFO
//         empty, 31-18 frame number (20-18 the microframe)
//   0x40c device interrupt (write 1 to clear): 0 set configuration, 1 set
//         interface, 2 idle, 3 bus reset, 4 suspend, 5 start of frame,
//         6 speed enumeration done
//   0x410 device interrupt mask (1 = masked; reset: all masked)
//   0x414 endpoint interrupt (write 1 to clear): 3-0 IN, 19-16 OUT
//   0x418 endpoint interrupt mask (reset: all masked)
//   0x504 + 4 k     endpoint information, k = 0 endpoint 0, then 1 OUT,
//         1 IN, 2 OUT, 2 IN, 3 OUT, 3 IN: 29-19 maximum packet, 18-15
//         alternate setting, 14-11 interface, 10-7 configuration, 6-5 type,
//         4 IN, 3-0 USB endpoint number
//   0x800 receive FIFO read port (4 bytes of the oldest packet per read)
//
// Endpoint control: 0 stall (kept as written), 1 flush the transmit FIFO
// (IN: abandons the transfer, its descriptor marked DMA done), 3 start the
// IN DMA (reads 1 while the transfer runs), 6 NAK (read only), 7 set NAK,
// 8 clear NAK. Clearing the stall bit resets the endpoint's data toggle.
// Endpoint status (write 1 to clear): 5-4 OUT (01 data, 10 setup), 6 IN
// token, 7 buffer not available, 9 host error (a descriptor or buffer
// outside DRAM), 10 IN transfer done, 11 isochronous IN frame missed.
//
// DMA descriptors (16 bytes in DRAM, little-endian): status (31-30: 00
// host ready, 01 busy, 10 DMA done; 27 last; 15-0 byte count), reserved,
// buffer, next. Addresses are DRAM addresses or their physical alias.
// IN: a transfer starts at the descriptor pointer when bit 3 is written;
// each descriptor goes out in packets of the endpoint's maximum packet
// (with buffer fill on, packets run on across descriptors), a 0-byte
// descriptor as a 0-byte packet; after the last one the descriptor reads
// DMA done and status bit 10 is set. OUT: each packet fills the next
// host-ready descriptor (with buffer fill on, a descriptor whose count is
// not 0 takes packets up to that count); a short packet or a descriptor
// marked last ends the transfer: the descriptor gets the last bit and the
// count, status 5-4 reads 01 and the endpoint is set to NAK. A packet that
// finds no host-ready descriptor stays in the FIFO (status bit 7) and the
// FIFO NAKs further data. Nothing moves while the receive DMA is off.
//
// Isochronous IN (an endpoint whose information word says type 1): the
// status word's count is bits 13-0 (15-14: packets per frame); bits 26-16
// name the microframe a descriptor goes out in (the low 11 bits of the
// status register's frame field; of such microframes the one nearest the
// DMA's start), one packet per microframe. A poll finds the current
// descriptor: named for this microframe it is sent and reads DMA done (the
// last one ends the transfer as above); named for a microframe already
// past it is not sent, reads DMA done, sets status bit 11 and the next one
// is looked at; named for a later microframe, or with no transfer running,
// the host gets a 0-byte packet. A count above the maximum packet is not
// sent either: DMA done, host error.
// An isochronous endpoint has no handshake, stall or data toggle.
//
// SETUP packets are always taken; they land in the setup descriptor
// (words 2-3, status DMA done) with status 5-4 = 10 and both endpoint-0
// directions set to NAK. SET_ADDRESS, SET_CONFIGURATION and SET_INTERFACE
// are answered by the controller: the first at once, the others (interrupt
// bit 0 or 1) once software sets device control bit 13.
//
// Interrupt: VIC line 4 (a level, high while an unmasked interrupt bit is
// set). VBUS drives VIC line 0. Start-of-frame bits are raised only while
// unmasked.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "sim/sim.h"
#include "soc/bus.h"
#include "soc/irq.h"

namespace soc {

class Vic;

class Udc : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x60006000u;
  static constexpr int kIrqLine = irq::kUsbDevice;
  static constexpr int kVbusLine = irq::kUsb;
  static constexpr std::uint32_t kFifoBytes = 4096;
  static constexpr sim::Time kMicroframe = 125 * sim::kUs;
  static constexpr sim::Time kFrame = 1 * sim::kMs;

  // What the device answers a bus transaction with.
  enum class Answer { Ack, Nak, Stall, None, Babble };
  struct InPacket {
    Answer answer = Answer::None;
    int pid = 0;  // data toggle of the packet: 0 DATA0, 1 DATA1
    std::vector<std::uint8_t> data;
  };

  explicit Udc(Vic* vic);
  const char* name() const override { return "udc"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // The bus side, as a host controller drives it.
  void set_vbus(bool on);
  bool vbus() const { return vbus_; }
  // The host sees the device: VBUS and the pull-up.
  bool attached() const { return vbus_ && (dev_ctrl_ & kSoftDisconnect) == 0; }
  void reset_begin();
  void reset_end(bool host_high_speed);
  bool high_speed() const { return enumerated_ && speed_hs_; }
  void suspend();
  void resume();
  Answer setup(int addr, int ep, const std::array<std::uint8_t, 8>& packet);
  Answer out(int addr, int ep, int pid, std::span<const std::uint8_t> data);
  // max: the most bytes the host takes; a longer packet is babble (not
  // acknowledged: the device sends it again).
  InPacket in(int addr, int ep, std::uint32_t max);
  // An isochronous IN poll in the microframe now running.
  InPacket iso_in(int addr, int ep, std::uint32_t max);
  // When the next (micro)frame starts; kForever while no frames run.
  sim::Time next_frame_start() const;

  int address() const { return address_; }
  int configuration() const { return config_; }
  std::uint64_t packets() const { return packets_; }

 private:
  static constexpr std::uint32_t kSoftDisconnect = 1u << 10;
  static constexpr std::uint32_t kRxDmaEnable = 1u << 2;
  static constexpr std::uint32_t kBufferFill = 1u << 6;
  static constexpr std::uint32_t kRequestDone = 1u << 13;

  struct Endpoint {
    std::uint32_t status = 0;
    std::uint32_t size = 0;     // IN: buffer size; OUT: frame
    std::uint32_t maxpkt = 0;
    std::uint32_t setup_ptr = 0;
    std::uint32_t desc_ptr = 0;
    bool stall = false;
    bool nak = true;
    int toggle = 0;
    bool active = false;     // IN transfer running / OUT transfer under way
    std::uint32_t cur = 0;   // descriptor in use
    std::uint32_t offset = 0;  // bytes of it already moved
    std::uint32_t ctrl_kept = 0;
    std::uint64_t started = 0;  // microframe count at the IN DMA's start
  };
  struct Packet {
    int ep = 0;  // controller OUT endpoint
    bool setup = false;
    std::vector<std::uint8_t> data;
    std::uint32_t read = 0;  // bytes taken through the read port
  };
  enum class Handled { None, Address, Config, Interface };

  Endpoint& in_ep(int n) { return in_[static_cast<std::size_t>(n)]; }
  Endpoint& out_ep(int n) { return out_[static_cast<std::size_t>(n)]; }
  std::uint32_t ep_ctrl_read(const Endpoint& e) const;
  void ep_ctrl_write(Endpoint& e, int n, bool is_in, std::uint32_t v);
  // Controller endpoint of USB endpoint number ep in the configuration in
  // use, -1 when none.
  int find_ep(int ep, bool is_in) const;
  bool is_iso(int n, bool is_in) const;
  std::uint32_t maxpkt(const Endpoint& e, int n, bool is_in) const;
  bool for_us(int addr) const { return attached() && enumerated_ && !suspended_ && addr == address_; }
  void bus_clear();
  void drain_rx();
  bool deliver(Packet& p);
  void ep_event(int n, bool is_in, std::uint32_t status_bits);
  void raise(std::uint32_t dev_bits);
  void update_irq();
  void schedule_sof();
  std::uint32_t frame_field() const;
  std::uint64_t uframes() const;  // microframes since the speed enumeration
  void fifo_bytes_changed();

  Vic* vic_;
  std::array<Endpoint, 4> in_{};
  std::array<Endpoint, 4> out_{};
  std::array<std::uint32_t, 7> info_{};
  std::uint32_t dev_cfg_ = 0;
  std::uint32_t dev_ctrl_ = kSoftDisconnect;
  std::uint32_t dev_intr_ = 0;
  std::uint32_t dev_mask_ = 0xffffffffu;
  std::uint32_t ep_intr_ = 0;
  std::uint32_t ep_mask_ = 0xffffffffu;
  bool vbus_ = false;
  bool enumerated_ = false;
  bool speed_hs_ = false;
  bool suspended_ = false;
  int address_ = 0;
  int pending_address_ = 0;
  int config_ = 0, interface_ = 0, alt_ = 0;
  Handled handled_ = Handled::None;
  sim::Time sof0_ = 0;
  std::deque<Packet> fifo_;
  std::uint32_t fifo_bytes_ = 0;
  sim::Event sof_;
  std::uint64_t packets_ = 0;
};

}  // namespace soc
