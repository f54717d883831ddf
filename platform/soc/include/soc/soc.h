// The SoC as one object: DRAM, the register bus and the block models. The
// board program builds one per run, after the sim::World; drivers reach the
// blocks through readl/writel, models through the accessors here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "soc/adc.h"
#include "soc/bus.h"
#include "soc/ddrc.h"
#include "soc/dma.h"
#include "soc/dram.h"
#include "soc/eth.h"
#include "soc/fio.h"
#include "soc/gpio.h"
#include "soc/hdmi.h"
#include "soc/hport.h"
#include "soc/i2s.h"
#include "soc/ir.h"
#include "soc/ov2710.h"
#include "soc/idc.h"
#include "soc/pwm.h"
#include "soc/irq.h"
#include "soc/rct.h"
#include "soc/regfile.h"
#include "soc/rtc.h"
#include "soc/sdhost.h"
#include "soc/spi.h"
#include "soc/timer.h"
#include "soc/uart.h"
#include "soc/udc.h"
#include "soc/vic.h"
#include "soc/vin.h"
#include "soc/vout.h"
#include "soc/wdt.h"

namespace soc {

class Soc {
 public:
  Soc();
  ~Soc();
  Soc(const Soc&) = delete;
  Soc& operator=(const Soc&) = delete;

  Dram& dram() { return dram_; }
  Bus& bus() { return bus_; }
  Vic& vic() { return vic_; }
  Timers& timers() { return timers_; }
  Rct& rct() { return rct_; }
  GpioBank& gpio(int bank) { return gpio_[static_cast<std::size_t>(bank)]; }
  // Drives GPIO line 0-95 from outside (board devices, tests).
  void set_gpio_input(int line, bool level) { gpio(line / 32).set_input(line % 32, level); }
  Dma& dma() { return dma_; }
  Rtc& rtc() { return rtc_; }
  // The ADC in the RTC block's low offsets.
  Adc& adc() { return adc_; }
  IrReceiver& ir() { return ir_; }
  // PWM 0 (0x70008000) and PWMs 1-4 with the pattern channels (0x70004000).
  Pwm& pwm() { return pwm_; }
  // The I2C master at 0x70003000 and its two buses.
  Idc& idc() { return idc_; }
  // UART channel 0: the console, also the kit's serial device "/dev/srl0".
  Uart& uart() { return uart_; }
  Ddrc& ddrc() { return ddrc_; }
  SdHost& sd_host() { return sd_host_; }
  Fio& fio() { return fio_; }
  Vout& vout() { return vout_; }
  Spi& spi() { return spi_; }
  Wdt& wdt() { return wdt_; }
  Vin& vin() { return vin_; }
  I2s& i2s() { return i2s_; }
  // The host port at 0x6000b000 (0x4c bit 2: NAND chip-enable mode).
  HostPort& hport() { return hport_; }
  HdmiTx& hdmi() { return hdmi_; }
  // The USB device controller at 0x60006000 (VBUS on line 0, its interrupt on line 4).
  Udc& udc() { return udc_; }
  // The Ethernet MAC (0x6000e000) and its DMA (0x6000f000), interrupt line 27.
  Eth& eth() { return eth_; }
  // The DDC controller's register file at 0x70007000 (enable, prescaler).
  RegFile& ddc_regs() { return ddc_regs_; }
  // SD host base clock: twice the core clock over the controller's SD
  // divider (0x0c, bits 15-0); 0 while no divider is set.
  std::uint64_t sd_base_hz() const { return sd_base_hz_; }
  // UART clock: the 27 MHz reference over the controller's divider (0x38).
  std::uint64_t uart_hz() const;
  // IR sample clock: the 27 MHz reference over the IR divider (0x44).
  std::uint64_t ir_hz() const;
  // SPI clock: the peripheral clock over the controller's SPI divider (0x3c).
  std::uint64_t spi_hz() const;

  // Peripheral (APB) clock in Hz: half the core clock.
  std::uint64_t apb_hz() const { return apb_hz_; }
  void set_apb_hz(std::uint64_t hz);

 private:
  Dram dram_;
  Bus bus_;
  Vic vic_;
  std::uint64_t apb_hz_ = 108000000;
  Timers timers_;
  Rct rct_;
  // Worked out after every write of a register it comes from: the SD host
  // reads it several times a block.
  static std::uint64_t sd_base_hz_of(const Rct& rct);
  std::uint64_t sd_base_hz_ = sd_base_hz_of(rct_);
  std::array<GpioBank, 3> gpio_{GpioBank(0), GpioBank(1), GpioBank(2)};
  Dma dma_{&vic_};
  Rtc rtc_;
  Adc adc_;
  IrReceiver ir_{&vic_, [this] { return ir_hz(); }};
  Uart uart_{&vic_, [this] { return uart_hz(); }};
  Pwm pwm_{[this](int line) { return ((gpio(line / 32).function() >> (line % 32)) & 1u) != 0; }};
  Idc idc_{&vic_, [this] { return ((gpio(87 / 32).function() >> (87 % 32)) & 1u) != 0 ? 1 : 0; },
           [this] { return apb_hz_; }};
  Ddrc ddrc_;
  SdHost sd_host_{&vic_, &sd_base_hz_};
  // GPIO 39 high lets the NAND program and erase.
  Fio fio_{&vic_, [this] { return gpio(1).level(7); }};
  Vout vout_{&vic_};
  HostPort hport_{&dma_};
  HdmiTx hdmi_{&vic_, &hport_};
  RegFile ddc_regs_{"ddc"};
  Spi spi_{[this] { return spi_hz(); }};
  Wdt wdt_{[this] { return apb_hz_; }};
  Vin vin_{[this] { return vout_.first_field(); }};
  I2s i2s_{&vic_, &dma_, [this] { return rct_.audio_mclk_hz(); }};
  Udc udc_{&vic_};
  Eth eth_{&vic_};
};

Soc& current();
bool present();

}  // namespace soc
