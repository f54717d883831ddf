// The UVC extension unit (entities 10 to 12: video system, firmware
// versions, the 3A switches, application launch, reboot) and the UAC
// feature unit (entity 9: mute, volume, mid band).
#include <array>
#include <cstring>

#include "flash_layout.h"
#include "sys/printk.h"
#include "usb/stack.h"
#include "usb/uavc.h"
#include "usb/uavc_units.h"

namespace {

// Serves two units that keep separate answer buffers. Extension unit handlers build 32-bit answers
// in g_xu with put32 and leave most fixed answers to limits, while the feature unit answers from
// g_fu and remembers its settings in g_fu_state. A set stores its value through a uavc_set call
// before it posts the message that announces it, then sends an empty status packet. Mute and
// volume share the stored volume, so ending a mute brings the earlier level back.
constexpr std::uint32_t kHmsg3a = 0xf1000014u, kHmsgVideoSystem = 0xf1000004u, kHmsgApp = 0xf1000040u,
                        kHmsgReboot = 0xf1000000u, kHmsgVolume = 0xf100002fu, kHmsgSize = 0xf1000003u,
                        kHmsgPreview = 0xf1000001u;

std::array<std::uint8_t, UAVC_RESP_MAX> g_xu{}, g_fu{};

struct Fu {
  // The mute byte is kept as the host sent it, and only the value 1 silences the input. The mid
  // value is stored for reading back.
  std::uint8_t mute = 0, mid = 0;
  std::uint16_t volume = 0;  // the camera's 0 to 64 scale
};
Fu g_fu_state;

void status() { uavc_ep0_tx(nullptr, 0, nullptr); }
void answer(const uavc_request_t& r, const std::uint8_t* buf) {
  uavc_ep0_tx(buf, r.setup.wLength < UAVC_RESP_MAX ? r.setup.wLength : UAVC_RESP_MAX, nullptr);
}
// Clearing the whole buffer first means a host that asks for more than four bytes gets zeros after
// the value, not parts of a longer earlier answer.
void put32(std::uint32_t v) {
  g_xu.fill(0);
  flash_le::put32(g_xu.data(), v);
}

// The answers a control without its own value gives.
struct Limits {
  // Callers fill this by position: {0, 15, 1, 4, 3, 15} means minimum 0, maximum 15, step 1,
  // length 4, info 3 and default 15.
  std::uint32_t min, max, res, len, info, def;
};

// Common answer of a u32 control; false for a request it does not know.
bool limits(const uavc_request_t& r, const Limits& l) {
  // SET_CUR and GET_CUR are not known here, so a caller has to deal with both before it falls back
  // on this function.
  switch (r.setup.bRequest) {
    case UVC_GET_MIN: put32(l.min); return true;
    case UVC_GET_MAX: put32(l.max); return true;
    case UVC_GET_RES: put32(l.res); return true;
    case UVC_GET_LEN: put32(l.len); return true;
    case UVC_GET_INFO: put32(l.info); return true;
    case UVC_GET_DEF: put32(l.def); return true;
    default: return false;
  }
}

// Guards the reads of r.data that follow it. A longer request is refused as well as a shorter one,
// and the caller skips its set when this returns false.
bool length_is(const uavc_request_t& r, const char* name, std::uint16_t want) {
  if (r.setup.wLength == want) return true;
  printk("%s(): wLength should be %d, not %d.", name, want, r.setup.wLength);
  return false;
}

void unknown(const char* name, const uavc_request_t& r) {
  printk("%s() : Unknown bRequest = 0x%X", name, r.setup.bRequest);
}

void ae_awb_af(const uavc_request_t& r) {
  constexpr const char* kName = "uvc_xu_AE_AWB_AF_func";
  if (r.setup.bRequest == UVC_SET_CUR) {
    if (length_is(r, kName, 4)) {
      // One bit a switch, from bit 0: AE, AWB, AF and the fourth function. The value 5 turns AE
      // and AF on and the other two off.
      const std::uint32_t v = flash_le::get32(r.data);
      uavc_set_ae_enable(v & 1u);
      uavc_set_awb_enable((v >> 1) & 1u);
      uavc_set_af_enable((v >> 2) & 1u);
      uavc_set_func4_enable((v >> 3) & 1u);
      uavc_post_hmsg(kHmsg3a);
    }
    // Reached after a wrong length too: nothing was changed then, but the host still gets its
    // status packet.
    return status();
  }
  if (r.setup.bRequest == UVC_GET_CUR) {
    // Packs the switches in the bit order SET_CUR uses, so a host can read the word, change one
    // bit and write it back.
    put32(static_cast<std::uint32_t>((uavc_get_ae_enable() & 1) | (uavc_get_awb_enable() & 1) << 1 |
                                     (uavc_get_af_enable() & 1) << 2 | (uavc_get_func4_enable() & 1) << 3));
  } else if (!limits(r, {0, 15, 1, 4, 3, 15})) {
    unknown(kName, r);
  }
  answer(r, g_xu.data());
}

void video_system(const uavc_request_t& r) {
  constexpr const char* kName = "uvc_xu_video_system";
  if (r.setup.bRequest == UVC_SET_CUR) {
    if (length_is(r, kName, 4)) {
      std::uint32_t v = flash_le::get32(r.data);
      // Larger values are brought down to 1 before the cast to 8 bits; without this, 256 would
      // become 0.
      if (v > 1) {
        printk("[Warning] video system(%d) > 1, set to 1.", static_cast<int>(v));
        v = 1;
      }
      uavc_set_video_system(static_cast<std::uint8_t>(v));
      uavc_post_hmsg(kHmsgVideoSystem);
    }
    return status();
  }
  if (r.setup.bRequest == UVC_GET_CUR) put32(uavc_get_video_system());
  else if (!limits(r, {0, 1, 1, 4, 3, 0})) unknown(kName, r);
  answer(r, g_xu.data());
}

void firmware_version(const uavc_request_t& r) {
  // Versions are read-only, so a set is acknowledged and ignored; GET_INFO answers 1 to match.
  if (r.setup.bRequest == UVC_SET_CUR) return status();
  switch (r.setup.bRequest) {
    case UVC_GET_CUR: {
      // Has to come before the loop, which picks up the versions one by one with
      // uavc_get_fw_version.
      uavc_read_fw_versions();
      g_xu.fill(0);
      // Position in the answer to version index: the fifth word carries version 5, the sixth 7,
      // the seventh 4 and the eighth 6. A host relies on this order.
      constexpr std::array<int, 9> kOrder = {0, 1, 2, 3, 5, 7, 4, 6, 8};
      for (std::size_t i = 0; i < kOrder.size(); ++i) flash_le::put32(g_xu.data() + 4 * i, uavc_get_fw_version(kOrder[i]));
      break;
    }
    case UVC_GET_MIN:
    case UVC_GET_DEF: g_xu.fill(0); break;
    case UVC_GET_MAX:
      g_xu.fill(0);
      // Nine versions of four bytes each make the 36 bytes set here.
      std::memset(g_xu.data(), 0xff, 36);
      break;
    case UVC_GET_RES: put32(1); break;
    case UVC_GET_LEN: put32(10); break;
    case UVC_GET_INFO: put32(1); break;
    default: unknown("uvc_xu_firmware_version", r); break;
  }
  answer(r, g_xu.data());
}

// Does nothing when the device status check returns nonzero. Sizes and format are set before
// either message, and the size message is queued ahead of the preview message.
void start_preview() {
  if (uavc_check_device_status(UAVC_DEV_NO_PREVIEW) != 0) return;
  uavc_set_h264_size(2);
  uavc_set_encode_size(7);
  uavc_set_stream_format(UAVC_FMT_MJPEG);
  uavc_post_hmsg(kHmsgSize);
  uavc_post_hmsg(kHmsgPreview);
}

void uavc_app(const uavc_request_t& r) {
  constexpr const char* kName = "uvc_xu_uavc_app";
  switch (r.setup.bRequest) {
    case UVC_SET_CUR:
      if (length_is(r, kName, 1)) {
        uavc_set_uavc_app(r.data[0]);
        uavc_post_hmsg(kHmsgApp);
      }
      return status();
    case UVC_GET_CUR: put32(uavc_get_uavc_app()); break;
    case UVC_GET_MAX:
      // Asking for the maximum also starts the preview, which is why this request is handled here
      // and does not reach limits.
      start_preview();
      put32(4);
      break;
    case UVC_GET_DEF: break;
    default:
      if (!limits(r, {0, 4, 1, 1, 3, 0})) unknown(kName, r);
      break;
  }
  answer(r, g_xu.data());
}

void reboot(const uavc_request_t& r) {
  switch (r.setup.bRequest) {
    case UVC_SET_CUR:
      // The reboot is requested by message, which lets this function go on to the status packet.
      uavc_post_hmsg(kHmsgReboot);
      return status();
    case UVC_GET_CUR: put32(0); break;
    case UVC_GET_DEF: break;
    default:
      // Info 2 has only the SET bit, as the control is meant to be written.
      if (!limits(r, {0, 4, 1, 1, 2, 0})) unknown("uvc_xu_reboot", r);
      break;
  }
  answer(r, g_xu.data());
}

// Takes the selectors outside 1 to 5, with zeros for current value, minimum, maximum and default.
void xu_default(const uavc_request_t& r) {
  switch (r.setup.bRequest) {
    case UVC_SET_CUR:
    case UVC_GET_RES: break;
    case UVC_GET_CUR:
    case UVC_GET_MIN:
    case UVC_GET_MAX:
    case UVC_GET_DEF: g_xu.fill(0); break;
    case UVC_GET_LEN: put32(10); break;
    case UVC_GET_INFO: put32(3); break;
    default: printk("UVC Default() : Unknown bRequest = 0x%X", r.setup.bRequest); break;
  }
  answer(r, g_xu.data());
}

// ------------------------------------------------------------ feature unit
// Whole decibels to the camera's 0 to 64 scale and back (1/256 dB).
std::uint8_t volume_of_db(std::int8_t d) { return static_cast<std::uint8_t>(d * 32 / 127 + 32); }
// The way back is coarser than whole decibels: 10 dB is stored as 34 and returns as 7 dB. The ends
// 0 and 64 give -127 and 127 dB, which still fit 16 bits after the multiplication by 256.
std::int16_t db_of_volume(std::uint16_t v) {
  const int d = (static_cast<int>(v) - 32) * 127 / 32;
  return static_cast<std::int16_t>(d * 256);
}

void fu_put16(std::uint16_t v) {
  g_fu.fill(0);
  flash_le::put16(g_fu.data(), v);
}

void mute(const uavc_request_t& r) {
  switch (r.setup.bRequest) {
    case UVC_SET_CUR:
      g_fu_state.mute = r.setup.wLength != 0 ? r.data[0] : 0;
      // The stored volume is left alone while muted, so a later unmute can send it again.
      uavc_set_ain_volume(g_fu_state.mute == 1 ? 0 : static_cast<std::uint8_t>(g_fu_state.volume));
      uavc_post_hmsg(kHmsgVolume);
      return status();
    case UVC_GET_CUR:
      g_fu.fill(0);
      g_fu[0] = g_fu_state.mute;
      break;
    default: printk("uac_fu_process_mute_control() : Unknown bRequest = 0x%X", r.setup.bRequest); break;
  }
  answer(r, g_fu.data());
}

void volume(const uavc_request_t& r) {
  switch (r.setup.bRequest) {
    case UVC_SET_CUR: {
      const std::uint16_t raw = r.setup.wLength >= 2 ? flash_le::get16(r.data) : 0;
      // Only the high byte counts, that is whole decibels: 0x0a80, or 10.5 dB, is taken as 10. A
      // request shorter than two bytes counts as 0 dB and stores 32.
      g_fu_state.volume = volume_of_db(static_cast<std::int8_t>(raw >> 8));
      uavc_set_ain_volume(static_cast<std::uint8_t>(g_fu_state.volume));
      uavc_post_hmsg(kHmsgVolume);
      return status();
    }
    // In 1/256 dB, as GET_MIN and GET_MAX: a host mixer reads 0 dB back as 0.
    case UVC_GET_CUR: fu_put16(static_cast<std::uint16_t>(db_of_volume(g_fu_state.volume))); break;
    // Read as signed 1/256 dB, these limits are -128 dB and just under 128 dB.
    case UVC_GET_MIN: fu_put16(0x8000); break;
    case UVC_GET_MAX: fu_put16(0x7fff); break;
    case UVC_GET_RES: fu_put16(0x0001); break;
    default: printk("uac_fu_process_volume_control() : Unknown bRequest = 0x%X", r.setup.bRequest); break;
  }
  answer(r, g_fu.data());
}

void mid(const uavc_request_t& r) {
  switch (r.setup.bRequest) {
    case UVC_SET_CUR:
      g_fu_state.mid = r.setup.wLength != 0 ? r.data[0] : 0;
      printk("                mid = 0x%X.", g_fu_state.mid);
      return status();
    case UVC_GET_CUR: g_fu.fill(0); g_fu[0] = g_fu_state.mid; break;
    // As a signed byte the range runs from -128 to 127.
    case UVC_GET_MIN: g_fu.fill(0); g_fu[0] = 0x80; break;
    case UVC_GET_MAX: g_fu.fill(0); g_fu[0] = 0x7f; break;
    case UVC_GET_RES: g_fu.fill(0); g_fu[0] = 1; break;
    default: printk("uac_fu_process_volume_control() : Unknown bRequest = 0x%X", r.setup.bRequest); break;
  }
  answer(r, g_fu.data());
}

}  // namespace

void uvc_xu_handle(const uavc_request_t& r) {
  switch (r.setup.wValue >> 8) {
    case 1: return ae_awb_af(r);
    case 2: return video_system(r);
    case 3: return firmware_version(r);
    case 4: return uavc_app(r);
    case 5: return reboot(r);
    default: return xu_default(r);
  }
}

void uac_fu_handle(const uavc_request_t& r) {
  switch (r.setup.wValue >> 8) {
    case 1: return mute(r);
    case 2: return volume(r);
    case 4: return mid(r);
    default:
      printk("Unknown Control Selector(0x%X)", r.setup.wValue >> 8);
      // The stall makes the host see an unsupported selector as a refused request.
      usb_pipe_stall(1, 1);
      return;
  }
}

// Back to unmuted with volume 0; a host that reads the volume now gets -127 dB until it sets one.
void uac_fu_reset(void) { g_fu_state = Fu{}; }
