// IAV objects (bitstream buffer and descriptor ring per object), their
// roles and notification records, and the IAV memory pool.
#include "dsp/iavobj.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "audio/api.h"
#include "audio/extaud.h"
#include "dsp/cmd.h"
#include "dsp/iav.h"
#include "iav_util.h"
#include "soc/dram.h"
#include "sys/clk.h"
#include "sys/memmap.h"
#include "sys/printk.h"

namespace {

using iav::CpuLock;

// Ids handed out are slot index plus one, so they run from 1 to 9 and 0 stands for no object.
constexpr int kObjects = 9;
// Bytes per descriptor. The code here uses the frame number at offset 0, the start address at 8,
// and at 12 a word with the size in its upper 24 bits and flags in its low 8.
constexpr std::uint32_t kDesc = 16;

// One bitstream ring and one descriptor ring. A limit is the last byte of its ring, and a wp or rp
// normally names the last byte written or consumed, not the next one. A ring of 0x100 bytes at
// 0x1000 has limit 0x10ff; both pointers start there, so the first byte lands at 0x1000.
struct Obj {
  int id;
  std::uint32_t bits_len, bits_base, bits_limit, bits_wp, bits_rp;
  void* bits_raw;
  std::uint32_t desc_len, desc_base, desc_limit, desc_wp, desc_rp;
  void* desc_raw;
  // Slots in the ring, desc_len / 16.
  std::uint32_t total_desc;
  // Descriptors published but not yet consumed. Equal desc_wp and desc_rp can mean an empty or a
  // full ring, so this count decides between the two.
  int avail_desc;
};

// State shared by all objects: the memory pool id, which object fills each role (0 for none), and
// the audio frame sizes.
struct Pool {
  ID mpl = 0;
  std::array<int, IAV_ROLES> role{};
  int ext_count = 0;
  std::uint32_t audio_enc_frame = 0;
  std::uint32_t audio_dec_frame = 0;
};

std::array<Obj, kObjects> g_objs{};
// Indexed through sync_index: roles 0 to 5 own a record each.
std::array<iav_sync_param_t, 6> g_sync{};
// Role table as announced through iav_publish_role, kept apart from g_pool.role and covering roles
// 0 to 9 only.
std::array<int, 10> g_published{};
Pool g_pool;
bool g_started = false;

// A free slot holds id 0, so the id of a deleted object yields null until its slot is used again.
// The range test must come before the indexing.
Obj* find(int id) {
  if (id < 1 || id > kObjects || g_objs[id - 1].id != id) return nullptr;
  return &g_objs[id - 1];
}

// An empty role holds 0, so an id of 0 would match it; callers look the object up first.
bool in_roles(int id, std::initializer_list<int> roles) {
  for (int r : roles)
    if (g_pool.role[r] == id) return true;
  return false;
}

// The object when it is valid and registered in one of the roles; else the
// message and null.
Obj* checked(int id, std::initializer_list<int> roles, const char* msg) {
  Obj* o = find(id);
  if (o == nullptr || !in_roles(id, roles)) {
    printk("%s", msg);
    return nullptr;
  }
  return o;
}

// Notification record of a role (role 10 shares the JPEG record).
int sync_index(int role) {
  // Roles without a record give -1, and so does the -1 that iavobj_role_of returns for an object
  // without a role, so callers need one test for both.
  if (role >= 0 && role <= 5) return role;
  if (role == IAV_ROLE_RAW_ENC) return 2;
  return -1;
}

std::uint8_t* at(std::uint32_t addr, std::uint32_t len = 1) { return static_cast<std::uint8_t*>(dram_span(addr, len)); }

// Takes the last byte of one slot and gives the first byte of the next. With base 0x2000 and limit
// 0x203f, 0x200f gives 0x2010 and 0x203f wraps to 0x2000.
std::uint32_t next_desc(const Obj& o, std::uint32_t pos) { return pos + 1 >= o.desc_limit ? o.desc_base : pos + 1; }
std::uint32_t byte_after(std::uint32_t pos, std::uint32_t base, std::uint32_t limit) {
  return pos >= limit ? base : pos + 1;
}
// Last byte of a frame of n bytes from a; the tail continues at the base.
std::uint32_t frame_end(const Obj& o, std::uint32_t a, std::uint32_t n) {
  // Needs n of at least 1 and no more than the buffer length. With base 0x1000 and limit 0x10ff,
  // 0x20 bytes from 0x10f0 put 0x10 bytes before the limit and 0x10 at the base, so the result is
  // 0x1000 + 0x11 - 2 = 0x100f.
  if (a + n - 1 <= o.bits_limit) return a + n - 1;
  return o.bits_base + (a + n - o.bits_limit) - 2;
}
// Drops the flag byte: 0x00012340 gives a size of 0x123.
std::uint32_t size_of(std::uint32_t word3) { return word3 >> 8; }
// Without the length test an object with no bits buffer, whose base and limit are both 0, would
// accept address 0.
bool holds(const Obj& o, std::uint32_t a) { return o.bits_len != 0 && a >= o.bits_base && a <= o.bits_limit; }

// Runs on the first create after a reset. It clears objects and notification records but leaves
// roles and the pool alone.
void start_once() {
  if (g_started) return;
  g_objs = {};
  g_sync = {};
  g_started = true;
}

// External roles in use, as the two role slots hold them (set_role may fill
// or clear them too).
void recount_ext() {
  // Counted afresh from the slots instead of stepped up and down, so repeated sets or clears
  // cannot make it drift.
  g_pool.ext_count = (g_pool.role[IAV_ROLE_EXT1] != 0 ? 1 : 0) + (g_pool.role[IAV_ROLE_EXT2] != 0 ? 1 : 0);
}

const char* role_name_enc(int role) {
  return role == IAV_ROLE_VIDEO_ENC ? "video" : role == IAV_ROLE_AUDIO_ENC ? "audio" : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- pool

int iav_mpl_init(std::uint32_t size) {
  // The pool is built inside one block taken from the heap pool. That block goes back if the
  // kernel refuses to create the pool.
  VP area = nullptr;
  if (pget_mpl(HEAP_MPLID, size, &area) != E_OK) {
    printk("ERR: iav_mpl_init get 0x%x bytes", static_cast<unsigned>(size));
    return -1;
  }
  T_CMPL c{TA_TPRI, size, area};
  ER_ID id = acre_mpl(&c);
  if (id <= 0) {
    rel_mpl(HEAP_MPLID, area);
    printk("ERR: iav_mpl_init acre_mpl %d", static_cast<int>(id));
    return -1;
  }
  g_pool.mpl = id;
  return 0;
}

// Passing raw_out asks for a 32-byte aligned address in out. The caller must keep the raw address
// as well, because that is the one iav_mpl_free takes.
int iav_mpl_alloc(void** out, void** raw_out, std::uint32_t size) {
  VP blk = nullptr;
  // Aligning moves the address up by at most 31 bytes, so 32 extra are enough. For a size near the
  // top of the range the sum wraps, 0xfffffff0 + 32 being 0x10, and the want < size test below
  // refuses it.
  std::uint32_t want = raw_out != nullptr ? size + 32 : size;
  if (out == nullptr || g_pool.mpl <= 0 || want < size || pget_mpl(g_pool.mpl, want, &blk) != E_OK) {
    printk("ERR: get mpl from iav buffer");
    return -1;
  }
  if (raw_out != nullptr) {
    *raw_out = blk;
    // A block at 0x1004 gives 0x1023 & ~31 = 0x1020.
    std::uint32_t a = dram_addr(blk);
    *out = dram_ptr((a + 31) & ~31u);
  } else {
    *out = blk;
  }
  return 0;
}

int iav_mpl_free(void* raw) {
  if (raw == nullptr || g_pool.mpl <= 0 || rel_mpl(g_pool.mpl, raw) != E_OK) {
    printk("ERR: free align mpl from iav buffer");
    return -1;
  }
  return 0;
}

// Reports the largest single block that can still be had, not the sum of free memory; 0 also when
// there is no pool.
std::uint32_t iav_mpl_ref(void) {
  T_RMPL r{};
  if (g_pool.mpl <= 0 || ref_mpl(g_pool.mpl, &r) != E_OK) return 0;
  return r.fblksz;
}

// ---------------------------------------------------------------- objects

void iavobj_reset_all(void) {
  // Clears the bookkeeping only; no buffer is given back to a pool here.
  g_objs = {};
  g_sync = {};
  g_published = {};
  // The pool outlives the reset, so its id is carried across the clearing of g_pool.
  ID mpl = g_pool.mpl;
  g_pool = Pool{};
  g_pool.mpl = mpl;
  g_started = false;
}

void iavobj_power_on(void) {
  iavobj_reset_all();
  // Here the pool id goes too, so iav_mpl_alloc fails until iav_mpl_init has run again.
  g_pool = Pool{};
}

// Returns the new id, or 0 on failure. Either length may be 0: the object then lacks that ring,
// its length stays 0, and the other calls test for that. The object is assembled in a local and
// copied into its slot at the end, so find never sees a partial one.
int iavobj_create(std::uint32_t bits_len, std::uint32_t desc_len) {
  // A ring of whole descriptors never splits one across the wrap, which next_desc relies on.
  if (desc_len % kDesc != 0) {
    printk("iavobj_create: desc_buf_len is not multiple of bits_info_t");
    return 0;
  }
  start_once();
  Obj* o = nullptr;
  for (int i = 0; i < kObjects && o == nullptr; ++i)
    if (g_objs[i].id == 0) o = &g_objs[i];
  if (o == nullptr) return 0;
  Obj made{};
  if (bits_len == 0) {
    printk("bits buffer is zero or negative");
  } else {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (iav_mpl_alloc(&aligned, &raw, bits_len) != 0) {
      printk("ERR: iavobj_create allocate bits buffer fail");
      return 0;
    }
    made.bits_raw = raw;
    made.bits_len = bits_len;
    made.bits_base = dram_addr(aligned);
    made.bits_limit = made.bits_base + bits_len - 1;
    // Standing on the last byte makes the first frame start at the base.
    made.bits_wp = made.bits_rp = made.bits_limit;
    printk("bits buffer addr = 0x%X", static_cast<unsigned>(made.bits_base));
  }
  if (desc_len == 0) {
    printk("desc buffer is zero or negative");
  } else {
    void* aligned = nullptr;
    void* raw = nullptr;
    // This buffer comes from a different allocator than the bits buffer, so iavobj_delete must
    // return it with rel_align_buf.
    if (get_align_buf(&aligned, &raw, desc_len, 32, 0) != 0) {
      printk("ERR: iavobj_create allocate desc buffer fail");
      // Nothing half-made stays behind.
      if (made.bits_raw != nullptr) iav_mpl_free(made.bits_raw);
      return 0;
    }
    made.desc_raw = raw;
    made.desc_len = desc_len;
    made.total_desc = desc_len / kDesc;
    made.desc_base = dram_addr(aligned);
    made.desc_limit = made.desc_base + desc_len - 1;
    made.desc_wp = made.desc_rp = made.desc_limit;
    // Zeroed slots read as size 0, so a slot nobody has filled is not taken for a frame.
    std::memset(aligned, 0, desc_len);
    printk("desc buffer addr = 0x%X", static_cast<unsigned>(made.desc_base));
  }
  made.id = static_cast<int>(o - g_objs.data()) + 1;
  *o = made;
  return made.id;
}

int iavobj_delete(int id) {
  Obj* o = find(id);
  if (o == nullptr) {
    printk("ERR: Invalid IAV object");
    printk("ERR: iavobj delete API");
    return -1;
  }
  // The object leaves its roles and its slot before its buffers go back to
  // the pools: nothing may reach memory that is already someone else's.
  const Obj gone = *o;
  bool audio_enc = false;
  {
    CpuLock lock;
    // One object may hold several roles, so the loop runs over all of them and does not stop at
    // the first match.
    for (int r = 0; r < IAV_ROLES; ++r) {
      if (g_pool.role[r] != id) continue;
      g_pool.role[r] = 0;
      // Publishing id 0 finds no object, so this does not touch the decode FIFO.
      if (r < 10) iav_publish_role(r, 0);
      // The role's notification record goes with it (the raw encoder's share
      // of the JPEG record is its threshold).
      int s = sync_index(r);
      if (s < 0) continue;
      if (r == IAV_ROLE_RAW_ENC) {
        g_sync[s].frames_threshold = 0;
      } else {
        g_sync[s] = iav_sync_param_t{};
        audio_enc = audio_enc || r == IAV_ROLE_AUDIO_ENC;
      }
    }
    recount_ext();
    *o = Obj{};
  }
  // The flag carries the finding out of the locked section, so both audio paths are detached from
  // the queue after the lock is dropped and before the buffers are freed.
  if (audio_enc) {
    aenc_set_output_queue(0, 0);
    aenc_ext_set_output_queue(0, 0);
  }
  if (gone.bits_raw != nullptr && iav_mpl_free(gone.bits_raw) != 0) {
    printk("Free bits buffer error");
    return -1;
  }
  if (gone.desc_len != 0 && rel_align_buf(gone.desc_raw, 0) != 0) {
    printk("Free desc buffer error");
    return -1;
  }
  return 0;
}

int iavobj_get_buf_info(int id, iavobj_buf_info_t* out) {
  Obj* o = find(id);
  if (o == nullptr || out == nullptr) {
    printk("ERR: Invalid IAV object");
    printk("ERR: iavobj bits buf info API");
    return -1;
  }
  *out = {o->bits_len, o->bits_base, o->bits_limit, o->desc_len, o->desc_base, o->desc_limit};
  return 0;
}

namespace {
// A result of 0 is ambiguous: the id may be invalid, or the object may have been created without
// that ring.
std::uint32_t getter(int id, std::uint32_t Obj::*field) {
  Obj* o = find(id);
  if (o == nullptr) {
    printk("ERR: Invalid iav obj");
    return 0;
  }
  return o->*field;
}
}  // namespace

std::uint32_t iavobj_get_bits_base(int id) { return getter(id, &Obj::bits_base); }
std::uint32_t iavobj_get_bits_limit(int id) { return getter(id, &Obj::bits_limit); }
std::uint32_t iavobj_get_bits_len(int id) { return getter(id, &Obj::bits_len); }
std::uint32_t iavobj_get_desc_base(int id) { return getter(id, &Obj::desc_base); }
std::uint32_t iavobj_get_desc_limit(int id) { return getter(id, &Obj::desc_limit); }
std::uint32_t iavobj_get_desc_len(int id) { return getter(id, &Obj::desc_len); }

// Also called by iavobj_flush with an unchanged id, to report the reader's new position. Roles
// from 10 up are ignored.
void iav_publish_role(int role, int id) {
  if (role < 0 || role >= 10) return;
  g_published[role] = id;
  // The decoder's consumed bytes are reckoned from where the reader stands.
  const Obj* o = find(id);
  if (o != nullptr && (role == IAV_ROLE_VIDEO_DEC || role == IAV_ROLE_JPEG_DEC || role == IAV_ROLE_VIDEO_DEC2))
    iav_set_decode_fifo(role, o->bits_rp, o->bits_len);
}
int iav_published_role(int role) { return role >= 0 && role < 10 ? g_published[role] : 0; }
// Hands out the live record, not a copy, so later threshold changes show through the pointer.
const iav_sync_param_t* iav_sync_param_of(int index) { return index >= 0 && index < 6 ? &g_sync[index] : nullptr; }

int iavobj_role_object(int role) { return role >= 0 && role < IAV_ROLES ? g_pool.role[role] : 0; }

// When an object holds several roles the lowest numbered one is returned. Id 0 is turned away
// first because empty roles hold 0.
int iavobj_role_of(int id) {
  if (id == 0) return -1;
  for (int r = 0; r < IAV_ROLES; ++r)
    if (g_pool.role[r] == id) return r;
  return -1;
}

// Replaces whatever object held the role; an id of 0 empties it.
int iavobj_set_role(int role, int id) {
  if (role < 0 || role >= IAV_ROLES) {
    printk("ERR: error mode");
    return -1;
  }
  g_pool.role[role] = id;
  if (role < 10) iav_publish_role(role, id);
  recount_ext();
  return 0;
}

// Takes the first free external role, trying IAV_ROLE_EXT1 before IAV_ROLE_EXT2, and fails when
// both are in use.
int iavobj_set_ext_use_mode(int id) {
  if (g_pool.ext_count < 2) {
    for (int r : {IAV_ROLE_EXT1, IAV_ROLE_EXT2}) {
      if (g_pool.role[r] != 0) continue;
      g_pool.role[r] = id;
      recount_ext();
      return 0;
    }
  }
  printk("ERR: iavobj_set_ext_use_mode API");
  return -1;
}

// The record is found through the object's role, so the role must be set beforehand; without a
// record the call changes nothing and still returns 0.
int iavobj_set_frame_thres(int queue, int id, std::uint32_t frames) {
  int role = iavobj_role_of(id);
  int s = sync_index(role);
  if (s < 0) return 0;
  // The raw encoder borrows only the JPEG record's threshold: its queue stays the JPEG encoder's.
  if (role != IAV_ROLE_RAW_ENC) g_sync[s].frames_queue = static_cast<std::int16_t>(queue);
  g_sync[s].frames_threshold = frames;
  // Either audio path may fill the object: both post to its queue.
  if (role == IAV_ROLE_AUDIO_ENC) {
    aenc_set_output_queue(queue, frames);
    aenc_ext_set_output_queue(queue, frames);
  }
  return 0;
}

int iavobj_clear_frame_thres(int id) {
  int role = iavobj_role_of(id);
  int s = sync_index(role);
  if (s < 0) return 0;
  // As when setting, the raw encoder must not wipe the queue that belongs to the JPEG encoder.
  if (role != IAV_ROLE_RAW_ENC) g_sync[s].frames_queue = 0;
  g_sync[s].frames_threshold = 0;
  if (role == IAV_ROLE_AUDIO_ENC) {
    aenc_set_output_queue(0, 0);
    aenc_ext_set_output_queue(0, 0);
  }
  return 0;
}

int iavobj_set_mem_runout(int queue, int id, std::uint32_t type, std::uint32_t threshold) {
  if (type != IAV_RUNOUT_BITS && type != IAV_RUNOUT_DESC) {
    printk("ERR: Invalid memory out type");
    return -1;
  }
  int role = iavobj_role_of(id);
  // The role serves directly as the index here, without sync_index, so the raw encoder cannot
  // alter the JPEG record's run-out settings.
  if (role < 0 || role > 5) return 0;
  g_sync[role].runout_queue = static_cast<std::int16_t>(queue);
  g_sync[role].runout_type = type;
  g_sync[role].runout_threshold = threshold;
  return 0;
}

int iavobj_clear_mem_runout(int id) {
  int role = iavobj_role_of(id);
  if (role < 0 || role > 5) return 0;
  g_sync[role].runout_queue = 0;
  g_sync[role].runout_type = 0;
  g_sync[role].runout_threshold = 0;
  return 0;
}

// Modes 0 and 5 share the encoder size, 1 and 6 the decoder size; any other mode gives 0.
std::uint32_t iavobj_get_audio_frame_size(int mode) {
  return mode == 0 || mode == 5 ? g_pool.audio_enc_frame : mode == 1 || mode == 6 ? g_pool.audio_dec_frame : 0;
}

int iavobj_set_audio_frame_size(int mode, std::uint32_t size) {
  if (mode == 0 || mode == 5) g_pool.audio_enc_frame = size;
  else if (mode == 1 || mode == 6) g_pool.audio_dec_frame = size;
  else {
    printk("ERR: UNKNOWN DSP MODE");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- producer side

int iavobj_add_desc(int id) {
  // Publishes a descriptor that already lies in the next slot: it checks size and start, moves
  // desc_wp and bits_wp, and counts it. A rejected descriptor leaves the object unchanged, whereas
  // an overlap is only reported and the frame still counts.
  Obj* o = find(id);
  if (o == nullptr || o->desc_len == 0) {
    printk("ERR: Invalid IAV object");
    return -1;
  }
  int role = iavobj_role_of(id);
  const char* enc = role_name_enc(role);
  CpuLock lock;
  std::uint32_t slot = next_desc(*o, o->desc_wp);
  std::uint8_t* d = at(slot, kDesc);
  std::uint32_t size = size_of(iav::get32(d + 12));
  if (size != IAV_SIZE_EOS && size > o->bits_len) {
    // A frame larger than the buffer cannot lie in it: its end would be nonsense.
    lock.release();
    printk("ERR: iav obj_id %d frame size 0x%x is over its bits buffer 0x%x", id, static_cast<unsigned>(size),
           static_cast<unsigned>(o->bits_len));
    return -1;
  }
  // Sets the top two address bits so the start can be compared with the ring's own addresses:
  // 0x00801000 becomes 0xc0801000. The converted value is stored back below, and readers get that
  // form.
  std::uint32_t start = iav::get32(d + 8) | 0xc0000000u;
  if (size != IAV_SIZE_EOS && size != 0 && !holds(*o, start)) {
    // Readers would be handed bytes that are not the object's.
    lock.release();
    printk("ERR: iav obj_id %d frame at 0x%x is outside its bits buffer", id, static_cast<unsigned>(start));
    return -1;
  }
  // Slot plus 15 is the slot's last byte, the form in which the ring pointers are kept.
  o->desc_wp = slot + 15;
  if (o->desc_wp == o->desc_rp) {
    if (enc) printk("ERR: %s encode desc buffer overlap at 0x%x", enc, static_cast<unsigned>(o->desc_rp));
    else printk("ERR: iav obj_id %d desc buffer overlap at 0x%x", id, static_cast<unsigned>(o->desc_rp));
  }
  iav::put32(d + 8, start);
  if (size != IAV_SIZE_EOS && size != 0) {
    std::uint32_t end = frame_end(*o, start, size);
    o->bits_wp = end;
    // The last consumed byte must lie outside the new frame, or unread data was overwritten. A
    // frame that wraps covers start to limit and base to end, so bits_rp must be in the gap: with
    // start 0x10f0 and end 0x100f, 0x1050 is fine and 0x1005 is an overlap.
    bool bad = start <= end ? (o->bits_rp >= start && o->bits_rp <= end) : !(o->bits_rp > end && o->bits_rp < start);
    if (bad) {
      if (role == IAV_ROLE_VIDEO_ENC) printk("ERR: video encode bits buffer overlap");
      else if (role == IAV_ROLE_AUDIO_ENC) printk("ERR: audeo encode bits buffer overlap");
      else printk("ERR: iav obj_id %d bits buffer overlap", id);
    }
  }
  // Copied under the lock so the test and messages after the release use one consistent count.
  int avail = ++o->avail_desc;
  lock.release();
  if (avail > static_cast<int>(o->total_desc)) {
    if (enc) printk("ERR: %s encode desc buffer overlap, avail_desc_count %d", enc, avail);
    else printk("ERR: iav obj_id %d desc buffer overlap, avail_desc_count %d", id, avail);
  }
  return 0;
}

// Unlike iavobj_add_desc this writes the descriptor itself, from the caller's record, and leaves
// bits_wp alone. It returns 0 even when it refuses the call.
int iavobj_put_desc(int id, const bits_info_t* desc) {
  Obj* o = find(id);
  if (o == nullptr || desc == nullptr || o->desc_len == 0 ||
      !in_roles(id, {IAV_ROLE_AUDIO_ENC, IAV_ROLE_VIDEO_ENC, IAV_ROLE_JPEG_ENC, IAV_ROLE_RAW_ENC}))
    return 0;
  CpuLock lock;
  std::uint32_t slot = next_desc(*o, o->desc_wp);
  std::uint8_t* d = at(slot, kDesc);
  iav::put32(d, desc->frame_num);
  iav::put32(d + 8, desc->start);
  // Size and the low three bits come from the caller, while bits 3 to 7 of the slot are preserved.
  // Caller 0x00012305 over a slot holding 0xa8 gives 0x000123ad.
  iav::put32(d + 12, (desc->size_flags & ~0xf8u) | (iav::get32(d + 12) & 0xf8u));
  o->desc_wp = slot + 15;
  ++o->avail_desc;
  return 0;
}

// Gives the slot to fill without claiming it; iavobj_update_desc_wp publishes it once filled.
// IAV_NO_SLOT means the ring is full or the object unsuitable.
std::uint32_t iavobj_get_desc_wp(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_ENC, IAV_ROLE_AUDIO_DEC, IAV_ROLE_VIDEO_DEC, IAV_ROLE_VIDEO_ENC,
                        IAV_ROLE_JPEG_ENC, IAV_ROLE_EXT1, IAV_ROLE_EXT2},
                   "ERR: iavobj get desc buffer wp API");
  if (o == nullptr || o->desc_len == 0) return IAV_NO_SLOT;
  CpuLock lock;
  if (o->avail_desc >= static_cast<int>(o->total_desc)) return IAV_NO_SLOT;
  return next_desc(*o, o->desc_wp);
}

// Does not test for a full ring, so call it after iavobj_get_desc_wp has returned a slot.
int iavobj_update_desc_wp(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_ENC, IAV_ROLE_AUDIO_DEC, IAV_ROLE_VIDEO_DEC, IAV_ROLE_EXT1, IAV_ROLE_EXT2},
                   "ERR: iavobj update desc buffer wp API");
  if (o == nullptr || o->desc_len == 0) return -1;
  CpuLock lock;
  o->desc_wp = next_desc(*o, o->desc_wp) + 15;
  ++o->avail_desc;
  return 0;
}

