// CAVLD transcoder, macroblock layer: hand-made slices whose records are
// checked word by word against the documented layouts, the macroblocks it
// refuses, x264 baseline pictures walked record by record, and damaged
// access units that must neither crash nor write outside out_buf.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cavld_fixture.h"
#include "cavld_internal.h"
#include "cavlc_stream.h"
#include "codec/cavld.h"
#include "soc/dram.h"
#include "test_support/card_image.h"

namespace {

using namespace cavldtest;

// ---- hand-made streams: a 2x2-macroblock picture ----

// Slice header of an IDR I slice or a P slice (refs: active list-0
// references, 0 = the PPS's two), leaving the writer at the slice data.
Bits slice_header(bool p, unsigned refs = 0) {
  Bits b;
  b.put(8, p ? 0x41 : 0x65);
  b.ue(0);           // first_mb_in_slice
  b.ue(p ? 5 : 7);   // slice_type
  b.ue(0);           // pic_parameter_set_id
  b.put(4, p ? 1 : 0);  // frame_num
  if (!p) b.ue(0);      // idr_pic_id
  if (p) {
    b.put(1, refs != 0 ? 1 : 0);  // num_ref_idx_override_flag
    if (refs != 0) b.ue(refs - 1);
    b.put(1, 0);  // ref_pic_list_reordering_flag_l0
    b.put(1, 0);  // adaptive_ref_pic_buffering_flag
  } else {
    b.put(2, 0);  // no_output_of_prior_pics_flag, long_term_reference_flag
  }
  b.se(0);  // slice_qp_delta
  b.ue(1);  // disable_deblocking_filter_idc
  return b;
}

// A 2x2-macroblock picture: three reference frames, picture QP 26.
Bytes access_unit(Bits slice) {
  return window({sps_unit({.width_minus1 = 1, .height_minus1 = 1, .ref_frames = 3}), pps_unit({.init_qp_minus26 = 0}),
                 cavlctest::escape_nal(slice.trailing())});
}

// A hand-made slice and what its decode gives: the errors flags and, for a
// slice that decodes, the records.
struct SliceCase {
  const char* what;
  bool p;
  unsigned refs;
  void (*data)(Bits&);
  std::uint32_t errors;
  std::vector<std::uint32_t> words;  // the records; zero words follow to 32 bytes
};

// The access unit of a slice_header(p, refs) with data's slice data.
Bytes hand_slice(bool p, unsigned refs, void (*data)(Bits&)) {
  Bits s = slice_header(p, refs);
  data(s);
  return access_unit(s);
}

// The records of a decoded stream: the payload's words.
std::vector<std::uint32_t> payload_words(const Bytes& s) {
  const Bytes p = data_unit_payload(s);
  std::vector<std::uint32_t> w;
  for (std::size_t i = 0; i + 4 <= p.size(); i += 4) w.push_back(be32(p, i));
  return w;
}

std::vector<RecordWalk::Code> walk_codes(bool luma) {
  const auto c = luma ? cavlctest::huff_codes(cavlc::kLumaBits, cavlc::kLumaVals)
                      : cavlctest::huff_codes(cavlc::kChromaBits, cavlc::kChromaVals);
  std::vector<RecordWalk::Code> out;
  for (unsigned s = 0; s < 256; ++s)
    if (c[s].len != 0) out.push_back({c[s].len, c[s].code, s >> 4, s & 15u});
  return out;
}

std::size_t walk_records(const Bytes& payload, std::size_t records, std::vector<std::uint32_t>* headers,
                         std::string* error) {
  static const auto luma = walk_codes(true);
  static const auto chroma = walk_codes(false);
  RecordWalk w(payload, luma, chroma);
  const std::size_t n = w.walk(records);
  *headers = w.headers;
  *error = w.error;
  return n;
}

// Slices built bit by bit (codes of H.264 Tables 9-5, 9-7, 9-9, 9-10 as
// written there) and the records' words from the documented layouts (the
// coefficient codes from T.81 Tables K.5 and K.6 as written there).
TEST(CavldRecords, HandMadeMacroblocksGiveTheDocumentedWords) {
  const SliceCase cases[] = {
      {"skip run 3, then a P_L0_16x16 as the last macroblock",
       true,
       0,
       [](Bits& b) {
         b.ue(3);       // mb_skip_run
         b.ue(0);       // P_L0_16x16
         b.put(1, 0);   // ref_idx_l0 1 of two: te() bit 0
         b.se(5);       // mvd x
         b.se(-2);      // mvd y
         b.ue(0);       // inter cbp 0
       },
       0,
       {0xC000C000, 0xC0004000, 0xC0008000, 0x50000010, 0x00050FFE, 0x50000010}},
      {"intra 16x16 without luma AC: mode 2, chroma 1, qp -1; Cb DC one coefficient at position 3",
       false,
       0,
       [](Bits& b) {
         b.ue(7);         // I_16x16_2_1_0
         b.ue(1);         // intra_chroma_pred_mode
         b.se(-1);        // mb_qp_delta
         b.code("1");     // DC: coeff_token 0,0 (nC 0)
         b.code("000111");  // Cb DC: coeff_token 1,0 (nC -1)
         b.code("1");       // level_prefix 0: +2 (first level of magnitude raised by one)
         b.code("000");     // total_zeros 3 (chroma DC, TotalCoeff 1)
         b.code("01");      // Cr DC: coeff_token 0,0
         for (int mb = 1; mb < 4; ++mb) {
           b.ue(1);  // I_16x16_0_0_0
           b.ue(0);
           b.se(0);
           b.code("1");
         }
       },
       0,
       {0x663FD060, 0xA907FFFF, 0x60004060, 0xAFFFFFFF, 0x60008060, 0xAFFFFFFF, 0x70000060, 0xAFFFFFFF}},
      {"luma block with 2 at position 0 and -1 at position 5; neighbours' nC",
       true,
       0,
       [](Bits& b) {
         b.ue(0);             // mb_skip_run
         b.ue(0);             // P_L0_16x16
         b.put(1, 1);         // ref_idx_l0 0
         b.se(0);
         b.se(0);
         b.ue(2);             // inter cbp 1
         b.se(0);             // mb_qp_delta
         b.code("000100");    // coeff_token TotalCoeff 2, TrailingOnes 1 (nC 0)
         b.code("1");         // trailing one -1
         b.code("1");         // level_prefix 0: +2
         b.code("011");       // total_zeros 4
         b.code("000");       // run_before 4 (zerosLeft 4)
         b.code("11");        // block 1: nC 2, coeff_token 0,0
         b.code("11");        // block 2: nC 2
         b.code("1");         // block 3: nC 0
         b.ue(3);             // mb_skip_run to the end
       },
       0,
       {0x4000C000, 0x00000000, 0x4040C000, 0xFD3F8AAA, 0xBFFFFFFF, 0xC0004000, 0xC0008000, 0xD0000000}},
      {"the longest trailing-one code (run 15) and a level sent through the escape",
       true,
       0,
       [](Bits& b) {
         b.ue(0);
         b.ue(0);      // P_L0_16x16
         b.put(1, 1);  // ref_idx_l0 0
         b.se(0);
         b.se(0);
         b.ue(2);  // inter cbp 1
         b.se(0);
         b.code("01 1 1");  // block 0: coeff_token 1,1; -1; total_zeros 0: -1 at position 0
         b.code("000101");  // block 1 (nC 1): coeff_token 1,0
         b.code("0000000000000001 111101111110");  // level_prefix 15, suffix 3966: +2000
         b.code("000000001");                      // total_zeros 15
         b.code("1 1");                            // blocks 2 and 3: nC 1
         b.ue(3);
       },
       0,
       {0x4000C000, 0x00000000, 0x4040C000, 0xFFF57F90, 0x07D0AAAF, 0xC0004000, 0xC0008000, 0xD0000000}},
      {"motion vectors at the motion word's limits, ref_idx 5 of six references",
       true,
       6,
       [](Bits& b) {
         b.ue(0);
         b.ue(0);
         b.ue(5);  // ref_idx_l0 5
         b.se(-16384);
         b.se(2047);
         b.ue(0);
         b.ue(0);
         b.ue(0);
         b.ue(0);
         b.se(16383);
         b.se(-2048);
         b.ue(0);
         b.ue(2);
       },
       CAVLD_ERR_REFS,
       {0x4000C050, 0x400007FF, 0x4000C050, 0x40004000, 0x3FFF0800, 0x40004000, 0xC0008000, 0xD0000000}},
      {"mb_skip_run 2^32 - 2 covers the rest of the picture",
       true,
       0,
       [](Bits& b) { b.ue(0xFFFFFFFEull); },
       0,
       {0xC000C000, 0xC0004000, 0xC0008000, 0xD0000000}},
      {"P_8x8ref0 with two references: no ref_idx, index 0 for every block",
       true,
       0,
       [](Bits& b) {
         b.ue(0);
         b.ue(4);  // P_8x8ref0
         for (int i = 0; i < 4; ++i) b.ue(0);  // sub_mb_type P_L0_8x8
         b.se(1);
         b.se(0);
         b.se(0);
         b.se(-1);
         b.se(2);
         b.se(3);
         b.se(-4);
         b.se(0);
         b.ue(0);  // cbp 0
         b.ue(3);
       },
       0,
       {0x0000C000, 0x00000000, 0x00010000, 0x00000FFF, 0x00020003, 0x7FFC0000, 0x0000C000, 0xC0004000,
        0xC0008000, 0xD0000000}},
      {"three references: ref_idx as ue, P_8x8 indexes in the partition word",
       true,
       3,
       [](Bits& b) {
         b.ue(0);
         b.ue(0);  // P_L0_16x16
         b.ue(2);  // ref_idx_l0 2
         b.se(0);
         b.se(0);
         b.ue(0);
         b.ue(0);
         b.ue(3);  // P_8x8
         for (int i = 0; i < 4; ++i) b.ue(0);
         for (unsigned r : {1u, 0u, 2u, 1u}) b.ue(r);
         for (int i = 0; i < 8; ++i) b.se(0);
         b.ue(0);
         b.ue(2);
       },
       CAVLD_ERR_REFS,
       {0x4000C020, 0x00000000, 0x4000C020, 0x00004010, 0x00210000, 0x00000000, 0x00000000, 0x00000000,
        0x00000000, 0x00004010, 0xC0008000, 0xD0000000}},
      {"intra 4x4 in a P slice after a skip: mode words, intra cbp, chroma AC",
       true,
       0,
       [](Bits& b) {
         b.ue(1);  // one skip
         b.ue(5);  // I_NxN in a P slice
         for (int blk = 0; blk < 16; ++blk) {
           if (blk % 3 == 0) {
             b.put(1, 1);
           } else {
             b.put(1, 0);
             b.put(3, static_cast<unsigned>(blk % 8));
           }
         }
         b.ue(3);   // intra_chroma_pred_mode
         b.ue(3);   // intra cbp codeNum 3: cbp 0
         b.ue(0);   // mb_skip_run 0, then intra 4x4 with cbp 32 (chroma AC, no luma)
         b.ue(5);
         for (int blk = 0; blk < 16; ++blk) b.put(1, 1);
         b.ue(0);
         b.ue(41);  // intra cbp codeNum 41: 32
         b.se(0);
         b.code("01 01");  // Cb, Cr DC: coeff_token 0,0
         // Cb AC block 0: one coefficient +1 at the top position 14.
         b.code("01");     // coeff_token 1,1 (nC 0)
         b.code("0");      // +1
         b.code("000000010");  // total_zeros 14 (TotalCoeff 1)
         b.code("1 1 1");  // Cb AC blocks 1-3: nC 1, 1, 0 -> coeff_token 0,0 each
         b.code("1 1 1 1");  // Cr AC blocks: nC 0
         b.ue(1);            // the last macroblock skipped
       },
       0,
       {0xC000C000, 0x20004060, 0x81284587, 0x08238568, 0x20007060, 0x20008060, 0x88888888, 0x88888888,
        0x28008060, 0x060001FF, 0xD0000000}},
  };
  for (const SliceCase& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    const Bytes out = b.decode(hand_slice(k.p, k.refs, k.data));
    EXPECT_EQ(cavld_cfg.errors, k.errors);
    EXPECT_EQ(cavld_cfg.slices, 1u);
    std::vector<std::uint32_t> want = k.words;
    while (want.size() % 8 != 0) want.push_back(0);
    EXPECT_EQ(payload_words(out), want);
    EXPECT_TRUE(b.guards_intact());
  }
}

// A P_L0_16x16 macroblock up to its coded block pattern (inter codeNum).
void p16x16(Bits& b, unsigned cbp_code) {
  b.ue(0);      // mb_skip_run
  b.ue(0);      // P_L0_16x16
  b.put(1, 1);  // ref_idx_l0 0
  b.se(0);
  b.se(0);
  b.ue(cbp_code);
}

// A P_L0_16x16 macroblock of more than two references (ref_idx_l0 as
// ue), zero motion and cbp 0.
void p16x16_ref(Bits& b, unsigned ref_idx) {
  b.ue(0);
  b.ue(0);
  b.ue(ref_idx);
  b.se(0);
  b.se(0);
  b.ue(0);
}

// Intra 4x4 in an I slice with chroma AC only (cbp 32), up to its first
// chroma AC block.
void intra_chroma_ac(Bits& b) {
  b.ue(0);
  for (int blk = 0; blk < 16; ++blk) b.put(1, 1);
  b.ue(0);
  b.ue(41);  // intra cbp 32
  b.se(0);
  b.code("01 01");  // chroma DC: no coefficients
}

// Macroblocks the module does not take, and slice data cut short: each
// ends the picture with its flag, out_pos kept and no slice counted.
TEST(CavldRecords, RefusedMacroblocksEndThePictureWithOutPosKept) {
  const SliceCase cases[] = {
      {"P mb_type 30 (I_PCM)", true, 0, [](Bits& b) { b.ue(0); b.ue(30); }, CAVLD_ERR_UNSUPPORTED},
      {"I mb_type 25 (I_PCM)", false, 0, [](Bits& b) { b.ue(25); }, CAVLD_ERR_UNSUPPORTED},
      {"coded_block_pattern codeNum 48", true, 0, [](Bits& b) { p16x16(b, 48); }, CAVLD_ERR_UNSUPPORTED},
      {"P_L0_L0_16x8", true, 0, [](Bits& b) { b.ue(0); b.ue(1); b.put(2, 3); b.ue(0); }, CAVLD_ERR_UNSUPPORTED},
      {"P_L0_L0_8x16", true, 0, [](Bits& b) { b.ue(0); b.ue(2); b.put(2, 3); b.ue(0); }, CAVLD_ERR_UNSUPPORTED},
      {"sub_mb_type 1 (8x4)", true, 0,
       [](Bits& b) {
         b.ue(0);
         b.ue(3);
         b.ue(0);
         b.ue(1);
         b.ue(0);
         b.ue(0);
       },
       CAVLD_ERR_UNSUPPORTED},
      {"level_prefix 16", true, 0,
       [](Bits& b) {
         p16x16(b, 2);
         b.se(0);
         b.code("000101");              // coeff_token 1,0
         b.code("0000000000000000 1");  // level_prefix 16 (a level_suffix of 13 bits in the High profiles)
         b.code("1 1 1 1");             // total_zeros 0, blocks 1-3 empty
         b.ue(3);
       },
       CAVLD_ERR_UNSUPPORTED},
      {"ref_idx 3 of three references", true, 3,
       [](Bits& b) { p16x16_ref(b, 3); },
       CAVLD_ERR_UNSUPPORTED | CAVLD_ERR_REFS},
      {"ref_idx 6 of seven references (past the record's field)", true, 7,
       [](Bits& b) { p16x16_ref(b, 6); },
       CAVLD_ERR_UNSUPPORTED | CAVLD_ERR_REFS},
      {"mb_qp_delta 26", true, 0, [](Bits& b) { p16x16(b, 2); b.se(26); b.put(32, 0xFFFFFFFF); }, CAVLD_ERR_UNSUPPORTED},
      {"vertical mvd 2048 (wider than the motion word)", true, 0,
       [](Bits& b) {
         b.ue(0);
         b.ue(0);
         b.put(1, 1);
         b.se(0);
         b.se(2048);
         b.ue(0);
       },
       CAVLD_ERR_UNSUPPORTED},
      {"intra_chroma_pred_mode 4", false, 0, [](Bits& b) { b.ue(1); b.ue(4); b.se(0); b.code("1"); },
       CAVLD_ERR_UNSUPPORTED},
      {"total_zeros 15 in a 15-position block", false, 0,
       [](Bits& b) {
         intra_chroma_ac(b);
         b.code("01 0 000000001");  // coeff_token 1,1; +1; total_zeros 15
         b.put(32, 0xFFFFFFFF);
       },
       CAVLD_ERR_UNSUPPORTED},
      {"TotalCoeff 16 in a 15-position block", false, 0,
       [](Bits& b) {
         intra_chroma_ac(b);
         b.code("0000000000001000");  // coeff_token 16,3 (nC 0)
         b.put(32, 0xFFFFFFFF);
         b.put(32, 0xFFFFFFFF);
       },
       CAVLD_ERR_UNSUPPORTED},
      {"slice data ending in a motion vector", true, 0, [](Bits& b) { b.ue(0); b.ue(0); b.put(1, 1); },
       CAVLD_ERR_BOUNDS},
      {"slice data ending in a level", true, 0,
       [](Bits& b) {
         p16x16(b, 2);
         b.se(0);
         b.code("000100");  // coeff_token 2,1
       },
       CAVLD_ERR_BOUNDS},
  };
  for (const SliceCase& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    cavld_cfg.out_pos = b.out + 64;
    const Bytes out = b.decode(hand_slice(k.p, k.refs, k.data), 64);
    EXPECT_EQ(cavld_cfg.errors, k.errors);
    EXPECT_EQ(cavld_cfg.out_pos, b.out + 64);
    EXPECT_EQ(cavld_cfg.slices, 0u);
    EXPECT_TRUE(b.guards_intact());
  }
}

// Output that reaches the end of out_buf at any word of the call (the
// parameter sets, the data unit header and its zero words, the records,
// the payload's zero words, the trailer): the call returns, flags 4 and
// keeps out_pos, and writes nothing past out_buf; a call whose output fits
// ends at or before out_buf's end. Every word position of the call's
// output is tried against the end.
TEST(CavldRecords, OutputReachingTheEndOfOutBufAtAnyWordEndsTheCall) {
  // Records of 4 + 3 x 2 words: the payload ends in six zero words.
  Bits s = slice_header(false);
  s.ue(0);  // I_NxN, every block the predicted mode, cbp 0
  for (int blk = 0; blk < 16; ++blk) s.put(1, 1);
  s.ue(0);
  s.ue(3);
  for (int mb = 1; mb < 4; ++mb) {
    s.ue(1);  // I_16x16_0_0_0
    s.ue(0);
    s.se(0);
    s.code("1");  // DC block: no coefficients
  }
  const Bytes au = access_unit(s);
  std::uint32_t words = 0;
  {
    Bench b;
    ASSERT_FALSE(b.decode(au).empty());
    ASSERT_EQ(cavld_cfg.errors, 0u);
    words = (cavld_cfg.out_pos - b.out) / 4;
  }
  unsigned fitted = 0, refused = 0;
  for (std::uint32_t k = 1; k <= words + 8; ++k) {
    SCOPED_TRACE("out_pos " + std::to_string(k) + " words before the end");
    Bench b;
    const std::uint32_t out_at = kCavldOutBufBytes - 4 * k;
    b.decode(au, out_at);
    if (k >= words) {
      EXPECT_EQ(cavld_cfg.errors, 0u);
      EXPECT_EQ(cavld_cfg.out_pos, b.out + out_at + 4 * words);
      ++fitted;
    } else {
      EXPECT_EQ(cavld_cfg.errors, std::uint32_t{CAVLD_ERR_BOUNDS});
      EXPECT_EQ(cavld_cfg.out_pos, b.out + out_at);
      EXPECT_EQ(cavld_cfg.slices, 0u);
      ++refused;
    }
    EXPECT_TRUE(b.guards_intact());
  }
  EXPECT_EQ(fitted, 9u);
  EXPECT_EQ(refused, words - 1);
}

// ---- x264 streams ----

// An x264 baseline stream of testsrc2: its file and access units (each:
// the units up to and including its slice).
struct X264Stream {
  std::string path;
  std::vector<Bytes> aus;
};

X264Stream x264_stream(const std::string& name, const std::string& size, const std::string& params, int frames = 8) {
  tsup::require_tool("ffmpeg");
  X264Stream x;
  x.path = tsup::temp_path(name + ".264");
  int st = 0;
  tsup::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
                " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params " + params + " " + x.path,
            &st);
  EXPECT_EQ(st, 0);
  std::ifstream f(x.path, std::ios::binary);
  x.aus = annexb::access_units(Bytes(std::istreambuf_iterator<char>(f), {}));
  return x;
}

