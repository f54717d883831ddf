/*
 * Stands in for the kernel-side, storage, media and USB services that the middleware calls, so
 * that its logic runs in a test without hardware. A test fills the one State behind s(), runs the
 * code, then looks at the logs there. Calls come in either straight through record() or from the
 * other doubles through hook(); both append to the same call list and ask the same answer
 * function, so the order across both is kept. Files are byte arrays keyed by path, with open
 * handles held apart from them. Run reset() before each test, then place files, cards and fake
 * cores; message queues, IAV objects and the raw partition live outside State.
 */
#include "audio/silent.h"
#include "fakes.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "kernel/kit.h"
#include "mw/fmt.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "../pending/seams.h"
#include "../pending/usb.h"
#include "mw/pending.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/gps.h"
#include "sys/romfs.h"
#include "storage/fwprog.h"
#include "storage/nand.h"
#include "storage/sdsm.h"
#include "storage/storage.h"

namespace fake {

// The object stays the same for the whole run and reset() assigns into it. References to it
// survive a reset, whereas pointers or iterators into its lists and maps do not.
State& s() {
  static State st;
  return st;
}

// Declared ahead because reset() needs them, while their bodies sit further down beside the data
// they clear.
void drop_open_files();
void install_placeholder_seams();
// State is replaced first, so whatever the later steps log lands in the new one. Any file handle a
// test still holds is dangling afterwards.
void reset() {
  s() = State{};
  drop_open_files();
  fmt_reset();
  install_placeholder_seams();
}

// Builds a status only; the test has to store it in s().cards under a slot before
// scardmgr_get_status finds it. The sector count is a fixed 1000.
scardmgr_status_t card(int present, std::uint32_t flags, int part_type) {
  scardmgr_status_t st{};
  st.present = static_cast<UB>(present);
  st.flags = flags;
  st.part_type = part_type;
  st.sectors = 1000;
  return st;
}
void make_heap(void) {
  // Pool id 1 is fixed and the kernel must be running by now. The null address asks the kernel to
  // find the 4 MiB itself, as the ITRON interface defines it.
  T_CMPL c{TA_TFIFO, 4 * 1024 * 1024, nullptr};
  cre_mpl(1, &c);
}

// Matches any part of a line, so a search for "drive 1" is also satisfied by "drive 12"; give
// enough text to be exact.
bool logged(const std::string& text) {
  for (const auto& l : s().log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Name and command must both match, and the parameters are ignored. For doubles that carry an id
// or a size in the command word, that value is what has to be asked for.
int count_calls(const std::string& who, std::uint32_t cmd) {
  int n = 0;
  for (const auto& c : s().calls)
    if (c.who == who && c.cmd == cmd) ++n;
  return n;
}

// The result is an index into the call list, so comparing two results tells which call came first.
// Check for -1 beforehand, because it would compare as earlier than everything.
int first_call(const std::string& who, std::uint32_t cmd) {
  const auto& calls = s().calls;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].who == who && calls[i].cmd == cmd) return static_cast<int>(i);
  return -1;
}

// Each byte becomes one UTF-16 unit, so this suits plain ASCII names and does not decode UTF-8.
// The unsigned cast matters where char is signed: without it byte 0xe9 would become 0xffe9 instead
// of 0x00e9.
std::u16string u(const char* t) {
  std::u16string r;
  for (; *t; ++t) r.push_back(static_cast<unsigned char>(*t));
  return r;
}

// Keeps the low byte of each unit, so names above U+00FF change: U+3042 turns into "B". Null gives
// an empty string.
std::string narrow(const char16_t* t) {
  std::string r;
  if (t == nullptr) return r;
  for (; *t; ++t) r.push_back(static_cast<char>(*t & 0xff));
  return r;
}

namespace {
int record(const char* who, std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  Call c{who, cmd, p1, p2};
  // The call is stored before the test is asked, so an answer function sees its own call as the
  // last entry and can, for example, fail only the third one. Without an answer function the
  // result is 0.
  s().calls.push_back(c);
  return s().answer ? s().answer(c) : 0;
}

// Files: paths are UTF-16 unless the calling task's mode is 0.
int g_mode = 1;
// Only mode 1 reads UTF-16; the other values take the pointer as bytes. Open modes pass through
// here too, so path and mode text must have the same width. Null becomes an empty path, which
// ff_fopen refuses.
std::u16string path_of(const void* p) {
  if (p == nullptr) return {};
  if (g_mode == 1) return std::u16string(static_cast<const char16_t*>(p));
  return u(static_cast<const char*>(p));
}

}  // namespace
}  // namespace fake

using fake::s;

// ------------------------------------------------------------------ system
constexpr std::size_t kRunawayLog = 100000;

int printk(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut in the log, though n still counts the full length.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s().log.emplace_back(buf);
  // A loop that logs without ever blocking freezes virtual time: stop the run
  // so that the test fails instead of hanging.
  if (s().log.size() > kRunawayLog) kit_stop(sim::StopReason::Fault, "runaway log: a loop never blocks");
  return n + 2;
}

namespace {
std::map<ID, std::string> g_names;
}
void task_set_name(ID tskid, const char* name) {
  // Id 0 means the calling task, so it is turned into the real id first and the name is stored
  // under that.
  if (tskid == 0) get_tid(&tskid);
  g_names[tskid] = name ? name : "";
}
// No such translation happens here, so asking for id 0 gives "?". The pointer leads into the
// stored string and is good only until that task is named again.
const char* task_get_name(ID tskid) {
  auto it = g_names.find(tskid);
  return it == g_names.end() ? "?" : it->second.c_str();
}
void extdev_set_string_updater(extdev_string_fn fn) { s().string_updater = fn; }
ER hmi_send_msg(std::uint32_t code) {
  s().hmi.push_back(code);
  return 0;
}
// The value must be equal in full, not just contained; an option that is not set counts as not
// matching.
int bootopt_has(const char* key, const char* value) {
  auto it = s().bootopts.find(key);
  return it != s().bootopts.end() && it->second == value ? 1 : 0;
}

