// The ROM file system: mounts the image of the rom partition (NAND, or
// sector-media partition 7), checks its directory against the partition,
// builds a directory tree and serves drive Z. No file data is cached: whole
// pages go straight into the caller's buffer, partial pages pass through
// the 2048-byte header buffer.
#include "storage/romfs.h"

#include <regex.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "flash_layout.h"
#include "rom_backend.h"
#include "storage/ff.h"
#include "storage/nand.h"
#include "storage/sdsm.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

constexpr UW kBootNand = 1u;
// Capacity of the bad-block list filled at mount. listed_bad and advance look at the first
// bad_count slots, so the rest of the array is meaningless.
constexpr UW kMaxBad = 128;
// Sector media has no erase blocks, so 32 sectors of 512 bytes stand in for one: read_pages turns
// {block, page} into block * 32 + page.
constexpr UW kSmBlockSectors = 32;
constexpr std::size_t kMaxPath = 255;
constexpr int kKindNand = 0;
constexpr int kKindSm = 2;

// One record per directory entry, stored behind the raw entries in the same buffer. start_block
// and start_page mean nothing until located is true; romfs_read_index fills them on the first read
// of the file.
struct FileRec {
  const UB* entry;
  bool located;
  UW start_block;
  UW start_page;
  UW access;
};

// Tree link by first child and next sibling. The root is its own parent, so ".." at the top stays
// there without a special case.
struct Node {
  Node* parent;
  Node* child;
  Node* next;
  int kind;  // 0 directory, 1 file
  int index;  // file index, -1 for directories
  char name[1];  // allocated with the node
};

enum class Match { Exact, All, Regex };

// The whole state of the one mount, search included: there is a single search position, so a new
// romfs_findfirst ends the search before it.
struct Ctx {
  int kind = kKindNand;
  // blocks counts erase blocks on NAND but 512-byte sectors on sector media, so multiply it by
  // block_size for NAND alone.
  UW first_block = 0, blocks = 0, page_size = 0, ppb = 0, block_size = 0;
  UW bad_count = 0;
  std::array<UW, kMaxBad> bad{};
  // Holds the image header during mount and is scratch for partial pages afterwards. Nothing may
  // rely on the header bytes once reads have begun; the entry count is kept in count.
  alignas(8) std::array<UB, 2048> header{};
  // dir_raw is the pointer to hand back to rel_align_buf; dir is the aligned address inside that
  // buffer.
  void* dir_raw = nullptr;
  UB* dir = nullptr;
  FileRec* files = nullptr;
  UW count = 0;
  bool init = false;
  // Survives release, so a remount takes the same mutex again. Zero means none could be created,
  // and Lock then does nothing.
  ID mtx = 0;
  Node* root = nullptr;
  Node* cwd = nullptr;
  Node* search_dir = nullptr;
  Node* search_next = nullptr;
  Match match = Match::Exact;
  std::string pattern;
  // True while re holds a compiled expression that still needs regfree.
  bool compiled = false;
  regex_t re{};
};

Ctx g;

// An entry is a name field of kRomfsNameBytes, then the data offset and the size, both 32-bit
// little-endian. Offsets count from the start of the partition.
UW entry_offset(UW i) { return flash_le::get32(g.files[i].entry + kRomfsNameBytes); }
UW entry_size(UW i) { return flash_le::get32(g.files[i].entry + kRomfsNameBytes + 4); }
const char* entry_name(UW i) { return reinterpret_cast<const char*>(g.files[i].entry); }

bool listed_bad(UW b) { return std::find(g.bad.begin(), g.bad.begin() + g.bad_count, b) != g.bad.begin() + g.bad_count; }

