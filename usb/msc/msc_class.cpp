// The mass-storage class on the USB stack: the command task that receives
// each CBW and has the command set serve it, the bulk-in task that owns
// bulk IN, the manager task that answers Get Max LUN, the class requests,
// and the class's start and stop on the stack.
#include <array>
#include <cstdio>
#include <cstring>

#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/msc.h"
#include "usb/msc_bot.h"
#include "usb/os.h"
#include "usb/stack.h"
#include "usb/udc.h"

namespace {

// Runs the storage protocol with three kernel tasks that share one record, c, and signal each
// other through three event flags. The command task receives a command block and msc_command_cycle
// serves it, with its replies going back through kTransport. bulkin_post leaves a buffer and size
// in c and raises kTxRequest; bulkin_task sends them and raises kIdle. kIdle on flag B works as a
// token: the holder may touch c.tx, c.tx_size and c.bulkin_error. Shutdown has a fixed order: the
// manager ends the command task first, and msc_delete ends the bulk-in task after that.
constexpr FLGPTN kMaxLun = 0x20, kTerminate = 0x40, kTerminated = 0x80;  // flag A
constexpr FLGPTN kTxRequest = 0x01, kStop = 0x02, kIdle = 0x10, kStopped = 0x20;  // flags B and C
constexpr std::uint32_t kCbwBytes = 512;  // a whole packet: the controller writes packets

struct Class {
  ID flg_a = 0, flg_b = 0, flg_c = 0, sem = 0;
  ID mng = 0, cmd = 0, bulkin = 0;
  std::uint8_t max_lun = 0;
  std::uint32_t start_delay = 100;
  std::uint8_t* cbw = nullptr;
  std::array<std::uint8_t*, 2> buf{};
  void* raw = nullptr;
  const std::uint8_t* tx = nullptr;
  std::uint32_t tx_size = 0;
  int bulkin_error = 0;
  int created = 0;
};
Class c;
std::array<std::uint8_t, 1> g_max_lun_reply{};

// Mode 1 is an OR wait: one of the asked bits is enough. On flags B and C, created with TA_CLR, a
// satisfied wait clears the whole pattern, so other bits pending there survive only in found.
int wait(ID flg, FLGPTN bits, FLGPTN* found = nullptr) {
  FLGPTN f = 0;
  usb_os_flg_wait_t w{&f, static_cast<std::uint16_t>(flg), bits, 1, 0};
  const int e = usb_os_wai_flg(&w);
  if (found != nullptr) *found = f;
  return e;
}

// A 31-byte CBW received into the 512-byte buffer ends as USB_ST_SHORT with got at 31 and counts
// as success. On failure actual is not written.
int pipe_receive(int pipe, std::uint8_t* buf, std::uint32_t size, std::uint32_t* actual) {
  std::uint8_t status = 0;
  std::uint32_t got = 0;
  usb_xfer_req_t r{};
  r.pipe = static_cast<std::uint8_t>(pipe);
  r.data = buf;
  r.size = size;
  r.status_out = &status;
  r.actual_out = &got;
  if (USBRecvWait(&r) != 0) return -1;
  // A short packet ends a receive early: the host's data ended there.
  if (status != USB_ST_DONE && status != USB_ST_SHORT) return -1;
  if (actual != nullptr) *actual = got;
  return 0;
}

// Returns once the buffer is handed over, not once it is sent, so buf must stay unchanged until a
// later wait for idle. A failure of the previous send surfaces here, and then the new buffer is
// not posted.
int bulkin_post(const std::uint8_t* buf, std::uint32_t size) {
  wait(c.flg_b, kIdle);
  if (c.bulkin_error != 0) {
    const int e = c.bulkin_error;
    c.bulkin_error = 0;
    printk("[msc] bulkin send err: %d", e);
    // Only the idle token goes back: an old buffer is never sent again.
    usb_os_set_flg(c.flg_b, kIdle);
    return e;
  }
  c.tx = buf;
  c.tx_size = size;
  usb_os_set_flg(c.flg_b, kTxRequest);
  return 0;
}

int bulkin_wait_idle() {
  // Taking the token shows that the last send has ended; putting it straight back lets the next
  // bulkin_post find it.
  wait(c.flg_b, kIdle);
  usb_os_set_flg(c.flg_b, kIdle);
  if (c.bulkin_error != 0) {
    const int e = c.bulkin_error;
    c.bulkin_error = 0;
    printk("[msc] bulkin sendwait err: %d (cmd: %02x)", e, c.cbw != nullptr ? c.cbw[15] : 0);
    return e;
  }
  return 0;
}

int bulkin_send(const std::uint8_t* buf, std::uint32_t size) {
  const int e = bulkin_post(buf, size);
  return e != 0 ? e : bulkin_wait_idle();
}

// The command set's transport.
int t_receive(std::uint8_t* buf, std::uint32_t size, std::uint32_t* actual) {
  return pipe_receive(MSC_PIPE_OUT, buf, size, actual);
}
void t_stall(int pipe) { usb_pipe_stall(pipe, 1); }
std::uint32_t t_max_packet() {
  std::uint32_t mps = 0;
  udc_pipe_limits(MSC_PIPE_IN, &mps, nullptr);
  return mps;
}
void t_enter() {
  if (c.sem > 0) usb_os_wai_sem(c.sem);
}
void t_leave() {
  if (c.sem > 0) usb_os_sig_sem(c.sem);
}
const msc_transport_t kTransport = {t_receive, bulkin_post, bulkin_send, bulkin_wait_idle,
                                    t_stall,   t_max_packet, t_enter,    t_leave};

void cmd_task(VP_INT) {
  if (usb_msc_media_ready() != 0) {
    printk("[msc] fail to initialize FSLIB");
    for (;;) usb_os_slp_tsk();
  }
  msc_scsi_start(&kTransport, c.buf[0], c.buf[1]);
  // The start delay, which a stop request cuts short.
  FLGPTN found = 0;
  usb_os_flg_wait_t delay{&found, static_cast<std::uint16_t>(c.flg_c), kStop, 1, c.start_delay};
  // The satisfied wait has already cleared kStop on flag C, so the result is kept in stop_now; the
  // poll below would not see the bit again.
  const bool stop_now = usb_os_twai_flg(&delay) == 0 && (found & kStop) != 0;
  c.start_delay = 100;
  for (;;) {
    found = 0;
    usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(c.flg_c), kStop, 1, 0};
    // The poll returns at once when no stop is pending. When mng_task aborts the pipes, the
    // receive below fails, the loop comes back here, finds kStop, answers kStopped and sleeps
    // until the task is terminated.
    if (stop_now || (usb_os_pol_flg(&w) == 0 && (found & kStop) != 0)) {
      usb_os_set_flg(c.flg_c, kStopped);
      for (;;) usb_os_slp_tsk();
    }
    std::uint32_t actual = 0;
    // A whole packet's room: a CBW of the wrong length shows as such.
    if (pipe_receive(MSC_PIPE_OUT, c.cbw, kCbwBytes, &actual) != 0) {
      usb_os_dly_tsk(1);
      continue;
    }
    msc_command_cycle(c.cbw, actual & 0xffffu);
  }
}

