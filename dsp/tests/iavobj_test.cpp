// IAV objects: positions, roles, refusals and a long run of frames through
// a small object.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "dsp/iavobj.h"
#include "dsp/transport.h"
#include "dsp_util.h"
#include "soc/dram.h"
#include "sys/memmap.h"

namespace {

// The DSP's next descriptor slot of each object, as an offset; every run starts afresh.
std::map<int, std::uint32_t> g_next_desc;

void with_pool(const std::function<void()>& body, std::uint32_t pool = 4u << 20) {
  g_next_desc.clear();
  auto r = dsptest::run([&] {
    iavobj_reset_all();
    ASSERT_EQ(iav_mpl_init(pool), 0);
    body();
  });
  EXPECT_TRUE(r.body_finished) << r.detail;
}

bool logged(const std::string& s) { return dsptest::log().find(s) != std::string::npos; }

std::uint8_t* bytes(std::uint32_t addr, std::uint32_t n = 1) { return static_cast<std::uint8_t*>(dram_span(addr, n)); }

// The DSP writes a descriptor (physical start) into the next slot; the
// commit turns the start into the uncached alias.
void dsp_frame_desc(int id, std::uint32_t frame, std::uint32_t start, std::uint32_t n, std::uint32_t type) {
  std::uint32_t slot = iavobj_get_desc_base(id);
  // Next slot: after the last written one.
  auto& next = g_next_desc;
  if (iavobj_check_avail_desc(id) == 0 && next.count(id) == 0) next[id] = 0;
  std::uint32_t len = iavobj_get_desc_len(id);
  std::uint32_t at = slot + next[id] % len;
  auto* d = static_cast<std::uint8_t*>(dram_span(at, 16));
  std::uint32_t w[4] = {frame, 0, start & 0x0fffffffu, n << 8 | type};
  std::memcpy(d, w, 16);
  next[id] = (next[id] + 16) % len;
  iavobj_add_desc(id);
}

// The DSP's side: a frame after the write position and its descriptor in
// the next slot, then the commit.
void dsp_writes_frame(int id, std::uint32_t frame, const std::uint8_t* data, std::uint32_t n, std::uint32_t type = 3) {
  std::uint32_t base = iavobj_get_bits_base(id), limit = iavobj_get_bits_limit(id);
  std::uint32_t at = iavobj_get_bits_wp(id);
  std::uint32_t first = std::min(n, limit - at + 1);
  std::memcpy(bytes(at, first), data, first);
  if (n > first) std::memcpy(bytes(base, n - first), data + first, n - first);
  dsp_frame_desc(id, frame, at, n, type);
}

TEST(IavObj, CreateEdgeCases) {
  with_pool([] {
    EXPECT_EQ(iavobj_create(0x100000, 100), 0);
    EXPECT_TRUE(logged("iavobj_create: desc_buf_len is not multiple of bits_info_t"));
    std::vector<int> ids;
    for (int i = 0; i < 9; ++i) ids.push_back(iavobj_create(0x1000, 64));
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::uint32_t base5 = iavobj_get_bits_base(5);
    EXPECT_EQ(iavobj_create(0x1000, 64), 0);
    EXPECT_EQ(iavobj_get_bits_base(5), base5);
    EXPECT_EQ(iavobj_get_bits_len(9), 0x1000u);
    for (int id : ids) EXPECT_EQ(iavobj_delete(id), 0);
    EXPECT_EQ(iavobj_delete(3), -1);
    EXPECT_TRUE(logged("ERR: iavobj delete API"));
    // Zero lengths stay allowed.
    int z = iavobj_create(0, 0);
    EXPECT_EQ(z, 1);
    EXPECT_EQ(iavobj_get_bits_len(z), 0u);
    EXPECT_TRUE(logged("bits buffer is zero or negative"));
    EXPECT_TRUE(logged("desc buffer is zero or negative"));
    EXPECT_EQ(iavobj_delete(z), 0);
    EXPECT_EQ(iavobj_get_bits_base(10), 0u);
    EXPECT_TRUE(logged("ERR: Invalid iav obj"));
  });
}

TEST(IavObj, FailedAllocationLeavesNothingBehind) {
  with_pool(
      [] {
        std::uint32_t free_before = iav_mpl_ref();
        EXPECT_EQ(iavobj_create(1u << 20, 64), 0);  // larger than the pool
        EXPECT_TRUE(logged("ERR: iavobj_create allocate bits buffer fail"));
        // The descriptor buffer cannot be had: the bits buffer goes back.
        std::vector<VP> held;
        for (VP p = nullptr; pget_mpl(NONHEAP_MPLID, 4096, &p) == E_OK;) held.push_back(p);
        for (VP p = nullptr; pget_mpl(NONHEAP_MPLID, 16, &p) == E_OK;) held.push_back(p);
        EXPECT_EQ(iavobj_create(0x1000, 64), 0);
        EXPECT_TRUE(logged("ERR: iavobj_create allocate desc buffer fail"));
        EXPECT_EQ(iav_mpl_ref(), free_before);
        for (VP p : held) rel_mpl(NONHEAP_MPLID, p);
        // Both slots are free again.
        EXPECT_EQ(iavobj_create(0x1000, 64), 1);
        EXPECT_EQ(iavobj_create(0x1000, 64), 2);
      },
      256u << 10);
}

TEST(IavObj, FramePositionsAndSpace) {
  with_pool([] {
    int v = iavobj_create(0x1000, 16 * 16);
    ASSERT_EQ(iavobj_set_role(IAV_ROLE_VIDEO_ENC, v), 0);
    EXPECT_EQ(iav_published_role(IAV_ROLE_VIDEO_ENC), v);
    std::uint32_t base = iavobj_get_bits_base(v), limit = iavobj_get_bits_limit(v);
    EXPECT_EQ(base % 32, 0u);
    EXPECT_EQ(limit, base + 0xfff);
    // A 300-byte frame whose first 100 bytes fit before the limit.
    dsp_frame_desc(v, 1, limit - 99, 300, 1);
    EXPECT_EQ(iavobj_get_bits_wp(v), base + 200);  // wp = base + 199
    EXPECT_EQ(iavobj_check_unsaved_size(v), 200);    // counted from the read position
    std::uint32_t slot = iavobj_peek_next_frame(v, 1);
    EXPECT_EQ(slot, iavobj_get_desc_base(v));
    const bits_info_t* d = dram_ptr_as<bits_info_t>(slot);
    EXPECT_EQ(d->start, limit - 99);  // the uncached alias of what the DSP wrote
    // Peek beyond what was written answers the last consumed slot.
    EXPECT_EQ(iavobj_peek_next_frame(v, 2), iavobj_get_desc_limit(v) - 15);
    EXPECT_EQ(iavobj_remove_next_frame(v), 0);
    EXPECT_EQ(d->size_flags >> 8, 0u);  // consumed
    EXPECT_EQ(iavobj_check_unsaved_size(v), 0);
    EXPECT_EQ(iavobj_remove_next_frame(v), -1);
    EXPECT_TRUE(logged("No frame to be removed"));
    // Decode side: space of an empty buffer, and of one with 20 bytes free.
    int dec = iavobj_create(0x1000, 64);
    iavobj_set_role(IAV_ROLE_VIDEO_DEC, dec);
    EXPECT_EQ(iavobj_query_bits_space(dec), 0x1000 - 4);
    EXPECT_EQ(iavobj_update_bits_wp(dec, 0x1000 - 20), 0);
    EXPECT_EQ(iavobj_check_undecoded_size(dec), 0x1000 - 20);
    EXPECT_EQ(iavobj_query_bits_space(dec), 0);
    EXPECT_EQ(iavobj_dsp_update_bits_rp(dec, 0x100), 0);
    EXPECT_EQ(iavobj_query_bits_space(dec), 0x100 + 20 - 32);
    EXPECT_EQ(iavobj_copy_bits(dec, base, 0), -1);
    EXPECT_TRUE(logged("pic_num is zero"));
    EXPECT_EQ(iavobj_flush(dec), 0);
    EXPECT_EQ(iavobj_query_bits_space(dec), 0x1000 - 4);
  });
}

TEST(IavObj, RolesRefuseWithTheirMessages) {
  with_pool([] {
    int v = iavobj_create(0x1000, 64);
    iavobj_set_role(IAV_ROLE_VIDEO_ENC, v);
    struct Refusal {
      std::function<long()> call;
      long result;
      const char* msg;
    };
    std::vector<Refusal> cases = {
        {[&] { return iavobj_update_bits_wp(v, 4); }, -1, "ERR: update bits buffer wp API"},
        {[&] { return iavobj_query_bits_space(v); }, -1, "ERR: iavobj query bits space API"},
        {[&] { return static_cast<long>(iavobj_get_desc_rp(v)); }, IAV_NO_SLOT, "ERR: iavobj get desc buffer rp API"},
        {[&] { return iavobj_update_desc_wp(v); }, -1, "ERR: iavobj update desc buffer wp API"},
        {[&] { return iavobj_check_undecoded_size(v); }, -1, "ERR: check undecode data size API"},
        {[&] { return iavobj_dsp_update_bits_rp(v, 4); }, -1, "dsp update bits buffer rp"},
        {[&] { return iavobj_advance_desc_wp(v, 16); }, -1, "ERR: iavobj copy desc into buffer API"},
        {[&] { return iavobj_copy_bits(v, 0, 1); }, -1, "ERR: iavobj copy bits into buffer API"},
        {[&] { return static_cast<long>(iavobj_next_frame_pos(v)); }, 0, "ERR: iavobj get desc bitsbuffer API"},
        {[&] { return static_cast<long>(iavobj_peek_next_frame(7, 1)); }, 0xffffffffL, "ERR: iavobj peek next frame API"},
        {[&] { return iavobj_set_role(13, v); }, -1, "ERR: error mode"},
        {[&] { return iavobj_set_mem_runout(3, v, 3, 10); }, -1, "ERR: Invalid memory out type"},
        {[&] { return iavobj_set_audio_frame_size(2, 1024); }, -1, "ERR: UNKNOWN DSP MODE"},
        {[&] { return iavobj_print_info(3); }, -1, "ERR: iavobj not exist"},
    };
    // An id that names no object is refused like one outside the roles.
    const int none = 8;
    std::vector<Refusal> invalid = {
        {[&] { return static_cast<long>(iavobj_get_desc_wp(none)); }, IAV_NO_SLOT, "ERR: iavobj get desc buffer wp API"},
        {[&] { return iavobj_remove_next_frame(none); }, -1, "ERR: iavobj remove next frame API"},
        {[&] { return iavobj_check_avail_desc(none); }, -1, "ERR: check avail desc info API"},
        {[&] { return iavobj_update_desc_rp(none); }, -1, "ERR: iavobj update desc buffer rp API"},
        {[&] { return iavobj_flush(none); }, -1, "ERR: iavobj flush buffer API"},
        {[&] { return iavobj_delete(none); }, -1, "ERR: iavobj delete API"},
    };
    cases.insert(cases.end(), invalid.begin(), invalid.end());
    for (auto& c : cases) {
      EXPECT_EQ(c.call(), c.result) << c.msg;
      EXPECT_TRUE(logged(c.msg)) << c.msg;
    }
    int dec = iavobj_create(0x1000, 64);
    iavobj_set_role(IAV_ROLE_VIDEO_DEC, dec);
    EXPECT_EQ(iavobj_check_unsaved_size(dec), -1);
    EXPECT_TRUE(logged("ERR: check unsaved encoded data size API"));
    // External roles: two at most; deleting one frees its role.
    int a = iavobj_create(0x100, 64), b = iavobj_create(0x100, 64), c = iavobj_create(0x100, 64);
    EXPECT_EQ(iavobj_set_ext_use_mode(a), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(b), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(c), -1);
    EXPECT_TRUE(logged("ERR: iavobj_set_ext_use_mode API"));
    EXPECT_EQ(iavobj_role_of(a), IAV_ROLE_EXT1);
    EXPECT_EQ(iavobj_delete(a), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(c), 0);
    EXPECT_EQ(iavobj_role_of(c), IAV_ROLE_EXT1);
    // Notification records follow the role of the id.
    EXPECT_EQ(iavobj_set_frame_thres(5, v, 3), 0);
    EXPECT_EQ(iavobj_set_mem_runout(6, v, IAV_RUNOUT_BITS, 0x800), 0);
    EXPECT_EQ(iav_sync_param_of(0)->frames_queue, 5);
    EXPECT_EQ(iav_sync_param_of(0)->frames_threshold, 3u);
    EXPECT_EQ(iav_sync_param_of(0)->runout_threshold, 0x800u);
    EXPECT_EQ(iavobj_print_info(0), 0);
    EXPECT_TRUE(logged("mem_runout's  type: TYPE_BITS_BUF_SIZE"));
    EXPECT_EQ(iavobj_delete(v), 0);
    EXPECT_EQ(iav_published_role(IAV_ROLE_VIDEO_ENC), 0);
    // Delete clears the role's notification record with the role.
    EXPECT_EQ(iav_sync_param_of(0)->frames_queue, 0);
    EXPECT_EQ(iav_sync_param_of(0)->frames_threshold, 0u);
    EXPECT_EQ(iav_sync_param_of(0)->runout_type, 0u);
    EXPECT_EQ(iav_sync_param_of(0)->runout_threshold, 0u);
  });
}

// The external roles are counted from their two slots, however they were
// filled or cleared.
TEST(IavObj, ExternalRolesAreCountedFromTheirSlots) {
  with_pool([] {
    int a = iavobj_create(0x100, 64), b = iavobj_create(0x100, 64), c = iavobj_create(0x100, 64);
    int d = iavobj_create(0x100, 64);
    EXPECT_EQ(iavobj_set_ext_use_mode(a), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(b), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(c), -1);
    EXPECT_EQ(iavobj_set_role(IAV_ROLE_EXT1, 0), 0);  // role 11 free again
    EXPECT_EQ(iavobj_set_ext_use_mode(c), 0);
    EXPECT_EQ(iavobj_role_of(c), IAV_ROLE_EXT1);
    // A role set directly and then deleted leaves no debt behind.
    EXPECT_EQ(iavobj_set_role(IAV_ROLE_EXT2, d), 0);
    EXPECT_EQ(iavobj_delete(d), 0);
    EXPECT_EQ(iavobj_delete(c), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(a), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(b), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(iavobj_create(0x100, 64)), -1);
  });
}

// A task of higher priority waiting for uncached memory gets the deleted
// object's descriptor buffer the moment it is freed: by then the object has
// left its role and its slot.
TEST(IavObj, ADeletedObjectLeavesItsRolesBeforeItsBuffersAreFreed) {
  with_pool([] {
    int v = iavobj_create(0x1000, 64);
    iavobj_set_role(IAV_ROLE_VIDEO_ENC, v);
    std::vector<VP> held;
    for (std::uint32_t size : {4096u, 16u})
      for (VP p = nullptr; pget_mpl(NONHEAP_MPLID, size, &p) == E_OK;) held.push_back(p);
    struct Seen {
      int id = 0;
      bool served = false;
      int published = -1;
      std::uint32_t desc_len = 1;
    } seen;
    seen.id = v;
    // One pointer in the capture: the task never returns through it.
    fwh::spawn(50, [me = &seen] {
      VP blk = nullptr;
      if (get_mpl(NONHEAP_MPLID, 64, &blk) != E_OK) return;
      me->served = true;
      me->published = iav_published_role(IAV_ROLE_VIDEO_ENC);
      me->desc_len = iavobj_get_desc_len(me->id);
      rel_mpl(NONHEAP_MPLID, blk);
    });
    dly_tsk(1);
    EXPECT_EQ(iavobj_delete(v), 0);
    for (VP p : held) rel_mpl(NONHEAP_MPLID, p);
    EXPECT_TRUE(seen.served);
    EXPECT_EQ(seen.published, 0) << "the role still named the object";
    EXPECT_EQ(seen.desc_len, 0u) << "the object was still valid";
  });
}

TEST(IavObj, RawEncodeSharesOnlyTheJpegThreshold) {
  with_pool([] {
    int jpeg = iavobj_create(0x1000, 64), raw = iavobj_create(0x1000, 64);
    iavobj_set_role(IAV_ROLE_JPEG_ENC, jpeg);
    iavobj_set_role(IAV_ROLE_RAW_ENC, raw);
    EXPECT_EQ(iavobj_set_frame_thres(7, jpeg, 1), 0);
    EXPECT_EQ(iavobj_set_frame_thres(9, raw, 4), 0);
    EXPECT_EQ(iav_sync_param_of(2)->frames_queue, 7);  // still the JPEG encoder's queue
    EXPECT_EQ(iav_sync_param_of(2)->frames_threshold, 4u);
    EXPECT_EQ(iavobj_clear_frame_thres(raw), 0);
    EXPECT_EQ(iav_sync_param_of(2)->frames_queue, 7);
    EXPECT_EQ(iav_sync_param_of(2)->frames_threshold, 0u);
    EXPECT_EQ(iavobj_set_frame_thres(9, raw, 4), 0);
    EXPECT_EQ(iavobj_delete(raw), 0);
    EXPECT_EQ(iav_sync_param_of(2)->frames_queue, 7);
    EXPECT_EQ(iav_sync_param_of(2)->frames_threshold, 0u);
  });
}

TEST(IavObj, ObjectsWithoutABufferOrWithAnOversizedFrameAreRefused) {
  with_pool([] {
    // No descriptor buffer: advancing its write position is refused, not a division by zero.
    int dec = iavobj_create(0x1000, 0);
    iavobj_set_role(IAV_ROLE_VIDEO_DEC, dec);
    EXPECT_EQ(iavobj_advance_desc_wp(dec, 16), -1);
    EXPECT_TRUE(logged("ERR: iavobj copy desc into buffer API"));
    // A descriptor whose size is over the bits buffer is refused and not committed.
    int v = iavobj_create(0x100, 64);
    iavobj_set_role(IAV_ROLE_VIDEO_ENC, v);
    auto* d = static_cast<std::uint8_t*>(dram_span(iavobj_get_desc_base(v), 16));
    std::uint32_t w[4] = {1, 0, iavobj_get_bits_base(v) & 0x0fffffffu, 0x101u << 8 | 1};
    std::memcpy(d, w, 16);
    EXPECT_EQ(iavobj_add_desc(v), -1);
    EXPECT_TRUE(logged("ERR: iav obj_id 2 frame size 0x101 is over its bits buffer 0x100"));
    EXPECT_EQ(iavobj_check_avail_desc(v), 0);
    EXPECT_EQ(iavobj_check_unsaved_size(v), 0);
    // So is a frame that starts outside the bits buffer (here past the end of DRAM).
    w[2] = 0x0ff00000u;
    w[3] = 0x10u << 8 | 1;
    std::memcpy(d, w, 16);
    EXPECT_EQ(iavobj_add_desc(v), -1);
    EXPECT_TRUE(logged("ERR: iav obj_id 2 frame at 0xcff00000 is outside its bits buffer"));
    EXPECT_EQ(iavobj_check_avail_desc(v), 0);
  });
}

// 100,000 frames of random sizes through a small object, written as the DSP
// does and read back byte for byte by a consumer.
TEST(IavObj, RandomFramesThroughASmallObjectReadBackExactly) {
  with_pool([] {
    constexpr std::uint32_t kBits = 4096;
    constexpr std::uint32_t kDescs = 8;
    int v = iavobj_create(kBits, kDescs * 16);
    iavobj_set_role(IAV_ROLE_VIDEO_ENC, v);
    std::uint32_t base = iavobj_get_bits_base(v), limit = iavobj_get_bits_limit(v);
    std::mt19937 rng(11);
    std::vector<std::vector<std::uint8_t>> queued;
    std::size_t head = 0;
    std::uint32_t made = 0, read = 0;
    std::vector<std::uint8_t> buf(kBits);
    while (read < 100000) {
      // Produce while the ring has room.
      int burst = static_cast<int>(rng() % 4);
      for (int k = 0; k < burst && made < 100000; ++k) {
        std::uint32_t n = 1 + rng() % 1500;
        std::uint32_t unsaved = static_cast<std::uint32_t>(iavobj_check_unsaved_size(v));
        // A full descriptor ring reads as an overlap: one slot stays free.
        if (unsaved + n >= kBits || iavobj_check_avail_desc(v) >= static_cast<int>(kDescs) - 1) break;
        std::vector<std::uint8_t> f(n);
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        dsp_writes_frame(v, made++, f.data(), n);
        queued.push_back(std::move(f));
      }
      int take = static_cast<int>(rng() % 4);
      for (int k = 0; k < take && iavobj_check_avail_desc(v) > 0; ++k) {
        std::uint32_t slot = iavobj_peek_next_frame(v, 1);
        const bits_info_t* d = dram_ptr_as<bits_info_t>(slot);
        std::uint32_t n = d->size_flags >> 8;
        ASSERT_EQ(d->frame_num, read);
        ASSERT_EQ(n, queued[head].size());
        std::uint32_t first = std::min(n, limit - d->start + 1);
        std::memcpy(buf.data(), bytes(d->start, first), first);
        std::memcpy(buf.data() + first, bytes(base, n - first), n - first);
        ASSERT_EQ(0, std::memcmp(buf.data(), queued[head].data(), n)) << "frame " << read;
        queued[head].clear();
        ++head;
        ASSERT_EQ(iavobj_remove_next_frame(v), 0);
        ++read;
      }
    }
    EXPECT_EQ(iavobj_check_unsaved_size(v), 0);
    std::string log = dsptest::log();
    std::size_t at = log.find("overlap");
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at - 60, 120);
  });
}

