// Silent frames for the muxers: one encoded frame of silence (AAC, AC-3
// from the ROM file system, ADPCM a cleared block) in one 2048-byte block.
#include <array>
#include <cstring>

#include "audio/silent.h"
#include "audio/audio.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/romfs.h"

namespace {

constexpr UW kBlock = 2048;

// By codec (AAC, AC-3), rate (48000, 44100, 32000) and channel slot; null
// names have no file.
constexpr std::array<std::array<std::array<const char*, 3>, 3>, 2> kNames = {{
    {{{"1_48k.aac", "2_48k.aac", nullptr}, {"1_44k.aac", "2_44k.aac", nullptr}, {"1_32k.aac", "2_32k.aac", nullptr}}},
    {{{nullptr, "2_48k.ac3", "6_48k.ac3"}, {nullptr, "2_44k.ac3", "6_44k.ac3"}, {nullptr, "2_32k.ac3", "6_32k.ac3"}}},
}};

int rate_index(UW rate) {
  switch (rate) {
    case 48000: return 0;
    case 44100: return 1;
    case 32000: return 2;
    default: return -1;
  }
}

}  // namespace

int audio_silent_bs_alloc(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (c.silent_bs_allocated) {
    printk("audio silent bs mem had been allocated");
    return 0;
  }
  VP p = nullptr;
  if (pget_mpl(HEAP_MPLID, kBlock, &p) != E_OK) {
    c.mem_errors |= 0x200u;
    return -1;
  }
  std::memset(p, 0, kBlock);
  c.silent_bs_block = p;
  c.silent_bs_allocated = 1;
  return 0;
}

int audio_silent_bs_load(audio_silent_req_t* req) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (req == nullptr || !c.silent_bs_allocated) return -1;
  const int r = rate_index(req->rate);
  const int codec = req->codec == 0x20 ? 0 : req->codec == 0x50 ? 1 : req->codec == 0x60 ? 2 : -1;
  if (r < 0 || codec < 0 || req->slot >= 3) return -1;
  req->frame = c.silent_bs_block;
  if (codec == 2) {
    if (req->slot == 2) return -1;
    std::memset(c.silent_bs_block, 0, kBlock);
    return req->slot == 0 ? 0x400 : 0x800;
  }
  const char* name = kNames[static_cast<std::size_t>(codec)][static_cast<std::size_t>(r)][req->slot];
  if (name == nullptr) return -1;
  const int size = romfs_fsize(name);
  // A file that would not fit the block is not a frame of ours.
  if (size <= 0 || size > static_cast<int>(kBlock)) return -1;
  const int got = romfs_read_file(name, c.silent_bs_block, static_cast<std::uint32_t>(size), 0);
  if (got != size) {
    printk("ROM FS Read Fail");
    return -1;
  }
  return got;
}

void audio_silent_bs_free(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (!c.silent_bs_allocated) {
    printk("audio silent bs mem had been released");
    return;
  }
  rel_mpl(HEAP_MPLID, c.silent_bs_block);
  c.silent_bs_block = nullptr;
  c.silent_bs_allocated = 0;
}
