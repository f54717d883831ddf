// The middleware's names for the HMI queue receive and the application
// timers: an application timer id is the HMI timer slot.
#include "mw/util.h"
#include "sys/hmi.h"

ER mw_rcv_msg(std::uint32_t* msg) { return hmi_rcv_msg(msg); }
int mw_timer_create(int id, std::uint32_t period_ms) { return hmi_timer_start(id, period_ms); }
int mw_timer_delete(int id) { return hmi_timer_stop(id); }
