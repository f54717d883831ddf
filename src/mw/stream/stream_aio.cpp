// The asynchronous file IO stream: users copy into a ring of buffer banks and
// return at once; a worker task per instance, "Async File IO Manager", moves
// every full bank to the file (or, reading, fills banks ahead of the user).
//
// Hand-over between the user (producer) and the worker goes through the bank
// bits of the instance's event flag only: bank k is full at bit 2k and free at
// bit 2k+1. AFILE_ACT_NONSTOP keeps the worker cycling; AFILE_ACT_DONE says it
// is between cycles.
#include <algorithm>

#include "stream_common.h"

using namespace mwstream;

namespace {

// Turns the user's reads and writes into whole-bank file calls made by a worker task. aio_open
// gives a stream a free instance, lays banks over its buffer and starts the worker; aio_write
// fills bank prod and write_cycle empties bank work, while for reading read_cycle fills prod and
// aio_read empties work. Seeks and closes of a written file travel inside a bank, so they take
// effect in order with the data. The kind's mutex guards opening, ending and the kept buffers. An
// error found by the worker is left in errors, and the user's next write, read or seek gives the
// instance up.
constexpr int kMaxBanks = 8;
constexpr FLGPTN AFILE_ACT_DONE = 0x01000000u;
constexpr FLGPTN AFILE_ACT_NONSTOP = 0x02000000u;
// Two bits for each of the 8 banks. More banks would need a wider mask, and the full bit of a bank
// 12 would be bit 24, which is AFILE_ACT_DONE.
constexpr FLGPTN kBankBits = 0xffffu;

constexpr std::uint32_t kActWrite = 0x20000000u;
constexpr std::uint32_t kActRead = 0x10000000u;
constexpr std::uint32_t kActReadClosing = 0x40000000u;
constexpr std::uint32_t kActReadStopped = 0xdeafu;

constexpr std::uint8_t kErrFlag = 1, kErrSeek = 2, kErrWrite = 4, kErrRead = 8, kErrFlush = 0x10;

constexpr TMO kProducerWait = 5000;
// 2 MiB of pool 1 that take_buffer leaves to the rest of the system.
constexpr std::int64_t kSystemReserve = 0x200000;
constexpr std::size_t kNameMax = 512;  // UTF-16 units with the terminator
constexpr std::uint32_t kStackSize = 0x2000;

// Bank 3, for example, has its full bit at bit 6 (0x40) and its free bit at bit 7 (0x80).
constexpr FLGPTN full_bit(int k) { return 1u << (2 * k); }
constexpr FLGPTN free_bit(int k) { return 1u << (2 * k + 1); }

// One slice of the buffer together with the requests that go with it. Whoever has taken one of its
// two flag bits owns the fields, and passes them on by setting a bit again.
struct Bank {
  FLGPTN free_bit;
  FLGPTN full_bit;
  std::uint16_t close_req;
  std::uint16_t seek_req;
  std::uint8_t* data;
  std::uint8_t* cursor;  // read position inside the bank
  // Writing: bytes waiting to go to the file. Reading: bytes from cursor onward that the user has
  // not had yet.
  std::uint32_t filled;
  std::uint32_t eof;  // read: end of file seen; write: close marker
  std::uint32_t seek_origin;
  std::int32_t seek_offset;
  std::uint32_t error;  // read: the worker stopped on this bank
  ff_file_t* file;      // the file the bank's data belongs to
};

// One open stream with its worker. The task's stack lies inside, so this storage must outlive the
// task; task and flag survive a close and serve the next file.
struct AioInstance {
  alignas(16) std::uint8_t stack[kStackSize];
  ID task;
  ID flag;
  std::uint8_t running;
  std::uint8_t prod;  // producer bank (fill bank when reading)
  std::uint8_t work;  // worker bank (consumer bank when reading)
  std::uint8_t watch_on;
  std::uint8_t index;
  // Files held: the open one plus closed ones the worker has still to drain. 0 means the instance
  // is free; opening a new file before the last one is drained makes it 2.
  std::uint8_t use;
  std::uint8_t queued;
  std::uint8_t errors;
  void* block;
  std::uint8_t* buf;
  std::uint32_t bank_num;
  std::uint32_t bank_size;
  std::uint32_t buf_size;
  Bank bank[kMaxBanks];
  ff_file_t* file;
  char16_t name[kNameMax];
  std::int64_t pos;
  // Taken when the file is opened; later writes move end, not this.
  std::int64_t length;
  std::int64_t end;  // the file's end as the user's writes and seeks leave it
  std::uint32_t action;
  std::uint32_t counted, toward, since_flush;
  std::uint32_t sync_size, write_num, min_write, min_io, low_rate;
  std::uint32_t timed_bytes, timed_ms;
  std::uint16_t slow_limit, slow_count;
  std::uint8_t measures;
  std::uint8_t reported;  // slowness reported for this file
  std::uint8_t skip;
  // Kept beside the record's own fields:
  std::uint8_t failed_reported;  // storage error reported for this file
  bool held;                     // the buffer belongs to the instance (not the kept ones)
  bool file_open;                // the user's current file is open
  // Compared by write_cycle after each seek, write and sync, which run without the mutex, to learn
  // that the user ended the instance meanwhile.
  std::uint32_t gen;             // bumped whenever the instance is ended
  char16_t prev_name[kNameMax];  // file whose tail the worker still writes
};

// Defaults for the whole kind. take_io_settings copies from here into an instance on a fresh open,
// so a change reaches streams opened afterwards.
struct AioKind : KindTable<AioInstance, 2> {
  std::uint32_t sync_size = 0x400000;
  std::uint32_t write_num = 7680;
  std::uint32_t min_write = 128;
  std::uint8_t task_pri = 56;
  std::uint8_t allocated = 0;
  std::uint8_t watch_on = 1;  // a new instance's speed watch
  std::uint32_t min_io = 65536;
  std::uint32_t low_rate = 2621440;
  std::uint32_t base_rate = 250000;
  std::uint32_t allow_rate = 1500000;
  std::uint32_t period = 1000;
  std::uint8_t per_eval = 1;
  std::uint8_t skip = 3;
  std::uint8_t watching = 0;  // MW_STREAM_SPEED_WATCH_ON / OFF
  std::uint32_t align = 1024;
};
AioKind g;

// ------------------------------------------------------------ helpers

int next_bank(const AioInstance* in, int k) { return (k + 1) % static_cast<int>(in->bank_num); }

FLGPTN all_free_bits(const AioInstance* in) {
  FLGPTN p = 0;
  // With 4 banks this gives bits 1, 3, 5 and 7, that is 0xaa.
  for (std::uint32_t k = 0; k < in->bank_num; ++k) p |= free_bit(static_cast<int>(k));
  return p;
}

// Waits until all the bits are set and then clears them, which makes the caller the bank's owner.
// The caller has to set the full or free bit again, or the other side waits for a bank that never
// comes.
ER take_bits(AioInstance* in, FLGPTN bits, TMO tmo) {
  FLGPTN got = 0;
  ER r = tmo == TMO_FEVR ? wai_flg(in->flag, bits, TWF_ANDW, &got) : twai_flg(in->flag, bits, TWF_ANDW, &got, tmo);
  if (r == E_OK) clr_flg(in->flag, ~bits);
  return r;
}

bool has_bits(const AioInstance* in, FLGPTN bits) {
  T_RFLG r{};
  return ref_flg(in->flag, &r) == E_OK && (r.flgptn & bits) == bits;
}

// Gives a buffer the instance no longer needs to the kept ones. Under the
// kind's mutex.
void keep_buffer(AioInstance* in) {
  // held is cleared before the buffer is handed over, so a second call does nothing and one buffer
  // cannot enter the kept list twice.
  if (!in->held) return;
  in->held = false;
  g.keep(KeptBuffer{in->buf_size, in->bank_num, in->block, in->buf}, &g.allocated);
}

// Closes every file the instance still holds. Under the kind's mutex.
void close_files(AioInstance* in) {
  // Several banks usually carry the same handle, and in->file may repeat it. The list, one place
  // for each bank and one for in->file, makes sure each handle is closed once.
  ff_file_t* seen[kMaxBanks + 1] = {};
  int n = 0;
  auto close_once = [&](ff_file_t*& f) {
    if (!f) return;
    bool done = false;
    for (int i = 0; i < n; ++i) done = done || seen[i] == f;
    if (!done) {
      ff_fclose(f);
      seen[n++] = f;
    }
    f = nullptr;
  };
  for (auto& b : in->bank) close_once(b.file);
  close_once(in->file);
}

// Ends the instance after a failure: files closed, buffer to the pool, no
// more worker cycles. Under the kind's mutex; harmless when already ended.
void end_instance(AioInstance* in) {
  close_files(in);
  in->use = 0;
  in->file_open = false;
  in->prev_name[0] = 0;
  // Tells a worker that is inside a file call that the bank it works on is no longer its own.
  ++in->gen;
  if (in->flag > 0) clr_flg(in->flag, ~AFILE_ACT_NONSTOP);
  keep_buffer(in);
}

void report_failure(AioInstance* in) {
  // Told once per file; aio_open resets the mark.
  if (in->failed_reported) return;
  in->failed_reported = 1;
  recorder_storage_error();
}

void set_done(AioInstance* in, const char* msg) {
  if (set_flg(in->flag, AFILE_ACT_DONE) != E_OK) {
    log("%s", msg);
    in->errors |= kErrFlag;
  }
}

void throughput(AioInstance* in, std::uint32_t n, std::uint32_t t0) {
  std::uint32_t rate = 0;
  if (measured(*in, n, t0, g.skip, g.per_eval, &rate)) count_slow(*in, rate, "asyncIO");
}

// ------------------------------------------------------------ worker

// A file-API failure in the worker: wake a waiting producer, record the
// error, end the instance and tell the recorder.
void worker_fail(AioInstance* in, std::uint8_t bit, const char* fmt) {
  // Sets each free bit, so a user waiting up to kProducerWait for a bank wakes now and does not
  // sit out the time.
  set_flg(in->flag, all_free_bits(in));
  log(fmt, fs_errnum());
  in->errors |= bit;
  {
    Lock lock(g.mtx);
    end_instance(in);
  }
  // Called after the mutex is released, so the recorder is free to use this stream kind in return.
  report_failure(in);
}

// Handles one bank: first its seek, then its data, then a sync if one is due, or the data and the
// close if a close was asked for. File calls run without the mutex so that other streams are not
// held up by the card.
void write_cycle(AioInstance* in) {
  const int k = in->work;
  Bank& b = in->bank[k];
  // Waits without limit, but with AFILE_ACT_DONE still set, so a seek that waits for the worker to
  // be idle gets through.
  if (take_bits(in, b.full_bit, TMO_FEVR) != E_OK) {
    log("VLTA ASYNC IO stream wat_flg rp func fail, bank=%d", k);
    dly_tsk(10);
    return;
  }
  // producer_abort sets the full bits just to wake this wait; the instance is already ended then,
  // and its banks must not be touched.
  if (in->use == 0) {
    log("str_async_io_task_write unused");
    return;
  }
  // From here the worker uses the bank. Each return below has to go through set_done, or wait_done
  // would block the user.
  clr_flg(in->flag, ~AFILE_ACT_DONE);
  const std::uint32_t gen = in->gen;
  static const char kDoneMsg[] = "VLTA asyncIO: set_flg  AFILE_ACT_DONE failed";

  bool had_seek = false;
  // Goes before the write, because the bytes in this bank were written after the seek and belong
  // at the new position.
  if (b.seek_req) {
    if (ff_fseek(b.file, b.seek_offset, static_cast<int>(b.seek_origin)) < 0) {
      if (in->gen == gen) worker_fail(in, kErrSeek, "VLTA asyncIO: ff_fseek failed. pf_errnum= %d");
      set_done(in, kDoneMsg);
      return;
    }
    b.seek_req = 0;
    had_seek = true;
    if (in->gen != gen) {
      set_done(in, kDoneMsg);
      return;
    }
  }

  if (b.close_req) {
    if (b.filled) {
      std::uint32_t w = ff_fwrite(b.data, 1, b.filled, b.file);
      if (in->gen != gen) {
        set_done(in, kDoneMsg);
        return;
      }
      if (w < b.filled) {
        worker_fail(in, kErrWrite, "VLTA asyncIO: ff_fwrite failed. data pf_errnum= %d");
        set_done(in, kDoneMsg);
        return;
      }
    }
    b.close_req = 0;
    b.eof = 0;
    // The handle leaves the bank before ff_fclose, so close_files cannot close it a second time if
    // the instance is ended meanwhile.
    ff_file_t* f = b.file;
    b.file = nullptr;
    if (f && ff_fclose(f) != 0) log("VLTA asyncIO: ff_fclose failed in writing task");
    {
      Lock lock(g.mtx);
      // The mutex keeps aio_open from raising use between the test and the change. With a second
      // file opened meanwhile, use goes from 2 to 1 and the worker carries on with the same
      // buffer; otherwise the buffer is kept and the instance becomes free.
      if (in->gen == gen) {
        b.filled = 0;
        in->work = static_cast<std::uint8_t>(next_bank(in, k));
        if (in->queued) --in->queued;
        set_flg(in->flag, b.free_bit);
        if (in->use > 1) {
          --in->use;
          in->prev_name[0] = 0;
        } else {
          clr_flg(in->flag, ~AFILE_ACT_NONSTOP);
          keep_buffer(in);
          in->use = 0;
        }
      }
    }
    set_done(in, kDoneMsg);
    return;
  }

  const std::uint32_t n = b.filled;
  if (n > 0) {
    const bool timed = in->watch_on && g.watching;
    const std::uint32_t t0 = timed ? now_ms() : 0;
    std::uint32_t w = ff_fwrite(b.data, 1, n, b.file);
    if (in->gen != gen) {  // the user gave up on the instance meanwhile
      set_done(in, kDoneMsg);
      return;
    }
    if (w < n) {
      worker_fail(in, kErrWrite, "VLTA asyncIO: ff_fwrite failed. pf_errnum= %d");
      set_done(in, kDoneMsg);
      return;
    }
    // Small writes are left out of the speed watch; only those above min_io are measured.
    if (timed && n > in->min_io) throughput(in, n, t0);
    if (flush_due(*in, n)) {
      int r = ff_fsync(b.file);
      if (in->gen != gen) {
        set_done(in, kDoneMsg);
        return;
      }
      if (r != 0) {
        worker_fail(in, kErrFlush, "VLTA asyncIO: ff_fsync failed. pf_errnum= %d");
        set_done(in, kDoneMsg);
        return;
      }
      in->since_flush = in->counted = in->toward = 0;
    }
  }
  // work moves on just for a bank that carried data or a seek. An empty one gets its free bit back
  // and stays the next bank to be handled.
  if (n > 0 || had_seek) {
    b.filled = 0;
    in->work = static_cast<std::uint8_t>(next_bank(in, k));
    if (in->queued) --in->queued;
  }
  // Set after filled is cleared, because a waiting producer starts appending at filled as soon as
  // it sees this bit.
  set_flg(in->flag, b.free_bit);
  set_done(in, kDoneMsg);
}

void read_cycle(AioInstance* in) {
  const int k = in->prod;
  Bank& b = in->bank[k];
  FLGPTN got = 0;
  // Polled, not waited for, so that with every bank full the worker returns to worker_task and
  // notices when AFILE_ACT_NONSTOP has been cleared.
  if (pol_flg(in->flag, b.free_bit, TWF_ANDW, &got) != E_OK) {
    dly_tsk(10);
    return;
  }
  clr_flg(in->flag, ~b.free_bit);
  clr_flg(in->flag, ~AFILE_ACT_DONE);
  // The reader is closing or has stopped after an error: the bank goes back untouched.
  if (in->action != kActRead) {
    if (set_flg(in->flag, b.free_bit) != E_OK) {
      log("VLTA asyncIO: set_flg wp failed in reading task");
      in->errors |= kErrFlag;
    }
  } else {
    const bool timed = in->watch_on && g.watching;
    const std::uint32_t t0 = timed ? now_ms() : 0;
    std::uint32_t n = ff_fread(b.data, 1, in->bank_size, in->file);
    b.filled = n;
    b.cursor = b.data;
    b.eof = ff_feof(in->file) == 1 ? 1 : 0;
    if (timed && n > in->min_io) throughput(in, n, t0);
    // The last piece of the file, after which the worker stops. With 65536-byte banks a file of
    // 100000 bytes gives one full bank and one of 34464 with eof set.
    if (n < in->bank_size && b.eof) {
      in->prod = static_cast<std::uint8_t>(next_bank(in, k));
      set_flg(in->flag, b.full_bit);
      clr_flg(in->flag, ~AFILE_ACT_NONSTOP);
    } else if (n < in->bank_size) {
      log("VLTA asyncIO: emergency stop in reading task");
      // Short without end of file is a read error. The full bit is still set below, because the
      // reader waits on it without a limit and has to wake to find b.error.
      in->errors |= kErrRead;
      in->action = kActReadStopped;
      b.error = 1;  // the reader waiting on this bank wakes and sees it
      set_flg(in->flag, b.full_bit);
      clr_flg(in->flag, ~AFILE_ACT_NONSTOP);
    } else {
      in->prod = static_cast<std::uint8_t>(next_bank(in, k));
      if (set_flg(in->flag, b.full_bit) != E_OK) log("VLTA asyncIO: set_flg rp func failed, bank=%d", k);
    }
  }
  set_done(in, "VLTA asyncIO: set_flg AFILE_ACT_DONE failed in reading task");
}

void worker_task(VP_INT exinf) {
  auto* in = reinterpret_cast<AioInstance*>(exinf);
  if (set_flg(in->flag, AFILE_ACT_DONE) != E_OK) {
    log("VLTA asyncIO: set_flg AFILE_ACT_DONE failed in the beginning of the task");
    Lock lock(g.mtx);
    in->errors |= kErrFlag;
    end_instance(in);
    in->task = 0;
    in->running = 0;
    // Unlocked by hand because exd_tsk ends the task without returning, so the destructor of lock
    // would not run. With task back at 0 the next open creates a new worker.
    lock.unlock();
    exd_tsk();
  }
  in->running = 1;
  for (;;) {
    FLGPTN got = 0;
    // Idle state: between files and after a failure the worker sleeps here until aio_open or a
    // seek sets the bit.
    if (wai_flg(in->flag, AFILE_ACT_NONSTOP, TWF_ANDW, &got) != E_OK) {
      dly_tsk(10);
      continue;
    }
    if (in->action == kActWrite)
      write_cycle(in);
    else
      read_cycle(in);
  }
}

// ------------------------------------------------------------ operations

int aio_init() {
  return g.start({"VLTA asyncIO init: initialized before", "VLTA asyncIO init: creating mutex failed",
                  "VLTA asyncIO init: allocating context failed", "VLTA asyncIO init: allocating temp pool failed"});
}

int aio_set_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t value) {
  auto v = static_cast<std::uint32_t>(value);
  // Without a context the call changes the kind's defaults, under the mutex; with one it changes
  // that instance alone.
  if (!ctx) {
    Lock lock(g.mtx);
    if (set_io_setting(g, code, v, g.base_rate)) return 0;
    switch (code) {
      case MW_STREAM_SPEED_BASE: g.base_rate = v / 8; return 0;
      case MW_STREAM_SPEED_ALLOW_RATE: g.allow_rate = v / 8; return 0;
      case MW_STREAM_SPEED_PERIOD: g.period = v; return 0;
      case MW_STREAM_SPEED_SKIP: g.skip = static_cast<std::uint8_t>(v); return 0;
      case MW_STREAM_INSTANCE_NUM: return g.set_count(v, nullptr);
      case MW_STREAM_BUF_ALIGN:
        // take_buffer and lay_banks divide by this value, so zero must not get in.
        if (v == 0 || v % 32 != 0) return -1;
        g.align = v;
        return 0;
      default: break;
    }
    log("VLTA asyncIO set: unknown parameter");
    return -1;
  }
  AioInstance* in = g.of(ctx);
  if (!in) {
    log("VLTA asyncIO set: no instance");
    return -1;
  }
  if (set_io_setting(*in, code, v, g.base_rate)) return 0;
  if (code == MW_STREAM_SPEED_SKIP) {
    in->skip = static_cast<std::uint8_t>(v);
    return 0;
  }
  log("VLTA asyncIO set: unknown parameter");
  return -1;
}

