// Byte, ring and stream routines of the container formats.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "mw/deps.h"
#include "mw/fmt_io.h"
#include "mw/util.h"
#include "soc/dram.h"

namespace {

// The range is half open: limit itself is outside, so a pointer that has just reached limit must
// be wrapped to base before it is passed to a ring routine.
bool in_ring(std::uint32_t ptr, std::uint32_t base, std::uint32_t limit) {
  if (ptr >= base && ptr < limit) return true;
  printk("FMT: ptr %x out of (%x, %x)", ptr, base, limit);
  return false;
}

// Low 32 bits of a host address, for the messages.
unsigned a32(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// The same half-open test for host memory. A cursor that has filled its area stands at limit and
// fails here, which is how the put routines notice a full buffer.
bool in_area(const char* who, const std::uint8_t* p, const std::uint8_t* base, const std::uint8_t* limit) {
  if (p >= base && p < limit) return true;
  printk("%s: ptr %x out of (%x, %x)", who, a32(p), a32(base), a32(limit));
  return false;
}

// Stores bytes that fit before limit, advances the cursor, answers the count.
int mem_store(const char* who, std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit,
              const std::uint8_t* bytes, std::uint32_t n) {
  // A full area answers -1, not 0, because the cursor then equals limit. With some room left the
  // value is cut instead: four bytes into two free ones store the first two and answer 2, so
  // callers compare the answer with the size they asked for.
  if (!in_area(who, *cur, base, limit)) return -1;
  auto room = static_cast<std::uint32_t>(limit - *cur);
  std::uint32_t k = std::min(n, room);
  std::memcpy(*cur, bytes, k);
  *cur += k;
  return static_cast<int>(k);
}

// Byte 0 is the most significant, so a 16-bit value sits in bytes 2 and 3; the 16-bit big-endian
// writers therefore pass data() + 2, while the little-endian ones start at byte 0.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

int stream_put(const mw_stream_ops* ops, STREAM_CONTEXT* h, const std::uint8_t* b, std::uint32_t n) {
  return ops->write(h, n, b);
}

// Builds an n-byte number, with n from 1 to 4, from one read. The bytes 12 34 (hex) give 0x1234
// when big is set and 0x3412 otherwise. The read's result is not looked at: bytes it does not
// deliver stay 0 from the initialisation, so a caller cannot tell the end of the stream from
// stored zeros.
std::uint32_t stream_get(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t n, bool big) {
  std::uint8_t b[8] = {};
  ops->read(h, n, b);
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < n; ++i) v = big ? v << 8 | b[i] : v | static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

// The counterpart of stream_get for byte streams; it goes through bs_read, so a read at the end
// yields 0 and leaves the cursor where it is.
std::uint32_t bs_get(fmt_bytestream_t* bs, std::uint32_t n, bool big) {
  std::uint8_t b[8] = {};
  fmt_bytestream_ops.read(bs, n, b);
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < n; ++i) v = big ? v << 8 | b[i] : v | static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

// The 64-bit readers keep the low half: the first four bytes of a
// little-endian value, the last four of a big-endian one.
template <typename Get>
std::uint32_t low_half(Get get, bool big) {
  // The two reads must stay separate initialisers, which run left to right; as arguments of one
  // call their order would be open. Both are needed even though one result is dropped, since the
  // cursor has to move eight bytes.
  std::uint32_t first = get(4), second = get(4);
  return big ? second : first;
}

// Computes a seek target and holds it within start and end, both included. Origin 0 counts from
// start, 1 from the cursor, and 2 backwards from end, so a positive offset with origin 2 lands
// before the end: start 100, end 200, offset 30 gives 170.
std::uintptr_t clamp_aim(std::uintptr_t cur, std::uintptr_t start, std::uintptr_t end, std::int64_t off, int origin) {
  // Only the low 32 bits of the offset count, read as signed: 0xfffffffc passed as a positive
  // 64-bit number becomes -4.
  auto o = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(off)));
  std::int64_t aim;
  switch (origin) {
    case 0: aim = static_cast<std::int64_t>(start) + o; break;
    case 1: aim = static_cast<std::int64_t>(cur) + o; break;
    case 2: aim = static_cast<std::int64_t>(end) - o; break;
    // An unknown origin aims below start, and the clamp then turns it into start.
    default: aim = -1; break;
  }
  if (aim > static_cast<std::int64_t>(end)) return end;
  if (aim < static_cast<std::int64_t>(start)) return start;
  return static_cast<std::uintptr_t>(aim);
}

