// The controller task: every register access outside the interrupt decoder
// happens here, driven by three operation queues and a table of 29
// operations; the pipe records hold the requests being carried out.
#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/kit.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "soc/irq.h"
#include "sys/bsp.h"
#include "sys/irq.h"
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

// Runs USB requests on one task that takes numbered operations from three queues and carries them
// out on the controller. A transfer is recorded by usb_drv_submit and started by operation 1 to
// send or 2 to receive; operations 21 to 28 then move the record on piece by piece until
// end_locked writes the results and sets the caller's flag. Control requests arrive as operation
// 19 and are answered through pipe 1. A second task ends transfers whose timer ran out, so each
// pipe's record is guarded by its semaphore. The kernel objects must exist before usb_drv_request
// accepts anything.
constexpr std::size_t kQ1 = 1024, kQ2 = 32, kQ3 = 4;
constexpr PRI kDrvPri = 35, kAlarmPri = 34;

// A default record is an idle pipe. While busy, data moves forward, remaining falls and moved
// rises by the same count, so remaining plus moved stays the size asked for.
struct PipeRec {
  std::uint8_t busy = 0;
  std::uint32_t remaining = 0;
  std::uint8_t* data = nullptr;
  std::uint16_t status = 0;
  std::uint16_t flags = 0;
  std::uint32_t timeout = 0;
  std::uint32_t moved = 0;
  std::int16_t flag_id = 0;
  std::uint32_t pattern = 0;
  std::uint8_t* status_out = nullptr;
  std::uint32_t* actual_out = nullptr;
  std::uint32_t inflight = 0;  // bytes of the receive under way (pipe 2, bounce)
  bool running = false;        // a receive is under way
  bool bounce = false;
};

struct Objects {
  ID drv = 0, alarm = 0;
  std::array<ID, USB_PIPES> pipe_sem{};
  ID req_sem = 0;
  std::array<ID, 4> flg{};  // wake, timers, completion, acknowledgements
  ID cyc = 0;
};

struct Stack {
  usb_setup_t setup{};
  std::uint16_t dev_state = 0;
  // Byte 0 is the configuration value and bytes 2 to 4 the alternate settings of interfaces 0 to
  // 2.
  std::array<std::uint8_t, 5> config{};
  std::array<PipeRec, USB_PIPES> pipe{};
  std::uint8_t connected = 0;
  std::uint8_t ctrl_state = 0;
  std::uint8_t status_pending = 0;
  std::uint16_t address = 0;
  std::uint16_t dev_status = 0;
  std::array<std::uint8_t, USB_PIPES> halt{};
  std::array<std::uint8_t, 64> reply{};  // short control replies
};

struct Queues {
  std::array<std::uint8_t, kQ1> q1{};
  std::size_t r1 = 0, w1 = 0;
  std::array<std::array<std::uint8_t, 3>, kQ2> q2{};
  // This ring keeps one slot empty to tell full from empty, so it holds 31 entries; queue 1 fills
  // all its slots and relies on USB_DS_QFULL instead.
  std::size_t r2 = 0, w2 = 0;
  std::array<std::uint8_t, kQ3> q3{};
  std::size_t r3 = 0, w3 = 0;
};

Objects o;
Stack s;
Queues q;
bool g_irq = false;
bool g_stopped = false;
// A bus reset the framework has not been told of yet: the class's own
// transfers refresh the state word (clearing its reset bit) long before the
// framework's next look, so the word alone would never show it a PC.
bool g_reset_unread = false;

ID flag(int n) { return o.flg[static_cast<std::size_t>(n - 1)]; }
PipeRec& rec(int pipe) { return s.pipe[static_cast<std::size_t>(pipe)]; }

// Holds a pipe's semaphore (when the stack's objects exist).
class PipeLock {
 public:
  explicit PipeLock(int pipe) : id_(o.pipe_sem[static_cast<std::size_t>(pipe)]) {
    // The semaphore counts to 1, so a task that locks a pipe twice waits for itself: the _locked
    // functions expect the lock held, while end_all and reply take it themselves. A failed wait
    // clears the id, and the destructor then gives nothing back.
    if (id_ > 0 && usb_os_wai_sem(id_) != 0) id_ = 0;
  }
  ~PipeLock() {
    if (id_ > 0) usb_os_sig_sem(id_);
  }
  PipeLock(const PipeLock&) = delete;
  PipeLock& operator=(const PipeLock&) = delete;

 private:
  ID id_;
};

// Acknowledgement bits of the task-side operations 0-9.
constexpr std::array<FLGPTN, 10> kAck = {0x20, 0, 0, 1, 8, 0x10, 0x10, 4, 2, 0x40};

void ack(int op) {
  // A zero in the table means nobody waits for that operation: 1 and 2 have none, while 5 and 6
  // share 0x10.
  if (op < 0 || op > 9 || kAck[static_cast<std::size_t>(op)] == 0 || flag(4) <= 0) return;
  usb_os_set_flg(flag(4), kAck[static_cast<std::size_t>(op)]);
}

void end_locked(int pipe, std::uint8_t status, bool timer) {
  PipeRec& r = rec(pipe);
  if (r.busy == 0) return;
  if (!timer) usb_pipe_timer_stop(pipe);
  if (r.status_out != nullptr) *r.status_out = status;
  if (r.actual_out != nullptr) *r.actual_out = r.moved;
  // The flag goes last, from saved copies: the task it wakes finds its results written and the
  // record idle.
  const ID id = r.flag_id;
  const FLGPTN pat = r.pattern;
  r = PipeRec{};
  if (id > 0 && pat != 0) usb_os_set_flg(id, pat);
}