int aio_get_param(STREAM_CONTEXT* ctx, std::uint32_t code, std::uintptr_t* out) {
  if (!out) return -1;
  if (!ctx) {
    Lock lock(g.mtx);
    if (get_io_setting(g, code, out)) return 0;
    if (code == MW_STREAM_INSTANCE_NUM) {
      *out = g.count;
      return 0;
    }
    log("VLTA asyncIO get: unknown parameter");
    return -1;
  }
  AioInstance* in = g.of(ctx);
  if (!in) {
    log("VLTA asyncIO get: no instance");
    return -1;
  }
  if (get_io_setting(*in, code, out)) return 0;
  switch (code) {
    case MW_STREAM_BUF_SIZE: *out = in->buf_size; return 0;
    case MW_STREAM_BUF_ADDR: *out = reinterpret_cast<std::uintptr_t>(in->buf); return 0;
    case MW_STREAM_FILE_HANDLE: *out = reinterpret_cast<std::uintptr_t>(in->file); return 0;
    case MW_STREAM_BANK_NUM: *out = in->bank_num; return 0;
    default: break;
  }
  log("VLTA asyncIO get: unknown parameter");
  return -1;
}

// Gives a fresh instance its buffer: a kept one of its size, else a new one
// from pool 1 while memory allows, else the largest kept one. Under the
// kind's mutex.
int take_buffer(AioInstance* in) {
  // Best case: a kept buffer of exactly the wanted size. The entry is cleared once taken, so no
  // other instance can get the same memory.
  if (KeptBuffer* match = g.kept_of_size(in->buf_size)) {
    in->buf = match->buf;
    in->block = match->block;
    in->held = true;
    *match = KeptBuffer{};
    return 0;
  }
  KeptBuffer* largest = nullptr;
  for (int i = 0; i < g.count; ++i) {
    KeptBuffer& e = g.kept[i];
    if (e.size && (!largest || e.size > largest->size)) largest = &e;
  }
  bool allocate = !largest;
  // A new buffer besides the kept ones needs a wanted size, fewer buffers than instances, and room
  // for twice the largest kept one beyond the reserve. With 4 MiB kept, more than 10 MiB must be
  // free.
  if (largest && in->buf_size && g.allocated < g.count) {
    std::int64_t free = pool_free();
    if (free - kSystemReserve > 2 * static_cast<std::int64_t>(largest->size)) allocate = true;
  }
  // Memory is too tight, so the instance adopts the largest kept buffer along with its size and
  // bank number in place of its own settings.
  if (!allocate) {
    in->buf_size = largest->size;
    in->bank_num = largest->bank_num;
    in->buf = largest->buf;
    in->block = largest->block;
    in->held = true;
    *largest = KeptBuffer{};
    return 0;
  }
  std::uint32_t size = in->buf_size;
  if (size == 0 || size % g.align != 0) {
    log("VLTA asyncIO open: buf_size is not %ubytes aligned", g.align);
    return -1;
  }
  std::int64_t free = pool_free();
  std::int64_t check = free - kSystemReserve;
  if (check < 0) {
    log("VLTA ASYNC IO stream buffer not enought mem size =%d and reserve_system_size =%d size_check=%d",
        static_cast<int>(free), static_cast<int>(size), static_cast<int>(check));
    return -1;
  }
  log("VLTA ASYNC IO stream buffer mem size =%d and need_size =%d size_check=%d", static_cast<int>(free),
      static_cast<int>(size), static_cast<int>(check));
  // Halves the request until it fits with its alignment margin. Asked for 8 MiB with 7 MiB free,
  // check is 5 MiB, so 4 MiB is allocated. Halving stops with an error once the size is no
  // multiple of align.
  while (static_cast<std::int64_t>(size) + g.align > check) {
    size /= 2;
    if (size < g.align || size % g.align != 0) {
      log("VLTA asyncIO open: buf_size is not %ubytes aligned", g.align);
      return -1;
    }
  }
  void* data = nullptr;
  void* block = nullptr;
  if (pool_get(size + g.align, false, &data, &block) < 0 || !block) {
    log("VLTA asyncIO open: allocating buffer memory failed");
    return -1;
  }
  log("VLTA ASYNC IO stream buffer mem allocate size = %d", static_cast<int>(size));
  auto addr = reinterpret_cast<std::uintptr_t>(block);
  // Rounds up to the next multiple of align. With align 1024, a block at 0x1234 gives 0x1400; one
  // already aligned moves up a full 1024, which the extra align bytes in the request allow for.
  // block stays the address to release.
  in->buf = static_cast<std::uint8_t*>(block) + (g.align - addr % g.align);
  in->block = block;
  in->buf_size = size;
  in->held = true;
  ++g.allocated;
  return 0;
}

