// The image manager's kept records and lens commands on the booted
// firmware: each record command posted to the task lands in its copy of the
// image context and reads back through its getter command; the lens
// commands reach the fixed-lens driver, whose records the getters pass on.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "fw_harness.h"
#include "image/img_vignette.h"
#include "image/imgr.h"
#include "soc/dram.h"
#include "sys/memmap.h"
#include "kernel/itron.h"
#include "mw/pending.h"
#include "mw/registry.h"

namespace {

VP_INT w(const void* p) { return reinterpret_cast<VP_INT>(p); }

SIZE pool_free() {
  T_RMPL r{};
  ref_mpl(imgr_ids.pool, &r);
  return r.fmplsz;
}

template <std::size_t N>
std::array<UB, N> pattern(UB seed) {
  std::array<UB, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<UB>(seed + 7 * i);
  return a;
}

}  // namespace

// Every record command: posted, handled by the task (its block back in the
// pool), kept whole in the image context; the set-and-read ones read back.
TEST(ImageManagerRecords, PostedRecordsLandInTheirCopiesAndReadBack) {
  fwh::Run r = fwh::boot([] {
    const SIZE free0 = pool_free();
    const auto n = pattern<20>(3);
    const auto j = pattern<1120>(9);
    const auto m = pattern<14>(0x80);
    // The value words carry bits above their width: only the low byte or
    // 16 bits may arrive.
    ASSERT_EQ(mw_simgmgr_cmd(0xb600083bu, w(n.data()), 0), 0);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000855u, static_cast<VP_INT>(0x1234f9a7), 0), 0);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000863u, w(j.data()), 0), 0);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000861u, static_cast<VP_INT>(0x5678fffe), 0), 0);
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000879u, w(m.data()), 0), 0);
    ASSERT_EQ(mw_simgmgr_cmd(0xb60008a1u, static_cast<VP_INT>(0x1234f9c1), 0), 0);
    dly_tsk(2);
    EXPECT_EQ(pool_free(), free0);
    EXPECT_EQ(std::memcmp(img_ctx.record_n, n.data(), n.size()), 0);
    EXPECT_EQ(img_ctx.byte_i, 0xa7u);
    EXPECT_EQ(std::memcmp(img_ctx.record_j, j.data(), j.size()), 0);
    EXPECT_EQ(img_ctx.value_d, -2);
    EXPECT_EQ(std::memcmp(img_ctx.record_m, m.data(), m.size()), 0);
    EXPECT_EQ(img_ctx.word_l, 0xc1u);

    // Value D and record M read back through their commands.
    UH d = 0;
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000862u, w(&d), 0), 0);
    EXPECT_EQ(d, 0xfffeu);
    std::array<UB, 16> mback{};
    mback.fill(0xee);
    EXPECT_EQ(mw_simgmgr_cmd(0xb600087au, w(mback.data()), 0), 0);
    EXPECT_EQ(std::memcmp(mback.data(), m.data(), m.size()), 0);
    EXPECT_EQ(mback[14], 0xeeu);  // 14 bytes, no more
    EXPECT_EQ(mback[15], 0xeeu);

    // Byte c and the manager's signed value: set and read in place.
    struct InPlace {
      UW set, get;
      VP_INT value;
      UH want;  // what the getter writes (a byte or 16 bits)
      std::size_t width;
    };
    for (const InPlace& c : {InPlace{0xb6000887u, 0xb6000888u, static_cast<VP_INT>(0x1234f9c1), 0xc1, 1},
                             InPlace{0xb60008abu, 0xb60008acu, static_cast<VP_INT>(0x5678ff85), 0xff85, 2}}) {
      EXPECT_EQ(mw_simgmgr_cmd(c.set, c.value, 0), 0) << std::hex << c.set;
      std::array<UB, 4> out{};
      out.fill(0xee);
      EXPECT_EQ(mw_simgmgr_cmd(c.get, w(out.data()), 0), 0) << std::hex << c.get;
      UH got = out[0];
      if (c.width == 2) got = static_cast<UH>(out[0] | out[1] << 8);
      EXPECT_EQ(got, c.want) << std::hex << c.get;
      EXPECT_EQ(out[c.width], 0xeeu) << std::hex << c.get;
    }
    // The four tone parameters as 8 bytes.
    img_ctx.tone[0] = -5;
    img_ctx.tone[1] = 64;
    img_ctx.tone[2] = 70;
    img_ctx.tone[3] = 15;
    std::array<UB, 9> tone{};
    tone.fill(0xee);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000845u, w(tone.data()), 0), 0);
    EXPECT_EQ(tone, (std::array<UB, 9>{0xfb, 0xff, 64, 0, 70, 0, 15, 0, 0xee}));
    // A getter without a record is refused, never written through.
    for (UW get : {0xb6000862u, 0xb600087au, 0xb6000888u, 0xb60008acu, 0xb6000845u})
      EXPECT_EQ(mw_simgmgr_cmd(get, 0, 0), -1) << std::hex << get;
    EXPECT_EQ(mw_pending_count("img_set_record_n", 0) + mw_pending_count("img_set_record_m", 0), 0u);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The lens getters pass the fixed lens's records on; the lens commands