// Overlaps are reported in the words of the object's role and the frame
// stays committed.
TEST(IavObj, OverlapsAreReportedAndTheFramesStayCommitted) {
  with_pool([] {
    // Video encode: a full descriptor ring, then one descriptor more.
    int v = iavobj_create(0x1000, 4 * 16);
    iavobj_set_role(IAV_ROLE_VIDEO_ENC, v);
    std::uint32_t base = iavobj_get_bits_base(v);
    for (std::uint32_t f = 0; f < 3; ++f) dsp_frame_desc(v, f, base + 0x100 * f, 0x100, 3);
    EXPECT_FALSE(logged("overlap"));
    dsp_frame_desc(v, 3, base + 0x300, 0x100, 3);  // the last free slot meets the read position
    char at[80];
    std::snprintf(at, sizeof at, "ERR: video encode desc buffer overlap at 0x%x", iavobj_get_desc_limit(v));
    EXPECT_TRUE(logged(at)) << at;
    dsp_frame_desc(v, 4, base + 0x400, 0x100, 3);
    EXPECT_TRUE(logged("ERR: video encode desc buffer overlap, avail_desc_count 5"));
    EXPECT_EQ(iavobj_check_avail_desc(v), 5);
    EXPECT_EQ(iavobj_get_bits_wp(v), base + 0x500);
    // A frame that wraps over bytes not yet read.
    dsp_frame_desc(v, 5, base + 0xc00, 0x600, 3);
    EXPECT_TRUE(logged("ERR: video encode bits buffer overlap"));
    EXPECT_EQ(iavobj_get_bits_wp(v), base + 0x200);

    // Audio encode: its own words (as the system spells them).
    int a = iavobj_create(0x1000, 2 * 16);
    iavobj_set_role(IAV_ROLE_AUDIO_ENC, a);
    std::uint32_t ab = iavobj_get_bits_base(a);
    dsp_frame_desc(a, 0, ab, 0x100, 0);
    dsp_frame_desc(a, 1, ab + 0xf80, 0x100, 0);  // wraps over the unread first frame
    EXPECT_TRUE(logged("ERR: audeo encode bits buffer overlap"));
    std::snprintf(at, sizeof at, "ERR: audio encode desc buffer overlap at 0x%x", iavobj_get_desc_limit(a));
    EXPECT_TRUE(logged(at)) << at;

    // Any other role: by object id. A frame over the reader's position.
    int j = iavobj_create(0x1000, 4 * 16);
    iavobj_set_role(IAV_ROLE_JPEG_ENC, j);
    std::uint32_t jb = iavobj_get_bits_base(j);
    dsp_frame_desc(j, 0, jb, 0x800, 5);
    ASSERT_EQ(iavobj_remove_next_frame(j), 0);  // read up to jb + 0x7ff
    dsp_frame_desc(j, 1, jb + 0x800, 0x800, 5);
    EXPECT_FALSE(logged("ERR: iav obj_id 3 bits buffer overlap"));
    dsp_frame_desc(j, 2, jb, 0x800, 5);
    EXPECT_TRUE(logged("ERR: iav obj_id 3 bits buffer overlap"));
    EXPECT_EQ(iavobj_check_avail_desc(j), 2);
  });
}

