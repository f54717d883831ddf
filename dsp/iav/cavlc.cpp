// Software CAVLC encode task and the CAVLD worker.
#include "dsp/cavlc.h"

#include <cstring>

#include "codec/cavlc.h"
#include "dsp/cmd.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "iav_util.h"
#include "pending_neighbours.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

using iav::get32;
using iav::put32;

// ORed into the source addresses found in descriptors. An address that already has both top bits
// set comes out unchanged.
constexpr std::uint32_t kUncached = 0xc0000000u;
// Mode as 16 bits at offset 0, picture count at 4, object id at 8. cavlc_send_msg writes this
// layout and task() reads it back, so the two change together.
constexpr std::uint32_t kMsgSize = 12;
// Rows in one results report; result_count runs from 0 to this value and is the next free row of
// the results table.
constexpr int kResults = 6;
// At the end of the stream a full descriptor ring is polled this often, for
// at most this long without a slot coming free.
constexpr int kSlotPollMs = 10;
constexpr int kSlotWaitMs = 1000;

// Kernel ids, 0 until cavlc_task_init has made the objects. task() reads the queue and pool ids
// from here.
struct TaskRec {
  ID task = 0;
  ID dtq = 0;
  ID mutex = 0;
  ID mpl = 0;
};

// The worker record and the job ring belong to the caller and are only pointed to, so both must
// outlive their use here. The read and write indexes and the count live in the worker record,
// under its mutex.
struct Cavld {
  cavld_worker_t* worker = nullptr;
  cavld_job_t* ring = nullptr;
  bool running = false;
  std::uint32_t steps = 0;
};

// Ring limits in this record are inclusive: a ring holds limit - base + 1 bytes. The arithmetic
// below depends on that.
cavlc_enc_ctx_t g_ctx{};
cavlc_enc_stats_t g_stats{};
TaskRec g_task;
Cavld g_cavld;
// Pictures of earlier messages not yet coded because the descriptor ring
// had no free slot; the next message codes them first.
std::uint32_t g_behind = 0;
// Handed to the kernel as the encode task's stack, so it has to stay allocated for as long as that
// task exists.
alignas(8) std::uint8_t g_stack[8192];

// Rounds up to a multiple of 32: 0 stays 0, 32 stays 32 and 33 becomes 64.
std::uint32_t round32(std::uint32_t n) { return (n + 31u) & ~31u; }

// The coder's record is the task's by field position.
#define SAME_AT(field) static_assert(offsetof(cavlc_enc_ctx_t, field) == offsetof(cavlc_cfg_t, field), #field)
SAME_AT(out_base);
SAME_AT(out_limit);
SAME_AT(header_base);
SAME_AT(header_limit);
SAME_AT(pjpeg_base);
SAME_AT(pjpeg_limit);
SAME_AT(out_wp);
SAME_AT(src);
SAME_AT(pjpeg_rp);
SAME_AT(out_size);
SAME_AT(src_size);
SAME_AT(spare);
SAME_AT(pjpeg_block);
SAME_AT(header_block);
SAME_AT(pjpeg_error);
SAME_AT(cavlc_error);
SAME_AT(slice_type);
SAME_AT(result_count);
SAME_AT(results);
SAME_AT(total_bits);
SAME_AT(versions);
#undef SAME_AT
// The offset checks go by field name; this one catches a field appended to just one of the two
// records.
static_assert(sizeof(cavlc_enc_ctx_t) == sizeof(cavlc_cfg_t));

// What the caller owns goes to the coder's record before a call...
void to_coder() {
  // Ring bounds, positions and the running totals go over by value. A field the coder needs from
  // g_ctx has to be added here, or the coder keeps working with its old value.
  cavlc_cfg_t& c = cavlc_cfg;
  c.out_base = g_ctx.out_base, c.out_limit = g_ctx.out_limit;
  c.header_base = g_ctx.header_base, c.header_limit = g_ctx.header_limit;
  c.pjpeg_base = g_ctx.pjpeg_base, c.pjpeg_limit = g_ctx.pjpeg_limit;
  c.out_wp = g_ctx.out_wp, c.src = g_ctx.src, c.src_size = g_ctx.src_size;
  c.pjpeg_block = g_ctx.pjpeg_block, c.header_block = g_ctx.header_block;
  c.result_count = g_ctx.result_count;
  std::memcpy(c.total_bits, g_ctx.total_bits, sizeof c.total_bits);
}

