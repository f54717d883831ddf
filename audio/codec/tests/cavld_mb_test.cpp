// CAVLD transcoder, macroblock layer: hand-made slices whose records are
// checked word by word against the documented layouts, the macroblocks it
// refuses, x264 baseline pictures walked record by record, and damaged
// access units that must neither crash nor write outside out_buf.
#include <gtest/gtest.h>

#include <fstream>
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

Bytes sps_unit(unsigned width_mbs, unsigned height_mbs) {
  Bits b;
  b.put(8, 0x67);
  b.put(8, 66);     // profile_idc
  b.put(8, 0xC0);   // constraint flags, reserved
  b.put(8, 30);     // level_idc
  b.ue(0);          // seq_parameter_set_id
  b.ue(0);          // log2_max_frame_num_minus4
  b.ue(2);          // pic_order_cnt_type
  b.ue(3);          // num_ref_frames
  b.put(1, 0);      // gaps
  b.ue(width_mbs - 1);
  b.ue(height_mbs - 1);
  b.put(1, 1);  // frame_mbs_only_flag
  b.put(1, 1);  // direct_8x8_inference_flag
  b.put(1, 0);  // frame_cropping_flag
  b.put(1, 0);  // vui_parameters_present_flag
  return b.trailing();
}

// Two list-0 references by default, deblocking control present.
Bytes pps_unit() {
  Bits b;
  b.put(8, 0x68);
  b.ue(0);
  b.ue(0);
  b.put(1, 0);  // CAVLC
  b.put(1, 0);
  b.ue(0);  // one slice group
  b.ue(1);  // num_ref_idx_l0_active_minus1
  b.ue(0);
  b.put(1, 0);
  b.put(2, 0);
  b.se(0);
  b.se(0);
  b.se(0);
  b.put(3, 0b100);
  return b.trailing();
}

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

Bytes access_unit(Bits slice) { return window({sps_unit(2, 2), pps_unit(), escape(slice.trailing())}); }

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
  struct Case {
    const char* what;
    bool p;
    unsigned refs;
    void (*data)(Bits&);
    std::uint32_t errors;
    std::vector<std::uint32_t> words;  // the records; zero words follow to 32 bytes
  };
  const Case cases[] = {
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
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    Bits s = slice_header(k.p, k.refs);
    k.data(s);
    const Bytes out = b.decode(access_unit(s));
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
  struct Case {
    const char* what;
    bool p;
    unsigned refs;
    void (*data)(Bits&);
    std::uint32_t errors;
  } cases[] = {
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
         b.code("000101");                           // coeff_token 1,0
         b.code("0000000000000000 1 0000000000000");  // level_prefix 16, 13-bit suffix
         b.put(32, 0xFFFFFFFF);
       },
       CAVLD_ERR_UNSUPPORTED},
      {"ref_idx 3 of three references", true, 3,
       [](Bits& b) {
         b.ue(0);
         b.ue(0);
         b.ue(3);
         b.se(0);
         b.se(0);
         b.ue(0);
       },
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
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b;
    Bits s = slice_header(k.p, k.refs);
    k.data(s);
    cavld_cfg.out_pos = b.out + 64;
    const Bytes out = b.decode(access_unit(s), 64);
    EXPECT_EQ(cavld_cfg.errors, k.errors);
    EXPECT_EQ(cavld_cfg.out_pos, b.out + 64);
    EXPECT_EQ(cavld_cfg.slices, 0u);
    EXPECT_TRUE(b.guards_intact());
  }
}

// ---- x264 streams ----

// Access units of an x264 baseline stream of testsrc2 (each: the units up to
// and including its slice).
std::vector<Bytes> x264_access_units(const std::string& name, const std::string& size, const std::string& params,
                                     int frames = 8) {
  tsup::require_tool("ffmpeg");
  const std::string path = tsup::temp_path(name + ".264");
  int st = 0;
  tsup::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
                " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params " + params + " " + path,
            &st);
  EXPECT_EQ(st, 0);
  std::ifstream f(path, std::ios::binary);
  std::vector<Bytes> aus;
  Bytes au;
  for (const Bytes& u : nal_units(Bytes(std::istreambuf_iterator<char>(f), {}))) {
    append_unit(&au, u);
    const int type = u[0] & 0x1F;
    if (type == 1 || type == 5) {
      aus.push_back(au);
      au.clear();
    }
  }
  return aus;
}

// The slice unit of an access unit (the last one), emulation prevention out.
Bytes slice_rbsp(const Bytes& au) {
  const std::vector<Bytes> units = nal_units(au);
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

// Every picture decodes clean: one record per macroblock, the row and column
// bits where they belong, bit 28 on the last only, and the macroblock layer
// reads the slice to the bit before its stop bit.
TEST(CavldX264, BaselinePicturesDecodeToOneRecordPerMacroblock) {
  struct Case {
    const char* size;
    std::uint32_t width, mbs;
  } cases[] = {{"320x240", 20, 300}, {"720x480", 45, 1350}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const auto aus = x264_access_units(std::string("cavld_mb_") + k.size, k.size, "ref=2:partitions=i4x4:cabac=0");
    ASSERT_EQ(aus.size(), 8u);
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

}  // namespace
