// Format contexts, file names classified by extension, the format cache and
// the media-information services that run a demuxer over a file.
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/fmt.h"
#include "mw/fmt_avi.h"
#include "mw/fmt_avidemux.h"
#include "mw/fmt_esaudio.h"
#include "mw/fmt_iso.h"
#include "mw/fmt_isodemux.h"
#include "mw/fmt_ts.h"
#include "mw/fmt_wav.h"
#include "mw/impl_tables.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"

namespace {

// The command calls here take integer arguments, so pointers travel as VP_INT. The cast also drops
// const, so the compiler no longer protects what the pointer refers to.
VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

// g_ctx_used[i] is nonzero while g_ctx[i] is lent out. With four slots, a fifth context requested
// while the others are still held comes back null.
constexpr int kContexts = 4;
std::array<ctx_format_t, kContexts> g_ctx;
std::array<std::uint8_t, kContexts> g_ctx_used;

constexpr int kMovies = 64;
constexpr int kImages = 256;
constexpr int kSounds = 64;

// Each ring fills from index 0, and its next_ counter names the slot that the next miss
// overwrites. The block starts zeroed, so a slot not used yet has type 0, which is how
// cache_lookup finds the end of the filled part.
struct fmt_cache_t {
  std::int16_t mutex;
  std::uint32_t next_movie;
  fmt_movie_t movies[kMovies];
  std::uint32_t next_image;
  fmt_image_t images[kImages];
  std::uint32_t next_sound;
  fmt_sound_t sounds[kSounds];
};
fmt_cache_t* g_cache = nullptr;

// Characters after the last '.', or null: an empty name, no '.', or a '.'
// that ends the name (an empty extension would match every entry).
const char16_t* find_ext(const char16_t* name, bool* empty) {
  std::uint32_t n = name ? mw_wcslen(name) : 0;
  *empty = n == 0;
  // Scans backwards, so the last '.' decides: for "A.B.MP4" (n = 7) the loop stops at i = 4 and
  // returns "MP4". For "CLIP." it stops at i = 5, which equals n, and gives null.
  for (std::uint32_t i = n; i > 0; --i) {
    if (name[i - 1] == u'.') return i < n ? name + i : nullptr;
  }
  return nullptr;
}

// The command answers like a string compare: 0 means the two match.
bool ext_is(const char16_t* ext, const char16_t* entry) {
  return AMP_system_cmd(0xb0000071u, w(ext), w(entry)) == 0;
}

struct ExtCode {
  const char16_t* ext;
  int code;
};

// Searched in order, first match wins. THM and TDT have a code here but no entry in kMediaClasses,
// so their media class is 0.
constexpr ExtCode kFileTypes[] = {
    {u"MP4", 3},     {u"M2TS", 0x1002}, {u"MOV", 2},     {u"TS", 0x1000},  {u"JPG", 5},    {u"PLS", 0x11},
    {u"AC3", 0x13},  {u"AAC", 0x12},    {u"PCM", 0x14},  {u"MP3", 0x15},   {u"WAV", 0x16}, {u"MTS", 0x1002},
    {u"MPL", 0x11},  {u"THM", 0x10},    {u"TDT", 0x18},  {u"AVI", 0x19},
};
// The classes use the same numbers as the kind word that fmt_get_file_info switches on: 1 video, 2
// photo, 3 audio, 4 playlist.
constexpr ExtCode kMediaClasses[] = {
    {u"MP4", 1}, {u"MOV", 1}, {u"AVI", 1}, {u"TS", 1},  {u"M2TS", 1}, {u"JPG", 2},
    {u"AAC", 3}, {u"AC3", 3}, {u"PCM", 3}, {u"MP3", 3}, {u"WAV", 3},  {u"PLS", 4},
    {u"MTS", 1}, {u"MPL", 4},
};

// Gives -1 when nothing matches, which the callers turn into their own 0 for unknown.
template <std::size_t N>
int classify(const char16_t* ext, const ExtCode (&table)[N]) {
  for (const ExtCode& e : table)
    if (ext_is(ext, e.ext)) return e.code;
  return -1;
}

// The ring of one record kind inside the cache.
template <typename Rec>
Rec* cache_lookup(const char16_t* name, Rec* ring, std::uint32_t* next, int size, std::uint32_t kind) {
  if (g_cache == nullptr || name == nullptr) return nullptr;
  // Held until return, so the scan, the cursor move and the slot reuse happen as one step. The
  // returned pointer outlives the lock.
  MwMutexLock lock(g_cache->mutex);
  // Slots are taken in order from 0, so the first one without the expected type ends the filled
  // part and nothing after it needs a look.
  for (int i = 0; i < size && ring[i].type == kind; ++i) {
    Rec* r = &ring[i];
    if (mw_wcscmp(r->name, name) != 0) continue;
    // The file's present size is checked against the one in the record. If they differ, the record
    // is kept but marked unparsed and invalid, so the next parse_if_needed runs the demuxer again.
    auto now = static_cast<std::uint32_t>(AMP_system_cmd(0xb0000087u, w(name), 0));
    if (now != r->fsize) {
      r->parsed = 0;
      r->valid = 0;
    }
    // A hit on the slot due for replacement moves the cursor on, so the very next miss does not
    // overwrite the record just handed out. With 64 slots, a hit on slot 63 while *next is 63 sets
    // it to 0.
    if (static_cast<std::uint32_t>(i) == *next) *next = (*next + 1) % size;
    return r;
  }
  // A miss reuses the slot at the cursor, whatever it held. Pointers handed out earlier for that
  // slot now describe the new file, so callers must not keep record pointers for long.
  Rec* r = &ring[*next];
  std::memset(static_cast<void*>(r), 0, sizeof(Rec));
  r->type = kind;
  mw_wcsncpy(r->name, name, 63);
  r->file_type = static_cast<std::uint32_t>(fmt_get_file_type(name));
  *next = (*next + 1) % size;
  return r;
}

fmt_stream_ref_t* source_of(void* record) {
  // Relies on the type word being the first member of each record struct. An unexpected type gives
  // null, which run_demuxer reports as -1.
  switch (*static_cast<std::uint32_t*>(record)) {
    case FMT_KIND_MOVIE: return &static_cast<fmt_movie_t*>(record)->p_source;
    case FMT_KIND_IMAGE: return &static_cast<fmt_image_t*>(record)->p_source;
    case FMT_KIND_SOUND: return &static_cast<fmt_sound_t*>(record)->p_source;
    default: return nullptr;
  }
}

// Clearing the whole reference also drops the handle pointer, which refers to a local variable of
// run_demuxer and would dangle in the cached record after it returns.
void put_stream(fmt_stream_ref_t* ref) {
  if (ref->ops) mw_stream_cmd(MW_STREAM_PUT_OPS, w(&ref->ops), 0);
  *ref = fmt_stream_ref_t{};
}

// Open, parse (mode 1), an optional second process call, close: the common
// road of the media information and of a demuxer run over a file.
int run_demuxer(const mw_format_ops* fmt, void* record, VP_INT stream_id, VP_INT idx_stream_id, bool with_idx,
                const VP_INT* mode10_arg) {
  fmt_stream_ref_t* src = source_of(record);
  if (src == nullptr) return -1;
  // Both stream handles live on this stack frame while the record points at them, so each return
  // below this point must release the streams first.
  STREAM_CONTEXT handle{};
  STREAM_CONTEXT idx_handle{};
  // Only movie records have an index stream. For images and sounds movie is null and idx_stream_id
  // goes unused.
  fmt_movie_t* movie = *static_cast<std::uint32_t*>(record) == FMT_KIND_MOVIE ? static_cast<fmt_movie_t*>(record) : nullptr;
  mw_stream_cmd(MW_STREAM_GET_OPS, stream_id, w(&src->ops));
  src->handle = &handle;
  if (movie && with_idx) {
    mw_stream_cmd(MW_STREAM_GET_OPS, idx_stream_id, w(&movie->p_idx.ops));
    movie->p_idx.handle = &idx_handle;
  }
  auto release_streams = [&] {
    put_stream(src);
    if (movie && with_idx) put_stream(&movie->p_idx);
  };
  // Tested after the stream operations were fetched, so a null format still has to hand them back.
  if (fmt == nullptr) {
    release_streams();
    return -1;
  }
  ctx_format_t* ctx = fmt_alloc_context();
  if (ctx == nullptr) {
    release_streams();
    return -1;
  }
  // Contexts come from the pool with whatever the last user left in them, so these fields are set
  // before open sees them.
  ctx->kind = *static_cast<std::uint32_t*>(record);
  ctx->record = record;
  ctx->instance = nullptr;
  if (fmt->open(ctx) < 0) {
    printk("fmt_get_media_info() fmt->open fail");
    // close runs even after a failed open, and before the context returns to the pool, because it
    // still works on ctx.
    fmt->close(ctx);
    fmt_release_context(ctx);
    release_streams();
    return -1;
  }
  // The result is not looked at. What the parse achieved is read from the record afterwards,
  // through its valid flag, and only open and close decide the return code.
  fmt->process(ctx, 1, 0, 0);
  // Used by fmt_demux_run_on_file alone: after the normal parse, the demuxer gets the caller's
  // extra argument, which for a split recording is the first segment's record.
  if (mode10_arg) fmt->process(ctx, 0x10, *mode10_arg, 0);
  int rc = fmt->close(ctx);
  fmt_release_context(ctx);
  release_streams();
  if (rc < 0) {
    printk("fmt_get_media_info() fmt->close fail");
    return -1;
  }
  return 0;
}

// Runs the media information over a record not parsed yet and gives the
// format reference back whatever the parse gave.
template <typename Rec>
void parse_if_needed(const mw_format_ops* fmt, Rec* r, VP_INT stream_id, VP_INT idx_stream_id) {
  if (r->parsed) return;
  const mw_format_ops* ref = fmt;
  fmt_get_media_info(ref, r, stream_id, idx_stream_id);
  fmt_release_impl(&ref);
}

// The video information of one movie record (step 2 of the video service).
void fill_video_info(const fmt_movie_t* m, fmt_video_info_t* v) {
  v->width = m->width;
  v->height = m->height;
  v->duration_ms = m->limit;
  // A record without a scale gives 0.0 instead of a division by zero. Rate 90000 with scale 3003
  // gives about 29.97.
  v->frame_rate = m->scale ? static_cast<double>(m->rate) / m->scale : 0.0;
  v->max_brate = static_cast<double>(m->max_brate);
  v->min_brate = m->min_brate;
  v->mode = m->mode;
  // M goes in the top byte, N in the next and the IDR interval in the low 16 bits: M = 3, N = 15,
  // interval 1 gives 0x030F0001. N must stay below 256 and the interval below 65536, or they run
  // into the field above.
  v->gop = static_cast<std::uint32_t>(m->M) << 24 | static_cast<std::uint32_t>(m->N) << 16 | m->idr_interval;
  v->audio_fmt = m->audio_fmt;
  v->sample_rate = m->sample_rate;
  v->channels = m->channels;
  std::memset(v->date_str, 0, sizeof v->date_str);
  std::memset(v->time_str, 0, sizeof v->time_str);
  // Copies at most one byte less than the target holds. With the memset before it, the text always
  // ends in a zero even if the source has no terminator.
  std::memcpy(v->date_str, m->date_str, strnlen(m->date_str, sizeof v->date_str - 1));
  std::memcpy(v->time_str, m->time_str, strnlen(m->time_str, sizeof v->time_str - 1));
  v->date_len = m->date_len;
  v->time_len = m->time_len;
  v->user_box_pos = m->user_box_pos;
  v->user_box_size = m->user_box_size;
  // Set only for scale 3003 or 6006, and not at 576 lines, the PAL height: 480 lines with scale
  // 3003 gives 1, 576 lines with the same scale gives 0.
  v->ntsc = m->height != 576 && (m->scale == 3003 || m->scale == 6006) ? 1 : 0;
  // Only an ar_x of exactly 4 gives 1; everything else, an unset 0 included, gives 2.
  v->aspect = m->ar_x == 4 ? 1 : 2;
  v->ps_flag = m->ps_flag;
  v->misc_count = m->misc_count;
  // At most two codes are copied and unused places are set to 0, while misc_count is passed on
  // unchanged.
  for (int i = 0; i < 2; ++i) v->misc_fourcc[i] = i < m->misc_count ? m->misc[i].type : 0;
  v->color_space = m->color_space;
  v->cabac = m->cabac != 0 ? 1 : 0;
}

int get_video_file_info(const mw_format_ops* fmt, const char16_t* name, fmt_video_info_t* v, VP_INT stream_id) {
  fmt_movie_t* m = fmt_cache_movie(name);
  if (m == nullptr) return -1;
  // The same stream id serves both the movie data and its index.
  parse_if_needed(fmt, m, stream_id, stream_id);
  if (!m->valid) {
    printk("Not a valid Video");
    return -1;
  }
  fill_video_info(m, v);
  int slot = AMP_system_cmd(0xb0000084u, 0, 0);
  char16_t letter = name[0] >= u'a' && name[0] <= u'z' ? static_cast<char16_t>(name[0] - 0x20) : name[0];
  // Only a name on the drive the slot number stands for goes on to add up its segments. With slot
  // 3 the letter must be 'D', and "d:" passes because it was raised to upper case. Otherwise the
  // figures of this one file are the answer.
  if (slot < 0 || letter != u'A' + slot) return 0;
  int count = dmf_get_segment_num(2, name);
  // Starts at 1 because the named movie's own duration is already in v. A count of 1 or less,
  // errors included, adds nothing. Lengths of 60000, 60000 and 15000 ms end as 135000.
  for (int k = 1; k < count; ++k) {
    char16_t seg_name[64] = {};
    dmf_get_split_file(2, name, seg_name, k, static_cast<int>(std::size(seg_name)));
    fmt_movie_t* seg = fmt_cache_movie(seg_name);
    if (seg == nullptr) return -1;
    if (!seg->parsed) {
      const mw_format_ops* ref = fmt;
      // The segment's run below receives m as its extra argument, so m has to be parsed first.
      if (!m->parsed) fmt_get_media_info(ref, m, stream_id, stream_id);
      fmt_demux_run_on_file(ref, seg, w(m), stream_id);
      fmt_release_impl(&ref);
    }
    if (!seg->valid) {
      printk("Not a valid Video");
      return -1;
    }
    v->duration_ms += seg->limit;
  }
  return 0;
}

int get_photo_file_info(const mw_format_ops* fmt, const char16_t* name, fmt_photo_info_t* p, VP_INT stream_id) {
  fmt_image_t* img = fmt_cache_image(name);
  if (img == nullptr) return -1;
  parse_if_needed(fmt, img, stream_id, 0);
  if (!img->valid) {
    printk("Not a valid JPEG");
    return -1;
  }
  p->width = img->width;
  p->height = img->height;
  // Points into the cached record instead of copying. It holds only until that slot is reused for
  // another image or the record is parsed again.
  p->exif = &img->exif_info;
  p->thm_width = img->thm_width;
  p->thm_height = img->thm_height;
  p->orientation = img->orientation;
  std::memcpy(p->date_str, img->date_str, sizeof p->date_str);
  return 0;
}

// What the audio decoders take: PCM, IMA ADPCM, MP3, AAC, AC-3.
bool audio_decodable(std::uint32_t fmt) {
  return fmt == 1 || fmt == 0x11 || fmt == 0x55 || fmt == 0xff || fmt == 0x2000;
}

int get_audio_file_info(const mw_format_ops* fmt, const char16_t* name, fmt_audio_info_t* a, VP_INT stream_id) {
  fmt_sound_t* snd = fmt_cache_sound(name);
  if (snd == nullptr) return -1;
  parse_if_needed(fmt, snd, stream_id, 0);
  ff_stat_t st{};
  // The date and time shown for a sound come from its directory entry, not from the sound record.
  ff_stat(name, &st);
  if (!snd->valid) {
    printk("Not a valid audio file");
    return -1;
  }
  a->audio_fmt = static_cast<std::uint16_t>(snd->audio_fmt);
  a->channels = snd->channels;
  a->sample_rate = snd->sample_rate;
  a->bits_per_sample = snd->bits_per_sample;
  a->duration_ms = snd->duration_ms;
  a->bit_rate = snd->bit_rate;
  // FAT packing: year since 1980 in the top 7 bits, then 4 bits of month and 5 of day; time has 5
  // bits of hour, 6 of minute and 5 of two-second units. 0x58CF reads as 2024-06-15 and 0x6DAF as
  // 13:45:30.
  unsigned d = st.kit.mdate, t = st.kit.mtime;
  std::snprintf(a->date_str, sizeof a->date_str, "%04d-%02d-%02d", static_cast<int>(1980 + (d >> 9)),
                static_cast<int>((d >> 5) & 0xf), static_cast<int>(d & 0x1f));
  std::snprintf(a->time_str, sizeof a->time_str, "%02d:%02d:%02d", static_cast<int>(t >> 11),
                static_cast<int>((t >> 5) & 0x3f), static_cast<int>(2 * (t & 0x1f)));
  // Checked last, so a file that parsed well but cannot be decoded returns -1 with its details
  // already filled in.
  if (!audio_decodable(snd->audio_fmt)) {
    printk("get_audio_file_info(): Detect the type %d is not supported by audio decoder", static_cast<int>(snd->audio_fmt));
    return -1;
  }
  return 0;
}

// The playlist's date and time values (playlist command 0xbd00002d).
typedef struct plist_date {
  std::uint32_t year, month, day, hour, minute, second;
} plist_date_t;

int get_list_file_info(const char16_t* name, fmt_list_info_t* l, VP_INT stream_id) {
  // Once this succeeds, errors must leave the loop with break and not return, so that the closing
  // command 0xbd000028 is still reached.
  if (mw_playlist_cmd(0xbd000027u, w(name), 0) < 0) {
    printk("get_list_file_info(): Cannot open plist");
    return -1;
  }
  plist_date_t date{};
  mw_playlist_cmd(0xbd00002du, w(name), w(&date));
  int n = mw_playlist_cmd(0xbd00002eu, 0, 0);
  int rc = 0;
  std::uint16_t mode = 0;
  double rate = 0;
  std::uint32_t width = 0, height = 0, total = 0;
  std::uint8_t mixed = 0;
  if (n > 0) {
    char16_t item[66] = {};
    std::int32_t pos = 0;
    // One request block serves the whole loop: the name buffer, its length and the address of pos,
    // which keeps its value from one item to the next.
    VP_INT req[3] = {w(item), 66, w(&pos)};
    for (int i = 0; i < n; ++i) {
      // The first item is fetched with a different command from the ones that follow it.
      mw_playlist_cmd(i == 0 ? 0xbd00001au : 0xbd00001eu, w(req), 0);
      const mw_format_ops* fmt = nullptr;
      // Each item gets its own demuxer, since a list may mix formats. Only a result of 1 counts as
      // found.
      if (fmt_find_demuxer(item, &fmt) != 1) {
        printk("__get_list_file_info(): Can not find usable format.");
        rc = -1;
        break;
      }
      fmt_video_info_t v{};
      v.kind = 1;
      if (get_video_file_info(fmt, item, &v, stream_id) < 0) {
        rc = -1;
        break;
      }
      total += v.duration_ms;
      // The first movie sets mode, rate and picture size for the whole list; later ones add their
      // duration and are compared by size only. 1920x1080 followed by 1280x720 sets mixed.
      if (i == 0) {
        mode = v.mode;
        rate = v.frame_rate;
        width = v.width;
        height = v.height;
      } else if (v.width != width || v.height != height) {
        mixed = 1;
      }
    }
  }
  mw_playlist_cmd(0xbd000028u, w(name), 1);
  // Nothing in *l has been written up to here, so one bad item leaves the caller's struct as it
  // was. An empty list is no error: it reports 0 items and zero totals.
  if (rc < 0) return -1;
  l->mode = mode;
  l->items = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  l->frame_rate = rate;
  l->width = width;
  l->height = height;
  l->duration_ms = total;
  // The remainders keep each number within its column, so the text has a fixed length of 11
  // characters with the trailing space: a year of 12024 prints as 2024.
  std::snprintf(l->date_str, sizeof l->date_str, "%.4d-%.2d-%.2d ", static_cast<int>(date.year % 10000),
                static_cast<int>(date.month % 100), static_cast<int>(date.day % 100));
  std::snprintf(l->time_str, sizeof l->time_str, "%.2d:%.2d:%.2d ", static_cast<int>(date.hour % 100),
                static_cast<int>(date.minute % 100), static_cast<int>(date.second % 100));
  l->mixed = mixed;
  return 0;
}

// Borrows a context just for one command, which takes the context, the parameter code and the
// value in that order. The context goes back to the pool whatever the command returns.
int image_set(VP_INT value, VP_INT fid, std::uint32_t param) {
  ctx_format_t* ctx = fmt_alloc_context();
  if (ctx == nullptr) return -1;
  ctx->kind = FMT_KIND_IMAGE;
  VP_INT rec[3] = {w(ctx), static_cast<VP_INT>(param), value};
  int rc = mw_format_cmd(MW_FMT_SET_PARAM, fid, w(rec));
  fmt_release_context(ctx);
  return rc;
}

}  // namespace

