// The four pipe types (video, photo, sound, thumbnail): each keeps four pipe
// slots, creates a context per player, answers the synchronous codes it
// accepts through its pipeline and hands messages to the pipeline's state
// machine and the demux handler.
#include <algorithm>
#include <array>
#include <cstring>

#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "pipes.h"

namespace {

// Calls enter through the four plyr_pipe_ops tables, whose thin per-type functions pass a TypeDesc
// to shared helpers. type_init has to run first: it builds a context in a free slot and returns
// the slot's index, which later calls give back as the handle. ctx_of turns the handle into the
// context, and the call goes on to the pipeline or demux stored in its head. The video and
// thumbnail parameter functions hold the context's mutex through CtxLock; the command, message and
// demux routes take no lock here.
struct Slot {
  std::uint8_t used;
  void* ctx;
};

// Both ends are inclusive, so a single code is written with lo equal to hi.
struct Range {
  std::uint32_t lo, hi;
};

struct TypeDesc {
  const char* init_name;
  const plyr_pipeline_ops* pipeline;
  const plyr_demux_ops* demux;
  // Held by address and read when a pipe is created, so the size need not be ready while these
  // tables are being initialised.
  const std::size_t* body;
  std::array<Slot, PLYR_MAX_PIPES>* slots;
};

// Each type numbers its own slots: handle 0 of video and handle 0 of sound are different contexts.
std::array<Slot, PLYR_MAX_PIPES> g_video{}, g_photo{}, g_sound{}, g_thumb{};

const TypeDesc kVideo{"mw_plyr_video_init", &plyr_video_pipeline, &plyr_video_demux, &plyr_video_body, &g_video};
const TypeDesc kPhoto{"mw_plyr_photo_init", &plyr_photo_pipeline, &plyr_photo_demux, &plyr_photo_body, &g_photo};
const TypeDesc kSound{"mw_plyr_sound_init", &plyr_sound_pipeline, &plyr_sound_demux, &plyr_sound_body, &g_sound};
const TypeDesc kThumb{"mw_plyr_thumb_init", &plyr_thumb_pipeline, &plyr_thumb_demux, &plyr_thumb_body, &g_thumb};

// Rounds up to a multiple of 8: 13 gives 20 with the low three bits cleared, 16, while 16 stays
// 16.
constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }
// The block holds the common context, the type's own record and one trailing pointer. The first
// term is also the offset plyr_ctx_body uses, so the two must change together.
std::size_t ctx_bytes(const TypeDesc& t) { return align8(sizeof(plyr_pipe_ctx)) + align8(*t.body) + sizeof(void*); }

// Returns the slot index as the handle, or -1 with the slot still free when the slots, the pool or
// the mutexes run out.
int type_init(const TypeDesc& t, int player) {
  auto& slots = *t.slots;
  auto it = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.used == 0; });
  if (it == slots.end()) {
    printk("%s(): max pipe num exercising", t.init_name);
    return -1;
  }
  const std::size_t n = ctx_bytes(t);
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(n), &blk) != E_OK || blk == nullptr) {
    printk("%s(): can not alloc memory", t.init_name);
    return -1;
  }
  it->used = 1;
  // Clearing leaves the pipeline and demux pointers null, which the dispatch helpers test before
  // they call through them.
  std::memset(blk, 0, n);
  auto* ctx = static_cast<plyr_pipe_ctx*>(blk);
  void* self = blk;
  // The last bytes of the block hold the block's own address.
  std::memcpy(static_cast<std::uint8_t*>(blk) + n - sizeof(void*), &self, sizeof self);
  ctx->head.player = player;
  T_CMTX cm{TA_TFIFO, 0};
  const ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("mw_player_init: can't create mutex");
    // Undo both earlier steps, or each failed attempt would cost a pool block and a slot.
    rel_mpl(HEAP_MPLID, blk);
    it->used = 0;
    return -1;
  }
  ctx->head.mutex = static_cast<std::int16_t>(m);
  // From here ctx_of finds the context, although inited is set only after both init calls have
  // returned.
  it->ctx = ctx;
  ctx->head.pipeline = t.pipeline;
  t.pipeline->init(ctx);
  ctx->head.demux = t.demux;
  t.demux->init(ctx);
  ctx->head.inited = 1;
  return static_cast<int>(it - slots.begin());
}

// Null for a handle out of range or a slot with no context yet, so callers must test the result.
plyr_pipe_ctx* ctx_of(const TypeDesc& t, int handle) {
  if (handle < 0 || handle >= PLYR_MAX_PIPES) return nullptr;
  return static_cast<plyr_pipe_ctx*>((*t.slots)[handle].ctx);
}

// Holds the context's mutex for a scope, so early returns release it too. A null context or an id
// of 0 locks nothing. Copying is deleted because a second destructor would unlock the same mutex
// again.
struct CtxLock {
  explicit CtxLock(const plyr_pipe_ctx* c) : id_(c ? c->head.mutex : 0) {
    if (id_ > 0) loc_mtx(id_);
  }
  ~CtxLock() {
    if (id_ > 0) unl_mtx(id_);
  }
  CtxLock(const CtxLock&) = delete;
  CtxLock& operator=(const CtxLock&) = delete;

