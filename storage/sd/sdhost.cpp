// SD host controller driver: one request at a time, SDMA inside one 512 KB
// window, auto CMD12 for multiple-block transfers, interrupt-driven
// completion through an event flag.
#include "storage/sdhost.h"

#include <cstring>

#include "soc/bus.h"
#include "soc/dram.h"
#include "stg_util.h"
#include "storage/scardmgr.h"
#include "storage/storage.h"
#include "sys/bootopt.h"
#include "sys/clk.h"
#include "sys/anyctx.h"
#include "sys/gpio.h"
#include "sys/irq.h"
#include "sys/printk.h"

sdmmc_board_gpio_t sdmmc_board_gpio = {-1, -1, -1, -1, -1};
int sdio_enable = 0;

namespace {

sdmmc_host_t g_host0;
sdmmc_host_t* g_hosts[SDMMC_HOSTS] = {nullptr, nullptr};

constexpr UW reg(UW off) { return SDVLT_BASE + off; }

// Present-state bits.
constexpr UW kCmdInhibit = 1u << 0;
constexpr UW kDatInhibit = 1u << 1;
constexpr UW kCardInserted = 1u << 18;
constexpr UW kWriteProtect = 1u << 19;

// Normal and error interrupt bits.
constexpr UH kNisCmdDone = 1u << 0;
constexpr UH kNisXferDone = 1u << 1;
constexpr UH kNisDmaBoundary = 1u << 3;
constexpr UH kNisCardInt = 1u << 8;
constexpr UH kEisCmdTimeout = 1u << 0;
constexpr UH kEisCmdCrc = 1u << 1;
constexpr UH kEisCmdEndBit = 1u << 2;
constexpr UH kEisCmdIndex = 1u << 3;
constexpr UH kEisDataTimeout = 1u << 4;
constexpr UH kEisDataCrc = 1u << 5;
constexpr UH kEisDataEndBit = 1u << 6;
constexpr UH kEisAutoCmd12 = 1u << 8;

// Transfer mode bits.
constexpr UH kXmDma = 1u << 0;
constexpr UH kXmRead = 1u << 4;

// Command register: data present and the response kinds.
constexpr UH kCmdData = 0x20u;

// Clock control bits.
constexpr UH kClkInternalOn = 1u << 0;
constexpr UH kClkStable = 1u << 1;
constexpr UH kClkSdOn = 1u << 2;

// Capabilities: supported voltages.
constexpr UW kCaps33 = 1u << 24;
constexpr UW kCaps30 = 1u << 25;
constexpr UW kCaps18 = 1u << 26;

// Polls of the command and data lines before a request goes out.
constexpr int kLineSpins = 1000;
constexpr int kLineSleeps = 1000;
// Polls of a register where the caller may not sleep (about 100 ms of bus
// time at the slowest read rate).
constexpr int kWaitSpins = 100000;

UW read_reg(UW addr, int width) {
  switch (width) {
    case 1: return readb(addr);
    case 2: return readw(addr);
    default: return readl(addr);
  }
}

bool reg_matches(UW addr, UW mask, int width, int mode, UW value) {
  UW v = read_reg(addr, width) & mask;
  return mode == 0 ? v == value : v != value;
}

void set_flag(ID flg, FLGPTN bits) {
  if (flg > 0) any_set_flg(flg, bits);
}

bool any_card_present(sdmmc_host_t* host) {
  for (auto& c : host->card)
    if (sdvlt_get_cd(host, &c)) return true;
  return false;
}

int power_gpio(const sdmmc_host_t* host, const sdmmc_card_t* card) {
  if (host->index != 0) return sdmmc_board_gpio.power_host1;
  return (card && card->slot == 1) ? sdmmc_board_gpio.power_slot1 : sdmmc_board_gpio.power_slot0;
}

// Interrupt enables of both kinds, as a reset leaves them cleared.
void write_enables() {
  writew(reg(SD_NIS_EN), SD_NIS_ENABLES);
  writew(reg(SD_NIS_SIG), SD_NIS_ENABLES);
  writew(reg(SD_EIS_EN), SD_EIS_ENABLES);
  writew(reg(SD_EIS_SIG), SD_EIS_ENABLES);
}

void clear_enables() {
  for (UW off : {SD_NIS, SD_EIS, SD_NIS_EN, SD_EIS_EN, SD_NIS_SIG, SD_EIS_SIG}) writew(reg(off), 0);
}

// Software reset of the whole controller, time-out and interrupt enables.
void controller_reset() {
  writeb(reg(SD_RESET), 1);
  sdvlt_wait_reg(reg(SD_RESET), 0xff, 1, 0, 0);
  writeb(reg(SD_TMO_CTL), SD_TMO_DEFAULT);
  clear_enables();
  write_enables();
}

void sd_clock(bool on) {
  UH c = readw(reg(SD_CLK_CTL));
  writew(reg(SD_CLK_CTL), static_cast<UH>(on ? (c | kClkSdOn) : (c & ~kClkSdOn)));
}

// Response registers as four words, most significant first, with the CRC
// byte position restored (the form of a 136-bit response).
void copy_response(sdmmc_cmd_t* cmd) {
  UW r[4];
  for (int k = 0; k < 4; ++k) r[k] = readl(reg(SD_RESP0 + 4u * static_cast<UW>(k)));
  for (int i = 0; i < 4; ++i) {
    UW hi = r[3 - i] << 8;
    UW lo = (2 - i) >= 0 ? r[2 - i] >> 24 : 0;
    cmd->resp[i] = hi | lo;
  }
}

INT cmd_error(UH e) {
  if (e == 0) return 0;
  if (e & kEisCmdEndBit) return SDMMC_ERR_FAILED;
  if (e & kEisCmdCrc) return SDMMC_ERR_CRC;
  if (e & kEisCmdTimeout) return SDMMC_ERR_TIMEOUT;
  if (e & kEisCmdIndex) return SDMMC_ERR_INVALID;
  return 0;
}

INT data_error(UH e) {
  if (e == 0) return 0;
  if (e & kEisDataEndBit) return SDMMC_ERR_FAILED;
  if (e & kEisDataCrc) return SDMMC_ERR_CRC;
  if (e & kEisDataTimeout) return SDMMC_ERR_TIMEOUT;
  return SDMMC_ERR_INVALID;
}

UH response_bits(UW type) {
  switch (type) {
    case SDMMC_RSP_NONE: return 0x00;
    case SDMMC_RSP_R1:
    case SDMMC_RSP_R5:
    case SDMMC_RSP_R6:
    case SDMMC_RSP_R7: return 0x1a;
    case SDMMC_RSP_R1B:
    case SDMMC_RSP_R5B: return 0x1b;
    case SDMMC_RSP_R2: return 0x09;
    case SDMMC_RSP_R3:
    case SDMMC_RSP_R4: return 0x02;
    default: return 0x00;
  }
}

// Buffers the SDMA engine cannot reach directly: outside DRAM, or not on a
// word boundary.
bool needs_bounce(const void* buf, UW len) {
  if (!soc::dram_present() || !dram_holds(buf, len)) return true;
  return (dram_addr(buf) & 3u) != 0;
}

UH pin_level(int line) {
  UH level = 1;
  gpio_get(line, &level);
  return level;
}

}  // namespace