// Reads in one of two ways. Without a page buffer the cursor is a host address and the bytes are
// copied directly; with one, the bytes come from the underlying handle through a single cached
// page of 256 bytes. In both the cursor moves by the bytes delivered.
int bs_read(fmt_bytestream_t* bs, std::uint32_t n, void* dst) {
  auto* out = static_cast<std::uint8_t*>(dst);
  if (bs->page == nullptr) {
    std::uintptr_t p = *bs->pos;
    // At or past the end the count is 0; without this test the unsigned difference would wrap to a
    // huge length.
    std::uintptr_t k = p < bs->end ? std::min<std::uintptr_t>(n, bs->end - p) : 0;
    std::memcpy(out, reinterpret_cast<const void*>(p), k);
    *bs->pos = p + k;
    return static_cast<int>(k);
  }
  std::uintptr_t p = *bs->pos - bs->start;
  int copied = 0;
  while (n > 0 && p < bs->end) {
    // Pages start at multiples of 256: offset 0x1234 lies in page 0x1200, whose last byte is
    // 0x12ff.
    std::uintptr_t page = p & ~std::uintptr_t{0xff};
    // The buffer is reused as long as the page number matches, so whoever sets the stream up must
    // start page_off at a value that is not the first page wanted, or the unfilled buffer is taken
    // as loaded.
    if (static_cast<std::uint32_t>(page) != static_cast<std::uint32_t>(bs->page_off)) {
      // The handle's own position is saved here and put back after the page is read, so that
      // loading a page does not move it for other users of the handle.
      std::int64_t keep = bs->ops->getpos(bs->handle);
      bs->ops->seek(bs->handle, static_cast<std::int64_t>(page), 0);
      bs->page_off = page;
      bs->page_last = page | 0xff;
      int r = bs->ops->read(bs->handle, 256, bs->page);
      bs->ops->seek(bs->handle, keep, 0);
      if (r <= 0) return r;
    }
    *out++ = bs->page[p & 0xff];
    ++p;
    ++*bs->pos;
    --n;
    ++copied;
  }
  return copied;
}

// Writes only to memory streams: a stream with a page buffer is refused with -1, as is a cursor
// outside the area. Data longer than the room left is cut and the shorter count returned.
int bs_write(fmt_bytestream_t* bs, std::uint32_t n, const void* src) {
  std::uintptr_t p = *bs->pos;
  if (bs->page != nullptr || p < bs->start || p >= bs->end) {
    printk("memput_be32: ptr %x out of (%x, %x)", static_cast<unsigned>(p), static_cast<unsigned>(bs->start),
           static_cast<unsigned>(bs->end));
    return -1;
  }
  std::uintptr_t k = std::min<std::uintptr_t>(n, bs->end - p);
  std::memcpy(reinterpret_cast<void*>(p), src, k);
  *bs->pos = p + k;
  return static_cast<int>(k);
}

// Always answers 0: a target out of range is moved to the nearest end and not reported, so a
// caller that cares compares bs_tell afterwards.
int bs_seek(fmt_bytestream_t* bs, std::int64_t off, int origin) {
  *bs->pos = clamp_aim(*bs->pos, bs->start, bs->end, off, origin);
  return 0;
}
// Positions are given relative to start, whereas the cursor itself holds start plus that offset.
std::int64_t bs_tell(fmt_bytestream_t* bs) { return static_cast<std::int64_t>(*bs->pos - bs->start); }
std::int64_t bs_size(fmt_bytestream_t* bs) { return static_cast<std::int64_t>(bs->end - bs->start); }

}  // namespace

