// Start-up spine of the main firmware: the reset entry, the kernel's static
// configuration, the first init routine, init_task and main_task.
#include "sys/start.h"

#include <cstring>

#include "audio/audio.h"
#include "dsp/reset.h"
#include "dsp/ucld.h"
#include "kernel/syslayer.h"
#include "mw/registry.h"
#include "soc/bus.h"
#include "storage/storage.h"
#include "sys/board_start.h"
#include "sys/bootopt.h"
#include "app/hcm.h"
#include "sys/clk.h"
#include "sys/cpu.h"
#include "sys/exception.h"
#include "sys/hmi.h"
#include "sys/irq.h"
#include "sys/keys.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/pending.h"
#include "sys/printk.h"
#include "sys/task_name.h"
#include "sys/wdt.h"
#include "sys_build_info.h"
#include "sys_internal.h"

// Brings the firmware from reset to running tasks. reset_entry clears the module state, installs
// the kernel hooks and starts the kernel with a static configuration, whose init routine copies
// the boot options before any task runs. init_task then sets up the middleware servers and
// standard I/O and exits; main_task waits for that, installs the exception handlers and starts
// drivers, storage, DSP and application in a fixed order, with boot options to leave parts out.
// The version table and the decoded cache registers are filled on the way and feed the boot log.
std::uint32_t boot_machine_word;
std::uint32_t boot_tags_addr;
std::uint32_t prksys_assert_enabled;

// The DSP interface's start: layout, IAV pool, result tasks and interrupts.
int iav_init(std::uint32_t dsp_buf, std::uint32_t dsp_buf_size, std::uint32_t pool_size);

namespace {

constexpr std::uint32_t kDdrcBase = 0x60004000u;
constexpr std::uint32_t kRctBase = 0x70170000u;
// In this kernel a smaller number is a higher priority: main_task is created at 32 and raises
// itself to 5 once the init task is done.
constexpr PRI kMainPri = 5;
constexpr RELTIM kInitPoll = 50;

void (*g_start_hook)(void) = nullptr;

const char* const kBanner[] = {
    " _                                 ",
    "| |    _   _  _ __ ___    ___   _ __  __ _ ",
    "| |   | | | || '_ ` _ \\  / _ \\ | '__|/ _` |",
    "| |___| |_| || | | | | || (_) || |  | (_| |",
    "|_____|\\__,_||_| |_| |_| \\___/ |_|   \\__,_|",
};

const char kBranch[] = "SDK20101007";

// ----------------------------------------------------------------- kit hooks

void context_error(const char* service, const char* file, int line) {
  (void)service;
  // Stays silent until sys_services_init finds prksys_assert=on, so a context error earlier in the
  // start is ignored.
  if (!prksys_assert_enabled) return;
  printk_enter_fatal();
  printk("PRKSYS CONTEXT ASSERTION!(%s:%d)", file, line);
  // The log must be flushed before the halt, since nothing runs afterwards to print it.
  printk_flush();
  cpu_halt(0);
}

KIT_HOOKS make_hooks() {
  KIT_HOOKS h{};
  irq_fill_kit_hooks(&h);
  // Set after the interrupt module has filled its hooks, so that the fill cannot replace it.
  h.context_error = context_error;
  return h;
}

// ----------------------------------------------------------------- config

const INIRTN kInitRoutines[] = {pri_first_init};
// TA_ACT makes both tasks ready as soon as the kernel starts. They share priority 32, so main_task
// has to poll for the end of init_task instead of relying on order.
const KIT_STATIC_TASK kTasks[] = {
    {INIT_TASK_ID, TA_ACT, 0, init_task, 32, 512},
    {MAIN_TASK_ID, TA_ACT, 0, main_task, 32, 8192},
};
// The counts 1 and 2 must follow the lengths of the two arrays above.
const KIT_CONFIG kConfig = {kInitRoutines, 1, kTasks, 2};

void dram_early_init() { writel(kDdrcBase + 0x34, 0x0bb80000u); }

void rct_early_init() { writel(kRctBase + 0x9c, 0x00010006u); }

// ----------------------------------------------------------------- versions

// Library modules that report their own build.
void ver_kernel(const char** text, std::uint32_t* date, std::uint32_t* time) {
  *text = "PrKERNEL uITRON 4.0 kit";
  *date = SYS_BUILD_DATE;
  *time = SYS_BUILD_TIME;
}
void ver_prfile2(const char** text, std::uint32_t* date, std::uint32_t* time) {
  *text = "PrFILE2 FAT kit";
  *date = SYS_BUILD_DATE;
  *time = SYS_BUILD_TIME;
}
void ver_usb(const char** text, std::uint32_t* date, std::uint32_t* time) {
  *text = "USB device stack";
  *date = SYS_BUILD_DATE;
  *time = SYS_BUILD_TIME;
}
void ver_mw(const char** text, std::uint32_t* date, std::uint32_t* time) {
  *text = "AMP middleware";
  *date = SYS_BUILD_DATE;
  *time = SYS_BUILD_TIME;
}

using VersionFn = void (*)(const char**, std::uint32_t*, std::uint32_t*);
// Indexed like the rows of verinfo_table, so a row added or moved there must be matched here. A
// null entry leaves its row without build text and with date and time 0; row 0 is filled by
// verinfo_init itself.
const VersionFn kVersionFns[VERINFO_ROWS] = {nullptr, ver_kernel, ver_prfile2, nullptr, ver_usb,
                                             nullptr, nullptr,    ver_mw,      nullptr, nullptr,
                                             nullptr};

char g_release[6];

}  // namespace

