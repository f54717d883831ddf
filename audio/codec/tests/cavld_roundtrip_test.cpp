// x264 CAVLC pictures through the CAVLD transcoder and back: `codec_tool
// cavld` drives the transcoder as the player does; the python3 reader
// (tools/cavld_reader.py, written from the stream's description) checks the
// framing and every macroblock record; the converter (tools/cavld_to_cavlc.py)
// turns the records into the CAVLC encoder's records, `codec_tool cavlc`
// codes them, and each picture's slice data must be x264's, byte for byte
// after the slice header bits. Refused pictures (16x8 and 8x16 partitions,
// main profile) set their flags and write nothing; more than two references
// set 8 and still come back. A python model of the transcoder
// (cavld_model.py, from the same description and H.264's CAVLC syntax)
// writes the same stream byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "annexb_split.h"
#include "cavld_fixture.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cavldtest::unescape;

const std::string kTools = std::string(CODEC_TEST_DIR) + "/../../../tools";

// The slice units of an Annex B stream.
std::vector<Bytes> slice_units(const Bytes& d) {
  std::vector<Bytes> slices;
  for (Bytes& u : annexb::units(d))
    if (annexb::is_slice(u)) slices.push_back(std::move(u));
  return slices;
}

// Bits of an RBSP from bit `from` on, as a string of 0 and 1.
std::string bits_from(const Bytes& rbsp, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < rbsp.size() * 8; ++i) s += static_cast<char>('0' + ((rbsp[i / 8] >> (7 - i % 8)) & 1));
  return s;
}

std::string sh(const std::string& cmd, int* status) { return tsup::run(cmd + " 2>&1", status); }

// "key value" pairs of one line after its "picture N" or "picture N:".
std::map<std::string, long> fields(const std::string& line) {
  std::map<std::string, long> f;
  std::istringstream in(line);
  std::string k;
  while (in >> k) {
    if (!k.empty() && k.back() == ':') k.pop_back();
    long v;
    if (in >> v) f[k] = v;
    else in.clear();
  }
  return f;
}

std::vector<std::map<std::string, long>> picture_lines(const std::string& out) {
  std::vector<std::map<std::string, long>> pics;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("picture ", 0) == 0) pics.push_back(fields(line));
  return pics;
}

// ffmpeg's per-macroblock census (-debug mb_type): per picture, whether it
// holds a 16x8 or 8x16 partition, and whether an 8x8 one.
struct Census {
  bool halves = false, quarters = false;
};

std::vector<Census> partitions(const std::string& path, std::size_t pictures) {
  const std::string out = tsup::run("ffmpeg -threads 1 -debug mb_type -i " + path + " -f null - 2>&1");
  std::vector<Census> pics;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("New frame, type:") != std::string::npos) {
      pics.emplace_back();
      continue;
    }
    const auto at = line.find("] ");
    if (pics.empty() || line.rfind("[h264", 0) != 0 || at == std::string::npos) continue;
    const std::string row = line.substr(at + 2);
    if (row.find(':') != std::string::npos || row.size() < 3 || row[2] != ' ') continue;
    for (std::size_t i = 0; i + 1 < row.size(); i += 3) {
      if (row[i + 1] == '-' || row[i + 1] == '|') pics.back().halves = true;
      if (row[i + 1] == '+') pics.back().quarters = true;
    }
  }
  // ffmpeg's probe decodes the first pictures once more: the last ones count.
  if (pics.size() > pictures) pics.erase(pics.begin(), pics.end() - static_cast<long>(pictures));
  return pics;
}

struct Trip {
  std::vector<std::map<std::string, long>> cavld;  // codec_tool cavld, per picture
  std::vector<std::map<std::string, long>> read;   // the reader, per picture written
  std::map<std::string, long> kinds;               // records of every kind, escapes
  int cavld_status = 0;
  std::size_t pictures = 0, compared = 0;
};

enum class Transcoder { kFirmware, kModel };