// ... and what the coder writes comes back after it.
void from_coder() {
  // out_wp and result_count are deliberately absent from this list: cavlc_encode_frame moves them
  // itself after the call. The jpeg read position flows in this direction alone, so the coder's
  // own copy is the one that counts.
  const cavlc_cfg_t& c = cavlc_cfg;
  g_ctx.pjpeg_rp = c.pjpeg_rp, g_ctx.out_size = c.out_size, g_ctx.src_size = c.src_size, g_ctx.spare = c.spare;
  g_ctx.pjpeg_error = c.pjpeg_error, g_ctx.cavlc_error = c.cavlc_error, g_ctx.slice_type = c.slice_type;
  std::memcpy(g_ctx.results, c.results, sizeof g_ctx.results);
  std::memcpy(g_ctx.versions, c.versions, sizeof g_ctx.versions);
}

// Copies n bytes from a ring position to another ring position, each
// wrapping at its limit to its base; answers the destination's next byte.
std::uint32_t ring_copy(std::uint32_t src, std::uint32_t src_base, std::uint32_t src_limit, std::uint32_t dst,
                        std::uint32_t dst_base, std::uint32_t dst_limit, std::uint32_t n) {
  // Each pass copies the longest piece that crosses neither ring's end. With a source ring of 0 to
  // 99, src 90 and n 20, the first run is 10 bytes, src wraps to 0, and a second run copies the
  // other 10. Both positions must start inside their rings.
  while (n > 0) {
    std::uint32_t run = n;
    run = run < src_limit - src + 1 ? run : src_limit - src + 1;
    run = run < dst_limit - dst + 1 ? run : dst_limit - dst + 1;
    // The piece is contiguous on both sides here, and memmove also copes with source and
    // destination overlapping.
    std::memmove(dram_span(dst, run), dram_span(src, run), run);
    n -= run;
    src += run;
    dst += run;
    if (src > src_limit) src = src_base;
    if (dst > dst_limit) dst = dst_base;
  }
  return dst;
}

// The DSP wrote the source: drop stale cache lines, in one or two pieces
// when the range runs past the ring's end.
void invalidate_ring(std::uint32_t src, std::uint32_t base, std::uint32_t limit, std::uint32_t n) {
  if (n == 0) return;
  // For a ring of 0 to 99, src 90 and n 32, the first piece is 10 bytes and the second is 22 bytes
  // from the base. n must not exceed the ring's size, because there is no third piece.
  std::uint32_t first = n < limit - src + 1 ? n : limit - src + 1;
  invalidate_d_cache_region(dram_span(src, first), first);
  if (n > first) invalidate_d_cache_region(dram_span(base, n - first), n - first);
}

// Answers the write position n bytes further on, without storing it. With base 0x1000, limit
// 0x1fff and out_wp 0x1fe0, a step of 0x40 gives (0xfe0 + 0x40) % 0x1000 = 0x20, so 0x1020.
std::uint32_t advance_out(std::uint32_t n) {
  std::uint32_t len = g_ctx.out_limit - g_ctx.out_base + 1;
  return g_ctx.out_base + (g_ctx.out_wp - g_ctx.out_base + n) % len;
}

void send_report(std::uint32_t entries) {
  // The report holds the count minus one, so an empty report cannot be expressed and none is sent.
  // Three entries go out as 2, with the unused rows left at zero.
  if (entries == 0) return;
  dsp_cavlc_results_t r{};
  r.count_minus_one = entries - 1;
  for (std::uint32_t i = 0; i < entries && i < kResults; ++i) {
    for (int k = 0; k < 4; ++k) r.bits[i][k] = g_ctx.results[i][k];
    r.totals[i] = g_ctx.total_bits[i];
  }
  dsp_cmd_cavlc_results_report(&r);
}

// The report carries six pictures: a full table goes out before the next
// picture overwrites it.
void report_if_full() {
  // A batch of eight coded pictures thus gives two reports: six rows from here before the seventh
  // picture, and two from the end of code_batch.
  if (g_ctx.result_count >= kResults) {
    send_report(kResults);
    g_ctx.result_count = 0;
  }
}

// An id of 0 or less means nobody has registered a queue, and counts as a failed send. The post
// does not wait, so a false answer can also mean the queue refused the message.
bool send(int queue, std::uint32_t code, std::uint32_t p1) {
  return queue > 0 && psnd_mqueue(queue, static_cast<VP_INT>(code), static_cast<VP_INT>(p1), 0) == 0;
}

bool has_slot(int obj) { return iavobj_get_desc_wp(obj) != IAV_NO_SLOT; }

// Does nothing when the ring has no free slot, so callers that must not lose a descriptor check
// has_slot first.
void commit(int obj) {
  if (has_slot(obj)) iavobj_add_desc(obj);
}

// Everything coded and not yet announced, whatever the threshold: a
// consumer frees descriptor slots only for pictures it was told of.
void announce_pending() {
  const iav_sync_param_t* t0 = iav_sync_param_of(0);
  // The count is cleared once the message is accepted; after a failed send the pictures stay
  // counted and go out with a later message.
  if (g_stats.pending_h264 > 0 && send(t0->frames_queue, IAV_MSG_FRAMES, g_stats.pending_h264))
    g_stats.pending_h264 = 0;
  if (g_stats.pending_other > 0 && send(t0->frames_queue, IAV_MSG_JPEG_FRAMES, g_stats.pending_other))
    g_stats.pending_other = 0;
}

