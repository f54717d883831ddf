// The memory IO stream: a buffer from the middleware pool that reads, writes
// and seeks like a file.
#include <algorithm>

#include "stream_priv.h"

using namespace mwstream;

namespace {

struct MioInstance {
  std::uint16_t index;
  std::uint16_t used;
  std::uint8_t* data;
  void* block;
  std::uint32_t capacity;
  std::uint32_t length;
  std::uint32_t pos;
};

struct ReuseEntry {  // buffers kept for reuse
  std::uint32_t size;
  void* block;
  void* data;
};

struct MioKind {
  bool inited = false;
  std::uint8_t count = 4;
  ID mtx = 0;
  MioInstance* inst = nullptr;
  void* inst_block = nullptr;
  ReuseEntry* reuse = nullptr;
  void* reuse_block = nullptr;
  std::uint32_t capacity = 0x80000;
};
MioKind g;

MioInstance* inst_of(STREAM_CONTEXT* ctx) {
  if (!ctx) return nullptr;
  auto* p = static_cast<MioInstance*>(ctx->priv);
  return index_of(g.inst, g.count, p) >= 0 && p->used ? p : nullptr;
}

// Resolves a handle for an operation, printing the operation's complaint.
MioInstance* checked(STREAM_CONTEXT* ctx, const char* op) {
  if (!ctx) {
    log("VLTA MEM IO stream context of stream has NULL in %s", op);
    return nullptr;
  }
  MioInstance* in = inst_of(ctx);
  if (!in) log("VLTA MEM IO stream peivate_context of stream has NULL in %s", op);
  return in;
}

int mio_init() {
  if (g.inited) {
    log("VLTA MEM IO stream was inited before");
    return -1;
  }
  g.mtx = mutex_create();
  if (g.mtx <= 0) {
    log("VLTA MEM IO stream can't create mutex");
    return -1;
  }
  void* a = nullptr;
  void* b = nullptr;
  if (pool_get(sizeof(MioInstance) * g.count, false, &a, &g.inst_block) < 0 || !a) {
    log("VLTA MEM IO stream allocate context fail");
    del_mtx(g.mtx);
    g.mtx = 0;
    return -1;
  }
  if (pool_get(sizeof(ReuseEntry) * g.count, false, &b, &g.reuse_block) < 0 || !b) {
    log("VLTA MEM IO stream allocate context fail");
    pool_rel(g.inst_block);
    g.inst_block = nullptr;
    del_mtx(g.mtx);
    g.mtx = 0;
    return -1;
  }
  g.inst = static_cast<MioInstance*>(a);
  g.reuse = static_cast<ReuseEntry*>(b);
  std::memset(static_cast<void*>(g.inst), 0, sizeof(MioInstance) * g.count);
  std::memset(static_cast<void*>(g.reuse), 0, sizeof(ReuseEntry) * g.count);
  for (int i = 0; i < g.count; ++i) g.inst[i].index = static_cast<std::uint16_t>(i);
  g.inited = true;
  return 0;
}

int mio_set_param(STREAM_CONTEXT*, std::uint32_t code, std::uintptr_t value) {
  switch (code) {
    case MW_STREAM_BUF_SIZE:
      g.capacity = static_cast<std::uint32_t>(value);
      return 0;
    case MW_STREAM_INSTANCE_NUM:
      if (g.inst) {
        log("VLTA MEM IO stream set MW_STREAM_INSTANCE_NUM must before register");
        return -1;
      }
      if (value == 0 || value > 0xff) return -1;
      g.count = static_cast<std::uint8_t>(value);
      return 0;
    default:
      log("VLTA MEM IO stream PARAM_SET ID unknown");
      return -1;
  }
}

int mio_get_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t* out) {
  if (!out) return -1;
  if (ctx) {
    if (code != MW_STREAM_BUF_ADDR && code != MW_STREAM_BUF_BLOCK) {
      log("VLTA MEM IO stream PARAM_GET ID unknown");
      return -1;
    }
    MioInstance* in = inst_of(ctx);
    if (!in) {
      log("VLTA MEM IO stream no instance");
      return -1;
    }
    *out = reinterpret_cast<std::uintptr_t>(code == MW_STREAM_BUF_ADDR ? static_cast<void*>(in->data)
                                                                       : in->block);
    return 0;
  }
  switch (code) {
    case MW_STREAM_BUF_SIZE:
      *out = g.capacity;
      return 0;
    case MW_STREAM_INSTANCE_NUM:
      *out = g.count;
      return 0;
    default:
      log("VLTA MEM IO stream PARAM_GET ID unknown");
      return -1;
  }
}

