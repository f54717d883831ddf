// AMP_img_: one function per command number of the sensor image manager.
// AMP_img_cmd_<n> sends 0xb600<n> to mw_simgmgr_cmd and answers its answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/itron.h"

#define AMP_IMG_A0(X)                                                                                           \
  X(810) X(812) X(820) X(821) X(822) X(823) X(824) X(828) X(82a) X(82e) X(82f) X(830) X(831) X(832) X(833)    \
  X(834) X(835) X(836) X(837) X(838) X(839) X(83a) X(83b) X(841) X(845) X(847) X(848) X(84b) X(84d) X(84e)    \
  X(84f) X(851) X(852) X(853) X(854) X(855) X(856) X(857) X(858) X(859) X(85b) X(85c) X(85d) X(85f) X(861)    \
  X(862) X(863) X(864) X(865) X(868) X(869) X(86a) X(86b) X(86c) X(86d) X(86e) X(86f) X(870) X(872) X(873)    \
  X(874) X(875) X(876) X(879) X(87a) X(87c) X(87d) X(87e) X(881) X(882) X(883) X(884) X(885) X(886) X(887)    \
  X(888) X(889) X(88a) X(88b) X(892) X(893) X(894) X(895) X(896) X(898) X(899) X(89a) X(89b) X(89c) X(89d)    \
  X(89f) X(8a0) X(8a1) X(8a2) X(8a7) X(8a8) X(8aa) X(8ab) X(8ac) X(8b3) X(8b4) X(8b5) X(8b6) X(8b8) X(8b9)    \
  X(8c0) X(8c1) X(8c2) X(8c4) X(8c5) X(8c6) X(8c8) X(8d1) X(8d2) X(8f0) X(1601)
#define AMP_IMG_AB(X)                                                                                         \
  X(825) X(826) X(827) X(829) X(82b) X(82d) X(844) X(84a) X(850) X(85a) X(85e) X(860) X(866) X(867) X(871)  \
  X(87b) X(8a9) X(8ad) X(8ae) X(8b0) X(8c3) X(8c7) X(8d3)
#define AMP_IMG_00(X) X(891) X(897) X(89e) X(8a4) X(8a6) X(8b1) X(8b2)
#define AMP_IMG_01(X) X(813) X(814)
#define AMP_IMG_B0(X) X(88e) X(88f)

#define AMP_IMG_DECL_A0(n) int AMP_img_cmd_##n(VP_INT a);
#define AMP_IMG_DECL_AB(n) int AMP_img_cmd_##n(VP_INT a, VP_INT b);
#define AMP_IMG_DECL_00(n) int AMP_img_cmd_##n(void);
AMP_IMG_A0(AMP_IMG_DECL_A0)
AMP_IMG_AB(AMP_IMG_DECL_AB)
AMP_IMG_00(AMP_IMG_DECL_00)
AMP_IMG_01(AMP_IMG_DECL_00)
AMP_IMG_B0(AMP_IMG_DECL_AB)

// Records the image manager fills at p1, by their byte sizes (never a host
// word): the stabilisation status of 0xb60008d2 {active, -, busy, offsets}
// and the two little-endian reference words of 0xb60008a2.
constexpr std::size_t AMP_IMG_EIS_STATUS_SIZE = 12;
constexpr std::size_t AMP_IMG_MODE_REF_SIZE = 8;

// The record 0x877, 0x878 and 0x88c carry at p1: a byte, then host-sized
// words (0x877: count n, bins out, values out; 0x878: n, bins, R, G, B).
struct amp_img_rec8 {
  std::uint8_t a;
  VP_INT b, c, d, e;
};

int AMP_img_unpack_bad_pixel_map(VP_INT a);  // 0x840
int AMP_img_dzoom(VP_INT a);                 // 0x8a3
int AMP_img_get_dzoom_status(VP_INT a);      // 0x8a5
int AMP_img_cmd_82c(VP_INT a, const void* b);
int AMP_img_cmd_877(std::uint8_t a, VP_INT b, VP_INT c);
int AMP_img_cmd_878(std::uint8_t a, VP_INT b, VP_INT c, VP_INT d, VP_INT e);
int AMP_img_cmd_88c_rec(std::uint8_t a, VP_INT b, VP_INT c, VP_INT d);
int AMP_img_cmd_88d(VP_INT a, VP_INT b, VP_INT c);
int AMP_img_cmd_890(VP_INT a, VP_INT b, std::uint16_t c);
int AMP_img_cmd_8b7(std::uint16_t* record);

// The calibration buffer that AMP_img_cmd_82c fills (0x604 bytes).
extern std::uint8_t amp_img_cal_buf[0x604];

// The window record that 0xb6000812 (p1 = record*) fills for the current
// pipeline mode: the sensor slot of that mode, the still and mode-16 slots,
// the interface kind and the pipeline mode itself.
struct img_vig_window_t {
  std::uint8_t zero0;             // 0
  std::uint8_t zero1;             // 0
  std::uint8_t rate_code;         // rate code of the mode's slot
  std::uint8_t mode16_rate_code;  // first byte of the mode-16 slot
  std::uint8_t still_rate_code;   // rate code of the still slot in use
  std::uint8_t shape_code;        // shape code of the mode's slot
  std::uint8_t cfg1;              // 27
  std::uint8_t cfg6;              // 1
  std::uint16_t window_width;
  std::uint16_t window_height;
  std::uint16_t still_window_width;
  std::uint16_t still_window_height;
  std::uint16_t mode16_window_width;
  std::uint16_t mode16_window_height;
  std::uint16_t tail;
  std::uint8_t keep[2];  // left as the caller had them
  std::uint32_t interface_kind;
  std::uint8_t pipeline_mode;
};
static_assert(offsetof(img_vig_window_t, rate_code) == 2);
static_assert(offsetof(img_vig_window_t, shape_code) == 5);
static_assert(offsetof(img_vig_window_t, cfg1) == 6);
static_assert(offsetof(img_vig_window_t, window_width) == 8);
static_assert(offsetof(img_vig_window_t, window_height) == 10);
static_assert(offsetof(img_vig_window_t, tail) == 20);
static_assert(offsetof(img_vig_window_t, interface_kind) == 24);
static_assert(offsetof(img_vig_window_t, pipeline_mode) == 28);
