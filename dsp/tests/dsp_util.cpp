/*
 * Runs test bodies inside the simulated firmware and plays the receiving side of the command
 * transport. run() places a command area on the firmware heap and hooks handler() to a software
 * interrupt; interrupt() fires it, and the handler drives the transport and copies the area into a
 * Frame that frames() returns. boot_run() instead resets the DSP state and lets the loader read an
 * in-memory flash partition before the body starts. Globals link handler and test, so interrupt()
 * belongs inside a run() body, while frames() stays readable until the next run clears it.
 */
#include "dsp_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "dsp/mode_api.h"
#include "dsp/transport.h"
#include "dsp/ucld.h"
#include "dsp/vout_dsp.h"
#include "record_util.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "sys/irq.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "dsp/vout.h"
#include "soc/soc.h"
#include "test_support/card_image.h"

namespace dsptest {

namespace {

constexpr std::uint32_t kVic = 0x60003000u;
std::vector<Frame> g_frames;
std::function<void()> g_pre;
std::uint8_t* g_area = nullptr;
int g_handled = 0;

void handler(void*) {
  // Lowers the request interrupt() raised at offset 0x18, the same bit 1 << 3 = 8, before the
  // other work, so that the line is not still asserted when the handler returns.
  writel(kVic + 0x1c, 1u << kLine);
  if (g_pre) g_pre();
  iav_vdsp_isr_count_inc();
  dsp_cmd_deliver(0);
  dsp_cmd_enable(0);
  dsp_cmd_tmp_flush();
  Frame f;
  std::memcpy(&f.sequence, g_area, 4);
  std::uint32_t n = 0;
  std::memcpy(&n, g_area + 4, 4);
  // Records start at byte 8, after the sequence and count words, so record 1 begins at 8 +
  // DSP_CMD_SLOT. DSP_CMD_AREA_MAX bounds the loop in case the count word holds garbage.
  for (std::uint32_t i = 0; i < n && i < DSP_CMD_AREA_MAX; ++i)
    f.records.emplace_back(g_area + 8 + i * DSP_CMD_SLOT, g_area + 8 + (i + 1) * DSP_CMD_SLOT);
  g_frames.push_back(std::move(f));
  // Counted last: interrupt() returns on this change, and by then the frame is already in
  // g_frames.
  ++g_handled;
}

}  // namespace

fwh::Run run(const std::function<void()>& body, sim::Time until) {
  g_frames.clear();
  g_pre = nullptr;
  fwh::Options opt;
  opt.until = until;
  return fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kBootopt | fwh::kMqueue, [&] {
    void* aligned = nullptr;
    void* raw = nullptr;
    ASSERT_EQ(get_align_buf(&aligned, &raw, DSP_CMD_AREA_SIZE, 32, 1), 0);
    g_area = static_cast<std::uint8_t*>(aligned);
    std::memset(g_area, 0, DSP_CMD_AREA_SIZE);
    dsp_cmd_transport_reset();
    dsp_cmd_buf_init(g_area);
    irq_request(kLine, IRQF_SHARED, handler, nullptr);
    irq_enable(kLine, handler);
    body();
  }, opt);
}

std::vector<Frame>& frames() { return g_frames; }

void interrupt() {
  // Sampled before the request, since the handler may run as soon as the register is written;
  // sampling afterwards could wait for an interrupt that has already been served.
  int before = g_handled;
  writel(kVic + 0x18, 1u << kLine);
  while (g_handled == before) dly_tsk(0);
}

void set_pre_handler(std::function<void()> fn) { g_pre = std::move(fn); }
std::uint8_t* area() { return g_area; }

// Pass a multiple of four as size, as whole words are copied: record(0x10, 12) holds 0x10, 0x11,
// 0x12.
std::vector<std::uint8_t> record(std::uint32_t code, std::uint32_t size) {
  std::vector<std::uint8_t> r(size, 0);
  for (std::uint32_t k = 0; k * 4 < size; ++k) {
    std::uint32_t v = k == 0 ? code : code + k;
    std::memcpy(r.data() + 4 * k, &v, 4);
  }
  return r;
}

std::uint32_t word(const std::vector<std::uint8_t>& r, int index) {
  std::uint32_t v = 0;
  std::memcpy(&v, r.data() + 4 * index, 4);
  return v;
}

int start_vout0(std::uint32_t pixels, std::uint32_t lines, std::uint64_t hz) {
  soc::current().vout().set_clock_hz(hz);
  vout_hw_init();
  int r = vout_hw_reset(0);
  vout_set_frame_size(0, pixels, lines, lines);
  // The region's ends are inclusive, hence the minus one: 2200 x 1125 covers 0 to 2199 and 0 to
  // 1124.
  vout_set_active_region(0, 0, static_cast<std::uint16_t>(pixels - 1), 0, static_cast<std::uint16_t>(lines - 1));
  vout_set_ctrl(0, (1u << 24) | (1u << 25));
  return r;
}

fwh::Run run_plain(const std::function<void()>& body, sim::Time until) {
  fwh::Options opt;
  opt.until = until;
  return fwh::run_bare(fwh::kPools | fwh::kIrq | fwh::kTick | fwh::kLog | fwh::kBootopt, [&] {
    printk("test body");  // the first line from a task starts the print daemon, as the boot does
    body();
  }, opt);
}

