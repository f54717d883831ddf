// The class table, the class driver manager with its task, the descriptor
// set and the device information of the mass-storage class.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "usb/class.h"
#include "usb/desc.h"
#include "usb/udc.h"

namespace {

// All runs in this file boot with this one set. The bodies rely on delays, console output and the
// heap pool, so dropping a service here affects tests that do not name it.
constexpr unsigned kServices = fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog;

// Clears the driver, the manager, the event handlers and the device records before the boot,
// because they are globals and one test's registrations would otherwise reach the next. An ASSERT
// inside a body returns from that lambda only.
void run(const std::function<void()>& body, PRI pri = 120) {
  udc_driver_reset();
  usb_class_mng_reset();
  usb_stack_events_clear();
  usb_dev_info_reset();
  fwh::Options opt;
  // A smaller number is a higher priority. The full-ring test passes 20 to keep the manager task
  // off the CPU; the others take 120.
  opt.body_pri = pri;
  fwh::Run r = fwh::run_bare(kServices, body, opt);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Flushes first, so that lines still buffered are in the text. The result is the console of the
// whole run so far, which makes counts cumulative from one call to the next.
std::string log_text() {
  printk_flush();
  return fwh::console();
}

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
// gives 2.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ------------------------------------------------------------ class table

struct Options {
  // options() fills these by position, so the order here and the order of its getters must change
  // together.
  int mode, fill, rx, tx, word2;
  std::uint32_t bytes;
};
Options options() {
  return {usb_get_transfer_mode(), usb_get_buffer_fill(), usb_get_rx_ring(), usb_get_tx_ring(),
          usb_get_option_word2(), usb_get_desc_bytes()};
}

TEST(UsbClassTable, EachRowSetsItsControllerOptionsAndIsoKeepsThePrevious) {
  run([] {
    // The video row's mode outlives a run (a web camera selection sets iso):
    // start from the default one.
    usb_class_video_default_mode();
    // Ids without a row: -1 and no message.
    EXPECT_EQ(usb_class_init(4), -1);
    EXPECT_EQ(usb_class_init(6), -1);
    EXPECT_EQ(usb_class_init(0), -1);
    // Has to come before the first valid class start, since the text accumulates and would then
    // hold that start's message.
    EXPECT_EQ(count(log_text(), "Initialize USB"), 0);

    // Mass storage 0x15: mode-1 sends, both rings, no multi-descriptor.
    usb_class_apply_options(1);
    Options o = options();
    EXPECT_EQ(o.mode, 1);
    EXPECT_EQ(o.fill, 0);
    EXPECT_EQ(o.rx, 1);
    EXPECT_EQ(o.tx, 1);
    EXPECT_EQ(o.word2, 0);
    // ISO: transfer mode 2 only, the rest of the previous class stays.
    usb_class_init(8);
    o = options();
    // The two ring checks mean something only because mass storage left both at 1 just before;
    // after a class with the rings off, "kept" and "cleared" would look the same.
    EXPECT_EQ(o.mode, 2);
    EXPECT_EQ(o.rx, 1);
    EXPECT_EQ(o.tx, 1);
    // BITSTREAM 0xa / 0xfff0: multi-descriptor of 0xfff0 bytes, option word 2.
    usb_class_init(3);
    o = options();
    EXPECT_EQ(o.mode, 0);
    EXPECT_EQ(o.fill, 1);
    EXPECT_EQ(o.bytes, 0xfff0u);
    EXPECT_EQ(o.word2, 1);
    EXPECT_EQ(o.rx, 0);
    EXPECT_EQ(o.tx, 0);
    // SIMPLE: every option off, the descriptor byte count kept (value 0).
    usb_class_init(5);
    o = options();
    EXPECT_EQ(o.fill, 0);
    EXPECT_EQ(o.word2, 0);
    EXPECT_EQ(o.bytes, 0xfff0u);
    // Video in its default mode: 0x3 / 0xfe00; in iso mode: transfer mode 2
    // and the multi-descriptor state of the class before.
    usb_class_init(7);
    o = options();
    EXPECT_EQ(o.mode, 1);
    EXPECT_EQ(o.fill, 1);
    EXPECT_EQ(o.bytes, 0xfe00u);
    // Turns the multi-descriptor state back to 0 between the two video starts. Without it the
    // default mode's 1 would still stand, and the iso start below would be expected to keep 1, not
    // 0.
    usb_class_init(5);
    ASSERT_EQ(usb_class_video_iso_mode(), 0);
    usb_class_init(7);
    o = options();
    EXPECT_EQ(o.mode, 2);
    EXPECT_EQ(o.fill, 0);
    ASSERT_EQ(usb_class_video_default_mode(), 0);
    usb_class_init(7);
    EXPECT_EQ(options().mode, 1);
    ASSERT_EQ(usb_class_video_iso_mode2(), 0);
    // Read from the table row itself, with no class start, so the video message count below stays
    // at three: default, iso, default again.
    EXPECT_EQ(usb_class_find(7)->mode, 1);

    const std::string c = log_text();
    EXPECT_NE(c.find("Initialize USB ISO Class"), std::string::npos);
    EXPECT_EQ(count(c, "Initialize USB Veltora Video Class"), 3);
  });
}

TEST(UsbClassTable, FinalizeWithoutAFunctionPrintsAndAnswersMinusOne) {
  run([] {
    EXPECT_EQ(usb_class_finalize(2), -1);
    EXPECT_EQ(usb_class_finalize(6), -1);
    const std::string c = log_text();
    EXPECT_EQ(count(c, "Finalize USB AAA Class"), 1);
    EXPECT_EQ(count(c, "Finalize USB"), 1) << "no row, no message";
    // The landed caller's form finalizes the class last initialized.
    const int before = usb_class_placeholder_calls();
    // The counter is compared with its value from before, not with zero, as nothing in run() is
    // seen to clear it. The expected step of one covers both calls: the init adds one and the
    // finalize adds none.
    usb_class_init(2);
    usb_class_final();
    EXPECT_EQ(usb_class_placeholder_calls(), before + 1) << "the tuning row's init";
    // Two in total: one from the explicit finalize at the top, one from usb_class_final(), which
    // takes no id.
    EXPECT_EQ(count(log_text(), "Finalize USB AAA Class"), 2);
  });
}

TEST(UsbClassTable, TheQuirkFlagFollowsTheMemoryConfiguration) {
  run([] {
    struct Case {
      std::uint32_t type, size;
      int quirk;
    };
    // Type 5 sets the flag for sizes 1 and 5 but not for 2 or 0; type 7 sets it for both sizes
    // tried. The 5/2 row follows 5/5, so the flag must also fall back to 0 and not merely be
    // raised.
    const Case cases[] = {{5, 1, 1}, {5, 5, 1}, {5, 2, 0}, {5, 0, 0}, {7, 0, 1}, {7, 3, 1}, {6, 1, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
      usb_set_dram_config(c.type, c.size, 0);
      EXPECT_EQ(usb_get_quirk(), c.quirk) << c.type << "/" << c.size;
    }
    // A class start hands the board's own configuration over.
    UW type = 0, size = 0, width = 0;
    get_dram_config(&type, &size, &width);
    // Puts a pair in place that gives 1, so a class start that did not hand over the board's pair
    // would leave that 1 behind.
    usb_set_dram_config(7, 0, 0);
    usb_class_init(5);
    // The expected value is worked out from the board's pair by the rule of the table above. The
    // conditional takes the whole "or" expression as its test.
    EXPECT_EQ(usb_get_quirk(), (type == 5 && (size == 1 || size == 5)) || type == 7 ? 1 : 0);
  });
}

// ------------------------------------------------------------ class manager

struct Driver {
  // What one fake class driver saw. The start function counts a call before it returns
  // start_result, so a failed start is counted too.
  int starts = 0;
  int stops = 0;
  int start_result = 0;
  // One list per event slot. Each call appends its argument, so the size is the number of calls
  // and the contents give their order.
  std::vector<VP_INT> slot_args[USB_EVENT_SLOTS];
};
// Four records for the classes that can be registered and one for the fifth, which is refused.
// They outlive a run, so a test can read them after the closing of the manager.
std::array<Driver, 5> g_drv;
std::vector<int> g_usb_calls;

// The callbacks are plain function pointers and carry no state, so the record number is built into
// each instance as a template argument.
template <int kI>
int start_fn() {
  ++g_drv[kI].starts;
  return g_drv[kI].start_result;
}
template <int kI>
int stop_fn() {
  ++g_drv[kI].stops;
  return 0;
}
template <int kI, int kSlot>
void slot_fn(VP_INT arg) {
  g_drv[kI].slot_args[kSlot].push_back(arg);
}
template <int kSlot>
void usb_slot() {
  g_usb_calls.push_back(kSlot);
}
// Each entry logs its own position, so g_usb_calls reads directly as slot numbers: {8, 9} means
// slot 8, then slot 9.
const usb_callback_fn kUsbTable[USB_CALLBACK_SLOTS] = {usb_slot<0>, usb_slot<1>, usb_slot<2>, usb_slot<3>,
                                                      usb_slot<4>, usb_slot<5>, usb_slot<6>, usb_slot<7>,
                                                      usb_slot<8>, usb_slot<9>, usb_slot<10>};

// kI picks the record the functions write to, not the place in the manager. The registration test
// gives four classes the functions of record 0. Fields not set here are zero.
template <int kI>
usb_class_info_t info(int config, int alt, int itf, std::uint32_t flags = 0) {
  usb_class_info_t r{};
  r.config = static_cast<std::int8_t>(config);
  r.alt = static_cast<std::int8_t>(alt);
  r.interface = static_cast<std::int8_t>(itf);
  r.flags = flags;
  r.start = start_fn<kI>;
  r.terminate = stop_fn<kI>;
  return r;
}

// Here kI is both the manager's class number and the record number, so driver kI must be the one
// registered in place kI, counting from 0.
template <int kI>
void listen() {
  usb_class_set_callback(kI, 3, slot_fn<kI, 3>);
  usb_class_set_callback(kI, 4, slot_fn<kI, 4>);
  usb_class_set_callback(kI, 7, slot_fn<kI, 7>);
  usb_class_set_callback(kI, 10, slot_fn<kI, 10>);
  usb_class_set_callback(kI, 12, slot_fn<kI, 12>);
}

// The close sits inside the run but after the body, so a check written after manager_run() also
// sees what the close did. It is reached even when an ASSERT ends the body early.
void manager_run(const std::function<void()>& body, PRI pri = 120) {
  // Cleared here, before the body runs, so a test must set start_result inside its body.
  g_drv = {};
  g_usb_calls.clear();
  run(
      [&] {
        usb_set_callback_table(kUsbTable);
        body();
        EXPECT_EQ(usb_class_mng_close(), 0);
      },
      pri);
}

// Events as the controller task raises them; the manager task then runs.
void set_config(int value) {
  // The fields are request type, request, value, index and length; 9 is SET_CONFIGURATION. The
  // packet lives on this stack frame, and the delay gives the manager task time to act before the
  // caller checks anything.
  usb_setup_t s{0x00, 9, static_cast<std::uint16_t>(value), 0, 0};
  ASSERT_EQ(usb_stack_event(10, reinterpret_cast<VP_INT>(&s)), 0);
  dly_tsk(2);
}
void set_interface(int itf, int alt) {
  // Request 11 is SET_INTERFACE, with the alternate setting in the value field and the interface
  // in the index field, the reverse of this function's parameters.
  usb_setup_t s{0x01, 11, static_cast<std::uint16_t>(alt), static_cast<std::uint16_t>(itf), 0};
  ASSERT_EQ(usb_stack_event(12, reinterpret_cast<VP_INT>(&s)), 0);
  dly_tsk(2);
}
void bus_state(int state) {
  // Event 3 carries the state itself as its argument, where events 10 and 12 carry a pointer to a
  // setup packet.
  ASSERT_EQ(usb_stack_event(3, state), 0);
  dly_tsk(2);
}

TEST(UsbClassManager, RegistrationTakesFourClassesAndRefusesTheFifth) {
  manager_run([] {
    EXPECT_EQ(usb_class_register_info(nullptr), -1);
    // A start function alone is not enough: a class that could not be terminated is refused.
    usb_class_info_t no_stop = info<0>(1, 0, 0);
    no_stop.terminate = nullptr;
    EXPECT_EQ(usb_class_register_info(&no_stop), -1);
    for (int i = 0; i < 4; ++i) {
      const usb_class_info_t r = info<0>(1, 0, i);
      EXPECT_EQ(usb_class_register_info(&r), 0);
    }
    const usb_class_info_t fifth = info<4>(1, 0, 0);
    EXPECT_EQ(usb_class_register_info(&fifth), -1);
    EXPECT_EQ(usb_class_registered(), 4);
    EXPECT_EQ(count(log_text(), "[USB_CLASS] udf_class_register_info(): class number(4) > 4."), 1);
    // Class numbers run from 0 to 3 and slots from 0 to 17. The three calls try the first value
    // past each range, then the last slot of the last class.
    EXPECT_EQ(usb_class_set_callback(4, 0, slot_fn<0, 0>), -1);
    EXPECT_EQ(usb_class_set_callback(0, 18, slot_fn<0, 0>), -1);
    EXPECT_EQ(usb_class_set_callback(3, 17, slot_fn<0, 0>), 0);
    EXPECT_EQ(usb_stack_set_event_handler(18, slot_fn<0, 0>), USB_ERR_RANGE);
    EXPECT_EQ(usb_stack_set_event_handler(0, nullptr), USB_ERR_NULL);
    ASSERT_EQ(usb_class_mng_open(), 0);
    // The name can be read only while the task exists, so this follows the open.
    EXPECT_STREQ(task_get_name(static_cast<ID>(usb_class_mng_task())), "udf_class_mng_tsk");
  });
}

TEST(UsbClassManager, SetConfigurationStartsOnceAndConfigurationZeroStops) {
  manager_run([] {
    const usb_class_info_t a = info<0>(1, 0, 0);
    ASSERT_EQ(usb_class_register_info(&a), 0);
    listen<0>();
    ASSERT_EQ(usb_class_mng_open(), 0);
    set_config(1);
    // The same configuration again must not restart the class, though it is still passed on to
    // slot 10.
    set_config(1);
    EXPECT_EQ(g_drv[0].starts, 1);
    EXPECT_EQ(usb_class_any_started(), 1);
    EXPECT_EQ(usb_class_running(), 1);
    ASSERT_EQ(g_drv[0].slot_args[10].size(), 2u) << "slot 10 follows each SET_CONFIGURATION";
    // The class sees the saved packet's wire bytes.
    const auto* wire = reinterpret_cast<const std::uint8_t*>(g_drv[0].slot_args[10][0]);
    // Byte 1 is the request and byte 2 the low half of the value. The packet built in set_config()
    // is out of scope by now, so the recorded pointer must lead to the saved one.
    EXPECT_EQ(wire[1], 9);
    EXPECT_EQ(wire[2], 1);
    set_config(0);
    EXPECT_EQ(g_drv[0].stops, 1);
    EXPECT_EQ(usb_class_any_started(), 0);
    EXPECT_EQ(g_usb_calls, (std::vector<int>{8, 9})) << "class started, class terminated";
    // Other events reach the classes at once, with the stack's argument.
    ASSERT_EQ(usb_stack_event(7, 0x1234), 0);
    // Checked with no delay after the post: this event is delivered before usb_stack_event()
    // returns, while a configuration change waits for the manager task.
    ASSERT_EQ(g_drv[0].slot_args[7].size(), 1u);
    EXPECT_EQ(g_drv[0].slot_args[7][0], 0x1234);
    EXPECT_EQ(usb_stack_event(4, 0), 0);
    dly_tsk(2);
    ASSERT_EQ(g_drv[0].slot_args[4].size(), 1u) << "cable attached: slot 4 with 0";
  });
}

TEST(UsbClassManager, SetInterfaceStartsByInterfaceAndStopsTheOthers) {
  manager_run([] {
    const usb_class_info_t a = info<0>(1, 0, 0);
    const usb_class_info_t b = info<1>(1, 5, 1);  // its alternate setting is not compared
    ASSERT_EQ(usb_class_register_info(&a), 0);
    ASSERT_EQ(usb_class_register_info(&b), 0);
    ASSERT_EQ(usb_class_mng_open(), 0);
    // Both classes belong to configuration 1, but only the one on interface 0 with alternate
    // setting 0 starts.
    set_config(1);
    EXPECT_EQ(g_drv[0].starts, 1);
    EXPECT_EQ(g_drv[1].starts, 0) << "interface 1 waits for its SET_INTERFACE";
    // Interface 1, setting 1, while the class was registered with setting 5: it starts all the
    // same, and the class on interface 0 is terminated.
    set_interface(1, 1);
    EXPECT_EQ(g_drv[0].stops, 1);
    EXPECT_EQ(g_drv[1].starts, 1);
    EXPECT_EQ(usb_class_state(0), 0);
    EXPECT_EQ(usb_class_state(1), USB_CLASS_STARTED);
  });
}

TEST(UsbClassManager, BusStateZeroStopsOnlyClassesThatAskForIt) {
  manager_run([] {
    // The last argument is the flag word. The two classes differ in nothing else but their
    // drivers, so both start and the flag alone decides which one bus state 0 stops.
    const usb_class_info_t a = info<0>(1, 0, 0, 1);
    const usb_class_info_t c = info<1>(1, 0, 0, 0);
    ASSERT_EQ(usb_class_register_info(&a), 0);
    ASSERT_EQ(usb_class_register_info(&c), 0);
    listen<0>();
    listen<1>();
    ASSERT_EQ(usb_class_mng_open(), 0);
    set_config(1);
    bus_state(0);
    EXPECT_EQ(g_drv[0].stops, 1);
    EXPECT_EQ(g_drv[1].stops, 0);
    bus_state(4);
    // Bus states go to slot 3 of both classes, including the one already terminated, in the order
    // they were raised.
    EXPECT_EQ(g_drv[1].slot_args[3], (std::vector<VP_INT>{0, 4}));
    EXPECT_EQ(g_drv[0].slot_args[3], (std::vector<VP_INT>{0, 4}));
  });
  EXPECT_EQ(g_drv[1].stops, 1) << "the close stops what still runs";
}

TEST(UsbClassManager, AFailedStartStillCountsAsStartedAndIsTerminated) {
  manager_run([] {
    g_drv[0].start_result = -5;
    const usb_class_info_t a = info<0>(1, 0, 0);
    ASSERT_EQ(usb_class_register_info(&a), 0);
    ASSERT_EQ(usb_class_mng_open(), 0);
    set_config(1);
    // The negative result is logged but the state is still started. That keeps the repeated
    // configuration below from trying again, and makes the close terminate the class.
    EXPECT_EQ(usb_class_state(0), USB_CLASS_STARTED);
    EXPECT_TRUE(g_usb_calls.empty()) << "no class-started callback for a failed start";
    EXPECT_EQ(count(log_text(), "[usb] class driver start failed: -5"), 1);
    set_config(1);
    EXPECT_EQ(g_drv[0].starts, 1);
  });
  EXPECT_EQ(g_drv[0].stops, 1);
  // Slot 9 comes from the close even though slot 8 was not called.
  EXPECT_EQ(g_usb_calls, std::vector<int>{9});
}

TEST(UsbClassManager, AFullEventRingRefusesThePostAndKeepsWhatItHolds) {
  // The body outranks the manager task, which cannot take a code meanwhile.
  manager_run(
      [] {
        const usb_class_info_t a = info<0>(1, 0, 0);
        ASSERT_EQ(usb_class_register_info(&a), 0);
        listen<0>();
        ASSERT_EQ(usb_class_mng_open(), 0);
        // The ring accepts one code fewer than its size before it is full. No delay may stand in
        // this loop, or the manager task would empty the ring.
        for (int i = 0; i < USB_CLASS_EVENT_RING - 1; ++i) ASSERT_EQ(usb_stack_event(3, 4), 0);
        EXPECT_EQ(usb_class_refused_posts(), 0);
        usb_setup_t s{0x00, 9, 1, 0, 0};
        // The post still answers 0 to the stack; the refusal shows only in the counter and in the
        // log.
        ASSERT_EQ(usb_stack_event(10, reinterpret_cast<VP_INT>(&s)), 0);
        EXPECT_EQ(usb_class_refused_posts(), 1);
        EXPECT_EQ(count(log_text(), "[USB_CLASS] event ring full"), 1);
        // A close with the ring still full waits for room and is not lost.
        ASSERT_EQ(usb_class_mng_close(), 0);
        EXPECT_EQ(usb_class_mng_task(), 0);
        EXPECT_EQ(g_drv[0].slot_args[3].size(), static_cast<std::size_t>(USB_CLASS_EVENT_RING - 1))
            << "every code held is served";
        // The refused code was the SET_CONFIGURATION, so the class did not start although the
        // codes before it were all served.
        EXPECT_EQ(g_drv[0].starts, 0);
        ASSERT_EQ(usb_class_mng_open(), 0);
        set_config(1);
        EXPECT_EQ(g_drv[0].starts, 1) << "the ring takes codes again";
      },
      20);
}

// ------------------------------------------------------------ descriptors

std::vector<std::uint8_t> bytes(const std::uint8_t* d, std::size_t n) { return {d, d + n}; }

TEST(UsbDescriptorSet, SortingNeedsEveryPlaceAndServesThePairBySpeed) {
  run([] {
    // The array holds the device at 0, the high-speed and full-speed configurations at 1 and 2,
    // four strings at 3 to 6 and the qualifier at 7. The reordered lists below rely on these
    // places.
    std::uint8_t** set = usb_msc_descriptor_set();
    ASSERT_EQ(usb_build_descriptors(1, set), 0);
    ASSERT_EQ(usb_desc_sort(set), 0);
    EXPECT_EQ(usb_desc_device(), set[USB_SET_DEVICE]);
    EXPECT_EQ(usb_desc_qualifier(), set[USB_SET_QUALIFIER]);
    std::uint16_t total = 0;
    // The second argument is the speed, 2 for high and 1 for full. The length pointer may be null.
    const std::uint8_t* hs = usb_desc_get_config(0, 2, &total);
    ASSERT_NE(hs, nullptr);
    // Configuration 9, interface 9 and two endpoints of 7 bytes make 32.
    EXPECT_EQ(total, 32);
    EXPECT_EQ(hs[1], 2);
    // The first endpoint starts at 9 + 9 = 18 and its packet size is at offset 4, hence 22. The
    // second starts at 25, hence 29.
    EXPECT_EQ(hs[22] | hs[23] << 8, 512) << "bulk IN at high speed";
    const std::uint8_t* fs = usb_desc_get_config(0, 1, nullptr);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs[29] | fs[30] << 8, 64) << "bulk OUT at full speed";
    // The other-speed form is the opposite half, typed 7.
    std::uint8_t* other = usb_desc_get_other_config(0, 2, &total);
    EXPECT_EQ(other, fs);
    // The same buffer is returned with its type byte rewritten, so fs changes as well. The
    // ordinary getter has to write 2 back, which the full-speed check below proves.
    EXPECT_EQ(other[1], 7);
    EXPECT_EQ(usb_desc_get_config(0, 2, nullptr)[1], 2);
    EXPECT_EQ(usb_desc_get_config(0, 1, nullptr)[1], 2) << "served again as a configuration";
    EXPECT_EQ(usb_desc_get_config(1, 2, nullptr), nullptr);
    EXPECT_EQ(usb_desc_get_config(0, 0, nullptr), nullptr);
    EXPECT_EQ(usb_desc_string(3), set[USB_SET_STRING0 + 3]);

    // Without a qualifier, without a full-speed configuration, or with the
    // configurations before the device descriptor: refused.
    std::uint8_t* no_qualifier[] = {set[0], set[1], set[2], set[3], set[4], set[5], set[6], nullptr};
    EXPECT_EQ(usb_desc_sort(no_qualifier), -1);
    // A refused list also drops the set sorted before it; the old descriptors are not served on.
    EXPECT_EQ(usb_desc_device(), nullptr);
    std::uint8_t* one_config[] = {set[0], set[1], set[3], set[4], set[5], set[6], set[7], nullptr};
    EXPECT_EQ(usb_desc_sort(one_config), -1);
    // Before the device descriptor a configuration is known only by its
    // value: value 2 there is not this device's configuration.
    std::array<std::uint8_t, 32> hs2{}, fs2{};
    std::memcpy(hs2.data(), set[1], 32);
    std::memcpy(fs2.data(), set[2], 32);
    // Byte 5 is the configuration value. It is changed in copies, because the later lists use the
    // original descriptors again.
    hs2[5] = fs2[5] = 2;
    std::uint8_t* device_late[] = {hs2.data(), fs2.data(), set[0], set[3], set[4], set[5], set[6], set[7], nullptr};
    EXPECT_EQ(usb_desc_sort(device_late), -1);
    std::uint8_t* value_one_early[] = {set[1], set[2], set[0], set[3], set[4], set[5], set[6], set[7], nullptr};
    EXPECT_EQ(usb_desc_sort(value_one_early), 0);
    // Repeats and a fifth string are skipped.
    std::uint8_t* repeats[] = {set[0], set[0], set[1], set[2], set[1], set[3], set[4], set[5],
                               set[6], set[6], set[7], set[7], nullptr};
    EXPECT_EQ(usb_desc_sort(repeats), 0);
    // The list repeats the high-speed configuration after the full-speed one; the full-speed place
    // must still hold set[2].
    EXPECT_EQ(usb_desc_get_config(0, 1, nullptr), set[2]);
    usb_desc_clear();
    EXPECT_EQ(usb_desc_device(), nullptr);
  });
}

TEST(UsbDescriptorSet, ExtraDescriptorsAndTheMicrosoftOsDescriptorAreBounded) {
  run([] {
    usb_extra_descriptors_clear();
    // Length and type, seven UTF-16 characters, the vendor code 0x20 and a padding byte: 2 + 14 +
    // 2 = 18, the one length accepted.
    const std::uint8_t os[18] = {18, 3, 'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0, 0x20, 0};
    const std::uint8_t feature[16] = {16, 0, 0, 0, 0, 1, 4, 0};
    EXPECT_EQ(usb_set_ms_os_descriptor(os, 17, feature, 16, nullptr, 0), -1);
    EXPECT_EQ(usb_ms_os_descriptor()->present, 0);
    printk_flush();
    EXPECT_NE(fwh::console().find("[ERROR]MicroSoft OS Descriptor Length must be : 0x12"), std::string::npos);
    ASSERT_EQ(usb_set_ms_os_descriptor(os, 18, feature, 16, nullptr, 0), 0);
    EXPECT_EQ(usb_ms_os_descriptor()->present, 1);
    // The pointer itself is kept, not a copy, so the feature data must live as long as it can be
    // requested.
    EXPECT_EQ(usb_ms_os_descriptor()->feature, feature);

    std::array<std::uint8_t, 64> big{};
    big[0] = 63;
    // Too long answers -2, and a full table answers -1.
    EXPECT_EQ(usb_add_descriptor(0x21, big.data(), 64), -2);
    ASSERT_EQ(usb_add_descriptor(0x21, big.data(), 63), 0) << "63 bytes is the largest";
    // Adds nine more to the one above, filling the ten places. The first byte still says 63 while
    // 9 is passed, so that byte is not held against the length argument.
    for (std::uint16_t id = 0x22; id < 0x22 + USB_EXTRA_DESC_MAX - 1; ++id)
      ASSERT_EQ(usb_add_descriptor(id, big.data(), 9), 0);
    EXPECT_EQ(usb_add_descriptor(0x40, big.data(), 9), -1) << "an eleventh";
    std::uint16_t len = 0;
    const std::uint8_t* d = usb_find_descriptor(0x21, &len);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(len, 63);
    EXPECT_EQ(d[0], 63);
    EXPECT_EQ(usb_find_descriptor(0x40, &len), nullptr);
    usb_extra_descriptors_clear();
    EXPECT_EQ(usb_find_descriptor(0x21, &len), nullptr);
    EXPECT_EQ(usb_ms_os_descriptor()->present, 0);
  });
}

// A string descriptor's text, read as the host reads it (UTF-16LE).
std::string utf16(const std::uint8_t* d) {
  // Text starts after the length and type bytes and ends at the length in d[0]. Keeping only the
  // low byte of each unit is enough for ASCII; a length below 4 gives an empty string.
  std::string s;
  for (int i = 2; i + 1 < d[0]; i += 2) s.push_back(static_cast<char>(d[i] | d[i + 1] << 8));
  return s;
}

TEST(UsbDeviceInfo, TheDefaultMassStorageRecordMakesItsDescriptors) {
  run([] {
    // Cleared first, so that the 1 expected at the end must come from building the descriptors.
    usb_set_self_powered(0);
    std::uint8_t** set = usb_msc_descriptor_set();
    ASSERT_EQ(usb_build_descriptors(1, set), 0);
    const std::uint8_t* dev = set[USB_SET_DEVICE];
    // Two-byte fields are low byte first. The last four bytes are the string numbers 1, 2 and 3
    // for manufacturer, product and serial, then the number of configurations.
    EXPECT_EQ(bytes(dev, 18), (std::vector<std::uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                                         USB_VENDOR_ID & 0xff, USB_VENDOR_ID >> 8, 0x00, 0x10, 0,
                                                         0, 1, 2, 3, 1}));
    EXPECT_EQ(bytes(set[USB_SET_STRING0], 4), (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
    // Two header bytes and two for each of seven characters: 2 + 14 = 16. The serial's 26 likewise
    // means twelve characters.
    EXPECT_EQ(set[USB_SET_STRING0 + 1][0], 16);
    EXPECT_EQ(utf16(set[USB_SET_STRING0 + 1]), "Veltora");
    EXPECT_EQ(set[USB_SET_STRING0 + 2][0], 16);
    EXPECT_EQ(utf16(set[USB_SET_STRING0 + 2]), "Storage");
    EXPECT_EQ(set[USB_SET_STRING0 + 3][0], 26);
    EXPECT_EQ(utf16(set[USB_SET_STRING0 + 3]), USB_DEFAULT_SERIAL);
    for (int k : {USB_SET_CONFIG_HS, USB_SET_CONFIG_FS}) {
      // Bit 7 is fixed at 1 by the USB standard and bit 6 means self powered. The next byte counts
      // in units of 2 mA, so 2 stands for 4 mA.
      EXPECT_EQ(set[k][7], 0xC0);
      EXPECT_EQ(set[k][8], 0x02);
      // One interface: mass storage, SCSI transparent, bulk-only.
      EXPECT_EQ(bytes(set[k] + 9, 9), (std::vector<std::uint8_t>{9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0}));
    }
    EXPECT_EQ(bytes(set[USB_SET_QUALIFIER], 10), (std::vector<std::uint8_t>{10, 6, 0, 2, 0, 0, 0, 64, 1, 0}));
    EXPECT_EQ(usb_get_self_powered(), 1);
    EXPECT_EQ(usb_build_descriptors(2, set), -1);
  });
}

TEST(UsbDeviceInfo, AReplacedRecordIsCopiedCutAndReleased) {
  run([] {
    // Copied by value, since the record is about to be overwritten. The string pointers in the
    // copy still lead to the default strings.
    const usb_dev_info_t defaults = *usb_class_device_info(1);
    EXPECT_EQ(usb_string_is_default(defaults.manufacturer), 1);
    EXPECT_EQ(usb_string_is_default(defaults.serial), 1);
    // Total free size of the heap pool. The lambda returns a value, so it has to use EXPECT;
    // ASSERT needs a function returning void.
    auto free_now = [] {
      T_RMPL m{};
      EXPECT_EQ(ref_mpl(HEAP_MPLID, &m), E_OK);
      return m.fmplsz;
    };
    const SIZE at_start = free_now();
    std::string long_name(200, 'M');
    // Zeroed, so the product string stays null; that gives string number 0 in the device
    // descriptor.
    usb_dev_info_t r{};
    r.vendor = 0x1111;
    r.product = 0x2222;
    r.release = 0x0100;
    r.langid = 0x0409;
    r.manufacturer = long_name.data();
    r.manufacturer_len = 200;
    char serial[] = "SN1";
    r.serial = serial;
    r.serial_len = 3;
    r.attributes = 0x00;  // bus powered
    r.max_power = 50;
    ASSERT_EQ(usb_class_set_device_info(1, &r), 0);
    const usb_dev_info_t* now = usb_class_device_info(1);
    EXPECT_NE(now->manufacturer, long_name.data()) << "the record keeps a copy";
    std::uint8_t** set = usb_msc_descriptor_set();
    ASSERT_EQ(usb_build_descriptors(1, set), 0);
    // The length is a single byte and each character takes two: 2 + 2 * 126 = 254 is the largest
    // that fits, so 200 characters are cut to 126.
    EXPECT_EQ(set[USB_SET_STRING0 + 1][0], 254);
    EXPECT_EQ(utf16(set[USB_SET_STRING0 + 1]), std::string(126, 'M'));
    EXPECT_EQ(std::strlen(now->manufacturer), 126u) << "the record's copy is cut too";
    EXPECT_EQ(set[USB_SET_DEVICE][15], 0) << "no product string";
    // The serial keeps number 3 even with no product string; the numbers do not close up.
    EXPECT_EQ(set[USB_SET_DEVICE][16], 3);
    EXPECT_EQ(utf16(set[USB_SET_STRING0 + 3]), "SN1");
    EXPECT_EQ(set[USB_SET_DEVICE][8] | set[USB_SET_DEVICE][9] << 8, 0x1111);
    EXPECT_EQ(set[USB_SET_DEVICE][10] | set[USB_SET_DEVICE][11] << 8, 0x2222);
    EXPECT_EQ(set[USB_SET_DEVICE][12] | set[USB_SET_DEVICE][13] << 8, 0x0100);
    // Attributes of 0x00 go out as 0x80, because the fixed bit is added.
    EXPECT_EQ(set[USB_SET_CONFIG_HS][7], 0x80);
    EXPECT_EQ(set[USB_SET_CONFIG_FS][8], 50);
    EXPECT_EQ(usb_get_self_powered(), 0);

    // The record's own strings handed back: copied before the old ones go.
    const usb_dev_info_t again = *now;
    ASSERT_EQ(usb_class_set_device_info(1, &again), 0);
    EXPECT_EQ(std::string(usb_class_device_info(1)->manufacturer), std::string(126, 'M'));
    EXPECT_EQ(std::string(usb_class_device_info(1)->serial), "SN1");
    // Each replacement releases the one before; the defaults stay usable.
    ASSERT_EQ(usb_class_set_device_info(1, &defaults), 0);
    // Measured with one set of copies of the defaults in the pool. Replacing it by an equal set
    // must leave the same free size, or the earlier copies were not released.
    const SIZE with_one = free_now();
    ASSERT_EQ(usb_class_set_device_info(1, &defaults), 0);
    EXPECT_EQ(free_now(), with_one);
    EXPECT_EQ(std::string(defaults.manufacturer), "Veltora");
    ASSERT_EQ(usb_build_descriptors(1, set), 0);
    EXPECT_EQ(utf16(set[USB_SET_STRING0 + 2]), "Storage");
    EXPECT_EQ(usb_class_set_device_info(4, &r), 4) << "other classes are left alone";
    // Back to the defaults' own strings: nothing of pool 1 is kept.
    usb_dev_info_t* rec = const_cast<usb_dev_info_t*>(usb_class_device_info(1));
    // Released by hand while the record still holds the pointers; after the reset it holds the
    // default strings, and the copies could no longer be reached through it.
    usb_string_release(rec->manufacturer);
    usb_string_release(rec->product_str);
    usb_string_release(rec->serial);
    usb_dev_info_reset();
    EXPECT_EQ(free_now(), at_start);
  });
}

}  // namespace
