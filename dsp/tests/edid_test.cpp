// EDID reading and parsing on fixtures made by tools/edid_make.py and
// checked by edid-decode; the timing table of the video codes against
// edid-decode's own; the InfoFrame records and the audio clock tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/edid.h"
#include "dsp_util.h"
#include "test_support/card_image.h"
#include "test_support/python.h"

namespace {

using dsptest::log;
using dsptest::run_plain;

const std::string kTools = std::string(DSP_TEST_DIR) + "/tools";
const std::string kEdidMake = std::string(DSP_TEST_DIR) + "/../../tools/edid_make.py";

// The fixtures, made once per process.
const std::string& fixture_dir() {
  // The script runs on the first call and its result is kept for the process. A failed run is
  // reported once and the directory is still returned, so later blob() calls fail on their own
  // empty reads.
  static const std::string dir = [] {
    std::string d = tsup::temp_path("edid_fixtures");
    int st = -1;
    std::string out = tsup::run(tsup::python3() + " " + kEdidMake + " " + d, &st);
    EXPECT_EQ(st, 0) << out;
    return d;
  }();
  return dir;
}

std::vector<std::uint8_t> blob(const std::string& name) {
  std::ifstream in(fixture_dir() + "/" + name + ".bin", std::ios::binary);
  std::vector<std::uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(v.empty()) << name;
  return v;
}

// The sink's EEPROM as the DDC reads see it: plain reads reach the first
// 256 bytes, reads through the segment pointer segment x 256 + offset.
struct Sink {
  std::vector<std::uint8_t> bytes;
  bool corrupt_plain = false;
  std::vector<std::pair<int, int>> reads;  // {flag, offset}
};
// The read callback takes no context argument, so the sink in use is passed through this pointer.
// It borrows the Parsed of the running parse and is null between parses.
Sink* g_sink = nullptr;

// Plain reads wrap at 256: offset 0x180 with flag 0 starts at byte 128, with flag 1 at 1 * 256 +
// 128 = 384. The order of calls is recorded for the tests, and the answer is the block's checksum,
// 0 when the block is good.
int sink_read(int flag, int offset, std::uint8_t* buf) {
  g_sink->reads.emplace_back(flag, offset);
  const std::size_t at = flag ? static_cast<std::size_t>((offset >> 8) * 256 + (offset & 0xff))
                              : static_cast<std::size_t>(offset & 0xff);
  for (std::size_t i = 0; i < 128; ++i) buf[i] = at + i < g_sink->bytes.size() ? g_sink->bytes[at + i] : 0xff;
  // One flipped bit moves the byte sum by 0x40, never by a multiple of 256, so the checksum is
  // sure to fail. sink.bytes stays intact for later comparison.
  if (!flag && g_sink->corrupt_plain) buf[5] ^= 0x40;
  return edid_block_checksum(buf);
}

struct Parsed {
  edid_info e;
  int check = 0;
  Sink sink;
};

// Resets the record, zeroes its error, fetches the blocks through sink_read and parses them only
// if the check answered 0, so after a failed check the fields hold what the reset and the block
// reads left. g_sink must be set before the first fetch.
Parsed parse(const std::string& name, bool corrupt_plain = false) {
  Parsed p{};
  p.sink.bytes = blob(name);
  p.sink.corrupt_plain = corrupt_plain;
  g_sink = &p.sink;
  edid_reset(&p.e);
  p.e.error = 0;
  p.check = edid_check_segments(&p.e, sink_read);
  if (p.check == 0) edid_parse_base(&p.e);
  g_sink = nullptr;
  return p;
}

// A slot with a zero active size is unused and skipped; the rest keep their order. Timings that
// match no CEA format show up as code 1.
std::vector<int> timing_vics(const edid_info& e) {
  std::vector<int> v;
  for (const edid_dtd& d : e.dtd)
    if (d.h_active && d.v_active) v.push_back(d.vic);
  return v;
}

bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// What edid-decode says of a blob.
struct Decoded {
  bool pass = false;
  std::vector<int> vics;  // short video descriptors, all blocks in order
  bool ycbcr444 = false, ycbcr422 = false, basic_audio = false;
  std::string phys;
};
// Scrapes the tool's text output. The verdict comes from the PASS line, not from the exit status
// in st, so a missing tool reads as not passed and leaves the other fields at their defaults.
Decoded decode(const std::string& name) {
  int st = -1;
  const std::string text = tsup::run("edid-decode --check " + fixture_dir() + "/" + name + ".bin 2>&1", &st);
  Decoded d;
  d.pass = text.find("EDID conformity: PASS") != std::string::npos;
  std::istringstream in(text);
  std::string line;
  const std::string phys = "Source physical address: ";
  while (std::getline(in, line)) {
    int v = 0;
    // rfind with position 0 is a prefix test: the line has to begin with exactly this indentation,
    // which keeps VIC mentions elsewhere in the report out of the list.
    if (line.rfind("    VIC ", 0) == 0 && std::sscanf(line.c_str(), " VIC %d:", &v) == 1) d.vics.push_back(v);
    if (auto at = line.find(phys); at != std::string::npos) d.phys = line.substr(at + phys.size());
    if (line.find("Supports YCbCr 4:4:4") != std::string::npos) d.ycbcr444 = true;
    if (line.find("Supports YCbCr 4:2:2") != std::string::npos) d.ycbcr422 = true;
    if (line.find("Basic audio support") != std::string::npos) d.basic_audio = true;
  }
  return d;
}

std::string phys_text(const edid_info& e) {
  char b[16];
  std::snprintf(b, sizeof b, "%d.%d.%d.%d", e.phys_addr[0] >> 4, e.phys_addr[0] & 15, e.phys_addr[1] >> 4,
                e.phys_addr[1] & 15);
  return b;
}

TEST(Edid, FixturesPassEdidDecodeAndParseToWhatItReads) {
  auto r = run_plain([] {
    for (const char* name : {"tv1080", "dvi", "svd6_17", "svd6_17_4", "blockmap", "four", "novsdb", "addr0", "t33"}) {
      SCOPED_TRACE(name);
      const Decoded d = decode(name);
      EXPECT_TRUE(d.pass) << "edid-decode --check";
      const Parsed p = parse(name);
      // Short video descriptors: the first extension's, up to sixteen.
      if (p.e.ext_in_block1) {
        // Unused descriptors have code 0 and are left out here, and the reference is cut to
        // EDID_SVDS entries, as edid-decode lists the descriptors of all blocks without that
        // limit.
        std::vector<int> ours;
        for (const edid_svd& s : p.e.svd)
          if (s.vic) ours.push_back(s.vic);
        std::vector<int> want(d.vics.begin(), d.vics.begin() + std::min<std::size_t>(d.vics.size(), EDID_SVDS));
        EXPECT_EQ(ours, want);
      }
      EXPECT_EQ((p.e.color_formats & 2) != 0, d.ycbcr444);
      EXPECT_EQ((p.e.color_formats & 4) != 0, d.ycbcr422);
      EXPECT_EQ(p.e.audio_caps == 0x0du, d.basic_audio);
      if (!d.phys.empty()) {
        EXPECT_EQ(phys_text(p.e), d.phys);
      }
    }
    for (const char* name : {"broken_checksum", "broken_hostile", "broken_vsdb31"})
      EXPECT_FALSE(decode(name).pass) << name << " is broken on purpose";
  });
  // A check inside the body means nothing if the body never got to it; this catches a run that
  // ended early, for instance at its time limit.
  EXPECT_TRUE(r.body_finished);
}

struct ParseCase {
  const char* name;
  int error;
  int sink_kind;
  // One bit per mode group, derived from the codes in the timing list: in svd6_17_4 codes 6, 17
  // and 4 set bits 5, 4 and 1, and with bit 2, which codes 2, 3, 14 and 15 set, that makes 0x36.
  std::uint32_t mask;
  int phys;  // -1: not checked
  std::vector<int> in_list, not_in_list;
};

TEST(Edid, OutcomesPerFixture) {
  auto r = run_plain([] {
    const ParseCase cases[] = {
        {"tv1080", 0, 2, 0x1fbf, 0x1000, {16, 4, 5, 6, 17, 34}, {21}},
        // Base block only: its timings (720p, a computer format under code 1).
        {"dvi", EDID_NO_861, 0, 0x2, -1, {4, 1}, {2, 17}},
        // 6 then 17: the last code is a 50 Hz one, so 576i is added.
        {"svd6_17", 0, 2, 0x74, 0x2000, {6, 17, 21}, {}},
        {"svd6_17_4", 0, 2, 0x36, 0x2000, {6, 17, 4}, {21}},
        {"blockmap", 0, 2, 0x1fff, 0x1000, {16, 7, 22, 17}, {}},
        {"four", 0, 2, 0x1fff, 0x1000, {16, 7}, {}},
        {"novsdb", EDID_NO_HDMI, 0, 0x4, -1, {2}, {}},
        {"addr0", 0, 2, 0x1fbf, 0x0000, {16}, {}},
        {"broken_checksum", EDID_CHECKSUM, 0, 0, -1, {}, {16}},
    };
    for (const ParseCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Parsed p = parse(c.name);
      EXPECT_EQ(p.e.error, c.error);
      EXPECT_EQ(p.e.sink_kind, c.sink_kind);
      EXPECT_EQ(hdmi_vo_mode_of(&p.e), c.mask);
      if (c.phys >= 0) {
        EXPECT_EQ(p.e.phys_addr[0] << 8 | p.e.phys_addr[1], c.phys);
      }
      const std::vector<int> v = timing_vics(p.e);
      for (int x : c.in_list) EXPECT_TRUE(has(v, x)) << "VIC " << x;
      for (int x : c.not_in_list) EXPECT_FALSE(has(v, x)) << "VIC " << x;
    }
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(Edid, BlockReadsBySegmentAndTheFourthExtensionIsNotKept) {
  auto r = run_plain([] {
    const Parsed one = parse("tv1080");
    // The exact read list fixes both the order of blocks and the way each is reached: the first
    // 256 bytes by plain reads, from 0x100 on through the segment pointer.
    EXPECT_EQ(one.sink.reads, (std::vector<std::pair<int, int>>{{0, 0}, {0, 0x80}}));
    EXPECT_NE(one.e.cea_ptr, nullptr);
    EXPECT_EQ(one.e.ext_in_block1, 1);

    const Parsed map = parse("blockmap");
    EXPECT_EQ(map.sink.reads, (std::vector<std::pair<int, int>>{{0, 0}, {0, 0x80}, {1, 0x100}, {1, 0x180}}));
    EXPECT_EQ(map.e.ext_in_block1, 0);
    EXPECT_EQ(map.e.block1[0], 0xf0);

    const Parsed four = parse("four");
    EXPECT_EQ(four.sink.reads,
              (std::vector<std::pair<int, int>>{{0, 0}, {0, 0x80}, {1, 0x100}, {1, 0x180}, {1, 0x200}}));
    // The fourth extension is fetched, at 0x200, yet blocks 2 and 3 must still equal bytes 256 to
    // 383 and 384 to 511, which shows it did not overwrite a kept one.
    EXPECT_EQ(std::memcmp(four.e.block2, four.sink.bytes.data() + 256, 128), 0) << "the second extension stays";
    EXPECT_EQ(std::memcmp(four.e.block3, four.sink.bytes.data() + 384, 128), 0);
    // The fourth extension's interlaced timing never reaches the list.
    for (const edid_dtd& d : four.e.dtd) EXPECT_FALSE(d.interlaced && d.h_active == 1920 && d.pixel_clock == 7425);

    // A base block corrupt on plain reads is taken through the segment pointer.
    const Parsed corrupt = parse("tv1080", true);
    EXPECT_EQ(corrupt.e.error, 0);
    // The failed plain read of block 0 is followed by the same block with flag 1, and the
    // extension is then read with flag 1 as well, with no second plain attempt.
    EXPECT_EQ(corrupt.sink.reads, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 0x80}}));
    EXPECT_EQ(std::memcmp(corrupt.e.block0, corrupt.sink.bytes.data(), 128), 0);

    const Parsed bad = parse("broken_checksum");
    EXPECT_EQ(bad.check, -1);
    EXPECT_EQ(bad.e.cable_status, 0x10);
    EXPECT_NE(log().find("E-EDID\t\t\t\tchksum error at segment pointer"), std::string::npos);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(Edid, ThirtyThreeTimingsDropTheLastAndHostileBlocksStayInBounds) {
  auto r = run_plain([] {
    const Parsed t = parse("t33");
    // The fixture offers one timing more than there are slots. All slots filled and the 1280 x
    // 1024 one absent shows that the surplus is dropped, not written over an earlier entry.
    EXPECT_EQ(timing_vics(t.e).size(), static_cast<std::size_t>(EDID_DTDS));
    for (const edid_dtd& d : t.e.dtd) EXPECT_FALSE(d.h_active == 1280 && d.v_active == 1024) << "33rd dropped";
    EXPECT_EQ(t.e.dtd[0].h_active, 1920) << "the base block's timing first";

    // Offsets and lengths past the block: nothing read or written outside
    // (ASan), fields only from bytes within the vendor block.
    const Parsed h = parse("broken_hostile");
    EXPECT_EQ(h.e.error, 0);
    EXPECT_EQ(h.e.phys_addr[0], 0xff);
    for (const edid_svd& s : h.e.svd) EXPECT_LE(s.vic, 31);
    const Parsed v = parse("broken_vsdb31");
    EXPECT_EQ(v.e.error, EDID_NO_HDMI) << "the vendor block past byte 127 is not walked";
    EXPECT_EQ(v.e.ieee_oui[0], 0);
    EXPECT_EQ(v.e.phys_addr[0], 0);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(Edid, VendorBlockFieldsStayWithinItsLength) {
  auto r = run_plain([] {
    // A CEA extension built here: one vendor block of the given payload.
    auto with_vsdb = [](const std::vector<std::uint8_t>& payload) {
      edid_info e{};
      e.ext_in_block1 = 1;
      std::uint8_t* b = e.block1;
      b[0] = 2;
      b[1] = 3;
      // The header byte holds the tag in its top three bits and the length in the lower five: five
      // payload bytes give 0x60 | 5 = 0x65. A payload over 31 bytes would spill into the tag.
      b[4] = static_cast<std::uint8_t>(3 << 5 | payload.size());
      std::memcpy(b + 5, payload.data(), payload.size());
      // Bytes after the block that a walk past its length would take.
      for (std::size_t i = 5 + payload.size(); i < 127; ++i) b[i] = 0xee;
      // Byte 2 is the offset just after the vendor block, 10 for five payload bytes, so the walk
      // has one block to visit. No checksum is filled in, because edid_parse_cea_ext is called
      // directly, without the block reader.
      b[2] = static_cast<std::uint8_t>(5 + payload.size());
      edid_parse_cea_ext(&e, 1);
      return e;
    };
    edid_info e = with_vsdb({0x03, 0x0c, 0x00, 0x12, 0x34});
    EXPECT_EQ(e.phys_addr[0], 0x12);
    EXPECT_EQ(e.vsdb_flags, 0) << "byte 6 is past the block";
    e = with_vsdb({0x03, 0x0c, 0x00, 0x12});
    EXPECT_EQ(e.ieee_oui[0], 0xff) << "shorter than 5";
    EXPECT_EQ(e.phys_addr[0], 0);
    // Latency and HDMI fields claimed but cut short.
    e = with_vsdb({0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x3c, 0xe0, 20});
    // One byte follows the flags byte: it is taken as the video latency, and the fields claimed
    // after it keep their 0 instead of picking up the 0xee filler.
    EXPECT_EQ(e.video_latency, 20);
    EXPECT_EQ(e.audio_latency, 0);
    EXPECT_EQ(e.hdmi_lengths, 0);
    // 3D: multi 1 with side-by-side in the structure-all bits, then one
    // 2D-order entry giving VIC entry 2 top-and-bottom (6).
    e = with_vsdb({0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x3c, 0x20, 0xa0, 0x03, 0x01, 0x00, 0x26});
    EXPECT_EQ(e.struct_all[0], 0x00);
    EXPECT_EQ(e.struct_all[1], 0x01);
    for (int i = 0; i < EDID_SVDS; ++i) EXPECT_EQ(e.svd[i].struct_modes & 0x100, 0x100) << i;
    // The structure for all gives 1 << 8 = 0x100 and the entry's own structure 6 adds 1 << 6 =
    // 0x40; together 0x140. The bits are merged, not replaced.
    EXPECT_EQ(e.svd[2].struct_modes, 0x140);
    // Seven HDMI VICs claimed by a block that holds two.
    e = with_vsdb({0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x3c, 0x20, 0x00, 0xe0, 1, 2});
    EXPECT_EQ(e.hdmi_vic[0], 1);
    EXPECT_EQ(e.hdmi_vic[1], 2);
    EXPECT_EQ(e.hdmi_vic[2], 0);
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(Edid, LookupsAndDescriptorEdges) {
  auto r = run_plain([] {
    edid_info e{};
    EXPECT_EQ(edid_find_dtd(&e, 1280, 720, 110, 0), -1);
    EXPECT_EQ(e.error, EDID_NO_TIMING);
    edid_add_vic_timing(&e, 5);
    EXPECT_EQ(edid_find_dtd(&e, 1920, 1080, 88, 1), 0);
    EXPECT_EQ(e.error, 0) << "cleared first";
    EXPECT_EQ(edid_find_dtd(&e, 1920, 1080, 88, 0), -1) << "interlace must match";
    EXPECT_EQ(edid_add_vic_timing(&e, 0), -1);
    EXPECT_EQ(edid_add_vic_timing(&e, 99), -1);
    // A timing of no CEA format answers code 1.
    edid_dtd odd{};
    odd.h_active = 1366;
    odd.v_active = 768;
    odd.pixel_clock = 8550;
    EXPECT_EQ(edid_vic_of_dtd(&odd), 1);
    // A 74.25 MHz 720p timing matches the 74.176 MHz row.
    edid_dtd p720{};
    p720.h_active = 1280;
    p720.v_active = 720;
    p720.h_sync_offset = 110;
    p720.pixel_clock = 7425;
    EXPECT_EQ(edid_vic_of_dtd(&p720), 4);
    // 3D details by value.
    struct Detail {
      int detail;
      std::uint16_t bits;
    };
    // Detail 0 sets all eight bits, 1 and 6 a group of four; 2, 5, 7 and 10 set one bit each. An
    // unknown value such as 11 leaves detail empty, but the structure bit 1 << 8 is still set.
    for (const Detail& d : {Detail{0, 0xff}, Detail{1, 0x0f}, Detail{2, 0x01}, Detail{5, 0x08}, Detail{6, 0xf0},
                            Detail{7, 0x10}, Detail{10, 0x80}, Detail{11, 0}}) {
      edid_info x{};
      edid_svd_add_struct(&x, 3, 8, d.detail);
      EXPECT_EQ(x.svd[3].detail, d.bits) << d.detail;
      EXPECT_EQ(x.svd[3].struct_modes, 0x100);
    }
    edid_svd_add_struct(&e, 16, 8, 0);
    edid_svd_set_vic(&e, 16, 4);
    EXPECT_EQ(e.svd[15].vic, 0) << "entries 16 and above ignored";
  });
  EXPECT_TRUE(r.body_finished);
}

// ---------------------------------------------------------------- the timing table

struct DecodedVic {
  int h = 0, v = 0;
  bool interlaced = false;
  double hz = 0, mhz = 0;
  int hfp = 0, hs = 0, hbp = 0, vfp = 0, vs = 0, vbp = 0, hborder = 0, vborder = 0;
  bool hpos = false, vpos = false;
};

// `what` is "vic" or "dmt".
DecodedVic decode_timing(const char* what, int code) {
  const std::string t = tsup::run(std::string("edid-decode --") + what + " " + std::to_string(code));
  DecodedVic d;
  std::istringstream in(t);
  std::string line;
  while (std::getline(in, line)) {
    unsigned id = 0;
    char kind[4] = {}, geo[32] = {}, pol = 0;
    // Three conversions are enough to accept the line as the heading; the identifier is read as
    // hex merely to step over it. A trailing i on the geometry, as in 1920x1080i, marks interlace.
    if (std::sscanf(line.c_str(), " %3[A-Z] %x: %31s %lf Hz", kind, &id, geo, &d.hz) >= 3) {
      std::string g = geo;
      d.interlaced = !g.empty() && g.back() == 'i';
      std::sscanf(geo, "%dx%d", &d.h, &d.v);
      const auto mhz = line.rfind(" MHz");
      const auto start = line.rfind(' ', mhz - 1);
      d.mhz = std::stod(line.substr(start + 1, mhz - start - 1));
    } else if (std::sscanf(line.c_str(), " Hfront %d Hsync %d Hback %d Hpol %c", &d.hfp, &d.hs, &d.hbp, &pol) == 4) {
      d.hpos = pol == 'P';
      // The border is an optional tail, so it gets a scan of its own; without it the scan stops
      // early and hborder keeps 0.
      std::sscanf(line.c_str(), " Hfront %*d Hsync %*d Hback %*d Hpol %*c Hborder %d", &d.hborder);
    } else if (d.vs == 0 &&
               std::sscanf(line.c_str(), " Vfront %d Vsync %d Vback %d Vpol %c", &d.vfp, &d.vs, &d.vbp, &pol) == 4) {
      // The vs == 0 guard on this branch lets the first Vfront line win, should the listing of an
      // interlaced format carry another one for its second field.
      d.vpos = pol == 'P';
      std::sscanf(line.c_str(), " Vfront %*d Vsync %*d Vback %*d Vpol %*c Vborder %d", &d.vborder);
    }
  }
  return d;
}

DecodedVic decode_vic(int vic) {
  const DecodedVic d = decode_timing("vic", vic);
  EXPECT_GT(d.h, 0) << "edid-decode knows VIC " << vic;
  return d;
}

TEST(HdmiVicTable, CeaRowsMatchEdidDecode) {
  for (int row = 0; row < 28; ++row) {
    hdmi_vic_row r{};
    ASSERT_EQ(hdmi_get_vic_timing(row, &r), 0);
    if (r.variant > 1) continue;  // edid-decode gives the first line variant
    for (int vic : {int{r.vic}, int{r.vic2}}) {
      if (vic == 0) continue;
      SCOPED_TRACE("row " + std::to_string(row) + " VIC " + std::to_string(vic));
      const DecodedVic d = decode_vic(vic);
      EXPECT_EQ(r.h_active, d.h);
      EXPECT_EQ(r.v_active, d.v);
      EXPECT_EQ((r.flags & 4) != 0, d.interlaced);
      EXPECT_EQ((r.flags & 1) != 0, d.hpos);
      EXPECT_EQ((r.flags & 2) != 0, d.vpos);
      EXPECT_EQ(r.h_front_porch, d.hfp);
      EXPECT_EQ(r.h_sync, d.hs);
      EXPECT_EQ(r.h_back_porch, d.hbp);
      EXPECT_EQ(r.v_front_porch, d.vfp);
      EXPECT_EQ(r.v_sync, d.vs);
      EXPECT_EQ(r.v_back_porch, d.vbp);
      // The small addend keeps a product that lands a rounding error below 7425 from truncating to
      // 7424. The table may hold either the full clock or the one slowed by 1.001: 74.25 MHz gives
      // 7425 or 7417.
      const long exact = static_cast<long>(d.mhz * 100 + 1e-6);  // 10 kHz units, truncated
      const long slow = static_cast<long>(d.mhz * 100 / 1.001);
      EXPECT_TRUE(r.pixel_clock == exact || r.pixel_clock == slow) << r.pixel_clock << " vs " << d.mhz;
    }
  }
  hdmi_vic_row out{};
  EXPECT_EQ(hdmi_get_vic_timing(83, &out), -1);
  EXPECT_EQ(hdmi_get_vic_timing(-1, &out), -1);
  ASSERT_EQ(hdmi_get_vic_timing(82, &out), 0);
  EXPECT_EQ(out.h_active, 0) << "rows 78-82 hold no timing";
  ASSERT_EQ(hdmi_get_vic_timing(27, &out), 0);
  EXPECT_EQ(out.h_blank, 192);
  EXPECT_EQ(out.v_blank, 41);
}

// Rows 28-77: DMT ids 1-50 under codes 35-84, no porch or sync fields.
TEST(HdmiVicTable, ComputerRowsMatchEdidDecodeDmts) {
  for (int row = 28; row < 78; ++row) {
    const int id = row - 27;
    SCOPED_TRACE("row " + std::to_string(row) + " DMT " + std::to_string(id));
    hdmi_vic_row r{};
    ASSERT_EQ(hdmi_get_vic_timing(row, &r), 0);
    const DecodedVic d = decode_timing("dmt", id);
    ASSERT_GT(d.h, 0);
    EXPECT_EQ(r.vic, 35 + (row - 28));
    EXPECT_EQ(r.vic2, 0);
    EXPECT_EQ(r.h_active, d.h);
    EXPECT_EQ(r.v_active, d.v);
    EXPECT_EQ((r.flags & 4) != 0, d.interlaced);
    EXPECT_EQ((r.flags & 1) != 0, d.hpos);
    EXPECT_EQ((r.flags & 2) != 0, d.vpos);
    // Blanking counts both borders here, and for an interlaced mode vfield is per field: 768 lines
    // with 24 blank lines a field give 768 + 48 + 1 = 817 in total.
    const int hblank = d.hfp + d.hs + d.hbp + 2 * d.hborder;
    const int vfield = d.vfp + d.vs + d.vbp + 2 * d.vborder;
    EXPECT_EQ(r.h_total, d.h + hblank);
    EXPECT_EQ(r.v_total, d.interlaced ? d.v + 2 * vfield + 1 : d.v + vfield);
    // h_blank and v_blank run from the start of sync to active video, so the front porch and the
    // border before it count in the totals but not here.
    EXPECT_EQ(r.h_blank, d.hs + d.hbp + d.hborder);
    EXPECT_EQ(r.v_blank, d.vs + d.vbp + d.vborder);
    EXPECT_EQ(r.pixel_clock, static_cast<long>(d.mhz * 100 + 1e-6));
    EXPECT_EQ(r.refresh, std::lround(d.hz * 100));
    EXPECT_EQ(r.field2_offset, d.interlaced ? r.h_total / 2 : 0);
    // The clock, the totals and the refresh agree.
    const double field_hz = r.pixel_clock * 1e4 / (r.h_total * (d.interlaced ? r.v_total / 2.0 : r.v_total));
    EXPECT_NEAR(field_hz, r.refresh / 100.0, 0.05);
    for (std::uint16_t f : {r.h_sync, r.v_sync, r.h_back_porch, r.v_back_porch, r.h_front_porch, r.v_front_porch})
      EXPECT_EQ(f, 0);
    EXPECT_EQ(r.cls, 0);
    EXPECT_EQ(r.repetition, 0);
  }
}

TEST(HdmiVicTable, ModeCodesToVicsAndCapabilityBits) {
  struct Case {
    int mode, aspect, vic;
  };
  // Some modes need the aspect to pick the code: mode 2 gives 2 for aspect 1 and 3 for aspect 2.
  // 0xffff is the answer for a mode without a code.
  const Case cases[] = {{0, 1, 16}, {1, 1, 4},  {2, 1, 2},  {2, 2, 3},  {3, 2, 5},  {4, 1, 17},
                        {4, 2, 18}, {5, 1, 6},  {5, 2, 7},  {6, 1, 21}, {6, 2, 22}, {7, 2, 19},
                        {8, 2, 20}, {9, 2, 31}, {10, 2, 0xffff}, {11, 2, 33}, {12, 2, 34}, {13, 2, 0xffff}};
  for (const Case& c : cases) EXPECT_EQ(hdmi_mode_to_vic(c.mode, c.aspect), c.vic) << c.mode << "/" << c.aspect;
  // Every code 1-42 alone in the list: the capability bit it sets.
  const std::map<int, int> bit = {{16, 0}, {4, 1},  {2, 2},  {3, 2},  {14, 2}, {15, 2}, {5, 3},  {17, 4},
                                  {18, 4}, {29, 4}, {30, 4}, {6, 5},  {13, 5}, {21, 6}, {28, 6}, {19, 7},
                                  {20, 8}, {31, 9}, {32, 10}, {33, 11}, {34, 12}};
  for (int vic = 1; vic <= 42; ++vic) {
    edid_info e{};
    e.dtd[0].h_active = e.dtd[0].v_active = 1;
    e.dtd[0].vic = static_cast<std::uint8_t>(vic);
    std::uint32_t want = 0;
    if (bit.count(vic)) want = 1u << bit.at(vic);
    // These two ranges widen the map: code 8 is not in it but still sets bit 5, 0x20, and 24 sets
    // bit 6, 0x40. Codes found in neither expect an empty mask.
    if (vic >= 6 && vic <= 13) want = 1u << 5;
    if (vic >= 21 && vic <= 28) want = 1u << 6;
    EXPECT_EQ(hdmi_vo_mode_of(&e), want) << "VIC " << vic;
  }
}

// ---------------------------------------------------------------- InfoFrames and audio clock

TEST(HdmiAudioClock, EveryNAndCtsRowRegeneratesTheRate) {
  const double clocks[10] = {25.2e6 / 1.001, 25.2e6, 27e6, 27.027e6, 54e6, 54.054e6,
                             74.25e6 / 1.001, 74.25e6, 148.5e6 / 1.001, 148.5e6};
  const int rates[7] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
  for (int row = 0; row < 10; ++row)
    for (int fs : rates) {
      std::uint32_t n = 0, cts = 0;
      ASSERT_EQ(hdmi_audio_n_cts(row, fs, &n, &cts), 0);
      // The sink rebuilds 128 fs as clock * N / CTS, so CTS should be clock * N / (128 fs): 27
      // MHz, N 6144 and 48 kHz give 27000. One count of slack covers a CTS rounded to an integer.
      const double want = clocks[row] * n / (128.0 * fs);
      EXPECT_LE(std::fabs(want - cts), 1.0) << "row " << row << " fs " << fs << " N " << n;
      // N within the range HDMI recommends: 128 fs / 1500 <= N <= 128 fs / 300.
      EXPECT_GE(n, 128.0 * fs / 1500 - 1) << row << " " << fs;
      EXPECT_LE(n, 128.0 * fs / 300 + 1) << row << " " << fs;
    }
  std::uint32_t n = 0, cts = 0;
  ASSERT_EQ(hdmi_audio_n_cts(2, 22050, &n, &cts), 0);
  EXPECT_EQ(n, 6144u) << "a rate outside the list takes the 48 kHz column";
  EXPECT_EQ(hdmi_audio_n_cts(10, 48000, &n, &cts), -1);
  EXPECT_EQ(hdmi_audio_n_cts(-1, 48000, &n, &cts), -1);
  EXPECT_EQ(hdmi_alloc_channels(0x13), 8);
  EXPECT_EQ(hdmi_alloc_channels(0x1f), 8);
  EXPECT_EQ(hdmi_alloc_channels(0), 2);
  EXPECT_EQ(hdmi_alloc_channels(0x20), 0);
}

// The frames as `hdmi packet TYPE HEX` lines for the reader.
std::string packet_line(const infoframe& f) {
  std::string hex;
  char b[8];
  for (int v : {int{f.type}, int{f.version}, int{f.length}}) {
    std::snprintf(b, sizeof b, "%02x", v);
    hex += b;
  }
  // The length does not count pb[0], the checksum, so length + 1 bytes go out: a length of 5 makes
  // 3 + 6 = 9 bytes, or 18 hex digits after the type.
  for (int i = 0; i <= f.length; ++i) {
    std::snprintf(b, sizeof b, "%02x", f.pb[i]);
    hex += b;
  }
  std::snprintf(b, sizeof b, "%02x", f.type);
  return std::string("hdmi packet ") + b + " " + hex + "\n";
}

TEST(HdmiInfoFrames, FramesReadByCea861Reader) {
  auto r = run_plain([] {
    struct Case {
      infoframe f;
      const char* want;  // the reader's summary
    };
    std::vector<Case> cases;
    auto avi = [](int aspect, int mode, int format) {
      infoframe f{};
      hdmi_build_avi(&f, aspect, mode, format);
      return f;
    };
    auto audio = [](int alloc) {
      infoframe f{};
      hdmi_build_audio(&f, alloc);
      return f;
    };
    auto vsi = [](int format, int vic, int s, int ext) {
      infoframe f{};
      hdmi_build_vsi(&f, format, vic, s, ext);
      return f;
    };
    cases.push_back({avi(2, 2, 0), "avi rgb 16:9 601 vic 3"});
    cases.push_back({avi(1, 2, 0), "avi rgb 4:3 601 vic 2"});
    cases.push_back({avi(2, 1, 1), "avi ycbcr444 16:9 709 vic 4"});
    cases.push_back({avi(2, 12, 2), "avi ycbcr422 16:9 709 vic 34"});
    cases.push_back({avi(1, 5, 0), "avi rgb 4:3 601 vic 6"});
    cases.push_back({audio(0x13), "audio channels 6 alloc 0x13"});
    cases.push_back({audio(0x00), "audio channels 2 alloc 0x00"});
    // Allocation 0x20 lies outside the list, where hdmi_alloc_channels answers 0, and the frame
    // falls back to two channels.
    cases.push_back({audio(0x20), "audio channels 2 alloc 0x00"});
    cases.push_back({vsi(0, 0, 0, 0), "vsi format 0"});
    // The first argument carries the format in its top three bits, so 0x20 reads back as 1 and
    // 0x40 as 2. The ext value is reported for structure 8 but not for structure 6.
    cases.push_back({vsi(0x20, 1, 0, 0), "vsi format 1 hdmi_vic 1"});
    cases.push_back({vsi(0x40, 0, 8, 1), "vsi format 2 3d 8 ext 1"});
    cases.push_back({vsi(0x40, 0, 6, 3), "vsi format 2 3d 6"});
    const std::string file = tsup::temp_path("infoframes.txt");
    {
      // The inner scope closes the file, so its contents are flushed before the reader opens it.
      std::ofstream out(file);
      for (const Case& c : cases) out << packet_line(c.f);
    }
    int st = -1;
    const std::string got = tsup::run(tsup::python3() + " " + kTools + "/hdmi_check.py " + file, &st);
    ASSERT_EQ(st, 0) << got;
    std::istringstream in(got);
    std::string line;
    // Answers are matched by position, one line for one case. The indexes 10 and 8 below also
    // depend on the order, so add new cases at the end.
    for (const Case& c : cases) {
      ASSERT_TRUE(std::getline(in, line));
      EXPECT_EQ(line, c.want);
    }
    EXPECT_EQ(cases[10].f.pb[5], 0x80) << "side by side";
    EXPECT_EQ(cases[8].f.length, 5);
    EXPECT_NE(log().find("Audio channels support 2, 4, or 6 channels only!"), std::string::npos);
    // A frame whose bytes sum to 0 mod 256 before the checksum carries 0, not 0x100.
    infoframe z{};
    z.type = 0x80;
    z.version = 0x80;
    z.length = 0;
    infoframe_checksum(&z);
    EXPECT_EQ(z.checksum, 0);
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace

namespace {

// EDIDs built here, block by block, with valid checksums.
struct EdidBuilder {
  std::vector<std::uint8_t> bytes;
  // One base block plus the extensions, zero-filled: two extensions make 384 bytes. done() has to
  // run last, since the checksums are computed there.
  explicit EdidBuilder(int extensions) : bytes(128 * static_cast<std::size_t>(1 + extensions), 0) {
    const std::uint8_t hdr[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::memcpy(bytes.data(), hdr, 8);
    bytes[18] = 1;
    bytes[19] = 3;
    bytes[54 + 3] = 0x10;  // first descriptor: a dummy, no timings
    bytes[126] = static_cast<std::uint8_t>(extensions);
  }
  std::uint8_t* block(int n) { return bytes.data() + 128 * n; }
  // A 1280x720 progressive detailed timing at `at` of block n.
  void dtd720(int n, int at) {
    const std::uint8_t d[18] = {0x01, 0x1d, 0x00, 0x72, 0x51, 0xd0, 0x1e, 0x20, 0x6e, 0x28,
                                0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e};
    std::memcpy(block(n) + at, d, 18);
  }
  // Byte 127 is cleared first so that an older checksum is not summed in: a sum of 0x30 stores
  // 0xd0, and a sum of 0 gives 0x100, which the cast turns into 0. It returns a copy, so later
  // edits need another call.
  std::vector<std::uint8_t> done() {
    for (std::size_t b = 0; b < bytes.size() / 128; ++b) {
      std::uint8_t* p = bytes.data() + 128 * b;
      p[127] = 0;
      p[127] = static_cast<std::uint8_t>(0x100 - edid_block_checksum(p));
    }
    return bytes;
  }
};

Parsed parse_bytes(const std::vector<std::uint8_t>& bytes) {
  Parsed p{};
  p.sink.bytes = bytes;
  g_sink = &p.sink;
  edid_reset(&p.e);
  p.e.error = 0;
  p.check = edid_check_segments(&p.e, sink_read);
  if (p.check == 0) edid_parse_base(&p.e);
  g_sink = nullptr;
  return p;
}

const std::uint8_t kVsdb[] = {0x65, 0x03, 0x0c, 0x00, 0x20, 0x00};  // HDMI, address 2.0.0.0

TEST(EdidAudit, ExtensionWalkEdges) {
  auto r = run_plain([] {
    // Byte 2 below 4: neither data blocks nor timings, whatever follows.
    for (int off : {0, 1, 3}) {
      EdidBuilder b(1);
      std::uint8_t* x = b.block(1);
      x[0] = 2;
      x[1] = 3;
      x[2] = static_cast<std::uint8_t>(off);
      std::memcpy(x + 4, kVsdb, sizeof kVsdb);
      b.dtd720(1, 10);
      const Parsed p = parse_bytes(b.done());
      EXPECT_EQ(p.e.error, EDID_NO_HDMI) << off;
      EXPECT_EQ(p.e.phys_addr[0], 0) << off;
      for (const edid_dtd& d : p.e.dtd) EXPECT_NE(d.h_active, 1280) << off;
    }
    // A timing that ends on byte 126 is read; the next one would not fit.
    {
      EdidBuilder b(1);
      std::uint8_t* x = b.block(1);
      x[0] = 2;
      x[1] = 3;
      // 109 + 18 = 127, so the timing takes bytes 109 to 126 and the checksum at 127 is left
      // alone.
      x[2] = 109;
      std::memcpy(x + 4, kVsdb, sizeof kVsdb);
      b.dtd720(1, 109);
      const Parsed p = parse_bytes(b.done());
      EXPECT_EQ(p.e.error, 0);
      EXPECT_EQ(p.e.sink_kind, 2);
      EXPECT_EQ(p.e.phys_addr[0], 0x20);
      EXPECT_EQ(p.e.dtd[0].h_active, 1280);
      EXPECT_EQ(p.e.dtd[0].vic, 4);
    }
    // A data block running past the timings' offset ends the walk there;
    // the timings are still read.
    {
      EdidBuilder b(1);
      std::uint8_t* x = b.block(1);
      x[0] = 2;
      x[1] = 3;
      x[2] = 16;
      std::memcpy(x + 4, kVsdb, sizeof kVsdb);
      x[10] = 0x48;  // video block of 8 codes: 11..18 crosses 16
      x[11] = 16;
      b.dtd720(1, 16);
      const Parsed p = parse_bytes(b.done());
      EXPECT_EQ(p.e.error, 0);
      EXPECT_EQ(p.e.svd[0].vic, 0) << "the crossing block is not read";
      EXPECT_EQ(p.e.dtd[0].h_active, 1280);
    }
    // A block map whose first extension is not CEA: the second one is the
    // vendor block's and the sink's.
    {
      EdidBuilder b(3);
      b.block(1)[0] = 0xf0;
      b.block(2)[0] = 0x40;
      std::uint8_t* x = b.block(3);
      x[0] = 2;
      x[1] = 3;
      // The blocks end at 14: six bytes of vendor block from 4 and a header with three codes from
      // 10.
      x[2] = 14;
      std::memcpy(x + 4, kVsdb, sizeof kVsdb);
      x[10] = 0x43;
      x[11] = 4;
      x[12] = 21;
      x[13] = 17;
      const Parsed p = parse_bytes(b.done());
      EXPECT_EQ(p.e.error, 0);
      EXPECT_EQ(p.e.sink_kind, 2);
      EXPECT_EQ(p.e.phys_addr[0], 0x20);
      EXPECT_EQ(p.e.svd[0].vic, 4);
      const std::vector<int> v = timing_vics(p.e);
      EXPECT_TRUE(has(v, 4) && has(v, 21) && has(v, 17));
      EXPECT_TRUE(has(v, 6)) << "480i added";
    }
  });
  EXPECT_TRUE(r.body_finished);
}

TEST(EdidAudit, ThreeDMaskPicksTheDescriptors) {
  auto r = run_plain([] {
    edid_info e{};
    e.ext_in_block1 = 1;
    std::uint8_t* b = e.block1;
    b[0] = 2;
    b[1] = 3;
    // Video block of four codes, then the vendor block: 3D present, multi 2,
    // side-by-side (half) for all, mask on entries 0 and 2, then entry 3
    // top-and-bottom and entry 1 side-by-side with detail 1.
    const std::uint8_t blk[] = {0x44, 16, 4, 19, 31,
                                0x70, 0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0xc0, 0x07,
                                0x01, 0x00, 0x00, 0x05, 0x36, 0x18, 0x10};
    std::memcpy(b + 4, blk, sizeof blk);
    // Patches the vendor header with the real length: 23 bytes in all, less the 5 of the video
    // block and the header itself, leave 17, so 0x71. It stays right if bytes are added at the
    // end.
    b[4 + 5] = static_cast<std::uint8_t>(3 << 5 | (sizeof blk - 6));
    b[2] = static_cast<std::uint8_t>(4 + sizeof blk);
    edid_parse_cea_ext(&e, 1);
    EXPECT_EQ(e.mask[0], 0x05);
    EXPECT_EQ(e.mask[1], 0x00);
    EXPECT_EQ(e.struct_all[1], 0x01);
    // Bit n of the mask stands for entry n, so 0x05 gives the common structure to entries 0 and 2;
    // entries 1 and 3 have theirs from their own 2D order entries.
    EXPECT_EQ(e.svd[0].struct_modes, 0x100);
    EXPECT_EQ(e.svd[1].struct_modes, 0x100) << "side-by-side from its 2D order entry";
    EXPECT_EQ(e.svd[1].detail, 0x0f) << "detail 1";
    EXPECT_EQ(e.svd[2].struct_modes, 0x100);
    EXPECT_EQ(e.svd[3].struct_modes, 0x40);
    EXPECT_EQ(e.svd[4].struct_modes, 0) << "past the mask";
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace

namespace {

// Every place that reports a block checksum failure prints the words with a
// run of four to six tabs in place of one space; the base block's too.
TEST(EdidAudit, ChecksumFailureTextOfTheBaseBlock) {
  auto r = run_plain([] {
    EdidBuilder b(0);
    std::vector<std::uint8_t> bytes = b.done();
    // Flipped after done(), in the sink itself, so plain and segment reads both fail, unlike
    // corrupt_plain, where the segment read still succeeds.
    bytes[127] ^= 1;
    // The log may already hold text, so the search is confined to what this parse adds.
    const std::size_t from = log().size();
    const Parsed p = parse_bytes(bytes);
    EXPECT_EQ(p.check, -1);
    EXPECT_EQ(p.e.error, EDID_CHECKSUM);
    const std::string out = log().substr(from);
    const std::size_t at = out.find("E-EDID");
    ASSERT_NE(at, std::string::npos);
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("\t\t\t\t"), std::string::npos) << line;
    EXPECT_NE(line.find("0x1"), std::string::npos) << "segment flag " << line;
  });
  EXPECT_TRUE(r.body_finished);
}

}  // namespace
