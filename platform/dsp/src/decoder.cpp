#include "dspm/decoder.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "dspm/le.h"
#include "dspm/phys.h"

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace dspm {

namespace {

// Decode states the message reports.
constexpr std::uint8_t kIdle = 0;
constexpr std::uint8_t kH264Dec = 1;
constexpr std::uint8_t kH264DecIdle = 2;
constexpr std::uint8_t kJpegStill = 5;
constexpr std::uint32_t kNormalSpeed = 0x100;
// Error statuses: data without a start code, a picture the decoder could
// not decode whole.
constexpr std::uint32_t kErrNoHeader = 1;
constexpr std::uint32_t kErrMacroblock = 0x1c;
constexpr std::size_t kGopHeaderSize = 22;

// MSB-first bit string of the GOP header.
struct Bits {
  const std::uint8_t* p;
  std::size_t pos = 0;
  std::uint32_t get(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((p[pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
  }
};
struct BitWriter {
  std::uint8_t* p;
  std::size_t pos = 0;
  void put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++pos)
      if ((v >> i) & 1u) p[pos / 8] = static_cast<std::uint8_t>(p[pos / 8] | 0x80u >> (pos % 8));
  }
};

// Start code at or after from: its position (the first 0 of 00 00 01, one
// earlier for 00 00 00 01) and the NAL header's index; npos when none.
struct StartCode {
  std::size_t at = std::string::npos, nal = 0;
};
StartCode find_start(const std::vector<std::uint8_t>& b, std::size_t from) {
  for (std::size_t i = from; i + 2 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      StartCode s;
      s.at = i > from && b[i - 1] == 0 ? i - 1 : i;
      s.nal = i + 3;
      return s;
    }
  }
  return {};
}

// libjpeg's errors on a corrupt file end the decode, not the run.
struct JpegErr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool cut = false;  // the data ended before the picture did
};

// A JPEG file as a 4:2:0 picture (even sizes; a grey file gets neutral
// chroma); false when libjpeg-turbo cannot read it.
bool jpeg_to_picture(const std::vector<std::uint8_t>& file, Picture* out) {
  jpeg_decompress_struct d{};
  JpegErr err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); };
  err.pub.output_message = [](j_common_ptr) {};
  err.pub.emit_message = [](j_common_ptr c, int level) {
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErr*>(c->err)->cut = true;
  };
  // Declared before the jump point: a longjmp must not skip a destructor.
  std::vector<std::uint8_t> full;  // 4:4:4, three bytes a pixel
  std::vector<std::uint8_t> row;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  bool grey = d.num_components == 1;
  d.out_color_space = grey ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_start_decompress(&d);
  int W = static_cast<int>(d.output_width), H = static_cast<int>(d.output_height), n = d.output_components;
  if (W < 2 || H < 2 || W > kMaxSide || H > kMaxSide) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  full.resize(static_cast<std::size_t>(W) * H * 3, 128);
  row.resize(static_cast<std::size_t>(W) * n);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    std::size_t line = d.output_scanline;
    jpeg_read_scanlines(&d, &r, 1);
    for (int x = 0; x < W; ++x)
      for (int k = 0; k < n; ++k) full[(line * W + x) * 3 + k] = row[static_cast<std::size_t>(x) * n + k];
  }
  // libjpeg pads a file that ends early with grey and warns: the picture
  // is not there, so the decode fails.
  const bool cut = err.cut;
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  if (cut) return false;
  out->resize(W & ~1, H & ~1);
  auto ew = static_cast<std::size_t>(out->w), eh = static_cast<std::size_t>(out->h);
  for (std::size_t r = 0; r < eh; ++r)
    for (std::size_t c = 0; c < ew; ++c) out->y[r * ew + c] = full[(r * W + c) * 3];
  for (std::size_t r = 0; r < eh / 2; ++r)
    for (std::size_t c = 0; c < ew / 2; ++c) {
      int cb = 0, cr = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        std::size_t at = ((2 * r + k / 2) * W + 2 * c + k % 2) * 3;
        cb += full[at + 1];
        cr += full[at + 2];
      }
      out->u[r * (ew / 2) + c] = static_cast<std::uint8_t>((cb + 2) / 4);
      out->v[r * (ew / 2) + c] = static_cast<std::uint8_t>((cr + 2) / 4);
    }
  return true;
}

// Frames from one picture to the next in decode order by their
// pic_order_cnt_lsb (two a frame), for a feed without reordered pictures;
// 1 when the stream does not tell.
std::uint64_t frames_between(const CavldReader::SliceOrder& prev, const CavldReader::SliceOrder& cur) {
  if (prev.poc_lsb < 0 || cur.poc_lsb < 0 || prev.log2_max_poc_lsb != cur.log2_max_poc_lsb) return 1;
  const int range = 1 << cur.log2_max_poc_lsb;
  const int d = ((cur.poc_lsb - prev.poc_lsb) % range + range) % range;
  return static_cast<std::uint64_t>(std::max(1, d / 2));
}

// The step from one fed picture to the next is half the order count's
// range or more: a decoder takes it for a step back.
bool order_jump(const CavldReader::SliceOrder& prev, const CavldReader::SliceOrder& cur) {
  if (prev.poc_lsb < 0 || cur.poc_lsb < 0 || prev.log2_max_poc_lsb != cur.log2_max_poc_lsb) return false;
  const int range = 1 << cur.log2_max_poc_lsb;
  return ((cur.poc_lsb - prev.poc_lsb) % range + range) % range >= range / 2;
}

}  // namespace

bool parse_gop_header(const std::uint8_t* p, std::size_t n, GopHeader* out) {
  if (n < kGopHeaderSize || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1 || p[4] != 0x7a || p[5] != 1 ||
      p[6] != 1)
    return false;
  Bits b{p + 7};
  GopHeader h;
  h.first = b.get(1) != 0;
  h.second = b.get(1) != 0;
  // Each 32-bit field: 16 bits, a marker bit 1, 16 bits, a marker bit 1.
  auto field = [&b](std::uint32_t* v) {
    std::uint32_t hi = b.get(16);
    if (b.get(1) != 1) return false;
    *v = hi << 16 | b.get(16);
    return b.get(1) == 1;
  };
  if (!field(&h.scale) || !field(&h.rate) || !field(&h.time)) return false;
  h.N = b.get(8);
  h.M = b.get(4);
  *out = h;
  return true;
}

std::vector<std::uint8_t> make_gop_header(const GopHeader& h) {
  std::vector<std::uint8_t> p(kGopHeaderSize, 0);
  p[3] = 1;
  p[4] = 0x7a;
  p[5] = p[6] = 1;
  BitWriter w{p.data() + 7};
  w.put(h.first, 1);
  w.put(h.second, 1);
  auto field = [&w](std::uint32_t v) {
    w.put(v >> 16, 16);
    w.put(1, 1);
    w.put(v & 0xffffu, 16);
    w.put(1, 1);
  };
  field(h.scale);
  field(h.rate);
  field(h.time & 0x7fffffffu);
  w.put(h.N, 8);
  w.put(h.M, 4);
  return p;
}

