// CAVLD transcoder, slice layer: the bit reader at its edges, x264 baseline
// pictures walked into the DSP stream (parameter sets passed, slice header
// bits to the last one that ffmpeg's header trace names, the data unit
// framing and trailer), and the streams and windows it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cavld_fixture.h"
#include "cavld_internal.h"
#include "codec/cavld.h"
#include "soc/dram.h"
#include "test_support/card_image.h"

namespace {

using namespace cavldtest;

// Start code, the unit's bits, the last word zero-filled.
void append_words(Bytes* to, const Bytes& unit, std::size_t bits) {
  append_unit(to, {});
  const std::size_t words = (bits + 31) / 32;
  for (std::size_t i = 0; i < words * 4; ++i) {
    std::uint8_t b = i < unit.size() ? unit[i] : 0;
    if (i * 8 + 8 > bits) b = i * 8 >= bits ? 0 : static_cast<std::uint8_t>(b & (0xFF00u >> (bits - i * 8)));
    to->push_back(b);
  }
}

struct X264 {
  std::vector<Bytes> units;
  std::vector<std::size_t> header_bits;  // per slice: NAL header byte and slice header
};

X264 x264(const std::string& name, const std::string& size, const std::string& params, const std::string& profile) {
  tsup::require_tool("ffmpeg");
  const std::string path = tsup::temp_path(name + ".264");
  int st = 0;
  tsup::run("ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v 4 -pix_fmt yuv420p -c:v "
                "libx264 -profile:v " + profile + " -x264-params " + params + " " + path,
            &st);
  EXPECT_EQ(st, 0);
  std::ifstream f(path, std::ios::binary);
  X264 x;
  x.units = annexb::units(Bytes(std::istreambuf_iterator<char>(f), {}));
  // ffmpeg's header trace: each slice header's last field, its position and bits.
  const std::string trace = tsup::run("ffmpeg -v info -i " + path + " -c copy -bsf:v trace_headers -f null - 2>&1");
  std::istringstream in(trace);
  std::string line;
  bool in_slice = false;
  std::size_t end = 0;
  while (std::getline(in, line)) {
    const auto tag = line.find("] ");
    if (tag == std::string::npos) continue;
    const std::string rest = line.substr(tag + 2);
    if (rest.rfind("Slice Header", 0) == 0) {
      if (in_slice) x.header_bits.push_back(end);
      in_slice = true;
      continue;
    }
    if (!in_slice) continue;
    std::istringstream fields(rest);
    std::size_t pos;
    std::string field, bits;
    if (!(fields >> pos >> field >> bits) || bits == "=") {
      x.header_bits.push_back(end);
      in_slice = false;
      continue;
    }
    end = pos + bits.size();
  }
  if (in_slice) x.header_bits.push_back(end);
  return x;
}

TEST(CavldReader, ExpGolombCodesAtTheirEdgesAndReadsPastThePayload) {
  Bench b;
  const std::uint64_t ue[] = {0, 1, 2, 3, 254, 255, 65534, 65535, 65536, 0x7FFFFFFEull, 0xFFFFFFFEull};
  const std::int64_t se[] = {0, 1, -1, 2, -2, 32767, -32768, 0x7FFFFFFF, -0x7FFFFFFF};
  Bits bits;
  for (auto v : ue) bits.ue(v);
  for (auto v : se) bits.se(v);
  bits.put(24, 0xABCDEF);
  bits.put(1, 1);
  const unsigned coded = bits.n;
  const Bytes payload = bits.trailing();
  std::memcpy(dram_span(b.win, static_cast<std::uint32_t>(payload.size())), payload.data(), payload.size());
  cavld_bitreader_t r{};
  cavld_reader_start(&r, b.win, static_cast<std::uint32_t>(payload.size()));
  for (auto v : ue) EXPECT_EQ(cavld_get_ue(&r, "ue"), v);
  for (auto v : se) EXPECT_EQ(cavld_get_se(&r, "se"), v);
  EXPECT_EQ(cavld_get_bits(&r, 24, "u24"), 0xABCDEFu);
  EXPECT_EQ(cavld_get_bit(&r, "u1"), 1u);
  EXPECT_EQ(r.consumed, coded);
  EXPECT_FALSE(cavld_reader_overrun(&r));
  // The stop bit and the zero fill, then one bit more than the payload holds.
  cavld_get_bits(&r, static_cast<unsigned>(payload.size() * 8 - r.consumed), "rest");
  EXPECT_FALSE(cavld_reader_overrun(&r));
  EXPECT_EQ(cavld_get_bit(&r, "past"), 0u);
  EXPECT_TRUE(cavld_reader_overrun(&r));
  // A prefix of 32 zeros is no code: it reads as past the payload.
  const Bytes zeros(8, 0);
  std::memcpy(dram_span(b.win, 8), zeros.data(), 8);
  cavld_reader_start(&r, b.win, 8);
  cavld_get_ue(&r, "ue");
  EXPECT_TRUE(cavld_reader_overrun(&r));
}

// Every width the bit reader serves, from every fill level, over payloads
// of 0 to 11 bytes: the same bits as a one-bit-at-a-time model, zeros past
// the payload, and the consumed count that shows a read past it.
TEST(CavldReader, ReadsMatchABitModelUpToAndPastThePayloadEnd) {
  Bench b;
  std::mt19937 rng(11);
  for (std::uint32_t bytes = 0; bytes <= 11; ++bytes) {
    for (int trial = 0; trial < 40; ++trial) {
      Bytes payload(bytes);
      for (auto& x : payload) x = static_cast<std::uint8_t>(rng());
      if (bytes != 0)
        std::memcpy(dram_span(b.win, bytes), payload.data(), bytes);
      cavld_bitreader_t r{};
      cavld_reader_start(&r, b.win, bytes);
      std::uint64_t bit = 0;
      while (bit < bytes * 8u + 40u) {
        const unsigned n = rng() % 25;
        std::uint32_t want = 0;
        for (unsigned i = 0; i < n; ++i, ++bit) {
          const std::uint32_t v = bit / 8 < bytes ? (payload[bit / 8] >> (7 - bit % 8)) & 1u : 0u;
          want = want << 1 | v;
        }
        ASSERT_EQ(cavld_get_bits(&r, n, "u"), want) << bytes << " bytes, bit " << bit;
        ASSERT_EQ(r.consumed, bit);
        ASSERT_EQ(cavld_reader_overrun(&r), bit > bytes * 8u);
        // A look at the next 24 bits takes none of them.
        std::uint32_t next = 0;
        for (std::uint64_t k = bit; k < bit + 24; ++k)
          next = next << 1 | (k / 8 < bytes ? (payload[k / 8] >> (7 - k % 8)) & 1u : 0u);
        ASSERT_EQ(cavld_show_bits(&r) >> 8, next);
        ASSERT_EQ(r.consumed, bit);
      }
    }
  }
}

// Every access unit of an x264 baseline stream (four-byte start codes, an
// end-of-sequence unit after the last): the sets pass with emulation
// prevention removed, the slice header up to the bit where ffmpeg's trace
// ends it, then the 0x3B unit with V pointing at a 32-byte boundary, L 0 for
// the empty payload, and the trailer.
TEST(CavldStream, X264AccessUnitsBecomeTheDspFraming) {
  struct Case {
    const char* size;
    std::uint32_t mbs;
  } cases[] = {{"320x240", 300}, {"720x480", 1350}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const X264 x = x264(std::string("cavld_") + k.size, k.size, "ref=2:partitions=i4x4", "baseline");
    Bench b;
    Bytes au, want, got;
    std::size_t slice = 0;
    for (std::size_t i = 0; i < x.units.size(); ++i) {
      const Bytes& u = x.units[i];
      const int type = u[0] & 0x1F;
      append_unit(&au, u);
      if (type == 7 || type == 8) append_words(&want, unescape(u), unescape(u).size() * 8);
      if (type != 1 && type != 5) continue;
      const bool last = i + 1 == x.units.size();
      if (last) append_unit(&au, {0x0A});
      ASSERT_LT(slice, x.header_bits.size());
      append_words(&want, unescape(u), x.header_bits[slice]);
      append_unit(&want, {0x3B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
      while (want.size() % 32 != 0) want.push_back(0);
      const std::size_t trailer_at = want.size();
      if (last) {
        append_unit(&want, {0x0A, 0, 0, 0});
        want.resize(want.size() + 48);
      } else {
        want.resize(want.size() + 56);
      }
      append_unit(&want, {0, 0, 0, 0});
      ASSERT_EQ(b.walk(au, &got), 0) << "errors " << cavld_cfg.errors;
      // V: bytes from the end of V to the payload (empty: it starts where
      // the trailer does).
      const std::size_t unit_at = trailer_at;
      std::size_t du = 0;
      for (std::size_t p = 0; p + 5 <= got.size(); p += 4)
        if (got[p] == 0 && got[p + 1] == 0 && got[p + 2] == 0 && got[p + 3] == 1 && got[p + 4] == 0x3B) du = p;
      const std::uint32_t got_v = (std::uint32_t{got[du + 9]} << 24) | (std::uint32_t{got[du + 10]} << 16) |
                                  (std::uint32_t{got[du + 11]} << 8) | got[du + 12];
      EXPECT_EQ(du + 13 + got_v, unit_at);
      EXPECT_EQ(unit_at % 32, 0u);
      want[du + 9] = got[du + 9];
      want[du + 10] = got[du + 10];
      want[du + 11] = got[du + 11];
      want[du + 12] = got[du + 12];
      EXPECT_EQ(got, want) << "access unit ending at NAL " << i;
      EXPECT_EQ(cavld_cfg.errors, 0u);
      EXPECT_EQ(cavld_pic()->pic_size_in_mbs, k.mbs);
      EXPECT_EQ(cavld_pic()->slice_type, type == 5 ? 2u : 0u);
      EXPECT_LE(cavld_pic()->num_ref_active, 2u);
      EXPECT_EQ(cavld_cfg.cur, cavld_cfg.win_end + 1);
      au.clear();
      want.clear();
      ++slice;
    }
    EXPECT_EQ(slice, 4u);
  }
}

// Streams and windows the module refuses, each with the flag it sets and
// whether the slice still starts; a refused call leaves its output unused.
TEST(CavldStream, RefusedStreamsAndWindowsSetTheirFlags) {
  const X264 base = x264("cavld_base", "320x240", "ref=2:partitions=i4x4", "baseline");
  const X264 main77 = x264("cavld_main", "320x240", "cabac=0:ref=2", "main");
  const X264 ref3 = x264("cavld_ref3", "320x240", "ref=3:partitions=i4x4", "baseline");
  ASSERT_GE(base.units.size(), 5u);
  const Bytes& sps = base.units[0];
  const Bytes& pps = base.units[1];
  auto idr_of = [](const X264& x) {
    std::vector<Bytes> au;
    for (const Bytes& u : x.units) {
      au.push_back(u);
      if ((u[0] & 0x1F) == 5) break;
    }
    return au;
  };
  std::vector<Bytes> ref3_p = idr_of(ref3);
  ref3_p.push_back(ref3.units.back());  // the fourth picture: three references
  Bytes cut_slice = slice_unit(0, 7, true);
  cut_slice.resize(3);
  Bytes three_byte = window({sps, pps});
  three_byte.erase(three_byte.begin());
  struct Case {
    const char* what;
    std::vector<Bytes> units;
    Bytes raw;  // used when units is empty
    int rc;
    std::uint32_t errors;
  } cases[] = {
      {"main profile", idr_of(main77), {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"CABAC", {sps, pps_unit({.entropy = 1}), slice_unit(0, 7, true)}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"nine slice groups", {sps, pps_unit({.slice_groups_minus1 = 8})}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"two slice groups", {sps, pps_unit({.slice_groups_minus1 = 1}), slice_unit(0, 7, true)}, {}, -1,
       CAVLD_ERR_UNSUPPORTED},
      {"weighted prediction", {sps, pps_unit({.weighted = 1})}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"weighted bipred", {sps, pps_unit({.bipred = 2})}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"B slice", {sps, pps, slice_unit(0, 6, false)}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"SP slice", {sps, pps, slice_unit(0, 8, false)}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"SI slice", {sps, pps, slice_unit(0, 9, true)}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"first_mb_in_slice 1", {sps, pps, slice_unit(1, 7, true)}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"first_mb_in_slice 299", {sps, pps, slice_unit(299, 7, true)}, {}, -1, CAVLD_ERR_UNSUPPORTED},
      {"three references", ref3_p, {}, 0, CAVLD_ERR_REFS},
      {"slice header cut", {sps, pps, cut_slice}, {}, -1, CAVLD_ERR_BOUNDS},
      {"sets without a slice", {sps, pps}, {}, -1, CAVLD_ERR_START_CODE},
      {"three-byte start code", {}, three_byte, -1, CAVLD_ERR_START_CODE},
      {"start code cut at the window end", {}, {0, 0, 0, 1}, -1, CAVLD_ERR_START_CODE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    Bytes au = k.units.empty() ? k.raw : window(k.units), got;
    if (std::string(k.what) == "three references") {
      // The IDR access unit first, as the player would hand it.
      Bytes first = window({k.units.begin(), k.units.end() - 1});
      ASSERT_EQ(b.walk(first, &got), 0);
      au = window({k.units.back()});
    }
    EXPECT_EQ(b.walk(au, &got), k.rc);
    EXPECT_EQ(cavld_cfg.errors, k.errors);
  }
}

// Output that would pass the end of out_buf is not written: the call flags
// 4 and the bytes after the buffer keep their value.
TEST(CavldStream, OutputStopsAtTheEndOfOutBuf) {
  const X264 x = x264("cavld_edge", "320x240", "ref=2:partitions=i4x4", "baseline");
  Bench b;
  auto* guard = static_cast<std::uint8_t*>(dram_span(b.out + kCavldOutBufBytes, 64));
  std::memset(guard, 0x5A, 64);
  Bytes au, got;
  for (const Bytes& u : x.units) {
    append_unit(&au, u);
    if ((u[0] & 0x1F) == 5) break;
  }
  b.walk(au, &got, kCavldOutBufBytes - 24);
  EXPECT_NE(cavld_cfg.errors & CAVLD_ERR_BOUNDS, 0u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(guard[i], 0x5A) << i;
  EXPECT_EQ(got.size(), 24u);
}

// Init names the module and points the copy at the ring; sets met while one
// is active pass unparsed, and after cavld_reset the next ones are parsed and
// the geometry derived again.
TEST(CavldStream, ActiveSetsHoldUntilResetThenTheNextSetsTakeOver) {
  Bench b;
  EXPECT_STREQ(cavld_cfg.version.revision, "1400");
  const std::string path(cavld_cfg.version.repository_path);
  EXPECT_EQ(path.substr(path.size() - std::string("/svn/audio/trunk/CAVLD/ARM_9").size()),
            "/svn/audio/trunk/CAVLD/ARM_9");
  EXPECT_EQ(cavld_cfg.copy_dst, cavld_cfg.out_ring_base);
  auto first_au = [](const X264& x) {
    Bytes au;
    for (const Bytes& u : x.units) {
      append_unit(&au, u);
      if ((u[0] & 0x1F) == 5) break;
    }
    return au;
  };
  const Bytes small = first_au(x264("cavld_small", "320x240", "ref=2:partitions=i4x4", "baseline"));
  const Bytes large = first_au(x264("cavld_large", "720x480", "ref=2:partitions=i4x4", "baseline"));
  Bytes got, passed;
  ASSERT_EQ(b.walk(small, &got), 0);
  EXPECT_EQ(cavld_pic()->pic_size_in_mbs, 300u);
  ASSERT_EQ(b.walk(large, &passed), 0);
  EXPECT_EQ(cavld_pic()->pic_size_in_mbs, 300u) << "an active SPS stays in force";
  EXPECT_EQ(cavld_sps()->pic_width_in_mbs_minus1, 19u);
  cavld_reset();
  ASSERT_EQ(b.walk(large, &got), 0);
  EXPECT_EQ(cavld_pic()->pic_size_in_mbs, 1350u);
  EXPECT_EQ(cavld_pic()->luma_width, 720u);
  EXPECT_EQ(cavld_pic()->luma_height, 480u);
  EXPECT_EQ(cavld_pic()->max_frame_num, 1u << (cavld_sps()->log2_max_frame_num_minus4 + 4));
  EXPECT_EQ(cavld_pic()->chroma_blocks, 2u);
  EXPECT_EQ(cavld_pic()->chroma_dc_positions, 4u);
  const auto* rows = static_cast<const std::uint8_t*>(dram_span(cavld_pic()->row_table, kCavldMaxMbs));
  EXPECT_EQ(rows[44], 0);
  EXPECT_EQ(rows[45], 1);
  EXPECT_EQ(rows[1349], 29);
  // The sets pass through the same either way.
  EXPECT_EQ(Bytes(passed.begin(), passed.begin() + 40), Bytes(got.begin(), got.begin() + 40));
}

}  // namespace
