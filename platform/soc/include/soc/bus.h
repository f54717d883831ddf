// The register bus: drivers touch SoC registers only through readl/writel
// and their 8- and 16-bit forms. Each access goes to the model of the block
// at that address; an access to no block stops the run.
//
// Reads cost the CPU a little virtual time, so polling loops end; a context
// that reads the same register again and again is charged more each time
// (up to kMaxReadCost), which keeps long polls cheap on the host. Every access
// is a point where interrupts and more urgent tasks may take the CPU.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/sim.h"

std::uint32_t readl(std::uint32_t addr);
std::uint16_t readw(std::uint32_t addr);
std::uint8_t readb(std::uint32_t addr);
void writel(std::uint32_t addr, std::uint32_t value);
void writew(std::uint32_t addr, std::uint16_t value);
void writeb(std::uint32_t addr, std::uint8_t value);

namespace soc {

constexpr sim::Time kReadCost = 100 * sim::kNs;
constexpr sim::Time kMaxReadCost = 1 * sim::kUs;

// A register block model.
class Block {
 public:
  virtual ~Block() = default;
  virtual const char* name() const = 0;
  // width is 1, 2 or 4 bytes; offset is from the block base.
  virtual std::uint32_t read(std::uint32_t offset, int width) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, int width) = 0;
};

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Maps [base, base + size) (both 4 KiB aligned) to a block.
  void map(std::uint32_t base, std::uint32_t size, Block* block);
  void unmap(Block* block);
  Block* find(std::uint32_t addr, std::uint32_t* offset) const;

  std::uint32_t read(std::uint32_t addr, int width);
  void write(std::uint32_t addr, std::uint32_t value, int width);

  std::uint64_t accesses() const { return accesses_; }

 private:
  struct Window {
    std::uint32_t base;
    std::uint32_t size;
    Block* block;
  };
  static constexpr std::uint32_t kIoBase = 0x60000000u;
  static constexpr std::uint32_t kIoEnd = 0x80000000u;
  static constexpr unsigned kPageShift = 12;
  // The block of each 4 KiB page of the I/O space and the base of its
  // window: an access finds its block with one look-up.
  struct Page {
    Block* block = nullptr;
    std::uint32_t base = 0;
  };
  // kWidth 0: the width is any_width.
  template <int kWidth>
  std::uint32_t read_as(std::uint32_t addr, int any_width = 0);
  template <int kWidth>
  void write_as(std::uint32_t addr, std::uint32_t value, int any_width = 0);
  friend std::uint32_t(::readl)(std::uint32_t);
  friend std::uint16_t(::readw)(std::uint32_t);
  friend std::uint8_t(::readb)(std::uint32_t);
  friend void(::writel)(std::uint32_t, std::uint32_t);
  friend void(::writew)(std::uint32_t, std::uint16_t);
  friend void(::writeb)(std::uint32_t, std::uint8_t);

  std::vector<Window> windows_;
  std::vector<Page> page_;
  std::uint32_t last_read_ = 0;
  sim::Time read_cost_ = kReadCost;
  std::uint64_t accesses_ = 0;
};

Bus& bus();
bool bus_present();

}  // namespace soc

// Read-modify-write helpers (the caller holds the CPU lock where it matters).
inline void setbitsl(std::uint32_t addr, std::uint32_t bits) { writel(addr, readl(addr) | bits); }
inline void clrbitsl(std::uint32_t addr, std::uint32_t bits) { writel(addr, readl(addr) & ~bits); }
