// AMP_system_cmd, the class entry of the system services (class 0xb0), and
// the middleware start helpers that own the interrupt flags and the variant
// latch.
#include <array>
#include <cstring>

#include "mw/deps.h"
#include "mw/index.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "soc/dram.h"

namespace {

// Latched before the middleware start; closed (-1) afterwards.
std::int32_t g_variant_latch = 0;
// This flag, not the -1 in the latch, is what makes command 0xb0000001 refuse a late variant.
bool g_variant_closed = false;

// One cluster link buffer. aligned is what the file layer uses, raw is what goes back to the pool,
// and file is the key by which mw_disable_clink finds the slot.
struct ClinkSlot {
  void* aligned;
  void* raw;
  const void* file;  // 0 = free
};
std::array<ClinkSlot, 5> g_clink{};

// The mask keeps one UTF-16 unit. 'C' (0x43) and 'c' (0x63) both give 2, while '1' (0x31) gives
// -16, so callers must check the range before using the result as a slot.
int slot_of_letter(int letter) {
  letter &= 0xffff;
  return letter >= 0x61 ? letter - 'a' : letter - 'A';
}

// Waits count interrupts on flag; clears bit 0 before and after each wait.
int wait_irq(ID flag, int count, int timeout_ms) {
  if (iav_get_dsp_op_mode() == UNKNOWN_MODE) return -1;
  // clr_flg ANDs the pattern with its argument, so ~1u drops bit 0 alone. A bit left by an
  // interrupt before this call would otherwise end the first wait at once.
  clr_flg(flag, ~1u);
  for (int i = 0; i < count; ++i) {
    FLGPTN ptn = 0;
    // The timeout restarts for each interrupt: a count of 3 with 100 ms can take nearly 300 ms. A
    // count of zero or less returns 0 without waiting.
    if (twai_flg(flag, 1u, TWF_ANDW, &ptn, timeout_ms) != E_OK) return -1;
    clr_flg(flag, ~1u);
  }
  return 0;
}

// The three handlers just set bit 0 of their flag, using the iset_flg form meant for interrupt
// context; wait_irq does the clearing on the task side.
void isr_vout(void*) { iset_flg(mw_registry.vout_irq_flag, 1u); }
void isr_line2(void*) { iset_flg(mw_registry.irq2_flag, 1u); }
void isr_vdsp(void*) { iset_flg(mw_registry.vdsp_irq_flag, 1u); }

int fs_info_of(int letter, scardmgr_fs_info_t* info) {
  int slot = slot_of_letter(letter);
  if (slot < 0 || slot >= 27) return -1;
  if (scardmgr_get_fs_info(slot, info) < 0) return -1;
  return 0;
}

int get_cluster_size(int letter) {
  scardmgr_fs_info_t fi{};
  if (fs_info_of(letter, &fi) < 0) return -1;
  return static_cast<int>(fi.bytes_per_sector * fi.sectors_per_cluster);
}

int get_capacity(int letter) {
  scardmgr_fs_info_t fi{};
  if (fs_info_of(letter, &fi) < 0) return -1;
  // Gives KiB. The product needs 64 bits: 512 bytes times 60000000 sectors is 30720000000, and
  // dividing by 1024 gives 30000000.
  return static_cast<int>(static_cast<std::uint64_t>(fi.bytes_per_sector) * fi.total_sectors / 1024);
}

int get_time(sys_tm* out) {
  if (out == nullptr) return -1;
  if (rtc_status() == 1) {
    sys_get_time(out);
    return 0;
  }
  *out = sys_tm{};
  out->mday = 1;
  out->year = 2013;
  sys_set_time(out);
  return -1;
}

// Links a file to a table of its clusters, with one 4-byte entry for every interval + 1 clusters.
// The buffer is sized for the largest file the volume could hold, and the slot in g_clink keeps it
// until mw_disable_clink.
int enable_clink(const ff_file_t* file, std::uint32_t interval) {
  if (file == nullptr) return -1;
  if (ff_file_drive_kind(file) != 1) {
    printk("UDF didn't support mw_enable_clink()");
    return -1;
  }
  ClinkSlot* slot = nullptr;
  for (auto& s : g_clink) {
    if (s.file == nullptr) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return -1;
  const int drive = ff_file_drive(file);
  if (drive < 0) return -1;
  // Claims the slot before the buffer exists, so each failure after this point has to clear file
  // again or the slot stays taken.
  slot->file = file;
  // Sized from the volume the file lives on, which need not be the root.
  const int letter = drive + 'A';
  ff_dev_info_t dev{};
  ff_getdev(letter, &dev);
  std::uint64_t q = (dev.total_clusters * dev.sectors_per_cluster / 1024) * dev.bytes_per_sector / 4;
  // q counts units of 4 KiB, so this caps the size at 4 GiB. With 32 KiB clusters that makes c =
  // 4194304 / 32 = 131072; interval 0 then needs 524288 bytes and interval 3 needs 131072.
  if (q > 0x100000) q = 0x100000;
  int csize = get_cluster_size(letter);
  std::uint32_t c = 0;
  if (csize > 0) {
    float kb = static_cast<float>(csize) / 1024.0f;
    c = static_cast<std::uint32_t>(static_cast<float>(4 * q) / kb);
  }
  std::uint32_t e = c / (interval + 1);
  std::uint32_t size = 4 * e;
  printk("cluster link buffer size %d, %d %d", static_cast<int>(size),
         static_cast<int>(mw_mpl_chk(MW_MPL_FW_HEAP)), static_cast<int>(interval));
  void* aligned = nullptr;
  void* raw = nullptr;
  if (mw_mpl_get(MW_MPL_FW_HEAP, &aligned, &raw, size) < 0) {
    printk("Fail to get mpl, size %x", size);
    slot->file = nullptr;
    return -1;
  }
  slot->aligned = aligned;
  slot->raw = raw;
  void* kit = ff_file_kit_handle(file);
  pf_fsetclstlink(kit, 0, nullptr);
  pf_clstlink_t link{reinterpret_cast<std::uintptr_t>(aligned), e, static_cast<std::uint16_t>(interval)};
  int r = pf_fsetclstlink(kit, 1, &link);
  if (r >= 0) return r;
  // Read before the log and the release below, so that neither can change the error that is
  // returned.
  int err = pf_errnum();
  printk("pf_fsetclstlink error (%d)", err);
  // Not linked: the slot and its buffer go back.
  mw_disable_clink(file);
  return err;
}

// Room for a full printk line, and at least 1024 bytes.
constexpr UINT kDspText = PRINTK_LINE_MAX > 0x400 ? PRINTK_LINE_MAX : 0x400;

int dump_dsp_log() {
  printk_dsp_lmsg_t q{};
  int r = printk_get_dsp_lmsg(0x1000, &q);
  if (r < 1) {
    printk("mw_dump_dsp_log -- printk_get_dsp_lmsg() fails");
    return r;
  }
  // Prints one 32-byte record through a pool block of its own. Without a block that record is
  // dropped and the walk goes on.
  auto emit = [&q](std::uint32_t rec) {
    VP buf = nullptr;
    if (pget_mpl(1, kDspText, &buf) != E_OK || buf == nullptr) {
      printk("out of memory");
      return;
    }
    char* text = static_cast<char*>(buf);
    int n = printk_format_dsp_lmsg(text, dram_ptr(rec), q.image[0], q.image[1], q.image[2]);
    if (n < 0) n = 0;
    // Keeps the terminator inside the block even if the formatter reports more characters than
    // fit.
    if (n > static_cast<int>(kDspText) - 1) n = static_cast<int>(kDspText) - 1;
    text[n] = 0;
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
    // The text goes in as an argument, not as the format, because a record may contain percent
    // signs.
    printk("%s", text);
    rel_mpl(1, buf);
  };
  // The records form a ring between base and limit. With base 0x1000, limit 0x2000, start 0x1fc0
  // and end 0x1040, the walk is 0x1fc0, 0x1fe0, then 0x1000, 0x1020.
  if (q.end >= q.start) {
    for (std::uint32_t a = q.start; a < q.end; a += 32) emit(a);
  } else {
    for (std::uint32_t a = q.start; a < q.limit; a += 32) emit(a);
    for (std::uint32_t a = q.base; a < q.end; a += 32) emit(a);
  }
  return r;
}

}  // namespace

void mw_system_reset_for_test(void) {
  g_variant_latch = 0;
  g_variant_closed = false;
  g_clink = {};
}

int mw_sys_variant_init(void) {
  // A latch still at 0 means no variant was given and is published as -1. Run this once: a second
  // call would find -1 in the latch and overwrite the published code.
  mw_registry.variant_code = g_variant_latch == 0 ? -1 : g_variant_latch;
  g_variant_latch = -1;
  g_variant_closed = true;
  return 0;
}

int mw_sys_flags_init(void) {
  T_CFLG cf{TA_WMUL, 0};
  // Each flag is created before its handler is registered, because the handler sets the flag by
  // the id stored here. Interrupts are enabled separately, by command 0xb0000021.
  mw_registry.vout_irq_flag = static_cast<std::int16_t>(acre_flg(&cf));
  irq_request(1, 3, isr_vout, nullptr);
  mw_registry.irq2_flag = static_cast<std::int16_t>(acre_flg(&cf));
  irq_request(2, 3, isr_line2, nullptr);
  mw_registry.vdsp_irq_flag = static_cast<std::int16_t>(acre_flg(&cf));
  irq_request(3, 3, isr_vdsp, nullptr);
  return 0;
}

int mw_set_msg_callback(mw_msg_callback_t cb) {
  mw_registry.app_msg_cb = cb;
  return 0;
}

int mw_send_msg(std::uint32_t msg) {
  if (mw_registry.app_msg_cb != nullptr) mw_registry.app_msg_cb(msg);
  return 0;
}

int mw_wait_vdsp_irq(int count, int timeout_ms) {
  return wait_irq(mw_registry.vdsp_irq_flag, count, timeout_ms);
}

int mw_get_file_size(const char16_t* path) {
  ff_stat_t st{};
  if (ff_stat(path, &st) < 0) return 0;
  return static_cast<int>(st.size);
}

int mw_fsi_sync(int slot) {
  scardmgr_status_t st{};
  int r = scardmgr_get_status(slot, &st);
  if (r < 0) {
    printk("mw_fsi_sync(): scardmgr_get_status() failed.");
    return r;
  }
  // 0x0b and 0x0c are the FAT32 partition types. For another type there is nothing to sync, which
  // counts as success.
  if (st.part_type == 0x0b || st.part_type == 0x0c) return fsi_sync(slot);
  printk("mw_fsi_sync(): NOT FAT32. fsi_sync() were not executed.");
  return 0;
}

int mw_dsp_halt(void) {
  dsp_halt();
  return 0;
}

int mw_dump_dsp_log(void) { return dump_dsp_log(); }

int mw_disable_clink(const void* file) {
  for (auto& s : g_clink) {
    // The null test matters because a free slot has a null file and would match. An unknown file
    // changes nothing and still returns 0.
    if (file != nullptr && s.file == file) {
      s.file = nullptr;
      if (s.raw != nullptr) mw_mpl_rel(MW_MPL_FW_HEAP, s.raw);
      s.raw = nullptr;
      s.aligned = nullptr;
    }
  }
  return 0;
}

int mw_sync_all_drives(void) {
  static constexpr int kSlots[] = {3, 4, 1, 2, 0, 11};
  int bad = 0;
  for (int slot : kSlots) {
    scardmgr_slot_info_t info{};
    scardmgr_status_t st{};
    // A drive whose slot or status cannot be read, or that holds no card, is skipped and does not
    // count as a failure.
    if (scardmgr_get_slot_info(slot, &info) >= 0 && scardmgr_get_status(slot, &st) >= 0 && st.present)
      bad |= ff_drive_sync('A' + slot, 0) < 0;
  }
  return bad ? -1 : 0;  // every present drive was tried either way
}

// Makes the drive of path the root and has the index, DPOF, DBOS and playlist classes follow. A
// drive that is absent or unusable is not an error: the root becomes none and the result is 0.
int mw_set_root(const char16_t* path) {
  if (path == nullptr) return -1;
  int slot = slot_of_letter(path[0]);
  scardmgr_status_t st{};
  std::uint32_t none = static_cast<std::uint32_t>(-1);
  if (slot < 0 || slot >= 26 || scardmgr_get_status(slot, &st) < 0 || st.present == 0 ||
      st.part_type <= 0 || (st.flags & 1u) == 0) {
    mw_set_root_index(&none);
    return 0;
  }
  ff_vol_info_t vol{};
  if (ff_getvol('A' + slot, &vol) < 0) {
    printk("mw_set_root: driver not ready...");
    return -1;
  }
  ff_drive_setting('A' + slot, 0x80);
  // Kept so that the old root can be put back if the index class refuses the new path.
  std::uint32_t old = static_cast<std::uint32_t>(mw_get_root());
  std::uint32_t now = static_cast<std::uint32_t>(slot);
  mw_set_root_index(&now);
  // A root set while a recording holds the index store (a protected clip's
  // first move) leaves the store to the recording.
  const int check = mw_index_cmd(0xb4000006u, 0, 0);
  if (check >= 0)
    mw_send_msg(0x4006000bu);
  else if (check != MW_INDEX_CHECK_BUSY)
    mw_index_cmd(0xb4000007u, 0, 0);
  int id = mw_dmf_cmd(0xbc000004u, reinterpret_cast<VP_INT>(path), 0);
  if (mw_dmf_cmd(0xbc000031u, id, reinterpret_cast<VP_INT>(path)) < 0) {
    mw_set_root_index(&old);
    return -2;
  }
  // From here the root stays set whatever fails, and the result sums the failures: -4, -8 and -16
  // in the order below, so the last two together give -24.
  int result = 0;
  if (mw_dpof_cmd(0xbe000007u, reinterpret_cast<VP_INT>(path), 0) < 0) result = -4;
  if (mw_dbos_cmd(0xbf000006u, reinterpret_cast<VP_INT>(path), 0) < 0) result -= 8;
  if (mw_playlist_cmd(0xbd000011u, 0, 0) < 0) result -= 16;
  return result;
}

int mw_set_usbdl_mode(int value) {
  static std::uint8_t ptb[2048];
  if (get_ptb(ptb) < 0) {
    printk("Can't get partition information from flash device.");
    return -1;
  }
  // The whole block is read, this one byte replaced and the block written back, so the other 2047
  // bytes keep their values. Just the low 8 bits of value are stored.
  ptb[256] = static_cast<std::uint8_t>(value);
  if (set_ptb(ptb) < 0) {
    printk("Can't set partition information to flash device.");
    return -1;
  }
  return 0;
}

// Record of 0x11: {aligned out, raw out (-1 = plain allocation), size}.
typedef struct mw_mpl_req {
  void* aligned;
  void* raw;
  std::uint32_t size;
} mw_mpl_req_t;

int AMP_system_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (cmd) {
    case 0xb0000001u:
      if (g_variant_closed) return -1;
      g_variant_latch = static_cast<std::int32_t>(p1);
      return 0;
    case 0xb0000002u:
      if (p1 != 0) *reinterpret_cast<std::uint32_t*>(p1) = static_cast<std::uint32_t>(mw_registry.variant_code);
      return 0;
    case 0xb0000011u: {
      auto* req = reinterpret_cast<mw_mpl_req_t*>(p2);
      if (req == nullptr) return -1;
      if (req->raw == reinterpret_cast<void*>(static_cast<std::intptr_t>(-1))) {
        int r = mw_mpl_get(static_cast<int>(p1), &req->aligned, MW_MPL_NO_RAW, req->size);
        // Replaces the -1 marker, so the record comes back with a real pointer in both fields.
        if (r == 0) req->raw = req->aligned;
        return r;
      }
      return mw_mpl_get(static_cast<int>(p1), &req->aligned, &req->raw, req->size);
    }
    case 0xb0000012u: return mw_mpl_rel(static_cast<int>(p1), reinterpret_cast<void*>(p2));
    case 0xb0000013u: return static_cast<int>(mw_mpl_chk(static_cast<int>(p1)));
    case 0xb0000021u:
      irq_enable(1, isr_vout);
      irq_enable(2, isr_line2);
      irq_enable(3, isr_vdsp);
      return 0;
    case 0xb0000022u:
    case 0xb0000026u:
      return wait_irq(mw_registry.vout_irq_flag, static_cast<int>(p1), static_cast<int>(p2));
    case 0xb0000023u: return wait_irq(mw_registry.irq2_flag, static_cast<int>(p1), static_cast<int>(p2));
    case 0xb0000024u: return wait_irq(mw_registry.vdsp_irq_flag, static_cast<int>(p1), static_cast<int>(p2));
    case 0xb0000025u: {
      int mode = iav_get_dsp_op_mode();
      // The event to wait for depends on the DSP mode: the vdsp flag while encoding, the vout flag
      // while decoding, and no wait in another mode.
      if (mode == ENCODE_MODE) return wait_irq(mw_registry.vdsp_irq_flag, static_cast<int>(p1), static_cast<int>(p2));
      if (mode == DECODE_MODE) return wait_irq(mw_registry.vout_irq_flag, static_cast<int>(p1), static_cast<int>(p2));
      return -1;
    }
    case 0xb0000027u: return -1;
    case 0xb0000031u: irq_stats_clear(); return 0;
    case 0xb0000032u:
      irq_stats_snapshot();
      mw_print_task_stats();
      return 0;
    case 0xb0000033u:
      // Drives are synced and given a short delay before the reset, since nothing can be written
      // after it. The endless sleep keeps this case from running into the next one should the
      // reset return.
      mw_sync_all_drives();
      dly_tsk(100);
      loc_cpu();
      rct_soft_reset();
      unl_cpu();
      for (;;) slp_tsk();
    case 0xb0000061u: return get_time(reinterpret_cast<sys_tm*>(p1));
    case 0xb0000062u:
      if (p1 != 0) sys_set_time(reinterpret_cast<const sys_tm*>(p1));
      return 0;
    case 0xb0000071u:
      return mw_wcsicmp_prefix(reinterpret_cast<const char16_t*>(p1), reinterpret_cast<const char16_t*>(p2));
    case 0xb0000073u: return get_cluster_size(static_cast<int>(p1));
    case 0xb0000074u: return get_capacity(static_cast<int>(p1));
    case 0xb0000075u: return mw_get_free_space(static_cast<int>(p1) & 0xffff);
    case 0xb0000081u: return mw_sync_all_drives();
    case 0xb0000082u: return mw_set_root(reinterpret_cast<const char16_t*>(p1));
    case 0xb0000083u: return mw_set_root_index(reinterpret_cast<const std::uint32_t*>(p1));
    case 0xb0000084u: return mw_get_root();
    case 0xb0000085u: return enable_clink(reinterpret_cast<const ff_file_t*>(p1), static_cast<std::uint32_t>(p2));
    case 0xb0000086u: return mw_disable_clink(reinterpret_cast<const void*>(p1));
    case 0xb0000087u: return mw_get_file_size(reinterpret_cast<const char16_t*>(p1));
    case 0xb0000088u: return mw_fsi_sync(static_cast<int>(p1));
    case 0xb0000089u: return mw_dsp_halt();
    case 0xb0000091u: return mw_image_resize(reinterpret_cast<void*>(p1));
    case 0xb0000092u: return mw_set_msg_callback(reinterpret_cast<mw_msg_callback_t>(p1));
    case 0xb0000093u: return mw_send_msg(static_cast<std::uint32_t>(p1));
    case 0xb0000094u: return mw_dump_dsp_log();
    default:
      printk("AMP_system_cmd: unknown system command %X", cmd);
      return -1;
  }
}
