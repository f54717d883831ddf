// The player's software CAVLC path around the codec library's CAVLD
// transcoder: buffers, the output ring, the worker's step, trick-play
// skipping, the synchronous decode and the thumbnail conversion in place.
#include "plyr_cavlc.h"

#include <cstring>

#include "codec/cavld.h"
#include "dsp/cavlc.h"
#include "dsp/cmd.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "kernel/itron.h"
#include "kernel/kit.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kScratchBytes = 0x20000;
constexpr std::uint32_t kWrapBytes = 0x10000;
constexpr std::uint32_t kWorkingBytes = 0xA000;
constexpr std::uint32_t kJobRingBytes = 2560;
static_assert(kJobRingBytes == CAVLD_JOBS * sizeof(cavld_job_t));
// Below this much free output a wake-up decodes nothing: the job waits.
constexpr int kOutputRoom = 0x60000;
constexpr int kNowMax = 8;
constexpr int kNowMaxI = 4;
constexpr std::uint32_t kSliceI = 2;
constexpr std::uint32_t kRefused = 0x1c;  // the DSP's status for a picture it could not decode

struct Glue {
  std::uint32_t out_created = 0, out_size = 0;
  int out_obj = 0;
  std::uint32_t skip_flag = 0;
  std::int32_t skip_counter = 0;
  std::uint32_t skip_period = 0;
  cavld_worker_t* worker = nullptr;
  void* jobs = nullptr;  // the 2560-byte job ring
  void* scratch = nullptr;
  void* wrap = nullptr;
  void* working = nullptr;
  bool thumb = false;
  // The per-call counter, the last output's size and last byte.
  std::uint32_t calls = 0, last_size = 0, last_byte = 0;
  // Pictures refused since the set-up.
  std::uint32_t refused = 0;
};

Glue g;
// A new run starts from power-on: the last run's worker and buffers are gone.
[[maybe_unused]] const bool g_resets_at_run_end = kit_at_run_end([] { g = Glue{}; }) == 0;

std::uint32_t addr(void* p) { return p != nullptr ? dram_addr(p) : 0; }

bool take(std::uint32_t n, void** block) {
  if (*block != nullptr) return true;
  VP b = nullptr;
  if (pget_mpl(HEAP_MPLID, n, &b) != E_OK || b == nullptr) return false;
  *block = b;
  return true;
}

void give(void** block) {
  if (*block != nullptr) rel_mpl(HEAP_MPLID, *block);
  *block = nullptr;
}

// The three buffers of the transcoder: 0, or 1, 2, 3 for the one that failed.
int decoder_buffers() {
  if (!take(kScratchBytes, &g.scratch)) return 1;
  if (!take(kWrapBytes, &g.wrap)) return 2;
  if (!take(kWorkingBytes, &g.working)) return 3;
  return 0;
}

// The library's context for an input ring and an output ring.
void setup_decoder(std::uint32_t in_base, std::uint32_t in_limit, std::uint32_t out_base, std::uint32_t out_limit) {
  std::memset(g.working, 0, kWorkingBytes);
  cavld_cfg = {};
  cavld_cfg.ring_base = in_base;
  cavld_cfg.ring_limit = in_limit;
  cavld_cfg.out_ring_base = out_base;
  cavld_cfg.out_ring_limit = out_limit;
  cavld_cfg.linear_buf = addr(g.wrap);
  cavld_cfg.out_buf = addr(g.scratch);
  cavld_cfg.work_mem = addr(g.working);
  cavld_setup();
  cavld_init();
  g.calls = 0;
  g.refused = 0;
  iav_forget_refused_pictures();
}

// A refused picture counts and is reported as the DSP's own decode errors.
void report_refused() {
  ++g.refused;
  iav_report_refused_picture(kRefused);
}

