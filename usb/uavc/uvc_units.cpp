// The standard UVC units: the camera terminal (entity 1), the processing
// unit (entity 5) and the interface requests (power mode, request error
// code, PROBE and COMMIT).
#include <array>
#include <cstring>

#include "flash_layout.h"
#include "sys/printk.h"
#include "usb/stack.h"
#include "usb/uavc.h"
#include "usb/uavc_units.h"

namespace {

// Dispatches control requests on endpoint 0 by the selector in the high byte of wValue and answers
// each from a static buffer. The processing unit is driven by a table: one function serves the
// five controls in kPu through their getters and setters. Interface requests share g_oc_resp,
// which the PROBE answers fill from the records that config_uvc_probe_control and uvc_commit
// change. A SET_CUR applies its value first, then posts any message, and ends with an empty status
// packet instead of a data answer.
constexpr std::uint8_t kPowerMode = 0x80;

// Static storage keeps the pointer handed to uavc_ep0_tx valid after the handler has returned.
std::array<std::uint8_t, UAVC_RESP_MAX> g_pu_resp{}, g_oc_resp{};

std::uint8_t selector(const uavc_request_t& r) { return static_cast<std::uint8_t>(r.setup.wValue >> 8); }

// Pipe 1 is the IN half of endpoint 0 in the controller's numbering, where odd pipes send.
void stall_ep0() { usb_pipe_stall(1, 1); }
void status() { uavc_ep0_tx(nullptr, 0, nullptr); }

// The host must not get more bytes than it asked for, so the shorter of wLength and the buffer
// wins: wLength 2 sends two bytes.
void answer(const uavc_request_t& r, const std::uint8_t* buf, std::uint32_t room) {
  uavc_ep0_tx(buf, r.setup.wLength < room ? r.setup.wLength : room, nullptr);
}

// ------------------------------------------------------------ processing unit
struct PuControl {
  // Matched against the request's selector by uvc_pu_handle; the entries need distinct values, as
  // the first match is taken.
  std::uint8_t sel;
  const char* name;
  // Held in 32 bits with their sign and cut to 16 bits when put16 writes them.
  std::int32_t min, max, def;
  std::uint32_t hmsg;
  std::int32_t (*get)(void);
  void (*set)(std::uint16_t);
};

// The getters are wrapped to give them one signed signature, which the function pointers in
// PuControl need.
std::int32_t get_brightness() { return uavc_get_brightness(); }
std::int32_t get_contrast() { return static_cast<std::int32_t>(uavc_get_contrast()); }
std::int32_t get_hue() { return uavc_get_hue(); }
std::int32_t get_saturation() { return static_cast<std::int32_t>(uavc_get_saturation()); }
std::int32_t get_sharpness() { return static_cast<std::int32_t>(uavc_get_sharpness()); }
// Stored as the 16-bit pattern; the application reads it back as signed.
void set_brightness(std::uint16_t v) { uavc_set_brightness(v); }
void set_contrast(std::uint16_t v) { uavc_set_contrast(v); }
void set_hue(std::uint16_t v) { uavc_set_hue(v); }
void set_saturation(std::uint16_t v) { uavc_set_saturation(v); }
void set_sharpness(std::uint16_t v) { uavc_set_sharpness(v); }

// Columns are selector, log name, minimum, maximum, default, message, getter and setter.
constexpr std::array<PuControl, 5> kPu = {{
    {2, "brightness", -256, 256, 0, 0xf100000eu, get_brightness, set_brightness},
    {3, "contrast", 0, 256, 64, 0xf1000010u, get_contrast, set_contrast},
    {6, "hue", -128, 128, 0, 0xf1000011u, get_hue, set_hue},
    {7, "saturation", 0, 256, 64, 0xf100000du, get_saturation, set_saturation},
    {8, "sharpness", 0, 5, 0, 0xf100000cu, get_sharpness, set_sharpness},
}};

// Negative values go out as two's complement: -256 becomes the pattern 0xff00.
void put16(std::uint8_t* at, std::int32_t v) { flash_le::put16(at, static_cast<std::uint16_t>(v)); }

void pu_control(const PuControl& c, const uavc_request_t& r) {
  std::uint8_t* b = g_pu_resp.data();
  switch (r.setup.bRequest) {
    case UVC_SET_CUR: {
      // Only bytes the host sent are read: two or more give a 16-bit value, one is zero-extended,
      // none counts as 0.
      const std::uint16_t v = r.setup.wLength >= 2 ? flash_le::get16(r.data) : r.setup.wLength == 1 ? r.data[0] : 0;
      c.set(v);
      // The message carries no value, only its identifier, so the setter has to run before it.
      uavc_post_hmsg(c.hmsg);
      status();
      return;
    }
    case UVC_GET_CUR: put16(b, c.get()); break;
    case UVC_GET_MIN: put16(b, c.min); break;
    case UVC_GET_MAX: put16(b, c.max); break;
    // A step of 1 tells the host that each whole number in the range can be chosen.
    case UVC_GET_RES: put16(b, 1); break;
    case UVC_GET_DEF:
      if (c.sel == 3) printk("Contrast Control : GET_DEF.");
      put16(b, c.def);
      break;
    // Bits 0 and 1 of GET_INFO say that the control supports GET and SET.
    case UVC_GET_INFO: b[0] = 3; break;
    case UVC_GET_LEN: break;
    default: printk("uvc_pu_process_%s_control() : Unknown bRequest = 0x%X", c.name, r.setup.bRequest); break;
  }
  answer(r, b, UAVC_RESP_MAX);
}

// ------------------------------------------------------------ interface requests
void power_mode(const uavc_request_t& r) {
  std::uint8_t* b = g_oc_resp.data();
  switch (r.setup.bRequest) {
    case UVC_SET_CUR:
      printk("Power Mode Control : UVC_SET_CUR.");
      status();
      return;
    case UVC_GET_CUR:
      printk("Power Mode Control : UVC_GET_CUR.");
      b[0] = kPowerMode;
      break;
    case UVC_GET_INFO:
      printk("Power Mode Control : GET_INFO.");
      b[0] = 3;
      break;
    default: printk("process_power_mode_control() : Unknown VC request (0x%X)", r.setup.bRequest); break;
  }
  answer(r, b, UAVC_RESP_MAX);
}

void request_error_code(const uavc_request_t& r) {
  std::uint8_t* b = g_oc_resp.data();
  switch (r.setup.bRequest) {
    case UVC_GET_CUR:
      printk("Request Error Code Control : UVC_GET_CUR.");
      b[0] = kPowerMode;
      break;
    case UVC_GET_INFO:
      printk("Request Error Code Control : GET_INFO.");
      // Bit 0 alone marks the control as readable but not settable.
      b[0] = 1;
      break;
    default: printk("process_request_error_code_control() : Unknown VC request (0x%X)", r.setup.bRequest); break;
  }
  answer(r, b, UAVC_RESP_MAX);
}

// Serialises one of the four negotiation records into the shared buffer; the caller still has to
// send it.
void pack(uvc_probe_which which) {
  const uvc_probe_t* p = uvc_probe_record(which);
  uvc_probe_pack_to(p, g_oc_resp.data());
  uvc_probe_print(p);
}

// Logs what the host proposed before the current record changes. The zeroed copy lets a short
// request be unpacked as a full record, with the fields that did not arrive read as 0.
void host_record(const uavc_request_t& r) {
  std::array<std::uint8_t, UVC_PROBE_WIRE> wire{};
  std::memcpy(wire.data(), r.data, r.setup.wLength < UVC_PROBE_WIRE ? r.setup.wLength : UVC_PROBE_WIRE);
  uvc_probe_t host{};
  uvc_probe_unpack(wire.data(), &host);
  uvc_probe_print(&host);
}

void probe(const uavc_request_t& r) {
  switch (r.setup.bRequest) {
    case UVC_SET_CUR:
      printk("Length of Probe Control = %d.", r.setup.wLength);
      host_record(r);
      // The host's proposal is merged into the current record, so a following GET_CUR shows what
      // was accepted and not simply what was sent.
      config_uvc_probe_control(r.data, r.setup.wLength);
      status();
      return;
    case UVC_GET_CUR: pack(uvc_probe_which::current); break;
    case UVC_GET_MIN: pack(uvc_probe_which::minimum); break;
    case UVC_GET_MAX: pack(uvc_probe_which::maximum); break;
    case UVC_GET_DEF: pack(uvc_probe_which::defaults); break;
    case UVC_GET_INFO: g_oc_resp[0] = 3; break;
    case UVC_GET_LEN:
      // The control's length, not what an earlier request left.
      flash_le::put16(g_oc_resp.data(), UVC_PROBE_WIRE);
      break;
    case UVC_GET_RES: break;
    default: printk("process_probe_control() : Unknown VS request (0x%X)", r.setup.bRequest); break;
  }
  answer(r, g_oc_resp.data(), UAVC_RESP_MAX);
}

void commit(const uavc_request_t& r) {
  if (r.setup.bRequest == UVC_SET_CUR) {
    host_record(r);
    // Takes the record in as PROBE does, then also sets frame rate, stream format and encode size
    // and posts the commit message.
    uvc_commit(r.data, r.setup.wLength);
    status();
    return;
  }
  if (r.setup.bRequest < UVC_GET_CUR || r.setup.bRequest > UVC_GET_DEF)
    printk("process_probe_control() : Unknown VS request (0x%X)", r.setup.bRequest);
  answer(r, g_oc_resp.data(), UAVC_RESP_MAX);
}

}  // namespace

