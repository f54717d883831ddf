// Test support of the storage tests: a RAM card serving drive D to the FAT
// kit and slot 3 to the card manager (for runs without the SD stack), the
// bare start of the storage services on it, card images in files, and the
// host tools that check them (mtools, dosfstools, sfdisk).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fatkit/prfile2.h"
#include "storage/scardmgr.h"

namespace stgtest {

std::uint32_t stg_get32(const std::uint8_t* p);

// A card in host memory. Drive D's block driver and slot 3's device.
struct RamCard {
  std::vector<std::uint8_t> image;
  bool present = true;
  bool write_protect = false;
  std::uint64_t writes = 0;        // sectors written through either path
  std::uint64_t raw_writes = 0;    // through the card manager device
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
std::string temp_path(const std::string& name);
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::string& path);
// Runs a shell command; its standard output and error, and its exit status.
std::string run(const std::string& cmd, int* status = nullptr);
// Fails the calling test (never skips) when a tool is missing.
void require_tool(const char* tool);
// mkfs.fat image of the given size (MiB) and FAT width, optionally filled
// with files from a host directory by mcopy.
std::vector<std::uint8_t> make_volume(unsigned mib, int fat_bits, const std::string& fill_dir = "");

}  // namespace stgtest
