// The image contexts of the audio-video kind (photos taken in still mode,
// pictures taken while recording (PIV) and still motion-JPEG pictures) and
// of the photo kind. Each context names a file per picture through the DMF
// and has the JPEG/EXIF muxer write it from what the DSP left in the JPEG
// object.
#include <cstring>

#include "../fmt/exif/exif_priv.h"
#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "mux_priv.h"
#include "mw/amp.h"
#include "mw/amp_dmf.h"
#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace {

using namespace muxc;

constexpr std::uint32_t kNameUnits = 64;
constexpr VP_INT kCorThumbFile = 6;
constexpr std::uint32_t kFlagImageFree = 0x10000u;
constexpr std::uint32_t kFlagPivFree = 0x40000u;
constexpr std::uint32_t kPivSearch = 60000;
constexpr std::uint32_t kQuietReserve = 0xc800u;
// Outside mode 0 the pictures may lie anywhere in DRAM (the uncached window).
constexpr std::uint32_t kWindowBase = 0xc0000000u, kWindowEnd = 0xc8000000u;
constexpr char16_t kNoFileName[] = u"VLTB0001";

mux_image_t* img_of(const mux_context_t* ctx) { return static_cast<mux_image_t*>(ctx->priv); }
rec_mux_av_t* owner_of(const mux_context_t* ctx) { return img_of(ctx)->owner; }
bool photo_kind(const mux_context_t* ctx) { return img_of(ctx)->photo != 0; }
bool capvpic_kind(const mux_context_t* ctx) { return img_of(ctx)->capvpic != 0; }
// The photo and playback-capture kinds' messages name them.
const char* who(const mux_context_t* ctx) { return photo_kind(ctx) || capvpic_kind(ctx) ? "PHOTOMMGR: " : ""; }

void tell_inst(const mux_context_t* ctx, std::uint32_t bits) {
  if (mux_image_t* r = img_of(ctx); r->owner_flags != nullptr) r->owner_flags(ctx->instance, bits);
  else inst_flags(ctx, bits);
}
void tell_stm(const rec_mux_av_t* o, std::uint32_t code, std::uint32_t param = 0) {
  if (rops() && rops()->stm_send) rops()->stm_send(code, param, o ? o->stm_target : 0);
}
void tell_stm(const mux_context_t* ctx, std::uint32_t code, std::uint32_t param = 0) {
  tell_stm(owner_of(ctx), code, param);
}

void release(mux_context_t* ctx) {
  format_release(ctx);
  if (photo_kind(ctx)) release_stream(&img_of(ctx)->stream);
  rec_mux_av_t* o = owner_of(ctx);
  rel_image_context(o ? o->pool : nullptr, ctx);
}

// The DSP ends a still run with an end descriptor in the frame after its
// last picture: the object stays until then (at most 50 frames), or the
// DSP writes into memory that is already someone else's.
void wait_still_run_end() {
  for (int frames = 0; frames < 50; ++frames) {
    dsp_encode_msg_t m{};
    iav_get_encode_msg(&m);
    if (m.encode_op_mode != RJPEG_MODE || m.state != ENC_BUSY_STATE) return;
    AMP_system_cmd(0xb0000024u, 1, 100);
  }
  printk("MMGR: the still run did not end; its object goes now");
}

// The photo kind keeps its object from one capture to the next.
void delete_object(const mux_context_t* ctx) {
  const mux_image_t* r = img_of(ctx);
  if (r->obj_id == 0 || photo_kind(ctx)) return;
  wait_still_run_end();
  iavobj_delete(static_cast<int>(r->obj_id));
}

// The last picture is written, or the stream ended: the context goes back.
void finish(mux_context_t* ctx, std::uint32_t inst_bit) {
  delete_object(ctx);
  set_flags(kFlagImageFree);
  ctx->state = 0;
  if (!ctx->quiet) tell_inst(ctx, inst_bit);
  app_msg(HMSG_IMAGE_DONE);
  release(ctx);
}

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// An abandoned capture: what the DSP still sends is taken out of the object
// for at most 300 ms per picture expected, then the context goes back.
void flush(mux_context_t* ctx) {
  mux_image_t* r = img_of(ctx);
  const std::uint32_t t0 = now_ms();
  if (ctx->state != 0 && !ctx->quiet) tell_inst(ctx, REC_INST_CAPTURE_STARTED);
  const std::uint32_t budget = r->pictures_left * MMGR_FLUSH_MS_PER_PICTURE;
  while (now_ms() - t0 < budget) {
    exif::Frame f;
    if (!exif::peek(r->obj_id, 1, &f)) break;
    if (f.size == IAV_SIZE_EOS) {
      if (photo_kind(ctx)) {
        printk("PHOTOMMGR: get EOS frame");
        iavobj_remove_next_frame(static_cast<int>(r->obj_id));
      }
      break;
    }
    if (f.size == 0) {
      if (AMP_system_cmd(0xb0000024u, 1, 100) < 0) dly_tsk(100);
      continue;
    }
    printk("%ssize=%x %x %x", who(ctx), f.size, f.desc.frame_num, f.type);
    iavobj_remove_next_frame(static_cast<int>(r->obj_id));
  }
  delete_object(ctx);
  ctx->state = 0;
  if (!ctx->quiet) {
    tell_inst(ctx, REC_INST_CAPTURE_DONE);
    tell_stm(ctx, REC_STM_CAPTURE_DONE);
  }
  release(ctx);
  set_flags(kFlagImageFree);
  app_msg(HMSG_IMAGE_DONE);
}

