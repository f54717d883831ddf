// H.264 parser: fields against ffmpeg's trace_headers on x264 streams, the
// bit reader's bounds, start-code search, SPS/PPS copy and a bounded fuzz
// run.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mw/fmt_h264.h"
#include "mw_fixture.h"
#include "test_support/card_image.h"
#include "test_support/tool_cache.h"

namespace {

// Checks the H.264 parser from two sides. Small x264 streams, encoded through ffmpeg and cached,
// are compared field by field with ffmpeg's own trace, while hand-made bytes pin down the bit
// reader, the start-code search, the SPS/PPS copy and the array bounds. trace_of() and
// parse_file() supply the two sides that expect_same() joins by field name, and Bits writes
// parameter sets bit by bit. The bit reader and the SPS timing options are set by calls that take
// no handle, so the order of those calls matters.
class FmtH264 : public mwtest::MwTest {};

// name -> value of the first occurrence, per unit kind, from trace_headers.
struct Trace {
  std::map<std::string, long long> sps, pps, slice;
};

// The command that writes trace_headers' lines of p.h264 to trace.txt.
const char* const kTrace = "ffmpeg -hide_banner -i p.h264 -c copy -bsf:v trace_headers -f null - > trace.txt 2>&1";

// A heading line picks the map and the field lines after it fill that map. On a field line the
// second word after the log prefix is the name and the number after the last " = " is the value.
Trace trace_of(const std::string& out) {
  Trace t;
  std::istringstream in(out);
  std::string line;
  // Null means the lines are dropped until the next known heading. A slice heading gets its map
  // only while that map is empty, so the fields of later slices are not mixed into the first
  // one's.
  std::map<std::string, long long>* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.find("trace_headers") == std::string::npos) continue;
    if (line.find("Sequence Parameter Set") != std::string::npos) cur = &t.sps;
    else if (line.find("Picture Parameter Set") != std::string::npos) cur = &t.pps;
    else if (line.find("Slice Header") != std::string::npos) cur = t.slice.empty() ? &t.slice : nullptr;
    else if (line.find("Access Unit Delimiter") != std::string::npos || line.find("Supplemental") != std::string::npos)
      cur = nullptr;
    // A heading has no value, so it ends here after it has set cur.
    auto eq = line.rfind(" = ");
    if (cur == nullptr || eq == std::string::npos) continue;
    // Starts after the "[...]" log prefix. Without a ']' the npos + 1 wraps to 0 and the whole
    // line is read.
    std::istringstream f(line.substr(line.find(']') + 1));
    long long pos;
    std::string name;
    f >> pos >> name;
    // The first value stays: a name that comes again, say in a repeated SPS, does not overwrite
    // it.
    if (!cur->count(name)) (*cur)[name] = std::stoll(line.substr(eq + 3));
  }
  return t;
}

// Every field ffmpeg printed has our value.
void expect_same(const std::map<std::string, long long>& mine, const std::map<std::string, long long>& theirs,
                 const std::string& cfg) {
  // A name missing from the trace is skipped, because the syntax leaves some fields out: a
  // baseline SPS carries no chroma_format_idc. An empty trace would therefore pass, so the caller
  // checks separately that the maps hold something.
  for (const auto& [name, value] : mine) {
    if (theirs.count(name)) {
      EXPECT_EQ(value, theirs.at(name)) << cfg << " " << name;
    }
  }
}

struct Parsed {
  h264_sps_t sps{};
  h264_pps_t pps{};
  h264_slice_t slice{};
};

Parsed parse_file(std::vector<std::uint8_t>& bytes) {
  Parsed p;
  std::uint32_t aud = 0;
  // The return value is dropped. Fields the walk never stores stay zero, so a failed parse shows
  // up through the comparisons that follow.
  fmt_h264_parse_nalus(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &p.sps, &p.pps, &p.slice, &aud);
  return p;
}

