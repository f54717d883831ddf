// The file IO stream: synchronous reads and writes through the file API in
// the caller's task, with a periodic flush and a throughput watch.
#include "stream_common.h"

using namespace mwstream;

namespace {

// Bits of FioInstance::errors. They add up: a failed seek followed by a failed write reads as 6
// through MW_STREAM_GET_ERROR.
constexpr std::uint8_t kErrSeek = 2, kErrWrite = 4, kErrRead = 8;

// The setting fields must keep the names used in FioKind, because the shared templates reach them
// by name. Removing sync_on would still compile those templates, but MW_STREAM_SYNC_ENABLE would
// then be refused.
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

// fio_open copies these defaults into the instance, so a changed limit reaches files opened later
// and leaves open ones alone. skip and per_eval differ: throughput reads them from here on each
// call.
struct FioKind : KindTable<FioInstance, 5> {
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

// A failed transfer stops flushing and watching for the file.
void fail(FioInstance* in, std::uint8_t bit) {
  // The error bit stays until the slot is cleared. sync_on has to be switched off together with
  // the limits: with sync_size at 0, flush_due would be true on each later write.
  in->errors |= bit;
  in->counted = in->since_flush = 0;
  in->min_write = in->write_num = in->sync_size = in->min_io = in->low_rate = 0;
  in->timed_bytes = in->timed_ms = in->slow_bytes = 0;
  in->measures = 0;
  in->sync_on = in->watch_on = 0;
}

// Counts the bytes moved while the card is slow; past the allowance the
// application hears of it once.
void throughput(FioInstance* in, std::uint32_t n, std::uint32_t t0) {
  std::uint32_t rate = 0;
  // Only a transfer that completes a measure gets past here, and only its bytes are added below.
  // With the defaults and slow writes of 524288 bytes, the 4th, 8th and 12th are counted; the sum
  // then reaches 1572864, above the allowance of 1500000, and the message goes out. One measure at
  // or above low_rate starts the sum again.
  if (!measured(*in, n, t0, g.skip, g.per_eval, &rate)) return;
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
}

int fio_init() {
  return g.start({"VLTA fio stream was inited before", "VLTA fio stream can't create mutex",
                  "STREAM_FIO: allocate context fail", nullptr});
}

int fio_set_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t value) {
  auto v = static_cast<std::uint32_t>(value);
  if (!ctx) {
    Lock lock(g.mtx);
    if (set_io_setting(g, code, v, g.base_rate)) return 0;
    switch (code) {
      case MW_STREAM_SPEED_SKIP: g.skip = static_cast<std::uint8_t>(v); return 0;
      // The value arrives as eight times the stored byte rate: 2000000 becomes 250000. low_rate is
      // not recomputed, so set the base before MW_STREAM_SPEED_MARGIN: a margin of 50000 then
      // gives a limit of 300000.
      case MW_STREAM_SPEED_BASE: g.base_rate = v / 8; return 0;
      case MW_STREAM_SPEED_ALLOW_RATE: g.allow_rate = v / 8; return 0;
      case MW_STREAM_SPEED_PERIOD: g.period = v; return 0;
      default: break;
    }
    log("VLTA FILE IO stream PARAM_SET ID unknown");
    return -1;
  }
  FioInstance* in = g.open_of(ctx);
  if (!in) {
    log("VLTA file io stream no instance");
    return -1;
  }
  if (set_io_setting(*in, code, v, g.base_rate)) return 0;
  if (code == MW_STREAM_SPEED_SKIP) {
    // This is the number of timed transfers still to be left out; after the next counted one,
    // g.skip is loaded again.
    in->skip = static_cast<std::uint8_t>(v);
    return 0;
  }
  log("VLTA FILE IO stream PARAM_SET ID unknown");
  return -1;
}

int fio_get_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t* out) {
  if (!out) return -1;
  if (!ctx) {
    Lock lock(g.mtx);
    if (get_io_setting(g, code, out)) return 0;
    log("VLTA FILE IO stream PARAM_GET ID unknown");
    return -1;
  }
  FioInstance* in = g.open_of(ctx);
  if (!in) {
    log("VLTA file io stream no instance");
    return -1;
  }
  if (get_io_setting(*in, code, out)) return 0;
  if (code == MW_STREAM_FILE_HANDLE) {
    *out = reinterpret_cast<std::uintptr_t>(in->file);
    return 0;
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
  FioInstance* in = g.free_slot();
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
  // clear wipes everything but index, including the claim made above, so used is set again right
  // after it.
  g.clear(in);
  in->used = 1;
  in->file = f;
  // The length is taken once here, and fio_getlength keeps returning it however much is written
  // later.
  in->length = file_size(name);
  ctx->type = MW_STREAM_TAG_FIO;
  ctx->priv = in;
  take_io_settings(*in, g);
  in->skip = g.skip;
  // The period is rounded to whole seconds: 1000 ms gives 1 and an allowance of 1500000 bytes,
  // while 400 ms gives 0, so the first slow measure already sends the message.
  in->allowance = ((g.period + 500) / 1000) * g.allow_rate;
  return 0;
}

int fio_close(STREAM_CONTEXT* ctx) {
  if (!ctx) {
    log("VLTA file io context of stream has NULL");
    return -1;
  }
  FioInstance* in = g.open_of(ctx);
  if (!in) {
    log("VLTA file io private_context of stream has NULL");
    return -1;
  }
  int rval = ff_fclose(in->file);
  Lock lock(g.mtx);
  // The slot is freed even when ff_fclose failed. A second close finds no instance and returns -1,
  // so a failed close cannot be repeated.
  g.clear(in);
  ctx->priv = nullptr;
  if (rval != 0) log("file io close fail");
  return rval;
}

int fio_read(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst) {
  FioInstance* in = g.open_of(ctx);
  if (!in) return -1;
  bool timed = in->watch_on && size >= in->min_io;
  std::uint32_t t0 = timed ? now_ms() : 0;
  std::uint32_t n = ff_fread(dst, 1, size, in->file);
  // A short read is an error only when the file is not at its end; at the end the smaller count,
  // possibly 0, is returned.
  if (n < size && ff_feof(in->file) != 1) {
    fail(in, kErrRead);
    log("VLTA file stream can't read enough data pf_errnum= %d", fs_errnum());
    return -1;
  }
  // n is tested again because a read cut short by the end of the file may be too small to give a
  // fair rate.
  if (timed && n >= in->min_io) throughput(in, n, t0);
  return static_cast<int>(n);
}

int fio_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  FioInstance* in = g.open_of(ctx);
  if (!in) return -1;
  bool timed = in->watch_on && size >= in->min_io;
  std::uint32_t t0 = timed ? now_ms() : 0;
  std::uint32_t n = ff_fwrite(src, 1, size, in->file);
  if (n < size) {
    fail(in, kErrWrite);
    log("VLTA file stream can't write enough data pf_errnum= %d", fs_errnum());
    // fail leaves reported alone, so the recorder is told once per opened file even if further
    // writes fail. The caller gets the short count, not -1, and must compare it with size.
    if (!in->reported) {
      in->reported = 1;
      recorder_storage_error();
    }
    return static_cast<int>(n);
  }
  if (timed && n >= in->min_io) throughput(in, n, t0);
  if (in->sync_on) {
    // With the default of 128, a write of 129 bytes is counted and one of 128 is not, yet
    // flush_due adds the bytes of both.
    if (n > in->min_write) ++in->counted;
    // Whichever limit is reached first causes the flush. By default four writes of 1 MiB reach
    // sync_size, while writes of 512 bytes reach write_num first, after 7680 of them or 3932160
    // bytes.
    if (flush_due(*in, n)) {
      ff_fsync(in->file);
      in->since_flush = in->counted = 0;
    }
  }
  return static_cast<int>(n);
}

