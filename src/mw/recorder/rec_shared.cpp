// Routines shared by the recorder kinds: the rate-control calibration of
// the H.264 encoder, the real-time bit-rate change, the check of the
// processing-function requests and a kind's instance record and flag.
#include <array>
#include <cstdint>

#include "dsp/iavobj.h"
#include "mw/deps.h"
#include "mw/recorder.h"
#include "mw/util.h"
#include "rec_actions.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

// Turns encoder settings into a rate word through fitted coefficients, scales a live bit-rate
// change for the DSP, and keeps the slots, modes and event flags that recorder kinds build on. The
// calibration path runs from the request through find_row to clamped arithmetic. The enable path
// lets rec_proc_request_check judge the request before a mode is stored. rec_kind_alloc creates an
// event flag, and rec_inst_wait later consumes bits of such a flag. Output pointers are written
// only on success.
struct CalibRow {
  std::uint16_t width, height;
  std::uint32_t code;  // compared as 16 bits
  float a, b, c;
  std::uint32_t d;
  std::uint16_t m, n;
  std::uint32_t idr;
};

// No two rows share the same size, code and GOP triple, so row order does not affect the result.
// Keep it so when adding rows, because the search stops at the first match.
constexpr std::array<CalibRow, 24> kCalib{{
    {1280, 720, 3, 133.33f, 101.55f, 1.0f, 0, 3, 15, 4},     {848, 480, 3, 133.33f, 101.55f, 1.2f, 0, 3, 15, 4},
    {1920, 1088, 1, 290.42f, 500.0f, 1.0f, 0, 1, 8, 4},      {1920, 1088, 1, 290.42f, 500.0f, 1.0f, 0, 1, 4, 4},
    {1440, 1088, 1, 375.14f, 110.9f, 0.97f, 0, 3, 15, 4},    {1280, 720, 1, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
    {848, 480, 1, 375.14f, 110.9f, 0.82f, 0, 3, 15, 4},      {640, 480, 1, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
    {320, 240, 1, 2039.93f, -3000.0f, 1.0f, 0, 1, 8, 4},     {320, 240, 1, 2039.93f, -3000.0f, 1.0f, 0, 3, 15, 4},
    {320, 240, 120, 47.02f, 200.0f, 1.0f, 0, 7, 49, 4},      {720, 480, 3, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
    {720, 480, 0, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},       {720, 576, 25, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
    {1280, 720, 50, 217.69f, -1.09f, 0.88f, 0, 3, 15, 4},    {848, 480, 50, 217.69f, -1.09f, 1.0f, 0, 3, 15, 4},
    {1920, 1088, 25, 346.58f, 250.0f, 1.0f, 0, 1, 8, 4},     {1920, 1088, 25, 346.58f, 250.0f, 1.0f, 0, 1, 4, 4},
    {1440, 1088, 25, 346.58f, 250.0f, 1.0f, 0, 3, 15, 4},    {1280, 720, 25, 397.86f, 50.0f, 1.0f, 0, 3, 15, 4},
    {848, 480, 25, 278.43f, 300.0f, 1.0f, 0, 3, 15, 4},      {640, 480, 25, 570.75f, 50.0f, 1.0f, 0, 3, 15, 4},
    {320, 240, 25, 2039.93f, -3000.0f, 1.0f, 0, 1, 8, 4},    {320, 240, 25, 2039.93f, -3000.0f, 1.0f, 0, 3, 15, 4},
}};

// Every key field must match exactly; there is no nearest fit. A height of 1080 finds nothing,
// since the table holds 1088.
const CalibRow* find_row(const rec_vbr_request_t& q) {
  for (const CalibRow& r : kCalib)
    if (r.width == q.width && r.height == q.height && static_cast<std::uint16_t>(r.code) == q.frate &&
        r.m == q.gop_m && r.n == q.gop_n && r.idr == q.idr_interval)
      return &r;
  return nullptr;
}

}  // namespace

int rec_calc_vbr_calibration(const rec_vbr_request_t* q, std::uint32_t* out) {
  if (q == nullptr || out == nullptr) return -1;
  const CalibRow* row = find_row(*q);
  if (row == nullptr) {
    printk("!!!@@@rec_calc_vbr_calibration: Cannot find fitting data; width: %u, height: %u, frate: 0x%x, "
           "GOP(M,N,Idr_interval) %u %u %u",
           q->width, q->height, q->frate, q->gop_m, q->gop_n, q->idr_interval);
    return -1;  // the caller keeps its rate word
  }
  // Codes 0 and 1 mean 30 frames a second and 3 means 60; other codes are the rate itself, as with
  // 25, 50 and 120.
  std::uint32_t fps = q->frate <= 1 ? 30 : q->frate == 3 ? 60 : q->frate;
  std::uint32_t pixels = static_cast<std::uint32_t>(q->width) * q->height * fps;
  if (pixels == 0) return -1;
  auto bpp = static_cast<float>(static_cast<double>(q->bitrate) / static_cast<double>(pixels));
  // The result equals c * (a * pixels + b * bitrate). For 320x240 at code 120, pixels is 9216000,
  // so a bitrate of 1000000 gives about 433.3 + 200 = 633.3 million.
  float v = row->b * bpp;
  v = v + row->a;
  v = v * row->c;
  v = v * static_cast<float>(pixels);
  // Out of the 32-bit range the conversion would be undefined: clamp first.
  double r = static_cast<double>(v) + 1e-08;
  // A negative slope can push the fit below zero: 320x240 at code 1 with bitrate 2000000 gives
  // about 4.7 - 6.0 billion, which becomes 0.
  if (!(r > 0.0)) r = 0.0;
  if (r > 4294967295.0) r = 4294967295.0;
  *out = static_cast<std::uint32_t>(r) - row->d;
  return 0;
}

int rec_set_video_brate_realtime(std::uint32_t rate, int capturing) {
  if (!capturing) {
    printk("rec_set_video_brate_realtime: VIDEO is not encoding!");
    return -1;
  }
  // The product needs 64 bits: 20000000 * 256 is 5120000000, past the 32-bit range, and yields
  // 5120000 after the division.
  return dsp_set_bitrate_realtime(static_cast<int>(static_cast<std::uint64_t>(rate) * 256 / 1000));
}

// The sign matters to callers: -1 is a missing request or a bad ID, 1 is only a mode out of range,
// 0 is usable.
int rec_proc_request_check(const std::uint32_t* r, const char* what, std::uint32_t modes) {
  if (r == nullptr) return -1;
  if (r[0] >= 4) {
    printk("%s: Unknown postproc ID %x", what, r[0]);
    return -1;
  }
  if (r[1] >= modes) {
    printk("%s: Unknown mode %x", what, r[1]);
    return 1;
  }
  return 0;
}

// Takes the first empty slot and returns its index. Registering one table twice uses two slots.
int rec_postproc_register(const void* (&funcs)[4], const void* table) {
  if (table == nullptr) {
    printk("mw_postproc_register: impl == NULL.");
    return -1;
  }
  for (int k = 0; k < 4; ++k)
    if (funcs[k] == nullptr) {
      funcs[k] = table;
      return k;
    }
  printk("mw_postproc_register: too many postproc functions.");
  return -1;
}

int rec_postproc_enable(std::uint8_t (&modes)[4], std::uint8_t* any, const std::uint32_t* r) {
  int ok = rec_proc_request_check(r, "MW_REC_ENABLE_POSTPROC_FUNC", 3);
  // An unknown mode changes nothing yet still returns 0; only a null request or a bad ID is an
  // error.
  if (ok != 0) return ok < 0 ? -1 : 0;
  modes[r[0]] = static_cast<std::uint8_t>(r[1]);
  *any = 0;
  // Rebuilt from all four modes, so switching off the last active function also clears it.
  for (std::uint8_t m : modes) *any |= m != 0;
  return 0;
}

void* rec_kind_alloc(std::uint32_t size, std::uint32_t bits, std::int16_t* flag, const char* alloc_msg,
                     const char* flag_msg) {
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, size) < 0 || p == nullptr) {
    printk("%s", alloc_msg);
    return nullptr;
  }
  // TA_WMUL lets several tasks wait on the flag at once.
  T_CFLG cf{TA_WMUL, 0};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) {
    printk("%s", flag_msg);
    return nullptr;
  }
  *flag = static_cast<std::int16_t>(f);
  set_flg(f, bits);
  return p;
}

