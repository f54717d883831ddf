// The DSP microcode loader and its task "UCLD".
#include "dsp/ucld.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "iav_util.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "storage/fw_part.h"
#include "storage/scardmgr.h"
#include "sys/bootopt.h"
#include "sys/clk.h"
#include "sys/crc32.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// The three completion events equal the type numbers callers pass (1, 2, 4). The flag is created
// without TA_CLR, so a set bit stays set and a later waiter returns at once.
constexpr FLGPTN kEvMain = 1;
constexpr FLGPTN kEvMore = 2;
constexpr FLGPTN kEvType4 = 4;
constexpr FLGPTN kEvCard = 0x1000;
constexpr std::uint32_t kRequests = 0x38;  // waits for types 1, 2, 4
constexpr std::uint32_t kDramEnd = 0xc8000000u;
constexpr std::uint32_t kDefaultRoom = 0x40000;  // the VIN shadow area follows the default binary

// One 16-byte record of the header at the start of the DSP partition. The offset counts from the
// partition start, header included, and a crc of 0 means there is no checksum to compare.
struct Entry {
  std::uint32_t offset, length, crc, spare;
};

// Replaced whole by ucld_init and ucld_reset. A zero in layout means the current DRAM
// configuration has no place for that part, and a zero in sizes means the part has not landed.
struct State {
  void* stack = nullptr;
  void* stack_raw = nullptr;
  ID task = 0;
  ID flag = 0;
  std::uint32_t status = 0;
  int card_source = 0;
  int card_slot = 0;
  std::array<std::uint32_t, 4> sizes{};
  std::array<std::uint32_t, 5> layout{};  // set by the task from the DRAM configuration
  std::array<Entry, 3> header{};
};
State g;

const ucld_flash_t kStorageFlash{fw_part_check, fw_part_get_size, fw_part_read, fw_part_bb_scan};
// Never null: ucld_set_flash turns a null argument back into the storage functions, so callers use
// it without a test.
const ucld_flash_t* g_flash = &kStorageFlash;

constexpr const char* kNames[] = {"main(code)", "sub0(me)", "default binary"};
constexpr const char* kPaths[] = {"../ucode/qx5s_70/code.bin", "../ucode/qx5s_70/memd.bin",
                                  "../ucode/qx5s_70/default_binary.1Gbit.bin"};

// Layout entry of a part: code, memd, default binary, fourth address.
std::uint32_t dest_of(int part) {
  switch (part) {
    case 0: return g.layout[0];
    case 1: return g.layout[1];
    case 2: return g.layout[4];
    case 3: return g.layout[3];
    default: return 0;
  }
}

// Bytes a part may fill from its address: code up to the default binary,
// memd up to the end of DRAM, the default binary up to the VIN shadow area.
std::uint32_t room_of(int part) {
  std::uint32_t d = dest_of(part);
  if (d == 0) return 0;
  switch (part) {
    case 0: return g.layout[4] > d ? g.layout[4] - d : kDramEnd - d;
    case 2: return kDefaultRoom;
    default: return kDramEnd - d;
  }
}

// Entries a branch does not assign keep their value, which is 0 after ucld_init. Type 3, for
// example, leaves l[1] at 0, so memd has no place there and load() accepts its absence.
void compute_layout() {
  UW type = 0, size = 0, width = 0;
  get_dram_config(&type, &size, &width);
  auto& l = g.layout;
  if (type <= 2) {
    l[0] = 0xc7e00000u, l[1] = 0xc7f00000u, l[4] = 0xc7eb9c00u;
  } else if (type == 3) {
    l[0] = 0xc7b00000u, l[2] = 0xc7c00000u, l[3] = 0xc7d00000u, l[4] = 0xc7bb9c00u;
  } else if (type == 5 && size == 3) {
    l[0] = 0xc7d00000u, l[2] = 0xc7f00000u, l[4] = 0xc7e80000u;
  } else if (type == 5) {
    l[0] = 0xc7a00000u, l[2] = 0xc7c00000u, l[3] = 0xc7d00000u, l[4] = 0xc7b80000u;
  }
}

