// Raw and YUV captures of the pipeline into files on the card, and the
// image DSP's debug dump that goes with them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "dsp/iav.h"
#include "dsp/iavobj.h"
#include "image/img_aaa.h"
#include "image/img_capture.h"
#include "image/img_dsp.h"
#include "image/img_dzoom.h"
#include "flash_layout.h"
#include "image/img_path_mode.h"
#include "image/img_stat.h"
#include "image/img_tables.h"
#include "image/imgr.h"
#include "image/sensor.h"
#include "kernel/itron.h"
#include "mw/amp_img.h"
#include "mw/amp_rec.h"
#include "mw/dmf.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "storage/scardmgr.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

using namespace flash_le;

// Captures raw and YUV pictures to files, and runs the vignette and black-level calibrations on
// the same capture path. Each capture sets the encoder configuration where a given size is needed,
// asks the recorder for a picture, reads the picture addresses from the DSP, uses the DRAM
// contents and then sends AMP_rec_cmd_201d. Scope objects put back the encoder configuration, path
// mode, statistics enables and black-level calibration on every return. The image DSP dump goes
// through a separate buffer. Run number, last raw address, dump address and the static dump buffer
// are shared between calls.
constexpr int kNameCap = 64;

ff_file_t* open_w(const char16_t* path) {
  ff_file_t* f = ff_fopen(path, u"w");
  if (f == nullptr) printk("raw capture: cannot open a file");
  return f;
}
// The file is closed even when the write already failed, and a failing close turns a good write
// into a failure. The handle must not be used afterwards.
bool close_w(ff_file_t* f, bool ok) {
  if (ff_fclose(f) != 0) ok = false;
  if (!ok) printk("raw capture: short write");
  return ok;
}

bool write_bytes(const char16_t* path, const UB* data, UW size) {
  ff_file_t* f = open_w(path);
  if (f == nullptr) return false;
  return close_w(f, ff_fwrite(data, 1, size, f) == size);
}

// Rows of `row_bytes` at `pitch` apart from DRAM address `addr`.
bool write_rows(const char16_t* path, UW addr, UW row_bytes, UW pitch, UW rows) {
  if (addr == 0 || row_bytes == 0 || rows == 0 || pitch < row_bytes) return false;
  // The last row counts only its own bytes, not its padding: pitch 4096, rows of 3840 bytes and
  // 1080 rows span 4096 * 1079 + 3840 = 4423424 bytes. The sum is made in 64 bits so that an
  // oversized request is refused rather than wrapped.
  const std::uint64_t span = std::uint64_t(pitch) * (rows - 1) + row_bytes;
  const auto* src = span <= 0xffffffffu ? static_cast<const UB*>(dram_span(addr, static_cast<UW>(span))) : nullptr;
  if (src == nullptr) return false;
  ff_file_t* f = open_w(path);
  if (f == nullptr) return false;
  bool ok = true;
  // Rows without padding go out in one write; otherwise each row is written alone and the padding
  // is left out of the file.
  if (pitch == row_bytes) {
    ok = ff_fwrite(src, 1, row_bytes * rows, f) == row_bytes * rows;
  } else {
    for (UW r = 0; r < rows && ok; ++r) ok = ff_fwrite(src + std::size_t(r) * pitch, 1, row_bytes, f) == row_bytes;
  }
  return close_w(f, ok);
}

