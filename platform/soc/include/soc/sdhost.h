// Model of the SD/MMC/SDIO host controller at 0x60002000 and the bus it
// drives to the cards.
//
// Register layout and behaviour of the SD Host Controller Standard (version
// 2.00), SDMA only. Every register takes 8-, 16- and 32-bit accesses at any
// offset inside it; a wider access covers the neighbouring registers as the
// standard's byte layout puts them (0x0c as 32 bits is transfer mode and
// command, 0x30 as 32 bits is normal and error status).
//
//   0x00 32 SDMA system address. Reads give the next DMA position once a
//           transfer has stopped; a write of byte 0x03 restarts a transfer
//           paused at a buffer boundary from the written address.
//   0x04 16 block size: 11-0 bytes (1-2048), 14-12 SDMA boundary 4 KiB << n
//   0x06 16 block count (counts down per block while block count is enabled)
//   0x08 32 argument
//   0x0c 16 transfer mode: 0 DMA, 1 block count enable, 2 auto CMD12,
//           4 read, 5 multiple blocks
//   0x0e 16 command: 13-8 index, 7-6 type (3 = abort), 5 data present,
//           4 index check, 3 CRC check, 1-0 response (1 136-bit, 2 48-bit,
//           3 48-bit with busy). Writing byte 0x0f issues the command.
//   0x10-0x1c response 0-3 (auto CMD12's response lands in 0x1c)
//   0x20 32 buffer data port (transfers without DMA)
//   0x24 32 present state: 0 CMD inhibit, 1 DAT inhibit, 2 DAT line active,
//           8/9 write/read transfer active, 10/11 buffer write/read enable,
//           16 card inserted, 17 card state stable, 18 card detect level
//           (1 = card present), 19 write-protect switch (1 = protected;
//           read through the shared pins, so only while slot 0 is routed),
//           23-20 DAT3-0 levels (DAT0 low while the card is busy), 24 CMD
//   0x28  8 host control: 0 LED, 1 4-bit bus, 2 high speed, 3 8-bit bus,
//           6 card-detect test level, 7 card-detect test select
//   0x29  8 power control: 3-1 voltage (7 3.3 V, 6 3.0 V, 5 1.8 V), 0 power
//   0x2a  8 block gap control: 0 stop at block gap, 1 continue
//   0x2b  8 wake-up control
//   0x2c 16 clock control: 15-8 divider N (SDCLK = base / 2N, base for 0),
//           2 SD clock enable, 1 internal clock stable, 0 internal clock on
//   0x2e  8 data time-out: 2^(13 + n) time-out clocks (time-out clock =
//           base clock)
//   0x2f  8 software reset: 0 all, 1 CMD line, 2 DAT line; self-clearing
//   0x30 16 normal interrupt status: 0 command complete, 1 transfer
//           complete, 2 block gap, 3 DMA boundary, 4/5 buffer write/read
//           ready, 6/7 card insertion/removal, 8 card interrupt (level),
//           15 any error. Write 1 to clear.
//   0x32 16 error interrupt status: 0 command time-out, 1 command CRC,
//           2 command end bit, 3 command index, 4 data time-out, 5 data CRC,
//           6 data end bit, 8 auto CMD12. Write 1 to clear.
//   0x34/0x36 status enables, 0x38/0x3a signal enables (interrupt line)
//   0x3c 16 auto CMD12 error status: 0 not executed, 1 time-out, 2 CRC,
//           3 end bit, 4 index
//   0x40 32 capabilities, 0x48 maximum currents
//   0x50/0x52 force event for auto CMD12 error / error interrupt status
//   0xfc 16 slot interrupt status, 0xfe 16 version (2.00)
//
// The controller's interrupt is VIC line 18 (a level, high while an enabled
// status is set); the slot 0 card-detect switch drives VIC line 24 (high
// while no card is in) and GPIO 67 (low = card in).
//
// Timing: a command takes 48 clocks of the SD clock, the card's response
// latency and the response's 48 or 136 bits; a missing response is found
// after 64 clocks. A block takes 1 + bits / bus width + 16 + 1 clocks after
// the card's access time (reads) or before its CRC status token and busy
// (writes). Commands and blocks stand still while the SD clock is stopped;
// a card's busy and the data time-out counter do not.
//
// Errors: a command without response sets only its time-out bit; CRC, end
// bit and index errors come with command complete. A data error ends the
// transaction at once (DAT inhibit cleared, no transfer complete, no auto
// CMD12); the card is left where the error found it. Auto CMD12 goes out
// after the last block (for writes, during that block's busy); its
// response lands in response register 3 and its errors in 0x3c and error
// bit 8, with transfer complete.
//
// The supply (power control bit 0) feeds both slots; a card keeps its state
// through a supply gap shorter than kPowerHoldUp. Software reset 1 clears
// the power and clock registers like every other one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/sim.h"
#include "soc/bus.h"
#include "soc/irq.h"