ER rec_inst_wait(std::int16_t flag, std::uint32_t bits, TMO timeout_ms) {
  FLGPTN ptn = 0;
  ER e = twai_flg(flag, bits, TWF_ANDW, &ptn, timeout_ms);
  // clr_flg takes the bits to keep. A successful wait therefore consumes its bits, while a timeout
  // leaves them alone.
  if (e == E_OK) clr_flg(flag, ~bits);
  return e;
}

std::uint32_t rec_peek_raw_picture(void) {
  constexpr std::uint32_t kNone = 0xdeadbeefu;
  const int obj = iavobj_role_object(IAV_ROLE_RAW_ENC);
  if (obj <= 0) return kNone;
  const std::uint32_t slot = iavobj_peek_next_frame(obj, 1);
  if (slot == 0xffffffffu || slot == 0) return kNone;
  const auto* d = static_cast<const std::uint8_t*>(dram_span(slot, sizeof(bits_info_t)));
  if (d == nullptr) return kNone;
  // The size is 24 bits, low byte first: bytes 00 10 02 give 0x021000.
  const std::uint32_t size = (static_cast<std::uint32_t>(d[13]) | d[14] << 8 | d[15] << 16);
  return size == 0 || size == IAV_SIZE_EOS ? kNone : slot;
}
