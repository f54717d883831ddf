/*
 * Runs a test body as a task on a simulated kernel and gives it RAM disks, file requests and host
 * tools to work with. run() sets up the tick and starts main_task, which calls the body; in the
 * body the kit is started, disks are opened, attached and then mounted, as mount_a does. The file
 * calls go through req to request, which posts to the server's mailbox and sleeps until it is
 * woken. Driver calls from the kit land in op_pread and op_pwrite, which work on g_disks. That
 * array outlives a run, so a test can fill an image before it and inspect the bytes afterwards,
 * with mtools, fsck or FatGeometry.
 */
#include "fat_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace ft {

namespace {

// The driver templates pick their slot by N, not by the handle they are passed. Contents stay from
// run to run until reset_disks.
std::array<TestDisk, kMaxTestDisks> g_disks;

// ------------------------------------------------------------------ driver
template <int N>
INT op_init(UW disk) {
  // The driver announces its own medium during init, without waiting for a call to media_inserted.
  return pdm_media_inserted(disk);
}
template <int N>
INT op_final(UW) {
  return 0;
}
template <int N>
INT op_mount(UW) {
  return 0;
}
template <int N>
INT op_unmount(UW) {
  return 0;
}
template <int N>
INT op_format(UW, const char* param) {
  // Records the call and leaves the image as it is. A null param is stored as text because a
  // std::string must not be assigned a null pointer.
  TestDisk& t = g_disks[N];
  ++t.format_calls;
  t.format_param = param ? param : "(null)";
  return 0;
}
template <int N>
INT op_pread(UW, UB* buf, UW sector, UW count, UW* done) {
  TestDisk& t = g_disks[N];
  *done = 0;
  // Counted and logged ahead of the checks, so refused reads show up too. A read is all or
  // nothing: *done stays 0 on either error.
  ++t.read_calls;
  if (t.log_io) t.io_log += "R " + std::to_string(sector) + " " + std::to_string(count) + "\n";
  if (t.fail_reads) return -1;
  // The sum is taken in 64 bits so that it cannot wrap: sector 0xffffffff with count 2 gives
  // 0x100000001, not 1, and is refused.
  if (static_cast<std::uint64_t>(sector) + count > t.sectors()) return -1;
  std::memcpy(buf, t.image.data() + static_cast<std::size_t>(sector) * 512, static_cast<std::size_t>(count) * 512);
  *done = count;
  return 0;
}
template <int N>
INT op_pwrite(UW, const UB* buf, UW sector, UW count, UW* done) {
  TestDisk& t = g_disks[N];
  *done = 0;
  ++t.write_calls;
  if (t.log_io) {
    // A hash stands in for the data, which keeps the log short but still shows a changed byte when
    // two logs are compared. It covers the whole buffer, even if the write is then refused or cut
    // off.
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < static_cast<std::size_t>(count) * 512; ++i) h = (h ^ buf[i]) * 16777619u;
    t.io_log += "W " + std::to_string(sector) + " " + std::to_string(count) + " " + std::to_string(h) + "\n";
  }
  if (t.write_protected) return -1;
  if (static_cast<std::uint64_t>(sector) + count > t.sectors()) return -1;
  // Copies sector by sector so that the budget can run out inside a call. With a budget of 3 and a
  // count of 8, three sectors reach the image, *done is 3 and the call returns -1.
  for (UW i = 0; i < count; ++i) {
    if (t.write_budget == 0) return -1;  // the power is gone
    std::memcpy(t.image.data() + (static_cast<std::size_t>(sector) + i) * 512, buf + i * 512, 512);
    // A budget of -1 is neither zero nor positive, so it is not counted down and the writes go on
    // without limit.
    if (t.write_budget > 0) --t.write_budget;
    ++t.sectors_written;
    ++*done;
  }
  return 0;
}
template <int N>
INT op_get_info(UW, blkdrv_disk_info* info) {
  TestDisk& t = g_disks[N];
  *info = blkdrv_disk_info{};
  // The size follows the image. sector_size changes just this report; reads and writes still count
  // in units of 512 bytes.
  info->total_sectors = t.sectors();
  info->heads = 255;
  info->sectors_per_track = 63;
  // One cylinder is 255 * 63 = 16065 sectors, and a partial one is dropped: 32768 sectors give 2.
  // The clamp keeps the value within 16 bits.
  info->cylinders = static_cast<UH>(std::min<std::uint32_t>(t.sectors() / (255 * 63), 65535));
  info->bytes_per_sector = static_cast<UH>(t.sector_size);
  info->media_attr = t.write_protected ? BLKDRV_MEDIA_WP : 0;
  return 0;
}