// The format's record of the next file, from the context's settings.
void fill_record(mux_image_t* r) {
  fmt_image_t& img = r->rec;
  img = fmt_image_t{};
  img.type = FMT_KIND_IMAGE;
  std::memcpy(img.name, r->name, sizeof img.name);
  img.p_source = r->stream;
  img.width = r->width;
  img.height = r->height;
  img.thm_width = r->thm_width;
  img.thm_height = r->thm_height;
  img.stream_sel = r->stream_id;
  img.obj_id = r->obj_id;
  img.bits_base = r->bits_base;
  img.bits_limit = r->bits_end;
}

// Format table and context, and the stream kind (false: one is missing).
bool take_format(mux_context_t* ctx) {
  mux_image_t* r = img_of(ctx);
  if (fmt_get_impl(static_cast<VP_INT>(r->format_id), &ctx->format) != 0 || ctx->format == nullptr ||
      (ctx->fctx = fmt_alloc_context()) == nullptr) {
    format_release(ctx);
    return false;
  }
  ctx->fctx->kind = MUX_CTX_IMAGE;
  ctx->fctx->record = &r->rec;
  ctx->fctx->instance = nullptr;
  return true;
}

void drop_stream(mux_context_t* ctx) {
  release_stream(&img_of(ctx)->stream);
  format_release(ctx);
}

bool stream_writes_files(const fmt_stream_ref_t& s) {
  return s.ops != nullptr && s.ops->func != nullptr && s.ops->func(MW_STREAM_GET_KIND, 0) == 1;
}

// A file this write created but could not fill holds no picture a viewer
// opens: it goes again. A file opened to add to ("r+", "a") keeps what an
// earlier picture left in it.
void discard_file(mux_context_t* ctx, const char16_t* mode) {
  mux_image_t* r = img_of(ctx);
  const fmt_stream_ref_t& s = r->stream;
  if (mode[0] != u'w' || !stream_writes_files(s)) return;
  s.ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(r->name));
  if (AMP_dmf_del_file(0, r->name) < 0) printk("%sthe failed picture's file could not be removed", who(ctx));
}

// A file this write created holds nothing after its close.
bool created_empty(const mux_context_t* ctx, const char16_t* mode) {
  const mux_image_t* r = img_of(ctx);
  if (mode[0] != u'w' || !stream_writes_files(r->stream)) return false;
  ff_stat_t st{};
  return ff_stat(r->name, &st) == 0 && st.size == 0;
}

// The step of one file's write that failed.
enum class WriteStep { none, stream_open, format_open, format_process, format_close, stream_close, wait_free, empty };

const char* step_text(WriteStep step) {
  switch (step) {
    case WriteStep::stream_open: return "stream open fail";
    case WriteStep::format_open: return "format open fail";
    case WriteStep::format_process: return "format process fail";
    case WriteStep::format_close: return "format close fail";
    case WriteStep::stream_close: return "stream close fail";
    case WriteStep::wait_free: return "MW_STREAM_WAIT_FREE fail";
    case WriteStep::empty: return "the format wrote nothing";
    case WriteStep::none: break;
  }
  return "";
}

// A step of the format (the picture refused) rather than of the stream.
bool format_step(WriteStep step) {
  return step == WriteStep::format_open || step == WriteStep::format_process || step == WriteStep::format_close ||
         step == WriteStep::empty;
}

