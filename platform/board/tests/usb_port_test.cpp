// The USB device controller model driven register by register as its
// driver does, and the board's host port running a host's transfers
// against it: cable and pull-up, bus reset and speed, the controller's own
// standard requests, descriptor DMA in both directions, stalls, toggles,
// NAK retries and time-outs, suspend and start of frame.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/usbport.h"
#include "soc/soc.h"

namespace {

constexpr std::uint32_t kUdc = 0x60006000u;
constexpr std::uint32_t kVic = 0x60003000u;
constexpr std::uint32_t kDevCfg = kUdc + 0x400, kDevCtl = kUdc + 0x404, kDevSts = kUdc + 0x408;
constexpr std::uint32_t kDevInt = kUdc + 0x40c, kDevMask = kUdc + 0x410;
constexpr std::uint32_t kEpInt = kUdc + 0x414, kEpMask = kUdc + 0x418;
constexpr std::uint32_t kCtlRun = 0x7030c;  // receive DMA on, pull-up on
constexpr std::uint32_t in_reg(int n, std::uint32_t r) { return kUdc + 0x20u * static_cast<std::uint32_t>(n) + r; }
constexpr std::uint32_t out_reg(int n, std::uint32_t r) { return kUdc + 0x200u + 0x20u * static_cast<std::uint32_t>(n) + r; }

// DRAM areas of the test's descriptors and buffers.
constexpr std::uint32_t kSetupDesc = 0xc0200000u;
constexpr std::uint32_t kDesc = 0xc0200100u;
constexpr std::uint32_t kBuf = 0xc0210000u;

using Port = board::UsbHostPort;
using St = Port::Status;

void put32(std::uint32_t a, std::uint32_t v) {
  auto* p = static_cast<std::uint8_t*>(dram_span(a, 4));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(std::uint32_t a) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(a, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void desc(std::uint32_t at, std::uint32_t status, std::uint32_t buf, std::uint32_t next) {
  put32(at, status);
  put32(at + 4, 0xffffffffu);
  put32(at + 8, buf);
  put32(at + 12, next);
}
void fill(std::uint32_t at, std::uint32_t n, std::uint8_t seed) {
  auto* p = static_cast<std::uint8_t*>(dram_span(at, n));
  for (std::uint32_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 13);
}
std::vector<std::uint8_t> bytes(std::uint32_t at, std::uint32_t n) {
  const auto* p = static_cast<const std::uint8_t*>(dram_span(at, n));
  return {p, p + n};
}

std::array<std::uint8_t, 8> setup(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                                  std::uint16_t length) {
  return {type,
          req,
          static_cast<std::uint8_t>(value),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8)};
}

struct UsbModel : ::testing::Test {
  sim::World world;
  soc::Soc chip;
  Port port{chip.udc()};

  // What the driver does at start: setup buffer, endpoint 0, pull-up on,
  // every interrupt unmasked.
  void start(std::uint32_t cfg = 0x80068) {
    writel(kVic + 0x24, 1u << soc::irq::kUsbDevice | 1u << soc::irq::kUsb);  // high levels
    writel(kVic + 0x2c, 1u << soc::irq::kUsbDevice | 1u << soc::irq::kUsb);
    writel(kVic + 0x10, 1u << soc::irq::kUsbDevice);
    port.set_vbus(true);
    put32(kSetupDesc, 0);
    put32(kSetupDesc + 4, 0xffffffffu);
    writel(out_reg(0, 0x10), kSetupDesc);
    writel(out_reg(0, 0x0c), 64);
    writel(in_reg(0, 0x0c), 64);
    writel(kDevCfg, cfg);
    writel(kDevCtl, kCtlRun);
    writel(kDevMask, 0xffffffa0u);
    writel(kEpMask, 0xfff0fff0u);
  }
  void advance_until(const std::function<bool()>& done, sim::Time limit = 1 * sim::kSec) {
    const sim::Time end = sim::now() + limit;
    while (!done() && world.next_event_time() <= end) world.advance_to(world.next_event_time());
  }
  // Endpoints 1 of configuration 1 at high speed, as the driver writes them
  // after SET_CONFIGURATION.
  void bulk_endpoints(std::uint32_t mps) {
    writel(kUdc + 0x504 + 4 * 1, mps << 19 | 0xc1);
    writel(kUdc + 0x504 + 4 * 2, mps << 19 | 0xd1);
    writel(out_reg(1, 0x0c), mps);
    writel(in_reg(1, 0x0c), mps);
  }
  // A control request the firmware answers: it waits for the setup, hands
  // the IN data (or takes the OUT data) and arms the status stage.
  Port::Result control(std::array<std::uint8_t, 8> s, std::vector<std::uint8_t> in_data, int addr = 0) {
    Port::Result res;
    bool done = false;
    Port::Request r;
    r.kind = Port::Kind::Control;
    r.addr = addr;
    r.setup = s;
    r.timeout = 100 * sim::kMs;
    port.submit(r, [&](const Port::Result& x) {
      res = x;
      done = true;
    });
    advance_until([&] { return done || (readl(out_reg(0, 4)) & 0x20) != 0; });
    if (done) return res;
    writel(out_reg(0, 4), 0x20);
    writel(kEpInt, 1u << 16);
    put32(kSetupDesc, 0);
    if ((s[0] & 0x80) != 0 || (s[6] | s[7]) == 0) {
      if (!in_data.empty()) std::memcpy(dram_span(kBuf, static_cast<std::uint32_t>(in_data.size())), in_data.data(), in_data.size());
      desc(kDesc, 0x08000000u | static_cast<std::uint32_t>(in_data.size()), kBuf, kDesc);
      writel(in_reg(0, 0x14), kDesc);
      writel(in_reg(0, 0), (1u << 3) | (1u << 8));
      if ((s[0] & 0x80) != 0) {  // the host's 0-byte status packet
        desc(kDesc + 0x20, 0x08000000u, kBuf + 0x1000, kDesc + 0x20);
        writel(out_reg(0, 0x14), kDesc + 0x20);
        writel(out_reg(0, 0), 1u << 8);
      }
    }
    advance_until([&] { return done; });
    return res;
  }
};

TEST_F(UsbModel, VbusDrivesLineZeroAndThePullUpDecidesWhatTheHostSees) {
  writel(kVic + 0x24, 1u);  // line 0: high level
  writel(kVic + 0x2c, 1u);
  EXPECT_EQ(readl(kDevCtl) & 0x400u, 0x400u) << "soft disconnect at reset";
  port.set_vbus(true);
  EXPECT_EQ(readl(kVic + 0x08) & 1u, 1u);
  EXPECT_FALSE(port.connected());
  writel(kDevCtl, kCtlRun);
  EXPECT_TRUE(port.connected());
  port.run_reset(false);
  EXPECT_TRUE(port.high_speed());
  // Soft disconnect: the host loses the device and its address state.
  writel(kDevCtl, kCtlRun | 0x400);
  EXPECT_FALSE(port.connected());
  Port::Request r;
  r.kind = Port::Kind::Control;
  r.setup = setup(0x80, 6, 0x100, 0, 18);
  EXPECT_EQ(port.run(r).status, St::NoDevice);
  writel(kDevCtl, kCtlRun);
  port.set_vbus(false);
  EXPECT_EQ(readl(kVic + 0x08) & 1u, 0u);
  EXPECT_FALSE(port.connected());
}

TEST_F(UsbModel, BusResetRaisesResetThenSpeedEnumerationAtTheSpeedBothSidesAllow) {
  struct Case {
    const char* name;
    bool full_host;
    std::uint32_t cfg;
    std::uint32_t speed;  // status bits 14-13
  };
  const Case cases[] = {
      {"high-speed host", false, 0x80068, 0},
      {"device held to full speed", false, 0x80069, 1},
      {"full-speed host", true, 0x80068, 1},
  };
  for (const auto& c : cases) {
    start(c.cfg);
    writel(kDevInt, 0x7f);
    port.reset(c.full_host, nullptr);
    EXPECT_EQ(readl(kDevInt) & 0x48u, 0x08u) << c.name << ": bus reset first";
    EXPECT_EQ(soc::irq_router().next(), soc::irq::kUsbDevice) << c.name;
    writel(kDevInt, 0x08);
    EXPECT_EQ(soc::irq_router().next(), -1) << c.name;
    advance_until([&] { return (readl(kDevInt) & 0x40u) != 0; });
    EXPECT_EQ((readl(kDevSts) >> 13) & 3u, c.speed) << c.name;
    // A masked bit stays pending but does not drive the line.
    writel(kDevMask, 0xffffffffu);
    EXPECT_EQ(soc::irq_router().next(), -1) << c.name;
    writel(kDevInt, 0x40);
    port.set_vbus(false);
  }
}

TEST_F(UsbModel, ControlReadsGoThroughTheSetupDescriptorAndEndpointZero) {
  start();
  port.run_reset(false);
  std::vector<std::uint8_t> dev(18);
  for (std::size_t i = 0; i < dev.size(); ++i) dev[i] = static_cast<std::uint8_t>(i * 3 + 1);
  const sim::Time t0 = sim::now();
  Port::Result r = control(setup(0x80, 6, 0x100, 0, 64), dev);
  ASSERT_EQ(r.status, St::Ok) << Port::status_name(r.status);
  EXPECT_EQ(r.data, dev);
  EXPECT_GT(r.ended, t0);
  // The setup packet as the firmware read it, the IN descriptor done, the
  // status stage a 0-byte OUT packet that ended its transfer.
  EXPECT_EQ(get32(kSetupDesc + 8), 0x01000680u);
  EXPECT_EQ(get32(kSetupDesc + 12), 0x00400000u);
  EXPECT_EQ(get32(kDesc), 0x88000000u | 18);
  EXPECT_EQ(readl(in_reg(0, 4)) & 0x400u, 0x400u);
  EXPECT_EQ(get32(kDesc + 0x20), 0x88000000u);
  EXPECT_EQ(readl(out_reg(0, 4)) & 0x30u, 0x10u);
  EXPECT_EQ(readl(out_reg(0, 0)) & 0x40u, 0x40u) << "NAK after the transfer";
  // A longer reply than wLength is babble; one the firmware never gives
  // times out on NAKs.
  r = control(setup(0x80, 6, 0x100, 0, 8), dev);
  EXPECT_EQ(r.status, St::Babble);
  Port::Request q;
  q.kind = Port::Kind::Control;
  q.setup = setup(0x80, 6, 0x200, 0, 9);
  q.timeout = 20 * sim::kMs;
  const sim::Time t1 = sim::now();
  r = port.run(q);
  EXPECT_EQ(r.status, St::Timeout);
  EXPECT_GE(sim::now() - t1, 20 * sim::kMs - soc::Udc::kMicroframe);
  EXPECT_LE(sim::now() - t1, 20 * sim::kMs + soc::Udc::kMicroframe);
}

TEST_F(UsbModel, TheControllerAnswersSetAddressAndWaitsForFirmwareOnSetConfiguration) {
  start();
  port.run_reset(false);
  Port::Request r;
  r.kind = Port::Kind::Control;
  r.setup = setup(0x00, 5, 9, 0, 0);
  ASSERT_EQ(port.run(r).status, St::Ok);
  EXPECT_EQ(chip.udc().address(), 9);
  EXPECT_EQ(readl(out_reg(0, 4)) & 0x30u, 0u) << "no setup reached the firmware";
  r.setup = setup(0x80, 6, 0x100, 0, 18);
  r.timeout = 5 * sim::kMs;
  EXPECT_EQ(port.run(r).status, St::Error) << "address 0 is gone";
  // SET_CONFIGURATION: interrupt bit 0, the configuration in the status,
  // and a status stage held until device control bit 13.
  bool done = false;
  Port::Result res;
  r.addr = 9;
  r.setup = setup(0x00, 9, 1, 0, 0);
  r.timeout = 50 * sim::kMs;
  writel(kDevInt, 0x7f);
  port.submit(r, [&](const Port::Result& x) {
    res = x;
    done = true;
  });
  advance_until([&] { return (readl(kDevInt) & 1u) != 0; });
  EXPECT_EQ(readl(kDevSts) & 0xfu, 1u);
  advance_until([] { return false; }, 2 * sim::kMs);
  EXPECT_FALSE(done) << "status stage NAKed";
  writel(kDevCtl, kCtlRun | (1u << 13));
  advance_until([&] { return done; });
  EXPECT_EQ(res.status, St::Ok);
  EXPECT_EQ(chip.udc().configuration(), 1);
  // Without the firmware's word the host times out.
  r.setup = setup(0x01, 11, 0, 0, 0);
  r.timeout = 10 * sim::kMs;
  EXPECT_EQ(port.run(r).status, St::Timeout);
  EXPECT_EQ(readl(kDevInt) & 2u, 2u);
}

struct Configured : UsbModel {
  void SetUp() override {
    start();
    port.run_reset(false);
    Port::Request r;
    r.kind = Port::Kind::Control;
    r.setup = setup(0x00, 9, 1, 0, 0);
    writel(kDevCtl, kCtlRun);
    port.submit(r, nullptr);
    advance_until([&] { return (readl(kDevInt) & 1u) != 0; });
    bulk_endpoints(512);
    writel(kDevCtl, kCtlRun | (1u << 13));
    advance_until([&] { return !port.busy(); });
    ASSERT_EQ(chip.udc().configuration(), 1);
  }
  Port::Request bulk(Port::Kind k, std::uint32_t length = 0) {
    Port::Request r;
    r.kind = k;
    r.ep = 1;
    r.length = length;
    r.max_packet = 512;
    r.timeout = 50 * sim::kMs;
    return r;
  }
};

TEST_F(Configured, BulkOutFillsOnePacketPerDescriptorAndNaksUntilArmed) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::vector<std::uint32_t> want;  // descriptor status words after
  };
  const Case cases[] = {
      {"two full, one short", 1100, {0x80000000u | 512, 0x80000000u | 512, 0x88000000u | 76}},
      {"short first packet ends the transfer", 100, {0x88000000u | 100, 0, 0x08000000u}},
      {"exact multiple ends at the last descriptor", 1536,
       {0x80000000u | 512, 0x80000000u | 512, 0x88000000u | 512}},
  };
  for (const auto& c : cases) {
    Port::Request r = bulk(Port::Kind::BulkOut);
    r.out.resize(c.size);
    for (std::uint32_t i = 0; i < c.size; ++i) r.out[i] = static_cast<std::uint8_t>(i * 7 + c.size);
    bool done = false;
    Port::Result res;
    port.submit(r, [&](const Port::Result& x) {
      res = x;
      done = true;
    });
    advance_until([] { return false; }, 1 * sim::kMs);
    EXPECT_FALSE(done) << c.name << ": NAKed while not armed";
    for (std::uint32_t i = 0; i < 3; ++i)
      desc(kDesc + 16 * i, i == 2 ? 0x08000000u : 0, kBuf + 512 * i, i == 2 ? 0 : kDesc + 16 * (i + 1));
    writel(out_reg(1, 0x14), kDesc);
    writel(out_reg(1, 0), 1u << 8);
    advance_until([&] { return done; });
    ASSERT_EQ(res.status, St::Ok) << c.name;
    EXPECT_EQ(res.actual, c.size) << c.name;
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(get32(kDesc + 16 * i), c.want[i]) << c.name << " desc " << i;
    EXPECT_EQ(bytes(kBuf, c.size), r.out) << c.name;
    EXPECT_EQ(readl(out_reg(1, 4)) & 0x30u, 0x10u) << c.name;
    EXPECT_EQ(readl(kEpInt) & (1u << 17), 1u << 17) << c.name;
    EXPECT_NE(readl(out_reg(1, 0)) & 0x40u, 0u) << c.name << ": NAK again";
    writel(out_reg(1, 4), 0x30);
    writel(kEpInt, 1u << 17);
  }
}

