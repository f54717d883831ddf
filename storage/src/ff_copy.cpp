// Whole-file operations of the file API: copy with progress and cancel,
// removal by pattern, move.
#include <cstring>

#include "stg_util.h"
#include "storage/ff.h"
#include "sys/hmi.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

// Size of one path buffer in bytes, terminator included: up to 511 characters for an 8-bit task,
// 255 units for a UTF-16 one.
constexpr std::uint32_t kPathBytes = 512;

bool wide() { return ff_get_task_mode() == FF_MODE_UTF16; }

// A path string in the task's width inside a 512-byte pool buffer.
class PathBuf {
 public:
  // Borrows mem, which must hold kPathBytes and outlive the object. Clearing it first matters
  // because len() looks for the terminator.
  explicit PathBuf(void* mem) : mem_(mem) { clear(); }
  void clear() { std::memset(mem_, 0, kPathBytes); }
  std::size_t cap() const { return wide() ? kPathBytes / 2 : kPathBytes; }
  std::size_t len() const {
    std::size_t n = 0;
    if (wide()) {
      while (w()[n]) ++n;
    } else {
      while (c()[n]) ++n;
    }
    return n;
  }
  // Appends n units of s (a string of the task's width); false when it
  // does not fit.
  bool append(const void* s, std::size_t n) {
    std::size_t have = len();
    // The extra 1 is the terminator. In UTF-16 mode cap() is 256, so with 200 units held, 55 more
    // fit (200 + 55 + 1 = 256) and 56 are refused. A refusal leaves the buffer as it was.
    if (have + n + 1 > cap()) return false;
    if (wide()) std::memcpy(w() + have, s, n * 2), w()[have + n] = 0;
    else std::memcpy(c() + have, s, n), c()[have + n] = 0;
    return true;
  }
  bool append(const void* s) { return append(s, str_len(s)); }
  // Builds the character in both widths and appends the one that suits the task, so callers can
  // pass a plain '\\'.
  bool append_char(char ch) {
    UH u[2] = {static_cast<UH>(ch), 0};
    char c[2] = {ch, 0};
    return wide() ? append(u, 1) : append(c, 1);
  }
  const void* get() const { return mem_; }
  static std::size_t str_len(const void* s) {
    std::size_t n = 0;
    if (wide()) {
      while (static_cast<const UH*>(s)[n]) ++n;
    } else {
      while (static_cast<const char*>(s)[n]) ++n;
    }
    return n;
  }

 private:
  UH* w() const { return static_cast<UH*>(mem_); }
  char* c() const { return static_cast<char*>(mem_); }
  void* mem_;
};

// The 8-bit case reads through unsigned char so that bytes from 0x80 up do not come back negative.
int unit(const void* s, std::size_t i) {
  return wide() ? static_cast<const UH*>(s)[i] : static_cast<const unsigned char*>(s)[i];
}

// Length of the directory part (through the last backslash).
std::size_t dir_part(const void* path) { return static_cast<std::size_t>(ff_str_base_pos(path)); }

// True for exactly "." or "..", the destinations that name a directory without a trailing
// backslash.
bool is_dot_name(const void* s) {
  std::size_t n = PathBuf::str_len(s);
  if (n == 1) return unit(s, 0) == '.';
  if (n == 2) return unit(s, 0) == '.' && unit(s, 1) == '.';
  return false;
}

// Falls back to the short name when the long one is empty. The emptiness test needs the task's
// width, since a UTF-16 unit can have a zero first byte.
const void* entry_name(const FF_DTA& d) {
  bool has_long = wide() ? reinterpret_cast<const UH*>(d.long_name)[0] != 0 : d.long_name[0] != 0;
  return has_long ? static_cast<const void*>(d.long_name) : static_cast<const void*>(d.short_name);
}

const void* mode_text(const char* narrow, const char16_t* w) {
  return wide() ? static_cast<const void*>(w) : static_cast<const void*>(narrow);
}

// The percentage is added to the message number itself, so the range from FF_HMSG_COPY_PROGRESS to
// that plus 100 belongs to progress.
void post_progress(std::uint32_t percent) { hmi_send_msg(FF_HMSG_COPY_PROGRESS + percent); }

// Owns one block of the heap pool for a scope; p is null when the pool could not supply it.
// Copying is deleted because two owners would release the same block twice.
struct PoolBlock {
  VP p = nullptr;
  explicit PoolBlock(UINT size) {
    if (pget_mpl(HEAP_MPLID, size, &p) != E_OK) p = nullptr;
  }
  ~PoolBlock() {
    if (p) rel_mpl(HEAP_MPLID, p);
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
};

// Copies one open file into another; 0 or -1.
int copy_data(ff_file_t* in, ff_file_t* out, UB* buf, std::uint64_t size) {
  std::uint32_t last = 0;
  std::uint64_t chunks = 0;
  for (;;) {
    std::uint32_t n = ff_fread(buf, 1, FF_COPY_CHUNK, in);
    if (n == 0) break;
    if (ff_fwrite(buf, 1, n, out) != n) return FF_ERR_FS;
    // Percent after this chunk, counted from the chunks before it.
    // Files under 100 bytes report only the closing 100 percent.
    std::uint64_t per = size / 100;
    // For a file of four full chunks this gives 0, then about 25, 50 and 75. The 0 equals the
    // starting value of last and is not posted. Since per is rounded down the quotient can run
    // high, hence the cap at 100.
    std::uint32_t percent = per ? static_cast<std::uint32_t>(FF_COPY_CHUNK * chunks / per) : last;
    if (percent > 100) percent = 100;
    ++chunks;
    if (percent != last) {
      post_progress(percent);
      last = percent;
    }
    if (ff_copy_cancel == 1) break;
    if (n < FF_COPY_CHUNK) break;
  }
  // A short read short of the end is a failed read, not the end of the file.
  if (ff_copy_cancel != 1 && ff_feof(in) != 1) return FF_ERR_FS;
  return 0;
}

}  // namespace