// MQUEUE on the kernel: a deque per queue and an event flag for waiters.
namespace {
// In the flag, bit 1 says that room was made and bit 2 that a message arrived. The bits are only
// wake-up hints; the deque's size decides.
struct Mq {
  int cap;
  ID flg;
  std::deque<std::array<VP_INT, 3>> q;
};
std::map<int, Mq> g_mq;
int g_mq_next = 1;
}  // namespace
int cre_mqueue(int capacity) {
  // A next id of 1 means a fresh start, so queues left from an earlier kernel run are dropped
  // before the first new one.
  if (g_mq_next == 1) g_mq.clear();
  // Several tasks may wait on the flag, and TA_CLR clears the whole pattern when a wait is
  // released. That is why the waiting loops test the queue again after each wake-up.
  T_CFLG cf{TA_WMUL | TA_CLR, 0};
  int id = g_mq_next++;
  g_mq[id] = Mq{capacity, acre_flg(&cf), {}};
  return id;
}
int del_mqueue(int id) {
  g_mq.erase(id);
  return 0;
}
int snd_mqueue(int id, VP_INT a, VP_INT b, VP_INT c) {
  // An unknown id throws here. The reference stays good across the wait even if other queues are
  // created, as map entries do not move, but the queue must not be deleted meanwhile.
  auto& m = g_mq.at(id);
  // A loop and not a single check, because another sender can take the free place first. With
  // capacity 1, a second sender sleeps on bit 1 until rcv_mqueue pops the message and sets that
  // bit.
  while (static_cast<int>(m.q.size()) >= m.cap) {
    FLGPTN p;
    wai_flg(m.flg, 1, TWF_ORW, &p);
  }
  m.q.push_back({a, b, c});
  set_flg(m.flg, 2);
  return 0;
}
int psnd_mqueue(int id, VP_INT a, VP_INT b, VP_INT c) {
  auto& m = g_mq.at(id);
  // A full queue is refused at once, so this form suits callers that may not block.
  if (static_cast<int>(m.q.size()) >= m.cap) return -1;
  m.q.push_back({a, b, c});
  set_flg(m.flg, 2);
  return 0;
}
int rcv_mqueue(int id, VP_INT* a, VP_INT* b, VP_INT* c) {
  auto& m = g_mq.at(id);
  // The mirror of the sending side: sleep on bit 2, then look again, since another receiver may
  // have emptied the queue in between.
  while (m.q.empty()) {
    FLGPTN p;
    wai_flg(m.flg, 2, TWF_ORW, &p);
  }
  auto w = m.q.front();
  m.q.pop_front();
  *a = w[0];
  *b = w[1];
  *c = w[2];
  set_flg(m.flg, 1);
  return 0;
}
int prcv_mqueue(int id, VP_INT* a, VP_INT* b, VP_INT* c) {
  auto& m = g_mq.at(id);
  // With at least one message present, rcv_mqueue passes its loop without sleeping, so this call
  // does not block.
  if (m.q.empty()) return -1;
  return rcv_mqueue(id, a, b, c);
}
// Ids start at 1 again afterwards. No task may still be waiting on a queue when this runs, because
// its entry disappears.
void fake_mqueue_reset() {
  g_mq.clear();
  g_mq_next = 1;
}

void sys_get_time(sys_tm* out) { *out = s().now; }
// The clock does not run by itself: it shows what the test or this call last set. The separate
// copy and the counter let a test tell a set clock from its own starting time.
void sys_set_time(const sys_tm* t) {
  s().last_set = *t;
  s().now = *t;
  ++s().time_sets;
}
int rtc_status(void) { return s().rtc_ok; }
std::uint32_t rtc_time_to_sec(const sys_tm* t) {
  // Days from the civil date (proleptic Gregorian), then seconds.
  int y = t->year - (t->mon < 2 ? 1 : 0);
  // Works in blocks of 400 years, each 146097 days long. January and February already count to the
  // year before, which puts the leap day at the end of the counted year.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  // Months are 0-based on input and counted from March here: March (2) gives 0, January (0) gives
  // 10 and February (1) gives 11.
  int mp = (t->mon + 10) % 12;
  int doy = (153 * mp + 2) / 5 + t->mday - 1;
  // For 1 January 1970 y is 1969, so era is 4, yoe 369 and doy 306; doe becomes 134685 + 92 - 3 +
  // 306 = 135080.
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 to 1 January 1970: 4 * 146097 + 135080 - 719468 = 0.
  long days = static_cast<long>(era) * 146097 + doe - 719468;
  // One o'clock on 2 January 1970 gives 86400 + 3600 = 90000. The result is unsigned, so dates
  // before 1970 wrap to large values.
  return static_cast<std::uint32_t>(days * 86400 + t->hour * 3600 + t->min * 60 + t->sec);
}

int irq_request(int line, UW flags, irq_handler_t, void*) {
  // The handler is not kept, so no interrupt arrives through this fake; a test that needs one
  // calls the handler itself.
  fake::record("irq_request", static_cast<std::uint32_t>(line), static_cast<VP_INT>(flags), 0);
  return 0;
}
int irq_enable(int line, irq_handler_t) {
  fake::record("irq_enable", static_cast<std::uint32_t>(line), 0, 0);
  return 0;
}
void rct_soft_reset(void) { fake::record("rct_soft_reset", 0, 0, 0); }
UW rct_get_vout_freq(void) { return s().vout_freq; }
// The external audio oscillator at its power-on frequency.
std::uint32_t get_ext_audio_clk_freq(void) { return 12288000u; }
// The last value is what rct_get_vout_freq reports, and the list keeps every step, so a test can
// also check the order of changes.
void rct_set_vout_freq(UW hz) {
  s().vout_freq = hz;
  s().vout_freqs.push_back(hz);
}
void irq_stats_clear(void) { fake::record("irq_stats_clear", 0, 0, 0); }
void irq_stats_snapshot(void) { fake::record("irq_stats_snapshot", 0, 0, 0); }
int irq_stats_task_time_snap(int, UW* ms) {
  *ms = 0;
  return 0;
}
int irq_stats_irq_time_snap(int, UW* ms) {
  *ms = 0;
  return 0;
}
UW irq_stats_irq_count_snap(int) { return 0; }
int printk_get_dsp_lmsg(int, printk_dsp_lmsg_t*) { return 0; }
int printk_format_dsp_lmsg(char* buf, const void*, std::uint32_t, std::uint32_t, std::uint32_t) {
  buf[0] = 0;
  return 0;
}

// ------------------------------------------------------------------ storage
// Open files of the in-memory file system, handed out as ff_file_t handles.
struct FakeFile {
  // A handle stores the path and not the bytes, which are looked up at each access. Two handles on
  // one path therefore see each other's writes, and a file removed while open reads as empty.
  std::u16string path;
  std::size_t pos;
  // False for a mode that starts with "r" and has no "+"; ff_fwrite then writes nothing.
  bool write;
};
namespace {
// A handle is simply the address of a FakeFile under another type, so code outside this fake must
// not look inside it.
FakeFile* ff(ff_file_t* f) { return reinterpret_cast<FakeFile*>(f); }
// Handles left open (a power cut in a test) are dropped with the state.
std::vector<std::unique_ptr<FakeFile>>& open_files() {
  // The entries are held by pointer so that their addresses, which are the handles, stay put when
  // the vector grows or another file is closed.
  static std::vector<std::unique_ptr<FakeFile>> files;
  return files;
}
}  // namespace
namespace fake {
void drop_open_files() { open_files().clear(); }
}
volatile std::uint8_t ff_copy_cancel = 0;
int ff_file_drive_kind(const ff_file_t*) { return 1; }
int ff_file_drive(const ff_file_t* f) {
  // The drive is the distance of the path's first letter from A: a path on D gives 3. A handle
  // that is not open here falls back to the test's file_drive.
  for (const auto& o : open_files())
    if (reinterpret_cast<const ff_file_t*>(o.get()) == f) return o->path[0] - u'A';
  return s().file_drive;
}
void* ff_file_kit_handle(const ff_file_t* f) { return const_cast<ff_file_t*>(f); }