// The null entry is the format operation; kOpsFmt differs from this table in that entry alone.
template <int N>
const blkdrv_ops kOps = {op_init<N>, op_final<N>, op_mount<N>, op_unmount<N>, nullptr,
                         op_pread<N>, op_pwrite<N>, op_get_info<N>};
template <int N>
const blkdrv_ops kOpsFmt = {op_init<N>, op_final<N>, op_mount<N>, op_unmount<N>, op_format<N>,
                            op_pread<N>, op_pwrite<N>, op_get_info<N>};
template <int N>
INT op_bind(pdm_disk_tbl* tbl, UW ext) {
  // The flag is read at bind time, so set with_format_op before open_disk.
  tbl->ops = g_disks[N].with_format_op ? &kOpsFmt<N> : &kOps<N>;
  tbl->ext = ext;
  return 0;
}
// N must be known at compile time, so this table turns a disk number into its instance. A larger
// kMaxTestDisks needs more entries here, or the added ones are null.
INT (*const kBind[kMaxTestDisks])(pdm_disk_tbl*, UW) = {op_bind<0>, op_bind<1>, op_bind<2>, op_bind<3>};

// ------------------------------------------------------------------ run
constexpr INHNO kTick = 12;
// Raised by the tick event, reported by pending_line and cleared by tick_isr. It is a single flag,
// so ticks that fall due before the handler runs merge into one.
bool g_tick_pending = false;
sim::Event* g_tick = nullptr;
sim::Time g_tick_at = 0;
// Points at run()'s own parameter, so it is valid only while run() is active.
std::function<void()>* g_body = nullptr;
bool g_done = false;

int pending_line() { return g_tick_pending ? static_cast<int>(kTick) : -1; }
void tick_isr() {
  // Cleared in the handler, or pending_line would go on reporting the same interrupt.
  g_tick_pending = false;
  isig_tim();
}
void main_task(VP_INT) {
  (*g_body)();
  // Set before the stop, because run() reads it to tell a finished body from a run that ended
  // early.
  g_done = true;
  kit_stop(sim::StopReason::ScriptEnd, "test body done");
}

// Temporary directories go when the test program ends.
struct TempDirs {
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (const auto& d : dirs) {
      std::string cmd = "rm -rf '" + d + "'";
      int r = std::system(cmd.c_str());
      (void)r;
    }
  }
};
std::vector<std::string>& temp_dirs() {
  // Built on first use. The destructor runs at a normal exit, so a crash or abort leaves the
  // directories behind.
  static TempDirs t;
  return t.dirs;
}

// The pointer is valid as long as the string is. That is enough here, since the caller's string
// outlives the request that blocks on it.
template <typename S>
const void* str_arg(const S& s) {
  return static_cast<const void*>(s.c_str());
}

// Packs one request and hands back its result word, which callers cast to int, long or a file
// pointer. Changes the server makes to the request's other fields are dropped with r; further
// output has to come through the pointers. The const is cast off because the fields are plain
// pointers, some of them for output.
VP_INT req(INT code, UB drive, VP_INT p1, VP_INT p2, const void* p3, const void* p4 = nullptr, void* p5 = nullptr) {
  pf_req_t r{};
  r.code = code;
  r.drive = drive;
  r.p1 = p1;
  r.p2 = p2;
  r.p3 = const_cast<void*>(p3);
  r.p4 = const_cast<void*>(p4);
  r.p5 = p5;
  return request(r);
}

}  // namespace

