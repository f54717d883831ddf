// The video player's decoder buffers: sized from the heap that is actually
// free so that the undecoded video, the audio and each extra track all hold
// the same delay, then created as IAV objects.
#include <algorithm>
#include <array>
#include <cstdint>

#include "mw/deps.h"
#include "mw/registry.h"
#include "mw/util.h"
#include "video.h"

namespace {

// What one second of delay costs: 1875000 bytes of video, 196608 of audio
// and 768 audio descriptor bytes.
constexpr std::uint64_t kBytesPerSecond = 0x1f9f38;
// Heap held back for each reserve flag that is set. With all four set this comes to 0x2c0000
// bytes.
constexpr std::array<std::uint32_t, 4> kReserve = {0xc0000, 0x80000, 0x80000, 0x100000};
constexpr std::uint32_t kMaxDelayMs = 2500;

std::uint32_t minus(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Setting the id to -1 makes a repeated delete harmless, and ids of 0 or below never reach
// iavobj_delete.
void drop(std::int32_t& id) {
  if (id > 0) iavobj_delete(id);
  id = -1;
}

std::uint32_t ext_entry_size(std::int32_t handle) {
  std::uint32_t size = 0;
  if (handle < 0 || mw_ext_func(0xc1000015u, reinterpret_cast<VP_INT>(&size), handle) < 0) return 0;
  return size;
}

}  // namespace

// Overwrites the object ids without deleting the objects, so buffers that exist must go through
// plyr_video_bufs_delete first.
void plyr_video_bufs_init(plyr_video_bufs& b) {
  b = plyr_video_bufs{};
  b.max_iav_mem = 0xffffffffu;
  b.reserve = {1, 1, 1, 1};
  b.bits_obj = b.audio_obj = -1;
  b.ext_obj = {-1, -1};
  b.ext_handle = {-1, -1};
}

// With 4 MB free, all reserves set and no extra tracks, 4194304 - 2883584 - 1024 leaves 1309696
// bytes. One second costs 2072376 + 128, so 6 whole tenths fit and the answer is 600 ms.
std::uint32_t plyr_video_fifo_delay(const plyr_video_bufs& b, std::uint32_t free_bytes,
                                    const std::array<std::uint32_t, 2>& ext_entry) {
  // Reservations larger than the free heap leave nothing, never a wrapped figure.
  std::uint32_t avail = std::min(free_bytes, b.max_iav_mem);
  for (std::size_t i = 0; i < kReserve.size(); ++i)
    if (b.reserve[i] != 0) avail = minus(avail, kReserve[i]);
  avail = minus(minus(avail, 0x400), b.extra_reserve);
  std::uint64_t per_second = kBytesPerSecond;
  // Matches plyr_video_bufs_plan: a second of an extra track takes 64 descriptor bytes, which at
  // 16 bytes each make 4 entries of e bytes.
  for (std::uint32_t e : ext_entry) per_second += 4ull * e + 0x40;
  const std::uint64_t tenths = 10ull * avail / per_second;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(100 * tenths, kMaxDelayMs));
}

int plyr_video_set_iav_limits(plyr_video_bufs& b, const plyr_iav_limits* lim) {
  if (lim == nullptr) return -1;
  // In 64 bits: a huge extra reservation must not wrap into a small minimum.
  std::uint64_t min = std::uint64_t{lim->extra} + 0x400;
  for (std::size_t i = 0; i < kReserve.size(); ++i)
    if (lim->reserve[i] != 0) min += kReserve[i];
  // Equality is refused too, since it would leave no byte for the buffers.
  if (lim->size <= min) {
    printk("PLYR_VIDEO_FUNC: iav max sz %d is smaller than min sz %d Bytes", static_cast<int>(lim->size),
           static_cast<int>(std::min<std::uint64_t>(min, 0x7fffffff)));
    return -1;
  }
  b.max_iav_mem = lim->size;
  std::copy(std::begin(lim->reserve), std::end(lim->reserve), b.reserve.begin());
  b.extra_reserve = lim->extra;
  return 0;
}

// For 2500 ms the video gets 4687500 bytes rounded down to 8 KB blocks, 4685824. Audio gets 1920
// descriptor bytes, which is 120 descriptors with 4096 bytes each, and an extra track gets 160
// descriptor bytes.
std::uint32_t plyr_video_bufs_plan(plyr_video_bufs& b, std::uint32_t delay) {
  b.bits_size = delay * 1875u & ~8191u;
  b.low_water = b.bits_size * 9u / 10u;
  b.desc_len = 1024;
  b.audio_desc_len = (delay * 768u / 1000u + 15u) & ~15u;
  b.audio_bits_size = b.audio_desc_len / 16u * 4096u;
  return (delay * 64u / 1000u + 15u) & ~15u;
}

// The decoder is stopped before the heap is measured and the buffers are made. Existing ids are
// overwritten, so old buffers have to be deleted beforehand.
int plyr_video_bufs_create(plyr_video_bufs& b) {
  plyr_stop_decode();
  const std::array<std::uint32_t, 2> entry = {ext_entry_size(b.ext_handle[0]), ext_entry_size(b.ext_handle[1])};
  const std::uint32_t delay = plyr_video_fifo_delay(b, mw_mpl_chk(MW_MPL_FW_HEAP), entry);
  printk("player FIFO delay %d ms", static_cast<int>(delay));
  if (delay == 0) {
    printk("PLYR_VIDEO: not enough memory for the bitstream buffers");
    return -1;
  }
  const std::uint32_t descs = plyr_video_bufs_plan(b, delay);
  b.bits_obj = iavobj_create(b.bits_size, b.desc_len);
  b.audio_obj = b.bits_obj > 0 ? iavobj_create(b.audio_bits_size, b.audio_desc_len) : -1;
  bool ok = b.bits_obj > 0 && b.audio_obj > 0;
  // The loop ends at the first failure; tracks without a handle are passed over and keep -1.
  for (std::size_t k = 0; ok && k < b.ext_obj.size(); ++k) {
    if (b.ext_handle[k] < 0) continue;
    b.ext_obj[k] = iavobj_create(entry[k] * descs / 16u, descs);
    ok = b.ext_obj[k] > 0 && mw_ext_func(0xc100000du, b.ext_obj[k], b.ext_handle[k]) >= 0;
  }
  if (!ok) {
    printk("PLYR_VIDEO: cannot create the decoder buffers");
    // Copes with a half-made set, because drop skips ids that name no object.
    plyr_video_bufs_delete(b);
    return -1;
  }
  return 0;
}

void plyr_video_bufs_delete(plyr_video_bufs& b) {
  drop(b.bits_obj);
  drop(b.audio_obj);
  for (auto& id : b.ext_obj) drop(id);
}
