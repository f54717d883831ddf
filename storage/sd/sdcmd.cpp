// SD/MMC/SDIO command builders: each fills one request, sends it through the
// card layer, decodes the answer and turns the outcome and the card status
// into one code with a fixed text, logged to the card manager.
#include <array>
#include <cstring>

#include "sd_internal.h"
#include "storage/scardmgr.h"
#include "sys/printk.h"

namespace {

struct ErrText {
  int code;
  const char* text;
};

// Searched from the top by sdmmc_err_str. Rows -200 to -218 follow card status bits 31 down to 13,
// the order in which sdmmc_status_code counts, so a row moved to another code would put the wrong
// text on a status bit.
constexpr ErrText kErrTexts[] = {
    {0, "No error."},
    {-1, "Timeout in SD I/O."},
    {-2, "CRC error in SD I/O."},
    {-3, "Command failure in SD I/O."},
    {-4, "Invalid command/argument in SD I/O."},
    {-5, "Unusable card."},
    {-10, "Can't wait SD/MMC ISR and timeout in SD driver."},
    {-11, "Can't wait SD/MMC data line ready and timeout in SD driver."},
    {-12, "Can't wait SD/MMC command line ready and timeout in SD driver."},
    {-13, "No card."},
    {-200, "The command\u2019s argument was out of the allowed range for this card."},
    {-201, "A misaligned address which did not match the block length was used in the command."},
    {-202, "The transferred block length is not allowed for this card"},
    {-203, "An error in the sequence of erase commands occurred."},
    {-204, "An invalid selection of write-blocks for erase occurred."},
    {-205, "When the host attempts to write to a protected block or to the temporary or permanent write protected "
           "card."},
    {-206, "The card is locked by the host."},
    {-207, "When a sequence or password error has been detected in lock/unlock card command."},
    {-208, "The CRC check of the previous command failed."},
    {-209, "Command not legal for the card state."},
    {-210, "Card internal ECC was applied but failed to correct the data."},
    {-211, "Internal card controller error."},
    {-212, "A general or an unknown error occurred during the operation."},
    {-213, "Reserved (18th bit)"},
    {-214, "Resvered (17th bit)"},
    {-215, "CSD over write error"},
    {-216, "When only partial address space was erased due to existing write protected blocks or the temporary or "
           "permanent write protected card was erased."},
    {-217, "The command has been executed without using the internal ECC."},
    {-218, "An erase sequence was cleared before executing because an out of erase sequence command was received."},
    {-300, "Update SD/MMC status error"},
    {-301, "Allocate memory buffer failed."},
};

// In milliseconds. cmd42_block uses it in place of the configured time-outs.
constexpr UW kCmd42Timeout = 1000;

// Request timing of a builder.
enum class Tmo { Cmd, Data, Fixed };

// What a builder hands to simple or with_data. data points to a descriptor on the builder's stack,
// which is enough because the command has finished when the call returns. fixed_ms counts only
// with Tmo::Fixed.
struct Cmd {
  UW opcode;
  UW arg;
  UW rsp;
  UW retries;
  sdmmc_data_t* data = nullptr;
  Tmo tmo = Tmo::Cmd;
  UW fixed_ms = 0;
};

// These two answers carry the card status. After any other answer card->status still holds the
// value of an earlier command.
bool has_r1(UW rsp) { return rsp == SDMMC_RSP_R1 || rsp == SDMMC_RSP_R1B; }

}  // namespace

// Returns null for a code without a row, so callers must check; fail logs an empty text instead.
const char* sdmmc_err_str(int code) {
  for (const ErrText& e : kErrTexts)
    if (e.code == code) return e.text;
  return nullptr;
}

// The highest set bit decides, and bits below 13 are not errors. With bits 23 and 20 both set the
// result is -208, the CRC error, and bit 20 goes unreported.
int sdmmc_status_code(UW status) {
  for (int bit = 31; bit >= 13; --bit)
    if (status & (1u << bit)) return SDMMC_ERR_STATUS_BASE - (31 - bit);
  return 0;
}

