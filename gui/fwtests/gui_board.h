// Common ground of the display's board tests: a boot without the
// applications, and the DSP's VOUT data bound where the DSP's boot would
// bind it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "dsp/vout_dsp.h"
#include "fw_harness.h"
#include "gui/gobj.h"
#include "mw/registry.h"
#include "soc/dram.h"

namespace guiboard {

inline int disp(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_display_cmd(cmd, p1, p2); }
inline int gfx(std::uint32_t cmd, VP_INT p1, VP_INT p2) { return mw_graphics_cmd(cmd, p1, p2); }
template <typename T>
VP_INT w(T* p) {
  return reinterpret_cast<VP_INT>(p);
}

// The board booted without the applications; the body must finish.
inline void boot(const std::function<void()>& body) {
  fwh::Options o;
  o.bootopt = "app=disable";
  const fwh::Run r = fwh::boot(body, o);
  EXPECT_TRUE(r.body_finished) << r.detail;
}

// Each VOUT interrupt then commits the VOUT data to the output and answers
// the reset and restart waits; false without memory for it.
inline bool bind_vout_dsp_data() {
  void* raw = nullptr;
  auto* area = static_cast<std::uint8_t*>(gobj_mem_get(VOUT_DSP_DATA_SIZE, &raw));
  if (area == nullptr) return false;
  std::memset(area, 0, VOUT_DSP_DATA_SIZE);
  vout_dsp_set_default_image(area, 0);
  fwh::board().soc().vout().set_dsp_record(dram_addr(area) & 0x0fffffffu);
  return true;
}

// Layouts whose bitmaps are count tables handed over in memory (graphics
// commands 0xb5000007 with source 1, then 0xb5000008); false when refused.
inline bool install_layouts(int count, std::uint8_t*** bitmap_tables, gui_layout_t* layouts) {
  struct {
    std::int32_t count;
    void* tables;
    void* pages;
  } mem{count, bitmap_tables, nullptr};
  struct {
    std::uint32_t flags;
    std::int32_t source;
    void* ptr;
  } req{0x4000, 1, &mem};
  return mw_graphics_cmd(0xb5000007u, reinterpret_cast<VP_INT>(&req), 0) == 0 &&
         mw_graphics_cmd(0xb5000008u, count, reinterpret_cast<VP_INT>(layouts)) == 0;
}

}  // namespace guiboard