// Lays the banks over the buffer and resets the ring.
void lay_banks(AioInstance* in) {
  for (int k = 0; k < kMaxBanks; ++k) {
    in->bank[k] = Bank{};
    in->bank[k].full_bit = full_bit(k);
    in->bank[k].free_bit = free_bit(k);
  }
  in->bank_size = in->buf_size / in->bank_num;
  // Halves the number of banks until each is a multiple of align: 6144 bytes in 4 banks would be
  // 1536 each, so 2 banks of 3072 are used.
  while (in->bank_num > 1 && in->bank_size % g.align != 0) {
    in->bank_num /= 2;
    in->bank_size = in->buf_size / in->bank_num;
  }
  for (std::uint32_t k = 0; k < in->bank_num; ++k) {
    in->bank[k].data = in->buf + k * in->bank_size;
    in->bank[k].cursor = in->bank[k].data;
  }
  // Both sides start at bank 0 and step through the ring in the same order, which is what keeps
  // the data in sequence.
  in->prod = in->work = 0;
  in->pos = 0;
  in->queued = 0;
  in->counted = in->toward = in->since_flush = 0;
}

// Creates the worker and its flag the first time an instance is used.
int start_worker(AioInstance* in) {
  if (in->task > 0) return 0;
  // The flag comes before the task, since the new task sets a bit in it first thing. If creating
  // the task fails, the flag stays for the next try.
  if (in->flag <= 0) {
    T_CFLG cf{TA_WMUL, 0};
    ER_ID f = acre_flg(&cf);
    if (f <= 0) {
      log("VLTA asyncIO open: creating flag failed");
      return -1;
    }
    in->flag = f;
  }
  T_CTSK ct{TA_HLNG | TA_ACT, reinterpret_cast<VP_INT>(in), worker_task, g.task_pri, kStackSize, in->stack};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) {
    log("VLTA asyncIO open: creating task failed");
    return -1;
  }
  in->task = t;
  name_task(t, "Async File IO Manager");
  return 0;
}

