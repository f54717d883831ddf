// The web camera's descriptor sets and modes: a UVC 1.0 camera, a UAC 1.0
// microphone, the vendor bulk device, and the PC- and IP-camera sets. The
// boot option webcam chooses one before class 7 starts.
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "flash_layout.h"
#include "sys/printk.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/uavc.h"

// Composes the USB descriptors of the camera modes in memory, field by field. On first use all
// sets are built and the IP-camera one is selected; choosing a mode then swaps the selected set,
// the mode flags and the device information together. The UVC and UAC choices also walk their
// finished configurations and write length fields. A mode has to be chosen before the class asks
// for the descriptor set, because it is given pointers to whichever set is selected at that
// moment.
const std::uint8_t UAVC_XU_GUID[16] = {0x6c, 0x75, 0x6d, 0x6f, 0x72, 0x61, 0x2d, 0x58,
                                       0x55, 0x2d, 0x31, 0x30, 0x8e, 0x3a, 0x41, 0x5f};

namespace {

using flash_le::put16;
using flash_le::put32;

// Descriptor bytes written in order into a fixed array; the size must come
// out exact (checked at start-up by the length walk and the tests).
template <std::size_t N>
class Writer {
 public:
  explicit Writer(std::array<std::uint8_t, N>& out) : out_(out) {}
  // Past the end nothing is stored but the position still advances, so size() can report more than
  // N. Values are cut to their low 8 bits, from which w and d make little-endian order:
  // d(48000000), or 0x02DC6C00, gives 00 6C DC 02.
  Writer& b(std::uint32_t v) {
    if (at_ < N) out_[at_] = static_cast<std::uint8_t>(v);
    ++at_;
    return *this;
  }
  Writer& w(std::uint32_t v) { return b(v).b(v >> 8); }
  Writer& d(std::uint32_t v) { return w(v).w(v >> 16); }
  Writer& bytes(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b(p[i]);
    return *this;
  }
  std::size_t size() const { return at_; }