TEST_F(Configured, BulkInCutsDescriptorsIntoPacketsAndReportsTheEnd) {
  fill(kBuf, 4096, 5);
  // Without buffer fill each descriptor goes out on its own: 700 = 512 +
  // 188, then 300; with it the data runs on: 512, 488.
  struct Case {
    const char* name;
    std::uint32_t ctl;
    std::uint32_t ask;
    std::uint32_t got;
  };
  const Case cases[] = {
      {"packet per descriptor: the first short packet ends the host's read", kCtlRun | (1u << 13), 1000, 700},
      {"buffer fill: packets run across descriptors", kCtlRun | (1u << 13) | (1u << 6), 1000, 1000},
  };
  for (const auto& c : cases) {
    writel(kDevCtl, c.ctl);
    desc(kDesc, 700, kBuf, kDesc + 16);
    desc(kDesc + 16, 0x08000000u | 300, kBuf + 700, 0);
    writel(in_reg(1, 0x14), kDesc);
    writel(in_reg(1, 0), (1u << 3) | (1u << 8));
    Port::Result r = port.run(bulk(Port::Kind::BulkIn, c.ask));
    ASSERT_EQ(r.status, St::Ok) << c.name;
    EXPECT_EQ(r.actual, c.got) << c.name;
    EXPECT_EQ(r.data, bytes(kBuf, c.got)) << c.name;
    EXPECT_EQ(get32(kDesc), 0x80000000u | 700) << c.name;
    if (c.got == 700) {
      r = port.run(bulk(Port::Kind::BulkIn, 512));
      EXPECT_EQ(r.data, bytes(kBuf + 700, 300)) << c.name;
    }
    EXPECT_EQ(get32(kDesc + 16), 0x88000000u | 300) << c.name;
    EXPECT_EQ(readl(in_reg(1, 4)) & 0x400u, 0x400u) << c.name;
    EXPECT_EQ(readl(in_reg(1, 0)) & (1u << 3), 0u) << c.name << ": DMA idle";
    writel(in_reg(1, 4), 0x7c0);
  }
  // A packet longer than the host takes is babble and leaves the
  // descriptor as it was.
  writel(kDevCtl, kCtlRun | (1u << 13));
  desc(kDesc, 0x08000000u | 512, kBuf, 0);
  writel(in_reg(1, 0), (1u << 3) | (1u << 8));
  Port::Result r = port.run(bulk(Port::Kind::BulkIn, 13));
  EXPECT_EQ(r.status, St::Babble);
  EXPECT_EQ(get32(kDesc), 0x08000000u | 512);
  // High speed: 4 KiB takes 8 packets of 512 in well under 100 us.
  desc(kDesc, 0x08000000u | 4096, kBuf, 0);
  writel(in_reg(1, 0x14), kDesc);
  writel(in_reg(1, 0), (1u << 3) | (1u << 8));
  const sim::Time t0 = sim::now();
  r = port.run(bulk(Port::Kind::BulkIn, 4096));
  EXPECT_EQ(r.actual, 4096u);
  EXPECT_GT(sim::now() - t0, 8 * 8 * 512 * 2u);  // at least 8 packets of bits at 2 ns
  EXPECT_LT(sim::now() - t0, 100 * sim::kUs);
}

