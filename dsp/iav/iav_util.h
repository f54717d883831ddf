// Small helpers of the DSP interface: explicit little-endian access to
// DSP-visible records, the CPU lock in either context, the system time.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/itron.h"

namespace iav {

inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The address the DSP sees for a DRAM address.
constexpr std::uint32_t phys(std::uint32_t addr) { return addr & 0x0fffffffu; }

// CPU lock for a short section, in task or handler context; nests inside a
// section that already holds it.
class CpuLock {
 public:
  CpuLock() : handler_(sns_ctx() != 0), taken_(false) {
    if (!sns_loc()) taken_ = (handler_ ? iloc_cpu() : loc_cpu()) == E_OK;
  }
  ~CpuLock() { release(); }
  void release() {
    if (taken_) handler_ ? iunl_cpu() : unl_cpu();
    taken_ = false;
  }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool handler_;
  bool taken_;
};

// Holds a kernel mutex for a scope; an id of 0 (not created) holds nothing.
class MutexGuard {
 public:
  explicit MutexGuard(ID id) : id_(id > 0 && loc_mtx(id) == E_OK ? id : 0) {}
  ~MutexGuard() {
    if (id_ > 0) unl_mtx(id_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  ID id_;
};

// System time in milliseconds (low word).
inline std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

}  // namespace iav
