// The audio clock objects and their callbacks (handler context: they only
// read the DMA ring status and post static messages).
#include "audio/clock.h"

#include <array>

#include "audio/audio.h"
#include "audio/spdif.h"
#include "dsp/audio_clk.h"
#include "sys/dma.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

// Ring numbers as dma_ring_get_status and dma_ring_clear_end take them; they are not the DMA
// channel numbers used to register callbacks.
constexpr int kOutRing = 0;
constexpr int kInRing = 1;
// Descriptors per ring. The index arithmetic in adec_aout_clock_cb is modulo this value, so it
// must match the length the ring is really set up with.
constexpr UW kRingLen = 16;

// One pointer per kObjs row, at the same index. Entries are null before creation and after
// audio_clock_reset, which control() tolerates.
std::array<audio_clk_obj_t*, AUDIO_CLOCK_OBJECTS> g_obj{};

// The result of audio_module_ids is not checked for null here, so the slot must be one of the
// AUDIO_T_ constants.
ID queue_of(int slot) { return audio_module_ids(slot)->cmd_queue; }

// Posts one message per completion since the last look; true when the ring
// has stopped. Each start of a ring counts its completions from zero again:
// a count below the last one seen is a new ring (never a wrapped
// difference, which would post billions of messages).
template <typename Post>
bool poll_ring(audio_clk_obj_t* o, UW completed, UW ended, Post post) {
  // Example: user1 is 9 and completed is 2, so a new ring has finished two descriptors: user1
  // drops to 0 and two messages go out, not 2 - 9 wrapped.
  if (completed < o->user1) o->user1 = 0;
  for (UW n = completed - o->user1; n > 0; --n) post();
  // After an end the next ring counts from zero, so the remembered count goes back to zero with
  // it.
  o->user1 = ended != 0 ? 0 : completed;
  return ended != 0;
}

// Two independent jobs share one tick: active sends ADEC a 0x6000 message, user2 turns on the
// polling of the output ring for AOUT. Either may be on without the other.
void adec_aout_clock_cb(audio_clk_obj_t* o) {
  if (o->active) audio_isend_msg_adec(queue_of(AUDIO_T_ADEC), 0x6000, 0, 0);
  if (!o->user2) return;
  UW count = 0, index = 0, ended = 0;
  dma_ring_get_status(kOutRing, &count, &index, &ended);
  // The ring's index is the descriptor after the last one finished: with n
  // completions since the last look the first of them is index - n.
  const UW n = (count < o->user1 ? count : count - o->user1) % kRingLen;
  // Must be worked out before poll_ring moves user1. Example: count 5, user1 3, index 1 give n = 2
  // and i = (1 + 16 - 2) % 16 = 15, so slots 15 and 0 are posted. Adding kRingLen first keeps the
  // unsigned subtraction from wrapping.
  UW i = (index + kRingLen - n) % kRingLen;
  if (poll_ring(o, count, ended, [&i] {
        audio_isend_msg_out(queue_of(AUDIO_T_AOUT), 0x5400, i, 0);
        i = (i + 1) % kRingLen;
      })) {
    // Sent after the per-descriptor messages, so AOUT sees the last completions before the stop.
    // Polling then stays off until user2 is set again.
    audio_isend_msg_out(queue_of(AUDIO_T_AOUT), 0x5401, 0, 0);
    o->user2 = 0;
    dma_ring_clear_end(kOutRing);
  }
}

// Same scheme as the output side, but the 0x5300 messages carry no slot number: AIN learns only
// how many blocks finished, by the number of messages.
void aenc_ain_clock_cb(audio_clk_obj_t* o) {
  if (o->active) audio_isend_msg_aenc(queue_of(AUDIO_T_AENC), 0x6000, 0, 0);
  if (!o->user2) return;
  UW count = 0, index = 0, ended = 0;
  dma_ring_get_status(kInRing, &count, &index, &ended);
  if (poll_ring(o, count, ended, [] { audio_isend_msg_in(queue_of(AUDIO_T_AIN), 0x5300, 0, 0); })) {
    audio_isend_msg_in(queue_of(AUDIO_T_AIN), 0x5301, 0, 0);
    o->user2 = 0;
    dma_ring_clear_end(kInRing);
  }
}

void ain_clock_cb(audio_clk_obj_t* o) {
  if (o->active) audio_isend_msg(queue_of(AUDIO_T_AIN), 0x6000, 0, 0);
}

void aout_clock_cb(audio_clk_obj_t* o) {
  if (o->active) audio_isend_msg(queue_of(AUDIO_T_AOUT), 0x6000, 0, 0);
}

// A one-shot watch: here active means "report the end of the output ring". It clears itself after
// posting 0x5402, so each watch needs a new arm call. It counts no completions and leaves user1
// and user2 alone.
void aout_dma_clock_cb(audio_clk_obj_t* o) {
  if (!o->active) return;
  UW count = 0, index = 0, ended = 0;
  dma_ring_get_status(kOutRing, &count, &index, &ended);
  if (ended) {
    audio_isend_msg_out(queue_of(AUDIO_T_AOUT), 0x5402, 0, 0);
    o->active = 0;
    dma_ring_clear_end(kOutRing);
  }
}