ff_file_t* ff_fopen(const void* path, const void* mode) {
  auto p = fake::path_of(path);
  std::u16string m = fake::path_of(mode);
  // The test can make one path fail. With refuse_mode 0 it fails in every mode, otherwise only
  // when the mode's first letter matches: refuse_mode "w" still lets a read through.
  if (p.empty() || (p == s().refuse_open && (s().refuse_mode == 0 || m[0] == s().refuse_mode))) return nullptr;
  bool exists = s().files.count(p) != 0;
  if (m[0] == u'r' && !exists) return nullptr;
  // Opening for writing creates the file or empties it at once, before anything is written.
  if (m[0] == u'w') s().files[p].clear();
  // Noted only after the refusals above, so a failed open leaves no entry in ops.
  s().ops.push_back("open " + fake::narrow(p.c_str()) + " " + fake::narrow(m.c_str()));
  // "a" writes behind what the file holds.
  const std::size_t at = m[0] == u'a' ? s().files[p].size() : 0;
  open_files().push_back(std::make_unique<FakeFile>(FakeFile{p, at, m[0] != u'r' || m.find(u'+') != std::u16string::npos}));
  return reinterpret_cast<ff_file_t*>(open_files().back().get());
}
int ff_fclose(ff_file_t* f) {
  if (f == nullptr) return -2;
  auto& v = open_files();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->get() == ff(f)) {
      // The handle is gone even when the test makes close_result an error, so a caller must not
      // close it a second time.
      v.erase(it);
      break;
    }
  return s().close_result;
}
std::uint32_t ff_fread(void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* f) {
  if (f == nullptr || buf == nullptr) return 0;
  auto& d = s().files[ff(f)->path];
  std::size_t want = static_cast<std::size_t>(size) * count;
  // The position may lie behind the end after a seek; comparing first keeps the unsigned
  // subtraction from wrapping.
  std::size_t have = ff(f)->pos < d.size() ? d.size() - ff(f)->pos : 0;
  std::size_t n = want < have ? want : have;
  if (n) std::memcpy(buf, d.data() + ff(f)->pos, n);
  ff(f)->pos += n;
  // Counts whole items, though the position moves by bytes. Three items of 4 from a 10-byte file
  // copy 10 bytes, return 2 and leave the position at 10. An item size of 0 would divide by zero
  // without the check.
  return size ? static_cast<std::uint32_t>(n / size) : 0;
}
std::uint32_t ff_fwrite(const void* buf, std::uint32_t size, std::uint32_t count, ff_file_t* f) {
  if (f == nullptr || buf == nullptr || !ff(f)->write) return 0;
  // The hook gets the byte count before anything is stored. A negative result acts like a full
  // card: 0 is returned, and file and position stay unchanged.
  if (s().write_hook && s().write_hook(size * count) < 0) return 0;
  auto& d = s().files[ff(f)->path];
  std::size_t n = static_cast<std::size_t>(size) * count;
  // The file grows only when the write passes its end, and a gap is filled with zeros: 2 bytes at
  // position 10 of a 4-byte file make it 12 long with bytes 4 to 9 zero.
  if (d.size() < ff(f)->pos + n) d.resize(ff(f)->pos + n);
  std::memcpy(d.data() + ff(f)->pos, buf, n);
  ff(f)->pos += n;
  return count;
}
int ff_fseek(ff_file_t* f, std::int32_t off, int whence) {
  if (f == nullptr) return -2;
  // As the file API: from the start an unsigned position, else a signed step.
  std::int64_t step = whence == 0 ? static_cast<std::int64_t>(static_cast<std::uint32_t>(off)) : off;
  std::int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<std::int64_t>(ff(f)->pos)
                                                     : static_cast<std::int64_t>(s().files[ff(f)->path].size());
  // Positions behind the end are allowed up to 0xffffffff. An offset of -1 from the start means
  // 4294967295, while from position 10 as a signed step it gives 9. A refused seek leaves the
  // position alone.
  if (base + step < 0 || base + step > 0xffffffffll) return -1;
  ff(f)->pos = static_cast<std::size_t>(base + step);
  return 0;
}
int ff_fsync(ff_file_t* f) {
  if (f == nullptr) return -2;
  // Counted even when the test makes the sync fail, so retries can be checked.
  ++s().fsyncs;
  return s().fsync_result;
}
int ff_feof(ff_file_t* f) {
  if (f == nullptr) return -2;
  // True as soon as the position reaches the end, without a read having to fail first as in C's
  // feof; an empty file is at its end from the start.
  return ff(f)->pos >= s().files[ff(f)->path].size() ? 1 : 0;
}
std::int64_t ff_ftell(ff_file_t* f) { return f ? static_cast<std::int64_t>(ff(f)->pos) : -2; }
// Only the id is checked, against 96. The mode is dropped, so how paths are read does not change
// through this call.
int ff_set_task_mode(ID tskid, int) { return tskid < 96 ? 0 : -1; }
int get_align_buf(void** aligned, void** raw, std::uint32_t size, std::uint32_t alignment, int) {
  if (aligned == nullptr || raw == nullptr || alignment == 0) return -1;
  // The extra alignment bytes leave room to move the start forward. For an alignment of 16, an
  // address ending in 8 moves by 8, and the outer remainder keeps an aligned address from moving a
  // full 16.
  auto* p = static_cast<std::uint8_t*>(std::malloc(size + alignment));
  if (p == nullptr) return -1;
  auto a = reinterpret_cast<std::uintptr_t>(p);
  *raw = p;
  *aligned = p + (alignment - a % alignment) % alignment;
  return 0;
}
// Takes the raw pointer from get_align_buf, not the aligned one, because only the raw one came
// from malloc.
int rel_align_buf(void* raw, int) {
  if (raw == nullptr) return -1;
  std::free(raw);
  return 0;
}
void clean_d_cache_region(const void*, UW) {}
void invalidate_d_cache_region(const void*, UW) {}
// The fake file system has no clusters.
int ff_cinsert(const void* path, std::uint32_t, std::uint32_t) {
  fake::record("ff_cinsert", 0, 0, 0);
  (void)path;
  return -1;
}
int ff_cdelete(const void* path, std::uint32_t, std::uint32_t) {
  fake::record("ff_cdelete", 0, 0, 0);
  (void)path;
  return -1;
}
int ff_divide(const void*, std::uint32_t, const void*) {
  fake::record("ff_divide", 0, 0, 0);
  return -1;
}
// No silent frames on the fake card.
int audio_silent_bs_alloc(void) { return -1; }
int audio_silent_bs_load(audio_silent_req_t*) { return -1; }
void audio_silent_bs_free(void) {}
int ff_combine(const void*, const void*) {
  fake::record("ff_combine", 0, 0, 0);
  return -1;
}
int ff_stat(const void* path, ff_stat_t* st) {
  auto p = fake::path_of(path);
  auto it = s().files.find(p);
  if (it == s().files.end()) return -1;
  if (st) {
    *st = ff_stat_t{};
    st->kind = 1;
    st->size = it->second.size();
    // The file must exist, but the test may claim another size for it, so very large files can be
    // tried without holding their bytes.
    if (auto big = s().stat_sizes.find(p); big != s().stat_sizes.end()) st->size = big->second;
  }
  return 0;
}
int ff_remove(const void* path) {
  auto p = fake::path_of(path);
  s().ops.push_back("remove " + fake::narrow(p.c_str()));
  // A forced error leaves the file in place; the attempt has been noted by then.
  if (s().remove_result < 0) return s().remove_result;
  return s().files.erase(p) ? 0 : -1;
}
int ff_move(const void* a, const void* b) {
  // Moves and copies are only noted: no entry in s().files changes. A test that reads the target
  // afterwards must put it there itself.
  s().ops.push_back("move " + fake::narrow(fake::path_of(a).c_str()) + " " + fake::narrow(fake::path_of(b).c_str()));
  return s().move_result;
}
int ff_copy(const void* a, const void* b) {
  s().ops.push_back("copy " + fake::narrow(fake::path_of(a).c_str()) + " " + fake::narrow(fake::path_of(b).c_str()));
  return s().copy_result;
}
int ff_mkdir(const void* path) {
  auto p = fake::path_of(path);
  s().ops.push_back("mkdir " + fake::narrow(p.c_str()));
  // An existing entry keeps its contents. The new one is empty, so ff_stat finds the directory and
  // reports size 0.
  s().files[p];  // directories are entries too
  return 0;
}
int ff_rmdir(const void* path) {
  // The directory's entry stays in s().files, and the result is the same remove_result that steers
  // ff_remove.
  s().ops.push_back("rmdir " + fake::narrow(fake::path_of(path).c_str()));
  return s().remove_result;
}
int ff_cleandir(const void* dir, const void* pat, std::uint32_t filter, std::uint32_t* count) {
  s().ops.push_back("cleandir " + fake::narrow(fake::path_of(dir).c_str()) + " " +
                    fake::narrow(fake::path_of(pat).c_str()) + " " + std::to_string(filter));
  if (count) *count = 0;
  return s().remove_result;
}
// Finds one named file (no wildcards); names in the caller's mode.
int ff_findfirst(const void* pattern, std::uint32_t, FF_DTA* dta) {
  auto p = fake::path_of(pattern);
  if (p.find(u'*') != std::u16string::npos || !s().files.count(p) || dta == nullptr) return -1;
  // Takes what follows the last backslash, or the whole text when there is none, so a file B.JPG
  // in some folder is reported as just "B.JPG".
  std::u16string base = p.substr(p.rfind(u'\\') == std::u16string::npos ? 0 : p.rfind(u'\\') + 1);
  *dta = FF_DTA{};
  // The name is written in the width the caller reads. In mode 1 the copy includes the terminator:
  // five characters take 12 bytes, and the name has to fit long_name.
  if (fake::g_mode == 1)
    std::memcpy(dta->long_name, base.c_str(), (base.size() + 1) * 2);
  else
    std::snprintf(reinterpret_cast<char*>(dta->long_name), sizeof dta->long_name, "%s", fake::narrow(base.c_str()).c_str());
  dta->size = s().files[p].size();
  return 0;
}
int ff_findnext(FF_DTA*) { return -1; }
int ff_chmod(FF_DTA*, int, int) { return -1; }
int ff_rename(const void*, const void*) { return -1; }
int ff_setattr(const void*, std::uint32_t) { return -1; }
int ff_setattr_dir(const void*, std::uint32_t) { return -1; }
// Only whether a label was given is noted, not its text.
INT stk_set_volume_label(const char* label) { return fake::record("volume_label", 0, label != nullptr ? 1 : 0, 0); }
int ff_getdev(int letter, ff_dev_info_t* info) {
  auto it = s().devs.find(letter);
  if (it == s().devs.end()) return -1;
  *info = it->second;
  return 0;
}
int ff_getvol(int letter, ff_vol_info_t*) { return s().devs.count(letter) ? 0 : -1; }
int ff_drive_setting(int letter, int value) {
  fake::record("ff_drive_setting", static_cast<std::uint32_t>(letter), value, 0);
  return 0;
}
int ff_drive_sync(int letter, int value) {
  return fake::record("ff_drive_sync", static_cast<std::uint32_t>(letter), value, 0);
}
int ff_format(int letter, const char* params) {
  s().ops.push_back(std::string("format ") + static_cast<char>(letter) + " " + params);
  return s().format_result;
}
// One mode serves all tasks here, and only the low two bits count: 5 becomes 1, which is UTF-16.
void ff_set_all_task_modes(int mode) { fake::g_mode = mode & 3; }
int ff_get_task_mode(void) { return fake::g_mode; }
int ff_set_own_task_mode(int mode) {
  fake::g_mode = mode & 3;
  return 0;
}

