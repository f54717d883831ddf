// Test support of the NAND tests: a chip of the chip table by its ID and the
// options of a run with it fitted.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/nand.h"
#include "fw_harness.h"

namespace nandtest {

inline std::shared_ptr<board::NandChip> chip(const char* id = "ecdc1095") {
  board::NandGeometry g;
  std::string err;
  EXPECT_TRUE(board::nand_chip_by_id(id, &g, &err)) << err;
  return std::make_shared<board::NandChip>(g);
}

// A run with the chip and, when given, a card image in the slot.
inline fwh::Options with(std::shared_ptr<board::NandChip> c, const std::string& card = "",
                         sim::Time until = 300 * sim::kSec) {
  fwh::Options o;
  o.bootopt = "iav=disable";
  o.until = until;
  o.nand = std::move(c);
  o.card = card;
  return o;
}

}  // namespace nandtest
