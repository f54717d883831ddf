// What class drivers call: the stack's open, start and stop, blocking
// sends and receives on pipes, and the pipe primitives beneath them.
#include "kernel/kit.h"
#include "sys/clk.h"
#include "sys/printk.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/os.h"
#include "usb/stack.h"
#include "usb/udc.h"
#include "soc/bus.h"

namespace {

std::uint8_t* const* g_set = nullptr;

int wait_pipe(usb_xfer_req_t* req) {
  FLGPTN found = 0;
  // Only this pipe's bit is waited for and then consumed, so completions of other pipes on the
  // shared flag stay set, and the next transfer on this pipe does not see the old one.
  usb_os_flg_wait_t w{&found, req->flag_id, req->pipe_mask, 1, 0};
  return usb_os_wai_flg(&w) == 0 ? 0 : -1;
}

// Checks and hands a request to the controller task (op 1 send, 2 receive).
int submit(usb_xfer_req_t* req, int op) {
  if (req == nullptr) return USB_ERR_NULL;
  if (req->pipe >= USB_PIPES) return USB_ERR_PIPE;
  // A receive needs a buffer whatever its size; a send may have none when its size is 0, which
  // allows an empty transfer.
  if (op == 2 ? req->data == nullptr : (req->data == nullptr && req->size != 0)) return USB_ERR_NULL;
  std::uint16_t state = 0;
  usb_get_device_state(&state);
  if ((state & USB_DS_POWERED) == 0) return USB_ERR_NO_POWER;
  if ((state & USB_DS_SUSPENDED) != 0) {
    // A suspended bus must be woken before anything is queued; if the host did not allow for it in
    // the configuration, the request ends here with that error.
    const int e = usb_remote_wakeup();
    if (e != 0) return e;
  }
  const int e = usb_drv_submit(req);
  if (e != 0) return e;
  if (!usb_drv_task_running()) usb_os_dly_tsk(1);
  return usb_drv_request(op, req->pipe, 1);
}

int transfer_wait(usb_xfer_req_t* req, bool send) {
  // The null check in submit comes too late for this path, since the flag and mask are written
  // into the request first.
  if (req == nullptr) return USB_ERR_NULL;
  req->flag_id = static_cast<std::uint16_t>(usb_drv_completion_flag());
  // Pipe 3 gives 0x8. The & 31 keeps the shift defined for a pipe number that submit has yet to
  // refuse.
  req->pipe_mask = 1u << (req->pipe & 31);
  const int e = send ? usb_pipe_transmit(req) : usb_pipe_receive(req);
  // A refused request never completes, so waiting for its bit would block the caller for good.
  if (e != 0) return e;
  wait_pipe(req);
  return 0;
}

}  // namespace

int usb_lib_init(std::uint8_t* const* set) {
  if (set == nullptr) return USB_ERR_NULL;
  usb_drv_clear_state();
  if (usb_desc_sort(set) != 0) return 1;
  return usb_drv_prepare() == 0 ? 0 : 1;
}

int usb_lib_start(void) {
  if (usb_drv_resources_create() != 0) return USB_ERR_KERNEL;
  usb_pipe_timer_init();
  return usb_drv_start();
}

int usb_lib_stop(void) {
  if (usb_drv_in_task()) return USB_ERR_STOP_SELF;
  // The controller task handles the stop before its kernel objects are deleted; the other way
  // round the request would have nothing to run on.
  usb_drv_request(0, 0, 0);
  return usb_drv_resources_delete() == 0 ? 0 : USB_ERR_KERNEL;
}

int usb_class_stack_open(std::uint8_t* const* set) {
  g_set = set;
  if (usb_lib_init(set) != 0) return -1;
  usb_class_mng_set_enabled(1);
  if (usb_cable_present()) writel(UDC_DEV_CTL, readl(UDC_DEV_CTL) | 1u);
  return 0;
}

int usb_class_stack_start(void) {
  if (usb_class_mng_open() != 0) return -1;
  return usb_lib_start() == 0 ? 0 : -1;
}