TEST_F(FmtH264, FieldsMatchFfmpegTraceHeaders) {
  tsup::require_tool("ffmpeg");
  const std::vector<std::string> configs = {
      "-profile:v baseline -s 352x288",
      "-profile:v main -s 640x360 -bf 2",
      "-profile:v high444 -pix_fmt yuv444p -s 352x288",
      "-profile:v high -x264-params cqm=jvt -s 200x100",  // cropped: 208x112 coded
  };
  for (const std::string& cfg : configs) {
    // The x264 stream and ffmpeg's trace of it, made once per build tree.
    std::string err;
    // The encode has to come first, since kTrace reads the p.h264 it writes.
    const std::string dir = tsup::cached_commands(
        "h264_trace",
        {"ffmpeg -v error -y -f lavfi -i testsrc2=rate=30000/1001 -frames:v 2 -c:v libx264 -preset veryfast " + cfg +
             " -f h264 p.h264",
         kTrace},
        {"ffmpeg"}, "", &err);
    ASSERT_NE(dir, "") << cfg << " " << err;
    Trace t = trace_of(tsup::read_text(dir + "/trace.txt"));
    auto bytes = tsup::read_file(dir + "/p.h264");
    Parsed p = parse_file(bytes);
    ASSERT_FALSE(t.sps.empty()) << cfg;
    // Worked case for the 200x100 stream: 208x112 coded is 13 by 7 macroblocks, so the minus1
    // fields are 12 and 6. Cropping counts in units of two luma samples in 4:2:0, giving right
    // (208 - 200) / 2 = 4 and bottom (112 - 100) / 2 = 6.
    const std::map<std::string, long long> sps = {
        {"profile_idc", p.sps.profile_idc},
        {"level_idc", p.sps.level_idc},
        {"constraint_set1_flag", p.sps.constraint_set1_flag},
        {"seq_parameter_set_id", p.sps.seq_parameter_set_id},
        {"chroma_format_idc", p.sps.chroma_format_idc},
        {"seq_scaling_matrix_present_flag", p.sps.seq_scaling_matrix_present_flag},
        {"log2_max_frame_num_minus4", p.sps.log2_max_frame_num_minus4},
        {"pic_order_cnt_type", p.sps.pic_order_cnt_type},
        {"log2_max_pic_order_cnt_lsb_minus4", p.sps.log2_max_pic_order_cnt_lsb_minus4},
        {"max_num_ref_frames", p.sps.max_num_ref_frames},
        {"pic_width_in_mbs_minus1", p.sps.pic_width_in_mbs_minus1},
        {"pic_height_in_map_units_minus1", p.sps.pic_height_in_map_units_minus1},
        {"frame_mbs_only_flag", p.sps.frame_mbs_only_flag},
        {"direct_8x8_inference_flag", p.sps.direct_8x8_inference_flag},
        {"frame_cropping_flag", p.sps.frame_cropping_flag},
        {"frame_crop_right_offset", p.sps.frame_crop_right_offset},
        {"frame_crop_bottom_offset", p.sps.frame_crop_bottom_offset},
        {"num_units_in_tick", p.sps.num_units_in_tick},
        {"time_scale", p.sps.time_scale},
        {"fixed_frame_rate_flag", p.sps.fixed_frame_rate_flag},
        {"max_dec_frame_buffering", p.sps.max_dec_frame_buffering},
        {"max_num_reorder_frames", p.sps.max_num_reorder_frames},
    };
    expect_same(sps, t.sps, cfg);
    const std::map<std::string, long long> pps = {
        {"entropy_coding_mode_flag", p.pps.entropy_coding_mode_flag},
        {"num_ref_idx_l0_default_active_minus1", p.pps.num_ref_idx_l0_default_active_minus1},
        {"weighted_pred_flag", p.pps.weighted_pred_flag},
        {"weighted_bipred_idc", p.pps.weighted_bipred_idc},
        {"pic_init_qp_minus26", p.pps.pic_init_qp_minus26},
        {"chroma_qp_index_offset", p.pps.chroma_qp_index_offset},
        {"deblocking_filter_control_present_flag", p.pps.deblocking_filter_control_present_flag},
        {"transform_8x8_mode_flag", p.pps.transform_8x8_mode_flag},
        {"pic_scaling_matrix_present_flag", p.pps.pic_scaling_matrix_present_flag},
        {"second_chroma_qp_index_offset", p.pps.second_chroma_qp_index_offset},
    };
    expect_same(pps, t.pps, cfg);
    // The walk keeps the last slice it met; the first IDR slice is checked
    // on its own below.
    EXPECT_TRUE(t.sps.count("time_scale")) << cfg;
    // These presence checks prove that the trace was understood; expect_same() alone would accept
    // maps without the names.
    EXPECT_TRUE(t.pps.count("entropy_coding_mode_flag")) << cfg;
    ASSERT_TRUE(t.slice.count("slice_type")) << cfg;
    // First slice: walk only the first access unit.
    std::vector<std::uint8_t> first(bytes);
    // A separate result, so that the slice parsed below is not confused with the one parse_file()
    // left in p.
    Parsed q;
    std::uint32_t aud = 0;
    h264_nal_t nal{};
    std::uint32_t off = 0;
    bool got = false;
    // Steps from unit to unit: the search returns the distance from off to the next start code,
    // and the loop ends at the first unit of type 5, an IDR slice.
    while (!got && off < first.size()) {
      int next = fmt_h264_find_start_code(first.data() + off, static_cast<std::uint32_t>(first.size() - off), &nal);
      // Stops the test before a -1 could be cast to unsigned and added to off.
      ASSERT_GE(next, 0);
      // Normally this is already the NAL header byte. If extra zeros stand before the start code,
      // it falls inside the start code, and the next steps skip the remaining zeros and the 1.
      std::uint32_t hdr = off + nal.start_code_len;
      while (first[hdr] == 0) ++hdr;
      if (first[hdr] == 1) ++hdr;
      if (nal.nal_unit_type == 5) {
        // nal.len counts the header byte, hence + 1 on the pointer and - 1 on the length. The SPS
        // from the full walk is needed because it sets the width of frame_num.
        EXPECT_EQ(fmt_h264_parse_slice(first.data() + hdr + 1, nal.len - 1, &q.slice, &p.sps, &nal), 0);
        got = true;
      }
      off += static_cast<std::uint32_t>(next);
    }
    (void)aud;
    ASSERT_TRUE(got) << cfg;
    // Slice types 5 to 9 repeat 0 to 4 with the promise that the whole picture has that type. A
    // traced 7 is thus compared as 2.
    EXPECT_EQ(q.slice.slice_type, static_cast<std::uint32_t>(t.slice.at("slice_type") % 5)) << cfg;
    EXPECT_EQ(q.slice.frame_num, static_cast<std::uint32_t>(t.slice.at("frame_num"))) << cfg;
    EXPECT_EQ(q.slice.idr_pic_id, static_cast<std::uint16_t>(t.slice.at("idr_pic_id"))) << cfg;
  }
}

