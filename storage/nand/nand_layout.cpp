// NAND chip identification, the media layout behind the firmware partitions,
// and the two NAND storage devices "NFTL Media" (drive A) and "NFTL Media 2"
// (drive G).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "nand_internal.h"
#include "soc/bus.h"
#include "stg_util.h"
#include "storage/storage.h"
#include "sys/clk.h"
#include "sys/gpio.h"

namespace {

// Timing of the built-in chip (ns); rows without data-sheet figures here use
// the same conservative set.
constexpr UW kTiming[23] = {12, 12, 20, 12, 5, 5, 5, 5, 12, 10, 100, 20, 12, 10, 100, 10, 30, 10, 60, 0, 25, 100, 10};

// Builds one chip record at compile time: per-chip figures come in, and the totals over all banks
// are worked out here. m, d, t and f become id[0] to id[3], which row_id packs with m in the top
// byte.
constexpr nand_chip_row_t row(const char* name, UW banks, UW ctrl, UW flag, UB m, UB d, UB t, UB f, UW page, UW spare,
                              UW ppb, UW bpp, UW epz, UW bpc, UW planes, UW mask, UW cb, UW bus_code = 8) {
  nand_chip_row_t r{};
  r.name = name;
  r.one = 1;
  r.banks = banks;
  r.ctrl = ctrl;
  r.flag = flag;
  r.id[0] = m;
  r.id[1] = d;
  r.id[2] = t;
  r.id[3] = f;
  r.page_size = page;
  r.spare_size = spare;
  r.page_spare = page + spare;
  r.pages_per_block = ppb;
  r.blocks_per_plane = bpp;
  r.entries_per_zone = epz;
  r.blocks_per_chip = bpc;
  r.planes = planes;
  r.total_blocks = bpc * banks;
  r.zones = bpc * banks / epz;
  r.total_planes = planes * banks;
  r.plane_mask = mask;
  r.copyback = cb;
  // Dividing by 1024 before multiplying keeps the product inside 32 bits. Four banks of 8192
  // blocks with 64 pages of 2048 bytes come to 2^32 bytes, which would wrap to 0; here 32 * 64 *
  // 2048 / 1024 gives 4096 MB.
  const UW mb = bpc * banks / 1024 * ppb * page / 1024;
  r.desc[0] = page == 2048 ? 2 : 1;
  r.desc[1] = bpc * banks > 2048 ? 3 : 2;
  r.desc[2] = 1;
  r.desc[3] = 8;
  r.desc[4] = mb;
  r.desc[5] = bus_code;
  r.desc[6] = banks;
  for (int i = 0; i < 23; ++i) r.timing[i] = kTiming[i];
  return r;
}

}  // namespace

const nand_chip_row_t nand_builtin_chip =
    row("SAMSUNG K9F4G08_512MB_PG2K", 1, 0x3e00160, 0, 0xec, 0xdc, 0x10, 0x95, 2048, 64, 64, 2048, 1024, 4096, 2, 0x800, 1);