TEST_F(Configured, StallHoldsUntilClearedAndClearingRestartsTheToggle) {
  // One packet each way moves both toggles to DATA1.
  desc(kDesc, 0x08000000u | 4, kBuf, 0);
  writel(in_reg(1, 0x14), kDesc);
  writel(in_reg(1, 0), (1u << 3) | (1u << 8));
  ASSERT_EQ(port.run(bulk(Port::Kind::BulkIn, 4)).status, St::Ok);
  writel(in_reg(1, 0), 1u);  // halt
  EXPECT_EQ(port.run(bulk(Port::Kind::BulkIn, 4)).status, St::Stall);
  EXPECT_EQ(port.run(bulk(Port::Kind::BulkIn, 4)).status, St::Stall);
  // CLEAR_FEATURE(ENDPOINT_HALT) of 0x81: the firmware clears the stall bit
  // and answers the status stage; both sides start again from DATA0.
  writel(in_reg(1, 0), 0);
  Port::Result r = control(setup(0x02, 1, 0, 0x81, 0), {});
  ASSERT_EQ(r.status, St::Ok);
  desc(kDesc + 0x40, 0x08000000u | 4, kBuf, 0);
  writel(in_reg(1, 0x14), kDesc + 0x40);
  writel(in_reg(1, 0), (1u << 3) | (1u << 8));
  r = port.run(bulk(Port::Kind::BulkIn, 4));
  EXPECT_EQ(r.status, St::Ok);
  EXPECT_EQ(r.actual, 4u);
  // A repeated OUT packet (the device's toggle already moved) is
  // acknowledged and dropped.
  desc(kDesc, 0x08000000u, kBuf + 0x800, 0);
  writel(out_reg(1, 0x14), kDesc);
  writel(out_reg(1, 0), 1u << 8);
  const std::uint8_t pk[3] = {1, 2, 3};
  EXPECT_EQ(chip.udc().out(0, 1, 1, pk), soc::Udc::Answer::Ack);
  EXPECT_EQ(get32(kDesc), 0x08000000u) << "dropped";
  EXPECT_EQ(chip.udc().out(0, 1, 0, pk), soc::Udc::Answer::Ack);
  EXPECT_EQ(get32(kDesc), 0x88000000u | 3);
}