// Reads pages from {block, page}, stepping over listed bad blocks and never
// past the partition.
int read_pages(UW block, UW page, UW count, UB* buf) {
  // Sector media is addressed linearly, so page may run past 32 here; the callers leave block at 0
  // and put the whole distance into page.
  if (g.kind == kKindSm) return sm_part_read(MP_ROM, buf, block * kSmBlockSectors + page, count) == 0 ? 0 : -1;
  const UW end = g.first_block + g.blocks;
  while (count > 0) {
    while (block < end && listed_bad(block)) ++block;
    if (block >= end || page >= g.ppb) return -1;
    // A transfer stops at the end of its block, because the next block may be bad. With 64 pages
    // per block, 10 pages from page 60 become 4 there and 6 from page 0 of the next good block.
    const UW n = std::min(count, g.ppb - page);
    if (nand_read_pages_raw(block, page, n, buf, NAND_AREA_MAIN_ECC) < 0) return -1;
    buf += n * g.page_size;
    count -= n;
    ++block;
    page = 0;
  }
  return 0;
}

// Moves {block, page} on by n pages, counting the listed bad blocks crossed.
void advance(UW* block, UW* page, UW n) {
  const UW old = *block;
  // Works only with an ascending list: each bad block crossed pushes the target on, which may
  // bring a further one into range. From block 10 over two blocks' worth of pages, with 11 and 13
  // bad, the target goes 12, 13, 14.
  UW b = old + n / g.ppb;
  for (UW i = 0; i < g.bad_count; ++i)
    if (g.bad[i] >= old && g.bad[i] <= b) ++b;
  UW p = *page + n % g.ppb;
  // The carry can land on a listed bad block. That is harmless: read_pages steps over it, and a
  // later advance counts it because its range includes the starting block.
  if (p >= g.ppb) {
    p -= g.ppb;
    ++b;
  }
  *block = b;
  *page = p;
}

// ---------------------------------------------------------------- tree

Node* new_node(Node* parent, const char* name, std::size_t len, int kind, int index) {
  void* p = nullptr;
  // sizeof(Node) already has one name byte, which leaves room for the terminator after len
  // characters.
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(sizeof(Node) + len), &p) != E_OK || p == nullptr) return nullptr;
  auto* n = static_cast<Node*>(p);
  n->parent = parent ? parent : n;
  n->child = nullptr;
  n->next = nullptr;
  n->kind = kind;
  n->index = index;
  std::memcpy(n->name, name, len);
  n->name[len] = '\0';
  if (parent) {
    // New nodes go to the head of the list, so searches report siblings in the reverse of
    // directory order.
    n->next = parent->child;
    parent->child = n;
  }
  return n;
}

// Recurses into children and loops over siblings, so stack depth follows directory depth, not file
// count. next is read before the node is released.
void free_tree(Node* n) {
  while (n) {
    Node* next = n->next;
    free_tree(n->child);
    rel_mpl(HEAP_MPLID, n);
    n = next;
  }
}

// name need not be terminated, hence the length test first: "ab" with length 2 does not match
// "abc". Case matters.
Node* child_named(Node* dir, const char* name, std::size_t len) {
  for (Node* c = dir->child; c; c = c->next)
    if (std::strlen(c->name) == len && std::strncmp(c->name, name, len) == 0) return c;
  return nullptr;
}

// Splits each entry name at '/', making missing directories on the way and a file node for the
// last part: "a/b.bin" gives directory a holding file b.bin. On failure the partial tree stays on
// g.root, where fail_init finds and frees it.
bool build_tree() {
  g.root = new_node(nullptr, "", 0, 0, -1);
  if (!g.root) return false;
  for (UW i = 0; i < g.count; ++i) {
    const char* s = entry_name(i);
    if (*s == '/') ++s;
    Node* at = g.root;
    for (;;) {
      const char* slash = std::strchr(s, '/');
      if (!slash) break;
      const std::size_t len = static_cast<std::size_t>(slash - s);
      Node* d = child_named(at, s, len);
      if (!d) d = new_node(at, s, len, 0, -1);
      if (!d) return false;
      at = d;
      s = slash + 1;
    }
    if (!new_node(at, s, std::strlen(s), 1, static_cast<int>(i))) return false;
  }
  g.cwd = g.root;
  return true;
}

