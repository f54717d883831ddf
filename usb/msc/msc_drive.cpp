// Drive glue: the camera's storage drives as mass-storage drives, the mount
// list applied at class start, ownership of the medium between the camera
// and the host, and the storage operations over the card manager.
#include <array>

#include "kernel/itron.h"
#include "sys/printk.h"
#include "usb/desc.h"
#include "usb/msc.h"
#include "usb/msc_bot.h"

namespace {

// Keeps one record, g, with the drive table, the list of drives to mount and a semaphore, and
// serves the LUN table's storage calls from it. The list is edited first; msc_class_init locks it,
// mounts its entries as units and starts the USB side, and msc_class_finalize gives the media back
// to the camera and unlocks the list. Host reads and writes arrive through kOps, which refuses a
// drive unless a medium is present and the camera has not claimed it. Card events and
// msc_set_drive_local_access update those two state bits.
char kVendor[] = "VLTA";
char kProduct[] = "Storage";
char kRevision[] = "v1.0";
char kEmpty[] = "";

constexpr int kSlotOfLast = 25;  // drive 13: drive letter Z

std::array<msc_drive_t, MSC_DRIVES> defaults() {
  std::array<msc_drive_t, MSC_DRIVES> d{};
  for (std::uint32_t n = 0; n < MSC_DRIVES; ++n)
    d[n] = {n, n == MSC_DRIVES - 1 ? static_cast<std::uint32_t>(kSlotOfLast) : n, 0, MSC_ATTR_REMOVABLE};
  return d;
}
std::array<msc_drive_info_t, MSC_DRIVES> default_info() {
  std::array<msc_drive_info_t, MSC_DRIVES> d{};
  for (auto& i : d) i = {kVendor, kProduct, kRevision, kEmpty};
  return d;
}

struct MountTable {
  std::uint8_t locked = 0;
  std::uint8_t count = 0;
  std::uint32_t initialised = 0;
  std::array<std::uint8_t, MSC_DRIVES> drive{};
};

struct Glue {
  std::array<msc_drive_t, MSC_DRIVES> drives = defaults();
  std::array<msc_drive_info_t, MSC_DRIVES> info = default_info();
  MountTable table;
  std::uint8_t default_mount = 1;
  std::array<std::uint8_t, MSC_DRIVES> default_drives{0, 0, 1, 1};
  ID sem = E_NOID;
};
Glue g;

bool valid(int drive) { return drive >= 0 && drive < MSC_DRIVES; }
msc_drive_t& drv(int drive) { return g.drives[static_cast<std::size_t>(drive)]; }
INT slot_of(int drive) { return static_cast<INT>(drv(drive).slot); }
// Both bits are masked and compared with MSC_DRV_PRESENT alone: a medium with MSC_DRV_LOCAL clear
// passes, while LOCAL set or PRESENT clear fails.
bool host_may_use(int drive) { return (drv(drive).state & (MSC_DRV_PRESENT | MSC_DRV_LOCAL)) == MSC_DRV_PRESENT; }

bool medium_in(INT slot) {
  scardmgr_status_t st{};
  return scardmgr_get_status(slot, &st) == 0 && st.present == 1;
}

int op_read(int drive, std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
  if (!valid(drive) || !host_may_use(drive)) return -1;
  return scardmgr_read_sectors(slot_of(drive), buf, sector, count) == 0 ? 0 : -1;
}
int op_write(int drive, const std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
  if (!valid(drive) || !host_may_use(drive)) return -1;
  return scardmgr_write_sectors(slot_of(drive), buf, sector, count) == 0 ? 0 : -1;
}
int op_info(int drive, scardmgr_status_t* st) {
  *st = scardmgr_status_t{};
  if (!valid(drive) || !host_may_use(drive)) return -1;
  return scardmgr_get_status(slot_of(drive), st) == 0 ? 0 : -1;
}
int op_ready(int drive) { return valid(drive) && host_may_use(drive) ? 1 : 0; }
// The drive number is ignored: one semaphore covers the whole glue, and msc_set_drive_local_access
// takes the same one.
int op_lock(int) { return g.sem > 0 && wai_sem(g.sem) == E_OK ? 0 : -1; }
int op_unlock(int) { return g.sem > 0 && sig_sem(g.sem) == E_OK ? 0 : -1; }
const msc_storage_ops_t kOps{op_read, op_write, op_info, op_ready, op_lock, op_unlock};

int list_drive(int drive) {
  if (g.table.locked != 0) {
    printk("[msc] mount table is locked...");
    return -1;
  }
  if (g.table.count >= MSC_DRIVES) {
    printk("[msc] mount table is full...");
    return -1;
  }
  if (!valid(drive) || scardmgr_get_slot_dev(slot_of(drive)) == nullptr) {
    printk("[msc] drive %d is not valid...", drive);
    return -1;
  }
  if (msc_is_mounted(drive)) {
    printk("[msc] drive %d has mounted...", drive);
    return -1;
  }
  // List order becomes unit order: listing drive 5 and then drive 2 makes them units 0 and 1 if
  // both mount.
  g.table.drive[g.table.count++] = static_cast<std::uint8_t>(drive);
  return 0;
}

// One listed drive becomes the next unit; its slot leaves the camera's
// file system so that the host alone writes the medium.
void mount_as_lun(int drive) {
  scardmgr_slot_info_t si{};
  if (!valid(drive) || scardmgr_get_slot_info(slot_of(drive), &si) != 0) {
    printk("[msc] fail to mount %d...", drive);
    return;
  }
  scardmgr_unmount(slot_of(drive));
  const msc_drive_info_t& i = g.info[static_cast<std::size_t>(drive)];
  const std::uint32_t a = drv(drive).attributes;
  msc_lun_set_name(drive, si.letter, si.name);
  msc_lun_set_inquiry(drive, i.vendor, i.product, i.revision, i.vendor_specific);
  msc_lun_set_attributes(drive, (a & MSC_ATTR_REMOVABLE) != 0, (a & MSC_ATTR_WP) != 0);
  msc_lun_set_cdrom(drive, (a & MSC_ATTR_CDROM) != 0);
  // Has to follow the setters: msc_lun_add reads the record's removable and write-protect marks.
  msc_lun_add(drive);
}

// Changes the drive's own entry; a unit already mounted keeps its marks until mount_as_lun copies
// them again.
int set_attribute(int drive, std::uint32_t bit, int on) {
  if (!valid(drive)) return -1;
  if (on) drv(drive).attributes |= bit;
  else drv(drive).attributes &= ~bit;
  return 0;
}

char* copy_of(const char* s) { return usb_strdup(s); }

}  // namespace

