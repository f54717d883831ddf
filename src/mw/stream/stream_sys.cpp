// The streams' view of the services around them: printing, the middleware
// pool, file sizes, messages to the application and the recorder, names of
// worker tasks, aligned buffers and caches.
#include <cstdarg>
#include <cstdio>

#include "mw/deps.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "stream_priv.h"

namespace mwstream {

namespace {
// The pool wrappers below share this one number, so a block from pool_get has to go back through
// pool_rel.
constexpr int kPool = 1;  // middleware memory pool 1
}

void log(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 255 characters plus the terminator instead of overrunning buf.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The finished text is passed as an argument, so a percent sign inside it is not taken as a
  // format again.
  printk("%s", buf);
}

int pool_get(std::uint32_t size, bool aligned, void** data, void** block) {
  *data = nullptr;
  *block = nullptr;
  if (!aligned) {
    int r = mw_mpl_get(kPool, data, MW_MPL_NO_RAW, size);
    // A plain block has no separate raw pointer; copying data lets pool_rel take block in both
    // cases.
    if (r == 0) *block = *data;
    return r;
  }
  return mw_mpl_get(kPool, data, block, size);
}

int pool_rel(void* block) { return mw_mpl_rel(kPool, block); }

std::int64_t pool_free() { return static_cast<std::int64_t>(mw_mpl_chk(kPool)); }

std::int64_t file_size(const char16_t* name) {
  ff_stat_t st{};
  // A null name, a failed lookup and an empty file all give 0, so callers cannot tell them apart.
  if (!name || ff_stat(name, &st) < 0) return 0;
  return static_cast<std::int64_t>(st.size);
}

void app_msg(std::uint32_t code) {
  if (mw_registry.app_msg_cb) mw_registry.app_msg_cb(code);
}

void hmi_msg(std::uint32_t code) { hmi_send_msg(code); }

void recorder_storage_error() { mw_recorder_cmd(0xba000087u, 0, 0); }

int fs_errnum() { return pf_errnum(); }

std::uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  // The low 32 bits wrap after about 49.7 days; take differences in unsigned arithmetic.
  return t.ltime;
}

int name_task(ID tskid, const char* name) {
  task_set_name(tskid, name);
  return ff_set_task_mode(tskid, 1);
}

void cache_clean(const void* p, std::uint32_t size) { clean_d_cache_region(p, size); }

int align_buf_get(void** aligned, void** raw, std::uint32_t size, std::uint32_t align) {
  return get_align_buf(aligned, raw, size, align, 1);
}

int align_buf_rel(void* raw) { return rel_align_buf(raw, 1); }

ID mutex_create() {
  T_CMTX c{TA_TFIFO, 0};
  ER_ID id = acre_mtx(&c);
  // Error codes are folded into 0, an ID that Lock does not try to take.
  return id > 0 ? id : 0;
}

int reg_count() { return mw_registry.stream_count; }

const mw_stream_ops* reg_table(int id) {
  return id >= 0 && id < mw_registry.stream_count && id < MW_MAX_STREAMS ? mw_registry.streams[id] : nullptr;
}

void reg_add(const mw_stream_ops* ops) {
  // A full registry ignores the table without a message; reg_count() then stays unchanged.
  if (mw_registry.stream_count >= MW_MAX_STREAMS) return;
  mw_registry.streams[mw_registry.stream_count++] = ops;
}

}  // namespace mwstream
