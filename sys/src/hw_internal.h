// Small helpers shared by the interrupt, clock, time, GPIO and DMA code.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/itron.h"
#include "kernel/kit.h"

namespace hw {

// The three GPIO banks: lines 0-31, 32-63 and 64-95.
constexpr std::array<std::uint32_t, 3> kGpioBank = {0x70009000u, 0x7000a000u, 0x7000e000u};

// The CPU lock for a short register update, from a task or a handler; a
// no-op when the lock is already held.
class CpuLock {
 public:
  CpuLock() : took_(kit_running() && !sns_loc()) {
    if (!took_) return;
    handler_ = sns_ctx();
    if (handler_) iloc_cpu();
    else loc_cpu();
  }
  ~CpuLock() {
    if (!took_) return;
    if (handler_) iunl_cpu();
    else unl_cpu();
  }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool took_;
  bool handler_ = false;
};

// Holds a counting semaphore used as a lock for its scope; nothing when the
// semaphore does not exist (id 0).
class SemLock {
 public:
  explicit SemLock(ID sem) : sem_(sem) {
    if (sem_ > 0) wai_sem(sem_);
  }
  ~SemLock() {
    if (sem_ > 0) sig_sem(sem_);
  }
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;

 private:
  ID sem_;
};

// A busy loop of n turns on the core (two cycles a turn at 216 MHz).
void spin(UW turns);
// Sleeps ms milliseconds; where waiting is not allowed (handler context,
// CPU locked) the time is spent in a busy loop instead.
void sleep_ms(RELTIM ms);

// State resets of the modules (see hw_reset).
void irq_reset();
void clk_reset();
void rtc_reset();
void dma_reset();
void peri_reset();
void adc_reset();
void ir_reset();
void keys_reset();
// Board I/O: PWM, I2C master, board operations and LEDs, G-sensor, GPS.
void pwm_reset();
void idc_reset();
void bsp_reset();
void soft_i2c_reset();
void gsensor_reset();
void gps_reset();
void wdt_reset();
void i2s_reset();
void extdev_reset();
void board_start_reset();
void hport_reset();
void ov2710_reset();

}  // namespace hw