// End-of-stream descriptors move no bitstream position, in commit or removal.
TEST(IavObj, EndOfStreamDescriptorsMoveNoBitsPosition) {
  with_pool([] {
    int v = iavobj_create(0x1000, 4 * 16);
    iavobj_set_role(IAV_ROLE_VIDEO_ENC, v);
    std::uint32_t base = iavobj_get_bits_base(v);
    dsp_frame_desc(v, 0, base, 0x180, 1);
    dsp_frame_desc(v, IAV_FRAME_EOS, 0, IAV_SIZE_EOS, 0);
    EXPECT_EQ(iavobj_get_bits_wp(v), base + 0x180);
    EXPECT_EQ(iavobj_check_unsaved_size(v), 0x180);
    EXPECT_EQ(iavobj_check_avail_desc(v), 2);
    const bits_info_t* eos = dram_ptr_as<bits_info_t>(iavobj_get_desc_base(v) + 16);
    EXPECT_EQ(eos->start, 0xc0000000u);
    ASSERT_EQ(iavobj_remove_next_frame(v), 0);
    EXPECT_EQ(iavobj_check_unsaved_size(v), 0);
    EXPECT_EQ(iavobj_peek_next_frame(v, 1), iavobj_get_desc_base(v) + 16);
    ASSERT_EQ(iavobj_remove_next_frame(v), 0);
    EXPECT_EQ(eos->size_flags >> 8, 0u);  // consumed
    EXPECT_EQ(iavobj_get_bits_rp(v), base + 0x180);
    EXPECT_EQ(iavobj_check_unsaved_size(v), 0);
    EXPECT_EQ(iavobj_check_avail_desc(v), 0);
    EXPECT_FALSE(logged("overlap"));
  });
}