int ff_copy(const void* src, const void* dst) {
  // Stores the detailed cause as the last error and hands back the one general code, so a caller
  // learns the reason from the last error and not from the return value.
  auto fail = [](int code) {
    ff_set_last_error(FF_ERRSRC_API, code);
    return FF_ERR_FS;
  };
  if (!src || !dst || PathBuf::str_len(src) == 0 || PathBuf::str_len(dst) == 0) return fail(FF_ERR_PARAM);
  PoolBlock data(FF_COPY_CHUNK), sp(kPathBytes), dp(kPathBytes);
  if (!data.p || !sp.p || !dp.p) {
    printk("ff_copy: no buffer");
    return fail(FF_ERR_FS);
  }
  std::size_t src_dir = dir_part(src);
  // With a wildcard every matching file is copied and dst names a directory; without one the loop
  // ends after the first file and dst is the target name itself.
  bool wild = ff_str_find_wild(src) >= 0;
  std::size_t dst_dir = dir_part(dst);

  FF_DTA dta;
  int r = ff_findfirst(src, 127, &dta);
  if (r != 0) return fail(r);
  int err = 0;
  for (; r == 0; r = ff_findnext(&dta)) {
    if (dta.attr & (PF_ATTR_VOLUME | PF_ATTR_DIR)) continue;
    const void* name = entry_name(dta);
    PathBuf from(sp.p), to(dp.p);
    bool fits = from.append(src, src_dir) && from.append(name);
    if (!wild) {
      fits = fits && to.append(dst);
      if (is_dot_name(dst)) fits = fits && to.append_char('\\') && to.append(name);
    } else if (dst_dir > 0) {
      // Keeps dst only through its last backslash: "B:\OLD\" and the entry A.TXT give
      // "B:\OLD\A.TXT". A dst with no directory part takes the branch below, where "OLD" gives
      // "OLD\A.TXT".
      fits = fits && to.append(dst, dst_dir) && to.append(name);
    } else {
      fits = fits && to.append(dst) && to.append_char('\\') && to.append(name);
    }
    if (!fits) {
      err = FF_ERR_PARAM;
      if (!wild) break;
      continue;
    }
    ff_file_t* in = ff_fopen(from.get(), mode_text("r", u"r"));
    // The target is opened only once the source is open, because mode "w" would otherwise create
    // or empty it for nothing.
    ff_file_t* out = in ? ff_fopen(to.get(), mode_text("w", u"w")) : nullptr;
    int e = (in && out) ? copy_data(in, out, static_cast<UB*>(data.p), dta.size) : FF_ERR_FS;
    // A failed close of the target counts as a failed copy, but does not replace an earlier error.
    if (out && ff_fclose(out) != 0 && e == 0) e = FF_ERR_FS;
    if (in) ff_fclose(in);
    if (ff_copy_cancel == 1) {
      // The partial target is removed only after both files are closed. Clearing the flag
      // afterwards keeps this cancel from stopping the next copy.
      if (ff_remove(to.get()) != 0) printk("remove file failed");
      ff_copy_cancel = 0;
    }
    post_progress(100);
    if (e != 0) err = e;
    if (!wild) break;
  }
  return err ? fail(err) : 0;
}

// Works on 8-bit paths only. No match counts as success, and a file that cannot be removed does
// not stop the rest: the last error is returned.
int ff_remove_matching(const char* pattern) {
  if (!pattern || !*pattern) return FF_ERR_PARAM;
  FF_DTA dta;
  int r = ff_findfirst(pattern, 127, &dta);
  if (r != 0) return 0;  // nothing matched
  std::size_t dir = static_cast<std::size_t>(ff_str_base_pos(pattern));
  int last = 0;
  for (; r == 0; r = ff_findnext(&dta)) {
    if (dta.attr & (PF_ATTR_VOLUME | PF_ATTR_DIR)) continue;
    const char* name = reinterpret_cast<const char*>(dta.long_name[0] ? dta.long_name : dta.short_name);
    char path[520];
    std::size_t n = std::strlen(name);
    if (dir + n + 1 > sizeof path) {
      last = FF_ERR_PARAM;
      ff_set_last_error(FF_ERRSRC_API, last);
      continue;
    }
    std::memcpy(path, pattern, dir);
    // Copies n + 1 bytes so the name's terminator comes along; the size check above has already
    // counted it.
    std::memcpy(path + dir, name, n + 1);
    int e = ff_remove(path);
    if (e != 0) {
      last = e;
      ff_set_last_error(FF_ERRSRC_API, e);
    }
  }
  return last;
}

int ff_mv(const char* src, const char* dst) {
  if (!src || !dst || !*src || !*dst) return FF_ERR_FS;
  if (std::strchr(dst, '*')) return FF_ERR_FS;
  // A plain rename serves only a destination that is a bare name. A '*' in the source, or a
  // destination with a backslash or a leading dot, goes through copy and removal instead.
  bool by_copy = std::strchr(src, '*') || std::strchr(dst, '\\') || dst[0] == '.';
  if (by_copy) {
    if (ff_copy(src, dst) != 0) return FF_ERR_FS;
    if (ff_remove_matching(src) != 0) return FF_ERR_FS;
    return 0;
  }
  int r = ff_rename(src, dst);
  if (r != 0) {
    ff_set_last_error(FF_ERRSRC_API, r);
    return FF_ERR_FS;
  }
  return 0;
}
