// Boot options: copied out of the boot loader's tag list at kernel-init time,
// parsed on first use into key nodes with value lists in pool "HEAP".
#include "sys/bootopt.h"

#include <cstring>
#include <new>

#include "kernel/itron.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "sys/start.h"

namespace {

// parsed turns true at the first query, even if the pool then runs out, so one copied text is
// split at most once. text itself is never altered by the parsing.
struct BootoptState {
  bool parsed = false;
  bootopt_key_t* first = nullptr;
  std::int32_t count = 0;
  char text[BOOTOPT_MAX_TEXT] = {};
};

BootoptState g_opt;

constexpr std::uint32_t kDramStart = 0xc0000000u;
constexpr std::uint64_t kDramEnd = 0xc8000000u;

bool in_dram(std::uint32_t addr, std::uint32_t len) {
  // The end is exclusive and the sum is made in 64 bits. In 32 bits 0xfffffff0 + 0x20 would wrap
  // to 0x10 and pass the test.
  return addr >= kDramStart && std::uint64_t{addr} + len <= kDramEnd;
}

std::uint32_t read_word(std::uint32_t addr) {
  // Reads byte by byte, low byte first, so addr needs no alignment. The span is not tested here:
  // callers check in_dram first.
  const auto* p = static_cast<const std::uint8_t*>(dram_span(addr, 4));
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Tags the walk may step over. ATAG_NONE and ATAG_CMDLINE are missing because bootopt_copy_cmdline
// handles them before asking; any other tag ends the walk.
bool known_tag(std::uint32_t tag) {
  switch (tag) {
    case ATAG_CORE:
    case ATAG_MEM:
    case ATAG_VIDEOTEXT:
    case ATAG_RAMDISK:
    case ATAG_INITRD:
    case ATAG_SERIAL:
    case ATAG_REVISION:
    case ATAG_VIDEOLFB:
    case ATAG_INITRD2:
    case ATAG_ACORN:
    case ATAG_MEMCLK: return true;
    default: return false;
  }
}

// Takes the command-line tag at addr when its text is short and printable.
void take_cmdline(std::uint32_t addr, std::uint32_t size) {
  if (size < 3 || size - 2 > BOOTOPT_MAX_TEXT) return;
  std::uint32_t len = size - 3;
  if (!in_dram(addr + 8, len)) return;
  const auto* text = static_cast<const std::uint8_t*>(len ? dram_span(addr + 8, len) : nullptr);
  for (std::uint32_t i = 0; i < len; ++i)
    if (text[i] < 0x20 || text[i] > 0x7e) return;
  // All checks come before this copy, so a refused text leaves the buffer empty, as
  // bootopt_copy_cmdline set it. With len 0 the source pointer is null and must not reach memcpy.
  if (len) std::memcpy(g_opt.text, text, len);
  g_opt.text[len] = '\0';
}

// Copies n characters that need no terminator of their own and adds one. pget_mpl does not wait,
// so a short pool gives null at once.
char* heap_copy(const char* s, std::size_t n) {
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(n + 1), &blk) != E_OK) return nullptr;
  char* p = static_cast<char*>(blk);
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

template <typename T>
T* heap_node() {
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, sizeof(T), &blk) != E_OK) return nullptr;
  // A pool block holds arbitrary bytes; T{} gives the links and counters defined values before the
  // node is linked.
  return new (blk) T{};
}

void add_word(char* word, bootopt_key_t*** tail) {
  // Only the first '=' splits the word. "lang=en,fr" gives key "lang" with two values, "debug"
  // gives a key with none, and "x=" gives one empty value.
  char* eq = std::strchr(word, '=');
  std::size_t klen = eq ? static_cast<std::size_t>(eq - word) : std::strlen(word);
  auto* key = heap_node<bootopt_key_t>();
  if (key == nullptr) return;
  key->key = heap_copy(word, klen);
  // A node is linked only once its text exists, so the searches can call strcmp without a null
  // test. Value nodes below follow the same rule.
  if (key->key == nullptr) return;
  **tail = key;
  *tail = &key->next;
  ++g_opt.count;
  if (eq == nullptr) return;
  bootopt_value_t** vtail = &key->values;
  const char* v = eq + 1;
  for (;;) {
    const char* comma = std::strchr(v, ',');
    std::size_t vlen = comma ? static_cast<std::size_t>(comma - v) : std::strlen(v);
    auto* node = heap_node<bootopt_value_t>();
    if (node == nullptr) return;
    node->value = heap_copy(v, vlen);
    if (node->value == nullptr) return;
    *vtail = node;
    vtail = &node->next;
    ++key->nvalues;
    if (comma == nullptr) break;
    v = comma + 1;
  }
}