// Moves desc_wp by a byte count and leaves avail_desc unchanged.
int iavobj_advance_desc_wp(int id, std::uint32_t bytes) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_DEC, IAV_ROLE_VIDEO_DEC, IAV_ROLE_JPEG_DEC, IAV_ROLE_VIDEO_DEC2},
                   "ERR: iavobj copy desc into buffer API");
  if (o == nullptr) return -1;
  if (bytes == 0) {
    printk("copy desc size is zero");
    return -1;
  }
  if (o->desc_len == 0) {
    printk("ERR: iavobj copy desc into buffer API");
    return -1;
  }
  CpuLock lock;
  // Whole laps drop out, so the step below wraps at most once.
  bytes %= o->desc_len;
  // With base 0x2000, limit 0x203f and desc_wp 0x202f, adding 0x20 uses the 0x10 bytes left and
  // ends at 0x2000 + 0x20 - 0x10 - 1 = 0x200f.
  if (o->desc_wp + bytes > o->desc_limit) o->desc_wp = o->desc_base + bytes - (o->desc_limit - o->desc_wp) - 1;
  else o->desc_wp += bytes;
  return 0;
}

// Accounts for bytes the caller has already placed after bits_wp. For the video and JPEG decoder
// roles, call it before iavobj_copy_bits, which passes bits_wp on to the DSP.
int iavobj_update_bits_wp(int id, std::uint32_t size) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_DEC, IAV_ROLE_VIDEO_DEC, IAV_ROLE_JPEG_DEC, IAV_ROLE_VIDEO_DEC2,
                        IAV_ROLE_EXT1, IAV_ROLE_EXT2},
                   "ERR: update bits buffer wp API");
  if (o == nullptr || o->bits_len == 0) return -1;
  if (size == 0) {
    printk("copy bits size is zero");
    return -1;
  }
  if (size > o->bits_len) size = o->bits_len;  // the ring never holds more than itself
  std::uint32_t first = byte_after(o->bits_wp, o->bits_base, o->bits_limit);
  std::uint32_t end;
  {
    CpuLock lock;
    end = frame_end(*o, first, size);
    o->bits_wp = end;
  }
  // The DSP reads these streams from DRAM, so data still in the CPU cache must be written back. A
  // wrapped range is two separate regions and needs two calls.
  if (in_roles(id, {IAV_ROLE_VIDEO_DEC, IAV_ROLE_JPEG_DEC, IAV_ROLE_VIDEO_DEC2})) {
    if (first <= end) clean_d_cache_region(at(first, size), size);
    else {
      clean_d_cache_region(at(first, o->bits_limit - first + 1), o->bits_limit - first + 1);
      clean_d_cache_region(at(o->bits_base, end - o->bits_base + 1), end - o->bits_base + 1);
    }
  }
  return 0;
}