// Open, process, close of one file; the step that failed, else none.
WriteStep write_one(mux_context_t* ctx, const char16_t* mode, std::uint32_t op, VP_INT arg, int* process_result,
                    bool (*before_process)(mux_context_t*)) {
  mux_image_t* r = img_of(ctx);
  fmt_stream_ref_t& s = r->stream;
  if (s.ops->open(s.handle, r->name, mode) < 0) return WriteStep::stream_open;
  fill_record(r);
  if (ctx->format->open(ctx->fctx) != 0) {
    s.ops->close(s.handle);
    discard_file(ctx, mode);
    return WriteStep::format_open;
  }
  if (before_process) before_process(ctx);
  *process_result = ctx->format->process(ctx->fctx, op, arg, 0);
  const int closed = ctx->format->close(ctx->fctx);
  const int sclosed = s.ops->close(s.handle);
  const WriteStep failed = *process_result < 0 && *process_result != -2 ? WriteStep::format_process
                           : closed != 0                                ? WriteStep::format_close
                           : sclosed < 0                                ? WriteStep::stream_close
                                                                        : WriteStep::none;
  if (failed != WriteStep::none) {
    discard_file(ctx, mode);
    return failed;
  }
  if (s.ops->func && s.ops->func(MW_STREAM_WAIT_FREE, reinterpret_cast<std::uintptr_t>(r->name)) < 0)
    return WriteStep::wait_free;
  // A format that takes the record but writes nothing (one meant for
  // another kind of output, left selected, or no picture in the object
  // yet: -2) closes without an error: its empty file is no picture.
  if (created_empty(ctx, mode)) {
    if (AMP_dmf_del_file(0, r->name) < 0) printk("%sthe empty picture's file could not be removed", who(ctx));
    return WriteStep::empty;
  }
  return WriteStep::none;
}

bool piv_message(mux_context_t*) {
  app_msg(HMSG_PIV_WRITE);
  return true;
}
bool mjpeg_message(mux_context_t*) {
  app_msg(HMSG_MJPEG_WRITE);
  return true;
}

// The PIV context ends (stream end, failure or stop).
void piv_end(mux_context_t* ctx) {
  set_flags(kFlagPivFree);
  ctx->state = 0;
  if (rec_mux_av_t* av = owner_of(ctx)) av->piv_busy = 0;
  release(ctx);
}

// Stream 2 of a recording: the next PIV picture not yet taken, or the end.
bool next_piv(mux_image_t* r, exif::Frame* out) {
  for (std::uint32_t n = 1; n <= kPivSearch; ++n) {
    exif::Frame f;
    if (!exif::peek(r->obj_id, static_cast<int>(n), &f) || f.size == 0) return false;
    if (f.desc.pts == exif::kConsumed) continue;
    // The end of the stream is every reader's, whatever stream it names.
    if (f.size != IAV_SIZE_EOS && fmt_get_desc_stream(&f.desc) != 2) continue;
    *out = f;
    return true;
  }
  return false;
}

int piv_ready(mux_context_t* ctx, std::uint32_t count) {
  mux_image_t* r = img_of(ctx);
  printk("[ [ [IMAGE PIV DATA READY %d] ] ] %x", static_cast<int>(count), r->obj_id);
  for (;;) {
    exif::Frame f;
    if (!next_piv(r, &f)) return 0;
    if (f.size == IAV_SIZE_EOS) {
      exif::mark_used(f);
      piv_end(ctx);
      return 0;
    }
    auto fail = [&](const char* what, int code) {
      printk(" mmgr_piv_data_ready2: %s", what);
      exif::mark_used(f);
      drop_stream(ctx);
      piv_end(ctx);
      return code;
    };
    if (!take_format(ctx)) return fail("format open fail", MUX_ERR_OPEN);
    if (!take_stream(r->stream_type, &r->stream)) return fail("stream open fail", MUX_ERR_PROCESS);
    if (dmf_create_file(0, r->extension, r->name, kNameUnits, 0) < 0) return fail("DMF create fail", MUX_ERR_NAME);
    int processed = 0;
    const WriteStep step = write_one(ctx, u"w", EXIF_MODE_MAIN, kPivSearch, &processed, piv_message);
    if (step != WriteStep::none) return fail(step_text(step), format_step(step) ? MUX_ERR_OPEN : MUX_ERR_PROCESS);
    drop_stream(ctx);
  }
}

// Mode 1: no file; the addresses of the raw and YUV pictures are handed on.
int raw_ready(mux_context_t* ctx) {
  if (ctx->state == 1) {
    if (!ctx->quiet) tell_inst(ctx, REC_INST_CAPTURE_STARTED);
    ctx->state = 2;
  }
  std::uint32_t y = 0, uv = 0, pitch = 0;
  const std::uint32_t raw = iav_get_raw_pic_addr();
  iav_get_encode_pic_info(&y, &uv, &pitch);
  printk("MMGR_RAWADDR=%x MMGR_Y_ADDR=%x MMGR_UV_ADDR=%x", raw, y, uv);
  rec_core_set_raw_addrs(raw, y, uv);
  set_flags(kFlagImageFree);
  tell_stm(ctx, REC_STM_CAPTURE_DONE, 0x80000u);
  set_flags(REC_FLAG_RAW_DONE);
  tell_inst(ctx, REC_INST_CAPTURE_STARTED | REC_INST_CAPTURE_DONE);
  ctx->state = 0;
  release(ctx);
  return 0;
}