TestDisk& disk(int n) { return g_disks[static_cast<std::size_t>(n)]; }

// This also frees the buffers that open_disk put in the drive record, so call it between runs, not
// while a kit is using them.
void reset_disks() {
  for (auto& d : g_disks) d = TestDisk{};
}

// A failed ASSERT returns from this function alone; the caller carries on unless it checks for
// fatal failures.
void start_kit() {
  ASSERT_EQ(pdm_init_diskmanager(), 0);
  ASSERT_EQ(pf_init_prfile2(0, nullptr), 0);
}

void open_disk(int n, UH fat_pages, UH data_pages, UW fat_buf, UW data_buf, UW partition) {
  TestDisk& t = disk(n);
  // The record is a member and not a local, so its address stays good after this function returns.
  // The disk number goes along as the ext value.
  t.bind = blkdrv_bind_rec{kBind[n], static_cast<UW>(n)};
  ASSERT_EQ(pdm_open_disk(&t.bind, &t.disk), 0);
  ASSERT_EQ(pdm_open_partition(t.disk, partition, &t.part), 0);
  std::size_t pages = static_cast<std::size_t>(fat_pages) + data_pages;
  // The areas are vectors of 32-bit words, which gives word alignment and explains the division by
  // 4. With the default 8 + 8 pages, buf_area has 16 * 512 / 4 = 2048 words.
  t.desc_area.assign(pages * PF_PAGE_DESC_SIZE / 4, 0);
  t.buf_area.assign(pages * 512 / 4, 0);
  // Holds raw pointers into the two vectors: resizing either of them later would leave the cache
  // pointing at freed memory.
  t.cache = pf_cache_cfg{t.desc_area.data(), t.buf_area.data(), fat_pages, data_pages, fat_buf, data_buf};
  t.rec = pf_drive_rec{};
  t.rec.part_handle = t.part;
  t.rec.cache = &t.cache;
  // The record points at itself, so a copy of it would still refer to this one.
  t.rec.self = &t.rec;
}

int attach(std::initializer_list<int> disks) {
  std::vector<pf_drive_rec*> recs;
  for (int n : disks) recs.push_back(&disk(n).rec);
  // A null pointer ends the list. The vector can be local because req returns after the answer has
  // come.
  recs.push_back(nullptr);
  return static_cast<int>(req(PF_REQ_ATTACH, 0, 0, 0, recs.data()));
}

// These two go straight to the disk manager, not through the server, and need the handle that
// open_disk stored.
void media_inserted(int n) { pdm_media_inserted(disk(n).disk); }
void media_ejected(int n) { pdm_media_ejected(disk(n).disk); }

bool run(std::function<void()> body, RunOptions opt) {
  sim::World world;
  world.set_until(opt.until_ms * sim::kMs);
  sim::Event tick;
  g_tick = &tick;
  g_tick_at = 0;
  g_tick_pending = false;
  // The event raises the interrupt and books its own next firing. Adding 1 ms to an absolute time
  // keeps the spacing even: 1, 2, 3 ms and so on. The lambda captures nothing and works through
  // the globals.
  tick.set([] {
    g_tick_pending = true;
    g_tick_at += sim::kMs;
    g_tick->schedule_at(g_tick_at);
  });
  g_tick_at = sim::kMs;
  tick.schedule_at(g_tick_at);
  g_body = &body;
  g_done = false;
  // Registers the handler under the same number that pending_line reports; the two must agree for
  // the tick to arrive.
  static const INIRTN inits[] = {[] {
    T_DINH d{TA_HLNG, tick_isr};
    def_inh(kTick, &d);
  }};
  KIT_STATIC_TASK tasks[] = {{1, TA_ACT, 0, main_task, opt.pri, 8192}};
  KIT_CONFIG cfg{inits, 1, tasks, 1};
  kit_set_hooks(nullptr);
  kit_set_irq_source(pending_line);
  kit_start(&cfg);
  // tick and body end with this function, so the interrupt source and the pointers to them are
  // taken away before it returns.
  kit_set_irq_source(nullptr);
  g_tick = nullptr;
  g_body = nullptr;
  // A body that blocks for good leaves g_done false once simulated time reaches until_ms.
  EXPECT_TRUE(g_done) << "the test body did not finish";
  return g_done;
}

