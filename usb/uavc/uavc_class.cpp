// The web camera's class control framework: class 7 on the USB stack, the
// control task that takes each class request, reads its data stage and
// hands it to the unit that owns its entity, the six unit tasks, the
// SET_INTERFACE switch of the streams, and the blocking sends and receives
// the streams and the units use.
#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/itron.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/os.h"
#include "usb/stack.h"
#include "usb/udc.h"
#include "usb/uavc.h"
#include "usb/uavc_units.h"

namespace {

// Serves the camera's control requests through a chain of tasks. A callback copies the setup
// packet into a single slot and sets a flag; the control task wakes, fetches OUT data and mails
// one shared request block to a unit task, which runs its handler and sets a second flag that
// frees the control task for the next request. The block and its message exist once, so one
// request at a time is in hand. Flags and mailboxes must exist before the tasks that wait on them,
// and teardown ends those tasks first.
constexpr FLGPTN kRequest = 1, kDone = 2;
constexpr std::uint32_t kHmsgClassStart = 0xf1000041u;
constexpr std::uint32_t kHmsgStartEncode = 0xf1000006u, kHmsgStopEncode = 0xf1000007u;
constexpr std::uint32_t kDefaultTmo = 200;
constexpr PRI kPri = 10;
constexpr SIZE kStack = 4096;

// The request block: the OUT data stage, then the setup packet's copy.
struct ReqBlock {
  std::array<std::uint8_t, UAVC_DATA_MAX> data;
  std::array<std::uint8_t, 8> setup;
};
// The link must stay the first member: the mailbox hands back a T_MSG pointer, and unit_task casts
// it straight to ReqMsg.
struct ReqMsg {
  T_MSG link;
  ReqBlock* block;
};

struct Unit {
  const char* task_name;
  const char* mbx_name;
  const char* start_msg;
  const char* term_msg;  // null: ends silently
  const char* each_msg;  // printed for every request, or null
  void (*handle)(const uavc_request_t& req);
  ID task = E_NOID, mbx = E_NOID, done = E_NOID;
};

// Indexes g_units, so the order here must match the rows of the table; kUnits is their count.
enum UnitIndex : int { kVendorXu, kIt, kPu, kUvcXu, kUacFu, kOc, kUnits };

std::array<Unit, kUnits> g_units = {{
    {"uavc_xu_control", "UAVC eXtension Unit", "Start to run xu control task", nullptr, nullptr, uavc_xu_handle},
    {"uvc_it_control", "UVC Input Terminal", "Start to run UVC it control task", "UVC it control task terminated.",
     "Received UVC IT mailbox message", uvc_it_handle},
    {"uvc_pu_control", "UVC Processing Unit", "Start to run UVC pu control task", "UVC pu control task terminated.",
     nullptr, uvc_pu_handle},
    {"uvc_xu_control", "UVC eXtension Unit", "Start to run UVC xu control task", "uvc xu control task terminated.",
     nullptr, uvc_xu_handle},
    {"uac_fu_control", "UAC feature Unit", "Start to run UAC FU control task", "UAC FU control task terminated.",
     nullptr, uac_fu_handle},
    {"uvc_oc_control", "UVC Other Control", "Start to run UVC oc control task", "UVC oc control task terminated.",
     "Received UVC OC mailbox message", uvc_oc_handle},
}};

struct Framework {
  ID ctrl = E_NOID, dev_flg = E_NOID, cls_flg = E_NOID;
  std::array<std::uint8_t, 8> pending{};
  std::uint8_t saved_stream_if = 0;
  std::uint32_t tx_timeouts = 0;
};
Framework g;
ReqBlock g_block{};
ReqMsg g_msg{{nullptr}, &g_block};
std::array<std::uint8_t, 4> g_dummy_tx{}, g_dummy_rx{};

// Maps the entity, the high byte of wIndex, to a row of g_units. An entity not listed goes to kOc,
// so the result is a valid index for any input: wIndex 0x0A01 gives entity 10 and the kUvcXu row.
int unit_of(std::uint8_t entity) {
  switch (entity) {
    case UAVC_ENTITY_VENDOR_XU: return kVendorXu;
    case UAVC_ENTITY_IT: return kIt;
    case UAVC_ENTITY_PU: return kPu;
    case 10:
    case 11:
    case 12: return kUvcXu;
    case UAVC_ENTITY_FU: return kUacFu;
    default: return kOc;
  }
}

void unit_task(VP_INT exinf) {
  Unit& u = g_units[static_cast<std::size_t>(exinf)];
  printk("%s", u.start_msg);
  for (;;) {
    T_MSG* m = nullptr;
    if (rcv_mbx(u.mbx, &m) != E_OK) {
      if (u.term_msg != nullptr) printk("%s", u.term_msg);
      return;
    }
    if (u.each_msg != nullptr) printk("%s", u.each_msg);
    const ReqBlock* blk = reinterpret_cast<ReqMsg*>(m)->block;
    uavc_request_t req{};
    usb_setup_from_wire(blk->setup.data(), &req.setup);
    // Points into the shared block instead of copying it, so a handler may use the data only until
    // it returns; the done flag set below lets ctrl_task overwrite it.
    req.data = blk->data.data();
    u.handle(req);
    if (u.done == E_NOID) printk("[UVCOC] request_done_flag is E_NOID.");
    else usb_os_set_flg(u.done, kDone);
  }
}

int wait_all(ID flg, FLGPTN bits) {
  FLGPTN found = 0;
  usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(flg), bits, 0, 0};
  return usb_os_wai_flg(&w);
}