void notify() {
  const iav_sync_param_t* t0 = iav_sync_param_of(0);
  // The first pictures after a set-up or an end of stream are announced at once, however few.
  // After that the threshold applies: with a threshold of 4, three pending pictures wait and the
  // fourth triggers the message. A threshold of 0 turns these H.264 notices off.
  if (g_stats.pending_h264 > 0 && g_stats.encoding == 0) {
    if (t0->frames_queue > 0 && t0->frames_threshold != 0) {
      send(t0->frames_queue, IAV_MSG_FRAMES, g_stats.pending_h264);
      g_stats.encoding = 1;
      g_stats.pending_h264 = 0;
    }
  } else if (t0->frames_threshold != 0 && t0->frames_threshold <= g_stats.pending_h264 && t0->frames_queue > 0) {
    if (send(t0->frames_queue, IAV_MSG_FRAMES, g_stats.pending_h264)) g_stats.pending_h264 = 0;
    else printk("ERR: snd msg in cavlc encode busy mode");
  }
  // Pictures of the other types have no threshold: one is enough.
  if (g_stats.pending_other >= 1 && t0->frames_queue > 0) {
    if (send(t0->frames_queue, IAV_MSG_JPEG_FRAMES, g_stats.pending_other)) g_stats.pending_other = 0;
    else printk("ERR: snd msg in video encode mode");
  }
}

// Mode 0: count new pictures after any left waiting; a full ring ends the
// batch and the rest wait for the next message.
void code_batch(int obj, std::int32_t count) {
  // A negative count adds nothing. With 2 left waiting, a count of 3 and four free slots, want is
  // 5, done ends at 4 and one picture stays in g_behind.
  std::uint32_t want = g_behind + static_cast<std::uint32_t>(count > 0 ? count : 0);
  std::uint32_t done = 0;
  g_ctx.result_count = 0;
  // The slot is checked anew for each picture because the commit of the previous one may have used
  // up the last.
  for (; done < want && has_slot(obj); ++done) {
    report_if_full();
    cavlc_encode_frame(obj);
    commit(obj);
  }
  g_behind = want - done;
  if (g_behind != 0) printk("ERR: no free descriptor slot, %u pictures wait", static_cast<unsigned>(g_behind));
  // Rows that did not fill a whole report go out now, and the reset lets the next batch start at
  // row 0.
  if (g_ctx.result_count != 0) send_report(g_ctx.result_count);
  g_ctx.result_count = 0;
  // Comes after the commits, so the consumer hears of pictures whose descriptors are already in
  // place.
  notify();
}

// Mode 1: code and commit up to the DSP's end-of-stream descriptor. A full
// ring is waited for (the consumer told of every picture so far), so the
// last pictures and the end of stream are not lost to a slow consumer.
void code_to_end(int obj) {
  // Milliseconds since a slot was last free. It restarts with each free slot, so the one-second
  // limit applies to a single stall and not to the whole drain.
  int waited = 0;
  for (;;) {
    if (!has_slot(obj)) {
      // Once per stall is enough; further polls code nothing new to announce.
      if (waited == 0) announce_pending();
      if (waited >= kSlotWaitMs) {
        printk("ERR: no free descriptor slot for %d ms, end of stream not committed", waited);
        break;
      }
      dly_tsk(kSlotPollMs);
      waited += kSlotPollMs;
      continue;
    }
    waited = 0;
    report_if_full();
    // A slot was free just above, so -1 here stands for the end-of-stream descriptor. That one is
    // left uncommitted and goes out after the loop.
    if (cavlc_encode_frame(obj) == -1) break;
    commit(obj);
  }
  commit(obj);  // the end-of-stream descriptor
  // Pictures left over from earlier batches were coded by this run to the end or given up with it.
  // Carrying them over would make the next stream's first batch ask for too many.
  g_behind = 0;
}