TEST_F(Configured, WithoutReceiveDmaPacketsWaitInTheFifoAndTheReadPortDrainsThem) {
  writel(kDevCtl, 0x7030c & ~4u);
  writel(out_reg(1, 0), 1u << 8);
  EXPECT_NE(readl(kDevSts) & (1u << 15), 0u);
  Port::Request r = bulk(Port::Kind::BulkOut);
  r.out = {0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(port.run(r).status, St::Ok);
  EXPECT_EQ(readl(kDevSts) & (1u << 15), 0u);
  // Further data waits for the FIFO.
  r.timeout = 2 * sim::kMs;
  EXPECT_EQ(port.run(r).status, St::Timeout);
  EXPECT_EQ(readl(kUdc + 0x800), 0x44332211u);
  EXPECT_EQ(readl(kUdc + 0x800), 0x55u);
  EXPECT_NE(readl(kDevSts) & (1u << 15), 0u);
  // A packet that finds no host-ready descriptor reports buffer not
  // available and stays.
  desc(kDesc, 0x88000000u, kBuf, 0);
  writel(out_reg(1, 0x14), kDesc);
  writel(kDevCtl, kCtlRun);
  writel(out_reg(1, 0), 1u << 8);
  r.timeout = 50 * sim::kMs;
  ASSERT_EQ(port.run(r).status, St::Ok);
  EXPECT_EQ(readl(out_reg(1, 4)) & 0x80u, 0x80u);
  EXPECT_EQ(readl(kDevSts) & (1u << 15), 0u);
  put32(kDesc, 0x08000000u);
  writel(out_reg(1, 4), 0x80);
  EXPECT_EQ(get32(kDesc), 0x88000000u | 5);
  EXPECT_NE(readl(kDevSts) & (1u << 15), 0u);
}

TEST_F(Configured, SuspendRaisesIdleAndSuspendAndResumeBringsStartOfFrame) {
  writel(kDevInt, 0x7f);
  bool done = false;
  port.suspend([&] { done = true; });
  advance_until([&] { return done; });
  EXPECT_EQ(readl(kDevInt) & 0x14u, 0x14u);
  writel(kDevInt, 0x14);
  // Start of frame unmasked while suspended: nothing until the resume.
  writel(kDevMask, 0xffffff80u);
  advance_until([] { return false; }, 5 * sim::kMs);
  EXPECT_EQ(readl(kDevInt) & 0x20u, 0u);
  done = false;
  port.resume([&] { done = true; });
  advance_until([&] { return done; });
  const std::uint32_t f0 = readl(kDevSts) >> 18;
  advance_until([&] { return (readl(kDevInt) & 0x20u) != 0; });
  EXPECT_NE(readl(kDevInt) & 0x20u, 0u);
  EXPECT_EQ(soc::irq_router().next(), soc::irq::kUsbDevice);
  // Eight microframes make one frame: bits 18-20 wrap into 21-31.
  advance_until([] { return false; }, 1 * sim::kMs);
  EXPECT_EQ(((readl(kDevSts) >> 18) - f0) & 0x3fffu, 8u + 1u);
  writel(kDevMask, 0xffffffa0u);
  writel(kDevInt, 0x20);
  advance_until([] { return false; }, 1 * sim::kMs);
  EXPECT_EQ(readl(kDevInt) & 0x20u, 0u) << "masked: no more start-of-frame bits";
}

}  // namespace