namespace {

// The DSP partition of the flash, holding the stand-in microcode.
constexpr std::uint32_t kPartStart = 0x00300000;
const std::vector<std::uint8_t>* g_part = nullptr;

int part_check(int) { return 0; }
std::uint32_t part_start(int) { return kPartStart; }
// Reads clip at the partition's end: with 0x100 bytes stored, 0x200 asked at kPartStart + 0xf0
// gives 0x10. An address exactly at the end gives 0, one beyond or below gives -1.
int part_read(void* buf, std::uint32_t addr, std::uint32_t len) {
  if (addr < kPartStart || addr - kPartStart > g_part->size()) return -1;
  std::size_t n = std::min<std::size_t>(len, g_part->size() - (addr - kPartStart));
  std::memcpy(buf, g_part->data() + (addr - kPartStart), n);
  return static_cast<int>(n);
}
int part_scan(int) { return 0; }
const ucld_flash_t kFlash{part_check, part_start, part_read, part_scan};

}  // namespace

fwh::Run boot_run(const std::function<void()>& body, bool set_base) {
  // Set before the loader can call part_read, which dereferences g_part unchecked; the images are
  // static and outlive the run.
  g_part = &ucode_images().part;
  return run_plain([&] {
    dsp_core_reset();
    dsp_cmd_transport_reset();
    dsp_cmd_state_reset();
    vout_dsp_power_on();
    ucld_reset();
    ucld_set_flash(&kFlash);
    ASSERT_EQ(ucld_init(), 0);
    if (set_base) ASSERT_EQ(iav_init(0xc3500000u, 0x4b00000u, 0x1000000u), 0);
    else ASSERT_EQ(iav_result_irq_init(), 0);
    body();
    ucld_set_flash(nullptr);
  });
}

int small_encode(int frames_queue, std::uint16_t frame_rate, std::uint8_t M, const std::uint32_t* buffers,
                 const EncodeSize& size) {
  dsp_video_preproc_param_t pre{};
  pre.frame_rate = frame_rate;
  pre.vidcap_w = pre.main_w = pre.encode_w = size.w;
  pre.vidcap_h = pre.main_h = pre.encode_h = size.h;
  set_video_preproc(&pre);
  int obj = iavobj_create(size.bits, 0x4000);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; after a failure the
  // set-up goes on and the id is still returned.
  EXPECT_GT(obj, 0);
  dsp_h264_enc_setup_param_t setup{};
  setup.M = M;
  setup.N = 15;
  setup.idr_interval = 1;
  setup.average_bitrate = size.bitrate;
  setup.obj = static_cast<std::uint32_t>(obj);
  setup.buffers = buffers;
  EXPECT_EQ(setup_h264_encode(&setup, 1), 0);
  if (frames_queue > 0) {
    EXPECT_EQ(iavobj_set_frame_thres(frames_queue, obj, 30), 0);
  }
  dly_tsk(100);
  return obj;
}

const UcodeImages& ucode_images() {
  static UcodeImages im = [] {
    std::string dir = tsup::temp_path("ucode");
    int st = 0;
    tsup::run("rm -rf " + dir + " && mkdir -p " + dir + " && " + UCODE_IMAGE_BIN + " --out " + dir, &st);
    EXPECT_EQ(st, 0);
    return UcodeImages{tsup::read_file(dir + "/code.bin"), tsup::read_file(dir + "/memd.bin"),
                       tsup::read_file(dir + "/default_binary.1Gbit.bin"), tsup::read_file(dir + "/dsp_part.bin")};
  }();
  return im;
}

std::uint32_t dram_word(std::uint32_t addr) {
  // Built byte by byte, so the result does not depend on the host's byte order or the address's
  // alignment.
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void set_dram_word(std::uint32_t addr, std::uint32_t v) {
  auto* p = static_cast<std::uint8_t*>(dram_span(addr, 4));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Taking a message removes it, so a second call returns just what arrived in between; the first
// nonzero answer ends the loop.
std::vector<Msg> drain(int q) {
  std::vector<Msg> out;
  VP_INT a, b, c;
  while (prcv_mqueue(q, &a, &b, &c) == 0)
    out.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)});
  return out;
}

std::string log() {
  fwh::drain_log();
  return fwh::console();
}

std::string test_card(const std::string& name) {
  tsup::require_tool("mcopy");
  tsup::require_tool("mkfs.fat");
  const dsptest::UcodeImages& im = dsptest::ucode_images();
  std::string dir = tsup::temp_path(name + ".d");
  tsup::run("rm -rf " + dir + " && mkdir -p " + dir);
  tsup::write_file(dir + "/code.bin", im.code);
  tsup::write_file(dir + "/memd.bin", im.memd);
  tsup::write_file(dir + "/default_binary.1Gbit.bin", im.def);
  std::string img = dsprec::ucode_card(tsup::temp_path(name), dir);
  tsup::run("rm -rf " + dir);
  return img;
}

}  // namespace dsptest