void bulkin_task(VP_INT) {
  c.bulkin_error = 0;
  usb_os_set_flg(c.flg_b, kIdle);
  for (;;) {
    FLGPTN found = 0;
    wait(c.flg_b, kTxRequest | kStop, &found);
    // Stop wins over a request found in the same wait: that buffer is dropped, so the command task
    // must already have ended.
    if ((found & kStop) != 0) {
      usb_os_set_flg(c.flg_b, kStopped);
      return;
    }
    if ((found & kTxRequest) == 0) continue;
    std::uint8_t status = 0;
    std::uint32_t actual = 0;
    usb_xfer_req_t r{};
    r.pipe = MSC_PIPE_IN;
    r.data = const_cast<std::uint8_t*>(c.tx);
    r.size = c.tx_size;
    r.status_out = &status;
    r.actual_out = &actual;
    const int e = USBSendWait(&r);
    // A short send counts as a failure even with USB_ST_DONE: 512 bytes asked and 500 sent stores
    // -1. The error is stored before kIdle is raised, so the task that takes the token sees it.
    if (e != 0 || status != USB_ST_DONE || actual != c.tx_size) {
      printk("[msc] bulkin send: %d %u/%u", status == USB_ST_DONE ? 0 : -1, static_cast<unsigned>(actual),
             static_cast<unsigned>(c.tx_size));
      c.bulkin_error = -1;
    }
    usb_os_set_flg(c.flg_b, kIdle);
  }
}

