// DCF element navigation across directories through the window of cached
// directory sets (prev, cur, next), and the removal of an object from the
// tables.
#include <algorithm>
#include <utility>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/async_op.h"

namespace {

// Walks a root's objects in index order, forwards or backwards, wrapping at the ends. A step first
// looks in the bitmap of set_cur; when that directory runs out, neighbour_dir picks another from
// dir_count and enter_dir moves the window by swapping set pointers and loading what is missing.
// The stepping calls then store the index in r->current and refill the cached details. Deletion
// uses the same walk to find the object that takes over. No root mutex is taken here; the
// navigation commands hold it around their calls.
bool holds(const dcf_fnum_set* s, int d) { return s != nullptr && s->dir == d; }

// Next (step +1) or previous (-1) non-empty directory after d, wrapping
// once; d itself comes last. 0 when every directory is empty.
int neighbour_dir(const dcf_root_t* r, int d, int step) {
  if (r->dir_count == nullptr) return 0;
  for (int k = 1; k <= DCF_DIRS; ++k) {
    // Adding DCF_DIRS twice keeps the dividend from going negative: from directory 100 with step
    // -1, the first try gives DCF_DIRS - 1 after the modulo, the last slot of the table.
    int x = (d - 100 + step * k + DCF_DIRS * 2) % DCF_DIRS + 100;
    if (r->dir_count[x - 100] > 0) return x;
  }
  return 0;
}

// Loads directory d into *target: a copy of a set that already holds it,
// else a rescan of the refresh task in the given mode.
void load_set(dcf_root_t* r, dcf_fnum_set** target, int d, int mode) {
  for (dcf_fnum_set* s : {r->set_new, r->set_cur, r->set_next, r->set_prev, r->set_extra}) {
    // The target is skipped because it is about to be overwritten. An empty set is no source,
    // since a set is labelled with its directory before its scan has filled it; set_new is the
    // exception and is copied even when empty.
    if (s != nullptr && s != *target && holds(s, d) && (s->files > 0 || s == r->set_new)) {
      dcfu_bitmap_copy(*target, s);
      return;
    }
  }
  dcfu_bitmap_reset(*target);
  (*target)->dir = d;
  if (dcf_request_dir_refresh(r, d, mode) == 0) dcf_wait_refresh_for(r, 50);
}

// cur_flags packs thm as 1, ifo as 2 and the low bit of custom as 4, so an object with thm and
// custom gets 5. dcf_ele_next_filtered tests these bits.
void fill_cur(dcf_root_t* r, dcf_obj_info_t* info) {
  dcf_obj_info_t i{};
  dcfu_get_obj_info(r, &i, r->current, nullptr, 0);
  r->cur_count = i.count;
  r->cur_flags = static_cast<std::uint16_t>((i.thm ? 1 : 0) | (i.ifo ? 2 : 0) | ((i.custom & 1) ? 4 : 0));
  r->cur_readonly = static_cast<std::int16_t>(i.readonly);
  r->cur_size = static_cast<std::uint32_t>(i.size);
  if (info != nullptr) *info = i;
}

// Makes d the current directory, rotating the window by one step.
std::uint32_t enter_dir(dcf_root_t* r, int nd, int step) {
  const int load_mode = 4, ahead_mode = step > 0 ? 6 : 5;
  // These are references to the root's own fields, so the swaps below rotate the window itself and
  // one body serves both directions.
  dcf_fnum_set*& ahead = step > 0 ? r->set_next : r->set_prev;
  dcf_fnum_set*& behind = step > 0 ? r->set_prev : r->set_next;
  if (holds(ahead, nd) && ahead->files > 0) {
    // After both swaps the old current set lies behind and the oldest one is left in ahead, to be
    // refilled below. An empty current set is not moved behind, so it does not displace a filled
    // one.
    if (r->set_cur->files > 0) std::swap(behind, r->set_cur);
    std::swap(r->set_cur, ahead);
  } else {
    std::swap(ahead, r->set_cur);  // the old current set waits in `ahead`
    load_set(r, &r->set_cur, nd, load_mode);
    if (ahead->files > 0) std::swap(behind, ahead);
  }
  int after = neighbour_dir(r, nd, step);
  if (after != 0) load_set(r, &ahead, after, ahead_mode);
  dcf_wait_refresh_for(r, 50);
  // Going forward enters at the directory's first object, going back at its last.
  int n = step > 0 ? fbm_next_used(r->set_cur, 0) : fbm_last_used(r->set_cur);
  return n > 0 ? dcfu_make_index(static_cast<std::uint32_t>(nd), static_cast<std::uint32_t>(n)) : 0;
}

// index need not exist any more: del_dcf_ele passes one whose bit it has just cleared. A result of
// 0 means there is no object to step to.
std::uint32_t step_idx(dcf_root_t* r, std::uint32_t index, int step) {
  if (r == nullptr || r->set_cur == nullptr) return 0;
  dcf_wait_refresh_for(r, 50);
  const int d = static_cast<int>(dcfu_index_dir(index));
  if (holds(r->set_cur, d)) {
    int f = static_cast<int>(dcfu_index_file(index));
    int n = step > 0 ? fbm_next_used(r->set_cur, f) : fbm_prev_used(r->set_cur, f);
    if (n > 0) return dcfu_make_index(static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(n));
  }
  int nd = neighbour_dir(r, d, step);
  if (nd == 0) nd = (G_dcf->cfg.flags & 0x80u) ? d : 100;
  return enter_dir(r, nd, step);
}

}  // namespace

