// Test support of the DSP interface tests: a bare firmware run with pools,
// interrupts and the log, a software interrupt on the interrupt controller
// whose handler stands in for the VDSP interrupt, and the DSP's view of the
// command area.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fw_harness.h"

namespace dsptest {

constexpr int kLine = 3;  // the VDSP interrupt line

// A run with pools, interrupts, tick, log and message queues; the transport is created over
// a 4096-byte command area from the heap before the body runs.
fwh::Run run(const std::function<void()>& body, sim::Time until = 120 * sim::kSec);

// What the handler does at each interrupt, in order: count, deliver,
// enable and flush. The DSP then reads the area.
struct Frame {
  std::uint32_t sequence;
  std::vector<std::vector<std::uint8_t>> records;  // 128 bytes each
};
std::vector<Frame>& frames();
// Raises the software interrupt and returns once its handler ran.
void interrupt();
// The handler also runs this first (e.g. to disable or to hold a switch).
void set_pre_handler(std::function<void()> fn);
// The area the transport delivers into.
std::uint8_t* area();
// Record of n bytes: word 0 the code, word k the value code + k.
std::vector<std::uint8_t> record(std::uint32_t code, std::uint32_t size = 8);
std::uint32_t word(const std::vector<std::uint8_t>& r, int index);
// The little-endian word at a DRAM address; writing one.
std::uint32_t dram_word(std::uint32_t addr);
void set_dram_word(std::uint32_t addr, std::uint32_t v);
// A message taken from a kernel message queue.
struct Msg {
  std::uint32_t code, p1, p2;
};
// Every message waiting in queue q, in order.
std::vector<Msg> drain(int q);
// Log text so far (drains the print daemon first).
std::string log();

// Starts VOUT channel 0 with the channel driver's own calls: reset, a frame
// of `pixels` x `lines` at the model's pixel clock `hz`, frame interrupts on
// (1080p30 by default). Answers the reset's result.
int start_vout0(std::uint32_t pixels = 2200, std::uint32_t lines = 1125, std::uint64_t hz = 74250000);
// The stand-in microcode images tools/ucode_image writes (made once).
struct UcodeImages {
  std::vector<std::uint8_t> code, memd, def, part;
};
const UcodeImages& ucode_images();
// A fresh card image in the test's temporary directory holding the
// stand-in microcode in u_code_release; empty on failure.
std::string test_card(const std::string& name);

// A bare run with pools, interrupts, tick, log and boot options only.
fwh::Run run_plain(const std::function<void()>& body, sim::Time until = 120 * sim::kSec);

// A run with the microcode loaded from the DSP partition, the result
// reader's interrupt and (unless told otherwise) the DSP base address set
// as main_task sets it.
fwh::Run boot_run(const std::function<void()>& body, bool set_base = true);

// The mode API's encoder set-up on the model, by default at 320 x 240 (M,
// N 15, IDR every GOP, 1 Mbit/s, a 1 MB bits buffer; buffers: the CAVLC
// path's buffer record or null); the object id. A frames queue gets a
// threshold of 30.
struct EncodeSize {
  std::uint16_t w = 320, h = 240;
  std::uint32_t bitrate = 1000000, bits = 0x100000;
};
int small_encode(int frames_queue, std::uint16_t frame_rate = 30, std::uint8_t M = 3,
                 const std::uint32_t* buffers = nullptr, const EncodeSize& size = {});

}  // namespace dsptest