TEST_F(FmtH264, BitReaderStopsAtTheEndOfTheUnit) {
  const std::uint8_t b[2] = {0xa5, 0x01};
  // Bits are taken from the top down: 0xa5 0x01 is 1010 0101 0000 0001. bits_init() sets the
  // buffer and the position that the calls below share.
  bits_init(b, 2);
  EXPECT_EQ(bits_get_n(4), 0xau);
  EXPECT_EQ(bits_more_data(2), 1);
  EXPECT_EQ(bits_get_n(4), 0x5u);
  EXPECT_EQ(bits_at_end(), 1);
  EXPECT_EQ(bits_get_n(7), 0u);
  EXPECT_EQ(bits_more_data(2), 0);  // only the stop bit is left
  EXPECT_EQ(bits_get_bit(), 1);
  // Using up the last bit is not an overrun; the flag comes up with the first read past it. A
  // single bit then reads as -1 and a group as all ones.
  EXPECT_FALSE(bits_overrun());
  EXPECT_EQ(bits_get_bit(), -1);
  EXPECT_TRUE(bits_overrun());
  EXPECT_EQ(bits_get_n(3), 0xffffffffu);
  // ue / se: 1 -> 0, 010 -> 1, 011 -> 2, 00100 -> 3; se of 1..4 = 1, -1, 2, -2.
  const std::uint8_t e[2] = {0b10100110, 0b01000000};
  // The bits split as 1, 010, 011, 00100, so the last code crosses the byte boundary. Its code
  // number 3 read as signed is 2.
  bits_init(e, 2);
  EXPECT_EQ(h264_read_ue(), 0u);
  EXPECT_EQ(h264_read_ue(), 1u);
  EXPECT_EQ(h264_read_ue(), 2u);
  EXPECT_EQ(h264_read_se(), 2);
  // An unterminated code runs out: -1 as the value, the parse fails.
  const std::uint8_t z[2] = {0, 0};
  bits_init(z, 2);
  EXPECT_EQ(h264_read_ue(), 0xffffffffu);
  EXPECT_TRUE(bits_overrun());
}