// The picture must fit the card and the bitstream buffer: false after the
// capture was abandoned.
bool room_for_picture(mux_context_t* ctx) {
  mux_image_t* r = img_of(ctx);
  if (AMP_system_cmd(0xb0000084u, 0, 0) < 0) {
    printk("%sNo card present", who(ctx));
    flush(ctx);
    return false;
  }
  exif::Frame main, thm;
  std::uint64_t size = 0;
  if (exif::peek(r->obj_id, 1, &main) && main.size != IAV_SIZE_EOS) size = main.size;
  std::uint32_t thumb = 0;
  if (r->mode == MUX_IMG_NORMAL && exif::peek(r->obj_id, 2, &thm) && thm.size != IAV_SIZE_EOS) thumb = thm.size;
  if (photo_kind(ctx)) printk("full %d", static_cast<int>(size)), printk("thm %d", static_cast<int>(thumb));
  size += thumb;
  if (photo_kind(ctx)) printk("total size %d", static_cast<int>(size));
  const std::uint64_t free_kb = free_space_kb();
  if (free_kb < size / 1024 + 1024) {
    printk("%sencoded jpeg size > freespace!", who(ctx));
    const bool quiet = ctx->quiet;
    const rec_mux_av_t* owner = owner_of(ctx);  // the context is given back by the flush
    flush(ctx);
    if (!quiet) tell_stm(owner, REC_STM_NO_SPACE);
    return false;
  }
  if (r->mode == MUX_IMG_NORMAL) {
    const std::uint64_t needed = ctx->quiet ? size - thumb + kQuietReserve : size;
    if (needed > r->bits_end - r->bits_base) {
      if (photo_kind(ctx))
        printk(" PHOTOMMGR: Bitstream buffer %d < Picture size %d!", static_cast<int>(r->bits_end - r->bits_base),
               static_cast<int>(needed));
      else
        printk(" MMGR: Bitstream buffer < Picture size!");
      flush(ctx);
      return false;
    }
  }
  return true;
}

// A movie's thumbnail outputs: the DCF side file and the AVCHD data file.
enum class MovieSide { none, thm, tdt };
MovieSide movie_side(const mux_image_t* r) {
  const auto is = [r](const char16_t* e) { return mw_wcsnicmp(r->extension, e, 5) == 0; };
  return is(u"THM") ? MovieSide::thm : is(u"TDT") ? MovieSide::tdt : MovieSide::none;
}

// The file of the next picture (false: none could be named).
bool name_picture(mux_context_t* ctx, const char16_t** mode) {
  mux_image_t* r = img_of(ctx);
  if (!stream_writes_files(r->stream)) {
    std::memset(r->name, 0, sizeof r->name);
    std::memcpy(r->name, kNoFileName, sizeof kNoFileName - sizeof(char16_t));
    std::size_t n = std::char_traits<char16_t>::length(r->name);
    r->name[n++] = u'.';
    for (std::size_t k = 0; k < 5 && r->extension[k] != 0 && n + 1 < kNameUnits; ++k) r->name[n++] = r->extension[k];
    *mode = u"w";
    return true;
  }
  if (const MovieSide side = movie_side(r); side != MovieSide::none) {
    // A movie's thumbnail goes beside it: the side file of its name, or
    // the AVCHD tree's one thumbnail data file, added to at its end.
    char16_t movie[kNameUnits];
    std::memcpy(movie, r->name, sizeof movie);
    const bool tdt = side == MovieSide::tdt;
    if (AMP_dmf_get_cor_file(tdt ? 2 : 0, movie, kCorThumbFile, r->name, kNameUnits, 0) < 0 || r->name[0] == 0) {
      printk("MMGR: no thumbnail file for the movie");
      return false;
    }
    *mode = tdt ? u"a" : u"w";
    return true;
  }
  if (capvpic_kind(ctx) && r->name[0] != 0) {
    // The playback capture names its file itself.
    *mode = u"w";
    return true;
  }
  if (r->append && r->append_toggle == 1) {
    if (AMP_dmf_get_cur_file(0, r->name, kNameUnits) < 0) return false;
    r->append_toggle = 0;
    *mode = u"r+";
    return true;
  }
  if (dmf_create_file(0, r->extension, r->name, kNameUnits, 0) < 0) return false;
  r->append_toggle = 1;
  *mode = u"w";
  return true;
}

