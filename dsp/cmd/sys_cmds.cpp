// System and set-up commands (class 0x1).
#include <cstddef>

#include "cmd_internal.h"
#include "dsp/cmd.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/printk.h"

namespace dspcmd {
namespace {

// The second byte has no name and is marked Fmt::Hide, so the record carries it without a label
// for the log.
constexpr Field k1001[] = {{"vin_int", 4, 1}, {nullptr, 5, 1, 1, Fmt::Hide}};
// The six entries at offset 16 share one word. Their last two numbers are the first bit and the
// bit count, and the counts 8 + 8 + 8 + 2 + 2 + 4 add up to 32. In a word of 0x1234, vbr_setting
// is 0x34 and allow_I_adv is 0x12.
constexpr Field k1002[] = {
    {"mode", 4, 1}, {"M", 5, 1}, {"N", 6, 1}, {"quality", 7, 1},
    {"average_bitrate", 8, 4}, {"vbr_cntl", 12, 4},
    {"vbr_setting", 16, 4, 1, Fmt::Hex, 0, 8}, {"allow_I_adv", 16, 4, 1, Fmt::Hex, 8, 8},
    {"cpb_buf_idc", 16, 4, 1, Fmt::Hex, 16, 8}, {"en_panic_rc", 16, 4, 1, Fmt::Hex, 24, 2},
    {"cpb_cmp_idc", 16, 4, 1, Fmt::Hex, 26, 2}, {"fast_rc_idc", 16, 4, 1, Fmt::Hex, 28, 4},
    {"target_storage_space", 0x14, 4}, {"bits_fifo_base", 0x18, 4}, {"bits_fifo_limit", 0x1c, 4},
    {"info_fifo_base", 0x20, 4}, {"info_fifo_limit", 0x24, 4}, {"audio_in_freq", 0x28, 1},
    {"vin_frame_rate", 0x29, 1}, {"vout_frame_rate", 0x2a, 1}, {"frame_sync", 0x2b, 1},
    {"initial_fade_in_gain", 0x2c, 2}, {"final_fade_out_gain", 0x2e, 2}, {"idr_interval", 0x30, 4},
    {"cpb_user_size", 0x34, 4, 1, Fmt::Dec}, {"pjpg_bits_fifo_base", 0x38, 4}, {"pjpg_bits_fifo_limit", 0x3c, 4},
    {"vbr_cbp_rate", 0x40, 4}, {"qp_min_on_I", 0x44, 1}, {"qp_max_on_I", 0x45, 1}, {"qp_min_on_P", 0x46, 1}};
constexpr Field k1003[] = {{"chroma_format", 4, 1},    {"bits_fifo_base", 8, 4},     {"bits_fifo_limit", 12, 4},
                           {"info_fifo_base", 16, 4},  {"info_fifo_limit", 20, 4},  {"quant_matrix_addr", 24, 4},
                           {"frame_rate", 28, 1}};
constexpr Field k1004[] = {{"bits_fifo_base", 4, 4},        {"bits_fifo_limit", 8, 4},
                           {"fade_in_pic_addr", 12, 4},     {"fade_in_pic_pitch", 16, 4, 1, Fmt::Dec},
                           {"fade_in_alpha_start", 20, 4},  {"fade_in_alpha_step", 24, 4},
                           {"fade_in_total_frames", 28, 4}, {"fade_out_pic_addr", 32, 4},
                           {"fade_out_pic_pitch", 36, 4, 1, Fmt::Dec},   {"fade_out_alpha_start", 40, 4},
                           {"fade_out_alpha_step", 44, 4},  {"fade_out_total_frames", 48, 4}};
constexpr Field k1005[] = {{"bits_fifo_base", 4, 4},           {"bits_fifo_limit", 8, 4},
                           {"cross_fade_alpha_start", 12, 4},  {"cross_fade_alpha_step", 16, 4},
                           {"cross_fade_total_frames", 20, 4}, {"background_y", 24, 1, 1, Fmt::Hex},
                           {"background_cb", 25, 1},           {"background_cr", 26, 1}};
constexpr Field k1008[] = {{"timer_scaler", 4, 1}};
constexpr Field k1009[] = {{"chip_type", 4, 1}};
constexpr Field k100a[] = {{"enable", 4, 1}};
constexpr Field k100c[] = {{"enable", 4, 1}};
constexpr Field k100b[] = {{"preview_type", 4, 1}, {"slow_shutter_possible", 5, 1}, {"lcd_rotate", 6, 1}};

constexpr Cmd c1001{0x1001, "interrupt setup", 8, Path::D, Log::Cmd, k1001};
static_assert(fits(c1001));
// The size of 76 is 0x4c. The named fields stop at 0x46; dsp_cmd_h264_encode_setup also fills 0x47
// to 0x4b, which have no table entry.
constexpr Cmd c1002{0x1002, "h264 encode setup", 76, Path::D, Log::Cmd, k1002};
static_assert(fits(c1002));
constexpr Cmd c1003{0x1003, "jpeg encode setup", 32, Path::D, Log::Cmd, k1003};
static_assert(fits(c1003));
constexpr Cmd c1004{0x1004, "h264 decode setup", 52, Path::R, Log::Cmd, k1004};
static_assert(fits(c1004));
constexpr Cmd c1005{0x1005, "jpeg decode setup", 28, Path::R, Log::Cmd, k1005};
static_assert(fits(c1005));
// Same code, size and fields as c1005; the extra text marks its use for a reset.
constexpr Cmd c1005r{0x1005, "jpeg decode setup", 28, Path::R, Log::Cmd, k1005,
                     "jpeg decode setup command to reset idsp"};
static_assert(fits(c1005r));
constexpr Cmd c1006{0x1006, "reset operation", 4, Path::R, Log::Cmd, {}};
static_assert(fits(c1006));
constexpr Cmd c1007{0x1007, "video output restart", 4, Path::D, Log::Cmd, {}};
static_assert(fits(c1007));
constexpr Cmd c1008{0x1008, "vin timer mode", 8, Path::Direct, Log::Cmd, k1008};
static_assert(fits(c1008));
constexpr Cmd c1009{0x1009, "chip select", 8, Path::D, Log::Cmd, k1009};
static_assert(fits(c1009));
constexpr Cmd c100a{0x100a, "hd echo setup", 8, Path::D, Log::Cmd, k100a};
static_assert(fits(c100a));
constexpr Cmd c100c{0x100c, "vout switch in eis", 8, Path::D, Log::Cmd, k100c};
static_assert(fits(c100c));
constexpr Cmd c100b{0x100b, "system info setup", 8, Path::D, Log::Cmd, k100b};
static_assert(fits(c100b));

}  // namespace
}  // namespace dspcmd

