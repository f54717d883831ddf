// The vendor BITSTREAM class (class table row 3): the device side of the
// host-file protocol. The host polls with 32-byte command blocks on bulk
// OUT; each is answered with a 16-byte status record naming the pending
// file request, whose data phase follows on the bulk pipes.
#include <algorithm>
#include <array>
#include <cstring>

#include "flash_layout.h"
#include "kernel/itron.h"
#include "sys/clk.h"
#include "sys/hmi.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "usb/bitstream.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/os.h"
#include "usb/stack.h"
#include "usb/udc.h"

namespace {

// Lets device code open, read, write, seek, size and close files held by the host, although the
// host starts each exchange. A usbfile_ call fills the shared state g, posts a request and sleeps
// on the event flag of that request kind. The class task picks the request up when the next
// accepted command arrives, answers with a status record, runs the data phase and sets the flag.
// Since g has room for one request, calls must not overlap. Requests are refused until the start
// function has finished and again after stop.
constexpr std::uint32_t kCmdTag = 0x55434D44u, kStatusTag = 0x55525350u;
constexpr int kErr = -10437;
constexpr int kPipeOut = 2, kPipeIn = 3;
constexpr std::uint32_t kChunk = 16384;

// Each code doubles as the first word of the status record, so these numbers are part of the
// protocol and cannot be renumbered on the device alone.
enum Request : std::uint32_t { kNone = 0, kOpen = 1, kWrite = 2, kRead = 3, kClose = 4, kSize = 5, kSeek = 6, kRead2 = 7 };
// Indexes into State::flags, which gives each request kind a flag of its own. kFlags must stay
// last because it sizes that array.
enum Flag : int { kFWrite, kFOpen, kFClose, kFRead, kFSize, kFSeek, kFRead2, kFlags };

// The caller fills in its arguments before it sets pending; from then on the fields belong to the
// class task until the request's flag is set. phase carries the accepted request from
// command_round to data_phase.
struct State {
  std::array<ID, kFlags> flags{};
  ID task = 0;
  bool running = false;
  volatile std::uint32_t pending = kNone;
  std::uint32_t phase = 0;
  std::uint8_t* buf = nullptr;
  std::uint32_t size = 0;
  // The file id for read, write, size and close, but the position argument for a seek. An open
  // receives the host's file id here.
  std::uint32_t value = 0;
  std::uint32_t actual = 0;
  std::uint32_t file_size = 0;
  std::uint8_t mode = 0;
  std::array<std::uint8_t, 16> name{};
  std::array<std::uint8_t, 24> params{};
  bool ok = false;  // the last data phase worked
  // raw is kept for rel_align_buf; transfers use dma, the aligned address from the same
  // allocation.
  void* raw = nullptr;
  std::uint8_t* dma = nullptr;
};
State g;

// One bulk transfer; false when it did not end with status done.
bool xfer(bool in, void* data, std::uint32_t size, std::uint32_t* got = nullptr) {
  const usb_xfer_result_t x = usb_xfer_wait(in, in ? kPipeIn : kPipeOut, data, size);
  const int res = x.result;
  const std::uint8_t status = x.status;
  // Filled in before the checks, so the caller learns how much moved even when the transfer
  // failed.
  if (got != nullptr) *got = x.actual;
  if (res != 0) {
    if (!in) printk("USBRecvWait failed");
    return false;
  }
  if (status != USB_ST_DONE) {
    if (!in) printk("error in receiving");
    return false;
  }
  return true;
}

// The caller's data moves through the class's DRAM buffer. With this row's
// buffer-fill option the controller completes a receive descriptor per
// packet, so receives go a packet at a time.
bool chunked(bool in) {
  std::uint32_t mps = 0, piece = 0;
  udc_pipe_limits(in ? kPipeIn : kPipeOut, &mps, &piece);
  // With 512-byte packets a 1000-byte read takes two receives, 512 and then 488 bytes, while a
  // 1000-byte write goes out in one piece. If the packet size is reported as 0, receives use the
  // full 16 KB as well.
  const std::uint32_t chunk = in || mps == 0 ? kChunk : mps;
  g.actual = 0;
  while (g.actual < g.size) {
    const std::uint32_t n = std::min(g.size - g.actual, chunk);
    if (in) std::memcpy(g.dma, g.buf + g.actual, n);
    std::uint32_t moved = 0;
    const bool ok = xfer(in, g.dma, n, &moved);
    // Bounded by n, so a larger reported count cannot push the copy past the piece that was asked
    // for.
    if (!in) std::memcpy(g.buf + g.actual, g.dma, std::min(moved, n));
    g.actual += std::min(moved, n);
    // A short transfer ends the phase as a failure. g.actual still counts the bytes that moved,
    // but the caller gets -1.
    if (!ok || moved != n) return false;
  }
  return true;
}

// Maps the phase back to the flag its caller sleeps on. The second read kind, 0x4004, has no case
// of its own and lands in the default.
Flag flag_of(std::uint32_t phase) {
  switch (phase) {
    case 1: return kFOpen;
    case 4: return kFClose;
    case 5: return kFSize;
    case 6: return kFSeek;
    case 0x4002: return kFWrite;
    case 0x4003: return kFRead;
    default: return kFRead2;
  }
}

// Runs the transfers for the phase that command_round announced, then wakes the caller. Failures
// are collected in ok rather than returned early, because the flag must be set in either case or
// the caller would sleep on.
void data_phase() {
  bool ok = true;
  switch (g.phase) {
    // The open exchange has a fixed order: 16 name bytes out, a 32-byte acknowledgement in, the
    // 4-byte file id in, and a second 32-byte acknowledgement in. A failed step does not end the
    // sequence.
    case 1: {
      std::uint32_t sent = 0;
      std::array<std::uint8_t, 32> ack{};
      std::array<std::uint8_t, 4> handle{};
      if (!xfer(true, g.name.data(), 16, &sent)) {
        printk("fopen send filename failed");
        ok = false;
      }
      printk("[USB_TSK]send filename:%s %d", reinterpret_cast<const char*>(g.name.data()), static_cast<int>(sent));
      if (!xfer(false, ack.data(), 32)) {
        printk("fopen filename ack failed");
        ok = false;
      }
      dly_tsk(3);
      std::uint32_t got = 0;
      if (!xfer(false, handle.data(), 4, &got) || got != 4) {
        printk("fopen fileid failed");
        ok = false;
      }
      g.value = flash_le::get32(handle.data());
      printk("[USB_TSK]fileid: %x %d", static_cast<unsigned>(g.value), static_cast<int>(got));
      dly_tsk(3);
      if (!xfer(false, ack.data(), 32)) {
        printk("fopen get file id ack failed");
        ok = false;
      }
      break;
    }
    case 0x4002:
      ok = chunked(true);
      if (!ok) printk("write failed");
      break;
    case 0x4003:
    case 0x4004:
      ok = chunked(false);
      if (!ok) printk("fread failed");
      break;
    case 5: {
      std::array<std::uint8_t, 8> sz{};
      std::uint32_t got = 0;
      // Up to 8 bytes are accepted but 4 are enough, since only the first word becomes the file
      // size.
      ok = xfer(false, sz.data(), 8, &got) && got >= 4;
      if (!ok) printk("read file size failed");
      g.file_size = flash_le::get32(sz.data());
      printk("[USB_TSK]; %d", static_cast<int>(g.file_size));
      break;
    }
    case 4: dly_tsk(3); break;
    default: break;
  }
  // The result is stored and the phase cleared before the flag is set, because the woken caller
  // reads g.ok at once and may post its next request.
  g.ok = ok;
  const std::uint32_t phase = g.phase;
  g.phase = 0;
  usb_os_set_flg(g.flags[static_cast<std::size_t>(flag_of(phase))], 1);
}

// One command block and its status record; true when a data phase follows.
bool command_round() {
  std::array<std::uint8_t, 32> cmd{};
  std::uint32_t got = 0;
  // A transfer that is not exactly 32 bytes with the right tag gets no status record; the task
  // goes back to polling.
  if (!xfer(false, cmd.data(), 32, &got) || got != 32 || flash_le::get32(cmd.data()) != kCmdTag) return false;
  switch (flash_le::get32(cmd.data() + 4)) {
    // A plain poll changes nothing and just collects whatever request is pending.
    case 0x1000F: break;
    case 0x1000:
      // The 24 parameter bytes are the rest of the block after the tag and the command word: 8 +
      // 24 = 32.
      std::memcpy(g.params.data(), cmd.data() + 8, 24);
      g.pending = 0x1000;
      break;
    case 0x2000:
      printk("System rebooting");
      dly_tsk(1000);
      rct_soft_reset();
      return false;
    case 0x3000:
      printk("USB emulate set key");
      hmi_send_msg(0x00040002u);
      break;
    case 0xF000: g.pending = 0xF000; break;
    default: return false;
  }
  // With nothing pending these stay zero, so an idle poll is answered with three zero words and no
  // data phase follows.
  std::array<std::uint32_t, 3> w{};
  std::uint32_t phase = 0;
  switch (g.pending) {
    case kOpen:
      w = {1, g.mode, 0};
      phase = 1;
      printk("CMD = FOPEN");
      break;
    case kWrite: w = {2, g.value, g.size}; phase = 0x4002; break;
    case kRead: w = {3, g.value, g.size}; phase = 0x4003; break;
    case kClose:
      w = {4, g.value, 0};
      phase = 4;
      printk("CMD = FCLOSE");
      break;
    case kSize:
      w = {5, g.value, 0};
      phase = 5;
      printk("CMD = FSIZE");
      break;
    case kSeek:
      w = {6, g.value, 0};
      phase = 6;
      printk("CMD = FSEEK");
      break;
    case kRead2: w = {7, g.value, g.size}; phase = 0x4004; break;
    case 0x1000:
      w = {0x1001, 0, 0};
      hmi_send_msg(0x00040001u);
      break;
    case 0xF000: w = {0xF001, 0, 0}; break;
    default: break;
  }
  g.phase = phase;
  g.pending = kNone;
  std::array<std::uint8_t, 16> st{};
  flash_le::put32(st.data(), kStatusTag);
  // The tag sits at offset 0 and the words at 4, 8 and 12. Writing 1000 bytes to file id 5 gives
  // 2, 5, 1000.
  for (std::size_t i = 0; i < 3; ++i) flash_le::put32(st.data() + 4 + 4 * i, w[i]);
  if (!xfer(true, st.data(), 16)) printk("bitstream action failed");
  dly_tsk(5);
  return phase != 0;
}

// The one-tick delay keeps the loop from hogging the processor when a round fails at once.
void task(VP_INT) {
  for (;;) {
    dly_tsk(1);
    if (command_round()) data_phase();
  }
}

// Posts a request and waits for its data phase.
int request(Request r, Flag f) {
  if (!g.running) return -1;
  // Cleared before the request is posted; a flag left set by an earlier request would otherwise
  // end this wait before the data phase has run.
  usb_os_clr_flg(g.flags[static_cast<std::size_t>(f)], 0);
  g.pending = r;
  FLGPTN found = 0;
  usb_os_flg_wait_t w{&found, static_cast<std::uint16_t>(g.flags[static_cast<std::size_t>(f)]), 1, 1, 0};
  if (usb_os_wai_flg(&w) != 0) return -1;
  return g.ok ? 0 : -1;
}

// The set shared with the tuning class.
std::array<std::uint8_t, 18> g_device = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0x01, 0x00, 0, 0, 1, 2, 3, 1};
// The packet size is stored low byte first in both endpoint entries: 512 becomes 0x00, 0x02 and 64
// becomes 0x40, 0x00.
constexpr std::array<std::uint8_t, 32> config(std::uint16_t packet) {
  return {9, 2, 32, 0, 1, 1, 0, 0xC0, 0x02,
          9, 4, 0, 0, 2, 0xFF, 0xFF, 0x00, 0,
          7, 5, 0x01, 0x02, static_cast<std::uint8_t>(packet), static_cast<std::uint8_t>(packet >> 8), 0,
          7, 5, 0x81, 0x02, static_cast<std::uint8_t>(packet), static_cast<std::uint8_t>(packet >> 8), 0};
}
std::array<std::uint8_t, 32> g_hs = config(512), g_fs = config(64);
std::array<std::uint8_t, 10> g_qualifier = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
std::array<std::uint8_t, 4> g_lang = {4, 3, 0x09, 0x04};
std::array<std::array<std::uint8_t, 64>, 3> g_str{};
std::array<std::uint8_t*, USB_SET_PLACES> g_set{};

}  // namespace

