// The file IO stream: synchronous reads and writes through the file API in
// the caller's task, with a periodic flush and a throughput watch.
#include "stream_priv.h"

using namespace mwstream;

namespace {

constexpr std::uint8_t kErrSeek = 2, kErrWrite = 4, kErrRead = 8;

struct FioInstance {
  std::uint8_t index;
  std::uint8_t used;
  std::uint8_t errors;
  std::uint8_t skip;
  ff_file_t* file;
  std::int64_t length;
  std::uint32_t counted;  // counted writes since the last flush
  std::uint32_t since_flush;
  std::uint32_t min_write, write_num, sync_size, min_io, low_rate;
  std::uint32_t timed_bytes, timed_ms;
  std::uint32_t allowance;
  std::uint32_t slow_bytes;
  std::uint8_t sync_on, watch_on, measures, warned;
  std::uint8_t reported;  // card failure reported to the recorder
};

struct FioKind {
  bool inited = false;
  std::uint8_t count = 5;
  ID mtx = 0;
  FioInstance* inst = nullptr;
  void* block = nullptr;
  std::uint32_t min_write = 128;
  std::uint32_t write_num = 7680;
  std::uint32_t sync_size = 0x400000;
  std::uint32_t min_io = 65536;
  std::uint32_t low_rate = 2621440;
  std::uint32_t base_rate = 250000;
  std::uint32_t allow_rate = 1500000;
  std::uint32_t period = 1000;
  std::uint8_t watch_on = 1;
  std::uint8_t per_eval = 1;
  std::uint8_t sync_on = 1;
  std::uint8_t skip = 3;
};
FioKind g;

FioInstance* inst_of(STREAM_CONTEXT* ctx) {
  if (!ctx) return nullptr;
  auto* p = static_cast<FioInstance*>(ctx->priv);
  return index_of(g.inst, g.count, p) >= 0 && p->used ? p : nullptr;
}

// A failed transfer stops flushing and watching for the file.
void fail(FioInstance* in, std::uint8_t bit) {
  in->errors |= bit;
  in->counted = in->since_flush = 0;
  in->min_write = in->write_num = in->sync_size = in->min_io = in->low_rate = 0;
  in->timed_bytes = in->timed_ms = in->slow_bytes = 0;
  in->measures = 0;
  in->sync_on = in->watch_on = 0;
}

void throughput(FioInstance* in, std::uint32_t n, std::uint32_t t0) {
  if (in->skip) {
    --in->skip;
    return;
  }
  in->timed_bytes += n;
  in->timed_ms += now_ms() - t0;
  ++in->measures;
  in->skip = g.skip;
  if (in->measures < g.per_eval) return;
  std::uint32_t rate = rate_of(in->timed_bytes, in->timed_ms);
  if (rate >= in->low_rate) {
    in->slow_bytes = 0;
  } else {
    in->slow_bytes += n;
    if (in->slow_bytes > in->allowance && !in->warned) {
      log("VLTA fileIO: IO speed %d lower than %d (in byte/sec), writtensz %d", static_cast<int>(rate),
          static_cast<int>(in->low_rate), static_cast<int>(in->slow_bytes));
      log("VLTA fileIO: sent interrupt message");
      app_msg(MW_STREAM_MSG_IO_SLOW);
      in->warned = 1;
    }
  }
  in->measures = 0;
  in->timed_bytes = in->timed_ms = 0;
}

int fio_init() {
  if (g.inited) {
    log("VLTA fio stream was inited before");
    return -1;
  }
  g.mtx = mutex_create();
  if (g.mtx <= 0) {
    log("VLTA fio stream can't create mutex");
    return -1;
  }
  void* data = nullptr;
  if (pool_get(sizeof(FioInstance) * g.count, false, &data, &g.block) < 0 || !data) {
    log("STREAM_FIO: allocate context fail");
    del_mtx(g.mtx);
    g.mtx = 0;
    return -1;
  }
  g.inst = static_cast<FioInstance*>(data);
  std::memset(static_cast<void*>(g.inst), 0, sizeof(FioInstance) * g.count);
  for (int i = 0; i < g.count; ++i) g.inst[i].index = static_cast<std::uint8_t>(i);
  g.inited = true;
  return 0;
}

int fio_set_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t value) {
  auto v = static_cast<std::uint32_t>(value);
  if (!ctx) {
    Lock lock(g.mtx);
    switch (code) {
      case MW_STREAM_SYNC_ENABLE: g.sync_on = static_cast<std::uint8_t>(v); return 0;
      case MW_STREAM_SYNC_MIN_WRITE: g.min_write = v; return 0;
      case MW_STREAM_SYNC_WRITE_NUM: g.write_num = v; return 0;
      case MW_STREAM_SYNC_SIZE: g.sync_size = v; return 0;
      case MW_STREAM_SPEED_ENABLE: g.watch_on = static_cast<std::uint8_t>(v); return 0;
      case MW_STREAM_SPEED_MIN_IO: g.min_io = v; return 0;
      case MW_STREAM_SPEED_MARGIN: g.low_rate = g.base_rate + v; return 0;
      case MW_STREAM_SPEED_SKIP: g.skip = static_cast<std::uint8_t>(v); return 0;
      case MW_STREAM_SPEED_BASE: g.base_rate = v / 8; return 0;
      case MW_STREAM_SPEED_ALLOW_RATE: g.allow_rate = v / 8; return 0;
      case MW_STREAM_SPEED_PERIOD: g.period = v; return 0;
      default: break;
    }
    log("VLTA FILE IO stream PARAM_SET ID unknown");
    return -1;
  }
  FioInstance* in = inst_of(ctx);
  if (!in) {
    log("VLTA file io stream no instance");
    return -1;
  }
  switch (code) {
    case MW_STREAM_SYNC_ENABLE: in->sync_on = static_cast<std::uint8_t>(v); return 0;
    case MW_STREAM_SYNC_MIN_WRITE: in->min_write = v; return 0;
    case MW_STREAM_SYNC_WRITE_NUM: in->write_num = v; return 0;
    case MW_STREAM_SYNC_SIZE: in->sync_size = v; return 0;
    case MW_STREAM_SPEED_ENABLE: in->watch_on = static_cast<std::uint8_t>(v); return 0;
    case MW_STREAM_SPEED_MIN_IO: in->min_io = v; return 0;
    case MW_STREAM_SPEED_MARGIN: in->low_rate = g.base_rate + v; return 0;
    case MW_STREAM_SPEED_SKIP: in->skip = static_cast<std::uint8_t>(v); return 0;
    default: break;
  }
  log("VLTA FILE IO stream PARAM_SET ID unknown");
  return -1;
}