bool over_room(int part, std::uint32_t offset, std::uint32_t size) {
  std::uint32_t room = room_of(part);
  // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With a room of 0x40000 and an offset of 0x3ff00, a size of 0x200 is refused because
  // only 0x100 bytes remain.
  if (offset <= room && size <= room - offset) return false;
  printk("UCLD: ERR ucode id %d size %u is over its room %u", part, static_cast<unsigned>(size),
         static_cast<unsigned>(room));
  return true;
}

void card_callback(INT slot, INT event) {
  if (event != 1) return;
  if (slot != 2 && slot != 3 && slot != 8 && slot != 9 && slot != 11) return;
  // The slot is stored before the event is set, so the woken task already sees which card to read.
  // The sns_ctx() test picks the call that is legal in the current context, interrupt or task.
  g.card_slot = slot;
  if (g.flag > 0) sns_ctx() ? iset_flg(g.flag, kEvCard) : set_flg(g.flag, kEvCard);
}

// A part 0-2 that has a place and did not land is a failure; the error bit
// is set only when the task ends, so a waiter never stops it mid-load.
bool load(int part) {
  int r = g.card_slot != 0 ? ucld_load_from_card(part, 0) : ucld_load_from_partition(part, 0, 0, 0);
  if (r < 0) return false;
  // Both loaders can answer 0 without loading anything, for instance on an empty header entry, so
  // the recorded size is what proves that the part arrived.
  return part > 2 || dest_of(part) == 0 || g.sizes[part] != 0;
}

void task(VP_INT) {
  if (get_boot_config() & 1u) g_flash->bb_scan(FW_PART_DSP);
  printk("**** UCLD START %u ****", static_cast<unsigned>(iav::now_ms()));
  g.sizes = {};
  g.header = {};
  if (g.card_source) {
    printk("ucode load from SD or JTAG");
    FLGPTN got = 0;
    if (twai_flg(g.flag, kEvCard, TWF_ORW, &got, 10000) != E_OK) ext_tsk();
  }
  if (g.card_slot == 0) {
    std::uint8_t head[UCLD_HEADER_SIZE] = {};
    std::uint32_t start = g_flash->start(FW_PART_DSP);
    int n = g_flash->read(head, start, UCLD_HEADER_SIZE);
    for (int i = 0; i < 3; ++i) {
      const std::uint8_t* e = head + 16 * i;
      g.header[i] = {iav::get32(e), iav::get32(e + 4), iav::get32(e + 8), iav::get32(e + 12)};
    }
    // The first image must start right behind the header. A short read or any other offset means
    // the table cannot be used, so no part is loaded from it.
    if (n != static_cast<int>(UCLD_HEADER_SIZE) || g.header[0].offset != UCLD_HEADER_SIZE) {
      printk("ERR: main offset ERR");
      // The error goes into the status before the events are set, because a waiter wakes on the
      // same events as for success and tells the two apart by this bit.
      g.status = UCLD_ERROR;
      set_flg(g.flag, kEvMain | kEvMore);  // waiters learn it at once
      ext_tsk();
    }
  }
  compute_layout();
  UW type = 0, size = 0, width = 0;
  get_dram_config(&type, &size, &width);
  bool ok = load(0);
  // load() stands on the left of && so that it runs even after an earlier part failed; every
  // missing part then gets its own log message.
  ok = load(1) && ok;
  if (type == 5 && size == 2) load(3);
  ok = load(2) && ok;
  if (!ok) {
    // A part is missing: the DSP must not boot on it.
    g.status |= UCLD_ERROR;
    set_flg(g.flag, kEvMain | kEvMore);
    ext_tsk();
  }
  set_flg(g.flag, kEvMain);
  printk("**** UCODE DONE %u ****", static_cast<unsigned>(iav::now_ms()));
  g.status |= UCLD_MAIN_DONE;
  set_flg(g.flag, kEvMain | kEvMore);
  printk("**** AORC DONE %u ****", static_cast<unsigned>(iav::now_ms()));
  g.status |= UCLD_MORE_DONE;
  ext_tsk();
}

