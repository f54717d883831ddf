/*
 * Makes the JPEG side of the DSP: stills, motion JPEG and single pictures beside the video.
 * StillUnit::command() only notes set-ups and queues a run; frame(), called once per frame, starts
 * the run, makes its pictures and closes it. A picture comes from the scene callback or from
 * memory, is scaled, gets its overlays, passes through jpeg_encode() and reaches the firmware
 * through put() as fifo bytes plus a descriptor. Captures also leave Bayer words and YUV in DSP
 * memory, whose addresses fill() reports and read_input() later recognises.
 */
#include "dspm/jpeg_coder.h"

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>

extern "C" {
#include <jpeglib.h>
}

#include "dspm/le.h"
#include "dspm/phys.h"

namespace dspm {

namespace {

// Marks an address as not set; fill() then leaves the matching slot fields alone.
constexpr std::uint32_t kNone = 0xdeadbeefu;
constexpr std::uint8_t kVideoMode = 1, kMjpegMode = 3, kRjpegMode = 5;
constexpr std::uint8_t kIdle = 0, kBusy = 1, kPause = 2;
constexpr std::uint32_t kTypeMain = 5, kTypeThumb = 6;
constexpr std::uint64_t kRawSlots = 3;  // raw pictures a burst keeps apart
constexpr std::uint64_t align32(std::uint64_t n) { return (n + 31) / 32 * 32; }
constexpr int kRawWhite = 16 * 255;  // a full channel above the black level

// Natural (row-major) index of each zig-zag position.
constexpr std::array<int, 64> kZigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// pub must stay the first member, because on_error() casts libjpeg's pointer to it back to the
// whole struct.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
// libjpeg does not expect error_exit to return, so control jumps back to the setjmp in
// jpeg_encode().
[[noreturn]] void on_error(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 1); }

// The sensor's colour filter, as the DNG writer describes it: rows of G R
// then B G. Each site keeps its colour c of the picture (BT.601 full range,
// as JPEG) as min(4095, 64 + 16 c G E) in a 16-bit little-endian word:
// black at 64, the sensor's gain G times its exposure share E. Rows are
// padded to 32 bytes.
std::uint32_t bayer_pitch(int w) { return static_cast<std::uint32_t>(align32(std::uint64_t(w) * 2)); }

// Converts one site to its filter colour in 16.16 fixed point: for cr = 100, red is luma plus
// 9188100 / 65536 = 140. Equal parity of x and y means green, so (0,0) is G, (1,0) R and (0,1) B.
int bayer_channel(const Picture& p, int x, int y) {
  const int cw = (p.w + 1) / 2;
  const int luma = p.y[static_cast<std::size_t>(y) * p.w + x];
  const int cb = p.u[static_cast<std::size_t>(y / 2) * cw + x / 2] - 128;
  const int cr = p.v[static_cast<std::size_t>(y / 2) * cw + x / 2] - 128;
  int c;
  if ((y & 1) == (x & 1)) c = luma - (22554 * cb + 46802 * cr) / 65536;  // green
  else if ((y & 1) == 0) c = luma + (91881 * cr) / 65536;                // red
  else c = luma + (116130 * cb) / 65536;                                 // blue
  return c < 0 ? 0 : c > 255 ? 255 : c;
}

void put_bayer(const Picture& p, std::uint8_t* out, const RawLook& look, const BadPixelSetup& bpc) {
  const std::uint32_t pitch = bayer_pitch(p.w);
  // A zero denominator counts as 1 so that the division below holds.
  const std::uint64_t den = look.den != 0 ? look.den : 1;
  auto put = [&](int x, int y, std::uint32_t v) {
    std::uint8_t* s = out + static_cast<std::size_t>(y) * pitch + 2 * static_cast<std::size_t>(x);
    s[0] = static_cast<std::uint8_t>(v);
    s[1] = static_cast<std::uint8_t>(v >> 8);
  };
  for (int y = 0; y < p.h; ++y) {
    std::memset(out + static_cast<std::size_t>(y) * pitch, 0, pitch);
    for (int x = 0; x < p.w; ++x) {
      // With the black level at 64 and a gain of 1, a channel of 100 gives 1664, while 255 would
      // give 4144 and is cut to 4095.
      const std::uint64_t v = kRawBlack + 16 * std::uint64_t(bayer_channel(p, x, y)) * look.num / den;
      put(x, y, static_cast<std::uint32_t>(v > 4095 ? 4095 : v));
    }
  }
  // Defects replace the finished word, so their level is taken as it is, without black level or
  // gain. This must come before the marking below, which put() would wipe out.
  for (const RawLook::Defect& d : look.defects)
    if (d.x >= 0 && d.y >= 0 && d.x < p.w && d.y < p.h) put(d.x, d.y, d.level & 0xfffu);
  // The correction marks the sites its mask names: bit 15 of the word.
  if (!bpc.on) return;
  for (int y = 0; y < p.h && std::uint32_t(y) < bpc.h; ++y)
    for (int x = 0; x < p.w && std::uint32_t(x) < bpc.w; ++x)
      if (bpc.marked(x, y)) out[static_cast<std::size_t>(y) * pitch + 2 * static_cast<std::size_t>(x) + 1] |= 0x80;
}


// A window of Bayer words (12 bits each) as an I420 picture: each site's
// missing colours the mean of its 3 x 3 neighbours of that colour inside the
// window (bilinear), then BT.601 full range as the sensor road's pictures.
// (px, py) is the window's phase in the G R / B G pattern.
void demosaic(const std::uint8_t* at, std::uint32_t pitch, int w, int h, int px, int py, Picture& p) {
  // Adding the phase maps window coordinates back to the mosaic's, so a window starting on an odd
  // column or row still gets the right colours.
  auto site = [&](int x, int y) {  // 0 R, 1 G, 2 B
    const int a = (x + px) & 1, b = (y + py) & 1;
    return a == b ? 1 : b == 0 ? 0 : 2;
  };
  auto sample = [&](int x, int y) {
    const std::uint8_t* s = at + static_cast<std::size_t>(y) * pitch + 2 * static_cast<std::size_t>(x);
    // Bit 15 marks a site for the correction; the black level is not light.
    const int v = ((s[0] | s[1] << 8) & 0xfff) - kRawBlack;
    return v < 0 ? 0 : v > kRawWhite ? kRawWhite : v;
  };
  p.resize(w, h);
  const int cw = (w + 1) / 2;
  std::vector<int> cb(static_cast<std::size_t>(cw) * ((h + 1) / 2)), cr(cb.size()), n(cb.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::array<int, 3> sum{}, cnt{};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          // Neighbours outside the window are skipped rather than mirrored, so edge sites average
          // over fewer samples; cnt keeps the divisor right.
          if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
          const auto c = static_cast<std::size_t>(site(xx, yy));
          sum[c] += sample(xx, yy);
          ++cnt[c];
        }
      std::array<std::int64_t, 3> rgb{};  // 8-bit scale, times 16 x 255
      const auto own = static_cast<std::size_t>(site(x, y));
      // A site's own colour is its own sample, not a mean. A colour without a neighbour, as in a
      // window one site wide, becomes 0.
      for (std::size_t c = 0; c < 3; ++c)
        rgb[c] = c == own ? std::int64_t(sample(x, y)) * 255
                          : cnt[c] == 0 ? 0 : std::int64_t(sum[c]) * 255 / cnt[c];
      // The luma weights add up to 65536 and a full channel is 4080 x 255, so white comes out as
      // exactly 255 after division by k. The chroma weights add up to 0, which leaves grey at 128.
      const std::int64_t k = std::int64_t{kRawWhite} * 65536;
      auto to8 = [&](std::int64_t v) {  // v: 8-bit value x 4080 x 65536, offset 128 included
        const std::int64_t r = (v + k / 2) / k;
        return static_cast<int>(r < 0 ? 0 : r > 255 ? 255 : r);
      };
      p.y[static_cast<std::size_t>(y) * w + x] =
          static_cast<std::uint8_t>(to8(19595 * rgb[0] + 38470 * rgb[1] + 7471 * rgb[2]));
      // Up to four sites share one chroma sample; their values are summed here and averaged with
      // rounding below. Each chroma sample covers at least one site even at odd sizes, so n is
      // never 0 there.
      const std::size_t ci = static_cast<std::size_t>(y / 2) * cw + x / 2;
      cb[ci] += to8(-11059 * rgb[0] - 21709 * rgb[1] + 32768 * rgb[2] + 128 * k);
      cr[ci] += to8(32768 * rgb[0] - 27439 * rgb[1] - 5329 * rgb[2] + 128 * k);
      ++n[ci];
    }
  for (std::size_t i = 0; i < n.size(); ++i) {
    p.u[i] = static_cast<std::uint8_t>((cb[i] + n[i] / 2) / n[i]);
    p.v[i] = static_cast<std::uint8_t>((cr[i] + n[i] / 2) / n[i]);
  }
}

