// The vendor SIMPLE class (class table row 5): a 16 KB loop-back channel on
// the bulk pipes for host tools, and a logged vendor control channel.
#include <array>
#include <cstring>

#include "flash_layout.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/os.h"
#include "usb/simple.h"
#include "usb/stack.h"
#include "usb/uavc.h"

namespace {

// Gives a host tool two ways to exercise the device. On the bulk pipes, the data task reads a
// 16-byte header and then either stores the host's bytes in one buffer or sends that buffer back,
// closing with a header of its own. For vendor control requests, a stack callback saves the setup
// packet and sets a flag, and the control task then logs it and moves its data. Both tasks share g
// and exist only between the start and stop functions.
constexpr std::uint32_t kMagic = 0x67023A45u, kInverted = 0x98FDC5BAu;
// Named from the host's side: a write fills the device buffer and a read empties nothing, it just
// returns the contents.
constexpr std::uint32_t kWrite = 0x123, kRead = 0xABC;
constexpr std::uint32_t kCtrlBytes = 256;
constexpr FLGPTN kSetup = 1;
constexpr int kErr = -10437;
constexpr int kPipeOut = 2, kPipeIn = 3;

struct Simple {
  ID data_task = 0, ctrl_task = 0, flag = 0;
  void* raw = nullptr;
  std::uint8_t* data = nullptr;
  std::array<std::uint8_t, kCtrlBytes> ctrl{};
  std::array<std::uint8_t, 16> header{};
  std::array<std::uint8_t, 8> setup{};
  // Stays true until a first write has been stored; reads before that are refused.
  bool empty = true;
  bool running = false;
};
Simple g;

// A zero size needs the explicit flag so that an empty packet is really transferred; the control
// status stage relies on it.
int xfer(bool in, int pipe, void* data, std::uint32_t size, std::uint32_t* got, std::uint8_t* status) {
  const usb_xfer_result_t x = usb_xfer_wait(in, pipe, data, size, size == 0 ? USB_XFER_ZLP : 0);
  *got = x.actual;
  *status = x.status;
  return x.result;
}

// A receive on bulk OUT; false ends the data task.
bool receive(void* to, std::uint32_t size, std::uint32_t* got) {
  std::uint8_t status = 0;
  if (xfer(false, kPipeOut, to, size, got, &status) != 0) {
    printk("USBRecvWait failed");
    // A failed wait does not end the task. The caller judges by the byte count instead, and a
    // header of fewer than 16 bytes is dropped.
    return true;
  }
  if (status != USB_ST_DONE && status != 0x20 && status != USB_ST_SHORT) {
    printk("error in receiving");
    return false;
  }
  return true;
}

// The closing header names the opposite command: a finished write of 512 bytes is answered with
// 0xABC and 512, a finished read with 0x123.
bool respond(std::uint32_t command, std::uint32_t size) {
  std::array<std::uint8_t, 16> h{};
  flash_le::put32(h.data(), kMagic);
  flash_le::put32(h.data() + 4, command);
  flash_le::put32(h.data() + 8, size);
  flash_le::put32(h.data() + 12, kInverted);
  std::uint32_t sent = 0;
  std::uint8_t status = 0;
  xfer(true, kPipeIn, h.data(), 16, &sent, &status);
  if (sent < 16) printk("Response failed");
  return true;
}

void data_task(VP_INT) {
  for (;;) {
    // Cleared on each round so that a short receive cannot leave fields of the previous header in
    // place.
    g.header.fill(0);
    std::uint32_t got = 0;
    if (!receive(g.header.data(), 16, &got)) return;
    const std::uint32_t magic = flash_le::get32(g.header.data()), inverted = flash_le::get32(g.header.data() + 12);
    if (got < 16 || (magic != kMagic && inverted != kInverted)) continue;
    const std::uint32_t command = flash_le::get32(g.header.data() + 4);
    const std::uint32_t size = flash_le::get32(g.header.data() + 8);
    // Checked before either direction touches g.data, as size comes straight from the host and the
    // buffer holds USB_SIMPLE_BUF bytes.
    if (size > USB_SIMPLE_BUF) {
      printk("You request too much data");
      continue;
    }
    if (command == kRead) {
      if (g.empty) {
        printk("No data in buffer now");
        continue;
      }
      std::uint32_t sent = 0;
      std::uint8_t status = 0;
      xfer(true, kPipeIn, g.data, size, &sent, &status);
      if (sent != size) printk("Send failed %d/%d", static_cast<int>(sent), static_cast<int>(size));
      respond(kWrite, size);
    } else if (command == kWrite) {
      std::uint32_t in = 0;
      if (!receive(g.data, size, &in)) return;
      if (in != size) printk("Recv failed %d/%d", static_cast<int>(in), static_cast<int>(size));
      respond(kRead, size);
      g.empty = false;
    }
  }
}

// Handles one captured setup packet per wake-up. Control data goes through g.ctrl, which is kept
// between requests, so a device-to-host request returns what earlier host-to-device requests left
// there, or zeros at first.
void ctrl_task(VP_INT) {
  for (;;) {
    FLGPTN found = 0;
    usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(g.flag), kSetup, 1, 0};
    if (usb_os_wai_flg(&w) != 0) return;
    usb_setup_t s{};
    usb_setup_from_wire(g.setup.data(), &s);
    printk("[Simple Ctrl] Vendor Request:");
    printk("bmRequestType:\t%02xh", s.bmRequestType);
    printk("bRequest:\t%02xh", s.bRequest);
    printk("wValue:\t\t%d", s.wValue);
    printk("wIndex:\t\t%d", s.wIndex);
    printk("wLength:\t%d", s.wLength);
    std::uint32_t moved = 0;
    std::uint8_t status = 0;
    if (s.wLength > kCtrlBytes) {
      // Never past the 256-byte buffer.
      printk("[Simple Ctrl] wLength %d more than %d, stalled.", s.wLength, static_cast<int>(kCtrlBytes));
      usb_pipe_stall(0, 1);
      usb_pipe_stall(1, 1);
    } else if ((s.bmRequestType & 0x80) != 0) {
      // With wLength 0 there is no data stage to run.
      if (s.wLength > 0) {
        xfer(true, 1, g.ctrl.data(), s.wLength, &moved, &status);
        printk("[Simple Ctrl] Send %d bytes.", static_cast<int>(moved));
      }
    } else {
      if (s.wLength > 0) {
        xfer(false, 0, g.ctrl.data(), s.wLength, &moved, &status);
        printk("[Simple Ctrl] Receive %d bytes.", static_cast<int>(moved));
      }
      // The empty packet towards the host is the status stage that completes a host-to-device
      // request.
      xfer(true, 1, g.ctrl.data(), 0, &moved, &status);
    }
    printk("[Simple Ctrl] Vendor Request END");
  }
}

