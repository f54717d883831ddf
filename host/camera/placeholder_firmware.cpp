// Stand-in for the main firmware until the start-up code exists: starts the
// kit's system layer and the 1 ms tick the way the firmware will, and runs a
// main_task that announces itself.
#include "kernel/kit.h"
#include "kernel/syslayer.h"
#include "soc/bus.h"
#include "soc/soc.h"

namespace {

constexpr std::uint32_t kVic = 0x60003000;
constexpr std::uint32_t kTimers = 0x7000b000;
constexpr INHNO kTickLine = 12;

void tick_isr() {
  writel(kVic + 0x38, 1u << kTickLine);  // clear the latch
  isig_tim();
}

void init_task(VP_INT) {
  prk_msgport_init();
  for (UINT i = 0; i < PRK_NUM_SERVERS; ++i) prk_start_server(prk_create_server(i, 5, 1536));
  T_DINH d{TA_HLNG, tick_isr};
  def_inh(kTickLine, &d);
  std::uint32_t per_ms = static_cast<std::uint32_t>(soc::current().apb_hz() / 1000);
  writel(kTimers + 0x30, 0);
  writel(kTimers + 0x00, per_ms);
  writel(kTimers + 0x04, per_ms);
  writel(kTimers + 0x30, 5);
  writel(kVic + 0x2c, readl(kVic + 0x2c) | (1u << kTickLine));  // rising edge
  writel(kVic + 0x10, 1u << kTickLine);
  prk_dev_init();
  int in = prk_open("/dev/vtty", "r+");
  int out = prk_open("/dev/vtty", "w+");
  int err = prk_open("/dev/vtty", "w+");
  prk_set_stdio(in, out, err);
  prk_crt_init();
}

void main_task(VP_INT) {
  T_RTSK r;
  while (ref_tsk(1, &r) == E_OK && r.tskstat != TTS_DMT) dly_tsk(50);
  prk_printf("lumora: kernel kit running (placeholder main_task)\r\n");
}

const KIT_STATIC_TASK kTasks[] = {
    {1, TA_ACT, 0, init_task, 32, 512},
    {2, TA_ACT, 0, main_task, 32, 8192},
};
const KIT_CONFIG kConfig = {nullptr, 0, kTasks, 2};

}  // namespace

void reset_entry(std::uint32_t /*machine*/, std::uint32_t /*tags*/) { kit_start(&kConfig); }
