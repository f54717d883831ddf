// CAVLD transcoder, streams it refuses at the slice level: hand-made
// parameter sets at the edges of what the work memory holds (picture order
// cycles, macroblock counts) and the refusals of the sets and slice header.
// A refused call ends the picture: errors says why, out_pos stays where the
// caller put it, no slice is counted and no data unit is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cavld_fixture.h"
#include "cavld_internal.h"
#include "codec/cavld.h"
#include "soc/dram.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cavldtest::Bits;
using cavldtest::pps_unit;
using cavldtest::SpsFields;
using cavldtest::sps_unit;
using cavldtest::slice_unit;
using cavldtest::window;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Slice data after each hand-made slice header.
const Bytes kSliceData = {0xA5, 0x5A};

constexpr std::uint32_t kOutAt = 0x140;     // out_pos inside out_buf, not its start
constexpr std::uint32_t kOutFill = 0x5AA55AA5u;

// The fixture's bench with out_buf filled by kOutFill words and out_pos
// inside it.
struct Bench : cavldtest::Bench {
  Bench() {
    auto* o = static_cast<std::uint32_t*>(dram_span(out, kCavldOutBufBytes));
    for (std::uint32_t i = 0; i < kCavldOutBufBytes / 4; ++i) o[i] = kOutFill;
  }
  void place(const Bytes& w) { cavldtest::Bench::place(w, kOutAt); }
  // Words the call wrote from out_pos on: up to the first word still
  // holding the fill.
  std::vector<std::uint32_t> written() const {
    const auto* o = static_cast<const std::uint32_t*>(dram_span(out, kCavldOutBufBytes));
    std::vector<std::uint32_t> w;
    for (std::uint32_t i = kOutAt / 4; i < kCavldOutBufBytes / 4 && o[i] != kOutFill; ++i) w.push_back(o[i]);
    return w;
  }
};

bool holds_data_unit(const std::vector<std::uint32_t>& w) {
  for (std::size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == 0x00000001u && (w[i + 1] >> 24) == 0x3B) return true;
  return false;
}

// A slice unit cut short, down to its header byte alone: its header runs
// off the payload (4), whatever the zeros past it read as.
TEST(CavldRefusal, SliceUnitsCutShortReadPastThePayload) {
  const Bytes idr = slice_unit(0, 7, true, kSliceData);
  for (std::size_t keep : {1, 2, 3}) {
    SCOPED_TRACE("slice unit of " + std::to_string(keep) + " bytes");
    Bench b;
    b.place(window({sps_unit({}), pps_unit({}), Bytes(idr.begin(), idr.begin() + static_cast<long>(keep))}));
    cavld_decode_slice();
    EXPECT_EQ(cavld_cfg.errors, CAVLD_ERR_BOUNDS);
    EXPECT_EQ(cavld_cfg.out_pos, b.out + kOutAt);
    EXPECT_FALSE(holds_data_unit(b.written()));
  }
}

