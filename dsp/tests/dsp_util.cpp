#include "dsp_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dsp/transport.h"
#include "record_util.h"
#include "soc/bus.h"
#include "sys/irq.h"
#include "sys/memmap.h"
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
  for (std::uint32_t i = 0; i < n && i < DSP_CMD_AREA_MAX; ++i)
    f.records.emplace_back(g_area + 8 + i * DSP_CMD_SLOT, g_area + 8 + (i + 1) * DSP_CMD_SLOT);
  g_frames.push_back(std::move(f));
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
  int before = g_handled;
  writel(kVic + 0x18, 1u << kLine);
  while (g_handled == before) dly_tsk(0);
}

void set_pre_handler(std::function<void()> fn) { g_pre = std::move(fn); }
std::uint8_t* area() { return g_area; }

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