void end_all(std::uint8_t status) {
  for (int pipe = 0; pipe < USB_PIPES; ++pipe) {
    PipeLock l(pipe);
    end_locked(pipe, status, false);
  }
}

void clear_control() {
  s.address = 0;
  s.dev_status = 0;
  s.halt = {};
  s.ctrl_state = 0;
  s.status_pending = 0;
}

void stall_control() {
  s.setup = usb_setup_t{};
  udc_ep_command(0, 3);
  udc_ep_command(1, 3);
}

// Send on a pipe: the next piece, a closing zero-length packet, or the end.
void send_locked(int pipe) {
  PipeRec& r = rec(pipe);
  if (r.busy == 0) return;
  if (r.remaining != 0) {
    std::uint32_t mps = 0, piece = 0;
    udc_pipe_limits(pipe, &mps, &piece);
    // Pipe 3 ignores the usual piece limit: with buffer fill on it sends the class's byte count,
    // say 0xfe00 = 65024, otherwise 32 packets, which is 16384 bytes at 512 a packet.
    if (pipe == 3) piece = usb_get_buffer_fill() && usb_get_desc_bytes() != 0 ? usb_get_desc_bytes() : 32 * mps;
    if (pipe == 7 && usb_get_transfer_mode() == 2) piece = udc_iso_per_start();
    std::uint32_t n = std::min(r.remaining, piece);
    const std::uint8_t* from = r.data;
    // Data that dram_holds rejects goes through the pipe's own buffer, and the piece shrinks to
    // what that buffer takes. Without a buffer nothing starts and the request stays pending.
    if (!dram_holds(r.data, n)) {
      std::uint32_t cap = 0;
      std::uint8_t* b = udc_pipe_buffer(pipe, &cap);
      if (b == nullptr) return;
      n = std::min(n, cap);
      std::memcpy(b, r.data, n);
      from = b;
    }
    // Only an accepted start moves the record on; a refused one leaves the same piece for the next
    // send operation.
    if (udc_tx_start(pipe, from, n) != 0) {
      r.data += n;
      r.remaining -= n;
      r.moved += n;
    }
    return;
  }
  if ((r.flags & USB_XFER_ZLP) != 0) {
    // The flag is dropped before the command so the packet goes out once, and put back when the
    // controller deferred it, so the next send operation tries again.
    r.flags = static_cast<std::uint16_t>(r.flags & ~USB_XFER_ZLP);
    udc_ep_command(pipe, 5);
    if (udc_tx_deferred(pipe)) r.flags |= USB_XFER_ZLP;
    return;
  }
  // Reached only by an operation that finds nothing left to start, so the last piece is not
  // reported done by the call that started it.
  end_locked(pipe, USB_ST_DONE, false);
  if (pipe == 1) s.status_pending = 0;
}

void rx_start_locked(int pipe) {
  PipeRec& r = rec(pipe);
  std::uint32_t mps = 0, piece = 0;
  udc_pipe_limits(pipe, &mps, &piece);
  if (pipe == 2) piece = usb_get_buffer_fill() && usb_get_desc_bytes() != 0 ? usb_get_desc_bytes() : 32 * mps;
  std::uint32_t n = std::min(r.remaining, piece);
  std::uint8_t* to = r.data;
  // The controller writes whole packets: a piece that does not end on a
  // packet boundary lands in the pipe's buffer, never past the caller's.
  r.bounce = !dram_holds(r.data, n == 0 ? 1 : n) || (mps != 0 && n % mps != 0);
  // With 512-byte packets a 1000-byte piece leaves 488 over, so it takes the bounce buffer; 1024
  // bytes go straight to memory that dram_holds accepts.
  if (r.bounce) {
    std::uint32_t cap = 0;
    to = udc_pipe_buffer(pipe, &cap);
    if (to == nullptr) return;
    n = std::min(n, cap);
  }
  // Recorded before the start, because rx_account_locked compares what arrived with this figure to
  // spot a short transfer.
  r.inflight = n;
  r.running = true;
  udc_rx_start(pipe, to, n);
}

// Takes what a finished receive delivered; false when it ended the request.
bool rx_account_locked(int pipe, std::uint32_t got) {
  PipeRec& r = rec(pipe);
  // A whole packet can bring more than was asked for; the cap keeps the copy inside the caller's
  // buffer and remaining from wrapping below zero.
  got = std::min(got, r.remaining);
  if (r.bounce && got != 0) {
    std::uint32_t cap = 0;
    std::memcpy(r.data, udc_pipe_buffer(pipe, &cap), got);
  }
  const std::uint32_t asked = r.inflight;
  r.running = false;
  r.data += got;
  r.remaining -= got;
  r.moved += got;
  // With 1024 bytes wanted and asked for, 1000 arriving leave 24 and the piece fell short, so the
  // request ends. A full piece with bytes still to come carries on.
  if (r.remaining != 0 && got < asked) {
    r.status = USB_ST_SHORT;
    return false;
  }
  return true;
}