// The input of a slice [start, end] (end inclusive, below start when the
// slice wraps round the ring): the window the transcoder reads; false when
// a wrapping slice does not fit the wrap buffer.
bool window(std::uint32_t start, std::uint32_t end, std::uint32_t* win_start, std::uint32_t* win_end) {
  const std::uint32_t base = cavld_cfg.ring_base, limit = cavld_cfg.ring_limit;
  if (start < base || start > limit || end < base || end > limit) return false;
  if (end >= start) {
    *win_start = start;
    *win_end = end;
    invalidate_d_cache_region(dram_span(start, end - start + 1), end - start + 1);
    return true;
  }
  const std::uint32_t n1 = limit - start + 1, n2 = end - base + 1;
  if (n1 + n2 > kWrapBytes) return false;
  auto* w = static_cast<std::uint8_t*>(g.wrap);
  std::memcpy(w, dram_span(start, n1), n1);
  std::memcpy(w + n1, dram_span(base, n2), n2);
  *win_start = addr(g.wrap);
  *win_end = *win_start + n1 + n2 - 1;
  return true;
}

// Runs the transcoder on one window; the bytes it wrote into the scratch
// buffer, 0 when it refused the picture.
std::uint32_t transcode(std::uint32_t win_start, std::uint32_t win_end) {
  cavld_cfg_t& c = cavld_cfg;
  c.win_start = c.cur = win_start;
  c.win_end = win_end;
  c.out_pos = c.out_buf;
  c.errors = 0;  // each picture judged alone
  cavld_decode_slice();
  ++g.calls;
  if ((c.errors & (CAVLD_ERR_START_CODE | CAVLD_ERR_UNSUPPORTED | CAVLD_ERR_BOUNDS)) != 0 || c.out_pos <= c.out_buf ||
      c.out_pos - c.out_buf > kScratchBytes || (c.out_pos - c.out_buf) % 4 != 0) {
    printk("cavld: picture refused (errors %u)", static_cast<unsigned>(c.errors));
    c.produced = 0;
    return 0;
  }
  c.produced = c.out_pos - c.out_buf;
  return c.produced;
}

// The scratch output as stream bytes at dst of a ring, wrapping at its
// limit: each word's bytes reversed, as the library writes them most
// significant byte first. The address after the last byte.
std::uint32_t copy_out(std::uint32_t size, std::uint32_t dst, std::uint32_t base, std::uint32_t limit) {
  const auto* src = static_cast<const std::uint8_t*>(g.scratch);
  const std::uint32_t words = (size + 3) / 4;
  for (std::uint32_t i = 0; i < words; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + 4 * i, 4);
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    const std::uint32_t run = limit - dst + 1 < 4 ? limit - dst + 1 : 4;
    std::memcpy(dram_span(dst, run), be, run);
    if (run < 4) std::memcpy(dram_span(base, 4 - run), be + run, 4 - run);
    dst = run < 4 ? base + (4 - run) : (dst + 4 > limit ? base : dst + 4);
  }
  return dst;
}

// The end-of-sequence unit a demuxer put after a picture the worker had
// already taken: a job of its own, passed to the decoder as it is, in a
// 32-byte block as the transcoder's pictures are.
bool end_of_sequence_job(std::uint32_t win_start, std::uint32_t win_end) {
  static constexpr std::uint8_t kEos[5] = {0, 0, 0, 1, 0x0a};
  return win_end - win_start + 1 == sizeof kEos && std::memcmp(dram_span(win_start, sizeof kEos), kEos, sizeof kEos) == 0;
}

constexpr std::uint32_t kEosBlock = 32;

std::uint32_t put_end_of_sequence() {
  // Words as the transcoder leaves them: the stream's first byte most significant.
  const std::uint32_t words[2] = {0x00000001u, 0x0a000000u};
  std::memset(g.scratch, 0, kEosBlock);
  std::memcpy(g.scratch, words, sizeof words);
  return kEosBlock;
}

enum class Outcome { Picture, EndOfSequence, Refused };

