// USB download: the boot loader as a vendor-class USB 2.0 device with a bulk
// endpoint each way. The interrupt handler turns controller events into
// entries of a small ring; `usb_task` is the only consumer and speaks the
// host's command protocol (24-byte command blocks in, 16-byte status out).
#include <array>
#include <cstdint>

#include "boot/bld.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/gpio.h"
#include "boot/memmap.h"
#include "boot/nand.h"
#include "boot/rct.h"
#include "boot/wait.h"
#include "soc/barecpu.h"
#include "soc/bus.h"
#include "soc/dram.h"

namespace boot {

namespace {

// --- controller registers ---
constexpr std::uint32_t kUdc = 0x60006000u;
// IN endpoints start at offset 0 and OUT endpoints at 0x200, with 0x20 bytes apiece. The
// descriptor pointer of OUT 1 is thus 0x60006000 + 0x200 + 0x20 + 0x14 = 0x60006234.
constexpr std::uint32_t ep_reg(bool in, int n, std::uint32_t off) {
  return kUdc + (in ? 0u : 0x200u) + 0x20u * static_cast<std::uint32_t>(n) + off;
}
constexpr std::uint32_t kCtl = 0x00, kSts = 0x04, kMaxPkt = 0x0c, kSetupPtr = 0x10, kDescPtr = 0x14;
constexpr std::uint32_t kDevCfg = kUdc + 0x400, kDevCtl = kUdc + 0x404, kDevSts = kUdc + 0x408;
constexpr std::uint32_t kDevInt = kUdc + 0x40c, kDevMask = kUdc + 0x410;
constexpr std::uint32_t kEpInt = kUdc + 0x414, kEpMask = kUdc + 0x418, kEpInfo = kUdc + 0x504;

constexpr std::uint32_t kCtlStall = 1u << 0, kCtlStart = 1u << 3, kCtlSetNak = 1u << 7, kCtlClearNak = 1u << 8;
constexpr std::uint32_t kStOutData = 0x10, kStSetup = 0x20, kStToken = 0x40, kStBna = 0x80, kStHostErr = 0x200,
                        kStInDone = 0x400;
constexpr std::uint32_t kRxDma = 1u << 2, kBufferFill = 1u << 6, kSoftDisc = 1u << 10, kReqDone = 1u << 13;
constexpr std::uint32_t kIntSetCfg = 1u << 0, kIntSetIf = 1u << 1, kIntReset = 1u << 3, kIntEnum = 1u << 6;
constexpr std::uint32_t kDevHandled = kIntSetCfg | kIntSetIf | kIntReset | kIntEnum;
// IN endpoints 0 and 1 use bits 0 and 1, OUT endpoints 0 and 1 use bits 16 and 17. The mask
// register gets the inverse, since a set bit there blocks the interrupt.
constexpr std::uint32_t kEpHandled = 1u << 0 | 1u << 1 | 1u << 16 | 1u << 17;

// The byte count shares the status word and has 16 bits, so one transfer must stay below 64 KB;
// kChunk fits.
constexpr std::uint32_t kDescLast = 1u << 27, kDescCount = 0xffffu;
constexpr std::uint32_t kDescNone = 0xffffffffu;

// --- protocol ---
constexpr std::uint32_t kCmdSig = 0x55434d44u;
constexpr std::uint32_t kStatusSig = 0x55525350u;
constexpr std::uint32_t kChunk = 0x8000u;  // a multiple of both packet sizes
constexpr std::uint32_t kUploadBuf = 0xc1000000u;
constexpr std::uint32_t kReturnSlot = 0xc00ffffcu;
constexpr int kLastStatusPolls = 200000;
constexpr std::uint32_t kKindSend = 0x10000u, kKindRecv = 0x80000u;
constexpr std::uint32_t kChanCtl = 0, kChanIn = 1, kChanOut = 3;
constexpr std::uint32_t kFlagHostDone = 1u << 0, kFlagRecvAddr = 1u << 1, kFlagJump = 1u << 2, kFlagWord = 1u << 3,
                        kFlagEnd = 1u << 4;

// --- descriptors ---
constexpr std::uint16_t kVendorId = 0xf0f0;  // the neutral id of the main firmware's devices
constexpr std::array<std::uint8_t, 18> kDevice = {
    18, 1, 0x00, 0x02, 0, 0, 0, 64, kVendorId & 0xff, kVendorId >> 8, 0x01, 0x00, 0x00, 0x00, 1, 2, 3, 1};
constexpr std::array<std::uint8_t, 10> kQualifier = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
// The total length of 32 is 9 + 9 + 7 + 7: configuration, interface and two endpoint descriptors.
// Types 2 and 7 share this body and differ in packet size, stored low byte first: 512 becomes
// 0x00, 0x02.
constexpr std::array<std::uint8_t, 32> config_of(std::uint16_t bulk, std::uint8_t type) {
  return {9, type, 32, 0, 1, 1, 0, 0xc0, 0x64,
          9, 4, 0, 0, 2, 0xff, 0xff, 0, 0,
          7, 5, 0x01, 2, static_cast<std::uint8_t>(bulk & 0xff), static_cast<std::uint8_t>(bulk >> 8), 0,
          7, 5, 0x81, 2, static_cast<std::uint8_t>(bulk & 0xff), static_cast<std::uint8_t>(bulk >> 8), 0};
}
constexpr const char* kStrings[] = {"VLTA", "Veltora USB generic class", "VLT000000001"};

// The event ring between the interrupt handler and the protocol loop.
struct usb_event_t {
  // valid marks who owns the slot: post sets it on filling, next_event clears it after copying the
  // slot out.
  std::uint32_t valid, channel, kind, buffer, length, zero, flag;
};
constexpr int kRing = 10;

// Progress of the transfer in hand. It outlives a single usb_task call, so flags, addresses and
// the byte total carry over between the files of one mode; bld_usb_transfer starts it afresh.
struct Session {
  std::uint32_t flags = 0;
  bool done = false;
  std::uint32_t jump = 0;
  std::uint32_t send_buf = 0, send_len = 0, send_pos = 0;
  bool sending = false;
  std::uint32_t packets = 0;
  std::uint32_t recv_addr = kFlashImageBase;
  // Where the receive area ends: the DRAM end, or the next file's area.
  std::uint32_t recv_end = kDramEnd;
  // recv_pos is the next write address and recv_count the bytes stored so far. recv_cap is the
  // size last armed, which tells a full piece from the final short one. recv_crc is the running
  // value before its final inversion.
  std::uint32_t recv_pos = 0, recv_count = 0, recv_cap = 0, recv_crc = 0;
  bool recv_overflow = false, recv_ok = false;
  std::uint32_t total = 0;
  std::uint32_t expected_crc = 0, upload_crc = 0;
  // 0 while bulk OUT carries command blocks, 1 while it carries file data.
  int rx_state = 0;
};

struct State {
  Session s;
  std::array<usb_event_t, kRing> ring{};
  int rd = 0, wr = 0;
  // Bulk packet size: 512 at high speed, otherwise 64. It is provisional until enumerated() reads
  // the speed from the controller.
  std::uint32_t mps = 512;
  bool ext_osc = false;
};
State g;

void put32(std::uint32_t a, std::uint32_t v) { flash_le::put32(static_cast<std::uint8_t*>(dram_span(a, 4)), v); }
std::uint32_t get32(std::uint32_t a) { return flash_le::get32(static_cast<const std::uint8_t*>(dram_span(a, 4))); }
// Builds a four-word DMA descriptor whose last word points back to itself. The clean is needed
// because the controller reads DRAM, not the data cache; it must come before the descriptor's
// address or a start bit is written.
void desc(std::uint32_t at, std::uint32_t status, std::uint32_t buf) {
  put32(at, status);
  put32(at + 4, kDescNone);
  put32(at + 8, buf);
  put32(at + 12, at);
  dcache_clean_range(at, 16);
}
void ep_ctl(bool in, int n, std::uint32_t bits) {
  const std::uint32_t a = ep_reg(in, n, kCtl);
  // Of the old bits just the stall survives, so a start or NAK bit read back is not issued a
  // second time.
  writel(a, (readl(a) & kCtlStall) | bits);
}

void post(std::uint32_t channel, std::uint32_t kind, std::uint32_t buffer, std::uint32_t length) {
  usb_event_t& e = g.ring[static_cast<std::size_t>(g.wr)];
  // A slot still valid means the ring is full: the new event is dropped and the older ones stay in
  // order. With ten slots, that takes ten events not yet consumed.
  if (e.valid) {
    uart_puts("failed in ISR\r\n");
    return;
  }
  e = usb_event_t{1, channel, kind, buffer, length, 0, 0};
  g.wr = (g.wr + 1) % kRing;
}

// --- controller set-up and transfers ---
void write_ep_info() {
  writel(kEpInfo, 64u << 19);
  writel(kEpInfo + 4, g.mps << 19 | 1u << 7 | 2u << 5 | 1u);
  writel(kEpInfo + 8, g.mps << 19 | 1u << 7 | 2u << 5 | 1u << 4 | 1u);
  writel(ep_reg(true, 1, kMaxPkt), g.mps);
  writel(ep_reg(false, 1, kMaxPkt), g.mps);
  writel(ep_reg(true, 0, kMaxPkt), 64);
  writel(ep_reg(false, 0, kMaxPkt), 64);
}

void arm_setup() {
  desc(kUsbSetupDesc, 0, kDescNone);
  writel(ep_reg(false, 0, kSetupPtr), kUsbSetupDesc);
}

// Bulk OUT into buf, at most cap bytes (a multiple of the packet size).
void arm_out(std::uint32_t buf, std::uint32_t cap) {
  // The status word carries the capacity here; the interrupt handler later reads the received
  // length from the same bits. NAK is cleared last, so the host cannot send before the descriptor
  // is in place.
  desc(kUsbBulkOutDesc, kDescLast | cap, buf);
  writel(ep_reg(false, 1, kDescPtr), kUsbBulkOutDesc);
  ep_ctl(false, 1, kCtlClearNak);
}
// Room for one packet is enough for a 24-byte command block.
void arm_command() { arm_out(kUsbCmdBuf, g.mps); }

bool wait_in_idle(int n) {
  // The controller holds kCtlStart while a transfer is pending. A host that never reads would keep
  // this loop going, so a stopping run or clock ends it with false.
  while (readl(ep_reg(true, n, kCtl)) & kCtlStart)
    if (bare_run_stopping() || bare_clock_stopped()) return false;
  return true;
}

void send_in(int n, std::uint32_t at, std::uint32_t buf, std::uint32_t len) {
  // The descriptor at this address is reused, so the previous transfer must be over before it is
  // rewritten. If the run is stopping, nothing is sent and the caller is not told.
  if (!wait_in_idle(n)) return;
  dcache_clean_range(buf, len);
  desc(at, kDescLast | len, buf);
  writel(ep_reg(true, n, kDescPtr), at);
  ep_ctl(true, n, kCtlStart | kCtlClearNak);
}

void send_status(std::uint32_t status, std::uint32_t value, std::uint32_t value2) {
  put32(kUsbStatusBuf, kStatusSig);
  put32(kUsbStatusBuf + 4, status);
  put32(kUsbStatusBuf + 8, value);
  put32(kUsbStatusBuf + 12, value2);
  send_in(1, kUsbBulkInDesc, kUsbStatusBuf, 16);
}

void init_usb_hardware() {
  // The device stays off the bus during set-up; connect(true) clears kSoftDisc once the endpoints
  // are ready.
  writel(kDevCtl, kSoftDisc | kRxDma | kBufferFill);
  writel(kDevCfg, 1u << 3);  // high speed asked for, self-powered
  writel(kDevMask, ~kDevHandled);
  // Writing ones clears pending events, so nothing left from an earlier session fires when the
  // interrupt is enabled below.
  writel(kDevInt, 0xffffffffu);
  writel(kEpMask, ~kEpHandled);
  writel(kEpInt, 0xffffffffu);
  irq_set_trigger(kIrqUsb, 4);
  irq_set_trigger(0, 4);
  irq_enable(kIrqUsb);
  uart_puts("init_usb_hardware done\r\n");
}

void init_usb_dev() {
  g.mps = 512;
  write_ep_info();
  arm_setup();
  for (int n = 0; n < 2; ++n) {
    // Both endpoints answer NAK until a buffer is armed, which makes the host retry instead of
    // losing data.
    ep_ctl(true, n, kCtlSetNak);
    ep_ctl(false, n, kCtlSetNak);
  }
  uart_puts("init_usb_dev done\r\n");
}

void connect(bool on) {
  const std::uint32_t v = readl(kDevCtl);
  writel(kDevCtl, on ? v & ~kSoftDisc : v | kSoftDisc);
}

// --- control requests ---
std::uint32_t string_desc(int index, std::uint32_t buf) {
  auto* p = static_cast<std::uint8_t*>(dram_span(buf, 64));
  // Index 0 asks for the language list; the one entry is 0x0409, US English, low byte first.
  if (index == 0) {
    const std::uint8_t lang[] = {4, 3, 0x09, 0x04};
    mem_copy(p, lang, sizeof lang);
    return sizeof lang;
  }
  if (index > 3) {
    uart_puts("Unknown string index\r\n");
    return 0;
  }
  const char* s = kStrings[index - 1];
  const int n = str_len(s);
  // Two header bytes plus two per character, since USB strings are UTF-16. The longest string here
  // has 25 characters and gives 52 bytes, inside the 64-byte span.
  p[0] = static_cast<std::uint8_t>(2 + 2 * n);
  p[1] = 3;
  for (int i = 0; i < n; ++i) {
    p[2 + 2 * i] = static_cast<std::uint8_t>(s[i]);
    p[3 + 2 * i] = 0;
  }
  return p[0];
}

// Copies the asked descriptor into the control buffer: its length, 0 when
// there is none.
std::uint32_t descriptor(int type, int index) {
  auto copy = [](const auto& d) {
    mem_copy(dram_span(kUsbEp0InBuf, sizeof d), d.data(), sizeof d);
    return static_cast<std::uint32_t>(sizeof d);
  };
  // Type 2 describes the current speed and type 7 the other one, so the packet sizes swap: at high
  // speed type 2 reports 512 and type 7 reports 64.
  const bool hs = g.mps == 512;
  switch (type) {
    case 1: return copy(kDevice);
    case 2: return copy(config_of(hs ? 512 : 64, 2));
    case 3: return string_desc(index, kUsbEp0InBuf);
    case 6: return copy(kQualifier);
    case 7: return copy(config_of(hs ? 64 : 512, 7));
    default: return 0;
  }
}

void stall_ep0() {
  writel(ep_reg(true, 0, kCtl), kCtlStall);
  writel(ep_reg(false, 0, kCtl), kCtlStall);
}

void setup_packet() {
  dcache_invalidate_range(kUsbSetupDesc, 16);
  // The eight SETUP bytes are in the descriptor's last two words. They must be read before
  // arm_setup, which overwrites those words for the next request.
  const std::uint32_t w0 = get32(kUsbSetupDesc + 8), w1 = get32(kUsbSetupDesc + 12);
  arm_setup();
  // For a device descriptor request of 80 06 00 01 00 00 40 00, w0 is 0x01000680 and w1 is
  // 0x00400000. That gives request 6, value 0x0100 (type 1, index 0) and length 64.
  const std::uint32_t type = w0 & 0xff, request = (w0 >> 8) & 0xff, value = w0 >> 16, length = w1 >> 16;
  // Just the standard GET_DESCRIPTOR request is answered in software; others are stalled.
  // Configuration and interface changes reach bld_usb_isr as device interrupts instead.
  if ((type & 0x60) != 0 || request != 6) {
    uart_puts("unknown request=");
    uart_puthex(request);
    uart_puts("\r\n");
    stall_ep0();
    return;
  }
  const std::uint32_t n = descriptor(static_cast<int>(value >> 8), static_cast<int>(value & 0xff));
  if (n == 0) {
    stall_ep0();
    return;
  }
  // The reply must not exceed what the host asked for: 18 bytes for a length of 64, but 8 for a
  // length of 8. The sending is left to usb_task.
  post(kChanCtl, kKindSend, kUsbEp0InBuf, n < length ? n : length);
}

void enumerated() {
  // A zero in bits 13 and 14 means high speed. The endpoint registers are rewritten at once
  // because init_usb_dev had assumed 512.
  g.mps = ((readl(kDevSts) >> 13) & 3u) == 0 ? 512 : 64;
  write_ep_info();
}

}  // namespace

void usbdl_reset_state() { g = State{}; }

bool bld_usb_host_attached() {
  irq_set_trigger(0, 4);
  return (readl(kVicBase + 0x08) & 1u) != 0;
}

void bld_usb_isr() {
  const std::uint32_t dev = readl(kDevInt) & ~readl(kDevMask);
  // Acknowledged before the work is done, so an event arriving meanwhile raises a new interrupt
  // instead of being cleared with this one.
  writel(kDevInt, dev);
  if (dev & kIntReset) {
    arm_setup();
    // A bus reset abandons a file in progress: the next bulk OUT data is taken as a command block.
    g.s.rx_state = 0;
  }
  if (dev & kIntEnum) enumerated();
  if (dev & (kIntSetCfg | kIntSetIf)) {
    writel(kDevCtl, readl(kDevCtl) | kReqDone);
    // The first command buffer is armed here, once the host has configured the device. During file
    // data the descriptor belongs to arm_data and must not be replaced.
    if (g.s.rx_state == 0) arm_command();
  }
  if (dev & ~kDevHandled & 0x7fu) {
    uart_puts("serviced_int=");
    uart_puthex(dev & ~kDevHandled);
    uart_puts("\r\n");
  }
  const std::uint32_t ep = readl(kEpInt) & ~readl(kEpMask);
  writel(kEpInt, ep);
  if (ep & 1u << 16) {
    const std::uint32_t st = readl(ep_reg(false, 0, kSts));
    writel(ep_reg(false, 0, kSts), st);
    if (st & kStHostErr) uart_puts("HE\r\n");
    // The next SETUP may come before the handler saw the status packet: both
    // bits are set then.
    if (st & kStSetup) setup_packet();
  }
  if (ep & 1u) {
    const std::uint32_t st = readl(ep_reg(true, 0, kSts));
    // Endpoint 0 IN is acknowledged without posting an event, as nothing waits for a control reply
    // to finish.
    writel(ep_reg(true, 0, kSts), st);
  }
  if (ep & 1u << 17) {
    const std::uint32_t st = readl(ep_reg(false, 1, kSts));
    writel(ep_reg(false, 1, kSts), st);
    if (st & kStHostErr) uart_puts("HE\r\n");
    if (st & kStBna) uart_puts("BNA\r\n");
    if (st & kStOutData) {
      // The controller wrote the length into DRAM, so a cached copy of the descriptor would still
      // show the armed capacity.
      dcache_invalidate_range(kUsbBulkOutDesc, 16);
      post(kChanOut, kKindRecv, get32(kUsbBulkOutDesc + 8), get32(kUsbBulkOutDesc) & kDescCount);
    }
  }
  if (ep & 1u << 1) {
    const std::uint32_t st = readl(ep_reg(true, 1, kSts));
    writel(ep_reg(true, 1, kSts), st);
    if (st & kStInDone) {
      // Completed status blocks come this way too; usb_task uses s.sending to tell them from
      // upload data.
      post(kChanIn, kKindSend, 0, 0);
    } else if (st & ~kStToken) {
      uart_puts("ep(in) int status=");
      uart_puthex(st);
      uart_puts("\r\n");
    }
  }
}

namespace {

// --- protocol loop ---
bool in_dram(std::uint32_t a, std::uint32_t len) { return a >= 0xc0000000u && a < kDramEnd && len <= kDramEnd - a; }

// Word access for the host: DRAM and the register windows only.
bool word_ok(std::uint32_t a) {
  if (a % 4 != 0) return false;
  if (in_dram(a, 4)) return true;
  std::uint32_t off = 0;
  // Inside the window the address must also belong to a device on the bus, so a host command
  // cannot touch an unmapped one.
  return a >= 0x60000000u && a < 0x80000000u && soc::bus().find(a, &off) != nullptr;
}

// The next bulk OUT piece of the data: into its area while there is room,
// else into the sink (the data counts as failed).
void arm_data() {
  Session& s = g.s;
  // Rounded down to whole packets, because the controller may write a full packet. With 0x2345
  // bytes left and 512-byte packets, 17 packets or 0x2200 bytes are armed.
  const std::uint32_t room = s.recv_pos < s.recv_end ? (s.recv_end - s.recv_pos) / g.mps * g.mps : 0;
  if (room == 0) {
    // The overflow mark stays set for the rest of the file. Data still flows into the sink, so the
    // host can finish sending and then receive a failure status.
    s.recv_overflow = true;
    s.recv_cap = g.mps;
    arm_out(kUsbSinkBuf, g.mps);
    return;
  }
  s.recv_cap = room < kChunk ? room : kChunk;
  arm_out(s.recv_pos, s.recv_cap);
}

int select_partition(std::uint32_t code, std::uint32_t* len) {
  static constexpr int kIds[] = {MP_BST, MP_BLD, MP_PRI, MP_RMD, MP_ROM, MP_DSP};
  ptb_t table;
  if (fwprog_get_ptb(&table) != 0) return -2;
  // Code 16 uploads the partition table itself; codes 10 to 15 pick an image by position in kIds,
  // so 12 gives MP_PRI.
  if (code == 16) {
    mem_copy(dram_span(kUploadBuf, ptb_t::kSize), table.raw.data(), ptb_t::kSize);
    *len = ptb_t::kSize;
    return 0;
  }
  if (code < 10 || code > 15) return -3;
  const int id = kIds[code - 10];
  const ptb_entry_t e = table.entry(id);
  std::uint32_t first = 0, count = 0;
  const std::uint64_t room = fwprog_nand_range(id, &first, &count) ? std::uint64_t{count} * nand_info().block_bytes() : 0;
  // The stored length comes from flash, so it is checked against both the partition's size in NAND
  // and the DRAM behind the upload buffer. The 256 is the header placed before the image.
  if (e.img_len == 0 || e.img_len > room || e.img_len > kDramEnd - kUploadBuf - 256) return -4;
  auto* head = static_cast<std::uint8_t*>(dram_span(kUploadBuf, 256));
  mem_zero(head, 256);
  // The encoded table entry travels in front of the image, which makes the upload 256 bytes longer
  // than img_len.
  e.encode(head);
  if (bld_read_nand_image(id, kUploadBuf + 256, e.img_len) != 0) return -4;
  *len = e.img_len + 256;
  return 0;
}

// Prepares an upload without sending it: the reply carries length and CRC, and the host fetches
// the bytes with command 3. Code 1 names any DRAM range; the partition codes go through
// select_partition.
void cmd_get(std::uint32_t what, std::uint32_t a3, std::uint32_t a4) {
  Session& s = g.s;
  int r = 0;
  std::uint32_t len = 0, buf = kUploadBuf;
  if (what == 1) {
    if (in_dram(a3, a4)) {
      buf = a3;
      len = a4;
    } else {
      r = -1;
    }
  } else if (what >= 10 && what <= 16) {
    r = select_partition(what, &len);
  } else {
    uart_puts("Unknown Get CMD=");
    uart_putdec(what);
    uart_puts("\r\n");
    r = -3;
  }
  s.send_buf = buf;
  // A failed request leaves length 0, so a later command 3 cannot resend an older buffer's
  // contents.
  s.send_len = r == 0 ? len : 0;
  // An empty upload still needs a span of at least one byte to get a pointer; the CRC itself then
  // covers no bytes.
  s.upload_crc = r == 0 ? crc32(dram_span(buf, len == 0 ? 1 : len), len) : 0;
  send_status(r == 0 ? 0 : 1, s.send_len, s.upload_crc);
}

void send_next_part() {
  Session& s = g.s;
  const std::uint32_t left = s.send_len - s.send_pos;
  const std::uint32_t part = left < kChunk ? left : kChunk;
  const std::uint32_t before = s.packets;
  // A partial packet counts as one. At 512 bytes a full part is 64 packets, so the second part
  // moves the count from 64 to 128, passes 100 and turns the spinner.
  s.packets += (part + g.mps - 1) / g.mps;
  if (s.packets / 100 != before / 100) {
    static constexpr char kSpin[] = {'\\', '|', '/', '-'};
    uart_putc('\b');
    uart_putc(kSpin[(s.packets / 100) % 4]);
  }
  send_in(1, kUsbBulkInDesc, s.send_buf + s.send_pos, part);
  // Advanced as soon as the part is queued. The completion event then compares send_pos with
  // send_len to choose between another part and the final status.
  s.send_pos += part;
}

void command(std::uint32_t len) {
  Session& s = g.s;
  dcache_invalidate_range(kUsbCmdBuf, 32);
  std::array<std::uint32_t, 6> w{};
  // Words not fully received stay 0: a 10-byte block fills two words, a 24-byte block all six.
  for (std::uint32_t i = 0; i < 6 && 4 * i + 4 <= len; ++i) w[i] = get32(kUsbCmdBuf + 4 * i);
  if (w[0] != kCmdSig) {
    uart_puts("Wrong signature ");
    uart_puthex(w[0]);
    uart_puts("\r\n");
    // Each path that drops a block has to arm the endpoint again, or the host's next command would
    // never be accepted. No status is sent for a wrong signature.
    arm_command();
    return;
  }
  switch (w[1]) {
    case 0: {
      // Replaces the earlier flags, so code reading them after the session sees those of the last
      // command 0 or 2. The fields are shared: w[3] is a receive address or an access kind, w[4] a
      // start address or a word address.
      s.flags = w[2];
      std::uint32_t status = 0, word = 0;
      if (s.flags & kFlagRecvAddr) {
        // Never over the boot loader's image and records, never past DRAM.
        if (w[3] >= kBldLoadLow && w[3] < kDramEnd) s.recv_addr = w[3];
        else status = 1;
      }
      // A program starts where `exec` may start one.
      if (s.flags & kFlagJump) {
        if (w[4] >= kBldLoadLow && w[4] < kDramEnd) s.jump = w[4];
        else status = 1;
      }
      if (s.flags & kFlagWord) {
        // Kind 1 reads the word at w[4] and returns it in the status block; kind 2 writes w[5]
        // there. DRAM goes through get32 and put32, registers through readl and writel.
        if (!word_ok(w[4]) || (w[3] != 1 && w[3] != 2)) status = 1;
        else if (w[3] == 1) word = in_dram(w[4], 4) ? get32(w[4]) : readl(w[4]);
        else if (in_dram(w[4], 4)) put32(w[4], w[5]);
        else writel(w[4], w[5]);
      }
      // Ends the session even when a field above was refused; the host learns of that from the
      // status.
      if (s.flags & kFlagEnd) s.done = true;
      send_status(status, word, 0);
      break;
    }
    case 1:
      s.expected_crc = w[2];
      uart_puts("start to recv data, crc=0x");
      if (w[2] != 0) uart_puthex(w[2]);
      uart_puts("\r\n");
      s.rx_state = 1;
      // Each file starts at recv_addr again, whatever the previous one left in recv_pos.
      s.recv_pos = s.recv_addr;
      s.recv_count = 0;
      s.recv_crc = 0xffffffffu;
      s.recv_overflow = false;
      arm_data();
      // Returns without arm_command: commands and data share one OUT descriptor, and it now holds
      // the first data piece.
      return;
    case 2:
      s.flags = w[2];
      cmd_get(w[3], w[4], w[5]);
      break;
    case 3:
      uart_puts("Start to send data ");
      uart_putdec(s.send_len);
      uart_puts(" bytes...\r\n");
      s.send_pos = 0;
      s.packets = 0;
      s.sending = true;
      // Starts the first part; usb_task sends the others as completions arrive. An upload of
      // length 0 still sends one empty packet, whose completion leads to the final status.
      send_next_part();
      break;
    case 4: send_status(2, 0, 0); break;
    default:
      uart_puts("Unknown command ");
      uart_putdec(w[1]);
      uart_puts("\r\n");
      break;
  }
  arm_command();
}

void received(std::uint32_t buf, std::uint32_t len) {
  Session& s = g.s;
  if (s.rx_state == 0) {
    command(len);
    return;
  }
  if (s.rx_state != 1) {
    uart_puts("Unknown rx_state\r\n");
    return;
  }
  // Sink data is left out of the count and the CRC, so recv_count tells what was really stored.
  if (buf != kUsbSinkBuf) {
    dcache_invalidate_range(buf, len);
    s.recv_crc = crc32_update(s.recv_crc, dram_span(buf, len == 0 ? 1 : len), len);
    s.recv_count += len;
    s.recv_pos += len;
  }
  // A full piece means more may follow. A file of 0x12345 bytes arrives as 0x8000, 0x8000 and
  // 0x2345, and the short third piece ends it. A file of exactly 0x8000 bytes needs an empty
  // packet to end.
  if (len == s.recv_cap) {
    arm_data();
    return;
  }
  const std::uint32_t crc = ~s.recv_crc;
  s.total += s.recv_count;
  uart_puts("totoal rcv data length = ");
  uart_putdec(s.recv_count);
  uart_puts(" bytes, crc32 = 0x");
  uart_puthex(crc);
  uart_puts("\r\n");
  s.rx_state = 0;
  s.done = true;
  // An overflow fails the file by itself, because the CRC covers just the stored part.
  s.recv_ok = crc == s.expected_crc && !s.recv_overflow;
  send_status(s.recv_ok ? 0 : 1, 0, 0);
  // Armed before the session returns, so a command sent between two sessions waits in the ring for
  // the next usb_task.
  arm_command();
}

bool next_event(usb_event_t* e) {
  for (;;) {
    usb_event_t& slot = g.ring[static_cast<std::size_t>(g.rd)];
    if (slot.valid) {
      *e = slot;
      // Cleared after the copy, since from then on the interrupt handler may refill the slot.
      slot.valid = 0;
      g.rd = (g.rd + 1) % kRing;
      return true;
    }
    if (bare_run_stopping() || bare_clock_stopped()) return false;
    readl(kDevSts);  // time passes; the interrupt comes in between
  }
}

// One protocol session: 0, or -1 when the run stops under it.
int usb_task() {
  Session& s = g.s;
  uart_puts("entering usb_task\r\n");
  // Only done is cleared; flags and addresses stay for the caller. A session ends after a received
  // file, after a finished upload, or on a command 0 with kFlagEnd.
  s.done = false;
  while (!s.done) {
    usb_event_t e{};
    if (!next_event(&e)) return -1;
    if (e.channel == kChanOut && e.kind == kKindRecv) {
      received(e.buffer, e.length);
    } else if (e.channel == kChanCtl) {
      // Replies are sent here and not in the interrupt handler, because send_in may wait for the
      // endpoint to fall idle.
      send_in(0, kUsbEp0InDesc, e.buffer, e.length);
      // The status stage: the host's empty OUT packet.
      desc(kUsbEp0OutDesc, 0, kUsbEp0OutBuf);
      writel(ep_reg(false, 0, kDescPtr), kUsbEp0OutDesc);
      ep_ctl(false, 0, kCtlClearNak);
    } else if (e.channel == kChanIn && s.sending) {
      // One part is in flight at a time: this event says the last one left, so the shared
      // descriptor is free again.
      if (s.send_pos < s.send_len) {
        send_next_part();
      } else {
        s.sending = false;
        s.total += s.send_len;
        send_status(0, 0, 0);
        uart_puts("Send completed!\r\n");
        s.done = true;
      }
    }
  }
  return 0;
}

// One file into [addr, end). A file that is to be started must have
// arrived whole, non-empty and inside its area.
int download_file(std::uint32_t addr, std::uint32_t end, bool to_run) {
  Session& s = g.s;
  uart_puts("Target address: 0x");
  uart_puthex(addr);
  uart_puts("\r\n");
  s.recv_addr = addr;
  s.recv_end = end;
  // Cleared because a session can also end through kFlagEnd with no file; the checks below then
  // see zero bytes instead of the previous file's count.
  s.recv_count = 0;
  s.recv_ok = false;
  const int r = usb_task();
  s.recv_end = kDramEnd;
  // Without to_run a bad CRC or an overflow is not an error here; the host has already been told
  // by the status block.
  if (r < 0 || !to_run) return r;
  const char* why = s.recv_count == 0 ? "no data received!\r\n"
                    : s.recv_overflow ? "file too big for its area!\r\n"
                    : !s.recv_ok      ? "crc32 mismatch!\r\n"
                                      : nullptr;
  if (why == nullptr) return 0;
  uart_puts(why);
  return -1;
}

void banner(const char* what) {
  uart_puts("=============================\r\n");
  uart_puts("USB download Version 0.1\r\n");
  uart_puts(__DATE__ " " __TIME__ "\r\n");
  uart_puts("=============================\r\n");
  uart_puts(what);
}

int download_test() {
  uart_puts("USB download test:\r\n");
  std::uint32_t addr = kFlashImageBase;
  for (std::uint32_t round = 1; round <= 100; ++round) {
    // With to_run false, a file with a wrong CRC does not end the test; a stopping run does.
    if (download_file(addr, kDramEnd, false) < 0) return -1;
    uart_puts("test #");
    uart_putdec(round);
    uart_puts("\r\n");
    // Once a next file could pass the window's top, the cycle goes back
    // and starts 1 MB higher than the last time.
    if (addr + 0x900000u > 0xc4000000u) addr -= 0x3600000u;
    else addr += 0x500000u;
  }
  uart_puts("test times=");
  uart_puthex(100);
  uart_puts("\r\n");
  return 0;
}

void program_phy_clock() {
  // Selects the clock source alone. phy_clock goes on to power up the PLL and the PHY, while
  // bld_usb_phy_idle powers them down.
  if (g.ext_osc) rct_set_usb_phy_ext_clk();
  else rct_set_usb_phy_clk();
}

void phy_clock() {
  program_phy_clock();
  rct_usb_pll_power_up();
  rct_usb_phy_on();
}

int pll_test() {
  uart_puts("[USB]: Test PLL\r\n");
  // One session before the power cycle and one after it, so the link is exercised in both states.
  // The bus connection and endpoint set-up are not repeated in between.
  if (usb_task() < 0) return -1;
  uart_puts("Power down PLL and suspend PHY\r\n");
  rct_usb_pll_power_down();
  rct_usb_phy_suspend();
  uart_puts("Start waiting...\r\n");
  bare_loop(0x4000000u);
  uart_puts("Power on PLL and resume PHY\r\n");
  phy_clock();
  return usb_task();
}

// Runs the sessions of one mode and leaves the start address in *start. The tests do not set it,
// so it stays 0 and nothing is started.
int run_mode(std::uint32_t address, std::uint32_t mode, bool execute, std::uint32_t* start) {
  Session& s = g.s;
  switch (mode) {
    case 0x100: return download_test();
    case 0x200: return pll_test();
    case 1:
      banner("Download 1 firmware programming file\r\n");
      if (download_file(kFlashImageBase, kDramEnd, true) < 0) return -1;
      uart_puts("firmware program is loaded\r\n");
      *start = kFlashImageBase;
      return 0;
    case 2: {
      banner("Download 4 kernel files\r\n");
      // Each file ends where the next file's area begins: a file too big
      // for its area would overwrite another one.
      static constexpr std::uint32_t kCode = 0xc3e00000u, kMemd = 0xc3f00000u, kDefault = 0xc3eb9c00u;
      if (download_file(kFlashImageBase, kCode, true) < 0) return -1;
      uart_puts("Prkernel is loaded\r\n");
      static constexpr struct {
        std::uint32_t addr, end;
        const char* done;
      } kFiles[] = {{kCode, kDefault, "code is loaded\r\n"},
                    {kMemd, kDramEnd, "memd is loaded\r\n"},
                    {kDefault, kMemd, "default_bin is loaded\r\n"}};
      for (const auto& f : kFiles) {
        // The host may stop after any file by setting kFlagHostDone; the first file is required.
        // usb_task keeps the flags, so one set during an earlier session counts.
        if (s.flags & kFlagHostDone) break;
        if (download_file(f.addr, f.end, true) < 0) return -1;
        uart_puts(f.done);
      }
      *start = kFlashImageBase;
      return 0;
    }
    case 4:
      if (download_file(address, kDramEnd, execute) < 0) return -1;
      *start = address;
      return 0;
    default:
      // Sessions repeat until the host says it is done, so one run can mix uploads, downloads and
      // word accesses.
      s.flags = 0;
      while (!(s.flags & kFlagHostDone))
        if (usb_task() < 0) return -1;
      // kFlagJump is read from the same flags as kFlagHostDone, so the host has to set both in its
      // last command. If no valid address was given, s.jump is 0 and nothing starts.
      if (s.flags & kFlagJump) *start = s.jump;
      return 0;
  }
}

}  // namespace

void bld_usb_phy_idle() {
  program_phy_clock();
  rct_usb_pll_power_down();
  rct_usb_phy_suspend();
}

int bld_usb_transfer(std::uint32_t address, bool execute, std::uint32_t mode) {
  // The clock choice made by "usbdl ext" has to survive the reset of the session and the ring.
  const bool ext = g.ext_osc;
  g = State{};
  g.ext_osc = ext;
  init_usb_hardware();
  init_usb_dev();
  // Joining the bus comes last: the host may send a SETUP at once, and its descriptor has to be
  // armed by then.
  connect(true);
  std::uint32_t start = 0;
  const int r = run_mode(address, mode, execute, &start);
  // The host reads the last status before the device leaves the bus; one
  // that never asks is not waited for long.
  poll_until(kLastStatusPolls, [] { return (readl(ep_reg(true, 1, kCtl)) & kCtlStart) == 0; });
  // After a successful run with execute the device stays on the bus; otherwise it is disconnected.
  if (!execute || r < 0) connect(false);
  if (r < 0) return r;
  // Modes 0 and 16 start only what the host asked for; the others only when
  // the caller said so.
  const bool host_mode = mode == 0 || mode == 16;
  if (start != 0 && (host_mode || execute)) {
    uart_puts("Start to run...\r\n");
    put32(kReturnSlot, kBldLoadLow - 4);
    bld_run_program(start);
  }
  // The byte total of received files and completed uploads; a failure was returned above as a
  // negative number.
  return static_cast<int>(g.s.total);
}

void bld_usb_download_mode(std::uint32_t mode) {
  uart_puts("core freq: ");
  uart_putdec(get_core_freq());
  uart_puts("\r\n");
  phy_clock();
  uart_puts("Entered USB download mode (");
  uart_puthex2(mode);
  uart_puts(")...\r\n");
  // The caller's numbering differs from the transfer modes: 1 becomes the four-file mode 2, 0x80
  // the single-file mode 1, and others the host-driven mode 0. Just the first two run with execute
  // set.
  const std::uint32_t m = mode == 1 ? 2 : mode == 0x80 ? 1 : 0;
  bld_usb_transfer(kFlashImageBase, m != 0, m);
}

int cmd_usbdl(int argc, char** argv) {
  std::uint32_t mode = 0, address = 0;
  bool execute = false;
  if (argc > 3) {
    uart_puts("Invalid parameter\r\n");
    return -3;
  }
  if (argc >= 2) {
    const char* w = argv[1];
    if (str_compare(w, "fwprog") == 0) {
      mode = 1;
      execute = true;
    } else if (str_compare(w, "kernel") == 0) {
      mode = 2;
      execute = true;
    } else if (str_compare(w, "upload") == 0) {
      mode = 16;
    } else if (str_compare(w, "ext") == 0) {
      uart_puts("Using external osc for USB\r\n");
      // Takes effect at the next phy_clock call, in a later command. No transfer starts here.
      g.ext_osc = true;
      return 0;
    } else if (str_compare(w, "test") == 0) {
      mode = 0x100;
      if (argc == 3 && str_compare(argv[2], "pll") == 0) {
        mode = 0x200;
      } else if (argc == 3 && str_compare(argv[2], "download") != 0) {
        uart_puts("Invalid test\r\n");
        return -1;
      }
    } else {
      // Downloads start above the boot loader's image and records.
      if (parse_number(w, &address) != 0 || address < kBldLoadLow || address > 0xc4000000u) {
        uart_puts("Invalid hex address\r\n");
        return -2;
      }
      mode = 4;
      if (argc == 3) {
        if (str_compare(argv[2], "exec") != 0 && str_compare(argv[2], "1") != 0) {
          uart_puts("Invalid parameter\r\n");
          return -3;
        }
        execute = true;
      }
    }
    // A third word belongs to an address or to "test"; fwprog, kernel and upload refuse it.
    if (argc == 3 && mode != 4 && mode < 0x100) {
      uart_puts("Invalid parameter\r\n");
      return -3;
    }
  }
  uart_puts("Start transferring using USB...\r\n");
  // The PHY needs its clock and power before bld_usb_transfer sets up the controller and connects.
  phy_clock();
  const int r = bld_usb_transfer(address, execute, mode);
  if (r < 0) {
    uart_puts("\r\ntransfer failed!\r\n");
    return r;
  }
  uart_puts("\r\nSuccessfully transferred ");
  uart_putdec(static_cast<std::uint32_t>(r));
  uart_puts(" bytes.\r\n");
  return 0;
}

}  // namespace boot