void recv_locked(int pipe, bool data_op) {
  PipeRec& r = rec(pipe);
  if (r.busy == 0) return;
  // While a reply waits for the host's status packet, a new receive on pipe 0 is not started; its
  // record stays as it is.
  if (pipe == 0 && s.status_pending != 0 && !data_op) return;
  if (data_op) {
    // A completion counts only if a receive is under way and the controller has finished it, so a
    // late or repeated one changes nothing.
    if (!r.running || !udc_rx_done(pipe)) return;
    udc_ep_error_check(pipe);
    if (!rx_account_locked(pipe, udc_rx_length(pipe))) {
      end_locked(pipe, USB_ST_SHORT, false);
      return;
    }
  } else if (r.running) {
    return;
  }
  if (r.remaining != 0) {
    rx_start_locked(pipe);
    return;
  }
  // The closing empty packet is received as a transfer of its own. With the flag cleared, its
  // completion falls through to the normal end. Pipe 2 skips this.
  if ((r.flags & USB_XFER_ZLP) != 0 && pipe != 2) {
    r.flags = static_cast<std::uint16_t>(r.flags & ~USB_XFER_ZLP);
    r.inflight = 0;
    r.running = true;
    udc_rx_start(pipe, nullptr, 0);
    return;
  }
  end_locked(pipe, USB_ST_DONE, false);
  // A control OUT data stage is over: the status stage is ours.
  if (pipe == 0 && s.ctrl_state != 0) udc_ep_command(1, 5);
}

void op_send(int pipe) {
  if (pipe < 0 || pipe >= USB_PIPES) return;
  PipeLock l(pipe);
  send_locked(pipe);
}
void op_recv(int pipe, bool data_op) {
  if (pipe < 0 || pipe >= USB_PIPES || (pipe & 1) != 0) return;
  PipeLock l(pipe);
  recv_locked(pipe, data_op);
}

void event(int slot, VP_INT arg) { usb_stack_event(slot, arg); }
// Handlers get a pointer to the live packet, which the next setup overwrites.
void event_setup(int slot) { event(slot, reinterpret_cast<VP_INT>(&s.setup)); }

// A reply on the control pipe: the first piece now, the rest as pipe 1's
// request; the host's 0-byte status packet is awaited on pipe 0.
void reply(const std::uint8_t* data, std::uint32_t len, bool zlp) {
  PipeLock l(1);
  PipeRec& r = rec(1);
  end_locked(1, USB_ST_ABORT, false);
  // Filled by hand instead of through usb_drv_submit, as no task waits for a reply: without a flag
  // id, end_locked wakes nobody. send_locked(1) starts the first piece at once, and later pieces
  // are driven by operation 22.
  r.busy = 1;
  r.status = 1;
  r.data = const_cast<std::uint8_t*>(data);
  r.remaining = len;
  r.flags = zlp ? USB_XFER_ZLP : 0;
  s.status_pending = 1;
  udc_setup_rearm();
  send_locked(1);
}
void reply_bytes(std::initializer_list<std::uint8_t> bytes) {
  // The bytes go into the stack's own buffer because pipe 1 may read them after this call returns;
  // the temporary list would be gone.
  std::copy(bytes.begin(), bytes.end(), s.reply.begin());
  reply(s.reply.data(), static_cast<std::uint32_t>(bytes.size()), false);
}
void status_in() { udc_ep_command(1, 5); }

void set_configuration_done(std::uint8_t value) {
  s.config[0] = value;
  usb_udc_setup_endpoints();
  clear_control();
  end_all(USB_ST_ABORT);
}

void get_descriptor() {
  const int type = s.setup.wValue >> 8, index = s.setup.wValue & 0xff;
  const std::uint8_t* d = nullptr;
  std::uint32_t len = 0;
  std::uint16_t total = 0;
  // The descriptor set counts 2 as high speed and 1 as full, so the controller's 1 becomes 2 and
  // anything else 1.
  const int speed = usb_get_speed() == 1 ? 2 : 1;
  switch (type) {
    case 1:
      d = usb_desc_device();
      len = d != nullptr ? 18 : 0;
      break;
    case 2:
      d = index == 0 ? usb_desc_get_config(0, speed, &total) : nullptr;
      len = total;
      break;
    case 3:
      if (index == 0xee) {
        const usb_ms_os_desc_t* ms = usb_ms_os_descriptor();
        if (ms->present) {
          d = ms->desc;
          len = d[0];
        }
      } else if (index < 4) {
        d = usb_desc_string(index);
        len = d != nullptr ? d[0] : 0;
      }
      break;
    case 6:
      d = usb_desc_qualifier();
      len = d != nullptr ? 10 : 0;
      break;
    case 7:
      d = index == 0 ? usb_desc_get_other_config(0, speed, &total) : nullptr;
      len = total;
      break;
    default: {
      std::uint16_t l = 0;
      d = usb_find_descriptor(static_cast<std::uint16_t>(type), &l);
      len = l;
    }
  }
  if (d == nullptr || s.setup.wLength == 0) {
    if (d != nullptr) {
      printk("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++");
      printk("+++++ [Warning] size for get_descriptor should not be 0. ++++++");
      printk("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++");
    }
    stall_control();
    return;
  }
  // Asked for 255 of a 64-byte descriptor with 64-byte packets: 64 bytes go out, then an empty
  // packet, or the host would wait for more. A 32-byte one ends by its own short packet and needs
  // none.
  const std::uint32_t n = std::min<std::uint32_t>(s.setup.wLength, len);
  std::uint32_t mps = 64;
  udc_pipe_limits(1, &mps, nullptr);
  // A reply shorter than asked that fills whole packets ends with a 0-byte one.
  reply(d, n, n < s.setup.wLength && mps != 0 && n % mps == 0);
  event_setup(7);
}

