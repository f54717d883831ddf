// The Recorder Mux Manager: one task that offers every message of its queue
// to the mux handler of each registered slot, then gives the frames every
// reader is done with back to their IAV objects.
#include <cstring>

#include "dsp/iavobj.h"
#include "mw/rec_mux.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "sys/mqueue.h"
#include "sys/printk.h"
#include "sys/task_name.h"

namespace {

// Keeps a table of slots, allocated by mw_mmgr_init, that contexts join through mw_mmgr_mark and
// leave through mw_mmgr_unmark. The task passes what it receives to mmgr_dispatch, which calls the
// recorder's handler for the used slots in table order and ends with release_frames. That last
// step works from progress kept outside the manager: counts in the private records and marks in
// the frame descriptors. The callbacks must be installed with mmgr_set_recorder_ops before a
// message can reach a handler.
constexpr std::uint32_t kConsumed = 0xc0000001u;
constexpr std::uint32_t kNoMin = 0xffffu;

struct Mmgr {
  std::uint32_t running = 0;
  ID task = 0;
  ID queue = 0;
  std::uint32_t count = 0;
  mmgr_ctx_t* slots = nullptr;
  void* slots_raw = nullptr;
};
Mmgr g;
const mmgr_recorder_ops_t* g_ops = nullptr;

// Word k of a descriptor, least significant byte first: the bytes 01 00 00 c0 at offset 4, read as
// word 1, give 0xc0000001, the consumed mark.
std::uint32_t desc_word(std::uint32_t addr, int k) {
  const auto* b = static_cast<const std::uint8_t*>(dram_span(addr + 4u * static_cast<std::uint32_t>(k), 4));
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
void clear_desc_word(std::uint32_t addr, int k) { std::memset(dram_span(addr + 4u * static_cast<std::uint32_t>(k), 4), 0, 4); }

// Removes the frames at the head of obj that every reader has marked.
int drain_marked(std::uint32_t obj) {
  int removed = 0;
  for (;;) {
    if (iavobj_check_avail_desc(static_cast<int>(obj)) <= 0) return removed;
    std::uint32_t d = iavobj_peek_next_frame(static_cast<int>(obj), 1);
    // The first unmarked frame ends the drain even if later ones are marked, because frames leave
    // the object only from its head.
    if (d == IAV_NO_SLOT || desc_word(d, 1) != kConsumed) return removed;
    // The mark is wiped before the frame is given up, so it cannot pass for the mark of a later
    // frame in the same descriptor.
    clear_desc_word(d, 1);
    if (iavobj_remove_next_frame(static_cast<int>(obj)) != 0) return removed;
    ++removed;
  }
}

void remove_frames(std::uint32_t obj, std::uint32_t* count) {
  for (std::uint32_t k = 0; k < *count; ++k) iavobj_remove_next_frame(static_cast<int>(obj));
  *count = 0;
}

// Images and sounds give back the count their record holds. Movies share audio, so only what the
// slowest has read can go: with read counts 5 and 3, three frames are removed and the counts
// become 2 and 0. A movie still at 0 keeps all the shared audio in place.
void release_frames() {
  bool video_removed = false;
  std::uint32_t min_audio = kNoMin;
  std::uint32_t shared_audio = 0;
  for (std::uint32_t i = 0; i < g.count; ++i) {
    mmgr_ctx_t& s = g.slots[i];
    if (!s.used || s.ctx == nullptr || s.ctx->priv == nullptr) continue;
    switch (s.ctx->type) {
      case MUX_CTX_IMAGE: {
        auto* r = static_cast<mux_image_t*>(s.ctx->priv);
        remove_frames(r->obj_id, &r->release_count);
        break;
      }
      case MUX_CTX_SOUND: {
        auto* r = static_cast<mux_sound_t*>(s.ctx->priv);
        remove_frames(r->obj_id, &r->release_count);
        break;
      }
      case MUX_CTX_MOVIE: {
        auto* m = static_cast<fmt_movie_t*>(s.ctx->priv);
        if (!video_removed && m->vobj_id != 0) video_removed = drain_marked(m->vobj_id) > 0;
        if (m->aobj_id != 0) {
          shared_audio = m->aobj_id;
          if (m->aread < min_audio) min_audio = m->aread;
        }
        for (std::uint32_t t = 0; t < m->misc_count && t < 2; ++t)
          if (m->misc[t].obj_id != 0) drain_marked(m->misc[t].obj_id);
        break;
      }
      default: break;
    }
  }
  if (shared_audio == 0 || min_audio == kNoMin || min_audio == 0) return;
  iavobj_peek_next_frame(static_cast<int>(shared_audio), static_cast<int>(min_audio));
  for (std::uint32_t k = 0; k < min_audio; ++k) iavobj_remove_next_frame(static_cast<int>(shared_audio));
  for (std::uint32_t i = 0; i < g.count; ++i) {
    mmgr_ctx_t& s = g.slots[i];
    if (!s.used || s.ctx == nullptr || s.ctx->type != MUX_CTX_MOVIE || s.ctx->priv == nullptr) continue;
    auto* m = static_cast<fmt_movie_t*>(s.ctx->priv);
    // None of these counts can go below zero, since the minimum was taken over the same movies.
    if (m->aobj_id != 0) m->aread -= min_audio;
  }
}

void mmgr_task(VP_INT) {
  if (g_ops) g_ops->set_flags(REC_FLAG_MUX_IDLE_PRI | REC_FLAG_MUX_IDLE_SEC | REC_FLAG_MUX_IDLE_IMG);
  printk("Recorder Mux Manager ready, mbxid = %d", static_cast<int>(g.queue));
  g.running = 1;
  for (;;) {
    VP_INT code = 0, param = 0, target = 0;
    if (rcv_mqueue(g.queue, &code, &param, &target) != 0) return;
    mmgr_dispatch(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(param),
                  static_cast<std::uint32_t>(target));
    if (static_cast<std::uint32_t>(code) == MMGR_MSG_QUIT) break;
  }
  g.running = 0;
}

}  // namespace

void mmgr_set_recorder_ops(const mmgr_recorder_ops_t* ops) { g_ops = ops; }
const mmgr_recorder_ops_t* mmgr_recorder_ops(void) { return g_ops; }

int mmgr_dispatch(std::uint32_t code, std::uint32_t param, std::uint32_t) {
  for (std::uint32_t i = 0; i < g.count; ++i) {
    mmgr_ctx_t& s = g.slots[i];
    if (!s.used || g_ops == nullptr || g_ops->mux_handler == nullptr) continue;
    // Taken before the call because the handler receives the slot itself and may change it.
    const std::uint8_t pipeline = s.pipeline;
    mux_context_t* ctx = s.ctx;
    int r = g_ops->mux_handler(pipeline, code, param, &s);
    // Any result with bit 7 set is an error, -1 included. It ends the dispatch here, so later
    // slots are not offered the message.
    if (r & 0x80) {
      printk("!!! MMGR TASK: Error %x detected on context %x", r, static_cast<int>(i));
      if (g_ops->stm_send) g_ops->stm_send(REC_STM_MUX_ERROR, 0, pipeline);
      return r;
    }
    // When a movie with enc_stream 0 reports the next file, the movies with enc_stream 1 have
    // sec_start_off set back to 0.
    if (r == MUX_RES_NEXT_FILE && ctx != nullptr && ctx->type == MUX_CTX_MOVIE && ctx->priv != nullptr &&
        static_cast<fmt_movie_t*>(ctx->priv)->enc_stream == 0) {
      for (std::uint32_t k = 0; k < g.count; ++k) {
        mmgr_ctx_t& o = g.slots[k];
        if (!o.used || o.ctx == nullptr || o.ctx->type != MUX_CTX_MOVIE || o.ctx->priv == nullptr) continue;
        auto* m = static_cast<fmt_movie_t*>(o.ctx->priv);
        if (m->enc_stream == 1) m->sec_start_off = 0;
      }
    }
  }
  release_frames();
  return 0;
}

// The names handed out are pointers into the movie records, not copies, so they hold only as long
// as those records do.
int mmgr_movie_files(const char16_t** out, int max) {
  int n = 0;
  for (std::uint32_t i = 0; i < g.count && n < max; ++i) {
    const mmgr_ctx_t& s = g.slots[i];
    if (!s.used || s.ctx == nullptr || s.ctx->type != MUX_CTX_MOVIE || s.ctx->priv == nullptr || s.ctx->state == 0)
      continue;
    const auto* m = static_cast<const fmt_movie_t*>(s.ctx->priv);
    if (m->name[0] != 0) out[n++] = m->name;
  }
  return n;
}

int mw_mmgr_init(void) {
  g.queue = cre_mqueue(128);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, mmgr_task, 71, 0x4000, nullptr};
  g.count = MMGR_SLOTS;
  void* a = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &a, &g.slots_raw, sizeof(mmgr_ctx_t) * MMGR_SLOTS) < 0 || a == nullptr) {
    printk("mw_mmgr_init: allocating context of mmgr failed");
    g.count = 0;
    return -1;
  }
  g.slots = static_cast<mmgr_ctx_t*>(a);
  // The table must be clear before the task is created, because TA_ACT starts it at once.
  std::memset(g.slots, 0, sizeof(mmgr_ctx_t) * MMGR_SLOTS);
  ER_ID t = acre_tsk(&ct);
  if (t > 0) {
    g.task = t;
    task_set_name(t, "Recorder Mux Manager");
  }
  return 0;
}

