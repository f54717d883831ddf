// Storage start-up: card manager, FAT kit with its thirteen drives, file
// API, then the devices. Also the kit's date and time callback, the build
// stamp and the flash I/O interrupt handlers.
#include <array>
#include <cstring>

#include "ff_switch.h"
#include "neighbours.h"
#include "rom_backend.h"
#include "sd_calls.h"
#include "soc/bus.h"
#include "stg_util.h"
#include "storage_hooks.h"
#include "storage/fat_format.h"
#include "storage/ff.h"
#include "storage/fwprog.h"
#include "storage/nullprf.h"
#include "storage/romfs.h"
#include "storage/scardmgr.h"
#include "storage/sdhost.h"
#include "storage/storage.h"
#include "sys/bootopt.h"
#include "sys/clk.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

constexpr UW kRctFioReset = 0x70170074u;
constexpr UW kRctSd2Ref = 0x701701c8u;
constexpr UW kRctSd2Latch = 0x701701d0u;
constexpr UW kRctSd2Enable = 0x701701d4u;
constexpr UW kVicEnable = 0x60003010u;
constexpr UW kVicEnableClear = 0x60003014u;
constexpr int kFioCmdIrq = 16;
constexpr int kFioDmaIrq = 17;

struct StartState {
  UB mixed_volume;
  UB format_hook;
  std::array<pf_drive_rec*, STK_DRIVES + 1> drivers;
};

StartState g{};

void kit_print(const char* line) { printk("%s", line); }

void busy_loop() {
  for (int i = 0; i < 65535; ++i) asm volatile("" ::: "memory");
}

void storage_hook(int) {}
void board_hook() {}

}  // namespace

int storage_init(void) {
  int r = scardmgr_init();
  r = ff_fs_init();
  r = ff_api_init();
  r = scardmgr_init_devices();
  storage_hook(r);
  return r;
}

INT ff_fs_init(void) {
  g.mixed_volume = bootopt_has("prf2", "mixedvol") ? 1 : 0;
  pf_set_config(&g.mixed_volume);
  pf_set_print_hook(kit_print);
  pf_set_task_name_hook(task_set_name);
  pf_set_datetime_cb(ff_get_datetime_cb);
  ff_set_format_hook(1);
  pf_set_zero_clusters_hook(fat_zero_clusters);

  stk_clear_drive_flags();
  g.drivers.fill(nullptr);
  if (pdm_init_diskmanager() < 0) printk("pdm_init_diskmanager failed");
  if (pf_init_prfile2(0, nullptr) < 0) printk("pf_init_prfile2 failed");

  // Drives a to m in order. A and G are the NAND storage partitions; while
  // the NAND drivers are not in this firmware they answer as null drives.
  for (INT i = 0; i < STK_DRIVES; ++i) {
    pf_drive_rec* rec = nullptr;
    switch (i) {
      case 0: rec = fl1prf_init(); break;
      case 6: rec = fl2prf_init(); break;
      case 3: rec = sdprf_init(0); break;
      case 11: rec = sdprf_init(2); break;
      default: break;
    }
    if (!rec) rec = nullprf_init(i);
    g.drivers[static_cast<std::size_t>(i)] = rec;
  }
  g.drivers[STK_DRIVES] = nullptr;
  INT r = pf_attach(g.drivers.data());
  if (r < 0) printk("pf_attach failed. rval %d", static_cast<int>(r));
  return r;
}

pf_drive_rec* const* ff_get_driver_table(void) { return g.drivers.data(); }
const UB* ff_get_mixed_volume_flag(void) { return &g.mixed_volume; }

INT ff_set_format_hook(INT on) {
  pf_set_count_free_hook(on ? fat32_count_free : nullptr);
  g.format_hook = on ? 1 : 0;
  return 0;
}

INT scardmgr_init_devices(void) {
  fio_ctx_t* fio = fio_get_ctx();
  if (bootopt_has("cfsd2", "cf")) fio->cfsd2 = 0;
  else if (bootopt_has("cfsd2", "sd2")) fio->cfsd2 = 1;
  if (bootopt_has("sdms", "sd")) fio->sdms = 0;
  else if (bootopt_has("sdms", "ms")) fio->sdms = 1;

  writel(kRctFioReset, 15);
  busy_loop();
  writel(kRctFioReset, 0);
  busy_loop();
  stk_fio_ctr_clear();
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  fio->mtxid = m > 0 ? m : 0;
  writel(FIO_NAND_INT_REG, 0);
  writel(FIO_BASE + 0x1d0u, 0);
  writel(FIO_BASE + 0x24cu, 0x30);

  stg::attach_irq(kFioCmdIrq, IRQ_HIGH_LEVEL, fio_irq_cmd_handler, nullptr);
  stg::attach_irq(kFioDmaIrq, IRQ_HIGH_LEVEL, fio_irq_dma_handler, nullptr);

  board_hook();
  nand_host_init(0);
  sdvlt_host_init(0);
  // A new run: no card of an earlier run is laid out as sector media.
  sm_layout_reset();
  sm_dev_init(scardmgr_get_sm_slot());
  ff_romfs_register();
  // A new run: what an earlier run mounted lived in its pools.
  romfs_reset();
  fwupd_set_store(nullptr);
  romfs_init();
  return 0;
}

void stk_sd2_clock_setup(void) {
  writel(kRctSd2Enable, 1);
  rct_set_sd2_div();
  writel(kRctSd2Ref, 27000000u / 1000u);
  writel(kRctSd2Latch, readl(kRctSd2Latch));
}

void stk_fio_ctr_clear(void) { clrbitsl(FIO_CTR_REG, 1u << 1); }

void stk_board_nop(void) {}

void fio_irq_cmd_handler(void*) {
  writel(kVicEnableClear, 1u << kFioCmdIrq);
  UW st = readl(FIO_STA_REG);
  if (st & 1u) nand_cmd_done_isr();
  if (st & 2u) writel(FIO_BASE + 0x1d0u, 0);
  if (st & 4u) writel(FIO_BASE + 0x24cu, 0xf0);
  writel(kVicEnable, 1u << kFioCmdIrq);
}

void fio_irq_dma_handler(void*) {
  writel(kVicEnableClear, 1u << kFioDmaIrq);
  if (((readl(FIO_DMACTR_REG) >> 28) & 3u) == 0) nand_dma_done_isr();
  writel(FIO_DMASTA_REG, 0);
  writel(kVicEnable, 1u << kFioDmaIrq);
}