// Weights over by a / 255, rounded: 200 over 100 with a = 128 gives 38427 / 255 = 150. The ends
// are exact: 255 yields over, 0 yields under.
std::uint8_t mix(std::uint8_t over, std::uint8_t under, std::uint8_t a) {
  return static_cast<std::uint8_t>((over * a + under * (255 - a) + 127) / 255);
}

}  // namespace

// Draws into the luma plane those defects that the correction does not mark. A defect has two
// positions: x, y in this picture, and wx, wy in the window the mask describes. Levels return to 8
// bits, so 1664 over a black level of 64 shows as 100.
void show_defects(std::uint8_t* y, int w, int h, const RawLook& look, const BadPixelSetup& bpc) {
  for (const RawLook::Defect& d : look.defects) {
    if (d.x < 0 || d.y < 0 || d.x >= w || d.y >= h || bpc.marked(d.wx, d.wy)) continue;
    const int v = ((d.level & 0xfff) - kRawBlack) / 16;
    y[static_cast<std::size_t>(d.y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(d.x)] =
        static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

// The mask holds one bit per site, lowest bit first: x = 10 is bit 2 of byte 1 in its row. Sites
// outside the mask, or a mask that cannot be reached, count as not marked.
bool BadPixelSetup::marked(int x, int y) const {
  if (!on || x < 0 || y < 0 || std::uint32_t(x) >= w || std::uint32_t(y) >= h || mask == 0) return false;
  const std::uint8_t* b = phys_span(mask + std::uint32_t(y) * pitch + std::uint32_t(x) / 8, 1);
  return b != nullptr && ((*b >> (x & 7)) & 1u) != 0;
}

// Besides setting the size this overwrites the contents, with luma 16 and chroma 128. Chroma sizes
// round up: a width of 5 has 3 samples.
void Picture::resize(int width, int height) {
  w = width;
  h = height;
  auto luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  auto chroma = static_cast<std::size_t>((width + 1) / 2) * static_cast<std::size_t>((height + 1) / 2);
  y.assign(luma, 16);
  u.assign(chroma, 128);
  v.assign(chroma, 128);
}

// Nearest-neighbour scaling into the size dst already has, so resize() dst first. An empty source
// leaves dst as it was.
void scale_picture(const Picture& src, Picture& dst) {
  if (src.w <= 0 || src.h <= 0) return;
  for (int r = 0; r < dst.h; ++r) {
    // Takes the source row under the centre of the target row: from 8 rows to 4 it picks 1, 3, 5
    // and 7. Since 2r + 1 stays below 2 dst.h, the result never reaches src.h.
    int sr = static_cast<int>((2 * r + 1) * static_cast<std::int64_t>(src.h) / (2 * dst.h));
    for (int c = 0; c < dst.w; ++c) {
      int sc = static_cast<int>((2 * c + 1) * static_cast<std::int64_t>(src.w) / (2 * dst.w));
      dst.y[static_cast<std::size_t>(r) * dst.w + c] = src.y[static_cast<std::size_t>(sr) * src.w + sc];
    }
  }
  const int scw = (src.w + 1) / 2, sch = (src.h + 1) / 2, dcw = (dst.w + 1) / 2, dch = (dst.h + 1) / 2;
  for (int r = 0; r < dch; ++r) {
    int sr = static_cast<int>((2 * r + 1) * static_cast<std::int64_t>(sch) / (2 * dch));
    for (int c = 0; c < dcw; ++c) {
      int sc = static_cast<int>((2 * c + 1) * static_cast<std::int64_t>(scw) / (2 * dcw));
      dst.u[static_cast<std::size_t>(r) * dcw + c] = src.u[static_cast<std::size_t>(sr) * scw + sc];
      dst.v[static_cast<std::size_t>(r) * dcw + c] = src.v[static_cast<std::size_t>(sr) * scw + sc];
    }
  }
}

// Returns the whole JPEG file, or an empty vector for a size out of range or a libjpeg error. The
// matrix holds 64 luma entries followed by 64 chroma entries, both in zig-zag order.
std::vector<std::uint8_t> jpeg_encode(const Picture& p, const QuantMatrix& zigzag, bool yuv422) {
  std::vector<std::uint8_t> out;
  if (p.w <= 0 || p.h <= 0 || p.w > 65500 || p.h > 65500) return out;
  std::array<unsigned, 64> luma{}, chroma{};
  for (int i = 0; i < 64; ++i) {
    // jpeg_add_quant_table() wants row-major order, so entry 2 of the zig-zag goes to index 8, the
    // start of the second row.
    luma[static_cast<std::size_t>(kZigzag[static_cast<std::size_t>(i)])] = zigzag[static_cast<std::size_t>(i)];
    chroma[static_cast<std::size_t>(kZigzag[static_cast<std::size_t>(i)])] = zigzag[static_cast<std::size_t>(64 + i)];
  }
  // line and out are built before the setjmp, so a jump back to it skips no destructor of theirs.
  std::vector<std::uint8_t> line(static_cast<std::size_t>(p.w) * 3);
  const int cw = (p.w + 1) / 2;
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_compress_struct c{};
  ErrorMgr err{};
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  // An error inside libjpeg resumes here with a nonzero value; out is still empty, as it is
  // assigned only after the last libjpeg step that can fail.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &mem_size);
  c.image_width = static_cast<JDIMENSION>(p.w);
  c.image_height = static_cast<JDIMENSION>(p.h);
  c.input_components = 3;
  // The input colour space has to be set before jpeg_set_defaults(), which derives the file's
  // components from it. The sampling factors and tables come afterwards, as the defaults would
  // overwrite them.
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  c.dct_method = JDCT_ISLOW;
  c.comp_info[0].h_samp_factor = 2;
  // Luma at 2 x 2 against chroma at 1 x 1 is 4:2:0; a vertical factor of 1 makes it 4:2:2.
  c.comp_info[0].v_samp_factor = yuv422 ? 1 : 2;
  for (int k = 1; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  // The matrix as given: a zero would be no quantiser at all, so 1.
  for (auto* t : {&luma, &chroma})
    for (unsigned& q : *t) q = q == 0 ? 1 : q;
  // A scale of 100 per cent keeps the entries unchanged.
  jpeg_add_quant_table(&c, 0, luma.data(), 100, TRUE);
  jpeg_add_quant_table(&c, 1, chroma.data(), 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    const auto r = static_cast<std::size_t>(c.next_scanline);
    const std::uint8_t* yr = p.y.data() + r * static_cast<std::size_t>(p.w);
    // libjpeg takes full-resolution rows, so each chroma sample is repeated across its 2 x 2
    // block; the library's downsampling averages the copies away again.
    const std::size_t cr = (r / 2) * static_cast<std::size_t>(cw);
    for (int x = 0; x < p.w; ++x) {
      line[3 * static_cast<std::size_t>(x)] = yr[x];
      line[3 * static_cast<std::size_t>(x) + 1] = p.u[cr + static_cast<std::size_t>(x / 2)];
      line[3 * static_cast<std::size_t>(x) + 2] = p.v[cr + static_cast<std::size_t>(x / 2)];
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The buffer from jpeg_mem_dest() belongs to the caller: copy it first, then free it, since
  // destroying the compressor does not.
  out.assign(mem, mem + mem_size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// ------------------------------------------------------------ still unit

void StillUnit::reset() { *this = StillUnit{}; }

// Returns true when the record has been dealt with here, a refused one included. 0x3004 returns
// false although it resets state, so the caller still sees it as not taken. No picture is made
// here; frame() does that.
bool StillUnit::command(const std::uint8_t* rec, Ctx& ctx) {
  const std::uint32_t code = get32(rec) & 0xffffu;
  auto refuse_busy = [&]() {
    // A queued run counts as busy too, because it becomes the current run only at the next
    // frame().
    if (run_ == Run::None && pending_ == Run::None && (ctx.state == kIdle || ctx.state == kPause)) return false;
    char text[64];
    std::snprintf(text, sizeof text, "JPEG command 0x%04x refused: the encoder is busy", code);
    ctx.report(text);
    return true;
  };
  switch (code) {
    case 0x1003: {
      yuv422_ = rec[4] == 1;
      fifo_.set(get32(rec + 8), get32(rec + 12), get32(rec + 16), get32(rec + 20));
      // The matrix is copied now, so later changes in DRAM have no effect until another set-up. If
      // it cannot be reached, q_ keeps its previous values.
      if (const std::uint8_t* m = phys_span(get32(rec + 24), 128)) std::memcpy(q_.data(), m, 128);
      else ctx.report("jpeg encode setup: quantisation matrix outside DRAM");
      return true;
    }
    case 0x4001:
    case 0x4002: {
      if (refuse_busy()) return true;
      const bool mem = code == 0x4002;
      // A resumed capture goes on where the last run left the fifos.
      const bool resume = !mem && rec[7] != 0;
      if (!open_fifo(get32(rec + (mem ? 0x3c : 0x34)), resume, ctx)) return true;
      // The record is kept because still_picture() reads its sizes and addresses at later frames.
      std::memcpy(rec_.data(), rec, rec_.size());
      pending_ = Run::Still;
      from_memory_ = mem;
      // A count of 0 still means one picture; processing from memory makes exactly one.
      left_ = mem ? 1 : (get32(rec + 8) != 0 ? get32(rec + 8) : 1);
      return true;
    }
    case 0x4005:
      if (run_ != Run::None || pending_ != Run::None) stop_ = true;
      return true;
    case 0x4006:
      if (refuse_busy() || !open_fifo(0, false, ctx)) return true;
      pending_ = Run::Mjpeg;
      // Here a count of 0 means no limit: frame() then runs until a stop.
      left_ = get32(rec + 0x10);
      mjpeg_m_ = rec[0x14];
      mjpeg_n_ = rec[0x15];
      return true;
    case 0x4009: {
      auto take = [&](Insert& in, int at) {
        in.ya = get32(rec + at);
        in.uva = get32(rec + at + 4);
        in.w = get16(rec + at + 8);
        in.pitch = get16(rec + at + 10);
        in.h = get16(rec + at + 12);
        in.vpos = get16(rec + at + 14);
        // Rows narrower than the picture cannot be, so the pitch is raised to the width before the
        // areas are measured.
        if (in.pitch < in.w) in.pitch = in.w;
        const std::uint64_t luma = std::uint64_t(in.pitch) * in.h, chroma = std::uint64_t(in.pitch) * ((in.h + 1) / 2);
        in.on = get32(rec + 4) != 0 && in.w > 0 && in.h > 0 && phys_span(in.ya, luma) != nullptr &&
                phys_span(in.uva, chroma) != nullptr;
        if (get32(rec + 4) != 0 && in.w > 0 && in.h > 0 && !in.on) ctx.report("OSD insert outside DRAM");
      };
      take(insert_h264_, 8);
      take(insert_mjpeg_, 0x18);
      return true;
    }
    case 0x400a:
      with_video_ = get32(rec + 4) != 0;
      return true;
    case 0x4013: {
      // The same areas serve the stills or the video streams, as still_osd says.
      auto& set = rec[7] != 0 ? blend_still_ : blend_video_;
      auto area = [&](Blend& b, bool on, int w, int pitch, int h, int x, int y, std::uint32_t ya, std::uint32_t uva,
                      std::uint32_t ay, std::uint32_t auv) {
        b = Blend{};
        if (!on || w <= 0 || h <= 0) return;
        // A Blend is replaced as a whole, so an area switched off or left empty keeps nothing from
        // the command before.
        b = Blend{true, w, pitch < w ? w : pitch, h, x, y, ya, uva, ay, auv};
        // Cb and Cr are interleaved, so a chroma row is as long as a luma row and there are half
        // as many, rounded up. The chroma alpha has one byte per pair, hence half the pitch.
        const std::uint64_t luma = std::uint64_t(b.pitch) * h, chroma = std::uint64_t(b.pitch) * ((h + 1) / 2);
        if (phys_span(ya, luma) == nullptr || phys_span(uva, chroma) == nullptr ||
            (ay != 0 && phys_span(ay, luma) == nullptr) ||
            (auv != 0 && phys_span(auv, std::uint64_t(b.pitch / 2) * ((h + 1) / 2)) == nullptr)) {
          b.on = false;
          ctx.report("OSD blend area outside DRAM");
        }
      };
      area(set[0], rec[6] != 0, get16(rec + 0x18), get16(rec + 0x1a), get16(rec + 0x1c), get16(rec + 0x1e),
           get16(rec + 0x20), get32(rec + 8), get32(rec + 12), get32(rec + 16), get32(rec + 20));
      // The two further areas have an enable byte of their own and no chroma alpha; lay() then
      // uses the luma alpha for chroma as well.
      for (int k = 1; k < 3; ++k) {
        const std::uint8_t* a = rec + (k == 1 ? 0x24 : 0x3c);
        area(set[static_cast<std::size_t>(k)], rec[6] != 0 && a[0] != 0, get16(a + 2), get16(a + 4), get16(a + 6),
             get16(a + 8), get16(a + 10), get32(a + 12), get32(a + 16), get32(a + 20), 0);
      }
      return true;
    }
    case 0x3004:
      // A video run counts its JPEG pictures from 0.
      jpeg_count_ = thumb_count_ = 0;
      with_video_ = false;
      if ((ctx.op_mode == kRjpegMode || ctx.op_mode == kMjpegMode) && ctx.state == kIdle) ctx.op_mode = kVideoMode;
      return false;
    default:
      return false;
  }
}

// Checks that a run can write its pictures. A bits_start of 0 skips the address comparison, which
// is how motion JPEG calls it.
bool StillUnit::open_fifo(std::uint32_t bits_start, bool resume, Ctx& ctx) {
  if (!fifo_.usable()) {
    ctx.report("JPEG capture without the fifos of a JPEG set-up");
    return false;
  }
  if (bits_start != 0 && bits_start != fifo_.bits_base()) {
    char text[96];
    std::snprintf(text, sizeof text, "JPEG capture into 0x%08x, the JPEG set-up's fifo is at 0x%08x", bits_start,
                  fifo_.bits_base());
    ctx.report(text);
    return false;
  }
  // The ARM flushed its object: the pictures start at the fifos' bases.
  if (!resume) fifo_.rewind();
  return true;
}

// The bytes go in first because the descriptor needs the start address that write() returns. The
// last word packs the length above an 8-bit type: 1000 bytes of type 5 give 0x3e805. Callers check
// the size against the fifo beforehand.
void StillUnit::put(const std::vector<std::uint8_t>& bytes, std::uint32_t type, std::uint64_t frame) {
  const std::uint32_t start = fifo_.write(bytes);
  fifo_.desc(pic_number_++, static_cast<std::uint32_t>(frame * 3003) & 0x3fffffffu, start,
             static_cast<std::uint32_t>(bytes.size()) << 8 | type);
}

// The end mark has all ones as its picture number and does not use up a value of pic_number_.
void StillUnit::put_eos() { fifo_.desc(0xffffffffu, 0, 0, 0xffffffu << 8); }

// Advances the run by one step per call. A still run of two pictures takes four calls: the first
// only announces the mode and busy state, the second and third make pictures, and the fourth
// writes the end descriptor and returns to idle.
void StillUnit::frame(Ctx& ctx) {
  if (pending_ != Run::None) {
    // The run's first message: its mode, busy, no pictures yet.
    run_ = pending_;
    pending_ = Run::None;
    stop_ = false;
    ctx.op_mode = run_ == Run::Still ? kRjpegMode : kMjpegMode;
    ctx.state = kBusy;
    jpeg_count_ = thumb_count_ = 0;
    mjpeg_phase_ = 0;
    bounded_ = run_ == Run::Still || left_ != 0;
    // A new capture forgets the previous raw pictures. Processing from memory must keep them, as
    // its input may lie inside one and read_input() needs the list to tell.
    if (run_ == Run::Still && !from_memory_) raw_addr_ = yuv_y_ = yuv_uv_ = kNone, run_raw_count_ = 0;
    run_pic_ = 0;
    return;
  }
  if (run_ == Run::None) return;
  // A stop ends the run at this call without another picture.
  if (!stop_ && (!bounded_ || left_ > 0)) {
    // Motion JPEG codes the first M of every N frames: with 2 of 5, phases 0 and 1 give pictures
    // and 2 to 4 are skipped. N = 0 codes each frame.
    if (run_ == Run::Still) {
      still_picture(ctx);
    } else if (mjpeg_n_ == 0 || mjpeg_phase_++ % mjpeg_n_ < mjpeg_m_) {
      Picture p;
      p.resize(ctx.video_w, ctx.video_h);
      if (ctx.scene) ctx.scene(static_cast<std::uint32_t>(ctx.sensor_frame), p.w, p.h, p.y.data(), p.u.data(),
                               p.v.data());
      overlay(p, false);
      std::vector<std::uint8_t> bytes = jpeg_encode(p, q_, yuv422_);
      // A picture that is empty or larger than the fifo is dropped and the run goes on.
      if (!bytes.empty() && bytes.size() <= fifo_.bits_size()) {
        put(bytes, kTypeMain, ctx.sensor_frame);
        ++jpeg_count_;
      }
    }
    // Skipped and dropped frames count as well, so the limit for motion JPEG is in frames, not in
    // coded pictures.
    if (bounded_) --left_;
    return;
  }
  // The frame after the last picture: the end descriptor, idle.
  put_eos();
  ctx.state = kIdle;
  run_ = Run::None;
  stop_ = false;
}

// Loads the input picture of a from-memory run, either by demosaicing a raw picture of the last
// capture or by copying YUV. Returns false when the size or the areas are unusable.
bool StillUnit::read_input(Picture& p) const {
  const std::uint8_t* r = rec_.data();
  const std::uint32_t ya = get32(r + 8), uva = get32(r + 12);
  int pitch = get16(r + 0x10), cpitch = get16(r + 0x12);
  const int h = get16(r + 0x14), w = get16(r + 0x16);
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return false;
  // An input inside the raw picture is that picture: Bayer words, read at
  // the pitch given, its colour phase from where in the mosaic it starts.
  std::uint32_t base = kNone;
  // The start address alone decides: it is compared with the span of each raw picture the capture
  // left.
  for (std::uint32_t k = 0; k < run_raw_count_ && base == kNone; ++k)
    if (ya >= run_raws_[k] && ya - run_raws_[k] < std::uint64_t(bayer_pitch(static_cast<int>(raw_w_))) * raw_h_)
      base = run_raws_[k];
  if (base != kNone) {
    const std::uint32_t off = ya - base, rp = bayer_pitch(static_cast<int>(raw_w_));
    // An odd offset would split a 16-bit word, and a row needs 2 bytes for each site.
    if (off % 2 != 0 || pitch < 2 * w) return false;
    // The last row counts with its sites only, not the full pitch, so a window reaching the end of
    // the raw picture is not refused for padding.
    const std::uint8_t* at = phys_span(ya, std::uint64_t(pitch) * (h - 1) + 2 * std::uint64_t(w));
    if (at == nullptr) return false;
    // The byte offset gives the phase: with rows of 64 bytes, offset 66 is column 1 of row 1, so
    // both phases are 1.
    demosaic(at, static_cast<std::uint32_t>(pitch), w, h, static_cast<int>((off % rp / 2) & 1),
             static_cast<int>((off / rp) & 1), p);
    return true;
  }
  if (pitch < w) pitch = w;
  if (cpitch < w) cpitch = pitch;
  const std::uint8_t* y = phys_span(ya, std::uint64_t(pitch) * h);
  const std::uint8_t* uv = uva != 0 ? phys_span(uva, std::uint64_t(cpitch) * ((h + 1) / 2)) : nullptr;
  if (y == nullptr || (uva != 0 && uv == nullptr)) return false;
  // Chroma starts at 128, so it stays grey when there is no chroma address.
  p.resize(w, h);
  for (int row = 0; row < h; ++row)
    std::memcpy(p.y.data() + static_cast<std::size_t>(row) * w, y + static_cast<std::size_t>(row) * pitch,
                static_cast<std::size_t>(w));
  // Chroma interleaved Cb Cr at half size; none: grey.
  const int cw = (w + 1) / 2;
  if (uv != nullptr)
    for (int row = 0; row < (h + 1) / 2; ++row)
      for (int c = 0; c < cw && 2 * c + 1 < cpitch; ++c) {
        p.u[static_cast<std::size_t>(row) * cw + c] = uv[static_cast<std::size_t>(row) * cpitch + 2 * c];
        p.v[static_cast<std::size_t>(row) * cw + c] = uv[static_cast<std::size_t>(row) * cpitch + 2 * c + 1];
      }
  return true;
}

// Makes one picture of a still run: source, main JPEG, then the thumbnail if it has a size. A
// failure returns early with a report in most cases, and frame() counts the picture as done either
// way.
void StillUnit::still_picture(Ctx& ctx) {
  const std::uint8_t* r = rec_.data();
  Picture src;
  int main_w, main_h, thumb_w, thumb_h;
  if (from_memory_) {
    if (!read_input(src)) {
      ctx.report("still processing: input picture unusable");
      return;
    }
    main_w = get16(r + 0x18), main_h = get16(r + 0x1a), thumb_w = get16(r + 0x28), thumb_h = get16(r + 0x2a);
  } else {
    int cap_w = get16(r + 0x0c), cap_h = get16(r + 0x0e);
    main_w = get16(r + 0x10), main_h = get16(r + 0x12), thumb_w = get16(r + 0x20), thumb_h = get16(r + 0x22);
    // A missing capture size falls back to the main size, and that to the video size.
    if (cap_w == 0 || cap_h == 0) cap_w = main_w, cap_h = main_h;
    if (cap_w == 0 || cap_h == 0) cap_w = ctx.video_w, cap_h = ctx.video_h;
    if (cap_w > kMaxSide || cap_h > kMaxSide) {
      ctx.report("still capture: capture size too large");
      return;
    }
    src.resize(cap_w, cap_h);
    if (ctx.scene) ctx.scene(static_cast<std::uint32_t>(ctx.sensor_frame), cap_w, cap_h, src.y.data(), src.u.data(),
                             src.v.data());
    // The raw picture (the sensor's Bayer words) stays in the DSP's memory
    // for processing from it, with the main picture's YUV behind it. The pictures of a burst take
    // turns over up to three such slots, so that each is announced at its
    // own address while the firmware still reads the one before.
    const int out_w = main_w != 0 && main_h != 0 ? main_w : cap_w, out_h = main_w != 0 && main_h != 0 ? main_h : cap_h;
    const std::uint64_t raw = std::uint64_t(bayer_pitch(cap_w)) * cap_h;
    // A slot holds the raw picture and two full-height planes for the YUV, each rounded to 32-byte
    // units.
    const std::uint64_t slot = align32(raw) + 2 * align32(std::uint64_t(out_w)) * out_h;
    std::uint64_t slots = ctx.dsp_buf_size / slot;
    if (slots > kRawSlots) slots = kRawSlots;
    // With room for three slots, a burst uses 0, 1, 2, 0 and so on; with fewer than two, each
    // picture starts at the base.
    const std::uint64_t offset = slots > 1 ? (run_pic_ % slots) * slot : 0;
    ++run_pic_;
    // If the raw picture does not fit, it is not stored or announced, but the JPEG is still made.
    if (offset + raw <= ctx.dsp_buf_size)
      if (std::uint8_t* at = phys_span(ctx.dsp_buf + static_cast<std::uint32_t>(offset), raw)) {
        look_ = ctx.raw_look ? ctx.raw_look(cap_w, cap_h) : RawLook{};
        put_bayer(src, at, look_, ctx.bpc);
        // The correction runs on this raw frame, whose sites its mask names
        // (as the raw words above are marked): a capture taller than the
        // window is stretched, and its defects with it.
        RawLook in_frame = look_;
        for (RawLook::Defect& d : in_frame.defects) d.wx = d.x, d.wy = d.y;
        show_defects(src.y.data(), src.w, src.h, in_frame, ctx.bpc);
        raw_addr_ = ctx.dsp_buf + static_cast<std::uint32_t>(offset);
        raw_w_ = static_cast<std::uint32_t>(cap_w);
        raw_h_ = static_cast<std::uint32_t>(cap_h);
        bool known = false;
        // Slots repeat within a burst, so an address is listed once; otherwise a long burst would
        // fill run_raws_ with copies.
        for (std::uint32_t k = 0; k < run_raw_count_; ++k) known = known || run_raws_[k] == raw_addr_;
        if (!known && run_raw_count_ < std::size(run_raws_)) run_raws_[run_raw_count_++] = raw_addr_;
      }
  }
  if (main_w == 0 || main_h == 0) main_w = src.w, main_h = src.h;
  if (main_w > kMaxSide || main_h > kMaxSide || thumb_w > kMaxSide || thumb_h > kMaxSide) {
    ctx.report("still picture: size too large");
    return;
  }
  Picture main;
  main.resize(main_w, main_h);
  scale_picture(src, main);
  // Overlays go on after scaling, so their positions are in main-picture pixels. The stored YUV
  // and the thumbnail are both made from this picture and carry them too.
  overlay(main, true);
  // This has to follow the raw step above, since keep_yuv() finds its place from the raw address
  // and size.
  if (!from_memory_) keep_yuv(ctx, main);
  const std::uint32_t room = fifo_.bits_size();
  std::vector<std::uint8_t> bytes = jpeg_encode(main, q_, yuv422_);
  if (bytes.empty() || bytes.size() > room) {
    ctx.report("still picture does not fit the JPEG fifo");
    return;
  }
  put(bytes, kTypeMain, ctx.sensor_frame);
  ++jpeg_count_;
  if (thumb_w == 0 || thumb_h == 0) return;
  Picture thumb;
  thumb.resize(thumb_w, thumb_h);
  scale_picture(main, thumb);
  bytes = jpeg_encode(thumb, q_, yuv422_);
  // An unfit thumbnail is left out quietly; the main picture is already in the fifo.
  if (bytes.empty() || bytes.size() > room) return;
  put(bytes, kTypeThumb, ctx.sensor_frame);
  ++thumb_count_;
}

// The capture's main picture as YUV 4:2:2 in the DSP's memory after the raw
// picture (32-byte aligned), where the firmware may read it: the luma, then
// U and V interleaved at full height, both with a pitch of 32-byte units.
void StillUnit::keep_yuv(Ctx& ctx, const Picture& p) {
  if (raw_addr_ == kNone || raw_addr_ < ctx.dsp_buf) return;
  // The raw address less the buffer's base is the slot's offset; the aligned raw size behind it
  // leads to the luma plane.
  const std::uint64_t at = (raw_addr_ - ctx.dsp_buf) + align32(std::uint64_t(bayer_pitch(static_cast<int>(raw_w_))) * raw_h_);
  const std::uint64_t pitch = align32(std::uint64_t(p.w)), plane = pitch * p.h;
  // Too little room leaves the YUV addresses as they were, and the JPEG is not affected.
  if (at + 2 * plane > ctx.dsp_buf_size) return;
  std::uint8_t* y = phys_span(ctx.dsp_buf + static_cast<std::uint32_t>(at), 2 * plane);
  if (y == nullptr) return;
  std::uint8_t* uv = y + plane;
  std::memset(y, 0, static_cast<std::size_t>(2 * plane));
  const int cw = (p.w + 1) / 2;
  for (int row = 0; row < p.h; ++row) {
    std::memcpy(y + row * pitch, p.y.data() + static_cast<std::size_t>(row) * p.w, static_cast<std::size_t>(p.w));
    // The picture's chroma is 4:2:0: each of its rows serves two.
    const std::size_t crow = static_cast<std::size_t>(row / 2) * cw;
    for (int c = 0; c < cw && 2 * c + 1 < p.w; ++c) {
      uv[row * pitch + 2 * c] = p.u[crow + c];
      uv[row * pitch + 2 * c + 1] = p.v[crow + c];
    }
  }
  yuv_y_ = ctx.dsp_buf + static_cast<std::uint32_t>(at);
  yuv_uv_ = yuv_y_ + static_cast<std::uint32_t>(plane);
  yuv_pitch_ = static_cast<std::uint32_t>(pitch);
}

// Writes the counts each time, but the raw and YUV fields only once there is such a picture;
// otherwise the slot's own bytes remain.
void StillUnit::fill(std::uint8_t* slot) const {
  put32(slot + 0x64, jpeg_count_);
  put32(slot + 0x68, thumb_count_);
  if (yuv_y_ != kNone) {
    put32(slot + 0x48, yuv_y_);
    put32(slot + 0x4c, yuv_uv_);
    put32(slot + 0x50, yuv_pitch_);
  }
  if (raw_addr_ == kNone) return;
  put32(slot + 0x1c, raw_w_);
  put32(slot + 0x20, raw_h_);
  put32(slot + 0x24, bayer_pitch(static_cast<int>(raw_w_)));
  put32(slot + 0x38, raw_addr_);
}

// Blends one area into I420 planes, clipped at the right and bottom edges. Positions come from
// unsigned 16-bit fields, so left and top need no clipping.
void StillUnit::lay(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int w, int h, const Blend& b) const {
  const std::uint8_t* oy = phys_span(b.ya, std::uint64_t(b.pitch) * b.h);
  const std::uint8_t* ouv = phys_span(b.uva, std::uint64_t(b.pitch) * ((b.h + 1) / 2));
  const std::uint8_t* ay = b.alpha_y != 0 ? phys_span(b.alpha_y, std::uint64_t(b.pitch) * b.h) : nullptr;
  const std::uint8_t* auv = b.alpha_uv != 0 ? phys_span(b.alpha_uv, std::uint64_t(b.pitch / 2) * ((b.h + 1) / 2)) : nullptr;
  if (oy == nullptr || ouv == nullptr) return;
  const int cw = (w + 1) / 2;
  for (int r = 0; r < b.h && b.y + r < h; ++r)
    for (int c = 0; c < b.w && b.x + c < w; ++c) {
      const std::size_t o = static_cast<std::size_t>(r) * b.pitch + c;
      // An alpha plane holds the picture's share: 0 lays the overlay fully
      // (the renderer's drawn pixels), 0xff leaves the picture (its
      // background and an area with nothing drawn). Without a plane the
      // overlay covers.
      const std::uint8_t a = ay != nullptr ? static_cast<std::uint8_t>(255 - ay[o]) : 255;
      std::uint8_t& px = y[static_cast<std::size_t>(b.y + r) * w + b.x + c];
      px = mix(oy[o], px, a);
      // Chroma is blended once per 2 x 2 block of the overlay, at its even row and column. An area
      // at an odd x rounds down: x = 5 with c = 2 lands on chroma column 3.
      if ((r & 1) != 0 || (c & 1) != 0) continue;
      const std::size_t co = static_cast<std::size_t>(r / 2) * b.pitch + static_cast<std::size_t>(c);
      const std::uint8_t ca =
          auv != nullptr ? static_cast<std::uint8_t>(255 - auv[static_cast<std::size_t>(r / 2) * (b.pitch / 2) + c / 2])
                         : a;
      const std::size_t pc = static_cast<std::size_t>((b.y + r) / 2) * cw + static_cast<std::size_t>((b.x + c) / 2);
      u[pc] = mix(ouv[co], u[pc], ca);
      v[pc] = mix(ouv[co + 1], v[pc], ca);
    }
}

// Copies the insert opaquely from the left edge at row vpos, cut to the picture's width and
// height. Chroma follows on even insert rows, with the interleaved pairs split into the two
// planes.
void StillUnit::lay_insert(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int w, int h, const Insert& in) const {
  const std::uint8_t* oy = phys_span(in.ya, std::uint64_t(in.pitch) * in.h);
  const std::uint8_t* ouv = phys_span(in.uva, std::uint64_t(in.pitch) * ((in.h + 1) / 2));
  if (oy == nullptr || ouv == nullptr) return;
  const int cw = (w + 1) / 2;
  for (int r = 0; r < in.h && in.vpos + r < h; ++r) {
    const int n = in.w < w ? in.w : w;
    std::memcpy(y + static_cast<std::size_t>(in.vpos + r) * w, oy + static_cast<std::size_t>(r) * in.pitch,
                static_cast<std::size_t>(n));
    if ((r & 1) != 0) continue;
    for (int c = 0; 2 * c + 1 < n; ++c) {
      const std::size_t pc = static_cast<std::size_t>((in.vpos + r) / 2) * cw + static_cast<std::size_t>(c);
      u[pc] = ouv[static_cast<std::size_t>(r / 2) * in.pitch + 2 * c];
      v[pc] = ouv[static_cast<std::size_t>(r / 2) * in.pitch + 2 * c + 1];
    }
  }
}

// Blend areas go first and the insert last, so the insert covers them where they meet. The MJPEG
// insert applies to stills as well.
void StillUnit::overlay(Picture& p, bool still) const {
  for (const Blend& b : still ? blend_still_ : blend_video_)
    if (b.on) lay(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, b);
  if (insert_mjpeg_.on) lay_insert(p.y.data(), p.u.data(), p.v.data(), p.w, p.h, insert_mjpeg_);
}

// Works directly on the caller's planes, with the video areas and the H.264 insert.
void StillUnit::overlay_video(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int w, int h) const {
  for (const Blend& b : blend_video_)
    if (b.on) lay(y, u, v, w, h, b);
  if (insert_h264_.on) lay_insert(y, u, v, w, h, insert_h264_);
}

// Makes a JPEG of a video picture when 0x400a has asked for one. The planes must be packed without
// padding, chroma sizes rounded up, as they are copied whole. The bytes go to out and not into the
// fifo.
bool StillUnit::jpeg_with_video(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int w, int h,
                                std::vector<std::uint8_t>& out) {
  if (!with_video_) return false;
  // The request is cleared before coding, so it serves one picture and a failed one is not tried
  // again.
  with_video_ = false;
  Picture p;
  p.resize(w, h);
  std::memcpy(p.y.data(), y, p.y.size());
  std::memcpy(p.u.data(), u, p.u.size());
  std::memcpy(p.v.data(), v, p.v.size());
  out = jpeg_encode(p, q_, yuv422_);
  if (out.empty()) return false;
  ++jpeg_count_;
  return true;
}

}  // namespace dspm
