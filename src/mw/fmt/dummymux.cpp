// The dummy muxer: the encoder's output written as it comes, with no
// container around it. A movie file gets the frames of one video stream, a
// sound file its audio frames, a picture file the JPEG bitstream (a JPEG any
// viewer opens) or, for a raw capture, the sensor's raw picture.
#include <cstddef>
#include <cstdint>

#include "audio/audio_module.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw/fmt_io.h"
#include "mw/impl_tables.h"
#include "mw/movie.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

// State of one open muxer, reached through ctx->instance from open to close.
struct Entry {
  std::uint16_t index;
  std::uint16_t used;
  std::uint32_t toggle;  // 1 while the second of two alternating video streams is due
};
static_assert(sizeof(Entry) == 8);

fmt_audio::Module<Entry, 2> g_mod({"VLTA Dummymux was inited before", "VLTA Dummymux can't create mutex",
                                   "FMT_DUMMY: allocate context fail", "VLTA dummymux has too many instances"});

// Written over a descriptor's time stamp. Its two top bits are set, so no 30-bit stamp can equal
// it.
constexpr std::uint32_t kTaken = 0xc0000001u;
constexpr std::uint32_t kMediaRaw = 0xb;
constexpr std::uint32_t kSizeLimitMb = 0x73a;  // 1,850 MB

