// IR receiver driver and protocol decoders.
#include "sys/ir.h"

#include <array>

#include "soc/bus.h"
#include "sys/clk.h"
#include "sys/gpio.h"
#include "sys/irq.h"
#include "sys/printk.h"
#include "../src/hw_internal.h"

namespace {

// Moves pulse lengths from the receiver's FIFO into a ring buffer and turns them into codes for
// registered callbacks. ir_isr, run by the interrupt and by the cyclic handler poll, fills the
// ring and then tries the selected decoder at successive positions. Decoders look ahead with
// ir_ring_peek and consume samples only once a whole frame matches. All state lives in g, and
// ir_init has to succeed before ir_isr or the calls that change settings do anything.
constexpr std::uint32_t kControl = IR_BASE + 0x00;
constexpr std::uint32_t kCount = IR_BASE + 0x04;
constexpr std::uint32_t kData = IR_BASE + 0x08;
constexpr std::uint32_t kReset = 0x4000;
constexpr std::uint32_t kRun = 0x2000 | 0x184;
constexpr std::uint32_t kAckFifo = 0x1000;
constexpr std::uint32_t kOverflow = 0x8;

struct IrContext {
  bool initialised = false;
  // rd is the oldest unread sample and wr the next slot to fill. Equal indexes mean empty, so the
  // ring holds at most IR_RING_SIZE - 1 samples.
  UW rd = 0;
  UW wr = 0;
  std::array<peri_ir_cb_t, IR_CALLBACKS> cb{};
  ir_decoder_t decoder = ir_decode_nec;
  std::array<UH, IR_RING_SIZE> ring{};
  ID cyc = 0;
};
IrContext g;

bool in(UH v, UH lo, UH hi) { return v >= lo && v <= hi; }

void start_block() {
  writel(kControl, kReset);
  writel(kControl, kRun);
}

void poll(VP_INT) { ir_isr(nullptr); }

bool not_initialised() {
  if (g.initialised) return false;
  printk("IR is not initialized!");
  return true;
}

// Reads `bits` bits, each a mark and a space, most significant first: the
// mark must be in [mlo, mhi], the space in [zlo, zhi] for 0 or [olo, ohi]
// for 1. Starts at ring position `at`; false on any other length.
bool pulse_distance_bits(UW at, int bits, UW* out, UH mlo, UH mhi, UH zlo, UH zhi, UH olo, UH ohi) {
  UW v = 0;
  // Bit i takes samples at + 2i and at + 2i + 1. With the NEC ranges, spaces of 5, 20, 20 shift in
  // 0, 1, 1 and give 3.
  for (int i = 0; i < bits; ++i) {
    UH mark = ir_ring_peek(at + 2u * static_cast<UW>(i));
    UH space = ir_ring_peek(at + 2u * static_cast<UW>(i) + 1);
    if (!in(mark, mlo, mhi)) return false;
    if (in(space, zlo, zhi)) v <<= 1;
    else if (in(space, olo, ohi)) v = v << 1 | 1u;
    else return false;
  }
  *out = v;
  return true;
}

int fail(UW* code) {
  *code = 0xff;
  return -1;
}

}  // namespace

namespace hw {
void ir_reset() { g = IrContext{}; }
}  // namespace hw

// Adding the size first keeps the difference from going below zero once wr has wrapped: in a ring
// of 8, wr 2 and rd 6 give 4.
UW ir_ring_count(void) { return (g.wr + IR_RING_SIZE - g.rd) % IR_RING_SIZE; }

// The index counts from the oldest sample. Past the end the result is 0, which lies below every
// range the decoders accept, so a cut-off frame fails like a wrong one.
UH ir_ring_peek(UW index) {
  if (index >= ir_ring_count()) return 0;
  return g.ring[(g.rd + index) % IR_RING_SIZE];
}

void ir_ring_skip(void) { ir_ring_skip_n(1); }

void ir_ring_skip_n(UW n) {
  // Clamped so that rd cannot pass wr, which would make old slots look like new samples.
  if (n > ir_ring_count()) n = ir_ring_count();
  g.rd = (g.rd + n) % IR_RING_SIZE;
}

