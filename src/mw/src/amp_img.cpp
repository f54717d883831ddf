// AMP_img_ wrappers of the sensor image manager class.
#include <cstring>

#include "mw/amp_img.h"
#include "mw/registry.h"

// Keeps the last block given to AMP_img_cmd_82c.
std::uint8_t amp_img_cal_buf[0x604];

namespace {
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }
// Puts n into the image manager's command range, so 0x82c goes out as 0xb600082c.
int send(std::uint32_t n, VP_INT p1, VP_INT p2) { return mw_simgmgr_cmd(0xb6000000u | n, p1, p2); }
using Rec8 = amp_img_rec8;
}  // namespace

// The list item forms both the function name and the number, so it must be bare hex digits without
// 0x.
#define IMG_A0(n) \
  int AMP_img_cmd_##n(VP_INT a) { return send(0x##n, a, 0); }
#define IMG_AB(n) \
  int AMP_img_cmd_##n(VP_INT a, VP_INT b) { return send(0x##n, a, b); }
#define IMG_00(n) \
  int AMP_img_cmd_##n(void) { return send(0x##n, 0, 0); }
#define IMG_01(n) \
  int AMP_img_cmd_##n(void) { return send(0x##n, 0, 1); }
// The first argument is accepted but ignored; the second is sent in its place.
#define IMG_B0(n) \
  int AMP_img_cmd_##n(VP_INT, VP_INT b) { return send(0x##n, b, 0); }
AMP_IMG_A0(IMG_A0)
AMP_IMG_AB(IMG_AB)
AMP_IMG_00(IMG_00)
AMP_IMG_01(IMG_01)
AMP_IMG_B0(IMG_B0)

int AMP_img_unpack_bad_pixel_map(VP_INT a) { return send(0x840, a, 0); }
int AMP_img_dzoom(VP_INT a) { return send(0x8a3, a, 0); }
int AMP_img_get_dzoom_status(VP_INT a) { return send(0x8a5, a, 0); }

int AMP_img_cmd_82c(VP_INT a, const void* b) {
  // A non-null b must point to at least 0x604 bytes. The command still receives the caller's
  // pointer, not this copy.
  if (b != nullptr) std::memcpy(amp_img_cal_buf, b, sizeof amp_img_cal_buf);
  return send(0x82c, a, w(b));
}
int AMP_img_cmd_877(std::uint8_t a, VP_INT b, VP_INT c) {
  // Fields without an argument are sent as 0. The record is on the stack and ends with the call.
  Rec8 rec{a, b, c, 0, 0};
  return send(0x877, w(&rec), 0);
}
int AMP_img_cmd_878(std::uint8_t a, VP_INT b, VP_INT c, VP_INT d, VP_INT e) {
  Rec8 rec{a, b, c, d, e};
  return send(0x878, w(&rec), 0);
}
int AMP_img_cmd_88c_rec(std::uint8_t a, VP_INT b, VP_INT c, VP_INT d) {
  Rec8 rec{a, b, c, d, 0};
  return send(0x88c, w(&rec), 0);
}
int AMP_img_cmd_88d(VP_INT a, VP_INT b, VP_INT c) {
  VP_INT rec[3] = {a, b, c};
  return send(0x88d, w(rec), 0);
}
int AMP_img_cmd_890(VP_INT a, VP_INT b, std::uint16_t c) {
  struct {
    VP_INT a, b;
    std::uint16_t c;
  } rec{a, b, c};
  return send(0x890, w(&rec), 0);
}
int AMP_img_cmd_8b7(std::uint16_t* record) {
  // Raises the first value in the caller's own record, so 0x3ff becomes 0x400 there too.
  if (record != nullptr && record[0] < 0x400) record[0] = 0x400;
  return send(0x8b7, w(record), 0);
}