int fio_get_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t* out) {
  if (!out) return -1;
  if (!ctx) {
    Lock lock(g.mtx);
    switch (code) {
      case MW_STREAM_SYNC_ENABLE: *out = g.sync_on; return 0;
      case MW_STREAM_SYNC_MIN_WRITE: *out = g.min_write; return 0;
      case MW_STREAM_SYNC_WRITE_NUM: *out = g.write_num; return 0;
      case MW_STREAM_SYNC_SIZE: *out = g.sync_size; return 0;
      case MW_STREAM_SPEED_ENABLE: *out = g.watch_on; return 0;
      case MW_STREAM_SPEED_MIN_IO: *out = g.min_io; return 0;
      case MW_STREAM_SPEED_MARGIN: *out = g.low_rate; return 0;
      default: break;
    }
    log("VLTA FILE IO stream PARAM_GET ID unknown");
    return -1;
  }
  FioInstance* in = inst_of(ctx);
  if (!in) {
    log("VLTA file io stream no instance");
    return -1;
  }
  switch (code) {
    case MW_STREAM_FILE_HANDLE: *out = reinterpret_cast<std::uintptr_t>(in->file); return 0;
    case MW_STREAM_SYNC_ENABLE: *out = in->sync_on; return 0;
    case MW_STREAM_SYNC_MIN_WRITE: *out = in->min_write; return 0;
    case MW_STREAM_SYNC_WRITE_NUM: *out = in->write_num; return 0;
    case MW_STREAM_SYNC_SIZE: *out = in->sync_size; return 0;
    case MW_STREAM_SPEED_ENABLE: *out = in->watch_on; return 0;
    case MW_STREAM_SPEED_MIN_IO: *out = in->min_io; return 0;
    case MW_STREAM_SPEED_MARGIN: *out = in->low_rate; return 0;
    default: break;
  }
  log("VLTA FILE IO stream PARAM_GET ID unknown");
  return -1;
}

int fio_open(STREAM_CONTEXT* ctx, const char16_t* name, const char16_t* mode) {
  if (!ctx) {
    log("VLTA file io context of stream has NULL");
    return -1;
  }
  if (!g.inited) return -1;
  Lock lock(g.mtx);
  FioInstance* in = nullptr;
  for (int i = 0; i < g.count; ++i) {
    if (!g.inst[i].used) {
      in = &g.inst[i];
      break;
    }
  }
  if (!in) {
    log("VLTA fio stream has too many instances");
    return -1;
  }
  in->used = 1;
  ff_file_t* f = ff_fopen(name, mode);
  if (!f) {
    log("VLTA fio stream can't open file");
    in->used = 0;
    ctx->priv = nullptr;
    return -1;
  }
  std::uint8_t idx = in->index;
  *in = FioInstance{};
  in->index = idx;
  in->used = 1;
  in->file = f;
  in->length = file_size(name);
  ctx->type = MW_STREAM_TAG_FIO;
  ctx->priv = in;
  in->min_write = g.min_write;
  in->write_num = g.write_num;
  in->sync_size = g.sync_size;
  in->min_io = g.min_io;
  in->low_rate = g.low_rate;
  in->sync_on = g.sync_on;
  in->watch_on = g.watch_on;
  in->skip = g.skip;
  in->allowance = ((g.period + 500) / 1000) * g.allow_rate;
  return 0;
}