// ------------------------------------------------------------------ client
VP_INT request(pf_req_t& r) {
  // The task id tells the server whom to wake, so this has to be called from a task inside run().
  // Any kernel error gives -1.
  ID tid = 0;
  if (get_tid(&tid) != E_OK) return -1;
  r.tid = tid;
  // A mailbox links the message itself through hdr and does not copy it. msg therefore has to stay
  // on this stack until the server has answered, which the sleep below ensures.
  pf_msg_t msg{};
  msg.req = r;
  if (snd_mbx(pf_get_server()->mbxid, &msg.hdr) != E_OK) return -1;
  if (slp_tsk() != E_OK) return -1;
  // The answer is written into the message, so copy it back to give the caller the result and any
  // other changed fields.
  r = msg.req;
  // The cache's page records (sectors, flags, use stamps) after the request.
  for (TestDisk& t : g_disks) {
    // Disks without a log or not yet opened are passed over. The others get a line whichever drive
    // the request was for, so a change in the cache shows even when no driver call was made.
    if (!t.log_io || t.desc_area.empty()) continue;
    std::uint32_t h = 2166136261u;
    for (std::uint32_t w : t.desc_area) h = (h ^ w) * 16777619u;
    t.io_log += "C " + std::to_string(h) + "\n";
  }
  return r.result;
}

INT errnum() { return pf_errnum(); }

pf_file_t* fopen(const std::string& path, const std::string& mode) {
  return reinterpret_cast<pf_file_t*>(req(PF_REQ_FOPEN, 0, 0, 0, path.c_str(), mode.c_str()));
}
// The string type picks the request code here and in the overloads below: std::string sends the
// plain one, u16s the W_ one.
pf_file_t* fopen(const u16s& path, const u16s& mode) {
  return reinterpret_cast<pf_file_t*>(req(PF_REQ_W_FOPEN, 0, 0, 0, path.c_str(), mode.c_str()));
}
int fclose(pf_file_t* f) { return static_cast<int>(req(PF_REQ_FCLOSE, 0, 0, 0, f)); }
// With a buffer in p3, the file moves to p4; calls that take just a file put it in p3.
long fread(void* buf, UW size, UW count, pf_file_t* f) { return static_cast<long>(req(PF_REQ_FREAD, 0, size, count, buf, f)); }
long fwrite(const void* buf, UW size, UW count, pf_file_t* f) {
  return static_cast<long>(req(PF_REQ_FWRITE, 0, size, count, buf, f));
}
// The position travels by address. The parameter lives until the request is answered, so pointing
// at it is fine.
int fseek(pf_file_t* f, UW pos) { return static_cast<int>(req(PF_REQ_FSEEK, 0, 0, 0, f, &pos)); }
int feof(pf_file_t* f) { return static_cast<int>(req(PF_REQ_FEOF, 0, 0, 0, f)); }
int fsync(pf_file_t* f) { return static_cast<int>(req(PF_REQ_FSYNC, 0, 0, 0, f)); }