std::uint32_t dcf_ele_next_idx(dcf_root_t* r, std::uint32_t index) { return step_idx(r, index, 1); }
std::uint32_t dcf_ele_prev_idx(dcf_root_t* r, std::uint32_t index) { return step_idx(r, index, -1); }

// r->current changes once the step has succeeded, so a failed step leaves it as it was.
static int step_cur(dcf_root_t* r, dcf_obj_info_t* info, int step) {
  if (r == nullptr || r->files <= 0 || r->current == 0) return -1;
  std::uint32_t i = step_idx(r, r->current, step);
  if (i == 0) return -1;
  r->current = i;
  fill_cur(r, info);
  return static_cast<int>(i);
}

int dcf_ele_next(dcf_root_t* r, dcf_obj_info_t* info) { return step_cur(r, info, 1); }
int dcf_ele_prev(dcf_root_t* r, dcf_obj_info_t* info) { return step_cur(r, info, -1); }

// Stops at the highest object even if it lacks the wanted bits, so a positive result alone does
// not prove a match. The guard bounds the walk by the number of files.
int dcf_ele_next_filtered(dcf_root_t* r, dcf_obj_info_t* info, std::uint16_t wanted) {
  if (r == nullptr) return -1;
  for (int guard = 0; guard <= r->files; ++guard) {
    int i = dcf_ele_next(r, info);
    if (i < 0) return -1;
    if ((r->cur_flags & wanted) == wanted || r->current >= r->highest) return i;
  }
  return -1;
}

int dcf_ele_set_cur(dcf_root_t* r, std::uint32_t index) {
  if (r == nullptr || r->set_cur == nullptr) return -1;
  const int d = static_cast<int>(dcfu_index_dir(index));
  bool known = false;
  for (const dcf_fnum_set* s : {r->set_new, r->set_cur, r->set_next, r->set_prev})
    if (holds(s, d)) known = known || fbm_has_idx(s, index);
  if (!known && dcf_ele_exists(r, index) < 0) return -1;
  // An empty current set is loaded again when set_new holds the directory, because load_set can
  // then copy from it.
  if (!holds(r->set_cur, d) || (r->set_cur->files == 0 && r->set_new != nullptr && holds(r->set_new, d)))
    load_set(r, &r->set_cur, d, 4);
  int p = neighbour_dir(r, d, -1), n = neighbour_dir(r, d, 1);
  if (p == 0) {
    printk("could not update prev buffer");
    return -1;
  }
  if (!holds(r->set_prev, p)) load_set(r, &r->set_prev, p, 5);
  if (n == 0) {
    printk("could not update next buffer");
    return -1;
  }
  if (!holds(r->set_next, n)) load_set(r, &r->set_next, n, 6);
  dcf_wait_refresh_for(r, 50);
  // A new object makes the cached details stale. cur_count 0 marks them as unread, which file_size
  // in the navigation commands checks before it uses cur_size.
  if (index != r->current) {
    r->current = index;
    r->cur_count = 0;
    r->cur_flags = 0;
    r->cur_readonly = 0;
    r->cur_size = 0;
  }
  return 0;
}

// lowest above max_index is the mark that del_dcf_ele leaves for a root without objects.
int dcf_ele_first(dcf_root_t* r, dcf_obj_info_t* info) {
  if (r == nullptr || r->files <= 0 || r->lowest > r->max_index) return -1;
  if (dcf_ele_set_cur(r, r->lowest) < 0) return -1;
  fill_cur(r, info);
  return static_cast<int>(r->current);
}

int dcf_ele_reload_cur(dcf_root_t* r, dcf_obj_info_t* info) {
  if (r == nullptr || r->current == 0) return -1;
  fill_cur(r, info);
  return static_cast<int>(r->current);
}