// The ARM producer writes words 0, 2 and 3; bits 3-7 of the slot's word 3
// and its word 1 stay as they were. Roles other than encode are ignored.
TEST(IavObj, PutDescKeepsTheSlotsFlagBits) {
  with_pool([] {
    int a = iavobj_create(0x1000, 4 * 16);
    iavobj_set_role(IAV_ROLE_AUDIO_ENC, a);
    auto* slot = static_cast<std::uint8_t*>(dram_span(iavobj_get_desc_base(a), 16));
    const std::uint32_t old[4] = {0x11111111, 0x5555, 0x22222222, 0xa8};
    std::memcpy(slot, old, 16);
    const bits_info_t d{7, 0x1234, 0xc1000000, 0x100u << 8 | 0x80 | 0x3};
    EXPECT_EQ(iavobj_put_desc(a, &d), 0);
    std::uint32_t w[4];
    std::memcpy(w, slot, 16);
    EXPECT_EQ(w[0], 7u);
    EXPECT_EQ(w[1], 0x5555u);
    EXPECT_EQ(w[2], 0xc1000000u);
    EXPECT_EQ(w[3], 0x100u << 8 | 0xa8 | 0x3);
    EXPECT_EQ(iavobj_check_avail_desc(a), 1);
    EXPECT_EQ(iavobj_peek_next_frame(a, 1), iavobj_get_desc_base(a));
    int dec = iavobj_create(0x1000, 4 * 16);
    iavobj_set_role(IAV_ROLE_VIDEO_DEC, dec);
    EXPECT_EQ(iavobj_put_desc(dec, &d), 0);
    EXPECT_EQ(iavobj_check_avail_desc(dec), 0);
    EXPECT_EQ(dram_ptr_as<bits_info_t>(iavobj_get_desc_base(dec))->frame_num, 0u);
  });
}