int remove(const std::string& p) { return static_cast<int>(req(PF_REQ_REMOVE, 0, 0, 0, str_arg(p))); }
int remove(const u16s& p) { return static_cast<int>(req(PF_REQ_W_REMOVE, 0, 0, 0, str_arg(p))); }
int rename(const std::string& a, const std::string& b) {
  return static_cast<int>(req(PF_REQ_RENAME, 0, 0, 0, str_arg(a), str_arg(b)));
}
int rename(const u16s& a, const u16s& b) { return static_cast<int>(req(PF_REQ_W_RENAME, 0, 0, 0, str_arg(a), str_arg(b))); }
int move(const std::string& a, const std::string& b) {
  return static_cast<int>(req(PF_REQ_MOVE, 0, 0, 0, str_arg(a), str_arg(b)));
}
int mkdir(const std::string& p) { return static_cast<int>(req(PF_REQ_MKDIR, 0, 0, 0, str_arg(p))); }
int mkdir(const u16s& p) { return static_cast<int>(req(PF_REQ_W_MKDIR, 0, 0, 0, str_arg(p))); }
int mkdir_path(const std::string& p) { return static_cast<int>(req(PF_REQ_MKDIR_PATH, 0, 0, 0, str_arg(p))); }
int rmdir(const std::string& p) { return static_cast<int>(req(PF_REQ_RMDIR, 0, 0, 0, str_arg(p))); }
int chdir(const std::string& p) { return static_cast<int>(req(PF_REQ_CHDIR, 0, 0, 0, str_arg(p))); }
int chdir(const u16s& p) { return static_cast<int>(req(PF_REQ_W_CHDIR, 0, 0, 0, str_arg(p))); }
int stat(const std::string& p, pf_stat_t* st) { return static_cast<int>(req(PF_REQ_FSTAT, 0, 0, 0, str_arg(p), st)); }
int stat(const u16s& p, pf_stat_t* st) { return static_cast<int>(req(PF_REQ_W_FSTAT, 0, 0, 0, str_arg(p), st)); }
int setattr(const std::string& p, UW attr) { return static_cast<int>(req(PF_REQ_SETATTR, 0, attr, 0, str_arg(p))); }
int setattr_dir(const std::string& p, UW attr) {
  return static_cast<int>(req(PF_REQ_SETATTR_DIR, 0, attr, 0, str_arg(p)));
}
int findfirst(const std::string& pattern, UW mask, pf_dta_t* dta) {
  return static_cast<int>(req(PF_REQ_FINDFIRST, 0, mask, 0, str_arg(pattern), dta));
}
int findfirst(const u16s& pattern, UW mask, pf_dta_t* dta) {
  return static_cast<int>(req(PF_REQ_W_FINDFIRST, 0, mask, 0, str_arg(pattern), dta));
}
// There is no path here whose type could choose the request code, so wide does it.
int findnext(pf_dta_t* dta, bool wide) {
  return static_cast<int>(req(wide ? PF_REQ_W_FINDNEXT : PF_REQ_FINDNEXT, 0, 0, 0, dta));
}
// value travels in the request's drive field and mode in p1.
int chmod(pf_dta_t* dta, UW mode, UB value) { return static_cast<int>(req(PF_REQ_CHMOD, value, mode, 0, dta)); }
// The two strings fill p3 and p4, which leaves p5 for the count.
int cleandir(const std::string& dir, const std::string& pattern, UW filter, UW* count) {
  return static_cast<int>(req(PF_REQ_CLEANDIR, 0, filter, 0, str_arg(dir), str_arg(pattern), count));
}
int chmoddir(const std::string& dir, const std::string& pattern, UW filter, UW mode, UW* count) {
  return static_cast<int>(req(PF_REQ_CHMODDIR, 0, filter, mode, str_arg(dir), str_arg(pattern), count));
}
long cinsert(const std::string& p, UW pos, UW count) {
  return static_cast<long>(req(PF_REQ_CINSERT, 0, pos, count, str_arg(p)));
}
long cinsert(const u16s& p, UW pos, UW count) { return static_cast<long>(req(PF_REQ_W_CINSERT, 0, pos, count, str_arg(p))); }
long cdelete(const std::string& p, UW pos, UW count) {
  return static_cast<long>(req(PF_REQ_CDELETE, 0, pos, count, str_arg(p)));
}
int divide(const std::string& a, const std::string& b, UW offset) {
  return static_cast<int>(req(PF_REQ_DIVIDE, 0, offset, 0, str_arg(a), str_arg(b)));
}
int divide(const u16s& a, const u16s& b, UW offset) {
  return static_cast<int>(req(PF_REQ_W_DIVIDE, 0, offset, 0, str_arg(a), str_arg(b)));
}
int combine(const std::string& a, const std::string& b) {
  return static_cast<int>(req(PF_REQ_COMBINE, 0, 0, 0, str_arg(a), str_arg(b)));
}
int combine(const u16s& a, const u16s& b) { return static_cast<int>(req(PF_REQ_W_COMBINE, 0, 0, 0, str_arg(a), str_arg(b))); }