enum class Mode { Write, Append, Read };

// Opens a file on a fresh instance, or on the same one if its last written file is still draining.
// NONSTOP is set last, and a reader returns after the first bank has been read.
int aio_open(STREAM_CONTEXT* ctx, const char16_t* name, const char16_t* mode) {
  if (!ctx) {
    log("VLTA asyncIO open: context of stream is NULL");
    return -1;
  }
  if (!g.inited) return -1;
  // "a+" and "r+" write into an existing file; a mode that is none of the three named here opens
  // for reading.
  Mode m = u16eq(mode, u"w") ? Mode::Write : (u16eq(mode, u"a+") || u16eq(mode, u"r+")) ? Mode::Append : Mode::Read;
  if (!name || u16len(name, kNameMax) >= kNameMax) {
    log("VLTA asyncIO open: file name too long");
    return -1;
  }
  Lock lock(g.mtx);
  AioInstance* in = g.of(ctx);
  bool reopen = false;
  if (in && in->use > 0) {
    // A handle whose previous file is still draining: same buffer, banks
    // and worker.
    if (in->file_open || in->pos != 0 || m == Mode::Read || in->action != kActWrite) {
      log("VLTA asyncIO open: Last file has not been closed yet.");
      return -1;
    }
    // The worker retires the old file by lowering use again, and keeps the buffer because the
    // count is then still above 0.
    ++in->use;
    reopen = true;
    // Keeps the old name known, so MW_STREAM_WAIT_FREE still finds that file busy after name is
    // overwritten.
    std::memcpy(in->prev_name, in->name, sizeof in->name);
  } else {
    in = nullptr;
    for (int i = 0; i < g.count; ++i) {
      if (g.inst[i].use == 0) {
        in = &g.inst[i];
        break;
      }
    }
    if (!in) {
      log("VLTA asyncIO open: too many instances");
      return -1;
    }
    in->use = 1;
    if (in->bank_num > kMaxBanks || in->bank_num == 0) {
      log("VLTA asyncIO open: too many banks of each instance");
      in->use = 0;
      return -1;
    }
    if (take_buffer(in) < 0) {
      in->use = 0;
      return -1;
    }
    lay_banks(in);
    if (start_worker(in) < 0) {
      keep_buffer(in);
      in->use = 0;
      return -1;
    }
    // Bank bits can be left over from the last use, for instance the full bits producer_abort
    // sets. They must go before the free bits are set, or the worker would take an empty bank for
    // a full one.
    if (clr_flg(in->flag, ~kBankBits) != E_OK) {
      log("VLTA asyncIO open: clearing flags failed");
      keep_buffer(in);
      in->use = 0;
      return -1;
    }
    for (std::uint32_t k = 0; k < in->bank_num; ++k) {
      in->bank[k].filled = 0;
      if (set_flg(in->flag, in->bank[k].free_bit) != E_OK)
        log("VLTA asyncIO: set_flg wp func failed, bank=%d", static_cast<int>(k));
    }
    take_io_settings(*in, g);
    in->slow_limit = slow_limit(g.allow_rate, in->bank_size, g.period);
    in->timed_bytes = in->timed_ms = 0;
    in->measures = 0;
    in->prev_name[0] = 0;
    ctx->type = MW_STREAM_TAG_AIO;
    ctx->priv = in;
  }

  in->errors = 0;
  in->slow_count = 0;
  in->reported = 0;
  in->failed_reported = 0;
  in->skip = g.skip;
  u16copy(in->name, kNameMax, name);

  ff_file_t* f = nullptr;
  switch (m) {
    case Mode::Write:
      f = ff_fopen(name, u"w");
      in->length = 0;
      break;
    case Mode::Append:
      f = ff_fopen(name, mode);
      in->length = file_size(name);
      break;
    case Mode::Read:
      f = ff_fopen(name, u"r");
      in->length = file_size(name);
      break;
  }
  if (!f) {
    log(u16eq(mode, u"r+") ? "VLTA asyncIO open: ff_fopen failedl" : "VLTA asyncIO open: ff_fopen failed");
    in->name[0] = 0;
    if (reopen) {
      // The previous file keeps draining on this instance.
      --in->use;
      std::memcpy(in->name, in->prev_name, sizeof in->name);
      in->prev_name[0] = 0;
    } else {
      in->use = 0;
      clr_flg(in->flag, ~AFILE_ACT_NONSTOP);
      keep_buffer(in);
    }
    return -1;
  }
  in->file = f;
  in->file_open = true;
  in->pos = 0;
  in->end = in->length;
  in->action = m == Mode::Read ? kActRead : kActWrite;
  // Comes after file and action are set, because the worker reads both as soon as this bit wakes
  // it.
  set_flg(in->flag, AFILE_ACT_NONSTOP);
  if (m == Mode::Read) {
    // Let the worker read the first bank ahead before the user starts.
    lock.unlock();
    const int k = in->work;
    // Waits for the first bank and puts the bit back at once, as aio_read expects to take it
    // itself. The mutex is already released, so other streams can open and close during the read.
    if (take_bits(in, in->bank[k].full_bit, TMO_FEVR) != E_OK)
      log("VLTA ASYNC IO stream wat_flg rp func fail, bank=%d", k);
    else if (set_flg(in->flag, in->bank[k].full_bit) != E_OK)
      log("VLTA asyncIO: set_flg rp func failed, bank=%d", k);
  }
  return 0;
}