// ffmpeg's own reading of each picture's macroblocks (-debug mb_type): per
// macroblock its type letter and partition mark ("S ", "i ", "I ", "> ",
// ">+", ">-", ">|").
std::vector<std::vector<std::string>> ffmpeg_mb_types(const std::string& path, unsigned width_mbs, unsigned mbs,
                                                      std::size_t pictures = 8) {
  const std::string log = tsup::run("ffmpeg -threads 1 -debug mb_type -i " + path + " -f null - 2>&1");
  std::vector<std::vector<std::string>> pics;
  std::istringstream in(log);
  std::string line;
  bool in_pic = false;
  while (std::getline(in, line)) {
    if (line.find("New frame, type:") != std::string::npos) {
      pics.emplace_back();
      in_pic = true;
      continue;
    }
    const auto tag = line.find("] ");
    if (!in_pic || tag == std::string::npos) continue;
    const std::string row = line.substr(tag + 2);
    if (row.size() < 3 * width_mbs) continue;
    for (unsigned x = 0; x < width_mbs; ++x) pics.back().push_back(row.substr(3 * x, 2));
    if (pics.back().size() >= mbs) in_pic = false;
  }
  // The stream probe decodes pictures of its own first: the last pictures
  // are the decode's.
  if (pics.size() > pictures) pics.erase(pics.begin(), pics.end() - static_cast<long>(pictures));
  return pics;
}