// Takes down a full or half-finished mount. Everything owned must be given back before g is
// overwritten, since that assignment drops the last pointers to it.
void release() {
  free_tree(g.root);
  if (g.dir_raw) rel_align_buf(g.dir_raw, 1);
  if (g.compiled) regfree(&g.re);
  const ID mtx = g.mtx;
  g = Ctx{};
  g.mtx = mtx;
}

// A directory entry that fits the partition: a terminated, non-empty name,
// data on a 2048-byte boundary after the directory, inside the usable bytes.
bool entry_fits(const UB* e, std::uint64_t data_start, std::uint64_t capacity, UW i) {
  // The search for the terminator comes first in the chain below because the strlen in the next
  // test would run out of the field without it. A trailing '/' is refused too: build_tree would
  // make a file with no name of it.
  const void* nul = std::memchr(e, 0, kRomfsNameBytes);
  const UW off = flash_le::get32(e + kRomfsNameBytes);
  const UW size = flash_le::get32(e + kRomfsNameBytes + 4);
  const char* why = nullptr;
  if (nul == nullptr) why = "name not terminated";
  else if (e[0] == '\0' || e[std::strlen(reinterpret_cast<const char*>(e)) - 1] == '/') why = "empty name";
  else if (off % kRomfsAlign != 0 || off < data_start) why = "bad offset";
  else if (static_cast<std::uint64_t>(off) + size > capacity) why = "file beyond the partition";
  if (why) printk("ROMFS: entry %d: %s", static_cast<int>(i), why);
  return why == nullptr;
}

// Common way out of romfs_init. release copes with whatever was set up so far, since unset
// pointers are null.
int fail_init() {
  printk("ROMFS: failed to initialize!");
  release();
  return -1;
}

// Handed to sys_set_romfs_backend together with size_named. Both look the name up afresh on each
// call and give -1 when it is unknown or nothing is mounted.
int read_named(const char* name, void* buf, std::uint32_t length, std::uint32_t offset) {
  const INT i = romfs_find_index(name);
  return i < 0 ? -1 : romfs_read_index(i, buf, length, offset);
}
int size_named(const char* name) {
  const INT i = romfs_find_index(name);
  return i < 0 ? -1 : romfs_fsize_index(i);
}