// An earlier failure left an error: the user's call gives the instance up.
bool failed_before(AioInstance* in, const char* op) {
  // errors stays set until the next open, so further calls on this handle keep failing.
  if (!in->errors) return false;
  log("VLTA asyncIO %s: error detected", op);
  Lock lock(g.mtx);
  end_instance(in);
  return true;
}

// The detected-error path of a producer: the instance is given up and the
// worker left to drain.
void producer_abort(AioInstance* in) {
  Lock lock(g.mtx);
  end_instance(in);
  FLGPTN full = 0;
  for (int k = 0; k < kMaxBanks; ++k) {
    in->bank[k].filled = 0;
    full |= full_bit(k);
  }
  // Wakes a worker blocked in write_cycle for a full bank; it finds use at 0, returns and then
  // sleeps on AFILE_ACT_NONSTOP.
  if (in->flag > 0) set_flg(in->flag, full);
}

// A part-filled bank that already holds the bytes that force a flush goes to
// the worker now (which writes it and flushes), so a slow recording reaches
// the card about as often as a fast one. A bank that would fill within a
// quarter of those bytes anyway is left to fill: fast recordings keep whole
// bank writes.
bool early_due(const AioInstance* in, const Bank& b) {
  // With sync_size 4 MiB and 8 MiB banks, a bank goes out at 4 MiB, as the 4 MiB left exceed 1
  // MiB. A 5 MiB bank has just 1 MiB left then and is filled up first.
  return in->sync_size != 0 && b.filled >= in->sync_size && in->bank_size - b.filled > in->sync_size / 4;
}