int fio_seek(STREAM_CONTEXT* ctx, std::int64_t offset, int origin) {
  FioInstance* in = g.open_of(ctx);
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
  FioInstance* in = g.open_of(ctx);
  return in ? ff_feof(in->file) : -1;
}

std::int64_t fio_getpos(STREAM_CONTEXT* ctx) {
  FioInstance* in = g.open_of(ctx);
  return in ? ff_ftell(in->file) : -1;
}

std::int64_t fio_getlength(STREAM_CONTEXT* ctx) {
  FioInstance* in = g.open_of(ctx);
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
      // Reads and writes finish in the caller's task, so there is nothing to wait for.
      return 0;
    case MW_STREAM_GET_ERROR: {
      // The argument is the stream handle. Closing clears the bits, so ask before fio_close;
      // afterwards the answer is -1.
      FioInstance* in = g.open_of(as_ptr<STREAM_CONTEXT>(arg));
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

// inited goes back to false, so fio_open refuses until fio_init has run again.
void mwstream::reset_fio() { g = FioKind{}; }

const mw_stream_ops STREAM_FIO = {fio_init,  fio_set_param, fio_get_param, fio_open,
                                  fio_close, fio_read,      fio_write,     fio_seek,
                                  fio_geteos, fio_getpos,   fio_getlength, fio_func};
