// Encode commands (class 0x3).
#include "cmd_internal.h"
#include "dsp/cmd.h"
#include "sys/printk.h"

namespace dspcmd {
namespace {

// Builds the commands for video preprocessing, H.264 encode and stop, fast AAA capture and the
// encoder's bits FIFO update. Most are filled field by field, because values are packed, split or
// derived on the way; only the fast AAA record is copied through its table. Encode and stop carry
// channel and stream selectors, so their code word is assembled from the parameters instead of
// taken from the Cmd. Video preprocessing is the one command here that send may divert to the
// default command list; the rest go to the ring.
constexpr Field k3001[] = {{"input_format", 4, 1},
                           {"sensor_id", 5, 1},
                           {"keep_states", 6, 1},
                           {"vin_frame_rate", 7, 1},
                           {"vidcap_w", 8, 2, 1, Fmt::Dec},
                           {"vidcap_h", 10, 2, 1, Fmt::Dec},
                           {"main_w", 12, 2, 1, Fmt::Dec},
                           {"main_h", 14, 2, 1, Fmt::Dec},
                           {"encode_w", 16, 2, 1, Fmt::Dec},
                           {"encode_h", 18, 2, 1, Fmt::Dec},
                           {nullptr, 20, 2, 1, Fmt::Hide},
                           {nullptr, 22, 2, 1, Fmt::Hide},
                           {"preview_w", 24, 2, 1, Fmt::Dec},
                           {"preview_h", 26, 2, 1, Fmt::Dec},
                           {"input_center_x", 28, 4, 1, Fmt::Dec},
                           {"input_center_y", 32, 4, 1, Fmt::Dec},
                           {"zoom_factor_x", 36, 4},
                           {"zoom_factor_y", 40, 4},
                           {"aaa_data_fifo_start", 44, 4},
                           {"sensor_readout_mode", 48, 4},
                           {"noise_filter_strength", 52, 1},
                           {"image_stabilize_strength", 53, 1},
                           {"bit_resolution", 54, 1},
                           {"bayer_pattern", 55, 1},
                           {"preview_format", 56, 1, 1, Fmt::Hex, 0, 7},
                           {"no_pipelineflush", 56, 1, 1, Fmt::Hex, 7, 1},
                           {"preview_frame_rate", 57, 1},
                           {"vin_decimation_frame_rate", 58, 1},
                           {"vin_frame_rate_ext", 59, 1},
                           {"vdsp_int_factor", 60, 1}};
// This table drives only the dump. The builder also writes bytes that have no entry here, so
// replacing it with copy_plain would lose them.
constexpr Field k3004[] = {{"bits_fifo_next", 4, 4},
                           {"info_fifo_next", 8, 4},
                           {"start_encode_frame_no", 12, 4},
                           {"encode_duration", 16, 4},
                           {"is_flush", 20, 4, 1, Fmt::Hex, 0, 8},
                           {"sony_avc", 20, 4, 1, Fmt::Hex, 8, 1},
                           {"enable_slow_shutter", 24, 1},
                           {"res_rate_min", 25, 1},
                           {"alpha", 26, 1},
                           {"beta", 27, 1},
                           {"en_loop_filter", 28, 1},
                           {"max_upsampling_rate", 29, 1},
                           {"slow_shutter_upsampling_rate", 30, 1},
                           {"frame_cropping_flag", 31, 1},
                           {"frame_crop_left_offset", 32, 2, 1, Fmt::Dec},
                           {"frame_crop_right_offset", 34, 2, 1, Fmt::Dec},
                           {"frame_crop_top_offset", 36, 2, 1, Fmt::Dec},
                           {"frame_crop_bottom_offset", 38, 2, 1, Fmt::Dec},
                           {"num_ref_frame", 40, 1},
                           {"height_mjpeg_h264_simultaneous", 44, 2, 1, Fmt::Dec},
                           {"width_mjpeg_h264_simultaneous", 46, 2, 1, Fmt::Dec},
                           {"vui_enable", 48, 2, 1, Fmt::Hex, 0, 1},
                           {"aspect_ratio_info_present_flag", 48, 2, 1, Fmt::Hex, 1, 1},
                           {"overscan_info_present_flag", 48, 2, 1, Fmt::Hex, 2, 1},
                           {"overscan_appropriate_flag", 48, 2, 1, Fmt::Hex, 3, 1},
                           {"video_signal_type_present_flag", 48, 2, 1, Fmt::Hex, 4, 1},
                           {"aspect_ratio_idc", 50, 1},
                           {"sar_width", 52, 2, 1, Fmt::Dec},
                           {"sar_height", 54, 2, 1, Fmt::Dec},
                           {"video_format", 56, 1},
                           {"colour_primaries", 57, 1},
                           {"transfer_characteristics", 58, 1},
                           {"matrix_coefficients", 59, 1},
                           {"log2_max_mv_length_horizontal", 66, 1},
                           {"log2_max_mv_length_vertical", 67, 1}};
// send_plain copies by this table, so it decides which parameter bytes are sent: the first nine,
// with the last three bytes of the record left zero.
constexpr Field k3002[] = {{"input_image_width", 4, 2, 1, Fmt::Dec},
                           {"input_image_height", 6, 2, 1, Fmt::Dec},
                           {"start_record_id", 8, 4},
                           {"start_stop", 12, 1}};
constexpr Field k3006[] = {{"bits_output_fifo_end", 4, 4}};
constexpr Field k3007[] = {{"stop_method", 4, 4}};

constexpr Cmd c3001{0x3001, "video preprocessing", 64, Path::D, Log::Cmd, k3001};
static_assert(fits(c3001));
constexpr Cmd c3002{0x3002, "Fast AAA capture", 16, Path::R, Log::Cmd, k3002};
static_assert(fits(c3002));
// The builder writes up to +83; the last four of the 88 bytes go out as zero.
constexpr Cmd c3004{0x3004, "h264 encode", 88, Path::R, Log::Cmd, k3004};
static_assert(fits(c3004));
constexpr Cmd c3006{0x3006, "h264 encode bits fifo update", 8, Path::R, Log::Cmd, k3006};
static_assert(fits(c3006));
constexpr Cmd c3007{0x3007, "h264 encode_stop", 8, Path::R, Log::Cmd, k3007};
static_assert(fits(c3007));

// Rates that are multiples of 60 count in units of 30 and multiples of 50 in units of 25: 60 gives
// 2, 120 gives 4, 100 gives 4 and 240 gives 8. Anything else gives 1.
std::uint32_t vdsp_int_factor(std::uint32_t c) {
  // These must be caught before the divisions: 0 would pass the test for 60 and yield 0, and 50
  // would yield 2.
  if (c == 0 || c == 1 || c == 50) return 1;
  // The order matters for rates divisible by both: 300 gives 10 here, where the test for 50 would
  // give 12.
  if (c % 60 == 0) return c / 30;
  if (c % 50 == 0) return c / 25;
  // Other rates up to 60, such as 24 or 30, take factor 1 silently; 75 takes it too, but with a
  // message.
  if (c > 60) printk("video preprocessing command: Unsupported vin frame rate");
  return 1;
}

}  // namespace
}  // namespace dspcmd