namespace soc {

class Vic;

// The bus as a card sees it during a command or a block.
struct SdBus {
  std::uint64_t clock_hz = 0;  // SD clock
  int width = 1;               // data lines the host uses: 1, 4 or 8
  int millivolts = 0;          // supply
  // Blocks of a read the host still means to take, this one included (0:
  // not known). The card model reads its image ahead by as much.
  std::uint32_t blocks_left = 0;
};

// What comes back on the CMD line.
struct SdResponse {
  int bits = 0;                     // 0: the card stays silent, else 48 or 136
  std::array<std::uint8_t, 17> raw{};  // the bits as sent, first bit in raw[0] bit 7
  unsigned ncr = 2;                 // clocks from the command's end bit to the response's start bit
  sim::Time busy = 0;               // DAT0 held low after the end bit (R1b)
};

enum class SdData {
  Ok,
  Silent,     // no start bit (read) or no CRC status token (write)
  CrcError,   // read: bad CRC16; write: the card answered "transmission error"
  EndBitError,
};

// What a card promises about the next blocks of its current read or write
// job, so that the host can move them without a call per block: each is a
// plain block (no fault, no error, not the end of the job).
struct SdRun {
  std::uint32_t blocks = 0;
  sim::Time first_access = 0;   // read: access time of the first block
  sim::Time next_access = 0;    // read: of each block after it
  sim::Time program_until = 0;  // write: the card programs until then
  sim::Time program_block = 0;  // write: programming one block
  // A written block whose end bit has just been sent at `now`: moves the
  // programming horizon on and gives how long DAT0 stays busy (one block of
  // buffer: the card holds the bus while it is full).
  sim::Time program(sim::Time now) {
    program_until = std::max(program_until, now) + program_block;
    return program_until > now + program_block ? program_until - now - program_block : 0;
  }
};

// The data-line times of block i of a run of written blocks, as block after
// block through SdRun::program: the run starts at `start`, each block takes
// `send` from the end of the busy before it to its end bit, then `status`
// for the CRC status, then the busy while the card's buffer is full. Each
// block's end waits for its own end bit or the programming of the block
// before it, whichever is later, so from the second block on the steps are
// evenly spaced: block i is worked out at once, not walked up to.
struct SdWriteSteps {
  sim::Time start = 0, send = 0, status = 0;
  SdRun plan;  // the card's programming state at the start
  struct Step {
    sim::Time sent;   // the end bit
    sim::Time end;    // the end of the busy
    sim::Time until;  // the card programs until then
    sim::Time busy;   // the busy after the CRC status
  };
  Step at(std::uint32_t i) const {
    sim::Time sent0 = start + send;
    sim::Time step = std::max(plan.program_block, status + send);
    // The later of the end bit and the programming of the block before.
    sim::Time ready = std::max(plan.program_until, sent0) + sim::Time{i} * step;
    sim::Time sent = i == 0 ? sent0 : ready - step + status + send;
    return {sent, ready + status, ready + plan.program_block, ready - sent};
  }
  // Steps (end bit, CRC status, end of busy of each block, in that order)
  // at or before `now`, of the first `blocks` blocks.
  std::size_t due(sim::Time now, std::uint32_t blocks) const {
    if (blocks == 0 || now < start + send) return 0;
    std::uint32_t i = 0;  // the last block whose end bit is due
    if (blocks > 1 && now >= at(1).sent) {
      sim::Time step = std::max(plan.program_block, status + send);
      i = step == 0 ? blocks - 1
                    : static_cast<std::uint32_t>(std::min<sim::Time>((now - at(1).sent) / step + 1, blocks - 1));
    }
    Step s = at(i);
    return std::size_t{3} * i + 1 + (s.sent + status <= now) + (s.end <= now);
  }
};

// A card in a slot. The host calls it at the moment each part of a bus
// transaction happens on the virtual clock.
class SdCard {
 public:
  virtual ~SdCard() = default;
  // Supply in millivolts; 0 when the card has lost its power.
  virtual void power(int millivolts) = 0;
  // A command whose end bit has just been sent.
  virtual SdResponse command(unsigned index, std::uint32_t arg, const SdBus& bus) = 0;
  // Next block of a read: fills len bytes; *access is the time from now to
  // the block's start bit.
  virtual SdData read_block(std::uint8_t* buf, unsigned len, const SdBus& bus, sim::Time* access) = 0;
  // A block of a write whose end bit has just been sent; *busy is how long
  // DAT0 stays low after the CRC status token.
  virtual SdData write_block(const std::uint8_t* buf, unsigned len, const SdBus& bus, sim::Time* busy) = 0;
  // The command just answered has no data phase on the host's side: what
  // the card sends goes nowhere.
  virtual void data_ignored() {}
  // The promise for plain blocks of len bytes from here on; false (or no
  // blocks) when every block must go through read_block / write_block.
  virtual bool plan_run(bool write, unsigned len, const SdBus& bus, SdRun* run) {
    (void)write, (void)len, (void)bus, (void)run;
    return false;
  }
  // Takes (write) or gives (read) n promised blocks at once, as n calls of
  // write_block / read_block would have; program_until: the horizon after
  // them (write).
  virtual void run_blocks(bool write, std::uint8_t* buf, std::uint32_t n, sim::Time program_until) {
    (void)write, (void)buf, (void)n, (void)program_until;
  }
};

// CRC-7 of the SD command and response tokens (polynomial x^7 + x^3 + 1).
std::uint8_t sd_crc7(const std::uint8_t* data, std::size_t len);

class SdHost : public Block {
 public:
  static constexpr std::uint32_t kBase = 0x60002000u;
  static constexpr int kSlots = 2;
  static constexpr int kIrqLine = irq::kSdHost;
  static constexpr int kCardDetectLine = irq::kSdCardDetect;
  // Response latency of the controller's side (clocks between the command's
  // end bit and the response's start bit that the card does not choose).
  static constexpr unsigned kCommandClocks = 48;
  static constexpr unsigned kResponseTimeoutClocks = 64;
  static constexpr sim::Time kClockSettle = 5 * sim::kUs;
  static constexpr sim::Time kResetTime = 2 * sim::kUs;
  // A card keeps its state through a supply gap shorter than this.
  static constexpr sim::Time kPowerHoldUp = 1 * sim::kMs;

