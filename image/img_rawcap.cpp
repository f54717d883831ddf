// Raw and YUV captures of the pipeline into files on the card, and the
// image DSP's debug dump that goes with them.
#include <cstring>
#include <string>

#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "image/img_aaa.h"
#include "image/img_capture.h"
#include "image/img_dsp.h"
#include "image/imgr.h"
#include "kernel/itron.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "mw/dmf.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace {

constexpr int kNameCap = 64;
constexpr UW kDumpPollMs = 10;
constexpr UW kDumpWaitMs = 500;

// The calling task's path mode, UTF-16 for the capture's life.
class Utf16Paths {
 public:
  Utf16Paths() : saved_(ff_get_task_mode()) { ff_set_own_task_mode(1); }
  ~Utf16Paths() { ff_set_own_task_mode(saved_); }
  Utf16Paths(const Utf16Paths&) = delete;
  Utf16Paths& operator=(const Utf16Paths&) = delete;

 private:
  int saved_;
};

// The recorder's encoder configuration as kept before the capture set its
// own; only a kept one is put back.
class KeptEncoderConfig {
 public:
  KeptEncoderConfig() : kept_(img_enc_config_kept()) { img_get_enc_config(saved_.bytes); }
  ~KeptEncoderConfig() {
    if (kept_) AMP_rec_set_encoder_config(&saved_);
  }
  KeptEncoderConfig(const KeptEncoderConfig&) = delete;
  KeptEncoderConfig& operator=(const KeptEncoderConfig&) = delete;

 private:
  bool kept_;
  amp_encoder_config_t saved_{};
};

void put16(UB* p, UW v) {
  p[0] = static_cast<UB>(v);
  p[1] = static_cast<UB>(v >> 8);
}

// The files of one capture: one created name, its extension replaced per
// file. Files written are removed again when the capture fails.
class CaptureFiles {
 public:
  bool create() {
    if (dmf_create_file(0, u"bin", name_, kNameCap, 0) != 0) {
      printk("raw capture: no file name");
      return false;
    }
    // Each file needs its own name: one the extensions cannot be put on
    // would take every file of the capture in turn.
    char16_t probe[kNameCap];
    std::memcpy(probe, name_, sizeof probe);
    if (!img_capture_rename(probe, kNameCap, u"bin")) {
      printk("raw capture: file name without room for its extensions");
      return false;
    }
    return true;
  }
  // Rows of `row_bytes` at `pitch` apart from DRAM address `addr`.
  bool write(const char16_t* ext, UW addr, UW row_bytes, UW pitch, UW rows) {
    if (!img_capture_rename(name_, kNameCap, ext)) return false;
    if (addr == 0 || row_bytes == 0 || rows == 0 || pitch < row_bytes) return false;
    const std::uint64_t span = std::uint64_t(pitch) * (rows - 1) + row_bytes;
    const auto* src = span <= 0xffffffffu ? static_cast<const UB*>(dram_span(addr, static_cast<UW>(span))) : nullptr;
    if (src == nullptr) return false;
    ff_file_t* f = open();
    if (f == nullptr) return false;
    bool ok = true;
    if (pitch == row_bytes) {
      ok = ff_fwrite(src, 1, row_bytes * rows, f) == row_bytes * rows;
    } else {
      for (UW r = 0; r < rows && ok; ++r) ok = ff_fwrite(src + std::size_t(r) * pitch, 1, row_bytes, f) == row_bytes;
    }
    return close(f, ok);
  }
  bool write(const char16_t* ext, const UB* data, UW size) {
    if (!img_capture_rename(name_, kNameCap, ext)) return false;
    ff_file_t* f = open();
    if (f == nullptr) return false;
    return close(f, ff_fwrite(data, 1, size, f) == size);
  }
  void remove_all() {
    for (int i = 0; i < count_; ++i)
      if (img_capture_rename(name_, kNameCap, written_[i])) ff_remove(name_);
    count_ = 0;
  }

 private:
  ff_file_t* open() {
    ff_file_t* f = ff_fopen(name_, u"w");
    if (f == nullptr) {
      printk("raw capture: cannot open a file");
      return nullptr;
    }
    note();
    return f;
  }
  bool close(ff_file_t* f, bool ok) {
    if (ff_fclose(f) != 0) ok = false;
    if (!ok) printk("raw capture: short write");
    return ok;
  }
  void note() {
    const char16_t* ext = name_;
    while (*ext != 0 && *ext != u'.') ++ext;
    for (int i = 0; i < count_; ++i)
      if (std::char_traits<char16_t>::compare(written_[i], ext + 1, 4) == 0) return;
    if (count_ < kMaxFiles) std::char_traits<char16_t>::copy(written_[count_++], ext + 1, 4);
  }

  static constexpr int kMaxFiles = 5;
  char16_t name_[kNameCap] = {};
  char16_t written_[kMaxFiles][4] = {};
  int count_ = 0;
};

// The capture's picture size: the pipeline mode's window, or the still
// window for the sensor-mode capture.
bool capture_size(img_capture_kind kind, UW* w, UW* h) {
  img_vig_window_t rec{};
  if (img_get_vig_window(&rec) != 0) return false;
  if (kind == img_capture_kind::sensor) *w = rec.still_window_width, *h = rec.still_window_height;
  else *w = rec.window_width, *h = rec.window_height;
  return *w != 0 && *h != 0;
}