// libavcodec and libavutil, opened at the first decode: most runs never
// decode, and linking them in made every start of the board load them and
// the ninety libraries they bring.
struct AvLib {
  decltype(&av_log_set_level) log_set_level = nullptr;
  decltype(&av_frame_alloc) frame_alloc = nullptr;
  decltype(&av_frame_free) frame_free = nullptr;
  decltype(&av_frame_unref) frame_unref = nullptr;
  decltype(&avcodec_find_decoder) find_decoder = nullptr;
  decltype(&avcodec_alloc_context3) alloc_context3 = nullptr;
  decltype(&avcodec_open2) open2 = nullptr;
  decltype(&avcodec_free_context) free_context = nullptr;
  decltype(&av_packet_alloc) packet_alloc = nullptr;
  decltype(&av_packet_free) packet_free = nullptr;
  decltype(&avcodec_send_packet) send_packet = nullptr;
  decltype(&avcodec_receive_frame) receive_frame = nullptr;
  decltype(&avcodec_flush_buffers) flush_buffers = nullptr;
  decltype(&av_md5_alloc) md5_alloc = nullptr;
  decltype(&av_md5_init) md5_init = nullptr;
  decltype(&av_md5_update) md5_update = nullptr;
  decltype(&av_md5_final) md5_final = nullptr;
  decltype(&av_free) free = nullptr;
  std::string error;  // why it could not be opened; empty when it was

