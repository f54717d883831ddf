// An aligned buffer from the cached pool (32-byte alignment for DMA),
// released at scope end, shared by the firmware-partition code.
#pragma once

#include "kernel/itron.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace fwbuf {

class AlignedBuf {
 public:
  // report: print "rel_align_buf failed" when the release fails.
  explicit AlignedBuf(UW size, bool report = false) : report_(report) {
    ok_ = get_align_buf(&p_, &raw_, size < 32 ? 32 : size, 32, 1) == 0;
  }
  ~AlignedBuf() {
    if (ok_ && rel_align_buf(raw_, 1) != 0 && report_) printk("rel_align_buf failed");
  }
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;
  bool ok() const { return ok_; }
  UB* data() const { return static_cast<UB*>(p_); }

 private:
  void* p_ = nullptr;
  void* raw_ = nullptr;
  bool ok_ = false;
  bool report_ = false;
};

}  // namespace fwbuf