// The same mark from a record's header word.
std::string record_kind(std::uint32_t h) {
  if ((h >> 31) != 0) return "S ";
  const bool intra = (h >> 29 & 1u) != 0, whole = (h >> 30 & 1u) != 0;
  if (intra) return whole ? "I " : "i ";
  return whole ? "> " : ">+";
}

// The slice unit of an access unit (the last one), emulation prevention out.
Bytes slice_rbsp(const Bytes& au) {
  const std::vector<Bytes> units = annexb::units(au);
  return unescape(units.back());
}

// Bits of a slice unit's payload (after its header byte) before its stop bit.
std::uint32_t bits_before_stop_bit(const Bytes& rbsp) {
  std::size_t last = rbsp.size() - 1;
  while (last > 0 && rbsp[last] == 0) --last;
  unsigned zeros = 0;
  while (((rbsp[last] >> zeros) & 1u) == 0) ++zeros;
  return static_cast<std::uint32_t>((last - 1) * 8 + 7 - zeros);
}

const cavld_bitreader_t* slice_reader() {
  return static_cast<const cavld_bitreader_t*>(dram_span(cavld_pic()->reader, sizeof(cavld_bitreader_t)));
}

// Every picture decodes clean: one record per macroblock of the kind
// ffmpeg reads there, the row and column bits where they belong, bit 28 on
// the last only, and the macroblock layer reads the slice to the bit before
// its stop bit.
TEST(CavldX264, BaselinePicturesDecodeToOneRecordPerMacroblock) {
  struct Case {
    const char* size;
    std::uint32_t width, mbs;
  } cases[] = {{"320x240", 20, 300}, {"720x480", 45, 1350}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const X264Stream x = x264_stream(std::string("cavld_mb_") + k.size, k.size, "ref=2:partitions=i4x4:cabac=0");
    const auto& aus = x.aus;
    ASSERT_EQ(aus.size(), 8u);
    const auto map = ffmpeg_mb_types(x.path, k.width, k.mbs);
    ASSERT_EQ(map.size(), 8u);
    Bench b;
    std::uint32_t p_skips = 0, intra4 = 0, inter = 0;
    for (std::size_t i = 0; i < aus.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const std::uint32_t before = cavld_cfg.out_pos;
      const Bytes out = b.decode(aus[i]);
      ASSERT_EQ(cavld_cfg.errors, 0u);
      EXPECT_EQ(cavld_cfg.slices, i + 1);
      EXPECT_EQ(cavld_cfg.slice_type, i == 0 ? 2u : 0u);
      EXPECT_GT(cavld_cfg.out_pos, before);
      EXPECT_EQ(slice_reader()->consumed, bits_before_stop_bit(slice_rbsp(aus[i])));
      std::vector<std::uint32_t> headers;
      std::string error;
      EXPECT_EQ(walk_records(data_unit_payload(out), k.mbs, &headers, &error), k.mbs) << error;
      EXPECT_EQ(error, "");
      for (std::uint32_t n = 0; n < headers.size(); ++n) {
        const std::uint32_t h = headers[n];
        ASSERT_EQ((h >> 28) & 1u, n + 1 == k.mbs ? 1u : 0u) << n;
        ASSERT_EQ((h >> 15) & 1u, n % k.width == 0 ? 1u : 0u) << n;
        ASSERT_EQ((h >> 14) & 1u, n < k.width ? 1u : 0u) << n;
        ASSERT_EQ(h & 0xF8Fu, 0u) << n;
        ASSERT_EQ(record_kind(h), map[i].at(n)) << n;
        if ((h >> 31) != 0) ++p_skips;
        if ((h >> 29 & 3u) == 1u) ++intra4;
        if ((h >> 29 & 1u) == 0 && (h >> 31) == 0) ++inter;
      }
      cavld_cfg.out_pos = b.out;
    }
    // The stream exercises skips, intra 4x4 and coded inter macroblocks.
    EXPECT_GT(p_skips, 0u);
    EXPECT_GT(intra4, 0u);
    EXPECT_GT(inter, 0u);
    EXPECT_TRUE(b.guards_intact());
  }
}

