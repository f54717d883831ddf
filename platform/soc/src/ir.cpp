/*
 * Models an infrared receiver that measures the time between edges. play() queues alternating mark
 * and space lengths, edge() replays them in simulated time, and push() turns the intervals into
 * sample ticks in fifo_, which read() drains. The interrupt request is raised at the fill
 * threshold, on overflow, or by the idle event while entries remain, and it stays set until a
 * control write clears it.
 */
#include "soc/ir.h"

#include <algorithm>

#include "soc/vic.h"

namespace soc {

IrReceiver::IrReceiver(Vic* vic, std::function<std::uint64_t()> sample_hz)
    : vic_(vic), sample_hz_(std::move(sample_hz)) {
  edge_.set([this] { edge(); });
  idle_.set([this] {
    if (!fifo_.empty()) raise();
  });
}

bool IrReceiver::sampling() const { return (control_ & 0x2000u) != 0 && sample_hz_() != 0; }

void IrReceiver::update_line() { vic_->set_line(kIrq, request_ && (control_ & 0x2000u) != 0); }

void IrReceiver::raise() {
  request_ = true;
  update_line();
}

void IrReceiver::push(sim::Time length) {
  std::uint64_t hz = sample_hz_();
  // At 50000 samples per second a mark of 9000 us becomes 450 ticks; longer spans are capped at
  // 0xffff below.
  std::uint64_t ticks = static_cast<std::uint64_t>(length) * hz / sim::kSec;
  ++pushed_;
  if (fifo_.size() >= kDepth) {
    // One run of lost entries counts once, until overflow_ is cleared.
    if (!overflow_) ++overflows_;
    overflow_ = true;
    raise();
    return;
  }
  fifo_.push_back(static_cast<std::uint16_t>(std::min<std::uint64_t>(ticks, 0xffff)));
  if (fifo_.size() >= kThreshold) raise();
  idle_.schedule_in(kIdle);
}

void IrReceiver::edge() {
  sim::Time now = sim::now();
  // Time before sampling was switched on does not count towards the first interval.
  if (sampling()) push(now - std::max(last_edge_, sampling_since_));
  last_edge_ = now;
  if (pending_.empty()) return;  // trains end on a mark: the input is idle now
  std::uint32_t us = pending_.front();
  pending_.pop_front();
  edge_.schedule_in(static_cast<sim::Time>(us) * sim::kUs);
}

void IrReceiver::play(const std::vector<std::uint32_t>& us, std::uint32_t gap_us) {
  if (us.empty()) return;
  std::size_t n = us.size() - (us.size() % 2 == 0 ? 1 : 0);  // a trailing space is idle anyway
  if (n == 0) return;
  bool idle = !edge_.pending();
  // Queued trains end on a mark, so the gap serves as the space before the next train and keeps
  // marks and spaces alternating.
  if (!idle) pending_.push_back(std::max<std::uint32_t>(gap_us, 1));
  pending_.insert(pending_.end(), us.begin(), us.begin() + static_cast<std::ptrdiff_t>(n));
  if (idle) edge_.schedule_in(0);
}

std::uint32_t IrReceiver::read(std::uint32_t offset, int) {
  switch (offset) {
    case 0x00: return control_ | (overflow_ ? 0x8u : 0u);
    case 0x04: return static_cast<std::uint32_t>(fifo_.size());
    case 0x08: {
      if (fifo_.empty()) return 0;
      std::uint16_t v = fifo_.front();
      fifo_.pop_front();
      return v;
    }
    default: return 0;
  }
}

void IrReceiver::write(std::uint32_t offset, std::uint32_t value, int) {
  if (offset != 0x00) return;
  if (value & 0x4000u) {
    fifo_.clear();
    overflow_ = false;
    request_ = false;
    control_ = 0;
    idle_.cancel();
    update_line();
    return;
  }
  bool was = sampling();
  if (value & 0x1000u) {
    overflow_ = false;
    request_ = false;
  }
  // The acknowledge bit is not stored, and bit 3 is supplied by read() from overflow_.
  control_ = value & ~(0x1000u | 0x8u);
  if (!was && sampling()) sampling_since_ = sim::now();
  update_line();
}

}  // namespace soc
