// Moves into directory 100 cut off by a power loss, finished at the
// activation. A protect moves a clip there by renames, each of which writes
// the new name before it removes the old one: a cut in between leaves one
// file under two names sharing a chain of clusters. Left so, the old name
// is a clip like any other, and its deletion (the loop takes it as the
// oldest) would free the protected clip's clusters for the next recording.
#include <cstring>

#include "dcf.h"
#include "dcf_text.h"

using dcf::Search;
using dcf::Text;

namespace {

constexpr int kPattern = 200;
constexpr int kPath = 128;
// New objects never go to directory 100: what is there came by a move.
constexpr std::uint32_t kMovedTo = 100;
// Files of directory 100 checked by one activation.
constexpr int kCandidates = 16;

// A file of directory 100 that has no read-only mark yet: a protect marks
// its clip only once the move is done.
struct Candidate {
  char16_t path[kPath];
  std::uint64_t size;
  std::uint16_t date, time;
  bool done;
};

bool same_path(const char16_t* a, const char16_t* b) { return mw_wcsicmp(a, b) == 0; }

// Creation time to the hundredth: a rename keeps the whole entry, so the two
// names of one file agree in it too.
bool created(const char16_t* path, ff_stat_t& st) { return ff_stat(path, &st) >= 0; }

bool same_file_times(const char16_t* a, const char16_t* b) {
  ff_stat_t x{}, y{};
  return created(a, x) && created(b, y) && x.kit.cdate == y.kit.cdate && x.kit.ctime == y.kit.ctime &&
         x.kit.ctime_cs == y.kit.ctime_cs && x.kit.mdate == y.kit.mdate && x.kit.mtime == y.kit.mtime;
}

// Directory numbers of the root on the card (bit d - 100).
struct DirSet {
  std::uint8_t bits[113] = {};
  void add(std::uint32_t d) { bits[(d - 100) / 8] = static_cast<std::uint8_t>(bits[(d - 100) / 8] | 1u << ((d - 100) % 8)); }
  bool has(std::uint32_t d) const { return (bits[(d - 100) / 8] >> ((d - 100) % 8)) & 1u; }
};

// The unmarked files of the root's directory 100 (every directory of that
// number); false when there is none.
bool collect_candidates(const dcf_root_t& r, Candidate* c, int& n, DirSet& dirs) {
  char16_t pat[kPattern];
  if (!Text(pat, kPattern).put(r.path).put(r.sep).put(u'*').ok()) return false;
  Search ds;
  if (!ds.ok() || !ds.first(pat, 0x12)) return false;
  char16_t names[4][16] = {};
  int moved_to = 0;
  do {
    std::uint32_t d = 0;
    if ((ds.attr() & 0x10u) == 0 || dcfu_dir_name_ok(&r, ds.name(), &d) < 0 || d < 100 || d > 999) continue;
    dirs.add(d);
    if (d == kMovedTo && moved_to < 4) Text(names[moved_to++], 16).put(ds.name());
  } while (ds.next());
  for (int k = 0; k < moved_to && n < kCandidates; ++k) {
    char16_t files[kPattern];
    if (!Text(files, kPattern).put(r.path).put(r.sep).put(names[k]).put(r.sep).put(u"*.*").ok()) continue;
    Search fs;
    // Plain files, hidden ones too (a clip's sentence file), without the
    // read-only mark.
    if (!fs.ok() || !fs.first(files, 0x62)) continue;
    do {
      if ((fs.attr() & 0x11u) || fs.size() == 0) continue;
      Candidate& x = c[n];
      if (!Text(x.path, kPath).put(r.path).put(r.sep).put(names[k]).put(r.sep).put(fs.name()).ok()) continue;
      x.size = fs.size();
      x.date = fs.dta()->date;
      x.time = fs.dta()->time;
      x.done = false;
      ++n;
    } while (n < kCandidates && fs.next());
  }
  return n > 0;
}

// Looks through directory `dir` (path with its separator) for the old names
// of the candidates and finishes each move found; the number of candidates
// still open.
int finish_in_dir(const char16_t* dir, Candidate* c, int n, int open) {
  char16_t files[kPattern];
  if (!Text(files, kPattern).put(dir).put(u"*.*").ok()) return open;
  // The renames wait for the end of the search, which they would disturb.
  struct Match {
    char16_t from[kPath];
    int to;
  };
  auto* found = static_cast<Match*>(dcf::take(sizeof(Match) * kCandidates, "cut move list %x"));
  if (found == nullptr) return open;
  int matches = 0;
  {
    Search fs;
    if (fs.ok() && fs.first(files, 0x62)) {
      do {
        if (fs.attr() & 0x11u) continue;
        for (int i = 0; i < n && matches < kCandidates; ++i) {
          const Candidate& x = c[i];
          if (x.done || x.size != fs.size() || x.date != fs.dta()->date || x.time != fs.dta()->time) continue;
          if (!Text(found[matches].from, kPath).put(dir).put(fs.name()).ok()) continue;
          found[matches++].to = i;
          break;
        }
      } while (matches < kCandidates && fs.next());
    }
  }
  for (int m = 0; m < matches; ++m) {
    Candidate& x = c[found[m].to];
    if (x.done || same_path(found[m].from, x.path) || !same_file_times(found[m].from, x.path)) continue;
    // The file system takes the rename onto a name that holds the same
    // chain as done and drops the old name alone; two files that only look
    // alike stay as they are (the name is taken).
    if (ff_rename(found[m].from, x.path) < 0) continue;
    char from[kPath], to[kPath];
    dcf::narrow(found[m].from, from, kPath);
    dcf::narrow(x.path, to, kPath);
    printk("dcf: %s was left under a second name by a cut move: the move to %s finished", from, to);
    x.done = true;
    --open;
  }
  mw_mpl_rel(MW_MPL_HEAP, found);
  return open;
}

void finish_root(const dcf_root_t& r) {
  auto* c = static_cast<Candidate*>(dcf::take(sizeof(Candidate) * kCandidates, "cut move candidates %x"));
  if (c == nullptr) return;
  int n = 0;
  DirSet dirs;
  if (collect_candidates(r, c, n, dirs)) {
    int open = n;
    // The newest directories first: a protect moves a clip just recorded.
    for (std::uint32_t d = 999; d > kMovedTo && open > 0; --d) {
      if (!dirs.has(d)) continue;
      char16_t pat[kPattern];
      Text t(pat, kPattern);
      t.put(r.path).put(r.sep).num(d, r.dir_digits).put(u'*');
      Search ds;
      if (!t.ok() || !ds.ok() || !ds.first(pat, 0x12)) continue;
      do {
        std::uint32_t got = 0;
        if ((ds.attr() & 0x10u) == 0 || dcfu_dir_name_ok(&r, ds.name(), &got) < 0 || got != d) continue;
        char16_t dir[kPattern];
        if (!Text(dir, kPattern).put(r.path).put(r.sep).put(ds.name()).put(r.sep).ok()) continue;
        open = finish_in_dir(dir, c, n, open);
      } while (open > 0 && ds.next());
    }
  }
  mw_mpl_rel(MW_MPL_HEAP, c);
}

}  // namespace

void dcf_finish_cut_moves(dcf_drive_t* drv) {
  if (drv == nullptr || G_dcf == nullptr) return;
  // Roots sharing a path share their directories: each path once.
  for (int i = 0; i < DCF_ROOT_TYPES; ++i) {
    const dcf_root_t* r = drv->roots[i];
    if (r == nullptr || r->dir_digits != 3) continue;
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j)
      seen = drv->roots[j] != nullptr && drv->roots[j]->dir_digits == 3 && same_path(drv->roots[j]->path, r->path);
    if (!seen) finish_root(*r);
  }
}
