// The buffer IO stream: a file stream that gathers small writes in a memory
// buffer and writes them to the file in large pieces.
#include "stream_common.h"

using namespace mwstream;

namespace {

struct BioInstance {
  std::uint8_t index;
  std::uint8_t used;
  std::uint8_t sync_on;
  std::uint8_t watch_on;
  ff_file_t* file;
  std::int64_t length;
  // Filled by pool_get together with buf. The two stay paired: bio_close hands both to g.keep, and
  // bio_open takes both back from a kept entry.
  void* block;
  std::uint8_t* buf;
  std::uint32_t capacity;
  // Bytes waiting in buf, from offset 0. bio_write keeps this at or below capacity, so capacity -
  // buffered cannot wrap.
  std::uint32_t buffered;
  // Goes up when a write does not fit in the remaining room while sync_on is set. It returns to 0
  // together with since_flush after a sync.
  std::uint32_t counted;
  std::uint32_t since_flush;
  std::uint32_t min_write, write_num, sync_size, min_io, low_rate;
  std::uint32_t timed_bytes, timed_ms;
  std::uint8_t measures;
  std::uint8_t skip;
  std::uint8_t reported;
  std::uint16_t slow_limit;
  std::uint16_t slow_count;
};

// Defaults for streams opened later, plus the shared table of instances. bio_open copies from
// here, so an open stream works from its own values.
struct BioKind : KindTable<BioInstance, 2> {
  std::uint32_t min_write = 128;
  std::uint32_t write_num = 7680;
  std::uint32_t sync_size = 0x400000;
  std::uint8_t sync_on = 1;
  std::uint8_t watch_on = 1;
  std::uint8_t per_eval = 1;
  std::uint8_t skip = 3;
  std::uint32_t min_io = 65536;
  std::uint32_t low_rate = 2621440;
  std::uint32_t allow_rate = 1500000;
  std::uint32_t period = 2000;
  std::uint32_t capacity = 0x80000;
};
BioKind g;

// Turns a context into its open instance, or logs and returns nullptr for a null context or one
// without an open instance. Callers answer nullptr with -1.
BioInstance* checked(STREAM_CONTEXT* ctx, const char* op) {
  if (!ctx) {
    log("VLTA BUFFER IO stream context is NULL in %s", op);
    return nullptr;
  }
  BioInstance* in = g.open_of(ctx);
  if (!in) log("VLTA buffile io private_context of stream has NULL");
  return in;
}

// Writes the buffered bytes to the file.
bool drain(BioInstance* in) {
  // An empty buffer counts as success without touching the file, so callers can drain
  // unconditionally.
  if (!in->buffered) return true;
  std::uint32_t n = ff_fwrite(in->buf, 1, in->buffered, in->file);
  if (n < in->buffered) return false;
  in->buffered = 0;
  return true;
}

// The rate is passed to count_slow only when measured reports that it has one, so a call may add
// to a measurement without judging it yet.
void throughput(BioInstance* in, std::uint32_t n, std::uint32_t t0) {
  std::uint32_t rate = 0;
  if (measured(*in, n, t0, g.skip, g.per_eval, &rate)) count_slow(*in, rate, "bufIO");
}

int bio_init() {
  return g.start({"VLTA BUFFER IO stream was inited before", "VLTA BUFFER IO stream can't create mutex",
                  "VLTA BUFFER IO stream allocate context fail", "VLTA BUFFER IO stream allocate context fail"});
}

// A null context changes the defaults in g under the lock; otherwise only that open stream
// changes. The shared IO settings are tried first, and the switch sees just the codes they did not
// take.
int bio_set_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t value) {
  auto v = static_cast<std::uint32_t>(value);
  if (!ctx) {
    Lock lock(g.mtx);
    if (set_io_setting(g, code, v, 0)) return 0;
    switch (code) {
      // Applies to later opens only, because an open stream keeps the capacity its buffer was
      // obtained with.
      case MW_STREAM_BUF_SIZE: g.capacity = v; return 0;
      case MW_STREAM_INSTANCE_NUM:
        return g.set_count(v, "VLTA BUFFER IO stream set MW_STREAM_INSTANCE_NUM must before register");
      default: break;
    }
    log("VLTA BUFFER IO stream PARAM_SET ID unknown");
    return -1;
  }
  BioInstance* in = g.open_of(ctx);
  if (!in) {
    log("VLTA BUFFER IO stream no instance");
    return -1;
  }
  if (set_io_setting(*in, code, v, 0)) return 0;
  log("VLTA BUFFER IO stream PARAM_SET ID unknown");
  return -1;
}