namespace {

// Endpoint 3 IN as an isochronous endpoint of configuration 1 (512-byte
// packets), as the driver writes it in its streaming mode.
struct IsoEndpoint : Configured {
  static constexpr std::uint32_t kRing = kDesc + 0x400;
  void SetUp() override {
    Configured::SetUp();
    writel(kUdc + 0x504 + 4 * 6, 512u << 19 | 1u << 7 | 0x33u);
    writel(in_reg(3, 0x0c), 512);
    writel(in_reg(3, 4), 0xffffffffu);
    writel(kEpInt, 0xffffffffu);
  }
  static std::uint32_t frame_now() { return (readl(kDevSts) >> 18) & 0x7ffu; }
  // Descriptors for the given microframes, buffers of `sizes` bytes, the
  // last one marked last; then the DMA starts.
  void arm(const std::vector<std::uint32_t>& frames, const std::vector<std::uint32_t>& sizes) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto k = static_cast<std::uint32_t>(i);
      fill(kBuf + 0x1000 * k, sizes[i], static_cast<std::uint8_t>(k + 1));
      desc(kRing + 16 * k, (i + 1 == frames.size() ? 0x08000000u : 0) | (frames[i] & 0x7ffu) << 16 | 1u << 14 | sizes[i],
           kBuf + 0x1000 * k, kRing + 16 * (k + 1));
    }
    writel(in_reg(3, 0x14), kRing);
    writel(in_reg(3, 0), (1u << 3) | (1u << 8));
  }
  Port::Result poll(std::uint32_t frames, std::uint32_t interval = 1, std::uint32_t max = 512) {
    Port::Request r;
    r.kind = Port::Kind::IsoIn;
    r.ep = 3;
    r.frames = frames;
    r.interval = interval;
    r.max_packet = max;
    return port.run(r);
  }
};

