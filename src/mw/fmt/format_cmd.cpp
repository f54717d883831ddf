// The format class: registration of the container formats, lending of their
// tables, parameter forwarding, probing by file name, and the dispatch of
// the framework's general services.
#include "mw/fmt.h"
#include "mw/fmt_conv.h"
#include "mw/fmt_feed.h"
#include "mw/registry.h"
#include "sys/printk.h"

namespace {

// Pointers and plain numbers share the VP_INT command arguments; w packs an address into one and
// ptr unpacks it with no check, so the command id alone decides how an argument is read.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }
template <typename T>
T* ptr(VP_INT v) {
  return reinterpret_cast<T*>(v);
}

// Registration appends, so the ids in use run from 0 to format_count - 1 without gaps; slot tests
// against the table's capacity instead.
bool valid_id(VP_INT id) { return id >= 0 && id < mw_registry.format_count; }

int bad_id(VP_INT id) {
  printk("MW didn't have such format implementation -- %d", static_cast<int>(id));
  return -1;
}

// The table at id, or null for an id outside the registry.
const mw_format_ops* slot(VP_INT id) { return id >= 0 && id < MW_MAX_FORMATS ? mw_registry.formats[id] : nullptr; }

// Walks the tables in registration order and stops at the first that has the kind bit and answers
// the probe with exactly 0, so registering earlier means priority. Returns 1 on a hit and 0
// otherwise, leaving *out untouched on a miss.
int find_by_kind(const char16_t* name, const mw_format_ops** out, int bit) {
  for (int id = 0; id < mw_registry.format_count; ++id) {
    const mw_format_ops* ops = mw_registry.formats[id];
    int kind = ops->func(MW_FMT_GET_KIND, 0);
    // -1 has all bits set and would pass the mask test, so it is ruled out first.
    if (kind == -1 || (kind & bit) == 0) continue;
    if (ops->func(MW_FMT_PROBE_EXTENSION, w(name)) == 0) {
      if (out) *out = ops;
      return 1;
    }
  }
  return 0;
}

// rec holds three words: the context, the parameter id and the value, which goes to the table's
// set or get as it stands. The id is checked before rec, so a bad id is reported even when rec is
// null.
int forward_param(VP_INT id, const VP_INT* rec, bool set) {
  if (!valid_id(id)) return bad_id(id);
  if (rec == nullptr) return -1;
  const mw_format_ops* ops = mw_registry.formats[id];
  auto* ctx = ptr<ctx_format_t>(rec[0]);
  auto pid = static_cast<std::uint32_t>(rec[1]);
  return set ? ops->set(ctx, pid, rec[2]) : ops->get(ctx, pid, rec[2]);
}

// A host pointer does not fit the 32-bit result: commands that answer a
// record or a context write it to the pointer in p1 and answer 0 (-1 for
// none).
int hand_out(VP_INT out, void* p) {
  // A null p is stored too, so the caller's pointer does not keep an old value when there is
  // nothing to hand out.
  if (out != 0) *ptr<void*>(out) = p;
  return p ? 0 : -1;
}

}  // namespace

// A full table answers -1 before init runs and leaves *id alone. A format whose init fails still
// answers 0, so callers must look at *id, which is then -1, to know whether it was added.
int fmt_register(const mw_format_ops* ops, std::int32_t* id) {
  if (mw_registry.format_count >= MW_MAX_FORMATS) {
    printk("Too many MW format implementation were registered.");
    return -1;
  }
  if (ops->init() < 0) {
    *id = -1;
    return 0;
  }
  *id = mw_registry.format_count;
  // The id handed out is the count before the increment, which is the index of the new entry.
  mw_registry.formats[mw_registry.format_count++] = ops;
  return 0;
}

int fmt_get_impl(VP_INT id, const mw_format_ops** out) {
  if (!valid_id(id)) return bad_id(id);
  *out = mw_registry.formats[id];
  return 0;
}

// Clears the caller's pointer and nothing else; the table stays registered and can be fetched
// again.
int fmt_release_impl(const mw_format_ops** out) {
  if (out) *out = nullptr;
  return 0;
}

int fmt_set_param(VP_INT id, const VP_INT* rec) { return forward_param(id, rec, true); }
int fmt_get_param(VP_INT id, const VP_INT* rec) { return forward_param(id, rec, false); }
int fmt_find_demuxer(const char16_t* name, const mw_format_ops** out) {
  return find_by_kind(name, out, FMT_KIND_DEMUXER);
}
int fmt_find_editor(const char16_t* name, const mw_format_ops** out) {
  return find_by_kind(name, out, FMT_KIND_EDITOR);
}

// Handles the registry commands itself and passes any other command to mw_format_func, whose
// result it returns.
int mw_format_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (cmd) {
    case MW_FMT_REGISTER: return fmt_register(ptr<const mw_format_ops>(p1), ptr<std::int32_t>(p2));
    case MW_FMT_GET_IMPL: return fmt_get_impl(p1, ptr<const mw_format_ops*>(p2));
    case MW_FMT_RELEASE_IMPL: return fmt_release_impl(ptr<const mw_format_ops*>(p1));
    case MW_FMT_SET_PARAM: return fmt_set_param(p1, ptr<const VP_INT>(p2));
    case MW_FMT_GET_PARAM: return fmt_get_param(p1, ptr<const VP_INT>(p2));
    default: return mw_format_func(cmd, p1, p2);
  }
}