std::uintptr_t sdvlt_dma_addr(const void* buf) {
  if (buf && soc::dram_present() && dram_holds(buf, 1)) return dram_addr(buf);
  // A host buffer (static data, a host stack) is copied to the bounce area,
  // so that is where its DMA runs. Its host address varies from run to run
  // and must not decide where a transfer is split.
  return SD_BOUNCE_ADDR;
}

sdmmc_host_t* sdmmc_get_host(int index) {
  if (index < 0 || index >= SDMMC_HOSTS) return nullptr;
  return g_hosts[index];
}

// ---------------------------------------------------------------- register wait

int sdvlt_wait_reg(UW addr, UW mask, int width, int mode, UW value) {
  for (int i = 0; i < 10; ++i)
    if (reg_matches(addr, mask, width, mode, value)) return 0;
  if (stg::can_wait()) {
    // The first sleep ends at the next tick, which may come at once: one
    // more than the bound makes the wait last at least the bound.
    for (int ms = 0; ms <= SDVLT_WAIT_MS; ++ms) {
      dly_tsk(1);
      if (reg_matches(addr, mask, width, mode, value)) return 0;
    }
  } else {
    for (int i = 0; i < kWaitSpins; ++i)
      if (reg_matches(addr, mask, width, mode, value)) return 0;
  }
  printk("sdvlt_wait_reg() timed out: reg 0x%08x mask 0x%x", static_cast<unsigned>(addr), static_cast<unsigned>(mask));
  return -1;
}

