/*
 * Models an accelerometer on the I2C bus as a register array plus the current axis values in
 * counts. Script commands change the axes through set_axes and shock, while the bus callbacks set
 * a register pointer and then read or write at it. int1 works out the interrupt pin from the
 * registers, the axes and the time of the last read each time it is asked. The motion latch ties
 * these together: set_axes sets it, and a read of register 0x31 clears it.
 */
#include "board/accel.h"

#include <cstdio>
#include <cstdlib>

namespace board {

namespace {
constexpr sim::Time kSamplePeriod = 10 * sim::kMs;  // 100 Hz output data rate

// Base 0 also takes hex and octal. An empty string needs its own test, since strtol would leave
// end at its terminator as after a good number.
bool parse_axis(const std::string& s, int* v) {
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || n < -128 || n > 127) return false;
  *v = static_cast<int>(n);
  return true;
}
}  // namespace

Lis33de::Lis33de(soc::Soc& soc, Script& script) : I2cSlave(soc, kAddr), shock_end_(std::make_unique<sim::Event>()) {
  regs_[0x0f] = 0x3b;
  regs_[0x20] = 0x07;
  script.add_command(
      "accel", "<time> accel X Y Z | accel shock X Y Z TIME  (axes in counts, 64 per g)",
      [](const Script::Args& a, std::string* e) {
        int v = 0;
        sim::Time t = 0;
        bool ok = (a.size() == 3 && parse_axis(a[0], &v) && parse_axis(a[1], &v) && parse_axis(a[2], &v)) ||
                  (a.size() == 5 && a[0] == "shock" && parse_axis(a[1], &v) && parse_axis(a[2], &v) &&
                   parse_axis(a[3], &v) && sim::parse_time(a[4], &t));
        if (!ok) *e = "X Y Z or shock X Y Z TIME expected (counts -128..127)";
        return ok;
      },
      [this](const Script::Args& a) {
        int x = 0, y = 0, z = 0;
        std::size_t o = a[0] == "shock" ? 1 : 0;
        parse_axis(a[o], &x);
        parse_axis(a[o + 1], &y);
        parse_axis(a[o + 2], &z);
        if (o == 0) {
          set_axes(x, y, z);
          return;
        }
        sim::Time t = 0;
        sim::parse_time(a[4], &t);
        shock(x, y, z, t);
      });
}

void Lis33de::set_axes(int x, int y, int z) {
  axes_ = {x, y, z};
  if (ff_wu_event()) ff_latched_ = true;
}

void Lis33de::shock(int x, int y, int z, sim::Time duration) {
  // A shock that starts during another keeps the axes saved before the first one; saving again
  // would make the first shock's values the resting state.
  if (!shock_end_->pending()) saved_axes_ = axes_;
  set_axes(x, y, z);
  shock_end_->set([this] { set_axes(saved_axes_[0], saved_axes_[1], saved_axes_[2]); });
  shock_end_->schedule_in(duration);
}

// Each axis has two enable bits, below and above the threshold. With cfg 0x95 and threshold 20,
// axes 3, -5, 10 are all below, so the event holds; 0, 0, 64 fails on Z.
bool Lis33de::ff_wu_event() const {
  std::uint8_t cfg = regs_[0x30];
  int ths = regs_[0x32] & 0x7f;
  bool any = false, all = true;
  int enabled = 0;
  for (int a = 0; a < 3; ++a) {
    int v = std::abs(axes_[static_cast<std::size_t>(a)]);
    bool low_en = (cfg >> (2 * a)) & 1u, high_en = (cfg >> (2 * a + 1)) & 1u;
    if (low_en) {
      ++enabled;
      bool ev = v < ths;
      any = any || ev;
      all = all && ev;
    }
    if (high_en) {
      ++enabled;
      bool ev = v > ths;
      any = any || ev;
      all = all && ev;
    }
  }
  // all starts out true, so AND mode with nothing enabled would otherwise report an event.
  if (enabled == 0) return false;
  return (cfg & 0x80u) ? all : any;
}

bool Lis33de::int1() {
  if ((regs_[0x20] & 0x40u) == 0) return (regs_[0x22] & 0x80u) != 0;  // powered down: inactive
  bool active = false;
  switch (regs_[0x22] & 0x07u) {
    case 1:
    case 3: active = (regs_[0x30] & 0x40u) ? ff_latched_ : ff_wu_event(); break;
    case 4: active = sim::now() - last_read_ >= kSamplePeriod; break;  // data ready
    default: break;
  }
  return active != ((regs_[0x22] & 0x80u) != 0);  // bit 7: active low
}

void Lis33de::on_pointer(std::uint8_t b) {
  ptr_ = b & 0x7fu;
  autoinc_ = (b & 0x80u) != 0;
}

void Lis33de::on_write(std::uint8_t b) {
  write_reg(ptr_, b);
  if (autoinc_) ptr_ = static_cast<std::uint8_t>((ptr_ + 1) & 0x3f);
}

std::uint8_t Lis33de::on_read() {
  std::uint8_t r = ptr_;
  if (autoinc_) ptr_ = static_cast<std::uint8_t>((ptr_ + 1) & 0x3f);
  auto axis = [this](int a) { return static_cast<std::uint8_t>(static_cast<std::int8_t>(axes_[static_cast<std::size_t>(a)])); };
  switch (r) {
    case 0x27: return sim::now() - last_read_ >= kSamplePeriod ? 0x0f : 0x00;
    case 0x29: return axis(0);
    case 0x2b: return axis(1);
    case 0x2d:
      // Only the Z read restarts the sample period, so a burst should read Z last.
      last_read_ = sim::now();
      return axis(2);
    case 0x31: {
      // The live condition counts too, so the bit stays set after the latch is cleared while the
      // motion lasts.
      std::uint8_t src = ff_wu_event() || ff_latched_ ? 0x40 : 0x00;
      ff_latched_ = false;
      return src;
    }
    default: return regs_[r & 0x3f];
  }
}

void Lis33de::write_reg(std::uint8_t r, std::uint8_t v) {
  switch (r) {
    case 0x20: case 0x21: case 0x22: case 0x30: case 0x32: case 0x33: case 0x34: case 0x36: case 0x37:
      regs_[r] = v;
      break;
    default: break;  // read-only or reserved
  }
}

}  // namespace board