// A format that marks its frames taken instead of removing them (the bare
// stream writer) leaves them at the front, and in mode 0 the picture's
// thumbnail after them: both go, or the next picture would be one of them.
void drop_taken(mux_image_t* r) {
  const int obj = static_cast<int>(r->obj_id);
  bool dropped = false;
  exif::Frame f;
  while (exif::peek(r->obj_id, 1, &f) && f.size != 0 && f.size != IAV_SIZE_EOS && f.desc.pts == exif::kConsumed) {
    iavobj_remove_next_frame(obj);
    dropped = true;
  }
  if (dropped && r->mode == MUX_IMG_NORMAL && exif::peek(r->obj_id, 1, &f) && f.size != 0 &&
      f.size != IAV_SIZE_EOS && f.type == exif::kTypeThumb)
    iavobj_remove_next_frame(obj);
}

// The photo kind looks at what follows its picture: an end of stream that
// closes the capture goes with it.
void after_photo(mux_image_t* r) {
  exif::Frame next;
  const bool any = exif::peek(r->obj_id, 1, &next);
  printk("PHOTOMMGR: peek_size = 0x%x  %d", any ? next.size : 0u, any ? static_cast<int>(next.size) : 0);
  if (any && next.size == IAV_SIZE_EOS && r->pictures_left == 0) iavobj_remove_next_frame(static_cast<int>(r->obj_id));
}

int write_pictures(mux_context_t* ctx) {
  mux_image_t* r = img_of(ctx);
  rec_mux_av_t* av = owner_of(ctx);
  const bool burst = av != nullptr && av->burst_running != 0;
  const bool tell = !ctx->quiet && !burst;
  while (r->pictures_left != 0) {
    exif::Frame first;
    if (!exif::peek(r->obj_id, 1, &first) || first.size == 0) return 0;  // more data comes
    if (first.size == IAV_SIZE_EOS) {
      // The end of one run of several: the next run's pictures follow.
      if (av != nullptr && av->runs_to_come != 0) {
        iavobj_remove_next_frame(static_cast<int>(r->obj_id));
        --av->runs_to_come;
        continue;
      }
      finish(ctx, REC_INST_CAPTURE_DONE);
      return 0;
    }
    if (tell && !capvpic_kind(ctx) && r->mode != MUX_IMG_SINGLE && r->pictures_left == 1)
      tell_stm(ctx, REC_STM_CAPTURE_DONE);
    if (!take_format(ctx)) {
      flush(ctx);
      return MUX_ERR_PROCESS;
    }
    if (!take_stream(r->stream_type, &r->stream)) {
      drop_stream(ctx);
      flush(ctx);
      return MUX_ERR_PROCESS;
    }
    const char16_t* mode = u"w";
    if (!name_picture(ctx, &mode)) {
      drop_stream(ctx);
      flush(ctx);
      return MUX_ERR_NAME;
    }
    int processed = 0;
    const std::uint32_t op = movie_side(r) == MovieSide::none ? EXIF_MODE_FULL : EXIF_MODE_THUMB;
    const WriteStep step = write_one(ctx, mode, op, 0, &processed, nullptr);
    if (step == WriteStep::stream_open) {
      // A file this write would have made goes again; one it adds to (the
      // thumbnails of every clip) stays as it is.
      if (mode[0] == u'w') {
        if (ff_file_t* f = ff_fopen(r->name, u"w")) ff_fclose(f);
        AMP_dmf_del_file(0, r->name);
      }
      const bool photo = photo_kind(ctx);  // the flush gives the context back
      drop_stream(ctx);
      flush(ctx);
      return photo ? MUX_ERR_NO_CARD : MUX_ERR_PROCESS;
    }
    if (step != WriteStep::none) {
      // The picture is lost (its file is gone again): the capture ends and
      // the recorder hears of it. A movie thumbnail too big for its room
      // may be coded again smaller.
      if (step == WriteStep::format_process && processed == FMT_ERR_TOO_BIG && av != nullptr && av->movie_thumbs)
        av->thumb_too_big = 1;
      printk("mmgr_image_write: %s", step_text(step));
      drop_stream(ctx);
      flush(ctx);
      return format_step(step) ? MUX_ERR_OPEN : MUX_ERR_PROCESS;
    }
    drop_stream(ctx);
    drop_taken(r);
    --r->pictures_left;
    if (photo_kind(ctx)) after_photo(r);
    if (r->pictures_left == 0 || (av != nullptr && av->single_picture)) {
      if (tell && r->mode == MUX_IMG_SINGLE && r->pictures_left == 0) tell_stm(ctx, REC_STM_CAPTURE_DONE);
      // The playback capture hears of its last picture, quiet as it is.
      if (capvpic_kind(ctx) && r->pictures_left == 0) tell_stm(ctx, REC_STM_CAPTURE_DONE);
      finish(ctx, REC_INST_CAPTURE_DONE);
      return 0;
    }
  }
  return 0;
}

