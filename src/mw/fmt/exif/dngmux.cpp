// The DNG muxer: one raw capture as a little-endian DNG file, a 160x120
// JPEG preview in IFD0, an EXIF IFD with the version only and a sub-IFD of
// the sensor's 16-bit Bayer picture.
#include <algorithm>
#include <array>
#include <cstring>

#include "exif_priv.h"
#include "mw/deps.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "sys/printk.h"

using namespace exif;

namespace {

constexpr std::uint16_t BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEF = 7, SRATIONAL = 10;
// Both blocks are written at full length however little they hold, so the preview starts at file
// offset 1024 + 1024 = 2048. build() relies on that number for its strip offsets.
constexpr std::uint32_t kHead = 1024, kValues = 1024;
// Offsets follow from the entry counts: an IFD takes 2 + 12 * entries + 4 bytes. IFD0 starts at 8
// with 34 entries, so the EXIF IFD lies at 8 + 414 = 422; that one has 1 entry, 18 bytes, so the
// raw IFD lies at 440. Adding or dropping an entry means changing the count written and these
// constants.
constexpr std::uint32_t kExifIfd = 422, kRawIfd = 440;

// One open muxer. The two buffers live from dng_open() to dng_close(), and `w` is pointed at them
// afresh for each DNG.
struct Instance {
  std::uint16_t index, used;
  void* head_raw;
  void* val_raw;
  TiffWriter w;
};

struct Module {
  std::uint8_t inited = 0, max_inst = 2;
  ID mutex = 0;
  Instance* inst = nullptr;
};
Module g;
fmt_exif_raw_fn g_raw_source = nullptr;

// Leaves the address 0 when there is no raw picture, which process_dng() tests. A source set
// through fmt_exif_set_raw_source() replaces the IAV query entirely.
void raw_picture(std::uint32_t* addr, std::uint32_t* pitch) {
  *addr = 0, *pitch = 0;
  if (g_raw_source) return g_raw_source(addr, pitch);
  *addr = iav_get_raw_pic_addr();
  std::uint32_t a = 0, w = 0, h = 0;
  iav_get_raw_pic_info(&a, pitch, &w, &h);
}

Instance* instance_of(ctx_format_t* ctx) { return ctx ? static_cast<Instance*>(ctx->instance) : nullptr; }

void srational9(Bytes& b, const std::int32_t (&v)[9], std::int32_t den) {
  for (std::int32_t x : v) b.u32(static_cast<std::uint32_t>(x)).u32(static_cast<std::uint32_t>(den));
}

// A 3x3 unit matrix as rationals, row by row: i = 0, 4 and 8 are the diagonal and give
// 10000/10000, the rest 0/1.
void identity(Bytes& b) {
  for (int i = 0; i < 9; ++i) {
    bool diag = i % 4 == 0;
    b.u32(diag ? 10000 : 0).u32(diag ? 10000 : 1);
  }
}

// Fills the head with the TIFF header and three IFDs in file order, and the value area with what
// does not fit an entry's four bytes. `preview` is the padded preview size, since the raw strip's
// offset is derived from it.
void build(TiffWriter& w, const fmt_image_t* img, std::uint32_t preview) {
  const std::uint32_t W = img->width, H = img->height;
  w.le = true;
  // The value area follows the head directly in the file, so offsets into it count from 1024.
  w.val_off = kHead;
  Area& h = w.head;
  memput_buffer(&h.cur, h.base, h.limit, 2, "II");
  w.put16(h, 42);
  w.put32(h, 8);
  auto B = [] { return Bytes(true); };
  // A SHORT sits in the low half of the four-byte value field in little-endian order, with zeros
  // after it. Values above 65535 would be cut.
  auto short1 = [&](std::uint16_t tag, std::uint32_t v) { w.entry(tag, SHORT, 1, B().u16(v).u16(0)); };
  auto long1 = [&](std::uint16_t tag, std::uint32_t v) { w.entry(tag, LONG, 1, B().u32(v)); };
  const auto model = name_field(kModel), make = name_field(kMake);
  // IFD0: the preview.
  w.put16(h, 34);
  long1(0x00fe, 1);
  long1(0x0100, 160);
  long1(0x0101, 120);
  w.entry(0x0102, SHORT, 3, B().u16(8).u16(8).u16(8));
  short1(0x0103, 7);
  short1(0x0106, 6);
  w.entry(0x010f, ASCII, 24, make.data(), 24);
  w.entry(0x0110, ASCII, 24, model.data(), 24);
  long1(0x0111, 2048);
  short1(0x0112, 1);
  short1(0x0115, 3);
  short1(0x0116, 120);
  // The strip length is the padded size, so it takes in the zeros after the JPEG.
  long1(0x0117, preview);
  short1(0x011c, 1);
  {
    // The date is 19 characters; the twentieth byte stays zero and is the NUL that the ASCII count
    // of 20 includes.
    char date[20] = {};
    std::memcpy(date, img->date_str, 19);
    w.entry(0x0132, ASCII, 20, B().raw(date, 20));
  }
  long1(0x014a, kRawIfd);
  long1(0x8769, kExifIfd);
  w.entry(0xc612, BYTE, 4, B().u8(1).u8(1).u8(0).u8(0));
  w.entry(0xc613, BYTE, 4, B().u8(1).u8(0).u8(0).u8(0));
  w.entry(0xc614, ASCII, 24, model.data(), 24);
  {
    Bytes b = B();
    // Colour matrix for the first calibration illuminant, tag 0xc65a below (17, standard light A);
    // the next matrix belongs to 0xc65b (21, D65). Values are in ten-thousandths, so 3887 is
    // 0.3887.
    srational9(b, {3887, 3249, -1448, -5560, 12381, 3613, -1325, 1992, 8841}, 10000);
    w.entry(0xc621, SRATIONAL, 9, b);
  }
  {
    Bytes b = B();
    srational9(b, {4374, 3631, -1743, -7520, 15212, 2472, -2892, 3632, 8161}, 10000);
    w.entry(0xc622, SRATIONAL, 9, b);
  }
  {
    Bytes b = B();
    identity(b);
    w.entry(0xc623, SRATIONAL, 9, b);
    w.entry(0xc624, SRATIONAL, 9, b);
  }
  w.entry(0xc627, RATIONAL, 3, B().rat(1, 1).rat(1, 1).rat(1, 1));
  // The neutral white as shot, in camera red, green, blue: 0.641604, 1, 0.778116.
  w.entry(0xc628, RATIONAL, 3, B().rat(641604, 1000000).rat(1000000, 1000000).rat(778116, 1000000));
  w.entry(0xc62a, SRATIONAL, 1, B().rat(0, 1));
  w.entry(0xc62b, RATIONAL, 1, B().rat(100, 100));
  w.entry(0xc62c, RATIONAL, 1, B().rat(100, 100));
  w.entry(0xc62e, RATIONAL, 1, B().rat(100, 100));
  // Lens focal range 24 to 70 mm; 0/0 marks the two apertures as unknown.
  w.entry(0xc630, RATIONAL, 4, B().rat(24, 1).rat(70, 1).rat(0, 0).rat(0, 0));
  w.entry(0xc633, RATIONAL, 1, B().rat(1, 1));
  short1(0xc65a, 17);
  short1(0xc65b, 21);
  w.put32(h, 0);
  // EXIF IFD: the version.
  w.put16(h, 1);
  w.entry(0x9000, UNDEF, 4, B().raw("0220", 4));
  w.put32(h, 0);
  // Raw IFD, in ascending tag order as TIFF readers expect.
  w.put16(h, 25);
  long1(0x00fe, 0);
  long1(0x0100, W);
  long1(0x0101, H);
  short1(0x0102, 16);
  short1(0x0103, 1);
  short1(0x0106, 32803);
  // The raw strip comes straight after the padded preview: with 5024 preview bytes it starts at
  // 7072.
  long1(0x0111, 2048 + preview);
  short1(0x0115, 1);
  // The whole picture is one strip of H rows without row padding, which is why process_dng()
  // writes W * 2 bytes a row whatever the source pitch.
  long1(0x0116, H);
  long1(0x0117, W * H * 2);
  short1(0x011c, 1);
  w.entry(0x828d, SHORT, 2, B().u16(2).u16(2));
  // The 2x2 colour filter pattern with 0 red, 1 green, 2 blue: green, red on even rows and blue,
  // green on odd ones.
  w.entry(0x828e, BYTE, 4, B().u8(1).u8(0).u8(2).u8(1));
  w.entry(0xc616, BYTE, 3, B().u8(0).u8(1).u8(2));
  short1(0xc617, 1);
  w.entry(0xc619, SHORT, 2, B().u16(1).u16(1));
  w.entry(0xc61a, RATIONAL, 1, B().rat(0, 256));
  short1(0xc61d, 3500);
  w.entry(0xc61e, RATIONAL, 2, B().rat(1, 1).rat(1, 1));
  w.entry(0xc61f, SHORT, 2, B().u16(0).u16(0));
  w.entry(0xc620, SHORT, 2, B().u16(W).u16(H));
  long1(0xc62d, 0);
  w.entry(0xc632, RATIONAL, 1, B().rat(75, 100));
  w.entry(0xc65c, RATIONAL, 1, B().rat(1, 1));
  // Active area as top, left, bottom, right, hence H before W.
  w.entry(0xc68d, LONG, 4, B().u32(0).u32(0).u32(H).u32(W));
  w.put32(h, 0);
}

// Records the failure in img->err; the process functions still return 0 after it, so the caller
// has to look at err too.
void write_fail(fmt_image_t* img, const char* msg) {
  printk("%s", msg);
  img->err = 1;
}

// Returns 0 when the frames were consumed, 1 at end of stream, and -1 when no frame is ready or a
// needed picture is missing. The writes must keep the order head, values, preview, raw rows,
// because build() has fixed their offsets.
int process_dng(Instance* in, fmt_image_t* img) {
  std::uint32_t raw = 0, pitch = 0;
  raw_picture(&raw, &pitch);
  Frame a, b;
  bool have_a = peek(img->obj_id, 1, &a), have_b = peek(img->obj_id, 2, &b);
  if (!have_a || a.size == 0) return -1;
  if (a.size == IAV_SIZE_EOS) return 1;
  // The thumbnail may be queued before or after the main picture, so both frames are looked at
  // before either is removed.
  const Frame* preview = a.type == kTypeThumb ? &a : have_b && b.type == kTypeThumb && b.size != 0 ? &b : nullptr;
  const Frame* main = preview == &a ? (have_b ? &b : nullptr) : &a;
  // Without a raw picture or a preview there is no DNG to write.
  if (raw == 0 || preview == nullptr || preview->size == IAV_SIZE_EOS) {
    printk("fmt_dngmux_process(): no %s for the DNG file", raw == 0 ? "raw picture" : "preview");
    img->err = 1;
    return -1;
  }
  const std::uint32_t W = img->width, H = img->height;
  const std::uint32_t row = W * 2;
  // A pitch of 0 or one shorter than a row would make successive rows overlap; the rows are then
  // taken as packed.
  if (pitch < row) pitch = row;
  if (main == &a) img->size_est = a.size + a.size / 4 + preview->size + 1024;
  // Rounds up to a multiple of 32: 5000 becomes 5031 & ~31 = 5024, so 24 zero bytes follow the
  // JPEG.
  const std::uint32_t P = (preview->size + 31) & ~31u;
  // The instance's buffers still hold the previous picture's data, and the unused tail of each is
  // written to the file too.
  std::memset(in->head_raw, 0, kHead);
  std::memset(in->val_raw, 0, kValues);
  in->w.head.set(static_cast<std::uint8_t*>(in->head_raw), kHead);
  in->w.val.set(static_cast<std::uint8_t*>(in->val_raw), kValues);
  build(in->w, img, P);
  const mw_stream_ops* ops = img->p_source.ops;
  STREAM_CONTEXT* h = img->p_source.handle;
  if (ops->write(h, kHead, in->head_raw) != static_cast<int>(kHead) ||
      ops->write(h, kValues, in->val_raw) != static_cast<int>(kValues))
    write_fail(img, "fmt_dngmux_process(): p_sink->write() fail.");
  // The preview, padded with zeros to its 32-byte size.
  if (fmt_write_stream(ops, h, preview->size, preview->start, img->bits_base, img->bits_limit) != 0 ||
      put_padding(ops, h, P - preview->size) != static_cast<int>(P - preview->size))
    write_fail(img, "fmt_dngmux_process(): fmt_write_stream() fail.");
  // The raw rows, each read at the raw picture's pitch.
  for (std::uint32_t y = 0; y < H; ++y) {
    const void* src = dram_span(raw + y * pitch, row);
    if (ops->write(h, row, src) != static_cast<int>(row)) {
      write_fail(img, "fmt_dngmux_process(): fmt_write_stream() fail.");
      break;
    }
  }
  // Two frames leave the queue, the main picture and its thumbnail, so the next call starts at a
  // new capture.
  iavobj_remove_next_frame(static_cast<int>(img->obj_id));
  iavobj_remove_next_frame(static_cast<int>(img->obj_id));
  return 0;
}

// For the main and thumbnail modes: passes the next frame's bytes through unchanged, without TIFF
// structure, and removes that one frame.
int process_copy(fmt_image_t* img) {
  Frame a;
  if (!peek(img->obj_id, 1, &a) || a.size == 0) return -1;
  if (a.size == IAV_SIZE_EOS) return 1;
  if (fmt_write_stream(img->p_source.ops, img->p_source.handle, a.size, a.start, img->bits_base, img->bits_limit) != 0)
    write_fail(img, "fmt_dngmux_process(): fmt_write_stream() fail.");
  iavobj_remove_next_frame(static_cast<int>(img->obj_id));
  return 0;
}

int dng_init(void) {
  void* block = nullptr;
  if (start_module(g.inited, g.max_inst * sizeof(Instance), &g.mutex, &block,
                   {"VLTA Dngmux was inited before", "VLTA Dngmux can't create mutex", "FMT_DNG: allocate context fail"}) < 0)
    return -1;
  g.inst = static_cast<Instance*>(block);
  // Set last, since the other entry points take it as the sign that the mutex and instance array
  // exist.
  g.inited = 1;
  return 0;
}

// Fills both the set and get slots of the table; neither has a parameter to offer, so the result
// is -1 in every case.
int dng_setget(ctx_format_t* ctx, std::uint32_t, VP_INT) {
  if (ctx != nullptr && g.inited) MwMutexLock lock(g.mutex);
  return -1;
}

int dng_open(ctx_format_t* ctx) {
  if (ctx == nullptr || ctx->record == nullptr || !g.inited) return -1;
  MwMutexLock lock(g.mutex);
  Instance* in = nullptr;
  for (std::uint16_t i = 0; i < g.max_inst; ++i)
    if (!g.inst[i].used) {
      in = &g.inst[i];
      *in = Instance{};
      in->index = i;
      break;
    }
  if (in == nullptr) {
    printk("VLTA dngmux has too many instances");
    return -1;
  }
  if (mw_mpl_get(MW_MPL_HEAP, &in->head_raw, MW_MPL_NO_RAW, kHead) < 0 || in->head_raw == nullptr) {
    printk("fmt_dngmux_open allocate mem fail");
    return -1;
  }
  if (mw_mpl_get(MW_MPL_HEAP, &in->val_raw, MW_MPL_NO_RAW, kValues) < 0 || in->val_raw == nullptr) {
    // The slot is not yet marked used, so giving back the head buffer is enough to leave it free
    // for a later open.
    mw_mpl_rel(MW_MPL_HEAP, in->head_raw);
    printk("fmt_dngmux_open allocate mem fail");
    return -1;
  }
  std::memset(in->head_raw, 0, kHead);
  std::memset(in->val_raw, 0, kValues);
  in->used = 1;
  ctx->instance = in;
  // These writers are global, not part of the instance, so each open selects little-endian order
  // again.
  fmt_tiff_ops.mem_put16 = memput_le16;
  fmt_tiff_ops.mem_put32 = memput_le32;
  fmt_exif_datetime(static_cast<fmt_image_t*>(ctx->record)->date_str);
  return 0;
}

int dng_close(ctx_format_t* ctx) {
  Instance* in = instance_of(ctx);
  if (in == nullptr || !g.inited) return -1;
  MwMutexLock lock(g.mutex);
  // A failed release is printed but does not stop the close: the slot is cleared and becomes free
  // either way.
  int r = mw_mpl_rel(MW_MPL_HEAP, in->head_raw);
  if (r != 0) printk("fmt_dngmux_close() release head mem fail %x", r);
  r = mw_mpl_rel(MW_MPL_HEAP, in->val_raw);
  if (r != 0) printk("fmt_dngmux_close() release info mem fail %x", r);
  *in = Instance{};
  ctx->instance = nullptr;
  return 0;
}

int dng_process(ctx_format_t* ctx, std::uint32_t mode, VP_INT, VP_INT) {
  Instance* in = nullptr;
  {
    if (!g.inited) return -1;
    // The lock covers the lookup, not the writing that follows, so the caller must not close this
    // context while a process call runs.
    MwMutexLock lock(g.mutex);
    in = instance_of(ctx);
  }
  if (in == nullptr) return -1;
  auto* img = static_cast<fmt_image_t*>(ctx->record);
  switch (mode) {
    case EXIF_MODE_MAIN:
    case EXIF_MODE_THUMB: return process_copy(img);
    case EXIF_MODE_FULL: return process_dng(in, img);
    default: return -1;
  }
}

int dng_func(std::uint32_t sub, VP_INT arg) {
  static constexpr const char16_t* kExt[] = {u"DNG", nullptr};
  return format_func(sub, arg, kExt, FMT_KIND_MUXER, 1024, "DNGMUX fmt_dngmux_func() no such command 0x%x");
}

}  // namespace

const mw_format_ops fmt_dngmux = {dng_init, dng_setget, dng_setget, dng_open, dng_close, dng_process, dng_func};

// A null `fn` goes back to the IAV query.
void fmt_exif_set_raw_source(fmt_exif_raw_fn fn) { g_raw_source = fn; }

// Puts the module state back to its initial values without releasing anything; the raw source
// stays set, as it lives outside `g`.
void fmt_dngmux_reset(void) { g = Module{}; }
