// AMP_rec_: the recorder applications' door to the recorder middleware.
// AMP_rec_cmd_<nnnn> sends 0xba00<nnnn> to mw_recorder_cmd.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/itron.h"

// Encode configuration: {width, height, scan code, frame-rate code}.
typedef struct amp_encode_config {
  std::uint16_t width;
  std::uint16_t height;
  std::uint8_t scan;
  std::uint16_t rate;
} amp_encode_config_t;
extern const amp_encode_config_t amp_encode_configs[65];
extern std::uint16_t amp_rec_preview_size[2];

#define AMP_REC_CUR_A(X)                                                                                      \
  X(2004) X(2011) X(2012) X(2013) X(2014) X(2019) X(201f) X(2021) X(2022) X(2023) X(2043) X(2058) X(205c)    \
  X(206b) X(206c) X(208c)
#define AMP_REC_CUR_0(X) X(2005) X(201a) X(201d) X(203f) X(2055) X(2056) X(2057) X(207d) X(2084) X(208d)
#define AMP_REC_AV_A(X) \
  X(200f) X(2025) X(2086) X(2087) X(208b) X(2091) X(2092) X(2093) X(2094) X(2095) X(2096) X(2097)
#define AMP_REC_AV_0(X) X(2008) X(2009) X(2049) X(2080)
#define AMP_REC_ZERO_A(X) X(204d) X(205d) X(205e) X(2081)
#define AMP_REC_DECL_A(n) int AMP_rec_cmd_##n(VP_INT a);
#define AMP_REC_DECL_0(n) int AMP_rec_cmd_##n(void);
AMP_REC_CUR_A(AMP_REC_DECL_A)
AMP_REC_CUR_0(AMP_REC_DECL_0)
AMP_REC_AV_A(AMP_REC_DECL_A)
AMP_REC_AV_0(AMP_REC_DECL_0)
AMP_REC_ZERO_A(AMP_REC_DECL_A)
// One blend area as the recorder reads it: a rendered line and where it sits
// in the encoded frame. The planes are DRAM addresses from the renderer.
typedef struct stamp_area {
  std::uint8_t enable;
  std::uint16_t width;
  std::uint16_t pitch;
  std::uint16_t height;
  std::int32_t start_x;
  std::int32_t start_y;
  std::uint32_t y_addr;
  std::uint32_t uv_addr;
  std::uint32_t alpha_addr;
} stamp_area_t;
// Blend configuration of 0xba002059: mode 1 the video stream, 4 stills; a
// count of 0 switches that mode's blending off. The first `count` areas are
// valid.
typedef struct stamp_blend_config {
  std::uint8_t mode;
  std::uint8_t count;
  std::uint8_t reserved[2];
  stamp_area_t* area[3];
} stamp_blend_config_t;
int AMP_rec_set_blend_config(const stamp_blend_config_t* config);
int AMP_rec_set_cavlc(VP_INT a);
int AMP_rec_set_car_surveillance_mode(VP_INT a);
int AMP_rec_cmd_2083(VP_INT a);
int AMP_rec_cmd_2051(void);
int AMP_rec_cmd_2052(void);
int AMP_rec_cmd_008a(void);
int AMP_rec_get_param_8014(VP_INT* out);
int AMP_rec_set_param_8014(VP_INT value);
int AMP_rec_cmd_5(VP_INT* out);
int AMP_rec_get_param_8007(VP_INT* out);