int del_dcf_ele(dcf_root_t* r, std::uint32_t index, const char16_t* name, std::uint64_t size) {
  if (r == nullptr || G_dcf == nullptr) return -1;
  const std::uint32_t d = dcfu_index_dir(index);
  const int di = static_cast<int>(d);
  const std::uint32_t flags = G_dcf->cfg.flags;
  dcf_ele_sub_size(r, index, size);
  if (name != nullptr && dcfu_prefix_tail_digits(r, name)) return 0;  // a segment: bytes only
  // The counts drop before the search for a replacement, so files > 0 tells whether anything
  // remains and neighbour_dir passes over a directory that has just become empty.
  if (r->files > 0) --r->files;
  if (r->dir_count != nullptr && d >= 100 && d <= 999 && r->dir_count[d - 100] > 0) --r->dir_count[d - 100];
  if ((flags & 0x1000u) && r->dir_count != nullptr && d >= 100 && d <= 999 && r->dir_count[d - 100] == 0) {
    dcf_drive_t* drv = dcf_get_drive(G_dcf->act_drive);
    // last_dir counts from 0, so directory 105 is 5 there. That directory is kept even when empty.
    bool last_dir = drv != nullptr && drv->groups != nullptr && drv->groups[r->group].last_dir == di - 100;
    int sep = -1;
    for (int i = 0; name != nullptr && name[i] != 0; ++i)
      if (name[i] == u'\\' || name[i] == u'/') sep = i;
    if (sep < 0) {
      printk("del_dcf_ele: Fail to Remove Empty Dir");
    } else if (!last_dir) {
      char16_t dir[DCF_ROOT_PATH + 16];
      dcf::Text t(dir, DCF_ROOT_PATH + 16);
      for (int i = 0; i < sep; ++i) t.put(name[i]);
      if (t.ok())
        mw_async_op_cmd(0x07000010u, reinterpret_cast<VP_INT>(dir), static_cast<VP_INT>(r->root_type | 0x10000u));
    }
  }
  // The objects after and before the deleted one in its directory.
  std::uint32_t replacement = 0, before = 0;
  auto found = [](std::int64_t n) { return n > 0 ? static_cast<std::uint32_t>(n) : 0u; };
  // Several sets can hold the same directory, so the bit is cleared in each. The first set with an
  // answer supplies the neighbours.
  for (dcf_fnum_set* s : {r->set_new, r->set_extra, r->set_prev, r->set_cur, r->set_next}) {
    if (!holds(s, di) || !fbm_has_idx(s, index)) continue;
    fbm_clr_idx(s, index);
    if (s->files > 0) --s->files;
    if (replacement == 0) replacement = found(fbm_next_used_idx(s, index));
    if (before == 0) before = found(fbm_prev_used_idx(s, index));
  }
  // Nothing later is left in this directory, so the walk goes on to the others, may wrap to the
  // start, and moves the window on its way.
  if (replacement == 0 && r->files > 0) replacement = dcf_ele_next_idx(r, index);
  for (dcf_fnum_set* s : {r->set_new, r->set_extra, r->set_prev, r->set_cur, r->set_next})
    if (s != nullptr && s->last == index) s->last = replacement;
  if (r->current == index) r->current = replacement;
  if ((flags & 0x80u) == 0 && holds(r->set_new, di) && r->last_created == index) {
    const bool other_dir = replacement != 0 && dcfu_index_dir(replacement) != d;
    if ((flags & 0x1000u) == 0) {
      // The mark stays in directory d: with no later object there, it becomes file number 0 of d.
      r->last_created = other_dir || replacement == 0 ? dcfu_make_index(d, 0) : replacement;
    } else if (replacement == 0) {
      r->last_created = dcfu_make_index(static_cast<std::uint32_t>(G_dcf->cfg.min_dir_num) + 1, 0);
    } else {
      // The mark follows the replacement into another directory, and set_new is loaded with that
      // directory so the two agree.
      if (other_dir) load_set(r, &r->set_new, static_cast<int>(dcfu_index_dir(replacement)), 1);
      r->last_created = replacement;
    }
  }
  // The next object after the highest is the lowest (the walk wraps): the
  // new highest is the one before it.
  if (r->highest == index) {
    if (before == 0 && r->files > 0) before = dcf_ele_prev_idx(r, index);
    r->highest = before;
  }
  // max_index + 1 marks an empty root; dcf_ele_first and is_end test for it.
  if (r->lowest == index) r->lowest = replacement != 0 ? replacement : r->max_index + 1;
  return 0;
}