int iavobj_query_bits_space(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_DEC, IAV_ROLE_VIDEO_DEC, IAV_ROLE_JPEG_DEC, IAV_ROLE_VIDEO_DEC2},
                   "ERR: iavobj query bits space API");
  if (o == nullptr || o->bits_len == 0) return -1;
  CpuLock lock;
  // Distance from writer to reader around the ring; adding bits_len keeps it positive when the
  // reader is at the lower address.
  std::uint32_t free = (o->bits_len + o->bits_rp - o->bits_wp) % o->bits_len;
  // A margin of 32 bytes is held back so the writer does not catch up with the reader, since equal
  // pointers are taken as an empty ring below. A distance of 0x100 reports 0xe0.
  if (free > 32) return static_cast<int>(free - 32);
  if (free > 0) return 0;
  return static_cast<int>(o->bits_len - 4);
}

// Copies nothing itself: it tells the DSP where the new data starts and, through bits_wp, which
// byte is its last.
int iavobj_copy_bits(int id, std::uint32_t start, std::uint32_t pic_num) {
  Obj* o = checked(id, {IAV_ROLE_VIDEO_DEC, IAV_ROLE_JPEG_DEC}, "ERR: iavobj copy bits into buffer API");
  if (o == nullptr) return -1;
  if (pic_num == 0) {
    printk("pic_num is zero");
    return -1;
  }
  return dsp_cmd_bits_fifo_update(start, o->bits_wp, pic_num);
}