// x264 -> CAVLD (codec_tool cavld, compared with the model; or the model
// alone) -> reader -> converter -> CAVLC; each written picture's slice data
// compared with x264's.
Trip round_trip(const std::string& name, const std::string& source, const std::string& size, int frames,
                const std::string& profile, const std::string& params, Transcoder by = Transcoder::kFirmware,
                const Bytes* premade = nullptr) {
  tsup::require_tool("ffmpeg");
  tsup::require_tool(tsup::python3());
  Trip t;
  const std::string x = tsup::temp_path(name + ".264"), dsp = tsup::temp_path(name + ".cavld"),
                    hdr = tsup::temp_path(name + ".hdr"), mb = tsup::temp_path(name + ".mb"),
                    back = tsup::temp_path(name + "_back.264"), model = tsup::temp_path(name + ".model");
  int st = 0;
  if (premade != nullptr) {
    EXPECT_TRUE(tsup::write_file(x, *premade));
  } else {
    const std::string enc = sh("ffmpeg -v error -y -f lavfi -i " + source + "=size=" + size + ":rate=10 -frames:v " +
                                   std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -profile:v " + profile +
                                   " -x264-params " + params + " " + x,
                               &st);
    EXPECT_EQ(st, 0) << enc;
  }
  const std::string modelled =
      sh(tsup::python3() + " " + std::string(CODEC_TEST_DIR) + "/cavld_model.py " + x + " " + (by == Transcoder::kModel ? dsp : model), &st);
  EXPECT_EQ(st, 0) << modelled;
  std::string said = modelled;
  if (by == Transcoder::kFirmware) {
    said = sh(std::string(CODEC_TOOL_BIN) + " cavld " + x + " " + dsp, &t.cavld_status);
    // The model writes the same bytes and sets the same flags.
    std::vector<long> want, got;
    for (const auto& p : picture_lines(modelled)) want.push_back(p.at("errors"));
    for (const auto& p : picture_lines(said)) got.push_back(p.at("errors"));
    EXPECT_EQ(got, want) << said;
    const Bytes a = tsup::read_file(dsp), b = tsup::read_file(model);
    std::size_t d = 0;
    while (d < a.size() && d < b.size() && a[d] == b[d]) ++d;
    EXPECT_TRUE(a == b) << "codec_tool cavld and the model differ from byte " << d << " (" << a.size() << " / "
                        << b.size() << " bytes)";
  }
  t.cavld = picture_lines(said);
  const Bytes x264 = tsup::read_file(x);
  const std::vector<Bytes> theirs = slice_units(x264);
  t.pictures = theirs.size();
  EXPECT_EQ(t.cavld.size(), theirs.size()) << said;
  const std::string read = sh(tsup::python3() + " " + kTools + "/cavld_reader.py " + dsp + " --source " + x, &st);
  EXPECT_EQ(st, 0) << read;
  t.read = picture_lines(read);
  {
    std::istringstream in(read);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("kinds ", 0) == 0) t.kinds = fields(line);
  }
  if (tsup::read_file(dsp).empty()) return t;
  const std::string conv = sh(tsup::python3() + " " + kTools + "/cavld_to_cavlc.py " + dsp + " " + hdr + " " + mb, &st);
  EXPECT_EQ(st, 0) << conv;
  const std::string coded = sh(std::string(CODEC_TOOL_BIN) + " cavlc " + hdr + " " + mb + " " + back, &st);
  EXPECT_EQ(st, 0) << coded;
  const std::vector<Bytes> ours = slice_units(tsup::read_file(back));
  // The pictures written are those without flags 1, 2, 4, in order.
  std::size_t k = 0;
  for (std::size_t i = 0; i < t.cavld.size() && i < theirs.size(); ++i) {
    if ((t.cavld[i]["errors"] & 7) != 0) continue;
    SCOPED_TRACE("picture " + std::to_string(i));
    if (k >= ours.size() || k >= t.read.size()) {
      ADD_FAILURE() << "picture " << i << " did not come back";
      break;
    }
    const Bytes want = unescape(theirs[i]), got = unescape(ours[k]);
    const std::size_t header = static_cast<std::size_t>(t.read[k]["header_bits"]);
    EXPECT_GT(header, 8u);
    const std::string a = bits_from(want, header), b = bits_from(got, header);
    if (a != b) {
      std::size_t d = 0;
      while (d < a.size() && d < b.size() && a[d] == b[d]) ++d;
      ADD_FAILURE() << "slice data differs " << d << " bits after the header (" << a.size() << " / " << b.size()
                    << " bits)";
    } else {
      ++t.compared;
    }
    EXPECT_TRUE(want == got) << "whole slice unit";
    ++k;
  }
  EXPECT_EQ(k, ours.size());
  return t;
}