void extaud_clock_cb(audio_clk_obj_t* o) {
  if (o->active) {
    // The receiver's status words: bit 0 of the first is its lock (input present).
    UW first = 0, second = 0;
    audio_spdif_peek_status(&first, &second);
    audio_isend_msg(queue_of(AUDIO_T_EXT), 0x6700, first, second);
  }
  if (!o->user2) return;
  UW count = 0, index = 0, ended = 0;
  dma_ext_ring_get_status(&count, &index, &ended);
  if (poll_ring(o, count, ended, [] { audio_isend_msg_ext(queue_of(AUDIO_T_EXT), 0x5700, 0, 0); })) {
    audio_isend_msg_ext(queue_of(AUDIO_T_EXT), 0x5701, 0, 0);
    o->user2 = 0;
  }
}

struct ObjDef {
  UW period;
  audio_clk_handler_t cb;
};
// Row order is the slot number used by g_obj and by the digit in the audio_clock_* function names;
// moving a row redirects those calls.
constexpr std::array<ObjDef, AUDIO_CLOCK_OBJECTS> kObjs = {{{10, adec_aout_clock_cb},
                                                            {10, aenc_ain_clock_cb},
                                                            {200, ain_clock_cb},
                                                            {200, aout_clock_cb},
                                                            {400, aout_dma_clock_cb},
                                                            {10, extaud_clock_cb}}};

enum class Op { Arm, Disarm, PollOn, PollOff };
// Returns 0 even when the object does not exist, so a caller cannot tell. The slot is not
// range-checked; the wrappers below pass constants only.
int control(int slot, Op op) {
  audio_clk_obj_t* o = g_obj[static_cast<std::size_t>(slot)];
  if (o == nullptr) return 0;
  switch (op) {
    case Op::Arm: o->active = 1; break;
    case Op::Disarm: o->active = 0; break;
    case Op::PollOn: o->user2 = 1; break;
    // Forgetting the count as well makes the next PollOn start from zero; PollOn itself leaves
    // user1 as it finds it.
    case Op::PollOff:
      o->user2 = 0;
      o->user1 = 0;
      break;
  }
  return 0;
}

}  // namespace

UB audio_create_clock_objects(void) {
  int failures = 0;
  for (std::size_t i = 0; i < kObjs.size(); ++i) {
    // A failure does not stop the loop, so the return value is the number of objects that could
    // not be made, and the others may exist.
    if (create_audio_clk_obj(HEAP_MPLID, kObjs[i].period, kObjs[i].cb, &g_obj[i]) != 0) ++failures;
  }
  if (failures != 0) {
    printk("Create audio clock objects fail!");
    return static_cast<UB>(failures);
  }
  // Reached only when each create call returned 0, hence no null check.
  for (audio_clk_obj_t* o : g_obj) o->active = 0;
  return 0;
}

// Only the pointers are forgotten; no object is stopped or deleted here.
void audio_clock_reset(void) { g_obj.fill(nullptr); }

audio_clk_obj_t* audio_clock_object(int slot) {
  return slot >= 0 && slot < AUDIO_CLOCK_OBJECTS ? g_obj[static_cast<std::size_t>(slot)] : nullptr;
}

// The digit is the kObjs row: arm and disarm switch active, poll_on and poll_off switch user2.
int audio_clock_arm_0(void) { return control(0, Op::Arm); }
int audio_clock_disarm_0(void) { return control(0, Op::Disarm); }
int audio_clock_poll_on_0(void) { return control(0, Op::PollOn); }
int audio_clock_poll_off_0(void) { return control(0, Op::PollOff); }
int audio_clock_arm_1(void) { return control(1, Op::Arm); }
int audio_clock_disarm_1(void) { return control(1, Op::Disarm); }
int audio_clock_poll_on_1(void) { return control(1, Op::PollOn); }
int audio_clock_poll_off_1(void) { return control(1, Op::PollOff); }
int audio_clock_arm_2(void) { return control(2, Op::Arm); }
int audio_clock_disarm_2(void) { return control(2, Op::Disarm); }
int audio_clock_poll_on_2(void) { return control(2, Op::PollOn); }
int audio_clock_poll_off_2(void) { return control(2, Op::PollOff); }
int audio_clock_arm_3(void) { return control(3, Op::Arm); }
int audio_clock_disarm_3(void) { return control(3, Op::Disarm); }
int audio_clock_poll_on_3(void) { return control(3, Op::PollOn); }
int audio_clock_poll_off_3(void) { return control(3, Op::PollOff); }
// Row 4 has no poll pair because aout_dma_clock_cb looks at active alone.
int audio_clock_arm_4(void) { return control(4, Op::Arm); }
int audio_clock_disarm_4(void) { return control(4, Op::Disarm); }
int audio_clock_arm_5(void) { return control(5, Op::Arm); }
int audio_clock_disarm_5(void) { return control(5, Op::Disarm); }
int audio_clock_poll_on_5(void) { return control(5, Op::PollOn); }
int audio_clock_poll_off_5(void) { return control(5, Op::PollOff); }