// Steps 3 to 5 and 7 for the oldest job, with the announcement when asked;
// the job's slice type through *type.
Outcome decode_job(bool announce, std::uint32_t* type) {
  cavld_job_t j{};
  if (cavld_job_take(&j) != 0) return Outcome::Refused;
  const std::uint32_t start = j.start, end = j.end, info = j.flag;
  const int in = g.worker != nullptr ? g.worker->obj : 0;
  std::uint32_t ws = 0, we = 0, size = 0;
  Outcome outcome = Outcome::Refused;
  if (window(start, end, &ws, &we)) {
    if (end_of_sequence_job(ws, we)) {
      size = put_end_of_sequence();
      outcome = Outcome::EndOfSequence;
    } else if ((size = transcode(ws, we)) != 0) {
      outcome = Outcome::Picture;
    }
  }
  if (outcome != Outcome::Refused) {
    const std::uint32_t base = iavobj_get_bits_base(g.out_obj), limit = iavobj_get_bits_limit(g.out_obj);
    const std::uint32_t first = iavobj_get_bits_wp(g.out_obj);
    copy_out(size, first, base, limit);
    const std::uint32_t len = limit - base + 1;
    g.last_size = size;
    g.last_byte = base + (first - base + size - 1) % len;
    iavobj_update_bits_wp(g.out_obj, size);
    if (announce) dsp_cmd_bits_fifo_update(first, g.last_byte, info);
    if (outcome == Outcome::Picture) *type = cavld_cfg.slice_type;
  } else {
    printk("cavld: job 0x%08x-0x%08x refused", static_cast<unsigned>(start), static_cast<unsigned>(end));
    report_refused();
  }
  // The slice's input goes back to its ring either way.
  if (in > 0) {
    const std::uint32_t ib = iavobj_get_bits_base(in), il = iavobj_get_bits_limit(in);
    const std::uint32_t next = iavobj_get_bits_rp(in), len = il - ib + 1;  // the next byte to read
    if (end >= ib && end <= il) {
      const std::uint32_t n = (end + 1 + len - next) % len;
      if (n != 0) iavobj_dsp_update_bits_rp(in, n);
    }
  }
  return outcome;
}

}  // namespace

int plyr_cavlc_init(void) {
  printk("========== cavlc decode init ===========");
  cavld_cfg = {};
  if (g.worker == nullptr) {
    VP w = nullptr;
    if (pget_mpl(HEAP_MPLID, sizeof(cavld_worker_t), &w) != E_OK || w == nullptr) {
      printk("ERR: cavld worker record not allocated");
      return -1;
    }
    g.worker = static_cast<cavld_worker_t*>(w);
    if (cavld_worker_create(g.worker, HEAP_MPLID) != 0) {
      rel_mpl(HEAP_MPLID, w);
      g.worker = nullptr;
      return -1;
    }
  }
  return 0;
}

int plyr_cavlc_alloc_buffers(void) {
  const int r = decoder_buffers();
  if (r != 0) return r;
  if (!take(kJobRingBytes, &g.jobs)) return 4;
  return 0;
}

int plyr_cavlc_alloc_thumb_buffers(void) { return decoder_buffers(); }

int plyr_cavlc_create_output(std::uint32_t size) {
  if (g.out_created != 0) return g.out_obj;
  const std::uint32_t n = size & ~0x1fu;
  const int obj = n != 0 ? iavobj_create(n, 0) : 0;
  if (obj <= 0) {
    printk("ERR: cavld output object not created");
    return 0;
  }
  g.out_obj = obj;
  g.out_size = n;
  g.out_created = 1;
  return obj;
}

int plyr_cavlc_output_object(void) { return g.out_created != 0 ? g.out_obj : 0; }

int plyr_cavlc_setup(int obj) {
  if (g.worker == nullptr || g.jobs == nullptr || g.working == nullptr || g.scratch == nullptr ||
      g.wrap == nullptr || g.out_created == 0 || obj <= 0)
    return -1;
  g.thumb = false;
  g.worker->obj = obj;
  std::memset(g.jobs, 0, kJobRingBytes);
  cavld_publish(g.worker, static_cast<cavld_job_t*>(g.jobs));
  cavld_job_reset();
  setup_decoder(iavobj_get_bits_base(obj), iavobj_get_bits_limit(obj), iavobj_get_bits_base(g.out_obj),
                iavobj_get_bits_limit(g.out_obj));
  return 0;
}

int plyr_cavlc_thumb_setup(int obj) {
  if (g.working == nullptr || g.scratch == nullptr || g.wrap == nullptr || obj <= 0) return -1;
  g.thumb = true;
  const std::uint32_t b = iavobj_get_bits_base(obj), l = iavobj_get_bits_limit(obj);
  setup_decoder(b, l, b, l);
  return 0;
}

