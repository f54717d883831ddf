// The object store's instance records and routines, below the locked API.
#pragma once

#include <array>

#include "stg_util.h"
#include "storage/media_part.h"
#include "storage/nvd.h"

namespace nvd {

// One sector of a list that a save, load or erase walks; the nodes come
// from the instance's fixed-size pool.
struct nvd_chain_node {
  nvd_chain_node* next;
  UW sector;
};

struct Store {
  UB inited = 0;
  INT id = 0;
  const char* name = "";
  // meta-data header, as on the medium
  UW magic = 0;
  UW reserved = 0;
  UW meta_size = 0;
  std::array<nvd_obj_rec_t, NVD_OBJECTS> obj{};
  UW meta_first = 0;
  UW meta_count = 0;
  UW free_count = 0;
  UW crc = 0;
  // medium
  INT part = 0;
  UW erase_arg = 0;
  UW sectors = 0;
  const media_part_ops_t* ops = nullptr;
  // From the pool "HEAP": the chain table, and the buffer of the node pool
  // (one node per sector).
  stg::PoolArray<UW> chain;
  stg::PoolArray<nvd_chain_node> node_buf;
  ID node_pool = 0;
  // the API's lock, kept when the record is cleared
  ID mtx = 0;
  UW mtx_used = 0;
};

Store& store(INT instance);
// Power-on state of an instance (lock included).
void boot_reset(INT instance);

INT init(Store& s);
INT deinit(Store& s);
INT save(Store& s, INT id, const void* buf, UW size);
INT load(Store& s, INT id, void* buf, UW size);
INT load_to_file(Store& s, INT id, UW size, struct ff_file* file);
INT erase(Store& s, INT id);
INT reset(Store& s);
INT get_size(Store& s, INT id);
INT get_info(Store& s, nvd_info_t* info);

}  // namespace nvd
