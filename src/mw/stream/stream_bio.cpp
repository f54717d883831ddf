// The buffer IO stream: a file stream that gathers small writes in a memory
// buffer and writes them to the file in large pieces.
#include <algorithm>

#include "stream_priv.h"

using namespace mwstream;

namespace {

struct BioInstance {
  std::uint8_t index;
  std::uint8_t used;
  std::uint8_t sync_on;
  std::uint8_t watch_on;
  ff_file_t* file;
  std::int64_t length;
  void* block;
  std::uint8_t* buf;
  std::uint32_t capacity;
  std::uint32_t buffered;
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

struct TempEntry {
  std::uint32_t size;
  void* block;
  std::uint8_t* buf;
};

struct BioKind {
  bool inited = false;
  std::uint8_t count = 2;
  ID mtx = 0;
  BioInstance* inst = nullptr;
  void* inst_block = nullptr;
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
  TempEntry* pool = nullptr;
  void* pool_block = nullptr;
};
BioKind g;

BioInstance* inst_of(STREAM_CONTEXT* ctx) {
  if (!ctx) return nullptr;
  auto* p = static_cast<BioInstance*>(ctx->priv);
  return index_of(g.inst, g.count, p) >= 0 && p->used ? p : nullptr;
}

BioInstance* checked(STREAM_CONTEXT* ctx, const char* op) {
  if (!ctx) {
    log("VLTA BUFFER IO stream context is NULL in %s", op);
    return nullptr;
  }
  BioInstance* in = inst_of(ctx);
  if (!in) log("VLTA buffile io private_context of stream has NULL");
  return in;
}

// Writes the buffered bytes to the file.
bool drain(BioInstance* in) {
  if (!in->buffered) return true;
  std::uint32_t n = ff_fwrite(in->buf, 1, in->buffered, in->file);
  if (n < in->buffered) return false;
  in->buffered = 0;
  return true;
}

void throughput(BioInstance* in, std::uint32_t n, std::uint32_t t0) {
  if (in->skip) {
    --in->skip;
    return;
  }
  in->timed_bytes += n;
  in->timed_ms += now_ms() - t0;
  ++in->measures;
  in->skip = g.skip;
  if (in->measures < g.per_eval) return;
  std::uint32_t rate = in->timed_ms ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(in->timed_bytes) * 1000u /
                                                                  in->timed_ms)
                                    : 0xffffffffu;
  if (rate < in->low_rate) {
    if (in->slow_count < 0xffff) ++in->slow_count;
    if (in->slow_count > in->slow_limit && !in->reported) {
      log("VLTA bufIO: IO speed %d lower than %d (in byte/sec), count %d", static_cast<int>(rate),
          static_cast<int>(in->low_rate), static_cast<int>(in->slow_count));
      log("VLTA bufIO: sent interrupt message");
      app_msg(MW_STREAM_MSG_IO_SLOW);
      in->reported = 1;
    }
  } else {
    in->slow_count = 0;
  }
  in->measures = 0;
  in->timed_bytes = in->timed_ms = 0;
}

// Keeps a finished instance's buffer for the next open; under the mutex.
void pool_put(std::uint32_t size, void* block, std::uint8_t* buf) {
  for (int i = 0; i < g.count; ++i) {
    if (!g.pool[i].size) {
      g.pool[i] = TempEntry{size, block, buf};
      return;
    }
  }
  log("VLTA asyncIO: No more temporary pool support, Pls check it");
  pool_rel(block);
}

int bio_init() {
  if (g.inited) {
    log("VLTA BUFFER IO stream was inited before");
    return -1;
  }
  g.mtx = mutex_create();
  if (g.mtx <= 0) {
    log("VLTA BUFFER IO stream can't create mutex");
    return -1;
  }
  void* a = nullptr;
  void* b = nullptr;
  if (pool_get(sizeof(BioInstance) * g.count, false, &a, &g.inst_block) < 0 || !a ||
      pool_get(sizeof(TempEntry) * g.count, false, &b, &g.pool_block) < 0 || !b) {
    log("VLTA BUFFER IO stream allocate context fail");
    if (g.inst_block) pool_rel(g.inst_block);
    g.inst_block = nullptr;
    del_mtx(g.mtx);
    g.mtx = 0;
    return -1;
  }
  g.inst = static_cast<BioInstance*>(a);
  g.pool = static_cast<TempEntry*>(b);
  std::memset(static_cast<void*>(g.inst), 0, sizeof(BioInstance) * g.count);
  std::memset(static_cast<void*>(g.pool), 0, sizeof(TempEntry) * g.count);
  for (int i = 0; i < g.count; ++i) g.inst[i].index = static_cast<std::uint8_t>(i);
  g.inited = true;
  return 0;
}

int bio_set_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t value) {
  auto v = static_cast<std::uint32_t>(value);
  if (!ctx) {
    Lock lock(g.mtx);
    switch (code) {
      case MW_STREAM_BUF_SIZE: g.capacity = v; return 0;
      case MW_STREAM_SYNC_ENABLE: g.sync_on = static_cast<std::uint8_t>(v); return 0;
      case MW_STREAM_SYNC_MIN_WRITE: g.min_write = v; return 0;
      case MW_STREAM_SYNC_WRITE_NUM: g.write_num = v; return 0;
      case MW_STREAM_SYNC_SIZE: g.sync_size = v; return 0;
      case MW_STREAM_SPEED_ENABLE: g.watch_on = static_cast<std::uint8_t>(v); return 0;
      case MW_STREAM_SPEED_MIN_IO: g.min_io = v; return 0;
      case MW_STREAM_SPEED_MARGIN: g.low_rate = v; return 0;
      case MW_STREAM_INSTANCE_NUM:
        if (g.inst) {
          log("VLTA BUFFER IO stream set MW_STREAM_INSTANCE_NUM must before register");
          return -1;
        }
        if (v == 0 || v > 0xff) return -1;
        g.count = static_cast<std::uint8_t>(v);
        return 0;
      default: break;
    }
    log("VLTA BUFFER IO stream PARAM_SET ID unknown");
    return -1;
  }
  BioInstance* in = inst_of(ctx);
  if (!in) {
    log("VLTA BUFFER IO stream no instance");
    return -1;
  }
  switch (code) {
    case MW_STREAM_SYNC_ENABLE: in->sync_on = static_cast<std::uint8_t>(v); return 0;
    case MW_STREAM_SYNC_MIN_WRITE: in->min_write = v; return 0;
    case MW_STREAM_SYNC_WRITE_NUM: in->write_num = v; return 0;
    case MW_STREAM_SYNC_SIZE: in->sync_size = v; return 0;
    case MW_STREAM_SPEED_ENABLE: in->watch_on = static_cast<std::uint8_t>(v); return 0;
    case MW_STREAM_SPEED_MIN_IO: in->min_io = v; return 0;
    case MW_STREAM_SPEED_MARGIN: in->low_rate = v; return 0;
    default: break;
  }
  log("VLTA BUFFER IO stream PARAM_SET ID unknown");
  return -1;
}