namespace sdi {

// Returns the code it was given, so a caller can log and return in one statement. It does not
// touch the stored status.
int fail(sdmmc_host_t* host, sdmmc_card_t* card, int code) {
  const char* text = sdmmc_err_str(code);
  scardmgr_log_error(sdmmc_scm_slot(host, card), code, text ? text : "");
  return code;
}

// Sends nothing: it judges card->status as the last R1 answer left it.
int test_status(sdmmc_host_t* host, sdmmc_card_t* card, UW ignore) {
  int code = sdmmc_status_code(card->status & ~ignore);
  return code ? fail(host, card, code) : 0;
}

UW tmo_of(const sdmmc_host_t* host, const sdmmc_card_t* card, bool data) {
  // A negative entry means no place of its own, so the first pair of time-outs serves.
  int e = sdmmc_tmo_entry(host, card);
  if (e < 0) e = 0;
  return data ? sdmmc_card_cfg.data_timeout[e] : sdmmc_card_cfg.cmd_timeout[e];
}

void fill_data(sdmmc_data_t* d, const sdmmc_card_t* card, void* buf, UW blksz, UW blocks, bool write) {
  // Clearing comes first because the flags and the fields not set here must start at zero. The
  // read time-outs are those decode_csd worked out, so they are meaningful after the CSD has been
  // read. A bus width other than 4 or 8 sets no width flag.
  std::memset(d, 0, sizeof *d);
  d->buf = buf;
  d->timeout_ns = card->read_timeout_ns;
  d->timeout_clks = card->read_timeout_clks;
  d->blksz = blksz;
  d->blocks = blocks;
  d->flags = write ? SDMMC_DATA_WRITE : 0;
  if (card->bus_width == 4) d->flags |= SDMMC_DATA_4BIT;
  else if (card->bus_width == 8) d->flags |= SDMMC_DATA_8BIT;
}

// The one way from this file to sdmmc_wait_for_req. Logging is left to the caller, because some
// want to look at the answer or the status before they decide what the failure is.
int send_raw(sdmmc_host_t* host, sdmmc_card_t* card, UW opcode, UW arg, UW rsp, UW retries, sdmmc_data_t* data,
             UW timeout, sdmmc_cmd_t* out, sdmmc_cmd_t* stop) {
  sdmmc_cmd_t cmd{};
  cmd.opcode = opcode;
  cmd.arg = arg;
  cmd.resp_type = rsp;
  cmd.retries = retries;
  cmd.timeout = timeout;
  sdmmc_req_t req{&cmd, stop, data};
  int r = sdmmc_wait_for_req(host, card, &req);
  // In a 48-bit answer the 32-bit payload lies above 8 bits of checksum and end bit, hence
  // position 8. A failed command leaves the old status in place.
  if (r == 0 && has_r1(rsp)) card->status = sd_reg_bits(cmd.resp, 8, 32);
  // Copied after a failure as well, so callers check the result before they use the answer.
  if (out) *out = cmd;
  return r;
}

int refresh_status(sdmmc_host_t* host, sdmmc_card_t* card) {
  // The card address goes in the upper half of the argument: address 0x1234 is sent as 0x12340000.
  // The result tells whether the status arrived, not whether it is good.
  return send_raw(host, card, 13, static_cast<UW>(card->rca) << 16, SDMMC_RSP_R1, 1, nullptr,
                  tmo_of(host, card, false), nullptr, nullptr);
}

}  // namespace sdi

