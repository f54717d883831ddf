// The class driver manager: up to four class drivers, started and stopped
// in their own task as the host picks a configuration or an alternate
// setting; every other stack event is forwarded at once.
#include <array>
#include <cstring>

#include "sys/printk.h"
#include "sys/task_name.h"
#include "usb/class.h"
#include "usb/stack.h"
#include "usb/os.h"
#include "usb/udc.h"

namespace {

// Decides when class drivers run. The stack's event handlers either call the drivers' callbacks
// directly or, for bus state, attach, SET_CONFIGURATION and SET_INTERFACE, put a code in a ring
// and wake the manager's task. That task starts and stops drivers and then passes the event on,
// which keeps slow driver work out of the stack's event context. Closing uses the same ring, so it
// takes effect after the events queued before it.
constexpr int kSlots = USB_EVENT_SLOTS;
constexpr PRI kTaskPri = 36;
constexpr SIZE kTaskStack = 1024;

enum Code : std::int32_t { kBusUp = 1, kBusDown = 2, kSetConfig = 3, kSetInterface = 4, kClose = 5, kAttached = 6 };

struct Manager {
  std::uint32_t stack_enabled = 0;
  std::int8_t config = 0;
  std::uint8_t alt = 0;
  std::array<usb_class_info_t, USB_CLASS_MAX> info{};
  std::array<std::uint32_t, USB_CLASS_MAX> state{};
  std::uint32_t count = 0;
  std::int16_t task = 0;
  std::int16_t sem = 0;
  // Indexed by class and then by event slot. Entries are kept when a driver stops, so drivers
  // check their own running state.
  std::array<std::array<usb_event_fn, kSlots>, USB_CLASS_MAX> callbacks{};
};
Manager g;

struct Ring {
  std::array<std::int32_t, USB_CLASS_EVENT_RING> codes{};
  std::int16_t rd = 0;
  std::int16_t wr = 0;
  // One copy per request kind, not one per queued code: the task reads the most recent packet.
  std::array<std::uint8_t, 8> set_config{};
  std::array<std::uint8_t, 8> set_interface{};
  int refused = 0;
};
Ring r;

std::int16_t next(std::int16_t i) { return static_cast<std::int16_t>((i + 1) % USB_CLASS_EVENT_RING); }

// A full ring keeps what it holds: the newest code is refused.
bool post(std::int32_t code) {
  // One place stays unused so that a full ring differs from an empty one, where rd equals wr. The
  // ring therefore holds USB_CLASS_EVENT_RING - 1 codes.
  if (next(r.wr) == r.rd) {
    ++r.refused;
    printk("[USB_CLASS] event ring full: event %d refused (%d refused)", static_cast<int>(code), r.refused);
    return false;
  }
  r.codes[static_cast<std::size_t>(r.wr)] = code;
  r.wr = next(r.wr);
  // Before the manager is open there is no task to wake, and the code simply stays in the ring.
  if (g.task > 0) usb_os_wup_tsk(g.task);
  return true;
}

void each_class(int slot, VP_INT arg) {
  for (std::uint32_t i = 0; i < g.count; ++i) {
    const usb_event_fn fn = g.callbacks[i][static_cast<std::size_t>(slot)];
    if (fn != nullptr) fn(arg);
  }
}

void start(std::uint32_t i) {
  const int res = g.info[i].start();
  if (res == 0) usb_callback(8);
  else printk("[usb] class driver start failed: %d", res);
  // The state changes whatever the driver returned: a driver whose start failed still counts as
  // started and gets a terminate call later.
  g.state[i] = USB_CLASS_STARTED;
}

void stop(std::uint32_t i) {
  const int res = g.info[i].terminate();
  if (res == 0) usb_callback(9);
  else printk("[usb] class driver terminate failed: %d", res);
  g.state[i] = 0;
}

bool started(std::uint32_t i) { return g.state[i] == USB_CLASS_STARTED; }

// Reads a 16-bit setup field, low byte first: bytes 0x01, 0x00 at offset 2 give the value 1.
std::uint16_t w16(const std::array<std::uint8_t, 8>& s, int at) {
  return static_cast<std::uint16_t>(s[static_cast<std::size_t>(at)] | s[static_cast<std::size_t>(at) + 1] << 8);
}

// Drivers of other configurations are stopped before any new one starts, so the old ones have
// given up their resources by then. A repeated request for the current configuration restarts
// nothing, and value 0 stops the drivers registered for configuration 1.
void on_set_config() {
  const int value = w16(r.set_config, 2);
  for (std::uint32_t i = 0; i < g.count; ++i)
    if (started(i) && g.info[i].config != value) stop(i);
  for (std::uint32_t i = 0; i < g.count; ++i)
    if (!started(i) && g.info[i].config == value && g.info[i].alt == 0 && g.info[i].interface == 0) start(i);
  g.config = static_cast<std::int8_t>(value);
  g.alt = 0;
  // Sent last, because a driver installs its callbacks in its start function; one started just now
  // still receives this event.
  each_class(10, reinterpret_cast<VP_INT>(r.set_config.data()));
}

// The stop test compares interface and alternate setting, the start test only configuration and
// interface. A driver registered for interface 0, setting 0 is thus stopped and started again when
// the host selects setting 1, and then receives the packet that tells it which setting was chosen.
void on_set_interface() {
  const int alt = w16(r.set_interface, 2);
  const int itf = w16(r.set_interface, 4);
  for (std::uint32_t i = 0; i < g.count; ++i)
    if (started(i) && !(g.info[i].interface == itf && g.info[i].alt == alt)) stop(i);
  for (std::uint32_t i = 0; i < g.count; ++i)
    if (!started(i) && g.info[i].config == g.config && g.info[i].interface == itf) start(i);
  g.alt = static_cast<std::uint8_t>(alt);
  each_class(12, reinterpret_cast<VP_INT>(r.set_interface.data()));
}

void act(std::int32_t code) {
  switch (code) {
    // Callbacks of slot 3 receive 4 when the bus comes up and 0 when it goes down.
    case kBusUp: each_class(3, 4); break;
    case kBusDown:
      // Only drivers with flag bit 0 stop here; the others keep running while the bus is down.
      // They are stopped before the callbacks hear of it.
      for (std::uint32_t i = 0; i < g.count; ++i)
        if (started(i) && (g.info[i].flags & 1u) != 0) stop(i);
      each_class(3, 0);
      break;
    case kSetConfig: on_set_config(); break;
    case kSetInterface: on_set_interface(); break;
    case kClose:
      for (std::uint32_t i = 0; i < g.count; ++i)
        if (started(i)) stop(i);
      // Signalled after the last driver has stopped; usb_class_mng_close waits for this before it
      // deletes the task.
      usb_os_sig_sem(g.sem);
      break;
    case kAttached: each_class(4, 0); break;
    default: break;
  }
}

void task(VP_INT) {
  for (;;) {
    usb_os_slp_tsk();
    // Codes left behind by a saturated wake-up count are taken too.
    while (r.rd != r.wr) {
      const std::int32_t code = r.codes[static_cast<std::size_t>(r.rd)];
      // The place is freed before the code is acted on, so new events can be queued during a slow
      // start or stop.
      r.rd = next(r.rd);
      act(code);
    }
  }
}

// The stack's eighteen events.
template <int kSlot>
void forward(VP_INT arg) {
  each_class(kSlot, arg);
}
void on_bus_state(VP_INT arg) { post(arg != 0 ? kBusUp : kBusDown); }
void on_attached(VP_INT) { post(kAttached); }
// The task acts later, so the packet is copied while the event's argument is still at hand. A null
// argument leaves the previous copy in place.
void copy_setup(VP_INT arg, std::array<std::uint8_t, 8>& to) {
  const auto* s = reinterpret_cast<const usb_setup_t*>(arg);
  if (s != nullptr) usb_setup_to_wire(s, to.data());
}
void on_set_config_event(VP_INT arg) {
  // Copy first, then post: the task may run as soon as it is woken.
  copy_setup(arg, r.set_config);
  post(kSetConfig);
}
void on_set_interface_event(VP_INT arg) {
  copy_setup(arg, r.set_interface);
  post(kSetInterface);
}

// The position is the event slot, so the order must not change. Slots 3, 4, 10 and 12 go through
// the ring; the rest run the callbacks in the context of the event.
constexpr std::array<usb_event_fn, kSlots> kHandlers = {
    forward<0>, forward<1>,  forward<2>,           on_bus_state, on_attached, forward<5>,
    forward<6>, forward<7>,  forward<8>,           forward<9>,   on_set_config_event,
    forward<11>, on_set_interface_event, forward<13>, forward<14>, forward<15>, forward<16>, forward<17>};

}  // namespace