int ir_decode_nec(UW* code) {
  if (!in(ir_ring_peek(0), 114, 122)) return fail(code);
  UH space = ir_ring_peek(1);
  // A short space after the header is a repeat frame: it carries no bits, so the code is 0 and the
  // result 1, which ir_isr still treats as decoded.
  if (in(space, 24, 32)) {
    ir_ring_skip_n(2);
    *code = 0;
    return 1;
  }
  UW v = 0;
  if (!in(space, 53, 62) || !pulse_distance_bits(2, 32, &v, 2, 11, 2, 11, 16, 25)) return fail(code);
  ir_ring_skip_n(2 + 64);
  *code = v;
  return 0;
}

int ir_decode_kaseikyo(UW* code) {
  if (!in(ir_ring_peek(0), 43, 49) || !in(ir_ring_peek(1), 19, 25)) return fail(code);
  UW head = 0, tail = 0;
  // Bytes 1-2 (vendor) are checked for shape only; bytes 3-6 are the code.
  if (!pulse_distance_bits(2, 16, &head, 2, 8, 2, 8, 13, 19) ||
      !pulse_distance_bits(2 + 32, 32, &tail, 2, 8, 2, 8, 13, 19))
    return fail(code);
  // Two header samples plus 48 bits of two samples each.
  ir_ring_skip_n(2 + 96);
  *code = tail;
  return 0;
}

int ir_decode_sirc(UW* code) {
  if (!in(ir_ring_peek(0), 29, 32)) return fail(code);
  UW bits[2] = {0, 0};
  UW at = 1;
  const int width[2] = {7, 5};
  for (int f = 0; f < 2; ++f) {
    // Here the mark's length carries the bit, so each bit is a space of fixed range followed by
    // its mark. Marks of 15, 6, 15 set bits 0 and 2, giving 5.
    for (int i = 0; i < width[f]; ++i, at += 2) {
      if (!in(ir_ring_peek(at), 5, 8)) return fail(code);
      UH mark = ir_ring_peek(at + 1);
      if (in(mark, 13, 17)) bits[f] |= 1u << i;  // least significant first
      else if (!in(mark, 5, 8)) return fail(code);
    }
  }
  ir_ring_skip_n(at);
  *code = bits[0] | bits[1] << 16;
  return 0;
}

int ir_decode_rc5(UW* code) {
  // The idle space before the frame runs into the first start bit's half;
  // then the second start bit (1) is two half-bit samples.
  if (ir_ring_peek(0) < 31 || !in(ir_ring_peek(1), 9, 13) || !in(ir_ring_peek(2), 9, 13)) return fail(code);
  UW at = 3;
  // Holds the previous bit, starting from the second start bit. Two short samples repeat it and
  // one long sample flips it: short pair, long, short pair reads 1, 0, 0.
  UW bit = 1;
  // Toggle bit (not part of the code), then 5 address and 6 command bits.
  UW fields[3] = {0, 0, 0};
  const int width[3] = {1, 5, 6};
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < width[f]; ++i) {
      UH s = ir_ring_peek(at);
      if (in(s, 9, 13) && in(ir_ring_peek(at + 1), 9, 13)) {
        at += 2;
      } else if (in(s, 21, 24)) {
        bit ^= 1u;
        at += 1;
      } else {
        return fail(code);
      }
      fields[f] = fields[f] << 1 | bit;
    }
  }
  // The frame's sample count depends on its bits, since a flip uses one sample and a repeat two,
  // so at is the only record of its length.
  ir_ring_skip_n(at);
  *code = fields[2] | fields[1] << 16;
  return 0;
}