int set_capture_config(UW w, UW h) {
  UB kept[AMP_ENCODER_CONFIG_SIZE] = {};
  img_get_enc_config(kept);
  amp_encoder_config_t c{};
  c.bytes[AMP_ENC_KIND] = 2;
  put16(c.bytes + AMP_ENC_WIDTH, w);
  put16(c.bytes + AMP_ENC_HEIGHT, h);
  std::memcpy(c.bytes + AMP_ENC_RATE, kept + AMP_ENC_RATE, 4);
  c.bytes[AMP_ENC_FRAME_RATE] = kept[AMP_ENC_FRAME_RATE];
  return AMP_rec_set_encoder_config(&c);
}

// The recorder's raw capture; the raw picture's address, size and row
// bytes, the YUV planes and their pitch from the DSP.
struct Pictures {
  UW raw = 0, raw_pitch = 0, raw_w = 0, raw_h = 0;
  UW y = 0, uv = 0, yuv_pitch = 0;
};
bool capture(UW request, Pictures* p) {
  alignas(8) std::uint32_t rec[4] = {request, 0, 0, 0};
  if (AMP_rec_raw_capture(reinterpret_cast<const VP_INT*>(rec)) != 0) {
    printk("raw capture: the recorder took no picture");
    return false;
  }
  iav_get_raw_pic_info(&p->raw, &p->raw_pitch, &p->raw_w, &p->raw_h);
  iav_get_encode_pic_info(&p->y, &p->uv, &p->yuv_pitch);
  return true;
}

}  // namespace

int img_dump_idsp(UB* out) {
  if (out == nullptr) return -1;
  void* buf = nullptr;
  void* raw = nullptr;
  if (iav_mpl_alloc(&buf, &raw, IMG_IDSP_DUMP_SIZE) != 0) return -1;
  auto* b = static_cast<UB*>(buf);
  // The dump writes every byte: a mark in the first word shows it done.
  std::memset(b, 0xa5, IMG_IDSP_DUMP_SIZE);
  int r = img_dsp_debug_dump(dram_addr(b));
  if (r == 0) {
    r = -1;
    for (UW waited = 0; waited <= kDumpWaitMs; waited += kDumpPollMs) {
      if (!(b[0] == 0xa5 && b[1] == 0xa5 && b[2] == 0xa5 && b[3] == 0xa5)) {
        r = 0;
        break;
      }
      dly_tsk(kDumpPollMs);
    }
    if (r != 0) printk("idsp dump: the DSP wrote nothing");
  }
  if (r == 0) std::memcpy(out, b, IMG_IDSP_DUMP_SIZE);
  iav_mpl_free(raw);
  return r;
}

int img_capture_to_files(img_capture_kind kind) {
  UW w = 0, h = 0;
  if (!capture_size(kind, &w, &h)) {
    printk("raw capture: no picture size for the mode");
    return -1;
  }
  const bool raw_only = kind == img_capture_kind::raw_video || kind == img_capture_kind::raw_still;
  if (raw_only) printk("Width x Height = %d x %d", static_cast<int>(w), static_cast<int>(h));
  const UW pitch = img_raw_pitch(w);
  const UW request = kind == img_capture_kind::raw_still   ? IMG_RAW_REQ_STILL
                     : kind == img_capture_kind::sensor ? IMG_RAW_REQ_DUMP
                                                        : IMG_RAW_REQ_VIDEO;
  const KeptEncoderConfig kept;
  const Utf16Paths paths;
  if (set_capture_config(w, h) != 0) return -1;
  CaptureFiles files;
  if (!files.create()) return -1;
  bool ok = true;
  static UB dump[IMG_IDSP_DUMP_SIZE];
  if (!raw_only) ok = img_dump_idsp(dump) == 0 && files.write(u"bin", dump, IMG_IDSP_DUMP_SIZE);
  if (ok && kind == img_capture_kind::video) {
    UB blk[8] = {};
    ok = img_get_black_level(blk) == 0 && files.write(u"blk", blk, sizeof blk);
  }
  Pictures p{};
  bool captured = false;
  if (ok) ok = captured = capture(request, &p);
  if (ok && kind == img_capture_kind::sensor) {
    ok = img_dump_idsp(dump) == 0 && files.write(u"bin", dump, IMG_IDSP_DUMP_SIZE);
    if (ok) {
      UB blk[8] = {};
      ok = img_get_black_level(blk) == 0 && files.write(u"blk", blk, sizeof blk);
    }
  }
  // The rows read must lie inside the picture the DSP took.
  if (ok && (p.raw_w < w || p.raw_h < h || p.raw_pitch < 2 * (raw_only ? w : pitch))) {
    printk("raw capture: the DSP's raw picture %dx%d is smaller than %dx%d", static_cast<int>(p.raw_w),
           static_cast<int>(p.raw_h), static_cast<int>(w), static_cast<int>(h));
    ok = false;
  }
  if (ok) ok = files.write(u"raw", p.raw, 2 * (raw_only ? w : pitch), p.raw_pitch, h);
  if (ok && !raw_only) {
    ok = p.y != 0 && p.uv != 0 && p.yuv_pitch >= w && files.write(u"y", p.y, p.yuv_pitch, p.yuv_pitch, h) &&
         files.write(u"uv", p.uv, p.yuv_pitch, p.yuv_pitch, h);
    if (ok) {
      printk("@@@@@ Video raw capture done @@@@@");
      printk("@@@@@ RAW size: %d*%d, raw_pitch: %d", static_cast<int>(w), static_cast<int>(h), static_cast<int>(pitch));
      printk("@@@@@ YUV size: %d*%d, yuv_pitch: %d", static_cast<int>(w), static_cast<int>(h),
             static_cast<int>(p.yuv_pitch));
    }
  }
  if (captured) AMP_rec_cmd_201d();
  if (!ok) {
    files.remove_all();
    return -1;
  }
  return 0;
}