int jpeg_ready(mux_context_t* ctx, std::uint32_t count) {
  mux_image_t* r = img_of(ctx);
  if (ctx->state == 0) return 0;
  if (r->stream_id == 2) return piv_ready(ctx, count);
  switch (r->mode) {
    case MUX_IMG_RAW: return raw_ready(ctx);
    case MUX_IMG_SIGNAL:
      printk("MMGR_IMAGE_SIGNAL_FCTL");
      set_flags(kFlagImageFree);
      ctx->state = 0;
      release(ctx);
      return 0;
    case MUX_IMG_FLUSH:
      printk("MMGR_IMAGE_FLUSH_BUFFER");
      flush(ctx);
      return 0;
    default: break;
  }
  if (ctx->state == 1) {
    if (!ctx->quiet) tell_inst(ctx, REC_INST_CAPTURE_STARTED);
    ctx->state = 2;
  }
  if (!take_stream(r->stream_type, &r->stream)) {
    flush(ctx);
    return MUX_ERR_PROCESS;
  }
  const bool files = stream_writes_files(r->stream);
  release_stream(&r->stream);
  if (files && !room_for_picture(ctx)) return 0;
  return write_pictures(ctx);
}

// Still motion-JPEG pictures: a file each.
int mjpeg_pictures(mux_context_t* ctx, std::uint32_t count) {
  mux_image_t* r = img_of(ctx);
  if (ctx->state == 0) return 0;
  if (ctx->state == 1) {
    if (!ctx->quiet) tell_inst(ctx, REC_INST_MJPEG_STARTED);
    ctx->state = 2;
  }
  // 0xffff: the DSP's run ended; what it left is written, and pictures it
  // never coded are given up rather than waited for.
  const bool run_end = count == 0xffff;
  if (run_end) count = r->pictures_left;
  for (std::uint32_t i = 0; i < count && r->pictures_left != 0; ++i) {
    printk("mmgr_c_image_data_ready %d %d %d", static_cast<int>(i), static_cast<int>(count),
           static_cast<int>(r->pictures_left));
    auto fail = [&](const char* what, int code) {
      printk(" mmgr_c_image_data_ready: %s", what);
      drop_stream(ctx);
      flush(ctx);
      r->pictures_written = 0;
      return code;
    };
    if (!take_format(ctx) || !take_stream(r->stream_type, &r->stream)) return fail("format open fail", MUX_ERR_PROCESS);
    if (dmf_create_file(0, r->extension, r->name, kNameUnits, 0) < 0) return fail("DMF create fail", MUX_ERR_NAME);
    int processed = 0;
    const WriteStep step = write_one(ctx, u"w", EXIF_MODE_MAIN, kPivSearch, &processed, mjpeg_message);
    if (step == WriteStep::empty && processed == -2) {
      // No picture in the object yet (its empty file went): the next
      // message brings it.
      drop_stream(ctx);
      break;
    }
    if (step != WriteStep::none) {
      if (step == WriteStep::stream_open) AMP_dmf_del_file(0, r->name);
      return fail(step_text(step), MUX_ERR_PROCESS);
    }
    drop_stream(ctx);
    if (processed == -2) {
      // No picture in the object yet: the next message brings it.
      AMP_dmf_del_file(0, r->name);
      break;
    }
    --r->pictures_left;
    ++r->pictures_written;
  }
  if (run_end && r->pictures_left != 0) {
    printk("mmgr_c_image_data_ready: the run ended %d pictures short", static_cast<int>(r->pictures_left));
    r->pictures_left = 0;
  }
  if (r->pictures_left != 0) return 0;
  r->pictures_written = 0;
  iavobj_clear_frame_thres(static_cast<int>(r->obj_id));
  iavobj_clear_mem_runout(static_cast<int>(r->obj_id));
  delete_object(ctx);
  set_flags(kFlagImageFree);
  ctx->state = 0;
  if (!ctx->quiet) tell_inst(ctx, REC_INST_MJPEG_DONE);
  tell_stm(ctx, REC_STM_MJPEG_DONE);
  app_msg(HMSG_IMAGE_DONE);
  release(ctx);
  return 0;
}

// A context of the instance's pool with the request's common settings.
rec_mux_av_t* av_owner(int instance) { return rops() && rops()->av_instance ? rops()->av_instance(instance) : nullptr; }

