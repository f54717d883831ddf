#include "card_insert.h"

#include <gtest/gtest.h>

#include "app/sys_status.h"
#include "board/board.h"
#include "fw_harness.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"

namespace fwcard {

namespace {

volatile bool g_card_ready = false;
void card_event(INT slot, INT event) {
  if (slot == 3 && event == 1) g_card_ready = true;
}

}  // namespace

bool insert_card(const std::string& img) {
  g_card_ready = false;
  ff_set_own_task_mode(1);
  if (scardmgr_register_callback(card_event) != 0) return false;
  std::string err;
  if (!fwh::board().cards().load(img, board::CardKind::Sdhc, &err)) {
    ADD_FAILURE() << err;
    return false;
  }
  for (int waited = 0; waited < 20000 && !g_card_ready; waited += 10) dly_tsk(10);
  // The camera's own insertion sequence (its write test among it) runs in its
  // task after the mount: let it finish before the test uses or leaves the card.
  for (int waited = 0; g_card_ready && waited < 3000 && (sys_status.card_act == 0 || sys_status.card_act == 0xff);
       waited += 10)
    dly_tsk(10);
  return g_card_ready;
}

std::shared_ptr<board::NandChip> chip_with_drive_g() {
  board::NandGeometry g;
  std::string err;
  EXPECT_TRUE(board::nand_chip_by_id("ecf10095", &g, &err)) << err;
  return std::make_shared<board::NandChip>(g);
}

bool nand_drive_ready(INT slot, const char16_t* probe) {
  for (int i = 0; i < 2400; ++i) {
    scardmgr_mount(slot);
    ff_file_t* f = ff_fopen(probe, u"w");
    if (f != nullptr) {
      ff_fclose(f);
      ff_remove(probe);
      return true;
    }
    dly_tsk(50);
  }
  return false;
}

}  // namespace fwcard