void ctrl_task(VP_INT) {
  printk("Start to run uavc control task");
  for (;;) {
    if (wait_all(g.dev_flg, kRequest) != 0) return;
    usb_os_clr_flg(g.dev_flg, ~kRequest);
    usb_setup_t s{};
    usb_setup_from_wire(g.pending.data(), &s);
    // Passes requests that are IN, of class type, or have recipient bit 0 set, such as 0x21 and
    // 0xA1. A bmRequestType of 0x40 has none of these bits and is answered with an empty packet.
    if ((s.bmRequestType & (0x80 | 0x20 | 0x01)) == 0) {
      uavc_ep0_tx(nullptr, 0, nullptr);
      continue;
    }
    g_block.setup = g.pending;
    if (s.bmRequestType == 0x21 && s.wLength != 0) {
      // A data stage longer than the buffer is refused, not written past it.
      if (s.wLength > UAVC_DATA_MAX) {
        printk("[UAVC] request data(%d) more than %d, stalled.", s.wLength, static_cast<int>(UAVC_DATA_MAX));
        usb_pipe_stall(0, 1);
        usb_pipe_stall(1, 1);
        continue;
      }
      std::uint32_t got = 0;
      uavc_ep0_rx(g_block.data.data(), s.wLength, &got);
      // uavc_ep0_rx reports 0 bytes on failure, so failed and short data stages both end here and
      // the unit never sees partial data.
      if (got != s.wLength) {
        uavc_ep0_tx(nullptr, 0, nullptr);
        continue;
      }
    }
    Unit& u = g_units[static_cast<std::size_t>(unit_of(static_cast<std::uint8_t>(s.wIndex >> 8)))];
    if (u.mbx == E_NOID || snd_mbx(u.mbx, &g_msg.link) != E_OK) continue;
    // Holds the next request back until the unit is done. g_msg is linked into the mailbox queue
    // and g_block is read by the handler, so reusing either earlier would corrupt the request in
    // progress.
    wait_all(g.cls_flg, kDone);
    usb_os_clr_flg(g.cls_flg, ~kDone);
  }
}

// A slot already filled counts as success, so a repeated uavc_start keeps the existing flag. On
// failure the slot stays E_NOID.
int flg_create(ID* slot, const char* name) {
  if (*slot != E_NOID) return 1;
  const T_CFLG rec{TA_CLR, 0};
  const int id = usb_os_acre_flg(&rec);
  if (id <= 0) {
    printk("[Error] %s Flag fails to create", name);
    return 0;
  }
  *slot = id;
  return 1;
}

