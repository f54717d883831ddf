// DPOF print order: the table of entries, the job file writer and reader.
#include <cstdio>
#include <cstring>

#include "mw/deps.h"
#include "mw/dmf.h"
#include "mw/dpof.h"
#include "mw/util.h"

namespace {

// Keeps a print order in memory as a chain of fixed-size blocks and converts it to and from a text
// job file. Reading drops the current chain, parses the file line by line into add_entry and then
// writes the file out again from the result. Adding and removing go through the same table and
// rewrite the file only when the caller asks, while clearing rewrites it whenever a chain exists.
// The shared context g must be created by dp_init, and dp_set must run before a job file can be
// read. The internal helpers rely on their caller holding the context's mutex.
constexpr int kPerBlock = 64;
// The print type sits in the top 11 bits of an entry's type word: type 1 is stored as 1 << 21 =
// 0x200000, and the writer shifts it back down.
constexpr std::uint32_t kTypeShift = 21;

struct Entry {
  std::uint32_t type;
  std::uint32_t qty;
  std::uint32_t id;  // 0 = free
};
// Entries in use are packed at the front, e[0] to e[used - 1]. add_entry appends at e[used] and
// remove_entry closes gaps, so the order within a block is the order of the jobs in the file.
struct Block {
  Block* next;
  std::uint32_t used;
  Entry e[kPerBlock];
};
struct Ctx {
  ID mutex;
  // Running sum of qty over the stored entries. Code that changes a quantity has to adjust it too,
  // because dpof_get_total returns it without walking the chain.
  std::uint32_t total;
  // While this is 0, adding, removing and reading do nothing and still return 0, so callers see no
  // error.
  std::uint32_t enabled;
  // Set by dp_set, whatever value it is given for enabled; until then read_job_file returns -1.
  std::uint32_t armed;
  // Null before the first entry and after release_blocks; after dpof_clear it points to one empty
  // block.
  Block* first;
  std::uint16_t major, minor;
  char creator[32];
};
Ctx* g = nullptr;

// Reads g in its constructor, so g must be non-null beforehand. Functions that take it must not
// call each other, since a uITRON mutex cannot be locked twice by its owner; that is why
// add_entry, release_blocks and write_job_file do not lock.
struct Lock : MwMutexLock {
  Lock() : MwMutexLock(g->mutex) {}
};

// Returns a drive index that the writer adds to 'A', so 2 gives drive C; -1 means no drive and
// stops the operation.
int root() { return AMP_system_cmd(0xb0000084u, 0, 0); }

int dmf_inst() { return dmf_get_impl_id(dmf_active_drive, 0); }

// Folds error codes and a zero result into 0, the value that marks a free entry, so callers need
// only one test.
std::uint32_t object_id(const char16_t* name) {
  VP_INT rec[2] = {0, reinterpret_cast<VP_INT>(name)};
  int id = mw_dmf_cmd(0xbc000033u, dmf_inst(), reinterpret_cast<VP_INT>(rec));
  return id > 0 ? static_cast<std::uint32_t>(id) : 0;
}

Block* new_block() {
  void* p = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(Block)) < 0) {
    printk("Fail to get mpl, size %x", 0x408);
    return nullptr;
  }
  // Zeroing sets used to 0 and next to null, which add_entry depends on when it links and fills
  // the block.
  std::memset(p, 0, sizeof(Block));
  return static_cast<Block*>(p);
}

// Linear search over the chain. The output pointers are optional and are written only on a match;
// before receives null when the match lies in the first block, which tells remove_entry to move
// g->first instead of a predecessor's link.
Entry* find(std::uint32_t id, Block** in_block, int* at, Block** before) {
  Block* prev = nullptr;
  for (Block* b = g->first; b != nullptr; prev = b, b = b->next) {
    for (std::uint32_t i = 0; i < b->used && i < kPerBlock; ++i) {
      if (b->e[i].id == id) {
        if (in_block) *in_block = b;
        if (at) *at = static_cast<int>(i);
        if (before) *before = prev;
        return &b->e[i];
      }
    }
  }
  return nullptr;
}

