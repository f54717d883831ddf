// What the stream kinds share: a kind's mutex and instance table in pool 1,
// the buffers kept between files, the flush and speed-watch settings, and
// the throughput measure behind the slow-card message.
#pragma once

#include "stream_priv.h"

namespace mwstream {

// A buffer kept after its file closed, for the next open.
struct KeptBuffer {
  std::uint32_t size;      // 0: empty entry
  std::uint32_t bank_num;  // banks the asynchronous stream laid over it
  void* block;
  std::uint8_t* buf;
};

// Log texts of a kind's start.
struct StartTexts {
  const char* again;  // started before
  const char* no_mutex;
  const char* no_table;  // no memory for the instances
  const char* no_kept;   // no memory for the kept buffers; nullptr: the kind keeps none
};

// The part of a kind that does not depend on its instance record.
struct KindBase {
  bool inited = false;
  std::uint8_t count;  // instances; may change until the kind starts
  ID mtx = 0;
  void* inst_block = nullptr;
  KeptBuffer* kept = nullptr;  // count entries, when the kind keeps buffers
  void* kept_block = nullptr;

  explicit KindBase(std::uint8_t n) : count(n) {}

  // MW_STREAM_INSTANCE_NUM; too_late (when given) is logged once started.
  int set_count(std::uintptr_t n, const char* too_late);

  // The kept-buffer table, under the mutex. `allocated` (when given) counts
  // the buffers the kind took from pool 1; it drops for each one given back.
  // Keeps b for the next open; with no free entry b goes back to pool 1.
  void keep(const KeptBuffer& b, std::uint8_t* allocated = nullptr);
  KeptBuffer* kept_of_size(std::uint32_t size) const;  // nullptr: none
  // MW_STREAM_RELEASE_MEM: every kept buffer back to pool 1; -1 when pool 1
  // refused one.
  int release_kept(const char* releasing, const char* failed, std::uint8_t* allocated = nullptr);

 protected:
  // The mutex and the zeroed tables; the instance table, or nullptr.
  void* start(std::size_t inst_size, const StartTexts& t);
};

// A kind with N instances of Inst unless set otherwise before it starts.
template <typename Inst, std::uint8_t N>
struct KindTable : KindBase {
  Inst* inst = nullptr;

  KindTable() : KindBase(N) {}

  int start(const StartTexts& t) {
    // A refused start (a second one among them) leaves the table in use.
    void* table = KindBase::start(sizeof(Inst), t);
    if (!table) return -1;
    inst = static_cast<Inst*>(table);
    if constexpr (requires(Inst& i) { i.index; })
      for (int i = 0; i < count; ++i) inst[i].index = static_cast<decltype(Inst::index)>(i);
    return 0;
  }

  // p when it is one of the kind's instances (open or not).
  Inst* at(const void* p) const {
    int i = index_of(inst, count, p);
    return i < 0 ? nullptr : inst + i;
  }
  Inst* of(STREAM_CONTEXT* ctx) const { return ctx ? at(ctx->priv) : nullptr; }
  // The same, open ones only.
  Inst* open_at(const void* p) const {
    Inst* in = at(p);
    return in && in->used ? in : nullptr;
  }
  Inst* open_of(STREAM_CONTEXT* ctx) const { return ctx ? open_at(ctx->priv) : nullptr; }