int bio_get_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t* out) {
  if (!out) return -1;
  if (!ctx) {
    Lock lock(g.mtx);
    switch (code) {
      case MW_STREAM_BUF_SIZE: *out = g.capacity; return 0;
      case MW_STREAM_SYNC_ENABLE: *out = g.sync_on; return 0;
      case MW_STREAM_SYNC_MIN_WRITE: *out = g.min_write; return 0;
      case MW_STREAM_SYNC_WRITE_NUM: *out = g.write_num; return 0;
      case MW_STREAM_SYNC_SIZE: *out = g.sync_size; return 0;
      case MW_STREAM_SPEED_ENABLE: *out = g.watch_on; return 0;
      case MW_STREAM_SPEED_MIN_IO: *out = g.min_io; return 0;
      case MW_STREAM_SPEED_MARGIN: *out = g.low_rate; return 0;
      case MW_STREAM_INSTANCE_NUM: *out = g.count; return 0;
      default: break;
    }
    log("VLTA BUFFER IO stream PARAM_GET ID unknown");
    return -1;
  }
  BioInstance* in = inst_of(ctx);
  if (!in) {
    log("VLTA BUFFER IO stream no instance");
    return -1;
  }
  switch (code) {
    case MW_STREAM_BUF_SIZE: *out = in->capacity; return 0;
    case MW_STREAM_BUF_ADDR: *out = reinterpret_cast<std::uintptr_t>(in->buf); return 0;
    case MW_STREAM_FILE_HANDLE: *out = reinterpret_cast<std::uintptr_t>(in->file); return 0;
    case MW_STREAM_BUF_BLOCK: *out = reinterpret_cast<std::uintptr_t>(in->block); return 0;
    case MW_STREAM_SYNC_ENABLE: *out = in->sync_on; return 0;
    case MW_STREAM_SYNC_MIN_WRITE: *out = in->min_write; return 0;
    case MW_STREAM_SYNC_WRITE_NUM: *out = in->write_num; return 0;
    case MW_STREAM_SYNC_SIZE: *out = in->sync_size; return 0;
    case MW_STREAM_SPEED_ENABLE: *out = in->watch_on; return 0;
    case MW_STREAM_SPEED_MIN_IO: *out = in->min_io; return 0;
    case MW_STREAM_SPEED_MARGIN: *out = in->low_rate; return 0;
    default: break;
  }
  log("VLTA BUFFER IO stream PARAM_GET ID unknown");
  return -1;
}

