// The USB download and the network come with a later issue: their commands
// keep their rows and say so; the main flow sees no USB cable and no network.
#include "boot/bld.h"
#include "boot/console.h"

namespace boot {

namespace {
int pending(const char* name) {
  uart_puts(name);
  uart_puts(": not in this boot loader yet\r\n");
  return -1;
}
}  // namespace

int cmd_netboot(int, char**) { return pending("netboot"); }
int cmd_ping(int, char**) { return pending("ping"); }
int cmd_usbdl(int, char**) { return pending("usbdl"); }

bool bld_usb_host_attached() { return false; }
void bld_net_setup() {}

}  // namespace boot
