// The command builders: parameter record in, exact slot bytes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsp/cmd.h"
#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "cmd_internal.h"
#include "dsp_util.h"
#include "soc/dram.h"

namespace {

using dsptest::frames;
using dsptest::interrupt;
using Bytes = std::vector<std::uint8_t>;

// A slot as the DSP reads it: 128 bytes, zero except the given bytes.
struct Expect {
  std::map<unsigned, std::vector<std::uint8_t>> at;  // offset -> bytes
  Bytes slot() const {
    Bytes b(128, 0);
    for (auto& [off, v] : at) std::memcpy(b.data() + off, v.data(), v.size());
    return b;
  }
};
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
std::vector<std::uint8_t> le16(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }

struct Objects {
  int video = 0;
  int jpeg = 0;
};

std::uint32_t phys(std::uint32_t a) { return a & 0x0fffffffu; }

// Runs a builder through the ring and answers the slot the DSP got.
Bytes through_ring(const std::function<int()>& build) {
  std::size_t before = frames().size();
  EXPECT_GE(build(), 0);
  interrupt();
  if (frames().size() != before + 1 || frames().back().records.size() != 1) {
    ADD_FAILURE() << "no single record delivered";
    return {};
  }
  return frames().back().records[0];
}

void with_objects(const std::function<void(const Objects&)>& body) {
  auto r = dsptest::run([&] {
    dsp_cmd_state_reset();
    iavobj_reset_all();
    ASSERT_EQ(iav_mpl_init(4u << 20), 0);
    ASSERT_EQ(dsp_cmd_tables_init(), 0);
    Objects o;
    o.video = iavobj_create(0x100000, 64 * 16);
    o.jpeg = iavobj_create(0x40000, 16 * 16);
    ASSERT_GT(o.video, 0);
    ASSERT_GT(o.jpeg, 0);
    body(o);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

struct Case {
  const char* what;
  std::function<int(const Objects&)> build;
  std::function<Expect(const Objects&)> expect;
};

// The thumbnail and letterbox fields of a capture, into the JPEG object.
template <typename P>
void thumbnail_into(P& p, const Objects& o) {
  p.thumbnail_width = 160;
  p.thumbnail_height = 120;
  p.strip_height = 12;
  p.strip_y = 0x10;
  p.strip_cb = 0x80;
  p.strip_cr = 0x81;
  p.obj = static_cast<std::uint32_t>(o.jpeg);
}

// The bytes 1, 2, 3, ... n (a parameter record whose fields are easy to follow).
Bytes counting(unsigned n, std::uint8_t first = 1) {
  Bytes b(n);
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A builder's own table buffer as the DSP sees it.
std::uint32_t table_addr(const std::uint8_t* buf) { return phys(dram_addr(buf)); }

std::vector<Case> more_catalogue_cases() {
  std::vector<Case> c;
  // 0x1002 in mode 2: vout codes 0, 1 and 3 keep bit 7 clear, 2 sets it.
  for (std::uint16_t vout : {0, 1, 2, 3}) {
    c.push_back({"0x1002 vout code in mode 2",
                 [vout](const Objects&) {
                   dsp_h264_enc_setup_param_t p{};
                   p.channel = 0;
                   p.stream = 1;
                   p.mode = 2;
                   p.vin_frame_rate = 30;
                   p.vout_frame_rate = vout;
                   return dsp_cmd_h264_encode_setup(&p);
                 },
                 [vout](const Objects&) {
                   std::uint8_t v = static_cast<std::uint8_t>(vout == 2 ? 0x82 : vout);
                   return Expect{{{0x00, le32(0x40001002)}, {0x04, {2}}, {0x28, {0, 30, v}}}};
                 }});
  }
  // 0x1002 with a buffer record: the pjpg fifo from its second half, the
  // bits fifo from its first half when both pjpg addresses are set.
  static const std::uint32_t both[4] = {0xc5000000, 0xc50fffff, 0xc6000000, 0xc600ffff};
  static const std::uint32_t bits_only[4] = {0xc5000000, 0xc50fffff, 0, 0xc600ffff};
  for (const std::uint32_t* bufs : {both, bits_only}) {
    c.push_back({"0x1002 buffer record",
                 [bufs](const Objects& o) {
                   dsp_h264_enc_setup_param_t p{};
                   p.mode = 1;
                   p.obj = static_cast<std::uint32_t>(o.video);
                   p.buffers = bufs;
                   return dsp_cmd_h264_encode_setup(&p);
                 },
                 [bufs](const Objects& o) {
                   bool mine = bufs == both;
                   return Expect{{{0x00, le32(0x1002)},
                                  {0x04, {1}},
                                  {0x18, le32(mine ? 0x05000000 : phys(iavobj_get_bits_base(o.video)))},
                                  {0x1c, le32(mine ? 0x050fffff : phys(iavobj_get_bits_limit(o.video)))},
                                  {0x20, le32(phys(iavobj_get_desc_base(o.video)))},
                                  {0x24, le32(phys(iavobj_get_desc_limit(o.video)))},
                                  {0x38, le32(mine ? 0x06000000 : 0)},
                                  {0x3c, le32(0x0600ffff)}}};
                 }});
  }
  c.push_back({"0x1003 with buffers",
               [](const Objects& o) {
                 dsp_jpeg_enc_setup_param_t p{};
                 p.chroma_format = 2;
                 for (int i = 0; i < 128; ++i) p.quant_matrix[i] = static_cast<std::uint8_t>(i ^ 0x5a);
                 p.frame_rate = 25;
                 p.obj = static_cast<std::uint32_t>(o.jpeg);
                 return dsp_cmd_jpeg_encode_setup(&p, 0);
               },
               [](const Objects& o) {
                 const std::uint8_t* m = dspcmd::state().quant_matrix;
                 for (int i = 0; i < 128; ++i) EXPECT_EQ(m[i], i ^ 0x5a) << "matrix byte " << i;
                 return Expect{{{0x00, le32(0x1003)},
                                {0x04, {2}},
                                {0x08, le32(phys(iavobj_get_bits_base(o.jpeg)))},
                                {0x0c, le32(phys(iavobj_get_bits_limit(o.jpeg)))},
                                {0x10, le32(phys(iavobj_get_desc_base(o.jpeg)))},
                                {0x14, le32(phys(iavobj_get_desc_limit(o.jpeg)))},
                                {0x18, le32(table_addr(m))},
                                {0x1c, {25}}}};
               }});
  c.push_back({"0x2008 tone curves",
               [](const Objects&) {
                 static dsp_gamma_param_t p;
                 for (int i = 0; i < 256; ++i) {
                   p.red[i] = static_cast<std::uint16_t>(i);
                   p.green[i] = static_cast<std::uint16_t>(0x100 + i);
                   p.blue[i] = static_cast<std::uint16_t>(0x8000 | i);
                 }
                 return dsp_cmd_gamma_curve_setup(&p);
               },
               [](const Objects&) {
                 const auto& s = dspcmd::state();
                 const std::uint8_t* curves[3] = {s.tone_curve_r, s.tone_curve_g, s.tone_curve_b};
                 const std::uint16_t first[3] = {0, 0x100, 0x8000};
                 for (int k = 0; k < 3; ++k)
                   for (int i = 0; i < 256; i += 85) {
                     std::uint16_t want = static_cast<std::uint16_t>(first[k] + i);
                     EXPECT_EQ(curves[k][2 * i], want & 0xff) << k << " " << i;
                     EXPECT_EQ(curves[k][2 * i + 1], want >> 8) << k << " " << i;
                   }
                 return Expect{{{0x00, le32(0x2008)},
                                {0x04, le32(table_addr(s.tone_curve_r))},
                                {0x08, le32(table_addr(s.tone_curve_g))},
                                {0x0c, le32(table_addr(s.tone_curve_b))}}};
               }});
  c.push_back({"0x3001 frame-rate code 240",
               [](const Objects&) {
                 dsp_video_preproc_param_t p{};
                 p.frame_rate = 240;
                 return dsp_cmd_video_preproc(&p);
               },
               [](const Objects&) { return Expect{{{0x00, le32(0x3001)}, {0x07, {0x70}}, {0x3b, {1, 8}}}}; }});
  c.push_back({"0x5011 split and matrix",
               [](const Objects& o) {
                 dsp_capture_video_param_t p{};
                 for (int i = 0; i < 128; ++i) p.quant_matrix[i] = static_cast<std::uint8_t>(3 * i);
                 p.target_pic_width = 1920;
                 p.target_pic_height = 1080;
                 p.pic_structure = 0x1234;
                 thumbnail_into(p, o);
                 return dsp_cmd_capture_video_picture(&p);
               },
               [](const Objects& o) {
                 const std::uint8_t* m = dspcmd::state().quant_matrix;
                 for (int i = 0; i < 128; ++i) EXPECT_EQ(m[i], (3 * i) & 0xff) << "matrix byte " << i;
                 std::uint32_t limit = phys(iavobj_get_bits_limit(o.jpeg));
                 return Expect{{{0x00, le32(0x5011)},
                                {0x04, le32(phys(iavobj_get_bits_base(o.jpeg)))},
                                {0x08, le32(limit - 0xc800)},
                                {0x0c, le32(table_addr(m))},
                                {0x10, cat({le16(1920), le16(1080)})},
                                {0x14, {0x34}},
                                {0x18, le32(limit - 0xc800 + 1)},
                                {0x1c, le32(limit)},
                                {0x20, {12, 0x10, 0x80, 0x81}},
                                {0x24, cat({le16(160), le16(120)})}}};
               }});
  c.push_back({"0xff04 object and AF fields",
               [](const Objects& o) {
                 dsp_aaa_debug1_param_t p{};
                 p.ae_awb_enb = 1;
                 p.histogram_enb = 2;
                 p.af_enb = 3;
                 Bytes t = counting(88, 0x20);
                 std::memcpy(p.tiles, t.data(), t.size());
                 p.obj = static_cast<std::uint32_t>(o.jpeg);
                 return dsp_cmd_aaa_stat_debug1(&p);
               },
               [](const Objects& o) {
                 return Expect{{{0x00, le32(0xff04)},
                                {0x04, {1, 2, 3}},
                                {0x08, le32(phys(iavobj_get_bits_base(o.jpeg)))},
                                {0x0c, le32(phys(iavobj_get_bits_limit(o.jpeg)))},
                                {0x10, counting(88, 0x20)}}};
               }});

  // Commands whose parameter record is a run of bytes.
  struct Raw {
    const char* what;
    int (*build)(const void*);
    Bytes param;
    Expect want;
  };
  const Bytes words_5002 = cat({le32(0xc2000000), le32(0xc20fffff), le32(3), le32(4), le32(1), le32(0), le32(1)});
  std::vector<Raw> raw = {
      {"0x100b", dsp_cmd_system_info_setup, {1, 2, 3}, {{{0x00, le32(0x100b)}, {0x04, {1, 2, 3}}}}},
      {"0x2001", dsp_cmd_sensor_input_setup, counting(12, 0x21), {{{0x00, le32(0x2001)}, {0x04, counting(12, 0x21)}}}},
      {"0x2002", dsp_cmd_rgb_gain_adjust, cat({le32(0x11111111), le32(0x2222), le32(0x33), le32(0x44000000)}),
       {{{0x00, le32(0x2002)},
         {0x04, le32(0x11111111)},
         {0x08, le32(0x2222)},
         {0x0c, le32(0x33)},
         {0x10, le32(0x44000000)}}}},
      // Nine signed 16-bit values; the record's last two bytes stay 0.
      {"0x2006", dsp_cmd_rgb_to_rgb_setup,
       cat({le16(0xffff), le16(0x0100), le16(0x8000), le16(2), le16(3), le16(4), le16(5), le16(6), le16(0x7fff), {0xee, 0xee}}),
       {{{0x00, le32(0x2006)},
         {0x04, cat({le16(0xffff), le16(0x0100), le16(0x8000), le16(2), le16(3), le16(4), le16(5), le16(6), le16(0x7fff)})}}}},
      {"0x200d", dsp_cmd_mctf_setup, counting(18), {{{0x00, le32(0x200d)}, {0x04, counting(18)}}}},
      {"0x200e", dsp_cmd_slow_shutter_upsampling, {7, 0xee, 0xee, 0xee}, {{{0x00, le32(0x200e)}, {0x04, {7}}}}},
      {"0x3006 second word physical", dsp_cmd_h264_encode_bits_fifo_update, cat({le32(0xdead), le32(0xc3456780)}),
       {{{0x00, le32(0x3006)}, {0x04, le32(0x03456780)}}}},
      {"0x4006 zero fifo pointers", dsp_cmd_mjpeg_capture, cat({le32(5), le32(0xffffffff), {1, 15}}),
       {{{0x00, le32(0x4006)}, {0x0c, le32(5)}, {0x10, le32(0xffffffff)}, {0x14, {1, 15}}}}},
      {"0x4007 byte 2", dsp_cmd_video_fade, {9, 9, 3}, {{{0x00, le32(0x4007)}, {0x04, {3}}}}},
      {"0x4008", dsp_cmd_mjpeg_with_h264, le32(1), {{{0x00, le32(0x4008)}, {0x04, le32(1)}}}},
      {"0x4009", dsp_cmd_osd_insert, counting(36), {{{0x00, le32(0x4009)}, {0x04, counting(36)}}}},
      {"0x400a", dsp_cmd_jpeg_with_h264, le32(0x101), {{{0x00, le32(0x400a)}, {0x04, le32(0x101)}}}},
      // The record's gaps (+0x22, +0x23, +0x25, +0x3d) stay 0 whatever the parameter holds there.
      {"0x4013 gaps zero", dsp_cmd_osd_blend, counting(80),
       {{{0x00, le32(0x4013)},
         {0x04, counting(0x1e)},
         {0x24, {0x21}},
         {0x26, counting(0x16, 0x23)},
         {0x3c, {0x39}},
         {0x3e, counting(0x16, 0x3b)}}}},
      {"0x4017 mode in bit 7", dsp_cmd_adjust_pts_rc, cat({{30, 0xee, 0xee, 0xee}, le32(0x100000), le32(0x80000), {3, 15}}),
       {{{0x00, le32(0x4017)},
         {0x04, {30}},
         {0x08, le32(0x100000)},
         {0x0c, le32(0x80000)},
         {0x10, {0x80, 15}}}}},
      {"0x4018", dsp_cmd_adjust_pts_skip, cat({{2, 3, 0xee, 0xee}, le32(100)}),
       {{{0x00, le32(0x4018)}, {0x04, {2, 3}}, {0x08, le32(100)}}}},
      {"0x5002 physical fifo", dsp_cmd_h264_decode, words_5002,
       {{{0x00, le32(0x5002)},
         {0x04, le32(0x02000000)},
         {0x08, le32(0x020fffff)},
         {0x0c, le32(3)},
         {0x10, le32(4)},
         {0x14, le32(1)},
         {0x1c, le32(1)}}}},
      {"0x5003 physical fifo", dsp_cmd_jpeg_decode,
       cat({le32(0xc2000000), le32(0xc2001000), {1, 2, 0xee, 0xee}, le32(3003), le32(10), {1}}),
       {{{0x00, le32(0x5003)},
         {0x04, le32(0x02000000)},
         {0x08, le32(0x02001000)},
         {0x0c, {1, 2}},
         {0x10, le32(3003)},
         {0x14, le32(10)},
         {0x18, {1}}}}},
      {"0x5004 physical picture", dsp_cmd_raw_pic_decode,
       cat({le32(0xc3000000), le16(1920), le16(1080), le16(2048), {1, 2, 3, 0}}),
       {{{0x00, le32(0x5004)},
         {0x04, le32(0x03000000)},
         {0x08, cat({le16(1920), le16(1080), le16(2048), {1, 2, 3, 0}})}}}},
      {"0x5005", dsp_cmd_rescale_postproc, counting(32), {{{0x00, le32(0x5005)}, {0x04, counting(32)}}}},
      {"0xf001 widened", dsp_cmd_cfa_noise_filter, {1, 2, 3, 4, 0x34, 0x12, 0x78, 0x56, 0xbc, 0x9a},
       {{{0x00, le32(0xf001)},
         {0x04, cat({le32(1), le32(2), le32(3), le32(4), le32(0x1234), le32(0x5678), le32(0x9abc)})}}}},
  };
  for (Raw& k : raw) {
    auto param = std::make_shared<Bytes>(k.param);
    c.push_back({k.what, [b = k.build, param](const Objects&) { return b(param->data()); },
                 [want = k.want](const Objects&) { return want; }});
  }
  c.push_back({"0x5012", [](const Objects&) { return dsp_cmd_jpeg_decode_freeze(1); },
               [](const Objects&) { return Expect{{{0x00, le32(0x5012)}, {0x04, {1}}}}; }});
  return c;
}

std::vector<Case> catalogue_cases() {
  std::vector<Case> c;
  // 0x1002: channel and stream in the code word; fifo addresses from the
  // object only for channel 0 stream 0; frame-rate codes cut to 7 bits with
  // bit 7 of the vout code in mode 2.
  auto enc_setup = [](std::uint8_t ch, std::uint8_t st, int obj) {
    dsp_h264_enc_setup_param_t p{};
    p.channel = ch;
    p.stream = st;
    p.mode = 2;
    p.M = 1;
    p.N = 15;
    p.quality = 3;
    p.average_bitrate = 0x00b71b00;
    p.vbr_cntl = 7;
    p.rc_word = 0x12345678;
    p.target_storage_space = 9;
    p.obj = static_cast<std::uint32_t>(obj);
    p.audio_in_freq = 4;
    p.vin_frame_rate = 0x1e1;
    p.vout_frame_rate = 60;
    p.frame_sync = 1;
    p.initial_fade_in_gain = 0x1234;
    p.final_fade_out_gain = 0x5678;
    p.idr_interval = 30;
    p.cpb_user_size = 0x2000;
    p.vbr_cbp_rate = 0xaa;
    p.qp_min_on_I = 10;
    p.qp_max_on_I = 40;
    p.qp_min_on_P = 12;
    p.rc_more[0] = 1, p.rc_more[1] = 2, p.rc_more[2] = 3, p.rc_more[3] = 4;
    p.rc_last = 0xff;
    return dsp_cmd_h264_encode_setup(&p);
  };
  auto enc_setup_expect = [](std::uint32_t code, std::uint32_t bb, std::uint32_t bl, std::uint32_t db,
                             std::uint32_t dl) {
    return Expect{{{0x00, le32(code)},
                   {0x04, {2, 1, 15, 3}},
                   {0x08, le32(0x00b71b00)},
                   {0x0c, le32(7)},
                   {0x10, le32(0x12345678)},
                   {0x14, le32(9)},
                   {0x18, le32(bb)},
                   {0x1c, le32(bl)},
                   {0x20, le32(db)},
                   {0x24, le32(dl)},
                   {0x28, {4, 0x61, 0x80 | 60, 1}},
                   {0x2c, {0x34, 0x12, 0x78, 0x56}},
                   {0x30, le32(30)},
                   {0x34, le32(0x2000)},
                   {0x40, le32(0xaa)},
                   {0x44, {10, 40, 12, 1, 2, 3, 4, 0xbf}}}};
  };
  c.push_back({"0x1002 first stream",
               [=](const Objects& o) { return enc_setup(0, 0, o.video); },
               [=](const Objects& o) {
                 return enc_setup_expect(0x1002, phys(iavobj_get_bits_base(o.video)),
                                         phys(iavobj_get_bits_limit(o.video)), phys(iavobj_get_desc_base(o.video)),
                                         phys(iavobj_get_desc_limit(o.video)));
               }});
  c.push_back({"0x1002 second stream",
               [=](const Objects& o) { return enc_setup(0, 1, o.video); },
               [=](const Objects&) { return enc_setup_expect(0x40001002, 0, 0, 0, 0); }});
  c.push_back({"0x3004 second stream", [](const Objects&) {
                 dsp_h264_encode_param_t p{};
                 p.channel = 0;
                 p.stream = 1;
                 p.start_encode_frame_no = 5;
                 p.encode_duration = 0xffffffff;
                 p.is_flush = 1;
                 p.sony_avc = 3;
                 p.alpha = -2;
                 p.frame_crop_bottom_offset = 8;
                 p.num_ref_frame = 1;
                 p.x29 = 0x29;
                 p.x2a = 0x2a;
                 p.vui_flags = 0x8013;
                 p.aspect_ratio_idc = 255;
                 p.sar_width = 16;
                 p.sar_height = 9;
                 p.video_format = 5;
                 p.x3c = 0x3c;
                 p.x41 = 0x41;
                 p.log2_max_mv_length_vertical = 9;
                 p.x46 = 0x4646;
                 p.x48 = 0x48;
                 p.x4c[2] = 0x4e;
                 p.x50[3] = 0x53;
                 return dsp_cmd_h264_encode(&p);
               },
               [](const Objects&) {
                 return Expect{{{0x00, le32(0x40003004)},
                                {0x0c, le32(5)},
                                {0x10, le32(0xffffffff)},
                                {0x14, le32(0x101)},
                                {0x1a, {0xfe}},
                                {0x26, le16(8)},
                                {0x28, {1, 0x29, 0x2a}},
                                {0x30, le16(0x8013)},
                                {0x32, {255}},
                                {0x34, le16(16)},
                                {0x36, le16(9)},
                                {0x38, {5}},
                                {0x3c, {0x3c}},
                                {0x41, {0x41, 0, 9}},
                                {0x46, le16(0x4646)},
                                {0x48, {0x48}},
                                {0x4e, {0x4e}},
                                {0x53, {0x53}}}};
               }});
  c.push_back({"0x3007 channel 1",
               [](const Objects&) {
                 dsp_h264_stop_param_t p{1, 0, 0xff};
                 return dsp_cmd_h264_encode_stop(&p);
               },
               [](const Objects&) { return Expect{{{0x00, le32(0x01003007)}, {0x04, le32(0xff)}}}; }});
  c.push_back({"0x1003 without buffers",
               [](const Objects& o) {
                 dsp_jpeg_enc_setup_param_t p{};
                 p.chroma_format = 1;
                 p.frame_rate = 30;
                 p.obj = static_cast<std::uint32_t>(o.jpeg);
                 return dsp_cmd_jpeg_encode_setup(&p, 1);
               },
               [](const Objects&) {
                 // The matrix address is checked apart (it is the builder's own buffer).
                 return Expect{{{0x00, le32(0x1003)}, {0x04, {1}}, {0x1c, {30}}}};
               }});
  // 0x3001: vdsp_int_factor from the frame-rate code.
  for (std::uint16_t code : {30, 60, 75, 120}) {
    c.push_back({"0x3001",
                 [code](const Objects&) {
                   dsp_video_preproc_param_t p{};
                   p.input_format = 1;
                   p.frame_rate = code;
                   p.vidcap_w = 1920;
                   p.vidcap_h = 1080;
                   p.extra[1] = 0x7777;
                   p.preview_h = 240;
                   p.zoom_factor_y = 0x10000;
                   p.aaa_data_fifo_start = 0xc1234560;
                   p.preview_format = 0x83;
                   p.vin_decimation_frame_rate = -1;
                   return dsp_cmd_video_preproc(&p);
                 },
                 [code](const Objects&) {
                   std::uint8_t factor = code == 60 ? 2 : code == 120 ? 4 : 1;
                   return Expect{{{0x00, le32(0x3001)},
                                  {0x04, {1, 0, 0, std::uint8_t(code & 0x7f)}},
                                  {0x08, le16(1920)},
                                  {0x0a, le16(1080)},
                                  {0x16, le16(0x7777)},
                                  {0x1a, le16(240)},
                                  {0x28, le32(0x10000)},
                                  {0x2c, le32(0xc1234560)},
                                  {0x38, {0x83, 0, 0xff, 0, factor}}}};
                 }});
  }
  c.push_back({"0x4011 count 0",
               [](const Objects&) {
                 dsp_cavlc_results_t r{};
                 r.count_minus_one = 0;
                 r.bits[0][0] = 0xa0, r.bits[0][1] = 0xb0, r.bits[0][2] = 0xc0, r.bits[0][3] = 0xd0;
                 r.bits[1][0] = 0xa1;  // not reported
                 r.totals[0] = 0x1234;
                 r.totals[1] = 0x99;
                 return dsp_cmd_cavlc_results_report(&r);
               },
               [](const Objects&) {
                 return Expect{{{0x00, le32(0x4011)},
                                {0x04, {1}},
                                {0x08, le32(0xa0)},
                                {0x20, le32(0xb0)},
                                {0x38, le32(0xc0)},
                                {0x50, le32(0xd0)},
                                {0x68, le32(0x1234)}}};
               }});
  c.push_back({"0x4011 more results than the record holds",
               [](const Objects&) {
                 dsp_cavlc_results_t r{};
                 r.count_minus_one = 9;
                 for (int i = 0; i < 6; ++i) r.totals[i] = 0x100u + static_cast<std::uint32_t>(i);
                 return dsp_cmd_cavlc_results_report(&r);
               },
               [](const Objects&) {
                 Expect e{{{0x00, le32(0x4011)}, {0x04, {6}}}};
                 for (unsigned i = 0; i < 6; ++i) e.at[0x68 + 4 * i] = le32(0x100 + i);
                 return e;
               }});
  c.push_back({"0x5014 split",
               [](const Objects& o) {
                 dsp_capture_still_param_t p{};
                 p.strip_width = 160;
                 thumbnail_into(p, o);
                 return dsp_cmd_capture_still_picture(&p);
               },
               [](const Objects& o) {
                 std::uint32_t base = phys(iavobj_get_bits_base(o.jpeg));
                 std::uint32_t limit = phys(iavobj_get_bits_limit(o.jpeg));
                 return Expect{{{0x00, le32(0x5014)},
                                {0x04, le32(base)},
                                {0x08, le32(limit - 0xc800)},
                                {0x0c, le32(limit - 0xc800 + 1)},
                                {0x10, le32(limit)},
                                {0x14, le16(160)},
                                {0x16, le16(120)},
                                {0x18, le16(160)},
                                {0x1a, le16(12)},
                                {0x1c, {0x10, 0x80, 0x81}},
                                }};  // the matrix address at +0x20 is checked apart
               }});
  c.push_back({"0x2004 enables order",
               [](const Objects& o) {
                 dsp_aaa_stat_param_t p{};
                 for (int i = 0; i < 48; ++i) p.tiles[i] = static_cast<std::uint8_t>(i + 1);
                 p.obj = static_cast<std::uint32_t>(o.jpeg);
                 const std::uint8_t en[3] = {1, 2, 3};  // AE/AWB, AF, histogram
                 return dsp_cmd_aaa_stat_setup(&p, en);
               },
               [](const Objects& o) {
                 Expect e{{{0x00, le32(0x2004)},
                           {0x04, {1, 3, 2}},
                           {0x08, le32(phys(iavobj_get_bits_base(o.jpeg)))},
                           {0x0c, le32(phys(iavobj_get_bits_limit(o.jpeg)))}}};
                 std::vector<std::uint8_t> tiles(48);
                 for (int i = 0; i < 48; ++i) tiles[i] = static_cast<std::uint8_t>(i + 1);
                 e.at[0x10] = tiles;
                 return e;
               }});
  c.push_back({"0x2125 from 16-bit values at bytes 6-12",
               [](const Objects&) {
                 std::uint8_t p[14] = {1, 0, 0, 0, 0xee, 0xee, 0x80, 0x07, 0x38, 0x04, 0x00, 0x05, 0xd0, 0x02};
                 return dsp_cmd_enable_second_stream(p);
               },
               [](const Objects&) {
                 return Expect{{{0x00, le32(0x2125)}, {0x04, le32(1)}, {0x08, {0x80, 0x07, 0x38, 0x04, 0x00, 0x05, 0xd0, 0x02}}}};
               }});
  c.push_back({"0x2007 from an odd address",
               [](const Objects&) {
                 static std::uint8_t raw[25];
                 for (int i = 0; i < 24; ++i) raw[1 + i] = static_cast<std::uint8_t>(0x10 + i);
                 return dsp_cmd_rgb_to_yuv_setup(raw + 1);
               },
               [](const Objects&) {
                 std::vector<std::uint8_t> v(24);
                 for (int i = 0; i < 24; ++i) v[i] = static_cast<std::uint8_t>(0x10 + i);
                 return Expect{{{0x00, le32(0x2007)}, {0x04, v}}};
               }});
  c.push_back({"0x5010 six scenes",
               [](const Objects&) {
                 dsp_multi_scene_param_t p{};
                 p.total_scenes = 2;
                 p.scene_num = 1;
                 p.end = 1;
                 p.fast_mode = 1;
                 p.scenes[0] = {-4, 8, 160, 120, 0xc1000000, 0x1234, 1, 3, 5, 1};  // source: physical
                 p.scenes[5] = {0, 0, 0, 0, 0x02000000, 0x1ffffff, 0x1f, 0, 0, 0};
                 return dsp_cmd_multi_scene_decode(&p);
               },
               [](const Objects&) {
                 return Expect{{{0x00, le32(0x5010)},
                                {0x04, {2, 0, 1, 0x11}},
                                {0x08, {0xfc, 0xff, 8, 0, 160, 0, 120, 0}},
                                {0x10, le32(0x01000000)},
                                {0x14, le32(0x31001234)},
                                {0x18, le32(0x15)},
                                {0x08 + 100 + 8, le32(0x02000000)},
                                {0x08 + 100 + 12, le32(0x0fffffff)}}};
               }});
  c.push_back({"0x4001 object fifo starts",
               [](const Objects& o) {
                 dsp_still_capture_param_t p{};
                 for (int i = 0; i < 0x30; ++i) p.head[i] = static_cast<std::uint8_t>(0x40 + i);
                 for (int i = 0; i < 0x10; ++i) p.tail[i] = static_cast<std::uint8_t>(0x90 + i);
                 p.obj = static_cast<std::uint32_t>(o.jpeg);
                 p.thumbnail_active_h = 0x12345678;
                 return dsp_cmd_still_capture(&p);
               },
               [](const Objects& o) {
                 std::vector<std::uint8_t> head(0x30), tail(0x10);
                 for (int i = 0; i < 0x30; ++i) head[i] = static_cast<std::uint8_t>(0x40 + i);
                 for (int i = 0; i < 0x10; ++i) tail[i] = static_cast<std::uint8_t>(0x90 + i);
                 return Expect{{{0x00, le32(0x4001)},
                                {0x04, head},
                                {0x34, le32(phys(iavobj_get_bits_base(o.jpeg)))},
                                {0x38, le32(phys(iavobj_get_desc_base(o.jpeg)))},
                                {0x3c, tail},
                                {0x4c, le16(0x5678)}}};
               }});
  c.push_back({"0x4002 chroma pitch and thumbnail height cut to 16 bits",
               [](const Objects& o) {
                 dsp_still_proc_param_t p{};
                 for (int i = 0; i < 0x0e; ++i) p.head[i] = static_cast<std::uint8_t>(1 + i);
                 for (int i = 0; i < 0x28; ++i) p.mid[i] = static_cast<std::uint8_t>(0x20 + i);
                 p.input_chroma_pitch = 0xabcd1234;
                 p.obj = static_cast<std::uint32_t>(o.jpeg);
                 p.thumbnail_active_h = 0x00010078;
                 return dsp_cmd_still_proc_from_mem(&p);
               },
               [](const Objects& o) {
                 std::vector<std::uint8_t> head(0x0e), mid(0x28);
                 for (int i = 0; i < 0x0e; ++i) head[i] = static_cast<std::uint8_t>(1 + i);
                 for (int i = 0; i < 0x28; ++i) mid[i] = static_cast<std::uint8_t>(0x20 + i);
                 return Expect{{{0x00, le32(0x4002)},
                                {0x04, head},
                                {0x12, le16(0x1234)},
                                {0x14, mid},
                                {0x3c, le32(phys(iavobj_get_bits_base(o.jpeg)))},
                                {0x40, le32(phys(iavobj_get_desc_base(o.jpeg)))},
                                {0x44, le16(0x0078)}}};
               }});
  c.push_back({"0x200a physical table address",
               [](const Objects& o) {
                 std::uint8_t p[72] = {};
                 p[0] = 1;
                 std::uint32_t addr = iavobj_get_bits_base(o.jpeg), size = 0x100, pitch = 640;
                 std::memcpy(p + 4, &addr, 4);
                 std::memcpy(p + 8, &size, 4);
                 std::memcpy(p + 12, &pitch, 4);
                 for (int i = 0; i < 32; ++i) p[0x20 + i] = static_cast<std::uint8_t>(i);
                 std::uint32_t tables = 0xc1000000;
                 std::memcpy(p + 0x40, &tables, 4);
                 p[0x44] = 0x34, p[0x45] = 0x12, p[0x46] = 5, p[0x47] = 2;
                 return dsp_cmd_bad_pixel_correct_setup(p);
               },
               [](const Objects& o) {
                 std::vector<std::uint8_t> thr(32);
                 for (int i = 0; i < 32; ++i) thr[i] = static_cast<std::uint8_t>(i);
                 return Expect{{{0x00, le32(0x200a)},
                                {0x04, {1}},
                                {0x08, le32(phys(iavobj_get_bits_base(o.jpeg)))},
                                {0x0c, le32(0x100)},
                                {0x10, le32(640)},
                                {0x24, thr},
                                {0x44, le32(0xc1000000)},
                                {0x48, {0x34, 0x12, 5, 2}}}};
               }});
  c.push_back({"0xff06 rest of the record zero",
               [](const Objects&) {
                 std::uint8_t p[24];
                 std::memset(p, 0xff, sizeof p);
                 p[0] = 1, p[2] = 2, p[3] = 1, p[4] = 4, p[5] = 3;
                 return dsp_cmd_bad_pixel_mask_crop(p);
               },
               [](const Objects&) {
                 return Expect{{{0x00, le32(0xff06)}, {0x04, {1, 0, 2, 1, 4, 3}}}};
               }});
  c.push_back({"0x1004 decode object and fades",
               [](const Objects& o) {
                 dsp_h264_dec_setup_param_t p{};
                 for (int i = 0; i < 10; ++i) p.fade[i] = 0x1000u + static_cast<std::uint32_t>(i);
                 p.fade[0] = 0xc1001000u;  // the fade-in and fade-out pictures: DSP addresses
                 p.fade[5] = 0xc1005000u;
                 p.obj = static_cast<std::uint32_t>(o.video);
                 return dsp_cmd_h264_decode_setup(&p);
               },
               [](const Objects& o) {
                 Expect e{{{0x00, le32(0x1004)},
                           {0x04, le32(phys(iavobj_get_bits_base(o.video)))},
                           {0x08, le32(phys(iavobj_get_bits_limit(o.video)))}}};
                 for (unsigned i = 0; i < 10; ++i) e.at[0x0c + 4 * i] = le32(0x1000 + i);
                 e.at[0x0c] = le32(0x01001000);
                 e.at[0x20] = le32(0x01005000);
                 return e;
               }});
  c.push_back({"0x5006", [](const Objects&) { return dsp_cmd_bits_fifo_update(0xc2000010, 0xc2001000, 3); },
               [](const Objects&) {
                 return Expect{{{0x00, le32(0x5006)}, {0x04, le32(0x02000010)}, {0x08, le32(0x02001000)}, {0x0c, le32(3)}}};
               }});
  c.push_back({"0x1005 decode object, cross-fade and background",
               [](const Objects& o) {
                 dsp_jpeg_dec_setup_param_t p{};
                 p.cross_fade_alpha_start = 1;
                 p.cross_fade_alpha_step = 2;
                 p.cross_fade_total_frames = 3;
                 p.background_y = 0x10;
                 p.background_cb = 0x80;
                 p.background_cr = 0x81;
                 p.obj = static_cast<std::uint32_t>(o.jpeg);
                 return dsp_cmd_jpeg_decode_setup(&p);
               },
               [](const Objects& o) {
                 return Expect{{{0x00, le32(0x1005)},
                                {0x04, le32(phys(iavobj_get_bits_base(o.jpeg)))},
                                {0x08, le32(phys(iavobj_get_bits_limit(o.jpeg)))},
                                {0x0c, le32(1)},
                                {0x10, le32(2)},
                                {0x14, le32(3)},
                                {0x18, {0x10, 0x80, 0x81}}}};
               }});
  c.push_back({"0x1005 reset variant", [](const Objects&) { return dsp_cmd_jpeg_decode_setup_reset(); },
               [](const Objects&) { return Expect{{{0x00, le32(0x1005)}, {0x18, {0x10, 0x80, 0x80}}}}; }});
  c.push_back({"0xf005 widened", [](const Objects&) {
                 std::uint8_t p[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x34, 0x12};
                 return dsp_cmd_luma_sharpness_setup(p);
               },
               [](const Objects&) {
                 Expect e{{{0x00, le32(0xf005)}}};
                 for (unsigned i = 0; i < 9; ++i) e.at[4 + 4 * i] = le32(i + 1);
                 e.at[40] = le32(0x1234);
                 return e;
               }});
  // Small commands: arguments or parameter bytes straight to their fields.
  auto only = [](std::uint32_t code, std::vector<std::pair<unsigned, std::vector<std::uint8_t>>> f) {
    Expect e{{{0x00, le32(code)}}};
    for (auto& [off, v] : f) e.at[off] = v;
    return e;
  };
  struct Small {
    const char* what;
    std::function<int()> build;
    Expect want;
  };
  static const std::uint8_t two_bytes[2] = {0xaa, 2}, one[2] = {0xaa, 1}, level[2] = {0x34, 0x12}, five[1] = {5};
  static const std::uint32_t debug0[1] = {0xc1234560}, debug1[1] = {0xc7000000}, special[3] = {1, 2, 3};
  static const std::uint32_t generic[4] = {0x7777, 1, 2, 3}, interval[2] = {2, 30};
  static const std::uint8_t fade[6] = {0xff, 0xff, 0x34, 0x12, 0x78, 0x56}, leak[9] = {1, 2, 3, 4, 0x34, 0x12, 0x78, 0x56, 9};
  static const std::uint8_t speed[4] = {0, 2, 1, 1}, cfg[4] = {1, 2, 3, 4}, scene[6] = {1, 6, 0xa0, 0, 0x78, 0};
  std::vector<Small> small = {
      {"0x1001", [] { return dsp_cmd_interrupt_setup(7, 2); }, only(0x1001, {{0x04, {7, 2}}})},
      {"0x1007", [] { return dsp_cmd_video_output_restart(); }, only(0x1007, {})},
      {"0x1009 accepted", [] { return dsp_cmd_chip_select(3); }, only(0x1009, {{0x04, {3}}})},
      {"0x100a", [] { return dsp_cmd_hd_echo_setup(1); }, only(0x100a, {{0x04, {1}}})},
      {"0x2005", [] { return dsp_cmd_luma_sharpen_setup(9); }, only(0x2005, {{0x04, {9}}})},
      {"0x2009", [] { return dsp_cmd_noise_filter_setup(10); }, only(0x2009, {{0x04, {10}}})},
      {"0x200f", [] { return dsp_cmd_sensor_repeat_frame(0x12345678); }, only(0x200f, {{0x04, {0x78, 0x56, 0x34, 0x12}}})},
      {"0x4005", [] { return dsp_cmd_jpeg_stop(); }, only(0x4005, {})},
      {"0x5008 byte 1", [] { return dsp_cmd_h264_trickplay(two_bytes); }, only(0x5008, {{0x04, {2}}})},
      {"0x5009 byte 1", [] { return dsp_cmd_h264_decode_stop(one); }, only(0x5009, {{0x04, {1}}})},
      {"0xf002 widened", [] { return dsp_cmd_digital_gain_sat_level(level); }, only(0xf002, {{0x04, {0x34, 0x12, 0, 0}}})},
      {"0xf003 widened", [] { return dsp_cmd_chroma_median_filter(one); }, only(0xf003, {{0x04, {0xaa, 0, 0, 0}}})},
      {"0xf004 widened", [] { return dsp_cmd_luma_direction_filter(five); }, only(0xf004, {{0x04, {5, 0, 0, 0}}})},
      {"0xf006", [] { return dsp_cmd_main_resampler_bw(3, 4); }, only(0xf006, {{0x04, {3, 4}}})},
      {"0xf007", [] { return dsp_cmd_cfa_resampler_bw(6); }, only(0xf007, {{0x04, {6}}})},
      {"0xff00 physical", [] { return dsp_cmd_debug0(debug0); }, only(0xff00, {{0x04, {0x60, 0x45, 0x23, 0x01}}})},
      {"0xff01 physical", [] { return dsp_cmd_debug1(debug1); }, only(0xff01, {{0x04, {0, 0, 0, 0x07}}})},
      {"0xff03", [] { return dsp_cmd_special(special); }, only(0xff03, {{0x04, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}}})},
      {"0xff07", [] { return dsp_cmd_switch_vout_in_encoding(1); }, only(0xff07, {{0x04, {1}}})},
      {"0xff09", [] { return dsp_cmd_rate_control(2); }, only(0xff09, {{0x04, {2}}})},
      {"0xff0a", [] { return dsp_cmd_bitrate_change(1000000); }, only(0xff0a, {{0x04, {0x40, 0x42, 0x0f, 0}}})},
      {"generic", [] { return dsp_cmd_generic(generic, 3); },
       only(0x7777, {{0x04, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}}})},
      {"0x200b 16-bit values at bytes 2 and 4", [] { return dsp_cmd_video_fade_setup(fade); },
       only(0x200b, {{0x04, {0x34, 0x12, 0x78, 0x56}}})},
      {"0x200c", [] { return dsp_cmd_cfa_leakage_filter_setup(leak); },
       only(0x200c, {{0x04, {1, 2, 3, 4, 0x34, 0x12, 0x78, 0x56, 9}}})},
      {"0x4014", [] { return dsp_cmd_interval_capture(interval); }, only(0x4014, {{0x04, {2, 0, 0, 0, 30, 0, 0, 0}}})},
      {"0x5007", [] { return dsp_cmd_h264_playback_speed(speed); }, only(0x5007, {{0x04, {0, 2, 1, 1}}})},
      {"0x5013", [] { return dsp_cmd_h264_decode_cfg(cfg); }, only(0x5013, {{0x04, {1, 2, 3, 4}}})},
      {"0x5015", [] { return dsp_cmd_multi_scene_setup(scene); }, only(0x5015, {{0x04, {1, 6, 0xa0, 0, 0x78, 0}}})},
      {"0x1006 alone", [] { return dsp_cmd_reset_operation(); }, only(0x1006, {})},
  };
  for (auto& k : small) {
    Expect want = k.want;
    c.push_back({k.what, [b = k.build](const Objects&) { return b(); }, [want](const Objects&) { return want; }});
  }
  for (Case& k : more_catalogue_cases()) c.push_back(std::move(k));
  return c;
}

TEST(DspCmd, CatalogueRecordsAreExactSlotBytes) {
  with_objects([](const Objects& o) {
    for (const Case& k : catalogue_cases()) {
      SCOPED_TRACE(k.what);
      Bytes got = through_ring([&] { return k.build(o); });
      Bytes want = k.expect(o).slot();
      if (std::string(k.what) == "0x1003 without buffers") {
        std::uint32_t m = 0;
        std::memcpy(&m, got.data() + 0x18, 4);
        EXPECT_EQ(m & 0xf0000000u, 0u) << "a physical address";
        std::memset(got.data() + 0x18, 0, 4);
      }
      if (std::string(k.what) == "0x5014 split") {
        // The matrix buffer: a physical address holding the caller's matrix.
        std::uint32_t m = 0;
        std::memcpy(&m, got.data() + 0x20, 4);
        EXPECT_NE(m, 0u);
        EXPECT_EQ(m & 0xf0000000u, 0u);
        EXPECT_EQ(m, phys(dram_addr(dspcmd::state().quant_matrix)));
        std::memset(got.data() + 0x20, 0, 4);
      }
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(int{got[i]}, int{want[i]}) << "slot byte +0x" << std::hex << i;
    }
  });
}

TEST(DspCmd, UnsupportedFrameRateIsReportedAndStillSent) {
  with_objects([](const Objects&) {
    dsp_video_preproc_param_t p{};
    p.frame_rate = 120;
    EXPECT_GE(dsp_cmd_video_preproc(&p), 0);
    EXPECT_EQ(dsptest::log().find("Unsupported vin frame rate"), std::string::npos);
    p.frame_rate = 75;
    EXPECT_GE(dsp_cmd_video_preproc(&p), 0);
    EXPECT_NE(dsptest::log().find("video preprocessing command: Unsupported vin frame rate"), std::string::npos);
    interrupt();
    EXPECT_EQ(frames().back().records.size(), 2u);
    // A record left in the area is listed.
    std::uint8_t scaler = 1;
    dsp_cmd_vin_timer_mode(&scaler);
    dsp_cmd_check_empty();
    std::string log = dsptest::log();
    EXPECT_NE(log.find("DSP Command Buffer NOT Empty"), std::string::npos);
    EXPECT_NE(log.find("cmd_code = 0x1008"), std::string::npos);
  });
}

TEST(DspCmd, CaptureIntoAnObjectWithoutRoomIsRefused) {
  with_objects([](const Objects&) {
    int small = iavobj_create(0xc800, 64);  // no more than the thumbnail's room
    std::memset(dspcmd::state().quant_matrix, 0x11, 128);  // what the last capture left
    dsp_capture_still_param_t p{};
    std::memset(p.quant_matrix, 0x77, sizeof p.quant_matrix);
    p.obj = static_cast<std::uint32_t>(small);
    EXPECT_EQ(dsp_cmd_capture_still_picture(&p), -1);
    dsp_capture_video_param_t v{};
    std::memset(v.quant_matrix, 0x77, sizeof v.quant_matrix);
    v.obj = 9;  // no such object
    EXPECT_EQ(dsp_cmd_capture_video_picture(&v), -1);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(dspcmd::state().quant_matrix[i], 0x11) << "a refused capture wrote the matrix";
    interrupt();
    EXPECT_TRUE(frames().back().records.empty());
    EXPECT_NE(dsptest::log().find("ERR: capture object 9 has no room for the picture"), std::string::npos);
  });
}

TEST(DspCmd, VignetteSetsAlternateAAndB) {
  with_objects([](const Objects&) {
    static std::uint8_t tables[2][4][2048];
    std::uint32_t addr[2][4];
    for (int round = 0; round < 3; ++round) {
      dsp_vignette_param_t p{};
      p.enable = 1;
      p.tile_size = 32;
      p.num_tiles_horizontal = 33;
      p.num_tiles_vertical = 25;
      p.lookup_shift = 7;
      for (int t = 0; t < 4; ++t) {
        std::memset(tables[round % 2][t], 0x10 * round + t, 2048);
        p.tables[t] = tables[round % 2][t];
      }
      Bytes got = through_ring([&] { return dsp_cmd_vignette_compensation(&p); });
      Expect e{{{0x00, le32(0x2003)}, {0x04, {1, 32, 33, 25}}, {0x18, {7}}}};
      for (int t = 0; t < 4; ++t) {
        std::uint32_t a = 0;
        std::memcpy(&a, got.data() + 8 + 4 * t, 4);
        EXPECT_EQ(a & 0xf0000000u, 0u);
        e.at[8 + 4 * t] = le32(a);
        // The DSP finds the caller's table at the address.
        auto* bytes = static_cast<std::uint8_t*>(dram_span(a | 0xc0000000u, 2048));
        EXPECT_EQ(bytes[0], 0x10 * round + t);
        EXPECT_EQ(bytes[2047], 0x10 * round + t);
        if (round < 2) addr[round][t] = a;
        else EXPECT_EQ(a, addr[0][t]) << "the third command fills set A again";
        // Set A is the first filled, then B.
        EXPECT_EQ(a, phys(dram_addr((round % 2 == 0 ? dspcmd::state().vignette_a : dspcmd::state().vignette_b)[t]))) << round;
      }
      EXPECT_EQ(got, e.slot());
    }
    for (int t = 0; t < 4; ++t) EXPECT_NE(addr[0][t], addr[1][t]);
    // A refused command (set B's tables missing) does not swap the sets: the
    // next command still fills B.
    auto& s = dspcmd::state();
    std::uint8_t* b0 = s.vignette_b[0];
    s.vignette_b[0] = nullptr;
    dsp_vignette_param_t p{};
    for (int t = 0; t < 4; ++t) p.tables[t] = tables[0][t];
    EXPECT_EQ(dsp_cmd_vignette_compensation(&p), -1);
    s.vignette_b[0] = b0;
    Bytes got = through_ring([&] { return dsp_cmd_vignette_compensation(&p); });
    std::uint32_t a = 0;
    std::memcpy(&a, got.data() + 8, 4);
    EXPECT_EQ(a, addr[1][0]);
  });
}

TEST(DspCmd, BadPixelTableOutsideDramIsRefused) {
  with_objects([](const Objects&) {
    std::uint8_t p[72] = {};
    std::uint32_t addr = 0x10000000, size = 0x100;
    std::memcpy(p + 4, &addr, 4);
    std::memcpy(p + 8, &size, 4);
    EXPECT_EQ(dsp_cmd_bad_pixel_correct_setup(p), -1);
    addr = 0xc7ffff80;  // runs past the end of DRAM
    std::memcpy(p + 4, &addr, 4);
    EXPECT_EQ(dsp_cmd_bad_pixel_correct_setup(p), -1);
    interrupt();
    EXPECT_TRUE(frames().back().records.empty());
    EXPECT_NE(dsptest::log().find("ERR: bad pixel mask 0x10000000 size 0x100 is outside DRAM"), std::string::npos);
  });
}

TEST(DspCmd, NoDelayMasksShareOneBufferAddress) {
  with_objects([](const Objects&) {
    std::uint32_t bpc[4] = {1, 2, 3, 4};
    EXPECT_EQ(dsp_nodelay_bad_pixel(bpc), -1);
    // Disabling before any enable allocates nothing: the mask goes out with no buffer.
    Bytes z = through_ring([] { return dsp_nodelay_disable(DSP_NODELAY_BPC); });
    EXPECT_EQ(z, (Expect{{{0x00, le32(0xff08)}}}.slot()));
    EXPECT_EQ(dsptest::log().find("get turbo cmd buf failed"), std::string::npos);
    EXPECT_EQ(dsp_get_nodelay_buf(), 0u);
    Bytes a = through_ring([] { return dsp_nodelay_enable(DSP_NODELAY_BAYER | DSP_NODELAY_WB); });
    Bytes b = through_ring([] { return dsp_nodelay_disable(DSP_NODELAY_BAYER); });
    std::uint32_t buf = dsp_get_nodelay_buf();
    ASSERT_NE(buf, 0u);
    // The DSP gets the physical address; 3A keeps the ARM one.
    EXPECT_EQ(a, (Expect{{{0x00, le32(0xff08)}, {0x04, {5}}, {0x08, le32(phys(buf))}}}.slot()));
    EXPECT_EQ(b, (Expect{{{0x00, le32(0xff08)}, {0x04, {4}}, {0x08, le32(phys(buf))}}}.slot()));
    EXPECT_EQ(buf & 0xf0000000u, 0xc0000000u);
    std::uint32_t wb[4] = {0x100, 0x200, 0x300, 0x400};  // red, green even, green odd, blue
    EXPECT_EQ(dsp_nodelay_wb_gain(wb), 0);
    auto* nd = static_cast<std::uint8_t*>(dram_span(buf, 3072));
    std::uint32_t w[4];
    std::memcpy(w, nd + 0x40, 16);
    EXPECT_EQ(w[0], 0x100u);
    EXPECT_EQ(w[1], 0x300u);
    EXPECT_EQ(w[2], 0x200u);
    EXPECT_EQ(w[3], 0x400u);
    std::uint32_t bayer = 2;
    EXPECT_EQ(dsp_nodelay_bayer_pattern(&bayer), -1);
    // The other kinds land in their sections of the same buffer.
    Bytes c = through_ring([] { return dsp_nodelay_enable(DSP_NODELAY_BAYER | DSP_NODELAY_EIS | DSP_NODELAY_BPC); });
    EXPECT_EQ(c, (Expect{{{0x00, le32(0xff08)}, {0x04, {0x0f}}, {0x08, le32(phys(buf))}}}.slot()));
    std::uint32_t eis[6] = {1, 2, 3, 4, 1920, 1080};
    EXPECT_EQ(dsp_nodelay_bayer_pattern(&bayer), 0);
    EXPECT_EQ(dsp_nodelay_eis_bad_crop(eis), 0);
    EXPECT_EQ(dsp_nodelay_bad_pixel(bpc), 0);
    std::uint32_t got[0x70 / 4];
    std::memcpy(got, nd, sizeof got);
    EXPECT_EQ(got[0], 2u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[0x20 / 4 + i], eis[i]) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[0x60 / 4 + i], bpc[i]) << i;
    EXPECT_EQ(got[0x40 / 4], 0x100u);  // white balance kept
    EXPECT_NE(dsptest::log().find("Not enable dsp bad pixel correction command"), std::string::npos);
  });
}

TEST(DspCmd, NoDelayEnableWithoutABufferLeavesTheMaskAlone) {
  auto r = fwh::run_bare(fwh::kPools | fwh::kLog, [] {
    dsp_cmd_state_reset();
    // Exhaust the uncached pool so the buffer cannot be had.
    std::vector<VP> held;
    for (VP p = nullptr; pget_mpl(2, 4096, &p) == E_OK;) held.push_back(p);
    for (VP p = nullptr; pget_mpl(2, 16, &p) == E_OK;) held.push_back(p);
    EXPECT_EQ(dsp_nodelay_enable(DSP_NODELAY_WB), -1);
    std::uint32_t wb[4] = {1, 2, 3, 4};
    EXPECT_EQ(dsp_nodelay_wb_gain(wb), -1);
    EXPECT_EQ(dsp_get_nodelay_buf(), 0u);
    for (VP p : held) rel_mpl(2, p);
    fwh::drain_log();
    EXPECT_NE(fwh::console().find("get turbo cmd buf failed"), std::string::npos);
    EXPECT_NE(fwh::console().find("Not enable dsp wb gain turbo command"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

TEST(DspCmd, DefaultModeRoutesDBuildersToTheListAndRBuildersToTheRing) {
  with_objects([](const Objects&) {
    static std::uint8_t list[DSP_DEFAULT_LIST_SIZE];
    dsp_default_cmd_init(list, 32);
    dsp_default_cmd_mode_set(1);
    std::uint8_t info[3] = {1, 2, 3};
    EXPECT_EQ(dsp_cmd_system_info_setup(info), 0);   // D
    EXPECT_EQ(dsp_cmd_jpeg_decode_freeze(1), 0);      // R
    interrupt();
    dsp_default_cmd_mode_set(0);
    std::uint32_t count = 0;
    std::memcpy(&count, list + 4, 4);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Bytes(list + 8, list + 8 + 128), (Expect{{{0x00, le32(0x100b)}, {0x04, {1, 2, 3}}}}.slot()));
    ASSERT_EQ(frames().back().records.size(), 1u);
    EXPECT_EQ(frames().back().records[0], (Expect{{{0x00, le32(0x5012)}, {0x04, {1}}}}.slot()));
  });
}

TEST(DspCmd, ChipSelectRefusesANegativeTypeAndTimerModeGoesDirect) {
  with_objects([](const Objects&) {
    EXPECT_EQ(dsp_cmd_chip_select(-1), -1);
    interrupt();
    EXPECT_TRUE(frames().back().records.empty());
    std::uint8_t scaler = 4;
    EXPECT_EQ(dsp_cmd_vin_timer_mode(&scaler), 0);  // straight into the area
    std::uint32_t n = 0;
    std::memcpy(&n, dsptest::area() + 4, 4);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(Bytes(dsptest::area() + 8, dsptest::area() + 136), (Expect{{{0x00, le32(0x1008)}, {0x04, {4}}}}.slot()));
    dsp_cmd_disable(0);
    EXPECT_EQ(dsp_cmd_vin_timer_mode(&scaler), 1);  // delayed through the temporary queue
    interrupt();
    EXPECT_NE(dsptest::log().find("timer mode cmd is delayed by one sync"), std::string::npos);
  });
}

// The log lines a builder prints, in order, from the console text.
std::vector<std::string> lines_after(const std::string& text, const std::string& first) {
  std::vector<std::string> out;
  std::size_t at = text.rfind(first);
  if (at == std::string::npos) return out;
  std::size_t line_start = text.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  std::size_t pos = line_start;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    std::string l = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    while (!l.empty() && (l.back() == '\r')) l.pop_back();
    out.push_back(l);
    if (e == std::string::npos) break;
    pos = e + 1;
  }
  return out;
}

TEST(DspCmd, LogTextOfSentAndRefusedCommands) {
  with_objects([](const Objects&) {
    static std::uint8_t list[DSP_DEFAULT_LIST_SIZE];
    dsp_default_cmd_init(list, 32);
    dsp_cmd_log_enable(1);
    dsp_default_cmd_mode_set(1);
    std::uint8_t info[3] = {1, 2, 3};
    dsp_cmd_system_info_setup(info);
    dsp_default_cmd_mode_set(0);
    dsp_cmd_jpeg_decode_freeze(1);
    dsp_cmd_bits_fifo_update(0xc0000000, 0xc0000100, 1);  // never logs
    dsp_cmd_bitrate_change(1000000);                      // never logs
    std::string text = dsptest::log();
    std::vector<std::string> want = {"[default_cmd]: system info setup command",
                                     "DSP_LOG: cmd_code = 0x100B",
                                     "DSP_LOG: preview_type = 0x1",
                                     "DSP_LOG: slow_shutter_possible = 0x2",
                                     "DSP_LOG: lcd_rotate = 0x3",
                                     "CMD: vdsp_isr_count = 0",  // the transport's trace of the ring write
                                     "JPEG decode freeze command",
                                     "DSP_LOG: cmd_code = 0x5012",
                                     "DSP_LOG: if_freeze = 0x1"};
    want.push_back("CMD: vdsp_isr_count = 0");  // 0x5006 and 0xff0a: the transport's trace only
    want.push_back("CMD: vdsp_isr_count = 0");
    auto got = lines_after(text, want[0]);
    EXPECT_EQ(got, want);
    // Refused sends: a D builder has printed its header only, an R builder nothing.
    ASSERT_EQ(dsp_cmd_reset_operation(), 0);
    EXPECT_LT(dsp_cmd_system_info_setup(info), 0);
    EXPECT_LT(dsp_cmd_jpeg_decode_freeze(1), 0);
    text = dsptest::log();
    got = lines_after(text, "# system info setup command");
    std::vector<std::string> refused = {"# system info setup command",
                                        "Reject dsp command 0x100b during switch mode",
                                        "Reject dsp command 0x5012 during switch mode"};
    got.resize(std::min(got.size(), refused.size()));
    EXPECT_EQ(got, refused);
    dsp_cmd_log_enable(0);
  });
}

}  // namespace

namespace {

// Addresses and colour values dump in hex whatever their names end with;
// 0x5010 dumps every field of its six scenes in record order.
TEST(DspCmd, DumpsPrintAddressesInHexAndEveryScene) {
  with_objects([](const Objects& o) {
    dsp_cmd_log_enable(1);
    dsp_jpeg_dec_setup_param_t j{};
    j.background_y = 0x10;
    j.background_cb = 0x80;
    j.obj = static_cast<std::uint32_t>(o.jpeg);
    ASSERT_EQ(dsp_cmd_jpeg_decode_setup(&j), 0);
    std::uint8_t osd[80] = {};
    std::uint32_t y = 0xc1000000, alpha = 0xc1200000;
    std::memcpy(osd + 4, &y, 4);
    std::memcpy(osd + 12, &alpha, 4);
    ASSERT_EQ(dsp_cmd_osd_blend(osd), 0);
    auto lines = lines_after(dsptest::log(), "jpeg decode setup command");
    for (const char* l : {"DSP_LOG: background_y = 0x10", "DSP_LOG: background_cb = 0x80",
                          "DSP_LOG: osd_addr_y = 0xC1000000", "DSP_LOG: alpha_addr_y = 0xC1200000"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;

    dsp_multi_scene_param_t p{};
    p.total_scenes = 2;
    p.scenes[0] = {-4, 8, 160, 120, 0xc1000000, 0x1234, 1, 3, 5, 1};
    p.scenes[5] = {1, 2, 3, 4, 0xc2000000, 0x10, 2, 0, 7, 0};
    ASSERT_EQ(dsp_cmd_multi_scene_decode(&p), 0);
    auto got = lines_after(dsptest::log(), "multi scene decode command");
    std::vector<std::string> want = {"multi scene decode command", "DSP_LOG: cmd_code = 0x5010",
                                     "DSP_LOG: total_scenes = 2", "DSP_LOG: start_scene_num = 0",
                                     "DSP_LOG: scene_num = 0", "DSP_LOG: end = 0x0", "DSP_LOG: fast_mode = 0x0",
                                     "DSP_LOG: offset_x[0] = 65532", "DSP_LOG: offset_y[0] = 8",
                                     "DSP_LOG: width[0] = 160", "DSP_LOG: height[0] = 120",
                                     "DSP_LOG: source_base[0] = 0x1000000", "DSP_LOG: source_size[0] = 4660",
                                     "DSP_LOG: source_type[0] = 0x1", "DSP_LOG: rotation[0] = 0x3",
                                     "DSP_LOG: thumbnail_id[0] = 0x5", "DSP_LOG: decode_only[0] = 0x1"};
    ASSERT_GE(got.size(), want.size() + 50u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    std::vector<std::string> last = {"DSP_LOG: offset_x[5] = 1", "DSP_LOG: offset_y[5] = 2",
                                     "DSP_LOG: width[5] = 3", "DSP_LOG: height[5] = 4",
                                     "DSP_LOG: source_base[5] = 0x2000000", "DSP_LOG: source_size[5] = 16",
                                     "DSP_LOG: source_type[5] = 0x2", "DSP_LOG: rotation[5] = 0x0",
                                     "DSP_LOG: thumbnail_id[5] = 0x7", "DSP_LOG: decode_only[5] = 0x0"};
    std::size_t at = want.size() + 40;
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + 10)),
              last);
    dsp_cmd_log_enable(0);
  });
}

}  // namespace

namespace {

// Sizes and coordinates dump in decimal, everything else in hex, as each
// field is marked (not as its name suggests).
TEST(DspCmd, DumpFormatIsThatOfEachField) {
  with_objects([](const Objects& o) {
    dsp_img_cmd_log_enable(1);
    dsp_aaa_stat_param_t a{};
    a.tiles[0x04] = 100;  // ae_awb_tile_col_start (+0x14)
    a.tiles[0x08] = 64;   // ae_awb_tile_width (+0x18)
    a.tiles[0x20] = 40;   // af_tile_row_start (+0x30)
    a.obj = static_cast<std::uint32_t>(o.jpeg);
    const std::uint8_t en[3] = {1, 0, 0};
    ASSERT_EQ(dsp_cmd_aaa_stat_setup(&a, en), 0);
    auto lines = lines_after(dsptest::log(), "AAA statistics setup command");
    char base[64];
    std::snprintf(base, sizeof base, "DSP_LOG: data_fifo_base = 0x%X", phys(iavobj_get_bits_base(o.jpeg)));
    for (std::string l : {std::string(base), std::string("DSP_LOG: ae_awb_tile_col_start = 100"),
                          std::string("DSP_LOG: ae_awb_tile_width = 64"), std::string("DSP_LOG: af_tile_row_start = 40"),
                          std::string("DSP_LOG: ae_awb_enb = 0x1")})
      EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
    dsp_img_cmd_log_enable(0);

    dsp_cmd_log_enable(1);
    dsp_capture_video_param_t v{};
    v.target_pic_width = 1920;
    v.strip_height = 12;
    v.strip_y = 0x10;
    v.obj = static_cast<std::uint32_t>(o.jpeg);
    ASSERT_EQ(dsp_cmd_capture_video_picture(&v), 0);
    lines = lines_after(dsptest::log(), "capture video picture command");
    for (const char* l : {"DSP_LOG: target_pic_width = 1920", "DSP_LOG: thumbnail_letterbox_strip_height = 12",
                          "DSP_LOG: thumbnail_letterbox_strip_y = 0x10"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
    dsp_cmd_log_enable(0);
  });
}

// Image control's builders follow the image command log switch, the rest
// the command log switch.
TEST(DspCmd, EachBuilderFollowsItsLogSwitch) {
  with_objects([](const Objects&) {
    static const std::uint8_t bytes[16] = {1, 2, 3, 4};
    static const std::uint32_t words[4] = {0xc1000000, 2, 3, 4};
    static const dsp_h264_stop_param_t stop{0, 0, 1};
    struct Row {
      const char* mark;  // a line only this builder's log prints
      std::function<int()> build;
      bool img;
    };
    std::vector<Row> rows = {
        {"cmd_code = 0x2005", [] { return dsp_cmd_luma_sharpen_setup(1); }, true},
        {"cmd_code = 0x200B", [] { return dsp_cmd_video_fade_setup(bytes); }, false},
        {"cmd_code = 0x200E", [] { return dsp_cmd_slow_shutter_upsampling(bytes); }, true},
        {"cmd_code = 0x2125", [] { return dsp_cmd_enable_second_stream(bytes); }, false},
        {"cmd_code = 0x3007", [] { return dsp_cmd_h264_encode_stop(&stop); }, false},
        {"cmd_code = 0x5012", [] { return dsp_cmd_jpeg_decode_freeze(1); }, false},
        {"cmd_code = 0xF007", [] { return dsp_cmd_cfa_resampler_bw(1); }, true},
        {"cmd_code = 0xFF00", [] { return dsp_cmd_debug0(words); }, true},
        {"cmd_code = 0xFF03", [] { return dsp_cmd_special(words); }, true},
        {"cmd_code = 0xFF06", [] { return dsp_cmd_bad_pixel_mask_crop(bytes); }, true},
        {"cmd_code = 0xFF07", [] { return dsp_cmd_switch_vout_in_encoding(1); }, false},
        {"enable no delay command", [] { return dsp_nodelay_enable(DSP_NODELAY_BAYER); }, true},
        {"dsp no delay command for bayerpattern setup", [] { return dsp_nodelay_bayer_pattern(words); }, true},
        {"cmd_code = 0xFF09", [] { return dsp_cmd_rate_control(1); }, false},
        {"cmd_code = 0x7777", [] { static const std::uint32_t g[2] = {0x7777, 1}; return dsp_cmd_generic(g, 1); }, false},
    };
    for (int img_on = 0; img_on < 2; ++img_on) {
      dsp_img_cmd_log_enable(img_on);
      dsp_cmd_log_enable(!img_on);
      for (const Row& r : rows) {
        SCOPED_TRACE(r.mark);
        std::size_t before = dsptest::log().size();
        EXPECT_GE(r.build(), 0);
        interrupt();
        bool logged = dsptest::log().find(r.mark, before) != std::string::npos;
        EXPECT_EQ(logged, r.img == (img_on == 1)) << (img_on ? "image switch on" : "command switch on");
      }
    }
    dsp_img_cmd_log_enable(0);
    dsp_cmd_log_enable(0);
  });
}

}  // namespace
