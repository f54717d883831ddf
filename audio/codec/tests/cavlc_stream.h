// Test and bench side of the CAVLC coder: the video DSP's inputs built from
// the standards (Annex B header bytes, macroblock records with T.81 K.5/K.6
// run-size coefficients), random but valid for a decoder.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cavlc_internal.h"

namespace cavlctest {

using cavlc::Coeff;

// Bits most significant first, no escaping (records, headers before escaping).
struct Bits {
  std::vector<std::uint8_t> bytes;
  unsigned n = 0;
  void put(unsigned len, std::uint32_t v) {
    for (unsigned i = len; i-- > 0;) {
      if (n % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1u) bytes.back() |= static_cast<std::uint8_t>(0x80u >> (n % 8));
      ++n;
    }
  }
  void ue(std::uint32_t k) {
    unsigned len = 0;
    while (((k + 1) >> len) > 1) ++len;
    put(len, 0);
    put(len + 1, k + 1);
  }
  void se(std::int32_t v) { ue(v > 0 ? 2 * static_cast<std::uint32_t>(v) - 1 : 2 * static_cast<std::uint32_t>(-v)); }
  void trailing() {
    put(1, 1);
    while (n % 8 != 0) put(1, 0);
  }
  void pad32() {
    while (n % 32 != 0) put(1, 0);
  }
};

// ---- run-size carriage of the DSP (T.81 K.5 / K.6 codes) ----

struct HuffCode {
  unsigned len = 0, code = 0;
};

inline std::vector<HuffCode> huff_codes(const std::uint8_t (&bits)[16], const std::uint8_t (&vals)[162]) {
  std::vector<HuffCode> out(256);
  unsigned code = 0, k = 0;
  for (unsigned len = 1; len <= 16; ++len, code <<= 1)
    for (unsigned i = 0; i < bits[len - 1]; ++i, ++code) out[vals[k++]] = {len, code};
  return out;
}

// One block's pairs; escape[i] forces the 16-bit escape for pair i.
inline void put_block(Bits& b, bool luma, const std::vector<Coeff>& list, int max_coeff, const std::vector<bool>& escape = {}) {
  static const auto luma_codes = huff_codes(cavlc::kLumaBits, cavlc::kLumaVals);
  static const auto chroma_codes = huff_codes(cavlc::kChromaBits, cavlc::kChromaVals);
  const auto& t = luma ? luma_codes : chroma_codes;
  int used = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::int32_t level = list[i].level;
    std::uint32_t mag = static_cast<std::uint32_t>(level < 0 ? -level : level);
    unsigned size = 0;
    while ((mag >> size) != 0) ++size;
    if ((i < escape.size() && escape[i]) || size > 10) {
      b.put(t[0xf0].len, t[0xf0].code);
      b.put(4, list[i].run);
      b.put(16, static_cast<std::uint16_t>(level));
    } else {
      const HuffCode& c = t[list[i].run << 4 | size];
      b.put(c.len, c.code);
      b.put(size, level > 0 ? static_cast<std::uint32_t>(level) : static_cast<std::uint32_t>(level + (1 << size) - 1));
    }
    used += static_cast<int>(list[i].run) + 1;
  }
  if (used < max_coeff) b.put(t[0].len, t[0].code);
}