// A flush empties the object and publishes decode objects again.
TEST(IavObj, FlushEmptiesAndRepublishesDecodeRoles) {
  with_pool([] {
    int dec = iavobj_create(0x1000, 4 * 16), dec2 = iavobj_create(0x1000, 4 * 16), v = iavobj_create(0x1000, 4 * 16);
    iavobj_set_role(IAV_ROLE_VIDEO_DEC, dec);
    iavobj_set_role(IAV_ROLE_VIDEO_DEC2, dec2);
    iavobj_set_role(IAV_ROLE_VIDEO_ENC, v);
    ASSERT_EQ(iavobj_update_bits_wp(dec, 0x300), 0);
    ASSERT_EQ(iavobj_update_desc_wp(dec), 0);
    for (int r : {IAV_ROLE_VIDEO_DEC, IAV_ROLE_VIDEO_DEC2, IAV_ROLE_VIDEO_ENC}) iav_publish_role(r, 0);
    for (int id : {dec, dec2, v}) EXPECT_EQ(iavobj_flush(id), 0);
    EXPECT_EQ(iav_published_role(IAV_ROLE_VIDEO_DEC), dec);
    EXPECT_EQ(iav_published_role(IAV_ROLE_VIDEO_DEC2), dec2);
    EXPECT_EQ(iav_published_role(IAV_ROLE_VIDEO_ENC), 0);
    EXPECT_EQ(iavobj_check_undecoded_size(dec), 0);
    EXPECT_EQ(iavobj_check_avail_desc(dec), 0);
    EXPECT_EQ(iavobj_get_bits_wp(dec), iavobj_get_bits_base(dec));
    EXPECT_EQ(iavobj_get_desc_wp(dec), iavobj_get_desc_base(dec));
  });
}

