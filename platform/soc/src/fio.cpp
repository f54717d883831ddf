#include "soc/fio.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "soc/vic.h"

namespace soc {

namespace {
constexpr std::uint32_t kStatusReady = 0x40u;
constexpr std::uint32_t kStatusFail = 0x01u;
constexpr std::uint32_t kDmaDone = 1u << 24;
constexpr std::uint32_t kDmaUncorrectable = 1u << 26;
constexpr std::uint32_t kDmaBits = 7u << 24;
constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kSlice = 16;
constexpr std::uint32_t kEccAt = 6;
}  // namespace

// Bit-position code: the XOR of the positions of the 1 bits (12 bits) and
// the same XOR with the overall parity folded in, so that one flipped bit
// shows as its position in one half and its complement in the other.
std::uint32_t nand_ecc(const std::uint8_t* sector) {
  // Eight bytes at a time: bit j of word k is bit 64k + j of the sector. The
  // words of odd weight give the high six bits of the XOR, the bits set an
  // odd number of times over all words (their XOR) the low six.
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t all = 0;
  std::uint32_t high = 0;
  for (std::uint32_t k = 0; k < kSector / 8; ++k) {
    std::uint64_t w;
    std::memcpy(&w, sector + 8 * k, sizeof w);
    all ^= w;
    if (std::popcount(w) & 1) high ^= k;
  }
  constexpr std::uint64_t kBit[6] = {0xaaaaaaaaaaaaaaaaull, 0xccccccccccccccccull, 0xf0f0f0f0f0f0f0f0ull,
                                     0xff00ff00ff00ff00ull, 0xffff0000ffff0000ull, 0xffffffff00000000ull};
  std::uint32_t low = 0;
  for (unsigned m = 0; m < 6; ++m) low |= static_cast<std::uint32_t>(std::popcount(all & kBit[m]) & 1) << m;
  std::uint32_t x = high << 6 | low;
  bool parity = (std::popcount(all) & 1) != 0;
  std::uint32_t y = x ^ (parity ? 0xfffu : 0u);
  // An all-0xff sector gives x = 0 and even parity: ECC 0, stored as 0xffffff.
  return x | (y << 12);
}

// The stored code is the bit-position code XOR a key whose halves are never
// those of a code (a code's halves are equal or complements), so an erased
// ECC belongs to an erased sector only, never to data a program left
// without its ECC: that reads uncorrectable, not "corrected".
constexpr std::uint32_t kEccKey = 0x123u | 0x456u << 12;

bool all_ff(const std::uint8_t* sector) {
  for (std::uint32_t i = 0; i < kSector; ++i)
    if (sector[i] != 0xff) return false;
  return true;
}

void nand_ecc_store(const std::uint8_t* sector, std::uint8_t* slice) {
  std::uint32_t e = all_ff(sector) ? 0xffffffu : ~(nand_ecc(sector) ^ kEccKey) & 0xffffffu;
  slice[kEccAt] = static_cast<std::uint8_t>(e);
  slice[kEccAt + 1] = static_cast<std::uint8_t>(e >> 8);
  slice[kEccAt + 2] = static_cast<std::uint8_t>(e >> 16);
}

int nand_ecc_check(std::uint8_t* sector, const std::uint8_t* slice) {
  std::uint32_t stored = ~(static_cast<std::uint32_t>(slice[kEccAt]) | (static_cast<std::uint32_t>(slice[kEccAt + 1]) << 8) |
                           (static_cast<std::uint32_t>(slice[kEccAt + 2]) << 16)) &
                         0xffffffu;
  if (stored == 0) {
    // Erased ECC: an erased sector, with at most one flipped bit.
    std::uint32_t zeros = 0, at = 0;
    for (std::uint32_t i = 0; i < kSector && zeros < 2; ++i) {
      const auto inv = static_cast<std::uint8_t>(~sector[i]);
      if (inv == 0) continue;
      at = i * 8 + static_cast<std::uint32_t>(std::countr_zero(inv));
      zeros += static_cast<std::uint32_t>(std::popcount(inv));
    }
    if (zeros > 1) return -1;
    if (zeros == 0) return 0;
    sector[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
    return 1;
  }
  std::uint32_t s = nand_ecc(sector) ^ kEccKey ^ stored;
  if (s == 0) return 0;
  std::uint32_t sx = s & 0xfffu;
  std::uint32_t sy = s >> 12;
  if ((sx ^ sy) == 0xfffu) {
    sector[sx / 8] ^= static_cast<std::uint8_t>(1u << (sx % 8));
    return 1;
  }
  if (std::popcount(s) == 1) return 1;  // a flipped bit of the ECC itself
  return -1;
}

Fio::Fio(Vic* vic, std::function<bool()> write_enabled) : vic_(vic), write_enabled_(std::move(write_enabled)) {
  regs_[0x140 / 4] = kStatusReady;
  cmd_done_.set([this] { finish_command(pending_status_); });
  dma_done_.set([this] { finish_dma(pending_dma_status_); });
}

std::uint32_t Fio::read(std::uint32_t offset, int width) {
  std::uint32_t word = regs_[(offset & 0xfff) / 4];
  if (width == 4) return word;
  unsigned shift = (offset & 3u) * 8;
  return (word >> shift) & (width == 2 ? 0xffffu : 0xffu);
}

void Fio::write(std::uint32_t offset, std::uint32_t value, int width) {
  const std::uint32_t reg = offset & 0xffcu;
  std::uint32_t& word = regs_[reg / 4];
  if (width == 4) {
    word = value;
  } else {
    // Narrow writes change only their own bytes.
    unsigned shift = (offset & 3u) * 8;
    std::uint32_t mask = (width == 2 ? 0xffffu : 0xffu) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
  }
  SIM_TRACE(sim::kTraceDevice, "fio: register 0x%03x = 0x%08x", reg, word);
  switch (reg) {
    case 0x124: nand_command(word); return;
    case 0x150:
      // Acknowledging the NAND interrupt clears the command-done status.
      if ((word & 1u) == 0) regs_[0x004 / 4] &= ~1u;
      update_lines();
      return;
    case 0x004:
    case 0x08c: update_lines(); return;
    case 0x080:
      if ((word & 0x80000000u) && ((word >> 28) & 3u) == 0) nand_dma_start(word);
      break;
    default: break;
  }
  if (reg != 0x000 && reg != 0x080) return;
  int slot = sd_slot();
  if (slot == slot_) return;
  slot_ = slot;
  if (on_route_) on_route_(slot);
}

int Fio::sd_slot() const {
  if (module_select() != 3) return -1;
  return (peek(0x000) & 1u) ? 1 : 0;
}

std::uint64_t Fio::linear(std::uint32_t low) const {
  std::uint64_t bank = (peek(0x120) >> 28) & 3u;
  return (bank << 32) | low;
}

Fio::Area Fio::area() const {
  std::uint32_t ecc = (peek(0x120) >> 26) & 3u;
  if (ecc == 3) return Area::kSpare;
  if (ecc == 1) return Area::kMainEcc;
  return Area::kMain;
}

void Fio::update_lines() {
  vic_->set_line(kCmdIrq, (regs_[0x004 / 4] & 1u) != 0);
  vic_->set_line(kDmaIrq, (regs_[0x08c / 4] & kDmaBits) != 0);
}

void Fio::finish_command(std::uint32_t status) {
  regs_[0x140 / 4] = status;
  regs_[0x150 / 4] |= 1u;
  regs_[0x004 / 4] |= 1u;
  update_lines();
}

void Fio::finish_dma(std::uint32_t dma_status) {
  xfer_busy_ = false;
  regs_[0x080 / 4] &= ~0x80000000u;  // the start bit reads 1 while the transfer runs
  fifo_.clear();
  fifo_pos_ = 0;
  regs_[0x08c / 4] = dma_status;
  finish_command(pending_status_);
}

void Fio::nand_command(std::uint32_t value) {
  const std::uint32_t cmd = value & 0xfu;
  const std::uint64_t addr = linear(value & ~0xfu);
  std::uint32_t status = kStatusReady;
  sim::Time t = kCmdTime;
  switch (cmd) {
    case 2: break;
    case 10: regs_[0x144 / 4] = nand_ ? nand_->read_id(addr) : 0u; break;
    case 12: status = regs_[0x140 / 4]; break;
    case 9: {
      t = kEraseTime;
      bool ok = nand_ != nullptr && write_enabled_();
      if (ok) {
        std::uint64_t block = addr / nand_->page_size() / nand_->pages_per_block();
        ok = nand_->erase_block(block);
      }
      if (!ok) status |= kStatusFail;
      break;
    }
    case 7: {
      t = kReadTime + kProgramTime;
      bool ok = nand_ != nullptr && write_enabled_();
      if (ok) {
        std::uint64_t src = addr / nand_->page_size();
        std::uint64_t dst = linear(peek(0x148)) / nand_->page_size();
        std::vector<std::uint8_t> m(nand_->page_size()), s(nand_->spare_size());
        bool unc = false;
        nand_->read_page(src, m.data(), s.data(), &unc);
        ok = nand_->program_page(dst, m.data(), s.data());
      }
      if (!ok) status |= kStatusFail;
      break;
    }
    default:
      SIM_TRACE(sim::kTraceDevice, "fio: NAND command %u ignored", cmd);
      break;
  }
  pending_status_ = status;
  cmd_done_.schedule_in(t);
}

void Fio::nand_dma_start(std::uint32_t value) {
  xfer_busy_ = true;
  xfer_program_ = (value & 0x40000000u) != 0;
  xfer_area_ = area();
  xfer_addr_ = linear(peek(0x084));
  xfer_len_ = value & 0x3fffffu;
  if (xfer_program_) {
    if (fifo_.size() >= xfer_len_) run_program();
    return;
  }
  // A read fetches its pages at once; the DMA channel drains them.
  fifo_.assign(xfer_len_, 0xff);
  fifo_pos_ = 0;
  std::uint32_t dma_status = kDmaDone;
  sim::Time t = xfer_len_ * kBusPerByte;
  if (nand_ == nullptr) {
    pending_status_ = kStatusReady;
    pending_dma_status_ = dma_status;
    dma_done_.schedule_in(t + kReadTime);
    return;
  }
  const std::uint32_t ps = nand_->page_size();
  const std::uint32_t ss = nand_->spare_size();
  const std::uint32_t unit = xfer_area_ == Area::kSpare ? ss : ps;
  std::uint64_t page = xfer_addr_ / ps;
  // A read may start inside its first page: at a sector of the main area
  // (byte address of the sector) or a 16-byte slice of the spare (page
  // address + 16 per slice). Only the sectors it moves meet their ECC.
  std::uint32_t skip = static_cast<std::uint32_t>(xfer_addr_ % ps);
  page_buf_.resize(ps);
  spare_buf_.resize(ss);
  std::vector<std::uint8_t>& m = page_buf_;
  std::vector<std::uint8_t>& s = spare_buf_;
  for (std::uint32_t done = 0; done < xfer_len_; ++page) {
    t += kReadTime;
    if (page >= nand_->total_pages()) {
      dma_status = 0;  // no such page: the controller never reports done
      break;
    }
    bool unc = false;
    nand_->read_page(page, m.data(), s.data(), &unc);
    const std::uint32_t from_at = skip < unit ? skip : 0;
    const std::uint32_t n = std::min(unit - from_at, xfer_len_ - done);
    skip = 0;
    if (xfer_area_ == Area::kMainEcc) {
      for (std::uint32_t sec = from_at / kSector; sec < ps / kSector && sec * kSector < from_at + n; ++sec) {
        std::uint8_t* slice = s.data() + sec * kSlice;
        if (sec * kSlice + kSlice > ss) break;
        if (nand_ecc_check(m.data() + sec * kSector, slice) < 0) unc = true;
      }
      if (unc) dma_status |= kDmaUncorrectable;
    }
    const std::uint8_t* from = xfer_area_ == Area::kSpare ? s.data() : m.data();
    std::memcpy(fifo_.data() + done, from + from_at, n);
    done += n;
  }
  pending_status_ = kStatusReady;
  pending_dma_status_ = dma_status;
  dma_done_.schedule_in(t);
}

void Fio::run_program() {
  std::uint32_t status = kStatusReady;
  sim::Time t = xfer_len_ * kBusPerByte;
  if (nand_ == nullptr) {
    status |= kStatusFail;
  } else {
    const std::uint32_t ps = nand_->page_size();
    const std::uint32_t ss = nand_->spare_size();
    const std::uint32_t unit = xfer_area_ == Area::kSpare ? ss : ps;
    std::uint64_t page = xfer_addr_ / ps;
    page_buf_.resize(ps);
    spare_buf_.resize(ss);
    std::vector<std::uint8_t>& m = page_buf_;
    std::vector<std::uint8_t>& s = spare_buf_;
    for (std::uint32_t done = 0; done < xfer_len_; done += unit, ++page) {
      t += kProgramTime;
      std::fill(m.begin(), m.end(), 0xff);
      std::fill(s.begin(), s.end(), 0xff);
      std::uint32_t n = std::min(unit, xfer_len_ - done);
      if (xfer_area_ == Area::kSpare) {
        std::memcpy(s.data(), fifo_.data() + done, n);
      } else {
        std::memcpy(m.data(), fifo_.data() + done, n);
        if (xfer_area_ == Area::kMainEcc)
          for (std::uint32_t sec = 0; sec < ps / kSector && sec * kSlice + kSlice <= ss; ++sec)
            nand_ecc_store(m.data() + sec * kSector, s.data() + sec * kSlice);
      }
      bool ok = page < nand_->total_pages() && write_enabled_() && nand_->program_page(page, m.data(), s.data());
      if (!ok) {
        status |= kStatusFail;
        break;
      }
    }
  }
  pending_status_ = status;
  pending_dma_status_ = kDmaDone;
  dma_done_.schedule_in(t);
}

bool Fio::dma_read(std::uint8_t* dst, std::uint32_t n) {
  if (!xfer_busy_ || xfer_program_ || fifo_pos_ + n > fifo_.size()) return false;
  std::memcpy(dst, fifo_.data() + fifo_pos_, n);
  fifo_pos_ += n;
  return true;
}

bool Fio::dma_write(const std::uint8_t* src, std::uint32_t n) {
  if (xfer_busy_ && !xfer_program_) return false;
  fifo_.insert(fifo_.end(), src, src + n);
  if (xfer_busy_ && fifo_.size() >= xfer_len_ && !dma_done_.pending()) run_program();
  return true;
}

}  // namespace soc