// Sleeps on the data queue, where a message is the address of a pool block. A failed receive just
// waits again.
void task(VP_INT) {
  printk("CAVLC Boot.........");
  for (;;) {
    VP_INT m = 0;
    if (rcv_dtq(g_task.dtq, &m) != E_OK) continue;
    auto* blk = reinterpret_cast<std::uint8_t*>(m);
    int mode = blk[0] | blk[1] << 8;
    auto count = static_cast<std::int32_t>(get32(blk + 4));
    auto obj = static_cast<int>(get32(blk + 8));
    // The three fields were copied out first: once released, the block may be handed to the next
    // sender and overwritten.
    rel_mpl(g_task.mpl, blk);
    if (mode == 0) {
      code_batch(obj, count);
    } else if (mode == 1) {
      printk("===CAVLC_ENCODE_IDLE===");
      code_to_end(obj);
      // The last rows leave before the end message and the event flag, so a task woken by either
      // finds the reports already sent.
      if (g_ctx.result_count != 0) send_report(g_ctx.result_count);
      g_ctx.result_count = 0;
      const iav_sync_param_t* t0 = iav_sync_param_of(0);
      if (t0->frames_queue > 0) send(t0->frames_queue, IAV_MSG_FRAMES, 0xffff);
      iav_set_event_flag(IAV_EVENT_ENC_END);
      // Makes notify() announce the next stream's first pictures without waiting for the
      // threshold.
      g_stats.encoding = 0;
    } else {
      printk("ERR: unknown cavlc encode mode %d", mode);
    }
  }
}

// One ring of pool 1: size rounded down to 32 bytes, its start on a 32-byte
// boundary; false when the pool has no block.
bool take_ring(std::uint32_t size, std::uint32_t* block, std::uint32_t* base, std::uint32_t* limit) {
  // The 32 extra bytes pay for the alignment. Size 100 gives sz 96 and a request for 128; a block
  // at 0x1010 then gets base 0x1020 and limit 0x107f, still inside it. The size must be at least
  // 32, or the limit falls below the base.
  VP blk = nullptr;
  std::uint32_t sz = size & ~0x1fu;
  if (pget_mpl(HEAP_MPLID, sz + 0x20, &blk) != E_OK || blk == nullptr) return false;
  *block = dram_addr(blk);
  *base = (*block + 31u) & ~31u;
  *limit = *base + sz - 1;
  return true;
}

// Gives back the block as the pool handed it out, not the aligned base. The zero makes a second
// call harmless and tells pjpeg_mem_alloc that a ring has to be taken again.
void drop_ring(std::uint32_t* block) {
  if (*block != 0) rel_mpl(HEAP_MPLID, dram_ptr(*block));
  *block = 0;
}

void cavld_task(VP_INT) {
  for (;;) {
    cavld_worker_t* w = g_cavld.worker;
    // Without a worker, or when the wait fails, the task sleeps before it retries, so it cannot
    // spin and starve lower priorities.
    if (w == nullptr || wai_sem(w->sem) != E_OK) {
      dly_tsk(16);
      continue;
    }
    // One step for each semaphore count. The counter goes up before the step, so it also includes
    // a step still under way.
    ++g_cavld.steps;
    cavld_player_step();
  }
}

// Runs as a cyclic handler, hence isig_sem, the signal call for non-task context. Ticks that
// arrive during a long step add up in the semaphore, and the worker catches up on them afterwards.
void cavld_tick(VP_INT) {
  if (g_cavld.worker != nullptr) isig_sem(g_cavld.worker->sem);
}

ID worker_mutex() { return g_cavld.worker != nullptr ? g_cavld.worker->mutex : 0; }

}  // namespace

// ---------------------------------------------------------------- CAVLC

int cavlc_task_init(void) {
  T_CDTQ dq{TA_TFIFO, 64, nullptr};
  ER_ID dtq = acre_dtq(&dq);
  T_CMPL mp{TA_TFIFO, 2816, nullptr};
  ER_ID mpl = acre_mpl(&mp);
  T_CMTX mx{TA_TFIFO, 0};
  ER_ID mtx = acre_mtx(&mx);
  // The ids are checked before they are stored, so a failure here leaves g_task as it was.
  if (dtq <= 0 || mpl <= 0 || mtx <= 0) {
    printk("ERR: cavlc task has no queue, pool or mutex");
    return -1;
  }
  g_task.dtq = dtq;
  g_task.mpl = mpl;
  g_task.mutex = mtx;
  // TA_ACT makes the task ready at once, perhaps before acre_tsk returns, so the queue and pool
  // ids it reads had to be stored above.
  T_CTSK c{TA_HLNG | TA_ACT, 0, task, 47, sizeof g_stack, g_stack};
  ER_ID id = acre_tsk(&c);
  if (id <= 0) {
    printk("ERR: cavlc task not created (%d)", static_cast<int>(id));
    return -1;
  }
  g_task.task = id;
  printk("Initialize cavlc task");
  task_set_name(id, "cavlc_task");
  return 0;
}

int cavlc_enc_init(cavlc_enc_ctx_t** out) {
  printk("========== cavlc encode init ===========");
  // Also wipes the ring block addresses, so this belongs before pjpeg_mem_alloc; later on, the
  // blocks could no longer be released.
  g_ctx = {};
  if (out != nullptr) *out = &g_ctx;
  return 0;
}