// Searched from the top with the first match winning, so row order matters where IDs repeat or
// share their first two bytes. The last row has a null name, which ends each search; new rows must
// go before it.
const nand_chip_row_t nand_chip_table[] = {
    row("RENSAS HN29V1G91T_256MB_PG2K", 1, 0x2e00140, 1, 0x07, 0x9d, 0x00, 0x00, 2048, 64, 64, 8192, 1024, 32768, 4, 0x3, 0),
    row("HYNIX HY27UF081G2A_128MB_PG2K", 1, 0x2e00140, 0, 0xad, 0xf1, 0x80, 0x1d, 2048, 64, 64, 1024, 1024, 1024, 1, 0x400, 2),
    row("HYNIX HY27UF082G2B_256MB_PG2K", 1, 0x3e00150, 0, 0xad, 0xda, 0x10, 0x95, 2048, 64, 64, 1024, 1024, 2048, 2, 0x1, 1),
    row("HYNIX HY27UF084G2M_512MB_PG2K", 1, 0x3e00160, 0, 0xad, 0xdc, 0x80, 0x95, 2048, 64, 64, 2048, 1024, 4096, 2, 0x800, 2),
    row("HYNIX HY27US08121M_64MB_PG512", 1, 0x1200130, 0, 0xad, 0x76, 0x00, 0x00, 512, 16, 32, 2048, 1024, 4096, 2, 0x800, 2),
    row("HYNIX HY27US08121A_64MB_PG512", 1, 0x1200130, 0, 0xad, 0x76, 0x00, 0x00, 512, 16, 32, 2048, 1024, 4096, 2, 0x800, 1),
    row("HYNIX HY27US08281A_16MB_PG512", 1, 0x200110, 0, 0xad, 0x73, 0x00, 0x00, 512, 16, 32, 1024, 1024, 1024, 1, 0x200, 2),
    row("HYNIX HY27US08561A_32MB_PG512", 1, 0x200120, 0, 0xad, 0x75, 0x00, 0x00, 512, 16, 32, 1024, 1024, 2048, 2, 0x400, 2),
    row("HYNIX HY27US08561M_32MB_PG512", 1, 0x200120, 0, 0xad, 0x75, 0x00, 0x00, 512, 16, 32, 1024, 1024, 2048, 2, 0x400, 2),
    row("HYNIX HY27UA081G1M_128MB_PG512", 1, 0x1200140, 0, 0xad, 0x79, 0x00, 0x00, 512, 16, 32, 2048, 1024, 8192, 4, 0x1800, 2),
    row("HYNIX HY27U1G8F2B_128MB_PG2K", 1, 0x2e00140, 0, 0xad, 0xf1, 0x00, 0x1d, 2048, 64, 64, 1024, 1024, 1024, 1, 0x200, 2),
    row("HYNIX HY27U2G8F2C_256MB_PG2K", 1, 0x3e00150, 0, 0xad, 0xda, 0x90, 0x95, 2048, 64, 64, 1024, 1024, 2048, 2, 0x1, 1),
    row("SAMSUNG K9F1208_64MB_PG512", 1, 0x1a00130, 0, 0xec, 0x76, 0xa5, 0xc0, 512, 16, 32, 1024, 1024, 4096, 4, 0x3, 1),
    row("SAMSUNG K9F1208X0C_64MB_PG512", 1, 0x1a00130, 0, 0xec, 0x76, 0x5a, 0x3f, 512, 16, 32, 1024, 1024, 4096, 4, 0x3, 0),
    row("SAMSUNG K9F1G08U0A_128MB_PG2K", 1, 0x2e00140, 0, 0xec, 0xf1, 0x00, 0x00, 2048, 64, 64, 1024, 1024, 1024, 1, 0x400, 2),
    row("SAMSUNG K9F1G08U0B_128MB_PG2K", 1, 0x2e00140, 0, 0xec, 0xf1, 0x00, 0x95, 2048, 64, 64, 1024, 1024, 1024, 1, 0x400, 2),
    row("SAMSUNG K9F1G08U0D_128MB_PG2K", 1, 0x2e00140, 0, 0xec, 0xf1, 0x00, 0x15, 2048, 64, 64, 1024, 1024, 1024, 1, 0x400, 2),
    row("SAMSUNG K9F2808_16MB_PG512", 1, 0x110, 0, 0xec, 0x73, 0x00, 0x00, 512, 16, 32, 1024, 1024, 1024, 1, 0x0, 1),
    row("SAMSUNG K9F2G08_256MB_PG2K", 1, 0x3e00150, 0, 0xec, 0xda, 0x00, 0x00, 2048, 64, 64, 1024, 1024, 2048, 2, 0x1, 1),
    row("SAMSUNG K9F5608_32MB_PG512", 1, 0x120, 0, 0xec, 0x75, 0x00, 0x00, 512, 16, 32, 1024, 1024, 2048, 2, 0x1, 1),
    row("SAMSUNG K9K4G08_512MB_PG2K", 1, 0x3e00160, 0, 0xec, 0xdc, 0xc1, 0x15, 2048, 64, 64, 2048, 1024, 4096, 2, 0x800, 2),
    row("SAMSUNG K9K8G08_1GB_PG2K", 1, 0x3e00170, 0, 0xec, 0xd3, 0x51, 0x95, 2048, 64, 64, 2048, 1024, 8192, 4, 0x1001, 0),
    row("SAMSUNG K9NBG08_4GB_PG2K", 4, 0x3e00170, 0, 0xec, 0xd3, 0x51, 0x95, 2048, 64, 64, 2048, 1024, 8192, 4, 0x1001, 3),
    row("SAMSUNG K9W8G08_1GB_PG2K", 2, 0x3e00160, 0, 0xec, 0xdc, 0xc1, 0x15, 2048, 64, 64, 2048, 1024, 4096, 2, 0x800, 2),
    row("SAMSUNG K9WAG08_2GB_PG2K", 2, 0x3e00170, 0, 0xec, 0xd3, 0x51, 0x95, 2048, 64, 64, 2048, 1024, 8192, 4, 0x1001, 3),
    row("STMicroelectronics ST01GW3A_128MB_PG512", 1, 0x1200140, 0, 0x20, 0x79, 0x00, 0x00, 512, 16, 32, 1024, 1024, 8192, 8, 0x1801, 3),
    row("STMicroelectronics ST01GW3B_128MB_PG2K", 1, 0x2e00140, 0, 0x20, 0xf1, 0x00, 0x1d, 2048, 64, 64, 1024, 1024, 1024, 1, 0x200, 2),
    row("STMicroelectronics ST02GW3B2C_256MB_PG2K", 1, 0x3e00150, 0, 0x20, 0xda, 0x00, 0x00, 2048, 64, 64, 1024, 1024, 2048, 2, 0x400, 3),
    row("STMicroelectronics ST128W3A_16MB_PG512", 1, 0x200110, 0, 0x20, 0x73, 0x00, 0x00, 512, 16, 32, 1024, 1024, 1024, 1, 0x200, 2),
    row("STMicroelectronics ST256W3A_32MB_PG512", 1, 0x200120, 0, 0x20, 0x75, 0x00, 0x00, 512, 16, 32, 1024, 1024, 2048, 2, 0x400, 2),
    row("STMicroelectronics ST512W3A_64MB_PG512", 1, 0x1200130, 0, 0x20, 0x76, 0x00, 0x00, 512, 16, 32, 1024, 1024, 4096, 4, 0x801, 3),
    row("TOSHIBA TC58DVM72A_16MB_PG512", 1, 0x200110, 0, 0x98, 0x73, 0x00, 0x00, 512, 16, 32, 1024, 1024, 1024, 1, 0x200, 0),
    row("TOSHIBA TC58DVM82A_32MB_PG512", 1, 0x200120, 0, 0x98, 0x75, 0x00, 0x00, 512, 16, 32, 1024, 1024, 2048, 2, 0x400, 0),
    row("TOSHIBA TC58DVM92A_64MB_PG512", 1, 0x1200130, 0, 0x98, 0x76, 0x00, 0x00, 512, 16, 32, 1024, 1024, 4096, 4, 0x800, 0),
    row("TOSHIBA TC58NVG0S3C_128MB_PG2K", 1, 0x2e00140, 0, 0x98, 0xf1, 0x90, 0x95, 2048, 64, 64, 1024, 1024, 1024, 1, 0x400, 0),
    row("TOSHIBA TC58NVG0S3E_128MB_PG2K", 1, 0x2e00140, 0, 0x98, 0xd1, 0x90, 0x15, 2048, 64, 64, 1024, 1024, 1024, 1, 0x400, 0),
    row("Micron MT29F2G08", 1, 0x3000150, 0, 0x2c, 0xda, 0x00, 0x00, 2048, 64, 64, 2048, 2048, 2048, 1, 0x1, 0),
    row("Micron MT29F8G08DAA_1GB_PG2K", 2, 0x3e00160, 0, 0x2c, 0xdc, 0x00, 0x00, 2048, 64, 64, 2048, 1024, 4096, 2, 0x1, 1),
    row("NUMONYX NAND02GW3B2D_256MB_PG2K", 1, 0x3e00150, 0, 0x20, 0xda, 0x10, 0x95, 2048, 64, 64, 1024, 1024, 2048, 2, 0x1, 1),
    row("Chipsip CT48248NS486G1_64MB_PG2K", 1, 0x2e00140, 1, 0xec, 0xf1, 0x00, 0x00, 2048, 64, 64, 1024, 1024, 1024, 1, 0x400, 2),
    row("Power_flash_asu1ga30ht_128MB_PG2K", 1, 0x2e00140, 1, 0x92, 0xf1, 0x80, 0x95, 2048, 64, 64, 1024, 1024, 1024, 1, 0x400, 2),
    nand_chip_row_t{},
};