std::uint32_t iavobj_next_frame_pos(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_ENC, IAV_ROLE_AUDIO_DEC}, "ERR: iavobj get desc bitsbuffer API");
  if (o == nullptr) return 0;
  // An object in both audio roles is stepped by the encoder's frame size.
  std::uint32_t step = g_pool.role[IAV_ROLE_AUDIO_ENC] == id ? g_pool.audio_enc_frame : g_pool.audio_dec_frame;
  CpuLock lock;
  // In this walk bits_wp holds the first byte of a frame. With base 0x1000, limit 0x10ff and a
  // step of 0x80 it goes from 0x10ff to 0x1000, then 0x1080, then back to 0x1000.
  o->bits_wp += step;
  if (o->bits_wp >= o->bits_limit) o->bits_wp = o->bits_base;
  return o->bits_wp;
}

// Returns the address of the next byte to write, one past the stored pointer, wrapped at the
// limit.
std::uint32_t iavobj_get_bits_wp(int id) {
  Obj* o = find(id);
  if (o == nullptr) {
    printk("ERR: iavobj get bitsbuffer wp API");
    return 0;
  }
  return byte_after(o->bits_wp, o->bits_base, o->bits_limit);
}

std::uint32_t iavobj_get_bits_rp(int id) {
  Obj* o = find(id);
  if (o == nullptr) {
    printk("ERR: iavobj get bitsbuffer rp API");
    return 0;
  }
  return byte_after(o->bits_rp, o->bits_base, o->bits_limit);
}