int pjpeg_mem_alloc(std::uint32_t pjpeg_size, std::uint32_t header_size) {
  // Opens the gate that cavlc_encode_frame tests. It is closed again if a ring cannot be had: the
  // answer is 1 for the pjpeg ring and 2 for the header ring.
  g_stats.enabled = 1;
  // A ring that is already there is kept at its old size, whatever size is asked for now.
  if (g_ctx.pjpeg_block == 0) {
    if (!take_ring(pjpeg_size, &g_ctx.pjpeg_block, &g_ctx.pjpeg_base, &g_ctx.pjpeg_limit)) {
      printk("===========alloc pjpeg memory error===========");
      g_stats.enabled = 0;
      return 1;
    }
    // Drops cached lines left from the block's earlier use. The range starts on a 32-byte boundary
    // and is a multiple of 32 long.
    invalidate_d_cache_region(dram_ptr(g_ctx.pjpeg_base), pjpeg_size & ~0x1fu);
    printk("pjpeg mem base/limit/size 0x%x, 0x%x, %x", g_ctx.pjpeg_base, g_ctx.pjpeg_limit, pjpeg_size & ~0x1fu);
  } else {
    printk("========== pjpeg memory had been allocated ==========");
  }
  if (g_ctx.header_block == 0) {
    if (!take_ring(header_size, &g_ctx.header_block, &g_ctx.header_base, &g_ctx.header_limit)) {
      printk("======== alloc header memory error ==========");
      // The rings exist as a pair: without the header ring the pjpeg ring goes back too.
      drop_ring(&g_ctx.pjpeg_block);
      g_stats.enabled = 0;
      return 2;
    }
    printk("header mem base/limit/size 0x%x, 0x%x, %x", g_ctx.header_base, g_ctx.header_limit,
           header_size & ~0x1fu);
  } else {
    printk("========== header memory had been allocated ==========");
  }
  return 0;
}

int cavlc_enc_setup(int obj) {
  printk("========== cavlc encode setup ===========");
  // The output ring belongs to the IAV object and its bounds are read once, here. The two input
  // rings have to be allocated before this call, as their bounds are handed to the coder below.
  g_ctx.out_base = iavobj_get_bits_base(obj);
  g_ctx.out_limit = iavobj_get_bits_limit(obj);
  g_ctx.out_wp = g_ctx.out_base;
  g_stats.encoding = g_stats.pending_h264 = g_stats.pending_other = 0;
  g_behind = 0;
  // A new recording: the coder forgets the last one's parameter sets and
  // reads the DSP's records from the ring's base again.
  to_coder();
  cavlc_init();
  // Brings back the read position that cavlc_init has just put at the start of the ring.
  from_coder();
  g_stats.i_time = g_stats.p_time = g_stats.i_pics = g_stats.p_pics = g_stats.i_bytes = g_stats.p_bytes = 0;
  return 0;
}

int pjpeg_mem_release(void) {
  if (g_ctx.pjpeg_block != 0) {
    drop_ring(&g_ctx.pjpeg_block);
    printk("========== pjpeg memory release done ===========");
  } else {
    printk("========== pjpeg memory had been released ==========");
  }
  if (g_ctx.header_block != 0) {
    drop_ring(&g_ctx.header_block);
    printk("========== header memory release done ===========");
  } else {
    printk("========== header memory had been released ===========");
  }
  g_stats.enabled = 0;
  const cavlc_enc_stats_t& s = g_stats;
  // Both counts are divisors below, so a recording without pictures of both kinds prints no
  // averages.
  if (s.i_pics != 0 && s.p_pics != 0) {
    printk("CAVLC ENC I: TIME_AVE= %d ms, SIZE_AVE=%d byte, FRAME=%d", static_cast<int>(s.i_time / s.i_pics),
           static_cast<int>(s.i_bytes / s.i_pics), static_cast<int>(s.i_pics));
    printk("CAVLC ENC P: TIME_AVE =%d ms, SIZE_AVE=%d byte ,FRAME=%d", static_cast<int>(s.p_time / s.p_pics),
           static_cast<int>(s.p_bytes / s.p_pics), static_cast<int>(s.p_pics));
    std::uint32_t kbps = (s.i_bytes / s.i_pics + 29u * (s.p_bytes / s.p_pics)) * 8u / 1000u;
    std::uint32_t mhz = get_core_freq() / 1000000u;
    std::uint32_t mips = ((s.i_time / s.i_pics + (29u * s.p_time) / s.p_pics) * mhz + 500u) / 1000u;
    printk("CAVLC ENC MIPS=%d, BITRATE=%d kbps,", static_cast<int>(mips), static_cast<int>(kbps));
  }
  return 0;
}

int cavlc_enc_enabled(void) { return static_cast<int>(g_stats.enabled); }
int cavlc_task_queue(void) { return g_task.dtq; }
int cavlc_task_pool(void) { return g_task.mpl; }

