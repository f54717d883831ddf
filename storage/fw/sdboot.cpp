// Boot parameters of a card-booting board: the 512-byte block in sector 1
// of bst that tells the boot ROM how to set DRAM up and what to load, and
// the text file "vltprom.cfg" a block can be made from.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "storage/ff.h"
#include "storage/fwprog.h"
#include "storage/sdsm.h"
#include "sys/printk.h"

namespace {

// word counts 32-bit words of the block, so word 28 lies at byte 112.
struct Key {
  const char* name;
  int word;
};
// Word 30 is the highest and ends before byte 124, inside the 128 bytes sdboot_build_params
// clears.
constexpr std::array<Key, 14> kKeys = {{
    {"SDBOOT_INIT_DELAY", 2},   {"SDBOOT_DRAM_CFG", 4},      {"SDBOOT_DRAM_MODE", 5},
    {"SDBOOT_DRAM_EXT_MODE", 6}, {"SDBOOT_DRAM_TIMING1", 7}, {"SDBOOT_DRAM_TIMING2", 8},
    {"SDBOOT_DRAM_REF_CTL", 9}, {"SDBOOT_DLL0", 10},         {"SDBOOT_DLL1", 11},
    {"SDBOOT_DLL_OCD", 12},     {"SDBOOT_DDRIO_CALIB", 13},  {"SDBOOT_START_BLOCK", 28},
    {"SDBOOT_BLOCKS", 29},      {"SDBOOT_MEM_TARGET", 30},
}};

// The two comment lines hold no conversion, so their value is passed but never printed.
struct Line {
  const char* format;
  UW value;
};
// The file mkboot writes, line by line.
constexpr std::array<Line, 16> kLines = {{
    {"# VELTORA VLTPROM CONFIGURATION FILE\n", 0},
    {"# SECTOR MEDIA BOOT\n\n", 0},
    {"SDBOOT_START_BLOCK\t0x%08x\n", 0x00000002},
    {"SDBOOT_BLOCKS\t0x%08x\n", 0x00000000},
    {"SDBOOT_MEM_TARGET\t0x%08x\n", 0xc0100000},
    {"SDBOOT_INIT_DELAY\t0x%08x\n", 0x00000100},
    {"SDBOOT_DRAM_CFG\t\t0x%08x\n", 0x1000000a},
    {"SDBOOT_DRAM_MODE\t0x%08x\n", 0x00001652},
    {"SDBOOT_DRAM_EXT_MODE\t0x%08x\n", 0x00000004},
    {"SDBOOT_DRAM_TIMING1\t0x%08x\n", 0x365a65aa},
    {"SDBOOT_DRAM_TIMING2\t0x%08x\n", 0x0000002a},
    {"SDBOOT_DRAM_REF_CTL\t0x%08x\n", 0x00008d2f},
    {"SDBOOT_DLL0\t\t0x%08x\n", 0x00100620},
    {"SDBOOT_DLL1\t\t0x%08x\n", 0x00100620},
    {"SDBOOT_DLL_OCD\t\t0x%08x\n", 0x00000000},
    {"SDBOOT_DDRIO_CALIB\t0x%08x\n", 0x00000000},
}};

void put_word(UB* block, int word, UW v) { flash_le::put32(block + 4 * word, v); }

}  // namespace

// Clears just the first 128 bytes; the rest of the block keeps what the caller had there. An
// unknown kind answers -1 after the clearing, so block has changed by then too.
INT sdboot_build_params(INT kind, UB* block) {
  if (!block) return -1;
  std::memset(block, 0, 128);
  put_word(block, 0, kSdbootMagic);
  put_word(block, 2, 0x100);
  int part;
  UW target;
  switch (kind) {
    case 2: part = MP_BLD; target = 0xc0000000u; break;
    case 3: part = MP_PBA; target = 0xc0100000u; break;
    case 4: part = MP_PRI; target = 0xc0100000u; break;
    default: return -1;
  }
  const sm_range_t* r = sm_part_get_range(part);
  // A partition without a range gives start 0 and count 0, and the answer is still 0.
  put_word(block, 28, r ? r->first : 0);
  put_word(block, 29, r ? r->count : 0);
  put_word(block, 30, target);
  return 0;
}

// Success answers the length of the last line written, 30, not 0, so callers must test for a
// negative result. Mode "w" replaces an existing file.
INT mkboot(void) {
  ff_file_t* f = ff_fopen("vltprom.cfg", "w");
  if (!f) {
    printk("mkboot: fopen() error");
    return -1;
  }
  INT r = 0;
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    std::array<char, 128> text{};
    const int n = std::snprintf(text.data(), text.size(), kLines[i].format, static_cast<unsigned>(kLines[i].value));
    if (ff_fwrite(text.data(), 1, static_cast<std::uint32_t>(n), f) != static_cast<std::uint32_t>(n)) {
      printk("mkboot: fwrite() error");
      // Lines 1-2 give -2, lines 3-4 -3, then one code per line down to -15.
      r = i < 2 ? -2 : i < 4 ? -3 : -static_cast<INT>(i);
      // Leaves the loop, not the function, so the file is still closed.
      break;
    }
    r = n;
  }
  ff_fclose(f);
  return r;
}

// Tokens pair up as key and value, with pending holding the key in between. Only the words named
// in text and the magic change, so the caller prepares the others, for instance with
// sdboot_build_params. A null argument answers 0 and changes nothing.
INT sdboot_parse_config(const char* text, UB* block) {
  if (!text || !block) return 0;
  std::string s(text);
  // A # has no special meaning here: the words of a comment line fall away because they match no
  // key.
  const char* seps = " \t\n\r,";
  std::string pending;  // a key waiting for its value
  for (std::size_t i = 0; i < s.size();) {
    i = s.find_first_not_of(seps, i);
    if (i == std::string::npos) break;
    std::size_t j = s.find_first_of(seps, i);
    if (j == std::string::npos) j = s.size();
    const std::string tok = s.substr(i, j - i);
    i = j;
    if (!pending.empty()) {
      for (const Key& k : kKeys) {
        if (pending != k.name) continue;
        printk("find token %s %s", k.name, tok.c_str());
        // Values are read as hex with or without 0x, so "100" stores 256. A token that does not
        // start as a hex number stores 0.
        put_word(block, k.word, static_cast<UW>(std::strtoul(tok.c_str(), nullptr, 16)));
      }
      pending.clear();
      continue;
    }
    for (const Key& k : kKeys)
      if (tok == k.name) pending = tok;
  }
  put_word(block, 0, kSdbootMagic);
  return 0;
}
