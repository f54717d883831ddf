// Clears the state of the interrupt, clock, time, GPIO, DMA and peripheral
// event modules before a kernel start (the host keeps static data from one
// run to the next).
#include "hw_internal.h"
#include "sys_internal.h"

void hw_reset(void) {
  hw::irq_reset();
  hw::clk_reset();
  hw::rtc_reset();
  hw::dma_reset();
  hw::peri_reset();
  hw::adc_reset();
  hw::ir_reset();
  hw::keys_reset();
  hw::pwm_reset();
  hw::idc_reset();
  hw::bsp_reset();
  hw::soft_i2c_reset();
  hw::gsensor_reset();
  hw::gps_reset();
  hw::wdt_reset();
  hw::i2s_reset();
  hw::extdev_reset();
  hw::board_start_reset();
  hw::hport_reset();
  hw::ov2710_reset();
}
