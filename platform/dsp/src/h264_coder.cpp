/*
 * Codes I420 pictures into H.264 access units with libx264, each picture's type being asked for by
 * the caller. The constructor sets the parameters, opens the encoder and keeps its SPS and PPS;
 * encode() then submits one picture at a time, and flush(), called after the last one, draws out
 * what the encoder still holds. Both hand finished packets to take(), which builds the access
 * unit. Units appear in coding order, so a unit's index, not its place in the vector, tells which
 * picture it is.
 */
#include "dspm/h264_coder.h"

#include <cstring>

extern "C" {
#include <x264.h>
}

namespace dspm {

struct H264Coder::X {
  x264_param_t param{};
  x264_picture_t in{};
};

namespace {

int slice_type_of(PicType t) {
  switch (t) {
    case PicType::IDR: return X264_TYPE_IDR;
    case PicType::I: return X264_TYPE_I;
    case PicType::P: return X264_TYPE_P;
    case PicType::B: return X264_TYPE_B;
  }
  return X264_TYPE_AUTO;
}

}  // namespace

PicType forced_type(std::int64_t i, std::int64_t m, std::int64_t n, std::int64_t idr_interval) {
  if (n < 1) n = 1;
  if (idr_interval < 1) idr_interval = 1;
  const std::int64_t g = i % n, gop = i / n;
  if (g == 0) return gop % idr_interval == 0 ? PicType::IDR : PicType::I;
  if (m > 1 && g % m != 0) {
    std::int64_t next_anchor = (g / m + 1) * m;
    bool idr_next = next_anchor >= n && (gop + 1) % idr_interval == 0;
    return idr_next ? PicType::P : PicType::B;
  }
  return PicType::P;
}

// Each early return before enc_ is assigned leaves the object without an encoder, and encode() and
// flush() then do nothing. There is no other sign of failure.
H264Coder::H264Coder(const H264Config& cfg) : x_(std::make_unique<X>()), cfg_(cfg) {
  x264_param_t& p = x_->param;
  if (x264_param_default_preset(&p, "ultrafast", nullptr) != 0) return;
  // Frame threads with the deterministic flag give the bytes of a fixed
  // thread count on every run; the count never follows the host's cores.
  const bool threaded = cfg.threads > 1 && !cfg.cavlc;
  p.i_threads = threaded ? cfg.threads : 1;
  p.i_lookahead_threads = 1;
  p.b_sliced_threads = 0;
  p.b_deterministic = 1;
  p.i_sync_lookahead = threaded ? X264_SYNC_LOOKAHEAD_AUTO : 0;
  p.i_log_level = X264_LOG_NONE;
  p.i_width = cfg.width;
  p.i_height = cfg.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<std::uint32_t>(cfg.fps_num);
  p.i_fps_den = static_cast<std::uint32_t>(cfg.fps_den);
  // One tick of the time base is one frame (30000/1001 pictures a second give 1001/30000), which
  // lets encode() pass the bare picture index as the timestamp.
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  p.b_vfr_input = 0;
  // The caller decides every picture's type.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  // Anchors M apart leave M - 1 pictures between them: M = 3 allows two B pictures in a row.
  p.i_bframe = cfg.M > 1 ? cfg.M - 1 : 0;
  p.i_bframe_adaptive = X264_B_ADAPT_NONE;
  p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
  p.b_open_gop = 1;  // a forced I stays an I picture; B pictures before it may lean on it
  p.rc.i_lookahead = 0;
  p.rc.b_mb_tree = 0;
  // The encoder leaves SPS and PPS out of its packets; take() inserts the copies made below.
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  p.b_annexb = 1;
  if (cfg.bitrate != 0) {
    p.rc.i_rc_method = X264_RC_ABR;
    // x264 counts in kilobits: 12000000 becomes 12000.
    p.rc.i_bitrate = static_cast<int>(cfg.bitrate / 1000);
  }
  p.crop_rect.i_bottom = static_cast<unsigned>(cfg.crop_bottom);
  if (cfg.vui) {
    p.vui.i_sar_width = cfg.sar_w;
    p.vui.i_sar_height = cfg.sar_h;
    p.vui.i_overscan = cfg.overscan;
    if (cfg.signal_type) {
      p.vui.i_vidformat = cfg.video_format;
      p.vui.i_colorprim = cfg.colour_primaries;
      p.vui.i_transfer = cfg.transfer;
      p.vui.i_colmatrix = cfg.matrix;
    }
  }
  // The DSP codes CABAC; only the CAVLC mode's stream (coded to the end by
  // the ARM) and the software-decoded clips it makes are CAVLC.
  p.b_cabac = cfg.cavlc ? 0 : 1;
  if (cfg.cavlc) {
    p.b_cabac = 0;
    p.analyse.b_transform_8x8 = 0;
    p.analyse.intra = X264_ANALYSE_I4x4;
    p.analyse.inter = X264_ANALYSE_I4x4;
    p.i_frame_reference = 2;
    p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
    p.analyse.b_weighted_bipred = 0;
    p.i_slice_count = 0;
    p.i_slice_max_size = 0;
    p.i_slice_max_mbs = 0;
    // Vertical differences fit the record's 12 bits.
    p.analyse.i_mv_range = 200;
  }
  if (x264_param_apply_profile(&p, cfg.cavlc ? "main" : "high") != 0) return;
  x264_t* enc = x264_encoder_open(&p);
  if (enc == nullptr) return;
  enc_ = enc;
  x264_nal_t* nals = nullptr;
  int n = 0;
  if (x264_encoder_headers(enc, &nals, &n) < 0) return;
  for (int i = 0; i < n; ++i) {
    std::vector<std::uint8_t> bytes(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) sps_ = bytes;
    if (nals[i].i_type == NAL_PPS) pps_ = bytes;
    if (nals[i].i_type == NAL_SEI) {
      const std::string text(bytes.begin(), bytes.end());
      const std::size_t at = text.find("options: ");
      // The 9 skips the length of "options: "; the text then runs to the terminating NUL.
      if (at != std::string::npos) options_ = text.substr(at + 9, text.find('\0', at) - at - 9);
    }
  }
  x264_picture_init(&x_->in);
  x_->in.img.i_csp = X264_CSP_I420;
  x_->in.img.i_plane = 3;
}

H264Coder::~H264Coder() {
  if (enc_ != nullptr) x264_encoder_close(static_cast<x264_t*>(enc_));
}

void H264Coder::take(void* nals_v, int n, void* pic_v, std::vector<AccessUnit>& out) {
  auto* nals = static_cast<x264_nal_t*>(nals_v);
  auto* pic = static_cast<x264_picture_t*>(pic_v);
  AccessUnit au;
  // The timestamp carries the caller's index through the encoder's reordering.
  au.index = pic->i_pts;
  switch (pic->i_type) {
    case X264_TYPE_IDR: au.type = PicType::IDR; break;
    case X264_TYPE_I: au.type = PicType::I; break;
    case X264_TYPE_P: au.type = PicType::P; break;
    default: au.type = PicType::B; break;
  }
  // primary_pic_type: 0 I, 1 I/P, 2 I/P/B.
  std::uint8_t ppt = au.type == PicType::B ? 0x50 : au.type == PicType::P ? 0x30 : 0x10;
  au.bytes = {0, 0, 0, 1, 9, ppt};
  if (au.type == PicType::IDR || au.type == PicType::I) {
    au.bytes.insert(au.bytes.end(), sps_.begin(), sps_.end());
    au.bytes.insert(au.bytes.end(), pps_.begin(), pps_.end());
  }
  for (int i = 0; i < n; ++i) {
    // Packets other than slices are dropped, SEI among them; delimiter and parameter sets are
    // already in place.
    if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
    au.bytes.insert(au.bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  out.push_back(std::move(au));
}

void H264Coder::encode(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::int64_t index,
                       PicType type, std::vector<AccessUnit>& out) {
  if (enc_ == nullptr) return;
  x264_picture_t& in = x_->in;
  in.img.plane[0] = const_cast<std::uint8_t*>(y);
  in.img.plane[1] = const_cast<std::uint8_t*>(u);
  in.img.plane[2] = const_cast<std::uint8_t*>(v);
  in.img.i_stride[0] = cfg_.width;
  in.img.i_stride[1] = in.img.i_stride[2] = cfg_.width / 2;
  in.i_pts = index;
  in.i_type = slice_type_of(type);
  x264_nal_t* nals = nullptr;
  int n = 0;
  x264_picture_t pic{};
  // A result of 0 means the encoder is holding the picture back, as it does with a B until its
  // next anchor is in. So out may stay unchanged, or receive an earlier picture.
  if (x264_encoder_encode(static_cast<x264_t*>(enc_), &nals, &n, &in, &pic) > 0) take(nals, n, &pic, out);
}

void H264Coder::flush(std::vector<AccessUnit>& out) {
  if (enc_ == nullptr) return;
  auto* enc = static_cast<x264_t*>(enc_);
  while (x264_encoder_delayed_frames(enc) > 0) {
    x264_nal_t* nals = nullptr;
    int n = 0;
    x264_picture_t pic{};
    // A null input picture asks for delayed output. An empty result ends the loop only when
    // nothing is left waiting.
    if (x264_encoder_encode(enc, &nals, &n, nullptr, &pic) > 0) take(nals, n, &pic, out);
    else if (x264_encoder_delayed_frames(enc) <= 0) break;
  }
}

}  // namespace dspm
