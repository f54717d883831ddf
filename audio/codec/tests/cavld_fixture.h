// Test side of the CAVLD transcoder: a bit writer for hand-made units, the
// module's record over simulated DRAM, Annex B helpers, and a walker of the
// data unit's macroblock records written from their documented layout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "annexb_split.h"
#include "cavld_internal.h"
#include "codec/cavld.h"
#include "soc/dram.h"

namespace cavldtest {

using Bytes = std::vector<std::uint8_t>;

// MSB-first bit writer for hand-made payloads.
struct Bits {
  Bytes out;
  unsigned n = 0;
  void put(unsigned len, std::uint64_t v) {
    for (unsigned i = len; i-- > 0;) {
      if (n % 8 == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
      ++n;
    }
  }
  // A code written as a string of 0 and 1 (spaces allowed).
  void code(const char* s) {
    for (; *s != 0; ++s)
      if (*s != ' ') put(1, *s == '1' ? 1 : 0);
  }
  void ue(std::uint64_t k) {
    unsigned len = 0;
    while (((k + 1) >> (len + 1)) != 0) ++len;
    put(len, 0);
    put(len + 1, k + 1);
  }
  void se(std::int64_t v) { ue(v > 0 ? 2 * static_cast<std::uint64_t>(v) - 1 : 2 * static_cast<std::uint64_t>(-v)); }
  Bytes trailing() {
    put(1, 1);
    while (n % 8 != 0) put(1, 0);
    return out;
  }
};

// Sequence parameter set 0, profile 66, level 30: a 20x15-macroblock picture
// by default.
struct SpsFields {
  unsigned profile = 66;
  unsigned poc_type = 2;
  unsigned cycle = 0;  // offset_for_ref_frame values (picture order type 1)
  std::uint64_t width_minus1 = 19, height_minus1 = 14;
  unsigned frame_mbs_only = 1;
  unsigned ref_frames = 2;
};

// Sequence parameter set, clause 7.3.2.1: frame_num of 4 bits; type 1 with
// delta_pic_order_always_zero_flag set, so the slice header has no order
// fields for either type used here.
inline Bytes sps_unit(const SpsFields& f) {
  Bits b;
  b.put(8, 0x67);
  b.put(8, f.profile);
  b.put(8, 0xC0);  // constraint_set0/1, reserved zeros
  b.put(8, 30);
  b.ue(0);  // seq_parameter_set_id
  b.ue(0);  // log2_max_frame_num_minus4
  b.ue(f.poc_type);
  if (f.poc_type == 1) {
    b.put(1, 1);  // delta_pic_order_always_zero_flag
    b.se(0);
    b.se(0);
    b.ue(f.cycle);
    for (unsigned i = 0; i < f.cycle; ++i) b.se(static_cast<int>(i % 7) - 3);
  }
  b.ue(f.ref_frames);  // num_ref_frames
  b.put(1, 0);
  b.ue(f.width_minus1);
  b.ue(f.height_minus1);
  b.put(1, f.frame_mbs_only);
  if (f.frame_mbs_only == 0) b.put(1, 0);  // mb_adaptive_frame_field_flag
  b.put(1, 1);                              // direct_8x8_inference_flag
  b.put(1, 0);                              // frame_cropping_flag
  b.put(1, 0);                              // vui_parameters_present_flag
  return b.trailing();
}

// Picture parameter set 0 over sequence set 0: CAVLC unless entropy is set,
// two references by default, deblocking control present.
struct PpsFields {
  unsigned entropy = 0, slice_groups_minus1 = 0, l0_minus1 = 1, weighted = 0, bipred = 0;
  int init_qp_minus26 = -3;
};

inline Bytes pps_unit(const PpsFields& f) {
  Bits b;
  b.put(8, 0x68);
  b.ue(0);
  b.ue(0);
  b.put(1, f.entropy);
  b.put(1, 0);
  b.ue(f.slice_groups_minus1);
  b.ue(f.l0_minus1);
  b.ue(0);
  b.put(1, f.weighted);
  b.put(2, f.bipred);
  b.se(f.init_qp_minus26);
  b.se(0);
  b.se(0);
  b.put(3, 0b100);  // deblocking control present
  return b.trailing();
}

// An IDR or non-IDR slice header for sets with frame_num of 4 bits, no
// picture order fields and deblocking control present, then the bytes of
// slice data.
inline Bytes slice_unit(unsigned first_mb, unsigned type, bool idr, const Bytes& data = {0xA5}) {
  Bits b;
  b.put(8, idr ? 0x65 : 0x41);
  b.ue(first_mb);
  b.ue(type);
  b.ue(0);
  b.put(4, idr ? 0 : 1);
  if (idr) b.ue(0);
  if (!idr && type % 5 == 0) b.put(2, 0);  // no override, no reordering
  b.put(idr ? 2 : 1, 0);                     // marking
  b.se(0);
  b.ue(1);
  for (std::uint8_t d : data) b.put(8, d);
  return b.trailing();
}

// Guard bytes on both sides of out_buf show writes outside it.
constexpr std::uint32_t kGuardBytes = 256;

struct Bench {
  std::unique_ptr<soc::Dram> dram;
  std::uint32_t win = soc::kDramBase + 0x400000;
  std::uint32_t out = soc::kDramBase + 0x500000;
  std::uint32_t work = soc::kDramBase + 0x600000;
  Bench() {
    if (!soc::dram_present()) dram = std::make_unique<soc::Dram>();
    std::memset(dram_span(work, 0xA000), 0, 0xA000);
    std::memset(dram_span(out - kGuardBytes, kCavldOutBufBytes + 2 * kGuardBytes), 0x5A,
                kCavldOutBufBytes + 2 * kGuardBytes);
    cavld_cfg = {};
    cavld_cfg.out_buf = out;
    cavld_cfg.work_mem = work;
    cavld_cfg.out_ring_base = soc::kDramBase + 0x700000;
    cavld_setup();
    cavld_init();
  }
  void place(const Bytes& unit, std::uint32_t out_at) {
    std::memcpy(dram_span(win, static_cast<std::uint32_t>(unit.size())), unit.data(), unit.size());
    cavld_cfg.win_start = cavld_cfg.cur = win;
    cavld_cfg.win_end = win + static_cast<std::uint32_t>(unit.size()) - 1;
    cavld_cfg.out_pos = out + out_at;
  }
  static Bytes stream(std::uint32_t from, std::uint32_t to) {
    Bytes s;
    for (std::uint32_t a = from; a < to; a += 4) {
      std::uint32_t w;
      std::memcpy(&w, dram_span(a, 4), 4);
      for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<std::uint8_t>(w >> sh));
    }
    return s;
  }
  // Places a window and walks it to its slice as cavld_decode_slice does,
  // then ends the (empty) data unit: the output bytes, in stream order.
  int walk(const Bytes& unit, Bytes* out_bytes, std::uint32_t out_at = 0) {
    place(unit, out_at);
    cavld_out.pending = cavld_out.pending_bits = cavld_out.end_of_sequence = cavld_out.words = 0;
    cavld_out.overflow = 0;
    cavld_out.wp = cavld_cfg.out_pos;
    const int rc = cavld_next_nal();
    if (rc == 0) {
      cavld_out.payload_start = cavld_out.wp;
      cavld_slice_end();
    }
    *out_bytes = stream(cavld_cfg.out_pos, cavld_out.wp);
    return rc;
  }
  // One cavld_decode_slice over an access unit: the output bytes from the
  // old out_pos to the new one (empty when the call kept it).
  Bytes decode(const Bytes& unit, std::uint32_t out_at = 0) {
    place(unit, out_at);
    const std::uint32_t before = cavld_cfg.out_pos;
    cavld_decode_slice();
    return stream(before, cavld_cfg.out_pos);
  }
  bool guards_intact() const {
    const auto* lo = static_cast<const std::uint8_t*>(dram_span(out - kGuardBytes, kGuardBytes));
    const auto* hi = static_cast<const std::uint8_t*>(dram_span(out + kCavldOutBufBytes, kGuardBytes));
    for (std::uint32_t i = 0; i < kGuardBytes; ++i)
      if (lo[i] != 0x5A || hi[i] != 0x5A) return false;
    return true;
  }
};

inline Bytes unescape(const Bytes& u) {
  Bytes o;
  unsigned zeros = 0;
  for (std::uint8_t b : u) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    o.push_back(b);
  }
  return o;
}

