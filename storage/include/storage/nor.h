// NOR flash on the flash host: the device record a board would register and
// the unit forwarders that the partition-table reader and the partition
// erase use on a NOR boot device. This board registers no NOR device, so
// every forwarder answers -1 and the NOR paths answer as without a boot
// device.
#pragma once

#include "kernel/itron.h"

// Byte-addressed operations of a NOR device: 0, or negative on failure.
typedef struct nor_dev {
  UW unit_size;  // bytes of one unit (erase sector)
  UW units;
  INT (*reset)(struct nor_dev* dev);
  INT (*read_id)(struct nor_dev* dev, UW* id);
  INT (*status)(struct nor_dev* dev, UW* status);
  INT (*read)(struct nor_dev* dev, UW addr, void* buf, UW len);
  INT (*program)(struct nor_dev* dev, UW addr, const void* buf, UW len);
  INT (*erase)(struct nor_dev* dev, UW addr);
  INT (*erase_chip)(struct nor_dev* dev);
  INT (*blank_check)(struct nor_dev* dev, UW addr, UW len);
  INT (*lock)(struct nor_dev* dev, UW addr);
  INT (*unlock)(struct nor_dev* dev, UW addr);
} nor_dev_t;

// The NOR device of the flash host (null: none, as on this board).
nor_dev_t* nor_get_dev(void);
// Registers a board's NOR device (null: none).
void nor_set_dev(nor_dev_t* dev);

// Page of the paged read and write: unit x unit size + page x 2048.
#define NOR_PAGE_BYTES 2048

// The thirteen unit forwarders: a unit number becomes a byte address of the
// device; 0, or -1 when the device operation fails or there is no device.
typedef struct nor_unit_ops {
  INT (*reset)(void);
  INT (*read_id)(UW* id);
  INT (*status)(UW* status);
  INT (*unit_size)(UW* bytes);
  INT (*read)(UW unit, void* buf, UW len);
  INT (*write)(UW unit, const void* buf, UW len);
  INT (*read_page)(UW unit, UW page, void* buf);
  INT (*write_page)(UW unit, UW page, const void* buf);
  INT (*erase)(UW unit);
  INT (*erase_chip)(void);
  INT (*blank_check)(UW unit);
  INT (*lock)(UW unit);
  INT (*unlock)(UW unit);
} nor_unit_ops_t;

extern const nor_unit_ops_t nor_unit_ops;
