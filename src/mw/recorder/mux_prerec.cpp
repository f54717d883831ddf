// Pre-record: while idle the movie context keeps the encoder's newest frames
// within the buffer and the pre-record time; at the start of a recording it
// keeps whole IDR periods that fit that time.
#include <cstring>

#include "dsp/iavobj.h"
#include "mux_priv.h"
#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw/registry.h"
#include "soc/dram.h"

namespace {

constexpr std::uint32_t kDropped = 0xc0000001u;

struct Desc {
  std::uint32_t addr;
  bits_info_t d;
};

// The k-th waiting descriptor (1-based) of obj.
bool desc_at(std::uint32_t obj, int k, Desc* out) {
  if (obj == 0 || k > iavobj_check_avail_desc(static_cast<int>(obj))) return false;
  out->addr = iavobj_peek_next_frame(static_cast<int>(obj), k);
  if (out->addr == IAV_NO_SLOT) return false;
  std::memcpy(&out->d, dram_span(out->addr, sizeof(bits_info_t)), sizeof(bits_info_t));
  return true;
}
bool empty(const Desc& x) { return (x.d.size_flags >> 8) == 0; }
bool eos(const Desc& x) { return x.d.frame_num == IAV_FRAME_EOS || (x.d.size_flags >> 8) == IAV_SIZE_EOS; }
bool dropped(const Desc& x) { return x.d.pts == kDropped; }
bool is_i(const Desc& x) { return (x.d.size_flags & 7) == 1; }
void drop(const Desc& x) {
  const std::uint32_t w = kDropped;
  std::memcpy(static_cast<std::uint8_t*>(dram_span(x.addr, sizeof(bits_info_t))) + 4, &w, 4);
}
int stream_of(const Desc& x) { return fmt_get_desc_stream(&x.d); }

class KindLock {
 public:
  explicit KindLock(ID mtx) : mtx_(mtx) {
    if (mtx_ > 0) loc_mtx(mtx_);
  }
  ~KindLock() {
    if (mtx_ > 0) unl_mtx(mtx_);
  }
  KindLock(const KindLock&) = delete;
  KindLock& operator=(const KindLock&) = delete;

 private:
  ID mtx_;
};

rec_mux_av_t* av_of(const mux_context_t* ctx) {
  const mmgr_recorder_ops_t* o = mmgr_recorder_ops();
  return o && o->av_instance ? o->av_instance(ctx->instance) : nullptr;
}

// Audio and extra tracks follow the video pictures dropped so far. The
// drops are counted beside the muxer's counters (dropped audio, the track's
// reserved word); audio drops also count as consumed for the release.
void follow_video(const mux_context_t* ctx, fmt_movie_t* m) {
  const double dropped_time = ctx->vdropped * m->vdelta;
  if (m->audio_fmt != 0 && m->adelta > 0) {
    // The nearest whole frame: the sound kept starts within half a frame of
    // the first picture kept, not up to a whole frame before it.
    auto want = static_cast<std::uint32_t>(dropped_time / m->adelta + 0.5);
    if (want > m->dropped_audio) {
      // The frames after those this movie has read: another movie on the
      // same audio object keeps its own place.
      std::uint32_t n = want - m->dropped_audio;
      std::uint32_t marked = 0;
      Desc x{};
      while (marked < n && desc_at(m->aobj_id, static_cast<int>(m->aread + 1), &x) && !empty(x) && !eos(x)) {
        drop(x);
        ++marked;
        m->aread += 1;  // the mux manager releases audio by this count
      }
      m->dropped_audio += marked;
    }
  }
  for (std::uint32_t t = 0; t < m->misc_count && t < 2; ++t) {
    ext_track_t& e = m->misc[t];
    if (e.obj_id == 0 || e.duration == 0) continue;
    auto want = static_cast<std::uint32_t>(dropped_time / e.duration);
    int k = 1;
    Desc x{};
    while (e.reserved0 < want && desc_at(e.obj_id, k, &x) && !empty(x) && !eos(x)) {
      if (!dropped(x)) {
        drop(x);
        ++e.reserved0;
      }
      ++k;
    }
  }
}

// The oldest waiting descriptor of the stream: its position, or 0.
int oldest_waiting(const fmt_movie_t* m, Desc* out) {
  Desc x{};
  for (int k = 1; desc_at(m->vobj_id, k, &x); ++k) {
    if (empty(x) || eos(x)) return 0;
    if (dropped(x) || stream_of(x) != static_cast<int>(m->enc_stream)) continue;
    *out = x;
    return k;
  }
  return 0;
}

// The frames not dropped yet of an object: their count, their bytes and
// the position of the oldest of them.
struct Held {
  std::uint32_t frames = 0, bytes = 0;
  int oldest_at = 0;
};
Held held(std::uint32_t obj) {
  Held h;
  Desc x{};
  for (int k = 1; desc_at(obj, k, &x) && !empty(x) && !eos(x); ++k) {
    if (dropped(x)) continue;
    if (h.oldest_at == 0) h.oldest_at = k;
    ++h.frames;
    h.bytes += x.d.size_flags >> 8;
  }
  return h;
}

}  // namespace

