/*
 * Turns the object arrays of both layouts into pointer tables, null at the end, which gui_layouts
 * publishes; the entries point at the original objects, not at copies.
 */
#include "layouts.h"

#include <array>

#include "gui_layouts.inc"

namespace {

template <std::size_t N>
std::array<gui_object_t*, N + 1> pointers(gui_object_t (&objects)[N]) {
  std::array<gui_object_t*, N + 1> p{};
  for (std::size_t i = 0; i < N; ++i) p[i] = &objects[i];
  p[N] = nullptr;
  return p;
}

std::array<gui_object_t*, kGuiLayoutObjects + 1> layout0 = pointers(gui_layout0_objects);
std::array<gui_object_t*, kGuiLayoutObjects + 1> layout1 = pointers(gui_layout1_objects);

}  // namespace

gui_layout_t gui_layouts[GUI_LAYOUT_COUNT] = {layout0.data(), layout1.data()};
