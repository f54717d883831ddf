// Mass storage: the LUN table the SCSI command set serves, over a table of
// storage operations called with drive numbers.
#pragma once

#include <cstdint>

#include "storage/scardmgr.h"

constexpr int MSC_DRIVES = 14;

// Storage operations: read and write answer 0 on success; get-information
// fills the card manager's status record; ready answers 1 when the host
// may use the medium.
struct msc_storage_ops_t {
  int (*read)(int drive, std::uint8_t* buf, std::uint32_t sector, std::uint32_t count);
  int (*write)(int drive, const std::uint8_t* buf, std::uint32_t sector, std::uint32_t count);
  int (*get_info)(int drive, scardmgr_status_t* st);
  int (*ready)(int drive);
  int (*lock)(int drive);
  int (*unlock)(int drive);
};

// Status bits of a unit.
constexpr std::uint32_t MSC_ST_PRESENT = 1u << 0;
constexpr std::uint32_t MSC_ST_KEPT = 1u << 1;  // cleared when the medium goes away
constexpr std::uint32_t MSC_ST_WP = 1u << 2;
constexpr std::uint32_t MSC_ST_CHANGED = 1u << 3;
constexpr std::uint32_t MSC_ST_EJECTED = 1u << 4;
// Busy bits: any command, READ(10), WRITE(10), VERIFY(10).
constexpr std::uint32_t MSC_BUSY_ANY = 1u << 31;

struct msc_lun_rec_t {
  char name[64];
  char letter;
  std::uint8_t lun;
  const char* vendor;
  const char* product;
  const char* revision;
  const char* vendor_specific;
  std::uint32_t busy;
  std::uint64_t access_ms;  // system time of the last READ(10) or WRITE(10)
  std::uint8_t cdrom;
  std::uint8_t removable;
  std::uint8_t write_protect;
  std::uint32_t capacity;    // sectors
  std::uint32_t block_size;
  std::uint32_t media_type;
  std::uint32_t status;
};

int usb_msc_media_ready(void);
void msc_lun_reset(const msc_storage_ops_t* ops);
int msc_lun_add(int drive);
void msc_lun_remove_last(void);
int msc_lun_set_name(int drive, char letter, const char* name);
int msc_lun_set_inquiry(int drive, const char* vendor, const char* product, const char* revision,
                        const char* vendor_specific);
int msc_lun_set_attributes(int drive, int removable, int write_protect);
int msc_lun_set_cdrom(int drive, int v);
int msc_lun_set_write_protect(int drive, int v);
int msc_lun_get_busy(int drive, std::uint32_t* out);
int msc_lun_get_access_time(int drive, std::uint64_t* out);
int usb_msc_lun_count(void);
// The unit's record (indexed by LUN), or null.
msc_lun_rec_t* usb_msc_lun_record(int lun);
std::uint32_t usb_msc_lun_status(int lun);
int usb_msc_lun_refresh_all(void);
int usb_msc_lun_info(int lun, std::uint32_t* capacity, std::uint16_t* block_size, std::uint32_t* media_type);
int msc_lun_read(int lun, std::uint8_t* buf, std::uint32_t sector, std::uint32_t count);
int msc_lun_write(int lun, const std::uint8_t* buf, std::uint32_t sector, std::uint32_t count);
int msc_lun_lock(int lun);
int msc_lun_unlock(int lun);
int msc_lun_set_busy(int lun, int opcode);
int msc_lun_clear_busy(int lun, int opcode);
int msc_lun_clear_status(int lun, std::uint32_t bits);
int msc_lun_mark_ejected(int lun);
int msc_lun_medium_gone(int drive);

// ------------------------------------------------------------ drive glue
// Mass-storage drives 0-13, each bound to a card-manager slot (drive n to
// slot n, drive 13 to slot 25), with attributes, INQUIRY strings and who
// owns the medium; the mount list the class start turns into units.
constexpr std::uint32_t MSC_DRV_PRESENT = 1u << 0;
constexpr std::uint32_t MSC_DRV_LOCAL = 1u << 1;  // the camera owns the medium
constexpr std::uint32_t MSC_ATTR_CDROM = 1u << 0;
constexpr std::uint32_t MSC_ATTR_REMOVABLE = 1u << 1;
constexpr std::uint32_t MSC_ATTR_WP = 1u << 2;

struct msc_drive_t {
  std::uint32_t drive;
  std::uint32_t slot;
  std::uint32_t state;
  std::uint32_t attributes;
};
struct msc_drive_info_t {
  char* vendor;
  char* product;
  char* revision;
  char* vendor_specific;
};

// The LUN side of the class start and end: units built from the mount list
// (the drives' slots leave the camera's file system), and given back.
int msc_class_init(void);
int msc_class_finalize(void);
int msc_mount(int drive);
int msc_unmount(int drive);
int msc_clear_mount_list(void);
int msc_is_mounted(int drive);
int msc_set_drive_cdrom(int drive, int on);
int msc_set_drive_removable(int drive, int on);
int msc_set_drive_wp(int drive, int on);
int msc_set_drive_local_access(int drive, int on);
std::uint32_t msc_get_drive_busy(int drive);
int msc_get_drive_access_time(std::uint64_t* out, int drive);
int msc_set_drive_inquiry(int drive, const char* vendor, const char* product, const char* revision,
                          const char* vendor_specific);
int msc_get_drive_inquiry(int drive, msc_drive_info_t** out);
msc_drive_info_t* msc_get_inquiry_table(void);
int msc_mount_drives(const std::uint8_t* list, int count);
const msc_drive_t* msc_get_drive(int drive);
// The storage operations the class start installs.
const msc_storage_ops_t* msc_storage_ops(void);
// The card manager's event callback.
void msc_on_card_event(INT slot, INT event);
// Built-in strings of the drives' INQUIRY data.
int msc_is_builtin_string(const char* s);
// Test hook: the drive records and mount table as at power-on.
void msc_drive_reset(void);
// At boot: the drives, attributes and mount list as at power-on.
void msc_drive_power_on(void);
