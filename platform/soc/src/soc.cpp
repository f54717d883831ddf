/*
 * Assembles one simulated chip: the constructor maps the devices' register windows onto the bus,
 * then links devices with callbacks, so that a clock write reaches the timers and a pin change
 * resets the sensor. g_soc holds the live instance for the kit's serial hooks and for current(). A
 * second instance is fatal while one exists; the destructor removes the kit hooks and clears
 * g_soc, so another can follow.
 */
#include "soc/soc.h"

#include "kernel/kit.h"
#include "kernel/syslayer.h"
#include "soc/ov2710.h"

namespace soc {

namespace {
Soc* g_soc = nullptr;
constexpr int kSdCardDetectGpio = 67;
constexpr int kSensorResetGpio = 46;
int next_irq() { return irq_router().next(); }

// The kit's serial devices: channel 0 is the UART; channel 1 has no port.
int serial_write(int channel, const void* buf, SIZE n) {
  if (channel != 0 || g_soc == nullptr) return -1;
  g_soc->uart().host_write(buf, n);
  return static_cast<int>(n);
}
int serial_read(int channel, void* buf, SIZE n) {
  if (channel != 0 || g_soc == nullptr) return -1;
  // Does not wait: the result may be less than n, and is 0 when no received byte is queued.
  return static_cast<int>(g_soc->uart().host_read(buf, n));
}
const PRK_SERIAL_OPS kSerial{serial_write, serial_read};
}  // namespace

// The APB runs at half the core clock. The timers get a function, not a number, so they read the
// rate in force whenever they arm.
Soc::Soc() : timers_(&vic_, [this] { return apb_hz_; }), rct_([this](std::uint64_t core) { set_apb_hz(core / 2); }) {
  if (g_soc != nullptr) sim::fatal("a second SoC was created while one is alive");
  g_soc = this;
  irq_router() = IrqRouter{};
  bus_.map(Vic::kBase, 0x1000, &vic_);
  bus_.map(Timers::kBase, 0x1000, &timers_);
  bus_.map(Rct::kBase, 0x1000, &rct_);
  for (auto& g : gpio_) bus_.map(GpioBank::kBase[g.index()], 0x1000, &g);
  bus_.map(Dma::kBase, 0x1000, &dma_);
  bus_.map(Rtc::kBase, 0x1000, &rtc_);
  rtc_.attach_low(&adc_);
  bus_.map(IrReceiver::kBase, 0x1000, &ir_);
  bus_.map(Uart::kBase, 0x1000, &uart_);
  bus_.map(Pwm::kBase0, 0x1000, pwm_.block0());
  bus_.map(Pwm::kBase1, 0x1000, pwm_.block1());
  bus_.map(Idc::kBase, 0x1000, &idc_);
  bus_.map(Ddrc::kBase, 0x1000, &ddrc_);
  bus_.map(SdHost::kBase, 0x1000, &sd_host_);
  bus_.map(Fio::kBase, 0x1000, &fio_);
  bus_.map(Vout::kBase, 0x1000, &vout_);
  bus_.map(Vin::kBase, 0x1000, &vin_);
  bus_.map(I2s::kBase, 0x1000, &i2s_);
  bus_.map(Udc::kBase, 0x1000, &udc_);
  bus_.map(Eth::kMacBase, 0x1000, eth_.mac());
  bus_.map(Eth::kDmaBase, 0x1000, eth_.dma());
  // The image sensor: reset while GPIO 46 is low; streams while the video
  // input is enabled.
  idc_.sensor().set_stream_gate([this] { return vin_.enabled(); });
  vin_.on_write([this] { idc_.sensor().kick(); });
  // GPIO 46 is pin 14 of bank 1: 46 / 32 = 1 and 46 % 32 = 14.
  gpio(kSensorResetGpio / 32).watch([this](int pin, bool level) {
    if (pin == kSensorResetGpio % 32 && !level) idc_.sensor().power_on_reset();
  });
  fio_.on_route([this](int slot) { sd_host_.route(slot); });
  // A run of blocks is timed at the SD clock it started with.
  rct_.before_clock_write([this] { sd_host_.settle(); });
  rct_.after_clock_write([this] { sd_base_hz_ = sd_base_hz_of(rct_); });
  dma_.attach_port(Fio::kDataPort, &fio_);
  vout_.set_clock_hz(rct_.video_hz());
  rct_.on_video_lock([this](std::uint64_t hz) { vout_.set_clock_hz(hz); });
  // The host port keeps 0x018-0x0ff of the transmitter's window.
  bus_.map(HdmiTx::kBase, 0x1000, &hdmi_);
  bus_.map(0x70007000u, 0x1000, &ddc_regs_);
  bus_.map(Spi::kBase, 0x1000, &spi_);
  bus_.map(Wdt::kBase, 0x1000, &wdt_);
  // The SD socket's card-detect switch also reaches GPIO 67 (low = card in).
  set_gpio_input(kSdCardDetectGpio, true);
  sd_host_.on_card_detect([this](int slot, bool present) {
    if (slot == 0) set_gpio_input(kSdCardDetectGpio, !present);
  });
  prk_set_serial_backend(&kSerial);
  apb_hz_ = rct_.core_hz() / 2;
  kit_set_irq_source(next_irq);
  kit_set_irq_summary(irq_router().summary());
}

Soc::~Soc() {
  prk_set_serial_backend(nullptr);
  kit_set_irq_source(nullptr);
  kit_set_irq_summary(nullptr);
  irq_router() = IrqRouter{};
  g_soc = nullptr;
}

void Soc::set_apb_hz(std::uint64_t hz) {
  // Store first: clock_changed() arms the timers again, and they read apb_hz_ back while doing so.
  apb_hz_ = hz;
  timers_.clock_changed();
}

// Twice the core clock over a 16-bit divisor: a 216 MHz core with divisor 9 gives 48 MHz. A zero
// divisor yields 0 instead of a division by zero.
std::uint64_t Soc::sd_base_hz_of(const Rct& rct) {
  std::uint32_t div = rct.peek(0x0c) & 0xffffu;
  return div == 0 ? 0 : rct.core_hz() * 2 / div;
}

std::uint64_t Soc::uart_hz() const {
  std::uint32_t div = rct_.peek(0x38);
  return div == 0 ? 0 : Rct::kRefHz / div;
}

std::uint64_t Soc::ir_hz() const {
  std::uint32_t div = rct_.peek(0x44);
  return div == 0 ? 0 : Rct::kRefHz / div;
}

// Divides the APB clock, not the fixed reference used for the UART and IR rates, so it moves with
// the core clock.
std::uint64_t Soc::spi_hz() const {
  std::uint32_t div = rct_.peek(0x3c);
  return div == 0 ? 0 : apb_hz_ / div;
}

Soc& current() {
  if (g_soc == nullptr) sim::fatal("no SoC exists");
  return *g_soc;
}

bool present() { return g_soc != nullptr; }

}  // namespace soc