using namespace dspcmd;

int dsp_cmd_video_preproc(const dsp_video_preproc_param_t* p) {
  Rec r(c3001.code);
  r.u8(4, p->input_format);
  r.u8(5, p->sensor_id);
  r.u8(6, p->keep_states);
  // The rate is split over two bytes, with the low seven bits here and the rest at +59. A rate of
  // 240 is sent as 112 here and 1 there, since 128 + 112 = 240.
  r.u8(7, p->frame_rate & 0x7f);
  // The array order is the wire order from +8 to +26. The two extra values fall on +20 and +22,
  // which the field table hides from the dump.
  const std::uint16_t sizes[] = {p->vidcap_w, p->vidcap_h, p->main_w,   p->main_h,    p->encode_w,
                                 p->encode_h, p->extra[0], p->extra[1], p->preview_w, p->preview_h};
  for (unsigned i = 0; i < 10; ++i) r.u16(8 + 2 * i, sizes[i]);
  r.u32(28, p->input_center_x);
  r.u32(32, p->input_center_y);
  r.u32(36, p->zoom_factor_x);
  r.u32(40, p->zoom_factor_y);
  r.u32(44, p->aaa_data_fifo_start);
  r.u32(48, p->sensor_readout_mode);
  r.u8(52, p->noise_filter_strength);
  r.u8(53, p->image_stabilize_strength);
  r.u8(54, p->bit_resolution);
  r.u8(55, p->bayer_pattern);
  // The whole byte is passed on, so the caller also controls bit 7, which the dump shows
  // separately as no_pipelineflush.
  r.u8(56, p->preview_format);
  r.u8(57, p->preview_frame_rate);
  r.u8(58, static_cast<std::uint8_t>(p->vin_decimation_frame_rate));
  r.u8(59, p->frame_rate >> 7);
  // Derived from the full rate, not from the seven bits stored at +7; those would turn 240 into
  // 112 and the factor from 8 into 1.
  r.u8(60, vdsp_int_factor(p->frame_rate));
  return send(c3001, r);
}