void standard_request() {
  const std::uint8_t recipient = s.setup.bmRequestType & 0x1f;
  const int pipe = udc_pipe_of_endpoint(s.setup.wIndex);
  switch (s.setup.bRequest) {
    case 0:  // GET_STATUS
      if (recipient == 0) reply_bytes({static_cast<std::uint8_t>(s.dev_status & 2u), 0});
      else if (recipient == 1 && s.setup.wIndex < 3) reply_bytes({0, 0});
      else if (recipient == 2 && ((s.setup.wIndex & 0x7f) == 0 || pipe > 0))
        reply_bytes({pipe > 0 ? s.halt[static_cast<std::size_t>(pipe)] : static_cast<std::uint8_t>(0), 0});
      else return stall_control();
      event_setup(6);
      return;
    case 1:  // CLEAR_FEATURE
    case 3: {  // SET_FEATURE
      const bool set = s.setup.bRequest == 3;
      if (recipient == 0 && s.setup.wValue == 1) {
        s.dev_status = static_cast<std::uint16_t>(set ? s.dev_status | 2u : s.dev_status & ~2u);
      } else if (recipient == 1 && s.setup.wIndex < 3) {
      } else if (recipient == 2 && s.setup.wValue == 0 && pipe > 0) {
        // The halt is set in the controller and noted in s.halt, which is where GET_STATUS reads
        // it.
        udc_ep_command(pipe, set ? 3 : 4);
        s.halt[static_cast<std::size_t>(pipe)] = set ? 1 : 0;
      } else {
        stall_control();
        return;
      }
      status_in();
      event_setup(set ? 14 : 13);
      return;
    }
    case 5:
      s.address = s.setup.wValue;
      status_in();
      event_setup(5);
      return;
    case 6: get_descriptor(); return;
    case 8:
      if (s.setup.wLength != 1) return stall_control();
      reply_bytes({s.config[0]});
      event_setup(9);
      return;
    case 9:
      if (s.setup.wValue > 1) return stall_control();
      // The endpoints are set up before the status stage, so the host learns of success only once
      // they are ready.
      set_configuration_done(static_cast<std::uint8_t>(s.setup.wValue));
      status_in();
      event_setup(10);
      return;
    case 10:
      // Interfaces 0 to 2 use config bytes 2 to 4; index 3 would fall outside the five-byte array.
      if (s.setup.wIndex >= 3) return stall_control();
      reply_bytes({s.config[2u + s.setup.wIndex]});
      event_setup(11);
      return;
    case 11:
      if (s.setup.wIndex >= 3) return stall_control();
      s.config[2u + s.setup.wIndex] = static_cast<std::uint8_t>(s.setup.wValue);
      usb_udc_setup_endpoints();
      clear_control();
      end_all(USB_ST_ABORT);
      status_in();
      event_setup(12);
      return;
    default: stall_control(); return;
  }
}

void vendor_request() {
  const usb_ms_os_desc_t* ms = usb_ms_os_descriptor();
  bool answered = false;
  // Reads bytes 6 and 7, low byte first, as the descriptor's own index; a null pointer gives -1,
  // which matches neither 4 nor 5.
  auto field6 = [](const std::uint8_t* p) { return p != nullptr ? p[6] | p[7] << 8 : -1; };
  if (ms->present && (s.setup.bmRequestType & 0x80) != 0) {
    if (s.setup.wIndex == 4 && field6(ms->feature) == 4) {
      reply(ms->feature, std::min<std::uint32_t>(s.setup.wLength, ms->feature_len), false);
      answered = true;
    } else if (s.setup.wIndex == 5 && field6(ms->property) == 5) {
      reply(ms->property, std::min<std::uint32_t>(s.setup.wLength, ms->property_len), false);
      answered = true;
    }
  }
  if (usb_stack_event(0, reinterpret_cast<VP_INT>(&s.setup)) != 0 && !answered && ms->present) stall_control();
}

void op_setup() {
  std::uint8_t wire[8];
  udc_setup_read(wire);
  usb_setup_from_wire(wire, &s.setup);
  // Bits 5 and 6 hold the type: 0xa1 gives 1, a class request, and ctrl_state becomes 2. Any
  // nonzero ctrl_state tells recv_locked that a status stage is owed after OUT data.
  const int type = (s.setup.bmRequestType >> 5) & 3;
  s.ctrl_state = static_cast<std::uint8_t>(type + 1);
  if (type == 0) {
    standard_request();
  } else if (type == 1) {
    if (usb_stack_event(1, reinterpret_cast<VP_INT>(&s.setup)) != 0) {
      stall_control();
    } else if ((s.setup.bmRequestType & 0x80) != 0 && s.setup.wLength != 0) {
      // The class answers on pipe 1; the host's status packet is awaited here.
      udc_setup_rearm();
    }
  } else if (type == 2) {
    vendor_request();
  } else {
    stall_control();
  }
}

