// The object store: up to five small objects per instance that survive power
// cycles, in a storage partition of their own (instance 0 "nvd-pref",
// instance 1 "nvd-calib"), and its task-safe entry points.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

struct ff_file;

#define NVD_INSTANCES 2
#define NVD_OBJECTS 5

// Results (negative).
#define NVD_ER_READ (-21)
#define NVD_ER_WRITE (-22)
#define NVD_ER_META_WRITE (-23)
#define NVD_ER_NOMEM (-24)
#define NVD_ER_FULL (-25)
#define NVD_ER_META_INVALID (-27)
#define NVD_ER_INSTANCE (-28)
#define NVD_ER_PART_INIT (-29)
#define NVD_ER_META_SIZE (-30)
#define NVD_ER_ID (-31)
#define NVD_ER_SIZE (-32)
#define NVD_ER_POOL (-33)
#define NVD_ER_NODE (-34)
#define NVD_ER_CRC (-60)
#define NVD_ER_ERASE (-100)

#define NVD_MAGIC 0x3044564eu  // "NVD0"; + instance << 24
#define NVD_META_HEADER 108u
#define NVD_CHAIN_FREE 0u
#define NVD_CHAIN_META 0xfffffffeu
#define NVD_CHAIN_END 0xfffffff8u

// One object as stored in the meta-data (16 bytes on the medium).
typedef struct nvd_obj_rec {
  UW size;  // 0: no object
  UW first;
  UW count;
  UW crc;
} nvd_obj_rec_t;

// nvd_api_get_info's 96-byte summary.
typedef struct nvd_info {
  UW meta_sectors;
  UW objects;
  UW used;
  UW free_sectors;
  nvd_obj_rec_t obj[NVD_OBJECTS];
} nvd_info_t;
static_assert(sizeof(nvd_info_t) == 96, "summary record is 96 bytes");

// Locks, created by the storage start at every boot (which also brings the
// instance back to uninited).
INT nvd_init_lock(INT instance);
INT nvd_deinit_lock(INT instance);

INT nvd_api_init(INT instance);
INT nvd_api_release(INT instance);
// Reads the object into buf, which must hold nvd_api_get_size bytes.
INT nvd_api_load(INT instance, INT id, void* buf);
INT nvd_api_save(INT instance, INT id, const void* buf, UW size);
INT nvd_api_erase(INT instance, INT id);
INT nvd_api_get_size(INT instance, INT id);
INT nvd_api_load_to_file(INT instance, INT id, struct ff_file* file);
INT nvd_api_reset(INT instance);
void nvd_api_get_info(INT instance, nvd_info_t* info);
