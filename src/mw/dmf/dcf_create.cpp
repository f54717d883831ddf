// DCF file creation: the next free name in a directory with room (a new
// directory when the current one is full), segment and companion names of
// the last movie, entering written files and removing objects.
#include <algorithm>

#include "dcf.h"
#include "dcf_text.h"
#include "mw/async_op.h"

using dcf::Search;
using dcf::Text;

namespace {

struct Ctx {
  dcf_drive_t* drv = nullptr;
  dcf_root_t* num = nullptr;   // numbering root: the all-kinds root when there is one
  dcf_root_t* type = nullptr;  // root of the requested type
  dcf_group_t* group = nullptr;
  bool locked = false;  // the numbering root's mutex is held
};

bool has_all_kinds(const dcf_drive_t* drv) { return G_dcf->type_map[drv->slot * DCF_ROOT_TYPES + 3] == 3; }

bool context(int root_type, Ctx& c) {
  int slot = dcf_act_drive();
  c.drv = dcf_get_drive(slot);
  if (c.drv == nullptr || c.drv->slot < 0 || c.drv->groups == nullptr) return false;
  c.type = dcf_get_root(slot, root_type);
  if (c.type == nullptr) return false;
  c.num = has_all_kinds(c.drv) ? c.drv->roots[3] : c.type;
  c.group = &c.drv->groups[c.num->group];
  return c.num != nullptr;
}

template <typename F>
void for_group_roots(const Ctx& c, F f) {
  for (std::uint8_t t : c.group->types) {
    if (t == 0xff) break;
    if (dcf_root_t* r = c.drv->roots[t]) f(*r);
  }
}

int dir_files(const Ctx& c, int d) {
  if (d < 100 || d > 999 || c.num->dir_count == nullptr) return 0;
  if (has_all_kinds(c.drv)) return c.num->dir_count[d - 100];
  int n = 0;
  for_group_roots(c, [&](dcf_root_t& r) { n += r.dir_count != nullptr ? r.dir_count[d - 100] : 0; });
  return n;
}

const char16_t* suffix_on_card(std::uint32_t d) {
  const char16_t* n = reinterpret_cast<const char16_t*>(G_dcf->dir_names) + d * 9;
  return d >= 100 && d <= 999 && G_dcf->dir_names[d - 100] == d && n[0] != 0 ? n : nullptr;
}

bool group_at_limit(const Ctx& c) {
  bool at = false;
  for_group_roots(c, [&](dcf_root_t& r) { at = at || r.last_created >= r.max_index; });
  return at;
}

// Makes d the directory of every group root's set_new.
void take_as_new(const Ctx& c, int d) {
  for_group_roots(c, [&](dcf_root_t& r) {
    if (r.set_new == nullptr || r.set_new->dir == d) return;
    for (dcf_fnum_set* s : {r.set_extra, r.set_next, r.set_prev, r.set_cur}) {
      if (s != nullptr && s->dir == d && s->files > 0) {
        dcfu_bitmap_copy(r.set_new, s);
        return;
      }
    }
    dcfu_bitmap_reset(r.set_new);
    r.set_new->dir = d;
    if (!dbm_has(c.group, d)) return;
    // The background scan takes the roots' mutexes: never wait for the
    // refresh task while holding one.
    if (c.locked) dcfu_unlock(c.num->mutex);
    if (dcf_request_dir_refresh(&r, d, 1) == 0) dcf_wait_refresh(50);
    if (c.locked) dcfu_lock(c.num->mutex);
  });
}

void post_remove_if_empty(const dcf_root_t& r, int d) {
  if ((G_dcf->cfg.flags & 0x1000u) == 0) return;
  char16_t dir[DCF_ROOT_PATH + 16];
  Text t(dir, DCF_ROOT_PATH + 16);
  const char16_t* sfx = suffix_on_card(static_cast<std::uint32_t>(d));
  t.put(r.path).put(r.sep).num(static_cast<std::uint32_t>(d), r.dir_digits).put(sfx ? sfx : r.dir_suffix, 8);
  if (t.ok()) mw_async_op_cmd(0x07000010u, reinterpret_cast<VP_INT>(dir), static_cast<VP_INT>(r.root_type | 0x10000u));
}

// A directory after *d with room; new objects never go to directory 100.
int move_to_new_dir(const Ctx& c, int* d) {
  const dcf_config_t& cfg = G_dcf->cfg;
  int start = *d + 1;
  if (start < cfg.min_dir_num) start = cfg.min_dir_num;
  bool wrapped = false;
  for (int x = std::max(start, 101);; ++x) {
    if (x > 999 || x > cfg.max_dir_num) {
      if ((cfg.flags & 0x2u) && !wrapped) {
        wrapped = true;
        x = std::max<int>(cfg.min_dir_num, 101) - 1;
        continue;
      }
      G_dcf->status |= 0x2u;
      return -2;
    }
    if (dir_files(c, x) >= cfg.max_file_num) continue;
    std::uint32_t probe = dcfu_make_index(static_cast<std::uint32_t>(x), 1);
    int exists = dcfu_obj_dir_exists(c.num, probe);
    if (exists == 1) {
      const char16_t* sfx = suffix_on_card(static_cast<std::uint32_t>(x));
      if (!(cfg.flags & 0x20u) && (sfx == nullptr || mw_wcsicmp(sfx, c.num->dir_suffix) != 0)) {
        post_remove_if_empty(*c.num, x);
        continue;
      }
    } else {
      int made = dcfu_create_obj_dir(c.num, probe);
      if (made == -2 || made == -3) {
        printk("dmf_dcf_create_file:Could not create new dir");
        return -1;
      }
      if (made < 0) continue;
    }
    *d = x;
    take_as_new(c, x);
    return 0;
  }
}

// The next free index after `index`; negative when none.
std::int64_t next_free_index(const Ctx& c, std::uint32_t index) {
  const dcf_config_t& cfg = G_dcf->cfg;
  if (cfg.create_mode == 0 && group_at_limit(c)) {
    G_dcf->status |= 0x4u;
    return -3;
  }
  int d = static_cast<int>(dcfu_index_dir(index));
  std::uint32_t pos = index;
  auto move = [&]() -> int {
    if (move_to_new_dir(c, &d) < 0) return -1;
    std::int64_t last = get_last_file_index(c.num->set_new);
    pos = last > 0 ? static_cast<std::uint32_t>(last) : dcfu_make_index(static_cast<std::uint32_t>(d), 0);
    return 0;
  };
  if (d < cfg.min_dir_num || d == 100 || dcfu_create_obj_dir(c.num, dcfu_make_index(d, 1)) < 0) {
    if (move() < 0) return -1;
  } else if (dir_files(c, d) < cfg.max_file_num) {
    const char16_t* sfx = suffix_on_card(static_cast<std::uint32_t>(d));
    if (!(cfg.flags & 0x20u) && sfx != nullptr && mw_wcsicmp(sfx, c.num->dir_suffix) != 0) {
      post_remove_if_empty(*c.num, d);
      if (move() < 0) return -1;
    }
  } else if (move() < 0) {
    return -1;
  }
  for (int tries = 0; tries < 2; ++tries) {
    std::int64_t n = -1;
    if (cfg.flags & 0x4u) {
      // The position plus one, past every number in use: the position may
      // lie below files already there (a restored position).
      for (std::uint32_t k = pos + 1; dcfu_index_file(k) <= 9999 && dcfu_index_dir(k) == dcfu_index_dir(pos); ++k) {
        bool used = dcf_ele_exists(c.num, k) == 0;
        for_group_roots(c, [&](dcf_root_t& r) { used = used || fbm_has_idx(r.set_new, k); });
        if (!used) {
          n = k;
          break;
        }
      }
    } else {
      n = fbm_next_free_idx(c.num->set_new, pos);
      // Another root of the group may list the number already.
      while (n > 0) {
        bool used = false;
        for_group_roots(c, [&](dcf_root_t& r) { used = used || fbm_has_idx(r.set_new, static_cast<std::uint32_t>(n)); });
        if (!used) break;
        n = fbm_next_free_idx(c.num->set_new, static_cast<std::uint32_t>(n));
      }
    }
    if (n > 0 && dcfu_check_root_index(c.num, static_cast<std::uint32_t>(n)) == 0) return n;
    if (cfg.create_mode == 2) {
      std::int64_t low = fbm_first_free_idx(c.num->set_new);
      if (low > 0) return low;
    }
    if (pos >= c.num->max_index && cfg.create_mode == 0) {
      G_dcf->status |= 0x4u;
      return -3;
    }
    if (move() < 0) return -1;
  }
  return -1;
}

// The name handed out for each drive slot's last movie: a date-stamped name
// cannot be built again later, the clock has moved on.
struct MovieName {
  std::uint32_t index;
  char16_t name[DCF_ROOT_PATH + 48];
};
MovieName g_movie[DCF_DRIVES];

void remember_movie(const Ctx& c, std::uint32_t idx, const char16_t* name) {
  if (c.drv->slot >= DCF_DRIVES) return;
  MovieName& m = g_movie[c.drv->slot];
  Text t(m.name, DCF_ROOT_PATH + 48);
  t.put(name);
  m.index = t.ok() ? idx : 0;
}

// The last movie's actual name: as handed out, else as found on the card.
int movie_name(const Ctx& c, std::uint32_t movie, const char16_t* ext, char16_t* name, int codes) {
  if (dcfu_date_base_len(c.type) == 0) return dcfu_make_file_name(c.type, movie, ext, codes, name, nullptr, 0);
  if (c.drv->slot < DCF_DRIVES && g_movie[c.drv->slot].index == movie) {
    Text t(name, codes);
    t.put(g_movie[c.drv->slot].name);
    if (t.ok()) return 0;
  }
  return dcfu_index_to_fn(movie, name, codes, c.type->root_type);
}

// Name of the last movie with segment digits and/or the custom suffix.
int side_name(const Ctx& c, const char16_t* ext, char16_t* out, int codes, int seg, bool custom) {
  std::uint32_t movie = c.group->last_created;
  if (movie == 0) return -1;
  char16_t name[DCF_ROOT_PATH + 48];
  if (movie_name(c, movie, ext, name, DCF_ROOT_PATH + 48) < 0) return -1;
  int dot = -1;
  for (int i = 0; name[i] != 0; ++i)
    if (name[i] == u'.') dot = i;
  if (dot < 0) return -1;
  if (seg > 0) {  // segment 0 is the main file itself
    if (seg >= 100) return -1;
    int at = dot - c.type->file_digits - 2;
    if (at < 0) return -1;
    name[at] = static_cast<char16_t>(u'0' + seg / 10);
    name[at + 1] = static_cast<char16_t>(u'0' + seg % 10);
  }
  Text o(out, codes);
  for (int i = 0; i < dot; ++i) o.put(name[i]);
  if (custom) o.put(u'_').put(G_dcf->custom_sfx, 5);
  o.put(ext);
  if (!o.ok()) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

// Kinds 1-3: the next segment or a companion of the group's last movie.
int next_file_name(const Ctx& c, int kind, const char16_t* dext, char16_t* out, int codes) {
  switch (kind) {
    case 1: {
      dcf_root_t& r = *c.type;
      int seg;
      if (c.group->last_created == r.last_created) {
        seg = r.seg_count;
        if (seg >= 100) return -1;
        ++r.seg_count;
      } else {
        dcf_obj_info_t info{};
        if (dcfu_get_obj_info(&r, &info, c.group->last_created, nullptr, 0) < 0) return -1;
        seg = info.count;
      }
      return side_name(c, dext, out, codes, seg, false);
    }
    case 2: return side_name(c, dext, out, codes, -1, true);
    case 3: return side_name(c, dext, out, codes, std::max(c.type->seg_count - 1, 0), true);
    default: printk("Error create file type"); return -1;
  }
}

// Clears every file of one number in the ring's directory from the card and
// the tables, however many the object has. A protected file is never
// overwritten: the number counts as a failed deletion.
int ring_clear(const Ctx& c, std::uint32_t idx) {
  constexpr int kPat = DCF_ROOT_PATH + 48;
  char16_t pat[kPat], dir[kPat];
  if (dcfu_make_obj_pattern(c.type, idx, pat, kPat, dir, kPat) < 0) return -1;
  {
    Search s;
    if (!s.ok()) return -1;
    for (bool more = s.first(pat, 0x63u); more; more = s.next())
      if (s.attr() & 0x01u) return -1;
  }
  const bool listed = c.type->set_new != nullptr && fbm_has_idx(c.type->set_new, idx);
  bool forgotten = false;
  // Names first, deletions after, a batch at a time: the search must not
  // see its own deletions. 99 segments and the side files take a few.
  constexpr int kBatch = 24;
  for (int round = 0; round < 16; ++round) {
    char16_t files[kBatch][kPat];
    std::uint64_t sizes[kBatch];
    int n = 0;
    {
      Search s;
      if (!s.ok()) return -1;
      for (bool more = s.first(pat, 0x63u); more && n < kBatch; more = s.next()) {
        Text t(files[n], kPat);
        t.put(dir).put(s.name());
        if (!t.ok()) return -1;
        sizes[n++] = s.size();
      }
    }
    if (n == 0) return 0;
    for (int i = 0; i < n && !forgotten; ++i)
      if (dcfu_is_dcf_name(c.type, files[i]) && !dcfu_prefix_tail_digits(c.type, files[i])) {
        dcf_ds_forget(idx, files[i]);
        forgotten = true;
      }
    for (int i = 0; i < n; ++i) {
      if (ff_remove(files[i]) < 0) return -1;
      const int kind = dcfu_ext_type(files[i]);
      if (listed && kind >= 0 && kind < 3 && dcfu_is_dcf_name(c.type, files[i]))
        dcf_del_file_at_real_root(kind, files[i], idx, sizes[i]);
    }
  }
  return -1;  // files that do not go
}

// Ring numbering: the number after the position in the same directory,
// once round from 1 when it passes the directory's limit.
std::int64_t ring_next(const Ctx& c, std::uint32_t pos, int dir) {
  const int limit = G_dcf->cfg.max_file_num;
  int n = static_cast<int>(dcfu_index_file(pos)) + 1;
  bool wrapped = false;
  for (int tries = 0; tries <= 2 * limit; ++tries, ++n) {
    if (n > limit) {
      if (wrapped) return -1;
      wrapped = true;
      n = 1;
    }
    const std::uint32_t idx = dcfu_make_index(static_cast<std::uint32_t>(dir), static_cast<std::uint32_t>(n));
    if (ring_clear(c, idx) == 0) return idx;
  }
  return -1;
}

}  // namespace

int dmf_dcf_create_file(int root_type, const char16_t* ext, char16_t* out, int codes, int kind) {
  if (G_dcf == nullptr) return -1;
  G_dcf->status &= ~0x6u;
  if (out == nullptr || codes <= 0) return -1;
  std::fill(out, out + codes, u'\0');
  if (root_type == 3 || ext == nullptr) return -1;
  Ctx c;
  if (!context(root_type, c)) return -1;
  char16_t dext[8];
  Text e(dext, 8);
  if (ext[0] != u'.') e.put(u'.');
  e.put(ext, 6);
  if (!e.ok()) return -1;
  if (kind != 0) {
    if (root_type != 2) return -1;
    // The file being recorded is the newest segment; a companion is the
    // secondary stream's and leaves it as it was. Building the main name
    // on the way must not change it either.
    char16_t recording[DCF_LAST_NAME_CODES];
    Text keep(recording, DCF_LAST_NAME_CODES);
    keep.put(dcfu_last_name());
    const int r = next_file_name(c, kind, dext, out, codes);
    if (kind == 1 && r == 0) dcfu_set_last_name(out);
    else if (keep.ok()) dcfu_set_last_name(recording);
    return r;
  }
  dcf_ele_flush_pending(c.type, c.num != c.type ? c.num : nullptr);
  const dcf_config_t& cfg = G_dcf->cfg;
  std::uint32_t pos = c.num->last_created;
  if (dcfu_check_root_index(c.num, pos) < 0 && dcfu_index_file(pos) != 0) pos = 0;
  int target;
  if (dcfu_index_dir(pos) < 100 || dcfu_check_root_index(c.num, dcfu_make_index(dcfu_index_dir(pos), 1)) < 0) {
    // No valid position: a directory with room from the group's last one.
    int start = c.group->last_dir > 0 ? c.group->last_dir + 100 : cfg.min_dir_num;
    if (!has_all_kinds(c.drv) && group_at_limit(c)) {
      if (cfg.create_mode == 0) return -1;
      if (cfg.create_mode == 1) start = cfg.min_dir_num;
    }
    target = start - 1;
    if (move_to_new_dir(c, &target) < 0) return -1;
    pos = dcfu_make_index(static_cast<std::uint32_t>(target), 0);
  } else {
    target = static_cast<int>(dcfu_index_dir(pos));
    if (target == 100) {  // never written: continue in 101
      target = 101;
      pos = dcfu_make_index(101, 0);
    }
  }
  if (c.num->set_new == nullptr) return -1;
  if (c.num->set_new->dir != target) take_as_new(c, target);
  if (cfg.create_mode == 3) {
    dcf_wait_refresh(50);
    // The ring's directory must be there for the name handed out (a fresh
    // card has none yet).
    if (dcfu_create_obj_dir(c.num, dcfu_make_index(static_cast<std::uint32_t>(target), 1)) < 0) {
      printk("dmf_dcf_create_file:Could not create new dir");
      return -1;
    }
  }
  std::int64_t found = cfg.create_mode == 3 ? ring_next(c, pos, target) : 0;
  dcfu_lock(c.num->mutex);
  c.locked = true;
  if (cfg.create_mode != 3) found = next_free_index(c, pos);
  c.locked = false;
  if (found < 0) {
    dcfu_unlock(c.num->mutex);
    return -1;
  }
  const auto idx = static_cast<std::uint32_t>(found);
  // The name first: a name the caller cannot take leaves the tables alone.
  if (dcfu_make_file_name(c.type, idx, dext, codes, out, nullptr, 0) < 0) {
    dcfu_unlock(c.num->mutex);
    return -1;
  }
  for (dcf_root_t* r : {c.num, c.type != c.num ? c.type : nullptr}) {
    if (r == nullptr) continue;
    dcf_ele_add(r, idx, 0, 0, 3);
    r->last_created = idx;
    r->current = idx;
    r->seg_count = 1;
    r->last_attr = 0;
  }
  dcf_ring_push(&c.type->ring, idx);
  if (root_type == 2) remember_movie(c, idx, out);
  dcfu_unlock(c.num->mutex);
  for_group_roots(c, [idx](dcf_root_t& r) { r.last_created = idx; });
  if (root_type == 2) c.group->last_created = idx;
  if (dcf_ds_enabled()) {
    dcf_wait_refresh(50);  // the scan may be rebuilding the date files
    // The date view is an index the next scan rebuilds: a full date table
    // or a date-file error must not refuse the recording already named.
    if (ds_insert_file(c.drv, idx, dcf_ds_today()) < 0) printk("Fail to insert_to_date_seg");
  }
  return 0;
}

int dcf_add_obj(int root_type, const char16_t* name) {
  Ctx c;
  if (name == nullptr || !context(root_type, c)) return -1;
  dcf_obj_info_t info{};
  if (check_dcf_ele_by_fn(c.type, name, &info) < 0) return -1;
  dcf_forget_in_progress(c.drv->slot, dcfu_fn_to_index(name, c.type->dir_digits, c.type->file_digits));
  return dcf_enter_obj(root_type, name, info);
}

int dcf_enter_obj(int root_type, const char16_t* name, const dcf_obj_info_t& info) {
  Ctx c;
  if (name == nullptr || !context(root_type, c)) return -1;
  std::uint32_t idx = dcfu_fn_to_index(name, c.type->dir_digits, c.type->file_digits);
  const int d = static_cast<int>(dcfu_index_dir(idx));
  dcf_root_t* other = c.type;
  if (root_type == 3) {
    int kind = dcfu_ext_type(name);
    other = kind >= 0 ? c.drv->roots[kind] : nullptr;
  } else if (has_all_kinds(c.drv)) {
    other = c.drv->roots[3];
  }
  bool entered = false;
  for (dcf_root_t* r : {c.type, other}) {
    if (r == nullptr || (r == other && other == c.type)) continue;
    int mode = -1;
    if (r->set_new != nullptr && r->set_new->dir == d) mode = 3;
    else if (r->set_cur != nullptr && r->set_cur->dir == d) mode = 9;
    else if (r->set_next != nullptr && r->set_next->dir == d) mode = 8;
    else if (r->set_prev != nullptr && r->set_prev->dir == d) mode = 7;
    if (mode < 0) continue;
    dcfu_lock(r->mutex);
    dcf_ele_add(r, idx, info.readonly ? 1u : 0u, info.size, mode);
    dcfu_unlock(r->mutex);
    entered = true;
  }
  if (!entered) return 0;  // its directory is in no window: nothing to enter
  int number = c.drv->slot * DCF_ROOT_TYPES + root_type;
  return static_cast<int>((idx & ~0x40000000u) | (static_cast<std::uint32_t>(number) << 27));
}

int dcf_del_file_at_real_root(int root_type, const char16_t* name, std::uint32_t index, std::uint64_t size) {
  if (name == nullptr) return -1;
  if (dcfu_is_thm(name) || dcfu_is_ifo(name) || dcfu_has_custom_sfx(name)) return 0;
  Ctx c;
  if (!context(root_type, c)) return -1;
  dcf_root_t* other = nullptr;
  if (root_type == 3) {
    int kind = dcfu_ext_type(name);
    other = kind >= 0 ? c.drv->roots[kind] : nullptr;
  } else if (has_all_kinds(c.drv)) {
    other = c.drv->roots[3];
  }
  if (size == 0) {
    dcf_obj_info_t info{};
    if (check_dcf_ele_by_fn(c.type, name, &info) == 0) size = info.size;
  }
  for (dcf_root_t* r : {c.type, other}) {
    if (r == nullptr) continue;
    dcfu_lock(r->mutex);
    int res = del_dcf_ele(r, index, name, size);
    dcfu_unlock(r->mutex);
    if (res < 0) return -1;
  }
  return 0;
}

int dmf_dcf_del_obj(int root_type, const char16_t* name, int check) {
  Ctx c;
  if (name == nullptr || !context(root_type, c)) return -1;
  dcf_ele_flush_pending(c.type, c.num != c.type ? c.num : nullptr);
  std::uint32_t idx = dcfu_fn_to_index(name, c.type->dir_digits, c.type->file_digits);
  if (dcfu_check_root_index(c.type, idx) < 0) {
    printk("dmf_dcf_del_obj: invalid filename (1)");
    return -1;
  }
  if (check) {
    int ro = dcfu_is_readonly(name);
    if (ro < 0) {
      printk("DCF object(%d) was not created", static_cast<int>(idx));
      return -1;
    }
    if (ro == 1) {
      printk("DCF object(%d) is locked", static_cast<int>(idx));
      return 1;
    }
  }
  dcf_ds_forget(idx, name);
  int res = dcf_del_file_at_real_root(root_type, name, idx, 0);
  if (dcfu_ext_type(name) == 2) {
    char16_t thm[DCF_ROOT_PATH + 48];
    Text t(thm, DCF_ROOT_PATH + 48);
    int dot = -1;
    for (int i = 0; name[i] != 0; ++i)
      if (name[i] == u'.') dot = i;
    for (int i = 0; i <= dot; ++i) t.put(name[i]);
    t.put(u"THM");
    if (dot >= 0 && t.ok()) ff_remove(thm);
  }
  return res;
}

int dcf_get_cur_id(int root_type) {
  Ctx c;
  if (!context(root_type, c)) return -1;
  return static_cast<int>(c.num->last_created);
}

int dcf_set_cur_id(int root_type, std::uint32_t index) {
  Ctx c;
  if (!context(root_type, c)) return -1;
  dcf_wait_refresh(50);
  dcf_root_t* r = c.num;
  if (index == DCF_NO_INDEX_YET) {
    r->last_created = index;
    return 0;
  }
  if (dcfu_check_root_index(c.type, index) < 0) return -1;
  const dcf_config_t& cfg = G_dcf->cfg;
  const int d = static_cast<int>(dcfu_index_dir(index));
  if (cfg.create_mode == 3) {
    take_as_new(c, d);
    r->last_created = index;
    return 0;
  }
  if (cfg.flags & 0x200u) {
    std::uint32_t keep = dcfu_index_dir(r->last_created);
    if (dcfu_index_file(index) < dcfu_index_file(r->last_created)) return -1;
    r->last_created = dcfu_make_index(keep, dcfu_index_file(index));
    return 0;
  }
  if (index < r->last_created && r->last_created >= r->max_index) return -1;
  if (r->set_new != nullptr && r->set_new->dir != d) take_as_new(c, d);
  r->last_created = index;
  return 0;
}