  AvLib() {
    // The versions the headers describe: another major's structures differ.
    void* util = open("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
    void* codec = util != nullptr ? open("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)) : nullptr;
    if (codec == nullptr) return;
    bool all = take(util, "av_log_set_level", &log_set_level) && take(util, "av_frame_alloc", &frame_alloc) &&
               take(util, "av_frame_free", &frame_free) && take(util, "av_frame_unref", &frame_unref) &&
               take(codec, "avcodec_find_decoder", &find_decoder) &&
               take(codec, "avcodec_alloc_context3", &alloc_context3) && take(codec, "avcodec_open2", &open2) &&
               take(codec, "avcodec_free_context", &free_context) && take(codec, "av_packet_alloc", &packet_alloc) &&
               take(codec, "av_packet_free", &packet_free) && take(codec, "avcodec_send_packet", &send_packet) &&
               take(codec, "avcodec_receive_frame", &receive_frame) &&
               take(codec, "avcodec_flush_buffers", &flush_buffers) && take(util, "av_md5_alloc", &md5_alloc) &&
               take(util, "av_md5_init", &md5_init) && take(util, "av_md5_update", &md5_update) &&
               take(util, "av_md5_final", &md5_final) && take(util, "av_free", &free);
    if (all) log_set_level(AV_LOG_QUIET);
  }
  bool ok() const { return error.empty(); }

 private:
  void* open(const char* name) {
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) error = dlerror();
    return h;
  }
  template <typename F>
  bool take(void* lib, const char* name, F* f) {
    *f = reinterpret_cast<F>(dlsym(lib, name));
    if (*f == nullptr) error = std::string("no ") + name + " in libavcodec/libavutil";
    return *f != nullptr;
  }
};

const AvLib& avlib() {
  static const AvLib lib;
  return lib;
}

std::string picture_md5(const Picture& p) {
  const AvLib& lib = avlib();
  if (!lib.ok()) return {};
  AVMD5* md5 = lib.md5_alloc();
  if (md5 == nullptr) return {};
  lib.md5_init(md5);
  const auto W = static_cast<std::size_t>(p.w), H = static_cast<std::size_t>(p.h);
  const std::size_t C = ((W + 1) / 2) * ((H + 1) / 2);
  lib.md5_update(md5, p.y.data(), std::min(W * H, p.y.size()));
  lib.md5_update(md5, p.u.data(), std::min(C, p.u.size()));
  lib.md5_update(md5, p.v.data(), std::min(C, p.v.size()));
  std::uint8_t sum[16];
  lib.md5_final(md5, sum);
  lib.free(md5);
  std::string hex;
  char two[3];
  for (std::uint8_t b : sum) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// libavcodec's H.264 decoder, single-threaded so that runs repeat exactly.
struct Decoder::Av {
  const AvLib& lib = avlib();
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  bool flushed = false;  // drained to its end: it needs a flush before more input
  Av() {
    if (!lib.ok()) return;
    const AVCodec* codec = lib.find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return;
    ctx = lib.alloc_context3(codec);
    if (ctx == nullptr) return;
    ctx->thread_count = 1;
    if (lib.open2(ctx, codec, nullptr) < 0) lib.free_context(&ctx);
    pkt = lib.packet_alloc();
    frame = lib.frame_alloc();
  }
  ~Av() {
    if (!lib.ok()) return;
    lib.frame_free(&frame);
    lib.packet_free(&pkt);
    lib.free_context(&ctx);
  }
  bool ok() const { return ctx != nullptr && pkt != nullptr && frame != nullptr; }
};

Decoder::Decoder(soc::Vout& vout, std::function<void(const std::string&)> report)
    : vout_(vout), report_(std::move(report)) {}

Decoder::~Decoder() = default;

void Decoder::reset(std::uint32_t dsp_buf, std::uint32_t dsp_buf_size) {
  dsp_buf_ = dsp_buf;
  dsp_buf_size_ = dsp_buf_size;
  av_.reset();
  base_ = limit_ = rd_ = 0;
  buf_.clear();
  marks_.clear();
  state_ = kIdle;
  paused_ = started_ = false;
  steps_ = 0;
  speed_ = kNormalSpeed;
  held_ = clock_running_ = false;
  held_pts_ = dec_pts_ = clock_frac_ = 0;
  draining_ = gop_waiting_ = drain_next_ = false;
  cavld_.reset();
  key_times_.clear();
  orders_.clear();
  last_order_ = unit_order_ = CavldReader::SliceOrder{};
  sent_since_drain_ = false;
  direction_ = 0;
  floor_set_ = false;
  run_.clear();
  ready_.clear();
  held_own_ = false;
  fed_ = 0;
  pts_ = clock_ = decoded_ = 0;
  timed_ = false;
  err_status_ = err_total_ = 0;
  shown_ = Picture{};
  y_addr_ = uv_addr_ = pitch_ = 0;
  captures_ = main_size_ = thumb_size_ = 0;
  jbase_ = jlimit_ = 0;
  jpeg_frames_ = 0;
  jpeg_src_ = Picture{};
  alpha_start_ = alpha_step_ = alpha_ = fade_frames_ = fade_left_ = 0;
  freeze_ = 0;
  fade_from_ = fade_to_ = soc::Vout::Picture{};
  out_set_ = false;
  rescale_ = Rescale{};
  rs_y_ = rs_uv_ = rs_pitch_ = 0;
  bg_ = {0x10, 0x80, 0x80};
  multi_ = Multi{};
}

void Decoder::error(std::uint32_t status) {
  err_status_ = status;
  ++err_total_;
}

void Decoder::inject_error(std::uint32_t status) { error(status); }

bool Decoder::command(std::uint32_t code, const std::uint8_t* rec) {
  switch (code) {
    case 0x1004: {
      std::uint32_t b = get32(rec + 4), l = get32(rec + 8);
      if (l <= b || phys_span(b, l - b + 1) == nullptr) {
        report_("h264 decode setup without a usable bits fifo");
        base_ = limit_ = 0;
        return true;
      }
      base_ = b;
      limit_ = l;
      rd_ = l;  // nothing read
      buf_.clear();
      marks_.clear();
      return true;
    }
    case 0x1005:
      // The reset variant carries no ring.
      jbase_ = get32(rec + 4);
      jlimit_ = get32(rec + 8);
      if (jlimit_ < jbase_ || phys_span(jbase_, jlimit_ - jbase_ + 1) == nullptr) jbase_ = jlimit_ = 0;
      alpha_start_ = std::min<std::uint32_t>(get32(rec + 12), 255u);
      alpha_step_ = get32(rec + 16);
      fade_frames_ = get32(rec + 20);
      bg_ = {rec[24], rec[25], rec[26]};
      return true;
    case 0x5003: jpeg_decode(get32(rec + 4), get32(rec + 8), rec[12], rec[24] != 0); return true;
    case 0x5012: jpeg_freeze(rec[4]); return true;
    case 0x5005:
      rescale_ = {get16(rec + 4), get16(rec + 6), get16(rec + 8), get16(rec + 10),
                  get16(rec + 12), get16(rec + 14), get32(rec + 16), get32(rec + 20)};
      return true;
    case 0x5015: multi_setup(rec); return true;
    case 0x5010: multi_decode(rec); return true;
    case 0x5002: start(rec); return true;
    case 0x5006: announce(get32(rec + 4), get32(rec + 8), get32(rec + 12)); return true;
    case 0x5007:
      speed_ = get16(rec + 4);
      direction_ = rec[7] != 0 ? 1 : 0;
      return true;
    case 0x5008:
      if (rec[4] == 0) paused_ = true;
      else if (rec[4] == 1) paused_ = false;
      else if (rec[4] == 2) ++steps_;
      return true;
    case 0x5009: stop(rec[4]); return true;
    case 0x5011:
      capture(get32(rec + 4), get32(rec + 8), get32(rec + 0x18), get32(rec + 0x1c), get32(rec + 0x0c),
              get16(rec + 0x10), get16(rec + 0x12), get16(rec + 0x24), get16(rec + 0x26));
      return true;
    case 0x5014:
      capture(get32(rec + 4), get32(rec + 8), get32(rec + 0x0c), get32(rec + 0x10), get32(rec + 0x20), shown_.w, shown_.h,
              get16(rec + 0x14), get16(rec + 0x16));
      return true;
    default: return false;
  }
}

void Decoder::start(const std::uint8_t* rec) {
  alpha_ = 0;  // a still's fade ends where a movie starts
  if (base_ == 0) {
    report_("h264 decode without a set-up");
    return;
  }
  if (state_ == kIdle || !av_) {
    av_ = std::make_unique<Av>();
    if (!av_->ok()) {
      report_(avlib().ok() ? "h264 decoder unavailable" : "h264 decoder unavailable: " + avlib().error);
      av_.reset();
      return;
    }
    decoded_ = 0;
    timed_ = false;
    err_status_ = err_total_ = 0;
    key_times_.clear();
    orders_.clear();
    last_order_ = unit_order_ = CavldReader::SliceOrder{};
    sent_since_drain_ = false;
    run_.clear();
    ready_.clear();
    fed_ = 0;
    draining_ = gop_waiting_ = drain_next_ = false;
    held_ = held_own_ = false;
  } else if (state_ == kH264DecIdle) {
    drop_run();
  }
  clock_running_ = false;
  clock_frac_ = 0;
  // Pictures before the first to display (after it, backward) are decoded
  // for their references only.
  first_display_ = get32(rec + 0x14) & 0x7fffffffu;
  skip_early_ = direction_ == 0 && first_display_ != 0;
  floor_set_ = direction_ == 1 && first_display_ != 0;
  floor_ = first_display_ + 1;
  state_ = kH264Dec;
  paused_ = false;
  steps_ = 0;
  started_ = true;
  if (get32(rec + 12) != 0) announce(get32(rec + 4), get32(rec + 8), get32(rec + 12));
}

void Decoder::stop(std::uint8_t flag) {
  if (state_ == kIdle) return;
  if (flag != 0) {
    // The last picture stays; the decoder waits for a new start. A run fed
    // to its end keeps its final picture: the stop of an end that came a
    // picture early (the player's end window) still shows it.
    if (state_ == kH264Dec && !paused_ && clock_running_ && buf_.empty() && decode_next()) show_held();
    state_ = kH264DecIdle;
    return;
  }
  // Idle: the picture count starts anew, as the firmware's does.
  state_ = kIdle;
  decoded_ = 0;
  timed_ = false;
  av_.reset();
  held_ = clock_running_ = false;
  // What was announced is given up: the reader is at the last byte.
  if (!buf_.empty()) consume(buf_.size());
  paused_ = false;
}

void Decoder::announce(std::uint32_t start, std::uint32_t end, std::uint32_t pics) {
  if (base_ == 0 || start < base_ || start > limit_ || end < base_ || end > limit_ || pics == 0) {
    char text[128];
    std::snprintf(text, sizeof text, "bits fifo update 0x%08x-0x%08x (%u pictures) outside the ring 0x%08x-0x%08x",
                  start, end, pics, base_, limit_);
    report_(text);
    return;
  }
  std::uint32_t n1 = end >= start ? end - start + 1 : limit_ - start + 1;
  std::uint32_t n2 = end >= start ? 0 : end - base_ + 1;
  marks_.emplace_back(buf_.size(), start);
  const std::uint8_t* a = phys_span(start, n1);
  buf_.insert(buf_.end(), a, a + n1);
  if (n2 != 0) {
    const std::uint8_t* b = phys_span(base_, n2);
    buf_.insert(buf_.end(), b, b + n2);
  }
}

// The first n bytes are read: the read position moves to the last of them.
void Decoder::consume(std::size_t n) {
  if (n == 0) return;
  std::uint64_t len = std::uint64_t{limit_} - base_ + 1;
  std::vector<std::pair<std::size_t, std::uint32_t>> kept;
  for (std::size_t i = 0; i < marks_.size(); ++i) {
    std::size_t off = marks_[i].first;
    std::size_t next = i + 1 < marks_.size() ? marks_[i + 1].first : buf_.size();
    auto at = [&](std::size_t k) {
      return static_cast<std::uint32_t>(base_ + (std::uint64_t{marks_[i].second} - base_ + (k - off)) % len);
    };
    if (off <= n - 1 && n - 1 < next) rd_ = at(n - 1);
    if (next > n) kept.emplace_back(off > n ? off - n : 0, off >= n ? marks_[i].second : at(n));
  }
  marks_ = std::move(kept);
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

// The next access unit from the announced bytes: GOP headers and ends of
// sequence on the way are taken in; an announced range always ends with a
// whole picture.
bool Decoder::take_unit(std::vector<std::uint8_t>* au, bool* key) {
  if (drain_next_) {
    drain_next_ = false;
    draining_ = true;
    return false;
  }
  while (!buf_.empty() && !draining_) {
    StartCode s = find_start(buf_, 0);
    if (s.at == std::string::npos || s.nal >= buf_.size()) {
      if (std::any_of(buf_.begin(), buf_.end(), [](std::uint8_t b) { return b != 0; })) error(kErrNoHeader);
      consume(buf_.size());
      return false;
    }
    if (std::any_of(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(s.at),
                    [](std::uint8_t b) { return b != 0; }))
      error(kErrNoHeader);
    if (s.at != 0) {
      consume(s.at);
      continue;
    }
    int type = buf_[s.nal] & 0x1f;
    StartCode next = find_start(buf_, s.nal);
    std::size_t nal_end = next.at == std::string::npos ? buf_.size() : next.at;
    // The header's bit string carries no emulation prevention: it is taken
    // by its size, not up to the next start code.
    if (type == 26 && take_gop(buf_.data(), buf_.size())) {
      consume(kGopHeaderSize);
      continue;
    }
    if (type == 10 || type == 11) {
      consume(nal_end);
      draining_ = true;
      return false;
    }
    if (type == 7 || type == 8 || type == 1 || type == 5) {
      // The software CAVLC path's picture: rebuilt as the standard slice.
      std::size_t range_end = buf_.size();
      for (const auto& m : marks_)
        if (m.first > 0) {
          range_end = m.first;
          break;
        }
      CavldReader::Result r = cavld_.read(buf_.data(), buf_.size(), range_end);
      if (r.kind == CavldReader::Kind::Damaged) {
        report_("cavld picture refused: " + r.why);
        error(kErrMacroblock);
        consume(r.used);
        continue;
      }
      if (r.kind == CavldReader::Kind::Picture) {
        for (std::size_t at : r.gop_at) take_gop(buf_.data() + at, buf_.size() - at);
        *au = std::move(r.au);
        unit_order_ = CavldReader::SliceOrder{};
        *key = gop_waiting_;
        gop_waiting_ = false;
        consume(r.used);
        drain_next_ = r.end_of_sequence;
        return true;
      }
    }
    // Gather NAL units up to the next picture's first.
    bool vcl = false;
    std::size_t end = buf_.size();
    for (StartCode c = s; c.at != std::string::npos;) {
      int t = buf_[c.nal] & 0x1f;
      bool slice = t == 1 || t == 5;
      bool first_mb0 = slice && c.nal + 1 < buf_.size() && (buf_[c.nal + 1] & 0x80) != 0;
      if (vcl && (t == 9 || t == 26 || t == 10 || t == 11 || t == 7 || t == 8 || t == 6 || (slice && first_mb0))) {
        end = c.at;
        break;
      }
      vcl = vcl || slice;
      c = find_start(buf_, c.nal);
      if (c.nal >= buf_.size()) break;
    }
    // Like the DSP, the model cannot read CAVLC slice data: such a slice
    // needs its data unit, and without it the picture is not decoded.
    bool cavlc = false, first_slice = true;
    CavldReader::SliceOrder order;
    for (StartCode c = s; c.at != std::string::npos && c.nal < end;) {
      const StartCode nx = find_start(buf_, c.nal);
      const std::size_t e = std::min(end, nx.at == std::string::npos ? buf_.size() : nx.at);
      const int t = buf_[c.nal] & 0x1f;
      if (t == 7 || t == 8) {
        cavld_.take_set(unescape_nal(buf_.data() + c.nal, e - c.nal));
      } else if ((t == 1 || t == 5) && first_slice) {
        first_slice = false;
        const std::vector<std::uint8_t> head = unescape_nal(buf_.data() + c.nal, std::min<std::size_t>(e - c.nal, 32));
        cavlc = cavld_.cavlc_slice(head);
        if (!cavld_.slice_order(head, &order)) order = CavldReader::SliceOrder{};
      }
      c = nx;
    }
    if (cavlc) {
      report_("a CAVLC slice without its data unit: not decoded");
      error(kErrMacroblock);
      gop_waiting_ = false;
      // Its announced range goes with it: the data of a CAVLC picture is
      // not read for start codes.
      std::size_t range_end = buf_.size();
      for (const auto& m : marks_)
        if (m.first > 0) {
          range_end = m.first;
          break;
        }
      consume(std::max(end, range_end));
      continue;
    }
    // A scan feeds only some pictures: an intra picture further on than
    // the stream's order count can tell is not ordered among the pictures
    // held; they are shown first.
    if (order.intra && sent_since_drain_ && order_jump(unit_order_, order)) {
      draining_ = true;
      return false;
    }
    au->assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end));
    unit_order_ = order;
    *key = gop_waiting_;
    gop_waiting_ = false;
    consume(end);
    return true;
  }
  return false;
}

bool Decoder::take_gop(const std::uint8_t* p, std::size_t n) {
  if (!parse_gop_header(p, n, &gop_)) return false;
  gop_waiting_ = true;
  if (gop_.rate != 0 && gop_.scale != 0) duration_ = std::uint64_t{gop_.scale} * 90000 / gop_.rate;
  return true;
}

// One picture out of the decoder in display order, feeding it as it asks.
bool Decoder::next_picture() {
  if (!decode_next()) return false;
  show_held();
  return true;
}

// The next picture in display order into the held frame, feeding the
// decoder as it asks; false when starved.
bool Decoder::decode_next() {
  if (!av_) return false;
  if (held_) return true;
  for (;;) {
    if (direction_ == 1 && !ready_.empty()) {
      held_pic_ = std::move(ready_.back().first);
      held_pts_ = ready_.back().second;
      ready_.pop_back();
      held_ = held_own_ = true;
      return true;
    }
    int r = av_->lib.receive_frame(av_->ctx, av_->frame);
    if (r == 0) {
      AVFrame* f = av_->frame;
      if ((f->flags & AV_FRAME_FLAG_CORRUPT) != 0 || f->decode_error_flags != 0) error(kErrMacroblock);
      std::int64_t d = f->pts;
      CavldReader::SliceOrder order;
      auto o = std::find_if(orders_.begin(), orders_.end(), [d](const auto& e) { return e.first == d; });
      if (o != orders_.end()) {
        order = o->second;
        orders_.erase(o);
      }
      // Units libavcodec never gave back are forgotten once far behind.
      std::erase_if(orders_, [d](const auto& e) { return e.first + 64 < d; });
      auto k = std::find_if(key_times_.begin(), key_times_.end(), [d](const auto& e) { return e.first == d; });
      if (k != key_times_.end()) {
        dec_pts_ = k->second;
        key_times_.erase(k);
      } else if (timed_) {
        const std::uint64_t n = speed_ > kNormalSpeed ? frames_between(last_order_, order) : 1;
        dec_pts_ = static_cast<std::uint32_t>((dec_pts_ + duration_ * n) & 0x7fffffffu);
      }
      last_order_ = order;
      timed_ = true;
      if (skip_early_) {
        const std::uint32_t early = (first_display_ - dec_pts_) & 0x7fffffffu;
        if (early > duration_ / 2 && early < 0x40000000u) {
          av_->lib.frame_unref(f);
          continue;
        }
        skip_early_ = false;
      }
      if (direction_ == 1) {
        // Backward: a run's pictures wait for its end and go out last first.
        Picture p;
        if (to_picture(f, &p)) run_.emplace_back(std::move(p), dec_pts_);
        av_->lib.frame_unref(f);
        continue;
      }
      held_pts_ = dec_pts_;
      held_ = true;
      return true;
    }
    if (r == AVERROR_EOF) {
      // Drained after an end of sequence: ready for a following stream.
      av_->lib.flush_buffers(av_->ctx);
      av_->flushed = false;
      draining_ = false;
      sent_since_drain_ = false;
      if (direction_ == 1) {
        // A run fed for the pictures before its last one shows only those:
        // backward, times only fall.
        if (floor_set_)
          std::erase_if(run_, [this](const auto& e) { return ((e.second - floor_) & 0x7fffffffu) < 0x40000000u; });
        ready_ = std::move(run_);
        run_.clear();
      }
      continue;
    }
    std::vector<std::uint8_t> au;
    bool key = false;
    if (take_unit(&au, &key)) {
      if (key) key_times_.emplace_back(fed_, gop_.time & 0x7fffffffu);
      orders_.emplace_back(fed_, unit_order_);
      sent_since_drain_ = true;
      av_->pkt->data = au.data();
      av_->pkt->size = static_cast<int>(au.size());
      av_->pkt->pts = fed_++;
      if (av_->lib.send_packet(av_->ctx, av_->pkt) < 0) error(kErrMacroblock);
      av_->pkt->data = nullptr;
      av_->pkt->size = 0;
      continue;
    }
    if (draining_ && !av_->flushed) {
      av_->flushed = true;
      av_->lib.send_packet(av_->ctx, nullptr);
      continue;
    }
    return false;  // starved: the picture shown stays
  }
}

void Decoder::show_held() {
  held_ = false;
  pts_ = held_pts_;
  clock_ = pts_;
  if (held_own_) {
    held_own_ = false;
    floor_ = pts_;
    floor_set_ = true;
    shown_ = std::move(held_pic_);
    present();
    if (picture_hook_) picture_hook_(shown_, pts_, frames_);
  } else {
    show(av_->frame);
    av_->lib.frame_unref(av_->frame);
  }
  ++decoded_;
}

// A start after a stop that kept the last picture begins a new run: the
// bytes announced before it and the pictures the decoder holds are dropped.
void Decoder::drop_run() {
  if (!buf_.empty()) consume(buf_.size());
  if (held_ && !held_own_ && av_) av_->lib.frame_unref(av_->frame);
  held_ = false;
  if (av_) {
    av_->lib.flush_buffers(av_->ctx);
    av_->flushed = false;
  }
  key_times_.clear();
  orders_.clear();
  last_order_ = unit_order_ = CavldReader::SliceOrder{};
  sent_since_drain_ = false;
  run_.clear();
  ready_.clear();
  held_own_ = false;
  draining_ = gop_waiting_ = drain_next_ = false;
}

bool Decoder::to_picture(const void* avframe, Picture* out) {
  const auto* f = static_cast<const AVFrame*>(avframe);
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
    error(kErrMacroblock);
    return false;
  }
  // Every sample is written below: the planes are sized, not filled.
  out->w = f->width;
  out->h = f->height;
  out->y.resize(static_cast<std::size_t>(f->width) * static_cast<std::size_t>(f->height));
  out->u.resize(static_cast<std::size_t>((f->width + 1) / 2) * static_cast<std::size_t>((f->height + 1) / 2));
  out->v.resize(out->u.size());
  const auto W = static_cast<std::size_t>(out->w), H = static_cast<std::size_t>(out->h);
  const auto CW = static_cast<std::size_t>((out->w + 1) / 2), CH = static_cast<std::size_t>((out->h + 1) / 2);
  for (std::size_t r = 0; r < H; ++r) std::memcpy(&out->y[r * W], f->data[0] + r * f->linesize[0], W);
  for (std::size_t r = 0; r < CH; ++r) {
    std::memcpy(&out->u[r * CW], f->data[1] + r * f->linesize[1], CW);
    std::memcpy(&out->v[r * CW], f->data[2] + r * f->linesize[2], CW);
  }
  return true;
}