TEST_F(FmtH264, PatchedTimingAndProfileChecks) {
  // Baseline SPS with timing info (x264, 1280x720 at 30000/1001).
  tsup::require_tool("ffmpeg");
  std::string err;
  const std::string dir = tsup::cached_commands(
      "h264_timing",
      {"ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30000/1001 -frames:v 1 -c:v libx264 "
       "-profile:v baseline -f h264 t.h264"},
      {"ffmpeg"}, "", &err);
  ASSERT_NE(dir, "") << err;
  auto bytes = tsup::read_file(dir + "/t.h264");
  Parsed p = parse_file(bytes);
  EXPECT_EQ(p.sps.profile_idc, 66);
  // Baseline streams do not carry this field, so the 1 (4:2:0) comes from the parser's default.
  EXPECT_EQ(p.sps.chroma_format_idc, 1u);
  ASSERT_EQ(p.sps.timing_info_present_flag, 1);
  // Replaces the two timing fields in the next parse of the same bytes: 1 and 55 instead of what
  // the stream says.
  fmt_h264_set_sps_opts(1, 1, 55);
  Parsed patched = parse_file(bytes);
  EXPECT_EQ(patched.sps.num_units_in_tick, 1u);
  EXPECT_EQ(patched.sps.time_scale, 55u);
  // 320 / 16 = 20 macroblocks, less one.
  EXPECT_EQ(patched.sps.pic_width_in_mbs_minus1, 19u);
  // This field comes after the timing in the bit stream, so it matches only if the patched fields
  // were still read past.
  EXPECT_EQ(patched.sps.max_dec_frame_buffering, p.sps.max_dec_frame_buffering);  // the rest reads on
  // The options are held outside the parse result; clearing them keeps the patch away from later
  // parses.
  fmt_h264_set_sps_opts(0, 0, 0);
  std::uint8_t bad[4] = {99, 0, 30, 0x80};
  h264_sps_t s{};
  // The parser is given the bytes after the NAL header, so the first byte, 99, is the profile.
  EXPECT_EQ(fmt_h264_parse_sps(bad, 4, &s), -1);
  EXPECT_TRUE(fake::logged("Unsupported Profile"));
  // Truncated: the SPS cut after the level fails instead of reading on.
  std::uint8_t cut[3] = {66, 0xc0, 30};
  EXPECT_EQ(fmt_h264_parse_sps(cut, 3, &s), -1);
}

TEST_F(FmtH264, StartCodesAndTheWalk) {
  // 4-byte start code, unit, 3-byte start code, unit with trailing zeros.
  const std::uint8_t buf[] = {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68, 0xbb, 0, 0};
  h264_nal_t nal{};
  // 6 is where the second start code begins: four start-code bytes and two unit bytes.
  EXPECT_EQ(fmt_h264_find_start_code(buf, sizeof buf, &nal), 6);
  EXPECT_EQ(nal.start_code_len, 4u);
  EXPECT_EQ(nal.len, 2u);
  EXPECT_EQ(nal.nal_unit_type, 7);
  // With no further start code the result is the remaining size less one, here 6 of 7 bytes.
  EXPECT_EQ(fmt_h264_find_start_code(buf + 6, sizeof buf - 6, &nal), static_cast<int>(sizeof buf - 6 - 1));
  EXPECT_EQ(nal.start_code_len, 3u);
  EXPECT_EQ(nal.len, 2u);  // trailing zeros not counted
  EXPECT_EQ(nal.nal_unit_type, 8);
  const std::uint8_t none[] = {0x12, 0x34, 0x56};
  EXPECT_EQ(fmt_h264_find_start_code(none, 3, &nal), -1);
  const std::uint8_t zeros[] = {0, 0, 0, 0};
  EXPECT_EQ(fmt_h264_find_start_code(zeros, 4, &nal), -1);
  std::uint8_t walk[] = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 66, 0, 30};
  std::uint32_t aud = 0;
  // An access unit delimiter of 6 bytes, start code included, comes before an SPS, and the output
  // pointers for the parameter sets are null. The walk fails at the SPS but has already reported
  // the 6.
  EXPECT_EQ(fmt_h264_parse_nalus(walk, sizeof walk, nullptr, nullptr, nullptr, &aud), -1);
  EXPECT_EQ(aud, 6u);
  EXPECT_TRUE(fake::logged("SPS empty"));
}