std::uint32_t iavobj_get_checker_addr(int id, std::uint32_t n) {
  Obj* o = find(id);
  if (o == nullptr) {
    printk("ERR: iavobj get checker address API");
    return 0;
  }
  // The address n bytes beyond the next write position. With bits_wp 0x10f0, n 0x20 and limit
  // 0x10ff the sum 0x1111 wraps to 0x1011. One wrap is handled, so n must stay below the buffer
  // length.
  std::uint32_t a = o->bits_wp + n + 1;
  return a > o->bits_limit ? o->bits_wp + n - o->bits_limit + o->bits_base : a;
}

std::uint32_t iavobj_get_next_checker_addr(int id, std::uint32_t addr) {
  Obj* o = find(id);
  if (o == nullptr) {
    printk("ERR: iavobj get next checker address API");
    return 0;
  }
  return addr + 1 > o->bits_limit ? o->bits_base : addr + 1;
}

// ---------------------------------------------------------------- consumer side

namespace {
// Roles accepted by iavobj_peek_next_frame and iavobj_remove_next_frame. At namespace scope the
// list's backing array lasts as long as the program, so it can be passed on by value.
constexpr std::initializer_list<int> kReaders = {IAV_ROLE_AUDIO_ENC, IAV_ROLE_VIDEO_ENC, IAV_ROLE_JPEG_ENC,
                                                 IAV_ROLE_RAW_ENC,   IAV_ROLE_EXT1,      IAV_ROLE_EXT2};

// The n-th unread slot (n from 1).
std::uint32_t nth_unread(const Obj& o, std::uint32_t n) {
  // Works on offsets so the modulo does the wrapping. In a ring of 0x40 bytes at 0x2000 with
  // desc_rp 0x201f, the first unread offset is 0x20, and n = 3 gives 0x40 % 0x40 = 0, the slot at
  // 0x2000. desc_len must not be 0.
  std::uint32_t first = next_desc(o, o.desc_rp) - o.desc_base;
  return o.desc_base + (first + kDesc * (n - 1)) % o.desc_len;
}

// Drops cached copies of a frame so the reader fetches what is in DRAM. Frames that do not start
// in the buffer, are empty or exceed it are skipped, as frame_end has no meaning for them.
void invalidate_frame(const Obj& o, std::uint32_t start, std::uint32_t size) {
  if (!holds(o, start) || size == 0 || size > o.bits_len) return;
  std::uint32_t end = frame_end(o, start, size);
  auto lines = [&](std::uint32_t a, std::uint32_t b) {
    // Rounds outward to 32-byte lines: 0x1010 to 0x1025 becomes 0x1000 up to 0x1040.
    std::uint32_t lo = a & ~31u;
    std::uint32_t hi = (b | 31u) + 1;
    if (lo < o.bits_base) lo = o.bits_base;  // whole lines, inside the buffer
    if (hi > o.bits_limit + 1) hi = o.bits_limit + 1;
    invalidate_d_cache_region(at(lo, hi - lo), hi - lo);
  };
  if (start <= end) lines(start, end);
  else {
    lines(start, o.bits_limit);
    lines(o.bits_base, end);
  }
}
}  // namespace