namespace {

constexpr UW kHostCfg4c = 0x6000b04cu;
constexpr UW kGpioBank1A018 = 0x7000a018u;
constexpr UW kGpioBank1A028 = 0x7000a028u;
// Three table rows share this ID and differ in bank count (1, 2 and 4), so the ID alone cannot
// pick one and the banks have to be counted.
constexpr UW kMultiBankId = 0xecd35195u;

nand_host_t* g_host = nullptr;
scardmgr_dev_t g_dev[2];

UW row_id(const nand_chip_row_t& r) {
  return static_cast<UW>(r.id[0]) << 24 | static_cast<UW>(r.id[1]) << 16 | static_cast<UW>(r.id[2]) << 8 | r.id[3];
}

// A banks value of 0 accepts a row with any bank count; otherwise the count must match as well as
// the ID.
const nand_chip_row_t* find_row(UW id, UW banks) {
  for (const nand_chip_row_t* r = nand_chip_table; r->name != nullptr; ++r)
    if (row_id(*r) == id && (banks == 0 || r->banks == banks)) return r;
  return nullptr;
}

// Fills the host's own fields and the nested dev record from the same row. banks, ctrl, id and
// known are left alone because nand_detect_chip sets them itself.
void copy_row(nand_host_t* h, const nand_chip_row_t& r) {
  stg::copy_text(h->name, sizeof h->name, r.name);
  h->page_size = r.page_size;
  h->spare_size = r.spare_size;
  h->page_spare = r.page_spare;
  h->sector_size = 512;
  h->pages_per_block = r.pages_per_block;
  h->sectors_per_page = r.page_size / 512;
  h->sectors_per_block = h->sectors_per_page * r.pages_per_block;
  h->blocks_per_plane = r.blocks_per_plane;
  h->entries_per_zone = r.entries_per_zone;
  h->blocks_per_chip = r.blocks_per_chip;
  h->planes = r.planes;
  h->total_blocks = r.total_blocks;
  h->total_planes = r.total_planes;
  h->total_zones = r.zones;
  h->plane_mask = r.plane_mask;
  h->copyback = r.copyback;
  std::memcpy(h->desc, r.desc, sizeof h->desc);
  auto& d = h->dev;
  d.divisor = 1;
  d.page_size = r.page_size;
  d.spare_size = r.spare_size;
  d.page_spare = r.page_spare;
  d.sector_size = 512;
  d.pages_per_block = r.pages_per_block;
  d.sectors_per_page = h->sectors_per_page;
  d.sectors_per_block = h->sectors_per_block;
  d.blocks_per_plane = r.blocks_per_plane;
  d.blocks_per_chip = r.blocks_per_chip;
  d.planes = r.planes;
  d.total_blocks = r.banks * r.blocks_per_chip;
  d.total_planes = d.total_blocks / r.blocks_per_plane;
  d.total_zones = d.total_blocks / r.entries_per_zone;
}

// Packs the nanosecond figures into six register words, 8 bits per cycle count with the first in
// the top byte; c numbers the figures from 1. At 200 MHz a cycle is 5 ns, so 12, 12, 20 and 12 ns
// become 3, 3, 4 and 3, giving 0x03030403. The words reach the controller only through
// ops.set_timing.
void set_timing(nand_host_t* h, const UW* t) {
  const UW hz = get_core_freq();
  auto c = [&](int i, int minus) { return nand_cycles(t[i - 1], hz, minus) & 0xffu; };
  auto word = [](UW a, UW b, UW cc, UW d) { return a << 24 | b << 16 | cc << 8 | d; };
  h->timing[0] = word(c(1, 0), c(2, 0), c(3, 0), c(4, 0));
  h->timing[1] = word(c(5, 0), c(6, 0), c(7, 0), c(8, 0));
  h->timing[2] = word(c(9, 0), c(10, 0), c(11, 1), c(12, 0));
  h->timing[3] = word(c(13, 0), c(14, 0), c(15, 1), c(16, 1));
  h->timing[4] = word(c(17, 1), c(18, 0), c(19, 0), c(20, 0));
  h->timing[5] = word(0, c(21, 0), c(22, 1), c(23, 1));
}

void gpio_hw(int line) { gpio_config(line, GPIO_FUNC_HW); }

// Counts the chip enables that answer with the first bank's ID.
UW probe_banks(nand_host_t* h, const nand_chip_row_t& r) {
  // Both registers are saved before the pins are switched and put back at the end; set_bank_ctrl
  // then switches the pins for the number of banks found.
  const UW save18 = readl(kGpioBank1A018);
  const UW save28 = readl(kGpioBank1A028);
  gpio_hw(47);
  if (r.banks > 2) {
    gpio_hw(52);
    gpio_hw(53);
  }
  setbitsl(kHostCfg4c, 1u << 2);
  h->ctrl = (r.ctrl & ~0xcu) | 0x8u;
  UW first = 0;
  h->ops.read_id(h, h, 0, 0, &first);
  UW count = 0;
  // Bytes in one bank: 2048 * 64 * 8192 is 2^30, so bank 1 is asked at 0x40000000. The value is 64
  // bits wide because read_id takes the address as a high and a low word.
  const std::uint64_t stride = static_cast<std::uint64_t>(r.page_size) * r.pages_per_block * r.blocks_per_chip;
  for (UW i = 0; i < 4; ++i) {
    std::uint64_t a = stride * i;
    UW id = 0;
    h->ops.read_id(h, h, static_cast<UW>(a >> 32), static_cast<UW>(a), &id);
    // Counting stops at the first bank that answers differently, so banks after a gap are not
    // counted. A first ID of 0 gives a count of 0.
    if (id != first || id == 0) break;
    ++count;
  }
  writel(kGpioBank1A018, save18);
  writel(kGpioBank1A028, save28);
  return count;
}

// Bits 2 and 3 of the control word follow the bank count: clear for one bank, 4 for two, 8 for
// more. A base of 0x3e00170 becomes 0x3e00174 with two banks and 0x3e00178 with four. Each extra
// bank also needs its own pin handed to the hardware.
void set_bank_ctrl(nand_host_t* h, UW base_ctrl, UW banks) {
  if (banks <= 1) {
    h->ctrl = base_ctrl & ~0xcu;
    clrbitsl(kHostCfg4c, 1u << 2);
    return;
  }
  h->ctrl = (base_ctrl & ~0xcu) | (banks == 2 ? 0x4u : 0x8u);
  setbitsl(kHostCfg4c, 1u << 2);
  gpio_hw(47);
  if (banks >= 3) gpio_hw(52);
  if (banks >= 4) gpio_hw(53);
}

// ------------------------------------------------------------------ media operations

template <int kDrive>
INT media_info(scardmgr_status_t* st) {
  if (st == nullptr || g_host == nullptr) return -1;
  const nand_host_t* h = g_host;
  const nftl_part_geom_t& geo = h->geom[kDrive == 0 ? NP_STG : NP_STG2];
  st->present = h->known;
  st->flags = 1;
  st->dev_byte = static_cast<UB>(h->desc[5]);
  st->maker_id = h->id >> 24;
  st->oem_id = (h->id >> 16) & 0xffu;
  stg::copy_text(st->product, sizeof st->product, h->name);
  // Capacity counts logical blocks, so the reserve stays hidden: 240 per zone in 4 zones with 256
  // sectors a block is 245760 sectors, or 120 MiB. A refused partition has an all-zero geometry
  // and reports 0 sectors.
  st->sectors = geo.logical_per_zone * geo.zones * h->sectors_per_block;
  st->sector_size = 512;
  st->write_protect = 0;
  st->part_type = h->part_type[kDrive];
  stg::copy_text(st->info, sizeof st->info, "N/A");
  return 0;
}

template <int kDrive>
INT media_insert(void) {
  if (g_host) g_host->known = 1;
  return kDrive == 0 ? stk_post_insert_a() : stk_post_insert_g();
}

// known belongs to the chip, not to the drive. Ejecting either drive makes nand_host_ready report
// 0 for both, and fw_part_init on NAND fails until known is set again.
template <int kDrive>
INT media_eject(void) {
  if (g_host) g_host->known = 0;
  return kDrive == 0 ? stk_post_eject_a() : stk_post_eject_g();
}

template <int kDrive>
INT media_sync(void) {
  return nftl_sync_part(kDrive == 0 ? NP_STG : NP_STG2);
}

// flprf_fill_device runs first, and the fields set after it replace whatever it left there. The
// record is registered before the insert is posted, and the insert is skipped when
// scardmgr_insert_blocked reports a block.
void register_drive(int drive) {
  scardmgr_dev_t* dev = &g_dev[drive];
  std::memset(dev, 0, sizeof *dev);
  flprf_fill_device(drive, dev);
  stg::copy_text(dev->name, sizeof dev->name, drive == 0 ? "NFTL Media" : "NFTL Media 2");
  // The insert, eject and sync callbacks take no arguments, so the drive is built in as a template
  // parameter.
  dev->get_status = drive == 0 ? media_info<0> : media_info<1>;
  dev->insert = drive == 0 ? media_insert<0> : media_insert<1>;
  dev->eject = drive == 0 ? media_eject<0> : media_eject<1>;
  dev->sync = drive == 0 ? media_sync<0> : media_sync<1>;
  const INT slot = drive == 0 ? SCM_SLOT_NAND : SCM_SLOT_NAND2;
  scardmgr_register_slot(slot, dev);
  if (!scardmgr_insert_blocked(slot, 1)) stk_post_insert(slot);
}

}  // namespace