void mng_task(VP_INT) {
  for (;;) {
    FLGPTN found = 0;
    if (wait(c.flg_a, kMaxLun | kTerminate, &found) != 0) {
      usb_os_dly_tsk(10);
      continue;
    }
    if ((found & kTerminate) != 0) {
      // kStop goes up before the aborts, so a receive that they break off finds the stop on its
      // next poll. With the aborts first, the command task could enter a new receive and wait
      // there.
      usb_os_set_flg(c.flg_c, kStop);
      usb_pipe_abort(MSC_PIPE_IN);
      usb_pipe_abort(MSC_PIPE_OUT);
      wait(c.flg_c, kStopped);
      // Terminating a task does not give back a semaphore it holds. The manager takes it first, so
      // no section between t_enter and t_leave is cut in half.
      usb_os_wai_sem(c.sem);
      usb_os_ter_tsk(c.cmd);
      usb_os_clr_flg(c.flg_a, 0);
      usb_os_sig_sem(c.sem);
      usb_os_set_flg(c.flg_a, kTerminated);
      for (;;) usb_os_slp_tsk();
    }
    g_max_lun_reply[0] = c.max_lun;
    std::uint8_t status = 0;
    usb_xfer_req_t r{};
    r.pipe = 1;
    r.data = g_max_lun_reply.data();
    r.size = 1;
    r.status_out = &status;
    USBSendWait(&r);
  }
}

void class_request(VP_INT arg) {
  const auto* sp = reinterpret_cast<const usb_setup_t*>(arg);
  if (sp == nullptr) return;
  const usb_setup_t s = *sp;
  if (s.bmRequestType == 0x21 && s.bRequest == 0xff && s.wValue == 0 && s.wLength == 0 && s.wIndex == 0) {
    usb_xfer_req_t r{};
    r.pipe = 1;
    r.flags = USB_XFER_ZLP;
    usb_pipe_transmit(&r);
  } else if (s.bmRequestType == 0xa1 && s.bRequest == 0xfe && s.wValue == 0 && s.wLength == 1 && s.wIndex == 0) {
    // The reply needs a send that waits for its end, so the callback just raises the bit and
    // mng_task sends the byte.
    usb_os_set_flg(c.flg_a, kMaxLun);
  } else {
    usb_pipe_stall(0, 1);
    usb_pipe_stall(1, 1);
  }
}

void on_configured(VP_INT) {
  usb_pipe_stall(MSC_PIPE_IN, 0);
  usb_pipe_stall(MSC_PIPE_OUT, 0);
  if (msc_host_active()) {
    c.start_delay = 3000;
    usb_callback(10);
  }
}

int class_start(void) { return 0; }
int class_stop(void) { return 0; }

int make_task(ID* id, void (*fn)(VP_INT), PRI pri, const char* name) {
  const T_CTSK t{TA_HLNG, 0, fn, pri, 2048, nullptr};
  const int r = usb_os_acre_tsk(&t);
  if (r <= 0) return USB_ERR_KERNEL;
  *id = r;
  task_set_name(r, name);
  return 0;
}

}  // namespace

