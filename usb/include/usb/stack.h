// The USB library's transfer side: the transfer request, the class-facing
// stack calls, the pipe primitives and the controller task that carries
// every transfer out.
#pragma once

#include <cstdint>

#include "kernel/itron.h"

constexpr int USB_PIPES = 8;

// A transfer request, owned by the caller for the length of the transfer.
struct usb_xfer_req_t {
  std::uint8_t pipe;
  void* data;
  std::uint32_t size;
  std::uint16_t flag_id;    // set by the call
  std::uint32_t pipe_mask;  // set by the call: 1 << pipe
  std::uint32_t reserved;
  std::uint8_t* status_out;
  std::uint32_t* actual_out;
  std::uint16_t flags;
  std::uint32_t timeout;  // ms for USB_XFER_TIMED; 0 keeps the pipe timer's period
};

// Request flags.
constexpr std::uint16_t USB_XFER_TIMED = 4;
constexpr std::uint16_t USB_XFER_ZLP = 8;

// Final status of a request.
constexpr std::uint8_t USB_ST_DONE = 1;
constexpr std::uint8_t USB_ST_SHORT = 4;
constexpr std::uint8_t USB_ST_GONE = 8;      // bus reset or cable removal
constexpr std::uint8_t USB_ST_RESET = 0x10;  // bus reset with the cable in
constexpr std::uint8_t USB_ST_ABORT = 0x20;
constexpr std::uint8_t USB_ST_TIMEOUT = 0x40;

// Error codes.
constexpr int USB_ERR_STOP_SELF = -2201;
constexpr int USB_ERR_NO_WAKEUP = -2204;
constexpr int USB_ERR_PIPE = -4598;
constexpr int USB_ERR_NOT_BUSY = -8407;
constexpr int USB_ERR_BUSY = -8408;
constexpr int USB_ERR_KERNEL = -10437;
constexpr int USB_ERR_NO_POWER = -13142;

// Device-state word.
constexpr std::uint16_t USB_DS_SUSPENDED = 1u << 1;
constexpr std::uint16_t USB_DS_POWERED = 1u << 2;
constexpr std::uint16_t USB_DS_RESET_SEEN = 1u << 3;
constexpr std::uint16_t USB_DS_QFULL = 1u << 4;
constexpr std::uint16_t USB_DS_QOVER = 1u << 5;

// ------------------------------------------------------------ class-facing calls
int usb_class_stack_open(std::uint8_t* const* set);
int usb_class_stack_start(void);
int usb_class_stack_stop(void);
int USBSendWait(usb_xfer_req_t* req);
int USBRecvWait(usb_xfer_req_t* req);
// One blocking send (in) or receive on a pipe with the given flags and
// time-out; the call's result, the status and the bytes moved.
struct usb_xfer_result_t {
  int result;
  std::uint8_t status;
  std::uint32_t actual;
};
usb_xfer_result_t usb_xfer_wait(bool in, int pipe, void* data, std::uint32_t size, std::uint16_t flags = 0,
                                std::uint32_t timeout = 0);
int usb_pipe_abort(int pipe);
int usb_remote_wakeup(void);
int usb_get_device_state(std::uint16_t* out);
int usb_get_config_info(std::uint8_t out[5]);

// ------------------------------------------------------------ pipe primitives
int usb_lib_init(std::uint8_t* const* set);
int usb_lib_start(void);
int usb_lib_stop(void);
int usb_pipe_receive(usb_xfer_req_t* req);
int usb_pipe_transmit(usb_xfer_req_t* req);
int usb_pipe_stall(int pipe, int set);

// ------------------------------------------------------------ controller task
// Queues: 1 interrupt handler, 2 tasks, 3 spare. Code 29 is no operation.
constexpr int USB_OP_NONE = 29;
void usb_drv_post(int op, int queue);
// arg 1: no acknowledgement wanted; otherwise the caller waits for it.
int usb_drv_request(int op, int pipe, int arg);
int usb_drv_prepare(void);
int usb_drv_start(void);
int usb_drv_resources_create(void);
int usb_drv_resources_delete(void);
// 0, or -8408 when the pipe already has a request.
int usb_drv_submit(const usb_xfer_req_t* req);
// Ends the pipe's request with a status (timer: a time-out, whose timer
// stopped already).
void usb_drv_end(int pipe, std::uint8_t status, bool timer);
int usb_drv_in_task(void);
int usb_drv_task_running(void);
// The stack's device-state word and configuration record, read directly.
std::uint16_t usb_drv_device_state(void);
const std::uint8_t* usb_drv_config_record(void);
// The state word as the framework sees it (bit 3 not yet cleared by a read).
int usb_drv_dev_state_word(void);
// The stack's shutdown at a class stop: waits for mass-storage I/O (300
// polls of 10 ms), ends every request, stops the stack, releases line 4.
void usb_drv_shutdown(void);
void usb_stack_shutdown(void);
// At boot (usb_init): the DMA area, the stack, the mass-storage class and
// the class manager as at power-on.
void usb_stack_power_on(void);
// Forgets the stack as at power-on (test hook, outside a run).
void usb_drv_reset(void);

// Pipe timers of the transfer requests.
void usb_pipe_timer_init(void);
void usb_pipe_timer_start(int pipe, std::uint32_t period);
void usb_pipe_timer_stop(int pipe);
ID usb_timer_flag(void);
ID usb_drv_completion_flag(void);
ID usb_drv_ack_flag(void);
// Clears the stack record and the queues (a stack open).
void usb_drv_clear_state(void);
