#include "soc/vout.h"

#include "soc/vic.h"

namespace soc {

namespace {
constexpr std::uint32_t kCtrl = 0x400, kStatus = 0x404, kFrameSize = 0x408;
constexpr std::uint32_t kBlend = 0x42c, kField2 = 0x49c;
constexpr std::uint32_t kRunBits = (1u << 24) | (1u << 25) | (1u << 30);
constexpr std::uint32_t kResetBit = 1u << 31;
constexpr std::uint32_t kFieldBit = 1u << 4, kLutFree = 1u << 5;
// A field shorter than this is a frame size no output runs at; it would
// only flood the CPU with interrupts.
constexpr sim::Time kMinField = 100 * sim::kUs;
}  // namespace

Vout::Vout(Vic* vic) : vic_(vic) {
  reset_regs();
  // At power-on nothing has started the output (the boot loader may): the
  // control word reads 0 until the first reset.
  reg(kCtrl) = 0;
  reset_done_.set([this] {
    in_reset_ = false;
    reset_regs();
    start_or_stop();
  });
  next_field_.set([this] { field_start(); });
}

void Vout::reset_regs() {
  regs_.fill(0);
  reg(kCtrl) = 0x40000000u;
  reg(kBlend) = 0xff000000u;
}

void Vout::set_clock_hz(std::uint64_t hz) {
  if (hz == clock_hz_) return;
  clock_hz_ = hz;
  // The next field takes the new period.
  if (active_ && run_watch_) run_watch_();
}

int Vout::frame_pixels() const {
  return peek(kFrameSize) == 0 ? 0 : static_cast<int>(((peek(kFrameSize) >> 16) & 0xfffu) + 1);
}

namespace {
// Lines of the second field: equal counts stand for two fields of half a
// line more than the second one has (263 and 263 are 263 + 262 = 525).
std::uint32_t second_field_lines(std::uint32_t first_reg, std::uint32_t second_reg) {
  const std::uint32_t first = (first_reg & 0x7ffu) + 1, second = (second_reg & 0x7ffu) + 1;
  return second == first && second > 1 ? second - 1 : second;
}
}  // namespace

int Vout::frame_lines() const {
  if (peek(kFrameSize) == 0) return 0;
  int lines = static_cast<int>((peek(kFrameSize) & 0x7ffu) + 1);
  if (interlaced()) lines += static_cast<int>(second_field_lines(peek(kFrameSize), peek(kField2)));
  return lines;
}

bool Vout::running() const { return (peek(kCtrl) & kRunBits) == kRunBits && (peek(kCtrl) & kResetBit) == 0; }
// The timing's own interlace bit: the window-start flag goes with the video
// layer on every mode, so it tells nothing of the scan.
bool Vout::interlaced() const { return (peek(kCtrl) & (1u << 21)) != 0; }

sim::Time Vout::field_time(int field) const {
  std::uint64_t pixels = ((peek(kFrameSize) >> 16) & 0xfffu) + 1;
  std::uint64_t lines = field == 0 ? (peek(kFrameSize) & 0x7ffu) + 1 : second_field_lines(peek(kFrameSize), peek(kField2));
  if (peek(kFrameSize) == 0 || clock_hz_ == 0) return 0;
  sim::Time t = static_cast<sim::Time>(pixels * lines * sim::kSec / clock_hz_);
  return t < kMinField ? kMinField : t;
}

void Vout::start_or_stop() {
  bool run = running() && field_time(0) != 0;
  if (run == active_) return;
  active_ = run;
  if (!run) {
    next_field_.cancel();
    return;
  }
  first_field_ = false;  // the first field starts a frame
  next_field_.schedule_in(field_time(0));
  if (run_watch_) run_watch_();
}

void Vout::field_start() {
  if (!running() || field_time(0) == 0) {
    active_ = false;
    return;
  }
  // Progressive outputs show the first field every frame.
  first_field_ = interlaced() ? !first_field_ : true;
  ++fields_;
  if (first_field_) ++frames_;
  if (first_field_ && frame_hook_) frame_hook_();
  if (vic_ != nullptr) {
    vic_->pulse(kFieldLine);
    if (first_field_) vic_->pulse(kFrameLine);
  }
  next_field_.schedule_in(field_time(first_field_ && interlaced() ? 1 : 0));
}

std::uint32_t Vout::read(std::uint32_t offset, int /*width*/) {
  offset &= 0xffcu;
  if (offset == kStatus) {
    std::uint32_t v = reg(kStatus) & ~(kFieldBit | kLutFree);
    if (first_field_) v |= kFieldBit;
    if (!sim::fault(fault_lut_)) v |= kLutFree;
    return v;
  }
  return reg(offset);
}

void Vout::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  offset &= 0xffcu;
  trace_.push_back({sim::now(), offset, value});
  SIM_TRACE(sim::kTraceDevice, "vout: register 0x%03x = 0x%08x", offset, value);
  if (offset == kStatus) return;  // read only
  reg(offset) = value;
  if (offset == kCtrl && (value & kResetBit) && !in_reset_) {
    // The block is in reset until the reset completes (if it does).
    reg(kCtrl) = value & ~(1u << 30);
    in_reset_ = true;
    next_field_.cancel();
    active_ = false;
    reset_done_.cancel();
    if (!sim::fault(fault_reset_)) reset_done_.schedule_in(kResetTime);
    return;
  }
  if (in_reset_ && offset == kCtrl) reg(kCtrl) &= ~(1u << 30);
  if (offset == kCtrl || offset == kFrameSize || offset == kField2) start_or_stop();
}

}  // namespace soc
