// What every mux context asks of the recorder, the streams and the formats.
#include "mux_priv.h"
#include "mw/amp.h"
#include "mw/registry.h"
#include "mw/stream.h"
#include "mw/util.h"

namespace muxc {

// Wraps the outward calls of a mux context so that its code need not test for callbacks: without a
// table or entry, a flag or message is dropped and wait_flags reports 0. Streams and formats are
// held by pointers that the release helpers clear, so releasing twice does no harm.
const mmgr_recorder_ops_t* rops() { return mmgr_recorder_ops(); }
rec_mux_av_t* av_of(const mux_context_t* ctx) {
  return rops() && rops()->av_instance ? rops()->av_instance(ctx->instance) : nullptr;
}

void set_flags(std::uint32_t bits) {
  if (rops() && rops()->set_flags) rops()->set_flags(bits);
}
int wait_flags(std::uint32_t bits) {
  return rops() && rops()->wait_flags ? rops()->wait_flags(bits, MMGR_FLAG_WAIT_MS) : 0;
}
void inst_flags(const mux_context_t* ctx, std::uint32_t bits) {
  if (rops() && rops()->inst_set_flags) rops()->inst_set_flags(ctx->instance, bits);
}
void stm(const mux_context_t* ctx, std::uint32_t code, std::uint32_t param) {
  const rec_mux_av_t* av = av_of(ctx);
  if (rops() && rops()->stm_send) rops()->stm_send(code, param, av ? av->stm_target : 0);
}
void app_msg(std::uint32_t code) {
  if (mw_registry.app_msg_cb) mw_registry.app_msg_cb(code);
}

// Fetches only the half that is missing, so it can be called again after a failure; what it did
// get stays in ref for release_stream to give back.
bool take_stream(std::uint32_t type, fmt_stream_ref_t* ref) {
  if (ref->ops == nullptr) mw_stream_cmd(MW_STREAM_GET_OPS, static_cast<VP_INT>(type), reinterpret_cast<VP_INT>(&ref->ops));
  if (ref->ops != nullptr && ref->handle == nullptr) ref->handle = mw_stream_ctx_get();
  return ref->ops != nullptr && ref->handle != nullptr;
}

void release_stream(fmt_stream_ref_t* ref) {
  if (ref->ops != nullptr) mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&ref->ops), 0);
  if (ref->handle != nullptr) mw_stream_ctx_release(ref->handle);
  *ref = {};
}

void format_release(mux_context_t* ctx) {
  if (ctx->fctx != nullptr) fmt_release_context(ctx->fctx);
  ctx->fctx = nullptr;
  if (ctx->format != nullptr) fmt_release_impl(&ctx->format);
  ctx->format = nullptr;
}

std::uint32_t free_space_kb() {
  std::uint32_t kb = 0;
  if (AMP_free_space_cache_get(&kb) == 1) return kb;
  int root = AMP_system_cmd(0xb0000084u, 0, 0);
  // The root is an offset from 'A', so a root of 2 asks about 'C'. A negative answer from either
  // command counts as 0.
  int v = root < 0 ? 0 : AMP_system_cmd(0xb0000075u, 'A' + root, 0);
  kb = v < 0 ? 0 : static_cast<std::uint32_t>(v);
  AMP_free_space_cache_set(kb);
  return kb;
}

}  // namespace muxc