  // *base_hz is the controller's base clock, kept current by the clock
  // controller's side.
  SdHost(Vic* vic, const std::uint64_t* base_hz);
  ~SdHost() override;
  const char* name() const override { return "sdhost"; }
  std::uint32_t read(std::uint32_t offset, int width) override;
  void write(std::uint32_t offset, std::uint32_t value, int width) override;

  // Board side. A card put into a slot stays owned by the board.
  void insert(int slot, SdCard* card);
  void eject(int slot);
  SdCard* card(int slot) const { return slots_[static_cast<std::size_t>(slot)].card; }
  void set_write_protect(int slot, bool on);
  bool write_protect(int slot) const { return slots_[static_cast<std::size_t>(slot)].wp; }
  // The slot whose pins the controller reaches (the flash I/O controller
  // shares them); -1 = none. Slot 0 at reset.
  void route(int slot) {
    catch_up();
    route_ = slot;
  }
  int routed() const { return route_; }
  // Told (slot, card present) whenever a slot's card-detect switch moves.
  void on_card_detect(std::function<void(int slot, bool present)> fn) { cd_hooks_.push_back(std::move(fn)); }
  // A card's interrupt on DAT1 (SDIO).
  void card_interrupt(int slot, bool level);

  // Runs of plain SDMA blocks move without an event per block (on by
  // default). Off: every block goes through the card and the clock one step
  // at a time, the reference the runs are checked against.
  void set_fast_path(bool on) {
    catch_up();
    fast_ = on;
  }
  bool fast_path() const { return fast_; }
  // Brings a run of blocks in flight to where its steps have got by now (the
  // rest of it goes step by step): before a change the run's timing depends
  // on, such as the base clock.
  void settle() { catch_up(); }