// A descriptor's words, and word 1 overwritten to mark it taken.
std::uint32_t word(std::uint32_t d, int k) {
  const auto* b = static_cast<const std::uint8_t*>(dram_span(d + 4u * static_cast<std::uint32_t>(k), 4));
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
// The descriptor stays in the queue and only its time word is replaced, so anything that needs the
// stamp has to read it before this call.
void take(std::uint32_t d) {
  auto* b = static_cast<std::uint8_t*>(dram_span(d + 4, 4));
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(kTaken >> (8 * i));
}
bits_info_t info(std::uint32_t d) { return {word(d, 0), word(d, 1), word(d, 2), word(d, 3)}; }
// The size fills the upper 24 bits; the low bits carry the type that fmt_get_desc_stream() reads.
std::uint32_t size_of(std::uint32_t d) { return word(d, 3) >> 8; }

// The file's name for the console (ASCII; anything else as '?').
struct Narrow {
  char s[64];
  explicit Narrow(const char16_t* n) {
    std::size_t i = 0;
    for (; i + 1 < sizeof s && n[i] != 0; ++i) s[i] = n[i] < 0x80 ? static_cast<char>(n[i]) : '?';
    s[i] = 0;
  }
};

int write_failed() {
  printk("dummymux_process(): fmt_write_stream() fail.");
  return -1;
}

int dummymux_init() { return g_mod.init(); }
int dummymux_set(ctx_format_t* ctx, std::uint32_t, VP_INT) { return g_mod.touch(ctx); }
int dummymux_get(ctx_format_t* ctx, std::uint32_t, VP_INT) { return g_mod.touch(ctx); }

int dummymux_open(ctx_format_t* ctx) {
  Entry* e = g_mod.take();
  if (e == nullptr) return -1;
  ctx->instance = e;
  if (ctx->kind != FMT_KIND_MOVIE) return 0;  // the caller opened the stream
  auto* m = static_cast<fmt_movie_t*>(ctx->record);
  fmt_mux_reset_counters(m);
  // On failure the entry goes back and the instance is cleared, so a later process or close call
  // stops at its null test.
  if (m->p_sink.ops->open(m->p_sink.handle, m->name, u"w") < 0) {
    printk("dummymux_open(): p_strio_new->open(%s) fail.", Narrow(m->name).s);
    g_mod.release(e);
    ctx->instance = nullptr;
    return -1;
  }
  printk("DUMMYMUX: %s opened", Narrow(m->name).s);
  return 0;
}

// Gives back only the entry; the output stream is not closed here.
int dummymux_close(ctx_format_t* ctx) {
  auto* e = static_cast<Entry*>(ctx->instance);
  if (e == nullptr) return -1;
  fmt_audio::Module<Entry, 2>::Lock l(g_mod);
  g_mod.release(e);
  ctx->instance = nullptr;
  return 0;
}

// Movie and sound files: the frames of the selected stream as they wait.
struct Frames {
  const mw_stream_ops* ops;
  STREAM_CONTEXT* h;
  int obj;
  std::uint32_t base, limit;
  fmt_movie_t* movie;  // null for a sound
  Entry* entry;
};

// Returns 0 once the limit is reached, -2 when no fitting frame waits, -3 at the size limit, -6 at
// the end marker and -1 after a failed write.
int forward(const Frames& f, VP_INT count) {
  // Allows half as many frames again as asked for, so 30 becomes 45; a count of 0 means
  // practically no bound. The limit caps both the frames written and the queue places searched.
  const std::uint32_t limit = count == 0 ? 0x7fffffffu : static_cast<std::uint32_t>(count) * 3 / 2;
  for (std::uint32_t written = 0; written < limit;) {
    const std::int64_t pos = f.ops->getpos(f.h);
    // Tested before each frame, so a file can pass the limit by the frame that crosses it. A
    // negative position skips the test.
    if (pos >= 0 && (static_cast<std::uint64_t>(pos) >> 20) >= kSizeLimitMb) return -3;
    std::uint32_t d = IAV_NO_SLOT;
    // Taken frames keep their places, and the k-th frame written lies at place k or later.
    // Starting at written + 1 therefore passes over no frame of this stream that still waits.
    for (std::uint32_t n = written + 1; n <= limit; ++n) {
      const std::uint32_t at = iavobj_peek_next_frame(f.obj, static_cast<int>(n));
      if (at == IAV_NO_SLOT || size_of(at) == 0) return -2;
      const bits_info_t di = info(at);
      if (di.pts == kTaken) continue;
      // The end marker is let through whatever stream its descriptor names; otherwise a movie on
      // another stream would skip it and never return -6.
      if (f.movie != nullptr && size_of(at) != IAV_SIZE_EOS &&
          static_cast<std::uint32_t>(fmt_get_desc_stream(&di)) != f.movie->enc_stream)
        continue;
      d = at;
      break;
    }
    if (d == IAV_NO_SLOT) return -2;
    const std::uint32_t size = size_of(d);
    // The marker is not taken here, unlike in the picture paths, so a further call can meet it
    // again.
    if (size == IAV_SIZE_EOS) return -6;
    fmt_movie_t* m = f.movie;
    // With two alternating streams only the first one drives the movie's clock and counters;
    // toggle flips after each frame, so frames 1, 3, 5 count.
    const bool counts = m != nullptr && f.entry->toggle == 0;
    if (counts && (word(d, 3) & 7u) < 5) {
      if (m->first_pts == 0) m->first_pts = word(d, 1);
      // Called for the reference and last time it keeps in the movie; the result is not used. It
      // reads mux_frames as the number of this frame, so it must come before the increment below,
      // and before take() wipes the stamp.
      fmt_mux_calc_pts(m, word(d, 1));
    }
    int r = 0;
    if (fmt_write_stream(f.ops, f.h, size, word(d, 2), f.base, f.limit) < 0) {
      r = write_failed();
      if (m != nullptr) m->err = 1;
    }
    // The frame is marked even when the write failed, so it is not sent again; the error is
    // returned after the counters have moved.
    take(d);
    ++written;
    if (m != nullptr) {
      if (m->vcodec != 0 && counts) ++m->vcfno, ++m->mux_frames;
      if (m->mode > 1) f.entry->toggle ^= 1u;
    }
    if (r < 0) return r;
  }
  return 0;
}

// A still of a recording (stream 2): the first of that stream not taken.
int still_of_recording(fmt_image_t* img, VP_INT count) {
  const int obj = static_cast<int>(img->obj_id);
  // Looks one place further than count, so a count of 0 still examines the first frame.
  const std::uint32_t last = static_cast<std::uint32_t>(count) + 1;
  for (std::uint32_t n = 1; n <= last; ++n) {
    const std::uint32_t d = iavobj_peek_next_frame(obj, static_cast<int>(n));
    if (d == IAV_NO_SLOT || size_of(d) == 0) return -2;
    const bits_info_t di = info(d);
    if (di.pts == kTaken) continue;
    const std::uint32_t size = size_of(d);
    if (size != IAV_SIZE_EOS && fmt_get_desc_stream(&di) != 2) continue;
    if (size == IAV_SIZE_EOS) {
      take(d);
      return -6;
    }
    printk(" dummy piv mux %d peek->pic_size=%d", static_cast<int>(di.frame_num), static_cast<int>(size));
    if (fmt_write_stream(img->p_source.ops, img->p_source.handle, size, di.start, img->bits_base, img->bits_limit) <
        0) {
      // Returns before take(), so after a failed write the picture still waits in the queue.
      img->err = 1;
      return write_failed();
    }
    take(d);
    // Success is 1 here, while the other picture paths return 0.
    return 1;
  }
  return -2;
}

// A raw capture: the sensor's picture as one block, 16 bits a sample.
int raw_picture(fmt_image_t* img) {
  const std::uint32_t addr = iav_get_raw_pic_addr();
  printk("CFA capture, rawaddr = %x", addr);
  // Two bytes a sample: 4000 by 3000 makes 24000000 bytes.
  const std::uint32_t size = img->width * img->height * 2;
  int r = 0;
  // The bounds span the whole address range because this picture is read from its own address and
  // not from the bitstream buffer.
  if (fmt_write_stream(img->p_source.ops, img->p_source.handle, size, addr, 0, 0xffffffffu) < 0) {
    img->err = 1;
    r = write_failed();
  }
  // The queue entry is removed whether or not the write worked, and the sensor data itself never
  // passes through it.
  iavobj_remove_next_frame(static_cast<int>(img->obj_id));
  return r;
}

int picture(fmt_image_t* img, std::uint32_t mode, VP_INT count) {
  if (img->stream_sel == 2) return still_of_recording(img, count);
  if (img->file_type == kMediaRaw) return raw_picture(img);
  // Mode 3 uses the second waiting frame, any other mode the first.
  const std::uint32_t d = iavobj_peek_next_frame(static_cast<int>(img->obj_id), mode == 3 ? 2 : 1);
  if (d == IAV_NO_SLOT || size_of(d) == 0) {
    printk("MUXER_DATA_EMPTY");
    return -2;
  }
  if (size_of(d) == IAV_SIZE_EOS) {
    take(d);
    return -6;
  }
  if (fmt_write_stream(img->p_source.ops, img->p_source.handle, size_of(d), word(d, 2), img->bits_base,
                       img->bits_limit) < 0) {
    write_failed();
    // A failed write shows in img->err only; the frame is taken and 0 returned either way.
    img->err = 1;
  }
  take(d);
  return 0;
}

int dummymux_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT count, VP_INT) {
  auto* e = static_cast<Entry*>(ctx->instance);
  if (e == nullptr || ctx->record == nullptr) return -1;
  switch (ctx->kind) {
    case FMT_KIND_MOVIE: {
      auto* m = static_cast<fmt_movie_t*>(ctx->record);
      return forward({m->p_sink.ops, m->p_sink.handle, static_cast<int>(m->vobj_id), m->vbits_base, m->vbits_limit,
                      m, e},
                     count);
    }
    case FMT_KIND_SOUND: {
      auto* s = static_cast<fmt_sound_t*>(ctx->record);
      // The null movie turns off the stream filter, the time calculation and the counters in
      // forward(), so every frame not yet taken is written.
      return forward({s->p_sink.ops, s->p_sink.handle, static_cast<int>(s->obj_id), s->bits_base, s->bits_limit,
                      nullptr, e},
                     count);
    }
    case FMT_KIND_IMAGE: return picture(static_cast<fmt_image_t*>(ctx->record), mode, count);
    default: return -1;
  }
}

int dummymux_func(std::uint32_t sub, VP_INT arg) {
  switch (sub) {
    // The argument is a pointer to a UTF-16 string passed as an integer.
    case MW_FMT_PROBE_EXTENSION: return fmt_get_extension(reinterpret_cast<const char16_t*>(arg)) ? 0 : -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUXER;
    case MW_FMT_GET_MIN_SPACE: return 0x400;
    default: printk("DUMMYMUX fmt_dummymux_func() no such command 0x%x", static_cast<unsigned>(sub)); return -1;
  }
}

}  // namespace

// The entries are matched by position, so their order must follow the members of mw_format_ops.
const mw_format_ops fmt_dummymux = {dummymux_init,  dummymux_set,     dummymux_get, dummymux_open,
                                    dummymux_close, dummymux_process, dummymux_func};

void fmt_dummymux_reset(void) { g_mod.reset(); }
