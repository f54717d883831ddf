// Cards: the insertion sequence that probes, test-writes and activates a
// card, removal, and the checks the applications make before recording.
// Slot s is drive 'A' + s; `card_act` holds slot + 1 of the active drive, 0
// for none and 0xff while an insertion is being decided.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/itron.h"

// Results of the insertion sequence.
enum : INT {
  APP_CARD_OK = 0,
  APP_CARD_NOT_FORMATTED = -2,
  APP_CARD_A_TOO_SMALL = -3,
  APP_CARD_GONE = -6,
  APP_CARD_NOT_READY = -7,
  APP_CARD_INITIALISING = -8,
  APP_CARD_INVALID = -9,
  APP_CARD_BAD_FORMAT = -10,
  APP_CARD_NOTHING_TO_DO = -12,
};

// Messages the sequence leaves pending, posted by app_card_send_pending_msgs.
constexpr UW APP_CARD_MSG_INSERT_DONE = 0xf0020003u;
constexpr UW APP_CARD_MSG_FW_FILE = 0x40050003u;
constexpr UW APP_CARD_MSG_SMALL_CLUSTER = 0x00010005u;

// `card_act` as a signed value: 0xff reads as -1.
INT app_card_act(void);

INT app_card_notify_insert(UW slot);
// 1 and a slot: starts "card_insert_handler"; 0: deletes it and posts the
// pending messages.
INT app_card_insert_task_ctl(UW start, UW slot = 0);
INT app_card_insert_task_exists(void);
// Power-on state: no card-insert task, no result, nothing pending.
void app_card_reset(void);
INT app_card_insert_process(UW slot);
INT app_card_remove_process(UW slot);
INT app_card_send_pending_msgs(void);
INT app_card_enc_check(UW mode);
INT app_card_slot_state(UW slot, UB** state, UB** deferred, UB* act);
INT app_card_pick_preferred(UB* act);
INT app_card_active_info(void);
INT app_card_check_nand_storage(void);
// Formats the active drive through the middleware (its end comes as
// 0x40060000 or 0x40060001); -1 while an application is busy or without
// an active drive. Drive A gets FAT16 with 32 KB clusters, a card the
// layout of app_card_format_options.
INT app_card_format_active(void);
// The asynchronous format of the drive of card slot `slot` ('A' + slot),
// with the options the start's cluster check wants; no busy check.
INT app_card_format_slot(UW slot);
// The format options that give a card of `sectors` x `sector_size` bytes
// the clusters the insertion's cluster check accepts: "" (the SD rules'
// layout) up to 16 MiB and below 4085 clusters of 16 KB, FAT16 with 16 KB
// clusters up to its cluster limit, then 32 KB, FAT32 with 32 KB clusters
// up to 2048 MiB and with 64 sectors above.
const char* app_card_format_options(std::uint64_t sectors, UW sector_size);
INT app_card_check_format(void);
// Reads the active card's write-protect switch again into `card_attr` (the
// switch may move while the card is in) and answers it: 0 when the card may
// be written or there is no active card.
UB app_card_write_protect(void);
INT app_card_check_cluster_size(UW slot, char letter);
INT app_card_first_present_query(void);
// The slot whose insertion waited for a busy application, -1 when none;
// running it clears its mark, runs the sequence and posts its messages.
INT app_card_deferred_slot(void);
INT app_card_run_deferred(UW slot);
// The FAT32 volume label of the card in slot 3 (11 bytes, not terminated),
// read from the boot sector of the partition the partition table names;
// out untouched for another file system. The read result, -1 for another
// slot or a card without a partition table.
INT app_card_read_volume_label(UW slot, UB* out);
// The storage task's second look at an inserted SD card (slot 3) set to
// 550 ms, as at start-up; 0.
INT app_card_set_stk_param(void);
// The result of the last sequence the task ran.
INT app_card_last_result(void);

// Test seam: the card-insert task counts as running while on (nothing starts
// it, nothing deletes it).
void app_card_test_pretend_task(int on);

// The firmware update file in the root of a card.
inline constexpr char APP_FW_FILE[] = "zozaz.bin";
// X:\zozaz.bin (not empty) noted as the pending firmware update, as the
// insertion sequence does; 0, or -1 without the file.
INT app_find_fw_file(char letter);

// "X:\rest" as a UTF-16 path.
std::array<char16_t, 64> app_drive_path(char letter, const char* rest);