// Scoped lock for romfs_read_index, whose early returns all have to give the mutex back.
class Lock {
 public:
  Lock() {
    if (g.mtx > 0) loc_mtx(g.mtx);
  }
  ~Lock() {
    if (g.mtx > 0) unl_mtx(g.mtx);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// ---------------------------------------------------------------- paths

bool is_sep(char c) { return c == '\\' || c == '/'; }
// Any character before the colon counts as a drive; the letter itself is not checked.
bool has_drive(const char* p) { return p[0] != '\0' && p[1] == ':'; }

// The entry name a path of open or stat stands for; false when too long.
bool resolve_path(const char* path, std::string* out) {
  if (std::strlen(path) > kMaxPath) return false;
  std::string full;
  if (has_drive(path)) {
    // "Z:\\a" and "Z:a" both become "a": a path with a drive starts at the root, not at that
    // drive's working directory.
    full = path + (is_sep(path[2]) ? 3 : 2);
  } else {
    const char* cwd = ff_get_cwd();
    // Skips the three characters of "Z:\\". The path is appended without a separator, which works
    // because romfs_chdir stores the directory with a trailing backslash.
    if (cwd && std::strlen(cwd) >= 3) full = cwd + 3;
    full += path;
  }
  std::string res;
  std::size_t i = 0;
  // Rebuilds the path with '/' as the entry names have it, dropping empty and "." parts.
  // "sub\\..\\a.bin" goes through "sub" and "" to "a.bin".
  while (i <= full.size()) {
    std::size_t j = i;
    while (j < full.size() && !is_sep(full[j])) ++j;
    const std::string part = full.substr(i, j - i);
    if (part == "..") {
      std::size_t cut = res.rfind('/');
      // With no '/' left the whole result is erased, so ".." cannot climb above the root.
      res.erase(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      if (!res.empty()) res += '/';
      res += part;
    }
    i = j + 1;
  }
  *out = res;
  return true;
}

// Walks a directory path on the tree; null on any miss.
Node* walk(Node* from, const char* path, std::size_t len) {
  Node* at = from;
  std::size_t i = 0;
  while (i < len) {
    std::size_t j = i;
    while (j < len && !is_sep(path[j])) ++j;
    const std::size_t n = j - i;
    if (n == 0 || (n == 1 && path[i] == '.')) {
      // stays
    } else if (n == 2 && path[i] == '.' && path[i + 1] == '.') {
      at = at->parent;
    } else {
      // A name below a file is a miss. The node returned at the end may itself be a file, so both
      // callers check its kind.
      if (at->kind != 0) return nullptr;
      at = child_named(at, path + i, n);
      if (!at) return nullptr;
    }
    i = j + 1;
  }
  return at;
}

// Compares the bare node name, not its path, and is case-sensitive in the exact mode.
bool matches(const Node* n) {
  switch (g.match) {
    case Match::All: return true;
    case Match::Exact: return g.pattern == n->name;
    case Match::Regex: return regexec(&g.re, n->name, 0, nullptr, 0) == 0;
  }
  return false;
}

template <class C>
void copy_name(C* dst, std::size_t cap, const char* src) {
  // cap counts elements, not bytes, so the wide fields pass sizeof divided by sizeof(UH). Names of
  // 514 characters or more come out empty, shorter ones are cut to cap - 1. The cast through
  // unsigned char keeps bytes above 0x7f from being sign-extended.
  std::size_t n = std::strlen(src);
  if (n >= 514) n = 0;
  n = std::min(n, cap - 1);
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<C>(static_cast<unsigned char>(src[i]));
  dst[n] = 0;
}

// Shared by romfs_findfirst and romfs_findnext: reports the first match from n onwards and stores
// its sibling as the place to go on. A null n is simply the end of the search.
int find_from(Node* n, pf_dta_t* dta) {
  for (; n; n = n->next) {
    if (!matches(n)) continue;
    dta->size = n->kind == 1 ? entry_size(static_cast<UW>(n->index)) : 0;
    // Files and directories share bit 0x01; directories add 0x10 and report size 0.
    dta->attr = n->kind == 1 ? 0x01 : 0x11;
    dta->date = 0x0021;
    dta->time = 0;
    copy_name(dta->short_name, sizeof dta->short_name, n->name);
    copy_name(dta->long_name, sizeof dta->long_name, n->name);
    copy_name(dta->short_name_w, sizeof dta->short_name_w / sizeof(UH), n->name);
    copy_name(dta->long_name_w, sizeof dta->long_name_w / sizeof(UH), n->name);
    g.search_next = n->next;
    return 0;
  }
  g.search_next = nullptr;
  ff_set_last_error(2, -1);
  return -1;
}

// Chooses the cheapest way to match. The old expression is freed and compiled cleared first, so a
// failing regcomp leaves nothing to be freed twice.
int set_pattern(const char* pat) {
  if (g.compiled) {
    regfree(&g.re);
    g.compiled = false;
  }
  g.pattern = pat;
  if (std::strpbrk(pat, "*?") == nullptr) {
    g.match = Match::Exact;
    return 0;
  }
  // "*.*" takes every name, also one without a dot.
  if (g.pattern == "*.*" || g.pattern == "*") {
    g.match = Match::All;
    return 0;
  }
  // The anchors make the expression cover the full name: "a?.bin" becomes "^a.\\.bin$".
  std::string rx = "^";
  for (const char* c = pat; *c; ++c) {
    if (*c == '.') rx += "\\.";
    else if (*c == '*') rx += ".*";
    else if (*c == '?') rx += ".";
    else rx += *c;
  }
  rx += "$";
  if (regcomp(&g.re, rx.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ff_set_last_error(3, -6);
    return -1;
  }
  g.compiled = true;
  g.match = Match::Regex;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- mount

void romfs_reset(void) {
  // Unlike release, this frees just the expression; tree, directory buffer and mutex id are
  // forgotten, not given back.
  if (g.compiled) regfree(&g.re);
  g = Ctx{};
}

INT romfs_init(void) {
  // Mounting again is allowed: the old tree and buffer go first, and open handles then refer to
  // entries of the new image by index.
  if (g.init || g.root || g.dir_raw) release();
  // Registered before the mount has succeeded; until g.init is set the callbacks answer -1.
  sys_set_romfs_backend(size_named, read_named);
  if (g.mtx <= 0) {
    T_CMTX c{};
    ER_ID id = acre_mtx(&c);
    g.mtx = id > 0 ? id : 0;
  }
  if ((get_boot_config() & kBootNand) && nand_host_ready()) {
    g.kind = kKindNand;
    g.page_size = fwprog_nand_layout[9];
    g.ppb = fwprog_nand_layout[11];
    const fw_pair_t r = fwprog_nand_pair(MP_ROM);
    g.first_block = r.first;
    g.blocks = r.count;
  } else if (sm_part_is_init(MP_ROM)) {
    g.kind = kKindSm;
    g.page_size = 512;
    g.ppb = kSmBlockSectors;
    // Sectors are counted from the start of the partition, so there is no base to add.
    g.first_block = 0;
    g.blocks = sm_part_get_sectors(MP_ROM);
  } else {
    return fail_init();
  }
  g.block_size = g.page_size * g.ppb;
  // The reader takes the header in whole pages of at most 2048 bytes.
  if (g.page_size == 0 || g.page_size > kRomfsHeaderBytes || kRomfsHeaderBytes % g.page_size != 0 || g.blocks == 0)
    return fail_init();
  if (g.kind == kKindNand) {
    // Scanned in ascending order, which advance depends on.
    for (UW b = g.first_block; b < g.first_block + g.blocks; ++b) {
      if (nand_is_bad_block(b) == 0) continue;
      if (g.bad_count < kMaxBad) g.bad[g.bad_count++] = b;
      else printk("Warning -- romfs too many bad blocks...");
    }
  }
  const UW header_pages = kRomfsHeaderBytes / g.page_size;
  if (read_pages(g.first_block, 0, header_pages, g.header.data()) != 0 ||
      flash_le::get32(g.header.data() + 4) != kRomfsMagic)
    return fail_init();
  // Sector media counts the partition in sectors: its capacity is sectors x 512.
  const std::uint64_t capacity = g.kind == kKindSm ? static_cast<std::uint64_t>(g.blocks) * g.page_size
                                                   : static_cast<std::uint64_t>(g.blocks - g.bad_count) * g.block_size;
  const UW n = flash_le::get32(g.header.data());
  // Computed in 64 bits and checked against the capacity before the count enters the 32-bit
  // products below.
  const std::uint64_t dir_end = kRomfsHeaderBytes + static_cast<std::uint64_t>(n) * kRomfsEntryBytes;
  if (dir_end > capacity) {
    printk("ROMFS: %u entries do not fit the partition", static_cast<unsigned>(n));
    return fail_init();
  }
  g.count = n;
  // Entries get whole pages because read_pages writes whole pages; the FileRec table starts on the
  // page after. With 512-byte pages, 1300 bytes of entries take 3 pages.
  const UW entry_pages = (n * kRomfsEntryBytes + g.page_size - 1) / g.page_size;
  const UW table_pages = (n * static_cast<UW>(sizeof(FileRec)) + g.page_size - 1) / g.page_size;
  void* dir = nullptr;
  if (get_align_buf(&dir, &g.dir_raw, (entry_pages + table_pages) * g.page_size + 8, 8, 1) != 0) {
    g.dir_raw = nullptr;
    return fail_init();
  }
  g.dir = static_cast<UB*>(dir);
  std::memset(g.dir, 0, (entry_pages + table_pages) * g.page_size + 8);
  UW eb = g.first_block, ep = 0;
  if (g.kind == kKindNand) advance(&eb, &ep, header_pages);
  else ep = header_pages;
  // An empty directory has no pages to read and still mounts, with a root that has no children.
  if (entry_pages && read_pages(eb, ep, entry_pages, g.dir) != 0) return fail_init();
  g.files = reinterpret_cast<FileRec*>(g.dir + entry_pages * g.page_size);
  // Rounds the end of the directory up to the alignment: 2500 becomes 4096.
  const std::uint64_t data_start = (dir_end + kRomfsAlign - 1) / kRomfsAlign * kRomfsAlign;
  for (UW i = 0; i < n; ++i) {
    g.files[i] = FileRec{g.dir + i * kRomfsEntryBytes, false, 0, 0, 0};
    // A single entry that fails the check fails the whole mount.
    if (!entry_fits(g.files[i].entry, data_start, capacity, i)) return fail_init();
  }
  g.init = true;
  printk("ROMFS: initialized");
  if (!build_tree()) {
    printk("ROMFS: no memory for the directory tree");
    return fail_init();
  }
  return 0;
}

INT romfs_is_init(void) { return g.init ? 1 : 0; }
INT romfs_get_count(void) { return g.init ? static_cast<INT>(g.count) : 0; }

// Linear search for the exact stored name, '/' separators and case included; of two equal names
// the first wins.
INT romfs_find_index(const char* name) {
  if (!g.init || !name) return -1;
  for (UW i = 0; i < g.count; ++i)
    if (std::strcmp(entry_name(i), name) == 0) return static_cast<INT>(i);
  return -1;
}

INT romfs_exists(const char* name) { return romfs_find_index(name) >= 0 ? 1 : 0; }

INT romfs_fsize_index(INT index) {
  if (!g.init || index < 0 || static_cast<UW>(index) >= g.count) return -1;
  return static_cast<INT>(entry_size(static_cast<UW>(index)));
}

// Copies at most max bytes without a terminator and returns how many, so the caller has to end the
// string.
INT romfs_get_name(INT index, char* buf, INT max) {
  if (!g.init || index < 0 || static_cast<UW>(index) >= g.count || !buf || max < 0) return -1;
  const INT n = std::min(static_cast<INT>(std::strlen(entry_name(static_cast<UW>(index)))), max);
  std::memcpy(buf, entry_name(static_cast<UW>(index)), static_cast<std::size_t>(n));
  return n;
}

// Serves a read as a partial first page, a run of whole pages and a partial last page. With
// 2048-byte pages, 5000 bytes from offset 3000 are 1096, 2048 and 1856. After a media error it
// returns the bytes delivered so far, so 0 may be an error as well as the end of the file; -1
// stands for a bad index or no mount.
INT romfs_read_index(INT index, void* buf, UW length, UW offset) {
  if (!g.init || index < 0 || static_cast<UW>(index) >= g.count) return -1;
  // Covers the header buffer, which parallel reads would overwrite, and the cached start of the
  // file.
  Lock lock;
  const UW i = static_cast<UW>(index);
  FileRec& f = g.files[i];
  ++f.access;
  const UW ps = g.page_size;
  if (!f.located) {
    f.start_block = g.first_block;
    f.start_page = 0;
    if (g.kind == kKindNand) advance(&f.start_block, &f.start_page, entry_offset(i) / ps);
    else f.start_page = entry_offset(i) / ps;
    f.located = true;
  }
  const UW size = entry_size(i);
  if (offset >= size || buf == nullptr) return 0;
  length = std::min(length, size - offset);
  UW b = f.start_block, p = f.start_page;
  auto step = [&](UW n) {
    if (g.kind == kKindNand) advance(&b, &p, n);
    else p += n;
  };
  step(offset / ps);
  auto* out = static_cast<UB*>(buf);
  UW done = 0;
  if (offset % ps != 0) {
    if (read_pages(b, p, 1, g.header.data()) != 0) return 0;
    // A read that ends inside its first page is finished here: 10 bytes from offset 100 leave
    // nothing for the two later steps.
    done = std::min(length, ps - offset % ps);
    std::memcpy(out, g.header.data() + offset % ps, done);
    step(1);
  }
  const UW whole = (length - done) / ps;
  if (whole > 0) {
    if (read_pages(b, p, whole, out + done) != 0) return static_cast<INT>(done);
    done += whole * ps;
    step(whole);
  }
  if (done < length) {
    if (read_pages(b, p, 1, g.header.data()) != 0) return static_cast<INT>(done);
    std::memcpy(out + done, g.header.data(), length - done);
    done = length;
  }
  return static_cast<INT>(done);
}

// ---------------------------------------------------------------- drive Z

INT romfs_open(ff_romfs_file_t* h, const char* path, const char*) {
  std::string name;
  // The result is the entry index, so 0 is a success. The mode argument is ignored.
  const INT i = (h && path && resolve_path(path, &name)) ? romfs_find_index(name.c_str()) : -1;
  if (i < 0) {
    ff_set_last_error(2, -1);
    return -1;
  }
  *h = ff_romfs_file_t{};
  h->kind = 2;
  h->index = i;
  h->pos = 0;
  return i;
}

INT romfs_close(ff_romfs_file_t* h) {
  // Clearing the handle resets kind, which makes romfs_fread refuse it. A null handle is accepted.
  if (h) *h = ff_romfs_file_t{};
  return 0;
}

UW romfs_fread(void* buf, UW size, UW count, ff_romfs_file_t* h) {
  if (!h || h->kind != 2 || size == 0) return 0;
  const INT fs = romfs_fsize_index(h->index);
  if (fs < 0 || h->pos >= static_cast<std::uint64_t>(fs)) return 0;
  // The product is taken in 64 bits, then cut to what is left of the file.
  const std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(size) * count,
                                                     static_cast<std::uint64_t>(fs) - h->pos);
  const INT got = romfs_read_index(h->index, buf, static_cast<UW>(want), static_cast<UW>(h->pos));
  if (got <= 0) return 0;
  h->pos += static_cast<std::uint64_t>(got);
  // Counts complete items, though the position moves by bytes: with 10 bytes left and items of 4
  // it returns 2 and stands at the end.
  return static_cast<UW>(got) / size;
}

INT romfs_fseek(ff_romfs_file_t* h, std::int64_t offset, INT whence) {
  if (!h) {
    ff_set_last_error(2, -1);
    return -1;
  }
  std::int64_t base;
  if (whence == 0) base = 0;
  else if (whence == 1) base = static_cast<std::int64_t>(h->pos);
  else if (whence == 2) base = romfs_fsize_index(h->index);
  else {
    ff_set_last_error(3, -3);
    return -1;
  }
  std::int64_t to = 0;
  // Positions past the end are allowed: romfs_fread then gives 0 and romfs_feof 1. An overflow or
  // a negative result leaves the position as it was.
  if (__builtin_add_overflow(base, offset, &to) || to < 0) {
    ff_set_last_error(3, -6);
    return -1;
  }
  h->pos = static_cast<std::uint64_t>(to);
  return 0;
}

std::int64_t romfs_ftell(ff_romfs_file_t* h) {
  if (!h) {
    ff_set_last_error(2, -1);
    return -1;
  }
  return static_cast<std::int64_t>(h->pos);
}

INT romfs_feof(ff_romfs_file_t* h) {
  if (!h) {
    ff_set_last_error(2, -1);
    return -1;
  }
  const INT fs = romfs_fsize_index(h->index);
  // True as soon as the position reaches the size, with no failed read needed first; also true
  // when the size cannot be had.
  return fs < 0 || h->pos >= static_cast<std::uint64_t>(fs) ? 1 : 0;
}

INT romfs_stat(const char* path, ff_stat_t* st) {
  std::string name;
  // Looks through file entries, so a directory path is not found. Unlike romfs_open it leaves the
  // last error alone.
  const INT i = (st && path && resolve_path(path, &name)) ? romfs_find_index(name.c_str()) : -1;
  if (i < 0) return -1;
  std::memset(st, 0, sizeof *st);
  st->kind = 3;
  st->size = static_cast<std::uint64_t>(romfs_fsize_index(i));
  st->kit.size = static_cast<UW>(st->size);
  return 0;
}

INT romfs_findfirst(const char* path, pf_dta_t* dta) {
  if (!g.init || !path || !dta || std::strlen(path) >= 512) return -1;
  const char* sep = nullptr;
  for (const char* c = path; *c; ++c)
    if (is_sep(*c)) sep = c;
  // Splits at the last separator: "Z:\\dir\\*.bin" searches "\\dir" from the root for "*.bin",
  // while "Z:*.bin" searches the root itself.
  const char* pat = sep ? sep + 1 : path;
  Node* from = g.cwd;
  const char* dir = path;
  std::size_t dir_len = sep ? static_cast<std::size_t>(sep - path) : 0;
  if (has_drive(path)) {
    from = g.root;
    dir += 2;
    dir_len = dir_len >= 2 ? dir_len - 2 : 0;
    if (!sep) pat = path + 2;
  }
  if (dir_len > kMaxPath || std::strlen(pat) > kMaxPath) return -1;
  Node* d = walk(from, dir, dir_len);
  if (!d || d->kind != 0 || !d->child) return -1;
  g.search_dir = d;
  if (set_pattern(pat) != 0) return -1;
  return find_from(d->child, dta);
}

INT romfs_findnext(pf_dta_t* dta) {
  // search_dir is set by romfs_findfirst, so a call without a search is refused.
  if (!g.init || !dta || !g.search_dir) return -1;
  return find_from(g.search_next, dta);
}

INT romfs_chdir(const char* path) {
  if (!g.init || !path || std::strlen(path) > kMaxPath) return -1;
  Node* from = g.cwd;
  const char* rest = path;
  int drive = ff_get_cur_drive();
  if (has_drive(path)) {
    // Setting bit 0x20 folds the letter to lower case, so 'Z' and 'z' both give 25.
    drive = (path[0] | 0x20) - 'a';
    from = g.root;
    rest = path + 2;
  }
  Node* d = walk(from, rest, std::strlen(rest));
  if (!d || d->kind != 0) return -1;
  // The working directory: the drive root, then each name down to the node.
  std::array<const Node*, 64> chain{};
  std::size_t depth = 0;
  // Collected from the node upwards, so the names are appended in reverse to read from the root
  // down.
  for (const Node* n = d; n != g.root && depth < chain.size(); n = n->parent) chain[depth++] = n;
  std::string cwd = std::string(1, static_cast<char>('A' + drive)) + ":\\";
  while (depth > 0) cwd += std::string(chain[--depth]->name) + "\\";
  std::array<UH, 512> wide{};
  const void* arg = cwd.c_str();
  if (ff_get_task_mode() == FF_MODE_UTF16) {
    // The zero-filled array supplies the terminator, which needs one element beyond the text.
    if (cwd.size() >= wide.size()) return -1;
    for (std::size_t i = 0; i < cwd.size(); ++i) wide[i] = static_cast<unsigned char>(cwd[i]);
    arg = wide.data();
  }
  if (ff_set_cwd(drive, arg) != 0) {
    ff_set_last_error(3, -4);
    return -1;
  }
  if (has_drive(path)) ff_set_cur_drive(drive);
  // Changed last, so a refused ff_set_cwd leaves searches in the old directory.
  g.cwd = d;
  return 0;
}

INT romfs_status(INT, romfs_status_t* out) {
  if (!out) return -1;
  *out = romfs_status_t{};
  if (!g.init) return 0;
  std::snprintf(out->name, sizeof out->name, "vlt_romfs\n");
  out->blocks = g.blocks;
  out->block_size = g.block_size;
  out->one = 1;
  return 0;
}

const char* romfs_error_text(INT) { return "unknown romfs error"; }