// ---------------------------------------------------------------- detect, protect

int sdvlt_get_cd(sdmmc_host_t* host, sdmmc_card_t* card) {
  if (!host || !card) return 0;
  if (host->index != 0) return (readl(reg(SD_PRESENT)) & kCardInserted) ? 1 : 0;
  if (card->slot == 0) return pin_level(SDVLT_CD_GPIO) == 0 ? 1 : 0;
  if (sdmmc_board_gpio.cd_slot1 >= 0) return pin_level(sdmmc_board_gpio.cd_slot1) == 0 ? 1 : 0;
  return sdio_enable ? 1 : 0;
}

int sdvlt_get_ro(sdmmc_host_t* host, sdmmc_card_t* card) {
  if (!host || !card) return 0;
  int ro = 0;
  if (card->slot == 0) {
    fio_select(FIO_MOD_SD, 1);
    ro = (readl(reg(SD_PRESENT)) & kWriteProtect) ? 1 : 0;
    fio_unlock(1);
  } else {
    fio_select(FIO_MOD_SDIO, 1);
    if (sdmmc_board_gpio.wp_slot1 >= 0) ro = pin_level(sdmmc_board_gpio.wp_slot1) ? 1 : 0;
    fio_unlock(1);
  }
  return ro;
}

// ---------------------------------------------------------------- I/O settings

void sdvlt_set_ios(sdmmc_host_t* host, const sdmmc_ios_t* ios, sdmmc_card_t* card) {
  if (!host || !ios) return;
  sdmmc_ios_t applied = *ios;

  // Supply voltage; the power bit itself follows the power mode below.
  UB pwr = readb(reg(SD_PWR_CTL));
  UW caps = readl(reg(SD_CAPS));
  int sel = -1;  // -1: as for no supply
  if (ios->vdd != 0) {
    if (ios->vdd < 6 && (caps & kCaps18)) sel = 0x0a;
    else if (ios->vdd < 21 && (caps & kCaps30)) sel = 0x0c;
    else if (caps & kCaps33) sel = 0x0e;
  }
  if (sel < 0) {
    if (!any_card_present(host)) writeb(reg(SD_PWR_CTL), 0);
  } else {
    writeb(reg(SD_PWR_CTL), static_cast<UB>(sel | (pwr & 1u)));
  }

  // Clock: the divider that comes closest from below.
  if (ios->clock == 0) {
    writew(reg(SD_CLK_CTL), 0);
  } else {
    std::uint64_t base = rct_get_sd_clk();
    std::uint64_t want = static_cast<std::uint64_t>(ios->clock) * 1000u;
    UW d = 0;
    std::uint64_t actual = base;
    while (want < actual && d < 128) {
      d = d ? d * 2 : 1;
      actual = base / (2u * d);
    }
    applied.actual_clock = static_cast<UW>(actual);
    writew(reg(SD_CLK_CTL), static_cast<UH>(d << 8 | kClkInternalOn));
    if (sdvlt_wait_reg(reg(SD_CLK_CTL), kClkStable, 2, 0, kClkStable) != 0)
      printk("sdvlt_set_ios() - SD clock not stable");
    sd_clock(true);
  }

  // Bus power.
  int gpio = power_gpio(host, card);
  if (host->ios.power_mode == SDMMC_POWER_OFF && ios->power_mode != SDMMC_POWER_OFF) {
    if (gpio >= 0) gpio_set(gpio);
    writeb(reg(SD_PWR_CTL), static_cast<UB>(readb(reg(SD_PWR_CTL)) | 1u));
  } else if (host->ios.power_mode != SDMMC_POWER_OFF && ios->power_mode == SDMMC_POWER_OFF) {
    if (gpio >= 0) gpio_clr(gpio);
    writeb(reg(SD_PWR_CTL), 0);
  }
  host->ios = applied;
}