// Looks at the n-th unread descriptor without consuming it and returns its slot address;
// 0xffffffff means the object is unsuitable.
std::uint32_t iavobj_peek_next_frame(int id, int n) {
  Obj* o = checked(id, kReaders, "ERR: iavobj peek next frame API");
  if (o == nullptr || o->desc_len == 0) return 0xffffffffu;
  std::uint32_t slot;
  {
    CpuLock lock;
    // After an overrun the count can exceed the slots; limiting n keeps the lookup within one lap.
    if (n > static_cast<int>(o->total_desc)) n = static_cast<int>(o->total_desc);
    // That slot had its size cleared when it was consumed, or was zeroed at create or flush, so a
    // caller reading it finds size 0.
    if (n < 1 || n > o->avail_desc) return o->desc_rp - 15;  // the last consumed slot
    slot = nth_unread(*o, static_cast<std::uint32_t>(n));
  }
  // Objects in the raw encoder role skip the cache step; iavobj_remove_next_frame likewise leaves
  // their bits_rp alone.
  if (g_pool.role[IAV_ROLE_RAW_ENC] != id) {
    const std::uint8_t* d = at(slot, kDesc);
    std::uint32_t start = iav::get32(d + 8);
    std::uint32_t size = size_of(iav::get32(d + 12));
    if (size != IAV_SIZE_EOS && start != 0xffffffffu) invalidate_frame(*o, start, size);
  }
  return slot;
}

