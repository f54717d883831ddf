// SD/MMC card layer: requests with retries and recovery, identification and
// set-up of SDIO, SD 1.x/2.0 and MMC cards with the best bus width and clock
// that pass a read test, and block transfers.
#include "storage/sdmmc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sd_internal.h"
#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/sdprf.h"
#include "storage/sdsm.h"
#include "storage/storage.h"
#include "sys/bootopt.h"
#include "sys/memmap.h"
#include "sys/printk.h"

// Shared by the cards of every host. The three entries of a timeout array, in ms, are indexed by
// sdmmc_tmo_entry: 0 is slot 0 of host 0, 1 another host, 2 the second slot of host 0.
sdmmc_card_cfg_t sdmmc_card_cfg = {1, 1, 1, {1000, 1000, 1000}, {5000, 5000, 5000}};

using namespace sdi;

namespace {

// After the third recovery a failing request gives its error back. Each recovery grants one
// further try, because the retry count has run down to 0 by then.
constexpr int kMaxRecoveries = 3;
constexpr int kSdioReadyTries = 1000;
constexpr int kSdReadyTries = 3000;
constexpr int kMmcReadyTries = 1000;
// Bit 30 tells the card that the host can address by sector; bits 16-23 are the supply voltage
// windows offered.
constexpr UW kMmcOcr = 0x40ff0000u;
constexpr UW kIdentClock = 100;     // kHz
constexpr UW kDefaultClock = 25000;
constexpr UW kSdHsClock = 50000;
constexpr UW kMmcHsClock = 52000;
// In Hz, unlike the clocks above in kHz: it is compared with max_rate, not with card->clock.
constexpr UW kHsRate = 50000000;
// A bit number in the OCR, as lowest_vdd returns it, not a voltage.
constexpr UH kVdd33 = 23;

// Settings for one card, taken like a request (the pins and the controller
// may be busy with the other slot's card); the controller then holds this
// card's settings.
void apply(sdmmc_host_t* host, sdmmc_card_t* card, UW clock, UH vdd, UB mode) {
  fio_select(card->slot == 0 ? FIO_MOD_SD : FIO_MOD_SDIO, 1);
  sdmmc_ios_t ios{clock, 0, vdd, mode};
  host->ops.set_ios(host, &ios, card);
  // Records by relative address whose settings the controller holds. It is 0 after power off, and
  // also while the card has no address yet.
  host->io_owner = mode == SDMMC_POWER_OFF ? 0 : card->rca;
  fio_unlock(1);
}

// Bit number of the lowest voltage window offered: 0x00ff8000 gives 15. An OCR without any window
// gives kVdd33.
UH lowest_vdd(UW ocr) {
  for (UH bit = 0; bit < 24; ++bit)
    if (ocr & (1u << bit)) return bit;
  return kVdd33;
}

// Returns at once where waiting is not allowed, so loops built on it then count tries, not
// milliseconds.
void sleep_ms(RELTIM ms) {
  if (stg::can_wait()) dly_tsk(ms);
}

// Repeats an operating-condition command, a millisecond apart, until the
// card reports its power-up done (bit 31 of the answer).
bool until_ready(int (*send)(sdmmc_host_t*, sdmmc_card_t*, UW, UW*), sdmmc_host_t* host, sdmmc_card_t* card,
                 UW arg, int tries, UW* rocr) {
  for (int i = 0; i < tries; ++i) {
    // A command that fails uses up a try like a busy answer does; it does not end the loop. On
    // success *rocr holds the answer with bit 31 set.
    if (send(host, card, arg, rocr) == 0 && (*rocr & (1u << 31))) return true;
    sleep_ms(1);
  }
  return false;
}

// A buffer from the cached pool; released at the end of the scope.
class AlignBuf {
 public:
  AlignBuf(UW size, UW align) {
    // Both pointers are cleared on failure, so get() returns null and the destructor releases
    // nothing.
    if (get_align_buf(&aligned_, &raw_, size, align, 1) != 0) aligned_ = raw_ = nullptr;
  }
  ~AlignBuf() {
    // The pool gets back the raw pointer, not the aligned one inside it.
    if (raw_) rel_align_buf(raw_, 1);
  }
  // A copy would release the same buffer twice.
  AlignBuf(const AlignBuf&) = delete;
  AlignBuf& operator=(const AlignBuf&) = delete;
  UB* get() const { return static_cast<UB*>(aligned_); }