// Takes the first free slot and does not clear it. Each successful call needs a matching
// fmt_release_context, or the pool of four runs dry.
ctx_format_t* fmt_alloc_context(void) {
  for (int i = 0; i < kContexts; ++i) {
    if (g_ctx_used[i] == 0) {
      g_ctx_used[i] = 1;
      return &g_ctx[i];
    }
  }
  printk("OUT OF FORMAT_CONTEXT");
  return nullptr;
}

// Finds the slot by address, so null or a pointer from outside the pool gives -1 and frees
// nothing.
int fmt_release_context(ctx_format_t* ctx) {
  for (int i = 0; i < kContexts; ++i) {
    if (ctx == &g_ctx[i]) {
      g_ctx_used[i] = 0;
      return 0;
    }
  }
  printk("format context release fail");
  return -1;
}

// The same search as find_ext, but it logs why there is no extension. The result points into name
// and lives no longer than it.
const char16_t* fmt_get_extension(const char16_t* name) {
  bool empty = false;
  const char16_t* ext = find_ext(name, &empty);
  if (empty) {
    printk("fmt_get_extension(): url length is zero");
  } else if (ext == nullptr) {
    printk("fmt_get_extension(): Cannot found entension");
  }
  return ext;
}

// exts must end with a null pointer. Returns 0 on a match and -1 otherwise, so the result must not
// be read as a truth value.
int fmt_probe_ext(const char16_t* name, const char16_t* const* exts) {
  const char16_t* ext = fmt_get_extension(name);
  if (ext == nullptr) return -1;
  for (; *exts; ++exts)
    if (ext_is(ext, *exts)) return 0;
  return -1;
}