namespace {

using namespace sdi;

// A command without a data phase: failures are logged; R1 answers store the
// card status, and the stored status is tested in every case.
int simple(sdmmc_host_t* host, sdmmc_card_t* card, const Cmd& c, sdmmc_cmd_t* out = nullptr, UW ignore = 0) {
  UW tmo = c.tmo == Tmo::Fixed ? c.fixed_ms : tmo_of(host, card, c.tmo == Tmo::Data);
  int r = send_raw(host, card, c.opcode, c.arg, c.rsp, c.retries, nullptr, tmo, out, nullptr);
  if (r != 0) return fail(host, card, r);
  return test_status(host, card, ignore);
}

// A command with a data phase: after a failure the status is refreshed
// (-300 when that fails too); a card status error wins over the transfer's.
int with_data(sdmmc_host_t* host, sdmmc_card_t* card, const Cmd& c, sdmmc_cmd_t* stop = nullptr,
              sdmmc_cmd_t* out = nullptr, UW ignore = 0) {
  UW tmo = c.tmo == Tmo::Fixed ? c.fixed_ms : tmo_of(host, card, c.tmo == Tmo::Data);
  int r = send_raw(host, card, c.opcode, c.arg, c.rsp, c.retries, c.data, tmo, out, stop);
  if (r != 0) {
    // The transfer's own failure is logged before the status is asked for, so the log keeps it
    // even if another code is returned.
    fail(host, card, r);
    // The card is gone: its status cannot tell more.
    if (r == SDMMC_ERR_NO_CARD) return r;
    // A card with SDIO functions alone has no memory status to fetch with CMD13, so the transfer's
    // code stands.
    bool io_only = card->is_sdio && !card->is_sd && !card->is_mmc;
    if (!io_only && refresh_status(host, card) != 0) r = fail(host, card, SDMMC_ERR_STATUS_UPDATE);
    int s = io_only ? 0 : sdmmc_status_code(card->status & ~ignore);
    return s ? fail(host, card, s) : r;
  }
  return test_status(host, card, ignore);
}

// CMD55 then the application command.
int app_cmd(sdmmc_host_t* host, sdmmc_card_t* card, const Cmd& c, sdmmc_cmd_t* out = nullptr) {
  // The card takes just the next command as an application command, so nothing may be sent between
  // the two. If CMD55 fails, the second command is not sent.
  Cmd c55{55, static_cast<UW>(card->rca) << 16, SDMMC_RSP_R1, 1};
  int r = simple(host, card, c55);
  if (r != 0) return r;
  return c.data ? with_data(host, card, c, nullptr, out) : simple(host, card, c, out);
}

// Positions are bit numbers of the 128-bit register. is_mmc must be right beforehand, since the
// two families place and size the fields differently: the product name, for one, has six
// characters on MMC and five on SD.
void decode_cid(sdmmc_card_t* card, const UW* w) {
  sdmmc_cid_t& id = card->cid;
  std::memset(&id, 0, sizeof id);
  id.manfid = sd_reg_bits(w, 120, 8);
  if (card->is_mmc) {
    id.oemid = sd_reg_bits(w, 104, 8);
    for (unsigned i = 0; i < 6; ++i) id.prod_name[i] = static_cast<char>(sd_reg_bits(w, 96 - 8 * i, 8));
    id.hwrev = static_cast<UB>(sd_reg_bits(w, 52, 4));
    id.fwrev = static_cast<UB>(sd_reg_bits(w, 48, 4));
    id.serial = sd_reg_bits(w, 16, 32);
    id.month = static_cast<UB>(sd_reg_bits(w, 12, 4));
    // Four bits counted from 1997, so 5 means 2002. The SD branch has eight bits counted from
    // 2000, so 21 means 2021.
    id.year = static_cast<UH>(sd_reg_bits(w, 8, 4) + 1997);
  } else {
    id.oemid = sd_reg_bits(w, 104, 16);
    for (unsigned i = 0; i < 5; ++i) id.prod_name[i] = static_cast<char>(sd_reg_bits(w, 96 - 8 * i, 8));
    id.hwrev = static_cast<UB>(sd_reg_bits(w, 60, 4));
    id.fwrev = static_cast<UB>(sd_reg_bits(w, 56, 4));
    id.serial = sd_reg_bits(w, 24, 32);
    id.year = static_cast<UH>(sd_reg_bits(w, 12, 8) + 2000);
    id.month = static_cast<UB>(sd_reg_bits(w, 8, 4));
  }
}

// Factors in tenths, so 12 stands for 1.2. Shared by the access time and the transfer rate; code 0
// gives 0.
constexpr std::array<UW, 16> kMantissa = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};