// The buffer and the flags must exist before the task is created, because TA_ACT lets it run
// immediately. running is set last and opens the way for request. A second call while running does
// nothing and returns 0.
int usb_bitstream_start(void) {
  if (g.running) return 0;
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &g.raw, kChunk, 32, 1) != 0) return kErr;
  g.dma = static_cast<std::uint8_t*>(aligned);
  for (ID& f : g.flags) {
    const T_CFLG rec{TA_CLR, 0};
    const int id = usb_os_acre_flg(&rec);
    if (id <= 0) return kErr;
    f = id;
  }
  const T_CTSK t{TA_HLNG | TA_ACT, 0, task, 7, 1024, nullptr};
  const int id = usb_os_acre_tsk(&t);
  if (id <= 0) return kErr;
  g.task = id;
  task_set_name(id, "usb_bitstream_tsk");
  printk("usb_bitstream_task is started");
  g.params.fill(0);
  g.running = true;
  return 0;
}

// The task goes first, since it uses the flags and the buffer released after it. Resetting g also
// clears the stored parameters and lets a later start begin afresh.
int usb_bitstream_stop(void) {
  if (!g.running) return 0;
  printk("bitstream task terminated");
  usb_os_ter_tsk(g.task);
  usb_os_del_tsk(g.task);
  for (ID f : g.flags) usb_os_del_flg(f);
  usb_pipe_abort(kPipeIn);
  usb_pipe_abort(kPipeOut);
  rel_align_buf(g.raw, 1);
  g = State{};
  return 0;
}

