// Stand-ins for the partition-table calls of sys/pending_hw.h until the
// partition-table code lands: they fail as on a board without a boot device.
#include "sys/pending_hw.h"

int get_ptb(std::uint8_t*) { return -1; }
int set_ptb(std::uint8_t*) { return -8; }
