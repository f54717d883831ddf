// Firmware partitions on the boot device: the partition table's storage back
// end and the NAND image writer.
#pragma once

#include <cstdint>

#include "flash_layout.h"
#include "kernel/itron.h"

struct ff_file;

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

// ------------------------------------------------------------------ firmware file

// Texts of the programming results 0 to -11, indexed by minus the code.
extern const char* const fwprog_result_msg[12];

// Programs the firmware file open at its start: the header is checked whole
// (-9 unreadable, -15 offsets, -16 magic or firmware partitions that do not
// fit the card, minus the number of bad ranges, -18 a NAND layout whose
// sizes or reserve sets leave a partition that does not fit or cannot
// start) before the layout of the boot device is replaced and anything is
// written. Then each present image is programmed
// and a report printed; the result is the first failing partition's code,
// 0 when all succeed.
INT program_firmware_file(struct ff_file* f, UW file_size, fwprog_progress_cb cb, void* arg);
// Checks and programs one image (partition header at begin, size bytes in
// all) and records it in the partition table; a result code 0 to -11.
INT fwfile_program_partition(INT id, struct ff_file* f, UW begin, UW size, fwprog_progress_cb cb, void* arg);
// The range of a firmware partition on the boot device ({0, 0} for ptb,
// ids above 8 and without a boot device).
void fwprog_locate_partition(INT id, UW* first, UW* count);
// Erases a firmware partition and empties its table entry; 0 or -1.
INT fwprog_erase_partition(INT id);
void fwprog_dump_header(UW length, const part_header_t& h);

// The media layout a firmware file's header gives the NAND in use behind
// firmware partitions that end at first_free: its media sizes and reserve
// sets through the layout rule. 0, or -18 after "Wrong NAND partition
// configuration in firmfl" when a partition does not fit in its space,
// leaves a zone no logical block beside its reserve, or has more zones than
// the translation layer keeps (out holds the rows computed all the same).
INT fwfile_media_layout(const fwfile_header_t& hd, UW first_free, nand_media_layout_t* out);

// ------------------------------------------------------------------ SD boot parameters

constexpr UW kSdbootMagic = 0x90abc314u;
// Fills a zeroed 512-byte block for loading bld (2), pba (3) or pri (4) from
// the card; -1 for other kinds.
INT sdboot_build_params(INT kind, UB* block);
// Writes "vltprom.cfg" with the default settings on the current drive: the
// byte count of the last line, -1 when it cannot be created, -2 .. -15 for
// the line whose write failed.
INT mkboot(void);
// Reads the keys of a configuration text into a block; the magic last.
INT sdboot_parse_config(const char* text, UB* block);

// ------------------------------------------------------------------ firmware update

// Backs the objects up to the file's drive, programs the file and rebuilds
// the media partitions whose layout changed. 0, or a negative code.
INT fw_update_from_file(const char* path, fwprog_progress_cb cb, void* arg);
// The single steps, with the same messages: program only; back up only;
// restore only (the descriptor from the backup files, which stay).
INT fw_update_program_only(const char* path, fwprog_progress_cb cb, void* arg);
INT fw_update_backup_only(const char* path);
INT fw_update_restore_only(const char* path);
// Before firmware partitions ending at fw_end are written: stops every media
// partition whose blocks they take (its tables saved while the blocks are
// still its own; pref and calib release their object-store instance first)
// and leaves it without a geometry, so that neither its stop nor a later
// start can write into the new images. The post-process installs the new
// layout.
void fwupd_yield_media(UW fw_end);

// The object store as the update uses it: the object-store API unless a
// test installs another (null: back to the API). info is the 96-byte
// summary: meta sectors, object count, objects in use, free sectors, then
// five 16-byte object records, stored size first.
typedef struct fwupd_store_ops {
  INT (*init)(INT instance);
  INT (*release)(INT instance);
  INT (*load)(INT instance, INT id, void* buf);
  INT (*save)(INT instance, INT id, const void* buf, UW size);
  void (*get_info)(INT instance, UB* info);
} fwupd_store_ops_t;
void fwupd_set_store(const fwupd_store_ops_t* ops);
