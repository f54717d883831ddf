// The middleware's mass-storage calls, as one-line forwards to the drive
// glue: host access 1 means the camera owns the drive.
#include "mw/deps.h"
#include "usb/msc.h"

// Passes middleware calls on to the drive functions with small checks and conversions, and holds
// no state of its own.
int msc_unmount_all(void) { return msc_clear_mount_list(); }

int msc_set_drive_inquiry(int drive, const msc_inquiry_t* inq) {
  if (inq == nullptr) return -1;
  // The drive glue copies the strings, so inq need not outlive the call.
  return msc_set_drive_inquiry(drive, inq->vendor, inq->product, inq->revision, inq->extra);
}

int msc_get_drive_status(int drive, std::uint32_t* word, std::uint32_t second[2]) {
  const msc_drive_t* d = msc_get_drive(drive);
  if (d == nullptr) return -1;
  std::uint64_t t = 0;
  msc_get_drive_access_time(&t, drive);
  if (word != nullptr) *word = d->state;
  if (second != nullptr) {
    // The 64-bit access time goes out low word first: 4294967301 gives 5 and then 1.
    second[0] = static_cast<std::uint32_t>(t);
    second[1] = static_cast<std::uint32_t>(t >> 32);
  }
  return 0;
}

int msc_set_drive_option(int drive, int bit, int value) {
  switch (bit) {
    case 0: return msc_set_drive_cdrom(drive, value);
    case 1: return msc_set_drive_removable(drive, value);
    case 2: return msc_set_drive_wp(drive, value);
    default: return -1;
  }
}

int msc_set_drive_host_access(int drive, int on) { return msc_set_drive_local_access(drive, on); }