void op_bus_reset() {
  // No cable means this was an unplug, not a reset: waiting tasks then see USB_ST_GONE and the
  // event in slot 3 carries 0 instead of 4.
  if (usb_cable_present()) {
    end_all(USB_ST_RESET);
    clear_control();
    usb_udc_start();  // flushes every transmit FIFO first
    udc_tx_flags_clear();
    s.config[0] = 0;
    s.dev_state = static_cast<std::uint16_t>((s.dev_state & ~USB_DS_SUSPENDED) | USB_DS_RESET_SEEN);
    g_reset_unread = true;
    event(4, 0);
    event(3, 4);
  } else {
    end_all(USB_ST_GONE);
    clear_control();
    s.dev_state = static_cast<std::uint16_t>(s.dev_state & ~USB_DS_POWERED);
    g_reset_unread = false;
    event(3, 0);
  }
}

void refresh_state() {
  const std::uint32_t st = readl(UDC_DEV_STS);
  s.dev_state = static_cast<std::uint16_t>((st & (1u << 12)) != 0 ? s.dev_state | USB_DS_SUSPENDED
                                                                  : s.dev_state & ~USB_DS_SUSPENDED);
  s.dev_state = static_cast<std::uint16_t>(s.dev_state & ~USB_DS_RESET_SEEN);
  const bool powered = (s.dev_state & USB_DS_POWERED) != 0;
  if (usb_cable_present()) {
    if (!powered && usb_cable_poll_id() <= 0) usb_callback(4);
    s.dev_state |= USB_DS_POWERED;
  } else {
    if (powered && usb_cable_poll_id() <= 0) usb_callback(5);
    s.dev_state = static_cast<std::uint16_t>(s.dev_state & ~USB_DS_POWERED);
    g_reset_unread = false;
  }
}

void run(int op, int pipe) {
  switch (op) {
    case 0:
      usb_irq_mask(0);
      udc_set_initialized(1);
      udc_hw_reset();
      s.connected = 0;
      // Makes drv_task park itself after the acknowledgement below has gone out, so the requester
      // is not left waiting.
      g_stopped = true;
      break;
    case 1: op_send(pipe); break;
    case 2: op_recv(pipe, false); break;
    case 3:
    case 4: udc_ep_command(pipe, 2); break;
    case 5:
      udc_ep_command(pipe, 3);
      if (pipe >= 0 && pipe < USB_PIPES) s.halt[static_cast<std::size_t>(pipe)] = 1;
      break;
    case 6:
      udc_ep_command(pipe, 4);
      if (pipe >= 0 && pipe < USB_PIPES) s.halt[static_cast<std::size_t>(pipe)] = 0;
      break;
    case 7: break;  // the controller model has no resume signalling of its own
    case 8: refresh_state(); break;
    case 9: break;
    case 10: event(3, 4); break;
    case 11:
      end_all(USB_ST_GONE);
      clear_control();
      s.dev_state = static_cast<std::uint16_t>(s.dev_state & ~USB_DS_POWERED);
      event(3, 0);
      break;
    case 12: {
      const std::uint32_t st = readl(UDC_DEV_STS);
      // Here the controller reports the configuration in its status register instead of passing on
      // a packet, so one is built for the handlers: 0x00, 9 and the low four bits as the value.
      s.setup = {0x00, 9, static_cast<std::uint16_t>(st & 0xfu), 0, 0};
      if ((st & 0xfu) > 1) {
        stall_control();
        break;
      }
      set_configuration_done(static_cast<std::uint8_t>(st & 0xfu));
      event_setup(10);
      udc_request_handled();
      break;
    }
    case 13: {
      const std::uint32_t st = readl(UDC_DEV_STS);
      // For a status word of 0x120 the interface is 2 and the alternate setting 1, so config byte
      // 4 becomes 1.
      const std::uint16_t itf = static_cast<std::uint16_t>((st >> 4) & 0xfu);
      s.setup = {0x01, 11, static_cast<std::uint16_t>((st >> 8) & 0xfu), itf, 0};
      if (itf >= 3) {
        stall_control();
        break;
      }
      s.config[2u + itf] = static_cast<std::uint8_t>(s.setup.wValue);
      usb_udc_setup_endpoints();
      clear_control();
      end_all(USB_ST_ABORT);
      event_setup(12);
      udc_request_handled();
      break;
    }
    case 14: break;
    case 15: op_bus_reset(); break;
    case 16:
      s.dev_state |= USB_DS_SUSPENDED;
      event(2, 2);
      break;
    case 17: break;
    case 18: usb_udc_setup_endpoints(); break;
    case 19: op_setup(); break;
    case 20:
      udc_setup_rearm();
      s.status_pending = 0;
      s.ctrl_state = 0;
      break;
    case 21:
    case 23:
    case 25:
    // The operation number carries the pipe: 25 is a receive on pipe 4, and 24 below a send on
    // pipe 3.
    case 27: op_recv(op - 21, true); break;
    case 22:
    case 24:
    case 26:
    case 28: op_send(op - 21); break;
    default: break;
  }
  // Last, so a waiting requester runs on only after the operation is carried out.
  ack(op);
}

bool take(int queue, int* op, int* pipe) {
  *pipe = 0;
  switch (queue) {
    case 1:
      // Equal positions mean empty unless the full bit is set; taking one entry clears it.
      if (q.r1 == q.w1 && (s.dev_state & USB_DS_QFULL) == 0) return false;
      *op = q.q1[q.r1];
      q.r1 = (q.r1 + 1) % kQ1;
      s.dev_state = static_cast<std::uint16_t>(s.dev_state & ~USB_DS_QFULL);
      return true;
    case 2: {
      if (q.r2 == q.w2) return false;
      const auto& e = q.q2[q.r2];
      *op = e[0];
      *pipe = e[1];
      q.r2 = (q.r2 + 1) % kQ2;
      return true;
    }
    default:
      if (q.r3 == q.w3) return false;
      *op = q.q3[q.r3];
      q.r3 = (q.r3 + 1) % kQ3;
      return true;
  }
}