  Inst* free_slot() const {
    for (int i = 0; i < count; ++i)
      if (!inst[i].used) return &inst[i];
    return nullptr;
  }
  // Back to its power-on state; it keeps its place in the table.
  void clear(Inst* in) const {
    auto idx = in->index;
    *in = Inst{};
    in->index = idx;
  }
};

// ------------------------------------------------------------ settings
// A kind keeps the defaults of the flush and speed-watch settings and each
// instance its own, under the same field names. A record without sync_on
// has no flush switch and refuses MW_STREAM_SYNC_ENABLE.

// Sets one of them; false when code is none of them. The speed margin
// counts above margin_base.
template <typename S>
bool set_io_setting(S& s, std::uint32_t code, std::uint32_t v, std::uint32_t margin_base) {
  switch (code) {
    case MW_STREAM_SYNC_ENABLE:
      if constexpr (requires(S& x) { x.sync_on; }) {
        s.sync_on = static_cast<std::uint8_t>(v);
        return true;
      }
      return false;
    case MW_STREAM_SYNC_MIN_WRITE: s.min_write = v; return true;
    case MW_STREAM_SYNC_WRITE_NUM: s.write_num = v; return true;
    case MW_STREAM_SYNC_SIZE: s.sync_size = v; return true;
    case MW_STREAM_SPEED_ENABLE: s.watch_on = static_cast<std::uint8_t>(v); return true;
    case MW_STREAM_SPEED_MIN_IO: s.min_io = v; return true;
    case MW_STREAM_SPEED_MARGIN: s.low_rate = margin_base + v; return true;
    default: return false;
  }
}

template <typename S>
bool get_io_setting(const S& s, std::uint32_t code, std::uintptr_t* out) {
  switch (code) {
    case MW_STREAM_SYNC_ENABLE:
      if constexpr (requires(S& x) { x.sync_on; }) {
        *out = s.sync_on;
        return true;
      }
      return false;
    case MW_STREAM_SYNC_MIN_WRITE: *out = s.min_write; return true;
    case MW_STREAM_SYNC_WRITE_NUM: *out = s.write_num; return true;
    case MW_STREAM_SYNC_SIZE: *out = s.sync_size; return true;
    case MW_STREAM_SPEED_ENABLE: *out = s.watch_on; return true;
    case MW_STREAM_SPEED_MIN_IO: *out = s.min_io; return true;
    case MW_STREAM_SPEED_MARGIN: *out = s.low_rate; return true;
    default: return false;
  }
}

// A new instance starts with its kind's settings.
template <typename In, typename Kind>
void take_io_settings(In& in, const Kind& k) {
  if constexpr (requires(In& x) { x.sync_on; }) in.sync_on = k.sync_on;
  in.watch_on = k.watch_on;
  in.min_write = k.min_write;
  in.write_num = k.write_num;
  in.sync_size = k.sync_size;
  in.min_io = k.min_io;
  in.low_rate = k.low_rate;
}

// Counts n written bytes toward the periodic flush; true when one is due.
template <typename In>
bool flush_due(In& in, std::uint32_t n) {
  in.since_flush += n;
  return in.since_flush >= in.sync_size || in.counted >= in.write_num;
}

// ------------------------------------------------------------ speed watch

// A timed transfer of n bytes that began at t0. The instance's next `skip`
// transfers after a counted one are left out; every per_eval-th counted one
// gives the rate in bytes per second and starts the sums again.
template <typename In>
bool measured(In& in, std::uint32_t n, std::uint32_t t0, std::uint8_t skip, std::uint8_t per_eval,
              std::uint32_t* rate) {
  if (in.skip) {
    --in.skip;
    return false;
  }
  in.timed_bytes += n;
  in.timed_ms += now_ms() - t0;
  ++in.measures;
  in.skip = skip;
  if (in.measures < per_eval) return false;
  *rate = rate_of(in.timed_bytes, in.timed_ms);
  in.measures = 0;
  in.timed_bytes = in.timed_ms = 0;
  return true;
}

// Counts slow measures in a row; past the instance's limit the application
// hears of it once. who names the kind in the log.
template <typename In>
void count_slow(In& in, std::uint32_t rate, const char* who) {
  if (rate >= in.low_rate) {
    in.slow_count = 0;
    return;
  }
  if (in.slow_count < 0xffff) ++in.slow_count;
  if (in.slow_count > in.slow_limit && !in.reported) {
    log("VLTA %s: IO speed %d lower than %d (in byte/sec), count %d", who, static_cast<int>(rate),
        static_cast<int>(in.low_rate), static_cast<int>(in.slow_count));
    log("VLTA %s: sent interrupt message", who);
    app_msg(MW_STREAM_MSG_IO_SLOW);
    in.reported = 1;
  }
}

// How many slow measures in a row stay unreported: those of a card writing
// allow_rate bytes a second for period ms, measured per piece bytes.
inline std::uint16_t slow_limit(std::uint32_t allow_rate, std::uint32_t piece, std::uint32_t period) {
  std::uint32_t limit = ((allow_rate + piece / 2) / piece) * ((period + 500) / 1000);
  return static_cast<std::uint16_t>(limit < 0xffff ? limit : 0xffff);
}

}  // namespace mwstream