// pool has to be the one from cavlc_task_pool, because the task releases the block there. Taking
// the block does not wait, but sending does when the queue is full, so this must be called from a
// task.
int cavlc_send_msg(int queue, int pool, int mode, int count, int obj) {
  VP blk = nullptr;
  if (pool <= 0 || pget_mpl(pool, kMsgSize, &blk) != E_OK || blk == nullptr) {
    printk("Send CAVLC message Error");
    return -1;
  }
  auto* b = static_cast<std::uint8_t*>(blk);
  std::memset(b, 0, kMsgSize);
  iav::put16(b, static_cast<std::uint16_t>(mode));
  put32(b + 4, static_cast<std::uint32_t>(count));
  put32(b + 8, static_cast<std::uint32_t>(obj));
  // From a successful send on, the block belongs to the receiver. After a failure it is still ours
  // and goes back here.
  if (snd_dtq(queue, reinterpret_cast<VP_INT>(blk)) != E_OK) {
    rel_mpl(pool, blk);
    return -1;
  }
  return 0;
}

// Waits for a message and hands the block to the caller, who then has to release it to its pool.
int cavlc_recv_msg(int queue, VP* out, VP) {
  VP_INT m = 0;
  if (out == nullptr || rcv_dtq(queue, &m) != E_OK) return -1;
  *out = reinterpret_cast<VP>(m);
  return 0;
}

// Works on the descriptor in the next free slot and rewrites it in place, leaving the commit to
// the caller. Answers 1 for a coded picture, 2 for one copied through, 0 while disabled, and -1 at
// the end of the stream or on a full ring.
int cavlc_encode_frame(int obj) {
  if (!g_stats.enabled) return 0;
  std::uint32_t slot = iavobj_get_desc_wp(obj);
  if (slot == IAV_NO_SLOT) return -1;  // a full ring: nothing more can be committed now
  auto* d = static_cast<std::uint8_t*>(dram_span(slot, 16));
  // The low three bits are the picture type and the upper 24 the size in bytes: 0x00123402 is type
  // 2 with 0x1234 bytes.
  std::uint32_t w3 = get32(d + 12);
  std::uint32_t type = w3 & 7u;
  // The end marker is counted like a picture of its type, but carries no data to code.
  if (get32(d) == IAV_FRAME_EOS) {
    if (type < 5) ++g_stats.pending_h264;
    else ++g_stats.pending_other;
    return -1;
  }
  std::uint32_t size = w3 >> 8;
  if (type >= 5) {
    ++g_stats.pending_other;
    if (size != 0) {
      // The copy is rounded as well, so up to 31 bytes after the picture come along and the write
      // position moves in steps of 32.
      std::uint32_t n = round32(size);
      std::uint32_t src = get32(d + 8) | kUncached;
      invalidate_ring(src, g_ctx.header_base, g_ctx.header_limit, n);
      ring_copy(src, g_ctx.header_base, g_ctx.header_limit, g_ctx.out_wp, g_ctx.out_base, g_ctx.out_limit, n);
    }
    // The descriptor gets the start of the copy, so this has to come before out_wp moves on.
    put32(d + 8, g_ctx.out_wp);
    if (size != 0) g_ctx.out_wp = advance_out(round32(size));
    return 2;
  }
  ++g_stats.pending_h264;
  g_ctx.src = get32(d + 8) | kUncached;
  g_ctx.src_size = size;
  invalidate_ring(g_ctx.src, g_ctx.header_base, g_ctx.header_limit, size);
  // The batch loops empty a full table beforehand; the clamp keeps a direct caller within the
  // table by reusing its last row.
  std::uint32_t rc = g_ctx.result_count < kResults ? g_ctx.result_count : kResults - 1;
  std::memset(g_ctx.results[rc], 0, sizeof g_ctx.results[rc]);
  std::uint32_t t0 = iav::now_ms();
  to_coder();
  cavlc_encode();
  from_coder();
  std::uint32_t ms = iav::now_ms() - t0;
  // In H.264, slice type 2 is I, 0 is P and 1 is B; B pictures are counted with the P ones.
  if (g_ctx.slice_type == 2) {
    ++g_stats.i_pics, g_stats.i_time += ms, g_stats.i_bytes += g_ctx.out_size;
  } else if (g_ctx.slice_type == 0 || g_ctx.slice_type == 1) {
    ++g_stats.p_pics, g_stats.p_time += ms, g_stats.p_bytes += g_ctx.out_size;
  }
  put32(d + 8, g_ctx.out_wp);
  // The coded size replaces the source size and the low eight bits stay: 0x00123402 with 0x800
  // bytes coded becomes 0x00080002. The size has to fit in 24 bits.
  put32(d + 12, (w3 & 0xffu) | g_ctx.out_size << 8);
  g_ctx.total_bits[rc] = g_ctx.out_size * 8;
  g_ctx.out_wp = advance_out(round32(g_ctx.out_size));
  g_ctx.result_count = rc + 1;
  // Errors are printed but do not hold the picture back; it counts as coded either way.
  if (g_ctx.pjpeg_error != 0)
    printk("========== PJPEG DEC ERROR Slice_type: %d, ErrorCode: %x ==========", static_cast<int>(g_ctx.slice_type),
           g_ctx.pjpeg_error);
  if (g_ctx.cavlc_error != 0)
    printk("========== CAVLC ENC ERROR Slice_type: %d, ErrorCode: %x ==========", static_cast<int>(g_ctx.slice_type),
           g_ctx.cavlc_error);
  return 1;
}