void sdvlt_power_off(sdmmc_host_t* host, sdmmc_card_t* card) {
  if (!host) return;
  stg::CpuLock lock;
  sdmmc_ios_t ios{0, host->ios.actual_clock, host->ios.vdd, SDMMC_POWER_OFF};
  sdvlt_set_ios(host, &ios, card);
}

// ---------------------------------------------------------------- resets

void sdvlt_reset_lines(sdmmc_host_t* host) {
  (void)host;
  writeb(reg(SD_RESET), 2);
  sdvlt_wait_reg(reg(SD_RESET), 2, 1, 0, 0);
  writeb(reg(SD_RESET), 4);
  sdvlt_wait_reg(reg(SD_RESET), 4, 1, 0, 0);
  writew(reg(SD_NIS), 0xffff);
  writew(reg(SD_EIS), 0xffff);
}

void sdvlt_reset_all(sdmmc_host_t* host, sdmmc_card_t* card) {
  if (!host) return;
  stg::CpuLock lock;
  controller_reset();
  // The reset took the supply and the clock away: apply the saved settings
  // again from the powered-off state.
  sdmmc_ios_t ios = host->ios;
  ios.power_mode = SDMMC_POWER_ON;
  host->ios.power_mode = SDMMC_POWER_OFF;
  sdvlt_set_ios(host, &ios, card);
}

// ---------------------------------------------------------------- request

