// The object store on the NAND's preference and calibration partitions:
// meta-data layout, where saves go, the checks of corrupt meta-data, media
// failures, and power cuts during saves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fw_harness.h"
#include "nand_util.h"
#include "storage/nand.h"
#include "storage/nvd.h"
#include "sys/crc32.h"
#include "sys/memmap.h"
#include "test_support/pattern.h"

namespace {

using nandtest::chip;
using nandtest::has;
using nandtest::wait_quiet;
using nandtest::with;
using Bytes = std::vector<UB>;

UW le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<UW>(b[at + 3]) << 24;
}
void put_le32(Bytes& b, std::size_t at, UW v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<UB>(v >> (8 * i));
}

// The raw meta-data sectors of the preference partition.
Bytes read_meta(UW sectors) {
  Bytes b(sectors * 512);
  if (!nftl_api_is_init(NP_PREF)) {
    EXPECT_EQ(nftl_api_init(NP_PREF, 0), 0);
  }
  EXPECT_EQ(nftl_api_read(NP_PREF, b.data(), 0, sectors), 0);
  return b;
}

Bytes load(INT inst, INT id) {
  INT size = nvd_api_get_size(inst, id);
  if (size <= 0) return {};
  Bytes b(static_cast<std::size_t>(size));
  EXPECT_EQ(nvd_api_load(inst, id, b.data()), 0) << "object " << id;
  return b;
}

TEST(NvdStore, FreshPartitionSavesToFreeSectorsThenSwitchesTheMetaData) {
  auto r = fwh::boot(
      [] {
        ASSERT_EQ(nvd_api_init(0), 0);
        nvd_info_t in{};
        nvd_api_get_info(0, &in);
        EXPECT_EQ(in.meta_sectors, 9u);  // 108 + 4 x 1024 bytes
        EXPECT_EQ(in.free_sectors, 1015u);
        EXPECT_EQ(in.objects, 5u);
        EXPECT_EQ(in.used, 0u);

        const Bytes a = tsup::pattern(512, 1), b = tsup::pattern(512, 2), c = tsup::pattern(1500, 3);
        ASSERT_EQ(nvd_api_save(0, 0, a.data(), 512), 0);
        nvd_api_get_info(0, &in);
        EXPECT_EQ(in.obj[0].first, 9u);
        EXPECT_EQ(in.free_sectors, 1014u);
        // The same size goes to a free sector; the old one is freed with
        // the meta-data that switches to the new one.
        ASSERT_EQ(nvd_api_save(0, 0, b.data(), 512), 0);
        nvd_api_get_info(0, &in);
        EXPECT_EQ(in.obj[0].first, 10u);
        EXPECT_EQ(in.free_sectors, 1014u);
        EXPECT_EQ(load(0, 0), b);
        // Another size takes the lowest free sectors, not necessarily in a row.
        ASSERT_EQ(nvd_api_save(0, 1, c.data(), 1500), 0);
        nvd_api_get_info(0, &in);
        EXPECT_EQ(in.obj[1].first, 9u);
        EXPECT_EQ(in.obj[1].count, 3u);
        EXPECT_EQ(in.obj[1].crc, crc32_calc(c.data(), 1500));
        EXPECT_EQ(in.free_sectors, 1011u);
        EXPECT_EQ(in.used, 2u);
        EXPECT_EQ(load(0, 1), c);

        const Bytes m = read_meta(9);
        EXPECT_EQ(std::memcmp(m.data(), "NVD0", 4), 0);
        EXPECT_EQ(le32(m, 8), 4204u);
        EXPECT_EQ(le32(m, 96), 9u);
        EXPECT_EQ(le32(m, 100), 1011u);
        Bytes z = m;
        put_le32(z, 104, 0);
        EXPECT_EQ(le32(m, 104), crc32_calc(z.data(), 4204));
        EXPECT_EQ(le32(m, 108 + 4 * 8), NVD_CHAIN_META);
        EXPECT_EQ(le32(m, 108 + 4 * 9), 11u);
        EXPECT_EQ(le32(m, 108 + 4 * 10), NVD_CHAIN_END);  // object 0
        EXPECT_EQ(le32(m, 108 + 4 * 11), 12u);
        EXPECT_EQ(le32(m, 108 + 4 * 12), NVD_CHAIN_END);
        EXPECT_EQ(le32(m, 108 + 4 * 13), NVD_CHAIN_FREE);

        // Erased objects read as missing.
        ASSERT_EQ(nvd_api_erase(0, 0), 0);
        EXPECT_EQ(nvd_api_get_size(0, 0), 0);
        Bytes buf(512);
        EXPECT_EQ(nvd_api_load(0, 0, buf.data()), NVD_ER_SIZE);
        // Ids and instances out of range.
        EXPECT_EQ(nvd_api_get_size(0, 5), NVD_ER_ID);
        EXPECT_EQ(nvd_api_save(0, -1, a.data(), 512), NVD_ER_ID);
        EXPECT_EQ(nvd_api_get_size(2, 0), NVD_ER_INSTANCE);
        std::memset(&in, 0xa5, sizeof in);
        nvd_api_get_info(2, &in);
        EXPECT_EQ(in.meta_sectors, 0u);
        EXPECT_EQ(in.obj[4].crc, 0u);
        // The calibration instance: 512 sectors, "NVD1".
        ASSERT_EQ(nvd_api_init(1), 0);
        nvd_api_get_info(1, &in);
        EXPECT_EQ(in.meta_sectors, 5u);
        EXPECT_EQ(in.free_sectors, 507u);
        Bytes cal(512);
        ASSERT_EQ(nftl_api_read(NP_CALIB, cal.data(), 0, 1), 0);
        EXPECT_EQ(std::memcmp(cal.data(), "NVD1", 4), 0);
        fwh::drain_log();
      },
      with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "nvd-pref: object is not exist!") || has(r, "nvd-pref: nvd_load: object is not exist!"));
  EXPECT_TRUE(has(r, "nvd-pref: the ID number shall be 0~4!"));
  EXPECT_TRUE(has(r, "nvd can't get object"));
}