INT scardmgr_get_status(INT slot, scardmgr_status_t* out) {
  auto it = s().cards.find(slot);
  if (it == s().cards.end()) return -1;
  *out = it->second;
  return 0;
}
INT scardmgr_get_slot_info(INT slot, scardmgr_slot_info_t* out) {
  if (!s().cards.count(slot)) return -1;
  if (out) out->slot = slot;
  return 0;
}
INT scardmgr_set_slot2_monitor(INT on) { return fake::record("slot2_monitor", 0, on, 0); }
INT fsi_sync(INT slot) { return fake::record("fsi_sync", static_cast<std::uint32_t>(slot), 0, 0); }
// A slot is flagged once the test gives it a free-cluster figure, and scardmgr_get_free_space
// reads that same entry.
INT scardmgr_get_slot_flag(INT slot) { return s().slot_free_clusters.count(slot) ? 1 : 0; }
INT scardmgr_get_free_space(INT slot) {
  auto it = s().slot_free_clusters.find(slot);
  return it == s().slot_free_clusters.end() ? -1 : it->second;
}
INT scardmgr_get_fs_info(INT slot, scardmgr_fs_info_t* out) {
  // Slot 0 is drive A, slot 1 drive B and so on, so this answers from the same devs entries as
  // ff_getdev.
  auto it = s().devs.find('A' + slot);
  if (it == s().devs.end()) return -1;
  out->bytes_per_sector = static_cast<UH>(it->second.bytes_per_sector);
  out->sectors_per_cluster = static_cast<UB>(it->second.sectors_per_cluster);
  // Clusters are turned into sectors: 1000 clusters of 64 sectors give 64000.
  out->total_sectors = static_cast<std::uint32_t>(it->second.total_clusters * it->second.sectors_per_cluster);
  return 0;
}
int pf_fsetclstlink(void*, int mode, pf_clstlink_t* link) {
  return fake::record("clstlink", static_cast<std::uint32_t>(mode), link ? static_cast<VP_INT>(link->entries) : 0, 0);
}
INT pf_errnum(void) { return -99; }
namespace {
std::uint8_t g_ptb[2048];
}
int get_ptb(std::uint8_t* p) {
  // The full 2048 bytes are copied before the test answers, so the caller's buffer is overwritten
  // even when the answer is an error. set_ptb likewise stores first.
  std::memcpy(p, g_ptb, sizeof g_ptb);
  return fake::record("get_ptb", 0, 0, 0);
}
int set_ptb(std::uint8_t* p) {
  std::memcpy(g_ptb, p, sizeof g_ptb);
  return fake::record("set_ptb", 0, 0, 0);
}