TEST_F(IsoEndpoint, EachDescriptorGoesOutInTheMicroframeItNames) {
  const std::uint32_t f = frame_now();
  // Gaps between the named microframes get 0-byte packets.
  arm({f + 2, f + 3, f + 5}, {512, 100, 0});
  const Port::Result r = poll(8);
  ASSERT_EQ(r.status, St::Ok) << Port::status_name(r.status);
  ASSERT_EQ(r.packets.size(), 8u);
  EXPECT_EQ(r.first_frame & 0x7ffu, (f + 1) & 0x7ffu);
  const std::vector<std::uint32_t> want = {0, 512, 100, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.packets[i].status, St::Ok) << i;
    EXPECT_EQ(r.packets[i].data.size(), want[i]) << i;
  }
  EXPECT_EQ(r.packets[1].data, bytes(kBuf, 512));
  EXPECT_EQ(r.packets[2].data, bytes(kBuf + 0x1000, 100));
  EXPECT_EQ(r.actual, 612u);
  // Every descriptor DMA done, its frame and count kept; the last ends the transfer.
  EXPECT_EQ(get32(kRing), 0x80000000u | ((f + 2) & 0x7ffu) << 16 | 1u << 14 | 512);
  EXPECT_EQ(get32(kRing + 32), 0x88000000u | ((f + 5) & 0x7ffu) << 16 | 1u << 14);
  EXPECT_EQ(readl(in_reg(3, 4)) & 0xc00u, 0x400u) << "done, nothing missed";
  EXPECT_EQ(readl(in_reg(3, 0)) & 8u, 0u) << "the DMA stopped";
  EXPECT_NE(readl(kEpInt) & 8u, 0u);
}