void capture_setup(VP_INT arg) {
  const auto* s = reinterpret_cast<const usb_setup_t*>(arg);
  // Only vendor requests pass: 0xC0 & 0x60 is 0x40, while a standard 0x80 gives 0 and a class 0x21
  // gives 0x20.
  if (s == nullptr || !g.running || (s->bmRequestType & 0x60) != 0x40) return;
  // The packet is copied before the flag is set, since the control task reads g.setup as soon as
  // it wakes.
  usb_setup_to_wire(s, g.setup.data());
  usb_os_set_flg(g.flag, kSetup);
}

// The task is created dormant, without TA_ACT, so usb_simple_start can finish its setup before
// activating it.
int make_task(ID* id, void (*fn)(VP_INT), const char* name) {
  const T_CTSK t{TA_HLNG, 0, fn, 10, 1024, nullptr};
  const int r = usb_os_acre_tsk(&t);
  if (r <= 0) return kErr;
  *id = r;
  task_set_name(r, name);
  return 0;
}

// The class's strings in the shared IP-camera set.
std::uint8_t g_strings[3][USB_VENDOR_STRING_ROOM]{};

}  // namespace

// The tasks are activated last, when buffers, flag and running are all in place. Calling it again
// while running returns 0 and changes nothing.
int usb_simple_start(void) {
  if (g.running) return 0;
  g.header.fill(0);
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &g.raw, USB_SIMPLE_BUF, 32, 1) != 0) return kErr;
  g.data = static_cast<std::uint8_t*>(aligned);
  const T_CFLG f{TA_CLR, 0};
  const int flag = usb_os_acre_flg(&f);
  if (flag <= 0) return kErr;
  g.flag = flag;
  if (make_task(&g.data_task, data_task, "usb_simple_tsk") != 0 || make_task(&g.ctrl_task, ctrl_task, "usb_simple_ctrl_tsk") != 0)
    return kErr;
  // Class index 0 is the first registered driver, and slot 0 is forwarded directly instead of
  // through the manager's task.
  usb_class_set_callback(0, 0, capture_setup);
  std::memset(g.data, 0, USB_SIMPLE_BUF);
  g.ctrl.fill(0);
  g.empty = true;
  g.running = true;
  usb_os_act_tsk(g.ctrl_task);
  usb_os_act_tsk(g.data_task);
  return 0;
}

// Both tasks are deleted before the buffer and flag they use are released. Resetting g clears
// running, so capture_setup ignores later packets.
int usb_simple_stop(void) {
  if (!g.running) return 0;
  usb_pipe_abort(kPipeIn);
  usb_pipe_abort(kPipeOut);
  for (ID* t : {&g.data_task, &g.ctrl_task}) {
    usb_os_ter_tsk(*t);
    usb_os_del_tsk(*t);
    *t = 0;
  }
  rel_align_buf(g.raw, 1);
  usb_os_del_flg(g.flag);
  g = Simple{};
  return 0;
}

int usb_simple_class_init(void) {
  std::uint8_t** set = uavc_ipcam_descriptor_set();
  const char* const texts[3] = {"Veltora", "Simple", USB_DEFAULT_SERIAL};
  usb_set_vendor_identity(set, 0x0001, texts, g_strings);
  // The set is shared with the IP camera, so the power fields are written here for both speeds
  // instead of being taken as they are.
  for (int k : {USB_SET_CONFIG_HS, USB_SET_CONFIG_FS}) {
    set[k][7] = 0xC0;  // self-powered
    set[k][8] = 0x02;
  }
  if (usb_class_open_register(set, usb_simple_start, usb_simple_stop) != 0) return -1;
  return usb_class_stack_start() == 0 ? 0 : -1;
}

int usb_simple_class_finalize(void) {
  usb_simple_stop();
  return usb_class_stack_stop() == 0 ? 0 : -1;
}