// Write positions wrap at the buffer's end; checker addresses follow them.
TEST(IavObj, WritePositionsAndCheckerAddressesWrap) {
  with_pool([] {
    int dec = iavobj_create(0x1000, 4 * 16);
    iavobj_set_role(IAV_ROLE_VIDEO_DEC, dec);
    std::uint32_t base = iavobj_get_bits_base(dec), limit = iavobj_get_bits_limit(dec);
    std::uint32_t dbase = iavobj_get_desc_base(dec);
    // Descriptors: 16, then up to the limit, then 32 past it.
    EXPECT_EQ(iavobj_advance_desc_wp(dec, 16), 0);
    EXPECT_EQ(iavobj_get_desc_wp(dec), dbase + 16);
    EXPECT_EQ(iavobj_advance_desc_wp(dec, 48), 0);
    EXPECT_EQ(iavobj_get_desc_wp(dec), dbase);
    EXPECT_EQ(iavobj_advance_desc_wp(dec, 32), 0);
    EXPECT_EQ(iavobj_get_desc_wp(dec), dbase + 32);
    EXPECT_EQ(iavobj_advance_desc_wp(dec, 0), -1);
    EXPECT_TRUE(logged("copy desc size is zero"));
    // Bits: the byte after the write position, and checker addresses.
    EXPECT_EQ(iavobj_get_checker_addr(dec, 0), base);
    EXPECT_EQ(iavobj_get_checker_addr(dec, 5), base + 5);
    EXPECT_EQ(iavobj_update_bits_wp(dec, 0x100), 0);
    EXPECT_EQ(iavobj_get_bits_wp(dec), base + 0x100);
    EXPECT_EQ(iavobj_get_checker_addr(dec, 0x10), base + 0x110);
    EXPECT_EQ(iavobj_update_bits_wp(dec, 0xf80), 0);  // 0xf00 to the limit, 0x80 from the base
    EXPECT_EQ(iavobj_get_bits_wp(dec), base + 0x80);
    EXPECT_EQ(iavobj_check_undecoded_size(dec), 0x1080 % 0x1000);
    EXPECT_EQ(iavobj_update_bits_wp(dec, 0xf80), 0);  // ends on the limit
    EXPECT_EQ(iavobj_get_bits_wp(dec), base);
    EXPECT_EQ(iavobj_get_checker_addr(dec, 3), base + 3);
    EXPECT_EQ(iavobj_get_next_checker_addr(dec, limit), base);
    EXPECT_EQ(iavobj_get_next_checker_addr(dec, base + 7), base + 8);
    EXPECT_EQ(iavobj_update_bits_wp(dec, 0), -1);
    EXPECT_TRUE(logged("copy bits size is zero"));
    EXPECT_EQ(iavobj_get_checker_addr(9, 0), 0u);
    EXPECT_TRUE(logged("ERR: iavobj get checker address API"));
  });
}

