// Firmware partitions on the boot device: the partition table's storage back
// end and the NAND image writer.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

typedef void (*fwprog_progress_cb)(INT percent, void* arg);

// Writes an image into the first good blocks of a NAND block range, erasing
// each block first and checking every page read back; a failing block is
// marked bad and the image starts again in the next one. 0, -6 (not all
// written, or a mark failed), -11 (no memory).
INT fwprog_write_nand_image(const void* image, UW length, UW first, UW count, fwprog_progress_cb cb, void* arg);
// Prints the kind of a bad block by its marker check answer.
void fwprog_report_bad_block(UW block, INT kind);

// The partition table on the boot device (get_ptb / set_ptb of sys/ptb.h).
int ptb_read_table(std::uint8_t* table);
int ptb_write_table(std::uint8_t* table);
// Installs both as the system's partition-table back end.
void ptb_register(void);