int mbx_create(ID* slot, const char* name) {
  if (*slot != E_NOID) return 1;
  const T_CMBX rec{0, 5, nullptr};
  const ER_ID id = acre_mbx(&rec);
  if (id <= 0) {
    printk("[Error] %s mailbox fails to create", name);
    return 0;
  }
  *slot = id;
  return 1;
}

int tsk_create(ID* slot, void (*entry)(VP_INT), VP_INT exinf, const char* name) {
  if (*slot != E_NOID) return 1;
  const T_CTSK rec{TA_HLNG | TA_ACT, exinf, entry, kPri, kStack, nullptr};
  const int id = usb_os_acre_tsk(&rec);
  if (id <= 0) {
    printk("[Error] Fail to creat %s.", name);
    return 0;
  }
  *slot = id;
  task_set_name(id, name);
  return 1;
}

// The done flag and the mailbox come before the task, because TA_ACT starts it at creation and a
// failed receive would end it.
void unit_create(int i) {
  Unit& u = g_units[static_cast<std::size_t>(i)];
  u.done = g.cls_flg;
  mbx_create(&u.mbx, u.mbx_name);
  tsk_create(&u.task, unit_task, i, u.task_name);
}

void unit_delete(int i) {
  Unit& u = g_units[static_cast<std::size_t>(i)];
  u.done = E_NOID;
  if (u.task != E_NOID) {
    usb_os_ter_tsk(u.task);
    usb_os_del_tsk(u.task);
    u.task = E_NOID;
  }
  if (u.mbx != E_NOID) {
    del_mbx(u.mbx);
    u.mbx = E_NOID;
  }
}

// Stops stream transfers first, then the control task so that nothing more is mailed to the units,
// then the units, and last the flags the tasks use. Slots go back to E_NOID so that a later
// uavc_start creates them anew.
void delete_all(int abort_passes) {
  for (int i = 0; i < abort_passes; ++i) uavc_abort_pipes();
  if (g.ctrl != E_NOID) {
    usb_os_ter_tsk(g.ctrl);
    usb_os_del_tsk(g.ctrl);
    g.ctrl = E_NOID;
  }
  for (int i : {kVendorXu, kUvcXu, kIt, kPu, kOc, kUacFu}) unit_delete(i);
  for (ID* f : {&g.dev_flg, &g.cls_flg}) {
    if (*f != E_NOID) usb_os_del_flg(*f);
    *f = E_NOID;
  }
}

void class_request_cb(VP_INT arg) { uavc_class_request_cb(reinterpret_cast<const std::uint8_t*>(arg)); }
void set_interface_cb(VP_INT arg) { uavc_set_interface_cb(reinterpret_cast<const std::uint8_t*>(arg)); }

int send(int pipe, const void* data, std::uint32_t size, std::uint32_t* actual, std::uint16_t flags,
         std::uint32_t tmo, std::uint8_t* status) {
  const usb_xfer_result_t x = usb_xfer_wait(true, pipe, const_cast<void*>(data), size, flags, tmo);
  *status = x.status;
  if (x.result == 0 && actual != nullptr) *actual = x.actual;
  return x.result;
}

// One blocking receive; the submit result, the status and the bytes taken.
int receive(int pipe, void* data, std::uint32_t size, std::uint32_t* got, std::uint8_t* status) {
  const usb_xfer_result_t x = usb_xfer_wait(false, pipe, data, size);
  *got = x.actual;
  *status = x.status;
  return x.result;
}

}  // namespace

// ------------------------------------------------------------ class glue

int uavc_class_init(void) {
  std::uint8_t** set = uavc_descriptor_set();
  // The set must be built before it is registered, and both callbacks are in place before the
  // stack starts. The first failing step returns -1 without undoing the earlier ones.
  usb_build_descriptors(7, set);
  if (usb_class_open_register(set, uavc_start, uavc_task_terminate) != 0) return -1;
  if (usb_class_set_callback(0, 1, class_request_cb) != 0) return -1;
  if (usb_class_set_callback(0, 12, set_interface_cb) != 0) return -1;
  return usb_class_stack_start() == 0 ? 0 : -1;
}

int uavc_class_finalize(void) { return uavc_task_delete_all(); }