// Copies the user's bytes into bank prod and goes on with the next bank when one is handed over.
// Success means the bytes are in the ring, not on the card; a later failure of the worker shows in
// a following call.
int aio_write(STREAM_CONTEXT* ctx, std::uint32_t size, const void* src) {
  AioInstance* in = g.of(ctx);
  if (!in) {
    log("VLTA async io private_context of stream has NULL");
    return -1;
  }
  if (failed_before(in, "write")) return -1;
  if (in->use == 0 || !in->file_open || in->action != kActWrite) {
    log("VLTA asyncIO write: used is 0, check open");
    return -1;
  }
  if (size && !src) return -1;
  auto* p = static_cast<const std::uint8_t*>(src);
  std::uint32_t left = size;
  while (left) {
    const int k = in->prod;
    Bank& b = in->bank[k];
    ER r = take_bits(in, b.free_bit, kProducerWait);
    if (r != E_OK || in->use == 0 || in->errors) {
      log("VLTA ASYNC IO stream detected error, rval %d", r);
      producer_abort(in);
      return -1;
    }
    // A write of 10000 bytes into a 65536-byte bank holding 60000 puts 5536 here and the other
    // 4464 into the next bank.
    std::uint32_t n = std::min(left, in->bank_size - b.filled);
    std::memcpy(b.data + b.filled, p, n);
    b.filled += n;
    // Each bank remembers its own file, because in->file may already be the next one when the
    // worker gets here.
    b.file = in->file;
    p += n;
    left -= n;
    if (b.filled == in->bank_size || early_due(in, b)) {
      // prod and queued change before the full bit is set, since the worker may run as soon as it
      // is.
      in->prod = static_cast<std::uint8_t>(next_bank(in, k));
      ++in->queued;
      set_flg(in->flag, b.full_bit);
    } else {
      // Not full yet: the bank stays with the producer, and the free bit lets the next write, seek
      // or close take it again.
      set_flg(in->flag, b.free_bit);
    }
  }
  in->pos += size;
  in->end = std::max(in->end, in->pos);
  in->toward += size;
  // Counts at most one per call: with min_write at 128, a single write of 1000 bytes adds one and
  // starts toward again from 0.
  if (in->counted < in->write_num && in->toward >= in->min_write) {
    ++in->counted;
    in->toward = 0;
  }
  return static_cast<int>(size);
}

int aio_read(STREAM_CONTEXT* ctx, std::uint32_t size, void* dst) {
  AioInstance* in = g.of(ctx);
  if (!in) {
    log("VLTA async io private_context of stream has NULL");
    return -1;
  }
  if (failed_before(in, "read")) return -1;
  if (in->use == 0 || !in->file_open || in->action == kActWrite) {
    log("VLTA asyncIO read: used is 0, check open ");
    return -1;
  }
  if (size && !dst) return -1;
  auto* out = static_cast<std::uint8_t*>(dst);
  std::uint32_t done = 0;
  while (done < size) {
    const int k = in->work;
    Bank& b = in->bank[k];
    bool took = false;
    // A bank with bytes left from the last read is already the reader's, so it waits only for an
    // empty one.
    if (b.filled == 0) {
      FLGPTN got = 0;
      // Tests for no full bank and a stopped worker together. Waiting in that state would have no
      // end, because nobody is left to set the bit.
      if (pol_flg(in->flag, b.full_bit, TWF_ANDW, &got) != E_OK && !has_bits(in, AFILE_ACT_NONSTOP)) {
        // The worker stopped at the end of the file: nothing more comes.
        break;
      }
      if (take_bits(in, b.full_bit, TMO_FEVR) != E_OK || in->use == 0 || in->errors) {
        if (b.error) {
          log("VLTA asyncIO read: bank error detected");
          b.error = 0;
          return 0;
        }
        log("VLTA ASYNC IO stream detector error");
        Lock lock(g.mtx);
        end_instance(in);
        return -1;
      }
      took = true;
      if (b.error) {
        log("VLTA asyncIO read: bank error detected");
        b.error = 0;
        return 0;
      }
    }
    std::uint32_t need = size - done;
    if (b.filled > need) {
      std::memcpy(out + done, b.cursor, need);
      b.cursor += need;
      b.filled -= need;
      in->pos += need;
      done = size;
      if (took) set_flg(in->flag, b.full_bit);  // the rest stays for the next read
      break;
    }
    std::memcpy(out + done, b.cursor, b.filled);
    in->pos += b.filled;
    done += b.filled;
    b.filled = 0;
    b.cursor = b.data;
    const bool eof = b.eof != 0;
    b.eof = 0;
    // A partial read put this bit back. Left set, it would let the reader take the bank again
    // before the worker has refilled it.
    clr_flg(in->flag, ~b.full_bit);
    in->work = static_cast<std::uint8_t>(next_bank(in, k));
    set_flg(in->flag, b.free_bit);
    // Ends the loop at the end of the file, so the result can be less than size.
    if (eof) break;
  }
  return static_cast<int>(done);
}

// The instance behind a handle for the operation op (so named in the log);
// with need_use, only while it is in use.
AioInstance* instance(STREAM_CONTEXT* ctx, const char* op, bool need_use) {
  if (!ctx) {
    log("VLTA asyncIO %s: context is NULL", op);
    return nullptr;
  }
  AioInstance* in = g.of(ctx);
  if (!in) {
    log("VLTA async io private_context of stream has NULL");
    return nullptr;
  }
  if (need_use && in->use == 0) {
    log("VLTA asyncIO %s: used is 0, check open ", op);
    return nullptr;
  }
  return in;
}

AioInstance* seek_check(STREAM_CONTEXT* ctx) {
  AioInstance* in = instance(ctx, "seek", false);
  if (!in) return nullptr;
  if (failed_before(in, "seek")) return nullptr;
  if (in->use == 0 || !in->file_open) {
    log("VLTA asyncIO seek: used is 0, check open ");
    return nullptr;
  }
  return in;
}

// The user's wait for bank k to be free; a timeout gives the instance up.
bool wait_free(AioInstance* in, int k) {
  if (take_bits(in, in->bank[k].free_bit, kProducerWait) == E_OK) return true;
  log("VLTA asyncIO: waiting_wp failed.");
  in->errors |= kErrFlag;
  Lock lock(g.mtx);
  end_instance(in);
  return false;
}

