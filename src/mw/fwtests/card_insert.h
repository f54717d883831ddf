// Firmware tests on the card path: putting a card image into the board's SD
// slot and waiting for drive D; a NAND chip with drive G.
#pragma once

#include <memory>
#include <string>

#include "board/nand.h"
#include "kernel/itron.h"

namespace fwcard {

// In the body: the card goes in and drive D is ready; the body's own paths
// are UTF-16 as every middleware task's. False when it never became ready.
bool insert_card(const std::string& img);

// A blank NAND chip whose layout has the second NAND drive (G) as well.
std::shared_ptr<board::NandChip> chip_with_drive_g();
// In the body: the NAND drive of the slot takes files (a blank chip's first
// format of it done); probe is a file name on it, made and removed. False
// after two minutes without.
bool nand_drive_ready(INT slot, const char16_t* probe);

}  // namespace fwcard