// Creation failures are printed by the helpers but not returned. The flags come first because
// ctrl_task waits on one at once and unit_create copies the ID of the other into each unit.
int uavc_start(void) {
  flg_create(&g.dev_flg, "Device Request");
  flg_create(&g.cls_flg, "Class Request");
  tsk_create(&g.ctrl, ctrl_task, 0, "uavc_ctrl_tsk");
  uavc_state_init();
  for (int i : {kIt, kPu, kVendorXu, kOc, kUvcXu, kUacFu}) unit_create(i);
  uavc_post_hmsg(kHmsgClassStart);
  return 0;
}

// Ends the tasks only in IP-camera mode. In the other modes they stay, and the next uavc_start
// finds the slots filled and keeps them.
int uavc_task_terminate(void) {
  if (uavc_is_ipcam_mode() != 1) {
    printk("[UAVC] uavc_task_terminate(): don't terminate all tasks in PCCAM mode.");
    return 0;
  }
  printk("uavc_task_terminate(): terminate all tasks.");
  delete_all(2);
  return 0;
}

int uavc_task_delete_all(void) {
  delete_all(1);
  return 0;
}

// Counts filled task slots, 0 to 7. A task that returned by itself still counts, since its slot is
// emptied only by deletion or reset.
int uavc_tasks_alive(void) {
  int n = g.ctrl != E_NOID ? 1 : 0;
  for (const Unit& u : g_units) n += u.task != E_NOID ? 1 : 0;
  return n;
}

void uavc_class_request_cb(const std::uint8_t* setup) {
  if (setup == nullptr) return;
  g.pending.fill(0);
  // The bytes are stored before the flag is set because ctrl_task reads them as soon as it wakes.
  std::memcpy(g.pending.data(), setup, 8);
  if (g.dev_flg != E_NOID) usb_os_set_flg(g.dev_flg, kRequest);
}

// The alternate setting in wValue and the mode decide what happens; wIndex is only printed. The
// state is updated before the message goes out, so that its receiver finds the new values in
// place.
void uavc_set_interface_cb(const std::uint8_t* setup) {
  usb_setup_t s{};
  usb_setup_from_wire(setup, &s);
  printk("---- set interface to %d, alternate setting = %d ----", s.wIndex, s.wValue);
  if (uavc_is_uvc_mode() == 0 && uavc_is_uac_mode() == 0) {
    printk("[UAVC] Not in UVC mode, do nothing.");
    return;
  }
  if (s.wValue == 0) {
    uavc_set_video_on(0);
    uavc_set_audio_on(0);
    uavc_set_stream_if(g.saved_stream_if);
    uavc_post_hmsg(kHmsgStopEncode);
    return;
  }
  g.saved_stream_if = uavc_get_stream_if();
  if (uavc_is_uvc_mode() != 0) {
    uavc_set_stream_if(UAVC_IF_VIDEO);
    uavc_set_video_on(1);
  } else {
    uavc_set_stream_if(UAVC_IF_AUDIO);
    uavc_set_audio_on(1);
    // The microphone's endpoint is polled at bInterval 4: each packet is
    // named for a polled microframe, so each piece goes out once.
    udc_iso_set_interval(4);
  }
  uavc_post_hmsg(kHmsgStartEncode);
}

// ------------------------------------------------------------ endpoint 0

int uavc_ep0_tx(const void* data, std::uint32_t size, std::uint32_t* actual) {
  std::uint8_t status = 0;
  send(1, data != nullptr ? data : g_dummy_tx.data(), size, actual, size == 0 ? USB_XFER_ZLP : 0, 0, &status);
  return 0;
}

// Returns 0 even on failure, but then stores 0 in actual, which is what ctrl_task checks.
int uavc_ep0_rx(void* data, std::uint32_t size, std::uint32_t* actual) {
  std::uint8_t status = 0;
  std::uint32_t got = 0;
  const int res = receive(0, data != nullptr ? data : g_dummy_rx.data(), size, &got, &status);
  if (actual != nullptr) *actual = res == 0 ? got : 0;
  return 0;
}