// The last two characters of the version string become the end of the release code, so their form
// matters to verinfo_make_release_code.
verinfo_table_t verinfo_table = {
    SYS_BUILD_STAMP,
    "lumora 101",
    VERINFO_ROWS,
    {{"lumora", nullptr, 0, 0},
     {"prkernel", nullptr, 0, 0},
     {"prfile2", nullptr, 0, 0},
     {"fat_format", nullptr, 0, 0},
     {"usb", nullptr, 0, 0},
     {"netstack", nullptr, 0, 0},
     {"dsp_ucode", nullptr, 0, 0},
     {"amp_mw", nullptr, 0, 0},
     {"audio_codec", nullptr, 0, 0},
     {"h264_codec", nullptr, 0, 0},
     {"romfs", nullptr, 0, 0}},
};

cache_info_t cache_info;

// ================================================================ reset

const KIT_CONFIG* sys_kit_config(void) { return &kConfig; }

void sys_set_start_hook(void (*fn)(void)) { g_start_hook = fn; }

// Does by hand what clearing static memory does on a real reset. Names, stamp and version in
// verinfo_table are constants and stay; the fields filled at run time go back to empty.
void sys_bss_clear(void) {
  prksys_assert_enabled = 0;
  g_start_hook = nullptr;
  std::memset(&cache_info, 0, sizeof cache_info);
  for (auto& r : verinfo_table.row) {
    r.build = nullptr;
    r.date = 0;
    r.time = 0;
  }
  std::memset(g_release, 0, sizeof g_release);
  printk_reset();
  hmi_reset();
  mqueue_reset();
  exception_reset();
  uart_reset();
  pending_reset();
  hw_reset();
  mw_reset();
  dsp_reset();
  audio_reset();
  app_reset();
}

void reset_entry(std::uint32_t machine, std::uint32_t tags) {
  cpu_invalidate_caches();
  boot_machine_word = machine;
  boot_tags_addr = tags;
  void (*hook)(void) = g_start_hook;  // set by a test before the reset
  sys_bss_clear();
  // The clear above has just wiped the hook, so the saved one is put back for main_task to call.
  g_start_hook = hook;
  KIT_HOOKS hooks = make_hooks();
  // The hooks live in this stack frame, so they are taken out again once kit_start returns and
  // before the frame goes.
  kit_set_hooks(&hooks);
  kit_start(&kConfig);
  kit_set_hooks(nullptr);
}

void pri_first_init(void) {
  // Comes first because later start code asks bootopt_has which parts to run.
  bootopt_copy_cmdline();
  memmap_init();
  dram_early_init();
  task_name_clear();
}

// ================================================================ init_task

void sys_layer_init(void) {
  // Priority and stack size are matched by server number, so the two arrays must stay in step.
  static const PRI kPri[PRK_NUM_SERVERS] = {3, 5, 1, 5, 5};
  static const SIZE kStack[PRK_NUM_SERVERS] = {1536, 1536, 1536, 1792, 1024};
  prk_msgport_init();
  ID server[PRK_NUM_SERVERS] = {};
  for (UINT i = 0; i < PRK_NUM_SERVERS; ++i) {
    ER_ID id = prk_create_server(i, kPri[i], kStack[i]);
    // A server that could not be created keeps id 0 and is passed over when the others are
    // started; the start goes on without it.
    if (id <= 0) continue;
    server[i] = id;
    task_set_name(id, "abs_prktask");
    // Server 0 runs before the others are even created; those are started only after the loop, in
    // the order 2, 3, 4, 1.
    if (i == 0) prk_start_server(id);
  }
  for (UINT i : {2u, 3u, 4u, 1u})
    if (server[i] > 0) prk_start_server(server[i]);
  tick_timer_init();
  prk_dev_init();
  // The three handles become standard input, output and error. The two outputs are then made
  // unbuffered so that text is not held back.
  int in = prk_open("/dev/vtty", "r+");
  int out = prk_open("/dev/vtty", "w+");
  int err = prk_open("/dev/vtty", "w+");
  prk_set_stdio(in, out, err);
  prk_set_unbuffered(out);
  prk_set_unbuffered(err);
  prk_register_serial("/dev/srl0", 0);
  prk_register_serial("/dev/srl1", 1);
  prk_crt_init();
}