int bio_open(STREAM_CONTEXT* ctx, const char16_t* name, const char16_t* mode) {
  if (!ctx) {
    log("VLTA BUFFER IO stream context of stream has NULL in open");
    return -1;
  }
  if (!g.inited) return -1;
  Lock lock(g.mtx);
  BioInstance* in = nullptr;
  for (int i = 0; i < g.count; ++i) {
    if (!g.inst[i].used) {
      in = &g.inst[i];
      break;
    }
  }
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
  for (int i = 0; i < g.count; ++i) {
    if (g.pool[i].size == cap) {
      buf = g.pool[i].buf;
      block = g.pool[i].block;
      g.pool[i] = TempEntry{};
      break;
    }
  }
  if (!buf) {
    void* data = nullptr;
    if (pool_get(cap, true, &data, &block) < 0 || !data) {
      log("VLTA BUFFER IO stream mem allocate fail");
      ff_fclose(f);
      return -1;
    }
    buf = static_cast<std::uint8_t*>(data);
  }
  std::uint8_t idx = in->index;
  *in = BioInstance{};
  in->index = idx;
  in->used = 1;
  in->file = f;
  in->buf = buf;
  in->block = block;
  in->capacity = cap;
  in->sync_on = g.sync_on;
  in->watch_on = g.watch_on;
  in->min_write = g.min_write;
  in->write_num = g.write_num;
  in->sync_size = g.sync_size;
  in->min_io = g.min_io;
  in->low_rate = g.low_rate;
  std::uint32_t limit = ((g.allow_rate + cap / 2) / cap) * ((g.period + 500) / 1000);
  in->slow_limit = static_cast<std::uint16_t>(std::min<std::uint32_t>(limit, 0xffff));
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
  const bool timed = in->watch_on && size >= in->min_io;
  std::uint32_t t0 = 0;
  if (timed) t0 = now_ms();
  if (in->buffered + static_cast<std::uint64_t>(size) > in->capacity) {
    if (!drain(in)) {
      log("VLTA BUFFER IO stream str_bio_write write size not match");
      return -1;
    }
    if (in->sync_on) ++in->counted;
  }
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
  if (in->sync_on) {
    in->since_flush += size;
    if (in->since_flush >= in->sync_size || in->counted >= in->write_num) {
      ff_fsync(in->file);
      in->since_flush = in->counted = 0;
    }
  }
  return static_cast<int>(size);
}

int bio_read(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst) {
  BioInstance* in = checked(ctx, "read");
  if (!in) return -1;
  const bool timed = in->watch_on && size >= in->min_io;
  std::uint32_t t0 = 0;
  if (timed) t0 = now_ms();
  std::uint32_t n = ff_fread(dst, 1, size, in->file);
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
  if (!drain(in)) {
    log("VLTA BUFFER IO stream write size not match in close");
    return -1;
  }
  int rval = ff_fclose(in->file);
  if (rval != 0) log("VLTA BUFFER IO stream file close fail");
  Lock lock(g.mtx);
  pool_put(in->capacity, in->block, in->buf);
  std::uint8_t idx = in->index;
  *in = BioInstance{};
  in->index = idx;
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

int bio_func(std::uint32_t code, std::uintptr_t arg) {
  if (!g.inited) return -1;
  Lock lock(g.mtx);
  switch (code) {
    case MW_STREAM_WAIT_FREE:
      return 0;
    case MW_STREAM_RELEASE_MEM: {
      int rval = 0;
      for (int i = 0; i < g.count; ++i) {
        TempEntry& e = g.pool[i];
        if (!e.size) continue;
        log("VLTA BUFFER IO stream release mem");
        if (pool_rel(e.block) < 0) {
          log("VLTA BUFFER IO stream release mem fail ");
          rval = -1;
          continue;
        }
        e = TempEntry{};
      }
      return rval;
    }
    case MW_STREAM_GET_PENDING: {
      auto* in = as_ptr<BioInstance>(arg);
      if (index_of(g.inst, g.count, in) < 0 || !in->used) return -1;
      return static_cast<int>(in->capacity - in->buffered);
    }
    case MW_STREAM_GET_KIND:
      return 1;
    default:
      log("VLTA BUFFER IO stream special function ID unknown");
      return -1;
  }
}

}  // namespace

void mwstream::reset_bio() { g = BioKind{}; }

const mw_stream_ops STREAM_BIO = {bio_init,  bio_set_param, bio_get_param, bio_open,
                                  bio_close, bio_read,      bio_write,     bio_seek,
                                  bio_geteos, bio_getpos,   bio_getlength, bio_func};