int AMP_rec_cmd_200e(std::uint8_t a, std::uint8_t b, std::uint8_t c);
int AMP_rec_cmd_2016(VP_INT a, VP_INT b, VP_INT c, VP_INT d);
int AMP_rec_cmd_2016_sound(VP_INT a, VP_INT b, VP_INT c, VP_INT d);
// The two-value wrappers (2017..206d, 2054, 208f, 2006, 2027_2028) send
// {a, b} as two 32-bit words.
int AMP_rec_cmd_2017(VP_INT a, VP_INT b);
int AMP_rec_cmd_2018(VP_INT a, VP_INT b);
int AMP_rec_cmd_2024(VP_INT a, VP_INT b);
int AMP_rec_cmd_2041(VP_INT a, VP_INT b);
int AMP_rec_cmd_2064(VP_INT a, VP_INT b);
int AMP_rec_cmd_206d(VP_INT a, VP_INT b);
int AMP_rec_cmd_201e(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
int AMP_rec_cmd_2029(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f);
int AMP_rec_cmd_203b(std::uint16_t a, std::uint16_t b);
int AMP_rec_cmd_2050(VP_INT a, std::uint16_t b, std::uint16_t c);
int AMP_rec_cmd_2054(VP_INT a, VP_INT b);
int AMP_rec_set_ext_period(VP_INT a, VP_INT b, VP_INT c, VP_INT d);
int AMP_rec_cmd_208f(VP_INT a, VP_INT b);
// Answers -1 without sending for an index outside 0 to 64.
int AMP_rec_cmd_2077(std::uint8_t a, std::uint8_t b, int index);
int AMP_rec_cmd_2037(VP_INT v);
int AMP_rec_cmd_205a(VP_INT v);
int AMP_rec_cmd_2007(VP_INT v);
int AMP_rec_cmd_2006(VP_INT* out, VP_INT b, VP_INT c);
int AMP_rec_cmd_2027_2028(std::uint16_t a, std::uint16_t b, int flag);
int AMP_rec_cmd_2053(VP_INT v);
int AMP_rec_cmd_2085(VP_INT v);
int AMP_rec_select_encode_config(int index, amp_encode_config_t* out);
// The encode window of the current recorder's preview or recording
// (0xba00206f); -1 while it has none.
int AMP_rec_get_encode_size(std::uint16_t* width, std::uint16_t* height);
int AMP_rec_cmd_201b(std::uint64_t* out_ms);
int AMP_rec_cmd_2060(VP_INT x);
int AMP_rec_set_capture_buffers(VP_INT x);
int AMP_rec_raw_capture(const VP_INT* record);
int AMP_rec_set_jpg_format(int flag);
int AMP_rec_cmd_2020_by_kind(VP_INT a, int kind);
int AMP_rec_cmd_2068(int m);
int AMP_rec_setup(std::uint32_t track, std::uint32_t code);
// Encoder configuration record, five little-endian words: byte 0 the kind
// (2 also sets up the image pipeline), width at 4, height at 8, the rate
// word at 12, then the frame-rate byte (16, bit 7 interlaced) and the
// stream byte (17). The recorder always gets stream 0.
constexpr std::size_t AMP_ENCODER_CONFIG_SIZE = 20;
constexpr std::size_t AMP_ENC_KIND = 0, AMP_ENC_WIDTH = 4, AMP_ENC_HEIGHT = 8, AMP_ENC_RATE = 12,
                      AMP_ENC_FRAME_RATE = 16, AMP_ENC_STREAM = 17;
typedef struct amp_encoder_config {
  std::uint8_t bytes[AMP_ENCODER_CONFIG_SIZE];
} amp_encoder_config_t;
static_assert(sizeof(amp_encoder_config_t) == AMP_ENCODER_CONFIG_SIZE);
int AMP_rec_set_encoder_config(const amp_encoder_config_t* record);
// The encoder buffer sizing answers -1 (and sends nothing) when the streams
// carry no bytes at all; an extra stream with a period of 0 is left out.
int AMP_rec_set_encode_buffers(std::uint32_t e, std::uint32_t bitrate, std::uint32_t g, std::uint32_t h);
int AMP_rec_set_encode_buffers_single(std::uint32_t e, std::uint32_t f, std::uint32_t bitrate, std::uint32_t h);
// The band rule of the encode buffers: high-water mark for a byte rate.
std::uint32_t amp_rec_band(std::int32_t d_tenths, std::uint32_t rate);

// Audio switches of the recorder middleware: the analogue bypass, three
// on/off switches (1-3), one that answers -1 (4) and three forwards to the
// audio services (5-7).
int AMP_audio_set_bypass(int flag);
int AMP_audio_cmd_1(int flag);
int AMP_audio_cmd_2(int flag);
int AMP_audio_cmd_3(int flag);
int AMP_audio_cmd_4(void);
int AMP_audio_cmd_5(VP_INT p1, VP_INT p2);
int AMP_audio_cmd_6(VP_INT p1, VP_INT p2);
int AMP_audio_cmd_7(VP_INT p1, VP_INT p2);
