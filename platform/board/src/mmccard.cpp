// The commands of an MMC card that differ from an SD card's.
#include "board/sdcard.h"
#include "sdregs.h"

namespace board {

// A case that finds the card in the wrong state breaks out to the end, where the command is
// reported illegal; accepted commands return directly. Commands without a case of their own go to
// common_command.
MemoryCard::Result MemoryCard::mmc_command(unsigned index, std::uint32_t arg) {
  using S = CardState;
  Result r;
  bool addressed = (arg >> 16) == rca_;
  if (state_ == S::Slp && index != 0 && index != 5) {
    r.illegal = true;
    return r;
  }
  switch (index) {
    case 1:
      if (state_ != S::Idle) break;
      return op_cond(arg, true);
    case 3:
      if (state_ != S::Ident) break;
      // The host chooses the card's address here, while an SD card proposes its own.
      rca_ = static_cast<std::uint16_t>(arg >> 16);
      state_ = S::Stby;
      return r;
    case 5:  // SLEEP_AWAKE
      if (state_ != S::Stby && state_ != S::Slp) break;
      if (!addressed) {
        r.silent = true;
        return r;
      }
      state_ = (arg & 0x8000u) ? S::Slp : S::Stby;
      r.type = 2;
      return r;
    case 6:
      if (state_ != S::Tran) break;
      return mmc_switch(arg);
    case 8:
      if (state_ != S::Tran) break;
      return read_reg(ext_csd());
    case 14:
      if (state_ != S::Btst) break;
      job_ = Job::BusTestR;
      job_len_ = 512;
      job_left_ = 1;
      job_first_ = true;
      job_fresh_ = true;
      state_ = S::Data;
      return r;
    case 19:
      if (state_ != S::Tran) break;
      // Command 19 opens the bus test and 14 reads it back, which Btst enforces. Clearing bustest_
      // keeps bytes of an earlier test out of this one.
      job_ = Job::BusTestW;
      job_len_ = 512;
      job_left_ = 1;
      bustest_.clear();
      state_ = S::Btst;
      return r;
    case 23:
      if (state_ != S::Tran) break;
      mmc_block_count_ = arg & 0xffffu;
      return r;
    case 35:
    case 36:
      if (state_ != S::Tran) break;
      return erase_bound(arg, index == 35);
    default: {
      bool handled = false;
      r = common_command(index, arg, &handled);
      if (handled) return r;
      break;
    }
  }
  // common_command has overwritten r even when it did not handle the command, so the result starts
  // afresh.
  r = Result{};
  r.illegal = true;
  return r;
}

// SWITCH: access 0 command set, 1 set bits, 2 clear bits, 3 write byte.
MemoryCard::Result MemoryCard::mmc_switch(std::uint32_t arg) {
  Result r;
  r.type = 2;
  unsigned access = (arg >> 24) & 3u;
  unsigned index = (arg >> 16) & 0xffu;
  auto value = static_cast<std::uint8_t>(arg >> 8);
  sim::Time now = sim::now();
  // The busy time and Prg are set before the checks, so a refused switch keeps the card busy too
  // and reports kSwitchError in post_errors.
  busy_until_ = now + timing_.switch_busy;
  state_ = CardState::Prg;
  r.busy = timing_.switch_busy;
  if (access == 0) {
    if ((arg & 7u) != 0) r.post_errors |= cs::kSwitchError;
    return r;
  }
  std::uint8_t old = ext_csd_[index];
  std::uint8_t v = access == 1 ? static_cast<std::uint8_t>(old | value)
                   : access == 2 ? static_cast<std::uint8_t>(old & ~value)
                                 : value;
  // The check is on the resulting byte, not on value: setting bits 2 on a bus width of 1 gives 3,
  // which is refused and leaves ext_csd_, width_ and hs_ as they were.
  bool ok = false;
  switch (index) {
    case mmc::kBusWidth: ok = v <= 2; break;
    case mmc::kHsTiming: ok = v <= 1; break;
    case mmc::kPowerClass: ok = v <= 15; break;
    case mmc::kEraseGroupDef: ok = v <= 1; break;
    case mmc::kPartitionConfig: ok = v == 0; break;  // no boot partitions
    default: ok = false; break;
  }
  if (!ok) {
    r.post_errors |= cs::kSwitchError;
    return r;
  }
  ext_csd_[index] = v;
  if (index == mmc::kBusWidth) width_ = v == 2 ? 8 : v == 1 ? 4 : 1;
  if (index == mmc::kHsTiming) hs_ = v == 1;
  return r;
}

}  // namespace board