void ir_isr(void*) {
  if (!g.initialised) return;
  irq_ack(IR_IRQ, 1);
  // After an overflow the FIFO is emptied unread and the ring is left as it was.
  if (readl(kControl) & kOverflow) {
    for (UW n = readl(kCount); n > 0; --n) readl(kData);
    setbitsl(kControl, kAckFifo);
    return;
  }
  for (UW n = readl(kCount); n > 0; --n) {
    UH v = static_cast<UH>(readl(kData));
    UW next = (g.wr + 1) % IR_RING_SIZE;
    // A full ring loses its oldest sample rather than all of them.
    if (next == g.rd) g.rd = (g.rd + 1) % IR_RING_SIZE;
    g.ring[g.wr] = v;
    g.wr = next;
  }
  setbitsl(kControl, kAckFifo);
  // Marks the end of the last decoded frame, while rd itself moves ahead as a trial position.
  UW settled = g.rd;
  while (ir_ring_count() > 0) {
    UW mark = g.rd;
    UW code = 0;
    // Success moves rd past the frame; failure advances it by one sample, so the loop ends. With a
    // NEC frame starting at sample 3 of 70, three tries fail, the fourth takes 66 samples, and the
    // last one stays in the ring.
    if (g.decoder(&code) >= 0) {
      for (peri_ir_cb_t cb : g.cb)
        if (cb != nullptr) peri_task_dispatch_ir(cb, code);
      settled = g.rd;
      continue;
    }
    g.rd = mark;
    ir_ring_skip();
  }
  // An incomplete frame is decoded again when the rest arrives.
  g.rd = settled;
}

int ir_init(void) {
  if (g.initialised) return 0;
  printk("ir_init");
  rct_set_ir_div();
  gpio_config(IR_GPIO, GPIO_FUNC_HW);
  g = IrContext{};
  g.decoder = ir_decode_nec;
  writel(kControl, kReset);
  irq_set_trigger(IR_IRQ, IRQ_HIGH_LEVEL);
  int e = irq_request(IR_IRQ, 0, ir_isr, nullptr);
  if (e != 0) {
    printk("ir_init: irq_request failed (%d)", e);
    return -1;
  }
  // The block is set running only after the interrupt request has succeeded.
  writel(kControl, kRun);
  T_CCYC c{TA_HLNG | TA_STA, 0, poll, IR_POLL_MS, 0};
  ER_ID id = acre_cyc(&c);
  if (id < 0) {
    printk("ir_init: acre_cyc failed (%d)", static_cast<int>(id));
    return id;
  }
  g.cyc = id;
  // Set before the interrupt is enabled, because ir_isr returns at once, without acknowledging,
  // while this is false.
  g.initialised = true;
  irq_enable(IR_IRQ, ir_isr);
  return 0;
}

void ir_restart(void) {
  if (not_initialised()) return;
  start_block();
  irq_enable(IR_IRQ, ir_isr);
}

void ir_register_cb(peri_ir_cb_t fn) {
  if (not_initialised()) return;
  // Takes the first free slot and does nothing when all are taken. A function registered twice is
  // called twice per code.
  for (peri_ir_cb_t& c : g.cb) {
    if (c != nullptr) continue;
    c = fn;
    return;
  }
}

void ir_unregister_cb(peri_ir_cb_t fn) {
  if (not_initialised()) return;
  for (peri_ir_cb_t& c : g.cb)
    if (c == fn) c = nullptr;
}

void ir_set_protocol(int protocol) {
  if (not_initialised()) return;
  irq_disable(IR_IRQ, ir_isr);
  {
    // Disabling the interrupt does not stop the cyclic handler, which also runs ir_isr, so the
    // ring and the decoder are changed together under the lock.
    hw::CpuLock lock;
    g.rd = g.wr = 0;
    switch (protocol) {
      case IR_PROTO_NEC: g.decoder = ir_decode_nec; break;
      case IR_PROTO_KASEIKYO: g.decoder = ir_decode_kaseikyo; break;
      case IR_PROTO_SIRC: g.decoder = ir_decode_sirc; break;
      case IR_PROTO_RC5: g.decoder = ir_decode_rc5; break;
      // An unknown protocol keeps the current decoder, though the ring is still emptied and the
      // block restarted.
      default: break;
    }
  }
  start_block();
  irq_enable(IR_IRQ, ir_isr);
}
