// The debug shell's "apps" command. Numbers are read in decimal, "0x"
// hexadecimal or leading-0 octal. Every sub-command checks that its
// arguments are there: a missing one prints the usage and gives -1.
#include "app/apps_cmd.h"

#include <array>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "app/keys.h"
#include "dsp/iavobj.h"
#include "dsp/vout.h"
#include "mw/monitor.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "storage/scardmgr.h"
#include "sys/hmi.h"
#include "sys/keys.h"
#include "sys/memmap.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace {

// Runs one sub-command in the caller's own task, so a sleep, a batch or a throughput run holds the
// shell until it is done. apps_cmd first holds the argument count against a table of minimums,
// then goes down a chain of name comparisons whose branches call the driver or service concerned.
// The longest branch turns a drive letter and a stream name into a set of stream operations and
// measures a medium with them. An unknown sub-command falls through the chain and gives 0.
constexpr UW kVdspCheck = 0xb1008015u;

// Text without digits reads as 0. A minus sign survives the cast, "-1" giving -1, which is what
// lets ptk_lv refuse it.
W number(const char* s) { return static_cast<W>(std::strtoul(s, nullptr, 0)); }

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Where a branch of apps_cmd reads argv unchecked, args must cover the highest index it reads: key
// reads argv[3] and needs 2.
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

constexpr const char* kThruputUsage =
    "Usage: %s [slot] [bs]\nWhere\n  bs is an option that means block size\n  areas is an option that means number "
    "of areas in all free space\n";
constexpr UW kThruputMs = 20000;
constexpr UW kDefaultBlock = 0x10000, kLargestBlock = 0x400000;

// The stream kind by its name, -1 for another name.
std::int32_t stream_kind(const char* k) {
  // Pointers to members rather than values: the ids are read from amp_ids at the time of the call,
  // while the table itself stays constant.
  struct Kind {
    const char* name;
    std::int32_t amp_ids_t::*id;
  };
  static constexpr Kind kKinds[] = {
      {"file", &amp_ids_t::stream_fio},       {"async", &amp_ids_t::stream_aio},
      {"buffer", &amp_ids_t::stream_bio},     {"mem", &amp_ids_t::stream_mio},
      {"custom", &amp_ids_t::stream_ext},     {"usbmjpeg", &amp_ids_t::stream_usbmjpeg},
      {"usbvideo", &amp_ids_t::stream_usbio},
  };
  for (const Kind& kind : kKinds)
    if (std::strcmp(k, kind.name) == 0) return amp_ids.*kind.id;
  return -1;
}

// Only differences of this are used. They are unsigned, so they stay right when the 32-bit count
// wraps between two readings.
UW now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<UW>(t.ltime);
}

// Mbit/s as the command prints it: bytes / 2^17 per second.
double mbit_per_s(std::uint64_t bytes, UW ms) {
  // 10485760 bytes in 2000 ms are 80 units of 131072 bytes in 2 s, so 40. No elapsed time gives 0
  // instead of a division by zero.
  return ms == 0 ? 0.0 : static_cast<double>(bytes) / 131072.0 / (ms / 1000.0);
}