void init_task(VP_INT) {
  sys_layer_init();
  // Leaves the task dormant, which is the state main_task polls for.
  ext_tsk();
}

// ================================================================ main_task

void sys_services_init(void) {
  cache_info_read();
  irq_stats_init();
  ER e = sys_pools_create();
  // A failure is only logged; the remaining services are still set up.
  if (e != E_OK) printk("sys_services_init(): cre_mpl failed (%d)", static_cast<int>(e));
  if (bootopt_has("prksys_assert", "on")) prksys_assert_enabled = 1;
  hmi_create_queue();
  mqueue_init();
}

void main_task(VP_INT) {
  // 1. The console and the tick come from the init task.
  for (;;) {
    T_RTSK r{};
    ER e = ref_tsk(INIT_TASK_ID, &r);
    if (e == E_OK) {
      // The state was sampled before this delay, so main_task goes on one poll of 50 ms after it
      // first sees the init task dormant.
      dly_tsk(kInitPoll);
      if (r.tskstat == TTS_DMT) break;
    } else if (e == E_NOEXS || e == E_ID) {
      break;  // no init task to wait for
    }
  }
  // Id 0 names the calling task.
  task_set_name(0, "main_task");
  fp_trap_init();
  // The index is the exception number, in the order of the ARM vectors from reset to the reserved
  // entry, so the order must not change.
  static const EXCHDR kHandlers[6] = {exc_reset_handler,          exc_undef_handler,      exc_swi_handler,
                                      exc_prefetch_abort_handler, exc_data_abort_handler, exc_reserved_handler};
  for (EXCNO n = 0; n < 6; ++n) {
    T_DEXC d{TA_HLNG, kHandlers[n]};
    def_exc(n, &d);
  }
  chg_pri(TSK_SELF, kMainPri);
  // Must run before the boot log asks for the build text of "lumora", which is null until then.
  verinfo_init();
  rct_early_init();
  sys_services_init();

  // The log's console switch starts off; the boot log shows at the console
  // unless the boot option console=off keeps it silent.
  if (!bootopt_has("console", "off")) printk_console_on();
  for (const char* line : kBanner) printk("%s", line);
  printk("Branch: %s", kBranch);
  printk("Built: %s\n", verinfo_get_text("lumora"));
  print_memory_usage(&memmap);
  cache_info_print();

  peripheral_init();
  task_watchdog_init();
  if (!bootopt_has("ui", "disable")) {
    button_task_init();
    key_scan_init();
  }
  storage_init();
  ucld_init();
  if (!bootopt_has("usb", "disable")) {
    usb_start();
    rct_usb_enable();
  }
  if (!bootopt_has("audio", "disable")) audio_tasks_init();
  // Middleware and application are started only on top of the DSP interface, so iav=disable leaves
  // out all three.
  bool iav = !bootopt_has("iav", "disable");
  // The buffer starts at 0xc3500000 and is 0x4b00000 bytes (75 MiB) long, so it ends at
  // 0xc8000000; the last argument is a pool size of 16 MiB.
  if (iav) iav_init(0xc3500000u, 0x4b00000u, 0x1000000u);
  if (iav && !bootopt_has("mw", "disable")) amp_init();
  if (iav && !bootopt_has("app", "disable")) hcm_init();
  // Runs last, when everything the boot options allow has been started.
  if (g_start_hook) g_start_hook();
  ext_tsk();
}

// ================================================================ versions

void verinfo_init(void) {
  verinfo_row_t& own = verinfo_table.row[0];
  own.build = verinfo_table.stamp;
  own.date = SYS_BUILD_DATE;
  own.time = SYS_BUILD_TIME;
  // Bounded by both the row count in the table and the size of the arrays, so a larger count
  // cannot run past them.
  for (std::uint32_t i = 1; i < verinfo_table.rows && i < VERINFO_ROWS; ++i) {
    verinfo_row_t& r = verinfo_table.row[i];
    if (kVersionFns[i]) kVersionFns[i](&r.build, &r.date, &r.time);
  }
}