// ------------------------------------------------------------------ DSP
// The DSP placeholder's IAV-object seam, the bit-rate and audio notes.
namespace fake {
// Turns a call from the other doubles into the same Call that record() makes, so tests search one
// list for both. A null name becomes an empty string.
int hook(const mw_pending_call_t* c, int* answer) {
  Call f{c->who ? c->who : "", c->cmd, c->p1, c->p2};
  s().calls.push_back(f);
  // These two calls are also kept in lists of their own with the arguments already typed, which
  // spares the test from filtering the call list.
  if (f.who == "dsp_set_bitrate_realtime") s().bitrate_factors.push_back(static_cast<int>(c->cmd));
  if (f.who == "ain_adjust_samples") s().ain_adjust.emplace_back(static_cast<int>(c->cmd), static_cast<int>(c->p1));
  *answer = s().answer ? s().answer(f) : 0;
  return 1;
}
}  // namespace fake

// A parsed movie record in the format cache (created on first use), with
// the file's current size so that the lookup keeps it.
namespace fake {
namespace {
int rec_init() { return 0; }
// The parameter id is the command word, the context's address p1 and the value p2. If the value is
// an address to be filled, the answer function must do that itself.
int rec_set(ctx_format_t* c, std::uint32_t id, VP_INT v) { return record("fmt_set", id, reinterpret_cast<VP_INT>(c), v); }
int rec_get(ctx_format_t* c, std::uint32_t id, VP_INT v) { return record("fmt_get", id, reinterpret_cast<VP_INT>(c), v); }
int rec_ctx(ctx_format_t*) { return -1; }
int rec_process(ctx_format_t*, std::uint32_t, VP_INT, VP_INT) { return -1; }
int rec_func(std::uint32_t sub, VP_INT arg) { return record("fmt_func", sub, arg, 0); }
const mw_format_ops kRecorder{rec_init, rec_set, rec_get, rec_ctx, rec_ctx, rec_process, rec_func};
}  // namespace
void install_format_recorder() {
  // Every row points at the recorder, so whichever format the code picks, the call is noted. The
  // tables that stood there are not saved.
  for (auto& slot : mw_registry.formats) slot = &kRecorder;
  mw_registry.format_count = MW_MAX_FORMATS;
}
void set_movie(const char16_t* name, std::uint8_t video_tag, std::uint32_t audio0) {
  fmt_create_cache();
  fmt_movie_t* m = fmt_cache_movie(name);
  m->parsed = 1;
  m->valid = 1;
  // The size is taken now, so put the file in place first, and call this again if its length
  // changes later.
  m->fsize = static_cast<std::uint32_t>(mw_get_file_size(name));
  m->mode = video_tag;
  m->audio_fmt = audio0;
}
}  // namespace fake

// A raw flash partition in memory for the raw index store.
namespace fake {
// The test gives data its size, and the sector count follows from it: 4096 bytes make 8 sectors.
// The writes and erases are kept here and not in the call list.
RawMedium& raw_medium() {
  static RawMedium m;
  return m;
}
}  // namespace fake
namespace {
int rm_is_init(int) { return fake::raw_medium().inited; }
int rm_init(int, UW) {
  fake::raw_medium().inited = 1;
  return 0;
}
UW rm_sectors(int) { return static_cast<std::uint32_t>(fake::raw_medium().data.size() / 512); }
int rm_read(int, void* buf, UW sec, UW n) {
  auto& m = fake::raw_medium();
  // The end is checked, not just the start: on an 8-sector medium, 2 sectors from sector 6 are
  // fine and 3 are refused with nothing copied. rm_write keeps the same limit.
  if ((sec + n) * 512 > m.data.size()) return -1;
  std::memcpy(buf, m.data.data() + sec * 512, n * 512);
  return 0;
}
int rm_write(int, const void* buf, UW sec, UW n) {
  auto& m = fake::raw_medium();
  if ((sec + n) * 512 > m.data.size()) return -1;
  std::memcpy(m.data.data() + sec * 512, buf, n * 512);
  // Only writes that went through are listed, as start sector and count, so a refused one leaves
  // no trace.
  m.writes.push_back({sec, n});
  return 0;
}
int rm_erase(int, UW) {
  auto& m = fake::raw_medium();
  // Fills the whole medium with 0xff, the erased state of NAND flash, whatever the arguments say.
  std::fill(m.data.begin(), m.data.end(), 0xff);
  ++m.erases;
  return 0;
}
const media_part_ops_t kRawOps{rm_is_init, rm_init, rm_sectors, rm_read, rm_write, rm_erase};
}  // namespace
// No sector-media layout: the raw index store uses the NAND partition.
const sm_layout_t* sm_layout_get(void) { return nullptr; }
const media_part_ops_t sm_part_ops{};
// No NAND started: the translation layer's partitions refuse.
INT nftl_api_is_init(INT) { return 0; }
INT nftl_api_init(INT, INT) { return -1; }
UW nftl_api_get_sectors(INT) { return 0; }
INT nftl_api_read(INT, void*, UW, UW) { return -1; }
INT nftl_api_write(INT, const void*, UW, UW) { return -1; }
INT nftl_api_erase_partition(INT, INT) { return -1; }
// No firmware programmer: every update fails.
INT fw_update_from_file(const char*, fwprog_progress_cb, void*) { return -1; }
// A file that is absent gives -1, which keeps it apart from an empty one with size 0.
int romfs_fsize(const char* name) {
  auto it = s().rom.find(name);
  return it == s().rom.end() ? -1 : static_cast<int>(it->second.size());
}

int romfs_read_file(const char* name, void* buf, std::uint32_t length, std::uint32_t offset) {
  auto it = s().rom.find(name);
  if (it == s().rom.end()) return -1;
  // Every read of an existing file counts, including one that starts behind the end and returns 0.
  ++s().rom_reads;
  const auto& d = it->second;
  if (offset >= d.size()) return 0;
  // A read near the end is shortened: length 4 at offset 8 of a 10-byte file copies 2 bytes. The
  // check above keeps the subtraction from wrapping.
  const std::size_t n = std::min<std::size_t>(length, d.size() - offset);
  std::memcpy(buf, d.data() + offset, n);
  return static_cast<int>(n);
}