// The initialisers are positional and must follow the member order of the struct. bs_get reads
// through this table.
const fmt_bytestream_ops_t fmt_bytestream_ops{bs_read, bs_write, bs_seek, bs_tell, bs_size};

// Advances a ring pointer with at most one wrap, so n must not exceed the ring's size. With base
// 100, limit 200 and ptr 190, adding 15 uses the 10 bytes up to limit and gives 105.
std::uint32_t fmt_ring_ptr_add(std::uint32_t n, std::uint32_t ptr, std::uint32_t base, std::uint32_t limit) {
  if (!in_ring(ptr, base, limit)) return FMT_BAD_PTR;
  std::uint32_t r = n > limit - ptr ? base + n - (limit - ptr) : ptr + n;
  // Adding exactly the distance to limit gives limit, which is outside the ring; it is turned into
  // base so that the result passes in_ring again.
  return r == limit ? base : r;
}

// Steps back with at most one wrap. With base 100, limit 200 and ptr 105, going back 15 uses the 5
// bytes down to base and gives 190; going back exactly 5 gives base.
std::uint32_t fmt_ring_ptr_sub(std::uint32_t n, std::uint32_t ptr, std::uint32_t base, std::uint32_t limit) {
  if (!in_ring(ptr, base, limit)) return FMT_BAD_PTR;
  return n > ptr - base ? limit - (n - (ptr - base)) : ptr - n;
}

// Copies in at most two pieces, up to limit and then on from base, and returns the pointer behind
// the data. n must not exceed limit - base, because the second piece is not checked against limit.
// When n equals the ring's size the returned pointer is ptr again.
std::uint32_t fmt_ring_copy_in(const void* src, std::uint32_t n, std::uint32_t ptr, std::uint32_t base,
                               std::uint32_t limit) {
  if (!in_ring(ptr, base, limit)) return FMT_BAD_PTR;
  const auto* s = static_cast<const std::uint8_t*>(src);
  std::uint32_t first = std::min(n, limit - ptr);
  if (first) std::memcpy(dram_span(ptr, first), s, first);
  if (n > first) std::memcpy(dram_span(base, n - first), s + first, n - first);
  return fmt_ring_ptr_add(n, ptr, base, limit);
}

// Writes a ring range to a stream in one or two writes and answers 0 or -1; it does not return an
// advanced pointer. A short write counts as an error, and after one in the first piece the second
// is not tried.
int fmt_write_stream(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t size, std::uint32_t ptr,
                     std::uint32_t base, std::uint32_t limit) {
  if (!in_ring(ptr, base, limit)) return -1;
  if (size <= limit - ptr) {
    // A size of 0 still makes one write call of no bytes, which must answer 0 for the routine to
    // succeed.
    int r = size ? ops->write(h, size, dram_span(ptr, size)) : ops->write(h, 0, dram_ptr(ptr));
    if (r != static_cast<int>(size)) {
      printk("fmt_write_stream(): detect writing error, size %x, r %x", size, static_cast<unsigned>(r));
      return -1;
    }
    return 0;
  }
  std::uint32_t first = limit - ptr;
  int r = ops->write(h, first, dram_span(ptr, first));
  if (r != static_cast<int>(first)) {
    printk("fmt_write_stream(): Detect writing error, size %x, r %x", first, static_cast<unsigned>(r));
    return -1;
  }
  std::uint32_t rest = size - first;
  r = ops->write(h, rest, dram_span(base, rest));
  if (r != static_cast<int>(rest)) {
    printk("fmt_write_stream(): Detect writing error, size %x, r %x", rest, static_cast<unsigned>(r));
    return -1;
  }
  return 0;
}