// Returns -1 if the name has no object id or no block can be allocated. A picture already in the
// table keeps its place and gets the new quantity instead of a second entry.
int add_entry(const char16_t* name, std::uint32_t qty, std::uint32_t type_word) {
  std::uint32_t id = object_id(name);
  if (id == 0) return -1;
  if (g->first == nullptr && (g->first = new_block()) == nullptr) return -1;
  if (Entry* e = find(id, nullptr, nullptr, nullptr)) {
    // Takes the old quantity out before adding the new one: with a total of 10, changing an entry
    // from 2 to 5 gives 8 and then 13.
    g->total -= e->qty;
    e->qty = qty;
    g->total += qty;
    return 0;
  }
  Block* last = g->first;
  while (last->next) last = last->next;
  // Only the last block is considered, even if removals left room in earlier ones, so a new entry
  // comes after the existing ones.
  if (last->used >= kPerBlock) {
    Block* b = new_block();
    if (b == nullptr) return -1;
    last->next = b;
    last = b;
  }
  last->e[last->used++] = Entry{type_word, qty, id};
  g->total += qty;
  return 0;
}

void release_blocks() {
  for (Block* b = g->first; b != nullptr;) {
    // The link has to be read before the block goes back to the pool.
    Block* n = b->next;
    mw_mpl_rel(MW_MPL_HEAP, b);
    b = n;
  }
  g->first = nullptr;
  g->total = 0;
}

// ---- job file writer
struct Out {
  char* buf;
  std::uint32_t cap;
  std::uint32_t len;
  ff_file_t* f;
  bool failed = false;  // a piece did not reach the file
  // Appends text and CR LF, flushing first if they do not fit. Text that would not fit even in an
  // empty buffer is dropped.
  void line(const char* text) {
    std::uint32_t n = static_cast<std::uint32_t>(std::strlen(text));
    if (len + n + 2 > cap) flush();
    if (n + 2 > cap) return;
    std::memcpy(buf + len, text, n);
    len += n;
    buf[len++] = '\r';
    buf[len++] = '\n';
  }
  void job_line(const char* text) {
    // Flushes early when fewer than 64 bytes remain: with cap 256 and len 200, 56 are left, so the
    // buffer is written out first. len never exceeds cap, so the subtraction cannot wrap.
    if (cap - len < 64) flush();
    line(text);
  }
  void flush() {
    // A file that did not open counts as a failure as soon as there is something to write. failed
    // is not reset, so one bad write decides the final result although later lines are still
    // processed.
    if (len > 0 && (f == nullptr || ff_fwrite(buf, 1, len, f) != len)) failed = true;
    len = 0;
  }
};

// Builds the relative path used in the job file by replacing the two drive characters with dots
// and turning backslashes round: A:\DCIM\X.JPG becomes ../DCIM/X.JPG. out needs 64 bytes, as the
// loop stops at index 63 to leave room for the terminator.
void picture_ref(std::uint32_t id, char* out) {
  char16_t path[64] = {};
  VP_INT rec[3] = {static_cast<VP_INT>(id), reinterpret_cast<VP_INT>(path), 0};
  mw_dmf_cmd(0xbc000032u, dmf_inst(), reinterpret_cast<VP_INT>(rec));
  path[63] = 0;
  out[0] = '.';
  out[1] = '.';
  int k = 2;
  for (int i = 2; path[i] != 0 && k < 63; ++i) {
    char c = static_cast<char>(path[i] & 0xff);
    out[k++] = c == '\\' ? '/' : c;
  }
  out[k] = 0;
}