void Decoder::show(const void* avframe) {
  if (!to_picture(avframe, &shown_)) return;
  present();
  if (picture_hook_) picture_hook_(shown_, pts_, frames_);
}

namespace {

// n bytes of a and of b side by side: a[0] b[0] a[1] b[1] ... Every shown
// picture passes here twice, so whole vectors at a time.
void interleave(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint8_t* out) {
  using V16 = std::uint8_t __attribute__((vector_size(16)));
  constexpr V16 kLow = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
  constexpr V16 kHigh = kLow + 8;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    V16 x, y;
    std::memcpy(&x, a + i, 16);
    std::memcpy(&y, b + i, 16);
    const V16 lo = __builtin_shuffle(x, y, kLow), hi = __builtin_shuffle(x, y, kHigh);
    std::memcpy(out + 2 * i, &lo, 16);
    std::memcpy(out + 2 * i + 16, &hi, 16);
  }
  for (; i < n; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

// A still turned by a rotation code; the chroma planes (half size) turn
// with the luma.
Picture rotated(const Picture& s, std::uint8_t code) {
  if (code == 0 || code > 4) return s;
  const bool swap = code == 1 || code == 2;
  Picture d;
  d.resize(swap ? s.h : s.w, swap ? s.w : s.h);
  auto turn = [&](const std::vector<std::uint8_t>& in, int w, int h, std::vector<std::uint8_t>& out) {
    const int dw = swap ? h : w;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        int dr = r, dc = c;
        switch (code) {
          case 1: dr = c, dc = h - 1 - r; break;
          case 2: dr = w - 1 - c, dc = r; break;
          case 3: dr = h - 1 - r, dc = w - 1 - c; break;
          default: dc = w - 1 - c; break;
        }
        out[static_cast<std::size_t>(dr) * static_cast<std::size_t>(dw) + static_cast<std::size_t>(dc)] =
            in[static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c)];
      }
  };
  turn(s.y, s.w, s.h, d.y);
  turn(s.u, (s.w + 1) / 2, (s.h + 1) / 2, d.u);
  turn(s.v, (s.w + 1) / 2, (s.h + 1) / 2, d.v);
  return d;
}

