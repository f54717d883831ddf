// The raw partition of the index store: the sector-media partitions when a
// card holds the firmware layout, else partition 2 of the NAND translation
// layer, which this firmware does not carry yet (its table fails).
#include "mw/deps.h"
#include "mw/pending.h"
#include "seams.h"
#include "storage/sdsm.h"

namespace {

int no_is_init(int) { return 0; }
int no_init(int part, UW arg) { return mw_pending_answer("nftl_raw", 1, part, static_cast<VP_INT>(arg), -1); }
UW no_sectors(int) { return 0; }
int no_read(int, void*, UW, UW) { return -1; }
int no_write(int, const void*, UW, UW) { return -1; }
int no_erase(int, UW) { return -1; }
const media_part_ops_t kNoNand{no_is_init, no_init, no_sectors, no_read, no_write, no_erase};
const media_part_ops_t* g_raw = nullptr;

}  // namespace

int smp_in_use(void) {
  const sm_layout_t* l = sm_layout_get();
  return l != nullptr && l->initialised ? 1 : 0;
}
const media_part_ops_t* smp_get_part_ops(void) { return &sm_part_ops; }
const media_part_ops_t* nftl_get_part_ops(void) { return g_raw ? g_raw : &kNoNand; }
void nftl_pending_set_raw(const media_part_ops_t* ops) { g_raw = ops; }