// Rounds a time up to whole clock cycles. At 133 MHz the period truncates to 7 ns, which errs
// towards more cycles: 100 ns gives (100 + 6) / 7 = 15, or 14 with minus_one. The result is at
// least 1, even for 0 ns.
UW nand_cycles(UW ns, UW core_hz, INT minus_one) {
  UW period = core_hz ? 1000000000u / core_hz : 1;
  if (period == 0) period = 1;
  UW c = (ns + period - 1) / period;
  if (minus_one && c > 0) --c;
  return c < 1 ? 1 : c;
}

void nand_media_forget(void) { g_host = nullptr; }

nand_host_t* nand_get_host(void) { return g_host; }
INT nand_host_ready(void) { return g_host ? g_host->known : 0; }

// Both outputs are optional and read 0 without a host; the return value tells whether there is
// one. The drives share one chip, so drive does not change the answer.
INT nand_media_state(INT drive, INT* known, INT* out_of_space) {
  if (known) *known = g_host ? g_host->known : 0;
  if (out_of_space) *out_of_space = g_host ? static_cast<INT>(g_host->out_of_space) : 0;
  (void)drive;
  return g_host ? 1 : 0;
}

INT nand_reserve_calc(UW blocks, UW per, UW reserve, UW minimum, UW* zones, UW* out_reserve) {
  if (per == 0) return -1;
  const nand_reserve_t rr = nand_reserve_rule(blocks, per, reserve, minimum);
  if (zones) *zones = rr.zones;
  if (out_reserve) *out_reserve = clamp_blocks(rr.reserve);
  return 0;
}

