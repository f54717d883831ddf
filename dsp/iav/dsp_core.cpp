// DSP core: the DRAM layout, the init data and the boot.
#include <cstring>

#include "dsp/cmd.h"
#include "dsp/core.h"
#include "dsp/iav.h"
#include "dsp/mode_api.h"
#include "dsp/transport.h"
#include "dsp/ucld.h"
#include "dsp/vout_dsp.h"
#include "iav_dumps.h"
#include "iav_util.h"
#include "pending_neighbours.h"
#include "kernel/itron.h"
#include "soc/bus.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/irq.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/vin.h"

namespace {

// The mode numbers serve both as the operation mode word given to the DSP and as indexes into
// kModeNames.
constexpr int kEncode = 0;
constexpr int kDecode = 1;
constexpr const char* kModeNames[] = {"ENCODE_MODE", "DECODE_MODE", "RESET_MODE", "UNKNOWN_MODE"};
// Control register of the first core. Boot and dsp_resume write 0xf, the suspend calls and the
// halt write 0xf0, and dsp_resume_core writes 0.
constexpr std::uint32_t kCore0Ctrl = 0x70150000u;
constexpr std::uint32_t kCore1Ctrl = 0x70160000u;
constexpr std::uint32_t kChannelRegs = 0x70104000u;
constexpr std::uint32_t kVinCtrl2 = 0x60009008u;
// ORed into a physical address to reach the same memory past the cache.
constexpr std::uint32_t kUncached = 0xc0000000u;
constexpr std::uint32_t kCmdAreaSize = 0x1000u;
// Room for 0x800 / 0x80 = 16 messages.
constexpr std::uint32_t kResultQueueSize = 0x800u;
constexpr std::uint32_t kResultMsgSize = 0x80u;
constexpr std::uint32_t kVoutSetSize = 0x30u;
constexpr std::uint32_t kDefaultListSize = 0x1000u;
// Size of one plane of the default picture. Six lines of 0x780 bytes take 0x2d00, and the two
// planes lie exactly 0x3000 apart in the layout.
constexpr std::uint32_t kDefaultPicBytes = 0x3000u;
constexpr int kChipVersion = 1;
// The DSP answers within a few frames; a silent one is given up on.
constexpr int kBootWaitMs = 3000;
constexpr int kSwitchWaitMs = 5000;
// The flag bit dsp_change_mode waits for.
constexpr std::uint32_t kSwitchDone = 0x20u;
constexpr std::uint32_t kWakeChannel = 0x70104008u;
constexpr std::uint32_t kVinCtrl0 = 0x60009000u;
// The hang check's 17 ms polls for the timer mode end after about 2 s.
constexpr int kTimerPolls = 120;

// Survives suspend and mode changes; dsp_core_reset is what clears it.
struct CoreState {
  std::uint8_t saved_op_mode = 0;
  std::uint16_t result_msg_size = 0;
  std::int16_t mode_flag = 0;
  std::uint32_t default_cmd_mode = 0;
  std::uint32_t dram_dsp_base = 0;
  std::uint32_t default_list_created = 0;
  // Set at the start of the first boot attempt, so it says that a boot was tried; boot_result says
  // how it went.
  std::uint32_t booted = 0;
  std::uint32_t ucode_major = 0;
  std::uint32_t image_base = 0;
  std::uint8_t* vout_set = nullptr;
  // Not shared with the DSP: the buffers and how the boot ended.
  std::uint8_t* default_list = nullptr;
  int boot_result = 0;
};

CoreState g_core;
dsp_dram_layout_t g_layout{};
// The CPU's copy of the init data. Changes reach the DSP once write_init_data has put them into
// DRAM.
dsp_init_data_t g_init{};

using iav::phys;
std::uint32_t phys(const void* p) { return phys(dram_addr(p)); }
std::uint32_t uncached(std::uint32_t addr) { return addr | kUncached; }
const char* mode_name(std::uint32_t mode) { return mode < 4 ? kModeNames[mode] : "UNKNOWN_MODE"; }

using iav::now_ms;
using iav::get32;
using iav::put16;
using iav::put32;

// Aligned DRAM bytes that live as long as the firmware; null on failure.
std::uint8_t* take(std::uint32_t size, int cached, const char* what) {
  void* aligned = nullptr;
  // The raw pointer is dropped after the call, so a buffer from here cannot be given back.
  void* raw = nullptr;
  if (get_align_buf(&aligned, &raw, size, 32, cached) != 0 || aligned == nullptr) {
    printk("ERR: no memory for the DSP %s (0x%x bytes)", what, size);
    return nullptr;
  }
  auto* p = static_cast<std::uint8_t*>(aligned);
  std::memset(p, 0, size);
  return p;
}

void write_init_data() {
  // The order is the layout the DSP reads: entry i lands at offset 4 * i. operation_mode is entry
  // 7, at offset 0x1c, where dsp_change_mode reads it back.
  const std::uint32_t words[] = {g_init.default_binary_data_ptr, g_init.cmd_data_ptr, g_init.cmd_data_size,
                                 g_init.result_queue_ptr,        g_init.result_queue_size,
                                 g_init.vin_shadow_registers_ptr, g_init.vout_set_ptr, g_init.operation_mode,
                                 g_init.default_config_ptr,      g_init.default_config_size, g_init.DSP_buf_ptr,
                                 g_init.DSP_buf_size};
  static_assert(sizeof words == DSP_INIT_DATA_SIZE);
  auto* d = static_cast<std::uint8_t*>(dram_span(DSP_INIT_DATA_ADDR, DSP_INIT_DATA_SIZE));
  for (std::size_t i = 0; i < 12; ++i) put32(d + 4 * i, words[i]);
  // Pushes the words out of the cache into DRAM, where the DSP reads them.
  clean_d_cache_region(d, 0x80);
}

void set_vout_default(std::uint32_t y, std::uint32_t uv, std::uint16_t pitch, std::uint16_t lines) {
  // Needs the set-up block, so prepare() has to have taken it. The fields are filled before the
  // block is handed on, and the commit comes last.
  std::uint8_t* b = g_core.vout_set;
  put32(b + VOUT_DSP_DEFAULT_Y, y);
  put32(b + VOUT_DSP_DEFAULT_UV, uv);
  put16(b + VOUT_DSP_DEFAULT_PITCH, pitch);
  put16(b + VOUT_DSP_DEFAULT_HEIGHT, lines);
  vout_dsp_set_default_image(b, 0);
  vout_dsp_commit(0);
}

bool ensure_default_list() {
  // Boot and dsp_set_default_cmd_mode both come here, in either order, and share one list. The
  // flag is set after the allocation succeeds, so a failed attempt can be repeated.
  if (g_core.default_list_created) return true;
  g_core.default_list = take(kDefaultListSize, 0, "default command list");
  if (g_core.default_list == nullptr) return false;
  g_core.default_list_created = 1;
  g_init.default_config_ptr = phys(g_core.default_list);
  g_init.default_config_size = kDefaultListSize;
  return true;
}

// Fills the init data and the buffers it names; false when one is missing.
bool prepare(int mode) {
  // Runs before write_init_data, which publishes the addresses collected here. The first missing
  // buffer ends it, and buffers already taken stay taken.
  g_init.default_binary_data_ptr = phys(g_layout.default_binary);
  g_init.operation_mode = static_cast<std::uint32_t>(mode);
  std::uint8_t* area = take(kCmdAreaSize, 1, "command area");
  if (area == nullptr) return false;
  g_init.cmd_data_ptr = phys(area);
  g_init.cmd_data_size = kCmdAreaSize;
  dsp_cmd_buf_init(area);
  std::uint8_t* queue = take(kResultQueueSize, 0, "result queue");
  if (queue == nullptr) return false;
  g_init.result_queue_ptr = phys(queue);
  g_init.result_queue_size = kResultQueueSize;
  g_core.result_msg_size = kResultMsgSize;
  iav_set_dsp_buf_region(kResultMsgSize, kResultQueueSize, queue);
  g_core.vout_set = take(kVoutSetSize, 0, "VOUT set-up block");
  if (g_core.vout_set == nullptr) return false;
  g_init.vout_set_ptr = phys(g_core.vout_set);
  set_vout_default(phys(g_layout.default_y), phys(g_layout.default_uv), 0x780, 6);
  {
    // What the VOUT interrupt does, once: a reset pending from before the
    // boot moves on, deferred VOUT writes go out.
    iav::CpuLock lock;
    vout_isr_check_reset(0);
  }
  // Luma 0x10 and chroma 0x80 are black in video-range YCbCr.
  std::memset(dram_span(g_layout.default_y, kDefaultPicBytes), 0x10, kDefaultPicBytes);
  std::memset(dram_span(g_layout.default_uv, kDefaultPicBytes), 0x80, kDefaultPicBytes);
  if (!ensure_default_list()) return false;
  // The DSP takes the field polarity of the video input from the shadow area.
  put32(static_cast<std::uint8_t*>(dram_span(g_layout.vin_shadow, 4)), (readl(kVinCtrl2) >> 6) & 1u);
  g_init.vin_shadow_registers_ptr = phys(g_layout.vin_shadow);
  g_init.DSP_buf_ptr = phys(g_layout.dsp_buf);
  g_init.DSP_buf_size = g_layout.dsp_buf_size;
  return true;
}

// The system's DSP helper task works from the microcode's addresses.
void restart_helper_task() { jack_detect_init(g_layout.code, g_layout.memd, 0, g_layout.default_binary); }

// Both state queries use 0 for idle, but each applies to its own mode.
bool reached_idle(int mode) {
  return mode == kEncode ? iav_get_encode_state(0) == 0 : iav_get_decode_state() == 0;
}

}  // namespace

