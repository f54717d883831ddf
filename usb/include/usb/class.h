// The USB library's class layer: the class table (one class at a time), the
// class driver manager and the stack's event table it listens on.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

// ------------------------------------------------------------ class table
// One row per class the device can become; rows are found by id.
struct usb_class_entry_t {
  std::uint8_t id;
  std::uint8_t mode;           // 0 apply the option bits, 1 transfer mode 2 only
  const char* name;            // "Initialize USB %s Class"
  std::uint32_t option_bits;   // bit 0 mode-1 sends, 1 multi-descriptor, 2 rx ring, 3 option word 2, 4 tx ring
  std::uint32_t option_value;  // descriptor byte count for bit 1 (0 keeps the controller's)
  int (*init)(void);
  int (*finalize)(void);
};

int usb_class_init(int class_id);
int usb_class_finalize(int class_id);
int usb_class_video_default_mode(void);
int usb_class_video_iso_mode(void);
int usb_class_video_iso_mode2(void);
// The row's controller options alone (what usb_class_init applies before
// the class starts); 0, or -1 without a row.
int usb_class_apply_options(int class_id);
// The row of a class id, or null.
const usb_class_entry_t* usb_class_find(int class_id);

// Rows whose class is not in this firmware yet answer -1 through these and
// count the calls (the web camera and the vendor classes).
int usb_class_placeholder_calls(void);

// ------------------------------------------------------------ stack events
// Eighteen slots the controller task calls with its argument (the setup
// record's address or a bus state).
typedef void (*usb_event_fn)(VP_INT arg);
constexpr int USB_EVENT_SLOTS = 18;
constexpr int USB_ERR_NULL = -4331;
constexpr int USB_ERR_RANGE = -4332;
int usb_stack_set_event_handler(int slot, usb_event_fn fn);
// Calls a slot when it holds a function; 0, or -1 for an empty slot.
int usb_stack_event(int slot, VP_INT arg);
void usb_stack_events_clear(void);

// The standard setup packet (little-endian on the wire).
struct usb_setup_t {
  std::uint8_t bmRequestType;
  std::uint8_t bRequest;
  std::uint16_t wValue;
  std::uint16_t wIndex;
  std::uint16_t wLength;
};
void usb_setup_from_wire(const std::uint8_t wire[8], usb_setup_t* out);
void usb_setup_to_wire(const usb_setup_t* in, std::uint8_t wire[8]);

// ------------------------------------------------------------ class manager
// What a class driver registers: where it runs and how to start and stop it.
struct usb_class_info_t {
  std::int8_t config;   // configuration value
  std::int8_t alt;      // alternate setting it starts in
  std::uint8_t reserved0[6];
  int (*start)(void);
  int (*terminate)(void);
  std::uint8_t reserved1[8];
  std::int8_t interface;
  std::uint8_t reserved2[3];
  std::uint32_t flags;  // bit 0: stop at bus state 0
};

constexpr int USB_CLASS_MAX = 4;
constexpr int USB_CLASS_EVENT_RING = 1024;
constexpr int USB_CLASS_STARTED = 3;

int udf_class_register_info(const usb_class_info_t* info);
int usb_class_register_info(const usb_class_info_t* info);
int usb_class_set_callback(int class_index, int slot, usb_event_fn fn);
int usb_class_mng_open(void);
int usb_class_mng_close(void);
void usb_class_mng_reset(void);
int usb_class_any_started(void);
// The stack was opened for a class (set at stack open).
void usb_class_mng_set_enabled(int on);
// Test hooks: a registered class's state word, the count, the ring's
// refused posts, the manager's task id.
int usb_class_state(int class_index);
int usb_class_registered(void);
int usb_class_refused_posts(void);
int usb_class_mng_task(void);

// A class's start on the stack: opens it with the descriptor set and
// registers {configuration 1, alternate 0, interface 0, stop at bus state 0}
// with the class's start and stop; 0, or -1 when either step fails.
int usb_class_open_register(std::uint8_t* const* set, int (*start)(void), int (*stop)(void));

// The landed callers' names: finalize the class usb_class_init last
// started; any class running.
void usb_class_final(void);
int usb_class_running(void);
