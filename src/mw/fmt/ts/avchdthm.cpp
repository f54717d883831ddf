// The AVCHD thumbnail data file: a row of 16000-byte blocks, one encoder
// JPEG from the start of each, zeros behind it. The writer appends one
// block per call and enters it in the database's thumbnail index; the
// reader copies one block's picture into the decoder's bitstream buffer.
#include <algorithm>
#include <array>
#include <cstring>

#include "../exif/exif_priv.h"
#include "dsp/iavobj.h"
#include "mw/amp_dmf.h"
#include "mw/dmf.h"
#include "mw/fmt_feed.h"
#include "mw/fmt_ts.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "sys/printk.h"

namespace {

constexpr std::uint32_t kPlistThumbName = 0xbd000037u;
constexpr std::uint32_t kPlistThumbEntry = 0xbd00003bu;
constexpr std::uint32_t kCorThumbBlock = 8;
constexpr std::uint32_t kAvchdMedia = 2;

struct Instance {
  std::uint16_t id;
  std::uint16_t used;
};

struct Module {
  std::uint8_t inited = 0, max_inst = 2;
  ID mutex = 0;
  Instance* inst = nullptr;
};
Module g_mux, g_demux;

// The writer's staging block.
std::array<std::uint8_t, AVCHD_THM_BLOCK> g_block;

fmt_movie_t* movie_of(ctx_format_t* ctx) {
  return ctx == nullptr ? nullptr : static_cast<fmt_movie_t*>(ctx->record);
}

int start(Module& m, const exif::StartMessages& msg) {
  void* block = nullptr;
  if (exif::start_module(m.inited != 0, m.max_inst * sizeof(Instance), &m.mutex, &block, msg) < 0) return -1;
  m.inst = static_cast<Instance*>(block);
  for (std::uint8_t i = 0; i < m.max_inst; ++i) m.inst[i].id = i;
  m.inited = 1;
  return 0;
}

int refuse(Module& m) {
  if (!m.inited) return -1;
  MwMutexLock lock(m.mutex);
  return -1;
}

// A free instance for the context, or -1 with the format's message.
int take(Module& m, ctx_format_t* ctx, const char* full) {
  if (ctx == nullptr || ctx->record == nullptr || !m.inited) return -1;
  MwMutexLock lock(m.mutex);
  for (std::uint8_t i = 0; i < m.max_inst; ++i) {
    if (m.inst[i].used) continue;
    m.inst[i].used = 1;
    ctx->instance = &m.inst[i];
    return 0;
  }
  printk("%s", full);
  return -1;
}

int release(Module& m, ctx_format_t* ctx) {
  if (ctx == nullptr || ctx->instance == nullptr || !m.inited) return -1;
  MwMutexLock lock(m.mutex);
  static_cast<Instance*>(ctx->instance)->used = 0;
  ctx->instance = nullptr;
  return 0;
}

bool held(const Module& m, ctx_format_t* ctx) {
  if (!m.inited || ctx == nullptr || ctx->record == nullptr) return false;
  MwMutexLock lock(m.mutex);
  return ctx->instance != nullptr && static_cast<const Instance*>(ctx->instance)->used != 0;
}

// ------------------------------------------------------------------ writer

int mux_init() {
  return start(g_mux, {"VLTA avchdthmmux was inited before", "VLTA avchdthmmux can't create mutex",
                       "FMT_avchdthm: allocate context fail"});
}

int mux_setget(ctx_format_t*, std::uint32_t, VP_INT) { return refuse(g_mux); }

int mux_open(ctx_format_t* ctx) { return take(g_mux, ctx, "VLTA avchdthmmux has too many instances"); }

int mux_close(ctx_format_t* ctx) { return release(g_mux, ctx); }

// What the writer takes from its caller's record: the recorder's image
// context hands an image record (its object, stream and the data file's
// name), a movie's own caller the movie record's thumbnail fields.
struct ThumbSource {
  std::uint32_t obj = 0;
  const fmt_stream_ref_t* stream = nullptr;
  const char16_t* name = nullptr;
  std::int16_t val[2] = {0, 0};
  std::uint32_t* err = nullptr;
};

bool source_of(ctx_format_t* ctx, ThumbSource* s) {
  const auto type = *static_cast<const std::uint32_t*>(ctx->record);
  if (type == FMT_KIND_IMAGE) {
    auto* img = static_cast<fmt_image_t*>(ctx->record);
    s->obj = img->obj_id, s->stream = &img->p_source, s->name = img->name, s->err = &img->err;
    return true;
  }
  if (type != FMT_KIND_MOVIE) return false;
  fmt_movie_t* m = movie_of(ctx);
  s->obj = m->thm_obj_id, s->stream = &m->p_thm, s->name = m->name, s->err = &m->err;
  s->val[0] = m->thm_val[0], s->val[1] = m->thm_val[1];
  return true;
}

// One thumbnail: the picture behind the encoder's leading frame goes out as
// a whole block; the block number the database gives it is the answer.
int mux_process(ctx_format_t* ctx, std::uint32_t, VP_INT, VP_INT) {
  ThumbSource src;
  if (!held(g_mux, ctx) || !source_of(ctx, &src)) return -1;
  const int obj = static_cast<int>(src.obj);
  char16_t name[64] = {};
  g_block.fill(0);
  exif::Frame f;
  if (!exif::peek(src.obj, 2, &f) || f.size == 0 || f.size == IAV_SIZE_EOS) {
    printk("avchdthmmux_process(): no thumbnail in object %d", obj);
    *src.err = 1;
    return -1;
  }
  const std::uint32_t base = iavobj_get_bits_base(obj);
  const std::uint32_t limit = base + iavobj_get_bits_len(obj);
  if (f.size > AVCHD_THM_BLOCK || f.size > limit - base || f.start < base || f.start >= limit) {
    // A picture that does not fit its block is not cut short: the index
    // would promise bytes the block does not hold.
    printk("avchdthmmux_process(): thumbnail of %u bytes does not fit a block", static_cast<unsigned>(f.size));
    *src.err = 1;
    iavobj_remove_next_frame(obj);
    return f.size > AVCHD_THM_BLOCK ? FMT_ERR_TOO_BIG : -1;
  }
  const std::uint32_t first = std::min(f.size, limit - f.start);
  std::memcpy(g_block.data(), dram_span(f.start, first), first);
  if (f.size > first) std::memcpy(g_block.data() + first, dram_span(base, f.size - first), f.size - first);
  const mw_stream_ops* ops = src.stream->ops;
  if (ops == nullptr ||
      ops->write(src.stream->handle, AVCHD_THM_BLOCK, g_block.data()) != static_cast<int>(AVCHD_THM_BLOCK)) {
    printk("avchdthmmux_process(): fmt_write_stream() fail.");
    *src.err = 1;
  }
  char16_t unused[64] = {};
  const int block = AMP_dmf_get_cor_file(kAvchdMedia, src.name, kCorThumbBlock, unused, 64, 0);
  if (block < 0) {
    printk("avchdthmmux_process(): no thumbnail block for the clip");
    *src.err = 1;
  } else {
    mw_playlist_cmd(kPlistThumbName, reinterpret_cast<VP_INT>(name), 64);
    VP_INT entry[5] = {reinterpret_cast<VP_INT>(name), block, static_cast<VP_INT>(f.size), src.val[0], src.val[1]};
    mw_playlist_cmd(kPlistThumbEntry, reinterpret_cast<VP_INT>(entry), 0);
  }
  iavobj_remove_next_frame(obj);
  return block;
}

int mux_func(std::uint32_t sub, VP_INT arg) {
  static constexpr const char16_t* kExt[] = {u"TDT", nullptr};
  return exif::format_func(sub, arg, kExt, FMT_KIND_MUXER, -1, "AVCHDTHMMUX fmt_avchdthmmux_func() no such command 0x%x");
}

// ------------------------------------------------------------------ reader

int demux_init() {
  return start(g_demux, {"VLTA avchdthmdemux was inited before", "VLTA avchdthmdemux can't create mutex",
                         "FMT_avchdthm: allocate context fail"});
}

int demux_setget(ctx_format_t*, std::uint32_t, VP_INT) { return refuse(g_demux); }

int demux_open(ctx_format_t* ctx) {
  if (take(g_demux, ctx, "VLTA exifdemux fmt has too many instances") < 0) return -1;
  fmt_movie_t* m = movie_of(ctx);
  m->err = 0;
  if (m->p_thm.ops == nullptr || m->p_thm.ops->open(m->p_thm.handle, m->thm_name, u"r") < 0) {
    char name[64] = {};
    char16_t wide[64] = {};
    mw_wcsncpy(wide, m->thm_name, 63);
    mw_wcs_to_str(wide, name);
    printk("fmt_exifdemux_open(): p_strio_new->open(%s) fail.", name);
    release(g_demux, ctx);  // a refused open leaves nothing to close
    return -1;
  }
  return 0;
}

int demux_close(ctx_format_t* ctx) {
  if (!held(g_demux, ctx)) return -1;
  fmt_movie_t* m = movie_of(ctx);
  int r = 0;
  if (m->p_thm.ops->close(m->p_thm.handle) < 0) {
    printk("fmt_exifdemux_close(): p_strio_new->close() fail.");
    r = -1;
  }
  release(g_demux, ctx);  // the instance goes back whatever the close said
  return r;
}

int demux_process(ctx_format_t* ctx, std::uint32_t, VP_INT, VP_INT) {
  if (!held(g_demux, ctx)) return -1;
  fmt_movie_t* m = movie_of(ctx);
  const int obj = static_cast<int>(m->vobj_id);
  fmt_align_bits_wp(obj, 32);
  const std::uint32_t wp = iavobj_get_bits_wp(obj);
  const std::uint32_t block = m->thm_block & 0xffffu;
  m->thm_bytes = 0;
  dmf_get_thumb_blockinfo(kAvchdMedia, static_cast<VP_INT>(block), reinterpret_cast<VP_INT>(&m->thm_bytes),
                          reinterpret_cast<VP_INT>(&m->thm_val[0]), reinterpret_cast<VP_INT>(&m->thm_val[1]));
  // The index's size is not trusted: never past the block, nor past the
  // room the decoder left in front of the ring's end.
  const std::uint32_t limit = iavobj_get_bits_base(obj) + iavobj_get_bits_len(obj);
  const int space = iavobj_query_bits_space(obj);
  const std::uint32_t room = std::min(limit > wp ? limit - wp : 0, space > 0 ? static_cast<std::uint32_t>(space) : 0);
  if (m->thm_bytes == 0 || m->thm_bytes > AVCHD_THM_BLOCK || m->thm_bytes > room) {
    printk("fmt_exifdemux_process(): thumbnail %u of %u bytes, room %u", static_cast<unsigned>(block),
           static_cast<unsigned>(m->thm_bytes), static_cast<unsigned>(room));
    m->err = 1;
    return 0;
  }
  const mw_stream_ops* ops = m->p_thm.ops;
  if (ops->seek(m->p_thm.handle, static_cast<std::int64_t>(block) * AVCHD_THM_BLOCK, 0) < 0) {
    printk("fmt_exifdemux_process(): p_source->seek() fail.");
    m->err = 1;
    return 0;
  }
  if (ops->read(m->p_thm.handle, m->thm_bytes, dram_span(wp, m->thm_bytes)) != static_cast<int>(m->thm_bytes)) {
    printk("fmt_exifdemux_process(): p_source->read() fail.");
    m->err = 1;
    return 0;
  }
  iavobj_update_bits_wp(obj, m->thm_bytes);
  return 0;
}

int demux_func(std::uint32_t sub, VP_INT arg) {
  static constexpr const char16_t* kExt[] = {u"TDT", nullptr};
  return exif::format_func(sub, arg, kExt, FMT_KIND_DEMUXER, -1,
                           "AVCHDTHMDEMUX fmt_avchdthmdemux_func() no such command 0x%x");
}

}  // namespace

const mw_format_ops fmt_avchdthmmux = {mux_init, mux_setget, mux_setget, mux_open, mux_close, mux_process, mux_func};
const mw_format_ops fmt_avchdthmdemux = {demux_init,  demux_setget,  demux_setget, demux_open,
                                         demux_close, demux_process, demux_func};

void fmt_avchdthm_reset(void) {
  g_mux = Module{};
  g_demux = Module{};
}