int usb_class_stack_stop(void) {
  // Checked here although usb_lib_stop checks it again: by then the class manager would already be
  // closed for a stop that is refused.
  if (usb_drv_in_task()) return USB_ERR_STOP_SELF;
  usb_class_mng_close();
  return usb_lib_stop() == 0 ? 0 : -1;
}

int USBSendWait(usb_xfer_req_t* req) { return transfer_wait(req, true); }
int USBRecvWait(usb_xfer_req_t* req) { return transfer_wait(req, false); }

usb_xfer_result_t usb_xfer_wait(bool in, int pipe, void* data, std::uint32_t size, std::uint16_t flags,
                                std::uint32_t timeout) {
  usb_xfer_result_t out{0, 0, 0};
  usb_xfer_req_t r{};
  r.pipe = static_cast<std::uint8_t>(pipe);
  r.data = data;
  r.size = size;
  r.status_out = &out.status;
  r.actual_out = &out.actual;
  r.flags = flags;
  r.timeout = timeout;
  // The result tells only whether the request was accepted; how the transfer ended is read from
  // status and actual, which are reached through the pointers set above.
  out.result = transfer_wait(&r, in);
  return out;
}

int usb_pipe_receive(usb_xfer_req_t* req) { return submit(req, 2); }

int usb_pipe_transmit(usb_xfer_req_t* req) {
  // Written data may still sit in the cache, so it is pushed to memory before the controller can
  // read it. The tests come first because submit has not yet checked the request.
  if (req != nullptr && req->data != nullptr && req->size != 0) clean_d_cache_region(req->data, req->size);
  return submit(req, 1);
}

int usb_pipe_stall(int pipe, int set) {
  if (pipe < 0 || pipe >= USB_PIPES) return USB_ERR_PIPE;
  return usb_drv_request(set ? 5 : 6, pipe, 0) == 0 ? 0 : -1;
}

int usb_pipe_abort(int pipe) {
  if (pipe < 0 || pipe >= USB_PIPES) return USB_ERR_PIPE;
  // The controller is told to drop the pipe first, and only then is the transfer ended with
  // USB_ST_ABORT.
  usb_drv_request(3, pipe, 0);
  usb_drv_end(pipe, USB_ST_ABORT, false);
  return 0;
}

int usb_remote_wakeup(void) {
  if ((usb_drv_device_state() & USB_DS_POWERED) == 0) return USB_ERR_NO_POWER;
  // The configuration in use, at the speed in use.
  const std::uint8_t value = usb_drv_config_record()[0];
  // Value 0 means that no configuration is chosen; it leaves cfg null and ends in USB_ERR_RANGE.
  const std::uint8_t* cfg = value != 0 ? usb_desc_get_config(0, usb_get_speed() == 1 ? 2 : 1, nullptr) : nullptr;
  if (cfg == nullptr || cfg[5] != value) return USB_ERR_RANGE;
  // Byte 7 is bmAttributes, whose bit 5 declares remote wakeup: 0xE0 passes, 0xC0 gives
  // USB_ERR_NO_WAKEUP.
  if ((cfg[7] & 0x20u) == 0) return USB_ERR_NO_WAKEUP;
  return usb_drv_request(7, 0, 0) == 0 ? 0 : -1;
}

int usb_get_device_state(std::uint16_t* out) {
  if (out == nullptr) return USB_ERR_NULL;
  // Other tasks have the controller task refresh the state first; that task itself, or a caller
  // before it runs, reads the stored value directly.
  if (!usb_drv_in_task() && usb_drv_task_running()) usb_drv_request(8, 0, 0);
  *out = usb_drv_device_state();
  return 0;
}

int usb_get_config_info(std::uint8_t out[5]) {
  if (out == nullptr) return USB_ERR_NULL;
  if (!usb_drv_in_task() && usb_drv_task_running()) usb_drv_request(9, 0, 0);
  // Byte 0 is the configuration value that usb_remote_wakeup compares with the descriptor.
  for (int i = 0; i < 5; ++i) out[i] = usb_drv_config_record()[i];
  return 0;
}