// Nearest-sample copy of an output picture onto another's size.
soc::Vout::Picture resized(const soc::Vout::Picture& s, int w, int h) {
  if (s.width == w && s.height == h) return s;
  soc::Vout::Picture d;
  d.width = w;
  d.height = h;
  const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  d.y.resize(n);
  d.cb.resize(n);
  d.cr.resize(n);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const auto from = static_cast<std::size_t>(r * s.height / h) * static_cast<std::size_t>(s.width) +
                        static_cast<std::size_t>(c * s.width / w);
      const auto to = static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c);
      d.y[to] = s.y[from];
      d.cb[to] = s.cb[from];
      d.cr[to] = s.cr[from];
    }
  return d;
}

// Area-averaged scaling of one plane, each source sample weighted by the
// share of it a destination sample covers: small pictures from large ones
// keep their detail without the aliasing of nearest samples.
struct Span {
  int first = 0, last = 0;         // source samples touched
  double w_first = 0, w_last = 0;  // their weights (the ones between weigh 1)
};
Span span_of(int i, int src, int dst) {
  const double a = static_cast<double>(i) * src / dst, b = static_cast<double>(i + 1) * src / dst;
  Span s;
  s.first = static_cast<int>(a);
  s.last = std::min(src - 1, std::max(s.first, static_cast<int>(std::ceil(b)) - 1));
  s.w_first = std::min(b, s.first + 1.0) - a;
  s.w_last = s.last == s.first ? s.w_first : b - s.last;
  return s;
}
double weight(const Span& s, int k) { return k == s.first ? s.w_first : k == s.last ? s.w_last : 1.0; }
void area_plane(const std::vector<std::uint8_t>& in, int sw, int sh, std::vector<std::uint8_t>& out, int dw, int dh) {
  std::vector<Span> cols(static_cast<std::size_t>(dw));
  for (int c = 0; c < dw; ++c) cols[static_cast<std::size_t>(c)] = span_of(c, sw, dw);
  for (int r = 0; r < dh; ++r) {
    const Span rs = span_of(r, sh, dh);
    for (int c = 0; c < dw; ++c) {
      const Span& cs = cols[static_cast<std::size_t>(c)];
      double sum = 0, total = 0;
      for (int y = rs.first; y <= rs.last; ++y) {
        const double wy = weight(rs, y);
        for (int x = cs.first; x <= cs.last; ++x) {
          const double wxy = wy * weight(cs, x);
          sum += wxy * in[static_cast<std::size_t>(y) * static_cast<std::size_t>(sw) + static_cast<std::size_t>(x)];
          total += wxy;
        }
      }
      out[static_cast<std::size_t>(r) * static_cast<std::size_t>(dw) + static_cast<std::size_t>(c)] =
          static_cast<std::uint8_t>(std::clamp(total > 0 ? sum / total + 0.5 : 0.0, 0.0, 255.0));
    }
  }
}
void area_scale(const Picture& s, Picture& d) {
  area_plane(s.y, s.w, s.h, d.y, d.w, d.h);
  area_plane(s.u, (s.w + 1) / 2, (s.h + 1) / 2, d.u, (d.w + 1) / 2, (d.h + 1) / 2);
  area_plane(s.v, (s.w + 1) / 2, (s.h + 1) / 2, d.v, (d.w + 1) / 2, (d.h + 1) / 2);
}

}  // namespace