  // Introspection for tests and traces.
  std::uint64_t sd_clock_hz() const;     // 0 while the SD clock is stopped
  bool bus_powered() const { return powered_; }
  int bus_width() const;
  sim::Time data_timeout() const;        // from the time-out control register
  bool irq_level() const;

 private:
  struct Slot {
    SdCard* card = nullptr;
    bool wp = false;
    bool irq = false;
    std::uint64_t generation = 0;  // moves on every insertion and removal
  };
  enum class Phase { Idle, Command, Response };
  enum class DataPhase {
    Idle,
    ReadBlock,         // a block on the wire towards the host
    DmaPause,          // SDMA stopped at a buffer boundary
    PioWait,           // the buffer data port waits for the driver
    WriteBlock,        // a block on the wire towards the card
    WriteStatus,       // CRC status token
    WriteBusy,         // the card programs the block
    GapStop,           // stopped at a block gap
    AutoStop,          // auto CMD12 on the wire
    AutoStopResponse,
    AutoStopBusy,
    TimeoutWait,       // the data time-out counter runs
  };

  std::uint32_t reg_read(std::uint32_t off);
  // Accesses that cover parts of registers or several: out of the way of
  // the one-register accesses the drivers make.
  std::uint32_t read_parts(std::uint32_t offset, int width);
  void write_parts(std::uint32_t offset, std::uint32_t value, int width);
  void reg_write(std::uint32_t off, std::uint32_t value, std::uint32_t byte_mask);
  std::uint16_t normal_status() const;
  std::uint32_t present_state() const;
  std::uint32_t capabilities() const;
  std::uint64_t divided_hz() const;

  bool clock_running() const;
  void clock_write(std::uint16_t value);
  void clock_started();
  void power_write(std::uint8_t value);
  void apply_power(bool on, int mv);
  void gap_write(std::uint8_t value);
  void software_reset(std::uint8_t bits);
  void reset_cmd_line();
  void reset_dat_line();
  void reset_all();

  SdCard* reachable() const;
  std::uint64_t routed_generation() const;
  SdBus bus() const;
  sim::Time clocks(std::uint64_t n) const;
  void issue_command();
  void on_cmd_event();
  void command_sent();
  void response_arrived();
  std::uint16_t check_response(const SdResponse& r, unsigned expect_resp, bool crc_check, bool index_check,
                               unsigned index, bool gone) const;
  void start_busy(sim::Time busy);
  void busy_ended();

  unsigned block_clocks(unsigned len) const;
  bool more_after_block() const;
  void start_data();
  void on_dat_event();
  void next_block();
  void read_block_done();
  void deliver_read();
  void fetch_write();
  void send_write_block();
  void dma_move(bool to_memory);
  void dma_restart();
  void write_block_sent();
  void write_status_done();
  void block_done();
  void start_auto_stop();
  void auto_stop_sent();
  void auto_stop_response();
  void finish_data();
  void data_error(std::uint16_t bits);
  std::uint32_t pio_read(int width);
  void pio_write(std::uint32_t value, int width);

  bool start_run();
  void catch_up();
  void materialise(std::size_t steps);

  void set_normal(std::uint16_t bits);
  void set_error(std::uint16_t bits);
  void update_irq();
  void cd_changed(int slot);

  Vic* vic_;
  const std::uint64_t* base_hz_;
  // The clock arithmetic runs several times a block with the same inputs:
  // its last results, keyed by those inputs.
  struct ClockMemo {
    std::uint64_t base = ~std::uint64_t{0};
    unsigned divisor = ~0u;
    std::uint64_t hz = 0;
    struct Span {
      std::uint64_t hz = ~std::uint64_t{0};
      std::uint64_t n = 0;
      sim::Time t = 0;
    };
    std::array<Span, 4> spans{};
    unsigned next_span = 0;
    std::uint64_t timeout_base = ~std::uint64_t{0};
    unsigned timeout_ctl = ~0u;
    sim::Time timeout = 0;
  };
  mutable ClockMemo memo_;
  std::array<Slot, kSlots> slots_{};
  int route_ = 0;
  std::vector<std::function<void(int, bool)>> cd_hooks_;

