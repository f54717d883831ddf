// NAND side of the flash I/O controller: one request at a time under the
// flash I/O lock, completion by the command-done and DMA-done interrupts,
// data through DMA channel 0 and the controller's data port.
#include <cstring>

#include "kernel/kit.h"
#include "nand_internal.h"
#include "nftl.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "stg_util.h"
#include "storage/fw_part.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/nor.h"
#include "storage/scardmgr.h"
#include "sys/clk.h"
#include "sys/dma.h"
#include "sys/gpio.h"
#include "sys/memmap.h"

namespace {

constexpr UW kNandCtrl = FIO_BASE + 0x120u;
constexpr UW kNandCmd = FIO_BASE + 0x124u;
constexpr UW kNandTiming0 = FIO_BASE + 0x128u;
constexpr UW kNandStatus = FIO_BASE + 0x140u;
constexpr UW kNandId = FIO_BASE + 0x144u;
constexpr UW kNandCopyDest = FIO_BASE + 0x148u;
constexpr UW kFioDmaAddr = FIO_BASE + 0x084u;
constexpr UW kDataPort = 0x60000000u;
constexpr int kWpGpio = 39;
constexpr int kDmaChannel = 0;
constexpr TMO kWaitMs = 5000;
// The largest single transfer: one block of main data plus its spares.
constexpr UW kBounceSize = 128 * 1024 + 4096;

enum Cmd : UW { kReset = 2, kCopyback = 7, kErase = 9, kReadId = 10, kReadStatus = 12, kRead = 14, kProgram = 15 };

struct Req {
  UW polling;
  UW cmd;
  nand_host_t* host;
  nand_host_t* dev;
  UW bank;
  UW addr;
  UW copy_dst;
  void* buf;
  UW len;
  UW ecc;
  UW spare;
  UW* result;
  UW dma_status;
};

struct Ctx {
  ID flg;
  Req req;
  void* bounce;
  void* bounce_raw;
};

Ctx g{};
nand_host_t g_host{};

// The host record, its flag and its bounce area belong to one run: the area
// came from that run's pool, which the next run's memory map reuses. Anything
// that reaches for the NAND before the next nand_host_init (the RTC's start
// reads the partition table before the storage start) finds no host instead
// of a stale one whose DMA would land in memory the pool no longer owns.
void forget_host() {
  g = Ctx{};
  g_host = nand_host_t{};
  nand_media_forget();
}
[[maybe_unused]] const bool g_forgets_at_run_end = kit_at_run_end(forget_host) == 0;

class FioLock {
 public:
  FioLock() { fio_select(0, 1); }
  ~FioLock() { fio_unlock(1); }
  FioLock(const FioLock&) = delete;
  FioLock& operator=(const FioLock&) = delete;
};

FLGPTN wait_pattern(UW pattern, ER* err) {
  FLGPTN got = 0;
  *err = stg::can_wait() ? twai_flg(g.flg, pattern, TWF_ANDW, &got, kWaitMs) : E_CTX;
  return got;
}

// Runs g.req with the flash I/O lock held.
INT vlt_request() {
  Req& r = g.req;
  UW ctrl = r.host->ctrl | 0x400u;
  const bool writes = r.cmd == kCopyback || r.cmd == kErase || r.cmd == kProgram;
  if (writes) gpio_set(kWpGpio);
  UW pattern = 1;
  void* bounce_for_read = nullptr;
  if (r.cmd == kReset) {
    writel(kNandCmd, kReset);
  } else if (r.cmd == kCopyback || r.cmd == kErase || r.cmd == kReadId || r.cmd == kReadStatus) {
    ctrl |= r.bank << 28;
    if (r.cmd == kCopyback) {
      ctrl |= 0x100000u;
      writel(kNandCopyDest, r.copy_dst);
    }
    writel(kNandCtrl, ctrl);
    writel(kNandCmd, r.addr | r.cmd);
  } else {
    ctrl |= r.bank << 28;
    UW fio = readl(FIO_CTR_REG);
    if (r.ecc == 2) ctrl |= 0x4000000u;
    if (r.ecc == 1 || r.ecc == 3) ctrl |= 0xc000000u;
    if (r.ecc >= 1 && r.ecc <= 3) fio |= 1u << 4;
    if (r.cmd == kRead) {
      static constexpr UW kReadSpare[4] = {0, 0x40000u, 0x80000u, 0xc0000u};
      if (r.spare >= 1 && r.spare <= 3) {
        ctrl |= kReadSpare[r.spare];
        fio |= 1u << 2;
      }
    } else {
      static constexpr UW kProgSpare[4] = {0, 0x10000u, 0x20000u, 0x30000u};
      if (r.spare >= 1 && r.spare <= 3) ctrl |= kProgSpare[r.spare];
    }
    writel(FIO_CTR_REG, fio);
    writel(kNandCtrl, ctrl);
    // DMA reaches only DRAM at 8-byte alignment; anything else goes through
    // the bounce area.
    void* xfer = r.buf;
    const bool direct = (reinterpret_cast<std::uintptr_t>(r.buf) & 7u) == 0 && dram_holds(r.buf, r.len);
    if (!direct) {
      xfer = g.bounce;
      if (r.cmd == kProgram) std::memcpy(xfer, r.buf, r.len);
      else bounce_for_read = xfer;
    }
    if (r.cmd == kRead) flush_d_cache_region(xfer, r.len);
    else clean_d_cache_region(xfer, r.len);
    dma_xfer_desc_t d{};
    if (r.cmd == kRead) dma_desc_fill(&d, kDataPort, dram_addr(xfer), 0, 0, r.len, 0x2e800000u);
    else dma_desc_fill(&d, dram_addr(xfer), kDataPort, 0, 0, r.len, 0x1e800000u);
    r.dma_status = 0;
    dma_start(&d, kDmaChannel);
    writel(kFioDmaAddr, r.addr);
    writel(FIO_DMACTR_REG, r.len | (r.cmd == kRead ? 0x86800000u : 0xc6800000u));
    pattern = 3;
  }
  ER err = E_OK;
  wait_pattern(pattern, &err);
  if (err != E_OK) {
    printk("nand_vlt_request twai_flg failed");
    if (r.cmd == kRead || r.cmd == kProgram) printk("command 0x%x(0xe:read, 0xf:write)", static_cast<unsigned>(r.cmd));
    printk("ercd %d", static_cast<int>(err));
  }
  INT result = 0;
  if (r.cmd == kRead || r.cmd == kProgram) {
    dma_wait_xfer(kDmaChannel);
    result = fio_dma_result(r.dma_status);
    if (bounce_for_read) {
      invalidate_d_cache_region(bounce_for_read, r.len);
      std::memcpy(r.buf, bounce_for_read, r.len);
    }
  }
  if (r.cmd == kReadId && r.result) *r.result = readl(kNandId);
  if (r.cmd == kReadStatus && r.result) *r.result = readl(kNandStatus);
  if (writes) gpio_clr(kWpGpio);
  return result;
}

INT run(UW cmd, nand_host_t* host, nand_host_t* dev, UW hi, UW lo, void* buf = nullptr, UW len = 0, UW ecc = 0,
        UW spare = 0, UW* result = nullptr, UW copy_dst = 0) {
  if (buf != nullptr && len > kBounceSize) return -1;
  // A transfer the DMA cannot reach directly needs the bounce area.
  const bool direct = (reinterpret_cast<std::uintptr_t>(buf) & 7u) == 0 && dram_holds(buf, len);
  if (buf != nullptr && !direct && g.bounce == nullptr) return -1;
  FioLock lock;
  g.req = Req{0, cmd, host, dev, hi, lo, copy_dst, buf, len, ecc, spare, result, 0};
  return vlt_request();
}

INT op_reset(nand_host_t* h, nand_host_t* d) { return run(kReset, h, d, 0, 0); }
INT op_read_id(nand_host_t* h, nand_host_t* d, UW hi, UW lo, UW* id) {
  return run(kReadId, h, d, hi, lo, nullptr, 0, 0, 0, id);
}
INT op_pre_init_read_id4(nand_host_t*, nand_host_t*, UW, UW lo, UW* id) {
  FioLock lock;
  writel(kNandCtrl, 0x3e00160u);
  writel(kNandCmd, lo | kReadId);
  ER err = E_OK;
  wait_pattern(1, &err);
  if (err != E_OK) {
    printk("nand_vlt_pre_init_read_id4 twai_flg failed: %d", static_cast<int>(err));
    return -1;
  }
  if (id) *id = readl(kNandId);
  return 0;
}
INT op_read_status(nand_host_t* h, nand_host_t* d, UW hi, UW lo, UW* st) {
  return run(kReadStatus, h, d, hi, lo, nullptr, 0, 0, 0, st);
}
INT op_unsupported(nand_host_t*, nand_host_t*) { return -1; }
INT op_get_status(nand_host_t*, nand_host_t*, UW* st) {
  if (st) *st = readl(kNandStatus);
  return 0;
}
INT op_copyback(nand_host_t* h, nand_host_t* d, UW hi, UW lo, UW dst) {
  return run(kCopyback, h, d, hi, lo, nullptr, 0, 0, 0, nullptr, dst);
}
INT op_erase(nand_host_t* h, nand_host_t* d, UW hi, UW lo) { return run(kErase, h, d, hi, lo); }
INT op_read_once(nand_host_t* h, nand_host_t* d, UW hi, UW lo, void* buf, UW len, UW ecc, UW spare) {
  return run(kRead, h, d, hi, lo, buf, len, ecc, spare);
}
INT op_read(nand_host_t* h, nand_host_t* d, UW hi, UW lo, void* buf, UW len, UW ecc, UW spare) {
  INT r = op_read_once(h, d, hi, lo, buf, len, ecc, spare);
  for (int tries = 1; r == -2 && tries < 4; ++tries) r = op_read_once(h, d, hi, lo, buf, len, ecc, spare);
  return r;
}
INT op_program(nand_host_t* h, nand_host_t* d, UW hi, UW lo, const void* buf, UW len, UW ecc, UW spare) {
  return run(kProgram, h, d, hi, lo, const_cast<void*>(buf), len, ecc, spare);
}
INT op_set_timing(nand_host_t* h, nand_host_t*) {
  for (UW i = 0; i < 6; ++i) writel(kNandTiming0 + 4 * i, h->timing[i]);
  return 0;
}

}  // namespace