// A JPEG still between two ring addresses (wrapping at the 0x1005 ring's
// end), shown until the next picture; an already decoded still is turned
// again without reading the ring.
void Decoder::jpeg_decode(std::uint32_t start, std::uint32_t end, std::uint8_t rotation, bool already) {
  if (!already || jpeg_src_.w == 0) {
    std::vector<std::uint8_t> file;
    const std::uint8_t* a = nullptr;
    if (end >= start) {
      a = phys_span(start, end - start + 1);
      if (a != nullptr) file.assign(a, a + (end - start + 1));
    } else if (jbase_ != 0 && start >= jbase_ && start <= jlimit_ && end >= jbase_) {
      a = phys_span(start, jlimit_ - start + 1);
      const std::uint8_t* b = phys_span(jbase_, end - jbase_ + 1);
      if (a != nullptr && b != nullptr) {
        file.assign(a, a + (jlimit_ - start + 1));
        file.insert(file.end(), b, b + (end - jbase_ + 1));
      }
    }
    if (file.empty()) {
      char text[96];
      std::snprintf(text, sizeof text, "jpeg decode 0x%08x-0x%08x outside DRAM or its ring", start, end);
      report_(text);
      return;
    }
    Picture still;
    if (!jpeg_to_picture(file, &still)) {
      error(kErrNoHeader);
      return;
    }
    jpeg_src_ = std::move(still);
  }
  // The picture on the output before this one fades into it.
  fade_from_ = alpha_start_ != 0 && out_set_ && vout_.picture().width != 0 ? vout_.picture() : soc::Vout::Picture{};
  alpha_ = fade_from_.width != 0 ? alpha_start_ : 0;
  fade_left_ = alpha_ != 0 ? fade_frames_ : 0;
  rotation_ = rotation;
  shown_ = rotated(jpeg_src_, rotation);
  state_ = kJpegStill;
  present();
  ++jpeg_frames_;
  ++decoded_;
}

void Decoder::jpeg_freeze(std::uint8_t mode) {
  freeze_ = mode;
  if (mode == 0 && fade_to_.width != 0) {
    to_output(fade_to_);
  } else if (mode == 3 && rs_y_ != 0) {
    still_output();
  } else if (mode == 3 && y_addr_ != 0 && shown_.w != 0) {
    // What lies in DSP memory now, written over by whoever had it.
    const auto W = static_cast<std::size_t>(shown_.w), H = static_cast<std::size_t>(shown_.h);
    const std::uint8_t* y = phys_span(y_addr_, pitch_ * H);
    const std::uint8_t* uv = phys_span(uv_addr_, pitch_ * H);
    if (y == nullptr || uv == nullptr) return;
    soc::Vout::Picture p;
    p.width = shown_.w;
    p.height = shown_.h;
    p.y.resize(W * H);
    p.cb.resize(W * H);
    p.cr.resize(W * H);
    for (std::size_t r = 0; r < H; ++r)
      for (std::size_t c = 0; c < W; ++c) {
        p.y[r * W + c] = y[r * pitch_ + c];
        p.cb[r * W + c] = uv[r * pitch_ + c / 2 * 2];
        p.cr[r * W + c] = uv[r * pitch_ + c / 2 * 2 + 1];
      }
    fade_to_ = p;
    to_output(std::move(p));
  }
}

// Frozen, the output keeps its picture; fading, the blend of each frame.
void Decoder::to_output(soc::Vout::Picture p) {
  if (freeze_ == 1) return;
  if (alpha_ != 0 && fade_from_.width != 0) {
    const soc::Vout::Picture from = resized(fade_from_, p.width, p.height);
    const std::uint32_t a = alpha_, b = 255u - alpha_;
    auto mix = [&](std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& old) {
      for (std::size_t i = 0; i < to.size(); ++i) to[i] = static_cast<std::uint8_t>((old[i] * a + to[i] * b + 127u) / 255u);
    };
    mix(p.y, from.y);
    mix(p.cb, from.cb);
    mix(p.cr, from.cr);
  }
  vout_.swap_picture(p);
  out_set_ = true;
  spare_ = std::move(p);
}

// One output frame of a running cross-fade: the alpha falls by its step.
void Decoder::fade_step() {
  if (alpha_ == 0 || freeze_ == 1) return;
  // The fade ends with its frames even when the steps leave some alpha.
  alpha_ = alpha_ > alpha_step_ && alpha_step_ != 0 && fade_left_ > 1 ? alpha_ - alpha_step_ : 0;
  if (fade_left_ > 0) --fade_left_;
  to_output(fade_to_);
}

namespace {

// A 4:2:0 chroma plane at full size: each sample twice across and down.
void widen_chroma(const std::vector<std::uint8_t>& in, std::size_t W, std::size_t H, std::size_t CW,
                  std::vector<std::uint8_t>* out) {
  out->resize(W * H);
  for (std::size_t r = 0; r < H; ++r) {
    std::uint8_t* d = out->data() + r * W;
    if (r % 2 == 1) {
      std::memcpy(d, d - W, W);
      continue;
    }
    const std::uint8_t* c = in.data() + r / 2 * CW;
    interleave(c, c, W / 2, d);
    if (W % 2 == 1) d[W - 1] = c[W / 2];
  }
}

}  // namespace

void Decoder::present() {
  const Picture& s = shown_;
  const auto W = static_cast<std::size_t>(s.w), H = static_cast<std::size_t>(s.h);
  const auto CW = static_cast<std::size_t>((s.w + 1) / 2);
  // Into the DSP's buffer as 4:2:2: the luma, then Cb Cr pairs per line.
  std::uint32_t pitch = (static_cast<std::uint32_t>(s.w) + 31u) & ~31u;
  pitch_ = pitch;
  rs_y_ = rs_uv_ = 0;
  std::uint32_t need = 2 * pitch * static_cast<std::uint32_t>(s.h);
  std::uint8_t* out = need <= dsp_buf_size_ ? phys_span(dsp_buf_, need) : nullptr;
  if (out == nullptr) {
    y_addr_ = uv_addr_ = 0;
  } else {
    y_addr_ = dsp_buf_;
    uv_addr_ = dsp_buf_ + pitch * static_cast<std::uint32_t>(s.h);
    std::uint8_t* uv = out + pitch * static_cast<std::uint32_t>(s.h);
    for (std::size_t r = 0; r < H; ++r) {
      std::memcpy(out + r * pitch, &s.y[r * W], W);
      std::uint8_t* d = uv + r * pitch;
      interleave(&s.u[r / 2 * CW], &s.v[r / 2 * CW], CW, d);
    }
    if (state_ == kJpegStill && rescale_.w != 0 && rescale_.h != 0) rescale_into(dsp_buf_ + need);
  }
  if (state_ == kJpegStill && rs_y_ != 0) {
    still_output();
    return;
  }
  // To the video output, chroma at full size.
  // The buffers of the picture the output showed last are filled again.
  soc::Vout::Picture p = std::move(spare_);
  p.width = s.w;
  p.height = s.h;
  p.y.assign(s.y.begin(), s.y.end());
  widen_chroma(s.u, W, H, CW, &p.cb);
  widen_chroma(s.v, W, H, CW, &p.cr);
  if (state_ == kJpegStill) fade_to_ = p;
  to_output(std::move(p));
}