int bio_get_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t* out) {
  if (!out) return -1;
  if (!ctx) {
    Lock lock(g.mtx);
    if (get_io_setting(g, code, out)) return 0;
    switch (code) {
      case MW_STREAM_BUF_SIZE: *out = g.capacity; return 0;
      case MW_STREAM_INSTANCE_NUM: *out = g.count; return 0;
      default: break;
    }
    log("VLTA BUFFER IO stream PARAM_GET ID unknown");
    return -1;
  }
  BioInstance* in = g.open_of(ctx);
  if (!in) {
    log("VLTA BUFFER IO stream no instance");
    return -1;
  }
  if (get_io_setting(*in, code, out)) return 0;
  switch (code) {
    case MW_STREAM_BUF_SIZE: *out = in->capacity; return 0;
    // The stream still owns this memory. The address should not be used after bio_close, which
    // passes the buffer on for reuse.
    case MW_STREAM_BUF_ADDR: *out = reinterpret_cast<std::uintptr_t>(in->buf); return 0;
    case MW_STREAM_FILE_HANDLE: *out = reinterpret_cast<std::uintptr_t>(in->file); return 0;
    case MW_STREAM_BUF_BLOCK: *out = reinterpret_cast<std::uintptr_t>(in->block); return 0;
    default: break;
  }
  log("VLTA BUFFER IO stream PARAM_GET ID unknown");
  return -1;
}

// Takes a free slot, opens the file, finds a buffer and only then fills the slot and the context.
// The lock is held throughout, so two opens cannot pick the same slot. A failure leaves the
// context unchanged, and once the file is open the failing paths close it.
int bio_open(STREAM_CONTEXT* ctx, const char16_t* name, const char16_t* mode) {
  if (!ctx) {
    log("VLTA BUFFER IO stream context of stream has NULL in open");
    return -1;
  }
  if (!g.inited) return -1;
  Lock lock(g.mtx);
  BioInstance* in = g.free_slot();
  if (!in) {
    log("VLTA BUFFER IO stream has too many instances");
    return -1;
  }
  ff_file_t* f = ff_fopen(name, mode);
  if (!f) {
    log("VLTA BUFFER IO stream can't open file");
    return -1;
  }
  const std::uint32_t cap = g.capacity;
  if (cap == 0) {
    log("VLTA BUFFER IO stream capacity is 0, pls set value");
    ff_fclose(f);
    return -1;
  }
  std::uint8_t* buf = nullptr;
  void* block = nullptr;
  // Prefers a buffer left by an earlier close. The entry is emptied once taken, so the same memory
  // cannot go to two streams.
  if (KeptBuffer* e = g.kept_of_size(cap)) {
    buf = e->buf;
    block = e->block;
    *e = KeptBuffer{};
  } else {
    void* data = nullptr;
    if (pool_get(cap, true, &data, &block) < 0 || !data) {
      log("VLTA BUFFER IO stream mem allocate fail");
      ff_fclose(f);
      return -1;
    }
    buf = static_cast<std::uint8_t*>(data);
  }
  // Must come before the assignments below, which would otherwise be wiped.
  g.clear(in);
  in->used = 1;
  in->file = f;
  in->buf = buf;
  in->block = block;
  in->capacity = cap;
  take_io_settings(*in, g);
  in->slow_limit = slow_limit(g.allow_rate, cap, g.period);
  in->skip = g.skip;
  in->length = file_size(name);
  ctx->type = MW_STREAM_TAG_BIO;
  ctx->priv = in;
  return 0;
}

int bio_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  BioInstance* in = checked(ctx, "write");
  if (!in) return -1;
  if (size && !src) return -1;
  // Only requests of at least min_io bytes are timed: with the default 65536, a write of 65535
  // bytes is not.
  const bool timed = in->watch_on && size >= in->min_io;
  std::uint32_t t0 = 0;
  if (timed) t0 = now_ms();
  // The sum is made in 64 bits so a huge size cannot wrap past the test. With capacity 524288 and
  // 500000 bytes buffered, a write of 30000 gives 530000, so the buffer is drained and the new
  // bytes start at offset 0. An exact fit stays in memory.
  if (in->buffered + static_cast<std::uint64_t>(size) > in->capacity) {
    if (!drain(in)) {
      log("VLTA BUFFER IO stream str_bio_write write size not match");
      return -1;
    }
    if (in->sync_on) ++in->counted;
  }
  // A piece larger than the whole buffer goes straight to the file. Such a size also met the test
  // above, so older bytes have already been written and order is kept.
  if (size > in->capacity) {
    if (ff_fwrite(src, 1, size, in->file) < size) {
      log("VLTA BUFFER IO stream str_bio_write write size not match");
      return -1;
    }
  } else {
    std::memcpy(in->buf + in->buffered, src, size);
    in->buffered += size;
  }
  if (timed) throughput(in, size, t0);
  if (in->sync_on && flush_due(*in, size)) {
    ff_fsync(in->file);
    in->since_flush = in->counted = 0;
  }
  return static_cast<int>(size);
}

