// Mux context pools of the recorder kinds: a context binds one output to a
// private record and a mux-manager slot.
#include <cstring>

#include "mw/rec_mux.h"
#include "mw/util.h"
#include "sys/printk.h"

namespace {

// Hands out contexts from a pool that is a single heap block, so creating a pool is one allocation
// and releasing it is one free. The public getters and releasers differ only in the type they pass
// to get_context and rel_context. A context in use holds three things at once: its own entry in
// the pool, a record of its type and a slot of the mux manager. The record and the slot are found
// again through the indexes kept in the context.
constexpr std::uint32_t kWorkBuffer = 4608;

// One allocation of pool 1 holds the pool record, its arrays and the movie
// records' work buffers; its raw pointer sits in front of it.
struct AvPoolBlock {
  void* raw;
  mux_ctx_pool_t pool;
  mux_context_t contexts[5];
  fmt_movie_t movies[2];
  mux_image_t images[2];
  mux_sound_t sounds[1];
  alignas(32) std::uint8_t work[2][kWorkBuffer];
};

// The record array of a type: its records, in-use bytes and count.
struct RecordSet {
  void* base;
  std::size_t size;
  std::uint8_t* in_use;
  std::uint8_t count;
};

// The sound kind's pool: its contexts and records in one block of pool 1.
struct SoundPoolBlock {
  void* raw;
  mux_ctx_pool_t pool;
  mux_context_t contexts[2];
  mux_sound_t sounds[2];
};

// Any type other than movie or sound falls through to the images, so callers must pass one of the
// three known types.
RecordSet records_of(mux_ctx_pool_t* p, std::uint32_t type) {
  if (type == MUX_CTX_MOVIE) return {p->movies, sizeof(fmt_movie_t), p->movie_in_use, p->movie_count};
  if (type == MUX_CTX_SOUND) return {p->sounds, sizeof(mux_sound_t), p->sound_in_use, p->sound_count};
  return {p->images, sizeof(mux_image_t), p->image_in_use, p->image_count};
}

// Claims a context, then a record, then a manager slot. A failure at any stage gives back what was
// claimed before it, so a null result leaves nothing in use.
mux_context_t* get_context(mux_ctx_pool_t* pool, std::uint32_t type, std::uint8_t pipeline, std::uint8_t instance,
                           const char* short_msg) {
  if (pool == nullptr) return nullptr;
  mux_context_t* ctx = nullptr;
  for (std::uint8_t i = 0; i < pool->context_count; ++i) {
    if (pool->contexts[i].used) continue;
    ctx = &pool->contexts[i];
    ctx->used = 1;
    ctx->index = i;
    ctx->priv = nullptr;
    break;
  }
  if (ctx == nullptr) {
    printk("mw_mmgr_get_context: too many instances");
    return nullptr;
  }
  RecordSet rs = records_of(pool, type);
  int rec = -1;
  for (std::uint8_t i = 0; i < rs.count; ++i) {
    if (rs.in_use[i]) continue;
    rec = i;
    break;
  }
  if (rec < 0) {
    ctx->used = 0;
    printk("%s: too many instances", short_msg);
    return nullptr;
  }
  rs.in_use[rec] = 1;
  void* r = static_cast<std::uint8_t*>(rs.base) + rs.size * static_cast<std::size_t>(rec);
  if (type == MUX_CTX_MOVIE) {
    static_cast<fmt_movie_t*>(r)->type = FMT_KIND_MOVIE;
    static_cast<fmt_movie_t*>(r)->magic = FMT_MOVIE_MAGIC;
  } else if (type == MUX_CTX_SOUND) {
    // Only the sound record is wiped for its new user. A movie record must not be, because idx_mem
    // was set once by mux_pool_create_av and would be lost; other fields of movies and images keep
    // their values from earlier use.
    auto* snd = static_cast<mux_sound_t*>(r);
    *snd = mux_sound_t{};
    snd->tag = type;
    snd->rec.type = FMT_KIND_SOUND;
  } else {
    static_cast<mux_image_t*>(r)->tag = type;
  }
  ctx->type = type;
  ctx->record = static_cast<std::uint8_t>(rec);
  ctx->priv = r;
  // Type and private record are filled in first, because from here on the manager can reach the
  // context through its slot.
  int slot = mw_mmgr_mark(pipeline, instance, ctx);
  if (slot < 0) {
    rs.in_use[rec] = 0;
    ctx->used = 0;
    ctx->priv = nullptr;
    printk("mw_mmgr_get_mmgrmgr_context: too many instances");
    return nullptr;
  }
  ctx->slot = static_cast<std::uint8_t>(slot);
  ctx->instance = instance;
  return ctx;
}

int rel_context(mux_ctx_pool_t* pool, mux_context_t* ctx, std::uint32_t type, const char* msg) {
  if (pool == nullptr || ctx == nullptr || ctx->type != type) {
    printk("%s", msg);
    return -1;
  }
  RecordSet rs = records_of(pool, type);
  if (ctx->record < rs.count) rs.in_use[ctx->record] = 0;
  ctx->used = 0;
  // The slot has to be given back before the context is cleared, since its number is stored there;
  // clearing first would unmark slot 0 instead.
  mw_mmgr_unmark(ctx->slot);
  std::memset(ctx, 0, sizeof *ctx);
  return 0;
}

}  // namespace