const msc_storage_ops_t* msc_storage_ops(void) { return &kOps; }
const msc_drive_t* msc_get_drive(int drive) { return valid(drive) ? &drv(drive) : nullptr; }

// Compares addresses, not text: a copy that reads the same as kProduct gives 0, the array itself
// gives 1.
int msc_is_builtin_string(const char* s) {
  return s == kVendor || s == kProduct || s == kRevision || s == kEmpty ? 1 : 0;
}

int msc_class_init(void) {
  // Runs once until msc_class_finalize clears the mark. The presence bits are read from the slots
  // here, and from the registration on card events keep them up to date.
  if (g.table.initialised == 0) {
    const T_CSEM cs{TA_TPRI, 1, 1};
    const ER_ID sem = acre_sem(&cs);
    g.sem = sem > 0 ? sem : E_NOID;
    for (int d = 0; d < MSC_DRIVES; ++d) {
      drv(d).state = 0;
      if (medium_in(slot_of(d))) drv(d).state |= MSC_DRV_PRESENT;
    }
    scardmgr_register_callback(msc_on_card_event);
    g.table.initialised = 1;
  }
  msc_lun_reset(&kOps);
  if (g.default_mount != 0) {
    // The defaults are listed on the first start alone: entries 2 and 3 of default_drives are set,
    // so those drives follow any that msc_mount listed earlier. This has to precede the lock,
    // which makes list_drive refuse.
    for (int d = 0; d < MSC_DRIVES; ++d)
      if (g.default_drives[static_cast<std::size_t>(d)] != 0) list_drive(d);
    g.default_mount = 0;
  }
  g.table.locked = 1;
  for (int k = 0; k < g.table.count; ++k) mount_as_lun(g.table.drive[static_cast<std::size_t>(k)]);
  if (usb_msc_class_start() != 0) printk("[msc] the USB stack did not start");
  return 0;
}

int msc_class_finalize(void) {
  // A listed drive may have failed to mount, so there can be more entries than units;
  // msc_lun_remove_last does nothing at zero. The list itself is kept, so the next msc_class_init
  // starts from the same drives.
  for (int k = 0; k < g.table.count; ++k) {
    msc_lun_remove_last();
    const INT slot = slot_of(g.table.drive[static_cast<std::size_t>(k)]);
    if (medium_in(slot)) scardmgr_mount(slot);
  }
  g.table.locked = 0;
  if (g.table.initialised != 0) {
    scardmgr_unregister_callback(msc_on_card_event);
    if (g.sem > 0) del_sem(g.sem);
    g.sem = E_NOID;
    g.table.initialised = 0;
  }
  return 0;
}

int msc_mount(int drive) { return list_drive(drive); }

int msc_unmount(int drive) {
  if (g.table.locked != 0) {
    printk("[msc] mount table is locked...");
    return -1;
  }
  for (int k = 0; k < g.table.count; ++k)
    if (g.table.drive[static_cast<std::size_t>(k)] == drive) {
      // Closes the gap and keeps the order: removing 3 from 2, 3, 5 moves 5 into place 1 and
      // leaves a count of 2.
      for (int j = k + 1; j < g.table.count; ++j)
        g.table.drive[static_cast<std::size_t>(j - 1)] = g.table.drive[static_cast<std::size_t>(j)];
      --g.table.count;
      return 0;
    }
  printk("[msc] drive %d is not mounted...", drive);
  return -1;
}