TEST_F(IsoEndpoint, ADescriptorWhoseMicroframeHasPassedIsReportedMissedAndNotSent) {
  struct Case {
    const char* name;
    std::uint32_t ahead;  // the first descriptor's microframe minus the DMA start's, 11 bits
    bool missed;
    std::size_t sent_at;  // poll that carries it (the first poll is the next microframe)
  };
  const Case cases[] = {
      {"one behind", 0x7ff, true, 0},
      {"half the counter behind", 0x400, true, 0},
      {"the first poll's microframe", 1, false, 0},
      {"just under half the counter ahead", 0x3fe, false, 0x3fd},
  };
  for (const auto& c : cases) {
    writel(in_reg(3, 4), 0xffffffffu);
    const std::uint32_t start = frame_now();
    // A second descriptor right after: a late first one must not hold it up.
    const std::uint32_t second = c.missed ? start + 1 : start + c.ahead + 1;
    arm({start + c.ahead, second}, {64, 32});
    const Port::Result r = poll(static_cast<std::uint32_t>(c.sent_at) + 3);
    ASSERT_EQ(r.status, St::Ok) << c.name;
    std::vector<std::size_t> sizes;
    for (const auto& k : r.packets) sizes.push_back(k.data.size());
    ASSERT_GT(sizes.size(), c.sent_at + 1) << c.name;
    if (c.missed) {
      EXPECT_NE(readl(in_reg(3, 4)) & 0x800u, 0u) << c.name;
      EXPECT_EQ(sizes[0], 32u) << c.name << ": the next one on time";
      EXPECT_EQ(r.actual, 32u) << c.name;
      EXPECT_EQ(get32(kRing) >> 30, 2u) << c.name;
    } else {
      EXPECT_EQ(readl(in_reg(3, 4)) & 0x800u, 0u) << c.name;
      EXPECT_EQ(sizes[c.sent_at], 64u) << c.name;
      EXPECT_EQ(sizes[c.sent_at + 1], 32u) << c.name;
      EXPECT_EQ(r.actual, 96u) << c.name;
    }
    writel(in_reg(3, 0), 1u << 1);  // flush what is left
  }
}