void sdvlt_request(sdmmc_host_t* host, sdmmc_card_t* card, sdmmc_req_t* req) {
  if (!host || !card || !req || !req->cmd) return;
  sdmmc_cmd_t* cmd = req->cmd;
  sdmmc_data_t* data = req->data;

  if (!sdvlt_get_cd(host, card)) {
    cmd->error = SDMMC_ERR_NO_CARD;
    host->req = nullptr;
    return;
  }
  if (card->suspended) {
    cmd->error = SDMMC_ERR_UNUSABLE;
    host->req = nullptr;
    return;
  }

  UW len = data ? data->blksz * data->blocks : 0;
  std::uintptr_t first = data ? sdvlt_dma_addr(data->buf) : 0;
  if (data && len > 0 && first / SD_DMA_WINDOW != (first + len - 1) / SD_DMA_WINDOW) {
    printk("WARNING: sdvlt_request() crosses 512KB DMA boundary!");
    cmd->error = SDMMC_ERR_INVALID;
    return;
  }

  int module = card->slot == 0 ? FIO_MOD_SD : FIO_MOD_SDIO;
  fio_select(module, 1);

  if (host->io_owner != card->rca || card->rca == 0) {
    sdmmc_ios_t ios{card->clock, 0, 23, SDMMC_POWER_ON};
    sdvlt_set_ios(host, &ios, card);
    host->io_owner = card->rca;
  }

  card->busy = 1;
  if (sdvlt_get_cd(host, card)) clr_flg(host->flag, 0);
  host->req_card = card;
  host->req = req;

  sd_clock(false);
  UB hctl = static_cast<UB>(readb(reg(SD_HOST_CTL)) & ~0x04u);
  if (data) {
    hctl = static_cast<UB>(hctl & ~0x0au);
    if ((data->flags & SDMMC_DATA_8BIT) && !(data->flags & SDMMC_DATA_4BIT)) hctl |= 0x08u;
    else if ((data->flags & SDMMC_DATA_4BIT) && !(data->flags & SDMMC_DATA_8BIT)) hctl |= 0x02u;
  }

  UH blksz = 0, blkcnt = 0, xfer = 0;
  UB tmo = SD_TMO_DEFAULT;
  UH cmdreg = static_cast<UH>((cmd->opcode & 0x3fu) << 8 | response_bits(cmd->resp_type));
  if (data) {
    blksz = static_cast<UH>((data->blksz & 0xfffu) | 0x7000u);
    switch (cmd->opcode) {
      case 18:
      case 25:
      case 53: blkcnt = static_cast<UH>(data->blocks); break;
      case 14:
      case 19: blkcnt = 1; break;
      default: blkcnt = 0; break;
    }
    if (cmd->opcode == 53) xfer = 0x22;
    else if ((cmd->opcode == 18 || cmd->opcode == 25) && blkcnt != 0) xfer = 0x26;
    if (!(data->flags & SDMMC_DATA_WRITE)) xfer |= kXmRead;
    xfer |= kXmDma;
    if (cmd->opcode == 14 || cmd->opcode == 19) tmo = SD_TMO_BUSTEST;
    cmdreg |= kCmdData;
  }

  sd_clock(true);

  // The controller takes the command once its lines are free; a command
  // with a busy phase also needs the data line.
  bool busy_rsp = cmd->resp_type == SDMMC_RSP_R1B || cmd->resp_type == SDMMC_RSP_R5B;
  UW inhibit = data ? kDatInhibit : (busy_rsp ? (kCmdInhibit | kDatInhibit) : kCmdInhibit);
  bool free = false;
  for (int i = 0; i < kLineSpins && !free; ++i) free = (readl(reg(SD_PRESENT)) & inhibit) == 0;
  for (int i = 0; i < kLineSleeps && !free; ++i) {
    if (stg::can_wait()) dly_tsk(1);
    free = (readl(reg(SD_PRESENT)) & inhibit) == 0;
  }

  std::uint8_t* bounce = nullptr;
  if (!free) {
    if (data) data->error = SDMMC_ERR_DAT_BUSY;
    else cmd->error = SDMMC_ERR_CMD_BUSY;
  } else {
    UW dma = 0;
    if (data) {
      if (needs_bounce(data->buf, len)) {
        bounce = static_cast<std::uint8_t*>(dram_span(SD_BOUNCE_ADDR, len));
        if (data->flags & SDMMC_DATA_WRITE) std::memcpy(bounce, data->buf, len);
        dma = SD_BOUNCE_ADDR;
      } else {
        if (data->flags & SDMMC_DATA_WRITE) clean_d_cache_region(data->buf, len);
        else flush_d_cache_region(data->buf, len);
        dma = dram_addr(data->buf);
      }
      host->dma_next = (dma & ~(SD_DMA_WINDOW - 1u)) + SD_DMA_WINDOW;
    }

    writeb(reg(SD_HOST_CTL), hctl);
    if (data) {
      writeb(reg(SD_TMO_CTL), tmo);
      writel(reg(SD_DMA_ADDR), dma);
      writew(reg(SD_BLK_SIZE), blksz);
      writew(reg(SD_BLK_COUNT), blkcnt);
    }
    writel(reg(SD_ARG), cmd->arg);
    if (data) writew(reg(SD_XFER_MODE), xfer);
    // From here on the controller's completions belong to this request (a
    // busy phase of the previous command may end while the lines are
    // awaited).
    clr_flg(host->flag, 0);
    host->issued = 1;
    writew(reg(SD_CMD), cmdreg);

    FLGPTN want = data ? (SDMMC_EV_CMD | SDMMC_EV_DATA) : SDMMC_EV_CMD;
    FLGPTN got = 0;
    TMO tmout = cmd->timeout ? static_cast<TMO>(cmd->timeout) : 1000;
    ER er = twai_flg(host->flag, want, TWF_ANDW, &got, tmout);
    if (er != E_OK) {
      cmd->error = SDMMC_ERR_ISR_TIMEOUT;
      if (data) data->error = SDMMC_ERR_ISR_TIMEOUT;
      host->issued = 0;
      host->req = nullptr;
      sdvlt_reset_all(host, card);
    } else {
      sd_clock(false);
      if (bounce && !(data->flags & SDMMC_DATA_WRITE) && data->error == 0) std::memcpy(data->buf, bounce, len);
      if (data && data->error == 0) data->bytes_xfered = len;
    }
  }

  host->issued = 0;
  host->req = nullptr;
  host->req_card = nullptr;
  card->busy = 0;
  fio_unlock(1);
}

