// Model of the I2C master ("IDC") at 0x70003000 (interrupt line 19) and of
// the two buses it drives: GPIO 87 as a plain output selects bus 0 (the image
// sensor), GPIO 87 with its hardware function bus 1 (the HDMI sink's DDC).
//
// Registers: 0x00 enable (bit 0), 0x04 command (4 START and send the data
// byte as address, 0 one byte with acknowledge, 1 the final byte with
// not-acknowledge, 8 STOP), 0x08 data, 0x0c status (read: bit 0 the last
// byte sent was not acknowledged), 0x10 / 0x14 prescaler low / high byte,
// 0x18 FIFO control (4 prepares, 2 sends the FIFO and more follows, 0x0a
// sends it and ends with STOP), 0x1c FIFO data. A byte direction follows the
// last address sent: after an odd address the bytes are received. Each bus
// step takes nine SCL periods (SCL = APB / (4 x (prescaler + 1))) and ends
// with a pulse on line 19. While the FIFO is in use the command register
// only selects modes. A stuck bus finishes no step.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "soc/bus.h"

namespace soc {

class Vic;
class Ov2710;

// A slave on one of the buses, addressed by its 7-bit address.
class I2cSlave {
 public:
  virtual ~I2cSlave() = default;
  // START (or repeated START) with this slave's address; read is bit 0.
  virtual bool start(bool read) = 0;
  virtual bool write(std::uint8_t byte) = 0;  // true: acknowledged
  virtual std::uint8_t read() = 0;
  virtual void stop() {}
};

// An E-DDC EEPROM: 0x50 (0xa0/0xa1) with its segment pointer at 0x30 (0x60).
class DdcEeprom {
 public:
  DdcEeprom();
  std::vector<std::uint8_t> data;  // 256 bytes a segment
  I2cSlave* eeprom() { return &mem_; }
  I2cSlave* segment() { return &seg_; }

 private:
  struct Mem : I2cSlave {
    DdcEeprom* d;
    bool have_offset = false;
    explicit Mem(DdcEeprom* e) : d(e) {}
    bool start(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;
    void stop() override;
  };
  struct Seg : I2cSlave {
    DdcEeprom* d;
    explicit Seg(DdcEeprom* e) : d(e) {}
    bool start(bool) override { return true; }
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override { return 0xff; }
  };
  Mem mem_{this};
  Seg seg_{this};
  std::uint8_t segment_ = 0;
  std::uint8_t offset_ = 0;
};

class Idc : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x70003000u;
  static constexpr int kIrq = 19;

  // bus(): the bus GPIO 87 selects now (0 or 1).
  Idc(Vic* vic, std::function<int()> bus, std::function<std::uint64_t()> apb_hz = nullptr);
  ~Idc() override;
  const char* name() const override { return "idc"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  void set_apb(std::function<std::uint64_t()> apb_hz) { apb_ = std::move(apb_hz); }
  // Fits a slave at a 7-bit address on bus 0 or 1.
  void attach(int bus, std::uint8_t addr7, I2cSlave* slave);
  // A stuck bus (SDA held low): no step completes, no interrupt comes.
  void set_stuck(bool stuck) { stuck_ = stuck; }

  // Every bus step: "S<bus> 6c" (START and address, "+" ack / "-" nack),
  // "W 30+", "R 12+" (received, master acks), "R 34-", "P".
  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  Ov2710& sensor() { return *sensor_; }
  DdcEeprom& ddc() { return ddc_; }

 private:
  void step(std::uint32_t cmd);
  void start(std::uint8_t addr);
  void send(std::uint8_t byte);
  void receive(bool ack);
  void stop();
  void finish(int bytes);
  void add(const char* fmt, unsigned v, char ack);

  Vic* vic_;
  std::function<int()> bus_;
  std::function<std::uint64_t()> apb_;
  std::array<std::map<std::uint8_t, I2cSlave*>, 2> slaves_{};
  I2cSlave* cur_ = nullptr;
  bool reading_ = false;
  bool in_xfer_ = false;
  bool nack_ = false;
  bool stuck_ = false;
  bool fifo_mode_ = false;
  std::uint32_t enable_ = 0, data_ = 0, pre_lo_ = 0, pre_hi_ = 0, fifo_ctl_ = 0;
  std::deque<std::uint8_t> fifo_;
  sim::Event done_;
  std::vector<std::string> log_;
  std::unique_ptr<Ov2710> sensor_;
  DdcEeprom ddc_;
};

}  // namespace soc
