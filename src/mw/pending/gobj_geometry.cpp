// Placeholder of the graphics objects' geometry query: no geometry known.
#include <cstdint>

#include "mw/pending.h"

namespace {

// Puts a geometry question about one object to the pending-call hook, passing a record on the
// stack and -1 as the answer to give. Both public calls go through query, with 0 for size and 1
// for position, and results are copied out only when the answer is 0.
int query(std::uint32_t which, VP_INT object, VP_INT vout, std::int32_t& a, std::int32_t& b) {
  gobj_geometry_query_t q{static_cast<std::uint32_t>(object), static_cast<std::uint32_t>(vout), 0, 0};
  const int r = mw_pending_answer("gobj_geometry", which, object, reinterpret_cast<VP_INT>(&q), -1);
  if (r == 0) {
    a = q.a;
    b = q.b;
  }
  return r;
}

}  // namespace

int AMP_gobj_get_size(VP_INT object, VP_INT vout, std::uint16_t* width, std::uint16_t* height) {
  std::int32_t a = 0, b = 0;
  const int r = query(0, object, vout, a, b);
  // The question is asked even when an output pointer is null; the call then returns -1 and writes
  // neither value.
  if (r != 0 || width == nullptr || height == nullptr) return r != 0 ? r : -1;
  *width = static_cast<std::uint16_t>(a);
  *height = static_cast<std::uint16_t>(b);
  return 0;
}

int AMP_gobj_get_pos(VP_INT object, VP_INT vout, std::int16_t* x, std::int16_t* y) {
  std::int32_t a = 0, b = 0;
  const int r = query(1, object, vout, a, b);
  if (r != 0 || x == nullptr || y == nullptr) return r != 0 ? r : -1;
  *x = static_cast<std::int16_t>(a);
  *y = static_cast<std::int16_t>(b);
  return 0;
}