// ---------------------------------------------------------------- interrupts

void sdvlt_isr(void* arg) {
  auto* host = static_cast<sdmmc_host_t*>(arg);
  UH n = readw(reg(SD_NIS));
  UH e = readw(reg(SD_EIS));
  if (n == 0) {
    irq_ack(SDVLT_IRQ, 1);
    return;
  }
  if ((n & kNisCardInt) && (readw(reg(SD_NIS_EN)) & kNisCardInt))
    writew(reg(SD_NIS_EN), static_cast<UH>(readw(reg(SD_NIS_EN)) & ~kNisCardInt));

  writew(reg(SD_NIS), n);
  UH acmd12 = 0;
  if (e & kEisAutoCmd12) acmd12 = readw(reg(SD_ACMD12_ERR));
  (void)acmd12;
  writew(reg(SD_EIS), e);

  if (n & kNisDmaBoundary) {
    writel(reg(SD_DMA_ADDR), host->dma_next);
    host->dma_next += SD_DMA_WINDOW;
  }

  sdmmc_req_t* req = host->issued ? host->req : nullptr;
  FLGPTN ev = 0;
  if (req) {
    if (n & kNisCmdDone) {
      req->cmd->error = cmd_error(e);
      copy_response(req->cmd);
      ev |= SDMMC_EV_CMD;
    }
    if ((n & kNisXferDone) && req->data) {
      req->data->error = data_error(e);
      ev |= SDMMC_EV_DATA;
    }
    // An error ends both waits.
    if (e != 0) {
      if (!(n & kNisXferDone)) {
        if (req->data) req->data->error = data_error(e);
        ev |= SDMMC_EV_DATA;
      }
      if (!(n & kNisCmdDone)) {
        req->cmd->error = cmd_error(e);
        copy_response(req->cmd);
        ev |= SDMMC_EV_CMD;
      }
    }
  }
  if (e != 0) sdvlt_reset_all(host, host->req_card);
  if (ev) set_flag(host->flag, ev);
  irq_ack(SDVLT_IRQ, 1);
}

namespace {

// The card of a slot went away: release a waiting request of that card with
// "no card", reset the controller unless the other slot is working, and let
// the debounce task know.
void card_gone(sdmmc_host_t* host, int slot) {
  sdmmc_card_t* other = &host->card[slot == 0 ? 1 : 0];
  if (!other->busy) {
    sdmmc_req_t* req = host->req;
    if (req && host->issued && host->req_card == &host->card[slot]) {
      req->cmd->error = SDMMC_ERR_NO_CARD;
      if (req->data) req->data->error = SDMMC_ERR_NO_CARD;
    }
    set_flag(host->flag, SDMMC_EV_CMD | SDMMC_EV_DATA);
    stg::CpuLock lock;
    controller_reset();
    // Supply and clock are off now: the next request sets them up again.
    host->ios.power_mode = SDMMC_POWER_OFF;
    host->io_owner = 0;
  }
}

}  // namespace