inline void append_unit(Bytes* to, const Bytes& unit) {
  for (std::uint8_t b : {0, 0, 0, 1}) to->push_back(b);
  to->insert(to->end(), unit.begin(), unit.end());
}

inline Bytes window(const std::vector<Bytes>& units) {
  Bytes w;
  for (const Bytes& u : units) append_unit(&w, u);
  return w;
}

inline std::uint32_t be32(const Bytes& s, std::size_t at) {
  return std::uint32_t{s[at]} << 24 | std::uint32_t{s[at + 1]} << 16 | std::uint32_t{s[at + 2]} << 8 | s[at + 3];
}

// The data unit of an output stream: its payload (L bytes from V bytes after
// V's field). Empty when there is none.
inline Bytes data_unit_payload(const Bytes& s) {
  for (std::size_t p = 0; p + 13 <= s.size(); p += 4)
    if (be32(s, p) == 1 && s[p + 4] == 0x3B) {
      const std::size_t l = be32(s, p + 5), v = be32(s, p + 9);
      const std::size_t at = p + 13 + v;
      if (at + l > s.size()) return {};
      return Bytes(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + l));
    }
  return {};
}

// Walks the macroblock records of a payload by the documented layout: the
// kind from the first word, the header word's coded block pattern, each
// block's T.81 run-size pairs (codes from K.5 / K.6 as given) to its end
// code or its last position, 1 bits to the next word. Fails on anything
// else; answers the records and their header words.
struct RecordWalk {
  struct Code {
    unsigned len, code, run, size;
  };
  std::vector<Code> luma, chroma;
  const Bytes& p;
  std::size_t bit = 0;
  std::vector<std::uint32_t> headers;
  std::string error;