 private:
  std::array<std::uint8_t, N>& out_;
  std::size_t at_ = 0;
};

constexpr std::uint8_t kIfDesc = 4, kEpDesc = 5, kIad = 0x0B, kCs = 0x24, kCsEp = 0x25;
constexpr std::uint8_t kVideo = 0x0E, kAudio = 0x01;

template <std::size_t N>
void config(Writer<N>& o, std::uint8_t interfaces) {
  // The total length is N, the size of the array itself, so an array must be exactly as long as
  // the descriptors written to it. The last byte counts units of 2 mA: 0x32 is 50, or 100 mA.
  o.b(9).b(2).w(N).b(interfaces).b(1).b(0).b(0x80).b(0x32);
}
template <std::size_t N>
void interface(Writer<N>& o, int num, int alt, int eps, int cls, int sub, int proto, int str) {
  o.b(9).b(kIfDesc).b(num).b(alt).b(eps).b(cls).b(sub).b(proto).b(str);
}
template <std::size_t N>
void endpoint(Writer<N>& o, int addr, int attr, int packet, int interval) {
  o.b(7).b(kEpDesc).b(addr).b(attr).w(packet).b(interval);
}

// ------------------------------------------------------------ UVC
constexpr std::array<std::uint32_t, 6> kIntervals = {333333, 400000, 500000, 666666, 1000000, 2000000};
constexpr std::uint8_t kYuy2Guid[16] = {'Y', 'U', 'Y', '2', 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

template <std::size_t N>
void frame(Writer<N>& o, int subtype, int index, int width, int height) {
  // For 320 by 240 this is 76800, which gives 6144000 and 36864000 bits a second and a frame of
  // 153600 bytes.
  const std::uint32_t px = static_cast<std::uint32_t>(width * height);
  // 16 bits a pixel, from 5 to 30 frames a second.
  o.b(50).b(kCs).b(subtype).b(index).b(0).w(width).w(height).d(px * 16 * 5).d(px * 16 * 30).d(px * 2)
      .d(666666).b(kIntervals.size());
  // Intervals count 100 ns units, so 333333 is 30 frames a second and 2000000 is 5. The length
  // byte 50 is 26 fixed bytes plus 6 intervals of 4, so it must change along with kIntervals.
  for (std::uint32_t v : kIntervals) o.d(v);
}

// Unit IDs link one path: camera terminal 1, processing unit 5, extension unit 10, output terminal
// 3. Entity 10 is also what unit_of sends to kUvcXu. High speed writes 344 bytes; full speed
// writes 266, without the second format, its frame and its control byte.
template <std::size_t N>
void build_uvc(std::array<std::uint8_t, N>& out, bool high) {
  Writer<N> o(out);
  config(o, 2);
  o.b(8).b(kIad).b(0).b(2).b(kVideo).b(0x03).b(0).b(2);
  interface(o, 0, 0, 1, kVideo, 0x01, 0, 2);
  o.b(13).b(kCs).b(1).w(0x0100).w(0).d(48000000).b(1).b(1);  // VC header
  o.b(9).b(kCs).b(3).b(3).w(0x0101).b(0).b(10).b(0);        // output terminal 3
  o.b(27).b(kCs).b(6).b(10).bytes(UAVC_XU_GUID, 16).b(10).b(1).b(5).b(2).w(0x03FF).b(0);  // extension unit 10
  o.b(18).b(kCs).b(2).b(1).w(0x0201).b(0).b(0).w(0).w(0).w(0).b(3).b(0).b(0).b(0);  // camera terminal 1
  o.b(11).b(kCs).b(5).b(5).b(1).w(0).b(2).w(0x001F).b(0);                       // processing unit 5
  endpoint(o, 0x89, 0x03, 16, 6);
  o.b(5).b(kCsEp).b(0x03).w(16);
  interface(o, 1, 0, 0, kVideo, 0x02, 0, 0);
  const int formats = high ? 2 : 1;
  // One control byte per format follows 13 fixed bytes, so this header is 15 or 14 bytes long, and
  // the length walk tells it from the 13-byte control header by that size. The total is 0 until
  // the walk fills it in.
  o.b(13 + formats).b(kCs).b(1).b(formats).w(0).b(0x83).b(0).b(3).b(0).b(0).b(0).b(1);
  for (int i = 0; i < formats; ++i) o.b(0x04);
  o.b(11).b(kCs).b(6).b(1).b(2).b(1).b(1).b(0).b(0).b(0).b(0);  // MJPEG format 1
  frame(o, 7, 1, 320, 240);
  frame(o, 7, 2, 640, 480);
  if (high) {
    o.b(27).b(kCs).b(4).b(2).b(1).bytes(kYuy2Guid, 16).b(16).b(1).b(0).b(0).b(0).b(0);
    frame(o, 5, 1, 320, 240);
  }
  interface(o, 1, 1, 1, kVideo, 0x02, 0, 0);
  endpoint(o, 0x83, 0x05, 512, 1);
}

// ------------------------------------------------------------ UAC
template <std::size_t N>
void build_uac(std::array<std::uint8_t, N>& out) {
  Writer<N> o(out);
  config(o, 2);
  o.b(8).b(kIad).b(0).b(2).b(kAudio).b(0x02).b(0).b(0);
  interface(o, 0, 0, 0, kAudio, 0x01, 0, 0);
  // The 38 is a fixed number because the walk leaves audio headers alone: 9 + 12 + 8 + 9 for the
  // four descriptors from here to the output terminal.
  o.b(9).b(kCs).b(1).w(0x0100).w(38).b(1).b(1);               // AC header
  o.b(12).b(kCs).b(2).b(1).w(0x0201).b(0).b(1).w(0).b(0).b(0);  // microphone 1
  o.b(8).b(kCs).b(6).b(9).b(1).b(1).b(0x03).b(0);               // feature unit 9
  o.b(9).b(kCs).b(3).b(3).w(0x0101).b(1).b(9).b(0);             // output terminal 3
  interface(o, 1, 0, 0, kAudio, 0x02, 0, 0);
  interface(o, 1, 1, 1, kAudio, 0x02, 0, 0);
  o.b(7).b(kCs).b(1).b(3).b(1).w(0x0001);                       // AS general, PCM
  o.b(11).b(kCs).b(2).b(1).b(1).b(2).b(16).b(1).b(48000).b(48000 >> 8).b(48000 >> 16);
  // Audio endpoints have 9 bytes in UAC 1.0, two more than the endpoint helper writes. Interval 4
  // means 2^3 = 8 microframes, 1 ms at high speed, and matches the value uavc_set_interface_cb
  // gives the controller.
  o.b(9).b(kEpDesc).b(0x83).b(0x05).w(512).b(4).b(0).b(0);
  o.b(7).b(kCsEp).b(1).b(0).b(0).w(0);
}

// ------------------------------------------------------------ vendor sets
template <std::size_t N>
void build_proprietary(std::array<std::uint8_t, N>& out, bool high) {
  Writer<N> o(out);
  const int packet = high ? 512 : 64;
  config(o, 2);
  interface(o, 0, 0, 1, 0xFF, 0xFF, high ? 0xFF : 0x00, 0);
  endpoint(o, 0x81, 0x02, packet, 0);
  interface(o, 1, 0, 1, 0xFF, 0xFF, high ? 0xFF : 0x00, 0);
  endpoint(o, 0x82, 0x02, packet, 0);
}

template <std::size_t N>
void build_pccam(std::array<std::uint8_t, N>& out) {
  Writer<N> o(out);
  config(o, 2);
  o.b(8).b(kIad).b(0).b(2).b(0xFF).b(0x03).b(0).b(0);
  interface(o, 0, 0, 1, 0xFF, 0x01, 0, 0);
  // The totals 51 and 55 are fixed numbers, since uavc_select_pccam runs no length walk: 13 + 18 +
  // 9 + 11 here and 14 + 11 + 30 in the streaming part. Changing one of these descriptors means
  // changing its total.
  o.b(13).b(kCs).b(1).w(0x0100).w(51).d(6000000).b(1).b(1);
  o.b(18).b(kCs).b(2).b(1).w(0x0201).b(0).b(0).w(0).w(0).w(0).b(3).b(0).b(0).b(0);
  o.b(9).b(kCs).b(3).b(3).w(0x0101).b(0).b(5).b(0);
  o.b(11).b(kCs).b(5).b(5).b(1).w(0).b(2).w(0x001F).b(0);
  endpoint(o, 0x82, 0x03, 16, 6);  // status interrupt
  interface(o, 1, 0, 0, 0xFF, 0x02, 0, 0);
  o.b(14).b(kCs).b(1).b(1).w(55).b(0x81).b(0).b(3).b(0).b(0).b(0).b(1).b(0);
  o.b(11).b(kCs).b(6).b(1).b(1).b(1).b(1).b(0).b(0).b(0).b(0);
  o.b(30).b(kCs).b(7).b(1).b(0).w(640).w(480).d(640 * 480 * 16 * 30).d(640 * 480 * 16 * 30).d(640 * 480 * 2)
      .d(333333).b(1).d(333333);
  interface(o, 1, 1, 2, 0xFF, 0x02, 0, 0);
  endpoint(o, 0x81, 0x02, 512, 0);
  endpoint(o, 0x01, 0x02, 512, 0);
}

template <std::size_t N>
void build_ipcam(std::array<std::uint8_t, N>& out) {
  Writer<N> o(out);
  config(o, 1);
  interface(o, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0);
  endpoint(o, 0x01, 0x02, 512, 0);
  endpoint(o, 0x81, 0x02, 512, 0);
  endpoint(o, 0x02, 0x03, 64, 16);
  endpoint(o, 0x82, 0x03, 64, 16);
}

// The vendor ISO class: three alternate settings of one interface, each
// an isochronous pair of endpoint 3 with its own packet size.
template <std::size_t N>
void build_iso(std::array<std::uint8_t, N>& out) {
  Writer<N> o(out);
  config(o, 1);
  // The alternates get packets of 512, 256 and 128 bytes. Three blocks of 23 bytes after the 9 of
  // the configuration make the 78 of g_iso.
  for (int alt = 0; alt < 3; ++alt) {
    interface(o, 0, alt, 2, 0xFF, 0xFF, 0x00, 0);
    endpoint(o, 0x03, 0x01, 512 >> alt, 1);
    endpoint(o, 0x83, 0x01, 512 >> alt, 1);
  }
  // Replaces the attribute and power bytes that config wrote at offsets 7 and 8, so it must come
  // after that call.
  out[7] = 0xC0;  // self-powered
  out[8] = 0x02;
}

// ------------------------------------------------------------ device, qualifier, sets
struct DeviceClass {
  std::uint8_t cls, sub, proto;
};
// EF/02/01 tells the host that association descriptors group the interfaces; zeros leave the class
// to each interface.
constexpr DeviceClass kIadClass{0xEF, 0x02, 0x01}, kNoClass{0, 0, 0}, kVendor{0xFF, 0xFF, 0xFF};

std::array<std::uint8_t, 18> device(DeviceClass c) {
  return {18, 1, 0x00, 0x02, c.cls, c.sub, c.proto, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}
std::array<std::uint8_t, 10> qualifier(DeviceClass c) { return {10, 6, 0x00, 0x02, c.cls, c.sub, c.proto, 64, 1, 0}; }

std::array<std::uint8_t, 2> g_no_string = {2, 3};

template <std::size_t HS, std::size_t FS>
struct Set {
  std::array<std::uint8_t, 18> dev;
  std::array<std::uint8_t, HS> hs{};
  std::array<std::uint8_t, FS> fs{};
  std::array<std::uint8_t, 10> qual;
  std::array<std::uint8_t*, USB_SET_PLACES> places{};
  explicit Set(DeviceClass c) : dev(device(c)), qual(qualifier(c)) {}
  // Hands out pointers into this object, so a Set must stay where it is. Only addresses are taken,
  // so binding may come before build_all fills the arrays, as it can in the select calls.
  std::uint8_t** bind() {
    places = {dev.data(), hs.data(), fs.data(), g_no_string.data(), g_no_string.data(),
              g_no_string.data(), g_no_string.data(), qual.data(), nullptr};
    return places.data();
  }
};

Set<UAVC_UVC_HS_TOTAL, UAVC_UVC_FS_TOTAL> g_uvc{kIadClass};
Set<UAVC_UAC_TOTAL, UAVC_UAC_TOTAL> g_uac{kIadClass};
Set<41, 41> g_prop{kNoClass};
Set<171, 171> g_pccam{kVendor};
Set<46, 46> g_ipcam{kNoClass};
Set<78, 78> g_iso{kNoClass};

void build_all() {
  build_uvc(g_uvc.hs, true);
  build_uvc(g_uvc.fs, false);
  build_uac(g_uac.hs);
  build_uac(g_uac.fs);
  build_proprietary(g_prop.hs, true);
  build_proprietary(g_prop.fs, false);
  build_pccam(g_pccam.hs);
  build_pccam(g_pccam.fs);
  build_ipcam(g_ipcam.hs);
  build_ipcam(g_ipcam.fs);
  build_iso(g_iso.hs);
  build_iso(g_iso.fs);
}

// ------------------------------------------------------------ device information
char kMaker[] = "Veltora";
char kUvcName[] = "UVC 1.0 Device", kUvcSerial[] = "0776";
char kUacName[] = "UAC 1.0 Device", kUacSerial[] = "0221";
char kPropName[] = "WebCam", kPropSerial[] = "20080811";
char kPccamName[] = "PC Camera", kIpcamName[] = "IP Camera", kCamSerial[] = "240100001";

usb_dev_info_t info(std::uint16_t product, std::uint16_t release, char* name, char* serial, std::uint8_t power) {
  return usb_dev_info_t{USB_VENDOR_ID, product, release, 0x0409, kMaker, 7, name,
                        static_cast<std::uint32_t>(std::strlen(name)), serial,
                        static_cast<std::uint32_t>(std::strlen(serial)), power, 0x80, {0, 0}, {}};
}

enum Mode : int { kUvc, kUac, kProprietary, kPccam, kIpcam, kModes };
// Indexed by Mode, so the rows must keep the order of the enum.
const std::array<usb_dev_info_t, kModes> kInfo = {
    info(0x0011, 0x0200, kUvcName, kUvcSerial, 0xFA), info(0x0013, 0x0200, kUacName, kUacSerial, 0xFA),
    info(0x0008, 0x0000, kPropName, kPropSerial, 0x32), info(0x0003, 0x0000, kPccamName, kCamSerial, 0x32),
    info(0x0001, 0x0000, kIpcamName, kCamSerial, 0x32)};

// Starts in IP-camera mode, in step with the set that selected() picks first. The proprietary and
// PC-camera modes leave all three at 0.
struct Flags {
  std::uint8_t uvc = 0, uac = 0, ipcam = 1;
};
Flags g_flags;
std::uint8_t** g_selected = nullptr;
bool g_built = false;

std::uint8_t** selected() {
  if (!g_built) {
    build_all();
    g_built = true;
    g_selected = g_ipcam.bind();
  }
  return g_selected;
}

int select(Mode m, std::uint8_t** set) {
  // Forces the one-time build now. If it ran after the assignment below, it would put the
  // IP-camera set back over the chosen one.
  selected();
  g_selected = set;
  g_flags = Flags{static_cast<std::uint8_t>(m == kUvc), static_cast<std::uint8_t>(m == kUac),
                  static_cast<std::uint8_t>(m == kIpcam)};
  return usb_class_set_device_info(7, &kInfo[static_cast<std::size_t>(m)]);
}

bool is_cs(const std::uint8_t* d, std::initializer_list<std::uint8_t> subtypes) {
  if (d[1] != kCs) return false;
  for (std::uint8_t s : subtypes)
    if (d[2] == s) return true;
  return false;
}

}  // namespace

// Checks that the chain of length bytes ends exactly at expected and only then patches; a mismatch
// returns -1 and changes nothing. With uvc set it also sums the class-specific parts: at high
// speed 13 + 9 + 27 + 18 + 11 = 78 for control and 15 + 11 + 50 + 50 + 27 + 50 = 203 for
// streaming.
int uavc_fix_config_lengths(std::uint8_t* cfg, std::uint16_t expected, int uvc) {
  std::size_t at = 0;
  std::uint32_t vc = 0, vs = 0;
  std::uint8_t* vc_header = nullptr;
  std::uint8_t* vs_header = nullptr;
  // The walk stops at the expected total: nothing past the configuration is read.
  while (at + 2 <= expected) {
    std::uint8_t* d = cfg + at;
    // A zero length would keep the walk in place forever. Stopping leaves at below expected, so
    // the mismatch test reports the failure.
    if (d[0] == 0) {
      printk("[Error] descriptor size should not be zero.");
      printk("[Error]     @ position %d.", static_cast<int>(at));
      break;
    }
    if (uvc != 0) {
      if (d[1] == kCs && d[2] == 1 && d[0] == 13 && vc_header == nullptr) vc_header = d;
      else if (d[1] == kCs && d[2] == 1 && (d[0] == 15 || d[0] == 14) && vs_header == nullptr) vs_header = d;
      // Once the streaming header is seen, sums go to vs only. The order matters because subtypes
      // repeat: 6 is an extension unit in the control part and the MJPEG format in the streaming
      // part.
      if (vs_header != nullptr) {
        if (d == vs_header || is_cs(d, {6, 7, 4, 5})) vs += d[0];
      } else if (vc_header != nullptr && (d == vc_header || is_cs(d, {3, 6, 2, 5}))) {
        vc += d[0];
      }
    }
    at += d[0];
  }
  if (at != expected) {
    printk("[Error] descriptor size mismatch.");
    printk("[Error]    real size is %d, but calculated size is %d.", static_cast<int>(expected), static_cast<int>(at));
    return -1;
  }
  put16(cfg + 2, expected);
  if (uvc != 0) {
    if (vc_header != nullptr) put16(vc_header + 5, static_cast<std::uint16_t>(vc));
    if (vs_header != nullptr) put16(vs_header + 4, static_cast<std::uint16_t>(vs));
  }
  return 0;
}

int uavc_select_uvc(void) {
  const int r = select(kUvc, g_uvc.bind());
  usb_class_video_iso_mode();
  // Must follow select, which builds the arrays on first use. Both speeds are patched even if an
  // earlier step failed, and one failure is enough for -1.
  const int hs = uavc_fix_config_lengths(g_uvc.hs.data(), UAVC_UVC_HS_TOTAL, 1);
  const int fs = uavc_fix_config_lengths(g_uvc.fs.data(), UAVC_UVC_FS_TOTAL, 1);
  return r == 0 && hs == 0 && fs == 0 ? 0 : -1;
}

int uavc_select_uac(void) {
  const int r = select(kUac, g_uac.bind());
  usb_class_video_iso_mode2();
  const int hs = uavc_fix_config_lengths(g_uac.hs.data(), UAVC_UAC_TOTAL, 0);
  const int fs = uavc_fix_config_lengths(g_uac.fs.data(), UAVC_UAC_TOTAL, 0);
  return r == 0 && hs == 0 && fs == 0 ? 0 : -1;
}

int uavc_select_proprietary(void) {
  const int r = select(kProprietary, g_prop.bind());
  usb_class_video_default_mode();
  return r == 0 ? 0 : -1;
}

int uavc_select_pccam(void) { return select(kPccam, g_pccam.bind()) == 0 ? 0 : -1; }
int uavc_select_ipcam(void) { return select(kIpcam, g_ipcam.bind()) == 0 ? 0 : -1; }

std::uint8_t uavc_is_uvc_mode(void) { return g_flags.uvc; }
std::uint8_t uavc_is_uac_mode(void) { return g_flags.uac; }
std::uint8_t uavc_is_ipcam_mode(void) { return g_flags.ipcam; }

std::uint8_t** uavc_descriptor_set(void) { return selected(); }

std::uint8_t** uavc_ipcam_descriptor_set(void) {
  selected();
  return g_ipcam.bind();
}

// Returns the ISO set without selecting it; the flags and g_selected keep their mode.
std::uint8_t** usb_iso_descriptor_set(void) {
  selected();
  return g_iso.bind();
}

const void* uavc_mode_device_info(int mode) {
  return mode >= 0 && mode < kModes ? &kInfo[static_cast<std::size_t>(mode)] : nullptr;
}

void uavc_modes_reset(void) {
  // The rebuild drops patched lengths and selects the IP-camera set again. The device information
  // already given to class 7 is not changed here.
  g_flags = Flags{};
  g_built = false;
  selected();
}