 private:
  void* aligned_ = nullptr;
  void* raw_ = nullptr;
};

// ---------------------------------------------------------------- identification

int sdio_probe(sdmmc_host_t* host, sdmmc_card_t* card, bool* done) {
  *done = false;
  UW r4 = 0;
  // Argument 0 only asks for the voltage windows. No answer or no window is not an error: the card
  // has no SDIO part, and with *done false the caller goes on to look for memory.
  if (sdmmc_io_send_op_cond(host, card, 0, &r4) != 0 || (r4 & 0x00ffffffu) == 0) return 0;
  UW ocr = r4 & 0x00ffffffu;
  apply(host, card, card->clock, lowest_vdd(ocr), SDMMC_POWER_ON);
  if (!until_ready(sdmmc_io_send_op_cond, host, card, ocr, kSdioReadyTries, &r4))
    return fail(host, card, SDMMC_ERR_TIMEOUT);
  card->ocr = r4 & 0x00ffffffu;
  // With the answer 0xa0ff8000, bits 28-30 give 2 functions, bit 27 is 0 for no memory part, and
  // the low 24 bits are the OCR.
  card->sdio_funcs = static_cast<UB>((r4 >> 28) & 7u);
  card->sdio_mem = static_cast<UB>((r4 >> 27) & 1u);
  int r = sdmmc_send_relative_addr(host, card);
  if (r != 0) return r;
  card->is_sdio = 1;
  // The identification clock is left only once the card has its address.
  card->clock = kDefaultClock;
  apply(host, card, kDefaultClock, kVdd33, SDMMC_POWER_ON);
  r = sdmmc_select_card(host, card);
  if (r != 0) return r;
  // Function 0 is the common area, so a card with 2 functions has three pointers to read, within
  // the room of the array.
  for (unsigned fn = 0; fn < SDIO_MAX_FUNCS && fn <= card->sdio_funcs; ++fn) {
    UW cis = 0;
    for (unsigned b = 0; b < 3; ++b) {
      UB v = 0;
      // The CIS pointer is three bytes, lowest first, at offset 9 of each function's 256-byte
      // area. For function 1 that is 0x109 to 0x10b, and the bytes 00, 10, 00 (hex) make 0x001000.
      r = sdmmc_io_rw_direct(host, card, 0, 0, fn * 256u + 9u + b, 0, &v);
      if (r != 0) return r;
      cis |= static_cast<UW>(v) << (8 * b);
    }
    card->sdio_cis[fn] = cis;
  }
  // A combined card leaves *done false, so that its memory part is identified next.
  if (!card->sdio_mem) *done = true;
  return 0;
}

int identify_memory(sdmmc_host_t* host, sdmmc_card_t* card) {
  int r = sdmmc_go_idle_state(host, card);
  if (r != 0) return r;
  // Cards older than SD 2.0 do not answer this command. A failure other than SDMMC_ERR_UNUSABLE
  // therefore just clears hcs, and the card is put back to idle before the next command.
  r = sdmmc_send_if_cond(host, card);
  if (r == 0) {
    card->hcs = 1;
  } else if (r == SDMMC_ERR_UNUSABLE) {
    return r;
  } else {
    card->hcs = 0;
    r = sdmmc_go_idle_state(host, card);
    if (r != 0) return r;
  }

  UW ocr = 0;
  // Asks for the voltage windows first. A card that fails this SD command is taken for an MMC
  // card.
  if (sdmmc_sd_send_op_cond(host, card, 0, &ocr) == 0) {
    ocr &= 0x00ffffffu;
    apply(host, card, card->clock, lowest_vdd(ocr), SDMMC_POWER_ON);
    // Bit 30 says that the host handles high capacity: windows 0x00ff8000 with hcs 1 give
    // 0x40ff8000.
    UW arg = ocr | static_cast<UW>(card->hcs) << 30;
    UW rocr = 0;
    if (!until_ready(sdmmc_sd_send_op_cond, host, card, arg, kSdReadyTries, &rocr))
      return fail(host, card, SDMMC_ERR_TIMEOUT);
    card->ocr = rocr;
    card->is_sd = 1;
  } else {
    // The refused SD command is cleared away by another reset before the MMC one is tried.
    r = sdmmc_go_idle_state(host, card);
    if (r != 0) return r;
    UW rocr = 0;
    if (!until_ready(sdmmc_send_op_cond, host, card, kMmcOcr, kMmcReadyTries, &rocr))
      return fail(host, card, SDMMC_ERR_TIMEOUT);
    card->ocr = rocr;
    // Bit 30 of an MMC answer means addresses count sectors, not bytes. sector_mmc also makes
    // setup_mmc take the capacity from the extended CSD.
    if (rocr & (1u << 30)) {
      card->block_addr = 1;
      card->sector_mmc = 1;
    }
    card->is_mmc = 1;
  }

  r = sdmmc_all_send_cid(host, card);
  if (r != 0) return r;
  if (card->is_mmc) {
    // An MMC card is given its address by the host, while an SD card chooses its own. Address 0 is
    // what deselects cards, so a counter whose low 16 bits are 0, such as 0x10000, starts again at
    // 1. The address must be in the record before the call below sends it.
    if (static_cast<UH>(sdmmc_card_cfg.next_mmc_rca) == 0) sdmmc_card_cfg.next_mmc_rca = 1;
    card->rca = static_cast<UH>(sdmmc_card_cfg.next_mmc_rca++);
  }
  r = sdmmc_send_relative_addr(host, card);
  if (r != 0) return r;
  // The CSD can be read only while the card is not selected, so it is fetched here, before the
  // set-up selects the card.
  return sdmmc_send_csd(host, card);
}

// ---------------------------------------------------------------- set-up

// Group 1 (access mode) fields of the 512-bit switch status.
struct SwitchStatus {
  UW support;
  UW result;
  UW busy;
};

// The status arrives as bytes, highest bits first. Bits 376-379, for example, are the low half of
// byte 16: word 4 after the byte swap, shifted right by 24.
SwitchStatus switch_fields(const UB* status) {
  UW w[16];
  std::memcpy(w, status, sizeof w);
  return {sd_reg_bits_512(w, 400, 16), sd_reg_bits_512(w, 376, 4), sd_reg_bits_512(w, 272, 16)};
}

int setup_sd(sdmmc_host_t* host, sdmmc_card_t* card) {
  int r = sdmmc_send_status(host, card, nullptr);
  if (r == 0) r = sdmmc_select_card(host, card);
  if (r == 0) r = sdmmc_app_clr_card_detect(host, card);
  if (r != 0) return r;
  // A card that refuses 4 bits is used with 1; this is not an error.
  card->bus_width = sdmmc_app_set_bus_width(host, card, 2) == 0 ? 4 : 1;
  r = sdmmc_set_blocklen(host, card, 512);
  if (r != 0) return r;

  if (bootopt_has("sdspeed", "high")) {
    AlignBuf st(64, 32);
    if (!st.get()) return fail(host, card, SDMMC_ERR_NO_MEMORY);
    // Access mode: ask for high speed (function 1), nothing else.
    if (sdmmc_sd_switch(host, card, 0, 1, 0, st.get()) == 0 && switch_fields(st.get()).result != 0xf)
      card->max_rate = kHsRate;
    // A clock lowered by a retry, such as 12500, skips the switch and leaves the card in default
    // speed.
    if (card->max_rate == kHsRate && card->clock >= kDefaultClock) {
      r = sdmmc_sd_switch(host, card, 1, 1, 0, st.get());
      SwitchStatus s = switch_fields(st.get());
      // Bit 1 of each field stands for function 1: it must be supported and not busy. On failure
      // the clock is halved, 25000 to 12500 for example, so the next attempt falls below the limit
      // above and does without high speed.
      if (r != 0 || !(s.support & 2u) || (s.busy & 2u)) {
        card->clock /= 2;
        return r != 0 ? r : fail(host, card, SDMMC_ERR_TIMEOUT);
      }
      card->high_speed = 1;
      // The raise to 50 MHz is for a first attempt without a clock from the caller. A retry or a
      // requested clock keeps its value, even in high speed.
      if (card->retry_count == 0 && card->req_clock == 0) card->clock = kSdHsClock;
    }
  }
  apply(host, card, card->clock, kVdd33, SDMMC_POWER_ON);
  return 0;
}

// Bus test of an MMC card at a width: the card answers the pattern inverted.
int mmc_bus_test(sdmmc_host_t* host, sdmmc_card_t* card, UW width) {
  AlignBuf w(512, 32), rd(512, 32);
  if (!w.get() || !rd.get()) return fail(host, card, SDMMC_ERR_NO_MEMORY);
  // One byte on 4 lines takes two beats, 5 then a, so every line carries both a 0 and a 1. On 8
  // lines each byte takes one beat, so two are sent.
  unsigned n = width == 8 ? 2 : 1;
  std::memset(w.get(), 0, 512);
  std::memset(rd.get(), 0, 512);
  for (unsigned i = 0; i < n; ++i) w.get()[i] = 0x5a;
  // Set before the test, since the test transfers must already use the width under test.
  card->bus_width = width;
  UW mark = width == 8 ? SDMMC_BUSTEST_8BIT_FAILED : SDMMC_BUSTEST_4BIT_FAILED;
  bool ok = sdmmc_bustest_w(host, card, w.get(), 512) == 0 && sdmmc_bustest_r(host, card, rd.get(), 512) == 0;
  for (unsigned i = 0; ok && i < n; ++i) ok = rd.get()[i] == 0xa5;
  if (!ok) {
    // attempt() does not clear this mark, so after a failure the whole attempt is repeated without
    // this width: 8 bits first, then 4, then 1.
    card->bustest_failed |= mark;
    card->bus_width = 1;
    return fail(host, card, SDMMC_ERR_TIMEOUT);
  }
  // The card's own width setting is changed only after the test has passed; its values are 2 for 8
  // bits and 1 for 4 bits.
  return sdmmc_mmc_switch(host, card, 3, EXT_CSD_BUS_WIDTH, width == 8 ? 2 : 1, 0);
}

int setup_mmc(sdmmc_host_t* host, sdmmc_card_t* card, bool kept_clock) {
  int r = 0;
  // Cards before version 4 have no extended CSD, wide bus or high-speed timing, so they stay at 1
  // bit.
  if (card->csd.spec_vers < 4) {
    apply(host, card, card->clock, kVdd33, SDMMC_POWER_ON);
    card->bus_width = 1;
    r = sdmmc_select_card(host, card);
    if (r == 0) r = sdmmc_set_blocklen(host, card, 512);
    return r;
  }
  card->bus_width = 1;
  r = sdmmc_select_card(host, card);
  if (r == 0) r = sdmmc_send_ext_csd(host, card);
  if (r == 0) r = sdmmc_set_blocklen(host, card, 512);
  if (r != 0) return r;
  bool hs52 = (card->ext_csd[EXT_CSD_CARD_TYPE] & 2u) != 0;
  // On a retry the lowered clock must survive, or each attempt would fail at the same speed.
  // Otherwise the card type decides.
  if (!kept_clock) card->clock = hs52 ? kMmcHsClock : kDefaultClock;
  if (card->sector_mmc) {
    const UB* s = &card->ext_csd[EXT_CSD_SEC_COUNT];
    // The count is stored lowest byte first: bytes 00, 00, e9, 00 (hex) are 15269888 sectors, or
    // 7818182656 bytes, which is why the product is taken in 64 bits.
    UW sectors = static_cast<UW>(s[0]) | static_cast<UW>(s[1]) << 8 | static_cast<UW>(s[2]) << 16 |
                 static_cast<UW>(s[3]) << 24;
    card->capacity = static_cast<std::uint64_t>(sectors) * 512u;
  }
  // A retry at 26000 still switches to high-speed timing; one at 13000 stays in default timing.
  if (hs52 && card->clock > kDefaultClock) {
    r = sdmmc_mmc_switch(host, card, 3, EXT_CSD_HS_TIMING, 1, 0);
    if (r != 0) return r;
    card->high_speed = 1;
  }
  // Comes before the bus test, so that the width is proved at the clock the card will really use.
  apply(host, card, card->clock, kVdd33, SDMMC_POWER_ON);

  bool no8 = bootopt_has("mmc8", "disable") != 0;
  bool no4 = bootopt_has("mmc4", "disable") != 0;
  // Disabling mmc4 rules out 8 bits as well. Only one width is tried per attempt; a narrower one
  // waits for the next.
  if (!(card->bustest_failed & SDMMC_BUSTEST_8BIT_FAILED) && !no8 && !no4) return mmc_bus_test(host, card, 8);
  if (!(card->bustest_failed & SDMMC_BUSTEST_4BIT_FAILED) && !no4) return mmc_bus_test(host, card, 4);
  card->bus_width = 1;
  return 0;
}

// Success means that the transfers ran without an error; the data itself is not compared. Both the
// single and the multiple read path are exercised, at the clock and width just set.
int read_test(sdmmc_host_t* host, sdmmc_card_t* card) {
  AlignBuf buf(1024, 1024);
  if (!buf.get()) return fail(host, card, SDMMC_ERR_NO_MEMORY);
  int r = sdmmc_read_single(host, card, 0, buf.get());
  for (int i = 0; i < 3 && r == 0; ++i) r = sdmmc_read_multiple(host, card, 0x4000, 2, buf.get());
  return r;
}

// One attempt of the identification and set-up; clk is the caller's clock
// or the lowered clock of a retry.
int attempt(sdmmc_host_t* host, sdmmc_card_t* card, UW clk) {
  // Clears what an earlier attempt found. retry_count, bustest_failed and req_clock are left
  // alone, because the choices for the next attempt depend on them.
  card->clock = kIdentClock;
  card->high_speed = 0;
  card->bus_width = 1;
  card->status = 0;
  card->rca = 0;
  card->ocr = 0;
  card->is_sd = card->is_mmc = card->is_sdio = 0;
  card->hcs = card->csd_v2 = card->block_addr = card->sector_mmc = 0;
  card->sdio_funcs = card->sdio_mem = 0;
  card->capacity = 0;
  apply(host, card, kIdentClock, kVdd33, SDMMC_POWER_ON);

  if (sdmmc_card_cfg.sdio_probe) {
    bool done = false;
    int r = sdio_probe(host, card, &done);
    if (r != 0) return r;
    if (done) return 0;
  }
  if (sdmmc_card_cfg.ident) {
    int r = identify_memory(host, card);
    if (r != 0) return r;
  }

  // True for a retry after the set-up had already chosen a clock. The identification clock does
  // not count, or the card would stay at 100 kHz.
  bool kept = card->retry_count > 0 && clk != 0 && clk != kIdentClock;
  if (kept) {
    card->clock = clk;
  } else if (clk != 0) {
    card->clock = clk;
    // A non-zero req_clock keeps setup_sd from raising the clock by itself.
    card->req_clock = clk;
  } else {
    card->clock = kDefaultClock;
    card->req_clock = 0;
  }
  // Without a memory card there is nothing to set up or read, and the attempt counts as a success.
  if (!card->is_sd && !card->is_mmc) return 0;

  int r = 0;
  if (card->is_sd) {
    r = setup_sd(host, card);
  } else {
    r = setup_mmc(host, card, kept);
    // setup_sd halves the clock itself, and only for a failed switch; for MMC any failed step does
    // it here.
    if (r != 0) card->clock /= 2;
  }
  if (r != 0) return r;

  r = read_test(host, card);
  if (r != 0) {
    // sdmmc_init_card picks up the halved clock. A high-speed SD card thus goes from 50000 to
    // 25000, still in high speed, then to 12500 in default speed.
    card->clock /= 2;
    return r;
  }
  card->wp = static_cast<UB>(host->ops.get_ro(host, card) ? 1 : 0);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- places

int sdmmc_tmo_entry(const sdmmc_host_t* host, const sdmmc_card_t* card) {
  if (!host || !card) return -1;
  if (host->index != 0) return 1;
  return card->slot == 0 ? 0 : 2;
}

int sdmmc_scm_slot(const sdmmc_host_t* host, const sdmmc_card_t* card) {
  if (!host || !card) return -1;
  if (host->index != 0) return SCM_SLOT_SD2;
  return card->slot == 0 ? SCM_SLOT_SD : SCM_SLOT_SDIO;
}

int sdmmc_drive_index(const sdmmc_host_t* host, const sdmmc_card_t* card) { return sdmmc_tmo_entry(host, card); }

sdmmc_host_t* sdmmc_drive_host(int drive) {
  switch (drive) {
    case 0:
    case 2: return sdmmc_get_host(0);
    case 1: return sdmmc_get_host(1);
    default: return nullptr;
  }
}

sdmmc_card_t* sdmmc_drive_card(int drive) {
  sdmmc_host_t* host = sdmmc_drive_host(drive);
  if (!host) return nullptr;
  // Drive 2 is the second slot of host 0; drives 0 and 1 are each the first slot of their host.
  return &host->card[drive == 2 ? 1 : 0];
}

int sdmmc_set_timeout(int entry, int kind, UW ms) {
  if (entry < 0 || entry > 2) return -1;
  if (kind == SDMMC_TMO_CMD) sdmmc_card_cfg.cmd_timeout[entry] = ms;
  else if (kind == SDMMC_TMO_DATA) sdmmc_card_cfg.data_timeout[entry] = ms;
  else return -1;
  return 0;
}

// ---------------------------------------------------------------- register fields

namespace {

// Bits [first, first + width) of a register of `count` words, the word of
// its bits 0-31 last (width at most 32, cut at the register's end): the one
// or two words they lie in, taken at once.
UW reg_field(const UW* words, unsigned count, unsigned first, unsigned width, bool swap) {
  unsigned bits = 32 * count;
  if (first >= bits) return 0;
  unsigned n = width < 32 ? width : 32;
  // A field that runs past the end is cut to the bits that exist, so the missing upper word is not
  // needed below.
  if (n > bits - first) n = bits - first;
  if (n == 0) return 0;
  unsigned k = first / 32;
  auto word = [&](unsigned i) -> std::uint64_t {
    UW w = words[count - 1 - i];
    return swap ? __builtin_bswap32(w) : w;
  };
  std::uint64_t pair = word(k);
  if (k + 1 < count) pair |= word(k + 1) << 32;
  // For first 8 and width 32 of four words, the result is the upper 24 bits of the last word with
  // the low 8 bits of the word before it on top.
  pair >>= first % 32;
  // The 64-bit mask also works for n = 32, where a 32-bit shift would be undefined.
  return static_cast<UW>(pair & ((std::uint64_t{1} << n) - 1));
}

}  // namespace

UW sd_reg_bits(const UW* words, unsigned first, unsigned width) { return reg_field(words, 4, first, width, false); }

UW sd_reg_bits_512(const UW* words, unsigned first, unsigned width) { return reg_field(words, 16, first, width, true); }

// ---------------------------------------------------------------- records

void sdmmc_card_reset(sdmmc_host_t* host, sdmmc_card_t* card) {
  (void)host;
  if (!card) return;
  // Held to the end of the function, so that nobody sees the record half cleared. The slot must
  // survive, since the place of the card is derived from it.
  stg::CpuLock lock;
  UB slot = card->slot;
  std::memset(card, 0, sizeof *card);
  card->slot = slot;
  card->part_type = SDMMC_PT_UNKNOWN;
}

// ---------------------------------------------------------------- requests

namespace {

// A failed data phase can leave the card sending or receiving (no auto
// CMD12 follows an error): ask it, and stop it when it still is, so that the
// next try finds it ready.
void stop_after_error(sdmmc_host_t* host, sdmmc_card_t* card, sdmmc_req_t* req) {
  if (!host->ops.get_cd(host, card)) return;
  UW tmo = req->cmd->timeout ? req->cmd->timeout : tmo_of(host, card, false);
  sdmmc_cmd_t st{};
  st.opcode = 13;
  st.arg = static_cast<UW>(card->rca) << 16;
  st.resp_type = SDMMC_RSP_R1;
  st.timeout = tmo;
  sdmmc_req_t sreq{&st, nullptr, nullptr};
  // Goes straight to the controller, not through sdmmc_wait_for_req, so a failure here starts no
  // retries or recovery of its own.
  host->ops.request(host, card, &sreq);
  if (st.error != 0) return;
  // The 32 status bits sit 8 bits up in the stored response, hence the offset.
  UW state = SD_ST_STATE(sd_reg_bits(st.resp, 8, 32));
  if (state != 5 && state != 6) return;  // neither sending data nor receiving
  sdmmc_cmd_t stop{};
  stop.opcode = 12;
  stop.resp_type = SDMMC_RSP_R1B;
  stop.timeout = tmo;
  sdmmc_req_t stop_req{&stop, nullptr, nullptr};
  host->ops.request(host, card, &stop_req);
}

}  // namespace

int sdmmc_wait_for_req(sdmmc_host_t* host, sdmmc_card_t* card, sdmmc_req_t* req) {
  if (!host || !card || !req || !req->cmd) return SDMMC_ERR_INVALID;
  sdmmc_cmd_t* cmd = req->cmd;
  sdmmc_data_t* data = req->data;
  for (int recoveries = 0;; ++recoveries) {
    // A count of 0 means one try. This also gives the transfer its new try after a recovery, when
    // the loop below has used the count up.
    if (cmd->retries == 0) cmd->retries = 1;
    while (cmd->retries > 0) {
      cmd->error = 0;
      if (data) {
        data->error = 0;
        data->bytes_xfered = 0;
      }
      if (req->stop) req->stop->error = 0;
      host->ops.request(host, card, req);
      if ((!data || data->error == 0) && cmd->error == 0) return 0;
      // Only a command the card took (answered, or still running when the
      // wait gave up) can have left it in a data state.
      bool taken = cmd->error == 0 || cmd->error == SDMMC_ERR_ISR_TIMEOUT;
      if (data && data->error != 0 && taken && !card->is_sdio) stop_after_error(host, card, req);
      --cmd->retries;
    }
    // A data error takes precedence over a command error.
    int err = (data && data->error) ? data->error : cmd->error;
    // Recovery is for data errors of a card with a known partition type. in_init keeps the
    // requests made by sdmmc_init_card from starting a recovery inside a recovery.
    if (!data || data->error == 0 || card->part_type <= 0 || card->in_init || recoveries >= kMaxRecoveries)
      return err;

    // Bring the card back and try the transfer once more.
    UB slot = card->slot;
    UB present = card->present;
    INT part_type = card->part_type;
    host->ops.power_off(host, card);
    {
      stg::CpuLock lock;
      // Everything learned about the card is dropped, including failed bus widths, as it is
      // identified anew. part_type stays unknown until that has worked.
      std::memset(card, 0, sizeof *card);
      card->part_type = SDMMC_PT_UNKNOWN;
      card->slot = slot;
      card->present = present;
    }
    host->io_owner = 0;
    // With the card gone, the caller gets the error of the transfer and the record stays cleared.
    if (!host->ops.get_cd(host, card)) return err;
    host->ops.reset_lines(host);
    int r = sdmmc_init_card(host, card, 1, 0);
    if (r != 0) {
      printk("sdmmc recovery...fail(%d)", r);
      return r;
    }
    printk("sdmmc recovery...success");
    card->part_type = part_type;
  }
}

// ---------------------------------------------------------------- initialisation

int sdmmc_init_card(sdmmc_host_t* host, sdmmc_card_t* card, int retry, UW clock) {
  if (!host || !card) return SDMMC_ERR_NO_CARD;
  UW clk = clock;
  card->retry_count = 0;
  card->initialised = 0;
  card->in_init = 1;
  for (;;) {
    int err = attempt(host, card, clk);
    if (err == 0) {
      card->initialised = 1;
      card->in_init = 0;
      return 0;
    }
    // Read before the power cycle: attempt() has already lowered it if the speed may be to blame.
    UW failed_clock = card->clock;
    // Power-cycle the card.
    apply(host, card, 0, 0, SDMMC_POWER_OFF);
    sleep_ms(300);
    apply(host, card, kIdentClock, kVdd33, SDMMC_POWER_ON);
    sleep_ms(1);
    if (host->ops.get_cd(host, card)) {
      {
        stg::CpuLock lock;
        // The lines are shared by both slots, so they are not reset under a running transfer. The
        // lock makes the check and the reset one step.
        if (!host->card[0].busy && !host->card[1].busy) host->ops.reset_lines(host);
      }
      if (retry < 0) {
        card->in_init = 0;
        return err;
      }
      ++card->retry_count;
      // The last retry turns into -1, which ends the loop at the next failure.
      if (retry > 0) retry = retry == 1 ? -1 : retry - 1;
      // A failure during identification says nothing about the working clock, so the earlier
      // choice stands.
      if (failed_clock != kIdentClock) clk = failed_clock;
      continue;
    }
    sdmmc_card_t* other = &host->card[card->slot == 0 ? 1 : 0];
    // This card is out: the controller goes back to the other slot's card with its settings, or is
    // powered off if there is none.
    if (other->initialised) apply(host, other, other->clock, kVdd33, SDMMC_POWER_ON);
    else apply(host, card, 0, 0, SDMMC_POWER_OFF);
    sleep_ms(1);
    card->in_init = 0;
    return err;
  }
}

// ---------------------------------------------------------------- transfers

namespace {

bool crosses_window(const void* buf, UW len) {
  std::uintptr_t a = sdvlt_dma_addr(buf);
  // The - 1 takes the last byte itself, so a buffer ending exactly at a window's end does not
  // count as crossing.
  return a / SD_DMA_WINDOW != (a + len - 1) / SD_DMA_WINDOW;
}

int transfer(sdmmc_host_t* host, sdmmc_card_t* card, UW opcode, UW addr, UW count, void* buf, bool write) {
  if (!host || !card || !buf || count == 0) return SDMMC_ERR_INVALID;
  // Only the multiple-block commands need CMD12 to end them.
  bool multi = opcode == 18 || opcode == 25;
  sdmmc_data_t d;
  fill_data(&d, card, buf, 512, count, write);
  sdmmc_cmd_t stop{};
  stop.opcode = 12;
  stop.resp_type = SDMMC_RSP_R1B;
  stop.retries = 1;
  int r = send_raw(host, card, opcode, addr, SDMMC_RSP_R1, 3, &d, tmo_of(host, card, true), nullptr,
                   multi ? &stop : nullptr);
  if (r != 0) {
    fail(host, card, r);
    // The card is gone: its status cannot tell more.
    if (r == SDMMC_ERR_NO_CARD) return r;
    // The error bits in the card's status may name the cause better than the request's own error;
    // they are checked below.
    if (refresh_status(host, card) != 0) r = fail(host, card, SDMMC_ERR_STATUS_UPDATE);
  } else if (opcode == 18) {
    // Address 0x4000 is block 16384 on a block-addressed card, but block 32 on a byte-addressed
    // one.
    std::uint64_t first = card->block_addr ? addr : addr / 512u;
    if (card->capacity && first + count == card->capacity / 512u) {
      // Auto CMD12 after the card's last block reports OUT_OF_RANGE.
      refresh_status(host, card);
      // Without this the check below would turn a good read of the last block into an error. With
      // 1000 blocks, it applies to a read of 8 from block 992.
      card->status &= ~SD_ST_OUT_OF_RANGE;
    }
  }
  // Checked after success too: an error bit in the status fails the transfer, and replaces an
  // earlier error code.
  int s = sdmmc_status_code(card->status);
  if (s) return fail(host, card, s);
  return r;
}

int single(sdmmc_host_t* host, sdmmc_card_t* card, UW opcode, UW addr, void* buf, bool write) {
  if (!buf) return SDMMC_ERR_INVALID;
  if (!crosses_window(buf, 512)) return transfer(host, card, opcode, addr, 1, buf, write);
  // A block that crosses a DMA window goes through this buffer: filled before a write, copied out
  // after a read and only if that succeeded.
  AlignBuf stage(512, 512);
  if (!stage.get()) return fail(host, card, SDMMC_ERR_NO_MEMORY);
  if (write) std::memcpy(stage.get(), buf, 512);
  int r = transfer(host, card, opcode, addr, 1, stage.get(), write);
  if (r == 0 && !write) std::memcpy(buf, stage.get(), 512);
  return r;
}

}  // namespace

// Here and in the three calls below, addr counts blocks if card->block_addr is set and bytes
// otherwise; the caller must convert.
int sdmmc_read_single(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, void* buf) {
  return single(host, card, 17, addr, buf, false);
}

// The caller's buffer is handed on as it is; only single blocks are staged across a DMA window.
int sdmmc_read_multiple(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, UW count, void* buf) {
  return transfer(host, card, 18, addr, count, buf, false);
}

int sdmmc_write_single(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, const void* buf) {
  return single(host, card, 24, addr, const_cast<void*>(buf), true);
}

int sdmmc_write_multiple(sdmmc_host_t* host, sdmmc_card_t* card, UW addr, UW count, const void* buf) {
  return transfer(host, card, 25, addr, count, const_cast<void*>(buf), true);
}

// ---------------------------------------------------------------- storage devices

int sdmmc_dev_suspend(sdmmc_host_t* host, sdmmc_card_t* card, UW clock) {
  (void)clock;
  if (!host || !card || card->suspended) return -1;
  host->ops.power_off(host, card);
  // Makes a second suspend return -1, and is what sdmmc_dev_resume requires.
  card->suspended = 1;
  return 0;
}

int sdmmc_dev_resume(sdmmc_host_t* host, sdmmc_card_t* card, UW clock) {
  if (!host || !card || !card->suspended) return -1;
  // Cleared before the set-up, so if that fails a second resume returns -1; sdmmc_dev_reinit can
  // still be used.
  card->suspended = 0;
  host->ops.reset_all(host, card);
  return sdmmc_init_card(host, card, 1, clock);
}

int sdmmc_dev_reinit(sdmmc_host_t* host, sdmmc_card_t* card, UW clock) {
  if (!host || !card) return -1;
  host->ops.reset_lines(host);
  return sdmmc_init_card(host, card, 1, clock);
}

int sdmmc_get_status(sdmmc_host_t* host, int card_index, scardmgr_status_t* st) {
  if (!host || !st || card_index < 0 || card_index >= SDMMC_CARDS) return -1;
  sdmmc_card_t* card = &host->card[card_index];
  int drive = sdmmc_drive_index(host, card);
  st->present = static_cast<UB>(host->ops.get_cd(host, card) ? 1 : 0);
  // Flags are only added, so the caller must pass a cleared record. The fields inside the block
  // below stay untouched without an initialised memory card.
  if (card->is_sdio) st->flags |= SCM_ST_SDIO;
  if (card->initialised && (card->is_sd || card->is_mmc)) {
    st->flags |= SCM_ST_MEMORY;
    if (card->is_sd) st->flags |= SCM_ST_SD;
    if (card->is_mmc) st->flags |= SCM_ST_MMC;
    if (card->block_addr) st->flags |= SCM_ST_HIGH_CAP;
    st->maker_id = card->cid.manfid;
    st->oem_id = card->cid.oemid;
    stg::copy_text(st->product, sizeof st->product, card->cid.prod_name);
    st->sector_size = 512;
    st->sectors = sdprf_total_sectors(drive);
    // The switch is read now, between transfers (its read takes the pins a
    // transfer holds): it may have moved since the card came in. A card
    // mounted protected stays protected until it comes out (its file system
    // was mounted read-only).
    st->write_protect = static_cast<UB>(card->wp || host->ops.get_ro(host, card) ? 1 : 0);
  }
  st->dev_byte = static_cast<UB>(card->status);
  st->part_type = card->part_type;
  // The clock is kept in kHz: 52000 is shown as 52000000 Hz.
  std::snprintf(st->info, sizeof st->info, "%d Hz", static_cast<int>(card->clock * 1000u));
  return 0;
}

int sdmmc_get_status_card0(scardmgr_status_t* st) { return sdmmc_get_status(sdmmc_get_host(0), 0, st); }
int sdmmc_get_status_card1(scardmgr_status_t* st) { return sdmmc_get_status(sdmmc_get_host(0), 1, st); }

namespace {

// Static, because the card manager is given pointers to these records.
scardmgr_dev_t g_dev[2];

// The device table holds plain functions that take just a clock, so the card index is fixed at
// compile time, one instance per slot.
template <int kCard>
INT dev_suspend(UW clock) {
  sdmmc_host_t* h = sdmmc_get_host(0);
  return h ? sdmmc_dev_suspend(h, &h->card[kCard], clock) : -1;
}
template <int kCard>
INT dev_resume(UW clock) {
  sdmmc_host_t* h = sdmmc_get_host(0);
  return h ? sdmmc_dev_resume(h, &h->card[kCard], clock) : -1;
}
template <int kCard>
INT dev_reinit(UW clock) {
  sdmmc_host_t* h = sdmmc_get_host(0);
  return h ? sdmmc_dev_reinit(h, &h->card[kCard], clock) : -1;
}

void fill_device(scardmgr_dev_t* dev, const char* name, int drive) {
  std::memset(dev, 0, sizeof *dev);
  stg::copy_text(dev->name, sizeof dev->name, name);
  const sd_drive_ops_t* ops = sd_drive_get_ops(drive);
  dev->read = ops->raw_read;
  dev->write = ops->raw_write;
  dev->stat_enable = ops->stat_enable;
  dev->stat_get = ops->stat_get;
  dev->locked_write = ops->locked_write;
  dev->cache_set = ops->fsi_cache_set;
  dev->cache_state = ops->fsi_enabled;
  dev->free_space = ops->fsi_free_clusters;
  dev->fsi_flush = ops->fsi_flush;
  dev->boot_sector = ops->boot_sector;
  // Drives 0 and 2 are passed in; the second is card 1 of host 0, hence the index 1 in the other
  // branch.
  if (drive == 0) {
    dev->get_status = sdmmc_get_status_card0;
    dev->suspend = dev_suspend<0>;
    dev->resume = dev_resume<0>;
    dev->reinit = dev_reinit<0>;
  } else {
    dev->get_status = sdmmc_get_status_card1;
    dev->suspend = dev_suspend<1>;
    dev->resume = dev_resume<1>;
    dev->reinit = dev_reinit<1>;
  }
}

}  // namespace

int sdmmc_register_devices(sdmmc_host_t* host) {
  if (!host || host->index != 0) return -1;
  fill_device(&g_dev[0], "SD/MMC", 0);
  fill_device(&g_dev[1], "SDIO", 2);
  // Both slots are registered before an insertion is posted, so that their devices are known when
  // it is handled.
  scardmgr_register_slot(SCM_SLOT_SD, &g_dev[0]);
  scardmgr_register_slot(SCM_SLOT_SDIO, &g_dev[1]);
  const int slots[2] = {SCM_SLOT_SD, SCM_SLOT_SDIO};
  // Posts an insertion for cards already present at start. i indexes both the host's cards and
  // slots, so the two must keep the same order.
  for (int i = 0; i < SDMMC_CARDS; ++i) {
    if (!host->ops.get_cd(host, &host->card[i])) continue;
    if (scardmgr_get_sm_slot() == slots[i]) continue;
    if (scardmgr_insert_blocked(slots[i], 1)) continue;
    stk_post_insert(slots[i]);
  }
  return 0;
}