void mmgr_prerec_trim(mux_context_t* ctx) {
  fmt_movie_t* m = static_cast<fmt_movie_t*>(ctx->priv);
  rec_mux_av_t* av = av_of(ctx);
  if (av == nullptr || m->rate == 0 || m->scale == 0) return;
  KindLock lock(av->mutex);
  const std::uint32_t fps = m->rate / m->scale + 1;
  const std::uint32_t period = m->idr_interval * m->N;
  if (period == 0) return;
  const int stream = static_cast<int>(m->enc_stream);
  std::uint32_t count = mmgr_prerec_video_frames(m->vobj_id, stream);
  Desc x{};
  std::uint32_t periods_to_drop = 0;
  if (count >= period) {
    count -= period;
    while (count > 0 && std::uint64_t{count} * 1000 / fps > av->prerec_ms) {
      count = count >= period ? count - period : 0;
      ++periods_to_drop;
    }
  }
  // Drop up to the I picture that starts the first period to keep: each
  // period starts at one of them (an IDR picture; the I pictures between
  // do not count).
  std::uint32_t i_seen = 0;
  for (int k = 1; desc_at(m->vobj_id, k, &x) && !empty(x) && !eos(x); ++k) {
    if (dropped(x) || stream_of(x) != stream) continue;
    if (is_i(x) && i_seen++ == periods_to_drop) break;
    if (is_i(x)) dly_tsk(1);
    drop(x);
    ctx->vdropped += 1;
  }
  follow_video(ctx, m);
}

void mmgr_prerec_idle(mux_context_t* ctx, std::uint32_t count) {
  fmt_movie_t* m = static_cast<fmt_movie_t*>(ctx->priv);
  rec_mux_av_t* av = av_of(ctx);
  if (av == nullptr) return;
  KindLock lock(av->mutex);
  if (ctx->vthreshold == 0) {
    const std::uint32_t vd = iavobj_get_desc_len(static_cast<int>(m->vobj_id)) / 16;
    ctx->vthreshold = vd > 60 ? vd - 60 : 1;
    const std::uint32_t ad = m->aobj_id ? iavobj_get_desc_len(static_cast<int>(m->aobj_id)) / 16 : 0;
    m->athreshold = ad > 120 ? ad - 120 : 1;
  }
  if (count == MMGR_COUNT_DRAIN) {
    const mmgr_recorder_ops_t* o = mmgr_recorder_ops();
    if (o && o->set_flags) o->set_flags(REC_FLAG_PRE_DROP);
    return;
  }
  const std::uint8_t found = m->enc_stream == 0 ? 0x01 : 0x10;
  for (;;) {
    Desc head{};
    const int at = oldest_waiting(m, &head);
    if (at == 0) break;
    // What the pre-record holds: pictures dropped here stay in the object
    // until every stream has dropped those before them, so they do not
    // count; the objects' own fill would keep this loop dropping to the
    // end. With two streams the one whose frame is oldest drops first, so
    // that both keep the same time.
    const Held v = held(m->vobj_id);
    const int await = m->aobj_id ? iavobj_check_avail_desc(static_cast<int>(m->aobj_id)) : 0;
    const int abytes = m->aobj_id ? iavobj_check_unsaved_size(static_cast<int>(m->aobj_id)) : 0;
    const bool full = v.bytes > av->prerec_bytes || v.frames > ctx->vthreshold ||
                      (abytes > 0 && static_cast<std::uint32_t>(abytes) > av->audio_bytes) ||
                      (await > 0 && static_cast<std::uint32_t>(await) > m->athreshold);
    const bool over = (full && v.oldest_at == at) || !is_i(head);
    if (!over) break;
    // Drop the oldest frame of the stream and every one after it up to its
    // next I picture.
    drop(head);
    ctx->vdropped += 1;
    dly_tsk(1);
    Desc x{};
    bool progressed = true;
    while (progressed) {
      progressed = false;
      if (oldest_waiting(m, &x) == 0 || is_i(x)) break;
      drop(x);
      ctx->vdropped += 1;
      dly_tsk(1);
      progressed = true;
    }
    follow_video(ctx, m);
  }
  Desc head{};
  if (oldest_waiting(m, &head) != 0 && is_i(head))
    av->prerec_found = static_cast<std::uint8_t>(av->prerec_found | found);
  else
    av->prerec_found = static_cast<std::uint8_t>(av->prerec_found & ~found);
}

std::uint32_t mmgr_prerec_video_frames(std::uint32_t vobj, int stream) {
  std::uint32_t count = 0;
  bool seen_i = false;
  Desc x{};
  for (int k = 1; desc_at(vobj, k, &x) && !empty(x) && !eos(x); ++k) {
    if (dropped(x) || stream_of(x) != stream) continue;
    seen_i = seen_i || is_i(x);
    if (seen_i) ++count;
  }
  return count;
}
