/*
 * Models three down counters without ticking them. A running counter stores its value at a moment
 * (since) and its rate (hz); current() derives the present value from the time elapsed, and one
 * scheduled event marks the moment it reaches zero. Any change of rate or enable must therefore
 * pin() the value under the old settings before arm() starts it under the new ones.
 */
#include "soc/timer.h"

#include "soc/irq.h"
#include "soc/vic.h"

namespace soc {

namespace {
constexpr int kLine[3] = {irq::kTimer1, irq::kTimer2, irq::kTimer3};
constexpr std::uint32_t kEnable[3] = {0x1, 0x10, 0x100};
// Timer n's interrupt enable is bit 4(n-1)+2 (the boot programs' nibble of
// 5); the main firmware enables timers 2 and 3 with bits 9 and 10.
constexpr std::uint32_t kIrq[3] = {0x4, 0x200 | 0x40, 0x400};
}  // namespace

// Rounds down, so a count is included only once its full period has passed.
std::uint64_t timer_counts_in(sim::Time dt, std::uint64_t hz) {
  // The product fits 64 bits for any dt under minutes: no 128-bit division.
  if (std::uint64_t p; !__builtin_mul_overflow(dt, hz, &p)) return p / sim::kSec;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(dt) * hz) / sim::kSec);
}

// Rounds up, to pair with timer_counts_in: one count at 3 Hz takes 333333334 ns, and that time
// converts back to 1, where 333333333 would give 0. hz must not be zero.
sim::Time timer_time_of(std::uint64_t n, std::uint64_t hz) {
  // A 32-bit count in nanoseconds fits 64 bits: no 128-bit division per tick.
  if (n <= 0xffffffffu && hz <= 0xffffffffu) return (n * sim::kSec + hz - 1) / hz;
  auto num = static_cast<unsigned __int128>(n) * sim::kSec;
  return static_cast<sim::Time>((num + hz - 1) / hz);
}

Timers::Timers(Vic* vic, std::function<std::uint64_t()> apb_hz) : vic_(vic), apb_hz_(std::move(apb_hz)) {
  for (int i = 0; i < 3; ++i) t_[static_cast<std::size_t>(i)].expiry.set([this, i] { expire(i); });
}

bool Timers::enabled(int i) const { return (ctrl_ & kEnable[i]) != 0; }
bool Timers::irq_enabled(int i) const { return (ctrl_ & kIrq[i]) != 0; }

std::uint32_t Timers::current(int i) const {
  const Timer& t = t_[static_cast<std::size_t>(i)];
  // A stopped or unclocked counter holds its stored value.
  if (!t.running || t.hz == 0) return t.counter;
  std::uint64_t n = timer_counts_in(sim::now() - t.since, t.hz);
  return n >= t.counter ? 0 : static_cast<std::uint32_t>(t.counter - n);
}

void Timers::pin(int i) {
  Timer& t = t_[static_cast<std::size_t>(i)];
  t.counter = current(i);
  t.since = sim::now();
}

// Starts from the stored counter at the present time, so a running timer must be pinned first or
// its elapsed counts are lost.
void Timers::arm(int i) {
  Timer& t = t_[static_cast<std::size_t>(i)];
  t.expiry.cancel();
  t.running = enabled(i);
  t.since = sim::now();
  t.hz = apb_hz_ ? apb_hz_() : 0;
  // With no clock, running stays set, so a later clock_changed() can arm the timer.
  if (!t.running || t.hz == 0) return;
  if (t.counter == 0 && t.reload == 0) return;  // stopped at zero
  std::uint64_t n = t.counter == 0 ? t.reload : t.counter;
  t.counter = static_cast<std::uint32_t>(n);
  t.expiry.schedule_at(t.since + timer_time_of(n, t.hz));
}

void Timers::expire(int i) {
  Timer& t = t_[static_cast<std::size_t>(i)];
  if (irq_enabled(i) && vic_ != nullptr) vic_->pulse(kLine[i]);
  // Restart from the reload value, counting from the exact expiry time so
  // that periods do not drift.
  sim::Time at = t.expiry.when();
  t.counter = t.reload;
  t.since = at;
  // No reload value makes a one-shot: the counter rests at zero.
  if (t.reload == 0) {
    t.running = false;
    return;
  }
  t.expiry.schedule_at(at + timer_time_of(t.reload, t.hz));
}

void Timers::clock_changed() {
  for (int i = 0; i < 3; ++i) {
    if (!t_[static_cast<std::size_t>(i)].running) continue;
    // pin() still uses the old rate held in the timer; arm() then fetches the new one. The other
    // order would charge past time at the new rate.
    pin(i);
    arm(i);
  }
}

void Timers::control(std::uint32_t value) {
  std::uint32_t old = ctrl_;
  for (int i = 0; i < 3; ++i)
    if ((old & kEnable[i]) && t_[static_cast<std::size_t>(i)].running) pin(i);
  // Running counters are pinned by now, so a timer being disabled keeps the value it had reached.
  ctrl_ = value;
  for (int i = 0; i < 3; ++i) {
    bool was = (old & kEnable[i]) != 0, now = enabled(i);
    if (was != now) arm(i);
  }
}

std::uint32_t Timers::read(std::uint32_t offset, int /*width*/) {
  if (offset == 0x30) return ctrl_;
  if (offset >= 0x30) return 0;
  // Each timer has 0x10 bytes: offset 0x24 is index 2, register 0x4, its reload value.
  int i = static_cast<int>(offset / 0x10);
  const Timer& t = t_[static_cast<std::size_t>(i)];
  switch (offset % 0x10) {
    case 0x0: return current(i);
    case 0x4: return t.reload;
    case 0x8: return t.match1;
    case 0xc: return t.match2;
  }
  return 0;
}

void Timers::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  if (offset == 0x30) {
    control(value);
    return;
  }
  if (offset >= 0x30) return;
  int i = static_cast<int>(offset / 0x10);
  Timer& t = t_[static_cast<std::size_t>(i)];
  switch (offset % 0x10) {
    case 0x0:
      t.counter = value;
      if (t.running) arm(i);
      break;
    // The count in progress is untouched; expire() picks the new value up.
    case 0x4: t.reload = value; break;
    case 0x8: t.match1 = value; break;
    case 0xc: t.match2 = value; break;
  }
}

}  // namespace soc