// Copies the record into the next free place, so the caller's structure may be temporary. It reads
// info without a null check; usb_class_register_info checks the pointer and both functions first.
int udf_class_register_info(const usb_class_info_t* info) {
  if (g.count >= USB_CLASS_MAX) {
    printk("[USB_CLASS] udf_class_register_info(): class number(%d) > %d.", static_cast<int>(g.count),
           USB_CLASS_MAX);
    return -1;
  }
  g.info[g.count] = *info;
  g.state[g.count] = 0;
  ++g.count;
  return 0;
}

int usb_class_register_info(const usb_class_info_t* info) {
  if (info == nullptr || info->start == nullptr || info->terminate == nullptr) return -1;
  return udf_class_register_info(info);
}

// Accepts an index with no driver registered yet. A null function removes the callback.
int usb_class_set_callback(int class_index, int slot, usb_event_fn fn) {
  if (class_index < 0 || class_index >= USB_CLASS_MAX || slot < 0 || slot >= kSlots) return -1;
  g.callbacks[static_cast<std::size_t>(class_index)][static_cast<std::size_t>(slot)] = fn;
  return 0;
}

int usb_class_mng_open(void) {
  for (int s = 0; s < kSlots; ++s) usb_stack_set_event_handler(s, kHandlers[static_cast<std::size_t>(s)]);
  // Starts at 0, so the waiter in usb_class_mng_close blocks until the task signals that the
  // drivers are stopped.
  const T_CSEM cs{TA_TFIFO, 0, 1};
  const int sem = usb_os_acre_sem(&cs);
  if (sem < 0) return -1;
  const T_CTSK ct{TA_HLNG | TA_ACT, 0, task, kTaskPri, kTaskStack, nullptr};
  const int tsk = usb_os_acre_tsk(&ct);
  if (tsk < 0) {
    usb_os_del_sem(sem);
    return -1;
  }
  g.sem = static_cast<std::int16_t>(sem);
  g.task = static_cast<std::int16_t>(tsk);
  task_set_name(tsk, "udf_class_mng_tsk");
  return 0;
}