void decode_csd(sdmmc_card_t* card, const UW* w) {
  sdmmc_csd_t& c = card->csd;
  std::memset(&c, 0, sizeof c);
  c.structure = static_cast<UB>(sd_reg_bits(w, 126, 2));
  c.spec_vers = static_cast<UB>(sd_reg_bits(w, 122, 4));
  c.taac = static_cast<UB>(sd_reg_bits(w, 112, 8));
  c.nsac = static_cast<UB>(sd_reg_bits(w, 104, 8));
  c.tran_speed = static_cast<UB>(sd_reg_bits(w, 96, 8));
  c.ccc = static_cast<UH>(sd_reg_bits(w, 84, 12));
  c.read_bl_len = static_cast<UB>(sd_reg_bits(w, 80, 4));
  c.write_bl_len = static_cast<UB>(sd_reg_bits(w, 22, 4));
  c.perm_wp = static_cast<UB>(sd_reg_bits(w, 13, 1));
  c.tmp_wp = static_cast<UB>(sd_reg_bits(w, 12, 1));
  // Structure 1 means the high-capacity layout on SD cards only, which is why MMC is excluded.
  bool v2 = !card->is_mmc && c.structure == 1;
  if (v2) {
    c.c_size = sd_reg_bits(w, 48, 22);
    // The size is in units of 512 KiB, less one: 16383 gives 8 GiB. The 64-bit cast keeps the
    // product from wrapping.
    card->capacity = (static_cast<std::uint64_t>(c.c_size) + 1) * 512u * 1024u;
    card->csd_v2 = 1;
    // Commands to such a card take block numbers instead of byte addresses. The other branch does
    // not clear this flag.
    card->block_addr = 1;
  } else {
    c.c_size = sd_reg_bits(w, 62, 12);
    c.c_size_mult = static_cast<UB>(sd_reg_bits(w, 47, 3));
    // Blocks are (c_size + 1) * 2^(c_size_mult + 2), each of 2^read_bl_len bytes: 4095, 7 and 9
    // give 2^30 bytes, or 1 GiB.
    card->capacity = (static_cast<std::uint64_t>(c.c_size) + 1) << (c.c_size_mult + 2) << c.read_bl_len;
    card->csd_v2 = 0;
  }
  // Read time-out: unit 1 ns .. 10 ms times the mantissa in tenths.
  std::uint64_t unit = 1;
  for (unsigned i = 0; i < (c.taac & 7u); ++i) unit *= 10;
  // Adding 9 before the division rounds up, so the time-out is not cut short: 1.2 ns becomes 2. A
  // taac of 0x26 has unit 1 ms and factor 1.5, which gives 1500000 ns.
  card->read_timeout_ns = static_cast<UW>((unit * kMantissa[(c.taac >> 3) & 0xfu] + 9) / 10);
  // The card states this part in hundreds of clocks.
  card->read_timeout_clks = static_cast<UW>(c.nsac) * 100u;
  // Units are a tenth of the real ones to make up for the factors in tenths. A tran_speed of 0x32
  // gives 1000000 * 25, or 25 MHz; unit codes 4 to 7 give 0.
  constexpr std::array<UW, 4> kRateUnit = {10000, 100000, 1000000, 10000000};
  unsigned ru = c.tran_speed & 7u;
  card->max_rate = ru < 4 ? kRateUnit[ru] * kMantissa[(c.tran_speed >> 3) & 0xfu] : 0;
}