void drv_task(VP_INT) {
  for (;;) {
    int op = USB_OP_NONE, pipe = 0;
    bool got = take(1, &op, &pipe) || take(2, &op, &pipe) || take(3, &op, &pipe);
    if (!got) {
      FLGPTN found = 0;
      usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(flag(1)), 0x7, 1, 0};
      if (usb_os_wai_flg(&w) != 0) {
        usb_os_dly_tsk(1);
        continue;
      }
      // The mask keeps the bits not found. Clearing comes before the queues are read, so an entry
      // posted meanwhile sets its bit anew and is not slept through.
      usb_os_clr_flg(flag(1), ~found);
      got = ((found & 2u) != 0 && take(2, &op, &pipe)) || ((found & 1u) != 0 && take(1, &op, &pipe)) ||
            ((found & 4u) != 0 && take(3, &op, &pipe));
      if (!got) continue;
    }
    if (op == USB_OP_NONE) continue;
    run(op, pipe);
    if (g_stopped) {
      for (;;) usb_os_slp_tsk();
    }
  }
}

void usb_isr(void*) {
  udc_irq_decode();
}

// Pipe timers: one 1 ms cyclic handler serves all eight.
struct Timer {
  std::uint8_t active = 0;
  // In ticks of 1 ms, so 30 seconds until a start gives another value, which then stays for later
  // starts with 0.
  std::uint32_t period = 30000;
  std::uint32_t remaining = 0;
};
std::array<Timer, USB_PIPES> g_timers{};
int g_timers_active = 0;

void timer_tick(VP_INT) {
  // The handler only counts and sets a flag; ending a request may wait for a semaphore, which
  // alarm_task can do and a cyclic handler cannot.
  bool fired = false;
  for (Timer& t : g_timers)
    if (t.active != 0 && t.remaining > 0 && --t.remaining == 0) fired = true;
  if (fired && flag(2) > 0) usb_os_iset_flg(flag(2), 1);
}

void alarm_task(VP_INT) {
  for (;;) {
    FLGPTN found = 0;
    usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(flag(2)), 1, 1, 0};
    if (usb_os_wai_flg(&w) != 0) {
      usb_os_dly_tsk(10);
      continue;
    }
    // Cleared before the scan, so a timer that runs out during it wakes the task once more.
    usb_os_clr_flg(flag(2), ~1u);
    for (int pipe = 0; pipe < USB_PIPES; ++pipe) {
      Timer& t = g_timers[static_cast<std::size_t>(pipe)];
      if (t.active == 0 || t.remaining != 0) continue;
      t.active = 0;
      if (--g_timers_active == 0 && o.cyc > 0) usb_os_stp_cyc(o.cyc);
      PipeLock l(pipe);
      end_locked(pipe, USB_ST_TIMEOUT, true);
    }
  }
}

}  // namespace

void usb_pipe_timer_init(void) {
  g_timers = {};
  g_timers_active = 0;
}

void usb_pipe_timer_start(int pipe, std::uint32_t period) {
  if (pipe < 0 || pipe >= USB_PIPES) return;
  Timer& t = g_timers[static_cast<std::size_t>(pipe)];
  if (t.active != 0) return;
  t.active = 1;
  if (period != 0) t.period = period;
  t.remaining = t.period;
  // The cyclic handler runs only while some timer is active: the first start turns it on, the last
  // stop turns it off.
  if (g_timers_active++ == 0 && o.cyc > 0) usb_os_sta_cyc(o.cyc);
}

void usb_pipe_timer_stop(int pipe) {
  if (pipe < 0 || pipe >= USB_PIPES) return;
  Timer& t = g_timers[static_cast<std::size_t>(pipe)];
  if (t.active == 0) return;
  t.active = 0;
  if (--g_timers_active == 0 && o.cyc > 0) usb_os_stp_cyc(o.cyc);
}

ID usb_timer_flag(void) { return flag(2); }

void usb_drv_post(int op, int queue) {
  if (queue == 2) {
    usb_drv_request(op, 0, 1);
    return;
  }
  std::size_t& w = queue == 1 ? q.w1 : q.w3;
  std::size_t& r = queue == 1 ? q.r1 : q.r3;
  const std::size_t n = queue == 1 ? kQ1 : kQ3;
  std::uint8_t* slots = queue == 1 ? q.q1.data() : q.q3.data();
  if ((s.dev_state & USB_DS_QFULL) != 0) {
    // Full: the oldest entry makes room.
    r = (r + 1) % n;
    s.dev_state = static_cast<std::uint16_t>((s.dev_state & ~USB_DS_QFULL) | USB_DS_QOVER);
  }
  slots[w] = static_cast<std::uint8_t>(op);
  w = (w + 1) % n;
  if (w == r) s.dev_state |= USB_DS_QFULL;
  if (flag(1) > 0) {
    const FLGPTN bit = queue == 1 ? 1 : 4;
    if (sns_ctx()) usb_os_iset_flg(flag(1), bit);
    else usb_os_set_flg(flag(1), bit);
  }
}