mux_ctx_pool_t* mux_pool_create_av(void) {
  void* raw = nullptr;
  void* a = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &a, &raw, sizeof(AvPoolBlock)) < 0 || a == nullptr) return nullptr;
  auto* b = static_cast<AvPoolBlock*>(a);
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->raw = raw;
  mux_ctx_pool_t& p = b->pool;
  // Five contexts match the two movie, two image and one sound records. The counts must agree with
  // the arrays of the block, as the searches in get_context are bounded by them alone.
  p.context_count = 5;
  p.movie_count = 2;
  p.image_count = 2;
  p.sound_count = 1;
  p.contexts = b->contexts;
  p.movies = b->movies;
  p.images = b->images;
  p.sounds = b->sounds;
  for (int k = 0; k < 2; ++k) b->movies[k].idx_mem = b->work[k];
  return &p;
}

// The movie and image counts stay 0 from the clearing, so asking this pool for either kind fails
// for want of a record.
mux_ctx_pool_t* mux_pool_create_sound(void) {
  void* raw = nullptr;
  void* a = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &a, &raw, sizeof(SoundPoolBlock)) < 0 || a == nullptr) return nullptr;
  auto* b = static_cast<SoundPoolBlock*>(a);
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->raw = raw;
  mux_ctx_pool_t& p = b->pool;
  p.context_count = 2;
  p.sound_count = 2;
  p.contexts = b->contexts;
  p.sounds = b->sounds;
  return &p;
}

// Contexts should be released beforehand: this frees the block without unmarking their slots, and
// the manager would keep pointers into freed memory.
void mux_pool_release(mux_ctx_pool_t* pool) {
  if (pool == nullptr) return;
  // Both blocks keep the raw pointer right in front of the pool record.
  static_assert(offsetof(AvPoolBlock, pool) == offsetof(SoundPoolBlock, pool));
  // Steps back from the pool record to the start of its block. The cast also serves a sound pool,
  // because only the raw pointer is read through it.
  auto* b = reinterpret_cast<AvPoolBlock*>(reinterpret_cast<std::uint8_t*>(pool) - offsetof(AvPoolBlock, pool));
  mw_mpl_rel(MW_MPL_HEAP, b->raw);
}

mux_context_t* mw_mmgr_get_movie_context(mux_ctx_pool_t* pool, std::uint8_t pipeline, std::uint8_t instance) {
  return get_context(pool, MUX_CTX_MOVIE, pipeline, instance, "mw_mmgr_get_movie_context");
}

mux_context_t* mw_mmgr_get_image_context(mux_ctx_pool_t* pool, std::uint8_t pipeline, std::uint8_t instance) {
  return get_context(pool, MUX_CTX_IMAGE, pipeline, instance, "mw_mmgr_get_image_context");
}

int rel_movie_context(mux_ctx_pool_t* pool, mux_context_t* ctx) {
  return rel_context(pool, ctx, MUX_CTX_MOVIE, "ctx_type error at rel_movie_context");
}

int rel_image_context(mux_ctx_pool_t* pool, mux_context_t* ctx) {
  return rel_context(pool, ctx, MUX_CTX_IMAGE, "ctx_type error at rel_image_context");
}

mux_context_t* mw_mmgr_get_sound_context(mux_ctx_pool_t* pool, std::uint8_t pipeline, std::uint8_t instance) {
  return get_context(pool, MUX_CTX_SOUND, pipeline, instance, "mw_mmgr_get_sound_context");
}

int rel_sound_context(mux_ctx_pool_t* pool, mux_context_t* ctx) {
  return rel_context(pool, ctx, MUX_CTX_SOUND, "ctx_type error at rel_sound_context");
}