int msc_clear_mount_list(void) {
  if (g.table.locked != 0) {
    printk("[msc] mount table is locked...");
    return -1;
  }
  g.table.count = 0;
  // Without this, a first msc_class_init would put the default drives into the emptied list.
  g.default_mount = 0;
  return 0;
}

// Answers from the mount list, so a listed drive counts as mounted even before msc_class_init has
// made it a unit.
int msc_is_mounted(int drive) {
  for (int k = 0; k < g.table.count; ++k)
    if (g.table.drive[static_cast<std::size_t>(k)] == drive) return 1;
  return 0;
}

int msc_set_drive_cdrom(int drive, int on) { return set_attribute(drive, MSC_ATTR_CDROM, on); }
int msc_set_drive_removable(int drive, int on) { return set_attribute(drive, MSC_ATTR_REMOVABLE, on); }
int msc_set_drive_wp(int drive, int on) { return set_attribute(drive, MSC_ATTR_WP, on); }

int msc_set_drive_local_access(int drive, int on) {
  if (!valid(drive)) return -1;
  // Waits for the command in progress: ownership never splits one.
  if (g.sem > 0) wai_sem(g.sem);
  msc_drive_t& d = drv(drive);
  // The file system is mounted or unmounted at once when a medium is in. With an empty slot only
  // the bit changes, and msc_on_card_event reads it when a card arrives.
  if (on) {
    d.state |= MSC_DRV_LOCAL;
    if ((d.state & MSC_DRV_PRESENT) != 0) scardmgr_mount(slot_of(drive));
  } else {
    d.state &= ~MSC_DRV_LOCAL;
    if ((d.state & MSC_DRV_PRESENT) != 0) scardmgr_unmount(slot_of(drive));
  }
  if (g.sem > 0) sig_sem(g.sem);
  return 0;
}

std::uint32_t msc_get_drive_busy(int drive) {
  std::uint32_t busy = 0;
  if (!valid(drive) || msc_lun_get_busy(drive, &busy) != 0) return 0;
  return busy;
}

int msc_get_drive_access_time(std::uint64_t* out, int drive) {
  std::uint64_t t = 0;
  if (valid(drive)) msc_lun_get_access_time(drive, &t);
  if (out != nullptr) *out = t;
  return 0;
}

int msc_set_drive_inquiry(int drive, const char* vendor, const char* product, const char* revision,
                          const char* vendor_specific) {
  if (!valid(drive)) return -1;
  msc_drive_info_t& i = g.info[static_cast<std::size_t>(drive)];
  // Copies first: the caller may hand back the drive's own strings.
  msc_drive_info_t next{copy_of(vendor), copy_of(product), copy_of(revision), copy_of(vendor_specific)};
  usb_string_release(i.vendor);
  usb_string_release(i.product);
  usb_string_release(i.revision);
  usb_string_release(i.vendor_specific);
  i = next;
  return 0;
}

// Hands out the live table entry, not a copy: msc_set_drive_inquiry replaces and releases the
// strings behind it.
int msc_get_drive_inquiry(int drive, msc_drive_info_t** out) {
  if (!valid(drive) || out == nullptr) return -1;
  *out = &g.info[static_cast<std::size_t>(drive)];
  return 0;
}

msc_drive_info_t* msc_get_inquiry_table(void) { return g.info.data(); }

// Rebuilds the LUN table straight from the caller's list, past g.table and its lock, so
// msc_is_mounted does not reflect the result. A null list leaves no units.
int msc_mount_drives(const std::uint8_t* list, int count) {
  msc_lun_reset(&kOps);
  for (int k = 0; list != nullptr && k < count; ++k) {
    if (!valid(list[k])) {
      printk("[msc] drive %d is not valid...", list[k]);
      continue;
    }
    mount_as_lun(list[k]);
  }
  return 0;
}

void msc_on_card_event(INT slot, INT event) {
  for (int d = 0; d < MSC_DRIVES; ++d) {
    if (slot_of(d) != slot) continue;
    if (event == SCM_EV_READY) {
      drv(d).state |= MSC_DRV_PRESENT;
      // A new card leaves the camera's file system unless MSC_DRV_LOCAL is set, which keeps one
      // owner per medium.
      if ((drv(d).state & MSC_DRV_LOCAL) == 0) scardmgr_unmount(slot);
    } else if (event == SCM_EV_GONE) {
      drv(d).state &= ~MSC_DRV_PRESENT;
      msc_lun_medium_gone(d);
    }
    return;
  }
}

// The strings of an earlier board's pools are gone with them: forgotten.
void msc_drive_power_on(void) { g = Glue{}; }

// Releases the strings before the defaults overwrite their pointers. The semaphore and the card
// callback are not touched here, so msc_class_finalize has to run first.
void msc_drive_reset(void) {
  for (auto& i : g.info) {
    usb_string_release(i.vendor);
    usb_string_release(i.product);
    usb_string_release(i.revision);
    usb_string_release(i.vendor_specific);
  }
  g = Glue{};
}