int dsp_set_base_addr(std::uint32_t dsp_buf, std::uint32_t size) {
  // Five addresses come from the microcode loader; the shadow area and the default picture are
  // placed at fixed offsets above the fifth. This has to run before dsp_boot.
  std::uint32_t ucode[5] = {};
  ucld_get_layout(ucode);
  g_layout.code = ucode[0];
  g_layout.memd = ucode[1];
  g_layout.spare[0] = ucode[2];
  g_layout.spare[1] = ucode[3];
  g_layout.default_binary = ucode[4];
  g_layout.vin_shadow = ucode[4] + 0x40000u;
  g_layout.dsp_buf = dsp_buf;
  // The last 2 MB are held back from the DSP's buffer, so size must be larger than that.
  g_layout.dsp_buf_size = size - 0x200000u;
  g_layout.default_y = ucode[4] + 0x40400u;
  g_layout.default_uv = ucode[4] + 0x43400u;
  g_core.image_base = dsp_buf - 0x50u;
  // The register below takes address bits 20 to 27 alone, so lower bits would be lost. On a
  // misaligned address the register value is left as it was.
  if ((g_layout.code & 0xfffffu) != 0 || (g_layout.memd & 0xfffffu) != 0) {
    printk("ERR: Base Address is not aligned to 1 MB");
    printk("Code_base_addr = 0x%X, memd_base_addr =0x%X", g_layout.code, g_layout.memd);
    return 0;
  }
  // Code goes to bits 16 to 23 and memd to bits 0 to 7: 0xc7e00000 and 0xc7f00000 give 0x007e007f.
  g_core.dram_dsp_base = ((g_layout.code & 0x0ff00000u) >> 4) | ((g_layout.memd & 0x0ff00000u) >> 20);
  printk("DRAM_DSP_BASE register setting is 0x%X", g_core.dram_dsp_base);
  return 0;
}