// Fills a ring range from a stream and returns the pointer behind it. There are two failure
// values: FMT_BAD_PTR for a pointer outside the ring and 0 for a short or failed read, so callers
// must test both.
std::uint32_t fmt_read_stream(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t size, std::uint32_t ptr,
                              std::uint32_t base, std::uint32_t limit) {
  if (!in_ring(ptr, base, limit)) return FMT_BAD_PTR;
  std::uint32_t first = std::min(size, limit - ptr);
  int r = first ? ops->read(h, first, dram_span(ptr, first)) : 0;
  // The part from base is read only after the first piece arrived whole. r ends up equal to size
  // only if both pieces were complete; otherwise it keeps the failing read's result for the
  // message.
  if (r == static_cast<int>(first) && size > first) {
    int r2 = ops->read(h, size - first, dram_span(base, size - first));
    r = r2 == static_cast<int>(size - first) ? static_cast<int>(size) : r2;
  } else if (r == static_cast<int>(first)) {
    r = static_cast<int>(size);
  }
  if (r != static_cast<int>(size)) {
    printk("fmt_read_stream(): Detect reading error, size %x, r %x", size, static_cast<unsigned>(r));
    return 0;
  }
  return fmt_ring_ptr_add(size, ptr, base, limit);
}

// Measures an H.264 SEI unit from its start code at ptr to the next four-byte start code, its own
// four bytes included. It answers 0 if the unit is of another type or no further start code is
// found.
std::uint32_t fmt_ring_sei_size(std::uint32_t ptr, std::uint32_t base, std::uint32_t limit) {
  if (!in_ring(ptr, base, limit)) return 0;
  std::uint32_t ring = limit - base;
  // The unit's header byte follows the four-byte start code and may lie past the wrap; its low
  // five bits are the type, and 6 is SEI.
  std::uint32_t p = fmt_ring_ptr_add(4, ptr, base, limit);
  if ((*static_cast<std::uint8_t*>(dram_ptr(p)) & 0x1f) != 6) return 0;
  // Starting with all ones keeps the window from matching before four bytes have been shifted in.
  std::uint32_t window = 0xffffffffu;
  // A ring with no further start code yields 0 after one full turn.
  for (std::uint32_t count = 4; count < ring + 3; ++count) {
    window = window << 8 | *static_cast<std::uint8_t*>(dram_ptr(p));
    p = p + 1 == limit ? base : p + 1;
    // count is the offset from ptr of the byte just read, the 01 of 00 00 00 01, so the code began
    // three bytes earlier. With the next code at offsets 10 to 13 the match comes at count 13 and
    // the answer is 10. The loop stops one step before it would read the 01 of the unit's own
    // start code again.
    if (window == 1) return count - 3;
  }
  return 0;
}

std::uint32_t get_byte(const mw_stream_ops* ops, STREAM_CONTEXT* h) { return stream_get(ops, h, 1, false); }
std::uint32_t get_le16(const mw_stream_ops* ops, STREAM_CONTEXT* h) { return stream_get(ops, h, 2, false); }
std::uint32_t get_be16(const mw_stream_ops* ops, STREAM_CONTEXT* h) { return stream_get(ops, h, 2, true); }
std::uint32_t get_le32(const mw_stream_ops* ops, STREAM_CONTEXT* h) { return stream_get(ops, h, 4, false); }
std::uint32_t get_be32(const mw_stream_ops* ops, STREAM_CONTEXT* h) { return stream_get(ops, h, 4, true); }
std::uint32_t get_le64(const mw_stream_ops* ops, STREAM_CONTEXT* h) {
  return low_half([&](std::uint32_t n) { return stream_get(ops, h, n, false); }, false);
}
std::uint32_t get_be64(const mw_stream_ops* ops, STREAM_CONTEXT* h) {
  return low_half([&](std::uint32_t n) { return stream_get(ops, h, n, true); }, true);
}

