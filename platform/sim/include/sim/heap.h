// A binary min-heap of pointers whose elements know their slot, so that a
// queued element can be moved or taken out in place: the simulation's event
// queue and the kernel's timer queue. `before(a, b)` orders two elements
// (keys unique); `slot(e)` is the element's slot field.
#pragma once

#include <cstddef>
#include <vector>

namespace sim::heap {

// Both sifts move the element through a hole: one store per level, and the
// element lands once.
template <class T, class Before, class Slot>
void sift_up(std::vector<T*>& h, std::size_t i, Before before, Slot slot) {
  T* e = h[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    T* p = h[parent];
    if (!before(e, p)) break;
    h[i] = p;
    slot(p) = i;
    i = parent;
  }
  h[i] = e;
  slot(e) = i;
}

template <class T, class Before, class Slot>
void sift_down(std::vector<T*>& h, std::size_t i, Before before, Slot slot) {
  T* e = h[i];
  const std::size_t n = h.size();
  for (;;) {
    std::size_t c = 2 * i + 1;
    if (c >= n) break;
    T* m = h[c];
    if (c + 1 < n && before(h[c + 1], m)) m = h[++c];
    if (!before(m, e)) break;
    h[i] = m;
    slot(m) = i;
    i = c;
  }
  h[i] = e;
  slot(e) = i;
}

// Takes e out; its slot becomes `none`, and the last element fills the gap.
template <class T, class Before, class Slot>
void erase(std::vector<T*>& h, T* e, std::size_t none, Before before, Slot slot) {
  std::size_t i = slot(e);
  T* last = h.back();
  h.pop_back();
  slot(e) = none;
  if (i >= h.size()) return;
  h[i] = last;
  if (i > 0 && before(last, h[(i - 1) / 2])) sift_up(h, i, before, slot);
  else sift_down(h, i, before, slot);
}

}  // namespace sim::heap