void nand_host_init(INT) {
  printk("Initialize VLT flash host controller");
  g = Ctx{};
  g_host = nand_host_t{};
  nftl::reset_all();
  fw_part_reset();
  nor_set_dev(nullptr);  // kept next to the host record; none on this board
  T_CFLG cf{TA_TFIFO | TA_WMUL | TA_CLR, 0};
  ER_ID f = acre_flg(&cf);
  g.flg = f > 0 ? f : 0;
  if (get_align_buf(&g.bounce, &g.bounce_raw, kBounceSize, 32, 0) != 0) g.bounce = nullptr;
  gpio_config(kWpGpio, GPIO_FUNC_OUT);
  gpio_clr(kWpGpio);
  g_host.ops = nand_host_ops_t{op_reset,     op_read_id,   op_pre_init_read_id4, op_read_status,
                               op_unsupported, op_get_status, op_copyback,        op_erase,
                               op_read,      op_read_once, op_program,           op_set_timing};
  nftl_media_register(&g_host);
  // The partition table lives on the NAND from now on.
  ptb_register();
}

void nand_cmd_done_isr(void) {
  clrbitsl(FIO_CTR_REG, 0x1cu);
  writel(FIO_NAND_INT_REG, 0);
  if (g.flg > 0) iset_flg(g.flg, 1);
}

void nand_dma_done_isr(void) {
  g.req.dma_status = readl(FIO_DMASTA_REG);
  if (g.flg > 0) iset_flg(g.flg, 2);
}