// A bad header clears every status bit but the error, the task's among
// them: the task id tells whether there is still a task to delete.
void delete_task() {
  if (g.task <= 0) return;
  printk("del UCLD task");
  // del_tsk accepts only a dormant task, so the task is terminated first. Its stack goes back to
  // the allocator only after that, since the task was running on it.
  ter_tsk(g.task);
  del_tsk(g.task);
  g.task = 0;
  if (g.stack_raw != nullptr && rel_align_buf(g.stack_raw, 1) != 0) printk("UCLD rel_align_buf failed");
  g.stack = g.stack_raw = nullptr;
  g.status &= ~UCLD_TASK_EXISTS;
}

}  // namespace

void ucld_set_flash(const ucld_flash_t* flash) { g_flash = flash != nullptr ? flash : &kStorageFlash; }

void ucld_reset(void) {
  g = State{};
  g_flash = &kStorageFlash;
}

std::uint32_t ucld_status(void) { return g.status; }

// Returns 0 once the task exists, or -1 when the stack or the task could not be had. A flash table
// installed with ucld_set_flash survives this call, unlike the rest of the state.
int ucld_init(void) {
  g = State{};
  // The load addresses follow from the DRAM configuration alone: the DSP
  // core takes them at start-up, before a card brings the images.
  compute_layout();
  T_CFLG cf{TA_WMUL, 0};
  g.flag = acre_flg(&cf);
  if (get_align_buf(&g.stack, &g.stack_raw, 2048, 2048, 1) != 0) {
    printk("ucld_init() - get_align_buf failed!");
    return -1;
  }
  // An unusable partition or the boot option selects the card; the task then waits for
  // card_callback to report a slot before it loads.
  if (g_flash->check(FW_PART_DSP) < 0 || bootopt_has("ucode", "disable")) {
    g.card_source = 1;
    scardmgr_register_callback(card_callback);
    printk("ucode load from card or JTAG");
  }
  // Waits are armed before the task runs: a waiter of higher priority may
  // come first.
  g.status |= UCLD_TASK_EXISTS | kRequests;
  T_CTSK c{TA_HLNG | TA_ACT, 0, task, 10, 2048, g.stack};
  ER_ID id = acre_tsk(&c);
  if (id <= 0) {
    printk("ucld_init() - acre_tsk failed (%d)", static_cast<int>(id));
    // Taking the bits back makes a later wait_load_ucode_done fail at once instead of sitting out
    // its timeout for a task that does not exist.
    g.status &= ~(UCLD_TASK_EXISTS | kRequests);
    return -1;
  }
  g.task = id;
  task_set_name(id, "UCLD");
  return 0;
}

// Returns 0 when the stage is done, -1 for an unknown type, a failed load or a wait that is not
// armed, -2 when the flag wait fails or times out, and -3 when the wanted bit is not in the
// result.
int wait_load_ucode_done(int type) {
  printk("wait_load_ucode_done(%d)", type);
  std::uint32_t done_bit = type == 1 ? UCLD_MAIN_DONE : type == 2 ? UCLD_MORE_DONE : type == 4 ? UCLD_TYPE4_DONE : 0;
  if (done_bit == 0) return -1;
  if (!(g.status & done_bit)) {
    if (g.status & UCLD_ERROR) {
      delete_task();
      return -1;
    }
    if (!(g.status & UCLD_TASK_EXISTS)) return -1;
    std::uint32_t request = type == 1 ? 0x8u : type == 2 ? 0x10u : 0x20u;
    if (!(g.status & request)) return -1;
    // Each type can be waited for once: type 1 uses up 0x8, type 2 0x10 and type 4 0x20. After a
    // timeout, a second call answers -1 unless the done bit has been set meanwhile.
    g.status &= ~request;
    FLGPTN ev = type == 1 ? kEvMain : type == 2 ? kEvMore : kEvType4;
    FLGPTN got = 0;
    if (twai_flg(g.flag, ev, TWF_ORW, &got, 5000) != E_OK) return -2;
    if (!(got & ev)) return -3;
    if (g.status & UCLD_ERROR) {
      delete_task();
      return -1;
    }
    // The task sets its event before its status bit, so a waiter of higher priority can get here
    // first and has to record the completion itself.
    g.status |= done_bit;
  }
  if ((g.status & UCLD_MAIN_DONE) && (g.status & UCLD_TASK_EXISTS)) delete_task();
  return 0;
}