// Identifies the chip, then builds what depends on it in a fixed order: row, bank count and
// control word, a second ID read with that control word, geometry, timing, and last the partition
// layout. An unknown ID returns -1 with known at 0 and no layout.
INT nand_detect_chip(nand_host_t* host, nand_host_t* dev) {
  (void)dev;
  host->part_type[0] = host->part_type[1] = -1;
  host->ops.reset(host, host);
  UW id = 0;
  // host->ctrl is not set yet, so this operation uses a fixed control word of its own. A failed
  // read leaves id at 0, which is what the retry loop below tests.
  host->ops.pre_init_read_id4(host, host, 0, 0, &id);
  const nand_chip_row_t* r = nullptr;
  if (id == 0xecdc1095u || (id >> 16) == 0xecdcu) {
    r = &nand_builtin_chip;
    host->known = 1;
    host->banks = 1;
    host->ctrl = r->ctrl;
    clrbitsl(kHostCfg4c, 1u << 2);
  } else {
    host->known = 0;
    for (int i = 0; i < 5 && id == 0; ++i) host->ops.pre_init_read_id4(host, host, 0, 0, &id);
    r = find_row(id, 0);
    if (r != nullptr && id == kMultiBankId) {
      UW banks = probe_banks(host, *r);
      // A count of 2 or 4 picks the row with that many banks. A count of 3 has no row and falls
      // back to the one-bank row.
      const nand_chip_row_t* m = find_row(id, banks);
      r = m ? m : find_row(id, 1);
      host->banks = r ? banks : 0;
    } else if (r == nullptr) {
      // With no exact match, the first row with the same first two ID bytes is taken: 0xecda1234
      // would use the row for 0xecda0000.
      for (const nand_chip_row_t* c = nand_chip_table; c->name != nullptr; ++c)
        if ((row_id(*c) >> 16) == (id >> 16)) {
          r = c;
          break;
        }
    }
    if (r == nullptr) {
      printk("wrong nand flash type (id = 0x%x)", static_cast<unsigned>(id));
      return -1;
    }
    host->known = 1;
    if (host->banks == 0) host->banks = r->banks;
    set_bank_ctrl(host, r->ctrl, host->banks);
  }
  UW id2 = 0;
  host->ops.read_id(host, host, 0, 0, &id2);
  host->id = id2;
  copy_row(host, *r);
  if (r == &nand_builtin_chip) host->copyback = 1;
  set_timing(host, r->timing);
  host->ops.set_timing(host, host);

  g_host = host;
  nand_default_layout();
  printk("%s with (id: 0x%x) (banks: %d)", host->name, static_cast<unsigned>(host->id), static_cast<int>(host->banks));
  // The result is not tested: a layout that ran out of space is flagged in the host, and
  // nand_setup_all_parts empties the rows that own no blocks.
  nand_layout_media_partitions(host, host->layout, fwprog_nand_end());
  nand_setup_all_parts(host, host->layout);
  return 0;
}

