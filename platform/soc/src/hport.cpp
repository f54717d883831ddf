/*
 * Models a host port that moves bytes between a peer and two DMA FIFO ports. peer_send queues
 * incoming bytes in rx_ for RxPort, and TxPort appends outgoing ones to to_peer_. A DMA read may
 * be waiting for its port, so whatever can make that port ready has to call port_changed.
 */
#include "soc/hport.h"

#include <algorithm>

namespace soc {

HostPort::HostPort(Dma* dma) : dma_(dma) {
  dma_->attach_port(kRxFifo, &rx_port_);
  dma_->attach_port(kTxFifo, &tx_port_);
}

std::uint32_t HostPort::read(std::uint32_t offset, int width) {
  offset &= 0xffcu;
  std::uint32_t v = offset == 0x28 ? 1u : regs_[offset / 4];
  // The byte offset has been dropped, so a narrow access gets the low bits of the word.
  return width == 4 ? v : v & (width == 2 ? 0xffffu : 0xffu);
}

void HostPort::write(std::uint32_t offset, std::uint32_t value, int width) {
  offset &= 0xffcu;
  if (offset == 0x28) return;  // read only
  std::uint32_t& w = regs_[offset / 4];
  if (width == 4) w = value;
  else w = (w & ~(width == 2 ? 0xffffu : 0xffu)) | (value & (width == 2 ? 0xffffu : 0xffu));
  SIM_TRACE(sim::kTraceDevice, "hport: register 0x%03x = 0x%08x", offset, w);
  // A receive side that comes on may release a waiting DMA read.
  if (offset == 0x24 || offset == 0x4c) dma_->port_changed();
}

void HostPort::peer_send(const std::vector<std::uint32_t>& words) {
  // Low byte first: 0x11223344 queues 44 33 22 11.
  for (std::uint32_t word : words)
    for (int b = 0; b < 4; ++b) rx_.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
  dma_->port_changed();
}

bool HostPort::RxPort::dma_ready(std::uint32_t n) { return h_->rx_on() && h_->rx_.size() >= n; }

bool HostPort::RxPort::dma_read(std::uint8_t* dst, std::uint32_t n) {
  // All or nothing: a short queue is left untouched.
  if (!dma_ready(n)) return false;
  std::copy_n(h_->rx_.begin(), n, dst);
  h_->rx_.erase(h_->rx_.begin(), h_->rx_.begin() + n);
  return true;
}

bool HostPort::TxPort::dma_write(const std::uint8_t* src, std::uint32_t n) {
  if (!h_->tx_on()) return false;
  h_->to_peer_.insert(h_->to_peer_.end(), src, src + n);
  return true;
}

}  // namespace soc