// Writes blocks for 20 s (back to the start whenever the medium is full),
// then reads them back for 20 s, and deletes the file.
INT stream_thruput(char letter, const mw_stream_ops* ops, UW bs) {
  // Counts up with each call, so that runs since start-up use different file names.
  static UW number = 0;
  char name8[40];
  std::snprintf(name8, sizeof name8, "%c:\\throughput_%u.bin", letter, static_cast<unsigned>(number++));
  std::array<char16_t, 40> name{};
  for (std::size_t i = 0; i + 1 < name.size() && name8[i] != 0; ++i) name[i] = static_cast<unsigned char>(name8[i]);
  void* block = app_pool_get(bs);
  // Asked for only once the block is there, so a null h stands for either failure.
  STREAM_CONTEXT* h = block != nullptr ? mw_stream_ctx_get() : nullptr;
  if (h == nullptr) {
    app_pool_free(&block);
    printk("stream_thruput: no memory for a block of %u", static_cast<unsigned>(bs));
    return -1;
  }
  for (UW i = 0; i < bs; ++i) static_cast<UB*>(block)[i] = static_cast<UB>(i * 7u + 1u);
  INT result = 0;
  printk("--- file write size=%d ---", static_cast<int>(bs));
  if (ops->open(h, name.data(), u"w") < 0) {
    printk("open file fail");
    result = -1;
  } else {
    std::uint64_t wrote = 0;
    const UW t0 = now_ms();
    UW ms = 0;
    // ms is set in the test itself, so after the loop it still holds the elapsed time that the
    // throughput is worked out from. The clock is read only between blocks: a slow write can carry
    // the run past 20 s.
    while ((ms = now_ms() - t0) < kThruputMs) {
      const int n = ops->write(h, bs, block);
      if (n > 0) wrote += static_cast<UW>(n);
      // Full: the same file again from its start.
      if (n < static_cast<int>(bs) && ops->seek(h, 0, 0) < 0) break;
    }
    printk("length =%lld", static_cast<long long>(ops->getlength(h)));
    ops->close(h);
    printk("(bs=%d) wrote %llu bytes", static_cast<int>(bs), static_cast<unsigned long long>(wrote));
    printk("(bs=%d) write time elapsed : %f sec", static_cast<int>(bs), ms / 1000.0);
    printk("(bs=%d) write throughput : %f Mbit/sec", static_cast<int>(bs), mbit_per_s(wrote, ms));
    dly_tsk(17);
    if (ops->open(h, name.data(), u"r") < 0) {
      printk("open file fail");
      result = -1;
    } else {
      std::uint64_t read = 0;
      const UW t1 = now_ms();
      while ((ms = now_ms() - t1) < kThruputMs) {
        const int n = ops->read(h, bs, block);
        if (n < 0) {
          printk("fread failed (%d)", n);
          result = -1;
          break;
        }
        read += static_cast<UW>(n);
        // A short read is the end of the file. Its bytes are already counted, and reading goes on
        // from the start until the time is up.
        if (n < static_cast<int>(bs) && ops->seek(h, 0, 0) < 0) break;
      }
      ops->close(h);
      printk("(bs=%d) read %llu bytes", static_cast<int>(bs), static_cast<unsigned long long>(read));
      printk("(bs=%d) read time elapsed : %f sec", static_cast<int>(bs), ms / 1000.0);
      printk("(bs=%d) read throughput : %f Mbit/sec", static_cast<int>(bs), mbit_per_s(read, ms));
    }
    ff_remove(name.data());
  }
  mw_stream_ctx_release(h);
  app_pool_free(&block);
  return result;
}

void pool_line(const char* name, ID id, const char* failed) {
  T_RMPL r{};
  if (ref_mpl(id, &r) != E_OK) {
    printk("%s", failed);
    return;
  }
  // Fragment is the free memory outside the largest free block: 1000 bytes free with a largest
  // block of 600 gives 400.
  printk("%s: total_remain = %d bytes, max_free_block = %d bytes, fragment = %d bytes", name,
         static_cast<int>(r.fmplsz), static_cast<int>(r.fblksz), static_cast<int>(r.fmplsz - r.fblksz));
}

void vdspmon(bool on) {
  const VP_INT id = amp_mon_ids.vdsp;
  // Stopped first in both cases, so the parameter is set on a stopped monitor and a second "on"
  // starts it afresh.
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
    // argc counts "apps" and the sub-command too, hence the 2: key needs 4 in all.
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
  } else if (is(sub, "stream_thruput")) {
    const char letter = argc >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(argv[2][0]))) : 0;
    scardmgr_status_t st{};
    // The range is tested before the letter becomes a slot number, a to g giving 0 to 6, and the
    // second character must end the text, so "c:" is refused.
    const bool present = letter >= 'a' && letter <= 'g' && argv[2][1] == 0 &&
                         scardmgr_get_status(letter - 'a', &st) >= 0 && st.present == 1;
    const std::int32_t kind = present && argc >= 4 ? stream_kind(argv[3]) : -1;
    const UW bs = argc >= 5 ? static_cast<UW>(std::strtoul(argv[4], nullptr, 0)) : kDefaultBlock;
    const mw_stream_ops* ops = nullptr;
    // A kind below 0 stands for a bad drive, an absent card, missing arguments or an unknown
    // stream name, and is tested first so that no such value reaches mw_stream_cmd.
    if (kind < 0 || bs == 0 || bs > kLargestBlock ||
        mw_stream_cmd(MW_STREAM_GET_OPS, kind, reinterpret_cast<VP_INT>(&ops)) < 0 || ops == nullptr) {
      printk(kThruputUsage, argv[1]);
      return -1;
    }
    return stream_thruput(static_cast<char>(std::toupper(letter)), ops, bs);
  } else if (is(sub, "mempool")) {
    printk("---===== MEMORY POOL STATISTICS =====---");
    pool_line("HEAP", HEAP_MPLID, "ref_mpl(HEAP) failed");
    pool_line("NON-HEAP", NONHEAP_MPLID, "ref_mpl(NON_HEAP) failed");
    printk("IAV: max_free_block = %d bytes", static_cast<int>(iav_mpl_ref()));
  } else if (is(sub, "vdspmon")) {
    // Any other word does nothing and still gives 0.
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