// Buffer info: the six words of the getters; an invalid id is refused.
TEST(IavObj, BufferInfoMatchesTheGetters) {
  with_pool([] {
    int v = iavobj_create(0x2000, 8 * 16);
    iavobj_buf_info_t info{};
    ASSERT_EQ(iavobj_get_buf_info(v, &info), 0);
    EXPECT_EQ(info.bits_len, 0x2000u);
    EXPECT_EQ(info.bits_start, iavobj_get_bits_base(v));
    EXPECT_EQ(info.bits_last, info.bits_start + 0x1fff);
    EXPECT_EQ(info.bits_last, iavobj_get_bits_limit(v));
    EXPECT_EQ(info.desc_len, 128u);
    EXPECT_EQ(info.desc_start, iavobj_get_desc_base(v));
    EXPECT_EQ(info.desc_last, info.desc_start + 127);
    EXPECT_EQ(info.desc_last, iavobj_get_desc_limit(v));
    EXPECT_EQ(info.bits_start & 0xf0000000u, 0xc0000000u);  // DRAM addresses as the ARM sees them
    EXPECT_EQ(iavobj_get_buf_info(5, &info), -1);
    EXPECT_TRUE(logged("ERR: Invalid IAV object"));
    EXPECT_TRUE(logged("ERR: iavobj bits buf info API"));
  });
}

}  // namespace