// Reads straight from the file into dst, without using the memory buffer.
int bio_read(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst) {
  BioInstance* in = checked(ctx, "read");
  if (!in) return -1;
  const bool timed = in->watch_on && size >= in->min_io;
  std::uint32_t t0 = 0;
  if (timed) t0 = now_ms();
  std::uint32_t n = ff_fread(dst, 1, size, in->file);
  // A short read is an error unless the file is at its end. Asking for 4096 bytes with 1000 left
  // returns 1000.
  if (n < size && ff_feof(in->file) != 1) {
    log("VLTA file stream can't read enough data pf_errnum= %d", fs_errnum());
    return -1;
  }
  if (timed) throughput(in, n, t0);
  return static_cast<int>(n);
}

int bio_seek(STREAM_CONTEXT* ctx, std::int64_t offset, int origin) {
  BioInstance* in = checked(ctx, "seek");
  if (!in) return -1;
  // Buffered bytes belong at the old position, so they must reach the file before it moves.
  if (!drain(in)) {
    log("VLTA BUFFER IO stream str_bio_seek write size not match");
    return -1;
  }
  int r = ff_fseek(in->file, static_cast<std::int32_t>(offset), origin);
  if (r < 0) log("VLTA BUFFER IO stream str_bio_seek fail");
  return r;
}

int bio_close(STREAM_CONTEXT* ctx) {
  BioInstance* in = checked(ctx, "close");
  if (!in) return -1;
  // On failure the function returns before anything is released: the file, buffer and slot stay
  // with the context.
  if (!drain(in)) {
    log("VLTA BUFFER IO stream write size not match in close");
    return -1;
  }
  int rval = ff_fclose(in->file);
  // A failed close is logged and returned, but the slot is still freed and the context detached
  // below.
  if (rval != 0) log("VLTA BUFFER IO stream file close fail");
  Lock lock(g.mtx);
  // Has to run before g.clear, since it reads the buffer pointers and capacity from the instance.
  g.keep(KeptBuffer{in->capacity, 0, in->block, in->buf});
  g.clear(in);
  ctx->priv = nullptr;
  return rval;
}

int bio_geteos(STREAM_CONTEXT* ctx) {
  BioInstance* in = checked(ctx, "geteos");
  if (!in) return -1;
  int r = ff_feof(in->file);
  if (r < 0) log("VLTA BUFFER IO stream get eos fail");
  return r;
}

std::int64_t bio_getpos(STREAM_CONTEXT* ctx) {
  BioInstance* in = checked(ctx, "getpos");
  if (!in) return -1;
  std::int64_t r = ff_ftell(in->file);
  if (r == -1) log("VLTA BUFFER IO stream getpos fail");
  return r;
}

std::int64_t bio_getlength(STREAM_CONTEXT* ctx) {
  BioInstance* in = checked(ctx, "getlength");
  if (!in) return -1;
  if (!in->file) {
    log("VLTA BUFFER IO stream getlength: no file");
    return -1;
  }
  return in->length;
}

// Commands for the stream kind as a whole, so there is no context parameter; arg is used only by
// MW_STREAM_GET_PENDING, as a pointer that selects an open stream.
int bio_func(std::uint32_t code, std::uintptr_t arg) {
  if (!g.inited) return -1;
  Lock lock(g.mtx);
  switch (code) {
    case MW_STREAM_WAIT_FREE:
      return 0;
    case MW_STREAM_RELEASE_MEM:
      return g.release_kept("VLTA BUFFER IO stream release mem", "VLTA BUFFER IO stream release mem fail ");
    case MW_STREAM_GET_PENDING: {
      BioInstance* in = g.open_at(as_ptr<void>(arg));
      // Gives the free room, not the bytes waiting: capacity 524288 with 1000 buffered returns
      // 523288.
      return in ? static_cast<int>(in->capacity - in->buffered) : -1;
    }
    case MW_STREAM_GET_KIND:
      return 1;
    default:
      log("VLTA BUFFER IO stream special function ID unknown");
      return -1;
  }
}

}  // namespace

// Assigning a fresh object replaces the KindTable base as well as the settings.
void mwstream::reset_bio() { g = BioKind{}; }

// Entries are matched by position, not name. bio_close and bio_geteos have the same signature, so
// swapping them would still compile.
const mw_stream_ops STREAM_BIO = {bio_init,  bio_set_param, bio_get_param, bio_open,
                                  bio_close, bio_read,      bio_write,     bio_seek,
                                  bio_geteos, bio_getpos,   bio_getlength, bio_func};
