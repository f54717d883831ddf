/*
 * Models a clock and reset controller as a bank of registers with side effects. write() merges the
 * value, stores it and then acts on it: PLL registers with bit 0 set start a lock event, core
 * clock registers recompute the core frequency, and two others stop the simulated world. The core
 * clock changes at the write itself, while the video and audio clocks change when their lock event
 * fires. The callbacks tell the rest of the system about new frequencies.
 */
#include "soc/rct.h"

#include "audio_pll_table.inc"

namespace soc {

namespace {

const sim::FaultPoint kPllLockFault{"rct.pll_lock"};
// The order fixes the slot numbers handed to apply_pll(): 0 core, 1 video, 2 sensor, 3 audio.
constexpr std::uint32_t kLockBits[4] = {Rct::kLockCore, Rct::kLockVideo, Rct::kLockSensor, Rct::kLockAudio};

// Documented fractional video-PLL settings: control, fraction, and the clock
// times the divider.
struct VideoSetting {
  std::uint32_t ctrl, frac;
  std::uint64_t hz_times_div;
};
constexpr VideoSetting kVideoSettings[] = {
    {0x0e131108, 0x8ba1f4b2, 24545430ull * 8},  {0x09111108, 0xfbe878b7, 26973027ull * 10},
    {0x09111108, 0x04189375, 27027000ull * 10}, {0x0d113108, 0xbc7bc7bc, 74175824ull * 10},
    {0x0d113108, 0xc0000000, 74250000ull * 10},
};
}

Rct::Rct(std::function<void(std::uint64_t)> on_core) : on_core_(std::move(on_core)) {
  // What the boot loader leaves behind: core PLL at 216 MHz, UART at
  // 13.5 MHz, SD dividers for 48 MHz, IR at 27 MHz / 2048.
  reg(0x000) = 0x0f100100;
  reg(0x104) = 0x00068300;
  reg(0x100) = 0x3f710000;
  reg(0x00c) = 0x0100000a;
  reg(0x1cc) = 0x01000016;
  reg(0x038) = 2;
  reg(0x03c) = 8;
  reg(0x040) = 27;
  reg(0x044) = 2048;
  reg(0x084) = 1;
  reg(0x034) = kDefaultStrapping;
  reg(0x014) = 0x09111100;
  reg(0x0a0) = 0x1000a;
  core_ = core_hz(reg(0x000), reg(0x004), reg(0x104));
  video_ = video_hz(reg(0x014), reg(0x018), reg(0x0a0));
  for (int i = 0; i < 4; ++i) {
    std::uint32_t bit = kLockBits[i];
    lock_[static_cast<std::size_t>(i)].set([this, bit] {
      locked_ |= bit;
      if (bit == kLockAudio) audio_mclk_ = audio_next_;
      if (bit == kLockVideo) video_locked();
    });
  }
}

std::uint64_t Rct::core_hz(std::uint32_t ctrl, std::uint32_t frac, std::uint32_t cfg104) {
  // Fractional core settings are not computed. The 0 tells core_changed() to keep the present
  // clock.
  if (frac & 0x7fffffffu) return 0;
  std::uint64_t p = (ctrl >> 24) & 0x7f, s = (ctrl >> 12) & 0xf, d = (ctrl >> 16) & 0xf;
  std::uint64_t f = (cfg104 >> 6) & 1u;
  // The boot value 0x0f100100 has p = 15, s = 0 and d = 0, giving 16 * kRefHz / 2 = 216 MHz. Bit 6
  // of the third word would raise the factor from 16 to 17.
  return ((p + f + 1) * (s + 1) * kRefHz / (d + 1)) / 2;
}

// Returns 0 when there is no usable divider. The boot words 0x09111100 and 0x1000a are in integer
// mode: 10 * 27 MHz * 2 / 2 / 10 = 27 MHz.
std::uint64_t Rct::video_hz(std::uint32_t ctrl, std::uint32_t frac, std::uint32_t div) {
  std::uint64_t d = div & 0xffffu;
  if (d == 0) return 0;
  ctrl &= ~0x11u;  // apply and reset bits
  if (!(ctrl & 0x8u)) frac = 0;  // integer mode
  const std::uint64_t s = (ctrl >> 12) & 0xf, pd = (ctrl >> 16) & 0xf;
  // The 32.32 multiplier P + 1 + frac / 2^32.
  const auto multiplier = [](std::uint32_t c, std::uint32_t f) {
    return static_cast<std::int64_t>(((c >> 24) & 0x7fu) + 1) << 32 | f;
  };
  const std::int64_t m = multiplier(ctrl, frac);
  // A documented setting keeps its exact clock; a fraction trimmed near one
  // moves that clock by the trim, scaled as the formula scales the fraction.
  constexpr std::int64_t kNear = std::int64_t{1} << 28;
  const VideoSetting* base = nullptr;
  std::int64_t base_delta = 0;
  for (const VideoSetting& v : kVideoSettings) {
    // The integer multiplier is masked out of the comparison because delta already covers it, so a
    // trim may carry the fraction over into the next integer.
    if ((v.ctrl & ~0x7f000000u) != (ctrl & ~0x7f000000u)) continue;
    const std::int64_t delta = m - multiplier(v.ctrl, v.frac);
    if (delta <= -kNear || delta >= kNear) continue;
    // Two table rows can both be near, since 0xbc7bc7bc and 0xc0000000 differ by less than kNear
    // under the same control word. The smaller distance wins.
    if (base == nullptr || (delta < 0 ? -delta : delta) < (base_delta < 0 ? -base_delta : base_delta))
      base = &v, base_delta = delta;
  }
  // 128 bits are needed: the multiplier takes up to 39 bits and the scale up to 29, which together
  // overflow 64.
  const __int128 scale = static_cast<__int128>(kRefHz) * static_cast<__int128>(s + 1);
  const __int128 per = static_cast<__int128>(pd + 1) << 32;
  if (base != nullptr) {
    const __int128 times_div = static_cast<__int128>(base->hz_times_div) + base_delta * scale / per;
    return times_div <= 0 ? 0 : static_cast<std::uint64_t>(times_div / static_cast<__int128>(d));
  }
  return static_cast<std::uint64_t>(static_cast<__int128>(m) * scale / (per * static_cast<__int128>(d)));
}

void Rct::video_locked() {
  std::uint64_t hz = video_hz(reg(0x014), reg(0x018), reg(0x0a0));
  // A setting without a valid clock keeps the old one, and an unchanged clock does not call back.
  if (hz == 0 || hz == video_) return;
  SIM_TRACE(sim::kTraceDevice, "rct: video clock %llu Hz", static_cast<unsigned long long>(hz));
  video_ = hz;
  if (on_video_) on_video_(hz);
}

void Rct::core_changed() {
  std::uint64_t hz = core_hz(reg(0x000), reg(0x004), reg(0x104));
  if (hz == 0 || hz == core_) return;
  SIM_TRACE(sim::kTraceDevice, "rct: core clock %llu Hz", static_cast<unsigned long long>(hz));
  core_ = hz;
  if (on_core_) on_core_(hz);
}

void Rct::apply_audio_pll() {
  // The lock is dropped before the search, so words that match no table entry leave the PLL
  // unlocked.
  locked_ &= ~kLockAudio;
  lock_[3].cancel();
  // With both selections at zero the source is the reference clock, and rows made for another
  // reference are passed over.
  bool crystal = (reg(0xa4) & 0xffu) == 0 && (reg(0xb4) & 0xffu) == 0;
  for (int row = 0; row < 16; ++row) {
    if (crystal && audio_pll_data::kReferenceHz[row] != kRefHz) continue;
    for (int i = 0; i < 15; ++i) {
      const audio_pll_data::Entry& e = audio_pll_data::kTable[row][i];
      if (e.integer == reg(0x5c) && e.post_divider == reg(0x60) && e.fraction == reg(0x58) &&
          e.control == (reg(0x54) & ~1u)) {
        // The new clock waits in audio_next_ until the lock event copies it to audio_mclk_.
        audio_next_ = audio_pll_data::kMasterClockHz[i];
        apply_pll(kLockAudio, 3);
        return;
      }
    }
  }
  SIM_TRACE(sim::kTraceDevice, "rct: audio PLL words %08x %08x %08x %08x are no table entry: no lock", reg(0x5c),
            reg(0x60), reg(0x58), reg(0x54));
}

void Rct::apply_pll(std::uint32_t lock_bit, int slot) {
  locked_ &= ~lock_bit;
  sim::Event& e = lock_[static_cast<std::size_t>(slot)];
  // Applying again during a pending lock starts the wait over.
  e.cancel();
  if (sim::fault(kPllLockFault)) return;  // stays unlocked
  e.schedule_in(kLockTime);
}

std::uint32_t Rct::read(std::uint32_t offset, int width) {
  offset &= 0x3ff;
  std::uint32_t v = offset == 0x2c ? locked_ : regs_[offset / 4];
  if (width == 4) return v;
  unsigned shift = (offset & 3u) * 8;
  return (v >> shift) & (width == 1 ? 0xffu : 0xffffu);
}

void Rct::write(std::uint32_t offset, std::uint32_t value, int width) {
  offset &= 0x3ff;
  std::uint32_t& r = reg(offset);
  std::uint32_t old = r;
  // A narrow write is merged into the whole word, and the tests below see that word. A byte
  // written to 0x001 while bit 0 is still set therefore applies the core PLL again.
  if (width != 4) {
    unsigned shift = (offset & 3u) * 8;
    std::uint32_t mask = (width == 1 ? 0xffu : 0xffffu) << shift;
    value = (old & ~mask) | ((value << shift) & mask);
  }
  switch (offset & ~3u) {
    case 0x02c:
    case 0x034: return;  // read only
    case 0x000:
    case 0x004:
    case 0x00c:
    case 0x104:
      // Runs while the old register values still stand; after_clock_ at the end runs once the new
      // ones are in effect.
      if (before_clock_) before_clock_();
      break;
    default: break;
  }
  r = value;
  switch (offset & ~3u) {
    case 0x000:
      if (value & 1u) apply_pll(kLockCore, 0);
      core_changed();
      break;
    case 0x004:
    case 0x104: core_changed(); break;
    case 0x014:
      if (value & 1u) apply_pll(kLockVideo, 1);
      break;
    case 0x024:
      if (value & 1u) apply_pll(kLockSensor, 2);
      break;
    case 0x054:
      if (value & 1u) apply_audio_pll();
      break;
    case 0x050:
      // Acts on the rising bit, so rewriting a set bit does not ask for another stop.
      if ((value & 0x20u) && !(old & 0x20u)) sim::world().request_stop(sim::StopReason::PowerOff, "power cut by the clock controller");
      break;
    case 0x068:
      if ((value & 1u) && !(old & 1u)) sim::world().request_stop(sim::StopReason::Reset, "soft reset");
      break;
    default: break;
  }
  switch (offset & ~3u) {
    case 0x000:
    case 0x004:
    case 0x00c:
    case 0x104:
      if (after_clock_) after_clock_();
      break;
    default: break;
  }
}

}  // namespace soc