int put_byte(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v) {
  std::uint8_t b = static_cast<std::uint8_t>(v);
  return stream_put(ops, h, &b, 1);
}
int put_le16(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v) { return stream_put(ops, h, le32(v).data(), 2); }
// The array from be32 is a temporary that lives until the call returns, so the pointer is good for
// the write but must not be kept.
int put_be16(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v) {
  return stream_put(ops, h, be32(v).data() + 2, 2);
}
int put_le32(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v) { return stream_put(ops, h, le32(v).data(), 4); }
int put_be32(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v) { return stream_put(ops, h, be32(v).data(), 4); }
int put_le64(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v) {
  return put_le32(ops, h, v) + put_le32(ops, h, 0);
}
int put_be64(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t v) {
  return put_be32(ops, h, 0) + put_be32(ops, h, v);
}
int put_buffer(const mw_stream_ops* ops, STREAM_CONTEXT* h, const void* data, std::uint32_t len) {
  std::uint8_t buf[512] = {};
  // At most 512 bytes go out, the size of the local buffer; longer data is cut, which the caller
  // sees only by comparing the returned count with len.
  len = std::min<std::uint32_t>(len, sizeof buf);
  std::memcpy(buf, data, len);
  return ops->write(h, len, buf);
}
// Writes n zero bytes in blocks of 512: 1200 goes out as 512, 512 and 176. A multiple of 512, and
// 0 too, ends with a write of no bytes.
int put_padding(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t n) {
  static const std::uint8_t zeros[512] = {};
  bool ok = true;
  std::uint32_t left = n;
  while (left >= 512) {
    // The write stands before ok in the condition so that it is still made after an earlier
    // failure; only the final answer becomes -1.
    ok = ops->write(h, 512, zeros) == 512 && ok;
    left -= 512;
  }
  ok = ops->write(h, left, zeros) == static_cast<int>(left) && ok;
  return ok ? static_cast<int>(n) : -1;
}

int memput_byte(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v) {
  std::uint8_t b = static_cast<std::uint8_t>(v);
  return mem_store("memput_byte", cur, base, limit, &b, 1);
}
int memput_le16(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v) {
  return mem_store("memput_le16", cur, base, limit, le32(v).data(), 2);
}
int memput_be16(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v) {
  return mem_store("memput_be16", cur, base, limit, be32(v).data() + 2, 2);
}
int memput_le32(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v) {
  return mem_store("memput_le32", cur, base, limit, le32(v).data(), 4);
}
int memput_be32(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v) {
  return mem_store("memput_be32", cur, base, limit, be32(v).data(), 4);
}
// Stores v as the low half of a 64-bit number with a zero high half. If only the first four bytes
// fit, the answer is 4 rather than -1; -1 means nothing was stored.
int memput_le64(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v) {
  int a = memput_le32(cur, base, limit, v);
  if (a < 0) return -1;
  int b = memput_le32(cur, base, limit, 0);
  return b < 0 ? a : a + b;
}
// In big-endian order the zero half comes first, so when only four bytes fit, the stored ones are
// zeros and v is missing.
int memput_be64(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t v) {
  int a = memput_be32(cur, base, limit, 0);
  if (a < 0) return -1;
  int b = memput_be32(cur, base, limit, v);
  return b < 0 ? a : a + b;
}
// Like the other memory writers, cuts n to the room left and returns the count really cleared.
int memput_padding(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t n) {
  if (!in_area("memput_padding", *cur, base, limit)) return -1;
  std::uint32_t k = std::min(n, static_cast<std::uint32_t>(limit - *cur));
  std::memset(*cur, 0, k);
  *cur += k;
  return static_cast<int>(k);
}
int memput_buffer(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t n,
                  const void* src) {
  // A cursor out of range is logged under the tag memput_be32 here too, so that message does not
  // tell the two writers apart.
  return mem_store("memput_be32", cur, base, limit, static_cast<const std::uint8_t*>(src), n);
}
// The cursor may be put at limit itself; the next store there is refused with -1. Origin 2 counts
// backwards from limit, as clamp_aim defines it.
int memput_seek(std::uint8_t** cur, std::uint8_t* base, std::uint8_t* limit, std::int64_t off, int origin) {
  auto b = reinterpret_cast<std::uintptr_t>(base);
  std::uintptr_t aim = clamp_aim(reinterpret_cast<std::uintptr_t>(*cur), b, reinterpret_cast<std::uintptr_t>(limit),
                                 off, origin);
  *cur = base + (aim - b);
  return 0;
}
// Stores the low size bytes of v, most significant first, at a fixed place without a cursor or a
// range check; the caller guarantees the room. Other sizes store nothing, log a message and return
// 0 as well.
int memput_be_n(std::uint8_t* p, std::uint32_t v, int size) {
  if (size != 4 && size != 2 && size != 1) {
    printk("wrong size");
    return 0;
  }
  auto b = be32(v);
  // The low bytes stand at the end of the big-endian array: size 2 starts at byte 2, size 1 at
  // byte 3.
  std::memcpy(p, b.data() + 4 - size, static_cast<std::size_t>(size));
  return 0;
}
std::uint32_t bswap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