int usb_bitstream_class_init(void) {
  flash_le::put16(g_device.data() + 8, USB_VENDOR_ID);
  const char* texts[3] = {"VLTA", "PrUSB Sample Class", USB_DEFAULT_SERIAL};
  for (std::size_t i = 0; i < 3; ++i) usb_string_descriptor(g_str[i].data(), 64, texts[i]);
  g_set = {g_device.data(), g_hs.data(), g_fs.data(), g_lang.data(), g_str[0].data(), g_str[1].data(),
           g_str[2].data(), g_qualifier.data(), nullptr};
  if (usb_class_open_register(g_set.data(), usb_bitstream_start, usb_bitstream_stop) != 0) return -1;
  return usb_class_stack_start() == 0 ? 0 : -1;
}

int usb_bitstream_class_finalize(void) {
  usb_bitstream_stop();
  return usb_class_stack_stop() == 0 ? 0 : -1;
}

// At most 15 characters of the name are kept, so the 16 bytes sent end in a zero. Only the first
// mode character reaches the host: "rb" is sent as 'r'. Returns the file id received from the
// host, or -1.
int usbfile_open(const char* name, const char* mode) {
  g.name.fill(0);
  if (name != nullptr) std::strncpy(reinterpret_cast<char*>(g.name.data()), name, g.name.size() - 1);
  g.mode = mode != nullptr ? static_cast<std::uint8_t>(mode[0]) : 0;
  if (request(kOpen, kFOpen) != 0) return -1;
  return static_cast<int>(g.value);
}