// The rescale picture of 0x5005: the window's size, sampled from the still
// around the input centre at the zoom factors (16.16), 4:2:2 at addr.
void Decoder::rescale_into(std::uint32_t addr) {
  const Rescale& k = rescale_;
  const std::uint32_t pitch = (static_cast<std::uint32_t>(k.w) + 31u) & ~31u;
  const std::uint64_t need = 2ull * pitch * static_cast<std::uint32_t>(k.h);
  std::uint8_t* y = addr + need <= dsp_buf_ + std::uint64_t{dsp_buf_size_} ? phys_span(addr, need) : nullptr;
  if (y == nullptr || k.zx == 0 || k.zy == 0 || jpeg_src_.w == 0) {
    report_("rescale picture without room or zoom");
    return;
  }
  // Centre and zoom are the decoded picture's; the window is cut from it in
  // its own orientation and then turned as the still is.
  const bool q = rotation_ == 1 || rotation_ == 2;
  const Picture& s = jpeg_src_;
  Picture cut;
  cut.resize(q ? k.h : k.w, q ? k.w : k.h);
  auto src = [](int centre, int i, int half, std::uint32_t z, int limit) {
    const std::int64_t v = centre + (static_cast<std::int64_t>(i - half) * 65536) / static_cast<std::int64_t>(z);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, limit - 1));
  };
  const auto SW = static_cast<std::size_t>(s.w), SCW = static_cast<std::size_t>((s.w + 1) / 2);
  const auto CW = static_cast<std::size_t>(cut.w), CCW = static_cast<std::size_t>((cut.w + 1) / 2);
  for (int r = 0; r < cut.h; ++r) {
    const std::size_t sr = src(k.cy, r, cut.h / 2, k.zy, s.h);
    for (int c = 0; c < cut.w; ++c) {
      const std::size_t sc = src(k.cx, c, cut.w / 2, k.zx, s.w);
      cut.y[static_cast<std::size_t>(r) * CW + static_cast<std::size_t>(c)] = s.y[sr * SW + sc];
      if ((r & 1) == 0 && (c & 1) == 0) {
        const std::size_t to = static_cast<std::size_t>(r / 2) * CCW + static_cast<std::size_t>(c / 2);
        cut.u[to] = s.u[sr / 2 * SCW + sc / 2];
        cut.v[to] = s.v[sr / 2 * SCW + sc / 2];
      }
    }
  }
  const Picture out = rotated(cut, rotation_);
  const auto OW = static_cast<std::size_t>(out.w), OCW = static_cast<std::size_t>((out.w + 1) / 2);
  std::uint8_t* uv = y + std::size_t{pitch} * static_cast<std::size_t>(k.h);
  for (int r = 0; r < k.h && r < out.h; ++r)
    for (int c = 0; c < k.w && c < out.w; ++c) {
      const auto R = static_cast<std::size_t>(r), C = static_cast<std::size_t>(c);
      y[R * pitch + C] = out.y[R * OW + C];
      uv[R * pitch + C / 2 * 2] = out.u[R / 2 * OCW + C / 2];
      uv[R * pitch + C / 2 * 2 + 1] = out.v[R / 2 * OCW + C / 2];
    }
  rs_pitch_ = pitch;
  rs_y_ = addr;
  rs_uv_ = addr + pitch * static_cast<std::uint32_t>(k.h);
}

// The still on the output as it lies in DSP memory: the rescale picture at
// its offset over the background, on the output's size.
void Decoder::still_output() {
  const Rescale& k = rescale_;
  const std::uint8_t* y = phys_span(rs_y_, std::size_t{rs_pitch_} * k.h);
  const std::uint8_t* uv = phys_span(rs_uv_, std::size_t{rs_pitch_} * k.h);
  if (y == nullptr || uv == nullptr) return;
  int ow = 0, oh = 0;
  const std::uint8_t* rec = vout_.dsp_record() ? phys_span(vout_.dsp_record(), 48) : nullptr;
  if (rec != nullptr) ow = get16(rec + 4), oh = get16(rec + 6);
  if (ow <= 0 || oh <= 0) ow = k.w + 2 * k.x, oh = k.h + 2 * k.y;
  soc::Vout::Picture p;
  p.width = ow;
  p.height = oh;
  const auto n = static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh);
  p.y.assign(n, bg_[0]);
  p.cb.assign(n, bg_[1]);
  p.cr.assign(n, bg_[2]);
  for (int r = 0; r < k.h && k.y + r < oh; ++r)
    for (int c = 0; c < k.w && k.x + c < ow; ++c) {
      const std::size_t to = static_cast<std::size_t>(k.y + r) * static_cast<std::size_t>(ow) + static_cast<std::size_t>(k.x + c);
      const std::size_t at = static_cast<std::size_t>(r) * rs_pitch_;
      p.y[to] = y[at + static_cast<std::size_t>(c)];
      p.cb[to] = uv[at + static_cast<std::size_t>(c / 2 * 2)];
      p.cr[to] = uv[at + static_cast<std::size_t>(c / 2 * 2 + 1)];
    }
  fade_to_ = p;
  to_output(std::move(p));
}

void Decoder::multi_setup(const std::uint8_t* rec) {
  multi_.save = rec[4] != 0;
  multi_.total = std::min<int>(rec[5], static_cast<int>(multi_.slots.size()));
  multi_.w = get16(rec + 6);
  multi_.h = get16(rec + 8);
  for (Picture& p : multi_.slots) p = Picture{};
}

// One H.264 picture (parameter sets and slices, or the software path's
// stream of them) through a decoder of its own.
bool Decoder::h264_picture(const std::uint8_t* p, std::size_t n, Picture* out) {
  std::vector<std::uint8_t> au(p, p + n);
  CavldReader reader;
  const CavldReader::Result r = reader.read(au.data(), au.size(), au.size());
  if (r.kind == CavldReader::Kind::Damaged) {
    report_("cavld scene refused: " + r.why);
    return false;
  }
  if (r.kind == CavldReader::Kind::Picture) au = r.au;
  Av av;
  if (!av.ok()) {
    report_(avlib().ok() ? "h264 decoder unavailable" : "h264 decoder unavailable: " + avlib().error);
    return false;
  }
  av.pkt->data = au.data();
  av.pkt->size = static_cast<int>(au.size());
  const int sent = av.lib.send_packet(av.ctx, av.pkt);
  av.pkt->data = nullptr;
  av.pkt->size = 0;
  if (sent < 0) return false;
  av.lib.send_packet(av.ctx, nullptr);
  if (av.lib.receive_frame(av.ctx, av.frame) != 0) return false;
  const bool whole = (av.frame->flags & AV_FRAME_FLAG_CORRUPT) == 0 && av.frame->decode_error_flags == 0;
  const bool ok = whole && to_picture(av.frame, out);
  av.lib.frame_unref(av.frame);
  return ok;
}

bool Decoder::scene_picture(std::uint8_t type, std::uint32_t base, std::uint32_t size, std::uint8_t slot,
                            Picture* out) {
  if (type == 3) {
    if (slot >= multi_.slots.size() || multi_.slots[slot].w == 0) return false;
    *out = multi_.slots[slot];
    return true;
  }
  const std::uint8_t* a = size != 0 ? phys_span(base, size) : nullptr;
  if (a == nullptr) {
    char text[96];
    std::snprintf(text, sizeof text, "scene 0x%08x (%u bytes) outside DRAM", base, size);
    report_(text);
    return false;
  }
  if (type == 0) return jpeg_to_picture(std::vector<std::uint8_t>(a, a + size), out);
  if (type == 1) return h264_picture(a, size, out);
  return false;
}