// Consumes the oldest unread descriptor and frees the bits its frame occupied.
int iavobj_remove_next_frame(int id) {
  Obj* o = checked(id, kReaders, "ERR: iavobj remove next frame API");
  if (o == nullptr) return -1;
  CpuLock lock;
  if (o->avail_desc <= 0) {
    lock.release();
    printk("No frame to be removed");
    return -1;
  }
  --o->avail_desc;
  std::uint32_t slot = next_desc(*o, o->desc_rp);
  o->desc_rp = slot + 15;
  std::uint8_t* d = at(slot, kDesc);
  std::uint32_t w3 = iav::get32(d + 12);
  // Clears the size and keeps the flag byte. The size was read into w3 beforehand because the
  // bits_rp step below still needs it.
  iav::put32(d + 12, w3 & 0xffu);
  std::uint32_t start = iav::get32(d + 8);
  std::uint32_t size = size_of(w3);
  // An end-of-stream mark, an empty frame or one outside the buffer occupies no bits to release,
  // so bits_rp stays put.
  if (g_pool.role[IAV_ROLE_RAW_ENC] != id && size != IAV_SIZE_EOS && size != 0 && holds(*o, start))
    o->bits_rp = frame_end(*o, start, size);
  return 0;
}

int iavobj_check_unsaved_size(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_ENC, IAV_ROLE_VIDEO_ENC, IAV_ROLE_JPEG_ENC, IAV_ROLE_RAW_ENC},
                   "ERR: check unsaved encoded data size API");
  if (o == nullptr || o->bits_len == 0) return -1;
  CpuLock lock;
  // Bytes between reader and writer, wrap included: length 0x100, bits_rp 0x10ef and bits_wp
  // 0x100f give 0x20. Equal pointers give 0.
  return static_cast<int>((o->bits_len + o->bits_wp - o->bits_rp) % o->bits_len);
}

int iavobj_check_avail_desc(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_ENC, IAV_ROLE_VIDEO_ENC, IAV_ROLE_JPEG_ENC, IAV_ROLE_RAW_ENC,
                        IAV_ROLE_VIDEO_DEC, IAV_ROLE_AUDIO_DEC},
                   "ERR: check avail desc info API");
  if (o == nullptr) return -1;
  CpuLock lock;  // the handler form when called from the audio-decode callback
  return o->avail_desc;
}

// Returns the oldest unread slot and leaves it unread; iavobj_update_desc_rp consumes it after
// use.
std::uint32_t iavobj_get_desc_rp(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_ENC, IAV_ROLE_AUDIO_DEC, IAV_ROLE_EXT1, IAV_ROLE_EXT2},
                   "ERR: iavobj get desc buffer rp API");
  if (o == nullptr || o->desc_len == 0) return IAV_NO_SLOT;
  CpuLock lock;
  if (o->avail_desc <= 0) return IAV_NO_SLOT;
  return next_desc(*o, o->desc_rp);
}

// Consumes a descriptor without moving bits_rp, which iavobj_dsp_update_bits_rp advances
// separately. With nothing unread it changes nothing and returns 0.
int iavobj_update_desc_rp(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_ENC, IAV_ROLE_AUDIO_DEC, IAV_ROLE_EXT1, IAV_ROLE_EXT2},
                   "ERR: iavobj update desc buffer rp API");
  if (o == nullptr || o->desc_len == 0) return -1;
  CpuLock lock;
  if (o->avail_desc <= 0) return 0;
  std::uint32_t slot = next_desc(*o, o->desc_rp);
  std::uint8_t* d = at(slot, kDesc);
  iav::put32(d + 12, iav::get32(d + 12) & 0xffu);
  o->desc_rp = slot + 15;
  --o->avail_desc;
  return 0;
}