// The drive goes over as its letter, not as an index: mount('a') sends 0x61.
int mount(char drive) { return static_cast<int>(req(PF_REQ_MOUNT, static_cast<UB>(drive), 0, 0, nullptr)); }
int unmount(char drive, UW mode) { return static_cast<int>(req(PF_REQ_UNMOUNT, static_cast<UB>(drive), mode, 0, nullptr)); }
int format(char drive, const char* options) { return static_cast<int>(req(PF_REQ_FORMAT, static_cast<UB>(drive), 0, 0, options)); }
int getdev(char drive, pf_devinf_t* out) { return static_cast<int>(req(PF_REQ_GETDEV, static_cast<UB>(drive), 0, 0, out)); }
int getvol(char drive, pf_volinfo_t* out) { return static_cast<int>(req(PF_REQ_GETVOL, static_cast<UB>(drive), 0, 0, out)); }
int query(char drive, pf_drvquery_t* out) { return static_cast<int>(req(PF_REQ_DEVQUERY, static_cast<UB>(drive), 0, 0, out)); }
int setupfsi(char drive, UW mode) { return static_cast<int>(req(PF_REQ_SETUPFSI, static_cast<UB>(drive), mode, 0, nullptr)); }
int flush(char drive, UW value) { return static_cast<int>(req(PF_REQ_FLUSH, static_cast<UB>(drive), value, 0, nullptr)); }
int drive_setting(char drive, UW value) {
  return static_cast<int>(req(PF_REQ_DRVSET, static_cast<UB>(drive), value, 0, nullptr));
}
int get_fsicache(char drive, pf_fsicache_t* out) {
  return static_cast<int>(req(PF_REQ_GET_FSICACHE, static_cast<UB>(drive), 0, 0, out));
}
int set_fsicache(char drive, const pf_fsicache_t* in) {
  return static_cast<int>(req(PF_REQ_SET_FSICACHE, static_cast<UB>(drive), 0, 0, in));
}

// An item size of 1 makes fwrite's answer a byte count. 10000 bytes in chunks of 4096 go out as
// 4096, 4096 and 1808. Empty data leaves an empty file. chunk must be above 0, as it is the loop's
// step.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& data, UW chunk) {
  pf_file_t* f = fopen(path, "w");
  if (!f) return false;
  bool ok = true;
  for (std::size_t off = 0; off < data.size() && ok; off += chunk) {
    UW n = static_cast<UW>(std::min<std::size_t>(chunk, data.size() - off));
    ok = fwrite(data.data() + off, 1, n, f) == static_cast<long>(n);
  }
  // fclose stands first so that the file is closed even after a failed write.
  return fclose(f) == 0 && ok;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  out.clear();
  pf_file_t* f = fopen(path, "r");
  if (!f) return false;
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    long n = fread(buf.data(), 1, static_cast<UW>(buf.size()), f);
    // On an error, out keeps what was read up to then.
    if (n < 0) {
      fclose(f);
      return false;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    // A short read means the end. A file of exactly 8192 bytes takes a second read, which returns
    // 0.
    if (n < static_cast<long>(buf.size())) break;
  }
  return fclose(f) == 0;
}

// ------------------------------------------------------------------ host side
std::string temp_dir() {
  const char* base = std::getenv("LUMORA_BUILD_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fatkit-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer with a closing zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    // This fallback is not added to temp_dirs, or the clean-up at exit would delete /tmp itself.
    return "/tmp";
  }
  temp_dirs().push_back(buf.data());
  return buf.data();
}

