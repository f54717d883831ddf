// The external stream: hands every frame to an optional consumer hook that
// another module may link in; without one each operation completes here.
#include "mw/stream_external.h"
#include "stream_common.h"

using namespace mwstream;

namespace {

constexpr int kInstances = 4;
constexpr std::uint32_t kFrameTag = 0x43444554u;

struct ExtInstance {
  std::uint32_t used;
  mw_stream_frame_info_t desc;
};

// One frame record serves all instances: a later write through another handle overwrites what the
// hook was last shown.
struct ExtKind : KindTable<ExtInstance, kInstances> {
  mw_stream_ext_frame_t frame{};
  mw_stream_ext_hook_t hook = nullptr;
};
ExtKind g;

int ext_init() {
  return g.start({"STREAM_EXTERNAL: Already initialized", "STREAM_EXTERNAL: can't create mutex",
                  "STREAM_EXTERNAL: allocate context fail", nullptr});
}

int ext_set_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t value) {
  if (!ctx) return -1;
  if (code != MW_STREAM_FRAME_INFO) {
    log("STREAM_EXTERNAL: PARAM_SET ID unknown");
    return -1;
  }
  ExtInstance* in = g.of(ctx);
  auto* src = as_ptr<const mw_stream_frame_info_t>(value);
  if (!in || !src) return -1;
  in->desc = *src;
  return 0;
}

int ext_get_param(STREAM_CONTEXT* ctx, std::uint32_t, std::uintptr_t*) {
  if (!ctx) return -1;
  log("STREAM_EXTERNAL: PARAM_GET ID unknown");
  return -1;
}

int ext_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t*) {
  if (!ctx) {
    log("VLTA custom io context of stream has NULL");
    return -1;
  }
  if (!g.inited) return -1;
  ExtInstance* in = nullptr;
  {
    // Finding and claiming the slot happen under one lock, so two opens cannot take the same one.
    Lock lock(g.mtx);
    in = g.free_slot();
    if (in) in->used = 1;
  }
  if (!in) {
    log("STREAM_EXTERNAL: too many instances");
    return -1;
  }
  in->desc = mw_stream_frame_info_t{};
  in->desc.kind = 4;
  ctx->priv = in;
  // The hook sees a tagged frame at open too, but the other words are still those of the last
  // write, or zero before the first.
  g.frame.tag = kFrameTag;
  return g.hook ? g.hook(MW_STREAM_EXT_OPEN, &g.frame) : 0;
}

int ext_close(STREAM_CONTEXT* ctx) {
  if (!ctx) {
    log("VLTA custom io context of stream has NULL");
    return -1;
  }
  ExtInstance* in = g.of(ctx);
  if (!in) {
    log("VLTA custom io private_context of stream has NULL");
    return -1;
  }
  // The hook hears of the close while the slot is still claimed, and its result is ignored.
  if (g.hook) g.hook(MW_STREAM_EXT_CLOSE, &g.frame);
  Lock lock(g.mtx);
  *in = ExtInstance{};
  ctx->priv = nullptr;
  return 0;
}

int ext_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  ExtInstance* in = g.of(ctx);
  if (!in) return -1;
  mw_stream_ext_frame_t& f = g.frame;
  f.tag = kFrameTag;
  f.word1 = in->desc.word1;
  f.word2 = in->desc.pts;
  f.word3 = in->desc.word3;
  // start goes into the low byte and size into the 24 bits above it: start 1 with size 0x1234
  // gives 0x123401.
  f.flags_size = static_cast<std::uint32_t>(in->desc.start & 0xffu) | (size << 8);
  f.data = reinterpret_cast<std::uintptr_t>(src);
  f.word6 = in->desc.base;
  f.word7 = in->desc.limit;
  if (g.hook) g.hook(MW_STREAM_EXT_WRITE, &f);
  // The full size is returned whatever the hook answers, so a write on a valid handle counts as
  // complete even without a hook.
  return static_cast<int>(size);
}

int ext_read(STREAM_CONTEXT*, std::uint32_t, void*) { return 0; }
int ext_seek(STREAM_CONTEXT*, std::int64_t, int) { return 0; }
int ext_geteos(STREAM_CONTEXT*) {
  log("str_custom_eos");
  return 0;
}
std::int64_t ext_getpos(STREAM_CONTEXT*) { return 0; }
std::int64_t ext_getlength(STREAM_CONTEXT*) { return 0; }
// The code is not looked at: once the kind has started, a forwarded command returns 0.
int ext_func(std::uint32_t, std::uintptr_t) { return g.inited ? 0 : -1; }

}  // namespace

// This drops the hook and inited as well, so the hook must be set and init run again afterwards.
void mwstream::reset_external() { g = ExtKind{}; }

void mw_stream_external_set_hook(mw_stream_ext_hook_t hook) { g.hook = hook; }

// Entries are positional. ext_getpos and ext_getlength share a signature, so swapping them would
// compile unnoticed.
const mw_stream_ops STREAM_EXTERNAL = {ext_init,  ext_set_param, ext_get_param, ext_open,
                                       ext_close, ext_read,      ext_write,     ext_seek,
                                       ext_geteos, ext_getpos,   ext_getlength, ext_func};
