/*
 * Models an SD or MMC memory card on top of a disk image, at the level of commands, responses and
 * data blocks. The constructor works out capacity and addressing from the card kind and image
 * size, and power() takes the card from Off to Idle. command() checks the card's state, hands over
 * to the SD or MMC command set and builds the response. A data command leaves a job behind, which
 * read_block and write_block work through one block at a time, or plan_run and run_blocks in bulk.
 * Errors gather in status_ until a response reports them.
 */
#include "board/sdcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sdregs.h"

namespace board {

// ---------------------------------------------------------------- kinds

bool parse_card_kind(const std::string& text, CardKind* out) {
  // "sd" is a second name for a standard-capacity card. On an unknown name *out is left as it was.
  if (text == "sdhc") *out = CardKind::Sdhc;
  else if (text == "sdsc" || text == "sd") *out = CardKind::Sdsc;
  else if (text == "mmc") *out = CardKind::Mmc;
  else return false;
  return true;
}

const char* card_kind_name(CardKind kind) {
  switch (kind) {
    case CardKind::Sdhc: return "sdhc";
    case CardKind::Sdsc: return "sdsc";
    case CardKind::Mmc: return "mmc";
  }
  return "?";
}

// ---------------------------------------------------------------- memory card

namespace {

// The card's fault points (see sdcard.h).
struct CardFaultPoints {
  sim::FaultPoint auto_stop{"card.auto_stop"};
  sim::FaultPoint bus_test{"card.bus_test"};
  sim::FaultPoint cmd8_echo{"card.cmd8_echo"};
  sim::FaultPoint cmd_crc{"card.cmd_crc"};
  sim::FaultPoint cmd_end_bit{"card.cmd_end_bit"};
  sim::FaultPoint cmd_index{"card.cmd_index"};
  sim::FaultPoint cmd_timeout{"card.cmd_timeout"};
  sim::FaultPoint data_crc{"card.data_crc"};
  sim::FaultPoint data_end_bit{"card.data_end_bit"};
  sim::FaultPoint data_timeout{"card.data_timeout"};
  sim::FaultPoint init_busy{"card.init_busy"};
  sim::FaultPoint power_cut{"card.power_cut"};
  sim::FaultPoint power_cut_torn{"card.power_cut_torn"};
  sim::FaultPoint remove{"card.remove"};
  sim::FaultPoint write_busy{"card.write_busy"};
};
const CardFaultPoints kFault;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint32_t kSdOcrWindow = 0x00ff8000u;   // 2.7-3.6 V
constexpr std::uint32_t kMmcOcrWindow = 0x00ff8080u;  // and 1.70-1.95 V
constexpr std::uint32_t kOcrBusy = 1u << 31;           // set: power-up done

// The values fill CardTiming by position, so a change to the order of its fields must be matched
// in each of these lists.
CardTiming timing_for(CardKind kind) {
  switch (kind) {
    case CardKind::Sdhc:  // a class 10 card
      return {50 * sim::kMs, 100 * sim::kUs, 2 * sim::kUs, 25600 * sim::kNs, 250 * sim::kUs, 1 * sim::kMs,
              250 * sim::kNs, 0, 8, 25000000, 50000000};
    case CardKind::Sdsc:  // an old class 2 card
      return {100 * sim::kMs, 300 * sim::kUs, 5 * sim::kUs, 85 * sim::kUs, 500 * sim::kUs, 2 * sim::kMs,
              500 * sim::kNs, 0, 16, 25000000, 25000000};
    case CardKind::Mmc:
      return {30 * sim::kMs, 100 * sim::kUs, 2 * sim::kUs, 34 * sim::kUs, 200 * sim::kUs, 1 * sim::kMs,
              250 * sim::kNs, 100 * sim::kUs, 8, 26000000, 52000000};
  }
  return {};
}

// A byte-addressed card's CSD capacity: the largest (C_SIZE + 1) <<
// (C_SIZE_MULT + 2) << READ_BL_LEN that fits the image, up to 2 GiB.
void byte_capacity(std::uint64_t size, unsigned* bl, unsigned* c_size, unsigned* mult, std::uint64_t* cap) {
  std::uint64_t sz = std::min<std::uint64_t>(size, 2 * kGiB);
  *bl = sz > 1 * kGiB ? 10 : 9;
  *mult = 7;
  // Starts with the largest unit and halves it until one fits in the image. A 1 GiB image has
  // 512-byte blocks and a 256 KiB unit, so 4096 units and a C_SIZE of 4095. A 100 KiB image goes
  // down to a 64 KiB unit and has a capacity of 64 KiB; the rest is not reachable.
  std::uint64_t unit = std::uint64_t{1} << (*mult + 2 + *bl);
  while (sz / unit == 0 && *mult > 0) {
    --*mult;
    unit >>= 1;
  }
  // C_SIZE has 12 bits, hence at most 4096 units. An image smaller than the smallest unit of 2 KiB
  // gives a capacity of 0.
  std::uint64_t n = std::min<std::uint64_t>(4096, sz / unit);
  *c_size = n == 0 ? 0 : static_cast<unsigned>(n - 1);
  *cap = n * unit;
}

bool is_state(CardState s, std::initializer_list<CardState> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

MemoryCard::MemoryCard(CardKind kind, std::unique_ptr<CardImage> image)
    : kind_(kind), image_(std::move(image)), timing_(timing_for(kind)) {
  setup_registers();
}

MemoryCard::~MemoryCard() = default;

// Derives the capacity fields once from the image size. capacity_ may be smaller than the image,
// since it is rounded down to what the registers can express, and the address checks use
// capacity_.
void MemoryCard::setup_registers() {
  std::uint64_t size = image_->size();
  switch (kind_) {
    case CardKind::Sdhc: {
      // SDHC counts in 512 KiB units, and C_SIZE holds the count less one in 22 bits, which limits
      // the card to 2 TiB. A 1 GiB image is 2048 units, so C_SIZE is 2047.
      std::uint64_t units = std::min<std::uint64_t>(size / (512 * kKiB), 0x400000);
      c_size_ = units == 0 ? 0 : static_cast<unsigned>(units - 1);
      capacity_ = units * 512 * kKiB;
      block_addressed_ = true;
      read_bl_len_ = 9;
      break;
    }
    case CardKind::Sdsc:
      byte_capacity(size, &read_bl_len_, &c_size_, &c_size_mult_, &capacity_);
      block_addressed_ = false;
      break;
    case CardKind::Mmc:
      if (size > 2 * kGiB) {
        // Above 2 GiB the byte addresses and the CSD formula no longer suffice: the card takes
        // sector numbers of 32 bits, and C_SIZE is set to its highest value.
        std::uint64_t sectors = std::min<std::uint64_t>(size / 512, 0xffffffffu);
        capacity_ = sectors * 512;
        block_addressed_ = true;
        read_bl_len_ = 9;
        c_size_ = 0xfff;
        c_size_mult_ = 7;
      } else {
        byte_capacity(size, &read_bl_len_, &c_size_, &c_size_mult_, &capacity_);
        block_addressed_ = false;
      }
      // Must be sized before clear_volatile, which writes into it for an MMC card.
      ext_csd_.assign(512, 0);
      break;
  }
  clear_volatile();
}

// Puts back what a reset or a loss of power forgets. The password, the lock, the write protection
// and the image are left alone, and state_ is for the caller to set.
void MemoryCard::clear_volatile() {
  rca_ = 0;
  width_ = 1;
  hs_ = false;
  blocklen_ = 512;
  status_ = 0;
  init_started_ = false;
  if_cond_ok_ = false;
  hcs_ = false;
  app_next_ = false;
  pre_erase_ = 0;
  mmc_block_count_ = 0;
  erase_start_set_ = erase_end_set_ = false;
  job_ = Job::None;
  job_fresh_ = false;
  program_until_ = busy_until_ = 0;
  if (is_mmc()) {
    ext_csd_[mmc::kBusWidth] = 0;
    ext_csd_[mmc::kHsTiming] = 0;
    ext_csd_[mmc::kPowerClass] = 0;
    ext_csd_[mmc::kEraseGroupDef] = 0;
  }
}

std::uint32_t MemoryCard::ocr() const {
  // The busy bit reads as "done" once the card has left Idle. An SD card shows its high-capacity
  // bit only from then on, while an MMC card shows its sector-addressing bit at once.
  bool ready = state_ != CardState::Idle && state_ != CardState::Off && state_ != CardState::Ina;
  if (is_mmc()) {
    std::uint32_t v = kMmcOcrWindow | (block_addressed_ ? 0x40000000u : 0u);
    return ready ? v | kOcrBusy : v;
  }
  std::uint32_t v = kSdOcrWindow;
  if (ready) v |= kOcrBusy | (kind_ == CardKind::Sdhc ? 0x40000000u : 0u);
  return v;
}

// Tells the card its supply voltage. A move between two working voltages keeps the state, a
// voltage outside the ranges turns the card off, and the way back from Off starts again at Idle.
// After a simulated power cut dead_ is set and the card no longer reacts.
void MemoryCard::power(int millivolts) {
  image_->sync();
  if (dead_) return;
  bool works = (millivolts >= 2700 && millivolts <= 3600) || (is_mmc() && millivolts >= 1700 && millivolts <= 1950);
  if (!works) {
    if (state_ != CardState::Off) {
      state_ = CardState::Off;
      clear_volatile();
    }
    millivolts_ = millivolts;
    return;
  }
  if (state_ == CardState::Off) {
    state_ = CardState::Idle;
    clear_volatile();
    // A card with a password comes up locked after power returns, whatever the lock was before.
    locked_ = !password_.empty();
  }
  millivolts_ = millivolts;
}

bool MemoryCard::clock_ok(const soc::SdBus& bus) const {
  return bus.clock_hz <= (hs_ ? timing_.max_clock_hs_hz : timing_.max_clock_hz);
}

// Ends a programming time that has run out. No event does this: the state changes when the next
// command arrives, so command() must call it before looking at state_.
void MemoryCard::settle() {
  sim::Time now = sim::now();
  if (now < busy_until_) return;
  if (state_ == CardState::Prg) state_ = CardState::Tran;
  else if (state_ == CardState::Dis) state_ = CardState::Stby;
}

std::uint32_t MemoryCard::status_word(CardState at, std::uint32_t errors, bool app) const {
  std::uint32_t s = status_ | errors;
  if (locked_) s |= cs::kCardIsLocked;
  else s &= ~cs::kCardIsLocked;
  // The state number goes straight into bits 9 to 12, so the CardState values have to be the
  // numbers the host expects there. The caller passes the state from before the command, while the
  // ready bit below follows the current state.
  s |= (static_cast<std::uint32_t>(at) & 0xfu) << 9;
  bool programming = sim::now() < busy_until_ && (state_ == CardState::Prg || state_ == CardState::Dis);
  if (!programming) s |= cs::kReadyForData;
  if (app) s |= cs::kAppCmd;
  return s;
}

// Turns a command's result into the raw bytes on the line, by response type. Types 1, 2 and 6
// carry card status and clear the errors they report; the others leave status_ untouched.
soc::SdResponse MemoryCard::make_response(unsigned index, const Result& r, CardState at, bool app) {
  soc::SdResponse resp;
  resp.ncr = timing_.ncr;
  resp.busy = r.busy;
  auto& raw = resp.raw;
  auto put48 = [&](std::uint8_t first, std::uint32_t payload, bool crc) {
    resp.bits = 48;
    raw[0] = first;
    raw[1] = static_cast<std::uint8_t>(payload >> 24);
    raw[2] = static_cast<std::uint8_t>(payload >> 16);
    raw[3] = static_cast<std::uint8_t>(payload >> 8);
    raw[4] = static_cast<std::uint8_t>(payload);
    // The last byte is the 7-bit CRC followed by the end bit, which is 1. A response without a CRC
    // has ones there instead.
    raw[5] = crc ? static_cast<std::uint8_t>(soc::sd_crc7(raw.data(), 5) << 1 | 1u) : 0xffu;
  };
  switch (r.type) {
    case 0: return soc::SdResponse{};
    case 1:
    case 2:
      put48(static_cast<std::uint8_t>(index & 0x3fu), status_word(at, r.errors, app), true);
      status_ = 0;  // every pending error has been reported
      break;
    case 3:
      resp.bits = 136;
      raw[0] = 0x3f;
      std::copy(r.reg.begin(), r.reg.end(), raw.begin() + 1);
      break;
    case 4: put48(0x3f, r.payload, false); break;
    case 6: {
      std::uint32_t s = status_word(at, r.errors, app);
      // A type 6 response has room for just 16 status bits: bits 23, 22 and 19 move to 15, 14 and
      // 13, and the low 13 bits stay where they are.
      std::uint32_t bits = ((s >> 8) & 0x8000u) | ((s >> 8) & 0x4000u) | ((s >> 6) & 0x2000u) | (s & 0x1fffu);
      put48(static_cast<std::uint8_t>(index & 0x3fu), r.payload | bits, true);
      // The short status shows only these three errors, so any others stay pending for a later
      // full status.
      status_ &= ~(cs::kComCrcError | cs::kIllegalCommand | cs::kError);
      break;
    }
    case 7: put48(static_cast<std::uint8_t>(index & 0x3fu), r.payload, true); break;
    default: return soc::SdResponse{};
  }
  std::uint8_t& last = raw[static_cast<std::size_t>(resp.bits / 8 - 1)];
  // The faults spoil finished bytes: 0x02 flips the lowest CRC bit, 0xfe clears the end bit, and
  // the change to raw[0] makes the index differ from the one sent.
  if (sim::fault(kFault.cmd_crc)) last ^= 0x02u;
  if (sim::fault(kFault.cmd_end_bit)) last &= 0xfeu;
  if (sim::fault(kFault.cmd_index)) raw[0] ^= 0x01u;
  return resp;
}

// Runs one command from the host. An empty response means the card stays silent, which covers a
// card without power, an injected timeout, an illegal command and a command meant for another
// card. The state is settled first and then saved in at, because the response reports the state in
// which the command arrived.
soc::SdResponse MemoryCard::command(unsigned index, std::uint32_t arg, const soc::SdBus& bus) {
  job_fresh_ = false;
  // A command ends any transfer before it: the image holds what was written.
  image_->sync();
  if (dead_ || state_ == CardState::Off || state_ == CardState::Ina) return {};
  settle();
  if (sim::fault(kFault.cmd_timeout)) return {};
  if (index == 12 && sim::fault(kFault.auto_stop)) return {};
  if (!clock_ok(bus)) {
    // Too fast for the card: it reads the command with a bad CRC.
    status_ |= cs::kComCrcError;
    return {};
  }
  // The CMD55 mark holds for one command and is taken here. The early returns above leave it set,
  // as the card did not take in those commands.
  bool app = app_next_;
  app_next_ = false;
  CardState at = state_;
  std::uint32_t pre = 0;
  bool erase_cmd = !app && (index == 32 || index == 33 || index == 35 || index == 36 || index == 38);
  // The erase bounds survive only a run of erase commands. Any other command except CMD13 forgets
  // them, and its status says so.
  if ((erase_start_set_ || erase_end_set_) && !erase_cmd && index != 13) {
    erase_start_set_ = erase_end_set_ = false;
    pre |= cs::kEraseReset;
  }
  Result r;
  if (locked_ && !allowed_when_locked(index, app)) {
    r.illegal = true;
  } else {
    r = is_mmc() ? mmc_command(index, arg) : sd_command(index, arg, app);
  }
  if (r.illegal) {
    SIM_TRACE(sim::kTraceDevice, "card: CMD%u%s illegal in state %d", index, app ? " (app)" : "", static_cast<int>(at));
    // An illegal command gets no answer; the error shows in the next response that carries status.
    status_ |= cs::kIllegalCommand;
    job_fresh_ = false;
    return {};
  }
  if (r.silent) return {};
  r.errors |= pre;
  soc::SdResponse resp = make_response(index, r, at, r.app);
  // Added after make_response has cleared status_, so these errors appear in the following status
  // and not in this one.
  status_ |= r.post_errors;
  return resp;
}

bool MemoryCard::allowed_when_locked(unsigned index, bool app) const {
  if (app) return true;  // application commands are class 8
  switch (index) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10: case 12: case 13: case 15:
    case 16: case 42: case 55: case 56:
      return true;
    default:
      return false;
  }
}

// Makes a byte offset from a command argument. The multiplication is done in 64 bits: sector
// 0x800000 is byte 4 GiB, which would wrap to 0 in 32.
bool MemoryCard::address_to_offset(std::uint32_t arg, std::uint64_t* off) const {
  *off = block_addressed_ ? std::uint64_t{arg} * 512 : arg;
  return *off < capacity_;
}

// Sets up the sending of a register as a single data block as long as the register. job_fresh_
// marks it as just begun, so that data_ignored can drop it.
MemoryCard::Result MemoryCard::read_reg(std::vector<std::uint8_t> data) {
  Result r;
  reg_ = std::move(data);
  job_ = Job::ReadReg;
  job_len_ = static_cast<unsigned>(reg_.size());
  job_left_ = 1;
  job_first_ = true;
  job_fresh_ = true;
  state_ = CardState::Data;
  return r;
}

// Commands that SD and MMC cards share.
MemoryCard::Result MemoryCard::common_command(unsigned index, std::uint32_t arg, bool* handled) {
  *handled = true;
  Result r;
  bool addressed = (arg >> 16) == rca_;
  using S = CardState;
  // A case that accepts the command returns. A break leads to the end of the function, where the
  // command is marked illegal.
  switch (index) {
    case 0:
      if (arg == 0xf0f0f0f0u || arg == 0xfffffffau) break;  // MMC boot operation: not supported
      state_ = S::Idle;
      clear_volatile();
      r.type = 0;
      return r;
    case 2:
      if (state_ != S::Ready) break;
      state_ = S::Ident;
      r.type = 3;
      r.reg = cid();
      return r;
    case 4:
      if (state_ != S::Stby) break;
      r.type = 0;
      return r;
    case 7:
      if (is_state(state_, {S::Idle, S::Ready, S::Ident, S::Ina, S::Btst, S::Slp})) break;
      // Address 0 selects no card, even one whose own address is still 0.
      if (addressed && rca_ != 0) {
        if (state_ == S::Stby) state_ = S::Tran;
        else if (state_ == S::Dis) state_ = S::Prg;
        else break;
        r.type = 2;
        // settle has already moved a finished card from Dis to Stby, so in Prg some busy time is
        // left to report.
        r.busy = state_ == S::Prg ? busy_until_ - sim::now() : 0;
        return r;
      }
      // Another card is selected: this one lets go of the bus, silently.
      if (state_ == S::Tran || state_ == S::Data) state_ = S::Stby;
      else if (state_ == S::Prg) state_ = S::Dis;
      // A deselected card drops its transfer, but one that is programming keeps at it in Dis and
      // can be selected again.
      job_ = state_ == S::Stby ? Job::None : job_;
      r.silent = true;
      return r;
    case 9:
    case 10:
      if (state_ != S::Stby) break;
      if (!addressed) {
        r.silent = true;
        return r;
      }
      r.type = 3;
      r.reg = index == 9 ? csd() : cid();
      return r;
    case 12:
      return stop_transmission();
    case 13:
      if (is_state(state_, {S::Idle, S::Ready, S::Ident, S::Ina})) break;
      if (!addressed) {
        r.silent = true;
        return r;
      }
      return r;
    case 15:
      if (is_state(state_, {S::Idle, S::Ready, S::Ident, S::Ina})) break;
      if (!addressed) {
        r.silent = true;
        return r;
      }
      state_ = S::Ina;
      r.type = 0;
      return r;
    case 16:
      if (state_ != S::Tran) break;
      // A block-addressed card accepts a length up to 512 but still reads and writes 512-byte
      // blocks. There the setting matters to CMD42 and CMD56, which take their block length from
      // it.
      if (arg == 0 || arg > (block_addressed_ ? 512u : (1u << read_bl_len_))) r.errors |= cs::kBlockLenError;
      else blocklen_ = arg;
      return r;
    case 17:
    case 18:
      if (state_ != S::Tran) break;
      return start_read(arg, index == 18);
    case 24:
    case 25:
      if (state_ != S::Tran) break;
      return start_write(arg, index == 25);
    case 27:
      if (state_ != S::Tran) break;
      job_ = Job::WriteCsd;
      job_len_ = 16;
      job_left_ = 1;
      state_ = S::Rcv;
      return r;
    case 38:
      if (state_ != S::Tran) break;
      return erase();
    case 42:
      if (state_ != S::Tran) break;
      job_ = Job::WriteLock;
      job_len_ = blocklen_;
      job_left_ = 1;
      state_ = S::Rcv;
      return r;
    case 55:
      if (state_ == S::Ina) break;
      // In Idle the card has no address yet, so the argument is not compared.
      if (state_ != S::Idle && !addressed) {
        r.silent = true;
        return r;
      }
      app_next_ = true;
      r.app = true;
      return r;
    case 56:
      if (state_ != S::Tran) break;
      // Bit 0 set means a read, answered with zeros. A write is taken in and its data is not kept.
      if (arg & 1u) return read_reg(std::vector<std::uint8_t>(blocklen_, 0));
      job_ = Job::GenCmdW;
      job_len_ = blocklen_;
      job_left_ = 1;
      state_ = S::Rcv;
      return r;
    default:
      *handled = false;
      return r;
  }
  r.illegal = true;
  return r;
}

// Runs an SD command. After CMD55 the application commands are tried first, and an index not among
// them is run as the standard command. Standard commands go to common_command, then to the ones
// only SD has.
MemoryCard::Result MemoryCard::sd_command(unsigned index, std::uint32_t arg, bool app) {
  Result r;
  using S = CardState;
  if (app) {
    switch (index) {
      case 6:
        if (state_ != S::Tran) break;
        // Only two bus widths exist here: a value of 0 means one line and 2 means four. Other
        // values leave the width alone and set an error.
        if ((arg & 3u) == 0) width_ = 1;
        else if ((arg & 3u) == 2) width_ = 4;
        else r.errors |= cs::kError;
        r.app = true;
        return r;
      case 13:
        if (state_ != S::Tran) break;
        r = read_reg(sd_status());
        r.app = true;
        return r;
      case 22:
        if (state_ != S::Tran) break;
        r = read_reg({static_cast<std::uint8_t>(well_written_ >> 24), static_cast<std::uint8_t>(well_written_ >> 16),
                      static_cast<std::uint8_t>(well_written_ >> 8), static_cast<std::uint8_t>(well_written_)});
        r.app = true;
        return r;
      case 23:
        if (state_ != S::Tran) break;
        pre_erase_ = arg & 0x7fffffu;
        r.app = true;
        return r;
      case 41:
        if (state_ != S::Idle) break;
        return op_cond(arg, false);
      case 42:
        if (state_ != S::Tran) break;
        r.app = true;
        return r;
      case 51:
        if (state_ != S::Tran) break;
        r = read_reg(scr());
        r.app = true;
        return r;
      default:
        // Not an application command: taken as the standard one.
        return sd_command(index, arg, false);
    }
    r.illegal = true;
    return r;
  }
  bool handled = false;
  r = common_command(index, arg, &handled);
  if (handled) return r;
  switch (index) {
    case 3:
      if (state_ != S::Ident && state_ != S::Stby) break;
      // Each CMD3 gives a new address: first 0xb368, then 0xb659, and so on in 16 bits. 0 is
      // stepped over because CMD7 uses it to deselect.
      rca_ = static_cast<std::uint16_t>(rca_ == 0 ? 0xb368u : rca_ + 0x2f1u);
      if (rca_ == 0) rca_ = 1;
      state_ = S::Stby;
      r.type = 6;
      r.payload = std::uint32_t{rca_} << 16;
      return r;
    case 6:
      if (state_ != S::Tran || kind_ == CardKind::Sdsc) break;  // SD 1.0x has no CMD6
      return switch_function(arg);
    case 8: {
      if (state_ != S::Idle || kind_ == CardKind::Sdsc) break;  // SD 1.x: illegal
      unsigned vhs = (arg >> 8) & 0xfu;
      if (vhs != 1) {
        r.silent = true;  // voltage not accepted: no answer
        return r;
      }
      if_cond_ok_ = true;
      // The host gets its voltage and check pattern back: 0x1aa returns 0x1aa. With the fault it
      // reads 0x1ff.
      std::uint32_t echo = arg & 0xfffu;
      if (sim::fault(kFault.cmd8_echo)) echo ^= 0x55u;
      r.type = 7;
      r.payload = echo;
      return r;
    }
    case 32:
    case 33:
      if (state_ != S::Tran) break;
      return erase_bound(arg, index == 32);
    default: break;
  }
  r = Result{};
  r.illegal = true;
  return r;
}

MemoryCard::Result MemoryCard::op_cond(std::uint32_t arg, bool mmc) {
  Result r;
  r.type = 4;
  std::uint32_t window = arg & (mmc ? kMmcOcrWindow : kSdOcrWindow);
  // No voltage bits in the argument means the host is only asking. Before the power-up has begun
  // this must not start it.
  bool inquiry = (arg & 0x00ffff80u) == 0;
  if (inquiry && !init_started_) {
    // The card tells its voltages and does not start.
    r.payload = ocr();
    return r;
  }
  if (!inquiry && window == 0) {
    state_ = CardState::Ina;  // no common voltage
    r.silent = true;
    return r;
  }
  sim::Time now = sim::now();
  if (!init_started_) {
    init_started_ = true;
    // The ready time is fixed by the first call that names a usable voltage. The host polls, and
    // the first poll at or after that time moves the card to Ready.
    ready_at_ = now + timing_.init;
  }
  // Once started, the power-up goes on whatever the later arguments say.
  if (!inquiry) hcs_ = (arg & 0x40000000u) != 0;
  // A high-capacity card waits forever for a host that did not say it
  // knows high capacity (after a valid CMD8).
  bool can = mmc || kind_ != CardKind::Sdhc || (hcs_ && if_cond_ok_);
  // The state changes before ocr() is read, so the same response already shows the power-up as
  // done.
  if (can && now >= ready_at_ && !sim::fault(kFault.init_busy)) state_ = CardState::Ready;
  r.payload = ocr();
  return r;
}

// CMD32/33 (SD), CMD35/36 (MMC): the first and the last address to erase.
MemoryCard::Result MemoryCard::erase_bound(std::uint32_t arg, bool start) {
  Result r;
  std::uint64_t off;
  if (!address_to_offset(arg, &off)) {
    r.errors |= cs::kOutOfRange;
    return r;
  }
  // A new start address discards an old end, so the two always come from one sequence. An end
  // without a start is a sequence error.
  if (start) {
    erase_start_ = off;
    erase_start_set_ = true;
    erase_end_set_ = false;
  } else if (!erase_start_set_) {
    r.errors |= cs::kEraseSeqError;
  } else {
    erase_end_ = off;
    erase_end_set_ = true;
  }
  return r;
}

// A multiple-block command runs for the count a CMD23 set, else until stopped.
void MemoryCard::start_blocks(Job job, std::uint64_t off, unsigned len, bool multi) {
  job_ = job;
  job_off_ = off;
  job_len_ = len;
  // -1 means open-ended: such a job ends by CMD12 and is never counted down. A single-block
  // command gets 1, and a multiple one after a count of 8 gets 8. The count is used up either way.
  job_left_ = multi ? (mmc_block_count_ ? std::int64_t{mmc_block_count_} : -1) : 1;
  mmc_block_count_ = 0;
  job_first_ = true;
}

MemoryCard::Result MemoryCard::start_read(std::uint32_t arg, bool multi) {
  Result r;
  std::uint64_t off;
  if (!address_to_offset(arg, &off)) {
    r.errors |= cs::kOutOfRange;
    return r;
  }
  unsigned len = block_addressed_ ? 512u : blocklen_;
  if (!block_addressed_) {
    std::uint64_t phys = std::uint64_t{1} << read_bl_len_;
    if (len > phys) {
      r.errors |= cs::kBlockLenError;
      return r;
    }
    // A block may not cross a physical block: with 512-byte blocks, 16 bytes at offset 500 would
    // end at 516 and are refused. Multiple reads must also start on a multiple of the block
    // length.
    if ((off % phys) + len > phys || (multi && off % len != 0)) {
      r.errors |= cs::kAddressError;
      return r;
    }
  }
  if (off + len > capacity_) {
    r.errors |= cs::kOutOfRange;
    return r;
  }
  start_blocks(Job::ReadBlocks, off, len, multi);
  job_fresh_ = true;
  job_hit_end_ = false;
  state_ = CardState::Data;
  return r;
}

// Checks a write before any data comes. On an error the card stays in Tran with no job, so the
// data blocks would find nobody listening.
MemoryCard::Result MemoryCard::start_write(std::uint32_t arg, bool multi) {
  Result r;
  if (tmp_wp_ || perm_wp_) {
    r.errors |= cs::kWpViolation;
    return r;
  }
  std::uint64_t off;
  if (!address_to_offset(arg, &off)) {
    r.errors |= cs::kOutOfRange;
    return r;
  }
  unsigned len = block_addressed_ ? 512u : blocklen_;
  if (!block_addressed_) {
    // Parts of a block cannot be written: the length must be 512 or the card's full block length,
    // and the address a multiple of it.
    if (len != 512 && len != (1u << read_bl_len_)) {
      r.errors |= cs::kBlockLenError;
      return r;
    }
    if (off % len != 0) {
      r.errors |= cs::kAddressError;
      return r;
    }
  }
  start_blocks(Job::WriteBlocks, off, len, multi);
  // Counts the blocks stored by this write, which ACMD22 reports.
  well_written_ = 0;
  state_ = CardState::Rcv;
  return r;
}

MemoryCard::Result MemoryCard::stop_transmission() {
  Result r;
  r.type = 2;
  sim::Time now = sim::now();
  if (state_ == CardState::Data) {
    state_ = CardState::Tran;
    // The card was already fetching the block after the last one.
    if (job_ == Job::ReadBlocks && job_hit_end_) r.post_errors |= cs::kOutOfRange;
    job_ = Job::None;
    return r;
  }
  if (state_ == CardState::Rcv) {
    job_ = Job::None;
    // Busy lasts for the rest of the programming still under way, if any, plus the final commit.
    sim::Time busy = (program_until_ > now ? program_until_ - now : 0) + timing_.write_commit;
    if (sim::fault(kFault.write_busy)) busy += long_busy_;
    busy_until_ = now + busy;
    state_ = CardState::Prg;
    r.busy = busy;
    pre_erase_ = 0;
    return r;
  }
  r.illegal = true;
  return r;
}

MemoryCard::Result MemoryCard::switch_function(std::uint32_t arg) {
  bool ok = false;
  std::vector<std::uint8_t> status = switch_status(arg, &ok);
  unsigned access_mode = arg & 0xfu;
  // Bit 31 asks for a real switch rather than a query, and then only if the functions are valid.
  // Mode 1 is high speed, 0xf leaves the mode alone, and any other value turns high speed off.
  // clock_ok uses the new limit from here on.
  if ((arg >> 31) && ok && access_mode != 0xf) hs_ = access_mode == 1;
  return read_reg(std::move(status));
}

std::uint64_t MemoryCard::erase_unit() const {
  if (!is_mmc()) return 512;
  if (ext_csd_[mmc::kEraseGroupDef] & 1u) return ext_csd_[mmc::kHcEraseGrpSize] * 512 * kKiB;
  // This makes 512 KiB, the group size until the host turns on the high-capacity groups.
  return 32 * 32 * 512;  // (ERASE_GRP_SIZE + 1) x (ERASE_GRP_MULT + 1) blocks
}

MemoryCard::Result MemoryCard::erase() {
  Result r;
  r.type = 2;
  if (!erase_start_set_ || !erase_end_set_) {
    r.errors |= cs::kEraseSeqError;
    erase_start_set_ = erase_end_set_ = false;
    return r;
  }
  // The bounds are used up before the checks, so a refused erase has to be set up again from its
  // start.
  erase_start_set_ = erase_end_set_ = false;
  if (erase_start_ > erase_end_) {
    r.errors |= cs::kEraseParam;
    return r;
  }
  if (tmp_wp_ || perm_wp_) {
    r.errors |= cs::kWpEraseSkip;
    return r;
  }
  std::uint64_t unit = erase_unit();
  // The range grows outwards to whole units, and the end address itself is included. With 512 KiB
  // units, 0x90000 to 0x110000 erases 0x80000 up to 0x180000, which is 2048 blocks.
  std::uint64_t from = erase_start_ / unit * unit;
  std::uint64_t to = std::min(capacity_, (erase_end_ / unit + 1) * unit);
  image_->zero(from, to - from);
  std::uint64_t blocks = (to - from) / 512;
  sim::Time busy = timing_.erase_base + blocks * timing_.erase_per_block;
  busy_until_ = sim::now() + busy;
  state_ = CardState::Prg;
  r.busy = busy;
  SIM_TRACE(sim::kTraceDevice, "card: erase 0x%llx-0x%llx", static_cast<unsigned long long>(from),
            static_cast<unsigned long long>(to));
  return r;
}

// ---------------------------------------------------------------- data

std::uint64_t MemoryCard::read_ahead(const soc::SdBus& bus) const {
  // The blocks the host still asks for, within the job and the card.
  std::uint64_t blocks = bus.blocks_left;
  // An open-ended job leaves the host's count as it is, and a host count of 0 takes the job's. If
  // the host wants 8 and the job has 5 left, 5 are used.
  if (job_left_ > 0) blocks = blocks == 0 ? static_cast<std::uint64_t>(job_left_) : std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(job_left_));
  std::uint64_t bytes = blocks * job_len_;
  return std::min(bytes, capacity_ - job_off_);
}

// Sends the next block of the current job. Silent means that nothing comes and the job does not
// advance. A CRC or end-bit error is different: the block counts as sent, and the job moves on.
soc::SdData MemoryCard::read_block(std::uint8_t* buf, unsigned len, const soc::SdBus& bus, sim::Time* access) {
  if (dead_ || state_ != CardState::Data || job_ == Job::None) return soc::SdData::Silent;
  if (sim::fault(kFault.remove) && self_remove_) self_remove_();
  if (sim::fault(kFault.data_timeout)) return soc::SdData::Silent;
  bool test = job_ == Job::BusTestR;
  // A wrong clock, width or length spoils the data but is reported only at the end, after the job
  // has advanced. The bus test is exempt from width and length, since it runs before the width is
  // settled.
  bool bad = !clock_ok(bus) || (!test && bus.width != width_) || (!test && len != job_len_);
  switch (job_) {
    case Job::ReadBlocks:
      if (job_off_ + job_len_ > capacity_) {
        status_ |= cs::kOutOfRange;
        return soc::SdData::Silent;
      }
      image_->read(job_off_, buf, std::min(len, job_len_), read_ahead(bus));
      break;
    case Job::ReadReg:
      std::memcpy(buf, reg_.data(), std::min<std::size_t>(len, reg_.size()));
      break;
    case Job::BusTestR: {
      // The card sends back the first two bit times of each of its eight
      // lines inverted.
      std::memset(buf, 0, len);
      // Two bit times on the bus in use: 2 bytes for eight lines and 1 byte for four. For one line
      // this gives 0, and the two bits are set separately below.
      unsigned n = static_cast<unsigned>(bus.width) * 2 / 8;
      bool wrong = sim::fault(kFault.bus_test);
      for (unsigned i = 0; i < n && i < len && i < bustest_.size(); ++i)
        buf[i] = wrong ? bustest_[i] : static_cast<std::uint8_t>(~bustest_[i]);
      if (bus.width == 1 && len > 0 && !bustest_.empty())
        buf[0] = static_cast<std::uint8_t>(((wrong ? bustest_[0] : ~bustest_[0]) & 0xc0u));
      break;
    }
    default: return soc::SdData::Silent;
  }
  *access = job_first_ ? timing_.read_access : timing_.read_next;
  job_first_ = false;
  job_off_ += job_len_;
  // The last counted block returns the card to Tran by itself, without a CMD12.
  if (job_left_ > 0 && --job_left_ == 0) {
    job_ = Job::None;
    state_ = CardState::Tran;
  } else if (job_ == Job::ReadBlocks && job_off_ + job_len_ > capacity_) {
    // The next block would lie past the end of the card. The error is held back until CMD12 stops
    // the read.
    job_hit_end_ = true;
  }
  if (bad || sim::fault(kFault.data_crc)) return soc::SdData::CrcError;
  if (sim::fault(kFault.data_end_bit)) return soc::SdData::EndBitError;
  return soc::SdData::Ok;
}

// Takes one block from the host and says through *busy how long the card holds the line
// afterwards. A block refused with a CRC error is not stored, and in a longer job the offset
// stays, so the same place is written next.
soc::SdData MemoryCard::write_block(const std::uint8_t* buf, unsigned len, const soc::SdBus& bus, sim::Time* busy) {
  *busy = 0;
  bool test = job_ == Job::BusTestW;
  if (dead_ || !(state_ == CardState::Rcv || (test && state_ == CardState::Btst))) return soc::SdData::Silent;
  if (sim::fault(kFault.remove) && self_remove_) {
    image_->sync();
    self_remove_();
    return soc::SdData::Silent;
  }
  if (sim::fault(kFault.data_timeout)) return soc::SdData::Silent;
  bool bad = !clock_ok(bus) || (!test && bus.width != width_) || (!test && len != job_len_);
  if (bad || sim::fault(kFault.data_crc)) {
    // The block is dropped; a single-block command is over.
    if (job_left_ == 1) {
      job_ = Job::None;
      state_ = CardState::Tran;
      image_->sync();
    }
    return soc::SdData::CrcError;
  }
  sim::Time now = sim::now();
  switch (job_) {
    case Job::WriteBlocks: {
      if (job_off_ + job_len_ > capacity_) {
        status_ |= cs::kOutOfRange;
        return soc::SdData::CrcError;
      }
      // Both faults end the card's life in the middle of a block: a plain cut stores nothing of
      // it, a torn one the first half. The image is synced before the stop, so the blocks written
      // earlier are kept.
      bool cut = sim::fault(kFault.power_cut);
      bool torn = !cut && sim::fault(kFault.power_cut_torn);
      blocks_written_ += (job_len_ + 511) / 512;
      if (cut || torn) {
        if (torn) image_->write(job_off_, buf, job_len_ / 2);
        image_->sync();
        dead_ = true;
        state_ = CardState::Off;
        SIM_TRACE(sim::kTraceDevice, "card: power cut while programming 0x%llx",
                  static_cast<unsigned long long>(job_off_));
        sim::world().request_stop(sim::StopReason::PowerOff, "power cut while the card programmed a block");
        return soc::SdData::Silent;
      }
      image_->write(job_off_, buf, job_len_);
      ++well_written_;
      // The same SdRun calculation serves single blocks and bulk runs, so both give the same
      // timing. program_until_ carries the end of earlier programming over to the next block.
      soc::SdRun prog{.program_until = program_until_, .program_block = timing_.program_block};
      sim::Time buffer_busy = prog.program(now);
      program_until_ = prog.program_until;
      job_off_ += job_len_;
      if (job_left_ > 0 && --job_left_ == 0) {
        // The last block of a command of known length: program and commit.
        job_ = Job::None;
        image_->sync();
        *busy = program_until_ - now + timing_.write_commit;
        if (sim::fault(kFault.write_busy)) *busy += long_busy_;
        busy_until_ = now + *busy;
        state_ = CardState::Prg;
        pre_erase_ = 0;
      } else {
        *busy = buffer_busy;
      }
      return soc::SdData::Ok;
    }
    case Job::WriteCsd: program_csd(buf, len); break;
    case Job::WriteLock: lock_command(buf, len); break;
    case Job::BusTestW:
      bustest_.assign(buf, buf + std::min(len, 8u));
      job_ = Job::None;
      return soc::SdData::Ok;  // stays in the bus-test state for CMD14
    case Job::GenCmdW: break;
    default: return soc::SdData::Silent;
  }
  // The CSD, lock and general commands take a single block, so the job ends here and the card goes
  // busy as after a short write.
  job_ = Job::None;
  *busy = timing_.program_block + timing_.write_commit;
  busy_until_ = now + *busy;
  state_ = CardState::Prg;
  return soc::SdData::Ok;
}

// The fault points every plain block passes (see read_block, write_block).
namespace {
// These lists must name the faults that read_block and write_block test for each plain block. One
// left out would be skipped by a bulk run. write_busy is not here because it applies when a write
// finishes, which a run never does.
const sim::FaultPoint* const kReadBlockPoints[] = {&kFault.remove, &kFault.data_timeout, &kFault.data_crc,
                                                   &kFault.data_end_bit};
const sim::FaultPoint* const kWriteBlockPoints[] = {&kFault.remove, &kFault.data_timeout, &kFault.data_crc,
                                                    &kFault.power_cut, &kFault.power_cut_torn};
}  // namespace

// Tells the host how many blocks can go in one step with the same result as one by one. False
// means that read_block or write_block must handle the next block, including its errors. Nothing
// in the card changes here.
bool MemoryCard::plan_run(bool write, unsigned len, const soc::SdBus& bus, soc::SdRun* run) {
  if (dead_ || len == 0 || len != job_len_ || !clock_ok(bus) || bus.width != width_) return false;
  if (write ? (state_ != CardState::Rcv || job_ != Job::WriteBlocks)
            : (state_ != CardState::Data || job_ != Job::ReadBlocks))
    return false;
  // With at least one block of room, the block count below cannot wrap when a read takes one off.
  if (job_off_ + len > capacity_) return false;
  // Within the card (a read stops a block short, where it would notice the
  // end), short of the job's last block, and before any armed fault.
  std::uint64_t blocks = (capacity_ - job_off_) / len - (write ? 0 : 1);
  // The last block of a counted job is left to the single-block path, which ends the job and
  // commits: with 8 left, a run has at most 7.
  if (job_left_ > 0) blocks = std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(job_left_ - 1));
  sim::Faults& faults = sim::world().faults();
  if (write) {
    for (const sim::FaultPoint* p : kWriteBlockPoints) blocks = std::min(blocks, faults.quiet(*p));
  } else {
    for (const sim::FaultPoint* p : kReadBlockPoints) blocks = std::min(blocks, faults.quiet(*p));
  }
  run->blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, 1u << 20));
  run->first_access = job_first_ ? timing_.read_access : timing_.read_next;
  run->next_access = timing_.read_next;
  run->program_until = program_until_;
  run->program_block = timing_.program_block;
  return run->blocks > 0;
}

