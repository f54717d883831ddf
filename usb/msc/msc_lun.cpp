// The LUN table: the drives the host sees, numbered in mount order, with
// their medium status, capacity and busy marks.
#include <array>
#include <cstring>
#include <random>

#include "kernel/itron.h"
#include "sys/printk.h"
#include "sys/rtc.h"
#include "usb/desc.h"
#include "usb/msc.h"

namespace {

// Maps the unit numbers the host uses to drives and keeps one record per drive. A unit number
// indexes map, which gives the drive, and the drive indexes rec, so the setters can fill a record
// before msc_lun_add gives it a number. The medium is reached through ops, set by msc_lun_reset;
// while it is null, reads and writes fail. usb_msc_lun_status compares what query finds with the
// stored status bits and keeps a change marked until it is cleared.
struct Table {
  int count = 0;
  std::array<std::uint8_t, 16> map{};
  std::array<msc_lun_rec_t, MSC_DRIVES> rec{};
  const msc_storage_ops_t* ops = nullptr;
  std::array<std::uint8_t, 512> sector{};
};
Table g;

msc_lun_rec_t* by_drive(int drive) {
  if (drive < 0 || drive >= MSC_DRIVES) {
    printk("[msc] invalid drive: %d", drive);
    return nullptr;
  }
  return &g.rec[static_cast<std::size_t>(drive)];
}

// With drives 2 and 3 mounted, unit 1 gives 3, and unit 2, equal to the count, gives -1.
int drive_of(int lun) { return lun >= 0 && lun < g.count ? g.map[static_cast<std::size_t>(lun)] : -1; }

std::uint32_t busy_bit(int opcode) {
  switch (opcode) {
    case 0x28: return 1u << 0;
    case 0x2a: return 1u << 1;
    case 0x2f: return 1u << 2;
    default: return 0;
  }
}

// Every camera must not write the same signature: the calendar time and
// the serial seed the generator.
std::uint32_t fresh_signature() {
  sys_tm tm{};
  sys_get_time(&tm);
  std::uint32_t seed = rtc_time_to_sec(&tm);
  // Folds the serial in byte by byte; the multiplication by the FNV prime spreads each byte beyond
  // the low eight bits of the seed.
  for (const char* p = USB_DEFAULT_SERIAL; *p != '\0'; ++p) seed = (seed ^ static_cast<std::uint8_t>(*p)) * 16777619u;
  std::minstd_rand gen(seed == 0 ? 1 : seed);
  // The generator yields 31-bit values, so the first is shifted to fill the top half and the
  // second is folded over it to fill the rest.
  return static_cast<std::uint32_t>(gen()) << 16 ^ static_cast<std::uint32_t>(gen());
}

// A fixed disk must carry a disk signature before the host sees it.
void sign_disk(int drive) {
  if (g.ops == nullptr || g.ops->read(drive, g.sector.data(), 0, 1) != 0) return;
  std::uint8_t* sig = g.sector.data() + 440;
  // Bytes 440 to 443 of an MBR hold the disk signature. One that is not zero is left alone, so a
  // disk keeps its identity.
  if ((sig[0] | sig[1] | sig[2] | sig[3]) != 0) return;
  const std::uint32_t v = fresh_signature();
  // Stored low byte first: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) sig[i] = static_cast<std::uint8_t>(v >> (8 * i));
  g.ops->write(drive, g.sector.data(), 0, 1);
}

// Asks the medium; true with the record's capacity, block size and media
// type filled when it is there and usable.
bool query(int drive, msc_lun_rec_t& r, std::uint8_t* wp) {
  if (g.ops == nullptr) return false;
  scardmgr_status_t st{};
  const bool ready = g.ops->ready(drive) == 1;
  const bool info = ready && g.ops->get_info(drive, &st) == 0;
  if (info && st.present == 1 && st.sector_size != 0) {
    r.capacity = st.sectors;
    r.block_size = st.sector_size;
    r.media_type = static_cast<std::uint32_t>(st.part_type);
    if (wp != nullptr) *wp = st.write_protect;
    return true;
  }
  // Zeros replace the old geometry, so a caller does not work with the size of a card that has
  // left.
  r.capacity = 0;
  r.block_size = 0;
  r.media_type = 0;
  return false;
}

}  // namespace

