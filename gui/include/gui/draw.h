// Drawing primitives on the current OSD plane: fills, rectangles, rounded
// rectangles, ellipses, arcs, sectors and the vector-shape objects built
// from them. Pixels are 8-bit palette indices; rectangles are inclusive.
#pragma once

#include <cstdint>

#include "gui/gobj.h"

// One row of a span table: the leftmost and rightmost column of the row;
// empty is {plane width, 0}.
typedef struct gobj_span {
  std::int32_t left, right;
} gobj_span_t;

// Style fill byte: bit 0 fills the interior with the second colour.
constexpr std::uint8_t GOBJ_STYLE_FILL = 1;

void gobj_fill_rows(int x0, int x1, int y, int rows, std::uint8_t colour);
void gobj_fill_columns(int y0, int y1, int x, int width, std::uint8_t colour);
// Corners in any order; clipped to gobj_ctx.clip.
void gobj_fill_rect(int x0, int x1, int y0, int y1, std::uint8_t colour);
// thickness: (top/bottom << 16) | left/right. The rectangle is left shrunk to
// the interior. -1 when an outline does not fit the rectangle.
int gobj_draw_rect(gobj_rect_t* rect, const gobj_style_t* style, std::uint32_t thickness);
int gobj_draw_round_rect(const gobj_rect_t* rect, const gobj_style_t* style, int lw, int radius);
// spans[row - rect->top] for every row of rect.
void gobj_ellipse_spans(const gobj_rect_t* rect, gobj_span_t* spans);
void gobj_ellipse_outline_clipped(const gobj_rect_t* rect, std::uint8_t colour, int width);
int gobj_draw_ellipse(const gobj_rect_t* rect, const gobj_style_t* style, int width);
void gobj_sin_cos_deg(int angle, int* sine, int* cosine);
// Octant states 0-5 of the arc from start to end (degrees).
void gobj_arc_octants(int start, int end, std::uint8_t state[8]);
void gobj_arc_outline(int cx, int cy, int r, int start, int end, std::uint8_t colour, int width);
// -1 when the span table cannot be had (nothing drawn).
int gobj_sector_fill(int cx, int cy, int r, int start, int end, std::uint8_t colour);
int gobj_draw_arc(int cx, int cy, int r, int start, int end, const gobj_style_t* style, int width);
int gobj_draw_shape(const gui_object_t* o);