// Carries out a run that plan_run has offered; n must not be larger than the count given there, as
// nothing is checked again.
void MemoryCard::run_blocks(bool write, std::uint8_t* buf, std::uint32_t n, sim::Time program_until) {
  if (n == 0) return;
  sim::Faults& faults = sim::world().faults();
  std::uint64_t bytes = std::uint64_t{n} * job_len_;
  if (write) {
    // Counts n passes at each fault point, as single blocks would, so a fault armed for a later
    // block still comes at the right one.
    for (const sim::FaultPoint* p : kWriteBlockPoints) faults.pass(*p, n);
    image_->write(job_off_, buf, bytes);
    well_written_ += n;
    blocks_written_ += (bytes + 511) / 512;
    program_until_ = program_until;
  } else {
    for (const sim::FaultPoint* p : kReadBlockPoints) faults.pass(*p, n);
    image_->read(job_off_, buf, bytes);
    job_first_ = false;
  }
  job_off_ += bytes;
  // At least one block remains after a run of a counted job, so the state and the job need no
  // change here.
  if (job_left_ > 0) job_left_ -= n;
}

void MemoryCard::data_ignored() {
  // The host took no data for this command: what the card sends is lost.
  if (job_fresh_ && state_ == CardState::Data && job_left_ > 0) {
    // Only a counted job that has just begun is dropped. An open-ended read stays in Data until
    // CMD12.
    job_ = Job::None;
    state_ = CardState::Tran;
  }
  job_fresh_ = false;
}