// reach its operations (none has a lens to move) and give their blocks back.
TEST(ImageManagerRecords, LensCommandsReachTheFixedLens) {
  fwh::Run r = fwh::boot([] {
    std::array<UB, 12> caps{};
    caps.fill(0xee);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000892u, w(caps.data()), 0), 0);
    // No zoom or focus capability (flags 2), four zero fields, 10 bytes.
    EXPECT_EQ(caps, (std::array<UB, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xee, 0xee}));
    std::array<UB, 18> optics{};
    optics.fill(0xee);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000899u, w(optics.data()), 0), 0);
    EXPECT_EQ(optics[0] | optics[1] << 8, 500);
    // The optics record fits the 16 bytes its readers give.
    EXPECT_EQ(optics[16], 0xeeu);
    EXPECT_EQ(optics[17], 0xeeu);
    std::array<UH, 6> ap{};
    ap.fill(0xeeee);
    EXPECT_EQ(mw_simgmgr_cmd(0xb6000894u, w(ap.data()), 0), 0);
    EXPECT_EQ(ap, (std::array<UH, 6>{0, 0, 0, 360, 373, 0xeeee}));
    std::array<UB, 28> pos{};
    pos.fill(0xee);
    EXPECT_EQ(mw_simgmgr_cmd(0xb600089bu, w(pos.data()), 0), 0);
    for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(pos[i], 0u) << i;
    EXPECT_EQ(mw_simgmgr_cmd(0xb600089cu, 0, 0), 0);

    const SIZE free0 = pool_free();
    mw_pending_reset_all();
    const std::array<UB, 24> rec{};  // {kind or direction, -, u16, u32}
    for (UW cmd : {0xb6000890u, 0xb6000891u, 0xb6000896u, 0xb6000897u, 0xb6000898u, 0xb600089du, 0xb600089eu,
                   0xb60008a0u})
      EXPECT_EQ(mw_simgmgr_cmd(cmd, w(rec.data()), 0), 0) << std::hex << cmd;
    dly_tsk(2);
    EXPECT_EQ(pool_free(), free0);
    for (const char* name : {"lens_op_890", "lens_op_891", "lens_op_897", "lens_op_89e", "lens_op_898", "lens_op_8a0",
                             "img_lens_dir_op", "img_lens_move"})
      EXPECT_EQ(mw_pending_count(name, 0), 0u) << name;
    // No move happened: the lens is where it was.
    pos.fill(0xee);
    EXPECT_EQ(mw_simgmgr_cmd(0xb600089bu, w(pos.data()), 0), 0);
    EXPECT_EQ(pos[0] | pos[1] | pos[2] | pos[3], 0);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}

// The vignette compensation command's 24-byte record reaches the setter:
// its bytes as the kept record, its four DRAM addresses as the tables; a
// record with a table outside DRAM leaves the kept one.
TEST(ImageManagerRecords, VignetteCompensationRecordReachesTheSetter) {
  fwh::Run r = fwh::boot([] {
    VP area = nullptr;
    ASSERT_EQ(get_mpl(HEAP_MPLID, 4 * IMG_VIG_TABLE_BYTES, &area), E_OK);
    ASSERT_TRUE(dram_holds(area, 4 * IMG_VIG_TABLE_BYTES));
    const UW base = dram_addr(area);
    auto record = [](UB enable, UB flags, UB shift, const std::array<UW, 4>& addr) {
      std::array<UB, IMG_VIG_COMP_REC_SIZE> rec{enable, flags, 9, 7, shift, 0xaa, 0xaa, 0xaa};
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 4; ++i) rec[8 + 4 * k + i] = static_cast<UB>(addr[k] >> (8 * i));
      return rec;
    };
    const std::array<UW, 4> tables = {base, base + 2048, base + 4096, base + 6144};
    const auto good = record(1, 3, 5, tables);
    const SIZE free0 = pool_free();
    ASSERT_EQ(mw_simgmgr_cmd(0xb6000829u, 4, w(good.data())), 0);
    dly_tsk(2);
    EXPECT_EQ(pool_free(), free0);
    img_vig_comp_t kept{};
    img_vig_kept(4, &kept);
    EXPECT_EQ(kept.enable, 1u);
    EXPECT_EQ(kept.flags, 3u);
    EXPECT_EQ(kept.shift, 5u);
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_EQ(kept.table[k], static_cast<const UB*>(area) + 2048 * k) << k;
    // Outside DRAM, or a table running past its end: refused, kept as was.
    for (UW bad : {0x10000000u, soc::kDramBase - 1, soc::kDramBase + soc::kDramSize - 2047}) {
      const auto rec = record(0, 0, 1, {base, base, base, bad});
      ASSERT_EQ(mw_simgmgr_cmd(0xb6000829u, 4, w(rec.data())), 0);
      dly_tsk(2);
      img_vig_kept(4, &kept);
      EXPECT_EQ(kept.enable, 1u) << std::hex << bad;
      EXPECT_EQ(kept.table[3], static_cast<const UB*>(area) + 6144) << std::hex << bad;
    }
    rel_mpl(HEAP_MPLID, area);
  });
  ASSERT_TRUE(r.body_finished) << r.detail;
}