int dsp_wait_ucode(void) {
  int r = wait_load_ucode_done(1);
  // The version is read from the loaded image in DRAM, so it is printed after the load has
  // succeeded.
  if (r == 0) dsp_print_ucode_version(nullptr);
  return r;
}

int dsp_boot(int mode) {
  // One attempt is made: later calls get its result, a failure included, until dsp_core_reset
  // clears the record.
  if (g_core.booted) return g_core.boot_result;
  g_core.booted = 1;
  if (mode != kEncode && mode != kDecode) {
    printk("ERR: DSP cannot boot in %s", mode_name(static_cast<std::uint32_t>(mode)));
    return g_core.boot_result = -1;
  }
  // Without the layout there is nowhere to put the init data's buffers.
  if (g_layout.default_binary == 0) {
    printk("ERR: DSP memory layout is not set");
    return g_core.boot_result = -1;
  }
  T_CFLG cf{};
  cf.flgatr = TA_WMUL | TA_CLR;
  ER_ID flag = acre_flg(&cf);
  // 0 stands for no flag; dsp_change_mode tests for it before using the id.
  g_core.mode_flag = static_cast<std::int16_t>(flag > 0 ? flag : 0);
  printk(" **** BOOT START %d ****", static_cast<int>(now_ms()));
  dsp_wait_ucode();
  iav_set_dsp_op_mode(mode);
  if (g_core.dram_dsp_base == 0) printk("DRAM_DSP_BASE register setting is not ready");
  // The base register, the buffers and the init data must be in place before the cores are started
  // below, as the DSP works from them.
  writel(DRAM_DSP_BASE_REG, g_core.dram_dsp_base);
  if (!prepare(mode)) return g_core.boot_result = -1;
  write_init_data();
  printk_set_dsp_images(g_layout.code, g_layout.memd, g_layout.default_binary);
  writel(kCore0Ctrl, 0xf);
  writel(kCore1Ctrl, 0xf);
  restart_helper_task();
  // 1 ms polls until the DSP reports idle in the mode.
  int waited = 0;
  // The count goes by sleeps of 1 ms, so time spent outside them is not included in the limit.
  while (!reached_idle(mode)) {
    if (waited >= kBootWaitMs) {
      printk("ERR: DSP not idle in %s after %d ms", kModeNames[mode], kBootWaitMs);
      return g_core.boot_result = -1;
    }
    dly_tsk(1);
    ++waited;
  }
  if (mode == kEncode) {
    printk(" **** BOOT DONE in %s, time: %d ****", kModeNames[mode], static_cast<int>(now_ms()));
  } else {
    dsp_cmd_chip_select(kChipVersion);
  }
  printk("DSP boot done in %s", kModeNames[mode]);
  printk("*** Chip ID: %d ***", 0);
  return g_core.boot_result = 0;
}