int msc_create(void) {
  // One block holds the command buffer and both data buffers: cbw at 0, buf[0] at 512 and buf[1]
  // at 512 + MSC_BUF_BYTES. raw is kept beside the aligned address because rel_align_buf takes it.
  if (c.raw == nullptr) {
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &c.raw, kCbwBytes + 2 * MSC_BUF_BYTES, 32, 1) != 0) return USB_ERR_KERNEL;
    c.cbw = static_cast<std::uint8_t*>(aligned);
    c.buf = {c.cbw + kCbwBytes, c.cbw + kCbwBytes + MSC_BUF_BYTES};
  }
  const T_CFLG a{TA_WMUL, 0}, bc{TA_WMUL | TA_CLR, 0};
  const T_CSEM sm{TA_TPRI, 1, 1};
  int id = 0;
  if ((id = usb_os_acre_flg(&a)) <= 0) return USB_ERR_KERNEL;
  c.flg_a = id;
  if ((id = usb_os_acre_flg(&bc)) <= 0) return USB_ERR_KERNEL;
  c.flg_b = id;
  if ((id = usb_os_acre_flg(&bc)) <= 0) return USB_ERR_KERNEL;
  c.flg_c = id;
  if ((id = usb_os_acre_sem(&sm)) <= 0) return USB_ERR_KERNEL;
  c.sem = id;
  if (make_task(&c.cmd, cmd_task, 37, "usb_strg_tsk") != 0 || make_task(&c.mng, mng_task, 36, "usb_strg_mng_tsk") != 0 ||
      make_task(&c.bulkin, bulkin_task, 38, "usb_strg_bulkin_tsk") != 0)
    return USB_ERR_KERNEL;
  const int luns = usb_msc_lun_count();
  // The host expects the highest unit number, not the count: two units give 1, and one or none
  // gives 0.
  c.max_lun = static_cast<std::uint8_t>(luns > 0 ? luns - 1 : 0);
  if (usb_class_set_callback(0, 4, on_configured) != 0 || usb_class_set_callback(0, 1, class_request) != 0) return -1;
  usb_os_act_tsk(c.mng);
  usb_os_act_tsk(c.cmd);
  usb_os_act_tsk(c.bulkin);
  c.created = 1;
  return 0;
}

int msc_delete(void) {
  if (c.created == 0) return 0;
  usb_class_set_callback(0, 4, nullptr);
  usb_class_set_callback(0, 1, nullptr);
  usb_os_set_flg(c.flg_a, kTerminate);
  wait(c.flg_a, kTerminated);
  int res = 0;
  // A task must be dormant before it can be deleted. mng_task sleeps and is terminated here; it
  // has already terminated the command task, so the second terminate is redundant and its result
  // is ignored.
  for (ID* t : {&c.mng, &c.cmd}) {
    usb_os_ter_tsk(*t);
    if (usb_os_del_tsk(*t) != 0) res = USB_ERR_KERNEL;
    *t = 0;
  }
  // The bulk-in task has to outlive the command task, which may need kIdle from it to finish its
  // last command.
  usb_os_set_flg(c.flg_b, kStop);
  wait(c.flg_b, kStopped);
  usb_os_ter_tsk(c.bulkin);
  if (usb_os_del_tsk(c.bulkin) != 0) res = USB_ERR_KERNEL;
  for (ID* f : {&c.flg_a, &c.flg_b, &c.flg_c})
    if (usb_os_del_flg(*f) != 0) res = USB_ERR_KERNEL;
  if (usb_os_del_sem(c.sem) != 0) res = USB_ERR_KERNEL;
  void* raw = c.raw;
  c = Class{};
  c.raw = raw;
  c.cbw = nullptr;
  if (raw != nullptr) {
    rel_align_buf(raw, 1);
    c.raw = nullptr;
  }
  return res;
}

int usb_msc_class_start(void) {
  std::uint8_t** set = usb_msc_descriptor_set();
  if (usb_build_descriptors(1, set) != 0) return -1;
  if (usb_class_stack_open(set) != 0) return -1;
  usb_class_info_t info{};
  info.config = 1;
  info.alt = 0;
  info.interface = 0;
  info.start = class_start;
  info.terminate = class_stop;
  info.flags = 1;
  if (usb_class_register_info(&info) != 0) return -1;
  if (c.created == 0 && msc_create() != 0) return -1;
  msc_mark_class_start();
  return usb_class_stack_start() == 0 ? 0 : -1;
}

int usb_msc_class_stop(void) {
  // The class's tasks end while the stack still carries their aborts.
  msc_delete();
  return usb_class_stack_stop() == 0 ? 0 : -1;
}

// Drops the ids and pointers without deleting or freeing anything, so it fits a state in which the
// kernel objects and the buffer block no longer exist.
void msc_class_forget(void) { c = Class{}; }
