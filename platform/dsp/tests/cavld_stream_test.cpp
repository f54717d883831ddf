// The model's reading of the CAVLD stream: x264 Baseline clips through the
// firmware's transcoder (codec_tool cavld), then each picture rebuilt by the
// model must be x264's slice NAL unit byte for byte; a damaged data unit is
// refused and the next picture still rebuilds; mangled streams never make
// the reader leave its bytes.
#include "dspm/cavld_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/annexb.h"
#include "test_support/card_image.h"
#include "test_support/python.h"
#include "test_support/tool_cache.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dspm::CavldReader;

const std::string kParams = "cabac=0:bframes=0:weightp=0:8x8dct=0:ref=2:partitions=i4x4";

struct Clip {
  const char* name;
  const char* size;
  int frames;
  const char* extra;  // more x264 options
};

// The source (x264, Annex B) and the transcoder's stream of a clip.
struct Made {
  Bytes source, stream;
};

Made make(const Clip& c) {
  tsup::require_tool("ffmpeg");
  const std::vector<std::string> cmds = {
      std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") + c.size + ":rate=30 -frames:v " +
          std::to_string(c.frames) + " -pix_fmt yuv420p -c:v libx264 -profile:v baseline " + c.extra +
          " -x264-params " + kParams + " src.264",
      std::string(CODEC_TOOL_BIN) + " cavld src.264 out.cavld > cavld.txt"};
  std::string err;
  const std::string dir = tsup::cached_commands(std::string("cavld_model_") + c.name, cmds,
                                                {"ffmpeg", std::string(CODEC_TOOL_BIN)}, "", &err);
  EXPECT_FALSE(dir.empty()) << err;
  return {tsup::read_file(dir + "/src.264"), tsup::read_file(dir + "/out.cavld")};
}

std::vector<Bytes> slices(const Bytes& s) { return tsup::annexb_slices(s); }

// Every picture of a stream read in turn: the results.
std::vector<CavldReader::Result> read_all(const Bytes& st) {
  CavldReader r;
  std::vector<CavldReader::Result> out;
  std::size_t at = 0;
  while (at < st.size()) {
    CavldReader::Result x = r.read(st.data() + at, st.size() - at, st.size() - at);
    if (x.kind == CavldReader::Kind::Plain || x.used == 0) break;
    at += x.used;
    out.push_back(std::move(x));
  }
  return out;
}

class CavldModel : public ::testing::TestWithParam<Clip> {};

TEST_P(CavldModel, EachRebuiltSliceIsTheSourcesByteForByte) {
  const Made m = make(GetParam());
  const std::vector<Bytes> want = slices(m.source);
  ASSERT_EQ(static_cast<int>(want.size()), GetParam().frames);
  const std::vector<CavldReader::Result> got = read_all(m.stream);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_EQ(got[i].kind, CavldReader::Kind::Picture) << got[i].why;
    EXPECT_TRUE(got[i].slice == want[i]) << got[i].slice.size() << " bytes, x264's " << want[i].size();
  }
  EXPECT_TRUE(got.back().end_of_sequence == false);
}