int vout_set_default_image(const dsp_default_pic_t* pic, int use) {
  if (g_core.vout_set == nullptr) return -1;  // nothing to show it before the boot
  // The caller's addresses go to the block as they are, while the built-in picture's pass through
  // phys() first.
  if (use && pic != nullptr) set_vout_default(pic->y_addr, pic->uv_addr, pic->pitch, 0);
  else set_vout_default(phys(g_layout.default_y), phys(g_layout.default_uv), 0x780, 6);
  return 0;
}

int dsp_core_mode_flag(void) { return g_core.mode_flag; }
// This and dsp_boot_failed both answer 0 before the first attempt.
int dsp_is_booted(void) { return g_core.booted != 0 && g_core.boot_result == 0; }
int dsp_boot_failed(void) { return g_core.booted != 0 && g_core.boot_result != 0; }

int dsp_change_mode(int mode) {
  if (!g_core.booted) return 0;
  if (mode != kEncode && mode != kDecode) return -1;
  // The current mode is read back from the init data in DRAM, from the low byte of the operation
  // mode word.
  std::uint32_t cur = get32(static_cast<const std::uint8_t*>(dram_span(DSP_INIT_DATA_ADDR + 0x1c, 4))) & 0xffu;
  if (static_cast<std::uint32_t>(mode) == cur) {
    printk("DSP is in %s", kModeNames[mode]);
    return 0;
  }
  if (cur == static_cast<std::uint32_t>(kEncode)) {
    // A switch resets the DSP's operation, so it is refused while the encoder is at work; the
    // decoder has the same check below.
    if (iav_get_encode_state(0) != ENC_IDLE_STATE) {
      printk("ERR: DSP is not in ENC_IDLE_STATE");
      printk("ERR: change dsp mode");
      return -1;
    }
    // The encoder is sent to its timer mode first and given 17 ms before the reset.
    dsp_timer_mode_param_t t{0, 0};
    set_video_timer_mode(&t);
    dly_tsk(17);
  } else if (cur == static_cast<std::uint32_t>(kDecode)) {
    if (iav_get_decode_state() != DEC_IDLE_STATE) {
      printk("ERR: DSP is not in DEC_IDLE_STATE");
      printk("ERR: change dsp mode");
      return -1;
    }
  }
  g_init.operation_mode = static_cast<std::uint32_t>(mode);
  // The new mode has to be in DRAM before the reset command goes out.
  write_init_data();
  // clr_flg keeps the bits set in its argument, so the inverted mask clears just the done bit.
  // Cleared before the request, a bit left from an earlier switch cannot end this wait early.
  if (g_core.mode_flag > 0) clr_flg(g_core.mode_flag, ~kSwitchDone);
  iav_request_switch();
  dsp_cmd_reset_operation();
  if (mode == kEncode) restart_helper_task();
  FLGPTN got = 0;
  // Waits up to 5 s for the done bit; without a flag there is nothing to wait on, and the timeout
  // message is printed at once.
  if (g_core.mode_flag <= 0 || twai_flg(g_core.mode_flag, kSwitchDone, TWF_ORW, &got, kSwitchWaitMs) != E_OK)
    printk("DSP change mode timeout.");
  if (mode == kDecode) dsp_cmd_chip_select(kChipVersion);
  printk("DSP change mode done in %s", kModeNames[mode]);
  return 0;
}