int fmt_idxfile_write(std::uint32_t offset, std::uint32_t size, const void* data, INDEX_CONTEXT* h,
                      const mw_index_ops* ops) {
  const auto* d = static_cast<const std::uint8_t*>(data);
  // Rewrites part of one sector: read it, patch [at, at + n), write it back.
  auto patch = [&](std::uint32_t sector, std::uint32_t at, std::uint32_t n, const std::uint8_t* src) -> int {
    void* buf = nullptr;
    // The sector buffer is taken from the heap for each patch and released after both the failed
    // and the good path; a new early return between here and the release would leak it.
    if (mw_mpl_get(MW_MPL_HEAP, &buf, MW_MPL_NO_RAW, 512) < 0 || buf == nullptr) {
      printk("Fail to get mpl, size %x", 0x200u);
      return -1;
    }
    int r = ops->read(h, sector, 512, buf);
    // After a failed read nothing is written back, since the buffer does not hold the sector's
    // other bytes.
    if (r < 0) {
      printk("fmt_idxfile_write(): Detect index read error");
    } else {
      std::memcpy(static_cast<std::uint8_t*>(buf) + at, src, n);
      r = ops->write(h, sector, 512, buf);
      if (r < 0) printk("fmt_idxfile_write(): Detect index write error");
    }
    mw_mpl_rel(MW_MPL_HEAP, buf);
    return r;
  };
  auto whole = [&](std::uint32_t at, std::uint32_t n, const std::uint8_t* src) -> int {
    int r = ops->write(h, at, n, src);
    if (r < 0) printk("fmt_idxfile_write(): Detect index write error");
    return r;
  };
  // For offset 1000 and size 1500 the head is 488 and the sector 512: 24 bytes are patched into
  // that sector, 1024 bytes go whole to 1024, and the last 452 are patched into the sector at
  // 2048.
  std::uint32_t head = offset % 512;
  if (head == 0) return whole(offset, size, d);
  std::uint32_t sector = offset - head;
  std::uint32_t first = std::min(size, 512 - head);
  int r = patch(sector, head, first, d);
  // A negative result stops before later sectors are touched. A good one is the answer of the last
  // operation, not the total number of bytes.
  if (r < 0 || size <= 512 - head) return r;
  // The rest: whole sectors in one write, then the last partial sector
  // read, patched and written so that the bytes behind it survive.
  std::uint32_t rest = size - first;
  std::uint32_t at = sector + 512;
  std::uint32_t full = rest & ~511u;
  if (full) {
    r = whole(at, full, d + first);
    if (r < 0) return r;
  }
  if (rest > full) r = patch(at + full, 0, rest - full, d + first + full);
  return r;
}

// The offset is passed as a signed 32-bit number and so has to stay below 2 to the 31st.
int fmt_file_write_at(ff_file_t* f, std::uint32_t offset, std::uint32_t size, const void* buf) {
  if (ff_fseek(f, static_cast<std::int32_t>(offset), 0) < 0) return -1;
  // The data is written as one item of size bytes, so the answer 1 means that it went out whole.
  // Size 0 only seeks, because a zero-size item would not count as written.
  return size == 0 || ff_fwrite(buf, size, 1, f) == 1 ? 0 : -1;
}

int fmt_file_read_at(ff_file_t* f, std::uint32_t offset, std::uint32_t size, void* buf) {
  if (ff_fseek(f, static_cast<std::int32_t>(offset), 0) < 0) return -1;
  return size == 0 || ff_fread(buf, size, 1, f) == 1 ? 0 : -1;
}

