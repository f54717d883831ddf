// Cards for the SD host controller's slots: SD and MMC memory cards whose
// contents live in an image file, and an SDIO card for the second slot.
//
// Memory cards follow the SD Physical Layer 2.00 (SDHC: block-addressed,
// CSD version 2; SD 1.x: byte-addressed, CSD version 1) and the MMC system
// standard 4.3 (EXT_CSD, SWITCH, bus test, byte or sector addressing by
// size). They keep the card states and the card status with its clear
// conditions, answer with the response types of their commands, refuse
// commands that are illegal in the current state (no response, then
// ILLEGAL_COMMAND in the next response), keep a password (CMD42) and the
// temporary write protection (CMD27) for as long as the card object lives.
//
// The card's own write-protect tab is only a switch in the slot: the card
// accepts writes whatever its position (see CardSlots).
//
// Fault points (sim::fault), hit once per event named:
//   card.cmd_timeout      a command: the card does not answer it
//   card.cmd_crc          a response: its CRC is wrong
//   card.cmd_end_bit      a response: its end bit is 0
//   card.cmd_index        a response: it carries another command index
//   card.data_timeout     a block: read - the card sends nothing;
//                         write - no CRC status token
//   card.data_crc         a block: read - bad CRC16; write - the card
//                         answers "transmission error" and drops the block
//   card.data_end_bit     a block read: its end bit is 0
//   card.auto_stop        a CMD12: the card does not answer it
//   card.write_busy       the end of a write command: the card stays busy
//                         for the long-busy time (default 800 ms)
//   card.remove           a block: the card is pulled out in the middle of it
//   card.power_cut        a block write: the power fails while the block is
//                         programmed; nothing of it lands and the run stops
//                         as at a power loss
//   card.power_cut_torn   the same, with the first half of the block landed
//   card.init_busy        ACMD41 / CMD1: the card stays busy
//   card.cmd8_echo        CMD8: the card echoes a wrong check pattern
//   card.switch_busy      SD CMD6: the high-speed function reports busy and
//                         is not switched
//   card.bus_test         MMC CMD14: the pattern comes back uninverted
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/imagefile.h"
#include "sim/sim.h"
#include "soc/sdhost.h"

namespace board {

enum class CardKind { Sdhc, Sdsc, Mmc };
bool parse_card_kind(const std::string& text, CardKind* out);
const char* card_kind_name(CardKind kind);

// An image file on the host holding a card's contents. A missing file is
// created as a sparse file of create_size bytes.
class CardImage : public ImageFile {
 public:
  static constexpr std::uint64_t kDefaultSize = 1ull << 30;
};

// How fast a card is.
struct CardTiming {
  sim::Time init;             // power-up: from the first ACMD41/CMD1 to ready
  sim::Time read_access;      // first block of a read command
  sim::Time read_next;        // each following block
  sim::Time program_block;    // programming one 512-byte block
  sim::Time write_commit;     // busy at the end of every write command
  sim::Time erase_base;       // busy of an erase command
  sim::Time erase_per_block;
  sim::Time switch_busy;      // MMC SWITCH
  unsigned ncr;               // response latency in clocks
  std::uint64_t max_clock_hz;       // default speed
  std::uint64_t max_clock_hs_hz;    // high speed
};

// Card status bits (R1).
namespace cs {
constexpr std::uint32_t kOutOfRange = 1u << 31;
constexpr std::uint32_t kAddressError = 1u << 30;
constexpr std::uint32_t kBlockLenError = 1u << 29;
constexpr std::uint32_t kEraseSeqError = 1u << 28;
constexpr std::uint32_t kEraseParam = 1u << 27;
constexpr std::uint32_t kWpViolation = 1u << 26;
constexpr std::uint32_t kCardIsLocked = 1u << 25;
constexpr std::uint32_t kLockUnlockFailed = 1u << 24;
constexpr std::uint32_t kComCrcError = 1u << 23;
constexpr std::uint32_t kIllegalCommand = 1u << 22;
constexpr std::uint32_t kCardEccFailed = 1u << 21;
constexpr std::uint32_t kCcError = 1u << 20;
constexpr std::uint32_t kError = 1u << 19;
constexpr std::uint32_t kCsdOverwrite = 1u << 16;
constexpr std::uint32_t kWpEraseSkip = 1u << 15;
constexpr std::uint32_t kEraseReset = 1u << 13;
constexpr std::uint32_t kReadyForData = 1u << 8;
constexpr std::uint32_t kSwitchError = 1u << 7;  // MMC
constexpr std::uint32_t kAppCmd = 1u << 5;
}  // namespace cs

// Card states (CURRENT_STATE of the card status).
enum class CardState : int {
  Idle = 0, Ready = 1, Ident = 2, Stby = 3, Tran = 4, Data = 5, Rcv = 6, Prg = 7, Dis = 8, Btst = 9, Slp = 10,
  Ina = 100,  // inactive: only a power cycle brings it back
  Off = 101,  // no supply
};

// An SD or MMC memory card.
class MemoryCard : public soc::SdCard {
 public:
  MemoryCard(CardKind kind, std::unique_ptr<CardImage> image);
  ~MemoryCard() override;

