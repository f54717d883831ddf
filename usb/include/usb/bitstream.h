// The vendor BITSTREAM class (class 3): a host program serves files to the
// camera. Each usbfile_* call posts a request that the host learns by
// polling with command blocks; its data then moves on the bulk pipes.
#pragma once

#include <cstdint>

int usb_bitstream_class_init(void);
int usb_bitstream_class_finalize(void);
int usb_bitstream_start(void);  // 0, or -10437
int usb_bitstream_stop(void);

// Blocking calls for one caller task; -1 when the request's data phase failed.
int usbfile_open(const char* name, const char* mode);  // the host's file handle
int usbfile_write(const void* buf, std::uint32_t size, int handle);  // bytes sent
int usbfile_read(void* buf, std::uint32_t size, int handle);         // bytes received
int usbfile_read2(void* buf, std::uint32_t size, int handle);
int usbfile_size(int handle);
int usbfile_seek(std::uint32_t value);
int usbfile_close(int handle);
// The 24-byte parameter block the host sent last (command 0x1000).
const std::uint8_t* usb_bitstream_params(void);
