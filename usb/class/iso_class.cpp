// The vendor ISO class (class table row 8): word i = i, 307,200 bytes,
// sent on pipe 7 again and again once the host has configured the device.
#include <array>
#include <cstring>

#include "flash_layout.h"
#include "kernel/kit.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/iso.h"
#include "usb/os.h"
#include "usb/stack.h"
#include "usb/udc.h"

namespace {

constexpr FLGPTN kGo = 1;
constexpr int kErr = -10437;
constexpr int kPipeOut = 6, kPipeIn = 7;

struct Iso {
  ID task = 0, flag = 0;
  void* raw = nullptr;
  std::uint8_t* buf = nullptr;
  bool running = false;
};
Iso g;

void iso_task(VP_INT) {
  FLGPTN found = 0;
  usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(g.flag), kGo, 1, 0};
  if (usb_os_wai_flg(&w) != 0) return;
  udc_iso_wait_ready();
  for (;;) {
    const usb_xfer_result_t x = usb_xfer_wait(true, kPipeIn, g.buf, USB_ISO_BYTES);
    if (x.result != 0 || x.status != USB_ST_DONE) dly_tsk(1000);
  }
}

void on_configured(VP_INT) {
  if (g.running) usb_os_set_flg(g.flag, kGo);
}

// The SET_INTERFACE packet as it came on the wire.
void on_interface(VP_INT arg) {
  const auto* setup = reinterpret_cast<const std::uint8_t*>(arg);
  if (setup == nullptr || !g.running) return;
  const unsigned alt = flash_le::get16(setup + 2);
  printk("Select alt = 0x%x", alt);
  // Setting 0 keeps what an earlier setting chose.
  if (alt == 1) udc_iso_set_max_packet(256);
  else if (alt == 2) udc_iso_set_max_packet(128);
  usb_os_set_flg(g.flag, kGo);
}

std::uint8_t g_strings[3][USB_VENDOR_STRING_ROOM]{};

}  // namespace

int usb_iso_start(void) {
  if (g.running) return 0;
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &g.raw, USB_ISO_BYTES, 8, 1) != 0) return kErr;
  g.buf = static_cast<std::uint8_t*>(aligned);
  const T_CFLG f{TA_WMUL | TA_CLR, 0};
  const int flag = usb_os_acre_flg(&f);
  if (flag <= 0) {
    printk("Create flag failed");
    rel_align_buf(g.raw, 1);
    g = Iso{};
    return kErr;
  }
  g.flag = flag;
  const T_CTSK t{TA_HLNG, 0, iso_task, 100, 1024, nullptr};
  const int task = usb_os_acre_tsk(&t);
  if (task <= 0) {
    usb_os_del_flg(g.flag);
    rel_align_buf(g.raw, 1);
    g = Iso{};
    return kErr;
  }
  g.task = task;
  task_set_name(task, "usb_iso_tsk");
  for (std::uint32_t i = 0; i < USB_ISO_WORDS; ++i) flash_le::put32(g.buf + 4 * i, i);
  usb_class_set_callback(0, 10, on_configured);
  usb_class_set_callback(0, 12, on_interface);
  g.running = true;
  usb_os_act_tsk(g.task);
  return 0;
}

int usb_iso_stop(void) {
  if (!g.running) return 0;
  // The task first: a send it could start while the pipes are aborted
  // would outlive it, its status written into a stack no longer there.
  usb_os_ter_tsk(g.task);
  usb_pipe_abort(kPipeIn);
  usb_pipe_abort(kPipeOut);
  usb_os_del_tsk(g.task);
  usb_os_del_flg(g.flag);
  rel_align_buf(g.raw, 1);
  g = Iso{};
  return 0;
}

int usb_iso_class_init(void) {
  std::uint8_t** set = usb_iso_descriptor_set();
  const char* const texts[3] = {"VLTA", "Vlta ISO Class", USB_DEFAULT_SERIAL};
  usb_set_vendor_identity(set, USB_ISO_PRODUCT_ID, texts, g_strings);
  if (usb_class_open_register(set, usb_iso_start, usb_iso_stop) != 0) return -1;
  return usb_class_stack_start() == 0 ? 0 : -1;
}

int usb_iso_class_finalize(void) {
  usb_iso_stop();
  return usb_class_stack_stop() == 0 ? 0 : -1;
}