// ---------------------------------------------------------------- lock, CSD

void MemoryCard::lock_command(const std::uint8_t* buf, unsigned len) {
  // The block starts with a byte of flags and a byte with the password length, then the password.
  // Failures are only noted in status_, for the host to read later.
  std::uint8_t flags = len > 0 ? buf[0] : 0;
  auto fail = [this] { status_ |= cs::kLockUnlockFailed; };
  // The way out for a forgotten password: it wipes the whole card and works only while the card is
  // locked.
  if (flags & 0x08u) {  // forced erase
    if (!locked_) {
      fail();
      return;
    }
    image_->zero(0, capacity_);
    password_.clear();
    locked_ = false;
    busy_until_ = sim::now() + timing_.erase_base + capacity_ / 512 * timing_.erase_per_block;
    return;
  }
  unsigned n = len > 1 ? buf[1] : 0;
  // The password must fit in the block: a 16-byte block holds at most 14 bytes of it.
  if (len < 2 || n + 2 > len) {
    fail();
    return;
  }
  std::vector<std::uint8_t> pwd(buf + 2, buf + 2 + n);
  bool set = flags & 0x01u, clr = flags & 0x02u, lock = flags & 0x04u;
  // Set wins over clear, and clear over lock. With none of the three flags the command unlocks.
  if (set) {
    if (locked_) return fail();
    std::vector<std::uint8_t> fresh;
    if (password_.empty()) {
      fresh = pwd;
    } else {
      if (pwd.size() < password_.size() || !std::equal(password_.begin(), password_.end(), pwd.begin()))
        return fail();
      // To change a password, the host sends the old one directly followed by the new one. If the
      // old has 4 bytes and 10 arrive, the last 6 become the new password.
      fresh.assign(pwd.begin() + static_cast<std::ptrdiff_t>(password_.size()), pwd.end());
    }
    if (fresh.empty() || fresh.size() > 16) return fail();
    password_ = fresh;
    if (lock) locked_ = true;
  } else if (clr) {
    if (password_.empty() || pwd != password_) return fail();
    password_.clear();
    locked_ = false;
  } else if (lock) {
    if (password_.empty() || pwd != password_) return fail();
    locked_ = true;
  } else {
    if (password_.empty() || pwd != password_) return fail();
    locked_ = false;
  }
}

void MemoryCard::program_csd(const std::uint8_t* buf, unsigned len) {
  std::vector<std::uint8_t> now = csd();
  // Only byte 14 can be changed, so the first 14 bytes must repeat the current CSD. Byte 15 is not
  // compared.
  if (len != 16 || !std::equal(now.begin(), now.begin() + 14, buf)) {
    status_ |= cs::kCsdOverwrite;
    return;
  }
  std::uint8_t b = buf[14];
  bool copy = b & 0x40u, perm = b & 0x20u;
  // COPY and PERM_WRITE_PROTECT are one-time programmable.
  if ((copy_ && !copy) || (perm_wp_ && !perm)) {
    status_ |= cs::kCsdOverwrite;
    return;
  }
  file_format_grp_ = b & 0x80u;
  copy_ = copy;
  // Once set, this cannot be taken back, and start_write and erase refuse from then on. Sending
  // 0x20 in byte 14 is enough to do it, whereas the temporary protection, 0x10, can be cleared by
  // a later write.
  perm_wp_ = perm;
  tmp_wp_ = b & 0x10u;
  file_format_ = static_cast<std::uint8_t>((b >> 2) & 3u);
}

}  // namespace board