namespace {

// 17 ms polls until the encoder reports the timer mode; false after the bound.
bool poll_timer_mode() {
  for (int i = 0; i < kTimerPolls; ++i) {
    if (iav_get_encode_op_mode() == TIMER_MODE) return true;
    dly_tsk(17);
  }
  // One last look, for a change that came during the final sleep.
  if (iav_get_encode_op_mode() == TIMER_MODE) return true;
  printk("ERR: DSP not in TIMER_MODE after %d ms", kTimerPolls * 17);
  return false;
}

}  // namespace

void dsp_check_hang(void) {
  // In the other modes the encoder part is skipped and just the video output and input sequence at
  // the end runs.
  if (iav_get_dsp_op_mode() == kEncode) {
    dsp_cmd_enable(0);
    int state = iav_get_encode_state(0);
    // A recording that is running or paused is stopped before the DSP is probed.
    if (state == ENC_BUSY_STATE || state == ENC_PAUSE_STATE) {
      dsp_h264_stop_param_t stop{0, 0, 0xff};
      stop_video_encode(&stop, 1);
    }
    iav_counters_t before{};
    iav_get_counters(&before);
    // The DSP counts as alive if its vdsp counter moves within these 100 ms.
    dly_tsk(100);
    iav_counters_t after{};
    iav_get_counters(&after);
    dsp_timer_mode_param_t t{0, 0};
    if (after.vdsp != before.vdsp) {
      printk("DSP NO HANG");
      if (iav_get_encode_op_mode() == TIMER_MODE) {
        printk("dsp is in the TIMER_MODE");
      } else {
        printk("force dsp to timer mode");
        set_video_timer_mode(&t);
        poll_timer_mode();
      }
    } else {
      printk("DSP HANG vdsp_count = %d, next_vdsp_count = %d", static_cast<int>(before.vdsp),
             static_cast<int>(after.vdsp));
      if (iav_get_encode_op_mode() == TIMER_MODE) {
        printk("DSP is in the TIMER MODE but dsp still hang");
      } else {
        printk("wake up dsp");
        // The wake-up is written on both sides of the timer mode request.
        writel(kWakeChannel, 0x101);
        set_video_timer_mode(&t);
        writel(kWakeChannel, 0x101);
        poll_timer_mode();
      }
    }
    // A last request if the polls above ended without the timer mode.
    if (iav_get_encode_op_mode() != TIMER_MODE) set_video_timer_mode(&t);
  }
  vout_reset_wait(0);
  dly_tsk(66);
  vin_resync();
  vout_restart_wait(0);
}