// length only decides the warning; the bytes sent are the smaller of wLength and room. With
// wLength 64, length 4 and room 32 it warns and sends 32, so the buffer needs valid bytes up to
// room.
void xu_send_in(const usb_setup_t& s, const std::uint8_t* data, std::uint32_t length, std::uint32_t room) {
  const std::uint32_t want = s.wLength;
  if (want == 0) {
    printk("USB host expects no data in.");
    uavc_ep0_tx(nullptr, 0, nullptr);
    return;
  }
  if (want < length) printk("[Warning] USB host expects data(%d) less than device(%d).", want, length);
  else if (want > length) printk("[Warning] USB host expects data(%d) more than device(%d).", want, length);
  // Never past the answer's buffer: a longer request gets what it holds.
  uavc_ep0_tx(data, std::min(want, room), nullptr);
}

void xu_default_request(const uavc_request_t& req, std::uint8_t* resp, std::uint32_t room) {
  if (req.setup.bRequest == UVC_SET_CUR) {
    uavc_ep0_tx(nullptr, 0, nullptr);
  } else if (req.setup.bRequest == UVC_GET_CUR) {
    std::memset(resp, 0, std::min<std::uint32_t>(64, room));
    xu_send_in(req.setup, resp, 4, room);
  }
}

// ------------------------------------------------------------ stream sends

int uavc_tx(int pipe, const void* data, std::uint32_t size, std::uint32_t* actual, int timeout_ms) {
  std::uint8_t status = 0;
  const std::uint16_t flags = static_cast<std::uint16_t>(USB_XFER_TIMED | (size == 0 ? USB_XFER_ZLP : 0));
  // A timeout of 0 means the default of 200, not an endless wait.
  const std::uint32_t tmo = timeout_ms != 0 ? static_cast<std::uint32_t>(timeout_ms) : kDefaultTmo;
  const int res = send(pipe, data != nullptr ? data : g_dummy_tx.data(), size, actual, flags, tmo, &status);
  if (res != 0) printk("USBSendWait() return 0x%X.", static_cast<unsigned>(res) & 0xffffu);
  // The status alone decides the return value; a nonzero submit result is only printed.
  if (status == USB_ST_DONE) return 0;
  if (status == USB_ST_TIMEOUT) {
    ++g.tx_timeouts;
    printk("uavc_tx : timeout(%d).", static_cast<int>(g.tx_timeouts));
    return -1;
  }
  printk("USBSendWait() return status = 0x%X", status);
  return -1;
}

int uavc_tx_pipe3(const void* data, std::uint32_t size) { return uavc_tx(3, data, size, nullptr, 0); }
int uavc_tx_pipe3_tmo(const void* data, std::uint32_t size, int timeout_ms) {
  return uavc_tx(3, data, size, nullptr, timeout_ms);
}

int uavc_rx(int pipe, void* data, std::uint32_t size, std::uint32_t* actual) {
  std::uint8_t status = 0;
  std::uint32_t got = 0;
  const int res = receive(pipe, data, size, &got, &status);
  if (res == 0 && actual != nullptr) *actual = got;
  return status == USB_ST_DONE ? 0 : -1;
}

int uavc_rx_pipe2(void* data, std::uint32_t size) {
  std::uint32_t got = 0;
  std::uint8_t status = 0;
  if (receive(2, data, size, &got, &status) != 0) return -1;
  return static_cast<int>(got);
}

// Leaves pipes 0 and 1 alone, since endpoint 0 runs on them.
void uavc_abort_pipes(void) {
  for (int pipe : {3, 5, 2}) usb_pipe_abort(pipe);
}

void uavc_flush_fifo(void) {
  if (uavc_is_uvc_mode() != 0 || uavc_is_uac_mode() != 0) {
    printk("[UAVC] don't flush usb FIFO under UVC/UAC mode.");
    return;
  }
  for (int pipe : {3, 5}) udc_ep_command(pipe, 2);
}

std::uint32_t uavc_tx_timeouts(void) { return g.tx_timeouts; }

// Only forgets the IDs and clears the counters; no kernel object is deleted. Live tasks must go
// through uavc_task_delete_all first, or the next uavc_start would create a second set beside
// them.
void uavc_framework_reset(void) {
  g = Framework{};
  for (Unit& u : g_units) u.task = u.mbx = u.done = E_NOID;
}
