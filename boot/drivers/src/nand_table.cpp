// The chip table of the boot programs, in list order. Rows whose timing the
// table's own notes do not give take the values of a chip of the same page
// size and generation.
#include "boot/nand.h"

namespace boot {

namespace {
using Geo = std::array<std::uint32_t, 16>;
using Timing = std::array<std::uint32_t, 23>;

// Entries 0 to 22 are timing words 29 to 51 of nand_timing_words, in nanoseconds. row() takes this
// set for 2048-byte pages when it is given none.
constexpr Timing kT2k = {12, 12, 20, 12, 5, 5, 5, 5, 12, 10, 100, 20, 12, 10, 100, 70, 22, 10, 60, 0, 25, 100, 10};
// The set row() falls back on for 512-byte pages. Its zero entries still come out as one clock
// cycle each.
constexpr Timing kT512 = {0, 0, 0, 20, 10, 10, 10, 10, 25, 15, 100, 20, 30, 15, 100, 100, 35, 10, 60, 0, 25, 30, 50};
constexpr Timing kTBig = {25, 25, 35, 20, 10, 10, 10, 10, 25, 15, 100, 20, 25, 15, 100, 70, 30, 10, 60, 0, 25, 100, 10};
// Equal to kTBig but for word 44, 10 instead of 70, and word 50, 30 instead of 100.
constexpr Timing kTRenesas = {25, 25, 35, 20, 10, 10, 10, 10, 25, 15, 100, 20, 25, 15, 100, 10, 30, 10, 60, 0, 25, 30, 10};
// Equal to kT2k but for word 44, 10 instead of 70, and word 45, 30 instead of 22.
constexpr Timing kTDefault = {12, 12, 20, 12, 5, 5, 5, 5, 12, 10, 100, 20, 12, 10, 100, 10, 30, 10, 60, 0, 25, 100, 10};

// Words 13-28 of a row: planes of up to 1024 blocks on 2 KB chips of 1 Gbit,
// two planes above; device size in MB.
constexpr Geo geo(std::uint32_t page, std::uint32_t ppb, std::uint32_t bpc, std::uint32_t chips) {
  std::uint32_t planes = bpc >= 2048 ? 2 : 1;
  std::uint32_t per_plane = bpc / planes;
  std::uint32_t total = bpc * chips;
  // Widened to 64 bits before multiplying, as a device of 4 GB would wrap 32 bits to 0. For 2048
  // blocks of 64 pages of 2048 bytes the result is 256.
  std::uint32_t mb = static_cast<std::uint32_t>(std::uint64_t{total} * ppb * page >> 20);
  return {per_plane, 1024, bpc, planes, total, total / 1024 ? total / 1024 : 1, total / per_plane,
          planes == 2 ? 1u : per_plane, 2, page == 512 ? 1u : 2u, planes == 2 ? 3u : 2u, planes == 2 ? 4u : 4u, 8,
          mb, 8, chips};
}

// Builds one entry at compile time. A null t picks the timing set by page size and a null g
// derives the geometry with geo(), so only rows with sets of their own have to name them.
constexpr nand_chip_desc_t row(const char* name, std::uint32_t id, std::uint32_t chips, std::uint32_t control,
                               std::uint32_t page, std::uint32_t bpc, std::uint32_t mode, const Timing* t = nullptr,
                               const Geo* g = nullptr) {
  std::uint32_t spare = page == 512 ? 16 : 64;
  std::uint32_t ppb = page == 512 ? 32 : 64;
  return nand_chip_desc_t{name,
                          1,
                          chips,
                          control,
                          mode,
                          {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                           static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)},
                          page,
                          spare,
                          page + spare,
                          ppb,
                          g ? *g : geo(page, ppb, bpc, chips),
                          t ? *t : (page == 512 ? kT512 : kT2k)};
}

// Same field order as geo(), and used for the first row in place of its result: four planes of
// 8192 blocks, where geo() would give two of 16384, and 256 as the size in MB.
constexpr Geo kGeo0 = {8192, 1024, 32768, 4, 32768, 32, 4, 3, 0, 2, 2, 4, 8, 256, 8, 1};
constexpr Geo kGeo4 = {2048, 1024, 4096, 2, 4096, 4, 2, 2048, 2, 1, 3, 2, 8, 64, 8, 1};
// Holds the same values geo() gives for one chip of 1024 blocks with 2048-byte pages; a change to
// geo() does not reach this copy.
constexpr Geo kGeo15 = {1024, 1024, 1024, 1, 1024, 1, 1, 1024, 2, 2, 2, 4, 8, 128, 8, 1};
// Splits each 8192-block chip into four planes of 2048, so four chips make 32768 blocks and 16
// planes.
constexpr Geo kGeo22 = {2048, 1024, 8192, 4, 32768, 32, 16, 4097, 3, 2, 3, 4, 8, 4096, 8, 4};
// Differs from what geo() gives for this chip in two fields: 0 instead of 1024 in the second, 1
// instead of 2 in the ninth.
constexpr Geo kGeoDefault = {2048, 0, 4096, 2, 4096, 4, 2, 1, 1, 2, 3, 4, 8, 512, 8, 1};

// The order counts: nand_select_desc takes the first row with a matching id, or else the first
// that shares its upper half. For 0xad760000, which two rows carry, the earlier one is taken. A
// list shorter than kNandChipRows would leave zero-filled rows at its end.
const nand_chip_desc_t kRows[kNandChipRows] = {
    row("RENSAS HN29V1G91T_256MB_PG2K", 0x079d0000u, 1, 0x02e00140u, 2048, 32768, 1, &kTRenesas, &kGeo0),
    row("HYNIX HY27UF081G2A_128MB_PG2K", 0xadf1801du, 1, 0x02e00140u, 2048, 1024, 0),
    row("HYNIX HY27UF082G2B_256MB_PG2K", 0xadda1095u, 1, 0x03e00150u, 2048, 2048, 0),
    row("HYNIX HY27UF084G2M_512MB_PG2K", 0xaddc8095u, 1, 0x03e00160u, 2048, 4096, 0),
    row("HYNIX HY27US08121M_64MB_PG512", 0xad760000u, 1, 0x01200130u, 512, 4096, 0, &kT512, &kGeo4),
    row("HYNIX HY27US08121A_64MB_PG512", 0xad760000u, 1, 0x01200130u, 512, 4096, 0),
    row("HYNIX HY27US08281A_16MB_PG512", 0xad730000u, 1, 0x00200110u, 512, 1024, 0),
    row("HYNIX HY27US08561A_32MB_PG512", 0xad750000u, 1, 0x00200120u, 512, 2048, 0),
    row("HYNIX HY27US08561M_32MB_PG512", 0xad750000u, 1, 0x00200120u, 512, 2048, 0),
    row("HYNIX HY27UA081G1M_128MB_PG512", 0xad790000u, 1, 0x01200140u, 512, 8192, 0),
    row("HYNIX HY27U1G8F2B_128MB_PG2K", 0xadf1001du, 1, 0x02e00140u, 2048, 1024, 0),
    row("HYNIX HY27U2G8F2C_256MB_PG2K", 0xadda9095u, 1, 0x03e00150u, 2048, 2048, 0),
    row("SAMSUNG K9F1208_64MB_PG512", 0xec76a5c0u, 1, 0x01a00130u, 512, 4096, 0),
    row("SAMSUNG K9F1208X0C_64MB_PG512", 0xec765a3fu, 1, 0x01a00130u, 512, 4096, 0),
    row("SAMSUNG K9F1G08U0A_128MB_PG2K", 0xecf10000u, 1, 0x02e00140u, 2048, 1024, 0),
    row("SAMSUNG K9F1G08U0B_128MB_PG2K", 0xecf10095u, 1, 0x02e00140u, 2048, 1024, 0, &kT2k, &kGeo15),
    row("SAMSUNG K9F1G08U0D_128MB_PG2K", 0xecf10015u, 1, 0x02e00140u, 2048, 1024, 0),
    row("SAMSUNG K9F2808_16MB_PG512", 0xec730000u, 1, 0x00000110u, 512, 1024, 0),
    row("SAMSUNG K9F2G08_256MB_PG2K", 0xecda0000u, 1, 0x03e00150u, 2048, 2048, 0),
    row("SAMSUNG K9F5608_32MB_PG512", 0xec750000u, 1, 0x00000120u, 512, 2048, 0),
    row("SAMSUNG K9K4G08_512MB_PG2K", 0xecdcc115u, 1, 0x03e00160u, 2048, 4096, 0),
    row("SAMSUNG K9K8G08_1GB_PG2K", 0xecd35195u, 1, 0x03e00170u, 2048, 8192, 0, &kTBig),
    row("SAMSUNG K9NBG08_4GB_PG2K", 0xecd35195u, 4, 0x03e00170u, 2048, 8192, 0, &kTBig, &kGeo22),
    row("SAMSUNG K9W8G08_1GB_PG2K", 0xecdcc115u, 2, 0x03e00160u, 2048, 4096, 0),
    row("SAMSUNG K9WAG08_2GB_PG2K", 0xecd35195u, 2, 0x03e00170u, 2048, 8192, 0, &kTBig),
    row("STMicroelectronics ST01GW3A_128MB_PG512", 0x20790000u, 1, 0x01200140u, 512, 8192, 0),
    row("STMicroelectronics ST01GW3B_128MB_PG2K", 0x20f1001du, 1, 0x02e00140u, 2048, 1024, 0),
    row("STMicroelectronics ST02GW3B2C_256MB_PG2K", 0x20da0000u, 1, 0x03e00150u, 2048, 2048, 0),
    row("STMicroelectronics ST128W3A_16MB_PG512", 0x20730000u, 1, 0x00200110u, 512, 1024, 0),
    row("STMicroelectronics ST256W3A_32MB_PG512", 0x20750000u, 1, 0x00200120u, 512, 2048, 0),
    row("STMicroelectronics ST512W3A_64MB_PG512", 0x20760000u, 1, 0x01200130u, 512, 4096, 0),
    row("TOSHIBA TC58DVM72A_16MB_PG512", 0x98730000u, 1, 0x00200110u, 512, 1024, 0),
    row("TOSHIBA TC58DVM82A_32MB_PG512", 0x98750000u, 1, 0x00200120u, 512, 2048, 0),
    row("TOSHIBA TC58DVM92A_64MB_PG512", 0x98760000u, 1, 0x01200130u, 512, 4096, 0),
    row("TOSHIBA TC58NVG0S3C_128MB_PG2K", 0x98f19095u, 1, 0x02e00140u, 2048, 1024, 0),
    row("TOSHIBA TC58NVG0S3E_128MB_PG2K", 0x98d19015u, 1, 0x02e00140u, 2048, 1024, 0),
    row("Micron MT29F2G08", 0x2cda0000u, 1, 0x03000150u, 2048, 2048, 0),
    row("Micron MT29F8G08DAA_1GB_PG2K", 0x2cdc0000u, 2, 0x03e00160u, 2048, 4096, 0),
    row("NUMONYX NAND02GW3B2D_256MB_PG2K", 0x20da1095u, 1, 0x03e00150u, 2048, 2048, 0),
    row("Chipsip CT48248NS486G1_64MB_PG2K", 0xecf10000u, 1, 0x02e00140u, 2048, 1024, 1),
    row("Power_flash_asu1ga30ht_128MB_PG2K", 0x92f18095u, 1, 0x02e00140u, 2048, 1024, 1),
};

// Kept outside kRows, so that a walk over the table does not meet it and nand_detect can tell it
// by its address.
const nand_chip_desc_t kDefault =
    row("SAMSUNG K9F4G08_512MB_PG2K", 0xecdc1095u, 1, 0x03e00160u, 2048, 4096, 0, &kTDefault, &kGeoDefault);
}  // namespace

// Null for an index outside the table. nand_select_desc uses the result unchecked, so its loops
// must stay below kNandChipRows.
const nand_chip_desc_t* nand_chip_row(int r) { return r >= 0 && r < kNandChipRows ? &kRows[r] : nullptr; }
const nand_chip_desc_t& nand_default_desc() { return kDefault; }

}  // namespace boot