using namespace dspcmd;

int dsp_cmd_interrupt_setup(std::uint8_t vin_int, std::uint8_t second) {
  Rec r(c1001.code);
  r.u8(4, vin_int);
  r.u8(5, second);
  return send(c1001, r);
}

int dsp_cmd_h264_encode_setup(const dsp_h264_enc_setup_param_t* p) {
  // The code also carries the channel and stream, so one command number serves the setup of
  // different streams.
  Rec r(dsp_cmd_code{0x1002, p->channel, p->stream});
  r.u8(4, p->mode);
  r.u8(5, p->M);
  r.u8(6, p->N);
  r.u8(7, p->quality);
  r.u32(8, p->average_bitrate);
  r.u32(12, p->vbr_cntl);
  // One mask for each sub-field of word 16 in k1002. Together they cover all 32 bits, so rc ends
  // up equal to rc_word; keep the masks and the table in step.
  constexpr std::uint32_t kRcMasks[] = {0xffu, 0xff00u, 0xff0000u, 0x3000000u, 0xc000000u, 0xf0000000u};
  std::uint32_t rc = 0;
  for (std::uint32_t m : kRcMasks) rc |= p->rc_word & m;
  r.u32(16, rc);
  r.u32(0x14, p->target_storage_space);
  // Only stream 0 of channel 0 takes its rings from the object. For other streams the info FIFO
  // words are not written, and the bits FIFO words are written only if p->buffers supplies them
  // below.
  if (p->channel == 0 && p->stream == 0) {
    r.u32(0x18, obj_bits_base(p->obj));
    r.u32(0x1c, obj_bits_limit(p->obj));
    r.u32(0x20, obj_desc_base(p->obj));
    r.u32(0x24, obj_desc_limit(p->obj));
  }
  r.u8(0x28, p->audio_in_freq);
  r.u8(0x29, p->vin_frame_rate & 0x7f);
  std::uint32_t vout = p->vout_frame_rate & 0x7f;
  // In mode 2, bit 7 is a flag on top of the rate, except for the values 0, 1 and 3: a rate of 60
  // is sent as 0xbc, while 3 stays 0x03.
  if (p->mode == 2 && p->vout_frame_rate != 0 && p->vout_frame_rate != 1 && p->vout_frame_rate != 3) vout |= 0x80;
  r.u8(0x2a, vout);
  r.u8(0x2b, p->frame_sync);
  r.u16(0x2c, p->initial_fade_in_gain);
  r.u16(0x2e, p->final_fade_out_gain);
  r.u32(0x30, p->idr_interval);
  r.u32(0x34, p->cpb_user_size);
  // Has to come after the object's ring was written: when entries 2 and 3 are both nonzero,
  // entries 0 and 1 replace the bits FIFO range at 0x18 and 0x1c. The info FIFO words are not
  // touched.
  if (p->buffers != nullptr) {
    r.u32(0x38, iav::phys(p->buffers[2]));
    r.u32(0x3c, iav::phys(p->buffers[3]));
    if (p->buffers[2] != 0 && p->buffers[3] != 0) {
      r.u32(0x18, iav::phys(p->buffers[0]));
      r.u32(0x1c, iav::phys(p->buffers[1]));
    }
  }
  r.u32(0x40, p->vbr_cbp_rate);
  r.u8(0x44, p->qp_min_on_I);
  r.u8(0x45, p->qp_max_on_I);
  r.u8(0x46, p->qp_min_on_P);
  for (unsigned i = 0; i < 4; ++i) r.u8(0x47 + i, p->rc_more[i]);
  // Bit 6 is cleared in the last byte of the record, so 0xff goes out as 0xbf.
  r.u8(0x4b, p->rc_last & 0xbf);
  return send(c1002, r);
}

