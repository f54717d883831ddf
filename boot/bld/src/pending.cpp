// The network boot comes with a later issue: its command keeps its row and
// says so.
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

}  // namespace boot