// Fixed-size pools that can still be created.
int free_mpf_ids() {
  std::vector<ID> ids;
  for (;;) {
    T_CMPF cf{TA_TFIFO, 1, 16, nullptr};
    ER_ID id = acre_mpf(&cf);
    if (id <= 0) break;
    ids.push_back(static_cast<ID>(id));
  }
  for (ID id : ids) del_mpf(id);
  return static_cast<int>(ids.size());
}

// The instance's chain table, node buffer and meta-data buffer come from
// the kernel pool "HEAP" and its nodes from a fixed-size pool of its own.
// Without room for them init fails with the pool's code and gives back
// what it took; once there is room it works.
TEST(NvdStore, TablesAndBuffersComeFromTheKernelPools) {
  // N = 1024: a 4096-byte chain table, 1024 nodes of 16 bytes on this host,
  // 9 meta-data sectors.
  struct Case {
    const char* what;
    UW room;        // bytes left in "HEAP"
    bool no_mpf;    // no fixed-size pool can be created
    INT want;
  };
  const Case cases[] = {
      {"pool exhausted", 0, false, NVD_ER_NOMEM},
      {"room for the chain table only", 4096 + 512, false, NVD_ER_NOMEM},
      {"no room for the meta-data buffer", 4096 + 16384 + 512, false, NVD_ER_NOMEM},
      {"node pool not created", 64u << 10, true, NVD_ER_POOL},
  };
  const Bytes a = tsup::pattern(700, 9);
  auto r = fwh::boot(
      [&] {
        wait_quiet();
        ASSERT_EQ(nvd_api_release(0), 0);
        if (!nftl_api_is_init(NP_PREF)) {
          ASSERT_EQ(nftl_api_init(NP_PREF, 0), 0);
        }
        const int mpf_ids = free_mpf_ids();
        ASSERT_GT(mpf_ids, 0);
        for (const Case& k : cases) {
          SCOPED_TRACE(k.what);
          std::vector<VP> held;
          std::vector<ID> pools;
          VP reserve = nullptr;
          if (k.room != 0) {
            ASSERT_EQ(pget_mpl(HEAP_MPLID, k.room, &reserve), E_OK);
          }
          for (UW size = 64u << 20; size >= 16;) {
            VP p = nullptr;
            if (pget_mpl(HEAP_MPLID, size, &p) == E_OK) held.push_back(p);
            else size /= 2;
          }
          if (reserve != nullptr) rel_mpl(HEAP_MPLID, reserve);
          for (T_CMPF cf{TA_TFIFO, 1, 16, nullptr}; k.no_mpf;) {
            ER_ID id = acre_mpf(&cf);
            if (id <= 0) break;
            pools.push_back(static_cast<ID>(id));
          }
          T_RMPL before{}, after{};
          ref_mpl(HEAP_MPLID, &before);
          EXPECT_EQ(nvd_api_init(0), k.want);
          EXPECT_EQ(nvd_api_get_size(0, 0), k.want) << "a later call tries again";
          ref_mpl(HEAP_MPLID, &after);
          EXPECT_EQ(after.fmplsz, before.fmplsz) << "all given back";
          for (ID id : pools) del_mpf(id);
          for (VP p : held) rel_mpl(HEAP_MPLID, p);
          EXPECT_EQ(free_mpf_ids(), mpf_ids) << "the node pool deleted";
        }
        T_RMPL before{}, after{};
        ref_mpl(HEAP_MPLID, &before);
        ASSERT_EQ(nvd_api_init(0), 0);
        ASSERT_EQ(nvd_api_save(0, 3, a.data(), 700), 0);
        EXPECT_EQ(load(0, 3), a);
        EXPECT_EQ(free_mpf_ids(), mpf_ids - 1);
        ASSERT_EQ(nvd_api_release(0), 0);
        ref_mpl(HEAP_MPLID, &after);
        EXPECT_EQ(after.fmplsz, before.fmplsz);
        EXPECT_EQ(free_mpf_ids(), mpf_ids);
        EXPECT_EQ(load(0, 3), a) << "init again from the medium";
        fwh::drain_log();
      },
      with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_TRUE(has(r, "nvd-pref: pget_mpl failed!")) << r.console;
  EXPECT_TRUE(has(r, "nvd-pref: can't create mpf")) << r.console;
  EXPECT_TRUE(has(r, "nvd-pref: nvd_init failed")) << r.console;
}

// Meta-data that is not what a save wrote is refused before any of it is
// used: the partition is erased and starts empty.
TEST(NvdStore, CorruptMetaDataIsResetNeverUsed) {
  struct Case {
    const char* what;
    std::size_t at;  // word offset in the meta-data
    UW value;
    bool fix_crc;
  };
  const Case cases[] = {
      {"CRC", 104, 0x12345678u, false},
      {"chain loops back", 108 + 4 * 10, 9, true},        // object 0: 9 -> 10 -> 9
      {"chain leaves the partition", 108 + 4 * 9, 5000, true},
      {"free count", 100, 1000, true},
      {"object starts in the meta-data", 12 + 4, 3, true},
      {"two objects share a sector", 12 + 16 + 4, 10, true},  // object 1 starts inside object 0
      {"meta sector count", 96, 8, true},
  };
  auto c = chip();
  const Bytes a = tsup::pattern(1000, 7), b = tsup::pattern(100, 8);
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(nvd_api_save(0, 0, a.data(), 1000), 0);  // sectors 9, 10
        ASSERT_EQ(nvd_api_save(0, 1, b.data(), 100), 0);   // sector 11
        wait_quiet();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  const auto base = c->snapshot();
  r = fwh::boot(
      [&] {
        EXPECT_EQ(load(0, 0), a);
        EXPECT_EQ(load(0, 1), b);
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  EXPECT_FALSE(has(r, "invalid"));
  for (const Case& k : cases) {
    c->restore(base);
    r = fwh::boot(
        [&] {
          Bytes m = read_meta(9);
          put_le32(m, k.at, k.value);
          if (k.fix_crc) {
            put_le32(m, 104, 0);
            put_le32(m, 104, crc32_calc(m.data(), 4204));
          }
          ASSERT_EQ(nftl_api_write(NP_PREF, m.data(), 0, 9), 0);
          ASSERT_EQ(nvd_api_init(0), 0) << k.what;
          EXPECT_EQ(nvd_api_get_size(0, 0), 0) << k.what;
          EXPECT_EQ(nvd_api_get_size(0, 1), 0) << k.what;
          nvd_info_t in{};
          nvd_api_get_info(0, &in);
          EXPECT_EQ(in.free_sectors, 1015u) << k.what;
          // The store works on the reset partition.
          ASSERT_EQ(nvd_api_save(0, 2, b.data(), 100), 0) << k.what;
          EXPECT_EQ(load(0, 2), b) << k.what;
          fwh::drain_log();
        },
        with(c));
    ASSERT_TRUE(r.body_finished) << k.what << ": " << r.detail;
    EXPECT_TRUE(has(r, "nvd-pref: nvd meta-data is invalid: erase nvd partition!")) << k.what;
    EXPECT_TRUE(has(r, "nvd-pref: reset meta-data!")) << k.what;
  }
}

// A read or write that fails while the NAND is away (a transient failure)
// leaves the medium alone: the meta-data is read again, nothing is erased,
// and every object is there once the NAND answers again.
TEST(NvdStore, AFailedMediaAccessKeepsEveryObject) {
  const Bytes a = tsup::pattern(2000, 4), b = tsup::pattern(300, 5), n = tsup::pattern(700, 6);
  auto r = fwh::boot(
      [&] {
        ASSERT_EQ(nvd_api_save(0, 0, a.data(), 2000), 0);
        ASSERT_EQ(nvd_api_save(0, 1, b.data(), 300), 0);
        wait_quiet();
        nand_host_t* h = nand_get_host();
        h->known = 0;
        Bytes buf(2000);
        EXPECT_EQ(nvd_api_load(0, 0, buf.data()), NVD_ER_READ);
        EXPECT_EQ(nvd_api_save(0, 1, n.data(), 700), NVD_ER_WRITE);
        EXPECT_EQ(nvd_api_save(0, 3, n.data(), 700), NVD_ER_WRITE);
        h->known = 1;
        EXPECT_EQ(load(0, 0), a);
        EXPECT_EQ(load(0, 1), b);
        EXPECT_EQ(nvd_api_get_size(0, 3), 0);
        // The sectors the failed saves had taken are free again.
        ASSERT_EQ(nvd_api_save(0, 3, n.data(), 700), 0);
        EXPECT_EQ(load(0, 3), n);
        fwh::drain_log();
      },
      with(chip()));
  ASSERT_TRUE(r.body_finished) << r.detail;
  // Only the blank partition's first start erased it.
  std::size_t erases = 0;
  for (std::size_t at = 0; (at = r.console.find("erase nvd partition", at)) != std::string::npos; ++at) ++erases;
  EXPECT_EQ(erases, 1u) << r.console;
  EXPECT_TRUE(has(r, "nvd-pref: nvd_save failed"));
}

// ------------------------------------------------------------------ power cuts

struct Save {
  INT id;
  UW size;  // 0: erase the object
  int seed;
};

// The objects after the first n saves of a run (nullopt: no object).
using State = std::array<std::optional<Bytes>, NVD_OBJECTS>;

std::vector<State> states_of(const State& start, const std::vector<Save>& run) {
  std::vector<State> v{start};
  for (const Save& s : run) {
    State next = v.back();
    if (s.size == 0) next[static_cast<std::size_t>(s.id)].reset();
    else next[static_cast<std::size_t>(s.id)] = tsup::pattern(s.size, s.seed);
    v.push_back(std::move(next));
  }
  return v;
}

std::vector<Bytes> g_data;  // outside the body's stack: a cut ends the run inside a save

void do_saves(const std::vector<Save>& run) {
  for (const Save& s : run) {
    INT r;
    if (s.size == 0) {
      r = nvd_api_erase(0, s.id);
    } else {
      g_data.push_back(tsup::pattern(s.size, s.seed));
      r = nvd_api_save(0, s.id, g_data.back().data(), s.size);
    }
    ASSERT_EQ(r, 0) << "object " << s.id;
  }
}

// Cuts the run at each of the chosen NAND programs and erases (whole and
// torn), powers on again and checks that the objects are those after some
// prefix of the run: never a mix, never a CRC error.
void cut_campaign(const std::vector<Save>& first, const std::vector<Save>& run, bool every, std::uint64_t seed) {
  auto c = chip("ecf10095");
  auto r = fwh::boot(
      [&] {
        do_saves(first);
        // Drives A and G open from a table chunk on the next boots.
        nftl_api_sync(NP_STG);
        nftl_api_sync(NP_STG2);
        wait_quiet();
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  const auto base = c->snapshot();
  const std::vector<State> states = states_of(states_of(State{}, first).back(), run);
  std::uint64_t run_ops = 0;
  r = fwh::boot(
      [&] {
        wait_quiet();
        const std::uint64_t before = c->operations();
        do_saves(run);
        run_ops = c->operations() - before;
      },
      with(c));
  ASSERT_TRUE(r.body_finished) << r.detail;
  ASSERT_GT(run_ops, 10u);
  const bool all = every || std::getenv("LUMORA_CAMPAIGN") != nullptr;
  for (std::uint64_t k : nandtest::cut_points(run_ops, seed, all)) {
    for (bool torn : {false, true}) {
      ASSERT_NO_FATAL_FAILURE(nandtest::cut_at(c, base, k, torn, "cut " + std::to_string(k), [&] { do_saves(run); }));
      r = fwh::boot(
          [&] {
            ASSERT_EQ(nvd_api_init(0), 0);
            State got;
            for (INT id = 0; id < NVD_OBJECTS; ++id) {
              const INT size = nvd_api_get_size(0, id);
              ASSERT_GE(size, 0);
              if (size == 0) continue;
              Bytes b(static_cast<std::size_t>(size));
              ASSERT_EQ(nvd_api_load(0, id, b.data()), 0) << "cut " << k << (torn ? " torn" : "") << " object " << id;
              got[static_cast<std::size_t>(id)] = std::move(b);
            }
            bool match = false;
            for (const State& s : states) match = match || s == got;
            EXPECT_TRUE(match) << "cut " << k << (torn ? " torn" : "");
          },
          with(c));
      ASSERT_TRUE(r.body_finished) << "cut " << k << ": " << r.detail;
      EXPECT_FALSE(has(r, "crc error")) << "cut " << k;
      EXPECT_FALSE(has(r, "invalid")) << "cut " << k;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(NvdPowerCut, ShortRunCutAtEveryProgramAndErase) {
  cut_campaign({{0, 600, 1}}, {{0, 600, 2}, {1, 1100, 3}}, true, 1);
}

TEST(NvdPowerCut, LongRunSeededSample) {
  cut_campaign({{0, 600, 1}, {2, 5000, 2}},
               {{0, 600, 3}, {1, 1100, 4}, {2, 3000, 5}, {0, 0, 0}, {3, 20000, 6}, {1, 1100, 7}, {0, 512, 8}}, false,
               77);
}

}  // namespace