// cmd_task serves commands only if this gives 0, so msc_lun_reset must have set the operations
// before the class starts.
int usb_msc_media_ready(void) { return g.ops != nullptr ? 0 : -1; }

void msc_lun_reset(const msc_storage_ops_t* ops) {
  g.count = 0;
  g.map = {};
  g.rec = {};
  g.ops = ops;
}

// The new unit takes the present count as its number before the count goes up, so the first drive
// is unit 0. Returns -1 for an invalid drive or when the 16 places of map are taken.
int msc_lun_add(int drive) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr) return -1;
  if (g.count >= static_cast<int>(g.map.size())) return -1;
  if (r->removable == 0 && r->write_protect != 0) sign_disk(drive);
  r->busy = 0;
  r->access_ms = 0;
  r->lun = static_cast<std::uint8_t>(g.count);
  g.map[static_cast<std::size_t>(g.count)] = static_cast<std::uint8_t>(drive);
  ++g.count;
  return 0;
}

void msc_lun_remove_last(void) {
  if (g.count > 0) --g.count;
}

int msc_lun_set_name(int drive, char letter, const char* name) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr) return -1;
  std::memset(r->name, 0, sizeof r->name);
  r->letter = letter;
  // Copies at most one byte less than the field, which the memset has zeroed, so a cut name still
  // ends in a null.
  if (name != nullptr) std::strncpy(r->name, name, sizeof r->name - 1);
  return 0;
}

// Keeps the pointers, not copies, so the strings have to outlive the record's use of them.
int msc_lun_set_inquiry(int drive, const char* vendor, const char* product, const char* revision,
                        const char* vendor_specific) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr) return -1;
  r->vendor = vendor;
  r->product = product;
  r->revision = revision;
  r->vendor_specific = vendor_specific;
  return 0;
}

int msc_lun_set_attributes(int drive, int removable, int write_protect) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr) return -1;
  r->removable = removable ? 1 : 0;
  r->write_protect = write_protect ? 1 : 0;
  return 0;
}

int msc_lun_set_cdrom(int drive, int v) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr) return -1;
  r->cdrom = v ? 1 : 0;
  return 0;
}

int msc_lun_set_write_protect(int drive, int v) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr) return -1;
  r->write_protect = v ? 1 : 0;
  return 0;
}

int msc_lun_get_busy(int drive, std::uint32_t* out) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr || out == nullptr) return -1;
  *out = r->busy;
  return 0;
}

int msc_lun_get_access_time(int drive, std::uint64_t* out) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr || out == nullptr) return -1;
  *out = r->access_ms;
  return 0;
}

int usb_msc_lun_count(void) { return g.count; }

msc_lun_rec_t* usb_msc_lun_record(int lun) {
  const int d = drive_of(lun);
  return d < 0 ? nullptr : &g.rec[static_cast<std::size_t>(d)];
}

std::uint32_t usb_msc_lun_status(int lun) {
  const int d = drive_of(lun);
  if (d < 0) return 0;
  msc_lun_rec_t& r = g.rec[static_cast<std::size_t>(d)];
  std::uint8_t wp = 0;
  const bool present = query(d, r, &wp);
  if (present) {
    // A unit at status 0 whose card is found gets CHANGED and PRESENT. The next call finds PRESENT
    // already set and adds no new mark, but CHANGED stays until msc_lun_clear_status removes it.
    if ((r.status & MSC_ST_PRESENT) == 0) r.status |= MSC_ST_CHANGED;
    r.status |= MSC_ST_PRESENT;
  } else {
    if ((r.status & MSC_ST_PRESENT) != 0) r.status |= MSC_ST_CHANGED;
    r.status &= ~(MSC_ST_PRESENT | MSC_ST_KEPT);
  }
  // Rebuilt on each call from the card's report and the record's own mark, so unlike CHANGED it
  // does not linger.
  if (wp != 0 || r.write_protect != 0) r.status |= MSC_ST_WP;
  else r.status &= ~MSC_ST_WP;
  return r.status;
}