void sdvlt_cd_isr(void* arg) {
  auto* host = static_cast<sdmmc_host_t*>(arg);
  UH level = 1;
  {
    // The pin belongs to the controller; borrow it as a GPIO input.
    stg::CpuLock lock;
    gpio_config(SDVLT_CD_GPIO, GPIO_FUNC_IN);
    level = pin_level(SDVLT_CD_GPIO);
    gpio_config(SDVLT_CD_GPIO, GPIO_FUNC_HW);
  }
  if (level == 0) {
    debou_isd1_insert();
  } else {
    if (host) card_gone(host, 0);
    debou_isd1_eject();
  }
  irq_ack(SDVLT_CD_IRQ, 1);
}

void sdvlt_cd_gpio_isr(void* arg) {
  auto* host = static_cast<sdmmc_host_t*>(arg);
  if (host) host->card[1].slot = 1;
  UH level = sdmmc_board_gpio.cd_slot1 >= 0 ? pin_level(sdmmc_board_gpio.cd_slot1) : 1;
  if (level == 0) {
    debou_isdio_insert();
  } else {
    if (host) card_gone(host, 1);
    debou_isdio_eject();
  }
  if (sdmmc_board_gpio.cd_slot1 >= 0) irq_ack(sdmmc_board_gpio.cd_slot1 + 32, 1);
}

// ---------------------------------------------------------------- start

int sdvlt_host_init(int host_index) {
  printk("Initialize VLT SD host controller %d", host_index);
  if (host_index != 0) return -1;  // only host 0 has a register block
  rct_set_sd_clk();
  sdio_enable = bootopt_has("sdio", "enable") ? 1 : 0;

  sdmmc_host_t* host = &g_host0;
  std::memset(host, 0, sizeof *host);
  g_hosts[0] = host;
  host->ops = sdmmc_host_ops_t{sdvlt_get_cd,    sdvlt_get_ro,    sdvlt_request,  sdvlt_reset_lines,
                               sdvlt_set_ios,   sdvlt_power_off, sdvlt_reset_all};
  host->index = static_cast<UW>(host_index);
  for (int i = 0; i < SDMMC_CARDS; ++i) {
    host->card[i].slot = static_cast<UB>(i);
    host->card[i].part_type = SDMMC_PT_UNKNOWN;
  }
  sdmmc_card_cfg = sdmmc_card_cfg_t{1, 1, 1, {1000, 1000, 1000}, {5000, 5000, 5000}};

  T_CFLG cflg{TA_TFIFO | TA_WSGL, 0};
  ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) {
    printk("sdvlt_host_init() - acre_flg failed (%d)", static_cast<int>(flg));
    return -1;
  }
  host->flag = flg;

  // The board start may leave the detect pin an output: make it an input
  // that the controller owns, as the detect interrupt expects it.
  gpio_config(SDVLT_CD_GPIO, GPIO_FUNC_IN);
  gpio_config(SDVLT_CD_GPIO, GPIO_FUNC_HW);

  controller_reset();
  sdmmc_ios_t off{0, 0, 0, SDMMC_POWER_OFF};
  sdvlt_set_ios(host, &off, &host->card[0]);
  write_enables();

  stg::attach_irq(SDVLT_IRQ, IRQ_HIGH_LEVEL, sdvlt_isr, host);
  stg::attach_irq(SDVLT_CD_IRQ, IRQ_BOTH_EDGES, sdvlt_cd_isr, host);
  if (sdmmc_board_gpio.cd_slot1 >= 0) {
    int line = sdmmc_board_gpio.cd_slot1 + 32;
    gpio_config(sdmmc_board_gpio.cd_slot1, GPIO_FUNC_IN);
    stg::attach_irq(line, IRQ_BOTH_EDGES, sdvlt_cd_gpio_isr, host);
  }
  if (sdmmc_board_gpio.wp_slot1 >= 0) gpio_config(sdmmc_board_gpio.wp_slot1, GPIO_FUNC_IN);

  return sdmmc_register_devices(host);
}