  explicit RecordWalk(const Bytes& payload, const std::vector<Code>& l, const std::vector<Code>& c)
      : luma(l), chroma(c), p(payload) {}
  unsigned get(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) {
      if (bit / 8 >= p.size()) throw std::string("record runs past the payload");
      v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return v;
  }
  std::uint32_t word() { return get(32); }
  void block(bool is_luma, unsigned positions) {
    const auto& t = is_luma ? luma : chroma;
    unsigned used = 0;
    while (used < positions) {
      unsigned len = 0, code = 0;
      const Code* hit = nullptr;
      while (hit == nullptr) {
        code = code << 1 | get(1);
        if (++len > 16) throw std::string("no run-size code");
        for (const Code& c : t)
          if (c.len == len && c.code == code) hit = &c;
      }
      if (hit->run == 0 && hit->size == 0) return;  // end of block
      unsigned run = hit->run;
      if (hit->run == 15 && hit->size == 0) {
        run = get(4);
        if (get(16) == 0) throw std::string("escape of level 0");
      } else {
        get(hit->size);
      }
      used += run + 1;
      if (used > positions) throw std::string("pairs past the block's positions");
    }
  }
  // Answers the count of records; error names what broke.
  std::size_t walk(std::size_t records) {
    try {
      for (std::size_t n = 0; n < records; ++n) {
        std::uint32_t w = word();
        if ((w & 0x80000000u) == 0) {
          const bool intra = (w & (1u << 29)) != 0, whole = (w & (1u << 30)) != 0;
          if (intra && !whole) {
            word();
            word();
          } else if (!intra && whole) {
            word();
          } else if (!intra) {
            for (int i = 0; i < 5; ++i) word();
          }
          if (!(intra && whole)) {
            const std::uint32_t flags = w;
            w = word();
            if ((w & ~0x0FFF3F08u & ~(1u << 31)) != (flags & ~0x0FFF3F08u & ~(1u << 31)))
              throw std::string("flags word is not the header's");
          }
        }
        headers.push_back(w);
        const bool intra = (w & (1u << 29)) != 0, whole = (w & (1u << 30)) != 0;
        const unsigned cbp = (w >> 22) & 63u;
        unsigned chroma_value = cbp >> 4;
        if (intra && whole) {
          block(true, 16);
          if ((w & (1u << 22)) != 0)
            for (int i = 0; i < 16; ++i) block(true, 15);
        } else {
          for (unsigned b8 = 0; b8 < 4; ++b8)
            if ((cbp & (1u << b8)) != 0)
              for (int i = 0; i < 4; ++i) block(true, 16);
        }
        if (chroma_value > 2) throw std::string("chroma value 3");
        if (chroma_value != 0)
          for (int i = 0; i < 2; ++i) block(false, 4);
        if (chroma_value == 2)
          for (int i = 0; i < 8; ++i) block(false, 15);
        while (bit % 32 != 0)
          if (get(1) != 1) throw std::string("padding bit 0");
      }
      // The payload's zero words after the last record.
      while (bit / 8 < p.size())
        if (get(1) != 0) throw std::string("data after the last record");
    } catch (const std::string& e) {
      error = e + " at record " + std::to_string(headers.size()) + ", bit " + std::to_string(bit);
    }
    return headers.size();
  }
};

}  // namespace cavldtest