INT nand_layout_media_partitions(nand_host_t* host, nand_layout_part_t* layout, UW first_free) {
  const UW total = host->banks * host->blocks_per_chip;
  const UW block_bytes = host->pages_per_block * host->page_size;
  nand_media_layout_t L = nand_layout_media(first_free, total, block_bytes);
  // The rows are copied even when space ran out; the caller learns of that from -1 and
  // out_of_space.
  for (int i = 0; i < NP_COUNT; ++i) layout[i] = L.part[static_cast<std::size_t>(i)];
  if (L.out_of_space) {
    host->out_of_space = 1;
    printk("NAND is out of space for partitinos");
    return -1;
  }
  return 0;
}

// An all-zero geometry is the answer for a partition that cannot be used. Otherwise the table area
// comes first when copies is above 0, followed by the data blocks, shared out evenly among the
// zones.
nftl_part_geom_t nand_part_geom(const nand_host_t* host, UW first, UW end, UW zones, UW reserve, UW copies) {
  nftl_part_geom_t g{};
  const UW ps = host->page_size;
  const std::uint64_t block_bytes = std::uint64_t{ps} * host->pages_per_block;
  if (zones == 0 || ps == 0 || block_bytes == 0 || end <= first) return g;
  std::uint64_t pages = 0;
  std::uint64_t area = 0;
  if (copies > 0) {
    // Two bytes per entry. With 4 zones of 1024 entries and 2048-byte pages the table is 8192
    // bytes: 4 pages, plus 2 for 4096 bytes, plus 2 more, makes 8 per copy. Two copies need 32768
    // bytes, less than one 128 KiB block, and the minimum raises that to 4 blocks.
    const std::uint64_t table = std::uint64_t{zones} * host->entries_per_zone * 2;
    pages = (table + ps - 1) / ps + ceil_div(4096, ps) + 2;
    const std::uint64_t need = std::uint64_t{copies} * pages * ps;  // below 2^64: each factor below 2^32 or small
    area = std::max<std::uint64_t>(4, (need + block_bytes - 1) / block_bytes);
  }
  // Data starts at a block number that is a multiple of zones: first 101 plus 4 table blocks is
  // 105, rounded up to 108 for 4 zones. With end 1108 that leaves 1000 blocks, 250 per zone, and a
  // reserve of 10 leaves 240 logical ones.
  const std::uint64_t data_first = (std::uint64_t{first} + area + zones - 1) / zones * zones;
  if (data_first >= end) return g;
  const UW data_blocks = end - static_cast<UW>(data_first);
  // A zone must offer at least one logical block beside its reserve.
  if (data_blocks <= reserve || data_blocks / zones <= reserve) return g;
  g.first_block = first;
  g.table_first = copies > 0 ? first : 0;
  g.table_blocks = static_cast<UW>(area);
  g.table_pages = static_cast<UW>(pages);
  g.data_first = static_cast<UW>(data_first);
  g.data_blocks = data_blocks;
  g.zones = zones;
  g.total_blocks = end - first;
  g.blocks_per_zone = data_blocks / zones;
  g.logical_per_zone = g.blocks_per_zone - reserve;
  g.reserve = reserve;
  return g;
}