// Must not be called from the manager's own task, for instance in a driver callback run there,
// since it waits for that task to act. Registered drivers and callbacks remain;
// usb_class_mng_reset clears them.
int usb_class_mng_close(void) {
  if (g.task <= 0) return 0;
  // The close must not be lost: wait for the task to make room.
  while (!post(kClose)) usb_os_dly_tsk(1);
  usb_os_wai_sem(g.sem);
  usb_os_del_sem(g.sem);
  usb_os_ter_tsk(g.task);
  usb_os_del_tsk(g.task);
  g.task = 0;
  g.sem = 0;
  r.rd = 0;
  r.wr = 0;
  return 0;
}

// Clears memory only. The task and semaphore have to be deleted by usb_class_mng_close first,
// because their ids are forgotten here.
void usb_class_mng_reset(void) {
  g = Manager{};
  r = Ring{};
}

void usb_class_mng_set_enabled(int on) { g.stack_enabled = on ? 1u : 0u; }

int usb_class_any_started(void) {
  for (std::uint32_t i = 0; i < g.count; ++i)
    if (started(i)) return 1;
  return 0;
}

// Gives 0 for a stopped driver and also for a place nobody has registered; -1 means that the index
// is out of range.
int usb_class_state(int class_index) {
  return class_index >= 0 && class_index < USB_CLASS_MAX ? static_cast<int>(g.state[static_cast<std::size_t>(class_index)]) : -1;
}
int usb_class_registered(void) { return static_cast<int>(g.count); }
int usb_class_refused_posts(void) { return r.refused; }
int usb_class_mng_task(void) { return g.task; }

// Opens the stack with the descriptor set, then registers the driver for configuration 1,
// interface 0, setting 0. Nothing starts yet: start runs when the host selects that configuration.
// Flag 1 makes the driver stop when the bus goes down.
int usb_class_open_register(std::uint8_t* const* set, int (*start)(void), int (*stop)(void)) {
  if (usb_class_stack_open(set) != 0) return -1;
  usb_class_info_t info{};
  info.config = 1;
  info.alt = 0;
  info.start = start;
  info.terminate = stop;
  info.interface = 0;
  info.flags = 1;
  return usb_class_register_info(&info) == 0 ? 0 : -1;
}