int write_job_file() {
  int r = root();
  if (r == -1) return -1;
  void* mem = nullptr;
  // Halves the request from 128 KB down to 256 bytes until the pool can serve it. A smaller buffer
  // costs more flushes but does not change the text.
  std::uint32_t cap = 128 * 1024;
  while (cap >= 256 && mw_mpl_get(MW_MPL_HEAP, &mem, MW_MPL_NO_RAW, cap) < 0) cap /= 2;
  if (mem == nullptr) return -1;  // not even a small buffer: leave the file as it is
  std::memset(mem, 0, cap);
  char16_t path[32];
  mw_str_to_wcs("A:\\MISC\\AUTPRINT.MRK", path);
  path[0] = static_cast<char16_t>('A' + r);
  // Opening for writing empties the old file, so this comes after the buffer has been obtained.
  Out o{static_cast<char*>(mem), cap, 0, ff_fopen(path, u"w")};
  char text[160];
  o.line("[HDR]");
  std::snprintf(text, sizeof text, "GEN REV=%02d.%02d", g->major, g->minor);
  o.line(text);
  std::snprintf(text, sizeof text, "GEN CRT=\"%s\" -%02d.%02d", g->creator, g->major, g->minor);
  o.line(text);
  o.line("");
  int job = 1;
  // A job's head: its number, print type, quantity and image format.
  auto begin_job = [&](const char* print_type, std::uint32_t qty) {
    o.job_line("[JOB]");
    std::snprintf(text, sizeof text, "PRT PID=%03d", job++);
    o.job_line(text);
    o.job_line(print_type);
    // Pads to at least three digits: 5 is written as 005, and 1000 keeps its four digits.
    std::snprintf(text, sizeof text, "PRT QTY=%03d", static_cast<int>(qty));
    o.job_line(text);
    o.job_line("IMG FMT=EXIF2 -J");
  };
  // Type of the entry handled last, used to put consecutive index pictures in one job. Types 0, 1,
  // 1, 0 give job 1 standard, job 2 index with two image lines, and job 3 standard.
  std::uint32_t prev = 0;
  for (Block* b = g->first; b != nullptr; b = b->next) {
    for (std::uint32_t i = 0; i < b->used && i < kPerBlock; ++i) {
      const Entry& e = b->e[i];
      if (e.id == 0) continue;
      std::uint32_t type = e.type >> kTypeShift;
      char ref[64];
      if (type == 0) {
        // Index jobs do not end with their own blank line, because another picture may follow; the
        // next standard job supplies it.
        if (prev == 1) o.line("");
        picture_ref(e.id, ref);
        begin_job("PRT TYP=STD", e.qty);
        std::snprintf(text, sizeof text, "<IMG SRC = \"%s\">", ref);
        o.job_line(text);
        o.line("");
      } else if (type == 1) {
        picture_ref(e.id, ref);
        // Only the first picture of an index run opens a job, so the job carries that picture's
        // quantity.
        if (prev != 1) begin_job("PRT TYP=IDX", e.qty);
        std::snprintf(text, sizeof text, "IMG SRC = \"%s\"", ref);
        o.job_line(text);
      }
      prev = type;
    }
  }
  // The remaining text must go out before the close, and a failing close also turns the result
  // into -1.
  o.flush();
  if (o.f != nullptr && ff_fclose(o.f) < 0) o.failed = true;
  mw_mpl_rel(MW_MPL_HEAP, mem);
  return o.f == nullptr || o.failed ? -1 : 0;
}

// ---- job file reader
const char* value_after_equals(const char* line, const char* end) {
  const char* p = static_cast<const char*>(std::memchr(line, '=', static_cast<std::size_t>(end - line)));
  if (p == nullptr) return end;
  for (++p; p < end && *p == ' '; ++p) {
  }
  return p;
}

void parse(const char* text, std::uint32_t size) {
  // Both values carry over from line to line: type and quantity lines set them, and each image
  // line that follows is stored with what they hold then.
  std::uint32_t qty = 0, type_word = 0;
  const char* p = text;
  const char* end = text + size;
  while (p < end) {
    // The last line may end without CR LF.
    const char* eol = end;
    for (const char* q = p; q + 1 < end; ++q)
      if (q[0] == '\r' && q[1] == '\n') {
        eol = q;
        break;
      }
    std::size_t n = static_cast<std::size_t>(eol - p);
    if (n > 0) {
      if (p[0] == '[') {
        // A section other than the header starts with quantity 1, which applies if it has no
        // quantity line.
        if (n < 2 || p[1] != 'H') qty = 1;
      } else {
        // The fifth character tells the lines apart: "PRT TYP" has T, "PRT QTY" has Q and "IMG
        // SRC" has S. In "<IMG SRC" it is a space, so that form is recognised by its leading
        // bracket.
        char fifth = n >= 5 ? p[4] : 0;
        bool image = fifth == 'S' || (fifth != 'T' && fifth != 'Q' && fifth != 'C' && fifth != 'F' &&
                                      fifth != 'P' && fifth != 'R' && p[0] == '<');
        if (fifth == 'T') {
          const char* v = value_after_equals(p, eol);
          if (eol - v >= 3) {
            if (std::memcmp(v, "STD", 3) == 0) type_word = 0;
            else if (std::memcmp(v, "IDX", 3) == 0) type_word = 1u << kTypeShift;
            else if (std::memcmp(v, "MUL", 3) == 0) type_word = 2u << kTypeShift;
          }
        } else if (fifth == 'Q') {
          // Reads decimal digits up to the first other character, so 003 gives 3 and an empty
          // value gives 0.
          qty = 0;
          for (const char* v = value_after_equals(p, eol); v < eol && *v >= '0' && *v <= '9'; ++v)
            qty = qty * 10 + static_cast<std::uint32_t>(*v - '0');
        } else if (image) {
          const char* a = static_cast<const char*>(std::memchr(p, '"', n));
          const char* b = a ? static_cast<const char*>(std::memchr(a + 1, '"', static_cast<std::size_t>(eol - a - 1)))
                            : nullptr;
          // At most 126 characters between the quotes are accepted, so the name and its terminator
          // fit in 128 units.
          if (a != nullptr && b != nullptr && b - a - 1 < 127) {
            char16_t name[128];
            int k = 0;
            for (const char* c = a + 1; c < b; ++c) name[k++] = static_cast<unsigned char>(*c);
            name[k] = 0;
            // A picture without an object id is not stored, and the rewrite after parsing
            // therefore leaves it out of the file.
            add_entry(name, qty, type_word);
          }
        }
      }
    }
    p = eol == end ? end : eol + 2;
  }
}

