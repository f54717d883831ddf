// Media partition ids and the operation table of a storage partition, shared
// by the NAND translation-layer partitions and the sector-media partitions.
#pragma once

#include "kernel/itron.h"

// media_partition_id
#define MP_BST 0
#define MP_PTB 1
#define MP_BLD 2
#define MP_PBA 3
#define MP_PRI 4
#define MP_BAK 5
#define MP_RMD 6
#define MP_ROM 7
#define MP_DSP 8
#define MP_RAW 9
#define MP_STG 10
#define MP_PRF 11
#define MP_CAL 12
#define MP_STG2 13
#define MP_COUNT 14

typedef struct media_part_ops {
  int (*is_init)(int part);
  int (*init)(int part, UW arg);
  UW (*get_sectors)(int part);
  int (*read)(int part, void* buf, UW first, UW count);
  int (*write)(int part, const void* buf, UW first, UW count);
  int (*erase)(int part, UW arg);
} media_part_ops_t;
