// What the EXIF and DNG formats share: frame descriptors of the DSP's JPEG
// rings, the camera's name fields and a writer of TIFF directories into a
// head buffer and a value buffer.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "dsp/iavobj.h"
#include "mw/fmt.h"
#include "mw/fmt_io.h"
#include "mw/util.h"
#include "soc/dram.h"
#include "sys/printk.h"
#include "soc/dram.h"

namespace exif {

constexpr std::uint32_t kConsumed = 0xc0000001u;
constexpr std::uint32_t kTypeMain = 5;
constexpr std::uint32_t kTypeThumb = 6;

// One waiting frame of an IAV object.
struct Frame {
  std::uint32_t slot = 0;  // descriptor address
  std::uint32_t pts = 0;
  std::uint32_t start = 0;
  std::uint32_t size = 0;  // 0 not ready, IAV_SIZE_EOS end of stream
  std::uint32_t type = 0;
  bits_info_t desc{};
};

// The n-th unread frame (n >= 1); false when the object has none there.
inline bool peek(std::uint32_t obj, int n, Frame* f) {
  std::uint32_t slot = iavobj_peek_next_frame(static_cast<int>(obj), n);
  if (slot == 0xffffffffu) return false;
  const auto* d = static_cast<const std::uint8_t*>(dram_span(slot, 16));
  auto w = [d](int i) {
    return static_cast<std::uint32_t>(d[4 * i]) | static_cast<std::uint32_t>(d[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(d[4 * i + 2]) << 16 | static_cast<std::uint32_t>(d[4 * i + 3]) << 24;
  };
  f->slot = slot;
  f->desc = {w(0), w(1), w(2), w(3)};
  f->pts = w(1);
  f->start = w(2);
  f->size = w(3) >> 8;
  f->type = w(3) & 7u;
  return true;
}

// Marks a frame taken while it stays in the ring (still pictures of a
// recording).
inline void mark_used(const Frame& f) {
  auto* d = static_cast<std::uint8_t*>(dram_span(f.slot + 4, 4));
  for (int b = 0; b < 4; ++b) d[b] = static_cast<std::uint8_t>(kConsumed >> (8 * b));
}

// A byte of the ring at offset off from ptr.
inline std::uint8_t ring_byte(std::uint32_t ptr, std::uint32_t off, std::uint32_t base, std::uint32_t limit) {
  std::uint32_t a = fmt_ring_ptr_add(off, ptr, base, limit);
  return *static_cast<const std::uint8_t*>(dram_span(a, 1));
}

// Make and Model: the name padded with spaces to 23 characters and a zero.
inline std::array<std::uint8_t, 24> name_field(const char* name) {
  std::array<std::uint8_t, 24> f{};
  f.fill(' ');
  f[23] = 0;
  std::memcpy(f.data(), name, std::strlen(name));
  return f;
}
constexpr const char* kMake = "Veltora";
constexpr const char* kModel = "Veltora RZ-4";

// Bytes of one value in the file's byte order.
struct Bytes {
  std::array<std::uint8_t, 96> b{};
  std::uint32_t n = 0;
  bool le = false;
  explicit Bytes(bool little = false) : le(little) {}
  Bytes& u8(std::uint32_t v) {
    if (n < b.size()) b[n++] = static_cast<std::uint8_t>(v);
    return *this;
  }
  Bytes& u16(std::uint32_t v) {
    return le ? u8(v).u8(v >> 8) : u8(v >> 8).u8(v);
  }
  Bytes& u32(std::uint32_t v) {
    return le ? u16(v).u16(v >> 16) : u16(v >> 16).u16(v);
  }
  Bytes& rat(std::uint32_t num, std::uint32_t den) { return u32(num).u32(den); }
  Bytes& raw(const void* p, std::uint32_t len) {
    for (std::uint32_t i = 0; i < len; ++i) u8(static_cast<const std::uint8_t*>(p)[i]);
    return *this;
  }
};

// A memory area written through the library's cursor routines.
struct Area {
  std::uint8_t* base = nullptr;
  std::uint8_t* limit = nullptr;
  std::uint8_t* cur = nullptr;
  void set(std::uint8_t* p, std::uint32_t size) {
    base = cur = p;
    limit = p + size;
  }
  std::uint32_t used() const { return static_cast<std::uint32_t>(cur - base); }
};

// Directories go to the head area, values over four bytes to the value
// area, whose first byte has the TIFF offset val_off.
struct TiffWriter {
  Area head, val;
  std::uint32_t val_off = 0;
  bool le = false;  // the file's byte order: a writer of its own, whatever other formats set

  void put16(Area& a, std::uint32_t v) { (le ? memput_le16 : memput_be16)(&a.cur, a.base, a.limit, v); }
  void put32(Area& a, std::uint32_t v) { (le ? memput_le32 : memput_be32)(&a.cur, a.base, a.limit, v); }
  std::uint32_t val_pos() const { return val_off + val.used(); }

  // An entry whose value, size bytes in file order, lies inline (up to four
  // bytes, zero-padded) or in the value area.
  void entry(std::uint32_t tag, std::uint32_t type, std::uint32_t count, const std::uint8_t* value,
             std::uint32_t size) {
    put16(head, tag);
    put16(head, type);
    put32(head, count);
    if (size <= 4) {
      std::uint8_t in[4] = {};
      if (value != nullptr) std::memcpy(in, value, size);
      memput_buffer(&head.cur, head.base, head.limit, 4, in);
      return;
    }
    put32(head, val_pos());
    if (value != nullptr) memput_buffer(&val.cur, val.base, val.limit, size, value);
    else memput_padding(&val.cur, val.base, val.limit, size);
    // TIFF values start on even offsets: an odd one takes a zero after it.
    if (size & 1) memput_padding(&val.cur, val.base, val.limit, 1);
  }
  void entry(std::uint32_t tag, std::uint32_t type, std::uint32_t count, const Bytes& v) {
    entry(tag, type, count, v.b.data(), v.n);
  }
};

// Bytes per item of a TIFF type; 0 for an unknown type.
inline std::uint32_t type_size(std::uint32_t type) {
  switch (type) {
    case 1: case 2: case 7: return 1;
    case 3: return 2;
    case 4: case 9: return 4;
    case 5: case 10: return 8;
    default: return 0;
  }
}

// A module's start: its mutex and its zeroed instance block of `bytes`
// from pool 1. The messages name the step that failed; -1 after one.
struct StartMessages {
  const char* again;
  const char* mutex;
  const char* alloc;
};
inline int start_module(bool inited, std::size_t bytes, ID* mutex, void** block, const StartMessages& msg) {
  if (inited) {
    printk("%s", msg.again);
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m < 0) {
    printk("%s", msg.mutex);
    return -1;
  }
  if (mw_mpl_get(MW_MPL_HEAP, block, MW_MPL_NO_RAW, static_cast<std::uint32_t>(bytes)) < 0 || *block == nullptr) {
    del_mtx(m);
    printk("%s", msg.alloc);
    return -1;
  }
  std::memset(*block, 0, bytes);
  *mutex = m;
  return 0;
}

// The func answers of an EXIF format: its extensions, its kind, its
// minimum space (negative: none), the message of anything else.
inline int format_func(std::uint32_t sub, VP_INT arg, const char16_t* const* exts, int kind, int min_space,
                       const char* unknown) {
  if (sub == MW_FMT_PROBE_EXTENSION) return fmt_probe_ext(reinterpret_cast<const char16_t*>(arg), exts);
  if (sub == MW_FMT_GET_KIND) return kind;
  if (sub == MW_FMT_GET_MIN_SPACE && min_space >= 0) return min_space;
  printk(unknown, sub);
  return -1;
}

}  // namespace exif

// Each module back to power-on state.
void fmt_exifmux_reset(void);
void fmt_exifdemux_reset(void);
void fmt_exifedit_reset(void);
void fmt_dngmux_reset(void);