// The files of one capture: one created name, its extension replaced per
// file. Files written are removed again when the capture fails.
class CaptureFiles {
 public:
  bool create() {
    // The media list knows none of the capture's extensions, so after a
    // restart it may name a capture already on the card: such a name is
    // passed over rather than written over.
    for (int tries = 0; tries < kNameTries; ++tries) {
      if (dmf_create_file(0, u"bin", name_, kNameCap, 0) != 0) {
        printk("raw capture: no file name");
        return false;
      }
      // Each file needs its own name: one the extensions cannot be put on
      // would take every file of the capture in turn.
      char16_t probe[kNameCap];
      // The tests work on a copy, so name_ stays as it was created until a file is written.
      std::memcpy(probe, name_, sizeof probe);
      if (!img_capture_rename(probe, kNameCap, u"bin")) {
        printk("raw capture: file name without room for its extensions");
        return false;
      }
      bool taken = false;
      for (const char16_t* ext : kExts) {
        ff_stat_t st{};
        // A successful stat means the file exists. One existing file under any of the extensions
        // rejects the whole name, since the capture's files share it.
        taken = taken || (img_capture_rename(probe, kNameCap, ext) && ff_stat(probe, &st) == 0);
      }
      if (!taken) return true;
    }
    printk("raw capture: every file name is taken");
    return false;
  }
  // Rows of `row_bytes` at `pitch` apart from DRAM address `addr`.
  bool write(const char16_t* ext, UW addr, UW row_bytes, UW pitch, UW rows) {
    if (!img_capture_rename(name_, kNameCap, ext)) return false;
    // Noted before the write, so that a file left short by a failure is also removed by
    // remove_all.
    note();
    return write_rows(name_, addr, row_bytes, pitch, rows);
  }
  bool write(const char16_t* ext, const UB* data, UW size) {
    if (!img_capture_rename(name_, kNameCap, ext)) return false;
    note();
    return write_bytes(name_, data, size);
  }
  // Rebuilds each name from its noted extension. The count is then cleared, so a second call
  // removes nothing.
  void remove_all() {
    for (int i = 0; i < count_; ++i)
      if (img_capture_rename(name_, kNameCap, written_[i])) ff_remove(name_);
    count_ = 0;
  }

 private:
  void note() {
    const char16_t* ext = name_;
    while (*ext != 0 && *ext != u'.') ++ext;
    // An extension written twice is noted once. The sensor capture writes its "bin" file twice,
    // and both writes use one slot.
    for (int i = 0; i < count_; ++i)
      if (std::char_traits<char16_t>::compare(written_[i], ext + 1, 4) == 0) return;
    if (count_ < kMaxFiles) std::char_traits<char16_t>::copy(written_[count_++], ext + 1, 4);
  }

  static constexpr int kMaxFiles = 5;
  static constexpr int kNameTries = 100;
  static constexpr const char16_t* kExts[kMaxFiles] = {u"bin", u"blk", u"raw", u"y", u"uv"};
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
  // A window with a zero side counts as no size, so callers can rely on both values being nonzero
  // on success.
  return *w != 0 && *h != 0;
}

// The raw picture's address of the last video raw capture (0 before one).
UW g_video_raw_word = 0;

// The recorder's raw capture; the raw picture's address, size and row
// bytes, the YUV planes and their pitch from the DSP.
struct Pictures {
  UW raw = 0, raw_pitch = 0, raw_w = 0, raw_h = 0;
  UW y = 0, uv = 0, yuv_pitch = 0;
};
// The recorder is asked first and the DSP is queried only after it succeeds, so p stays untouched
// on failure. After success the caller sends AMP_rec_cmd_201d once it is done with the pictures.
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

UW img_get_video_raw_word(void) { return g_video_raw_word; }
void img_video_raw_word_reset(void) { g_video_raw_word = 0; }

// Reads the configuration before a capture changes it. The destructor writes it back only if
// img_enc_config_kept() was true at this point, so the object must be made before
// img_set_capture_config is called.
ImgKeptEncoderConfig::ImgKeptEncoderConfig() : kept_(img_enc_config_kept()) { img_get_enc_config(saved_.bytes); }
ImgKeptEncoderConfig::~ImgKeptEncoderConfig() {
  if (kept_) AMP_rec_set_encoder_config(&saved_);
}