int dsp_cmd_h264_encode(const dsp_h264_encode_param_t* p) {
  // Channel 2 and stream 1 give the code word 0x42003004. word() masks the selectors to six and
  // two bits, so larger values wrap into range without touching the command number.
  Rec r(dsp_cmd_code{0x3004, p->channel, p->stream});
  r.u32(12, p->start_encode_frame_no);
  r.u32(16, p->encode_duration);
  // is_flush fills the low byte and sony_avc is bit 8, so both set to 1 give 0x101.
  r.u32(20, std::uint32_t{p->is_flush} | std::uint32_t{p->sony_avc & 1u} << 8);
  // Listed in wire order for +24 to +31. The casts keep the bit pattern of alpha and beta, so a
  // value of -1 goes out as 0xff and the dump prints it that way.
  const std::uint8_t bytes1[] = {p->enable_slow_shutter,
                                 p->res_rate_min,
                                 static_cast<std::uint8_t>(p->alpha),
                                 static_cast<std::uint8_t>(p->beta),
                                 p->en_loop_filter,
                                 p->max_upsampling_rate,
                                 p->slow_shutter_upsampling_rate,
                                 p->frame_cropping_flag};
  for (unsigned i = 0; i < 8; ++i) r.u8(24 + i, bytes1[i]);
  r.u16(32, p->frame_crop_left_offset);
  r.u16(34, p->frame_crop_right_offset);
  r.u16(36, p->frame_crop_top_offset);
  r.u16(38, p->frame_crop_bottom_offset);
  r.u8(40, p->num_ref_frame);
  // The x fields are named after their wire offset in hex: x29 goes to 41, x3c to 60 and x50 to
  // 80. None is in k3004, so a dump doesn't show them.
  r.u8(41, p->x29);
  r.u8(42, p->x2a);
  r.u16(44, p->height_mjpeg_h264_simultaneous);
  r.u16(46, p->width_mjpeg_h264_simultaneous);
  // The flags travel as one half-word and only the dump takes them apart: 0x0011 prints as
  // vui_enable 1 and video_signal_type_present_flag 1.
  r.u16(48, p->vui_flags);
  r.u8(50, p->aspect_ratio_idc);
  r.u16(52, p->sar_width);
  r.u16(54, p->sar_height);
  r.u8(56, p->video_format);
  r.u8(57, p->colour_primaries);
  r.u8(58, p->transfer_characteristics);
  r.u8(59, p->matrix_coefficients);
  r.u8(60, p->x3c);
  r.u8(64, p->x40);
  r.u8(65, p->x41);
  r.u8(66, p->log2_max_mv_length_horizontal);
  r.u8(67, p->log2_max_mv_length_vertical);
  r.u16(68, p->x44);
  r.u16(70, p->x46);
  r.u8(72, p->x48);
  for (unsigned i = 0; i < 3; ++i) r.u8(76 + i, p->x4c[i]);
  for (unsigned i = 0; i < 4; ++i) r.u8(80 + i, p->x50[i]);
  return send(c3004, r);
}

int dsp_cmd_fast_aaa_capture(const void* p) { return send_plain(c3002, p); }

int dsp_cmd_h264_encode_bits_fifo_update(const void* p) {
  Rec r(c3006.code);
  // The address is the second word of the parameter record. send_plain would copy the first one
  // and would not translate it to a physical address.
  r.u32(4, iav::phys(rd32(p, 4)));
  return send(c3006, r);
}

int dsp_cmd_h264_encode_stop(const dsp_h264_stop_param_t* p) {
  // The selectors are packed as for encode, so channel 0 and stream 1 give 0x40003007.
  Rec r(dsp_cmd_code{0x3007, p->channel, p->stream});
  r.u32(4, p->stop_method);
  return send(c3007, r);
}