int ff_wcs_to_romfs(const UH* path, char* out, std::uint32_t out_size) {
  std::uint32_t n = 0;
  for (; path[n] != 0; ++n) {
    // One place is kept for the terminator: an out_size of 4 takes three characters, and a fourth
    // fails with out left unterminated.
    if (n + 1 >= out_size) return -1;
    out[n] = path[n] > 0xff ? '_' : static_cast<char>(path[n]);
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

// IAV objects in DRAM: a 1024-byte bits ring and a ring of 16 descriptors
// per object id, at fixed addresses of a DRAM the test kit keeps alive.
namespace fake {
void dram(void) {
  static std::unique_ptr<soc::Dram> d;
  // A DRAM that a test created itself is used as it is; only when none exists does the kit make
  // one, which then lives until the program ends.
  if (!soc::dram_present()) d = std::make_unique<soc::Dram>();
}
IavObj& iav(int id) {
  static std::map<int, IavObj> objs;
  dram();
  auto& o = objs[id];
  // Memory is laid out and cleared on an id's first use. Id 2 gets its bits at 0xc4002000 and its
  // descriptors at 0xc5000200. Descriptor rings are 0x100 bytes apart, so 16 descriptors must fit
  // in that or neighbouring ids would overlap.
  if (o.bits.empty()) {
    std::uint32_t slot = static_cast<std::uint32_t>(id & 0xff);
    o.bits_addr = 0xc4000000u + slot * 0x1000u;
    o.desc_addr = 0xc5000000u + slot * 0x100u;
    o.bits = {static_cast<std::uint8_t*>(dram_span(o.bits_addr, 1024)), 1024};
    o.desc = {static_cast<bits_info_t*>(dram_span(o.desc_addr, 16 * sizeof(bits_info_t))), 16};
    std::memset(o.bits.data(), 0, o.bits.size());
    std::memset(static_cast<void*>(o.desc.data()), 0, o.desc.size_bytes());
  }
  return o;
}
}  // namespace fake

int iavobj_get_buf_info(int obj, iavobj_buf_info_t* out) {
  auto& o = fake::iav(obj);
  *out = {};
  out->bits_len = static_cast<std::uint32_t>(o.bits.size());
  out->bits_start = o.bits_addr;
  // The address of the last byte inside the ring: for id 1 it is 0xc40013ff.
  out->bits_last = o.bits_addr + out->bits_len - 1;
  return 0;
}
std::uint32_t iavobj_get_desc_wp(int obj) {
  auto& o = fake::iav(obj);
  // The counters run on without wrapping, so their difference is the number of waiting
  // descriptors; at 16 the ring is full.
  if (o.wr_desc - o.rd_desc >= o.desc.size()) return IAV_NO_SLOT;
  // Only the address wraps: a write counter of 17 points at slot 1.
  return o.desc_addr + static_cast<std::uint32_t>(o.wr_desc % o.desc.size() * sizeof(bits_info_t));
}
int iavobj_update_desc_wp(int obj) {
  // There is no check for a full ring here, so a writer asks iavobj_get_desc_wp for a slot first.
  ++fake::iav(obj).wr_desc;
  return 0;
}
// The fake's objects are the ids 1 to 255.
int iavobj_role_of(int id) { return id > 0 && id < 0x100 ? 0 : -1; }
int iavobj_role_object(int) { return 0; }
int iavobj_put_desc(int obj, const bits_info_t*) {
  return fake::record("iavobj_put_desc", static_cast<std::uint32_t>(obj), 0, 0);
}
// Audio objects: frames of 256 bytes.
std::uint32_t iavobj_get_audio_frame_size(int) { return 256; }
std::uint32_t iavobj_next_frame_pos(int obj) {
  auto& o = fake::iav(obj);
  // Moves on first and then reports, so the first call on a fresh object gives the ring's base
  // plus 256, and the fourth comes back to the base.
  o.wr_bits += 256;
  return o.bits_addr + static_cast<std::uint32_t>(o.wr_bits % o.bits.size());
}
std::uint32_t iavobj_get_bits_wp(int obj) {
  auto& o = fake::iav(obj);
  return o.bits_addr + static_cast<std::uint32_t>(o.wr_bits % o.bits.size());
}
int iavobj_update_bits_wp(int obj, std::uint32_t size) {
  fake::iav(obj).wr_bits += size;
  return 0;
}
std::uint32_t iavobj_get_desc_rp(int obj) {
  auto& o = fake::iav(obj);
  // Equal counters mean that nothing waits, whatever slot they point at.
  if (o.rd_desc == o.wr_desc) return IAV_NO_SLOT;
  return o.desc_addr + static_cast<std::uint32_t>(o.rd_desc % o.desc.size() * sizeof(bits_info_t));
}
int iavobj_update_desc_rp(int obj) {
  ++fake::iav(obj).rd_desc;
  return 0;
}
std::uint32_t iavobj_get_bits_rp(int obj) {
  auto& o = fake::iav(obj);
  return o.bits_addr + static_cast<std::uint32_t>(o.rd_bits % o.bits.size());
}
// Free bytes of the ring, 32 kept between the pointers as the DSP's.
int iavobj_query_bits_space(int obj) {
  auto& o = fake::iav(obj);
  const std::uint64_t used = o.wr_bits - o.rd_bits, len = o.bits.size();
  // An empty ring reports 1024 - 32 = 992 free bytes, and 992 used bytes report 0. The comparison
  // comes first because the values are unsigned and would wrap.
  return used + 32 >= len ? 0 : static_cast<int>(len - used - 32);
}
int cavld_job_push(std::uint32_t start, std::uint32_t end, std::uint32_t flag) {
  // Put on the list directly and not through record(), so the answer function is not asked and the
  // push always succeeds.
  fake::s().calls.push_back({"cavld_job_push", start, static_cast<VP_INT>(end), static_cast<VP_INT>(flag)});
  return 0;
}
int iavobj_dsp_update_bits_rp(int obj, std::uint32_t size) {
  fake::iav(obj).rd_bits += size;
  return 0;
}
int iavobj_set_ext_use_mode(int obj) {
  fake::s().calls.push_back({"iavobj_set_ext_use_mode", static_cast<std::uint32_t>(obj), 0, 0});
  return 0;
}
int iavobj_check_unsaved_size(int) { return fake::s().unsaved; }
// The muxers' read side is proved on the real IAV objects (firmware tests);
// here the n-th waiting descriptor, for the release step's marks.
std::uint32_t iavobj_peek_next_frame(int obj, int n) {
  fake::record("iavobj_peek_next_frame", static_cast<std::uint32_t>(obj), 0, 0);
  auto& o = fake::iav(obj);
  // Counting starts at 1 for the oldest waiting descriptor. With 3 read and 5 written, n of 2
  // gives slot 4 and n of 3 finds nothing. Nothing is moved by looking.
  if (n < 1 || o.rd_desc + static_cast<std::size_t>(n) > o.wr_desc) return IAV_NO_SLOT;
  return o.desc_addr + static_cast<std::uint32_t>((o.rd_desc + static_cast<std::size_t>(n) - 1) % o.desc.size() *
                                                  sizeof(bits_info_t));
}

// The read side's removal and the object figures the recorder's file side
// reads; removals are recorded with the object id.
int iavobj_check_avail_desc(int obj) {
  auto& o = fake::iav(obj);
  return static_cast<int>(o.wr_desc - o.rd_desc);
}
int iavobj_remove_next_frame(int obj) {
  fake::record("iavobj_remove_next_frame", static_cast<std::uint32_t>(obj), 0, 0);
  auto& o = fake::iav(obj);
  // Stops at the write counter, unlike iavobj_update_desc_rp, so removing from an empty ring is
  // noted but harmless. The bits pointer does not move with it.
  if (o.rd_desc < o.wr_desc) ++o.rd_desc;
  return 0;
}
std::uint32_t iavobj_get_bits_base(int obj) { return fake::iav(obj).bits_addr; }
std::uint32_t iavobj_get_bits_len(int obj) { return static_cast<std::uint32_t>(fake::iav(obj).bits.size()); }
std::uint32_t iavobj_get_bits_limit(int obj) {
  auto& o = fake::iav(obj);
  return o.bits_addr + static_cast<std::uint32_t>(o.bits.size()) - 1;
}
// Noted only: the counters stay, so descriptors still waiting are found after a flush.
int iavobj_flush(int obj) { return fake::record("iavobj_flush", static_cast<std::uint32_t>(obj), 0, 0); }
// The length is in bytes, not in descriptors.
std::uint32_t iavobj_get_desc_len(int obj) { return static_cast<std::uint32_t>(fake::iav(obj).desc.size_bytes()); }
int iavobj_clear_frame_thres(int obj) { return fake::record("iavobj_clear_frame_thres", static_cast<std::uint32_t>(obj), 0, 0); }
int iavobj_clear_mem_runout(int obj) { return fake::record("iavobj_clear_mem_runout", static_cast<std::uint32_t>(obj), 0, 0); }
std::uint32_t iav_get_enc_frame_mark(void) { return 0; }
UW get_core_freq(void) { return fake::s().core_hz; }

// The GPS service's track text: the test's, none by default.
volatile UB gps_new_data = 0;
int gps_get_ext_track_data(UW* size, const char** data) {
  if (size) *size = static_cast<UW>(fake::s().gps_text.size());
  // The pointer leads into State and holds only until the test changes gps_text or calls reset().
  if (data) *data = fake::s().gps_text.c_str();
  return 0;
}

// The GPS service's latest fix: none.
int gps_get_info(gps_info_t* out) {
  if (out) *out = gps_info_t{};
  return 1;
}

void rct_usb_enable(void) { fake::record("rct_usb_enable", 0, 0, 0); }
void udc_hw_reset(void) { fake::record("udc_hw_reset", 0, 0, 0); }
// The USB library's class table and device information, as the middleware
// sees them: noted, no class starts.
int usb_class_init(int class_id) {
  return mw_pending_answer("usb_class_init", static_cast<std::uint32_t>(class_id), 0, 0, -1);
}
void usb_class_final(void) { mw_pending_answer("usb_class_final", 0, 0, 0, 0); }
void usb_stack_shutdown(void) { mw_pending_answer("usb_stack_shutdown", 0, 0, 0, 0); }
int usb_class_set_device_info(int class_id, const void* info) {
  return mw_pending_answer("usb_class_set_device_info", static_cast<std::uint32_t>(class_id),
                           reinterpret_cast<VP_INT>(info), 0, -1);
}
int usb_class_running(void) { return 0; }
// The web camera's services as the streams use them: a host that streams
// and takes every transfer, steered through the seam.
uavc_pending_state& uavc_pending(void) {
  static uavc_pending_state s;
  return s;
}
int uavc_tx(int pipe, const void* data, std::uint32_t size, std::uint32_t* actual, int timeout_ms) {
  // This local name hides the accessor s() for the rest of the function; the steering here comes
  // from uavc_pending() and not from State.
  auto& s = uavc_pending();
  const int r = s.tx ? s.tx(pipe, data, size, timeout_ms) : 0;
  // A transfer goes through whole or not at all: a negative result from the test gives 0 bytes and
  // -1, anything else the full size.
  if (actual) *actual = r < 0 ? 0 : size;
  return r < 0 ? -1 : 0;
}
int uavc_tx_ep3(const void* data, std::uint32_t size) {
  std::uint32_t actual = 0;
  // The byte count is dropped, so the caller learns only success or failure.
  return uavc_tx(UAVC_PIPE_EXT, data, size, &actual, 200);
}
std::uint8_t uavc_get_xu11_value(void) { return uavc_pending().xu11; }
std::uint32_t uavc_get_xu12_value(void) { return uavc_pending().xu12; }
std::uint8_t uavc_xfer_mode(void) { return uavc_pending().xfer_mode; }
int uavc_video_ready(void) { return 1; }
int uavc_audio_ready(void) { return 1; }
int uavc_close_device(void) {
  ++uavc_pending().closes;
  return 0;
}
// All the asked bits must be set: with status 5, asking for 4 gives 1 and asking for 6 gives 0.
// Asking for no bits gives 1.
int uavc_check_device_status(std::uint32_t bits) { return (uavc_pending().status & bits) == bits ? 1 : 0; }
void uavc_set_device_status(std::uint32_t bits) { uavc_pending().status |= bits; }
void uavc_clear_device_status(std::uint32_t bits) { uavc_pending().status &= ~bits; }
int udc_get_dev_state(void) { return mw_pending_answer("udc_get_dev_state", 0, 0, 0, 0); }
int udc_get_speed_field(void) { return mw_pending_answer("udc_get_speed_field", 0, 0, 0, -1); }
int udc_get_option(void) { return mw_pending_answer("udc_get_option", 0, 0, 0, -1); }
void udc_set_option(int value) { mw_pending_answer("udc_set_option", static_cast<std::uint32_t>(value), 0, 0, 0); }
int udc_is_initialized(void) { return fake::record("udc_is_initialized", 0, 0, 0); }

// The mass-storage drives as the middleware sees them: the mount list kept,
// no drive record to read.
namespace {
constexpr int kMscDrives = 14;
std::array<int, kMscDrives> g_mounted{};  // drives in mount order
// Only this many entries at the front of g_mounted are valid; what lies behind them is left over.
int g_mount_count = 0;
std::array<std::uint8_t, kMscDrives> g_host_access{};
std::array<msc_inquiry_t, kMscDrives> g_inquiry{};
}  // namespace
int msc_mount(int drive) {
  int r = 0;
  if (drive < 0 || drive >= kMscDrives) {
    printk("[msc] drive %d is not valid...", drive);
    r = -1;
  } else if (g_mount_count >= kMscDrives) {
    printk("[msc] mount table is full...");
    r = -1;
  } else {
    g_mounted[g_mount_count++] = drive;
  }
  // The list has changed by now, so a test's answer replaces the result but does not undo the
  // mount.
  return mw_pending_answer("msc_mount", static_cast<std::uint32_t>(drive), 0, 0, r);
}
int msc_is_mounted(int drive) {
  for (int i = 0; i < g_mount_count; ++i)
    if (g_mounted[i] == drive) return 1;
  return 0;
}
int msc_unmount(int drive) {
  for (int i = 0; i < g_mount_count; ++i)
    if (g_mounted[i] == drive) {
      // Closes the gap and keeps the mount order: taking 5 out of 2, 5, 7 leaves 2, 7. Only the
      // first matching entry goes.
      for (int k = i + 1; k < g_mount_count; ++k) g_mounted[k - 1] = g_mounted[k];
      --g_mount_count;
      return 0;
    }
  printk("[msc] drive %d is not mounted...", drive);
  return -1;
}
int msc_unmount_all(void) {
  g_mount_count = 0;
  return 0;
}
int msc_set_drive_inquiry(int drive, const msc_inquiry_t* inq) {
  if (drive < 0 || drive >= kMscDrives || inq == nullptr) return -1;
  g_inquiry[drive] = *inq;
  return 0;
}
// No class, so no drive status record to read or option to set.
int msc_get_drive_status(int drive, std::uint32_t*, std::uint32_t*) {
  return mw_pending_answer("msc_get_drive_status", static_cast<std::uint32_t>(drive), 0, 0, -1);
}
int msc_set_drive_option(int, int, int) { return -1; }
int msc_set_drive_host_access(int drive, int on) {
  if (drive < 0 || drive >= kMscDrives) return -1;
  g_host_access[drive] = on ? 1 : 0;
  return 0;
}

void msc_doubles_reset() {
  // Setting the count to 0 is enough to empty the list, so g_mounted itself is not cleared.
  g_mount_count = 0;
  g_host_access = {};
  g_inquiry = {};
}

namespace fake {
void install_placeholder_seams() {
  // The general reset comes before the hook and the raw partition are set; in the other order it
  // could undo them.
  mw_pending_reset_all();
  msc_doubles_reset();
  dsp_pending() = dsp_pending_state{};
  mw_pending_set_hook(hook);
  nftl_pending_set_raw(&kRawOps);
}
}  // namespace fake

// A DMF implementation whose commands land in the call log as "dmf" with the
// argument in p2 and answer what the test's answer function says.
#include "mw/dmf.h"
namespace fake {
namespace {
int dmf_init(std::int32_t* id) {
  // An id of 0xff becomes 0, and any other id is kept as the caller gave it.
  if (*id == 0xff) *id = 0;
  return 0;
}
int dmf_create(const dmf_instance_cfg*) { return 0; }
int dmf_op3() { return 0; }
int dmf_op(VP_INT, VP_INT) { return 0; }
int dmf_cmd(std::uint32_t cmd, VP_INT arg) { return record("dmf", cmd, 0, arg); }
const mw_dmf_ops kDmf{dmf_init, dmf_create, dmf_op3, dmf_op, dmf_op, dmf_cmd};
}  // namespace

void use_fake_dmf() {
  // The front is cleared before the fake takes row 0, and the instances are created last, because
  // their create command has to reach the fake.
  dmf_front_reset();
  mw_registry.dmf[0] = &kDmf;
  for (char16_t letter : {u'A', u'D'}) {
    dmf_instance_cfg_t c{letter, 3, 0, nullptr};
    std::int32_t row = 0;
    mw_dmf_cmd(MW_DMF_CREATE_INSTANCE, reinterpret_cast<VP_INT>(&c), reinterpret_cast<VP_INT>(&row));
  }
  // Every type is mapped to the same storage type, so the choice of type does not influence which
  // naming scheme a test sees.
  for (auto& v : dmf_vrtype_map) v = DMF_STYPE_DCF;
}
}  // namespace fake

// The board's memory map as far as the middleware reads it: 128 MiB of DRAM.
memmap_t memmap = [] {
  memmap_t m{};
  m.total = 0x8000000u;
  return m;
}();

// The DSP boot and halt as the firmware without microcode answers them.
int dsp_boot(int mode) { return mw_pending_answer("dsp_boot", static_cast<std::uint32_t>(mode), 0, 0, -1); }
int dsp_halt(void) { return mw_pending_answer("dsp_halt", 0, 0, 0, 0); }

// A recorder core that logs what reaches it as "recorder" (set and get as
// 0xba000005 and 0xba000006 with the parameter id in p1) and answers what
// the test's answer function says.
#include "mw/kind_ops.h"
namespace fake {
namespace {
int rc_init() { return 0; }
int rc_create(const mw_recorder_ops* k, std::int32_t* out) {
  // Nothing is written through out here; a test that needs a pipe number stores it from the answer
  // function, which finds the address in p2.
  return record("recorder", 0xba000003u, reinterpret_cast<VP_INT>(k), reinterpret_cast<VP_INT>(out));
}
int rc_release(int pipe) { return record("recorder", 0xba000004u, pipe, 0); }
int rc_set(std::uint32_t id, std::uint32_t v) { return record("recorder", 0xba000005u, static_cast<VP_INT>(id), static_cast<VP_INT>(v)); }
int rc_get(std::uint32_t id, std::uint32_t* out) {
  // As with create, the value to be read is filled in by the answer function through p2, or the
  // caller keeps what it had.
  return record("recorder", 0xba000006u, static_cast<VP_INT>(id), reinterpret_cast<VP_INT>(out));
}
int rc_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return record("recorder", cmd, p1, p2); }
const rec_core_ops_t kRecorderCore{rc_init, rc_create, rc_release, rc_set, rc_get, rc_cmd};
}  // namespace
void use_fake_recorder() { mw_registry.recorder_core = &kRecorderCore; }
}  // namespace fake

// A player core that logs every player command as "player" and answers
// what the test's answer function says (for the callers of the player
// class; the core itself is tested on its own).
namespace fake {
namespace {
// Fills four rows of the table and leaves no trace in the log.
int pc_two(VP_INT, VP_INT) { return 0; }
void* pc_mpl(VP_INT) { return nullptr; }
int pc_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return record("player", cmd, p1, p2); }
int pc_unsupported(VP_INT) { return -1; }
// Create and release have rows of their own but are logged under command codes, so a test searches
// for them like any other player command.
int pc_create(VP_INT t, VP_INT out) { return record("player", 0xc0000001u, t, out); }
int pc_release(VP_INT p, VP_INT a) { return record("player", 0xc0000002u, p, a); }
const mw_player_ops kPlayerCore{pc_two, pc_two, pc_create, pc_release, pc_two, pc_two, pc_mpl, pc_cmd, pc_unsupported};
}  // namespace
void use_fake_player() { mw_registry.player = &kPlayerCore; }
}  // namespace fake
