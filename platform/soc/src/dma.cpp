/*
 * Moves data between DRAM and device ports, as single transfers from a channel's registers or as
 * chains of descriptors in DRAM. A control write with bit 31 set calls start(); begin_step()
 * schedules the channel's event by byte count, and finish_step() copies at that moment, then ends
 * the transfer or begins the next descriptor. A port that is not ready leaves the channel stalled
 * until port_changed(). The channels share one interrupt line, so a change of status has to be
 * followed by update_irq().
 */
#include "soc/dma.h"

#include <cstring>
#include <vector>

#include "soc/busmaster.h"
#include "soc/dram.h"
#include "soc/vic.h"

namespace soc {

namespace {

const sim::FaultPoint kDmaErrorFault{"dma.error"};
constexpr std::uint32_t kCountMask = 0x3fffffu;
constexpr std::uint32_t kStatusSingle = 0x00400000u;
constexpr std::uint32_t kStatusDone = 0x08400000u;
constexpr std::uint32_t kStatusEnd = 0x10000000u;
constexpr std::uint32_t kStatusError = 0x1u;
constexpr std::uint32_t kStopAfter = 1u << 24;
}  // namespace

Dma::Dma(Vic* vic) : vic_(vic) {
  // Each event captures this and its channel index, so the Dma object must stay at its address.
  for (int i = 0; i < kChannels; ++i) ch_[static_cast<std::size_t>(i)].done.set([this, i] { finish_step(i); });
}

bool Dma::copy(std::uint32_t src, std::uint32_t dst, std::uint32_t n) {
  if (n == 0) return true;
  // A port is matched by its exact address and takes precedence over DRAM; an address a few bytes
  // further on is treated as memory.
  auto sp = ports_.find(src);
  auto dp = ports_.find(dst);
  std::uint8_t* s = sp == ports_.end() ? bus_master_at(src, n) : nullptr;
  std::uint8_t* d = dp == ports_.end() ? bus_master_at(dst, n) : nullptr;
  if ((sp == ports_.end() && s == nullptr) || (dp == ports_.end() && d == nullptr)) {
    sim::report("dma", "transfer of %u bytes from 0x%08x to 0x%08x reaches no memory", n, src, dst);
    return false;
  }
  std::vector<std::uint8_t> tmp;
  if (s == nullptr) {
    tmp.resize(n);
    if (!sp->second->dma_read(tmp.data(), n)) return false;
    s = tmp.data();
  }
  if (d == nullptr) {
    if (!dp->second->dma_write(s, n)) return false;
  } else {
    // Source and destination may overlap in DRAM, hence memmove.
    std::memmove(d, s, n);
  }
  bytes_ += n;
  return true;
}

void Dma::update_irq() {
  bool any = false;
  for (const auto& c : ch_) any = any || c.status != 0;
  if (vic_ != nullptr) vic_->set_line(kIrqLine, any);
}

void Dma::start(int i) {
  Channel& c = ch_[static_cast<std::size_t>(i)];
  c.busy = true;
  c.stalled = false;
  c.chained = (c.control & 0x40000000u) != 0;
  c.desc = c.first_desc;
  SIM_TRACE(sim::kTraceDevice, "dma%d start %s", i, c.chained ? "chain" : "single");
  begin_step(i);
}

void Dma::begin_step(int i) {
  Channel& c = ch_[static_cast<std::size_t>(i)];
  std::uint32_t n = c.control & kCountMask;
  if (c.chained && !bus_master_read32(c.desc + 16, &n)) n = 0;  // reported when it completes
  // For a chain this count only sets the step's duration: finish_step() reads the descriptor again
  // and copies what it says by then.
  c.count = n;
  c.done.schedule_in(kSetup + static_cast<sim::Time>(n) * kPerByte);
}

bool Dma::must_wait(std::uint32_t src, std::uint32_t dst, std::uint32_t n) {
  auto sp = ports_.find(src);
  if (sp != ports_.end() && !sp->second->dma_ready(n)) return true;
  auto dp = ports_.find(dst);
  return dp != ports_.end() && !dp->second->dma_ready(n);
}

// Wakes each stalled channel without asking which port changed; finish_step() tests again and may
// stall once more. Only kSetup is charged, as the time for the bytes has already passed.
void Dma::port_changed() {
  for (std::size_t i = 0; i < ch_.size(); ++i) {
    Channel& c = ch_[i];
    if (!c.stalled || !c.busy) continue;
    c.stalled = false;
    c.done.schedule_in(kSetup);
  }
}

void Dma::finish_step(int i) {
  Channel& c = ch_[static_cast<std::size_t>(i)];
  {
    std::uint32_t src = c.src, dst = c.dst, n = c.count;
    if (c.chained) {
      std::uint32_t w0 = 0, w1 = 0, w4 = 0;
      if (bus_master_read32(c.desc, &w0) && bus_master_read32(c.desc + 4u, &w1) && bus_master_read32(c.desc + 16u, &w4)) {
        src = w0;
        dst = w1;
        n = w4;
      }
    }
    if (must_wait(src, dst, n)) {
      // Nothing has been copied or reported yet, so the step can be run again from its start. The
      // channel stays busy, which keeps control writes out.
      c.stalled = true;
      return;
    }
  }
  // Asked only after the wait, so a stalled step does not use up a hit of the fault point.
  bool fail = sim::fault(kDmaErrorFault);
  if (!c.chained) {
    if (!fail) fail = !copy(c.src, c.dst, c.count);
    c.status = fail ? kStatusError : kStatusSingle;
    c.busy = false;
    c.control &= ~0x80000000u;
    update_irq();
    return;
  }
  std::uint32_t w[6];
  bool ok = true;
  for (int k = 0; k < 6 && ok; ++k) ok = bus_master_read32(c.desc + 4u * static_cast<std::uint32_t>(k), &w[k]);
  if (!ok) {
    sim::report("dma", "channel %d: descriptor at 0x%08x is outside DRAM", i, c.desc);
    fail = true;
  }
  if (!fail) fail = !copy(w[0], w[1], w[4]);
  ++descs_;
  // fail is tested first because w is not completely filled when the descriptor could not be read.
  bool last = fail || w[2] == 0 || (w[5] & kStopAfter) != 0;
  // A last descriptor of 0x200 bytes reports 0x18400200, the same one mid-chain 0x08400200, and a
  // failed one 0x10000001.
  std::uint32_t report = fail ? (kStatusEnd | kStatusError) : (kStatusDone | (w[4] & kCountMask) | (last ? kStatusEnd : 0));
  if (ok && w[3] != 0) bus_master_write32(w[3], report);
  // Set after every descriptor, not just the last, so the interrupt line can rise while the chain
  // is still running.
  c.status = fail ? kStatusError : (last ? (kStatusDone | kStatusEnd) : kStatusDone);
  if (last) {
    c.busy = false;
    c.control &= ~0x80000000u;
  } else {
    // Only the working pointer advances; first_desc keeps the chain's head for register reads and
    // for the next start. It must be set before begin_step(), which reads the count through it.
    c.desc = w[2];
    begin_step(i);
  }
  update_irq();
}

std::uint32_t Dma::read(std::uint32_t offset, int /*width*/) {
  if (offset >= 0x300 && offset < 0x300 + 0x10 * kChannels) {
    // Channel registers are 0x10 apart: offset 0x314 is channel 1, register 0x4, its source.
    const Channel& c = ch_[(offset - 0x300) / 0x10];
    switch (offset & 0xc) {
      case 0x0: return c.busy ? (c.control | 0x80000000u) : (c.control & ~0x80000000u);
      case 0x4: return c.src;
      case 0x8: return c.dst;
      case 0xc: return c.status;
    }
  }
  if (offset >= 0x380 && offset < 0x380 + 4 * kChannels) return ch_[(offset - 0x380) / 4].first_desc;
  if (offset == 0x3f0) {
    std::uint32_t v = 0;
    for (int i = 0; i < kChannels; ++i)
      if (ch_[static_cast<std::size_t>(i)].status != 0) v |= 1u << i;
    return v;
  }
  return 0;
}

void Dma::write(std::uint32_t offset, std::uint32_t value, int /*width*/) {
  if (offset >= 0x300 && offset < 0x300 + 0x10 * kChannels) {
    int i = static_cast<int>((offset - 0x300) / 0x10);
    Channel& c = ch_[static_cast<std::size_t>(i)];
    switch (offset & 0xc) {
      case 0x0:
        // Refused before anything is stored, since a running chain still uses the control word.
        if (c.busy) {
          sim::report("dma", "channel %d: control written while a transfer runs (ignored)", i);
          return;
        }
        c.control = value;
        if (value & 0x80000000u) start(i);
        return;
      case 0x4: c.src = value; return;
      case 0x8: c.dst = value; return;
      case 0xc:
        // Stored as written: 0 acknowledges the channel, and a nonzero value raises the line.
        c.status = value;
        update_irq();
        return;
    }
  }
  if (offset >= 0x380 && offset < 0x380 + 4 * kChannels) ch_[(offset - 0x380) / 4].first_desc = value;
  if (offset == 0x3f0 && value == 0) {
    // The boot programs acknowledge the channel interrupt by writing 0.
    for (auto& c : ch_) c.status = 0;
    update_irq();
  }
}

}  // namespace soc