int mio_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t* mode) {
  if (!ctx) {
    log("VLTA MEM IO stream context of stream has NULL in open");
    return -1;
  }
  if (!g.inited) return -1;
  MioInstance* in = nullptr;
  std::uint32_t cap = 0;
  {
    Lock lock(g.mtx);
    for (int i = 0; i < g.count; ++i) {
      if (!g.inst[i].used) {
        in = &g.inst[i];
        in->used = 1;
        break;
      }
    }
    cap = g.capacity;
  }
  if (!in) {
    log("VLTA MEM IO stream has too many instances");
    return -1;
  }
  void* data = nullptr;
  void* block = nullptr;
  if (cap == 0 || pool_get(cap, true, &data, &block) < 0 || !data) {
    log("VLTA MEM IO stream allocate fail");
    Lock lock(g.mtx);
    in->used = 0;
    return -1;
  }
  in->data = static_cast<std::uint8_t*>(data);
  in->block = block;
  in->capacity = cap;
  in->pos = 0;
  in->length = u16has(mode, u'w') ? 0 : cap;
  ctx->type = MW_STREAM_TAG_MIO;
  ctx->priv = in;
  return 0;
}

int mio_close(STREAM_CONTEXT* ctx) {
  if (!ctx) {
    log("VLTA MEM IO stream context of stream has NULL in close");
    return -1;
  }
  MioInstance* in = inst_of(ctx);
  if (!in) {
    log("VLTA MEM IO stream peivate_context of stream has NULL in close");
    return -1;
  }
  int rval = pool_rel(in->block);
  Lock lock(g.mtx);
  std::uint16_t idx = in->index;
  *in = MioInstance{};
  in->index = idx;
  ctx->priv = nullptr;
  return rval < 0 ? rval : 0;
}

int mio_read(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst) {
  MioInstance* in = checked(ctx, "read");
  if (!in) return -1;
  std::uint32_t n = std::min(size, in->length - in->pos);
  if (n && !dst) return -1;
  if (n) std::memcpy(dst, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

int mio_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  MioInstance* in = checked(ctx, "write");
  if (!in) return -1;
  std::uint32_t n = std::min(size, in->capacity - in->pos);
  if (n && !src) return -1;
  if (n) std::memcpy(in->data + in->pos, src, n);
  in->pos += n;
  in->length = std::max(in->length, in->pos);
  return static_cast<int>(n);
}

int mio_seek(STREAM_CONTEXT* ctx, std::int64_t offset, int origin) {
  MioInstance* in = checked(ctx, "seek");
  if (!in) return -1;
  std::int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = static_cast<std::int64_t>(in->pos) + offset; break;
    case 2: target = static_cast<std::int64_t>(in->length) - offset; break;
    default: target = -1; break;
  }
  if (target > static_cast<std::int64_t>(in->length))
    in->pos = in->length;
  else if (target < 0)
    in->pos = 0;
  else
    in->pos = static_cast<std::uint32_t>(target);
  return static_cast<int>(in->pos);
}

int mio_geteos(STREAM_CONTEXT* ctx) {
  MioInstance* in = checked(ctx, "geteos");
  if (!in) return -1;
  return in->pos == in->length ? 1 : 0;
}

std::int64_t mio_getpos(STREAM_CONTEXT* ctx) {
  MioInstance* in = checked(ctx, "getpos");
  return in ? static_cast<std::int64_t>(in->pos) : -1;
}

std::int64_t mio_getlength(STREAM_CONTEXT* ctx) {
  MioInstance* in = checked(ctx, "getlength");
  return in ? static_cast<std::int64_t>(in->length) : -1;
}

int mio_func(std::uint32_t code, std::uintptr_t arg) {
  if (!g.inited) return -1;
  Lock lock(g.mtx);
  switch (code) {
    case MW_STREAM_WAIT_FREE:
      return 0;
    case MW_STREAM_RELEASE_MEM: {
      int rval = 0;
      for (int i = 0; i < g.count; ++i) {
        ReuseEntry& e = g.reuse[i];
        if (!e.block) continue;
        log("VLTA MEM IO stream release mem");
        if (pool_rel(e.block) < 0) {
          log("VLTA MEM IO stream fail ");
          rval = -1;
          continue;
        }
        e = ReuseEntry{};
      }
      return rval;
    }
    case MW_STREAM_GET_PENDING: {
      auto* in = as_ptr<MioInstance>(arg);
      if (index_of(g.inst, g.count, in) < 0 || !in->used) return -1;
      return static_cast<int>(in->capacity - in->length);
    }
    case MW_STREAM_GET_KIND:
      return 2;
    default:
      log("No support command in special function");
      return -1;
  }
}

}  // namespace

void mwstream::reset_mio() { g = MioKind{}; }

const mw_stream_ops STREAM_MIO = {mio_init,  mio_set_param, mio_get_param, mio_open,
                                  mio_close, mio_read,      mio_write,     mio_seek,
                                  mio_geteos, mio_getpos,   mio_getlength, mio_func};