int plyr_cavlc_release(void) {
  if (g.out_created != 0) iavobj_delete(g.out_obj);
  g.out_created = 0;
  g.out_obj = 0;
  g.out_size = 0;
  // The ring goes back to the pool: the worker must no longer see it.
  if (g.worker != nullptr && g.jobs != nullptr) cavld_publish(g.worker, nullptr);
  give(&g.scratch);
  give(&g.wrap);
  give(&g.working);
  give(&g.jobs);
  return 0;
}

int plyr_cavlc_reset(void) {
  cavld_reset();
  return 0;
}

int plyr_cavlc_flush(void) {
  if (g.worker != nullptr) cavld_worker_stop(g.worker);
  if (g.jobs != nullptr) cavld_job_reset();
  if (g.out_created != 0) iavobj_flush(g.out_obj);
  cavld_reset();
  return 0;
}

int plyr_cavlc_set_skip(int mode) {
  if (mode == 2 || mode == 4 || mode == 8) {
    g.skip_flag = 1;
    g.skip_period = mode == 2 ? 8u : mode == 4 ? 4u : 2u;
    g.skip_counter = -1;
  } else {
    g.skip_flag = 0;
    g.skip_period = static_cast<std::uint32_t>(mode);
    g.skip_counter = 0;
  }
  return 0;
}

int plyr_cavlc_worker_start(void) { return g.worker != nullptr ? cavld_worker_start(g.worker) : -1; }
int plyr_cavlc_worker_stop(void) { return g.worker != nullptr ? cavld_worker_stop(g.worker) : -1; }

void cavld_player_step(void) {
  if (g.skip_flag != 0) {
    ++g.skip_counter;
    if (static_cast<std::uint32_t>(g.skip_counter) == g.skip_period) g.skip_counter = 0;
    else if (g.skip_counter != 0) return;
  }
  if (g.out_created == 0 || g.thumb || cavld_job_count() == 0) return;
  if (iavobj_query_bits_space(g.out_obj) < kOutputRoom) return;
  std::uint32_t type = 0;
  decode_job(true, &type);
}

int plyr_cavlc_decode_now(std::uint32_t* rec) {
  if (rec == nullptr || g.out_created == 0) return -1;
  const std::uint32_t want = rec[2] < kNowMax ? rec[2] : kNowMax;
  // Jobs taken bound the work; only the pictures put into the ring are
  // counted, so that a refused one is never announced to the DSP.
  std::uint32_t taken = 0, done = 0;
  bool wrote = false;
  int i_slices = 0;
  while (taken < want && cavld_job_count() > 0 && i_slices < kNowMaxI) {
    std::uint32_t type = 0;
    ++taken;
    const Outcome o = decode_job(false, &type);
    if (o == Outcome::Refused) continue;
    wrote = true;
    if (o == Outcome::EndOfSequence) continue;
    ++done;
    if (type == kSliceI) ++i_slices;
  }
  rec[0] = iavobj_get_bits_base(g.out_obj);
  const std::uint32_t wp = iavobj_get_bits_wp(g.out_obj);
  // Nothing written names no bytes: the whole ring would hold the last
  // run's pictures.
  if (!wrote) rec[1] = rec[0];
  else rec[1] = wp == rec[0] ? iavobj_get_bits_limit(g.out_obj) : wp - 1;
  rec[2] = done;
  return 0;
}

int plyr_cavlc_convert_in_place(std::uint32_t start, std::uint32_t size, std::uint32_t* out) {
  if (!g.thumb || size == 0 || out == nullptr) return -1;
  const std::uint32_t limit = cavld_cfg.ring_limit;
  if (start < cavld_cfg.ring_base || start > limit || size > limit - start + 1) return -1;
  invalidate_d_cache_region(dram_span(start, size), size);
  const std::uint32_t n = transcode(start, start + size - 1);
  // A picture longer than the room to the object's end fails the cell: the
  // copy would run past it.
  if (n == 0 || n > limit - start + 1) return -1;
  copy_out(n, start, cavld_cfg.ring_base, limit);
  clean_d_cache_region(dram_span(start, n), n);
  *out = n;
  return 0;
}

std::uint32_t plyr_cavlc_refused(void) { return g.refused; }
std::uint32_t plyr_cavlc_error_total(void) { return iav_get_total_error_count() + g.refused; }

void plyr_cavlc_forget(void) { g = Glue{}; }