// cache_lookup calls this while it holds the cache mutex, so it must not look anything up in the
// cache itself. A name without an extension gives 0 silently; an unknown extension is logged as
// well.
int fmt_get_file_type(const char16_t* name) {
  bool empty = false;
  const char16_t* ext = find_ext(name, &empty);
  if (ext == nullptr) return 0;
  int code = classify(ext, kFileTypes);
  if (code < 0) {
    printk("FMT_UNKNOWN");
    return 0;
  }
  return code;
}

int fmt_get_media_class(const char16_t* name) {
  bool empty = false;
  const char16_t* ext = find_ext(name, &empty);
  if (ext == nullptr) return 0;
  int cls = classify(ext, kMediaClasses);
  return cls < 0 ? 0 : cls;
}

int fmt_create_cache(void) {
  // Later calls keep the existing cache and its records and report success.
  if (g_cache != nullptr) return 0;
  printk("Format cache %d %d %d", static_cast<int>(sizeof(fmt_cache_t)), static_cast<int>(sizeof(fmt_movie_t)),
         static_cast<int>(sizeof(fmt_image_t)));
  void* block = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &block, MW_MPL_NO_RAW, sizeof(fmt_cache_t)) < 0 || block == nullptr) {
    printk("fmt_create_cache: allocate HEAP fail!");
    return -1;
  }
  std::memset(block, 0, sizeof(fmt_cache_t));
  auto* c = static_cast<fmt_cache_t*>(block);
  T_CMTX cm{TA_INHERIT, 0};
  // The mutex is created before g_cache is set, so a lookup cannot find a cache it is unable to
  // lock. If creation fails, the block goes back to the heap and g_cache stays null.
  ER_ID m = acre_mtx(&cm);
  if (m < 0) {
    mw_mpl_rel(MW_MPL_HEAP, block);
    printk("fmt_create_cache: allocate HEAP fail!");
    return -1;
  }
  c->mutex = static_cast<std::int16_t>(m);
  g_cache = c;
  return 0;
}