// Baseline, two references, intra 4x4 partitions: every picture comes
// back; the framing (sets, header bits, 0x3B unit, L, V, alignment, bits
// 28/15/14, trailer) is the reader's to check.
TEST(CavldRoundTrip, X264BaselinePicturesComeBackByteForByte) {
  struct Case {
    const char* name;
    const char* size;
    const char* source;
    const char* params;
    long mbs;
  } cases[] = {
      {"cavld_rt_320", "320x240", "testsrc", "ref=2:partitions=i4x4:cabac=0", 300},
      {"cavld_rt_720", "720x480", "testsrc2", "ref=2:partitions=i4x4:cabac=0", 1350},
      // Fine quantisers: levels past 1023 go through the escape.
      {"cavld_rt_qp2", "320x240", "testsrc2", "ref=2:partitions=i4x4:cabac=0:qp=2", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.params);
    const Trip t = round_trip(c.name, c.source, c.size, 8, "baseline", c.params);
    for (const auto& p : t.cavld) EXPECT_EQ(p.at("errors"), 0);
    EXPECT_EQ(t.cavld_status, 0);
    ASSERT_EQ(t.read.size(), t.pictures);
    for (const auto& p : t.read) EXPECT_EQ(p.at("mbs"), c.mbs);
    EXPECT_EQ(t.compared, t.pictures);
    // The records cover every kind the layer writes for these streams.
    for (const char* kind : {"skip", "i16", "i4", "p16"}) EXPECT_GT(t.kinds.count(kind) ? t.kinds.at(kind) : 0, 0) << kind;
    if (std::string(c.params).find("qp=2") != std::string::npos) {
      EXPECT_GT(t.kinds.at("escapes"), 0);
    }
  }
}