INSTANTIATE_TEST_SUITE_P(
    X264, CavldModel,
    ::testing::Values(Clip{"fine_qp_320x240", "320x240", 12, "-qp 3"},   // escapes, big levels
                      Clip{"crf_720x480", "720x480", 30, "-crf 30"},     // skip runs, two references
                      Clip{"moving_320x240", "320x240", 40, "-crf 18 -g 15"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where picture 0's parts lie, by the project's reader of the stream
// (tools/cavld_reader.py): its data unit, payload, trailer and end, the
// last record's header word and the first intra 4x4 record.
struct Layout {
  std::size_t du = 0, payload = 0, trailer = 0, end = 0, first_record = 0, last_header = 0, i4 = 0;
  // The end of the first record with fill bits (0: none), and the end of
  // the slice header's last word when that word has zero fill (0: none).
  std::size_t filled_end = 0, header_fill_end = 0;
};
Layout layout(const std::string& stream) {
  const std::string py =
      "import sys; sys.path.insert(0, '" + std::string(CAVLD_TOOLS_DIR) + "'); import cavld_reader as cr\n"
      "pics, faults = cr.read_stream(open('" + stream + "', 'rb').read())\n"
      "p = pics[0]; r = p['records']; last = r[-1]\n"
      "i4 = next(x for x in r if x['kind'] == 'i4')\n"
      "f = next((x['end'] for x in r if x['fill'] > 0), 0)\n"
      "h = p['slice_at'] + (p['header_bits'] + 31) // 32 * 4 if p['header_bits'] % 32 else 0\n"
      "print(p['du_at'], p['payload_at'], p['trailer_at'], p['trailer_at'] + 64, r[0]['at'],"
      " last['at'] + 4 * (len(last['words']) - 1), i4['at'], len(faults), f, h)\n";
  const std::string file = tsup::temp_path("cavld_layout.py");
  tsup::write_file(file, Bytes(py.begin(), py.end()));
  int st = 0;
  const std::string out = tsup::run(tsup::python3() + " " + file, &st);
  EXPECT_EQ(st, 0) << out;
  Layout l;
  std::size_t faults = 1;
  std::istringstream in(out);
  in >> l.du >> l.payload >> l.trailer >> l.end >> l.first_record >> l.last_header >> l.i4 >> faults >> l.filled_end >>
      l.header_fill_end;
  EXPECT_EQ(faults, 0u) << out;
  return l;
}

TEST(CavldModelFaults, ADamagedDataUnitIsRefusedAndTheNextPictureRebuilds) {
  const Made m = make({"fine_qp_320x240", "320x240", 12, "-qp 3"});
  const std::vector<Bytes> want = slices(m.source);
  ASSERT_GE(want.size(), 2u);
  const std::string file = tsup::temp_path("cavld_fault_src.cavld");
  ASSERT_TRUE(tsup::write_file(file, m.stream));
  const Layout l = layout(file);
  ASSERT_GT(l.du, 0u);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
  };
  std::vector<Case> cases = {
      {"last macroblock without bit 28", [&](Bytes& d) { d[l.last_header] ^= 0x10; }},
      {"bit 28 on the first macroblock", [&](Bytes& d) { d[l.first_record] ^= 0x10; }},
      {"bit 15 cleared in column 0", [&](Bytes& d) { d[l.first_record + 2] ^= 0x80; }},
      {"bit 14 cleared in row 0", [&](Bytes& d) { d[l.first_record + 2] ^= 0x40; }},
      {"intra 4x4 flags word with the cbp", [&](Bytes& d) { d[l.i4 + 1] ^= 0x40; }},
      {"intra 4x4 mode code 9", [&](Bytes& d) { d[l.i4 + 4] = static_cast<std::uint8_t>(0x90 | (d[l.i4 + 4] & 0x0f)); }},
      {"a code outside the table (sixteen 1 bits)", [&](Bytes& d) {
         d[l.i4 + 16] = 0xff;
         d[l.i4 + 17] = 0xff;
       }},
      {"V not 3 + 4k", [&](Bytes& d) { d[l.du + 12] ^= 0x01; }},
      {"V moved by a word", [&](Bytes& d) { d[l.du + 12] ^= 0x04; }},
      {"L past the announced bytes", [&](Bytes& d) { d[l.du + 5] = 0x7f; }},
      {"L one block longer", [&](Bytes& d) { d[l.du + 8] ^= 0x20; }},
      {"L one block shorter (records past L)", [&](Bytes& d) {
         std::uint32_t L = std::uint32_t{d[l.du + 7]} << 8 | d[l.du + 8];
         L -= 32;
         d[l.du + 7] = static_cast<std::uint8_t>(L >> 8);
         d[l.du + 8] = static_cast<std::uint8_t>(L);
       }},
      {"trailer's last start code", [&](Bytes& d) { d[l.trailer + 59] ^= 0x01; }},
      {"trailer word not zero", [&](Bytes& d) { d[l.trailer + 20] ^= 0x01; }},
      {"payload padding not zero", [&](Bytes& d) { d[l.trailer - 1] ^= 0x01; }},
  };
  // The transcoder's own fault list has these two too, where the picture
  // has such bits.
  if (l.filled_end > 0) cases.push_back({"record fill bit 0", [&](Bytes& d) { d[l.filled_end - 1] ^= 0x01; }});
  if (l.header_fill_end > 0)
    cases.push_back({"a 1 after the slice header's last bit", [&](Bytes& d) { d[l.header_fill_end - 1] ^= 0x01; }});
  EXPECT_GT(l.filled_end, 0u) << "picture 0 has a record with fill bits";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = m.stream;
    c.mutate(d);
    // Each picture is announced alone: the first range ends at picture 0's end.
    CavldReader r;
    CavldReader::Result a = r.read(d.data(), d.size(), l.end);
    EXPECT_EQ(a.kind, CavldReader::Kind::Damaged);
    ASSERT_GT(a.used, 0u);
    EXPECT_EQ(a.used, l.end) << "the damaged picture's range goes";
    CavldReader::Result b = r.read(d.data() + l.end, d.size() - l.end, d.size() - l.end);
    ASSERT_EQ(b.kind, CavldReader::Kind::Picture) << b.why;
    EXPECT_TRUE(b.slice == want[1]);
  }
}

TEST(CavldModelFaults, FlipsCutsAndNoiseNeverLeaveTheBytes) {
  const Made m = make({"crf_720x480", "720x480", 30, "-crf 30"});
  ASSERT_FALSE(m.stream.empty());
  std::mt19937 rng(20261216);
  int refused = 0, rebuilt = 0;
  for (int round = 0; round < 120; ++round) {
    Bytes d = m.stream;
    const int kind = round % 3;
    if (kind == 0) {
      for (int k = 0; k < 1 + round % 7; ++k) d[rng() % d.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    } else if (kind == 1) {
      d.resize(rng() % d.size());
    } else {
      const std::size_t at = rng() % d.size(), n = std::min<std::size_t>(d.size() - at, 1 + rng() % 300);
      for (std::size_t k = 0; k < n; ++k) d[at + k] = static_cast<std::uint8_t>(rng());
    }
    // Exactly the bytes, in a buffer of their own size (ASan sees a read
    // one past the end).
    std::vector<std::uint8_t> exact(d.begin(), d.end());
    CavldReader r;
    std::size_t at = 0;
    while (at < exact.size()) {
      CavldReader::Result x = r.read(exact.data() + at, exact.size() - at, exact.size() - at);
      if (x.kind == CavldReader::Kind::Plain || x.used == 0) break;
      (x.kind == CavldReader::Kind::Picture ? rebuilt : refused) += 1;
      at += x.used;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(rebuilt, 0);
}

TEST(CavldModelEscaping, EscapeAndUnescapeAreInverse) {
  const Bytes rbsp = {0x65, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0x80};
  const Bytes esc = dspm::escape_nal(rbsp);
  const Bytes want = {0x65, 0, 0, 3, 0, 0, 3, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 0, 4, 0x80};
  EXPECT_EQ(esc, want);
  EXPECT_EQ(dspm::unescape_nal(esc.data(), esc.size()), rbsp);
}

}  // namespace