void dsp_suspend(void) {
  // The cores are stopped before the channels and buffers they use are reset.
  writel(kCore0Ctrl, 0xf0);
  writel(kCore1Ctrl, 0xf0);
  printk("suspend DSP");
  // Two passes: all 16 channels get 0x108 before the first is set back to 0.
  for (std::uint32_t i = 0; i < 16; ++i) writel(kChannelRegs + 4 * i, 0x108);
  for (std::uint32_t i = 0; i < 16; ++i) writel(kChannelRegs + 4 * i, 0);
  int mode = iav_get_dsp_op_mode();
  // Has to be read before the mode is overwritten with 3 at the end; dsp_resume restores it.
  g_core.saved_op_mode = static_cast<std::uint8_t>(mode);
  if (mode == kEncode) {
    vin_reset();
    std::uint32_t old = readl(kVinCtrl0);
    // Pulses bit 10 and then puts the register back to its earlier value.
    writel(kVinCtrl0, old | (1u << 10));
    writel(kVinCtrl0, old);
  }
  // The command area and result queue are set up afresh in their existing memory, here through the
  // uncached addresses. A pointer of 0 means that boot has not made the buffer yet.
  if (g_init.cmd_data_ptr != 0) dsp_cmd_buf_init(dram_ptr(uncached(g_init.cmd_data_ptr)));
  if (g_init.result_queue_ptr != 0)
    iav_set_dsp_buf_region(kResultMsgSize, kResultQueueSize, dram_ptr(uncached(g_init.result_queue_ptr)));
  iav_reset_counters();
  iav_set_dsp_op_mode(3);
}

// Counterpart of dsp_suspend, which must have saved the mode. The mode is restored before the
// cores run again.
void dsp_resume(void) {
  iav_set_dsp_op_mode(g_core.saved_op_mode);
  writel(kCore0Ctrl, 0xf);
  writel(kCore1Ctrl, 0xf);
}

// Stops the cores alone and leaves channels, buffers and the mode as they are, so its counterpart
// is dsp_resume_core and not dsp_resume.
void dsp_suspend_core(void) {
  writel(kCore0Ctrl, 0xf0);
  writel(kCore1Ctrl, 0xf0);
  printk("suspend DSP");
}

void dsp_resume_core(void) {
  writel(kCore0Ctrl, 0);
  writel(kCore1Ctrl, 0);
  printk("resume DSP");
}

int dsp_halt(void) {
  // Same core and channel steps as dsp_suspend, but no mode is saved and no buffer is set up
  // again, so dsp_resume does not undo this.
  writel(kCore0Ctrl, 0xf0);
  writel(kCore1Ctrl, 0xf0);
  for (std::uint32_t i = 0; i < 16; ++i) writel(kChannelRegs + 4 * i, 0x108);
  for (std::uint32_t i = 0; i < 16; ++i) writel(kChannelRegs + 4 * i, 0);
  writel(kCore1Ctrl + 4, 1);
  writel(kCore0Ctrl + 4, 1);
  for (int line : {2, 1, 3}) irq_clear_edge(line);
  return 0;
}

int dsp_print_ucode_version(dsp_ucode_ver_t* out) {
  // Falls back to a fixed address while the layout is not set. The version word is at 0x20 of the
  // image and the date word at 0x24.
  const auto* code = static_cast<const std::uint8_t*>(dram_span(g_layout.code != 0 ? g_layout.code : 0xc7e00000u, 0x28));
  std::uint32_t date = get32(code + 0x24);
  std::uint32_t ver = get32(code + 0x20);
  // The year is the upper half of the date word, then month and day take a byte each: 0x07da0b1e
  // reads 2010/11/30. A version word of 0x00030005 reads 3.5.
  dsp_ucode_ver_t v{static_cast<std::uint16_t>(date >> 16), static_cast<std::uint8_t>(date >> 8),
                    static_cast<std::uint8_t>(date), static_cast<std::uint16_t>(ver >> 16),
                    static_cast<std::uint16_t>(ver)};
  g_core.ucode_major = v.major;
  printk("===============================");
  printk("u_code version = %d/%d/%d %d.%d", v.year, v.month, v.day, v.major, v.minor);
  printk("===============================");
  if (out != nullptr) *out = v;
  return 0;
}

