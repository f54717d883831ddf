// The software OSD scaler (scaling and stamp planes into vout planes,
// nearest-neighbour) and the rotation of a vout's OSD by 90, 180 or 270
// degrees.
#pragma once

#include <cstdint>

#include "gui/gobj.h"

// Copies per source column (row) when src pixels are spread over dst:
// counts[0..src-1], margin columns at either edge get 0. The counts may add
// up to a few more than dst; copies stop at the destination's edge.
int gobj_given_counts(int src, int dst, int margin, std::uint16_t* counts);

// Plane p (2, 3 scaling, 4 stamp) of w x h, doubled when dbl; its buffer from
// middleware pool 1, kept while it is big enough. -1 when the memory cannot
// be had (the plane has no size then) or the size is past the row tables.
int gobj_setup_scaler_plane(int p, int dbl, int w, int h);

// Divisors of w x h (the current layout of vout 0 for the second form) that
// fit the scaler's width and height limits.
void gobj_scale_divisors_for(int w, int h, int* dx, int* dy);
void gobj_scale_divisors(int* dx, int* dy);

// Scales the rectangle (sx, sy, sw, sh) of plane sp into vout plane or stamp
// target tp. Mode 0: to the display's size for the layout, (*dx, *dy, *dw,
// *dh) out; mode 1: to the given *dw x *dh at (*dx, *dy). -1 for bad
// arguments or a source without size.
int gobj_scale_rect(int sp, int tp, int mode, int sx, int sy, int* dx, int* dy, int sw, int sh, int* dw, int* dh);

// Scales vout t's dirty (s == t) or mirror rectangle from plane p into t
// when t is active; the result becomes t's last flushed rectangle.
int gobj_flush_scaled(int s, int p, int t);

// Rotation by the vout's angle: 0, or -1 for an angle other than 0, 90, 180, 270.
int gobj_rotate_point(int x, int y, int* ox, int* oy, int vout);
int gobj_rotate_rect(const gobj_rect_t* in, gobj_rect_t* out, int vout);
// Address of the rotated pixel in buffer b of the vout's plane; null for an
// invalid angle or a plane without that row.
std::uint8_t* gobj_rotated_pixel(int x, int y, int vout, int buffer);
// Offsets of the rotated picture from the angle and anchor (10 keeps them).
void gobj_rotation_offsets(int vout);
