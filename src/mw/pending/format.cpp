// Placeholder of the container-format framework: its class entry with the
// counted registration, and one table per muxer, demuxer and editor. No
// format can open, write or edit a file yet: operations answer -1. Table
// operations are noted under the format's name with the parameter id (set,
// get), 3 (open), 4 (close), the mode (process) or the sub-code (func).
#include "mw/impl_tables.h"
#include "mw/pending.h"
#include "mw/registry.h"
#include "seams.h"
#include "sys/printk.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

fmt_pending_movie* (*g_movies)(const char16_t*) = nullptr;

int no_format(VP_INT id) {
  printk("MW didn't have such format implementation -- %d", static_cast<int>(id));
  return -1;
}

bool known(VP_INT id) { return id >= 0 && id < mw_registry.format_count && id < MW_MAX_FORMATS; }

int entry(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  switch (cmd) {
    case 0xb3000001u: {  // register: p1 table, p2 id word
      auto* ops = reinterpret_cast<const mw_format_ops*>(p1);
      auto* id = reinterpret_cast<std::int32_t*>(p2);
      if (mw_registry.format_count >= MW_MAX_FORMATS) {
        printk("Too many MW format implementation were registered.");
        return -1;
      }
      if (ops == nullptr || ops->init == nullptr || ops->init() < 0) {
        if (id) *id = -1;
        return 0;
      }
      if (id) *id = mw_registry.format_count;
      mw_registry.formats[mw_registry.format_count++] = ops;
      return 0;
    }
    case 0xb3000002u:  // lend a table: p1 id, p2 &table
      if (!known(p1)) return no_format(p1);
      if (p2) *reinterpret_cast<const mw_format_ops**>(p2) = mw_registry.formats[p1];
      return 0;
    case 0xb3000003u:  // give it back: p1 &table
      if (p1) *reinterpret_cast<const mw_format_ops**>(p1) = nullptr;
      return 0;
    case 0xb3000004u:  // set one parameter: p1 id, p2 {0, parameter id, value}
    case 0xb3000005u: {
      if (p1 == -1) return -1;
      if (!known(p1)) return no_format(p1);
      const VP_INT* rec = reinterpret_cast<const VP_INT*>(p2);
      if (rec == nullptr) return -1;
      const mw_format_ops* ops = mw_registry.formats[p1];
      auto fn = cmd == 0xb3000004u ? ops->set : ops->get;
      return fn ? fn(nullptr, static_cast<std::uint32_t>(rec[1]), rec[2]) : -1;
    }
    case 0xb3000103u: return 0;  // format cache: nothing to cache without formats
    case 0xb3000104u: return 0;  // movie record of a file: none
    case 0xb3000118u:            // muxer function: p1 id, p2 argument
      if (!known(p1)) return no_format(p1);
      return mw_registry.formats[p1]->func ? mw_registry.formats[p1]->func(cmd, p2) : -1;
    default: return -1;  // file kinds, probes, opens: no format knows the file
  }
}

}  // namespace

int mw_format_cmd(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  int answer = entry(cmd, p1, p2);
  mw_pending_note("format", cmd, p1, p2, &answer);
  return answer;
}

void* mw_fmt_cache_movie(const char16_t* name) { return g_movies ? g_movies(name) : nullptr; }
bool fmt_movie_is_filled(const void* rec) { return rec && static_cast<const fmt_pending_movie*>(rec)->filled; }
const std::uint8_t* fmt_movie_video_desc(const void* rec) { return static_cast<const fmt_pending_movie*>(rec)->video; }
const std::uint32_t* fmt_movie_audio_words(const void* rec) {
  return static_cast<const fmt_pending_movie*>(rec)->audio;
}
void fmt_pending_set_movies(fmt_pending_movie* (*lookup)(const char16_t* name)) { g_movies = lookup; }

#define PENDING_FORMAT(name)                                                                                  \
  namespace {                                                                                                 \
  int f_##name##_init() { return 0; }                                                                         \
  int f_##name##_set(ctx_format_t* c, std::uint32_t id, VP_INT v) { return mw_pending_answer(#name, id, w(c), v, -1); } \
  int f_##name##_get(ctx_format_t* c, std::uint32_t id, VP_INT v) { return mw_pending_answer(#name, id, w(c), v, -1); } \
  int f_##name##_open(ctx_format_t* c) { return mw_pending_answer(#name, 3, w(c), 0, -1); }                   \
  int f_##name##_close(ctx_format_t* c) { return mw_pending_answer(#name, 4, w(c), 0, -1); }                  \
  int f_##name##_process(ctx_format_t* c, std::uint32_t mode, VP_INT a, VP_INT) {                             \
    return mw_pending_answer(#name, mode, w(c), a, -1);                                                       \
  }                                                                                                           \
  int f_##name##_func(std::uint32_t sub, VP_INT arg) { return mw_pending_answer(#name, sub, arg, 0, -1); }    \
  }                                                                                                           \
  const mw_format_ops fmt_##name{f_##name##_init, f_##name##_set,     f_##name##_get,  f_##name##_open,       \
                                 f_##name##_close, f_##name##_process, f_##name##_func};
MW_FORMAT_TABLES(PENDING_FORMAT)
#undef PENDING_FORMAT