void bootopt_parse() {
  g_opt.parsed = true;
  std::size_t len = std::strlen(g_opt.text);
  // Splitting writes terminators into the text, so it works on a copy; bootopt_cmdline still hands
  // out the whole line.
  char* scratch = heap_copy(g_opt.text, len);
  if (scratch == nullptr) return;
  bootopt_key_t** tail = &g_opt.first;
  char* p = scratch;
  while (*p) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    char* word = p;
    while (*p && *p != ' ') ++p;
    // Steps past the new terminator, or stays on the final one so that the loop ends.
    if (*p) *p++ = '\0';
    add_word(word, &tail);
  }
  // add_word has copied every key and value, so no node points into the scratch text any more.
  rel_mpl(HEAP_MPLID, scratch);
}

const bootopt_key_t* find_key(const char* key) {
  if (key == nullptr || key[0] == '\0') return nullptr;
  if (!g_opt.parsed) bootopt_parse();
  for (const bootopt_key_t* k = g_opt.first; k; k = k->next)
    if (std::strcmp(k->key, key) == 0) return k;
  return nullptr;
}

}  // namespace

void bootopt_copy_cmdline(void) {
  g_opt = BootoptState{};
  std::uint32_t addr = boot_tags_addr;
  if (!in_dram(addr, 8)) return;
  // Without ATAG_CORE at the front the address is not taken as a tag list, and the options stay
  // empty.
  if (read_word(addr + 4) != ATAG_CORE) return;
  while (in_dram(addr, 8)) {
    std::uint32_t size = read_word(addr);
    std::uint32_t tag = read_word(addr + 4);
    if (tag == ATAG_NONE) return;
    if (tag == ATAG_CMDLINE) {
      take_cmdline(addr, size);
      return;
    }
    // A tag shorter than its own header would never end the walk.
    if (!known_tag(tag) || size < 2) return;
    // The size counts 32-bit words: size 5 at 0xc0000100 leads to 0xc0000114. In 32 bits a size of
    // 0x40000000 would wrap to the same address and loop for ever.
    std::uint64_t next = std::uint64_t{addr} + std::uint64_t{size} * 4;
    if (next >= kDramEnd) return;
    addr = static_cast<std::uint32_t>(next);
  }
}

const char* bootopt_cmdline(void) { return g_opt.text; }

int bootopt_has(const char* key, const char* value) {
  if (value == nullptr || value[0] == '\0' || key == nullptr || key[0] == '\0') return 0;
  if (!g_opt.parsed) bootopt_parse();
  // Looks at every node with this key, while find_key stops at the first. For "dbg=a dbg=b",
  // asking for "b" answers 1 here, but bootopt_count("dbg") is 1.
  for (const bootopt_key_t* k = g_opt.first; k; k = k->next) {
    if (std::strcmp(k->key, key) != 0) continue;
    for (const bootopt_value_t* v = k->values; v; v = v->next)
      if (std::strcmp(v->value, value) == 0) return 1;
  }
  return 0;
}

int bootopt_count(const char* key) {
  const bootopt_key_t* k = find_key(key);
  // -1 means the key is absent; 0 means it is present without '='.
  return k ? k->nvalues : -1;
}

const char* bootopt_get(const char* key, int n) {
  const bootopt_key_t* k = find_key(key);
  // Values are numbered from 1. A missing key, a bad n and an empty value all answer "", so
  // bootopt_count is needed to tell them apart.
  if (k == nullptr || n <= 0) return "";
  const bootopt_value_t* v = k->values;
  for (int i = 1; v && i < n; ++i) v = v->next;
  return v ? v->value : "";
}