 private:
  ID id_;
};

template <std::size_t N>
bool accepts(const Range (&ranges)[N], std::uint32_t cmd) {
  return std::any_of(std::begin(ranges), std::end(ranges), [cmd](const Range& r) { return cmd >= r.lo && cmd <= r.hi; });
}

// The caller chooses absent, the answer when there is no context or pipeline: video passes -1, the
// other types 0.
int to_state_func(const TypeDesc& t, std::uint32_t cmd, VP_INT arg, int handle, int absent) {
  plyr_pipe_ctx* c = ctx_of(t, handle);
  if (c == nullptr || c->head.pipeline == nullptr) return absent;
  return c->head.pipeline->state_func(cmd, arg, c);
}

int to_stm(const TypeDesc& t, std::uint32_t cmd, VP_INT arg, int handle) {
  plyr_pipe_ctx* c = ctx_of(t, handle);
  if (c == nullptr || c->head.pipeline == nullptr) return -1;
  return c->head.pipeline->stm(cmd, arg, c);
}

int to_demux(const TypeDesc& t, std::uint32_t cmd, VP_INT arg, int handle, int absent) {
  plyr_pipe_ctx* c = ctx_of(t, handle);
  if (c == nullptr || c->head.demux == nullptr) return absent;
  return c->head.demux->handler(cmd, arg, c);
}

// Fillers for table entries a type has no work for: zero reports 0, none and no_param report -1.
int zero(int) { return 0; }
int none(void) { return -1; }
int no_param(std::uint32_t, VP_INT, int) { return -1; }

// ---- video
constexpr Range kVideoCodes[] = {{0xc0000200u, 0xc0000203u}, {0xc0000205u, 0xc0000205u}, {0xc0000208u, 0xc000020au},
                                 {0xc000020cu, 0xc0000211u}, {0xc0000215u, 0xc0000215u}, {0xc0000219u, 0xc000021fu},
                                 {0xc0000224u, 0xc0000225u}, {0xc0000229u, 0xc000022au}, {0xc0000438u, 0xc0000438u}};
int video_init(int p) { return type_init(kVideo, p); }
int video_set(std::uint32_t param, VP_INT value, int handle) {
  plyr_pipe_ctx* c = ctx_of(kVideo, handle);
  if (c == nullptr) return -1;
  CtxLock lock(c);
  // Only the low byte is kept: a value of 0x101 is stored as 1.
  if (param == 0xc0008101u) c->param_8101 = static_cast<std::uint8_t>(value);
  else if (param == 0xc0008102u) c->param_8102 = static_cast<std::uint32_t>(value);
  return -1;
}
int video_func(std::uint32_t cmd, VP_INT arg, int handle) {
  // These two codes go to the demux instead of the pipeline. They lie in a gap of kVideoCodes,
  // between 0xc0000205 and 0xc0000208, so testing the ranges first would refuse them.
  if (cmd == 0xc0000206u || cmd == 0xc0000207u) {
    plyr_pipe_ctx* c = ctx_of(kVideo, handle);
    return c && c->head.demux ? c->head.demux->func(cmd, arg, c) : -1;
  }
  if (!accepts(kVideoCodes, cmd)) return -1;
  return to_state_func(kVideo, cmd, arg, handle, -1);
}
int video_state(std::uint32_t cmd, VP_INT arg, int h) { return to_stm(kVideo, cmd, arg, h); }
int video_demux(std::uint32_t cmd, VP_INT arg, int h) { return to_demux(kVideo, cmd, arg, h, -1); }

// ---- photo
constexpr Range kPhotoCodes[] = {{0xc0000200u, 0xc0000200u}, {0xc0000202u, 0xc0000202u}, {0xc0000204u, 0xc0000204u},
                                 {0xc0000208u, 0xc0000209u}, {0xc000020du, 0xc000020fu}, {0xc0000212u, 0xc0000215u},
                                 {0xc0000219u, 0xc000021eu}, {0xc0000220u, 0xc0000223u}, {0xc0000225u, 0xc0000226u},
                                 {0xc0000229u, 0xc0000229u}};
int photo_init(int p) { return type_init(kPhoto, p); }
int photo_func(std::uint32_t cmd, VP_INT arg, int handle) {
  // A code outside the ranges gives 0 here, where video gives -1. For example, 0xc0000203 lies
  // between two single-code ranges and is turned away.
  if (!accepts(kPhotoCodes, cmd)) return 0;
  return to_state_func(kPhoto, cmd, arg, handle, 0);
}
int photo_state(std::uint32_t cmd, VP_INT arg, int h) { return to_stm(kPhoto, cmd, arg, h); }
int photo_demux(std::uint32_t cmd, VP_INT arg, int h) { return to_demux(kPhoto, cmd, arg, h, -1); }

// ---- sound
constexpr Range kSoundCodes[] = {{0xc0000205u, 0xc0000205u}, {0xc0000208u, 0xc0000209u}, {0xc000020bu, 0xc000020bu},
                                 {0xc0000211u, 0xc0000211u}, {0xc0000219u, 0xc000021eu}};
