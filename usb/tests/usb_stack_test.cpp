// The transfer side of the USB library on the board's controller model,
// driven by the board's host port packet by packet: enumeration through the
// controller task, bulk transfers through USBSendWait and USBRecvWait, and
// how requests end (time-out, abort, bus reset).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/usbport.h"
#include "fw_harness.h"
#include "usb_host.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/stack.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "usb/udc.h"

namespace {

// Plays both ends of the USB cable: a firmware task runs a transfer on a pipe while the test body,
// as host, sends or asks for packets on the board's port. The usual path is open_stack, enumerate,
// start_xfer, then bulk_out or bulk_in, and wait_done before the results are read. The firmware
// side has to be started first, since a host call returns only when its request has ended. Pipe 2
// is bulk OUT and pipe 3 bulk IN, both on endpoint 1. Some tests skip enumerate and send the
// control requests themselves, to look at the states in between.
constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;
using Port = board::UsbHostPort;
using St = Port::Status;
// Requests go to address 0 until SET_ADDRESS has given the device this one; the bulk helpers use
// it throughout, so they need an addressed device.
constexpr int kAddr = 5;

// The resets come before the run starts, so that no test depends on pipes, handlers or descriptors
// set up by the one before it. The limit of 600 simulated seconds leaves room for the 30-second
// pipe time-out that one test waits out.
void run(const std::function<void()>& body) {
  udc_driver_reset();
  usb_drv_reset();
  usb_class_mng_reset();
  usb_stack_events_clear();
  usb_dev_info_reset();
  fwh::Options opt;
  opt.until = 600 * sim::kSec;
  fwh::Run r = fwh::run_bare(kServices, body, opt);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

using usbhost::bus_reset;
using usbhost::control;
using usbhost::port;
using usbhost::setup;
Port::Result host(Port::Request req) { return usbhost::run(std::move(req)); }

// The time-out is the host's own and counts simulated time. A pipe that only NAKs ends as Timeout
// and a halted one as Stall, which is how the tests tell the two apart.
Port::Result bulk_out(std::vector<std::uint8_t> data, std::uint32_t mps = 512, sim::Time timeout = 5 * sim::kSec) {
  Port::Request r;
  r.kind = Port::Kind::BulkOut;
  r.addr = kAddr;
  r.ep = 1;
  r.out = std::move(data);
  r.max_packet = mps;
  r.timeout = timeout;
  return host(std::move(r));
}

// The length is what the host asks for, not what the firmware will send. If it is larger, the
// request relies on a short or zero-length packet to end it.
Port::Result bulk_in(std::uint32_t length, std::uint32_t mps = 512, sim::Time timeout = 5 * sim::kSec) {
  Port::Request r;
  r.kind = Port::Kind::BulkIn;
  r.addr = kAddr;
  r.ep = 1;
  r.length = length;
  r.max_packet = mps;
  r.timeout = timeout;
  return host(std::move(r));
}

// The stack opened with the mass-storage descriptors and started.
void open_stack() {
  port().set_vbus(true);
  ASSERT_EQ(usb_build_descriptors(1, usb_msc_descriptor_set()), 0);
  ASSERT_EQ(usb_class_stack_open(usb_msc_descriptor_set()), 0);
  ASSERT_EQ(usb_class_stack_start(), 0);
  // Gives the firmware's tasks a chance to run before the host's first request.
  dly_tsk(2);
}

// Reset, address, configuration 1.
void enumerate(bool full = false) {
  bus_reset(full);
  // The request itself still goes to address 0; the next one must already use the new address.
  ASSERT_EQ(control(0, setup(0x00, 5, kAddr, 0, 0)).status, St::Ok);
  ASSERT_EQ(control(kAddr, setup(0x00, 9, 1, 0, 0)).status, St::Ok);
}

// A transfer a firmware task carries out while the host runs its side.
struct Xfer {
  usb_xfer_req_t req{};
  std::uint8_t status = 0;
  std::uint32_t actual = 0;
  // Neither wait call has returned while this is 1, so a check for 0 cannot pass by default.
  int result = 1;
  bool done = false;
};
// The request points at the status and count inside x, and the task holds x by reference. So x
// must stay where it is and outlive the transfer; call wait_done before it goes out of scope.
void start_xfer(Xfer& x, int pipe, void* data, std::uint32_t size, std::uint16_t flags = 0,
                std::uint32_t timeout = 0) {
  x.req.pipe = static_cast<std::uint8_t>(pipe);
  x.req.data = data;
  x.req.size = size;
  x.req.flags = flags;
  x.req.timeout = timeout;
  x.req.status_out = &x.status;
  x.req.actual_out = &x.actual;
  // Spawned last, because the task may read the request as soon as it runs. Odd pipes send and
  // even ones receive. The done mark is set after the result, so whoever sees it can read the
  // rest.
  fwh::spawn(60, [&x, pipe] {
    x.result = (pipe & 1) != 0 ? USBSendWait(&x.req) : USBRecvWait(&x.req);
    x.done = true;
  });
}
// Gives up quietly after max_ms rounds, so callers check done or the status themselves. The delay
// in each round is what lets the transfer task run.
void wait_done(const Xfer& x, int max_ms = 60000) {
  for (int i = 0; i < max_ms && !x.done; ++i) dly_tsk(1);
}

// Aligned to 32 bytes, the stricter of the two alignments the pipes ask for (8 for a send, 32 for
// a receive), so these buffers draw no alignment message.
std::uint8_t* dram_block(std::uint32_t size) {
  void* aligned = nullptr;
  void* raw = nullptr;
  EXPECT_EQ(get_align_buf(&aligned, &raw, size, 32, 1), 0);
  return static_cast<std::uint8_t*>(aligned);
}

// The i >> 9 term makes each 512-byte packet differ from the next: 7 * 512 is a multiple of 256,
// so without it all packets would be equal. With seed 0, byte 0 is 0 and byte 512 is 1. A lost or
// swapped packet therefore shows up in the comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

TEST(UsbStack, TheHostEnumeratesTheCameraThroughTheControllerTask) {
  run([] {
    open_stack();
    bus_reset();
    // Asks for 64 bytes though the device descriptor has 18; the device must end the answer early.
    Port::Result dev = control(0, setup(0x80, 6, 0x100, 0, 64));
    ASSERT_EQ(dev.status, St::Ok) << Port::status_name(dev.status);
    ASSERT_EQ(dev.data.size(), 18u);
    EXPECT_EQ(dev.data[1], 1);
    EXPECT_EQ(dev.data[10] | dev.data[11] << 8, 0x1000) << "idProduct";
    EXPECT_EQ(dev.data[2] | dev.data[3] << 8, 0x0200) << "bcdUSB";
    ASSERT_EQ(control(0, setup(0x00, 5, kAddr, 0, 0)).status, St::Ok);
    EXPECT_EQ(port().high_speed(), true);
    // Configuration: 9 bytes first, then the whole of it at high speed.
    Port::Result head = control(kAddr, setup(0x80, 6, 0x200, 0, 9));
    ASSERT_EQ(head.data.size(), 9u);
    // The total length is a little-endian 16-bit value at offset 2, covering the interface and
    // endpoint descriptors that follow the first 9 bytes.
    const int total = head.data[2] | head.data[3] << 8;
    Port::Result cfg = control(kAddr, setup(0x80, 6, 0x200, 0, static_cast<std::uint16_t>(total)));
    ASSERT_EQ(cfg.status, St::Ok);
    ASSERT_EQ(cfg.data.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(cfg.data[7], 0xc0) << "bmAttributes";
    EXPECT_EQ(cfg.data[8], 0x02) << "bMaxPower";
    // The bulk endpoints at high speed.
    int bulk = 0;
    // Each descriptor starts with its own length and then its type, so adding the length leads to
    // the next one. Type 5 is an endpoint, with its packet size at offsets 4 and 5.
    for (std::size_t at = 0; at + 1 < cfg.data.size(); at += cfg.data[at]) {
      // A zero length would keep the walk on the same spot for ever.
      if (cfg.data[at] == 0) break;
      if (cfg.data[at + 1] == 5) {
        EXPECT_EQ(cfg.data[at + 4] | cfg.data[at + 5] << 8, 512);
        ++bulk;
      }
    }
    EXPECT_EQ(bulk, 2);
    // A string: the language list, then a string longer than one packet.
    Port::Result langs = control(kAddr, setup(0x80, 6, 0x300, 0, 255));
    ASSERT_EQ(langs.status, St::Ok);
    ASSERT_GE(langs.data.size(), 4u);
    EXPECT_EQ(langs.data[1], 3);
    // Qualifier; an unknown type is stalled and the pipe works after it.
    EXPECT_EQ(control(kAddr, setup(0x80, 6, 0x600, 0, 10)).data.size(), 10u);
    EXPECT_EQ(control(kAddr, setup(0x80, 6, 0x2100, 0, 9)).status, St::Stall);
    EXPECT_EQ(control(kAddr, setup(0x80, 6, 0x100, 0, 18)).data.size(), 18u);
    // SET_CONFIGURATION goes through the controller and operation 12.
    ASSERT_EQ(control(kAddr, setup(0x00, 9, 1, 0, 0)).status, St::Ok);
    std::uint8_t info[5] = {};
    ASSERT_EQ(usb_get_config_info(info), 0);
    EXPECT_EQ(info[0], 1);
    Port::Result get = control(kAddr, setup(0x80, 8, 0, 0, 1));
    ASSERT_EQ(get.data.size(), 1u);
    EXPECT_EQ(get.data[0], 1);
    std::uint16_t state = 0;
    ASSERT_EQ(usb_get_device_state(&state), 0);
    EXPECT_NE(state & USB_DS_POWERED, 0);
  });
}

TEST(UsbStack, BulkTransfersMoveEveryByteFromDramAndFromBounceBuffers) {
  run([] {
    open_stack();
    enumerate();
    struct Case {
      const char* name;
      std::uint32_t size;
      bool dram;
    };
    // Ordinary memory outside the DRAM model, which makes the library go through its bounce
    // buffer.
    static std::vector<std::uint8_t> host_mem(200000);
    // The sizes cover the packet edges: 512 is exactly one packet, 16385 is 32 packets and one
    // byte, and 100000 is 195 packets and 160 bytes.
    const Case cases[] = {
        {"31-byte command from DRAM", 31, true},
        {"one packet", 512, true},
        {"100000 bytes from DRAM", 100000, true},
        {"100000 bytes through the bounce buffer", 100000, false},
        {"16385 bytes, one past a start", 16385, true},
    };
    std::uint8_t* dram = dram_block(200000);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::uint8_t* buf = c.dram ? dram : host_mem.data();
      // Host to camera.
      const std::vector<std::uint8_t> sent = pattern(c.size, static_cast<std::uint8_t>(c.size));
      std::memset(buf, 0, c.size);
      Xfer rx;
      start_xfer(rx, 2, buf, c.size);
      Port::Result out = bulk_out(sent);
      wait_done(rx);
      ASSERT_TRUE(rx.done);
      EXPECT_EQ(out.status, St::Ok);
      EXPECT_EQ(rx.result, 0);
      // Even where the last packet is short, as with 31 bytes, the status is DONE and not SHORT,
      // because the requested size was reached.
      EXPECT_EQ(rx.status, USB_ST_DONE);
      EXPECT_EQ(rx.actual, c.size);
      EXPECT_EQ(std::memcmp(buf, sent.data(), c.size), 0);
      // Camera to host.
      const std::vector<std::uint8_t> back = pattern(c.size, 0x5a);
      // Refilled with another seed, so that bytes left from the receive cannot pass for the
      // answer.
      std::memcpy(buf, back.data(), c.size);
      Xfer tx;
      start_xfer(tx, 3, buf, c.size);
      Port::Result in = bulk_in(c.size);
      wait_done(tx);
      ASSERT_TRUE(tx.done);
      EXPECT_EQ(in.status, St::Ok) << Port::status_name(in.status);
      EXPECT_EQ(in.data, back);
      EXPECT_EQ(tx.status, USB_ST_DONE);
      EXPECT_EQ(tx.actual, c.size);
    }
  });
}

TEST(UsbStack, AShortPacketEndsAReceiveEarlyAndAZeroLengthPacketEndsASend) {
  run([] {
    open_stack();
    enumerate();
    std::uint8_t* buf = dram_block(4096);
    Xfer rx;
    start_xfer(rx, 2, buf, 4096);
    // 1000 bytes are a full packet and one of 488; the short one ends the receive with 3096 bytes
    // still open.
    EXPECT_EQ(bulk_out(pattern(1000, 3)).status, St::Ok);
    wait_done(rx);
    EXPECT_EQ(rx.status, USB_ST_SHORT);
    EXPECT_EQ(rx.actual, 1000u);
    // 1024 bytes and a 0-byte packet: the host asking for more sees the end.
    Xfer tx;
    // 1024 bytes are exactly two full packets, so without the flag the host would have no sign
    // that the data is over.
    start_xfer(tx, 3, buf, 1024, USB_XFER_ZLP);
    Port::Result in = bulk_in(4096);
    wait_done(tx);
    EXPECT_EQ(in.status, St::Ok);
    EXPECT_EQ(in.data.size(), 1024u);
    EXPECT_EQ(tx.status, USB_ST_DONE);
    // Nothing but the 0-byte packet.
    Xfer zlp;
    start_xfer(zlp, 3, nullptr, 0, USB_XFER_ZLP);
    Port::Result z = bulk_in(512);
    wait_done(zlp);
    EXPECT_EQ(z.status, St::Ok);
    EXPECT_EQ(z.data.size(), 0u);
    EXPECT_EQ(zlp.status, USB_ST_DONE);
    EXPECT_EQ(zlp.actual, 0u);
  });
}

TEST(UsbStack, RequestsEndByTimeOutAbortAndBusResetAndABusyPipeRefusesASecond) {
  run([] {
    open_stack();
    enumerate();
    std::uint8_t* buf = dram_block(4096);
    // Time-out 0 right after start: the pipe timer's 30000 ms.
    Xfer timed;
    const sim::Time t0 = sim::now();
    start_xfer(timed, 2, buf, 512, USB_XFER_TIMED, 0);
    dly_tsk(5);
    // A second receive on the busy pipe is refused at once.
    usb_xfer_req_t second{};
    second.pipe = 2;
    second.data = buf;
    second.size = 16;
    EXPECT_EQ(usb_pipe_receive(&second), USB_ERR_BUSY);
    // Waits longer than the 30000 ms expected, so that a late time-out is seen as late by the
    // check on t1 below.
    wait_done(timed, 40000);
    ASSERT_TRUE(timed.done);
    const sim::Time t1 = sim::now();
    EXPECT_EQ(timed.status, USB_ST_TIMEOUT);
    EXPECT_GE(t1 - t0, 30000 * sim::kMs);
    EXPECT_LT(t1 - t0, 30100 * sim::kMs);
    // Without flag 4 nothing ends it but an abort.
    Xfer waiting;
    start_xfer(waiting, 2, buf, 512);
    dly_tsk(2000);
    EXPECT_FALSE(waiting.done);
    // The abort comes from this task while the other one is still blocked in USBRecvWait, which
    // must then return.
    EXPECT_EQ(usb_pipe_abort(2), 0);
    wait_done(waiting, 100);
    EXPECT_EQ(waiting.status, USB_ST_ABORT);
    // A bus reset with the cable in.
    Xfer reset;
    start_xfer(reset, 2, buf, 512);
    dly_tsk(5);
    bus_reset();
    wait_done(reset, 100);
    EXPECT_EQ(reset.status, USB_ST_RESET);
    EXPECT_EQ(usb_pipe_abort(8), USB_ERR_PIPE);
    EXPECT_EQ(usb_pipe_stall(8, 1), USB_ERR_PIPE);
  });
}

// A receive armed between a bus reset and SET_CONFIGURATION (a class task
// that sat with the device unconfigured) is ended by the configuration; from
// then until the next receive bulk OUT NAKs, so the host's next command is
// not lost but lands whole in that receive.
TEST(UsbStack, AfterTheConfigurationBulkOutNaksUntilTheNextReceive) {
  run([] {
    open_stack();
    bus_reset();
    ASSERT_EQ(control(0, setup(0x00, 5, kAddr, 0, 0)).status, St::Ok);
    std::uint8_t* buf = dram_block(512);
    Xfer early;
    start_xfer(early, 2, buf, 512);
    // Long enough for the receive to be armed; the check that follows shows that
    // SET_CONFIGURATION, and not something earlier, ends it.
    dly_tsk(5);
    ASSERT_FALSE(early.done);
    ASSERT_EQ(control(kAddr, setup(0x00, 9, 1, 0, 0)).status, St::Ok);
    wait_done(early, 100);
    ASSERT_TRUE(early.done);
    EXPECT_EQ(early.status, USB_ST_ABORT);
    const std::vector<std::uint8_t> cbw = pattern(31, 9);
    // The short limit is enough to see NAKs: a Stall or an Ok here would mean the pipe was halted
    // or had taken the command with nobody to receive it.
    EXPECT_EQ(bulk_out(cbw, 512, 20 * sim::kMs).status, St::Timeout);
    Xfer next;
    start_xfer(next, 2, buf, 512);
    dly_tsk(2);
    EXPECT_EQ(bulk_out(cbw).status, St::Ok);
    wait_done(next, 100);
    ASSERT_TRUE(next.done);
    EXPECT_EQ(next.status, USB_ST_SHORT);
    ASSERT_EQ(next.actual, 31u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 31), cbw);
  });
}

TEST(UsbStack, ADeviceWithoutPowerRefusesRequestsAndNullBuffersAreRefused) {
  run([] {
    ASSERT_EQ(usb_build_descriptors(1, usb_msc_descriptor_set()), 0);
    ASSERT_EQ(usb_class_stack_open(usb_msc_descriptor_set()), 0);
    ASSERT_EQ(usb_class_stack_start(), 0);
    std::uint8_t b[16] = {};
    usb_xfer_req_t r{};
    r.pipe = 3;
    r.data = b;
    r.size = 16;
    // The stack is open and started but VBUS was never switched on, so this refusal is about power
    // alone.
    EXPECT_EQ(usb_pipe_transmit(&r), USB_ERR_NO_POWER);
    port().set_vbus(true);
    dly_tsk(2);
    r.pipe = 2;
    r.data = nullptr;
    EXPECT_EQ(usb_pipe_receive(&r), USB_ERR_NULL);
    r.pipe = 3;
    r.size = 0;
    // The data pointer is still null from the receive above; only the size of 0 makes it
    // acceptable.
    EXPECT_EQ(usb_pipe_transmit(&r), 0) << "a zero-length send needs no buffer";
  });
}

TEST(UsbStack, HaltsOfBulkInAndBulkOutAreClearedByTheirOwnEndpointAddress) {
  run([] {
    open_stack();
    enumerate();
    // Both directions share endpoint number 1, so a halt kept by number alone would mix them up.
    // Pipe 2 answers to address 0x01 and pipe 3 to 0x81.
    ASSERT_EQ(usb_pipe_stall(2, 1), 0);
    ASSERT_EQ(usb_pipe_stall(3, 1), 0);
    EXPECT_EQ(bulk_in(13, 512, 50 * sim::kMs).status, St::Stall);
    EXPECT_EQ(bulk_out(pattern(31, 1)).status, St::Stall);
    // GET_STATUS names the endpoint with its direction bit.
    Port::Result st = control(kAddr, setup(0x82, 0, 0, 0x81, 2));
    ASSERT_EQ(st.data.size(), 2u);
    // Bit 0 of an endpoint's status is its halt.
    EXPECT_EQ(st.data[0], 1);
    // CLEAR_FEATURE(HALT) of 0x81 frees bulk IN and leaves bulk OUT halted.
    ASSERT_EQ(control(kAddr, setup(0x02, 1, 0, 0x81, 0)).status, St::Ok);
    std::uint8_t* buf = dram_block(512);
    std::memset(buf, 0xab, 13);
    Xfer tx;
    start_xfer(tx, 3, buf, 13);
    Port::Result in = bulk_in(13);
    wait_done(tx);
    EXPECT_EQ(in.status, St::Ok);
    EXPECT_EQ(in.data.size(), 13u);
    // Still halted: the clear above named only the IN direction.
    EXPECT_EQ(bulk_out(pattern(31, 1)).status, St::Stall);
    ASSERT_EQ(control(kAddr, setup(0x02, 1, 0, 0x01, 0)).status, St::Ok);
    Xfer rx;
    start_xfer(rx, 2, buf, 31);
    EXPECT_EQ(bulk_out(pattern(31, 1)).status, St::Ok);
    wait_done(rx);
    EXPECT_EQ(rx.actual, 31u);
  });
}

}  // namespace