TEST_F(FmtH264, SpsAndPpsCopiedOutOfTheIdrFrame) {
  std::vector<std::uint8_t> f = {0, 0, 0, 1};
  for (int i = 0; i < 10; ++i) f.push_back(i == 0 ? 0x67 : static_cast<std::uint8_t>(0x10 + i));
  f.insert(f.end(), {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88});
  std::uint8_t sps[64], pps[64];
  std::uint32_t ss = 0, ps = 0, sf = 0, pf = 0;
  // The result 22 is the offset of the IDR start code: 4 + 10 for the SPS and 4 + 4 for the PPS.
  // The 10 SPS bytes are padded to 12, a multiple of four, with the 2 fill bytes reported in sf;
  // the PPS needs none.
  EXPECT_EQ(fmt_get_sps_pps(&ss, &ps, sps, pps, f.data(), static_cast<std::uint32_t>(f.size()), &sf, &pf, 64), 22);
  EXPECT_EQ(ss, 12u);
  EXPECT_EQ(sf, 2u);
  EXPECT_EQ(ps, 4u);
  EXPECT_EQ(pf, 0u);
  EXPECT_EQ(sps[0], 0x67);
  EXPECT_EQ(sps[10], 0);
  EXPECT_EQ(pps[0], 0x68);
  // Same answer when ss and ps still hold the sizes from the first call.
  EXPECT_EQ(fmt_get_sps_pps(&ss, &ps, sps, pps, f.data(), static_cast<std::uint32_t>(f.size()), &sf, &pf, 64), 22);
  // Not an SPS first: 0.
  std::uint32_t z = 0;
  const std::uint8_t p[] = {0, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(fmt_get_sps_pps(&z, &ps, sps, pps, p, sizeof p, &sf, &pf, 64), 0);
  // A parameter set larger than the room is refused.
  EXPECT_EQ(fmt_get_sps_pps(&z, &ps, sps, pps, f.data(), static_cast<std::uint32_t>(f.size()), &sf, &pf, 8), -1);
  EXPECT_EQ(z, 0u);
}

TEST_F(FmtH264, BoundedFuzzOfTheParsersAndTheWalk) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::vector<std::uint8_t> base = {0, 0, 0, 1, 0x67, 100, 0, 31, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10,
                                    0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0, 0,    0,    0,    1,    0x65,
                                    0x88, 0x84, 0x00, 0x33, 0xff};
  std::uint8_t ids[16];
  for (int run = 0; run < 4000; ++run) {
    std::vector<std::uint8_t> b = base;
    int flips = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    // Keeps 4 to 36 of the 36 bytes: it cuts the tail at random, never grows the buffer and never
    // leaves it empty.
    b.resize(4 + rng() % (b.size() - 3));
    h264_sps_t sps{};
    h264_pps_t pps{};
    pps.slice_group_id = ids;
    // The parser gets both the id array and its room, since damaged input may announce far more
    // ids than 16.
    pps.slice_group_id_room = sizeof ids;
    h264_slice_t slice{};
    std::uint32_t aud = 0;
    fmt_h264_parse_nalus(b.data(), static_cast<std::uint32_t>(b.size()), &sps, &pps, &slice, &aud);
    std::vector<std::uint8_t> payload(b.begin() + 1, b.end());
    fmt_h264_parse_sps(payload.data(), static_cast<std::uint32_t>(payload.size()), &sps);
    fmt_h264_parse_pps(payload.data(), static_cast<std::uint32_t>(payload.size()), &pps, rng() % 4);
    std::uint8_t so[64], po[64];
    std::uint32_t ss = 0, ps = 0, sf = 0, pf = 0;
    fmt_get_sps_pps(&ss, &ps, so, po, b.data(), static_cast<std::uint32_t>(b.size()), &sf, &pf, 64);
  }
  // No result is checked, because damaged input may parse or fail; the test is that all rounds
  // finish.
  SUCCEED();
}