int mw_format_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  // General commands carry bit 0x100; anything without it is refused here, before the switch.
  if ((cmd & 0x100u) == 0) {
    printk("mw_format_func(): Unknown cmd 0x%x", cmd);
    return -1;
  }
  switch (cmd) {
    case MW_FMT_GET_FILE_TYPE: return fmt_get_file_type(ptr<const char16_t>(p2));
    case MW_FMT_RUN_ON_FILE: {
      // p2 addresses three words: the movie, then two arguments passed on unchanged.
      const VP_INT* a = ptr<const VP_INT>(p2);
      return fmt_demux_run_on_file(ptr<const mw_format_ops>(p1), ptr<fmt_movie_t>(a[0]), a[1], a[2]);
    }
    case MW_FMT_GET_MEDIA_INFO: {
      // Here the four-word argument block comes in p1, and p2 is not used.
      const VP_INT* a = ptr<const VP_INT>(p1);
      return fmt_get_media_info(ptr<const mw_format_ops>(a[0]), ptr<void>(a[1]), a[2], a[3]);
    }
    case MW_FMT_CREATE_CACHE: return fmt_create_cache();
    case MW_FMT_CACHE_MOVIE: return hand_out(p1, fmt_cache_movie(ptr<const char16_t>(p2)));
    case MW_FMT_CACHE_IMAGE: return hand_out(p1, fmt_cache_image(ptr<const char16_t>(p2)));
    case MW_FMT_CACHE_SOUND: return hand_out(p1, fmt_cache_sound(ptr<const char16_t>(p2)));
    case MW_FMT_ALIGN_BITS: return fmt_align_bits_wp(static_cast<int>(p1), static_cast<std::uint32_t>(p2));
    case MW_FMT_FRAME_TICKS: return static_cast<int>(fmt_frame_ticks(ptr<const fmt_movie_t>(p2)));
    case MW_FMT_VIDEO_FRAMES_TO_PTS: {
      auto* r = ptr<fmt_vframes_req_t>(p2);
      // The result goes back through the request record; the return value is 0 whatever was
      // computed.
      r->result = fmt_video_frames_to_pts(r->movie, r->n);
      return 0;
    }
    case MW_FMT_AUDIO_FRAMES_TO_PTS: {
      auto* r = ptr<fmt_aframes_req_t>(p2);
      r->result = fmt_audio_frames_to_pts(r->movie, r->n);
      return 0;
    }
    case MW_FMT_CALC_SIZE: {
      // These are four packed 32-bit words, not VP_INT words as in the argument blocks above.
      const auto* v = ptr<const std::uint32_t>(p2);
      return static_cast<int>(fmt_calc_size(v[0], v[1], v[2], v[3]));
    }
    case MW_FMT_GET_DESC_STREAM: return fmt_get_desc_stream(ptr<const bits_info_t>(p2));
    case MW_FMT_AUDIO_CLOCK_TO_PTS: {
      const auto* v = ptr<const std::uint32_t>(p2);
      // Only the low 32 bits of the result survive, so a value with bit 31 set comes back
      // negative.
      return static_cast<int>(static_cast<std::uint32_t>(fmt_audio_clock_to_pts(v[0], v[1], v[2], v[3])));
    }
    case 0xb300010eu: return -1;
    case MW_FMT_ALLOC_CONTEXT: return hand_out(p1, fmt_alloc_context());
    // The context comes in p2, although its allocation handed it out through p1.
    case MW_FMT_RELEASE_CONTEXT: return fmt_release_context(ptr<ctx_format_t>(p2));
    case MW_FMT_GET_FILE_INFO: return fmt_get_file_info(ptr<const VP_INT>(p1));
    case MW_FMT_GET_MEDIA_CLASS: return fmt_get_media_class(ptr<const char16_t>(p1));
    case MW_FMT_GET_KIND: {
      // An id with no table answers 0, meaning no kind bits, and prints nothing.
      const mw_format_ops* ops = slot(p1);
      return ops ? ops->func(MW_FMT_GET_KIND, 0) : 0;
    }
    case MW_FMT_FIND_DEMUXER: return fmt_find_demuxer(ptr<const char16_t>(p1), ptr<const mw_format_ops*>(p2));
    case MW_FMT_GET_MIN_SPACE: {
      const mw_format_ops* ops = slot(p1);
      return ops ? ops->func(MW_FMT_GET_MIN_SPACE, p2) : 0;
    }
    case MW_FMT_FIND_EDITOR: return fmt_find_editor(ptr<const char16_t>(p1), ptr<const mw_format_ops*>(p2));
    default:
      printk("mw_format_func(): Unknown general func cmd 0x%x", cmd);
      return -1;
  }
}