// Decodes each access unit of a stream from a fresh error word; answers the
// errors per picture and checks each clean one against ffmpeg's map.
std::vector<std::uint32_t> decode_against_map(const X264Stream& x, unsigned width_mbs, unsigned mbs,
                                              const std::vector<std::vector<std::string>>& map,
                                              std::vector<std::uint32_t>* refs_seen = nullptr) {
  Bench b;
  std::vector<std::uint32_t> errors;
  for (std::size_t i = 0; i < x.aus.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    cavld_cfg.errors = 0;
    cavld_cfg.out_pos = b.out;
    const std::uint32_t slices = cavld_cfg.slices;
    const Bytes out = b.decode(x.aus[i]);
    errors.push_back(cavld_cfg.errors);
    if ((cavld_cfg.errors & ~std::uint32_t{CAVLD_ERR_REFS}) != 0) {
      EXPECT_EQ(cavld_cfg.out_pos, b.out);
      EXPECT_EQ(cavld_cfg.slices, slices);
      continue;
    }
    EXPECT_EQ(slice_reader()->consumed, bits_before_stop_bit(slice_rbsp(x.aus[i])));
    std::vector<std::uint32_t> headers;
    std::string error;
    EXPECT_EQ(walk_records(data_unit_payload(out), mbs, &headers, &error), mbs) << error;
    for (std::uint32_t n = 0; n < headers.size() && i < map.size(); ++n) {
      EXPECT_EQ(record_kind(headers[n]), map[i].at(n)) << n;
      const bool coded_inter = (headers[n] >> 29 & 1u) == 0 && (headers[n] >> 31) == 0;
      if (refs_seen != nullptr && coded_inter) refs_seen->push_back(headers[n] >> 4 & 7u);
    }
  }
  EXPECT_TRUE(b.guards_intact());
  (void)width_mbs;
  return errors;
}

