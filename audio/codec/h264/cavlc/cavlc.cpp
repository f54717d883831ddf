// CAVLC encoder: header walk, macroblock layer and residual of one picture.
#include "codec/cavlc.h"

#include <array>
#include <cstring>

#include "cavlc_internal.h"
#include "soc/dram.h"

// Exchange block between the caller and the encoder. The ring bounds and pointers go in; sizes,
// error codes, bit counts and the advanced macroblock read pointer come out. src_size serves both
// ways: the header byte budget on entry, the header bytes walked on return.
cavlc_cfg_t cavlc_cfg{};

namespace cavlc {
namespace {

// Pictures up to 8192 x 8192 pixels.
constexpr std::uint32_t kMaxMbCols = 512;
constexpr std::uint32_t kMaxMbRows = 512;
// Later pictures are still coded, but their bit counts are not recorded.
constexpr std::uint32_t kResultPictures = 6;

enum SliceType : std::uint32_t { kP = 0, kB = 1, kI = 2, kSP = 3, kSI = 4 };

// Reads the header ring's raw bytes from a mark. Emulation-prevention bytes
// are stepped over while reading syntax; positions count raw bits, so the
// copy takes the bytes as they are.
class HeaderReader {
 public:
  // The mark is an offset into the ring, not an address, and size must not be zero because byte_at
  // divides by it.
  void start(const std::uint8_t* ring, std::uint32_t size, std::uint32_t mark) {
    ring_ = ring;
    size_ = size;
    mark_ = mark;
    bit_ = 0;
    zeros_ = 0;
  }
  std::uint8_t byte_at(std::uint64_t index) const {
    return ring_[static_cast<std::uint32_t>((mark_ + index) % size_)];
  }
  // Bits come most significant first. The emulation check runs just once per byte, on its first
  // bit.
  std::uint32_t get_bit() {
    if ((bit_ & 7) == 0) enter_byte();
    std::uint32_t b = (byte_at(bit_ >> 3) >> (7 - (bit_ & 7))) & 1u;
    ++bit_;
    return b;
  }
  std::uint32_t get(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 1 | get_bit();
    return v;
  }
  // Exp-Golomb: the leading zeros give the number of bits after the one. 00101 has two zeros, so
  // the value is 3 + 1 = 4.
  std::uint32_t get_ue() {
    unsigned zeros = 0;
    while (get_bit() == 0 && zeros < 32) ++zeros;
    // An overlong code yields the largest value, which the range checks in the parameter set
    // parsers can turn down.
    if (zeros >= 32) return 0xffffffffu;
    return static_cast<std::uint32_t>((1ull << zeros) - 1 + get(zeros));
  }
  // Odd codes are positive and even ones negative: 3 gives 2, 4 gives -2. The sum is 64 bits wide
  // so that the largest code does not wrap to zero.
  std::int32_t get_se() {
    std::uint32_t k = get_ue();
    auto half = static_cast<std::int32_t>((static_cast<std::uint64_t>(k) + 1) / 2);
    return (k & 1u) != 0 ? half : -half;
  }
  // Raw bits from the mark.
  std::uint64_t bits() const { return bit_; }
  // After a jump the zero count starts afresh, since the bytes before the new position were not
  // read through enter_byte.
  void set_bits(std::uint64_t b) {
    bit_ = b;
    zeros_ = 0;
  }
  void align() { bit_ = (bit_ + 7) & ~std::uint64_t{7}; }