int usb_drv_request(int op, int pipe, int arg) {
  if (o.drv <= 0) return -1;
  // The driver task skips the semaphore and the wait, because only it could carry out the
  // operation it would wait for.
  const bool self = usb_drv_in_task() != 0;
  if (!self && o.req_sem > 0) usb_os_wai_sem(o.req_sem);
  usb_os_loc_cpu();
  const std::size_t next = (q.w2 + 1) % kQ2;
  const bool room = next != q.r2;
  if (room) {
    q.q2[q.w2] = {static_cast<std::uint8_t>(op), static_cast<std::uint8_t>(pipe), static_cast<std::uint8_t>(arg)};
    q.w2 = next;
  }
  usb_os_unl_cpu();
  if (room) usb_os_set_flg(flag(1), 2);
  if (!self && o.req_sem > 0) usb_os_sig_sem(o.req_sem);
  if (!room) {
    printk("[USB] request queue full: operation %d on pipe %d refused", op, pipe);
    return -1;
  }
  // From here on the caller waits for the operation to be carried out, unless it declined with arg
  // 1 or the operation has no acknowledgement bit.
  if (arg == 1 || self) return 0;
  if (op < 0 || op > 9 || kAck[static_cast<std::size_t>(op)] == 0) return 0;
  FLGPTN found = 0;
  usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(flag(4)), kAck[static_cast<std::size_t>(op)], 1, 0};
  return usb_os_wai_flg(&w) == 0 ? 0 : -1;
}

int usb_drv_prepare(void) {
  if (udc_controller_setup() != 0) return -1;
  usb_udc_start();
  s.halt = {};
  irq_set_trigger(soc::irq::kUsbDevice, IRQ_HIGH_LEVEL);
  if (!g_irq) {
    if (irq_request(soc::irq::kUsbDevice, IRQF_SHARED | IRQF_MASK_WHILE_RUNNING, usb_isr, nullptr) != 0) return -1;
    g_irq = true;
  }
  irq_enable(soc::irq::kUsbDevice, usb_isr);
  udc_set_irq_installed(1);
  return 0;
}

int usb_drv_start(void) {
  if (flag(1) > 0) usb_os_clr_flg(flag(1), 0);
  s.connected = 1;
  g_stopped = false;
  g_reset_unread = false;
  usb_udc_start();
  irq_enable(soc::irq::kUsbDevice, usb_isr);
  writel(UDC_DEV_CTL, readl(UDC_DEV_CTL) | 1u);
  if (usb_cable_present()) s.dev_state |= USB_DS_POWERED;
  return 0;
}

int usb_drv_resources_create(void) {
  // Each loop stops at the first failure and the ids gained so far are in o, so one call to
  // usb_drv_resources_delete undoes a partial creation.
  bool ok = true;
  for (int i = 0; i < USB_PIPES + 1 && ok; ++i) {
    const T_CSEM c{TA_TFIFO, 1, 1};
    const int id = usb_os_acre_sem(&c);
    ok = id > 0;
    if (ok) (i < USB_PIPES ? o.pipe_sem[static_cast<std::size_t>(i)] : o.req_sem) = id;
  }
  for (std::size_t i = 0; i < o.flg.size() && ok; ++i) {
    const T_CFLG c{TA_TFIFO | TA_WMUL, 0};
    const int id = usb_os_acre_flg(&c);
    ok = id > 0;
    if (ok) o.flg[i] = id;
  }
  if (ok) {
    const T_CCYC c{TA_HLNG, 0, timer_tick, 1, 0};
    const int id = usb_os_acre_cyc(&c);
    ok = id > 0;
    if (ok) o.cyc = id;
  }
  if (ok) {
    // The tasks run as soon as they are created, so the semaphores and flags they use must come
    // first.
    const T_CTSK c{TA_HLNG | TA_ACT, 0, drv_task, kDrvPri, 2048, nullptr};
    const int id = usb_os_acre_tsk(&c);
    ok = id > 0;
    if (ok) {
      o.drv = id;
      task_set_name(id, "udc_drv_tsk");
    }
  }
  if (ok) {
    const T_CTSK c{TA_HLNG | TA_ACT, 0, alarm_task, kAlarmPri, 512, nullptr};
    const int id = usb_os_acre_tsk(&c);
    ok = id > 0;
    if (ok) {
      o.alarm = id;
      task_set_name(id, "UTMMalarmtsk");
    }
  }
  if (!ok) {
    usb_drv_resources_delete();
    return USB_ERR_KERNEL;
  }
  return 0;
}

int usb_drv_resources_delete(void) {
  int res = 0;
  // Tasks go first, since they use the objects deleted after them. A failed deletion is reported
  // at the end but does not stop the rest.
  for (ID* t : {&o.drv, &o.alarm}) {
    if (*t <= 0) continue;
    usb_os_ter_tsk(*t);
    if (usb_os_del_tsk(*t) != 0) res = USB_ERR_KERNEL;
    *t = 0;
  }
  for (std::size_t i = 0; i <= o.pipe_sem.size(); ++i) {
    ID& id = i < o.pipe_sem.size() ? o.pipe_sem[i] : o.req_sem;
    if (id <= 0) continue;
    usb_os_sig_sem(id);
    if (usb_os_del_sem(id) != 0) res = USB_ERR_KERNEL;
    id = 0;
  }
  for (ID& id : o.flg) {
    if (id <= 0) continue;
    if (usb_os_del_flg(id) != 0) res = USB_ERR_KERNEL;
    id = 0;
  }
  if (o.cyc > 0) {
    usb_os_stp_cyc(o.cyc);
    if (usb_os_del_cyc(o.cyc) != 0) res = USB_ERR_KERNEL;
    o.cyc = 0;
  }
  return res;
}

