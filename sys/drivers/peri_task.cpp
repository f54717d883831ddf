// The peripheral event task.
#include "sys/peri_task.h"

#include <array>
#include <initializer_list>

#include "sys/printk.h"
#include "sys/task_name.h"
#include "../src/hw_internal.h"

namespace {

// The type word, the callback, the mask and four channels. The ADC case reads one word fewer, as
// the type has been taken by then.
constexpr int kAdcWords = 7;

struct PeriContext {
  std::array<VP_INT, PERI_QUEUE_WORDS> queue_area{};  // the kit keeps its own copy
  ID task = 0;
  ID queue = 0;
  std::uint64_t dropped = 0;
};
PeriContext g;

void peri_task_exc(TEXPTN, VP_INT) { printk("peri task exception!"); }

// Takes the rest of a record: every word is already queued, so a missing
// one means the record is broken and must not be called.
bool take(VP_INT* w) { return prcv_dtq(g.queue, w) == E_OK; }

void peri_task(VP_INT exinf) {
  T_DTEX tex{TA_HLNG, peri_task_exc};
  def_tex(TSK_SELF, &tex);
  ena_tex();
  // Releases peri_task_init, whose task id arrives in exinf. It comes after the exception routine
  // is set up, so the creator does not go on before that is in place.
  wup_tsk(static_cast<ID>(exinf));
  for (;;) {
    VP_INT type = 0;
    if (rcv_dtq(g.queue, &type) != E_OK) continue;
    switch (type) {
      case PERI_EVENT_UART: {
        VP_INT cb = 0, byte = 0;
        // Both words are taken before the callback is tested, so a record with a null callback is
        // still consumed whole and the next read finds a type word.
        if (take(&cb) && take(&byte) && cb != 0)
          reinterpret_cast<peri_uart_cb_t>(cb)(static_cast<std::uint32_t>(byte) & 0xffu);
        break;
      }
      case PERI_EVENT_ADC: {
        std::array<VP_INT, kAdcWords - 1> w{};
        bool ok = true;
        // Once a word is missing, the short circuit stops further reads and the callback is
        // skipped.
        for (auto& x : w) ok = ok && take(&x);
        // Words: callback, mask, channel 3, 2, 1, 0.
        if (ok && w[0] != 0)
          reinterpret_cast<peri_adc_cb_t>(w[0])(static_cast<std::uint32_t>(w[1]), static_cast<std::uint32_t>(w[5]),
                                                static_cast<std::uint32_t>(w[4]), static_cast<std::uint32_t>(w[3]),
                                                static_cast<std::uint32_t>(w[2]));
        break;
      }
      case PERI_EVENT_IR: {
        VP_INT cb = 0, code = 0;
        if (take(&cb) && take(&code) && cb != 0) reinterpret_cast<peri_ir_cb_t>(cb)(static_cast<std::uint32_t>(code));
        break;
      }
      default: break;  // not a type word: read on
    }
  }
}

// Posts one record whole or not at all, so that the queue stays aligned on
// records.
int post(const char* who, std::initializer_list<VP_INT> words) {
  // Held over the check and the sends together; otherwise another poster could use up the counted
  // space or mix its words into this record.
  hw::CpuLock lock;
  T_RDTQ r{};
  // With two words free, a three-word record is refused before its first word goes in. A queue id
  // of 0, as before peri_task_init, is refused as well.
  bool fits = g.queue > 0 && ref_dtq(g.queue, &r) == E_OK &&
              r.sdtqcnt + words.size() <= static_cast<std::size_t>(PERI_QUEUE_WORDS);
  if (fits) {
    for (VP_INT w : words) {
      if (ipsnd_dtq(g.queue, w) != E_OK) {
        fits = false;  // cannot happen after the check; reported all the same
        break;
      }
    }
  }
  if (!fits) {
    ++g.dropped;
    printk("%s() queue overflow!", who);
    return -1;
  }
  return 0;
}

}  // namespace

namespace hw {
void peri_reset() { g = PeriContext{}; }
}  // namespace hw

int peri_task_init(void) {
  g = PeriContext{};
  T_CDTQ q{TA_TFIFO, PERI_QUEUE_WORDS, g.queue_area.data()};
  ER_ID qid = acre_dtq(&q);
  if (qid < 0) {
    printk("peri_task_init(): ERR: acre_dtq failed (%d)", qid);
    return qid;
  }
  // Has to be set before the task is created: TA_ACT makes the task ready at once, and it reads
  // g.queue as soon as it runs.
  g.queue = qid;
  ID self = 0;
  get_tid(&self);
  T_CTSK t{TA_HLNG | TA_ACT, static_cast<VP_INT>(self), peri_task, PERI_TASK_PRI, PERI_TASK_STACK, nullptr};
  ER_ID tid = acre_tsk(&t);
  if (tid < 0) {
    printk("peri_task_init(): ERR: acre_tsk failed (%d)", tid);
    return tid;
  }
  g.task = tid;
  task_set_name(tid, "peri_task");
  // Sleeps until the new task calls wup_tsk. If that has already happened, the kernel has queued
  // the wake-up and this returns at once.
  slp_tsk();
  return 0;
}

// Gives 0 until peri_task_init has created the task.
ID peri_task_id(void) { return g.task; }
ID peri_task_queue(void) { return g.queue; }

int peri_task_dispatch_uart(peri_uart_cb_t cb, std::uint32_t byte) {
  return post("peri_task_dispatch_uart", {PERI_EVENT_UART, reinterpret_cast<VP_INT>(cb), static_cast<VP_INT>(byte)});
}

// The channels are queued from 3 down to 0 and peri_task turns them round for the callback, so
// both orders must change together.
int peri_task_dispatch_adc(peri_adc_cb_t cb, std::uint32_t mask, std::uint32_t ch0, std::uint32_t ch1,
                           std::uint32_t ch2, std::uint32_t ch3) {
  return post("peri_task_dispatch_adc",
              {PERI_EVENT_ADC, reinterpret_cast<VP_INT>(cb), static_cast<VP_INT>(mask), static_cast<VP_INT>(ch3),
               static_cast<VP_INT>(ch2), static_cast<VP_INT>(ch1), static_cast<VP_INT>(ch0)});
}

int peri_task_dispatch_ir(peri_ir_cb_t cb, std::uint32_t code) {
  return post("peri_task_dispatch_ir", {PERI_EVENT_IR, reinterpret_cast<VP_INT>(cb), static_cast<VP_INT>(code)});
}
