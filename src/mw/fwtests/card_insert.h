// Firmware tests on the card path: putting a card image into the board's SD
// slot and waiting for drive D.
#pragma once

#include <string>

namespace fwcard {

// In the body: the card goes in and drive D is ready; the body's own paths
// are UTF-16 as every middleware task's. False when it never became ready.
bool insert_card(const std::string& img);

}  // namespace fwcard