mux_context_t* take_context(const mux_image_req_t* req, int instance, const char* fail_msg,
                            rec_mux_av_t* owner = nullptr, int (*owner_flags)(int, std::uint32_t) = nullptr) {
  rec_mux_av_t* o = owner != nullptr ? owner : av_owner(instance);
  mux_context_t* ctx =
      req && o ? mw_mmgr_get_image_context(o->pool, o->stm_target, static_cast<std::uint8_t>(instance)) : nullptr;
  if (ctx == nullptr) {
    printk("%s", fail_msg);
    return nullptr;
  }
  mux_image_t* r = img_of(ctx);
  const std::uint32_t obj_id = req->object;
  *r = mux_image_t{};
  r->owner = o;
  r->owner_flags = owner_flags;
  r->photo = owner != nullptr;
  r->tag = MUX_CTX_IMAGE;
  r->obj_id = obj_id;
  r->format_id = req->format_id;
  r->stream_type = req->stream_type;
  std::memcpy(r->extension, req->extension, sizeof r->extension);
  r->width = req->width;
  r->height = req->height;
  r->thm_width = req->thm_width;
  r->thm_height = req->thm_height;
  r->mode = req->mode & 0x7f;
  r->new_name = req->reference == 0;
  ctx->quiet = (req->mode & MUX_IMG_QUIET) != 0;
  ctx->state = 0;
  if (r->mode == MUX_IMG_NORMAL) {
    r->bits_base = iavobj_get_bits_base(static_cast<int>(obj_id));
    r->bits_end = r->bits_base + iavobj_get_bits_len(static_cast<int>(obj_id));
  } else {
    r->bits_base = kWindowBase;
    r->bits_end = kWindowEnd;
  }
  return ctx;
}

// PIV and still MJPEG: stream 2 of the recording, 160 x 120 thumbnails.
mux_image_t* init_stream2(const mux_image_req_t* req, int instance, const char* fail_msg) {
  mux_context_t* ctx = take_context(req, instance, fail_msg);
  if (ctx == nullptr) return nullptr;
  mux_image_t* r = img_of(ctx);
  r->stream_id = 2;
  r->new_name = 1;
  r->append = 0;
  r->pictures_left = 1;
  r->thm_width = 160;
  r->thm_height = 120;
  r->raw_size = 0xffffff;
  r->bits_base = iavobj_get_bits_base(static_cast<int>(r->obj_id));
  r->bits_end = r->bits_base + iavobj_get_bits_len(static_cast<int>(r->obj_id));
  return r;
}

// What a photo request sets besides the common settings.
void photo_settings(mux_context_t* ctx, const mux_image_req_t* req) {
  mux_image_t* r = img_of(ctx);
  r->append = req->append;
  r->pictures_left = req->pictures;
  r->raw_size = static_cast<std::uint32_t>(req->width) * req->height * 2;
  r->stream_id = 0;
  r->burst_offset = r->owner ? r->owner->burst_running : 0;
}

}  // namespace

int mmgr_init_photo(const mux_image_req_t* req, int instance) {
  mux_context_t* ctx = take_context(req, instance, "mmgr_init_photo: unable to get context");
  if (ctx == nullptr) return -1;
  photo_settings(ctx, req);
  mux_image_t* r = img_of(ctx);
  if (req->reference != 0 && r->owner->movie_thumbs) AMP_dmf_get_cur_file(2, r->name, kNameUnits);
  return 0;
}

int mmgr_init_pure_photo(const mux_image_req_t* req, int instance, rec_mux_av_t* owner,
                         int (*owner_flags)(int, std::uint32_t)) {
  if (owner == nullptr) {
    printk("mmgr_init_pure_photo: unable to get context");
    return -1;
  }
  mux_context_t* ctx = take_context(req, instance, "mmgr_init_pure_photo: unable to get context", owner, owner_flags);
  if (ctx == nullptr) return -1;
  photo_settings(ctx, req);
  // The format and the stream kind are looked up now: a capture without
  // them is refused before the DSP starts.
  mux_image_t* r = img_of(ctx);
  if (!take_format(ctx) || !take_stream(r->stream_type, &r->stream)) {
    printk("mmgr_init_pure_photo: no format or stream for the picture");
    release(ctx);
    return -1;
  }
  format_release(ctx);
  release_stream(&r->stream);
  return 0;
}