std::uint32_t bs_get_byte(fmt_bytestream_t* bs) { return bs_get(bs, 1, false); }
std::uint32_t bs_get_le16(fmt_bytestream_t* bs) { return bs_get(bs, 2, false); }
std::uint32_t bs_get_le32(fmt_bytestream_t* bs) { return bs_get(bs, 4, false); }
std::uint32_t bs_get_be16(fmt_bytestream_t* bs) { return bs_get(bs, 2, true); }
std::uint32_t bs_get_be32(fmt_bytestream_t* bs) { return bs_get(bs, 4, true); }
std::uint32_t bs_get_le64(fmt_bytestream_t* bs) {
  return low_half([&](std::uint32_t n) { return bs_get(bs, n, false); }, false);
}
std::uint32_t bs_get_be64(fmt_bytestream_t* bs) {
  return low_half([&](std::uint32_t n) { return bs_get(bs, n, true); }, true);
}

// Shared, changeable state: it starts big-endian, the TIFF writers below go through its put
// members, and tiff_read_header replaces its get members. Files of different byte order therefore
// cannot be read in turns without reading the header again.
fmt_tiff_ops_t fmt_tiff_ops{memput_be16, memput_be32, put_be16, put_be32, bs_get_be16, bs_get_be32};

int tiff_memput_entry(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t tag,
                      std::uint32_t type, std::uint32_t count, std::uint32_t value) {
  // A directory entry is 12 bytes: tag and type of two bytes each, then count and value of four
  // each. The results of the puts are not collected, so the caller provides the room beforehand.
  fmt_tiff_ops.mem_put16(cur, base, limit, tag);
  fmt_tiff_ops.mem_put16(cur, base, limit, type);
  fmt_tiff_ops.mem_put32(cur, base, limit, count);
  // BYTE and UNDEFINED values are four single bytes, sent from the top of value down whatever the
  // byte order: 0x30323330 becomes the text 0230.
  if (type == 1 || type == 7) {
    for (std::uint8_t b : be32(value)) memput_byte(cur, base, limit, b);
  } else if (type == 3) {
    // A SHORT occupies the first two bytes of the value field and zeros fill the rest, so 5 is
    // stored big-endian as 00 05 00 00.
    fmt_tiff_ops.mem_put16(cur, base, limit, value);
    fmt_tiff_ops.mem_put16(cur, base, limit, 0);
  } else {
    fmt_tiff_ops.mem_put32(cur, base, limit, value);
  }
  return 0;
}
int tiff_memput_entry_off(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit, std::uint32_t tag,
                          std::uint32_t count, std::uint32_t value) {
  fmt_tiff_ops.mem_put16(cur, base, limit, tag);
  // The type is always SHORT, but the last field is written as one 32-bit number. TIFF reads it as
  // an offset when the values do not fit in four bytes.
  fmt_tiff_ops.mem_put16(cur, base, limit, 3);
  fmt_tiff_ops.mem_put32(cur, base, limit, count);
  fmt_tiff_ops.mem_put32(cur, base, limit, value);
  return 0;
}
int tiff_memput_entry_2x16(std::uint8_t** cur, const std::uint8_t* base, const std::uint8_t* limit,
                           std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t first,
                           std::uint32_t second) {
  fmt_tiff_ops.mem_put16(cur, base, limit, tag);
  fmt_tiff_ops.mem_put16(cur, base, limit, type);
  fmt_tiff_ops.mem_put32(cur, base, limit, count);
  // Two 16-bit values share the four-byte value field, each in the table's byte order, first
  // before second.
  fmt_tiff_ops.mem_put16(cur, base, limit, first);
  fmt_tiff_ops.mem_put16(cur, base, limit, second);
  return 0;
}
int tiff_put_entry(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t tag, std::uint32_t type,
                   std::uint32_t count, std::uint32_t value) {
  fmt_tiff_ops.put16(ops, h, tag);
  fmt_tiff_ops.put16(ops, h, type);
  fmt_tiff_ops.put32(ops, h, count);
  // The value field follows the same three layouts as in tiff_memput_entry; keep the two in step,
  // so that entries built in memory and on a stream agree.
  if (type == 1 || type == 7) {
    for (std::uint8_t b : be32(value)) put_byte(ops, h, b);
  } else if (type == 3) {
    fmt_tiff_ops.put16(ops, h, value);
    fmt_tiff_ops.put16(ops, h, 0);
  } else {
    fmt_tiff_ops.put32(ops, h, value);
  }
  return 0;
}
int tiff_put_entry_off(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t tag, std::uint32_t count,
                       std::uint32_t value) {
  fmt_tiff_ops.put16(ops, h, tag);
  fmt_tiff_ops.put16(ops, h, 3);
  fmt_tiff_ops.put32(ops, h, count);
  fmt_tiff_ops.put32(ops, h, value);
  return 0;
}
int tiff_put_entry_2x16(const mw_stream_ops* ops, STREAM_CONTEXT* h, std::uint32_t tag, std::uint32_t type,
                        std::uint32_t count, std::uint32_t first, std::uint32_t second) {
  fmt_tiff_ops.put16(ops, h, tag);
  fmt_tiff_ops.put16(ops, h, type);
  fmt_tiff_ops.put32(ops, h, count);
  fmt_tiff_ops.put16(ops, h, first);
  fmt_tiff_ops.put16(ops, h, second);
  return 0;
}