 private:
  // In 00 00 03 the 03 is stepped over by moving the raw position a whole byte, so bits() still
  // counts it and the header copy keeps it.
  void enter_byte() {
    std::uint8_t b = byte_at(bit_ >> 3);
    if (zeros_ >= 2 && b == 3) {
      bit_ += 8;
      zeros_ = 0;
      b = byte_at(bit_ >> 3);
    }
    zeros_ = b == 0 ? zeros_ + 1 : 0;
  }
  const std::uint8_t* ring_ = nullptr;
  std::uint32_t size_ = 1, mark_ = 0;
  std::uint64_t bit_ = 0;
  unsigned zeros_ = 0;
};

// The defaults stand for syntax elements a stream may leave out; chroma_format_idc stays 1 for
// profiles that do not send it.
struct Sps {
  std::uint32_t profile_idc = 0, chroma_format_idc = 1, log2_max_frame_num_minus4 = 0, pic_order_cnt_type = 0,
                log2_max_poc_lsb_minus4 = 0, delta_pic_order_always_zero_flag = 0, width_mbs = 0,
                height_map_units = 0, frame_mbs_only_flag = 1, direct_8x8_inference_flag = 0;
};

struct Pps {
  std::uint32_t entropy_coding_mode_flag = 0, pic_order_present_flag = 0, num_slice_groups_minus1 = 0,
                num_ref_idx_l0_active_minus1 = 0, num_ref_idx_l1_active_minus1 = 0, weighted_pred_flag = 0,
                weighted_bipred_idc = 0, deblocking_filter_control_present_flag = 0,
                redundant_pic_cnt_present_flag = 0;
};

// Outlives a picture: when no slice header can be parsed, the slice type and reference counts of
// the previous one stay in force until cavlc_init resets them.
struct PicState {
  std::uint32_t slice_type = kI;
  std::uint32_t refs_l0 = 1, refs_l1 = 1;
  std::uint32_t width = 0, height = 0, size = 0;  // in macroblocks
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t mb = 0, col = 0, row = 0;
  std::uint32_t skip_run = 0;
  // Current macroblock.
  std::uint32_t mb_class = 0, cbp = 0, stat = 0;
};

// Macroblock classes left for the residual coder.
constexpr std::uint32_t kClassSkip = 0, kClassInter16 = 1, kClass8x8 = 8, kClassIntra4 = 9, kClassIntra16 = 10;

struct Coder {
  bool sps_seen = false, pps_seen = false;
  Sps sps;
  Pps pps;
  PicState pic;
  BitWriter w;
  MbReader r;
  HeaderReader h;
  // TotalCoeff of the last macroblock coded in each column: rows 0-3 luma,
  // rows 4-5 chroma AC (columns 0-1 Cb, 2-3 Cr).
  std::array<std::array<std::array<std::int8_t, 4>, 6>, kMaxMbCols> nz{};
};

// The single coder instance. cavlc_encode keeps all its working state here, so two pictures cannot
// be coded at the same time.
Coder g;

// The limit is the address of the last byte inside the ring, hence the added one.
std::uint8_t* ring(std::uint32_t base, std::uint32_t limit) {
  return static_cast<std::uint8_t*>(dram_span(base, limit - base + 1));
}

// ---- header walk ----

// Moves to the next start code (or the budget); answers false at the budget.
bool skip_to_start_code(HeaderReader& h, std::uint64_t budget) {
  h.align();
  // All three bytes of a start code have to lie within the budget.
  for (std::uint64_t i = h.bits() >> 3; (i + 3) * 8 <= budget; ++i) {
    if (h.byte_at(i) == 0 && h.byte_at(i + 1) == 0 && h.byte_at(i + 2) == 1) {
      // A four-byte start code begins one byte earlier.
      if (i > (h.bits() >> 3) && h.byte_at(i - 1) == 0) --i;
      h.set_bits(i * 8);
      return true;
    }
  }
  // Parking at the budget is what ends the loop in walk_header.
  h.set_bits(budget);
  return false;
}

// At a start code: steps over it; answers its length in bits.
unsigned take_start_code(HeaderReader& h) {
  std::uint64_t i = h.bits() >> 3;
  // Counts on skip_to_start_code having stopped here: a third zero byte can then only belong to
  // the four-byte form.
  unsigned len = h.byte_at(i) == 0 && h.byte_at(i + 1) == 0 && h.byte_at(i + 2) == 0 ? 32 : 24;
  h.set_bits(h.bits() + len);
  return len;
}

// Values that are not kept must still be read, because each variable-length field decides where
// the next begins. False means the set uses something this coder does not handle.
bool parse_sps(HeaderReader& h, Sps& s) {
  s = Sps{};
  s.profile_idc = h.get(8);
  h.get(16);  // constraint flags, reserved bits, level_idc
  h.get_ue();
  // Only these profiles carry the chroma format, bit depth and scaling fields; reading them for
  // another profile would shift everything after them.
  if (s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 || s.profile_idc == 144) {
    s.chroma_format_idc = h.get_ue();
    h.get_ue();
    h.get_ue();
    h.get(1);
    if (h.get(1) != 0) return false;  // scaling matrices are not read
  }
  s.log2_max_frame_num_minus4 = h.get_ue();
  s.pic_order_cnt_type = h.get_ue();
  if (s.pic_order_cnt_type == 0) {
    s.log2_max_poc_lsb_minus4 = h.get_ue();
  } else if (s.pic_order_cnt_type == 1) {
    s.delta_pic_order_always_zero_flag = h.get(1);
    h.get_se();
    h.get_se();
    std::uint32_t n = h.get_ue();
    if (n > 255) return false;
    for (std::uint32_t i = 0; i < n; ++i) h.get_se();
  }
  h.get_ue();  // num_ref_frames
  h.get(1);
  // A failed code wraps to 0 with the added one and is then refused by the lower bound in the
  // final check.
  s.width_mbs = h.get_ue() + 1;
  s.height_map_units = h.get_ue() + 1;
  s.frame_mbs_only_flag = h.get(1);
  if (s.frame_mbs_only_flag == 0) h.get(1);
  s.direct_8x8_inference_flag = h.get(1);
  // Admits monochrome and 4:2:0 frames without field coding. The width bound also keeps the column
  // index inside the nz array.
  return s.chroma_format_idc <= 1 && s.log2_max_frame_num_minus4 <= 12 && s.log2_max_poc_lsb_minus4 <= 12 &&
         s.width_mbs >= 1 && s.width_mbs <= kMaxMbCols && s.height_map_units >= 1 &&
         s.height_map_units <= kMaxMbRows && s.frame_mbs_only_flag == 1;
}

bool parse_pps(HeaderReader& h, Pps& p) {
  p = Pps{};
  h.get_ue();
  h.get_ue();
  p.entropy_coding_mode_flag = h.get(1);
  p.pic_order_present_flag = h.get(1);
  p.num_slice_groups_minus1 = h.get_ue();
  if (p.num_slice_groups_minus1 != 0) return false;  // slice groups are not read
  p.num_ref_idx_l0_active_minus1 = h.get_ue();
  p.num_ref_idx_l1_active_minus1 = h.get_ue();
  p.weighted_pred_flag = h.get(1);
  p.weighted_bipred_idc = h.get(2);
  h.get_se();
  h.get_se();
  h.get_se();
  p.deblocking_filter_control_present_flag = h.get(1);
  h.get(1);
  p.redundant_pic_cnt_present_flag = h.get(1);
  // A set that selects CABAC is refused, as the macroblock layer here writes CAVLC alone.
  return p.entropy_coding_mode_flag == 0 && p.num_ref_idx_l0_active_minus1 < 32 &&
         p.num_ref_idx_l1_active_minus1 < 32;
}

void parse_reordering(HeaderReader& h) {
  if (h.get(1) == 0) return;
  // The bound ends the loop on damaged data that never supplies the closing code 3.
  for (int guard = 0; guard < 64; ++guard) {
    std::uint32_t idc = h.get_ue();
    if (idc == 3 || idc > 5) return;
    h.get_ue();
  }
}

void parse_pred_weight(HeaderReader& h, const Sps& s, std::uint32_t refs_l0, std::uint32_t refs_l1, bool b) {
  h.get_ue();
  if (s.chroma_format_idc != 0) h.get_ue();
  for (int list = 0; list < (b ? 2 : 1); ++list) {
    std::uint32_t n = list == 0 ? refs_l0 : refs_l1;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (h.get(1) != 0) {
        h.get_se();
        h.get_se();
      }
      // Chroma has a weight and an offset for each of Cb and Cr, four values in all.
      if (s.chroma_format_idc != 0 && h.get(1) != 0)
        for (int k = 0; k < 4; ++k) h.get_se();
    }
  }
}

void parse_ref_marking(HeaderReader& h, bool idr) {
  if (idr) {
    h.get(2);
    return;
  }
  if (h.get(1) == 0) return;
  for (int guard = 0; guard < 64; ++guard) {
    std::uint32_t op = h.get_ue();
    if (op == 0 || op > 6) return;
    // Operation 5 has no operand, and operation 3 has a second one.
    if (op == 1 || op == 3 || op == 2 || op == 6 || op == 4) h.get_ue();
    if (op == 3) h.get_ue();
  }
}

// Reads in strict bitstream order. What counts is the position it stops at, where the macroblock
// data will be appended; of the values, just the slice type and reference counts are kept.
void parse_slice_header(Coder& c, std::uint32_t nal_type, std::uint32_t nal_ref_idc) {
  HeaderReader& h = c.h;
  const Sps& s = c.sps;
  const Pps& p = c.pps;
  h.get_ue();  // first_mb_in_slice
  std::uint32_t type = h.get_ue();
  if (type > 4) type -= 5;
  if (type > 4) type = kI;
  h.get_ue();  // pic_parameter_set_id
  h.get(s.log2_max_frame_num_minus4 + 4);
  if (nal_type == 5) h.get_ue();
  if (s.pic_order_cnt_type == 0) {
    h.get(s.log2_max_poc_lsb_minus4 + 4);
    if (p.pic_order_present_flag != 0) h.get_se();
  }
  if (s.pic_order_cnt_type == 1 && s.delta_pic_order_always_zero_flag == 0) {
    h.get_se();
    if (p.pic_order_present_flag != 0) h.get_se();
  }
  if (p.redundant_pic_cnt_present_flag != 0) h.get_ue();
  if (type == kB) h.get(1);
  // The picture parameter set gives the default counts, which the slice may override.
  std::uint32_t l0 = p.num_ref_idx_l0_active_minus1, l1 = p.num_ref_idx_l1_active_minus1;
  if (type == kP || type == kSP || type == kB) {
    if (h.get(1) != 0) {
      l0 = h.get_ue();
      if (type == kB) l1 = h.get_ue();
    }
  }
  if (type != kB) l1 = 0;
  if (l0 > 31) l0 = 31;
  if (l1 > 31) l1 = 31;
  if (type != kI && type != kSI) {
    parse_reordering(h);
    if (type == kB) parse_reordering(h);
  }
  // Bi-prediction mode 2 derives its weights implicitly, so a table follows for mode 1 only.
  if ((p.weighted_pred_flag != 0 && (type == kP || type == kSP)) || (p.weighted_bipred_idc == 1 && type == kB))
    parse_pred_weight(h, s, l0 + 1, l1 + 1, type == kB);
  if (nal_ref_idc != 0) parse_ref_marking(h, nal_type == 5);
  h.get_se();  // slice_qp_delta
  if (type == kSP) h.get(1);
  if (type == kSP || type == kSI) h.get_se();
  if (p.deblocking_filter_control_present_flag != 0) {
    // Value 1 turns the deblocking filter off, and then no offsets follow.
    if (h.get_ue() != 1) {
      h.get_se();
      h.get_se();
    }
  }
  c.pic.slice_type = type;
  c.pic.refs_l0 = l0 + 1;
  c.pic.refs_l1 = l1 + 1;
}

// Walks the header bytes; answers the raw bits up to the end of the slice
// header, or 0 without a usable slice. Copies what it walked.
std::uint64_t walk_header(Coder& c, std::uint64_t budget, bool* parsed) {
  HeaderReader& h = c.h;
  bool slice = false;
  *parsed = false;
  while (h.bits() < budget && skip_to_start_code(h, budget)) {
    take_start_code(h);
    h.get(1);
    std::uint32_t ref_idc = h.get(2), type = h.get(5);
    if (h.bits() >= budget) break;
    if (type == 1 || type == 5) {
      // A slice ends the walk even when the sets are lacking; parsed then stays false and
      // cavlc_encode reports error 2.
      if (c.sps_seen && c.pps_seen) {
        parse_slice_header(c, type, ref_idc);
        *parsed = true;
      }
      slice = true;
      break;
    }
    // The first set accepted holds until cavlc_init. Later ones are still copied to the output but
    // not parsed.
    if (type == 7 && !c.sps_seen) {
      Sps s;
      // Parsing into a local keeps a refused set from touching the coder's state.
      if (parse_sps(h, s)) {
        c.sps = s;
        c.sps_seen = true;
      }
    } else if (type == 8 && !c.pps_seen) {
      Pps p;
      if (parse_pps(h, p)) {
        c.pps = p;
        c.pps_seen = true;
      }
    }
    // The rest of the unit is walked over to the next start code.
    h.align();
  }
  std::uint64_t bits = slice ? h.bits() : budget;
  if (bits > budget && !slice) bits = budget;
  // The walked bytes as they are, then the partial last byte pending.
  for (std::uint64_t i = 0; i < (bits >> 3); ++i) c.w.raw_byte(h.byte_at(i));
  unsigned rest = static_cast<unsigned>(bits & 7);
  // With 83 header bits, ten bytes were copied above and the top three bits of the eleventh go
  // here, so macroblock data follows on mid-byte.
  if (rest != 0) c.w.put(rest, static_cast<std::uint32_t>(h.byte_at(bits >> 3) >> (8 - rest)));
  return slice ? bits : 0;
}

// ---- macroblock layer ----

std::int32_t sext(std::uint32_t v, unsigned bits) {
  // Flipping the sign bit and subtracting it extends the sign: 63 in 6 bits becomes 31 - 32 = -1.
  std::uint32_t m = 1u << (bits - 1);
  v &= (m << 1) - 1u;
  return static_cast<std::int32_t>(v ^ m) - static_cast<std::int32_t>(m);
}

// The reference count shapes the code: one reference needs no bits, two take a single inverted
// bit, more use Exp-Golomb.
void put_te(BitWriter& w, std::uint32_t refs, std::uint32_t idx) {
  if (refs <= 1) return;
  if (refs == 2) {
    w.put(1, idx == 0 ? 1u : 0u);
    return;
  }
  w.put_ue(idx);
}

// One word holds both components: 15 signed bits from bit 16, written first, and 12 signed bits at
// the bottom.
void put_mvd(BitWriter& w, std::uint32_t motion) {
  w.put_se(sext(motion >> 16, 15));
  w.put_se(sext(motion, 12));
}

// The quantiser change is written only when some block is coded; otherwise the syntax has no place
// for it.
void put_cbp_qp(BitWriter& w, std::uint32_t cbp, bool intra, std::int32_t qp_delta) {
  w.put_ue(intra ? kCbpIntraCode[cbp] : kCbpInterCode[cbp]);
  if (cbp != 0) w.put_se(qp_delta);
}

void flush_skip_run(PicState& p, BitWriter& w) {
  w.put_ue(p.skip_run);
  p.skip_run = 0;
}

// Turns one macroblock record's header into syntax and leaves mb_class and cbp for mb_residual.
// Each branch must take exactly the mode and motion words its kind of record holds, because the
// coefficients follow directly in the same reader.
void mb_header(Coder& c) {
  PicState& p = c.pic;
  BitWriter& w = c.w;
  MbReader& r = c.r;
  std::uint32_t hw = r.get(32);
  bool skip = (hw >> 31) & 1u, whole = (hw >> 30) & 1u, intra = (hw >> 29) & 1u;
  std::uint32_t cbp = (hw >> 22) & 63u;
  std::int32_t qp_delta = sext(hw >> 16, 6);
  std::uint32_t chroma_pred = (hw >> 12) & 3u;
  p.stat = (hw >> 8) & 15u;
  std::uint32_t ref0 = (hw >> 4) & 7u, ref1 = hw & 7u;
  bool inter_slice = p.slice_type == kP || p.slice_type == kSP || p.slice_type == kB;
  // Intra types are numbered after the inter types of the slice: they start at 5 in P slices and
  // at 23 in B slices.
  std::uint32_t intra_offset = p.slice_type == kB ? 23 : inter_slice ? 5 : 0;
  // For a whole intra macroblock bits 2 and 3 carry the prediction mode, so the limit of the
  // pattern code does not apply.
  if (cbp > 47 && !(intra && whole)) cbp = 47;

  // Outside P, SP and B slices a macroblock is coded as intra whatever its flag says.
  if (intra || !inter_slice) {
    if (inter_slice) flush_skip_run(p, w);
    if (whole) {
      std::uint32_t ac = (cbp & 3u) != 0 ? 1 : 0, mode = (cbp >> 2) & 3u, chroma = (cbp >> 4) & 3u;
      if (chroma > 2) chroma = 2;
      // In a P slice, mode 2 with chroma 1 and AC present gives 5 + 1 + 2 + 4 + 12 = 24.
      w.put_ue(intra_offset + 1 + mode + 4 * chroma + 12 * ac);
      if (p.chroma_format_idc != 0) w.put_ue(chroma_pred);
      w.put_se(qp_delta);
      p.mb_class = kClassIntra16;
      p.cbp = (cbp & 0x33u) | (chroma << 4);
      return;
    }
    w.put_ue(intra_offset);
    for (int k = 0; k < 2; ++k) {
      std::uint32_t modes = r.get(32);
      for (int i = 7; i >= 0; --i) {
        std::uint32_t code = (modes >> (4 * i)) & 15u;
        // Bit 3 means the predicted mode is used and costs one bit; otherwise the clear flag and
        // the three mode bits go out together as four.
        if ((code & 8u) != 0) w.put(1, 1);
        else w.put(4, code);
      }
    }
    if (p.chroma_format_idc != 0) w.put_ue(chroma_pred);
    put_cbp_qp(w, cbp, true, qp_delta);
    p.mb_class = kClassIntra4;
    p.cbp = cbp;
    return;
  }

  bool last = p.mb + 1 >= p.size;
  if (skip && cbp == 0) {
    ++p.skip_run;
    // A run is normally written ahead of the next coded macroblock; after the last one there is
    // none, so it goes out here.
    if (last && p.skip_run > 0) flush_skip_run(p, w);
    p.mb_class = kClassSkip;
    p.cbp = 0;
    return;
  }
  // Every coded macroblock of an inter slice is preceded by a run, even a run of zero.
  flush_skip_run(p, w);
  if (p.slice_type != kB) {
    // A skip flag with coefficients cannot be sent as a skip, so it is coded as a 16x16 partition
    // with its motion word.
    if (skip || whole) {
      w.put_ue(0);
      put_te(w, p.refs_l0, ref0);
      put_mvd(w, r.get(32));
      put_cbp_qp(w, cbp, false, qp_delta);
      p.mb_class = kClassInter16;
      p.cbp = cbp;
      return;
    }
    std::uint32_t part = r.get(32);
    std::array<std::uint32_t, 4> refs = {ref0, (part >> 24) & 7u, (part >> 20) & 7u, (part >> 16) & 7u};
    bool ref0_only = refs[0] == 0 && refs[1] == 0 && refs[2] == 0 && refs[3] == 0;
    // Type 4 states that all four references are 0 and saves sending the indices; type 3 needs
    // them.
    w.put_ue(ref0_only ? 4 : 3);
    w.put(4, 0xf);  // four sub_mb_type P_L0_8x8
    if (!ref0_only)
      for (std::uint32_t ref : refs) put_te(w, p.refs_l0, ref);
    for (int i = 0; i < 4; ++i) put_mvd(w, r.get(32));
    put_cbp_qp(w, cbp, false, qp_delta);
    p.mb_class = kClass8x8;
    p.cbp = cbp;
    return;
  }
  // B slice.
  if (skip) {  // B_Direct_16x16 with residual
    // Direct mode derives its motion, so no reference or motion word is read or written. The class
    // says skip, but cbp still makes mb_residual code the coefficients.
    w.put_ue(0);
    put_cbp_qp(w, cbp, false, qp_delta);
    p.mb_class = kClassSkip;
    p.cbp = cbp;
    return;
  }
  if (whole) {
    // Reference values 6 and 7 mark a list as unused; with neither list in use the macroblock
    // falls back to direct mode.
    bool l0 = ref0 < 6, l1 = ref1 < 6;
    if (!l0 && !l1) {
      w.put_ue(0);
      put_cbp_qp(w, cbp, false, qp_delta);
      p.mb_class = kClassSkip;
      p.cbp = cbp;
      return;
    }
    w.put_ue(l0 && l1 ? 3 : l0 ? 1 : 2);
    if (l0) put_te(w, p.refs_l0, ref0);
    if (l1) put_te(w, p.refs_l1, ref1);
    if (l0) put_mvd(w, r.get(32));
    if (l1) put_mvd(w, r.get(32));
    put_cbp_qp(w, cbp, false, qp_delta);
    p.mb_class = kClassInter16;
    p.cbp = cbp;
    return;
  }
  std::uint32_t part = r.get(32);
  // Each block's direct flag sits just above its list 0 reference: bit 7 of the header word for
  // the first, bits 27, 23 and 19 of the second word for the others.
  std::array<bool, 4> direct = {((hw >> 7) & 1u) != 0, ((part >> 27) & 1u) != 0, ((part >> 23) & 1u) != 0,
                                ((part >> 19) & 1u) != 0};
  std::array<std::uint32_t, 4> r0 = {ref0, (part >> 24) & 7u, (part >> 20) & 7u, (part >> 16) & 7u};
  std::array<std::uint32_t, 4> r1 = {ref1, (part >> 8) & 7u, (part >> 4) & 7u, part & 7u};
  std::array<bool, 4> u0{}, u1{};
  w.put_ue(22);
  for (int i = 0; i < 4; ++i) {
    u0[i] = !direct[i] && r0[i] < 6;
    u1[i] = !direct[i] && r1[i] < 6;
    w.put_ue(u0[i] && u1[i] ? 3 : u0[i] ? 1 : u1[i] ? 2 : 0);
  }
  // The syntax groups by list, not by block: all list 0 references, then list 1, then the motion
  // differences likewise. The motion words are read in that order too.
  for (int i = 0; i < 4; ++i)
    if (u0[i]) put_te(w, p.refs_l0, r0[i]);
  for (int i = 0; i < 4; ++i)
    if (u1[i]) put_te(w, p.refs_l1, r1[i]);
  for (int i = 0; i < 4; ++i)
    if (u0[i]) put_mvd(w, r.get(32));
  for (int i = 0; i < 4; ++i)
    if (u1[i]) put_mvd(w, r.get(32));
  put_cbp_qp(w, cbp, false, qp_delta);
  p.mb_class = kClass8x8;
  p.cbp = cbp;
}

// ---- residual ----

// nC of a block at (row, column) of the context grid; chroma blocks keep to
// their own component's two columns. The position is a constant of each
// call, so only the picture-edge tests are left at run time.
template <int row, int col>
[[gnu::always_inline]] inline int block_nc(const Coder& c) {
  const PicState& p = c.pic;
  const auto& here = c.nz[p.col];
  // The left neighbour is read from a place that always exists and picked
  // without branching: the block order follows the coded block pattern,
  // which no branch predictor follows.
  const auto& left = c.nz[p.col > 0 ? p.col - 1 : p.col];
  constexpr bool chroma = row >= 4;
  constexpr int first_col = chroma ? (col & 2) : 0;
  constexpr int first_row = chroma ? 4 : 0;
  constexpr int last_row = chroma ? 5 : 3;
  constexpr bool inner_a = col > first_col, inner_b = row > first_row;
  const int in_a = here[row][inner_a ? col - 1 : col];
  // The neighbour's rightmost column of the same component: 3 for luma, 1 for Cb and 3 for Cr.
  const int out_a = left[row][chroma ? (col + 1) & 3 : 3];
  const int in_b = here[inner_b ? row - 1 : row][col];
  // Until this macroblock's own last row is coded, that row still holds the counts of the
  // macroblock above in the same column, which is why one row of storage is enough.
  const int out_b = here[last_row][col];
  // Masks of all ones or zeros select; with one neighbour missing the
  // other's count is the sum.
  constexpr int ia = -static_cast<int>(inner_a), ib = -static_cast<int>(inner_b);
  const int oa = -static_cast<int>(p.col > 0), ob = -static_cast<int>(p.row > 0);
  const int na = (in_a & ia) | (out_a & oa & ~ia);
  const int nb = (in_b & ib) | (out_b & ob & ~ib);
  const int both = (ia | oa) & (ib | ob);
  // With both neighbours the rounded mean is taken, 3 and 4 giving 4; with one, its count alone;
  // with none, 0.
  return (((na + nb + 1) >> 1) & both) | ((na + nb) & ~both);
}

// Carries one block from the record to the output and stores its count for the neighbours coded
// later. Calls must follow the order of the blocks in the record, as read_block moves the reader
// on.
template <int row, int col>
[[gnu::always_inline]] inline void code_one(Coder& c, RunSize table, int max_coeff) {
  std::array<Coeff, 16> list;  // read_block fills what code_block reads
  std::uint32_t zeros = 0;
  int total = read_block(c.r, table, max_coeff, list.data(), &zeros);
  int nc = block_nc<row, col>(c);
  c.nz[c.pic.col][row][col] = static_cast<std::int8_t>(total);
  code_block(c.w, list.data(), total, zeros, nc, max_coeff);
}

void code_chroma_dc(Coder& c) {
  std::array<Coeff, 4> list;
  std::uint32_t zeros = 0;
  int total = read_block(c.r, RunSize::kChroma, 4, list.data(), &zeros);
  // The -1 selects the chroma DC tables; this count is not stored, because no neighbour context
  // uses it.
  code_block(c.w, list.data(), total, zeros, -1, 4);
}

// The four 4x4 blocks of the 8x8 block b8 in their order, or their counts
// zeroed when the block is not coded.
template <int b8>
[[gnu::always_inline]] inline void luma8(Coder& c, bool coded, int max_coeff) {
  constexpr int r = (b8 / 2) * 2, k = (b8 % 2) * 2;
  if (coded) {
    code_one<r, k>(c, RunSize::kLuma, max_coeff);
    code_one<r, k + 1>(c, RunSize::kLuma, max_coeff);
    code_one<r + 1, k>(c, RunSize::kLuma, max_coeff);
    code_one<r + 1, k + 1>(c, RunSize::kLuma, max_coeff);
  } else {
    auto& here = c.nz[c.pic.col];
    // Without this the counts of the macroblock above would remain and be taken for this one's.
    here[r][k] = here[r][k + 1] = here[r + 1][k] = here[r + 1][k + 1] = 0;
  }
}

// At most 15 coefficients, since the DC value of each block travels in the separate chroma DC
// block.
template <int comp>
[[gnu::always_inline]] inline void chroma_ac(Coder& c) {
  code_one<4, comp * 2>(c, RunSize::kChroma, 15);
  code_one<4, comp * 2 + 1>(c, RunSize::kChroma, 15);
  code_one<5, comp * 2>(c, RunSize::kChroma, 15);
  code_one<5, comp * 2 + 1>(c, RunSize::kChroma, 15);
}

void mb_residual(Coder& c) {
  const PicState& p = c.pic;
  auto& here = c.nz[p.col];
  // One test a group of blocks (an 8x8 block, a component's AC blocks).
  const bool i16 = p.mb_class == kClassIntra16;
  // The DC block borrows the context of block (0, 0). The count it leaves there is replaced by
  // luma8<0>, whether coded or zeroed.
  if (i16) code_one<0, 0>(c, RunSize::kLuma, 16);
  const bool ac16 = (p.cbp & 3u) != 0;
  const int luma_max = i16 ? 15 : 16;
  // A 16x16 intra macroblock has one AC flag for all four quarters; other classes have a bit for
  // each.
  luma8<0>(c, i16 ? ac16 : (p.cbp & 1u) != 0, luma_max);
  luma8<1>(c, i16 ? ac16 : (p.cbp & 2u) != 0, luma_max);
  luma8<2>(c, i16 ? ac16 : (p.cbp & 4u) != 0, luma_max);
  luma8<3>(c, i16 ? ac16 : (p.cbp & 8u) != 0, luma_max);
  std::uint32_t chroma = (p.cbp >> 4) & 3u;
  if (p.chroma_format_idc != 0 && chroma >= 1) {
    // Cb first, then Cr; both DC blocks come before any chroma AC block.
    code_chroma_dc(c);
    code_chroma_dc(c);
  }
  if (p.chroma_format_idc != 0 && chroma == 2) {
    chroma_ac<0>(c);
    chroma_ac<1>(c);
  } else {
    for (int row = 4; row < 6; ++row)
      for (int col = 0; col < 4; ++col) here[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = 0;
  }
}

}  // namespace
}  // namespace cavlc

