// The controller driver's cable poll, reset and masks on the board's USB
// device controller model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_harness.h"
#include "soc/soc.h"
#include "sys/bsp.h"
#include "sys/printk.h"
#include "usb/udc.h"

namespace {

constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

// Slot numbers in the order the driver called them. The bodies compare the whole vector, so an
// extra or repeated callback fails a test just as a missing one does.
std::vector<int> g_calls;
// The callbacks take no argument, so each slot needs its own function with the number compiled in.
template <int kSlot>
void slot() {
  g_calls.push_back(kSlot);
}
// Entry i records i, so an expected {4, 5} means table positions 4 and then 5.
const usb_callback_fn kTable[USB_CALLBACK_SLOTS] = {slot<0>, slot<1>, slot<2>, slot<3>, slot<4>, slot<5>,
                                                   slot<6>, slot<7>, slot<8>, slot<9>, slot<10>};

// The call log and the driver's state outlive a test, so both are reset before the body starts.
// The body_finished check catches a body that stopped early, whose remaining expectations would
// otherwise be skipped silently.
void run(const std::function<void()>& body) {
  g_calls.clear();
  udc_driver_reset();
  fwh::Run r = fwh::run_bare(kServices, body);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UdcCable, ThePollCallsInsertAndRemoveOnceEachWhateverTheirLength) {
  run([] {
    usb_set_callback_table(kTable);
    usb_init();
    EXPECT_GT(usb_cable_poll_id(), 0);
    EXPECT_EQ(usb_cable_inserted(), 0);
    dly_tsk(1000);
    EXPECT_TRUE(g_calls.empty());
    fwh::board().usb_port().set_vbus(true);
    EXPECT_EQ(usb_cable_present(), 1);
    dly_tsk(2000);  // six polls see the cable
    EXPECT_EQ(g_calls, std::vector<int>{4});
    EXPECT_EQ(usb_cable_inserted(), 1);
    // Moves the power state on from its start, so that the 0 read after removal shows a real
    // change.
    usb_power_event(0);
    usb_power_event(1);
    fwh::board().usb_port().set_vbus(false);
    dly_tsk(2000);
    EXPECT_EQ(g_calls, (std::vector<int>{4, 5}));
    EXPECT_EQ(usb_cable_inserted(), 0);
    EXPECT_EQ(usb_power_state(), 0) << "removal is a bus reset for the power state";
    printk_flush();
    const std::string c = fwh::console();
    EXPECT_EQ(count(c, "usb cable is inserted"), 1) << c;
    EXPECT_EQ(count(c, "usb cable is removed"), 1);
    EXPECT_LT(c.find("usb cable is inserted"), c.find("usb cable is removed"));
  });
}

TEST(UdcCable, WithoutACallbackTableInitAndInsertionSayItIsMissing) {
  run([] {
    usb_init();
    fwh::board().usb_port().set_vbus(true);
    dly_tsk(400);
    printk_flush();
    const std::string c = fwh::console();
    EXPECT_EQ(count(c, "FATAL ERROR: NOT INIT USB HMI MESSAGE !!"), 2) << c;
    // The last error is compared with the first insertion line, so both errors must come before
    // it.
    EXPECT_LT(c.rfind("FATAL ERROR: NOT INIT USB HMI MESSAGE !!"), c.find("usb cable is inserted"));
    EXPECT_EQ(usb_cable_inserted(), 1);
  });
}

TEST(UdcCable, ResetLeavesTheDeviceOffTheBusAndConnectPutsItOn) {
  run([] {
    usb_set_callback_table(kTable);
    usb_init();
    auto& port = fwh::board().usb_port();
    port.set_vbus(true);
    EXPECT_EQ(readl(UDC_DEV_CTL), UDC_DEV_CTL_SOFT_DISCONNECT);
    EXPECT_EQ(readl(UDC_DEV_CFG), 4u);
    EXPECT_EQ(usb_udc_is_disconnected(), 1);
    // Cable power alone does not connect the port; the soft disconnect bit still holds it off.
    EXPECT_FALSE(port.connected());
    // The argument reads against the name: 1 puts the device on the bus, 0 takes it off.
    usb_udc_disconnect(1);
    EXPECT_EQ(usb_udc_is_disconnected(), 0);
    EXPECT_TRUE(port.connected());
    // With the up flag the reset masks and clears the interrupts first.
    writel(UDC_DEV_INT_MASK, 0);
    udc_set_initialized(1);
    usb_udc_disconnect(0);
    EXPECT_EQ(udc_is_initialized(), 0);
    EXPECT_EQ(readl(UDC_DEV_INT_MASK), 0xffffffffu);
    EXPECT_FALSE(port.connected());
    usb_udc_connect();
    EXPECT_TRUE(port.connected());
  });
}

TEST(UdcCable, SpeedFieldAndSpeedModeFlag) {
  run([] {
    usb_set_callback_table(kTable);
    usb_init();
    // Only an exact 1 turns the mode on, so 7 reads back as 0. The self powered flag below
    // differs: there 5 reads back as 1.
    for (int v : {1, 0, 7}) {
      usb_set_speed_mode(v);
      EXPECT_EQ(usb_get_speed_mode(), v == 1 ? 1 : 0) << v;
    }
    usb_set_self_powered(5);
    EXPECT_EQ(usb_get_self_powered(), 1);
    auto& port = fwh::board().usb_port();
    port.set_vbus(true);
    usb_udc_connect();
    for (bool full : {false, true}) {
      bool done = false;
      // The callback writes to the local done by reference, so the loop must wait for it before
      // the iteration ends.
      port.reset(full, [&] { done = true; });
      while (!done) dly_tsk(1);
      // The two getters are opposites: full speed gives 0 here and 1 in the speed field.
      EXPECT_EQ(usb_get_speed(), full ? 0 : 1) << full;
      EXPECT_EQ(udc_get_speed_field(), full ? 1 : 0) << full;
    }
    // Clearing the option also clears the self powered flag set above.
    udc_set_option(0);
    EXPECT_EQ(usb_get_self_powered(), 0);
    EXPECT_EQ(udc_get_option(), 0);
    udc_set_option(1);
    EXPECT_EQ(udc_get_option(), 1);
  });
}

TEST(UdcCable, MaskKindsAndSelectors) {
  run([] {
    usb_set_callback_table(kTable);
    usb_init();
    struct Case {
      const char* name;
      int mode;
      int power;  // events to reach it
      std::uint32_t dev, ep;
    };
    // A set bit is masked. 0xffffffa0 leaves bits 0 to 4 and 6 open; suspend also opens bit 5,
    // giving 0xffffff80.
    const Case cases[] = {
        {"running", 0, 1, 0xffffffa0u, 0xfff8fff8u},
        {"suspended: start of frame too", 0, 2, 0xffffff80u, 0xfff8fff8u},
        {"transfer mode 2", 2, 1, 0xffffff94u, 0xfff0fff0u},
    };
    for (const auto& c : cases) {
      usb_set_transfer_mode(c.mode);
      // Event 0 restarts the sequence, which the third case needs because the second leaves the
      // state suspended.
      usb_power_event(0);
      usb_power_event(1);
      if (c.power == 2) usb_power_event(2);
      // Masking everything first means the open bits come from the second call alone.
      usb_irq_mask(0);
      usb_irq_mask(1);
      EXPECT_EQ(readl(UDC_DEV_INT_MASK), c.dev) << c.name;
      EXPECT_EQ(readl(UDC_EP_INT_MASK), c.ep) << c.name;
    }
    usb_set_transfer_mode(0);
    usb_irq_mask(0);
    usb_irq_select(0xfff00000u, 1);
    EXPECT_EQ(readl(UDC_DEV_INT_MASK), ~0x4bu);
    EXPECT_EQ(readl(UDC_EP_INT_MASK), ~0x00030003u);
    // Pipe 3 is IN endpoint 1, pipe 4 OUT endpoint 2, pipe 7 IN endpoint 3.
    usb_irq_mask(0);
    // IN endpoint n uses mask bit n and OUT endpoint n bit 16 + n, so OUT 2 is bit 18.
    usb_irq_select(0x4000u | 0x8000u | 0x80000u | (1u << 8), 1);
    EXPECT_EQ(readl(UDC_EP_INT_MASK), ~((1u << 1) | (1u << 18) | (1u << 3)));
    EXPECT_EQ(readl(UDC_DEV_INT_MASK), ~(1u << 6));
    // A second argument of 0 masks just the named source again; the other two stay open.
    usb_irq_select(0x4000u, 0);
    EXPECT_EQ(readl(UDC_EP_INT_MASK), ~((1u << 18) | (1u << 3)));
  });
}

TEST(UdcCable, PowerStatesCallSuspendAndResumeFromTheirStatesOnly) {
  run([] {
    usb_set_callback_table(kTable);
    usb_init();
    EXPECT_EQ(usb_power_state(), USB_POWER_NONE);
    usb_power_event(1);  // enumeration without a reset first: nothing
    EXPECT_EQ(usb_power_state(), USB_POWER_NONE);
    usb_power_event(2);
    EXPECT_TRUE(g_calls.empty());
    usb_power_event(0);
    usb_power_event(1);
    usb_power_event(2);
    EXPECT_EQ(usb_power_state(), 2);
    EXPECT_EQ(readl(UDC_DEV_INT_MASK) & 0x20u, 0u) << "start of frame unmasked";
    // A repeated suspend must not call back again, so slot 0 appears once in the final list.
    usb_power_event(2);
    usb_power_event(3);
    EXPECT_EQ(usb_power_state(), 1);
    EXPECT_EQ(readl(UDC_DEV_INT_MASK) & 0x20u, 0x20u);
    EXPECT_EQ(g_calls, (std::vector<int>{0, 1}));
  });
}

}  // namespace