int iavobj_check_undecoded_size(int id) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_DEC, IAV_ROLE_VIDEO_DEC, IAV_ROLE_JPEG_DEC, IAV_ROLE_VIDEO_DEC2},
                   "ERR: check undecode data size API");
  if (o == nullptr || o->bits_len == 0) return -1;
  CpuLock lock;
  return static_cast<int>((o->bits_len + o->bits_wp - o->bits_rp) % o->bits_len);
}

int iavobj_dsp_update_bits_rp(int id, std::uint32_t size) {
  Obj* o = checked(id, {IAV_ROLE_AUDIO_DEC, IAV_ROLE_VIDEO_DEC, IAV_ROLE_JPEG_DEC, IAV_ROLE_VIDEO_DEC2,
                        IAV_ROLE_EXT1, IAV_ROLE_EXT2},
                   "dsp update bits buffer rp");
  if (o == nullptr || o->bits_len == 0) return -1;
  if (size == 0) {
    printk("dsp update bits size is zero");
    return -1;
  }
  CpuLock lock;
  // Advances as an offset from the base, so any size wraps properly: base 0x1000, length 0x100,
  // bits_rp 0x10ff and size 0x20 give 0x101f, the last byte consumed.
  o->bits_rp = o->bits_base + (o->bits_rp - o->bits_base + size) % o->bits_len;
  return 0;
}

// Puts both rings back to their state after create; roles and notification records stay as they
// are.
int iavobj_flush(int id) {
  Obj* o = find(id);
  if (o == nullptr) {
    printk("ERR: iavobj flush buffer API");
    return -1;
  }
  {
    CpuLock lock;
    o->bits_wp = o->bits_rp = o->bits_limit;
    o->desc_wp = o->desc_rp = o->desc_limit;
    o->avail_desc = 0;
    if (o->desc_len != 0) std::memset(at(o->desc_base, o->desc_len), 0, o->desc_len);
  }
  // Must follow the reset above, since publishing passes the current bits_rp to the decode FIFO.
  for (int r : {IAV_ROLE_VIDEO_DEC, IAV_ROLE_JPEG_DEC, IAV_ROLE_VIDEO_DEC2})
    if (g_pool.role[r] == id) iav_publish_role(r, id);
  return 0;
}

// The index is a position in kRoles, neither a role number nor an object id.
int iavobj_print_info(int index) {
  static constexpr int kRoles[] = {IAV_ROLE_VIDEO_ENC, IAV_ROLE_VIDEO_DEC, IAV_ROLE_AUDIO_ENC, IAV_ROLE_AUDIO_DEC,
                                   IAV_ROLE_JPEG_ENC,  IAV_ROLE_JPEG_DEC,  IAV_ROLE_RAW_ENC};
  // An index out of range becomes id 0, which find rejects, so the later use of kRoles[index]
  // stays in bounds.
  int id = index >= 0 && index < 7 ? g_pool.role[kRoles[index]] : 0;
  Obj* o = find(id);
  if (o == nullptr) {
    printk("ERR: iavobj not exist");
    return -1;
  }
  printk("Iavobj: %d", id);
  printk("bits_buf_len = 0x%X", static_cast<unsigned>(o->bits_len));
  printk("bits_buf_base = 0x%X", static_cast<unsigned>(o->bits_base));
  printk("bits_buf_limit = 0x%X", static_cast<unsigned>(o->bits_limit));
  printk("bits_buf_wp = 0x%X", static_cast<unsigned>(o->bits_wp));
  printk("bits_buf_rp = 0x%X", static_cast<unsigned>(o->bits_rp));
  printk("Unsaved_encoded_data_size = 0x%x", static_cast<unsigned>(iavobj_check_unsaved_size(id)));
  printk("desc_buf_len = 0x%X", static_cast<unsigned>(o->desc_len));
  printk("desc_buf_base = 0x%X", static_cast<unsigned>(o->desc_base));
  printk("desc_buf_limit = 0x%X", static_cast<unsigned>(o->desc_limit));
  printk("desc_buf_wp = 0x%X", static_cast<unsigned>(o->desc_wp));
  printk("desc_buf_rp = 0x%X", static_cast<unsigned>(o->desc_rp));
  printk("total_desc_count= 0x%X", static_cast<unsigned>(o->total_desc));
  printk("avail_desc_count= 0x%X", static_cast<unsigned>(o->avail_desc));
  int s = sync_index(kRoles[index]);
  // The frame threshold is printed only along with a run-out setting; a record with just a frame
  // threshold shows nothing.
  if (s >= 0 && (g_sync[s].runout_type == IAV_RUNOUT_BITS || g_sync[s].runout_type == IAV_RUNOUT_DESC)) {
    const iav_sync_param_t& p = g_sync[s];
    printk("Sync parameters: ");
    printk("frame_thres's mail box ID  = 0x%X", static_cast<unsigned>(p.frames_queue));
    printk("frame_thres's frames  = %d", static_cast<int>(p.frames_threshold));
    printk("mem_runout's  mail box ID  = 0x%X", static_cast<unsigned>(p.runout_queue));
    printk("mem_runout's  type: %s", p.runout_type == IAV_RUNOUT_BITS ? "TYPE_BITS_BUF_SIZE" : "TYPE_DESC_BUF_NUM");
    printk("mem_runout's  param: 0x%x", static_cast<unsigned>(p.runout_threshold));
  }
  return 0;
}