// Prints the CPU's copy, not the words in DRAM. Addresses are shown in their uncached form, while
// the init data holds them as physical ones.
void dsp_dump_init_data(void) {
  printk("Dsp init info: ");
  printk("default_binary_data_ptr = 0x%X", uncached(g_init.default_binary_data_ptr));
  printk("cmd_data_ptr \t\t= 0x%X", uncached(g_init.cmd_data_ptr));
  printk("cmd_data_size \t\t= 0x%X", g_init.cmd_data_size);
  printk("result_queue_ptr \t= 0x%X", uncached(g_init.result_queue_ptr));
  printk("result_queue_size \t= 0x%X", g_init.result_queue_size);
  printk("vin_shadow_registers_ptr = 0x%X", uncached(g_init.vin_shadow_registers_ptr));
  printk("vout_set_ptr \t\t= 0x%X", uncached(g_init.vout_set_ptr));
  printk("operation_mode \t\t= %s", mode_name(g_init.operation_mode));
  printk("default_config_ptr \t= 0x%X", uncached(g_init.default_config_ptr));
  printk("default_config_size \t= 0x%X", g_init.default_config_size);
  printk("DSP_buf_ptr \t\t= 0x%X", uncached(g_init.DSP_buf_ptr));
  printk("DSP_buf_size \t\t= 0x%X", g_init.DSP_buf_size);
}

void dsp_dump_default_cmds(void) {
  static constexpr const char* kRule = "---------------------------------------------";
  printk("%s", kRule);
  std::uint32_t n = 0;
  if (g_core.default_list != nullptr) {
    // The count is at offset 4 of the list and the commands start at offset 8, DSP_CMD_SLOT bytes
    // apart. The clamp bounds the loop whatever the count word holds.
    n = get32(g_core.default_list + 4);
    if (n > DSP_CMD_AREA_MAX) n = DSP_CMD_AREA_MAX;
  }
  printk("Total %d commands in default command queue.", static_cast<int>(n));
  for (std::uint32_t i = 0; i < n; ++i)
    printk("%2d. cmd_code = 0x%x", static_cast<int>(i + 1), get32(g_core.default_list + 8 + i * DSP_CMD_SLOT));
  printk("%s", kRule);
}

int dsp_set_default_cmd_mode(int on) {
  // The list is made on first use in either direction, so switching off can also create it; -1
  // means there was no memory.
  if (g_core.default_list_created) printk("default cmd buffer has created");
  else if (!ensure_default_list()) return -1;
  if (on) {
    printk("ON : dsp default configuration");
    g_core.default_cmd_mode = 1;
    // The mode is on and the list set up before the chip select command is issued.
    dsp_default_cmd_mode_set(1);
    dsp_default_cmd_init(g_core.default_list, 32);
    dsp_cmd_chip_select(kChipVersion);
  } else {
    g_core.default_cmd_mode = 0;
    dsp_default_cmd_mode_set(0);
    printk("OFF : dsp default configuration");
  }
  return 0;
}

// 0 until the list exists, otherwise its uncached address.
std::uint32_t dsp_get_default_cmd_list(void) {
  return g_core.default_list != nullptr ? uncached(phys(g_core.default_list)) : 0;
}
std::uint32_t dsp_get_ucode_major(void) { return g_core.ucode_major; }
std::uint32_t dsp_get_dram_dsp_base(void) { return g_core.dram_dsp_base; }
const dsp_dram_layout_t* dsp_get_dram_layout(void) { return &g_layout; }
const dsp_init_data_t* dsp_get_init_data(void) { return &g_init; }

void dsp_core_reset(void) {
  // Drops the buffer pointers without giving the memory back, and lets dsp_boot run again, which
  // then takes new buffers.
  g_core = {};
  g_layout = {};
  g_init = {};
  iav_result_reset();
}

// The "iav" command's dumps.
void dsp_print_init_data(void) { dsp_dump_init_data(); }
void dsp_print_version(void) { dsp_print_ucode_version(nullptr); }
void dsp_print_default_cmds(void) { dsp_dump_default_cmds(); }