  // Registers.
  std::uint32_t sdma_ = 0;
  std::uint16_t blksz_ = 0;
  std::uint16_t blkcnt_ = 0;
  std::uint32_t arg_ = 0;
  std::uint16_t xfer_ = 0;
  std::uint16_t cmdreg_ = 0;
  std::array<std::uint32_t, 4> resp_{};
  std::uint8_t host_ctl_ = 0;
  std::uint8_t pwr_ctl_ = 0;
  std::uint8_t gap_ctl_ = 0;
  std::uint8_t wake_ctl_ = 0;
  std::uint16_t clk_ctl_ = 0;
  std::uint8_t tmo_ctl_ = 0;
  std::uint8_t reset_bits_ = 0;
  std::uint16_t nis_ = 0;  // latched bits; 8 and 15 are computed
  std::uint16_t eis_ = 0;
  std::uint16_t nie_ = 0, eie_ = 0, nsig_ = 0, esig_ = 0;
  std::uint16_t acmd12_err_ = 0;

  // Clock and power.
  bool clk_stable_ = false;
  bool powered_ = false;
  int millivolts_ = 0;
  sim::Event clk_ev_;
  sim::Event reset_ev_;
  sim::Event power_ev_;

  // Command line.
  bool cmd_inhibit_ = false;
  bool dat_inhibit_ = false;
  Phase phase_ = Phase::Idle;
  bool cmd_waits_clock_ = false;
  unsigned cmd_index_ = 0;
  std::uint32_t cmd_arg_ = 0;
  unsigned cmd_resp_ = 0;  // 0 none, 1 136 bits, 2 48 bits, 3 48 bits with busy
  bool cmd_crc_check_ = false, cmd_index_check_ = false, cmd_data_ = false, cmd_abort_ = false;
  SdResponse response_{};
  std::uint64_t cmd_gen_ = 0;
  sim::Event cmd_ev_;
  bool r1b_busy_ = false;
  bool busy_timed_out_ = false;
  sim::Event busy_ev_;

  // Data line.
  DataPhase dphase_ = DataPhase::Idle;
  bool d_read_ = false, d_dma_ = false, d_auto12_ = false, d_counted_ = false, d_multi_ = false;
  std::uint32_t d_left_ = 0;  // blocks still to move, when counted
  unsigned d_len_ = 0;
  std::vector<std::uint8_t> d_buf_;
  unsigned d_pos_ = 0;        // bytes of the block moved between buffer and memory
  bool d_first_ = true;
  bool dma_paused_ = false;
  std::uint64_t d_gen_ = 0;
  sim::Time d_busy_ = 0;
  SdData d_status_ = SdData::Ok;
  bool d_waits_clock_ = false;
  SdResponse auto_resp_{};
  std::uint64_t cmd_gen_auto_ = 0;
  sim::Event dat_ev_;

  // A run of plain blocks in flight: the data-line steps the slow path
  // would take (reads: each block's end; writes: each block's end bit, CRC
  // status and end of busy) are only timed. Whatever looks at the host or
  // the card first brings the state to where those steps would have left it
  // (catch_up); the last step is a real event, so every interrupt comes from
  // an event fired at its own time.
  // The step times are worked out again when needed rather than stored:
  // a run's tables would be cold after the host copy of its blocks.
  struct Run {
    bool on = false;
    std::uint32_t sdma = 0;      // at the start of the run
    std::uint32_t left = 0;
    std::uint16_t blkcnt = 0;
    std::uint32_t blocks = 0;
    std::size_t steps = 0;       // deferred steps, the last one real
    sim::Time start = 0;
    sim::Time first = 0;         // read: the first block's end
    sim::Time every = 0;         // read: from one block's end to the next
    sim::Time send = 0;          // write: from the end of busy to the next end bit
    sim::Time status = 0;        // write: the CRC status
    SdRun plan;                  // write: the card's programming state at the start
  };
  SdWriteSteps write_steps() const { return {run_.start, run_.send, run_.status, run_.plan}; }
  sim::Time run_step(std::size_t k) const;
  bool fast_ = true;
  Run run_;
};

}  // namespace soc