// Picks the byte order for later reads and answers 0 for big-endian, 1 for little-endian and -1
// for a bad header. The mark MM has two equal bytes, so it can be read before the order is known.
int tiff_read_header(fmt_bytestream_t* bs) {
  int answer;
  if (bs_get_be16(bs) == 0x4d4d) {
    fmt_tiff_ops.get16 = bs_get_be16;
    fmt_tiff_ops.get32 = bs_get_be32;
    answer = 0;
  } else {
    // Whatever is not MM is taken as little-endian; only the test for 42 below, made with the
    // reader just chosen, rejects other data. The chosen readers stay in the table even then.
    fmt_tiff_ops.get16 = bs_get_le16;
    fmt_tiff_ops.get32 = bs_get_le32;
    answer = 1;
  }
  return fmt_tiff_ops.get16(bs) == 42 ? answer : -1;
}

int tiff_get_entry(fmt_bytestream_t* bs, std::uint32_t* tag, std::uint32_t* type, std::uint32_t* count,
                   std::uint32_t* value) {
  *tag = fmt_tiff_ops.get16(bs);
  *type = fmt_tiff_ops.get16(bs);
  *count = fmt_tiff_ops.get32(bs);
  // Four single bytes are packed first byte highest, the reverse of what the entry writers do for
  // this type, and independent of the file's byte order.
  if (*type == 1) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | bs_get_byte(bs);
    *value = v;
  } else if (*type == 3 && *count == 1) {
    *value = fmt_tiff_ops.get16(bs);
    // The two unused bytes of the value field are read and dropped so that the cursor stands at
    // the next 12-byte entry.
    fmt_tiff_ops.get16(bs);
  } else if (*type == 3) {
    // Two SHORT values are joined with the first in the upper half: 3 and 7 give 0x00030007 in
    // either byte order. The first is read in a statement of its own to fix the order.
    std::uint32_t hi = fmt_tiff_ops.get16(bs);
    *value = hi * 65536 + fmt_tiff_ops.get16(bs);
  } else {
    *value = fmt_tiff_ops.get32(bs);
  }
  return 0;
}

int fmt_exif_datetime(char* out) {
  sys_tm t{};
  sys_get_time(&t);
  // The remainder keeps each field to its digits, so the text is 19 characters and a terminator,
  // exactly the 20 bytes that out must provide. The month is counted from 0 in sys_tm, hence the
  // added 1.
  auto u = [](std::int32_t v, unsigned m) { return static_cast<unsigned>(v) % m; };
  std::snprintf(out, 20, "%.4u:%.2u:%.2u %.2u:%.2u:%.2u", u(t.year, 10000), u(t.mon + 1, 100), u(t.mday, 100),
                u(t.hour, 100), u(t.min, 100), u(t.sec, 100));
  return 0;
}