// Carries out the password commands: sets the block length with CMD16, sends the block with CMD42,
// restores 512 bytes and reads the status back. A forced erase sends a single byte and skips the
// restoring step.
int cmd42_block(sdmmc_host_t* host, sdmmc_card_t* card, UB flags, const UB* pwd, UW len, UW retries) {
  // Checked before anything is sent, and before the copy into the fixed-size block. A null
  // password is accepted with length 0, as the forced erase passes it.
  if (len > SDMMC_PWD_MAX || (len && !pwd)) return fail(host, card, SDMMC_ERR_INVALID);
  // The lock state is what these commands change: CARD_IS_LOCKED in their
  // answers is the card's state, not a failure.
  UW blk = flags == SDMMC_LOCK_ERASE ? 1 : len + 2;
  int r = simple(host, card, Cmd{16, blk, SDMMC_RSP_R1, 1}, nullptr, SD_ST_CARD_IS_LOCKED);
  if (r != 0) return r;
  UB block[SDMMC_PWD_MAX + 2] = {};
  block[0] = flags;
  if (flags != SDMMC_LOCK_ERASE) {
    // Layout of the block: mode byte, length byte, password. A 4-byte password makes a block of 6
    // bytes.
    block[1] = static_cast<UB>(len);
    if (len) std::memcpy(block + 2, pwd, len);
  }
  sdmmc_data_t d;
  fill_data(&d, card, block, blk, 1, true);
  Cmd c{42, 0, SDMMC_RSP_R1, retries, &d, Tmo::Fixed, kCmd42Timeout};
  r = with_data(host, card, c, nullptr, nullptr, SD_ST_CARD_IS_LOCKED);
  if (flags != SDMMC_LOCK_ERASE) {
    // Sent even after a failed CMD42, since the card would otherwise keep the short block length.
    // Its own error counts only if the lock command succeeded, so the first failure is the one
    // returned.
    int r2 = simple(host, card, Cmd{16, 512, SDMMC_RSP_R1, 1}, nullptr, SD_ST_CARD_IS_LOCKED);
    if (r == 0) r = r2;
  }
  // A failed lock or unlock shows in the answer to the next command.
  if (r == 0) {
    if (refresh_status(host, card) != 0) r = fail(host, card, SDMMC_ERR_STATUS_UPDATE);
    else r = test_status(host, card, SD_ST_CARD_IS_LOCKED);
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------- builders

int sdmmc_go_idle_state(sdmmc_host_t* host, sdmmc_card_t* card) {
  // CMD0 has no answer, so success means that it was sent, and the status tested is one stored
  // earlier.
  return simple(host, card, Cmd{0, 0, SDMMC_RSP_NONE, 1});
}

int sdmmc_send_op_cond(sdmmc_host_t* host, sdmmc_card_t* card, UW ocr, UW* rocr) {
  sdmmc_cmd_t out{};
  int r = simple(host, card, Cmd{1, ocr, SDMMC_RSP_R3, 1}, &out);
  // Hands back the whole register, busy bit included. This is a single round: repeating it until
  // the card is ready is up to the caller. rocr is left alone on failure.
  if (r == 0 && rocr) *rocr = sd_reg_bits(out.resp, 8, 32);
  return r;
}

int sdmmc_all_send_cid(sdmmc_host_t* host, sdmmc_card_t* card) {
  sdmmc_cmd_t out{};
  int r = simple(host, card, Cmd{2, 0, SDMMC_RSP_R2, 1}, &out);
  if (r == 0) decode_cid(card, out.resp);
  return r;
}

int sdmmc_send_relative_addr(sdmmc_host_t* host, sdmmc_card_t* card) {
  sdmmc_cmd_t out{};
  // The two families work in opposite directions. An MMC card is told its address, so card->rca
  // must be set before the call; an SD card picks one and answers with it in the upper half of the
  // payload.
  UW arg = card->is_mmc ? static_cast<UW>(card->rca) << 16 : 0;
  int r = simple(host, card, Cmd{3, arg, SDMMC_RSP_R6, 1}, &out);
  if (r == 0 && !card->is_mmc) card->rca = static_cast<UH>(sd_reg_bits(out.resp, 24, 16));
  return r;
}

int sdmmc_set_dsr(sdmmc_host_t* host, sdmmc_card_t* card, UW dsr) {
  // The register value travels in the upper 16 bits of the argument.
  return simple(host, card, Cmd{4, dsr << 16, SDMMC_RSP_NONE, 1});
}

int sdmmc_io_send_op_cond(sdmmc_host_t* host, sdmmc_card_t* card, UW ocr, UW* rocr) {
  sdmmc_cmd_t out{};
  int r = simple(host, card, Cmd{5, ocr, SDMMC_RSP_R4, 1}, &out);
  if (r == 0 && rocr) *rocr = sd_reg_bits(out.resp, 8, 32);
  return r;
}

int sdmmc_sd_switch(sdmmc_host_t* host, sdmmc_card_t* card, int mode, int group1, int group2, UB* status) {
  // Each function group has four bits, and 0xf means no change; the constant keeps groups 3 to 6
  // as they are. Setting group 1 to 1 and group 2 to 0xf in mode 1 gives 0x80fffff1.
  UW arg = static_cast<UW>(mode ? 1u : 0u) << 31 | 0x00ffff00u | (static_cast<UW>(group2) & 0xfu) << 4 |
           (static_cast<UW>(group1) & 0xfu);
  sdmmc_data_t d;
  // status has to hold 64 bytes, the size of the switch answer.
  fill_data(&d, card, status, 64, 1, false);
  return with_data(host, card, Cmd{6, arg, SDMMC_RSP_R1, 3, &d});
}

int sdmmc_mmc_switch(sdmmc_host_t* host, sdmmc_card_t* card, UB access, UB index, UB value, UB cmd_set) {
  // One byte each for access, index, value and command set: 3, 185, 1 and 0 give 0x03b90100.
  UW arg = static_cast<UW>(access) << 24 | static_cast<UW>(index) << 16 | static_cast<UW>(value) << 8 | cmd_set;
  UW tmo = tmo_of(host, card, false);
  // Uses send_raw so that the status in the answer is not judged; the CMD13 below replaces it.
  int r = send_raw(host, card, 6, arg, SDMMC_RSP_R1B, 1, nullptr, tmo, nullptr, nullptr);
  if (r != 0) return fail(host, card, r);
  // The answer came before the busy phase: ask the card how it went.
  if (refresh_status(host, card) != 0) return fail(host, card, SDMMC_ERR_STATUS_UPDATE);
  return test_status(host, card);
}

int sdmmc_select_card(sdmmc_host_t* host, sdmmc_card_t* card) {
  return simple(host, card, Cmd{7, static_cast<UW>(card->rca) << 16, SDMMC_RSP_R1B, 1});
}

int sdmmc_send_if_cond(sdmmc_host_t* host, sdmmc_card_t* card) {
  sdmmc_cmd_t out{};
  UW tmo = tmo_of(host, card, false);
  int r = send_raw(host, card, 8, 0x1aa, SDMMC_RSP_R7, 1, nullptr, tmo, &out, nullptr);
  if (r != 0) return fail(host, card, r);
  // The card must repeat the voltage code and check pattern it was sent. Any other echo makes it
  // unusable, even though the command itself succeeded.
  UW echo = sd_reg_bits(out.resp, 8, 12);
  if (echo != 0x1aa) return fail(host, card, SDMMC_ERR_UNUSABLE);
  return test_status(host, card);
}

int sdmmc_send_ext_csd(sdmmc_host_t* host, sdmmc_card_t* card) {
  sdmmc_data_t d;
  // CMD8 with a data phase is the MMC meaning of the number; sdmmc_send_if_cond uses the same
  // number for SD. The register goes straight into the card structure.
  fill_data(&d, card, card->ext_csd, SDMMC_EXT_CSD_SIZE, 1, false);
  return with_data(host, card, Cmd{8, 0, SDMMC_RSP_R1, 3, &d});
}

int sdmmc_send_csd(sdmmc_host_t* host, sdmmc_card_t* card) {
  sdmmc_cmd_t out{};
  int r = simple(host, card, Cmd{9, static_cast<UW>(card->rca) << 16, SDMMC_RSP_R2, 1}, &out);
  // Capacity, rate and read time-outs of the card come from here, so they stay untouched when the
  // command fails.
  if (r == 0) decode_csd(card, out.resp);
  return r;
}

int sdmmc_stop_transmission(sdmmc_host_t* host, sdmmc_card_t* card) {
  return simple(host, card, Cmd{12, 0, SDMMC_RSP_R1B, 1});
}

int sdmmc_send_status(sdmmc_host_t* host, sdmmc_card_t* card, UW* status) {
  int r = simple(host, card, Cmd{13, static_cast<UW>(card->rca) << 16, SDMMC_RSP_R1, 1});
  // Written after a failure too, when it may be the status of an earlier command; the return value
  // tells which.
  if (status) *status = card->status;
  return r;
}

int sdmmc_bustest_r(sdmmc_host_t* host, sdmmc_card_t* card, void* buf, UW len) {
  sdmmc_data_t d;
  fill_data(&d, card, buf, len, 1, false);
  // Reads back the pattern that sdmmc_bustest_w sent with CMD19, so that one has to come first.
  return with_data(host, card, Cmd{14, 0, SDMMC_RSP_R1, 1, &d, Tmo::Data});
}

int sdmmc_go_inactive(sdmmc_host_t* host, sdmmc_card_t* card) {
  return simple(host, card, Cmd{15, static_cast<UW>(card->rca) << 16, SDMMC_RSP_NONE, 1});
}

int sdmmc_set_blocklen(sdmmc_host_t* host, sdmmc_card_t* card, UW len) {
  return simple(host, card, Cmd{16, len, SDMMC_RSP_R1, 1});
}

int sdmmc_bustest_w(sdmmc_host_t* host, sdmmc_card_t* card, const void* buf, UW len) {
  sdmmc_data_t d;
  // The cast is needed because fill_data takes one pointer type for both directions; the write
  // flag makes the buffer a source.
  fill_data(&d, card, const_cast<void*>(buf), len, 1, true);
  return with_data(host, card, Cmd{19, 0, SDMMC_RSP_R1, 1, &d, Tmo::Data});
}

int sdmmc_set_block_count(sdmmc_host_t* host, sdmmc_card_t* card, UW count) {
  // Plain CMD23 announces the length of the next transfer. sdmmc_pre_erase sends the same number
  // behind CMD55, where it has another meaning.
  return simple(host, card, Cmd{23, count, SDMMC_RSP_R1, 1});
}

int sdmmc_program_csd(sdmmc_host_t* host, sdmmc_card_t* card) {
  return simple(host, card, Cmd{27, 0, SDMMC_RSP_R1, 1});
}

int sdmmc_set_write_prot(sdmmc_host_t* host, sdmmc_card_t* card, UW addr) {
  return simple(host, card, Cmd{28, addr, SDMMC_RSP_R1B, 1});
}

int sdmmc_clr_write_prot(sdmmc_host_t* host, sdmmc_card_t* card, UW addr) {
  return simple(host, card, Cmd{29, addr, SDMMC_RSP_R1B, 1});
}

int sdmmc_send_write_prot(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, UW* bits) {
  UB buf[4] = {};
  sdmmc_data_t d;
  fill_data(&d, card, buf, 4, 1, false);
  int r = with_data(host, card, Cmd{30, addr, SDMMC_RSP_R1, 1, &d, Tmo::Data});
  // The card sends the highest byte first: 00 00 01 02 gives 0x102. bits is written on success
  // only.
  if (r == 0 && bits) *bits = static_cast<UW>(buf[0]) << 24 | static_cast<UW>(buf[1]) << 16 | buf[2] << 8 | buf[3];
  return r;
}

int sdmmc_erase_start(sdmmc_host_t* host, sdmmc_card_t* card, UW addr) {
  // First of three steps for SD: start, end, then sdmmc_erase. The address goes out unchanged, so
  // the caller must use blocks or bytes as the card expects.
  return simple(host, card, Cmd{32, addr, SDMMC_RSP_R1, 1});
}

int sdmmc_erase_end(sdmmc_host_t* host, sdmmc_card_t* card, UW addr) {
  return simple(host, card, Cmd{33, addr, SDMMC_RSP_R1, 1});
}

int sdmmc_erase_group_start(sdmmc_host_t* host, sdmmc_card_t* card, UW addr) {
  // The MMC counterpart, followed by sdmmc_erase_group_end and the same sdmmc_erase.
  return simple(host, card, Cmd{35, addr, SDMMC_RSP_R1, 1});
}

int sdmmc_erase_group_end(sdmmc_host_t* host, sdmmc_card_t* card, UW addr) {
  return simple(host, card, Cmd{36, addr, SDMMC_RSP_R1, 1});
}

// Takes no range of its own: it acts on the start and end the card was given just before.
int sdmmc_erase(sdmmc_host_t* host, sdmmc_card_t* card) { return simple(host, card, Cmd{38, 0, SDMMC_RSP_R1B, 1}); }

int sdmmc_lock_unlock(sdmmc_host_t* host, sdmmc_card_t* card) {
  return simple(host, card, Cmd{42, 0, SDMMC_RSP_R1B, 1});
}

int sdmmc_unlock_card(sdmmc_host_t* host, sdmmc_card_t* card, const UB* pwd, UW len) {
  return cmd42_block(host, card, SDMMC_LOCK_UNLOCK, pwd, len, 3);
}

int sdmmc_cmd42_set_pwd(sdmmc_host_t* host, sdmmc_card_t* card, const UB* pwd, UW len) {
  return cmd42_block(host, card, SDMMC_LOCK_SET_PWD, pwd, len, 1);
}

int sdmmc_cmd42_clr_pwd(sdmmc_host_t* host, sdmmc_card_t* card, const UB* pwd, UW len) {
  return cmd42_block(host, card, SDMMC_LOCK_CLR_PWD, pwd, len, 1);
}

int sdmmc_cmd42_lock(sdmmc_host_t* host, sdmmc_card_t* card, const UB* pwd, UW len) {
  return cmd42_block(host, card, SDMMC_LOCK_LOCK, pwd, len, 3);
}

int sdmmc_cmd42_force_erase(sdmmc_host_t* host, sdmmc_card_t* card) {
  // Needs no password. The block shrinks to the mode byte, and the length test passes because len
  // is 0.
  return cmd42_block(host, card, SDMMC_LOCK_ERASE, nullptr, 0, 3);
}

int sdmmc_io_rw_direct(sdmmc_host_t* host, sdmmc_card_t* card, int write, unsigned fn, UW reg, int raw, UB* data) {
  // Register reads and writes share this layout; reading register 7 of function 1 gives
  // 0x10000e00. Masks keep a value that is too large out of the neighbouring fields.
  UW arg = static_cast<UW>(write ? 1u : 0u) << 31 | (fn & 7u) << 28 | static_cast<UW>(raw ? 1u : 0u) << 27 |
           (reg & 0x1ffffu) << 9 | (write && data ? *data : 0u);
  sdmmc_cmd_t out{};
  int r = simple(host, card, Cmd{52, arg, SDMMC_RSP_R5, 1}, &out);
  // The byte is stored for a read and for a write with raw set, which returns the register after
  // writing. A plain write leaves the caller's byte as it was.
  if (r == 0 && data && (!write || raw)) *data = static_cast<UB>(sd_reg_bits(out.resp, 8, 8));
  return r;
}

int sdmmc_io_rw_extended(sdmmc_host_t* host, sdmmc_card_t* card, int write, unsigned fn, UW addr, int incr,
                         int block_mode, void* buf, UW count, UW blksz) {
  // count has nine bits. In byte mode 512 therefore becomes 0 in the argument, which the card
  // takes as 512.
  UW arg = static_cast<UW>(write ? 1u : 0u) << 31 | (fn & 7u) << 28 | static_cast<UW>(block_mode ? 1u : 0u) << 27 |
           static_cast<UW>(incr ? 1u : 0u) << 26 | (addr & 0x1ffffu) << 9 | (count & 0x1ffu);
  sdmmc_data_t d;
  // Block mode moves count blocks of blksz bytes; byte mode moves one block of count bytes, where
  // 0 means 512 to match the argument.
  if (block_mode) fill_data(&d, card, buf, blksz, count, write != 0);
  else fill_data(&d, card, buf, count ? count : 512, 1, write != 0);
  return with_data(host, card, Cmd{53, arg, SDMMC_RSP_R5, 3, &d, Tmo::Data});
}

int sdmmc_app_set_bus_width(sdmmc_host_t* host, sdmmc_card_t* card, UW width_code) {
  // Changes the card's side only. card->bus_width, from which fill_data takes the width flag, is
  // not updated here.
  return app_cmd(host, card, Cmd{6, width_code, SDMMC_RSP_R1, 1});
}

int sdmmc_app_sd_status(sdmmc_host_t* host, sdmmc_card_t* card) {
  return app_cmd(host, card, Cmd{13, 0, SDMMC_RSP_R1, 1});
}

int sdmmc_app_num_wr_blocks(sdmmc_host_t* host, sdmmc_card_t* card) {
  return app_cmd(host, card, Cmd{22, 0, SDMMC_RSP_R1, 1});
}

int sdmmc_pre_erase(sdmmc_host_t* host, sdmmc_card_t* card, UW count) {
  // Tells the card how many blocks the coming write will cover, so that it can erase them ahead.
  return app_cmd(host, card, Cmd{23, count, SDMMC_RSP_R1, 1});
}

int sdmmc_sd_send_op_cond(sdmmc_host_t* host, sdmmc_card_t* card, UW ocr, UW* rocr) {
  sdmmc_cmd_t out{};
  // Each round sends CMD55 again, since the card forgets it after one command. The answer is the
  // operating conditions register, which the caller checks to see if the card is ready.
  int r = app_cmd(host, card, Cmd{41, ocr, SDMMC_RSP_R3, 1}, &out);
  if (r == 0 && rocr) *rocr = sd_reg_bits(out.resp, 8, 32);
  return r;
}

int sdmmc_app_clr_card_detect(sdmmc_host_t* host, sdmmc_card_t* card) {
  return app_cmd(host, card, Cmd{42, 0, SDMMC_RSP_R1, 1});
}

int sdmmc_app_send_scr(sdmmc_host_t* host, sdmmc_card_t* card, UB* scr) {
  sdmmc_data_t d;
  // scr has to hold the 8 bytes of the register, which are left in the order the card sent them.
  fill_data(&d, card, scr, 8, 1, false);
  return app_cmd(host, card, Cmd{51, 0, SDMMC_RSP_R1, 3, &d});
}

int sdmmc_fast_io(sdmmc_host_t* host, sdmmc_card_t* card) {
  printk("NOT YET IMPLEMENTED");
  return test_status(host, card);
}

int sdmmc_go_irq_state(sdmmc_host_t* host, sdmmc_card_t* card) {
  printk("NOT YET IMPLEMENTED");
  return test_status(host, card);
}

// ---------------------------------------------------------------- SDIO diagnostics

void sdio_show_function_code(unsigned code) {
  static const char* const kNames[8] = {
      "No SDIO standard interface",
      "SDIO standard UART",
      "SDIO type-A bluetooth standard interface",
      "SDIO type-B bluetooth standard interface",
      "SDIO GPS standard interface",
      "SDIO camera standard interface",
      "SDIO PHS standard interface",
      "SDIO WLAN interface",
  };
  // Codes 8 to 14 print nothing; 15 says that the real code is in the extended field.
  if (code < 8) printk("%s", kNames[code]);
  else if (code == 15) printk("Identify SDIO function code in extended function code");
}

void sdio_show_caps(UB caps) {
  // The position in the table is the bit number, so the order must stay: 0x12 prints the texts for
  // bits 1 and 4.
  static const char* const kCaps[8] = {
      "card support direct command during data transfer",
      "card support multi-block",
      "card support read wait",
      "card support suspend/resume",
      "card support interrupt between blocks ofdata in 4-bit SD mode",
      "enable interrupt between blocks of data",
      "card is a low speed card",
      "4-bit support in low speed card",
  };
  for (unsigned bit = 0; bit < 8; ++bit)
    if (caps & (1u << bit)) printk("%s", kCaps[bit]);
}