TEST_F(IsoEndpoint, TheHostPollsAtItsIntervalAndTakesNoMoreThanAPacket) {
  const std::uint32_t f = frame_now();
  const std::uint32_t next8 = (f + 8) & ~7u;
  arm({next8, next8 + 8, next8 + 9}, {8, 600, 8});
  const Port::Result r = poll(32, 8);
  ASSERT_EQ(r.status, St::Ok);
  ASSERT_EQ(r.packets.size(), 4u) << "32 microframes, one poll in eight";
  EXPECT_EQ(r.first_frame & 7u, 0u);
  EXPECT_EQ(r.packets[0].data.size(), 8u);
  // Over the maximum packet: nothing sent, a host error, the ring goes on;
  // the third was named for a microframe nobody polled.
  EXPECT_EQ(r.packets[1].data.size(), 0u);
  EXPECT_NE(readl(in_reg(3, 4)) & 0x200u, 0u);
  EXPECT_NE(readl(in_reg(3, 4)) & 0x800u, 0u);
  EXPECT_EQ(r.actual, 8u);
  // A host that takes less than the packet sees babble.
  writel(in_reg(3, 4), 0xffffffffu);
  arm({frame_now() + 1}, {100});
  const Port::Result b = poll(1, 1, 64);
  ASSERT_EQ(b.packets.size(), 1u);
  EXPECT_EQ(b.packets[0].status, St::Babble);
}

TEST_F(IsoEndpoint, WithoutATransferEachPollGetsAnEmptyPacketAndBulkPollsGetNoAnswer) {
  const Port::Result r = poll(5);
  ASSERT_EQ(r.status, St::Ok);
  ASSERT_EQ(r.packets.size(), 5u);
  for (const auto& k : r.packets) {
    EXPECT_EQ(k.status, St::Ok);
    EXPECT_TRUE(k.data.empty());
  }
  Port::Request b;
  b.kind = Port::Kind::BulkIn;
  b.ep = 3;
  b.length = 512;
  b.max_packet = 512;
  EXPECT_EQ(port.run(b).status, St::Error);
  // A bulk endpoint is no isochronous one.
  Port::Request i;
  i.kind = Port::Kind::IsoIn;
  i.ep = 1;
  i.frames = 2;
  i.max_packet = 512;
  const Port::Result n = port.run(i);
  ASSERT_EQ(n.packets.size(), 2u);
  EXPECT_EQ(n.packets[0].status, St::Error);
}

}  // namespace
