// The EXIF editor: rewrites IFD0's Orientation value and the EXIF IFD's
// maker-note bytes of a JPEG/EXIF file in place, at the positions the
// demuxer's parse recorded; no byte of the file moves.
#include <algorithm>
#include <array>
#include <cstring>

#include "exif_priv.h"
#include "mw/editor.h"
#include "mw/impl_tables.h"
#include "mw/util.h"
#include "sys/printk.h"

using namespace exif;

namespace {

constexpr std::uint32_t kMakerLen = 256;
constexpr std::uint32_t kFnMakerNote = 23;
constexpr std::uint32_t kFnOrientation = 24;

struct Module {
  std::array<std::uint8_t, kMakerLen> maker{};
  const mw_stream_ops* ops = nullptr;
};
Module g;

// The maker string, then spaces, the last byte zero unless the string
// fills the field.
void add_maker_data(const char* s) {
  g.maker.fill(' ');
  g.maker[kMakerLen - 1] = 0;
  std::size_t n = s ? std::strlen(s) : 0;
  if (n > kMakerLen) {
    printk("edtmgr_exif_add_maker_data(): Maker data string too long, cropping to %d", static_cast<int>(kMakerLen));
    n = kMakerLen;
  }
  if (n) std::memcpy(g.maker.data(), s, n);
}

const char16_t* file_of(const mw_editor_inst_t* in) { return in->list; }

// The cached record of the file, opened "r+" on the request's stream and
// parsed when it is not yet; null after a failed open (message printed).
fmt_image_t* open_record(const mw_editor_inst_t* in, STREAM_CONTEXT* h, const char* fail_msg) {
  fmt_image_t* img = fmt_cache_image(file_of(in));
  if (img == nullptr || g.ops == nullptr) return nullptr;
  img->p_source = {g.ops, h};
  if (g.ops->open(h, file_of(in), u"r+") < 0) {
    char name[64];
    char16_t wide[64] = {};
    mw_wcsncpy(wide, file_of(in), 63);
    mw_wcs_to_str(wide, name);
    name[63] = 0;
    printk(fail_msg, name);
    return nullptr;
  }
  if (!img->parsed) fmt_exifdemux_parse(img, g.ops, h);
  return img;
}

int update_maker_note(mw_editor_inst_t* in, const char* value) {
  add_maker_data(value);
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  if (h == nullptr) return -1;
  int r = -1;
  if (fmt_image_t* img = open_record(in, h, "fmt_exif_update_mknote(): File %s open fail")) {
    r = 0;
    std::uint32_t len = img->mknote_len;
    if (len != 0 && img->valid && img->mknote_pos < img->fsize) {
      // A maker note longer than the field gets the field and zeros.
      len = std::min(len, img->fsize - img->mknote_pos);
      if (g.ops->seek(h, img->mknote_pos, 0) < 0) r = -1;
      std::uint32_t done = std::min(len, kMakerLen);
      if (r == 0 && g.ops->write(h, done, g.maker.data()) != static_cast<int>(done)) r = -1;
      if (r == 0 && len > done && put_padding(g.ops, h, len - done) != static_cast<int>(len - done)) r = -1;
    }
    g.ops->close(h);
    in->word2 = 0;
  }
  mw_stream_ctx_release(h);
  return r;
}

int set_orientation(mw_editor_inst_t* in, std::uint32_t value) {
  STREAM_CONTEXT* h = mw_stream_ctx_get();
  if (h == nullptr) return -1;
  int r = -1;
  if (fmt_image_t* img = open_record(in, h, "edtmgr_exif_set_orientation(): File %s open fail")) {
    // The value's two bytes must lie inside the file.
    if (img->orientation_pos == 0 || img->fsize < 2 || img->orientation_pos > img->fsize - 2) {
      printk("edtmgr_exif_set_orientation(): the orientation_offset is incorrect.");
    } else if (g.ops->seek(h, img->orientation_pos, 0) < 0) {
      char name[64];
      char16_t wide[64] = {};
      mw_wcsncpy(wide, file_of(in), 63);
      mw_wcs_to_str(wide, name);
      name[63] = 0;
      printk("edtmgr_exif_set_orientation(): File %s seek fail", name);
    } else {
      int w = img->byte_order == 1 ? put_le16(g.ops, h, value) : put_be16(g.ops, h, value);
      if (w == 2) {
        img->orientation = value;
        r = 0;
      }
    }
    g.ops->close(h);
  }
  mw_stream_ctx_release(h);
  return r;
}

int edit_zero(void) { return 0; }
int edit_ctx(ctx_format_t*) { return 0; }
int edit_setget(ctx_format_t*, std::uint32_t, VP_INT) { return 0; }

int exifedit_process(ctx_format_t*, std::uint32_t fn, VP_INT request, VP_INT value) {
  auto* in = reinterpret_cast<mw_editor_inst_t*>(request);
  if (fn != kFnMakerNote && fn != kFnOrientation) {
    printk("fmt_exifedit_process: unknown function");
    return 0;
  }
  if (in == nullptr) return -1;
  mw_stream_cmd(MW_STREAM_GET_OPS, in->word1, reinterpret_cast<VP_INT>(&g.ops));
  int r = fn == kFnMakerNote ? update_maker_note(in, reinterpret_cast<const char*>(value))
                             : set_orientation(in, static_cast<std::uint32_t>(value));
  mw_stream_cmd(MW_STREAM_PUT_OPS, reinterpret_cast<VP_INT>(&g.ops), 0);
  return r;
}

int exifedit_func(std::uint32_t sub, VP_INT arg) {
  static constexpr const char16_t* kExt[] = {u"THM", u"JPG", u"JPEG", nullptr};
  return format_func(sub, arg, kExt, FMT_KIND_EDITOR, -1, "fmt_exifedit_func() no such command 0x%x");
}

}  // namespace

const mw_format_ops fmt_exifedit = {edit_zero, edit_setget, edit_setget, edit_ctx,
                                    edit_ctx,  exifedit_process, exifedit_func};

void fmt_exifedit_reset(void) { g = Module{}; }