  // soc::SdCard
  void power(int millivolts) override;
  soc::SdResponse command(unsigned index, std::uint32_t arg, const soc::SdBus& bus) override;
  soc::SdData read_block(std::uint8_t* buf, unsigned len, const soc::SdBus& bus, sim::Time* access) override;
  soc::SdData write_block(const std::uint8_t* buf, unsigned len, const soc::SdBus& bus, sim::Time* busy) override;
  void data_ignored() override;
  bool plan_run(bool write, unsigned len, const soc::SdBus& bus, soc::SdRun* run) override;
  void run_blocks(bool write, std::uint8_t* buf, std::uint32_t n, sim::Time program_until) override;

  CardKind kind() const { return kind_; }
  bool is_mmc() const { return kind_ == CardKind::Mmc; }
  // Addresses are block numbers (SDHC, sector-mode MMC), else byte offsets.
  bool block_addressed() const { return block_addressed_; }
  std::uint64_t capacity() const { return capacity_; }  // bytes the CSD reports
  // Wear: 512-byte blocks written since the card was made (a block cut
  // while programmed counts).
  std::uint64_t blocks_written() const { return blocks_written_; }
  const CardImage& image() const { return *image_; }
  CardImage& image() { return *image_; }
  CardState state() const { return state_; }
  std::uint16_t rca() const { return rca_; }
  int bus_width() const { return width_; }
  bool high_speed() const { return hs_; }
  bool locked() const { return locked_; }
  const CardTiming& timing() const { return timing_; }

  // Registers as the card sends them (16 bytes, CRC7 and end bit included).
  std::vector<std::uint8_t> cid() const;
  std::vector<std::uint8_t> csd() const;
  std::vector<std::uint8_t> scr() const;       // SD
  std::vector<std::uint8_t> ext_csd() const;   // MMC
  std::uint32_t ocr() const;

  void set_long_busy(sim::Time t) { long_busy_ = t; }
  sim::Time long_busy() const { return long_busy_; }
  // Called when the card pulls itself out of its slot (fault card.remove).
  void on_self_remove(std::function<void()> fn) { self_remove_ = std::move(fn); }
  // True once a power cut has killed the card for the rest of the run.
  bool dead() const { return dead_; }

 private:
  enum class Job {
    None,
    ReadBlocks,   // image blocks to the host
    WriteBlocks,  // image blocks from the host
    ReadReg,      // a register or status block to the host (reg_)
    WriteCsd,     // CMD27
    WriteLock,    // CMD42
    BusTestW,     // MMC CMD19
    BusTestR,     // MMC CMD14
    GenCmdW,      // CMD56 write
  };
  struct Result {
    bool illegal = false;      // not legal here: no response
    bool silent = false;       // legal, but addressed to another card
    bool app = false;          // answered as an application command (APP_CMD)
    std::uint32_t errors = 0;  // status errors detected for this response
    int type = 1;              // response: 0 none, 1 R1, 2 R1b, 3 R2, 4 R3, 6 R6, 7 R7
    std::uint32_t payload = 0; // R3 OCR, R6 RCA << 16, R7 echo
    std::vector<std::uint8_t> reg;  // R2 contents
    sim::Time busy = 0;
    std::uint32_t post_errors = 0;  // detected after the response went out
  };

  void setup_registers();
  void settle();  // programming that ended moves the card on
  Result sd_command(unsigned index, std::uint32_t arg, bool app);
  Result mmc_command(unsigned index, std::uint32_t arg);
  Result common_command(unsigned index, std::uint32_t arg, bool* handled);
  Result start_read(std::uint32_t arg, bool multi);
  Result start_write(std::uint32_t arg, bool multi);
  Result stop_transmission();
  void start_blocks(Job job, std::uint64_t off, unsigned len, bool multi);
  Result erase_bound(std::uint32_t arg, bool start);
  Result erase();
  Result switch_function(std::uint32_t arg);   // SD CMD6
  Result mmc_switch(std::uint32_t arg);        // MMC CMD6
  Result op_cond(std::uint32_t arg, bool mmc);
  Result read_reg(std::vector<std::uint8_t> data);
  bool allowed_when_locked(unsigned index, bool app) const;
  bool address_to_offset(std::uint32_t arg, std::uint64_t* off) const;
  void clear_volatile();
  void end_write_job();
  std::uint64_t read_ahead(const soc::SdBus& bus) const;  // bytes, for the image's read-ahead
  void lock_command(const std::uint8_t* buf, unsigned len);
  void program_csd(const std::uint8_t* buf, unsigned len);
  std::uint32_t status_word(CardState at, std::uint32_t errors, bool app) const;
  bool clock_ok(const soc::SdBus& bus) const;
  soc::SdResponse make_response(unsigned index, const Result& r, CardState at, bool app);
  std::vector<std::uint8_t> sd_status() const;
  std::vector<std::uint8_t> switch_status(std::uint32_t arg, bool* switched) const;
  std::uint64_t erase_unit() const;  // bytes