void wait_done(AioInstance* in) {
  FLGPTN got = 0;
  // Leaves the bit set. Callers clear AFILE_ACT_NONSTOP first, so once this returns the worker
  // does not begin another cycle on a file.
  wai_flg(in->flag, AFILE_ACT_DONE, TWF_ANDW, &got);
}

int seek_write(AioInstance* in, std::int64_t offset, int origin) {
  // The user's position and end are exact here, so the target is known now.
  // A FAT position is 32 bits: a target before the start or past 4 GiB - 1 is
  // refused before any bank moves, never wrapped into a position.
  const std::int64_t target = origin == 0 ? offset : origin == 1 ? in->pos + offset : in->end + offset;
  if (target < 0 || target > 0xffffffffll) return -1;
  clr_flg(in->flag, ~AFILE_ACT_NONSTOP);
  wait_done(in);
  int k = in->prod;
  if (!wait_free(in, k)) return -1;
  // Bytes already in the bank belong at the old position, so they go to the worker as they are and
  // the seek uses the next bank.
  if (in->bank[k].filled != 0) {
    in->prod = static_cast<std::uint8_t>(next_bank(in, k));
    ++in->queued;
    set_flg(in->flag, in->bank[k].full_bit);
    // The worker must run to free the next bank.
    set_flg(in->flag, AFILE_ACT_NONSTOP);
    k = in->prod;
    if (!wait_free(in, k)) return -1;
  }
  Bank& b = in->bank[k];
  // The worker goes to the absolute target: a second seek before the next
  // write replaces the first on this bank, and a step of more than 2 GiB has
  // no 32-bit signed form. The file API reads the bits as a position from 0.
  b.seek_req = 1;
  b.seek_origin = 0;
  b.seek_offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(target));
  b.file = in->file;
  // The request waits in a free bank. The next write fills that same bank, and the worker seeks
  // before writing it; a close without further data carries the seek along too.
  set_flg(in->flag, b.free_bit);
  in->pos = target;
  if (set_flg(in->flag, AFILE_ACT_NONSTOP) != E_OK) {
    log("VLTA asyncIO seek: set_flg AFILE_ACT_NONSTOP failed");
    return -1;
  }
  return 0;
}

// Empties every bank of a reading instance.
int drop_banks(AioInstance* in, const char* fmt) {
  for (std::uint32_t k = 0; k < in->bank_num; ++k) {
    Bank& b = in->bank[k];
    b.filled = 0;
    b.eof = 0;
    b.cursor = b.data;
    clr_flg(in->flag, ~b.full_bit);
    if (set_flg(in->flag, b.free_bit) != E_OK) {
      log(fmt, static_cast<int>(k));
      return -1;
    }
  }
  return 0;
}

// Tries to stay within the bytes already read: back inside the current bank, or forward through
// the filled ones. Otherwise it moves the file and starts with empty banks. The worker is stopped
// first, so neither the banks nor the file position change underneath.
int seek_read(AioInstance* in, std::int64_t offset, int origin) {
  std::int64_t target = origin == 0 ? offset : origin == 1 ? in->pos + offset : file_size(in->name) + offset;
  // The file API takes the low 32 bits as a position: one past 4 GiB - 1
  // would wrap to the start.
  if (target > 0xffffffffll) return -1;
  clr_flg(in->flag, ~AFILE_ACT_NONSTOP);
  wait_done(in);
  Bank* c = &in->bank[in->work];
  if (c->error) {
    log("VLTA asyncIO seek: bank error detected");
    return -1;
  }
  // Before the start means the start when reading, whereas seek_write refuses such a target.
  if (target < 0) target = 0;
  int rval = 0;
  const std::int64_t read_in_bank = c->cursor - c->data;
  std::int64_t buffered = 0;
  // Adds up what is ready from the current bank onward and stops at the first empty one, since
  // later data would not follow on directly.
  for (std::uint32_t i = 0, k = in->work; i < in->bank_num; ++i, k = static_cast<std::uint32_t>(next_bank(in, static_cast<int>(k)))) {
    if (!in->bank[k].filled) break;
    buffered += in->bank[k].filled;
  }
  if (target <= in->pos && in->pos - target <= read_in_bank) {
    std::uint32_t back = static_cast<std::uint32_t>(in->pos - target);
    if (back && c->filled == 0) set_flg(in->flag, c->full_bit);
    c->cursor -= back;
    c->filled += back;
    in->pos = target;
  } else if (target > in->pos && target - in->pos < buffered) {
    // Gives back whole banks until the target lies in one. At position 3000 with 1000 bytes here
    // and 4096 in the next bank, a seek to 5000 drops this bank, reaches 4000 and then steps 1000
    // into the next.
    while (target - in->pos >= c->filled) {
      in->pos += c->filled;
      c->filled = 0;
      c->cursor = c->data;
      clr_flg(in->flag, ~c->full_bit);
      if (set_flg(in->flag, c->free_bit) != E_OK) {
        log("VLTA asyncIO seek: set_flg failed when seeking forward");
        return -1;
      }
      in->work = static_cast<std::uint8_t>(next_bank(in, in->work));
      c = &in->bank[in->work];
      if (c->error) return -1;
    }
    std::uint32_t d = static_cast<std::uint32_t>(target - in->pos);
    if (c->filled < d) {
      log("VLTA asyncIO seek: ckeck size cal");
      d = c->filled;
    }
    c->cursor += d;
    c->filled -= d;
    in->pos += d;
  } else {
    rval = ff_fseek(in->file, static_cast<std::int32_t>(target), 0);
    if (rval < 0) return rval;
    in->pos = ff_ftell(in->file);
    if (drop_banks(in, "VLTA asyncIO seek: set_flg wflag of bank #%d failed") < 0) return -1;
    // The ring is empty, so the reader continues at the bank the worker will fill next.
    in->work = in->prod;
  }
  // At the end of the file the worker has nothing more to read, so it stays stopped.
  if (ff_feof(in->file) != 1) set_flg(in->flag, AFILE_ACT_NONSTOP);
  return rval;
}

int aio_seek(STREAM_CONTEXT* ctx, std::int64_t offset, int origin) {
  AioInstance* in = seek_check(ctx);
  if (!in) return -1;
  if (origin < 0 || origin > 2) return -1;
  return in->action == kActWrite ? seek_write(in, offset, origin) : seek_read(in, offset, origin);
}