// 8x8 partitions: pictures that hold a 16x8 or 8x16 partition (ffmpeg's
// census) set 2 and write nothing; the others, 8x8 ones among them, come
// back. Three references: the pictures that use three set 8 and come back.
// Main profile: 2 for every picture.
TEST(CavldRoundTrip, RefusedPicturesSetTheirFlagsTheOthersComeBack) {
  {
    SCOPED_TRACE("p8x8");
    const Trip t = round_trip("cavld_rt_p8x8", "testsrc2", "48x48", 20, "baseline", "ref=2:partitions=p8x8:cabac=0");
    const std::vector<Census> census = partitions(tsup::temp_path("cavld_rt_p8x8.264"), t.pictures);
    ASSERT_EQ(census.size(), t.cavld.size());
    int refused = 0, quarters = 0;
    for (std::size_t i = 0; i < census.size(); ++i) {
      EXPECT_EQ(t.cavld[i].at("errors"), census[i].halves ? 2 : 0) << "picture " << i;
      refused += census[i].halves;
      quarters += !census[i].halves && census[i].quarters;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(quarters, 0);
    EXPECT_EQ(t.compared, t.pictures - static_cast<std::size_t>(refused));
    EXPECT_GT(t.kinds.count("p8") ? t.kinds.at("p8") : 0, 0);
  }
  {
    SCOPED_TRACE("ref=3");
    const Trip t = round_trip("cavld_rt_ref3", "testsrc", "320x240", 8, "baseline", "ref=3:partitions=i4x4:cabac=0");
    ASSERT_EQ(t.read.size(), t.pictures);
    int three = 0;
    for (std::size_t i = 0; i < t.read.size(); ++i) {
      EXPECT_EQ(t.cavld[i].at("errors"), t.read[i].at("refs") > 2 ? 8 : 0) << "picture " << i;
      three += t.read[i].at("refs") > 2;
    }
    EXPECT_GT(three, 0);
    EXPECT_EQ(t.compared, t.pictures);
  }
  {
    SCOPED_TRACE("main");
    const Trip t = round_trip("cavld_rt_main", "testsrc", "320x240", 4, "main", "ref=2:partitions=i4x4:cabac=0");
    EXPECT_EQ(t.cavld.size(), 4u);
    for (const auto& p : t.cavld) EXPECT_EQ(p.at("errors"), 2);
    EXPECT_TRUE(tsup::read_file(tsup::temp_path("cavld_rt_main.cavld")).empty());
    EXPECT_NE(t.cavld_status, 0);
  }
}

// Three sequences in one stream, 320x240, 720x480, 320x240: the access
// unit that brings an SPS starts a new sequence (cavld_reset; cavlc_init on
// the way back), its sets are parsed and every picture comes back.
TEST(CavldRoundTrip, EachNewSequenceIsParsedAfterItsReset) {
  tsup::require_tool("ffmpeg");
  Bytes stream;
  for (const char* size : {"320x240", "720x480", "320x240"}) {
    const std::string part = tsup::temp_path(std::string("cavld_seq_") + size + ".264");
    int st = 0;
    tsup::run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") + size +
                  ":rate=10 -frames:v 3 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params "
                  "ref=2:partitions=i4x4:cabac=0 " + part,
              &st);
    ASSERT_EQ(st, 0);
    const Bytes b = tsup::read_file(part);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  const Trip t = round_trip("cavld_seq", "", "", 0, "", "", Transcoder::kFirmware, &stream);
  ASSERT_EQ(t.read.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(t.cavld[i].at("errors"), 0) << i;
    EXPECT_EQ(t.read[i].at("mbs"), i / 3 == 1 ? 1350 : 300) << i;
  }
  EXPECT_EQ(t.compared, 9u);
}

// The chain without the firmware's transcoder: the model's streams pass
// the reader, and the converter and the CAVLC encoder give x264's slice
// data back, 8x8 partitions and escaped levels among them.
TEST(CavldRoundTrip, ModelStreamsCodeBackThroughTheConverterAndTheEncoder) {
  struct Case {
    const char* name;
    const char* source;
    const char* size;
    int frames;
    const char* params;
  } cases[] = {
      {"cavld_model_320", "testsrc", "320x240", 8, "ref=2:partitions=i4x4:cabac=0"},
      {"cavld_model_720", "testsrc2", "720x480", 4, "ref=2:partitions=i4x4:cabac=0"},
      {"cavld_model_qp2", "testsrc2", "320x240", 8, "ref=2:partitions=i4x4:cabac=0:qp=2"},
      {"cavld_model_p8x8", "testsrc2", "48x48", 20, "ref=2:partitions=p8x8:cabac=0"},
  };
  long p8 = 0, escapes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trip t = round_trip(c.name, c.source, c.size, c.frames, "baseline", c.params, Transcoder::kModel);
    std::size_t written = 0;
    for (const auto& p : t.cavld) written += (p.at("errors") & 7) == 0;
    EXPECT_GT(written, 0u);
    EXPECT_EQ(t.compared, written);
    EXPECT_EQ(t.read.size(), written);
    p8 += t.kinds.count("p8") ? t.kinds.at("p8") : 0;
    escapes += t.kinds.count("escapes") ? t.kinds.at("escapes") : 0;
  }
  EXPECT_GT(p8, 0);
  EXPECT_GT(escapes, 0);
}

// The reader is the framing's check: each fault put into a sound stream
// (bits 28, 15, 14, a flags word, fill bits, V, L, the trailer, the payload
// padding, a passed set, the data unit, the slice header's zero fill) is
// reported.
TEST(CavldStreamReader, ReportsEachFramingAndRecordFault) {
  const Trip t = round_trip("cavld_reader_faults", "testsrc", "320x240", 3, "baseline", "ref=2:partitions=i4x4:cabac=0",
                            Transcoder::kModel);
  ASSERT_EQ(t.read.size(), 3u);
  int st = 0;
  const std::string said = sh(tsup::python3() + " " + std::string(CODEC_TEST_DIR) + "/cavld_reader_faults.py " +
                                  tsup::temp_path("cavld_reader_faults.cavld") + " " +
                                  tsup::temp_path("cavld_reader_faults.264"),
                              &st);
  EXPECT_EQ(st, 0) << said;
  EXPECT_EQ(said.find("MISSED"), std::string::npos) << said;
  EXPECT_NE(said.find("caught a 1 after the slice header's last bit"), std::string::npos) << said;
}

}  // namespace