void cavlc_init(void) {
  using cavlc::g;
  cavlc_cfg_t& ctx = cavlc_cfg;
  codec_version_t v{};
  codec_version_set(&v, "1399", CODEC_REPOSITORY_ROOT "CAVLC/ARM_9");
  std::memcpy(ctx.versions, &v, sizeof v);
  ctx.pjpeg_rp = ctx.pjpeg_base;
  // After this a slice cannot be parsed until both parameter sets have been met again.
  g.sps_seen = false;
  g.pps_seen = false;
  g.pic = cavlc::PicState{};
}

void cavlc_encode(void) {
  using cavlc::g;
  cavlc_cfg_t& ctx = cavlc_cfg;
  cavlc::PicState& p = g.pic;
  const std::uint32_t mb_size = ctx.pjpeg_limit - ctx.pjpeg_base + 1;
  const std::uint32_t out_size = ctx.out_limit - ctx.out_base + 1;
  const std::uint32_t pic = ctx.result_count;
  if (pic < cavlc::kResultPictures)
    for (std::uint32_t& bits : ctx.results[pic]) bits = 0;

  // The three streams start from their own ring offsets. header_limit, out_limit and pjpeg_limit
  // are inclusive, so each size adds one.
  g.h.start(cavlc::ring(ctx.header_base, ctx.header_limit), ctx.header_limit - ctx.header_base + 1,
            ctx.src - ctx.header_base);
  g.w.start(cavlc::ring(ctx.out_base, ctx.out_limit), out_size, ctx.out_wp - ctx.out_base);
  g.r.start(cavlc::ring(ctx.pjpeg_base, ctx.pjpeg_limit), mb_size);
  std::uint32_t mark = ctx.pjpeg_rp - ctx.pjpeg_base;

  bool parsed = false;
  std::uint64_t header_bits = cavlc::walk_header(g, static_cast<std::uint64_t>(ctx.src_size) * 8, &parsed);
  ctx.pjpeg_error = 0;
  // 1: no slice; 2: a slice without parameter sets this coder reads.
  ctx.cavlc_error = header_bits == 0 ? 1 : parsed ? 0 : 2;
  // Without a sequence set since cavlc_init the size is still 0, and the macroblock loop below
  // does not run.
  if (g.sps_seen) {
    p.width = g.sps.width_mbs;
    p.height = g.sps.height_map_units;
    p.size = p.width * p.height;
    p.chroma_format_idc = g.sps.chroma_format_idc;
  }
  p.mb = p.col = p.row = p.skip_run = 0;

  std::uint32_t total = 0;
  for (; p.mb < p.size; ++p.mb) {
    // Restarting at the mark ties each macroblock to its own record; record_bytes then tells how
    // far the next one lies.
    g.r.reset(mark);
    std::uint64_t before = g.w.bits();
    cavlc::mb_header(g);
    cavlc::mb_residual(g);
    if (pic < cavlc::kResultPictures && p.stat < 4)
      ctx.results[pic][p.stat] += static_cast<std::uint32_t>(g.w.bits() - before);
    std::uint32_t len = g.r.record_bytes();
    total += len;
    // Within the ring without a division, the rare wrap the long way.
    mark = mark < mb_size && len < mb_size - mark ? mark + len : (mark + len) % mb_size;
    if (++p.col == p.width) {
      p.col = 0;
      ++p.row;
    }
  }
  // The picture's records are padded to a multiple of 32 bytes: after 100 bytes the read pointer
  // skips 28 more.
  if (total % 32 != 0) mark = (mark + 32 - total % 32) % mb_size;
  ctx.pjpeg_rp = ctx.pjpeg_base + mark;
  if (header_bits != 0 || p.size != 0) g.w.trailing();
  std::uint32_t start = ctx.out_wp - ctx.out_base, end = g.w.pos();
  // When the writer has wrapped, the two parts are added: a ring of 1000 with start 900 and end
  // 100 holds 200 bytes.
  ctx.out_size = end >= start ? end - start : out_size - start + end;
  // Rounded up to whole bytes: 83 header bits count as 11.
  ctx.src_size = static_cast<std::uint32_t>((header_bits + 7) / 8);
  ctx.spare = total;
  ctx.slice_type = p.slice_type;
}