  CardKind kind_;
  std::unique_ptr<CardImage> image_;
  CardTiming timing_{};
  std::uint64_t capacity_ = 0;
  bool block_addressed_ = false;
  // CSD capacity fields.
  unsigned read_bl_len_ = 9;
  unsigned c_size_ = 0;
  unsigned c_size_mult_ = 0;

  // Power and identification.
  CardState state_ = CardState::Off;
  int millivolts_ = 0;
  bool dead_ = false;
  bool init_started_ = false;
  sim::Time ready_at_ = 0;
  bool if_cond_ok_ = false;  // a valid CMD8 since the last reset
  bool hcs_ = false;
  std::uint16_t rca_ = 0;
  bool app_next_ = false;

  // Bus and mode.
  int width_ = 1;
  bool hs_ = false;
  std::uint32_t blocklen_ = 512;
  std::uint32_t status_ = 0;  // errors waiting to be reported
  std::uint32_t pre_erase_ = 0;
  std::uint32_t mmc_block_count_ = 0;  // CMD23, MMC
  std::uint32_t well_written_ = 0;     // ACMD22
  std::uint64_t blocks_written_ = 0;   // 512-byte blocks, for wear
  std::vector<std::uint8_t> ext_csd_;  // MMC, writable part included

  // Erase sequence.
  bool erase_start_set_ = false, erase_end_set_ = false;
  std::uint64_t erase_start_ = 0, erase_end_ = 0;

  // Lock and write protection (non-volatile while the object lives).
  std::vector<std::uint8_t> password_;
  bool locked_ = false;
  bool tmp_wp_ = false, perm_wp_ = false, copy_ = false;
  std::uint8_t file_format_ = 0;
  bool file_format_grp_ = false;

  // Data transfer.
  Job job_ = Job::None;
  std::uint64_t job_off_ = 0;     // byte offset in the image
  std::int64_t job_left_ = 0;     // blocks left, -1 = until stopped
  unsigned job_len_ = 0;          // block length of the job
  bool job_first_ = true;
  bool job_fresh_ = false;        // started by the command just answered
  bool job_hit_end_ = false;      // a multiple-block read reached the last block
  std::vector<std::uint8_t> reg_;
  std::vector<std::uint8_t> bustest_;
  sim::Time program_until_ = 0;
  sim::Time busy_until_ = 0;
  sim::Time long_busy_ = 800 * sim::kMs;

  std::function<void()> self_remove_;
};

// The SDIO card of the second slot: one I/O function (no standard
// interface) with 128 KiB of RAM behind it, the CCCR, the FBR of function
// 1 and the CIS tuples. It answers CMD5, CMD3, CMD7, CMD52 and CMD53 and
// ignores the memory commands, as an I/O-only card does.
class SdioCard : public soc::SdCard {
 public:
  static constexpr std::uint32_t kOcr = 0x00ff8000u;
  static constexpr std::uint32_t kCommonCis = 0x1000;
  static constexpr std::uint32_t kFunc1Cis = 0x1100;
  static constexpr std::uint32_t kRamSize = 128 * 1024;

  SdioCard();
  void power(int millivolts) override;
  soc::SdResponse command(unsigned index, std::uint32_t arg, const soc::SdBus& bus) override;
  soc::SdData read_block(std::uint8_t* buf, unsigned len, const soc::SdBus& bus, sim::Time* access) override;
  soc::SdData write_block(const std::uint8_t* buf, unsigned len, const soc::SdBus& bus, sim::Time* busy) override;

  std::uint8_t peek(unsigned fn, std::uint32_t addr) const;
  int bus_width() const { return (cccr_bus_ & 3u) == 2 ? 4 : 1; }

 private:
  enum class St { Off, Init, Stby, Cmd, Trn, Ina };
  std::uint8_t reg_read(unsigned fn, std::uint32_t addr) const;
  void reg_write(unsigned fn, std::uint32_t addr, std::uint8_t v);
  unsigned block_size(unsigned fn) const;
  soc::SdResponse r5(unsigned index, std::uint8_t flags, std::uint8_t data) const;

  St st_ = St::Off;
  bool init_started_ = false;
  sim::Time ready_at_ = 0;
  std::uint16_t rca_ = 0;
  std::uint8_t io_enable_ = 0, int_enable_ = 0, cccr_bus_ = 0, fn0_bs_lo_ = 0, fn0_bs_hi_ = 0, speed_ = 0;
  std::uint8_t fn1_bs_lo_ = 0, fn1_bs_hi_ = 0;
  std::vector<std::uint8_t> ram_;
  std::vector<std::uint8_t> cis_;
  // CMD53 in progress.
  bool xfer_write_ = false, xfer_block_ = false, xfer_inc_ = false;
  unsigned xfer_fn_ = 0;
  std::uint32_t xfer_addr_ = 0;
  std::int64_t xfer_left_ = 0;  // blocks (block mode) or 1 (byte mode); -1 = until aborted
  unsigned xfer_len_ = 0;
};

}  // namespace board