fmt_movie_t* fmt_cache_movie(const char16_t* name) {
  // Needed although cache_lookup tests g_cache too: the arguments below already read through the
  // pointer.
  if (g_cache == nullptr) return nullptr;
  return cache_lookup(name, g_cache->movies, &g_cache->next_movie, kMovies, FMT_KIND_MOVIE);
}
fmt_image_t* fmt_cache_image(const char16_t* name) {
  if (g_cache == nullptr) return nullptr;
  return cache_lookup(name, g_cache->images, &g_cache->next_image, kImages, FMT_KIND_IMAGE);
}
fmt_sound_t* fmt_cache_sound(const char16_t* name) {
  if (g_cache == nullptr) return nullptr;
  return cache_lookup(name, g_cache->sounds, &g_cache->next_sound, kSounds, FMT_KIND_SOUND);
}

int fmt_get_media_info(const mw_format_ops* fmt, void* record, VP_INT stream_id, VP_INT idx_stream_id) {
  if (record == nullptr) return -1;
  return run_demuxer(fmt, record, stream_id, idx_stream_id, true, nullptr);
}

// arg reaches the demuxer in a second process call with mode 0x10. Passing the address of this
// local copy is enough, as it is used only during the run.
int fmt_demux_run_on_file(const mw_format_ops* fmt, fmt_movie_t* movie, VP_INT arg, VP_INT stream_id) {
  if (movie == nullptr) return -1;
  return run_demuxer(fmt, movie, stream_id, stream_id, true, &arg);
}

