// The memory IO stream: a buffer from the middleware pool that reads, writes
// and seeks like a file.
#include <algorithm>

#include "stream_common.h"

using namespace mwstream;

namespace {

// One open memory stream: open fills it from the pool, read, write and seek move pos through it,
// and close gives the buffer back. All of them keep pos <= length <= capacity, so the unsigned
// subtractions length - pos, capacity - pos and capacity - length cannot wrap. Code that changes
// one of the three fields must keep that order.
struct MioInstance {
  std::uint16_t index;
  std::uint16_t used;
  std::uint8_t* data;
  void* block;
  std::uint32_t capacity;
  std::uint32_t length;
  std::uint32_t pos;
};

struct MioKind : KindTable<MioInstance, 4> {
  // Size for the next open, 524,288 bytes by default. An open stream keeps its own copy in
  // MioInstance::capacity, so changing this does not resize it.
  std::uint32_t capacity = 0x80000;
};
MioKind g;

// Resolves a handle for an operation, printing the operation's complaint.
MioInstance* checked(STREAM_CONTEXT* ctx, const char* op) {
  if (!ctx) {
    log("VLTA MEM IO stream context of stream has NULL in %s", op);
    return nullptr;
  }
  MioInstance* in = g.open_of(ctx);
  if (!in) log("VLTA MEM IO stream peivate_context of stream has NULL in %s", op);
  return in;
}

int mio_init() {
  return g.start({"VLTA MEM IO stream was inited before", "VLTA MEM IO stream can't create mutex",
                  "VLTA MEM IO stream allocate context fail", "VLTA MEM IO stream allocate context fail"});
}

int mio_set_param(STREAM_CONTEXT*, std::uint32_t code, std::uintptr_t value) {
  switch (code) {
    case MW_STREAM_BUF_SIZE:
      // Zero is accepted here, but mio_open then refuses to open with it.
      g.capacity = static_cast<std::uint32_t>(value);
      return 0;
    case MW_STREAM_INSTANCE_NUM:
      return g.set_count(value, "VLTA MEM IO stream set MW_STREAM_INSTANCE_NUM must before register");
    default:
      log("VLTA MEM IO stream PARAM_SET ID unknown");
      return -1;
  }
}

// With a context the question is about that open stream's buffer; without one it is about the
// settings shared by the kind.
int mio_get_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t* out) {
  if (!out) return -1;
  if (ctx) {
    // The code is checked before the instance is looked up, so an unknown code is reported as such
    // even on a context that is not open.
    if (code != MW_STREAM_BUF_ADDR && code != MW_STREAM_BUF_BLOCK) {
      log("VLTA MEM IO stream PARAM_GET ID unknown");
      return -1;
    }
    MioInstance* in = g.open_of(ctx);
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
    // The slot is claimed under the mutex and the pool is called after it is released. Setting
    // used first keeps a second open from taking the same slot meanwhile, so the failure path
    // below has to hand it back.
    Lock lock(g.mtx);
    in = g.free_slot();
    if (in) in->used = 1;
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
  // Without a 'w' in the mode, or with a null mode, the whole buffer counts as content: at the
  // default size length starts at 524,288 and reads can begin at once. With 'w' the stream starts
  // empty and grows as it is written.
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
  MioInstance* in = g.open_of(ctx);
  if (!in) {
    log("VLTA MEM IO stream peivate_context of stream has NULL in close");
    return -1;
  }
  // The pool wants the block pointer, not the aligned data pointer. The slot is cleared even if
  // the release fails, so the handle is finished either way and only the negative code tells the
  // caller.
  int rval = pool_rel(in->block);
  Lock lock(g.mtx);
  g.clear(in);
  ctx->priv = nullptr;
  return rval < 0 ? rval : 0;
}

int mio_read(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst) {
  MioInstance* in = checked(ctx, "read");
  if (!in) return -1;
  // Reads stop at length: with length 100 and pos 90, a request for 20 copies 10 and returns 10.
  // At the end the result is 0, not an error.
  std::uint32_t n = std::min(size, in->length - in->pos);
  if (n && !dst) return -1;
  if (n) std::memcpy(dst, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

int mio_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  MioInstance* in = checked(ctx, "write");
  if (!in) return -1;
  // Writes are bounded by capacity rather than length, so they can extend the content but not the
  // buffer. A full buffer gives a short count, down to 0.
  std::uint32_t n = std::min(size, in->capacity - in->pos);
  if (n && !src) return -1;
  if (n) std::memcpy(in->data + in->pos, src, n);
  in->pos += n;
  // Overwriting earlier bytes must not shorten the stream: with length 100, writing 10 bytes at
  // pos 20 leaves pos 30 and length 100.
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
    // From the end, the offset counts backwards: with length 100, offset 10 gives 90, while offset
    // -10 gives 110 and is clamped to 100.
    case 2: target = static_cast<std::int64_t>(in->length) - offset; break;
    default: target = -1; break;
  }
  // Out-of-range targets are clamped instead of refused, and an unknown origin lands at 0 by way
  // of -1. Seeking past length would expose bytes that were not written and break the order the
  // reads rely on.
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
  // A stream being appended to is at its end after every write, and so is one just opened with
  // 'w'.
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
    case MW_STREAM_RELEASE_MEM:
      return g.release_kept("VLTA MEM IO stream release mem", "VLTA MEM IO stream fail ");
    case MW_STREAM_GET_PENDING: {
      MioInstance* in = g.open_at(as_ptr<void>(arg));
      // Room beyond the content, independent of pos: capacity 100 and length 30 give 70.
      return in ? static_cast<int>(in->capacity - in->length) : -1;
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
