// SPDIF receiver detection and the DDCE application test task.
#include "audio/spdif.h"

#include "audio/adda.h"
#include "sys/hmi.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

constexpr int kRounds = 16;
constexpr int kMinStep = 10;
constexpr UW kLock = 1u << 0;
constexpr UW kProtocolErrors = 0xeu;  // bits 1-3
constexpr UW kCompressed = 0x30u;     // bits 4 and 5 of the first word
constexpr UW kNonAudio = 1u << 2;     // bit 2 of the second

spdif_status_seam_t g_seam = nullptr;
UW g_first = 0, g_second = 0;
// Runs through aud_adda_locked, which passes it no arguments, so the words travel in g_first and
// g_second. Both read 0 when no seam is set.
void read_status() {
  g_first = g_second = 0;
  if (g_seam != nullptr) g_seam(&g_first, &g_second);
}

enum class Seen { None, Error, Bitstream, Pcm };

// Lock is tested first, then errors, and only then the kind of data. Bitstream needs both
// compressed bits and the non-audio bit: 0x31 with 4 is Bitstream, 0x11 with 4 is Pcm.
Seen classify(UW first, UW second) {
  if ((first & kLock) == 0) return Seen::None;
  if (first & kProtocolErrors) return Seen::Error;
  if ((first & kCompressed) == kCompressed && (second & kNonAudio)) return Seen::Bitstream;
  return Seen::Pcm;
}

void say(Seen s) {
  if (s == Seen::Error) printk("SPDIF RX Protocol Error !!!!!");
  else if (s == Seen::Bitstream) printk("SPDIF RX Bitstream Data !!!!!");
  else if (s == Seen::Pcm) printk("SPDIF RX PCM Data !!!!!");
}

// ---- DDCE test task: stack, queue and mutex from one pool-1 block.
constexpr UINT kDdceBlock = 0x2038;
constexpr SIZE kDdceStack = 8192;
constexpr UINT kDdceQueue = 8;
constexpr PRI kDdcePri = 64;

// An id of 0 or a null block means not held, which lets ddce_release clean up after a creation
// that stopped halfway.
struct Ddce {
  VP block = nullptr;
  ID task = 0, queue = 0, mutex = 0;
};
Ddce g_ddce;

void ddce_task(VP_INT) {
  for (;;) {
    VP_INT w = 0;
    if (rcv_dtq(g_ddce.queue, &w) != E_OK) {
      printk("DDCE_APPT Receiving Command error !!!");
      dly_tsk(10);  // a deleted queue must not spin the task
      continue;
    }
    ddce_apptest_hook(static_cast<UW>(w));
    hmi_send_msg(DDCE_HMSG);
  }
}

// The task goes first because its stack lies in the block and it waits on the queue; the block
// goes last. Clearing the ids makes a second call do nothing.
void ddce_release() {
  if (g_ddce.task > 0) {
    ter_tsk(g_ddce.task);
    del_tsk(g_ddce.task);
  }
  if (g_ddce.queue > 0) del_dtq(g_ddce.queue);
  if (g_ddce.mutex > 0) del_mtx(g_ddce.mutex);
  if (g_ddce.block != nullptr) rel_mpl(HEAP_MPLID, g_ddce.block);
  g_ddce = Ddce{};
}

}  // namespace

void audio_spdif_set_status_seam(spdif_status_seam_t seam) { g_seam = seam; }

// Calls the seam directly, without aud_adda_locked, and leaves g_first and g_second alone.
void audio_spdif_peek_status(UW* first, UW* second) {
  UW a = 0, b = 0;
  if (g_seam != nullptr) g_seam(&a, &b);
  if (first != nullptr) *first = a;
  if (second != nullptr) *second = b;
}

void aud_adda_spdif_status(UW* first, UW* second) {
  aud_adda_locked(read_status);
  if (first != nullptr) *first = g_first;
  if (second != nullptr) *second = g_second;
}

// Makes up to 16 rounds and sleeps only in those without lock. A time_out of 1600 sleeps 100 per
// round; 80 would give 5, so the minimum of 10 applies. A protocol error uses up a round, and if
// no round finds data the result is SPDIF_RX_NONE.
int spdif_rx_detect(int time_out) {
  const int step = time_out / kRounds < kMinStep ? kMinStep : time_out / kRounds;
  for (int round = 0; round < kRounds; ++round) {
    UW first = 0, second = 0;
    aud_adda_spdif_status(&first, nullptr);
    if ((first & kLock) == 0) {
      dly_tsk(step);
      continue;
    }
    aud_adda_spdif_status(nullptr, &second);
    const Seen s = classify(first, second);
    say(s);
    if (s == Seen::Bitstream) return SPDIF_RX_BITSTREAM;
    if (s == Seen::Pcm) return SPDIF_RX_PCM;
  }
  return SPDIF_RX_NONE;
}

void audio_spdif_status(void) {
  UW first = 0, second = 0;
  aud_adda_spdif_status(&first, &second);
  say(classify(first, second));
}

void ddce_apptest_hook(UW) {}

int ddce_apptest_create(void) {
  if (g_ddce.task > 0) return -1;
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, kDdceBlock, &blk) != E_OK) {
    printk("ddce app task memory error 1");
    return -1;
  }
  // Stored before anything else can fail, so that ddce_release can free it.
  g_ddce.block = blk;
  auto* base = static_cast<std::uint8_t*>(blk);
  // The queue's storage follows the 8192 stack bytes, in the block's last 56.
  T_CDTQ q{TA_TFIFO, kDdceQueue, base + kDdceStack};
  ER_ID qid = acre_dtq(&q);
  T_CMTX m{TA_INHERIT, 0};
  ER_ID mid = acre_mtx(&m);
  g_ddce.queue = qid > 0 ? qid : 0;
  g_ddce.mutex = mid > 0 ? mid : 0;
  if (qid <= 0 || mid <= 0) {
    ddce_release();
    return -1;
  }
  // TA_ACT makes the task ready at once, so the queue id must already be in g_ddce.
  T_CTSK t{TA_HLNG | TA_ACT, 0, ddce_task, kDdcePri, kDdceStack, base};
  ER_ID tid = acre_tsk(&t);
  if (tid <= 0) {
    ddce_release();
    return -1;
  }
  g_ddce.task = tid;
  task_set_name(tid, "ddce_apptest_task");
  return 0;
}

void ddce_apptest_delete(void) { ddce_release(); }

int ddce_apptest_send(UW word) {
  if (g_ddce.queue <= 0) return -1;
  return snd_dtq(g_ddce.queue, static_cast<VP_INT>(word)) == E_OK ? 0 : -1;
}

// Takes words from the same queue as ddce_task, so a word read here never reaches the hook.
int ddce_apptest_receive(UW* word) {
  if (g_ddce.queue <= 0) return -1;
  VP_INT w = 0;
  if (rcv_dtq(g_ddce.queue, &w) != E_OK) return -1;
  if (word != nullptr) *word = static_cast<UW>(w);
  return 0;
}

ID ddce_apptest_task_id(void) { return g_ddce.task; }
