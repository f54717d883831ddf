// The debug shell's "apps" command. Numbers are read in decimal, "0x"
// hexadecimal or leading-0 octal. Every sub-command checks that its
// arguments are there: a missing one prints the usage and gives -1.
#include "app/apps_cmd.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "app/keys.h"
#include "dsp/iavobj.h"
#include "dsp/vout.h"
#include "mw/monitor.h"
#include "mw/registry.h"
#include "sys/hmi.h"
#include "sys/keys.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

constexpr UW kVdspCheck = 0xb1008015u;

W number(const char* s) { return static_cast<W>(std::strtoul(s, nullptr, 0)); }

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

struct Usage {
  const char* sub;
  INT args;  // after the sub-command
  const char* text;
};
constexpr Usage kUsage[] = {
    {"sleep", 1, "usage: apps sleep MS"},
    {"key", 2, "usage: apps key KEY EVENT"},
    {"hmi", 1, "usage: apps hmi CODE"},
    {"batch", 1, "usage: apps batch FILE"},
    {"nvd", 2, "usage: apps nvd rd|wr|run OBJ ADDR [VALUE] | apps nvd reload OBJ"},
    {"vdspmon", 1, "usage: apps vdspmon on|off"},
    {"csc", 3, "usage: apps csc CH FROM TO"},
    {"ptk_lv", 1, "usage: apps ptk_lv 0-4"},
};

void pool_line(const char* name, ID id, const char* failed) {
  T_RMPL r{};
  if (ref_mpl(id, &r) != E_OK) {
    printk("%s", failed);
    return;
  }
  printk("%s: total_remain = %d bytes, max_free_block = %d bytes, fragment = %d bytes", name,
         static_cast<int>(r.fmplsz), static_cast<int>(r.fblksz), static_cast<int>(r.fmplsz - r.fblksz));
}

void vdspmon(bool on) {
  const VP_INT id = amp_mon_ids.vdsp;
  mw_monitor_cmd(MW_MON_STOP, id, 0);
  mw_mon_param_t p{kVdspCheck, on ? 1 : 0};
  mw_monitor_cmd(MW_MON_SET_PARAM, id, reinterpret_cast<VP_INT>(&p));
  if (on) mw_monitor_cmd(MW_MON_START, id, 0);
}

// "FILE" as the UTF-16 path the file API takes.
std::array<char16_t, 128> wide(const char* s) {
  std::array<char16_t, 128> w{};
  for (std::size_t i = 0; i + 1 < w.size() && s[i] != 0; ++i) w[i] = static_cast<unsigned char>(s[i]);
  return w;
}

}  // namespace

INT apps_cmd(const apps_shell_env_t* env, INT argc, char** argv) {
  (void)env;
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return 0;
  const char* sub = argv[1];
  for (const Usage& u : kUsage) {
    if (is(sub, u.sub) && argc < 2 + u.args) {
      printk("%s", u.text);
      return -1;
    }
  }
  if (is(sub, "sleep")) {
    dly_tsk(static_cast<RELTIM>(number(argv[2])));
  } else if (is(sub, "key")) {
    button_send_event(static_cast<int>(number(argv[2])), static_cast<int>(number(argv[3])));
  } else if (is(sub, "hmi")) {
    hmi_send_msg(static_cast<UW>(number(argv[2])));
  } else if (is(sub, "batch")) {
    const auto path = wide(argv[2]);
    return app_batch_run_file(path.data(), "t apps didn't support nest loop");
  } else if (is(sub, "nvd")) {
    // Without the NVD debug service only the object name is checked.
    const char* obj = is(argv[2], "reload") ? argv[3] : (argc >= 5 ? argv[3] : "");
    if (!is(obj, "pref") && !is(obj, "lens") && !is(obj, "sensor") && !is(obj, "aaa")) return -1;
  } else if (is(sub, "mempool")) {
    printk("---===== MEMORY POOL STATISTICS =====---");
    pool_line("HEAP", HEAP_MPLID, "ref_mpl(HEAP) failed");
    pool_line("NON-HEAP", NONHEAP_MPLID, "ref_mpl(NON_HEAP) failed");
    printk("IAV: max_free_block = %d bytes", static_cast<int>(iav_mpl_ref()));
  } else if (is(sub, "vdspmon")) {
    if (is(argv[2], "on")) vdspmon(true);
    else if (is(argv[2], "off")) vdspmon(false);
  } else if (is(sub, "csc")) {
    const W ch = number(argv[2]), from = number(argv[3]), to = number(argv[4]);
    printk("======> csc ch:%d f_cs:%d t_cs:%d", static_cast<int>(ch), static_cast<int>(from), static_cast<int>(to));
    vout_load_csc_preset(static_cast<int>(ch), 0, static_cast<int>(from), static_cast<int>(to));
  } else if (is(sub, "ptk_lv")) {
    const W level = number(argv[2]);
    if (level < 0 || level > 4) printk(" Don't have this level!");
    else printk_set_level(static_cast<int>(level));
  }
  return 0;
}