bool has_mark(const std::vector<std::string>& pic, char mark) {
  for (const std::string& m : pic)
    if (m[1] == mark) return true;
  return false;
}

// With 16x8 and 8x16 partitions allowed, exactly the pictures where ffmpeg
// reads such a macroblock are refused (2, out_pos kept); with sub-8x8
// partitions too, refused pictures hold one of them or an 8x8 macroblock
// (ffmpeg's map does not tell sub-partitions apart); every other picture
// decodes clean.
TEST(CavldX264, PicturesWithPartitionsTheRecordLacksAreRefused) {
  const X264Stream p8 = x264_stream("cavld_p8x8", "320x240", "ref=2:partitions=p8x8,i4x4:cabac=0");
  const auto map8 = ffmpeg_mb_types(p8.path, 20, 300);
  ASSERT_EQ(map8.size(), 8u);
  const auto e8 = decode_against_map(p8, 20, 300, map8);
  unsigned refused = 0;
  for (std::size_t i = 0; i < e8.size(); ++i) {
    const bool split = has_mark(map8[i], '-') || has_mark(map8[i], '|');
    EXPECT_EQ(e8[i], split ? std::uint32_t{CAVLD_ERR_UNSUPPORTED} : 0u) << "picture " << i;
    refused += split ? 1 : 0;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, 8u);

  const X264Stream p4 = x264_stream("cavld_p4x4", "320x240", "ref=2:partitions=p8x8,p4x4,i4x4:cabac=0");
  const auto map4 = ffmpeg_mb_types(p4.path, 20, 300);
  ASSERT_EQ(map4.size(), 8u);
  const auto e4 = decode_against_map(p4, 20, 300, map4);
  unsigned refused4 = 0;
  for (std::size_t i = 0; i < e4.size(); ++i) {
    const bool split = has_mark(map4[i], '-') || has_mark(map4[i], '|');
    if (e4[i] == 0) {
      EXPECT_FALSE(split) << "picture " << i;
      continue;
    }
    EXPECT_EQ(e4[i], std::uint32_t{CAVLD_ERR_UNSUPPORTED}) << "picture " << i;
    EXPECT_TRUE(split || has_mark(map4[i], '+')) << "picture " << i;
    ++refused4;
  }
  EXPECT_GT(refused4, 0u);
}