// Null means either an unknown module or a known one that reports no build.
const char* verinfo_get_text(const char* module) {
  if (module == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < verinfo_table.rows && i < VERINFO_ROWS; ++i)
    if (std::strcmp(verinfo_table.row[i].name, module) == 0) return verinfo_table.row[i].build;
  return nullptr;
}

std::uint32_t verinfo_get_build(const char* module) {
  if (module == nullptr) return 0;
  for (std::uint32_t i = 0; i < verinfo_table.rows && i < VERINFO_ROWS; ++i)
    if (std::strcmp(verinfo_table.row[i].name, module) == 0) return verinfo_table.row[i].date;
  return 0;
}

// "lumora 101" gives R0001: the fixed R00 and the last two characters. Missing characters become
// 0, so an empty or null version gives R0000. The text is in a shared buffer that sys_bss_clear
// wipes.
const char* verinfo_make_release_code(void) {
  const char* v = verinfo_table.version;
  std::size_t n = v ? std::strlen(v) : 0;
  g_release[0] = 'R';
  g_release[1] = '0';
  g_release[2] = '0';
  g_release[3] = n >= 2 ? v[n - 2] : '0';
  g_release[4] = n >= 1 ? v[n - 1] : '0';
  g_release[5] = '\0';
  return g_release;
}

// ================================================================ caches

void cache_info_decode(std::uint32_t id, std::uint32_t ct, cache_info_t* c) {
  *c = cache_info_t{};
  // Example: the id 0x41069265 splits into implementer 0x41, architecture 6, part 0x926 and
  // revision 5.
  c->implementer = static_cast<std::uint16_t>(id >> 24);
  c->architecture = static_cast<std::uint16_t>((id >> 16) & 0xf);
  c->part = static_cast<std::uint16_t>((id >> 4) & 0xfff);
  c->revision = static_cast<std::uint16_t>(id & 0xf);
  c->write_back = ((ct >> 25) & 0xf) == 0xe;
  c->separate = (ct >> 24) & 1;
  auto decode = [](std::uint32_t f, std::uint16_t* size, std::uint16_t* assoc, std::uint16_t* mult,
                   std::uint16_t* line) {
    // Example: the field 0x152 has size code 5, which gives 4 << 2 = 16 KB, associativity code 2
    // for 4 ways, multiplier 0 and line code 2 for 32 bytes. Codes outside the handled values give
    // 0.
    std::uint32_t s = (f >> 6) & 0xf;
    *size = s >= 3 && s <= 8 ? static_cast<std::uint16_t>(4u << (s - 3)) : 0;
    *assoc = ((f >> 3) & 7) == 2 ? 4 : 0;
    *mult = (f >> 2) & 1;
    *line = (f & 3) == 2 ? 32 : 0;
  };
  // The data cache is described in bits 12 to 23 and the instruction cache in bits 0 to 11, in the
  // same layout.
  decode((ct >> 12) & 0xfff, &c->d_size_kb, &c->d_assoc, &c->d_mult, &c->d_line);
  decode(ct & 0xfff, &c->i_size_kb, &c->i_assoc, &c->i_mult, &c->i_line);
}

void cache_info_read(void) { cache_info_decode(cpu_read_main_id(), cpu_read_cache_type(), &cache_info); }

void cache_info_print(void) {
  const cache_info_t& c = cache_info;
  printk("cache id trademark: 0x%x", c.implementer);
  printk("cache id architecture: 0x%x", c.architecture);
  if (c.architecture == 6) printk("Architecture (ARMv5TEJ)");
  printk("cache id part number: 0x%x", c.part);
  printk("cache id revision: 0x%x", c.revision);
  printk("%s", c.write_back ? "cache type: write back" : "cache type: write through");
  printk("%s", c.separate ? "separate i-cache and d-cache" : "unified cache");
  printk("cache type d-cache size: %d KB", c.d_size_kb);
  printk("cache type d-cache associativities: 0x%x", c.d_assoc);
  printk("cache type d-cache multiplier: 0x%x", c.d_mult);
  printk("cache type d-cache line size: %d byte", c.d_line);
  printk("cache type i-cache size: %d KB", c.i_size_kb);
  printk("cache type i-cache associativities: 0x%x", c.i_assoc);
  printk("cache type i-cache multiplier: 0x%x", c.i_mult);
  printk("cache type i-cache line size: %d byte", c.i_line);
}
