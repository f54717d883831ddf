// Result reader: the DSP writes one 128-byte message per frame into a queue
// of 16 slots; each VDSP interrupt takes the state of the message at the
// current slot and moves to the next.
#include <cstring>

#include "dsp/core.h"
#include "dsp/transport.h"
#include "iav_util.h"
#include "soc/bus.h"
#include "sys/irq.h"

namespace {

constexpr int kVdspLine = 3;
constexpr std::uint32_t kVic = 0x60003000u;
constexpr int kEncode = 0;
constexpr int kDecode = 1;
constexpr int kUnknownMode = 3;
constexpr std::uint8_t kEncUnknownState = 6;
constexpr std::uint8_t kDecUnknownState = 9;
// Raw message fields.
constexpr std::uint32_t kEncOpMode = 0x6c;
constexpr std::uint32_t kEncState = 0x70;
constexpr std::uint32_t kDecState = 0x2c;

struct Reader {
  std::uint32_t msg_size = 0;
  std::uint32_t size = 0;
  std::uint8_t* current = nullptr;
  std::uint8_t* base = nullptr;
  std::uint8_t* last = nullptr;
};

struct Result {
  Reader reader;
  int op_mode = kUnknownMode;
  std::uint8_t enc_op_mode = 0;
  std::uint8_t enc_state = kEncUnknownState;
  std::uint8_t dec_state = kDecUnknownState;
};
Result r;

}  // namespace

void iav_set_dsp_buf_region(std::uint32_t msg_size, std::uint32_t size, void* base) {
  iav::CpuLock lock;
  auto* b = static_cast<std::uint8_t*>(base);
  r.reader = {msg_size, size, b, b, b != nullptr ? b + size - 1 : nullptr};
}

void iav_set_dsp_op_mode(int mode) {
  iav::CpuLock lock;
  r.op_mode = mode;
}

int iav_get_encode_state(int) {
  iav::CpuLock lock;
  return r.op_mode == kEncode ? r.enc_state : 0;
}

int iav_get_decode_state(void) {
  iav::CpuLock lock;
  return r.op_mode == kDecode ? r.dec_state : 0;
}

void iav_vdsp_isr(void*) {
  irq_clear_edge(kVdspLine);
  iav_vdsp_isr_count_inc();
  Reader& q = r.reader;
  if (q.current == nullptr || q.msg_size == 0) return;
  const std::uint8_t* m = q.current;
  if (r.op_mode == kEncode) {
    r.enc_op_mode = m[kEncOpMode];
    r.enc_state = m[kEncState];
  } else if (r.op_mode == kDecode) {
    r.dec_state = m[kDecState];
  }
  q.current += q.msg_size;
  if (q.current > q.last) q.current = q.base;
}

int iav_result_irq_init(void) {
  irq_set_trigger(kVdspLine, IRQ_FALLING_EDGE);
  if (irq_request(kVdspLine, IRQF_SHARED, iav_vdsp_isr, nullptr) != 0) return -1;
  return irq_enable(kVdspLine, iav_vdsp_isr);
}

void iav_result_reset(void) { r = Result{}; }
