// Preferences for the camera runs: a harness boot of this firmware on the
// NAND image sets the fields, saves the record into the NAND's object store
// and writes the image back, so that `camera --nand` boots with them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "app/pref.h"
#include "board/nand.h"
#include "fw_harness.h"

namespace camtest {

inline void save_prefs(const std::string& nand_path, std::initializer_list<std::pair<pref_field, W>> fields) {
  auto chip = std::make_shared<board::NandChip>();
  std::string error;
  ASSERT_TRUE(chip->attach_file(nand_path, &error)) << error;
  fwh::Options o;
  o.bootopt = "app=disable";
  o.nand = chip;
  const fwh::Run r = fwh::boot(
      [&] {
        ASSERT_EQ(pref_load(), 0);
        for (const auto& [f, v] : fields) pref_set(f, v);
        ASSERT_EQ(pref_save(), 0);
      },
      o);
  ASSERT_TRUE(r.body_finished) << r.detail;
  chip->flush();
}

}  // namespace camtest