// The cast drops const, but a write only copies out of the buffer. Returns the bytes sent or -1;
// with size 0 the host is still told, no data moves and the result is 0.
int usbfile_write(const void* buf, std::uint32_t size, int handle) {
  g.buf = static_cast<std::uint8_t*>(const_cast<void*>(buf));
  g.size = size;
  g.value = static_cast<std::uint32_t>(handle);
  return request(kWrite, kFWrite) == 0 ? static_cast<int>(g.actual) : -1;
}

int usbfile_read(void* buf, std::uint32_t size, int handle) {
  g.buf = static_cast<std::uint8_t*>(buf);
  g.size = size;
  g.value = static_cast<std::uint32_t>(handle);
  return request(kRead, kFRead) == 0 ? static_cast<int>(g.actual) : -1;
}

// Differs from usbfile_read only in the request code announced to the host and the flag waited on.
int usbfile_read2(void* buf, std::uint32_t size, int handle) {
  g.buf = static_cast<std::uint8_t*>(buf);
  g.size = size;
  g.value = static_cast<std::uint32_t>(handle);
  return request(kRead2, kFRead2) == 0 ? static_cast<int>(g.actual) : -1;
}

int usbfile_size(int handle) {
  g.value = static_cast<std::uint32_t>(handle);
  return request(kSize, kFSize) == 0 ? static_cast<int>(g.file_size) : -1;
}

// Takes no file id: the value itself travels in the word where the other requests put theirs. No
// data follows, so success means that the host collected the request.
int usbfile_seek(std::uint32_t value) {
  printk("usbfile_seek");
  g.value = value;
  return request(kSeek, kFSeek);
}

int usbfile_close(int handle) {
  printk("usbfile_close");
  g.value = static_cast<std::uint32_t>(handle);
  return request(kClose, kFClose);
}

// Points into g, so the pointer stays usable while the 24 bytes change with each 0x1000 command.
// They read as zero after a stop.
const std::uint8_t* usb_bitstream_params(void) { return g.params.data(); }