int usb_msc_lun_refresh_all(void) {
  int not_ready = 0;
  for (int lun = 0; lun < g.count; ++lun) {
    msc_lun_rec_t& r = g.rec[g.map[static_cast<std::size_t>(lun)]];
    r.capacity = 0;
    r.block_size = 0;
    // With the status at 0, usb_msc_lun_status takes a present medium for a new one, so a
    // refreshed unit with a card reports CHANGED.
    r.status = 0;
    if (query(g.map[static_cast<std::size_t>(lun)], r, nullptr)) usb_msc_lun_status(lun);
    else not_ready = 1;
  }
  return not_ready;
}

int usb_msc_lun_info(int lun, std::uint32_t* capacity, std::uint16_t* block_size, std::uint32_t* media_type) {
  const int d = drive_of(lun);
  if (d < 0) return 0;
  if ((usb_msc_lun_status(lun) & MSC_ST_PRESENT) == 0) return 0;
  msc_lun_rec_t& r = g.rec[static_cast<std::size_t>(d)];
  // Asks again, since the medium can leave between the two queries; when the result is 0, the
  // outputs are not written.
  if (!query(d, r, nullptr)) return 0;
  if (capacity != nullptr) *capacity = r.capacity;
  if (block_size != nullptr) *block_size = static_cast<std::uint16_t>(r.block_size);
  if (media_type != nullptr) *media_type = r.media_type;
  return 1;
}

int msc_lun_read(int lun, std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
  const int d = drive_of(lun);
  return d >= 0 && g.ops != nullptr && g.ops->read(d, buf, sector, count) == 0 ? 1 : 0;
}

int msc_lun_write(int lun, const std::uint8_t* buf, std::uint32_t sector, std::uint32_t count) {
  const int d = drive_of(lun);
  return d >= 0 && g.ops != nullptr && g.ops->write(d, buf, sector, count) == 0 ? 1 : 0;
}

int msc_lun_lock(int lun) {
  const int d = drive_of(lun);
  // With the drive glue's operations this takes a semaphore of count one, so a second lock before
  // the unlock waits, even for another unit.
  if (d >= 0 && g.ops != nullptr) g.ops->lock(d);
  return 1;
}

int msc_lun_unlock(int lun) {
  const int d = drive_of(lun);
  if (d >= 0 && g.ops != nullptr) g.ops->unlock(d);
  return 1;
}

int msc_lun_set_busy(int lun, int opcode) {
  msc_lun_rec_t* r = usb_msc_lun_record(lun);
  if (r == nullptr) return -1;
  r->busy |= MSC_BUSY_ANY | busy_bit(opcode);
  if (opcode == 0x28 || opcode == 0x2a) {
    SYSTIM now{};
    get_tim(&now);
    // Joins the two halves of the system time: utime 1 and ltime 5 give 4294967301.
    r->access_ms = static_cast<std::uint64_t>(now.utime) << 32 | now.ltime;
  }
  return 0;
}

int msc_lun_clear_busy(int lun, int opcode) {
  msc_lun_rec_t* r = usb_msc_lun_record(lun);
  if (r == nullptr) return -1;
  r->busy &= ~(MSC_BUSY_ANY | busy_bit(opcode));
  return 0;
}

int msc_lun_clear_status(int lun, std::uint32_t bits) {
  msc_lun_rec_t* r = usb_msc_lun_record(lun);
  if (r != nullptr) r->status &= ~bits;
  return 0;
}

int msc_lun_mark_ejected(int lun) {
  msc_lun_rec_t* r = usb_msc_lun_record(lun);
  if (r == nullptr) return 0;
  // usb_msc_lun_status leaves this bit as it is, so the unit stays marked as ejected even while
  // its card is still in.
  r->status |= MSC_ST_EJECTED;
  return 1;
}

// The card manager saw the medium leave. A card put back before the host's
// next command is another card all the same: the change stays marked until
// the unit attention reports it, so the host drops its view of the old one.
int msc_lun_medium_gone(int drive) {
  msc_lun_rec_t* r = by_drive(drive);
  if (r == nullptr) return -1;
  // A status of PRESENT and KEPT becomes CHANGED alone; a second removal event finds PRESENT clear
  // and adds nothing.
  if ((r->status & MSC_ST_PRESENT) != 0) r->status |= MSC_ST_CHANGED;
  r->status &= ~(MSC_ST_PRESENT | MSC_ST_KEPT);
  return 0;
}
