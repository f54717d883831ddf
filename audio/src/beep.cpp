// Beeps: ROM PCM files up-sampled to the output rate, played alone on their
// own ring of 16 DMA descriptors or mixed into the playback buffers.
#include "audio/beep.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "audio/clock.h"
#include "audio/rate.h"
#include "dec_internal.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/dma.h"
#include "sys/i2s.h"
#include "sys/memmap.h"
#include "sys/printk.h"
#include "sys/romfs.h"

namespace {

using namespace audio_dec;

constexpr UW kTxFifo = 0x6000a0c0u;
constexpr UW kCtrl = 0x00720007u;
constexpr int kRing = 0;
constexpr int kChannel = 2;
constexpr int kBuffers = 16;
constexpr int kFirstFill = 8;

// The position in this list is the type number callers pass, so the order of the names must stay
// as it is.
constexpr std::array<const char*, 8> kNames = {"poweron", "poweroff", "optone", "shutter",
                                               "error",   "short_shutter", "start_rec", "stop_rec"};
constexpr std::array<const char*, AUDIO_BEEP_SETS> kRates = {"12k", "11k", "8k"};

// The constant table: types 0-7 of each set, the rest all zero.
struct Table {
  std::array<std::array<beep_entry_t, AUDIO_BEEP_TYPES>, AUDIO_BEEP_SETS> e{};
  // Built at compile time; each name is joined from type and rate, so set 0, type 0 becomes
  // "poweron_12k.pcm". No terminator is written: the zeroes from e{} end each string.
  constexpr Table() {
    for (std::size_t s = 0; s < AUDIO_BEEP_SETS; ++s)
      for (std::size_t t = 0; t < kNames.size(); ++t) {
        beep_entry_t& b = e[s][t];
        std::size_t n = 0;
        for (const char* p = kNames[t]; *p != 0;) b.file_name[n++] = *p++;
        b.file_name[n++] = '_';
        for (const char* p = kRates[s]; *p != 0;) b.file_name[n++] = *p++;
        for (const char* p = ".pcm"; *p != 0;) b.file_name[n++] = *p++;
        // With this ratio a file is stretched by 4 at 48000, 44100 and 32000, by 2 at 24000, 22050
        // and 16000, and taken one to one at 12000, 11025 and 8000.
        b.rate_ratio = 4;
        b.mono = 1;
      }
  }
};
constexpr Table kTable{};

beep_state_t g{};
std::uint8_t* g_src = nullptr;  // the shared source buffer (kernel pool 1)
// Bytes in g_src, the largest beep file found at init. Both loaders compare a file's size with it
// before reading.
int g_src_size = 0;
VP g_flow = nullptr;
dma_xfer_desc_t* g_desc = nullptr;
std::uint8_t* g_status = nullptr;
// One pointer per ring slot; flow_free nulls them together with the block they point into.
std::array<std::uint8_t*, kBuffers> g_buf{};
UW g_index = 0;  // next beep buffer to fill

audio_module_state_t& st() { return *audio_module_state(AUDIO_T_AOUT); }
aout_record_t& out() { return *aout_record(); }

// The active mark goes down before the event is raised, so a task woken by the event already finds
// the output record showing no beep.
void set_done() {
  out().beep_active = 0;
  ID f = audio_get_ctrl()->event_flag;
  if (f > 0) set_flg(f, AUDIO_EV_BEEP_DONE);
}

// Indexes the table without a range check, so the caller must pass a valid type; resample_setup
// clamps it first.
UB ratio_of(int type) { return kTable.e[g.set][static_cast<std::size_t>(type)].rate_ratio; }

// Sets g.factor and g.down from the table's ratio and the current output rate. With down 0 each
// source sample is held for factor output frames; with down 1 only one sample in factor is taken.
// A rate not in the switch leaves the earlier values standing.
void resample_setup(int type) {
  const UB r = ratio_of(std::clamp(type, 0, AUDIO_BEEP_TYPES - 1));
  const UW rate = out().output_rate;
  auto set = [](UB down, UB factor) { g.down = down, g.factor = factor; };
  auto warn = [rate] {
    printk("WARNING: wrong beep sound ratio for this sampling freq: %d", static_cast<int>(rate));
    g.down = 0, g.factor = 1;
  };
  switch (rate) {
    case 48000: case 44100: case 32000: set(0, r); break;
    case 24000: case 22050: case 16000:
      if (r == 1) set(1, 2);
      else if (r == 2) set(0, 1);
      else if (r == 4) set(0, 2);
      else warn();
      break;
    case 12000: case 11025: case 8000:
      if (r == 1) set(1, 4);
      else if (r == 2) set(1, 2);
      else if (r == 4) set(0, 1);
      else warn();
      break;
    default: break;
  }
  // total_frames, render and render_all divide by the factor, so it must not stay zero, as it is
  // after the state has been reset.
  if (g.factor == 0) g.factor = 1;
}

// Length in output frames: 1000 samples give 4000 frames at factor 4 going up, and 500 at factor 2
// going down.
UW total_frames() { return g.down ? g.samples / g.factor : g.samples * g.factor; }

// Reads sample i as 16 bits, low byte first. There is no bounds check: callers keep their frame
// below total_frames(), which keeps i below g.samples.
std::int16_t source(UW i) {
  return static_cast<std::int16_t>(g_src[2 * i] | g_src[2 * i + 1] << 8);
}

// Beep frame `k` (frame_len output frames, stereo pair words) into dst;
// past the beep's end silence. The beep gain is unity.
void render(std::uint8_t* dst, UW k, bool mix) {
  const UW total = total_frames();
  for (UW j = 0; j < g.frame_len; ++j) {
    const UW at = k * g.frame_len + j;
    std::int16_t s = 0;
    // Going up by 4, frames 0 to 3 all read sample 0 and frame 4 reads sample 1. Going down by 2,
    // frame 3 reads sample 6.
    if (at < total) s = source(g.down ? at * g.factor : at / g.factor);
    for (int c = 0; c < 2; ++c) {
      std::uint8_t* p = dst + 4 * j + 2 * c;
      // The sum is made in 32 bits and clamped, so loud playback saturates instead of wrapping:
      // 30000 + 10000 gives 32767.
      std::int32_t v = s;
      if (mix) v += static_cast<std::int16_t>(p[0] | p[1] << 8);
      v = std::clamp(v, -32768, 32767);
      p[0] = static_cast<std::uint8_t>(v);
      p[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
  }
}

// Gives the block back to the cached heap and clears every reference to it. With no block held it
// only resets the fields, so load can call it whether or not one exists.
void flow_free() {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (g_flow != nullptr) rel_mpl(c.cached_heap, g_flow);
  g_flow = nullptr;
  c.beep_block = nullptr;
  c.beep_flow_allocated = 0;
  g_buf.fill(nullptr);
}

// Reads the type's file; false (nothing to play) when it is missing.
bool load(const audio_msg_t* m) {
  int type = static_cast<int>(m->param1 & 0xffu);
  if (type >= AUDIO_BEEP_TYPES) {
    printk("Unsupport Beep Type");
    type = 0;
  }
  g.volume_index = m->param2;
  const int size = g.size[g.set][type];
  // A size of -1 marks a type with no file name. The g_src test covers a source buffer that could
  // not be allocated at init.
  if (size <= 0 || g_src == nullptr || size > g_src_size) return false;
  const beep_entry_t& e = kTable.e[g.set][static_cast<std::size_t>(type)];
  if (romfs_read_file(e.file_name, g_src, static_cast<std::uint32_t>(size), 0) != size) {
    // A failed read does not cancel the beep: the source is zeroed, so it runs its usual length in
    // silence and still reports its end.
    std::memset(g_src, 0, static_cast<std::size_t>(size));
    printk("Beep Type = %d : ROM FS Read Fail", type);
  }
  clean_d_cache_region(g_src, static_cast<UW>(size));
  resample_setup(type);
  // Must be set before audio_beep_flow_mem_alloc below, which sizes the block from it. On the
  // beep's own ring a ratio of 4 gives 2048 frames per buffer; in a mix the length is that of the
  // playback frame.
  g.frame_len = g.stereo_ring ? UW{e.rate_ratio} * 512 : out().samples_per_frame;
  // Bytes become 16-bit samples, rounded down to an even count: 2003 bytes give 1001, then 1000.
  // The max keeps an entry whose mono field is 0 from dividing by zero.
  g.samples = ((static_cast<UW>(size) / 2) & ~1u) / std::max<UB>(e.mono, 1);
  // Rounded up so a partly filled last frame counts: 9000 output frames at 2048 each make 5, and
  // render fills the rest of the fifth with silence.
  g.frames = g.frame_len == 0 ? 0 : (total_frames() + g.frame_len - 1) / g.frame_len;
  g.position = 0;
  g.done = 0;
  if (type != g.last_type || !audio_get_ctrl()->beep_flow_allocated) {
    flow_free();
    audio_beep_flow_mem_alloc();
  }
  g.last_type = static_cast<UB>(type);
  // The allocator returns nothing, so its flag tells whether the buffers exist.
  return audio_get_ctrl()->beep_flow_allocated != 0;
}

// Rewrites only the control word of slot i; with last set, the stop bit makes the DMA end after
// that slot.
void mark(int i, bool last) { dma_desc_set(&g_desc[i], DMA_D_CTRL, last ? (kCtrl | DMA_CTRL_STOP) : kCtrl); }

// One beep frame into buffer i; the beep is done after its last frame.
void fill(int i) {
  render(g_buf[static_cast<std::size_t>(i)], g.position, false);
  dma_desc_set(&g_desc[i], DMA_D_COUNT, g.frame_len * 4);
  // The samples were written by the CPU and the DMA reads memory, so they have to be pushed out of
  // the data cache.
  clean_d_cache_region(g_buf[static_cast<std::size_t>(i)], g.frame_len * 4);
  // The position moves on only after rendering. With 5 frames, the fill that renders frame 4
  // raises it to 5 and sets done.
  if (++g.position >= g.frames) g.done = 1;
}

}  // namespace

const beep_entry_t* audio_beep_entry(int set, int type) {
  if (set < 0 || set >= AUDIO_BEEP_SETS || type < 0 || type >= AUDIO_BEEP_TYPES) return nullptr;
  return &kTable.e[static_cast<std::size_t>(set)][static_cast<std::size_t>(type)];
}

const beep_state_t* audio_beep_state(void) { return &g; }

void audio_beep_flow_mem_alloc(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (c.beep_flow_allocated) {
    printk("audio beep flow mem had been allocated");
    return;
  }
  const UW n = g.frame_len;
  const UW stride = n * 4;
  // The ring needs 16 buffers: at 2048 frames that is (8192 + 40) * 16 = 131712 bytes. The buffers
  // themselves sit 8192 apart, so the extra bytes are slack for aligning the base.
  const UW bytes = g.stereo_ring ? (n * 4 + 0x28) * kBuffers : n * 4 + 0x38;
  if (c.cached_heap <= 0 || pget_mpl(c.cached_heap, bytes, &g_flow) != E_OK) {
    c.mem_errors |= 0x1000000u;
    g_flow = nullptr;
    return;
  }
  // Moves the start up to an 8-byte boundary by 1 to 8 bytes, even when it is already aligned:
  // 0x1000 and 0x1004 both become 0x1008. The slack in the size above pays for this.
  auto* base = static_cast<std::uint8_t*>(dram_ptr((dram_addr(g_flow) & ~7u) + 8));
  // On the ring each slot gets its own buffer; otherwise all 16 entries point at the same one.
  for (int i = 0; i < kBuffers; ++i)
    g_buf[static_cast<std::size_t>(i)] = g.stereo_ring ? base + static_cast<std::size_t>(i) * stride : base;
  c.beep_block = g_flow;
  c.beep_flow_allocated = 1;
}

void audio_beep_flow_mem_free(void) {
  if (!audio_get_ctrl()->beep_flow_allocated) {
    printk("audio beep flow mem had been released");
    return;
  }
  flow_free();
}

// Picks the file set from the clock setting; a value outside the table falls back to set 0, so
// g.set can index kTable unchecked.
void audio_beep_follow_rate(void) { g.set = audio_clk_setting[1] < AUDIO_BEEP_SETS ? audio_clk_setting[1] : 0; }

void audio_beep_init(void) {
  audio_ctrl_t& c = *audio_get_ctrl();
  g = beep_state_t{};
  audio_beep_follow_rate();
  g.volume_index = 8;
  g.last_type = 0xff;
  int largest = 0;
  for (int s = 0; s < AUDIO_BEEP_SETS; ++s)
    for (int t = 0; t < AUDIO_BEEP_TYPES; ++t) {
      const beep_entry_t& e = kTable.e[static_cast<std::size_t>(s)][static_cast<std::size_t>(t)];
      // Sizes are looked up once here, and load relies on them later; a type without a name gets
      // -1, which load refuses.
      g.size[s][t] = e.file_name[0] == 0 ? -1 : romfs_fsize(e.file_name);
      largest = std::max(largest, g.size[s][t]);
    }
  // A repeated init returns the earlier source buffer first, as the largest file is measured anew
  // and the buffer allocated again.
  if (g_src != nullptr) rel_mpl(HEAP_MPLID, g_src);
  g_src = nullptr;
  g_src_size = 0;
  VP p = nullptr;
  if (largest > 0 && pget_mpl(HEAP_MPLID, static_cast<UINT>(largest), &p) == E_OK) {
    g_src = static_cast<std::uint8_t*>(p);
    g_src_size = largest;
  } else if (largest > 0) {
    printk("alloc Beep Src Buf error");
    c.mem_errors |= 0x1000000u;
  }
  out().beep_active = 0;
  // Leaves the done event raised, so the first waiting play finds no earlier beep to wait for.
  set_done();
}

namespace audio_dec {

// Forgets the pointers without releasing the blocks; after this the null checks in flow_free and
// audio_beep_init skip their rel_mpl.
void beep_reset_record() {
  g_src = nullptr;
  g_src_size = 0;
  g_flow = nullptr;
  g_desc = nullptr;
  g_status = nullptr;
  g_buf.fill(nullptr);
  g_index = 0;
}

// Starts a beep on its own ring: load prepares source and buffers, the descriptors are linked in a
// circle, the first slots are filled, and only then does the DMA start. beep_progress refills
// slots from there and beep_end shuts the output down.
void beep_alone(const audio_msg_t* m) {
  g.stereo_ring = 1;
  const UB from = st().state;
  audio_ctrl_t& c = *audio_get_ctrl();
  if (!load(m) || c.dma_desc_out_b == nullptr) {
    // Nothing to sound: the beep ends at once and holds no buffers.
    if (c.beep_flow_allocated) audio_beep_flow_mem_free();
    st().next_state = from;
    set_done();
    return;
  }
  // Records the state the beep was started from as the one to go back to.
  aout_set_beep_return(from);
  aout_request_set();
  g_desc = static_cast<dma_xfer_desc_t*>(dram_ptr((dram_addr(c.dma_desc_out_b) & ~7u) + 8));
  // The status words follow the 16 descriptors directly, 4 bytes per slot, so one cache clean can
  // cover both.
  g_status = reinterpret_cast<std::uint8_t*>(g_desc + kBuffers);
  for (int i = 0; i < kBuffers; ++i) {
    // Slots not filled below have to be silent, because the ring may run into one before it stops.
    std::memset(g_buf[static_cast<std::size_t>(i)], 0, g.frame_len * 4);
    dma_desc_fill(&g_desc[i], dram_addr(g_buf[static_cast<std::size_t>(i)]), kTxFifo,
                  dram_addr(&g_desc[(i + 1) % kBuffers]), dram_addr(g_status + 4 * i), g.frame_len * 4, kCtrl);
    dma_report_set(dram_addr(g_status + 4 * i), 0);
  }
  g_index = 0;
  // Fills at most half of the 16 slots and leaves the rest to beep_progress; a shorter beep ends
  // the loop early.
  for (int i = 0; i < kFirstFill && !g.done; ++i) fill(static_cast<int>(g_index++));
  if (g.done && !g.repeat) {
    // Silent after the last frame, where the ring stops.
    mark(static_cast<int>(g_index % kBuffers), true);
  }
  // Has to follow the last descriptor change and precede the start, so that the DMA sees the
  // finished links and control words.
  clean_d_cache_region(g_desc, kBuffers * (sizeof(dma_xfer_desc_t) + 4));
  dma_ring_start(kRing, g_desc, kChannel, kBuffers, out().stamps, 0);
  // Polled from the new ring's start: before it, the last ring's count
  // would be taken for this one's.
  audio_clock_poll_on_0();
  i2s_tx_enable();
  out().i2s_tx_on = 1;
}

// Refills one slot per 0x5400 message. It does nothing once the last frame is queued, or after
// beep_end has cleared g_desc, so a late message cannot touch the ring.
void beep_progress(const audio_msg_t* m) {
  if (m->code != 0x5400 || g_desc == nullptr || (g.done && !g.repeat)) return;
  const int i = static_cast<int>(g_index % kBuffers);
  fill(i);
  bool last = false;
  // A stop request takes effect on the slot just filled: that slot still plays and the ring ends
  // after it. Repeat is cleared too, so later messages return at the top.
  if (g.stop) {
    g.stop = 0;
    g.done = 1;
    g.repeat = 0;
    last = true;
  } else if (g.done) {
    // A repeating beep rewinds to frame 0 for the next message and leaves the ring running.
    if (g.repeat) {
      g.position = 0;
      g.done = 0;
    } else {
      last = true;
    }
  }
  mark(i, last);
  g_index = (g_index + 1) % kBuffers;
}

void beep_end(const audio_msg_t*) {
  audio_clock_poll_off_0();
  if (out().i2s_tx_on) {
    i2s_tx_disable();
    out().i2s_tx_on = 0;
  }
  g.stop = 0;
  g_desc = nullptr;
  set_done();
}

// Keeps AOUT in its present state and only raises bit 0x8000 of pp_mask; the sound itself is added
// by beep_mix_stage, one frame per call.
void beep_mix(const audio_msg_t* m) {
  const UB from = st().state;
  st().next_state = from;
  g.stereo_ring = 0;
  if (!load(m)) {
    set_done();
    return;
  }
  out().pp_mask = static_cast<UH>(out().pp_mask | 0x8000u);
}

void beep_mix_stage(std::uint8_t* dst) {
  if ((out().pp_mask & 0x8000u) == 0) return;
  // The end is noticed on the call after the last mixed frame: that call adds nothing, drops the
  // mask bit and reports done. A beep of zero frames ends here on its first call.
  if (g.stop || g.position >= g.frames) {
    g.stop = 0;
    g.done = 1;
    out().pp_mask = static_cast<UH>(out().pp_mask & ~0x8000u);
    set_done();
    return;
  }
  render(dst, g.position++, true);
  if (g.position >= g.frames && g.repeat) g.position = 0;
}

void beep_refused() { set_done(); }

}  // namespace audio_dec

// Only stores the index; send_beep passes it along with the next play command.
void audio_beep_set_volume(UW index) {
  ModuleLock lock(AUDIO_T_AOUT);
  g.volume_index = index;
}

// In a mix the pass under way still plays to its last frame, and beep_mix_stage then ends the
// beep.
void audio_beep_repeat_off(void) { g.repeat = 0; }

// ---- boot-up beep: the whole sound laid out in DMA buffers at once and
// sent as one chain; AOUT gives the blocks back when the chain has ended
// (0x5402).

namespace {

constexpr UW kBootDescs = 16;
// The 8 spare bytes let the descriptors be moved up to an 8-byte boundary without their status
// words running into the samples.
constexpr UW kBootHead = kBootDescs * (sizeof(dma_xfer_desc_t) + 4) + 8;  // descriptors, status words
constexpr UW kBootMaxXfer = 0x10000;  // bytes one descriptor moves at most

// Skips the given bytes, then rounds up to a multiple of 8, adding 0 to 7: 0x1004 with skip 0
// gives 0x1008, and 0x1008 stays.
std::uint8_t* aligned8(void* p, UW skip) {
  return static_cast<std::uint8_t*>(dram_ptr(((dram_addr(p) + skip + 7) & ~7u)));
}

bool check_align(const void* p) {
  if ((dram_addr(p) & 7u) == 0) return true;
  printk("Error!! DMA buf ptr is not 8 byte alignment");
  return false;
}

// Every output frame of the beep, mono duplicated to both channels.
void render_all(std::uint8_t* a, UW a_frames, std::uint8_t* b) {
  const UW total = total_frames();
  for (UW at = 0; at < total; ++at) {
    const std::int16_t s = source(g.down ? at * g.factor : at / g.factor);
    // The sound runs on from block A into block B: with a_frames 6000, frame 5999 is A's last and
    // frame 6000 is B's first.
    std::uint8_t* p = at < a_frames ? a + 4 * at : b + 4 * (at - a_frames);
    p[0] = p[2] = static_cast<std::uint8_t>(s);
    p[1] = p[3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8);
  }
}

// Each block goes back to the pool it came from, A to the cached heap and B to pool 1. Clearing
// the marks makes a second call do nothing.
void boot_blocks_free() {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (c.beep_src_a_held && c.beep_src_a != nullptr) rel_mpl(c.cached_heap, c.beep_src_a);
  if (c.beep_src_b_held && c.beep_src_b != nullptr) rel_mpl(HEAP_MPLID, c.beep_src_b);
  c.beep_src_a = c.beep_src_b = nullptr;
  c.beep_src_a_held = c.beep_src_b_held = 0;
}

}  // namespace

namespace audio_dec {
void bootup_beep_release() { boot_blocks_free(); }
}  // namespace audio_dec

int audio_bootup_beep_load(int type) {
  audio_ctrl_t& c = *audio_get_ctrl();
  if (c.cached_heap <= 0) {
    printk("There is error in audio cache heap !");
    return -1;
  }
  // The output ring must be free: no beep, no playback, no earlier boot beep.
  const UB state = st().state;
  // beep_src_a_held stays set until the blocks are released, so a second boot beep is refused
  // while the first still owns them.
  if (out().beep_active || c.beep_src_a_held || (state != 0 && state != 1)) {
    printk("Boot up Beep: audio output busy");
    return -1;
  }
  if (type < 0 || type >= static_cast<int>(kNames.size())) {
    printk("Unsupport Beep Type");
    type = 0;
  }
  const beep_entry_t& e = kTable.e[0][static_cast<std::size_t>(type)];
  const int size = romfs_fsize(e.file_name);
  if (size <= 0) {
    printk("Boot up Beep: ROM FS Read Fail");
    return -1;
  }
  if (g_src == nullptr || size > g_src_size) {
    printk("Beep sound pattern is too large !");
    return -1;
  }
  if (romfs_read_file(e.file_name, g_src, static_cast<std::uint32_t>(size), 0) != size) {
    printk("Boot up Beep: ROM FS Read Fail");
    return -1;
  }
  const UB set = g.set;
  // ratio_of reads the table through g.set, and the boot beep always uses set 0; the caller's set
  // is put back straight after.
  g.set = 0;
  resample_setup(type);
  g.set = set;
  g.samples = ((static_cast<UW>(size) / 2) & ~1u) / std::max<UB>(e.mono, 1);
  const UW frames = total_frames();
  // Without frames there would be no descriptor to start; this returns before any block is taken.
  if (frames == 0) return -1;

  // Block A: the largest free block of the cached heap (descriptors first);
  // block B from pool 1 for what A cannot hold.
  T_RMPL ref{};
  UW a_room = 0;
  VP a = nullptr, b = nullptr;
  // The margin over the header keeps take - kBootHead - 8 below from going under zero, even after
  // the free size is rounded down to a multiple of 8.
  if (ref_mpl(c.cached_heap, &ref) == E_OK && ref.fblksz > kBootHead + 16) {
    const UW want = kBootHead + frames * 4 + 8;
    const UW take = std::min<UW>(want, static_cast<UW>(ref.fblksz) & ~7u);
    // Room is counted in frames of 4 bytes, less the 8 kept for alignment, so data_a plus a_room
    // frames stays inside the block.
    if (pget_mpl(c.cached_heap, take, &a) == E_OK) a_room = ((take - kBootHead - 8) / 4);
    else a = nullptr;
  }
  if (a == nullptr) {
    printk("alloc beep buffer for DMA transfer error");
    c.mem_errors |= 0x1000000u;
    return -1;
  }
  const UW a_frames = std::min(a_room, frames);
  const UW b_frames = frames - a_frames;
  if (b_frames != 0 && pget_mpl(HEAP_MPLID, b_frames * 4 + 8, &b) != E_OK) {
    printk("alloc beep 2nd buffer for DMA transfer error");
    c.mem_errors |= 0x1000000u;
    rel_mpl(c.cached_heap, a);
    return -1;
  }
  // The blocks are recorded before anything else can fail, so boot_blocks_free can return them on
  // the alignment error below and bootup_beep_release once the chain has ended.
  c.beep_src_a = a;
  c.beep_src_a_held = 1;
  c.beep_src_b = b;
  c.beep_src_b_held = b != nullptr ? 1 : 0;

  auto* desc = reinterpret_cast<dma_xfer_desc_t*>(aligned8(a, 0));
  auto* status = reinterpret_cast<std::uint8_t*>(desc + kBootDescs);
  std::uint8_t* data_a = aligned8(a, kBootHead);
  std::uint8_t* data_b = b != nullptr ? aligned8(b, 0) : nullptr;
  if (!check_align(data_a) || (data_b != nullptr && !check_align(data_b))) {
    boot_blocks_free();
    return -1;
  }
  render_all(data_a, a_frames, data_b);

  // One descriptor per kBootMaxXfer bytes of each block; the last stops.
  struct Piece {
    std::uint8_t* p;
    UW bytes;
  };
  std::array<Piece, kBootDescs> pieces{};
  UW n = 0;
  // Splits a block into transfers of at most 64 KiB: 160000 bytes become 65536, 65536 and 28928.
  // Zero bytes yield no piece, and the test on n keeps pieces within its 16 entries.
  auto cut = [&](std::uint8_t* p, UW bytes) {
    for (UW off = 0; off < bytes && n < kBootDescs; off += kBootMaxXfer)
      pieces[n++] = {p + off, std::min(kBootMaxXfer, bytes - off)};
  };
  cut(data_a, a_frames * 4);
  if (data_b != nullptr) cut(data_b, b_frames * 4);
  for (UW i = 0; i < n; ++i) {
    // The link of the last descriptor wraps to the first, so it is the stop bit that ends the
    // chain.
    const UW ctrl = i + 1 == n ? (kCtrl | DMA_CTRL_STOP) : kCtrl;
    dma_desc_fill(&desc[i], dram_addr(pieces[i].p), kTxFifo, dram_addr(&desc[(i + 1) % n]), dram_addr(status + 4 * i),
                  pieces[i].bytes, ctrl);
    dma_report_set(dram_addr(status + 4 * i), 0);
    clean_d_cache_region(pieces[i].p, pieces[i].bytes);
  }
  clean_d_cache_region(desc, kBootDescs * (sizeof(dma_xfer_desc_t) + 4));

  out().beep_active = 1;
  // clr_flg keeps the bits set in its argument, hence the inverted mask: only the done event is
  // cleared.
  if (c.event_flag > 0) clr_flg(c.event_flag, ~static_cast<FLGPTN>(AUDIO_EV_BEEP_DONE));
  aout_request_set();
  audio_clock_arm_4();
  dma_ring_start(kRing, desc, kChannel, static_cast<int>(n), nullptr, 0);
  i2s_tx_enable();
  out().i2s_tx_on = 1;
  return 0;
}

int audio_beep_busy(void) {
  const UB s = audio_enc::module_state(AUDIO_T_AOUT);
  // The whole || chain is the condition of the ?:, so the active mark or any one of these states
  // answers 1.
  return aout_get_beep_active() || s == 3 || s == 4 || s == 6 ? 1 : 0;
}

namespace {

// A beep sounding on its own (or about to) holds the output, its ring and
// the sample clock; AOUT takes no set-up meanwhile.
bool beep_alone() {
  // The local out hides the out() accessor in this function.
  const UB out = audio_enc::module_state(AUDIO_T_AOUT);
  return out == 6 || (aout_get_beep_active() != 0 && (out <= 1 || out == 12));
}

}  // namespace

// A set-up waits for such a beep to end, so it starts after it; a beep
// still sounding after 3 s (a repeating one) is stopped for it.
int audio_beep_wait_alone_end(void) {
  for (int i = 0; i < 300 && beep_alone(); ++i) dly_tsk(10);
  if (!beep_alone()) return 0;
  audio_beep_stop();
  // audio_beep_stop only leaves a request, so the end has to be waited for again, here for up to
  // 100 * 10 ms; -1 means the beep is still there.
  for (int i = 0; i < 100 && beep_alone(); ++i) dly_tsk(10);
  return beep_alone() ? -1 : 0;
}

namespace {

// The active mark, the cleared done event and the repeat flag are all in place before the command
// goes out. Clearing the event later could wipe out this beep's own end, and leaving it set would
// let a waiter return on the previous one's.
void send_beep(int type, bool repeat) {
  out().beep_active = 1;
  ID f = audio_get_ctrl()->event_flag;
  if (f > 0) clr_flg(f, ~static_cast<FLGPTN>(AUDIO_EV_BEEP_DONE));
  resample_setup(type);
  g.repeat = repeat ? 1 : 0;
  aout_request_set();
  audio_send_cmd(AUDIO_T_AOUT, 0x405, static_cast<std::uint32_t>(type), g.volume_index);
}

// Steps 1-3 of a waiting play: the semaphore, no beep in the way, the
// command. 0, or -1 with nothing sent.
int play_checked(int type, bool repeat, TMO wait_done) {
  const audio_ctrl_t& c = *audio_get_ctrl();
  if (c.beep_sem <= 0 || twai_sem(c.beep_sem, 1) != E_OK) return -1;
  FLGPTN got = 0;
  (void)twai_flg(c.event_flag, AUDIO_EV_CMD_DONE, TWF_ORW, &got, 1);
  if (audio_beep_busy() || twai_flg(c.event_flag, AUDIO_EV_BEEP_DONE, TWF_ORW, &got, wait_done) != E_OK) {
    sig_sem(c.beep_sem);
    return -1;
  }
  send_beep(type, repeat);
  // The semaphore covers only the check and the sending, not the sound, so other callers can take
  // it while the beep plays.
  sig_sem(c.beep_sem);
  return 0;
}

}  // namespace

void audio_beep_play(int type) { send_beep(type, false); }
void audio_beep_play_repeat(int type) { send_beep(type, true); }

int audio_beep_play_blocking(int type) {
  if (play_checked(type, false, 50) != 0) return -1;
  printk("Beep playback.....blocked loop......[app Blocked]");
  FLGPTN got = 0;
  // Waits without a timeout until both the beep and its command are done. The 50 ms above limits
  // only the wait for an earlier beep.
  wai_flg(audio_get_ctrl()->event_flag, AUDIO_EV_BEEP_DONE | AUDIO_EV_CMD_DONE, TWF_ANDW, &got);
  return 0;
}

// The timeout bounds the wait for an earlier beep's end, not the length of this one; the call
// returns once the command is sent.
int audio_beep_play_wait(int type, int timeout_ms) { return play_checked(type, false, timeout_ms); }
int audio_beep_play_repeat_wait(int type, int timeout_ms) { return play_checked(type, true, timeout_ms); }

int audio_beep_wait_finish(void) {
  const audio_ctrl_t& c = *audio_get_ctrl();
  if (c.beep_sem <= 0 || twai_sem(c.beep_sem, 1) != E_OK) return -1;
  // Command-done stays as it is: a blocking beep waits for it.
  FLGPTN got = 0;
  const bool done = twai_flg(c.event_flag, AUDIO_EV_BEEP_DONE, TWF_ORW, &got, 1000) == E_OK;
  // The event can be up while AOUT has yet to leave its beep state, so up to another second is
  // allowed for that.
  for (int i = 0; i < 100 && audio_beep_busy(); ++i) dly_tsk(10);
  const bool busy = audio_beep_busy() != 0;
  sig_sem(c.beep_sem);
  return done && !busy ? 0 : -1;
}

namespace {

constexpr unsigned kCallLog = 64;
std::array<audio_beep_call_t, kCallLog> g_calls{};
// Counts all calls since the last clear and is not wrapped; the slot is this number modulo 64.
unsigned g_call_n = 0;

}  // namespace

// Logs the call whether or not it is accepted. The level goes only into the log, and 0 means the
// command was sent, not that the beep has sounded.
int audio_beep_play(int type, int level) {
  const bool ok = audio_get_ctrl()->event_flag > 0 && type >= 0 && type < AUDIO_BEEP_TYPES;
  if (ok) audio_beep_play(type);
  const int answer = ok ? 0 : -1;
  g_calls[g_call_n++ % kCallLog] = audio_beep_call_t{type, level, answer};
  return answer;
}

// Copies the newest calls, oldest of them first: with 70 logged and max 10, calls 60 to 69 come
// from slots 60 to 63 and 0 to 5. The return value is the total, 70, not the number copied; a null
// out just asks for it.
unsigned audio_beep_calls(audio_beep_call_t* out, unsigned max) {
  const unsigned kept = std::min(g_call_n, kCallLog);
  const unsigned n = std::min(kept, max);
  for (unsigned i = 0; i < n && out != nullptr; ++i) out[i] = g_calls[(g_call_n - n + i) % kCallLog];
  return g_call_n;
}

void audio_beep_calls_clear(void) { g_call_n = 0; }

// Only sets a request that beep_progress or beep_mix_stage takes up at its next frame. The busy
// test keeps a stop with nothing sounding from lingering and cutting off the next beep.
void audio_beep_stop(void) {
  if (audio_beep_busy()) g.stop = 1;
  else printk("No Beep Ringing.......");
}