int sh(const std::string& cmd, std::string* out) {
  int st = -1;
  // The parentheses make a chain such as a && b one command, so whatever is added around it
  // applies to the whole chain.
  std::string text = tsup::run("(" + cmd + ")", &st);
  if (out) *out = text;
  return st;
}

bool need_tool(const char* tool) {
  if (sh(std::string("command -v ") + tool + " >/dev/null") == 0) return true;
  ADD_FAILURE() << "required tool " << tool << " is missing (scripts/setup.sh installs dosfstools, mtools, fdisk)";
  return false;
}

std::vector<std::uint8_t> mkfs_image(const std::string& options, std::uint32_t kb) {
  // mkfs.fat -C wants to create the file itself, so each image gets a new directory. The size is
  // in units of 1024 bytes, and a failure gives an empty vector.
  std::string img = temp_dir() + "/mkfs.img";
  std::string out;
  if (sh("mkfs.fat -C " + options + " '" + img + "' " + std::to_string(kb), &out) != 0) {
    ADD_FAILURE() << "mkfs.fat " << options << ": " << out;
    return {};
  }
  return tsup::read_file(img);
}

std::uint64_t mkfs_file(const std::string& img, const std::string& options, std::uint32_t size_mb, bool partitioned) {
  std::string out;
  if (partitioned) {
    // sfdisk starts one partition at sector 2048 and runs it to the end of the file, and mkfs.fat
    // writes at that same sector. 2048 * 512 = 1048576 is the offset returned below; the three
    // have to change together.
    EXPECT_EQ(sh("truncate -s " + std::to_string(size_mb) + "M '" + img + "' && echo '2048,,c' | sfdisk -q '" + img +
                     "' && mkfs.fat --offset 2048 " + options + " '" + img + "'",
                 &out),
              0)
        << out;
  } else {
    EXPECT_EQ(sh("mkfs.fat -C " + options + " '" + img + "' " + std::to_string(size_mb * 1024), &out), 0) << out;
  }
  return partitioned ? 1024 * 1024 : 0;
}

void mount_a() {
  start_kit();
  open_disk(0);
  // Disk 0 is the one drive attached, so it is mounted as a.
  ASSERT_EQ(attach({0}), 0);
  ASSERT_EQ(mount('a'), 0) << errnum();
}

void boot_a(const std::vector<std::uint8_t>& image) {
  // Has to come before mount_a, because the driver takes the disk's size and contents from the
  // image.
  disk(0).image = image;
  mount_a();
}

std::string mtools(const std::string& tool, const std::string& image, const std::string& args, std::uint64_t offset,
                   int* status) {
  // "@@" gives mtools the byte offset of the volume, such as 1048576 for a partition from
  // mkfs_file. args reach the shell as they are, so the caller quotes them. A failing tool does
  // not fail the test; look at status.
  std::string cmd = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + tool + " -i '" + image + "@@" + std::to_string(offset) +
                    "' " + args;
  std::string out;
  int st = sh(cmd, &out);
  if (status) *status = st;
  return out;
}

int fsck(const std::string& image, std::string* out, std::uint64_t offset) { return tsup::fsck(image, out, offset); }

namespace {
std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t o) {
  // Put together from bytes because the boot sector has fields at odd offsets, such as 11, 17 and
  // 19.
  return static_cast<std::uint32_t>(b[o] | (b[o + 1] << 8));
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t o) { return le16(b, o) | le16(b, o + 2) << 16; }
}  // namespace