// Unlike wait_load_ucode_done, this uses up no request bit, so it can be called repeatedly. On an
// error it leaves the task in place.
int ucld_poll_done(void) {
  if (g.status & UCLD_MAIN_DONE) {
    if (g.status & UCLD_TASK_EXISTS) delete_task();
    return 0;
  }
  FLGPTN got = 0;
  if (g.flag <= 0 || twai_flg(g.flag, kEvMain, TWF_ORW, &got, 5000) != E_OK || (g.status & UCLD_ERROR)) {
    printk("UCLD:ERR poll ucode ready time out");
    return -1;
  }
  return 0;
}

void ucld_get_layout(std::uint32_t out[5]) {
  for (int i = 0; i < 5; ++i) out[i] = g.layout[i];
}

// A part outside 0 to 2 has no header entry and ends as size zero, with result 0. A caller that
// passes its own dest must make sure the data fits there, as the room check covers only the part's
// own place.
int ucld_load_from_partition(int part, std::uint32_t offset, std::uint32_t length, std::uint32_t dest) {
  Entry e = part >= 0 && part <= 2 ? g.header[part] : Entry{};
  if (length == 0 || length > e.length) length = e.length;
  bool own_place = dest == 0;
  if (own_place) dest = dest_of(part) != 0 ? dest_of(part) + offset : 0;
  if (e.length == 0 || dest == 0) {
    printk("UCLD: ERR ucode id %d size is zero", part);
    return 0;
  }
  if (own_place && over_room(part, offset, length)) return -1;
  std::uint32_t src = g_flash->start(FW_PART_DSP) + e.offset + offset;
  void* to = dram_span(dest, length);
  int n = g_flash->read(to, src, length);
  if (n != static_cast<int>(length)) {
    printk("UCLD: ERR ucode id %d read %d of %u bytes", part, n, static_cast<unsigned>(length));
    return -1;
  }
  // The checksum covers the whole image, so a partial load cannot be compared. It is computed over
  // the DRAM copy, which covers the transfer as well as the stored data.
  if (e.crc != 0 && offset == 0 && length == e.length && crc32_calc(to, length) != e.crc) {
    printk("UCLD: ERR ucode id %d crc mismatch", part);
    return -1;
  }
  // Written only after the read and the checksum have passed, since load() takes a non-zero size
  // as proof of a good part.
  if (part >= 0 && part <= 3) g.sizes[part] = length;
  printk("Load %s ucode to 0x%x successful, size = %u", part <= 2 ? kNames[part] : "part", static_cast<unsigned>(dest),
         static_cast<unsigned>(length));
  return 0;
}