int dsp_cmd_jpeg_encode_setup(const dsp_jpeg_enc_setup_param_t* p, int no_buf) {
  auto& s = state();
  // The DSP gets the matrix by address, so without the buffer there is nothing to point it at. The
  // failure is kept in last_result.
  if (s.quant_matrix == nullptr) {
    printk("ERR: no quantisation matrix buffer, jpeg encode setup is skipped");
    return s.last_result = -1;
  }
  Rec r(c1003.code);
  r.u8(4, p->chroma_format);
  // A nonzero no_buf leaves the four FIFO words unwritten; the rest is sent the same way.
  if (!no_buf) {
    r.u32(8, obj_bits_base(p->obj));
    r.u32(12, obj_bits_limit(p->obj));
    r.u32(16, obj_desc_base(p->obj));
    r.u32(20, obj_desc_limit(p->obj));
  }
  // The copy means the caller's matrix need not outlive the call, but the buffer is shared, so the
  // next jpeg setup overwrites it.
  std::memcpy(s.quant_matrix, p->quant_matrix, 128);
  // The copied bytes may still sit in the CPU's data cache. They must reach DRAM before send(), or
  // the DSP could read old values.
  clean_d_cache_region(s.quant_matrix, 128);
  r.u32(24, iav::phys(dram_addr(s.quant_matrix)));
  r.u8(28, p->frame_rate);
  return send(c1003, r);
}

int dsp_cmd_h264_decode_setup(const dsp_h264_dec_setup_param_t* p) {
  Rec r(c1004.code);
  // With decode source 0 the decoder reads the second decode object (the
  // ring the software CAVLC path writes), so it must follow that ring's wrap.
  std::uint32_t obj = p->obj;
  // Both tests must pass; with no published object the caller's own object is used.
  if (iav_get_decode_source() == 0 && iav_published_role(IAV_ROLE_VIDEO_DEC2) > 0)
    obj = static_cast<std::uint32_t>(iav_published_role(IAV_ROLE_VIDEO_DEC2));
  r.u32(4, obj_bits_base(obj));
  r.u32(8, obj_bits_limit(obj));
  // Stores the ten words as given, at 12 to 48. The two picture addresses among them are
  // overwritten below, so the loop has to come first.
  for (unsigned i = 0; i < 10; ++i) r.u32(12 + 4 * i, p->fade[i]);
  // The two fade pictures are DSP addresses.
  r.u32(12, iav::phys(p->fade[0]));
  // Entry 5 sits at 12 + 4 * 5 = 32, the fade_out_pic_addr field.
  r.u32(32, iav::phys(p->fade[5]));
  return send(c1004, r);
}

int dsp_cmd_jpeg_decode_setup(const dsp_jpeg_dec_setup_param_t* p) {
  Rec r(c1005.code);
  r.u32(4, obj_bits_base(p->obj));
  r.u32(8, obj_bits_limit(p->obj));
  r.u32(12, p->cross_fade_alpha_start);
  r.u32(16, p->cross_fade_alpha_step);
  r.u32(20, p->cross_fade_total_frames);
  r.u8(24, p->background_y);
  r.u8(25, p->background_cb);
  r.u8(26, p->background_cr);
  return send(c1005, r);
}

// No object is involved here, so the bits FIFO range and the cross-fade words are not written.
int dsp_cmd_jpeg_decode_setup_reset(void) {
  Rec r(c1005r.code);
  // Y 0x10 with Cb and Cr 0x80 is black in video-range YCbCr.
  r.u8(24, 0x10);
  r.u8(25, 0x80);
  r.u8(26, 0x80);
  return send(c1005r, r);
}

int dsp_cmd_reset_operation(void) {
  Rec r(c1006.code);
  return send(c1006, r, 1);
}

int dsp_cmd_video_output_restart(void) {
  Rec r(c1007.code);
  return send(c1007, r);
}

int dsp_cmd_vin_timer_mode(const void* p) {
  Rec r(c1008.code);
  copy_plain(r, c1008, p);
  int res = send(c1008, r);
  // A result of 1 is not an error: the command goes out one sync later, and the caller gets the 1
  // too.
  if (res == 1) printk("timer mode cmd is delayed by one sync");
  return res;
}

int dsp_cmd_chip_select(int chip_type) {
  // Refused before the cast, which would turn -1 into 0xffffffff.
  if (chip_type < 0) return state().last_result = -1;
  return send_u8(c1009, static_cast<std::uint32_t>(chip_type));
}

int dsp_cmd_hd_echo_setup(std::uint8_t enable) { return send_u8(c100a, enable); }

int dsp_cmd_system_info_setup(const void* p) { return send_plain(c100b, p); }

int dsp_cmd_eis_vout_switch(std::uint8_t enable) { return send_u8(c100c, enable); }