void uvc_it_handle(const uavc_request_t& r) {
  const std::uint8_t sel = selector(r);
  if (sel >= 1 && sel <= 17 && sel != 12) stall_ep0();  // the descriptor declares none of them
  else printk("Unknown Control Selector(0x%X)", sel);
}

void uvc_pu_handle(const uavc_request_t& r) {
  const std::uint8_t sel = selector(r);
  // The table is searched before the range test because its selectors also lie within 1 to 18 and
  // would otherwise be stalled.
  for (const PuControl& c : kPu)
    if (c.sel == sel) return pu_control(c, r);
  if (sel >= 1 && sel <= 18) stall_ep0();
  else printk("Unknown PU Control Selector(0x%X)", sel);
}

void uvc_oc_handle(const uavc_request_t& r) {
  const std::uint8_t sel = selector(r);
  // The low byte of wIndex is the interface number, and a selector has meaning only together with
  // it: selector 1 is power mode on interface 0 but PROBE on interface 1.
  const std::uint8_t itf = static_cast<std::uint8_t>(r.setup.wIndex);
  if (itf == 0) {
    if (sel == 1) power_mode(r);
    else if (sel == 2) request_error_code(r);
    else printk("process_video_control_request() : Unknown VS Control Selector(0x%X)", sel);
  } else if (itf == 1) {
    if (sel == 1) probe(r);
    else if (sel == 2) commit(r);
    else printk("process_video_streaming_request() : Unknown VS Control Selector(0x%X)", sel);
  } else {
    printk("Unknown interface ID 0x%X.", itf);
  }
}