int ucld_load_from_card(int part, std::uint32_t offset) {
  if (part < 0 || part > 3) return -1;
  if (g.card_slot == 0) return ucld_load_from_partition(part, offset, 0, 0);
  if (part == 3) return -1;  // no card file for it
  // The paths are 8-bit: the middleware's start turns every task to UTF-16.
  ff_set_own_task_mode(0);
  if (dest_of(part) == 0) {
    // This DRAM layout has no place for the part.
    printk("UCLD: ERR ucode id %d size is zero", part);
    return 0;
  }
  const char* base = kPaths[part];
  const char* name = base;
  // Keeps what follows the last separator, so "../ucode/qx5s_70/code.bin" becomes "code.bin".
  for (const char* c = base; *c; ++c)
    if (*c == '/' || *c == '\\') name = c + 1;
  char path[128];
  std::snprintf(path, sizeof path, "%c:\\u_code_release\\%s", 'a' + g.card_slot, name);
  ff_stat_t st{};
  if (ff_stat(path, &st) < 0) {
    printk("ucode loader fstat err of %s", path);
    return -1;
  }
  std::uint32_t size = static_cast<std::uint32_t>(st.size);
  // The file's size is the only length known for a card image, so it is checked against the room
  // before anything is written to DRAM.
  if (over_room(part, offset, size)) return -1;
  ff_file_t* f = ff_fopen(path, "r");
  if (f == nullptr) {
    printk("ucode loader fopen err of %s", path);
    return -2;
  }
  if (offset != 0) {
    int r = ff_fseek(f, offset, 0);
    if (r < 0) {
      printk("ucode loader fseek err of %s", path);
      ff_fclose(f);
      return r;
    }
  }
  std::uint32_t dest = dest_of(part) + offset;
  std::uint32_t got = size != 0 ? ff_fread(dram_span(dest, size), 1, size, f) : 0;
  if (got != size || size == 0) {
    printk("ucode loader fread err of %s", path);
    ff_fclose(f);
    return -3;
  }
  if (part <= 3) g.sizes[part] = size;
  printk("Load %s to 0x%x successful, size = %u", path, static_cast<unsigned>(dest), static_cast<unsigned>(size));
  return ff_fclose(f);
}

int ucld_raise_priority(int pri) {
  if (!(g.status & UCLD_TASK_EXISTS) || chg_pri(g.task, pri) != E_OK) {
    printk("chgnge UCLD pri ERR");
    return -1;
  }
  return 0;
}

// The loader task never sets the type 4 event, so a type 4 wait completes only through this call.
int ucld_mark_done(int type) {
  std::uint32_t bit = type == 1 ? UCLD_MAIN_DONE : type == 2 ? UCLD_MORE_DONE : type == 4 ? UCLD_TYPE4_DONE : 0;
  if (bit == 0 || g.flag <= 0) return -1;
  g.status |= bit;
  set_flg(g.flag, type == 1 ? kEvMain : type == 2 ? kEvMore : kEvType4);
  return 0;
}

// Answers the done bit itself when the stage is complete, 0 while the task still exists and -1
// otherwise. An error takes precedence over a done bit and also deletes the task.
int ucld_query(int type) {
  std::uint32_t bit = type == 1 ? UCLD_MAIN_DONE : type == 2 ? UCLD_MORE_DONE : type == 4 ? UCLD_TYPE4_DONE : 0;
  if (bit == 0) return -1;
  if (g.status & UCLD_ERROR) {
    delete_task();
    return -1;
  }
  if (g.status & bit) return static_cast<int>(bit);
  return g.status & UCLD_TASK_EXISTS ? 0 : -1;
}

// Answers 1 whenever the main stage is done, even if the task was deleted earlier, because
// delete_task does nothing without a task id.
int ucld_delete_when_done(void) {
  if (!(g.status & UCLD_MAIN_DONE)) return 0;
  delete_task();
  return 1;
}

// Reads the partition even when a card slot is set, and relies on the header entries the task has
// read.
int ucld_load_part(int part) {
  if (part < 0 || part > 3) return -1;
  return ucld_load_from_partition(part, 0, 0, 0);
}

// Sets only the event and leaves the status alone; a type 2 waiter records the done bit when it
// wakes.
void ucld_set_more_event(void) {
  if (g.flag > 0) set_flg(g.flag, kEvMore);
}
