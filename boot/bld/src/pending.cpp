// The network comes with a later issue: its commands keep their rows and say
// so; the main flow sees no network.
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

void bld_net_setup() {}

}  // namespace boot
