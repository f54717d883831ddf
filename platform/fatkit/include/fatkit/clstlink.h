// Cluster link of an open file: a table the caller owns in which the kit
// notes the cluster at every `interval + 1`-th position of the file's chain
// as it walks it, so that seeks in a long file start near their target.
#pragma once

#include <cstdint>

typedef struct pf_clstlink {
  std::uintptr_t buffer;   // address of entries x 4 bytes, 4-byte aligned
  std::uint32_t entries;
  std::uint16_t interval;
} pf_clstlink_t;

// kit_file is the kit's pf_file_t. mode 1 hands the table to the kit, mode 0
// takes it back; the kit lets go of it at the file's close too, so the owner
// may free it after either. Sends a request to the server (task context):
// 0, or -1 with the caller's error number set.
int pf_fsetclstlink(void* kit_file, int mode, pf_clstlink_t* link);