int mmgr_init_capvpic(const mux_image_req_t* req, const char16_t* name, rec_mux_av_t* owner,
                      int (*owner_flags)(int, std::uint32_t)) {
  printk("mmgr_init_capvpic_start");
  if (owner == nullptr || req == nullptr) {
    printk("mmgr_init_capvpic: unable to get context");
    return -1;
  }
  mux_context_t* ctx =
      take_context(req, req->instance, "mmgr_init_capvpic: unable to get context", owner, owner_flags);
  if (ctx == nullptr) return -1;
  mux_image_t* r = img_of(ctx);
  r->photo = 0;
  r->capvpic = 1;
  ctx->quiet = 1;
  r->append = req->append;
  r->pictures_left = req->pictures;
  r->raw_size = static_cast<std::uint32_t>(req->width) * req->height * 2;
  r->stream_id = 0;
  for (std::uint32_t k = 0; name != nullptr && k < kNameUnits && name[k] != 0; ++k) r->name[k] = name[k];
  r->name[kNameUnits - 1] = 0;
  r->info_present = req->info != nullptr;
  if (req->info != nullptr) std::memcpy(r->info, req->info, sizeof r->info);
  printk("mmgr_init_capvpic_end");
  return 0;
}

int recmux_capvpic_func(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  mux_context_t* ctx = slot ? slot->ctx : nullptr;
  if (ctx == nullptr || ctx->type != MUX_CTX_IMAGE || ctx->priv == nullptr) return 0;
  switch (code) {
    case MMGR_MSG_CAPTURE:
      if (ctx->state != 0) return 0;
      // The picture context before it must have given its object back.
      if (wait_flags(kFlagImageFree) != 0) printk("PHOTOMMGR: the last picture context is still busy");
      return recmux_av_image(code, param, ctx);
    case MMGR_MSG_JPEG: return recmux_av_image(code, param, ctx);
    default: return 0;
  }
}

int recmux_photo_func(std::uint32_t code, std::uint32_t param, mmgr_ctx_t* slot) {
  mux_context_t* ctx = slot ? slot->ctx : nullptr;
  if (ctx == nullptr || ctx->type != MUX_CTX_IMAGE || ctx->priv == nullptr) return 0;
  switch (code) {
    case MMGR_MSG_CAPTURE:
    case MMGR_MSG_JPEG: return recmux_av_image(code, param, ctx);
    default: printk("No such command recmux_photo_func"); return 0;
  }
}

int mmgr_cancel_photo(int instance) { return mmgr_cancel_pure_photo(av_owner(instance)); }

int mmgr_cancel_pure_photo(rec_mux_av_t* o) {
  if (o == nullptr || o->pool == nullptr) return 0;
  int n = 0;
  for (int k = 0; k < o->pool->context_count; ++k) {
    mux_context_t* ctx = &o->pool->contexts[k];
    if (!ctx->used || ctx->type != MUX_CTX_IMAGE || ctx->priv == nullptr || ctx->state != 0) continue;
    release(ctx);
    ++n;
  }
  return n;
}

int mmgr_drop_unwritten_photo(rec_mux_av_t* o) {
  if (o == nullptr || o->pool == nullptr) return 0;
  int n = 0;
  for (int k = 0; k < o->pool->context_count; ++k) {
    mux_context_t* ctx = &o->pool->contexts[k];
    if (!ctx->used || ctx->type != MUX_CTX_IMAGE || ctx->priv == nullptr || ctx->state > 1) continue;
    release(ctx);
    ++n;
  }
  return n;
}

int mmgr_init_piv(const mux_image_req_t* req, int instance) {
  return init_stream2(req, instance, " mmgr_init_piv get context fail") ? 0 : -1;
}

int mmgr_init_still_mjpeg(const mux_image_req_t* req, int instance) {
  mux_image_t* r = init_stream2(req, instance, " mmgr_init_still_mjpeg get context fail");
  if (r == nullptr) return -1;
  r->pictures_left = r->owner ? r->owner->mjpeg_pictures : 1;
  r->pictures_written = 0;
  return 0;
}

int recmux_av_image(std::uint32_t code, std::uint32_t param, mux_context_t* ctx) {
  switch (code) {
    case MMGR_MSG_CAPTURE:
    case MMGR_MSG_STILL_MJPEG:
      if (ctx->state != 0) return 0;
      ctx->command = code;
      ctx->state = 1;
      return 0;
    case MMGR_MSG_PIV:
      if (ctx->state != 0) return 0;
      if (wait_flags(kFlagPivFree) != 0) printk("mmgr: PIV context still busy, arming anyway");
      ctx->state = 1;
      return 0;
    case MMGR_MSG_PIV_STOP:
      if (ctx->state == 0) return 0;
      printk("mmgr stop piv capture");
      piv_end(ctx);
      return 0;
    case MMGR_MSG_JPEG: return jpeg_ready(ctx, param);
    case MMGR_MSG_MJPEG:
      printk("mmgr MJPEG data ready %d", static_cast<int>(param));
      return mjpeg_pictures(ctx, param);
    default: return 0;
  }
}