// Exp-Golomb writer for hand-made parameter sets.
struct Bits {
  std::vector<std::uint8_t> out;
  // Bits used in the last byte; starting at 8 makes the first bit() open a byte.
  int used = 8;
  void bit(std::uint32_t b) {
    if (used == 8) out.push_back(0), used = 0;
    if (b) out.back() |= static_cast<std::uint8_t>(0x80 >> used);
    ++used;
  }
  void u(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit(v >> i & 1);
  }
  // Writes n zeros and then v + 1 in n + 1 bits, where n is the highest set bit of v + 1. For 3
  // that is 4 = 100 with n = 2, so 00100. Keep v below 2^31 - 1, or the shift count reaches 32.
  void ue(std::uint32_t v) {
    int n = 0;
    while ((v + 1) >> (n + 1)) ++n;
    u(n, 0), u(n + 1, v + 1);
  }
  // Positive v maps to 2v - 1 and the rest to -2v: 2 becomes 3, -3 becomes 6, 0 stays 0.
  void se(std::int32_t v) { ue(v > 0 ? 2 * static_cast<std::uint32_t>(v) - 1 : 2 * static_cast<std::uint32_t>(-v)); }
  std::vector<std::uint8_t> done() {
    // New bytes start as zero, so the rest of the last byte is already padded. Call this once, as
    // it appends to out.
    bit(1);  // stop bit
    return out;
  }
};

// The cycle of pic_order_cnt_type 1 holds at most 256 offsets (more is
// refused), and slice-group ids past the caller's array are read and dropped.
TEST_F(FmtH264, CycleOffsetsAndSliceGroupIdsStayInTheirArrays) {
  // The largest cycle that fits, the first that does not, and one well beyond.
  for (std::uint32_t cycle : {256u, 257u, 300u}) {
    Bits b;
    b.u(8, 66), b.u(8, 0), b.u(8, 30), b.ue(0), b.ue(0), b.ue(1);
    b.u(1, 0), b.se(0), b.se(0), b.ue(cycle);
    // Offsets run -2, -1, 0, 1, 2 and repeat, so both signs are covered and the last of 256 is -2.
    for (std::uint32_t i = 0; i < cycle; ++i) b.se(static_cast<std::int32_t>(i % 5) - 2);
    b.ue(1), b.u(1, 0), b.ue(79), b.ue(44), b.u(1, 1), b.u(1, 1), b.u(1, 0), b.u(1, 0);
    std::vector<std::uint8_t> sps_bytes = b.done();
    h264_sps_t sps{};
    int r = fmt_h264_parse_sps(sps_bytes.data(), static_cast<std::uint32_t>(sps_bytes.size()), &sps);
    EXPECT_EQ(r, cycle <= 256 ? 0 : -1) << cycle;
    if (r == 0) {
      EXPECT_EQ(sps.offset_for_ref_frame[255], 255 % 5 - 2);
      // Written after the offsets, so 79 shows that the whole cycle was read at the right width.
      EXPECT_EQ(sps.pic_width_in_mbs_minus1, 79u);
    }
  }
  Bits b;
  // Two slice groups, map type 6 with explicit ids, and 19 + 1 = 20 ids; with two groups an id
  // takes one bit.
  b.ue(0), b.ue(0), b.u(1, 0), b.u(1, 0), b.ue(1), b.ue(6), b.ue(19);
  for (int i = 0; i < 20; ++i) b.u(1, i & 1);
  b.ue(0), b.ue(0), b.u(1, 0), b.u(2, 0), b.se(-3), b.se(0), b.se(2), b.u(1, 1), b.u(1, 0), b.u(1, 0);
  std::vector<std::uint8_t> pps_bytes = b.done();
  std::uint8_t ids[12];
  // The marker shows which entries were written. The parser is told of 8 of the 12, so a write
  // past the room lands in the last four and is seen.
  std::memset(ids, 0xee, sizeof ids);
  h264_pps_t pps{};
  pps.slice_group_id = ids;
  pps.slice_group_id_room = 8;
  ASSERT_EQ(fmt_h264_parse_pps(pps_bytes.data(), static_cast<std::uint32_t>(pps_bytes.size()), &pps, 1), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ids[i], i & 1) << i;
  for (int i = 8; i < 12; ++i) EXPECT_EQ(ids[i], 0xee) << i;
  EXPECT_EQ(pps.pic_size_in_map_units_minus1, 19u);
  EXPECT_EQ(pps.pic_init_qp_minus26, -3);  // the fields after the ids are read in place
  EXPECT_EQ(pps.chroma_qp_index_offset, 2);
}

}  // namespace
