// Raw injection: a Bayer file from the card into the DSP's raw input area,
// encoded through the pipeline's raw-to-YUV path.
#include <cstring>

#include "dsp/iav.h"
#include "image/img_capture.h"
#include "flash_layout.h"
#include "image/img_path_mode.h"
#include "image/imgr.h"
#include "image/pending_rest.h"
#include "kernel/itron.h"
#include "mw/amp.h"
#include "mw/registry.h"
#include "soc/dram.h"
#include "storage/ff.h"
#include "sys/printk.h"

namespace {

using namespace flash_le;

using namespace img_inject;

UB g_mode_byte = 0;

class File {
 public:
  explicit File(ff_file_t* f) : f_(f) {}
  ~File() {
    if (f_ != nullptr) ff_fclose(f_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ff_file_t* get() const { return f_; }

 private:
  ff_file_t* f_;
};

// The file into the area: flat, or rows of width samples at the area's
// pitch when the record gives the size the file holds.
bool read_into(ff_file_t* f, UB* area, UW pitch, UW size, UW w, UW h) {
  if (w == 0 || h == 0) return ff_fread(area, 1, size, f) == size;
  const UW row = 2 * w;
  for (UW r = 0; r < h; ++r)
    if (ff_fread(area + std::size_t(r) * pitch, 1, row, f) != row) return false;
  return true;
}

}  // namespace

UB img_raw_inject_mode(void) { return g_mode_byte; }

int img_raw_inject(UB* rec) {
  if (rec == nullptr || std::memchr(rec + kPath, 0, kPathMax) == nullptr || rec[kPath] == 0) {
    printk("raw injection: no file named");
    return -1;
  }
  const char* path = reinterpret_cast<const char*>(rec + kPath);
  const ImgPathMode mode8(0);  // 8-bit paths for the call
  ff_stat_t st{};
  const int stat_result = ff_stat(path, &st);
  printk("fstat %s", path);
  printk("file size: %d bytes", static_cast<int>(st.size));
  File f(ff_fopen(path, "r"));
  if (f.get() == nullptr) {
    int source = 0, code = -1;
    ff_get_last_error(&source, &code);
    if (code >= 0) code = -1;
    printk("fopen failed (%d)", code);
    return code;
  }
  printk("fopen '%s' for reading", path);
  std::uint32_t area = 0, pitch = 0, aw = 0, ah = 0;
  iav_get_raw_pic_info(&area, &pitch, &aw, &ah);
  const std::uint64_t area_size = std::uint64_t{pitch} * ah;
  const UW w = get16(rec + kWidth), h = get16(rec + kHeight);
  // The area holds the raw picture the DSP last took; a file (or a size)
  // past it would overwrite what follows in the DSP's memory.
  const bool sized = w != 0 && h != 0;
  const bool fits = area != 0 && st.size != 0 && st.size <= area_size &&
                    (!sized || (2 * std::uint64_t{w} <= pitch && h <= ah && st.size >= 2ull * w * h));
  if (!fits) {
    printk("raw injection: %u bytes do not fit the raw input area (%u x %u, pitch %u)",
           static_cast<unsigned>(st.size), static_cast<unsigned>(aw), static_cast<unsigned>(ah),
           static_cast<unsigned>(pitch));
    return -1;
  }
  UB* at = static_cast<UB*>(dram_span(area, static_cast<UW>(area_size)));
  if (at == nullptr || !read_into(f.get(), at, pitch, static_cast<UW>(st.size), w, h)) {
    printk("raw injection: short read");
    return -1;
  }
  put32(rec + kAddr0, area);
  put32(rec + kAddr1, area);
  mw_simgmgr_cmd(0xb600083bu, reinterpret_cast<VP_INT>(rec), 0);
  dly_tsk(1000);
  mw_simgmgr_cmd(0xb6000866u, 1, reinterpret_cast<VP_INT>(rec + kWbGains));
  mw_simgmgr_cmd(0xb600082bu, 4, reinterpret_cast<VP_INT>(rec + kColour));
  mw_simgmgr_cmd(0xb600082cu, img_ctx.pipeline_state, reinterpret_cast<VP_INT>(rec + kGamma));
  mw_simgmgr_cmd(0xb600082du, 4, reinterpret_cast<VP_INT>(rec + kTone));
  mw_simgmgr_cmd(0xb6000835u, reinterpret_cast<VP_INT>(rec + kCfaNoise), 0);
  mw_simgmgr_cmd(0xb6000834u, reinterpret_cast<VP_INT>(rec + kSharpen), 0);
  g_mode_byte = rec[kMode];
  AMP_config(4, 0x30020002u);
  dly_tsk(1000);
  UB second = 0;
  int waited = 0;
  constexpr int kPollMs = 20;
  for (img_get_mode_info(nullptr, &second, nullptr); second != 1; img_get_mode_info(nullptr, &second, nullptr)) {
    if (waited >= kModePollMaxMs) {
      printk("raw injection: the pipeline did not come back to preview");
      break;
    }
    dly_tsk(kPollMs);
    waited += kPollMs;
  }
  return stat_result;
}