// req holds four words: format, file name, info struct and stream id.
int fmt_get_file_info(const VP_INT* req) {
  if (req == nullptr) return -1;
  const auto* fmt = reinterpret_cast<const mw_format_ops*>(req[0]);
  const auto* name = reinterpret_cast<const char16_t*>(req[1]);
  void* info = reinterpret_cast<void*>(req[2]);
  VP_INT stream_id = req[3];
  if (info == nullptr || name == nullptr) return -1;
  // The caller picks the service by setting the first word of the info struct before the call.
  // Kind 4 ignores fmt, because a playlist looks up a demuxer for each item.
  switch (*static_cast<std::uint32_t*>(info)) {
    case 1: return get_video_file_info(fmt, name, static_cast<fmt_video_info_t*>(info), stream_id);
    case 2: return get_photo_file_info(fmt, name, static_cast<fmt_photo_info_t*>(info), stream_id);
    case 3: return get_audio_file_info(fmt, name, static_cast<fmt_audio_info_t*>(info), stream_id);
    case 4: return get_list_file_info(name, static_cast<fmt_list_info_t*>(info), stream_id);
    default: return -1;
  }
}

int fmt_get_devset_desc(const mw_format_ops* fmt, const char16_t* name, VP_INT stream_id, VP_INT idx_stream_id) {
  fmt_image_t* img = fmt_cache_image(name);
  if (img != nullptr && !img->parsed) fmt_get_media_info(fmt, img, stream_id, idx_stream_id);
  // A zero description counts as a missing tag and becomes -1, the same answer as for no cache, a
  // null name or a failed parse.
  if (img != nullptr && img->valid && img->devset_desc != 0) return img->devset_desc;
  printk("Not a valid JPEG or no devicesettingdescription tag");
  return -1;
}