// Takes only the drive letter from path; folder and file name are fixed. A missing or empty file
// gives an empty order and returns 0.
int read_job_file(const char16_t* path) {
  if (root() == -1) return -1;
  Lock l;
  if (g->armed == 0) return -1;
  if (path == nullptr) return -1;
  int letter = path[0];
  char16_t folder[16], file[32];
  mw_str_to_wcs("A:\\MISC", folder);
  mw_str_to_wcs("A:\\MISC\\AUTPRINT.MRK", file);
  // Lower case letters become upper case: 'c' is 0x63, and less 0x20 that is 0x43, 'C'.
  folder[0] = file[0] = static_cast<char16_t>(letter > 0x60 ? letter - 0x20 : letter);
  if (g->enabled == 0) return 0;
  ff_stat_t st{};
  if (ff_stat(folder, &st) == -1) ff_mkdir(folder);
  release_blocks();
  if (ff_stat(file, &st) < 0 || root() == -1 || st.size == 0) return 0;
  auto size = static_cast<std::uint32_t>(st.size);
  void* buf = nullptr;
  if (mw_mpl_get(MW_MPL_HEAP, &buf, MW_MPL_NO_RAW, size) < 0) {
    printk("Fail to get mpl, size %x", size);
    return 0;
  }
  std::memset(buf, 0, size);
  ff_file_t* f = ff_fopen(file, u"r");
  std::uint32_t got = 0;
  if (f != nullptr) {
    got = ff_fread(buf, 1, size, f);
    ff_fclose(f);
  }
  if (got != size) {
    // Rewriting from what could not be read would wipe the card's order.
    mw_mpl_rel(MW_MPL_HEAP, buf);
    return -1;
  }
  parse(static_cast<const char*>(buf), got);
  mw_mpl_rel(MW_MPL_HEAP, buf);
  // Writes the order back in this unit's own layout, with jobs renumbered from 1. The lock is
  // still held here.
  return write_job_file();
}

// The caller must hold the lock. A name that is not in the order is no error and returns 0.
int remove_entry(const char16_t* name, std::uint32_t write) {
  if (g->enabled == 0) return 0;
  std::uint32_t id = object_id(name);
  Block* b = nullptr;
  Block* prev = nullptr;
  int i = 0;
  Entry* e = id ? find(id, &b, &i, &prev) : nullptr;
  if (e == nullptr) return 0;
  g->total -= e->qty;
  if (--b->used == 0) {
    // The only block is kept for the next add; other emptied blocks are unlinked and returned to
    // the pool.
    if (b == g->first && b->next == nullptr) {
      b->e[0] = Entry{};
    } else {
      if (prev == nullptr)
        g->first = b->next;
      else
        prev->next = b->next;
      mw_mpl_rel(MW_MPL_HEAP, b);
    }
  } else {
    // Moves later entries down one place to keep their order. Removing index 1 of 4 leaves used at
    // 3, copies e[2] to e[1] and e[3] to e[2], and then clears e[3].
    for (std::uint32_t k = static_cast<std::uint32_t>(i); k < b->used; ++k) b->e[k] = b->e[k + 1];
    b->e[b->used] = Entry{};
  }
  return write == 1 ? write_job_file() : 0;
}