// Three references: the pictures that use them set 8 and still decode, the
// indexes read as ue (an index 2 reaches the records).
TEST(CavldX264, ThreeReferencesFlagTheirPicturesWhichStillDecode) {
  const X264Stream x = x264_stream("cavld_ref3", "320x240", "ref=3:partitions=i4x4:cabac=0");
  const auto map = ffmpeg_mb_types(x.path, 20, 300);
  ASSERT_EQ(map.size(), 8u);
  std::vector<std::uint32_t> refs;
  const auto errors = decode_against_map(x, 20, 300, map, &refs);
  unsigned flagged = 0;
  for (std::uint32_t e : errors) {
    EXPECT_TRUE(e == 0 || e == CAVLD_ERR_REFS) << e;
    flagged += e == CAVLD_ERR_REFS ? 1 : 0;
  }
  EXPECT_GT(flagged, 0u);
  EXPECT_NE(std::find(refs.begin(), refs.end(), 2u), refs.end());
  for (std::uint32_t r : refs) EXPECT_LE(r, 2u);
}

// Flips, cuts and noise over x264 access units, and undamaged ones written
// near the end of out_buf (fixed seed): no crash under
// the sanitizers, nothing written outside out_buf, and each call either
// sets an error and keeps out_pos or decodes clean to one well-formed record
// per macroblock.
TEST(CavldFuzz, DamagedAccessUnitsSetErrorsOrDecodeCleanNeverWriteOutsideOutBuf) {
  const X264Stream x = x264_stream("cavld_fuzz", "320x240", "ref=2:partitions=i4x4:cabac=0");
  ASSERT_EQ(x.aus.size(), 8u);
  const std::vector<Bytes> first = annexb::units(x.aus[0]);
  std::mt19937 rng(38);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  unsigned clean = 0, refused = 0, at_end = 0;
  for (int c = 0; c < 500; ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    std::vector<Bytes> units(first.begin(), first.end() - 1);
    units.push_back(annexb::units(x.aus[pick(8)]).back());
    Bytes w = window(units);
    const std::size_t slice_at = w.size() - units.back().size();
    const int mode = c % 5;
    if (mode == 0) {  // bit flips, mostly in the slice
      for (std::size_t n = 1 + pick(8); n > 0; --n) {
        const std::size_t at = pick(5) == 0 ? pick(w.size()) : slice_at + 1 + pick(w.size() - slice_at - 1);
        w[at] ^= static_cast<std::uint8_t>(1u << pick(8));
      }
    } else if (mode == 1) {  // cut
      w.resize(5 + pick(w.size() - 5));
    } else if (mode == 2) {  // a run of noise in the slice
      const std::size_t at = slice_at + 1 + pick(w.size() - slice_at - 1);
      const std::size_t len = std::min<std::size_t>(1 + pick(64), w.size() - at);
      for (std::size_t i = 0; i < len; ++i) w[at + i] = static_cast<std::uint8_t>(rng());
    } else if (mode == 3) {  // flips near the slice header and first macroblocks
      for (std::size_t n = 1 + pick(3); n > 0; --n) {
        const std::size_t at = slice_at + 1 + pick(std::min<std::size_t>(32, w.size() - slice_at - 1));
        w[at] ^= static_cast<std::uint8_t>(1u << pick(8));
      }
    }
    Bench b;
    // The undamaged units and a quarter of the others write close to the
    // end of out_buf.
    const bool near_end = mode == 4 || pick(4) == 0;
    const std::uint32_t out_at = near_end ? kCavldOutBufBytes - 4 * static_cast<std::uint32_t>(1 + pick(8000)) : 0;
    const Bytes out = b.decode(w, out_at);
    ASSERT_TRUE(b.guards_intact());
    if ((cavld_cfg.errors & ~std::uint32_t{CAVLD_ERR_REFS}) != 0) {
      ++refused;
      at_end += near_end && (cavld_cfg.errors & CAVLD_ERR_BOUNDS) != 0 ? 1 : 0;
      EXPECT_EQ(cavld_cfg.out_pos, b.out + out_at);
      EXPECT_EQ(cavld_cfg.slices, 0u);
      continue;
    }
    ++clean;
    EXPECT_EQ(cavld_cfg.slices, 1u);
    const std::uint32_t mbs = cavld_pic()->pic_size_in_mbs;
    std::vector<std::uint32_t> headers;
    std::string error;
    EXPECT_EQ(walk_records(data_unit_payload(out), mbs, &headers, &error), mbs) << error;
  }
  EXPECT_GT(clean, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(at_end, 0u);
}

}  // namespace