// Each row's window holds its sets and an IDR slice (unless said): the
// whole call refuses it with the row's flag, keeps out_pos and counts no
// slice; nothing the DSP would take as a picture is written.
TEST(CavldRefusal, RefusedPicturesKeepOutPosAndWriteNoDataUnit) {
  const Bytes sps = sps_unit({}), pps = pps_unit({}), idr = slice_unit(0, 7, true, kSliceData);
  Bytes cut = idr;
  cut.resize(3);
  struct Case {
    const char* what;
    std::vector<Bytes> units;
    std::uint32_t errors;
  } cases[] = {
      {"256 picture order offsets", {sps_unit({.poc_type = 1, .cycle = 256}), pps, idr}, CAVLD_ERR_UNSUPPORTED},
      {"1000 picture order offsets", {sps_unit({.poc_type = 1, .cycle = 1000}), pps, idr}, CAVLD_ERR_UNSUPPORTED},
      {"46x30 macroblocks (1380)", {sps_unit({.width_minus1 = 45, .height_minus1 = 29}), pps, idr},
       CAVLD_ERR_UNSUPPORTED},
      {"1351x1 macroblocks", {sps_unit({.width_minus1 = 1350, .height_minus1 = 0}), pps, idr}, CAVLD_ERR_UNSUPPORTED},
      {"65536x65536 macroblocks (2^32)", {sps_unit({.width_minus1 = 65535, .height_minus1 = 65535}), pps, idr},
       CAVLD_ERR_UNSUPPORTED},
      {"4294967295x1 macroblocks", {sps_unit({.width_minus1 = 0xFFFFFFFEu, .height_minus1 = 0}), pps, idr},
       CAVLD_ERR_UNSUPPORTED},
      {"main profile", {sps_unit({.profile = 77}), pps, idr}, CAVLD_ERR_UNSUPPORTED},
      {"field coding", {sps_unit({.frame_mbs_only = 0}), pps, idr}, CAVLD_ERR_UNSUPPORTED},
      {"CABAC", {sps, pps_unit({.entropy = 1}), idr}, CAVLD_ERR_UNSUPPORTED},
      {"two slice groups", {sps, pps_unit({.slice_groups_minus1 = 1}), idr}, CAVLD_ERR_UNSUPPORTED},
      {"nine slice groups", {sps, pps_unit({.slice_groups_minus1 = 8}), idr}, CAVLD_ERR_UNSUPPORTED},
      {"weighted prediction", {sps, pps_unit({.weighted = 1}), idr}, CAVLD_ERR_UNSUPPORTED},
      {"weighted bipred", {sps, pps_unit({.bipred = 1}), idr}, CAVLD_ERR_UNSUPPORTED},
      {"B slice", {sps, pps, slice_unit(0, 6, false, kSliceData)}, CAVLD_ERR_UNSUPPORTED},
      {"SP slice", {sps, pps, slice_unit(0, 8, false, kSliceData)}, CAVLD_ERR_UNSUPPORTED},
      {"SI slice", {sps, pps, slice_unit(0, 9, true, kSliceData)}, CAVLD_ERR_UNSUPPORTED},
      {"first_mb_in_slice 1", {sps, pps, slice_unit(1, 7, true, kSliceData)}, CAVLD_ERR_UNSUPPORTED},
      {"first_mb_in_slice 299", {sps, pps, slice_unit(299, 7, true, kSliceData)}, CAVLD_ERR_UNSUPPORTED},
      {"slice header cut", {sps, pps, cut}, CAVLD_ERR_BOUNDS},
      {"sets without a slice", {sps, pps}, CAVLD_ERR_START_CODE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    b.place(window(k.units));
    cavld_decode_slice();
    EXPECT_EQ(cavld_cfg.errors, k.errors);
    EXPECT_EQ(cavld_cfg.out_pos, b.out + kOutAt);
    EXPECT_EQ(cavld_cfg.slices, 0u);
    EXPECT_FALSE(holds_data_unit(b.written()));
  }
}

// The largest sets the work memory holds pass: 255 offsets kept in order,
// 1350 macroblocks wide or tall, the slice started with its geometry, each
// macroblock's row in the row table, and its data unit header written.
TEST(CavldRefusal, LargestCycleAndPictureAreTaken) {
  struct Case {
    const char* what;
    SpsFields sps;
    std::uint32_t mbs;
  } cases[] = {
      {"255 picture order offsets", {.poc_type = 1, .cycle = 255}, 300},
      {"45x30 macroblocks", {.width_minus1 = 44, .height_minus1 = 29}, 1350},
      {"27x50 macroblocks", {.width_minus1 = 26, .height_minus1 = 49}, 1350},
      {"5x256 macroblocks (rows to 255)", {.width_minus1 = 4, .height_minus1 = 255}, 1280},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    b.place(window({sps_unit(k.sps), pps_unit({}), slice_unit(0, 7, true, kSliceData)}));
    cavld_out = {};
    cavld_out.wp = cavld_cfg.out_pos;
    EXPECT_EQ(cavld_next_nal(), 0);
    EXPECT_EQ(cavld_cfg.errors, 0u);
    EXPECT_EQ(cavld_pic()->pic_size_in_mbs, k.mbs);
    EXPECT_EQ(cavld_sps()->num_ref_frames_in_pic_order_cnt_cycle, k.sps.cycle);
    for (unsigned i = 0; i < k.sps.cycle; ++i)
      ASSERT_EQ(cavld_sps()->offset_for_ref_frame[i], static_cast<int>(i % 7) - 3) << i;
    EXPECT_EQ(cavld_sps()->num_ref_frames, 2u) << "the field after the cycle";
    const auto* rows = static_cast<const std::uint8_t*>(dram_span(cavld_pic()->row_table, kCavldMaxMbs));
    const std::uint32_t width = static_cast<std::uint32_t>(k.sps.width_minus1 + 1);
    for (std::uint32_t a = 0; a < k.mbs; ++a) ASSERT_EQ(rows[a], a / width) << a;
    EXPECT_TRUE(holds_data_unit(b.written()));
  }
}

// The row table holds one byte per macroblock: a picture within the
// macroblock count but taller than 256 rows (rows past 255 would wrap in
// the byte) is refused like a picture past 1350 macroblocks.
TEST(CavldRefusal, PictureWithMoreRowsThanAByteHoldsIsRefused) {
  struct Case {
    const char* what;
    std::uint64_t width_minus1, height_minus1;
  } cases[] = {
      {"1x1350 macroblocks", 0, 1349},
      {"5x257 macroblocks", 4, 256},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    b.place(window({sps_unit({.width_minus1 = k.width_minus1, .height_minus1 = k.height_minus1}), pps_unit({}),
                    slice_unit(0, 7, true, kSliceData)}));
    cavld_out = {};
    cavld_out.wp = cavld_cfg.out_pos;
    EXPECT_EQ(cavld_next_nal(), -1);
    EXPECT_EQ(cavld_cfg.errors, CAVLD_ERR_UNSUPPORTED);
    EXPECT_FALSE(holds_data_unit(b.written()));
  }
}

// Units end at the window's last byte: the bytes after win_end in memory
// (here a slice, a start code and the garbage before it) are never read as
// part of the call. A window of sets without a slice, or ending in a start
// code without its header byte, sets 1; the sets pass through exactly as
// the window holds them.
TEST(CavldRefusal, UnitsEndAtTheWindowsLastByte) {
  const Bytes sps = sps_unit({}), pps = pps_unit({}), idr = slice_unit(0, 7, true, kSliceData);
  // Sized first: growing a four-byte vector here trips -O3's bounds warning.
  Bytes after_slice(4 + idr.size(), 0);
  after_slice[3] = 1;
  std::copy(idr.begin(), idr.end(), after_slice.begin() + 4);
  struct Case {
    const char* what;
    Bytes window, after;
  } cases[] = {
      {"a start code without its header byte, the slice's bytes after it", window({sps, pps}) + Bytes{0, 0, 0, 1},
       idr},
      {"sets, then garbage and a slice after the window", window({sps, pps}), Bytes{0xAA, 0xBB} + after_slice},
      {"sets, then a slice right after the window", window({sps, pps}), after_slice},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    b.place(k.window);
    const auto after_at = b.win + static_cast<std::uint32_t>(k.window.size());
    std::memcpy(dram_span(after_at, static_cast<std::uint32_t>(k.after.size())), k.after.data(), k.after.size());
    cavld_out = {};
    cavld_out.wp = cavld_cfg.out_pos;
    EXPECT_EQ(cavld_next_nal(), -1);
    EXPECT_EQ(cavld_cfg.errors, CAVLD_ERR_START_CODE);
    // Start code and the unit's bytes, the last word zero-filled, per set.
    std::vector<std::uint32_t> want;
    for (const Bytes* u : {&sps, &pps}) {
      want.push_back(1);
      for (std::size_t i = 0; i < u->size(); i += 4) {
        std::uint32_t w = 0;
        for (std::size_t j = 0; j < 4; ++j) w = w << 8 | (i + j < u->size() ? (*u)[i + j] : 0u);
        want.push_back(w);
      }
    }
    EXPECT_EQ(b.written(), want);
  }
}

}  // namespace
