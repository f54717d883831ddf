// Unit forwarders to the flash host's NOR device. Without a device (this
// board) each answers -1; nothing reads through an empty record or divides
// by a zero unit size.
#include "storage/nor.h"

#include <cstdint>

namespace {

// Unit and page numbers are turned into byte addresses and passed to the callbacks of one
// registered NOR device. nor_set_dev registers the device, and callers reach the forwarders
// through the nor_unit_ops table. Each forwarder checks the device and the callback it needs, then
// reduces the answer to 0 or -1.
nor_dev_t* g_dev = nullptr;

// The device when it can take unit addresses, else null.
nor_dev_t* dev() { return g_dev != nullptr && g_dev->unit_size != 0 ? g_dev : nullptr; }

bool unit_addr(UW unit, UW page, UW* addr) {
  nor_dev_t* d = dev();
  // A device whose units field is 0 has no upper limit on the unit number here.
  if (d == nullptr || (d->units != 0 && unit >= d->units)) return false;
  // Computed in 64 bits so that a large unit cannot wrap into a valid address. With 65536-byte
  // units, unit 3 page 0 gives 0x30000, while unit 65536 gives 0x100000000 and is refused.
  const std::uint64_t a = static_cast<std::uint64_t>(unit) * d->unit_size + static_cast<std::uint64_t>(page) * NOR_PAGE_BYTES;
  if (a > 0xffffffffu) return false;
  *addr = static_cast<UW>(a);
  return true;
}

INT result(INT r) { return r < 0 ? -1 : 0; }

INT u_reset() { return dev() && dev()->reset ? result(dev()->reset(dev())) : -1; }
INT u_read_id(UW* id) { return dev() && dev()->read_id && id ? result(dev()->read_id(dev(), id)) : -1; }
INT u_status(UW* s) { return dev() && dev()->status && s ? result(dev()->status(dev(), s)) : -1; }
INT u_unit_size(UW* bytes) {
  if (!dev() || !bytes) return -1;
  *bytes = dev()->unit_size;
  return 0;
}
INT u_read(UW unit, void* buf, UW len) {
  UW a = 0;
  // unit_addr must stay first: its success proves that dev() is not null before the callback is
  // looked up.
  return unit_addr(unit, 0, &a) && dev()->read && buf ? result(dev()->read(dev(), a, buf, len)) : -1;
}
INT u_write(UW unit, const void* buf, UW len) {
  UW a = 0;
  return unit_addr(unit, 0, &a) && dev()->program && buf ? result(dev()->program(dev(), a, buf, len)) : -1;
}
INT u_read_page(UW unit, UW page, void* buf) {
  UW a = 0;
  return unit_addr(unit, page, &a) && dev()->read && buf ? result(dev()->read(dev(), a, buf, NOR_PAGE_BYTES)) : -1;
}
INT u_write_page(UW unit, UW page, const void* buf) {
  UW a = 0;
  return unit_addr(unit, page, &a) && dev()->program && buf ? result(dev()->program(dev(), a, buf, NOR_PAGE_BYTES))
                                                            : -1;
}
INT u_erase(UW unit) {
  UW a = 0;
  return unit_addr(unit, 0, &a) && dev()->erase ? result(dev()->erase(dev(), a)) : -1;
}
INT u_erase_chip() { return dev() && dev()->erase_chip ? result(dev()->erase_chip(dev())) : -1; }
INT u_blank_check(UW unit) {
  UW a = 0;
  return unit_addr(unit, 0, &a) && dev()->blank_check ? result(dev()->blank_check(dev(), a, dev()->unit_size)) : -1;
}
INT u_lock(UW unit) {
  UW a = 0;
  return unit_addr(unit, 0, &a) && dev()->lock ? result(dev()->lock(dev(), a)) : -1;
}
INT u_unlock(UW unit) {
  UW a = 0;
  return unit_addr(unit, 0, &a) && dev()->unlock ? result(dev()->unlock(dev(), a)) : -1;
}

}  // namespace

nor_dev_t* nor_get_dev(void) { return g_dev; }
void nor_set_dev(nor_dev_t* d) { g_dev = d; }

// The entries are positional and must follow the field order of nor_unit_ops_t. Several share a
// signature, such as u_erase, u_lock and u_unlock, so the compiler would accept a swap.
const nor_unit_ops_t nor_unit_ops = {u_reset,     u_read_id, u_status,  u_unit_size, u_read,   u_write, u_read_page,
                                     u_write_page, u_erase,  u_erase_chip, u_blank_check, u_lock, u_unlock};