int dp_init() {
  if (g == nullptr) {
    void* p = nullptr;
    if (mw_mpl_get(MW_MPL_HEAP, &p, MW_MPL_NO_RAW, sizeof(Ctx)) < 0) {
      printk("Fail to get mpl, size %x", 0x40);
      return -1;
    }
    // Zeroing leaves enabled and armed at 0, so nothing is read or edited until dp_set is called.
    std::memset(p, 0, sizeof(Ctx));
    g = static_cast<Ctx*>(p);
  }
  T_CMTX cm{0, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("VLTA DPOF can't create mutex");
    return -1;
  }
  g->mutex = m;
  g->major = 1;
  g->minor = 10;
  std::snprintf(g->creator, 10, "%s", "Veltora");
  return 0;
}

int dp_set(VP_INT p1, VP_INT) {
  auto* w = reinterpret_cast<const std::uint32_t*>(p1);
  Lock l;
  // A null pointer switches the order off but still arms the reader.
  g->enabled = w ? w[0] : 0;
  g->armed = 1;
  return 0;
}

int dp_clear_enabled(VP_INT, VP_INT) {
  Lock l;
  g->enabled = 0;
  return 0;
}

int dp_zero(VP_INT, VP_INT) { return 0; }

// Removal is locked here because remove_entry does not lock; the other commands lock inside the
// functions they call.
int dp_func(std::uint32_t cmd, VP_INT p1, VP_INT p2) {
  auto name = reinterpret_cast<const char16_t*>(p1);
  switch (cmd) {
    case 0xbe000006u: return dpof_set_creator(reinterpret_cast<const char*>(p1));
    case 0xbe000007u: return read_job_file(name);
    case 0xbe000008u: {
      if (root() == -1) return -1;
      Lock l;
      return remove_entry(name, static_cast<std::uint32_t>(p2));
    }
    case 0xbe000009u: {
      auto* rec = reinterpret_cast<const mw_dpof_add_t*>(p1);
      if (root() == -1 || rec == nullptr) return -1;
      return dpof_add(rec->name, static_cast<std::uint32_t>(rec->quantity), static_cast<std::uint32_t>(rec->type),
                      static_cast<std::uint32_t>(rec->write));
    }
    case 0xbe00000au:
      if (root() == -1) return -1;
      return dpof_get_quantity(name);
    case 0xbe00000bu: return dpof_get_total();
    case 0xbe00000cu:
      if (root() == -1) return -1;
      return dpof_clear();
    default: return 0;
  }
}

}  // namespace

const mw_dpof_ops vlta_dpof{dp_init, dp_set, dp_clear_enabled, dp_zero, dp_zero, dp_func, nullptr};

int dpof_set_creator(const char* text) {
  if (text == nullptr || g == nullptr) return -1;
  Lock l;
  std::snprintf(g->creator, sizeof g->creator, "%s", text);
  return 0;
}

int dpof_add(const char16_t* name, std::uint32_t quantity, std::uint32_t type, std::uint32_t write) {
  if (g == nullptr) return -1;
  Lock l;
  if (g->enabled == 0) return 0;
  ff_stat_t st{};
  if (name == nullptr || ff_stat(name, &st) == -1) return -1;
  // Types 0 and 1 are shifted into place, while a larger value is taken as a finished type word: 1
  // becomes 0x200000, and 0x200000 passes unchanged.
  std::uint32_t word = type <= 1 ? type << kTypeShift : type;
  if (add_entry(name, quantity, word) < 0) return -1;
  return write == 1 ? write_job_file() : 0;
}

int dpof_get_quantity(const char16_t* name) {
  if (g == nullptr) return 0;
  Lock l;
  if (g->enabled == 0) return 0;
  std::uint32_t id = object_id(name);
  const Entry* e = id ? find(id, nullptr, nullptr, nullptr) : nullptr;
  return e ? static_cast<int>(e->qty) : 0;
}

int dpof_get_total(void) {
  if (g == nullptr) return 0;
  Lock l;
  return static_cast<int>(g->total);
}

int dpof_clear(void) {
  if (g == nullptr) return -1;
  Lock l;
  // With no chain there is nothing to clear and the file is not touched. Otherwise one zeroed
  // block stays and the file is rewritten with just its header.
  if (g->first == nullptr) return 0;
  Block* keep = g->first;
  Block* rest = keep->next;
  keep->next = nullptr;
  while (rest) {
    Block* n = rest->next;
    mw_mpl_rel(MW_MPL_HEAP, rest);
    rest = n;
  }
  std::memset(keep, 0, sizeof(Block));
  g->total = 0;
  return write_job_file();
}

// Frees the table only; the job file stays as it is.
void dpof_release_all(void) {
  if (g == nullptr) return;
  Lock l;
  release_blocks();
}

void mw_dpof_reset_for_test(void) { g = nullptr; }