ID mw_mmgr_queue(void) { return g.queue; }

// Takes the lowest free slot and returns its index, or -1 when none is free, which is also the
// answer before mw_mmgr_init.
int mw_mmgr_mark(std::uint8_t pipeline, std::uint8_t tag, mux_context_t* ctx) {
  for (std::uint32_t i = 0; i < g.count; ++i) {
    mmgr_ctx_t& s = g.slots[i];
    if (s.used) continue;
    s.used = 1;
    s.pipeline = pipeline;
    s.tag = tag;
    s.index = ctx ? ctx->index : 0;
    s.ctx = ctx;
    return static_cast<int>(i);
  }
  printk("mw_mmgr_mark: too many instances");
  return -1;
}

int mw_mmgr_unmark(int slot) {
  if (slot < 0 || static_cast<std::uint32_t>(slot) >= g.count) {
    printk("mw_mmgr_unmark: the id is incorrect.");
    return -1;
  }
  mmgr_ctx_t& s = g.slots[slot];
  s.used = 0;
  s.index = 0;
  s.ctx = nullptr;
  return 0;
}

const mmgr_ctx_t* mw_mmgr_slot(int slot) {
  if (slot < 0 || static_cast<std::uint32_t>(slot) >= g.count) return nullptr;
  return &g.slots[slot];
}

void mw_mmgr_reset(void) {
  g = Mmgr{};
  g_ops = nullptr;
}
