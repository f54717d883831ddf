// The raw partition of the index store: the sector-media partitions when a
// card holds the firmware layout, else partition 2 of the NAND translation
// layer through its locked partition API. Tests may stand another in.
#include "mw/deps.h"
#include "mw/pending.h"
#include "seams.h"
#include "storage/nand.h"
#include "storage/sdsm.h"

namespace {

int nftl_is_init(int part) { return nftl_api_is_init(part); }
int nftl_init(int part, UW arg) { return nftl_api_init(part, static_cast<INT>(arg)); }
UW nftl_sectors(int part) { return nftl_api_get_sectors(part); }
int nftl_read(int part, void* buf, UW first, UW count) { return nftl_api_read(part, buf, first, count); }
int nftl_write(int part, const void* buf, UW first, UW count) { return nftl_api_write(part, buf, first, count); }
int nftl_erase(int part, UW mode) { return nftl_api_erase_partition(part, static_cast<INT>(mode)); }
const media_part_ops_t kNftl{nftl_is_init, nftl_init, nftl_sectors, nftl_read, nftl_write, nftl_erase};
const media_part_ops_t* g_raw = nullptr;

}  // namespace

int smp_in_use(void) {
  const sm_layout_t* l = sm_layout_get();
  return l != nullptr && l->initialised ? 1 : 0;
}
const media_part_ops_t* smp_get_part_ops(void) { return &sm_part_ops; }
const media_part_ops_t* nftl_get_part_ops(void) { return g_raw ? g_raw : &kNftl; }
void nftl_pending_set_raw(const media_part_ops_t* ops) { g_raw = ops; }