int sound_init(int p) { return type_init(kSound, p); }
int sound_func(std::uint32_t cmd, VP_INT arg, int handle) {
  if (!accepts(kSoundCodes, cmd)) return 0;
  return to_state_func(kSound, cmd, arg, handle, 0);
}
int sound_state(std::uint32_t cmd, VP_INT arg, int h) { return to_stm(kSound, cmd, arg, h); }
int sound_demux(std::uint32_t cmd, VP_INT arg, int h) { return to_demux(kSound, cmd, arg, h, -1); }

// ---- thumbnail
constexpr Range kThumbCodes[] = {{0xc0000200u, 0xc0000200u}, {0xc0000208u, 0xc0000209u}, {0xc0000215u, 0xc000021eu},
                                 {0xc0000227u, 0xc0000228u}, {0xc0000436u, 0xc0000436u}};
int thumb_init(int p) { return type_init(kThumb, p); }
int thumb_set(std::uint32_t param, VP_INT value, int handle) {
  plyr_pipe_ctx* c = ctx_of(kThumb, handle);
  if (c == nullptr || c->head.pipeline == nullptr || c->head.pipeline->set == nullptr) {
    printk("mw_plyr_thumb_get(): G_plyr_thumbs[0]->state is NULL");
    return -1;
  }
  // Only these two parameters reach the pipeline; others are turned away before the mutex is
  // taken.
  if (param != 0xc0008105u && param != 0xc0008106u) return -1;
  CtxLock lock(c);
  return c->head.pipeline->set(param, value, c);
}
int thumb_get(std::uint32_t param, VP_INT out, int handle) {
  plyr_pipe_ctx* c = ctx_of(kThumb, handle);
  if (c == nullptr || c->head.pipeline == nullptr || c->head.pipeline->get == nullptr) {
    printk("mw_plyr_thumb_get(): G_plyr_thumbs[tmp_plyr_id]->state is NULL");
    return -1;
  }
  if (param != 0xc0008105u && param != 0xc0008106u) return -1;
  CtxLock lock(c);
  // The lock is held until the pipeline's get has returned, so it cannot overlap a thumb_set on
  // the same context.
  return c->head.pipeline->get(param, out, c);
}
int thumb_func(std::uint32_t cmd, VP_INT arg, int handle) {
  if (!accepts(kThumbCodes, cmd)) {
    printk("mw_plyr_thumb_func(): Unknow cmd 0x%x", cmd);
    return 0;
  }
  return to_state_func(kThumb, cmd, arg, handle, 0);
}
int thumb_state(std::uint32_t cmd, VP_INT arg, int h) { return to_stm(kThumb, cmd, arg, h); }
// Without a context or demux this answers 0, where the other three types answer -1.
int thumb_demux(std::uint32_t cmd, VP_INT arg, int h) { return to_demux(kThumb, cmd, arg, h, 0); }

const TypeDesc* desc_of(const plyr_pipe_ops* type);

}  // namespace

// Entries are matched by position, so their order must follow the fields of plyr_pipe_ops.
const plyr_pipe_ops plyr_video_pipe{video_init, zero,       zero, video_set,   no_param,
                                    video_func, none,       video_state, video_demux};
const plyr_pipe_ops plyr_photo_pipe{photo_init, zero,       zero, no_param,    no_param,
                                    photo_func, none,       photo_state, photo_demux};
const plyr_pipe_ops plyr_sound_pipe{sound_init, zero,       zero, no_param,    no_param,
                                    sound_func, none,       sound_state, sound_demux};
const plyr_pipe_ops plyr_thumb_pipe{thumb_init, zero,       zero, thumb_set,   thumb_get,
                                    thumb_func, none,       thumb_state, thumb_demux};

namespace {
// Types are told apart by the table's address, so a copy of a table is not recognised and gives
// null.
const TypeDesc* desc_of(const plyr_pipe_ops* type) {
  if (type == &plyr_video_pipe) return &kVideo;
  if (type == &plyr_photo_pipe) return &kPhoto;
  if (type == &plyr_sound_pipe) return &kSound;
  if (type == &plyr_thumb_pipe) return &kThumb;
  return nullptr;
}
}  // namespace

// Skips the common context, rounded up as in ctx_bytes, to reach the type's own record. ctx must
// be the start of a block made by type_init.
void* plyr_ctx_body(void* ctx) { return static_cast<std::uint8_t*>(ctx) + align8(sizeof(plyr_pipe_ctx)); }

// Null for an unknown table as well as for a handle without a context.
void* plyr_pipe_context(const plyr_pipe_ops* type, int handle) {
  const TypeDesc* t = desc_of(type);
  return t ? ctx_of(*t, handle) : nullptr;
}

// Afterwards old handles find no context until their slot is filled again, and the next pipe of
// each type gets handle 0.
void plyr_pipes_reset(void) {
  // The pools themselves go with the run; forget what pointed into them.
  for (auto* slots : {&g_video, &g_photo, &g_sound, &g_thumb}) *slots = {};
}