inline std::vector<std::uint8_t> escape_nal(const std::vector<std::uint8_t>& rbsp) {
  std::vector<std::uint8_t> out;
  unsigned zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline void add_nal(std::vector<std::uint8_t>& out, std::uint8_t header, const Bits& b, bool four = true) {
  if (four) out.push_back(0);
  out.insert(out.end(), {0, 0, 1, header});
  std::vector<std::uint8_t> e = escape_nal(b.bytes);
  out.insert(out.end(), e.begin(), e.end());
}

// SPS (main, POC type 2, two reference frames) and PPS (two list-0
// references by default, deblocking control present), then an SEI.
inline std::vector<std::uint8_t> parameter_sets(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  Bits sps;
  sps.put(8, 77);  // main: B slices
  sps.put(8, 0x40);
  sps.put(8, 30);
  sps.ue(0);
  sps.ue(12);  // log2_max_frame_num_minus4: 16-bit frame_num
  sps.ue(2);  // pic_order_cnt_type
  sps.ue(2);  // num_ref_frames
  sps.put(1, 0);
  sps.ue(width - 1);
  sps.ue(height - 1);
  sps.put(1, 1);  // frame_mbs_only_flag
  sps.put(1, 1);  // direct_8x8_inference_flag
  sps.put(1, 0);
  sps.put(1, 0);
  sps.trailing();
  add_nal(out, 0x67, sps);
  Bits pps;
  pps.ue(0);
  pps.ue(0);
  pps.put(1, 0);
  pps.put(1, 0);
  pps.ue(0);
  pps.ue(1);  // two list-0 references by default
  pps.ue(0);
  pps.put(1, 0);
  pps.put(2, 0);
  pps.se(0);
  pps.se(0);
  pps.se(0);
  pps.put(1, 1);  // deblocking_filter_control_present_flag
  pps.put(1, 0);
  pps.put(1, 0);
  pps.trailing();
  add_nal(out, 0x68, pps, false);
  Bits sei;  // a user-data payload the walk steps over
  sei.put(8, 5);
  sei.put(8, 17);
  for (int i = 0; i < 17; ++i) sei.put(8, i < 16 ? 0x11 * i : 0);
  sei.trailing();
  add_nal(out, 0x06, sei);
  return out;
}

// The slice NAL unit header and slice header, unterminated (the coder
// continues it with the slice data).
enum class Slice { kIdr, kP, kB };

inline std::vector<std::uint8_t> slice_header(Slice type, std::uint32_t frame_num, int refs_override) {
  const bool idr = type == Slice::kIdr;
  Bits s;
  s.ue(0);
  s.ue(idr ? 7 : type == Slice::kP ? 5 : 6);
  s.ue(0);
  s.put(16, frame_num);
  // frame_num 0 and idr_pic_id 65535 make zero bytes that need 00 00 03.
  if (idr) s.ue(65535);
  if (type == Slice::kB) s.put(1, 1);  // direct_spatial_mv_pred_flag
  if (!idr) {
    s.put(1, refs_override > 0 ? 1 : 0);
    if (refs_override > 0) s.ue(static_cast<std::uint32_t>(refs_override - 1));
    if (refs_override > 0 && type == Slice::kB) s.ue(0);
    s.put(1, 0);  // no reordering
    if (type == Slice::kB) s.put(1, 0);
  }
  if (idr) s.put(2, 0);
  else s.put(1, 0);
  s.se(0);   // slice_qp_delta
  s.ue(0);   // deblocking on
  s.se(0);
  s.se(0);
  // Escape the whole bytes only: the last partial byte stays as it is.
  std::vector<std::uint8_t> whole(s.bytes.begin(), s.bytes.begin() + s.n / 8);
  std::vector<std::uint8_t> out = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
  std::vector<std::uint8_t> e = escape_nal(whole);
  out.insert(out.end(), e.begin(), e.end());
  if (s.n % 8 != 0) out.push_back(s.bytes.back());
  return out;
}

// Random records of every kind a P or I slice takes, with valid prediction
// choices (DC for macroblock-edge intra blocks).
struct RecordMaker {
  std::mt19937 rng{1338};
  std::uint32_t mbs = 99;  // macroblocks a picture
  int qp = 26;
  // What ffmpeg's macroblock-type map may show for each macroblock (two
  // characters, choices split by '|') and each macroblock's QP.
  std::vector<std::string> types;
  std::vector<int> qps;
  void next_picture() {
    qp = 26;
    types.clear();
    qps.clear();
  }
  void expect(const char* type) {
    types.emplace_back(type);
    qps.push_back(qp);
  }

  std::int32_t qp_delta(bool coded) {
    if (!coded) return 0;
    int d = static_cast<int>(rng() % 7) - 3;
    if (qp + d < 16 || qp + d > 40) d = -d;
    qp += d;
    return d;
  }
  std::vector<Coeff> block(int max_coeff, bool small = false) {
    std::vector<Coeff> list;
    int used = 0;
    while (used < max_coeff && rng() % 4 != 0) {
      auto run = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % static_cast<unsigned>(max_coeff - used) : 0);
      std::int32_t mag = small || rng() % 8 != 0 ? 1 + static_cast<std::int32_t>(rng() % 2)
                                                 : 1 + static_cast<std::int32_t>(rng() % 3000);
      list.push_back({run, rng() % 2 ? mag : -mag});
      used += static_cast<int>(run) + 1;
    }
    return list;
  }
  void residual(Bits& b, bool i16, std::uint32_t cbp) {
    if (i16) {
      put_block(b, true, block(16), 16);
      if ((cbp & 3u) != 0)
        for (int i = 0; i < 16; ++i) put_block(b, true, block(15, true), 15, {true});
    } else {
      for (int i = 0; i < 16; ++i)
        if ((cbp >> (i / 4)) & 1u) put_block(b, true, block(16, true), 16);
    }
    std::uint32_t chroma = (cbp >> 4) & 3u;
    if (chroma >= 1)
      for (int i = 0; i < 2; ++i) put_block(b, false, block(4), 4);
    if (chroma == 2)
      for (int i = 0; i < 8; ++i) put_block(b, false, block(15, true), 15);
  }
  std::uint32_t motion() {
    auto x = static_cast<std::int32_t>(rng() % 33) - 16, y = static_cast<std::int32_t>(rng() % 17) - 8;
    if (rng() % 32 == 0) x = rng() % 2 ? 8000 : -8000;  // past 12 bits of the 15-bit field
    if (rng() % 32 == 0) y = rng() % 2 ? 1500 : -1500;  // the 12-bit field
    return (static_cast<std::uint32_t>(x) & 0x7fffu) << 16 | (static_cast<std::uint32_t>(y) & 0xfffu);
  }
  static std::uint32_t header(bool skip, bool whole, bool intra, std::uint32_t cbp, std::int32_t qpd,
                              std::uint32_t stat, std::uint32_t ref0, std::uint32_t ref1 = 7,
                              bool direct0 = false) {
    return (skip ? 1u << 31 : 0) | (whole ? 1u << 30 : 0) | (intra ? 1u << 29 : 0) | cbp << 22 |
           (static_cast<std::uint32_t>(qpd) & 63u) << 16 | stat << 8 | (direct0 ? 1u << 7 : 0) | ref0 << 4 | ref1;
  }
  // B records: skip, direct 16x16 with residual, 16x16 on either or both
  // lists, 8x8 of direct and list blocks, intra.
  std::uint32_t b_record(Bits& b, std::uint32_t mb) {
    unsigned start = b.n;
    auto kind = static_cast<unsigned>(rng() % 6);
    if (mb == mbs - 1) kind = 0;
    auto cbp = static_cast<std::uint32_t>(rng() % 48);
    if (kind == 0) {
      b.put(32, header(true, false, false, 0, 0, 3, 0));
      expect("d ");
    } else if (kind == 1) {
      if (cbp == 0) cbp = 33;
      b.put(32, header(true, false, false, cbp, qp_delta(true), 2, 0));
      residual(b, false, cbp);
      expect("D ");
    } else if (kind == 2) {
      auto lists = static_cast<unsigned>(1 + rng() % 3);
      std::uint32_t r0 = (lists & 1u) != 0 ? static_cast<std::uint32_t>(rng() % 2) : 6 + static_cast<std::uint32_t>(rng() % 2);
      std::uint32_t r1 = (lists & 2u) != 0 ? 0u : 7u;
      b.put(32, header(false, true, false, cbp, qp_delta(cbp != 0), 2, r0, r1));
      if ((lists & 1u) != 0) b.put(32, motion());
      if ((lists & 2u) != 0) b.put(32, motion());
      residual(b, false, cbp);
      expect(lists == 1 ? "> " : lists == 2 ? "< " : "X ");
    } else if (kind == 3 || kind == 4) {
      std::array<bool, 4> direct{};
      std::array<std::uint32_t, 4> r0{}, r1{};
      for (int i = 0; i < 4; ++i) {
        auto use = static_cast<unsigned>(rng() % 4);  // 0 direct, 1 list 0, 2 list 1, 3 both
        direct[i] = use == 0;
        r0[i] = (use & 1u) != 0 ? static_cast<std::uint32_t>(rng() % 2) : 6;
        r1[i] = (use & 2u) != 0 ? 0u : 7u;
        if (direct[i]) r0[i] = static_cast<std::uint32_t>(rng() % 2), r1[i] = 0;  // ignored when direct
      }
      b.put(32, header(false, false, false, cbp, qp_delta(cbp != 0), 2, r0[0], r1[0], direct[0]));
      b.put(32, (direct[1] ? 1u << 27 : 0) | r0[1] << 24 | (direct[2] ? 1u << 23 : 0) | r0[2] << 20 |
                    (direct[3] ? 1u << 19 : 0) | r0[3] << 16 | r1[1] << 8 | r1[2] << 4 | r1[3]);
      for (int i = 0; i < 4; ++i)
        if (!direct[i] && r0[i] < 6) b.put(32, motion());
      for (int i = 0; i < 4; ++i)
        if (!direct[i] && r1[i] < 6) b.put(32, motion());
      residual(b, false, cbp);
      expect("X+|D+|<+|>+");
    } else {
      b.put(32, header(false, true, true, 2u << 2 | 1u << 4, qp_delta(true), 0, 0));
      residual(b, true, 1u << 4);
      expect("I ");
    }
    b.pad32();
    return (b.n - start) / 8;
  }
  // One record; answers its length in bytes.
  std::uint32_t record(Bits& b, bool p_slice, std::uint32_t refs, std::uint32_t mb) {
    unsigned start = b.n;
    unsigned kind = p_slice ? rng() % 7 : rng() % 2;
    if (p_slice && mb == mbs - 1) kind = 2;  // the last macroblock skipped
    std::uint32_t cbp = rng() % 48;
    if (kind == 0) {  // intra 16x16, DC prediction
      std::uint32_t ac = rng() % 2, chroma = rng() % 3;
      b.put(32, header(false, true, true, (ac ? 3u : 0u) | 2u << 2 | chroma << 4, qp_delta(true), 0, 0));
      residual(b, true, (ac ? 3u : 0u) | chroma << 4);
      expect("I ");
    } else if (kind == 1) {  // intra 4x4: predicted modes at the edges, any inside
      b.put(32, header(false, false, true, cbp, qp_delta(cbp != 0), 1, 0));
      for (int i = 0; i < 16; ++i) {
        int x = ((i / 4) % 2) * 2 + i % 2, y = (i / 8) * 2 + (i % 4) / 2;
        b.put(4, x > 0 && y > 0 ? rng() % 8 : 8);
      }
      residual(b, false, cbp);
      expect("i ");
    } else if (kind == 2 || kind == 3) {  // P_Skip
      b.put(32, header(true, false, false, 0, 0, 3, 0));
      expect("S ");
    } else if (kind == 4) {  // skip flag with residual: P_L0_16x16
      if (cbp == 0) cbp = 1;
      b.put(32, header(true, false, false, cbp, qp_delta(true), 2, rng() % refs));
      b.put(32, motion());
      residual(b, false, cbp);
      expect("> ");
    } else if (kind == 5) {  // P_L0_16x16
      b.put(32, header(false, true, false, cbp, qp_delta(cbp != 0), 2, rng() % refs));
      b.put(32, motion());
      residual(b, false, cbp);
      expect("> ");
    } else {  // P_8x8, sometimes all references 0
      bool zero = rng() % 2 == 0;
      std::uint32_t r[4];
      for (std::uint32_t& x : r) x = zero ? 0 : rng() % refs;
      b.put(32, header(false, false, false, cbp, qp_delta(cbp != 0), 2, r[0]));
      b.put(32, r[1] << 24 | r[2] << 20 | r[3] << 16);
      for (int i = 0; i < 4; ++i) b.put(32, motion());
      residual(b, false, cbp);
      expect(">+");
    }
    b.pad32();
    return (b.n - start) / 8;
  }
};

}  // namespace cavlctest