int fmt_image_set_param(VP_INT value, VP_INT fid) { return image_set(value, fid, 0xb3008006u); }
int fmt_image_set_param2(VP_INT value, VP_INT fid) { return image_set(value, fid, 0xb3008007u); }

// Marks all contexts free and forgets the cache, so lookups return null until fmt_create_cache
// runs again. Pointers to contexts or records from before must not be used afterwards.
void fmt_reset(void) {
  g_ctx = {};
  g_ctx_used = {};
  g_cache = nullptr;
  fmt_isomux_reset();
  fmt_avimux_reset();
  fmt_exif_reset();
  fmt_isodemux_reset();
  fmt_avidemux_reset();
  fmt_aviedit_reset();
  fmt_wav_reset();
  fmt_esaudio_reset();
  fmt_dummymux_reset();
  fmt_tsmux_reset();
  fmt_rttsmux_reset();
  fmt_tsdemux_reset();
  fmt_avchddemux_reset();
  fmt_avchdthm_reset();
}

void* mw_fmt_cache_movie(const char16_t* name) { return fmt_cache_movie(name); }
// Accepts null and answers false. The two accessors below read through rec at once and need a real
// movie record.
bool fmt_movie_is_filled(const void* rec) { return rec && static_cast<const fmt_movie_t*>(rec)->parsed != 0; }
// Exposes the record as raw bytes starting at mode, so the layout of fmt_movie_t from that member
// on matters to whoever reads through it.
const std::uint8_t* fmt_movie_video_desc(const void* rec) {
  return reinterpret_cast<const std::uint8_t*>(&static_cast<const fmt_movie_t*>(rec)->mode);
}
// Likewise a view as 32-bit words starting at audio_fmt; reading past the first word depends on
// the members that follow it.
const std::uint32_t* fmt_movie_audio_words(const void* rec) { return &static_cast<const fmt_movie_t*>(rec)->audio_fmt; }