// Only records the request, which must name an existing pipe; nothing moves until operation 1 or 2
// runs. The data and the two result pointers are kept, so they must stay valid until the request
// ends.
int usb_drv_submit(const usb_xfer_req_t* req) {
  const int pipe = req->pipe;
  PipeLock l(pipe);
  PipeRec& r = rec(pipe);
  if (r.busy != 0) return USB_ERR_BUSY;
  // A completion nobody waited for (its task ended before an abort ended
  // its request) must not end the wait for this one.
  if (req->flag_id > 0 && req->pipe_mask != 0) usb_os_clr_flg(req->flag_id, ~req->pipe_mask);
  r.remaining = req->size;
  r.data = static_cast<std::uint8_t*>(req->data);
  r.flags = req->flags;
  r.timeout = req->timeout;
  r.moved = 0;
  r.flag_id = static_cast<std::int16_t>(req->flag_id);
  r.pattern = req->pipe_mask;
  r.status_out = req->status_out;
  r.actual_out = req->actual_out;
  r.busy = 1;
  r.status = 1;
  // Started last and under the lock, so the alarm task cannot end a half-filled record.
  if ((req->flags & USB_XFER_TIMED) != 0) usb_pipe_timer_start(pipe, req->timeout);
  return 0;
}

void usb_drv_end(int pipe, std::uint8_t status, bool timer) {
  if (pipe < 0 || pipe >= USB_PIPES) return;
  PipeLock l(pipe);
  end_locked(pipe, status, timer);
}

int usb_drv_in_task(void) {
  if (o.drv <= 0 || sns_ctx()) return 0;
  ID self = 0;
  return get_tid(&self) == E_OK && self == o.drv ? 1 : 0;
}
int usb_drv_task_running(void) { return o.drv > 0 && !g_stopped ? 1 : 0; }
ID usb_drv_completion_flag(void) { return flag(3); }
ID usb_drv_ack_flag(void) { return flag(4); }

std::uint16_t usb_drv_device_state(void) { return s.dev_state; }
const std::uint8_t* usb_drv_config_record(void) { return s.config.data(); }

int usb_drv_dev_state_word(void) {
  if (!usb_drv_in_task() && o.drv > 0 && !g_stopped) {
    // The word as it stood before the refresh clears the reset bit, with a
    // reset not yet read here.
    const std::uint16_t before = s.dev_state;
    usb_drv_request(8, 0, 0);
    const bool reset = (before & USB_DS_RESET_SEEN) != 0 || g_reset_unread;
    g_reset_unread = false;
    return (s.dev_state & ~USB_DS_RESET_SEEN) | (reset ? USB_DS_RESET_SEEN : 0);
  }
  // The driver task cannot wait for its own refresh, so it gets the word as it stands.
  return s.dev_state;
}

void usb_drv_shutdown(void) {
  usb_stack_event(3, 0);
  usb_power_event(0);
  // At most 300 waits of 10 ms, three seconds, before the shutdown goes on regardless.
  for (int polls = 0; msc_get_rw_busy() != 0; ++polls) {
    if (polls == 300) {
      printk("[msc]R/W busy");
      break;
    }
    usb_os_dly_tsk(10);
  }
  // The class's tasks end first: their last requests still reach the host.
  msc_delete();
  // This must come before the state is wiped below, because the records hold the flags of the
  // waiting tasks.
  end_all(USB_ST_ABORT);
  usb_class_stack_stop();
  usb_desc_clear();
  usb_class_mng_reset();
  s = Stack{};
  if (g_irq) {
    irq_disable(soc::irq::kUsbDevice, usb_isr);
    irq_release(soc::irq::kUsbDevice, usb_isr);
    g_irq = false;
  }
  udc_set_irq_installed(0);
  writel(UDC_DEV_CTL, readl(UDC_DEV_CTL) & ~4u);
  // Bounded, so a bit 15 that never comes up cannot hang the shutdown.
  for (int reads = 0; (readl(UDC_DEV_STS) & (1u << 15)) == 0 && reads < 10000; ++reads)
    (void)readl(UDC_BASE + 0x800);
  usb_extra_descriptors_clear();
}

// The middleware's name for the shutdown at a class stop.
void usb_stack_shutdown(void) { usb_drv_shutdown(); }

void usb_drv_clear_state(void) {
  s = Stack{};
  q = Queues{};
}

void usb_stack_power_on(void) {
  udc_dma_reset();
  usb_drv_reset();
  msc_class_forget();
  msc_drive_power_on();
  usb_class_mng_reset();
  usb_stack_events_clear();
}

// Forgets the kernel ids without deleting the objects, so it suits a start from nothing; a running
// stack needs usb_drv_resources_delete first.
void usb_drv_reset(void) {
  g_irq = false;
  g_stopped = false;
  g_reset_unread = false;
  o = Objects{};
  s = Stack{};
  q = Queues{};
  usb_pipe_timer_init();
}