// Each region starts where the one before it ends: reserved sectors, FATs, fixed root, data. For a
// 2880-sector floppy with 1 reserved sector, 2 FATs of 9 sectors, 224 root entries and 1 sector
// per cluster, fat is 512, root 9728, data 16896 and clusters 2847, so bits is 12.
FatGeometry fat_geometry(const std::vector<std::uint8_t>& b) {
  FatGeometry g;
  std::size_t bps = le16(b, 11), spc = b[13], res = le16(b, 14), entries = le16(b, 17);
  // A zero in the 16-bit field means that the 32-bit one holds the value; the total below works
  // the same way.
  std::size_t fatsz = le16(b, 22) ? le16(b, 22) : le32(b, 36);
  std::size_t total = le16(b, 19) ? le16(b, 19) : le32(b, 32);
  g.fats = b[16];
  g.fat = res * bps;
  g.fat_bytes = fatsz * bps;
  g.root = g.fat + g.fats * g.fat_bytes;
  // Rounds the root up to whole sectors. FAT32 has 0 entries here, so data equals root.
  g.data = g.root + (entries * 32 + bps - 1) / bps * bps;
  g.cluster = spc * bps;
  g.clusters = static_cast<std::uint32_t>((total * bps - g.data) / g.cluster);
  // The cluster count alone decides the type: 4084 is still FAT12, 4085 is FAT16 and 65525 is
  // FAT32. This has to precede the fat32() call below.
  g.bits = g.clusters < 4085 ? 12 : g.clusters < 65525 ? 16 : 32;
  g.root_cluster = g.fat32() ? le32(b, 44) : 0;
  return g;
}

std::uint32_t FatGeometry::fat_get(const std::vector<std::uint8_t>& b, std::uint32_t c, int copy) const {
  std::size_t base = fat + static_cast<std::size_t>(copy) * fat_bytes;
  if (bits == 12) {
    // Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12 bits;
    // cluster 3 starts at byte 4 and takes the high 12.
    std::uint32_t w = le16(b, base + c + c / 2);
    return c & 1 ? w >> 4 : w & 0xfff;
  }
  // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
  return bits == 16 ? le16(b, base + c * 2) : le32(b, base + c * 4) & 0x0fffffff;
}

// Changes a single FAT copy; call it once per copy to keep them alike.
void FatGeometry::fat_set(std::vector<std::uint8_t>& b, std::uint32_t c, std::uint32_t v, int copy) const {
  std::size_t base = fat + static_cast<std::size_t>(copy) * fat_bytes;
  auto put = [&](std::size_t o, std::uint32_t x, int n) {
    for (int i = 0; i < n; ++i) b[o + i] = static_cast<std::uint8_t>(x >> (8 * i));
  };
  if (bits == 12) {
    std::size_t o = base + c + c / 2;
    std::uint32_t w = le16(b, o);
    // Keeps the four bits that belong to the neighbouring entry: for cluster 3, a word of 0x1235
    // and a value of 0xabc give 0xabc5.
    w = c & 1 ? (w & 0x000f) | (v & 0xfff) << 4 : (w & 0xf000) | (v & 0xfff);
    put(o, w, 2);
  } else if (bits == 16) {
    put(base + c * 2, v, 2);
  } else {
    // The reserved top four bits are carried over from the old entry.
    put(base + c * 4, (le32(b, base + c * 4) & 0xf0000000u) | (v & 0x0fffffffu), 4);
  }
}

std::size_t FatGeometry::entry(const std::vector<std::uint8_t>& b, const char* name11) const {
  std::size_t start = fat32() ? cluster_off(root_cluster) : root;
  // Scans the length of four clusters in a straight line, without following the FAT: 64 entries
  // with 512-byte clusters. name11 must be padded with spaces to 11 characters. Returning 0 is
  // unambiguous because the boot sector lies there.
  for (std::size_t o = start; o < start + cluster * 4 && o + 32 <= b.size(); o += 32)
    if (std::memcmp(b.data() + o, name11, 11) == 0) return o;
  return 0;
}

std::uint32_t FatGeometry::first_cluster(const std::vector<std::uint8_t>& b, std::size_t e) const {
  // The upper half at offset 20 counts on FAT32 only; the smaller types fit in the 16 bits at
  // offset 26.
  return le16(b, e + 26) | (fat32() ? le16(b, e + 20) << 16 : 0);
}

}  // namespace ft