const cavlc_enc_stats_t* cavlc_get_stats(void) { return &g_stats; }
cavlc_enc_ctx_t* cavlc_get_ctx(void) { return &g_ctx; }

// Forgets the state without deleting kernel objects or releasing pool blocks, so those have to be
// gone before.
void cavlc_reset(void) {
  g_ctx = {};
  g_stats = {};
  g_task = {};
  g_cavld = {};
  g_behind = 0;
}

// ---------------------------------------------------------------- CAVLD

std::uint32_t cavld_worker_steps(void) { return g_cavld.steps; }

// Stores the pointers without a lock, so it belongs before cavld_worker_start. The ring must have
// room for CAVLD_JOBS entries; until it is set, pushes and takes answer -1.
void cavld_publish(cavld_worker_t* worker, cavld_job_t* ring) {
  g_cavld.worker = worker;
  g_cavld.ring = ring;
}

int cavld_worker_create(cavld_worker_t* w, ID pool) {
  if (w == nullptr) return -1;
  *w = {};
  VP stack = nullptr;
  if (pget_mpl(pool, 0x800, &stack) == E_OK) w->stack = stack;
  w->pool = pool;
  w->stack_size = 0x800;
  T_CMTX mx{TA_TFIFO, 0};
  w->mutex = acre_mtx(&mx);
  w->mqueue = cre_mqueue(128);
  // Neither this handler nor the task below is created active, so nothing runs before
  // cavld_worker_start.
  T_CCYC cc{TA_HLNG, 0, cavld_tick, 16, 0};
  w->cyc = acre_cyc(&cc);
  T_CSEM cs{TA_TFIFO, 0, 1000};
  w->sem = acre_sem(&cs);
  T_CTSK ct{TA_HLNG, 0, cavld_task, 80, 0x800, w->stack};
  w->task = acre_tsk(&ct);
  w->start = cavld_worker_start;
  w->stop = cavld_worker_stop;
  return 0;
}

int cavld_worker_delete(cavld_worker_t* w, ID pool) {
  if (w == nullptr) return -1;
  if (w->mutex > 0) del_mtx(w->mutex);
  if (w->mqueue > 0) del_mqueue(w->mqueue);
  if (w->stack != nullptr) rel_mpl(pool, w->stack);
  if (w->cyc > 0) del_cyc(w->cyc);
  if (w->sem > 0) del_sem(w->sem);
  if (w->task > 0) {
    // A task has to be dormant before it can be deleted.
    ter_tsk(w->task);
    del_tsk(w->task);
  }
  *w = {};
  // Also clears the running flag, so that a worker created later can be started.
  if (g_cavld.worker == w) g_cavld = {};
  return 0;
}

int cavld_worker_start(cavld_worker_t* w) {
  if (w == nullptr) return -1;
  if (g_cavld.running) return 1;
  // Adopts the worker when none was published, since the task and the tick handler find it through
  // g_cavld.
  if (g_cavld.worker == nullptr) g_cavld.worker = w;
  act_tsk(w->task);
  sta_cyc(w->cyc);
  g_cavld.running = true;
  return 0;
}

int cavld_worker_stop(cavld_worker_t* w) {
  if (w == nullptr) return -1;
  if (!g_cavld.running) return 1;
  // Stops the supply of semaphore counts first, so the task uses up what is left and then stays
  // waiting.
  stp_cyc(w->cyc);
  // 100 ms polls until the task waits between two steps; a step that never
  // ends is given up on after 5 s.
  for (int i = 0;; ++i) {
    T_RTSK r{};
    if (ref_tsk(w->task, &r) != E_OK || (r.tskstat & TTS_WAI) != 0 || r.tskstat == TTS_DMT) break;
    // After 50 sleeps of 100 ms. The running flag stays set, so the stop can be tried again.
    if (i == 50) {
      printk("ERR: cavld worker does not stop");
      return -1;
    }
    dly_tsk(100);
  }
  ter_tsk(w->task);
  g_cavld.running = false;
  return 0;
}