int fio_close(STREAM_CONTEXT* ctx) {
  if (!ctx) {
    log("VLTA file io context of stream has NULL");
    return -1;
  }
  FioInstance* in = inst_of(ctx);
  if (!in) {
    log("VLTA file io private_context of stream has NULL");
    return -1;
  }
  int rval = ff_fclose(in->file);
  Lock lock(g.mtx);
  std::uint8_t idx = in->index;
  *in = FioInstance{};
  in->index = idx;
  ctx->priv = nullptr;
  if (rval != 0) log("file io close fail");
  return rval;
}

int fio_read(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst) {
  FioInstance* in = inst_of(ctx);
  if (!in) return -1;
  bool timed = in->watch_on && size >= in->min_io;
  std::uint32_t t0 = timed ? now_ms() : 0;
  std::uint32_t n = ff_fread(dst, 1, size, in->file);
  if (n < size && ff_feof(in->file) != 1) {
    fail(in, kErrRead);
    log("VLTA file stream can't read enough data pf_errnum= %d", fs_errnum());
    return -1;
  }
  if (timed && n >= in->min_io) throughput(in, n, t0);
  return static_cast<int>(n);
}

int fio_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  FioInstance* in = inst_of(ctx);
  if (!in) return -1;
  bool timed = in->watch_on && size >= in->min_io;
  std::uint32_t t0 = timed ? now_ms() : 0;
  std::uint32_t n = ff_fwrite(src, 1, size, in->file);
  if (n < size) {
    fail(in, kErrWrite);
    log("VLTA file stream can't write enough data pf_errnum= %d", fs_errnum());
    if (!in->reported) {
      in->reported = 1;
      recorder_storage_error();
    }
    return static_cast<int>(n);
  }
  if (timed && n >= in->min_io) throughput(in, n, t0);
  if (in->sync_on) {
    in->since_flush += n;
    if (n > in->min_write) ++in->counted;
    if (in->since_flush >= in->sync_size || in->counted >= in->write_num) {
      ff_fsync(in->file);
      in->since_flush = in->counted = 0;
    }
  }
  return static_cast<int>(n);
}

int fio_seek(STREAM_CONTEXT* ctx, std::int64_t offset, int origin) {
  FioInstance* in = inst_of(ctx);
  if (!in) return -1;
  int r = ff_fseek(in->file, static_cast<std::int32_t>(offset), origin);
  if (r < 0) {
    fail(in, kErrSeek);
    log("VLTA file io seek fail");
    return r;
  }
  return r;
}

int fio_geteos(STREAM_CONTEXT* ctx) {
  FioInstance* in = inst_of(ctx);
  return in ? ff_feof(in->file) : -1;
}

std::int64_t fio_getpos(STREAM_CONTEXT* ctx) {
  FioInstance* in = inst_of(ctx);
  return in ? ff_ftell(in->file) : -1;
}

std::int64_t fio_getlength(STREAM_CONTEXT* ctx) {
  FioInstance* in = inst_of(ctx);
  if (!in || !in->file) {
    log("FIO getlength: no file");
    return 0;
  }
  return in->length;
}

int fio_func(std::uint32_t code, std::uintptr_t arg) {
  if (!g.inited) return -1;
  Lock lock(g.mtx);
  switch (code) {
    case MW_STREAM_WAIT_FREE:
      return 0;
    case MW_STREAM_GET_ERROR: {
      FioInstance* in = inst_of(as_ptr<STREAM_CONTEXT>(arg));
      return in ? in->errors : -1;
    }
    case MW_STREAM_GET_KIND:
      return 1;
    case MW_STREAM_SYNC_ALL:
      for (int i = 0; i < g.count; ++i)
        if (g.inst[i].used && g.inst[i].file) ff_fsync(g.inst[i].file);
      return 0;
    default:
      log("VLTA FILE IO stream special function ID unknown");
      return -1;
  }
}

}  // namespace

void mwstream::reset_fio() { g = FioKind{}; }

const mw_stream_ops STREAM_FIO = {fio_init,  fio_set_param, fio_get_param, fio_open,
                                  fio_close, fio_read,      fio_write,     fio_seek,
                                  fio_geteos, fio_getpos,   fio_getlength, fio_func};