// For a written file the close is queued behind the data and returns at once; the worker writes,
// closes and frees the instance later. For a read file the worker is stopped and everything is
// released here.
int aio_close(STREAM_CONTEXT* ctx) {
  if (!ctx) {
    log("VLTA asyncIO close: context of stream is NULL");
    return -1;
  }
  AioInstance* in = g.of(ctx);
  if (!in) {
    log("VLTA async io private_context of stream has NULL");
    return -1;
  }
  if (in->use == 0 || !in->file_open) {
    log("VLTA asyncIO close: used is 0, check open ");
    return -1;
  }
  if (in->action == kActWrite) {
    // Waited for without the mutex: the worker takes it when it finishes the
    // previous file.
    const int k = in->prod;
    if (!wait_free(in, k)) return -1;
    Lock lock(g.mtx);
    Bank& b = in->bank[k];
    b.close_req = 1;
    b.eof = 1;
    b.file = in->file;
    // The bank now owns the handle, and write_cycle closes it.
    in->file = nullptr;
    in->file_open = false;
    // aio_open accepts a new file on this handle only with the position at 0.
    in->pos = 0;
    in->prod = static_cast<std::uint8_t>(next_bank(in, k));
    ++in->queued;
    set_flg(in->flag, b.full_bit);
    return 0;
  }
  // Read before action is overwritten on the next line.
  const bool stopped = in->action == kActReadStopped;
  in->action = kActReadClosing;
  clr_flg(in->flag, ~AFILE_ACT_NONSTOP);
  wait_done(in);
  // Must follow wait_done, because the worker may still be inside ff_fread on this file.
  int rval = ff_fclose(in->file);
  if (rval != 0) log("VLTA asyncIO close: ff_fclose failed");
  Lock lock(g.mtx);
  in->file = nullptr;
  in->file_open = false;
  int bad = drop_banks(in, stopped ? "VLTA asyncIO close: set_flg wflag of bank %d failed"
                                   : "VLTA asyncIO close: set_flg wflag of bank #%d failed");
  in->work = in->prod;
  for (auto& b : in->bank) b.error = 0;
  keep_buffer(in);
  in->use = 0;
  in->pos = 0;
  return bad < 0 ? -1 : rval;
}

int aio_geteos(STREAM_CONTEXT* ctx) {
  AioInstance* in = instance(ctx, "eos", true);
  if (!in) return -1;
  if (!in->file) {
    log("VLTA asyncIO eos: no file");
    return -1;
  }
  return ff_feof(in->file);
}

std::int64_t aio_getpos(STREAM_CONTEXT* ctx) {
  AioInstance* in = instance(ctx, "getpos", false);
  if (!in) return -1;
  if (!in->file_open) {
    log("VLTA asyncIO getpos: no file");
    return -1;
  }
  return in->pos;
}

std::int64_t aio_getlength(STREAM_CONTEXT* ctx) {
  AioInstance* in = instance(ctx, "getlength", true);
  if (!in) return -1;
  if (!in->file_open) {
    log("VLTA asyncIO getlength: no file");
    return -1;
  }
  return in->length;
}

bool holds_name(const AioInstance& in, const char16_t* name) {
  // Matches the current file as well as the one still draining, so a name counts as busy until the
  // worker has closed it.
  return in.use > 0 && (u16eq(in.name, name) || (in.prev_name[0] && u16eq(in.prev_name, name)));
}

std::uint32_t pending_of(const AioInstance& in) {
  std::uint32_t n = 0;
  // Writing, this is what has not reached the file yet; reading, what was read ahead and not used.
  for (std::uint32_t k = 0; k < in.bank_num && k < kMaxBanks; ++k) n += in.bank[k].filled;
  return n;
}

int aio_func(std::uint32_t code, std::uintptr_t arg) {
  if (!g.inited) return -1;
  switch (code) {
    case MW_STREAM_WAIT_FREE: {
      { Lock lock(g.mtx); }
      auto* name = as_ptr<const char16_t>(arg);
      // Polls without holding the mutex, because write_cycle needs it to retire a finished file;
      // held here, use would not reach 0.
      for (;;) {
        bool busy = false;
        for (int i = 0; i < g.count; ++i)
          busy = busy || (name ? holds_name(g.inst[i], name) : g.inst[i].use != 0);
        if (!busy) return 0;
        dly_tsk(1);
      }
    }
    case MW_STREAM_RELEASE_MEM: {
      Lock lock(g.mtx);
      return g.release_kept("VLTA async io release mem", "release mem fail in str_aio_close", &g.allocated);
    }
    case MW_STREAM_GET_ERROR: {
      AioInstance* in = g.of(as_ptr<STREAM_CONTEXT>(arg));
      return in ? in->errors : -1;
    }
    case MW_STREAM_GET_PENDING: {
      Lock lock(g.mtx);
      if (arg) {
        AioInstance* in = g.at(as_ptr<void>(arg));
        return in ? static_cast<int>(pending_of(*in)) : -1;
      }
      std::uint32_t n = 0;
      for (int i = 0; i < g.count; ++i)
        if (g.inst[i].use) n += pending_of(g.inst[i]);
      return static_cast<int>(n);
    }
    case MW_STREAM_SET_BANK_NUM:
    case MW_STREAM_SET_BUF_SIZE: {
      auto v = static_cast<std::uint32_t>(arg);
      if (code == MW_STREAM_SET_BANK_NUM && (v == 0 || v > kMaxBanks)) return -1;
      Lock lock(g.mtx);
      for (int i = 0; i < g.count; ++i) {
        AioInstance& in = g.inst[i];
        // An instance that holds a buffer has its banks laid over it, so it keeps its numbers; the
        // others use the new value at their next open.
        if (in.held) continue;
        if (code == MW_STREAM_SET_BANK_NUM)
          in.bank_num = v;
        else
          in.buf_size = v;
      }
      return 0;
    }
    case MW_STREAM_SET_TASK_PRI:
      if (arg < TMIN_TPRI || arg > TMAX_TPRI) return -1;
      {
        Lock lock(g.mtx);
        // Takes effect when a worker is created; those already running keep their priority.
        g.task_pri = static_cast<std::uint8_t>(arg);
      }
      return 0;
    case MW_STREAM_GET_KIND:
      return 1;
    case MW_STREAM_SYNC_ALL: {
      Lock lock(g.mtx);
      for (int i = 0; i < g.count; ++i)
        if (g.inst[i].use && g.inst[i].file_open && g.inst[i].file) ff_fsync(g.inst[i].file);
      return 0;
    }
    case MW_STREAM_SPEED_WATCH_ON: {
      Lock lock(g.mtx);
      g.watching = 1;
      if (AioInstance* in = g.of(as_ptr<STREAM_CONTEXT>(arg))) in->slow_count = 0;
      return 0;
    }
    case MW_STREAM_SPEED_WATCH_OFF: {
      Lock lock(g.mtx);
      g.watching = 0;
      return 0;
    }
    default:
      log("No support command in special function in async IO");
      return -1;
  }
}

}  // namespace

void mwstream::reset_aio() { g = AioKind{}; }

const mw_stream_ops STREAM_AIO = {aio_init,  aio_set_param, aio_get_param, aio_open,
                                  aio_close, aio_read,      aio_write,     aio_seek,
                                  aio_geteos, aio_getpos,   aio_getlength, aio_func};
