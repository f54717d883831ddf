// The middleware's controller queries, as one-line forwards: the device
// state word, the enumerated speed field and the self-powered flag.
#include "mw/deps.h"
#include "soc/bus.h"
#include "usb/stack.h"
#include "usb/udc.h"

// Powered with a bus reset seen (12) is a PC; VBUS alone (4) a charger.
int udc_get_dev_state(void) { return usb_drv_dev_state_word(); }
int udc_get_speed_field(void) { return static_cast<int>((readl(UDC_DEV_STS) >> 13) & 3u); }
int udc_get_option(void) { return usb_get_self_powered(); }
void udc_set_option(int value) { usb_set_self_powered(value); }
