// DCF element tables: per-directory bit sets of file numbers, the
// directory bitmap of a root group, counts and totals of a root, the ring of
// objects still being written and the list of bytes waiting for a main file.
#include <algorithm>
#include <cstring>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/deps.h"
#include "mw/util.h"

using dcf::take;

namespace {

// Masks run from the high bit down, so the lowest number sits in 0x80. File 10 is bit 9, which is
// byte 1 with mask 0x40.
constexpr std::uint8_t kSet[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// Gives 0 for a null set or one without storage. The range checks and search loops below therefore
// need no null test of their own.
int bits_of(const dcf_fnum_set* s) { return s != nullptr && s->bits != nullptr ? s->bytes * 8 : 0; }

// Takes a zero-based position and checks no range; the caller must have compared it with the size
// of the map.
bool bit(const std::uint8_t* b, int i) { return (b[i / 8] & kSet[i % 8]) != 0; }


// The sets of a root that hold directory d.
template <typename F>
void for_sets_of(dcf_root_t* r, std::uint32_t d, F f) {
  // Several sets can hold the same directory, since dcf_ele_add copies one over another, so the
  // loop does not stop at the first match.
  for (dcf_fnum_set* s : {r->set_new, r->set_extra, r->set_prev, r->set_cur, r->set_next})
    if (s != nullptr && s->dir == static_cast<std::int32_t>(d)) f(*s);
}

// Directories 100 to 999 need 900 bits, which rounds up to 113 bytes or 904 bits. The loops over a
// group therefore run to directory 1003.
constexpr int kGroupBits = 113 * 8;

// File number n of the set as an index; -1 when a search found nothing
// (n < 0) or n lies past `limit`.
std::int64_t index_in(const dcf_fnum_set* s, int n, int limit = 0x1ffff) {
  // The negative case must come first: a null set makes the searches return -1, and s is
  // dereferenced only below. The 64-bit result keeps -1 apart from an index.
  if (n < 0 || n > limit) return -1;
  return static_cast<std::int64_t>(
      dcfu_make_index(static_cast<std::uint32_t>(s->dir), static_cast<std::uint32_t>(n)));
}

}  // namespace

// ---- file-number sets

int fbm_has(const dcf_fnum_set* s, int n) { return n >= 1 && n <= bits_of(s) && bit(s->bits, n - 1) ? 1 : 0; }

// Compares the directory as well as the number. fbm_set_idx and fbm_clr_idx use only the file
// part, so their callers must already have picked the set of the right directory.
int fbm_has_idx(const dcf_fnum_set* s, std::uint32_t index) {
  if (s == nullptr || s->dir != static_cast<std::int32_t>(dcfu_index_dir(index))) return 0;
  return fbm_has(s, static_cast<int>(dcfu_index_file(index)));
}

// Fails both for a number out of range and for one already present. dcf_ele_add relies on this to
// avoid counting a file twice.
int fbm_set_idx(dcf_fnum_set* s, std::uint32_t index) {
  int n = static_cast<int>(dcfu_index_file(index));
  if (n < 1 || n > bits_of(s)) return -1;
  if (bit(s->bits, n - 1)) return -1;
  s->bits[(n - 1) / 8] |= kSet[(n - 1) % 8];
  return 0;
}

// A number outside the map is ignored, as is a null set.
void fbm_clr(dcf_fnum_set* s, int n) {
  if (n >= 1 && n <= bits_of(s)) s->bits[(n - 1) / 8] &= static_cast<std::uint8_t>(~kSet[(n - 1) % 8]);
}

void fbm_clr_idx(dcf_fnum_set* s, std::uint32_t index) { fbm_clr(s, static_cast<int>(dcfu_index_file(index))); }

// Finds the first number strictly above n, so 0 starts from the beginning and feeding the result
// back in walks the whole set.
int fbm_next_used(const dcf_fnum_set* s, int n) {
  int total = bits_of(s);
  int i = std::max(n, 0);  // bit i is number i + 1
  while (i < total) {
    // Whole bytes are skipped only from a byte boundary. After n = 3, bits 3 to 7 are tested one
    // by one, and an empty second byte then takes i from 8 straight to 16.
    if (i % 8 == 0 && s->bits[i / 8] == 0) {  // skip empty bytes
      i += 8;
      continue;
    }
    if (bit(s->bits, i)) return i + 1;
    ++i;
  }
  return -1;
}

// Finds the nearest number strictly below n. For n = 5 it starts at bit 3, which is number 4, and
// an n past the end is clamped to the last bit.
int fbm_prev_used(const dcf_fnum_set* s, int n) {
  int total = bits_of(s);
  for (int i = std::min(n - 2, total - 1); i >= 0; --i)
    if (bit(s->bits, i)) return i + 1;
  return -1;
}

// Only the file part of the given index is used; the result always carries the directory of the
// set.
std::int64_t fbm_next_used_idx(const dcf_fnum_set* s, std::uint32_t index) {
  return index_in(s, fbm_next_used(s, static_cast<int>(dcfu_index_file(index))));
}

std::int64_t fbm_prev_used_idx(const dcf_fnum_set* s, std::uint32_t index) {
  return index_in(s, fbm_prev_used(s, static_cast<int>(dcfu_index_file(index))));
}

// Starting one past the size makes the backward search begin at the top bit. An empty set gives 0
// here, not the -1 of the search.
int fbm_last_used(const dcf_fnum_set* s) {
  int n = fbm_prev_used(s, bits_of(s) + 1);
  return n < 0 ? 0 : n;
}

// For an empty set the result is the directory with file number 0, so only a null set produces -1.
std::int64_t get_last_file_index(const dcf_fnum_set* s) {
  if (s == nullptr) {
    printk("get_last_file_index error");
    return -1;
  }
  return dcfu_make_index(static_cast<std::uint32_t>(s->dir), static_cast<std::uint32_t>(fbm_last_used(s)));
}

// Looks strictly above n and runs over every bit of the map, padding included, so the result can
// exceed the highest file number.
int fbm_next_free(const dcf_fnum_set* s, int n) {
  int total = bits_of(s);
  for (int i = std::max(n, 0); i < total; ++i)
    if (!bit(s->bits, i)) return i + 1;
  return -1;
}

int fbm_prev_free(const dcf_fnum_set* s, int n) {
  for (int i = std::min(n - 2, bits_of(s) - 1); i >= 0; --i)
    if (!bit(s->bits, i)) return i + 1;
  return -1;
}

std::int64_t fbm_next_free_idx(const dcf_fnum_set* s, std::uint32_t index) {
  // The limit catches the padding bit. Four digits take 1250 bytes or 10000 bits, so a full set
  // would offer file 10000; index_in turns that into -1.
  return index_in(s, fbm_next_free(s, static_cast<int>(dcfu_index_file(index))), 9999);
}

std::int64_t fbm_prev_free_idx(const dcf_fnum_set* s, std::uint32_t index) {
  return index_in(s, fbm_prev_free(s, static_cast<int>(dcfu_index_file(index))));
}

std::int64_t fbm_first_free_idx(const dcf_fnum_set* s) { return index_in(s, fbm_next_free(s, 0), 9999); }

// Empties the contents but keeps the storage and the directory number, which callers set
// themselves when the set changes directory.
void dcfu_bitmap_reset(dcf_fnum_set* s) {
  if (s == nullptr) return;
  if (s->bits != nullptr) std::memset(s->bits, 0, static_cast<std::size_t>(s->bytes));
  s->last = 0;
  s->protected_count = 0;
  s->files = 0;
  s->size = 0;
}

int dcfu_bitmap_copy(dcf_fnum_set* dst, const dcf_fnum_set* src) {
  if (dst == nullptr || src == nullptr || dst->bits == nullptr || src->bits == nullptr) return -1;
  // Must precede memcpy, which does not allow overlapping blocks.
  if (dst == src) return 0;
  dst->dir = src->dir;
  std::memcpy(dst->bits, src->bits, static_cast<std::size_t>(std::min(dst->bytes, src->bytes)));
  dst->last = src->last;
  dst->protected_count = src->protected_count;
  dst->files = src->files;
  dst->size = src->size;
  return 0;
}

// ---- directory bitmap of a group

int dbm_has(const dcf_group_t* g, int d) {
  // Directory 100 is bit 0. Directory 123 is bit 23, which is byte 2 with mask 0x01.
  int i = d - 100;
  return g != nullptr && i >= 0 && i < kGroupBits && bit(g->bitmap, i) ? 1 : 0;
}

// A directory outside the bitmap is ignored without notice, so the caller learns nothing from this
// call.
void dbm_set(dcf_group_t* g, int d) {
  int i = d - 100;
  if (g != nullptr && i >= 0 && i < kGroupBits) g->bitmap[i / 8] |= kSet[i % 8];
}

void dbm_clr(dcf_group_t* g, int d) {
  int i = d - 100;
  if (g != nullptr && i >= 0 && i < kGroupBits) g->bitmap[i / 8] &= static_cast<std::uint8_t>(~kSet[i % 8]);
}

// Searches strictly above d, and a d below 100 starts at 100. A null group ends in -1 because
// dbm_has answers 0 for it.
int dbm_next_used(const dcf_group_t* g, int d) {
  for (int x = std::max(d + 1, 100); x < 100 + kGroupBits; ++x)
    if (dbm_has(g, x)) return x;
  return -1;
}

int dbm_prev_used(const dcf_group_t* g, int d) {
  for (int x = std::min(d - 1, 100 + kGroupBits - 1); x >= 100; --x)
    if (dbm_has(g, x)) return x;
  return -1;
}

int dbm_first_used(const dcf_group_t* g) { return dbm_next_used(g, 99); }

// Returns 0 for an empty group, which no directory number can be.
int dbm_last_used(const dcf_group_t* g) {
  int d = dbm_prev_used(g, 100 + kGroupBits);
  return d < 0 ? 0 : d;
}

int dbm_count(const dcf_group_t* g) {
  int n = 0;
  for (int x = 100; x < 100 + kGroupBits; ++x) n += dbm_has(g, x);
  return n;
}

// ---- tables of a root

int dcfu_create_dir_info(dcf_fnum_set** out, int file_digits) {
  if (out == nullptr) return -1;
  auto* s = static_cast<dcf_fnum_set*>(take(sizeof(dcf_fnum_set), "dcfu_create_dir_info(1): Fail to get mpl, size %x"));
  if (s == nullptr) return -1;
  // One bit for each number from 1 to the highest the digits allow, rounded up to whole bytes.
  // Three digits give 999 numbers and 125 bytes.
  std::uint32_t bytes = (dcfu_pow10(file_digits) - 1 + 7) / 8;
  s->bits = static_cast<std::uint8_t*>(take(bytes, "dcfu_create_dir_info(2): Fail to get mpl, size %x"));
  if (s->bits == nullptr) {
    // The first block is given back when the second cannot be had, and out is written only after
    // both exist, so a failure leaves the caller's pointer as it was.
    mw_mpl_rel(MW_MPL_HEAP, s);
    return -1;
  }
  s->bytes = static_cast<std::int32_t>(bytes);
  *out = s;
  return 0;
}

// Allocates only what is still missing. After a failure the parts already obtained stay in the
// root, and a later call carries on from them.
int dcfu_alloc_root_tables(dcf_root_t* r) {
  if (r == nullptr) return -1;
  if (r->set_new == nullptr && dcfu_create_dir_info(&r->set_new, r->file_digits) < 0) return -1;
  if (r->dir_count == nullptr) {
    r->dir_count = static_cast<std::uint16_t*>(take(DCF_DIRS * sizeof(std::uint16_t), "Fail to get mpl, size %x"));
    if (r->dir_count == nullptr) return -1;
  }
  return 0;
}

int dcfu_alloc_root_bitmaps(dcf_root_t* r) {
  if (r == nullptr) return -1;
  dcf_fnum_set** window[] = {&r->set_cur, &r->set_prev, &r->set_next, &r->set_extra};
  // set_extra is last in the list so that it drops out when memory is small. dcf_ele_add copes
  // with its absence.
  int count = dcf_mem_large() ? 4 : 3;
  for (int i = 0; i < count; ++i) {
    // Storage from an earlier call is reused, so it has to be emptied and detached from its old
    // directory.
    if (*window[i] != nullptr) {
      dcfu_bitmap_reset(*window[i]);
      (*window[i])->dir = 0;
    } else if (dcfu_create_dir_info(window[i], r->file_digits) < 0) {
      return -1;
    }
  }
  return 0;
}

// Puts the root's counts back to empty before it is filled again. Of the sets only set_new is
// emptied; the others are handled by dcfu_alloc_root_bitmaps.
void dcfu_reset_root(dcf_root_t* r, int keep_last) {
  if (r == nullptr) return;
  r->cur_count = 0;
  r->cur_flags = 0;
  r->cur_readonly = 0;
  r->cur_size = 0;
  if (keep_last != 1) r->last_created = 0;
  r->highest = 0;
  // One above the largest index, so the first object added becomes the lowest.
  r->lowest = r->max_index + 1;
  r->dirs = 0;
  r->files = 0;
  r->protected_count = 0;
  r->size = 0;
  r->current = 0;
  if (r->dir_count != nullptr) std::memset(r->dir_count, 0, DCF_DIRS * sizeof(std::uint16_t));
  dcf_ring_reset(&r->ring);
  if (r->set_new != nullptr) {
    dcfu_bitmap_reset(r->set_new);
    r->set_new->dir = 0;
  }
}

// Books one file in a set, in the root's totals or in both, as mode selects. Returns 0 when it was
// added, 1 when only bytes were added or the number was already there, and -1 when the index or
// mode is refused.
int dcf_ele_add(dcf_root_t* r, std::uint32_t index, std::uint32_t attr, std::uint64_t size, int mode) {
  if (dcfu_check_root_index(r, index) < 0) return -1;
  const std::uint32_t d = dcfu_index_dir(index);
  const bool ro = (attr & 0x1u) != 0;
  const bool bytes_only = (attr & 0x80u) != 0;
  dcf_fnum_set* target = nullptr;
  bool assign = false, totals = false;
  // Modes 0 and 2 touch only the totals. Modes 1, 4, 5, 6 and 10 touch only a set, while 3, 7, 8,
  // 9 and 11 do both, and all of these but 11 also give the set its directory.
  switch (mode) {
    case 0: case 2: totals = true; break;
    case 1: target = r->set_new; break;
    case 3: target = r->set_new; assign = totals = true; break;
    case 4: target = r->set_cur; break;
    case 9: target = r->set_cur; assign = totals = true; break;
    case 5: target = r->set_prev; break;
    case 7: target = r->set_prev; assign = totals = true; break;
    case 6: target = r->set_next; break;
    case 8: target = r->set_next; assign = totals = true; break;
    case 10:
    case 11:
      // Without the extra set these modes do nothing and still report success.
      if (r->set_extra == nullptr) return 0;
      target = r->set_extra;
      totals = mode == 11;
      break;
    default: return -1;
  }
  int result = 0;
  if (target != nullptr) {
    // Only the label changes here and the old bits stay, so a set must be reset before it is
    // filled for another directory.
    if (assign) target->dir = static_cast<std::int32_t>(d);
    // A segment's bytes belong to an object counted already: it is no
    // second protected object.
    if (ro && !bytes_only) ++target->protected_count;
    target->size += size;
    if (bytes_only) {
      result = 1;
    } else if (fbm_set_idx(target, index) < 0) {
      return 1;  // already there: nothing more is counted
    } else {
      ++target->files;
      target->last = std::max(target->last, index);
    }
    if (mode == 3) {
      // Sets that show the same directory are refreshed after the new bit and counts are in place,
      // so they do not lag behind set_new.
      for (dcf_fnum_set* s : {r->set_cur, r->set_next, r->set_prev})
        if (s != nullptr && s != target && s->dir == target->dir) dcfu_bitmap_copy(s, target);
    }
  }
  if (!totals) return result;
  r->size += size;  // a segment's bytes too, in whichever directory it lies
  if (bytes_only) return 1;
  if (ro) ++r->protected_count;
  ++r->files;
  if (r->dir_count != nullptr && d >= 100 && d <= 999) ++r->dir_count[d - 100];
  r->highest = std::max(r->highest, index);
  r->current = std::max(r->current, index);
  // A value that is negative when read as signed counts as unset and is replaced by whichever
  // index comes first.
  if (static_cast<std::int32_t>(r->lowest) < 0 || r->lowest > index) r->lowest = index;
  return result;
}

void dcf_ele_count_adjust(dcf_root_t* r, std::uint32_t index, int add) {
  if (r == nullptr) return;
  // Any value of add other than 1 lowers the count.
  int step = add == 1 ? 1 : -1;
  r->protected_count += step;
  for_sets_of(r, dcfu_index_dir(index), [step](dcf_fnum_set& s) { s.protected_count += step; });
}

void dcf_ele_sub_size(dcf_root_t* r, std::uint32_t index, std::uint64_t size) {
  if (r == nullptr) return;
  // The sizes are unsigned, so the subtraction is capped: taking 150 from 100 leaves 0 instead of
  // wrapping to a huge number.
  r->size -= std::min(r->size, size);
  for_sets_of(r, dcfu_index_dir(index), [size](dcf_fnum_set& s) { s.size -= std::min(s.size, size); });
}

// Zero-based position of an object across the root. With files 1, 3 and 7 in directory 101 and
// five files in directory 100, file 7 of 101 is at 2 + 5 = 7. The directory must be in set_cur or
// set_new, otherwise the answer is -1.
int dcf_ele_pos(dcf_root_t* r, std::uint32_t index) {
  if (r == nullptr || r->set_cur == nullptr || r->dir_count == nullptr) return -1;
  const std::uint32_t d = dcfu_index_dir(index);
  // set_new may hold newer entries for this directory, so set_cur is overwritten from it before
  // counting. This can change which directory set_cur holds.
  if (r->set_new != nullptr && r->set_new->dir == static_cast<std::int32_t>(d) && r->set_cur != r->set_new)
    dcfu_bitmap_copy(r->set_cur, r->set_new);
  if (r->set_cur->dir != static_cast<std::int32_t>(d) || !fbm_has_idx(r->set_cur, index)) return -1;
  int pos = 0;
  for (int n = fbm_next_used(r->set_cur, 0); n > 0 && n < static_cast<int>(dcfu_index_file(index));
       n = fbm_next_used(r->set_cur, n))
    ++pos;
  for (std::uint32_t x = 100; x < d && x <= 999; ++x) pos += r->dir_count[x - 100];
  return pos;
}

// Counts from zero within the directory of set_cur and returns a file number, not an index. With
// files 1, 3 and 7, n = 2 gives 7 and n = 3 gives -1.
int dcf_ele_nth(const dcf_root_t* r, int n) {
  if (r == nullptr || r->set_cur == nullptr || n < 0) return -1;
  int k = fbm_next_used(r->set_cur, 0);
  for (int i = 0; i < n && k > 0; ++i) k = fbm_next_used(r->set_cur, k);
  return k;
}

// ---- pending ring: objects handed out and not yet complete

void dcf_ring_reset(dcf_ring_t* ring) {
  // Equal head and tail mean an empty ring, which is what zeroed fields give.
  if (ring != nullptr) *ring = dcf_ring_t{};
}

int dcf_ring_push(dcf_ring_t* ring, std::uint32_t index) {
  if (ring == nullptr) return -1;
  // One slot stays unused, because a completely filled ring would have head equal to tail and look
  // empty.
  if ((ring->tail + 1) % DCF_RING == ring->head) return -1;  // full at 15
  ring->slots[ring->tail] = index;
  ring->tail = (ring->tail + 1) % DCF_RING;
  return 0;
}

// Only the oldest or the newest entry can be taken out. An index in between gives -1 and stays in
// the ring.
int dcf_ring_remove(dcf_ring_t* ring, std::uint32_t index) {
  if (ring == nullptr || ring->head == ring->tail) return -1;
  if (ring->slots[ring->head] == index) {
    ring->slots[ring->head] = 0;
    ring->head = (ring->head + 1) % DCF_RING;
    return 0;
  }
  // Adding DCF_RING first keeps the result from going negative when tail is 0; it then becomes the
  // last slot.
  int last = (ring->tail + DCF_RING - 1) % DCF_RING;
  if (ring->slots[last] == index) {
    ring->slots[last] = 0;
    ring->tail = last;
    return 0;
  }
  return -1;
}

// ---- pending list of side-file bytes

int dcf_pend_add(dcf_pend_node_t** head, std::uint32_t key, std::uint64_t bytes) {
  if (head == nullptr) return -1;
  dcf_pend_node_t* last = nullptr;
  for (dcf_pend_node_t* n = *head; n != nullptr; n = n->next) {
    // Each key has one node, so bytes that arrive later for the same key are added to it.
    if (n->key == key) {
      n->bytes += bytes;
      return 0;
    }
    last = n;
  }
  auto* node = static_cast<dcf_pend_node_t*>(take(sizeof(dcf_pend_node_t), "Fail to get mpl, size %x"));
  if (node == nullptr) return -1;
  node->key = key;
  node->bytes = bytes;
  node->prev = last;
  // With no last node the list was empty, so the head itself must be set.
  if (last != nullptr) last->next = node; else *head = node;
  return 0;
}

// Takes the bytes waiting under a key and removes the node, so a second call for that key returns
// 0, the same answer as for a key never added.
std::uint64_t check_pending_dcf_ele(dcf_pend_node_t** head, std::uint32_t key) {
  if (head == nullptr) return 0;
  for (dcf_pend_node_t* n = *head; n != nullptr; n = n->next) {
    if (n->key != key) continue;
    // Saved first, because the node is released before the function returns.
    std::uint64_t bytes = n->bytes;
    if (n->prev != nullptr) n->prev->next = n->next; else *head = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    if (mw_mpl_rel(MW_MPL_HEAP, n) < 0) printk("check_pending_dcf_ele: Cannot remove Node");
    return bytes;
  }
  return 0;
}

int release_pending_list(dcf_pend_node_t** head) {
  if (head == nullptr) return -1;
  int result = 0;
  for (dcf_pend_node_t* n = *head; n != nullptr;) {
    // The link is read before the node goes back to the pool. A failed release is reported in the
    // result, but the walk goes on through the rest of the list.
    dcf_pend_node_t* next = n->next;
    if (mw_mpl_rel(MW_MPL_HEAP, n) < 0) {
      printk("release_pending_list: Cannot remove Node");
      result = -1;
    }
    n = next;
  }
  *head = nullptr;
  return result;
}