// The scenes of one 0x5010 onto the page; a scene that does not decode is
// an error and leaves its rectangle as it was.
void Decoder::multi_decode(const std::uint8_t* rec) {
  const std::uint32_t head = get32(rec + 4);
  const int start = static_cast<int>((head >> 8) & 0xffu), count = static_cast<int>((head >> 16) & 0xffu);
  const bool end = ((head >> 24) & 0xfu) != 0;
  int ow = 0, oh = 0;
  const std::uint8_t* vrec = vout_.dsp_record() ? phys_span(vout_.dsp_record(), 48) : nullptr;
  if (vrec != nullptr) ow = get16(vrec + 4), oh = get16(vrec + 6);
  if (ow <= 0 || oh <= 0) ow = 720, oh = 480;
  soc::Vout::Picture& page = multi_.page;
  if (start == 0 || page.width != ow || page.height != oh) {
    const auto n = static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh);
    page.width = ow;
    page.height = oh;
    page.y.assign(n, bg_[0]);
    page.cb.assign(n, bg_[1]);
    page.cr.assign(n, bg_[2]);
  }
  for (int i = 0; i < std::min(count, 6); ++i) {
    const std::uint8_t* e = rec + 8 + 20 * i;
    const int x = static_cast<std::int16_t>(get16(e)), y = static_cast<std::int16_t>(get16(e + 2));
    const int w = get16(e + 4), h = get16(e + 6);
    const std::uint32_t word = get32(e + 12);
    const auto type = static_cast<std::uint8_t>((word >> 24) & 0xfu), rot = static_cast<std::uint8_t>(word >> 28);
    const auto slot = static_cast<std::uint8_t>(e[16] & 0xfu);
    const bool decode_only = (e[16] >> 4) != 0;
    Picture src;
    if (!scene_picture(type, get32(e + 8), word & 0xffffffu, slot, &src) || src.w < 2 || src.h < 2) {
      error(kErrNoHeader);
      continue;
    }
    const Picture turned = rotated(src, rot);
    if (multi_.save && type != 3 && slot < multi_.total && multi_.w > 1 && multi_.h > 1) {
      Picture& keep = multi_.slots[slot];
      keep.resize(multi_.w & ~1, multi_.h & ~1);
      area_scale(turned, keep);
    }
    if (decode_only || w < 2 || h < 2 || w > kMaxSide || h > kMaxSide) continue;
    Picture cell;
    cell.resize(w & ~1, h & ~1);
    area_scale(turned, cell);
    const auto CW = static_cast<std::size_t>((cell.w + 1) / 2);
    for (int r = 0; r < cell.h; ++r) {
      if (y + r < 0 || y + r >= oh) continue;
      for (int c = 0; c < cell.w; ++c) {
        if (x + c < 0 || x + c >= ow) continue;
        const auto to = static_cast<std::size_t>(y + r) * static_cast<std::size_t>(ow) + static_cast<std::size_t>(x + c);
        const auto from = static_cast<std::size_t>(r) * static_cast<std::size_t>(cell.w) + static_cast<std::size_t>(c);
        const auto cf = static_cast<std::size_t>(r / 2) * CW + static_cast<std::size_t>(c / 2);
        page.y[to] = cell.y[from];
        page.cb[to] = cell.u[cf];
        page.cr[to] = cell.v[cf];
      }
    }
  }
  if (!end) return;
  // The page is the still the output shows: its count moves as a JPEG's.
  state_ = kJpegStill;
  rs_y_ = 0;
  alpha_ = 0;
  fade_from_ = soc::Vout::Picture{};
  fade_to_ = page;
  to_output(page);
  ++jpeg_frames_;
  ++decoded_;
}

void Decoder::capture(std::uint32_t main_base, std::uint32_t main_limit, std::uint32_t thumb_base,
                      std::uint32_t thumb_limit, std::uint32_t qaddr, int w, int h, int tw, int th) {
  const std::uint8_t* q = phys_span(qaddr, 128);
  if (shown_.w == 0 || q == nullptr || main_limit < main_base || thumb_limit < thumb_base || w <= 0 || h <= 0 ||
      tw <= 0 || th <= 0 || w > kMaxSide || h > kMaxSide || tw > kMaxSide || th > kMaxSide) {
    report_("capture without a picture, a matrix or room");
    return;
  }
  QuantMatrix matrix;
  std::memcpy(matrix.data(), q, matrix.size());
  auto coded = [&](int cw, int ch) {
    Picture p;
    p.resize(cw, ch);
    scale_picture(shown_, p);
    return jpeg_encode(p, matrix, false);
  };
  std::vector<std::uint8_t> main = coded(w, h);
  std::vector<std::uint8_t> thumb = coded(tw, th);
  std::uint8_t* m = phys_span(main_base, main_limit - main_base + 1);
  std::uint8_t* t = phys_span(thumb_base, thumb_limit - thumb_base + 1);
  if (main.empty() || thumb.empty() || m == nullptr || t == nullptr || main.size() > main_limit - main_base + 1 ||
      thumb.size() > thumb_limit - thumb_base + 1) {
    report_("captured picture larger than its buffer");
    return;
  }
  std::memcpy(m, main.data(), main.size());
  std::memcpy(t, thumb.data(), thumb.size());
  main_size_ = static_cast<std::uint32_t>(main.size());
  thumb_size_ = static_cast<std::uint32_t>(thumb.size());
  ++captures_;
}

// One output frame of the presentation clock: it starts at the first picture
// of a run and then moves speed / 0x100 times the output frame's real
// duration; a picture is shown when the clock reaches it, the latest of those
// reached. Starved, the clock waits with the picture shown.
void Decoder::run_clock() {
  if (!clock_running_) {
    if (next_picture()) clock_running_ = true;
    return;
  }
  if (!decode_next()) return;
  // The output frame in nanoseconds; 90 kHz ticks are ns x 9 / 100000.
  constexpr std::uint64_t kPerTick = 100000u * kNormalSpeed;
  std::uint64_t frame_ns = vout_.field_time(0) + (vout_.interlaced() ? vout_.field_time(1) : 0);
  if (frame_ns == 0) frame_ns = duration_ * 100000u / 9u;
  const std::uint64_t adv = frame_ns * 9u * speed_ + clock_frac_;
  clock_frac_ = static_cast<std::uint32_t>(adv % kPerTick);
  // Backward the clock runs down and reaches pictures from above.
  const std::uint64_t step = adv / kPerTick;
  std::uint32_t c = static_cast<std::uint32_t>((direction_ == 1 ? clock_ - step : clock_ + step) & 0x7fffffffu);
  auto reached = [&](std::uint32_t t) {
    return ((direction_ == 1 ? t - c : c - t) & 0x7fffffffu) < 0x40000000u;
  };
  while (held_ && reached(held_pts_)) {
    show_held();
    if (!decode_next()) break;
  }
  clock_ = c;
}

void Decoder::frame(std::uint8_t* slot) {
  ++frames_;
  // A start reports its state first; pictures come from the next frame on.
  if (state_ == kH264Dec && started_) {
    started_ = false;
  } else if (state_ == kH264Dec) {
    if (!paused_) {
      run_clock();
    } else if (steps_ > 0) {
      --steps_;
      next_picture();
    }
  }
  if (state_ == kJpegStill) fade_step();
  put32(slot, kDecodeMode);
  put32(slot + 0x10, clock_);
  put32(slot + 0x14, state_ == kJpegStill ? (jpeg_frames_ << 8 | alpha_) & 0x7fffffffu : pts_);
  put32(slot + 0x18, jpeg_frames_);
  put32(slot + 0x1c, y_addr_);
  put32(slot + 0x20, uv_addr_);
  put32(slot + 0x24, rd_);
  put32(slot + 0x28, main_size_);
  slot[0x2c] = state_;
  put32(slot + 0x30, err_status_);
  put32(slot + 0x34, err_total_);
  put32(slot + 0x38, decoded_);
  put32(slot + 0x3c, thumb_size_);
  if (state_ == kJpegStill && rs_y_ != 0) {
    put32(slot + 0x40, rs_pitch_);
    put16(slot + 0x44, static_cast<std::uint16_t>(rescale_.w));
    put16(slot + 0x46, static_cast<std::uint16_t>(rescale_.h));
    put32(slot + 0x48, rs_y_);
    put32(slot + 0x4c, rs_uv_);
  } else {
    put32(slot + 0x40, 0xffffffffu);  // no rescaled picture
    put16(slot + 0x44, 0);
  }
  if (state_ == kJpegStill) {
    put32(slot + 0x50, y_addr_);
    put32(slot + 0x54, uv_addr_);
    put32(slot + 0x58, pitch_);
    put32(slot + 0x5c, static_cast<std::uint32_t>(shown_.w));
    put32(slot + 0x60, static_cast<std::uint32_t>(shown_.h));
  }
  put32(slot + 0x64, captures_);
  static_assert(kSlotSize >= 0x68);
}

}  // namespace dspm