void nand_part_setup(nand_host_t* host, int part, UW first, UW end, UW zones, UW reserve, UW copies) {
  nftl_part_geom_t& g = host->geom[part];
  // Cleared first, so an early return leaves an empty geometry and not the previous one.
  g = nftl_part_geom_t{};
  if (!host->known || zones == 0) return;
  if (end > host->banks * host->blocks_per_chip) {
    host->out_of_space = 1;
    printk("Error: %s exceeds NAND capacity!!!", kNandMediaName[static_cast<std::size_t>(part)]);
  }
  g = nand_part_geom(host, first, end, zones, reserve, copies);
}

void nand_setup_all_parts(nand_host_t* host, const nand_layout_part_t* layout) {
  // Worked out from the whole layout and the chip's size, because a row's own figures cannot show
  // whether it runs into another area.
  const nand_media_layout_t L = nand_media_layout_of(layout, host->banks * host->blocks_per_chip);
  for (int i = 0; i < NP_COUNT; ++i) {
    const nand_layout_part_t& p = layout[i];
    host->geom[i] = nftl_part_geom_t{};
    if (p.blocks == 0) continue;
    nand_part_setup(host, i, p.first, p.first + p.blocks, p.zones, p.reserve, p.copies);
    // A row left from a layout that ran out of space reaches into pref,
    // calib or past the chip: it gets no blocks, so its start is refused.
    if (nand_media_owned(L, i).blocks == 0) host->geom[i] = nftl_part_geom_t{};
  }
}

// Needs host->ops filled in, since detection calls them at once. Both drives are registered even
// when no chip is recognised; known is then 0 and media_info reports them as not present.
void nftl_media_register(nand_host_t* host) {
  g_host = host;
  if (nand_detect_chip(host, host) == 0) nand_page_init();
  register_drive(0);
  register_drive(1);
}