// Builds a fresh record in which only the rate and the frame rate come from the configuration in
// force; the size is the caller's and the fields not set here are zero. Callers hold an
// ImgKeptEncoderConfig around it to undo the change.
int img_set_capture_config(UW w, UW h) {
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

namespace {
// The DSP image memory address word: the dump's address while a dump runs,
// all ones after.
UW g_idsp_addr = 0xffffffffu;
constexpr UW kDumpMs = 100;
}  // namespace

// Masks the address to its physical bits, hands it to the DSP and waits a fixed time for the dump.
// The caller's buffer must hold IMG_IDSP_DUMP_SIZE bytes. Success means the command was taken, not
// that data arrived; img_dump_idsp_into checks for that.
int img_dump_idsp(UW addr) {
  if (addr == 0) return -1;
  const UW word = addr & soc::kDramPhysMask;
  // The DSP writes the whole dump there: it must land inside its DRAM.
  if (word > soc::kDramSize - IMG_IDSP_DUMP_SIZE) {
    printk("idsp dump: address %x is outside DRAM", static_cast<unsigned>(word));
    return -1;
  }
  g_idsp_addr = word;
  printk("The idsp memory address is %x", static_cast<unsigned>(word));
  const int sent = img_dsp_debug0(word);
  // The wait comes before the address word is reset, as the DSP fills the memory during this time.
  // A refused command needs no wait.
  if (sent == 0) dly_tsk(kDumpMs);
  g_idsp_addr = 0xffffffffu;
  if (sent != 0) {
    printk("idsp dump: the DSP took no command");
    return -1;
  }
  // The word is all ones again by now, so this second command gives the DSP that value in place of
  // the dump address.
  img_dsp_debug0(g_idsp_addr);
  return 0;
}

UW img_idsp_addr_word(void) { return g_idsp_addr; }

// Dumps into a block from the IAV pool and copies it to out only on success, so out keeps its
// contents on failure. It must have room for IMG_IDSP_DUMP_SIZE bytes.
int img_dump_idsp_into(UB* out) {
  if (out == nullptr) return -1;
  void* buf = nullptr;
  void* raw = nullptr;
  if (iav_mpl_alloc(&buf, &raw, IMG_IDSP_DUMP_SIZE) != 0) return -1;
  auto* b = static_cast<UB*>(buf);
  // The dump writes every byte: a mark in the first word shows it done.
  std::memset(b, 0xa5, IMG_IDSP_DUMP_SIZE);
  int r = img_dump_idsp(dram_addr(b));
  if (r == 0 && b[0] == 0xa5 && b[1] == 0xa5 && b[2] == 0xa5 && b[3] == 0xa5) {
    printk("idsp dump: the DSP wrote nothing");
    r = -1;
  }
  if (r == 0) std::memcpy(out, b, IMG_IDSP_DUMP_SIZE);
  // The pool returns two pointers: buf is the one to use, raw the one to give back.
  iav_mpl_free(raw);
  return r;
}

// The raw-only kinds write a single raw file. The others add the DSP dump and the Y and UV planes,
// and video and sensor captures also store the black level. After the first failed step the
// remaining writes are skipped, the recorder is released if it took a picture, and the files
// already written are removed.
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
  const ImgKeptEncoderConfig kept;
  // Declared before the files are created and alive until return, so creating, writing and
  // removing all see UTF-16 paths.
  const ImgPathMode paths(1);  // UTF-16 for the capture's life
  if (img_set_capture_config(w, h) != 0) return -1;
  CaptureFiles files;
  if (!files.create()) return -1;
  bool ok = true;
  // Static, so the dump takes no stack; two captures running at once would share it.
  static UB dump[IMG_IDSP_DUMP_SIZE];
  if (!raw_only) ok = img_dump_idsp_into(dump) == 0 && files.write(u"bin", dump, IMG_IDSP_DUMP_SIZE);
  if (ok && kind == img_capture_kind::video) {
    UB blk[8] = {};
    ok = img_get_black_level(blk) == 0 && files.write(u"blk", blk, sizeof blk);
  }
  Pictures p{};
  bool captured = false;
  // captured is kept apart from ok because AMP_rec_cmd_201d is owed once a picture was taken, even
  // if a later step fails.
  if (ok) ok = captured = capture(request, &p);
  if (captured && kind == img_capture_kind::video) g_video_raw_word = p.raw;
  if (ok && kind == img_capture_kind::sensor) {
    // The dump is taken again after the capture and replaces the "bin" file written before it, so
    // the file left on the card shows the state after the picture.
    ok = img_dump_idsp_into(dump) == 0 && files.write(u"bin", dump, IMG_IDSP_DUMP_SIZE);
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
  // Raw-only files hold exactly w samples of two bytes a row; the other kinds keep the padding up
  // to the computed pitch. The check above makes sure that the DSP's rows are long enough for
  // either.
  if (ok) ok = files.write(u"raw", p.raw, 2 * (raw_only ? w : pitch), p.raw_pitch, h);
  if (ok && !raw_only) {
    // Both planes are written at full pitch, padding included, with h rows each. A file reader
    // therefore needs yuv_pitch, which is printed below.
    ok = p.y != 0 && p.uv != 0 && p.yuv_pitch >= w && files.write(u"y", p.y, p.yuv_pitch, p.yuv_pitch, h) &&
         files.write(u"uv", p.uv, p.yuv_pitch, p.yuv_pitch, h);
    if (ok) {
      printk("@@@@@ Video raw capture done @@@@@");
      printk("@@@@@ RAW size: %d*%d, raw_pitch: %d", static_cast<int>(w), static_cast<int>(h), static_cast<int>(pitch));
      printk("@@@@@ YUV size: %d*%d, yuv_pitch: %d", static_cast<int>(w), static_cast<int>(h),
             static_cast<int>(p.yuv_pitch));
    }
  }
  // Sent only after the files are written, since the writes read straight from the DSP's picture
  // memory.
  if (captured) AMP_rec_cmd_201d();
  if (!ok) {
    files.remove_all();
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ vignette calibration

void img_set_vig_enable(int on) { std::memset(img_ctx.vig_enable, on != 0 ? 1 : 0, sizeof img_ctx.vig_enable); }

namespace {

constexpr UW kVigTable = 0x3000;
constexpr RELTIM kVigSettleMs = 100;
UW g_vig_runs = 0;

// Blocks of the heap pool, given back whatever way the calibration ends.
class HeapBlocks {
 public:
  ~HeapBlocks() {
    for (int i = 0; i < n_; ++i) rel_mpl(HEAP_MPLID, blocks_[i]);
  }
  void* get(UW size) {
    void* b = nullptr;
    // pget_mpl does not wait: an exhausted pool gives null at once. Blocks are recorded here, so
    // callers must not release them.
    if (n_ == kMax || pget_mpl(HEAP_MPLID, size, &b) != E_OK || b == nullptr) return nullptr;
    return blocks_[n_++] = b;
  }

 private:
  // Room for everything one calibration asks for: the cells, four gain tables and the optional
  // text buffer.
  static constexpr int kMax = 6;
  void* blocks_[kMax] = {};
  int n_ = 0;
};

// "D:\vigcal_<what><run>.<ext>" on the card's drive.
void vig_name(char16_t* out, int cap, char drive, const char* what, UW run, const char* ext) {
  char text[64];
  // Drive D, "before_", run 3 and "raw" give D:\vigcal_before_3.raw.
  std::snprintf(text, sizeof text, "%c:\\vigcal_%s%u.%s", drive, what, static_cast<unsigned>(run), ext);
  int i = 0;
  for (; text[i] != 0 && i < cap - 1; ++i) out[i] = static_cast<char16_t>(text[i]);
  out[i] = 0;
}

struct VigFiles {
  char drive;
  UW run;
  bool raw(const char* what, const Pictures& p) const {
    char16_t name[64];
    vig_name(name, 64, drive, what, run, "raw");
    printk("----");
    printk("rawfn: %c:\\vigcal_%s%u.raw", drive, what, static_cast<unsigned>(run));
    printk("----");
    return write_rows(name, p.raw, p.raw_pitch, p.raw_pitch, p.raw_h);
  }
  bool yuv(const char* what, const Pictures& p) const {
    char16_t name[64];
    vig_name(name, 64, drive, what, run, "y");
    if (p.y == 0 || !write_rows(name, p.y, p.yuv_pitch, p.yuv_pitch, p.raw_h)) return false;
    vig_name(name, 64, drive, what, run, "uv");
    // The UV file gets as many rows as the Y file, both taken from the raw height.
    return p.uv != 0 && write_rows(name, p.uv, p.yuv_pitch, p.yuv_pitch, p.raw_h);
  }
};

// The capture of the calibration: kind 0 the video mode's window, kind 1
// the raw size as it is.
bool vig_capture(UB kind, Pictures* p) {
  // Only kind 0 sets the encoder size; any other value captures with the configuration already in
  // force.
  if (kind == 0) {
    UW w = 0, h = 0;
    if (!capture_size(img_capture_kind::video, &w, &h) || img_set_capture_config(w, h) != 0) return false;
  }
  return capture(kind == 0 ? IMG_RAW_REQ_STILL : IMG_RAW_REQ_VIDEO, p);
}

void still_exposure_pending(const UB* arg) {
  // The word at arg + 4 is a switch: zero leaves the exposure alone, anything else queues a copy
  // of the still exposure for state 4.
  if (get32(arg + 4) == 0) return;
  img_exposure_t e = img_ctx.exp_still;
  img_set_exposure_pending(4, &e);
}

}  // namespace

void img_vig_cal_runs_reset(void) { g_vig_runs = 0; }

// Measures the lens shading on an uncompensated capture, computes four gain tables and writes the
// record to the DRAM address at arg + 20. The measured ratio and the cell counts go back into arg
// at 14, 16 and 17. If any of the after flags is set, the new tables are loaded and a second
// capture is taken with them. Returns 0 on success and -1 on failure, but a late failure, such as
// a file write, comes after the record has been filled.
int vlta_img_cal_vignette(UB* arg) {
  if (arg == nullptr) return -1;
  const UW t0 = [] {
    SYSTIM t{};
    get_tim(&t);
    return static_cast<UW>(t.ltime);
  }();
  scardmgr_slot_info_t slot{};
  const char drive = scardmgr_get_slot_info(3, &slot) == 0 && slot.letter != 0 ? slot.letter : 'D';
  // The run number rises before any check, so a failed run uses one up too and the next run gets
  // other file names.
  const VigFiles files{drive, ++g_vig_runs};
  const UB kind = arg[0], flags = arg[9], gain_kind = arg[10];
  const UH limit = get16(arg + 2), strength = get16(arg + 12);
  const int cell = arg[8] == 3 ? 128 : 64;
  const UB cell_code = arg[8] == 3 ? 3 : 0;
  UB* out = get32(arg + 20) != 0 ? static_cast<UB*>(dram_span(get32(arg + 20), IMG_VIG_RECORD_SIZE)) : nullptr;
  if (out == nullptr) {
    printk("vignette calibration: no output record");
    return -1;
  }
  HeapBlocks blocks;
  auto* cells = static_cast<img_vig_cells_t*>(blocks.get(sizeof(img_vig_cells_t)));
  UB* gains[4] = {};
  for (UB*& g : gains) g = static_cast<UB*>(blocks.get(kVigTable));
  if (cells == nullptr || gains[3] == nullptr) {
    printk("vignette calibration: no memory");
    return -1;
  }
  // Compensation must be off here, or the measurement would see shading that is already corrected.
  // It is off when the calibration ends as well.
  img_set_vig_enable(0);
  UB enables[8] = {};
  img_get_aaa_stat_enable(enables);
  const UB none[8] = {};
  img_set_aaa_stat_enable(none);
  const ImgKeptEncoderConfig kept;
  const ImgPathMode paths(1);  // UTF-16 for the capture's life
  // Whatever way it ends: the statistics as they were.
  struct Restore {
    const UB* enables;
    ~Restore() { img_set_aaa_stat_enable(enables); }
  } restore{enables};
  still_exposure_pending(arg);
  Pictures p{};
  if (!vig_capture(kind, &p)) return -1;
  bool ok = p.raw != 0;
  printk("###");
  printk("### Raw Width:%d Raw Height:%d", static_cast<int>(p.raw_w), static_cast<int>(p.raw_h));
  printk("###");
  dly_tsk(kVigSettleMs);
  if (ok && (flags & IMG_VIG_FILE_RAW) != 0) ok = files.raw("before_", p);
  if (ok && (flags & IMG_VIG_FILE_YUV) != 0) ok = files.yuv("before_", p);
  const UH* raw = ok ? static_cast<const UH*>(dram_span(p.raw, p.raw_pitch * p.raw_h)) : nullptr;
  // The stride is passed in 16-bit samples, so a pitch of 3840 bytes becomes 1920.
  if (raw == nullptr || img_vig_measure(raw, p.raw_pitch / 2, p.raw_w, p.raw_h, cell, img_ctx.bayer, cells) != 0) ok = false;
  if (!ok) {
    AMP_rec_cmd_201d();
    printk("vignette calibration: capture or files failed");
    return -1;
  }
  printk("#### t_img num_tiles_horizontal:%d num_tiles_vertical:%d", cells->across, cells->down);
  static constexpr const char* kMax[4] = {"max_r:%d min_r:%d", "max_b:%d min_b:%d", "max_ge:%d min_ge:%d",
                                          "max_go:%d min_go:%d"};
  static constexpr const char* kZero[4] = {"ERR: raw data min_r = 0", "ERR: raw data min_b = 0",
                                           "ERR: raw data min_g_even = 0", "ERR: raw data min_g_odd = 0"};
  // zero_min has one bit per colour in the order R, B, Ge, Go. A value of 5 prints a minimum of 0
  // and an error line for R and Ge; the calibration still goes on.
  for (int c = 0; c < 4; ++c) printk(kMax[c], cells->max[c], (cells->zero_min >> c & 1) != 0 ? 0 : cells->min[c]);
  for (int c = 0; c < 4; ++c)
    if ((cells->zero_min >> c & 1) != 0) printk(kZero[c]);
  printk("Max Shading Ratio:%d", static_cast<int>(cells->ratio));
  // The stored ratio is capped to 16 bits, so 70000 is reported as 65535. The limit test below
  // uses the uncapped value.
  const UH ratio = static_cast<UH>(cells->ratio > 0xffffu ? 0xffffu : cells->ratio);
  put16(arg + 14, ratio);
  arg[16] = cells->across, arg[17] = cells->down;
  // A limit of 0 turns the test off, and a ratio equal to the limit already fails. The ratio and
  // cell counts are in arg by then, so the caller can read them after this failure.
  if (limit != 0 && cells->ratio >= limit) {
    printk("Calibration fail: Max/Min ratio exceed threshold");
    AMP_rec_cmd_201d();
    return -1;
  }
  img_vig_gains(cells, strength, gain_kind, gains);
  // The gains come from the measured cells, so the picture is no longer needed from here on.
  AMP_rec_cmd_201d();
  UB lens[32] = {};
  lens_get_focal_length(lens);
  UB crop[17] = {};
  img_get_dzoom_crop(4, crop);
  img_vig_cal_record(cells, cell_code, gain_kind, strength, get32(lens + 4), crop, img_ctx.bayer, out);
  SYSTIM now{};
  get_tim(&now);
  // Unsigned 32-bit subtraction keeps the time right across a wrap: 0x100 - 0xffffff00 gives 512.
  printk("Vignette compensation takes %d ms", static_cast<int>(static_cast<UW>(now.ltime) - t0));
  const UW n = UW{cells->across} * cells->down;
  if ((flags & (IMG_VIG_FILE_AFTER_RAW | IMG_VIG_FILE_AFTER_YUV)) != 0) {
    dly_tsk(kVigSettleMs);
    // The new tables into the pipeline: the header, then the crop record.
    UB head[24] = {1, cell_code, cells->across, cells->down, gain_kind};
    for (int c = 0; c < 4; ++c) {
      // The tables are used in place inside the caller's record, one every IMG_VIG_MAX_CELLS
      // bytes. Their addresses go to header bytes 8, 12, 16 and 20, which fills its 24 bytes.
      const UW a = dram_addr(out + IMG_VIG_TABLE_AT + c * IMG_VIG_MAX_CELLS);
      put32(head + 8 + 4 * c, a);
    }
    img_dispatch(0xb600084au, reinterpret_cast<VP_INT>(head), reinterpret_cast<VP_INT>(crop));
    // Enabled only after the tables are sent, so the second capture is compensated with the new
    // gains.
    img_set_vig_enable(1);
    still_exposure_pending(arg);
    dly_tsk(kVigSettleMs);
    Pictures after{};
    ok = vig_capture(kind, &after) && after.raw != 0;
    if (ok && (flags & IMG_VIG_FILE_AFTER_RAW) != 0) ok = files.raw("after_", after);
    if (ok && (flags & IMG_VIG_FILE_AFTER_YUV) != 0) ok = files.yuv("after_", after);
    AMP_rec_cmd_201d();
    // Turned off before the result is looked at, so a failed second capture does not leave it on.
    img_set_vig_enable(0);
    if (!ok) return -1;
  }
  static constexpr const char* kGainName[4] = {"gain_R_", "gain_B_", "gain_Ge_", "gain_Go_"};
  // Text: at most "255\t" a cell and a line end a row.
  char* text = (flags & IMG_VIG_FILE_GAIN_TXT) != 0 ? static_cast<char*>(blocks.get(n * 4 + cells->down + 1)) : nullptr;
  // Without the text buffer no gain files are written at all, not even the binary ones, and the
  // run returns -1.
  if ((flags & IMG_VIG_FILE_GAIN_TXT) != 0 && text == nullptr) ok = false;
  for (int c = 0; c < 4 && ok; ++c) {
    char16_t name[64];
    if ((flags & IMG_VIG_FILE_GAIN_BIN) != 0) {
      vig_name(name, 64, drive, kGainName[c], files.run, "bin");
      ok = write_bytes(name, gains[c], n);
    }
    if (ok && (flags & IMG_VIG_FILE_GAIN_TXT) != 0) {
      // Each cell "%d\t", each row ended by "\n".
      UW len = 0;
      for (UW i = 0; i < n; ++i) {
        // The size of 5 fits "255\t" and its terminator. len does not count the terminator, so the
        // next cell or the line end overwrites it. For 30 x 17 cells the buffer is 510 * 4 + 17 +
        // 1 = 2058 bytes.
        len += static_cast<UW>(std::snprintf(text + len, 5, "%d\t", gains[c][i]));
        if ((i + 1) % cells->across == 0) text[len++] = '\n';
      }
      vig_name(name, 64, drive, kGainName[c], files.run, "txt");
      ok = write_bytes(name, reinterpret_cast<const UB*>(text), len);
    }
  }
  if (!ok) return -1;
  printk("Leaving vlta_img_cal_vignette");
  return 0;
}

// ------------------------------------------------------------ black-level calibration

namespace {

constexpr RELTIM kBlcSettleMs = 500;
constexpr RELTIM kBlcAfterMs = 100;
constexpr int kBlcLevels = 5;
constexpr int kBlcRecord = 40;

// The calibration in force, put back whatever way the run ends.
class KeptBlcCal {
 public:
  KeptBlcCal() { img_get_blc_cal(saved_); }
  ~KeptBlcCal() { img_set_blc_cal(saved_); }
  KeptBlcCal(const KeptBlcCal&) = delete;
  KeptBlcCal& operator=(const KeptBlcCal&) = delete;

 private:
  UB saved_[kBlcRecord] = {};
};

// One pass over the AGC levels at the window's size; the negated levels at
// out[0..9].
bool blc_pass(int state, UW w, UW h, UB* out) {
  // For each of five levels it sets exposure, gain and white balance, waits, captures and
  // measures. The first failure ends the pass, with out filled only up to that level. State 4
  // takes the still white balance, any other state the video one.
  sensor_agc_limits lim{};
  sensor_get_agc_range(&lim);
  for (int counter = 0; counter < kBlcLevels * 6; counter += 6) {
    const int level = counter / 6;
    const UB zero[8] = {};
    img_dispatch(0xb6000824u, reinterpret_cast<VP_INT>(zero), 0);
    img_exposure_t e{};
    img_get_exposure(state, &e);
    // Steps down from the highest row by one doubling a level and stops at the lowest: with a
    // maximum of 640, a minimum of 200 and 128 rows a doubling, the rows are 640, 512, 384, 256
    // and 200.
    const int row = std::max<int>(lim.min_row, lim.max_row - level * lim.rows_per_doubling);
    e.agc = static_cast<UH>(row);
    e.dgain = 1024;
    printk("$$$");
    printk("$$$ updated_ae_info.agc_index: %d", row);
    printk("$$$");
    img_set_exposure_pending(state, &e);
    sensor_set_shutter(0, e.shutter);
    sensor_set_agc_row(row);
    img_set_dgain(1024);
    img_set_wb_gain(state, state == 4 ? img_ctx.wb_still : img_ctx.wb_video);
    dly_tsk(kBlcSettleMs);
    if (img_set_capture_config(w, h) != 0) return false;
    Pictures p{};
    if (!capture(IMG_RAW_REQ_VIDEO, &p)) return false;
    // The picture must cover at least the requested window, but the measurement runs over all of
    // it.
    const UH* raw = p.raw != 0 && p.raw_w >= w && p.raw_h >= h
                        ? static_cast<const UH*>(dram_span(p.raw, p.raw_pitch * p.raw_h))
                        : nullptr;
    const int black = raw != nullptr ? img_blc_measure(raw, p.raw_pitch / 2, p.raw_w, p.raw_h) : -1;
    // Sent before the result is tested, so the recorder is released when the measurement fails
    // too.
    AMP_rec_cmd_201d();
    if (black < 0) return false;
    // Stored as the negative in 16-bit two's complement: a black level of 200 becomes 0xff38.
    put16(out + 2 * level, static_cast<UW>(static_cast<UH>(-black)));
    dly_tsk(kBlcAfterMs);
  }
  return true;
}

}  // namespace

// Runs one pass for the video window and one for the still window with an all-zero calibration in
// force. The new levels are only handed back in out: on return the previous calibration is in
// force again, so the caller has to apply them.
int img_blc_calibration(UB* out) {
  if (out == nullptr) return -1;
  const KeptBlcCal kept_cal;
  const UB zero[kBlcRecord] = {};
  img_set_blc_cal(zero);
  const ImgKeptEncoderConfig kept;
  UW w = 0, h = 0, sw = 0, sh = 0;
  if (!capture_size(img_capture_kind::video, &w, &h) || !capture_size(img_capture_kind::sensor, &sw, &sh)) return -1;
  // Collected locally first, so out is left unchanged unless both passes succeed.
  UB levels[IMG_BLC_CAL_OUT_SIZE] = {};
  // State 0 fills bytes 0 to 9 and state 4 fills bytes 20 to 29, five levels of two bytes each.
  if (!blc_pass(0, w, h, levels) || !blc_pass(4, sw, sh, levels + 20)) {
    printk("black-level calibration: a capture failed");
    return -1;
  }
  for (int at : {0, 20}) std::memcpy(out + at, levels + at, 2 * kBlcLevels);  // bytes 10..19 are not ours
  return 0;
}
