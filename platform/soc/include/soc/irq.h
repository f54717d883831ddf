// Interrupt routing from the source models to the CPU.
//
// The SoC has 128 interrupt lines: 0-31 on the vectored interrupt controller,
// 32-127 on the three GPIO banks. Each source model publishes which of its
// lines are pending and enabled; the CPU takes the lowest pending line first.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace soc {

constexpr int kIrqLines = 128;

class IrqRouter {
 public:
  // Pending-and-enabled bits of lines 32*word .. 32*word+31.
  void publish(int word, std::uint32_t bits) {
    auto w = static_cast<std::size_t>(word);
    pending_[w] = bits;
    std::uint32_t b = 1u << w;
    words_ = bits ? words_ | b : words_ & ~b;
  }
  // The line the CPU takes next, -1 when none. Asked at every register
  // access of a task: one word says whether any line is pending.
  int next() const {
    if (words_ == 0) return -1;
    auto w = static_cast<std::size_t>(std::countr_zero(words_));
    return static_cast<int>(w * 32) + std::countr_zero(pending_[w]);
  }
  // Zero exactly when next() is -1.
  const std::uint32_t* summary() const { return &words_; }
  bool pending(int line) const { return (pending_[static_cast<std::size_t>(line / 32)] >> (line % 32)) & 1u; }

 private:
  std::array<std::uint32_t, 4> pending_{};
  std::uint32_t words_ = 0;  // bit w: pending_[w] is not zero
};

// The one router: a plain global, so that a publish costs no guard.
extern IrqRouter g_irq_router;
inline IrqRouter& irq_router() { return g_irq_router; }

// Input lines of the vectored interrupt controller (0-31) in the SoC.
namespace irq {
// The USB cable (VBUS) and the USB device controller.
constexpr int kUsb = 0;
constexpr int kUsbDevice = 4;
constexpr int kVdsp = 2;
constexpr int kVout = 3;
constexpr int kI2sTx = 7;
constexpr int kI2sRx = 8;
constexpr int kTimer1 = 12;
constexpr int kTimer2 = 13;
constexpr int kTimer3 = 14;
constexpr int kDma = 15;
constexpr int kSdHost = 18;
constexpr int kSdCardDetect = 24;
constexpr int kEthernet = 27;
}  // namespace irq

}  // namespace soc
