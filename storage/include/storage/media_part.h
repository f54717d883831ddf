// Media partition ids and the operation table of a storage partition, shared
// by the NAND translation-layer partitions and the sector-media partitions.
#pragma once

#include "kernel/itron.h"

// media_partition_id and the shared flash formats.
#include "flash_layout.h"

typedef struct media_part_ops {
  int (*is_init)(int part);
  int (*init)(int part, UW arg);
  UW (*get_sectors)(int part);
  int (*read)(int part, void* buf, UW first, UW count);
  int (*write)(int part, const void* buf, UW first, UW count);
  int (*erase)(int part, UW arg);
} media_part_ops_t;
