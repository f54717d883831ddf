// Test support of the storage tests: a RAM card serving drive D to the FAT
// kit and slot 3 to the card manager (for runs without the SD stack) and the
// bare start of the storage services on it; card images in files and the
// host tools that check them come from the shared test support.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fatkit/prfile2.h"
#include "storage/scardmgr.h"
#include "test_support/card_image.h"
#include "test_support/pattern.h"

namespace stgtest {

std::uint32_t stg_get32(const std::uint8_t* p);

// A card in host memory. Drive D's block driver and slot 3's device.
struct RamCard {
  std::vector<std::uint8_t> image;
  bool present = true;
  bool write_protect = false;
  std::uint64_t writes = 0;        // sectors written through either path
  std::uint64_t raw_writes = 0;    // through the card manager device
  std::uint32_t bad_sector = ~0u;  // a read that covers this sector fails
  std::uint32_t sectors() const { return static_cast<std::uint32_t>(image.size() / 512); }
};

// The card the RAM driver serves (one at a time).
RamCard& ram_card();
// Drive record of the RAM driver (for the attach table).
pf_drive_rec* ram_drive_record();
// The slot-3 device of the RAM card.
scardmgr_dev_t* ram_device();
// Tells the kit the card changed (inserted / ejected).
void ram_media_changed();

// Inside a bare run: card manager, FAT kit with the RAM card as drive D and
// null drives elsewhere, file API, slot 3, drive D mounted.
void start_storage_on_ram_card();

// Host side.
using tsup::expect_fsck_clean;
using tsup::fat_image;
using tsup::make_volume;
using tsup::mtools;
using tsup::pattern;
using tsup::read_file;
using tsup::require_tool;
using tsup::run;
using tsup::temp_path;
using tsup::write_file;

}  // namespace stgtest