void cavld_job_reset(void) {
  cavld_worker_t* w = g_cavld.worker;
  if (w == nullptr) return;
  iav::MutexGuard lock(w->mutex);
  // The three change together under the lock: equal indexes mean empty or full, and the count
  // alone tells which.
  w->read_index = w->write_index = w->count = 0;
}

namespace {
// With the ring's lock held.
int push_locked(cavld_worker_t* w, std::uint32_t start, std::uint32_t end, std::uint32_t flag) {
  // A full ring would overwrite the oldest job before it is decoded.
  if (w->count >= CAVLD_JOBS) return -1;
  // The write index is the read index plus the count, modulo CAVLD_JOBS; moving the index and the
  // count together keeps that true.
  cavld_job_t& j = g_cavld.ring[w->write_index];
  j.start = start, j.end = end, j.flag = flag;
  w->write_index = (w->write_index + 1) % CAVLD_JOBS;
  ++w->count;
  return 0;
}
}  // namespace

int cavld_job_push(std::uint32_t start, std::uint32_t end, std::uint32_t flag) {
  cavld_worker_t* w = g_cavld.worker;
  if (w == nullptr || g_cavld.ring == nullptr) return -1;
  iav::MutexGuard lock(w->mutex);
  return push_locked(w, start, end, flag);
}

void cavld_job_set_last_end(std::uint32_t end) {
  cavld_worker_t* w = g_cavld.worker;
  if (w == nullptr || g_cavld.ring == nullptr) return;
  iav::MutexGuard lock(w->mutex);
  // The newest entry lies just before the write index, which for index 0 is the ring's last one.
  int last = w->write_index == 0 ? CAVLD_JOBS - 1 : w->write_index - 1;
  g_cavld.ring[last].end = end;
  if (w->count > 0) return;
  // The worker already took that entry (or none is queued): the
  // end-of-sequence unit's five bytes become a job of their own, or they
  // would never be released nor reach the decoder.
  const int obj = w->obj;
  if (obj <= 0) return;
  const std::uint32_t base = iavobj_get_bits_base(obj), limit = iavobj_get_bits_limit(obj);
  if (end < base || end > limit) return;
  // Both ends are inclusive, so five bytes start at end - 4, or wrap. With base 0x1000, limit
  // 0x1fff and end 0x1001, start is 0x1fff - 3 + 1 = 0x1ffd: three bytes at the top and two at the
  // base.
  const std::uint32_t start = end - base >= 4 ? end - 4 : limit - (4 - (end - base)) + 1;
  // The lock is already held, which is why this does not go through cavld_job_push.
  push_locked(w, start, end, 1);
}

// Copies the oldest job out under the lock, so a later push into the same entry cannot change the
// caller's copy. An empty ring answers -1.
int cavld_job_take(cavld_job_t* out) {
  cavld_worker_t* w = g_cavld.worker;
  if (w == nullptr || g_cavld.ring == nullptr || out == nullptr) return -1;
  iav::MutexGuard lock(w->mutex);
  if (w->count <= 0) return -1;
  *out = g_cavld.ring[w->read_index];
  w->read_index = (w->read_index + 1) % CAVLD_JOBS;
  --w->count;
  return 0;
}

int cavld_job_count(void) {
  cavld_worker_t* w = g_cavld.worker;
  if (w == nullptr) return 0;
  iav::MutexGuard lock(w->mutex);
  return w->count >= 1 && w->count <= CAVLD_JOBS ? w->count : 0;
}

int cavld_job_space(void) {
  cavld_worker_t* w = g_cavld.worker;
  if (w == nullptr) return 0;
  iav::MutexGuard lock(worker_mutex());
  return CAVLD_JOBS - w->count;
}

// Points into the ring itself and checks neither the count nor the lock. The caller has to know
// that a job is queued and must be the one who removes jobs; after a pop the entry may be
// overwritten.
cavld_job_t* cavld_job_peek(void) {
  cavld_worker_t* w = g_cavld.worker;
  return w != nullptr && g_cavld.ring != nullptr ? &g_cavld.ring[w->read_index] : nullptr;
}

void cavld_job_pop(void) {
  cavld_worker_t* w = g_cavld.worker;
  if (w == nullptr) return;
  // A pop of an empty ring would leave the read index ahead of the jobs and
  // the count negative: the next job would be skipped and the room miscounted.
  iav::MutexGuard lock(w->mutex);
  if (w->count <= 0) return;
  w->read_index = (w->read_index + 1) % CAVLD_JOBS;
  --w->count;
}

// Rewrites the oldest job where it lies, without removing it. The conditions of cavld_job_peek
// apply, so a job has to be queued.
void cavld_job_set_head(std::uint32_t start, std::uint32_t end, std::uint32_t flag) {
  cavld_job_t* j = cavld_job_peek();
  if (j == nullptr) return;
  j->start = start, j->end = end, j->flag = flag;
}