namespace {

// Reads a word the way the controller sees it, from a DRAM address rather than a pointer. Putting
// it together byte by byte keeps the result independent of the host's byte order.
std::uint32_t le32_at(std::uint32_t addr) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

TEST(UsbStack, ConfigurationTwoAndInterfaceThreeAreStalledWithoutTheClassHearingOfThem) {
  run([] {
    open_stack();
    bus_reset();
    ASSERT_EQ(control(0, setup(0x00, 5, kAddr, 0, 0)).status, St::Ok);
    // Static because the handlers are plain functions without captures; set to 0 again since a
    // static outlives a repeated test.
    static int heard = 0;
    heard = 0;
    usb_stack_set_event_handler(10, [](VP_INT) { ++heard; });
    usb_stack_set_event_handler(12, [](VP_INT) { ++heard; });
    EXPECT_EQ(control(kAddr, setup(0x00, 9, 2, 0, 0)).status, St::Stall);
    EXPECT_EQ(control(kAddr, setup(0x00, 9, 1, 0, 0)).status, St::Ok);
    // Both handlers share the counter, so 1 means the refused configuration 2 reached neither of
    // them.
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(control(kAddr, setup(0x01, 11, 0, 3, 0)).status, St::Stall);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(control(kAddr, setup(0x01, 11, 0, 0, 0)).status, St::Ok);
    EXPECT_EQ(heard, 2);
  });
}

TEST(UsbStack, RemoteWakeUpReadsTheConfigurationInUse) {
  run([] {
    open_stack();
    bus_reset();
    ASSERT_EQ(control(0, setup(0x00, 5, kAddr, 0, 0)).status, St::Ok);
    EXPECT_EQ(usb_remote_wakeup(), USB_ERR_RANGE) << "no configuration yet";
    ASSERT_EQ(control(kAddr, setup(0x00, 9, 1, 0, 0)).status, St::Ok);
    dly_tsk(2);
    // bmAttributes 0xc0: self-powered, no remote wake-up.
    EXPECT_EQ(usb_remote_wakeup(), USB_ERR_NO_WAKEUP);
  });
}

TEST(UsbStack, MisalignedBuffersAreReportedAndStillMove) {
  run([] {
    open_stack();
    enumerate();
    std::uint8_t* base = dram_block(4096);
    // 4 bytes past an 8-byte boundary for a send, 16 past a 32-byte one for a receive.
    std::uint8_t* tx_buf = base + 12;
    std::memset(tx_buf, 0x3c, 100);
    Xfer tx;
    start_xfer(tx, 3, tx_buf, 100);
    Port::Result in = bulk_in(100);
    wait_done(tx);
    EXPECT_EQ(in.data, std::vector<std::uint8_t>(100, 0x3c));
    // Starts well behind the send buffer, so the two transfers share no bytes.
    std::uint8_t* rx_buf = base + 2048 + 16;
    Xfer rx;
    start_xfer(rx, 2, rx_buf, 1024);
    EXPECT_EQ(bulk_out(pattern(1024, 9)).status, St::Ok);
    wait_done(rx);
    EXPECT_EQ(rx.actual, 1024u);
    EXPECT_EQ(std::vector<std::uint8_t>(rx_buf, rx_buf + 1024), pattern(1024, 9));
    // Pushes out pending log text first; the console is read right after.
    printk_flush();
    const std::string c = fwh::console();
    char want[96];
    // The message carries the DRAM address, not the test's own pointer, hence dram_addr.
    std::snprintf(want, sizeof want, "[usb] data buffer 0x%08x should aligned to 8, ep_id=3",
                  static_cast<unsigned>(dram_addr(tx_buf)));
    EXPECT_NE(c.find(want), std::string::npos) << c;
    std::snprintf(want, sizeof want, "[usb] data buffer 0x%08x should aligned to 32, ep_id=2",
                  static_cast<unsigned>(dram_addr(rx_buf)));
    EXPECT_NE(c.find(want), std::string::npos) << c;
  });
}

TEST(UsbStack, ALargeSendInMultiDescriptorModeIsCutByTheDescriptorByteCount) {
  run([] {
    // Both settings are made before the stack is opened. 0xfff0 is 65520, the most one descriptor
    // may carry here.
    usb_set_buffer_fill(1);
    usb_set_desc_bytes(0xfff0);
    open_stack();
    enumerate();
    std::uint8_t* buf = dram_block(100000);
    // Calls the driver directly and lets no host read, so the descriptors can be inspected as they
    // were built.
    ASSERT_EQ(udc_tx_start(3, buf, 100000), 1);
    // The register holds the address of the first descriptor. In each one, offset 0 has the flags
    // and byte count, 8 the buffer address and 12 the next descriptor.
    const std::uint32_t first = readl(UDC_BASE + 0x20 + 0x14);
    const std::uint32_t second = le32_at(first + 12);
    // The mask keeps the last-descriptor bit (0x08000000) and the 16-bit count. 100000 bytes split
    // into 65520 and the remaining 34480, and only the second carries the bit.
    EXPECT_EQ(le32_at(first) & 0x0800ffffu, 65520u) << "not last, 65520 bytes";
    EXPECT_EQ(le32_at(first + 8), dram_addr(buf));
    EXPECT_EQ(le32_at(second) & 0x0800ffffu, 0x08000000u | 34480u) << "last, 34480 bytes";
    EXPECT_EQ(le32_at(second + 8), dram_addr(buf) + 65520);
    EXPECT_EQ(le32_at(first + 4), 0xffffffffu);
  });
}

}  // namespace
